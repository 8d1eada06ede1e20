// A text member longer than anything the allocator grants fails the copy
// as an allocation failure (-1, logged), and the partial record releases
// cleanly; one byte less than the limit still copies. The record is a
// RIPv2 route laid out by hand: its device name is the text at offset 24.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "config/schemas/all.h"
#include "core/knolt_rows.h"
#include "platform/slab.h"
#include "platform/testing/kernel_test.h"
#include "platform/uaccess.h"

namespace {

using platform::UserSpace;

class ConfigTextTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    debug_gethandle("conffree");
    KernelTest::SetUp();
    ASSERT_EQ(knolt_global_config_init(), 0);
  }
  void TearDown() override {
    us_.clear();
    KernelTest::TearDown();
  }
  uptr route_with_dev(u32 len) {
    std::string t(len, 'd');
    const u32 a = us_.map_data(t.c_str(), len + 1).addr;
    u8 rec[28] = {};
    rec[7] = 1;  // enabled
    rec[24] = u8(a >> 24), rec[25] = u8(a >> 16), rec[26] = u8(a >> 8), rec[27] = u8(a);
    return us_.map_data(rec, sizeof rec);
  }
  UserSpace us_;
  platform::UserSpaceScope scope_{&us_};
};

TEST_F(ConfigTextTest, TextBeyondTheAllocatorsLimitIsAnAllocationFailure) {
  {
    uptr u = route_with_dev(KMALLOC_MAX_SIZE - 1);
    route* k = nullptr;
    ASSERT_EQ(config_copystruct_from_user(QN4CFG_route_struct, &u, &k), 0);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->enabled, 1);
    ASSERT_NE(k->dev, nullptr);
    EXPECT_EQ(strlen(k->dev), KMALLOC_MAX_SIZE - 1);
    QN4CFG_route_free(&k);
  }
  expect_error_log("malloc(");
  for (u32 len : {KMALLOC_MAX_SIZE, KMALLOC_MAX_SIZE + 100}) {
    SCOPED_TRACE(len);
    platform::log_clear();
    uptr u = route_with_dev(len);
    route* k = nullptr;
    EXPECT_EQ(config_copystruct_from_user(QN4CFG_route_struct, &u, &k), -1);
    EXPECT_EQ(log_count("malloc("), 1u);
    ASSERT_NE(k, nullptr);  // the partial record stays attached
    EXPECT_EQ(k->enabled, 1);
    EXPECT_EQ(k->dev, nullptr);
    QN4CFG_route_free(&k);
    EXPECT_EQ(live_allocations(), 0u);
  }
}

}  // namespace
