/*
 * Tests the allocator through its public macros: fault injection, size limits, copying and
 * zeroing, leak reports, cache constructors and destruction. The SlabTest cases free what they
 * allocate and compare counters, contents and report text. Misuse that must stop the program sits
 * in small helper functions, which the death tests run in a child process so that held locks and
 * leaked blocks do not reach the other tests.
 */
#include "platform/slab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/spinlock.h"
#include "platform/testing/kernel_test.h"

namespace {

using platform::alloc_fail_nth;

class SlabTest : public platform::testing::KernelTest {};

// With n = 2, p[0] succeeds, p[1] is null and p[2] to p[5] succeed. Each n must stay within the
// six allocations, or the countdown would run on into the next round.
TEST_F(SlabTest, NthAllocationFailsOnceThenAllocationsWorkAgain) {
  for (u64 n : {1u, 2u, 5u}) {
    SCOPED_TRACE(n);
    u64 refused = platform::alloc_failed_count();
    alloc_fail_nth(n);
    void* p[6];
    for (int i = 0; i < 6; i++) p[i] = kmalloc(16, GFP_ATOMIC);
    for (int i = 0; i < 6; i++) EXPECT_EQ(p[i] == nullptr, u64(i + 1) == n) << i;
    EXPECT_EQ(platform::alloc_failed_count(), refused + 1);
    for (void* q : p) kfree(q);
  }
}

TEST_F(SlabTest, EveryKindOfAllocationIsSubjectToInjection) {
  // Created before the failing scope, because the object allocation below needs a working cache.
  kmem_cache* c = kmem_cache_create("inj", 24, 0, 0, nullptr);
  ASSERT_NE(c, nullptr);
  {
    platform::AllocFailScope fail;
    EXPECT_EQ(kmalloc(1, GFP_KERNEL), nullptr);
    EXPECT_EQ(kzalloc(1, GFP_ATOMIC), nullptr);
    EXPECT_EQ(kcalloc(2, 4, GFP_ATOMIC), nullptr);
    EXPECT_EQ(kstrdup("x", GFP_ATOMIC), nullptr);
    EXPECT_EQ(kmemdup("x", 1, GFP_ATOMIC), nullptr);
    EXPECT_EQ(kmem_cache_alloc(c, GFP_ATOMIC), nullptr);
    // Creating a cache allocates a block for the cache itself, so injection reaches it too.
    EXPECT_EQ(kmem_cache_create("no", 8, 0, 0, nullptr), nullptr);
  }
  void* p = kmem_cache_alloc(c, GFP_ATOMIC);
  EXPECT_NE(p, nullptr);
  kmem_cache_free(c, p);
  kmem_cache_destroy(c);
  // Injection is off again, so these nulls come from the size check; without SLAB_PANIC it returns
  // instead of panicking.
  EXPECT_EQ(kmem_cache_create("empty", 0, 0, 0, nullptr), nullptr);
  EXPECT_EQ(kmem_cache_create("huge", KMALLOC_MAX_SIZE + 1, 0, 0, nullptr), nullptr);
}

TEST_F(SlabTest, SizesBeyondTheTargetLimitAreRefused) {
  EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL), nullptr);
  // The limit for 4-byte elements is 4194304 / 4 = 1048576, so the count is refused before any
  // multiplication.
  EXPECT_EQ(kcalloc(SIZE_MAX / 2, 4, GFP_KERNEL), nullptr);  // the product wraps
  void* p = kmalloc(KMALLOC_MAX_SIZE, GFP_KERNEL);
  EXPECT_NE(p, nullptr);
  kfree(p);
}

TEST_F(SlabTest, CopiesAndZeroing) {
  char* s = kstrdup("hello", GFP_ATOMIC);
  char* t = kstrndup("hello", 3, GFP_ATOMIC);
  auto* z = static_cast<u8*>(kzalloc(64, GFP_ATOMIC));
  EXPECT_STREQ(s, "hello");
  EXPECT_STREQ(t, "hel");
  EXPECT_EQ(kstrdup(nullptr, GFP_ATOMIC), nullptr);
  for (int i = 0; i < 64; i++) ASSERT_EQ(z[i], 0) << i;
  EXPECT_EQ(ksize(z), 64u);
  // Growing from 6 to 100 bytes moves the text to a new block and frees s, so only r is freed
  // below.
  auto* r = static_cast<char*>(krealloc(s, 100, GFP_ATOMIC));
  EXPECT_STREQ(r, "hello");
  kfree(r);
  kfree(t);
  kfree(z);
  kfree(nullptr);
}

TEST_F(SlabTest, LeakReportNamesEachBlockLeft) {
  u64 mark = platform::alloc_serial();
  void* before = kmalloc(8, GFP_ATOMIC);
  // Taken after the 8-byte block, so that block shows up from mark but not from here.
  u64 after_first = platform::alloc_serial();
  // The allocation must stay on the line directly after this one, or the expected position is
  // wrong; the same goes for oline.
  int line = __LINE__ + 1;
  void* a = kmalloc(40, GFP_ATOMIC);
  kmem_cache* c = kmem_cache_create("knolt_thing", 12, 0, 0, nullptr);
  int oline = __LINE__ + 1;
  void* o = kmem_cache_alloc(c, GFP_ATOMIC);

  std::string all = platform::alloc_report_since(mark);
  std::string since = platform::alloc_report_since(after_first);
  // The 40-byte block, the cache itself and its object.
  EXPECT_EQ(platform::alloc_live_count_since(after_first), 3u);
  EXPECT_NE(since.find("slab_test.cpp:" + std::to_string(line) + " 40\n"), std::string::npos) << since;
  EXPECT_NE(since.find("kmem_cache knolt_thing\n"), std::string::npos) << since;
  EXPECT_NE(since.find("slab_test.cpp:" + std::to_string(oline) + " 12 cache knolt_thing\n"),
            std::string::npos)
      << since;
  EXPECT_EQ(since.find(" 8\n"), std::string::npos) << since;
  EXPECT_NE(all.find(" 8\n"), std::string::npos) << all;
  EXPECT_EQ(live_report(), all);

  kmem_cache_free(c, o);
  kmem_cache_destroy(c);
  kfree(a);
  kfree(before);
  EXPECT_EQ(platform::alloc_live_count_since(mark), 0u);
  EXPECT_EQ(live_report(), "");
}

TEST_F(SlabTest, CacheRunsTheConstructorAndReportsObjectsLeftAtDestroy) {
  // Static because only a lambda without captures converts to the constructor's function pointer
  // type.
  static int ctor_runs;
  ctor_runs = 0;
  kmem_cache* c = kmem_cache_create("knolt_obj", 32, 0, SLAB_HWCACHE_ALIGN,
                                    [](void* p) { ctor_runs++, memset(p, 0xab, 32); });
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(kmem_cache_name(c), "knolt_obj");
  auto* a = static_cast<u8*>(kmem_cache_alloc(c, GFP_KERNEL));
  auto* b = static_cast<u8*>(kmem_cache_zalloc(c, GFP_KERNEL));
  // Only the first allocation ran the constructor; the zeroed one skipped it, which leaves b[31]
  // at 0.
  EXPECT_EQ(ctor_runs, 1);
  EXPECT_EQ(a[31], 0xab);
  EXPECT_EQ(b[31], 0);
  kmem_cache_free(c, b);

  // Destroying with an object left names it and keeps the cache, so the
  // object stays valid and can still be freed.
  expect_error_log("kmem_cache_destroy knolt_obj: Slab cache still has objects (1)");
  expect_error_log("slab_test.cpp");
  kmem_cache_destroy(c);
  EXPECT_EQ(log_count("Slab cache still has objects (1)"), 1u);
  EXPECT_EQ(log_count("slab_test.cpp"), 1u);
  EXPECT_EQ(live_allocations(), 2u);  // the cache and its object
  kmem_cache_free(c, a);
  // No objects are left this time, so the cache itself is freed.
  kmem_cache_destroy(c);
  EXPECT_EQ(live_allocations(), 0u);
}

void double_free() {
  void* p = kmalloc(8, GFP_ATOMIC);
  kfree(p);
  kfree(p);
}
// The header names the cache while kfree passes null, so block_free panics on the mismatch.
void free_cache_object_with_kfree() {
  kmem_cache* c = kmem_cache_create("x", 8, 0, 0, nullptr);
  kfree(kmem_cache_alloc(c, GFP_ATOMIC));
}
// The lock is never released, since the GFP_KERNEL allocation is expected to end the process. Its
// variable name is part of the message the test matches.
void sleeping_alloc_under_spin_lock() {
  DEFINE_SPINLOCK(lock);
  spin_lock_bh(&lock);
  kmalloc(8, GFP_KERNEL);
}
void sleeping_alloc_in_softirq() {
  platform::SoftirqScope softirq;
  kmalloc(8, GFP_KERNEL);
}

TEST(SlabDeathTest, MisuseStops) {
  // ASan may see the second free first.
  EXPECT_DEATH(double_free(), "double free|heap-use-after-free");
  EXPECT_DEATH(free_cache_object_with_kfree(), "wrong allocator");
}

TEST(SlabDeathTest, SleepingAllocationUnderSpinLockOrInSoftirqStops) {
  EXPECT_DEATH(sleeping_alloc_under_spin_lock(),
               "sleeping function called from invalid context: GFP_KERNEL allocation at "
               ".*slab_test.cpp.*holding: lock");
  EXPECT_DEATH(sleeping_alloc_in_softirq(), "GFP_KERNEL allocation .*softirq 1");
  // Atomic allocations are fine there.
  DEFINE_SPINLOCK(lock);
  spin_lock(&lock);
  // Without the GFP_KERNEL bit, block_alloc skips the sleep check.
  kfree(kmalloc(8, GFP_ATOMIC));
  spin_unlock(&lock);
}

}  // namespace
