// Datapipe module descriptors of this subsystem: onlinecheck4, onlinecheck6.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct onlinecheck4_module = {
    .name = "onlinecheck4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

dp_module_struct onlinecheck6_module = {
    .name = "onlinecheck6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* onlinecheck4_module_desc = &onlinecheck4_module;
dp_module_struct* onlinecheck6_module_desc = &onlinecheck6_module;
