// The WAN frame roads against a real kernel, in-process: the module is
// loaded, Ethernet port wan0 is a TAP in namespace B, one slot sits on it
// and an RBE stand-in interface 192.0.2.2/24 (its peer: B's MAC) is bound
// to the slot. B pings the interface with the kernel's ping (a static
// neighbour entry); then scapy sends echo requests tagged as the interface
// and slot want, and tshark in B decodes the tags of the replies.
// Needs root and /dev/net/tun (else exit 77).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/schemas/qn4cfg.h"
#include "config/schemas/qn4cfgtypes.h"
#include "connection/dslifaceenv.h"
#include "connection/dslinterface.h"
#include "core/knolt.h"
#include "core/knolt_ethvcc.h"
#include "core/knolt_sender.h"
#include "host/wires.h"
#include "tests/integration/netns_testing.h"
#include "platform/netdevice.h"
#include "platform/sched.h"
#include "platform/testing/pcap_file.h"

namespace {

using namespace netnstest;

std::string first_line(const std::string& cmd) {
  auto lines = platform::testing::run_lines(cmd);
  return lines.empty() ? "" : lines[0];
}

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
    std::string err;
    ASSERT_TRUE(knoltwires::wires_start({knoltwires::Spec{knoltwires::Kind::eth, "wan0", b_->name}}, "", &err))
        << err;
    wires_ = true;
    wan_ = dev_get_by_name(&init_net, "wan0");
    ASSERT_NE(wan_, nullptr);
    dev_put(wan_);
    ASSERT_TRUE(sh("ip -n " + b_->name + " link set wan0 up && ip -n " + b_->name +
                   " addr add 192.0.2.1/24 dev wan0 && ip -n " + b_->name + " neigh add 192.0.2.2 lladdr " +
                   kOwnMacText + " dev wan0"));
    const std::string mac = first_line(b_->exec("cat /sys/class/net/wan0/address"));
    ASSERT_EQ(sscanf(mac.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &peer_[0], &peer_[1], &peer_[2], &peer_[3],
                     &peer_[4], &peer_[5]),
              6)
        << mac;
    env_.dslcb_send_frame = dslcb_send_frame;
    dslifaceenv_init(&env_);
    knolt.syncgroups[0].insync = 1;
    MutexGuard g(&knolt_vcc_mutex);
    ASSERT_EQ(knolt_vcc_alloc("wan", DSLENCAP_RBE, 0, 0), 0);
    vcc_ = &knolt.vccs[0];
  }
  void TearDown() override {
    if (iface_) dslinterface_destroy(iface_);
    if (vcc_) {
      MutexGuard g(&knolt_vcc_mutex);
      knolt_vcc_free(vcc_);
    }
    dslifaceenv_init(nullptr);
    if (wires_) knoltwires::wires_stop();
    b_.reset();
    if (loaded_) cleanup_module();
  }

  // The slot on wan0 (with an outer parameter or none), then the interface
  // with its own parameter (or none) bound to it.
  void connect(const vlanparam* inner, const vlanparam* outer) {
    vlanparam *out = nullptr, *unused = nullptr;
    ASSERT_EQ(knolt_clone_vlanparams(outer, nullptr, &out, &unused), 0);
    {
      MutexGuard g(&knolt_vcc_mutex);
      ASSERT_EQ(knolt_ethervcc_attach(vcc_, &init_net, wan_->ifindex, DSLENCAP_RBE, nullptr, out), 0);
    }
    cfg_vlan_ = inner ? *inner : vlanparam{};
    snprintf(name_, sizeof name_, "internet");
    cfg_.name = name_;
    cfg_.dsl_encap = DSLENCAP_RBE;
    cfg_.vlancfg = inner ? &cfg_vlan_ : nullptr;
    iface_ = dslinterface_create(0, &cfg_, peer_, kOwnMac, nullptr, nullptr, nullptr, 0, 0);
    ASSERT_NE(iface_, nullptr);
    ASSERT_EQ(dslinterface_attach_vcc(iface_, vcc_), 0);
    ASSERT_EQ(dsliface_set_manual_addresses(iface_, cpu_to_be32(0xC0000202u), cpu_to_be32(0xFFFFFF00u),
                                            cpu_to_be32(0xC0000201u), {}, {}),
              0);
  }

  // Echo requests from scapy in B with the given layers between Ethernet
  // and IP, captured by tshark in B; the tshark fields of the replies.
  std::vector<std::string> tagged_echo(const std::string& tags, const std::string& fields) {
    const std::string pcap = platform::testing::temp_file("knolt_frames") + ".pcap";
    const std::string log = pcap + ".log";
    FILE* cap = popen(b_->exec("timeout 15 tshark -i wan0 -a duration:8 -w " + pcap + " > " + log +
                               " 2>&1")
                          .c_str(),
                      "r");
    if (!cap) return {};
    wait_for([&] { return !platform::testing::run_lines("grep -l Capturing " + log).empty(); });
    const std::string py = "import time\n"
                           "from scapy.all import *\n"
                           "conf.verb=0\n"
                           "p=Ether(dst='" + std::string(kOwnMacText) + "')" + tags +
                           "/IP(src='192.0.2.1',dst='192.0.2.2')/ICMP(id=77,seq=1)/Raw(b'tagged')\n"
                           "for i in range(3):\n"
                           "  sendp(p,iface='wan0')\n"
                           "  time.sleep(0.3)\n";
    sh(b_->exec("timeout 10 /usr/bin/python3 -c \"" + py + "\""));
    pclose(cap);
    auto out = platform::testing::run_lines("tshark -r " + pcap + " -Y 'icmp.type==0' -T fields " + fields);
    unlink(pcap.c_str());
    unlink(log.c_str());
    return out;
  }

  bool loaded_ = false;
  bool wires_ = false;
  std::unique_ptr<Ns> b_;
  net_device* wan_ = nullptr;
  knolt_vcc* vcc_ = nullptr;
  dslinterface* iface_ = nullptr;
  dslifaceenv env_{};
  dslifaceconfig cfg_{};
  vlanparam cfg_vlan_{};
  char name_[16];
  u8 peer_[6] = {};
};

TEST_F(FramesNetns, KernelPingIsAnsweredThroughTheModule) {
  connect(nullptr, nullptr);
  const auto lines = platform::testing::run_lines(b_->exec("ping -c 3 -W 1 192.0.2.2"));
  bool three = false;
  for (const auto& l : lines) three = three || l.find("3 packets transmitted, 3 received") != std::string::npos;
  EXPECT_TRUE(three) << (lines.empty() ? "no output" : lines.back());
  EXPECT_GE(iface_->rx.packets, 3u);
  EXPECT_GE(iface_->tx.packets, 3u);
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
