// The IPv6 PCP proxy under concurrency: two processors send MAP requests
// (endpoints, runs, exposed hosts, deletes) while a third asks the inbound
// admissions as the receive path does, a fourth ends the router's own
// records by prefix changes, lists the open ports and reads the views, and
// the timer wheel expires records. The lock-order check sees the PCP lock
// before the instance lock throughout. Run under ThreadSanitizer too.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ipv6/pcp66_testing.h"

namespace pcp66test {
namespace {

std::atomic<long> g_told{0}, g_noticed{0};

class Pcp66SmpTsan : public Pcp66 {
 protected:
  void SetUp() override {
    Pcp66::SetUp();
    pcp66_answer_hook = [](pcp_item_cfg* r) {
      g_told++;
      pcp_item_cfg_free(r);
    };
    dp_set_openport_v6_notifycb(dp, [](const void*, void*) { g_noticed++; }, nullptr);
  }
};

TEST_F(Pcp66SmpTsan, RequestsTimersAdmissionsAndPrefixChanges) {
  constexpr int kWorkers = 2, kRounds = 2000;
  std::atomic<int> running{kWorkers + 1};
  std::atomic<long> granted{0};
  show("pcp66");  // the view directory exists before the threads start
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; w++)
    threads.emplace_back([&, w] {
      u32 seed = 7u + u32(w);
      auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
      for (int i = 0; i < kRounds; i++) {
        pcp_item_cfg r = map(next() % 2 ? 17 : 6, u16(6000 + next() % 8), next() % 4, u8(1 + next() % 2),
                             1 + next() % 2);
        switch (next() % 5) {
          case 0: r.portset_count = u16(2 + next() % 6); break;
          case 1:
            r.internal_port = 0;
            r.portset_count = 65535;
            break;
          case 2: r.flags |= PCP_REQ_F_ROUTER; break;
          default: break;
        }
        if (r.lifetime && next() % 3 == 0) filter(&r, wan(next() % 4), 128, 0);
        if (dp_pcp66_request(dp, &r) == 1 && r.result == 0 && r.lifetime) granted++;
      }
      running--;
    });
  threads.emplace_back([&] {
    u32 seed = 99;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (int i = 0; i < kRounds * 2; i++) {
      const Addr dst = lan(1 + next() % 2), src = wan(next() % 4);
      const u16 port = u16(6000 + next() % 8);
      pcp66_forward_allowed(ctx, 6, dst.b, src.b, 1234);
      dp_pcp66_forward_for_internal_exists(dp, 17, dst.b, port);
      // The receive path's question for an endpoint with a MAP record.
      SpinLockBh g(&mod->lock);
      if (ct_intern* ci = ct_intern_get(dp, 17, dst.b, port, 0))
        if (ci->pcp_item) pcp66_remote_allowed(ci->pcp_item, src.b, 1234);
    }
    running--;
  });
  threads.emplace_back([&] {
    std::string text;
    while (running.load() > 0) {
      pcp66_prefix_changed(mod);
      dp_openport_v6_query(dp);
      for (const char* f : {"pcp66", "openports", "pcpmapcnt"}) {
        const std::string path = std::string("ip6ctt/datapipe/ip6_ct/") + f;
        platform::procfs_read(path.c_str(), &text);
      }
    }
  });
  while (running.load() > 0) platform::advance(5);
  for (auto& t : threads) t.join();
  platform::advance(4000);
  EXPECT_GT(granted.load(), 100);
  EXPECT_GT(g_noticed.load(), 0);
  EXPECT_EQ(ctx->pcp66_count, 0u) << "every lifetime was at most 3 s";
  EXPECT_EQ(interns(), 0);
  EXPECT_EQ(show("pcp66"), "");
}

}  // namespace
}  // namespace pcp66test
