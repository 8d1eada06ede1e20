// Stand-ins of the IPv6 services the core calls until IPv6 and the
// transition mechanisms are built (the IPv6 routing, per-user firewall, PCP
// proxy's upstream side replace this file): calls are recorded, send
// flows are never found, and the answers are what a test sets, -1 with the
// module's "not attached" line on a pipe without it.
#include "datapipe/dpstandin.h"
#include "ipv6/ip6_xlat.h"
#include "ipv6/ipv6_ops.h"

ipv6_standin_answers ipv6_answers;

datapipe_flow* dp_ip6_route_get_snd_flow(datapipe* dp, sk_buff*) {
  dp_standin_log(__func__, dp, "%s", "");
  return nullptr;
}

int dp_ip6_fw_user_hijacked_tcp_connection(datapipe* dp, u32 w0, u32 w1, u32 w2) {
  dp_standin_log(__func__, dp, "%u %u %u", w0, w1, w2);
  return dp_standin_has(dp, nullptr, __func__, "ip6_fw_user") ? ipv6_answers.hijacked : 0;
}

void dp_ip6_fw_user_set_local_proxy_ipv6(datapipe* dp, const u8* addr) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_IP6(addr));
}

const u8* ip6_translation_saddr_answer;
// Read on the receive path: answered without a log line.
const u8* dp_ipv6_translation_saddr(const datapipe*) { return ip6_translation_saddr_answer; }
