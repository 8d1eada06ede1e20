// A text in a user list may be longer than anything the allocator grants:
// its copy fails as an allocation failure (logged, nothing kept), never
// as a huge or endless read. One byte less than the limit still copies.
#include <cstring>
#include <string>

#include "platform/slab.h"
#include "platform/testing/kernel_test.h"
#include "platform/uaccess.h"
#include "support/stringlist.h"

namespace {

using platform::UserSpace;

class UserTextTest : public platform::testing::KernelTest {
 protected:
  void TearDown() override {
    us_.clear();
    KernelTest::TearDown();
  }
  // A one-node STRINGLIST whose text has `len` bytes before its NUL.
  uptr list_with_text(u32 len) {
    std::string t(len, 'x');
    uptr text = us_.map_data(t.c_str(), len + 1);
    const u32 a = text.addr;
    const u8 node[8] = {0, 0, 0, 0, u8(a >> 24), u8(a >> 16), u8(a >> 8), u8(a)};
    return us_.map_data(node, sizeof node);
  }
  UserSpace us_;
  platform::UserSpaceScope scope_{&us_};
};

TEST_F(UserTextTest, TextAtTheAllocatorsLimitCopiesOneBeyondFailsAsNoMemory) {
  {
    STRINGLIST* l = stringlist_copy_from_user(list_with_text(KMALLOC_MAX_SIZE - 1));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(strlen(l->string), KMALLOC_MAX_SIZE - 1);
    stringlist_free(&l);
  }
  expect_error_log("malloc(");
  for (u32 len : {KMALLOC_MAX_SIZE, KMALLOC_MAX_SIZE + 100}) {
    SCOPED_TRACE(len);
    platform::log_clear();
    EXPECT_EQ(stringlist_copy_from_user(list_with_text(len)), nullptr);
    EXPECT_EQ(log_count("malloc("), 1u);
    EXPECT_EQ(live_allocations(), 0u);
  }
}

}  // namespace
