// Routing stand-ins: a packet sent into a routing pipe reaches the send
// function of its first enabled default route set; with none, or with that
// set disabled, the sender gets ICMP 3/0 (ICMPv6 1/0), judged by tshark.
// And a pipe with every module of the connection chains passes IPv4 and
// IPv6 both ways.
#include <gtest/gtest.h>

#include "platform/testing/pcap_file.h"

#include <cstdlib>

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
  if (tshark.empty() && getenv("CI")) FAIL() << "tshark missing";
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

TEST_F(RoutingStandins, OperationsWithoutModuleOrRoute) {
  datapipe* rdp = pipe(DP_PKTTYPE_RAWIP, 0, {"iproute", "ip6_route"});
  datapipe* plain = pipe(DP_PKTTYPE_RAWIP, 0, {"dpstat"});
  dp_setname(rdp, "datapipe-lan");
  dp_setname(plain, "internet");
  EXPECT_EQ(dp_iproute_routes_enable(rdp, plain, 1), -1);
  EXPECT_EQ(count_lines("ERROR: datapipe-lan: internet not found"), 1u);
  EXPECT_EQ(dp_iproute_set_send_unreach(plain, 1), -1);
  EXPECT_EQ(count_lines("ERROR: internet: iproute module not attached"), 1u);
  EXPECT_EQ(dp_ip6_route_del_routes(plain, rdp), -1);
  EXPECT_EQ(count_lines("ERROR: internet: ip6_route module not attached"), 1u);
  dp_standin_call c{};
  ASSERT_TRUE(dp_standin_log_get(0, &c));
  EXPECT_STREQ(c.op, "dp_iproute_routes_enable");
  EXPECT_EQ(c.dp, rdp);
  EXPECT_STREQ(c.args, "internet 1");
  dp_destroy(rdp);
  dp_destroy(plain);
  dp_standin_log_clear();
}

// The NAT's port range is kept also without the module, corrected to its bounds.
TEST_F(RoutingStandins, NatPortRangeAndNoMasqueradeNetworks) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"ipmasq"});
  u16 start = 0, end = 0;
  dp_ipmasq_get_portrange(dp, &start, &end);
  EXPECT_EQ(start, 57000);
  EXPECT_EQ(end, 65196);
  EXPECT_EQ(dp_ipmasq_set_portrange(dp, 20000), 0);
  EXPECT_EQ(count_lines("dp_ipmasq_set_portrange: range 20000 reset to 16384"), 1u);
  dp_ipmasq_get_portrange(dp, &start, &end);
  EXPECT_EQ(start, 49000);
  EXPECT_EQ(end, 65384);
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

// Every module of the connection chains (IP, Ethernet, VPN, GRE and LISP
// kinds) in one pipe: a packet of either family passes both ways.
TEST_F(RoutingStandins, ChainOfEveryConnectionModulePassesBothWays) {
  const char* const names[] = {
      "etherarp", "ipcheckinput", "bfdecho4", "ipfraginput", "ip4to6", "dhcpc", "twamp", "onlinecheck4", "gre4",
      "lispdiv4", "ip_6to4", "rp_filter", "ipfwlow", "ripv2", "ipxfrm_outer", "ipxfrm_inner", "wireguard", "lisp4",
      "ipmasq", "ipsecpremasq", "ipfwhighinput", "dnsmasq", "connmod", "dnspreconn", "pinger", "igmpflt", "nbtflt",
      "dpfilter4", "ipfw_user", "ipfwhighoutput", "pingresp", "ipfragoutput", "ip6ctl", "ip6_prefw", "ip6_checkinput",
      "bfdecho6", "ip6_ndisc", "ip6_addrconf", "ip6_fraginput", "ip6_rp_filter", "ip6_twamp", "ip6_6to4",
      "onlinecheck6", "gre6", "lispdiv6", "ip6_4to6", "ip6_dhcpc", "ip6_xfrm_outer", "ip6_wireguard", "lisp6",
      "ip6_pinger", "ip6_ct", "ip6_dnspreconn", "ip6_connmod", "dpfilter6", "ip6_fw_user", "ip6_addrflt",
      "ip6_fragoutput", "ip6_checkoutput", "ipcheckoutput", "dpstat",
  };
  for (const u32 pkttype : {DP_PKTTYPE_RAWIP, DP_PKTTYPE_ETHER}) {
    SCOPED_TRACE(pkttype);
    datapipe* dp = dp_create(pkttype, 0, &snd_, dptest::Owner::snd, dptest::Owner::snddrop, dptest::Owner::filt,
                             &rcv_, dptest::Owner::rcv, dptest::Owner::rcvdrop, dptest::Owner::filt);
    ASSERT_NE(dp, nullptr);
    for (const char* n : names) EXPECT_EQ(dp_add_module(dp, n), 0) << n;
    ASSERT_EQ(dp_create_complete(dp), 0);
    dpmodchain_connected(&dp->ipv4chain);
    dpmodchain_connected(&dp->ipv6chain);
    snd_.events.clear();
    rcv_.events.clear();
    const Bytes v4 = dptest::ipv4(0xC0A8B202, 0xC6336401, 17, dptest::udp(40000, 5000, 20));
    const Bytes v6 = v6_udp();
    for (const Bytes& ip : {v4, v6}) {
      const bool is6 = (ip[0] >> 4) == 6;
      const Bytes frame = pkttype == DP_PKTTYPE_ETHER ? dptest::ether(ip, is6 ? 0x86DD : 0x0800) : ip;
      dp_snd_packet(dp, packet(frame));
      dp_rcv_packet(dp, packet(frame));
    }
    EXPECT_EQ(snd_.events, (std::vector<std::string>{"snd", "snd"}));
    EXPECT_EQ(rcv_.events, (std::vector<std::string>{"rcv", "rcv"}));
    dp_destroy(dp);
  }
}

}  // namespace
