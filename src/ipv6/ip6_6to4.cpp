// The IPv6-over-IPv4 tunnel modules "ip6_6to4" (IPv6 chain: encapsulates
// into protocol 41 and injects into the IPv4 chain) and "ip_6to4" (IPv4
// chain: takes protocol 41 out, strips the IPv4 header and injects into the
// IPv6 chain), with the one state both halves share: 6to4 through the
// anycast relay, 6rd, a static 6in4 tunnel and a tunnel broker.
//
// The packet paths read only lockless words of the state (mode, connected,
// the remote IPv4 address and the 6rd words for the source check); the
// owner's calls, the IPv6 control's notifiers and the refresh timer write
// them. Everything else of the state is touched only by those.
//
// A received protocol-41 packet is taken only from a source that may speak
// for the tunnel: the remote end of a static or broker tunnel; in 6rd the
// border relay or the IPv4 address that an inner 6rd source stands for; in
// 6to4 any relay (relays answer from their own addresses), unless the inner
// source is a 2002::/16 address of another IPv4 address than the outer one.
#include "ipv6/ip6_6to4.h"

#include <cstring>

#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv6/ip6ctl_sinks.h"
#include "ipv6/ipv6_ops.h"
#include "platform/random.h"
#include "platform/sched.h"
#include "platform/smp.h"
#include "support/ctimer.h"

namespace {

constexpr u8 kProtoIpv6InIpv4 = 41;
constexpr u8 kProtoFragment = 44;
constexpr u32 kRefreshSecs = 600;
constexpr u32 kAnycastRelay = 0xC0586301;  // 192.88.99.1

int sixto4_attach(dpmod* mod);
void sixto4_detach(dpmod* mod);
void sixto4_snd_packet(dpmod* mod, sk_buff* skb);
void sixto4_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
int sixto4_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag);
void sixto4_rcv_packet(dpmod* mod, sk_buff* skb);
int sixto4_rcv_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag);

dp_module_struct ip6_6to4_module = {
    .name = "ip6_6to4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
    .attach = sixto4_attach,
    .detach = sixto4_detach,
    .snd_packet = sixto4_snd_packet,
    .snd_frag = sixto4_snd_frag,
    .snd_fragquery = sixto4_snd_fragquery,
};

dp_module_struct ip_6to4_module = {
    .name = "ip_6to4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = sixto4_attach,
    .detach = sixto4_detach,
    .rcv_packet = sixto4_rcv_packet,
    .rcv_fragquery = sixto4_rcv_fragquery,
};

}  // namespace

dp_module_struct* ip6_6to4_module_desc = &ip6_6to4_module;
dp_module_struct* ip_6to4_module_desc = &ip_6to4_module;

namespace {

ip6_6to4_state* st_of(datapipe* dp) { return __atomic_load_n(&dp->ip6_6to4, __ATOMIC_ACQUIRE); }
const char* name_of(const datapipe* dp) { return dp->name ? dp->name : ""; }
be32 own_ipv4(const datapipe* dp) { return be32(__atomic_load_n(reinterpret_cast<const u32*>(&dp->snd4.ipaddr), __ATOMIC_RELAXED)); }
be32 remote_ipv4(const ip6_6to4_state* st) { return be32(u32(st->remote4)); }

bool is_private(u32 a) {
  return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168);
}

void copy16(u8* out, const u8* in) {
  if (in)
    memcpy(out, in, 16);
  else
    memset(out, 0, 16);
}

// The first `len` bits of `in` (at most 128), the rest cleared.
void copy_masked(u8* out, const u8* in, u32 len) {
  copy16(out, in);
  if (len > 128) len = 128;
  for (u32 i = len; i < 128; i++) out[i / 8] &= u8(~(0x80u >> (i % 8)));
}

// Sets `n` bits (n <= 32) of `value`'s low end into `out` from bit `at` on.
void put_bits(u8* out, u32 at, u32 n, u32 value) {
  for (u32 i = 0; i < n; i++) {
    const u32 bit = (value >> (n - 1 - i)) & 1;
    const u32 pos = at + i;
    if (bit) out[pos / 8] |= u8(0x80u >> (pos % 8));
  }
}

void interface_id(datapipe* dp, u8* out8) {
  u8 m[6];
  dp_get_macaddr(dp, m);
  const u8 id[8] = {u8(m[0] | 0x02), m[1], m[2], 0xFF, 0xFE, m[3], m[4], m[5]};
  memcpy(out8, id, 8);
}

void stop_timer(ip6_6to4_state* st) { ctimer_unsetup_internal(&st->timer, CTIMER_KIND_DPTIMER); }

void report_mtu(ip6_6to4_state* st, dpmod* mod6) {
  const u32 v4 = dp_get_snd_mtu(mod6->dp);
  const u32 mtu = v4 > 1280 + 20 ? v4 - 20 : 1280;
  (void)st;
  dpmod_ip6_got_mtu(mod6, ip6ctl_module_6to4, mtu);
}

void refresh_timer(void* arg1, void*, void*);

void refresh(ip6_6to4_state* st) {
  dpmod* mod6 = st->mod6;
  datapipe* dp = mod6->dp;
  report_mtu(st, mod6);
  if (dpmodchain_get_connstatus(&dp->ipv6chain) != DP_CONN_CONNECTED) dpmodchain_connected(&dp->ipv6chain);
  if (u32(st->mode) != IP6_6TO4_6RD) {
    if (st->pdlen == 64 && memcmp(st->pd, st->local6, 8) == 0) dp_set_ipv6_pd_prefix_shared(dp, 1);
    dpmod_ip6_got_addr(mod6, ip6ctl_module_6to4, st->local6, 64, u32(st->valid), u32(st->preferred));
  }
  dpmod_ip6_got_prefix(mod6, ip6ctl_module_6to4, st->pd, st->pdlen, u32(st->valid), u32(st->preferred));
  memcpy(dp->ipv6.remote, st->remote6, 16);
  dpmod_ip6_bound(mod6, ip6ctl_module_6to4);
  if (st->refresh) {
    if (dptimer_setup(&st->timer, 0, st->refresh, 1, refresh_timer, st, nullptr, nullptr) < 0)
      dpmod_errmsg(mod6, "setup_timer failed, no refresh of prefixes");
  } else {
    stop_timer(st);
  }
}

void refresh_timer(void* arg1, void*, void*) {
  auto* st = static_cast<ip6_6to4_state*>(arg1);
  if (st->mod6 && u32(st->connected)) refresh(st);
}

// 6rd: the delegated prefix is the 6rd prefix followed by the low
// (suffix length) bits of the IPv4 address.
void form_6rd(ip6_6to4_state* st, u32 a) {
  copy_masked(st->pd, st->prefix6rd, st->prefixlen6rd);
  const u32 n = st->suffixlen;
  if (n) put_bits(st->pd, st->prefixlen6rd, n, n == 32 ? a : a & ((1u << n) - 1));
  st->pdlen = u32(st->prefixlen6rd) + n;
  memcpy(st->local6, st->pd, 8);
}

void connect(datapipe* dp, dpmod* caller) {
  ip6_6to4_state* st = st_of(dp);
  if (!st || !st->mod4 || !st->mod6) {
    dpenv_errmsg("6to4_connect: %s: modules not attached", name_of(dp));
    return;
  }
  if (dpmodchain_get_connstatus(&dp->ipv4chain) != DP_CONN_CONNECTED) {
    dpmod_errmsg(caller ? caller : st->mod6, "dpmod_ip6_6to4_connect: IPv4 not connected");
    return;
  }
  st->connected = 0;
  stop_timer(st);
  const u32 mode = st->mode;
  const u32 a = be32_to_cpu(own_ipv4(dp));
  if (is_private(a) && mode != IP6_6TO4_6RD) {
    dpmod_errmsg(st->mod6, "private address (%s) not usable for tunnel", ipaddr2str(own_ipv4(dp)));
    return;
  }
  switch (mode) {
    case IP6_6TO4_ANYCAST:
      memset(st->local6, 0, 16);
      put_be16(st->local6, 0x2002);
      put_be32(st->local6 + 2, a);
      put_be16(st->local6 + 6, 0x8000);
      memset(st->pd, 0, 16);
      memcpy(st->pd, st->local6, 6);
      st->pdlen = 56;
      break;
    case IP6_6TO4_6RD:
      form_6rd(st, a);
      break;
    case IP6_6TO4_STATIC:
    case IP6_6TO4_BROKER:
      break;
    default:
      return;
  }
  if (mode == IP6_6TO4_ANYCAST || mode == IP6_6TO4_6RD) interface_id(dp, st->local6 + 8);
  st->connected = 1;
  refresh(st);
}

// Runs the connect when the parameters arrive while IPv4 is already up.
void connect_if_up(datapipe* dp, ip6_6to4_state* st) {
  if (st->mod4 && dpmodchain_get_connstatus(&dp->ipv4chain) == DP_CONN_CONNECTED) connect(dp, st->mod4);
}

void set_mode(ip6_6to4_state* st, u32 mode, be32 remote, s32 valid, s32 preferred, u32 refresh_secs) {
  st->mode = mode;
  st->remote4 = u32(remote);
  st->valid = valid;
  st->preferred = preferred;
  st->refresh = refresh_secs;
}

// ---------------------------------------------------------------------------
// Encapsulation.

// Identifications: 16 random bits each, from a generator of each
// processor's own (as the kernel's prandom), seeded from the random
// generator and seeded again every 65536 identifications, so that a packet
// takes neither the random generator's lock nor a cipher block's time.
// Preemption is off while a processor uses its generator.
struct id_gen {
  u64 state;
  u64 bits;   // the rest of the last output, 16 bits an identification
  u32 nbits;  // identifications left in it
  u32 until_seed;
};
DEFINE_PER_CPU(id_gen, sixto4_ids);

u16 next_id() {
  preempt_disable();
  id_gen* g = this_cpu_ptr(&sixto4_ids);
  if (!g->nbits) {
    if (!g->until_seed) {
      get_random_bytes(&g->state, sizeof g->state);
      g->until_seed = 65536 / 4;
    }
    g->until_seed--;
    // splitmix64
    u64 z = (g->state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    g->bits = z ^ (z >> 31);
    g->nbits = 4;
  }
  const u16 id = u16(g->bits);
  g->bits >>= 16;
  g->nbits--;
  preempt_enable();
  return id;
}

void encapsulate(dpmod* mod, sk_buff* skb, ip6_6to4_state* st) {
  if (!u32(st->connected)) {
    dpmod_snd_packet_drop(mod, skb, DP_DROP_NOT_ACTIVE);
    return;
  }
  const u32 E = mod->encaplen;
  // The link header moves in front of the new IPv4 header: a packet that
  // does not even hold its IPv6 header would have it written past its end.
  if (skb->len < E + 40) {
    dpmod_snd_packet_drop(mod, skb, DP_DROP_CHECK_IPV6_HDR_INCOMPLETE);
    return;
  }
  skb = skb_resize(skb, 20, 0);
  if (!skb) return;
  u8* d = skb->data;
  if (E) memmove(d, d + 20, E);
  if (mod->pkttype == DP_PKTTYPE_ETHER) put_be16(d + 12, 0x0800);
  // The header is summed from its words, not read back from the packet
  // right after its bytes were stored.
  const u32 tot = (skb->len - E) & 0xFFFF, id = next_id();
  const u32 src = be32_to_cpu(own_ipv4(mod->dp)), dst = be32_to_cpu(remote_ipv4(st));
  u32 sum = 0x4500 + tot + id + (64u << 8 | kProtoIpv6InIpv4) + (src >> 16) + (src & 0xFFFF) + (dst >> 16) +
            (dst & 0xFFFF);
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  u8* ip = d + E;
  put_be32(ip, 0x45000000u | tot);
  put_be32(ip + 4, id << 16);
  put_be32(ip + 8, (64u << 24) | (u32(kProtoIpv6InIpv4) << 16) | (~sum & 0xFFFF));
  put_be32(ip + 12, src);
  put_be32(ip + 16, dst);
  skb_set_network_header(skb, int(E));
  skb_set_transport_header(skb, int(E + 20));
  DP_PACKET_CB(skb)->l4proto = kProtoIpv6InIpv4;
  dpmod_v4_dp_snd_packet(mod, skb);
}

ip6_6to4_state* ctx_of(dpmod* mod) { return static_cast<ip6_6to4_state*>(__atomic_load_n(&mod->ctx, __ATOMIC_ACQUIRE)); }

void sixto4_snd_packet(dpmod* mod, sk_buff* skb) {
  ip6_6to4_state* st = ctx_of(mod);
  if (!st || u32(st->mode) == IP6_6TO4_NONE) return dpmod_snd_packet(mod, skb);
  encapsulate(mod, skb, st);
}

void sixto4_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  ip6_6to4_state* st = ctx_of(mod);
  if (!st || u32(st->mode) == IP6_6TO4_NONE) return dpmod_snd_frag(mod, skb, frag);
  encapsulate(mod, skb, st);
}

// An IPv6 fragment that is not the first: its fragment header says so.
bool later_fragment6(const dpmod* mod, const sk_buff* skb) {
  const u32 E = mod->encaplen;
  if (skb->len < E + 40) return false;
  u8 nh = skb->data[E + 6];
  const int o = ip6_skip_exthdr(skb, int(E + 40), &nh);
  if (o < 0 || nh != kProtoFragment || skb->len < u32(o) + 4) return false;
  return (get_be16(skb->data + o + 2) & 0xFFF8) != 0;
}

int sixto4_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  ip6_6to4_state* st = ctx_of(mod);
  const int r = dpmod_snd_fragquery(mod, skb, frag);
  if (st && u32(st->mode) != IP6_6TO4_NONE && later_fragment6(mod, skb) && r == IPFRAG_PASS) return IPFRAG_WAIT;
  return r;
}

// ---------------------------------------------------------------------------
// Decapsulation.

// Whether the outer source `src` may send for the tunnel an inner packet
// from `inner_src`.
bool source_valid(const ip6_6to4_state* st, datapipe* dp, be32 src, const u8* inner_src) {
  const u32 s = be32_to_cpu(src);
  switch (u32(st->mode)) {
    case IP6_6TO4_ANYCAST:
      return get_be16(inner_src) != 0x2002 || get_be32(inner_src + 2) == s;
    case IP6_6TO4_6RD: {
      if (src == remote_ipv4(st)) return true;
      const u32 w = st->rd_lens;
      const u32 plen = w & 0xFF, masklen = (w >> 8) & 0xFF, n = 32 - masklen;
      const u64 prefix = u64(u32(st->rd_prefix_hi)) << 32 | u32(st->rd_prefix_lo);
      const u64 inner = get_be64(inner_src);
      if (plen && (inner ^ prefix) >> (64 - plen)) return false;
      // Without IPv4 bits in the prefix there is no other customer edge.
      if (n == 0) return false;
      const u32 bits = u32(inner >> (64 - plen - n)) & (n == 32 ? 0xFFFFFFFFu : (1u << n) - 1);
      const u32 high = n == 32 ? 0 : be32_to_cpu(own_ipv4(dp)) & ~((1u << n) - 1);
      return s == (high | bits);
    }
    default:
      return src == remote_ipv4(st);
  }
}

void sixto4_rcv_packet(dpmod* mod, sk_buff* skb) {
  ip6_6to4_state* st = ctx_of(mod);
  const u32 E = mod->encaplen;
  if (!st || !u32(st->connected) || skb->len < E + 10 || skb->data[E + 9] != kProtoIpv6InIpv4)
    return dpmod_rcv_packet(mod, skb);
  const u8* ip = skb->data + E;
  const u32 hl = u32(ip[0] & 0x0F) * 4;
  if (skb->len < E + 20 || hl < 20 || skb->len < E + hl) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_CHECK_IP_HDR_INCOMPLETE);
  const u8* in = ip + hl;
  const u32 inlen = skb->len - E - hl;
  if (inlen < 1 || (in[0] >> 4) != 6) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_CHECK_IPV6_VERSION);
  if (inlen < 40) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_CHECK_IPV6_HDR_INCOMPLETE);
  be32 src;
  memcpy(&src, ip + 12, 4);
  if (!source_valid(st, mod->dp, src, in + 8)) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_4TO6_SOURCE_INVALID);
  u8* d = skb->data;
  if (E) memmove(d + hl, d, E);
  skb = skb_resize(skb, -int(hl), 0);
  if (!skb) return;
  if (mod->pkttype == DP_PKTTYPE_ETHER) put_be16(skb->data + 12, 0x86DD);
  skb_set_network_header(skb, int(E));
  dpmod_v6_dp_rcv_packet(mod, skb);
}

int sixto4_rcv_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  ip6_6to4_state* st = ctx_of(mod);
  const u32 E = mod->encaplen;
  if (st && u32(st->connected) && skb->len >= E + 20 && skb->data[E + 9] == kProtoIpv6InIpv4) return IPFRAG_REASM;
  return dpmod_rcv_fragquery(mod, skb, frag);
}

// ---------------------------------------------------------------------------
// Attach, detach, the IPv4 MTU notifier.

void ipv4_mtu_changed(dpmod* mod) {
  ip6_6to4_state* st = ctx_of(mod);
  if (st && u32(st->connected) && st->mod6) report_mtu(st, st->mod6);
}

int sixto4_attach(dpmod* mod) {
  datapipe* dp = mod->dp;
  ip6_6to4_state* st = st_of(dp);
  if (!st) {
    st = static_cast<ip6_6to4_state*>(dpmod_malloc0(mod, sizeof(ip6_6to4_state)));
    if (!st) return -1;
    __atomic_store_n(&dp->ip6_6to4, st, __ATOMIC_RELEASE);
  }
  __atomic_store_n(&mod->ctx, static_cast<void*>(st), __ATOMIC_RELEASE);
  if (mod->chainkind == DP_CHAIN_IPV6) {
    st->mod6 = mod;
    return dpmod_register_notifier(mod, DP_IPV4_MTU_CHANGED, ipv4_mtu_changed);
  }
  st->mod4 = mod;
  return 0;
}

void sixto4_detach(dpmod* mod) {
  datapipe* dp = mod->dp;
  ip6_6to4_state* st = st_of(dp);
  if (!st) return;
  if (st->mod6 == mod) {
    ctimer_free_internal(&st->timer, CTIMER_KIND_DPTIMER);
    st->mod6 = nullptr;
  }
  if (st->mod4 == mod) st->mod4 = nullptr;
  __atomic_store_n(&mod->ctx, static_cast<void*>(nullptr), __ATOMIC_RELEASE);
  if (st->mod4 || st->mod6) return;
  __atomic_store_n(&dp->ip6_6to4, static_cast<ip6_6to4_state*>(nullptr), __ATOMIC_RELEASE);
  dpmod_free(mod, st);
}

ip6_6to4_state* need(datapipe* dp, const char* op) {
  ip6_6to4_state* st = st_of(dp);
  if (!st) dpenv_errmsg("%s: %s: module not attached", op, name_of(dp));
  return st;
}

}  // namespace

// ---------------------------------------------------------------------------
// The owner's parameter operations and the IPv6 control's operations.

int dp_ip6_6to4_use_anycast_pop(datapipe* dp) {
  ip6_6to4_state* st = need(dp, "6to4_use_anycast_pop");
  if (!st) return -1;
  set_mode(st, IP6_6TO4_ANYCAST, cpu_to_be32(kAnycastRelay), 7200, 3600, kRefreshSecs);
  connect_if_up(dp, st);
  return 0;
}

int dp_ip6_6to4_use_6rd(datapipe* dp, be32 border_relay, const u8* prefix, u8 prefixlen, u8 ipv4_masklen) {
  ip6_6to4_state* st = need(dp, "6to4_use_6rd");
  if (!st) return -1;
  const u32 masklen = ipv4_masklen > 32 ? 32 : ipv4_masklen;
  const u32 suffixlen = 32 - masklen;
  // A longer delegated prefix than a /64 would run into the interface
  // identifier and overlap the prefixes of customers beside this one.
  if (u32(prefixlen) + suffixlen > 64) {
    dpenv_errmsg("6to4_use_6rd: %s: 6rd prefix length %u and IPv4 suffix length %u exceed 64", name_of(dp),
                 u32(prefixlen), suffixlen);
    return -1;
  }
  if (prefix) copy_masked(st->prefix6rd, prefix, prefixlen);
  st->prefixlen6rd = prefixlen;
  st->masklen = u8(masklen);
  st->suffixlen = u8(suffixlen);
  st->rd_prefix_hi = get_be32(st->prefix6rd);
  st->rd_prefix_lo = get_be32(st->prefix6rd + 4);
  st->rd_lens = u32(prefixlen) | masklen << 8;
  set_mode(st, IP6_6TO4_6RD, border_relay, 7200, 3600, kRefreshSecs);
  connect_if_up(dp, st);
  return 0;
}

int dp_ip6_6to4_use_6to4static(datapipe* dp, be32 relay, const u8* local, const u8* remote, const u8* prefix,
                               u8 prefixlen) {
  ip6_6to4_state* st = need(dp, "6to4_use_6to4static");
  if (!st) return -1;
  copy16(st->local6, local);
  copy16(st->remote6, remote);
  copy_masked(st->pd, prefix, prefixlen);
  st->pdlen = prefixlen > 128 ? 128 : prefixlen;
  set_mode(st, IP6_6TO4_STATIC, relay, -1, -1, 0);
  connect_if_up(dp, st);
  return 0;
}

int dp_ip6_6to4_use_he(datapipe* dp, be32 server, const u8* local, const u8* remote, const u8* prefix,
                       u8 prefixlen) {
  ip6_6to4_state* st = need(dp, "6to4_use_he");
  if (!st) return -1;
  copy16(st->local6, local);
  copy16(st->remote6, remote);
  copy16(st->pd, prefix);
  st->pdlen = prefixlen;
  set_mode(st, IP6_6TO4_BROKER, server, -1, -1, 0);
  connect_if_up(dp, st);
  return 0;
}

void dpmod_ip6_6to4_connect(dpmod* ctl) { connect(ctl->dp, ctl); }

void dpmod_ip6_6to4_disconnect(dpmod* ctl) {
  datapipe* dp = ctl->dp;
  ip6_6to4_state* st = st_of(dp);
  if (!st || !st->mod4 || !st->mod6) {
    dpenv_errmsg("6to4_connect: %s: modules not attached", name_of(dp));
    return;
  }
  if (!u32(st->connected)) return;
  stop_timer(st);
  dpmod_ip6_unbound(st->mod6, ip6ctl_module_6to4, 0, nullptr);
  dp_set_ipv6_pd_prefix_shared(dp, 0);
  dpmodchain_disconnected(&dp->ipv6chain);
  st->connected = 0;
}

const ip6_6to4_state* dp_ip6_6to4_state(datapipe* dp) { return st_of(dp); }
