// The SIP gateway on a masquerading pipe: with the switch off the media
// ports of an SDP opened with equal public ports and the text untouched;
// with it on the request line, Contact, Via and the SDP lines rewritten to
// the public endpoint, Content-Length, UDP length and checksum following,
// and replies turned back once a message was rewritten; every failure
// message; the slipstreaming cases (SIP inside a web page's TCP request,
// another LAN host in the SDP, disabled and edge ports, a flood of media
// lines); bytes behind the payload never read; tshark's reading of the
// result.
#include "nat/masqapp_sip.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "datapipe/dphelper.h"
#include "nat/ipmasq.h"
#include "nat/ipmasq_internal.h"
#include "nat/masqapp.h"
#include "nat/masqapp_testing.h"
#include "platform/testing/pcap_file.h"

namespace nattest {
namespace {

using dptest::Bytes;
using namespace gw;

constexpr u32 kLan = 0xC0A80114;    // 192.168.1.20
constexpr u32 kOther = 0xC0A8011E;  // 192.168.1.30, another LAN host
constexpr u32 kPub = 0xC63364FE;    // 198.51.100.254: longer than the LAN address
constexpr u16 kSip = 5060;

std::string dotted(u32 a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
         std::to_string(a & 255);
}

Bytes datagram(u32 src, u16 sport, u32 dst, u16 dport, const std::string& text) {
  Bytes u = dptest::udp(sport, dport, text.size());
  memcpy(&u[8], text.data(), text.size());
  return dptest::ipv4(src, dst, 17, u);
}
size_t ihl_of(const Bytes& p) { return (p[0] & 15) * 4u; }
std::string payload_of(const Bytes& p) {
  const size_t ihl = ihl_of(p);
  return std::string(p.begin() + long(ihl + 8), p.begin() + long(ihl + get_be16(&p[ihl + 4])));
}
// 0 for a datagram whose lengths agree and whose IP and UDP sums hold.
u16 udp_sum(const Bytes& p) {
  const size_t ihl = ihl_of(p);
  const u32 len = u32(p.size() - ihl);
  if (get_be16(&p[2]) != p.size() || get_be16(&p[ihl + 4]) != len || get_be16(&p[ihl + 6]) == 0) return 0xDEAD;
  return u16(dptest::csum16(p.data(), ihl) | dptest::csum16(&p[ihl], len, dp_csum_partial(&p[12], 8, 0) + 17 + len));
}

std::string sdp(const std::string& conn, const std::string& media) {
  return "v=0\r\no=alice 2890844526 2890844526 IN IP4 " + conn + "\r\ns=-\r\nc=IN IP4 " + conn + "\r\nt=0 0\r\n" +
         media;
}
std::string audio(u16 port) { return "m=audio " + std::to_string(port) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"; }
// A request or reply; Content-Length the body's.
std::string message(const std::string& first, const std::string& host, const std::string& port,
                    const std::string& body, const std::string& extra = "") {
  return first + "\r\n" + extra + "Via: SIP/2.0/UDP " + host + ":" + port +
         ";branch=z9hG4bK776asdhds\r\nFrom: <sip:alice@example.org>;tag=1928301774\r\nTo: "
         "<sip:bob@example.org>\r\nCall-ID: a84b4c76e66710@" +
         host + "\r\nCSeq: 314159 INVITE\r\nContact: <sip:alice@" + host + ":" + port +
         ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string invite(const std::string& host, const std::string& port, const std::string& body) {
  return message("INVITE sip:bob@203.0.113.7 SIP/2.0", host, port, body);
}

class SipGw : public GwTest {
 protected:
  void SetUp() override {
    GwTest::SetUp();
    dp->masqaddr = cpu_to_be32(kPub);
  }
  void sip_switch(bool on) { dp_set_ipmasq_sip_alg(dp, on); }
  Bytes lan(const std::string& text, u32 from = kLan, u16 sport = kSip) {
    return through(false, datagram(from, sport, kR, kSip, text));
  }
  // To the SIP entry's public endpoint.
  Bytes wan(const std::string& text) {
    return through(true, datagram(kR, kSip, be32_to_cpu(dp->masqaddr), pub_port(), text));
  }
  ipmasqentry* sip_entry(u32 from = kLan) { return ipmasq_out_get(mod, 17, cpu_to_be32(from), kSip, kRemote, kSip); }
  u16 pub_port() {
    ipmasqentry* e = sip_entry();
    const u16 p = e ? e->wire_masq_port : 0;
    if (e) ipmasq_put(e);
    return p;
  }
  ipmasqentry* media(u16 port, u32 host = kLan) { return ipmasq_out_get(mod, 17, cpu_to_be32(host), port, be32{}, 0); }
  // Another LAN host's datagram takes the public UDP port `port`.
  void occupy(u16 port) { ASSERT_FALSE(lan("x", kOther, port).empty()); }
};

// Switch off: the SDP's media ports (and their RTCP ports) become children
// of the SIP entry, with equal public ports where free (another public
// port would be of no use: the text still names the host's own) and the
// short timeout, open to any peer; the datagram keeps its text and a valid
// sum.
// A disabled stream (port 0), a line without a number or one above 65535
// opens nothing; 65535 has no RTCP port; a last line without LF is not read.
TEST_F(SipGw, SwitchOffOpensTheMediaPortsAndLeavesTheText) {
  const struct {
    const char* what;
    std::string media;
    std::vector<u16> opened;
    u16 taken;  // a public port another host holds first
  } rows[] = {
      {"audio without rtcp attribute", audio(4000), {4000, 4001}, 0},
      {"rtcp attribute", audio(4000) + "a=rtcp:4005\r\n", {4000, 4005}, 0},
      {"audio and video", audio(4000) + "m=video 5002 RTP/AVP 31\r\n", {4000, 4001, 5002, 5003}, 0},
      {"public port taken", audio(4000), {4001}, 4000},
      {"port 0", "m=audio 0 RTP/AVP 0\r\n", {}, 0},
      {"no number", "m=audio RTP/AVP 0\r\n", {}, 0},
      {"65535", audio(65535), {65535}, 0},
      {"above 65535", "m=audio 69536 RTP/AVP 0\r\n", {}, 0},
      {"last line without LF", "m=audio 4000 RTP/AVP 0", {}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.taken) occupy(r.taken);
    const std::string text = invite("192.168.1.20", "5060", sdp("192.168.1.20", r.media));
    const Bytes o = lan(text);
    ASSERT_FALSE(o.empty());
    EXPECT_EQ(payload_of(o), text);
    EXPECT_EQ(udp_sum(o), 0);
    ipmasqentry* e = sip_entry();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->children, r.opened.size());
    EXPECT_FALSE(e->sip_mark);
    for (const u16 p : r.opened) {
      ipmasqentry* c = media(p);
      ASSERT_NE(c, nullptr) << p;
      EXPECT_EQ(c->parent, e);
      EXPECT_EQ(c->wire_masq_port, p);
      EXPECT_EQ(c->timeout, s32(st->timeouts.slot[IPMASQ_TO_UDP_EARLY]));
      EXPECT_EQ(c->flags.load() & SIP_MEDIA_FLAGS, u32(SIP_MEDIA_FLAGS));
      ipmasq_put(c);
    }
    ipmasq_put(e);
    dp_flush(dp);
  }
}

// Switch on: Via, Contact, the connection line and a moved media port
// name the public endpoint, the request line (naming the peer), the origin
// line and Call-ID stay; Content-Length grows by the body's growth, the
// UDP length by the whole; the RTP entry has a public pair, the RTCP entry
// the host's next port at the next public one; replies are turned back
// from then on.
TEST_F(SipGw, SwitchOnRewritesToThePublicEndpoint) {
  sip_switch(true);
  occupy(kSip);
  occupy(4000);
  const std::string text = invite("192.168.1.20", "5060", sdp("192.168.1.20", audio(4000)));
  const Bytes o = lan(text);
  ASSERT_FALSE(o.empty());
  ipmasqentry* e = sip_entry();
  ASSERT_NE(e, nullptr);
  const u16 pub = e->wire_masq_port;
  ASSERT_NE(pub, kSip);
  ipmasqentry* rtp = media(4000);
  ipmasqentry* rtcp = media(4001);
  ASSERT_NE(rtp, nullptr);
  ASSERT_NE(rtcp, nullptr);
  const u16 rp = rtp->wire_masq_port;
  EXPECT_NE(rp, 4000);
  EXPECT_EQ(rp % 2, 0);
  EXPECT_EQ(rtcp->wire_masq_port, rp + 1);
  EXPECT_EQ(rtp->parent, e);
  EXPECT_EQ(rtcp->parent, e);
  EXPECT_EQ(rtp->timeout, s32(st->timeouts.slot[IPMASQ_TO_UDP]));
  EXPECT_EQ(rtp->flags.load() & SIP_RTP_FLAGS, u32(SIP_RTP_FLAGS));
  const std::string body = "v=0\r\no=alice 2890844526 2890844526 IN IP4 192.168.1.20\r\ns=-\r\nc=IN IP4 " +
                           dotted(kPub) + "\r\nt=0 0\r\n" + audio(rp);
  std::string want = message("INVITE sip:bob@203.0.113.7 SIP/2.0", dotted(kPub), std::to_string(pub), body);
  // Call-ID is no endpoint.
  want.replace(want.find("a84b4c76e66710@") + 15, dotted(kPub).size(), "192.168.1.20");
  EXPECT_EQ(payload_of(o), want);
  EXPECT_EQ(udp_sum(o), 0);
  EXPECT_TRUE(e->sip_mark);

  // The reply: its Via back to the LAN host, the body untouched.
  const std::string back_body = sdp(dotted(kPub), audio(7000));
  const Bytes r = wan(message("SIP/2.0 200 OK", dotted(kPub), std::to_string(pub), back_body));
  ASSERT_FALSE(r.empty());
  std::string turned = message("SIP/2.0 200 OK", "192.168.1.20", "5060", back_body);
  turned.replace(turned.find("a84b4c76e66710@") + 15, 12, dotted(kPub));
  EXPECT_EQ(payload_of(r), turned);
  EXPECT_EQ(udp_sum(r), 0);
  ipmasq_put(rtp);
  ipmasq_put(rtcp);
  ipmasq_put(e);
}

// Switch on, the media lines: handled only after an earlier rewrite of the
// same message, the audio line only (never video), port 0 opening nothing,
// 65535 no RTCP port; an RTCP attribute of the host's next port shows its
// public one, another port gets an entry of its own.
TEST_F(SipGw, SwitchOnMediaLines) {
  sip_switch(true);
  const struct {
    const char* what;
    std::string host;  // of Via, Contact and c=
    std::string media;
    std::vector<u16> opened;
    std::vector<std::pair<std::string, u16>> shown;  // "audio 4000" shows 4000's public port
  } rows[] = {
      {"audio after the rewrites", "192.168.1.20", audio(4000), {4000, 4001}, {{"audio ", 4000}}},
      {"no earlier rewrite", "10.9.9.9", audio(4000), {}, {}},
      {"video", "192.168.1.20", "m=video 5002 RTP/AVP 31\r\n", {}, {}},
      {"port 0", "192.168.1.20", "m=audio 0 RTP/AVP 0\r\n", {}, {}},
      {"65535", "192.168.1.20", audio(65535), {65535}, {{"audio ", 65535}}},
      {"rtcp attribute of the next port", "192.168.1.20", audio(4000) + "a=rtcp:4001\r\n", {4000, 4001},
       {{"audio ", 4000}, {"rtcp:", 4001}}},
      {"rtcp attribute of another port", "192.168.1.20", audio(4000) + "a=rtcp:4007\r\n", {4000, 4001, 4007},
       {{"audio ", 4000}, {"rtcp:", 4007}}},
      {"rtcp attribute of a later stream", "192.168.1.20",
       audio(4000) + "m=video 5002 RTP/AVP 31\r\na=rtcp:5007\r\n", {4000, 4001}, {{"audio ", 4000}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Another host holds these public ports: every opened port moves.
    for (u16 p : {4000, 4001, 4007, 65535}) occupy(p);
    const Bytes o = lan(invite(r.host, "5060", sdp(r.host, r.media)));
    ASSERT_FALSE(o.empty());
    EXPECT_EQ(udp_sum(o), 0);
    ipmasqentry* e = sip_entry();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->children, r.opened.size());
    for (const u16 p : r.opened) {
      ipmasqentry* c = media(p);
      ASSERT_NE(c, nullptr) << p;
      EXPECT_NE(c->wire_masq_port, p);
      ipmasq_put(c);
    }
    std::string want = r.media;
    for (const auto& [key, p] : r.shown) {
      ipmasqentry* c = media(p);
      ASSERT_NE(c, nullptr) << p;
      const std::string from = key + std::to_string(p);
      want.replace(want.find(from), from.size(), key + std::to_string(c->wire_masq_port));
      ipmasq_put(c);
    }
    const std::string out = payload_of(o);
    EXPECT_EQ(out.substr(out.size() - want.size()), want);
    ipmasq_put(e);
    dp_flush(dp);
  }
}

// The request line names the user agent itself in the eleven methods a
// peer sends to it; REGISTER, UPDATE and status lines keep theirs. A
// REGISTER going out keeps its line while Contact and Via change.
TEST_F(SipGw, RequestLinesByMethod) {
  sip_switch(true);
  const std::string reg = message("REGISTER sip:alice@192.168.1.20:5060 SIP/2.0", "192.168.1.20", "5060", "");
  const Bytes o = lan(reg);
  ASSERT_FALSE(o.empty());
  const u16 pub = pub_port();
  const std::string ep = dotted(kPub) + ":" + std::to_string(pub);
  std::string want = message("REGISTER sip:alice@192.168.1.20:5060 SIP/2.0", dotted(kPub), std::to_string(pub), "");
  want.replace(want.find("a84b4c76e66710@") + 15, dotted(kPub).size(), "192.168.1.20");
  EXPECT_EQ(payload_of(o), want);
  EXPECT_EQ(udp_sum(o), 0);

  const struct {
    const char* method;
    bool turned;
  } rows[] = {{"ACK", true},       {"BYE", true},     {"INFO", true},    {"INVITE", true},   {"REFER", true},
              {"NOTIFY", true},    {"MESSAGE", true}, {"OPTIONS", true}, {"SUBSCRIBE", true}, {"CANCEL", true},
              {"PRACK", true},     {"REGISTER", false}, {"UPDATE", false}, {"SIP/2.0 180", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method);
    const std::string line = std::string(r.method) + " sip:alice@";
    const std::string in = line + ep + " SIP/2.0\r\nCSeq: 1 X\r\n\r\n";
    const Bytes b = wan(in);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(payload_of(b), r.turned ? line + "192.168.1.20:5060 SIP/2.0\r\nCSeq: 1 X\r\n\r\n" : in);
    EXPECT_EQ(udp_sum(b), 0);
  }
}

// Replies stay as they come while no message of the entry was rewritten,
// and when the switch is off; a URI port behind another host's address is
// that host's; Contact is read up to ten times.
TEST_F(SipGw, WhatIsNotTurnedBack) {
  sip_switch(true);
  occupy(kSip);
  const std::string foreign = invite("10.9.9.9", "5060", "");
  EXPECT_EQ(payload_of(lan(foreign)), foreign);
  ipmasqentry* e = sip_entry();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->sip_mark);
  const std::string ep = dotted(kPub) + ":" + std::to_string(e->wire_masq_port);
  const std::string reply = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP " + ep + "\r\nContact: <sip:x@" + ep + ">\r\n\r\n";
  EXPECT_EQ(payload_of(wan(reply)), reply);

  // Contact with eleven addresses; a URI of another host on port 5060.
  std::string many = "Contact: ";
  for (int i = 0; i < 11; i++) many += "<sip:a@192.168.1.20:5060>,";
  const std::string text = "OPTIONS sip:bob@203.0.113.9:5060 SIP/2.0\r\n" + many + "\r\n\r\n";
  const std::string out = payload_of(lan(text));
  EXPECT_EQ(out.substr(0, 42), "OPTIONS sip:bob@203.0.113.9:5060 SIP/2.0\r\n");
  size_t turned = 0;
  for (size_t at = out.find(ep); at != std::string::npos; at = out.find(ep, at + 1)) turned++;
  EXPECT_EQ(turned, 10u);
  EXPECT_NE(out.find("<sip:a@192.168.1.20:5060>,\r\n"), std::string::npos);
  EXPECT_TRUE(e->sip_mark);
  sip_switch(false);
  EXPECT_EQ(payload_of(wan(reply)), reply);
  ipmasq_put(e);
}

// A replacement that cannot grow the packet loses it: the step's message,
// nothing passed on, nothing left behind. Each row makes its step the
// first to need room (the steps before it keep or shrink their texts, or
// fit the room left).
TEST_F(SipGw, FailureMessagesByStep) {
  sip_switch(true);
  const u32 kShort = 0x0A000005;   // 10.0.0.5: grows to the public address
  const u32 kLong = 0xC0A864C8;    // 192.168.100.200: shrinks to it
  const u32 kSame = 0xC0A86414;    // 192.168.100.20: as long as it
  const struct {
    const char* message;
    u32 host;
    bool from_wan;
    std::string text;  // {H} the host's address, {P} the public endpoint
    size_t room;
  } rows[] = {
      {"masqapp_sip_message_header failed", kShort, false, "OPTIONS sip:a@{H}:5060 SIP/2.0\r\n\r\n", 0},
      {"masqapp_sip_contact_header failed", kShort, false, "REGISTER sip:x SIP/2.0\r\nContact: <sip:a@{H}>\r\n\r\n", 0},
      {"masqapp_sip_via_header failed", kShort, false, "REGISTER sip:x SIP/2.0\r\nVia: SIP/2.0/UDP {H}\r\n\r\n", 0},
      {"masqapp_sdp_connection_line failed", kShort, false,
       "REGISTER sip:x SIP/2.0\r\nContent-Length: 15\r\n\r\nc=IN IP4 {H}\r\n", 0},
      {"masqapp_sdp_media_line failed", kSame, false,
       "REGISTER sip:x SIP/2.0\r\nVia: SIP/2.0/UDP {H}\r\n\r\nm=audio 4000 RTP/AVP 0\r\n", 0},
      {"masqapp_sdp_rtcp_attribute failed", kSame, false,
       "REGISTER sip:x SIP/2.0\r\nVia: SIP/2.0/UDP {H}\r\n\r\nm=audio 4002 RTP/AVP 0\r\na=rtcp:4007\r\n", 0},
      {"masqapp_sip_content_length failed", kShort, false,
       "REGISTER sip:x SIP/2.0\r\nContent-Length: 99\r\n\r\nc=IN IP4 {H}\r\n", 6},
      {"masqapp_sip_message_header failed", kLong, true, "OPTIONS sip:a@{P} SIP/2.0\r\n\r\n", 0},
      {"masqapp_sip_contact_header failed", kLong, true, "SIP/2.0 200 OK\r\nContact: <sip:a@{P}>\r\n\r\n", 0},
      {"masqapp_sip_via_header failed", kLong, true, "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP {P}\r\n\r\n", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.message) + (r.from_wan ? " (receive)" : " (send)"));
    expect_error_log(r.message);
    dp->masqaddr = cpu_to_be32(r.from_wan ? 0xC6336401 : kPub);  // 198.51.100.1 in receive: internal texts grow
    // The entry, marked by a rewrite that shrinks (or needs no room).
    const u32 first_host = r.host;
    const std::string mark = "REGISTER sip:x SIP/2.0\r\nVia: SIP/2.0/UDP " + dotted(first_host) + "\r\n\r\n";
    ASSERT_FALSE(through(false, datagram(first_host, kSip, kR, kSip, mark)).empty());
    ipmasqentry* e = sip_entry(first_host);
    ASSERT_NE(e, nullptr);
    // Public 4000 and 4007 are taken: the media line and the RTCP
    // attribute must change (4002 and 4003 stay free for the pair).
    if (std::string(r.message).find("media") != std::string::npos) occupy(4000);
    if (std::string(r.message).find("rtcp") != std::string::npos) occupy(4007);
    std::string text = r.text;
    const std::string ep = dotted(be32_to_cpu(e->masq_addr)) + ":" + std::to_string(e->wire_masq_port);
    for (size_t at; (at = text.find("{H}")) != std::string::npos;) text.replace(at, 3, dotted(first_host));
    for (size_t at; (at = text.find("{P}")) != std::string::npos;) text.replace(at, 3, ep);
    // Padding in a header line leaves exactly `room` bytes behind the
    // packet.
    Bytes b;
    for (size_t pad = 0; pad < 64; pad++) {
      std::string t = text;
      t.insert(t.find("\r\n") + 2, "X-Pad: " + std::string(pad, 'x') + "\r\n");
      b = r.from_wan ? datagram(kR, kSip, be32_to_cpu(e->masq_addr), e->wire_masq_port, t)
                     : datagram(first_host, kSip, kR, kSip, t);
      if (SKB_DATA_ALIGN(b.size()) - b.size() == r.room) break;
    }
    ASSERT_EQ(SKB_DATA_ALIGN(b.size()) - b.size(), r.room);
    bool seen = false;
    for (u64 n = 1;; n++) {
      sk_buff* s = alloc_skb(unsigned(b.size()), GFP_ATOMIC);
      ASSERT_NE(s, nullptr);
      memcpy(skb_put(s, unsigned(b.size())), b.data(), b.size());
      const size_t before = count_lines(r.message), out = (r.from_wan ? rcv_ : snd_).packets.size();
      const u64 refused = platform::alloc_failed_count();
      platform::alloc_fail_nth(n);
      if (r.from_wan)
        dp_rcv_packet(dp, s);
      else
        dp_snd_packet(dp, s);
      platform::alloc_fail_nth(0);
      const bool failed = count_lines(r.message) > before;
      seen = seen || failed;
      if (failed) {
        EXPECT_EQ((r.from_wan ? rcv_ : snd_).packets.size(), out) << n;
      }
      if (platform::alloc_failed_count() == refused) {
        ASSERT_GT((r.from_wan ? rcv_ : snd_).packets.size(), out);
        EXPECT_EQ(udp_sum((r.from_wan ? rcv_ : snd_).packets.back()), 0);
        break;
      }
    }
    EXPECT_TRUE(seen);
    ipmasq_put(e);
    dp_flush(dp);
  }
}

// Slipstreaming: a web page's POST to TCP 5060 carrying a REGISTER or an
// INVITE with SDP meets no gateway; over UDP the media entries are the
// sender's own, never another LAN host's its SDP names; a flood of media
// lines stops at the child limit.
TEST_F(SipGw, Slipstreaming) {
  const std::string body = invite("192.168.1.30", "5060", sdp("192.168.1.30", audio(4000)));
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "switch on" : "switch off");
    sip_switch(on);
    for (const std::string& inner : {body, message("REGISTER sip:example.org SIP/2.0", "192.168.1.30", "5060", "")}) {
      const std::string post = "POST / HTTP/1.1\r\nHost: 203.0.113.7:5060\r\nContent-Type: text/plain\r\n"
                               "Content-Length: " +
                               std::to_string(inner.size()) + "\r\n\r\n" + inner;
      ASSERT_FALSE(through(false, dptest::ipv4(kLan, kR, 6, dptest::tcp(40000, kSip, 1, 0, kSyn))).empty());
      Bytes t = dptest::tcp(40000, kSip, 2, 1, kAck | kPsh, post.size());
      memcpy(&t[20], post.data(), post.size());
      const Bytes o = through(false, dptest::ipv4(kLan, kR, 6, t));
      ASSERT_FALSE(o.empty());
      EXPECT_EQ(std::string(o.begin() + 40, o.end()), post);
      ipmasqentry* e = ipmasq_out_get(mod, 6, cpu_to_be32(kLan), 40000, kRemote, kSip);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(ipmasq_app_name(e), nullptr);
      ipmasq_put(e);
      EXPECT_EQ(atomic_read(&st->entries), 1);
      dp_flush(dp);
    }
    // Over UDP from 192.168.1.20, naming 192.168.1.30.
    ASSERT_FALSE(lan(body).empty());
    EXPECT_EQ(media(4000, kOther), nullptr);
    EXPECT_EQ(media(4001, kOther), nullptr);
    ipmasqentry* e = sip_entry();
    ASSERT_NE(e, nullptr);
    for (u16 p : {4000, 4001}) {
      ipmasqentry* c = media(p);
      if (c) {
        EXPECT_EQ(c->parent, e);
        ipmasq_put(c);
      }
    }
    ipmasq_put(e);
    dp_flush(dp);
  }
  sip_switch(false);
  std::string lines;
  for (int i = 0; i < 300; i++) lines += "m=audio " + std::to_string(10000 + 2 * i) + " RTP/AVP 0\r\n";
  ASSERT_FALSE(lan(invite("192.168.1.20", "5060", sdp("192.168.1.20", lines))).empty());
  ipmasqentry* e = sip_entry();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->children, MASQAPP_MAX_CHILDREN);
  EXPECT_EQ(atomic_read(&st->entries), 1 + MASQAPP_MAX_CHILDREN);
  ipmasq_put(e);
}

// The web page's request split by its server: the first segment the
// POST's head, the next one beginning with the SIP message. TCP 5060 has
// no gateway: nothing is read or opened. Over UDP a datagram that does not
// begin with a request or status line is not SIP and is never read; and
// no SDP opens an internal port below 1024, with the switch off or on.
TEST_F(SipGw, SlipstreamingTwoSegmentsAndPrivilegedPorts) {
  const std::string streams = "m=audio 22 RTP/AVP 0\r\nm=audio 1022 RTP/AVP 0\r\nm=audio 6000 RTP/AVP 0\r\n"
                            "a=rtcp:1000\r\nm=audio 6010 RTP/AVP 0\r\n";
  const std::string inner = invite("192.168.1.20", "5060", sdp("192.168.1.20", streams));
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "switch on" : "switch off");
    sip_switch(on);
    const std::string head = "POST / HTTP/1.1\r\nHost: 203.0.113.7:5060\r\nContent-Type: text/plain\r\n"
                             "Content-Length: " +
                             std::to_string(inner.size()) + "\r\n\r\n";
    ASSERT_FALSE(through(false, dptest::ipv4(kLan, kR, 6, dptest::tcp(40100, kSip, 1, 0, kSyn))).empty());
    u32 seq = 2;
    for (const std::string& part : {head, inner}) {
      Bytes t = dptest::tcp(40100, kSip, seq, 1, kAck | kPsh, part.size());
      memcpy(&t[20], part.data(), part.size());
      const Bytes o = through(false, dptest::ipv4(kLan, kR, 6, t));
      ASSERT_FALSE(o.empty());
      EXPECT_EQ(std::string(o.begin() + 40, o.end()), part);
      seq += u32(part.size());
    }
    EXPECT_EQ(atomic_read(&st->entries), 1);
    dp_flush(dp);

    // Not SIP: a web request, and binary bytes ahead of the text.
    for (const std::string& text : {"GET / HTTP/1.1\r\nHost: a\r\n\r\n" + sdp("192.168.1.20", streams),
                                    std::string("\x00\x01\x00\x58\r\n", 6) + inner}) {
      const Bytes o = lan(text);
      ASSERT_FALSE(o.empty());
      EXPECT_EQ(payload_of(o), text);
      ipmasqentry* e = sip_entry();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->children, 0);
      EXPECT_FALSE(e->sip_mark);
      ipmasq_put(e);
    }
    dp_flush(dp);

    // SIP: only the ports from 1024 up.
    const Bytes o = lan(inner);
    ASSERT_FALSE(o.empty());
    ipmasqentry* e = sip_entry();
    ASSERT_NE(e, nullptr);
    for (const u16 p : {22, 23, 1022, 1023, 1000}) EXPECT_EQ(media(p), nullptr) << p;
    const std::vector<u16> opened = on ? std::vector<u16>{6000, 6001} : std::vector<u16>{6000, 6010, 6011};
    for (const u16 p : opened) {
      ipmasqentry* c = media(p);
      ASSERT_NE(c, nullptr) << p;
      EXPECT_EQ(c->parent, e);
      ipmasq_put(c);
    }
    EXPECT_EQ(e->children, opened.size());
    const std::string out = payload_of(o);
    EXPECT_NE(out.find("m=audio 22 RTP/AVP 0\r\nm=audio 1022 RTP/AVP 0\r\n"), std::string::npos);
    EXPECT_NE(out.find("a=rtcp:1000\r\n"), std::string::npos);
    ipmasq_put(e);
    dp_flush(dp);
  }
}

// The bytes behind the UDP length (inside the IP total length) and behind
// the IP total length (a frame's padding) would end the media line: they
// are never read.
TEST_F(SipGw, BytesBehindThePayloadNeverRead) {
  const std::string text = invite("192.168.1.20", "5060", sdp("192.168.1.20", "m=audio 4000 RTP/AVP 0"));
  for (const bool inside_ip : {true, false}) {
    SCOPED_TRACE(inside_ip ? "behind the UDP length" : "behind the IP total length");
    Bytes b = datagram(kLan, kSip, kR, kSip, text);
    b.push_back('\r');
    b.push_back('\n');
    if (inside_ip) {
      put_be16(&b[2], u16(b.size()));
      put_be16(&b[10], 0);
      put_be16(&b[10], dptest::csum16(b.data(), 20));
    }
    ASSERT_FALSE(through(false, b).empty());
    EXPECT_EQ(media(4000), nullptr);
    dp_flush(dp);
  }
}

// A UDP sum that comes out 0 is sent as all ones: two bytes of a header
// are chosen so that the rewritten datagram sums to 0.
TEST_F(SipGw, SumZeroSentAsAllOnes) {
  sip_switch(true);
  ASSERT_FALSE(lan("x").empty());
  const u16 pub = pub_port();
  const std::string tail = "\r\nVia: SIP/2.0/UDP 192.168.1.20:5060\r\n\r\n";
  const std::string turned = "\r\nVia: SIP/2.0/UDP " + dotted(kPub) + ":" + std::to_string(pub) + "\r\n\r\n";
  for (int c = 'a'; c <= 'z'; c++) {
    // The output with the two bytes 0, summed with its pseudo header.
    const std::string head = "INFO sip:x SIP/2.0\r\nX-Pad: " + std::string(1, char(c));
    Bytes want = datagram(kPub, pub, kR, kSip, head + std::string(2, '\0') + turned);
    const size_t at = 28 + head.size();
    put_be16(&want[26], 0);
    const u32 len = u32(want.size() - 20);
    const u16 w = dptest::csum16(&want[20], len, dp_csum_partial(&want[12], 8, 0) + 17 + len);
    if ((w >> 8) == '\n' || (w & 255) == '\n') continue;
    std::string pad(2, '\0');
    pad[0] = char(w >> 8);
    pad[1] = char(w & 255);
    ASSERT_EQ(at % 2, 0u);
    const Bytes o = lan(head + pad + tail);
    ASSERT_FALSE(o.empty());
    EXPECT_EQ(payload_of(o), head + pad + turned);
    EXPECT_EQ(get_be16(&o[26]), 0xFFFF);
    EXPECT_EQ(udp_sum(o), 0);
    return;
  }
  FAIL() << "no pad without LF";
}

// tshark reads the public endpoint in the rewritten INVITE's Via, Contact
// and connection line, a Content-Length equal to its body, and the UDP sums
// of it and of the reply turned back as good.
TEST_F(SipGw, ReadBackByTshark) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  sip_switch(true);
  occupy(kSip);
  const Bytes o = lan(invite("192.168.1.20", "5060", sdp("192.168.1.20", audio(4000))));
  const u16 pub = pub_port();
  const std::string ep = dotted(kPub) + ":" + std::to_string(pub);
  const Bytes r = wan(message("SIP/2.0 200 OK", dotted(kPub), std::to_string(pub), sdp("203.0.113.7", audio(7000))));
  const auto lines = tshark_read(tshark, {o, r},
                                 "-o udp.check_checksum:TRUE -T fields -E separator='|' -e udp.checksum.status "
                                 "-e sip.Via -e sip.Contact -e sdp.connection_info -e sip.Content-Length -e udp.length");
  ASSERT_EQ(lines.size(), 2u);
  const std::string out = payload_of(o);
  const std::string body_len = std::to_string(out.size() - out.find("\r\n\r\n") - 4);
  EXPECT_EQ(lines[0], "1|SIP/2.0/UDP " + ep + ";branch=z9hG4bK776asdhds|<sip:alice@" + ep + ">|IN IP4 " +
                          dotted(kPub) + "|" + body_len + "|" + std::to_string(o.size() - 20));
  EXPECT_EQ(lines[1].substr(0, 44), "1|SIP/2.0/UDP 192.168.1.20:5060;branch=z9hG4");
}

}  // namespace
}  // namespace nattest
