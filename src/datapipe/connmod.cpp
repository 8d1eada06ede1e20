// Datapipe module descriptor: connmod.
// Its packet operations are not built yet: a pipe passes packets over it.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct connmod_module = {
    .name = "connmod",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* connmod_module_desc = &connmod_module;
