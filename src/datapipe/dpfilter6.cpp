// The module dpfilter6: the protocol filter (dpfilter4.cpp) on the IPv6
// chain.
#include "datapipe/dpfilter.h"

namespace {

dp_module_struct dpfilter6_module = {
    .name = "dpfilter6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
    .attach = dpfilter_attach,
    .detach = nullptr,
    .flush = nullptr,
    .snd_packet = dpfilter_snd_packet,
    .snd_frag = dpfilter_snd_frag,
    .snd_fragquery = dpfilter_snd_fragquery,
    .rcv_packet = dpfilter_rcv_packet,
    .rcv_frag = dpfilter_rcv_frag,
    .rcv_fragquery = dpfilter_rcv_fragquery,
    .next = nullptr,
};

}  // namespace

dp_module_struct* dpfilter6_module_desc = &dpfilter6_module;
