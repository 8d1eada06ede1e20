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


class NatStandins : public dptest::StandinTest {};

// The open-port notices are the PCP44 server's: kept and answered alike
// before the module is there.
TEST_F(NatStandins, OpenPortNoticesWithAndWithoutTheModule) {
  run({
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
  EXPECT_EQ(dp_iproute_get_snd_flow(dp, nullptr), nullptr);
  nat_answers = {};
  dp_destroy(dp);
}

}  // namespace
