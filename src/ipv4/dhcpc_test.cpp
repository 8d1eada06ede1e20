// The client's timing, its state entries and its operations, on the
// virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "ipv4/dhcpc_testing.h"

namespace {

using namespace dhcpctest;

class Dhcpc : public DhcpcTest {};

void expect_near(const std::vector<u32>& got, const std::vector<u32>& want, u32 slack) {
  // The ASSERT leaves only this helper, not the test, and keeps the loop from indexing past got.
  // Gaps beyond want are not looked at. With slack 1 a wanted 4 accepts 3 to 5; the slack is added
  // on either side because a u32 difference could wrap.
  ASSERT_GE(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_GE(got[i] + slack, want[i]) << "gap " << i;
    EXPECT_LE(got[i], want[i] + slack) << "gap " << i;
  }
}

TEST_F(Dhcpc, DiscoverRetransmissionWithBroadcastToggleAndOneReport) {
  struct Case {
    const char* name;
    u32 worked_with, worked_without;
    std::vector<bool> flags;  // broadcast flag of DISCOVERs 1 to 11
  };
  // The first six DISCOVERs go without the flag. From the seventh on it alternates, unless one of
  // the two counters already tells which way worked: worked_without keeps it at 0, worked_with at
  // 1.
  const Case cases[] = {
      {"toggles each time", 0, 0, {0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1}},
      {"frozen at 0 once bound without", 0, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"frozen at 1 once bound with", 1, 0, {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    make(DP_PKTTYPE_ETHER);
    out.clear();
    errors.clear();
    c->worked_with_broadcast = k.worked_with;
    c->worked_without_broadcast = k.worked_without;
    ASSERT_EQ(dp_dhcpc_connect(dp), 0);
    collect();
    // The ninth DISCOVER leaves after 4+8+16+32+64*4 seconds; the report
    // comes at its timeout, before the tenth.
    run(4 + 8 + 16 + 32 + 64 * 5 - 8);
    // That run ended at 372 seconds, 8 short of the timeout due at 380, and the next one ends at
    // 388. The 8 on either side leave room for gaps that are slightly off.
    EXPECT_TRUE(errors.empty());
    run(16);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].kind, 5u);
    EXPECT_EQ(errors[0].code, 2u);
    EXPECT_EQ(of_type(DHCPDISCOVER).size(), 10u);
    // Up to 528 seconds two more timeouts pass, near 444 and 508, without a second report. The
    // first of them brings the eleventh DISCOVER that k.flags needs.
    run(140);
    EXPECT_EQ(errors.size(), 1u);
    std::vector<Sent> d = of_type(DHCPDISCOVER);
    ASSERT_GE(d.size(), k.flags.size());
    for (size_t i = 0; i < k.flags.size(); i++) EXPECT_EQ(d[i].broadcast_flag(), k.flags[i]) << "DISCOVER " << i + 1;
    expect_near(gaps(DHCPDISCOVER), {4, 8, 16, 32, 64, 64, 64, 64, 64, 64}, 1);
    // One exchange: the xid stays.
    for (const Sent& s : d) EXPECT_EQ(s.xid(), d[0].xid());
    EXPECT_EQ(c->state, u32(DHCPC_SELECTING));
  }
}

TEST_F(Dhcpc, ProviderSpecialWaits) {
  ASSERT_EQ(dp_dhcpc_pelk_special(dp, 1), 0);
  ASSERT_EQ(dp_dhcpc_connect(dp), 0);
  collect();
  // The waits add up to 1714 seconds, so the thirteenth DISCOVER is out with one second to spare.
  // They are compared exactly, without the slack of the ordinary schedule, and this mode neither
  // reports the silence nor sets the broadcast flag.
  run(3 + 1 + 2 + 4 + 8 + 16 + 32 + 64 + 128 + 256 + 600 + 600 + 1);
  EXPECT_EQ(gaps(DHCPDISCOVER), (std::vector<u32>{3, 1, 2, 4, 8, 16, 32, 64, 128, 256, 600, 600}));
  EXPECT_TRUE(errors.empty());
  for (const Sent& s : of_type(DHCPDISCOVER)) EXPECT_FALSE(s.broadcast_flag());
}

TEST_F(Dhcpc, UnansweredRequestsEndWithCodeThree) {
  dpmodchain_connecting(&dp->ipv4chain);
  ASSERT_EQ(dp_dhcpc_connect(dp), 0);
  collect();
  offer();
  EXPECT_EQ(c->state, u32(DHCPC_REQUESTING));
  // The fifth REQUEST leaves at about 60 seconds; the remaining 66 cover its own wait, after which
  // the client gives up instead of sending a sixth.
  run(4 + 8 + 16 + 32 + 66);
  ASSERT_EQ(of_type(DHCPREQUEST).size(), 5u);
  expect_near(gaps(DHCPREQUEST), {4, 8, 16, 32}, 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 3u);
  EXPECT_EQ(c->state, u32(DHCPC_STOPPED));
  EXPECT_EQ(chain, std::vector<std::string>{"disconnected"});
  // The REQUESTs broadcast the DISCOVER's exchange.
  for (const Sent& s : of_type(DHCPREQUEST)) {
    EXPECT_EQ(s.daddr(), 0xFFFFFFFFu);
    EXPECT_EQ(s.xid(), of_type(DHCPDISCOVER)[0].xid());
  }
}

TEST_F(Dhcpc, RenewRebindAndExpiry) {
  Lease l;
  l.t1 = 100, l.t2 = 400, l.lease = 600;
  bind(l);
  EXPECT_EQ(chain, std::vector<std::string>{"connected"});
  out.clear();
  run(100);
  // T1: a unicast REQUEST to the server's MAC, renewing after it.
  ASSERT_EQ(of_type(DHCPREQUEST).size(), 1u);
  const Sent t1 = of_type(DHCPREQUEST)[0];
  EXPECT_EQ(t1.daddr(), kServer);
  EXPECT_EQ(t1.ciaddr(), kLease);
  EXPECT_EQ(Bytes(t1.frame.begin(), t1.frame.begin() + 6), Bytes(kServerMac, kServerMac + 6));
  // The request is built while the state is still BOUND, so gen_request leaves out options 50 and
  // 54 and fills ciaddr instead.
  EXPECT_FALSE(t1.has(50));
  EXPECT_FALSE(t1.has(54));
  EXPECT_EQ(c->state, u32(DHCPC_RENEWING));
  // The runs stop one second before each limit and then right on it: 100 + 299 = 399 is still
  // renewing, 400 is T2, 599 still holds the lease and 600 ends it.
  run(299);
  EXPECT_EQ(c->state, u32(DHCPC_RENEWING));
  for (u32 g : gaps(DHCPREQUEST)) EXPECT_GE(g, 60u);
  for (const Sent& s : of_type(DHCPREQUEST)) EXPECT_EQ(s.daddr(), kServer);
  out.clear();
  run(1);
  // T2: rebinding, broadcast.
  EXPECT_EQ(c->state, u32(DHCPC_REBINDING));
  ASSERT_EQ(of_type(DHCPREQUEST).size(), 1u);
  EXPECT_EQ(of_type(DHCPREQUEST)[0].daddr(), 0xFFFFFFFFu);
  run(199);
  for (u32 g : gaps(DHCPREQUEST)) EXPECT_GE(g, 60u);
  EXPECT_TRUE(errors.empty());
  run(1);
  // The lease ends: code 1, stopped, the pipe cleared.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 1u);
  EXPECT_EQ(c->state, u32(DHCPC_STOPPED));
  EXPECT_EQ(dp_get_snd_ipaddr(dp), be32{});
  EXPECT_EQ(dp_get_gateway(dp), be32{});
  EXPECT_EQ(chain, (std::vector<std::string>{"connected", "disconnected"}));
  EXPECT_EQ(dp_dhcpc_active(dp), 0);
}

TEST_F(Dhcpc, StopSendsReleaseAbortNever) {
  struct Case {
    const char* name;
    bool bound;
    u32 lte;
    bool abort;
    size_t releases;
  };
  // A RELEASE needs three things at once: a bound lease, stop rather than abort, and the lte
  // setting at 0. Each of the other rows breaks one of them.
  const Case cases[] = {
      {"stop in bound", true, 0, false, 1},
      {"stop in bound, mobile", true, 1, false, 0},
      {"abort in bound", true, 0, true, 0},
      {"stop in selecting", false, 0, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    make(DP_PKTTYPE_ETHER);
    out.clear();
    dp_set_lte_hack(dp, k.lte);
    if (k.bound) {
      bind();
    } else {
      ASSERT_EQ(dp_dhcpc_connect(dp), 0);
    }
    EXPECT_EQ(k.abort ? dp_dhcpc_abort(dp) : dp_dhcpc_stop(dp), 0);
    collect();
    EXPECT_EQ(of_type(DHCPRELEASE).size(), k.releases);
    EXPECT_EQ(c->state, u32(DHCPC_STOPPED));
    // The one DISCOVER comes from bind() or from connect. Its first retransmission would be due
    // after some 4 seconds, so within 100 a timer left running would show.
    run(100);
    EXPECT_EQ(of_type(DHCPDISCOVER).size(), 1u) << "no timer left";
  }
}

TEST_F(Dhcpc, InformScheduleAndItsEnds) {
  Lease l;
  l.t1 = 1000, l.t2 = 2000, l.lease = 3000;
  bind(l);
  out.clear();
  ASSERT_EQ(dp_dhcpc_trigger_inform(dp), 0);
  collect();
  // 188 seconds of waits and 7 to spare let seven INFORMs out, which gives the six gaps.
  run(4 + 8 + 16 + 32 + 64 + 64 + 7);
  expect_near(gaps(DHCPINFORM), {4, 8, 16, 32, 64, 64}, 1);
  const std::vector<Sent> inf = of_type(DHCPINFORM);
  ASSERT_GE(inf.size(), 2u);
  EXPECT_EQ(inf[0].daddr(), kServer);
  EXPECT_EQ(inf[0].ciaddr(), kLease);
  EXPECT_NE(inf[0].xid(), inf[1].xid());
  ASSERT_EQ(dp_dhcpc_abort_inform(dp), 0);
  const size_t n = of_type(DHCPINFORM).size();
  // 200 seconds is more than three times the longest wait seen above, so an INFORM timer that
  // survived the abort would add to n.
  run(200);
  EXPECT_EQ(of_type(DHCPINFORM).size(), n);

  // Outside bound the next inform timeout ends them: T1 comes first.
  ASSERT_EQ(dp_dhcpc_trigger_inform(dp), 0);
  collect();
  // The runs so far add up to 395 seconds, so these 614 lead to 1009, just past T1 at 1000. T1
  // moves the client out of bound while the INFORM schedule is still going.
  run(1000 - 200 - 196 + 10);
  EXPECT_EQ(c->state, u32(DHCPC_RENEWING));
  const size_t m = of_type(DHCPINFORM).size();
  run(300);
  EXPECT_EQ(of_type(DHCPINFORM).size(), m);
  EXPECT_EQ(c->inform_interval, 0);
  // Outside bound an INFORM is not started.
  ASSERT_EQ(dp_dhcpc_trigger_inform(dp), 0);
  EXPECT_EQ(count_lines("state renewing: event inform ignored."), 1u);
}

TEST_F(Dhcpc, ConnectRenewsInBoundAndWaitsInSelecting) {
  ASSERT_EQ(dp_dhcpc_connect(dp), 0);
  collect();
  ASSERT_EQ(dp_dhcpc_connect(dp), 0);
  collect();
  // The second connect sends nothing and leaves the exchange in selecting as it is, so there is
  // still just the first DISCOVER.
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(c->state, u32(DHCPC_SELECTING));
  offer();
  ack(Lease());
  out.clear();
  ASSERT_EQ(dp_dhcpc_connect(dp), 0);
  collect();
  ASSERT_EQ(of_type(DHCPREQUEST).size(), 1u);
  EXPECT_EQ(of_type(DHCPREQUEST)[0].daddr(), kServer);
  EXPECT_EQ(c->state, u32(DHCPC_RENEWING));
}

TEST_F(Dhcpc, BoundGivesThePipeItsLease) {
  struct Case {
    const char* name;
    u32 gateway;
    u32 want_gateway;
  };
  // Only the unicast gateway is taken over. The broadcast one and 0xE0000001, from the multicast
  // range, leave the pipe at 0, and the DNS host routes below follow with a zero gateway.
  const Case cases[] = {
      {"unicast gateway", kServer, kServer},
      {"broadcast gateway", 0xFFFFFFFF, 0},
      {"multicast gateway", 0xE0000001, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    make(DP_PKTTYPE_ETHER);
    chain.clear();
    commits = 0;
    dp_set_snd_mtu(dp, 1500);
    int renews = 0;
    ASSERT_EQ(dp_dhcpc_set_renew_cb(dp, [](void* a) { ++*static_cast<int*>(a); }, &renews), 0);
    Lease l;
    l.gateway = k.gateway;
    l.mtu = 1400;
    l.routes = {{nullptr, ip(0x0A000000), 8, ip(kServer)}, {nullptr, ip(0xC6336400), 24, ip(0xC0000202)}};
    bind(l);
    EXPECT_EQ(dp_get_snd_ipaddr(dp), ip(kLease));
    EXPECT_EQ(dp_get_netmask(dp), ip(0xFFFFFF00));
    EXPECT_EQ(dp_get_gateway(dp), ip(k.want_gateway));
    be32 d1{}, d2{}, n1{}, n2{};
    dp_get_ipv4_dnsservers(dp, &d1, &d2);
    EXPECT_EQ(d1, ip(0x08080808));
    EXPECT_EQ(d2, ip(0x01010101));
    dp_get_ntp_servers(dp, &n1, &n2);
    EXPECT_EQ(n1, ip(0xC0000205));
    EXPECT_EQ(n2, ip(0xC0000206));
    EXPECT_EQ(dp_get_snd_mtu(dp), 1400);
    const std::string gw = k.want_gateway ? "192.0.2.1" : "0.0.0.0";
    // The two routes of the lease keep their own gateways whatever k.gateway is, so just the DNS
    // entries use gw. Both lists are sorted, as the order of the routes is not part of the
    // expectation.
    std::vector<std::string> want = {"4 192.0.2.0/24 0.0.0.0", "5 8.8.8.8/32 " + gw, "5 1.1.1.1/32 " + gw,
                                     "2 198.51.100.0/24 192.0.2.2", "2 10.0.0.0/8 192.0.2.1"};
    std::vector<std::string> got = routes_of(dp);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(commits, 2);  // init's clearing and the binding
    EXPECT_EQ(renews, 0);
    EXPECT_EQ(chain, std::vector<std::string>{"connected"});

    // A renewal without MTU: the old one back, the renew callback once.
    ASSERT_EQ(dp_dhcpc_connect(dp), 0);
    Lease again = l;
    // The pipe had 1500 before the binding set 1400, so the client must have kept the old value to
    // put it back. With the lease's two routes gone, 5 - 2 = 3 remain: the network and the two DNS
    // hosts.
    again.mtu = 0;
    again.routes = {};
    ack(again);
    EXPECT_EQ(dp_get_snd_mtu(dp), 1500);
    EXPECT_EQ(renews, 1);
    EXPECT_EQ(commits, 3);
    EXPECT_EQ(routes_of(dp).size(), 3u);

    // Stopped clears it all and reports.
    ASSERT_EQ(dp_dhcpc_abort(dp), 0);
    EXPECT_EQ(dp_get_snd_ipaddr(dp), be32{});
    EXPECT_EQ(dp_get_netmask(dp), be32{});
    EXPECT_EQ(dp_get_gateway(dp), be32{});
    dp_get_ipv4_dnsservers(dp, &d1, &d2);
    EXPECT_EQ(d1, be32{});
    EXPECT_EQ(routes_of(dp).empty(), true);
    EXPECT_EQ(chain, (std::vector<std::string>{"connected", "disconnected"}));
  }
}

TEST_F(Dhcpc, IgnoredEventsAndTimerMessages) {
  event(DHCPC_EV_T1_FIRED);
  event(99);
  EXPECT_EQ(count_lines("state stopped: event t1-fired ignored."), 1u);
  EXPECT_EQ(count_lines("state stopped: event illegal event ignored."), 1u);
  EXPECT_STREQ(dhcpc_state2str(7), "illegal state");
  // Timers are set inside the client's serialisation, hence the enter and leave. The test sees the
  // two bad calls by their log lines: zero seconds for T1, and a timer number that does not exist.
  dhcpc_enter(c);
  dhcpc_set_timer(c, 1, 0);
  dhcpc_set_timer(c, 5, 10);
  dhcpc_leave(c);
  EXPECT_EQ(count_lines("set timer T1 with secs == 0"), 1u);
  EXPECT_EQ(count_lines("illegal timer T5"), 1u);
}

// Every operation with the module and without it: -1 without, and only
// connect says so.
TEST_F(Dhcpc, OperationsWithAndWithoutTheModule) {
  auto noop_text = [](void*, const char*) {};
  struct Op {
    const char* name;
    std::function<int(datapipe*)> call;
  };
  const std::vector<Op> ops = {
      {"active", [](datapipe* d) { return dp_dhcpc_active(d); }},
      {"stop", [](datapipe* d) { return dp_dhcpc_stop(d); }},
      {"abort", [](datapipe* d) { return dp_dhcpc_abort(d); }},
      {"trigger_inform", [](datapipe* d) { return dp_dhcpc_trigger_inform(d); }},
      {"abort_inform", [](datapipe* d) { return dp_dhcpc_abort_inform(d); }},
      {"get_times", [](datapipe* d) { return dp_dhcpc_get_times(d, nullptr, nullptr, nullptr); }},
      {"hostname", [](datapipe* d) { return dp_dhcpc_set_hostname(d, "box"); }},
      {"prefered", [](datapipe* d) { return dp_dhcpc_set_prefered_ipaddr(d, ip(1)); }},
      {"class", [](datapipe* d) { return dp_dhcpc_set_class_identifier(d, "vc"); }},
      {"pelk", [](datapipe* d) { return dp_dhcpc_pelk_special(d, 1); }},
      {"tr111", [](datapipe* d) { return dp_dhcpc_set_tr111_suffix(d, 1); }},
      {"client_id", [](datapipe* d) { return dp_dhcpc_set_requests_with_client_id(d, 1, "id"); }},
      {"auth", [](datapipe* d) { return dp_dhcpc_set_auth_option(d, DHCPC_AUTH_TOKEN, "tok"); }},
      {"renewing", [](datapipe* d) { return dp_dhcpc_set_ignore_options_in_renewing(d, 1); }},
      {"ignore", [](datapipe* d) { return dp_dhcpc_ignore_dhcpoption(d, 42); }},
      {"unset", [](datapipe* d) { return dp_dhcpc_unset_ignored_dhcpoptions_in_parameter_request_list(d, 1); }},
      {"replicate", [](datapipe* d) { return dp_dhcpc_replicate_dhcpoption(d, 43); }},
      {"dnsdomain_cb", [=](datapipe* d) { return dp_dhcpc_set_dnsdomain_cb(d, noop_text, nullptr); }},
      {"sipserver_cb", [=](datapipe* d) { return dp_dhcpc_set_sipserver_cb(d, noop_text, nullptr); }},
      {"zerotouch_cb", [=](datapipe* d) { return dp_dhcpc_set_dhcpoption_zerotouch_cb(d, noop_text, nullptr); }},
      {"tr069_cb", [](datapipe* d) { return dp_dhcpc_set_tr069info_cb(d, nullptr, nullptr); }},
      {"usp_cb", [](datapipe* d) { return dp_dhcpc_set_uspinfo_cb(d, nullptr, nullptr); }},
      {"renew_cb", [](datapipe* d) { return dp_dhcpc_set_renew_cb(d, nullptr, nullptr); }},
      {"replicate_cb", [](datapipe* d) { return dp_dhcpc_set_replicate_dhcpoption_cb(d, nullptr, nullptr, 1); }},
  };
  datapipe* bare = pipe(DP_PKTTYPE_ETHER, 0, {});
  dp_setname(bare, "bare");
  // The rows run in order on one client that stays stopped, so stop, abort and the INFORM calls
  // return 0 with nothing to do.
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.call(dp), 0);
    // active is the exception: without the module it answers 0, as it also does for a stopped
    // client. The name is wrapped in std::string because == on the bare pointers would compare
    // addresses.
    EXPECT_EQ(op.call(bare), std::string(op.name) == "active" ? 0 : -1);
  }
  EXPECT_TRUE(prints.err.empty());
  EXPECT_EQ(dp_dhcpc_connect(bare), -1);
  EXPECT_EQ(prints.err, std::vector<std::string>{"ERROR: dp_dhcpc_connect: bare: no dhcpc module in this pipe"});
  dp_destroy(bare);
}

TEST_F(Dhcpc, SettingEdgeCases) {
  // The codes survive the refused 256, which lies outside the 256 entries of replicate; 0 is taken
  // not as a code but as the order to clear them all.
  for (u32 code : {1u, 43u, 255u}) EXPECT_EQ(dp_dhcpc_replicate_dhcpoption(dp, code), 0);
  EXPECT_EQ(dp_dhcpc_replicate_dhcpoption(dp, 256), -1);
  EXPECT_EQ(c->replicate[43], 1u);
  EXPECT_EQ(dp_dhcpc_replicate_dhcpoption(dp, 0), 0);
  for (u32 code = 0; code < 256; code++) EXPECT_EQ(c->replicate[code], 0u);
  EXPECT_EQ(dp_dhcpc_ignore_dhcpoption(dp, 6), 0);
  EXPECT_EQ(dp_dhcpc_ignore_dhcpoption(dp, 300), -1);
  EXPECT_EQ(c->ignore[6], 1u);

  EXPECT_EQ(dp_dhcpc_set_auth_option(dp, DHCPC_AUTH_TOKEN, "secret"), 0);
  EXPECT_EQ(c->auth, 1u);
  EXPECT_STREQ(c->auth_token, "secret");
  // A refused token is not without effect: auth is switched off and the earlier token is gone.
  EXPECT_EQ(dp_dhcpc_set_auth_option(dp, DHCPC_AUTH_TOKEN, nullptr), -1);
  EXPECT_EQ(c->auth, 0u);
  EXPECT_EQ(c->auth_token, nullptr);
  EXPECT_EQ(dp_dhcpc_set_auth_option(dp, DHCPC_AUTH_NONE, "x"), 0);
  EXPECT_EQ(c->auth_token, nullptr);

  EXPECT_EQ(dp_dhcpc_set_hostname(dp, "one"), 0);
  EXPECT_EQ(dp_dhcpc_set_hostname(dp, "two"), 0);
  EXPECT_STREQ(c->hostname, "two");
  EXPECT_EQ(dp_dhcpc_set_hostname(dp, nullptr), 0);
  EXPECT_EQ(c->hostname, nullptr);

  u32 t1 = 0, t2 = 0, lease = 0;
  bind();
  EXPECT_EQ(dp_dhcpc_get_times(dp, &t1, &t2, &lease), 0);
  EXPECT_EQ(t1, 1800u);
  EXPECT_EQ(t2, 3150u);
  EXPECT_EQ(lease, 3600u);
  // Stop keeps the settings.
  EXPECT_EQ(dp_dhcpc_stop(dp), 0);
  EXPECT_EQ(c->ignore[6], 1u);
}

// The chain's disconnect notice aborts the client.
TEST_F(Dhcpc, ChainDisconnectAborts) {
  bind();
  out.clear();
  dpmodchain_disconnected(&dp->ipv4chain);
  collect();
  EXPECT_EQ(c->state, u32(DHCPC_STOPPED));
  EXPECT_TRUE(of_type(DHCPRELEASE).empty());
  EXPECT_EQ(dp_get_snd_ipaddr(dp), be32{});
}

// An owner who calls back into the client from its reports: no deadlock,
// and the reports keep their order.
TEST_F(Dhcpc, OwnerCallsBackFromItsReports) {
  dp_set_errorcb(
      dp,
      [](datapipe* d, void* a, int, u32, u32 code, const char*) {
        // Written to the same list as the chain's notices, so the order of the report and
        // "disconnected" can be compared.
        static_cast<DhcpcTest*>(a)->chain.push_back("error " + std::to_string(code));
        dp_dhcpc_connect(d);  // start over at once
      },
      this);
  dpmodchain_connecting(&dp->ipv4chain);
  ASSERT_EQ(dp_dhcpc_connect(dp), 0);
  collect();
  offer();
  // One second at a time, so the loop ends right after the report, before the restarted exchange
  // can retransmit and spoil the count of 2. The limit of 200 is well above the 126 in which the
  // unanswered REQUESTs gave up in the earlier test.
  for (int i = 0; i < 200 && chain.empty(); i++) run(1);
  EXPECT_EQ(chain, (std::vector<std::string>{"error 3", "disconnected"}));
  // The exchange started from the report survives the client's own
  // disconnect notice.
  EXPECT_EQ(c->state, u32(DHCPC_SELECTING));
  EXPECT_EQ(of_type(DHCPDISCOVER).size(), 2u);
}

// Owner calls on one processor while the timers fire on another.
class DhcpcTsan : public DhcpcTest {};

TEST_F(DhcpcTsan, OwnerCallsBesideTimersAndReceive) {
  ASSERT_EQ(dp_dhcpc_set_requests_with_client_id(dp, 1, nullptr), 0);
  ASSERT_EQ(dp_dhcpc_set_dnsdomain_cb(dp, [](void*, const char*) {}, nullptr), 0);
  std::atomic<bool> done{false};
  std::thread timers([&] {
    while (!done.load()) platform::advance(1000);
  });
  // Server messages with whatever xid the client has at the moment.
  std::thread server([&] {
    for (int i = 0; !done.load(); i++) {
      Msg m;
      m.type = i % 3 == 0 ? DHCPOFFER : DHCPACK;
      // T1 at 3, T2 at 6 and the lease at 9 seconds are so short that renewal, rebinding and
      // expiry can keep falling between the owner's calls.
      m.options = cat({lease_options(), o(15, t("example.net")), o(58, a4(3)), o(59, a4(6)), o(51, a4(9))});
      // The xid is read inside the serialisation but the message goes in after it is left, so the
      // client may have moved on to another exchange by then and get a stale one.
      dhcpc_enter(c);
      m.xid = int(c->xid);
      dhcpc_leave(c);
      c->mod->desc->rcv_packet(c->mod, dptest::skb_of(frame(m)));
    }
  });
  char name[40];
  for (int i = 0; i < 3000; i++) {
    snprintf(name, sizeof name, "host-%d-with-a-longer-name", i);
    EXPECT_EQ(dp_dhcpc_set_hostname(dp, name), 0);
    // Odd rounds set the class text and even ones drop it, while the hostname changes in each
    // round, so strings are exchanged while the other threads may be building a message from them.
    EXPECT_EQ(dp_dhcpc_set_class_identifier(dp, i % 2 ? name : nullptr), 0);
    if (i % 50 == 0) {
      EXPECT_EQ(dp_dhcpc_connect(dp), 0);
    }
    if (i % 50 == 10) {
      EXPECT_EQ(dp_dhcpc_trigger_inform(dp), 0);
    }
    if (i % 50 == 45) {
      // Every 50 rounds hold a connect at 0, an INFORM at 10 and an end at 45: a stop in round 45,
      // an abort in round 95, and so on in turn.
      EXPECT_EQ(i % 100 < 50 ? dp_dhcpc_stop(dp) : dp_dhcpc_abort(dp), 0);
    }
  }
  done = true;
  timers.join();
  server.join();
  // Only with both threads gone is the state after the abort certain to stay stopped.
  EXPECT_EQ(dp_dhcpc_abort(dp), 0);
  EXPECT_EQ(c->state, u32(DHCPC_STOPPED));
  EXPECT_EQ(count_lines("no memory for an action"), 0u);
  std::lock_guard<std::mutex> g(lock());
  EXPECT_FALSE(snd_.packets.empty()) << "the machine ran";
}

}  // namespace
