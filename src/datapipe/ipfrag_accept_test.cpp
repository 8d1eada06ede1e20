// A busy record: a lookup waits for another processor holding it, however
// long that takes (giving up would lose the fragment and leave its datagram
// to expire), and gives up at once, as a resource failure, on a record its
// own call path holds, which cannot come free before it returns.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "datapipe/datapipe_testing.h"
#include "datapipe/ipfrag_testing.h"
#include "datapipe/ipfrag.h"
#include "platform/spinlock.h"

using namespace dptest;

namespace {

constexpr u32 kSrc = kFragSrc;
constexpr u32 kDst = kFragDst;

const u8* const kSrc6 = kFragSrc6;
const u8* const kDst6 = kFragDst6;

class IpfragBusyRecordTest : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    dp = pipe(DP_PKTTYPE_RAWIP, 0, {"ipfraginput", "ip6_fraginput", "ipfragoutput", "ip6_fragoutput"});
    ASSERT_NE(dp, nullptr);
    dp->rcv4.usemtu = 65535;
  }
  void TearDown() override {
    if (dp) dp_destroy(dp);
    DpTest::TearDown();
  }
  void rcv6(const Bytes& b) {
    sk_buff* s = skb_of(b);
    dpmod* in = dp_module_get(dp, "ip6_fraginput");
    memset(s->cb, 0, sizeof s->cb);
    DP_PACKET_CB(s)->l4proto = b[6];
    skb_set_network_header(s, 0);
    in->rcv_packet(in, s);
  }
  // The one record being collected.
  ipfragid* only_record() {
    ipfragid* r = dp->frag.list_head;
    EXPECT_NE(r, nullptr);
    if (r) {
      EXPECT_EQ(r->list_next, nullptr);
    }
    return r;
  }

  datapipe* dp = nullptr;
};

// A module that, asked about a set, sends a fragment of that same set
// into the pipe again while the record is held.
Bytes g_again;
datapipe* g_pipe = nullptr;
void (*g_send)(const Bytes&) = nullptr;
int again_query(dpmod*, sk_buff*, ipfragid*) {
  if (!g_again.empty()) {
    Bytes b;
    b.swap(g_again);
    g_send(b);
  }
  return IPFRAG_PASS;
}
dp_module_struct again4 = {.name = "fqagain4", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .modclass = nullptr,
                           .attach = nullptr, .detach = nullptr, .flush = nullptr, .snd_packet = nullptr,
                           .snd_frag = nullptr, .snd_fragquery = again_query, .rcv_packet = nullptr,
                           .rcv_frag = nullptr, .rcv_fragquery = again_query, .next = nullptr};
dp_module_struct again6 = {.name = "fqagain6", .ctxsize = 0, .flags = DP_MODFLAG_IPV6, .modclass = nullptr,
                           .attach = nullptr, .detach = nullptr, .flush = nullptr, .snd_packet = nullptr,
                           .snd_frag = nullptr, .snd_fragquery = again_query, .rcv_packet = nullptr,
                           .rcv_frag = nullptr, .rcv_fragquery = again_query, .next = nullptr};

u32 search_retries(datapipe* dp) {
  SpinLockBh g(&dp->frag.lock);
  return dp->frag.search_retries;
}

TEST_F(IpfragBusyRecordTest, BusyRecordIsWaitedForUnlessItsOwnPathHoldsIt) {
  struct Case {
    const char* name;
    bool v6;
  };
  for (const Case& c : {Case{"ipv4", false}, Case{"ipv6", true}}) {
    SCOPED_TRACE(c.name);
    rcv_.drops.clear();
    rcv_.packets.clear();
    snd_.drops.clear();
    lines().clear();
    const u32 retries_before = search_retries(dp);
    Bytes d = c.v6 ? ipv6(kSrc6, kDst6, 17, udp(4000, 53, 2000)) : ipv4(kSrc, kDst, 17, udp(4000, 53, 2000), 0, 0x1234);
    auto piece = [&](unsigned off, unsigned len, bool mf) {
      return c.v6 ? frag6(d, off, len, mf, 0x0A0B0C0D) : frag4(d, off, len, mf);
    };
    auto send = [&](const Bytes& f) {
      if (c.v6)
        rcv6(f);
      else
        dp_rcv_packet(dp, skb_of(f));
    };
    const unsigned L = unsigned(d.size()) - (c.v6 ? 40 : 20);
    // A middle piece opens the record and waits.
    send(piece(800, 800, true));
    ASSERT_TRUE(rcv_.packets.empty());
    ipfragid* r = only_record();
    ASSERT_NE(r, nullptr);

    // Another processor holds the record far longer than any count of
    // tries would allow: the next piece waits for it and is not lost.
    constexpr u32 kLongHold = 50000;
    std::atomic<int> phase{0};
    std::thread holder([&] {
      spin_lock(&r->lock);
      phase = 1;
      while (search_retries(dp) - retries_before < kLongHold) std::this_thread::yield();
      spin_unlock(&r->lock);
    });
    while (phase.load() != 1) std::this_thread::yield();
    send(piece(0, 800, true));
    holder.join();
    EXPECT_TRUE(rcv_.drops.empty());
    EXPECT_GE(search_retries(dp) - retries_before, kLongHold);
    EXPECT_EQ(count_lines("retry to get lock"), 1u);
    EXPECT_EQ(count_lines("got lock after"), 1u);
    EXPECT_EQ(atomic_read(&r->pkt_count), 2);

    send(piece(1600, L - 1600, false));
    EXPECT_TRUE(rcv_.drops.empty());
    // No module asks for reassembly: the pieces pass in offset order.
    ASSERT_EQ(rcv_.packets.size(), 3u);
    std::vector<unsigned> offsets;
    for (const Bytes& p : rcv_.packets)
      offsets.push_back(c.v6 ? get_be16(&p[42]) & 0xFFF8u : (get_be16(&p[6]) & 0x1FFFu) * 8);
    EXPECT_EQ(offsets, (std::vector<unsigned>{0, 800, 1600}));
    EXPECT_EQ(atomic_read(&dp->frag.on_list), 0);
  }
}

class IpfragOwnPathTest : public IpfragBusyRecordTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    ASSERT_EQ(dpenv_register_module(&again4), 0);
    ASSERT_EQ(dpenv_register_module(&again6), 0);
    dp = pipe(DP_PKTTYPE_RAWIP, 0,
              {"ipfraginput", "ip6_fraginput", "fqagain4", "fqagain6", "ipfragoutput", "ip6_fragoutput"});
    ASSERT_NE(dp, nullptr);
    dp->rcv4.usemtu = 65535;
    g_pipe = dp;
    active = this;
  }
  static void send6(const Bytes& b) { active->rcv6(b); }
  static void send4(const Bytes& b) { dp_rcv_packet(g_pipe, skb_of(b)); }
  static inline IpfragOwnPathTest* active = nullptr;
  void TearDown() override {
    g_again.clear();
    g_send = nullptr;
    g_pipe = nullptr;
    IpfragBusyRecordTest::TearDown();
  }
};

TEST_F(IpfragOwnPathTest, RecordHeldByItsOwnCallPathGivesUpAtOnce) {
  struct Case {
    const char* name;
    bool v6;
  };
  for (const Case& c : {Case{"ipv4", false}, Case{"ipv6", true}}) {
    SCOPED_TRACE(c.name);
    rcv_.drops.clear();
    rcv_.packets.clear();
    lines().clear();
    const u32 retries_before = search_retries(dp);
    Bytes d = c.v6 ? ipv6(kSrc6, kDst6, 17, udp(4000, 53, 2000)) : ipv4(kSrc, kDst, 17, udp(4000, 53, 2000), 0, 0x4321);
    auto piece = [&](unsigned off, unsigned len, bool mf) {
      return c.v6 ? frag6(d, off, len, mf, 0x0A0B0C0D) : frag4(d, off, len, mf);
    };
    g_send = c.v6 ? send6 : send4;
    const unsigned L = unsigned(d.size()) - (c.v6 ? 40 : 20);
    // The query about the set, made with its record held, sends another
    // piece of it: that lookup meets its own record and must not spin.
    g_again = piece(800, 800, true);
    g_send(piece(1600, L - 1600, false));
    EXPECT_EQ(rcv_.drops, std::vector<u32>{DP_DROP_FRAG_RESOURCE});
    EXPECT_EQ(search_retries(dp) - retries_before, 1u);
    EXPECT_EQ(count_lines("retry to get lock"), 1u);
    // The record is intact and completes with the rest.
    g_send(piece(800, 800, true));
    g_send(piece(0, 800, true));
    EXPECT_EQ(rcv_.packets.size(), 3u);
    EXPECT_EQ(rcv_.drops, std::vector<u32>{DP_DROP_FRAG_RESOURCE});
    EXPECT_EQ(atomic_read(&dp->frag.on_list), 0);
  }
}

}  // namespace
