// Datapipe module descriptor of this subsystem: igmpflt.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operations are stand-ins until the IGMP send filter is built:
// the group list and its mode are kept, no packet is filtered.
#include "datapipe/dpstandin.h"
#include "ipv4/ipv4_ops.h"

namespace {

dp_module_struct igmpflt_module = {
    .name = "igmpflt",
    .ctxsize = 0,  // private context: set with the module's context type
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* igmpflt_module_desc = &igmpflt_module;

namespace {
struct igmp_state {
  u32 white;
  u32 ngroups;
  be32 groups[IGMPFLT_MAX_GROUPS];
};
const dp_standin_owner igmp_owner = {"igmpflt", sizeof(igmp_state), nullptr};
const char kNotAttached[] = "%s: igmpflt module not attached";
}  // namespace

int dp_igmpflt_add_group(datapipe* dp, be32 group) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_IP4(group));
  if (!dp_standin_has(dp, kNotAttached, __func__, "igmpflt")) return -1;
  if ((be32_to_cpu(group) >> 28) != 0xE) {
    dpenv_errmsg("group %s is not multicast address", DP_STANDIN_IP4(group));
    return -1;
  }
  auto* st = dp_standin_state<igmp_state>(dp, &igmp_owner);
  if (!st) return -1;
  for (u32 i = 0; i < st->ngroups; i++)
    if (st->groups[i] == group) return 0;
  if (st->ngroups >= IGMPFLT_MAX_GROUPS) {
    dpenv_errmsg("too many groups");
    return -1;
  }
  st->groups[st->ngroups++] = group;
  return 0;
}

int dp_igmpflt_set_white(datapipe* dp, u32 white) {
  dp_standin_log(__func__, dp, "%u", white);
  if (!dp_standin_has(dp, kNotAttached, __func__, "igmpflt")) return -1;
  auto* st = dp_standin_state<igmp_state>(dp, &igmp_owner);
  if (!st) return -1;
  st->white = white;
  return 0;
}
