// Datapipe module descriptor of this subsystem: ip6_ndisc.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

dp_modclass ip6_ndisc_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct ip6_ndisc_module = {
    .name = "ip6_ndisc",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = &ip6_ndisc_modclass,
};

}  // namespace

dp_module_struct* ip6_ndisc_module_desc = &ip6_ndisc_module;
