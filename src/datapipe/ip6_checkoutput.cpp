// Datapipe module descriptor: ip6_checkoutput.
// Its packet operations are not built yet: a pipe passes packets over it.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct ip6_checkoutput_module = {
    .name = "ip6_checkoutput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ip6_checkoutput_module_desc = &ip6_checkoutput_module;
