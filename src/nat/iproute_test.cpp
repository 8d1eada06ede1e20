// Routing: a packet sent into a routing pipe reaches the send function of
// its only default route; with none, or with that route disabled, the
// sender gets ICMP 3/0 (ICMPv6 1/0 from the IPv6 routing, the packet's
// source being the target's address), judged by tshark.
// Every module chain of the connection code builds from registered
// modules, and a pipe holding all of them passes IPv4 and IPv6 both ways.
#include <gtest/gtest.h>

#include "platform/testing/pcap_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dppkt_testing.h"
#include "datapipe/dpstandin.h"
#include "ipv6/ipv6_ops.h"
#include "nat/iproute.h"
#include "nat/ipmasq.h"

namespace {

using dptest::Bytes;
using dptest::DpTest;
using namespace platform::testing;

struct Sink {
  int packets = 0;
  static void send(void* owner, sk_buff* skb) {
    static_cast<Sink*>(owner)->packets++;
    kfree_skb(skb);
  }
};

const u8 kSrc6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const u8 kDst6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

Bytes v4_echo() { return dptest::ipv4(0xC0A8B202, 0x08080808, 1, dptest::icmp(8, 0)); }
Bytes v6_udp() { return dptest::ipv6(kSrc6, kDst6, 17, dptest::udp(40000, 53, 20)); }

struct RouteCase {
  const char* name;
  bool v6;
  bool add, enable;      // a default set registered; left enabled
  bool routed;           // reaches the set's send function
};

class RoutingStandins : public DpTest {};

TEST_F(RoutingStandins, DefaultSetOrUnroutable) {
  const RouteCase cases[] = {
      {"v4 default set", false, true, true, true},
      {"v4 no set", false, false, false, false},
      {"v4 set disabled", false, true, false, false},
      {"v6 internet set", true, true, true, true},
      {"v6 no set", true, false, false, false},
      {"v6 set disabled", true, true, false, false},
  };
  const std::string tshark = find_tool("tshark");
  std::vector<Bytes> answers;
  std::vector<std::string> expect;
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    rcv_.packets.clear();
    datapipe* rdp = pipe(DP_PKTTYPE_RAWIP, 0, {c.v6 ? "ip6_route" : "iproute"});
    datapipe* target = pipe(DP_PKTTYPE_RAWIP, 0, {"dpstat"});
    dp_setname(rdp, "datapipe-lan");
    dp_setname(target, "internet");
    // An ICMPv6 answer comes from an address of the router: without one
    // the unroutable packet is dropped unanswered.
    static const u8 kLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    dp_set_ipv6_linklocal(rdp, kLinkLocal, nullptr);
    Sink sink;
    u8 classes[128] = {};
    if (c.add && !c.v6) {
      ASSERT_EQ(dp_iproute_add_routes(rdp, nullptr, target, 0, classes, &sink, Sink::send), 0);
      ASSERT_EQ(dp_iproute_default_route(rdp, target, 1, 100), 0);
      if (!c.enable) {
        ASSERT_EQ(dp_iproute_routes_enable(rdp, target, 0), 0);
      }
    }
    if (c.add && c.v6) {
      dp_set_ipv6_gua(target, kSrc6, nullptr);
      ASSERT_EQ(dp_ip6_route_add_routes(rdp, target, 0, 1, classes, &sink, Sink::send), 0);
      if (!c.enable) {
        ASSERT_EQ(dp_ip6_route_routes_enable(rdp, target, 0), 0);
      }
    }
    dp_snd_packet(rdp, packet(c.v6 ? v6_udp() : v4_echo()));
    EXPECT_EQ(sink.packets, c.routed ? 1 : 0);
    EXPECT_TRUE(snd_.packets.empty());  // never the device end
    if (!c.routed) {
      ASSERT_EQ(rcv_.packets.size(), 1u);
      answers.push_back(rcv_.packets[0]);
      expect.push_back(c.v6 ? "1\t0" : "3\t0");
    }
    dp_destroy(rdp);  // frees the route sets
    dp_destroy(target);
  }
  dp_standin_log_clear();
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  PcapFile f(kPcapRawIp);
  for (const auto& a : answers) f.add(a);
  const std::string path = temp_file("routing");
  ASSERT_TRUE(f.write(path));
  const auto lines = run_lines(tshark + " -r " + path +
                               " -T fields -E separator=/t -e icmp.type -e icmpv6.type -e icmp.code -e icmpv6.code");
  ASSERT_EQ(lines.size(), expect.size());
  for (size_t i = 0; i < lines.size(); i++) {
    const auto f4 = split_tabs(lines[i]);
    ASSERT_EQ(f4.size(), 4u) << lines[i];
    // Only one family's fields are present per line; the first value is the
    // answer's own, the others those of the quoted packet.
    auto first = [](const std::string& v) { return v.substr(0, v.find(',')); };
    EXPECT_EQ(first(f4[0] + f4[1]) + "\t" + first(f4[2] + f4[3]), expect[i]) << lines[i];
  }
  remove(path.c_str());
}

// No-masquerade networks and timeouts are kept on the pipe.
TEST_F(RoutingStandins, NatNoMasqueradeNetworksAndTimeouts) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"ipmasq"});
  EXPECT_EQ(dp_ipmasq_nomasq_network_change_begin(dp), 0);
  EXPECT_EQ(dp_ipmasq_nomasq_network_add(dp, cpu_to_be32(0x0A000001), cpu_to_be32(0xFF000000)), 0);
  EXPECT_EQ(dp_ipmasq_nomasq_network_add(dp, cpu_to_be32(0x0A000002), cpu_to_be32(0xFF000000)), 1);
  EXPECT_EQ(dp_ipmasq_nomasq_network_change_commit(dp), 0);
  u32 t[IPMASQ_TIMEOUTS] = {7}, got[IPMASQ_TIMEOUTS];
  EXPECT_EQ(dp_set_ipmasq_timeouts(dp, t), 0);
  t[0] = 0;
  t[17] = 300;
  EXPECT_EQ(dp_set_ipmasq_timeouts(dp, t), 0);
  dp_get_ipmasq_timeouts(dp, got);
  EXPECT_EQ(got[0], 7u);  // a zero slot keeps its value
  EXPECT_EQ(got[17], 300u);
  datapipe* plain = pipe(DP_PKTTYPE_RAWIP, 0, {"dpstat"});
  EXPECT_EQ(dp_ipmasq_nomasq_network_change_begin(plain), -1);
  dp_destroy(plain);
  dp_destroy(dp);
  dp_standin_log_clear();
}

// The module chains the connection code builds, as it adds them (the first
// at the device end), every condition taken.
struct Chain {
  const char* kind;
  std::vector<const char*> modules;
};
const Chain kChains[] = {
    {"Ethernet and IP access",
     {"etherarp", "ipcheckinput", "bfdecho4", "ipfraginput", "ip4to6", "dhcpc", "twamp", "onlinecheck4", "gre4",
      "lispdiv4", "ip_6to4", "ipfwlow", "ripv2", "ipxfrm_outer", "ipmasq", "ipfwhighinput", "dnsmasq", "connmod",
      "dnspreconn", "pinger", "igmpflt", "nbtflt", "dpfilter4", "ipfw_user", "ipfwhighoutput", "pingresp",
      "ipfragoutput", "ip6ctl", "ip6_prefw", "ip6_checkinput", "bfdecho6", "ip6_ndisc", "ip6_addrconf",
      "ip6_fraginput", "ip6_twamp", "ip6_6to4", "onlinecheck6", "gre6", "lispdiv6", "ip6_4to6", "ip6_dhcpc",
      "ip6_xfrm_outer", "ip6_pinger", "ip6_ct", "ip6_dnspreconn", "ip6_connmod", "dpfilter6", "ip6_fw_user",
      "ip6_addrflt", "ip6_fragoutput", "ip6_checkoutput"}},
    {"IPsec VPN",
     {"ipcheckinput", "ipfraginput", "rp_filter", "ipfwlow", "ipxfrm_inner", "ipmasq", "ipsecpremasq",
      "ipfwhighinput", "dnsmasq", "connmod", "dnspreconn", "pinger", "igmpflt", "nbtflt", "dpfilter4", "ipfw_user",
      "ipfwhighoutput", "pingresp", "ipfragoutput", "ip6ctl", "ip6_prefw", "ip6_checkinput", "ip6_addrconf",
      "ip6_fraginput", "ip6_rp_filter", "ip6_pinger", "ip6_ct", "ip6_dnspreconn", "ip6_connmod", "dpfilter6",
      "ip6_fw_user", "ip6_addrflt", "ip6_fragoutput", "ip6_checkoutput"}},
    {"WireGuard VPN",
     {"ipfraginput", "rp_filter", "ipfwlow", "wireguard", "ipmasq", "ipsecpremasq", "ipfwhighinput", "nbtflt",
      "ipfw_user", "ipfwhighoutput", "ipfragoutput", "ip6ctl", "ip6_checkinput", "ip6_fraginput", "ip6_wireguard",
      "dpfilter6", "ip6_fw_user", "ip6_fragoutput", "ip6_checkoutput"}},
    {"GRE",
     {"ipcheckinput", "ipfraginput", "dhcpc", "twamp", "ipfwlow", "ipmasq", "ipfwhighinput", "dnsmasq", "connmod",
      "dnspreconn", "pinger", "igmpflt", "nbtflt", "dpfilter4", "ipfw_user", "ipfwhighoutput", "pingresp",
      "ipfragoutput", "ip6ctl", "ip6_prefw", "ip6_checkinput", "ip6_addrconf", "ip6_fraginput", "ip6_6to4",
      "ip6_twamp", "ip6_4to6", "ip6_dhcpc", "ip6_pinger", "ip6_ct", "ip6_dnspreconn", "ip6_connmod", "dpfilter6",
      "ip6_fw_user", "ip6_addrflt", "ip6_fragoutput", "ip6_checkoutput"}},
    {"LISP",
     {"ipcheckinput", "ipfraginput", "lisp4", "ipfwlow", "ipxfrm_outer", "ipmasq", "ipfwhighinput", "dnsmasq",
      "connmod", "dnspreconn", "pinger", "igmpflt", "nbtflt", "dpfilter4", "ipfw_user", "ipfwhighoutput",
      "pingresp", "ipfragoutput", "ip6ctl", "ip6_prefw", "ip6_checkinput", "ip6_fraginput", "lisp6", "ip6_pinger",
      "ip6_ct", "ip6_dnspreconn", "ip6_connmod", "dpfilter6", "ip6_fw_user", "ip6_addrflt", "ip6_fragoutput",
      "ip6_checkoutput"}},
    {"LAN routing", {"iproute", "ipfragoutput", "ip6_route"}},
    {"PPPoE pass-through",
     {"ipcheckinput", "ipfraginput", "ipfwlow", "ipmasq", "ipfwhighinput", "dnspreconn", "nbtflt", "ipfwhighoutput",
      "ipfragoutput", "ipcheckoutput"}},
    {"PPP remote node",
     {"ipcheckinput", "ipfraginput", "ipfragoutput", "ip6_checkinput", "ip6_radvd", "ip6_dhcpd"}},
    {"PPP",
     {"ipcheckinput", "bfdecho4", "ipfraginput", "ip4to6", "twamp", "onlinecheck4", "gre4", "lispdiv4", "ip_6to4",
      "ipfwlow", "ripv2", "ipxfrm_outer", "ipmasq", "ipfwhighinput", "dnsmasq", "connmod", "dnspreconn", "pinger",
      "igmpflt", "nbtflt", "dpfilter4", "ipfw_user", "ipfwhighoutput", "pingresp", "ipfragoutput", "ip6ctl",
      "ip6_prefw", "ip6_checkinput", "bfdecho6", "ip6_addrconf", "ip6_fraginput", "ip6_6to4", "ip6_twamp",
      "onlinecheck6", "gre6", "lispdiv6", "ip6_xfrm_outer", "ip6_4to6", "ip6_dhcpc", "ip6_pinger", "ip6_ct",
      "ip6_dnspreconn", "ip6_connmod", "dpfilter6", "ip6_fw_user", "ip6_addrflt", "ip6_fragoutput",
      "ip6_checkoutput"}},
};

bool registered(const char* name) {
  for (const dp_module_struct* m = dpenv->modules; m; m = m->next)
    if (!strcmp(m->name, name)) return true;
  return false;
}

// Each chain builds as written: every name is a registered module.
TEST_F(RoutingStandins, EveryConnectionChainBuilds) {
  for (const Chain& c : kChains) {
    SCOPED_TRACE(c.kind);
    // The link modules (ARP, neighbour discovery) read every frame's link
    // header: their chain is an Ethernet pipe's.
    const bool ether = std::any_of(c.modules.begin(), c.modules.end(), [](const char* n) { return !strcmp(n, "etherarp"); });
    datapipe* dp = dptest::make_pipe(ether ? DP_PKTTYPE_ETHER : DP_PKTTYPE_RAWIP, &snd_);
    ASSERT_NE(dp, nullptr);
    for (const char* n : c.modules) {
      EXPECT_TRUE(registered(n)) << n;
      EXPECT_EQ(dp_add_module(dp, n), 0) << n;
    }
    EXPECT_EQ(dp_create_complete(dp), 0);
    dp_destroy(dp);
  }
  EXPECT_EQ(prints.err, std::vector<std::string>{});
}

// Every module of every chain in one pipe, the routing modules at the device
// end with a default route set of each family: a packet of either family
// passes every other module both ways, sent ones into the route set.
TEST_F(RoutingStandins, PipeOfEveryChainModulePassesBothWays) {
  std::vector<const char*> names = {"iproute", "ip6_route"};
  for (const Chain& c : kChains)
    for (const char* n : c.modules)
      if (std::none_of(names.begin(), names.end(), [&](const char* m) { return !strcmp(m, n); })) names.push_back(n);
  for (const u32 pkttype : {DP_PKTTYPE_RAWIP, DP_PKTTYPE_ETHER}) {
    SCOPED_TRACE(pkttype);
    datapipe* dp = dp_create(pkttype, 0, &snd_, dptest::Owner::snd, dptest::Owner::snddrop, dptest::Owner::filt,
                             &rcv_, dptest::Owner::rcv, dptest::Owner::rcvdrop, dptest::Owner::filt);
    ASSERT_NE(dp, nullptr);  // both ends apart: what leaves which end is seen
    for (const char* n : names) {
      // ARP and neighbour discovery live only on Ethernet pipes: they read
      // every frame's link header.
      if (pkttype != DP_PKTTYPE_ETHER && (!strcmp(n, "etherarp") || !strcmp(n, "ip6_ndisc"))) continue;
      EXPECT_EQ(dp_add_module(dp, n), 0) << n;
    }
    ASSERT_EQ(dp_create_complete(dp), 0);
    datapipe* target = pipe(DP_PKTTYPE_RAWIP, 0, {"dpstat"});
    Sink sink;
    ASSERT_EQ(dp_iproute_add_routes(dp, nullptr, target, 0, nullptr, &sink, Sink::send), 0);
    ASSERT_EQ(dp_iproute_default_route(dp, target, 1, 100), 0);
    ASSERT_EQ(dp_ip6_route_add_routes(dp, target, 0, 1, nullptr, &sink, Sink::send), 0);
    dp_set_ipv6_gua(target, kSrc6, nullptr);  // the IPv6 routing's choice by source
    dpmodchain_connected(&dp->ipv4chain);
    dpmodchain_connected(&dp->ipv6chain);
    snd_.events.clear();
    rcv_.events.clear();
    const Bytes v4 = dptest::ipv4(0xC0A8B202, 0xC6336401, 17, dptest::udp(40000, 5000, 20));
    const Bytes v6 = v6_udp();
    // Only the pipe's own addresses leave as source (the IPv6 source
    // filter); what comes back is the answer: the IPv6 firewall lets no
    // stranger in.
    dp_set_ipv6_gua(dp, kSrc6, nullptr);
    const Bytes v6_answer = dptest::ipv6(kDst6, kSrc6, 17, dptest::udp(53, 40000, 20));
    for (const auto& [ip, back] : {std::pair{v4, v4}, std::pair{v6, v6_answer}}) {
      const bool is6 = (ip[0] >> 4) == 6;
      const auto frame = [&](const Bytes& b) {
        return pkttype == DP_PKTTYPE_ETHER ? dptest::ether(b, is6 ? 0x86DD : 0x0800) : b;
      };
      dp_snd_packet(dp, packet(frame(ip)));
      dp_rcv_packet(dp, packet(frame(back)));
    }
    EXPECT_EQ(sink.packets, 2);
    EXPECT_EQ(snd_.events, std::vector<std::string>{});
    EXPECT_EQ(rcv_.events, (std::vector<std::string>{"rcv", "rcv"}));
    dp_destroy(dp);
    dp_destroy(target);
  }
  // RIPv2 announces its start-up delay at error level when the IPv4 chain
  // connects, and the routing finds the packet tracked by this very pipe's
  // NAT, which is no route of its own; nothing else may complain.
  std::erase_if(prints.err, [](const std::string& l) {
    return l.find("ripv2_startup_delay: start") != std::string::npos ||
           l.find("has flow, but pipe not in routes, strange ...") != std::string::npos;
  });
  EXPECT_EQ(prints.err, std::vector<std::string>{});
  dp_standin_log_clear();
}

}  // namespace
