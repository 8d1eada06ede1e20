// ip6_prefw: the IPv6 receive pre-filter. Every IPv6 packet from the device
// is checked for a whole header and payload, and only packets to the pipe's
// own addresses or to link-scope multicast go on; the rest get the pipe's
// reject handling.
#include "datapipe/datapipe.h"
#include "ipv6/ip6_own.h"

namespace {

void ip6_prefw_rcv_packet(dpmod* mod, sk_buff* skb) {
  const u32 L = mod->encaplen;
  if (skb->len < L + 40) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_CHECK_IPV6_HDR_INCOMPLETE);
  if (skb->network_header == DP_HDR_UNSET) skb_set_network_header(skb, int(L));
  const u8* ip = skb->data + L;
  if (skb->len < L + 40 + get_be16(ip + 4)) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_CHECK_IPV6_TOO_SHORT);
  const u8* dst = ip + 24;
  if ((dst[0] == 0xFF && dst[1] == 0x02) || ip6_addr_is_own(mod->dp, dst)) return dpmod_rcv_packet(mod, skb);
  dpmod_rcv_packet_reject(mod, skb);
}

dp_module_struct ip6_prefw_module = {
    .name = "ip6_prefw",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
    .attach = nullptr,
    .detach = nullptr,
    .flush = nullptr,
    .snd_packet = nullptr,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = ip6_prefw_rcv_packet,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

}  // namespace

dp_module_struct* ip6_prefw_module_desc = &ip6_prefw_module;
