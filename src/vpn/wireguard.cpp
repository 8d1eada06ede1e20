// Datapipe module descriptors of this subsystem: wireguard, ip6_wireguard.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

extern dp_modclass ipsec_modclass;  // ipsec.cpp

namespace {

dp_module_struct wireguard_module = {
    .name = "wireguard",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = &ipsec_modclass,
};

dp_module_struct ip6_wireguard_module = {
    .name = "ip6_wireguard",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = &ipsec_modclass,
};

}  // namespace

dp_module_struct* wireguard_module_desc = &wireguard_module;
dp_module_struct* ip6_wireguard_module_desc = &ip6_wireguard_module;
