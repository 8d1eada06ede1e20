// The shared IPsec context's outer pipe never outlives the pipe it names.
#include <gtest/gtest.h>

#include "datapipe/datapipe_testing.h"
#include "vpn/vpn_ops.h"

namespace {

class IpsecOuter : public dptest::DpTest {
 protected:
  void TearDown() override {
    ipsecglob = ipsecctx{};
    DpTest::TearDown();
  }
};

TEST_F(IpsecOuter, TheOuterPipeGoesWithItsOuterModuleOrItsInterface) {
  // A WAN pipe with an outer module: its detach clears the outer pipe.
  datapipe* wan = pipe(DP_PKTTYPE_RAWIP, 0, {"ipxfrm_outer", "ip6_xfrm_outer"});
  ASSERT_NE(wan, nullptr);
  ASSERT_EQ(dp_ipxfrm_attach_context(wan, &ipsecglob), 0);
  ipsecglob.outer_pipe = wan;
  dp_destroy(wan);
  EXPECT_EQ(ipsecglob.outer_pipe, nullptr);
  // One without: the interface's teardown says it goes; another pipe's
  // does not touch it.
  datapipe* plain = pipe(DP_PKTTYPE_RAWIP, 0, {});
  datapipe* other = pipe(DP_PKTTYPE_RAWIP, 0, {});
  ipsecglob.outer_pipe = plain;
  ipsec_outer_pipe_gone(other);
  EXPECT_EQ(ipsecglob.outer_pipe, plain);
  ipsec_outer_pipe_gone(plain);
  EXPECT_EQ(ipsecglob.outer_pipe, nullptr);
  dp_destroy(plain);
  dp_destroy(other);
}

}  // namespace
