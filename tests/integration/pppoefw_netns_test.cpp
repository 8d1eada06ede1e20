// PPPoE pass-through against real peers, in-process: the module is loaded,
// the LAN device plan0 is a TAP in namespace L, the WAN device pwan0 a TAP
// in namespace W. The pass-through runs on plan0 and sends towards the WAN
// on pwan0; the WAN's PPPoE frames reach it through a packet-type hook on
// pwan0 (in knoltd the core's pass-through slot does that). Debian's
// pppoe-server answers in W, `pppoe -A` asks in L, and tshark on both sides
// shows the MACs: the pass-through MAC towards the WAN, the LAN device's
// towards the client.
// Needs root and /dev/net/tun (else exit 77).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/schemas/qn4cfg.h"
#include "connection/pppoefw.h"
#include "core/knolt.h"
#include "core/knolt_ptype.h"
#include "host/wires.h"
#include "platform/if_ether.h"
#include "platform/netdevice.h"
#include "platform/testing/pcap_file.h"
#include "support/stringlist.h"
#include "tests/integration/netns_testing.h"

namespace {

using namespace netnstest;
namespace pt = platform::testing;

const char* kPtText = "02:00:00:00:9e:01";
const u8 kPt[6] = {0x02, 0, 0, 0, 0x9e, 0x01};

net_device* wan_dev;

int wan_send(void*, sk_buff* skb) {
  if (skb->len < ETH_HLEN) {
    kfree_skb(skb);
    return -1;
  }
  skb->dev = wan_dev;
  skb->protocol = cpu_to_be16(get_be16(skb->data + 12));
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, ETH_HLEN);
  dev_queue_xmit(skb);
  return 0;
}
void wan_receive(sk_buff* skb, void*) { pppoefw_receive(pppoefw_find_session(skb), skb); }

std::string mac_text(const u8* m) {
  char b[18];
  snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return b;
}

struct Capture {
  std::string pcap, log, pidfile;
  FILE* p = nullptr;
  // The capture runs until fields() stops it, however long a loaded
  // machine takes for the exchange; the bound only ends a forgotten one.
  Capture(const Ns& ns, const char* dev) {
    pcap = pt::temp_file("pppoefw") + ".pcap";
    log = pcap + ".log";
    pidfile = pcap + ".pid";
    p = popen(ns.exec("sh -c 'echo $$ > " + pidfile + "; exec timeout 120 tshark -i " + dev +
                      " -f \"ether proto 0x8863\" -w " + pcap + "' > " + log + " 2>&1")
                  .c_str(),
              "r");
    wait_for([&] { return !pt::run_lines("grep -l Capturing " + log).empty(); });
    // Live once a discovery frame of no code (dropped by every PPPoE
    // stack) sent on the device from its namespace is in the file.
    const std::string probe =
        ns.exec(std::string("/usr/bin/python3 -c \"import socket\ns = socket.socket(socket.AF_PACKET, "
                            "socket.SOCK_RAW)\ns.bind(('") +
                dev + "', 0))\ns.send(b'\\xff' * 6 + b'\\x02\\x00\\x00\\x00\\x00\\x01\\x88\\x63\\x11' + "
                      "b'\\x00' * 51)\"");
    EXPECT_TRUE(pt::wait_capture_live(pcap, [&] { pt::run_lines(probe); })) << "tshark on " << dev << " took nothing";
  }
  // tshark ends on SIGINT (timeout hands it on) with every frame written.
  void stop() {
    if (!p) return;
    const auto pid = pt::run_lines("cat " + pidfile);
    if (!pid.empty()) sh("kill -INT " + pid[0]);
    pclose(p);
    p = nullptr;
  }
  std::vector<std::string> fields() {
    stop();
    return pt::run_lines("tshark -n -r " + pcap + " -T fields -e pppoe.code -e eth.src -e eth.dst");
  }
  ~Capture() {
    stop();
    unlink(pcap.c_str());
    unlink(log.c_str());
    unlink(pidfile.c_str());
  }
};

class PppoefwNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL(!pt::find_tool("tshark").empty(), "tshark");
    REQUIRE_TOOL(!pt::find_tool("pppoe").empty(), "pppoe");
    REQUIRE_TOOL(!pt::find_tool("pppoe-server").empty(), "pppoe-server");
    ASSERT_EQ(init_module(), 0);
    loaded_ = true;
    l_ = std::make_unique<Ns>("l");
    w_ = std::make_unique<Ns>("w");
    std::string err;
    ASSERT_TRUE(knoltwires::wires_start({knoltwires::Spec{knoltwires::Kind::eth, "plan0", l_->name},
                                         knoltwires::Spec{knoltwires::Kind::eth, "pwan0", w_->name}},
                                        "", &err))
        << err;
    wires_ = true;
    ASSERT_TRUE(sh("ip -n " + l_->name + " link set plan0 up && ip -n " + w_->name + " link set pwan0 up"));
    lan_ = dev_get_by_name(&init_net, "plan0");
    wan_dev = dev_get_by_name(&init_net, "pwan0");
    ASSERT_TRUE(lan_ && wan_dev);
    ASSERT_EQ(knolt_register_ptype(wan_dev, KNOLT_PTYPE_PPPOE, wan_receive, nullptr), 0);
    hooked_ = true;
    cfg_ = QN4CFG_pppoefwconfig_alloc();
    ASSERT_NE(cfg_, nullptr);
    ASSERT_EQ(stringlist_append_string(&cfg_->interfaces, "plan0"), 0);
    memcpy(cfg_->mac, kPt, 6);
    ASSERT_EQ(pppoefw_init(cfg_, nullptr, wan_send, nullptr), 0);
    pppoefw_showtime();
  }
  void TearDown() override {
    if (loaded_) pppoefw_exit();
    QN4CFG_pppoefwconfig_free(&cfg_);
    if (hooked_) knolt_unregister_ptype(wan_dev);
    if (lan_) dev_put(lan_);
    if (wan_dev) dev_put(wan_dev);
    wan_dev = nullptr;
    if (wires_) knoltwires::wires_stop();
    l_.reset();
    w_.reset();
    if (loaded_) cleanup_module();
  }
  bool loaded_ = false, wires_ = false, hooked_ = false;
  std::unique_ptr<Ns> l_, w_;
  net_device* lan_ = nullptr;
  pppoefwconfig* cfg_ = nullptr;
};

TEST_F(PppoefwNetns, ClientOnTheLanFindsTheAccessConcentrator) {
  const std::string pidfile = pt::temp_file("pppoefw") + ".pid";
  sh(w_->exec("sh -c 'echo $$ > " + pidfile +
              "; exec timeout 30 pppoe-server -F -I pwan0 -C knoltac -L 10.67.0.1 -R 10.67.0.10' >/dev/null 2>&1 &"));
  Capture lancap(*l_, "plan0"), wancap(*w_, "pwan0");
  const auto out = pt::run_lines(l_->exec("timeout 15 pppoe -I plan0 -A 2>&1"));
  bool listed = false;
  for (const std::string& l : out) listed |= l.find("Access-Concentrator: knoltac") != std::string::npos;
  EXPECT_TRUE(listed) << ::testing::PrintToString(out);
  const std::string client = pt::run_lines(l_->exec("cat /sys/class/net/plan0/address")).at(0);
  const std::string server = pt::run_lines(w_->exec("cat /sys/class/net/pwan0/address")).at(0);
  const std::string lanmac = mac_text(lan_->dev_addr);
  const auto lan = lancap.fields(), wan = wancap.fields();
  auto has = [](const std::vector<std::string>& v, const std::string& row) {
    for (const std::string& l : v)
      if (l == row) return true;
    return false;
  };
  // The client's PADI as it left, and the offer as it reached the client.
  EXPECT_TRUE(has(lan, "0x09\t" + client + "\tff:ff:ff:ff:ff:ff")) << ::testing::PrintToString(lan);
  EXPECT_TRUE(has(lan, "0x07\t" + lanmac + "\t" + client)) << ::testing::PrintToString(lan);
  // On the WAN only the pass-through MAC speaks for the client.
  EXPECT_TRUE(has(wan, std::string("0x09\t") + kPtText + "\tff:ff:ff:ff:ff:ff")) << ::testing::PrintToString(wan);
  EXPECT_TRUE(has(wan, "0x07\t" + server + "\t" + kPtText)) << ::testing::PrintToString(wan);
  for (const std::string& l : wan) EXPECT_EQ(l.find(client), std::string::npos) << l;
  // The server's timeout, by the PID it wrote; it passes the signal on.
  sh("kill $(cat " + pidfile + ") 2>/dev/null; rm -f " + pidfile);
}

}  // namespace

int main(int argc, char** argv) { return netnstest::run_main(argc, argv, "kpf"); }
