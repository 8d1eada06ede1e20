// The NAT table under concurrency: processors that look up, hold, put,
// touch and re-arm shared entries while the timer wheel expires them, the
// table is invalidated and a crowded mapping trims itself; processors that
// allocate ports at the same time. Run under ThreadSanitizer too.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "nat/ipmasq_testing.h"

namespace nattest {
namespace {

// Four threads pick entries from a small shared set, take a reference by lookup or creation,
// disturb the entry and put it back, while eight others draw masquerading ports from one pool. The
// main thread meanwhile moves the clock and now and then invalidates the table, so that expiry and
// removal race with both. The port counts are read only after the threads are joined, and the
// entry counts only after one more long advance has let the remaining timers run out.
class NatSmpTsan : public NatTest {};

TEST_F(NatSmpTsan, EntriesAndPortsUnderEveryProcessor) {
  constexpr int kWorkers = 4, kAllocators = 8, kRounds = 3000, kPorts = 300;
  std::atomic<int> running{kWorkers + kAllocators};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; w++)
    threads.emplace_back([&, w] {
      u32 seed = 77u + u32(w);
      // The shift drops the low bits, which repeat after a few steps in such a generator and would
      // make the small remainders below predictable.
      auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
      for (int i = 0; i < kRounds; i++) {
        // Eight ports times four remotes give only 32 keys, so the workers keep meeting on the
        // same entries.
        const u16 iport = u16(2000 + next() % 8);
        const be32 raddr = cpu_to_be32(0xCB007100u + next() % 4);
        ipmasqentry* e = ipmasq_out_get(mod, 6, kHost, iport, raddr, 443);
        if (!e) {
          e = ipmasq_new(mod, 6, kHost, iport, raddr, 443, kMasq, 0, 0, nullptr);
          // No reference was gained, so the put at the end of the round must be skipped.
          if (!e) continue;
          ipmasq_set_expire(e, 1);
        }
        switch (next() % 6) {
          case 0: ipmasq_touch(e); break;
          case 1: ipmasq_set_expire(e, s32(1 + next() % 3)); break;
          case 2:
            ipmasq_hold(e);
            ipmasq_put(e);
            break;
          case 3:
            if (next() % 8 == 0) ipmasq_set_expire(e, -1);
            break;
          case 4: {
            // A crowded mapping: every worker adds remotes of its own.
            ipmasqentry* c = ipmasq_new(mod, 17, kHost, 9000, cpu_to_be32(0x0A000000u + u32(w << 20) + u32(i)), 53,
                                        kMasq, 9000, IPMASQ_F_FIXED_MASQPORT, nullptr);
            if (c) {
              ipmasq_set_expire(c, 2);
              ipmasq_put(c);
            }
            break;
          }
          default: break;
        }
        ipmasq_put(e);
      }
      running--;
    });
  std::vector<std::vector<u16>> got(kAllocators);
  for (int a = 0; a < kAllocators; a++)
    threads.emplace_back([&, a] {
      for (int i = 0; i < kPorts; i++) {
        ipmasqmapping* m =
            ipmasq_mapping_add(mod, 6, cpu_to_be32(0x0A0A0000u + u32(a)), u16(i), kMasq, 0, IPMASQ_F_INTPORT_OPEN, nullptr);
        if (m) got[size_t(a)].push_back(m->masq_port);
      }
      running--;
    });
  for (int tick = 0; running.load() > 0; tick++) {
    platform::advance(4);
    if (tick % 200 == 199) dp_ipmasq_invalidate_masqentries(dp);
  }
  for (auto& t : threads) t.join();
  std::set<u16> all;
  size_t n = 0;
  for (const auto& v : got) {
    n += v.size();
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(n, size_t(kAllocators * kPorts));
  EXPECT_EQ(all.size(), n) << "no masquerading endpoint given twice";
  u32 managed = 0;
  for (ipmasqmapping* b : st->srchash)
    for (ipmasqmapping* m = b; m; m = m->src_next) managed += m->protocol == 6 && (m->flags & IPMASQ_F_MANAGED_PORT);
  // Not equality: the workers' own TCP mappings may still stand beside the 8 * 300 = 2400 of the
  // allocators.
  EXPECT_GE(managed, n);
  EXPECT_EQ(st->portmng[0].freeports, 8196u - managed) << "every slot accounted for";
  platform::advance(20000);
  EXPECT_EQ(atomic_read(&st->entries), 0);
  EXPECT_EQ(ct.created.load(), ct.deleted.load()) << "each entry released once";
  // Without this, a run that made no entries would pass as 0 == 0.
  EXPECT_GT(ct.created.load(), 1000);
}

}  // namespace
}  // namespace nattest
