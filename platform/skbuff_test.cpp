/*
 * Exercises the socket buffer operations on real buffers: geometry, cloning and copying, VLAN
 * insertion, header offsets, reference counts, failed allocations and queues. Tests build on a
 * fixture that notes the number of live buffer heads before the body and compares it afterwards,
 * so a test has to free what it makes, including on paths where an operation has already freed its
 * input. Most start from one patterned Ethernet frame whose bytes reveal their original position,
 * which lets them tell shared data from private data and moved bytes from overwritten ones. Two
 * cases go further: one runs producers on several threads, another expects the process to die.
 */
#include "platform/skbuff.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/errno.h"
#include "platform/testing/kernel_test.h"

namespace {

// The leak check compares against a count taken at the start instead of zero, so heads that were
// already live before the test do not fail it.
class SkbTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Taken after the base set-up, so heads made there would belong to the baseline and not to the
    // test.
    live_skbs_ = platform::skb_live_count();
  }
  void TearDown() override {
    // Has to run before the base class tears down, while the state is still the one the test body
    // left behind.
    EXPECT_EQ(platform::skb_live_count(), live_skbs_) << "buffer heads left after the test";
    KernelTest::TearDown();
  }

  // An Ethernet frame with recognisable bytes, NET_SKB_PAD headroom, MAC
  // header at the data start and the network header after it.
  static sk_buff* frame(unsigned len = 60) {
    sk_buff* skb = dev_alloc_skb(len);
    // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so only
    // compiles in functions returning void.
    EXPECT_NE(skb, nullptr);
    u8* p = skb_put(skb, len);
    // Byte i holds i + 1, so data[0] is 1 and data[39] is 40. Later checks rely on this to see
    // which bytes moved or were overwritten.
    for (unsigned i = 0; i < len; i++) p[i] = u8(i + 1);
    // The type field occupies bytes 12 and 13, replacing the pattern there. Frames shorter than a
    // full Ethernet header skip it, since the write could land behind the data.
    if (len >= ETH_HLEN) put_be16(p + 12, ETH_P_IP);
    skb_reset_mac_header(skb);
    // Only an offset is stored, so this also works for a frame shorter than 14 bytes, where the
    // network header lies beyond the data.
    skb_set_network_header(skb, ETH_HLEN);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    return skb;
  }

 private:
  size_t live_skbs_ = 0;
};

// The state expected after one step. Steps are cumulative: each starts from the geometry the
// previous one left.
struct Geometry {
  const char* op;
  unsigned headroom;
  int tailroom;
  unsigned len;
};

TEST_F(SkbTest, HeadroomAndTailroomFollowEveryOperation) {
  sk_buff* skb = alloc_skb(100, GFP_KERNEL);
  ASSERT_NE(skb, nullptr);
  // The area is rounded to whole cache lines: 100 -> 128.
  const std::vector<std::pair<std::function<void()>, Geometry>> steps = {
      {[] {}, {"alloc", 0, 128, 0}},
      {[&] { skb_reserve(skb, 32); }, {"reserve 32", 32, 96, 0}},
      {[&] { skb_put(skb, 50); }, {"put 50", 32, 46, 50}},
      {[&] { skb_push(skb, 14); }, {"push 14", 18, 46, 64}},
      {[&] { EXPECT_NE(skb_pull(skb, 20), nullptr); }, {"pull 20", 38, 46, 44}},
      {[&] { EXPECT_EQ(skb_pull(skb, 45), nullptr); }, {"pull 45 refused", 38, 46, 44}},
      {[&] { skb_trim(skb, 10); }, {"trim 10", 38, 80, 10}},
      {[&] { skb_trim(skb, 20); }, {"trim longer: no change", 38, 80, 10}},
      {[&] { EXPECT_EQ(skb_cow_head(skb, 16), 0); }, {"cow_head within headroom", 38, 80, 10}},
      {[&] { EXPECT_EQ(skb_cow_head(skb, 40), 0); }, {"cow_head +2 -> +32", 70, 80, 10}},
      {[&] { EXPECT_EQ(pskb_expand_head(skb, 0, 20, GFP_ATOMIC), 0); },
       {"expand tail 20 (area rounded)", 70, 112, 10}},
      {[&] { EXPECT_EQ(skb_put_padto(skb, 60), 0); }, {"pad to 60", 70, 62, 60}},
  };
  // The reallocating steps show the rounding. Headroom 38 with 40 wanted lacks 2 bytes, which
  // becomes a whole line of 32, giving 70. The area is then 70 + 10 + 80 = 160 bytes; 20 more of
  // tailroom makes 180, rounded to 192, so tailroom grows by 32 to 112. Padding from 10 to 60
  // bytes takes 50 of that and leaves 62.
  for (const auto& [op, want] : steps) {
    op();
    EXPECT_EQ(skb_headroom(skb), want.headroom) << want.op;
    EXPECT_EQ(skb_tailroom(skb), want.tailroom) << want.op;
    EXPECT_EQ(skb->len, want.len) << want.op;
    EXPECT_EQ(skb_headlen(skb), skb->len) << want.op;
    // Holds for linear buffers after every operation: tail and len have to move together,
    // including when the data area is replaced.
    EXPECT_EQ(skb->tail - skb->data, long(skb->len)) << want.op;
  }
  // The padding covers bytes 10 to 59, the 50 bytes after the data that survived the trim.
  u8 zeros[50] = {};
  EXPECT_EQ(memcmp(skb->data + 10, zeros, sizeof zeros), 0) << "padding is zero";
  kfree_skb(skb);
}

TEST_F(SkbTest, DevAllocLeavesPadAndRefusesOversizedAreas) {
  sk_buff* skb = dev_alloc_skb(1500);
  ASSERT_NE(skb, nullptr);
  EXPECT_EQ(skb_headroom(skb), unsigned(NET_SKB_PAD));
  EXPECT_GE(skb_tailroom(skb), 1500);
  EXPECT_EQ(skb->len, 0u);
  EXPECT_FALSE(skb_mac_header_was_set(skb));
  EXPECT_FALSE(skb_transport_header_was_set(skb));
  // Unlike the other two offsets, the network header has no unset state at the start; it is simply
  // 0.
  EXPECT_EQ(skb->network_header, 0);
  EXPECT_NE(skb->trace_id, 0u);
  kfree_skb(skb);
  // One byte over the limit. The next call asks for exactly the limit, but the 32 bytes of
  // headroom push the area over it.
  EXPECT_EQ(alloc_skb(SKB_MAX_DATA_AREA + 1, GFP_ATOMIC), nullptr);
  EXPECT_EQ(dev_alloc_skb(SKB_MAX_DATA_AREA), nullptr);
  // Guards against wrap-around: in 32 bits, 0xFFFFFFFF + 31 is 30, which rounds down to an area of
  // 0 bytes. The size has to be refused before such a sum is trusted.
  EXPECT_EQ(alloc_skb(0xFFFFFFFFu, GFP_ATOMIC), nullptr);
}

TEST_F(SkbTest, CloneSharesDataCopyDoesNot) {
  sk_buff* skb = frame();
  skb->cb[0] = 'x';
  int marker = 0;
  // Only the address is compared, so a local variable will do; the pointer has to be carried over
  // along with cb.
  skb->cb_ptr = &marker;
  skb->mark = 7;
  __vlan_hwaccel_put_tag(skb, cpu_to_be16(ETH_P_8021Q), 100);

  sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
  sk_buff* copy = skb_copy(skb, GFP_ATOMIC);
  ASSERT_NE(clone, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(clone->data, skb->data);
  EXPECT_NE(copy->data, skb->data);
  // Being cloned is a property of the data area, so the original reports it as well as the new
  // head.
  EXPECT_TRUE(skb_cloned(skb));
  EXPECT_TRUE(skb_cloned(clone));
  EXPECT_FALSE(skb_cloned(copy));
  for (sk_buff* n : {clone, copy}) {
    EXPECT_EQ(n->len, skb->len);
    EXPECT_EQ(skb_headroom(n), skb_headroom(skb));
    EXPECT_EQ(skb_tailroom(n), skb_tailroom(skb));
    EXPECT_EQ(memcmp(n->data, skb->data, skb->len), 0);
    EXPECT_EQ(n->cb[0], 'x');
    EXPECT_EQ(n->cb_ptr, &marker);
    EXPECT_EQ(n->mark, 7u);
    EXPECT_EQ(n->trace_id, skb->trace_id);
    EXPECT_EQ(skb_mac_header(n) - n->data, 0);
    EXPECT_EQ(skb_network_offset(n), ETH_HLEN);
    EXPECT_TRUE(skb_vlan_tag_present(n));
    // The tag comes back without the present bit that was stored with it.
    EXPECT_EQ(skb_vlan_tag_get(n), 100);
    // The reference count belongs to a head and is not inherited: every new head starts with one
    // reference.
    EXPECT_EQ(atomic_read(&n->users), 1);
  }
  clone->data[0] = 0xAA;
  copy->data[1] = 0xBB;
  EXPECT_EQ(skb->data[0], 0xAA) << "a clone writes the shared data";
  EXPECT_EQ(skb->data[1], 2) << "a copy has its own data";

  // The shared area outlives whichever head goes first.
  kfree_skb(skb);
  // With the original gone, the clone is the last user of the area. The data reference count is
  // back to 1, so it may write without unsharing.
  EXPECT_FALSE(skb_cloned(clone));
  EXPECT_EQ(clone->data[0], 0xAA);
  kfree_skb(clone);
  kfree_skb(copy);
  // An absolute zero, not a difference: this check needs no data area to be in use from outside
  // the test either.
  EXPECT_EQ(platform::skb_stats().live_data, 0u);
}

TEST_F(SkbTest, CowHeadUnsharesAClone) {
  sk_buff* skb = frame();
  sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
  ASSERT_NE(clone, nullptr);
  ASSERT_EQ(skb_cow_head(clone, 0), 0) << "enough headroom, but the data is shared";
  EXPECT_NE(clone->data, skb->data);
  EXPECT_FALSE(skb_cloned(clone));
  // Unsharing also dropped the clone's reference to the old area, which makes the original its
  // sole owner again.
  EXPECT_FALSE(skb_cloned(skb));
  EXPECT_EQ(skb_headroom(clone), skb_headroom(skb));
  clone->data[0] = 0xEE;
  EXPECT_EQ(skb->data[0], 1);
  EXPECT_EQ(skb_network_offset(clone), ETH_HLEN);
  kfree_skb(clone);
  kfree_skb(skb);
}

// Runs the same insertion on a copy and on a clone. The clone is the harder case: its 32 bytes of
// headroom would hold the 4-byte tag, but moving the addresses in place would change the
// original's frame, so the data has to be unshared first.
TEST_F(SkbTest, VlanInsertInACopyOrCloneLeavesTheOriginalUntouched) {
  for (bool use_clone : {false, true}) {
    SCOPED_TRACE(use_clone ? "clone" : "copy");
    sk_buff* skb = frame();
    std::vector<u8> before(skb->data, skb->data + skb->len);
    unsigned mac = skb->mac_header;
    sk_buff* n = use_clone ? skb_clone(skb, GFP_ATOMIC) : skb_copy(skb, GFP_ATOMIC);
    ASSERT_NE(n, nullptr);
    // The tag value 0x2005 is priority 1 and VLAN 5. The call may free its input, so n has to be
    // replaced by the result.
    n = vlan_insert_tag_set_proto(n, cpu_to_be16(ETH_P_8021Q), 0x2005);
    ASSERT_NE(n, nullptr);

    EXPECT_EQ(std::vector<u8>(skb->data, skb->data + skb->len), before);
    EXPECT_EQ(skb->mac_header, mac);
    EXPECT_EQ(skb->len, 60u);
    EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_IP));

    ASSERT_EQ(n->len, 64u);
    EXPECT_EQ(memcmp(n->data, before.data(), 12), 0) << "addresses first";
    EXPECT_EQ(get_be16(n->data + 12), ETH_P_8021Q);
    EXPECT_EQ(get_be16(n->data + 14), 0x2005);
    // The old bytes from 12 on, the original type and 46 bytes of payload, now start at 16.
    EXPECT_EQ(memcmp(n->data + 16, before.data() + 12, 48), 0) << "type and payload follow";
    EXPECT_EQ(skb_mac_header(n), n->data) << "MAC header moved back by 4";
    // The network header stays where it was while the data start moves back by 4, so its distance
    // grows from 14 to 18.
    EXPECT_EQ(skb_network_offset(n), ETH_HLEN + VLAN_HLEN);
    EXPECT_EQ(n->protocol, cpu_to_be16(ETH_P_8021Q));
    kfree_skb(n);
    kfree_skb(skb);
  }
}

TEST_F(SkbTest, VlanPushInsideAndShortFrames) {
  sk_buff* skb = frame();
  // 0xE00A is priority 7 (0xE000 >> 13) and VLAN 10. Its CFI bit is clear, so removing the present
  // bit gives back exactly this value for the frame.
  __vlan_hwaccel_put_tag(skb, cpu_to_be16(ETH_P_8021AD), 0xE00A);
  EXPECT_EQ(skb_vlan_tag_get_id(skb), 0x00A);
  EXPECT_EQ(skb_vlan_tag_get_prio(skb), 7);
  skb = __vlan_hwaccel_push_inside(skb);
  ASSERT_NE(skb, nullptr);
  EXPECT_FALSE(skb_vlan_tag_present(skb));
  EXPECT_EQ(get_be16(skb->data + 12), ETH_P_8021AD);
  EXPECT_EQ(get_be16(skb->data + 14), 0xE00A);
  EXPECT_EQ(skb->len, 64u);
  kfree_skb(skb);

  // Fewer than two addresses: nothing to move, nothing changed.
  sk_buff* shortf = frame(11);
  EXPECT_EQ(__vlan_insert_tag(shortf, cpu_to_be16(ETH_P_8021Q), 1), -EINVAL);
  EXPECT_EQ(shortf->len, 11u);
  EXPECT_EQ(skb_headroom(shortf), unsigned(NET_SKB_PAD));
  // The failed call has freed the frame, so there is no kfree_skb here; another one would free it
  // twice.
  EXPECT_EQ(vlan_insert_tag(shortf, cpu_to_be16(ETH_P_8021Q), 1), nullptr) << "freed";
}

TEST_F(SkbTest, HeaderOffsetsSurviveReallocation) {
  sk_buff* skb = frame();
  skb_set_transport_header(skb, ETH_HLEN + 20);
  EXPECT_EQ(skb_transport_offset(skb), 34);
  EXPECT_EQ(skb_network_header_len(skb), 20u);
  EXPECT_EQ(skb_mac_header_len(skb), unsigned(ETH_HLEN));
  EXPECT_EQ(get_be16(eth_hdr(skb)->h_proto), ETH_P_IP);
  // The data moves from offset 32 to 96 in the new area. The stored offsets count from head, so
  // each one that is set has to grow by the same 64.
  ASSERT_EQ(pskb_expand_head(skb, 64, 0, GFP_ATOMIC), 0);
  EXPECT_EQ(skb_headroom(skb), unsigned(NET_SKB_PAD + 64));
  EXPECT_EQ(skb_mac_header(skb), skb->data);
  EXPECT_EQ(skb_network_offset(skb), ETH_HLEN);
  EXPECT_EQ(skb_transport_offset(skb), 34);
  EXPECT_EQ(skb->data[0], 1);

  skb_unset_mac_header(skb);
  skb->transport_header = 0xFFFF;
  // Shifting an unset offset would make it look valid: 0xFFFF + 32 wraps to 31 in 16 bits. The
  // marker has to be left alone.
  ASSERT_EQ(pskb_expand_head(skb, 32, 0, GFP_ATOMIC), 0);
  EXPECT_FALSE(skb_mac_header_was_set(skb)) << "unset stays unset";
  EXPECT_FALSE(skb_transport_header_was_set(skb));
  kfree_skb(skb);
}

TEST_F(SkbTest, ReallocHeadroomAndCopyExpand) {
  sk_buff* skb = frame();
  skb_set_transport_header(skb, ETH_HLEN + 20);
  struct Case {
    unsigned headroom;
  } cases[] = {{8}, {32}, {100}};
  // The frame has 32 bytes of headroom, so 8 and 32 are already satisfied and only 100 needs more.
  // A new head with private data is due in all three cases.
  for (auto c : cases) {
    sk_buff* n = skb_realloc_headroom(skb, c.headroom);
    ASSERT_NE(n, nullptr);
    EXPECT_NE(n, skb);
    EXPECT_NE(n->data, skb->data) << "private data";
    EXPECT_GE(skb_headroom(n), c.headroom);
    EXPECT_EQ(memcmp(n->data, skb->data, skb->len), 0);
    EXPECT_EQ(skb_mac_header(n), n->data);
    EXPECT_EQ(skb_transport_offset(n), 34);
    kfree_skb(n);
  }
  // No reference to the original's data may remain from the calls above.
  EXPECT_FALSE(skb_cloned(skb));

  // Here the headroom is exact, not a minimum. Values below the present 32 move the header offsets
  // down: with 0, the network header goes from offset 46 to 14.
  for (int hr : {0, 2, 32, 200}) {
    SCOPED_TRACE(hr);
    sk_buff* n = skb_copy_expand(skb, hr, 40, GFP_ATOMIC);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(skb_headroom(n), unsigned(hr));
    EXPECT_GE(skb_tailroom(n), 40);
    EXPECT_EQ(memcmp(n->data, skb->data, skb->len), 0);
    EXPECT_EQ(skb_network_offset(n), ETH_HLEN);
    EXPECT_EQ(skb_transport_offset(n), 34);
    kfree_skb(n);
  }
  // A negative headroom, and one that alone exceeds the 65535-byte limit, are refused with null.
  EXPECT_EQ(skb_copy_expand(skb, -1, 0, GFP_ATOMIC), nullptr);
  EXPECT_EQ(skb_copy_expand(skb, 0x10000, 0, GFP_ATOMIC), nullptr);
  kfree_skb(skb);
}

// Tries ranges at and just past both ends. With 32 bytes of headroom, offset -32 is the lowest one
// allowed; zero bytes at offset 40 are still inside. The pairs with 0x7fffffff would overflow an
// int if offset and length were simply added.
TEST_F(SkbTest, BoundsOfPullAndHeaderPointer) {
  sk_buff* skb = frame(40);
  struct Case {
    int offset, len;
    bool ok;
  } cases[] = {
      {0, 40, true},   {39, 1, true},    {40, 0, true},   {40, 1, false}, {0, 41, false},
      {-32, 4, true},  {-33, 4, false},  {5, -1, false},  {0x7fffffff, 1, false},
      {1, 0x7fffffff, false},
  };
  for (const auto& c : cases) {
    u8 buf[64];
    void* p = skb_header_pointer(skb, c.offset, c.len, buf);
    EXPECT_EQ(p != nullptr, c.ok) << c.offset << "/" << c.len;
    if (p) {
      // Buffers are linear, so a successful lookup points into the packet and never at the local
      // buffer.
      EXPECT_EQ(p, skb->data + c.offset);
    }
    // Keeps the huge length away from the 64-byte buffer. The cast keeps the comparison signed, so
    // the length of -1 is still tried.
    if (c.len <= int(sizeof buf)) {
      EXPECT_EQ(skb_copy_bits(skb, c.offset, buf, c.len) == 0, c.ok) << c.offset << "/" << c.len;
    }
  }
  EXPECT_TRUE(pskb_may_pull(skb, 40));
  EXPECT_FALSE(pskb_may_pull(skb, 41));
  u8 b = 0xCC;
  EXPECT_EQ(skb_store_bits(skb, 39, &b, 1), 0);
  EXPECT_EQ(skb->data[39], 0xCC);
  EXPECT_EQ(skb_store_bits(skb, 40, &b, 1), -EFAULT);
  kfree_skb(skb);
}

TEST_F(SkbTest, ReferencesDestructorAndFreeAccounting) {
  // Static because a lambda with captures cannot become the plain function pointer that destructor
  // is. It is reset below so that a repeated run starts from zero.
  static int destructed;
  destructed = 0;
  auto before = platform::skb_stats();
  sk_buff* skb = frame();
  skb->destructor = [](sk_buff*) { destructed++; };
  skb_get(skb);
  EXPECT_TRUE(skb_shared(skb));
  // Drops one of two references, so neither the destructor runs nor a drop is counted. The
  // consume_skb below ends the head and is what gets counted.
  kfree_skb(skb);
  EXPECT_EQ(destructed, 0);
  EXPECT_FALSE(skb_shared(skb));
  consume_skb(skb);
  EXPECT_EQ(destructed, 1);
  kfree_skb(frame());
  kfree_skb(nullptr);
  consume_skb(nullptr);
  auto after = platform::skb_stats();
  EXPECT_EQ(after.consumed - before.consumed, 1u);
  // The one drop is the unnamed frame; the null calls count nothing.
  EXPECT_EQ(after.dropped - before.dropped, 1u);
  EXPECT_EQ(after.allocated - before.allocated, 2u);
}

TEST_F(SkbTest, UnshareAndShareCheck) {
  sk_buff* skb = frame();
  sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
  ASSERT_NE(clone, nullptr);
  sk_buff* own = skb_unshare(clone, GFP_ATOMIC);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own->data, skb->data);
  // Unsharing freed the clone, so nobody shares the data any more and the same buffer is returned
  // without a copy.
  EXPECT_EQ(skb_unshare(skb, GFP_ATOMIC), skb) << "not cloned any more";

  skb_get(skb);
  sk_buff* mine = skb_share_check(skb, GFP_ATOMIC);
  ASSERT_NE(mine, nullptr);
  EXPECT_NE(mine, skb);
  // The caller's extra reference was given up in exchange for the clone; the remaining one is
  // released below.
  EXPECT_EQ(atomic_read(&skb->users), 1);
  kfree_skb(mine);
  kfree_skb(skb);
  kfree_skb(own);
}

// Every allocating operation, failed at each of its allocations in turn:
// it reports the failure, leaves its input as it was and leaks nothing.
TEST_F(SkbTest, FaultInjectionReachesEveryAllocation) {
  struct Op {
    const char* name;
    // Returns true on success; frees what it made.
    std::function<bool(sk_buff*)> run;
    bool consumes_input_on_failure;
  };
  // The inputs are chosen so that the operations have to allocate: 200 bytes exceed the frame's
  // headroom of 32, and the clones share their data, so even a headroom of 0 or a 4-byte tag needs
  // a private area. Freeing n or c without a check is fine because kfree_skb accepts null.
  const Op ops[] = {
      {"alloc_skb", [](sk_buff*) { sk_buff* n = alloc_skb(100, GFP_ATOMIC); kfree_skb(n); return n != nullptr; }, false},
      {"dev_alloc_skb", [](sk_buff*) { sk_buff* n = dev_alloc_skb(100); kfree_skb(n); return n != nullptr; }, false},
      {"skb_clone", [](sk_buff* s) { sk_buff* n = skb_clone(s, GFP_ATOMIC); kfree_skb(n); return n != nullptr; }, false},
      {"skb_copy", [](sk_buff* s) { sk_buff* n = skb_copy(s, GFP_ATOMIC); kfree_skb(n); return n != nullptr; }, false},
      {"skb_copy_expand", [](sk_buff* s) { sk_buff* n = skb_copy_expand(s, 64, 64, GFP_ATOMIC); kfree_skb(n); return n != nullptr; }, false},
      {"skb_realloc_headroom", [](sk_buff* s) { sk_buff* n = skb_realloc_headroom(s, 200); kfree_skb(n); return n != nullptr; }, false},
      {"skb_cow_head", [](sk_buff* s) { return skb_cow_head(s, 200) == 0; }, false},
      {"skb_cow_head clone", [](sk_buff* s) {
         sk_buff* c = skb_clone(s, GFP_ATOMIC);
         if (!c) return false;
         bool ok = skb_cow_head(c, 0) == 0;
         kfree_skb(c);
         return ok;
       }, false},
      {"vlan_insert_tag", [](sk_buff* s) {
         sk_buff* c = skb_clone(s, GFP_ATOMIC);
         if (!c) return false;
         c = vlan_insert_tag(c, cpu_to_be16(ETH_P_8021Q), 5);
         kfree_skb(c);
         return c != nullptr;
       }, false},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    bool succeeded = false;
    // Moves the failure one allocation further each round until the operation has fewer
    // allocations than nth and succeeds. An operation with two allocations fails at 1 and 2 and
    // succeeds at 3.
    for (u64 nth = 1; nth < 10 && !succeeded; nth++) {
      sk_buff* skb = frame();
      std::vector<u8> before(skb->data, skb->data + skb->len);
      // Read after the frame and its saved bytes exist, so only what the operation itself leaves
      // behind shows up as a difference.
      size_t live = platform::alloc_live_count();
      u64 failed = platform::alloc_failed_count();
      platform::alloc_fail_nth(nth);
      succeeded = op.run(skb);
      // Disarmed before anything else allocates; after a successful round the failure is still
      // pending and would hit the next frame.
      platform::alloc_fail_nth(0);
      EXPECT_EQ(platform::alloc_failed_count(), failed + (succeeded ? 0 : 1)) << nth;
      EXPECT_EQ(std::vector<u8>(skb->data, skb->data + skb->len), before) << nth;
      // Also holds on success: an operation that replaces the frame's data area has to free the
      // old one.
      EXPECT_EQ(platform::alloc_live_count(), live) << nth;
      kfree_skb(skb);
    }
    EXPECT_TRUE(succeeded) << "never succeeded";
  }
}

TEST_F(SkbTest, QueueOrderUnlinkAndPurge) {
  sk_buff_head q;
  skb_queue_head_init(&q);
  EXPECT_TRUE(skb_queue_empty(&q));
  EXPECT_EQ(skb_peek(&q), nullptr);
  EXPECT_EQ(skb_dequeue(&q), nullptr);
  EXPECT_EQ(skb_dequeue_tail(&q), nullptr);
  sk_buff* b[4];
  for (int i = 0; i < 4; i++) {
    b[i] = frame();
    b[i]->mark = u32(i);
  }
  skb_queue_tail(&q, b[1]);
  skb_queue_tail(&q, b[2]);
  skb_queue_head(&q, b[0]);
  skb_queue_tail(&q, b[3]);
  EXPECT_EQ(skb_queue_len(&q), 4u);
  EXPECT_EQ(skb_peek(&q), b[0]);
  EXPECT_EQ(skb_peek_tail(&q), b[3]);

  skb_unlink(b[2], &q);
  std::vector<u32> seen;
  sk_buff* s;
  skb_queue_walk(&q, s) seen.push_back(s->mark);
  EXPECT_EQ(seen, (std::vector<u32>{0, 1, 3}));
  // Unlinking only takes the buffer off the queue; the caller still owns it and has to free it.
  kfree_skb(b[2]);

  EXPECT_EQ(skb_dequeue_tail(&q), b[3]);
  kfree_skb(b[3]);
  EXPECT_EQ(skb_dequeue(&q), b[0]);
  kfree_skb(b[0]);
  EXPECT_EQ(skb_queue_len(&q), 1u);

  sk_buff_head other;
  skb_queue_head_init(&other);
  skb_queue_tail(&other, frame());
  skb_queue_tail(&other, frame());
  skb_queue_splice_tail_init(&other, &q);
  EXPECT_TRUE(skb_queue_empty(&other));
  EXPECT_EQ(skb_queue_len(&q), 3u);
  // Spliced buffers go behind those already queued, so b[1] stays in front.
  EXPECT_EQ(skb_peek(&q), b[1]);

  sk_buff* tmp;
  // The successor is fetched before the body runs, so the current buffer may be unlinked and
  // freed. The lockless unlink is enough because this thread alone uses the queue.
  skb_queue_walk_safe(&q, s, tmp) {
    if (s == b[1]) {
      __skb_unlink(s, &q);
      kfree_skb(s);
    }
  }
  EXPECT_EQ(skb_queue_len(&q), 2u);
  auto before = platform::skb_stats();
  skb_queue_purge(&q);
  EXPECT_TRUE(skb_queue_empty(&q));
  EXPECT_EQ(skb_queue_len(&q), 0u);
  EXPECT_EQ(platform::skb_stats().dropped - before.dropped, 2u);
}

TEST_F(SkbTest, QueueLockKeepsConcurrentProducersApart) {
  sk_buff_head q;
  skb_queue_head_init(&q);
  constexpr int kPerThread = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; t++) {
    producers.emplace_back([&q, t] {
      for (int i = 0; i < kPerThread; i++) {
        sk_buff* skb = alloc_skb(16, GFP_ATOMIC);
        // Packs producer and sequence number into one value: 1203 is item 203 of producer 2.
        skb->mark = u32(t * kPerThread + i);
        skb_queue_tail(&q, skb);
      }
    });
  }
  int taken = 0;
  std::vector<int> last(3, -1);
  while (taken < 3 * kPerThread) {
    sk_buff* skb = skb_dequeue(&q);
    // An empty queue only means the producers are behind; the loop ends by count, after 1500
    // buffers.
    if (!skb) {
      std::this_thread::yield();
      continue;
    }
    int t = int(skb->mark) / kPerThread;
    int i = int(skb->mark) % kPerThread;
    // Buffers of different producers may interleave freely, but each producer's numbers have to
    // rise strictly, which also catches a buffer delivered twice.
    EXPECT_GT(i, last[size_t(t)]) << "order of one producer kept";
    last[size_t(t)] = i;
    kfree_skb(skb);
    taken++;
  }
  for (auto& th : producers) th.join();
  EXPECT_TRUE(skb_queue_empty(&q));
}

TEST_F(SkbTest, PutBeyondTheEndStops) {
  // 32 is already a whole cache line, so rounding adds no slack and byte 33 is the first past the
  // end. The statement runs in a child process, so its buffer does not count in the fixture's leak
  // check.
  EXPECT_DEATH(
      {
        sk_buff* skb = alloc_skb(32, GFP_ATOMIC);
        skb_put(skb, 33);
      },
      "skb_over_panic");
  // A fresh buffer has no headroom, so a push of even one byte goes below head.
  EXPECT_DEATH(
      {
        sk_buff* skb = alloc_skb(32, GFP_ATOMIC);
        skb_push(skb, 1);
      },
      "skb_under_panic");
}

}  // namespace
