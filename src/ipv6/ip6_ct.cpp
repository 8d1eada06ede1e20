// Datapipe module descriptor of this subsystem: ip6_ct.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

dp_modclass ip6_ct_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct ip6_ct_module = {
    .name = "ip6_ct",
    .ctxsize = 0,  // private context: set with the module's context type
    .flags = DP_MODFLAG_IPV6,
    .modclass = &ip6_ct_modclass,
};

}  // namespace

dp_module_struct* ip6_ct_module_desc = &ip6_ct_module;
