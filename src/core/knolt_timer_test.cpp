#include "core/knolt_timer.h"

#include <gtest/gtest.h>

#include "core/knolt.h"
#include "platform/testing/module_test.h"

namespace {

using platform::testing::ModuleTest;

class KnoltSecondTest : public ModuleTest {};

TEST_F(KnoltSecondTest, TicksOnceASecondAndWrapsAfter59) {
  ASSERT_NE(knolt.secondtimer, nullptr);
  EXPECT_EQ(ctimer_pending_internal(&knolt.secondtimer), 1);
  int start = knolt.secondcount;
  platform::advance(3100);
  EXPECT_EQ(knolt.secondcount, start + 3);
  EXPECT_EQ(knolt.cursecs, ctimer_elapsedsecs());
  platform::advance(60 * 1000);
  EXPECT_EQ(knolt.secondcount, (start + 63) % 60);
  EXPECT_GE(knolt.secondcount, 0);
  EXPECT_LE(knolt.secondcount, 59);
}

TEST_F(KnoltSecondTest, VoiceCallStateFollowsTheLastRtpPacket) {
  platform::advance(1100);
  knolt.lastrtptime = ctimer_elapsedsecs();
  platform::advance(1000);
  EXPECT_EQ(knolt.rtprunning, 1);
  // Five seconds after the last packet it still runs; at six it stops.
  u32 last = knolt.lastrtptime;
  while (ctimer_elapsedsecs() < last + 5) platform::advance(1000);
  platform::advance(100);
  EXPECT_EQ(knolt.rtprunning, 1);
  platform::advance(1000);
  EXPECT_EQ(knolt.rtprunning, 0);
  EXPECT_EQ(knolt.lastrtptime, 0u);
}

TEST_F(KnoltSecondTest, StopsWithItsStep) {
  unload();
  EXPECT_EQ(knolt.secondtimer, nullptr);
}

}  // namespace
