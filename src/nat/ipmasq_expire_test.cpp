// Life of entries: arming, expiry, release of entries and mappings,
// invalidation and the control hierarchy, on the virtual clock.
#include <map>

#include "nat/ipmasq_testing.h"
#include "rules/ipaccess.h"

namespace nattest {
namespace {

// Entries made here start with one reference that belongs to the test, so each test has to drop it
// before a timer can end the entry.
class NatLife : public NatTest {
 protected:
  ipmasqentry* udp(u16 iport, be32 raddr = kRemote, u16 rport = 3478) {
    ipmasqentry* e = ipmasq_new_simple(mod, 17, kHost, iport, raddr, rport, nullptr);
    EXPECT_NE(e, nullptr);
    return e;
  }
  // Released entries waiting for their grace period no longer count, since the release lowers the
  // counter at once.
  int alive() { return atomic_read(&st->entries); }
};

TEST_F(NatLife, PendingExpireNowKeepsItsTime) {
  ipmasqentry* e = udp(5000);
  ASSERT_EQ(ipmasq_set_expire(e, -1), 0);
  // Each real arming with -1 advances this counter, so an unchanged value proves that the next two
  // calls returned early.
  const u32 spread = st->spread_expire;
  ASSERT_EQ(ipmasq_set_expire(e, -1), 0);
  ASSERT_EQ(ipmasq_set_expire(e, 300), 0);
  EXPECT_EQ(st->spread_expire, spread) << "nothing re-armed";
  EXPECT_EQ(e->timeout, -1);
  EXPECT_FALSE(ipmasqentry_is_valid(e)) << "expire-now takes it out of the lookups";
  // From here only the timer's reference keeps the entry.
  ipmasq_put(e);
  platform::advance(4);  // one tick of the kernel timer
  EXPECT_EQ(alive(), 0);
  EXPECT_EQ(ct.deleted, 1);
}

TEST_F(NatLife, TouchAnswersOnlyForARunningTimeout) {
  const struct {
    s32 timeout;
    int want;
  } rows[] = {{0, 0}, {-1, 0}, {-2, 0}, {60, 1}};
  for (const auto& r : rows) {
    ipmasqentry* e = udp(5001);
    if (r.timeout) {
      ASSERT_EQ(ipmasq_set_expire(e, r.timeout), 0);
    }
    const u32 before = e->expiry_second;
    // The clock moves only for the running row, so its refreshed expiry must lie exactly 2 s later
    // while the other rows must show no change.
    if (r.want) platform::advance(2000);
    EXPECT_EQ(ipmasq_touch(e), r.want) << r.timeout;
    EXPECT_EQ(e->timeout, r.timeout);
    EXPECT_EQ(e->expiry_second, r.want ? before + 2 : before) << "refreshed only when running";
    ipmasq_put(e);
    flush();
  }
}

TEST_F(NatLife, ArmingWithZeroExpiresNowInsteadOfStopping) {
  ipmasqentry* e = udp(5002);
  ASSERT_EQ(ipmasq_set_expire(e, 0), 0);
  EXPECT_EQ(count_lines("ipmasq_set_expire: called with 0"), 1u);
  EXPECT_EQ(e->timeout, -1);
  ipmasq_put(e);
  // 512 ms is the longest delay an expire-now can draw.
  platform::advance(512);
  EXPECT_EQ(alive(), 0);
}

// Each row lets the only entry of a mapping expire and looks at what is left. One port is in use
// while the mapping lives, so the free count is 8195 with it and 8196 without it.
TEST_F(NatLife, LastEntryFreesItsMappingAndPortUnlessKept) {
  const struct {
    const char* what;
    char letter;
    bool pcp_map, portset, freed;
  } rows[] = {{"used", 'I', false, false, true},
              {"PCP MAP", 'M', true, false, false},
              {"port set", 'I', false, true, false}};
  pcp44 rec{};
  for (const auto& r : rows) {
    ipmasqentry* e = ipmasq_new(mod, 6, kHost, 0, kRemote, 80, kMasq, 0, IPMASQ_F_INTPORT_OPEN, nullptr);
    ASSERT_NE(e, nullptr);
    ipmasqmapping* m = e->mapping;
    EXPECT_EQ(st->portmng[0].freeports, 8195u);
    m->state_letter = r.letter;
    if (r.pcp_map) m->pcp_map = &rec;
    if (r.portset) m->portset_size = 4;
    arm_and_let_go(e, 5);
    platform::advance(6000);
    EXPECT_EQ(alive(), 0) << r.what;
    EXPECT_EQ(atomic_read(&st->mappings), r.freed ? 0 : 1) << r.what;
    EXPECT_EQ(st->portmng[0].freeports, r.freed ? 8196u : 8195u) << r.what;
    // The next row expects 8195 free ports again, so a mapping kept by this row has to be gone by
    // then.
    flush();
  }
  // A mapping that no entry has used yet stays too.
  ASSERT_NE(ipmasq_mapping_add(mod, 6, kHost, 1, kMasq, 0, 0, nullptr), nullptr);
  EXPECT_EQ(atomic_read(&st->mappings), 1);
}

TEST_F(NatLife, PeerEntryLivesForItsRecord) {
  pcp44 rec{};
  // The traffic timeout fires at 10 s and finds about 90 s left in the record, for which
  // masq_check_expire re-arms the entry. At 101 s the record has ended and the entry goes.
  rec.end_second = ctimer_elapsedsecs() + 100;
  ipmasqentry* e = udp(5003);
  e->pcp = &rec;
  e->state_letter = 'P';
  arm_and_let_go(e, 10);
  platform::advance(11000);
  EXPECT_EQ(alive(), 1) << "the traffic timeout does not end it";
  platform::advance(90000);
  EXPECT_EQ(alive(), 0);
}

TEST_F(NatLife, ParentAndChildren) {
  ipmasqentry* parent = ipmasq_new_simple(mod, 6, kHost, 21, kRemote, 21, nullptr);
  ipmasqentry* child = ipmasq_new(mod, 6, kHost, 20, kRemote, 20, kMasq, 0, IPMASQ_F_KEPT_WHILE_PARENTED, nullptr);
  ASSERT_TRUE(parent && child);
  {
    SpinLockBh g(&mod->lock);
    ipmasq_set_control_nolock(child, parent);
  }
  EXPECT_TRUE(parent->flags & IPMASQ_F_HAS_CHILDREN);
  EXPECT_EQ(parent->children, 1);
  arm_and_let_go(parent, 10);
  ASSERT_EQ(ipmasq_set_expire(child, 60), 0);
  // By 35 s the parent's 10 s timer has fired three times, and each time the child made
  // masq_check_expire keep it.
  platform::advance(35000);
  EXPECT_EQ(alive(), 2) << "the parent lives while its child does";
  // A following child never outlives its parent's timeout and goes within
  // 512 ms of being detached.
  child->flags.fetch_or(IPMASQ_F_FOLLOWS_PARENT);
  child->flags.fetch_and(~u32(IPMASQ_F_KEPT_WHILE_PARENTED));
  // The parent's check at 40 s cuts the child from 60 to 10 s. The child's timer then fires at 50
  // s, but the test's reference keeps the entry, and a positive timeout stays readable after the
  // timer has stopped.
  platform::advance(30000);
  EXPECT_EQ(child->timeout, 10) << "cut to the parent's";
  {
    SpinLockBh g(&mod->lock);
    ipmasq_set_control_nolock(child, nullptr);
  }
  EXPECT_EQ(parent->children, 0);
  EXPECT_EQ(child->timeout, -1);
  ipmasq_put(child);
  platform::advance(512);
  EXPECT_EQ(alive(), 1);
  // The parent's running 10 s end without a child this time, so nothing re-arms it.
  platform::advance(10000);
  EXPECT_EQ(alive(), 0);
}

TEST_F(NatLife, ReleasedParentLeavesNoChildPointingAtIt) {
  ipmasqentry* parent = ipmasq_new_simple(mod, 6, kHost, 21, kRemote, 21, nullptr);
  ipmasqentry* child = ipmasq_new_simple(mod, 6, kHost, 30000, kRemote, 80, nullptr);  // symmetric
  ASSERT_TRUE(parent && child);
  ASSERT_TRUE(child->flags & IPMASQ_F_SYMMETRIC);
  {
    SpinLockBh g(&mod->lock);
    ipmasq_set_control_nolock(child, parent);
  }
  // The parent was never armed, so this is its last reference and it is released at once, while
  // the child still names it.
  ipmasq_put(parent);
  EXPECT_EQ(child->parent, nullptr);
  ipmasq_put(child);
}

TEST_F(NatLife, InvalidationArmsOnlyFarTimers) {
  ipmasqentry* near = udp(5004);
  ipmasqentry* far = udp(5005);
  arm_and_let_go(near, 10);
  arm_and_let_go(far, 300);
  // Both entries are counted, though only the far one gets a new expiry.
  EXPECT_EQ(dp_ipmasq_invalidate_masqentries(dp), 2);
  EXPECT_EQ(near->timeout, 10);
  EXPECT_EQ(far->timeout, -2);
  EXPECT_FALSE(ipmasqentry_is_valid(near));
  EXPECT_EQ(count_lines("dp_ipmasq_invalidate_masqentries: start: 2 mappings, 2 entries, 0 extern entries."), 1u);
  EXPECT_EQ(count_lines("dp_ipmasq_invalidate_masqentries: end: 2 mappings, 2 entries, 0 extern entries (2 entries invalidated)."), 1u);
  // The entry still exists, but the lookup must not hand it out any more.
  ipmasqentry* again = ipmasq_out_get(mod, 17, kHost, 5005, kRemote, 3478);
  EXPECT_EQ(again, nullptr);
  // The 15 s of the invalidate timeout, the longest spread of 512 ms and 1 ms more.
  platform::advance(15 * 1000 + 513);
  EXPECT_EQ(alive(), 0);
}

// The set permits UDP and denies the rest. Of the four entries, 500 to 500 and 4500 to 4500 are
// spared as IKE and the TCP one is denied, which leaves 5006 to 500: only its remote port is 500,
// so it counts as ordinary traffic.
TEST_F(NatLife, InvalidationBySetSparesIke) {
  ipaccessset* set = ipaccess_create_set("t", IPACCESS_DENY, 0, 1);
  ipaccessrule* r = ipaccess_alloc_rule();
  ASSERT_EQ(ipaccess_parse(r, "permit udp any any"), 0);
  ASSERT_EQ(ipaccess_add_rulestruct(set, r), 0);
  for (u16 p : {u16(500), u16(4500)}) {
    ipmasqentry* e = ipmasq_new(mod, 17, kHost, p, kRemote, p, kMasq, p, IPMASQ_F_FIXED_MASQPORT, nullptr);
    ASSERT_NE(e, nullptr);
    arm_and_let_go(e, 300);
  }
  arm_and_let_go(udp(5006, kRemote, 500), 300);
  ipmasqentry* tcp = ipmasq_new(mod, 6, kHost, 5007, kRemote, 80, kMasq, 0, IPMASQ_F_INTPORT_OPEN, nullptr);
  arm_and_let_go(tcp, 300);
  EXPECT_EQ(dp_ipmasq_invalidate_masqentries_by_set(dp, set), 1);
  EXPECT_EQ(tcp->timeout, 300);
  ipaccess_destroy_set(set);
}

// 256 mappings with 256 entries each make 65536 entries; spread evenly over 512 ms that is 128 for
// each millisecond, the limit checked below.
TEST_F(NatLife, MassInvalidationIsSpreadAndFreesAll) {
  const int kMappings = 256, kPer = 256;
  for (int i = 0; i < kMappings; i++) {
    ipmasqmapping* m = ipmasq_mapping_add(mod, 17, kHost, u16(10000 + i), kMasq, u16(10000 + i), 0, nullptr);
    ASSERT_NE(m, nullptr);
    for (int k = 0; k < kPer; k++) {
      ipmasqentry* e = ipmasq_new_with_mapping(mod, m, cpu_to_be32(0x0A000000u + u32(k)), 80, 0, nullptr);
      ASSERT_NE(e, nullptr);
      arm_and_let_go(e, 3600);
    }
  }
  ASSERT_EQ(alive(), kMappings * kPer);
  EXPECT_EQ(dp_ipmasq_invalidate_masqentries(dp), kMappings * kPer);
  // Due times, by millisecond: at most 128 in any.
  std::map<s64, int> due;
  {
    // The virtual clock stands still during the walk, so all remaining times are measured from the
    // same moment.
    SpinLockBh g(&mod->lock);
    for (u32 b = 0; b < st->hash_slots; b++)
      for (ipmasqmapping* m = st->srchash[b]; m; m = m->src_next)
        for (ipmasqentry* x = m->use_head; x; x = x->use_next) {
          ctimer_tval tv{};
          ASSERT_EQ(ctimer_lefttval_internal(&x->timer, CTIMER_KIND_LOCKED, &tv), 0);
          due[tv.tv_sec * 1000 + tv.tv_usec / 1000]++;
        }
  }
  int most = 0;
  for (const auto& [ms, n] : due) most = std::max(most, n);
  EXPECT_LE(most, 128);
  EXPECT_GE(due.size(), 512u);
  // The spread is added to the invalidate timeout, so nothing may be due before 15 s.
  EXPECT_GE(due.begin()->first, 15000);
  platform::advance(15000);
  int tick = 0, gone = 0;
  // Steps of 4 ms over 600 ms cover the whole 512 ms spread with some room; the loop ends early
  // once no entry is left.
  for (int ms = 0; ms < 600 && alive(); ms += 4) {
    const int before = ct.deleted;
    platform::advance(4);
    tick = std::max(tick, ct.deleted - before);
    gone = ct.deleted;
  }
  EXPECT_LE(tick, 4 * 128) << "one kernel-timer tick runs 4 ms of the wheel";
  EXPECT_EQ(gone, kMappings * kPer);
  // Each mapping must have gone with the last of its 256 entries.
  EXPECT_EQ(atomic_read(&st->mappings), 0);
}

}  // namespace
}  // namespace nattest
