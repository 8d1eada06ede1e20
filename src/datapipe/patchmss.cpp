// TCP MSS clamping: the maximum segment size that SYN and SYN-ACK segments
// announce is lowered to what the path carries.
//
// The TCP checksum is updated incrementally for exactly the bytes changed
// and never recomputed from scratch: a segment that arrived corrupted stays
// detectably corrupted, and one left alone keeps its checksum as it came.
// Every offset is checked against the frame before it is used, with or
// without the caller's `check`.
#include <cstring>

#include "datapipe/dphelper.h"
#include "datapipe/ipcheck.h"
#include "datapipe/skbsupport.h"

namespace {

constexpr u8 kTcp = 6;
constexpr u8 kOptEol = 0;
constexpr u8 kOptNop = 1;
constexpr u8 kOptMss = 2;

// SYN set; FIN, RST, PSH and URG clear; ACK either way.
inline bool is_plain_syn(u8 flags) { return (flags & 0x2F) == 0x02; }

// Writes bytes into the TCP header at `off`, carrying the change into its
// checksum.
void patch(u8* th, u32 off, const u8* nb, u32 n) {
  const u16 c = update_checksum(get_be16(th + 16), int(off & 1), th + off, int(n), nb, int(n));
  memcpy(th + off, nb, n);
  put_be16(th + 16, c);
}

// The checksum after bytes were added (`add`) or the pseudo header's
// length changed from `oldlen` to `newlen`.
void add_to_sum(u8* th, const u8* add, u32 n) {
  put_be16(th + 16, update_checksum(get_be16(th + 16), 0, nullptr, 0, add, int(n)));
}
void change_length(u8* th, u32 oldlen, u32 newlen) {
  u8 o[2], n[2];
  put_be16(o, u16(oldlen));
  put_be16(n, u16(newlen));
  put_be16(th + 16, update_checksum(get_be16(th + 16), 0, o, 2, n, 2));
}

// A SYN whose data a clone shares (a trace point's copy, say) gets bytes of
// its own before they are edited. False when memory ran out: the segment
// then goes on as it is.
bool make_private(sk_buff* skb, u32 len) {
  if (!skb_cloned(skb)) return true;
  return skb_ensure_writable(skb, int(len)) == 0;
}

enum class Rewrite {
  none,     // nothing to do: the segment stays as it is
  changed,  // option area rewritten in place
  grow,     // no room: an MSS option has to be added behind the header
};

// Walks the option area of a TCP header (data offset `doff` bytes, all
// present). Bytes are written only where the walk stops, so an area found
// malformed before that point is left as it came.
Rewrite rewrite_options(u8* th, u32 doff, u16 mss) {
  const u32 n = doff - 20;
  u32 i = 0;
  while (i < n) {
    const u32 at = 20 + i;
    const u8 kind = th[at];
    if (kind == kOptEol) {
      if (n - i >= 4) {
        u8 opt[5] = {kOptMss, 4, u8(mss >> 8), u8(mss), kOptEol};
        patch(th, at, opt, n - i > 4 ? 5 : 4);
        return Rewrite::changed;
      }
      const u8 nops[3] = {kOptNop, kOptNop, kOptNop};
      patch(th, at, nops, n - i);
      return Rewrite::grow;
    }
    if (kind == kOptNop) {
      i++;
      continue;
    }
    if (n - i < 2) return Rewrite::none;
    const u8 olen = th[at + 1];
    if (olen < 2 || olen > n - i) return Rewrite::none;
    if (kind == kOptMss) {
      if (olen != 4) return Rewrite::none;
      if (get_be16(th + at + 2) <= mss) return Rewrite::none;
      u8 v[2];
      put_be16(v, mss);
      patch(th, at + 2, v, 2);
      return Rewrite::changed;
    }
    i += olen;
  }
  return Rewrite::grow;
}

// Adds a 4-byte MSS option at the end of the TCP header at offset `t`
// (data offset `doff`), moving what follows 4 bytes on (whole 16-bit words:
// their sum stays the same). The caller corrects the IP length and the
// pseudo header's part of the checksum. Null when growing failed.
sk_buff* grow_with_mss(dpmod* mod, sk_buff* skb, u32 t, u32 doff, u16 mss) {
  const u32 oldlen = skb->len;
  skb = skb_resize(skb, 0, 4);
  if (!skb) {
    dpmod_errmsg(mod, "patchmss: extend paket failed");
    return nullptr;
  }
  u8* th = skb->data + t;
  memmove(th + doff + 4, th + doff, oldlen - t - doff);
  const u8 opt[4] = {kOptMss, 4, u8(mss >> 8), u8(mss)};
  memcpy(th + doff, opt, 4);
  add_to_sum(th, opt, 4);
  const u8 word[2] = {u8((((doff / 4) + 1) << 4) | (th[12] & 0x0F)), th[13]};
  patch(th, 12, word, 2);
  return skb;
}

}  // namespace

sk_buff* dpmod_patchmss(dpmod* mod, sk_buff* skb, u16 mss, int check) {
  const u32 E = mod->encaplen;
  const u32 L = skb->len;
  if (L < E + 20) return skb;
  u8* iph = skb->data + E;
  if (skb->network_header == DP_HDR_UNSET) skb_set_network_header(skb, int(E));
  // The cheap tests first: most packets are not SYNs.
  if (get_be16(iph + 6) & 0x3FFF) return skb;
  if (iph[9] != kTcp) return skb;
  const u32 H = u32(iph[0] & 0x0F) * 4;
  if (H < 20 || L < E + H + 20) return skb;
  u8* th = iph + H;
  if (!is_plain_syn(th[13])) return skb;
  const u32 tot = get_be16(iph + 2);
  const u32 doff = u32(th[12] >> 4) * 4;
  if (doff < 20 || tot < H + doff || L < E + tot) return skb;
  if (skb->transport_header == DP_HDR_UNSET) skb_set_transport_header(skb, int(E + H));
  const u32 seglen = tot - H;
  if (check) {
    if ((iph[0] >> 4) != 4) return skb;
    if (ipcheck_csum(iph, H, 0) != 0xFFFF) return skb;
    if (ipcheck_csum(th, seglen, dp_csum_partial(iph + 12, 8, kTcp + seglen)) != 0xFFFF) return skb;
  }

  if (!make_private(skb, E + tot)) return skb;
  iph = skb->data + E;
  th = iph + H;
  switch (rewrite_options(th, doff, mss)) {
    case Rewrite::none:
    case Rewrite::changed:
      return skb;
    case Rewrite::grow:
      break;
  }
  // A data offset of 15 words cannot take one more word, and a total
  // length at its limit cannot take 4 more bytes: the segment then keeps
  // what it announces (the NOPs written for a short EOL tail are
  // equivalent options and already in the checksum).
  if (doff + 4 > 60 || tot + 4 > 0xFFFF) return skb;
  skb = grow_with_mss(mod, skb, E + H, doff, mss);
  if (!skb) return nullptr;
  iph = skb->data + E;
  th = iph + H;
  change_length(th, seglen, seglen + 4);
  u8 nt[2];
  put_be16(nt, u16(tot + 4));
  const u16 ic = update_checksum(get_be16(iph + 10), 0, iph + 2, 2, nt, 2);
  memcpy(iph + 2, nt, 2);
  put_be16(iph + 10, ic);
  skb_set_network_header(skb, int(E));
  skb_set_transport_header(skb, int(E + H));
  return skb;
}

sk_buff* dpmod_patchmss_ipv6(dpmod* mod, sk_buff* skb, u16 mss, int check) {
  (void)check;  // the bounds it asks for are always tested below
  const u32 E = mod->encaplen;
  const u32 L = skb->len;
  if (L < E + 40 + 20) return skb;
  u8* ip6h = skb->data + E;
  if ((ip6h[0] >> 4) != 6 || ip6h[6] != kTcp) return skb;
  u8* th = ip6h + 40;
  if (!is_plain_syn(th[13])) return skb;
  const u32 plen = get_be16(ip6h + 4);
  const u32 doff = u32(th[12] >> 4) * 4;
  if (doff < 20 || plen < doff || L < E + 40 + plen) return skb;
  if (skb->network_header == DP_HDR_UNSET) skb_set_network_header(skb, int(E));
  if (skb->transport_header == DP_HDR_UNSET) skb_set_transport_header(skb, int(E + 40));

  if (!make_private(skb, E + 40 + plen)) return skb;
  ip6h = skb->data + E;
  th = ip6h + 40;
  switch (rewrite_options(th, doff, mss)) {
    case Rewrite::none:
    case Rewrite::changed:
      return skb;
    case Rewrite::grow:
      break;
  }
  if (doff + 4 > 60 || plen + 4 > 0xFFFF) return skb;
  skb = grow_with_mss(mod, skb, E + 40, doff, mss);
  if (!skb) return nullptr;
  ip6h = skb->data + E;
  th = ip6h + 40;
  change_length(th, plen, plen + 4);
  put_be16(ip6h + 4, u16(plen + 4));
  skb_set_network_header(skb, int(E));
  skb_set_transport_header(skb, int(E + 40));
  return skb;
}
