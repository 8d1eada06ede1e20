// Datapipe module descriptors of this subsystem: twamp, ip6_twamp.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operation is a stand-in until the TWAMP-Light reflectors are
// built: the configuration is kept, nothing is reflected.
#include "datapipe/dpstandin.h"
#include "ipv4/ipv4_ops.h"

namespace {

dp_module_struct twamp_module = {
    .name = "twamp",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

dp_module_struct ip6_twamp_module = {
    .name = "ip6_twamp",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* twamp_module_desc = &twamp_module;
dp_module_struct* ip6_twamp_module_desc = &ip6_twamp_module;

int dp_twamp_configure(datapipe* dp, u32 enabled, u16 port, u8 max_ttl) {
  dp_standin_log(__func__, dp, "%u %u %u", enabled, port ? port : 862u, max_ttl ? max_ttl : 255u);
  return dp_standin_has(dp, nullptr, __func__, "twamp", "ip6_twamp") ? 0 : -1;
}
