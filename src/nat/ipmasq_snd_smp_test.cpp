// The send path on every processor at once: shared entries whose packets
// arrive on four processors while their timers expire and a flush runs,
// and TCP state bits set by different processors at the same moment. Run
// under ThreadSanitizer too.
#include <atomic>
#include <thread>
#include <vector>

#include "nat/ipmasq_snd.h"
#include "nat/ipmasq_testing.h"

namespace nattest {
namespace {

class NatSndSmpTsan : public NatTest {};

using dptest::Bytes;

constexpr u32 kH = 0xC0A8B214, kR = 0xCB007107;

// What leaves the device end, counted from every processor.
std::atomic<int> g_out, g_bad, g_drops;
void count_out(void*, sk_buff* skb) {
  g_out++;
  if (skb->len < 20 || dptest::csum16(skb->data, 20) != 0) g_bad++;
  kfree_skb(skb);
}
void count_drop(void*, sk_buff* skb, u32) {
  g_drops++;
  kfree_skb(skb);
}

TEST_F(NatSndSmpTsan, SharedEntriesWhileTimersExpireAndAFlushRuns) {
  constexpr int kSenders = 4, kRounds = 1500;
  std::vector<Bytes> pkts;
  for (u16 f = 0; f < 6; f++) {
    pkts.push_back(dptest::ipv4(kH, kR, 17, dptest::udp(u16(5000 + f), 9000, 16)));
    pkts.push_back(dptest::ipv4(kH, kR, 6, dptest::tcp(u16(6000 + f), 443, 1, 0, f % 2 ? 0x10 : 0x02, 8)));
  }
  g_out = g_bad = g_drops = 0;
  dp->snd.packet = count_out;
  dp->snd.packet_drop = count_drop;
  std::atomic<int> running{kSenders};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kRounds; i++) dp_snd_packet(dp, dptest::skb_of(pkts[size_t(i + s) % pkts.size()]));
      running--;
    });
  for (int tick = 0; running.load() > 0; tick++) {
    platform::advance(tick % 50 == 0 ? 6000 : 4);
    if (tick % 300 == 150) dp_flush(dp);
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(g_out + g_drops, kSenders * kRounds);
  EXPECT_EQ(g_bad, 0);
  dp_flush(dp);
  EXPECT_EQ(atomic_read(&st->entries), 0);
  EXPECT_EQ(ct.created.load(), ct.deleted.load());
}

// The first packets of the same new flows on four processors at once: each
// source gets one mapping (the processor that finds one made meanwhile puts
// its entry under it rather than making a second), symmetric TCP ones too.
TEST_F(NatSndSmpTsan, FirstPacketsOnEveryProcessorMakeOneMappingPerSource) {
  constexpr int kSenders = 4, kFlows = 48;
  std::vector<Bytes> pkts;
  for (u16 f = 0; f < kFlows; f++)
    pkts.push_back(f % 2 ? dptest::ipv4(kH, kR, 6, dptest::tcp(u16(30000 + f), 443, 1, 0, 0x02, 8))
                         : dptest::ipv4(kH, kR, 17, dptest::udp(u16(30000 + f), 9000, 16)));
  g_out = g_bad = g_drops = 0;
  dp->snd.packet = count_out;
  dp->snd.packet_drop = count_drop;
  std::atomic<int> ready{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++)
    senders.emplace_back([&] {
      ready++;
      while (ready.load() < kSenders) std::this_thread::yield();
      for (const Bytes& b : pkts) dp_snd_packet(dp, dptest::skb_of(b));
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(g_out, kSenders * kFlows);
  EXPECT_EQ(g_bad, 0);
  EXPECT_EQ(atomic_read(&st->mappings), kFlows);
  SpinLockBh g(&mod->lock);
  for (u16 f = 0; f < kFlows; f++) {
    const u8 proto = f % 2 ? 6 : 17;
    ipmasqmapping* m = mapping_getopenbysrc_nolock(st, proto, kHost, u16(30000 + f), kMasq, 0);
    ASSERT_NE(m, nullptr) << f;
    EXPECT_GE(atomic_read(&m->entries), 1) << f;
  }
}

// FIN from inside, FIN from outside and RST at once on three processors:
// no bit lost.
TEST_F(NatSndSmpTsan, NoTcpStateBitLost) {
  ipmasqentry* e = ipmasq_new(mod, 6, kHost, 7000, kRemote, 443, kMasq, 0, 0, nullptr);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(ipmasq_set_expire(e, 600), 0);
  const Bytes fin = dptest::tcp(7000, 443, 1, 0, 0x11), rst = dptest::tcp(443, 7000, 1, 0, 0x04),
              synack = dptest::tcp(7000, 443, 1, 0, 0x12);
  constexpr int kRounds = 300;
  std::atomic<int> go{0}, done{0};
  auto worker = [&](int dir, const Bytes* seg) {
    for (int r = 1; r <= kRounds; r++) {
      while (go.load() < r) std::this_thread::yield();
      ipmasq_conn_update(e, dir, seg->data(), nullptr);
      done++;
    }
  };
  std::thread a(worker, IPMASQ_DIR_SND, &fin), b(worker, IPMASQ_DIR_RCV, &fin), c(worker, IPMASQ_DIR_RCV, &rst);
  int lost = 0;
  for (int r = 1; r <= kRounds; r++) {
    // A SYN+ACK from inside starts the connection over.
    ipmasq_conn_update(e, IPMASQ_DIR_SND, synack.data(), nullptr);
    go = r;
    while (done.load() < 3 * r) std::this_thread::yield();
    const u32 f = e->flags.load();
    constexpr u32 kAll = IPMASQ_F_FIN_IN | IPMASQ_F_FIN_OUT | IPMASQ_F_RST | IPMASQ_F_ESTABLISHED;
    lost += (f & kAll) != kAll;
  }
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(lost, 0);
  ipmasq_put(e);
}

}  // namespace
}  // namespace nattest
