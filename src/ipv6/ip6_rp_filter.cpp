// Datapipe module descriptor of this subsystem: ip6_rp_filter.
// Drops IPv6 packets from the device side whose source is one of the
// pipe's own addresses or lies in its delegated prefix. Receive direction
// only; no state of its own.
#include <cstring>

#include "datapipe/datapipe.h"
#include "nat/rp_filter.h"
#include "ipv6/ip6_own.h"

namespace {

bool own_sourced(dpmod* mod, sk_buff* skb) {
  if (skb->network_header == DP_HDR_UNSET || skb_network_header(skb) < skb->data) {
    if (mod->encaplen > skb->len) return false;
    skb_set_network_header(skb, int(mod->encaplen));
  }
  const u8* ip6 = skb_network_header(skb);
  const u8* tail = skb->data + skb->len;
  if (ip6 > tail || tail - ip6 < 40 || (ip6[0] >> 4) != 6) return false;
  return ip6_addr_is_own(mod->dp, ip6 + 8);
}

using slots = rp_filter_slots<own_sourced, DP_DROP_IPV6_SADDR_IS_MINE>;

dp_module_struct ip6_rp_filter_module_struct = slots::descriptor("ip6_rp_filter", DP_MODFLAG_IPV6);

}  // namespace

dp_module_struct* ip6_rp_filter_module_desc = &ip6_rp_filter_module_struct;
