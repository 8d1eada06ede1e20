// Datapipe module descriptor of this subsystem: etherarp.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

dp_modclass etherarp_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct etherarp_module = {
    .name = "etherarp",
    .ctxsize = 0,  // private context: set with the module's context type
    .flags = DP_MODFLAG_IPV4,
    .modclass = &etherarp_modclass,
};

}  // namespace

dp_module_struct* etherarp_module_desc = &etherarp_module;
