// The neighbour cache of IPv6 neighbour discovery: on-link addresses and
// their Ethernet addresses with the unreachability-detection states, the
// packets waiting for a resolution, the solicitations that resolve and
// probe, and the failing of waiting packets when nobody answers.
#include <cstring>
#include <new>

#include "datapipe/dpflow.h"
#include "datapipe/dphelper.h"
#include "ipv6/ip6_ndisc.h"
#include "platform/printk.h"

// Keeps reference-counted entries in a hash table under the context's lock: the table, an armed
// timer, destinations, routers and callers each hold a reference, and the last put hands the entry
// over for freeing after a grace period. A change goes through neighbour_set_state and then
// neigbour_set_timer_for_state, whose timer callback drives the entry on: solicit again, turn
// stale, probe or delete. Functions ending in _nolock need the lock held; solicitations are built
// under it and sent after it is dropped. Lock-free readers use the packed MAC that refresh_fast
// publishes, and a generation moves whenever that view changes.
extern dpenv_cache ip6_neighbour_cache;
extern dpenv_cache ip6_destination_cache;

namespace {

constexpr u16 kSolicitLimit = 3;
constexpr u8 kFragmentHeader = 44;

ip6_ndisc_ctx* ctx_of(ip6_neighbour* n) { return static_cast<ip6_ndisc_ctx*>(n->instance->ctx); }

bool check_lock(ip6_neighbour* n, const char* fn) {
  // Diagnostic only: both callers ignore the result and carry on after the warning.
  if (spin_is_locked(n->lock)) return true;
  printk(KERN_WARNING "%s::%s(): not holding lock\n", "ip6_neighbour", fn);
  return false;
}

// Milliseconds an entry may stay in a state before its timer fires. 0, as for FREE and DELETED,
// means the state runs no timer.
u32 state_time(const ip6_ndisc_ctx* c, u32 state) {
  switch (state) {
    case NUD_INCOMPLETE:
    case NUD_PROBE:
      return c->RetransTimer;
    case NUD_REACHABLE:
      return c->ReachableTime;
    case NUD_STALE:
      return c->stale_time;
    case NUD_DELAY:
      return c->DelayTime;
    default:
      return 0;
  }
}

// Runs when the last reference goes, with the lock held. An armed timer has its own reference, so
// none should be running here. Packets still waiting are freed without an ICMPv6 error; a caller
// that wants errors must take them out first.
void release(ip6_neighbour* n) {
  if (ctimer_free_internal(&n->timer, CTIMER_KIND_LOCKED) == 0)
    printk(KERN_WARNING "WARNING: neighbour_release: timer was still running\n");
  while (sk_buff* skb = skb_dequeue(&n->waiting)) {
    dp_packet_flow_queued(skb, -1);
    kfree_skb(skb);
  }
  n->state = NUD_FREE;
  if (n->fast.load(std::memory_order_relaxed)) {
    n->fast.store(0, std::memory_order_release);
    ip6_ndisc_move_gen(ctx_of(n));
  }
  // A lock-free sender may still read it: freed after a grace period.
  ctx_of(n)->neigh_grave.add_nolock(n);
}

// Under the lock: the entry's lock-free view from its state and MAC.
void refresh_fast(ip6_neighbour* n) {
  // The MAC is packed first byte highest: 02:00:00:00:00:01 gives 0x020000000001, then the valid
  // bit is added. 0 means no usable MAC, which covers an all-zero MAC and states such as STALE, so
  // readers must then do without the fast view.
  u64 v = 0;
  if (n->state == NUD_REACHABLE || n->state == NUD_DELAY || n->state == NUD_PROBE) {
    for (int i = 0; i < 6; i++) v = v << 8 | n->mac[i];
    if (v) v |= kNeighbourFastValid;
  }
  // An unchanged view returns early, so the generation moves only when readers would see something
  // different.
  if (n->fast.load(std::memory_order_relaxed) == v) return;
  n->fast.store(v, std::memory_order_release);
  ip6_ndisc_move_gen(ctx_of(n));
}

// The timer's reference after a stop: dropped when the stop ended an armed
// timer.
void stop_timer(ip6_neighbour* n) {
  // This put can be the last one, so a caller that touches the entry afterwards needs a reference
  // of its own.
  if (n->timer && ctimer_unsetup_internal(&n->timer, CTIMER_KIND_LOCKED) == 0) _neighbour_put_nolock(n);
}

// Only unlinks and adjusts the counts. The table's reference stays with the caller, who must put
// it when done with the entry.
void unhash(ip6_ndisc_ctx* c, ip6_neighbour* n) {
  ip6_neighbour** pp = &c->neigh_hash[neighbour_hash(n->addr)];
  while (*pp && *pp != n) pp = &(*pp)->next;
  if (!*pp) dpmod_bugmsg(n->instance, "neighbour_unhash: not on hashtab %p", static_cast<void*>(n));
  *pp = n->next;
  n->next = nullptr;
  n->hashed = 0;
  c->neigh_count--;
  if (n->learned) c->neigh_learned--;
}

}  // namespace

const char* ip6_ndisc_state2str(u32 state) {
  // Indexed by the NUD_ value, so the order must follow those constants.
  static const char* const kNames[] = {"free", "incomplete", "reachable", "stale", "delay", "probe", "deleted"};
  return state < 7 ? kNames[state] : "????";
}

// XORs the four 16-bit words of the address's lower half and masks the result, so the table size
// must be a power of two. For fe80::211:22ff:fe33:4455 the XOR of 0211, 22ff, fe33 and 4455 is
// 9a88.
u32 neighbour_hash(const u8* a) {
  u16 h = 0;
  for (int i = 8; i < 16; i += 2) h ^= u16(a[i] << 8 | a[i + 1]);
  return h & (IP6_NDISC_NEIGH_HASHSIZE - 1);
}

void _neighbour_hold(ip6_neighbour* n) {
  if (n->refcnt.fetch_add(1, std::memory_order_relaxed) == 0) WARN_ONCE(1, "neighbour_hold: refcount was 0\n");
}

void _neighbour_put_nolock(ip6_neighbour* n) {
  if (n->refcnt.fetch_sub(1, std::memory_order_acq_rel) == 1) release(n);
}

void neighbour_put(ip6_neighbour* n) {
  // The lock pointer is copied first because the put may release the entry while the guard still
  // has to unlock.
  spinlock_t* lock = n->lock;
  SpinLockBh g(lock);
  _neighbour_put_nolock(n);
}

ip6_neighbour* neighbour_find_nolock(ip6_ndisc_ctx* c, const u8* addr) {
  for (ip6_neighbour* n = c->neigh_hash[neighbour_hash(addr)]; n; n = n->next)
    if (!memcmp(n->addr, addr, 16)) {
      _neighbour_hold(n);
      return n;
    }
  return nullptr;
}

ip6_neighbour* neighbour_find(ip6_ndisc_ctx* c, const u8* addr) {
  SpinLockBh g(c->lock);
  return neighbour_find_nolock(c, addr);
}

// Finds or creates; either way the caller gets a reference to put. Null means the table is full,
// the quota for learned entries is used up or the allocation failed. An existing entry is returned
// unchanged, even if it was added with another kind.
ip6_neighbour* neighbour_add_nolock(ip6_ndisc_ctx* c, const u8* addr, u32 kind, bool* created) {
  if (created) *created = false;
  if (ip6_neighbour* n = neighbour_find_nolock(c, addr)) return n;
  if (c->neigh_count >= IP6_NDISC_MAX_NEIGHBOURS) return nullptr;
  if (kind == NEIGH_ADD_LEARNED && c->neigh_learned >= IP6_NDISC_MAX_LEARNED) return nullptr;
  void* mem = dpenv_cache_alloc(&ip6_neighbour_cache);
  if (!mem) return nullptr;
  memset(mem, 0, sizeof(ip6_neighbour));
  ip6_neighbour* n = new (mem) ip6_neighbour();
  n->instance = c->instance;
  n->state = NUD_INCOMPLETE;
  memcpy(n->addr, addr, 16);
  skb_queue_head_init(&n->waiting);
  n->nlimit = kSolicitLimit;
  n->lock = c->lock;
  n->refcnt.store(2, std::memory_order_relaxed);  // the table's and the caller's
  n->learned = kind == NEIGH_ADD_LEARNED;
  n->hashed = 1;
  ip6_neighbour** pp = &c->neigh_hash[neighbour_hash(addr)];
  while (*pp) pp = &(*pp)->next;
  *pp = n;
  c->neigh_count++;
  if (n->learned) c->neigh_learned++;
  if (created) *created = true;
  return n;
}

ip6_neighbour* neighbour_add(ip6_ndisc_ctx* c, const u8* addr, u32 kind, bool* created) {
  SpinLockBh g(c->lock);
  return neighbour_add_nolock(c, addr, kind, created);
}

void neighbour_set_state(ip6_neighbour* n, u32 state) {
  check_lock(n, "neighbour_set_state");
  // The count restarts only on a real change, so setting PROBE again does not grant further
  // solicitations.
  if (n->state != state) {
    n->state = state;
    n->nsent = 0;
  }
  refresh_fast(n);
}

void neighbour_free_rcu(ip6_neighbour* n) { dpenv_cache_free(&ip6_neighbour_cache, n); }

void neigbour_set_timer_for_state(ip6_neighbour* n) {
  check_lock(n, "neigbour_set_timer_for_state");
  // Every change of the MAC is followed by this call.
  refresh_fast(n);
  if (n->state == NUD_FREE)
    dpmod_bugmsg(n->instance, "set_timer: %s in state %s", ip6addr2str(n->addr), ip6_ndisc_state2str(n->state));
  const u32 ms = state_time(ctx_of(n), n->state);
  if (n->state >= NUD_DELETED || !ms) {
    stop_timer(n);
    return;
  }
  // An armed timer owns exactly one reference: it is taken when the setup returns 0, while a
  // positive result leaves the count alone.
  const int rc = ctimer_setup_internal_locked(nullptr, &n->timer, CTIMER_KIND_LOCKED, 0, ms, 1000,
                                              reinterpret_cast<ctimer_func>(neighbour_timer_locked), n, nullptr,
                                              nullptr, n->lock);
  if (rc == 0) {
    _neighbour_hold(n);
  } else if (rc < 0) {
    dpmod_errmsg(n->instance, "ip6_neighbour: setup timer failed (rc %d)", rc);
    stop_timer(n);
  }
}

void neighbour_delete_nolock(ip6_neighbour* n) {
  ip6_ndisc_ctx* c = ctx_of(n);
  // The caller holds a reference (or the timer's): the table's may be the
  // last but one.
  unhash(c, n);
  // Clearing the other holders drops their references; the table's is kept until the last line so
  // that the state change and timer stop still have a live entry.
  neighbour_unref(c, n);
  neighbour_set_state(n, NUD_DELETED);
  neigbour_set_timer_for_state(n);
  _neighbour_put_nolock(n);
}

// Detaches one neighbour, or every neighbour when n is null, from destinations and routers. Each
// pointer is cleared before its reference is put, so the table being walked never points to a
// released entry.
void neighbour_unref(ip6_ndisc_ctx* c, ip6_neighbour* n) {
  for (ip6_destination* d0 : c->dest_hash)
    for (ip6_destination* d = d0; d; d = d->next)
      if (d->neighbour && (!n || d->neighbour == n)) {
        ip6_neighbour* old = d->neighbour;
        rcu_assign_pointer(d->neighbour, static_cast<ip6_neighbour*>(nullptr));
        ip6_ndisc_move_gen(c);
        _neighbour_put_nolock(old);
      }
  for (ip6_router* r = c->routers; r; r = r->next)
    if (r->neighbour && (!n || r->neighbour == n)) {
      ip6_neighbour* old = r->neighbour;
      old->router = nullptr;
      r->neighbour = nullptr;
      _neighbour_put_nolock(old);
    }
}

// The +1 is balanced by a -1 wherever the packet leaves for good; moving it to another list with
// neighbour_get_waiting_packets does not change the count.
void neighbour_queue_packet(ip6_neighbour* n, sk_buff* skb) {
  dp_packet_flow_queued(skb, +1);
  skb_queue_tail(&n->waiting, skb);
}

void neighbour_get_waiting_packets(ip6_neighbour* n, sk_buff_head* q) {
  while (sk_buff* skb = skb_dequeue(&n->waiting)) __skb_queue_tail(q, skb);
}

// Call without the lock, since this passes packets on to other modules. Fragments are dropped;
// other packets are answered with ICMPv6 type 1 code 3, address unreachable.
void neighbour_free_waiting_packets(dpmod* mod, sk_buff_head* q) {
  while (sk_buff* skb = __skb_dequeue(q)) {
    dp_packet_flow_queued(skb, -1);
    if (DP_PACKET_CB(skb)->l4proto == kFragmentHeader)
      dpmod_snd_packet_drop(mod, skb, DP_DROP_NDISC_FAILED);
    else
      dpmod_rcv_icmpv6(mod, skb, 1, 3, 0);
  }
}

// Entered with the lock held. Returns 1 when it has released the lock itself and 0 when the lock
// is still held.
int neighbour_timer_locked(void* arg1, void*, void*) {
  auto* n = static_cast<ip6_neighbour*>(arg1);
  dpmod* mod = n->instance;
  spinlock_t* lock = n->lock;
  sk_buff_head failed;
  __skb_queue_head_init(&failed);
  sk_buff* ns = nullptr;
  // The timer's reference keeps the entry while the callback runs; a send
  // after unlocking holds one of its own.
  switch (n->state) {
    case NUD_INCOMPLETE:
    case NUD_PROBE:
      // With a limit of 3, counts 1, 2 and 3 solicit again and 4 gives up. Probing therefore sends
      // four solicitations, the first from the DELAY case; with a RetransTimer of 1000 ms the
      // entry goes about four seconds after that first one.
      if (n->nsent > n->nlimit) {
        neighbour_get_waiting_packets(n, &failed);
        neighbour_delete_nolock(n);
        spin_unlock_bh(lock);
        neighbour_free_waiting_packets(mod, &failed);
        return 1;
      }
      neigbour_set_timer_for_state(n);
      ns = neighbour_build_ns_nolock(n);
      spin_unlock_bh(lock);
      if (ns) dpmod_snd_packet(mod, ns);
      return 1;
    case NUD_REACHABLE:
      neighbour_set_state(n, NUD_STALE);
      neigbour_set_timer_for_state(n);
      return 0;
    case NUD_STALE:
      // Taken out before the delete so that these packets get their error after the unlock instead
      // of being freed silently by release.
      neighbour_get_waiting_packets(n, &failed);
      neighbour_delete_nolock(n);
      spin_unlock_bh(lock);
      neighbour_free_waiting_packets(mod, &failed);
      return 1;
    case NUD_DELAY:
      neighbour_set_state(n, NUD_PROBE);
      neigbour_set_timer_for_state(n);
      ns = neighbour_build_ns_nolock(n);
      spin_unlock_bh(lock);
      if (ns) dpmod_snd_packet(mod, ns);
      return 1;
    case NUD_FREE:
      dpmod_bugmsg(mod, "timeout: %s in state %s", ip6addr2str(n->addr), ip6_ndisc_state2str(n->state));
    default:
      // The timer is done: its reference goes.
      stop_timer(n);
      return 0;
  }
}

// Returns a solicitation for the caller to send after unlocking, or null. Only a packet that was
// built counts in nsent.
sk_buff* neighbour_build_ns_nolock(ip6_neighbour* n) {
  dpmod* mod = n->instance;
  datapipe* dp = mod->dp;
  if (!dp_ip6opt(dp, DP_IP6OPT_LL_USABLE)) return nullptr;
  u8 dst[16], dmac[6];
  n->nlimit = kSolicitLimit;
  // A probe goes straight to the known MAC. Otherwise the solicited-node group is used: target
  // fe80::211:22ff:fe33:4455 gives ff02::1:ff33:4455 and MAC 33:33:ff:33:44:55.
  if (n->state == NUD_PROBE) {
    memcpy(dst, n->addr, 16);
    memcpy(dmac, n->mac, 6);
  } else {
    static const u8 kSolicited[13] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF};
    memcpy(dst, kSolicited, 13);
    memcpy(dst + 13, n->addr + 13, 3);
    dmac[0] = 0x33;
    dmac[1] = 0x33;
    dmac[2] = 0xFF;
    memcpy(dmac + 3, n->addr + 13, 3);
  }
  // 72 is the 40-byte IPv6 header, 24 bytes of solicitation and the 8-byte source link-layer
  // address option.
  sk_buff* skb = ip6_ndisc_alloc_packet(mod, 72, dmac);
  if (!skb) return nullptr;
  u8* icmp = skb->data + mod->encaplen + 40;
  icmp[0] = 135;
  icmp[1] = 0;
  put_be16(icmp + 2, 0);
  put_be32(icmp + 4, 0);
  memcpy(icmp + 8, n->addr, 16);
  icmp[24] = 1;
  icmp[25] = 1;
  dp_get_macaddr(dp, icmp + 26);
  u8 ll[16], remote[16];
  dp_get_ipv6_linklocal(dp, ll, remote);
  ip6_ndisc_finish_icmpv6(mod, skb, 32, ll, dst);
  n->nsent++;
  return skb;
}

void neighbour_send_ns(ip6_neighbour* n) {
  dpmod* mod = n->instance;
  sk_buff* skb;
  {
    SpinLockBh g(n->lock);
    skb = neighbour_build_ns_nolock(n);
  }
  if (skb) dpmod_snd_packet(mod, skb);
}

void neighbour_send_ip_packet(ip6_neighbour* n, sk_buff* skb) {
  dpmod* mod = n->instance;
  u8 mac[6];
  {
    // Copied under the lock so that a concurrent update cannot yield a mix of two MACs.
    SpinLockBh g(n->lock);
    memcpy(mac, n->mac, 6);
  }
  memcpy(skb->data, mac, 6);
  dp_get_macaddr(mod->dp, skb->data + 6);
  put_be16(skb->data + 12, 0x86DD);
  dpmod_snd_packet(mod, skb);
}

// Empties the table without sending ICMPv6 errors. Destinations and routers keep their pointers
// and references, unlike in neighbour_delete_nolock. The loop rereads the bucket head each round
// because the put may release the entry.
void neighbour_flush_nolock(ip6_ndisc_ctx* c) {
  for (ip6_neighbour*& head : c->neigh_hash)
    while (ip6_neighbour* n = head) {
      unhash(c, n);
      neighbour_set_state(n, NUD_DELETED);
      // The table's reference still holds the entry through the stop.
      stop_timer(n);
      while (sk_buff* skb = skb_dequeue(&n->waiting)) {
        dp_packet_flow_queued(skb, -1);
        kfree_skb(skb);
      }
      _neighbour_put_nolock(n);
    }
}

// Needs the lock, since the last put also drops the destination's neighbour reference.
void destination_put_nolock(ip6_destination* d) {
  if (d->refcnt.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (d->neighbour) _neighbour_put_nolock(d->neighbour);
  ip6_ndisc_ctx* c = static_cast<ip6_ndisc_ctx*>(d->instance->ctx);
  c->dest_count.fetch_sub(1, std::memory_order_relaxed);
  c->dest_grave.add_nolock(d);
}

void destination_free_rcu(ip6_destination* d) { dpenv_cache_free(&ip6_destination_cache, d); }
