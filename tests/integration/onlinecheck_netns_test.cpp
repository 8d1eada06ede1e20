// The online check against real DNS servers: a raw-IP datapipe whose device
// end is a TUN in a namespace W of the test, where dnsmasq (then unbound)
// answers on the pipe's DNS server address. The pipe's clock is the virtual
// clock, stepped a second at a time; after each step whatever W sent back is
// handed to the pipe. dnsmasq and unbound are independent peers: their
// answers, and the kernel's port-unreachable errors once they are stopped,
// are what the check sees. tshark decodes the probes as they went out.
//
// This runs the module without knoltd: the core's commands and WAN wires
// that start it in knoltd are not part of it. Needs root and /dev/net/tun
// (else exit 77); a missing peer or tool skips, and fails under CI=true.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "ipv4/onlinecheck.h"
#include "platform/testing/pcap_file.h"

namespace {

using dptest::Bytes;

bool sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

const std::string g_id = "oc" + std::to_string(getpid() % 100000);

constexpr u32 kServer = 0xC0000201;  // 192.0.2.1 in W
constexpr u32 kOwn = 0xC0000202;     // 192.0.2.2, the pipe
const u8 kServer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kOwn6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// The host's TUN interface (its header clashes with the platform's own
// link-layer headers): the request that names the device, and its flags.
constexpr unsigned long kTunSetIff = 0x400454caUL;  // _IOW('T', 202, int) on this host
constexpr short kIffTun = 0x0001, kIffNoPi = 0x1000;

bool root_and_tun() { return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0; }

// A peer started in W, stopped by its PID.
struct Peer {
  pid_t pid = -1;
  Peer(const std::string& ns, const std::vector<std::string>& argv, const std::string& log) {
    pid = fork();
    if (pid == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<std::string> all = {"ip", "netns", "exec", ns};
      all.insert(all.end(), argv.begin(), argv.end());
      std::vector<char*> a;
      for (auto& s : all) a.push_back(s.data());
      a.push_back(nullptr);
      execvp("ip", a.data());
      _exit(127);
    }
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st;
    for (int i = 0; i < 100; i++) {
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    pid = -1;
  }
  ~Peer() { stop(); }
};

// The pipe's device end: writes to the TUN, keeps each probe with the
// virtual second it left at.
struct Wire {
  int fd = -1;
  std::vector<std::pair<u32, Bytes>> sent;
  std::vector<Bytes> back;  // what W sent, as read
};
Wire* g_wire = nullptr;

void wire_out(void*, sk_buff* s) {
  if (g_wire) {
    g_wire->sent.push_back({ctimer_elapsedsecs(), Bytes(s->data, s->data + s->len)});
    if (write(g_wire->fd, s->data, s->len) < 0) ADD_FAILURE() << "tun write: " << strerror(errno);
  }
  kfree_skb(s);
}
void wire_drop(void*, sk_buff* s, u32) { kfree_skb(s); }
void host_out(void*, sk_buff* s) { kfree_skb(s); }

class OnlineCheckNetns : public dptest::DpTest {
 public:
  void SetUp() override {
    DpTest::SetUp();
    if (!root_and_tun()) GTEST_SKIP() << "needs root and /dev/net/tun";
    ns = g_id + "w";
    dev = g_id + "t";
    dir = platform::testing::temp_file("onlinecheck_netns");
    mkdir(dir.c_str(), 0755);
    ASSERT_TRUE(sh("ip netns add " + ns + " && ip -n " + ns + " link set lo up"));
    wire.fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
    ASSERT_GE(wire.fd, 0);
    ifreq ifr{};
    ifr.ifr_flags = kIffTun | kIffNoPi;
    strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(wire.fd, kTunSetIff, &ifr), 0) << strerror(errno);
    ASSERT_TRUE(sh("ip link set " + dev + " netns " + ns));
    ASSERT_TRUE(sh("ip -n " + ns + " addr add 192.0.2.1/24 dev " + dev + " && ip -n " + ns + " -6 addr add " +
                   "2001:db8:53::1/64 dev " + dev + " nodad && ip -n " + ns + " link set " + dev + " up"));
    g_wire = &wire;
    dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, wire_out, wire_drop, nullptr, nullptr, host_out, wire_drop,
                   nullptr);
    ASSERT_NE(dp, nullptr);
    ASSERT_EQ(dp_add_module(dp, "onlinecheck4"), 0);
    ASSERT_EQ(dp_add_module(dp, "onlinecheck6"), 0);
    ASSERT_EQ(dp_create_complete(dp), 0);
    dp_setname(dp, "wan");
    dp_set_ipaddr(dp, cpu_to_be32(kOwn), cpu_to_be32(kOwn));
    dp_set_ipv6_gua(dp, kOwn6, nullptr);
    dp->ipv6_hoplimit = 64;
    dp_onlinecheck_set_status_cb(dp, status_cb, this);
  }
  void TearDown() override {
    if (peer) peer->stop();
    delete peer;
    g_wire = nullptr;
    if (dp) dp_destroy(dp);
    if (wire.fd >= 0) close(wire.fd);
    if (!ns.empty()) sh("ip netns del " + ns + " 2>/dev/null");
    if (!dir.empty()) sh("rm -rf " + dir);
    DpTest::TearDown();
  }
  static void status_cb(datapipe*, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    auto* t = static_cast<OnlineCheckNetns*>(arg);
    t->reports.push_back({ctimer_elapsedsecs(), onlinecheck_status2str(va_arg(ap, u32))});
    va_end(ap);
  }
  // Skips, or fails under CI=true, without the program.
  bool have(const char* tool) {
    if (!platform::testing::find_tool(tool).empty()) return true;
    const char* ci = getenv("CI");
    if (ci && strcmp(ci, "true") == 0) {
      ADD_FAILURE() << tool << " missing";
    } else {
      skipped = std::string(tool) + " missing";
    }
    return false;
  }
  void write_file(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; }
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
  // One virtual second; then what W sends back within a short real wait
  // goes into the pipe.
  void step() {
    const size_t before = wire.sent.size();
    platform::advance(1000);
    const int wait_ms = wire.sent.size() > before ? 1500 : 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    size_t answers = 0;
    for (;;) {
      u8 buf[2048];
      const ssize_t n = read(wire.fd, buf, sizeof buf);
      if (n > 0) {
        wire.back.emplace_back(buf, buf + n);
        dp_rcv_packet(dp, dptest::skb_of(Bytes(buf, buf + n)));
        answers++;
        if (answers >= wire.sent.size() - before) continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || answers >= wire.sent.size() - before) break;
      pollfd p{wire.fd, POLLIN, 0};
      poll(&p, 1, int(left.count()));
    }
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

  std::string ns, dev, dir, skipped;
  Wire wire;
  Peer* peer = nullptr;
  datapipe* dp = nullptr;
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
