// Routing on four processors at once, IGMP copies included, into pipes
// whose NAT takes its lock on every packet, while the owner changes the
// routes: weights, enables, classes, a route added and deleted. Nothing
// is lost, and no road runs under the routing lock (each takes it again).
// Run under ThreadSanitizer too.
#include <atomic>
#include <thread>
#include <vector>

#include "nat/iproute.h"
#include "nat/ipmasq.h"
#include "nat/ipmasq_entry.h"
#include "datapipe/datapipe_testing.h"

namespace {

using dptest::Bytes;

class IpRouteSmpTsan : public dptest::DpTest {};

std::atomic<int> g_out;
datapipe* g_rdp;

void count_out(void*, sk_buff* skb) {
  g_out++;
  kfree_skb(skb);
}
void count_drop(void*, sk_buff* skb, u32) {
  g_out++;
  kfree_skb(skb);
}
// A connection's send road: asks the routing for the packet's flow (its
// lock, then the NATs' locks: a road called under the routing lock would
// never return), then into its pipe, whose NAT locks.
void road(void* owner, sk_buff* skb) {
  (void)dp_iproute_get_snd_flow(g_rdp, skb);
  dp_snd_packet(static_cast<datapipe*>(owner), skb);
}

TEST_F(IpRouteSmpTsan, FourProcessorsRouteWhileRoutesChange) {
  constexpr int kSenders = 4, kRounds = 600;
  datapipe* rdp = pipe(DP_PKTTYPE_RAWIP, 0, {"iproute"});
  ASSERT_NE(rdp, nullptr);
  g_rdp = rdp;
  datapipe* wan[3];
  u8 igmp[128] = {};
  igmp[IPROUTE_CLASS_IGMP] = 1;
  for (int i = 0; i < 3; i++) {
    wan[i] = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, count_out, count_drop, nullptr, nullptr, count_out, count_drop,
                       nullptr);
    ASSERT_NE(wan[i], nullptr);
    ASSERT_EQ(dp_add_module(wan[i], "ipmasq"), 0);
    ASSERT_EQ(dp_create_complete(wan[i]), 0);
    dp_setifacenr(wan[i], i + 1);
    dp_set_ipmasq_masquerading(wan[i]);
    dp_set_masqaddr(wan[i], cpu_to_be32(0xC6336401 + u32(i)));
  }
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(dp_iproute_add_routes(rdp, nullptr, wan[i], 0, igmp, wan[i], road), 0);
    ASSERT_EQ(dp_iproute_default_route(rdp, wan[i], 1, 50), 0);
  }
  std::vector<Bytes> pkts;
  for (u16 f = 0; f < 8; f++) pkts.push_back(dptest::ipv4(0xC0A8B214, 0xCB007107, 17, dptest::udp(u16(5000 + f), 53, 16)));
  const Bytes report = dptest::ipv4(0xC0A8B214, 0xE0000016, 2, Bytes{0x16, 0, 0, 0, 0xE0, 0, 0, 0x16});
  g_out = 0;
  std::atomic<int> running{kSenders}, sent{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kRounds; i++) {
        const bool is_igmp = i % 5 == 0;
        sk_buff* skb = dptest::skb_of(is_igmp ? report : pkts[size_t(i + s) % pkts.size()]);
        if (is_igmp) dp_skb_classfield(skb) = IPROUTE_CLASS_IGMP;
        dp_snd_packet(rdp, skb);
        sent++;
      }
      running--;
    });
  // The owner, one change at a time, keeps one default route enabled so
  // that every packet has a route.
  u8 none[128] = {};
  for (int tick = 0; running.load() > 0; tick++) {
    switch (tick % 6) {
      case 0: dp_iproute_default_route_set_weight(rdp, wan[1], u32(tick % 90)); break;
      case 1: dp_iproute_routes_enable(rdp, wan[1], 0); break;
      case 2: dp_iproute_routes_enable(rdp, wan[1], 1); break;
      case 3: dp_iproute_add_routes(rdp, nullptr, wan[2], 0, igmp, wan[2], road); break;
      case 4: dp_iproute_set_tcclassset(rdp, wan[2], tick % 12 == 4 ? none : igmp); break;
      case 5: dp_iproute_del_routes(rdp, wan[2]); break;
    }
    platform::advance(1);
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(sent.load(), kSenders * kRounds);
  // Every packet arrived, IGMP ones once per route that wanted them.
  EXPECT_GE(g_out.load(), kSenders * kRounds);
  EXPECT_LE(g_out.load(), kSenders * kRounds + 2 * (kSenders * kRounds / 5));
  dp_destroy(rdp);
  for (datapipe* w : wan) {
    dp_flush(w);
    dp_destroy(w);
  }
}

}  // namespace
