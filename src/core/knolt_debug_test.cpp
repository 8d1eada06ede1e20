// The core's debug hook as the debug control file reaches it.
#include <cstring>

#include "core/knolt.h"
#include "datapipe/datapipe.h"
#include "platform/procfs.h"
#include "platform/skbuff.h"
#include "platform/testing/module_test.h"

namespace {

void drop(void*, sk_buff* skb) { kfree_skb(skb); }
void drop_reason(void*, sk_buff* skb, u32) { kfree_skb(skb); }

class KnoltDebugHookTest : public platform::testing::ModuleTest {};

TEST_F(KnoltDebugHookTest, DatapipeSwitchesReachExistingPipes) {
  // The callbacks given here each free the packet they are handed.
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, drop, drop_reason, drop, nullptr, drop, drop_reason, drop);
  ASSERT_NE(dp, nullptr);
  ASSERT_EQ(dp_setname(dp, "datapipe-test"), 0);
  ASSERT_EQ(dp_add_module(dp, "dphost"), 0);
  ASSERT_EQ(dp_create_complete(dp), 0);
  // The switches are checked on the head of the IPv4 chain, as dphost is the one module the test
  // adds by name.
  dpmod* mod = dp->ipv4chain.head;
  ASSERT_NE(mod, nullptr);
  // The steps build on each other, so their order matters: the trace switch set in the second step
  // is still 1 after the third clears debug. The module-only steps leave the pipe's own debug at
  // 0.
  struct {
    const char* line;
    u32 debug, moddebug, modtrace;
  } steps[] = {
      // The pipe's switches reach its modules too.
      {"set datapipe", 1, 1, 0},
      {"set datapipetrace", 1, 1, 1},
      {"unset datapipe", 0, 0, 1},
      {"unset datapipetrace", 0, 0, 0},
      {"set datapipe:dphost", 0, 1, 0},
      {"set datapipetrace:dphost", 0, 1, 1},
      {"unset datapipe:dphost", 0, 0, 1},
  };
  for (const auto& s : steps) {
    // An accepted line is consumed whole, so the write returns its length.
    EXPECT_EQ(platform::procfs_write("knolt/debug/control", s.line), long(strlen(s.line))) << s.line;
    EXPECT_EQ(dp->debug, s.debug) << s.line;
    EXPECT_EQ(mod->debug, s.moddebug) << s.line;
    EXPECT_EQ(mod->trace, s.modtrace) << s.line;
  }
  dp_destroy(dp);
}

}  // namespace
