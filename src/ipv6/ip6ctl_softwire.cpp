// Switching IPv4 onto a softwire: stand-ins until the softwires are built.
// The AFTR moves IPv4 onto DS-Lite; the fallback flags are kept; what the
// control asks of the softwires is logged.
#include <cstring>

#include "datapipe/dpstandin.h"
#include "ipv6/ip6ctl_priv.h"
#include "ipv6/ipv6_ops.h"
#include "ipv6/s46_rules.h"

using namespace ip6ctl;

int dp_ip6_got_aftr(datapipe* dp, const u8* aftr) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_IP6(aftr));
  if (!dp_standin_has(dp, "%s: ip6ctl not attached (ip6_got_aftr)", __func__, "ip6ctl") || !aftr) return -1;
  Section g(dp);
  memcpy(dp->ipv6.aftr, aftr, 16);
  // The IPv4 modes that may run over a learnt gateway switch to DS-Lite.
  const u32 m = dp->ipv6.ip4mode;
  if (m >= kIp4DsLite && m <= kIp4Xlat && m != kIp4Off && m != kIp4Lisp && m != kIp4SoftwireOnly &&
      m != kIp4DsLiteOnly && dp->ipv6.ip4actmode != kIp4DsLite)
    set_ip4actmode(dp, kIp4DsLite);
  return 0;
}

void dp_ip6_got_no_aftr(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  Section g(dp);
  st(dp).got_no_aftr = 1;
}
void dp_ip6_got_no_softwire(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  Section g(dp);
  st(dp).got_no_softwire = 1;
}
int dp_ip6_has_no_aftr(datapipe* dp) { return __atomic_load_n(&dp->ip6ctl.got_no_aftr, __ATOMIC_RELAXED) != 0; }
void dp_ip6ctl_reset_no_aftr(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  Section g(dp);
  st(dp).got_no_aftr = 0;
}
void dp_ip6ctl_reset_no_softwire(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  Section g(dp);
  st(dp).got_no_softwire = 0;
}

void dpmod_ip6_got_no_aftr(dpmod* mod, u32 source, u32 report) {
  dp_standin_log(__func__, mod->dp, "%u %u", source, report);
}
void ip6ctl_disable_softwires_but_dslite(datapipe* dp) { dp_standin_log(__func__, dp, "%s", ""); }
void ip6ctl_disable_464xlat(datapipe* dp) { dp_standin_log(__func__, dp, "%s", ""); }
void ip6ctl_update_464xlat_addr(datapipe* dp) { dp_standin_log(__func__, dp, "%s", ""); }
void dp_ip6_464xlat_prefix_gone(datapipe* dp) { dp_standin_log(__func__, dp, "%s", ""); }
