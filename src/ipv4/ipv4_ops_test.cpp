// The IPv4 service stand-ins: each on a pipe with its module and on one
// without; the call log shows operation and arguments, getters return what
// was set, and the cases without module answer -1 with the module's text.
#include <gtest/gtest.h>

#include "datapipe/dpstandin_testing.h"
#include "ipv4/ipv4_ops.h"

namespace {

using dptest::StandinCase;

const be32 kAddr = cpu_to_be32(0xC0000201);
const u8 kAddr6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

class Ipv4Standins : public dptest::StandinTest {};

TEST_F(Ipv4Standins, ServerAndOnlineCheckTriggers) {
  const char* const kDhcpd = "ERROR: with: %op: dhcpd module not attached";
  const char* const kOnline = "ERROR: with: %op: onlinecheck module not attached";
  run({
      {"dhcpd", [](datapipe* d) { return dp_dhcpd_activate(d); }, "dp_dhcpd_activate()", kDhcpd},
      {"dhcpd", [](datapipe* d) { return dp_dhcpd_set_dnsservers(d, kAddr, {}); },
       "dp_dhcpd_set_dnsservers(192.0.2.1 0.0.0.0)", kDhcpd},
      {"dhcpd", [](datapipe* d) { return dp_dhcpd_set_gateway(d, kAddr); }, "dp_dhcpd_set_gateway(192.0.2.1)", kDhcpd},
      {"dhcpd", [](datapipe* d) { return dp_dhcpd_set_range(d, kAddr, 20); }, "dp_dhcpd_set_range(192.0.2.1 20)",
       kDhcpd},
      {"dhcpd", [](datapipe* d) { return dp_dhcpd_set_times(d, 600, 3600); }, "dp_dhcpd_set_times(600 3600)", kDhcpd},
      {"onlinecheck4", [](datapipe* d) { return dp_onlinecheck_reset(d); }, "dp_onlinecheck_reset()", kOnline},
      {"onlinecheck6", [](datapipe* d) { return dp_onlinecheck_trigger(d); }, "dp_onlinecheck_trigger()", kOnline},
  });
}

TEST_F(Ipv4Standins, EveryOperationWithAndWithoutItsModule) {
  const char* const kRip = "ERROR: with: ripv2 module not attached";
  const bfdechocfg bfd{1, 5, 0, 0};
  const onlinecheckcfg oc{};
  run({
      // The BFD echo check and the online check keep their settings in the
      // pipe: the owner configures them before the modules are there.
      {"bfdecho4", [&](datapipe* d) { return dp_bfdecho_set_config(d, &bfd); }, "dp_bfdecho_set_config(1 5 0 0)", "", 0},
      {"bfdecho4", [](datapipe* d) { return dp_bfdecho_set_status_cb(d, nullptr, nullptr); },
       "dp_bfdecho_set_status_cb((nil) (nil))", "", 0},
      {"onlinecheck4", [&](datapipe* d) { return dp_onlinecheck_set_config(d, &oc); },
       "dp_onlinecheck_set_config(0 0 0 0 0 0 0 0 0 0)", "", 0},
      {"onlinecheck4", [](datapipe* d) { return dp_onlinecheck_set_disconnect_function(d, nullptr, nullptr); },
       "dp_onlinecheck_set_disconnect_function((nil) (nil))", "", 0},
      {"onlinecheck4", [](datapipe* d) { return dp_onlinecheck_set_status_cb(d, nullptr, nullptr); },
       "dp_onlinecheck_set_status_cb((nil) (nil))", "", 0},
      {"onlinecheck4", [](datapipe* d) { return dp_onlinecheck_dnservers_add_v4(d, kAddr, 1); },
       "dp_onlinecheck_dnservers_add_v4(192.0.2.1 1)", "", 0},
      {"onlinecheck6", [](datapipe* d) { return dp_onlinecheck_dnservers_add_v6(d, kAddr6, 0); },
       "dp_onlinecheck_dnservers_add_v6(2001:db8:0:0:0:0:0:1 0)", "", 0},
      {"onlinecheck4", [](datapipe* d) { return dp_onlinecheck_dnsservers_mark_old(d, 4, 1); },
       "dp_onlinecheck_dnsservers_mark_old(4 1)", "", 0},
      {"onlinecheck4", [](datapipe* d) { return dp_onlinecheck_dnservers_commit(d); },
       "dp_onlinecheck_dnservers_commit()", "", 0},
      {"ripv2", [](datapipe* d) { return dp_ripv2_receiver_enable(d); }, "dp_ripv2_receiver_enable()", kRip},
      {"ripv2", [](datapipe* d) { return dp_ripv2_receiver_disable(d); }, "dp_ripv2_receiver_disable()", kRip},
      {"ripv2", [](datapipe* d) { return dp_ripv2_sender_auth_passwd(d, "pw"); },
       "dp_ripv2_sender_auth_passwd(\"***\")", kRip},
      {"ripv2", [](datapipe* d) { return dp_ripv2_sender_auth_md5(d, 3, "key"); },
       "dp_ripv2_sender_auth_md5(3 \"***\")", kRip},
      {"ripv2", [](datapipe* d) { return dp_ripv2_sender_auth_none(d); }, "dp_ripv2_sender_auth_none()", kRip},
      {"ripv2", [](datapipe* d) { return dp_ripv2_sender_add_route(d, kAddr, 24, kAddr, 7, 20); },
       "dp_ripv2_sender_add_route(192.0.2.1 24 192.0.2.1 7 16)", kRip},
      {"ripv2", [](datapipe* d) { return dp_ripv2_set_update_timer(d, 30); }, "dp_ripv2_set_update_timer(30)", kRip},
      {"pinger", [](datapipe* d) { return dp_snd_ping(d, kAddr, 2, nullptr, nullptr, nullptr, nullptr); },
       "dp_snd_ping(192.0.2.1 2 (nil) (nil) (nil) (nil))", ""},
  });
}

// Getters answer what the setters kept, and the neutral value before.
TEST_F(Ipv4Standins, GettersReturnWhatWasSet) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dnspreconn"});
  EXPECT_EQ(dp_get_domain_filter(dp), nullptr);
  // A replaced text frees the old copy; the pipe frees the last.
  EXPECT_EQ(dp_set_domain_filter(dp, "a.example"), 0);
  EXPECT_EQ(dp_set_domain_filter(dp, "b.example"), 0);
  EXPECT_STREQ(dp_get_domain_filter(dp), "b.example");

  bfdechocfg cfg{1, 5, 0, 0};
  EXPECT_EQ(dp_bfdecho_set_config(dp, &cfg), 0);
  bfdechocfg got{};
  ASSERT_TRUE(dp_bfdecho_get_config(dp, &got));
  EXPECT_EQ(got.ipversion, 0);
  EXPECT_EQ(got.detect_mult, 4);
  EXPECT_EQ(got.transmission_interval, 1);

  EXPECT_EQ(dp_onlinecheck_dnservers_add_v4(dp, kAddr, 0), 0);
  const u8 v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(dp_onlinecheck_dnservers_add_v6(dp, v6, 0), 0);
  EXPECT_EQ(dp_onlinecheck_dnsservers_mark_old(dp, 4, 0), 1);
  EXPECT_EQ(dp_onlinecheck_dnservers_commit(dp), 0);
  EXPECT_EQ(dp_onlinecheck_dnsservers_mark_old(dp, 0, 0), 1);  // only the IPv6 server is left
  dp_destroy(dp);
  dp_standin_log_clear();
}

}  // namespace
