// Datapipe module descriptor: dpstat.
// Its packet operations are not built yet: a pipe passes packets over it.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct dpstat_module = {
    .name = "dpstat",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* dpstat_module_desc = &dpstat_module;
