// The ping sender against kernel hosts: an Ethernet pipe with ARP and the
// ping sender (198.51.100.1/24, gateway .254) in the test process, its
// device end on a TAP in a namespace C of the test whose kernel is both
// the host .2 and the gateway .254, forwarding, with an `unreachable` route
// to 203.0.113.0/24 and a `blackhole` one to 192.0.2.0/24. By table: the
// host's reply with its MAC, the gateway's ICMP error, the timeout after
// the seconds given, abort to every waiter on abort and on an address
// change. Two requests before an answer send two echo requests with one
// identifier and sequence (tshark in C); the first reply completes both,
// the second passes on through the pipe. The IPv6 ping sender the same way
// over neighbour discovery: C's kernel is host 2001:db8:64::2 and the
// default router fe80::254, forwarding, with an unreachable route to
// 2001:db8:71::/48 and a blackhole to 2001:db8:2::/48. Needs root and
// /dev/net/tun (else exit 77); under CI=true a missing tshark fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "ipv4/ipv4_ops.h"
#include "ipv6/ip6_ndisc.h"
#include "ipv6/ipv6_ops.h"
#include "platform/testing/pcap_file.h"
#include "tests/integration/dhcpd_netns_testing.h"
#include "tests/integration/tap_netns_testing.h"

namespace {

namespace pt = platform::testing;
using dhcpdtest::kMac;
using dhcpdtest::Server;
using netnstest::Ns;
using netnstest::Proc;
using netnstest::sh;
using netnstest::slurp;
using netnstest::wait_for;

// Results as the callbacks gave them: "tag result mac".
struct Results {
  std::mutex m;
  std::vector<std::string> got;
  static void cb(void* a1, void* a2, void*, be32, const u8* mac, int result) { add(a1, a2, mac, result); }
  static void cb6(void* a1, void* a2, void*, const u8*, const u8* mac, int result) { add(a1, a2, mac, result); }
  static void add(void* a1, void* a2, const u8* mac, int result) {
    auto* r = static_cast<Results*>(a1);
    char line[96];
    snprintf(line, sizeof line, "%s %s %02x:%02x:%02x:%02x:%02x:%02x", static_cast<const char*>(a2),
             pingerresult2str(result), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    std::lock_guard<std::mutex> g(r->m);
    r->got.push_back(line);
  }
  size_t size() {
    std::lock_guard<std::mutex> g(m);
    return got.size();
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(m);
    std::vector<std::string> v;
    v.swap(got);
    return v;
  }
};

be32 ip(u32 h) { return cpu_to_be32(h); }
constexpr u32 kHost = 0xC6336402;         // 198.51.100.2
constexpr u32 kUnreachable = 0xCB007105;  // 203.0.113.5
constexpr u32 kBlackhole = 0xC0000207;    // 192.0.2.7

struct A6 {
  u8 b[16];
  explicit A6(const char* t) { inet_pton(AF_INET6, t, b); }
};
const A6 kHost6("2001:db8:64::2"), kUnreachable6("2001:db8:71::5"), kBlackhole6("2001:db8:2::7");

// An Ethernet pipe with neighbour discovery and the IPv6 ping sender, our
// global address 2001:db8:64::1 and C's fe80::254 its default router.
struct Pipe6 {
  std::string dev;
  datapipe* dp = nullptr;
  std::thread pump;
  std::atomic<bool> stop{false};
  static void out(void* a, sk_buff* s) {
    knoltwires::Bytes f(s->data, s->data + s->len);
    kfree_skb(s);
    knoltwires::netdev_send(static_cast<Pipe6*>(a)->dev, f, false, 0, 0);
  }
  static void drop(void*, sk_buff* s, u32) { kfree_skb(s); }
  static void host(void*, sk_buff* s) { kfree_skb(s); }
  explicit Pipe6(const std::string& d) : dev(d) {
    dp = dp_create(DP_PKTTYPE_ETHER, 0, this, out, drop, nullptr, this, host, drop, nullptr);
    if (!dp || dp_add_module(dp, "ip6_ndisc") < 0 || dp_add_module(dp, "ip6_pinger") < 0 || dp_create_complete(dp) < 0) {
      if (dp) dp_destroy(dp);
      dp = nullptr;
      return;
    }
    dp_setname(dp, "wan6");
    dp_set_macaddr(dp, kMac);
    const A6 ll("fe80::1"), router("fe80::254"), gua("2001:db8:64::1");
    dp_set_ipv6_linklocal(dp, ll.b, router.b);
    dp_set_ip6opt(dp, DP_IP6OPT_LL_USABLE, true);
    dp_ip6_set_mode(dp, 2);
    dp_set_ipv6_gua(dp, gua.b, nullptr);
    dpmodchain_connected(&dp->ipv6chain);
    // The router as an advertisement lists it; its neighbour entry is made
    // (and solicited) by the first packet.
    ip6_ndisc_ctx* c = ip6_ndisc_ctx_of(dp);
    ip6_router* r = c ? router_add(c, router.b, nullptr, 0) : nullptr;
    if (!r) {
      dp_destroy(dp);
      dp = nullptr;
      return;
    }
    router_put(r);
    pump = std::thread([this] {
      while (!stop.load()) {
        netnstest::rcv_frames(dev, [this](sk_buff* s) { dp_rcv_packet(dp, s); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~Pipe6() {
    stop = true;
    if (pump.joinable()) pump.join();
    if (dp) dp_destroy(dp);
  }
};

class PingerNetns : public netnstest::TapNetnsTest {
 protected:
  PingerNetns() : TapNetnsTest("pinger_netns", kMac, "PINGER_NETNS_KEEP") {}
  // C: the host and the gateway, with its two routes.
  const Ns* kernel_hosts(const char* tag) {
    const Ns* c = wire(tag, "198.51.100.2/24");
    if (!c) return nullptr;
    const std::string n = c->name;
    if (!sh("ip -n " + n + " addr add 198.51.100.254/24 dev " + eth + " && ip netns exec " + n +
            " sysctl -qw net.ipv4.ip_forward=1 && ip -n " + n + " route add unreachable 203.0.113.0/24 && ip -n " +
            n + " route add blackhole 192.0.2.0/24"))
      return nullptr;
    const auto mac = pt::run_lines("ip netns exec " + n + " cat /sys/class/net/" + eth + "/address");
    host_mac = mac.empty() ? "" : mac.back();
    if (!sh("ip -n " + n + " -6 addr add 2001:db8:64::2/64 dev " + eth + " nodad && ip -n " + n +
            " -6 addr add fe80::254/64 dev " + eth + " nodad && ip netns exec " + n +
            " sysctl -qw net.ipv6.conf.all.forwarding=1 && ip -n " + n +
            " -6 route add unreachable 2001:db8:71::/48 && ip -n " + n + " -6 route add blackhole 2001:db8:2::/48"))
      return nullptr;
    return c;
  }
  std::string host_mac;
  Results res;
};

TEST_F(PingerNetns, AnswersOfKernelHosts) {
  const Ns* c = kernel_hosts("a");
  ASSERT_TRUE(c);
  Server p(eth, false);
  ASSERT_NE(p.dp, nullptr);
  struct Case {
    const char* tag;
    u32 addr;
    u32 timeout;
    const char* result;
    bool with_mac;
  };
  const Case cases[] = {
      {"host", kHost, 5, "got reply", true},
      {"behind the unreachable route", kUnreachable, 5, "got error", true},
      {"into the blackhole", kBlackhole, 1, "timeout", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tag);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(dp_snd_ping(p.dp, ip(k.addr), k.timeout, Results::cb, &res, const_cast<char*>(k.tag), nullptr), 0);
    ASSERT_TRUE(wait_for([&] { return res.size() == 1; }, int(k.timeout) + 3));
    const auto took = std::chrono::steady_clock::now() - t0;
    const std::string mac = k.with_mac ? host_mac : "00:00:00:00:00:00";
    EXPECT_EQ(res.take(), std::vector<std::string>{std::string(k.tag) + " " + k.result + " " + mac});
    if (!k.with_mac) {
      EXPECT_GE(took, std::chrono::milliseconds(900));
    }
  }
}

// Abort reaches every waiter, by dp_ping_abort and by a change of the
// pipe's addresses; nothing more comes after it.
TEST_F(PingerNetns, AbortToEveryWaiter) {
  const Ns* c = kernel_hosts("b");
  ASSERT_TRUE(c);
  Server p(eth, false);
  ASSERT_NE(p.dp, nullptr);
  for (const char* how : {"abort", "address change"}) {
    SCOPED_TRACE(how);
    for (const char* tag : {"one", "two"})
      ASSERT_EQ(dp_snd_ping(p.dp, ip(kBlackhole), 1, Results::cb, &res, const_cast<char*>(tag), nullptr), 0);
    if (std::string(how) == "abort")
      EXPECT_EQ(dp_ping_abort(p.dp, ip(kBlackhole)), 0);
    else
      dp_set_ipaddr(p.dp, ip(0xC6336403), ip(0xC6336403));
    ASSERT_TRUE(wait_for([&] { return res.size() == 2; }, 2));
    // Past the waiters' own timeout: nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(res.take(), (std::vector<std::string>{"one abort 00:00:00:00:00:00", "two abort 00:00:00:00:00:00"}));
  }
}

// The IPv6 ping sender by the same table: the host's reply with its MAC
// (resolved by the default router's neighbour entry), the router's
// unreachable error, the timeout; then abort to every waiter, by
// dp_ping6_abort and by the change of the pipe's IPv6 address.
TEST_F(PingerNetns, Ipv6AnswersAndAborts) {
  const Ns* c = kernel_hosts("d");
  ASSERT_TRUE(c);
  Pipe6 p(eth);
  ASSERT_NE(p.dp, nullptr);
  struct Case {
    const char* tag;
    const A6& addr;
    u32 timeout;
    const char* result;
    bool with_mac;
  };
  const Case cases[] = {
      {"host", kHost6, 5, "got reply", true},
      {"behind the unreachable route", kUnreachable6, 5, "got error", true},
      {"into the blackhole", kBlackhole6, 1, "timeout", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tag);
    ASSERT_EQ(dp_snd_ping6(p.dp, k.addr.b, k.timeout, Results::cb6, &res, const_cast<char*>(k.tag), nullptr), 0);
    ASSERT_TRUE(wait_for([&] { return res.size() == 1; }, int(k.timeout) + 3));
    const std::string mac = k.with_mac ? host_mac : "00:00:00:00:00:00";
    EXPECT_EQ(res.take(), std::vector<std::string>{std::string(k.tag) + " " + k.result + " " + mac});
  }
  for (const char* how : {"abort", "address change"}) {
    SCOPED_TRACE(how);
    for (const char* tag : {"one", "two"})
      ASSERT_EQ(dp_snd_ping6(p.dp, kBlackhole6.b, 1, Results::cb6, &res, const_cast<char*>(tag), nullptr), 0);
    if (std::string(how) == "abort")
      EXPECT_EQ(dp_ping6_abort(p.dp, kBlackhole6.b), 0);
    else
      dp_call_notifier(p.dp, DP_IPV6_ADDR_CHANGED);
    ASSERT_TRUE(wait_for([&] { return res.size() == 2; }, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(res.take(), (std::vector<std::string>{"one abort 00:00:00:00:00:00", "two abort 00:00:00:00:00:00"}));
  }
}

// Two requests before the answer: one identifier and sequence on the wire
// twice; the first reply completes both, the second goes on up the pipe.
TEST_F(PingerNetns, TwoRequestsOneAnswer) {
  REQUIRE_TOOL(!pt::find_tool("tshark").empty(), "tshark");
  const Ns* c = kernel_hosts("c");
  ASSERT_TRUE(c);
  Server p(eth, false);
  ASSERT_NE(p.dp, nullptr);
  // The host's MAC learned first, so that both requests go out at once.
  ASSERT_EQ(dp_snd_ping(p.dp, ip(kHost), 5, Results::cb, &res, const_cast<char*>("first"), nullptr), 0);
  ASSERT_TRUE(wait_for([&] { return res.size() == 1; }, 8));
  res.take();
  const std::string pcap = dir + "/c.pcap";
  Proc cap(c->exec("tshark -n -a duration:60 -i " + eth + " -f icmp -w " + pcap + " >" + dir + "/tshark.log 2>&1"));
  ASSERT_TRUE(pt::wait_capture_live(pcap, [&] { sh(c->exec("ping -c 1 -W 1 198.51.100.1 >/dev/null 2>&1")); }))
      << slurp(dir + "/tshark.log");
  const int before = p.replies_passed.load();
  p.hold = true;
  for (const char* tag : {"a", "b"})
    ASSERT_EQ(dp_snd_ping(p.dp, ip(kHost), 5, Results::cb, &res, const_cast<char*>(tag), nullptr), 0);
  // The replies are held until both requests are on the wire.
  const std::string requests = "icmp.type == 8 && ip.src == 198.51.100.1";
  EXPECT_TRUE(netnstest::wait_captured(pcap, requests, 2)) << slurp(dir + "/tshark.log");
  p.hold = false;
  ASSERT_TRUE(wait_for([&] { return res.size() == 2; }, 3));
  EXPECT_TRUE(wait_for([&] { return p.replies_passed.load() == before + 1; }, 3)) << p.replies_passed.load() - before;
  EXPECT_EQ(res.take(), (std::vector<std::string>{"a got reply " + host_mac, "b got reply " + host_mac}));
  cap.stop();
  const auto lines = pt::run_lines("tshark -n -r " + pcap + " -Y '" + requests + "' -T fields -e icmp.ident -e icmp.seq");
  ASSERT_EQ(lines.size(), 2u) << slurp(dir + "/tshark.log");
  EXPECT_EQ(lines[0], lines[1]);
}

}  // namespace

int main(int argc, char** argv) { return netnstest::run_pipe_main(argc, argv, "kg"); }
