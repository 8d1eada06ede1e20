// PPPoE pass-through on a loaded module: a LAN device with its PPPoE
// socket, the WAN as a send function; discovery, sessions, the message
// rewrite, expiry, sync loss, the session bound, the pipe and the views.
#include "connection/pppoefw.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/schemas/qn4cfg.h"
#include "config/schemas/qn4cfgtypes.h"
#include "connection/pppoe_dev_testing.h"
#include "datapipe/datapipe_testing.h"
#include "platform/if_ether.h"
#include "platform/procfs.h"
#include "platform/testing/module_test.h"
#include "platform/testing/pcap_file.h"
#include "ppp/pppoe.h"
#include "ppp/pppoe_testing.h"
#include "support/stringlist.h"

namespace {

using namespace pppoetest;

// Each side of the relay has its own address: frames towards a client leave with kLan as source,
// frames towards the WAN with kPt. The client therefore takes kLan for its concentrator, and the
// concentrator takes kPt for its client.
const u8 kLan[6] = {0x02, 0, 0, 0, 0x1a, 0x01};  // the LAN device
const u8 kPt[6] = {0x02, 0, 0, 0, 0x9e, 0x01};   // the pass-through MAC
const u8 kCl[6] = {0x02, 0, 0, 0, 0xc1, 0x01};   // a LAN client
const u8 kAc[6] = {0x02, 0, 0, 0, 0xac, 0x01};
const u8 kAc2[6] = {0x02, 0, 0, 0, 0xac, 0x02};
const u8 kBc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A reference, not a copy: clearing lanwire empties the vector the helpers themselves fill when
// the LAN device transmits.
std::vector<Bytes>& lanwire = sent;
// Its address doubles as the wan_arg given to pppoefw_init, so wan_send can check that the
// argument comes back unchanged.
std::vector<Bytes> wanwire;
// Every value handed to the session count callback, in order, so a test can check the steps
// between as well as the final count.
std::vector<u32> reports;

// Plays the WAN's transmit function and owns the buffer it gets: the bytes are copied out first,
// because kfree_skb ends their life.
int wan_send(void* arg, sk_buff* skb) {
  EXPECT_EQ(arg, &wanwire);
  wanwire.emplace_back(skb->data, skb->data + skb->len);
  kfree_skb(skb);
  return 0;
}
void report(u32 n) { reports.push_back(n); }

// A tag is 4 bytes of type and length plus the value, so hu("a") makes 5 bytes of PPPoE payload,
// the 5 that the tshark test expects.
Bytes hu(const std::string& v) { return tag(PTT_HOST_UNIQ, v); }
// Puts the 2-byte protocol number in network order before the body; an 8-byte LCP packet thus
// becomes 10 bytes of PPPoE payload.
Bytes ppp(u16 proto, const Bytes& body) {
  Bytes b(2);
  put_be16(b.data(), proto);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// PAP or CHAP packet: code, id, length, then the data as given.
Bytes auth(u8 code, const Bytes& data, int length = -1) {
  Bytes b{code, 1, 0, 0};
  // The length field counts its own 4-byte header: a PAP ack with a Msg-Length byte and "Welcome"
  // gives 4 + 1 + 7 = 12. A length of zero or more is written as given, whatever the data holds.
  put_be16(&b[2], u16(length < 0 ? 4 + data.size() : size_t(length)));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// The bytes carry no terminating zero, as in PAP and CHAP, where the text ends by a length.
Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Runs the relay between two recorded wires: lan() and wan() put frames in, lanwire and wanwire
// hold what comes out. SetUp only prepares device and configuration, so a test can still change
// cfg_ before it calls start().
class PppoefwTest : public platform::testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    lanwire.clear();
    wanwire.clear();
    reports.clear();
    dev_ = keeping_device("plan0", kLan);
    ASSERT_NE(dev_, nullptr);
    cfg_ = QN4CFG_pppoefwconfig_alloc();
    ASSERT_NE(cfg_, nullptr);
    // Must name the device made above: pppoefw_init fails when interfaces are named and none of
    // them can be registered.
    ASSERT_EQ(stringlist_append_string(&cfg_->interfaces, "plan0"), 0);
    memcpy(cfg_->mac, kPt, 6);
  }
  void TearDown() override {
    // The stop comes first because the module may use cfg_ until pppoefw_exit, and the device must
    // outlive the sessions on it. Tests that have already stopped the module, or whose start
    // failed, come through here too, so pppoefw_exit has to bear a call with nothing running.
    pppoefw_exit();
    // Null drops the configured text, so that it does not carry over into the next test.
    pppoefw_receive_set_pppoe_auth_msg(nullptr);
    QN4CFG_pppoefwconfig_free(&cfg_);
    unregister_netdev(dev_);
    ModuleTest::TearDown();
  }
  // Brings the module up with sync, since LAN frames are ignored while the WAN is down. Reports
  // made on the way are dropped, so a test's list begins with its own first session.
  void start() {
    ASSERT_EQ(pppoefw_init(cfg_, report, wan_send, &wanwire), 0);
    pppoefw_showtime();
    reports.clear();
  }
  void lan(const Bytes& f) { from_wire(dev_, f); }
  void wan(const Bytes& f) {
    // The 64 extra bytes become 32 of headroom and 32 of tailroom around the frame. The data
    // starts at the Ethernet header, which is where the session lookup expects it.
    sk_buff* skb = alloc_skb(unsigned(f.size() + 64), GFP_ATOMIC);
    skb_reserve(skb, 32);
    memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    // Null makes the module look the session up itself. The buffer is consumed whether or not a
    // session is found, so nothing is freed here.
    pppoefw_receive(nullptr, skb);
  }
  // Reads one of the module's views. A failed read is recorded with the view's name but does not
  // stop the test.
  static std::string proc(const char* f) {
    std::string out;
    EXPECT_EQ(platform::procfs_read((std::string("knolt/pppoefw/") + f).c_str(), &out), 0) << f;
    return out;
  }
  // Discovery of a client up to the PADS with that session identifier.
  void open(const u8* cl, const std::string& h, u16 sid) {
    // The client broadcasts its PADI, but sends its PADR to kLan, the address it saw as the source
    // of the PADO. A full run leaves two frames on each wire: PADI and PADR on the WAN, PADO and
    // PADS on the LAN.
    lan(frame(kBc, cl, ETH_P_PPP_DISC, PADI_CODE, 0, hu(h)));
    wan(frame(kPt, kAc, ETH_P_PPP_DISC, PADO_CODE, 0, hu(h)));
    lan(frame(kLan, cl, ETH_P_PPP_DISC, PADR_CODE, 0, hu(h)));
    wan(frame(kPt, kAc, ETH_P_PPP_DISC, PADS_CODE, sid, hu(h)));
  }
  net_device* dev_ = nullptr;
  pppoefwconfig* cfg_ = nullptr;
};

TEST_F(PppoefwTest, DiscoverySessionAndExpiry) {
  start();
  lan(frame(kBc, kCl, ETH_P_PPP_DISC, PADI_CODE, 0, hu("h1")));
  ASSERT_EQ(wanwire.size(), 1u);
  // Only the source changes here; a PADI stays a broadcast because no concentrator is known yet.
  EXPECT_EQ(wanwire[0], frame(kBc, kPt, ETH_P_PPP_DISC, PADI_CODE, 0, hu("h1")));
  // Only the first AC is taken; the second one's offer goes nowhere.
  wan(frame(kPt, kAc, ETH_P_PPP_DISC, PADO_CODE, 0, hu("h1")));
  wan(frame(kPt, kAc2, ETH_P_PPP_DISC, PADO_CODE, 0, hu("h1")));
  ASSERT_EQ(lanwire.size(), 1u);
  EXPECT_EQ(lanwire[0], frame(kCl, kLan, ETH_P_PPP_DISC, PADO_CODE, 0, hu("h1")));
  lan(frame(kLan, kCl, ETH_P_PPP_DISC, PADR_CODE, 0, hu("h1")));
  ASSERT_EQ(wanwire.size(), 2u);
  // The destination kLan has become kAc, the concentrator whose offer was taken first.
  EXPECT_EQ(wanwire[1], frame(kAc, kPt, ETH_P_PPP_DISC, PADR_CODE, 0, hu("h1")));
  wan(frame(kPt, kAc, ETH_P_PPP_DISC, PADS_CODE, 0x1234, hu("h1")));
  EXPECT_EQ(reports, std::vector<u32>{1});
  EXPECT_EQ(pppoefw_nactive(), 1u);
  EXPECT_EQ(proc("status"), "sessions : 1\nSync     : 1\n");
  // Session frames both ways, with the MACs translated.
  const Bytes lcp = ppp(0xc021, {9, 1, 0, 8, 1, 2, 3, 4});
  lan(frame(kLan, kCl, ETH_P_PPP_SES, 0, 0x1234, lcp));
  // The count runs on from discovery: PADI, PADR, and now the session frame.
  ASSERT_EQ(wanwire.size(), 3u);
  EXPECT_EQ(wanwire[2], frame(kAc, kPt, ETH_P_PPP_SES, 0, 0x1234, lcp));
  wan(frame(kPt, kAc, ETH_P_PPP_SES, 0, 0x1234, lcp));
  ASSERT_EQ(lanwire.size(), 3u);
  EXPECT_EQ(lanwire[2], frame(kCl, kLan, ETH_P_PPP_SES, 0, 0x1234, lcp));
  // A frame of another session, or from the second AC, is not the client's.
  wan(frame(kPt, kAc, ETH_P_PPP_SES, 0, 0x4321, lcp));
  EXPECT_EQ(lanwire.size(), 3u);

  // The PADT is relayed and also ends the session: the count drops to 0 at once, while the entry
  // stays listed as deleted until it expires.
  lan(frame(kLan, kCl, ETH_P_PPP_DISC, PADT_CODE, 0x1234, {}));
  ASSERT_EQ(wanwire.size(), 4u);
  EXPECT_EQ(wanwire[3], frame(kAc, kPt, ETH_P_PPP_DISC, PADT_CODE, 0x1234, {}));
  EXPECT_EQ(reports, (std::vector<u32>{1, 0}));
  // The clock is advanced in milliseconds. After 30 of the 180 seconds the view must show 150
  // left; the Host-Uniq "h1" appears as its 2 bytes in hex, 6831.
  platform::advance(30000);
  EXPECT_EQ(proc("forwards"),
            "Forward #1\n"
            "   sid           : 0x1234\n"
            "   state         : deleted\n"
            "   cmac          : 02:00:00:00:C1:01\n"
            "   smac          : 02:00:00:00:AC:01\n"
            "   Hostuniq (2) : 6831\n"
            "   last change   : 30 seconds ago\n"
            "   expire in     : 150 seconds\n");
  // Now exactly 180 seconds have passed since the PADT, and the entry must still be there. It goes
  // at 181, and the removal happens in pppoefw_second, not by the clock alone.
  platform::advance(150000);
  pppoefw_second();
  EXPECT_NE(proc("forwards"), "");
  platform::advance(1000);
  pppoefw_second();
  EXPECT_EQ(proc("forwards"), "");
}

TEST_F(PppoefwTest, PadsSessionIdentifierDecides) {
  start();
  // Identifiers 0 and 0xffff mean that no session was granted. 1 and 0xfffe are the outermost
  // values that still open one, so both edges of the range are tried.
  struct Case {
    u16 sid;
    const char* state;
    u32 active;
  } cases[] = {{1, "complete", 1}, {0xfffe, "complete", 1}, {0, "deleted", 0}, {0xffff, "deleted", 0}};
  for (const Case& c : cases) {
    lan(frame(kBc, kCl, ETH_P_PPP_DISC, PADI_CODE, 0, hu("x")));
    // No PADO or PADR comes before this: a PADS with the matching Host-Uniq is enough to settle
    // the state.
    wan(frame(kPt, kAc, ETH_P_PPP_DISC, PADS_CODE, c.sid, hu("x")));
    EXPECT_NE(proc("forwards").find(std::string("state         : ") + c.state), std::string::npos) << c.sid;
    EXPECT_EQ(pppoefw_nactive(), c.active) << c.sid;
    // The client's next PADI takes the session back to the start.
    lan(frame(kBc, kCl, ETH_P_PPP_DISC, PADI_CODE, 0, hu("x")));
    EXPECT_EQ(pppoefw_nactive(), 0u) << c.sid;
  }
  EXPECT_EQ(proc("forwards").find("Forward #2"), std::string::npos);  // one client, one session
}

// Another host on the WAN segment knows a session's identifier (it saw the
// PADS go by) and speaks for the concentrator: its PADT, session frames and
// late PADS reach no client and change nothing; the concentrator's own
// PADT still ends the session.
TEST_F(PppoefwTest, OnlyTheConcentratorSpeaksForASession) {
  start();
  open(kCl, "h1", 0x1234);
  ASSERT_EQ(pppoefw_nactive(), 1u);
  // Discovery left a PADO and a PADS here; without clearing, the checks for an empty wire below
  // would fail.
  lanwire.clear();
  reports.clear();
  const Bytes lcp = ppp(0xc021, {9, 1, 0, 8, 1, 2, 3, 4});
  const struct {
    const char* name;
    Bytes f;
    bool by_sid;  // found by its identifier (else by Host-Uniq, and dropped on receive)
  } foreign[] = {
      {"PADT", frame(kPt, kAc2, ETH_P_PPP_DISC, PADT_CODE, 0x1234, {}), true},
      {"session frame", frame(kPt, kAc2, ETH_P_PPP_SES, 0, 0x1234, lcp), true},
      {"PADS", frame(kPt, kAc2, ETH_P_PPP_DISC, PADS_CODE, 0x4321, hu("h1")), false},
  };
  for (const auto& c : foreign) {
    SCOPED_TRACE(c.name);
    // pppoefw_find_session only looks at the frame, so the probe stays the test's to free, and
    // wan() sends a copy of its own.
    sk_buff* probe = alloc_skb(unsigned(c.f.size()), GFP_ATOMIC);
    memcpy(skb_put(probe, unsigned(c.f.size())), c.f.data(), c.f.size());
    // The PADS carries 0x4321, which no session has, so a lookup may still find the client by
    // Host-Uniq. The checks after wan() show that receiving it relays nothing and leaves the
    // identifier at 0x1234.
    if (c.by_sid) {
      EXPECT_EQ(pppoefw_find_session(probe), nullptr);
    }
    kfree_skb(probe);
    wan(c.f);
    EXPECT_TRUE(lanwire.empty());
    EXPECT_EQ(pppoefw_nactive(), 1u);
    EXPECT_NE(proc("forwards").find("   sid           : 0x1234\n   state         : complete\n"), std::string::npos);
  }
  EXPECT_EQ(reports, std::vector<u32>{});
  // Shows that the session still carries traffic after the foreign frames, so the PADT below ends
  // a live one.
  wan(frame(kPt, kAc, ETH_P_PPP_SES, 0, 0x1234, lcp));
  ASSERT_EQ(lanwire.size(), 1u);
  wan(frame(kPt, kAc, ETH_P_PPP_DISC, PADT_CODE, 0x1234, {}));
  ASSERT_EQ(lanwire.size(), 2u);
  EXPECT_EQ(lanwire[1], frame(kCl, kLan, ETH_P_PPP_DISC, PADT_CODE, 0x1234, {}));
  EXPECT_EQ(pppoefw_nactive(), 0u);
  EXPECT_EQ(reports, std::vector<u32>{0});
}

TEST_F(PppoefwTest, FilteredHostUniqAndBrokenFramesAreNotRelayed) {
  cfg_->hostuniq_filter = kstrdup("router", GFP_KERNEL);
  start();
  // "router1" begins with the filter text and is still relayed, so the whole value is compared,
  // not a prefix. The broken tag announces 9 bytes of Host-Uniq while only 1 follows.
  struct Case {
    const char* name;
    Bytes f;
    bool relayed;
  } cases[] = {
      {"filtered Host-Uniq", frame(kBc, kCl, ETH_P_PPP_DISC, PADI_CODE, 0, hu("router")), false},
      {"longer Host-Uniq", frame(kBc, kCl, ETH_P_PPP_DISC, PADI_CODE, 0, hu("router1")), true},
      {"tag past the payload", frame(kBc, kCl, ETH_P_PPP_DISC, PADI_CODE, 0, cat({tagb(PTT_HOST_UNIQ, {1, 2}), {}}),
                                     -1), true},
      {"broken tag", frame(kBc, kCl, ETH_P_PPP_DISC, PADI_CODE, 0, {0x01, 0x03, 0x00, 0x09, 1}), false},
      {"PADR to broadcast without session", frame(kBc, kCl, ETH_P_PPP_DISC, PADR_CODE, 0, hu("zz")), false},
      {"session frame without session", frame(kLan, kCl, ETH_P_PPP_SES, 0, 7, ppp(0xc021, {})), false},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the count tells about this frame alone.
    wanwire.clear();
    lan(c.f);
    EXPECT_EQ(wanwire.size(), c.relayed ? 1u : 0u) << c.name;
  }
  EXPECT_NE(proc("config").find("hostuniq_filter                 : router\n"), std::string::npos);
}

TEST_F(PppoefwTest, AuthenticationMessageIsReplaced) {
  start();
  open(kCl, "a", 0x77);
  // The PAP text is bounded by its one-byte Msg-Length, hence 255 of 300 characters. The CHAP text
  // has no such byte and is bounded by the frame: 1486 + 4 header + 2 protocol bytes make 1492 of
  // PPPoE payload.
  const std::string m255(255, 'y'), m1486(1486, 'z'), m300(300, 'y'), m1600(1600, 'z');
  // All cases use the one session 0x77. A PAP ack has a Msg-Length byte before its text, while a
  // CHAP success runs to the end of the packet, so only PAP has a third length to correct.
  struct Case {
    const char* name;
    const char* msg;
    Bytes in;    // PPP payload from the AC
    Bytes want;  // PPP payload at the client
  } cases[] = {
      {"PAP ack, longer old message: trimmed", "Welcome", ppp(0xc023, auth(2, cat({{16}, str("Login succeeded!")}))),
       ppp(0xc023, auth(2, cat({{7}, str("Welcome")})))},
      {"CHAP success, shorter old message: grown", "Welcome", ppp(0xc223, auth(3, str("ok"))),
       ppp(0xc223, auth(3, str("Welcome")))},
      {"PAP nak untouched", "Welcome", ppp(0xc023, auth(3, cat({{2}, str("no")}))),
       ppp(0xc023, auth(3, cat({{2}, str("no")})))},
      {"truncated PAP header untouched", "Welcome", ppp(0xc023, {2, 1, 0}), ppp(0xc023, {2, 1, 0})},
      {"no message set", nullptr, ppp(0xc023, auth(2, {0})), ppp(0xc023, auth(2, {0}))},
      {"PAP message cut at 255", m300.c_str(), ppp(0xc023, auth(2, {0})),
       ppp(0xc023, auth(2, cat({{255}, str(m255)})))},
      {"CHAP message cut to the MTU", m1600.c_str(), ppp(0xc223, auth(3, {})),
       ppp(0xc223, auth(3, str(m1486)))},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(pppoefw_receive_set_pppoe_auth_msg(c.msg), 0);
    lanwire.clear();
    // The 6 padding bytes lie beyond the PPPoE length. The expected frame has none, so the relay
    // must cut them off, even where the message stays untouched.
    Bytes in = frame(kPt, kAc, ETH_P_PPP_SES, 0, 0x77, c.in, -1, 6);  // with Ethernet padding
    wan(in);
    ASSERT_EQ(lanwire.size(), 1u) << c.name;
    EXPECT_EQ(lanwire[0], frame(kCl, kLan, ETH_P_PPP_SES, 0, 0x77, c.want)) << c.name;
  }
  // The case of the issue, by number.
  ASSERT_EQ(pppoefw_receive_set_pppoe_auth_msg("7 chars"), 0);
  lanwire.clear();
  wan(frame(kPt, kAc, ETH_P_PPP_SES, 0, 0x77, ppp(0xc023, auth(2, cat({{10}, str("0123456789")})))));
  ASSERT_EQ(lanwire.size(), 1u);
  const Bytes& f = lanwire[0];
  // 14 Ethernet + 6 PPPoE + 2 protocol + 12 PAP bytes = 34. The frame came in with a PAP length of
  // 15, so three lengths shrink by 3 together: PPPoE 17 to 14, PAP 15 to 12, Msg-Length 10 to 7.
  ASSERT_EQ(f.size(), 34u);
  EXPECT_EQ(get_be16(&f[18]), 14);  // PPPoE length
  EXPECT_EQ(get_be16(&f[24]), 12);  // PAP length
  EXPECT_EQ(f[26], 7);              // Msg-Length
  EXPECT_EQ(std::string(f.begin() + 27, f.end()), "7 chars");
  EXPECT_NE(proc("config").find("Authmsg                         : 7 chars\n"), std::string::npos);
  // A frame that shares its bytes (a tap, a trace) keeps them as they were.
  const Bytes ack = frame(kPt, kAc, ETH_P_PPP_SES, 0, 0x77, ppp(0xc023, auth(2, cat({{16}, str("Login succeeded!")}))));
  sk_buff* orig = alloc_skb(unsigned(ack.size()), GFP_ATOMIC);
  memcpy(skb_put(orig, unsigned(ack.size())), ack.data(), ack.size());
  lanwire.clear();
  // The clone has its own header but shares the data with orig, so the rewrite must work on a
  // private copy. The relay consumes the clone; orig remains the test's.
  pppoefw_receive(nullptr, skb_clone(orig, GFP_ATOMIC));
  ASSERT_EQ(lanwire.size(), 1u);
  EXPECT_EQ(get_be16(&lanwire[0][18]), 14);
  EXPECT_EQ(Bytes(orig->data, orig->data + orig->len), ack);
  kfree_skb(orig);
}

TEST_F(PppoefwTest, SyncLostDeletesCompleteSessions) {
  start();
  open(kCl, "a", 1);
  // kAc2 is merely a spare address here; open() still answers from kAc, so both sessions share one
  // concentrator and differ by client and identifier.
  open(kAc2, "b", 2);  // a second client
  EXPECT_EQ(reports, (std::vector<u32>{1, 2}));
  EXPECT_EQ(pppoefw_sync_lost(), 2u);
  // Each deleted session is reported by itself, so the count steps from 2 over 1 to 0.
  EXPECT_EQ(reports, (std::vector<u32>{1, 2, 1, 0}));
  EXPECT_EQ(pppoefw_nactive(), 0u);
  EXPECT_EQ(proc("status"), "sessions : 0\nSync     : 0\n");
  // While the WAN is down the LAN is not heard.
  wanwire.clear();
  lan(frame(kBc, kCl, ETH_P_PPP_DISC, PADI_CODE, 0, hu("c")));
  EXPECT_TRUE(wanwire.empty());
  // Nothing is complete any more, so a second loss counts no session.
  EXPECT_EQ(pppoefw_sync_lost(), 0u);
}

TEST_F(PppoefwTest, SessionsAreBounded) {
  start();
  u8 cl[6] = {0x02, 0, 0, 0, 0, 0};
  for (int i = 0; i < PPPOEFW_MAX_SESSIONS; i++) {
    // Each round makes a new client address, and with it a new session; the PADI has no tags, so
    // the address alone tells the clients apart. After the loop cl holds the last one, ending in
    // 00:ff, which is used again below.
    cl[4] = u8(i >> 8);
    cl[5] = u8(i);
    lan(frame(kBc, cl, ETH_P_PPP_DISC, PADI_CODE, 0, {}));
  }
  EXPECT_EQ(wanwire.size(), size_t(PPPOEFW_MAX_SESSIONS));
  expect_error_log("pppoefw: 256 sessions, PADI from 02:00:00:00:AA:01 dropped");
  // Its fifth byte 0xaa is never reached by the loop, where that byte stays 0 for all 256 rounds,
  // so this client is new.
  const u8 more[6] = {0x02, 0, 0, 0, 0xaa, 0x01};
  lan(frame(kBc, more, ETH_P_PPP_DISC, PADI_CODE, 0, {}));
  lan(frame(kBc, more, ETH_P_PPP_DISC, PADI_CODE, 0, {}));  // same second: no second line
  EXPECT_EQ(wanwire.size(), size_t(PPPOEFW_MAX_SESSIONS));
  EXPECT_EQ(log_count("pppoefw: 256 sessions, PADI from 02:00:00:00:AA:01 dropped"), 1u);
  // An existing client still restarts its discovery.
  lan(frame(kBc, cl, ETH_P_PPP_DISC, PADI_CODE, 0, {}));
  // The restart reuses the client's entry, so it passes even with the table full: one frame more
  // than the bound.
  EXPECT_EQ(wanwire.size(), size_t(PPPOEFW_MAX_SESSIONS) + 1);
}

// Names of the IPv4 modules in the pipe "pppoefw", or an empty list when no such pipe exists. The
// callback has no captures, so it hands the pipe back through its first argument.
std::vector<std::string> chain4() {
  datapipe* found = nullptr;
  dpenv_walk_datapipes(
      [](datapipe* dp, void* a, void*, void*) {
        if (dp->name && !strcmp(dp->name, "pppoefw")) *static_cast<datapipe**>(a) = dp;
        return 0;
      },
      &found, nullptr, nullptr);
  std::vector<std::string> names;
  if (!found) return names;
  // The oldest module sits at the tail; list them in the order added.
  for (dpmod* m = found->ipv4chain.head; m; m = m->next) names.insert(names.begin(), m->desc->name);
  return names;
}

TEST_F(PppoefwTest, PipeModulesByFirewallSetting) {
  const std::vector<std::string> full{"ipcheckinput",  "ipfraginput", "ipfwlow",        "ipmasq",
                                      "ipfwhighinput", "dnspreconn",  "nbtflt",         "ipfwhighoutput",
                                      "ipfragoutput",  "ipcheckoutput"};
  std::vector<std::string> nofw = full;
  // Index 3 is "ipmasq": without the firewall that module alone is missing, and the order of the
  // others stays.
  nofw.erase(nofw.begin() + 3);
  for (int nofirewall : {0, 1}) {
    // Set before the start, because the chain is built from the configuration then.
    cfg_->nofirewall = nofirewall;
    start();
    EXPECT_EQ(chain4(), nofirewall ? nofw : full) << nofirewall;
    // Needed between the rounds: pppoefw_init returns 0 when already running, so without a stop
    // the second round would see the first round's chain.
    pppoefw_exit();
  }
}

TEST_F(PppoefwTest, Ipv4CrossesThePipe) {
  start();
  open(kCl, "a", 0x55);
  wanwire.clear();
  lanwire.clear();
  const Bytes up = ppp(0x0021, dptest::ipv4(0xc0a80002, 0x0a000001, 17, dptest::udp(4000, 53, 12)));
  // The 4 bytes of padding must not reach the WAN; the expected frame ends with the IPv4 packet.
  lan(frame(kLan, kCl, ETH_P_PPP_SES, 0, 0x55, up, -1, 4));
  ASSERT_EQ(wanwire.size(), 1u);
  // Compared byte for byte: addresses, ports and TTL must leave the pipe as they entered, although
  // "ipmasq" is in it.
  EXPECT_EQ(wanwire[0], frame(kAc, kPt, ETH_P_PPP_SES, 0, 0x55, up));
  const Bytes down = ppp(0x0021, dptest::ipv4(0x0a000001, 0xc0a80002, 17, dptest::udp(53, 4000, 12)));
  wan(frame(kPt, kAc, ETH_P_PPP_SES, 0, 0x55, down));
  ASSERT_EQ(lanwire.size(), 1u);
  EXPECT_EQ(lanwire[0], frame(kCl, kLan, ETH_P_PPP_SES, 0, 0x55, down));
}

// What an independent decoder reads on both wires: the MACs translated, the
// lengths of the rewritten PAP message and of the IPv4 from the pipe.
TEST_F(PppoefwTest, TsharkReadsBothWires) {
  namespace pt = platform::testing;
  const std::string tshark = pt::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  start();
  open(kCl, "a", 0x55);
  ASSERT_EQ(pppoefw_receive_set_pppoe_auth_msg("Welcome"), 0);
  wan(frame(kPt, kAc, ETH_P_PPP_SES, 0, 0x55, ppp(0xc023, auth(2, cat({{16}, str("Login succeeded!")}))), -1, 8));
  lan(frame(kLan, kCl, ETH_P_PPP_SES, 0, 0x55,
            ppp(0x0021, dptest::ipv4(0xc0a80002, 0x0a000001, 17, dptest::udp(4000, 5000, 12))), -1, 4));
  // The WAN frames go first, in the same order as the expected lines; the file records no
  // direction.
  std::vector<Bytes> all = wanwire;
  all.insert(all.end(), lanwire.begin(), lanwire.end());
  pt::PcapFile pcap(pt::kPcapEthernet);
  for (const Bytes& f : all) pcap.add(f);
  const std::string file = pt::temp_file("pppoefw") + ".pcap";
  ASSERT_TRUE(pcap.write(file));
  // With -n no names are resolved, and occurrence=f prints just the first value of a repeated
  // field. Absent fields remain as empty columns, which explains the runs of tabs below.
  const auto lines = pt::run_lines(tshark + " -n -r " + file +
                                   " -T fields -E occurrence=f -e eth.src -e eth.dst -e pppoe.code"
                                   " -e pppoe.session_id -e pppoe.payload_length -e pap.length -e pap.message"
                                   " -e ip.len -e _ws.malformed");
  // The lengths follow from the parts: 5 is a tag header and one byte, 42 is 2 protocol bytes and
  // 40 of IPv4 (20 + 8 + 12), 14 is 2 and a PAP packet of 12. The last column must be empty, as it
  // would name a malformed packet.
  const std::vector<std::string> want{
      // towards the WAN: PADI, PADR, the IPv4 from the pipe
      "02:00:00:00:9e:01\tff:ff:ff:ff:ff:ff\t0x09\t0x0000\t5\t\t\t\t",
      "02:00:00:00:9e:01\t02:00:00:00:ac:01\t0x19\t0x0000\t5\t\t\t\t",
      "02:00:00:00:9e:01\t02:00:00:00:ac:01\t0x00\t0x0055\t42\t\t\t40\t",
      // towards the client: PADO, PADS, the rewritten Authenticate-Ack
      "02:00:00:00:1a:01\t02:00:00:00:c1:01\t0x07\t0x0000\t5\t\t\t\t",
      "02:00:00:00:1a:01\t02:00:00:00:c1:01\t0x65\t0x0055\t5\t\t\t\t",
      "02:00:00:00:1a:01\t02:00:00:00:c1:01\t0x00\t0x0055\t14\t12\tWelcome\t\t",
  };
  // A mismatch does not end the test, so the capture file is still removed.
  EXPECT_EQ(lines, want);
  std::remove(file.c_str());
}

TEST_F(PppoefwTest, ConfigViewAndStop) {
  vlanparam* v = QN4CFGTYPES_vlanparam_alloc();
  ASSERT_NE(v, nullptr);
  v->vlanid = 7;
  cfg_->vlancfg = v;
  // One missing interface does not stop the start as long as another, here plan0, can be
  // registered. The view still lists both as configured.
  ASSERT_EQ(stringlist_append_string(&cfg_->interfaces, "nosuch0"), 0);
  cfg_->dnsfilter_for_active_directory = 1;
  start();
  pppoefw_set_dropdebug(1);
  EXPECT_EQ(proc("config"),
            "interfaces                      : plan0, nosuch0\n"
            "mac                             : 02:00:00:00:9e:01\n"
            "vlanid                          : 7\n"
            "nofirewall                      : 0\n"
            "dnsfilter_for_active_directory  : 1\n"
            "inherit_vlan_from_internet      : 0\n"
            "Dropdebug                       : 1\n");
  pppoefw_set_vlancfg(nullptr);
  EXPECT_NE(proc("config").find("vlan                            : no\n"), std::string::npos);
  open(kCl, "a", 3);
  reports.clear();
  pppoefw_exit();
  // With one session open, the stop reports 0 twice, and the views disappear with it.
  EXPECT_EQ(reports, (std::vector<u32>{0, 0}));
  std::string out;
  EXPECT_NE(platform::procfs_read("knolt/pppoefw/status", &out), 0);
  // Set back after the stop, so that the flag does not stay on for later tests.
  pppoefw_set_dropdebug(0);
  // Without interfaces that exist the start fails.
  stringlist_free(&cfg_->interfaces);
  ASSERT_EQ(stringlist_append_string(&cfg_->interfaces, "nosuch0"), 0);
  reports.clear();
  // A failed start must not call back at all, which the empty report list shows.
  EXPECT_EQ(pppoefw_init(cfg_, report, wan_send, &wanwire), -1);
  EXPECT_TRUE(reports.empty());
}

TEST_F(PppoefwTest, LostDeviceTakesItsSessions) {
  start();
  open(kCl, "a", 9);
  pppoefw_device_gone(dev_);
  EXPECT_EQ(reports, (std::vector<u32>{1, 0}));
  // Unlike a PADT, which leaves a deleted entry until it expires, a lost device takes its entries
  // away at once.
  EXPECT_EQ(proc("forwards"), "");
  // The client's frames have no way in any more; the WAN's find nothing.
  lanwire.clear();
  wan(frame(kPt, kAc, ETH_P_PPP_SES, 0, 9, ppp(0xc021, {9, 1, 0, 4})));
  EXPECT_TRUE(lanwire.empty());
}

}  // namespace
