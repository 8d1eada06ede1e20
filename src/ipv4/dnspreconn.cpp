// Datapipe module descriptors of this subsystem: dnspreconn, ip6_dnspreconn.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

dp_modclass dnspreconn_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct dnspreconn_module = {
    .name = "dnspreconn",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = &dnspreconn_modclass,
};

dp_module_struct ip6_dnspreconn_module = {
    .name = "ip6_dnspreconn",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = &dnspreconn_modclass,
};

}  // namespace

dp_module_struct* dnspreconn_module_desc = &dnspreconn_module;
dp_module_struct* ip6_dnspreconn_module_desc = &ip6_dnspreconn_module;
