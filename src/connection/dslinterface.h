// Operations of the DSL interface layer that the module core calls.
#pragma once

#include "connection/dsliface.h"

struct servercfg;

dslinterface* dslinterface_create(u32 nr, dslifaceconfig* cfg, const u8* dstmac, const u8* srcmac,
                                  const ifaceconfig* ifcfg, const servercfg* srvcfg, const pppcfg_target* ppptarget,
                                  u32 ipv6mode, u32 ipv4mode);
void dslinterface_destroy(dslinterface* iface);
int dslinterface_attach_vcc(dslinterface* iface, knolt_vcc* vcc);
void dslinterface_detach_vcc(dslinterface* iface);
void dsliface_set_encap_and_vlancfg(dslinterface* iface, knolt_vcc* vcc);
// Hands one frame of the bound slot to the interface (its receive hook).
void dslinterface_receive(dslinterface* iface, sk_buff* skb);
void dslinterface_send_ip_packet(dslinterface* iface, sk_buff* skb);
void dslinterface_send_ipv6_packet(dslinterface* iface, sk_buff* skb);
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
