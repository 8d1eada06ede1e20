// Datapipe module descriptor of this subsystem: ip6ctl.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct ip6ctl_module = {
    .name = "ip6ctl",
    .ctxsize = 0,
    .flags = DP_MODFLAG_CTRL,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ip6ctl_module_desc = &ip6ctl_module;
