// The authentication phase and the network phase over the loop engine:
// two channels, each on its own interface, PAP and CHAP in either role,
// IPCP and IPV6CP to OPENED; every frame decoded by tshark and each CHAP
// Response recomputed by a script from tshark's fields. Then the PAP and
// CHAP edge cases against a scripted peer, and message cleaning.
#include <string>

#include "ppp/ppplib_testing.h"

namespace {

using namespace ppptest;
namespace pt = platform::testing;

// Our side against a scripted peer.
class PppAuthTest : public PppTest {
 public:
  // The configuration keeps pointers to these arrays instead of copies, so they are members and
  // live as long as cfg does.
  pppcfg_target cfg{};
  char user[8] = "alice", pass[16] = "alice-secret";
  char peer[8] = "bob", peerpass[16] = "bob-secret";

  // The base set-up runs first. local is what we present when the peer demands authentication,
  // remote is what the peer has to present when we demand it. cfg.remoteauth stays 0, so a test
  // that wants us to demand something sets it to 1 for PAP or 2 for CHAP.
  void SetUp() override {
    PppTest::SetUp();
    cfg.local = {user, pass};
    cfg.remote = {peer, peerpass};
  }
  // The last packet sent for `proto`.
  static Bytes last(const Link& link, u16 proto) {
    // Returns empty Bytes when nothing was sent for the protocol, so a comparison with a wanted
    // packet fails as an ordinary mismatch.
    auto p = link.packets(proto);
    return p.empty() ? Bytes{} : p.back();
  }
};

u32 ip(const char* dotted) {
  unsigned a, b, c, d;
  sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
  return a << 24 | b << 16 | c << 8 | d;
}

// One combination of demands. chap_responses is the number of CHAP directions, since each
// direction needs exactly one Response on a link that loses nothing.
struct LoopCase {
  const char* name;
  // 0 demands nothing, 1 PAP, 2 CHAP. A demand by A makes B prove itself, so with auth_a set it is
  // bob's credentials that cross the wire.
  s32 auth_a, auth_b;  // what each side requires of the other
  size_t chap_responses;
};

// Each case builds both ends, runs them to OPENED, compares the library's state on both sides,
// then checks the same exchange a second time from the capture. The teardown at the end of the
// loop body gives back interfaces 0 and 1 for the next case.
TEST_F(PppAuthTest, TwoInterfacesAuthenticateAndOpenIpcpAndIpv6cp) {
  const LoopCase cases[] = {
      {"A requires PAP", 1, 0, 0},  {"B requires PAP", 0, 1, 0},          {"A requires CHAP", 2, 0, 1},
      {"B requires CHAP", 0, 2, 1}, {"both require CHAP", 2, 2, 2},
  };
  char a_user[] = "alice", a_pass[] = "alice-secret", b_user[] = "bob", b_pass[] = "bob-secret";
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    start_ncp = true;
    // A dials an internet provider; B is the provider's side, a remote node
    // that hands out the address and the name servers.
    pppcfg_target ca{}, cb{};
    ca.local = {a_user, a_pass};
    ca.remote = {b_user, b_pass};
    ca.remoteauth = c.auth_a;
    ca.mode6 = 2;
    memcpy(ca.mymac, "\x00\x1a\x2b\x3c\x4d\x5e", 6);
    cb.local = {b_user, b_pass};
    cb.remote = {a_user, a_pass};
    cb.remoteauth = c.auth_b;
    cb.type = 3;
    // B states both addresses, A none. A therefore has to learn its own address and the name
    // servers through IPCP, which is what the checks on interface 0 look at.
    cb.my_ipaddr = cpu_to_be32(ip("192.0.2.1"));
    cb.his_ipaddr = cpu_to_be32(ip("192.0.2.10"));
    cb.overwrite_dns1 = cpu_to_be32(ip("198.51.100.1"));
    cb.overwrite_dns2 = cpu_to_be32(ip("198.51.100.2"));
    cb.mode6 = 2;
    memcpy(cb.mymac, "\x02\x00\x5e\x10\x20\x30", 6);
    pt::PcapFile pcap(pt::kPcapPpp);
    Link link{PPP_LINK_PPPOE, true};
    link.pcap = &pcap;
    // The numbers are asserted because the rest of the loop body addresses the two ends by the
    // literals 0 and 1.
    ASSERT_EQ(alloc_interface(&ca), 0);
    ASSERT_EQ(alloc_interface(&cb), 1);
    const int cha = bring_up(link, 0, 0, &ca);
    const int chb = bring_up(link, 1, 1, &cb);
    link.pump();
    for (int t = 0; t < 3; ++t) second(&link);
    for (int i : {0, 1}) {
      const pppinterface* ifc = ppp_interface(i);
      EXPECT_EQ(ifc->state, PPPIF_CONNECTED) << i;
      EXPECT_EQ(ifc->ipcp.fsm.state, PPPFSM_OPENED) << i;
      EXPECT_EQ(ifc->ipv6cp.fsm.state, PPPFSM_OPENED) << i;
      // IPCP and IPV6CP may finish in either order, so the protocols are sorted before comparing.
      // Comparing the whole vector also catches a protocol reported twice.
      std::vector<u16> connected;
      for (const Report& r : reports_of("ifconnected"))
        if (r.iface == i) connected.push_back(r.proto);
      std::sort(connected.begin(), connected.end());
      EXPECT_EQ(connected, (std::vector<u16>{PPP_IP, PPP_IPV6})) << i;
    }
    u32 local = 0, peer = 0, dns1 = 0, dns2 = 0;
    PPPLIB_interface_get_ipaddrs(0, &local, &peer);
    PPPLIB_interface_get_dnsservers(0, &dns1, &dns2);
    // The getters return host order. A's local address is B's his_ipaddr and A's peer is B's
    // my_ipaddr.
    EXPECT_EQ(local, ip("192.0.2.10"));
    EXPECT_EQ(peer, ip("192.0.2.1"));
    EXPECT_EQ(dns1, ip("198.51.100.1"));
    EXPECT_EQ(dns2, ip("198.51.100.2"));
    u8 l6[16], p6[16];
    EXPECT_EQ(PPPLIB_interface_get_ip6addrs(0, l6, p6), 0);
    // The interface identifier comes from mymac: ff fe goes between its third and fourth byte and
    // bit 0x02 of the first byte is flipped. 00:1a:2b:3c:4d:5e gives 021a:2bff:fe3c:4d5e, and B's
    // leading 02 turns into 00.
    EXPECT_EQ(tohex(Bytes(l6, l6 + 16)), "fe80000000000000021a2bfffe3c4d5e");
    EXPECT_EQ(tohex(Bytes(p6, p6 + 16)), "fe8000000000000002005efffe102030");

    std::string file;
    // The columns of a row follow this list: r[0] is the protocol, r[1] the malformed mark, r[2]
    // and r[3] the PAP credentials, r[4] to r[6] the CHAP fields, r[7] and r[8] the IPCP options,
    // r[9] the IPv6 identifier. A field added in the middle shifts the indices below.
    const auto rows = tshark_fields(pcap,
                                    {"ppp.protocol", "_ws.malformed", "pap.peer_id", "pap.password", "chap.code",
                                     "chap.value", "chap.name", "ipcp.opt.ip_address", "ipcp.opt.pri_dns_address",
                                     "ipv6cp.interface_identifier"},
                                    &file);
    if (tshark_or_skip().empty()) continue;
    // One row for each frame sent; a difference would mean that the capture or its decoding lost
    // one.
    ASSERT_EQ(rows.size(), link.sent.size());
    size_t pap = 0, chap = 0, ipcp_dns = 0, ipv6cp = 0;
    for (const auto& r : rows) {
      EXPECT_TRUE(r[1].empty()) << "malformed " << r[0];
      // Only the Authenticate-Request carries a peer id, so the Ack does not count here.
      if (r[0] == "0xc023" && !r[2].empty()) {
        ++pap;
        EXPECT_EQ(r[2], c.auth_a ? "bob" : "alice");
        EXPECT_EQ(r[3], c.auth_a ? "bob-secret" : "alice-secret");
      }
      if (r[0] == "0xc223" && (r[4] == "1" || r[4] == "2")) {
        ++chap;
        // Challenge and Response both carry a 16-byte value: 32 hex digits, plus 15 separators
        // when tshark prints colons between the bytes.
        EXPECT_EQ(r[5].size(), 32u + (r[5].find(':') != std::string::npos ? 15u : 0u));
        EXPECT_TRUE(r[6] == "alice" || r[6] == "bob") << r[6];
      }
      if (r[0] == "0x8021" && r[8] == "198.51.100.1") {
        ++ipcp_dns;
        EXPECT_TRUE(r[7] == "192.0.2.10" || r[7] == "192.0.2.1") << r[7];
      }
      if (r[0] == "0x8057" && !r[9].empty()) ++ipv6cp;
    }
    // Exactly one request, as nothing is lost on the loop and no resend should happen.
    EXPECT_EQ(pap, c.auth_a == 1 || c.auth_b == 1 ? 1u : 0u);
    // Each direction has one Challenge and one Response, so both sides demanding CHAP gives 2 * 2
    // = 4.
    EXPECT_EQ(chap, 2 * c.chap_responses);
    EXPECT_GE(ipcp_dns, 3u);  // B's Nak, A's next request and B's Ack
    // Each side's Configure-Request and the Ack that repeats it carry an identifier, which makes
    // four at the least.
    EXPECT_GE(ipv6cp, 4u);
    if (c.chap_responses) {
      // The script reads the capture again and recomputes the hashes from the name=secret pairs.
      // Its output must be this single line with the expected count, so a Response that it passed
      // over fails the test as well.
      const std::string script = pt::beside_source(__FILE__, "chap_check.py");
      const auto out = pt::run_lines("/usr/bin/python3 " + script + " " + tshark_or_skip() + " " + file +
                                     " alice=alice-secret bob=bob-secret");
      EXPECT_EQ(out, std::vector<std::string>{"verified " + std::to_string(c.chap_responses)});
    }
    // The capture had to outlive tshark_fields for the script's sake; here it is no longer needed.
    unlink(file.c_str());
    // Only A hangs up. B's channel has to come down through the exchange on the link, which the
    // checks on chb and cha verify together.
    PPPLIB_interface_disconnect(0);
    link.pump();
    for (int t = 0; t < 4; ++t) second(&link);
    EXPECT_FALSE(ppp_channel(cha)->inuse);
    EXPECT_FALSE(ppp_channel(chb)->inuse);
    EXPECT_EQ(ppp_interface(0)->state, PPPIF_CLOSED);
    PPPLIB_interface_free(0);
    PPPLIB_interface_free(1);
  }
}

// CHAP as the authenticatee.

TEST_F(PppAuthTest, ChapResponseIsMd5OfIdentifierSecretAndChallenge) {
  Link link{PPP_LINK_PPPOE};
  // The option in hex is the scripted peer's demand that we authenticate with CHAP; without it we
  // would have no Challenge to answer.
  const int ch = open_scripted(link, -1, &cfg, "0305c22305");
  // The data of a Challenge is Value-Size (0x10), the 16-byte value, then the sender's name. This
  // is why chal.data() + 1 below points at the value.
  const Bytes chal = hex("10 00112233445566778899aabbccddeeff") + text_bytes("isp");
  inject(ch, ctl(PPP_CHAP, 1, 0x37, chal));
  const Bytes resp = last(link, PPP_CHAP);
  u8 want[16];
  ppp_chap_response(want, chal.data() + 1, 16, 0x37, "alice-secret", 12);
  // The Length of 26 is 4 bytes of header, 1 of Value-Size, 16 of hash and 5 for "alice". The
  // Response must repeat the Challenge's identifier 0x37, which also goes into the hash.
  EXPECT_EQ(tohex(resp), tohex(Bytes{2, 0x37, 0, 26, 16}) + tohex(Bytes(want, want + 16)) + tohex(text_bytes("alice")));
  // MD5(0x37 "alice-secret" challenge), as Python's hashlib gives it.
  EXPECT_EQ(tohex(Bytes(want, want + 16)), "1bccccfba6ccc8f77498ec66357b4cf8");
  PPPLIB_channel_physical_down(ch);
}

// An unanswerable Challenge has to be ignored without any packet in return. We demand CHAP as well
// here, so that there is a Challenge of our own to send back to us.
TEST_F(PppAuthTest, ChallengesThatDrawNoResponse) {
  cfg.remoteauth = 2;  // we challenge too
  Link link{PPP_LINK_PPPOE};
  const int ch = open_scripted(link, -1, &cfg, "0305c22305");
  const Bytes ours = last(link, PPP_CHAP);
  ASSERT_EQ(ours[0], 1);
  ASSERT_EQ(ours[4], 16);
  // Bytes 0 to 3 are the header and byte 4 is Value-Size, so the value lies in 5 to 20. The
  // channel must remember exactly what it sent, or it could not recognise its own Challenge.
  EXPECT_EQ(Bytes(ours.begin() + 5, ours.begin() + 21),
            Bytes(ppp_channel(ch)->last_challenge, ppp_channel(ch)->last_challenge + 16));
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"our own challenge back", Bytes(ours.begin() + 4, ours.end())},
      {"empty", {}},
      {"Value-Size past the data", hex("11 00112233445566778899aabbccddeeff")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Our own Challenge is already in the list, so the count is compared with the one before the
    // injection and not with zero.
    const size_t before = link.packets(PPP_CHAP).size();
    inject(ch, ctl(PPP_CHAP, 1, 0x50, c.data));
    EXPECT_EQ(link.packets(PPP_CHAP).size(), before);
  }
  PPPLIB_channel_physical_down(ch);
}

TEST_F(PppAuthTest, ResponseGrowsTheChallengesBuffer) {
  // A long local name does not fit behind a one-byte challenge.
  char longname[PPP_TEXTLEN];
  memset(longname, 'n', sizeof longname - 1);
  longname[sizeof longname - 1] = 0;
  cfg.local.username = longname;
  Link link{PPP_LINK_PPPOE};
  const int ch = open_scripted(link, -1, &cfg, "0305c22305");
  Bytes frame = ctl(PPP_CHAP, 1, 9, hex("01 aa"));
  // The buffer is requested for just the 6 bytes of the Challenge, while the Response needs 116.
  // Code that builds the reply in the received buffer has to make room first.
  sk_buff* skb = alloc_skb(unsigned(frame.size()), GFP_ATOMIC);
  memcpy(skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
  memset(skb->cb, 0, sizeof skb->cb);
  PPPLIB_channel_inject(ch, skb);
  const Bytes resp = last(link, PPP_CHAP);
  // The local name is one byte shorter than its array, 95 characters, and none of them may be cut
  // off.
  ASSERT_EQ(resp.size(), 4u + 1 + 16 + 95);
  EXPECT_EQ(ppp_get16(resp.data() + 2), resp.size());
  EXPECT_EQ(std::string(resp.begin() + 21, resp.end()), std::string(95, 'n'));
  PPPLIB_channel_physical_down(ch);
}

// The first half ends with Success (code 3), the second with Failure (code 4). The peer's text is
// cleaned before it is reported: the \r\n in the middle becomes one blank.
TEST_F(PppAuthTest, ChapFailureAndSuccessFromThePeer) {
  Link link{PPP_LINK_PPPOE};
  int ch = open_scripted(link, -1, &cfg, "0305c22305");
  inject(ch, ctl(PPP_CHAP, 3, 1, text_bytes("Welcome\r\nhome")));
  EXPECT_EQ(find_report("outauthok")->text, "Welcome home");
  // State 7 is reached when no direction is left to finish; ChapBothWaysEachDirectionTimesOutAlone
  // shows 3 and 4 with one of them still open.
  EXPECT_EQ(ppp_channel(ch)->chap.state, 7u);
  ASSERT_NE(find_report("connected"), nullptr);
  PPPLIB_channel_physical_down(ch);
  reports.clear();
  Link link2{PPP_LINK_PPPOE};
  ch = open_scripted(link2, -1, &cfg, "0305c22305");
  inject(ch, ctl(PPP_CHAP, 4, 1, text_bytes("E=691 R=0")));
  // A Failure starts closing the link at once, but the disconnected report with the alert and text
  // is checked after the channel is physically down.
  EXPECT_EQ(ppp_channel(ch)->lcp.state, PPPFSM_CLOSING);
  PPPLIB_channel_physical_down(ch);
  expect_disconnected(PPPALERT_OUTAUTHFAIL, PPP_CHAP, "E=691 R=0");
}

// CHAP as the authenticator.

u32 g_counter;
// The nth draw, counted from 0, yields the bytes 4n+1 to 4n+4: 0x01020304, then 0x05060708, and
// 0x11121314 for the fifth. A wrong number of draws or a wrong order therefore changes the hash.
u32 counting_random() { return 0x01020304u + 0x04040404u * g_counter++; }

TEST_F(PppAuthTest, ChallengeIsMd5OverSixteenRandomBytes) {
  cfg.remoteauth = 2;
  g_counter = 0;
  // Installed before the link opens, because setting up the channel draws a number too.
  ppplib_env.random = counting_random;
  Link link{PPP_LINK_PPPOE};
  const int ch = open_scripted(link, -1, &cfg);
  const Bytes chal = last(link, PPP_CHAP);
  ASSERT_EQ(chal.size(), 4u + 1 + 16 + 5);
  // The channel's set-up drew one number; the challenge the next four:
  // MD5 over 05 06 .. 14, as Python's hashlib gives it.
  EXPECT_EQ(g_counter, 5u);
  EXPECT_EQ(tohex(Bytes(chal.begin() + 5, chal.begin() + 21)), "8247e6ff7974459115faf9c85fbb39aa");
  EXPECT_EQ(std::string(chal.begin() + 21, chal.end()), "alice");
  PPPLIB_channel_physical_down(ch);
}

// Each case answers a real Challenge with one thing changed. The hash is computed correctly for
// the secret given, so in the name and size cases nothing but the name or the size can cause the
// refusal.
TEST_F(PppAuthTest, PeersChapResponses) {
  cfg.remoteauth = 2;
  struct Case {
    const char* name;
    const char* name_sent;
    const char* secret;
    int value_size;  // -1: 16 with the data cut short
    bool pass;
  } cases[] = {
      {"right name and secret", "bob", "bob-secret", 16, true},
      {"name of the right length in another case", "Bob", "bob-secret", 16, false},
      {"wrong secret", "bob", "bob-secreT", 16, false},
      {"longer name", "bobby", "bob-secret", 16, false},
      {"Value-Size 15", "bob", "bob-secret", 15, false},
      {"Value-Size past the data", "", "bob-secret", 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    Link link{PPP_LINK_PPPOE};
    const int ch = open_scripted(link, -1, &cfg);
    const Bytes chal = last(link, PPP_CHAP);
    ASSERT_EQ(chal[0], 1);
    const u8 id = chal[1];
    u8 v[16];
    ppp_chap_response(v, chal.data() + 5, 16, id, c.secret, strlen(c.secret));
    Bytes data{u8(c.value_size)};
    // At most 16 bytes of value are sent, whatever Value-Size claims. With 15 the last hash byte
    // is left out; with 40 the packet ends after 16 bytes and has no name.
    data.insert(data.end(), v, v + (c.value_size < 16 ? c.value_size : 16));
    const Bytes nm = text_bytes(c.name_sent);
    data.insert(data.end(), nm.begin(), nm.end());
    inject(ch, ctl(PPP_CHAP, 2, id, data));
    auto sent = link.packets(PPP_CHAP);
    ASSERT_GE(sent.size(), 2u);
    // The reply: Success or Failure, no message; a Failure brings a new
    // challenge at once.
    const Bytes reply = c.pass ? sent.back() : sent[sent.size() - 2];
    EXPECT_EQ(tohex(reply), tohex(Bytes{u8(c.pass ? 3 : 4), id, 0, 4}));
    // Two packets are the Challenge and Success; three are the Challenge, Failure and the new
    // Challenge.
    EXPECT_EQ(sent.size(), c.pass ? 2u : 3u);
    EXPECT_EQ(ppp_channel(ch)->chap.state, c.pass ? 7u : 1u);
    PPPLIB_channel_physical_down(ch);
    // The link was still open after this single refusal, yet the reason must be kept and reported
    // when the channel goes down.
    if (!c.pass) expect_disconnected(PPPALERT_INAUTHFAIL, PPP_CHAP, "Wrong CHAP Secret");
  }
}

// CHAP both ways: each direction keeps its own timer. When one direction
// is done, our lost Challenge of the other is still sent again, or our
// wait for the peer's still ends.
TEST_F(PppAuthTest, ChapBothWaysEachDirectionTimesOutAlone) {
  cfg.remoteauth = 2;
  for (const bool ours_done_first : {true, false}) {
    SCOPED_TRACE(ours_done_first ? "the peer's Success first" : "our Success first");
    reports.clear();
    Link link{PPP_LINK_PPPOE};
    const int ch = open_scripted(link, -1, &cfg, "0305c22305");
    const Bytes chal = last(link, PPP_CHAP);
    ASSERT_EQ(chal[0], 1);
    if (ours_done_first) {
      // Our Challenge is lost; the peer's is answered and succeeds.
      inject(ch, ctl(PPP_CHAP, 1, 0x21, hex("10 00112233445566778899aabbccddeeff") + text_bytes("bob")));
      inject(ch, ctl(PPP_CHAP, 3, 0x21, {}));
      // 3 means that the peer has accepted us while its Response to our Challenge is outstanding.
      EXPECT_EQ(ppp_channel(ch)->chap.state, 3u);
    } else {
      // The peer answers our Challenge, its own never comes.
      u8 v[16];
      ppp_chap_response(v, chal.data() + 5, 16, chal[1], "bob-secret", 10);
      Bytes data{16};
      data.insert(data.end(), v, v + 16);
      const Bytes nm = text_bytes("bob");
      data.insert(data.end(), nm.begin(), nm.end());
      inject(ch, ctl(PPP_CHAP, 2, chal[1], data));
      // 4 is the opposite half: the peer is authenticated, and its own Challenge has not come.
      EXPECT_EQ(ppp_channel(ch)->chap.state, 4u);
    }
    std::vector<u32> challenges_at;
    size_t seen = link.packets(PPP_CHAP).size();
    u32 t = 0;
    // second() without a link only runs the timers. The loop ends when LCP leaves OPENED; the
    // limit of 200 merely keeps a broken give-up from looping for ever.
    while (ppp_channel(ch)->inuse && ppp_channel(ch)->lcp.state == PPPFSM_OPENED && t < 200) {
      second();
      ++t;
      const auto sent = link.packets(PPP_CHAP);
      if (sent.size() != seen) {
        seen = sent.size();
        if (sent.back()[0] == 1) challenges_at.push_back(t);
      }
    }
    if (ours_done_first)
      EXPECT_EQ(challenges_at, (std::vector<u32>{4, 10, 18, 28, 40, 54, 70, 88, 108, 130}));
    else
      EXPECT_TRUE(challenges_at.empty()) << "the peer is authenticated already";
    EXPECT_EQ(t, 154u) << "the unfinished direction gives up";
    PPPLIB_channel_physical_down(ch);
    ASSERT_NE(find_report("disconnected"), nullptr);
    EXPECT_EQ(find_report("disconnected")->alert, PPPALERT_TIMEOUT);
  }
}

// PAP.

TEST_F(PppAuthTest, AuthenticateNakEndsTheLinkWithTheCleanedMessage) {
  Link link{PPP_LINK_PPPOE};
  const int ch = open_scripted(link, -1, &cfg, "0304c023");
  const Bytes req = last(link, PPP_PAP);
  // Length 23 is 4 bytes of header, 1 + 5 for the counted name and 1 + 12 for the counted
  // password; "0c" is that 12.
  EXPECT_EQ(tohex(req), tohex(Bytes{1, req[1], 0, 23, 5}) + tohex(text_bytes("alice")) + "0c" +
                            tohex(text_bytes("alice-secret")));
  // Msg-Length 16 covers the whole text: one control byte, "login", a tab and "incorrect".
  // Cleaning drops the leading control and turns the tab into a blank.
  inject(ch, ctl(PPP_PAP, 3, req[1], Bytes{16} + text_bytes("\x01login\tincorrect")));
  EXPECT_EQ(ppp_channel(ch)->lcp.state, PPPFSM_CLOSING);
  PPPLIB_channel_physical_down(ch);
  expect_disconnected(PPPALERT_OUTAUTHFAIL, PPP_PAP, "login incorrect");
}

TEST_F(PppAuthTest, AuthenticateAckWithAMessageLengthPastTheData) {
  Link link{PPP_LINK_PPPOE};
  const int ch = open_scripted(link, -1, &cfg, "0304c023");
  const u8 id = last(link, PPP_PAP)[1];
  // Msg-Length 40 over 2 bytes; what lies behind the frame is not read.
  PPPLIB_channel_inject(ch, make_skb_beyond(ctl(PPP_PAP, 2, id, Bytes{40} + text_bytes("ok")),
                                            text_bytes("SECRET-BEYOND")));
  ASSERT_NE(find_report("outauthok"), nullptr);
  EXPECT_EQ(find_report("outauthok")->text, "ok");
  EXPECT_EQ(ppp_channel(ch)->pap.state, PPPFSM_OPENED);
  PPPLIB_channel_physical_down(ch);
}

TEST_F(PppAuthTest, PeersPapRequests) {
  // The data is a counted name followed by a counted password. In the two cases with bytes behind
  // the frame, a parser that trusted the inner length would read on, find bob's correct
  // credentials and accept them.
  struct Case {
    const char* name;
    s32 remoteauth;
    Bytes data;
    Bytes beyond;  // bytes behind the frame that would make it pass if read
    bool pass;
  } cases[] = {
      {"right credentials", 1, Bytes{3} + text_bytes("bob") + Bytes{10} + text_bytes("bob-secret"), {}, true},
      {"wrong password", 1, Bytes{3} + text_bytes("bob") + Bytes{10} + text_bytes("bob-secreT"), {}, false},
      {"user in another case", 1, Bytes{3} + text_bytes("BOB") + Bytes{10} + text_bytes("bob-secret"), {}, false},
      {"Passwd-Length past the data", 1, Bytes{3} + text_bytes("bob") + Bytes{10} + text_bytes("bob-"),
       text_bytes("secret"), false},
      {"Peer-ID-Length past the data", 1, Bytes{3} + text_bytes("bo"), text_bytes("b\x0a" "bob-secret"), false},
      {"1 byte", 1, Bytes{0}, {}, false},
      {"no authentication required: anything passes", 0, Bytes{1} + text_bytes("x") + Bytes{1} + text_bytes("y"),
       {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    cfg.remoteauth = c.remoteauth;
    Link link{PPP_LINK_PPPOE};
    // Without required authentication the peer still asks PAP of us.
    const int ch = open_scripted(link, -1, &cfg, c.remoteauth ? "" : "0304c023");
    PPPLIB_channel_inject(ch, make_skb_beyond(ctl(PPP_PAP, 1, 0x21, c.data), c.beyond));
    const Bytes reply = last(link, PPP_PAP);
    // Ack (2) or Nak (3) with the request's identifier; the fifth byte is a Msg-Length of 0.
    EXPECT_EQ(tohex(reply), tohex(Bytes{u8(c.pass ? 2 : 3), 0x21, 0, 5, 0}));
    // Authenticated and asked nothing ourselves: PAP is done and its timer
    // stops (left running, its give-up would end the link).
    if (c.pass && c.remoteauth == 1) {
      EXPECT_EQ(ppp_channel(ch)->pap.state, PPPFSM_OPENED);
      EXPECT_EQ(ppp_channel(ch)->pap.timer, 0u);
    }
    PPPLIB_channel_physical_down(ch);
    if (c.pass)
      expect_disconnected(0, PPP_LCP, "");
    else
      expect_disconnected(PPPALERT_INAUTHFAIL, PPP_PAP, "Wrong PAP Password");
  }
}

// The first five wrong requests each draw a Nak. The sixth gets no answer, since the link is
// closed instead.
TEST_F(PppAuthTest, SixWrongPapRequestsFailAndClose) {
  cfg.remoteauth = 1;
  Link link{PPP_LINK_PPPOE};
  const int ch = open_scripted(link, -1, &cfg);
  const Bytes bad = Bytes{3} + text_bytes("bob") + Bytes{1} + text_bytes("x");
  for (int i = 1; i <= 6; ++i) {
    const size_t before = link.packets(PPP_PAP).size();
    inject(ch, ctl(PPP_PAP, 1, u8(i), bad));
    EXPECT_EQ(link.packets(PPP_PAP).size(), before + (i < 6 ? 1 : 0)) << i;
  }
  EXPECT_EQ(ppp_channel(ch)->lcp.state, PPPFSM_CLOSING);
  EXPECT_EQ(count_debug("alert FAIL (PPP_PAP)"), 1u);
  PPPLIB_channel_physical_down(ch);
  EXPECT_EQ(find_report("disconnected")->text, "Wrong PAP Password");
}

TEST_F(PppAuthTest, PapRequestRetransmissionAndGiveUp) {
  Link link{PPP_LINK_PPPOE};
  const int ch = open_scripted(link, -1, &cfg, "0304c023");
  std::vector<u32> sent_at;
  size_t seen = link.packets(PPP_PAP).size();
  // The first request went out while the link opened, so sent_at records resends only.
  ASSERT_EQ(seen, 1u);
  u32 t = 0;
  while (ppp_channel(ch)->inuse && ppp_channel(ch)->lcp.state == PPPFSM_OPENED && t < 200) {
    second();
    ++t;
    if (link.packets(PPP_PAP).size() != seen) {
      seen = link.packets(PPP_PAP).size();
      sent_at.push_back(t);
    }
  }
  // The first wait is 4 s and each later one is 2 s longer: 4, 4 + 6 = 10, 10 + 8 = 18, up to 108
  // + 22 = 130.
  EXPECT_EQ(sent_at, (std::vector<u32>{4, 10, 18, 28, 40, 54, 70, 88, 108, 130}));
  EXPECT_EQ(t, 154u);  // 24 s after the tenth resend
  PPPLIB_channel_physical_down(ch);
  EXPECT_EQ(find_report("disconnected")->alert, PPPALERT_TIMEOUT);
}

// Message cleaning.

TEST(PppCleanMessage, ByTable) {
  struct Case {
    const char* name;
    std::string in;
    size_t outsize;
    const char* want;  // null: no text
  } cases[] = {
      {"plain", "Authentication ok", 512, "Authentication ok"},
      {"runs of controls and blanks become one blank", "a\r\n\t  b", 512, "a b"},
      {"leading and trailing ones go", "\x01\x02 ok \r\n", 512, "ok"},
      {"bytes above 127 taken modulo 128", "\xc1\xc2", 512, "AB"},
      {"cut at the output size", "abcdefgh", 5, "abcd"},
      {"no trailing blank after the cut", "abc defg", 5, "abc"},
      {"one character is no text", "x", 512, nullptr},
      {"only controls", "\r\n", 512, nullptr},
      {"output of 1 byte", "abc", 1, nullptr},
      {"empty", "", 512, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char out[512];
    // The output size includes the terminating zero, so 5 leaves room for "abcd". Bytes lose their
    // top bit first: 0xc1 becomes 0x41, "A".
    const char* r = ppp_clean_message(reinterpret_cast<const u8*>(c.in.data()), c.in.size(), out, c.outsize);
    if (!c.want) {
      EXPECT_EQ(r, nullptr);
      // With less than 2 bytes of output the buffer's content is not checked, only the null
      // result.
      if (c.outsize >= 2) {
        EXPECT_STREQ(out, "");
      }
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(r, c.want);
    }
  }
}

}  // namespace
