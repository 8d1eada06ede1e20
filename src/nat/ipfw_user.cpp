// Datapipe module descriptor of this subsystem: ipfw_user.
// Its owner operation is a stand-in until the per-user firewall is built: the
// owner's set array is remembered, no packet is checked.
#include "datapipe/dpstandin.h"
#include "nat/ipfw_user.h"

dp_modclass ipfw_user_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct ipfw_user_module = {
    .name = "ipfw_user",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = &ipfw_user_modclass,
};

}  // namespace

dp_module_struct* ipfw_user_module_desc = &ipfw_user_module;

namespace {
struct fwu4_state {
  u32 configured;
  u32 count;
  const dp_user_access_set* sets;  // the owner's
};
const dp_standin_owner fwu4_owner = {"ipfw_user", sizeof(fwu4_state), nullptr};
}  // namespace

int dp_set_ipfw_user_access_sets(datapipe* dp, u32 count, const dp_user_access_set* sets) {
  dp_standin_log(__func__, dp, "%u %p", count, static_cast<const void*>(sets));
  if (!dp_standin_has(dp, nullptr, __func__, "ipfw_user")) return -1;
  auto* st = dp_standin_state<fwu4_state>(dp, &fwu4_owner);
  if (!st) return -1;
  st->count = count;
  st->sets = sets;
  st->configured = 1;
  return 0;
}
