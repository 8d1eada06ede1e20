// Datapipe module descriptor: ipcheckinput.
// Its packet operations are not built yet: a pipe passes packets over it.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct ipcheckinput_module = {
    .name = "ipcheckinput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ipcheckinput_module_desc = &ipcheckinput_module;
