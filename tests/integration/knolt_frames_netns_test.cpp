// The WAN frame roads against a real kernel, in-process: the module is
// loaded, Ethernet port wan0 is a TAP in namespace B, one slot sits on it
// and an Internet RBE interface 192.0.2.2/24 is bound to the slot, its
// pipe connected. B pings the interface with the kernel's ping (a static
// neighbour entry); the interface's pipe answers. Then scapy sends echo
// requests tagged as the interface and slot want, and tshark in B decodes
// the tags of the replies. The interface's trace point and a LAN device
// mirrored into namespace L show both roads.
// Needs root and /dev/net/tun (else exit 77).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/dslinterface.h"
#include "core/knolt.h"
#include "core/knolt_ethvcc.h"
#include "core/knolt_net.h"
#include "core/knolt_sender.h"
#include "host/wires.h"
#include "tests/integration/netns_testing.h"
#include "tests/integration/rbe_iface_testing.h"
#include "platform/netdevice.h"
#include "platform/sched.h"
#include "platform/testing/device_files.h"
#include "platform/testing/pcap_file.h"
#include "platform/uaccess.h"
#include "support/kmod_packettrace.h"

namespace {

using namespace netnstest;
using Bytes = std::vector<u8>;

const u8 kOwnMac[6] = {0x02, 0x4b, 0x00, 0x00, 0x02, 0x02};
const char* kOwnMacText = "02:4b:00:00:02:02";

class FramesNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL(!platform::testing::find_tool("ping").empty(), "ping");
    REQUIRE_TOOL(!platform::testing::find_tool("tshark").empty(), "tshark");
    REQUIRE_TOOL(platform::testing::have_scapy(), "scapy");
    ASSERT_EQ(init_module(), 0);
    loaded_ = true;
    b_ = std::make_unique<Ns>("b");
    l_ = std::make_unique<Ns>("l");
    std::string err;
    ASSERT_TRUE(knoltwires::wires_start({knoltwires::Spec{knoltwires::Kind::eth, "wan0", b_->name},
                                         knoltwires::Spec{knoltwires::Kind::lantun, "lan", l_->name}},
                                        "", &err))
        << err;
    wires_ = true;
    wan_ = dev_get_by_name(&init_net, "wan0");
    ASSERT_NE(wan_, nullptr);
    dev_put(wan_);
    ASSERT_TRUE(sh("ip -n " + b_->name + " link set wan0 up && ip -n " + b_->name +
                   " addr add 192.0.2.1/24 dev wan0 && ip -n " + b_->name + " neigh add 192.0.2.2 lladdr " +
                   kOwnMacText + " dev wan0"));
    knolt.syncgroups[0].insync = 1;
    MutexGuard g(&knolt_vcc_mutex);
    ASSERT_EQ(knolt_vcc_alloc("wan", DSLENCAP_RBE, 0, 0), 0);
    vcc_ = &knolt.vccs[0];
  }
  void TearDown() override {
    if (loaded_) rbe_.down();
    if (vcc_) {
      MutexGuard g(&knolt_vcc_mutex);
      knolt_vcc_free(vcc_);
    }
    if (wires_) knoltwires::wires_stop();
    b_.reset();
    l_.reset();
    if (loaded_) cleanup_module();
  }

  // The slot on wan0 with its parameters (null: none), then the interface
  // bound to it, which takes the slot's inner one.
  void connect(const vlanparam* inner, const vlanparam* outer) {
    vlanparam *in = nullptr, *out = nullptr;
    ASSERT_EQ(knolt_clone_vlanparams(inner, outer, &in, &out), 0);
    {
      MutexGuard g(&knolt_vcc_mutex);
      ASSERT_EQ(knolt_ethervcc_attach(vcc_, &init_net, wan_->ifindex, DSLENCAP_RBE, in, out), 0);
    }
    rbe_.up(vcc_, kOwnMac);
  }

  // What tshark in B captures on wan0 while `send` runs: the fields of the
  // packets that match `filter`. The capture runs until it holds one.
  std::vector<std::string> captured(const std::string& send, const std::string& filter, const std::string& fields) {
    const std::string pcap = platform::testing::temp_file("knolt_frames") + ".pcap";
    const std::string log = pcap + ".log";
    {
      Proc cap(b_->exec("timeout --foreground 120 tshark -i wan0 -w " + pcap + " > " + log + " 2>&1"));
      wait_for([&] { return !platform::testing::run_lines("grep -l Capturing " + log).empty(); });
      sh(send);
      wait_captured(pcap, filter);
      cap.stop();
    }
    auto out = platform::testing::run_lines("tshark -r " + pcap + " -Y '" + filter + "' -T fields " + fields);
    unlink(pcap.c_str());
    unlink(log.c_str());
    return out;
  }

  // Echo requests from scapy in B with the given layers between Ethernet
  // and IP; the tshark fields of the replies.
  std::vector<std::string> tagged_echo(const std::string& tags, const std::string& fields) {
    const std::string py = "import time\n"
                           "from scapy.all import *\n"
                           "conf.verb=0\n"
                           "p=Ether(dst='" + std::string(kOwnMacText) + "')" + tags +
                           "/IP(src='192.0.2.1',dst='192.0.2.2')/ICMP(id=77,seq=1)/Raw(b'tagged')\n"
                           "for i in range(3):\n"
                           "  sendp(p,iface='wan0')\n"
                           "  time.sleep(0.3)\n";
    // The bound only stops a hung sender: scapy's import alone takes
    // seconds on a loaded machine.
    return captured(b_->exec("timeout 60 /usr/bin/python3 -c \"" + py + "\""), "icmp.type==0", fields);
  }

  bool loaded_ = false;
  bool wires_ = false;
  std::unique_ptr<Ns> b_, l_;
  net_device* wan_ = nullptr;
  knolt_vcc* vcc_ = nullptr;
  RbeIface rbe_;
};

TEST_F(FramesNetns, KernelPingIsAnsweredThroughTheModule) {
  connect(nullptr, nullptr);
  const auto lines = platform::testing::run_lines(b_->exec("ping -c 3 -W 1 192.0.2.2"));
  bool three = false;
  for (const auto& l : lines) three = three || l.find("3 packets transmitted, 3 received") != std::string::npos;
  EXPECT_TRUE(three) << (lines.empty() ? "no output" : lines.back());
  EXPECT_GE(dsliface_rx_total(rbe_.iface).packets, 3u);
  EXPECT_GE(rbe_.iface->tx.packets, 3u);
}

// What the daemon's interface commands do, in-process: the interface made,
// bound to the Ethernet slot and finished, its LAN record's device mirrored
// into namespace L. A datagram from B is traced at the interface's point
// (tshark decodes the trace), and one from L leaves on the TAP from the
// interface's MAC, masqueraded to its address.
TEST_F(FramesNetns, WanFrameIsTracedAndLanPacketLeavesOnTheTap) {
  connect(nullptr, nullptr);
  netiface* rec = rbe_.iface->netiface;
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(knolt_netiface_create_dev(rec), 0);
  knolt_net_attach();
  ASSERT_TRUE(wait_for([&] { return sh("ip -n " + l_->name + " link show lan >/dev/null 2>&1"); }));
  ASSERT_TRUE(sh("ip -n " + l_->name + " link set lan up && ip -n " + l_->name +
                 " addr add 192.168.178.20/24 dev lan && ip -n " + l_->name + " route add default dev lan"));
  auto udp_from = [](const Ns& ns, const char* dst, int port) {
    return ns.exec("/usr/bin/python3 -c \"import socket,time;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                   "for i in range(3):\n  s.sendto(b'knolt',('" + std::string(dst) + "'," + std::to_string(port) +
                   "));time.sleep(0.3)\"");
  };
  {
    platform::UserImage img(64 * 1024);
    platform::testing::DeviceFiles files(&img);
    platform::devfile* f =
        files.open(KMOD_PACKETTRACE_DEVNAME, KMOD_PACKETTRACE_DSLIFACE(0), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(sh(udp_from(*b_, "192.0.2.2", 4711)));
    ASSERT_TRUE(wait_for([&] { return dsliface_rx_total(rbe_.iface).packets >= 3; }));
    const Bytes stream = files.drain(f, 4096);
    files.close(f);
    const std::string path = platform::testing::temp_file("dsliface0trace");
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    }
    const auto fields = platform::testing::run_lines(
        "tshark -r " + path + " -Y 'udp.dstport==4711' -T fields -E separator=, -e eth.dst -e ip.src -e ip.dst");
    unlink(path.c_str());
    ASSERT_FALSE(fields.empty()) << stream.size() << " bytes traced";
    EXPECT_EQ(fields[0], std::string(kOwnMacText) + ",192.0.2.1,192.0.2.2");
  }
  const auto out = captured(udp_from(*l_, "198.51.100.7", 4712), "udp.dstport==4712",
                            "-E separator=, -e eth.src -e eth.type -e ip.src -e ip.dst");
  ASSERT_FALSE(out.empty()) << "nothing left on the TAP";
  for (const auto& o : out) EXPECT_EQ(o, std::string(kOwnMacText) + ",0x0800,192.0.2.2,198.51.100.7");
  EXPECT_GE(rec->stats.tx_packets, 1u);
}

TEST_F(FramesNetns, TaggedEchoIsAnsweredWithTheInterfaceTag) {
  const vlanparam v = {1, 0, 7, 5, 0};
  connect(&v, nullptr);
  const auto replies = tagged_echo("/Dot1Q(vlan=7)", "-e vlan.id -e vlan.priority");
  ASSERT_FALSE(replies.empty()) << "no reply captured";
  for (const auto& r : replies) EXPECT_EQ(r, "7\t5");
}

TEST_F(FramesNetns, OuterParameterPutsBothTagsOn) {
  const vlanparam v = {1, 0, 7, 5, 0}, outer = {1, 1, 100, 2, 0};
  connect(&v, &outer);
  const auto replies = tagged_echo("/Dot1AD(vlan=100)/Dot1Q(vlan=7)",
                                   "-e ieee8021ad.id -e ieee8021ad.priority -e vlan.id -e vlan.priority");
  ASSERT_FALSE(replies.empty()) << "no reply captured";
  for (const auto& r : replies) EXPECT_EQ(r, "100\t2\t7\t5");
}

}  // namespace

int main(int argc, char** argv) { return netnstest::run_main(argc, argv, "kf"); }
