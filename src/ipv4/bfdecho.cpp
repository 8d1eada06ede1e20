// Datapipe module descriptors of this subsystem: bfdecho4, bfdecho6.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct bfdecho4_module = {
    .name = "bfdecho4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

dp_module_struct bfdecho6_module = {
    .name = "bfdecho6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* bfdecho4_module_desc = &bfdecho4_module;
dp_module_struct* bfdecho6_module_desc = &bfdecho6_module;
