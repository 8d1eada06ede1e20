// Stand-ins of the IPv6 control's DHCPv4 result sinks until the IPv6
// control takes them (its sinks replace this file): each call is recorded
// with its values; nothing reaches 6rd or the PCP proxy.
#include "datapipe/dpstandin_log.h"
#include "ipv6/ip6ctl_sinks.h"

void dpmod_ipv4_got_6rd_params(dpmod* mod, be32 border_relay, const u8* prefix, u8 prefixlen, u8 masklen) {
  dp_standin_log(__func__, mod ? mod->dp : nullptr, "%s %s %u %u", DP_STANDIN_IP4(border_relay),
                 DP_STANDIN_IP6(prefix), unsigned(prefixlen), unsigned(masklen));
}

void dpmod_ip4_got_pcp_server(dpmod* mod, u32 count, const be32* servers) {
  char list[4 * 16 + 4] = "";
  size_t n = 0;
  for (u32 i = 0; i < count && i < 4; i++)
    n += size_t(snprintf(list + n, sizeof list - n, "%s%s", i ? "," : "", DP_STANDIN_IP4(servers[i])));
  dp_standin_log(__func__, mod ? mod->dp : nullptr, "%u %s", unsigned(count), count ? list : "-");
}
