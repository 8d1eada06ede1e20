// Pre-connection DNS: which queries pass, which are dropped and why, who is
// told, and the static answers, read back by tshark.
#include <unistd.h>

#include <cstring>
#include <string>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dppkt_testing.h"
#include "ipv4/ipv4_ops.h"
#include "platform/testing/pcap_file.h"

using dptest::DpTest;
using namespace dppkt;

namespace {

// Turns dotted text into DNS wire form, each label behind its length byte and a zero byte at the
// end: "a.b" becomes 1 'a' 1 'b' 0. The result is two bytes longer than text without a trailing
// dot, a relation the size limits tested below rest on. Label lengths are not checked here.
Bytes wire_name(const std::string& dotted) {
  Bytes n;
  size_t i = 0;
  while (i < dotted.size()) {
    size_t j = dotted.find('.', i);
    if (j == std::string::npos) j = dotted.size();
    n.push_back(u8(j - i));
    n.insert(n.end(), dotted.begin() + long(i), dotted.begin() + long(j));
    i = j + 1;
  }
  n.push_back(0);
  return n;
}
// The header is always 12 bytes, so the question name starts at message offset 12; the compression
// pointers in the tests count on that. `qd` and `ar` only fill the count fields: the caller must
// make them match `name` and `extra`, or mismatch them on purpose.
Bytes dns_query(const Bytes& name, u16 type, u16 cls = 1, u16 flags = 0x0100, u16 qd = 1, const Bytes& extra = {},
                u16 ar = 0) {
  Bytes m = {0xab, 0xcd, u8(flags >> 8), u8(flags), u8(qd >> 8), u8(qd), 0, 0, 0, 0, u8(ar >> 8), u8(ar)};
  m.insert(m.end(), name.begin(), name.end());
  m.insert(m.end(), {u8(type >> 8), u8(type), u8(cls >> 8), u8(cls)});
  m.insert(m.end(), extra.begin(), extra.end());
  return m;
}
Bytes udp53(const Bytes& dns) {
  Bytes u = udp(40000, 53, 0);
  u.insert(u.end(), dns.begin(), dns.end());
  // The header was built for an empty payload, so its length field must be rewritten once the DNS
  // message is appended.
  put_be16(&u[4], u16(u.size()));
  return u;
}
Bytes v4q(const Bytes& dns) { return ipv4({.proto = 17, .payload = udp53(dns)}); }
Bytes q4(const std::string& name, u16 type = 1) { return v4q(dns_query(wire_name(name), type)); }

class DnspreconnTest : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dnspreconn", "ip6_dnspreconn"});
    ASSERT_NE(dp, nullptr);
  }
  // Runs even when the assertion in SetUp failed, hence the null test.
  void TearDown() override {
    if (dp) dp_destroy(dp);
    DpTest::TearDown();
  }
  // Returns the events of this one packet, send side first: "snd" is passed on, "snddrop:N" is
  // dropped with reason N, "rcv" is an answer turned back to the asker. The logs are cleared on
  // entry, so `rcv_.packets` and `rcv_.drops` afterwards belong to the last packet sent.
  std::string send(const Bytes& p, int iif = 3) {
    snd_.events.clear();
    rcv_.events.clear();
    rcv_.packets.clear();
    sk_buff* skb = packet(p);
    skb->skb_iif = iif;
    dp_snd_packet(dp, skb);
    std::string out;
    for (auto& e : snd_.events) out += e;
    for (auto& e : rcv_.events) out += e;
    return out;
  }
  datapipe* dp = nullptr;
};

// The callbacks are plain functions without a fixture, so they record here. It outlives a test and
// must be cleared before use; the "6:" prefix shows which callback ran.
std::vector<std::string> g_told;
void told4(be32, be32, const char* name, void*) { g_told.push_back(name); }
void told6(const u8*, const u8*, const char* name, void*) { g_told.push_back(std::string("6:") + name); }

TEST_F(DnspreconnTest, FilterTable) {
  ASSERT_EQ(dp_set_domain_filter(dp, "corp.example"), 0);
  ASSERT_EQ(dp_set_dns_filter_for_active_directory(dp, 1), 0);
  Bytes self = dns_query({0xc0, 12}, 1);  // a pointer to itself
  // Offset 12 points to 14 and offset 14 back to 12, so a parser that follows pointers without a
  // bound would never finish.
  Bytes loop = dns_query({0xc0, 14, 0xc0, 12}, 1);
  Bytes label64 = {64};
  // One length byte plus 64 letters, one letter more than a DNS label may have.
  label64.resize(65, 'a');
  label64.push_back(0);
  Bytes longname;
  // Each label of 60 is legal by itself; only the total, 5 * 61 + 1 = 306 bytes, breaks the
  // 255-byte limit.
  for (int i = 0; i < 5; i++) {
    longname.push_back(60);
    longname.resize(longname.size() + 60, 'b');
  }
  longname.push_back(0);
  struct Case {
    const char* name;
    Bytes in;
    const char* want;
  } cases[] = {
      {"plain A", q4("www.example.org"), "snd"},
      {"domain", q4("corp.example"), "snddrop:55"},
      {"subdomain, any case", q4("Host.CORP.Example"), "snddrop:55"},
      {"bare suffix passes", q4("xcorp.example"), "snd"},
      {"SOA", q4("example.org", 6), "snddrop:54"},
      {"ANY", q4("example.org", 255), "snddrop:54"},
      {"root", v4q(dns_query({0}, 2)), "snddrop:54"},
      {"response passes", v4q(dns_query(wire_name("corp.example"), 1, 1, 0x8180)), "snd"},
      {"other opcode passes", v4q(dns_query(wire_name("corp.example"), 1, 1, 0x2800)), "snd"},
      {"empty question", v4q(Bytes{0xab, 0xcd, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "snddrop:53"},
      {"11-byte header", v4q(Bytes{0xab, 0xcd, 1, 0, 0, 1, 0, 0, 0, 0, 0}), "snddrop:53"},
      {"pointer to itself", v4q(self), "snddrop:53"},
      {"two pointers to each other", v4q(loop), "snddrop:53"},
      {"label of 64", v4q(dns_query(label64, 1)), "snddrop:53"},
      {"name over 255", v4q(dns_query(longname, 1)), "snddrop:53"},
      {"name past the packet", v4q(Bytes{0xab, 0xcd, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'a'}), "snddrop:53"},
      {"not port 53", ipv4({.proto = 17, .payload = udp(40000, 54, 20)}), "snd"},
  };
  // Both filters stay on for the whole table, so a case expecting "snd" shows that neither catches
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(c.in), c.want);
  }
}

TEST_F(DnspreconnTest, NotifyAndIpv6) {
  ASSERT_EQ(dp_set_dnspreconn_dns_query_notify_v4_cb(dp, told4, nullptr), 0);
  ASSERT_EQ(dp_set_dnspreconn_dns_query_notify_v6_cb(dp, told6, nullptr), 0);
  ASSERT_EQ(dp_set_domain_filter(dp, "corp.example"), 0);
  g_told.clear();
  EXPECT_EQ(send(q4("a.b")), "snd");
  // The router's own query: filtered, not reported.
  EXPECT_EQ(send(q4("x.corp.example"), 0), "snddrop:55");
  EXPECT_EQ(send(ipv6(17, udp53(dns_query(wire_name("v6.corp.example"), 28)))), "snddrop:55");
  // Behind an extension header the query is not looked at.
  EXPECT_EQ(send(ipv6(0, cat({ext8(17), udp53(dns_query(wire_name("v6.corp.example"), 28))}))), "snd");
  // Four queries were sent and two are reported. The IPv6 one is there although it was dropped:
  // the filter does not suppress the report. This check must precede the next query, which would
  // add a name.
  EXPECT_EQ(g_told, (std::vector<std::string>{"a.b", "6:v6.corp.example"}));
  // Static entries are IPv4's only: the IPv6 instance passes such queries.
  ASSERT_EQ(dp_add_static_dnsentry(dp, "v6.test", cpu_to_be32(0xc0000250)), 0);
  EXPECT_EQ(send(ipv6(17, udp53(dns_query(wire_name("v6.test"), 1)))), "snd");
  ASSERT_EQ(dp_set_dnspreconn_dns_query_notify_v4_cb(dp, nullptr, nullptr), 0);
  ASSERT_EQ(dp_set_dnspreconn_dns_query_notify_v6_cb(dp, nullptr, nullptr), 0);
}

TEST_F(DnspreconnTest, StaticAnswersReadByTshark) {
  ASSERT_EQ(dp_add_static_dnsentry(dp, "nas.home", cpu_to_be32(0xc0a80105)), 0);
  std::vector<Bytes> answers;
  // A lambda returning a value cannot use ASSERT, so a missing answer yields empty bytes and shows
  // up later as a wrong line count.
  auto answer_of = [&](const Bytes& q) {
    EXPECT_EQ(send(q), "rcv");
    if (rcv_.packets.empty()) return Bytes{};
    answers.push_back(rcv_.packets.back());
    return rcv_.packets.back();
  };
  const Bytes a = answer_of(q4("nas.home"));
  const Bytes ptr = answer_of(q4("5.1.168.192.in-addr.arpa", 12));
  // A query with an OPT record: the answer follows the question, no OPT.
  const Bytes opt = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};
  const Bytes withopt = answer_of(v4q(dns_query(wire_name("nas.home"), 1, 1, 0x0100, 1, opt, 1)));
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(send(q4("NAS.home")), "snd");  // names compare exactly
  EXPECT_EQ(send(q4("6.1.168.192.in-addr.arpa", 12)), "snd");
  EXPECT_EQ(send(q4("nas.home", 28)), "snd");

  platform::testing::PcapFile f(platform::testing::kPcapRawIp);
  for (const Bytes& p : answers) f.add(p);
  const std::string path = platform::testing::temp_file("dnspreconn");
  ASSERT_TRUE(f.write(path));
  REQUIRE_TOOL(access("/usr/bin/tshark", X_OK) == 0, "tshark");
  // Checksum validation is switched on explicitly, since the status columns read 1 (good) only
  // when tshark verifies them.
  const auto lines = platform::testing::run_lines(
      "/usr/bin/tshark -n -r '" + path +
      "' -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields -e ip.src -e ip.dst -e ip.checksum.status "
      "-e udp.checksum.status -e dns.flags.authoritative -e dns.flags.recavail -e dns.count.answers "
      "-e dns.count.add_rr -e dns.resp.ttl -e dns.a -e dns.ptr.domain_name -e _ws.expert");
  ASSERT_EQ(lines.size(), 3u) << path;
  // Reached only when the line count was right; otherwise the capture stays on disk for inspection
  // at the printed path.
  unlink(path.c_str());
  // The last column is tshark's expert info; empty means it found nothing to complain about.
  EXPECT_EQ(lines[0], "192.0.2.7\t10.0.0.2\t1\t1\t1\t1\t1\t0\t10\t192.168.1.5\t\t");
  EXPECT_EQ(lines[1], "192.0.2.7\t10.0.0.2\t1\t1\t1\t1\t1\t0\t10\t\tnas.home\t");
  EXPECT_EQ(lines[2], "192.0.2.7\t10.0.0.2\t1\t1\t1\t1\t1\t0\t10\t192.168.1.5\t\t");
  // A copied OPT record would make this answer 11 bytes longer.
  EXPECT_EQ(withopt.size(), a.size());
}

TEST_F(DnspreconnTest, AnswerPast512BytesIsDropped) {
  // A PTR name near the limit: its answer does not fit 512 bytes.
  std::string big;
  for (int i = 0; i < 3; i++) big += std::string(60, 'n') + ".";
  // 3 * 61 + 50 = 233 characters, which is 235 bytes on the wire.
  big += std::string(50, 'n');
  ASSERT_EQ(dp_add_static_dnsentry(dp, big.c_str(), cpu_to_be32(0x0a000001)), 0);
  std::string q = "1.0.0.10.";
  for (int i = 0; i < 3; i++) q += std::string(60, 'r') + ".";
  q += std::string(61, 'r');  // 255 wire bytes, the longest name
  // Question 271 bytes, answer record 12 + a 235-byte name: 518.
  EXPECT_EQ(send(v4q(dns_query(wire_name(q), 12))), "rcvdrop:56");
  EXPECT_EQ(rcv_.drops, std::vector<u32>{56});
  // Records after the question go, so a long query still gets its answer.
  Bytes junk(600, 0);
  // The query is 12 + 26 + 4 + 600 = 642 bytes, already past 512, but its answer is only 42 + 12 +
  // 3 = 57 once the junk is cut.
  const Bytes over = v4q(dns_query(wire_name("5.1.168.192.in-addr.arpa"), 12, 1, 0x0100, 1, junk, 0));
  ASSERT_EQ(dp_add_static_dnsentry(dp, "h", cpu_to_be32(0xc0a80105)), 0);
  EXPECT_EQ(send(over), "rcv");  // the junk goes, the answer fits
}

TEST_F(DnspreconnTest, SettersNeedTheModule) {
  datapipe* bare = pipe(DP_PKTTYPE_RAWIP, 0, {});
  EXPECT_EQ(dp_set_domain_filter(bare, "x"), -1);
  EXPECT_EQ(count_lines("dp_set_domain_filter: no dnspreconn module in this pipe"), 1u);
  EXPECT_EQ(dp_add_static_dnsentry(bare, "x", be32{}), -1);
  EXPECT_EQ(count_lines("dp_add_static_dnsentry: no dnspreconn module in this pipe"), 1u);
  EXPECT_EQ(dp_set_dns_filter_for_active_directory(bare, 1), 0);
  // TearDown destroys only `dp`, so this pipe is released here; the checks above are EXPECTs, so a
  // failure still reaches this line.
  dp_destroy(bare);
}

}  // namespace
