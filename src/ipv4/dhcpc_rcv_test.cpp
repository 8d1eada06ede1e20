// The receive slot and the lease from an ACK: server messages built here
// are handed to the slot as the device end would hand them.
#include <gtest/gtest.h>

#include <string>

#include "datapipe/dpstandin_log.h"
#include "ipv4/dhcpc_testing.h"

namespace {

using namespace dhcpctest;

// The using-declaration makes count_lines public here. The test bodies live in classes derived
// from DhcpcRcv, and their table lambdas go through a DhcpcRcv pointer, which protected access
// would not allow.
class DhcpcRcv : public DhcpcTest {
 public:
  using DhcpcTest::count_lines;
  // Selecting, then requesting after the OFFER.
  void to_requesting() {
    // A failed ASSERT inside a helper returns from the helper, not from the test, so the tests go
    // on after it and their own state checks have to catch the failure.
    ASSERT_EQ(dp_dhcpc_connect(dp), 0);
    collect();
    Msg offer;
    offer.type = DHCPOFFER;
    offer.options = lease_options();
    receive(offer);
    ASSERT_EQ(c->state, u32(DHCPC_REQUESTING));
  }
  // The message type stays at Msg's default, which the tests rely on being an ACK. No server
  // identifier is added: the options must hold 54 themselves, as lease_options() does, or the ACK
  // is ignored.
  void ack(const Bytes& options) {
    Msg m;
    m.options = options;
    receive(m);
  }
  std::vector<std::string> standin(const char* op) {
    std::vector<std::string> v;
    for (unsigned i = 0; i < dp_standin_log_count(); i++) {
      dp_standin_call call;
      if (dp_standin_log_get(i, &call) && std::string(call.op) == op) v.push_back(call.args);
    }
    return v;
  }
};

TEST_F(DhcpcRcv, OfferAndAckBindThePipe) {
  to_requesting();
  const std::vector<Sent> req = of_type(DHCPREQUEST);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_TRUE(req[0].has(50));
  EXPECT_EQ(c->server_identifier, ip(kServer));
  // server_identifier comes from option 54 and server_source from the packet's source address; the
  // two agree here because the message is sent from kServer.
  EXPECT_EQ(c->server_source, ip(kServer));
  EXPECT_EQ(Bytes(c->server_mac, c->server_mac + 6), Bytes(kServerMac, kServerMac + 6));
  ack(lease_options());
  EXPECT_EQ(c->state, u32(DHCPC_BOUND));
  EXPECT_EQ(dp_get_snd_ipaddr(dp), ip(kLease));
  EXPECT_EQ(dp_get_gateway(dp), ip(kServer));
  // With no T1 or T2 given, a 3600 second lease yields half of it, 1800, and seven eighths of it,
  // 3150.
  EXPECT_EQ(c->t1, 1800u);
  EXPECT_EQ(c->t2, 3150u);
  // Neither end may see the exchange: nothing dropped on the sending side, nothing passed up on
  // the receiving side.
  EXPECT_EQ(snd_.drops.size() + rcv_.packets.size(), 0u) << "DHCP messages are consumed";
}

// The lease fields an ACK gives, by case.
TEST_F(DhcpcRcv, AckProcessingTable) {
  struct Case {
    const char* name;
    Bytes options;  // beyond 54
    u32 yiaddr;
    // Runs after the OFFER and just before the ACK, so what it plants in the context is what the
    // ACK finds. Null when the case needs no preparation.
    std::function<void(DhcpcRcv*)> setup;
    std::function<void(DhcpcRcv*)> check;
  };
  const Bytes sid = o(54, a4(kServer));
  const Case cases[] = {
      {"class netmask", {}, 0xAC100509, nullptr,
       [](DhcpcRcv* x) { EXPECT_EQ(x->c->netmask, ip(0xFFFF0000)); }},
      {"default times", o(51, a4(3600)), kLease, nullptr,
       [](DhcpcRcv* x) {
         EXPECT_EQ(x->c->t1, 1800u);
         EXPECT_EQ(x->c->t2, 3150u);
       }},
      {"inconsistent T1", cat({o(51, a4(3600)), o(58, a4(4000))}), kLease, nullptr,
       [](DhcpcRcv* x) {
         // A T1 of 4000 lies beyond the 3600 second lease, so it is discarded and the defaults for
         // 3600 are used, as if neither time had been sent.
         EXPECT_EQ(x->c->t1, 1800u);
         EXPECT_EQ(x->c->t2, 3150u);
       }},
      {"given times", cat({o(51, a4(3600)), o(58, a4(1000)), o(59, a4(2000))}), kLease, nullptr,
       [](DhcpcRcv* x) {
         EXPECT_EQ(x->c->t1, 1000u);
         EXPECT_EQ(x->c->t2, 2000u);
       }},
      {"infinite lease", o(51, a4(0xFFFFFFFF)), kLease, nullptr,
       [](DhcpcRcv* x) {
         // The infinite value is stored as 0xFFFFFF seconds, about 194 days, and both timers are
         // derived from that stored figure. T2 needs 64-bit arithmetic: 16777215 * 875 is
         // 14680063125, which does not fit in 32 bits, and gives 14680063 after the division.
         EXPECT_EQ(x->c->lease_time, 16777215u);
         EXPECT_EQ(x->c->t1, 16777215u / 2);
         EXPECT_EQ(x->c->t2, u32(u64(16777215) * 875 / 1000));
       }},
      {"no lease time", {}, kLease, nullptr, [](DhcpcRcv* x) { EXPECT_EQ(x->c->lease_time, 1800u); }},
      {"mtu 576 ignored", o(26, {0x02, 0x40}), kLease, nullptr, [](DhcpcRcv* x) { EXPECT_EQ(x->c->lease_mtu, 0); }},
      {"mtu 577 taken", o(26, {0x02, 0x41}), kLease, nullptr,
       [](DhcpcRcv* x) { EXPECT_EQ(dp_get_snd_mtu(x->dp), 577); }},
      {"default route via 121 without 3", o(121, cat({{0}, a4(0x0A000001)})), kLease, nullptr,
       [](DhcpcRcv* x) {
         EXPECT_EQ(x->c->gateway, ip(0x0A000001));
         ASSERT_NE(x->c->routes, nullptr);
         EXPECT_EQ(x->c->routes->prefixlen, 0);
         EXPECT_EQ(x->c->routes->gateway, ip(0x0A000001));
       }},
      {"121 before 249", cat({o(121, cat({{8, 10}, a4(kServer)})), o(249, cat({{16, 172, 16}, a4(kServer)}))}), kLease,
       nullptr,
       [](DhcpcRcv* x) {
         ASSERT_NE(x->c->routes, nullptr);
         EXPECT_EQ(x->c->routes->destination, ip(0x0A000000));
         EXPECT_EQ(x->c->routes->next, nullptr);
       }},
      {"249 without 121", o(249, cat({{16, 172, 16}, a4(kServer), {32, 1, 2, 3, 4}, a4(kServer)})), kLease, nullptr,
       [](DhcpcRcv* x) {
         ASSERT_NE(x->c->routes, nullptr);
         EXPECT_EQ(x->c->routes->destination, ip(0xAC100000));
         ASSERT_NE(x->c->routes->next, nullptr);
         EXPECT_EQ(x->c->routes->next->destination, ip(0x01020304));
       }},
      {"route via broadcast ignored", o(121, cat({{8, 10}, a4(0xFFFFFFFF), {24, 192, 0, 2}, a4(0xE0000001)})), kLease,
       nullptr,
       [](DhcpcRcv* x) {
         // Both entries are refused, and the second log line shows that parsing goes on after a
         // refused entry instead of giving up on the list.
         EXPECT_EQ(x->c->routes, nullptr);
         EXPECT_EQ(x->count_lines("route 10.0.0.0/8 via 255.255.255.255, ignored (gw not unicast)"), 1u);
         EXPECT_EQ(x->count_lines("route 192.0.2.0/24 via 224.0.0.1, ignored (gw not unicast)"), 1u);
       }},
      {"truncated route list stops", o(121, cat({{8, 10}, a4(kServer), {24, 192, 0}})), kLease, nullptr,
       [](DhcpcRcv* x) {
         // The second entry is a /24 and needs three destination octets and four gateway octets,
         // but two are left. The complete route before it is kept.
         ASSERT_NE(x->c->routes, nullptr);
         EXPECT_EQ(x->c->routes->next, nullptr);
       }},
      {"ignored 3 keeps the gateway", o(3, a4(0xC0000209)), kLease,
       [](DhcpcRcv* x) {
         x->c->gateway = ip(0xC0000208);
         dp_dhcpc_ignore_dhcpoption(x->dp, 3);
       },
       [](DhcpcRcv* x) { EXPECT_EQ(x->c->gateway, ip(0xC0000208)); }},
      {"ignored 121 takes no routes, not even 249", o(249, cat({{8, 10}, a4(kServer)})), kLease,
       [](DhcpcRcv* x) { dp_dhcpc_ignore_dhcpoption(x->dp, 121); },
       [](DhcpcRcv* x) { EXPECT_EQ(x->c->routes, nullptr); }},
      {"pcp one list", o(158, cat({{8}, a4(0xC0000210), a4(0xC0000211)})), kLease, nullptr,
       [](DhcpcRcv* x) { EXPECT_EQ(x->dp->ip6ctl.pcp_server4_dhcpv4, ip(0xC0000210)); }},
      {"pcp two lists", o(158, cat({{4}, a4(0xC0000210), {4}, a4(0xC0000211)})), kLease,
       [](DhcpcRcv* x) {
         // A planted address proves that the ACK itself clears the field. In the case above, one
         // list of length 8 holds two addresses of the same server and the first is used; two
         // separate lists end in no address at all.
         x->dp->ip6ctl.pcp_server4_dhcpv4 = ip(0xC0000299);
       },
       [](DhcpcRcv* x) { EXPECT_EQ(x->dp->ip6ctl.pcp_server4_dhcpv4, be32{}); }},
      {"6rd", o(212, cat({{8, 32, 0x20, 0x01, 0x0d, 0xb8}, Bytes(12, 0), a4(0xC0000220)})), kLease,
       [](DhcpcRcv* x) { x->dp->ip6ctl.ip6mode = 7; },  // 6rd
       [](DhcpcRcv* x) {
         EXPECT_EQ(x->dp->ip6ctl.use_6rd, 1u);
         // Handed on to the tunnel, whose halves this pipe lacks.
         EXPECT_EQ(x->count_lines("6to4_use_6rd: wan: module not attached"), 1u);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    make(DP_PKTTYPE_ETHER);
    // The log is shared by all cases, so it is emptied here for each pipe and once more after the
    // loop to leave nothing behind for other tests.
    dp_standin_log_clear();
    to_requesting();
    // Has to follow to_requesting(): a value planted earlier could be overwritten while the OFFER
    // is handled.
    if (k.setup) k.setup(this);
    Msg m;
    m.options = cat({sid, k.options});
    m.yiaddr = k.yiaddr;
    receive(m);
    EXPECT_EQ(c->state, u32(DHCPC_BOUND));
    k.check(this);
  }
  dp_standin_log_clear();
}

// What the owner's callbacks get from an ACK.
struct Got {
  // One string per callback call, in the order made, so a case can compare count, order and
  // arguments in one go.
  std::vector<std::string> calls;
};
// A null pointer is written as "(null)" to keep it apart from an empty string: an ACK without a
// domain must report "text ", which is an empty string.
void text_cb(void* a, const char* s) { static_cast<Got*>(a)->calls.push_back(std::string("text ") + (s ? s : "(null)")); }
// The second value may be null, as when option 43 is one bare URL and has no sub-options.
void tr69_cb(void* a, const char* u, const char* p) {
  static_cast<Got*>(a)->calls.push_back(std::string("tr069 ") + u + " " + (p ? p : "(null)"));
}
void usp_cb(void* a, const char* s25, const char* s26, const char* s27, const char* s28, const char* s29) {
  std::string r = "usp";
  for (const char* s : {s25, s26, s27, s28, s29}) r += std::string(" ") + (s ? s : "(null)");
  static_cast<Got*>(a)->calls.push_back(r);
}
// The value is not taken to be NUL-terminated, so the string is built from len. A null value
// becomes "-", as in the code 0 call that comes ahead of the replicated options.
void rep_cb(void* a, u8 code, u32 len, const u8* v) {
  static_cast<Got*>(a)->calls.push_back("rep " + std::to_string(code) + " " +
                                        (v ? std::string(reinterpret_cast<const char*>(v), len) : "-"));
}
// Sub-options have the same code, length, value layout as options, so o() builds them too.
Bytes sub(u8 code, const std::string& s) { return o(code, t(s)); }
Bytes vendor(u32 ent, const Bytes& subs) { return cat({a4(ent), {u8(subs.size())}, subs}); }

TEST_F(DhcpcRcv, AckReportsTable) {
  struct Case {
    const char* name;
    std::function<void(DhcpcRcv*, Got*)> setup;
    Bytes options;
    std::vector<std::string> calls;
  };
  // Option 120 starts with an encoding byte: 0 is followed by DNS labels, so 3 sip 7 example 3 com
  // 0 reads as sip.example.com, and 1 is followed by binary addresses.
  const Case cases[] = {
      {"dns domain", [](DhcpcRcv* x, Got* g) { dp_dhcpc_set_dnsdomain_cb(x->dp, text_cb, g); }, o(15, t("example.net")),
       {"text example.net"}},
      {"no dns domain", [](DhcpcRcv* x, Got* g) { dp_dhcpc_set_dnsdomain_cb(x->dp, text_cb, g); }, {}, {"text "}},
      {"sip name", [](DhcpcRcv* x, Got* g) { dp_dhcpc_set_sipserver_cb(x->dp, text_cb, g); },
       o(120, cat({{0, 3}, t("sip"), {7}, t("example"), {3}, t("com"), {0}})), {"text sip.example.com"}},
      {"sip address", [](DhcpcRcv* x, Got* g) { dp_dhcpc_set_sipserver_cb(x->dp, text_cb, g); },
       o(120, cat({{1}, a4(0xC0000209)})), {"text 192.0.2.9"}},
      {"acs url whole", [](DhcpcRcv* x, Got* g) { dp_dhcpc_set_tr069info_cb(x->dp, tr69_cb, g); },
       o(43, t("http://acs.example/")), {"tr069 http://acs.example/ (null)"}},
      {"acs sub-options", [](DhcpcRcv* x, Got* g) { dp_dhcpc_set_tr069info_cb(x->dp, tr69_cb, g); },
       o(43, cat({sub(1, "https://acs"), sub(2, "PROV")})), {"tr069 https://acs PROV"}},
      {"usp", [](DhcpcRcv* x, Got* g) { dp_dhcpc_set_uspinfo_cb(x->dp, usp_cb, g); },
       o(125, vendor(3561, cat({sub(25, "usp://c"), sub(27, "ep")}))), {"usp usp://c (null) ep (null) (null)"}},
      {"zero touch", [](DhcpcRcv* x, Got* g) { dp_dhcpc_set_dhcpoption_zerotouch_cb(x->dp, text_cb, g); },
       o(125, vendor(DHCP_VENDOR_ENTERPRISE, sub(1, "ztp"))), {"text ztp"}},
      {"replicated, ignored left out",
       [](DhcpcRcv* x, Got* g) {
         dp_dhcpc_set_replicate_dhcpoption_cb(x->dp, rep_cb, g, 0);
         dp_dhcpc_replicate_dhcpoption(x->dp, 100);
         dp_dhcpc_replicate_dhcpoption(x->dp, 101);
         dp_dhcpc_replicate_dhcpoption(x->dp, 102);
         // Ignoring wins over replicating: 101 was asked for just above, yet only 100 and 102 are
         // delivered.
         dp_dhcpc_ignore_dhcpoption(x->dp, 101);
       },
       cat({o(100, t("aa")), o(101, t("bb")), o(102, t("cc"))}), {"rep 0 -", "rep 100 aa", "rep 102 cc"}},
      {"erouter sub-options via 125",
       [](DhcpcRcv* x, Got* g) {
         // No option is requested by number here. The callback still gets sub-options 2 and 4,
         // which sit inside sub-option 3 of enterprise 4491, and ignoring 43 does not stop the
         // route through 125.
         dp_dhcpc_set_replicate_dhcpoption_cb(x->dp, rep_cb, g, 0);
         dp_dhcpc_ignore_dhcpoption(x->dp, 43);
       },
       o(125, vendor(4491, o(3, cat({sub(2, "xy"), sub(4, "z")})))), {"rep 0 -", "rep 2 xy", "rep 4 z"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    make(DP_PKTTYPE_ETHER);
    Got g;
    // Unlike in the table above, setup runs before the connect, so the callbacks are in place for
    // the whole exchange.
    k.setup(this, &g);
    to_requesting();
    ack(cat({o(54, a4(kServer)), k.options}));
    EXPECT_EQ(c->state, u32(DHCPC_BOUND));
    // The recorder is not emptied between OFFER and ACK, so a callback made for the OFFER would
    // fail the comparison as well.
    EXPECT_EQ(g.calls, k.calls);
  }
}

// What the slot does with a message, by case: its state after, and what
// reached the host or was dropped.
TEST_F(DhcpcRcv, ReceiveFilterTable) {
  struct Case {
    const char* name;
    std::function<void(DhcpcRcv*)> setup;
    // Built after setup has run, because a message may depend on the live context, such as the
    // transaction id chosen at connect.
    std::function<Msg(DhcpcRcv*)> msg;
    u32 state;        // after
    size_t to_host;   // packets passed on
    std::vector<u32> drops;
    const char* line;  // a line that must appear, or null
  };
  auto requesting = [](DhcpcRcv* x) { x->to_requesting(); };
  // Connects and delivers no OFFER, so the client is still selecting when the case's message
  // arrives.
  auto selecting = [](DhcpcRcv* x) {
    ASSERT_EQ(dp_dhcpc_connect(x->dp), 0);
  };
  auto bound = [](DhcpcRcv* x) {
    x->to_requesting();
    x->ack(lease_options());
  };
  // Hides the fixture's ack() for the rest of this test; this one builds the message and leaves
  // the sending to the loop.
  auto ack = [](DhcpcRcv*) {
    Msg m;
    m.options = lease_options();
    return m;
  };
  const Case cases[] = {
      {"stopped passes all", [](DhcpcRcv*) {}, ack, DHCPC_STOPPED, 1, {}, nullptr},
      {"tcp in selecting dropped", selecting,
       [](DhcpcRcv*) {
         Msg m;
         m.proto = 6;
         return m;
       },
       DHCPC_SELECTING, 0, {57}, nullptr},
      {"tcp after binding passes", bound,
       [](DhcpcRcv*) {
         Msg m;
         m.proto = 6;
         // Addressed to the leased address, as ordinary traffic is once the pipe is bound.
         m.daddr = kLease;
         return m;
       },
       DHCPC_BOUND, 1, {}, nullptr},
      {"other port in selecting dropped", selecting,
       [](DhcpcRcv*) {
         Msg m;
         m.dport = 69;
         return m;
       },
       DHCPC_SELECTING, 0, {57}, nullptr},
      {"unicast to another address passed on", requesting,
       [](DhcpcRcv*) {
         Msg m;
         // The options would make a valid ACK, so the unchanged state shows that the destination
         // address alone decides: a message for somebody else goes to the host unread.
         m.daddr = 0xC0000277;
         m.options = lease_options();
         return m;
       },
       DHCPC_REQUESTING, 1, {}, nullptr},
      {"to yiaddr taken", requesting,
       [](DhcpcRcv*) {
         Msg m;
         m.daddr = kLease;
         m.options = lease_options();
         return m;
       },
       DHCPC_BOUND, 0, {}, nullptr},
      {"wrong xid", requesting,
       [](DhcpcRcv* x) {
         Msg m;
         // Flipping the lowest bit gives a different id whatever the client picked.
         m.xid = int(x->c->xid ^ 1);
         m.options = lease_options();
         return m;
       },
       DHCPC_REQUESTING, 0, {}, nullptr},
      {"wrong chaddr", requesting,
       [](DhcpcRcv*) {
         Msg m;
         m.other_chaddr = true;
         m.options = lease_options();
         return m;
       },
       DHCPC_REQUESTING, 0, {}, nullptr},
      {"offer without server identifier", selecting,
       [](DhcpcRcv*) {
         Msg m;
         m.type = DHCPOFFER;
         return m;
       },
       DHCPC_SELECTING, 0, {}, "OFFER packet ignored (no server identifier)"},
      {"ack without server identifier", requesting,
       [](DhcpcRcv*) {
         Msg m;
         m.options = o(51, a4(3600));
         return m;
       },
       DHCPC_REQUESTING, 0, {}, "ACK packet ignored (no server identifier)"},
      {"offer in requesting ignored", requesting,
       [](DhcpcRcv*) {
         Msg m;
         m.type = DHCPOFFER;
         m.options = lease_options();
         return m;
       },
       DHCPC_REQUESTING, 0, {}, nullptr},
      {"nak in requesting", requesting,
       [](DhcpcRcv*) {
         Msg m;
         // Carries no server identifier and is still obeyed, whereas an OFFER or ACK without one
         // is ignored.
         m.type = DHCPNAK;
         return m;
       },
       DHCPC_STOPPED, 0, {}, nullptr},
      {"auth: right token", [](DhcpcRcv* x) {
         // The token is set after the OFFER, which carries no option 90, so the ACK is the first
         // message to meet the check.
         x->to_requesting();
         dp_dhcpc_set_auth_option(x->dp, DHCPC_AUTH_TOKEN, "tok3n");
       },
       [](DhcpcRcv*) {
         Msg m;
         // The 11 zero bytes are the fixed part of option 90: protocol, algorithm and replay
         // method at one byte each, then the 8-byte replay field. Protocol 0 is the plain
         // configuration token, which follows.
         m.options = cat({lease_options(), o(90, cat({Bytes(11, 0), t("tok3n")}))});
         return m;
       },
       DHCPC_BOUND, 0, {}, nullptr},
      {"auth: wrong token", [](DhcpcRcv* x) {
         x->to_requesting();
         dp_dhcpc_set_auth_option(x->dp, DHCPC_AUTH_TOKEN, "tok3n");
       },
       [](DhcpcRcv*) {
         Msg m;
         // Differs in the last character alone, so a comparison that stops early would let it
         // through.
         m.options = cat({lease_options(), o(90, cat({Bytes(11, 0), t("tok3m")}))});
         return m;
       },
       DHCPC_REQUESTING, 0, {}, nullptr},
      {"auth: token a prefix", [](DhcpcRcv* x) {
         x->to_requesting();
         dp_dhcpc_set_auth_option(x->dp, DHCPC_AUTH_TOKEN, "tok3n");
       },
       [](DhcpcRcv*) {
         Msg m;
         // Four of the five characters match; the lengths must be equal too, not just the bytes
         // that were sent.
         m.options = cat({lease_options(), o(90, cat({Bytes(11, 0), t("tok3")}))});
         return m;
       },
       DHCPC_REQUESTING, 0, {}, nullptr},
      {"auth: missing, 90 ignored", [](DhcpcRcv* x) {
         x->to_requesting();
         dp_dhcpc_set_auth_option(x->dp, DHCPC_AUTH_TOKEN, "tok3n");
         // With 90 ignored the check is off for an ACK, and one without any authentication binds.
         // A FORCERENEW is treated the other way round, see ForceRenewOnlyAuthenticated.
         dp_dhcpc_ignore_dhcpoption(x->dp, 90);
       },
       ack, DHCPC_BOUND, 0, {}, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    make(DP_PKTTYPE_ETHER);
    rcv_.packets.clear();
    rcv_.drops.clear();
    prints.clear();
    k.setup(this);
    // Counted after setup, so packets that setup caused to be passed on are left out. The drop
    // list is not reset here, so a drop during setup would fail the case.
    const size_t host_before = rcv_.packets.size();
    receive(k.msg(this));
    EXPECT_EQ(c->state, k.state);
    EXPECT_EQ(rcv_.packets.size() - host_before, k.to_host);
    EXPECT_EQ(rcv_.drops, k.drops);
    if (k.line) {
      EXPECT_EQ(count_lines(k.line), 1u);
    }
  }
}

// A lease of 0 seconds would bind an address no timer ever ends: such an
// ACK is taken as a NAK (code 4, stopped, the pipe cleared) and logged,
// whether it comes in requesting or at a renewal. 0xFFFFFFFF still binds.
TEST_F(DhcpcRcv, AckWithLeaseZeroIsANak) {
  struct Case {
    const char* name;
    bool renewal;
    bool ignore51;  // the lease time is then the one the context holds
    Bytes lease;
    u32 state;
  };
  // In the third case the ACK does say 3600, but option 51 is ignored and the context holds no
  // lease time, so the lease counts as 0.
  const Case cases[] = {
      {"requesting", false, false, o(51, a4(0)), DHCPC_STOPPED},
      {"renewing", true, false, o(51, a4(0)), DHCPC_STOPPED},
      {"51 ignored, no lease yet", false, true, o(51, a4(3600)), DHCPC_STOPPED},
      {"infinite", false, false, o(51, a4(0xFFFFFFFF)), DHCPC_BOUND},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    make(DP_PKTTYPE_ETHER);
    // Must come before the OFFER: its lease time would otherwise be stored and the ACK would find
    // a lease other than 0.
    if (k.ignore51) dp_dhcpc_ignore_dhcpoption(dp, 51);
    to_requesting();
    if (k.renewal) {
      ack(lease_options());
      ASSERT_EQ(c->state, u32(DHCPC_BOUND));
      // A connect on a bound pipe starts a renewal, which spares the test from running the clock
      // up to T1.
      ASSERT_EQ(dp_dhcpc_connect(dp), 0);
      ASSERT_EQ(c->state, u32(DHCPC_RENEWING));
    }
    // Drops what binding and renewing recorded, so the checks below see the effects of this one
    // ACK.
    errors.clear();
    chain.clear();
    prints.clear();
    // The ACK is complete apart from its lease, and names a mask and a router, so the zero gateway
    // below shows that nothing of it was kept.
    ack(cat({o(54, a4(kServer)), o(1, a4(0xFFFFFF00)), o(3, a4(kServer)), k.lease}));
    EXPECT_EQ(c->state, k.state);
    if (k.state == DHCPC_BOUND) {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(c->lease_time, 16777215u);
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].kind, 5u);
    EXPECT_EQ(errors[0].code, 4u);
    EXPECT_EQ(dp_get_snd_ipaddr(dp), be32{});
    EXPECT_EQ(dp_get_gateway(dp), be32{});
    EXPECT_EQ(count_lines("ACK with lease time 0 taken as NAK"), 1u);
    if (k.renewal) {
      EXPECT_EQ(chain, std::vector<std::string>{"disconnected"});
    }
    // Runs past 1800 and 3150, the T1 and T2 of the usual lease, so a timer surviving from the
    // first binding would fire and change the state.
    run(3600);
    EXPECT_EQ(c->state, u32(DHCPC_STOPPED)) << "no timer of the refused lease is left";
  }
}

// A FORCERENEW renews only when it is authenticated: the server's own
// address proves nothing, anyone on the link can send from it. Every other
// one is counted and dropped.
TEST_F(DhcpcRcv, ForceRenewOnlyAuthenticated) {
  struct Case {
    const char* name;
    u32 saddr;
    const char* token;  // authentication on with this token
    Bytes auth;         // option 90 sent
    bool ignore90;
    size_t requests;
  };
  const Case cases[] = {
      {"from the server", kServer, nullptr, {}, false, 0},
      {"from another source", 0xC0000299, nullptr, {}, false, 0},
      {"authenticated, any source", 0xC0000299, "k", o(90, cat({Bytes(11, 0), t("k")})), false, 1},
      {"authentication failed", kServer, "k", o(90, cat({Bytes(11, 0), t("x")})), false, 0},
      {"authentication on, 90 ignored", kServer, "k", o(90, cat({Bytes(11, 0), t("k")})), true, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    make(DP_PKTTYPE_ETHER);
    dp_set_debug(dp, 1);
    to_requesting();
    ack(cat({lease_options(), k.token ? o(90, cat({Bytes(11, 0), t(k.token)})) : Bytes()}));
    // Set once the ACK has been handled, so the FORCERENEW is the first message compared with the
    // token.
    if (k.token) dp_dhcpc_set_auth_option(dp, DHCPC_AUTH_TOKEN, k.token);
    if (k.ignore90) dp_dhcpc_ignore_dhcpoption(dp, 90);
    ASSERT_EQ(c->state, u32(DHCPC_BOUND));
    // The REQUEST of the first binding is still recorded and would be counted as a renewal.
    out.clear();
    prints.clear();
    Msg m;
    m.type = DHCPFORCERENEW;
    m.saddr = k.saddr;
    m.daddr = kLease;
    m.xid = 7;  // not checked
    m.options = k.auth;
    receive(m);
    EXPECT_EQ(of_type(DHCPREQUEST).size(), k.requests);
    EXPECT_EQ(c->forcerenew_dropped, k.requests ? 0u : 1u);
    if (k.requests) {
      // The renewal goes to the server that gave the lease, although this FORCERENEW came from
      // 192.0.2.153.
      EXPECT_EQ(of_type(DHCPREQUEST)[0].daddr(), kServer);
      EXPECT_EQ(c->state, u32(DHCPC_RENEWING));
    } else {
      EXPECT_EQ(c->state, u32(DHCPC_BOUND));
      EXPECT_EQ(count_lines("FORCERENEW from "), 1u);
    }
  }
}

// A flood of forged FORCERENEWs is counted in full; its debug lines are
// held to a few.
TEST_F(DhcpcRcv, ForceRenewDropLinesAreRateLimited) {
  make(DP_PKTTYPE_ETHER);
  dp_set_debug(dp, 1);
  to_requesting();
  ack(lease_options());
  prints.clear();
  Msg m;
  m.type = DHCPFORCERENEW;
  m.saddr = kServer;
  m.daddr = kLease;
  // No authentication is set up, so all 100 are refused and the counter must match exactly.
  for (int i = 0; i < 100; i++) receive(m);
  EXPECT_EQ(c->forcerenew_dropped, 100u);
  EXPECT_EQ(c->state, u32(DHCPC_BOUND));
  const size_t lines = count_lines("FORCERENEW from ");
  // The lower bound matters as well: limiting the lines must not silence them altogether.
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 6u);
}

// An ACK answering an INFORM changes nothing and ends no retransmission.
TEST_F(DhcpcRcv, AckInBoundLeavesTheInformsRunning) {
  to_requesting();
  ack(lease_options());
  ASSERT_EQ(dp_dhcpc_trigger_inform(dp), 0);
  Msg m;
  m.options = cat({o(54, a4(kServer)), o(3, a4(0xC0000209))});
  m.daddr = kLease;
  receive(m);
  EXPECT_EQ(c->gateway, ip(kServer));
  EXPECT_EQ(c->inform_interval, 4);
  out.clear();
  // Just past the interval of 4, so exactly one repeat is due. The first INFORM was cleared from
  // the record above; had the ACK ended the retransmission, the count would be 0.
  run(5);
  EXPECT_EQ(of_type(DHCPINFORM).size(), 1u);
}

TEST_F(DhcpcRcv, ERouterChecksEveryItem) {
  struct Case {
    Bytes options;
    u32 yiaddr;
    const char* line;
  };
  const Bytes sid = o(54, a4(kServer)), lt = o(51, a4(3600)), mask = o(1, a4(0xFFFFFF00)), gw = o(3, a4(kServer)),
              dns = o(6, a4(0x08080808));
  // Each refused case lacks a single item, so the logged reason can be no other. The first has all
  // its options and fails on the zero yiaddr.
  const Case cases[] = {
      {cat({sid, lt, mask, gw, dns}), 0, "OFFER packet ignored (no yiaddr)"},
      {cat({sid, mask, gw, dns}), kLease, "OFFER packet ignored (no lease time)"},
      {cat({sid, lt, gw, dns}), kLease, "OFFER packet ignored (no subnet mask)"},
      {cat({sid, lt, mask, dns}), kLease, "OFFER packet ignored (no router)"},
      {cat({sid, lt, mask, gw}), kLease, "OFFER packet ignored (no dns server)"},
      {cat({sid, lt, mask, gw, dns}), kLease, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line ? k.line : "complete");
    make(DP_PKTTYPE_ETHER);
    prints.clear();
    dp_set_is_erouter(dp, 1);
    ASSERT_EQ(dp_dhcpc_connect(dp), 0);
    Msg m;
    m.type = DHCPOFFER;
    m.options = k.options;
    m.yiaddr = k.yiaddr;
    receive(m);
    // A refused OFFER leaves the client selecting, still open to an OFFER from another server.
    EXPECT_EQ(c->state, u32(k.line ? DHCPC_SELECTING : DHCPC_REQUESTING));
    if (k.line) {
      EXPECT_EQ(count_lines(k.line), 1u);
    }
  }
}

// Hostile input: no event, the state unchanged, nothing read beyond the
// packet (ASan).
TEST_F(DhcpcRcv, MalformedMessagesChangeNothing) {
  // A BOOTP reply of 236 fixed bytes and the 4-byte cookie, then the options. The transaction id
  // at 4 and the hardware address at 28 are the client's own; with wrong ones the message would be
  // ignored before its options were looked at.
  auto bootp_of = [](DhcpcRcv* x, const Bytes& options) {
    Bytes b(240, 0);
    b[0] = 2;
    put_be32(&b[4], x->c->xid);
    memcpy(&b[28], kMac, 6);
    memcpy(&b[236], DHCP_COOKIE, 4);
    b.insert(b.end(), options.begin(), options.end());
    return b;
  };
  // A negative udplen keeps the true length. Otherwise just the length field is overwritten, at 14
  // bytes of Ethernet, 20 of IP and 4 into the UDP header, while the bytes in the frame stay the
  // same.
  auto udp_frame = [](DhcpcRcv* x, const Bytes& bootp, int udplen) {
    Bytes l4 = dptest::udp(67, 68, 0);
    l4.insert(l4.end(), bootp.begin(), bootp.end());
    Bytes f = x->raw(dptest::ipv4(kServer, 0xFFFFFFFF, 17, l4));
    put_be16(&f[14 + 20 + 4], u16(udplen < 0 ? l4.size() : udplen));
    return f;
  };
  struct Case {
    const char* name;
    std::function<Bytes(DhcpcRcv*)> frame;
  };
  // The false UDP lengths are 4000, past the packet; 3, less than the 8-byte header; and 8 + 240 +
  // 5, which leaves the three bytes of option 53 and two of the next option. Option 54 in the case
  // after them claims 200 bytes where two follow.
  const Case cases[] = {
      {"239-byte message",
       [&](DhcpcRcv* x) {
         // One byte short, so the cookie is cut.
         Bytes b = bootp_of(x, {});
         b.resize(239);
         return udp_frame(x, b, -1);
       }},
      {"udp length beyond the packet",
       [&](DhcpcRcv* x) { return udp_frame(x, bootp_of(x, cat({o(53, {5}), lease_options()})), 4000); }},
      {"udp length below its header",
       [&](DhcpcRcv* x) { return udp_frame(x, bootp_of(x, cat({o(53, {5}), lease_options()})), 3); }},
      {"udp length cuts the options",
       [&](DhcpcRcv* x) { return udp_frame(x, bootp_of(x, cat({o(53, {5}), lease_options()})), 8 + 240 + 5); }},
      {"option past the end",
       [&](DhcpcRcv* x) { return udp_frame(x, bootp_of(x, cat({o(53, {5}), {54, 200, 1, 2}})), -1); }},
      {"overload loops",
       [&](DhcpcRcv* x) {
         // Overload value 3 says that both file and sname hold further options, which sends the
         // parser into the two fields filled below.
         Bytes b = bootp_of(x, cat({o(53, {5}), o(52, {3}), {255}}));
         // file and sname claim overload again and run to their ends.
         b[108] = 52, b[109] = 1, b[110] = 3, b[111] = 54, b[112] = 126;
         // Option 1 claims 62 bytes from offset 49 and so reaches 111, while sname ends at 108. In
         // file, option 54 claims 126 from 113 and reaches 239, past the end at 236.
         b[44] = 52, b[45] = 1, b[46] = 3, b[47] = 1, b[48] = 62;
         return udp_frame(x, b, -1);
       }},
      {"ip header beyond the frame",
       [&](DhcpcRcv* x) {
         Bytes f = udp_frame(x, bootp_of(x, {}), -1);
         f.resize(14 + 24);
         // The low four bits, 15, claim an IP header of 60 bytes, but 24 are left after the
         // Ethernet header.
         f[14] = 0x4F;
         return f;
       }},
      {"short frame", [](DhcpcRcv*) { return Bytes(16, 0); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    make(DP_PKTTYPE_ETHER);
    to_requesting();
    const u32 xid = c->xid;
    out.clear();
    // The messages with option 53 say they are ACKs, so one that was accepted would take the
    // client out of requesting.
    receive(k.frame(this));
    EXPECT_EQ(c->state, u32(DHCPC_REQUESTING));
    EXPECT_EQ(c->xid, xid);
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
