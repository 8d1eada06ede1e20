// Datapipe module descriptor of this subsystem: ip6_fw_user.
// Its owner operation is a stand-in until the per-user IPv6 firewall is
// built: the owner's set array is remembered, no packet is checked.
#include "datapipe/dpstandin.h"
#include "ipv6/ipv6_ops.h"

#include <cstring>

namespace {

dp_module_struct ip6_fw_user_module = {
    .name = "ip6_fw_user",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ip6_fw_user_module_desc = &ip6_fw_user_module;

namespace {
struct fwu_state {
  u32 configured;
  u32 count;
  const dp_user_access_set* sets;  // the owner's
};
const dp_standin_owner fwu_owner = {"ip6_fw_user", sizeof(fwu_state), nullptr};
}  // namespace

int dp_set_ip6_fw_user_access_sets(datapipe* dp, u32 count, const dp_user_access_set* sets) {
  dp_standin_log(__func__, dp, "%u %p", count, static_cast<const void*>(sets));
  if (!dp_standin_has(dp, nullptr, __func__, "ip6_fw_user")) return -1;
  auto* st = dp_standin_state<fwu_state>(dp, &fwu_owner);
  if (!st) return -1;
  st->count = count;
  st->sets = sets;
  st->configured = 1;
  return 0;
}
