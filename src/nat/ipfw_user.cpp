// Datapipe module descriptor of this subsystem: ipfw_user.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

dp_modclass ipfw_user_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct ipfw_user_module = {
    .name = "ipfw_user",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = &ipfw_user_modclass,
};

}  // namespace

dp_module_struct* ipfw_user_module_desc = &ipfw_user_module;
