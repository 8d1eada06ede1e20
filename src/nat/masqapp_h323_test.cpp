// The H.323 and H.245 gateways on a masquerading pipe: the call-signalling
// address of SETUP, the H.245 address of CONNECT with its child bound to
// "h245", the channels an OpenLogicalChannel announces, the Q.931 framing
// rules, and what a LAN web page steering the gateway may not get.
#include "nat/masqapp_h323.h"

#include <cstring>
#include <string>
#include <utility>

#include "nat/ipmasq.h"
#include "nat/ipmasq_internal.h"
#include "nat/masqapp.h"
#include "nat/masqapp_testing.h"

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
Bytes segment(u32 src, u16 sport, u32 dst, u16 dport, u32 seq, const Bytes& payload, u8 flags = kAck | kPsh) {
  Bytes t = dptest::tcp(sport, dport, seq, 1, flags, payload.size());
  memcpy(&t[20], payload.data(), payload.size());
  return dptest::ipv4(src, dst, 6, t);
}
Bytes payload_of(const Bytes& p) { return Bytes(p.begin() + 40, p.end()); }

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
  // The CONNECT announcing the LAN terminal's H.245 port 3000 on the
  // call `ctl_port`, then the terminal's connection from it to the
  // remote's `rport`: the H.245 entry and the connection, held (none
  // on failure).
  std::pair<ipmasqentry*, ipmasqentry*> h245_connection(u16 ctl_port, u16 rport) {
    lan(ctl_port, q931(7, h245addr(kH, 3000)));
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
  through(false, segment(kH, 3000, kR, 1504, 2, Bytes{0x01, 0x80, 0x00} + endpoint(kH, 5000) + Bytes{0, 0}));
  ipmasqentry* media = ipmasq_out_get(mod, 17, kHost, 5000, kRemote, 0);
  ASSERT_NE(media, nullptr);
  ipmasq_app_unbind(conn);
  EXPECT_EQ(media->timeout, s32(st->timeouts.slot[IPMASQ_TO_TCP_RST]));
  ipmasq_app_unbind(ctl);
  EXPECT_EQ(c->timeout, s32(st->timeouts.slot[IPMASQ_TO_TCP_FIN]));
  EXPECT_EQ(h245->timeout, s32(st->timeouts.slot[IPMASQ_TO_TCP_FIN]));
  for (ipmasqentry* x : {media, conn, h245, c, ctl}) ipmasq_put(x);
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
// TCP one asking for its own port; a flood stops at the child limit.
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
  // 1,000 announcements on the connection: no more than the limit.
  Bytes flood{0x01};
  for (u16 i = 0; i < 1000; i++) flood = flood + Bytes{0x00} + endpoint(kH, u16(10000 + i));
  through(false, segment(kH, 3000, kR, 1503, u32(2 + olc.size()), flood));
  EXPECT_LE(conn->children, MASQAPP_MAX_CHILDREN);
  EXPECT_GE(conn->children, 4);
  ipmasq_put(conn);
  ipmasq_put(h245);
  ipmasq_put(ctl);
}

}  // namespace
}  // namespace nattest
