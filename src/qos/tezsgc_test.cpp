// Service-group counters: the session group behind each counter, bundles
// shared by reference, the per-packet adjustments of both halves and the
// reading of several counters at once.
#include "qos/tezsgc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/slab.h"
#include "platform/tez_pa.h"
#include "platform/procfs.h"
#include "platform/smp.h"
#include "platform/testing/kernel_test.h"
#include "support/kmod_procfs.h"

namespace {

namespace pa = platform::tez_pa;

// Exercises the counters against a simulated accelerator whose session groups, statistics and
// failures the tests set. Each test starts with a reset accelerator and freshly initialised
// counters; software traffic is made by counting packets, accelerated traffic by writing the
// group's statistics. TearDown runs tezsgc_exit first and then expects no group in use, so a group
// lost in any test fails there. A test that calls tezsgc_exit itself has to initialise again
// before it ends.
class Tezsgc : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    pa::reset();
    ASSERT_EQ(tezsgc_init(), 0);
  }
  void TearDown() override {
    tezsgc_exit();
    EXPECT_EQ(pa::sg_in_use(), 0u);
    pa::reset();
    KernelTest::TearDown();
  }
  static sk_buff* packet(unsigned len) {
    sk_buff* skb = alloc_skb(len, GFP_ATOMIC);
    // skb_put raises skb->len from 0 to len, and skb->len is what the counters add.
    skb_put(skb, len);
    return skb;
  }
  // An absent bundle reads as 0 references, so the tests need not tell it from an unused one.
  static int refs(const char* bundle) {
    const tezsgc_bundle* b = tezsgc_find_bundle(bundle);
    return b ? b->refcnt : 0;
  }
};

TEST_F(Tezsgc, CounterWithItsSessionGroup) {
  tezsgc* s = tezsgc_alloc_printf("ppp%d_%s", 3, std::string(80, 'n').c_str());
  ASSERT_NE(s, nullptr);
  // The format yields 85 characters; 63 and the terminator fit.
  EXPECT_EQ(strlen(s->name), 63u);
  EXPECT_EQ(std::string(s->name, 5), "ppp3_");
  EXPECT_NE(tezsgc_get_groupid(s), 0);
  EXPECT_EQ(pa::sg_in_use(), 1u);
  // The egress switch goes on to the group.
  EXPECT_EQ(tezsgc_set_count_egress_bytes(s, 3), 0);
  // Of the 3 only bit 0 is looked at, so the 2 below switches egress off again.
  EXPECT_EQ(s->flags, TEZSGC_F_EGRESS);
  EXPECT_EQ(pa::sg_count_egress(s->groupid), 1);
  EXPECT_EQ(tezsgc_set_count_egress_bytes(s, 2), 0);
  EXPECT_EQ(s->flags, 0);
  EXPECT_EQ(pa::sg_count_egress(s->groupid), 0);
  tezsgc_free(s);
  EXPECT_EQ(pa::sg_in_use(), 0u);

  // No session group left or no memory: nothing stays behind.
  pa::sg_exhaust(1);
  EXPECT_EQ(tezsgc_alloc_printf("a"), nullptr);
  {
    platform::AllocFailScope fail;
    // Here the counter object itself cannot be allocated, which is before any group is asked for;
    // without a group, the object already allocated has to be given back.
    EXPECT_EQ(tezsgc_alloc_printf("a"), nullptr);
  }
  EXPECT_EQ(pa::sg_in_use(), 0u);
}

TEST_F(Tezsgc, Bundles) {
  tezsgc* a = tezsgc_alloc_printf("a");
  tezsgc* b = tezsgc_alloc_printf("b");
  tezsgc* c = tezsgc_alloc_printf("c");
  EXPECT_EQ(tezsgc_assign_bundle(a, "internet"), 0);
  EXPECT_EQ(tezsgc_assign_bundle(b, "internet"), 0);
  EXPECT_EQ(refs("internet"), 2);
  // Bound once for life.
  EXPECT_EQ(tezsgc_assign_bundle(a, "voip"), -17);
  EXPECT_EQ(a->bundle, tezsgc_find_bundle("internet"));
  // The refusal comes before the search, so no bundle of the new name is created.
  EXPECT_EQ(refs("voip"), 0);
  // No memory for a new bundle: unbound; an existing one needs none.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(tezsgc_assign_bundle(c, "voip"), -12);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(c->bundle, nullptr);
  tezsgc_free(a);
  EXPECT_EQ(refs("internet"), 1);
  tezsgc_free(b);
  // The last of the two references is gone, and the bundle with it.
  EXPECT_EQ(tezsgc_find_bundle("internet"), nullptr);
  // The failed attempt left c unbound, so it can be bound now.
  EXPECT_EQ(tezsgc_assign_bundle(c, "voip"), 0);
  // The exit frees what is left, bundle included.
}

TEST_F(Tezsgc, TotalsWithAdjustments) {
  // Each expected total is software bytes less adjustment times packets, plus the same for the
  // accelerator. "slow adjustment" gives 4 * 100 - 8 * 4 = 368 and adds 1000; "accelerated
  // adjustment" gives 64 + 1000 - 14 * 10 = 924. With a failed query only 2 * 50 - 2 * 2 = 96
  // remains.
  struct {
    const char* name;
    s16 slow, accel;
    unsigned sw_packets, sw_len;
    u64 pa_bytes, pa_packets;
    bool pa_fails;
    u64 bytes, packets;  // the total read
  } const cases[] = {
      {"software only", 0, 0, 3, 100, 0, 0, false, 300, 3},
      {"both halves", 0, 0, 2, 60, 1000, 10, false, 1120, 12},
      {"slow adjustment", 8, 0, 4, 100, 1000, 10, false, 368 + 1000, 14},
      {"negative counts like its magnitude", -8, -4, 4, 100, 1000, 10, false, 368 + 960, 14},
      {"accelerated adjustment", 0, 14, 1, 64, 1000, 10, false, 64 + 860, 11},
      {"failed query leaves the accelerator out", 2, 14, 2, 50, 1000, 10, true, 96, 2},
      {"wraps at 64 bits", 100, 0, 1, 20, 0, 0, false, u64(20) - 100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new counter for each case, because counts cannot be set back to zero.
    tezsgc* s = tezsgc_alloc_printf("x");
    ASSERT_NE(s, nullptr);
    tezsgc_set_slow_per_packet_adjust(s, c.slow);
    tezsgc_set_accel_per_packet_adjust(s, c.accel);
    for (unsigned i = 0; i < c.sw_packets; i++) {
      sk_buff* skb = packet(c.sw_len);
      tezsgc_count_skb(s, skb);
      EXPECT_EQ(skb->pa.sg, s->groupid);
      kfree_skb(skb);
    }
    pa::sg_set_stats(s->groupid, c.pa_bytes, c.pa_packets);
    pa::sg_fail_stats(c.pa_fails);
    tezsgc_value v{};
    tezsgc_get_value(s, &v);
    EXPECT_EQ(v.bytes, c.bytes);
    EXPECT_EQ(v.packets, c.packets);
    // The failure switch belongs to the simulated accelerator, not to the counter, so it is turned
    // off before the next case.
    pa::sg_fail_stats(false);
    tezsgc_free(s);
  }
  // A null counter counts nothing and marks nothing.
  sk_buff* skb = packet(10);
  tezsgc_count_skb(nullptr, skb);
  EXPECT_EQ(skb->pa.sg, 0);
  kfree_skb(skb);
  // Starts at 1 to show that a null counter clears the result instead of leaving it alone.
  tezsgc_value v{1, 1};
  tezsgc_get_value(nullptr, &v);
  EXPECT_EQ(v.bytes, 0u);
}

TEST_F(Tezsgc, AddValuesByPosition) {
  tezsgc* a = tezsgc_alloc_printf("a");
  tezsgc* b = tezsgc_alloc_printf("b");
  sk_buff* skb = packet(100);
  tezsgc_count_skb(a, skb);
  tezsgc_count_skb(b, skb);
  // The same packet is counted twice on b, since each call counts regardless of earlier ones: 2
  // packets, 200 bytes.
  tezsgc_count_skb(b, skb);
  kfree_skb(skb);
  pa::sg_set_stats(b->groupid, 500, 5);
  tezsgc_set_accel_per_packet_adjust(b, 10);
  tezsgc* const sgcs[3] = {a, nullptr, b};
  // The caller's entries are added to, not cleared.
  tezsgc_value values[3] = {{1, 1}, {7, 7}, {0, 0}};
  tezsgc_add_values(sgcs, values, 3);
  // 1 was there before and 100 is added. For b, the accelerator adds 500 - 10 * 5 = 450 bytes and
  // 5 packets to the 2 counted here.
  EXPECT_EQ(values[0].bytes, 101u);
  EXPECT_EQ(values[0].packets, 2u);
  EXPECT_EQ(values[1].bytes, 7u);
  EXPECT_EQ(values[1].packets, 7u);
  EXPECT_EQ(values[2].bytes, 200u + 450u);
  EXPECT_EQ(values[2].packets, 7u);
  static_assert(sizeof(tezsgc_value) == 16);
  tezsgc_free(a);
  tezsgc_free(b);
}

// Packet roads count on their own processor without locked instructions,
// process context into the shared pair: with every kind counting at once
// no packet is lost, a reader never sees the total go back, and the
// adjustment applies to the sum.
class TezsgcTsan : public Tezsgc {};

TEST_F(TezsgcTsan, CountsFromEveryProcessorAndProcessContextAddUp) {
  constexpr unsigned kPerThread = 20000, kLen = 60;
  constexpr s16 kAdjust = 4;
  tezsgc* s = tezsgc_alloc_printf("mixed");
  ASSERT_NE(s, nullptr);
  // A plain write, so it is done before the threads start.
  tezsgc_set_slow_per_packet_adjust(s, kAdjust);
  std::atomic<bool> done{false};
  std::atomic<bool> went_back{false};
  std::thread reader([&] {
    u64 last = 0;
    while (!done.load()) {
      tezsgc_value v{};
      tezsgc_get_value(s, &v);
      // Each pair only grows and the reader loads the words one after another, so a later sum can
      // lag behind but not fall below an earlier one.
      if (v.packets < last) went_back = true;
      last = v.packets;
    }
  });
  std::vector<std::thread> counters;
  // One thread for each processor and one more that stays preemptible.
  for (unsigned t = 0; t < NR_CPUS + 1; t++)
    counters.emplace_back([&, t] {
      sk_buff* skb = packet(kLen);
      for (unsigned i = 0; i < kPerThread; i++) {
        const bool in_section = t < NR_CPUS;
        // With bottom halves disabled the thread holds a processor, and tezsgc_count_skb uses that
        // processor's own pair. The last thread skips this and goes through tezsgc_count_shared.
        if (in_section) local_bh_disable();
        tezsgc_count_skb(s, skb);
        if (in_section) local_bh_enable();
      }
      kfree_skb(skb);
    });
  for (auto& c : counters) c.join();
  // Set only after the counting threads are joined, so that the reader keeps checking until all
  // packets are counted.
  done = true;
  reader.join();
  EXPECT_FALSE(went_back.load());
  tezsgc_value v{};
  tezsgc_get_value(s, &v);
  const u64 n = u64(NR_CPUS + 1) * kPerThread;
  EXPECT_EQ(v.packets, n);
  // Each packet leaves 60 - 4 = 56 bytes, so a thread adds 20000 * 56 = 1120000.
  EXPECT_EQ(v.bytes, n * (kLen - kAdjust));
  tezsgc_free(s);
}

TEST_F(Tezsgc, ProcFiles) {
  // The files are made in tezsgc_init only, so the counters are started again once the /proc root
  // exists.
  tezsgc_exit();
  ASSERT_EQ(kmod_procfs_init("knolt"), 0);
  ASSERT_EQ(tezsgc_init(), 0);
  tezsgc* a = tezsgc_alloc_printf("ppp0_rx");
  tezsgc* b = tezsgc_alloc_printf("ppp0_tx");
  tezsgc_assign_bundle(b, "dsliface_ppp0");
  tezsgc_set_count_egress_bytes(b, 1);
  tezsgc_set_no_rrd(a, 1);
  tezsgc_set_slow_per_packet_adjust(a, 4);
  sk_buff* skb = packet(100);
  tezsgc_count_skb(a, skb);
  kfree_skb(skb);
  pa::sg_set_stats(b->groupid, 1000, 10);
  tezsgc_set_accel_per_packet_adjust(b, -2);
  // The first counter has one packet of 100 bytes, adjusted by 4 to 96. The second has only
  // accelerated traffic: 1000 - 2 * 10 = 980, the -2 being taken off like a 2.
  struct {
    const char* file;
    std::string text;
  } const cases[] = {
      {"mode", "tezpa\n"},
      {"config", "  1: ppp0_rx                          ingress, adjust slow/accel 4/0 (no rrd)\n"
                 "  2: ppp0_tx                          egress, adjust slow/accel 0/-2\n"},
      {"bundles", "dsliface_ppp0 0 (ref 1)\n"},
      {"values_one_line", "ppp0_rx 1 1 1 100 1 96\nppp0_tx 2 0 0 0 10 980 dsliface_ppp0\n"},
      {"tez_pa_values", "  1: ppp0_rx                          PKTS                     0 (TEZ PA)\n"
                        "  1: ppp0_rx                          BYTES                    0 (TEZ PA)\n"
                        "  2: ppp0_tx                          PKTS                    10 (TEZ PA)\n"
                        "  2: ppp0_tx                          BYTES                  980 (TEZ PA)\n"},
  };
  for (const auto& c : cases) {
    std::string text;
    ASSERT_EQ(platform::procfs_read((std::string("knolt/tezsgc/") + c.file).c_str(), &text), 0) << c.file;
    EXPECT_EQ(text, c.text) << c.file;
  }
  std::string values;
  ASSERT_EQ(platform::procfs_read("knolt/tezsgc/values", &values), 0);
  EXPECT_NE(values.find("  1: ppp0_rx                          PKTS                     1                    1 (slow/total) no rrd\n"),
            std::string::npos)
      << values;
  // The counters remove their own directory before the root above it goes.
  tezsgc_exit();
  kmod_procfs_exit();
  ASSERT_EQ(tezsgc_init(), 0);  // for the fixture's exit
}

}  // namespace
