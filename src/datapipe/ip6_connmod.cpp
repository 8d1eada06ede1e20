// Datapipe module descriptor: ip6_connmod.
// Its packet operations are not built yet: a pipe passes packets over it.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct ip6_connmod_module = {
    .name = "ip6_connmod",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ip6_connmod_module_desc = &ip6_connmod_module;
