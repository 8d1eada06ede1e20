/*
 * Drives the list through its public calls and reads it back with items(), which checks the next
 * and prev links against each other. The items are addresses of fixture integers that all hold 0,
 * so only pointer identity tells them apart. TearDown empties what a test leaves behind, even when
 * an ASSERT ends it early.
 */
#include "support/list.h"

#include <string>
#include <vector>

#include "platform/testing/kernel_test.h"

namespace {

// Record sizes follow the pointer width (the target's are half the host's).
std::string malloc_failed(size_t n) { return "malloc(" + std::to_string(n) + ") failed"; }

class ListTest : public platform::testing::KernelTest {
 protected:
  void TearDown() override {
    ListFinit(&list_);
    KernelTest::TearDown();
  }
  // Walks both directions and checks the links agree with each other.
  std::vector<void*> items() {
    std::vector<void*> fwd, back;
    Listlink* last = nullptr;
    // last trails n by one node: null at the head, and equal to tail after the walk, also for an
    // empty list.
    for (Listlink* n = list_.head; n; n = n->next) {
      EXPECT_EQ(n->prev, last);
      fwd.push_back(n->item);
      last = n;
    }
    EXPECT_EQ(list_.tail, last);
    for (Listlink* n = list_.tail; n; n = n->prev) back.insert(back.begin(), n->item);
    EXPECT_EQ(fwd, back);
    return fwd;
  }
  List list_{};
  int a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(ListTest, InsertAtHeadAndAfterNodes) {
  ListInit(&list_);
  EXPECT_TRUE(items().empty());
  ASSERT_EQ(ListInsert(&list_, nullptr, &b_), 1);
  ASSERT_EQ(ListInsert(&list_, nullptr, &a_), 1);
  EXPECT_EQ(items(), (std::vector<void*>{&a_, &b_}));
  // After the tail: the new node becomes the tail.
  ASSERT_EQ(ListInsert(&list_, list_.tail, &c_), 1);
  EXPECT_EQ(list_.tail->item, &c_);
  // In the middle.
  ASSERT_EQ(ListInsert(&list_, list_.head, &c_), 1);
  EXPECT_EQ(items(), (std::vector<void*>{&a_, &c_, &b_, &c_}));
}

TEST_F(ListTest, RemoveFixesHeadAndTail) {
  ListInit(&list_);
  // On the empty list tail is null, so the first insert takes the new-head path; later ones
  // append.
  for (void* p : {&a_, &b_, &c_}) ASSERT_EQ(ListInsert(&list_, list_.tail, p), 1);
  ListRemove(&list_, list_.head->next);
  EXPECT_EQ(items(), (std::vector<void*>{&a_, &c_}));
  ListRemove(&list_, list_.tail);
  EXPECT_EQ(items(), (std::vector<void*>{&a_}));
  ListRemove(&list_, list_.head);
  EXPECT_EQ(list_.head, nullptr);
  EXPECT_EQ(list_.tail, nullptr);
}

TEST_F(ListTest, SearchAndRemoveTakesFirstMatchingPointerOnly) {
  ListInit(&list_);
  // The order shows which duplicate went: dropping the first a_ leaves b_, a_, dropping the last
  // would leave a_, b_.
  for (void* p : {&a_, &b_, &a_}) ASSERT_EQ(ListInsert(&list_, list_.tail, p), 1);
  int other = 0;
  EXPECT_EQ(ListSearchAndRemove(&list_, &other), 0);
  EXPECT_EQ(ListSearchAndRemove(&list_, &a_), 1);
  EXPECT_EQ(items(), (std::vector<void*>{&b_, &a_}));
}

TEST_F(ListTest, AllocationFailureLeavesListUnchanged) {
  expect_error_log(malloc_failed(sizeof(Listlink)));
  ListInit(&list_);
  ASSERT_EQ(ListInsert(&list_, nullptr, &a_), 1);
  // Set after the first insert, so the second one fails on a non-empty list.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(ListInsert(&list_, list_.head, &b_), 0);
  EXPECT_EQ(items(), (std::vector<void*>{&a_}));
  EXPECT_EQ(log_count(malloc_failed(sizeof(Listlink))), 1u);
}

TEST_F(ListTest, FinitFreesEveryNode) {
  ListInit(&list_);
  for (int i = 0; i < 10; i++) ASSERT_EQ(ListInsert(&list_, nullptr, &a_), 1);
  ListFinit(&list_);
  EXPECT_EQ(list_.head, nullptr);
  EXPECT_EQ(list_.tail, nullptr);
  // Null ends alone would not reveal nodes that were unlinked but never freed.
  EXPECT_EQ(live_allocations(), 0u);
}

}  // namespace
