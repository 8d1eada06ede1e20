// The IPv6 and transition stand-ins: each on a pipe with its module and on
// one without; the call log shows operation and arguments, getters return
// what was set, and the cases without module answer as their owner says.
#include <gtest/gtest.h>

#include <array>

#include "datapipe/dpstandin_testing.h"
#include "ipv6/ipv6_ops.h"

namespace {

const u8 kAftr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kPrefix[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34};

class Ipv6Standins : public dptest::StandinTest {};

TEST_F(Ipv6Standins, FirewallRoutingAndServicesWithAndWithoutTheirModules) {
  static const dp_user_access_set sets[3] = {};
  datapipe* target = this->target();
  run({
      {"ip6_ct", [](datapipe* d) { return dp_set_openport_v6_notifycb(d, nullptr, nullptr); },
       "dp_set_openport_v6_notifycb((nil) (nil))", ""},
      {"ip6_ct", [](datapipe* d) { return dp_openport_v6_query(d); }, "dp_openport_v6_query()",
       "ERROR: dp_openport_v6_query: module not attached"},
      {"ip6_route", [&](datapipe* d) { return dp_ip6_route_add_routes(d, target, 0, 1, nullptr, nullptr, nullptr); },
       "dp_ip6_route_add_routes(internet 0 1 null (nil) (nil))", "ERROR: with: ip6_route module not attached"},
      {"ip6_route",
       [&](datapipe* d) {
         if (has(d, "ip6_route")) dp_ip6_route_add_routes(d, target, 0, 1, nullptr, nullptr, nullptr);
         return dp_ip6_route_del_routes(d, target);
       },
       "dp_ip6_route_del_routes(internet)", "ERROR: with: ip6_route module not attached"},
      {"ip6_route",
       [&](datapipe* d) {
         if (has(d, "ip6_route")) dp_ip6_route_add_routes(d, target, 0, 1, nullptr, nullptr, nullptr);
         return dp_ip6_route_enable_forcehandling(d, target, 1);
       },
       "dp_ip6_route_enable_forcehandling(internet 1)", "ERROR: with: ip6_route module not attached"},
      {"ip6_route",
       [&](datapipe* d) {
         if (has(d, "ip6_route")) dp_ip6_route_add_routes(d, target, 0, 1, nullptr, nullptr, nullptr);
         return dp_ip6_route_routes_enable(d, target, 0);
       },
       "dp_ip6_route_routes_enable(internet 0)", "ERROR: with: ip6_route module not attached"},
      {"ip6_route",
       [&](datapipe* d) {
         static const u8 classes[128] = {0xAB};
         if (has(d, "ip6_route")) dp_ip6_route_add_routes(d, target, 0, 1, nullptr, nullptr, nullptr);
         return dp_ip6_route_set_tcclassset(d, target, classes);
       },
       "dp_ip6_route_set_tcclassset(internet ab" + std::string(126, '0') + "..)",
       "ERROR: with: ip6_route module not attached"},
      {"ip6_fw_user",
       [](datapipe* d) {
         const int r = dp_set_ip6_fw_user_access_sets(d, 3, sets);
         const standin_user_access* got = standin_user_access_of(d, "ip6_fw_user");
         return r < 0 ? r : int(got->configured * 10 + got->count) + (got->sets == sets ? 0 : 100);
       },
       "dp_set_ip6_fw_user_access_sets(3 " + dptest::standin_ptr(sets) + ")", "", -1, 13},
  });
}

// IPv4 connects by its mode: off refuses.
TEST_F(Ipv6Standins, Ipv4ModeOffRefusesToConnect) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"ip6ctl"});
  dp_setname(dp, "internet");
  dp_ip4_set_mode(dp, 4);
  EXPECT_EQ(dp_ip4_get_actmode(dp), 4u);
  EXPECT_EQ(dp_ip4ctl_connect(dp), -1);
  EXPECT_EQ(prints.err, std::vector<std::string>{"ERROR: internet: ipv4 is disabled (connect)"});
  dp_destroy(dp);
}

}  // namespace

namespace {

// Which IPv4 modes send IPv4 through a tunnel or softwire: some always,
// mode 2 only while active as 2, the softwire modes once configured or
// active as 2 or 11; native, off and unknown modes never.
TEST(Ipv6Texts, ModesTunnelTypesAndPrefixSources) {
  struct {
    u32 code;
    const char* mode;
    const char* tunnel;
    const char* source;
  } const cases[] = {
      {0, "off", "off", "PCP"},
      {2, "native", "static-aftrfqdn", "DNS"},
      {3, "undefined", "ds-lite", "?pref64_source"},
      {8, "6to4static", "464xlat", "?pref64_source"},
      {9, "pelk", "unknown tunnel type", "?pref64_source"},
      {13, "undefined", "unknown tunnel type", "?pref64_source"},
      {17, "static wireguard", "unknown tunnel type", "?pref64_source"},
      {18, "undefined", "unknown tunnel type", "?pref64_source"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(ip6ctl_mode2str(c.code), c.mode) << c.code;
    EXPECT_STREQ(ip4_tunnel_type2str(c.code), c.tunnel) << c.code;
    EXPECT_STREQ(s46_pref64_source2str(c.code), c.source) << c.code;
  }
}

TEST_F(Ipv6Standins, CoreServicesAnswerAsSet) {
  run({
      {"ip6_ct", [](datapipe* d) { return dp_pcp66_request(d, nullptr); }, "dp_pcp66_request((nil))",
       "ERROR: with: %op: ip6_ct module not attached"},
      {"ip6_fw_user", [](datapipe* d) { return dp_ip6_fw_user_hijacked_tcp_connection(d, 1, 2, 3); },
       "dp_ip6_fw_user_hijacked_tcp_connection(1 2 3)", "", 0},
  });
  ipv6_answers.pcp_request = 3;
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"ip6_ct"});
  EXPECT_EQ(dp_pcp66_request(dp, nullptr), 3);
  EXPECT_EQ(dp_ip6_route_get_snd_flow(dp, nullptr), nullptr);
  ipv6_answers = {};
  dp_destroy(dp);
}

}  // namespace
