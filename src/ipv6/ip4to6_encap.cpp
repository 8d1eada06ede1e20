// IPv4 in IPv6 for the encapsulating softwires (DS-Lite, MAP-E, lw4o6):
// the outer header written into the packet's headroom on the way out, the
// peer check and the header stripped on the way in. No payload byte is
// moved or copied; only the link header slides over the 40 bytes.
//
// A standard tunnel end (RFC 2473) puts a Destination Options header with
// the Tunnel Encapsulation Limit in front of the inner packet by default.
// Such a header, holding only that option and padding, is stepped over;
// any other extension header keeps the packet from being decapsulated.
#include <cstring>

#include "datapipe/dphelper.h"
#include "datapipe/ipcheck.h"
#include "datapipe/ipfrag.h"
#include "datapipe/skbsupport.h"
#include "ipv6/ip4to6.h"
#include "ipv6/s46_rules.h"

namespace {

constexpr u8 kIpip = 4, kDstOpts = 60;

template <typename T>
T rd(const T& w) {
  return __atomic_load_n(&w, __ATOMIC_RELAXED);
}

bool same16(const u8* a, const u8* b) { return memcmp(a, b, 16) == 0; }

// The link header slid in front of the new outer header. Ethernet's 14
// bytes move as one fixed-size copy (all loaded before any is stored), not
// through a call per packet.
inline void move_link_header(u8* to, const u8* from, u32 E) {
  if (E == 14) {
    u8 h[14];
    memcpy(h, from, 14);
    memcpy(to, h, 14);
  } else if (E) {
    memmove(to, from, E);
  }
}

// The outer destination by active kind; false when the softwire has no
// peer to send to.
bool outer_addrs(datapipe* dp, u32 kind, const u8* iph, size_t avail, u8* src, u8* dst) {
  switch (kind) {
    case IP4TO6_KIND_MAP_E: {
      const s46_map_e_rules* e = READ_ONCE(dp->s46.map_e);
      if (!e || !dp_softwire_ipv6_addr(dp, src)) return false;
      s46_map_e_determine_ipv6_daddr(e, iph, avail, dst);
      break;
    }
    case IP4TO6_KIND_LW4O6: {
      const s46_lw4o6_config* c = READ_ONCE(dp->s46.lw4o6);
      if (!c || !dp_softwire_ipv6_addr(dp, src)) return false;
      s46_lw4o6_determine_ipv6_daddr(c, dst);
      break;
    }
    default:
      memcpy(src, dp->ipv6.gua, 16);
      return dp_softwire_read_aftr(dp, dst) != 0;
  }
  static const u8 zero[16] = {};
  return !same16(dst, zero);
}

}  // namespace

int ip4to6_encap_inner_offset(const u8* ip6, size_t avail) {
  if (avail < 40) return -1;
  if (ip6[6] == kIpip) return 40;
  if (ip6[6] != kDstOpts || avail < 48) return -1;
  const u8* h = ip6 + 40;
  const size_t hl = (size_t(h[1]) + 1) * 8;
  if (h[0] != kIpip || avail < 40 + hl) return -1;
  int limits = 0;
  for (size_t i = 2; i < hl;) {
    const u8 type = h[i];
    if (type == 0) {  // Pad1
      i++;
      continue;
    }
    if (i + 2 > hl) return -1;
    const size_t olen = h[i + 1];
    if (i + 2 + olen > hl) return -1;
    if (type == 4 && olen == 1)
      limits++;
    else if (type != 1)  // PadN
      return -1;
    i += 2 + olen;
  }
  return limits == 1 ? int(40 + hl) : -1;
}

void ip4to6_snd_packet_encap(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  ip4to6_state* st = READ_ONCE(dp->s46.ip4to6);
  const u32 E = mod->encaplen;
  if (!st) return dpmod_snd_packet_drop(mod, skb, DP_DROP_NOT_ACTIVE);
  if (skb->len < E + 20) return dpmod_snd_packet_drop(mod, skb, DP_DROP_CHECK_IP_HDR_INCOMPLETE);
  const u8* iph = skb->data + E;
  if ((iph[0] >> 4) != 4) return dpmod_snd_packet_drop(mod, skb, DP_DROP_CHECK_IP_VERSION);
  const u32 ihl = u32(iph[0] & 0x0F) * 4, tot = get_be16(iph + 2);
  if (ihl < 20 || tot < ihl || skb->len < E + tot) return dpmod_snd_packet_drop(mod, skb, DP_DROP_CHECK_IP_HDR_INCOMPLETE);
  const u32 mtu = rd(st->mtu);
  if ((get_be16(iph + 6) & 0x4000) && tot > mtu) return dpmod_rcv_frag_needed(mod, skb, mtu);
  // Bytes behind the datagram (link padding) would count as payload.
  if (skb->len > E + tot) skb_trim(skb, E + tot);
  skb = skb_resize(skb, 40, 0);
  if (!skb) return;
  // The addresses go straight into the new header: a copy through the
  // stack would stall the loads that read it back.
  u8* d = skb->data;
  move_link_header(d, d + 40, E);
  u8* ip6 = d + E;
  if (!outer_addrs(dp, rd(st->kind), ip6 + 40, tot, ip6 + 8, ip6 + 24))
    return dpmod_snd_packet_drop(mod, skb, DP_DROP_NOT_ACTIVE);
  if (mod->pkttype == DP_PKTTYPE_ETHER) put_be16(d + 12, 0x86DD);
  put_be32(ip6, 0x60000000u);
  put_be16(ip6 + 4, u16(tot));
  ip6[6] = kIpip;
  ip6[7] = READ_ONCE(dp->ipv6_hoplimit);
  skb_set_network_header(skb, int(E));
  skb_set_transport_header(skb, int(E + 40));
  DP_PACKET_CB(skb)->l4proto = kIpip;
  dpmod_v6_dp_snd_packet(mod, skb);
}

void ip6_4to6_rcv_packet_do_decapsulation(dpmod* mod, sk_buff* skb, u32 hl) {
  ip4to6_state* st = READ_ONCE(mod->dp->s46.ip4to6);
  const u32 E = mod->encaplen;
  u8* d = skb->data;
  if (E) memmove(d + hl, d, E);
  skb = skb_resize(skb, -int(hl), 0);
  if (!skb) return;
  if (mod->pkttype == DP_PKTTYPE_ETHER) put_be16(skb->data + 12, 0x0800);
  const u8* iph = skb->data + E;
  skb_set_network_header(skb, int(E));
  skb_set_transport_header(skb, int(E + u32(iph[0] & 0x0F) * 4));
  DP_PACKET_CB(skb)->l4proto = iph[9];
  // Fragments and packets with a bad checksum are left as they came.
  if (st && iph[9] == 6) skb = dpmod_patchmss(mod, skb, rd(st->mss), 1);
  if (!skb) return;
  dpmod_v4_dp_rcv_packet(mod, skb);
}

namespace {

// The value whose PSID a shared peer's packet must carry: 1 and *v, or 0
// when the packet has none to test; -1 when its header is cut.
int psid_value(const u8* iph, u32 avail, u16* v) {
  const u32 ihl = u32(iph[0] & 0x0F) * 4;
  const u8 proto = iph[9];
  const u8* th = iph + ihl;
  const u32 left = avail - ihl;
  switch (proto) {
    case 6:
    case 17:
    case 33:
    case 136:
      if (left < 2) return -1;
      *v = get_be16(th);
      return 1;
    case 1:
      if (left < 1) return -1;
      if (th[0] != 8 && th[0] != 0) return 0;
      if (left < 6) return -1;
      *v = get_be16(th + 4);
      return 1;
    default:
      return 0;
  }
}

}  // namespace

void ip6_4to6_rcv_packet_encap(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  datapipe* dp = mod->dp;
  ip4to6_state* st = READ_ONCE(dp->s46.ip4to6);
  const u32 E = mod->encaplen;
  const int off = skb->len < E + 40 ? -1 : ip4to6_encap_inner_offset(skb->data + E, skb->len - E);
  if (!st || off < 0) {
    if (frag) return dpmod_rcv_frag(mod, skb, frag);
    return dpmod_rcv_packet(mod, skb);
  }
  ip6_4to6_rcv_encap_at(mod, skb, frag, rd(st->kind), u32(off));
}

void ip6_4to6_rcv_encap_at(dpmod* mod, sk_buff* skb, ipfragid* frag, u32 kind, u32 off) {
  datapipe* dp = mod->dp;
  const u32 E = mod->encaplen;
  const auto pass = [&] {
    if (frag) return dpmod_rcv_frag(mod, skb, frag);
    dpmod_rcv_packet(mod, skb);
  };
  const u8* ip6 = skb->data + E;
  const u8* src = ip6 + 8;
  s46_addrinfo ai{};
  bool shared = false;
  switch (kind) {
    case IP4TO6_KIND_DS_LITE:
      if (!dp_softwire_is_aftr(dp, src)) return pass();
      break;
    case IP4TO6_KIND_LW4O6: {
      const s46_lw4o6_config* c = READ_ONCE(dp->s46.lw4o6);
      if (!c || !s46_lw4o6_remote_is_borderrelay(c, src))
        return dpmod_rcv_packet_drop(mod, skb, DP_DROP_4TO6_SOURCE_INVALID);
      break;
    }
    case IP4TO6_KIND_MAP_E: {
      const s46_map_e_rules* e = READ_ONCE(dp->s46.map_e);
      if (!e || !s46_map_e_determine_remote_addrinfo(e, src, &ai))
        return dpmod_rcv_packet_drop(mod, skb, DP_DROP_4TO6_SOURCE_INVALID);
      shared = ai.type == S46_ADDR_SHARED;
      break;
    }
    default:
      return pass();
  }
  // The inner packet, bounded by the outer one.
  const u32 inner = skb->len - E - off;
  const u8* iph = ip6 + off;
  if (inner < 1 || (iph[0] >> 4) != 4) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_CHECK_IP_VERSION);
  const u32 ihl = u32(iph[0] & 0x0F) * 4;
  if (inner < 20 || ihl < 20 || inner < ihl) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_CHECK_IP_HDR_INCOMPLETE);
  if (shared) {
    if (memcmp(iph + 12, &ai.ipv4_addr, 4) != 0) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_4TO6_SOURCE_INVALID);
    const bool later = (get_be16(iph + 6) & 0x1FFF) != 0;
    u16 v = 0;
    const int has = later ? 0 : psid_value(iph, inner, &v);
    if (has < 0) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_CHECK_IP_HDR_INCOMPLETE);
    if (has) {
      const u32 a = ai.psid_offset, k = ai.psid_len;
      const u32 psid = k ? (u32(v) >> (16 - a - k)) & ((1u << k) - 1) : 0;
      if (psid != ai.psid) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_4TO6_SOURCE_INVALID);
    }
  }
  ip6_4to6_rcv_packet_do_decapsulation(mod, skb, off);
}
