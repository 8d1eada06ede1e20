// The wires in-process, with their TUNs and TAPs in a namespace of the
// test: a ping from the namespace into a --lan-tun device reaches the
// device's transmit, and what the device hands to the stack reaches a UDP
// socket there; a raw-IP device's transmit reaches it too; runts from a
// TAP are dropped and counted. Needs root and /dev/net/tun (else exit 77).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/wires.h"
#include "tests/integration/netns_testing.h"
#include "platform/netdevice.h"
#include "platform/sched.h"
#include "platform/testing/pcap_file.h"
#include "platform/time.h"

namespace {

using knoltwires::Bytes;

using netnstest::g_id;
using netnstest::Ns;
using netnstest::sh;
using netnstest::wait_for;
using netnstest::UdpListener;

u16 ip_csum(const u8* p, size_t n) {
  u32 sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += u32(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return u16(~sum);
}

Bytes udp4(const u8 src[4], const u8 dst[4], u16 sport, u16 dport, const std::string& text) {
  Bytes b(28 + text.size(), 0);
  b[0] = 0x45;
  put_be16(&b[2], u16(b.size()));
  b[8] = 64;
  b[9] = 17;
  memcpy(&b[12], src, 4);
  memcpy(&b[16], dst, 4);
  put_be16(&b[10], ip_csum(b.data(), 20));
  put_be16(&b[20], sport);
  put_be16(&b[22], dport);
  put_be16(&b[24], u16(8 + text.size()));
  memcpy(&b[28], text.data(), text.size());
  return b;
}

// A module-side device to mirror: raw IP, its transmit keeps what it gets.
std::mutex g_mu;
std::vector<Bytes> g_sent;
netdev_tx_t keep_xmit(sk_buff* skb, net_device*) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_sent.emplace_back(skb->data, skb->data + skb->len);
  }
  dev_kfree_skb_any(skb);
  return NETDEV_TX_OK;
}
const net_device_ops keep_ops = {nullptr, nullptr, nullptr, nullptr, keep_xmit, nullptr};
void lan_setup(net_device* dev) {
  dev->type = ARPHRD_NONE;
  dev->mtu = 1500;
  dev->flags = IFF_NOARP | IFF_POINTOPOINT;
  dev->netdev_ops = &keep_ops;
}

bool saw_echo_to(const u8 dst[4]) {
  std::lock_guard<std::mutex> g(g_mu);
  for (const auto& p : g_sent)
    if (p.size() >= 28 && p[0] == 0x45 && p[9] == 1 && memcmp(&p[16], dst, 4) == 0 && p[20] == 8)
      return true;
  return false;
}

const u8 kHost[4] = {192, 0, 2, 1}, kPeer[4] = {192, 0, 2, 2};
const u8 kWan[4] = {198, 51, 100, 1}, kWanPeer[4] = {198, 51, 100, 2};

TEST(WiresNetns, LanTunAndRawIpMeetTheNamespace) {
  REQUIRE_TOOL(!platform::testing::find_tool("ping").empty(), "ping");
  REQUIRE_TOOL(access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
  Ns b("b");
  std::string lan = g_id + "l", wan = g_id + "w";
  knoltwires::Spec mirror{knoltwires::Kind::lantun, g_id + "l*", b.name};
  knoltwires::Spec raw{knoltwires::Kind::ip, wan, b.name};
  std::string err;
  ASSERT_TRUE(knoltwires::wires_start({mirror, raw}, "", &err)) << err;
  struct Stop {
    ~Stop() { knoltwires::wires_stop(); }
  } stop;
  net_device* dev = alloc_netdev(0, lan.c_str(), NET_NAME_USER, lan_setup);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(register_netdev(dev), 0);
  rtnl_lock();
  dev_open(dev);
  rtnl_unlock();
  ASSERT_TRUE(wait_for([&] { return sh("ip -n " + b.name + " link show " + lan + " >/dev/null 2>&1"); }));
  ASSERT_TRUE(sh("ip -n " + b.name + " addr add 192.0.2.2/24 dev " + lan));
  ASSERT_TRUE(sh("ip -n " + b.name + " addr add 198.51.100.2/24 dev " + wan));

  // The namespace's ping reaches the device's transmit.
  sh(b.exec("timeout 10 ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1"));
  EXPECT_TRUE(wait_for([] { return saw_echo_to(kHost); }));

  // What the device hands to the stack reaches a socket in the namespace.
  {
    UdpListener udp(b, "192.0.2.2", 5001);
    ASSERT_EQ(udp.line(), "ready");
    Bytes pkt = udp4(kHost, kPeer, 5000, 5001, "from the stack");
    sk_buff* skb = dev_alloc_skb(unsigned(pkt.size()));
    memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb_reset_mac_header(skb);
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
    EXPECT_EQ(udp.line(), "from the stack");
  }

  // A raw-IP device's transmit reaches the namespace through its TUN.
  {
    UdpListener udp(b, "198.51.100.2", 5002);
    ASSERT_EQ(udp.line(), "ready");
    EXPECT_EQ(knoltwires::netdev_send(wan, udp4(kWan, kWanPeer, 5000, 5002, "over the tun"), false,
                                      0, 0),
              0);
    EXPECT_EQ(udp.line(), "over the tun");
  }

  // The mirror goes with its device.
  unregister_netdev(dev);
  free_netdev(dev);
  EXPECT_FALSE(sh("ip -n " + b.name + " link show " + lan + " >/dev/null 2>&1"));
}

TEST(WiresNetns, RuntsFromATapAreDroppedAndCounted) {
  Ns b("r");
  std::string eth = g_id + "e";
  knoltwires::Spec spec{knoltwires::Kind::eth, eth, b.name};
  std::string err;
  ASSERT_TRUE(knoltwires::wires_start({spec}, "", &err)) << err;
  struct Stop {
    ~Stop() { knoltwires::wires_stop(); }
  } stop;
  struct Case {
    size_t len;
    bool taken;
  } cases[] = {{0, false}, {1, false}, {13, false}, {14, true}, {60, true}};
  u64 runts = 0, rx = 0;
  for (const auto& c : cases) {
    Bytes f(c.len, 0xAB);
    ASSERT_TRUE(knoltwires::wire_input(eth, f));
    std::vector<Bytes> got;
    ASSERT_EQ(knoltwires::netdev_recv(eth, &got), 0);
    EXPECT_EQ(got.size(), c.taken ? 1u : 0u) << c.len;
    if (c.taken && !got.empty()) {
      EXPECT_EQ(got[0], f);
    }
    (c.taken ? rx : runts)++;
  }
  for (const auto& r : knoltwires::netdev_list()) {
    if (r.name != eth) continue;
    EXPECT_EQ(r.runts, runts);
    EXPECT_EQ(r.rx, rx);
    EXPECT_EQ(r.binding, "tap");
    EXPECT_EQ(r.netns, b.name);
  }
}

}  // namespace

int main(int argc, char** argv) { return netnstest::run_main(argc, argv, "kw"); }
