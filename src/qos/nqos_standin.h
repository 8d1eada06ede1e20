// QoS services the core calls beside classification and the fast-receive
// table, with what the stand-ins answer until bridges and tracking are built.
#pragma once

#include "platform/netdevice.h"
#include "platform/skbuff.h"
#include "platform/types.h"
#include "qos/nqos.h"

struct vlanparam;
struct knolt_vcc;

#define NQOS_MAX_BRIDGES 8

struct nqos_vlanrange {
  u32 first;
  u32 last;
  u32 third;
};

typedef int (*nqos_bridge_send_fn)(void* ctx, sk_buff* skb);
typedef void (*nqos_bridge_flush_fn)(void* ctx);
typedef void (*nqos_bridge_free_fn)(void* ctx);

struct nqos_bridge {
  int configured;
  int attached;
  const vlanparam* vlan;
  nqos_vlanrange range;
  int has_range;
  u32 value;
  u32 portmask;
  nqos_bridge_send_fn send;
  nqos_bridge_flush_fn flush;
  nqos_bridge_free_fn free;
  void* ctx;
};

// The VLAN of a received frame as the trunk lookup and the bridges see it:
// {1, 0, VLAN id (-1: the frame has no tag left), priority}.
struct nqos_vlaninfo {
  u32 one;
  u32 zero;
  s32 vlanid;
  u16 prio;
};

// The bridge takes the VLAN parameter (an allocation, or null) and copies
// the range; the free function releases the context.
int nqos_add_bridge(u32 nr, const vlanparam* vlan, const nqos_vlanrange* range, u32 value, u32 portmask,
                    nqos_bridge_send_fn send, nqos_bridge_flush_fn flush, nqos_bridge_free_fn free, void* ctx);
// The trunk of a slot: the bridges whose context is the slot.
nqos_bridge* nqos_find_trunkport(const knolt_vcc* vcc, const nqos_vlaninfo* vlan);
// `devs` of the callbacks: the bridge's slot port mask (bit i: slot i).
void nqos_attach_bridges(void (*fn)(void* devs, int bridge));
void nqos_detach_bridges(void (*fn)(void* devs));
void nqos_bridge_recv(nqos_bridge* bridge, sk_buff* skb);
void nqos_del_bridges();  // all of them, their contexts released
const nqos_bridge* nqos_get_bridge(u32 nr);

void nqos_dev_changed(net_device* dev, int gone);
void nqos_set_bridge_lp_mode(u32 mode);
u32 nqos_get_bridge_lp_mode();
void nqos_set_dns_query_notify_enable_cb(void (*fn)(int on));
void nqos_set_igmp_snoop_hook(void (*fn)(sk_buff* skb, const u8* iph));
int nqos_tracking_ipaddr2macaddr(be32 addr, u8 mac[6]);
int nqos_tracking_ip6addr2macaddr(const u8* addr, u8 mac[6]);
void nqos_tracking_online_v4(be32 addr, u32 value, u32 flag);
void nqos_tracking_online_v6(const u8* addr, u32 value, u32 flag);
void nqos_tracking_dns_query_v4(be32 client, u32 value, const char* name);
void nqos_tracking_dns_query_v6(const u8* client, u32 value, const char* name);

// The tracking's start and the device changes it follows.
int nqos_tracking_init();
void nqos_tracking_exit();
void nqos_tracking_dev_changed(net_device* dev, int gone);
