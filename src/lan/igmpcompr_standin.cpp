// Stand-in of the IGMP proxy until the LAN-side services are built (the
// IGMP proxy with its group state, reports and /proc files replaces this
// file): an instance keeps its settings and counts what it is shown; it
// learns no group and sends no report.
#include "lan/igmpcompr.h"

#include "datapipe/dpstandin_log.h"
#include "platform/slab.h"
#include "support/xxxmsg.h"

namespace {
// Group membership interval: robustness times query interval plus the 10 s
// query response interval.
u32 gmi(const igmpcompr* i) { return i->robustness * i->query_interval + 10; }
}  // namespace

igmpcompr* igmpcompr_init(const igmpcompr_callbacks* cbs, be32 ownaddr, u32 mtu, void* ctx) {
  dp_standin_log(__func__, nullptr, "%s %u", DP_STANDIN_IP4(ownaddr), mtu ? mtu : 1500u);
  auto* i = static_cast<igmpcompr*>(kzalloc(sizeof(igmpcompr), GFP_KERNEL));
  if (!i) {
    errmsg("malloc(%zu) failed", sizeof(igmpcompr));
    return nullptr;
  }
  *i = igmpcompr{cbs, ownaddr, mtu ? mtu : 1500u, ctx, 0, 0, 0, 3, 2, 125, 0, 0, 0, 0};
  return i;
}

void igmpcompr_exit(igmpcompr* inst) {
  dp_standin_log(__func__, nullptr, "%p", static_cast<void*>(inst));
  kfree(inst);
}

cprocfs_dir* igmpcompr_cprocfs_add(igmpcompr* inst, cprocfs_dir* parent) {
  dp_standin_log(__func__, nullptr, "%p", static_cast<void*>(inst));
  return parent ? cprocfs_add_dir(parent, "igmpcompr") : nullptr;
}

int igmpcompr_enable_ssm(igmpcompr* inst, int on) {
  const int old = inst->ssm;
  inst->ssm = on;
  return old;
}

void igmpcompr_rcv_snoop(igmpcompr* inst, sk_buff*, const u8*) { inst->snooped_rcv++; }

void igmpcompr_set_filterflags(igmpcompr* inst, u32 use, u32 flags) {
  inst->use_filterflags = use;
  inst->filterflags = flags;
}

u32 igmpcompr_set_igmp_params(igmpcompr* inst, int version, int robustness, u32 query_interval) {
  const u32 old = gmi(inst);
  inst->version = version >= 1 && version <= 3 ? u32(version) : 3;
  inst->robustness = robustness <= 0 ? 2 : u32(robustness);
  inst->query_interval = query_interval ? query_interval : 125;
  return old;
}

void igmpcompr_set_tos_feature(igmpcompr* inst, u32 use_from_lan, u32 tos) {
  inst->use_tos_from_lan = use_from_lan;
  inst->lan_tos = tos;
}

int igmpcompr_snd_snoop(igmpcompr* inst, void*, sk_buff*, const u8*) {
  inst->snooped_snd++;
  return 0;
}
