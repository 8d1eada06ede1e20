// Datapipe module descriptor: ip6_checkinput.
// Its packet operations are not built yet: a pipe passes packets over it.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct ip6_checkinput_module = {
    .name = "ip6_checkinput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ip6_checkinput_module_desc = &ip6_checkinput_module;
