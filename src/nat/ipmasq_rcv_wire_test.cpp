// The receive rewrite and the ICMP translation judged by tools of their
// own: replies of every port protocol built by scapy (its own checksums
// and CRC32c in them) and demasqueraded, ICMP errors embedding every port
// protocol translated in both directions, echo identifiers per host, the
// router's echo answer and errors about echo requests, all read back by
// tshark with its checksum checks on.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "nat/ipmasq.h"
#include "nat/ipmasq_testing.h"
#include "platform/testing/pcap_file.h"

namespace nattest {
namespace {

using dptest::Bytes;
using dptest::csum16;

constexpr u32 kH = 0xC0A8B214, kR = 0xCB007107, kM = 0xC6336401;

std::vector<Bytes> hex_lines(const std::vector<std::string>& lines) {
  std::vector<Bytes> v;
  for (const std::string& h : lines) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(u8(std::stoi(h.substr(i, 2), nullptr, 16)));
    v.push_back(b);
  }
  return v;
}

std::vector<std::string> python_lines(const char* script) {
  const std::string path = platform::testing::temp_file("ipmasq_rcv_scapy");
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return {};
  fputs(script, f);
  fclose(f);
  auto lines = platform::testing::run_lines("/usr/bin/python3 " + path);
  unlink(path.c_str());
  return lines;
}

// tshark's view of `pkts`, one line of `fields` each (separator '|'), with
// every checksum check it has turned on.
std::vector<std::string> tshark_fields(const std::string& tshark, const std::vector<Bytes>& pkts,
                                       const std::string& fields) {
  platform::testing::PcapFile f(platform::testing::kPcapRawIp);
  for (const Bytes& p : pkts) f.add(p);
  const std::string path = platform::testing::temp_file("ipmasq_rcv");
  if (!f.write(path)) return {};
  auto lines = platform::testing::run_lines(
      tshark + " -r " + path +
      " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE"
      " -o udplite.check_checksum:TRUE -o dccp.check_checksum:TRUE -o 'sctp.checksum:CRC 32c'"
      " -T fields -E separator='|' " + fields + " -e _ws.expert");
  unlink(path.c_str());
  return lines;
}

class NatWire : public NatTest {
 protected:
  void SetUp() override {
    NatTest::SetUp();
    dp->snd4.ipaddr = kMasq;
    dp->rcv4.ipaddr = cpu_to_be32(0xC0A8B201);
  }
  Bytes through(bool from_wan, const Bytes& b) {
    dptest::Owner& o = from_wan ? rcv_ : snd_;
    const size_t n = o.packets.size();
    if (from_wan) dp_rcv_packet(dp, dptest::skb_of(b));
    else dp_snd_packet(dp, dptest::skb_of(b));
    return o.packets.size() > n ? o.packets.back() : Bytes{};
  }
  void mapping(u8 proto, u16 hport, u16 rport, u16 mport) {
    ipmasqentry* e = ipmasq_new(mod, proto, kHost, hport, kRemote, rport, kMasq, mport, IPMASQ_F_FIXED_MASQPORT, nullptr);
    ASSERT_NE(e, nullptr);
    arm_and_let_go(e, 60);
  }
};

// Replies of each port protocol, scapy's checksums in them, reach the
// host's endpoint; tshark finds every checksum good (UDP-Lite and DCCP,
// which scapy has no layers for, are raw payloads summed by its
// pseudo-header checksum).
TEST_F(NatWire, RepliesOfEveryPortProtocolDemasqueradedValid) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  REQUIRE_TOOL(platform::testing::have_scapy(), "scapy for /usr/bin/python3");
  static const char kScript[] = R"(
from scapy.all import IP, UDP, TCP, Raw, raw
from scapy.layers.inet import in4_chksum
from scapy.layers.sctp import SCTP, SCTPChunkData
import struct
r, m = '203.0.113.7', '198.51.100.1'
def summed(proto, l4):
    l4 = bytearray(l4)
    struct.pack_into('>H', l4, 6, in4_chksum(proto, IP(src=r, dst=m, proto=proto) / Raw(bytes(l4)), bytes(l4)))
    return bytes(l4)
lite = summed(136, struct.pack('>HHHH', 9102, 61102, 0, 0) + b'L' * 16)
dccp = summed(33, struct.pack('>HHBBHBBHI', 9103, 61103, 4, 0, 0, (2 << 1) | 1, 0, 0, 1) + b'D' * 8)
for p in [IP(src=r, dst=m) / UDP(sport=9100, dport=61100) / (b'u' * 12),
          IP(src=r, dst=m) / TCP(sport=9101, dport=61101, flags='SA', seq=7, ack=101) / (b't' * 6),
          IP(src=r, dst=m, proto=136) / Raw(lite), IP(src=r, dst=m, proto=33) / Raw(dccp),
          IP(src=r, dst=m) / SCTP(sport=9104, dport=61104) / SCTPChunkData(data=b's' * 8)]:
    print(raw(p).hex())
)";
  const std::vector<Bytes> in = hex_lines(python_lines(kScript));
  ASSERT_EQ(in.size(), 5u);
  const struct {
    const char* what;
    u8 proto;
    const char* statuses;  // IP, UDP (also UDP-Lite), TCP, DCCP, SCTP: 1 good
  } rows[] = {
      {"UDP", 17, "1|1||||"}, {"TCP", 6, "1||1|||"}, {"UDP-Lite", 136, "1|1||||"},
      {"DCCP", 33, "1|||1||"}, {"SCTP", 132, "1||||1|"},
  };
  std::vector<Bytes> outs;
  for (size_t i = 0; i < in.size(); i++) {
    SCOPED_TRACE(rows[i].what);
    ASSERT_EQ(in[i][9], rows[i].proto);
    const u16 rp = get_be16(&in[i][20]), mp = get_be16(&in[i][22]);
    mapping(rows[i].proto, u16(mp - 57000), rp, mp);
    const Bytes got = through(true, in[i]);
    ASSERT_EQ(got.size(), in[i].size());
    EXPECT_EQ(get_be32(&got[16]), kH);
    EXPECT_EQ(get_be16(&got[22]), mp - 57000);
    if (rows[i].proto != 132) {
      const u32 len = u32(got.size() - 20);
      EXPECT_EQ(csum16(&got[20], len, dp_csum_partial(&got[12], 8, 0) + got[9] + len), 0);
    }
    // Past the ports, the transport is as the remote sent it but for its sum.
    const size_t sum_at = rows[i].proto == 6 ? 36 : rows[i].proto == 132 ? 28 : 26;
    Bytes a = got, b = in[i];
    for (Bytes* x : {&a, &b}) std::fill(x->begin() + long(sum_at), x->begin() + long(sum_at) + (rows[i].proto == 132 ? 4 : 2), 0);
    EXPECT_EQ(Bytes(a.begin() + 24, a.end()), Bytes(b.begin() + 24, b.end()));
    outs.push_back(got);
  }
  const auto lines = tshark_fields(tshark, outs,
                                   "-e ip.dst -e ip.checksum.status -e udp.checksum.status -e tcp.checksum.status"
                                   " -e dccp.checksum.status -e sctp.checksum.status");
  ASSERT_EQ(lines.size(), outs.size()) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(lines[i].substr(0, lines[i].rfind('|') + 1), std::string("192.168.178.20|") + rows[i].statuses)
        << rows[i].what;
    EXPECT_EQ(lines[i].find("Warning"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find("Error"), std::string::npos) << lines[i];
  }
}

// An ICMP error of `type`/`code` embedding `inner` whole.
Bytes error_about(u32 src, u32 dst, u8 type, u8 code, const Bytes& inner) {
  Bytes i(8, 0);
  i[0] = type;
  i[1] = code;
  i.insert(i.end(), inner.begin(), inner.end());
  return dptest::ipv4(src, dst, 1, i);
}

// Errors about TCP and UDP, both ways: from outside about what the host
// sent (the host gets its own packet embedded, byte for byte), and from
// the host about what came in (the masquerading endpoint embedded, the
// router the outer source, the embedded copy byte for byte what the
// remote sent, its transport sum included). tshark checks the ICMP sum and both IP
// header sums, and the embedded transport's own sum where it is whole.
TEST_F(NatWire, ErrorsEmbeddingTcpAndUdpBothWays) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  const struct {
    const char* what;
    Bytes host_sent;  // what the host sends first
    u8 type, code;
    bool no_sum;  // UDP both ways without a sum: 0 stays 0 embedded
  } rows[] = {
      {"UDP, port unreachable", dptest::ipv4(kH, kR, 17, dptest::udp(4300, 53, 12)), 3, 3, false},
      {"UDP without sum", dptest::ipv4(kH, kR, 17, dptest::udp(4303, 54, 12)), 3, 3, true},
      {"TCP SYN, host unreachable", dptest::ipv4(kH, kR, 6, dptest::tcp(4301, 80, 100, 0, 0x02, 0)), 3, 1, false},
      {"TCP data, time exceeded", dptest::ipv4(kH, kR, 6, dptest::tcp(4302, 443, 100, 0, 0x10, 8)), 11, 0, false},
  };
  std::vector<Bytes> outs;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Bytes sent = r.host_sent;
    if (r.no_sum) put_be16(&sent[26], 0);
    const Bytes out = through(false, sent);
    ASSERT_FALSE(out.empty());
    const u16 mp = get_be16(&out[20]);
    // From outside about the host's packet.
    const Bytes to_host = through(true, error_about(kR, kM, r.type, r.code, out));
    ASSERT_FALSE(to_host.empty());
    EXPECT_EQ(get_be32(&to_host[16]), kH);
    EXPECT_EQ(Bytes(to_host.begin() + 28, to_host.end()), sent);
    EXPECT_EQ(csum16(&to_host[20], to_host.size() - 20), 0);
    outs.push_back(to_host);
    // The reply coming in, and the host's error about it going out.
    Bytes reply = r.host_sent[9] == 17 ? dptest::ipv4(kR, kM, 17, dptest::udp(get_be16(&r.host_sent[22]), mp, 4))
                                       : dptest::ipv4(kR, kM, 6, dptest::tcp(get_be16(&r.host_sent[22]), mp, 7, 101, 0x12, 0));
    if (r.no_sum) put_be16(&reply[26], 0);
    const Bytes in = through(true, reply);
    ASSERT_FALSE(in.empty());
    const Bytes from_host = through(false, error_about(kH, kR, r.type, r.code, in));
    ASSERT_FALSE(from_host.empty());
    EXPECT_EQ(get_be32(&from_host[12]), kM);
    EXPECT_EQ(get_be32(&from_host[28 + 16]), kM);
    EXPECT_EQ(get_be16(&from_host[48 + 2]), mp);
    EXPECT_EQ(Bytes(from_host.begin() + 28, from_host.end()), reply);
    EXPECT_EQ(csum16(&from_host[20], from_host.size() - 20), 0);
    outs.push_back(from_host);
  }
  const auto lines = tshark_fields(tshark, outs, "-e ip.dst -e ip.checksum.status -e icmp.checksum.status");
  ASSERT_EQ(lines.size(), outs.size()) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); i++) {
    // Outer destination, then the embedded one.
    const std::string dst = i % 2 ? "203.0.113.7,198.51.100.1" : "192.168.178.20,203.0.113.7";
    EXPECT_EQ(lines[i].substr(0, lines[i].rfind('|') + 1), dst + "|1,1|1|") << rows[i / 2].what;
    EXPECT_EQ(lines[i].find("Warning"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find("Error"), std::string::npos) << lines[i];
  }
}


// ICMP by tshark: two hosts' echo requests with one identifier and the
// replies back, the router's own echo answer, a time exceeded about an
// echo request (embedded ICMP), and errors embedding UDP-Lite, DCCP and
// SCTP both ways. Every IP header sum (outer and embedded) and every ICMP
// sum good; the identifiers as translated.
TEST_F(NatWire, IcmpQueriesAndErrorsReadBackByTshark) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  constexpr u32 kH2 = kH + 1;
  auto echo = [](u32 src, u32 dst, u8 type, u16 id) {
    Bytes i = dptest::icmp(type, 0, 16);
    put_be16(&i[4], id);
    return dptest::ipv4(src, dst, 1, i);
  };
  // A datagram of `proto` between the ports with a valid sum: UDP-Lite
  // covering it whole, DCCP data with extended sequence numbers, SCTP one
  // DATA chunk (its CRC32c worked out here bit by bit).
  auto datagram = [](u32 src, u32 dst, u8 proto, u16 sp, u16 dp) {
    Bytes l4 = dptest::udp(sp, dp, proto == 132 ? 24 : 12);
    if (proto == 33) {
      l4[4] = 4;
      l4[5] = 0;
      l4[8] = (2 << 1) | 1;
    }
    if (proto == 132) {
      const u8 hdr[] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 20, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
      std::copy(hdr, hdr + sizeof hdr, l4.begin() + 4);
      u32 c = ~0u;
      for (u8 b : l4) {
        c ^= b;
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
      }
      c = ~c;
      for (int k = 0; k < 4; k++) l4[8 + k] = u8(c >> (8 * k));
    }
    Bytes p = dptest::ipv4(src, dst, proto, l4);
    if (proto != 132) {
      put_be16(&p[26], 0);
      const u32 len = u32(p.size() - 20);
      put_be16(&p[26], csum16(&p[20], len, dp_csum_partial(&p[12], 8, 0) + proto + len));
    }
    return p;
  };
  std::vector<Bytes> pkts;
  std::vector<std::string> want;  // ip.checksum.status|icmp.checksum.status|icmp.ident
  const Bytes o1 = through(false, echo(kH, kR, 8, 77)), o2 = through(false, echo(kH2, kR, 8, 77));
  ASSERT_FALSE(o1.empty());
  ASSERT_FALSE(o2.empty());
  const u16 i1 = get_be16(&o1[24]), i2 = get_be16(&o2[24]);
  EXPECT_NE(i1, i2);
  pkts.insert(pkts.end(), {o1, o2});
  want.insert(want.end(), {"1|1|" + std::to_string(i1), "1|1|" + std::to_string(i2)});
  for (u16 id : {i1, i2}) {
    const Bytes r = through(true, echo(kR, kM, 0, id));
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(get_be32(&r[16]), id == i1 ? kH : kH2);
    pkts.push_back(r);
    want.push_back("1|1|77");
  }
  {
    const size_t n = snd_.packets.size();
    dp_rcv_packet(dp, dptest::skb_of(echo(kR, kM, 8, 9)));
    ASSERT_EQ(snd_.packets.size(), n + 1);
    pkts.push_back(snd_.packets.back());
    want.push_back("1|1|9");
  }
  const Bytes trace = through(false, echo(kH, kR, 8, 300));
  const Bytes mid = {trace.begin(), trace.begin() + 28};
  Bytes te(8, 0);
  te[0] = 11;
  te.insert(te.end(), mid.begin(), mid.end());
  const Bytes te_in = through(true, dptest::ipv4(0x0A000001, kM, 1, te));
  ASSERT_FALSE(te_in.empty());
  pkts.push_back(te_in);
  want.push_back("1,1|1,2|300");  // the embedded request cut: its sum unverified
  const struct {
    const char* what;
    u8 proto;
    u16 hport, rport;
  } rows[] = {{"UDP-Lite", 136, 4400, 9400}, {"DCCP", 33, 4401, 9401}, {"SCTP", 132, 4402, 9402}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const Bytes sent = datagram(kH, kR, r.proto, r.hport, r.rport);
    const Bytes out = through(false, sent);
    ASSERT_FALSE(out.empty());
    const u16 mp = get_be16(&out[20]);
    const Bytes to_host = through(true, error_about(kR, kM, 3, 3, out));
    ASSERT_FALSE(to_host.empty());
    EXPECT_EQ(Bytes(to_host.begin() + 28, to_host.end()), sent);
    pkts.push_back(to_host);
    const Bytes in = through(true, datagram(kR, kM, r.proto, r.rport, mp));
    ASSERT_FALSE(in.empty());
    const Bytes from_host = through(false, error_about(kH, kR, 3, 3, in));
    ASSERT_FALSE(from_host.empty());
    EXPECT_EQ(get_be16(&from_host[48 + 2]), mp);
    pkts.push_back(from_host);
    want.insert(want.end(), {"1,1|1|", "1,1|1|"});
  }
  const auto lines = tshark_fields(tshark, pkts, "-e ip.checksum.status -e icmp.checksum.status -e icmp.ident");
  ASSERT_EQ(lines.size(), pkts.size()) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(lines[i].substr(0, lines[i].rfind('|')), want[i]) << i;
    EXPECT_EQ(lines[i].find("Warning"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find("Error"), std::string::npos) << lines[i];
  }
}

}  // namespace
}  // namespace nattest
