// The IPv6 routing's choice of a connection: class searches, "dns_novpn",
// the VPN decision and kill switch, forced classes, source addresses and
// delegated prefixes, unroutable packets and later fragments; the order of
// the lists; a tracked connection's own pipe or its move into the VPN; the
// owner operations' errors and the "routes" view byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dpflow.h"
#include "ipv6/ip6_route.h"
#include "ipv6/ip6_xlat.h"
#include "ipv6/ipv6_ops.h"
#include "platform/generic_ct.h"
#include "platform/procfs.h"
#include "platform/testing/pcap_file.h"
#include "vpn/ipsecassoc.h"

namespace {

using dptest::Bytes;
using namespace platform::testing;

// A connection's send road: what arrived, and whether the routing lock was
// held while it did.
struct Road {
  std::string name;
  std::vector<sk_buff*> got;
  int under_lock = 0;
  spinlock_t* lock = nullptr;
  static void send(void* o, sk_buff* skb) {
    Road* r = static_cast<Road*>(o);
    if (r->lock && spin_is_locked(r->lock)) r->under_lock++;
    r->got.push_back(skb);
  }
  ~Road() {
    for (sk_buff* s : got) kfree_skb(s);
  }
};

struct Addr {
  u8 b[16];
};
Addr a6(std::initializer_list<u8> head, u8 last) {
  Addr a{};
  size_t i = 0;
  for (u8 v : head) a.b[i++] = v;
  a.b[15] = last;
  return a;
}
const Addr kWanA = a6({0x20, 0x01, 0x0d, 0xb8, 0, 0xa}, 1);        // wanA's own address
const Addr kWanA2 = a6({0x20, 0x01, 0x0d, 0xb8, 0, 0xa, 0, 2}, 1);  // beside it
const Addr kLanA = a6({0x20, 0x01, 0x0d, 0xb8, 0xa0, 0x17}, 9);    // in 2001:db8:a010::/44
const Addr kLanB = a6({0x20, 0x01, 0x0d, 0xb8, 0xb0, 0}, 9);       // in 2001:db8:b000::/40
const Addr kOther = a6({0x20, 0x01, 0x0d, 0xb8, 0xa0, 0x20}, 9);   // just outside A's prefix
const Addr kDst = a6({0x20, 0x01, 0x0d, 0xb8, 0xff}, 1);

Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}
Bytes udp_from(const Addr& src, u16 dport = 5000) { return dptest::ipv6(src.b, kDst.b, 17, dptest::udp(40000, dport, 8)); }
// A fragment header (offset in 8-byte units) before a UDP header.
Bytes fragment_from(const Addr& src, u16 offset) {
  Bytes f{17, 0, u8(offset >> 5), u8((offset << 3) | 1), 0, 0, 0, 7};
  const Bytes u = dptest::udp(40000, 5000, 8);
  f.insert(f.end(), u.begin(), u.end());
  return dptest::ipv6(src.b, kDst.b, 44, f);
}

class Ip6Route : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    rdp = pipe(DP_PKTTYPE_RAWIP, 0, {"ip6_route"});
    ASSERT_NE(rdp, nullptr);
    dp_setname(rdp, "lan");
    // The no-route answer comes from an address of the router.
    static const u8 kLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    dp_set_ipv6_linklocal(rdp, kLinkLocal, nullptr);
    st = ip6_route_state_of(rdp);
    ASSERT_NE(st, nullptr);
    ipsecassoc_answers = {};
    ipsecassoc_set_killswitch(0, 0, 0);
  }
  void TearDown() override {
    ipsecassoc_answers = {};
    ipsecassoc_set_killswitch(0, 0, 0);
    ip6_translation_saddr_answer = nullptr;
    dp_destroy(rdp);
    for (datapipe* t : targets) dp_destroy(t);
    roads.clear();
    DpTest::TearDown();
  }

  struct Spec {
    const char* name;
    s32 ifacenr;
    bool internet;
    bool local_only = false;
    std::vector<u8> classes = {};
    u32 vpntype = 0;
  };
  // A connection pipe with its set and road.
  datapipe* target(const Spec& s) {
    datapipe* t = dptest::make_pipe(DP_PKTTYPE_RAWIP, &sink);
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(dp_add_module(t, "ip6_ct"), 0);
    EXPECT_EQ(dp_create_complete(t), 0);
    dp_setname(t, s.name);
    dp_setifacenr(t, s.ifacenr);
    dp_setvpntype(t, s.vpntype);
    targets.push_back(t);
    roads.emplace_back(std::make_unique<Road>());
    roads.back()->name = s.name;
    roads.back()->lock = &dp_module_get(rdp, "ip6_route")->lock;
    u8 set[128] = {};
    for (u8 c : s.classes) set[c] = 1;
    EXPECT_EQ(dp_ip6_route_add_routes(rdp, t, s.local_only, s.internet, set, roads.back().get(), Road::send), 0);
    return t;
  }

  sk_buff* packet_of(const Bytes& b, u8 cls = 0, int iif = 0) {
    sk_buff* skb = dptest::skb_of(b);
    dp_skb_classfield(skb) = cls;
    skb->skb_iif = iif;
    return skb;
  }
  // Where one packet went: a road's name, "noroute" (ICMPv6 1/0 to the
  // sender) or "drop:<reason>".
  std::string route(sk_buff* skb) {
    std::vector<size_t> before;
    for (auto& r : roads) before.push_back(r->got.size());
    rcv_.packets.clear();
    snd_.events.clear();
    dp_snd_packet(rdp, skb);
    std::string out;
    for (size_t i = 0; i < roads.size(); i++)
      if (roads[i]->got.size() != before[i]) out += roads[i]->name;
    if (!rcv_.packets.empty() && rcv_.packets[0].size() > 41 && rcv_.packets[0][6] == 58 && rcv_.packets[0][40] == 1 &&
        rcv_.packets[0][41] == 0)
      out += "noroute";
    for (const auto& e : snd_.events)
      if (e.rfind("snddrop:", 0) == 0) out += "drop:" + e.substr(8);
    return out;
  }
  std::string route(const Bytes& b, u8 cls = 0, int iif = 0) { return route(packet_of(b, cls, iif)); }

  datapipe* rdp = nullptr;
  ip6_route_state* st = nullptr;
  dptest::Owner sink;
  std::vector<datapipe*> targets;
  std::vector<std::unique_ptr<Road>> roads;
  std::vector<std::pair<datapipe*, datapipe_flow*>> flows;
};

// With no sets every packet is refused as unroutable, a later fragment is
// dropped, and a packet without a readable header gets no route.
TEST_F(Ip6Route, NoSetsNoRouteAndLaterFragmentsDropped) {
  struct {
    const char* name;
    Bytes pkt;
    const char* result;
  } const cases[] = {
      {"UDP", udp_from(kLanA), "noroute"},
      {"first fragment", fragment_from(kLanA, 0), "noroute"},
      {"later fragment", fragment_from(kLanA, 185), "drop:65"},
      {"truncated fragment header", cut(fragment_from(kLanA, 185), 42), "noroute"},
      {"a header cut short: an invalid packet", cut(udp_from(kLanA), 30), "drop:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route(c.pkt), c.result);
  }
  EXPECT_EQ(rdp->dropcounter[DP_DROP_BY_IP6_ROUTE][0], 1u);
  // The answers as tshark reads them: destination unreachable, no route.
  rcv_.packets.clear();
  route(udp_from(kLanA));
  ASSERT_EQ(rcv_.packets.size(), 1u);
  const std::string tshark = find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  PcapFile f(kPcapRawIp);
  f.add(rcv_.packets[0]);
  const std::string path = temp_file("ip6noroute");
  ASSERT_TRUE(f.write(path));
  EXPECT_EQ(run_lines(tshark + " -r " + path + " -T fields -E separator=/t -e icmpv6.type -e icmpv6.code"),
            std::vector<std::string>{"1\t0"});
  remove(path.c_str());
}

struct SelCase {
  const char* name;
  Bytes pkt;
  u8 cls;
  int iif;
  int vpn;  // the VPN decision
  bool killswitch;
  const char* result;
};

// Classes, the VPN, forcing and source addresses, in the choice's order, over
// one set-up: "vpnwg" (other, WireGuard, class 13), "lonly" (other, local
// only, B's prefix), "wanA" (internet, class 33 and forced 49, A's
// addresses and prefix), "wanB" (internet, disabled with force handling,
// forced 49 and 50) and "wanC" (internet, class 13).
TEST_F(Ip6Route, ClassesVpnForcingAndSourceAddresses) {
  datapipe* wg = target({"vpnwg", 5, false, false, {}, 2});
  datapipe* lonly = target({"lonly", 4, false, true});
  datapipe* a = target({"wanA", 1, true, false, {33, 49}});
  datapipe* b = target({"wanB", 2, true, false, {49, 50}});
  datapipe* c = target({"wanC", 3, true, false, {13}});
  (void)wg;
  dp_set_ipv6_gua(a, kWanA.b, nullptr);
  memcpy(a->ipv6.gua2, kWanA2.b, 16);
  dp_set_ipv6_pd_prefix(a, kLanA.b, 44);
  dp_set_ipv6_pd_prefix(lonly, kLanB.b, 40);
  ASSERT_EQ(dp_ip6_route_enable_forcehandling(rdp, b, 1), 0);
  ASSERT_EQ(dp_ip6_route_routes_enable(rdp, b, 0), 0);
  (void)c;
  const SelCase cases[] = {
      {"class in no set, own address", udp_from(kWanA), 40, 0, 0, false, "wanA"},
      {"class 33 of the internet list", udp_from(kOther), 33, 7, 0, false, "wanA"},
      {"dns_novpn to its set", udp_from(kOther), 13, 7, 2, false, "wanC"},
      {"dns_novpn with the kill switch", udp_from(kOther), 13, 7, 1, true, "wanC"},
      {"WireGuard decision", udp_from(kLanA), 0, 7, 2, false, "vpnwg"},
      {"IPsec without its set: on by address", udp_from(kLanA), 0, 7, 1, false, "wanA"},
      {"IPsec without its set, kill switch", udp_from(kLanA), 0, 7, 1, true, "noroute"},
      {"decision 4", udp_from(kLanA), 0, 7, 4, false, "noroute"},
      {"class 33 skips the VPN", udp_from(kOther), 33, 7, 4, false, "wanA"},
      {"forced class, router's own: the first set, usable", udp_from(kOther), 49, 0, 0, false, "wanA"},
      {"forced class, router's own: disabled set with force handling", udp_from(kOther), 50, 0, 0, false, "wanB"},
      {"forced class, forwarded: not the disabled set", udp_from(kOther), 50, 7, 0, false, "noroute"},
      {"forwarded from A's prefix", udp_from(kLanA), 0, 7, 0, false, "wanA"},
      {"forwarded from A's second address", udp_from(kWanA2), 0, 7, 0, false, "wanA"},
      {"outside the prefix's last bits", udp_from(kOther), 0, 7, 0, false, "noroute"},
      {"forwarded from a local-only set's prefix", udp_from(kLanB), 0, 7, 0, false, "noroute"},
      {"router's own from a non-internet pipe, no class", udp_from(kLanB), 0, 0, 0, false, "noroute"},
      {"router's own from a non-internet pipe, a class", udp_from(kLanB), 40, 0, 0, false, "lonly"},
      {"router's own from A", udp_from(kWanA), 0, 0, 0, false, "wanA"},
      {"the unspecified source", udp_from(Addr{}), 0, 7, 0, false, "noroute"},
  };
  for (const SelCase& k : cases) {
    SCOPED_TRACE(k.name);
    ipsecassoc_answers.vpn_decision = k.vpn;
    ipsecassoc_set_killswitch(k.killswitch, 0, 0);
    EXPECT_EQ(route(k.pkt, k.cls, k.iif), k.result);
  }
  // The softwire address counts while a prefix is delegated.
  const Addr sw = a6({0x20, 0x01, 0x0d, 0xb8, 0x55}, 5);
  ip6_translation_saddr_answer = sw.b;
  ipsecassoc_answers = {};
  ipsecassoc_set_killswitch(0, 0, 0);
  EXPECT_EQ(route(udp_from(sw), 0, 7), "wanA");
  // No road ran under the routing lock.
  for (auto& r : roads) EXPECT_EQ(r->under_lock, 0) << r->name;
}

// Equal interface numbers keep their order; a lower number goes first.
TEST_F(Ip6Route, ListsByInterfaceNumber) {
  target({"n2first", 2, true, false, {40}});
  target({"n2second", 2, true, false, {40}});
  target({"n1", 1, true, false, {41}});
  target({"o3", 3, false});
  target({"o0", 0, false});
  std::vector<std::string> order;
  for (const ip6_routeset* r = st->internet; r; r = r->next) order.push_back(r->target->name);
  EXPECT_EQ(order, (std::vector<std::string>{"n1", "n2first", "n2second"}));
  order.clear();
  for (const ip6_routeset* r = st->other; r; r = r->next) order.push_back(r->target->name);
  EXPECT_EQ(order, (std::vector<std::string>{"o0", "o3"}));
  EXPECT_EQ(route(udp_from(kOther), 40, 7), "n2first");
  ASSERT_EQ(dp_ip6_route_routes_enable(rdp, targets[0], 0), 0);
  EXPECT_EQ(route(udp_from(kOther), 40, 7), "n2second");
  // A second set of a lower number and class 40 goes before them.
  target({"n0", 0, true, false, {40}});
  EXPECT_EQ(route(udp_from(kOther), 40, 7), "n0");
}

// A tracked connection keeps its pipe; into the VPN's set it loses its
// handle; a pipe without a set is named and the packet routed anew.
TEST_F(Ip6Route, TrackedConnections) {
  datapipe* a = target({"wanA", 1, true, false, {40}});
  datapipe* b = target({"wgB", 2, true, false, {}, 2});
  dp_set_ipv6_gua(a, kWanA.b, nullptr);
  datapipe* gone = dptest::make_pipe(DP_PKTTYPE_RAWIP, &sink);
  ASSERT_EQ(dp_add_module(gone, "ip6_ct"), 0);
  ASSERT_EQ(dp_create_complete(gone), 0);
  targets.push_back(gone);
  auto tracked = [&](datapipe* owner, const Bytes& pkt, u8 cls = 0) {
    datapipe_flow* flow = dpmod_flow_create(dp_module_get(owner, "ip6_ct"), 0, nullptr);
    EXPECT_NE(flow, nullptr);
    sk_buff* skb = packet_of(pkt, cls, 7);
    generic_ct_get(flow->gct);
    skb_set_generic_ct(skb, flow->gct);
    flows.push_back({owner, flow});
    return skb;
  };
  // Its own pipe, over the class.
  ASSERT_EQ(route(tracked(b, udp_from(kWanA), 40)), "wgB");
  EXPECT_NE(roads[1]->got.back()->gct, nullptr);
  // The VPN names B: a flow of A moves and lets its handle go.
  ipsecassoc_answers.vpn_decision = 2;
  ASSERT_EQ(route(tracked(a, udp_from(kWanA))), "wgB");
  EXPECT_EQ(roads[1]->got.back()->gct, nullptr);
  // B's set disabled: the flow stays on A.
  ASSERT_EQ(dp_ip6_route_routes_enable(rdp, b, 0), 0);
  ASSERT_EQ(route(tracked(a, udp_from(kOther))), "wanA");
  EXPECT_NE(roads[0]->got.back()->gct, nullptr);
  ipsecassoc_answers = {};
  // A pipe without a set: named, the handle let go, routed by its source.
  ASSERT_EQ(route(tracked(gone, udp_from(kWanA))), "wanA");
  EXPECT_EQ(roads[0]->got.back()->gct, nullptr);
  EXPECT_EQ(count_lines("packet "), 1u);
  EXPECT_EQ(count_lines("has flow, but pipe not in routes, strange ..."), 1u);
  for (auto& [owner, flow] : flows) dpmod_flow_destroy(dp_module_get(owner, "ip6_ct"), flow);
}

// The send flow of a locally sent packet comes from the targets' firewall,
// disabled sets included.
TEST_F(Ip6Route, SendFlowOfTheTargets) {
  datapipe* a = target({"wanA", 1, true});
  dp_set_ipv6_gua(a, kWanA.b, nullptr);
  const Bytes syn = dptest::ipv6(kWanA.b, kDst.b, 6, dptest::tcp(4000, 80, 1, 0, 0x02));
  const Bytes ack = dptest::ipv6(kWanA.b, kDst.b, 6, dptest::tcp(4000, 80, 2, 1, 0x10));
  dp_snd_packet(a, dptest::skb_of(syn));
  ASSERT_EQ(sink.packets.size(), 1u);
  sk_buff* skb = dptest::skb_of(ack);
  datapipe_flow* flow = dp_ip6_get_snd_flow(a, skb);
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(dp_ip6_route_get_snd_flow(rdp, skb), flow);
  ASSERT_EQ(dp_ip6_route_routes_enable(rdp, a, 0), 0);
  EXPECT_EQ(dp_ip6_route_get_snd_flow(rdp, skb), flow);
  ASSERT_EQ(dp_ip6_route_del_routes(rdp, a), 0);
  EXPECT_EQ(dp_ip6_route_get_snd_flow(rdp, skb), nullptr);
  kfree_skb(skb);
}

// The owner operations' errors: the module missing, a target without a
// set; force handling without the module is silent.
TEST_F(Ip6Route, OwnerOperationErrors) {
  datapipe* plain = pipe(DP_PKTTYPE_RAWIP, 0, {"dpstat"});
  dp_setname(plain, "plain");
  u8 classes[128] = {};
  struct {
    const char* name;
    int (*op)(datapipe* r, datapipe* t, const u8* c);
    int on_plain, on_missing;
    bool logs_plain, logs_missing;
  } const cases[] = {
      {"add", [](datapipe* r, datapipe* t, const u8* c) { return dp_ip6_route_add_routes(r, t, 0, 1, c, nullptr, nullptr); },
       -1, 0, true, false},
      {"enable", [](datapipe* r, datapipe* t, const u8*) { return dp_ip6_route_routes_enable(r, t, 1); }, -1, -1, true,
       true},
      {"classes", [](datapipe* r, datapipe* t, const u8* c) { return dp_ip6_route_set_tcclassset(r, t, c); }, -1, 0,
       true, false},
      {"force", [](datapipe* r, datapipe* t, const u8*) { return dp_ip6_route_enable_forcehandling(r, t, 1); }, 0, 0,
       false, false},
      {"del", [](datapipe* r, datapipe* t, const u8*) { return dp_ip6_route_del_routes(r, t); }, -1, -1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prints.err.clear();
    EXPECT_EQ(c.op(plain, rdp, classes), c.on_plain);
    EXPECT_EQ(prints.err, c.logs_plain ? std::vector<std::string>{"ERROR: plain: ip6_route module not attached"}
                                       : std::vector<std::string>{});
    prints.err.clear();
    if (!strcmp(c.name, "add") || !strcmp(c.name, "del")) continue;  // the set of `plain` comes and goes below
    EXPECT_EQ(c.op(rdp, plain, classes), c.on_missing);
    EXPECT_EQ(prints.err, c.logs_missing ? std::vector<std::string>{"ERROR: lan: plain not found"}
                                         : std::vector<std::string>{});
  }
  prints.err.clear();
  EXPECT_EQ(dp_ip6_route_del_routes(rdp, plain), -1);
  EXPECT_EQ(prints.err, std::vector<std::string>{"ERROR: lan: plain not found"});
  EXPECT_EQ(dp_ip6_route_get_snd_flow(plain, nullptr), nullptr);
  // Deleting a VPN pipe's set clears the VPN reference.
  datapipe* ipsec = target({"ipsec", 1, false, false, {}, 1});
  EXPECT_NE(st->ipsec_route, nullptr);
  ASSERT_EQ(dp_ip6_route_del_routes(rdp, ipsec), 0);
  EXPECT_EQ(st->ipsec_route, nullptr);
  EXPECT_EQ(st->other, nullptr);
  dp_destroy(plain);
}

TEST_F(Ip6Route, RoutesView) {
  cprocfs_dir* root = cprocfs_create_root_dir("rt6");
  ASSERT_NE(root, nullptr);
  dp_cprocfs_attach_dir(rdp, root);
  datapipe* a = target({"wan1", 1, true, false, {13, 33}});
  target({"vpn", 3, false, true, {}, 2});
  target({"wan2", 2, true, false, {48}});
  ASSERT_EQ(dp_ip6_route_enable_forcehandling(rdp, targets[2], 1), 0);
  ASSERT_EQ(dp_ip6_route_routes_enable(rdp, targets[1], 0), 0);
  (void)a;
  std::string out;
  ASSERT_EQ(platform::procfs_read("rt6/lan/ip6_route/routes", &out), 0);
  EXPECT_EQ(out,
            "vpn:\n   ifacenr 3\n   disabled\n   dproutes for local packets\nvpn: \n   other\n"
            "---\n"
            "wan1:\n   ifacenr 1\n   enabled\n   dproutes for all packets\nwan1: dns_novpn,dsliface1\n   internet\n"
            "wan2:\n   ifacenr 2\n   enabled\n   force handling enabled\n   dproutes for all packets\n"
            "wan2: dsliface_force0\n   internet\n");
  cprocfs_delete_dir(root);
}

}  // namespace
