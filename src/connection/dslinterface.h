// Operations of the DSL interface layer that the module core calls.
#pragma once

#include "connection/dsliface.h"

struct servercfg;

// mac1 is used untagged, mac2 while a VLAN tag is active.
dslinterface* dslinterface_create(u32 nr, dslifaceconfig* cfg, const u8* mac1, const u8* mac2,
                                  const ifaceconfig* ifcfg, const servercfg* srvcfg, pppcfg_target* ppptarget,
                                  u32 ipv6mode, u32 ipv4mode);
void dslinterface_destroy(dslinterface* iface);
int dslinterface_attach_vcc(dslinterface* iface, knolt_vcc* vcc);
void dslinterface_detach_vcc(dslinterface* iface);
void dsliface_set_encap_and_vlancfg(dslinterface* iface, knolt_vcc* vcc);
// Hands one frame of the bound slot to the interface (its receive hook).
void dslinterface_receive(dslinterface* iface, sk_buff* skb);
// Packets from the LAN side into the record's routing pipe.
void dslinterface_send_ip_packet(netiface* rec, sk_buff* skb);
void dslinterface_send_ipv6_packet(netiface* rec, sk_buff* skb);
// The routing target of the interface's routes.
void send_to_dslinterface(void* iface, sk_buff* skb);
int dsliface_need_igmp(dslinterface* iface);
datapipe* dslinterface_get_pipe(const dslinterface* iface);
dslinterface* dslinterface_get_by_name(const char* name);
void dslinterface_set_mac(dslinterface* iface, const u8* dstmac, const u8* srcmac);
int dsliface_set_manual_addresses(dslinterface* iface, be32 addr, be32 mask, be32 gw, be32 dns1, be32 dns2);
int dslinterface_set_l0mtu(dslinterface* iface, u32 mtu);
int dslinterface_set_mtu(dslinterface* iface, u32 version, u32 mtu);
int dslinterface_set_wantmtu(dslinterface* iface, u32 mtu4, u32 mtu6);
void dslinterface_activate_vlan_tagging(dslinterface* iface);
void dslinterface_deactivate_vlan_tagging(dslinterface* iface);
int dslinterface_enable_dhcp(dslinterface* iface);

int knolt_create_netifaces(const ifaceconfig* ifaces, const servercfg* srvcfg);
int nolt_setup();
void nolt_unsetup(int unloading);
