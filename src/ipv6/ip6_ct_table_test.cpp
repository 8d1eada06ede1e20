// The IPv6 firewall's connection table: the per-endpoint trim, wildcard and
// flag-mask lookups, "expire now", entries held across their expiry, the
// address records' reports, the flow bookkeeping, the first-packet race,
// endpoints left without a connection and the instance bounds.
#include <atomic>
#include <thread>
#include <vector>

#include "datapipe/dpflow.h"
#include "ipv6/ip6_ct_testing.h"
#include "platform/generic_ct.h"

namespace ip6cttest {
namespace {

// Drives the connection table through creations, lookups and timer runs on one pipe, then reads
// the entries' fields directly. Entries come mostly from the fixture's conn, which leaves them
// owned by their armed timer alone, so a pointer stays good only until that timer fires; a test
// that reads an entry past its expiry first takes a use of its own. Allocation failures and
// damaged fields are set up by hand to reach the error paths.
class Ip6CtTable : public Ip6CtTest {};

// Timeout -1 is the expire-now mark, so this counts the entries the trim has chosen before their
// timers remove them.
int expire_now_count(ct_intern* ci) {
  int n = 0;
  for (ct_extern* e = ci->lru_head; e; e = e->lru_next) n += e->timeout == -1;
  return n;
}

TEST_F(Ip6CtTable, TrimExpiresTheOldestIdleConnectionsPastAThousand) {
  for (u32 i = 0; i < 999; i++) ASSERT_NE(conn(17, 1, 5000, i, 53), nullptr);
  const Addr l = lan(1);
  ct_intern* ci = ct_intern_get(dp, 17, l.b, 5000, 0);
  ASSERT_NE(ci, nullptr);
  ct_extern* oldest = ci->lru_head;
  ct_extern_hold(oldest);  // held by a packet path: never trimmed
  ct_extern* accelerated = oldest->lru_next;
  // A session reported on the flow's platform handle makes the trim pass this entry over, as its
  // timeout shows below.
  generic_ct_report_session_add(accelerated->flow->gct, 0, 77);
  // Connection 1000 is one short of IP6CT_TRIM_AT; the next one reaches 1001 and starts the trim.
  ASSERT_NE(conn(17, 1, 5000, 999, 53), nullptr);
  EXPECT_EQ(expire_now_count(ci), 0) << "1000 connections need no room";
  ASSERT_NE(conn(17, 1, 5000, 1000, 53), nullptr);
  EXPECT_EQ(atomic_read(&ci->extern_count), 1001);
  EXPECT_EQ(expire_now_count(ci), 12);
  EXPECT_EQ(oldest->timeout, 300);
  EXPECT_EQ(accelerated->timeout, 300);
  int i = 0;
  // Remote hosts 0 and 1 are passed over, so the twelve marked entries are hosts 2 to 13, in the
  // order they were made.
  for (ct_extern* e = accelerated->lru_next; i < 12; e = e->lru_next, i++) EXPECT_EQ(e->timeout, -1) << i;
  // Expire now still goes through the timer: after 999 ms all 1001 entries are there, by 1511 ms
  // the twelve are gone.
  platform::advance(999);
  EXPECT_EQ(externs(), 1001);
  platform::advance(512);
  EXPECT_EQ(externs(), 1001 - 12);
  generic_ct_report_session_del(accelerated->flow->gct, 0, 77);
  ct_extern_put(oldest);
}

TEST_F(Ip6CtTable, WildcardEntryAnswersOtherPortsOnlyWhileCounted) {
  ct_extern* w = conn(6, 1, 2121, 7, 0, 120, IP6CT_F_INCOMING | IP6CT_F_WILDCARD);
  ASSERT_NE(w, nullptr);
  ct_intern* ci = w->intern;
  EXPECT_EQ(ci->wildcard_count, 1);
  struct Case {
    const char* what;
    u32 wanhost;
    u16 rport;
    u16 wildcards;
    bool found;
  } cases[] = {
      {"any port of the address", 7, 5000, 1, true},
      {"the wildcard's own key", 7, 0, 1, true},
      {"another address", 8, 5000, 1, false},
      {"count cleared", 7, 5000, 0, false},
  };
  for (const Case& c : cases) {
    // The entry stays in the tree whatever the count says, so the last case shows that the count
    // alone lets port 5000 reach it.
    ci->wildcard_count = c.wildcards;
    ct_extern* e = out_get(6, 1, 2121, c.wanhost, c.rport, IP6CT_F_INCOMING);
    EXPECT_EQ(e == w, c.found) << c.what;
    if (e) ct_extern_put(e);
  }
  ci->wildcard_count = 1;
}

// Mask 0 accepts the endpoint whatever its flags; a bit it was not made with hides it, and its
// connections too, even on an exact key.
TEST_F(Ip6CtTable, FlagMaskFindsOnlyEndpointsMadeWithTheBits) {
  ASSERT_NE(conn(17, 1, 4000, 1, 53), nullptr);
  const Addr l = lan(1);
  {
    SpinLockBh g(&mod->lock);
    EXPECT_NE(ct_intern_get(dp, 17, l.b, 4000, 0), nullptr);
    EXPECT_EQ(ct_intern_get(dp, 17, l.b, 4000, IP6CT_F_INCOMING), nullptr);
  }
  EXPECT_EQ(out_get(17, 1, 4000, 1, 53, IP6CT_F_INCOMING), nullptr);
}

TEST_F(Ip6CtTable, ExpireNowIsNotPostponedByALaterPacket) {
  ct_extern* e = conn(17, 1, 4000, 1, 53, 300);
  ct_extern* f = out_get(17, 1, 4000, 1, 53);
  ASSERT_EQ(f, e);
  {
    SpinLockBh g(&mod->lock);
    // The -1 latches: the 300 that follows leaves it in place, and touch then answers 0 for the
    // entry.
    ct_extern_set_expire_nolock(f, -1);
    ct_extern_set_expire_nolock(f, 300);  // a packet found it again
  }
  EXPECT_EQ(f->timeout, -1);
  EXPECT_EQ(ct_extern_touch(f), 0);
  // Given back before the timer fires, so the timer's use is the last one and the expiry frees the
  // entry.
  ct_extern_put(f);
  platform::advance(1512);
  EXPECT_EQ(externs(), 0);
}

TEST_F(Ip6CtTable, EntryHeldWhenItsTimerFiresLivesUntilPut) {
  ASSERT_NE(conn(6, 1, 4000, 1, 80, 5), nullptr);
  ct_extern* e = out_get(6, 1, 4000, 1, 80);
  ASSERT_NE(e, nullptr);
  // The 5 second timer has fired and given up its use, 2 to 1, but the connection is counted until
  // the last put frees it.
  platform::advance(6000);
  EXPECT_EQ(externs(), 1);
  EXPECT_EQ(atomic_read(&e->use), 1);
  EXPECT_EQ(e->timer, nullptr);
  ct_extern_put(e);
  EXPECT_EQ(externs(), 0);
  EXPECT_EQ(interns(), 0);
}

struct Reports {
  std::vector<std::pair<u32, u8>> seen;
  static void cb(const u8* addr, u32 count, u8 incoming, void* arg) {
    if (addr) static_cast<Reports*>(arg)->seen.push_back({count, incoming});
  }
};

TEST_F(Ip6CtTable, EndpointsOfOneAddressShareItsRecordAndReportEachChange) {
  Reports r;
  ASSERT_EQ(dp_ip6_ct_set_src_address_report_cb(dp, Reports::cb, &r), 0);
  ct_extern* a = conn(6, 1, 4000, 1, 80, 5);
  // The timeouts differ so that the endpoints go one at a time, by 6 s and by 11 s: the counts
  // reported are 1, 2, 1, 0.
  ct_extern* b = conn(17, 1, 4001, 1, 53, 10);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->intern->addrinfo, b->intern->addrinfo);
  platform::advance(6000);
  platform::advance(5000);
  EXPECT_EQ(r.seen, (std::vector<std::pair<u32, u8>>{{1, 0}, {2, 0}, {1, 0}, {0, 0}}));
}

struct Latency {
  int calls = 0;
  static void cb(datapipe*, void* arg, datapipe_flow*) { static_cast<Latency*>(arg)->calls++; }
};

TEST_F(Ip6CtTable, HandshakeGivesWanThenLanLatencyAndOneReport) {
  Latency lat;
  dp_set_flow_latency_callback(dp, Latency::cb, &lat);
  ct_extern* e = conn(6, 1, 4000, 1, 80);
  datapipe_flow* f = e->flow;
  u8 tcp[20] = {};
  // Moves the clock before the packet, so advance_ms is the gap since the previous step; only byte
  // 13, the TCP flags, is filled in.
  auto step = [&](int dir, u8 flags, u64 advance_ms) {
    platform::advance(u32(advance_ms));
    tcp[13] = flags;
    sk_buff* skb = skb_alloc(60);
    ip6_ct_flow_bookkeeping(e, dir, skb, tcp, true);
    EXPECT_EQ(skb->gct, f->gct);
    skb_free(skb);
  };
  // SYN out, SYN-ACK in 30 ms later, ACK out 10 ms after that: the first gap is the WAN latency,
  // the second the LAN latency, both in nanoseconds, and the ACK brings the one report.
  step(IP6CT_DIR_SND, 0x02, 0);
  step(IP6CT_DIR_RCV, 0x12, 30);
  EXPECT_NEAR(double(f->wan_latency), 30e6, 5e6);
  EXPECT_EQ(lat.calls, 0);
  step(IP6CT_DIR_SND, 0x10, 10);
  EXPECT_NEAR(double(f->lan_latency), 10e6, 5e6);
  EXPECT_EQ(lat.calls, 1);
  step(IP6CT_DIR_SND, 0x10, 10);
  EXPECT_EQ(lat.calls, 1);

  ct_extern* u = conn(17, 1, 4000, 1, 53);
  sk_buff* skb = skb_alloc(60);
  ip6_ct_flow_bookkeeping(u, IP6CT_DIR_SND, skb, nullptr, true);
  EXPECT_EQ(u->flow->latency_ts, 0x7FFFFFFFFFFFFFFFLL) << "a UDP flow is done at once";
  skb_free(skb);
}

TEST_F(Ip6CtTable, SendBookkeepingRaisesAnExceptionWhenTheControlValueChanges) {
  ct_extern* e = conn(6, 1, 4000, 1, 80);
  const u64 before = platform::generic_ct_stats::exceptions();
  // A fresh flow starts at 0, so the first packet changes nothing; 0 to 7 and 7 to 9 are the two
  // changes, and the repeated 7 is none.
  for (u16 kept : {u16(0), u16(7), u16(7), u16(9)}) {
    sk_buff* skb = skb_alloc(60);
    DP_PACKET_CB(skb)->kept = kept;
    ip6_ct_flow_bookkeeping(e, IP6CT_DIR_SND, skb, nullptr, false);
    skb_free(skb);
  }
  EXPECT_EQ(platform::generic_ct_stats::exceptions() - before, 2u);
}

// Two processors with the first packets of one new endpoint: one endpoint
// holds both connections.
TEST_F(Ip6CtTable, TwoThreadsCreatingOneEndpointShareIt) {
  for (int round = 0; round < 200; round++) {
    std::atomic<int> go{0};
    ct_extern* got[2] = {};
    std::vector<std::thread> t;
    for (int i = 0; i < 2; i++)
      t.emplace_back([&, i] {
        // Each thread waits here until both have arrived, so that the two creations can overlap.
        go++;
        while (go.load() < 2) {
        }
        const Addr l = lan(u32(round)), r = wan(u32(i));
        // No timer is armed, so the use returned here is the connection's only one: the puts after
        // the checks free both connections and with them the endpoint.
        got[i] = ct_extern_new_simple(mod, 17, l.b, 6000, r.b, 53, 0);
      });
    for (auto& x : t) x.join();
    ASSERT_NE(got[0], nullptr);
    ASSERT_NE(got[1], nullptr);
    ASSERT_EQ(got[0]->intern, got[1]->intern) << round;
    EXPECT_EQ(atomic_read(&got[0]->intern->extern_count), 2);
    for (ct_extern* e : got) ct_extern_put(e);
  }
  EXPECT_EQ(interns(), 0);
}

// An endpoint whose first connection could not be made stays in state '0';
// the detach releases it (the fixture's leak check).
TEST_F(Ip6CtTable, DetachReleasesEndpointsLeftWithoutConnection) {
  const Addr l = lan(1), r = wan(1);
  ct_intern* ci = ct_intern_add(mod, 6, l.b, 4000, 0);
  ASSERT_NE(ci, nullptr);
  expect_error_log("add_extern: cache_alloc failed.");
  expect_error_log("dpenv_cache_alloc(ip6_ct_extern");
  // Fails the next allocation, the connection's own; the 0 below switches this off again.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(ip6_ct_extern_new_with_intern(mod, ci, r.b, 80, 0), nullptr);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(ci->state, '0');
  mod->desc->flush(mod);
  EXPECT_EQ(interns(), 1) << "flush keeps it";
  dp_destroy(dp);
  // Keeps TearDown from destroying the pipe a second time.
  dp = nullptr;
}

TEST_F(Ip6CtTable, InstanceBoundFailsCreationWithOneLineASecond) {
  // A thousand per LAN endpoint stays below IP6CT_TRIM_AT, so nothing is trimmed; 131072
  // connections then take 132 endpoints, the last with 72.
  const int per = 1000;
  for (int i = 0; i < IP6CT_MAX_EXTERN; i++)
    ASSERT_NE(conn(17, u32(i / per), 7000, u32(i % per), 53, 3000), nullptr) << i;
  const size_t before = count_lines("connections: table full (131072)");
  EXPECT_EQ(conn(17, 9999, 7000, 1, 53), nullptr);
  EXPECT_EQ(conn(17, 9999, 7000, 2, 53), nullptr);
  EXPECT_EQ(count_lines("connections: table full (131072)") - before, 1u);
  platform::advance(1000);
  EXPECT_EQ(conn(17, 9999, 7000, 3, 53), nullptr);
  EXPECT_EQ(count_lines("connections: table full (131072)") - before, 2u);
  EXPECT_EQ(externs(), IP6CT_MAX_EXTERN);
}

// The endpoint index beside the chains: when it cannot grow, lookups walk
// the chains and find every endpoint all the same.
TEST_F(Ip6CtTable, EndpointIndexThatCannotGrowLeavesTheChainsToAnswer) {
  for (u32 h = 0; h < 128; h++) ASSERT_NE(conn(6, h, 4000, 1, 443), nullptr);
  EXPECT_EQ(ip6_ct_index_check(dp), 128);
  // The 129th endpoint's connection: its entry, flow, handle, endpoint and
  // address record, then the index's growth past half of 256, which fails.
  platform::alloc_fail_nth(6);
  ASSERT_NE(conn(6, 128, 4000, 1, 443), nullptr);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(ip6_ct_index_check(dp), -2);
  ASSERT_NE(conn(6, 129, 4000, 1, 443), nullptr);
  for (u32 h = 0; h < 130; h++) {
    ct_extern* e = out_get(6, h, 4000, 1, 443);
    ASSERT_NE(e, nullptr) << h;
    ct_extern_put(e);
  }
  EXPECT_EQ(interns(), 130);
}

// RST wins over both FINs (3 s), both FINs win over the SSH port (120 s, not 172800), and a single
// FIN changes nothing (900 s). The flags are written straight into the connection, so no packets
// are needed.
TEST_F(Ip6CtTable, TcpTimeoutFollowsTheConnectionsState) {
  struct Case {
    u32 flags;
    u16 rport;
    u32 secs;
  } cases[] = {
      {0, 443, 5},                                                     // no reply yet: "TCP Syn"
      {IP6CT_F_REPLY, 443, 900},                                       // both ways
      {IP6CT_F_REPLY, 22, 172800},                                     // SSH
      {IP6CT_F_REPLY | IP6CT_F_FIN_IN, 443, 900},                      // one FIN
      {IP6CT_F_REPLY | IP6CT_F_FIN_IN | IP6CT_F_FIN_OUT, 22, 120},     // both FINs
      {IP6CT_F_REPLY | IP6CT_F_RST | IP6CT_F_FIN_IN | IP6CT_F_FIN_OUT, 443, 3},  // RST first
  };
  for (const Case& c : cases) {
    ct_extern* e = conn(6, 1, 4000, 1, c.rport);
    e->flags = c.flags;
    EXPECT_EQ(ct_tcp_get_timeout(e), c.secs) << std::hex << c.flags << " " << std::dec << c.rport;
  }
}

// Broken invariants stop with the module's bug message.
TEST_F(Ip6CtTable, BrokenInvariantsStop) {
  ct_extern* e = conn(17, 1, 4000, 1, 53);
  // EXPECT_DEATH runs its block in a child process, so the damage does not reach the table that
  // teardown takes apart. The put gives up the timer's use, the only one, and the freeing meets
  // the missing flow.
  EXPECT_DEATH(
      {
        SpinLockBh g(&mod->lock);
        e->flow = nullptr;
        ct_extern_put_nolock(e);
      },
      "ENTRY UDP fd00::1/4000 -> 2001:db8::1/53 no flow \\(double free\\)");
  const Addr l = lan(2);
  ct_intern* ci = ct_intern_add(mod, 6, l.b, 80, 0);
  // An endpoint in state '0' is kept without connections, so it is moved to 'I' to let the delete
  // go on to the unhashing, where its chain no longer has it.
  EXPECT_DEATH(
      {
        SpinLockBh g(&mod->lock);
        ctx->intern_hash[ct_intern_hash(6, l.b, 80)] = ci->hash_next;  // lost from its chain
        ci->state = 'I';
        ct_intern_try_delete_nolock(ci);
      },
      "FATAL: TCP fd00::2/80 still in hashtab after unhash");
}

}  // namespace
}  // namespace ip6cttest
