/*
 * Runs the life of the slots in knolt.vccs: allocation claims one, knolt_vcc_attached completes it
 * once a transport is bound, detach strips it back to allocated, and free returns it to the table.
 * Packet paths go by the flag bits, so attaching sets them last, while detaching clears them first
 * and waits for a grace period before it releases anything. Interfaces keep their pointer to the
 * slot across a detach, which lets the next attach put them back on its receiver list. VLAN
 * records swapped on a live slot are freed only after a grace period of their own.
 */
#include "core/knolt_vcc.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "config/schemas/qn4cfgtypes.h"
#include "connection/dsliface.h"
#include "connection/dslinterface.h"
#include "connection/pppoefw.h"
#include "core/knolt.h"
#include "core/knolt_rows.h"
#include "platform/atm.h"
#include "platform/errno.h"
#include "platform/kskbtrace.h"
#include "platform/netdevice.h"
#include "platform/rcu.h"
#include "platform/slab.h"
#include "qos/nqos.h"
#include "qos/tezsgc.h"
#include "support/kmod_packettrace.h"

// Starts out all null; run_hook skips a teardown that nobody has set.
knolt_vcc_kind_hooks knolt_vcc_hooks;

namespace {

using ssize = std::make_signed_t<size_t>;

// Indices from KNOLT_VCC_CNT_US(0) upwards are numbered by their distance from it. Null when the
// counter cannot be made.
tezsgc* make_counter(const knolt_vcc* vcc, int i) {
  if (i >= KNOLT_VCC_CNT_US(0))
    return tezsgc_alloc_printf("vcc%zd_us%d", ssize(vcc->number), i - KNOLT_VCC_CNT_US(0));
  switch (i) {
    case KNOLT_VCC_CNT_DS_TOTAL:
      return tezsgc_alloc_printf("vcc%zd_ds_total", ssize(vcc->number));
    case KNOLT_VCC_CNT_DS_MULTICAST:
      return tezsgc_alloc_printf("vcc%zd_ds_multicast", ssize(vcc->number));
    case KNOLT_VCC_CNT_DS_GUEST:
      return tezsgc_alloc_printf("vcc%zd_ds_guest", ssize(vcc->number));
    default:
      return tezsgc_alloc_printf("vcc%zd_us_total", ssize(vcc->number));
  }
}

// Relies on the order of the counter indices: the upstream total and everything after it count
// upstream.
bool is_upstream(int i) { return i >= KNOLT_VCC_CNT_US_TOTAL; }

void create_counters(knolt_vcc* vcc) {
  // sizeof of the literal includes its terminator, so the prefix and a full-length name both fit.
  char bundle[sizeof("onlinemonitor_") + KNOLT_VCC_NAME_LEN];
  snprintf(bundle, sizeof(bundle), "onlinemonitor_%s", vcc->name);
  for (int i = 0; i < KNOLT_VCC_NCOUNTERS; i++) {
    // A counter that already exists is kept, so calling this again fills gaps and leaks nothing.
    if (vcc->counters[i]) continue;
    tezsgc* c = make_counter(vcc, i);
    if (!c) continue;  // the slot works without it
    tezsgc_assign_bundle(c, bundle);
    if (is_upstream(i)) tezsgc_set_count_egress_bytes(c, 1);
    vcc->counters[i] = c;
  }
}

void free_counters(knolt_vcc* vcc) {
  for (auto& c : vcc->counters) {
    if (c) tezsgc_free(c);
    // Written back through the reference, so the next create_counters makes a new counter instead
    // of using a freed one.
    c = nullptr;
  }
}

void set_tracename(knolt_vcc* vcc) {
  // An ATM slot with VPI 1 and VCI 40 is traced as "vcc-1/40". An Ethernet slot without a device
  // falls back to the slot's own name.
  if (vcc->kind == KNOLT_VCC_KIND_ATM)
    snprintf(vcc->tracename, sizeof(vcc->tracename), "vcc-%u/%u", vcc->vpi, vcc->vci);
  else if (vcc->kind == KNOLT_VCC_KIND_ETHER && vcc->dev)
    snprintf(vcc->tracename, sizeof(vcc->tracename), "%s", vcc->dev->name);
  else
    snprintf(vcc->tracename, sizeof(vcc->tracename), "%s", vcc->name);
}

void purge_rxqueue(knolt_vcc* vcc) { skb_queue_purge(&vcc->rxqueue); }

void release_dev(knolt_vcc* vcc) {
  net_device* dev = vcc->dev;
  // The pointer is cleared before the slot's reference is dropped, since the device may go away
  // with that reference.
  WRITE_ONCE(vcc->dev, nullptr);
  vcc->dev_unregister_count = 0;
  if (dev) dev_put(dev);
}

void run_hook(void (*hook)(knolt_vcc*), knolt_vcc* vcc) {
  if (hook) hook(vcc);
}

// The release store lets a reader that sees the pointer see the finished record behind it. T is
// deduced from both arguments, so callers have to cast nullptr to the exact pointer type.
template <typename T>
void store_ptr(T*& field, T* value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

}  // namespace

void knolt_vcc_table_init() {
  for (int i = 0; i < KNOLT_MAX_VCC; i++) {
    knolt_vcc& v = knolt.vccs[i];
    v.number = u32(i);
    rwlock_init(&v.receivers_lock);
    rwlock_set_order(&v.receivers_lock, "receivers_lock", {KNOLT_LOCK_DOMAIN, KNOLT_RANK_RECEIVERS});
    skb_queue_head_init(&v.rxqueue);
    // Both start unregistered; vcc_destructor takes a pid of 0 or more to mean registered.
    tez_pa_dev_init(&v.pa_dev);
    tez_pa_dev_init(&v.pa_bridge_node);
  }
}

void knolt_vcc_table_exit() {
  // Freed slots keep their inner parameter for a later attach; the module
  // leaves with them.
  for (auto& v : knolt.vccs) {
    kfree(v.vlan);
    v.vlan = nullptr;
    purge_rxqueue(&v);
  }
}

// Checks the range only: a free slot is returned like any other, so callers must look at its state
// themselves.
knolt_vcc* knolt_vcc_get(u32 number) { return number < KNOLT_MAX_VCC ? &knolt.vccs[number] : nullptr; }

bool knolt_vcc_insync(const knolt_vcc* vcc) {
  // The range test comes first because it guards the array index.
  return vcc->sync_group < KNOLT_MAX_SYNCGROUP && READ_ONCE(knolt.syncgroups[vcc->sync_group].insync);
}

int knolt_vcc_alloc(const char* base, u32 encap, u32 sync_group, u32 onlinemonitor) {
  if (!base || !base[0] || sync_group >= KNOLT_MAX_SYNCGROUP) return -EINVAL;
  int same_group = 0;
  knolt_vcc* vcc = nullptr;
  for (auto& v : knolt.vccs) {
    // The old flags tell who won: if the bit was clear, this call has claimed the slot. On a slot
    // already taken the operation changes nothing.
    if (!(__atomic_fetch_or(&v.flags, KNOLT_VCC_ALLOCATED, __ATOMIC_ACQ_REL) & KNOLT_VCC_ALLOCATED)) {
      vcc = &v;
      break;
    }
    // Counts the taken slots passed on the way, for the name's suffix. With slots 0 and 1 taken in
    // groups 0 and 1, a new "atm" in group 0 gets slot 2 and the name "atm_1".
    if (v.sync_group == sync_group) same_group++;
  }
  if (!vcc) return -ENFILE;
  snprintf(vcc->name, sizeof(vcc->name), "%s_%d", base, same_group);
  vcc->sync_group = sync_group;
  vcc->encap = encap;
  vcc->kind = KNOLT_VCC_KIND_ALLOC;
  {
    // The guard's scope ends before knolt_vcc_trace_kmod_init, which takes receivers_lock again
    // for reading.
    WriteLockBh guard(&vcc->receivers_lock);
    RCU_INIT_POINTER(vcc->receivers, nullptr);
  }
  vcc->onlinemonitor = onlinemonitor ? 1 : 0;
  knolt_vcc_trace_kmod_init(vcc);
  return int(vcc->number);
}

namespace {

// The last detach emptied the slot's receiver list while the interfaces
// bound to it stayed bound (a tty slot comes and goes with every dial):
// they receive from it again.
void relink_receiver(knolt_vcc* vcc, dslinterface* iface) {
  WriteLockBh guard(&vcc->receivers_lock);
  dslinterface** link = &vcc->receivers;
  // Walks to the tail and stops if the interface is already linked; appending it a second time
  // would close the list into a loop.
  for (; *link; link = &(*link)->next_on_vcc)
    if (*link == iface) return;
  // The stale next pointer is cleared before the interface is published, or a reader could run on
  // into its former list.
  RCU_INIT_POINTER(iface->next_on_vcc, nullptr);
  rcu_assign_pointer(*link, iface);
}

}  // namespace

// The caller has bound the transport by now: kind, device and VPI/VCI are read here for the trace
// name and the callback.
void knolt_vcc_attached(knolt_vcc* vcc) {
  const char* devname = vcc->dev ? vcc->dev->name : "";
  for (dslinterface* iface : dslglob.ifaces) {
    if (!iface || iface->vcc != vcc) continue;
    // Comes before the trace setup below, which takes its capture type from the first receiver's
    // encapsulation.
    relink_receiver(vcc, iface);
    dsliface_set_encap_and_vlancfg(iface, vcc);
    if (dslenv && dslenv->dslcb_encap_update)
      dslenv->dslcb_encap_update(iface, vcc->vci, vcc->vpi, iface->encap, iface->linkhdrlen, iface->vlan, devname);
  }
  // Must precede the llclen update, which skips counters that do not exist.
  create_counters(vcc);
  vcc->llclen = 0;
  knolt_vcc_counter_update_llclen(vcc, 0);
  knolt_vcc_trace_kmod_init(vcc);
  // An existing handle is reused. Without one the slot still attaches, just untraced.
  if (!vcc->trace) vcc->trace = kskbtrace_alloc("vcc.%d", int(vcc->number));
  if (vcc->trace) {
    kskbtrace_set_type(vcc->trace, "vcc");
    kskbtrace_set_pcapencap(vcc->trace, vcc_get_pcapencap(vcc));
    kskbtrace_set_description(vcc->trace, vcc->tracename);
    kskbtrace_set_ifname(vcc->trace, "traceV%d", int(vcc->number));
    kskbtrace_set_autoactivate(vcc->trace, 1);
    kskbtrace_cfgcomplete(vcc->trace);
  }
  // Set last: from here on the packet paths may use everything prepared above. UP follows only if
  // the sync group has its line.
  __atomic_fetch_or(&vcc->flags, KNOLT_VCC_ATTACHED, __ATOMIC_ACQ_REL);
  if (knolt_vcc_insync(vcc)) __atomic_fetch_or(&vcc->flags, KNOLT_VCC_UP, __ATOMIC_ACQ_REL);
}

DEFINE_SPINLOCK_ORDERED(knolt_vcc_atm_lock, KNOLT_LOCK_DOMAIN, KNOLT_RANK_ATM_BIND);

// With `atm` null whatever is bound is released, otherwise only that very VCC. Returns the push
// function put back, or null when nothing was unbound; the lock makes two racing callers unbind
// once.
knolt_atm_push_fn knolt_vcc_unbind_atm(knolt_vcc* vcc, atm_vcc* atm) {
  SpinLockBh g(&knolt_vcc_atm_lock);
  atm_vcc* a = vcc->atmvcc;
  if (!a || (atm && a != atm)) return nullptr;
  knolt_atm_push_fn push = vcc->saved_push;
  // The VCC gets its own functions back before user_back is cleared, as the slot's functions have
  // no use for a VCC without its slot.
  WRITE_ONCE(a->push, push);
  WRITE_ONCE(a->pop, vcc->saved_pop);
  WRITE_ONCE(a->user_back, nullptr);
  WRITE_ONCE(vcc->atmvcc, nullptr);
  vcc->saved_push = nullptr;
  vcc->saved_pop = nullptr;
  return push;
}

int knolt_vcc_detach(knolt_vcc* vcc) {
  // The transmit and receive paths test these bits before they use the
  // device, the parameters or the trace handle: once they are clear and a
  // grace period has passed, nothing of the kind is in use any more.
  u32 old = __atomic_fetch_and(&vcc->flags, ~(KNOLT_VCC_ATTACHED | KNOLT_VCC_UP), __ATOMIC_ACQ_REL);
  // A repeated detach, or one of a slot never attached, ends here with success.
  if (!(old & KNOLT_VCC_ATTACHED)) return 0;
  synchronize_net();
  knolt_vcc_trace_exit(vcc);
  free_counters(vcc);
  // Whatever the kind, a slot of the IP bridge leaves it (the bridge slot
  // takes the bridge down).
  if (READ_ONCE(vcc->ipbridge)) ipbridgeing_unsetup(vcc);
  // vcc_destructor resets kind to ALLOC in each branch, so kind is read once, here, and must not
  // be consulted after it.
  switch (vcc->kind) {
    case KNOLT_VCC_KIND_ATM:
      knolt_vcc_unbind_atm(vcc, nullptr);
      run_hook(knolt_vcc_hooks.atm_teardown, vcc);
      vcc_destructor(vcc);
      purge_rxqueue(vcc);
      break;
    case KNOLT_VCC_KIND_ETHER:
      if (vcc->dev) nqos_del_fastrecv_hook(vcc->dev);
      run_hook(knolt_vcc_hooks.ether_teardown, vcc);
      vcc_destructor(vcc);
      purge_rxqueue(vcc);
      // Last, because the steps above may still need the device.
      release_dev(vcc);
      break;
    case KNOLT_VCC_KIND_TTY:
      run_hook(knolt_vcc_hooks.tty_teardown, vcc);
      vcc_destructor(vcc);
      break;
    case KNOLT_VCC_KIND_PPPOE:
      vcc_destructor(vcc);
      purge_rxqueue(vcc);
      // Looks the client up by device name, so it has to run before release_dev drops the device.
      if (vcc->pppoe_socket && vcc->dev) pppoesocket_unregister_device_for_client(vcc->dev->name);
      vcc->pppoe_socket = nullptr;
      run_hook(knolt_vcc_hooks.pppoe_teardown, vcc);
      release_dev(vcc);
      break;
    default:
      break;
  }
  return 0;
}

void vcc_destructor(knolt_vcc* vcc) {
  // The bridge node goes before the device itself.
  if (vcc->pa_bridge_node.pid >= 0) tez_pa_dev_node_unregister(&vcc->pa_bridge_node);
  if (vcc->pa_dev.pid >= 0) tez_pa_dev_unregister_sync(&vcc->pa_dev);
  __atomic_fetch_and(&vcc->flags, ~KNOLT_VCC_ATTACHED, __ATOMIC_ACQ_REL);
  vlanparam* outer = vcc->outer_vlan;
  store_ptr(vcc->outer_vlan, static_cast<vlanparam*>(nullptr));
  // Freed without another wait, because a detach has already let a grace period pass. The inner
  // record in vcc->vlan is left for a later attach.
  kfree(outer);
  vcc->kind = KNOLT_VCC_KIND_ALLOC;
  WriteLockBh guard(&vcc->receivers_lock);
  // Empties the list only; each interface's own vcc pointer stays, and knolt_vcc_attached finds it
  // by that.
  RCU_INIT_POINTER(vcc->receivers, nullptr);
}

int knolt_vcc_free(knolt_vcc* vcc) {
  if (knolt_vcc_is_attached(vcc)) {
    if (int err = knolt_vcc_detach(vcc)) return err;
  }
  // The old flags make a second free harmless. The trace point is reset here too, since allocation
  // sets it up even for a slot that is never attached.
  if (__atomic_fetch_and(&vcc->flags, ~KNOLT_VCC_ALLOCATED, __ATOMIC_ACQ_REL) & KNOLT_VCC_ALLOCATED) {
    knolt_vcc_trace_exit(vcc);
    vcc->kind = KNOLT_VCC_KIND_FREE;
  }
  if (knolt.tty_vcc == vcc) knolt.tty_vcc = nullptr;
  return 0;
}

int vcc_get_pcapencap(knolt_vcc* vcc) {
  if (vcc->kind == KNOLT_VCC_KIND_ETHER || vcc->kind == KNOLT_VCC_KIND_PPPOE) return KMOD_PCAP_LINKTYPE_ETHERNET;
  u32 encap = 0;
  {
    // Held just long enough to copy the encapsulation of the first receiver, which stands for the
    // whole slot. Callers must not hold receivers_lock.
    ReadLockBh guard(&vcc->receivers_lock);
    if (!vcc->receivers) return 11;
    encap = vcc->receivers->encap;
  }
  switch (encap) {
    case DSLENCAP_PPPOA_VCMUX:
    case DSLENCAP_ASYNCPPP:
      return KMOD_PCAP_LINKTYPE_PPP;
    case DSLENCAP_IP_RAW:
    case DSLENCAP_LISP:
    case DSLENCAP_GRE:
      return KMOD_PCAP_LINKTYPE_RAW;
    default:
      return 11;  // RFC 1483 LLC
  }
}

// The caller owns the copy. On failure *out is left as it was.
int knolt_clone_vlanparam(const vlanparam* in, vlanparam** out) {
  auto* copy = static_cast<vlanparam*>(kmalloc(sizeof(vlanparam), GFP_KERNEL));
  if (!copy) return -ENOMEM;
  *copy = *in;
  *out = copy;
  return 0;
}

int knolt_clone_vlanparams(const vlanparam* inner, const vlanparam* outer, vlanparam** inner_out,
                           vlanparam** outer_out) {
  *inner_out = nullptr;
  *outer_out = nullptr;
  // A record with vlanencap 0 counts as absent: its output stays null and the call still succeeds.
  if (inner && inner->vlanencap && knolt_clone_vlanparam(inner, inner_out)) return -ENOMEM;
  if (outer && outer->vlanencap && knolt_clone_vlanparam(outer, outer_out)) {
    // Both or neither: the first copy is not left with a caller that sees an error.
    kfree(*inner_out);
    *inner_out = nullptr;
    return -ENOMEM;
  }
  return 0;
}

// Takes ownership of both records; null means none.
void knolt_vcc_set_vlanparams(knolt_vcc* vcc, vlanparam* inner, vlanparam* outer) {
  vlanparam* old_inner = vcc->vlan;
  vlanparam* old_outer = vcc->outer_vlan;
  store_ptr(vcc->vlan, inner);
  store_ptr(vcc->outer_vlan, outer);
  if (old_inner) {
    for (dslinterface* iface : dslglob.ifaces) {
      if (!iface || iface->vcc != vcc) continue;
      // Interfaces may share the slot's inner record. Those pointers are moved before the old
      // record is freed, while an interface with a record of its own keeps it.
      if (iface->vlan == old_inner) store_ptr(iface->vlan, static_cast<const vlanparam*>(inner));
      if (iface->vlan_saved == old_inner) store_ptr(iface->vlan_saved, static_cast<const vlanparam*>(inner));
    }
  }
  // Setting the record that is already in place must not free it.
  if (old_inner == inner) old_inner = nullptr;
  if (old_outer == outer) old_outer = nullptr;
  if (!old_inner && !old_outer) return;
  // A frame being sent may still hold an old record.
  synchronize_net();
  kfree(old_inner);
  kfree(old_outer);
}

void knolt_vcc_counter_update_llclen(knolt_vcc* vcc, u32 llclen) {
  WRITE_ONCE(vcc->llclen, llclen);
  for (int i = 0; i < KNOLT_VCC_NCOUNTERS; i++) {
    tezsgc* c = vcc->counters[i];
    if (!c) continue;
    s16 slow = s16(llclen);
    if (i == KNOLT_VCC_CNT_DS_GUEST) {
      // Only the guest counter's slow path differs. For llclen 10 it gets 32 with PPPoE and 24
      // with RBE, while the accelerated path gets 10 in both cases.
      if (vcc->encap == DSLENCAP_PPPOE) slow = s16(slow + 22);
      else if (vcc->encap == DSLENCAP_RBE) slow = s16(slow + 14);
    }
    tezsgc_set_accel_per_packet_adjust(c, s16(llclen));
    tezsgc_set_slow_per_packet_adjust(c, slow);
  }
}

void knolt_vcc_trace_kmod_init(knolt_vcc* vcc) {
  unsigned point = KMOD_PACKETTRACE_VCC(vcc->number);
  // Refreshed first, because the name changes with the transport: the slot's name after
  // allocation, the VPI/VCI or the device once attached.
  set_tracename(vcc);
  kmod_packettrace_set_type(point, kmod_packettrace_type_vcc);
  kmod_packettrace_set_name(point, vcc->tracename);
  kmod_packettrace_set_pcapencap(point, u32(vcc_get_pcapencap(vcc)));
  kmod_packettrace_changed_on_input(point, 1);
}

void knolt_vcc_trace_exit(knolt_vcc* vcc) {
  kmod_packettrace_reset_config(KMOD_PACKETTRACE_VCC(vcc->number));
  kskbtrace* t = vcc->trace;
  // The handle is withdrawn before it is freed. There is no wait here; knolt_vcc_detach has done
  // that before it calls this.
  store_ptr(vcc->trace, static_cast<kskbtrace*>(nullptr));
  if (t) kskbtrace_free(t);
}
