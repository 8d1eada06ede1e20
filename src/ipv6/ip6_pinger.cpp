// IPv6 ping sender: tells a caller whether an address answers an ICMPv6
// echo request sent out of the pipe, and which MAC answered. Requests to
// one address share one entry (one identifier and sequence number), so the
// first answer completes all of them, in the order they were made.
//
// The instance lock guards the bucket chains and every waiter list. An
// entry is found or made and its waiter appended (timer armed) in one
// locked section before the request leaves: a reply on another processor,
// or one produced inside the send itself, then always finds the waiter. A
// reply, an error and an abort take the entry out of its chain in the same
// section that finds it, so an entry is completed once. Callbacks run with
// the lock released.
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv4/ipv4_ops.h"
#include "ipv6/ipv6_ops.h"
#include "platform/random.h"
#include "support/ctimer.h"

namespace {

constexpr u32 kBuckets = 21;
constexpr u8 kIcmpv6 = 58;
constexpr u8 kEchoRequest = 128;
constexpr u8 kEchoReply = 129;
constexpr u32 kIcmpLen = 48;  // 8 header bytes, 40 data bytes
constexpr u32 kDataLen = 40;

}  // namespace

struct ip6_pingerwaiter;

struct ip6_pingerentry;

struct ip6_pinger_ctx {
  dpmod* mod;
  ip6_pingerentry* hash[kBuckets];
};

struct ip6_pingerentry {
  dpmod* mod;
  ip6_pinger_ctx* ctx;
  ip6_pingerentry* next;
  u8 addr[16];
  u32 idseq;  // identifier << 16 | sequence number
  u8 mac[6];
  ip6_pingerwaiter* waiters;
};

struct ip6_pingerwaiter {
  ip6_pingerwaiter* next;
  ip6_pingerentry* entry;  // null once taken off its entry's list
  ctimer* timer;
  void* arg[3];
  dp_ping6_cb cb;
};

namespace {

dpenv_cache ip6_pingerentry_cache = {"ip6_pingerentry", sizeof(ip6_pingerentry), nullptr};
dpenv_cache ip6_pingerwaiter_cache = {"ip6_pingerwaiter", sizeof(ip6_pingerwaiter), nullptr};
dpenv_cache* const ip6_pinger_caches[] = {&ip6_pingerentry_cache, &ip6_pingerwaiter_cache, nullptr};

// A class whose init fails is never exited: what it did make goes now.
int ip6_pinger_init() {
  const int rc = dpenv_create_caches(ip6_pinger_caches);
  if (rc < 0) dpenv_destroy_caches(ip6_pinger_caches);
  return rc;
}
void ip6_pinger_exit() { dpenv_destroy_caches(ip6_pinger_caches); }

const u8 kZeroMac[6] = {};

u32 bucket_of(const u8* a) {
  u16 h = 0;
  for (int i = 8; i < 16; i += 2) h ^= u16(a[i] << 8 | a[i + 1]);
  return h % kBuckets;
}

// Under the instance lock.
ip6_pingerentry** link_of(ip6_pinger_ctx* ctx, const u8* addr) {
  ip6_pingerentry** link = &ctx->hash[bucket_of(addr)];
  while (*link && memcmp((*link)->addr, addr, 16)) link = &(*link)->next;
  return link;
}

// Takes the entry of the address out of its chain when its identifier
// matches (or `any`); the entry then belongs to the caller alone.
ip6_pingerentry* ip6_pinger_take(ip6_pinger_ctx* ctx, const u8* addr, u32 idseq, bool any) {
  spin_lock_bh(&ctx->mod->lock);
  ip6_pingerentry** link = link_of(ctx, addr);
  ip6_pingerentry* e = *link;
  if (e && (any || e->idseq == idseq))
    *link = e->next;
  else
    e = nullptr;
  spin_unlock_bh(&ctx->mod->lock);
  return e;
}

void free_waiter(ip6_pingerwaiter* w) {
  ctimer_free_internal(&w->timer, CTIMER_KIND_DPTIMER);
  dpenv_cache_free(&ip6_pingerwaiter_cache, w);
}

// The entry is out of its chain: every waiter gets the result, in request
// order, then the entry goes.
void ip6_pinger_completeentry(ip6_pingerentry* e, int result) {
  spinlock_t* lock = &e->mod->lock;
  for (;;) {
    spin_lock_bh(lock);
    ip6_pingerwaiter* w = e->waiters;
    if (w) {
      e->waiters = w->next;
      w->entry = nullptr;
    }
    spin_unlock_bh(lock);
    if (!w) break;
    // Stops a timeout running now before the waiter's callback is called.
    ctimer_free_internal(&w->timer, CTIMER_KIND_DPTIMER);
    if (w->cb) w->cb(w->arg[0], w->arg[1], w->arg[2], e->addr, e->mac, result);
    free_waiter(w);
  }
  dpenv_cache_free(&ip6_pingerentry_cache, e);
}

// Takes the waiter off its entry's list; false when a completion already
// did. Under the instance lock.
bool unlink_waiter(ip6_pingerwaiter* w) {
  ip6_pingerentry* e = w->entry;
  if (!e) return false;
  for (ip6_pingerwaiter** l = &e->waiters; *l; l = &(*l)->next)
    if (*l == w) {
      *l = w->next;
      break;
    }
  w->entry = nullptr;
  return true;
}

// The entry stays in its chain even without waiters: a later request
// reuses its identifier, a late answer frees it.
void ip6_pinger_timeout(void* waiter, void* context, void*) {
  auto* w = static_cast<ip6_pingerwaiter*>(waiter);
  auto* ctx = static_cast<ip6_pinger_ctx*>(context);
  u8 addr[16] = {};
  spin_lock_bh(&ctx->mod->lock);
  if (ip6_pingerentry* e = w->entry) memcpy(addr, e->addr, 16);
  const bool mine = unlink_waiter(w);
  spin_unlock_bh(&ctx->mod->lock);
  if (!mine) return;  // the completion owns the waiter
  if (w->cb) w->cb(w->arg[0], w->arg[1], w->arg[2], addr, kZeroMac, PINGER_TIMEOUT);
  free_waiter(w);
}

void ip6_pinger_flush(dpmod* mod) {
  auto* ctx = static_cast<ip6_pinger_ctx*>(mod->ctx);
  for (u32 b = 0; b < kBuckets; b++) {
    for (;;) {
      spin_lock_bh(&mod->lock);
      ip6_pingerentry* e = ctx->hash[b];
      if (e) ctx->hash[b] = e->next;
      spin_unlock_bh(&mod->lock);
      if (!e) break;
      ip6_pinger_completeentry(e, PINGER_ABORT);
    }
  }
}

int ip6_pinger_attach(dpmod* mod) {
  auto* ctx = static_cast<ip6_pinger_ctx*>(mod->ctx);
  ctx->mod = mod;
  return dpmod_register_notifier(mod, DP_EVENT_ADDR_CHANGED, ip6_pinger_flush);
}

void ip6_pinger_detach(dpmod* mod) {
  ip6_pinger_flush(mod);
  static_cast<ip6_pinger_ctx*>(mod->ctx)->mod = nullptr;
}

bool is_global(datapipe* dp, const u8* a) {
  static const u8 kZero[16] = {};
  return memcmp(dp->ipv6.gua, kZero, 16) && !memcmp(a, dp->ipv6.gua, 16);
}

// The echo reply, or the quoted echo request of an error, matched against
// its entry: the entry, taken, or null.
ip6_pingerentry* match(ip6_pinger_ctx* ctx, const u8* ip, u32 len, int* result) {
  const u8* ic = ip + 40;
  const u32 iclen = len - 40;
  if (iclen < 8) return nullptr;
  if (ic[0] == kEchoReply) {
    *result = PINGER_GOT_REPLY;
    return ip6_pinger_take(ctx, ip + 8, get_be32(ic + 4), false);
  }
  if (ic[0] >= 128) return nullptr;
  // The quoted datagram: our own echo request, header and 8 ICMPv6 bytes.
  const u8* in = ic + 8;
  if (iclen < 8 + 40 + 8) return nullptr;
  if ((in[0] >> 4) != 6 || in[6] != kIcmpv6 || !is_global(ctx->mod->dp, in + 8) || in[40] != kEchoRequest)
    return nullptr;
  *result = PINGER_GOT_ERROR;
  return ip6_pinger_take(ctx, in + 24, get_be32(in + 44), false);
}

void ip6_pinger_rcv_packet(dpmod* mod, sk_buff* skb) {
  const u32 E = mod->encaplen;
  if (skb->len < E + 40) return dpmod_rcv_packet(mod, skb);
  const u8* ip = skb->data + E;
  const u32 avail = skb->len - E;
  const u32 plen = get_be16(ip + 4);
  if ((ip[0] >> 4) != 6 || ip[6] != kIcmpv6 || plen > avail - 40 || !is_global(mod->dp, ip + 24))
    return dpmod_rcv_packet(mod, skb);
  auto* ctx = static_cast<ip6_pinger_ctx*>(mod->ctx);
  int result = 0;
  ip6_pingerentry* e = match(ctx, ip, 40 + plen, &result);
  if (!e) return dpmod_rcv_packet(mod, skb);
  if (mod->pkttype == DP_PKTTYPE_ETHER && E >= 14)
    memcpy(e->mac, skb->data + 6, 6);
  else
    memset(e->mac, 0, 6);
  dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_IP6_PINGER);
  ip6_pinger_completeentry(e, result);
}

}  // namespace

dp_modclass ip6_pinger_modclass = {ip6_pinger_init, ip6_pinger_exit, {}};

namespace {

dp_module_struct ip6_pinger_module = {
    .name = "ip6_pinger",
    .ctxsize = sizeof(ip6_pinger_ctx),
    .flags = DP_MODFLAG_IPV6,
    .modclass = &ip6_pinger_modclass,
    .attach = ip6_pinger_attach,
    .detach = ip6_pinger_detach,
    .flush = ip6_pinger_flush,
    .snd_packet = nullptr,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = ip6_pinger_rcv_packet,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

ip6_pinger_ctx* ctx_of(datapipe* dp) {
  dpmod* mod = dp_module_get(dp, "ip6_pinger");
  return mod ? static_cast<ip6_pinger_ctx*>(mod->ctx) : nullptr;
}

// The echo request less its identifier, sequence number and checksum.
sk_buff* build_request(dpmod* mod, const u8* addr) {
  const u32 E = mod->encaplen;
  const u32 pad = (4 - E % 4) % 4;
  sk_buff* skb = skb_alloc(pad + E + 40 + kIcmpLen);
  if (!skb) return nullptr;
  skb_pull(skb, pad);
  u8* p = skb->data;
  memset(p, 0, E + 40 + kIcmpLen);
  if (mod->pkttype == DP_PKTTYPE_ETHER && E >= 14) {
    memcpy(p + 6, mod->dp->macaddr, 6);
    put_be16(p + 12, 0x86DD);
  }
  u8* ip = p + E;
  put_be32(ip, 0x60000000u);
  put_be16(ip + 4, u16(kIcmpLen));
  ip[6] = kIcmpv6;
  ip[7] = 255;
  memcpy(ip + 8, mod->dp->ipv6.gua, 16);
  memcpy(ip + 24, addr, 16);
  u8* ic = ip + 40;
  ic[0] = kEchoRequest;
  for (u32 i = 0; i < kDataLen; i++) ic[8 + i] = u8(0x61 + i);
  skb->protocol = cpu_to_be16(0x86DD);
  skb_set_network_header(skb, int(E));
  skb_set_transport_header(skb, int(E + 40));
  DP_PACKET_CB(skb)->l4proto = kIcmpv6;
  return skb;
}

}  // namespace

dp_module_struct* ip6_pinger_module_desc = &ip6_pinger_module;

int dp_snd_ping6(datapipe* dp, const u8* addr, u32 timeout, dp_ping6_cb cb, void* arg1, void* arg2, void* arg3) {
  ip6_pinger_ctx* ctx = ctx_of(dp);
  if (!ctx || !ctx->mod) {
    dpenv_errmsg("dp_snd_ping6: no ip6_pinger module in this pipe");
    return -1;
  }
  dpmod* mod = ctx->mod;
  if (dp->pkttype != DP_PKTTYPE_RAWIP && dp->pkttype != DP_PKTTYPE_ETHER) {
    dpenv_errmsg("dp_snd_ping6: ip6_pinger not implemented for this packet type %d", int(dp->pkttype));
    return -1;
  }
  auto* w = static_cast<ip6_pingerwaiter*>(dpenv_cache_alloc(&ip6_pingerwaiter_cache));
  if (!w) {
    dpmod_errmsg(mod, "dp_snd_ping6: no memory for ip6_pinger wait entry");
    return -1;
  }
  memset(w, 0, sizeof *w);
  w->cb = cb;
  w->arg[0] = arg1;
  w->arg[1] = arg2;
  w->arg[2] = arg3;
  // Built before the waiter is visible: nothing can fail once it is.
  sk_buff* skb = build_request(mod, addr);
  if (!skb) {
    dpmod_errmsg(mod, "dp_snd_ping6: snd ping failed");
    dpenv_cache_free(&ip6_pingerwaiter_cache, w);
    return -1;
  }

  spin_lock_bh(&mod->lock);
  ip6_pingerentry** link = link_of(ctx, addr);
  ip6_pingerentry* e = *link;
  bool made = false;
  if (!e) {
    e = static_cast<ip6_pingerentry*>(dpenv_cache_alloc(&ip6_pingerentry_cache));
    if (!e) {
      spin_unlock_bh(&mod->lock);
      dpmod_errmsg(mod, "ip6_pinger_new: no more memory ?");
      kfree_skb(skb);
      dpenv_cache_free(&ip6_pingerwaiter_cache, w);
      return -1;
    }
    memset(e, 0, sizeof *e);
    e->mod = mod;
    e->ctx = ctx;
    memcpy(e->addr, addr, 16);
    get_random_bytes(&e->idseq, sizeof e->idseq);
    e->next = ctx->hash[bucket_of(addr)];
    ctx->hash[bucket_of(addr)] = e;
    made = true;
  }
  // The timer cannot fire before the lock is dropped: its callback takes it.
  const int rc = dptimer_setup(&w->timer, 0, timeout, 1, ip6_pinger_timeout, w, ctx, nullptr);
  if (rc < 0) {
    if (made) *link_of(ctx, addr) = e->next;
    spin_unlock_bh(&mod->lock);
    dpmod_errmsg(mod, "ip6_pingerwaiter: setup timer failed (rc %d)", rc);
    if (made) dpenv_cache_free(&ip6_pingerentry_cache, e);
    kfree_skb(skb);
    free_waiter(w);
    return -1;
  }
  w->entry = e;
  ip6_pingerwaiter** tail = &e->waiters;
  while (*tail) tail = &(*tail)->next;
  *tail = w;
  const u32 idseq = e->idseq;
  spin_unlock_bh(&mod->lock);

  u8* ip = skb->data + mod->encaplen;
  u8* ic = ip + 40;
  put_be32(ic + 4, idseq);
  put_be16(ic + 2, u16(~dp_csum_fold(dp_csum_partial(ic, kIcmpLen, dp_csum_ipv6_pseudo(ip, kIcmpLen, kIcmpv6)))));
  dpmod_snd_packet(mod, skb);
  return 0;
}

int dp_ping6_abort(datapipe* dp, const u8* addr) {
  ip6_pinger_ctx* ctx = ctx_of(dp);
  if (!ctx || !ctx->mod) {
    dpenv_errmsg("dp_ping6_abort: no ip6_pinger module in this pipe");
    return -1;
  }
  ip6_pingerentry* e = ip6_pinger_take(ctx, addr, 0, true);
  if (!e) return -1;
  ip6_pinger_completeentry(e, PINGER_ABORT);
  return 0;
}
