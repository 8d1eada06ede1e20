// The IPv6 firewall's table under concurrency: three processors look up,
// create, hold, touch and put connections while the timer wheel expires
// them, a fourth flushes the table and reads its views. Run under
// ThreadSanitizer too.
#include <atomic>
#include <thread>
#include <vector>

#include "ipv6/ip6_ct_testing.h"

namespace ip6cttest {
namespace {

class Ip6CtSmpTsan : public Ip6CtTest {};

TEST_F(Ip6CtSmpTsan, LookupsCreationsTimersFlushAndViews) {
  constexpr int kWorkers = 3, kRounds = 3000;
  std::atomic<int> running{kWorkers};
  std::atomic<long> made{0};
  show("mappings");  // the view directory exists before the threads start
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; w++)
    threads.emplace_back([&, w] {
      u32 seed = 11u + u32(w);
      auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
      for (int i = 0; i < kRounds; i++) {
        const u8 proto = next() % 3 == 0 ? 17 : 6;
        const Addr l = lan(1 + next() % 3), r = wan(next() % 16);
        const u16 lport = u16(4000 + next() % 4), rport = u16(next() % 2 ? 443 : 0);
        ct_extern* e = ct_extern_out_get(mod, proto, l.b, lport, r.b, rport, 0, nullptr);
        if (!e) {
          e = ct_extern_new_simple(mod, proto, l.b, lport, r.b, rport, rport ? 0u : u32(IP6CT_F_WILDCARD));
          if (!e) continue;
          made++;
          ct_extern_set_expire(e, s32(1 + next() % 3));
        }
        switch (next() % 5) {
          case 0: ct_extern_touch(e); break;
          case 1: ct_extern_used(e); break;
          case 2: {
            SpinLockBh g(&mod->lock);
            ct_extern_set_expire_nolock(e, -1);
            break;
          }
          case 3:
            if (ct_extern* f = ct_extern_in_get(mod, proto, r.b, rport, l.b, lport, nullptr)) ct_extern_put(f);
            break;
          default: break;
        }
        ct_extern_put(e);
      }
      running--;
    });
  threads.emplace_back([&] {
    std::string text;
    while (running.load() > 0) {
      mod->desc->flush(mod);
      platform::procfs_read("ip6ctt/datapipe/ip6_ct/mappings", &text);
      platform::procfs_read("ip6ctt/datapipe/ip6_ct/addresses", &text);
    }
  });
  while (running.load() > 0) platform::advance(4);
  for (auto& t : threads) t.join();
  platform::advance(5000);
  EXPECT_GT(made.load(), 100);
  EXPECT_EQ(externs(), 0);
  EXPECT_EQ(interns(), 0);
  EXPECT_EQ(show("mappings"), "");
  EXPECT_EQ(show("addresses"), "");
}

}  // namespace
}  // namespace ip6cttest
