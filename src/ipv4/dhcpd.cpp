// Datapipe module descriptor of this subsystem: dhcpd.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct dhcpd_module = {
    .name = "dhcpd",
    .ctxsize = 0,  // private context: set with the module's context type
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* dhcpd_module_desc = &dhcpd_module;
