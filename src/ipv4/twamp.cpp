// Datapipe module descriptors of this subsystem: twamp, ip6_twamp.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct twamp_module = {
    .name = "twamp",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

dp_module_struct ip6_twamp_module = {
    .name = "ip6_twamp",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* twamp_module_desc = &twamp_module;
dp_module_struct* ip6_twamp_module_desc = &ip6_twamp_module;
