// Datapipe module descriptor of this subsystem: ip6_pinger.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operation is a stand-in until the IPv6 ping sender is built: the
// request is logged, nothing is sent.
#include "datapipe/dpstandin.h"
#include "ipv6/ipv6_ops.h"

#include <cstring>

dp_modclass ip6_pinger_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct ip6_pinger_module = {
    .name = "ip6_pinger",
    .ctxsize = 0,  // private context: set with the module's context type
    .flags = DP_MODFLAG_IPV6,
    .modclass = &ip6_pinger_modclass,
};

}  // namespace

dp_module_struct* ip6_pinger_module_desc = &ip6_pinger_module;

int dp_snd_ping6(datapipe* dp, const u8* addr, u32 timeout, dp_ping6_cb cb, void* arg1, void* arg2, void* arg3) {
  dp_standin_log(__func__, dp, "%s %u %p %p %p %p", DP_STANDIN_IP6(addr), timeout, reinterpret_cast<void*>(cb), arg1,
                 arg2, arg3);
  return dp_standin_has(dp, nullptr, __func__, "ip6_pinger") ? 0 : -1;
}
