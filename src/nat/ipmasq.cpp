// Datapipe module descriptor of this subsystem: ipmasq.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

dp_modclass ipmasq_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct ipmasq_module = {
    .name = "ipmasq",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = &ipmasq_modclass,
};

}  // namespace

dp_module_struct* ipmasq_module_desc = &ipmasq_module;
