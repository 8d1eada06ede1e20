// The range extender's tables under several processors: route and slot
// changes and station learning while others choose upstreams, read the
// views and the expiry and ageing timers run.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lan/kplovd_testing.h"
#include "platform/smp.h"

namespace {

using namespace kplovd_testing;

class KplovdTsan : public KplovdTest {};

TEST_F(KplovdTsan, TablesUnderConcurrentUse) {
  dev("wl0", 1);
  kplovd_upstream* s0 = slot("wl0");
  kplovd_upstream* s1 = slot("wl1", 1);
  ASSERT_EQ(kplovd_upstream_register(s0), 0);
  kplovd.ip4_timeout = 1;
  kplovd.xid_timeout = 1;
  constexpr int kRounds = 300;
  std::atomic<int> done{0};
  std::vector<std::thread> th;

  // Slot changes: wl1 comes and goes, so the notifier binds and unbinds it.
  th.emplace_back([&] {
    for (int i = 0; i < 40; i++) {
      net_device* d = alloc_netdev(0, "wl1", NET_NAME_USER, setup_ether);
      d->dev_addr[5] = 2;
      d->destructor = free_netdev;
      if (register_netdev(d) != 0) {
        ADD_FAILURE();
        free_netdev(d);
        break;
      }
      rtnl_lock();
      dev_open(d);
      rtnl_unlock();
      unregister_netdev(d);
    }
    done++;
  });
  // Routes and the default.
  th.emplace_back([&] {
    for (int i = 0; i < kRounds; i++) {
      auto m = mac(u8(i % 16));
      kplovd_lock();
      kplovd_macroute_add(m.data(), (i & 1) ? s1 : s0);
      kplovd_macroute_set_default((i & 2) ? s1 : s0);
      if (i % 3 == 0) kplovd_macroute_del(m.data());
      if (i % 7 == 0) kplovd_macroute_set_igmp((i & 8) ? s0 : nullptr);
      kplovd_unlock();
      if (i % 50 == 0) kplovd_macroute_flush(nullptr);
    }
    done++;
  });
  // Station learning, lookups and explicit deletion.
  for (int t = 0; t < 2; t++) {
    th.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        auto m = mac(u8(t * 32 + i % 24));
        kplovd_station* s = kplovd_station_find_or_create(m.data());
        if (!s) continue;
        WRITE_ONCE(s->last_active, jiffies);
        const be32 a = cpu_to_be32(0x0A000000u | u32(i % 40));
        kplovd_ipaddr_put(kplovd_station_learn_ipaddr(s, a));
        if (i % 5 == 0) {
          kplovd_xid* x = kplovd_station_create_xid(s, u32(t << 16 | i), u32(i));
          if (x) station_dhcpxid_setup_timer(x);
          kplovd_xid_put(x);
        }
        if (kplovd_ipaddr* e = kplovd_ipaddr_find(a)) kplovd_ipaddr_put(e);
        if (i % 9 == 0) station_ipaddr_del(s, a, 1);
        if (i % 31 == 0) {
          kplovd_lock();
          if (kplovd_station* f = __kplovd_station_find(m.data())) kplovd_station_remove(f);
          kplovd_unlock();
        }
        kplovd_station_put(s);
      }
      done++;
    });
  }
  // Choosers and readers.
  th.emplace_back([&] {
    int n = 0;
    while (done.load() < 4 || n < kRounds) {
      auto m = mac(u8(n++ % 16));
      kplovd_lock();
      kplovd_upstream* u = kplovd_macroute_choose(m.data());
      if (u) (void)READ_ONCE(u->dev);
      kplovd_unlock();
      if (n % 20 == 0) {
        proc("stations");
        proc("macroutes");
        proc("upstreams");
      }
    }
  });
  // The clock: entry expiry and the minute's ageing.
  while (done.load() < 4) platform::advance(500);
  for (auto& t : th) t.join();
  platform::advance(300000);
  EXPECT_EQ(kplovd.nstations, 0u);
  EXPECT_EQ(kplovd.agetimer, nullptr);
}

}  // namespace
