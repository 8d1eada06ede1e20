// The interface operations: modes, calls, connect and reconnect, idle
// supervision, MTU after line up, queries, and what a failed link reports.
#include "ppp/ppplib_testing.h"

namespace {

using namespace ppptest;

// Drives the interface operations against a scripted peer: a Link records what is sent, inject
// feeds in packets, and the owner's callbacks are collected in calls and reports. Most cases
// allocate an interface, open a channel on it and compare packets, states and reports after each
// step. The helper here brings IPCP to the open state for the case that needs a connected
// interface. Tests that loop over cases free the interface at the end of a round, so the next
// round starts from a free slot.
class PppIfaceTest : public PppTest {
 public:
  // Completes IPCP against the scripted peer: our request acknowledged, its
  // request (the peer's own address) acknowledged.
  void open_ipcp(Link& link, int ch) {
    // The interface must already have sent its IPCP request; without one there is nothing to
    // acknowledge.
    auto reqs = link.packets(PPP_IPCP);
    ASSERT_FALSE(reqs.empty());
    Bytes req = reqs.back();
    // The acknowledgement has to repeat the identifier, byte 1, and the options from byte 4 on, or
    // it would not match the request.
    inject(ch, ctl(PPP_IPCP, PPP_CONFACK, req[1], Bytes(req.begin() + 4, req.end())));
    // Option 3 of length 6 carries the address, so the whole option is six bytes.
    inject(ch, ctl(PPP_IPCP, PPP_CONFREQ, 0x31, hex("0306 c0000201")));
  }
};

TEST_F(PppIfaceTest, SilentIpv4UntilEnabled) {
  pppcfg_target cfg{};
  cfg.mode4 = 2;  // DS-Lite with fallback: IPv4 off but quiet
  start_ncp = true;
  Link link{PPP_LINK_PPPOE};
  const int i = alloc_interface(&cfg);
  EXPECT_FALSE(PPPLIB_interface_ip_is_enabled(i));
  const int ch = open_scripted(link, i, &cfg);
  // The LCP packet count before the injection is the baseline: a Protocol-Reject would raise it by
  // one.
  const size_t lcp = link.packets(PPP_LCP).size();
  inject(ch, ctl(PPP_IPCP, PPP_CONFREQ, 1, hex("0306 c0000201")));
  EXPECT_EQ(link.packets(PPP_LCP).size(), lcp);  // no Protocol-Reject
  EXPECT_TRUE(link.packets(PPP_IPCP).empty());
  // Enabled with the silent flag off. The query is true only with both set this way.
  PPPLIB_interface_ip_enable(i, 1, 0);
  EXPECT_TRUE(PPPLIB_interface_ip_is_enabled(i));
  PPPLIB_interface_connect_ip(i);
  ASSERT_FALSE(link.packets(PPP_IPCP).empty());
  EXPECT_EQ(link.packets(PPP_IPCP).back()[0], PPP_CONFREQ);
  EXPECT_TRUE(PPPLIB_interface_ip_is_active(i));
  // Off again without the silent flag: the peer's packets are rejected.
  PPPLIB_interface_disconnect_ipv4(i);
  // IPCP was closed first, so the next request meets a closed and disabled protocol and draws the
  // reject.
  PPPLIB_interface_ip_enable(i, 0, 0);
  inject(ch, ctl(PPP_IPCP, PPP_CONFREQ, 2, hex("0306 c0000201")));
  EXPECT_EQ(link.packets(PPP_LCP).back()[0], PPP_PROTREJ);
  PPPLIB_channel_physical_down(ch);
}

TEST_F(PppIfaceTest, ConnectRequestsOneCall) {
  char number[] = "0191011";
  STRINGLIST numbers{nullptr, number};
  struct Case {
    const char* name;
    bool with_number;
    bool with_callback;
    std::vector<std::string> calls;
    // The -1 of a missing callback is compared as unsigned, like the alert field of a report.
    u32 result;
  } cases[] = {
      {"first number", true, true, {"0191011"}, 0},
      {"no number: an empty one", false, true, {""}, 0},
      {"no call-number callback", true, false, {}, u32(-1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists belong to the fixture and would carry over from the previous case.
    calls.clear();
    reports.clear();
    pppcfg_target cfg{};
    cfg.numbers = c.with_number ? &numbers : nullptr;
    bfuncs.call_number = c.with_callback ? b_call_number : nullptr;
    const int i = alloc_interface(&cfg);
    PPPLIB_interface_connect_ip(i);
    EXPECT_EQ(PPPLIB_interface_state(i), PPPIF_CONNECTING);
    // The state is already CONNECTING, so neither this nor the IPv6 connect dials again; the
    // expected list holds at most one call.
    PPPLIB_interface_connect_ip(i);
    PPPLIB_interface_connect_ipv6(i);
    EXPECT_EQ(calls, c.calls);
    const auto done = reports_of("callcomplete");
    // Completion arrives exactly once, even where there was no callback to place the call.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].alert, c.result);
    // The engine could not connect: the interface is closed again.
    PPPLIB_interface_add_channel_failed(i);
    EXPECT_EQ(PPPLIB_interface_state(i), PPPIF_CLOSED);
    ASSERT_NE(find_report("closed"), nullptr);
    PPPLIB_interface_free(i);
    EXPECT_EQ(PPPLIB_interface_state(i), PPPIF_FREE);
  }
}

TEST_F(PppIfaceTest, ReconnectAsksForTheLastAddressUnlessANewOneIsWanted) {
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "new address on connect" : "address kept");
    pppcfg_target cfg{};
    cfg.new_ipaddr_on_connect = fresh;
    start_ncp = true;
    const int i = alloc_interface(&cfg);
    Link first{PPP_LINK_PPPOE};
    int ch = open_scripted(first, i, &cfg);
    // The Nak repeats the identifier of the latest request and proposes an address, which the next
    // request has to adopt.
    inject(ch, ctl(PPP_IPCP, PPP_CONFNAK, first.packets(PPP_IPCP).back()[1], hex("0306 c000020a")));
    // Two hex digits make a byte: the first 8 skip the 4-byte header, the next 12 are the 6-byte
    // address option.
    EXPECT_EQ(tohex(first.packets(PPP_IPCP).back()).substr(8, 12), "0306c000020a");
    PPPLIB_channel_physical_down(ch);
    EXPECT_EQ(PPPLIB_interface_state(i), PPPIF_CLOSED);
    // Connecting while the interface is closed is what resets IPCP, and there the configuration
    // decides whether the address survives.
    PPPLIB_interface_connect_ip(i);
    Link second{PPP_LINK_PPPOE};
    ch = open_scripted(second, i, &cfg);
    ASSERT_FALSE(second.packets(PPP_IPCP).empty());
    // The first request on the new link counts, before the peer has said anything: the old
    // address, or zeros to ask for a new one.
    EXPECT_EQ(tohex(second.packets(PPP_IPCP).front()).substr(8, 12), fresh ? "030600000000" : "0306c000020a");
    PPPLIB_channel_physical_down(ch);
    PPPLIB_interface_free(i);
  }
}

TEST_F(PppIfaceTest, IdleLineIsKeptToTheEndOfItsChargeIntervalAndAFailedLinkReportsInOrder) {
  pppcfg_target cfg{};
  cfg.inactivity_timeout = 60;
  cfg.inactivity_chargeinterval = 60;
  start_ncp = true;
  Link link{PPP_LINK_PPPOE};
  const int i = alloc_interface(&cfg);
  const u32 t0 = ctimer_elapsed(1);
  const int ch = open_scripted(link, i, &cfg);
  open_ipcp(link, ch);
  ASSERT_EQ(PPPLIB_interface_state(i), PPPIF_CONNECTED);
  u32 inactive_at = 0;
  // The bound of 200 s ends the loop when the line is never dropped; inactive_at then stays 0 and
  // the check below fails.
  while (!inactive_at && ctimer_elapsed(1) - t0 < 200) {
    second(&link);
    const u32 up = ctimer_elapsed(1) - t0;
    if (up == 30) PPPLIB_interface_activity(i, 0);
    if (up == 40) PPPLIB_interface_activity(i, 20);  // older than what we know: no change
    if (up == 100) {
      // The last activity that counted was at 30, so 70 s have passed.
      EXPECT_EQ(PPPActInac(i), 70u);
    }
    if (find_report("disconnected")) inactive_at = up;
  }
  // Idle time reaches 60 at 90 s, but 30 s of the second charge interval remain. At 114 s there
  // are 6 left, which still holds the line; at 115 s there are 5.
  EXPECT_EQ(inactive_at, 115u);
  // The transport ends with the channel: the owner hears of IPv4, of the
  // channel with its reason, then of the interface.
  std::vector<std::string> order;
  // Other reports, such as those of connecting, are left out, so only the order of the three
  // endings is compared.
  for (const Report& r : reports)
    if (r.what == "ifdisconnected" || r.what == "disconnected" || r.what == "closed") order.push_back(r.what);
  EXPECT_EQ(order, (std::vector<std::string>{"ifdisconnected", "disconnected", "closed"}));
  EXPECT_EQ(find_report("ifdisconnected")->proto, PPP_IP);
  EXPECT_EQ(find_report("disconnected")->alert, PPPALERT_INACTIVITY);
  EXPECT_EQ(PPPLIB_interface_state(i), PPPIF_CLOSED);
}

u8 gwmac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
int e_gwmac(void*, u8* mac) {
  memcpy(mac, gwmac, 6);
  return 0;
}
const char* e_acname(void*) { return "BRAS-1"; }

TEST_F(PppIfaceTest, MtuAfterLineUpAndQueriesOfTheLine) {
  struct Case {
    const char* name;
    // 0 leaves the engine without the maximum payload entry.
    u32 maxpayload;
    u32 mtu;
  } cases[] = {
      {"no maximum payload", 0, 1492},
      {"RFC 4638 maximum payload", 1500, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pppcfg_target cfg{};
    Link link{PPP_LINK_PPPOE};
    link.mtu = 1500;
    link.engine.getgwmac = e_gwmac;
    link.engine.getacname = e_acname;
    if (c.maxpayload) {
      link.maxpayload = c.maxpayload;
      link.with_maxpayload();
    }
    const int i = alloc_interface(&cfg);
    u8 mac[6] = {};
    // With no line up both queries fail before any engine is asked.
    EXPECT_EQ(PPPLIB_interface_getgwmac(i, 0, mac), -1);
    EXPECT_EQ(PPPLIB_interface_getacname(i, 0), nullptr);
    // The peer's request holds option 1, length 4, value 0x05DC, an MRU of 1500.
    const int ch = open_scripted(link, i, &cfg, "010405dc");
    u32 mtu = 0;
    PPPLIB_interface_get_mtu(i, &mtu);
    // Without a maximum payload the peer's 1500 is held to 1492; with 1500 reported by the engine
    // it stands.
    EXPECT_EQ(mtu, c.mtu);
    EXPECT_EQ(PPPLIB_interface_getgwmac(i, 0, mac), 0);
    EXPECT_EQ(tohex(Bytes(mac, mac + 6)), "001122334455");
    // Index 1 asks for a second channel, and only one is bound.
    EXPECT_EQ(PPPLIB_interface_getgwmac(i, 1, mac), -1);
    EXPECT_STREQ(PPPLIB_interface_getacname(i, 0), "BRAS-1");
    PPPLIB_channel_physical_down(ch);
    EXPECT_EQ(PPPLIB_interface_getgwmac(i, 0, mac), -1);
    PPPLIB_interface_free(i);
  }
}

TEST_F(PppIfaceTest, SixteenInterfacesThenNone) {
  pppcfg_target cfg{};
  // Numbers are handed out from 0 upwards, as the search starts at the first slot.
  for (int n = 0; n < 16; ++n) EXPECT_EQ(PPPLIB_interface_alloc(&cfg, this, &ifuncs, &bfuncs), n);
  EXPECT_EQ(PPPLIB_interface_alloc(&cfg, this, &ifuncs, &bfuncs), -1);
  EXPECT_EQ(PPPLIB_interface_get_config(3), &cfg);
  EXPECT_EQ(PPPLIB_interface_get_config(-1), nullptr);
  PPPLIB_interface_free(3);
  // The slot just freed is the only free one, so its number comes back.
  EXPECT_EQ(PPPLIB_interface_alloc(&cfg, this, &ifuncs, &bfuncs), 3);
}

}  // namespace
