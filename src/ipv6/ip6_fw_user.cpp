// Datapipe module descriptor of this subsystem: ip6_fw_user.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operation is a stand-in until the per-user IPv6 firewall is
// built: the owner's set array is remembered, no packet is checked.
#include "ipv6/ipv6_ops.h"

namespace {

dp_module_struct ip6_fw_user_module = {
    .name = "ip6_fw_user",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ip6_fw_user_module_desc = &ip6_fw_user_module;

int dp_set_ip6_fw_user_access_sets(datapipe* dp, u32 count, const dp_user_access_set* sets) {
  return standin_user_access_set(__func__, dp, "ip6_fw_user", count, sets);
}
