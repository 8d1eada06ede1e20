// Datapipe module descriptor of this subsystem: ip6_route.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

dp_modclass ip6_route_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct ip6_route_module = {
    .name = "ip6_route",
    .ctxsize = 0,  // private context: set with the module's context type
    .flags = DP_MODFLAG_IPV6,
    .modclass = &ip6_route_modclass,
};

}  // namespace

dp_module_struct* ip6_route_module_desc = &ip6_route_module;
