// The module ip6_checkoutput: the IPv6 validity checks (ip6_checkinput.cpp)
// on packets the host side sends.
#include "datapipe/ipcheck.h"

namespace {

// Uses ip6check_packet for the verdict and its side effects: on a pass, reason 0, the header
// offsets and L4 protocol byte are set and trailing bytes trimmed before the next module sees the
// packet. A nonzero reason goes along with the drop.
void ip6_checkoutput_snd_packet(dpmod* mod, sk_buff* skb) {
  const u32 reason = ip6check_packet(mod, skb);
  if (reason)
    dpmod_snd_packet_drop(mod, skb, reason);
  else
    dpmod_snd_packet(mod, skb);
}

dp_module_struct ip6_checkoutput_module = {
    .name = "ip6_checkoutput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
    .attach = nullptr,
    .detach = nullptr,
    .flush = nullptr,
    .snd_packet = ip6_checkoutput_snd_packet,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = nullptr,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

}  // namespace

dp_module_struct* ip6_checkoutput_module_desc = &ip6_checkoutput_module;
