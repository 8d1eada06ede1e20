// Neighbour solicitations, advertisements and redirects of IPv6 neighbour
// discovery, the advertisement sender, and duplicate address detection of
// the pipe's link-local address. The receivers take the instance lock only
// around entry, link and timer changes; everything is sent after it.
#include <cstdio>
#include <cstring>

#include "datapipe/dpflow.h"
#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv6/ip6_ndisc.h"
#include "ipv6/ipv6_ops.h"
#include "ipv6/ip6_own.h"
#include "ipv6/ip6_xlat.h"

namespace {

// These option types index the table parse_options fills, and the flag masks apply to byte 4 of an
// advertisement's ICMPv6 header, its three highest bits.
constexpr u8 kOptSlla = 1;
constexpr u8 kOptTlla = 2;
constexpr u8 kFlagR = 0x80;
constexpr u8 kFlagS = 0x40;
constexpr u8 kFlagO = 0x20;
constexpr u32 kLearnedRouterSecs = 300;

ip6_ndisc_ctx* ctx_of(dpmod* mod) { return static_cast<ip6_ndisc_ctx*>(mod->ctx); }

// dad_sent is written by start and stop as well as by the DAD timer, which never takes the
// instance lock, so it goes through these relaxed atomics. They order nothing else.
void add1(u32& w) { __atomic_add_fetch(&w, 1, __ATOMIC_RELAXED); }
u32 ld(const u32& w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); }
void put(u32& w, u32 v) { __atomic_store_n(&w, v, __ATOMIC_RELAXED); }

bool unspecified(const u8* a) {
  static const u8 kZero[16] = {};
  return !memcmp(a, kZero, 16);
}
// Matches fe80::/10: only the top two bits of the second byte count, so febf:: passes and fec0::
// does not.
bool linklocal(const u8* a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }
// Compares 13 of the 16 bytes. The last three come from the low bytes of the solicited address and
// are not checked against the target here.
bool solicited_node(const u8* a) {
  static const u8 kPrefix[13] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF};
  return !memcmp(a, kPrefix, 13);
}

void drop(dpmod* mod, sk_buff* skb) { dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_IP6_NDISC); }

// A failed check: its message (rate-limited: a remote host sends these)
// and the drop.
template <typename... Args>
void refuse(dpmod* mod, sk_buff* skb, const char* fmt, Args... args) {
  // Passing false makes the rate check take the instance lock itself, so a caller must not hold
  // it. The text is printed before the drop because arguments may have been made from the packet.
  if (ip6_ndisc_msg_allowed(ctx_of(mod), false)) dpmod_errmsg(mod, fmt, args...);
  drop(mod, skb);
}

// The attack event is raised for each malformed option area, even when the rate limit suppresses
// the message.
void refuse_options(dpmod* mod, sk_buff* skb, const char* fn) {
  if (ip6_ndisc_msg_allowed(ctx_of(mod), false)) dpmod_errmsg(mod, "%s: parse_options failed", fn);
  dpmod_attack_event(mod, 6);
  drop(mod, skb);
}

// An option's link-layer address; a link-layer option is at least one unit
// (8 bytes), which the option walk has checked to lie in the message.
const u8* opt_mac(const u8* o) { return o ? o + 2 : nullptr; }

// Under the lock: a link-layer address for an entry. A new one makes the
// entry stale; an incomplete entry so completed hands back its waiting
// packets to be sent.
void learn_nolock(ip6_neighbour* n, const u8* mac, sk_buff_head* send) {
  // The MAC of an incomplete entry means nothing yet, so the state is tested before the compare. A
  // known entry that repeats its MAC is left alone: a reachable one stays reachable instead of
  // falling back to stale.
  if (n->state != NUD_INCOMPLETE && !memcmp(n->mac, mac, 6)) return;
  if (n->state == NUD_INCOMPLETE) neighbour_get_waiting_packets(n, send);
  // The MAC goes in before the state, so that the `fast` word rewritten with the state change
  // carries the new address.
  memcpy(n->mac, mac, 6);
  neighbour_set_state(n, NUD_STALE);
  neigbour_set_timer_for_state(n);
}

// Call without the lock but with a reference on the entry. The queue is the caller's own list, so
// the unlocked dequeue is enough. The -1 takes back the flow count made when the packet was queued
// on the entry.
void send_waiting(ip6_neighbour* n, sk_buff_head* q) {
  while (sk_buff* skb = __skb_dequeue(q)) {
    dp_packet_flow_queued(skb, -1);
    neighbour_send_ip_packet(n, skb);
  }
}

// The router of `addr` gets the neighbour; a router not listed is added
// with preference 0 for 300 s. False when it could not be added.
bool link_router(ip6_ndisc_ctx* c, const u8* addr, ip6_neighbour* n) {
  {
    SpinLockBh g(c->lock);
    if (ip6_router* r = router_find_nolock(c, addr)) {
      // For a listed router only the neighbour link is replaced; its timer is not set here. The
      // find returned a reference, which has to go back before the lock is released, hence the
      // nolock put.
      router_set_neighbour(r, n);
      router_put_nolock(r);
      return true;
    }
  }
  ip6_router* r = router_add(c, addr, n, 0);
  if (!r) return false;
  // router_add returned a reference of our own, which keeps the entry alive while its timer is set
  // outside the lock section above.
  router_set_timer(c, r, kLearnedRouterSecs);
  router_put(r);
  return true;
}

// The targets a solicitation is answered for besides the link-local
// address.
bool answered_target(datapipe* dp, const u8* t) {
  const dp_ipv6_state& s = dp->ipv6;
  // Without the first test an unset, all-zero address of the pipe would match a solicitation for
  // the unspecified address. The next address has a valid flag for this, and the translation
  // address may be null.
  if (!unspecified(t) && !memcmp(t, s.gua, 16)) return true;
  if (READ_ONCE(s.ra_gua_valid) && !memcmp(t, s.ra_gua, 16)) return true;
  const u8* sw = dp_ipv6_translation_saddr(dp);
  return sw && !memcmp(t, sw, 16);
}

}  // namespace

// --- receivers -------------------------------------------------------------------------

void ndisc_recv_ns(dpmod* mod, sk_buff* skb) {
  static const char fn[] = "ndisc_recv_ns";
  datapipe* dp = mod->dp;
  ip6_ndisc_ctx* c = ctx_of(mod);
  const u8* ip = skb_network_header(skb);
  const u8* icmp = ip + 40;
  const u32 len = get_be16(ip + 4);
  // 24 bytes are the 8-byte ICMPv6 header and the 16-byte target. The check must come first, since
  // len - 24 below is unsigned and would wrap to a huge option length.
  if (len < 24) return drop(mod, skb);
  char a[DP_ADDRSTR_LEN];
  // Routers lower the hop limit, so a packet that still has 255 was not forwarded and comes from
  // this link.
  if (ip[7] != 255) return refuse(mod, skb, "%s: hop limit != 255", fn);
  if (icmp[1] != 0) return refuse(mod, skb, "%s: code != 0", fn);
  const u8* target = icmp + 8;
  if (target[0] == 0xFF) return refuse(mod, skb, "%s: target address %s is multicast", fn, ip6addr2str_buf(target, a));
  const u8* opts[IP6_NDISC_OPT_SLOTS];
  if (parse_options(opts, icmp + 24, len - 24) < 0) return refuse_options(mod, skb, fn);
  const u8* src = ip + 8;
  const u8* slla = opts[kOptSlla];
  // A multicast source is nobody to learn or answer.
  if (src[0] == 0xFF) return drop(mod, skb);
  const bool probe = unspecified(src);
  // Probes are taken with or without a link-layer option: one from the
  // unspecified source must not carry it, but some do.
  if (probe && !solicited_node(ip + 24)) return refuse(mod, skb, "%s: not solicited-node", fn);
  int override = probe ? 1 : 0;
  u8 ll[16], remote[16];
  dp_get_ipv6_linklocal(dp, ll, remote);
  if (!memcmp(target, ll, 16)) {
    if (!dp_ip6opt(dp, DP_IP6OPT_LL_USABLE)) {
      // Our address is tentative: a probe is another node claiming it; a
      // normal solicitation is not answered until it is ours.
      if (probe) ndisc_linklocal_is_duplicate(mod, slla);
      skb_free(skb);
      return;
    }
  } else if (!answered_target(dp, target)) {
    skb_free(skb);
    return;
  }
  // With nobody to address, the answer goes to all nodes. `target` points into the packet, so the
  // packet is freed only after the answer has been built.
  if (probe || !slla) {
    neighbour_send_na(mod, nullptr, target, 1);
    skb_free(skb);
    return;
  }
  override = 1;
  sk_buff_head send;
  __skb_queue_head_init(&send);
  ip6_neighbour* n;
  {
    // Adding and learning share one lock section, so an entry made here is not seen incomplete by
    // other holders of the lock: it is already stale with its MAC when the lock is released.
    SpinLockBh g(c->lock);
    bool created = false;
    n = neighbour_add_nolock(c, src, NEIGH_ADD_LEARNED, &created);
    if (n) learn_nolock(n, opt_mac(slla), &send);
  }
  if (!n) return dpmod_snd_packet_drop(mod, skb, DP_DROP_BY_IP6_NDISC_NOMEM);
  send_waiting(n, &send);
  // The target is copied out because the packet is freed before the answer is built. The sender
  // takes the instance lock to read the entry, so it must run outside the section above.
  u8 t[16];
  memcpy(t, target, 16);
  skb_free(skb);
  neighbour_send_na(mod, n, t, override);
  neighbour_put(n);
}

void ndisc_recv_na(dpmod* mod, sk_buff* skb) {
  static const char fn[] = "ndisc_recv_na";
  datapipe* dp = mod->dp;
  ip6_ndisc_ctx* c = ctx_of(mod);
  const u8* ip = skb_network_header(skb);
  const u8* icmp = ip + 40;
  const u32 len = get_be16(ip + 4);
  if (len < 24) return drop(mod, skb);
  if (ip[7] != 255) return refuse(mod, skb, "%s: hop limit != 255", fn);
  if (icmp[1] != 0) return refuse(mod, skb, "%s: code != 0", fn);
  const u8* opts[IP6_NDISC_OPT_SLOTS];
  if (parse_options(opts, icmp + 24, len - 24) < 0) return refuse_options(mod, skb, fn);
  const u8 flags = icmp[4];
  const u8* target = icmp + 8;
  const u8* tlla = opt_mac(opts[kOptTlla]);
  u8 ll[16], remote[16], own[6];
  dp_get_ipv6_linklocal(dp, ll, remote);
  if (!dp_ip6opt(dp, DP_IP6OPT_LL_USABLE) && !memcmp(target, ll, 16)) {
    dp_get_macaddr(dp, own);
    // While our address is tentative, an advertisement for it counts as a conflict unless it
    // carries our own MAC. One without the option cannot be told to be ours and counts as a
    // conflict too.
    if (!tlla || memcmp(tlla, own, 6)) ndisc_linklocal_is_duplicate(mod, opts[kOptTlla]);
    skb_free(skb);
    return;
  }
  if (ip6_addr_is_own(dp, target)) {
    skb_free(skb);
    return;
  }
  // An advertisement only updates an entry that exists; for an unknown target nothing is cached.
  ip6_neighbour* n = neighbour_find(c, target);
  if (!n) {
    skb_free(skb);
    return;
  }
  sk_buff_head send;
  __skb_queue_head_init(&send);
  bool add_router = false;
  {
    SpinLockBh g(c->lock);
    // Without a link-layer option an incomplete entry stays incomplete and its packets keep
    // waiting. With one, a solicited answer proves the path and makes it reachable; an unsolicited
    // one makes it only stale.
    if (n->state == NUD_INCOMPLETE) {
      if (tlla) {
        memcpy(n->mac, tlla, 6);
        neighbour_set_state(n, (flags & kFlagS) ? NUD_REACHABLE : NUD_STALE);
        neigbour_set_timer_for_state(n);
        neighbour_get_waiting_packets(n, &send);
        if (flags & kFlagR) {
          if (ip6_router* r = router_find_nolock(c, target)) {
            router_set_neighbour(r, n);
            router_put_nolock(r);
          } else {
            // link_router takes the instance lock itself, so calling it here would deadlock. The
            // work is put off until the lock is released.
            add_router = true;
          }
        }
      }
    } else if (n->state != NUD_DELETED && n->state != NUD_FREE) {
      // A missing option counts as the same address, so a bare solicited confirmation still makes
      // the entry reachable.
      const bool differs = tlla && memcmp(n->mac, tlla, 6);
      bool judge_router = true;
      // Override set: the offered MAC replaces the old one. For example, an entry with MAC A that
      // gets MAC B becomes reachable with B if S is set and stale with B if not. The same MAC
      // without S changes no state.
      if (flags & kFlagO) {
        if (differs) memcpy(n->mac, tlla, 6);
        if (flags & kFlagS) {
          neighbour_set_state(n, NUD_REACHABLE);
          neigbour_set_timer_for_state(n);
        } else if (differs) {
          neighbour_set_state(n, NUD_STALE);
          neigbour_set_timer_for_state(n);
        }
      } else if (!differs) {
        if (flags & kFlagS) {
          neighbour_set_state(n, NUD_REACHABLE);
          neigbour_set_timer_for_state(n);
        }
      } else {
        // A different MAC without override is not taken over. A reachable entry keeps its old MAC
        // but turns stale, so that the address gets verified again; other states stay. The router
        // flag of such a message is ignored as well.
        if (n->state == NUD_REACHABLE) {
          neighbour_set_state(n, NUD_STALE);
          neigbour_set_timer_for_state(n);
        }
        judge_router = false;
      }
      // A neighbour that had been a router and now advertises without the R flag is taken off the
      // router list. Our own reference keeps `n` valid through this.
      if (judge_router && !(flags & kFlagR) && n->router) router_delete_nolock(c, n->router);
    }
  }
  skb_free(skb);
  if (add_router) {
    u8 t[16];
    // `target` pointed into the packet just freed, so the address comes from the entry.
    memcpy(t, n->addr, 16);
    link_router(c, t, n);
  }
  send_waiting(n, &send);
  neighbour_put(n);
}

void ndisc_recv_redirect(dpmod* mod, sk_buff* skb) {
  static const char fn[] = "ndisc_recv_redirect";
  datapipe* dp = mod->dp;
  ip6_ndisc_ctx* c = ctx_of(mod);
  const u8* ip = skb_network_header(skb);
  const u8* icmp = ip + 40;
  const u32 len = get_be16(ip + 4);
  // The fixed part is 40 bytes: the 8-byte header, the 16-byte target and the 16-byte destination.
  // It also keeps len - 40 below from wrapping.
  if (len < 40) return drop(mod, skb);
  const u8* src = ip + 8;
  const u8* target = icmp + 8;
  const u8* dest = icmp + 24;
  char a[DP_ADDRSTR_LEN], b[DP_ADDRSTR_LEN], h[DP_ADDRSTR_LEN];
  if (!linklocal(src)) return refuse(mod, skb, "%s: saddr not linklocal", fn);
  if (ip[7] != 255) return refuse(mod, skb, "%s: hop limit != 255", fn);
  if (icmp[1] != 0) return refuse(mod, skb, "%s: code != 0", fn);
  if (dest[0] == 0xFF) return refuse(mod, skb, "%s: icmp destination %s is multicast", fn, ip6addr2str_buf(dest, a));
  if (ip6_addr_is_own(dp, dest)) return drop(mod, skb);
  // This returns a reference, so each exit from here on has to put `d` back.
  ip6_destination* d = destination_find(c, dest);
  if (!d) return refuse(mod, skb, "%s: icmp destination %s not found", fn, ip6addr2str_buf(dest, a));
  u8 hop[16], hopmac[6];
  bool has_hop = false;
  {
    // The next hop can be replaced as soon as the lock is released, so its address and MAC are
    // copied out for the checks and the message below.
    SpinLockBh g(c->lock);
    if (ip6_neighbour* old = d->neighbour) {
      memcpy(hop, old->addr, 16);
      memcpy(hopmac, old->mac, 6);
      has_hop = true;
    }
  }
  if (!has_hop) {
    destination_put(d);
    return refuse(mod, skb, "%s: no first-hop router for destination %s ???", fn, ip6addr2str_buf(dest, a));
  }
  // Only the router currently used for this destination may redirect it.
  if (memcmp(hop, src, 16)) {
    destination_put(d);
    char m[20];
    snprintf(m, sizeof m, "%02x:%02x:%02x:%02x:%02x:%02x", hopmac[0], hopmac[1], hopmac[2], hopmac[3], hopmac[4],
             hopmac[5]);
    return refuse(mod, skb, "%s: %s is not first-hop router for %s (first-hop router is %s (LLA %s))", fn,
                  ip6addr2str_buf(src, a), ip6addr2str_buf(dest, b), ip6addr2str_buf(hop, h), m);
  }
  // A target equal to the destination says that the destination is itself on the link. Otherwise
  // the target is a better router, which must be named by its link-local address.
  const bool onlink = !memcmp(target, dest, 16);
  if (!linklocal(target) && !onlink) {
    destination_put(d);
    return refuse(mod, skb, "%s: icmp target %s not okay (dest %s)", fn, ip6addr2str_buf(target, a),
                  ip6addr2str_buf(dest, b));
  }
  const u8* opts[IP6_NDISC_OPT_SLOTS];
  if (parse_options(opts, icmp + 40, len - 40) < 0) {
    destination_put(d);
    return refuse_options(mod, skb, fn);
  }
  const u8* tlla = opt_mac(opts[kOptTlla]);
  u8 t[16];
  memcpy(t, target, 16);
  sk_buff_head send;
  __skb_queue_head_init(&send);
  bool solicit = false;
  ip6_neighbour* n;
  {
    SpinLockBh g(c->lock);
    bool created = false;
    n = neighbour_add_nolock(c, t, NEIGH_ADD_LEARNED, &created);
    // With a MAC the entry is learned at once. A new entry without one gets its timer here and a
    // solicitation after unlocking; an existing entry without one is left as it is.
    if (n && tlla) {
      learn_nolock(n, tlla, &send);
    } else if (n && created) {
      neigbour_set_timer_for_state(n);
      solicit = true;
    }
  }
  skb_free(skb);
  if (!n) {
    if (ip6_ndisc_msg_allowed(c, false)) dpmod_errmsg(mod, "%s: neighbour_add %s failed", fn, ip6addr2str_buf(t, a));
    destination_put(d);
    return;
  }
  if (solicit) neighbour_send_ns(n);
  send_waiting(n, &send);
  // Only a redirect to another router needs a router entry. If adding it fails, that is just
  // reported, and the destination is still pointed at the neighbour.
  if (!onlink && !link_router(c, t, n) && ip6_ndisc_msg_allowed(c, false))
    dpmod_errmsg(mod, "%s: router_add %s failed", fn, ip6addr2str_buf(t, a));
  {
    SpinLockBh g(c->lock);
    // A collection may have taken the entry meanwhile: it is then ours
    // alone and goes with our reference.
    destination_set_neighbour(d, n);
  }
  // The destination holds its own reference to the neighbour, so the one from the add goes back
  // here.
  neighbour_put(n);
  destination_put(d);
}

// --- advertisement sender -------------------------------------------------------------

void neighbour_send_na(dpmod* mod, ip6_neighbour* n, const u8* target, int override) {
  datapipe* dp = mod->dp;
  static const u8 kAllNodes[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  static const u8 kAllNodesMac[6] = {0x33, 0x33, 0, 0, 0, 0x01};
  u8 dst[16], dmac[6];
  if (n) {
    // Address and MAC are copied under the lock because the MAC may change at any time outside it;
    // the packet is then built from the copies.
    SpinLockBh g(n->lock);
    memcpy(dst, n->addr, 16);
    memcpy(dmac, n->mac, 6);
  } else {
    memcpy(dst, kAllNodes, 16);
    memcpy(dmac, kAllNodesMac, 6);
  }
  // 72 bytes are the 40-byte IPv6 header and 32 of ICMPv6: 24 fixed and one 8-byte link-layer
  // option.
  sk_buff* skb = ip6_ndisc_alloc_packet(mod, 72, dmac);
  if (!skb) return;
  u8* icmp = skb->data + mod->encaplen + 40;
  icmp[0] = 136;
  // S is set only when answering a known neighbour, so with override the byte is 0x60 for a
  // neighbour and 0x20 for all nodes.
  icmp[4] = u8((n ? kFlagS : 0) | (override ? kFlagO : 0));
  memcpy(icmp + 8, target, 16);
  icmp[24] = kOptTlla;
  icmp[25] = 1;
  dp_get_macaddr(dp, icmp + 26);
  ip6_ndisc_finish_icmpv6(mod, skb, 32, target, dst);
  static const u8 kZero[6] = {};
  // An entry without a MAC yet gives an all-zero Ethernet destination. Such a packet takes the
  // module's own send slot instead of going straight to the pipe.
  if (!memcmp(dmac, kZero, 6)) return ip6_ndisc_snd_packet(mod, skb);
  dpmod_snd_packet(mod, skb);
}

// --- duplicate address detection --------------------------------------------------------

int ip6_neigh_send_dad(dpmod* mod, u32* counter, const u8* addr) {
  // Both group addresses take the last three bytes of the probed address: one ending in 33:4455 is
  // probed at MAC 33:33:ff:33:44:55 and at ff02::1:ff33:4455.
  const u8 dmac[6] = {0x33, 0x33, 0xFF, addr[13], addr[14], addr[15]};
  u8 dst[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF};
  memcpy(dst + 13, addr + 13, 3);
  // From the unspecified source a probe carries no link-layer option.
  sk_buff* skb = ip6_ndisc_alloc_packet(mod, 64, dmac);
  if (!skb) return -1;
  u8* icmp = skb->data + mod->encaplen + 40;
  icmp[0] = 135;
  memcpy(icmp + 8, addr, 16);
  static const u8 kUnspecified[16] = {};
  ip6_ndisc_finish_icmpv6(mod, skb, 24, kUnspecified, dst);
  // Counted only once a packet exists, so a failed allocation does not use up one of the probes.
  add1(*counter);
  dpmod_snd_packet(mod, skb);
  return 0;
}

int ip6_neigh_setup_dadtimer(ip6_ndisc_ctx* c, u32 msecs) {
  return ctimer_setup_internal(nullptr, &c->dad_timer, CTIMER_KIND_DPTIMER, 0, msecs, 1000,
                               reinterpret_cast<ctimer_func>(ip6_neigh_dad_timeout), c, nullptr, nullptr) < 0
             ? -1
             : 0;
}

namespace {

// The flag is set before the notifier runs, so whoever it calls already finds the address usable.
void dad_done(dpmod* mod) {
  dp_set_ip6opt(mod->dp, DP_IP6OPT_LL_USABLE, true);
  dp_call_notifier(mod->dp, DP_IPV6_LLDAD_OK);
}

}  // namespace

// Runs when a probe's waiting time has passed. With DupAddrDetectTransmits 2, start sends the
// first probe, the first expiry sends the second and re-arms, and the second expiry finishes. If a
// probe cannot be sent or the timer not armed, detection ends here too, since nothing would wake
// it again.
void ip6_neigh_dad_timeout(void* arg1, void*, void*) {
  auto* c = static_cast<ip6_ndisc_ctx*>(arg1);
  dpmod* mod = c->instance;
  if (ld(c->dad_sent) < c->DupAddrDetectTransmits) {
    u8 ll[16], remote[16];
    dp_get_ipv6_linklocal(mod->dp, ll, remote);
    if (ip6_neigh_send_dad(mod, &c->dad_sent, ll) == 0 && ip6_neigh_setup_dadtimer(c, c->RetransTimer) == 0) return;
  }
  dad_done(mod);
}

void ip6_ndisc_lldad_start(dpmod* mod) {
  ip6_ndisc_ctx* c = ctx_of(mod);
  datapipe* dp = mod->dp;
  // Reset before the first probe, because sending counts up from here and the timer compares the
  // result with the limit.
  put(c->dad_sent, 0);
  if (c->DupAddrDetectTransmits == 0) {
    ctimer_unsetup_internal(&c->dad_timer, CTIMER_KIND_DPTIMER);
    return dad_done(mod);
  }
  // Tentative before the probe leaves, so that an answer to it is judged
  // as one.
  dp_set_ip6opt(dp, DP_IP6OPT_LL_USABLE, false);
  u8 ll[16], remote[16];
  dp_get_ipv6_linklocal(dp, ll, remote);
  if (ip6_neigh_send_dad(mod, &c->dad_sent, ll) == 0 && ip6_neigh_setup_dadtimer(c, c->DadInitRetransTimer) == 0)
    return;
  dad_done(mod);
}

// Tunnel mode returns with timer, counter and flag untouched. Otherwise the address is left marked
// usable, without the notifier that a finished detection sends.
void ip6_ndisc_lldad_stop(dpmod* mod) {
  ip6_ndisc_ctx* c = ctx_of(mod);
  if (dp_ip6_mode_is_tunnel(mod->dp)) return;
  ctimer_unsetup_internal(&c->dad_timer, CTIMER_KIND_DPTIMER);
  put(c->dad_sent, 0);
  dp_set_ip6opt(mod->dp, DP_IP6OPT_LL_USABLE, true);
}

// Reports the conflict and leaves the reaction to the notifier's receivers: the DAD timer and the
// usable flag are not touched here. The notifier is called even when the message is suppressed.
void ndisc_linklocal_is_duplicate(dpmod* mod, const u8* opt) {
  datapipe* dp = mod->dp;
  u8 ll[16], remote[16];
  dp_get_ipv6_linklocal(dp, ll, remote);
  char a[DP_ADDRSTR_LEN];
  if (ip6_ndisc_msg_allowed(ctx_of(mod), false)) {
    if (opt)
      dpmod_errmsg(mod, "DAD: %s duplicate (owned by %s)", ip6addr2str_buf(ll, a), ethaddr2str(opt + 2));
    else
      dpmod_errmsg(mod, "DAD: %s duplicate", ip6addr2str_buf(ll, a));
  }
  dp_call_notifier(dp, DP_IPV6_ADDR_DUPLICATE);
}
