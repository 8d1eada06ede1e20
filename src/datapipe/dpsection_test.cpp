// The control section: calls queued inside run in order once the outermost
// holder leaves, never inside; a call that enters again queues behind the
// rest; beyond the queue's room nothing is lost or reordered.
#include <gtest/gtest.h>

#include <vector>

#include "datapipe/dpsection.h"
#include "platform/testing/kernel_test.h"

namespace {

struct Order {
  dp_section* s;
  std::vector<int> seen;
};
Order* g_order;

struct N {
  int n;
};
void record(datapipe*, const N& a) {
  // Never under the section.
  EXPECT_FALSE(dp_section_held(g_order->s));
  g_order->seen.push_back(a.n);
  if (a.n == 2) {
    dp_section_guard g(g_order->s, nullptr);
    dp_section_defer<N>(g_order->s, record, {20});
  }
}

class DpSectionTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    dp_section_init(&s);
    order.s = &s;
    g_order = &order;
  }
  void TearDown() override {
    g_order = nullptr;
    KernelTest::TearDown();
  }
  dp_section s;
  Order order;
};

TEST_F(DpSectionTest, QueuedCallsRunInOrderAfterTheOutermostLeave) {
  {
    dp_section_guard outer(&s, nullptr);
    dp_section_defer<N>(&s, record, {1});
    {
      dp_section_guard inner(&s, nullptr);
      dp_section_defer<N>(&s, record, {2});
    }
    EXPECT_TRUE(order.seen.empty());
    dp_section_defer<N>(&s, record, {3});
  }
  EXPECT_EQ(order.seen, (std::vector<int>{1, 2, 3, 20}));
  EXPECT_FALSE(dp_section_held(&s));
}

TEST_F(DpSectionTest, BeyondTheQueueNothingIsLostOrReordered) {
  const int n = int(kDpSectionQueue) * 3 + 5;
  {
    dp_section_guard g(&s, nullptr);
    for (int i = 100; i < 100 + n; ++i) dp_section_defer<N>(&s, record, {i});
  }
  ASSERT_EQ(order.seen.size(), size_t(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(order.seen[size_t(i)], 100 + i);
  EXPECT_EQ(s.lost, 0u);
}

}  // namespace
