// Datapipe module descriptor: ipcheckoutput.
// Its packet operations are not built yet: a pipe passes packets over it.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct ipcheckoutput_module = {
    .name = "ipcheckoutput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ipcheckoutput_module_desc = &ipcheckoutput_module;
