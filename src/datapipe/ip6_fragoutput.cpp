// Fragment boundary module ip6_fragoutput (host end of the IPv6 chain) and
// the IPv6 side of leaving a chain: only the router's own packets are cut,
// every other too-big packet is answered with packet too big.
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"
#include "datapipe/skbsupport.h"
#include "platform/random.h"

namespace {

bool all_zero(const u8* a) {
  for (int i = 0; i < 16; ++i)
    if (a[i]) return false;
  return true;
}

bool same(const u8* a, const u8* b) { return memcmp(a, b, 16) == 0; }

}  // namespace

// Cuts the packet into fragments and passes each to the packet hook; the original is consumed at
// the end. If memory runs out midway the original is dropped, but fragments already passed on stay
// out.
void fragment_packet_ipv6(dpmod* mod, sk_buff* skb, u32 mtu, void (*packet)(dpmod*, sk_buff*),
                          void (*packet_drop)(dpmod*, sk_buff*, u32)) {
  const unsigned enc = mod->encaplen;
  if (skb->len < enc || skb->len - enc <= mtu) return packet(mod, skb);
  if (skb->len < enc + 40) return packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
  const u8* ip6 = skb->data + enc;
  const unsigned plen = get_be16(ip6 + 4);
  if (skb->len < enc + 40 + plen) return packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
  // An MTU that cannot carry 8 bytes behind the fragment header cannot be
  // cut for.
  if (mtu < 56) return packet_drop(mod, skb, DP_DROP_FRAG_TOO_BIG);
  const unsigned L = plen;
  // Largest fragment payload: 40 bytes of IPv6 header and 8 of fragment header come off, and the
  // rest is rounded down to 8: 1232 for an MTU of 1280.
  const unsigned X = (mtu - 48) & ~7u;
  unsigned n = (L + X - 1) / X;
  // The pieces are made about equal instead of filling all but the last: 2500 bytes at X 1232 give
  // n 3 and S 832, thus 832, 832 and 836.
  unsigned S = L / n;
  // Rounding S down leaves the remainders to the last piece; when that would exceed X one more
  // piece is taken. 2463 bytes give n 2 and S 1231, and 7 + 1231 is over 1232, so n becomes 3 and
  // S 816.
  if ((S % 8) && (n - 1) * (S % 8) + S > X) {
    n++;
    S = L / n;
  }
  S &= ~7u;
  if (!S) S = 8;

  u32 id;
  get_random_bytes(&id, sizeof id);
  id &= 0x7FFFFFFF;
  const u8 nexthdr = ip6[6];
  unsigned done = 0;
  while (done < L) {
    const unsigned rest = L - done;
    const unsigned len = rest <= X ? rest : S;
    const bool last = done + len >= L;
    const unsigned pad = enc % 4;
    sk_buff* p = skb_alloc(enc + 48 + len + pad);
    if (p && pad) p = skb_resize(p, -int(pad), 0);
    if (!p) {
      dpmod_errmsg(mod, "no memory for new fragment");
      return packet_drop(mod, skb, DP_DROP_FRAG_RESOURCE);
    }
    memcpy(p->cb + 12, skb->cb + 12, 16);
    p->protocol = skb->protocol;
    if (skb->tc_index & 0x8000) p->tc_index = u16((skb->tc_index & 0xFF00) | (p->tc_index & 0x00FF));
    memcpy(p->data, skb->data, enc + 40);
    u8* h = p->data + enc;
    h[6] = 44;
    put_be16(h + 4, u16(len + 8));
    u8* fh = h + 40;
    fh[0] = nexthdr;
    fh[1] = 0;
    // done is a multiple of 8, so its low three bits are free for the more-fragments flag: 832
    // with more to come is 0x0341.
    put_be16(fh + 2, u16(done | (last ? 0 : 1)));
    put_be32(fh + 4, id);
    memcpy(fh + 8, skb->data + enc + 40 + done, len);
    skb_set_network_header(p, int(enc));
    skb_set_transport_header(p, int(enc + 40));
    DP_PACKET_CB(p)->l4proto = 44;
    done += len;
    packet(mod, p);
  }
  consume_skb(skb);
}

namespace {

bool for_pipe_v6(datapipe* dp, sk_buff* skb, unsigned enc) {
  if (skb->len < enc + 40) return false;
  if (DP_PACKET_CB(skb)->flags & DP_CB_GATEWAY_MARK) return false;
  // An address not yet set is all zero and must match nothing, hence the all_zero test before the
  // comparison.
  return !all_zero(dp->ipv6.gua) && same(skb->data + enc + 24, dp->ipv6.gua);
}

void turn_around_v6(dpmod* mod, sk_buff* skb) {
  skb = dp_packet_change_direction_to_rcv(mod->dp, skb);
  if (skb) defragment_packet_ipv6(mod, skb, &rcvfuncs);
}

// The router's own packets, which it may cut itself.
bool own_packet(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  const unsigned enc = mod->encaplen;
  const u8* ip6 = skb->data + enc;
  const u8* src = ip6 + 8;
  const bool gua = !all_zero(dp->ipv6.gua) && same(src, dp->ipv6.gua);
  switch (ip6[6]) {
    case 4: {
      u8 sw[16];
      const u8* tunnel = dp_softwire_ipv6_addr(dp, sw) && !dpmod_map_t_active(mod) ? sw : dp->ipv6.gua;
      return !all_zero(tunnel) && same(src, tunnel);
    }
    case 58:
      if (skb->len < enc + 41 || ip6[40] != 129) return false;
      return gua || (!all_zero(dp->ipv6.linklocal) && same(src, dp->ipv6.linklocal));
    case 50:
      return gua;
    default:
      return false;
  }
}

}  // namespace

void ip6_frag_fragment_snd_packet(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  const unsigned enc = mod->encaplen;
  if (for_pipe_v6(dp, skb, enc)) return turn_around_v6(mod, skb);
  // Clamping comes before the size test because it may make the packet grow; null means the packet
  // is already freed.
  skb = dpmod_patchmss_ipv6(mod, skb, dp->ipv6.mss, 0);
  if (!skb) return;
  if (skb->len < enc || skb->len - enc <= dp->ipv6.mtu) return dpmod_snd_packet(mod, skb);
  // own_packet reads the IPv6 header without a length test of its own, so the length is tested
  // first.
  if (skb->len >= enc + 40 && own_packet(mod, skb))
    return fragment_packet_ipv6(mod, skb, dp->ipv6.mtu, dpmod_snd_packet, dpmod_snd_packet_drop);
  dpmod_rcv_frag_needed(mod, skb, dp->ipv6.mtu);
}

void ip6_frag_fragment_snd_frag(dpmod* mod, sk_buff* skb, ipfragid*) {
  datapipe* dp = mod->dp;
  const unsigned enc = mod->encaplen;
  if (for_pipe_v6(dp, skb, enc)) return turn_around_v6(mod, skb);
  if (skb->len < enc || skb->len - enc <= dp->ipv6.mtu) return dpmod_snd_packet(mod, skb);
  // Only the fragment at offset 0 is answered, so one datagram cut by its sender does not bring an
  // error for each piece.
  if (DP_PACKET_CB(skb)->fragoff == 0) return dpmod_rcv_frag_needed(mod, skb, dp->ipv6.mtu);
  dpmod_snd_packet_drop(mod, skb, DP_DROP_FRAG_TOO_BIG);
}

void ip6_frag_fragment_rcv_packet(dpmod* mod, sk_buff* skb) {
  skb = dpmod_patchmss_ipv6(mod, skb, mod->dp->ipv6.mss, 0);
  if (skb) dpmod_rcv_packet(mod, skb);
}

void ip6_frag_fragment_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid*) { dpmod_rcv_packet(mod, skb); }

namespace {

dp_module_struct ip6_fragoutput_module = {
    .name = "ip6_fragoutput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6 | DP_MODFLAG_FRAGBOUNDARY,
    .modclass = &ipfrag_modclass,
    .attach = ip6_frag_attach,
    .detach = nullptr,
    .flush = ipfrag_flush,
    .snd_packet = ip6_frag_defragment_snd_packet,
    .snd_frag = ip6_frag_defragment_snd_frag,
    .snd_fragquery = nullptr,
    .rcv_packet = ip6_frag_fragment_rcv_packet,
    .rcv_frag = ip6_frag_fragment_rcv_frag,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

}  // namespace

dp_module_struct* ip6_fragoutput_module_desc = &ip6_fragoutput_module;
