// Datapipe module descriptor: dpfilter6.
// Its packet operations are not built yet: a pipe passes packets over it.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct dpfilter6_module = {
    .name = "dpfilter6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* dpfilter6_module_desc = &dpfilter6_module;
