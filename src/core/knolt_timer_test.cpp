#include "core/knolt_timer.h"

#include <gtest/gtest.h>

#include "core/knolt.h"
#include "core/knolt_dev_testing.h"
#include "core/knolt_iface_testing.h"
#include "support/kmodcmd.h"
#include "datapipe/dpstandin_log.h"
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

// One interface with a pipe: what the tick hands every interface shows
// there.
class KnoltSecondReportTest : public knolt_testing::KnoltDevTest {
 protected:
  void SetUp() override {
    KnoltDevTest::SetUp();
    knolt_testing::make_pipe_iface(&iface_, 5, true);
  }
  void TearDown() override {
    dslglob.ifaces[5] = nullptr;
    dp_destroy(iface_.pipe);
    KnoltDevTest::TearDown();
  }
  // The query-complete records ('G' 4) among the events.
  size_t query_completes() {
    size_t n = 0;
    for (const knolt_testing::Bytes& r : events())
      n += r.size() >= KMODCMD_HDRLEN + 5 && r[8] == 'G' && get_be32(&r[KMODCMD_HDRLEN + 1]) == 4;
    return n;
  }
  dslinterface iface_{};
};

const knolt_testing::Bytes g0(u8 state) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 'G', 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, state};
}

TEST_F(KnoltSecondReportTest, VoiceCallStateIsReportedOnChangeOnly) {
  dp_standin_log_clear();
  platform::advance(1100);
  knolt.lastrtptime = ctimer_elapsedsecs();
  platform::advance(1000);
  EXPECT_EQ(events(), (std::vector<knolt_testing::Bytes>{g0(1)}));
  EXPECT_EQ(iface_.pipe->rtpstate, 1u);
  u32 last = knolt.lastrtptime;
  // Five seconds after the last packet: still running, nothing sent.
  while (ctimer_elapsedsecs() < last + 5) platform::advance(1000);
  platform::advance(100);
  EXPECT_EQ(knolt.rtprunning, 1);
  EXPECT_TRUE(events().empty());
  // At six: exactly one 'G' 0 with 0, then quiet.
  platform::advance(1000);
  EXPECT_EQ(events(), (std::vector<knolt_testing::Bytes>{g0(0)}));
  platform::advance(3000);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(iface_.pipe->rtpstate, 0u);
}

// The query's end is told with 'G' 4 (no interface has open ports here).
TEST_F(KnoltSecondReportTest, OpenPortQueryRunsAtTheNextTickOnce) {
  platform::advance(1100);
  dp_standin_log_clear();
  events();
  knolt.openport_query_requested = 1;
  platform::advance(1000);
  EXPECT_EQ(query_completes(), 1u);
  EXPECT_EQ(knolt.openport_query_requested, 0);
  platform::advance(3000);
  EXPECT_EQ(query_completes(), 0u);
}

TEST_F(KnoltSecondTest, StopsWithItsStep) {
  unload();
  EXPECT_EQ(knolt.secondtimer, nullptr);
}

}  // namespace
