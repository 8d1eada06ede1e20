// Stand-ins of the DHCPv4 server until IPv4 link and address services are
// built (the "dhcpd" module replaces this file): calls are
// recorded and answer 0 on a pipe with the module, -1 with its "not
// attached" line on one without; nothing is leased or checked.
#include "datapipe/dpstandin.h"
#include "ipv4/ipv4_ops.h"

namespace {
int with(datapipe* dp, const char* op, const char* fmt, const char* module) {
  return dp_standin_has(dp, fmt, op, module) ? 0 : -1;
}
constexpr char kDhcpd[] = "%s: %s: dhcpd module not attached";
}  // namespace

int dp_dhcpd_activate(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  return with(dp, __func__, kDhcpd, "dhcpd");
}
int dp_dhcpd_set_dnsservers(datapipe* dp, be32 first, be32 second) {
  dp_standin_log(__func__, dp, "%s %s", DP_STANDIN_IP4(first), DP_STANDIN_IP4(second));
  return with(dp, __func__, kDhcpd, "dhcpd");
}
int dp_dhcpd_set_gateway(datapipe* dp, be32 gw) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_IP4(gw));
  return with(dp, __func__, kDhcpd, "dhcpd");
}
int dp_dhcpd_set_range(datapipe* dp, be32 first, u32 count) {
  dp_standin_log(__func__, dp, "%s %u", DP_STANDIN_IP4(first), count);
  return with(dp, __func__, kDhcpd, "dhcpd");
}
int dp_dhcpd_set_times(datapipe* dp, u32 deflease, u32 maxlease) {
  dp_standin_log(__func__, dp, "%u %u", deflease, maxlease);
  return with(dp, __func__, kDhcpd, "dhcpd");
}
