// Datapipe module descriptor of this subsystem: ip6_dhcpc.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operations are stand-ins until the DHCPv6 client is built: the
// class text and what the IPv6 control asks for are kept and logged; a
// connect makes it running until a stop or an abort.
#include "datapipe/dpstandin.h"
#include "ipv6/ipv6_ops.h"

#include <cstring>

namespace {

dp_module_struct ip6_dhcpc_module = {
    .name = "ip6_dhcpc",
    .ctxsize = 0,  // private context: set with the module's context type
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ip6_dhcpc_module_desc = &ip6_dhcpc_module;

namespace {
struct d6_state {
  char* class_identifier;
  u32 running;
};
void d6_release(void* p) { dpenv_free(static_cast<d6_state*>(p)->class_identifier); }
const dp_standin_owner d6_owner = {"ip6_dhcpc", sizeof(d6_state), d6_release};
}  // namespace

int dp_set_ipv6_class_identifier(datapipe* dp, const char* text) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_TXT(text));
  if (!dp_standin_has(dp, nullptr, __func__, "ip6_dhcpc")) return -1;
  auto* st = dp_standin_state<d6_state>(dp, &d6_owner);
  return st ? dp_standin_setstr(&st->class_identifier, text) : -1;
}

namespace {
int d6_record(datapipe* dp, const char* op, u32 value) {
  dp_standin_log(op, dp, "%u", value);
  return 0;
}
void d6_set_running(datapipe* dp, u32 on) {
  if (auto* st = dp_standin_state<d6_state>(dp, &d6_owner)) st->running = on;
}
}  // namespace

int dp_set_ipv6_dhcpc_params(datapipe* dp, u32 use_wanted_prefixlen, u32 wanted_prefixlen, u32 rapid_commit,
                             u32 request_aftrfqdn, u32 request_softwire) {
  dp_standin_log(__func__, dp, "%u %u %u %u %u", use_wanted_prefixlen, wanted_prefixlen, rapid_commit,
                 request_aftrfqdn, request_softwire);
  return 0;
}
int dp_ip6_dhcpc_request_ia_na(datapipe* dp, u32 on) { return d6_record(dp, __func__, on); }
int dp_ip6_dhcpc_request_ia_pd(datapipe* dp, u32 on) { return d6_record(dp, __func__, on); }
int dp_ip6_dhcpc_request_pd_exclude(datapipe* dp, u32 on) { return d6_record(dp, __func__, on); }
int dp_ip6_dhcpc_need_ia_na(datapipe* dp, u32 on) { return d6_record(dp, __func__, on); }
int dp_ip6_dhcpc_connect(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  d6_set_running(dp, 1);
  return 0;
}
int dp_ip6_dhcpc_stop(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  d6_set_running(dp, 0);
  return 0;
}
int dp_ip6_dhcpc_abort(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  d6_set_running(dp, 0);
  return 0;
}
int dp_ip6_dhcpc_is_running(datapipe* dp) {
  const auto* st = dp_standin_find<d6_state>(dp, &d6_owner);
  return st && st->running;
}
