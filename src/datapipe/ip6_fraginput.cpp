// Datapipe module descriptor: ip6_fraginput.
// Its packet operations are not built yet: a pipe passes packets over it.
#include "datapipe/datapipe.h"
#include "datapipe/ipfrag.h"

namespace {

dp_module_struct ip6_fraginput_module = {
    .name = "ip6_fraginput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6 | DP_MODFLAG_FRAGBOUNDARY,
    .modclass = &ipfrag_modclass,
};

}  // namespace

dp_module_struct* ip6_fraginput_module_desc = &ip6_fraginput_module;
