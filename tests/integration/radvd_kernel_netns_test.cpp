// The router-advertisement sender towards a Linux host: an Ethernet pipe
// with "ip6_radvd" enabled in the test process, its device end on a TAP in
// a namespace W whose kernel takes router advertisements (accept_ra 2, so
// also while it forwards). The kernel installs its default route via the
// pipe's link-local address, with the high preference, and takes the
// advertised MTU for the link; with the sender disabled it learns nothing.
// Needs root and /dev/net/tun (else exit 77).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ipv6/ip6_radvd.h"
#include "tests/integration/tap_netns_testing.h"

namespace {

namespace pt = platform::testing;
using netnstest::Ns;
using netnstest::sh;
using netnstest::wait_for;

const u8 kMac[6] = {0x02, 0x00, 0x5e, 0x76, 0x00, 0x01};
// The pipe's link-local address, from its MAC (modified EUI-64).
const u8 kLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x5e, 0xff, 0xfe, 0x76, 0x00, 0x01};

// The pipe on the TAP, its receive side pumped by a thread.
struct Router {
  std::string dev;
  datapipe* dp = nullptr;
  std::thread pump;
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::atomic<int> rs_passed{0};  // solicitations that reached the host end

  static void out(void* a, sk_buff* s) {
    auto* r = static_cast<Router*>(a);
    knoltwires::Bytes f(s->data, s->data + s->len);
    kfree_skb(s);
    r->sent++;
    knoltwires::netdev_send(r->dev, f, false, 0, 0);
  }
  static void drop(void*, sk_buff* s, u32) { kfree_skb(s); }
  static void host(void* a, sk_buff* s) {
    if (s->len >= 14 + 41 && s->data[14 + 6] == 58 && s->data[14 + 40] == 133) static_cast<Router*>(a)->rs_passed++;
    kfree_skb(s);
  }
  explicit Router(const std::string& d) : dev(d) {
    dp = dp_create(DP_PKTTYPE_ETHER, 0, this, out, drop, nullptr, this, host, drop, nullptr);
    if (!dp || dp_add_module(dp, "ip6_radvd") < 0 || dp_create_complete(dp) < 0) {
      if (dp) dp_destroy(dp);
      dp = nullptr;
      return;
    }
    dp_setname(dp, "wan");
    dp_set_macaddr(dp, kMac);
    dp_set_ipv6_linklocal(dp, kLinkLocal, nullptr);
    pump = std::thread([this] {
      while (!stop.load()) {
        netnstest::rcv_frames(dev, [this](sk_buff* s) { dp_rcv_packet(dp, s); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~Router() {
    stop = true;
    if (pump.joinable()) pump.join();
    if (dp) dp_destroy(dp);
  }
};

class RadvdKernel : public netnstest::TapNetnsTest {
 protected:
  RadvdKernel() : TapNetnsTest("radvd_kernel", kMac, "RADVD_KERNEL_KEEP") {}
  // W forwarding, and taking advertisements all the same.
  const Ns* host(const char* tag) {
    const Ns* w = wire(tag);
    if (!w) return nullptr;
    if (!sh(w->exec("sysctl -qw net.ipv6.conf.all.forwarding=1")) ||
        !sh(w->exec("sysctl -qw net.ipv6.conf." + eth + ".accept_ra=2")))
      return nullptr;
    return w;
  }
  std::string default_route(const Ns* w) {
    const auto l = pt::run_lines(w->exec("ip -6 route show default dev " + eth));
    return l.empty() ? "" : l[0];
  }
  std::string link_mtu(const Ns* w) {
    const auto l = pt::run_lines(w->exec("cat /proc/sys/net/ipv6/conf/" + eth + "/mtu"));
    return l.empty() ? "" : l[0];
  }
};

TEST_F(RadvdKernel, KernelTakesDefaultRouteAndMtu) {
  const Ns* w = host("a");
  ASSERT_TRUE(w);
  Router r(eth);
  ASSERT_NE(r.dp, nullptr);
  ASSERT_EQ(dp_ip6_radvd_set_intervals(r.dp, 3, 4, 1800), 0);  // every 3 s
  ASSERT_EQ(dp_ip6_radvd_set_mtu(r.dp, 1400), 0);
  ASSERT_EQ(dp_ip6_radvd_enable(r.dp, 1), 0);
  dp_call_notifier(r.dp, DP_EVENT_IPV6 | DP_EVENT_READY_TO_SEND);
  ASSERT_TRUE(wait_for([&] { return default_route(w).find("via fe80::5eff:fe76:1") != std::string::npos; }, 30))
      << default_route(w) << " after " << r.sent.load() << " sent";
  const std::string route = default_route(w);
  EXPECT_NE(route.find("proto ra"), std::string::npos) << route;
  EXPECT_NE(route.find("pref high"), std::string::npos) << route;
  EXPECT_TRUE(wait_for([&] { return link_mtu(w) == "1400"; }, 10)) << link_mtu(w);
}

TEST_F(RadvdKernel, DisabledTeachesNothing) {
  const Ns* w = host("b");
  ASSERT_TRUE(w);
  Router r(eth);
  ASSERT_NE(r.dp, nullptr);
  dp_call_notifier(r.dp, DP_EVENT_IPV6 | DP_EVENT_READY_TO_SEND);
  // The kernel solicits when its link comes up: the solicitation passes to
  // the host, and nothing answers it (an answer would have left before).
  ASSERT_TRUE(wait_for([&] { return r.rs_passed.load() > 0; }, 20));
  EXPECT_EQ(r.sent.load(), 0);
  EXPECT_EQ(default_route(w), "");
}

}  // namespace

int main(int argc, char** argv) { return netnstest::run_pipe_main(argc, argv, "rv"); }
