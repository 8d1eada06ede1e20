// Datapipe module descriptors of this subsystem: ip4to6, ip6_4to6.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct ip4to6_module = {
    .name = "ip4to6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

dp_module_struct ip6_4to6_module = {
    .name = "ip6_4to6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ip4to6_module_desc = &ip4to6_module;
dp_module_struct* ip6_4to6_module_desc = &ip6_4to6_module;
