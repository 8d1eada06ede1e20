// Datapipe module descriptor: dphost.
// Its packet operations are not built yet: a pipe passes packets over it.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct dphost_module = {
    .name = "dphost",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* dphost_module_desc = &dphost_module;
