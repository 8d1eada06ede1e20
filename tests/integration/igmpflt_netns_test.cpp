// The IGMP send filter against Linux's own IGMP, in-process: a raw-IP pipe
// holding "igmpflt" between two TUN wires, its host side in namespace L and
// its device side in namespace W. L's kernel joins 224.0.0.9, 239.1.1.1 and
// 239.2.2.2 with force_igmp_version 2, then 3, and answers a general query
// sent from W with one IGMPv3 report of three records; tshark in W shows
// what the list let through. Needs root and /dev/net/tun (else exit 77).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "host/wires.h"
#include "ipv4/ipv4_ops.h"
#include "platform/slab.h"
#include "platform/testing/pcap_file.h"
#include "platform/time.h"

namespace {

using knoltwires::Bytes;

// Prefix for the namespace and device names of this run. main sets it from the process ID before
// the tests start, so parallel runs rarely collide.
std::string g_id;

// True only when the shell ran and the command exited with 0.
bool sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

// Owns one network namespace for the length of a scope. Its objects must outlive the wires and
// processes placed in it.
struct Ns {
  std::string name;
  explicit Ns(const std::string& tag) : name(g_id + tag) {
    sh("ip netns add " + name + " && ip -n " + name + " link set lo up");
  }
  ~Ns() { sh("ip netns del " + name + " 2>/dev/null"); }
  // Only builds the command line; the caller runs it through sh() or Proc.
  std::string exec(const std::string& cmd) const { return "ip netns exec " + name + " " + cmd; }
};

// A peer process, bounded by `timeout` and stopped by its PID.
struct Proc {
  pid_t pid = -1;
  explicit Proc(const std::string& cmd) {
    pid = fork();
    if (pid == 0) {
      // The child leads its own process group, so that kill(-pid) in stop() and the destructor
      // reaches the shell and what it started.
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
      _exit(127);
    }
  }
  int wait() {
    int st = 0;
    // Once reaped, pid becomes -1, which keeps a later stop() or the destructor from signalling a
    // PID the system may have reused.
    if (pid > 0 && waitpid(pid, &st, 0) == pid) pid = -1;
    // A child ended by a signal has no exit status and gives -1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  void stop() {
    if (pid > 0) {
      kill(-pid, SIGINT);
      wait();
    }
  }
  ~Proc() {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      wait();
    }
  }
};

// The pipe that the pump feeds. run() sets it before the pump thread starts and clears it after
// the join; while it is null, the pump discards the packets it reads.
std::atomic<datapipe*> g_pipe{nullptr};
std::string g_lan, g_wan;

// The pipe's output callbacks own the buffer they get: the bytes are copied for the wire, then the
// buffer is freed here.
void to_wan(void*, sk_buff* s) {
  knoltwires::netdev_send(g_wan, Bytes(s->data, s->data + s->len), false, 0, 0);
  kfree_skb(s);
}
void to_lan(void*, sk_buff* s) {
  knoltwires::netdev_send(g_lan, Bytes(s->data, s->data + s->len), false, 0, 0);
  kfree_skb(s);
}
void dropped(void*, sk_buff* s, u32) { kfree_skb(s); }

sk_buff* skb_of(const Bytes& b) {
  sk_buff* s = alloc_skb(unsigned(b.size()), GFP_ATOMIC);
  // skb_put extends the empty buffer by the packet's length and returns where the bytes go.
  memcpy(skb_put(s, unsigned(b.size())), b.data(), b.size());
  return s;
}

// Moves what each TUN hands in through the pipe, host side in send
// direction, device side in receive direction.
void pump(std::atomic<bool>* stop) {
  while (!stop->load()) {
    std::vector<Bytes> lan, wan;
    knoltwires::netdev_recv(g_lan, &lan);
    knoltwires::netdev_recv(g_wan, &wan);
    datapipe* dp = g_pipe.load();
    for (const Bytes& b : lan)
      if (dp && !b.empty()) dp_snd_packet(dp, skb_of(b));
    for (const Bytes& b : wan)
      if (dp && !b.empty()) dp_rcv_packet(dp, skb_of(b));
    // Polling every 5 ms adds little delay compared with the query's response time of 1 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// L's joiner: holds the three groups on its TUN for `secs` seconds.
std::string joiner(int secs) {
  // The script sits in double quotes for the shell, so its Python strings use single quotes. When
  // it exits, its socket closes and the kernel leaves the groups; those are the leaves the tests
  // count. The timeout is five seconds longer than the hold, so it ends only a hung script.
  return "timeout " + std::to_string(secs + 5) +
         " /usr/bin/python3 -c \"\nimport socket,struct,time\n"
         "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
         "for g in ('224.0.0.9','239.1.1.1','239.2.2.2'):\n"
         "  s.setsockopt(socket.IPPROTO_IP,socket.IP_ADD_MEMBERSHIP,socket.inet_aton(g)+socket.inet_aton('192.0.2.2'))\n"
         "time.sleep(" +
         std::to_string(secs) + ")\n\"";
}

// An IGMPv3 general query from W (max response 1 s), as a router sends it.
std::string query_v3(const std::string& dev) {
  // mrcode counts tenths of a second, so 10 means 1 s. With no group named, the query asks for
  // every membership.
  return "timeout 20 /usr/bin/python3 -c \"\nfrom scapy.all import *\n"
         "from scapy.contrib.igmpv3 import IGMPv3,IGMPv3mq\nconf.verb=0\n"
         "send(IP(src='192.0.2.1',dst='224.0.0.1',ttl=1,options=[IPOption_Router_Alert()])/"
         "IGMPv3(type=0x11,mrcode=10)/IGMPv3mq(),iface='" +
         dev + "')\n\"";
}

struct Seen {
  std::vector<std::string> v2;   // groups of v2 reports
  std::vector<std::string> v3;   // "type:group,group" of each v3 report
  int leaves = 0;
  int bad_sums = 0;
  int malformed = 0;
};

// Turns the capture into one tab-separated line per IGMP packet and sorts these by type. IP
// checksum checking is switched on explicitly, as the status field needs it.
Seen decode(const std::string& pcap) {
  Seen s;
  const auto lines = platform::testing::run_lines(
      "/usr/bin/tshark -n -r '" + pcap +
      "' -Y igmp -o ip.check_checksum:TRUE -T fields -E occurrence=a -E aggregator=, -e igmp.type -e igmp.maddr "
      "-e igmp.record_type -e igmp.num_grp_recs -e ip.checksum.status -e igmp.checksum.status -e _ws.malformed");
  for (const auto& l : lines) {
    std::vector<std::string> f;
    size_t a = 0;
    for (size_t b; (b = l.find('\t', a)) != std::string::npos; a = b + 1) f.push_back(l.substr(a, b - a));
    // The last field has no tab after it, so the loop leaves it over; an empty one still counts
    // towards the seven.
    f.push_back(l.substr(a));
    if (f.size() < 7) continue;
    // Status 1 means a good checksum. This covers every IGMP packet in the capture, including W's
    // query and reports from which the filter removed records.
    if (f[4] != "1" || f[5] != "1") s.bad_sums++;
    if (!f[6].empty()) s.malformed++;
    if (f[0] == "0x16") s.v2.push_back(f[1]);
    if (f[0] == "0x17") s.leaves++;
    if (f[0] == "0x22") s.v3.push_back(f[2] + ":" + f[1] + ":" + f[3]);
  }
  return s;
}

Seen run(bool white) {
  Ns l("L"), w("W");
  g_lan = g_id + "l";
  g_wan = g_id + "w";
  std::string err;
  const knoltwires::Spec lan{knoltwires::Kind::ip, g_lan, l.name};
  const knoltwires::Spec wan{knoltwires::Kind::ip, g_wan, w.name};
  EXPECT_TRUE(knoltwires::wires_start({lan, wan}, "", &err)) << err;
  // Declared after the namespaces, so it is destroyed first: the wires stop before their
  // namespaces go, on the early return too.
  struct Stop {
    ~Stop() { knoltwires::wires_stop(); }
  } stop_wires;
  sh("ip -n " + l.name + " addr add 192.0.2.2/24 dev " + g_lan + " && ip -n " + l.name + " link set " + g_lan +
     " up multicast on");
  sh("ip -n " + w.name + " addr add 192.0.2.1/24 dev " + g_wan + " && ip -n " + w.name + " link set " + g_wan +
     " up multicast on && ip -n " + w.name + " route add 224.0.0.0/4 dev " + g_wan);
  // In milliseconds: the kernel repeats its IGMPv3 change reports within this interval, so they
  // are out well before the query.
  sh(l.exec("sysctl -qw net.ipv4.conf." + g_lan + ".igmpv3_unsolicited_report_interval=100"));

  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, to_wan, dropped, nullptr, nullptr, to_lan, dropped, nullptr);
  EXPECT_NE(dp, nullptr);
  if (!dp) return {};
  EXPECT_EQ(dp_add_module(dp, "igmpflt"), 0);
  EXPECT_EQ(dp_create_complete(dp), 0);
  EXPECT_EQ(dp_igmpflt_set_white(dp, white ? 1 : 0), 0);
  EXPECT_EQ(dp_igmpflt_add_group(dp, cpu_to_be32(0xE0000009)), 0);
  g_pipe = dp;
  std::atomic<bool> stop{false};
  std::thread pumper(pump, &stop);

  const std::string pcap = platform::testing::temp_file("igmpflt_netns") + ".pcap";
  // With --foreground, timeout stays in the process group of Proc, so the SIGINT from stop()
  // reaches tshark as well.
  Proc tshark(w.exec("timeout --foreground 40 /usr/bin/tshark -q -i " + g_wan + " -w " + pcap + " 2>/dev/null"));
  // Waits up to 5 s (100 times 50 ms) for the capture file, then another 500 ms, because the file
  // can exist before packets are being captured.
  for (int i = 0; i < 100 && access(pcap.c_str(), F_OK) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  sh(l.exec("sysctl -qw net.ipv4.conf." + g_lan + ".force_igmp_version=2"));
  // Runs to its end before the version changes, so the version 2 leaves are sent too.
  EXPECT_EQ(Proc(l.exec(joiner(2))).wait(), 0);
  sh(l.exec("sysctl -qw net.ipv4.conf." + g_lan + ".force_igmp_version=3"));
  {
    // The groups must still be held when the answer is due: the query starts after 1.5 s and its
    // answer may take 1 s more, within the 4 s of the joiner.
    Proc j(l.exec(joiner(4)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Proc(w.exec(query_v3(g_wan))).wait(), 0);
    j.wait();
  }
  // Gives the last reports time to pass through the pump and into the capture.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // tshark must have ended before decode() reads its file.
  tshark.stop();
  stop = true;
  // The pump uses the pipe without a lock, so its thread has to end before dp_destroy.
  pumper.join();
  g_pipe = nullptr;
  dp_destroy(dp);
  Seen s = decode(pcap);
  unlink(pcap.c_str());
  return s;
}

bool has(const std::vector<std::string>& v, const std::string& x) {
  for (const auto& e : v)
    if (e == x) return true;
  return false;
}

class IgmpfltNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL(access("/usr/bin/tshark", X_OK) == 0, "tshark");
    REQUIRE_TOOL(sh("/usr/bin/python3 -c 'import scapy.contrib.igmpv3' 2>/dev/null"), "scapy");
  }
};

// Record type 2 (MODE_IS_EXCLUDE) marks the report that answers the query.
TEST_F(IgmpfltNetns, WhiteListLetsOnlyTheRipGroupOut) {
  const Seen s = run(true);
  ASSERT_FALSE(s.v2.empty());
  for (const auto& g : s.v2) EXPECT_EQ(g, "224.0.0.9");
  EXPECT_TRUE(has(s.v3, "2:224.0.0.9:1")) << ::testing::PrintToString(s.v3);
  for (const auto& r : s.v3) EXPECT_NE(r.find(":224.0.0.9:1"), std::string::npos) << r;
  // Only the number of leaves is kept, not their groups.
  EXPECT_GT(s.leaves, 0);
  EXPECT_EQ(s.bad_sums, 0);
  EXPECT_EQ(s.malformed, 0);
}

TEST_F(IgmpfltNetns, BlackListCutsTheRipGroup) {
  const Seen s = run(false);
  EXPECT_EQ(s.v2.size() > 0, true);
  for (const auto& g : s.v2) EXPECT_NE(g, "224.0.0.9");
  bool answer = false;
  // rfind at position 0 tests the start of the string. The two groups are searched separately, so
  // their order in the report does not matter, while the ending ":2" fixes the record count.
  for (const auto& r : s.v3)
    answer |= r.rfind("2,2:", 0) == 0 && r.find("239.1.1.1") != std::string::npos &&
              r.find("239.2.2.2") != std::string::npos && r.substr(r.size() - 2) == ":2";
  EXPECT_TRUE(answer) << ::testing::PrintToString(s.v3);
  for (const auto& r : s.v3) EXPECT_EQ(r.find("224.0.0.9"), std::string::npos) << r;
  EXPECT_GT(s.leaves, 0);
  EXPECT_EQ(s.bad_sums, 0);
  EXPECT_EQ(s.malformed, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
    printf("SKIP: needs root and /dev/net/tun\n");
    return 77;
  }
  // At most five digits of the PID keep a device name such as "ig23456l" at eight characters,
  // under the 15 that Linux allows.
  g_id = "ig" + std::to_string(getpid() % 100000);
  ::testing::InitGoogleTest(&argc, argv);
  dpstandalone::start(dpstandalone::quiet);
  platform::realtime_start();
  int r = RUN_ALL_TESTS();
  platform::realtime_stop();
  return r;
}
