// Datapipe module descriptor of this subsystem: dnsmasq.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// The masquerading setter is a stand-in until the DNS proxy is built: the
// pairs are logged and the servers in use set from them.
#include "datapipe/dpstandin.h"
#include "ipv4/ipv4_ops.h"

dp_modclass dnsmasq_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct dnsmasq_module = {
    .name = "dnsmasq",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = &dnsmasq_modclass,
};

}  // namespace

dp_module_struct* dnsmasq_module_desc = &dnsmasq_module;

int dp_set_dnsmasq_masquerading(datapipe* dp, be32 masq_dns1, be32 upstream_dns1, be32 masq_dns2, be32 upstream_dns2,
                                u32 flags) {
  dp_standin_log(__func__, dp, "%s %s %s %s %u", DP_STANDIN_IP4(masq_dns1), DP_STANDIN_IP4(upstream_dns1),
                 DP_STANDIN_IP4(masq_dns2), DP_STANDIN_IP4(upstream_dns2), flags);
  if (!dp_standin_has(dp, nullptr, __func__, "dnsmasq")) return -1;
  // One server stands for both when the other is not given.
  const be32 first = upstream_dns1 != be32{} ? upstream_dns1 : masq_dns1;
  const be32 second = upstream_dns2 != be32{} ? upstream_dns2 : masq_dns2;
  dp_set_dnsmasq_dnsservers(dp, first != be32{} ? first : second, second != be32{} ? second : first);
  return 0;
}
