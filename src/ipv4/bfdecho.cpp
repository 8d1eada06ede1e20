// Datapipe module descriptors of this subsystem: bfdecho4, bfdecho6.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operations are stand-ins until the BFD echo check is built: the
// configuration is kept (with its defaults) and nothing is sent.
#include "datapipe/dpstandin.h"
#include "ipv4/ipv4_ops.h"

namespace {

dp_module_struct bfdecho4_module = {
    .name = "bfdecho4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

dp_module_struct bfdecho6_module = {
    .name = "bfdecho6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* bfdecho4_module_desc = &bfdecho4_module;
dp_module_struct* bfdecho6_module_desc = &bfdecho6_module;

namespace {
struct bfd_state {
  u32 configured;
  bfdechocfg cfg;
  dp_standin_cb status;
};
const dp_standin_owner bfd_owner = {"bfdecho", sizeof(bfd_state), nullptr};
}  // namespace

int dp_bfdecho_set_config(datapipe* dp, const bfdechocfg* cfg) {
  if (!cfg) return -1;
  dp_standin_log(__func__, dp, "%d %u %u %d", cfg->enabled, cfg->ipversion, cfg->detect_mult, cfg->transmission_interval);
  auto* st = dp_standin_state<bfd_state>(dp, &bfd_owner);
  if (!st) return -1;
  st->cfg.enabled = cfg->enabled;
  st->cfg.ipversion = (cfg->ipversion == 4 || cfg->ipversion == 6) ? cfg->ipversion : 0;
  st->cfg.detect_mult = cfg->detect_mult ? cfg->detect_mult : 4;
  st->cfg.transmission_interval = cfg->transmission_interval ? cfg->transmission_interval : 1;
  st->configured = 1;
  return 0;
}

int dp_bfdecho_set_status_cb(datapipe* dp, dp_report_cb fn, void* arg) {
  dp_standin_log(__func__, dp, "%p %p", reinterpret_cast<void*>(fn), arg);
  auto* st = dp_standin_state<bfd_state>(dp, &bfd_owner);
  if (!st) return -1;
  dp_standin_setcb(&st->status, fn, arg);
  return 0;
}

bool dp_bfdecho_get_config(datapipe* dp, bfdechocfg* out) {
  const auto* st = dp_standin_find<bfd_state>(dp, &bfd_owner);
  if (!st || !st->configured) return false;
  *out = st->cfg;
  return true;
}
