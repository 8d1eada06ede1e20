// Datapipe module descriptors of this subsystem: dnspreconn, ip6_dnspreconn.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operations are stand-ins until the pre-connection DNS module is
// built: the filter text and callbacks are kept, no query is looked at.
#include "datapipe/dpstandin.h"
#include "ipv4/ipv4_ops.h"

dp_modclass dnspreconn_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct dnspreconn_module = {
    .name = "dnspreconn",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = &dnspreconn_modclass,
};

dp_module_struct ip6_dnspreconn_module = {
    .name = "ip6_dnspreconn",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = &dnspreconn_modclass,
};

}  // namespace

dp_module_struct* dnspreconn_module_desc = &dnspreconn_module;
dp_module_struct* ip6_dnspreconn_module_desc = &ip6_dnspreconn_module;

namespace {
struct pre_state {
  u32 ad_filter;
  char* domain_filter;
  dp_standin_cb v4, v6;
};
void pre_release(void* p) { dpenv_free(static_cast<pre_state*>(p)->domain_filter); }
const dp_standin_owner pre_owner = {"dnspreconn", sizeof(pre_state), pre_release};
const char kNoModule[] = "%s: no dnspreconn module in this pipe";

pre_state* need(datapipe* dp, const char* op, const char* fmt, const char* m1, const char* m2) {
  if (!dp_standin_has(dp, fmt, op, m1, m2)) return nullptr;
  return dp_standin_state<pre_state>(dp, &pre_owner);
}
}  // namespace

int dp_set_dns_filter_for_active_directory(datapipe* dp, u32 on) {
  dp_standin_log(__func__, dp, "%u", on);
  pre_state* st = need(dp, __func__, kNoModule, "dnspreconn", "ip6_dnspreconn");
  if (!st) return -1;
  st->ad_filter = on;
  return 0;
}

int dp_set_dnspreconn_dns_query_notify_v4_cb(datapipe* dp, dp_dns_query_cb fn, void* arg) {
  dp_standin_log(__func__, dp, "%p %p", reinterpret_cast<void*>(fn), arg);
  pre_state* st = need(dp, __func__, nullptr, "dnspreconn", nullptr);
  if (!st) return -1;
  dp_standin_setcb(&st->v4, fn, arg);
  return 0;
}

int dp_set_dnspreconn_dns_query_notify_v6_cb(datapipe* dp, dp_dns_query_cb fn, void* arg) {
  dp_standin_log(__func__, dp, "%p %p", reinterpret_cast<void*>(fn), arg);
  pre_state* st = need(dp, __func__, nullptr, "ip6_dnspreconn", nullptr);
  if (!st) return -1;
  dp_standin_setcb(&st->v6, fn, arg);
  return 0;
}

int dp_set_domain_filter(datapipe* dp, const char* text) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_TXT(text));
  pre_state* st = need(dp, __func__, kNoModule, "dnspreconn", "ip6_dnspreconn");
  if (!st) return -1;
  return dp_standin_setstr(&st->domain_filter, text, 65535);
}

const char* dp_get_domain_filter(datapipe* dp) {
  const auto* st = dp_standin_find<pre_state>(dp, &pre_owner);
  return st ? st->domain_filter : nullptr;
}
