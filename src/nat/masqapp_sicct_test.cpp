// The SICCT gateway: chosen only for PCP-mapped entries of a VPN type 2
// pipe; the terminal's address and port in "A0" and "A1" messages
// rewritten both ways with a valid UDP checksum at odd and even offsets;
// each broken tag sequence left unchanged with its check's message.
#include "nat/masqapp_sicct.h"

#include <unistd.h>

#include <string>

#include "nat/masqapp.h"
#include "nat/masqapp_testing.h"
#include "nat/pcp44.h"
#include "platform/testing/pcap_file.h"
#include "support/ctimer.h"

namespace nattest {
namespace {

using dptest::Bytes;

constexpr u16 kTermPort = 4742, kPublic = 14742, kPeerPort = 4743;
constexpr u32 kM = 0xC6336401;  // kMasq in host order

Bytes addr_bytes(u32 a) { return {u8(a >> 24), u8(a >> 16), u8(a >> 8), u8(a)}; }
Bytes port_bytes(u16 p) { return {u8(p >> 8), u8(p)}; }
Bytes tlv(u8 tag, const Bytes& v) {
  Bytes b{tag, u8(v.size())};
  b.insert(b.end(), v.begin(), v.end());
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// The "A1" body with `skip84` bytes in its any-length tag (which moves
// the port to the other parity).
Bytes a1(u32 addr, u16 port, size_t skip84 = 3) {
  const Bytes in = cat({tlv(0x80, {1, 2}), tlv(0x81, addr_bytes(addr)), tlv(0x83, Bytes(6, 0x33)),
                        tlv(0x84, Bytes(skip84, 0x44)), tlv(0x82, port_bytes(port))});
  return tlv(0xA1, in);
}
Bytes a0(u32 addr, u16 port) {
  return tlv(0xA0, cat({tlv(0x80, {1, 2}), tlv(0x81, addr_bytes(addr)), tlv(0x82, port_bytes(port))}));
}

bool udp_ok(const Bytes& p) {
  const size_t len = p.size() - 20;
  return get_be16(&p[26]) != 0 && dptest::csum16(&p[20], len, dp_csum_partial(&p[12], 8, 0) + 17 + u32(len)) == 0;
}

class SicctGw : public GwTest {
 protected:
  void SetUp() override {
    GwTest::SetUp();
    rec.end_second = ctimer_elapsedsecs() + 1000;
  }
  // The terminal's PCP mapping and the entry the peer's first datagram
  // makes under it; without PCP the entry of the terminal's own datagram.
  ipmasqentry* terminal(u32 vpntype, bool pcp) {
    dp_setvpntype(dp, vpntype);
    if (pcp) {
      ipmasqmapping* m =
          ipmasq_mapping_add(mod, 17, kHost, kTermPort, kMasq, kPublic, IPMASQ_F_FIXED_MASQPORT, nullptr);
      if (!m) return nullptr;
      m->pcp_map = &rec;
      through(true, dptest::ipv4(gw::kR, kM, 17, dptest::udp(kPeerPort, kPublic, 4)));
    } else {
      lan({});  // the terminal's own first datagram
    }
    return ipmasq_out_get(mod, 17, kHost, kTermPort, kRemote, kPeerPort);
  }
  // The stand-in record is the test's own: no mapping keeps it.
  void reset() {
    {
      SpinLockBh g(&mod->lock);
      for (u32 b = 0; b < st->hash_slots; b++)
        for (ipmasqmapping* m = st->srchash[b]; m; m = m->src_next) m->pcp_map = nullptr;
    }
    flush();
  }
  void TearDown() override {
    reset();
    GwTest::TearDown();
  }
  Bytes lan(const Bytes& body) {
    Bytes u = dptest::udp(kTermPort, kPeerPort, body.size());
    std::copy(body.begin(), body.end(), u.begin() + 8);
    return through(false, dptest::ipv4(gw::kH, gw::kR, 17, u));
  }
  Bytes wan(const Bytes& body) {
    Bytes u = dptest::udp(kPeerPort, kPublic, body.size());
    std::copy(body.begin(), body.end(), u.begin() + 8);
    return through(true, dptest::ipv4(gw::kR, kM, 17, u));
  }
  static Bytes body_of(const Bytes& p) { return p.size() < 28 ? Bytes{} : Bytes(p.begin() + 28, p.end()); }
  size_t sicct_lines() { return count_lines("SICCT"); }

  pcp44 rec{};
};

TEST_F(SicctGw, ChosenOnlyForPcpMappingsOfVpnType2) {
  const struct {
    u32 vpntype;
    bool pcp;
    const char* app;
  } cases[] = {{2, true, "sicct"}, {0, true, nullptr}, {1, true, nullptr}, {2, false, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.vpntype << " " << c.pcp);
    ipmasqentry* e = terminal(c.vpntype, c.pcp);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(ipmasq_app_name(e), c.app);
    ipmasq_put(e);
    reset();
  }
}

// Send direction: the internal endpoint becomes the public one; the reply
// direction turns it back. "A0" only from the terminal.
TEST_F(SicctGw, AddressAndPortRewrittenBothWays) {
  ipmasqentry* e = terminal(2, true);
  ASSERT_NE(e, nullptr);
  ASSERT_STREQ(ipmasq_app_name(e), "sicct");
  ipmasq_put(e);
  const struct {
    const char* what;
    bool from_wan;
    Bytes in, out;
  } cases[] = {
      {"A1 out", false, a1(gw::kH, kTermPort), a1(kM, kPublic)},
      {"A1 out, port at odd offset", false, a1(gw::kH, kTermPort, 4), a1(kM, kPublic, 4)},
      {"A1 out, empty 0x84", false, a1(gw::kH, kTermPort, 0), a1(kM, kPublic, 0)},
      {"A1 out, trailing bytes", false, cat({a1(gw::kH, kTermPort), {9, 9, 9}}), cat({a1(kM, kPublic), {9, 9, 9}})},
      {"A0 out", false, a0(gw::kH, kTermPort), a0(kM, kPublic)},
      {"A1 in", true, a1(kM, kPublic), a1(gw::kH, kTermPort)},
      {"A1 in, odd", true, a1(kM, kPublic, 1), a1(gw::kH, kTermPort, 1)},
      {"A0 in: never read", true, a0(kM, kPublic), a0(kM, kPublic)},
      {"A1 out, another port", false, a1(gw::kH, 1), a1(gw::kH, 1)},
      {"A1 out, another host", false, a1(gw::kR, kTermPort), a1(gw::kR, kTermPort)},
      {"A1 in, the internal endpoint", true, a1(gw::kH, kTermPort), a1(gw::kH, kTermPort)},
      {"other message", false, cat({{0xA2, 0}, a1(gw::kH, kTermPort)}), cat({{0xA2, 0}, a1(gw::kH, kTermPort)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes p = c.from_wan ? wan(c.in) : lan(c.in);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(body_of(p), c.out);
    EXPECT_TRUE(udp_ok(p));
  }
}

// tshark, checking UDP checksums, reads the rewritten bodies as written.
TEST_F(SicctGw, RewritesReadBackByTshark) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  ipmasqentry* e = terminal(2, true);
  ASSERT_NE(e, nullptr);
  ipmasq_put(e);
  const Bytes outs[] = {lan(a1(gw::kH, kTermPort)), lan(a1(gw::kH, kTermPort, 4)), lan(a0(gw::kH, kTermPort)),
                        wan(a1(kM, kPublic, 1))};
  const Bytes bodies[] = {a1(kM, kPublic), a1(kM, kPublic, 4), a0(kM, kPublic), a1(gw::kH, kTermPort, 1)};
  platform::testing::PcapFile f(platform::testing::kPcapRawIp);
  for (const Bytes& p : outs) f.add(p);
  const std::string path = platform::testing::temp_file("masqapp_sicct");
  ASSERT_TRUE(f.write(path));
  const auto lines = platform::testing::run_lines(tshark + " -r " + path +
                                                  " -o udp.check_checksum:TRUE -T fields -E separator='|'"
                                                  " -e udp.checksum.status -e data.data");
  unlink(path.c_str());
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    std::string hex;
    for (u8 b : bodies[i]) {
      char h[3];
      snprintf(h, sizeof h, "%02x", b);
      hex += h;
    }
    EXPECT_EQ(lines[i], "1|" + hex) << i;
  }
}

// Each broken sequence stays as it was and prints its check's message (the
// header-incomplete one always naming A0); a sequence that reads but does
// not carry both values gets the "NULL" report.
TEST_F(SicctGw, EachCheckReportsByRow) {
  ipmasqentry* e = terminal(2, true);
  ASSERT_NE(e, nullptr);
  ipmasq_put(e);
  const Bytes addr = tlv(0x81, addr_bytes(gw::kH)), port = tlv(0x82, port_bytes(kTermPort));
  const Bytes skip = tlv(0x80, {1, 2}), t83 = tlv(0x83, Bytes(6, 0)), t84 = tlv(0x84, {});
  const struct {
    const char* what;
    Bytes body;
    const char* line;
  } cases[] = {
      {"lone tag", {0xA1}, "SICCT tag check failed - Tag header incomplete (A0, expected: 2, got: 1)"},
      {"ends before the port", tlv(0xA1, cat({skip, addr, t83, t84})),
       "SICCT tag check failed - Tag header incomplete (A0, expected: 2, got: 0)"},
      {"wrong tag", tlv(0xA1, cat({addr, skip})), "SICCT tag check failed - Wrong tag header (expected: 80, got: 81)"},
      {"outer length", cat({{0xA1, 200}, skip}),
       "SICCT tag check failed - Tag length exceeds payload (expected: 6, got: 202)"},
      {"inner length", cat({{0xA1, 1}, {0x80, 9, 0}}),
       "SICCT tag check failed - Tag length exceeds payload (expected: 3, got: 11)"},
      {"wrong length", cat({{0xA1, 6}, {0x80, 3, 1, 2, 3}, addr}),
       "SICCT tag check failed - Wrong tag length (expected: 11, got: 3)"},
      {"short address", cat({{0xA1, 7}, skip, {0x81, 2, 1, 2}}),
       "SICCT tag check failed - Wrong tag length (expected: 4, got: 2)"},
      {"A0 without port tag", cat({{0xA0, 10}, skip, addr, {0x83, 0}}),
       "SICCT tag check failed - Wrong tag header (expected: 82, got: 83)"},
      {"no address", tlv(0xA1, cat({skip, tlv(0x81, addr_bytes(gw::kR)), t83, t84, port})),
       "SICCT: A1 - IP address and/or port are NULL"},
      {"no port", tlv(0xA0, cat({skip, addr, tlv(0x82, {0, 1})})), "SICCT: A0 - IP address and/or port are NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lines().clear();
    const Bytes p = lan(c.body);
    EXPECT_EQ(body_of(p), c.body);
    EXPECT_EQ(count_lines(c.line), 1u);
    EXPECT_EQ(sicct_lines(), 1u);
  }
  // Nothing to say about other messages or an empty payload.
  lines().clear();
  lan({});
  lan({0x30, 0});
  wan(a0(kM, kPublic));
  EXPECT_EQ(sicct_lines(), 0u);
}

}  // namespace
}  // namespace nattest
