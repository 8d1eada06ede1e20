// The module dpstat: counts the bytes passing the pipe in each direction.
#include "datapipe/datapipe.h"

// count[0] is the high word and count[1] the low one. A sum smaller than the old low word has
// wrapped: 0xFFFFFFF0 + 0x20 gives 0x10, so one is carried into count[0].
void dp_u64_add_u32(u32 count[2], u32 value) {
  const u32 low = count[1] + value;
  if (low < count[1]) count[0]++;
  count[1] = low;
}

namespace {

void dpstat_snd_packet(dpmod* mod, sk_buff* skb) {
  // Counted before the packet is handed on, as the modules after this one may shorten or free it.
  dp_u64_add_u32(mod->dp->dpstat.snd_bytes, skb->len);
  dpmod_snd_packet(mod, skb);
}

void dpstat_rcv_packet(dpmod* mod, sk_buff* skb) {
  dp_u64_add_u32(mod->dp->dpstat.rcv_bytes, skb->len);
  dpmod_rcv_packet(mod, skb);
}

dp_module_struct dpstat_module = {
    .name = "dpstat",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = nullptr,
    .detach = nullptr,
    .flush = nullptr,
    .snd_packet = dpstat_snd_packet,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = dpstat_rcv_packet,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

}  // namespace

dp_module_struct* dpstat_module_desc = &dpstat_module;
