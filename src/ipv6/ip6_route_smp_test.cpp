// The IPv6 routing on two processors at once while the owner adds,
// enables, re-classes and deletes sets; each road asks the routing for the
// packet's send flow (the routing lock, then the target's firewall lock: a
// road called under the routing lock would never return). And the per-user
// firewall's installed record replaced while packets read it. Nothing is
// lost. Run under ThreadSanitizer too.
#include <atomic>
#include <thread>
#include <vector>

#include "core/knolt_services.h"
#include "datapipe/datapipe_testing.h"
#include "ipv6/ip6_route.h"
#include "ipv6/ipv6_ops.h"
#include "nat/ipfilter_testing.h"
#include "nat/ipfw_user.h"

namespace {

using dptest::Bytes;

class Ip6RouteSmpTsan : public dptest::DpTest {};

std::atomic<int> g_out, g_dropped;
datapipe* g_rdp;

void count_out(void*, sk_buff* skb) {
  g_out++;
  kfree_skb(skb);
}
void count_drop(void*, sk_buff* skb, u32) {
  g_dropped++;
  kfree_skb(skb);
}
void road(void* owner, sk_buff* skb) {
  (void)dp_ip6_route_get_snd_flow(g_rdp, skb);
  dp_snd_packet(static_cast<datapipe*>(owner), skb);
}

const u8 kSrc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kDst[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

TEST_F(Ip6RouteSmpTsan, TwoProcessorsRouteWhileSetsChange) {
  constexpr int kSenders = 2, kRounds = 800;
  datapipe* rdp = pipe(DP_PKTTYPE_RAWIP, 0, {"ip6_route"});
  ASSERT_NE(rdp, nullptr);
  g_rdp = rdp;
  datapipe* wan[3];
  for (int i = 0; i < 3; i++) {
    wan[i] = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, count_out, count_drop, nullptr, nullptr, count_out, count_drop,
                       nullptr);
    ASSERT_NE(wan[i], nullptr);
    ASSERT_EQ(dp_add_module(wan[i], "ip6_ct"), 0);
    ASSERT_EQ(dp_create_complete(wan[i]), 0);
    dp_setifacenr(wan[i], i + 1);
    // Every target owns the source: each set that is usable may carry it.
    dp_set_ipv6_gua(wan[i], kSrc, nullptr);
  }
  u8 cls40[128] = {}, none[128] = {};
  cls40[40] = 1;
  ASSERT_EQ(dp_ip6_route_add_routes(rdp, wan[0], 0, 1, none, wan[0], road), 0);
  ASSERT_EQ(dp_ip6_route_add_routes(rdp, wan[1], 0, 1, cls40, wan[1], road), 0);
  std::vector<Bytes> pkts;
  for (u16 f = 0; f < 8; f++) pkts.push_back(dptest::ipv6(kSrc, kDst, 17, dptest::udp(u16(5000 + f), 53, 16)));
  g_out = g_dropped = 0;
  std::atomic<int> running{kSenders}, sent{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kRounds; i++) {
        sk_buff* skb = dptest::skb_of(pkts[size_t(i + s) % pkts.size()]);
        dp_skb_classfield(skb) = i % 3 == 0 ? 40 : 0;
        dp_snd_packet(rdp, skb);
        sent++;
      }
      running--;
    });
  // The owner, one change at a time; wan0 stays usable throughout.
  for (int tick = 0; running.load() > 0; tick++) {
    switch (tick % 6) {
      case 0: dp_ip6_route_routes_enable(rdp, wan[1], 0); break;
      case 1: dp_ip6_route_routes_enable(rdp, wan[1], 1); break;
      case 2: dp_ip6_route_add_routes(rdp, wan[2], 0, tick % 12 == 2, cls40, wan[2], road); break;
      case 3: dp_ip6_route_set_tcclassset(rdp, wan[2], tick % 12 == 3 ? none : cls40); break;
      case 4: dp_ip6_route_enable_forcehandling(rdp, wan[2], 1); break;
      case 5: dp_ip6_route_del_routes(rdp, wan[2]); break;
    }
    platform::advance(1);
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(sent.load(), kSenders * kRounds);
  // Every packet left through one of the targets, none was refused.
  EXPECT_EQ(g_out.load() + g_dropped.load(), kSenders * kRounds);
  EXPECT_EQ(rdp->dropcounter[DP_DROP_BY_IP6_ROUTE][0], 0u);
  dp_destroy(rdp);
  for (datapipe* w : wan) {
    dp_flush(w);
    dp_destroy(w);
  }
}

class Ip6FwUserSmpTsan : public dptest::DpTest {};

u32 g_profile;
u32 lookup_profile(u16, u32* flags, u32* second) {
  *flags = *second = 0;
  return g_profile;
}

// Two arrays of different lengths replace each other while two processors
// look up profile 3: the short array has no entry for it (passed), the
// long one denies it (dropped). A reader pairing the long count with the
// short array would read beyond it.
TEST_F(Ip6FwUserSmpTsan, ReplacedRecordReadWhilePacketsPass) {
  constexpr int kSenders = 2, kRounds = 1500;
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, count_out, count_drop, nullptr, nullptr, count_out,
                           count_drop, nullptr);
  ASSERT_NE(dp, nullptr);
  ASSERT_EQ(dp_add_module(dp, "ip6_fw_user"), 0);
  ASSERT_EQ(dp_create_complete(dp), 0);
  knolt_userman_fn t[KNOLT_USERMAN_SLOTS] = {};
  t[USERMAN_LOOKUP] = reinterpret_cast<knolt_userman_fn>(lookup_profile);
  knolt_userman_register(t);
  g_profile = 0x30003;
  ipaccessset* deny = filtertest::make_set({}, IPACCESS_DENY, "deny");
  const dp_user_access_set shorter[1] = {{0x10001, deny}};
  const dp_user_access_set longer[3] = {{0x10001, deny}, {0, nullptr}, {0x30003, deny}};
  ASSERT_EQ(dp_set_ip6_fw_user_access_sets(dp, 1, shorter), 0);
  const Bytes pkt = dptest::ipv6(kSrc, kDst, 17, dptest::udp(40000, 9, 16));
  g_out = g_dropped = 0;
  std::atomic<int> running{kSenders};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++)
    senders.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        sk_buff* skb = dptest::skb_of(pkt);
        skb->mark = 7;
        dp_snd_packet(dp, skb);
      }
      running--;
    });
  int installs = 0;
  for (int tick = 0; running.load() > 0; tick++, installs++) {
    ASSERT_EQ(tick % 2 ? dp_set_ip6_fw_user_access_sets(dp, 1, shorter) : dp_set_ip6_fw_user_access_sets(dp, 3, longer),
              0);
    platform::advance(1);
  }
  for (auto& th : senders) th.join();
  EXPECT_EQ(g_out.load() + g_dropped.load(), kSenders * kRounds);
  EXPECT_GT(installs, 0);
  dp_destroy(dp);
  knolt_userman_register(nullptr);
  ipaccess_destroy_set(deny);
}

}  // namespace
