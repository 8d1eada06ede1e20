// The core's WAN transport slots ("VCCs") and sync groups, as far as the
// global record needs them now. The transport work adds the remaining slot
// fields here.
#pragma once

#include "platform/skbuff.h"
#include "platform/spinlock.h"
#include "platform/tez_pa.h"
#include "platform/types.h"

#define KNOLT_MAX_VCC 16
#define KNOLT_MAX_SYNCGROUP 16

// knolt_vcc.flags bits (changed by atomic read-modify-write only)
#define KNOLT_VCC_ALLOCATED 0x1u
#define KNOLT_VCC_ATTACHED 0x2u
#define KNOLT_VCC_UP 0x4u

// knolt_vcc.kind
#define KNOLT_VCC_KIND_FREE 0
#define KNOLT_VCC_KIND_ALLOC 1
#define KNOLT_VCC_KIND_ATM 2
#define KNOLT_VCC_KIND_ETHER 3
#define KNOLT_VCC_KIND_TTY 4
#define KNOLT_VCC_KIND_PPPOE 5

struct net_device;
struct vlanparam;
struct dslinterface;
struct kskbtrace;
struct pppoesocket;
struct tezsgc;
struct knolt_vcc;

// A slot's transmit function; consumes the packet.
typedef int (*knolt_vcc_send_fn)(knolt_vcc* vcc, u32 encap, sk_buff* skb);
// The receive hook of a QoS bridge whose trunk is the slot: nonzero when it
// took the frame.
struct nqos_vlaninfo;
typedef int (*knolt_vcc_bridge_recv_fn)(sk_buff* skb, const nqos_vlaninfo* vlan, void* ctx, int flag);

struct knolt_vcc {
  char name[24];
  u32 flags;
  u32 kind;
  u32 vpi;
  u32 vci;
  u32 encap;
  u32 mcupstream;
  u32 sync_group;
  u32 number;
  net_device* dev;
  tez_pa_dev pa_dev;
  tez_pa_dev pa_bridge_node;
  u32 llclen;
  // VLAN parameter of the connection's own frames (bound interfaces point
  // at this record) and the outer tag of the Ethernet transport; null: none.
  vlanparam* vlan;
  vlanparam* outer_vlan;
  // The DSL interfaces bound to the slot, linked through their own next
  // field; read by the receive paths under the read side.
  rwlock_t receivers_lock;
  dslinterface* receivers;
  // Unregistration events of `dev` seen since the slot was attached.
  int dev_unregister_count;

  // Transport fields the frame roads use (until the full slot table).
  knolt_vcc_send_fn send;
  pppoesocket* pppoe_socket;
  void* ipbridge;
  knolt_vcc_bridge_recv_fn bridge_recv;
  void* bridge_ctx;
  tezsgc* ds_total;
  tezsgc* ds_multicast;
  tezsgc* ds_guest;
  tezsgc* us_total;
  tezsgc* us[8];
  sk_buff_head rxqueue;
  kskbtrace* trace;
  char tracename[32];
};

// The step common to every attach, after the kind-specific one.
int knolt_vcc_attached(knolt_vcc* vcc);

struct knolt_syncgroup {
  int number;  // -1: unused
  int with_pppoefw;
  int insync;
  int showtime;
};
