// Datapipe module descriptor of this subsystem: dnsmasq.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

dp_modclass dnsmasq_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct dnsmasq_module = {
    .name = "dnsmasq",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = &dnsmasq_modclass,
};

}  // namespace

dp_module_struct* dnsmasq_module_desc = &dnsmasq_module;
