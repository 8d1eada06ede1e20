// Datapipe module descriptor of this subsystem: ip6_radvd.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct ip6_radvd_module = {
    .name = "ip6_radvd",
    .ctxsize = 0,  // private context: set with the module's context type
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ip6_radvd_module_desc = &ip6_radvd_module;
