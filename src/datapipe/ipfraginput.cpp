// Datapipe module descriptor: ipfraginput.
// Its packet operations are not built yet: a pipe passes packets over it.
#include "datapipe/datapipe.h"
#include "datapipe/ipfrag.h"

// Shared by the four fragment boundary modules (ipfrag.h).
dp_modclass ipfrag_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct ipfraginput_module = {
    .name = "ipfraginput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4 | DP_MODFLAG_FRAGBOUNDARY,
    .modclass = &ipfrag_modclass,
};

}  // namespace

dp_module_struct* ipfraginput_module_desc = &ipfraginput_module;
