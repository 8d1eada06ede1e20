// Datapipe module descriptors of this subsystem: ip4to6, ip6_4to6.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operations are stand-ins until the IPv4-in-IPv6 softwires are
// built: the gateway settings are kept, no softwire is connected.
#include "datapipe/dpstandin.h"
#include "ipv6/ipv6_ops.h"

#include <cstring>

namespace {

dp_module_struct ip4to6_module = {
    .name = "ip4to6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

dp_module_struct ip6_4to6_module = {
    .name = "ip6_4to6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ip4to6_module_desc = &ip4to6_module;
dp_module_struct* ip6_4to6_module_desc = &ip6_4to6_module;

namespace {
struct sw_state {
  u32 gateway_as_pcpserver;
  u8 aftr[16];
  char* aftr_name;
  u8 pref64[16];
  u8 pref64len;
  u32 pref64_lifetime;
};
void sw_release(void* p) { dpenv_free(static_cast<sw_state*>(p)->aftr_name); }
const dp_standin_owner sw_owner = {"ip4to6", sizeof(sw_state), sw_release};
const char kStatic[] = "dp_4to6_use_static: %s: module not attached";

sw_state* need(datapipe* dp, const char* op, const char* fmt) {
  if (!dp_standin_has(dp, fmt, op, "ip4to6")) return nullptr;
  return dp_standin_state<sw_state>(dp, &sw_owner);
}
}  // namespace

int dp_4to6_use_gateway_as_pcpserver(datapipe* dp, u32 on) {
  dp_standin_log(__func__, dp, "%u", on);
  sw_state* st = need(dp, __func__, nullptr);
  if (!st) return -1;
  st->gateway_as_pcpserver = on;
  return 0;
}

int dp_4to6_use_static(datapipe* dp, const u8* aftr) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_IP6(aftr));
  sw_state* st = need(dp, __func__, kStatic);
  if (!st || !aftr) return -1;
  memcpy(st->aftr, aftr, 16);
  dp_standin_setstr(&st->aftr_name, nullptr);
  dp_v4_set_drop_rx_flag(dp, 1);
  return 0;
}

int dp_4to6_use_staticfqdn(datapipe* dp, const char* aftr_name) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_TXT(aftr_name));
  sw_state* st = need(dp, __func__, kStatic);
  if (!st) return -1;
  if (dp_standin_setstr(&st->aftr_name, aftr_name, 127) < 0) return -1;
  memset(st->aftr, 0, 16);
  dp_v4_set_drop_rx_flag(dp, 1);
  return 0;
}

int dp_ip6_got_464xlat_prefix(datapipe* dp, const u8* pref64, u8 length, u32 lifetime) {
  dp_standin_log(__func__, dp, "%s/%u %u", DP_STANDIN_IP6(pref64), length, lifetime);
  sw_state* st = need(dp, __func__, "%s: ip4to6 not attached (got_464xlat_prefix)");
  if (!st || !pref64) return -1;
  memcpy(st->pref64, pref64, 16);
  st->pref64len = length;
  st->pref64_lifetime = lifetime;
  return 0;
}

int dp_4to6_use_ds_lite_only(datapipe* dp, u32 on) {
  dp_standin_log(__func__, dp, "%u", on);
  return 0;
}
void dpmod_ip4to6_connect(dpmod* ctl) { dp_standin_log(__func__, ctl->dp, "%s", ""); }
void dpmod_ip4to6_disconnect(dpmod* ctl) { dp_standin_log(__func__, ctl->dp, "%s", ""); }
int dpmod_map_t_active(dpmod* mod) {
  (void)mod;
  return 0;
}
