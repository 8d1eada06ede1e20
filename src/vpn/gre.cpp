// Datapipe module descriptors of this subsystem: gre4, gre6.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct gre4_module = {
    .name = "gre4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

dp_module_struct gre6_module = {
    .name = "gre6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* gre4_module_desc = &gre4_module;
dp_module_struct* gre6_module_desc = &gre6_module;
