// Datapipe module descriptor of this subsystem: ip6ctl.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operations are stand-ins until the IPv6 control is built: modes,
// flags, MTU candidates and parameters are kept and the mode and MTU
// callbacks called; IPv6 is neither started nor stopped.
#include "datapipe/dpstandin.h"
#include "ipv6/ipv6_ops.h"

#include <cstring>

namespace {

dp_module_struct ip6ctl_module = {
    .name = "ip6ctl",
    .ctxsize = 0,
    .flags = DP_MODFLAG_CTRL,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ip6ctl_module_desc = &ip6ctl_module;

namespace {
struct ctl_state {
  u32 ip6mode, ip6actmode;
  u32 use_tunnel;
  u32 no_aftr, no_softwire;
  u32 dhcpv6c[3];
  u32 request_aftrfqdn, request_softwire;
  u8 aftr[16];
  u8 ifid[8];
  u16 l0mtu, pipemtu, pppmtu;
  u8 static_prefix[16];
  u8 static_prefixlen;
};
const dp_standin_owner ctl_owner = {"ip6ctl", sizeof(ctl_state), nullptr};
const ctl_state kNeutral{};

const ctl_state* view(datapipe* dp) {
  const auto* st = dp_standin_find<ctl_state>(dp, &ctl_owner);
  return st ? st : &kNeutral;
}

void call_ip4actmode(datapipe* dp) {
  if (dp->ip6cb.ip4actmode.func) dp->ip6cb.ip4actmode.func(dp, dp->ip6cb.ip4actmode.arg, dp->ipv6.ip4actmode);
}

void recompute_mtu(datapipe* dp, ctl_state* st) {
  u16 mtu = 0;
  for (u16 c : {st->l0mtu, st->pipemtu, st->pppmtu})
    if (c && (!mtu || c < mtu)) mtu = c;
  if (!mtu) mtu = 1500;
  if (mtu == dp->ipv6.mtu) return;
  dp->ipv6.mtu = mtu;
  dp_call_notifier(dp, DP_IPV6_MTU_CHANGED);
  if (dp->ip6cb.mtu.func) dp->ip6cb.mtu.func(dp, dp->ip6cb.mtu.arg, u32(mtu));
}

void set_mtu(datapipe* dp, const char* op, u16 ctl_state::*field, u16 mtu) {
  dp_standin_log(op, dp, "%u", mtu);
  auto* st = dp_standin_state<ctl_state>(dp, &ctl_owner);
  if (!st) return;
  st->*field = mtu;
  recompute_mtu(dp, st);
}

ctl_state* need(datapipe* dp, const char* op, const char* fmt) {
  if (!dp_standin_has(dp, fmt, op, "ip6ctl")) return nullptr;
  return dp_standin_state<ctl_state>(dp, &ctl_owner);
}
// Keeps one word the DHCPv6 client will ask by; -1 without the module.
int keep_word(datapipe* dp, const char* op, u32 ctl_state::*field, u32 value) {
  dp_standin_log(op, dp, "%u", value);
  ctl_state* st = need(dp, op, nullptr);
  if (!st) return -1;
  st->*field = value;
  return 0;
}
const char kNotAttachedConnect[] = "%s: ip6ctl not attached (connect)";
}  // namespace

u32 dp_ip4_get_mode(datapipe* dp) { return dp->ipv6.ip4mode; }
u32 dp_ip4_get_actmode(datapipe* dp) { return dp->ipv6.ip4actmode; }
int dp_ip4_need_ip6(datapipe* dp) { return dp->ipv6.ip4actmode != 0; }

void dp_ip4_set_mode(datapipe* dp, u32 ipv4mode) {
  dp_standin_log(__func__, dp, "%u", ipv4mode);
  dp->ipv6.ip4mode = ipv4mode;
  switch (ipv4mode) {
    case 6:  // automatic, map-t, map-e, lw4o6, 464xlat: decided once IPv6 is up
    case 7:
    case 8:
    case 9:
    case 11:
      dp->ipv6.ip4actmode = 6;
      break;
    default:  // normal, 4to6 static, ds-lite, ds-lite-only, off, lisp, softwire only
      dp->ipv6.ip4actmode = ipv4mode;
      break;
  }
  call_ip4actmode(dp);
}

void dp_ip4_set_actmode(datapipe* dp, u32 ipv4mode) {
  dp_standin_log(__func__, dp, "%u", ipv4mode);
  dp->ipv6.ip4actmode = ipv4mode;
  call_ip4actmode(dp);
}

u32 dp_ip6_get_mode(datapipe* dp) { return view(dp)->ip6mode; }
u32 dp_ip6_get_actmode(datapipe* dp) { return view(dp)->ip6actmode; }

void dp_ip6_set_mode(datapipe* dp, u32 ipv6mode) {
  dp_standin_log(__func__, dp, "%u", ipv6mode);
  // The configured mode is the active one until the control changes it.
  if (auto* st = dp_standin_state<ctl_state>(dp, &ctl_owner)) st->ip6mode = st->ip6actmode = ipv6mode;
}

void dp_ip6_set_actmode(datapipe* dp, u32 ipv6mode) {
  dp_standin_log(__func__, dp, "%u", ipv6mode);
  auto* st = dp_standin_state<ctl_state>(dp, &ctl_owner);
  if (!st || st->ip6actmode == ipv6mode) return;
  st->ip6actmode = ipv6mode;
  if (dp->ip6cb.ip6actmode.func) dp->ip6cb.ip6actmode.func(dp, dp->ip6cb.ip6actmode.arg, ipv6mode);
}

int dp_ip6_mode_is_tunnel(datapipe* dp) { return view(dp)->use_tunnel != 0; }

void dp_ip6_use_tunnel(datapipe* dp, u32 on) {
  dp_standin_log(__func__, dp, "%u", on);
  if (auto* st = dp_standin_state<ctl_state>(dp, &ctl_owner)) st->use_tunnel = on;
}

int dp_ip4ctl_connect(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  if (dp->ipv6.ip4mode == 4) {
    dpenv_errmsg("%s: ipv4 is disabled (connect)", dp->name ? dp->name : "datapipe");
    return -1;
  }
  return 0;
}

int dp_ip4ctl_disconnect(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  return need(dp, __func__, "%s: ip6ctl not attached (IPv4 disconnect)") ? 0 : -1;
}

int dp_ip6ctl_connect(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  return need(dp, __func__, kNotAttachedConnect) ? 0 : -1;
}

int dp_ip6ctl_disconnect(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  return need(dp, __func__, "%s: ip6ctl not attached (disconnect)") ? 0 : -1;
}

int dp_ip6_dhcpv6c_params(datapipe* dp, u32 use_wanted_prefixlen, u32 wanted_prefixlen, u32 use_rapid_commit) {
  dp_standin_log(__func__, dp, "%u %u %u", use_wanted_prefixlen, wanted_prefixlen, use_rapid_commit);
  ctl_state* st = need(dp, __func__, nullptr);
  if (!st) return -1;
  st->dhcpv6c[0] = use_wanted_prefixlen;
  st->dhcpv6c[1] = wanted_prefixlen;
  st->dhcpv6c[2] = use_rapid_commit;
  return 0;
}

int dp_ip6_dhcpv6c_request_aftrfqdn(datapipe* dp, u32 on) {
  return keep_word(dp, __func__, &ctl_state::request_aftrfqdn, on);
}
int dp_ip6_dhcpv6c_request_softwire(datapipe* dp, u32 on) {
  return keep_word(dp, __func__, &ctl_state::request_softwire, on);
}

int dp_ip6_got_aftr(datapipe* dp, const u8* aftr) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_IP6(aftr));
  ctl_state* st = need(dp, __func__, "%s: ip6ctl not attached (ip6_got_aftr)");
  if (!st || !aftr) return -1;
  memcpy(st->aftr, aftr, 16);
  // The IPv4 modes that may run over a learnt gateway switch to DS-Lite.
  const u32 m = dp->ipv6.ip4mode;
  if (m >= 2 && m <= 11 && m != 4 && m != 5 && m != 10 && m != 3 && dp->ipv6.ip4actmode != 2) {
    dp->ipv6.ip4actmode = 2;
    call_ip4actmode(dp);
  }
  return 0;
}

void dp_ip6_got_no_aftr(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  if (auto* st = dp_standin_state<ctl_state>(dp, &ctl_owner)) st->no_aftr = 1;
}
void dp_ip6_got_no_softwire(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  if (auto* st = dp_standin_state<ctl_state>(dp, &ctl_owner)) st->no_softwire = 1;
}
int dp_ip6_has_no_aftr(datapipe* dp) { return view(dp)->no_aftr != 0; }
void dp_ip6ctl_reset_no_aftr(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  if (auto* st = dp_standin_find<ctl_state>(dp, &ctl_owner)) st->no_aftr = 0;
}
void dp_ip6ctl_reset_no_softwire(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  if (auto* st = dp_standin_find<ctl_state>(dp, &ctl_owner)) st->no_softwire = 0;
}

int dp_ip6_ifid_for_unnumbered(datapipe* dp, const u8* ifid) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_IP6(ifid));
  auto* st = dp_standin_state<ctl_state>(dp, &ctl_owner);
  if (!st || !ifid) return -1;
  memcpy(st->ifid, ifid + 8, 8);
  return 0;
}

void dp_ip6_set_l0mtu(datapipe* dp, u16 mtu) { set_mtu(dp, __func__, &ctl_state::l0mtu, mtu); }
void dp_ip6_set_mtu_via_pipe(datapipe* dp, u16 mtu) { set_mtu(dp, __func__, &ctl_state::pipemtu, mtu); }
void dp_ip6_set_mtu_via_ppp(datapipe* dp, u16 mtu) { set_mtu(dp, __func__, &ctl_state::pppmtu, mtu); }

int dp_ip6_static_params(datapipe* dp, const u8* prefix, u8 prefixlen, u32 wan_use_firstprefix, const u8* wan_prefix,
                         u32 wan_ifid_automatic, const u8* wan_ifid, const u8* wan_dns1, const u8* wan_dns2) {
  dp_standin_log(__func__, dp, "%s/%u %u %s %u %s %s %s", DP_STANDIN_IP6(prefix), prefixlen, wan_use_firstprefix,
                 DP_STANDIN_IP6(wan_prefix), wan_ifid_automatic, DP_STANDIN_IP6(wan_ifid), DP_STANDIN_IP6(wan_dns1),
                 DP_STANDIN_IP6(wan_dns2));
  return need(dp, __func__, kNotAttachedConnect) ? 0 : -1;
}

int dp_ip6_static_prefix(datapipe* dp, const u8* prefix, u8 prefixlen) {
  dp_standin_log(__func__, dp, "%s/%u", DP_STANDIN_IP6(prefix), prefixlen);
  ctl_state* st = need(dp, __func__, kNotAttachedConnect);
  if (!st) return -1;
  memset(st->static_prefix, 0, 16);
  if (prefix && prefixlen) memcpy(st->static_prefix, prefix, 16);
  st->static_prefixlen = prefix ? prefixlen : 0;
  return 0;
}
