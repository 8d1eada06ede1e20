// The core's WAN transport slots ("VCCs") and sync groups.
//
// A slot binds one transport (ATM VCC, Ethernet or raw-IP device, PPPoE
// client socket, serial tty) to the DSL interfaces that send and receive
// through it. Slots live in the global record and are never allocated or
// freed as memory; only their fields change.
//
// Locking. Every function here that writes slot fields (alloc, the attach
// steps, detach, free, the VLAN parameter swap) expects its caller to hold
// `knolt_vcc_mutex`; the /proc views take it for their snapshots. Packet
// paths take no lock: they test `flags` (attached and up) inside a
// bottom-half RCU section (rcu_read_lock_bh, a softirq or a bh-off section)
// and only then use `dev`, `vlan`, `outer_vlan` and the bound interfaces'
// VLAN pointers, read with READ_ONCE. Detach clears the attached bit and
// waits (synchronize_net) before it tears anything down, and a replaced
// VLAN parameter is freed only after the same wait, so such a reader never
// sees freed memory.
#pragma once

#include "platform/skbuff.h"
#include "platform/spinlock.h"
#include "platform/tez_pa.h"
#include "platform/time.h"
#include "platform/types.h"
#include "support/kmod_packettrace.h"

#define KNOLT_MAX_VCC 16
#define KNOLT_MAX_SYNCGROUP 16
#define KNOLT_VCC_NAME_LEN 24
#define KNOLT_VCC_TRACENAME_LEN 32
#define KNOLT_VCC_NCOUNTERS 12

// knolt_vcc.flags bits (changed by atomic read-modify-write only)
#define KNOLT_VCC_ALLOCATED 0x1u
#define KNOLT_VCC_ATTACHED 0x2u
#define KNOLT_VCC_UP 0x4u

// knolt_vcc.kind
#define KNOLT_VCC_KIND_FREE 0
#define KNOLT_VCC_KIND_ALLOC 1
#define KNOLT_VCC_KIND_ATM 2
#define KNOLT_VCC_KIND_ETHER 3  // with encap 8: a raw-IP device
#define KNOLT_VCC_KIND_TTY 4
#define KNOLT_VCC_KIND_PPPOE 5

// Counter indexes of knolt_vcc.counters.
#define KNOLT_VCC_CNT_DS_TOTAL 0
#define KNOLT_VCC_CNT_DS_MULTICAST 1
#define KNOLT_VCC_CNT_DS_GUEST 2
#define KNOLT_VCC_CNT_US_TOTAL 3
#define KNOLT_VCC_CNT_US(q) (4 + (q))  // QoS queues 0..7

struct net_device;
struct vlanparam;
struct dslinterface;
struct atm_vcc;
struct kskbtrace;
struct tezsgc;
struct pppoesocket;

struct knolt_vcc;
// Transmit function of a kind; owns the packet in every case.
typedef int (*knolt_vcc_send_fn)(knolt_vcc* vcc, u32 encap, sk_buff* skb);
// Receive hook of a QoS bridge whose trunk is the slot; owns the packet.
typedef int (*knolt_vcc_bridge_recv_fn)(sk_buff* skb, void* vlaninfo, void* ctx, int flag);

struct knolt_vcc {
  char name[KNOLT_VCC_NAME_LEN];
  u32 flags;
  u32 kind;
  u32 vpi;
  u32 vci;
  u32 encap;
  // VLAN parameter of the connection's own frames (bound interfaces point
  // at this record) and the outer tag of the Ethernet transport; null: none.
  // Owned by the slot; replaced through knolt_vcc_set_vlanparams only.
  vlanparam* vlan;
  vlanparam* outer_vlan;
  u32 mcupstream;
  u32 sync_group;
  u32 number;
  // Ethernet, raw-IP and PPPoE-socket kinds: held by a device reference.
  net_device* dev;
  pppoesocket* pppoe_socket;
  // ATM kind: the kernel's VCC and the functions it had before attach.
  atm_vcc* atmvcc;
  void (*saved_push)(atm_vcc* vcc, sk_buff* skb);
  void (*saved_pop)(atm_vcc* vcc, sk_buff* skb);
  knolt_vcc_send_fn send;
  // The DSL interfaces bound to the slot, linked through their own next
  // field; read by the receive paths under the read side.
  rwlock_t receivers_lock;
  dslinterface* receivers;
  u32 ipbridge;  // nonzero: the slot serves the IP bridge
  tez_pa_dev pa_dev;
  tez_pa_dev pa_bridge_node;
  // The QoS bridge hook: set and cleared through knolt_vcc_set_bridge_hook
  // only; a frame reads it once (knolt_vcc_bridge_fn, then the context).
  // Whoever clears it waits a grace period before the context goes.
  knolt_vcc_bridge_recv_fn bridge_recv;
  void* bridge_ctx;
  u32 llclen;
  // ds_total, ds_multicast, ds_guest, us_total, us[0..7]: service-group
  // counters, each null when it could not be made.
  tezsgc* counters[KNOLT_VCC_NCOUNTERS];
  sk_buff_head rxqueue;  // ATM frames waiting for the poll
  kskbtrace* trace;
  char tracename[KNOLT_VCC_TRACENAME_LEN];
  u8 onlinemonitor;
  // Unregistration events of `dev` seen since the slot was attached.
  int dev_unregister_count;
};

struct knolt_syncgroup {
  int number;  // -1: unused
  int with_pppoefw;
  int insync;
  int showtime;
};

// Guards the writers of slot fields (see above). Never held across a long
// sleep; taken after knolt_mutex where both are needed.
extern struct mutex knolt_vcc_mutex;

// Start-up of the global record: slot numbers, accelerator records, locks
// and queues of all 16 slots; the exit frees what slots keep when freed.
void knolt_vcc_table_init();
void knolt_vcc_table_exit();

// The slot of that number, or null for 16 and above.
knolt_vcc* knolt_vcc_get(u32 number);
// A packet time stamp earlier than 2026-01-01 00:00:00 UTC counts as unset:
// before the packet goes to a transport or into a routing datapipe it
// becomes the current wall-clock time, to the microsecond (what a capture
// shows).
inline void knolt_skb_fix_tstamp(sk_buff* skb) {
  if (skb->tstamp < KMOD_PACKETTRACE_TSTAMP_MIN_NS) [[unlikely]]
    skb->tstamp = s64(ktime_get_real_ns() / 1000 * 1000);
}

// The slot's line is up; the slot can send (attached and up). Read by the
// packet paths without a lock.
inline bool knolt_vcc_is_up(const knolt_vcc* vcc) {
  return __atomic_load_n(&vcc->flags, __ATOMIC_ACQUIRE) & KNOLT_VCC_UP;
}
inline bool knolt_vcc_sendable(const knolt_vcc* vcc) {
  const u32 f = __atomic_load_n(&vcc->flags, __ATOMIC_ACQUIRE);
  return (f & (KNOLT_VCC_ATTACHED | KNOLT_VCC_UP)) == (KNOLT_VCC_ATTACHED | KNOLT_VCC_UP);
}

// The QoS bridge hook's function word, read once by a frame (acquire: the
// context stored before it is seen with it); null: no hook.
inline knolt_vcc_bridge_recv_fn knolt_vcc_bridge_fn(const knolt_vcc* vcc) {
  return __atomic_load_n(&vcc->bridge_recv, __ATOMIC_ACQUIRE);
}
// Hooks (fn non-null) or unhooks the slot. Hooking stores the context
// first, then publishes the function; unhooking clears the function first.
// A frame that read the old hook may still be in it: the caller waits a
// grace period (synchronize_net) before the old context goes.
inline void knolt_vcc_set_bridge_hook(knolt_vcc* vcc, knolt_vcc_bridge_recv_fn fn, void* ctx) {
  if (fn) {
    WRITE_ONCE(vcc->bridge_ctx, ctx);
    __atomic_store_n(&vcc->bridge_recv, fn, __ATOMIC_RELEASE);
  } else {
    __atomic_store_n(&vcc->bridge_recv, fn, __ATOMIC_RELEASE);
    WRITE_ONCE(vcc->bridge_ctx, nullptr);
  }
}

// The slot's sync group is in sync.
bool knolt_vcc_insync(const knolt_vcc* vcc);
inline bool knolt_vcc_is_attached(const knolt_vcc* vcc) {
  return __atomic_load_n(&vcc->flags, __ATOMIC_ACQUIRE) & KNOLT_VCC_ATTACHED;
}

// Claims the first free slot: "%s_%d" of `base` and the count of busy slots
// of the same sync group (cut to 23 characters), kind 1. The slot number,
// -EINVAL for an empty base or a sync group of 16 or more, -ENFILE (-23)
// when all slots are taken (nothing changes then).
int knolt_vcc_alloc(const char* base, u32 encap, u32 sync_group, u32 onlinemonitor);

// The step common to every attach, after the kind-specific one has stored
// kind, encap, send function and transport: points the bound interfaces at
// the slot's encapsulation and VLAN parameter (telling the daemon), makes
// the counters and trace point, sets the attached bit and, in sync, the up
// bit.
void knolt_vcc_attached(knolt_vcc* vcc);
// The ATM kind's binding (atmvcc, saved_push, saved_pop and the VCC's
// push, pop and back pointer) changes only under this bottom-half lock:
// the slot's attach and detach and the kernel's close of the VCC each
// take it, whichever runs first.
extern spinlock_t knolt_vcc_atm_lock;
typedef void (*knolt_atm_push_fn)(atm_vcc* vcc, sk_buff* skb);
// Gives the slot's ATM VCC its own receive and transmit-done functions
// back and forgets it, when the slot is still bound to `atm` (null: to
// any VCC). Returns the VCC's own receive function, or null when the slot
// was not bound to it (the other side came first).
knolt_atm_push_fn knolt_vcc_unbind_atm(knolt_vcc* vcc, atm_vcc* atm);

// Undoes an attach; 0 (also when nothing is attached).
int knolt_vcc_detach(knolt_vcc* vcc);
// Detaches when attached, then gives the slot up (kind 0); clears tty_vcc
// when it named the slot. 0 or the detach's result.
int knolt_vcc_free(knolt_vcc* vcc);
// The kind-independent part of detach: accelerator node and device gone,
// attached bit clear, outer parameter freed, kind 1, no receivers. The
// inner parameter stays: bound interfaces point at it.
void vcc_destructor(knolt_vcc* vcc);

// pcap link type of the slot's frames for its trace points.
int vcc_get_pcapencap(knolt_vcc* vcc);

// The slot's own copy of a parameter handed in by a command: 0, or -ENOMEM
// with nothing stored.
int knolt_clone_vlanparam(const vlanparam* in, vlanparam** out);
// The attach commands' pair: each parameter is cloned only when present
// (vlanencap nonzero; else its out is null). 0, or -ENOMEM with nothing
// left allocated.
int knolt_clone_vlanparams(const vlanparam* inner, const vlanparam* outer, vlanparam** inner_out,
                           vlanparam** outer_out);
// Gives the slot new VLAN parameters (the clones become the slot's; null:
// none). The old records stay readable until no reader can hold them any
// more: the new ones are stored, every interface that pointed at an old
// record is pointed at its replacement, then, after synchronize_net, the
// old ones are freed.
void knolt_vcc_set_vlanparams(knolt_vcc* vcc, vlanparam* inner, vlanparam* outer);

// Per-packet byte adjustments of the 12 counters for an LLC header length.
void knolt_vcc_counter_update_llclen(knolt_vcc* vcc, u32 llclen);

// The slot's packet trace point (index VCC number + 1) and skb trace handle.
void knolt_vcc_trace_kmod_init(knolt_vcc* vcc);
void knolt_vcc_trace_exit(knolt_vcc* vcc);

// Hooks of the kinds' own teardown, run by detach after the common steps
// and before the device reference goes; null: nothing more. The transport
// components set them at their start-up.
struct knolt_vcc_kind_hooks {
  void (*ether_teardown)(knolt_vcc* vcc);
  void (*pppoe_teardown)(knolt_vcc* vcc);
  void (*tty_teardown)(knolt_vcc* vcc);
  void (*atm_teardown)(knolt_vcc* vcc);
};
extern knolt_vcc_kind_hooks knolt_vcc_hooks;
