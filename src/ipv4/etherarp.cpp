// etherarp: resolves the IPv4 next hops of Ethernet WAN pipes by ARP,
// answers requests for the pipe's addresses and reports the gateway's MAC.
//
// One bottom-half spin lock per instance (the dpmod lock) guards the table,
// the entries and their waiting queues. No packet is ever passed on with it
// held: whatever must leave is collected first and sent after unlocking.
// The send path to a reachable next hop takes no lock: it finds the entry
// under RCU (chains are linked with release stores, entries freed after a
// grace period) and reads the entry's `fast` word, which every change of
// state, timer, flags or MAC rewrites under the lock. Each processor keeps
// a copy of the last word it used with the instance's generation at the
// time; any rewrite of any word moves the generation, so a copy is used
// only while nothing in the table has changed since it was taken.
#include "ipv4/etherarp.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "datapipe/dpflow.h"
#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv4/ipv4_ops.h"
#include "platform/printk.h"
#include "platform/smp.h"
#include "platform/spinlock.h"
#include "support/ctimer.h"

namespace {

constexpr u16 kEthIp = 0x0800;
constexpr u16 kEthArp = 0x0806;
constexpr u32 kArpFrameLen = 60;
constexpr u32 kArpMinLen = 42;
constexpr u8 kBroadcastMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr u8 kZeroMac[6] = {};

dpenv_cache etherarp_cache = {"etherarp", sizeof(etherarpentry), nullptr};
dpenv_cache* const etherarp_caches[] = {&etherarp_cache, nullptr};

int etherarp_class_init() { return dpenv_create_caches(etherarp_caches); }
void etherarp_class_exit() { dpenv_destroy_caches(etherarp_caches); }

}  // namespace

dp_modclass etherarp_modclass = {etherarp_class_init, etherarp_class_exit, {}};

void etherarp_entry_free(etherarpentry* e) { dpenv_cache_free(&etherarp_cache, e); }

namespace {

u32 host(be32 a) { return be32_to_cpu(a); }
be32 net(u32 a) { return cpu_to_be32(a); }

// Address texts of our own: the framework's shared ring of buffers is not
// safe when several processors print at once (/proc beside the paths).
struct AddrText {
  char s[20];
};
AddrText ip_text(u32 a) {
  AddrText t;
  snprintf(t.s, sizeof t.s, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
  return t;
}
AddrText mac_text(const u8* m) {
  AddrText t;
  snprintf(t.s, sizeof t.s, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return t;
}

bool is_multicast(u32 a) { return (a & 0xf0000000u) == 0xe0000000u; }


bool check_lock(etherarp_ctx* ctx, const char* fn) {
  if (spin_is_locked(&ctx->mod->lock)) return true;
  printk(KERN_WARNING "%s::%s(): not holding lock\n", "etherarp", fn);
  return false;
}

void fill_ethhdr(sk_buff* skb, const u8* dst, const u8* src) {
  memcpy(skb->data, dst, 6);
  memcpy(skb->data + 6, src, 6);
  put_be16(skb->data + 12, kEthIp);
}

void multicast_mac(u32 a, u8* out) {
  out[0] = 0x01;
  out[1] = 0x00;
  out[2] = 0x5e;
  out[3] = u8((a >> 16) & 0x7f);
  out[4] = u8(a >> 8);
  out[5] = u8(a);
}

u32 state_time(etherarp_ctx* ctx, u32 state) {
  switch (state) {
    case ETHERARP_INCOMPLETE:
    case ETHERARP_PROBE:
      return ctx->retrans_time;
    case ETHERARP_REACHABLE:
      return ctx->reachable_time;
    case ETHERARP_STALE:
      return ctx->stale_time;
    case ETHERARP_DELAY:
      return ctx->delay_time;
    default:
      return 0;
  }
}

etherarp_ctx* ctx_of(dpmod* mod) { return static_cast<etherarp_ctx*>(mod->ctx); }

void free_waiting_packets(etherarpentry* e) {
  while (sk_buff* skb = skb_dequeue(&e->waiting)) {
    dp_packet_flow_queued(skb, -1);
    dpmod_snd_packet_drop(e->mod, skb, 48);
  }
}

void get_waiting_packets(etherarpentry* e, sk_buff_head* out) {
  const u8* own = e->mod->dp->macaddr;
  while (sk_buff* skb = skb_dequeue(&e->waiting)) {
    fill_ethhdr(skb, e->mac, own);
    // The caller's queue is local to its path: the packet counts as queued
    // only while it waits on the entry.
    dp_packet_flow_queued(skb, -1);
    __skb_queue_tail(out, skb);
  }
}

void send_from_queue(dpmod* mod, sk_buff_head* q) {
  while (sk_buff* skb = __skb_dequeue(q)) dpmod_snd_packet(mod, skb);
}

void queue_packet(etherarpentry* e, sk_buff* skb) {
  dp_packet_flow_queued(skb, +1);
  skb_queue_tail(&e->waiting, skb);
  while (skb_queue_len(&e->waiting) > ETHERARP_QUEUE_MAX) {
    sk_buff* old = skb_dequeue(&e->waiting);
    dp_packet_flow_queued(old, -1);
    dpmod_snd_packet_drop(e->mod, old, 51);
  }
}

constexpr u64 kFastValid = u64(1) << 63;

// The lock held: a new lock-free view of `e`. The generation moves after
// the word is written, so a reader that sees the new generation reads the
// new word, and a copy taken before it is not used after.
void publish_fast(etherarpentry* e, u64 v) {
  if (e->fast.load(std::memory_order_relaxed) == v) return;
  e->fast.store(v, std::memory_order_release);
  etherarp_ctx* ctx = ctx_of(e->mod);
  ctx->gen.store(ctx->gen.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Rewrites the entry's lock-free view from its state, timer, flags and MAC.
void refresh_fast(etherarpentry* e) {
  u64 v = 0;
  if (e->state == ETHERARP_REACHABLE && e->timer && !is_zero_ether_addr(e->mac)) {
    v = kFastValid | u64(e->flags & (ETHERARP_F_ROUTER | ETHERARP_F_GATEWAY)) << 48;
    for (int i = 0; i < 6; i++) v |= u64(e->mac[i]) << (40 - 8 * i);
  }
  publish_fast(e, v);
}

// A reachable next hop's view carries every flag the packet needs.
bool fast_usable(u64 v, u32 flags) { return (v & kFastValid) && (u32(v >> 48) & flags) == flags; }

void set_state(etherarpentry* e, u32 state) {
  if (e->state == state) return;
  e->state = state;
  e->probes = 0;
  refresh_fast(e);
}

int etherarpentry_timer_locked(void* arg1, void*, void*);

void set_timer_for_state(etherarpentry* e) {
  etherarp_ctx* ctx = ctx_of(e->mod);
  check_lock(ctx, "set_timer_for_state");
  const u32 secs = state_time(ctx, e->state);
  if (!secs) dpmod_bugmsg(e->mod, "set_timer: %s in state %s", ip_text(e->addr).s, etherarpentrystate2str(e->state));
  const int rc = ctimer_setup_internal_locked(nullptr, &e->timer, CTIMER_KIND_LOCKED, 0, secs, 1,
                                              reinterpret_cast<ctimer_func>(etherarpentry_timer_locked), e, nullptr,
                                              nullptr, e->lock);
  if (rc < 0) dpmod_errmsg(e->mod, "etherarpentry: setup timer failed (rc %d)", rc);
  refresh_fast(e);
}

// A 60-byte ARP frame from us: Ethernet destination, operation, our MAC
// and sender address, then the target's MAC and address.
void fill_arp(sk_buff* skb, const u8* edst, u16 op, const u8* own, be32 spa, const u8* tha, const u8* tpa) {
  u8* p = skb->data;
  memset(p, 0, kArpFrameLen);
  memcpy(p, edst, 6);
  memcpy(p + 6, own, 6);
  put_be16(p + 12, kEthArp);
  put_be16(p + 14, 1);
  put_be16(p + 16, kEthIp);
  p[18] = 6;
  p[19] = 4;
  put_be16(p + 20, op);
  memcpy(p + 22, own, 6);
  put_be32(p + 28, be32_to_cpu(spa));
  memcpy(p + 32, tha, 6);
  memcpy(p + 38, tpa, 4);
  skb->protocol = cpu_to_be16(kEthArp);
}

sk_buff* create_arp_request(etherarpentry* e) {
  datapipe* dp = e->mod->dp;
  sk_buff* skb = skb_alloc(kArpFrameLen);
  if (!skb) {
    dpmod_errmsg(e->mod, "create_arp_request: alloc failed");
    return nullptr;
  }
  u8 target[4];
  put_be32(target, e->addr);
  fill_arp(skb, kBroadcastMac, 1, dp->macaddr, dp->snd4.ipaddr, kZeroMac, target);
  e->probes++;
  return skb;
}

// The request frame has been checked to hold a whole ARP header.
void send_arp_reply(dpmod* mod, sk_buff* req, be32 answered) {
  datapipe* dp = mod->dp;
  sk_buff* skb = skb_alloc(kArpFrameLen);
  if (!skb) {
    dpmod_errmsg(mod, "send_arp_reply: alloc failed");
    kfree_skb(req);
    return;
  }
  const u8* q = req->data;
  fill_arp(skb, q + 6, 2, dp->macaddr, answered, q + 22, q + 28);
  consume_skb(req);
  dpmod_snd_packet(mod, skb);
}

int etherarpentry_timer_locked(void* arg1, void*, void*) {
  auto* e = static_cast<etherarpentry*>(arg1);
  dpmod* mod = e->mod;
  etherarp_ctx* ctx = ctx_of(mod);
  spinlock_t* lock = e->lock;
  switch (e->state) {
    case ETHERARP_INCOMPLETE:
    case ETHERARP_PROBE:
      if (e->probes <= ctx->max_probes) {
        set_timer_for_state(e);
        if (sk_buff* req = create_arp_request(e)) skb_queue_tail(&ctx->sendq, req);
      } else if (!(e->flags & ETHERARP_F_ROUTER)) {
        free_waiting_packets(e);
        etherarpentry_delete(e);
      } else if (e->state == ETHERARP_INCOMPLETE) {
        free_waiting_packets(e);
        ctimer_unsetup_internal(&e->timer, CTIMER_KIND_LOCKED);
        refresh_fast(e);
      } else {
        set_state(e, ETHERARP_DELAY);
        ctimer_unsetup_internal(&e->timer, CTIMER_KIND_LOCKED);
        refresh_fast(e);
      }
      break;
    case ETHERARP_REACHABLE:
      set_state(e, ETHERARP_STALE);
      set_timer_for_state(e);
      break;
    case ETHERARP_STALE:
      if (e->flags & ETHERARP_F_ROUTER) {
        set_state(e, ETHERARP_DELAY);
        set_timer_for_state(e);
      } else {
        free_waiting_packets(e);
        etherarpentry_delete(e);
      }
      break;
    case ETHERARP_DELAY:
      set_state(e, ETHERARP_PROBE);
      set_timer_for_state(e);
      if (sk_buff* req = create_arp_request(e)) skb_queue_tail(&ctx->sendq, req);
      break;
    default:
      dpmod_bugmsg(mod, "timeout: %s in state %s", ip_text(e->addr).s, etherarpentrystate2str(e->state));
  }
  spin_unlock_bh(lock);
  while (sk_buff* skb = skb_dequeue(&ctx->sendq)) dpmod_snd_packet(mod, skb);
  return 1;
}

void etherarp_flush_nolock(etherarp_ctx* ctx) {
  for (u32 b = 0; b < ETHERARP_HASHSIZE; b++)
    while (etherarpentry* e = ctx->hash[b]) etherarpentry_delete(e);
}

void etherarp_flush(dpmod* mod) {
  etherarp_ctx* ctx = ctx_of(mod);
  if (!ctx || !ctx->mod) return;
  SpinLockBh g(&mod->lock);
  etherarp_flush_nolock(ctx);
}

// Routers

void etherarp_add_router(dpmod* mod, be32 addr, u32 flags) {
  etherarp_ctx* ctx = ctx_of(mod);
  const u32 a = host(addr);
  if (a == 0xffffffffu || is_multicast(a)) {
    dpmod_errmsg(mod, "add_router: %s 0x%x, ignored", ip_text(host(addr)).s, flags);
    return;
  }
  if (etherarpentry_find(ctx, a)) return;
  etherarpentry* e = etherarpentry_alloc(ctx, a, flags);
  if (!e) return;
  set_timer_for_state(e);
}

int etherarp_check_gateways(datapipe*, s32, be32, u32, be32 gateway, void* a, void*, void*) {
  if (gateway != be32{}) etherarp_add_router(static_cast<dpmod*>(a), gateway, ETHERARP_F_ROUTER);
  return 0;
}

void etherarp_connected(dpmod* mod) {
  datapipe* dp = mod->dp;
  if (dp_ip4_mode_is_tunnel(dp)) return;
  SpinLockBh g(&mod->lock);
  if (dp->gateway != be32{}) etherarp_add_router(mod, dp->gateway, ETHERARP_F_ROUTER | ETHERARP_F_GATEWAY);
  dp_walk_routes(dp, etherarp_check_gateways, mod, nullptr, nullptr);
}

// Slots

// Where the IPv4 header starts behind the Ethernet header.
u32 ipv4_offset(const dpmod* mod) { return mod->encaplen < 14 ? 14 : mod->encaplen; }

int etherarp_attach(dpmod* mod) {
  auto* ctx = ctx_of(mod);
  if (!ctx) return -1;
  ctx->mod = mod;
  ctx->reachable_time = 300;
  ctx->retrans_time = 1;
  ctx->delay_time = 5;
  ctx->stale_time = 600;
  ctx->max_probes = 3;
  skb_queue_head_init(&ctx->sendq);
  for (auto& h : ctx->hash) h = nullptr;
  ctx->gen.store(0, std::memory_order_relaxed);
  memset(static_cast<void*>(ctx->hit), 0, sizeof ctx->hit);
  for (etherarp_hit& h : ctx->hit) h.gen = ETHERARP_NO_GEN;
  ctx->count = 0;
  ctx->learned = 0;
  ctx->grave.init(&mod->lock);
  ctx->dst_off = ipv4_offset(mod) + 16;
  dpmod_register_notifier(mod, DP_EVENT_CONNECTED, etherarp_connected);
  dpmod_register_notifier(mod, DP_EVENT_DISCONNECTED, etherarp_flush);
  dpmod_register_procfs(mod, "neighbour", etherarp_procfs_show_neighbour);
  return 0;
}

void etherarp_detach(dpmod* mod) {
  etherarp_ctx* ctx = ctx_of(mod);
  if (!ctx || !ctx->mod) return;
  while (sk_buff* skb = skb_dequeue(&ctx->sendq)) {
    dp_packet_flow_queued(skb, -1);
    kfree_skb(skb);
  }
  etherarp_flush(mod);
  ctx->grave.drain();
  ctx->mod = nullptr;
}

void pass_broadcast(dpmod* mod, sk_buff* skb) {
  fill_ethhdr(skb, kBroadcastMac, mod->dp->macaddr);
  dpmod_snd_packet(mod, skb);
}

void pass_multicast(dpmod* mod, sk_buff* skb, u32 a) {
  u8 mac[6];
  multicast_mac(a, mac);
  fill_ethhdr(skb, mac, mod->dp->macaddr);
  dpmod_snd_packet(mod, skb);
}

// This processor's copy (slot 0 when the caller is preemptible: never
// taken). Both questions read the same word: the choice folds into one
// load.
[[gnu::always_inline]] inline etherarp_hit& held_hit(etherarp_ctx* ctx) {
  return ctx->hit[preemptible() ? 0 : smp_processor_id() + 1];
}

// The copy is of `n` and nothing in the table changed since it was taken.
[[gnu::always_inline]] inline bool hit_good(etherarp_ctx* ctx, const etherarp_hit& h, be32 n) {
  // One branch for both.
  return !(u64(u32(h.addr) ^ u32(n)) | (h.gen ^ ctx->gen.load(std::memory_order_acquire)));
}

// The destination MAC of a `fast` word in wire order, two zero bytes after
// it: one word for one store.
u64 wire_mac(u64 v) {
  const u64 m = v << 16;
  return KNOLT_BIG_ENDIAN ? m : __builtin_bswap64(m);
}

// The destination (one store: it runs into the source MAC, which is
// written after it), our MAC and the type.
[[gnu::always_inline]] inline void fill_header(u8* p, u64 mac8, const datapipe* dp) {
  constexpr be16 kType = cpu_to_be16(kEthIp);
  memcpy(p, &mac8, 8);
  memcpy(p + 6, dp->macaddr, 6);
  memcpy(p + 12, &kType, 2);
}
[[gnu::always_inline]] inline void fill_from_hit(u8* p, const etherarp_hit& h, const datapipe* dp) {
  u64 mac8;
  memcpy(&mac8, h.mac, 8);
  fill_header(p, mac8, dp);
}

// To the next hop `n` by its entry looked up without the lock, else
// resolved under it. Every way out writes the whole Ethernet header.
[[gnu::noinline]] void snd_lookup(dpmod* mod, sk_buff* skb, u32 n, u32 flags) {
  datapipe* dp = mod->dp;
  etherarp_ctx* ctx = ctx_of(mod);
  rcu_read_lock();
  // Before the word: a change after this load moves the generation on.
  const u64 gen = ctx->gen.load(std::memory_order_acquire);
  if (const etherarpentry* f = etherarpentry_find_rcu(ctx, n)) {
    const u64 v = f->fast.load(std::memory_order_acquire);
    if (fast_usable(v, flags)) {
      // The read section holds a processor: its copy is ours alone.
      etherarp_hit& h = held_hit(ctx);
      h.gen = gen;
      h.fast = v;
      h.addr = net(n);
      // One store: the send path reads it as one word.
      const u64 mac8 = wire_mac(v);
      memcpy(h.mac, &mac8, 8);
      rcu_read_unlock();
      fill_header(skb->data, mac8, dp);
      dpmod_snd_packet(mod, skb);
      return;
    }
  }
  rcu_read_unlock();

  sk_buff* req = nullptr;
  spin_lock_bh(&mod->lock);
  etherarpentry* e = etherarpentry_find(ctx, n);
  if (!e) {
    e = etherarpentry_alloc(ctx, n, flags);
    if (!e) {
      spin_unlock_bh(&mod->lock);
      dpmod_errmsg(mod, "etherarp_snd_packet: etherarpentry_alloc failed");
      dpmod_snd_packet_drop(mod, skb, 4);
      return;
    }
    set_timer_for_state(e);
    queue_packet(e, skb);
    req = create_arp_request(e);
    spin_unlock_bh(&mod->lock);
    if (req) dpmod_snd_packet(mod, req);
    return;
  }
  if ((e->flags | flags) != e->flags) {
    e->flags |= flags;
    refresh_fast(e);
  }
  switch (e->state) {
    case ETHERARP_INCOMPLETE:
      queue_packet(e, skb);
      if (!e->timer) {
        set_timer_for_state(e);
        req = create_arp_request(e);
      }
      spin_unlock_bh(&mod->lock);
      if (req) dpmod_snd_packet(mod, req);
      return;
    case ETHERARP_REACHABLE:
    case ETHERARP_DELAY:
    case ETHERARP_PROBE:
      if (!e->timer) set_timer_for_state(e);
      break;
    case ETHERARP_STALE:
      set_state(e, ETHERARP_DELAY);
      set_timer_for_state(e);
      break;
    default:
      dpmod_bugmsg(mod, "snd_packet: %s in state %s", ip_text(n).s, etherarpentrystate2str(e->state));
  }
  fill_ethhdr(skb, e->mac, dp->macaddr);
  spin_unlock_bh(&mod->lock);
  dpmod_snd_packet(mod, skb);
}

// To the next hop `n`: by this processor's copy while it is good and
// carries the flags the packet needs, else by the table.
void snd_next_hop(dpmod* mod, sk_buff* skb, u32 n, u32 flags) {
  etherarp_ctx* ctx = ctx_of(mod);
  if (const etherarp_hit& h = held_hit(ctx); hit_good(ctx, h, net(n)) && fast_usable(h.fast, flags)) {
    fill_from_hit(skb->data, h, mod->dp);
    return dpmod_snd_packet(mod, skb);
  }
  snd_lookup(mod, skb, n, flags);
}

// The next hop of a packet with a zero destination, by the pipe's address,
// mask, gateway and routes.
[[gnu::noinline]] void snd_route(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  const u32 own = host(dp->snd4.ipaddr), mask = host(dp->netmask), bcast = host(dp->broadcast);
  u32 n, flags = 0;
  // Also a gateway-marked packet may need its IPv4 header: the host's ICMP
  // answer quotes it.
  const u32 off = ipv4_offset(mod);
  if (skb_headlen(skb) < off + 20) {
    dpmod_snd_packet_drop(mod, skb, 5);
    return;
  }
  if (DP_PACKET_CB(skb)->flags & DP_CB_GATEWAY_MARK) {
    n = host(dp->gateway);
  } else {
    const u32 d = get_be32(skb->data + off + 16);
    if (((d ^ own) & mask) == 0) {
      n = d;
    } else if (d == 0xffffffffu || d == bcast) {
      pass_broadcast(mod, skb);
      return;
    } else if (is_multicast(d)) {
      pass_multicast(mod, skb, d);
      return;
    } else {
      be32 g{};
      dp_find_route(dp, net(d), &g, nullptr);
      if (g != be32{}) {
        n = host(g);
        flags = g == dp->gateway ? (ETHERARP_F_ROUTER | ETHERARP_F_GATEWAY) : ETHERARP_F_ROUTER;
      } else {
        n = d;
      }
    }
  }
  if (n == 0xffffffffu || n == bcast) {
    pass_broadcast(mod, skb);
    return;
  }
  if (is_multicast(n)) {
    pass_multicast(mod, skb, n);
    return;
  }
  if (mask != 0xffffffffu && ((n ^ own) & mask) != 0) {
    dpmod_rcv_icmp(mod, skb, 3, 1, 0);
    return;
  }
  snd_next_hop(mod, skb, n, flags);
}

[[gnu::noinline]] void snd_mobile(dpmod* mod, sk_buff* skb) {
  u8 mac[6];
  memcpy(mac, mod->dp->macaddr, 6);
  mac[0] |= 0x02;
  memcpy(skb->data, mac, 6);
  dpmod_snd_packet(mod, skb);
}

// The whole send road, for every packet the inline test below does not
// serve: the inline test only ever picks packets out of it.
[[gnu::noinline]] void snd_full(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  u8* const p = skb->data;
  const u32 len = skb_headlen(skb);
  if (len < 14) return dpmod_snd_packet_drop(mod, skb, 5);
  memcpy(p + 6, dp->macaddr, 6);
  if (dp_ip4_mode_is_tunnel(dp)) return dpmod_snd_packet(mod, skb);
  if (dp->lte_hack) return snd_mobile(mod, skb);
  if (!is_zero_ether_addr(p)) return dpmod_snd_packet(mod, skb);
  // To a unicast address on the pipe's net, which is its own next hop.
  const u32 off = ipv4_offset(mod);
  if (len >= off + 20 && !(DP_PACKET_CB(skb)->flags & DP_CB_GATEWAY_MARK)) {
    const u32 d = get_be32(p + off + 16);
    if (((d ^ host(dp->snd4.ipaddr)) & host(dp->netmask)) == 0 && d != host(dp->broadcast) && d != 0xffffffffu &&
        !is_multicast(d))
      return snd_next_hop(mod, skb, d, 0);
  }
  snd_route(mod, skb);
}

// An on-net destination, not the pipe's broadcast, that is not this
// processor's copy: straight to the table when it is a unicast address, as
// the whole road would send it.
[[gnu::noinline]] void snd_other_hop(dpmod* mod, sk_buff* skb, be32 d) {
  if (host(d) >= 0xe0000000u) return snd_full(mod, skb);
  memcpy(skb->data + 6, mod->dp->macaddr, 6);
  snd_lookup(mod, skb, host(d), 0);
}

void etherarp_snd_packet(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  etherarp_ctx* ctx = ctx_of(mod);
  u8* const p = skb->data;
  // Nothing is written before the packet is known to be served here.
  const u32 dst_off = ctx->dst_off;
  if (unlikely(skb_headlen(skb) < dst_off + 4)) return snd_full(mod, skb);
  // A mode that may tunnel takes the whole road, which asks exactly.
  if (unlikely(dp_ip4_mode_may_tunnel(dp))) return snd_full(mod, skb);
  if (unlikely(dp->lte_hack)) return snd_full(mod, skb);
  if (unlikely(!is_zero_ether_addr(p) || (DP_PACKET_CB(skb)->flags & DP_CB_GATEWAY_MARK))) return snd_full(mod, skb);
  // A destination on the pipe's net, not its broadcast, whose next hop is
  // this processor's copy: the copy is taken only of an address that is no
  // multicast and not 255.255.255.255, so those need no test here. The
  // tests are on wire-order words.
  be32 d;
  memcpy(&d, p + dst_off, 4);
  if (unlikely(((u32(d) ^ u32(dp->snd4.ipaddr)) & u32(dp->netmask)) || d == dp->broadcast)) return snd_full(mod, skb);
  if (const etherarp_hit& h = held_hit(ctx); likely(hit_good(ctx, h, d))) {
    fill_from_hit(p, h, dp);
    return dpmod_snd_packet(mod, skb);
  }
  snd_other_hop(mod, skb, d);
}

bool in_net(u32 a, u32 own, u32 mask) { return mask == 0xffffffffu || ((a ^ own) & mask) == 0; }

void rcv_reply(dpmod* mod, sk_buff* skb, u32 s, u32 t, const u8* sha) {
  datapipe* dp = mod->dp;
  etherarp_ctx* ctx = ctx_of(mod);
  const u32 own = host(dp->snd4.ipaddr), mask = host(dp->netmask);
  if (!in_net(s, own, mask) || t != own) {
    kfree_skb(skb);
    return;
  }
  sk_buff_head out;
  __skb_queue_head_init(&out);
  u8 mac[6];
  spin_lock_bh(&mod->lock);
  etherarpentry* e = etherarpentry_find(ctx, s);
  if (!e) {
    spin_unlock_bh(&mod->lock);
    dpmod_errmsg(mod, "try to poison cache by %s (%s)", ip_text(s).s, mac_text(sha).s);
    kfree_skb(skb);
    return;
  }
  if (e->probes) {
    memcpy(e->mac, sha, 6);
    refresh_fast(e);
    set_state(e, ETHERARP_REACHABLE);
    set_timer_for_state(e);
    get_waiting_packets(e, &out);
    const bool gw = e->flags & ETHERARP_F_GATEWAY;
    memcpy(mac, e->mac, 6);
    spin_unlock_bh(&mod->lock);
    send_from_queue(mod, &out);
    if (gw) dpmod_gwmac_report(mod, 0, mac);
    kfree_skb(skb);
    return;
  }
  if (memcmp(e->mac, sha, 6) == 0) {
    set_state(e, ETHERARP_REACHABLE);
    set_timer_for_state(e);
    spin_unlock_bh(&mod->lock);
    kfree_skb(skb);
    return;
  }
  memcpy(mac, e->mac, 6);
  spin_unlock_bh(&mod->lock);
  dpmod_errmsg(mod, "try to poison cache by %s (%s), real macaddr is %s", ip_text(s).s, mac_text(sha).s,
               mac_text(mac).s);
  kfree_skb(skb);
}

void rcv_request(dpmod* mod, sk_buff* skb, u32 s, u32 t, const u8* sha) {
  datapipe* dp = mod->dp;
  etherarp_ctx* ctx = ctx_of(mod);
  const u32 own = host(dp->snd4.ipaddr), mask = host(dp->netmask), masq = host(dp->masqaddr);
  if (!(t == own || (masq && t == masq))) {
    kfree_skb(skb);
    return;
  }
  if (s == 0) {
    send_arp_reply(mod, skb, net(t));
    return;
  }
  if (!in_net(s, own, mask)) {
    if (ctx->reply_for_any_net)
      send_arp_reply(mod, skb, net(t));
    else
      kfree_skb(skb);
    return;
  }
  sk_buff_head out;
  __skb_queue_head_init(&out);
  spin_lock_bh(&mod->lock);
  etherarpentry* e = etherarpentry_find(ctx, s);
  if (!e) {
    e = ctx->learned < ETHERARP_MAX_LEARNED ? etherarpentry_alloc(ctx, s, ETHERARP_F_LEARNED) : nullptr;
    if (!e) {
      spin_unlock_bh(&mod->lock);
      dpmod_errmsg(mod, "etherarp_rcv_packet: etherarpentry_alloc failed");
      send_arp_reply(mod, skb, net(t));
      return;
    }
    memcpy(e->mac, sha, 6);
    refresh_fast(e);
    set_state(e, ETHERARP_STALE);
    set_timer_for_state(e);
  } else if (is_zero_ether_addr(e->mac)) {
    memcpy(e->mac, sha, 6);
    refresh_fast(e);
    set_state(e, ETHERARP_REACHABLE);
    set_timer_for_state(e);
    get_waiting_packets(e, &out);
  } else if (memcmp(e->mac, sha, 6) == 0) {
    if (e->state != ETHERARP_REACHABLE) {
      set_state(e, ETHERARP_REACHABLE);
      set_timer_for_state(e);
    }
  } else {
    u8 old[6];
    memcpy(old, e->mac, 6);
    spin_unlock_bh(&mod->lock);
    dpmod_errmsg(mod, "ignore %s: mac changed from %s to %s", ip_text(s).s, mac_text(old).s, mac_text(sha).s);
    kfree_skb(skb);
    return;
  }
  spin_unlock_bh(&mod->lock);
  send_from_queue(mod, &out);
  send_arp_reply(mod, skb, net(t));
}

void etherarp_rcv_packet(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  const u32 len = skb_headlen(skb);
  if (len < 14) {
    kfree_skb(skb);
    return;
  }
  const u8* p = skb->data;
  const u16 type = get_be16(p + 12);
  if (type == kEthIp) {
    dpmod_rcv_packet(mod, skb);
    return;
  }
  if (type != kEthArp) {
    dpmod_rcv_packet_drop(mod, skb, 51);
    return;
  }
  if (len < kArpMinLen || get_be16(p + 14) != 1 || get_be16(p + 16) != kEthIp || p[18] != 6 || p[19] != 4) {
    kfree_skb(skb);
    return;
  }
  const u8* sha = p + 22;
  const u32 s = get_be32(p + 28), t = get_be32(p + 38);
  const u16 op = get_be16(p + 20);
  if (memcmp(sha, dp->macaddr, 6) == 0 || is_multicast(s) || s == 0xffffffffu || (s >> 24) == 127 ||
      (op != 1 && op != 2)) {
    kfree_skb(skb);
    return;
  }
  if (op == 2)
    rcv_reply(mod, skb, s, t, sha);
  else
    rcv_request(mod, skb, s, t, sha);
}

dp_module_struct etherarp_module = {
    .name = "etherarp",
    .ctxsize = sizeof(etherarp_ctx),
    .flags = DP_MODFLAG_IPV4,
    .modclass = &etherarp_modclass,
    .attach = etherarp_attach,
    .detach = etherarp_detach,
    .flush = etherarp_flush,
    .snd_packet = etherarp_snd_packet,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = etherarp_rcv_packet,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

}  // namespace

dp_module_struct* etherarp_module_desc = &etherarp_module;

// /proc

namespace {

struct neighbour_view {
  u32 addr, state, flags, queued;
  u8 mac[6];
  int timer;  // 0 off, 1 running now, 2 pending
  s32 left;
};

}  // namespace

void etherarp_procfs_show_neighbour(void* arg, cprocfs_print_fn print, void* pctx) {
  auto* mod = static_cast<dpmod*>(arg);
  etherarp_ctx* ctx = ctx_of(mod);
  if (!ctx || !ctx->mod) return;
  // The entries may go at any moment, so they are copied under the instance
  // lock; printing may sleep, so it comes after. The room is taken before
  // the lock for as many as there were, and what comes meanwhile is cut.
  u32 room;
  {
    SpinLockBh g(&mod->lock);
    room = ctx->count;
  }
  room += 8;
  auto* v = static_cast<neighbour_view*>(dpenv_malloc(room * sizeof(neighbour_view)));
  if (!v) return;
  u32 n = 0, count;
  const u32 now = ctimer_elapsed_not_cached(1);
  {
    SpinLockBh g(&mod->lock);
    count = ctx->count;
    for (u32 b = 0; b < ETHERARP_HASHSIZE; b++) {
      for (etherarpentry* e = ctx->hash[b]; e && n < room; e = e->next, n++) {
        neighbour_view& x = v[n];
        x = {e->addr, e->state, e->flags, skb_queue_len(&e->waiting), {}, 0, 0};
        memcpy(x.mac, e->mac, 6);
        if (ctimer_pending_internal(&e->timer)) {
          x.timer = 2;
          x.left = ctimer_endsecs_internal(&e->timer, CTIMER_KIND_LOCKED) - s32(now);
        } else if (e->timer) {
          x.timer = 1;
        }
      }
    }
  }
  if (count > n) count = n;
  if (count == 0)
    print(pctx, "no arp entries.\n");
  else if (count == 1)
    print(pctx, "only one arp entry:\n");
  else
    print(pctx, "%d arp entries:\n", int(count));
  for (u32 i = 0; i < n; i++) {
    const neighbour_view& x = v[i];
    print(pctx, "%s %s %s %s%s", ip_text(x.addr).s, etherarpentrystate2str(x.state), mac_text(x.mac).s,
          (x.flags & ETHERARP_F_ROUTER) ? " router" : "", (x.flags & ETHERARP_F_GATEWAY) ? " gateway" : "");
    if (x.timer == 2)
      print(pctx, ", timeout in %lu secs", static_cast<unsigned long>(x.left));
    else if (x.timer == 1)
      print(pctx, ", timer is executed now");
    else
      print(pctx, ", timer off");
    if (x.queued)
      print(pctx, " (%d pkts)\n", int(x.queued));
    else
      print(pctx, "\n");
  }
  dpenv_free(v);
}


const char* etherarpentrystate2str(u32 state) {
  static const char* const names[] = {"free", "incomplete", "reachable", "stale", "delay", "probe"};
  return state < 6 ? names[state] : "???";
}


etherarpentry* etherarpentry_find(etherarp_ctx* ctx, u32 addr) {
  check_lock(ctx, "etherarpentry_find");
  for (etherarpentry* e = ctx->hash[addr % ETHERARP_HASHSIZE]; e; e = e->next)
    if (e->addr == addr) return e;
  return nullptr;
}

etherarpentry* etherarpentry_find_rcu(etherarp_ctx* ctx, u32 addr) {
  for (etherarpentry* e = __atomic_load_n(&ctx->hash[addr % ETHERARP_HASHSIZE], __ATOMIC_ACQUIRE); e;
       e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE))
    if (e->addr == addr) return e;
  return nullptr;
}

etherarpentry* etherarpentry_alloc(etherarp_ctx* ctx, u32 addr, u32 flags) {
  check_lock(ctx, "etherarpentry_alloc");
  etherarpentry** link = &ctx->hash[addr % ETHERARP_HASHSIZE];
  for (; *link; link = &(*link)->next)
    if ((*link)->addr == addr) return *link;
  if (ctx->count >= ETHERARP_MAX_ENTRIES) return nullptr;
  auto* e = static_cast<etherarpentry*>(dpenv_cache_alloc(&etherarp_cache));
  if (!e) return nullptr;
  memset(static_cast<void*>(e), 0, sizeof *e);
  e->state = ETHERARP_INCOMPLETE;
  e->addr = addr;
  e->mod = ctx->mod;
  skb_queue_head_init(&e->waiting);
  e->lock = &ctx->mod->lock;
  e->flags = flags;
  __atomic_store_n(link, e, __ATOMIC_RELEASE);
  ctx->count++;
  if (flags & ETHERARP_F_LEARNED) ctx->learned++;
  return e;
}

void etherarpentry_delete(etherarpentry* e) {
  etherarp_ctx* ctx = ctx_of(e->mod);
  check_lock(ctx, "etherarpentry_delete");
  etherarpentry** link = &ctx->hash[e->addr % ETHERARP_HASHSIZE];
  while (*link && *link != e) link = &(*link)->next;
  if (!*link) return;
  __atomic_store_n(link, e->next, __ATOMIC_RELEASE);
  ctimer_free_internal(&e->timer, CTIMER_KIND_LOCKED);
  free_waiting_packets(e);
  e->state = ETHERARP_FREE;
  publish_fast(e, 0);
  if (e->flags & ETHERARP_F_LEARNED) ctx->learned--;
  ctx->count--;
  ctx->grave.add_nolock(e);
}

etherarp_ctx* etherarp_ctx_of(datapipe* dp) {
  dpmod* mod = dp ? dp_module_get(dp, "etherarp") : nullptr;
  auto* ctx = mod ? static_cast<etherarp_ctx*>(mod->ctx) : nullptr;
  return ctx && ctx->mod ? ctx : nullptr;
}

void* dp_set_etherarp_reply_for_any_local(datapipe* dp, u32 on) {
  etherarp_ctx* ctx = etherarp_ctx_of(dp);
  if (ctx) ctx->reply_for_any_net = on ? 1 : 0;
  return ctx;
}

void dp_walk_arptable(datapipe* dp, void (*func)(be32 addr, const u8* mac, u32 state)) {
  etherarp_ctx* ctx = etherarp_ctx_of(dp);
  if (!ctx || !func) return;
  struct Item {
    u32 addr;
    u8 mac[6];
    u32 state;
  };
  // Copied under the lock, reported after it: the function may take any
  // lock of its own, and entries may go while it runs.
  dpmod* mod = ctx->mod;
  spin_lock_bh(&mod->lock);
  const u32 n = ctx->count;
  auto* items = n ? static_cast<Item*>(dpenv_malloc(n * sizeof(Item))) : nullptr;
  u32 k = 0;
  if (items)
    for (u32 b = 0; b < ETHERARP_HASHSIZE; b++)
      for (etherarpentry* e = ctx->hash[b]; e && k < n; e = e->next) {
        items[k].addr = e->addr;
        memcpy(items[k].mac, e->mac, 6);
        items[k].state = e->state;
        k++;
      }
  spin_unlock_bh(&mod->lock);
  for (u32 i = 0; i < k; i++) func(net(items[i].addr), items[i].mac, items[i].state);
  if (items) dpenv_free(items);
}
