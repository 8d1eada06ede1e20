// The IPv4 service stand-ins: each on a pipe with its module and on one
// without; the call log shows operation and arguments, getters return what
// was set, and the cases without module answer -1 with the module's text.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dpstandin.h"
#include "ipv4/dhcpc.h"
#include "ipv4/ipv4_ops.h"

namespace {

using dptest::DpTest;

std::string last_call() {
  const unsigned n = dp_standin_log_count();
  dp_standin_call c{};
  if (!n || !dp_standin_log_get(n - 1, &c)) return "";
  return std::string(c.op) + "(" + c.args + ")";
}

struct Case {
  const char* module;  // the owner's module
  std::function<int(datapipe*)> op;
  const char* logged;   // "op(args)"
  const char* missing;  // error text without the module, or ""
};

const be32 kAddr = cpu_to_be32(0xC0000201);

class Ipv4Standins : public DpTest {};

TEST_F(Ipv4Standins, EveryOperationWithAndWithoutItsModule) {
  const Case cases[] = {
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_connect(d); }, "dp_dhcpc_connect()",
       "ERROR: with: dp_dhcpc_connect: no dhcpc module in this pipe"},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_hostname(d, "box"); }, "dp_dhcpc_set_hostname(\"box\")", ""},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_class_identifier(d, "vc"); },
       "dp_dhcpc_set_class_identifier(\"vc\")", ""},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_auth_option(d, auth_token, "tok"); },
       "dp_dhcpc_set_auth_option(1 \"tok\")", ""},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_requests_with_client_id(d, 1, "id"); },
       "dp_dhcpc_set_requests_with_client_id(1 \"id\")", ""},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_set_prefered_ipaddr(d, kAddr); },
       "dp_dhcpc_set_prefered_ipaddr(192.0.2.1)", ""},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_ignore_dhcpoption(d, 42); }, "dp_dhcpc_ignore_dhcpoption(42)", ""},
      {"dhcpc", [](datapipe* d) { return dp_dhcpc_pelk_special(d, 1); }, "dp_dhcpc_pelk_special(1)", ""},
      {"ripv2", [](datapipe* d) { return dp_ripv2_receiver_enable(d); }, "dp_ripv2_receiver_enable()",
       "ERROR: with: ripv2 module not attached"},
      {"ripv2", [](datapipe* d) { return dp_ripv2_sender_auth_passwd(d, "pw"); }, "dp_ripv2_sender_auth_passwd(\"pw\")",
       "ERROR: with: ripv2 module not attached"},
      {"ripv2", [](datapipe* d) { return dp_ripv2_sender_add_route(d, kAddr, 24, kAddr, 7, 20); },
       "dp_ripv2_sender_add_route(192.0.2.1 24 192.0.2.1 7 16)", "ERROR: with: ripv2 module not attached"},
      {"igmpflt", [](datapipe* d) { return dp_igmpflt_set_white(d, 1); }, "dp_igmpflt_set_white(1)",
       "ERROR: with: igmpflt module not attached"},
      {"dnspreconn", [](datapipe* d) { return dp_set_domain_filter(d, "example.org"); },
       "dp_set_domain_filter(\"example.org\")", "ERROR: with: no dnspreconn module in this pipe"},
      {"dnsmasq", [](datapipe* d) { return dp_set_dnsmasq_masquerading(d, kAddr, be32{}, be32{}, be32{}, 0); },
       "dp_set_dnsmasq_masquerading(192.0.2.1 0.0.0.0 0.0.0.0 0.0.0.0 0)", ""},
      {"pinger", [](datapipe* d) { return dp_snd_ping(d, kAddr, 2, nullptr, nullptr, nullptr, nullptr); },
       "dp_snd_ping(192.0.2.1 2 (nil) (nil) (nil) (nil))", ""},
      {"twamp", [](datapipe* d) { return dp_twamp_configure(d, 1, 0, 0); }, "dp_twamp_configure(1 862 255)", ""},
      {"etherarp", [](datapipe* d) { return dp_set_etherarp_reply_for_any_local(d, 1) ? 0 : -1; },
       "dp_set_etherarp_reply_for_any_local(1)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    datapipe* with = pipe(DP_PKTTYPE_RAWIP, 0, {c.module});
    datapipe* without = pipe(DP_PKTTYPE_RAWIP, 0, {"dpstat"});
    ASSERT_EQ(dp_setname(with, "with"), 0);
    ASSERT_EQ(dp_setname(without, "with"), 0);  // the text names the pipe
    dp_standin_log_clear();
    prints.clear();
    EXPECT_EQ(c.op(with), 0);
    EXPECT_EQ(last_call(), c.logged);
    EXPECT_EQ(c.op(without), -1);
    EXPECT_EQ(last_call(), c.logged);
    if (*c.missing) {
      EXPECT_EQ(count_lines(c.missing), 1u) << testing::PrintToString(prints.lines);
    }
    dp_destroy(with);
    dp_destroy(without);
  }
  dp_standin_log_clear();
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

TEST_F(Ipv4Standins, IgmpFilterChecksItsGroups) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"igmpflt"});
  EXPECT_EQ(dp_igmpflt_add_group(dp, kAddr), -1);
  EXPECT_EQ(count_lines("group 192.0.2.1 is not multicast address"), 1u);
  for (u32 i = 0; i < IGMPFLT_MAX_GROUPS; i++) EXPECT_EQ(dp_igmpflt_add_group(dp, cpu_to_be32(0xE0000100 + i)), 0);
  EXPECT_EQ(dp_igmpflt_add_group(dp, cpu_to_be32(0xE0000100)), 0);  // already listed
  EXPECT_EQ(dp_igmpflt_add_group(dp, cpu_to_be32(0xE0000200)), -1);
  EXPECT_EQ(count_lines("too many groups"), 1u);
  dp_destroy(dp);
  dp_standin_log_clear();
}

}  // namespace
