// The range extender's station table (references, entries, expiry, ageing)
// and its MAC routes with the upstream choice and the default's changes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lan/kplovd_testing.h"
#include "platform/testing/frames.h"

namespace {

using namespace kplovd_testing;

class KplovdStation : public KplovdTest {};
class KplovdRoute : public KplovdTest {};

be32 ip(u32 a) { return cpu_to_be32(a); }

TEST_F(KplovdStation, ReferencesOfANewStation) {
  kplovd_station* s = station(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(kref_read(&s->ref), 2u);  // the table's and ours
  EXPECT_EQ(kplovd_station_find_or_create(mac(1).data()), s);
  EXPECT_EQ(kref_read(&s->ref), 3u);
  kplovd_station_put(s);
  kplovd_station_put(s);
  EXPECT_EQ(kplovd.nstations, 1u);
  u8 b = 0x02 ^ 0x11 ^ 0x22 ^ 0x33 ^ 0x44 ^ 0x01;
  char head[128];
  snprintf(head, sizeof head, "%3d: 02:11:22:33:44:01, n4=0, n6=0, nxids=0, local=0 ref=1\n", b);
  EXPECT_EQ(proc("stations"), std::string(head) + "     last active 0 seconds ago\n\n");
  // Each address entry holds the station too.
  kplovd_ipaddr_put(kplovd_station_learn_ipaddr(s, ip(0x0A000001)));
  EXPECT_EQ(kref_read(&s->ref), 2u);
  EXPECT_EQ(kplovd_station_find(mac(9).data()), nullptr);
  EXPECT_EQ(kplovd.nstations, 1u);
}

TEST_F(KplovdStation, StationsViewWithEntries) {
  kplovd_station* s = station(1);
  platform::advance(2000);
  u8 a6[16] = {0x20, 0x01, 0x0d, 0xb8};
  a6[15] = 5;
  kplovd_ipaddr_put(kplovd_station_learn_ipaddr(s, ip(0xC0A80002)));
  kplovd_ipaddr_put(kplovd_station_learn_ipaddr(s, ip(0xC0A80003)));
  kplovd_ip6addr_put(kplovd_station_learn_ip6addr(s, a6));
  kplovd_xid* x = kplovd_station_create_xid(s, 0xAABBCCDD, 0x01020304);
  kplovd_station_put(s);
  // Addresses in the order learned; the transaction's timer is armed by
  // the DHCP path, not by its creation.
  EXPECT_EQ(proc("stations"),
            " 71: 02:11:22:33:44:01, n4=2, n6=1, nxids=1, local=0 ref=4\n"
            "     last active 2 seconds ago\n"
            "     192.168.0.2 ref=1 timer 1200.000/1200.000\n"
            "     192.168.0.3 ref=1 timer 1200.000/1200.000\n"
            "     2001:db8::5 ref=1 timer 1200.000/1200.000\n"
            "     xid=0xAABBCCDD, orig_xid=0x01020304 ref=2 timer not running\n"
            "\n");
  kplovd_xid_put(x);
}

TEST_F(KplovdStation, FailedAllocationGivesNoStation) {
  {
    platform::AllocFailScope f;
    EXPECT_EQ(station(1), nullptr);
  }
  EXPECT_EQ(kplovd.nstations, 0u);
  EXPECT_EQ(kplovd.agetimer, nullptr);
  kplovd_station* s = station(1);
  {
    platform::AllocFailScope f;
    EXPECT_EQ(kplovd_station_learn_ipaddr(s, ip(0x0A000001)), nullptr);
    EXPECT_EQ(kplovd_station_create_xid(s, 1, 2), nullptr);
  }
  EXPECT_EQ(s->n4 + s->nxids, 0u);
  kplovd_station_put(s);
}

// Entry lifetimes by their timers: an address lives for its timeout after
// its last use, an all-zero one for 1 ms, a transaction for 30 s.
TEST_F(KplovdStation, EntriesExpire) {
  kplovd_station* s = station(1);
  static const u8 zero6[16] = {};
  u8 a6[16] = {0x20, 0x01, 0x0d, 0xb8};
  a6[15] = 5;
  kplovd_ipaddr_put(kplovd_station_learn_ipaddr(s, ip(0)));
  kplovd_ip6addr_put(kplovd_station_learn_ip6addr(s, zero6));
  kplovd_ipaddr_put(kplovd_station_learn_ipaddr(s, ip(0x0A000001)));
  kplovd_ip6addr_put(kplovd_station_learn_ip6addr(s, a6));
  kplovd_xid* x = kplovd_station_create_xid(s, 0x11223344, 0x55667788);
  station_dhcpxid_setup_timer(x);
  kplovd_xid_put(x);
  EXPECT_EQ(s->n4, 2u);
  EXPECT_EQ(s->n6, 2u);
  platform::advance(1);
  EXPECT_EQ(s->n4, 2u);
  platform::advance(100);
  EXPECT_EQ(s->n4, 1u);
  EXPECT_EQ(s->n6, 1u);
  EXPECT_EQ(s->nxids, 1u);
  platform::advance(29800);
  EXPECT_EQ(s->nxids, 1u);
  platform::advance(200);
  EXPECT_EQ(s->nxids, 0u);
  platform::advance(600000);
  // Used again: the address's timeout starts anew.
  kplovd_ipaddr_put(kplovd_station_learn_ipaddr(s, ip(0x0A000001)));
  platform::advance(600000);
  EXPECT_EQ(s->n4, 1u);
  EXPECT_EQ(s->n6, 0u);
  platform::advance(600200);
  EXPECT_EQ(s->n4, 0u);
  EXPECT_EQ(kref_read(&s->ref), 2u);
  kplovd_station_put(s);
}

TEST_F(KplovdStation, LookupsAndDeletion) {
  kplovd_station* a = station(1);
  kplovd_station* b = station(2);
  kplovd_ipaddr_put(kplovd_station_learn_ipaddr(a, ip(0xC0A80002)));
  kplovd_ipaddr_put(kplovd_station_learn_ipaddr(b, ip(0xC0A80002)));
  // Both hold the address; the later one is found.
  EXPECT_EQ(a->n4, 1u);
  EXPECT_EQ(b->n4, 1u);
  kplovd_ipaddr* e = kplovd_ipaddr_find(ip(0xC0A80002));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->sta, b);
  kplovd_ipaddr_put(e);
  EXPECT_EQ(station_ipaddr_del(b, ip(0xC0A80002), 1), 0);
  EXPECT_EQ(station_ipaddr_del(b, ip(0xC0A80002), 1), -1);
  e = kplovd_ipaddr_find(ip(0xC0A80002));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->sta, a);
  kplovd_ipaddr_put(e);

  u8 a6[16] = {0xfe, 0x80};
  a6[8] = 0x12;
  a6[15] = 0x34;
  kplovd_ip6addr_put(kplovd_station_learn_ip6addr(a, a6));
  kplovd_ip6addr* e6 = kplovd_ip6addr_find(a6);
  ASSERT_NE(e6, nullptr);
  EXPECT_EQ(e6->sta, a);
  kplovd_ip6addr_put(e6);
  a6[0] = 0x20;  // same interface identifier, another address
  EXPECT_EQ(kplovd_ip6addr_find(a6), nullptr);
  EXPECT_EQ(station_ip6addr_del(a, a6, 1), -1);

  kplovd_xid_put(kplovd_station_create_xid(a, 0xAABBCCDD, 0x01020304));
  kplovd_xid* x = kplovd_xid_find(0xAABBCCDD);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->sta, a);
  kplovd_xid_put(x);
  x = kplovd_station_find_xid(a, 0x01020304);
  ASSERT_NE(x, nullptr);
  // A user still holds it while the station goes: the entry outlives it
  // in the user's hands, the station outlives the entries that hold it.
  kplovd_ipaddr* held = kplovd_ipaddr_find(ip(0xC0A80002));
  kplovd_lock();
  kplovd_station_remove(a);
  kplovd_unlock();
  EXPECT_EQ(kplovd_xid_find(0xAABBCCDD), nullptr);
  EXPECT_EQ(kplovd_ipaddr_find(ip(0xC0A80002)), nullptr);
  EXPECT_EQ(kplovd_station_find(mac(1).data()), nullptr);
  EXPECT_EQ(kref_read(&a->ref), 2u);  // ours and the held entry's
  // Out of the table, it takes no transactions: one would keep a pointer
  // to it past our last put.
  EXPECT_EQ(kplovd_station_create_xid(a, 0x11111111, 0x22222222), nullptr);
  EXPECT_EQ(kplovd_xid_find(0x11111111), nullptr);
  kplovd_xid_put(x);
  kplovd_ipaddr_put(held);
  kplovd_station_put(a);
  kplovd_station_put(b);
  EXPECT_EQ(kplovd.nstations, 1u);
}

TEST_F(KplovdStation, AgeingAfterTheLastFrame) {
  kplovd_station* idle = station(1);
  kplovd_station* addr = station(2);
  ASSERT_NE(kplovd.agetimer, nullptr);
  kplovd_ipaddr_put(kplovd_station_learn_ipaddr(addr, ip(0x0A000002)));
  kplovd_station_put(idle);
  kplovd_station_put(addr);
  // Ticks at 60 and 120 s see 120 s of idleness at most: not more.
  platform::advance(179000);
  EXPECT_EQ(kplovd.nstations, 2u);
  platform::advance(1000);
  EXPECT_EQ(kplovd.nstations, 1u);
  EXPECT_EQ(kplovd_station_find(mac(1).data()), nullptr);
  // The other stays while its address lives, then goes at the next tick.
  platform::advance(1200000 - 180000 - 1);
  EXPECT_EQ(kplovd.nstations, 1u);
  platform::advance(60001);
  EXPECT_EQ(kplovd.nstations, 0u);
  EXPECT_EQ(kplovd.agetimer, nullptr);
  kplovd_station_put(station(3));
  EXPECT_NE(kplovd.agetimer, nullptr);
}

// The last station removed under the lock while the minute's walk waits
// for that lock: the removal must not wait for the walk (it would never
// end), and the walk, once it runs, stops the ageing itself.
TEST_F(KplovdStation, RemovingTheLastStationWhileTheWalkWaitsForTheLock) {
  kplovd_station* s = station(1);
  ASSERT_NE(kplovd.agetimer, nullptr);
  ctimer* age = kplovd.agetimer;
  kplovd_lock();
  std::thread clock([] { platform::advance(60000); });
  while (READ_ONCE(ctimer_global_context.running) != age) std::this_thread::yield();
  kplovd_station_remove(s);
  kplovd_unlock();
  clock.join();
  EXPECT_EQ(kplovd.nstations, 0u);
  EXPECT_EQ(kplovd.agetimer, nullptr);
  kplovd_station_put(s);
}

// The walk reads the clock before it takes the lock: a station whose frame
// came in between is later than that time, and is not an old one.
TEST_F(KplovdStation, IdlenessIsComparedWrapSafe) {
  kplovd_station* s = station(1);
  platform::advance(59990);
  s->last_active = jiffies + 10;
  kplovd_station_put(s);
  platform::advance(10);
  EXPECT_EQ(kplovd.nstations, 1u);
}

// ---- routes ----

TEST_F(KplovdRoute, AddChangeDeleteAndBuckets) {
  // The bucket is the one-at-a-time hash's low 6 bits.
  const u8 m0[6] = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ(kplovd_macroute_bucket(m0), 0u);
  auto a = mac(1);
  u32 h = 0;
  for (u8 c : a) {
    h += c;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  EXPECT_EQ(kplovd_macroute_bucket(a.data()), h & 63);
  kplovd_upstream* s0 = slot("wl0");
  kplovd_upstream* s1 = slot("wl1");
  kplovd_lock();
  EXPECT_EQ(kplovd_macroute_add(a.data(), s0), 0);
  EXPECT_EQ(kplovd_macroute_add(a.data(), s1), 0);
  EXPECT_EQ(kplovd.nmacroutes, 1u);
  {
    platform::AllocFailScope f;
    EXPECT_EQ(kplovd_macroute_add(mac(2).data(), s1), -12);
  }
  EXPECT_EQ(kplovd_macroute_del(mac(2).data()), -12);
  kplovd_unlock();
  EXPECT_EQ(proc("macroutes"), "02:11:22:33:44:01 wl1\n");
  kplovd_lock();
  EXPECT_EQ(kplovd_macroute_del(a.data()), 0);
  kplovd_unlock();
  EXPECT_EQ(kplovd.nmacroutes, 0u);
}

TEST_F(KplovdRoute, ChoiceOfTheUpstream) {
  dev("wl1", 2);
  kplovd_upstream* s0 = slot("wl0");  // no device
  kplovd_upstream* s1 = slot("wl1");
  kplovd_upstream* s2 = slot("wl2");
  ASSERT_EQ(kplovd_upstream_register(s1), 0);
  kplovd_lock();
  kplovd.default_upstream = nullptr;
  // No routes, no default: the first slot with a device becomes it.
  EXPECT_EQ(kplovd_macroute_choose(mac(1).data()), s1);
  EXPECT_EQ(kplovd.default_upstream, s1);
  // A default without device is passed over but stays.
  kplovd.default_upstream = s0;
  EXPECT_EQ(kplovd_macroute_choose(mac(1).data()), s1);
  EXPECT_EQ(kplovd.default_upstream, s0);
  // With routes: the route's slot (even without device), else as before.
  EXPECT_EQ(kplovd_macroute_add(mac(1).data(), s2), 0);
  EXPECT_EQ(kplovd_macroute_choose(mac(1).data()), s2);
  EXPECT_EQ(kplovd_macroute_choose(mac(2).data()), s1);
  EXPECT_EQ(kplovd.default_upstream, s0);
  kplovd_unlock();
  kplovd_macroute_flush(nullptr);
  EXPECT_EQ(platform::tez_pa::flush_log().back(), "all");
}

TEST_F(KplovdRoute, FirstFrameMakesSlotZeroTheDefault) {
  dev("wl0", 1);
  dev("wl1", 2);
  kplovd_upstream* s0 = slot("wl0");
  kplovd_upstream* s1 = slot("wl1", 1);
  ASSERT_EQ(kplovd_upstream_register(s1), 0);
  ASSERT_EQ(kplovd_upstream_register(s0), 0);
  kplovd_lock();
  kplovd.default_upstream = nullptr;
  EXPECT_EQ(kplovd_macroute_choose(mac(1).data()), s0);
  kplovd_unlock();
  EXPECT_EQ(proc("upstreams"),
            "wl0 02:00:00:00:00:01 (up,default+mc,mat)\n"
            "wl1 02:00:00:00:00:02 (up,wds)\n");
  kplovd_lock();
  kplovd_macroute_set_igmp(s1);
  kplovd_unlock();
  EXPECT_EQ(proc("upstreams"),
            "wl0 02:00:00:00:00:01 (up,default,mat)\n"
            "wl1 02:00:00:00:00:02 (up,mc,wds)\n");
}

// A new WDS default: one update frame per station with addresses, unless
// its route shows it has not moved.
TEST_F(KplovdRoute, UpdateFramesOnANewWdsDefault) {
  struct Case {
    const char* what;
    int route;     // -1 none, else the slot its route names
    bool old_up;   // the old default is up
    bool frame;
  } cases[] = {
      {"no route", -1, true, true},
      {"route to the old default, which is up", 0, true, false},
      {"route to the old default, which is down", 0, false, true},
      {"route to another upstream", 2, false, false},
      {"route to the new default", 1, true, false},
  };
  net_device* d0 = dev("wl0", 1);
  dev("wl1", 2);
  dev("wl2", 3);
  kplovd_upstream* s[3] = {slot("wl0"), slot("wl1", 1), slot("wl2")};
  for (auto* x : s) ASSERT_EQ(kplovd_upstream_register(x), 0);
  ASSERT_EQ(tez_pa_dev_register(d0), 0);
  const int pid0 = tez_pa_netdev_pid(d0);
  ASSERT_GT(pid0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> g(sent_mu);
      sent.clear();
    }
    const size_t flushes = platform::tez_pa::flush_log().size();
    kplovd_station* with = station(1);
    kplovd_station* bare = station(2);
    kplovd_ip6addr_put(kplovd_station_learn_ip6addr(with, std::vector<u8>(16, 0x20).data()));
    kplovd_lock();
    kplovd.default_upstream = s[0];
    s[0]->up = c.old_up;
    if (c.route >= 0) {
      EXPECT_EQ(kplovd_macroute_add(mac(1).data(), s[c.route]), 0);
    }
    kplovd_macroute_set_default(s[1]);
    EXPECT_EQ(kplovd.default_upstream, s[1]);
    kplovd_macroute_set_default(s[1]);  // already the default: nothing
    kplovd_stations_remove_all();
    kplovd_unlock();
    kplovd_station_put(with);
    kplovd_station_put(bare);
    kplovd_macroute_flush(nullptr);
    auto frames = sent_on("wl1");
    if (c.frame) {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].bytes, (std::vector<u8>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x11, 0x22, 0x33, 0x44,
                                                  0x01, 0x00, 0x08, 0x00, 0x00, 0xf5, 0x81, 0x80, 0x00, 0x00, 0x00}));
    } else {
      EXPECT_TRUE(frames.empty());
    }
    auto log = platform::tez_pa::flush_log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + long(flushes), log.end()),
              (std::vector<std::string>{"pid " + std::to_string(pid0), "all"}));
  }
  // A MAT default gets none; nor does a WDS default that was down.
  kplovd_station* st = station(1);
  kplovd_ipaddr_put(kplovd_station_learn_ipaddr(st, ip(0x0A000001)));
  kplovd_station_put(st);
  {
    std::lock_guard<std::mutex> g(sent_mu);
    sent.clear();
  }
  kplovd_lock();
  kplovd_macroute_set_default(s[2]);
  s[1]->up = 0;
  kplovd_macroute_set_default(s[1]);
  s[1]->up = 1;
  kplovd_unlock();
  {
    std::lock_guard<std::mutex> g(sent_mu);
    EXPECT_TRUE(sent.empty());
  }
  tez_pa_netdev_unregister(d0);
}

std::vector<u8> v2_report(u32 group) {
  std::vector<u8> p(28);
  p[0] = 0x45;
  put_be16(&p[2], 28);
  p[8] = 1;
  p[9] = 2;
  put_be32(&p[12], 0xC0A80002);
  put_be32(&p[16], group);
  put_be16(&p[10], platform::testing::ipv4_header_checksum(p.data(), 20));
  p[20] = 0x16;
  put_be32(&p[24], group);
  put_be16(&p[22], platform::testing::ipv4_header_checksum(&p[20], 8));
  return p;
}

// The IGMP proxy's groups are announced again on the path that now carries
// multicast: a new default without multicast upstream, a new multicast
// upstream; clearing the multicast upstream only clears it.
TEST_F(KplovdRoute, GroupsAnnouncedOnTheNewPath) {
  dev("wl0", 1);
  dev("wl1", 2);
  kplovd_upstream* s0 = slot("wl0");
  kplovd_upstream* s1 = slot("wl1");
  ASSERT_EQ(kplovd_upstream_register(s0), 0);
  ASSERT_EQ(kplovd_upstream_register(s1), 0);
  auto rep = v2_report(0xEF010203);
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  memcpy(skb_put(skb, unsigned(rep.size())), rep.data(), rep.size());
  igmpcompr_snd_snoop(kplovd.igmp, nullptr, skb, skb->data);
  kfree_skb(skb);
  platform::advance(30000);  // the join's reports are done
  auto reports_on = [](const char* d) {
    size_t n = 0;
    for (auto& f : sent_on(d))
      if (f.bytes.size() > 14 && get_be16(&f.bytes[12]) == 0x0800) n++;
    return n;
  };
  const size_t before0 = reports_on("wl0");
  ASSERT_GE(before0, 1u);
  EXPECT_EQ(reports_on("wl1"), 0u);
  // The report leaves with the upstream's MAC as source.
  auto f0 = sent_on("wl0").back().bytes;
  EXPECT_EQ(std::vector<u8>(f0.begin() + 6, f0.begin() + 12), (std::vector<u8>{2, 0, 0, 0, 0, 1}));

  kplovd_macroute_flush(s0);
  EXPECT_EQ(kplovd.default_upstream, s1);
  EXPECT_EQ(reports_on("wl1"), 1u);

  kplovd_lock();
  kplovd_macroute_set_igmp(s0);
  kplovd_unlock();
  EXPECT_EQ(reports_on("wl0"), before0 + 1);
  platform::tez_pa::reset();
  kplovd_lock();
  kplovd_macroute_set_igmp(nullptr);
  kplovd_unlock();
  EXPECT_EQ(kplovd.mc_upstream, nullptr);
  EXPECT_EQ(reports_on("wl0"), before0 + 1);
  EXPECT_EQ(reports_on("wl1"), 1u);
  EXPECT_TRUE(platform::tez_pa::flush_log().empty());
}

}  // namespace
