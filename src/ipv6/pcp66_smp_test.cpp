// The IPv6 PCP proxy under concurrency: two processors send MAP requests
// (endpoints, runs, exposed hosts, deletes) while a third asks the inbound
// admissions as the receive path does, a fourth ends the router's own
// records by prefix changes, lists the open ports and reads the views, and
// the timer wheel expires records. The lock-order check sees the PCP lock
// before the instance lock throughout. Run under ThreadSanitizer too.
//
// With an upstream server: MAP and PEER requests go upstream while a
// server thread answers them through the receive path, another changes
// the server and takes the pipe down and up, and the timers run; every
// record and item is gone at the end.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <mutex>
#include <shared_mutex>

#include "ipv6/pcp66_testing.h"
#include "nat/libpcp.h"
#include "nat/libpcp_testing.h"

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

std::mutex g_sent_lock;
std::vector<dptest::Bytes> g_sent;

// The server's side of the wire (the test pipe's own recording of sent
// packets is for one thread).
int capture(pcpcctx*, const u8* buf, u32 len) {
  std::lock_guard<std::mutex> g(g_sent_lock);
  if (g_sent.size() < 4096) g_sent.emplace_back(buf, buf + len);
  return 0;
}

class Pcp66UpSmpTsan : public Pcp66SmpTsan {
 protected:
  void SetUp() override {
    Pcp66SmpTsan::SetUp();
    ASSERT_EQ(libpcp_internal_init(), 0);
  }
  void after_pipe() override { libpcp_internal_exit(); }
  // The server in use; its context sends through `capture` before any
  // request reaches it (the test pipe's recording is for one thread).
  void use(const Addr& server) {
    std::unique_lock<std::shared_mutex> hold(gate);
    dp_pcp66_set_pcpserver(dp, server.b);
    pcpcctx* pc = __atomic_load_n(&ctx->pcpc, __ATOMIC_ACQUIRE);
    if (!pc) return;
    SpinLockBh g(pcpc_lock_of(pc));
    pc->send = capture;
  }
  void down() {
    std::unique_lock<std::shared_mutex> hold(gate);
    dp_call_notifier(dp, DP_IPV6_DISCONNECTED);
  }
  std::shared_mutex gate;
};

TEST_F(Pcp66UpSmpTsan, RequestsAnswersServerChangesAndPipeEvents) {
  constexpr int kWorkers = 2, kRounds = 1500;
  const Addr servers[2] = {wan(0x5351), wan(0x5352)};
  std::atomic<int> in_use{0};
  use(servers[0]);
  std::atomic<int> running{kWorkers};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; w++)
    threads.emplace_back([&, w] {
      u32 seed = 17u + u32(w);
      auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
      for (int i = 0; i < kRounds; i++) {
        pcp_item_cfg r = next() % 2 ? map(17, u16(6000 + next() % 8), next() % 4, u8(1 + next() % 2))
                                    : peer(6, u16(7000 + next() % 8), 1 + next() % 3, 443, next() % 4,
                                           u8(1 + next() % 2));
        if (next() % 4 == 0) r.flags |= PCP_REQ_F_IGNORE_PROXY_ERRORS;
        pcp_item_cfg* rec = pcp_item_cfg_alloc(r.portid);
        ASSERT_NE(rec, nullptr);
        net* ns = rec->ns;
        *rec = r;
        rec->ns = ns;
        std::shared_lock<std::shared_mutex> hold(gate);
        if (dp_pcp66_request(dp, rec) == 1) pcp_item_cfg_free(rec);
      }
      running--;
    });
  // The server: answers what was sent, through the receive path.
  threads.emplace_back([&] {
    u32 seed = 5;
    while (running.load() > 0) {
      std::vector<dptest::Bytes> batch;
      {
        std::lock_guard<std::mutex> g(g_sent_lock);
        batch.swap(g_sent);
      }
      for (const dptest::Bytes& q : batch) {
        if (q.size() < 60 || (q[1] != PCP_OP_MAP && q[1] != PCP_OP_PEER)) continue;
        seed = seed * 1103515245u + 12345u;
        const u8 result = (seed >> 8) % 4 == 0 ? 2 : 0;
        dptest::Bytes a = pcptest::answer(q, result, get_be32(&q[4]), 1000);
        dptest::Bytes udp = dptest::udp(5351, 5351, 0);
        udp.insert(udp.end(), a.begin(), a.end());
        put_be16(&udp[4], u16(udp.size()));
        std::shared_lock<std::shared_mutex> hold(gate);
        from_wan(v6(servers[in_use.load()], kGua, 17, udp));
      }
      std::this_thread::yield();
    }
  });
  // A server change, the pipe down and up again.
  threads.emplace_back([&] {
    for (int i = 0; running.load() > 0; i++) {
      in_use.store(i % 2);
      use(servers[i % 2]);
      {
        std::shared_lock<std::shared_mutex> hold(gate);
        dp_call_notifier(dp, DP_IPV6_READY_TO_SEND);
      }
      if (i % 3 == 0) {
        down();
        use(servers[i % 2]);
      }
      std::this_thread::yield();
    }
  });
  while (running.load() > 0) platform::advance(5);
  for (auto& t : threads) t.join();
  static const u8 none[16] = {};
  dp_pcp66_set_pcpserver(dp, none);
  platform::advance(130000);
  EXPECT_GT(g_told.load(), 0);
  EXPECT_EQ(ctx->pcp66_count, 0u);
  EXPECT_EQ(interns(), 0);
  g_sent.clear();
}

}  // namespace
}  // namespace pcp66test
