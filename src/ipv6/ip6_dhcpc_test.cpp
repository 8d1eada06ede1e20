// The DHCPv6 client's machine and its owner's operations: retransmission
// times and counts, the SOLICIT reports, the lease timers, stop and abort,
// connect by mode and advertisement flags; on the virtual clock with the
// fixture's seeded random numbers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ipv6/ip6_dhcpc_testing.h"

namespace dhcpc6test {
namespace {

using Lines = std::vector<std::string>;

// The client is driven through a real SOLICIT and a fed ADVERTISE, then left without a REPLY, so
// nothing but its own timeouts moves it on.
TEST_F(Dhcpc6Test, AnUnansweredRequestGoesOutTenTimesThenTheClientStops) {
  select();
  advertise();
  ASSERT_EQ(state(), u32(D6C_REQUESTING));
  // Long enough for the whole series: ten waits of at most 33 s make 330 s, so the client must
  // have given up before 400 s are over.
  run_ms(400000, 100);
  EXPECT_EQ(of_type(DHCPV6_REQUEST).size(), 10u);
  // Exactly one report for the whole series. The vector compare also fails if single timeouts were
  // reported.
  EXPECT_EQ(errors, (std::vector<Error>{{2, 2, ""}}));
  EXPECT_EQ(state(), u32(D6C_STOPPED));
  // Within MRT 30 s plus 10 %: the last gaps are capped.
  for (u64 g : gaps(DHCPV6_REQUEST)) EXPECT_LE(g, 33000u);
  // The cap less 10 %. With the upper bound above, it shows that the last gap sits at the cap and
  // not on the way to it.
  EXPECT_GE(gaps(DHCPV6_REQUEST).back(), 27000u);
}

// The bounds hold for whatever the random numbers give, so the run is repeated for several seeds,
// each on a newly made pipe.
TEST_F(Dhcpc6Test, SolicitsBackOffFromTheFirstDrawToSolMaxRt) {
  for (u64 seed : {0u, 1u, 7u, 42u}) {
    SCOPED_TRACE(seed);
    platform::random_seed(seed);
    // Making the pipe again also empties the list of sent messages, so the gaps below belong to
    // this seed alone. It replaces c too, so the limit has to be set afterwards.
    make(DP_PKTTYPE_ETHER);
    ip6_dhcpc_enter(c);
    // The limit is kept in ms. It is lowered to 60 s here so that the cap is reached several times
    // within the 700 s run.
    c->sol_max_rt = 60000;
    ip6_dhcpc_leave(c);
    select();
    run_ms(700000, 10);
    const std::vector<u64> g = gaps(DHCPV6_SOLICIT);
    ASSERT_GE(g.size(), 12u);
    // The first wait is never drawn below 1 s, unlike that of the INFORMATION-REQUEST, which may
    // be as short as 900 ms.
    EXPECT_GE(g[0], 1000u);
    EXPECT_LE(g[0], 1100u);
    // Each later one doubles with up to 100 ms either way, until the cap.
    for (size_t i = 1; i < 5; i++) {
      // The 110 is the 100 ms of jitter plus one 10 ms clock step, since send times are seen only
      // at step ends. From a first gap of 1100 the next can be at most 2310, 4730, 9570 and 19250
      // ms, all below the cap, so doubling must hold for these four.
      EXPECT_GE(g[i] + 110, 2 * g[i - 1]) << i;
      EXPECT_LE(g[i], 2 * g[i - 1] + 110) << i;
    }
    // The cap of 60000 plus 10 % is 66000, and one clock step more gives 66010. The lower bound is
    // built the same way: 60000 less 6000 less 10.
    for (u64 x : g) EXPECT_LE(x, 66010u);
    EXPECT_GE(g.back(), 53990u);
  }
}

// The option carries seconds and the client keeps milliseconds. A refused value must leave the
// default standing, not be clamped to the nearest bound.
TEST_F(Dhcpc6Test, SolAndInfMaxRtAreTakenOnlyWithinTheirBounds) {
  struct Row {
    u32 value;
    u16 len;
    u32 stored;
  };
  // 59 and 86401 lie just outside the range, 60 and 86400 on its edges. In the last row 120 would
  // be a good value, but the option length of 5 rules it out.
  const Row rows[] = {{59, 4, D6C_MAX_RT_DEFAULT}, {86401, 4, D6C_MAX_RT_DEFAULT}, {60, 4, 60000},
                      {86400, 4, 86400000},        {120, 5, D6C_MAX_RT_DEFAULT}};
  for (const Row& r : rows) {
    for (u16 code : {D6O_SOL_MAX_RT, D6O_INF_MAX_RT}) {
      SCOPED_TRACE(std::to_string(code) + " " + std::to_string(r.value));
      // Nine bytes, four of header and up to five of data, so that the row with length 5 still
      // lies wholly inside the array.
      u8 o[9] = {u8(code >> 8), u8(code), 0, u8(r.len)};
      put_be32(o + 4, r.value);
      dhcpv6_option_desc d{nullptr, o, nullptr, 0};
      dhcpv6_option_table t{};
      t.head[code] = &d;
      ip6_dhcpc_enter(c);
      // Both limits start from the default in every round, so a value taken in an earlier row
      // cannot pass for this one's result.
      c->sol_max_rt = c->inf_max_rt = D6C_MAX_RT_DEFAULT;
      dhcpc_handle_sol_inf_max_rt(c, &t);
      EXPECT_EQ(code == D6O_SOL_MAX_RT ? c->sol_max_rt : c->inf_max_rt, r.stored);
      // The other limit must stay as it was: each option code may change its own field only.
      EXPECT_EQ(code == D6O_SOL_MAX_RT ? c->inf_max_rt : c->sol_max_rt, D6C_MAX_RT_DEFAULT);
      ip6_dhcpc_leave(c);
    }
  }
}

TEST_F(Dhcpc6Test, WithoutAdvertiseErrorOneComesOnceAtTheFourthSolicitsTimeout) {
  select();
  u64 reported_at = 0;
  // Going on to eight SOLICITs lets further timeouts pass after the report, which would show a
  // second one. The count of 30000 steps, 300 s, only keeps a silent client from looping forever.
  for (int i = 0; i < 30000 && of_type(DHCPV6_SOLICIT).size() < 8; i++) {
    run_ms(10);
    // Keeps the first step at which the report was there. The small step matters, because this
    // time is compared for equality with a send time below.
    if (!reported_at && !errors.empty()) reported_at = now_ms();
  }
  EXPECT_EQ(errors, (std::vector<Error>{{2, 1, ""}}));
  // The report comes with the fifth SOLICIT, sent at that timeout.
  ASSERT_GE(of_type(DHCPV6_SOLICIT).size(), 5u);
  // Index 4 is the fifth SOLICIT. Its time is taken by collect() in the same clock step that
  // raised the error, so the two are equal and not just close.
  EXPECT_EQ(reported_at, of_type(DHCPV6_SOLICIT)[4].at);
}

TEST_F(Dhcpc6Test, AnAdvertisedRefusalIsReportedWithItsTextFromTheFourthTimeout) {
  select();
  // A status option: code 13, length 6, then the status 2 in two bytes and the four letters of the
  // text. The report carries just the letters.
  static const u8 refusal[] = {0, 13, 0, 6, 0, 2, 'n', 'o', 'n', 'e'};
  ip6_dhcpc_enter(c);
  // The refusal is put straight into the field, between enter and leave, because the client's
  // timers use the same field.
  c->advertised_status = save_option(c->instance, refusal);
  ip6_dhcpc_leave(c);
  while (of_type(DHCPV6_SOLICIT).size() < 5) run_ms(100);
  EXPECT_EQ(errors, (std::vector<Error>{{2, 8, "none"}}));
  // The report empties this field and leaves reported_status set. That is what a repeated refusal
  // can be told by.
  EXPECT_EQ(c->advertised_status, nullptr);
  ASSERT_NE(c->reported_status, nullptr);
  // The same refusal again is dropped quietly.
  ip6_dhcpc_enter(c);
  c->advertised_status = save_option(c->instance, refusal);
  ip6_dhcpc_leave(c);
  // And with none held the next timeout says no usable answer came.
  run_ms(70000, 100);
  // 70 s cover two more timeouts, after about 16 s and 32 s. The first meets the repeated refusal
  // and adds nothing, the second finds none held and adds the second error.
  EXPECT_EQ(errors, (std::vector<Error>{{2, 8, "none"}, {2, 1, ""}}));
  EXPECT_EQ(c->advertised_status, nullptr);
}

// A T1 and T2 of zero must mean no such timer, not one that fires at once. Only the valid time of
// 100 s is left to end the lease.
TEST_F(Dhcpc6Test, T1ZeroNeverRenewsAndTheLeaseTimerStillEndsTheLease) {
  Lease l;
  l.t1 = 0;
  l.t2 = 0;
  l.valid = 100;
  bind(l);
  rec.take();
  const size_t before = out.size();
  // Stops one second short of the valid time, so the next single step pins the end of the lease to
  // 100 s.
  run_ms(99000, 1000);
  EXPECT_EQ(out.size(), before);
  EXPECT_EQ(state(), u32(D6C_BOUND));
  run_ms(1000, 1000);
  EXPECT_EQ(of_type(DHCPV6_RENEW).size(), 0u);
  // Just one message: the lost lease leads straight to a new SOLICIT, with no RENEW, REBIND or
  // RELEASE before it.
  ASSERT_EQ(out.size(), before + 1);
  EXPECT_EQ(out.back().type(), DHCPV6_SOLICIT);
  EXPECT_EQ(state(), u32(D6C_SELECTING));
  const Lines seen = rec.take();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "unbound 4000 lease timed out"), seen.end()) << ::testing::PrintToString(seen);
}

TEST_F(Dhcpc6Test, StopSendsAReleaseOnlyWhereALeaseMayExist) {
  select();
  rec.take();
  const size_t before = out.size();
  // Selecting has no lease yet, so there is nothing to release, but the owner still gets its
  // unbound report.
  EXPECT_EQ(dp_ip6_dhcpc_stop(dp), 0);
  collect();
  EXPECT_EQ(out.size(), before);
  EXPECT_EQ(state(), u32(D6C_STOPPED));
  Lines seen = rec.take();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "unbound 0 null"), seen.end()) << ::testing::PrintToString(seen);
  // Stopped: nothing at all.
  prints.clear();
  // Both calls succeed on a stopped client and change nothing, so an owner may call them without
  // asking for the state first.
  EXPECT_EQ(dp_ip6_dhcpc_stop(dp), 0);
  EXPECT_EQ(dp_ip6_dhcpc_abort(dp), 0);
  collect();
  EXPECT_EQ(out.size(), before);
  EXPECT_EQ(rec.take(), Lines{});
  EXPECT_EQ(prints.lines, Lines{});
  EXPECT_EQ(dp_ip6_dhcpc_is_running(dp), 0);

  // The same client is used again after its stop, which also shows that a stopped client can be
  // connected anew.
  bind();
  const size_t bound = out.size();
  EXPECT_EQ(dp_ip6_dhcpc_stop(dp), 0);
  collect();
  ASSERT_EQ(out.size(), bound + 1);
  EXPECT_EQ(out.back().type(), DHCPV6_RELEASE);
  // Abort in bound sends nothing.
  bind();
  const size_t again = out.size();
  EXPECT_EQ(dp_ip6_dhcpc_abort(dp), 0);
  collect();
  EXPECT_EQ(out.size(), again);
  EXPECT_EQ(state(), u32(D6C_STOPPED));
  // Nothing stays armed.
  for (u32 t = 0; t < D6C_TIMERS; t++) EXPECT_EQ(c->armed[t], 0u) << t;
  // 4000 s is past T1 at 1800 s, T2 at 2880 s and the lease end at 3600 s of the default lease, so
  // any timer left behind would have fired and sent something.
  run_ms(4000000, 100000);
  collect();
  EXPECT_EQ(out.size(), again);
}

TEST_F(Dhcpc6Test, EventsOutsideTheirStatesAreIgnoredWithTheirTexts) {
  bind();
  // In bound this event is taken. The same one again below is ignored, because the client is then
  // renewing.
  event(D6C_EV_T1_FIRED);
  ASSERT_EQ(state(), u32(D6C_RENEWING));
  prints.clear();
  event(D6C_EV_T1_FIRED);
  event(D6C_EV_ADVERTISE_RECEIVED);
  // A number that stands for no event: it must be ignored like the others and get a fixed text in
  // place of a name.
  event(33);
  EXPECT_EQ(prints.err, (Lines{"ERROR: wan: ip6_dhcpc: state renewing: event t1-fired ignored.",
                               "ERROR: wan: ip6_dhcpc: state renewing: event advertise-received ignored.",
                               "ERROR: wan: ip6_dhcpc: state renewing: event illegal event ignored."}));
  EXPECT_EQ(state(), u32(D6C_RENEWING));
}

TEST_F(Dhcpc6Test, EnteringBoundAgainReportsTheLeaseAgainAndRestartsItsTimers) {
  Lease l;
  l.t1 = 100;
  l.t2 = 160;
  l.valid = 200;
  l.address = true;
  bind(l);
  // The preferred time is half the valid time, as reply() sets it: 100 of 200. The order matters
  // too: address and prefix are reported before bound.
  const Lines lease = {"addr 2001:db8::5 64 200 100 0", "prefix 0 2001:db8:56::/56 200 100 ::/0", "bound"};
  // Keeps just the lease lines, in their order. Taking empties the recorder, so the second call
  // sees only what the second bound reported.
  auto reported = [&] {
    Lines v;
    for (const std::string& s : rec.take())
      if (s.rfind("addr ", 0) == 0 || s.rfind("prefix ", 0) == 0 || s == "bound") v.push_back(s);
    return v;
  };
  EXPECT_EQ(reported(), lease);
  run_ms(100000, 1000);
  ASSERT_EQ(state(), u32(D6C_RENEWING));
  ASSERT_EQ(of_type(DHCPV6_RENEW).size(), 1u);
  // The RENEW's own exchange: a new transaction id.
  EXPECT_NE(of_type(DHCPV6_RENEW)[0].xid(), of_type(DHCPV6_REQUEST)[0].xid());
  run_ms(30000, 1000);
  reply(l);
  ASSERT_EQ(state(), u32(D6C_BOUND));
  EXPECT_EQ(reported(), lease);
  // In bound every timer from index 1 on runs, while the one at D6C_TIMER_RT is idle, as no
  // message waits for an answer.
  for (u32 t = 1; t < D6C_TIMERS; t++) EXPECT_EQ(c->armed[t], 1u) << t;
  EXPECT_EQ(c->armed[D6C_TIMER_RT], 0u);
  // T1 counts from the second bound: not at 160 s from the first.
  const size_t renews = of_type(DHCPV6_RENEW).size();
  // The second bound came at 130 s, so T1 is due at 230 s, T2 at 290 s and the end at 330 s.
  // Timers kept from the first bound would break this wait, at 160 s and 200 s.
  run_ms(99000, 1000);
  EXPECT_EQ(state(), u32(D6C_BOUND));
  run_ms(1000, 1000);
  EXPECT_EQ(state(), u32(D6C_RENEWING));
  EXPECT_EQ(of_type(DHCPV6_RENEW).size(), renews + 1);
  // Then T2 rebinds and the lease timer ends it.
  run_ms(60000, 1000);
  EXPECT_EQ(state(), u32(D6C_REBINDING));
  EXPECT_GE(of_type(DHCPV6_REBIND).size(), 1u);
  run_ms(40000, 1000);
  EXPECT_EQ(state(), u32(D6C_SELECTING));
}

TEST_F(Dhcpc6Test, NegativeRepliesStopOrEndTheStatelessExchange) {
  select();
  event(D6C_EV_NEGATIVE_REPLY);
  EXPECT_EQ(state(), u32(D6C_STOPPED));
  EXPECT_EQ(errors, (std::vector<Error>{{2, 3, ""}}));
  dp_set_ipv6_dhcpc_mode(dp, 1);
  ASSERT_EQ(dp_ip6_dhcpc_connect(dp), 0);
  EXPECT_EQ(state(), u32(D6C_INFOREQUEST_SENT));
  event(D6C_EV_NEGATIVE_REPLY);
  EXPECT_EQ(state(), u32(D6C_STATELESS_ERROR));
  // Still the one error of the stateful run: the stateless exchange ends in its own state without
  // a report.
  EXPECT_EQ(errors.size(), 1u);
  const size_t before = out.size();
  run_ms(10000, 100);
  EXPECT_EQ(out.size(), before);
}

TEST_F(Dhcpc6Test, TheStatelessRunRefreshesAfterItsTime) {
  dp_set_ipv6_dhcpc_mode(dp, 1);
  ASSERT_EQ(dp_ip6_dhcpc_connect(dp), 0);
  collect();
  ASSERT_EQ(of_type(DHCPV6_INFORMATION_REQUEST).size(), 1u);
  // The second message leaves after about 1 s and the third would follow some 2 s later, so 1.5 s
  // must show exactly two.
  run_ms(1500, 10);
  ASSERT_EQ(of_type(DHCPV6_INFORMATION_REQUEST).size(), 2u);
  EXPECT_GE(gaps(DHCPV6_INFORMATION_REQUEST)[0], 900u);
  EXPECT_LE(gaps(DHCPV6_INFORMATION_REQUEST)[0], 1100u);
  ip6_dhcpc_enter(c);
  // In seconds: the client stays quiet for 599 s and asks again at 600 s.
  c->info_refresh = 600;
  ip6_dhcpc_leave(c);
  event(D6C_EV_REPLY_RECEIVED);
  EXPECT_EQ(state(), u32(D6C_STATELESS_END));
  const size_t before = out.size();
  run_ms(599000, 1000);
  EXPECT_EQ(out.size(), before);
  run_ms(1000, 1000);
  EXPECT_EQ(state(), u32(D6C_INFOREQUEST_SENT));
  EXPECT_EQ(out.size(), before + 1);
}

// --- the owner's operations ---

TEST_F(Dhcpc6Test, TheWantedPrefixLengthIsLimitedToSixtyFour) {
  // The setter takes an unsigned number, yet -3 must come out as 0 and not as 64, so it has to be
  // read as signed before it is limited.
  const struct {
    s32 given;
    u32 stored;
  } rows[] = {{80, 64}, {-3, 0}, {56, 56}, {0, 0}, {64, 64}};
  for (const auto& r : rows) {
    EXPECT_EQ(dp_set_ipv6_dhcpc_params(dp, 7, u32(r.given), 2, 3, 4), 0);
    EXPECT_EQ(c->wanted_prefixlen, r.stored) << r.given;
  }
  // The switches were given as 7, 2, 3 and 4. A sum of 4 shows that each is stored as 1, whatever
  // non-zero value came in.
  EXPECT_EQ(c->use_wanted_prefixlen + c->rapid_commit + c->request_aftr + c->request_softwire, 4u);
}

TEST_F(Dhcpc6Test, TheWishesOfTheIaOperations) {
  struct Row {
    int (*op)(datapipe*, u32);
    u32 on;
    u32 na_requested, na_required, na_wanted, pd_requested, pd_wanted, exclude;
  };
  // The rows run in order on one client, each starting from what the last one left. Row two drops
  // the requirement but keeps the wish, row three clears both. Row five leaves the prefix wish of
  // row four standing, and row six clears that wish but not the exclude option.
  const Row rows[] = {
      {dp_ip6_dhcpc_need_ia_na, 1, 1, 1, 1, 0, 0, 0},    {dp_ip6_dhcpc_request_ia_na, 1, 1, 0, 1, 0, 0, 0},
      {dp_ip6_dhcpc_need_ia_na, 0, 0, 0, 0, 0, 0, 0},    {dp_ip6_dhcpc_request_ia_pd, 5, 0, 0, 0, 1, 1, 0},
      {dp_ip6_dhcpc_request_pd_exclude, 9, 0, 0, 0, 1, 1, 1}, {dp_ip6_dhcpc_request_ia_pd, 0, 0, 0, 0, 0, 0, 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.op(dp, r.on), 0);
    EXPECT_EQ((std::vector<u32>{c->ia_na_requested, c->ia_na_required, c->ia_na_wanted, c->ia_pd_requested,
                                c->ia_pd_wanted, c->pd_exclude_requested}),
              (std::vector<u32>{r.na_requested, r.na_required, r.na_wanted, r.pd_requested, r.pd_wanted, r.exclude}));
  }
}

TEST_F(Dhcpc6Test, ConnectByModeAndAdvertisementFlags) {
  dp_set_ipv6_dhcpc_mode(dp, 2);
  EXPECT_EQ(dp_ip6_dhcpc_connect(dp), -1);
  EXPECT_EQ(state(), u32(D6C_STOPPED));
  dp_set_ip6opt(dp, DP_IP6OPT_RA_RECEIVED, true);
  EXPECT_EQ(dp_ip6_dhcpc_connect(dp), -1);  // neither M nor O
  EXPECT_EQ(state(), u32(D6C_STOPPED));
  dp_set_ip6opt(dp, DP_IP6OPT_RA_M, true);
  dp_ip6_dhcpc_request_ia_na(dp, 1);
  EXPECT_EQ(dp_ip6_dhcpc_connect(dp), 0);
  EXPECT_EQ(state(), u32(D6C_SELECTING));
  // In this mode the connect sets the wishes itself: the address asked for just before is gone and
  // a prefix is wanted.
  EXPECT_EQ((std::vector<u32>{c->ia_pd_wanted, c->ia_na_wanted, c->ia_na_requested}), (std::vector<u32>{1, 0, 0}));
  EXPECT_EQ(dp_ip6_dhcpc_is_running(dp), 1);

  // Bound, then an advertisement with only O: the stateless exchange.
  dp_ip6_dhcpc_abort(dp);
  bind();
  // Needed again, because bind() goes through select(), which sets mode 0.
  dp_set_ipv6_dhcpc_mode(dp, 2);
  dp_set_ip6opt(dp, DP_IP6OPT_RA_M, false);
  dp_set_ip6opt(dp, DP_IP6OPT_RA_O, true);
  collect();
  const size_t before = out.size();
  EXPECT_EQ(dp_ip6_dhcpc_connect(dp), 0);
  collect();
  EXPECT_EQ(state(), u32(D6C_INFOREQUEST_SENT));
  // One message only: the lease is left without a RELEASE when the client changes to the stateless
  // exchange.
  ASSERT_EQ(out.size(), before + 1);
  EXPECT_EQ(out.back().type(), DHCPV6_INFORMATION_REQUEST);

  dp_set_ipv6_dhcpc_mode(dp, 3);
  EXPECT_EQ(dp_ip6_dhcpc_connect(dp), -1);
}

TEST_F(Dhcpc6Test, ConnectWhileBoundRenewsAtOnceAndLeavesARunningExchange) {
  bind();
  const size_t before = out.size();
  EXPECT_EQ(dp_ip6_dhcpc_connect(dp), 0);
  collect();
  EXPECT_EQ(state(), u32(D6C_RENEWING));
  ASSERT_EQ(out.size(), before + 1);
  EXPECT_EQ(out.back().type(), DHCPV6_RENEW);
  // A second connect during the renewal succeeds but neither restarts it nor sends another RENEW.
  EXPECT_EQ(dp_ip6_dhcpc_connect(dp), 0);
  collect();
  EXPECT_EQ(state(), u32(D6C_RENEWING));
  EXPECT_EQ(out.size(), before + 1);
  // Stateful without any wish asks for a prefix.
  dp_ip6_dhcpc_abort(dp);
  // With both wishes withdrawn a stateful exchange would have nothing to ask for, so the connect
  // falls back to a prefix.
  dp_ip6_dhcpc_request_ia_pd(dp, 0);
  dp_ip6_dhcpc_request_ia_na(dp, 0);
  EXPECT_EQ(dp_ip6_dhcpc_connect(dp), 0);
  EXPECT_EQ(c->ia_pd_wanted, 1u);
}

TEST_F(Dhcpc6Test, WithoutTheModuleEveryOperationAnswersMinusOneSilently) {
  datapipe* bare = pipe(DP_PKTTYPE_ETHER, 0, {"ip6ctl"});
  prints.clear();
  EXPECT_EQ(dp_ip6_dhcpc_need_ia_na(bare, 1), -1);
  EXPECT_EQ(dp_ip6_dhcpc_request_ia_na(bare, 1), -1);
  EXPECT_EQ(dp_ip6_dhcpc_request_ia_pd(bare, 1), -1);
  EXPECT_EQ(dp_ip6_dhcpc_request_pd_exclude(bare, 1), -1);
  EXPECT_EQ(dp_set_ipv6_dhcpc_params(bare, 1, 56, 1, 1, 1), -1);
  EXPECT_EQ(dp_set_ipv6_class_identifier(bare, "x"), -1);
  EXPECT_EQ(dp_ip6_dhcpc_connect(bare), -1);
  EXPECT_EQ(dp_ip6_dhcpc_stop(bare), -1);
  EXPECT_EQ(dp_ip6_dhcpc_abort(bare), -1);
  EXPECT_EQ(dp_ip6_dhcpc_is_running(bare), -1);
  EXPECT_EQ(dp_ip6_dhcpc_connect(nullptr), -1);
  EXPECT_EQ(prints.lines, Lines{});
  // The fixture destroys only its own pipe, so this one has to go here.
  dp_destroy(bare);
}

TEST_F(Dhcpc6Test, TheClassTextIsACopyAndAFailedCopyKeepsTheOld) {
  char text[] = "router 1.0";
  EXPECT_EQ(dp_set_ipv6_class_identifier(dp, text), 0);
  text[0] = 'R';
  EXPECT_STREQ(c->class_identifier, "router 1.0");
  // Makes the next allocation fail, the one for the copy. The old text may be let go only once the
  // new copy exists.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(dp_set_ipv6_class_identifier(dp, "other"), -1);
  platform::alloc_fail_nth(0);
  prints.clear();
  EXPECT_STREQ(c->class_identifier, "router 1.0");
  EXPECT_EQ(dp_set_ipv6_class_identifier(dp, nullptr), 0);
  EXPECT_EQ(c->class_identifier, nullptr);
}

// The pipe going frees what the client keeps (the fixture's leak count
// sees the rest), with its timers running.
TEST_F(Dhcpc6Test, DetachFreesTheClassTextAndWhatTheExchangeKept) {
  ASSERT_EQ(dp_set_ipv6_class_identifier(dp, "router"), 0);
  bind();
  static const u8 status[] = {0, 13, 0, 2, 0, 2};
  ip6_dhcpc_enter(c);
  // Two separate copies, since the client owns each field on its own and detach has to free both.
  c->advertised_status = save_option(c->instance, status);
  c->reported_status = save_option(c->instance, status);
  ip6_dhcpc_leave(c);
  dp_destroy(dp);
  // Keeps TearDown from destroying the pipe a second time. The clock then runs on, so that work
  // still due in the next 5 s would show itself on the freed client.
  dp = nullptr;
  run_ms(5000, 1000);
}

TEST_F(Dhcpc6Test, TheReceiveSlotPassesEveryPacketOn) {
  bind();
  const Bytes f = dptest::ether(Bytes(48, 0), 0x86DD);
  // Calls the slot directly with a frame that holds no DHCPv6 message. It must reach the owner and
  // leave the state alone.
  c->instance->desc->rcv_packet(c->instance, dptest::skb_of(f));
  EXPECT_EQ(rcv_.packets.size(), 1u);
  EXPECT_EQ(state(), u32(D6C_BOUND));
}


// Timeouts on one thread, the messages and events a server brings on
// another, the owner's calls from a third.
class Dhcpc6Tsan : public Dhcpc6Test {};

TEST_F(Dhcpc6Tsan, OwnerCallsBesideTimersAndServerEvents) {
  std::atomic<bool> timers_done{false};
  std::thread timers([&] {
    while (!timers_done.load()) platform::advance(500);
  });
  std::thread server([&] {
    static const u8 server_id[] = {0, 2, 0, 6, 0, 3, 0, 1, 0xaa, 0xbb};
    static const u8 refusal[] = {0, 13, 0, 4, 0, 2, 'n', 'o'};
    const Bytes f = dptest::ether(Bytes(48, 0), 0x86DD);
    // An ADVERTISE or REPLY for the running exchange, with a /56 and a
    // DNS server, as a server would answer it.
    static const u8 kServerLL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The lengths nest: the IA_PD's 41 is its 12 fixed bytes plus the whole IA Prefix option of 4
    // + 25. Its identifier is the last four bytes of kMac.
    static const u8 kAnswer[] = {
        0, 2, 0, 6, 0, 3, 0, 1, 0xaa, 0xbb,                                          // server id
        0, 25, 0, 41, 0x22, 0x33, 0x44, 0x55, 0, 0, 0, 1, 0, 0, 0, 2,                // IA_PD, T1 1, T2 2
        0, 26, 0, 25, 0, 0, 0, 2, 0, 0, 0, 4, 56, 0x20, 0x01, 0x0d, 0xb8, 0, 0x56,  // IA Prefix /56
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                                //
        0, 23, 0, 16, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
    auto answer = [&](u8 type) {
      Bytes m = {type, 0, 0, 0};
      // The transaction id and client id are read in one hold, so they belong together. The timers
      // or the owner may start a new exchange right after, and the answer is then simply late.
      ip6_dhcpc_enter(c);
      m[1] = u8(c->xid >> 16);
      m[2] = u8(c->xid >> 8);
      m[3] = u8(c->xid);
      m.insert(m.end(), c->clientid, c->clientid + 14);
      ip6_dhcpc_leave(c);
      m.insert(m.end(), kAnswer, kAnswer + sizeof kAnswer);
      // The UDP header, from port 547 to 546. The message is 4 + 14 + 75 = 93 bytes, so the length
      // field says 101.
      Bytes u = {0x02, 0x23, 0x02, 0x22, u8((8 + m.size()) >> 8), u8(8 + m.size()), 0, 0};
      u.insert(u.end(), m.begin(), m.end());
      return dptest::ether(dptest::ipv6(kServerLL, kLinkLocal, 17, u), 0x86DD);
    };
    for (int i = 0; i < 2000; i++) {
      c->instance->desc->rcv_packet(c->instance, dptest::skb_of(f));
      c->instance->desc->rcv_packet(c->instance, dptest::skb_of(answer(i % 2 ? DHCPV6_REPLY : DHCPV6_ADVERTISE)));
      ip6_dhcpc_enter(c);
      // Saved only where none is held: overwriting the pointer would lose the copy it owns.
      if (!c->server_id) c->server_id = save_option(c->instance, server_id);
      if (i % 7 == 0 && !c->advertised_status) c->advertised_status = save_option(c->instance, refusal);
      // Times of 1 to 4 s, against a clock that moves 500 ms at a time, keep the lease timers
      // firing among the other threads' calls.
      c->t1 = 1 + i % 3;
      c->t2 = 2 + i % 3;
      c->shortest_valid = 4;
      c->info_refresh = 600;
      c->prefix_learned = i % 2;
      c->prefix_len = 56;
      ip6_dhcpc_leave(c);
      static const u32 events[] = {D6C_EV_ADVERTISE_RECEIVED, D6C_EV_REPLY_RECEIVED, D6C_EV_RECONFIGURE,
                                   D6C_EV_NOBINDING, D6C_EV_NEGATIVE_REPLY, D6C_EV_NOTONLINK};
      // Called after the leave, as the fixture's event() does, and not while the client is held.
      ip6_dhcpc_event(c, events[i % 6]);
    }
  });
  char name[40];
  for (int i = 0; i < 1500; i++) {
    snprintf(name, sizeof name, "router-%d", i);
    EXPECT_EQ(dp_set_ipv6_class_identifier(dp, i % 2 ? name : nullptr), 0);
    EXPECT_EQ(dp_set_ipv6_dhcpc_params(dp, 1, u32(i % 70), i % 2, 1, 1), 0);
    // Each run lasts 45 rounds. The one begun at round 0 is stateful and ends with stop at 45, the
    // one begun at 50 is stateless and ends with abort at 95, and so on.
    if (i % 50 == 0) {
      dp_set_ipv6_dhcpc_mode(dp, u32(i / 50 % 2));
      EXPECT_EQ(dp_ip6_dhcpc_connect(dp), 0);
    }
    if (i % 50 == 45) {
      EXPECT_EQ(i % 100 < 50 ? dp_ip6_dhcpc_stop(dp) : dp_ip6_dhcpc_abort(dp), 0);
    }
    (void)dp_ip6_dhcpc_is_running(dp);
  }
  // The server thread has to end first. Its events could otherwise move the client on after the
  // final abort and spoil the check for the stopped state.
  server.join();
  // The owner stops the client before the pipe goes, as the connection
  // layer does; the clock still runs meanwhile.
  EXPECT_EQ(dp_ip6_dhcpc_connect(dp), 0);
  EXPECT_EQ(dp_ip6_dhcpc_abort(dp), 0);
  timers_done = true;
  // The pipe may go only when no thread can still reach the client, so the clock thread is joined
  // before the destroy.
  timers.join();
  EXPECT_EQ(state(), u32(D6C_STOPPED));
  dp_destroy(dp);
  dp = nullptr;
  EXPECT_EQ(count_lines("call lost"), 0u);
  std::lock_guard<std::mutex> g(lock());
  EXPECT_FALSE(snd_.packets.empty()) << "the machine ran";
}

}  // namespace
}  // namespace dhcpc6test
