// Datapipe module descriptor of this subsystem: ip6_rp_filter.
// Drops IPv6 packets from the device side whose source is one of the
// pipe's own addresses or lies in its delegated prefix. Receive direction
// only; no state of its own.
#include <cstring>

#include "datapipe/datapipe.h"
#include "nat/rp_filter.h"
#include "ipv6/ip6_xlat.h"

namespace {

bool in_prefix(const u8* a, const u8* prefix, u32 len) {
  const u32 whole = len / 8;
  if (memcmp(a, prefix, whole)) return false;
  const u32 rest = len % 8;
  if (!rest) return true;
  const u8 mask = u8(0xFF << (8 - rest));
  return ((a[whole] ^ prefix[whole]) & mask) == 0;
}

bool unset(const u8* a) {
  static const u8 zero[16] = {};
  return !memcmp(a, zero, 16);
}

bool own_sourced(dpmod* mod, sk_buff* skb) {
  if (skb->network_header == DP_HDR_UNSET || skb_network_header(skb) < skb->data) {
    if (mod->encaplen > skb->len) return false;
    skb_set_network_header(skb, int(mod->encaplen));
  }
  const u8* ip6 = skb_network_header(skb);
  const u8* tail = skb->data + skb->len;
  if (ip6 > tail || tail - ip6 < 40 || (ip6[0] >> 4) != 6) return false;
  const u8* src = ip6 + 8;
  const dp_ipv6_state& s = mod->dp->ipv6;
  // An address not yet learned is all zero: no source equals it.
  if (unset(src)) return false;
  if (!memcmp(src, s.gua, 16) || !memcmp(src, s.linklocal, 16)) return true;
  const u32 plen = s.pd_prefixlen > 128 ? 128 : s.pd_prefixlen;
  if (!plen) return false;
  const u8* xlat = dp_ipv6_translation_saddr(mod->dp);
  if (xlat && !memcmp(src, xlat, 16)) return true;
  return in_prefix(src, s.pd_prefix, plen);
}

using slots = rp_filter_slots<own_sourced, DP_DROP_IPV6_SADDR_IS_MINE>;

dp_module_struct ip6_rp_filter_module_struct = slots::descriptor("ip6_rp_filter", DP_MODFLAG_IPV6);

}  // namespace

dp_module_struct* ip6_rp_filter_module_desc = &ip6_rp_filter_module_struct;
