// The "ip6_radvd" module: router advertisements (RFC 4861) towards the far
// end of a pipe, with the MTU, PREF64 (RFC 8781) and RDNSS (RFC 8106)
// options, unsolicited at random intervals and in answer to router
// solicitations. Disabled until an owner enables it; while disabled it
// passes every packet on and sends nothing.
#include "ipv6/ip6_radvd.h"

#include <cstdio>
#include <cstring>

#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "platform/random.h"
#include "support/ctimer.h"

namespace {

int radvd_attach(dpmod* mod);
void radvd_detach(dpmod* mod);
void radvd_rcv_packet(dpmod* mod, sk_buff* skb);

dp_module_struct ip6_radvd_module = {
    .name = "ip6_radvd",
    .ctxsize = sizeof(ip6_radvd_ctx),
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
    .attach = radvd_attach,
    .detach = radvd_detach,
    .rcv_packet = radvd_rcv_packet,
};

}  // namespace

dp_module_struct* ip6_radvd_module_desc = &ip6_radvd_module;

// ---------------------------------------------------------------------------
// DNS learning lists.

namespace {

// Returns an entry not yet linked into a list, or null after logging. `sources` is a bit mask, not
// a source number.
ip6_dns_learned_entry* new_entry(const u8* addr, u32 sources) {
  auto* e = static_cast<ip6_dns_learned_entry*>(dpenv_malloc(sizeof(ip6_dns_learned_entry)));
  if (!e) {
    dpenv_errmsg("alloc ip6_dns_learned_entry failed");
    return nullptr;
  }
  e->next = nullptr;
  memcpy(e->addr, addr, 16);
  e->sources = sources;
  return e;
}

const ip6_dns_learned_entry* find(const ip6_dns_learned_entry* list, const u8* addr) {
  for (; list; list = list->next)
    if (memcmp(list->addr, addr, 16) == 0) return list;
  return nullptr;
}

// Every address of `a` is in `b`.
bool covered(const ip6_dns_learned_entry* a, const ip6_dns_learned_entry* b) {
  // An empty `a` is covered by any list, so equal sets need the test in both directions.
  for (; a; a = a->next)
    if (!find(b, a->addr)) return false;
  return true;
}

}  // namespace

void ip6_dns_learning_free(ip6_dns_learned_entry** list) {
  ip6_dns_learned_entry* e = *list;
  *list = nullptr;
  while (e) {
    // The link is read before its entry is freed.
    ip6_dns_learned_entry* next = e->next;
    dpenv_free(e);
    e = next;
  }
}

void ip6_dns_learning_got_begin(ip6_dns_learned_entry** learning, const ip6_dns_learned_entry* cur,
                                u32 source) {
  // A round that was begun but not committed is thrown away here.
  ip6_dns_learning_free(learning);
  const u32 bit = 1u << source;
  for (const ip6_dns_learned_entry* c = cur; c; c = c->next) {
    // With source 0, a mask of 0b101 becomes 0b100 and the server stays; a mask of 0b001 becomes 0
    // and the server is left out unless this round reports it again.
    const u32 left = c->sources & ~bit;
    if (!left) continue;
    ip6_dns_learned_entry* e = new_entry(c->addr, left);
    if (!e) return;
    e->next = *learning;
    *learning = e;
  }
}

int ip6_dns_learning_add_dnsserver(ip6_dns_learned_entry** learning, u32 source, const u8* addr) {
  // `at` points at the link rather than the entry, so appending to an empty list and to a tail is
  // the same store. If the allocation fails the link stays null and the list is unchanged.
  ip6_dns_learned_entry** at = learning;
  for (; *at; at = &(*at)->next) {
    if (memcmp((*at)->addr, addr, 16) == 0) {
      (*at)->sources |= 1u << source;
      return 0;
    }
  }
  *at = new_entry(addr, 1u << source);
  return *at ? 1 : -1;
}

int ip6_dns_learning_got_commit(ip6_dns_learned_entry** learning, ip6_dns_learned_entry** cur) {
  // Sets are compared, not order: A,B and B,A count as equal, so the reversal made by the begin
  // step does not look like a change. The second test also guarantees that the lookup in the loop
  // below finds every address.
  if (covered(*learning, *cur) && covered(*cur, *learning)) {
    // The list stays, but with the sources this round found: a mask left
    // from before would keep a server that every source has dropped.
    for (ip6_dns_learned_entry* e = *cur; e; e = e->next) e->sources = find(*learning, e->addr)->sources;
    ip6_dns_learning_free(learning);
    return 0;
  }
  // The learning list changes owner: the old current list is freed, and clearing `*learning` keeps
  // a later begin from freeing the entries now in use.
  ip6_dns_learning_free(cur);
  *cur = *learning;
  *learning = nullptr;
  return 1;
}

// ---------------------------------------------------------------------------
// Advertisements.

namespace {

constexpr u8 kIcmpv6 = 58;
constexpr u8 kRouterSolicit = 133;
constexpr u8 kRouterAdvert = 134;
// The fixed part of an advertisement, before its options.
constexpr u32 kRaLen = 16;
const u8 kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// The multicast MAC for ff02::1: 33:33 followed by the last four bytes of the address.
const u8 kAllNodesMac[6] = {0x33, 0x33, 0, 0, 0, 1};

// Pairs with the release store in radvd_attach, so whoever sees the pointer also sees the defaults
// written before it.
ip6_radvd_ctx* ctx_of(datapipe* dp) { return __atomic_load_n(&dp->ip6_radvd, __ATOMIC_ACQUIRE); }

ip6_radvd_ctx* need(datapipe* dp, const char* op) {
  ip6_radvd_ctx* ctx = ctx_of(dp);
  if (!ctx) dpenv_errmsg("%s: %s: module ip6_radvd not attached", dp->name ? dp->name : "", op);
  return ctx;
}

bool all_zero(const u8* a, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (a[i]) return false;
  return true;
}

// The prefix length code of a PREF64 option; lengths without one count as
// /96.
u16 pref64_plc(u32 len) {
  switch (len) {
    case 64: return 1;
    case 56: return 2;
    case 48: return 3;
    case 40: return 4;
    case 32: return 5;
    default: return 0;
  }
}

// What a solicitation being answered tells about its sender.
struct solicitor {
  u8 ip6[16];
  u8 mac[6];
};

// The advertisement, built under the lock; the checksum is added after.
// Null when not ready or out of memory.
sk_buff* build_advert(ip6_radvd_ctx* ctx, const solicitor* to) {
  // Held from the sizing to the last copy: the length is computed from the same settings and
  // server list that are then written out.
  SpinLockBh g(&ctx->mod->lock);
  if (!ctx->ready || ctx->stopping) return nullptr;
  dpmod* mod = ctx->mod;
  datapipe* dp = mod->dp;
  const bool ether = mod->pkttype == DP_PKTTYPE_ETHER;
  const u32 E = mod->encaplen;
  // 127 servers give a length byte of 1 + 2 * 127 = 255, the largest it can hold; servers beyond
  // that are left out.
  const u32 ndns = ctx->dns_count < IP6_RADVD_RDNSS_MAX ? ctx->dns_count : IP6_RADVD_RDNSS_MAX;
  // Must match the options written below. On Ethernet with MTU, PREF64 and two servers: 16 + 8 + 8
  // + 16 + (8 + 32) = 88.
  const u32 len = kRaLen + (ether ? 8 : 0) + (ctx->mtu ? 8 : 0) + (ctx->pref64_len ? 16 : 0) +
                  (ndns ? 8 + 16 * ndns : 0);
  // Puts the IPv6 header at a multiple of four from the start of the buffer: 14 bytes of link
  // header get 2 of padding. The outer remainder turns 4 into 0 when nothing is needed.
  const u32 pad = (4 - E % 4) % 4;
  sk_buff* skb = skb_alloc(pad + E + 40 + len);
  if (!skb) return nullptr;
  skb_pull(skb, pad);
  u8* p = skb->data;
  // Fields not written below rely on this: the code, the reachable and retransmit timers (0 means
  // unspecified) and the reserved bytes of the options.
  memset(p, 0, E + 40 + len);
  // Without a solicitor, or with unicast answers switched off, the advertisement goes to all
  // nodes.
  const bool unicast = to && ctx->unicast_answer;
  if (ether && E >= 14) {
    memcpy(p, unicast ? to->mac : kAllNodesMac, 6);
    memcpy(p + 6, dp->macaddr, 6);
    put_be16(p + 12, 0x86dd);
  }
  u8* ip = p + E;
  put_be32(ip, 0x60000000u);
  put_be16(ip + 4, u16(len));
  ip[6] = kIcmpv6;
  // Receivers discard an advertisement with any other hop limit, since 255 proves that no router
  // forwarded it.
  ip[7] = 255;
  memcpy(ip + 8, dp->ipv6.linklocal, 16);
  memcpy(ip + 24, unicast ? to->ip6 : kAllNodes, 16);
  u8* ra = ip + 40;
  ra[0] = kRouterAdvert;
  ra[4] = 255;   // current hop limit
  ra[5] = 0x88;  // M, router preference high
  put_be16(ra + 6, u16(ctx->lifetime));
  u8* o = ra + kRaLen;
  // Source link-layer address option; an option's length byte counts units of 8 bytes.
  if (ether) {
    o[0] = 1;
    o[1] = 1;
    memcpy(o + 2, dp->macaddr, 6);
    o += 8;
  }
  if (ctx->mtu) {
    o[0] = 5;
    o[1] = 1;
    put_be32(o + 4, ctx->mtu);
    o += 8;
  }
  if (ctx->pref64_len) {
    o[0] = 38;
    o[1] = 2;
    // The low three bits carry the prefix length code and the rest the lifetime, rounded down to a
    // multiple of 8. A lifetime of 4050 with a /64 prefix gives 4048 | 1 = 4049.
    put_be16(o + 2, u16((ctx->lifetime & ~7u) | pref64_plc(ctx->pref64_len)));
    // The option holds the first 96 bits of the prefix.
    memcpy(o + 4, ctx->pref64, 12);
    o += 16;
  }
  if (ndns) {
    o[0] = 25;
    o[1] = u8(1 + 2 * ndns);
    put_be32(o + 4, ctx->lifetime);
    u8* a = o + 8;
    u32 k = 0;
    // Bounded by `ndns` as well as by the list, because the packet was sized for that many.
    for (const ip6_dns_learned_entry* e = ctx->dns; e && k < ndns; e = e->next, k++, a += 16) memcpy(a, e->addr, 16);
  }
  // icmpv6_checksum finds both headers through these offsets.
  skb_set_network_header(skb, int(E));
  skb_set_transport_header(skb, int(E + 40));
  return skb;
}

void icmpv6_checksum(sk_buff* skb) {
  u8* ip = skb_network_header(skb);
  u8* icmp = skb_transport_header(skb);
  const u32 len = get_be16(ip + 4);
  // The field is part of the bytes summed, so it has to be zero while the sum is taken.
  put_be16(icmp + 2, 0);
  put_be16(icmp + 2, u16(~dp_csum_fold(dp_csum_partial(icmp, len, dp_csum_ipv6_pseudo(ip, len, kIcmpv6)))));
}

// Sends a multicast advertisement when `to` is null. The lock was released when build_advert
// returned, so the packet is passed on without it.
void send_advert(ip6_radvd_ctx* ctx, const solicitor* to) {
  sk_buff* skb = build_advert(ctx, to);
  if (!skb) return;
  icmpv6_checksum(skb);
  dpmod_snd_packet(ctx->mod, skb);
}

// ---------------------------------------------------------------------------
// The timer. Never armed or stopped with the lock held.

void radvd_timer(ctimer** handle, void* arg);

// The answer can be out of date as soon as the lock is released; settle_timer looks again after
// stopping the timer for that reason.
bool timer_wanted(ip6_radvd_ctx* ctx) {
  SpinLockBh g(&ctx->mod->lock);
  return ctx->enabled && ctx->ready && !ctx->stopping;
}

u32 random_interval(ip6_radvd_ctx* ctx) {
  SpinLockBh g(&ctx->mod->lock);
  const u32 lo = ctx->min_interval, hi = ctx->max_interval;
  // Equal bounds would make the remainder below divide by zero.
  if (hi <= lo) return lo;
  // The upper bound is not reached: 1350 and 1800 give 1350 to 1799 seconds.
  return lo + (prandom_u32() & 0x7fffffffu) % (hi - lo);
}

// A failure is logged and not returned; unsolicited advertisements then wait for the next arm,
// while solicitations are still answered.
void arm(ip6_radvd_ctx* ctx) {
  const int rc = ctimer_setup(&ctx->timer, 0, random_interval(ctx), 1, radvd_timer, ctx);
  if (rc < 0) dpmod_errmsg(ctx->mod, "setup timer failed (rc %d)", rc);
}

// The timer follows the context: armed while enabled and ready, else
// stopped. A change that lands while the timer is being stopped is seen on
// the second look; a timer armed on a stale look finds nothing to send and
// ends.
void settle_timer(ip6_radvd_ctx* ctx, bool send_now) {
  for (;;) {
    if (timer_wanted(ctx)) {
      // Set after a changed parameter, so that the far end learns it at once; a pipe becoming
      // ready waits for the timer or a solicitation.
      if (send_now) send_advert(ctx, nullptr);
      arm(ctx);
      return;
    }
    ctimer_unsetup_internal(&ctx->timer, CTIMER_KIND_CTIMER);
    if (!timer_wanted(ctx)) return;
  }
}

void radvd_timer(ctimer**, void* arg) {
  auto* ctx = static_cast<ip6_radvd_ctx*>(arg);
  send_advert(ctx, nullptr);
  // Arming again from the callback gives each round a new random interval.
  if (timer_wanted(ctx)) arm(ctx);
}

void params_changed(ip6_radvd_ctx* ctx) { settle_timer(ctx, true); }

// ---------------------------------------------------------------------------
// Module slots and notifier handlers.

void radvd_ready(dpmod* mod) {
  auto* ctx = static_cast<ip6_radvd_ctx*>(mod->ctx);
  {
    SpinLockBh g(&mod->lock);
    ctx->ready = 1;
  }
  // Called after the block above has released the lock, because settle_timer takes it itself and
  // may stop the timer.
  settle_timer(ctx, false);
}

void radvd_disconnected(dpmod* mod) {
  auto* ctx = static_cast<ip6_radvd_ctx*>(mod->ctx);
  {
    SpinLockBh g(&mod->lock);
    ctx->ready = 0;
    // The learned servers belong to the connection and are forgotten with it; the other settings
    // are kept for the next one.
    ip6_dns_learning_free(&ctx->dns);
    ctx->dns_count = 0;
    ip6_dns_learning_free(&ctx->learning);
  }
  settle_timer(ctx, false);
}

// An address text of its own: the shared ring of ip6addr2str is reused by
// packet paths on other processors.
struct addr6_text {
  // The longest text is eight groups of four digits and seven colons, 39 characters and the
  // terminator.
  char s[48];
  explicit addr6_text(const u8* a) {
    u16 w[8];
    for (int i = 0; i < 8; i++) w[i] = get_be16(a + 2 * i);
    // Starting at 1 leaves a single zero group written out, and the strict comparison below keeps
    // the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    int best = -1, bestlen = 1;
    for (int i = 0; i < 8;) {
      if (w[i]) {
        i++;
        continue;
      }
      int j = i;
      while (j < 8 && !w[j]) j++;
      if (j - i > bestlen) {
        best = i;
        bestlen = j - i;
      }
      i = j;
    }
    char* p = s;
    for (int i = 0; i < 8; i++) {
      if (i == best) {
        *p++ = ':';
        // Elsewhere the group before the run has already written the first of the two colons.
        if (i == 0) *p++ = ':';
        // One less than the run, as the loop's own increment skips the last group.
        i += bestlen - 1;
        continue;
      }
      p += snprintf(p, size_t(s + sizeof s - p), "%x%s", w[i], i < 7 ? ":" : "");
    }
    *p = 0;
  }
};

void radvd_show_info(void* arg, cprocfs_print_fn print, void* pctx) {
  dpmod* mod = static_cast<dpmod*>(arg);
  auto* ctx = static_cast<ip6_radvd_ctx*>(mod->ctx);
  // The values, not the timer handle: the wheel writes that under its own
  // lock.
  struct {
    u8 enabled, unicast_answer, ready;
    u32 min_interval, max_interval, lifetime, pref64_len, dns_count;
    u16 mtu;
    u8 pref64[16];
  } v;
  {
    SpinLockBh g(&mod->lock);
    v.enabled = ctx->enabled;
    v.unicast_answer = ctx->unicast_answer;
    v.ready = ctx->ready;
    v.min_interval = ctx->min_interval;
    v.max_interval = ctx->max_interval;
    v.lifetime = ctx->lifetime;
    v.pref64_len = ctx->pref64_len;
    v.dns_count = ctx->dns_count;
    v.mtu = ctx->mtu;
    memcpy(v.pref64, ctx->pref64, 16);
  }
  // The servers are copied out under the lock; the print may sleep.
  u8* copy = nullptr;
  u32 k = 0;
  if (v.dns_count) {
    // Allocated without the lock, so the list may change before the copy. The copy stops at the
    // size allocated or at the end of the list, and `k` counts what was really copied.
    copy = static_cast<u8*>(dpmod_malloc(mod, size_t(v.dns_count) * 16));
    if (copy) {
      SpinLockBh g(&mod->lock);
      for (const ip6_dns_learned_entry* e = ctx->dns; e && k < v.dns_count; e = e->next) memcpy(copy + 16 * k++, e->addr, 16);
    }
  }
  print(pctx, "%-32s %s\n", "enabled", v.enabled ? "yes" : "no");
  print(pctx, "%-32s %u\n", "MinRtrAdvInterval", v.min_interval);
  print(pctx, "%-32s %u\n", "MaxRtrAdvInterval", v.max_interval);
  print(pctx, "%-32s %u\n", "AdvDefaultLifetime", v.lifetime);
  print(pctx, "%-32s %u\n", "mtu", u32(v.mtu));
  print(pctx, "%-32s %s\n", "ra_on_rs_unicast", v.unicast_answer ? "yes" : "no");
  if (v.pref64_len)
    print(pctx, "%-32s %s/%d\n", "Pref64", addr6_text(v.pref64).s, int(v.pref64_len));
  else
    print(pctx, "%-32s no\n", "Pref64");
  print(pctx, "%-32s have %zu server(s)\n", "DNS servers", size_t(v.dns_count));
  for (u32 i = 0; i < k; i++) print(pctx, "%-32s %s\n", "", addr6_text(copy + 16 * i).s);
  if (copy) dpmod_free(mod, copy);
  print(pctx, "%-32s %s\n", "ready_to_send", v.ready ? "yes" : "no");
  print(pctx, "%-32s ", "thandle");
  ctimer_show_timer_brief(&ctx->timer, print, pctx);
}

int radvd_attach(dpmod* mod) {
  // The fields not set here, among them `enabled`, the lists and the timer, have to arrive zeroed.
  auto* ctx = static_cast<ip6_radvd_ctx*>(mod->ctx);
  ctx->min_interval = 1350;
  ctx->max_interval = 1800;
  ctx->lifetime = 5400;
  ctx->mtu = 1500;
  ctx->unicast_answer = 1;
  ctx->mod = mod;
  // Published after the defaults are in place, since owner operations can reach the context from
  // here on.
  __atomic_store_n(&mod->dp->ip6_radvd, ctx, __ATOMIC_RELEASE);
  int rc = dpmod_register_notifier(mod, DP_EVENT_IPV6 | DP_EVENT_READY_TO_SEND, radvd_ready);
  if (rc == 0) rc = dpmod_register_notifier(mod, DP_EVENT_IPV6 | DP_EVENT_DISCONNECTED, radvd_disconnected);
  if (rc == 0) rc = dpmod_register_procfs(mod, "info", radvd_show_info);
  return rc;
}

void radvd_detach(dpmod* mod) {
  auto* ctx = static_cast<ip6_radvd_ctx*>(mod->ctx);
  // A null `mod` means that attach did not get to set it, or that detach has already run.
  if (!ctx->mod) return;
  // The pointer goes first, so that new owner operations find no module.
  __atomic_store_n(&mod->dp->ip6_radvd, static_cast<ip6_radvd_ctx*>(nullptr), __ATOMIC_RELEASE);
  {
    SpinLockBh g(&mod->lock);
    // Set before the timer is freed: a callback that is still running then sees that the timer is
    // no longer wanted and does not arm it.
    ctx->stopping = 1;
    ctx->ready = 0;
  }
  // Outside the lock, which a running callback may need in order to finish.
  ctimer_free_internal(&ctx->timer, CTIMER_KIND_CTIMER);
  {
    SpinLockBh g(&mod->lock);
    ip6_dns_learning_free(&ctx->dns);
    ctx->dns_count = 0;
    ip6_dns_learning_free(&ctx->learning);
  }
  ctx->mod = nullptr;
}

// A router solicitation: an IPv6 header whose next header is ICMPv6 and at
// least the solicitation's 8 bytes, of type 133.
bool is_solicitation(dpmod* mod, const sk_buff* skb, solicitor* from) {
  const u32 l3 = mod->encaplen;
  // 40 bytes of IPv6 header and 8 of solicitation, checked before the header is read.
  if (skb->len < l3 + 40 + 8) return false;
  const u8* ip = skb->data + l3;
  if ((ip[0] >> 4) != 6 || ip[6] != kIcmpv6 || ip[40] != kRouterSolicit) return false;
  memcpy(from->ip6, ip + 8, 16);
  // The source MAC sits at offset 6 of the Ethernet header.
  if (mod->pkttype == DP_PKTTYPE_ETHER && l3 >= 14)
    memcpy(from->mac, skb->data + 6, 6);
  else
    memset(from->mac, 0, 6);
  return true;
}

void radvd_rcv_packet(dpmod* mod, sk_buff* skb) {
  auto* ctx = static_cast<ip6_radvd_ctx*>(mod->ctx);
  solicitor from;
  // Runs for each received packet, so `enabled` is read without the lock; the atomic store in
  // dp_ip6_radvd_enable is its counterpart. `from` is filled in when the second test succeeds.
  if (!__atomic_load_n(&ctx->enabled, __ATOMIC_RELAXED) || !is_solicitation(mod, skb, &from)) {
    dpmod_rcv_packet(mod, skb);
    return;
  }
  // A solicitation from the unspecified address cannot be answered by
  // unicast: its sender has no address yet.
  send_advert(ctx, all_zero(from.ip6, 16) ? nullptr : &from);
  // The solicitation ends here even if no advertisement could be built.
  kfree_skb(skb);
}

// An owner operation's change under the lock; the change step after it
// when something changed.
template <typename F>
int change(datapipe* dp, const char* op, F f) {
  ip6_radvd_ctx* ctx = need(dp, op);
  if (!ctx) return -1;
  bool changed;
  {
    SpinLockBh g(&ctx->mod->lock);
    changed = f(ctx);
  }
  // The lock is released first, because this step sends and handles the timer. The result is 0
  // whether or not anything changed.
  if (changed) params_changed(ctx);
  return 0;
}

template <typename T>
bool set(T* field, T v) {
  if (*field == v) return false;
  *field = v;
  return true;
}

}  // namespace

int dp_ip6_radvd_enable(datapipe* dp, u32 on) {
  return change(dp, __func__, [&](ip6_radvd_ctx* c) {
    const u8 v = on ? 1 : 0;
    if (c->enabled == v) return false;
    __atomic_store_n(&c->enabled, v, __ATOMIC_RELAXED);
    return true;
  });
}

int dp_ip6_radvd_set_intervals(datapipe* dp, u32 min, u32 max, u32 lifetime) {
  // A maximum below 4 selects the default 600 and one above 1800 is cut to 1800.
  const u32 maxv = max < 4 ? 600 : max > 1800 ? 1800 : max;
  const u32 defmin = max < 4 ? 450 : maxv * 3 / 4;
  // A minimum outside 3 to defmin - 1 is replaced by three quarters of the maximum. For a maximum
  // of 600, 200 is kept and 500 becomes 450.
  const u32 minv = min >= 3 && min < defmin ? min : defmin;
  // Zero is kept, meaning not a default router. Otherwise a lifetime shorter than the maximum
  // interval or above 9000 becomes three intervals: 100 with a maximum of 600 gives 1800.
  const u32 life = lifetime == 0 ? 0 : lifetime < maxv || lifetime > 9000 ? 3 * maxv : lifetime;
  return change(dp, __func__, [&](ip6_radvd_ctx* c) {
    bool ch = set(&c->min_interval, minv);
    // `|=` rather than `||`, so that the later fields are stored even when an earlier one changed.
    ch |= set(&c->max_interval, maxv);
    ch |= set(&c->lifetime, life);
    return ch;
  });
}

int dp_ip6_radvd_set_mtu(datapipe* dp, u16 mtu) {
  // 1280 is the smallest MTU IPv6 allows. Zero is raised too, so this call does not remove the
  // option.
  const u16 v = mtu < 1280 ? 1280 : mtu;
  return change(dp, __func__, [&](ip6_radvd_ctx* c) { return set(&c->mtu, v); });
}

int dp_ip6_radvd_dns_got_begin(datapipe* dp, u32 source) {
  // A larger number would shift past the 32 bits of the source mask.
  if (source > 31) return -1;
  return change(dp, __func__, [&](ip6_radvd_ctx* c) {
    ip6_dns_learning_got_begin(&c->learning, c->dns, source);
    return false;
  });
}

int dp_ip6_radvd_dnsserver(datapipe* dp, const u8* addr, u32 source) {
  if (source > 31) return -1;
  int rc = 0;
  const int r = change(dp, __func__, [&](ip6_radvd_ctx* c) {
    rc = ip6_dns_learning_add_dnsserver(&c->learning, source, addr);
    // The round is still private, so nothing is advertised before the commit.
    return false;
  });
  return r < 0 || rc < 0 ? -1 : 0;
}

int dp_ip6_radvd_dns_got_commit(datapipe* dp, u32) {
  return change(dp, __func__, [&](ip6_radvd_ctx* c) {
    // A round that finds the same addresses updates their sources but sends no advertisement.
    if (ip6_dns_learning_got_commit(&c->learning, &c->dns) != 1) return false;
    u32 n = 0;
    for (const ip6_dns_learned_entry* e = c->dns; e; e = e->next) n++;
    // Recounted under the same lock as the swap, as build_advert sizes the option from the count
    // and fills it from the list.
    c->dns_count = n;
    return true;
  });
}

int dp_ip6_radvd_set_pref64(datapipe* dp, const u8* prefix, u32 prefixlen) {
  return change(dp, __func__, [&](ip6_radvd_ctx* c) {
    bool ch = set(&c->pref64_len, prefixlen);
    // A null prefix keeps the stored one and changes just the length; a length of 0 takes the
    // option out of the advertisements.
    if (prefix && memcmp(c->pref64, prefix, 16) != 0) {
      memcpy(c->pref64, prefix, 16);
      ch = true;
    }
    return ch;
  });
}
