// Datapipe module descriptor: ipfragoutput.
// Its packet operations are not built yet: a pipe passes packets over it.
#include "datapipe/datapipe.h"
#include "datapipe/ipfrag.h"

namespace {

dp_module_struct ipfragoutput_module = {
    .name = "ipfragoutput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4 | DP_MODFLAG_FRAGBOUNDARY,
    .modclass = &ipfrag_modclass,
};

}  // namespace

dp_module_struct* ipfragoutput_module_desc = &ipfragoutput_module;
