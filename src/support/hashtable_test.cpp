#include "support/hashtable.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/testing/kernel_test.h"

namespace {

// An item with its key at offset 0, as the URL filter lays its sessions out;
// the key chooses the bucket directly so tests can place items.
struct Item {
  u32 key;
  const char* name;
};

int item_equal(const void* key, const void* itemkey) {
  return std::memcmp(key, itemkey, sizeof(u32)) == 0;
}
u32 item_hash(const void* key) { return *static_cast<const u32*>(key); }

constexpr HashTable_Description kDesc = {5, 0, item_equal, item_hash};

// Record sizes follow the pointer width (the target's are half the host's).
std::string malloc_failed(size_t n) { return "malloc(" + std::to_string(n) + ") failed"; }

class HashTableTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    table_ = HashTable_Create(&kDesc);
    ASSERT_NE(table_, nullptr);
  }
  void TearDown() override {
    HashTable_Destroy(table_);
    KernelTest::TearDown();
  }
  void add(Item* it) {
    ASSERT_EQ(HashTable_Add(table_, HashTable_CalcIndex(table_, &it->key), it), 1);
  }
  // "name@bucket" for every item in iteration order.
  std::string walk() {
    std::string out;
    u32 index = 99;
    Listlink* node = nullptr;
    for (void* p = HashTable_First(table_, &index, &node); p; p = HashTable_Next(table_, &index, &node))
      out += std::string(static_cast<Item*>(p)->name) + "@" + std::to_string(index) + " ";
    return out;
  }
  HashTable* table_ = nullptr;
};

TEST_F(HashTableTest, IteratesBucketByBucketNewestFirst) {
  EXPECT_EQ(walk(), "");
  Item x{0, "x"}, y{5, "y"}, z{3, "z"};
  add(&x);
  add(&y);
  add(&z);
  EXPECT_EQ(walk(), "y@0 x@0 z@3 ");
  EXPECT_EQ(table_->count, 3u);
}

TEST_F(HashTableTest, OnlyItemInLastBucketThenNull) {
  Item w{4, "w"};
  add(&w);
  u32 index = 0;
  Listlink* node = nullptr;
  EXPECT_EQ(HashTable_First(table_, &index, &node), &w);
  EXPECT_EQ(index, 4u);
  Listlink* at = node;
  EXPECT_EQ(HashTable_Next(table_, &index, &node), nullptr);
  // The end leaves the iterator where it was.
  EXPECT_EQ(index, 4u);
  EXPECT_EQ(node, at);
}

TEST_F(HashTableTest, FindComparesKeysInTheGivenBucket) {
  Item a{1, "a"}, b{6, "b"}, c{6, "c"};
  add(&a);
  add(&b);
  add(&c);
  u32 k = 6;
  EXPECT_EQ(HashTable_Find(table_, HashTable_CalcIndex(table_, &k), &k), &c);  // newest first
  k = 11;  // same bucket, no such key
  EXPECT_EQ(HashTable_Find(table_, HashTable_CalcIndex(table_, &k), &k), nullptr);
  k = 1;
  EXPECT_EQ(HashTable_Find(table_, 2, &k), nullptr);  // wrong bucket
  EXPECT_EQ(HashTable_Find(table_, 77, &k), nullptr);  // out of range
}

TEST_F(HashTableTest, DeleteCountsOnlyItemsFound) {
  Item a{1, "a"}, b{2, "b"};
  add(&a);
  HashTable_Delete(table_, 2, &b);  // not in the table
  HashTable_Delete(table_, 2, &a);  // not in that bucket
  EXPECT_EQ(table_->count, 1u);
  HashTable_Delete(table_, 1, &a);
  EXPECT_EQ(table_->count, 0u);
  EXPECT_EQ(walk(), "");
}

TEST_F(HashTableTest, DeleteBehindTheIterator) {
  // The URL filter's pattern: keep the previous position, step on, then
  // delete what was behind.
  Item items[] = {{0, "a"}, {0, "b"}, {2, "c"}, {4, "d"}, {4, "e"}};
  for (auto& it : items) add(&it);
  std::string seen;
  u32 index = 0;
  Listlink* node = nullptr;
  void* p = HashTable_First(table_, &index, &node);
  while (p) {
    u32 pindex = index;
    void* prev = p;
    seen += static_cast<Item*>(p)->name;
    p = HashTable_Next(table_, &index, &node);
    HashTable_Delete(table_, pindex, prev);
  }
  EXPECT_EQ(seen, "baced");
  EXPECT_EQ(table_->count, 0u);
  EXPECT_EQ(walk(), "");
}

TEST_F(HashTableTest, AddFailureKeepsCount) {
  expect_error_log(malloc_failed(sizeof(Listlink)));
  Item a{1, "a"};
  platform::alloc_fail_nth(1);
  EXPECT_EQ(HashTable_Add(table_, 1, &a), 0);
  EXPECT_EQ(table_->count, 0u);
  EXPECT_EQ(walk(), "");
}

TEST_F(HashTableTest, DestroyFreesNodesNotItems) {
  Item a{1, "a"}, b{1, "b"};
  add(&a);
  add(&b);
  HashTable_Destroy(table_);
  table_ = nullptr;
  EXPECT_EQ(live_allocations(), 0u);
  EXPECT_STREQ(a.name, "a");
}

using HashTableCreateTest = platform::testing::KernelTest;

TEST_F(HashTableCreateTest, EachAllocationFailureFreesTheRest) {
  expect_error_log("malloc(");
  for (u64 n = 1; n <= 2; n++) {
    platform::alloc_fail_nth(n);
    EXPECT_EQ(HashTable_Create(&kDesc), nullptr) << n;
    EXPECT_EQ(live_allocations(), 0u);
  }
  platform::alloc_fail_nth(0);
  EXPECT_EQ(log_count(malloc_failed(sizeof(HashTable))), 1u);
  EXPECT_EQ(log_count(malloc_failed(5 * sizeof(List))), 1u);  // the bucket heads
}

TEST_F(HashTableCreateTest, DescriptionWithoutBucketsIsRefused) {
  static constexpr HashTable_Description none = {0, 0, item_equal, item_hash};
  EXPECT_EQ(HashTable_Create(&none), nullptr);
}

}  // namespace
