/*
 * Tests the trace facility through its calls and by reading the handle's fields. One test walks a
 * handle through its activation states and checks that packets are kept just in the active ones.
 * The other fills the record table, cuts a long packet and makes allocation fail. Both end by
 * checking that the freed handle has left the list.
 */
#include "platform/kskbtrace.h"

#include <gtest/gtest.h>

#include "platform/testing/kernel_test.h"

namespace {

using KskbtraceTest = platform::testing::KernelTest;

sk_buff* packet(unsigned len, u8 fill) {
  sk_buff* skb = dev_alloc_skb(len);
  memset(skb_put(skb, len), fill, len);
  return skb;
}

TEST_F(KskbtraceTest, ActiveOnlyWhenConfiguredAndActivated) {
  kskbtrace* h = kskbtrace_alloc("vcc.%d", 3);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->name, "vcc.3");
  kskbtrace_set_type(h, "vcc");
  kskbtrace_set_pcapencap(h, 1);
  kskbtrace_set_ifname(h, "traceV%d", 3);
  kskbtrace_set_description(h, "vcc-1/32");
  EXPECT_STREQ(h->ifname, "traceV3");
  EXPECT_EQ(platform::kskbtrace_find("vcc.3"), h);
  EXPECT_EQ(platform::kskbtrace_find("vcc.4"), nullptr);

  // One packet serves all steps, since the trace copies its bytes and leaves it with the caller.
  sk_buff* skb = packet(100, 0x5A);
  struct Step {
    const char* what;
    void (*change)(kskbtrace*);
    bool active;
  } steps[] = {
      {"fresh", [](kskbtrace*) {}, false},
      {"autoactivate before complete", [](kskbtrace* t) { kskbtrace_set_autoactivate(t, 1); }, false},
      {"complete", [](kskbtrace* t) { kskbtrace_cfgcomplete(t); }, true},
      {"autoactivate off", [](kskbtrace* t) { kskbtrace_set_autoactivate(t, 0); }, false},
      {"activated by hand", [](kskbtrace* t) { platform::kskbtrace_activate(t, true); }, true},
      {"deactivated", [](kskbtrace* t) { platform::kskbtrace_activate(t, false); }, false},
  };
  // An active step adds one sent and one received record. Two of the six steps are active, hence 4
  // records at the end.
  u32 expect_records = 0;
  for (const auto& s : steps) {
    s.change(h);
    EXPECT_EQ(kskbtrace_is_active(h), s.active) << s.what;
    kskbtrace_send(h, skb);
    kskbtrace_receive(h, skb);
    if (s.active) expect_records += 2;
    EXPECT_EQ(h->nrecords, expect_records) << s.what;
  }
  ASSERT_EQ(h->nrecords, 4u);
  EXPECT_EQ(h->records[0].sent, 1);
  EXPECT_EQ(h->records[1].sent, 0);
  EXPECT_EQ(h->records[0].len, 100u);
  EXPECT_EQ(h->records[0].trace_id, skb->trace_id);
  EXPECT_EQ(h->records[0].bytes[99], 0x5A);
  EXPECT_EQ(h->nsent, 2u);
  EXPECT_EQ(h->nreceived, 2u);
  EXPECT_FALSE(kskbtrace_is_active(nullptr));
  kskbtrace_send(nullptr, skb);
  kfree_skb(skb);
  kskbtrace_free(h);
  EXPECT_EQ(platform::kskbtrace_find("vcc.3"), nullptr);
}

TEST_F(KskbtraceTest, RecordsAreBoundedAndMemoryFailuresCounted) {
  kskbtrace* h = kskbtrace_alloc("dsliface.low.%s", "internet");
  kskbtrace_set_autoactivate(h, 1);
  kskbtrace_cfgcomplete(h);
  sk_buff* skb = packet(3000, 1);
  // 69 sends for 64 places: the last 5 are counted as lost.
  for (int i = 0; i < KSKBTRACE_RECORDS + 5; i++) _kskbtrace_send(h, skb);
  EXPECT_EQ(h->nrecords, unsigned(KSKBTRACE_RECORDS));
  EXPECT_EQ(h->nlost, 5u);
  EXPECT_EQ(h->records[0].caplen, unsigned(KSKBTRACE_SNAPLEN));
  EXPECT_EQ(h->records[0].len, 3000u);
  platform::kskbtrace_clear(h);
  EXPECT_EQ(h->nrecords, 0u);
  {
    // While allocations fail the packet cannot be copied, so it is counted as lost, and no new
    // handle can be made.
    platform::AllocFailScope fail;
    _kskbtrace_receive(h, skb);
    EXPECT_EQ(kskbtrace_alloc("x"), nullptr);
  }
  EXPECT_EQ(h->nrecords, 0u);
  // 1 and not 6, because the clear above also reset the loss counter.
  EXPECT_EQ(h->nlost, 1u);
  kfree_skb(skb);
  size_t n = platform::kskbtrace_count();
  kskbtrace_free(h);
  kskbtrace_free(nullptr);
  EXPECT_EQ(platform::kskbtrace_count(), n - 1);
}

}  // namespace
