#include "platform/uaccess.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/slab.h"
#include "platform/testing/kernel_test.h"

namespace {

using platform::UserImage;
using platform::UserSpace;

class UaccessTest : public platform::testing::KernelTest {
 protected:
  void TearDown() override {
    us.clear();
    KernelTest::TearDown();
  }
  UserSpace us;
};

// Copies that reach past a segment, start outside one, or hit a fault
// point stop there and report the bytes left; copy_from_user zeroes them.
TEST_F(UaccessTest, CopiesStopAtTheFirstUnreachableByte) {
  ASSERT_TRUE(us.map(0x10000, 8));
  ASSERT_TRUE(us.map(0x10008, 4));  // adjacent: one contiguous range
  ASSERT_TRUE(us.map(0x20000, 8, /*writable=*/false));
  const u8 pattern[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_TRUE(us.poke(uptr{0x10000}, pattern, 12));
  platform::UserSpaceScope scope(&us);

  struct Case {
    const char* what;
    u32 addr;
    u32 n;
    u32 left_read;
    u32 left_write;
  } cases[] = {
      {"inside", 0x10000, 8, 0, 0},
      {"across adjacent segments", 0x10004, 8, 0, 0},
      {"runs off the end", 0x10008, 8, 4, 4},
      {"starts unmapped", 0x0FFFF, 4, 4, 4},
      {"null", 0, 4, 4, 4},
      {"read-only segment", 0x20000, 8, 0, 8},
      {"top of the address space", 0xFFFFFFFE, 4, 4, 4},
      {"empty", 0x30000, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    u8 buf[16];
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(copy_from_user(buf, uptr{c.addr}, c.n), c.left_read);
    for (u32 i = c.n - c.left_read; i < c.n; i++) EXPECT_EQ(buf[i], 0) << "byte " << i;
    EXPECT_EQ(buf[c.n], 0xAA);  // nothing beyond n is touched
    if (c.addr == 0x10000) {
      EXPECT_EQ(0, std::memcmp(buf, pattern, 8));
    }
    u8 out[16] = {};
    EXPECT_EQ(copy_to_user(uptr{c.addr}, out, c.n), c.left_write);
    ASSERT_TRUE(us.poke(uptr{0x10000}, pattern, 12));
  }
}

// A reader's large buffer holds memory only where the kernel wrote: a
// daemon client asking for megabytes before anything is there to read
// costs the host nothing.
TEST_F(UaccessTest, LargeSegmentsAreBackedOnlyWhereWritten) {
  constexpr u32 kSize = 4u << 20;
  const u32 base = us.map_anywhere(kSize);
  ASSERT_NE(base, 0u);
  const UserSpace::Segment* seg = nullptr;
  for (const auto& s : us.segments())
    if (s.base == base) seg = &s;
  ASSERT_NE(seg, nullptr);
  ASSERT_EQ(seg->bytes.size(), kSize);
  const long page = sysconf(_SC_PAGESIZE);
  auto resident = [&] {
    std::vector<unsigned char> v(kSize / page);
    EXPECT_EQ(mincore(const_cast<u8*>(seg->bytes.data()), kSize, v.data()), 0);
    size_t n = 0;
    for (unsigned char c : v) n += c & 1;
    return n;
  };
  EXPECT_EQ(resident(), 0u);
  const u8 b[3] = {1, 2, 3};
  platform::UserSpaceScope scope(&us);
  EXPECT_EQ(copy_to_user(uptr{base + kSize - 3}, b, 3), 0u);
  EXPECT_EQ(resident(), 1u);
  u8 back[4] = {9, 9, 9, 9};
  EXPECT_TRUE(us.peek(uptr{base + kSize - 4}, back, 4));
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(back[3], 3);
  EXPECT_TRUE(us.unmap(base));
}

TEST_F(UaccessTest, FaultPointsAndAccessHooks) {
  u32 base = us.map_anywhere(16);
  ASSERT_NE(base, 0u);
  platform::UserSpaceScope scope(&us);
  u8 buf[16];

  us.fault_at(uptr{base + 5});
  EXPECT_EQ(copy_from_user(buf, uptr{base}, 16), 11u);
  EXPECT_EQ(copy_to_user(uptr{base + 6}, buf, 10), 0u);
  EXPECT_EQ(clear_user(uptr{base}, 16), 11u);
  us.clear_faults();
  EXPECT_EQ(copy_from_user(buf, uptr{base}, 16), 0u);

  // Another thread of the process rewrites bytes while the kernel copies:
  // what was copied before the hook stays old, what follows is new.
  const char old_text[] = "AAAAAAAAAAAAAAA";
  ASSERT_TRUE(us.poke(uptr{base}, old_text, 16));
  struct Arg {
    u32 at;
  } arg{base};
  us.on_access(uptr{base + 8}, [](UserSpace* s, void* a) {
    u32 b = static_cast<Arg*>(a)->at;
    s->poke(uptr{b}, "BBBBBBBBBBBBBBBB", 16);
  }, &arg);
  EXPECT_EQ(copy_from_user(buf, uptr{base}, 16), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 16), "AAAAAAAABBBBBBBB");

  // A hook may also unmap the rest: the copy then faults from there on.
  us.on_access(uptr{base + 4}, [](UserSpace* s, void* a) {
    s->unmap(static_cast<Arg*>(a)->at);
  }, &arg);
  EXPECT_EQ(copy_from_user(buf, uptr{base}, 16), 12u);
}

TEST_F(UaccessTest, GetAndPutUserAreBigEndian) {
  UserImage img(64, &us);
  platform::UserSpaceScope scope(&us);
  uptr p = img.alloc(16, 8);
  const u8 raw[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  img.bytes_at(p, raw, 8);

  u8 b = 0;
  u16 h = 0;
  u32 w = 0;
  u64 q = 0;
  s32 sw = 0;
  enum class Kind : u16 { k1234 = 0x1234 } e{};
  EXPECT_EQ(get_user(b, p), 0);
  EXPECT_EQ(get_user(h, p), 0);
  EXPECT_EQ(get_user(w, p), 0);
  EXPECT_EQ(get_user(q, p), 0);
  EXPECT_EQ(get_user(sw, p + 4), 0);
  EXPECT_EQ(get_user(e, p), 0);
  EXPECT_EQ(b, 0x12);
  EXPECT_EQ(h, 0x1234);
  EXPECT_EQ(w, 0x12345678u);
  EXPECT_EQ(q, 0x123456789ABCDEF0ull);
  EXPECT_EQ(sw, s32(0x9ABCDEF0u));
  EXPECT_EQ(e, Kind::k1234);

  EXPECT_EQ(put_user(u32(0xCAFEBABE), p + 8), 0);
  EXPECT_EQ(put_user(u16(0x0102), p + 12), 0);
  u8 back[6];
  ASSERT_TRUE(us.peek(p + 8, back, 6));
  const u8 want[] = {0xCA, 0xFE, 0xBA, 0xBE, 0x01, 0x02};
  EXPECT_EQ(0, std::memcmp(back, want, 6));

  // A value that straddles the end of the mapping faults as a whole.
  uptr last = img.base() + 62;
  w = 0xFFFFFFFF;
  EXPECT_EQ(get_user(w, last), -EFAULT);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(put_user(u32(1), last), -EFAULT);
  EXPECT_EQ(get_user(h, last), 0);
}

TEST_F(UaccessTest, TextLengths) {
  UserImage img(64, &us);
  platform::UserSpaceScope scope(&us);
  uptr abc = img.text("abc");
  EXPECT_EQ(strnlen_user(abc, 64), 4);
  EXPECT_EQ(strnlen_user(abc, 4), 4);
  EXPECT_EQ(strnlen_user(abc, 3), 4);  // above the limit: no NUL within it
  EXPECT_EQ(strnlen_user(abc, 0), 0);
  EXPECT_EQ(strlen_user(abc), 4);
  EXPECT_EQ(strlen_user(UPTR_NULL), 0);

  // A text that runs into unmapped memory without a NUL faults.
  uptr open = us.map_data("xyz", 3);
  EXPECT_EQ(strlen_user(open), 0);
  EXPECT_EQ(strnlen_user(open, 3), 4);  // the limit comes first

  char buf[8];
  EXPECT_EQ(strncpy_from_user(buf, abc, 8), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(strncpy_from_user(buf, abc, 2), 2);
  EXPECT_EQ(strncpy_from_user(buf, open, 8), -EFAULT);
}

// The classic race: the kernel measures a text, another thread makes it
// longer, the kernel copies the measured length. The copy must still end
// at the measured length, terminated.
TEST_F(UaccessTest, TextChangedBetweenMeasureAndCopyStaysTerminated) {
  UserImage img(64, &us);
  platform::UserSpaceScope scope(&us);
  uptr t = img.text("short");
  img.text("tail-after-it");
  struct Arg {
    uptr t;
  } arg{t};
  // Call 1 measures, call 2 copies: rewrite the text in between.
  us.before_call(2, [](UserSpace* s, void* a) {
    s->poke(static_cast<Arg*>(a)->t, "LONGER", 6);  // overwrites the NUL
  }, &arg);
  int err = 1;
  char* k = strndup_user(t, 32, &err);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_STREQ(k, "LONGE");
  kfree(k);

  EXPECT_EQ(strndup_user(t, 3, &err), nullptr);
  EXPECT_EQ(err, -EINVAL);
  EXPECT_EQ(strndup_user(UPTR_NULL, 3, &err), nullptr);
  EXPECT_EQ(err, -EFAULT);
  {
    platform::AllocFailScope fail;
    EXPECT_EQ(strndup_user(t, 32, &err), nullptr);
    EXPECT_EQ(err, -ENOMEM);
  }
}

TEST_F(UaccessTest, CurrentSpaceIsPerThread) {
  u32 base = us.map_anywhere(4);
  u8 v = 0x5A;
  us.poke(uptr{base}, &v, 1);
  platform::UserSpaceScope scope(&us);
  u8 got = 0;
  EXPECT_EQ(get_user(got, uptr{base}), 0);
  EXPECT_EQ(got, 0x5A);
  int other = 0;
  std::thread th([&] {
    u8 x;
    other = get_user(x, uptr{base});  // the default space does not have it
  });
  th.join();
  EXPECT_EQ(other, -EFAULT);
  EXPECT_EQ(platform::current_user_space(), &us);
}

TEST_F(UaccessTest, ImageLaysOutBigEndianRecords) {
  UserImage img(256, &us);
  uptr name = img.text("wan0");
  auto r = img.record(24);
  r.put8(0, 0x01).put16(2, 0x0203).put32(4, 0x04050607).ptr(8, name).text(12, 4, "abcdefg");
  r.put64(16, 0x08090A0B0C0D0E0Full);
  u8 got[24];
  ASSERT_TRUE(us.peek(r.addr(), got, 24));
  u8 want[24] = {0x01, 0, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0, 0, 0, 0, 'a', 'b', 'c', 'd',
                 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  put_be32(want + 8, name.addr);
  EXPECT_EQ(0, std::memcmp(got, want, 24));
  EXPECT_EQ(r.addr().addr % 4, 0u);
  EXPECT_EQ(img.u32_of(r.addr() + 4), 0x04050607u);
  // Separate images are separated by unmapped gaps.
  UserImage other(16, &us);
  EXPECT_FALSE(us.is_mapped(img.base(), other.base().addr - img.base().addr));
  EXPECT_TRUE(img.alloc(1000).is_null());
}

}  // namespace
