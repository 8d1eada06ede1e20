// The NAT, per-user firewall and routing stand-ins: each on a pipe with its
// module and on one without; the call log shows operation and arguments,
// getters return what was set, and the cases without module answer as the
// module's owner says.
#include <gtest/gtest.h>

#include <string>

#include "datapipe/dpstandin_testing.h"
#include "nat/ipfw_user.h"
#include "nat/ipmasq.h"
#include "nat/iproute.h"
#include "nat/nat_core.h"

namespace {

const be32 kNet = cpu_to_be32(0x0A000001);
const be32 kMask = cpu_to_be32(0xFF000000);

class NatStandins : public dptest::StandinTest {};

// Timeouts, callbacks and open-port queries live in the pipe's NAT state and
// answer alike before the module is there; the no-masquerade networks need it.
TEST_F(NatStandins, NatWithAndWithoutItsModule) {
  std::string timeouts = "7";
  for (int i = 1; i < IPMASQ_TIMEOUTS; i++) timeouts += i == 17 ? " 300" : " 0";
  run({
      {"ipmasq", [](datapipe* d) { return dp_ipmasq_nomasq_network_change_begin(d); },
       "dp_ipmasq_nomasq_network_change_begin()", ""},
      {"ipmasq", [](datapipe* d) { return dp_ipmasq_nomasq_network_add(d, kNet, kMask); },
       "dp_ipmasq_nomasq_network_add(10.0.0.1 255.0.0.0)", ""},
      {"ipmasq", [](datapipe* d) { return dp_ipmasq_nomasq_network_change_commit(d); },
       "dp_ipmasq_nomasq_network_change_commit()", ""},
      {"ipmasq",
       [](datapipe* d) {
         u32 t[IPMASQ_TIMEOUTS] = {7}, got[IPMASQ_TIMEOUTS];
         t[17] = 300;
         const int r = dp_set_ipmasq_timeouts(d, t);
         dp_get_ipmasq_timeouts(d, got);
         return r < 0 ? r : int(got[0] + got[17] + got[1]);
       },
       "dp_set_ipmasq_timeouts(" + timeouts + ")", "", 307, 307},
      {"ipmasq", [](datapipe* d) { return dp_set_ipmasq_mcast_cbs(d, nullptr, nullptr, nullptr, nullptr); },
       "dp_set_ipmasq_mcast_cbs((nil) (nil) (nil) (nil))", "", 0},
      {"ipmasq", [](datapipe* d) { return dp_set_ipmasq_src_address_report_cb(d, nullptr, nullptr); },
       "dp_set_ipmasq_src_address_report_cb((nil) (nil))", "", 0},
      {"ipmasq", [](datapipe* d) { return dp_set_openport_v4_notifycb(d, nullptr, nullptr); },
       "dp_set_openport_v4_notifycb((nil) (nil))", "", 0},
      {"ipmasq", [](datapipe* d) { return dp_openport_v4_query(d); }, "dp_openport_v4_query()", "", 0},
  });
}

TEST_F(NatStandins, FirewallAndRoutingWithAndWithoutTheirModules) {
  static const dp_user_access_set sets[2] = {};
  static const u8 classes[128] = {0x01};
  const char* const kRoute = "ERROR: with: iproute module not attached";
  const std::string kClasses = "01" + std::string(126, '0') + "..";
  datapipe* target = this->target();
  // A route operation on a routing pipe with the module finds the target's set.
  auto routed = [&](std::function<int(datapipe*)> op) {
    return [=](datapipe* d) {
      if (has(d, "iproute")) dp_iproute_add_routes(d, nullptr, target, 0, nullptr, nullptr, nullptr);
      return op(d);
    };
  };
  run({
      {"ipfw_user",
       [](datapipe* d) {
         const int r = dp_set_ipfw_user_access_sets(d, 2, sets);
         const standin_user_access* got = standin_user_access_of(d, "ipfw_user");
         return r < 0 ? r : int(got->configured * 10 + got->count) + (got->sets == sets ? 0 : 100);
       },
       "dp_set_ipfw_user_access_sets(2 " + dptest::standin_ptr(sets) + ")", "", -1, 12},
      {"iproute", [&](datapipe* d) { return dp_iproute_add_routes(d, nullptr, target, 1, classes, nullptr, nullptr); },
       "dp_iproute_add_routes((nil) internet 1 " + kClasses + " (nil) (nil))", kRoute},
      {"iproute", routed([&](datapipe* d) { return dp_iproute_del_routes(d, target); }), "dp_iproute_del_routes(internet)",
       kRoute},
      {"iproute", routed([&](datapipe* d) { return dp_iproute_routes_enable(d, target, 0); }),
       "dp_iproute_routes_enable(internet 0)", kRoute},
      {"iproute", routed([&](datapipe* d) { return dp_iproute_default_route(d, target, 1, 50); }),
       "dp_iproute_default_route(internet 1 50)", kRoute},
      {"iproute", routed([&](datapipe* d) { return dp_iproute_default_route_set_enable(d, target, 0); }),
       "dp_iproute_default_route_set_enable(internet 0)", kRoute},
      {"iproute", routed([&](datapipe* d) { return dp_iproute_default_route_set_weight(d, target, 150); }),
       "dp_iproute_default_route_set_weight(internet 150)", kRoute},
      {"iproute", routed([&](datapipe* d) { return dp_iproute_set_tcclassset(d, target, classes); }),
       "dp_iproute_set_tcclassset(internet " + kClasses + ")", kRoute},
      {"iproute", routed([&](datapipe* d) { return dp_iproute_enable_forcehandling(d, target, 1); }),
       "dp_iproute_enable_forcehandling(internet 1)", kRoute},
      {"iproute", [](datapipe* d) { return dp_iproute_set_send_unreach(d, 1); }, "dp_iproute_set_send_unreach(1)",
       kRoute},
      {"iproute", [](datapipe* d) { return dp_iproute_set_use_first_matching_route(d, 1); },
       "dp_iproute_set_use_first_matching_route(1)", kRoute},
  });
}

// The no-masquerade list is replaced in one transaction: what the owner does
// not add again between begin and commit goes.
TEST_F(NatStandins, NoMasqueradeNetworksReplacedAsOne) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"ipmasq"});
  const be32 other = cpu_to_be32(0xC0A80000), mask16 = cpu_to_be32(0xFFFF0000);
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_begin(dp), 0);
  EXPECT_EQ(dp_ipmasq_nomasq_network_add(dp, kNet, kMask), 0);
  EXPECT_EQ(dp_ipmasq_nomasq_network_add(dp, other, mask16), 0);
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_commit(dp), 0);
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_begin(dp), 0);
  EXPECT_EQ(dp_ipmasq_nomasq_network_add(dp, other, mask16), 1);  // kept
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_commit(dp), 0);
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_begin(dp), 0);
  EXPECT_EQ(dp_ipmasq_nomasq_network_add(dp, cpu_to_be32(0x0A0000FF), kMask), 0);  // 10/8 went
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_commit(dp), 0);
  dp_destroy(dp);  // frees the last list
}

}  // namespace

namespace {

class NatCoreStandins : public dptest::StandinTest {};

TEST_F(NatCoreStandins, CoreServicesAnswerAsSet) {
  run({
      {"ipmasq", [](datapipe* d) { return dp_pcp44_request(d, nullptr); }, "dp_pcp44_request((nil))",
       "ERROR: with: %op: ipmasq module not attached"},
      {"ipfw_user", [](datapipe* d) { return dp_ipfw_user_hijacked_tcp_connection(d, 1, 2, 3); },
       "dp_ipfw_user_hijacked_tcp_connection(1 2 3)", "", 0},
  });
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"ipmasq"});
  be32 addr{};
  u16 port = 0;
  // No mapping until a test names one.
  EXPECT_EQ(dp_ipmasq_get_saddr_and_port(dp, 6, cpu_to_be32(0xC6336407), 80, &addr, &port), -1);
  nat_answers.internal_addr = cpu_to_be32(0xC0A8B202);
  nat_answers.internal_port = 5000;
  EXPECT_EQ(dp_ipmasq_get_saddr_and_port(dp, 6, cpu_to_be32(0xC6336407), 80, &addr, &port), 0);
  EXPECT_EQ(addr, cpu_to_be32(0xC0A8B202));
  EXPECT_EQ(port, 5000);
  EXPECT_EQ(dp_iproute_get_snd_flow(dp, nullptr), nullptr);
  nat_answers = {};
  dp_destroy(dp);
}

}  // namespace
