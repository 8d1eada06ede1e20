// The PPTP gateway on a masquerading pipe: a LAN client's call with its
// call ID shown as the GRE child's public one and turned back in replies,
// a LAN server's call, connections that are not PPTP, bad messages after
// good ones, two messages in one segment, clears of other calls, the
// child let go at a closed control's expiry, a control without timeout,
// and the call IDs read back by tshark.
#include "nat/masqapp_pptp.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "nat/ipmasq.h"
#include "nat/ipmasq_internal.h"
#include "nat/masqapp.h"
#include "nat/masqapp_testing.h"
#include "platform/testing/pcap_file.h"

namespace nattest {
namespace {

using dptest::Bytes;
using namespace gw;

constexpr u16 kLen[16] = {0, 156, 156, 16, 16, 16, 20, 168, 32, 220, 24, 28, 16, 148, 40, 24};

// A control message of `type` with its call ID, peer's call ID and result
// code where the message has them.
Bytes msg(u16 type, u16 call = 0, u16 peer = 0, u8 result = 0) {
  Bytes m(kLen[type], 0);
  put_be16(&m[0], kLen[type]);
  put_be16(&m[2], 1);
  put_be32(&m[4], 0x1A2B3C4D);
  put_be16(&m[8], type);
  if (m.size() >= 16) {
    put_be16(&m[12], call);
    put_be16(&m[14], peer);
  }
  if (type == 8 || type == 10) m[16] = result;
  return m;
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes segment(u32 src, u16 sport, u32 dst, u16 dport, u32 seq, const Bytes& payload, u8 flags = kAck | kPsh) {
  Bytes t = dptest::tcp(sport, dport, seq, 1, flags, payload.size());
  memcpy(&t[20], payload.data(), payload.size());
  return dptest::ipv4(src, dst, 6, t);
}
u16 at(const Bytes& p, size_t off) { return get_be16(&p[40 + off]); }
// An enhanced GRE packet of a PPTP call with the call ID `key`.
Bytes gre_packet(u32 src, u32 dst, u16 key) {
  Bytes g = {0x20, 0x01, 0x88, 0x0B, 0, 4, 0, 0, 0xFF, 0x03, 0xC0, 0x21};
  put_be16(&g[6], key);
  return dptest::ipv4(src, dst, IPM_PROTO_GRE, g);
}

class PptpGw : public GwTest {
 protected:
  static constexpr u16 kPort = 41723;
  // A LAN client's control connection to the remote's port 1723 and the
  // start-cc-request that names the PAC outside.
  ipmasqentry* client() {
    const Bytes o = through(false, dptest::ipv4(kH, kR, 6, dptest::tcp(kPort, 1723, 999, 0, kSyn)));
    if (o.empty()) return nullptr;
    mport = get_be16(&o[20]);
    ipmasqentry* e = ipmasq_out_get(mod, 6, kHost, kPort, kRemote, 1723);
    if (e) lan(msg(1));
    return e;
  }
  Bytes lan(const Bytes& payload, u8 flags = kAck | kPsh) {
    const Bytes o = through(false, segment(kH, kPort, kR, 1723, seq_out, payload, flags));
    seq_out += u32(payload.size());
    return o;
  }
  Bytes wan(const Bytes& payload, u8 flags = kAck | kPsh) {
    const Bytes o = through(true, segment(kR, 1723, be32_to_cpu(kMasq), mport, seq_in, payload, flags));
    seq_in += u32(payload.size());
    return o;
  }
  static pptpinfo* info(ipmasqentry* e) { return static_cast<pptpinfo*>(e->appldata->data); }
  u16 mport = 0;
  u32 seq_out = 1000, seq_in = 5000;
};

// Outgoing-call-request 0x4000 leaves with the GRE child's public call ID;
// the reply's peer call ID turns back to 0x4000 and its call ID becomes
// the child's destination port. Both segments keep valid sums.
TEST_F(PptpGw, LanClientsCallShownWithThePublicCallId) {
  ipmasqentry* ctl = client();
  ASSERT_NE(ctl, nullptr);
  ASSERT_STREQ(ipmasq_app_name(ctl), "pptp");
  EXPECT_EQ(info(ctl)->pac_side, u32(PPTP_PAC_OUTSIDE));
  const Bytes req = lan(msg(7, 0x4000));
  ASSERT_FALSE(req.empty());
  ipmasqentry* gre = info(ctl)->gre_child;
  ASSERT_NE(gre, nullptr);
  EXPECT_EQ(gre->parent, ctl);
  EXPECT_EQ(gre->protocol, IPM_PROTO_GRE);
  EXPECT_EQ(gre->internal_port, 0x4000);
  EXPECT_EQ(at(req, 12), gre->wire_masq_port);
  EXPECT_EQ(tcp_sum(req), 0);
  EXPECT_EQ(info(ctl)->call_state, u32(PPTP_CONNECTING));
  const Bytes rep = wan(msg(8, 0x1234, gre->wire_masq_port, 1));
  ASSERT_FALSE(rep.empty());
  EXPECT_EQ(at(rep, 12), 0x1234);
  EXPECT_EQ(at(rep, 14), 0x4000);
  EXPECT_EQ(tcp_sum(rep), 0);
  EXPECT_EQ(gre->remote_port, 0x1234);
  EXPECT_EQ(info(ctl)->call_state, u32(PPTP_ESTABLISHED));
  std::string out;
  ipmasq_show_entry(ctl, IPMASQ_SHOW_FULL, platform::testing::print_to_string, &out, 0);
  EXPECT_NE(out.find("(outside) 192.168.178.20:41723 <-> 203.0.113.7:1723 established- GRE 16384(" +
                     std::to_string(gre->wire_masq_port) + ") <-> 4660\n"),
            std::string::npos)
      << out;
  // Set-link-info from the server names the LAN side's own call ID.
  const Bytes link = wan(msg(15, gre->wire_masq_port));
  EXPECT_EQ(at(link, 12), 0x4000);
  EXPECT_EQ(tcp_sum(link), 0);
  // The call ends: the child goes with the disconnect.
  wan(msg(13, 0x1234));
  EXPECT_EQ(info(ctl)->gre_child, nullptr);
  EXPECT_EQ(info(ctl)->call_state, u32(PPTP_IDLE));
  ipmasq_put(ctl);
}

// A LAN server behind the forwarded port: the WAN client's call, the
// server's reply with its call ID shown as the child's public one.
TEST_F(PptpGw, LanServersCallMakesTheChildFromItsReply) {
  ipmasqentry* ctl = ipmasq_new(mod, 6, kHost, 1723, kRemote, 40000, kMasq, 1723,
                                IPMASQ_F_INBOUND | IPMASQ_F_FIXED_MASQPORT, nullptr);
  ASSERT_NE(ctl, nullptr);
  ASSERT_EQ(ipmasq_set_expire(ctl, 900), 0);
  ASSERT_STREQ(ipmasq_app_name(ctl), "pptp");
  auto in = [&](const Bytes& p) { return through(true, segment(kR, 40000, be32_to_cpu(kMasq), 1723, 100, p)); };
  auto out = [&](const Bytes& p) { return through(false, segment(kH, 1723, kR, 40000, 200, p)); };
  in(msg(1));
  EXPECT_EQ(info(ctl)->pac_side, u32(PPTP_PAC_INSIDE));
  in(msg(7, 0x0777));
  EXPECT_EQ(info(ctl)->call_state, u32(PPTP_CONNECTING));
  const Bytes rep = out(msg(8, 0x0100, 0x0777, 1));
  ipmasqentry* gre = info(ctl)->gre_child;
  ASSERT_NE(gre, nullptr);
  EXPECT_EQ(gre->internal_port, 0x0100);
  EXPECT_EQ(gre->remote_port, 0x0777);
  EXPECT_EQ(at(rep, 12), gre->wire_masq_port);
  EXPECT_EQ(tcp_sum(rep), 0);
  EXPECT_EQ(info(ctl)->call_state, u32(PPTP_ESTABLISHED));
  // The PAC may not ask to stop; the PNS asks, the PAC's reply ends all.
  out(msg(3));
  EXPECT_EQ(count_lines("pptp: sent message \"stop cc request\" in state established with PAC inside, ill. message"), 1u);
  in(msg(3));
  EXPECT_EQ(info(ctl)->call_state, u32(PPTP_DISCONNECTING));
  out(msg(4));
  EXPECT_EQ(info(ctl)->call_state, u32(PPTP_IDLE));
  EXPECT_EQ(info(ctl)->gre_child, nullptr);
  EXPECT_EQ(gre->parent, nullptr);
  ipmasq_put(ctl);
}

// A first segment that is not PPTP silences the gateway for good without
// a line; a bad message after good ones gives the six lines and leaves
// the rest of its segment alone.
TEST_F(PptpGw, BadMessagesFirstSilenceLaterReported) {
  Bytes bad = msg(7, 0x4000);
  put_be32(&bad[4], 0xDEADBEEF);
  ipmasqentry* ctl = client();
  ASSERT_NE(ctl, nullptr);
  ipmasq_put(ctl);
  {
    // A fresh connection whose first bytes are not PPTP.
    const Bytes syn = dptest::ipv4(kH, kR, 6, dptest::tcp(41724, 1723, 1, 0, kSyn));
    ASSERT_FALSE(through(false, syn).empty());
    ipmasqentry* e = ipmasq_out_get(mod, 6, kHost, 41724, kRemote, 1723);
    ASSERT_NE(e, nullptr);
    through(false, segment(kH, 41724, kR, 1723, 2, bad));
    const Bytes o = through(false, segment(kH, 41724, kR, 1723, 2 + 168, msg(7, 0x4000)));
    EXPECT_TRUE(info(e)->failed);
    EXPECT_EQ(at(o, 12), 0x4000) << "ignored for good";
    EXPECT_EQ(info(e)->gre_child, nullptr);
    EXPECT_EQ(count_lines("ill. pptp"), 0u);
    ipmasq_put(e);
  }
  const struct {
    const char* what;
    void (*spoil)(Bytes&);
    int err;
  } rows[] = {
      {"length past the payload", [](Bytes& m) { put_be16(&m[0], 400); }, -1},
      {"message type", [](Bytes& m) { put_be16(&m[2], 2); }, -2},
      {"cookie", [](Bytes& m) { put_be32(&m[4], 0xDEADBEEF); }, -3},
      {"reserved", [](Bytes& m) { put_be16(&m[10], 1); }, -4},
      {"control type", [](Bytes& m) { put_be16(&m[8], 16); }, -5},
      {"length", [](Bytes& m) { put_be16(&m[0], 164); }, -6},
  };
  ipmasqentry* e = ipmasq_out_get(mod, 6, kHost, kPort, kRemote, 1723);
  ASSERT_NE(e, nullptr);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Bytes m = msg(7, 0x4000);
    r.spoil(m);
    const size_t before = count_lines("pptp: ");
    // The bad one first, then one that would open a call: left alone.
    const Bytes o = lan(cat(m, msg(7, 0x4000)));
    EXPECT_EQ(count_lines("ill. pptp packet (>>>) count=1 err=" + std::to_string(r.err)), 1u);
    EXPECT_EQ(count_lines("pptp: ") - before, r.err == -5 ? 5u : 6u);
    EXPECT_EQ(at(o, 168 + 12), 0x4000);
    EXPECT_EQ(info(e)->gre_child, nullptr);
  }
  EXPECT_EQ(count_lines("pptp:  cookie=0xdeadbeef reserved0=0"), 1u);
  ipmasq_put(e);
}

// Two messages in one segment are both handled; a remainder shorter than
// a header ends the segment without a read past it.
TEST_F(PptpGw, TwoMessagesInOneSegmentBothHandled) {
  ipmasqentry* ctl = client();
  ASSERT_NE(ctl, nullptr);
  const Bytes o = lan(cat(cat(msg(5), msg(7, 0x4000)), Bytes{0, 1, 2, 3, 4}));
  ipmasqentry* gre = info(ctl)->gre_child;
  ASSERT_NE(gre, nullptr);
  EXPECT_EQ(at(o, 16 + 12), gre->wire_masq_port);
  EXPECT_EQ(tcp_sum(o), 0);
  ipmasq_put(ctl);
}

// A clear-request or disconnect for a call that is not the tracked one
// gives IGN and changes nothing; a message the side may not send gives ILL
// and ends the segment.
TEST_F(PptpGw, OtherCallsIgnoredIllMessagesReported) {
  ipmasqentry* ctl = client();
  ASSERT_NE(ctl, nullptr);
  lan(msg(7, 0x4000));
  ipmasqentry* gre = info(ctl)->gre_child;
  ASSERT_NE(gre, nullptr);
  wan(msg(8, 0x1234, gre->wire_masq_port, 1));
  const struct {
    bool sent;
    Bytes m;
    const char* line;
  } rows[] = {
      {true, msg(12, 0x4001), "pptp: sent message \"call clear request\" in state established with PAC outside, ignored."},
      {false, msg(12, 0x1235), "pptp: recv message \"call clear request\" in state established with PAC outside, ignored."},
      {false, msg(13, 0x1235), "pptp: recv message \"call disconnect notify\" in state established with PAC outside, ignored."},
      {false, msg(7, 0x9999), "pptp: recv message \"outgoing call request\" in state established with PAC outside, ill. message"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    const Bytes o = r.sent ? lan(r.m) : wan(r.m);
    EXPECT_EQ(count_lines(r.line), 1u);
    EXPECT_EQ(at(o, 12), get_be16(&r.m[12]));
    EXPECT_EQ(info(ctl)->gre_child, gre);
    EXPECT_EQ(info(ctl)->call_state, u32(PPTP_ESTABLISHED));
  }
  ipmasq_put(ctl);
}

// A reset, or FINs both ways, let the child go when the control's expiry
// looks at it; one FIN keeps it.
TEST_F(PptpGw, ClosedControlLetsTheChildGoAtExpiry) {
  const struct {
    const char* what;
    u32 flags;
    bool kept;
  } rows[] = {
      {"one FIN", IPMASQ_F_FIN_OUT, true},
      {"RST", IPMASQ_F_RST, false},
      {"both FINs", IPMASQ_F_FIN_IN | IPMASQ_F_FIN_OUT, false},
  };
  ipmasqentry* ctl = client();
  ASSERT_NE(ctl, nullptr);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    lan(msg(7, 0x4000));
    ipmasqentry* gre = info(ctl)->gre_child;
    ASSERT_NE(gre, nullptr);
    const u32 saved = ctl->flags.load();
    ctl->flags.fetch_or(r.flags);
    {
      SpinLockBh g(&mod->lock);
      ctl->appldata->app->teardown(ctl->appldata->app, ctl);
    }
    ctl->flags.store(saved);
    EXPECT_EQ(info(ctl)->gre_child != nullptr, r.kept);
    EXPECT_EQ(gre->parent != nullptr, r.kept);
    info(ctl)->call_state = PPTP_IDLE;
  }
  ipmasq_put(ctl);
}

// A control entry without timeout (0) or an ending one (-1) gives its
// GRE child the expire-now timeout, never 0.
TEST_F(PptpGw, ControlWithoutTimeoutArmsTheChildExpireNow) {
  ipmasqentry* ctl = client();
  ASSERT_NE(ctl, nullptr);
  {
    SpinLockBh g(&mod->lock);
    ipmasq_unset_expire_nolock(ctl);
    ctl->timeout = 0;
  }
  ASSERT_EQ(ctl->timeout, 0);
  lan(msg(7, 0x4000));
  ipmasqentry* gre = info(ctl)->gre_child;
  ASSERT_NE(gre, nullptr);
  EXPECT_EQ(gre->timeout, -1);
  EXPECT_EQ(count_lines("called with 0"), 0u);
  ipmasq_put(ctl);
}

// scapy's encodings of the 15 control messages pass the header and
// length checks: none is reported as malformed, the outgoing-call-request
// opens the call. (scapy's incoming-call-reply claims 148 bytes in its
// length field by default but has 24, as RFC 2637 has it: its length is
// given.)
TEST_F(PptpGw, ScapysFifteenMessagesPassTheChecks) {
  REQUIRE_TOOL(platform::testing::have_scapy(), "scapy");
  const std::string script = platform::testing::temp_file("masqapp_pptp_scapy");
  FILE* f = fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("from scapy.layers.pptp import *\nfrom scapy.all import raw\n"
        "for m in [PPTPStartControlConnectionRequest(), PPTPStartControlConnectionReply(),"
        " PPTPStopControlConnectionRequest(), PPTPStopControlConnectionReply(), PPTPEchoRequest(),"
        " PPTPEchoReply(), PPTPOutgoingCallRequest(call_id=0x4000), PPTPOutgoingCallReply(call_id=0x1234,"
        " peer_call_id=0x4000, result_code=1), PPTPIncomingCallRequest(), PPTPIncomingCallReply(len=24),"
        " PPTPIncomingCallConnected(), PPTPCallClearRequest(), PPTPCallDisconnectNotify(), PPTPWANErrorNotify(),"
        " PPTPSetLinkInfo()]:\n  print(raw(m).hex())\n",
        f);
  fclose(f);
  const auto hex = platform::testing::run_lines("/usr/bin/python3 " + script);
  unlink(script.c_str());
  ASSERT_EQ(hex.size(), 15u);
  ipmasqentry* ctl = client();
  ASSERT_NE(ctl, nullptr);
  for (size_t i = 0; i < hex.size(); i++) {
    SCOPED_TRACE(hex[i]);
    Bytes m;
    for (size_t k = 0; k + 1 < hex[i].size(); k += 2) m.push_back(u8(std::stoul(hex[i].substr(k, 2), nullptr, 16)));
    ASSERT_GE(m.size(), 16u);
    EXPECT_EQ(get_be16(&m[8]), i + 1);
    const Bytes o = i % 2 ? wan(m) : lan(m);
    ASSERT_EQ(o.size(), 40 + m.size());
    if (i + 1 == 7) {
      ASSERT_NE(info(ctl)->gre_child, nullptr);
      EXPECT_EQ(at(o, 12), info(ctl)->gre_child->wire_masq_port);
    }
  }
  EXPECT_EQ(count_lines("ill. pptp packet"), 0u);
  EXPECT_TRUE(info(ctl)->valid);
  EXPECT_FALSE(info(ctl)->failed);
  ipmasq_put(ctl);
}

// tshark decodes the rewritten request and reply with the call IDs the
// GRE child carries, the TCP sums checked, and the call's GRE packets
// both ways with the keys those call IDs name.
TEST_F(PptpGw, CallIdsReadBackByTshark) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  ipmasqentry* ctl = client();
  ASSERT_NE(ctl, nullptr);
  const Bytes req = lan(msg(7, 0x4000));
  ipmasqentry* gre = info(ctl)->gre_child;
  ASSERT_NE(gre, nullptr);
  const u16 pub = gre->wire_masq_port;
  const Bytes rep = wan(msg(8, 0x1234, pub, 1));
  const Bytes up = through(false, gre_packet(kH, kR, 0x1234));
  const Bytes down = through(true, gre_packet(kR, be32_to_cpu(kMasq), pub));
  ASSERT_FALSE(up.empty());
  ASSERT_FALSE(down.empty());
  const auto lines = tshark_read(tshark, {req, rep, up, down},
                                 "-o tcp.check_checksum:TRUE -T fields -E separator='|' -e pptp.type -e pptp.call_id "
                                 "-e pptp.peer_call_id -e tcp.checksum.status -e ip.dst -e gre.key.call_id");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "1|" + std::to_string(pub) + "||1|203.0.113.7|");
  EXPECT_EQ(lines[1], "1|4660|16384|1|192.168.178.20|");
  EXPECT_EQ(lines[2], "||||203.0.113.7|4660");
  EXPECT_EQ(lines[3], "||||192.168.178.20|16384");
  ipmasq_put(ctl);
}

}  // namespace
}  // namespace nattest
