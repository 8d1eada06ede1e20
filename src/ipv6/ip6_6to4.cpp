// Datapipe module descriptors of this subsystem: ip6_6to4, ip_6to4.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operations are stand-ins until 6to4 and 6rd are built: the tunnel
// parameters are logged, no tunnel is set up.
#include "datapipe/dpstandin.h"
#include "ipv6/ipv6_ops.h"

#include <cstring>

namespace {

dp_module_struct ip6_6to4_module = {
    .name = "ip6_6to4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

dp_module_struct ip_6to4_module = {
    .name = "ip_6to4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ip6_6to4_module_desc = &ip6_6to4_module;
dp_module_struct* ip_6to4_module_desc = &ip_6to4_module;

int dp_ip6_6to4_use_6rd(datapipe* dp, be32 border_relay, const u8* prefix, u8 prefixlen, u8 ipv4_masklen) {
  dp_standin_log(__func__, dp, "%s %s/%u %u", DP_STANDIN_IP4(border_relay), DP_STANDIN_IP6(prefix), prefixlen,
                 ipv4_masklen > 32 ? 32u : ipv4_masklen);
  return dp_standin_has(dp, nullptr, __func__, "ip6_6to4") ? 0 : -1;
}

int dp_ip6_6to4_use_6to4static(datapipe* dp, be32 relay, const u8* local, const u8* remote, const u8* prefix,
                               u8 prefixlen) {
  dp_standin_log(__func__, dp, "%s %s %s %s/%u", DP_STANDIN_IP4(relay), DP_STANDIN_IP6(local), DP_STANDIN_IP6(remote),
                 DP_STANDIN_IP6(prefix), prefixlen);
  return dp_standin_has(dp, nullptr, __func__, "ip6_6to4") ? 0 : -1;
}

int dp_ip6_6to4_use_anycast_pop(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  return 0;
}
void dpmod_ip6_6to4_connect(dpmod* ctl) { dp_standin_log(__func__, ctl->dp, "%s", ""); }
void dpmod_ip6_6to4_disconnect(dpmod* ctl) { dp_standin_log(__func__, ctl->dp, "%s", ""); }
