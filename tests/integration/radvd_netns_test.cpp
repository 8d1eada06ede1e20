// The router-advertisement sender against rdisc6: a raw-IP pipe with
// "ip6_radvd" enabled, its device end a TUN in the namespace W
// (tun_pipe_testing.h). rdisc6 in W solicits; the pipe answers at once by
// unicast to the solicitation's source, and rdisc6 shows what the answer
// carries (hop limit, the M flag, high preference, lifetime, MTU, the DNS
// servers) as coming from the pipe's link-local address. Disabled, the
// solicitation goes to the host and rdisc6 hears nothing.
//
// This runs the module without knoltd: nothing in the system enables it.
#include <atomic>
#include <thread>

#include "ipv6/ip6_radvd.h"
#include "tun_pipe_testing.h"

namespace {

using dptest::Bytes;
using namespace tunpipe;

const u8 kLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0x01};
const u8 kDns1[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x35};
const u8 kDns2[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x36};

class RadvdNetns : public TunPipeTest {
 public:
  void SetUp() override {
    DpTest::SetUp();
    start({"ip6_radvd"});
    if (!dp) return;
    dp_set_ipv6_linklocal(dp, kLinkLocal, nullptr);
    dp_call_notifier(dp, DP_EVENT_IPV6 | DP_EVENT_READY_TO_SEND);
  }
  // rdisc6 in W, while what W sends is handed to the pipe: its output.
  std::vector<std::string> rdisc6() {
    std::atomic<bool> done{false};
    std::vector<std::string> out;
    std::thread t([&] {
      out = platform::testing::run_lines("ip netns exec " + ns + " rdisc6 -1 -w 1500 -r 3 " + dev + " 2>&1");
      done = true;
    });
    while (!done.load()) {
      pollfd p{wire.fd, POLLIN, 0};
      poll(&p, 1, 20);
      u8 buf[2048];
      for (ssize_t n; (n = read(wire.fd, buf, sizeof buf)) > 0;) {
        wire.back.emplace_back(buf, buf + n);
        dp_rcv_packet(dp, dptest::skb_of(Bytes(buf, buf + n)));
      }
    }
    t.join();
    return out;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& what) {
    for (const auto& l : lines)
      if (l.find(what) != std::string::npos) return true;
    return false;
  }
};

TEST_F(RadvdNetns, Rdisc6GetsAUnicastAnswer) {
  if (!dp) return;
  if (!have("rdisc6")) GTEST_SKIP() << skipped;
  ASSERT_EQ(dp_ip6_radvd_set_mtu(dp, 1480), 0);
  ASSERT_EQ(dp_ip6_radvd_dns_got_begin(dp, 0), 0);
  ASSERT_EQ(dp_ip6_radvd_dnsserver(dp, kDns1, 0), 0);
  ASSERT_EQ(dp_ip6_radvd_dnsserver(dp, kDns2, 0), 0);
  ASSERT_EQ(dp_ip6_radvd_dns_got_commit(dp, 0), 0);
  ASSERT_EQ(dp_ip6_radvd_enable(dp, 1), 0);
  const size_t unsolicited = wire.sent.size();
  ASSERT_EQ(unsolicited, 1u);  // enabling while ready sends one at once
  const auto out = rdisc6();
  std::string text;
  for (const auto& l : out) text += l + "\n";
  EXPECT_TRUE(has(out, "Hop limit                 :          255")) << text;
  EXPECT_TRUE(has(out, "Stateful address conf.    :          Yes")) << text;
  EXPECT_TRUE(has(out, "Stateful other conf.      :           No")) << text;
  EXPECT_TRUE(has(out, "Router preference         :         high")) << text;
  EXPECT_TRUE(has(out, "Router lifetime           :         5400")) << text;
  EXPECT_TRUE(has(out, "MTU                      :         1480")) << text;
  EXPECT_TRUE(has(out, "Recursive DNS server     : 2001:db8:53::35")) << text;
  EXPECT_TRUE(has(out, "Recursive DNS server     : 2001:db8:53::36")) << text;
  EXPECT_TRUE(has(out, "from fe80::a01")) << text;
  // The answer went to the solicitation's own source, not to all nodes.
  const Bytes* rs = nullptr;
  for (const Bytes& b : wire.back)
    if (b.size() >= 48 && (b[0] >> 4) == 6 && b[6] == 58 && b[40] == 133) rs = &b;
  ASSERT_NE(rs, nullptr) << text;
  ASSERT_GT(wire.sent.size(), unsolicited);
  const Bytes& ra = wire.sent[unsolicited].second;
  ASSERT_GE(ra.size(), 56u);
  EXPECT_EQ(ra[40], 134);
  EXPECT_EQ(Bytes(ra.begin() + 24, ra.begin() + 40), Bytes(rs->begin() + 8, rs->begin() + 24));
}

TEST_F(RadvdNetns, DisabledRdisc6HearsNothing) {
  if (!dp) return;
  if (!have("rdisc6")) GTEST_SKIP() << skipped;
  const auto out = rdisc6();
  EXPECT_TRUE(wire.sent.empty());
  EXPECT_FALSE(has(out, "Hop limit"));
  EXPECT_TRUE(has(out, "No response")) << out.size();
}

}  // namespace
