// The NAT's PCP stand-ins: each on a pipe with its module and on one
// without; the call log shows operation and arguments, and the cases
// without module answer as the module's owner says.
#include <gtest/gtest.h>

#include <string>

#include "datapipe/dpstandin_testing.h"
#include "nat/ipmasq.h"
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

}  // namespace

namespace {

class NatCoreStandins : public dptest::StandinTest {};

TEST_F(NatCoreStandins, CoreServicesAnswerAsSet) {
  run({
      {"ipmasq", [](datapipe* d) { return dp_pcp44_request(d, nullptr); }, "dp_pcp44_request((nil))",
       "ERROR: with: %op: ipmasq module not attached"},
  });
  nat_answers = {};
}

}  // namespace
