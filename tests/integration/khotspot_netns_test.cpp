// A hotspot against a real kernel, in-process: the module is loaded, the
// hotspot's LAN device hs0 is a TAP in namespace L, and interface 0's pipe
// carries the GRE tunnel (the GRE service's stand-in, which counts what it
// is given). L's kernel resolving a neighbour sends an ARP request: it
// reaches the tunnel whole and counts as TX pkt. An ARP reply from the
// tunnel reaches L, whose kernel then knows the neighbour.
// Needs root, /dev/net/tun and ping (else exit 77).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "config/schemas/qn4cfg.h"
#include "connection/dslinterface.h"
#include "core/khotspot.h"
#include "core/knolt.h"
#include "datapipe/dpstandin_log.h"
#include "host/wires.h"
#include "platform/netdevice.h"
#include "platform/slab.h"
#include "platform/testing/pcap_file.h"
#include "tests/integration/netns_testing.h"
#include "vpn/vpn_ops.h"

namespace {

using namespace netnstest;

class HotspotNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL(!platform::testing::find_tool("ping").empty(), "ping");
    ASSERT_EQ(init_module(), 0);
    loaded_ = true;
    l_ = std::make_unique<Ns>("l");
    std::string err;
    ASSERT_TRUE(knoltwires::wires_start({knoltwires::Spec{knoltwires::Kind::eth, "hs0", l_->name}}, "", &err)) << err;
    wires_ = true;
    ASSERT_TRUE(sh("ip -n " + l_->name + " link set hs0 up && ip -n " + l_->name + " addr add 192.0.2.1/24 dev hs0"));
    carrier_ = dp_create(1, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(carrier_, nullptr);
    ASSERT_EQ(dp_add_module(carrier_, "gre4"), 0);
    ASSERT_EQ(dp_create_complete(carrier_), 0);
    memset(static_cast<void*>(&iface0_), 0, sizeof iface0_);
    iface0_.pipe = carrier_;
    dslglob.ifaces[0] = &iface0_;
    hotspotdevice* cfg = QN4CFG_hotspotdevice_alloc();
    ASSERT_NE(cfg, nullptr);
    cfg->enabled = 1;
    cfg->ifname = kstrdup("hs0", GFP_KERNEL);
    cfg->gre_server_cfg.server = kstrdup("gre.example", GFP_KERNEL);
    MutexGuard g(&knolt_mutex);
    ASSERT_EQ(khotspot_set_datapipe(carrier_, cfg), 1);
    hs_ = const_cast<hspot*>(khotspot_first());
  }
  void TearDown() override {
    if (carrier_) {
      MutexGuard g(&knolt_mutex);
      khotspot_deleteall();
    }
    dslglob.ifaces[0] = nullptr;
    if (carrier_) dp_destroy(carrier_);
    if (wires_) knoltwires::wires_stop();
    l_.reset();
    if (loaded_) cleanup_module();
  }
  static u32 arp_sends() {
    u32 n = 0;
    dp_standin_call c;
    for (unsigned i = 0; dp_standin_log_get(i, &c); i++)
      if (!strcmp(c.op, "dp_gre_send") && std::string(c.args) == "\"hs0\" 42") n++;
    return n;
  }

  bool loaded_ = false;
  bool wires_ = false;
  std::unique_ptr<Ns> l_;
  datapipe* carrier_ = nullptr;
  dslinterface iface0_;
  hspot* hs_ = nullptr;
};

TEST_F(HotspotNetns, ArpRequestReachesTheTunnelAndTheReplyTheHost) {
  ASSERT_NE(hs_, nullptr);
  ASSERT_NE(READ_ONCE(hs_->dev), nullptr) << "hs0 exists: the hook is set at once";
  sh(l_->exec("ping -c 1 -W 1 192.0.2.9 >/dev/null 2>&1"));
  ASSERT_TRUE(wait_for([&] { return arp_sends() > 0; }, 10)) << "no ARP request in the tunnel";
  EXPECT_GE(__atomic_load_n(&hs_->tx_pkt, __ATOMIC_RELAXED), 1u);
  EXPECT_EQ(__atomic_load_n(&hs_->tx_notun, __ATOMIC_RELAXED), 0u);
  // The server side answers for 192.0.2.9 through the tunnel.
  const std::string mac = platform::testing::run_lines(l_->exec("cat /sys/class/net/hs0/address"))[0];
  u8 lmac[6];
  ASSERT_EQ(sscanf(mac.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &lmac[0], &lmac[1], &lmac[2], &lmac[3], &lmac[4],
                   &lmac[5]),
            6);
  const u8 peer[6] = {0x02, 0x47, 0x52, 0x45, 0, 9};
  u8 f[42] = {};
  memcpy(f, lmac, 6);
  memcpy(f + 6, peer, 6);
  const u8 arp[] = {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 2};
  memcpy(f + 12, arp, sizeof arp);
  memcpy(f + 22, peer, 6);
  const u8 spa[4] = {192, 0, 2, 9}, tpa[4] = {192, 0, 2, 1};
  memcpy(f + 28, spa, 4);
  memcpy(f + 32, lmac, 6);
  memcpy(f + 38, tpa, 4);
  bool delivered = false;
  for (int i = 0; i < 3 && !delivered; i++) {
    sh(l_->exec("ping -c 1 -W 1 192.0.2.9 >/dev/null 2>&1 &"));
    sk_buff* skb = dev_alloc_skb(sizeof f);
    memcpy(skb_put(skb, sizeof f), f, sizeof f);
    skb_reset_mac_header(skb);
    local_bh_disable();
    dp_gre_standin_fire(hs_->tunnel, gre_standin_event::recv, skb, 0);
    local_bh_enable();
    delivered = wait_for(
        [&] { return sh(l_->exec("ip neigh show 192.0.2.9 dev hs0 | grep -q 02:47:52:45:00:09")); }, 3);
  }
  EXPECT_TRUE(delivered) << "L's kernel did not learn the neighbour from the tunnel's reply";
  EXPECT_GE(__atomic_load_n(&hs_->rx_pkt, __ATOMIC_RELAXED), 1u);
  EXPECT_EQ(__atomic_load_n(&hs_->rx_error, __ATOMIC_RELAXED), 0u);
}

}  // namespace

int main(int argc, char** argv) { return netnstest::run_main(argc, argv, "kh"); }
