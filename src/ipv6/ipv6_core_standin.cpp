// Stand-ins of the IPv6 services the core calls until the transition
// mechanisms are built (the PCP proxy's upstream side replaces this file):
// calls are recorded, and the answers are what a test sets, -1 with the
// module's "not attached" line on a pipe without it.
#include "datapipe/dpstandin.h"
#include "ipv6/ip6_xlat.h"
#include "ipv6/ipv6_ops.h"

int dp_pcp66_set_pcpserver(datapipe* dp, const u8* server) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_IP6(server));
  return 0;
}

const u8* ip6_translation_saddr_answer;
// Read on the receive path: answered without a log line.
const u8* dp_ipv6_translation_saddr(const datapipe*) { return ip6_translation_saddr_answer; }
