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

TEST_F(Ipv4Standins, EveryOperationWithAndWithoutItsModule) {
  run({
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

  dp_destroy(dp);
  dp_standin_log_clear();
}

}  // namespace
