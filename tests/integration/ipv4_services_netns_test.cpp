// The IPv4 service modules against Linux peers, in-process: a raw-IP pipe
// between two TUN wires, its host side in namespace L and its device side
// in namespace W, each peer in its own namespace, tshark in W.
// - IGMP: L's kernel joins 224.0.0.9, 239.1.1.1 and 239.2.2.2 with
//   force_igmp_version 2, then 3, and answers a general query sent from W
//   with one IGMPv3 report of three records; the white and black list of
//   224.0.0.9 let through what they should.
// - Echo responder: L's ping of the WAN address is answered inside the
//   pipe (also fragmented), nothing of it reaches W; other ICMP passes.
// - TWAMP-Light: an RFC 5357 sender in W gets every test packet reflected
//   as its reference reflector computes it.
// Needs root and /dev/net/tun (else exit 77).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "host/wires.h"
#include "tests/integration/netns_testing.h"
#include "ipv4/ipv4_ops.h"
#include "platform/procfs.h"
#include "platform/slab.h"
#include "platform/testing/pcap_file.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

using knoltwires::Bytes;

using netnstest::g_id;
using netnstest::Ns;
using netnstest::Proc;
using netnstest::sh;

std::atomic<datapipe*> g_pipe{nullptr};
std::string g_lan, g_wan;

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
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// L's joiner: holds the three groups on its TUN for `secs` seconds.
std::string joiner(int secs) {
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
  return "timeout 20 /usr/bin/python3 -c \"\nfrom scapy.all import *\n"
         "from scapy.contrib.igmpv3 import IGMPv3,IGMPv3mq\nconf.verb=0\n"
         "send(IP(src='192.0.2.1',dst='224.0.0.1',ttl=1,options=[IPOption_Router_Alert()])/"
         "IGMPv3(type=0x11,mrcode=10)/IGMPv3mq(),iface='" +
         dev + "')\n\" 2>/dev/null";
}

struct Seen {
  std::vector<std::string> v2;   // groups of v2 reports
  std::vector<std::string> v3;   // "type:group,group" of each v3 report
  int leaves = 0;
  int bad_sums = 0;
  int malformed = 0;
};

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
    f.push_back(l.substr(a));
    if (f.size() < 7) continue;
    if (f[4] != "1" || f[5] != "1") s.bad_sums++;
    if (!f[6].empty()) s.malformed++;
    if (f[0] == "0x16") s.v2.push_back(f[1]);
    if (f[0] == "0x17") s.leaves++;
    if (f[0] == "0x22") s.v3.push_back(f[2] + ":" + f[1] + ":" + f[3]);
  }
  return s;
}

// Two namespaces, the wires, a pipe of the given modules between them
// with the pump running, and tshark capturing in W.
struct Lab {
  Ns l{"L"}, w{"W"};
  datapipe* dp = nullptr;
  std::atomic<bool> stop{false};
  std::thread pumper;
  std::string pcap;
  std::unique_ptr<Proc> tshark;
  bool wires = false;

  Lab(std::initializer_list<const char*> modules, const char* lan_addr, const char* wan_addr) {
    g_lan = g_id + "l";
    g_wan = g_id + "w";
    std::string err;
    const knoltwires::Spec lan{knoltwires::Kind::ip, g_lan, l.name};
    const knoltwires::Spec wan{knoltwires::Kind::ip, g_wan, w.name};
    wires = knoltwires::wires_start({lan, wan}, "", &err);
    EXPECT_TRUE(wires) << err;
    sh("ip -n " + l.name + " addr add " + lan_addr + " dev " + g_lan + " && ip -n " + l.name + " link set " +
       g_lan + " up multicast on");
    sh("ip -n " + w.name + " addr add " + wan_addr + " dev " + g_wan + " && ip -n " + w.name + " link set " +
       g_wan + " up multicast on");
    dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, to_wan, dropped, nullptr, nullptr, to_lan, dropped, nullptr);
    EXPECT_NE(dp, nullptr);
    if (!dp) return;
    for (const char* m : modules) EXPECT_EQ(dp_add_module(dp, m), 0) << m;
    EXPECT_EQ(dp_create_complete(dp), 0);
  }
  void start() {
    g_pipe = dp;
    pumper = std::thread(pump, &stop);
    pcap = platform::testing::temp_file("ipv4svc_netns") + ".pcap";
    tshark = std::make_unique<Proc>(
        w.exec("timeout --foreground 60 /usr/bin/tshark -q -i " + g_wan + " -w " + pcap + " 2>/dev/null"));
    // Live once a ping to nobody, sent from W over the TUN, is in the file.
    EXPECT_TRUE(platform::testing::wait_capture_live(
        pcap, [&] { sh(w.exec("ping -c 1 -W 1 -q 192.0.2.9 >/dev/null 2>&1")); }))
        << "tshark took nothing";
  }
  // Stops the capture once its file holds `n` frames that `last` (a display
  // filter) takes; the file stays until the lab goes.
  void finish(const std::string& last, int n = 1) {
    EXPECT_TRUE(netnstest::wait_captured(pcap, last, n)) << "the capture holds fewer than " << n << " frames of " << last;
    finish();
  }
  void finish() {
    if (tshark) tshark->stop();
    stop = true;
    if (pumper.joinable()) pumper.join();
    g_pipe = nullptr;
  }
  ~Lab() {
    finish();
    if (dp) dp_destroy(dp);
    if (!pcap.empty()) unlink(pcap.c_str());
    if (wires) knoltwires::wires_stop();
  }
};

Seen run(bool white) {
  Lab lab({"igmpflt"}, "192.0.2.2/24", "192.0.2.1/24");
  if (!lab.dp) return {};
  const Ns& l = lab.l;
  const Ns& w = lab.w;
  sh("ip -n " + w.name + " route add 224.0.0.0/4 dev " + g_wan);
  sh(l.exec("sysctl -qw net.ipv4.conf." + g_lan + ".igmpv3_unsolicited_report_interval=100"));
  EXPECT_EQ(dp_igmpflt_set_white(lab.dp, white ? 1 : 0), 0);
  EXPECT_EQ(dp_igmpflt_add_group(lab.dp, cpu_to_be32(0xE0000009)), 0);
  lab.start();
  sh(l.exec("sysctl -qw net.ipv4.conf." + g_lan + ".force_igmp_version=2"));
  EXPECT_EQ(Proc(l.exec(joiner(2))).wait(), 0);
  sh(l.exec("sysctl -qw net.ipv4.conf." + g_lan + ".force_igmp_version=3"));
  {
    // The query once L holds all three groups; the answer comes within the
    // query's 1 s, then the joiner leaves.
    Proc j(l.exec(joiner(30)));
    for (int i = 0; i < 300 && !sh(l.exec("grep -q 020202EF /proc/net/igmp")); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Proc(w.exec(query_v3(g_wan))).wait(), 0);
    // The answer (current-state records, MODE_IS_EXCLUDE) is in W.
    EXPECT_TRUE(netnstest::wait_captured(lab.pcap, "igmp.type == 0x22 && igmp.record_type == 2"));
    kill(-j.pid, SIGTERM);  // its socket closes: the kernel leaves the groups
    j.wait();
  }
  lab.finish();
  return decode(lab.pcap);
}

bool has(const std::vector<std::string>& v, const std::string& x) {
  for (const auto& e : v)
    if (e == x) return true;
  return false;
}

class Ipv4ServicesNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL(access("/usr/bin/tshark", X_OK) == 0, "tshark");
    REQUIRE_TOOL(sh("/usr/bin/python3 -c 'import scapy.contrib.igmpv3' 2>/dev/null"), "scapy");
    REQUIRE_TOOL(!platform::testing::find_tool("ping").empty(), "ping");
  }
};

// Record type 2 (MODE_IS_EXCLUDE) marks the report that answers the query.
TEST_F(Ipv4ServicesNetns, WhiteListLetsOnlyTheRipGroupOut) {
  const Seen s = run(true);
  ASSERT_FALSE(s.v2.empty());
  for (const auto& g : s.v2) EXPECT_EQ(g, "224.0.0.9");
  EXPECT_TRUE(has(s.v3, "2:224.0.0.9:1")) << ::testing::PrintToString(s.v3);
  for (const auto& r : s.v3) EXPECT_NE(r.find(":224.0.0.9:1"), std::string::npos) << r;
  EXPECT_GT(s.leaves, 0);
  EXPECT_EQ(s.bad_sums, 0);
  EXPECT_EQ(s.malformed, 0);
}

TEST_F(Ipv4ServicesNetns, BlackListCutsTheRipGroup) {
  const Seen s = run(false);
  EXPECT_EQ(s.v2.size() > 0, true);
  for (const auto& g : s.v2) EXPECT_NE(g, "224.0.0.9");
  bool answer = false;
  for (const auto& r : s.v3)
    answer |= r.rfind("2,2:", 0) == 0 && r.find("239.1.1.1") != std::string::npos &&
              r.find("239.2.2.2") != std::string::npos && r.substr(r.size() - 2) == ":2";
  EXPECT_TRUE(answer) << ::testing::PrintToString(s.v3);
  for (const auto& r : s.v3) EXPECT_EQ(r.find("224.0.0.9"), std::string::npos) << r;
  EXPECT_GT(s.leaves, 0);
  EXPECT_EQ(s.bad_sums, 0);
  EXPECT_EQ(s.malformed, 0);
}

size_t count(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

TEST_F(Ipv4ServicesNetns, EchoResponderAnswersInsideThePipe) {
  Lab lab({"ipfraginput", "pingresp", "ipfragoutput"}, "192.0.2.2/24", "198.51.100.2/24");
  ASSERT_NE(lab.dp, nullptr);
  dp_set_ipaddr(lab.dp, be32{}, cpu_to_be32(0xC6336401));  // 198.51.100.1
  dp_set_mtu(lab.dp, 1500, 1500);
  EXPECT_EQ(dp_pingresp_add_ipaddr(lab.dp, cpu_to_be32(0xC6336463)), 0);
  EXPECT_EQ(dp_pingresp_add_ipaddr(lab.dp, cpu_to_be32(0xC6336463)), 1);
  sh("ip -n " + lab.l.name + " route add default dev " + g_lan);
  lab.start();
  const std::string ping = platform::testing::find_tool("ping");
  const auto three = platform::testing::run_lines(lab.l.exec("timeout 20 " + ping + " -n -c 3 -i 0.2 -W 2 198.51.100.1"));
  EXPECT_EQ(count(three, "bytes from 198.51.100.1: icmp_seq="), 3u) << ::testing::PrintToString(three);
  EXPECT_EQ(count(three, " ttl=64 "), 3u);
  EXPECT_EQ(count(three, "3 received"), 1u);
  EXPECT_EQ(count(three, "wrong data"), 0u);
  const auto big =
      platform::testing::run_lines(lab.l.exec("timeout 20 " + ping + " -n -c 1 -s 3000 -W 2 198.51.100.1"));
  EXPECT_EQ(count(big, "3008 bytes from 198.51.100.1: icmp_seq=1 ttl=64"), 1u) << ::testing::PrintToString(big);
  EXPECT_EQ(count(big, "wrong data"), 0u);
  const auto listed = platform::testing::run_lines(lab.l.exec("timeout 20 " + ping + " -n -c 1 -W 2 198.51.100.99"));
  EXPECT_EQ(count(listed, "bytes from 198.51.100.99: icmp_seq=1 ttl=64"), 1u) << ::testing::PrintToString(listed);
  // A request to another address leaves through W; an echo reply to the
  // WAN address passes the responder and is turned back at the pipe's
  // fragment boundary, as everything for the pipe's own address: neither
  // reaches W.
  // The request follows the reply on the same road: once the request is in
  // W, a reply that got through would be too.
  EXPECT_TRUE(sh(lab.l.exec("timeout 20 /usr/bin/python3 -c \"from scapy.all import *\nconf.verb=0\n"
                            "send(IP(dst='198.51.100.1')/ICMP(type=0,id=7,seq=9)/b'reply')\" 2>/dev/null")));
  sh(lab.l.exec("timeout 10 " + ping + " -n -c 1 -W 1 198.51.100.7 >/dev/null 2>&1"));
  lab.finish("icmp.type == 8 && ip.dst == 198.51.100.7");
  const auto seen = platform::testing::run_lines("/usr/bin/tshark -n -r '" + lab.pcap +
                                                 "' -Y icmp -T fields -e ip.dst -e icmp.type -e icmp.seq");
  EXPECT_EQ(seen, (std::vector<std::string>{"198.51.100.7\t8\t1"}));
}

TEST_F(Ipv4ServicesNetns, TwampLightReflectsAnRfc5357Sender) {
  Lab lab({"twamp"}, "192.0.2.2/24", "203.0.113.7/24");
  ASSERT_NE(lab.dp, nullptr);
  cprocfs_dir* root = cprocfs_create_root_dir(g_id.c_str());
  ASSERT_NE(root, nullptr);
  dp_cprocfs_attach_dir(lab.dp, root);
  dp_set_ipaddr(lab.dp, be32{}, cpu_to_be32(0xC6336401));  // 198.51.100.1
  EXPECT_EQ(dp_twamp_configure(lab.dp, 1, 0, 0), 0);
  sh("ip -n " + lab.w.name + " route add 198.51.100.0/24 dev " + g_wan);
  lab.start();
  const auto out = platform::testing::run_lines(
      lab.w.exec("timeout 30 /usr/bin/python3 " KNOLT_TWAMP_PEER " 198.51.100.1 862 14 41 100 1000"));
  EXPECT_EQ(out, (std::vector<std::string>{"ok 14 255", "ok 41 255", "ok 100 255", "ok 1000 255", "done"}));
  lab.finish("udp.srcport == 862", 4);
  const auto seen = platform::testing::run_lines(
      "/usr/bin/tshark -n -r '" + lab.pcap +
      "' -d udp.port==862,twamp.test -Y 'udp.srcport==862' -o udp.check_checksum:TRUE -T fields "
      "-e twamp.test.seq_number -e twamp.test.sender_seq_number -e twamp.test.sender_ttl "
      "-e twamp.test.error_estimate -e udp.checksum.status -e _ws.malformed");
  EXPECT_EQ(seen, (std::vector<std::string>{"1\t1\t64\t32769\t1\t", "2\t2\t64\t32769\t1\t",
                                            "3\t3\t64\t32769\t1\t", "4\t4\t64\t32769\t1\t"}));
  std::string text;
  const std::string dir = g_id + "/datapipe/twamp/";
  EXPECT_EQ(platform::procfs_read((dir + "config").c_str(), &text), 0);
  EXPECT_EQ(text, "TWAMP Config: Enabled=1, Port=862, MaximumTTL=255\n");
  EXPECT_EQ(platform::procfs_read((dir + "stats").c_str(), &text), 0);
  EXPECT_EQ(text,
            "npkt_valid       :        4 packets(ipv4) (0x4)\n"
            "npkt_too_small   :        0 packets(ipv4) (0x0)\n"
            "npkt_resized     :        1 packets(ipv4) (0x1)\n"
            "npkt_ttl_too_high:        0 packets(ipv4) (0x0)\n");
  dp_destroy(lab.dp);
  lab.dp = nullptr;
  cprocfs_delete_dir(root);
}

}  // namespace

int main(int argc, char** argv) {
  if (!netnstest::can_run("ig")) return 77;
  ::testing::InitGoogleTest(&argc, argv);
  // The kernel's time of day is the host's, as on a target that keeps time:
  // the reflector's stamps are compared with the sender's clock.
  platform::set_wall_clock_ns(u64(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()));
  platform::realtime_start();
  if (ctimer_kernel_init() != 0) return 1;
  dpstandalone::start(dpstandalone::quiet);
  int r = RUN_ALL_TESTS();
  ctimer_kernel_exit();
  platform::realtime_stop();
  return r;
}
