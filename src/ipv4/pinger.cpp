// Datapipe module descriptor of this subsystem: pinger.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operation is a stand-in until the ping sender is built: the
// request is logged, nothing is sent and no answer comes.
#include "datapipe/dpstandin.h"
#include "ipv4/ipv4_ops.h"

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

int dp_snd_ping(datapipe* dp, be32 addr, u32 timeout, dp_ping_cb cb, void* arg1, void* arg2, void* arg3) {
  dp_standin_log(__func__, dp, "%s %u %p %p %p %p", DP_STANDIN_IP4(addr), timeout, reinterpret_cast<void*>(cb), arg1,
                 arg2, arg3);
  return dp_standin_has(dp, nullptr, __func__, "pinger") ? 0 : -1;
}
