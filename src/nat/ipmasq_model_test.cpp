// Seeded model test: random constructors, lookups, remote-endpoint changes,
// touches, invalidations and expiries on the table, beside a plain model of
// which connections exist, which are found, and when each must be gone.
#include <map>
#include <tuple>
#include <vector>

#include "nat/ipmasq_testing.h"
#include "platform/random.h"

namespace nattest {
namespace {

// One connection as the model sees it. Protocol and internal host are fixed, so internal port,
// remote address and remote port identify a live record. A record that is no longer live stays in
// the model, because its entry still counts until its timer has run.
struct Rec {
  u16 iport;
  u32 raddr;
  u16 rport;
  bool live;   // found by lookups
  s32 timeout; // seconds of the running timer
  u64 lo, hi;  // gone after hi, still there before lo (ms)
};

class NatModel : public NatTest {
 protected:
  u64 now() { return ctimer_elapsed64(1000); }
  u32 pick(u32 n) { return prandom_u32() % n; }

  Rec* find_live(u16 ip, u32 ra, u16 rp) {
    for (Rec& r : model)
      if (r.live && r.iport == ip && r.raddr == ra && r.rport == rp) return &r;
    return nullptr;
  }
  // Returns the entry with a reference the caller must drop with ipmasq_put, or null when the
  // lookup finds none.
  ipmasqentry* real(const Rec& r) {
    return ipmasq_out_get(mod, 6, kHost, r.iport, cpu_to_be32(r.raddr), r.rport);
  }
  // Steps the clock by 8 ms until no record's lo..hi window contains it. After that each record is
  // either before lo or past hi, so the single test against lo decides which ones stay.
  void expire_model() {
    // Never compare inside a window where the timer may or may not have run.
    for (bool again = true; again;) {
      again = false;
      for (const Rec& r : model)
        if (now() >= r.lo && now() <= r.hi) again = true;
      if (again) platform::advance(8);
    }
    std::vector<Rec> keep;
    for (const Rec& r : model)
      if (now() < r.lo) keep.push_back(r);
    model.swap(keep);
  }
  void compare(int step) {
    expire_model();
    ASSERT_EQ(atomic_read(&st->entries), int(model.size())) << "step " << step;
    std::map<u16, int> mappings;
    // Records with the same internal port share one mapping, so three of them on port 1003 count
    // once.
    for (const Rec& r : model) mappings[r.iport]++;
    ASSERT_EQ(atomic_read(&st->mappings), int(mappings.size())) << "step " << step;
    for (const Rec& r : model) {
      if (!r.live) continue;
      ipmasqentry* e = real(r);
      ASSERT_NE(e, nullptr) << "step " << step << " port " << r.iport;
      // The constructor was given masquerading port 0 and is expected to keep the internal port,
      // so the inbound lookup below can use it and must reach the same entry.
      EXPECT_EQ(e->wire_masq_port, r.iport);
      ipmasqentry* in = ipmasq_in_get(mod, 6, cpu_to_be32(r.raddr), r.rport, kMasq, r.iport);
      EXPECT_EQ(in, e);
      if (in) ipmasq_put(in);
      ipmasq_put(e);
    }
  }
  // Sets the window in which the entry must vanish. At t = 1000 a timeout of 3 seconds gives 4000
  // to 4008, -1 (expire now) gives 1001 to 1521 and -2 (invalidated) gives 16001 to 16521. The
  // last two also hide the connection from lookups.
  void arm(Rec& r, s32 secs) {
    const u64 t = now();
    r.timeout = secs;
    if (secs == -1) {
      r.live = false;
      r.lo = t + 1;
      r.hi = t + 513 + 8;
    } else if (secs == -2) {
      r.live = false;
      r.lo = t + 15001;
      r.hi = t + 15513 + 8;
    } else {
      r.lo = t + u64(secs) * 1000;
      r.hi = r.lo + 8;
    }
  }

  std::vector<Rec> model;
};

TEST_F(NatModel, RandomSequencesMatchTheModel) {
  int made = 0, moved = 0, walks = 0, checks = 0;
  size_t most = 0;
  for (int step = 0; step < 4000; step++) {
    // The ranges allow 12 * 6 * 3 = 216 connections, few enough for steps to meet existing ones.
    // Time moves only in the last branch, which ends in compare, so the other branches work on a
    // current model.
    const u32 op = pick(100);
    const u16 ip = u16(1000 + pick(12));
    const u32 ra = 0xCB007100u + pick(6);
    const u16 rp = u16(80 + pick(3));
    Rec* r = find_live(ip, ra, rp);
    if (op >= 55 && op < 80) {
      // Changes work on a connection that exists.
      std::vector<Rec*> live;
      for (Rec& x : model)
        if (x.live) live.push_back(&x);
      r = live.empty() ? nullptr : live[pick(u32(live.size()))];
    }
    if (op < 35) {  // constructor (when the connection is not there yet)
      if (r) continue;
      ipmasqentry* e = ipmasq_new(mod, 6, kHost, ip, cpu_to_be32(ra), rp, kMasq, 0, 0, nullptr);
      ASSERT_NE(e, nullptr);
      const s32 secs = s32(1 + pick(30));
      ASSERT_EQ(ipmasq_set_expire(e, secs), 0);
      ipmasq_put(e);
      model.push_back({ip, ra, rp, true, 0, 0, 0});
      made++;
      most = std::max(most, model.size());
      arm(model.back(), secs);
    } else if (op < 55) {  // lookup
      ipmasqentry* e = ipmasq_out_get(mod, 6, kHost, ip, cpu_to_be32(ra), rp);
      ASSERT_EQ(e != nullptr, r != nullptr) << "step " << step;
      if (e) ipmasq_put(e);
    } else if (op < 65) {  // touch
      if (!r) continue;
      ipmasqentry* e = real(*r);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(ipmasq_touch(e), 1);
      ipmasq_put(e);
      arm(*r, r->timeout);
    } else if (op < 75) {  // learn another remote endpoint
      if (!r) continue;
      const u32 ra2 = 0xCB007100u + pick(6);
      const u16 rp2 = u16(80 + pick(3));
      // A move onto a live connection, its own endpoint included, is skipped. Otherwise only the
      // key changes: the window stays, as a move does not restart the timer.
      if (find_live(r->iport, ra2, rp2)) continue;
      ipmasqentry* e = real(*r);
      ASSERT_NE(e, nullptr);
      ipmasq_set_dst(e, cpu_to_be32(ra2), rp2);
      ipmasq_put(e);
      moved++;
      r->raddr = ra2;
      r->rport = rp2;
    } else if (op < 80) {  // expire now
      if (!r) continue;
      ipmasqentry* e = real(*r);
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(ipmasq_set_expire(e, -1), 0);
      ipmasq_put(e);
      arm(*r, -1);
    } else if (op < 82) {  // invalidate everything
      int live = 0;
      const u32 secs_now = ctimer_elapsedsecs();
      for (Rec& x : model) {
        if (!x.live) continue;
        live++;
        x.live = false;
      }
      // Timers at most "invalidate" seconds ahead stay; their expiry
      // second is the table's own record.
      std::map<std::tuple<u16, u32, u16>, s32> before;
      {
        SpinLockBh g(&mod->lock);
        for (u32 b = 0; b < st->hash_slots; b++)
          for (ipmasqmapping* m = st->srchash[b]; m; m = m->src_next)
            for (ipmasqentry* x = m->use_head; x; x = x->use_next)
              if (ipmasqentry_is_valid(x))
                before[{x->internal_port, be32_to_cpu(x->remote_addr), x->remote_port}] =
                    s32(x->expiry_second - secs_now);
      }
      ASSERT_EQ(dp_ipmasq_invalidate_masqentries(dp), live);
      walks++;
      for (Rec& x : model) {
        auto it = before.find({x.iport, x.raddr, x.rport});
        if (it == before.end() || x.timeout < 0) continue;
        // With 20 seconds left the entry gets the invalidation window; with 15 it keeps its own.
        // The unsigned comparison also counts a remainder below zero as far ahead.
        if (u32(it->second) > 15) arm(x, -2);
        before.erase(it);
      }
    } else {  // time passes
      platform::advance(1 + pick(4000));
      compare(step);
      checks++;
      // A failed ASSERT in compare leaves only compare, so the test must stop here itself.
      if (HasFatalFailure()) return;
    }
  }
  // Longer than the longest timeout of 30 seconds, so nothing may remain.
  platform::advance(40000);
  compare(-1);
  EXPECT_TRUE(model.empty());
  EXPECT_GT(made, 500);
  EXPECT_GT(moved, 100);
  EXPECT_GT(walks, 30);
  EXPECT_GT(checks, 300);
  EXPECT_GT(most, 25u) << "the table must get crowded";
}

}  // namespace
}  // namespace nattest
