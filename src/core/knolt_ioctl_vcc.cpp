/*
 * Carries out the daemon's commands on slots, sync groups and bridges. The table at the end pairs
 * a command number with its record length and handler; a handler decodes big-endian fields from
 * the record and passes them to the slot, IP bridge or QoS layer. A slot is first allocated, then
 * attached to a transport, and a showtime of its sync group then marks it up and hooks the QoS
 * bridges to their slots. Sync loss undoes the showtime part in the same order and waits for
 * frames still inside a hook. Handlers that change a slot's state do so under KnoltVccLock.
 */
#include "core/knolt_ioctl_vcc.h"

#include <cstring>

#include "config/schemas/qn4cfgtypes.h"
#include "connection/dsliface.h"
#include "connection/dslinterface_ops.h"
#include "connection/pppoefw.h"
#include "connection/ttychannel.h"
#include "core/knolt.h"
#include "core/knolt_ethvcc.h"
#include "core/knolt_ipbridge.h"
#include "core/knolt_rows.h"
#include "core/knolt_ttyvcc.h"
#include "platform/errno.h"
#include "platform/net_namespace.h"
#include "platform/rcu.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "platform/uaccess.h"
#include "qos/nqos_standin.h"
#include "qos/tezsgc.h"
#include "vpn/ipsecassoc.h"

// A vlanparam as the records carry it (16 bytes, big-endian).
vlanparam knolt_vlanparam_at(const u8* p) {
  vlanparam v{};
  // Read as signed, so 0xFFFFFFFF becomes -1 and fails the 1 to 5 test in add_qos_bridge instead
  // of passing as a large number.
  v.vlanencap = s32(get_be32(p));
  v.tagtype = s32(get_be32(p + 4));
  v.vlanid = get_be32(p + 8);
  v.vlanprio = get_be16(p + 12);
  v.tos = get_be16(p + 14);
  return v;
}

// Attaching is for an allocated slot that has no transport yet: a second
// attach would lose the first one's device reference and fast-receive
// hook, and a free slot may be claimed by an allocation meanwhile.
int knolt_vcc_attachable(const knolt_vcc* vcc) {
  const u32 f = __atomic_load_n(&vcc->flags, __ATOMIC_ACQUIRE);
  // Flags and kind are both tested: a slot passes only with ALLOCATED set, ATTACHED clear and its
  // kind still ALLOC.
  if (!(f & KNOLT_VCC_ALLOCATED) || vcc->kind == KNOLT_VCC_KIND_FREE) return -EINVAL;
  if ((f & KNOLT_VCC_ATTACHED) || vcc->kind != KNOLT_VCC_KIND_ALLOC) return -EBUSY;
  return 0;
}

int knolt_vcc_attach_record(const u8* rec, knolt_vcc_attach_fn attach, void* ctx) {
  knolt_vcc* vcc;
  if (knolt_check_vcc(get_be32(rec), &vcc)) return -EINVAL;
  const vlanparam in = knolt_vlanparam_at(rec + 12), out = knolt_vlanparam_at(rec + 28);
  KnoltVccLock l;
  // The test and the attach stay under one hold of the lock; otherwise two attaches could both
  // find the slot without a transport.
  if (int e = knolt_vcc_attachable(vcc)) return e;
  vlanparam* inner = nullptr;
  vlanparam* outer = nullptr;
  // The decoded parameters live on this stack frame while the slot outlives the command, hence the
  // clones. Nothing is freed after attach() is called, even when it fails, because the clones are
  // its own by then.
  if (knolt_clone_vlanparams(&in, &out, &inner, &outer)) return -ENOMEM;
  return attach(vcc, rec, inner, outer, ctx);
}

namespace {

int vcc_attach_pppoesock(target_ulong, u8* rec) {
  knolt_vcc* vcc;
  if (knolt_check_vcc(get_be32(rec), &vcc)) return -EINVAL;
  char name[16];
  memcpy(name, rec + 4, sizeof name);
  // The record need not hold a terminator, so the last byte is overwritten: at most 15 characters
  // of the name count.
  name[sizeof name - 1] = 0;
  KnoltVccLock l;
  if (int e = knolt_vcc_attachable(vcc)) return e;
  return knolt_pppoesocketvcc_attach(vcc, current_net_ns(), name);
}

int vcc_attach_ethdev(target_ulong, u8* rec) {
  // After the slot number come the interface index at 4 and the encapsulation at 8; the two VLAN
  // parameters end at 28 + 16 = 44, the row's record length.
  return knolt_vcc_attach_record(
      rec,
      [](knolt_vcc* vcc, const u8* r, vlanparam* inner, vlanparam* outer, void*) {
        return knolt_ethervcc_attach(vcc, current_net_ns(), int(get_be32(r + 4)), get_be32(r + 8), inner, outer);
      },
      nullptr);
}

// DETACH and FREE: a slot operation on the slot the record names.
int on_slot(const u8* rec, int (*op)(knolt_vcc*)) {
  knolt_vcc* vcc;
  if (knolt_check_vcc(get_be32(rec), &vcc)) return -EINVAL;
  KnoltVccLock l;
  return op(vcc);
}

int vcc_detach(target_ulong, u8* rec) { return on_slot(rec, knolt_vcc_detach); }

int vcc_alloc(target_ulong, u8* rec) {
  char base[16];
  memcpy(base, rec, sizeof base);
  base[15] = 0;
  KnoltVccLock l;
  // The new slot's number is the command's result, so 0 is a valid slot and only negative values
  // are errors.
  return knolt_vcc_alloc(base, get_be32(rec + 16), get_be32(rec + 20), get_be32(rec + 24));
}

int vcc_free(target_ulong, u8* rec) { return on_slot(rec, knolt_vcc_free); }

int ipbridge_setup(target_ulong, u8* rec) {
  KnoltVccLock l;
  // The last word is the user address of the bridge's configuration, not the configuration itself.
  return knolt_ipbridge_setup(get_be32(rec), get_be32(rec + 4), get_be32(rec + 8));
}

int ipbridge_unsetup(target_ulong, u8*) {
  KnoltVccLock l;
  return knolt_ipbridge_unsetup();
}

// A slot that is allocated but has no transport does not count as a member, so showtime leaves it
// down and its counters stay out of the sums.
bool in_group(const knolt_vcc& v, u32 nr) { return knolt_vcc_is_attached(&v) && v.sync_group == nr; }

// The QoS layer's callbacks take the slot mask as their "devices".
void attach_bridges_fn(void* devs, int bridge) { attach_bridges_cb(u32(uintptr_t(devs)), bridge); }
// The mask travels as the pointer's value and is never dereferenced: slots 0 and 2 arrive as the
// "address" 0x5.
void detach_bridges_fn(void* devs) { detach_bridges_cb(u32(uintptr_t(devs))); }

int sync_showtime(target_ulong, u8* rec) {
  const u32 nr = get_be32(rec);
  if (nr >= KNOLT_MAX_SYNCGROUP) return -EINVAL;
  const u32 showtime = get_be32(rec + 4) != 0;
  knolt_syncgroup& g = knolt.syncgroups[nr];
  g.number = int(nr);
  g.with_pppoefw = int(get_be32(rec + 8));
  // Set whatever the showtime word says, so a record with showtime 0 also makes a later sync loss
  // acceptable.
  g.insync = 1;
  g.showtime = int(showtime);
  {
    KnoltVccLock l;
    for (knolt_vcc& v : knolt.vccs) {
      if (!in_group(v, nr)) continue;
      // The atomic OR touches the UP bit alone; a plain read and write back could undo a change
      // made to another bit meanwhile.
      __atomic_fetch_or(&v.flags, KNOLT_VCC_UP, __ATOMIC_ACQ_REL);
      for (dslinterface* i : dslglob.ifaces)
        if (i && i->vcc == &v) dslinterface_showtime(i, showtime);
    }
  }
  if (g.with_pppoefw) {
    // The record in use switches to a fixed priority in place: the
    // pass-through's frames read it word by word, the global view under
    // the slot lock.
    {
      KnoltVccLock l;
      vlanparam* v = knolt.pppoefw_vlancfg;
      if (showtime && (get_be32(rec + 12) & 0x2) && v) WRITE_ONCE(v->vlanencap, 1);
    }
    pppoefw_showtime();
  }
  // No group number is passed on: the hooks are set from the bridges' own masks, not from the
  // slots of this group. Where two masks share a slot, the bridge attached last keeps it.
  nqos_attach_bridges(attach_bridges_fn);
  return 0;
}

int sync_lost(target_ulong, u8* rec) {
  const u32 nr = get_be32(rec);
  if (nr >= KNOLT_MAX_SYNCGROUP) return -EINVAL;
  knolt_syncgroup& g = knolt.syncgroups[nr];
  // A second loss without a showtime in between ends here, before any interface or bridge is
  // touched.
  if (!g.insync) return -EBADR;
  g.insync = 0;
  g.number = int(nr);
  bool ipsec_lost = false;
  {
    KnoltVccLock l;
    for (knolt_vcc& v : knolt.vccs) {
      if (!in_group(v, nr)) continue;
      __atomic_fetch_and(&v.flags, ~KNOLT_VCC_UP, __ATOMIC_ACQ_REL);
      // Walks by number rather than by pointer, because the IPsec interface is known by its
      // number.
      for (u32 n = 0; n < DSLIFACE_MAX; n++) {
        dslinterface* i = dsliface_lookup(n);
        if (!i || i->vcc != &v) continue;
        dslinterface_sync_lost(i);
        if (n == dslglob.special[DSLIFACE_SPECIAL_IPSEC]) ipsec_lost = true;
      }
    }
  }
  // Only noted during the walk; the associations are deleted once the slot lock is released.
  if (ipsec_lost) {
    ipsecassoc_deleteall(1, 1);
    ipsecassoc_exit();
  }
  // Uses the setting stored by the last showtime; the loss record's own words after the group
  // number are not read.
  if (g.with_pppoefw) pppoefw_sync_lost();
  nqos_detach_bridges(detach_bridges_fn);
  // A frame on another processor may still be inside a hook it read
  // before the clearing: the bridges may go only after it left.
  synchronize_net();
  return 0;
}

int get_adsltxbytes(target_ulong, u8*) { return int(READ_ONCE(knolt.adsltxbytes)); }

// A value row: a null argument clears the script, so the head is copied
// here rather than by the dispatcher.
int set_chatscript(target_ulong arg, u8*) {
  if (!arg) return ttychannel_set_chatscript(nullptr, nullptr);
  u8 head[8];
  const uptr from = to_uptr(u32(arg));
  if (copy_from_user(head, from, sizeof head)) return -EFAULT;
  const u32 len = get_be32(head + 4);
  knolt_vcc* vcc;
  // The length is bounded before it sizes the allocation below.
  if (len > KNOLT_CHATSCRIPT_MAX || knolt_check_vcc(get_be32(head), &vcc)) return -EINVAL;
  KnoltVccLock l;
  // Only a slot without a transport can become the serial one; an attached slot has another kind
  // and is refused.
  if (vcc->kind != KNOLT_VCC_KIND_ALLOC) return -EINVAL;
  // An empty script still gets one byte, so it is passed on as an empty range and not as the null
  // pair that clears the script.
  char* buf = static_cast<char*>(kmalloc(len ? len : 1, GFP_KERNEL));
  if (!buf) return -ENOMEM;
  if (copy_from_user(buf, to_uptr(u32(arg) + 8), len)) {
    kfree(buf);
    return -EFAULT;
  }
  // The end pointer is one past the last byte. The buffer is freed right after the call, so the
  // callee must not keep either pointer.
  const int r = ttychannel_set_chatscript(buf, buf + len);
  kfree(buf);
  if (r) return r;
  // Set last, so a fault or a refused script leaves the previous serial slot in place.
  WRITE_ONCE(knolt.tty_vcc, vcc);
  return 0;
}

int set_bridge_lp_mode(target_ulong, u8* rec) {
  nqos_set_bridge_lp_mode(get_be32(rec));
  return 0;
}

void free_bundle(void* b);

int add_qos_bridge(target_ulong, u8* rec) {
  const u32 nr = get_be16(rec);
  // The sign picks the form: 0 or more names a single slot, while 0xFFFF reads as -1 and selects
  // the bundle form further down.
  const s16 vccnr = s16(get_be16(rec + 2));
  const u32 value = get_be32(rec + 44);
  if (vccnr >= 0) {
    knolt_vcc* vcc;
    if (knolt_check_vcc(u32(vccnr), &vcc)) return -EINVAL;
    vlanparam* vlan = nullptr;
    const vlanparam in = knolt_vlanparam_at(rec + 4);
    // Any other encapsulation value means the bridge is created without a VLAN parameter.
    if (in.vlanencap >= 1 && in.vlanencap <= 5) {
      vlan = static_cast<vlanparam*>(kmalloc(sizeof *vlan, GFP_KERNEL));
      if (!vlan) return -ENOMEM;
      *vlan = in;
    }
    // The QoS layer copies the range; the parameter becomes the bridge's.
    nqos_vlanrange range{get_be32(rec + 24), get_be32(rec + 28), get_be32(rec + 32)};
    // A last of zero means a range of one: first 100 and last 0 become 100 to 100.
    if (!range.last) range.last = range.first;
    const bool ranged = get_be32(rec + 20) != 0;
    // The port mask has just this slot's bit, so slot 3 gives 0x8. The VLAN parameter changes
    // hands only on success, which is why a failure frees it here.
    if (nqos_add_bridge(nr, vlan, ranged ? &range : nullptr, value, 1u << vccnr, bridge_vcc_send, bridge_vcc_flush,
                        nullptr, vcc)) {
      kfree(vlan);
      return -EIO;
    }
    return 0;
  }
  const u32 mask = get_be32(rec + 36);
  const s16 first = s16(get_be16(rec + 40)), second = s16(get_be16(rec + 42));
  // The first slot is required. The second has only an upper bound, since zero or less means a
  // bundle without a multicast slot.
  if (!mask || first < 0 || first >= KNOLT_MAX_VCC || second >= KNOLT_MAX_VCC) return -EINVAL;
  auto* b = static_cast<knolt_vccbundle*>(kmalloc(sizeof(knolt_vccbundle), GFP_KERNEL));
  if (!b) return -EINVAL;
  b->unicast = &knolt.vccs[first];
  b->multicast = second > 0 ? &knolt.vccs[second] : nullptr;
  // free_bundle goes along so that the QoS layer can release the bundle with the bridge; the
  // single-slot form passes none because its context is an entry of the slot table.
  if (nqos_add_bridge(nr, nullptr, nullptr, value, mask, bridge_vccbundle_send, nullptr, free_bundle, b)) {
    kfree(b);
    return -EINVAL;
  }
  return 0;
}

void free_bundle(void* b) { kfree(b); }

// A 16-byte head and 24 bytes per counter: 16 + 24 * 12 = 304. More counters need a longer record
// here and in the command number.
constexpr u32 kSyncCountersLen = 304;

int get_sync_counters(target_ulong, u8* rec) {
  // The record is both input and output, so the group number is saved before the clearing that
  // keeps the caller's old bytes out of the reply.
  const u32 nr = get_be32(rec);
  memset(rec, 0, kSyncCountersLen);
  put_be32(rec, nr);
  // Microseconds cut to 32 bits, so the stamp wraps after about 71 minutes.
  put_be32(rec + 12, u32(ktime_get_ns() / 1000));
  // Zeroed because the slots' values are added on top; a group without members reports zeros.
  auto* values = static_cast<tezsgc_value*>(kzalloc(sizeof(tezsgc_value) * KNOLT_VCC_NCOUNTERS, GFP_KERNEL));
  if (!values) return -ENOMEM;
  {
    KnoltVccLock l;
    for (knolt_vcc& v : knolt.vccs)
      if (in_group(v, nr)) tezsgc_add_values(v.counters, values, KNOLT_VCC_NCOUNTERS);
  }
  for (unsigned k = 0; k < KNOLT_VCC_NCOUNTERS; k++) {
    u8* e = rec + 16 + 24 * k;
    put_be64(e, values[k].packets);
    put_be64(e + 8, values[k].bytes);
    put_be32(e + 16, 1);
    put_be32(e + 20, 0);
  }
  kfree(values);
  return 0;
}

// Receive hook of a slot that trunks a QoS bridge.
int qosbridge_recv(sk_buff* skb, void*, void* ctx, int) {
  // A detach can clear the context while a frame is on its way here. The frame is then left
  // untouched and 0 returned; 1 tells the caller that the bridge has it.
  if (!ctx) return 0;
  nqos_bridge_recv(static_cast<nqos_bridge*>(ctx), skb);
  return 1;
}

// Fills the two fields before the handler with 0 and an empty list; the IP bridge set-up needs
// other values there and is written out in full.
#define ROW(c, st, form, len, flags, fn) {c, #c, st, form, len, flags, 0, {}, fn}

}  // namespace

int attach_bridges_cb(u32 mask, int bridge) {
  nqos_bridge* b = const_cast<nqos_bridge*>(nqos_get_bridge(u32(bridge)));
  for (u32 i = 0; i < KNOLT_MAX_VCC; i++) {
    // Bits from 16 up are ignored; mask 0x0005 hooks slots 0 and 2.
    if (!(mask & (1u << i))) continue;
    knolt_vcc_set_bridge_hook(&knolt.vccs[i], qosbridge_recv, b);
  }
  return KNOLT_MAX_VCC;
}

int detach_bridges_cb(u32 mask) {
  for (u32 i = 0; i < KNOLT_MAX_VCC; i++) {
    // The hook is cleared whichever bridge had set it, so the mask alone decides what a slot
    // loses.
    if (!(mask & (1u << i))) continue;
    knolt_vcc_set_bridge_hook(&knolt.vccs[i], nullptr, nullptr);
  }
  return KNOLT_MAX_VCC;
}

// Handlers index the record without checking its size, so a handler that reads a further field
// needs a larger length in its row. Value rows have no record and find their argument in the first
// parameter.
const knolt_cmd knolt_vcc_cmds[] = {
    ROW(KNOLT_IOC_VCC_ATTACH_PPPOESOCK, KNOLT_CMD_UNLOCKED, KNOLT_ARG_RECORD, 20, 0, vcc_attach_pppoesock),
    ROW(KNOLT_IOC_VCC_ATTACH_ETHDEV, KNOLT_CMD_UNLOCKED, KNOLT_ARG_RECORD, 44, 0, vcc_attach_ethdev),
    ROW(KNOLT_IOC_VCC_DETACH, KNOLT_CMD_UNLOCKED, KNOLT_ARG_RECORD, 4, 0, vcc_detach),
    ROW(KNOLT_IOC_VCC_ALLOC, KNOLT_CMD_UNLOCKED, KNOLT_ARG_RECORD, 28, 0, vcc_alloc),
    ROW(KNOLT_IOC_VCC_FREE, KNOLT_CMD_UNLOCKED, KNOLT_ARG_RECORD, 4, 0, vcc_free),
    {KNOLT_IOC_IPBRIDGE_SETUP, "KNOLT_IOC_IPBRIDGE_SETUP", KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, 12, 0, 1, {8},
     ipbridge_setup},
    ROW(KNOLT_IOC_IPBRIDGE_UNSETUP, KNOLT_CMD_LOCKED, KNOLT_ARG_VALUE, 0, 0, ipbridge_unsetup),
    // The sync group record has 16 bytes although the number says 4.
    ROW(KNOLT_IOC_SYNC_SHOWTIME, KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, 16, 0, sync_showtime),
    ROW(KNOLT_IOC_SYNC_LOST, KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, 16, 0, sync_lost),
    ROW(KNOLT_IOC_GET_ADSLTXBYTES, KNOLT_CMD_LOCKED, KNOLT_ARG_VALUE, 0, 0, get_adsltxbytes),
    ROW(KNOLT_IOC_SET_CHATSCRIPT, KNOLT_CMD_LOCKED, KNOLT_ARG_VALUE, 0, 0, set_chatscript),
    ROW(KNOLT_IOC_SET_BRIDGE_LP_MODE, KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, 4, 0, set_bridge_lp_mode),
    ROW(KNOLT_IOC_ADD_QOS_BRIDGE, KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, 48, 0, add_qos_bridge),
    ROW(KNOLT_IOC_GET_SYNC_COUNTERS, KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, kSyncCountersLen,
        KNOLT_CMD_COPYBACK | KNOLT_CMD_KMALLOC, get_sync_counters),
};
// Counted here because the header declares the array without a size, so other sources cannot use
// sizeof on it.
const unsigned knolt_vcc_ncmds = sizeof knolt_vcc_cmds / sizeof knolt_vcc_cmds[0];
