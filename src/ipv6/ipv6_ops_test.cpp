// The IPv6 and transition stand-ins: each on a pipe with its module and on
// one without; the call log shows operation and arguments, getters return
// what was set, and the cases without module answer as their owner says.
#include <gtest/gtest.h>

#include <array>

#include "datapipe/dpstandin_testing.h"
#include "ipv6/ipv6_ops.h"
#include "nat/pcp_nl.h"

namespace {

const u8 kAftr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kPrefix[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34};

class Ipv6Standins : public dptest::StandinTest {};

TEST_F(Ipv6Standins, FirewallRoutingAndServicesWithAndWithoutTheirModules) {
  static const dp_user_access_set sets[3] = {};
  datapipe* target = this->target();
  run({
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
      {"ip6_fw_user", [](datapipe* d) { return dp_ip6_fw_user_hijacked_tcp_connection(d, 1, 2, 3); },
       "dp_ip6_fw_user_hijacked_tcp_connection(1 2 3)", "", 0},
  });
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"ip6_ct"});
  EXPECT_EQ(dp_ip6_route_get_snd_flow(dp, nullptr), nullptr);
  dp_destroy(dp);
}

// The PCP proxy's calls answer from the proxy of the pipe's firewall, and
// as a pipe without one must.
TEST_F(Ipv6Standins, PcpProxyCallsAnswerFromTheFirewall) {
  datapipe* with = pipe(DP_PKTTYPE_RAWIP, 0, {"ip6_ct"});
  datapipe* without = pipe(DP_PKTTYPE_RAWIP, 0, {});
  EXPECT_EQ(dp_set_openport_v6_notifycb(with, nullptr, nullptr), 0);
  EXPECT_EQ(dp_set_openport_v6_notifycb(without, nullptr, nullptr), -1);
  EXPECT_EQ(dp_openport_v6_query(with), 0);
  expect_error_log("dp_openport_v6_query: module not attached");
  EXPECT_EQ(dp_openport_v6_query(without), -1);
  for (datapipe* d : {with, without}) {
    // A TCP MAP for port 0 without the all-ports count is malformed on both;
    // a good one finds no firewall on the second.
    pcp_item_cfg req{};
    req.opcode = PCP_OPCODE_MAP;
    req.protocol = 6;
    req.lifetime = 60;
    EXPECT_EQ(dp_pcp66_request(d, &req), 1);
    EXPECT_EQ(req.result, 3);
    req.internal_port = 80;
    EXPECT_EQ(dp_pcp66_request(d, &req), 1);
    EXPECT_EQ(req.result, d == with ? 7 : 9) << "the pipe is not connected";
    EXPECT_EQ(dp_pcp66_forward_for_internal_exists(d, 6, kPrefix, 80), 0);
  }
  dp_destroy(without);
  dp_destroy(with);
}

}  // namespace
