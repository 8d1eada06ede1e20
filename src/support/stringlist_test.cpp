/*
 * Checks the list and memblock functions against a simulated user space, above all the copies from
 * user memory. A test lays out a chain or block in the image, calls the copy function, then
 * compares the kernel result and releases it. The generic tests loop over one table that holds a
 * fill and a copy function per list type, so they state a rule once for the six types. Trouble is
 * injected through the platform hooks: a fault at an address, a failing nth allocation, or a write
 * just before the nth user access. Failure tests then look for a null result and for a live
 * allocation count back where it started.
 */
#include "support/stringlist.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/kernel_test.h"
#include "platform/uaccess.h"

namespace {

using platform::UserImage;
using platform::UserSpace;

// The three addresses differ from their first byte on, so nodes copied in the wrong order or from
// a shifted offset fail the comparisons.
const u8 kV6a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kV6b[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd};
const u8 kV6c[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const u8 kMac[3][6] = {{0, 1, 2, 3, 4, 5}, {0xa, 0xb, 0xc, 0xd, 0xe, 0xf}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};

// Fixture with a fresh user space per test. The member order matters: scope_ and img_ take the
// address of us_, so us_ must be constructed before them and is destroyed after them.
class ListsTest : public platform::testing::KernelTest {
 protected:
  void TearDown() override {
    us_.clear();
    KernelTest::TearDown();
  }
  // A user chain of `count` nodes of `size` bytes, each filled by fill(i,
  // node address) and linked to the next; returns the node addresses.
  std::vector<uptr> chain(u32 size, int count, const std::function<void(int, uptr)>& fill) {
    std::vector<uptr> nodes;
    // All nodes are allocated before any is linked, because a node's link needs the address of the
    // one after it.
    for (int i = 0; i < count; i++) nodes.push_back(img_.alloc(size));
    for (int i = 0; i < count; i++) {
      // The link is the first 4 bytes of a node, so a fill function writes from offset 4 on. Tests
      // that need a loop or a shorter chain overwrite this word afterwards through the returned
      // addresses.
      img_.ptr_at(nodes[i], i + 1 < count ? nodes[i + 1] : UPTR_NULL);
      fill(i, nodes[i]);
    }
    return nodes;
  }
  UserSpace us_;
  platform::UserSpaceScope scope_{&us_};
  UserImage img_{64 * 1024, &us_};
};

// One row per list type: a three-node user chain, its copy, a check of the
// copy and its release. The generic tests below run every row.
struct ListType {
  const char* name;
  u32 user_size;
  // The index picks the node's value and must be 0 to 2, since several rows look it up in arrays
  // of three entries.
  std::function<void(UserImage&, int, uptr)> fill;
  // Copies, checks the kernel list (if any) and frees it: the copy's result
  // as nonzero/zero.
  std::function<bool(uptr, bool check)> copy;
};

// Follows the links until null, so it gives 0 for an empty list and would not return on a chain
// that loops.
template <typename L>
int length(const L* l) {
  int n = 0;
  for (; l; l = l->next) n++;
  return n;
}

// The table is built on the first call and then shared by the tests that follow. Its functions
// capture nothing and get the image as an argument, because the table outlives the fixture of the
// test that first asked for it.
const std::vector<ListType>& list_types() {
  static const std::vector<ListType> types = {
      {"IPADDRLIST", USER_IPADDRLIST_SIZE,
       [](UserImage& img, int i, uptr n) { img.u32_at(n + 4, 0xC0A80001 + u32(i)); },
       [](uptr u, bool check) {
         IPADDRLIST* l = ipaddrlist_copy_from_user(u);
         if (check && l) {
           EXPECT_EQ(length(l), 3);
           int i = 0;
           for (IPADDRLIST* p = l; p; p = p->next, i++) {
             u8 b[4];
             memcpy(b, &p->ipaddr, 4);  // network order in memory
             EXPECT_EQ(get_be32(b), 0xC0A80001 + u32(i));
           }
         }
         // The result is noted before the release, which clears the head. After a failed copy the
         // head is already null, so the release is exercised on an empty list too.
         bool ok = l;
         ipaddrlist_free(&l);
         return ok;
       }},
      {"INADDRLIST", USER_INADDRLIST_SIZE,
       [](UserImage& img, int i, uptr n) {
         // The user node holds the link at 0, the family at 4 and 16 address bytes at 8, 24 bytes
         // in all. The middle node is IPv6 and its neighbours are IPv4, so both families pass
         // through one chain. An IPv4 node has only its first 4 address bytes set and checked.
         img.u32_at(n + 4, i == 1 ? INADDR_FAMILY_IPV6 : INADDR_FAMILY_IPV4);
         if (i == 1)
           img.bytes_at(n + 8, kV6a, 16);
         else
           img.u32_at(n + 8, 0x0A000001 + u32(i));
       },
       [](uptr u, bool check) {
         INADDRLIST* l = inaddrlist_copy_from_user(u);
         if (check && l) {
           EXPECT_EQ(length(l), 3);
           EXPECT_EQ(l->inaddr.family, INADDR_FAMILY_IPV4);
           EXPECT_EQ(get_be32(l->inaddr.addr), 0x0A000001u);
           EXPECT_EQ(l->next->inaddr.family, INADDR_FAMILY_IPV6);
           EXPECT_EQ(memcmp(l->next->inaddr.addr, kV6a, 16), 0);
           EXPECT_EQ(get_be32(l->next->next->inaddr.addr), 0x0A000003u);
         }
         bool ok = l;
         inaddrlist_free(&l);
         return ok;
       }},
      {"IP6ADDRLIST", USER_IP6ADDRLIST_SIZE,
       [](UserImage& img, int i, uptr n) {
         const u8* a[] = {kV6a, kV6b, kV6c};
         img.bytes_at(n + 4, a[i], 16);
       },
       [](uptr u, bool check) {
         IP6ADDRLIST* l = ip6addrlist_copy_from_user(u);
         if (check && l) {
           EXPECT_EQ(length(l), 3);
           EXPECT_EQ(memcmp(l->ip6addr, kV6a, 16), 0);
           EXPECT_EQ(memcmp(l->next->ip6addr, kV6b, 16), 0);
           EXPECT_EQ(memcmp(l->next->next->ip6addr, kV6c, 16), 0);
         }
         bool ok = l;
         ip6addrlist_free(&l);
         return ok;
       }},
      {"IP6PREFIXLIST", USER_IP6PREFIXLIST_SIZE,
       [](UserImage& img, int i, uptr n) {
         const u8* a[] = {kV6a, kV6b, kV6c};
         img.bytes_at(n + 4, a[i], 16);
         // The prefix length follows the 16 address bytes, at 4 + 16 = 20. The nodes get 48, 56
         // and 64.
         img.u32_at(n + 20, 48 + 8 * u32(i));
       },
       [](uptr u, bool check) {
         IP6PREFIXLIST* l = ip6prefixlist_copy_from_user(u);
         if (check && l) {
           EXPECT_EQ(length(l), 3);
           EXPECT_EQ(memcmp(l->prefix.addr, kV6a, 16), 0);
           EXPECT_EQ(l->prefix.prefixlen, 48u);
           EXPECT_EQ(memcmp(l->next->next->prefix.addr, kV6c, 16), 0);
           EXPECT_EQ(l->next->next->prefix.prefixlen, 64u);
         }
         bool ok = l;
         ip6prefixlist_free(&l);
         return ok;
       }},
      {"MACADDRLIST", USER_MACADDRLIST_SIZE,
       [](UserImage& img, int i, uptr n) {
         img.bytes_at(n + 4, kMac[i], 6);
         img.u16_at(n + 10, 0xBEEF);  // the user's padding
       },
       [](uptr u, bool check) {
         MACADDRLIST* l = macaddrlist_copy_from_user(u);
         if (check && l) {
           EXPECT_EQ(length(l), 3);
           int i = 0;
           for (MACADDRLIST* p = l; p; p = p->next, i++) {
             EXPECT_EQ(memcmp(p->mac, kMac[i], 6), 0);
             // The OR is zero only if both bytes are, so the user's 0xBEEF must not have reached
             // the kernel node.
             EXPECT_EQ(p->pad[0] | p->pad[1], 0);
           }
         }
         bool ok = l;
         macaddrlist_free(&l);
         return ok;
       }},
      {"STRINGLIST", USER_STRINGLIST_SIZE,
       [](UserImage& img, int i, uptr n) {
         // The empty text in the middle must arrive as an empty string in a node of its own; it is
         // neither an error nor the end of the list.
         const char* t[] = {"eth0", "", "dsl.internet"};
         img.ptr_at(n + 4, img.text(t[i]));
       },
       [](uptr u, bool check) {
         STRINGLIST* l = stringlist_copy_from_user(u);
         if (check && l) {
           EXPECT_EQ(length(l), 3);
           EXPECT_STREQ(l->string, "eth0");
           EXPECT_STREQ(l->next->string, "");
           EXPECT_STREQ(l->next->next->string, "dsl.internet");
         }
         bool ok = l;
         stringlist_free(&l);
         return ok;
       }},
  };
  return types;
}

TEST_F(ListsTest, CopyFromUserKeepsOrderAndValues) {
  for (const auto& t : list_types()) {
    SCOPED_TRACE(t.name);
    auto nodes = chain(t.user_size, 3, [&](int i, uptr n) { t.fill(img_, i, n); });
    EXPECT_TRUE(t.copy(nodes[0], true));
    EXPECT_FALSE(t.copy(UPTR_NULL, true));
  }
}

TEST_F(ListsTest, FaultAnywhereInAnyNodeGivesNullAndLeaksNothing) {
  for (const auto& t : list_types()) {
    auto nodes = chain(t.user_size, 3, [&](int i, uptr n) { t.fill(img_, i, n); });
    for (int i = 0; i < 3; i++) {
      // These are the first and last byte of the link, the first byte after it and the last byte
      // of the node. For the MAC list the last is byte 11, which is padding, so an unreadable pad
      // byte fails the copy as well. A fault in node 2 comes when two nodes are already copied,
      // and these must be freed.
      for (u32 at : {0u, 3u, 4u, t.user_size - 1}) {
        SCOPED_TRACE(std::string(t.name) + " node " + std::to_string(i) + " byte " + std::to_string(at));
        us_.fault_at(nodes[i] + at);
        EXPECT_FALSE(t.copy(nodes[0], false));
        us_.clear_faults();
        EXPECT_EQ(live_allocations(), 0u);
      }
    }
    // With the faults cleared the same chain copies, which shows that the failures above came from
    // the faults and not from the chain.
    EXPECT_TRUE(t.copy(nodes[0], false)) << t.name;
  }
}

TEST_F(ListsTest, AllocationFailureAtEachAllocationGivesNull) {
  expect_error_log("malloc(");
  for (const auto& t : list_types()) {
    auto nodes = chain(t.user_size, 3, [&](int i, uptr n) { t.fill(img_, i, n); });
    // Each round fails one allocation later, until the copy needs fewer than n and succeeds. The
    // final n is therefore the number of allocations plus one: 3 nodes give 4, and 3 nodes with 3
    // texts give 7.
    u64 n = 1;
    for (;; n++) {
      SCOPED_TRACE(std::string(t.name) + " allocation " + std::to_string(n));
      platform::log_clear();
      platform::alloc_fail_nth(n);
      bool ok = t.copy(nodes[0], true);
      // Disarms the hook, since in the successful round the failure never fired and would
      // otherwise hit a later allocation.
      platform::alloc_fail_nth(0);
      EXPECT_EQ(live_allocations(), 0u);
      if (ok) break;
      EXPECT_EQ(log_count("malloc("), 1u);
      // Ends the test if the copy never succeeds, as the loop has no other bound.
      ASSERT_LT(n, 20u);
    }
    // One node each, and one text per string node.
    EXPECT_EQ(n, std::string(t.name) == "STRINGLIST" ? 7u : 4u) << t.name;
  }
}

// A chain that loops back, to its first node or to a later one, is
// refused once the loop shows: after a few nodes, not the budget's worth.
TEST_F(ListsTest, LoopingChainIsRefusedOnceTheLoopShows) {
  for (const auto& t : list_types()) {
    for (int back_to : {0, 3}) {
      SCOPED_TRACE(std::string(t.name) + " back to node " + std::to_string(back_to));
      // Seven nodes reuse the three values of the row through i % 3. Linking the last one to node
      // 0 makes a loop of all seven; linking it to node 3 makes a loop of four behind a lead of
      // three, which a check against the first node alone would miss.
      auto nodes = chain(t.user_size, 7, [&](int i, uptr n) { t.fill(img_, i % 3, n); });
      img_.ptr_at(nodes[6], nodes[back_to]);
      const u64 before = platform::alloc_total_count();
      EXPECT_FALSE(t.copy(nodes[0], false));
      // At the smallest cost of 32 bytes the default budget would pay for 262144 nodes, so staying
      // below 64 allocations means the loop itself was noticed.
      EXPECT_LT(platform::alloc_total_count() - before, 64u);
      EXPECT_EQ(live_allocations(), 0u);
    }
  }
}

TEST_F(ListsTest, BudgetCostsAreTheAllocatorsSizeClasses) {
  struct {
    size_t size, cost;
  } const cases[] = {{0, 32}, {1, 32}, {32, 32}, {33, 64}, {4096, 4096}, {4097, 8192},
                     {KMALLOC_MAX_SIZE, KMALLOC_MAX_SIZE}, {SIZE_MAX, SIZE_MAX}};
  for (auto c : cases) EXPECT_EQ(usercopy_cost(c.size), c.cost) << c.size;
  // The first charge of 20 costs 32 and leaves 68, the second costs 64 and leaves 4.
  usercopy_budget b{100};
  EXPECT_TRUE(usercopy_charge(&b, 20));
  EXPECT_TRUE(usercopy_charge(&b, 64));
  EXPECT_FALSE(usercopy_charge(&b, 1)) << "32 more would pass 100";
  EXPECT_EQ(b.left, 4u) << "a refused charge takes nothing";
}

// The budget is charged node by node as the copy goes: a chain that fits
// exactly is copied, one node more fails like an allocation without memory.
TEST_F(ListsTest, ChainThatFitsTheBudgetIsCopiedOneNodeMoreIsNot) {
  constexpr u32 kNodes = 100;
  const size_t node_cost = usercopy_cost(sizeof(IPADDRLIST));
  auto nodes = chain(USER_IPADDRLIST_SIZE, kNodes + 1, [&](int i, uptr n) { img_.u32_at(n + 4, u32(i)); });
  // Cuts the chain of 101 after its 100th node. Restoring this link further down adds exactly one
  // node to the same chain.
  img_.ptr_at(nodes[kNodes - 1], UPTR_NULL);
  usercopy_budget fits{kNodes * node_cost};
  IPADDRLIST* l = ipaddrlist_copy_from_user(nodes[0], &fits);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(length(l), int(kNodes));
  EXPECT_EQ(fits.left, 0u);
  ipaddrlist_free(&l);

  expect_error_log("malloc(");
  img_.ptr_at(nodes[kNodes - 1], nodes[kNodes]);
  usercopy_budget short_by_one{kNodes * node_cost};
  EXPECT_EQ(ipaddrlist_copy_from_user(nodes[0], &short_by_one), nullptr);
  // Running out of budget logs the same message as a real allocation failure, with the size of the
  // node and not its cost.
  EXPECT_EQ(log_count("malloc(" + std::to_string(sizeof(IPADDRLIST)) + ") failed"), 1u);
  EXPECT_EQ(live_allocations(), 0u);
}

// 65536 nodes that all name one text of 4 MiB would ask for 256 GiB: the
// copy fails at the text that passes its budget, having asked for no more.
TEST_F(ListsTest, NodesSharingOneLargeTextStopAtTheBudget) {
  constexpr u32 kNodes = 65536;
  constexpr u32 kText = KMALLOC_MAX_SIZE;  // with its NUL
  // The fixture's 64 KiB image is too small for this, so the text of 4 MiB and the 512 KiB of
  // nodes get an image of their own in the same user space.
  UserImage big(kText + kNodes * USER_STRINGLIST_SIZE + 64, &us_);
  uptr text = big.alloc(kText);
  std::vector<u8> bytes(kText, 'x');
  bytes.back() = 0;
  big.bytes_at(text, bytes.data(), kText);
  uptr first = big.alloc(kNodes * USER_STRINGLIST_SIZE);
  for (u32 i = 0; i < kNodes; i++) {
    uptr n = first + i * USER_STRINGLIST_SIZE;
    big.ptr_at(n, i + 1 < kNodes ? n + USER_STRINGLIST_SIZE : UPTR_NULL);
    big.ptr_at(n + 4, text);
  }
  expect_error_log("malloc(");
  u64 before = platform::alloc_total_count();
  EXPECT_EQ(stringlist_copy_from_user(first), nullptr);
  u64 made = platform::alloc_total_count() - before;
  // The bound below rests on this ratio. The first text and its node leave at most 8388608 -
  // 4194304 - 32 = 4194272 bytes, 32 too few for the second text. With a larger budget more texts
  // would fit and the limit of 3 would no longer hold.
  static_assert(USERCOPY_BUDGET / KMALLOC_MAX_SIZE == 2);
  EXPECT_LE(made, 3u) << "the first text and its node; the second text does not fit";
  EXPECT_EQ(log_count("malloc(4194304) failed"), 1u);
  EXPECT_EQ(live_allocations(), 0u);
}

TEST_F(ListsTest, StringNodeTextsThatCannotBeRead) {
  struct {
    const char* what;
    std::function<uptr(UserImage&)> text;
  } const cases[] = {
      {"null text pointer", [](UserImage&) { return UPTR_NULL; }},
      {"unmapped text", [](UserImage&) { return uptr{0x00000100}; }},
      {"text runs into unmapped memory", [this](UserImage&) {
         // A segment of its own, wholly without NUL.
         u32 base = us_.map_anywhere(16);
         const char x[16] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
         us_.poke(uptr{base}, x, 16);
         return uptr{base};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto nodes = chain(USER_STRINGLIST_SIZE, 2, [&](int i, uptr n) {
      // The first node is always good, so a text and a node already exist when the second text
      // fails and have to be released.
      img_.ptr_at(n + 4, i == 0 ? img_.text("ok") : c.text(img_));
    });
    EXPECT_EQ(stringlist_copy_from_user(nodes[0]), nullptr);
    EXPECT_EQ(live_allocations(), 0u);
  }
}

// The user rewrites the text between its measurement and its copy: the
// kernel text still ends where it was measured.
void stretch_text(UserSpace* us, void* arg) {
  const char longer[] = "abcdefgh";
  us->poke(*static_cast<uptr*>(arg), longer, sizeof longer);
}

TEST_F(ListsTest, StringChangedDuringCopyStaysTerminated) {
  uptr text = img_.alloc(16);
  img_.text_at(text, 16, "abc");
  auto nodes = chain(USER_STRINGLIST_SIZE, 1, [&](int, uptr n) { img_.ptr_at(n + 4, text); });
  // Calls: the node, the text's length, the text.
  us_.before_call(3, stretch_text, &text);
  STRINGLIST* l = stringlist_copy_from_user(nodes[0]);
  ASSERT_NE(l, nullptr);
  char now[9] = {};
  ASSERT_TRUE(us_.peek(text, now, 8));
  EXPECT_STREQ(now, "abcdefgh");  // the user did change it
  EXPECT_STREQ(l->string, "abc");
  stringlist_free(&l);
}

TEST_F(ListsTest, StringListOperations) {
  STRINGLIST* l = nullptr;
  ASSERT_EQ(stringlist_append_string(&l, "a"), 0);
  ASSERT_EQ(stringlist_append_string(&l, "B"), 0);
  ASSERT_EQ(stringlist_append_string(&l, "a"), 0);
  EXPECT_EQ(stringlist_in(l, "a"), 1);
  EXPECT_EQ(stringlist_in(l, "b"), 0);  // case counts
  // "B" is present, so this reports success without adding a node. The list goes from a, B, a to
  // a, B, a, c with the next call, and to B, a, c after the removal.
  EXPECT_EQ(stringlist_append_string_unique(&l, "B"), 0);
  EXPECT_EQ(length(l), 3);
  EXPECT_EQ(stringlist_append_string_unique(&l, "c"), 0);
  EXPECT_EQ(length(l), 4);
  EXPECT_EQ(stringlist_remove_string(&l, "a"), 1);  // the first of two
  ASSERT_EQ(length(l), 3);
  EXPECT_STREQ(l->string, "B");
  EXPECT_STREQ(l->next->string, "a");
  EXPECT_EQ(stringlist_remove_string(&l, "zz"), 0);
  stringlist_free(&l);
  EXPECT_EQ(l, nullptr);
}

TEST_F(ListsTest, AppendFailureAppendsNothing) {
  expect_error_log("malloc(");
  STRINGLIST* s = nullptr;
  IPADDRLIST* ip = nullptr;
  ASSERT_EQ(stringlist_append_string(&s, "keep"), 0);
  // With n = 2 the text has already been allocated when the node fails, so the append has to give
  // it back and leave the existing list as it was.
  for (u64 n = 1; n <= 2; n++) {
    platform::alloc_fail_nth(n);
    EXPECT_EQ(stringlist_append_string(&s, "lost"), -1) << n;  // text, then node
  }
  platform::alloc_fail_nth(1);
  EXPECT_EQ(ipaddrlist_append_ipaddr(&ip, cpu_to_be32(0x01020304)), -1);
  EXPECT_EQ(length(s), 1);
  EXPECT_EQ(ip, nullptr);
  stringlist_free(&s);
}

TEST_F(ListsTest, AppendsGoToTheEnd) {
  IP6PREFIXLIST* p = nullptr;
  MACADDRLIST* m = nullptr;
  INADDRLIST* in = nullptr;
  INADDR a{INADDR_FAMILY_IPV4, {10, 0, 0, 1}};
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(ip6prefixlist_append_prefix(&p, kV6a, 56 + u32(i)), 0);
    ASSERT_EQ(macaddrlist_append_macaddr(&m, kMac[i]), 0);
    ASSERT_EQ(inaddrlist_append_inaddr(&in, &a), 0);
  }
  EXPECT_EQ(p->next->next->prefix.prefixlen, 58u);
  EXPECT_EQ(memcmp(m->next->next->mac, kMac[2], 6), 0);
  EXPECT_EQ(length(in), 3);
  ip6prefixlist_free(&p);
  macaddrlist_free(&m);
  inaddrlist_free(&in);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(in, nullptr);
}

TEST_F(ListsTest, Ip6AddrListCopy) {
  expect_error_log("malloc(");
  EXPECT_EQ(ip6addrlist_copy(nullptr), nullptr);
  IP6ADDRLIST* l = nullptr;
  for (const u8* a : {kV6a, kV6b, kV6c}) ASSERT_EQ(ip6addrlist_append_ip6addr(&l, a), 0);
  IP6ADDRLIST* c = ip6addrlist_copy(l);
  ASSERT_EQ(length(c), 3);
  EXPECT_EQ(memcmp(c->next->next->ip6addr, kV6c, 16), 0);
  ip6addrlist_free(&c);
  // The source list is still alive here, so the count is compared with this baseline and not with
  // zero.
  size_t live = live_allocations();
  platform::alloc_fail_nth(3);  // the last node: the two before are freed
  EXPECT_EQ(ip6addrlist_copy(l), nullptr);
  EXPECT_EQ(live_allocations(), live);
  ip6addrlist_free(&l);
}

// Shares the fixture unchanged and only groups the block tests under their own name.
class MemblockTest : public ListsTest {};

TEST_F(MemblockTest, CopyFromUser) {
  uptr b = img_.alloc(4 + 5);
  img_.u32_at(b, 5);
  img_.bytes_at(b + 4, "hello", 5);
  MEMBLOCK* k = memblock_copy_from_user(b);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->len, 5u);
  EXPECT_EQ(memcmp(k->data, "hello", 5), 0);
  memblock_free(&k);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(memblock_copy_from_user(UPTR_NULL), nullptr);

  // A length that runs past the mapped bytes.
  img_.u32_at(b, 4096 * 1024 - 4 - 1);
  EXPECT_EQ(memblock_copy_from_user(b), nullptr);
  // The length itself unreadable, and a fault inside the data.
  us_.fault_at(b + 2);
  EXPECT_EQ(memblock_copy_from_user(b), nullptr);
  us_.clear_faults();
  img_.u32_at(b, 5);
  // The data occupy b + 4 to b + 8, so only the last byte is unreadable. The length is put back to
  // 5 first, which leaves the fault as the one reason to fail.
  us_.fault_at(b + 8);
  EXPECT_EQ(memblock_copy_from_user(b), nullptr);
  us_.clear_faults();
  EXPECT_EQ(live_allocations(), 0u);
}

TEST_F(MemblockTest, LengthsBeyondTheAllocatorFailAsNoMemory) {
  expect_error_log("malloc(");
  uptr b = img_.alloc(8);
  struct {
    u32 len;
    bool logged;
  } const cases[] = {
      {KMALLOC_MAX_SIZE - 3, true},  // one byte over with its length word
      {0x7FFFFFFF, true},
      {0xFFFFFFFC, false},  // the size itself would wrap 32 bits
      {0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    platform::log_clear();
    img_.u32_at(b, c.len);
    EXPECT_EQ(memblock_copy_from_user(b), nullptr) << c.len;
    EXPECT_EQ(log_count("malloc("), c.logged ? 1u : 0u) << c.len;
  }
}

void grow_length(UserSpace* us, void* arg) {
  // Big-endian 0x1000, so the length jumps from 3 to 4096.
  const u8 big[4] = {0, 0, 0x10, 0};
  us->poke(*static_cast<uptr*>(arg), big, 4);
}

TEST_F(MemblockTest, LengthChangedDuringCopyIsNotBelieved) {
  uptr b = img_.alloc(4 + 3);
  img_.u32_at(b, 3);
  img_.bytes_at(b + 4, "abc", 3);
  us_.before_call(2, grow_length, &b);  // after the length was read
  MEMBLOCK* k = memblock_copy_from_user(b);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(img_.u32_of(b), 0x1000u);  // the user did change it
  // The block was sized from the first reading. Taking the length from user memory again would
  // leave a block that claims 4096 bytes but holds 3.
  EXPECT_EQ(k->len, 3u);
  EXPECT_EQ(memcmp(k->data, "abc", 3), 0);
  memblock_free(&k);
}

TEST_F(MemblockTest, SetAndCopy) {
  expect_error_log("malloc(");
  MEMBLOCK* b = nullptr;
  EXPECT_EQ(memblock_copy(nullptr), nullptr);
  // Setting zero bytes gives a block of length 0, which is distinct from having no block.
  ASSERT_EQ(memblock_set(&b, "", 0), 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->len, 0u);
  ASSERT_EQ(memblock_set(&b, "xyz", 3), 0);
  MEMBLOCK* c = memblock_copy(b);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->len, 3u);
  EXPECT_EQ(memcmp(c->data, "xyz", 3), 0);
  // For the old block to survive a failure, the new one has to be allocated before the old one is
  // released.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(memblock_set(&b, "no", 2), -1);
  EXPECT_EQ(b->len, 3u);  // the old block stays
  platform::alloc_fail_nth(1);
  EXPECT_EQ(memblock_copy(b), nullptr);
  memblock_free(&b);
  memblock_free(&c);
}

}  // namespace
