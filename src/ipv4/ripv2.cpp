// The "ripv2" module: RIP version 2 (RFC 2453) towards the access network,
// with no, simple-password or keyed-MD5 authentication (RFC 2082).
//
// Sender: the configured routes go to 224.0.0.9 periodically and, shortly
// after a change, as triggered updates; packets are built under the module
// lock, queued, and sent once it is released.
// Receiver: checked responses are learned into the pipe's route list as
// RIP routes and aged out; requests are answered from the sender's routes.
//
// Every received entry is read only whole; a packet is never read past its
// IP total length or its UDP length, whichever ends first.
#include "ipv4/ripv2.h"

#include <cstdio>
#include <cstring>

#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv4/onlinecheck.h"
#include "platform/random.h"
#include "support/ctimer.h"
#include "vpn/md5.h"

namespace {

constexpr u8 kUdp = 17;
// Room reserved for each packet: 4 + 25 * 20 + 4 = 508 bytes. A full packet needs 504 in every
// mode: 4 + 25 * 20 without authentication, 4 + 20 + 24 * 20 with a password, 4 + 20 + 23 * 20 +
// 20 with MD5. rip_append_route has no bounds check, so this size and ripv2_max_entries must be
// changed together.
constexpr u32 kFullPayload = RIPV2_HDR_LEN + 25 * RIPV2_ENTRY_LEN + 4;  // the largest of the three modes

int ripv2_attach(dpmod* mod);
void ripv2_detach(dpmod* mod);
void ripv2_flush(dpmod* mod);
void ripv2_rcv_packet(dpmod* mod, sk_buff* skb);

dp_module_struct ripv2_module = {
    .name = "ripv2",
    .ctxsize = sizeof(ripv2_ctx),
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = ripv2_attach,
    .detach = ripv2_detach,
    .flush = ripv2_flush,
    .rcv_packet = ripv2_rcv_packet,
};

}  // namespace

dp_module_struct* ripv2_module_desc = &ripv2_module;

// A message holds 25 entry slots of 20 bytes. The password takes one slot at the front; MD5 takes
// one at the front and one for its trailer, which leaves 24 and 23 for routes.
u32 ripv2_max_entries(u32 auth) { return auth == RIPV2_AUTH_MD5 ? 23 : auth == RIPV2_AUTH_PASSWD ? 24 : 25; }

namespace {

const char kNotAttached[] = "%s: ripv2 module not attached";

// Goes through memcpy because the addresses in packets and entries need not be aligned for a
// 32-bit load. The value stays in network order.
inline be32 rd32(const u8* p) {
  be32 v;
  memcpy(&v, p, 4);
  return v;
}
inline void wr32(u8* p, be32 v) { memcpy(p, &v, 4); }
inline u32 h32(be32 v) { return be32_to_cpu(v); }

// An address text of its own: the shared ring of ipaddr2str is not safe
// while packet paths on other processors format theirs.
struct addr_text {
  // The longest text, four groups of three digits with three dots, is 15 characters plus the
  // terminator.
  char s[16];
  explicit addr_text(be32 a) {
    const u32 v = h32(a);
    snprintf(s, sizeof s, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  }
};

// The acquire load pairs with the release store in ripv2_attach, so whoever sees the pointer also
// sees the fields set before it was published.
ripv2_ctx* ctx_of(datapipe* dp) { return __atomic_load_n(&dp->ripv2, __ATOMIC_ACQUIRE); }

// Entry check of the public operations: null, with a message logged, while no context is published
// on the pipe. The callers turn that into -1.
ripv2_ctx* need(datapipe* dp) {
  ripv2_ctx* ctx = ctx_of(dp);
  if (!ctx) dpenv_errmsg(kNotAttached, dp->name ? dp->name : "");
  return ctx;
}

bool connected(const ripv2_ctx* ctx) { return dpmodchain_get_connstatus(&ctx->mod->dp->ipv4chain) == DP_CONN_CONNECTED; }

bool stopping(const ripv2_ctx* ctx) { return __atomic_load_n(&ctx->stopping, __ATOMIC_ACQUIRE) != 0; }

// ---------------------------------------------------------------------------
// Packets.

struct rip_packet {
  // Null means that no packet is open; rip_response and gen_request test it before they finish or
  // send.
  sk_buff* skb;
  u8* rip;      // the RIP header
  // Counts the header and the leading authentication entry as well as the routes. The MD5 trailer
  // is added in rip_finalize_packet.
  u32 len;      // bytes from the RIP header so far
  u32 entries;  // route entries appended
};

// The digest of RFC 2082: over the packet through the trailer's first four
// bytes, then the 16 key bytes.
void rip_digest(const u8* rip, u32 through, const u8* key, u8 out[16]) {
  MD5_CTX c;
  MD5Init(&c);
  MD5Update(&c, rip, through);
  MD5Update(&c, key, 16);
  MD5Final(out, &c);
}

// Starts a packet with its header and, depending on the mode, its authentication entry; `out->len`
// then points at the first free slot. On failure `out` is left untouched, so callers must not read
// it unless they cleared it. The module lock must be held, since the mode, the key and the key id
// are read here and have to agree.
bool rip_create_packet(ripv2_ctx* ctx, be32 dst, u16 dport, u8 command, rip_packet* out) {
  dpmod* mod = ctx->mod;
  const be32 src = mod->dp->snd4.ipaddr;
  // The full size is requested up front because the number of routes is not known yet;
  // rip_finalize_packet cuts off what was not used. A time to live of 1 keeps the packet on the
  // local link.
  const dp_udp_spec spec = {.src = reinterpret_cast<const u8*>(&src), .dst = reinterpret_cast<const u8*>(&dst),
                            .ttl = 1, .sport = RIPV2_PORT, .dport = dport, .payload = kFullPayload};
  sk_buff* skb = dpmod_new_udp_packet(mod, spec);
  if (!skb) {
    dpmod_errmsg(mod, "rip_create_packet: PACKETRESIZE failed");
    return false;
  }
  u8* rip = dp_udp_header(skb) + 8;
  rip[0] = command;
  rip[1] = 2;
  *out = {skb, rip, RIPV2_HDR_LEN, 0};
  u8* a = rip + RIPV2_HDR_LEN;
  if (ctx->auth == RIPV2_AUTH_PASSWD) {
    put_be16(a, 0xFFFF);
    put_be16(a + 2, 2);
    memcpy(a + 4, ctx->key, 16);
    out->len += RIPV2_ENTRY_LEN;
  } else if (ctx->auth == RIPV2_AUTH_MD5) {
    // The MD5 entry is left incomplete here: its packet length at offset 4 depends on the routes
    // still to come and is filled in by rip_finalize_packet.
    put_be16(a, 0xFFFF);
    put_be16(a + 2, 3);
    a[6] = ctx->keyid;
    a[7] = 16;
    // The fetch returns the value before the increment, so the first packet after a reset carries
    // 0, the next 1. check_auth on the receiving side compares this field.
    put_be32(a + 8, __atomic_fetch_add(&ctx->snd_sequence, 1u, __ATOMIC_RELAXED));
    out->len += RIPV2_ENTRY_LEN;
  }
  return true;
}

// An entry is kept in wire form, in network order: family at offset 0, tag at 2, address at 4,
// mask at 8, next hop at 12, metric at 16. Stored routes can therefore be copied unchanged. The
// caller keeps `entries` within ripv2_max_entries.
void rip_append_route(rip_packet* p, const u8* entry) {
  memcpy(p->rip + p->len, entry, RIPV2_ENTRY_LEN);
  p->len += RIPV2_ENTRY_LEN;
  p->entries++;
}

// Closes the packet; nothing may be appended afterwards. The order matters: the trailer fixes the
// final length, the length goes into both headers, and the checksums cover the result. With MD5
// and one route, len is 4 + 20 + 20 = 44, the trailer makes it 64, the UDP length is 72 and the IP
// total length 92.
void rip_finalize_packet(ripv2_ctx* ctx, rip_packet* p) {
  if (ctx->auth == RIPV2_AUTH_MD5) {
    // The length written is the one without the trailer, 44 in the example above; the receiver
    // uses it to find the trailer.
    put_be16(p->rip + RIPV2_HDR_LEN + 4, u16(p->len));
    u8* t = p->rip + p->len;
    put_be16(t, 0xFFFF);
    put_be16(t + 2, 1);
    // The digest covers the packet length and the trailer's first four bytes, so it has to come
    // after both are written.
    rip_digest(p->rip, p->len + 4, ctx->key, t + 4);
    p->len += RIPV2_ENTRY_LEN;
  }
  sk_buff* skb = p->skb;
  u8* ip = skb_network_header(skb);
  u8* udp = dp_udp_header(skb);
  const u32 ulen = 8 + p->len;
  skb_trim(skb, u32(udp - skb->data) + ulen);
  put_be16(ip + 2, u16(20 + ulen));
  // The checksum field counts as zero while the header is summed, so any earlier value is cleared
  // first.
  put_be16(ip + 10, 0);
  put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, 20, 0))));
  put_be16(udp + 4, u16(ulen));
  dp_udp_checksum(skb);
}

// Responses filled entry by entry, with the module lock held; each full
// packet is finished and queued.
struct rip_response {
  ripv2_ctx* ctx;
  be32 dst;
  u16 dport;
  sk_buff_head* q;
  // Taken once when the response is set up. The lock held for the object's whole life keeps the
  // mode from changing between packets, so the limit and the layout stay in step.
  u32 max = ripv2_max_entries(ctx->auth);
  rip_packet p{};
  // Opens a packet on the first entry that needs one, so a response without entries produces no
  // packet at all. With 60 routes and no authentication, the packets hold 25, 25 and 10. False
  // means that no packet could be created, and the entry was not added.
  bool add(const u8* entry) {
    if (!p.skb && !rip_create_packet(ctx, dst, dport, 2, &p)) return false;
    rip_append_route(&p, entry);
    if (p.entries == max) finish();
    return true;
  }
  // Must be called once more after the last add, to queue a partly filled packet. After a full
  // packet or a failed creation there is none open, and the call does nothing.
  void finish() {
    if (!p.skb) return;
    rip_finalize_packet(ctx, &p);
    __skb_queue_tail(q, p.skb);
    p.skb = nullptr;
  }
};

void rip_trigger_update(ripv2_ctx* ctx);

// Packets are built under the module lock and sent after it: sending runs
// the rest of the chain, which may come back into this module.
void send_queue(ripv2_ctx* ctx, sk_buff_head* q) {
  while (sk_buff* skb = __skb_dequeue(q)) dpmod_snd_packet(ctx->mod, skb);
}

}  // namespace

// Must be called without the module lock, which it takes itself. An empty table, or a triggered
// run with no changed route, sends nothing.
void ripv2_send_routes(ripv2_ctx* ctx, be32 dst, u16 dport, bool triggered) {
  dpmod* mod = ctx->mod;
  bool failed = false;
  sk_buff_head q;
  __skb_queue_head_init(&q);
  {
    SpinLockBh g(&mod->lock);
    rip_response out{ctx, dst, dport, &q};
    for (ripv2sndroute* r = ctx->sndroutes; r && !failed; r = r->next)
      if (!triggered || (r->flags & RIPV2_SND_CHANGED)) failed = !out.add(r->entry);
    out.finish();
    // All or nothing: the packets already built are dropped, and every route is flagged as changed
    // so that the triggered retry carries the whole table again.
    if (failed) {
      __skb_queue_purge(&q);
      for (ripv2sndroute* r = ctx->sndroutes; r; r = r->next) r->flags |= RIPV2_SND_CHANGED;
    }
  }
  if (failed) {
    rip_trigger_update(ctx);
    return;
  }
  send_queue(ctx, &q);
  if (triggered) {
    SpinLockBh g(&mod->lock);
    for (ripv2sndroute* r = ctx->sndroutes; r; r = r->next) r->flags &= ~u32(RIPV2_SND_CHANGED);
  }
}

namespace {

// ---------------------------------------------------------------------------
// Sender timers.

void ripv2_update_timer(void* arg1, void*, void*) {
  auto* ctx = static_cast<ripv2_ctx*>(arg1);
  ripv2_send_routes(ctx, cpu_to_be32(RIPV2_GROUP), RIPV2_PORT, false);
}

void ripv2_triggered_send(void* arg1, void*, void*) {
  auto* ctx = static_cast<ripv2_ctx*>(arg1);
  ripv2_send_routes(ctx, cpu_to_be32(RIPV2_GROUP), RIPV2_PORT, true);
}

// Used on connecting, after a new route and after an interval change. Nothing is armed once a
// detach has begun.
void rip_start_periodic(ripv2_ctx* ctx) {
  if (stopping(ctx)) return;
  const int rc = dptimer_setup(&ctx->periodic_timer, CTIMER_FLAG_PERIODIC | CTIMER_FLAG_KEEP, ctx->update_interval, 1,
                               ripv2_update_timer, ctx, nullptr, nullptr);
  if (rc < 0) dpmod_errmsg(ctx->mod, "rip_start_periodic: setup timer failed (rc %d)", rc);
}

void rip_trigger_update(ripv2_ctx* ctx) {
  if (stopping(ctx)) return;
  // A random delay from 1000 to 4999 milliseconds: a remainder of 0 gives 1000, one of 3999 gives
  // 4999. The spread keeps neighbouring routers from answering a change at the same moment, and
  // changes made during the wait can share one update.
  const u32 ms = (prandom_u32() & 0x7fffffffu) % 4000 + 1000;
  const int rc = dptimer_setup(&ctx->triggered_timer, CTIMER_FLAG_KEEP, ms, 1000, ripv2_triggered_send, ctx,
                               nullptr, nullptr);
  if (rc < 0) dpmod_errmsg(ctx->mod, "rip_trigger_update: setup timer failed (rc %d)", rc);
}

// A disconnect only stops the timers, so that the next connect can arm them again; a detach frees
// them. The timers that belong to single routes are not touched here.
void stop_sender_timers(ripv2_ctx* ctx, bool free) {
  ctimer** timers[] = {&ctx->startup_timer, &ctx->periodic_timer, &ctx->triggered_timer};
  for (ctimer** t : timers) {
    if (free)
      ctimer_free_internal(t, CTIMER_KIND_DPTIMER);
    else
      ctimer_unsetup_internal(t, CTIMER_KIND_DPTIMER);
  }
}

// A request for the whole table: one entry of family 0 with metric 16.
void gen_request(ripv2_ctx* ctx) {
  rip_packet p;
  {
    SpinLockBh g(&ctx->mod->lock);
    // A failed creation leaves `p` uninitialised, so the pointer is cleared by hand; the test
    // after the lock relies on it.
    if (!rip_create_packet(ctx, cpu_to_be32(RIPV2_GROUP), RIPV2_PORT, 1, &p)) p.skb = nullptr;
    if (p.skb) {
      u8 entry[RIPV2_ENTRY_LEN] = {};
      put_be32(entry + 16, RIPV2_INFINITY);
      rip_append_route(&p, entry);
      rip_finalize_packet(ctx, &p);
    }
  }
  if (!p.skb) {
    dpmod_errmsg(ctx->mod, "gen_request failed");
    return;
  }
  // Sent after the lock is released, for the same reason as in send_queue.
  dpmod_snd_packet(ctx->mod, p.skb);
}

// Runs either directly from ripv2_startup_delay or as the startup timer's callback. Without routes
// the sender stays idle until dp_ripv2_sender_add_route starts it. The request makes neighbours
// announce their tables now instead of at their next periodic update.
void ripv2_connected(void* arg1, void*, void*) {
  auto* ctx = static_cast<ripv2_ctx*>(arg1);
  if (__atomic_load_n(&ctx->snd_routes_count, __ATOMIC_RELAXED)) {
    rip_trigger_update(ctx);
    rip_start_periodic(ctx);
  }
  if (ctx->receiver_enabled) gen_request(ctx);
}

void ripv2_startup_delay(dpmod* mod) {
  auto* ctx = static_cast<ripv2_ctx*>(mod->ctx);
  dpmod_errmsg(mod, "ripv2_startup_delay: start");
  // A count other than 0 means MD5 packets have gone out since the last reset, and the wait is
  // skipped. The other modes do not advance the count, so a pipe that has used nothing else waits
  // the full startup_delay.
  const u32 secs = __atomic_load_n(&ctx->snd_sequence, __ATOMIC_RELAXED) != 0 ? 0 : ctx->startup_delay;
  if (secs == 0) {
    // A delay still pending from an earlier connect would run ripv2_connected a second time.
    ctimer_unsetup_internal(&ctx->startup_timer, CTIMER_KIND_DPTIMER);
    ripv2_connected(ctx, nullptr, nullptr);
    return;
  }
  const int rc = dptimer_setup(&ctx->startup_timer, CTIMER_FLAG_KEEP, secs, 1, ripv2_connected, ctx, nullptr, nullptr);
  if (rc < 0) dpmod_errmsg(mod, "ripv2_startup_delay: setup timer failed (rc %d)", rc);
}

void ripv2_disconnected(dpmod* mod) { stop_sender_timers(static_cast<ripv2_ctx*>(mod->ctx), false); }

// ---------------------------------------------------------------------------
// Sender routes.

// A locked timer on the module lock: the route is still in the list unless
// a detach freed it, which releases this timer first.
int ripv2_garbage_collect(void* arg1, void* arg2, void*) {
  auto* ctx = static_cast<ripv2_ctx*>(arg1);
  auto* route = static_cast<ripv2sndroute*>(arg2);
  for (ripv2sndroute** l = &ctx->sndroutes; *l; l = &(*l)->next) {
    if (*l != route) continue;
    *l = route->next;
    ctx->snd_routes_count--;
    ctimer_free_internal(&route->gctimer, CTIMER_KIND_LOCKED);
    dpmod_free(ctx->mod, route);
    return 0;
  }
  dpmod_errmsg(ctx->mod, "ripv2_garbage_collect: route not in list");
  return 0;
}

// With the module lock held.
void ripv2_mark_deleted(ripv2_ctx* ctx, ripv2sndroute* r) {
  put_be32(r->entry + 16, RIPV2_INFINITY);
  const int rc = ctimer_setup_lockedtimer(&r->gctimer, 0, RIPV2_GC_SECS, 1, ripv2_garbage_collect, ctx, r, nullptr,
                                          &ctx->mod->lock);
  if (rc < 0) dpmod_errmsg(ctx->mod, "ripv2_mark_deleted: setup timer failed (rc %d)", rc);
}

void free_sender_routes(ripv2_ctx* ctx) {
  SpinLockBh g(&ctx->mod->lock);
  // Each route is unlinked before its timer and memory are freed, so the list head never points at
  // freed memory.
  while (ripv2sndroute* r = ctx->sndroutes) {
    ctx->sndroutes = r->next;
    ctimer_free_internal(&r->gctimer, CTIMER_KIND_LOCKED);
    dpmod_free(ctx->mod, r);
  }
  ctx->snd_routes_count = 0;
}

// ---------------------------------------------------------------------------
// Learned routes.

be32 entry_addr(const u8* e) { return rd32(e + 4); }
be32 entry_mask(const u8* e) { return rd32(e + 8); }
be32 entry_nexthop(const u8* e) { return rd32(e + 12); }
u32 entry_metric(const u8* e) { return get_be32(e + 16); }
// The pipe's route key: an announced address may carry host bits, and they are cleared here.
// Adding and deleting must both go through this function, or a delete would look for a different
// key than the add stored.
be32 masked(const u8* e) { return cpu_to_be32(h32(entry_addr(e)) & h32(entry_mask(e))); }

// Where the pipe sends traffic for a learned route: the announced next hop
// when it is on the pipe's net, else the router that announced it (a next
// hop of 0.0.0.0 means "via the sender").
be32 pipe_gateway(datapipe* dp, be32 nexthop, be32 sender) {
  if (nexthop == be32{}) return sender;
  const u32 m = h32(dp->netmask);
  // A mask of zero or of all ones describes no shared net to compare with, so the next hop is then
  // used as announced. With a 24-bit mask, a next hop that differs from the pipe's address in the
  // first three bytes is replaced by the sender.
  if (m != 0 && m != 0xFFFFFFFFu && (h32(nexthop) & m) != (h32(dp->snd4.ipaddr) & m)) return sender;
  return nexthop;
}

void commit_timeout(void* arg1, void*, void*);

// With the module lock held.
void arm_commit(ripv2_ctx* ctx) {
  const int rc = dptimer_setup(&ctx->commit_timer, 0, 1, 1, commit_timeout, ctx, nullptr, nullptr);
  if (rc < 0) dpmod_errmsg(ctx->mod, "commit: setup timer failed (rc %d)", rc);
}

// The count is taken and cleared under the lock, and the commit runs after it. A change made in
// between raises the count again and gets a commit of its own. Called by the commit timer and
// after each packet that rcv_rip disposes of.
void commit_if_pending(ripv2_ctx* ctx) {
  u32 pending;
  {
    SpinLockBh g(&ctx->mod->lock);
    pending = ctx->commit_pending;
    ctx->commit_pending = 0;
  }
  if (pending) dp_commit_routes(ctx->mod->dp);
}

void commit_timeout(void* arg1, void*, void*) { commit_if_pending(static_cast<ripv2_ctx*>(arg1)); }

// A locked timer on the module lock: a flush or disable that frees the
// route releases this timer first, under the same lock.
int ripv2_timeout(void* arg1, void* arg2, void*) {
  auto* ctx = static_cast<ripv2_ctx*>(arg1);
  auto* route = static_cast<ripv2rcvroute*>(arg2);
  ripv2rcvroute** l = &ctx->rcvroutes;
  while (*l && *l != route) l = &(*l)->next;
  if (!*l) {
    dpmod_errmsg(ctx->mod, "ripv2_timeout: route not in list");
    return 0;
  }
  *l = route->next;
  // Needs the stored entry for the key, so the pipe's route is removed before the entry is freed.
  if (dp_del_route(ctx->mod->dp, masked(route->entry), route->prefixlen, DP_ROUTE_RIPV2) < 0)
    dpmod_errmsg(ctx->mod, "ripv2_timeout: route not in datapipe");
  ctimer_free_internal(&route->timer, CTIMER_KIND_LOCKED);
  dpmod_free(ctx->mod, route);
  ctx->commit_pending++;
  // During a detach the commit timer is about to be freed and must not be armed again; the flush
  // there commits by itself.
  if (!stopping(ctx)) arm_commit(ctx);
  return 0;
}

// With the module lock held.
void ripv2_setup_timer(ripv2_ctx* ctx, ripv2rcvroute* r) {
  const int rc = ctimer_setup_lockedtimer(&r->timer, 0, RIPV2_AGE_SECS, 1, ripv2_timeout, ctx, r, nullptr,
                                          &ctx->mod->lock);
  if (rc < 0) dpmod_errmsg(ctx->mod, "ripv2rcvroute: setup timer failed (rc %d)", rc);
}

// Forgets everything learned; shared by the flush, the receiver's disabling and the detach. Must
// be called without the module lock.
void ripv2_rcv_flush(ripv2_ctx* ctx) {
  // The commit at the end covers whatever was pending, so the delayed one is cancelled and the
  // count is cleared below.
  ctimer_unsetup_internal(&ctx->commit_timer, CTIMER_KIND_DPTIMER);
  {
    // The pipe's RIP routes go with the learned ones, under the one lock, so
    // a response learning meanwhile leaves no pipe route without its entry.
    SpinLockBh g(&ctx->mod->lock);
    while (ripv2rcvroute* r = ctx->rcvroutes) {
      ctx->rcvroutes = r->next;
      ctimer_free_internal(&r->timer, CTIMER_KIND_LOCKED);
      dpmod_free(ctx->mod, r);
    }
    dp_clear_routes(ctx->mod->dp, DP_ROUTE_RIPV2);
    ctx->commit_pending = 0;
  }
  // Done after the lock is released, as in commit_if_pending, and also when the list was empty.
  dp_commit_routes(ctx->mod->dp);
}

// One announced entry of a response from `sender`; the module lock is held.
void learn(ripv2_ctx* ctx, const u8* e, be32 sender) {
  dpmod* mod = ctx->mod;
  datapipe* dp = mod->dp;
  const u32 metric = entry_metric(e);
  if (metric >= RIPV2_INFINITY) {
    for (ripv2rcvroute** l = &ctx->rcvroutes; *l; l = &(*l)->next) {
      ripv2rcvroute* r = *l;
      // A withdrawal has to match the stored tag, address, mask and next hop; a destination that
      // was never learned is ignored.
      if (memcmp(r->entry + 2, e + 2, 2) != 0 || memcmp(r->entry + 4, e + 4, 12) != 0) continue;
      *l = r->next;
      ctimer_free_internal(&r->timer, CTIMER_KIND_LOCKED);
      dp_del_route(dp, masked(r->entry), r->prefixlen, DP_ROUTE_RIPV2);
      dpmod_free(mod, r);
      ctx->commit_pending++;
      return;
    }
    return;
  }
  ripv2rcvroute* found = nullptr;
  // After the loop `tail` is the link to the match or the empty link at the end, where a new route
  // is hung in below.
  ripv2rcvroute** tail = &ctx->rcvroutes;
  for (; *tail; tail = &(*tail)->next)
    if (memcmp((*tail)->entry + 4, e + 4, 8) == 0) {
      found = *tail;
      break;
    }
  if (found) {
    // A worse metric is ignored and does not restart the ageing; an equal or better one goes on.
    // With 3 stored, an announced 5 is dropped here, while 3 refreshes the route and 2 improves
    // it.
    if (entry_metric(found->entry) < metric) return;
    const u8 before = found->prefixlen;
    memcpy(found->entry, e, RIPV2_ENTRY_LEN);
    found->prefixlen = dphelper_mask2prefixlen(entry_mask(e));
    found->gateway = pipe_gateway(dp, entry_nexthop(e), sender);
    ripv2_setup_timer(ctx, found);
    ctx->commit_pending++;
    // The gateway may have changed, so the pipe's route is replaced by a delete and an add.
    // Address and mask matched in the search, so masked(e) is the key of the old route too.
    if (dp_del_route(dp, masked(e), before, DP_ROUTE_RIPV2) < 0)
      dpmod_errmsg(mod, "ripv2rcvroute_update: dp_del_route failed");
    if (dp_add_route(dp, masked(e), found->prefixlen, found->gateway, DP_ROUTE_RIPV2) < 0)
      dpmod_errmsg(mod, "ripv2rcvroute_update: dp_add_route failed");
    return;
  }
  // Zeroed memory gives the route a null timer and a null next link; the latter ends the list once
  // it is hung in.
  auto* r = static_cast<ripv2rcvroute*>(dpmod_malloc0(mod, sizeof(ripv2rcvroute)));
  if (!r) {
    dpmod_errmsg(mod, "ripv2rcvroute_update: no memory");
    return;
  }
  r->ctx = ctx;
  memcpy(r->entry, e, RIPV2_ENTRY_LEN);
  r->prefixlen = dphelper_mask2prefixlen(entry_mask(e));
  r->gateway = pipe_gateway(dp, entry_nexthop(e), sender);
  *tail = r;
  ripv2_setup_timer(ctx, r);
  ctx->commit_pending++;
  if (dp_add_route(dp, masked(e), r->prefixlen, r->gateway, DP_ROUTE_RIPV2) < 0)
    dpmod_errmsg(mod, "ripv2rcvroute_update: dp_add_route failed");
}

// ---------------------------------------------------------------------------
// Receiving.

// The entries of a checked packet: [first, first + 20 * count).
struct rip_entries {
  const u8* first;
  u32 count;
};

// The authentication checks of the module's mode; false: ignore.
bool check_auth(ripv2_ctx* ctx, const u8* rip, u32 len, be32 src, rip_entries* out) {
  dpmod* mod = ctx->mod;
  // The setting as one whole, against an owner changing it meanwhile.
  u32 auth;
  u8 keyid, key[16];
  {
    SpinLockBh g(&mod->lock);
    auth = ctx->auth;
    keyid = ctx->keyid;
    memcpy(key, ctx->key, 16);
  }
  const addr_text text(src);
  const char* from = text.s;
  const u8* a = rip + RIPV2_HDR_LEN;
  // The length is tested first, so the marker is read only when a whole entry follows the header.
  const bool has = len >= RIPV2_HDR_LEN + RIPV2_ENTRY_LEN && get_be16(a) == 0xFFFF;
  const u8* first = a;
  u32 end = len;
  switch (auth) {
    case RIPV2_AUTH_NONE:
      // Without authentication of its own the module still accepts such a packet and steps over
      // the entry. An MD5 trailer stays in the count, but its family of 0xFFFF makes the readers
      // of the entries skip it.
      if (has) {
        dpmod_errmsg(mod, "%s: with auth (%d)", from, get_be16(a + 2));
        first += RIPV2_ENTRY_LEN;
      }
      break;
    case RIPV2_AUTH_PASSWD:
      if (!has) return dpmod_errmsg(mod, "%s: no auth", from), false;
      if (get_be16(a + 2) != 2) return dpmod_errmsg(mod, "%s: wrong auth", from), false;
      if (memcmp(a + 4, key, 16) != 0) return dpmod_errmsg(mod, "%s: passwd mismatch", from), false;
      first += RIPV2_ENTRY_LEN;
      break;
    default: {
      if (!has) return dpmod_errmsg(mod, "%s: no auth", from), false;
      if (get_be16(a + 2) != 3) return dpmod_errmsg(mod, "%s: wrong auth", from), false;
      if (a[7] != 16 && a[7] != 20) return dpmod_errmsg(mod, "%s: wrong auth data len", from), false;
      if (a[6] != keyid) return dpmod_errmsg(mod, "%s: have no key for keyid %d", from, a[6]), false;
      const u32 seq = get_be32(a + 8);
      const u32 last = __atomic_load_n(&ctx->rcv_sequence, __ATOMIC_RELAXED);
      // The cheap test comes before the digest. Sequence 0 passes whatever was seen last, which
      // lets in a neighbour that has started its count anew, as this module's sender does after
      // its MD5 key is set.
      if (seq != 0 && seq <= last) {
        dpmod_errmsg(mod, "%s: wrong sequence, got %lu, have %lu", from, (unsigned long)seq, (unsigned long)last);
        return false;
      }
      const u32 plen = get_be16(a + 4);
      // The announced length must leave room for the header and the authentication entry before
      // the trailer, and for the whole trailer after it. For a packet of 64 bytes, 44 passes since
      // 44 + 20 = 64, and 45 is refused.
      if (plen < RIPV2_HDR_LEN + RIPV2_ENTRY_LEN || plen + RIPV2_ENTRY_LEN > len)
        return dpmod_errmsg(mod, "%s: illegal RIP-2 Packet Length", from), false;
      const u8* t = rip + plen;
      if (get_be16(t) != 0xFFFF)
        return dpmod_errmsg(mod, "%s: wrong family %u in auth data header", from, get_be16(t)), false;
      if (get_be16(t + 2) != 1)
        return dpmod_errmsg(mod, "%s: wrong type %u in auth data header", from, get_be16(t + 2)), false;
      u8 d[16];
      rip_digest(rip, plen + 4, key, d);
      if (memcmp(d, t + 4, 16) != 0) return dpmod_errmsg(mod, "%s: digest mismatch", from), false;
      {
        // Two packets checked at once on two processors: the higher stays.
        SpinLockBh g(&mod->lock);
        // `last` was read without the lock and may be out of date by now, so the test is repeated
        // where the new value is stored.
        if (seq != 0 && seq <= ctx->rcv_sequence) return false;
        ctx->rcv_sequence = seq;
      }
      first += RIPV2_ENTRY_LEN;
      // The routes end where the trailer begins.
      end = plen;
      break;
    }
  }
  const u32 off = u32(first - rip);
  out->first = first;
  // A trailing part of an entry is dropped by the division: 50 bytes without authentication give
  // (50 - 4) / 20 = 2 entries, and 6 bytes are ignored. A packet with just the header gives 0.
  out->count = end > off ? (end - off) / RIPV2_ENTRY_LEN : 0;
  return true;
}

void answer_request(ripv2_ctx* ctx, const rip_entries& en, be32 src, u16 sport) {
  // Family 0 with metric 16 or more in the first entry asks for the whole table, the form
  // gen_request sends. This branch comes before the lock is taken, since ripv2_send_routes takes
  // it itself.
  if (en.count >= 1 && get_be16(en.first) == 0 && entry_metric(en.first) >= RIPV2_INFINITY) {
    ripv2_send_routes(ctx, src, RIPV2_PORT, false);
    return;
  }
  dpmod* mod = ctx->mod;
  sk_buff_head q;
  __skb_queue_head_init(&q);
  {
    SpinLockBh g(&mod->lock);
    rip_response out{ctx, src, sport, &q};
    for (u32 i = 0; i < en.count; i++) {
      const u8* want = en.first + i * RIPV2_ENTRY_LEN;
      if (get_be16(want) != 2) continue;
      // Any other request is a list of destinations. Address and mask must match a sender route
      // exactly, and destinations not found are left out of the reply.
      const ripv2sndroute* r = ctx->sndroutes;
      while (r && memcmp(r->entry + 4, want + 4, 8) != 0) r = r->next;
      // If no packet can be created, the remaining destinations are given up; packets already
      // queued are still sent.
      if (r && !out.add(r->entry)) break;
    }
    out.finish();
  }
  send_queue(ctx, &q);
}

// 1 passed on, 0 consumed, -1 ignored.
int rcv(dpmod* mod, ripv2_ctx* ctx, sk_buff* skb) {
  const u32 E = mod->encaplen;
  if (skb->len < E + 20) return 1;
  const u8* ip = skb->data + E;
  const u32 H = u32(ip[0] & 0x0f) * 4;
  // A later fragment has no UDP header, so its bytes must not be taken for ports.
  if ((ip[0] >> 4) != 4 || H < 20 || ip[9] != kUdp || (get_be16(ip + 6) & 0x1fff) != 0) return 1;
  u32 T = get_be16(ip + 2);
  // The total length may be shorter than the buffer, because of padding, or claim more than it
  // holds; the smaller one counts.
  if (T > skb->len - E) T = skb->len - E;
  if (T < H + 8) return 1;
  const u8* udp = ip + H;
  if (get_be16(udp + 2) != RIPV2_PORT) return 1;
  if (get_be16(ip + 6) & 0x2000) return -1;  // a RIP datagram is never fragmented
  u32 len = get_be16(udp + 4);
  if (len > T - H) len = T - H;
  if (len < 8 + RIPV2_HDR_LEN) return -1;
  len -= 8;
  const u8* rip = udp + 8;
  const u8 cmd = rip[0];
  // Command 2 is a response; 1 and 5 are both handled as requests.
  if (rip[1] != 2 || (cmd != 1 && cmd != 2 && cmd != 5)) return -1;

  datapipe* dp = mod->dp;
  const be32 src = rd32(ip + 12);
  const be32 dst = rd32(ip + 16);
  const u16 sport = get_be16(udp);
  const bool to_group = dst == cpu_to_be32(RIPV2_GROUP);
  const bool to_me = dst == dp->snd4.ipaddr;
  if (cmd == 2) {
    // Responses change routes, so they must come from the RIP port, be sent to the group or to
    // this pipe, and come from the pipe's own net. The net test is left out when the mask is zero
    // or all ones.
    if (sport != RIPV2_PORT || !(to_group || to_me)) return -1;
    const u32 m = h32(dp->netmask);
    if (m != 0 && m != 0xFFFFFFFFu && (h32(src) & m) != (h32(dp->snd4.ipaddr) & m)) return -1;
  } else if (!(to_group || (to_me && sport != RIPV2_PORT))) {
    return -1;
  }
  rip_entries en;
  if (!check_auth(ctx, rip, len, src, &en)) return -1;
  if (cmd != 2) {
    answer_request(ctx, en, src, sport);
    return 0;
  }
  // A pipe that only sends still consumes valid responses, without learning from them.
  if (!__atomic_load_n(&ctx->receiver_enabled, __ATOMIC_RELAXED)) return 0;
  // Held for the whole response, as learn requires, so a flush or an ageing timer runs before or
  // after it and not between two entries.
  SpinLockBh g(&mod->lock);
  for (u32 i = 0; i < en.count; i++) {
    const u8* e = en.first + i * RIPV2_ENTRY_LEN;
    if (get_be16(e) == 2) learn(ctx, e, src);
  }
  return 0;
}

// Whether the packet may be for RIP: UDP to port 520, the port read only
// when the packet holds it. Every other packet leaves after this.
inline bool maybe_rip(const dpmod* mod, const sk_buff* skb) {
  const u32 E = mod->encaplen;
  if (skb->len < E + 20) return false;
  const u8* ip = skb->data + E;
  const u32 H = u32(ip[0] & 0x0f) * 4;
  // Four bytes past the IP header are enough for both ports. This is a coarse first look: version,
  // fragment offset and the length fields are left to rcv, which can still hand the packet on.
  return ip[9] == kUdp && skb->len >= E + H + 4 && get_be16(ip + H + 2) == RIPV2_PORT;
}

// Settles what becomes of the packet: passed on, dropped with a reason, or freed. `ctx` entries
// point into the packet while rcv runs, so it is released only after rcv returns. Kept out of line
// so that the path of all other packets stays short.
[[gnu::noinline]] void rcv_rip(dpmod* mod, ripv2_ctx* ctx, sk_buff* skb) {
  const int r = rcv(mod, ctx, skb);
  if (r > 0) {
    dpmod_rcv_packet(mod, skb);
    return;
  }
  if (r < 0)
    dpmod_rcv_packet_drop(mod, skb, DP_DROP_RIPV2_IGNORED);
  else
    skb_free(skb);
  // rcv has released the module lock by now, so the commit can run here.
  commit_if_pending(ctx);
}

void ripv2_rcv_packet(dpmod* mod, sk_buff* skb) {
  auto* ctx = static_cast<ripv2_ctx*>(mod->ctx);
  // With the receiver off and no routes to send, RIP packets are not this module's business and go
  // on up the chain.
  if (!maybe_rip(mod, skb) || (!__atomic_load_n(&ctx->receiver_enabled, __ATOMIC_RELAXED) &&
                               !__atomic_load_n(&ctx->snd_routes_count, __ATOMIC_RELAXED))) {
    dpmod_rcv_packet(mod, skb);
    return;
  }
  rcv_rip(mod, ctx, skb);
}

// ---------------------------------------------------------------------------
// Attach, detach and flush.

int ripv2_attach(dpmod* mod) {
  auto* ctx = static_cast<ripv2_ctx*>(mod->ctx);
  // Set before the context is published, because users of the published pointer reach the lock and
  // the pipe through it.
  ctx->mod = mod;
  ctx->update_interval = 30;
  ctx->startup_delay = 360;
  ctx->attach_time = ctimer_elapsedsecs();
  __atomic_store_n(&mod->dp->ripv2, ctx, __ATOMIC_RELEASE);
  // Stops at the first registration that fails and returns its code.
  int rc = dpmod_register_notifier(mod, DP_EVENT_CONNECTED, ripv2_startup_delay);
  if (rc == 0) rc = dpmod_register_notifier(mod, DP_EVENT_DISCONNECTED, ripv2_disconnected);
  if (rc == 0) rc = dpmod_register_procfs(mod, "config", ripv2_procfs_show_config);
  if (rc == 0) rc = dpmod_register_procfs(mod, "rcvroutes", ripv2_procfs_show_rcvroutes);
  return rc;
}

// The order matters. The pointer is withdrawn first so that new callers find no module, then
// `stopping` is raised so that callbacks do not arm timers again, and then the routes and the
// timers are freed. `mod` is cleared last, since the steps before it need the lock it leads to.
void ripv2_detach(dpmod* mod) {
  auto* ctx = static_cast<ripv2_ctx*>(mod->ctx);
  // Null when the attach never ran or a detach is already done, so a second call does nothing.
  if (!ctx->mod) return;
  __atomic_store_n(&mod->dp->ripv2, nullptr, __ATOMIC_RELEASE);
  __atomic_store_n(&ctx->stopping, 1u, __ATOMIC_RELEASE);
  ripv2_rcv_flush(ctx);
  free_sender_routes(ctx);
  stop_sender_timers(ctx, true);
  ctimer_free_internal(&ctx->commit_timer, CTIMER_KIND_DPTIMER);
  ctx->mod = nullptr;
}

void ripv2_flush(dpmod* mod) { ripv2_rcv_flush(static_cast<ripv2_ctx*>(mod->ctx)); }

// The key of the password or MD5 modes: the text's first 16 bytes,
// zero-padded; an MD5 key longer than that is replaced by its digest.
void set_key(ripv2_ctx* ctx, const char* text, bool digest_long) {
  u8 key[16] = {};
  if (text) {
    const size_t n = strlen(text);
    // Exactly 16 characters are used as they are. With 20, an MD5 key becomes the 16-byte digest
    // of the whole text, while a password is cut after the 16th character.
    if (digest_long && n > 16) {
      MD5_CTX c;
      MD5Init(&c);
      MD5Update(&c, text, n);
      MD5Final(key, &c);
    } else {
      memcpy(key, text, n > 16 ? 16 : n);
    }
  }
  SpinLockBh g(&ctx->mod->lock);
  memcpy(ctx->key, key, 16);
}

// Called with the key set first, so packets never pair a new mode with the
// old key for long; both under the module lock.
void set_auth(ripv2_ctx* ctx, u32 mode) {
  SpinLockBh g(&ctx->mod->lock);
  ctx->auth = mode;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public operations.

int dp_ripv2_receiver_enable(datapipe* dp) {
  ripv2_ctx* ctx = need(dp);
  if (!ctx) return -1;
  __atomic_store_n(&ctx->receiver_enabled, 1u, __ATOMIC_RELAXED);
  return 0;
}

int dp_ripv2_receiver_disable(datapipe* dp) {
  ripv2_ctx* ctx = need(dp);
  if (!ctx) return -1;
  __atomic_store_n(&ctx->receiver_enabled, 0u, __ATOMIC_RELAXED);
  // The flag is cleared before the learned routes are dropped, so that packets arriving afterwards
  // do not fill the list again.
  ripv2_rcv_flush(ctx);
  return 0;
}

int dp_ripv2_sender_auth_none(datapipe* dp) {
  ripv2_ctx* ctx = need(dp);
  if (!ctx) return -1;
  set_auth(ctx, RIPV2_AUTH_NONE);
  return 0;
}

int dp_ripv2_sender_auth_passwd(datapipe* dp, const char* passwd) {
  ripv2_ctx* ctx = need(dp);
  if (!ctx) return -1;
  set_key(ctx, passwd, false);
  set_auth(ctx, RIPV2_AUTH_PASSWD);
  return 0;
}

int dp_ripv2_sender_auth_md5(datapipe* dp, u32 keyid, const char* key) {
  ripv2_ctx* ctx = need(dp);
  if (!ctx) return -1;
  set_key(ctx, key, true);
  // Key id, sequence and mode change under one lock, so neither a packet being built nor
  // check_auth sees a mix of them. The scope also covers the return.
  SpinLockBh g(&ctx->mod->lock);
  // Only the low 8 bits fit the packet's field: 257 becomes 1.
  ctx->keyid = u8(keyid);
  // A new key starts a new count. The next connect then goes through the startup delay again,
  // unless MD5 packets have been sent by that time.
  __atomic_store_n(&ctx->snd_sequence, 0u, __ATOMIC_RELAXED);
  ctx->auth = RIPV2_AUTH_MD5;
  return 0;
}

int dp_ripv2_set_update_timer(datapipe* dp, u32 seconds) {
  ripv2_ctx* ctx = need(dp);
  if (!ctx) return -1;
  if (seconds == ctx->update_interval) return 0;
  // An interval of 0 would make the periodic timer fire on every tick.
  ctx->update_interval = seconds ? seconds : 1;
  // If the periodic timer is not running, storing the value is enough; rip_start_periodic reads it
  // when it next arms the timer.
  if (ctimer_pending_internal(&ctx->periodic_timer)) {
    ctimer_unsetup_internal(&ctx->periodic_timer, CTIMER_KIND_DPTIMER);
    if (connected(ctx)) {
      rip_trigger_update(ctx);
      rip_start_periodic(ctx);
    }
  }
  return 0;
}

// Adds a route or changes the one with the same network and prefix length. Values out of range are
// clamped rather than refused: a metric of 20 becomes 16, a prefix length of 40 becomes 32.
// Returns -1 when the module is not attached or memory runs out.
int dp_ripv2_sender_add_route(datapipe* dp, be32 network, u32 prefixlen, be32 nexthop, u16 tag, u32 metric) {
  ripv2_ctx* ctx = need(dp);
  if (!ctx) return -1;
  if (metric > RIPV2_INFINITY) metric = RIPV2_INFINITY;
  if (prefixlen > 32) prefixlen = 32;
  const be32 mask = dphelper_prefixlen2mask(prefixlen);
  dpmod* mod = ctx->mod;
  {
    SpinLockBh g(&mod->lock);
    ripv2sndroute** tail = &ctx->sndroutes;
    for (; *tail; tail = &(*tail)->next) {
      ripv2sndroute* r = *tail;
      if (rd32(r->entry + 4) != network || r->prefixlen != prefixlen) continue;
      put_be16(r->entry + 2, tag);
      wr32(r->entry + 12, nexthop);
      put_be32(r->entry + 16, metric);
      // A metric below 16 revives a route that was marked deleted, so its pending collection is
      // stopped; a metric of 16 is how a single route is removed.
      if (metric < RIPV2_INFINITY)
        ctimer_unsetup_internal(&r->gctimer, CTIMER_KIND_LOCKED);
      else
        ripv2_mark_deleted(ctx, r);
      return 0;
    }
    auto* r = static_cast<ripv2sndroute*>(dpmod_malloc0(mod, sizeof(ripv2sndroute)));
    if (!r) return -1;
    r->ctx = ctx;
    r->flags = RIPV2_SND_CHANGED;
    r->prefixlen = u8(prefixlen);
    put_be16(r->entry, 2);
    put_be16(r->entry + 2, tag);
    wr32(r->entry + 4, network);
    wr32(r->entry + 8, mask);
    wr32(r->entry + 12, nexthop);
    put_be32(r->entry + 16, metric);
    *tail = r;
    // Stored atomically because the receive path and ripv2_connected read the count without the
    // lock, to see whether there is anything to send.
    __atomic_store_n(&ctx->snd_routes_count, ctx->snd_routes_count + 1, __ATOMIC_RELAXED);
  }
  // While disconnected nothing is armed; ripv2_connected starts both timers later because the
  // count is no longer 0.
  if (connected(ctx)) {
    rip_trigger_update(ctx);
    rip_start_periodic(ctx);
  }
  return 0;
}

int dp_ripv2_sender_remove_all_routes(datapipe* dp) {
  ripv2_ctx* ctx = need(dp);
  if (!ctx) return -1;
  // The routes stay listed, at metric 16, until their collection timers fire. Those already at 16
  // are skipped, so their 120 seconds do not start over.
  SpinLockBh g(&ctx->mod->lock);
  for (ripv2sndroute* r = ctx->sndroutes; r; r = r->next)
    if (entry_metric(r->entry) != RIPV2_INFINITY) ripv2_mark_deleted(ctx, r);
  return 0;
}

// ---------------------------------------------------------------------------
// The /proc files.

namespace {

// The entries of one list, copied under the lock and printed after it (the
// print function may sleep).
template <typename Route>
void show_routes(ripv2_ctx* ctx, Route* const* list, cprocfs_print_fn print, void* pctx) {
  u32 n = 0;
  {
    SpinLockBh g(&ctx->mod->lock);
    for (const Route* r = *list; r; r = r->next) n++;
  }
  if (n == 0) return;
  auto* copy = static_cast<u8*>(dpmod_malloc(ctx->mod, size_t(n) * RIPV2_ENTRY_LEN));
  if (!copy) return;
  u32 k = 0;
  {
    SpinLockBh g(&ctx->mod->lock);
    // The list may have changed since it was counted, as the memory is allocated without the lock.
    // If 3 routes were counted and 5 are there now, 3 are copied; if 2 are left, `k` ends at 2 and
    // only those are printed.
    for (const Route* r = *list; r && k < n; r = r->next) memcpy(copy + RIPV2_ENTRY_LEN * k++, r->entry, RIPV2_ENTRY_LEN);
  }
  for (u32 i = 0; i < k; i++) {
    const u8* e = copy + RIPV2_ENTRY_LEN * i;
    // The address texts are temporaries that live until the end of the print call, so the pointers
    // into them stay valid for it.
    print(pctx, "family %u %s %s via %s metric %lu tag %u\n", get_be16(e), addr_text(entry_addr(e)).s,
          addr_text(entry_mask(e)).s, addr_text(entry_nexthop(e)).s, (unsigned long)entry_metric(e), get_be16(e + 2));
  }
  dpmod_free(ctx->mod, copy);
}

}  // namespace

// Prints the settings and then the sender's routes. The mode and the key id are shown, the key
// itself is not.
void ripv2_procfs_show_config(void* arg, cprocfs_print_fn print, void* pctx) {
  auto* ctx = static_cast<ripv2_ctx*>(static_cast<dpmod*>(arg)->ctx);
  print(pctx, "receiver_enabled: %d\n", int(__atomic_load_n(&ctx->receiver_enabled, __ATOMIC_RELAXED)));
  print(pctx, "snd_auth: %d\n", int(ctx->auth));
  print(pctx, "snd_keyid: %u\n", u32(ctx->keyid));
  print(pctx, "snd_sequence: %lu\n", (unsigned long)__atomic_load_n(&ctx->snd_sequence, __ATOMIC_RELAXED));
  print(pctx, "snd_routes_count: %d\n", int(__atomic_load_n(&ctx->snd_routes_count, __ATOMIC_RELAXED)));
  print(pctx, "update_timer: %lu secs\n", (unsigned long)ctx->update_interval);
  print(pctx, "attach_time: %lu secs ago\n", (unsigned long)(ctimer_elapsedsecs() - ctx->attach_time));
  show_routes(ctx, &ctx->sndroutes, print, pctx);
}

void ripv2_procfs_show_rcvroutes(void* arg, cprocfs_print_fn print, void* pctx) {
  auto* ctx = static_cast<ripv2_ctx*>(static_cast<dpmod*>(arg)->ctx);
  show_routes(ctx, &ctx->rcvroutes, print, pctx);
}
