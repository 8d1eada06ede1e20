// Datapipe module descriptors of this subsystem: ip6_6to4, ip_6to4.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct ip6_6to4_module = {
    .name = "ip6_6to4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

dp_module_struct ip_6to4_module = {
    .name = "ip_6to4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ip6_6to4_module_desc = &ip6_6to4_module;
dp_module_struct* ip_6to4_module_desc = &ip_6to4_module;
