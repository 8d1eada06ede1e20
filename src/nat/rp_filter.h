// The receive slots both reverse-path filters share: an own-sourced packet
// or fragment is dropped with the filter's reason, a datagram answered 5.
#pragma once

#include "datapipe/datapipe.h"

template <bool (*OwnSourced)(dpmod* mod, sk_buff* skb), u32 Reason>
struct rp_filter_slots {
  static void packet(dpmod* mod, sk_buff* skb) {
    if (OwnSourced(mod, skb)) return dpmod_rcv_packet_drop(mod, skb, Reason);
    dpmod_rcv_packet(mod, skb);
  }
  static void frag(dpmod* mod, sk_buff* skb, ipfragid* f) {
    if (OwnSourced(mod, skb)) return dpmod_rcv_packet_drop(mod, skb, Reason);
    dpmod_rcv_frag(mod, skb, f);
  }
  static int fragquery(dpmod* mod, sk_buff* skb, ipfragid* f) {
    return OwnSourced(mod, skb) ? IPFRAG_DROP : dpmod_rcv_fragquery(mod, skb, f);
  }
  // A descriptor with these receive slots only.
  static constexpr dp_module_struct descriptor(const char* name, u32 flags) {
    return dp_module_struct{
        .name = name,
        .ctxsize = 0,
        .flags = flags,
        .modclass = nullptr,
        .attach = nullptr,
        .detach = nullptr,
        .flush = nullptr,
        .snd_packet = nullptr,
        .snd_frag = nullptr,
        .snd_fragquery = nullptr,
        .rcv_packet = packet,
        .rcv_frag = frag,
        .rcv_fragquery = fragquery,
        .next = nullptr,
    };
  }
};
