// A datapipe whose device end is a TUN in a namespace W of the test, for
// the IPv4 services against real peers without knoltd. The pipe's clock is
// the virtual clock, stepped a second at a time; after each step whatever W
// sent back is handed to the pipe. Needs root and /dev/net/tun (else the test
// is skipped); peers run in W, started and stopped by their PID, with their
// files in the test's directory.
#pragma once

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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "platform/testing/pcap_file.h"

namespace tunpipe {

using dptest::Bytes;

inline bool sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

inline const std::string g_id = "tp" + std::to_string(getpid() % 100000);

constexpr u32 kServer = 0xC0000201;  // 192.0.2.1 in W
constexpr u32 kOwn = 0xC0000202;     // 192.0.2.2, the pipe
const u8 kServer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kOwn6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// The host's TUN interface (its header clashes with the platform's own
// link-layer headers): the request that names the device, and its flags.
inline constexpr unsigned long kTunSetIff = 0x400454caUL;  // _IOW('T', 202, int) on this host
inline constexpr short kIffTun = 0x0001, kIffNoPi = 0x1000;

inline bool root_and_tun() { return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0; }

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
inline Wire* g_wire = nullptr;

inline void wire_out(void*, sk_buff* s) {
  if (g_wire) {
    g_wire->sent.push_back({ctimer_elapsedsecs(), Bytes(s->data, s->data + s->len)});
    if (write(g_wire->fd, s->data, s->len) < 0) ADD_FAILURE() << "tun write: " << strerror(errno);
  }
  kfree_skb(s);
}
inline void wire_drop(void*, sk_buff* s, u32) { kfree_skb(s); }
inline void host_out(void*, sk_buff* s) { kfree_skb(s); }

class TunPipeTest : public dptest::DpTest {
 public:
  // W, its end of the TUN (192.0.2.1/24, 2001:db8:53::1/64), and a raw-IP
  // pipe at 192.0.2.2 and 2001:db8:53::2 with these modules.
  void start(std::initializer_list<const char*> modules) {
    if (!root_and_tun()) GTEST_SKIP() << "needs root and /dev/net/tun";
    ns = g_id + "w";
    dev = g_id + "t";
    dir = platform::testing::temp_file("tunpipe");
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
    for (const char* m : modules) ASSERT_EQ(dp_add_module(dp, m), 0) << m;
    ASSERT_EQ(dp_create_complete(dp), 0);
    dp_setname(dp, "wan");
    dp_set_ipaddr(dp, cpu_to_be32(kOwn), cpu_to_be32(kOwn));
    dp_set_ipv6_gua(dp, kOwn6, nullptr);
    dp->ipv6_hoplimit = 64;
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
  // miniupnpd's side of W: its external veth ext0 (10.77.0.1/24 and
  // `ext6`, when given) and the nft chains it fills (its init script,
  // which would make them, needs a file Debian lacks).
  bool miniupnpd_ground(const std::string& ext6 = "") {
    if (!sh("ip -n " + ns + " link add ext0 type veth peer name ext1 && ip -n " + ns +
            " addr add 10.77.0.1/24 dev ext0" +
            (ext6.empty() ? std::string() : " && ip -n " + ns + " -6 addr add " + ext6 + " dev ext0 nodad") +
            " && ip -n " + ns + " link set ext0 up && ip -n " + ns + " link set ext1 up"))
      return false;
    write_file("chains.nft", "table inet filter {\n"
                             "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
                             "  chain miniupnpd { }\n"
                             "  chain prerouting { type nat hook prerouting priority -100; jump prerouting_miniupnpd; }\n"
                             "  chain postrouting { type nat hook postrouting priority 100; jump postrouting_miniupnpd; }\n"
                             "  chain prerouting_miniupnpd { }\n"
                             "  chain postrouting_miniupnpd { }\n"
                             "}\n");
    return sh("ip netns exec " + ns + " nft -f " + dir + "/chains.nft");
  }
  // W has a UDP socket bound to `port`, within about five seconds.
  bool udp_listening(u16 port) {
    for (int i = 0; i < 100; i++) {
      if (sh("ip netns exec " + ns + " ss -lun 2>/dev/null | grep -q ':" + std::to_string(port) + " '")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // One virtual second; then what W sends back within a short real wait
  // goes into the pipe.
  void step() {
    const size_t before = wire.sent.size();
    platform::advance(1000);
    const int wait_ms = wire.sent.size() > before ? answer_wait_ms : 0;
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

  // Without moving the clock: what W sends goes into the pipe until done()
  // holds, or max_ms of real time pass. For a peer whose answer is its own
  // to time (a router holding back its advertisements), so the pipe's
  // retries in virtual time do not outrun it.
  template <typename F>
  bool feed_until(F done, int max_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (!done()) {
      u8 buf[2048];
      const ssize_t n = read(wire.fd, buf, sizeof buf);
      if (n > 0) {
        wire.back.emplace_back(buf, buf + n);
        dp_rcv_packet(dp, dptest::skb_of(Bytes(buf, buf + n)));
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{wire.fd, POLLIN, 0};
      poll(&p, 1, int(left.count()));
    }
    return true;
  }

  // How long a step waits for W to answer what the pipe sent.
  int answer_wait_ms = 1500;
  std::string ns, dev, dir, skipped;
  Wire wire;
  Peer* peer = nullptr;
  datapipe* dp = nullptr;
};

}  // namespace tunpipe
