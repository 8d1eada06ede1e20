// Datapipe module descriptor of this subsystem: ipfw_user.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operation is a stand-in until the per-user firewall is built: the
// owner's set array is remembered, no packet is checked.
#include "datapipe/dpstandin.h"
#include "nat/ipfw_user.h"

#include <cstring>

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
const dp_standin_owner kOwners[] = {
    {"ipfw_user", sizeof(standin_user_access), nullptr},
    {"ip6_fw_user", sizeof(standin_user_access), nullptr},
};
const dp_standin_owner* owner_of(const char* module) {
  for (const dp_standin_owner& o : kOwners)
    if (!strcmp(o.name, module)) return &o;
  return nullptr;
}
}  // namespace

int standin_user_access_set(const char* op, datapipe* dp, const char* module, u32 count,
                            const dp_user_access_set* sets) {
  dp_standin_log(op, dp, "%u %p", count, static_cast<const void*>(sets));
  const dp_standin_owner* owner = owner_of(module);
  if (!owner || !dp_standin_has(dp, nullptr, op, module)) return -1;
  auto* st = dp_standin_state<standin_user_access>(dp, owner);
  if (!st) return -1;
  st->count = count;
  st->sets = sets;
  st->configured = 1;
  return 0;
}

const standin_user_access* standin_user_access_of(const datapipe* dp, const char* module) {
  const dp_standin_owner* owner = owner_of(module);
  return owner ? dp_standin_find<standin_user_access>(dp, owner) : nullptr;
}

int dp_set_ipfw_user_access_sets(datapipe* dp, u32 count, const dp_user_access_set* sets) {
  return standin_user_access_set(__func__, dp, "ipfw_user", count, sets);
}
