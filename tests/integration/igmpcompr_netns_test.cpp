// The IGMP proxy between two Linux hosts: an owner in the test process
// over two TAPs hands the frames of the LAN namespace L to the proxy's LAN
// snooping and those of the upstream namespace U to its query snooping,
// and writes the proxy's reports into U. Sockets in L join and leave with
// the kernel's IGMP forced to versions 1, 2 and 3 (and join one source);
// the joins show in "groups" and reach U as reports of one host, the
// proxy's address; a leave reaches U robustness times. A Linux bridge in U
// as querier (versions 2 and 3) gets current-state reports within each
// query's response time. Needs root and /dev/net/tun (else exit 77).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lan/igmpcompr.h"
#include "platform/procfs.h"
#include "platform/testing/frames.h"
#include "tests/integration/tap_netns_testing.h"

namespace {

namespace pt = platform::testing;
using netnstest::Ns;
using netnstest::Proc;
using netnstest::sh;
using netnstest::wait_for;

const u8 kMacL[6] = {0x02, 0x00, 0x5e, 0x77, 0x00, 0x01};
const u8 kMacU[6] = {0x02, 0x00, 0x5e, 0x77, 0x00, 0x02};
const u8 kMacProxy[6] = {0x02, 0x00, 0x5e, 0x77, 0x00, 0x03};
const char* const kHostL = "192.168.77.2";
const char* const kProxy = "192.168.88.1";

// The owner: the proxy, its /proc directory and the pump between the TAPs.
struct Owner {
  std::string ldev, udev;
  igmpcbs cbs = {nullptr, nullptr, 1, send_up, nullptr, nullptr};
  igmpcompr* inst = nullptr;
  cprocfs_dir* root = nullptr;
  std::thread pump;
  std::atomic<bool> stop{false};

  static Owner* self;
  // The proxy leaves the source MAC to its owner.
  static void send_up(void*, sk_buff* s) {
    knoltwires::Bytes f(s->data, s->data + s->len);
    kfree_skb(s);
    memcpy(f.data() + 6, kMacProxy, 6);
    knoltwires::netdev_send(self->udev, f, false, 0, 0);
  }
  static bool ipv4(const sk_buff* s) { return s->len >= 34 && s->data[12] == 0x08 && s->data[13] == 0x00; }

  Owner(const std::string& l, const std::string& u) : ldev(l), udev(u) {
    self = this;
    inst = igmpcompr_init(&cbs, cpu_to_be32(0xC0A85801u), 0, this);  // 192.168.88.1
    root = cprocfs_create_root_dir(("igmpnetns" + netnstest::g_id).c_str());
    igmpcompr_cprocfs_add(inst, root);
    pump = std::thread([this] {
      while (!stop.load()) {
        netnstest::rcv_frames(ldev, [this](sk_buff* s) {
          if (ipv4(s)) igmpcompr_snd_snoop(inst, nullptr, s, s->data + 14);
          kfree_skb(s);
        });
        netnstest::rcv_frames(udev, [this](sk_buff* s) {
          if (ipv4(s)) igmpcompr_rcv_snoop(inst, s, s->data + 14);
          kfree_skb(s);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~Owner() {
    stop = true;
    if (pump.joinable()) pump.join();
    cprocfs_delete_dir(root);
    igmpcompr_exit(inst);
  }
  std::string groups() const {
    std::string out;
    platform::procfs_read(("igmpnetns" + netnstest::g_id + "/igmpcompr/groups").c_str(), &out);
    return out;
  }
};
Owner* Owner::self = nullptr;

// One frame of U's capture.
struct Frame {
  double t = 0;
  std::string src, type, groups, records, resp;
};

class IgmpNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = pt::temp_file("igmpcompr_netns");
    ASSERT_TRUE(sh("mkdir -p " + dir));
    ldev = netnstest::g_id + "l";
    udev = netnstest::g_id + "u";
    l = std::make_unique<Ns>("L");
    u = std::make_unique<Ns>("U");
    knoltwires::Spec sl{knoltwires::Kind::eth, ldev, l->name}, su{knoltwires::Kind::eth, udev, u->name};
    sl.has_mac = su.has_mac = true;
    memcpy(sl.mac, kMacL, 6);
    memcpy(su.mac, kMacU, 6);
    std::string err;
    ASSERT_TRUE(knoltwires::wires_start({sl, su}, "", &err)) << err;
    ASSERT_TRUE(wait_for([&] {
      return sh("ip -n " + l->name + " link show " + ldev + " >/dev/null 2>&1") &&
             sh("ip -n " + u->name + " link show " + udev + " >/dev/null 2>&1");
    }, 10));
    ASSERT_TRUE(sh("ip -n " + l->name + " addr add " + kHostL + "/24 dev " + ldev) &&
                sh("ip -n " + l->name + " link set " + ldev + " up") &&
                sh("ip -n " + u->name + " link set " + udev + " up"));
  }
  void TearDown() override {
    owner.reset();
    knoltwires::wires_stop();
    l.reset();
    u.reset();
    if (!getenv("IGMPCOMPR_NETNS_KEEP")) sh("rm -rf " + dir);
  }
  // A capture of U's TAP; live once the probe (a report of another host
  // for 239.255.0.9) is in its file.
  std::unique_ptr<Proc> capture(const std::string& pcap) {
    auto p = std::make_unique<Proc>(u->exec("timeout --foreground 150 tshark -n -i " + udev + " -f igmp -w " + pcap +
                                            " > " + pcap + ".log 2>&1"));
    const bool live = pt::wait_capture_live(pcap, [&] {
      knoltwires::Bytes f(14 + 28, 0);
      const u8 dst[6] = {0x01, 0x00, 0x5e, 0x7f, 0x00, 0x09};
      memcpy(f.data(), dst, 6);
      memcpy(f.data() + 6, kMacU, 6);
      f[12] = 0x08;
      u8* ip = f.data() + 14;
      const u8 hdr[20] = {0x45, 0, 0, 28, 0, 0, 0, 0, 1, 2, 0, 0, 192, 168, 88, 9, 239, 255, 0, 9};
      memcpy(ip, hdr, 20);
      put_be16(ip + 10, pt::ipv4_header_checksum(ip, 20));
      const u8 rep[8] = {0x16, 0, 0, 0, 239, 255, 0, 9};
      memcpy(ip + 20, rep, 8);
      put_be16(ip + 22, pt::ipv4_header_checksum(ip + 20, 8));
      knoltwires::netdev_send(udev, f, false, 0, 0);
    });
    EXPECT_TRUE(live) << "capture never went live";
    return p;
  }
  std::vector<Frame> frames(const std::string& pcap) {
    std::vector<Frame> out;
    for (const std::string& line : pt::run_lines(
             "tshark -n -r " + pcap +
             " -T fields -E occurrence=a -E aggregator=, -e frame.time_epoch -e ip.src -e igmp.type -e igmp.maddr "
             "-e igmp.record_type -e igmp.max_resp -Y 'igmp && !(igmp.maddr == 239.255.0.9)'")) {
      const auto f = pt::split_tabs(line);
      if (f.size() < 3) continue;
      Frame fr;
      fr.t = atof(f[0].c_str());
      fr.src = f[1];
      fr.type = f[2];
      if (f.size() > 3) fr.groups = f[3];
      if (f.size() > 4) fr.records = f[4];
      if (f.size() > 5) fr.resp = f[5];
      out.push_back(fr);
    }
    return out;
  }
  // A socket in L holding a membership until `stop` appears.
  std::unique_ptr<Proc> joiner(const std::string& group, const std::string& source, const std::string& stop) {
    const std::string py =
        "import socket,os,time\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "g=socket.inet_aton('" + group + "');i=socket.inet_aton('" + kHostL + "')\n" +
        (source.empty() ? "s.setsockopt(socket.IPPROTO_IP,socket.IP_ADD_MEMBERSHIP,g+i)\n"
                        : "s.setsockopt(socket.IPPROTO_IP,39,g+i+socket.inet_aton('" + source + "'))\n") +
        "while not os.path.exists('" + stop + "'): time.sleep(0.05)\n"
        "s.close()\n";
    std::FILE* f = std::fopen((dir + "/join.py").c_str(), "w");
    std::fputs(py.c_str(), f);
    std::fclose(f);
    return std::make_unique<Proc>(l->exec("timeout 120 /usr/bin/python3 " + dir + "/join.py"));
  }
  static bool has(const std::string& list, const std::string& item) {
    return ("," + list + ",").find("," + item + ",") != std::string::npos;
  }
  size_t count_for(const std::vector<Frame>& fs, const std::string& group, const char* type, const char* rec = "") {
    size_t n = 0;
    for (const Frame& f : fs)
      if (f.src == kProxy && f.type == type && has(f.groups, group) && (!*rec || has(f.records, rec))) n++;
    return n;
  }

  std::string dir, ldev, udev;
  std::unique_ptr<Ns> l, u;
  std::unique_ptr<Owner> owner;
};

TEST_F(IgmpNetns, JoinsAndLeavesOfEachVersionReachUpstream) {
  const std::string pcap = dir + "/u.pcap";
  auto cap = capture(pcap);
  owner = std::make_unique<Owner>(ldev, udev);
  ASSERT_NE(owner->inst, nullptr);
  struct Case {
    int version;
    const char* group;
    const char* source;
    const char* member;  // the member's line in "groups"
    const char* leave;   // the record type that says it upstream
  } const cases[] = {
      {1, "239.77.0.1", "", "   192.168.77.2 EXCLUDE()\n", ""},
      {2, "239.77.0.2", "", "   192.168.77.2 EXCLUDE()\n", "3"},
      {3, "239.77.0.3", "", "   192.168.77.2 EXCLUDE()\n", "3"},
      {3, "232.77.0.4", "10.9.9.9", "   192.168.77.2 INCLUDE(10.9.9.9)\n", "6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    ASSERT_TRUE(sh(l->exec("sysctl -qw net.ipv4.conf." + ldev + ".force_igmp_version=" + std::to_string(c.version))));
    const std::string stop = dir + "/stop-" + c.group;
    auto j = joiner(c.group, c.source, stop);
    const std::string line = std::string(c.group) + std::string(16 - strlen(c.group), ' ');
    ASSERT_TRUE(wait_for([&] {
      const std::string g = owner->groups();
      const size_t at = g.find(line);
      return at != std::string::npos && g.find(c.member, at) != std::string::npos;
    }, 30)) << owner->groups();
    // The change goes up twice (robustness 2), within 10 s.
    ASSERT_TRUE(wait_for([&] { return count_for(frames(pcap), c.group, "0x22") >= 2; }, 30));
    if (c.version == 1) {
      sh("touch " + stop);
      j->wait();
      continue;  // a version-1 host leaves silently: its membership expires
    }
    sh("touch " + stop);
    j->wait();
    ASSERT_TRUE(wait_for([&] { return count_for(frames(pcap), c.group, "0x22", c.leave) >= 2; }, 30))
        << owner->groups();
    ASSERT_TRUE(wait_for([&] { return owner->groups().find(line) == std::string::npos; }, 15)) << owner->groups();
    EXPECT_EQ(count_for(frames(pcap), c.group, "0x22", c.leave), 2u);
  }
  // Every report U saw came from the proxy's address.
  for (const Frame& f : frames(pcap)) EXPECT_EQ(f.src, kProxy) << f.type << " " << f.groups;
  cap->stop();
}

TEST_F(IgmpNetns, BridgeQuerierGetsCurrentStateInTime) {
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    const std::string pcap = dir + "/q" + std::to_string(version) + ".pcap";
    auto cap = capture(pcap);
    owner = std::make_unique<Owner>(ldev, udev);
    const std::string stop = dir + "/stopq" + std::to_string(version);
    const std::string group = "239.77.1." + std::to_string(version);
    ASSERT_TRUE(sh(l->exec("sysctl -qw net.ipv4.conf." + ldev + ".force_igmp_version=" + std::to_string(version))));
    auto j = joiner(group, "", stop);
    ASSERT_TRUE(wait_for([&] { return owner->groups().find(group) != std::string::npos; }, 30));
    // Queries every 4 s, answered within 3 s.
    const std::string br = u->exec("ip link");
    ASSERT_TRUE(sh(br + " add br0 type bridge mcast_querier 1 mcast_igmp_version " + std::to_string(version) +
                   " mcast_query_interval 400 mcast_query_response_interval 300 mcast_startup_query_interval 400") &&
                sh(br + " set " + udev + " master br0") && sh(br + " set br0 up"));
    ASSERT_TRUE(wait_for([&] {
      size_t queries = 0;
      for (const Frame& f : frames(pcap)) queries += f.type == "0x11";
      return queries >= 3;
    }, 40));
    const std::vector<Frame> fs = frames(pcap);
    int answered = 0, asked = 0;
    for (size_t i = 0; i < fs.size(); i++) {
      if (fs[i].type != "0x11") continue;
      // The last query's answer may still be on its way.
      bool later_query = false;
      for (size_t k = i + 1; k < fs.size(); k++) later_query |= fs[k].type == "0x11";
      if (!later_query) break;
      asked++;
      const double resp = atof(fs[i].resp.c_str()) / 10;  // tenths
      for (size_t k = i + 1; k < fs.size(); k++)
        if (fs[k].src == kProxy && has(fs[k].groups, group) && fs[k].t - fs[i].t <= resp + 0.2) {
          answered++;
          break;
        }
    }
    EXPECT_GE(asked, 2);
    EXPECT_EQ(answered, asked);
    const std::string want = version == 2 ? "0x16" : "0x22";
    EXPECT_GE(count_for(fs, group, want.c_str(), version == 3 ? "2" : ""), size_t(asked));
    EXPECT_EQ(owner->inst->version, version);
    sh("touch " + stop);
    j->wait();
    sh(br + " del br0");
    cap->stop();
    owner.reset();
  }
}

}  // namespace

int main(int argc, char** argv) { return netnstest::run_pipe_main(argc, argv, "ig"); }
