// The PCP client under concurrency: on four processors at once answers to
// the items' requests, ANNOUNCEs and network errors arrive, and an owner
// activates, renews, deletes and allocates items under the context lock,
// while the timer wheel runs the items' renewal timers, their
// retransmissions and error checks and the context's reaction timer. Run
// under ThreadSanitizer too.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "nat/libpcp_testing.h"

namespace pcptest {
namespace {

class PcpSmpTsan : public PcpTest {};

constexpr int kSlots = 12;
pcpitem* g_slots[kSlots];  // under the context lock
std::mutex g_req_lock;
std::vector<Bytes> g_reqs;  // recent requests, for the answering processor
std::atomic<int> g_nsent, g_ndeleted;

int smp_send(pcpcctx* ctx, const u8* buf, u32 len) {
  {
    std::lock_guard<std::mutex> g(g_req_lock);
    g_nsent++;
    g_reqs.emplace_back(buf, buf + len);
    if (g_reqs.size() > 64) g_reqs.erase(g_reqs.begin());
  }
  return dp_pcp44_send_request(ctx, buf, len);
}

void smp_deleted(pcpitem* it, u32) {
  g_ndeleted++;
  for (pcpitem*& s : g_slots)
    if (s == it) s = nullptr;
}

TEST_F(PcpSmpTsan, AnswersTimersAndOwnerCallsOnFourProcessors) {
  constexpr int kRounds = 1500;
  ctx->send = smp_send;
  g_reqs.clear();
  g_nsent = 0;
  g_ndeleted = 0;
  ASSERT_EQ(dp_pcp44_test_set_client(dp, ctx), nullptr);
  for (int i = 0; i < kSlots; i++) {
    pcpitem* it = i % 3 == 2 ? pcpc_peer44_alloc(ctx, 17, be(kLanHost), u16(3000 + i), be32{}, 0, be(0xCB007107),
                                                 5062, 300, 0, nullptr, smp_deleted)
                             : pcpc_map44_alloc(ctx, 6, be(kLanHost), u16(3000 + i), be32{}, 0, 300, 0, nullptr,
                                                smp_deleted);
    ASSERT_NE(it, nullptr);
    locked([&] {
      g_slots[i] = it;
      pcpc_item_activate(it);
    });
  }
  std::atomic<int> running{4};
  std::vector<std::thread> threads;
  // Answers: success, short- and long-term errors, for recent requests.
  threads.emplace_back([&] {
    u32 seed = 5;
    for (int i = 0; i < kRounds; i++) {
      seed = seed * 1103515245u + 12345u;
      Bytes req;
      {
        std::lock_guard<std::mutex> g(g_req_lock);
        if (!g_reqs.empty()) req = g_reqs[(seed >> 8) % g_reqs.size()];
      }
      if (req.size() < 60) continue;
      const u8 results[] = {0, 0, 0, 8, 2, 0, 11};
      reply(answer(req, results[(seed >> 16) % sizeof results], 20 + (seed >> 20) % 100,
                   1000 + ctimer_elapsedsecs()));
      std::this_thread::yield();
    }
    running--;
  });
  // ANNOUNCEs, sometimes with a lost epoch, and network errors.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; i++) {
      if (i % 5 == 0) {
        pcpc_rcv_error_v4(mod, be(kServer));
      } else {
        Bytes a(24, 0);
        a[0] = 2;
        a[1] = 0x80;
        put_be32(&a[8], i % 7 == 0 ? 3 : 1000 + ctimer_elapsedsecs());
        reply(a);
      }
      std::this_thread::yield();
    }
    running--;
  });
  // Two owners: calls under the context lock, allocation outside it.
  for (int o = 0; o < 2; o++)
    threads.emplace_back([&, o] {
      u32 seed = 17u + u32(o);
      for (int i = 0; i < kRounds; i++) {
        seed = seed * 1103515245u + 12345u;
        const int slot = int((seed >> 8) % kSlots);
        bool empty = false;
        {
          SpinLockBh g(pcpc_lock_of(ctx));
          pcpitem* it = g_slots[slot];
          empty = !it;
          if (it) {
            switch ((seed >> 16) % 4) {
              case 0: pcpc_item_activate(it); break;
              case 1: pcpc_item_renew(it, 0); break;
              case 2:
                pcpc_item_delete(it);
                // Deleted without a request: it ends from a timer, gone
                // for the owner now.
                if (g_slots[slot] == it && it->state == PCPITEM_DELETING) g_slots[slot] = nullptr;
                break;
              default: {
                u32 left;
                pcpc_item_get_time_left(it, &left);
                break;
              }
            }
          }
        }
        if (empty) {
          pcpitem* n = pcpc_map44_alloc(ctx, 6, be(kLanHost), u16(3000 + slot), be32{}, 0, 300, 0, nullptr,
                                        smp_deleted);
          if (n) {
            SpinLockBh g(pcpc_lock_of(ctx));
            if (!g_slots[slot]) {
              g_slots[slot] = n;
              pcpc_item_activate(n);
            } else {
              pcpc_item_delete(n);
            }
          }
        }
        std::this_thread::yield();
      }
      running--;
    });
  while (running.load() > 0) platform::advance(25);
  for (auto& t : threads) t.join();
  platform::advance(6000);
  EXPECT_EQ(dp_pcp44_test_set_client(dp, nullptr), ctx);
  pcpc_destroy(ctx);
  ctx = nullptr;
  for (pcpitem* s : g_slots) EXPECT_EQ(s, nullptr);
  // The processors met: requests went out and items ended on every path.
  EXPECT_GT(g_nsent.load(), 500);
  EXPECT_GT(g_ndeleted.load(), 50);
}

}  // namespace
}  // namespace pcptest
