// FTP through the NAT and its FTP gateway, in-process, against real
// servers and clients: the pipe's host end is a TUN in namespace L (the
// LAN, 192.168.178.20), its device end a TUN in namespace W (the WAN,
// 203.0.113.0/24, reaching the public address 198.51.100.1 over the TUN);
// the test thread carries the packets between the two. pyftpdlib and
// vsftpd serve in W, Python's ftplib asks from L: passive and active
// transfers of 1 MiB in both directions, PASV, EPSV, PORT and EPRT, each
// file's sha256 compared; tshark in W sees only the public address in the
// announcements; the NAT's "mappings" view lists the data entries under
// their control entry. A LAN server behind a forwarded port 21 answers a
// client in W with its 227 rewritten. The same client cases then run
// through a Linux router namespace whose nft rules masquerade and assign
// Linux's FTP connection tracking (`ct helper`), as the reference.
// TFTP alike: tftp-hpa in L gets and puts 1 MiB from tftpd-hpa in W,
// which answers from transfer ports of its own.
// A socket in L joining 239.1.2.3 (IGMPv2, then IGMPv3 with a source)
// makes the kernel's reports create the group in "mcgroups"; datagrams
// from W to the group reach L only while joined and from allowed sources.
// Needs root and /dev/net/tun (else skipped); servers run in the
// foreground with their files in the test's directory and are stopped by
// their PID.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "nat/ipmasq.h"
#include "nat/ipmasq_entry.h"
#include "platform/procfs.h"
#include "tests/integration/netns_testing.h"
#include "tests/integration/tun_pipe_testing.h"

namespace {

using dptest::Bytes;
using tunpipe::Peer;
using tunpipe::sh;
namespace pt = platform::testing;

int g_lan_fd = -1, g_wan_fd = -1;

void to_fd(int fd, sk_buff* s) {
  if (fd >= 0 && write(fd, s->data, s->len) < 0 && errno != EAGAIN) ADD_FAILURE() << "tun write: " << strerror(errno);
  kfree_skb(s);
}
void to_wan(void*, sk_buff* s) { to_fd(g_wan_fd, s); }
std::atomic<int> g_group_to_lan{0};  // datagrams to 239.1.2.3 that left the host end
void to_lan(void*, sk_buff* s) {
  if (s->len >= 20 && get_be32(s->data + 16) == 0xEF010203 && s->data[9] == 17) g_group_to_lan++;
  to_fd(g_lan_fd, s);
}
void dropped(void*, sk_buff* s, u32) { kfree_skb(s); }

int open_tun(const std::string& name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = tunpipe::kIffTun | tunpipe::kIffNoPi;
  strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, tunpipe::kTunSetIff, &ifr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string sha256_of(const std::string& path) {
  const auto l = pt::run_lines("sha256sum " + path);
  return l.empty() ? "" : l[0].substr(0, 64);
}

class FtpAlgNetns : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    if (!tunpipe::root_and_tun()) GTEST_SKIP() << "needs root and /dev/net/tun";
    REQUIRE_TOOL(!pt::find_tool("tshark").empty(), "tshark");
    REQUIRE_TOOL(sh("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null"), "python3-pyftpdlib");
    REQUIRE_TOOL(access("/usr/sbin/vsftpd", X_OK) == 0, "vsftpd");
    id = tunpipe::g_id + "f";
    L = id + "l";
    W = id + "w";
    dir = pt::temp_file("ftpalg");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/empty").c_str(), 0755), 0);
    // 1 MiB of known bytes to fetch.
    ASSERT_TRUE(sh("head -c 1048576 /dev/urandom > " + dir + "/big.bin"));
    big_sha = sha256_of(dir + "/big.bin");
    for (const std::string& ns : {L, W})
      ASSERT_TRUE(sh("ip netns add " + ns + " && ip -n " + ns + " link set lo up && ip netns exec " + ns +
                     " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
    g_lan_fd = open_tun(id + "a");
    g_wan_fd = open_tun(id + "b");
    ASSERT_GE(g_lan_fd, 0);
    ASSERT_GE(g_wan_fd, 0);
    ASSERT_TRUE(sh("ip link set " + id + "a netns " + L + " && ip link set " + id + "b netns " + W));
    ASSERT_TRUE(sh("ip -n " + L + " addr add 192.168.178.20/24 dev " + id + "a && ip -n " + L + " link set " + id +
                   "a up && ip -n " + L + " route add default dev " + id + "a"));
    ASSERT_TRUE(sh("ip -n " + W + " addr add 203.0.113.7/24 dev " + id + "b && ip -n " + W +
                   " addr add 203.0.113.8/24 dev " + id + "b && ip -n " + W + " link set " + id + "b up && ip -n " +
                   W + " route add 198.51.100.0/24 dev " + id + "b"));
    dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, to_wan, dropped, nullptr, nullptr, to_lan, dropped, nullptr);
    ASSERT_NE(dp, nullptr);
    ASSERT_EQ(dp_add_module(dp, "ipmasq"), 0);
    ASSERT_EQ(dp_create_complete(dp), 0);
    dp_set_ipaddr(dp, cpu_to_be32(kPublic), cpu_to_be32(kPublic));
    dp_set_masqaddr(dp, cpu_to_be32(kPublic));
    dp_set_ipmasq_masquerading(dp);
    root = cprocfs_create_root_dir("ftpalg");
    ASSERT_NE(root, nullptr);
    dp_cprocfs_attach_dir(dp, root);
  }
  void TearDown() override {
    for (Peer* p : peers) {
      p->stop();
      delete p;
    }
    peers.clear();
    if (dp) dp_destroy(dp);
    dp = nullptr;
    if (root) cprocfs_delete_dir(root);
    for (int* fd : {&g_lan_fd, &g_wan_fd})
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
    for (const std::string& ns : {L, W, R, RL})
      if (!ns.empty()) sh("ip netns del " + ns + " 2>/dev/null");
    if (!dir.empty()) sh("rm -rf " + dir);
    DpTest::TearDown();
  }

  // What arrived on either TUN within `ms`, handed to the pipe.
  void pump(int ms) {
    pollfd p[2] = {{g_lan_fd, POLLIN, 0}, {g_wan_fd, POLLIN, 0}};
    if (poll(p, 2, ms) <= 0) return;
    for (int i = 0; i < 2; i++) {
      for (int n = 0; n < 64; n++) {
        u8 buf[2048];
        const ssize_t got = read(p[i].fd, buf, sizeof buf);
        if (got <= 0) break;
        if ((buf[0] >> 4) != 4) continue;
        sk_buff* s = dptest::skb_of(Bytes(buf, buf + got));
        if (i == 0)
          dp_snd_packet(dp, s);
        else
          dp_rcv_packet(dp, s);
      }
    }
  }
  // A command in a namespace, run while the packets are carried; its
  // output lines, or none after `secs`.
  std::vector<std::string> run_pumping(const std::string& ns, const std::string& cmd, int secs = 40) {
    const std::string out = dir + "/run.out";
    Peer p(ns, {"timeout", std::to_string(secs), "sh", "-c", cmd}, out);
    int st = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs + 5);
    while (waitpid(p.pid, &st, WNOHANG) != p.pid) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "still running: " << cmd;
        return {};
      }
      pump(10);
    }
    p.pid = -1;
    std::vector<std::string> lines;
    std::ifstream f(out);
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ADD_FAILURE() << cmd << ": " << ::testing::PrintToString(lines);
    return lines;
  }
  // A server in the foreground in `ns`, ready once its port listens.
  void serve(const std::string& ns, const std::vector<std::string>& argv, const std::string& addr) {
    peers.push_back(new Peer(ns, argv, dir + "/" + std::to_string(peers.size()) + ".log"));
    ASSERT_TRUE(netnstest_wait([&] {
      return !pt::run_lines("ip netns exec " + ns + " ss -Htln 'sport = :21' | grep -F " + addr).empty();
    })) << argv[0];
  }
  void pyftpdlib(const std::string& ns, const std::string& addr) {
    serve(ns, {"/usr/bin/python3", "-m", "pyftpdlib", "-i", addr, "-p", "21", "-w", "-d", dir}, addr);
  }
  void vsftpd(const std::string& ns, const std::string& addr) {
    const std::string conf = dir + "/vsftpd-" + addr + ".conf";
    std::ofstream(conf) << "listen=YES\nlisten_ipv6=NO\nlisten_address=" << addr
                        << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=NO\n"
                           "anon_root="
                        << dir << "\nsecure_chroot_dir=" << dir
                        << "/empty\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
                           "connect_from_port_20=NO\nxferlog_enable=NO\nuse_localtime=NO\n";
    serve(ns, {"/usr/sbin/vsftpd", conf}, addr);
  }
  template <typename F>
  static bool netnstest_wait(F f) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // The client's cases; every sha256 as expected (stored files checked on
  // the server's side).
  void check_client(const std::vector<std::string>& lines, const std::vector<std::string>& cases) {
    ASSERT_EQ(lines.size(), cases.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < cases.size(); i++) {
      std::istringstream in(lines[i]);
      std::string c, sha;
      in >> c >> sha;
      EXPECT_EQ(c, cases[i]);
      const std::string file = c.substr(c.rfind(':') + 1);
      EXPECT_EQ(sha, c.find(":stor:") != std::string::npos ? sha256_of(dir + "/" + file) : big_sha) << c;
    }
  }
  std::string client(const std::string& host, const std::vector<std::string>& cases) {
    std::string cmd = "/usr/bin/python3 " KNOLT_FTP_CLIENT " " + host;
    for (const std::string& c : cases) cmd += " " + c;
    return cmd;
  }
  // One session with pyftpdlib at `py` (every case) and one with vsftpd
  // at `vs` (an active and a passive one), from `ns`.
  void both_servers(const std::string& ns, const std::string& py, const std::string& vs, const std::string& up) {
    const std::vector<std::string> all = {"pasv:retr:big.bin", "pasv:stor:" + up, "port:retr:big.bin",
                                          "epsv:retr:big.bin", "eprt:retr:big.bin"};
    check_client(run_pumping(ns, client(py, all)), all);
    const std::vector<std::string> two = {"port:retr:big.bin", "pasv:retr:big.bin"};
    check_client(run_pumping(ns, client(vs, two)), two);
  }
  // A router namespace R between RL (10.1.0.2, a client's) and W
  // (192.0.2.1 and .3), masquerading towards W, Linux's connection
  // tracking helper `helper` assigned to `proto` port `port`.
  void reference_router(const std::string& helper, const std::string& proto, int port) {
    REQUIRE_TOOL(!pt::find_tool("nft").empty(), "nft");
    R = id + "r";
    RL = id + "c";
    for (const std::string& ns : {R, RL})
      ASSERT_TRUE(sh("ip netns add " + ns + " && ip -n " + ns + " link set lo up"));
    ASSERT_TRUE(sh("ip link add " + id + "x netns " + RL + " type veth peer name " + id + "y netns " + R));
    ASSERT_TRUE(sh("ip link add " + id + "z netns " + R + " type veth peer name " + id + "w netns " + W));
    ASSERT_TRUE(sh("ip -n " + RL + " addr add 10.1.0.2/24 dev " + id + "x && ip -n " + RL + " link set " + id +
                   "x up && ip -n " + RL + " route add default via 10.1.0.1"));
    ASSERT_TRUE(sh("ip -n " + R + " addr add 10.1.0.1/24 dev " + id + "y && ip -n " + R + " link set " + id +
                   "y up && ip -n " + R + " addr add 192.0.2.2/24 dev " + id + "z && ip -n " + R + " link set " + id +
                   "z up && ip netns exec " + R + " sysctl -qw net.ipv4.ip_forward=1"));
    ASSERT_TRUE(sh("ip -n " + W + " addr add 192.0.2.1/24 dev " + id + "w && ip -n " + W + " addr add 192.0.2.3/24 dev " +
                   id + "w && ip -n " + W + " link set " + id + "w up"));
    const std::string rules = dir + "/nat.nft";
    std::ofstream(rules) << "table ip ref {\n  ct helper " << helper << " { type \"" << helper << "\" protocol "
                         << proto << "; }\n  chain pre { type filter hook prerouting priority 0; " << proto << " dport "
                         << port << " ct helper set \"" << helper
                         << "\"; }\n  chain post { type nat hook postrouting priority 100; oifname \"" << id
                         << "z\" masquerade; }\n}\n";
    ASSERT_TRUE(sh("ip netns exec " + R + " nft -f " + rules));
  }
  std::string mappings() {
    std::string out;
    EXPECT_EQ(platform::procfs_read("ftpalg/datapipe/ipmasq/mappings", &out), 0);
    return out;
  }

  static constexpr u32 kPublic = 0xC6336401;  // 198.51.100.1
  std::string id, L, W, R, RL, dir, big_sha;
  datapipe* dp = nullptr;
  cprocfs_dir* root = nullptr;
  std::vector<Peer*> peers;
};

struct Capture {
  std::string pcap;
  Peer* p;
  // Live once a SYN from `ns` to `probe_addr` port 21 (routed over `dev`)
  // is in the file; the SYNs that reached our TUN are read off it unseen.
  Capture(const std::string& ns, const std::string& dev, const std::string& dir, const std::string& probe_addr)
      : pcap(dir + "/" + dev + ".pcap"),
        p(new Peer(ns, {"tshark", "-i", dev, "-f", "tcp port 21", "-w", pcap}, dir + "/" + dev + ".tshark.log")) {
    const std::string log = dir + "/" + dev + ".tshark.log";
    for (int i = 0; i < 300 && pt::run_lines("grep -l Capturing " + log).empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(pt::wait_capture_live(pcap, [&] {
      sh("ip netns exec " + ns + " timeout 0.2 bash -c 'echo > /dev/tcp/" + probe_addr + "/21' 2>/dev/null");
    })) << "tshark on " << dev << " captured nothing";
    for (u8 buf[2048]; g_wan_fd >= 0 && read(g_wan_fd, buf, sizeof buf) > 0;) {
    }
  }
  // The announcements seen: "PORT <arg>", "EPRT <arg>", "227 <text>",
  // "229 <text>", once the capture holds `n` frames that `last` (a display
  // filter) takes.
  std::vector<std::string> announcements(const std::string& ftp_ports, const std::string& last, int n = 1) {
    EXPECT_TRUE(netnstest::wait_captured(pcap, last, n))
        << "the capture holds fewer than " << n << " frames of " << last;
    p->stop();
    std::vector<std::string> out;
    for (const std::string& l : pt::run_lines("tshark -n -r " + pcap + " " + ftp_ports +
                                              " -Y 'ftp.request.command == \"PORT\" || ftp.request.command == \"EPRT\""
                                              " || ftp.response.code == 227 || ftp.response.code == 229'"
                                              " -T fields -E separator=' ' -e ftp.request.command -e ftp.request.arg"
                                              " -e ftp.response.code -e ftp.response.arg"))
      out.push_back(l);
    return out;
  }
  ~Capture() {
    p->stop();
    delete p;
  }
};

bool mentions(const std::vector<std::string>& v, const std::string& a, const std::string& b) {
  for (const std::string& l : v)
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
  return false;
}

// Servers in W, the client in L behind our NAT.
TEST_F(FtpAlgNetns, LanClientThroughTheGateway) {
  pyftpdlib(W, "203.0.113.7");
  vsftpd(W, "203.0.113.8");
  Capture cap(W, id + "b", dir, "198.51.100.1");
  both_servers(L, "203.0.113.7", "203.0.113.8", "up1.bin");
  // The data entries under their control entries.
  const std::string m = mappings();
  EXPECT_NE(m.find(", APP: ftp ("), std::string::npos) << m;
  EXPECT_NE(m.find(", ftp-data"), std::string::npos) << m;
  // Towards the WAN the announcements name the public address only.
  const auto seen = cap.announcements("", "ftp.response.code == 227 && ip.src == 203.0.113.8");
  EXPECT_TRUE(mentions(seen, "PORT", "198,51,100,1,")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(mentions(seen, "EPRT", "|1|198.51.100.1|")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(mentions(seen, "227", "203,0,113,7,")) << ::testing::PrintToString(seen);
  for (const std::string& l : seen) EXPECT_EQ(l.find("192,168,178"), std::string::npos) << l;
  for (const std::string& l : seen) EXPECT_EQ(l.find("192.168.178"), std::string::npos) << l;
}

// pyftpdlib in L behind a forward of public port 21; the client in W: the
// server's 227 and 229 carry the public address.
TEST_F(FtpAlgNetns, LanServerBehindAForwardedPort) {
  pyftpdlib(L, "192.168.178.20");
  dpmod* mod = dp_module_get(dp, "ipmasq");
  ipmasqentry* fwd = ipmasq_new(mod, 6, cpu_to_be32(0xC0A8B214), 21, be32{}, 0, cpu_to_be32(kPublic), 21,
                                IPMASQ_F_INBOUND | IPMASQ_F_FIXED_MASQPORT | IPMASQ_F_LISTEN | IPMASQ_F_RADDR_OPEN |
                                    IPMASQ_F_RPORT_OPEN,
                                nullptr);
  ASSERT_NE(fwd, nullptr);
  EXPECT_EQ(ipmasq_set_expire(fwd, 3600), 0);
  ipmasq_put(fwd);
  Capture cap(W, id + "b", dir, "198.51.100.1");
  const std::vector<std::string> cases = {"pasv:retr:big.bin", "epsv:retr:big.bin", "pasv:stor:up2.bin"};
  check_client(run_pumping(W, client("198.51.100.1", cases)), cases);
  const auto seen = cap.announcements("", "ftp.response.code == 227", 2);
  EXPECT_TRUE(mentions(seen, "227", "198,51,100,1,")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(mentions(seen, "229", "(|||")) << ::testing::PrintToString(seen);
  for (const std::string& l : seen) EXPECT_EQ(l.find("192,168,178"), std::string::npos) << l;
  dp_flush(dp);
}

// The same client cases through Linux: a router namespace R masquerading
// towards W with the FTP helper assigned by an nft rule.
TEST_F(FtpAlgNetns, ReferenceLinuxNatWithTheFtpHelper) {
  reference_router("ftp", "tcp", 21);
  if (HasFatalFailure() || IsSkipped()) return;
  pyftpdlib(W, "192.0.2.1");
  vsftpd(W, "192.0.2.3");
  Capture cap(W, id + "w", dir, "192.0.2.2");
  both_servers(RL, "192.0.2.1", "192.0.2.3", "up3.bin");
  const auto seen = cap.announcements("", "ftp.response.code == 227 && ip.src == 192.0.2.3");
  EXPECT_TRUE(mentions(seen, "PORT", "192,0,2,2,")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(mentions(seen, "EPRT", "|1|192.0.2.2|")) << ::testing::PrintToString(seen);
}

class TftpAlgNetns : public FtpAlgNetns {
 protected:
  void SetUp() override {
    FtpAlgNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    REQUIRE_TOOL(access("/usr/sbin/in.tftpd", X_OK) == 0, "tftpd-hpa");
    REQUIRE_TOOL(!pt::find_tool("tftp").empty(), "tftp-hpa");
  }
  // The server on `dir`, its transfers from ports 50000 to 50100.
  void tftpd(const std::string& ns, const std::string& addr) {
    peers.push_back(new Peer(ns,
                             {"/usr/sbin/in.tftpd", "-L", "-4", "-a", addr + ":69", "-c", "-p", "-u", "root", "-R",
                              "50000:50100", "-s", dir},
                             dir + "/tftpd-" + addr + ".log"));
    ASSERT_TRUE(netnstest_wait([&] {
      return !pt::run_lines("ip netns exec " + ns + " ss -Huln 'sport = :69' | grep -F " + addr).empty();
    }));
  }
  // Get big.bin as got-`up`, put it back as `up`: the sha256 of what came.
  void get_and_put(const std::string& ns, const std::string& host, const std::string& up) {
    const std::string tftp = "tftp -m octet " + host + " -c ";
    const auto lines = run_pumping(ns, "cd " + dir + " && " + tftp + "get big.bin got-" + up + " && " + tftp +
                                           "put got-" + up + " " + up + " && sha256sum got-" + up);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(0, 64), big_sha);
    EXPECT_EQ(sha256_of(dir + "/" + up), big_sha);
  }
};

TEST_F(TftpAlgNetns, LanClientGetsAndPutsThroughTheGateway) {
  tftpd(W, "203.0.113.7");
  get_and_put(L, "203.0.113.7", "tup1.bin");
  const std::string m = mappings();
  EXPECT_NE(m.find(", APP: tftp"), std::string::npos) << m;
}

// The same through Linux's NAT with its TFTP helper.
TEST_F(TftpAlgNetns, ReferenceLinuxNatWithTheTftpHelper) {
  reference_router("tftp", "udp", 69);
  if (HasFatalFailure() || IsSkipped()) return;
  tftpd(W, "192.0.2.1");
  get_and_put(RL, "192.0.2.1", "tup2.bin");
}

// A receiver in L with the kernel's IGMP of `version`; `source` empty for
// any-source membership. It holds the membership until killed.
class McastNetns : public FtpAlgNetns {
 protected:
  void join(int version, const std::string& source) {
    ASSERT_TRUE(sh("ip netns exec " + L + " sysctl -qw net.ipv4.conf." + id + "a.force_igmp_version=" +
                   std::to_string(version)));
    const std::string py =
        "import socket,time\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.bind(('239.1.2.3',5000))\n"
        "g=socket.inet_aton('239.1.2.3');i=socket.inet_aton('192.168.178.20')\n" +
        (source.empty() ? std::string("s.setsockopt(socket.IPPROTO_IP,socket.IP_ADD_MEMBERSHIP,g+i)\n")
                        : "s.setsockopt(socket.IPPROTO_IP,39,g+i+socket.inet_aton('" + source + "'))\n") +
        "time.sleep(60)\n";
    std::ofstream(dir + "/join.py") << py;
    receiver = new Peer(L, {"/usr/bin/python3", dir + "/join.py"}, dir + "/join.log");
    peers.push_back(receiver);
  }
  void leave() {
    receiver->stop();  // the socket closes: the kernel leaves the group
  }
  // Pumps until the "mcgroups" view reads `want`, at most 15 s.
  bool groups_become(const std::string& want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string got;
    while (std::chrono::steady_clock::now() < end) {
      pump(20);
      got.clear();
      platform::procfs_read("ftpalg/datapipe/ipmasq/mcgroups", &got);
      if (got == want) return true;
    }
    ADD_FAILURE() << "mcgroups: " << got;
    return false;
  }
  // Datagrams from W's `from` to the group that reached L.
  int send_from(const std::string& from) {
    const int before = g_group_to_lan;
    run_pumping(W, "/usr/bin/python3 -c \"import socket,time\n"
                   "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                   "s.bind(('" + from + "',0))\n"
                   "s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_IF,socket.inet_aton('" + from + "'))\n"
                   "for n in range(3): s.sendto(b'x',('239.1.2.3',5000)); time.sleep(0.05)\"", 10);
    pump(100);
    return g_group_to_lan - before;
  }
  Peer* receiver = nullptr;
};

TEST_F(McastNetns, JoinsAndLeavesOfTheKernelsIgmp) {
  g_group_to_lan = 0;
  EXPECT_EQ(send_from("203.0.113.7"), 0);  // nobody joined
  join(2, "");
  ASSERT_TRUE(groups_become("239.1.2.3 EXCLUDE()\n"));
  EXPECT_EQ(send_from("203.0.113.7"), 3);
  EXPECT_EQ(send_from("203.0.113.8"), 3);
  leave();
  ASSERT_TRUE(groups_become(""));
  EXPECT_EQ(send_from("203.0.113.7"), 0);

  join(3, "203.0.113.7");
  ASSERT_TRUE(groups_become("239.1.2.3 INCLUDE(203.0.113.7)\n"));
  EXPECT_EQ(send_from("203.0.113.7"), 3);
  EXPECT_EQ(send_from("203.0.113.8"), 0);
  leave();
  ASSERT_TRUE(groups_become(""));
  EXPECT_EQ(send_from("203.0.113.7"), 0);
}

}  // namespace
