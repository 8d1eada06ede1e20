// Datapipe module descriptor: dpfilter4.
// Its packet operations are not built yet: a pipe passes packets over it.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct dpfilter4_module = {
    .name = "dpfilter4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* dpfilter4_module_desc = &dpfilter4_module;
