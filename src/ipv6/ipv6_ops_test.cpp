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

TEST_F(Ipv6Standins, FirewallServicesWithAndWithoutTheirModules) {
  run({
      {"ip6_ct", [](datapipe* d) { return dp_set_openport_v6_notifycb(d, nullptr, nullptr); },
       "dp_set_openport_v6_notifycb((nil) (nil))", ""},
      {"ip6_ct", [](datapipe* d) { return dp_openport_v6_query(d); }, "dp_openport_v6_query()",
       "ERROR: dp_openport_v6_query: module not attached"},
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
  });
  ipv6_answers.pcp_request = 3;
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"ip6_ct"});
  EXPECT_EQ(dp_pcp66_request(dp, nullptr), 3);
  ipv6_answers = {};
  dp_destroy(dp);
}

}  // namespace
