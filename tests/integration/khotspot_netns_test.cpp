// A hotspot against a real kernel, in-process: the module is loaded, the
// hotspot's LAN device hs0 is a TAP in namespace L, and interface 0's pipe
// carries the GRE tunnel to a server address. L's kernel resolving a
// neighbour sends an ARP request: it leaves the carrier whole inside GRE
// and counts as TX pkt. An ARP reply in a GRE packet from the server
// reaches L, whose kernel then knows the neighbour.
// Needs root, /dev/net/tun and ping (else exit 77).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "config/schemas/qn4cfg.h"
#include "connection/dslinterface.h"
#include "core/khotspot.h"
#include "core/knolt.h"
#include "datapipe/dphelper.h"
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
    carrier_ = dp_create(1, 1, this, keep_sent, free_drop, nullptr, nullptr, free_packet, free_drop, nullptr);
    ASSERT_NE(carrier_, nullptr);
    ASSERT_EQ(dp_add_module(carrier_, "gre4"), 0);
    ASSERT_EQ(dp_create_complete(carrier_), 0);
    dp_set_ipaddr(carrier_, cpu_to_be32(kOwn), cpu_to_be32(kOwn));
    dp_set_snd_mtu(carrier_, 1500);
    dpmodchain_connected(&carrier_->ipv4chain);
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
    // The fallback choice makes the address active before any ping answers.
    ASSERT_EQ(dp_gre_server_change_begin(carrier_, "gre.example"), 0);
    ASSERT_EQ(dp_gre_server_add_ipv4(carrier_, "gre.example", cpu_to_be32(kServer)), 0);
    ASSERT_EQ(dp_gre_server_change_commit(carrier_, "gre.example"), 0);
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
  static void keep_sent(void* c, sk_buff* skb) {
    auto* t = static_cast<HotspotNetns*>(c);
    // A whole ARP request inside GRE to the server.
    const u32 at = 14 + 20 + 4;
    if (skb->len == at + 42 && get_be32(skb->data + 14 + 16) == kServer && get_be16(skb->data + 14 + 22) == 0x6558 &&
        get_be16(skb->data + at + 12) == 0x0806)
      __atomic_fetch_add(&t->arp_sends_, 1, __ATOMIC_RELAXED);
    kfree_skb(skb);
  }
  static void free_packet(void*, sk_buff* skb) { kfree_skb(skb); }
  static void free_drop(void*, sk_buff* skb, u32) { kfree_skb(skb); }
  u32 arp_sends() const { return __atomic_load_n(&arp_sends_, __ATOMIC_RELAXED); }

  static constexpr u32 kOwn = 0xC6336402;     // 198.51.100.2
  static constexpr u32 kServer = 0xC6336401;  // 198.51.100.1
  u32 arp_sends_ = 0;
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
    // Outer Ethernet, IPv4 from the server, GRE, then the reply.
    u8 g[14 + 20 + 4 + sizeof f] = {};
    g[12] = 0x08;
    u8* ip = g + 14;
    ip[0] = 0x45;
    put_be16(ip + 2, u16(20 + 4 + sizeof f));
    ip[8] = 64;
    ip[9] = 47;
    put_be32(ip + 12, kServer);
    put_be32(ip + 16, kOwn);
    put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, 20, 0))));
    put_be16(ip + 22, 0x6558);
    memcpy(ip + 24, f, sizeof f);
    sk_buff* skb = dev_alloc_skb(sizeof g);
    memcpy(skb_put(skb, sizeof g), g, sizeof g);
    local_bh_disable();
    dp_rcv_packet(carrier_, skb);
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
