// TWAMP-Light reflectors of the IPv4 and IPv6 chains: a UDP test packet that
// arrives on the configured port is stamped with its arrival and departure
// times and sent straight back towards the device, never reaching the host.
// Nothing is kept per packet: the settings and counts live in the pipe.
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv4/ipv4_ops.h"
#include "ipv4/twamp.h"
#include "platform/time.h"

namespace {

constexpr u8 kUdp = 17;
constexpr u16 kDefaultPort = 862;
constexpr u8 kDefaultMaxTtl = 255;
// The sender's part of a test packet, and the reflected layout's length.
constexpr u32 kSenderLen = 14;
constexpr u32 kReflectedLen = 41;

enum : u32 {
  OFF_SEQ = 0,
  OFF_TIMESTAMP = 4,
  OFF_ERREST = 12,
  OFF_MBZ = 14,
  OFF_RCVTIME = 16,
  OFF_SND_SEQ = 24,
  OFF_SND_TIMESTAMP = 28,
  OFF_SND_ERREST = 36,
  OFF_SND_MBZ = 38,
  OFF_SND_TTL = 40,
};
// S bit set (synchronised), scale 0, multiplier 1.
constexpr u16 kErrorEstimate = 0x8001;

void count(u32* counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }
u32 counter_value(const u32* counter) { return __atomic_load_n(counter, __ATOMIC_RELAXED); }

void put_ntp(u8* p, const twamp_ntp& t) {
  put_be32(p, t.seconds);
  put_be32(p + 4, t.fraction);
}

// Multicast (including the all-ones broadcast's class) and the addresses no
// reflected packet may carry as its source or be sent to: the unspecified
// one, loopback, and the pipe's own subnet broadcast.
bool v4_unreflectable(const datapipe* dp, const u8* a) {
  const u32 x = get_be32(a);
  if ((x >> 28) == 0xE || x == 0xFFFFFFFFu || x == 0 || (x >> 24) == 127) return true;
  be32 b;
  memcpy(&b, a, 4);
  return dp->broadcast != be32{} && b == dp->broadcast;
}
bool v6_unreflectable(const u8* a) {
  if (a[0] == 0xFF) return true;
  for (int i = 0; i < 15; i++)
    if (a[i]) return false;
  return a[15] <= 1;  // :: and ::1
}

// A PPPoE session header counts the PPP payload.
void fix_link_length(u32 pkttype, sk_buff* skb) {
  if (pkttype == DP_PKTTYPE_PPPOE && skb->len >= 22) put_be16(skb->data + 18, u16(skb->len - 20));
}

// The instance's state in the pipe. Not kept as the instance's context:
// the framework frees a context with the instance.
twamp_state* state_of(dpmod* mod) {
  return &mod->dp->twamp[mod->chainkind == DP_CHAIN_IPV6 ? DP_TWAMP_V6 : DP_TWAMP_V4];
}

void reflect_test_packet(dpmod* mod, sk_buff* skb, bool v6, const char* fn, u16 port);

// Both reflectors: `v6` chooses the header layout and the state. Every
// packet of the connection passes here: only the tests that pick out
// packets to the reflector's port are inline, the rest is checked there.
inline void reflect(dpmod* mod, sk_buff* skb, bool v6, const char* fn) {
  const twamp_state* st = &mod->dp->twamp[v6 ? DP_TWAMP_V6 : DP_TWAMP_V4];
  const u32 E = mod->encaplen;
  if (!st->enabled || skb->len < E + (v6 ? 40u : 20u)) return dpmod_rcv_packet(mod, skb);
  const u8* ip = skb->data + E;
  if (ip[v6 ? 6 : 9] != kUdp) return dpmod_rcv_packet(mod, skb);
  const u32 H = v6 ? 40 : u32(ip[0] & 0x0F) * 4;
  const u16 port = st->port;
  if (skb->len < E + H + 4 || get_be16(ip + H + 2) != port) return dpmod_rcv_packet(mod, skb);
  reflect_test_packet(mod, skb, v6, fn, port);
}

// `port`: the configured port the packet was picked out by, read once.
[[gnu::noinline]] void reflect_test_packet(dpmod* mod, sk_buff* skb, bool v6, const char* fn, u16 port) {
  // The arrival time, as soon as the packet is known to be for the
  // reflector: a clock read for every packet of the connection would cost
  // more than the whole hop.
  twamp_ntp t2;
  get_ntp_timestamp(&t2);
  datapipe* dp = mod->dp;
  twamp_state* st = state_of(mod);
  const u32 E = mod->encaplen;
  const u8* ip = skb->data + E;
  const u32 avail = skb->len - E;
  u32 H, iplen;
  u8 ttl;
  if (v6) {
    if ((ip[0] >> 4) != 6) return dpmod_rcv_packet(mod, skb);
    H = 40;
    iplen = 40 + get_be16(ip + 4);
    ttl = ip[7];
  } else {
    H = u32(ip[0] & 0x0F) * 4;
    if ((ip[0] >> 4) != 4 || H < 20) return dpmod_rcv_packet(mod, skb);
    // Only a whole datagram carries the test packet behind its UDP header.
    if (get_be16(ip + 6) & 0x3FFF) return dpmod_rcv_packet(mod, skb);
    iplen = get_be16(ip + 2);
    ttl = ip[8];
  }
  // The UDP length counts only within the bytes present.
  if (iplen > avail || iplen < H + 8) return dpmod_rcv_packet(mod, skb);
  const u8* udp = ip + H;
  const u32 ulen = get_be16(udp + 4);
  if (ulen < 8 || ulen > iplen - H) return dpmod_rcv_packet(mod, skb);
  skb_set_network_header(skb, int(E));
  skb_set_transport_header(skb, int(E + H));
  DP_PACKET_CB(skb)->l4proto = kUdp;

  // A reflection must not come from, or go to, a group or broadcast
  // address, and two reflectors on one port must not bounce one packet
  // between them for ever.
  const bool bad = v6 ? v6_unreflectable(ip + 8) || v6_unreflectable(ip + 24)
                      : v4_unreflectable(dp, ip + 12) || v4_unreflectable(dp, ip + 16);
  if (bad || get_be16(udp) == port) return dpmod_rcv_packet(mod, skb);

  if (ttl > st->maxttl) {
    count(&st->npkt_ttl_too_high);
    return dpmod_rcv_packet(mod, skb);
  }
  u32 plen = ulen - 8;
  if (plen < kSenderLen) {
    count(&st->npkt_too_small);
    return dpmod_rcv_packet(mod, skb);
  }
  const u32 payload = E + H + 8;
  bool padded = false;
  if (plen < kReflectedLen) {
    skb = skb_resize(skb, 0, int(payload + kReflectedLen) - int(skb->len));
    if (!skb) return;
    count(&st->npkt_resized);
    padded = true;
    plen = kReflectedLen;
  }
  // A trace point's clone shares the bytes the answer is written over.
  if (skb_cloned(skb) && skb_ensure_writable(skb, int(skb->len)) != 0)
    return dpmod_rcv_packet_drop(mod, skb, DP_DROP_ALLOC_FAILED);
  u8* iph = skb->data + E;
  u8* uh = iph + H;
  u8* p = skb->data + payload;
  if (padded) {
    put_be16(uh + 4, u16(8 + kReflectedLen));
    if (v6)
      put_be16(iph + 4, u16(8 + kReflectedLen));
    else
      put_be16(iph + 2, u16(H + 8 + kReflectedLen));
    p[OFF_MBZ] = p[OFF_MBZ + 1] = 0;
    fix_link_length(mod->pkttype, skb);
  }

  count(&st->npkt_valid);
  put_ntp(p + OFF_RCVTIME, t2);
  memmove(p + OFF_SND_SEQ, p + OFF_SEQ, 4);
  memmove(p + OFF_SND_TIMESTAMP, p + OFF_TIMESTAMP, 8);
  memmove(p + OFF_SND_ERREST, p + OFF_ERREST, 2);
  memmove(p + OFF_SND_MBZ, p + OFF_MBZ, 2);
  p[OFF_SND_TTL] = ttl;
  put_be16(p + OFF_ERREST, kErrorEstimate);

  memcpy(uh + 2, uh, 2);
  put_be16(uh, port);
  const u32 alen = v6 ? 16 : 4;
  u8* src = iph + (v6 ? 8 : 12);
  u8 tmp[16];
  memcpy(tmp, src, alen);
  memcpy(src, src + alen, alen);
  memcpy(src + alen, tmp, alen);
  iph[v6 ? 7 : 8] = 255;
  dpmod_swap_hardheader(mod, skb);

  twamp_ntp t3;
  get_ntp_timestamp(&t3);
  put_ntp(p + OFF_TIMESTAMP, t3);

  const u32 udplen = 8 + plen;
  if (!v6) {
    put_be16(iph + 10, 0);
    put_be16(iph + 10, u16(~dp_csum_fold(dp_csum_partial(iph, H, 0))));
  }
  put_be16(uh + 6, 0);
  const u32 pseudo = dp_csum_partial(src, 2 * alen, kUdp + udplen);
  const u16 c = u16(~dp_csum_fold(dp_csum_partial(uh, udplen, pseudo)));
  put_be16(uh + 6, c ? c : 0xFFFF);

  skb = dp_packet_change_direction_to_snd(dp, skb);
  if (!skb) {
    dpmod_errmsg(mod, "%s(): dp_packet_change_direction_to_snd() failed", fn);
    return;
  }
  dpmod_snd_packet(mod, skb);
}

void twamp_rcv_packet(dpmod* mod, sk_buff* skb) { reflect(mod, skb, false, __func__); }
void ip6_twamp_rcv_packet(dpmod* mod, sk_buff* skb) { reflect(mod, skb, true, __func__); }

void show_config(void* arg, cprocfs_print_fn print, void* pctx) {
  const twamp_state* st = state_of(static_cast<dpmod*>(arg));
  print(pctx, "TWAMP Config: Enabled=%d, Port=%hu, MaximumTTL=%hu\n", int(st->enabled), u16(st->port),
        u16(st->maxttl));
}

void show_stats(void* arg, cprocfs_print_fn print, void* pctx) {
  dpmod* mod = static_cast<dpmod*>(arg);
  const twamp_state* st = state_of(mod);
  const char* unit = mod->chainkind == DP_CHAIN_IPV6 ? "packets(ipv6)" : "packets(ipv4)";
  const struct {
    const char* name;
    const u32* value;
  } rows[] = {
      {"npkt_valid", &st->npkt_valid},
      {"npkt_too_small", &st->npkt_too_small},
      {"npkt_resized", &st->npkt_resized},
      {"npkt_ttl_too_high", &st->npkt_ttl_too_high},
  };
  for (const auto& r : rows) {
    const unsigned long v = counter_value(r.value);
    print(pctx, "%-17s: %8lu %s (0x%lx)\n", r.name, v, unit, v);
  }
}

int twamp_attach(dpmod* mod) {
  twamp_state* st = state_of(mod);
  st->enabled = 0;
  st->port = kDefaultPort;
  st->maxttl = kDefaultMaxTtl;
  __atomic_store_n(&st->npkt_valid, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&st->npkt_too_small, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&st->npkt_resized, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&st->npkt_ttl_too_high, 0, __ATOMIC_RELAXED);
  dpmod_register_procfs(mod, "config", show_config);
  dpmod_register_procfs(mod, "stats", show_stats);
  return 0;
}

// The two reflectors differ in their chain and receive slot only.
constexpr dp_module_struct reflector(const char* name, u32 flags, dp_packet_fn rcv) {
  return dp_module_struct{
      .name = name,
      .ctxsize = 0,
      .flags = flags,
      .modclass = nullptr,
      .attach = twamp_attach,
      .detach = nullptr,
      .flush = nullptr,
      .snd_packet = nullptr,
      .snd_frag = nullptr,
      .snd_fragquery = nullptr,
      .rcv_packet = rcv,
      .rcv_frag = nullptr,
      .rcv_fragquery = nullptr,
      .next = nullptr,
  };
}
dp_module_struct twamp_module = reflector("twamp", DP_MODFLAG_IPV4, twamp_rcv_packet);
dp_module_struct ip6_twamp_module = reflector("ip6_twamp", DP_MODFLAG_IPV6, ip6_twamp_rcv_packet);

}  // namespace

dp_module_struct* twamp_module_desc = &twamp_module;
dp_module_struct* ip6_twamp_module_desc = &ip6_twamp_module;

void get_ntp_timestamp(twamp_ntp* out) {
  timeval_k tv;
  do_gettimeofday(&tv);
  const u32 usec = u32(tv.tv_usec);
  out->seconds = u32(u64(tv.tv_sec) + 2208988800ull);
  // usec * 2^32 / 10^6 without a 64-bit division: 4294.967296 as
  // 4294 + 1981/2048 + 2911/2^28 (the last two terms nearly exact).
  out->fraction = usec * 4294u + ((usec * 1981u) >> 11) + ((usec * 2911u) >> 28);
}

int dp_twamp_configure(datapipe* dp, u32 enabled, u16 port, u8 max_ttl) {
  for (twamp_state& st : dp->twamp) {
    st.port = port ? port : kDefaultPort;
    st.maxttl = max_ttl ? max_ttl : kDefaultMaxTtl;
    st.enabled = enabled ? 1 : 0;
  }
  return 0;
}
