// Datapipe module descriptor of this subsystem: ip6_rp_filter.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct ip6_rp_filter_module = {
    .name = "ip6_rp_filter",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ip6_rp_filter_module_desc = &ip6_rp_filter_module;
