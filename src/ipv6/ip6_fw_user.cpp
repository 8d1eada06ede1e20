// Datapipe module descriptor of this subsystem: ip6_fw_user.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operation is a stand-in until the per-user IPv6 firewall is
// built: the owner's set array is remembered, no packet is checked.
#include <cstring>

#include "datapipe/dpstandin.h"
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

namespace {
const dp_standin_owner kOwner = {"ip6_fw_user", sizeof(standin_user_access), nullptr};
}  // namespace

int standin_user_access_set(const char* op, datapipe* dp, const char* module, u32 count,
                            const dp_user_access_set* sets) {
  dp_standin_log(op, dp, "%u %p", count, static_cast<const void*>(sets));
  if (strcmp(module, kOwner.name) || !dp_standin_has(dp, nullptr, op, module)) return -1;
  auto* st = dp_standin_state<standin_user_access>(dp, &kOwner);
  if (!st) return -1;
  st->count = count;
  st->sets = sets;
  st->configured = 1;
  return 0;
}

const standin_user_access* standin_user_access_of(const datapipe* dp, const char* module) {
  return strcmp(module, kOwner.name) ? nullptr : dp_standin_find<standin_user_access>(dp, &kOwner);
}

int dp_set_ip6_fw_user_access_sets(datapipe* dp, u32 count, const dp_user_access_set* sets) {
  return standin_user_access_set(__func__, dp, "ip6_fw_user", count, sets);
}
