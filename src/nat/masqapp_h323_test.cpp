// The H.323 and H.245 gateways on a masquerading pipe: the call-signalling
// address of SETUP, the H.245 address of CONNECT with its child bound to
// "h245", the channels an OpenLogicalChannel announces, the Q.931 framing
// rules, what a LAN web page steering the gateway may not get, and whole
// messages in aligned PER that tshark reads before and after the gateway.
#include "nat/masqapp_h323.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nat/ipmasq.h"
#include "nat/ipmasq_internal.h"
#include "nat/masqapp.h"
#include "nat/masqapp_testing.h"
#include "platform/testing/pcap_file.h"

namespace nattest {
namespace {

using dptest::Bytes;
using namespace gw;

constexpr u16 kPort = 43720;

Bytes endpoint(u32 addr, u16 port) {
  return {u8(addr >> 24), u8(addr >> 16), u8(addr >> 8), u8(addr), u8(port >> 8), u8(port)};
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A Q.931 message of `type` with a bearer element and the user-user
// element around `h225`; TPKT framed unless `bare`.
Bytes q931(u8 type, const Bytes& h225, bool bare = false, u8 discriminator = 8) {
  Bytes uu = Bytes{0x05} + h225;
  Bytes m = Bytes{discriminator, 2, 0x00, 0x01, type, 0x04, 0x03, 0x88, 0x93, 0xA5, 0x7E, u8(uu.size() >> 8),
                  u8(uu.size())} +
            uu;
  if (bare) return m;
  const size_t n = m.size() + 4;
  return Bytes{3, 0, u8(n >> 8), u8(n)} + m;
}
// The H.245 address of a CONNECT: protocol identifier, version, 0, endpoint.
Bytes h245addr(u32 addr, u16 port, u8 version = 3) {
  return Bytes{0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, version, 0x00} + endpoint(addr, port);
}
// Aligned PER, most significant bit first, lengths under 128: what the
// whole messages below need.
class Per {
 public:
  Per& bits(u32 v, int n) {
    for (int i = n - 1; i >= 0; i--) put((v >> i) & 1);
    return *this;
  }
  Per& octets(const Bytes& b) {
    align();
    for (const u8 x : b) bits(x, 8);
    return *this;
  }
  // An open type (an extension addition or alternative): its octets
  // behind their length.
  Per& open(Per inner) {
    const Bytes b = inner.done();
    return octets(Bytes{u8(b.size())} + b);
  }
  // An extension bitmap of `n` additions (n <= 64), `present` flagging
  // them first to last.
  Per& additions(int n, u32 present) { return bits(0, 1).bits(u32(n - 1), 6).bits(present, n); }
  Bytes done() {
    align();
    return out_;
  }

 private:
  void align() {
    while (n_ % 8) put(0);
  }
  void put(u32 bit) {
    if (n_ % 8 == 0) out_.push_back(0);
    if (bit) out_.back() |= u8(0x80 >> (n_ % 8));
    n_++;
  }
  Bytes out_;
  size_t n_ = 0;
};

Bytes tpkt(const Bytes& m) { return Bytes{3, 0, 0, u8(m.size() + 4)} + m; }
// H.225.0 TransportAddress, ipAddress alternative.
Per& h225_address(Per& w, u32 addr, u16 port) { return w.bits(0, 4).octets(endpoint(addr, port)); }
// H.245 TransportAddress: unicastAddress, iPAddress.
Per& h245_address(Per& w, u32 addr, u16 port) { return w.bits(0, 7).octets(endpoint(addr, port)); }
// The start of an H323-UserInformation whose body is alternative `body`
// (no user-data, no UU-PDU extensions), then the protocol identifier of
// version 4 behind the body's extension bit and `optionals` (n bits).
Per uuie(u32 body, u32 optionals, int n) {
  Per w;
  w.bits(0, 2).bits(0, 2).bits(0, 1).bits(body, 3).bits(1, 1).bits(optionals, n);
  w.octets({6, 0x00, 0x08, 0x91, 0x4A, 0x00, 4});
  return w;
}
// EndpointType of a plain terminal.
Per& terminal(Per& w) { return w.bits(0, 1).bits(0b000001, 6).bits(0, 4); }
const Bytes kConference{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
Per call_identifier() {
  Per w;
  w.bits(0, 1).octets(Bytes(16, 0x5A));
  return w;
}
// A Setup-UUIE from the call-signalling address saddr:sport to
// daddr:dport (the first three extension additions known).
Bytes setup_uuie(u32 saddr, u16 sport, u32 daddr = kR, u16 dport = 1720) {
  Per w = uuie(0, 0b0001000, 7);  // destCallSignalAddress
  terminal(w);
  h225_address(w, daddr, dport);
  w.bits(0, 1).octets(kConference).bits(0, 3).bits(0, 3);  // activeMC, create, pointToPoint
  Per src;
  w.additions(3, 0b101).open(h225_address(src, saddr, sport)).open(call_identifier());
  return w.done();
}
// A Connect-UUIE with the H.245 address haddr:hport.
Bytes connect_uuie(u32 haddr, u16 hport) {
  Per w = uuie(2, 1, 1);
  h225_address(w, haddr, hport);
  terminal(w);
  w.octets(kConference).additions(1, 1).open(call_identifier());
  return w.done();
}
// An H.245 OpenLogicalChannel in TPKT: G.711 audio on logical channel 1,
// its RTP at addr:media and RTCP at addr:control.
Bytes olc_audio(u32 addr, u16 media, u16 control) {
  Per h2250;
  h2250.bits(0, 1).bits(0b0010101000, 10).octets({1});  // media, control, silence; session 1
  h245_address(h2250, addr, media);
  h245_address(h2250, addr, control).bits(0, 1);
  Per w;
  w.bits(0, 3).bits(0, 1).bits(3, 4);        // request, openLogicalChannel
  w.bits(0, 2).octets({0, 0});               // channel 1
  w.bits(0, 2).bits(0, 1).bits(3, 3);        // audioData
  w.bits(0, 1).bits(3, 4).octets({20 - 1});  // g711Ulaw64k, 20 frames
  w.bits(1, 1).bits(0, 7).open(h2250);       // h2250LogicalChannelParameters
  return tpkt(w.done());
}

// An H.245 OpenLogicalChannel in TPKT: a T.120 channel on logical
// channel 2 whose own stack listens on addr:port (a unicast local-area
// address: the byte before the address is 0x42).
Bytes olc_data(u32 addr, u16 port) {
  Per lan_stack, h2250, stack;
  lan_stack.bits(0, 8);                            // NULL
  h2250.bits(0, 11).octets({3});                   // session 3
  stack.bits(0b010, 3).bits(0, 2).bits(0b010, 3);  // unicast, localAreaAddress
  h245_address(stack, addr, port).bits(0, 1);      // associateConference
  Per w;
  w.bits(0, 3).bits(0, 1).bits(3, 4);       // request, openLogicalChannel
  w.bits(1, 1).bits(0, 1).octets({0, 1});   // channel 2
  w.bits(0, 2).bits(0, 1).bits(4, 3);       // data
  w.bits(0, 1).bits(0, 1).bits(1, 4);       // t120
  w.bits(1, 1).bits(3, 7).open(lan_stack);  // separateLANStack
  w.bits(1, 2).octets({0x02, 0x80});        // maxBitRate 640
  w.bits(1, 1).bits(0, 7).open(h2250);      // h2250LogicalChannelParameters
  w.additions(1, 1).open(stack);            // separateStack
  return tpkt(w.done());
}

// An H.245 OpenLogicalChannelAck in TPKT for logical channel 1: the
// answering terminal's RTP at addr:media and RTCP at addr:control.
Bytes olc_ack(u32 addr, u16 media, u16 control) {
  Per h2250;
  h2250.bits(0, 2).bits(0b01110, 5).bits(0, 8);  // session, media, control; session 1
  h245_address(h2250, addr, media);
  h245_address(h2250, addr, control);
  Per w;
  w.bits(1, 3).bits(0, 1).bits(5, 5);      // response, openLogicalChannelAck
  w.bits(1, 1).bits(0, 1).octets({0, 0});  // channel 1
  w.additions(2, 0b01).open(h2250);        // forwardMultiplexAckParameters
  return tpkt(w.done());
}

Bytes segment(u32 src, u16 sport, u32 dst, u16 dport, u32 seq, const Bytes& payload, u8 flags = kAck | kPsh) {
  Bytes t = dptest::tcp(sport, dport, seq, 1, flags, payload.size());
  memcpy(&t[20], payload.data(), payload.size());
  return dptest::ipv4(src, dst, 6, t);
}
Bytes payload_of(const Bytes& p) { return Bytes(p.begin() + 40, p.end()); }

// What tshark is asked of H.225.0 and H.245 messages (H.245 on TCP 1503):
// malformed and expert marks, the checksum, and the endpoints.
const char* const kH323Fields =
    "-o tcp.analyze_sequence_numbers:FALSE -o tcp.check_checksum:TRUE -d tcp.port==1503,h245 -T fields "
    "-E separator='|' -e _ws.malformed -e _ws.expert.severity -e tcp.checksum.status -e h225.h323_message_body "
    "-e h225.ipV4 -e h225.ipV4_port -e h225.h245Ip -e h225.h245IpPort -e h245.forwardLogicalChannelNumber "
    "-e h245.ip4_network -e h245.tsapIdentifier";

class H323Gw : public GwTest {
 protected:
  ipmasqentry* open(u16 port, u16 dport = 1720) {
    const Bytes o = through(false, dptest::ipv4(kH, kR, 6, dptest::tcp(port, dport, 999, 0, kSyn)));
    if (o.empty()) return nullptr;
    mport = get_be16(&o[20]);
    return ipmasq_out_get(mod, 6, kHost, port, kRemote, dport);
  }
  Bytes lan(u16 port, const Bytes& payload, u16 dport = 1720) {
    return through(false, segment(kH, port, kR, dport, 1000, payload));
  }
  Bytes wan(u16 port, const Bytes& payload) {
    return through(true, segment(kR, 1720, be32_to_cpu(kMasq), port, 5000, payload));
  }
  // The CONNECT `connect` announcing the LAN terminal's H.245 port 3000
  // on the call `ctl_port` (as it left in *sent), then the terminal's
  // connection from it to the remote's `rport`: the H.245 entry and the
  // connection, held (none on failure).
  std::pair<ipmasqentry*, ipmasqentry*> h245_connection(u16 ctl_port, u16 rport,
                                                        const Bytes& connect = q931(7, h245addr(kH, 3000)),
                                                        Bytes* sent = nullptr) {
    const Bytes o = lan(ctl_port, connect);
    if (sent) *sent = o;
    ipmasqentry* h245 = ipmasq_out_get(mod, 6, kHost, 3000, kRemote, 0);
    if (!h245) return {};
    through(false, dptest::ipv4(kH, kR, 6, dptest::tcp(3000, rport, 1, 0, kSyn)));
    return {h245, ipmasq_out_get(mod, 6, kHost, 3000, kRemote, rport)};
  }
  u16 mport = 0;
};

// SETUP carrying the caller's endpoint twice: only the first is shown as
// the public one; the reverse way turns it back. The framing rules: after
// TPKT the discriminator is not looked at, without it it must be 8.
TEST_F(H323Gw, SetupShowsTheFirstCallSignallingAddressOnly) {
  ipmasqentry* ctl = open(kPort);
  ASSERT_NE(ctl, nullptr);
  ASSERT_STREQ(ipmasq_app_name(ctl), "h323");
  const Bytes own = endpoint(kH, kPort), pub = endpoint(be32_to_cpu(kMasq), mport);
  const Bytes body = Bytes{0x20, 0x88} + own + Bytes{0x11, 0x00} + own;
  const struct {
    const char* what;
    Bytes msg, want;
  } rows[] = {
      {"TPKT", q931(5, body), q931(5, Bytes{0x20, 0x88} + pub + Bytes{0x11, 0x00} + own)},
      {"TPKT, other discriminator", q931(5, body, false, 9),
       q931(5, Bytes{0x20, 0x88} + pub + Bytes{0x11, 0x00} + own, false, 9)},
      {"bare", q931(5, body, true), q931(5, Bytes{0x20, 0x88} + pub + Bytes{0x11, 0x00} + own, true)},
      {"bare, other discriminator", q931(5, body, true, 9), q931(5, body, true, 9)},
      {"TPKT length past the payload", [&] { Bytes m = q931(5, body); m[3] = u8(m[3] + 1); return m; }(),
       [&] { Bytes m = q931(5, body); m[3] = u8(m[3] + 1); return m; }()},
      {"user-user length past the payload", [&] { Bytes m = q931(5, body); m[16] = u8(m[16] + 1); return m; }(),
       [&] { Bytes m = q931(5, body); m[16] = u8(m[16] + 1); return m; }()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const Bytes o = lan(kPort, r.msg);
    ASSERT_FALSE(o.empty());
    EXPECT_EQ(payload_of(o), r.want);
    EXPECT_EQ(tcp_sum(o), 0);
  }
  const Bytes back = wan(mport, q931(5, Bytes{0x20, 0x88} + pub + Bytes{0x00}));
  EXPECT_EQ(payload_of(back), q931(5, Bytes{0x20, 0x88} + own + Bytes{0x00}));
  EXPECT_EQ(tcp_sum(back), 0);
  ipmasq_put(ctl);
}

// CONNECT naming the sender opens the H.245 entry (bound to "h245") that
// only the connection's remote address may reach; version 1, another LAN
// host or bytes that are not Q.931 open nothing.
TEST_F(H323Gw, ConnectPreparesTheH245ConnectionOfTheSenderOnly) {
  ipmasqentry* ctl = open(kPort);
  ASSERT_NE(ctl, nullptr);
  const struct {
    const char* what;
    Bytes msg;
    u16 port;
  } ignored[] = {
      {"version 1", q931(7, Bytes{0x22, 0xC0} + h245addr(kH, 3001, 1)), 3001},
      {"another LAN host", q931(7, Bytes{0x22, 0xC0} + h245addr(kH + 1, 3002)), 3002},
      {"an HTTP request carrying CONNECT bytes",
       [] {
         const std::string get = "POST /x HTTP/1.1\r\nHost: a\r\n\r\n";
         return Bytes(get.begin(), get.end()) + q931(7, h245addr(kH, 3003));
       }(),
       3003},
  };
  for (const auto& r : ignored) {
    SCOPED_TRACE(r.what);
    const Bytes o = lan(kPort, r.msg);
    EXPECT_EQ(payload_of(o), r.msg);
    EXPECT_EQ(ipmasq_out_get(mod, 6, kHost, r.port, kRemote, 0), nullptr);
    EXPECT_EQ(ipmasq_out_get(mod, 6, cpu_to_be32(kH + 1), r.port, kRemote, 0), nullptr);
  }
  const Bytes o = lan(kPort, q931(7, Bytes{0x22, 0xC0} + h245addr(kH, 3000)));
  ipmasqentry* c = ipmasq_out_get(mod, 6, kHost, 3000, kRemote, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->parent, ctl);
  EXPECT_STREQ(ipmasq_app_name(c), "h245");
  EXPECT_TRUE(c->flags.load() & IPMASQ_F_FOLLOWS_PARENT);
  EXPECT_EQ(payload_of(o),
            q931(7, Bytes{0x22, 0xC0} + h245addr(be32_to_cpu(c->masq_addr), c->wire_masq_port)));
  EXPECT_EQ(tcp_sum(o), 0);
  // Only the call's peer reaches it.
  const u16 pub = c->wire_masq_port;
  EXPECT_TRUE(through(true, dptest::ipv4(kR + 1, be32_to_cpu(kMasq), 6, dptest::tcp(4000, pub, 1, 0, kSyn))).empty());
  EXPECT_FALSE(through(true, dptest::ipv4(kR, be32_to_cpu(kMasq), 6, dptest::tcp(4000, pub, 1, 0, kSyn))).empty());
  ipmasq_put(c);
  ipmasq_put(ctl);
}

// The remote's CONNECT naming its own H.245 address prepares the LAN
// terminal's connection to it, the payload unchanged; unbinding lets the
// children of "h323" expire after tcp_fin, those of "h245" after tcp_rst.
TEST_F(H323Gw, RemoteConnectAndUnbindWalks) {
  ipmasqentry* ctl = open(kPort);
  ASSERT_NE(ctl, nullptr);
  const Bytes msg = q931(7, Bytes{0x22, 0xC0} + h245addr(kR, 1503));
  EXPECT_EQ(payload_of(wan(mport, msg)), msg);
  ipmasqentry* c = ipmasq_out_get(mod, 6, kHost, 0, kRemote, 1503);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->parent, ctl);
  EXPECT_STREQ(ipmasq_app_name(c), "h245");
  auto [h245, conn] = h245_connection(kPort, 1504);
  ASSERT_NE(h245, nullptr);
  ASSERT_NE(conn, nullptr);
  through(false, segment(kH, 3000, kR, 1504, 2, tpkt(Bytes{0x01, 0x80, 0x00} + endpoint(kH, 5000) + Bytes{0, 0})));
  ipmasqentry* media = ipmasq_out_get(mod, 17, kHost, 5000, kRemote, 0);
  ASSERT_NE(media, nullptr);
  ipmasq_app_unbind(conn);
  EXPECT_EQ(media->timeout, s32(st->timeouts.slot[IPMASQ_TO_TCP_RST]));
  ipmasq_app_unbind(ctl);
  EXPECT_EQ(c->timeout, s32(st->timeouts.slot[IPMASQ_TO_TCP_FIN]));
  EXPECT_EQ(h245->timeout, s32(st->timeouts.slot[IPMASQ_TO_TCP_FIN]));
  for (ipmasqentry* x : {media, conn, h245, c, ctl}) ipmasq_put(x);
}

// The unbind walk and the listing reach children under symmetric mappings
// too (they are in no masquerading-endpoint hash): the terminal's H.245
// port already carries a connection of its own to the remote, so the
// H.245 entry the CONNECT makes joins that symmetric mapping.
TEST_F(H323Gw, UnbindAndListingReachChildrenOfSymmetricMappings) {
  ASSERT_FALSE(through(false, dptest::ipv4(kH, kR, 6, dptest::tcp(3000, 80, 1, 0, kSyn))).empty());
  ipmasqentry* ctl = open(kPort);
  ASSERT_NE(ctl, nullptr);
  lan(kPort, q931(7, h245addr(kH, 3000)));
  ipmasqentry* c = ipmasq_out_get(mod, 6, kHost, 3000, kRemote, 0);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->parent, ctl);
  ASSERT_TRUE(c->mapping->hashmarks & IPMASQ_MM_SYMMETRIC);
  std::string out;
  {
    SpinLockBh g(&mod->lock);
    ipmasq_show_entry(ctl, IPMASQ_SHOW_FULL, platform::testing::print_to_string, &out, 0);
  }
  EXPECT_NE(out.find(", APP: h323 (1 children)\n"), std::string::npos) << out;
  EXPECT_NE(out.find(", APP: h245\n"), std::string::npos) << out;
  ipmasq_app_unbind(ctl);
  EXPECT_EQ(c->timeout, s32(st->timeouts.slot[IPMASQ_TO_TCP_FIN]));
  ipmasq_put(c);
  ipmasq_put(ctl);
}

// NAT slipstreaming: a web page's request to port 1720 whose later
// segment the page's server made to begin with a TPKT CONNECT. Only a
// direction whose first payload (at the connection's first sequence
// number) begins a TPKT header is ever read, and no announcement opens an
// internal port below 1024.
TEST_F(H323Gw, SlipstreamedSegmentsOpenNothing) {
  const std::string post_text = "POST /call HTTP/1.1\r\nHost: 203.0.113.7:1720\r\nContent-Length: 64\r\n\r\n";
  const std::string ok_text = "HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n";
  const Bytes post(post_text.begin(), post_text.end()), ok(ok_text.begin(), ok_text.end());
  const Bytes setup = q931(5, Bytes{0x20, 0x88, 0x00});
  const struct {
    const char* what;
    bool from_wan;
    Bytes first;       // the first payload, at the first sequence number
    u16 h245;          // the H.245 port the second segment's CONNECT names
    bool second_first;  // the second segment passes before the first
    bool opens;
  } rows[] = {
      {"HTTP POST, then CONNECT", false, post, 3000, false, false},
      {"HTTP POST, then CONNECT naming port 22", false, post, 22, false, false},
      {"SETUP, then CONNECT naming port 22", false, setup, 22, false, false},
      {"SETUP, then CONNECT naming port 1023", false, setup, 1023, false, false},
      {"CONNECT ahead of the first payload", false, setup, 3000, true, false},
      {"SETUP, then CONNECT", false, setup, 1024, false, true},
      {"remote's HTTP reply, then CONNECT", true, ok, 1503, false, false},
      {"remote's SETUP, then CONNECT", true, setup, 1503, false, true},
  };
  u16 port = 44100;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ipmasqentry* ctl = open(port);
    ASSERT_NE(ctl, nullptr);
    // The LAN side's first sequence number is 1000 (its SYN's 999); the
    // remote's side has no SYN+ACK here: its first payload seen is its first.
    const u32 seq = r.from_wan ? 5000 : 1000;
    const Bytes connect = q931(7, Bytes{0x22, 0xC0} + h245addr(r.from_wan ? kR : kH, r.h245));
    const auto send = [&](u32 at, const Bytes& payload) {
      return r.from_wan ? through(true, segment(kR, 1720, be32_to_cpu(kMasq), mport, at, payload))
                        : through(false, segment(kH, port, kR, 1720, at, payload));
    };
    const u32 next = seq + u32(r.first.size());
    Bytes out;
    if (r.second_first) out = send(next, connect);
    EXPECT_EQ(payload_of(send(seq, r.first)), r.first);
    if (!r.second_first) out = send(next, connect);
    ASSERT_FALSE(out.empty());
    ipmasqentry* c = r.from_wan ? ipmasq_out_get(mod, 6, kHost, 0, kRemote, r.h245)
                                : ipmasq_out_get(mod, 6, kHost, r.h245, kRemote, 0);
    EXPECT_EQ(c != nullptr, r.opens);
    EXPECT_EQ(ctl->children, r.opens ? 1 : 0);
    if (!r.opens || r.from_wan) {
      EXPECT_EQ(payload_of(out), connect);
    } else {
      EXPECT_NE(payload_of(out), connect);
    }
    if (c) ipmasq_put(c);
    ipmasq_put(ctl);
    port++;
  }
}

// The H.245 connection follows the same rules: channels of the terminal
// below port 1024 are not opened nor rewritten, and a connection whose
// first payload is no TPKT is never read.
TEST_F(H323Gw, H245ChannelsBelow1024AndUnframedConnections) {
  ipmasqentry* ctl = open(kPort);
  ASSERT_NE(ctl, nullptr);
  auto [h245, conn] = h245_connection(kPort, 1503);
  ASSERT_NE(h245, nullptr);
  ASSERT_NE(conn, nullptr);
  const Bytes olc = tpkt(Bytes{0x01, 0x80, 0x00} + endpoint(kH, 1000) + Bytes{0x42, 0x00} + endpoint(kH, 80) +
                         Bytes{0x07, 0x00} + endpoint(kH, 5000) + Bytes{0x00, 0x00});
  const Bytes o = through(false, segment(kH, 3000, kR, 1503, 2, olc));
  ASSERT_FALSE(o.empty());
  const Bytes got = payload_of(o);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 23), Bytes(olc.begin(), olc.begin() + 23));
  EXPECT_EQ(ipmasq_out_get(mod, 17, kHost, 1000, kRemote, 0), nullptr);
  EXPECT_EQ(ipmasq_out_get(mod, 6, kHost, 80, kRemote, 0), nullptr);
  ipmasqentry* media = ipmasq_out_get(mod, 17, kHost, 5000, kRemote, 0);
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(conn->children, 1);
  ipmasq_put(media);

  // A second H.245 connection, the first payload of which is a web request.
  lan(kPort, q931(7, h245addr(kH, 3001)));
  ipmasqentry* other = ipmasq_out_get(mod, 6, kHost, 3001, kRemote, 0);
  ASSERT_NE(other, nullptr);
  ASSERT_STREQ(ipmasq_app_name(other), "h245");
  through(false, dptest::ipv4(kH, kR, 6, dptest::tcp(3001, 1505, 1, 0, kSyn)));
  ipmasqentry* web = ipmasq_out_get(mod, 6, kHost, 3001, kRemote, 1505);
  ASSERT_NE(web, nullptr);
  ASSERT_STREQ(ipmasq_app_name(web), "h245");
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  through(false, segment(kH, 3001, kR, 1505, 2, Bytes(get.begin(), get.end())));
  const Bytes later = tpkt(Bytes{0x01, 0x80, 0x00} + endpoint(kH, 5010) + Bytes{0x00, 0x00});
  EXPECT_EQ(payload_of(through(false, segment(kH, 3001, kR, 1505, u32(2 + get.size()), later))), later);
  EXPECT_EQ(ipmasq_out_get(mod, 17, kHost, 5010, kRemote, 0), nullptr);
  for (ipmasqentry* x : {web, other, conn, h245, ctl}) ipmasq_put(x);
}

// A connection to a TCP channel the terminal announced is its listen
// entry's spawn: like the listen entry it follows the H.245 connection
// and goes with it.
TEST_F(H323Gw, TcpChannelConnectionsFollowTheH245Connection) {
  ipmasqentry* ctl = open(kPort);
  ASSERT_NE(ctl, nullptr);
  auto [h245, conn] = h245_connection(kPort, 1503);
  ASSERT_NE(h245, nullptr);
  ASSERT_NE(conn, nullptr);
  through(false, segment(kH, 3000, kR, 1503, 2, tpkt(Bytes{0x42, 0x00} + endpoint(kH, 5004) + Bytes{0, 0})));
  ipmasqentry* L = ipmasq_out_get(mod, 6, kHost, 5004, kRemote, 0);
  ASSERT_NE(L, nullptr);
  ASSERT_TRUE(L->flags.load() & IPMASQ_F_LISTEN);
  ASSERT_TRUE(L->flags.load() & IPMASQ_F_FOLLOWS_PARENT);
  const u16 pub = L->wire_masq_port;
  ASSERT_FALSE(through(true, dptest::ipv4(kR, be32_to_cpu(kMasq), 6, dptest::tcp(4000, pub, 1, 0, kSyn))).empty());
  ipmasqentry* n = ipmasq_in_get(mod, 6, kRemote, 4000, kMasq, pub);
  ASSERT_NE(n, nullptr);
  ASSERT_NE(n, L);
  EXPECT_EQ(n->parent, conn);
  EXPECT_TRUE(n->flags.load() & IPMASQ_F_FOLLOWS_PARENT);
  EXPECT_FALSE(n->flags.load() & IPMASQ_F_LISTEN);
  {
    SpinLockBh g(&mod->lock);
    ipmasq_set_control_nolock(n, nullptr);
  }
  EXPECT_EQ(n->timeout, -1);
  for (ipmasqentry* x : {n, L, conn, h245, ctl}) ipmasq_put(x);
}

// The same CONNECT and OpenLogicalChannel bytes on web ports, and H.245
// patterns on a connection "h323" did not make, open nothing.
TEST_F(H323Gw, PatternsOnOtherConnectionsOpenNothing) {
  u16 port = 44000;
  for (const u16 dport : {80, 443, 8080, 5000}) {
    SCOPED_TRACE(dport);
    ipmasqentry* e = open(port, dport);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ipmasq_app_name(e), nullptr);
    const Bytes msg = q931(7, h245addr(kH, 3100)) + Bytes{0x42, 0x00} + endpoint(kH, 3101);
    EXPECT_EQ(payload_of(lan(port, msg, dport)), msg);
    EXPECT_EQ(e->children, 0);
    EXPECT_EQ(ipmasq_out_get(mod, 6, kHost, 3100, kRemote, 0), nullptr);
    ipmasq_put(e);
    port++;
  }
}

// An OpenLogicalChannel of the LAN terminal with three UDP channels and a
// TCP one: four children of the H.245 entry, each address rewritten, the
// TCP one asking for its own port; an RTP port that ends like the TCP
// choice; a flood stops at the child limit.
TEST_F(H323Gw, ChannelsOfTheH245ConnectionOpenedAndRewritten) {
  ipmasqentry* ctl = open(kPort);
  ASSERT_NE(ctl, nullptr);
  auto [h245, conn] = h245_connection(kPort, 1503);
  ASSERT_NE(h245, nullptr);
  ASSERT_NE(conn, nullptr);
  ASSERT_STREQ(ipmasq_app_name(conn), "h245");
  const Bytes olc = Bytes{0x03, 0x00, 0x00, 0x30, 0x01, 0x80, 0x00} + endpoint(kH, 5000) + Bytes{0x01, 0x00} +
                    endpoint(kH, 5001) + Bytes{0x07, 0x00} + endpoint(kH, 5002) + Bytes{0x42, 0x00} +
                    endpoint(kH, 5004) + Bytes{0x00, 0x00};
  const Bytes o = through(false, segment(kH, 3000, kR, 1503, 2, olc));
  ASSERT_FALSE(o.empty());
  EXPECT_EQ(tcp_sum(o), 0);
  const Bytes got = payload_of(o);
  const struct {
    u8 proto;
    u16 port;
    size_t at;
  } chans[] = {{17, 5000, 7}, {17, 5001, 15}, {17, 5002, 23}, {6, 5004, 31}};
  for (const auto& ch : chans) {
    SCOPED_TRACE(ch.port);
    ipmasqentry* c = ipmasq_out_get(mod, ch.proto, kHost, ch.port, kRemote, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->parent, conn);
    EXPECT_TRUE(c->h323_data);
    EXPECT_EQ(Bytes(got.begin() + long(ch.at), got.begin() + long(ch.at + 6)),
              endpoint(be32_to_cpu(c->masq_addr), c->wire_masq_port));
    if (ch.proto == 6) {
      EXPECT_EQ(c->wire_masq_port, ch.port);
    }
    ipmasq_put(c);
  }
  // In a whole OpenLogicalChannel the RTCP address follows the RTP port
  // directly: an RTP port ending in 0x42 is no TCP announcement, so RTCP
  // gets its UDP child and its public endpoint like any other.
  const Bytes whole = olc_audio(kH, 0x1442, 0x1443);
  const Bytes w = through(false, segment(kH, 3000, kR, 1503, u32(2 + olc.size()), whole));
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(ipmasq_out_get(mod, 6, kHost, 0x1443, kRemote, 0), nullptr);
  ipmasqentry* rtp = ipmasq_out_get(mod, 17, kHost, 0x1442, kRemote, 0);
  ipmasqentry* rtcp = ipmasq_out_get(mod, 17, kHost, 0x1443, kRemote, 0);
  ASSERT_NE(rtp, nullptr);
  ASSERT_NE(rtcp, nullptr);
  EXPECT_EQ(payload_of(w), olc_audio(be32_to_cpu(kMasq), rtp->wire_masq_port, rtcp->wire_masq_port));
  EXPECT_EQ(tcp_sum(w), 0);
  ipmasq_put(rtp);
  ipmasq_put(rtcp);
  // 1,000 announcements on the connection: no more than the limit.
  Bytes flood{0x01};
  for (u16 i = 0; i < 1000; i++) flood = flood + Bytes{0x00} + endpoint(kH, u16(10000 + i));
  through(false, segment(kH, 3000, kR, 1503, u32(2 + olc.size() + whole.size()), flood));
  EXPECT_LE(conn->children, MASQAPP_MAX_CHILDREN);
  EXPECT_GE(conn->children, 4);
  ipmasq_put(conn);
  ipmasq_put(h245);
  ipmasq_put(ctl);
}

// Whole SETUP, CONNECT, OpenLogicalChannel (audio, T.120) and
// OpenLogicalChannelAck messages in aligned PER: tshark reads each as
// H.225.0 or H.245 without a malformed or error mark before the gateway
// and after it, and after it shows the public endpoints the gateway chose
// (the remote's own address untouched); the remote's SETUP to a LAN
// callee shows the callee's own endpoint.
TEST_F(H323Gw, WholeMessagesReadBackByTshark) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  // Another LAN host holds the terminal's media ports, so that their
  // public ports differ from the ones announced.
  for (const u16 p : {5000, 5001})
    ASSERT_FALSE(through(false, dptest::ipv4(kH + 1, kR, 17, dptest::udp(p, 7000, 4))).empty());
  ipmasqentry* ctl = open(kPort);
  ASSERT_NE(ctl, nullptr);
  ipmasqentry* callee = ipmasq_new(mod, 6, kHost, 1720, kRemote, 40000, kMasq, 1720,
                                   IPMASQ_F_INBOUND | IPMASQ_F_FIXED_MASQPORT, nullptr);
  ASSERT_NE(callee, nullptr);
  ASSERT_EQ(ipmasq_set_expire(callee, 900), 0);
  const u32 pub = be32_to_cpu(kMasq);
  const Bytes setup = q931(5, setup_uuie(kH, kPort)), connect = q931(7, connect_uuie(kH, 3000)),
              channel = olc_audio(kH, 5000, 5001), data = olc_data(kH, 5100), ack = olc_ack(kH, 5002, 5003),
              incoming = q931(5, setup_uuie(kR, 40000, pub));
  const Bytes originals[] = {
      segment(kH, kPort, kR, 1720, 1000, setup),
      segment(kH, kPort, kR, 1720, 1000, connect),
      segment(kH, 3000, kR, 1503, 2, channel),
      segment(kH, 3000, kR, 1503, u32(2 + channel.size()), data),
      segment(kH, 3000, kR, 1503, u32(2 + channel.size() + data.size()), ack),
      segment(kR, 40000, pub, 1720, 5000, incoming),
  };
  std::vector<Bytes> sent{lan(kPort, setup), {}};
  auto [h245, conn] = h245_connection(kPort, 1503, connect, &sent[1]);
  ASSERT_NE(h245, nullptr);
  ASSERT_NE(conn, nullptr);
  for (size_t i = 2; i < 5; i++) sent.push_back(through(false, originals[i]));
  sent.push_back(through(true, originals[5]));
  ipmasqentry* rtp = ipmasq_out_get(mod, 17, kHost, 5000, kRemote, 0);
  ipmasqentry* rtcp = ipmasq_out_get(mod, 17, kHost, 5001, kRemote, 0);
  ipmasqentry* t120 = ipmasq_out_get(mod, 6, kHost, 5100, kRemote, 0);
  ipmasqentry* back_rtp = ipmasq_out_get(mod, 17, kHost, 5002, kRemote, 0);
  ipmasqentry* back_rtcp = ipmasq_out_get(mod, 17, kHost, 5003, kRemote, 0);
  for (const ipmasqentry* c : {rtp, rtcp, t120, back_rtp, back_rtcp}) ASSERT_NE(c, nullptr);
  EXPECT_NE(rtp->wire_masq_port, 5000);
  EXPECT_NE(rtcp->wire_masq_port, 5001);
  EXPECT_EQ(t120->wire_masq_port, 5100);
  const auto port = [](const ipmasqentry* e) { return std::to_string(e->wire_masq_port); };
  const std::string fields = kH323Fields;
  EXPECT_EQ(tshark_read(tshark, std::vector<Bytes>(std::begin(originals), std::end(originals)), fields),
            (std::vector<std::string>{
                "||1|0|203.0.113.7,192.168.178.20|1720," + std::to_string(kPort) + "|||||",
                "||1|2|||192.168.178.20|3000|||",
                "||1||||||1|192.168.178.20,192.168.178.20|5000,5001",
                "||1||||||2|192.168.178.20|5100",
                "||1||||||1|192.168.178.20,192.168.178.20|5002,5003",
                "||1|0|198.51.100.1,203.0.113.7|1720,40000|||||",
            }));
  EXPECT_EQ(tshark_read(tshark, sent, fields),
            (std::vector<std::string>{
                "||1|0|203.0.113.7,198.51.100.1|1720," + std::to_string(mport) + "|||||",
                "||1|2|||198.51.100.1|" + port(h245) + "|||",
                "||1||||||1|198.51.100.1,198.51.100.1|" + port(rtp) + "," + port(rtcp),
                "||1||||||2|198.51.100.1|5100",
                "||1||||||1|198.51.100.1,198.51.100.1|" + port(back_rtp) + "," + port(back_rtcp),
                "||1|0|192.168.178.20,203.0.113.7|1720,40000|||||",
            }));
  for (ipmasqentry* x : {back_rtcp, back_rtp, t120, rtcp, rtp, conn, h245, callee, ctl}) ipmasq_put(x);
}

// Public ports another LAN host's connections hold (symmetric entries,
// whose mappings are in no masquerading-endpoint hash) are not handed to
// what the terminal announces: its H.245 entry and its UDP channel get
// other free ports with the messages rewritten to them, its TCP channel
// (which asks for its own port) gets no entry and stays untranslated; the
// other host's replies still reach it and tshark reads every message.
TEST_F(H323Gw, AnnouncedPortsAnotherHostHoldsAreNotTaken) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  const u32 other = kH + 1;
  struct held {
    u8 proto;
    u16 own, rport, pub;
  } holds[] = {{6, 40000, 80, 0}, {6, 40001, 80, 0}, {17, 40002, 123, 0}};
  for (held& h : holds) {
    const Bytes l4 = h.proto == 6 ? dptest::tcp(h.own, h.rport, 1, 0, kSyn) : dptest::udp(h.own, h.rport, 4);
    const Bytes o = through(false, dptest::ipv4(other, kR, h.proto, l4));
    ASSERT_FALSE(o.empty());
    h.pub = get_be16(&o[20]);
    ipmasqentry* e = ipmasq_out_get(mod, h.proto, cpu_to_be32(other), h.own, kRemote, h.rport);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->flags.load() & IPMASQ_F_SYMMETRIC);
    ipmasq_put(e);
  }
  const u16 h245_port = holds[0].pub, tcp_port = holds[1].pub, rtp_port = holds[2].pub;
  ipmasqentry* ctl = open(kPort);
  ASSERT_NE(ctl, nullptr);
  const u32 pub = be32_to_cpu(kMasq);
  const Bytes connect = q931(7, connect_uuie(kH, h245_port));
  std::vector<Bytes> sent{lan(kPort, connect)};
  ipmasqentry* h245 = ipmasq_out_get(mod, 6, kHost, h245_port, kRemote, 0);
  ASSERT_NE(h245, nullptr);
  const u16 h245_pub = h245->wire_masq_port;
  EXPECT_NE(h245_pub, h245_port);
  EXPECT_EQ(payload_of(sent[0]), q931(7, connect_uuie(pub, h245_pub)));
  // The terminal's H.245 connection through its own public port.
  const Bytes in = through(true, dptest::ipv4(kR, pub, 6, dptest::tcp(1503, h245_pub, 1, 0, kSyn)));
  ASSERT_FALSE(in.empty());
  EXPECT_EQ(get_be32(&in[16]), kH);
  EXPECT_EQ(get_be16(&in[22]), h245_port);
  ipmasqentry* conn = ipmasq_in_get(mod, 6, kRemote, 1503, kMasq, h245_pub);
  ASSERT_NE(conn, nullptr);
  ASSERT_STREQ(ipmasq_app_name(conn), "h245");
  const Bytes data = olc_data(kH, tcp_port), audio = olc_audio(kH, rtp_port, 5001);
  sent.push_back(through(false, segment(kH, h245_port, kR, 1503, 2, data)));
  sent.push_back(through(false, segment(kH, h245_port, kR, 1503, u32(2 + data.size()), audio)));
  EXPECT_EQ(payload_of(sent[1]), data);
  EXPECT_EQ(ipmasq_out_get(mod, 6, kHost, tcp_port, kRemote, 0), nullptr);
  ipmasqentry* rtp = ipmasq_out_get(mod, 17, kHost, rtp_port, kRemote, 0);
  ipmasqentry* rtcp = ipmasq_out_get(mod, 17, kHost, 5001, kRemote, 0);
  ASSERT_NE(rtp, nullptr);
  ASSERT_NE(rtcp, nullptr);
  EXPECT_NE(rtp->wire_masq_port, rtp_port);
  EXPECT_EQ(payload_of(sent[2]), olc_audio(pub, rtp->wire_masq_port, rtcp->wire_masq_port));
  // Every reply to a held port still reaches the host that holds it; an
  // unknown peer reaches nobody there.
  for (const held& h : holds) {
    SCOPED_TRACE(h.own);
    const Bytes l4 = h.proto == 6 ? dptest::tcp(h.rport, h.pub, 1, 2, kSyn | kAck) : dptest::udp(h.rport, h.pub, 4);
    const Bytes back = through(true, dptest::ipv4(kR, pub, h.proto, l4));
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(get_be32(&back[16]), other);
    EXPECT_EQ(get_be16(&back[22]), h.own);
    const Bytes l4x = h.proto == 6 ? dptest::tcp(4444, h.pub, 1, 0, kSyn) : dptest::udp(4444, h.pub, 4);
    EXPECT_TRUE(through(true, dptest::ipv4(kR, pub, h.proto, l4x)).empty());
  }
  const auto port = [](u16 p) { return std::to_string(p); };
  EXPECT_EQ(tshark_read(tshark, sent, kH323Fields),
            (std::vector<std::string>{
                "||1|2|||198.51.100.1|" + port(h245_pub) + "|||",
                "||1||||||2|192.168.178.20|" + port(tcp_port),
                "||1||||||1|198.51.100.1,198.51.100.1|" + port(rtp->wire_masq_port) + "," +
                    port(rtcp->wire_masq_port),
            }));
  for (ipmasqentry* x : {rtcp, rtp, conn, h245, ctl}) ipmasq_put(x);
}

// The gateways on four processors at once; run under ThreadSanitizer too.
class H323GwSmpTsan : public H323Gw {};

std::atomic<int> g_out;
void count_out(void*, sk_buff* skb) {
  g_out++;
  kfree_skb(skb);
}

// The segments of shared call-signalling connections, each processor
// sending every connection's first payload before its CONNECT: the first
// verdict holds for all. A connection begun by a web request opens
// nothing; one begun by a SETUP its H.245 entry (one per processor at
// most: the copies of one CONNECT looked for it at once).
TEST_F(H323GwSmpTsan, FirstPayloadVerdictOnEveryProcessor) {
  constexpr int kSenders = 4, kCalls = 16;
  const std::string post_text = "POST / HTTP/1.1\r\nContent-Length: 70\r\n\r\n";
  const Bytes post(post_text.begin(), post_text.end()), setup = q931(5, Bytes{0x20, 0x88, 0x00});
  std::vector<ipmasqentry*> ctl;
  std::vector<Bytes> firsts, connects;
  for (u16 i = 0; i < kCalls; i++) {
    const u16 port = u16(45000 + i);
    ctl.push_back(open(port));
    ASSERT_NE(ctl.back(), nullptr);
    const Bytes& first = i % 2 ? setup : post;
    firsts.push_back(segment(kH, port, kR, 1720, 1000, first));
    connects.push_back(segment(kH, port, kR, 1720, u32(1000 + first.size()), q931(7, h245addr(kH, u16(3000 + i)))));
  }
  g_out = 0;
  dp->snd.packet = count_out;
  std::atomic<int> ready{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; t++)
    senders.emplace_back([&] {
      ready++;
      while (ready.load() < kSenders) std::this_thread::yield();
      for (int i = 0; i < kCalls; i++) {
        dp_snd_packet(dp, dptest::skb_of(firsts[size_t(i)]));
        dp_snd_packet(dp, dptest::skb_of(connects[size_t(i)]));
      }
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(g_out, kSenders * kCalls * 2);
  for (int i = 0; i < kCalls; i++) {
    SCOPED_TRACE(i);
    if (i % 2) {
      EXPECT_GE(ctl[size_t(i)]->children, 1);
      EXPECT_LE(ctl[size_t(i)]->children, kSenders);
    } else {
      EXPECT_EQ(ctl[size_t(i)]->children, 0);
    }
    ipmasq_put(ctl[size_t(i)]);
  }
}

// The gateway bound to one entry by four processors at once (each found
// the H.245 entry one CONNECT names): one record is kept, none is lost.
TEST_F(H323GwSmpTsan, ConcurrentBindsKeepOneRecord) {
  constexpr int kBinders = 4, kEntries = 300;
  std::vector<ipmasqentry*> es;
  for (u16 i = 0; i < kEntries; i++) {
    es.push_back(ipmasq_new(mod, 6, kHost, u16(20000 + i), kRemote, 9999, kMasq, u16(20000 + i),
                            IPMASQ_F_FIXED_MASQPORT, nullptr));
    ASSERT_NE(es.back(), nullptr);
    ASSERT_EQ(ipmasq_appldata(es.back()), nullptr);
  }
  std::atomic<int> ready{0};
  std::vector<std::thread> binders;
  for (int t = 0; t < kBinders; t++)
    binders.emplace_back([&] {
      ready++;
      while (ready.load() < kBinders) std::this_thread::yield();
      for (ipmasqentry* e : es) ipmasq_app_bind_appl(e, &masqapp_h245_struct);
    });
  for (auto& t : binders) t.join();
  for (ipmasqentry* e : es) {
    EXPECT_STREQ(ipmasq_app_name(e), "h245");
    ipmasq_put(e);
  }
}

}  // namespace
}  // namespace nattest
