// The IPv4 service stand-ins: each on a pipe with its module and on one
// without; the call log shows operation and arguments, getters return what
// was set, and the cases without module answer -1 with the module's text.
#include <gtest/gtest.h>

#include "datapipe/dpstandin_testing.h"
#include "ipv4/dhcpc.h"
#include "ipv4/ipv4_ops.h"

namespace {

using dptest::StandinCase;

const be32 kAddr = cpu_to_be32(0xC0000201);
const u8 kAddr6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

class Ipv4Standins : public dptest::StandinTest {};

TEST_F(Ipv4Standins, ServerInformAndOnlineCheckTriggers) {
  const char* const kDhcpd = "ERROR: with: %op: dhcpd module not attached";
  const char* const kInform = "ERROR: with: %op: no dhcpc module in this pipe";
  run({
      {"dhcpd", [](datapipe* d) { return dp_dhcpd_activate(d); }, "dp_dhcpd_activate()", kDhcpd},
      {"dhcpd", [](datapipe* d) { return dp_dhcpd_set_dnsservers(d, kAddr, {}); },
       "dp_dhcpd_set_dnsservers(192.0.2.1 0.0.0.0)", kDhcpd},
      {"dhcpd", [](datapipe* d) { return dp_dhcpd_set_gateway(d, kAddr); }, "dp_dhcpd_set_gateway(192.0.2.1)", kDhcpd},
      {"dhcpd", [](datapipe* d) { return dp_dhcpd_set_range(d, kAddr, 20); }, "dp_dhcpd_set_range(192.0.2.1 20)",
       kDhcpd},
      {"dhcpd", [](datapipe* d) { return dp_dhcpd_set_times(d, 600, 3600); }, "dp_dhcpd_set_times(600 3600)", kDhcpd},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_trigger_inform(d); }, "dp_dhcpc_trigger_inform()", kInform},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_abort_inform(d); }, "dp_dhcpc_abort_inform()", kInform},
  });
}

TEST_F(Ipv4Standins, EveryOperationWithAndWithoutItsModule) {
  const char* const kDhcpc = "ERROR: with: %op: no dhcpc module in this pipe";
  run({
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_connect(d); }, "dp_dhcpc_connect()", kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_stop(d); }, "dp_dhcpc_stop()", kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_abort(d); }, "dp_dhcpc_abort()", kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_hostname(d, "box"); }, "dp_dhcpc_set_hostname(\"box\")", kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_class_identifier(d, "vc"); },
       "dp_dhcpc_set_class_identifier(\"vc\")", kDhcpc},
      // The token is a secret: never in the log.
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_auth_option(d, auth_token, "tok"); },
       "dp_dhcpc_set_auth_option(1 \"***\")", kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_requests_with_client_id(d, 1, "id"); },
       "dp_dhcpc_set_requests_with_client_id(1 \"id\")", kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_prefered_ipaddr(d, kAddr); },
       "dp_dhcpc_set_prefered_ipaddr(192.0.2.1)", kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_ignore_dhcpoption(d, 42); }, "dp_dhcpc_ignore_dhcpoption(42)", kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_replicate_dhcpoption(d, 43); }, "dp_dhcpc_replicate_dhcpoption(43)",
       kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_pelk_special(d, 1); }, "dp_dhcpc_pelk_special(1)", kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_ignore_options_in_renewing(d, 1); },
       "dp_dhcpc_set_ignore_options_in_renewing(1)", kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_tr111_suffix(d, 1); }, "dp_dhcpc_set_tr111_suffix(1)", kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_unset_ignored_dhcpoptions_in_parameter_request_list(d, 1); },
       "dp_dhcpc_unset_ignored_dhcpoptions_in_parameter_request_list(1)", kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_dhcpoption_zerotouch_cb(d, nullptr, nullptr); },
       "dp_dhcpc_set_dhcpoption_zerotouch_cb((nil) (nil))", kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_dnsdomain_cb(d, nullptr, nullptr); },
       "dp_dhcpc_set_dnsdomain_cb((nil) (nil))", kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_renew_cb(d, nullptr, nullptr); },
       "dp_dhcpc_set_renew_cb((nil) (nil))", kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_sipserver_cb(d, nullptr, nullptr); },
       "dp_dhcpc_set_sipserver_cb((nil) (nil))", kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_tr069info_cb(d, nullptr, nullptr); },
       "dp_dhcpc_set_tr069info_cb((nil) (nil))", kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_uspinfo_cb(d, nullptr, nullptr); },
       "dp_dhcpc_set_uspinfo_cb((nil) (nil))", kDhcpc},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_replicate_dhcpoption_cb(d, nullptr, nullptr, 1); },
       "dp_dhcpc_set_replicate_dhcpoption_cb((nil) (nil) 1)", kDhcpc},
      {"pinger", [](datapipe* d) { return dp_snd_ping(d, kAddr, 2, nullptr, nullptr, nullptr, nullptr); },
       "dp_snd_ping(192.0.2.1 2 (nil) (nil) (nil) (nil))", ""},
  });
}

// Getters answer what the setters kept, and the neutral value before.
TEST_F(Ipv4Standins, GettersReturnWhatWasSet) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dhcpc", "dnspreconn"});
  EXPECT_EQ(dp_dhcpc_active(dp), 0);
  EXPECT_EQ(dp_get_domain_filter(dp), nullptr);
  EXPECT_EQ(dp_dhcpc_connect(dp), 0);
  EXPECT_EQ(dp_dhcpc_active(dp), 1);
  EXPECT_EQ(dp_dhcpc_stop(dp), 0);
  EXPECT_EQ(dp_dhcpc_active(dp), 0);
  // A replaced text frees the old copy; the pipe frees the last.
  EXPECT_EQ(dp_set_domain_filter(dp, "a.example"), 0);
  EXPECT_EQ(dp_set_domain_filter(dp, "b.example"), 0);
  EXPECT_STREQ(dp_get_domain_filter(dp), "b.example");
  EXPECT_EQ(dp_dhcpc_set_hostname(dp, "one"), 0);
  EXPECT_EQ(dp_dhcpc_set_hostname(dp, "two"), 0);
  EXPECT_STREQ(dp_dhcpc_get_settings(dp)->hostname, "two");
  // A mode that needs a token has none: -1, the option off.
  EXPECT_EQ(dp_dhcpc_set_auth_option(dp, auth_token, nullptr), -1);
  EXPECT_EQ(dp_dhcpc_get_settings(dp)->auth_mode, auth_none);
  EXPECT_EQ(dp_dhcpc_ignore_dhcpoption(dp, 256), -1);

  dp_destroy(dp);
  dp_standin_log_clear();
}

}  // namespace
