// ip6_addrconf: stateless autoconfiguration on links without neighbour
// discovery. Solicits routers once a second while the IPv6 control wants
// address configuration, takes every advertisement that passes its checks
// and reports DNS servers, NAT64 prefixes, the MTU and one global address
// to the control's sinks; addrconf ok once the wanted items were seen,
// addrconf error when the solicitations ran out.
#include "ipv6/ip6_addrconf.h"

#include <cstring>

#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv6/ip6ctl_sinks.h"
#include "ipv6/ipv6_ops.h"
#include "platform/spinlock.h"
#include "support/cratelimit.h"
#include "support/ctimer.h"

// Advertisement items (bits of items seen and items needed).
enum : u32 {
  RA_ITEM_TAKEN = 1,
  RA_ITEM_ADDR = 2,
  RA_ITEM_MTU = 4,
  RA_ITEM_DNS = 8,
};

struct ip6_addrconf_ctx {
  dpmod* instance;
  u32 rs_interval;     // s after a solicitation went out
  u32 retry_interval;  // s after one could not be built
  u32 rs_limit;        // addrconf error once more than this many went out
  u32 started;
  u32 items_seen;
  u32 items_needed;
  ctimer* rs_timer;
  u32 rs_sent;
  // A remote host can make the receiver log once per packet.
  struct cratelimit msgrate;
};

const u8 plc2prefixlen[IP6_PREF64_PLCS] = {96, 64, 56, 48, 40, 32};

namespace {

constexpr const char kRecvRa[] = "ndisc_recv_ra";
constexpr u8 kIcmpv6 = 58;
constexpr u8 kRouterSolicitation = 133;
constexpr u8 kRouterAdvertisement = 134;
constexpr u32 kRaFixed = 16;  // ICMPv6 header and the advertisement's fixed part
constexpr u16 kMtuMin = 1280, kMtuMax = 9000;
// Option types the receiver reads.
enum : u8 {
  OPT_PREFIX = 3,
  OPT_MTU = 5,
  OPT_RDNSS = 25,
  OPT_PREF64 = 38,
};
constexpr u32 kPrefixOptLen = 32;
constexpr u32 kDnsMax = 3;

u32 ld(const u32& w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); }
void put(u32& w, u32 v) { __atomic_store_n(&w, v, __ATOMIC_RELAXED); }
void set_bits(u32& w, u32 v) { __atomic_fetch_or(&w, v, __ATOMIC_RELAXED); }
u32 add1(u32& w) { return __atomic_add_fetch(&w, 1, __ATOMIC_RELAXED); }

ip6_addrconf_ctx* ctx_of(dpmod* mod) { return static_cast<ip6_addrconf_ctx*>(mod->ctx); }

bool complete(const ip6_addrconf_ctx* c) {
  const u32 needed = ld(c->items_needed);
  return (needed & ld(c->items_seen)) == needed;
}

bool msg_allowed(dpmod* mod, ip6_addrconf_ctx* c) {
  spin_lock_bh(&mod->lock);
  const int ok = cratelimit(&c->msgrate);
  spin_unlock_bh(&mod->lock);
  return ok;
}

bool link_local(const u8* a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }
bool unique_local(const u8* a) { return (a[0] & 0xFE) == 0xFC; }

// --- solicitations ----------------------------------------------------------

void rs_timeout(void* arg1, void* arg2, void* arg3);

int setup_rstimer(ip6_addrconf_ctx* c, u32 secs) {
  return ctimer_setup_internal(nullptr, &c->rs_timer, CTIMER_KIND_DPTIMER, 0, secs, 1,
                               reinterpret_cast<ctimer_func>(rs_timeout), c, nullptr, nullptr) < 0
             ? -1
             : 0;
}

int send_rs(ip6_addrconf_ctx* c) {
  dpmod* mod = c->instance;
  if (!mod) return -1;
  datapipe* dp = mod->dp;
  const u32 L = mod->encaplen;
  const u32 pad = L % 4;
  sk_buff* skb = skb_alloc(L + 48 + pad);
  if (!skb) return -1;
  // The bytes in front of the link header put the IPv6 header on a
  // 4-byte boundary.
  if (pad && !(skb = skb_resize(skb, -int(pad), 0))) return -1;
  u8* p = skb->data;
  if (L) memset(p, 0, L);
  if (L && mod->pkttype == DP_PKTTYPE_ETHER) {
    static const u8 kAllRoutersMac[6] = {0x33, 0x33, 0, 0, 0, 0x02};
    memcpy(p, kAllRoutersMac, 6);
    dp_get_macaddr(dp, p + 6);
    put_be16(p + 12, 0x86DD);
  }
  u8* ip = p + L;
  put_be32(ip, 0x60000000u);
  put_be16(ip + 4, 8);
  ip[6] = kIcmpv6;
  ip[7] = 255;
  u8 remote[16];
  dp_get_ipv6_linklocal(dp, ip + 8, remote);
  static const u8 kAllRouters[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
  memcpy(ip + 24, kAllRouters, 16);
  u8* rs = ip + 40;
  rs[0] = kRouterSolicitation;
  rs[1] = 0;
  put_be16(rs + 2, 0);
  put_be32(rs + 4, 0);
  put_be16(rs + 2, u16(~dp_csum_fold(dp_csum_partial(rs, 8, dp_csum_ipv6_pseudo(ip, 8, kIcmpv6)))));
  skb->protocol = cpu_to_be16(0x86DD);
  skb_set_network_header(skb, int(L));
  skb_set_transport_header(skb, int(L + 40));
  DP_PACKET_CB(skb)->l4proto = kIcmpv6;
  dpmod_snd_packet(mod, skb);
  add1(c->rs_sent);
  return setup_rstimer(c, c->rs_interval);
}

void rs_timeout(void* arg1, void*, void*) {
  ip6_addrconf_ctx* c = static_cast<ip6_addrconf_ctx*>(arg1);
  dpmod* mod = c->instance;
  if (!mod || complete(c)) return;
  if (ld(c->rs_sent) > c->rs_limit) {
    dp_call_notifier(mod->dp, DP_IPV6_ADDRCONF_ERROR);
    return;
  }
  if (send_rs(c) < 0) setup_rstimer(c, c->retry_interval);
}

// --- option walks -------------------------------------------------------------

// The options of an area: a length byte of 0 or an option running past the
// end is malformed (-1); type 0 ends the walk (0). Calls fn(option, its
// length in bytes) for each option before the end; fn returns false to
// stop.
template <typename F>
int walk_options(const u8* opts, u32 len, F fn) {
  const u8* p = opts;
  const u8* end = opts + len;
  while (end - p > 2) {
    const u32 olen = u32(p[1]) * 8;
    if (olen == 0 || olen > u32(end - p)) return -1;
    if (p[0] == 0) return 0;
    if (!fn(p, olen)) return 0;
    p += olen;
  }
  return 0;
}

// --- the advertisement ----------------------------------------------------------

void drop(dpmod* mod, sk_buff* skb) { dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_IP6_NDISC); }

void ndisc_recv_ra(dpmod* mod, sk_buff* skb) {
  ip6_addrconf_ctx* c = ctx_of(mod);
  datapipe* dp = mod->dp;
  const u8* ip = skb_network_header(skb);
  const u8* ra = ip + 40;
  const u8* end = skb->data + skb->len;
  // The message is what the payload length says; bytes behind it are not
  // part of it, and a message cut short is not read.
  const u32 msglen = get_be16(ip + 4);
  if (msglen < kRaFixed || msglen > u32(end - ra)) return drop(mod, skb);
  if (!dp_csum_ipv6_ok(ip, ra, msglen, kIcmpv6)) return drop(mod, skb);

  if (!link_local(ip + 8)) {
    if (msg_allowed(mod, c)) dpmod_errmsg(mod, "%s: src-addr (%s): not link local", kRecvRa, ip6addr2str(ip + 8));
    return drop(mod, skb);
  }
  if (ip[7] != 255) {
    if (msg_allowed(mod, c)) dpmod_errmsg(mod, "%s: hop limit != 255", kRecvRa);
    return drop(mod, skb);
  }
  if (ra[1] != 0) {
    if (msg_allowed(mod, c)) dpmod_errmsg(mod, "%s: code != 0", kRecvRa);
    return drop(mod, skb);
  }
  const u8* opts = ra + kRaFixed;
  const u32 optlen = msglen - kRaFixed;
  // The last option of each type the receiver uses, with its length.
  struct Last {
    const u8* opt = nullptr;
    u32 len = 0;
  } prefix, mtu, rdnss, pref64;
  const int rc = walk_options(opts, optlen, [&](const u8* o, u32 olen) {
    Last* l = o[0] == OPT_PREFIX ? &prefix : o[0] == OPT_MTU ? &mtu : o[0] == OPT_RDNSS ? &rdnss
            : o[0] == OPT_PREF64 ? &pref64 : nullptr;
    if (l) *l = {o, olen};
    return true;
  });
  if (rc < 0) {
    if (msg_allowed(mod, c)) dpmod_errmsg(mod, "%s: parse_options failed", kRecvRa);
    dpmod_attack_event(mod, 6);
    return drop(mod, skb);
  }

  set_bits(c->items_seen, RA_ITEM_TAKEN);
  if (ra[4]) WRITE_ONCE(dp->ipv6_hoplimit, ra[4]);
  dpmod_ip6_got_begin(mod, ip6ctl_module_addrconf);

  memset(dp->ipv6.ra_dns, 0, sizeof dp->ipv6.ra_dns);
  if (const u8* o = rdnss.opt) {
    // The addresses are whole 16-byte blocks behind the 8-byte head; the
    // bytes of a partial block are none.
    const u32 n = (rdnss.len - 8) / 16;
    const u32 lifetime = get_be32(o + 4);
    for (u32 i = 0; i < n && i < kDnsMax; ++i) {
      memcpy(dp->ipv6.ra_dns[i], o + 8 + 16 * i, 16);
      dpmod_ip6_got_dnsserver(mod, ip6ctl_module_addrconf, o + 8 + 16 * i, lifetime);
      set_bits(c->items_seen, RA_ITEM_DNS);
    }
  }
  dp_call_notifier(dp, DP_IPV6_DNSSERVER);

  if (pref64.opt) ip6_pref64_handle_options(mod, opts, optlen);
  dpmod_ip6_got_commit(mod, ip6ctl_module_addrconf);

  if (const u8* o = mtu.opt) {
    const u16 value = u16(get_be32(o + 4));
    if (value >= kMtuMin && value <= kMtuMax) {
      set_bits(c->items_seen, RA_ITEM_MTU);
      dpmod_ip6_got_mtu(mod, ip6ctl_module_addrconf, value);
    } else if (msg_allowed(mod, c)) {
      dpmod_errmsg(mod, "mtu %u out of range, ignored", unsigned(value));
    }
  }

  dp_set_ip6opt(dp, DP_IP6OPT_RA_M, ra[5] & 0x80);
  dp_set_ip6opt(dp, DP_IP6OPT_RA_O, ra[5] & 0x40);
  dp_set_ip6opt(dp, DP_IP6OPT_RA_RECEIVED, true);

  if (prefix.opt) {
    walk_options(opts, optlen, [&](const u8* o, u32 olen) {
      // Only a prefix option of its own size has the fields read here.
      if (o[0] != OPT_PREFIX || olen != kPrefixOptLen) return true;
      const u8 plen = o[2];
      if (plen != 64) {
        if (msg_allowed(mod, c)) dpmod_errmsg(mod, "%s: prefix with long length %d", kRecvRa, int(plen));
        return true;
      }
      const u8* p = o + 16;
      const u32 valid = get_be32(o + 4), preferred = get_be32(o + 8);
      if (link_local(p) || unique_local(p) || !(o[3] & 0x40) || !valid || !preferred) return true;
      u8 addr[16], remote[16];
      dp_get_ipv6_linklocal(dp, addr, remote);
      memcpy(addr, p, 8);
      dpmod_ip6_got_addr(mod, ip6ctl_module_addrconf, addr, 64, valid, preferred);
      set_bits(c->items_seen, RA_ITEM_ADDR);
      return false;
    });
  }

  if (complete(c)) dp_call_notifier(dp, DP_IPV6_ADDRCONF_OK);
  skb_free(skb);
}

// --- slots and handlers ---------------------------------------------------------

void ip6_addrconf_rcv_packet(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  ip6_addrconf_ctx* c = ctx_of(mod);
  if (dp_ip6_mode_is_tunnel(dp) || READ_ONCE(dp->ip6_addrconf) != c || !c || !ld(c->started))
    return dpmod_rcv_packet(mod, skb);
  if (skb->network_header == DP_HDR_UNSET) skb_set_network_header(skb, int(mod->encaplen));
  const u8* ip = skb_network_header(skb);
  const u8* end = skb->data + skb->len;
  if (ip < skb->data || end - ip < 41) return dpmod_rcv_packet(mod, skb);
  if (skb->transport_header == DP_HDR_UNSET) {
    u8 nh = ip[6];
    const int off = ip6_skip_exthdr(skb, int(ip - skb->data) + 40, &nh);
    if (off >= 0) skb_set_transport_header(skb, off);
  }
  if (ip[6] != kIcmpv6 || ip[40] != kRouterAdvertisement) return dpmod_rcv_packet(mod, skb);
  ndisc_recv_ra(mod, skb);
}

void ip6_addrconf_start(dpmod* mod) {
  ip6_addrconf_ctx* c = ctx_of(mod);
  put(c->started, 1);
  put(c->items_seen, 0);
  put(c->rs_sent, 0);
  if (send_rs(c) < 0) setup_rstimer(c, c->retry_interval);
}

void ip6_addrconf_stop(dpmod* mod) {
  ip6_addrconf_ctx* c = ctx_of(mod);
  ctimer_unsetup_internal(&c->rs_timer, CTIMER_KIND_DPTIMER);
  put(c->items_seen, 0);
  put(c->items_needed, 0);
  put(c->rs_sent, 0);
  put(c->started, 0);
}

void ip6_addrconf_disconnected(dpmod* mod) { ip6_addrconf_stop(mod); }

// No duplicate address detection on these links: the link-local address is
// usable at once.
void ip6_addrconf_lldad_start(dpmod* mod) {
  dp_set_ip6opt(mod->dp, DP_IP6OPT_LL_USABLE, true);
  dp_call_notifier(mod->dp, DP_IPV6_LLDAD_OK);
}

void ip6_addrconf_set_ra_needed(dpmod* mod, u32 items) { put(ctx_of(mod)->items_needed, items | RA_ITEM_TAKEN); }

int ip6_addrconf_attach(dpmod* mod) {
  ip6_addrconf_ctx* c = ctx_of(mod);
  c->rs_interval = 1;
  c->retry_interval = 4;
  c->rs_limit = 3;
  cratelimit_setup(&c->msgrate, 1, 1, 10);
  dpmod_register_notifier(mod, DP_EVENT_DISCONNECTED, ip6_addrconf_disconnected);
  dpmod_register_notifier(mod, DP_EVENT_LLDAD_START, ip6_addrconf_lldad_start);
  dpmod_register_notifier(mod, DP_EVENT_ADDRCONF_START, ip6_addrconf_start);
  dpmod_register_notifier(mod, DP_EVENT_ADDRCONF_STOP, ip6_addrconf_stop);
  dpmod_ip6_register_set_ra_needed(mod, ip6_addrconf_set_ra_needed);
  c->instance = mod;
  WRITE_ONCE(mod->dp->ip6_addrconf, c);
  return 0;
}

void ip6_addrconf_detach(dpmod* mod) {
  ip6_addrconf_ctx* c = ctx_of(mod);
  // The context goes with the instance: the timer must not run after this.
  ctimer_free_internal(&c->rs_timer, CTIMER_KIND_DPTIMER);
  dpmod_ip6_register_set_ra_needed(mod, nullptr);
  c->instance = nullptr;
  WRITE_ONCE(mod->dp->ip6_addrconf, static_cast<ip6_addrconf_ctx*>(nullptr));
}

dp_module_struct ip6_addrconf_module = {
    .name = "ip6_addrconf",
    .ctxsize = sizeof(ip6_addrconf_ctx),
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
    .attach = ip6_addrconf_attach,
    .detach = ip6_addrconf_detach,
    .flush = nullptr,
    .snd_packet = nullptr,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = ip6_addrconf_rcv_packet,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

void report_pref64(void* arg, const u8* prefix, u32 prefixlen, u32 lifetime) {
  dpmod_ip6_got_pref64(static_cast<dpmod*>(arg), prefix, prefixlen, lifetime, 1);
}

}  // namespace

int ip6_pref64_walk(const u8* opts, u32 len, ip6_pref64_fn fn, void* arg) {
  return walk_options(opts, len, [&](const u8* o, u32 olen) {
    if (o[0] != OPT_PREF64 || olen != 16) return true;
    const u16 field = get_be16(o + 2);
    const u32 plc = field & 7;
    if (plc >= IP6_PREF64_PLCS) return true;
    u8 prefix[16] = {};
    memcpy(prefix, o + 4, 12);
    fn(arg, prefix, plc2prefixlen[plc], u32(field & ~7u));
    return true;
  });
}

int ip6_pref64_handle_options(dpmod* mod, const u8* opts, u32 len) {
  return ip6_pref64_walk(opts, len, report_pref64, mod);
}

dp_module_struct* ip6_addrconf_module_desc = &ip6_addrconf_module;
