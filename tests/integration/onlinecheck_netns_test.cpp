// The online check against real DNS servers: dnsmasq (then unbound) in the
// namespace W answers the pipe's probes on its DNS server address over the
// TUN (tun_pipe_testing.h). Their answers, and the kernel's port-unreachable
// errors once they are stopped, are what the check sees; tshark decodes the
// probes as they went out.
//
// This runs the module without knoltd: the core's commands and WAN wires
// that start it in knoltd are not part of it. A missing peer or tool skips,
// and fails under CI=true.
#include <cstdarg>

#include "ipv4/onlinecheck.h"
#include "tun_pipe_testing.h"

namespace {

using dptest::Bytes;
using namespace tunpipe;

class OnlineCheckNetns : public TunPipeTest {
 public:
  void SetUp() override {
    DpTest::SetUp();
    start({"onlinecheck4", "onlinecheck6"});
    if (dp) dp_onlinecheck_set_status_cb(dp, status_cb, this);
  }
  static void status_cb(datapipe*, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    auto* t = static_cast<OnlineCheckNetns*>(arg);
    t->reports.push_back({ctimer_elapsedsecs(), onlinecheck_status2str(va_arg(ap, u32))});
    va_end(ap);
  }
  void start_dnsmasq() {
    write_file("hosts", "127.0.0.1 localhost\n::1 localhost\n");
    peer = new Peer(ns,
                    {"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                     "--addn-hosts=" + dir + "/hosts", "--listen-address=192.0.2.1,2001:db8:53::1",
                     "--bind-interfaces", "--user=root", "--pid-file=" + dir + "/dnsmasq.pid", "--log-queries",
                     "--log-facility=" + dir + "/dnsmasq.queries"},
                    dir + "/dnsmasq.log");
  }
  void start_unbound() {
    write_file("unbound.conf", "server:\n  interface: 192.0.2.1\n  port: 53\n  access-control: 0.0.0.0/0 allow\n"
                               "  username: \"\"\n  chroot: \"\"\n  directory: \"" + dir + "\"\n"
                               "  pidfile: \"" + dir + "/unbound.pid\"\n  logfile: \"" + dir + "/unbound.log\"\n"
                               "  use-syslog: no\n  do-daemonize: no\n  do-ip6: no\n"
                               "  module-config: \"iterator\"\n");
    peer = new Peer(ns, {"unbound", "-d", "-c", dir + "/unbound.conf"}, dir + "/unbound.out");
  }
  // The server listens (UDP 53 on the address).
  bool listening(const std::string& addr) {
    for (int i = 0; i < 250; i++) {
      if (sh("ip netns exec " + ns + " ss -Hlun 2>/dev/null | grep -q '" + addr + ":53 '")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string status() {
    std::string out;
    onlinecheck_procfs_show_status(dp_module_get(dp, "onlinecheck4"), platform::testing::print_to_string, &out);
    return out;
  }
  bool went_online(u32 secs) {
    for (u32 i = 0; i < secs; i++) {
      step();
      if (!reports.empty() && reports.back().second == "online") return true;
    }
    return false;
  }
  // Probes (UDP to 53) sent from `from` on, by second relative to `t0`.
  std::vector<u32> probe_times(size_t from, u32 t0) {
    std::vector<u32> t;
    for (size_t i = from; i < wire.sent.size(); i++) t.push_back(wire.sent[i].first - t0);
    return t;
  }
  void tshark_checks_probes() {
    const std::string tshark = platform::testing::find_tool("tshark");
    REQUIRE_TOOL(!tshark.empty(), "tshark");
    platform::testing::PcapFile pcap(platform::testing::kPcapRawIp);
    for (auto& [t, f] : wire.sent) pcap.add(f);
    for (auto& f : wire.back) pcap.add(f);
    const std::string path = dir + "/wire.pcap";
    ASSERT_TRUE(pcap.write(path));
    const auto lines = platform::testing::run_lines(
        tshark + " -r " + path + " -o udp.check_checksum:TRUE -T fields -E separator=, -e udp.srcport "
                 "-e udp.dstport -e udp.checksum.status -e dns.flags.response -e dns.flags.recdesired "
                 "-e dns.qry.name -e dns.qry.type -e dns.qry.class -e dns.a -Y dns");
    size_t queries = 0, answers = 0;
    for (const std::string& l : lines) {
      std::vector<std::string> f;
      size_t p = 0, q;
      while ((q = l.find(',', p)) != std::string::npos) {
        f.push_back(l.substr(p, q - p));
        p = q + 1;
      }
      f.push_back(l.substr(p));
      ASSERT_GE(f.size(), 9u) << l;
      EXPECT_EQ(f[5], "localhost") << l;
      EXPECT_EQ(f[6], "1") << l;
      EXPECT_EQ(f[7], "0x0001") << l;
      if (f[3] == "0") {
        queries++;
        EXPECT_EQ(f[1], "53");
        EXPECT_GE(std::stoi(f[0]), 50000);
        EXPECT_LE(std::stoi(f[0]), 58191);
        EXPECT_EQ(f[2], "1");  // checksum good
        EXPECT_EQ(f[4], "1");  // recursion desired
      } else {
        answers++;
        EXPECT_EQ(f[0], "53");
        EXPECT_EQ(f[8], "127.0.0.1");
      }
    }
    EXPECT_GE(queries, 4u);
    EXPECT_GE(answers, 1u);
  }

  std::vector<std::pair<u32, std::string>> reports;
};

onlinecheckcfg walkthrough_config() {
  onlinecheckcfg c{};
  c.offlinemode = onlinecheck_offlinemode_auto;
  c.checkmode = onlinecheck_checkmode_interval;
  c.check_interval = 5;
  c.timeoutbase = 1;
  c.nretry = 2;
  c.disconnect_when_offline = 1;
  c.dnsserver4_mode = onlinecheck_use_provider_dnsserver;
  c.dnsserver6_mode = onlinecheck_use_provider_dnsserver;
  return c;
}

// Online with the server up; with it stopped, the next check's sweeps go out
// at 0, 5 and 7 s and the pipe is offline at 11 s, its IPv4 chain
// disconnected.
void online_then_offline(OnlineCheckNetns* t, bool unbound) {
  const onlinecheckcfg c = walkthrough_config();
  ASSERT_EQ(dp_onlinecheck_set_config(t->dp, &c), 0);
  dp_set_ipv4_dnsservers(t->dp, cpu_to_be32(kServer), be32{});
  dpmodchain_connected(&t->dp->ipv4chain);
  ASSERT_FALSE(t->reports.empty());
  EXPECT_EQ(t->reports.back().second, "connected");
  ASSERT_TRUE(t->went_online(12)) << "no answer from " << (unbound ? "unbound" : "dnsmasq");
  EXPECT_NE(t->status().find("dnsserver        : 192.0.2.1 1 requests, 1 replies, best\n"), std::string::npos)
      << t->status();
  EXPECT_NE(t->status().find("status           : online\n"), std::string::npos);

  t->peer->stop();
  const size_t from = t->wire.sent.size();
  const u32 answered = t->reports.back().first;
  for (int i = 0; i < 20 && t->reports.back().second != "disconnected"; i++) t->step();
  const u32 first = t->wire.sent.size() > from ? t->wire.sent[from].first : 0;
  EXPECT_EQ(first - answered, 5u);  // the next check, an interval after the answer
  EXPECT_EQ(t->probe_times(from, first), (std::vector<u32>{0, 5, 7}));
  ASSERT_GE(t->reports.size(), 2u);
  const auto& off = t->reports[t->reports.size() - 2];
  EXPECT_EQ(off.second, "offline");
  EXPECT_EQ(off.first - first, 11u);
  EXPECT_EQ(t->reports.back().second, "disconnected");
  EXPECT_EQ(t->dp->ipv4chain.connstatus, u32(DP_CONN_DISCONNECTED));
  // The server's absence was told by the kernel in W: port unreachable,
  // which counts neither as traffic nor as an answer.
  size_t unreachable = 0;
  for (const Bytes& b : t->wire.back)
    if (b.size() >= 22 && b[9] == 1 && b[20] == 3) unreachable++;
  EXPECT_GE(unreachable, 1u);
}

TEST_F(OnlineCheckNetns, DnsmasqOnlineThenOffline) {
  if (!have("dnsmasq") || !have("ss")) GTEST_SKIP() << skipped;
  start_dnsmasq();
  ASSERT_TRUE(listening("192.0.2.1"));
  online_then_offline(this, false);
  tshark_checks_probes();
}

TEST_F(OnlineCheckNetns, UnboundOnlineThenOffline) {
  if (!have("unbound") || !have("ss")) GTEST_SKIP() << skipped;
  start_unbound();
  ASSERT_TRUE(listening("192.0.2.1"));
  online_then_offline(this, true);
  tshark_checks_probes();
}

TEST_F(OnlineCheckNetns, Ipv6ProbeToDnsmasqOnline) {
  if (!have("dnsmasq") || !have("ss")) GTEST_SKIP() << skipped;
  start_dnsmasq();
  ASSERT_TRUE(listening("\\[2001:db8:53::1\\]"));
  memcpy(dp->ipv6.ra_dns[0], kServer6, 16);
  const onlinecheckcfg c = walkthrough_config();
  ASSERT_EQ(dp_onlinecheck_set_config(dp, &c), 0);
  dpmodchain_connected(&dp->ipv6chain);
  ASSERT_TRUE(went_online(12));
  ASSERT_FALSE(wire.sent.empty());
  const Bytes& p = wire.sent[0].second;
  EXPECT_EQ(p[0] >> 4, 6);
  EXPECT_EQ(p[7], 64);
  EXPECT_NE(status().find("dnsserver        : 2001:db8:53::1 1 requests, 1 replies, best\n"), std::string::npos)
      << status();
}

}  // namespace
