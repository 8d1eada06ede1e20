// The module ip6_connmod: connect on demand (connmod.cpp) on the IPv6
// chain; the instance's chain selects the queue.
#include "datapipe/connmod.h"

namespace {

dp_module_struct ip6_connmod_module = {
    .name = "ip6_connmod",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
    .attach = connmod_attach,
    .detach = connmod_detach,
    .flush = connmod_flush,
    .snd_packet = connmod_snd_packet,
    .snd_frag = connmod_snd_frag,
    .snd_fragquery = nullptr,
    .rcv_packet = nullptr,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

}  // namespace

dp_module_struct* ip6_connmod_module_desc = &ip6_connmod_module;
