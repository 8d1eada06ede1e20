// Datapipe module descriptor of this subsystem: pinger.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

dp_modclass pinger_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct pinger_module = {
    .name = "pinger",
    .ctxsize = 0,  // private context: set with the module's context type
    .flags = DP_MODFLAG_IPV4,
    .modclass = &pinger_modclass,
};

}  // namespace

dp_module_struct* pinger_module_desc = &pinger_module;
