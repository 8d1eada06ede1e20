// IPv4 ping sender: tells a caller whether an address answers an ICMP echo
// request sent out of the pipe, and which MAC answered. Requests to one
// address share one entry (one identifier and sequence number), so the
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
#include "platform/random.h"
#include "support/ctimer.h"

namespace {

constexpr u32 kBuckets = 21;
constexpr u8 kIcmp = 1;
constexpr u8 kEchoReply = 0;
constexpr u8 kUnreachable = 3;
constexpr u8 kEchoRequest = 8;
constexpr u32 kIcmpLen = 48;  // 8 header bytes, 40 data bytes
constexpr u32 kDataLen = 40;

}  // namespace

struct pingerwaiter;

struct pingerentry;

struct pinger_ctx {
  dpmod* mod;
  pingerentry* hash[kBuckets];
};

struct pingerentry {
  dpmod* mod;
  pinger_ctx* ctx;
  pingerentry* next;
  be32 addr;
  u32 idseq;  // identifier << 16 | sequence number
  u8 mac[6];
  pingerwaiter* waiters;
};

struct pingerwaiter {
  pingerwaiter* next;
  pingerentry* entry;  // null once taken off its entry's list
  ctimer* timer;
  void* arg[3];
  dp_ping_cb cb;
};

namespace {

dpenv_cache pingerentry_cache = {"pingerentry", sizeof(pingerentry), nullptr};
dpenv_cache pingerwaiter_cache = {"pingerwaiter", sizeof(pingerwaiter), nullptr};
dpenv_cache* const pinger_caches[] = {&pingerentry_cache, &pingerwaiter_cache, nullptr};

// A class whose init fails is never exited: what it did make goes now.
int pinger_init() {
  const int rc = dpenv_create_caches(pinger_caches);
  if (rc < 0) dpenv_destroy_caches(pinger_caches);
  return rc;
}
void pinger_exit() { dpenv_destroy_caches(pinger_caches); }

const u8 kZeroMac[6] = {};

u32 bucket_of(be32 addr) {
  u8 b[4];
  memcpy(b, &addr, 4);
  return u32(b[0] ^ b[2]) % kBuckets;
}

// Under the instance lock.
pingerentry** link_of(pinger_ctx* ctx, be32 addr) {
  pingerentry** link = &ctx->hash[bucket_of(addr)];
  while (*link && (*link)->addr != addr) link = &(*link)->next;
  return link;
}

// Takes the entry of the address out of its chain when `match` holds for
// it; the entry then belongs to the caller alone.
pingerentry* pinger_take(pinger_ctx* ctx, be32 addr, u32 idseq, bool any) {
  spin_lock_bh(&ctx->mod->lock);
  pingerentry** link = link_of(ctx, addr);
  pingerentry* e = *link;
  if (e && (any || e->idseq == idseq))
    *link = e->next;
  else
    e = nullptr;
  spin_unlock_bh(&ctx->mod->lock);
  return e;
}

void free_waiter(pingerwaiter* w) {
  ctimer_free_internal(&w->timer, CTIMER_KIND_DPTIMER);
  dpenv_cache_free(&pingerwaiter_cache, w);
}

// The entry is out of its chain: every waiter gets the result, in request
// order, then the entry goes.
void pinger_completeentry(pingerentry* e, int result) {
  spinlock_t* lock = &e->mod->lock;
  for (;;) {
    spin_lock_bh(lock);
    pingerwaiter* w = e->waiters;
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
  dpenv_cache_free(&pingerentry_cache, e);
}

// Takes the waiter off its entry's list; false when a completion already
// did. Under the instance lock.
bool unlink_waiter(pingerwaiter* w) {
  pingerentry* e = w->entry;
  if (!e) return false;
  for (pingerwaiter** l = &e->waiters; *l; l = &(*l)->next)
    if (*l == w) {
      *l = w->next;
      break;
    }
  w->entry = nullptr;
  return true;
}

// The entry stays in its chain even without waiters: a later request
// reuses its identifier, a late answer frees it.
void pinger_timeout(void* waiter, void* context, void*) {
  auto* w = static_cast<pingerwaiter*>(waiter);
  auto* ctx = static_cast<pinger_ctx*>(context);
  spin_lock_bh(&ctx->mod->lock);
  pingerentry* e = w->entry;
  const be32 addr = e ? e->addr : be32{};
  const bool mine = unlink_waiter(w);
  spin_unlock_bh(&ctx->mod->lock);
  if (!mine) return;  // the completion owns the waiter
  if (w->cb) w->cb(w->arg[0], w->arg[1], w->arg[2], addr, kZeroMac, PINGER_TIMEOUT);
  free_waiter(w);
}

void pinger_flush(dpmod* mod) {
  auto* ctx = static_cast<pinger_ctx*>(mod->ctx);
  for (u32 b = 0; b < kBuckets; b++) {
    for (;;) {
      spin_lock_bh(&mod->lock);
      pingerentry* e = ctx->hash[b];
      if (e) ctx->hash[b] = e->next;
      spin_unlock_bh(&mod->lock);
      if (!e) break;
      pinger_completeentry(e, PINGER_ABORT);
    }
  }
}

int pinger_attach(dpmod* mod) {
  auto* ctx = static_cast<pinger_ctx*>(mod->ctx);
  ctx->mod = mod;
  return dpmod_register_notifier(mod, DP_EVENT_ADDR_CHANGED, pinger_flush);
}

void pinger_detach(dpmod* mod) {
  pinger_flush(mod);
  static_cast<pinger_ctx*>(mod->ctx)->mod = nullptr;
}

// The IPv4 header at `off`, whole, within `len` bytes and not a later
// fragment; its length, or 0.
u32 header_at(const u8* ip, u32 len) {
  if (len < 20 || (ip[0] >> 4) != 4) return 0;
  const u32 H = u32(ip[0] & 0x0F) * 4;
  if (H < 20 || H > len) return 0;
  return H;
}

// The echo reply or the quoted echo request of an unreachable, matched
// against its entry: the entry, taken, or null.
pingerentry* match(pinger_ctx* ctx, const u8* ip, u32 H, u32 len, int* result) {
  const u8* ic = ip + H;
  const u32 iclen = len - H;
  if (iclen < 8) return nullptr;
  be32 addr;
  if (ic[0] == kEchoReply) {
    memcpy(&addr, ip + 12, 4);
    *result = PINGER_GOT_REPLY;
    return pinger_take(ctx, addr, get_be32(ic + 4), false);
  }
  if (ic[0] != kUnreachable) return nullptr;
  // The quoted datagram: our own echo request, header and 8 ICMP bytes.
  const u8* in = ic + 8;
  const u32 inlen = iclen - 8;
  const u32 IH = header_at(in, inlen);
  if (!IH || inlen < IH + 8 || in[9] != kIcmp) return nullptr;
  if (memcmp(in + 12, &ctx->mod->dp->snd4.ipaddr, 4) != 0 || in[IH] != kEchoRequest) return nullptr;
  memcpy(&addr, in + 16, 4);
  *result = PINGER_GOT_ERROR;
  return pinger_take(ctx, addr, get_be32(in + IH + 4), false);
}

void pinger_rcv_packet(dpmod* mod, sk_buff* skb) {
  const u32 E = mod->encaplen;
  if (skb->len < E + 20 || skb->data[E + 9] != kIcmp) return dpmod_rcv_packet(mod, skb);
  const u8* ip = skb->data + E;
  const u32 avail = skb->len - E;
  const u32 H = header_at(ip, avail);
  const u32 tot = H ? get_be16(ip + 2) : 0;
  if (!H || tot < H || tot > avail || (get_be16(ip + 6) & 0x1FFF) ||
      memcmp(ip + 16, &mod->dp->snd4.ipaddr, 4) != 0 || mod->dp->snd4.ipaddr == be32{})
    return dpmod_rcv_packet(mod, skb);
  auto* ctx = static_cast<pinger_ctx*>(mod->ctx);
  int result = 0;
  pingerentry* e = match(ctx, ip, H, tot, &result);
  if (!e) return dpmod_rcv_packet(mod, skb);
  if (mod->pkttype == DP_PKTTYPE_ETHER && E >= 14)
    memcpy(e->mac, skb->data + 6, 6);
  dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_PINGER);
  pinger_completeentry(e, result);
}

}  // namespace

dp_modclass pinger_modclass = {pinger_init, pinger_exit, {}};

namespace {

dp_module_struct pinger_module = {
    .name = "pinger",
    .ctxsize = sizeof(pinger_ctx),
    .flags = DP_MODFLAG_IPV4,
    .modclass = &pinger_modclass,
    .attach = pinger_attach,
    .detach = pinger_detach,
    .flush = pinger_flush,
    .snd_packet = nullptr,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = pinger_rcv_packet,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

pinger_ctx* ctx_of(datapipe* dp) {
  dpmod* mod = dp_module_get(dp, "pinger");
  return mod ? static_cast<pinger_ctx*>(mod->ctx) : nullptr;
}

// The echo request less its identifier, sequence number and ICMP checksum.
sk_buff* build_request(dpmod* mod, be32 addr) {
  const u32 E = mod->encaplen;
  const u32 pad = (4 - E % 4) % 4;
  sk_buff* skb = skb_alloc(pad + E + 20 + kIcmpLen);
  if (!skb) return nullptr;
  skb_pull(skb, pad);
  u8* p = skb->data;
  memset(p, 0, E + 20 + kIcmpLen);
  if (mod->pkttype == DP_PKTTYPE_ETHER && E >= 14) {
    memcpy(p + 6, mod->dp->macaddr, 6);
    put_be16(p + 12, 0x0800);
  }
  u8* ip = p + E;
  ip[0] = 0x45;
  put_be16(ip + 2, u16(20 + kIcmpLen));
  put_be16(ip + 4, u16(get_random_u32()));
  ip[8] = 64;
  ip[9] = kIcmp;
  memcpy(ip + 12, &mod->dp->snd4.ipaddr, 4);
  memcpy(ip + 16, &addr, 4);
  put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, 20, 0))));
  u8* ic = ip + 20;
  ic[0] = kEchoRequest;
  for (u32 i = 0; i < kDataLen; i++) ic[8 + i] = u8(0x61 + i);
  skb_set_network_header(skb, int(E));
  skb_set_transport_header(skb, int(E + 20));
  return skb;
}

}  // namespace

dp_module_struct* pinger_module_desc = &pinger_module;

int dp_snd_ping(datapipe* dp, be32 addr, u32 timeout, dp_ping_cb cb, void* arg1, void* arg2, void* arg3) {
  pinger_ctx* ctx = ctx_of(dp);
  if (!ctx || !ctx->mod) {
    dpenv_errmsg("dp_snd_ping: no pinger module in this pipe");
    return -1;
  }
  dpmod* mod = ctx->mod;
  if (dp->pkttype != DP_PKTTYPE_RAWIP && dp->pkttype != DP_PKTTYPE_ETHER) {
    dpenv_errmsg("dp_snd_ping: pinger not implemented for this packet type %d", int(dp->pkttype));
    return -1;
  }
  auto* w = static_cast<pingerwaiter*>(dpenv_cache_alloc(&pingerwaiter_cache));
  if (!w) {
    dpmod_errmsg(mod, "dp_snd_ping: no memory for pinger wait entry");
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
    dpmod_errmsg(mod, "dp_snd_ping: snd ping failed");
    dpenv_cache_free(&pingerwaiter_cache, w);
    return -1;
  }

  spin_lock_bh(&mod->lock);
  pingerentry** link = link_of(ctx, addr);
  pingerentry* e = *link;
  bool made = false;
  if (!e) {
    e = static_cast<pingerentry*>(dpenv_cache_alloc(&pingerentry_cache));
    if (!e) {
      spin_unlock_bh(&mod->lock);
      dpmod_errmsg(mod, "pinger_new: no more memory ?");
      kfree_skb(skb);
      dpenv_cache_free(&pingerwaiter_cache, w);
      return -1;
    }
    memset(e, 0, sizeof *e);
    e->mod = mod;
    e->ctx = ctx;
    e->addr = addr;
    get_random_bytes(&e->idseq, sizeof e->idseq);
    e->next = ctx->hash[bucket_of(addr)];
    ctx->hash[bucket_of(addr)] = e;
    made = true;
  }
  // The timer cannot fire before the lock is dropped: its callback takes it.
  const int rc = dptimer_setup(&w->timer, 0, timeout, 1, pinger_timeout, w, ctx, nullptr);
  if (rc < 0) {
    if (made) *link_of(ctx, addr) = e->next;
    spin_unlock_bh(&mod->lock);
    dpmod_errmsg(mod, "pingerwaiter: setup timer failed (rc %d)", rc);
    if (made) dpenv_cache_free(&pingerentry_cache, e);
    kfree_skb(skb);
    free_waiter(w);
    return -1;
  }
  w->entry = e;
  pingerwaiter** tail = &e->waiters;
  while (*tail) tail = &(*tail)->next;
  *tail = w;
  const u32 idseq = e->idseq;
  spin_unlock_bh(&mod->lock);

  u8* ic = skb->data + mod->encaplen + 20;
  put_be32(ic + 4, idseq);
  put_be16(ic + 2, u16(~dp_csum_fold(dp_csum_partial(ic, kIcmpLen, 0))));
  dpmod_snd_packet(mod, skb);
  return 0;
}

int dp_ping_abort(datapipe* dp, be32 addr) {
  pinger_ctx* ctx = ctx_of(dp);
  if (!ctx || !ctx->mod) {
    dpenv_errmsg("dp_ping_abort: no pinger module in this pipe");
    return -1;
  }
  pingerentry* e = pinger_take(ctx, addr, 0, true);
  if (!e) return -1;
  pinger_completeentry(e, PINGER_ABORT);
  return 0;
}

const char* pingerresult2str(int result) {
  switch (result) {
    case PINGER_TIMEOUT: return "timeout";
    case PINGER_ABORT: return "abort";
    case PINGER_GOT_REPLY: return "got reply";
    case PINGER_GOT_ERROR: return "got error";
    default: return "unknown pingerresult";
  }
}
