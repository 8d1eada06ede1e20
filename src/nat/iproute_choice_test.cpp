// The routing module's choice of a connection: the default slots by
// weight, unroutable packets with and without send_unreach (answers judged
// by tshark), longest prefix, IGMP copies sent outside the lock, a tracked
// connection's own pipe, the VPN decision and kill switch, force classes,
// the owner operations' errors and the "routes" view byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dpflow.h"
#include "nat/iproute.h"
#include "nat/ipmasq.h"
#include "platform/procfs.h"
#include "platform/testing/pcap_file.h"
#include "rules/ipaccess.h"
#include "vpn/ipsecassoc.h"

namespace {

using dptest::Bytes;
using namespace platform::testing;

// A connection's send road: counts what arrives, and whether the routing
// lock was held while it did.
struct Road {
  std::vector<sk_buff*> got;
  int under_lock = 0;
  spinlock_t* lock = nullptr;
  static void send(void* o, sk_buff* skb) {
    Road* r = static_cast<Road*>(o);
    // Roads given no lock, such as those that tests declare locally, skip this check. The test
    // takes the lock state as "held by the routing module", since nothing else in these tests
    // takes that lock during a send.
    if (r->lock && spin_is_locked(r->lock)) r->under_lock++;
    // The packet now belongs to the road. It is freed by the destructor, or by a test that frees
    // it by hand and then empties the list.
    r->got.push_back(skb);
  }
  ~Road() {
    for (sk_buff* s : got) kfree_skb(s);
  }
};

// Builds an address in network order, as dp_add_route and masqaddr take it. The packet builders
// here take host order instead, so the two forms must not be mixed.
be32 ip(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d); }

// Fixture with one routing pipe, rdp, and its iproute context. target() appends one entry each to
// targets and roads, so the same index names a connection in both. A pipe that a test pushes into
// targets itself has no road, and from then on the indexes no longer match.
class IpRoute : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    rdp = pipe(DP_PKTTYPE_RAWIP, 0, {"iproute"});
    ASSERT_NE(rdp, nullptr);
    dp_setname(rdp, "lan");
    ctx = iproute_ctx_of(rdp);
    ASSERT_NE(ctx, nullptr);
    // The VPN answers and the kill switch are global state. They are reset here and in TearDown,
    // so that a decision set by one test can't steer the packets of the next.
    ipsecassoc_answers = {};
    ipsecassoc_set_killswitch(0, 0, 0);
  }
  void TearDown() override {
    ipsecassoc_answers = {};
    ipsecassoc_set_killswitch(0, 0, 0);
    // The routing pipe goes first because its routes point to the target pipes and to the roads.
    // Destroying those earlier would leave the routes with dangling pointers.
    dp_destroy(rdp);
    for (datapipe* t : targets) dp_destroy(t);
    roads.clear();
    DpTest::TearDown();
  }

  // A connection pipe with its route (plain list) and road.
  datapipe* target(const char* name, s32 ifacenr, std::initializer_list<u8> classes = {}, u32 vpntype = 0) {
    datapipe* t = dptest::make_pipe(DP_PKTTYPE_RAWIP, &sink);
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(dp_create_complete(t), 0);
    dp_setname(t, name);
    // Must come before dp_iproute_add_routes: the route keeps the interface number its target has
    // at creation, and the lists are ordered by it.
    dp_setifacenr(t, ifacenr);
    dp_setvpntype(t, vpntype);
    targets.push_back(t);
    // Each road is a heap object because the route keeps its address as owner. Roads stored by
    // value would move when the vector grows.
    roads.emplace_back(std::make_unique<Road>());
    roads.back()->lock = &dp_module_get(rdp, "iproute")->lock;
    // One byte per traffic class, indexed by the class number, so a class must be below 128. An
    // empty list leaves a route that no class selects.
    u8 set[128] = {};
    for (u8 c : classes) set[c] = 1;
    EXPECT_EQ(dp_iproute_add_routes(rdp, nullptr, t, 0, set, roads.back().get(), Road::send), 0);
    return t;
  }
  Road& road(size_t i) { return *roads[i]; }
  size_t arrivals(size_t i) { return roads[i]->got.size(); }

  // A packet from the LAN (interface index `iif`, 0: the router's own).
  sk_buff* packet_of(const Bytes& b, u8 cls = 0, int iif = 0) {
    sk_buff* skb = dptest::skb_of(b);
    dp_skb_classfield(skb) = cls;
    skb->skb_iif = iif;
    return skb;
  }
  // Takes the whole send path of the pipe. Tests that need the packet untouched by the chain's
  // entry call the module's snd_packet directly.
  void send(const Bytes& b, u8 cls = 0, int iif = 0) { dp_snd_packet(rdp, packet_of(b, cls, iif)); }

  datapipe* rdp = nullptr;
  iproute_ctx* ctx = nullptr;
  dptest::Owner sink;
  std::vector<datapipe*> targets;
  std::vector<std::unique_ptr<Road>> roads;
};

// The destination is in host order. Changing the source port changes the flow, which is how the
// slot test spreads its packets.
Bytes udp_to(u32 dst, u16 sport = 40000) { return dptest::ipv4(0xC0A8B214, dst, 17, dptest::udp(sport, 5000, 8)); }

// One set of weights, given in the order of the routes. With more than one default route the
// expected slots add up to 25. With a single one the table stays empty and defaultroute is used.
struct SlotCase {
  const char* name;
  std::vector<u32> weights;
  u32 ndefault;
  std::vector<u32> slots;  // per route
  int single;              // index of the single default route, -1 none
};

TEST_F(IpRoute, DefaultSlotsByWeight) {
  // The weight left over from 100 is shared evenly, then turned into slots by weight * 25 / 100,
  // rounded down, with the last route taking the remainder. 50/30 leaves 20, so 10 each gives
  // 60/40 and 15 and 10 slots. 10/10/10 leaves 70, so 23 each gives 33 and 8 slots, and the third
  // gets 25 - 16 = 9. For 70, 40, 10 the second would reach 110, which ends the list, and the 10
  // is not considered either.
  const SlotCase cases[] = {
      {"60/40", {60, 40}, 2, {15, 10}, -1},
      {"50/30 share 10", {50, 30}, 2, {15, 10}, -1},
      {"10/10/10 share 23, the 25th to the third", {10, 10, 10}, 3, {8, 8, 9}, -1},
      {"a fifth is ignored", {20, 20, 20, 20, 20}, 4, {6, 6, 6, 7, 0}, -1},
      {"a weight beyond the budget ends the list", {70, 40, 10}, 1, {0, 0, 0}, 0},
      {"weights above 100 are 100", {150}, 1, {0}, 0},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<datapipe*> ts;
    // Roads pile up over the cases, since only the routes are deleted at the end of each. Route i
    // of this case therefore has its road at base + i.
    const size_t base = roads.size();
    for (size_t i = 0; i < c.weights.size(); i++) {
      // The index doubles as interface number, so the routes are listed in the order of the
      // weights.
      ts.push_back(target(("wan" + std::to_string(i)).c_str(), s32(i)));
      ASSERT_EQ(dp_iproute_default_route(rdp, ts.back(), 1, c.weights[i]), 0);
    }
    EXPECT_EQ(ctx->ndefault, c.ndefault);
    for (size_t i = 0; i < ts.size(); i++) {
      u32 n = 0;
      // Slots may be null: with a single default route none is filled, and the count is 0.
      for (const iprouteset* s : ctx->default_hash) n += s && s->target == ts[i];
      EXPECT_EQ(n, c.slots[i]) << i;
    }
    if (c.weights.size() == 3 && c.ndefault == 3) {
      // Three times 8 slots cover 0 to 23, so the rounding remainder is the last slot.
      EXPECT_EQ(ctx->default_hash[24]->target, ts[2]);
    }
    // defaultroute is expected to be null as soon as two or more default routes share the table.
    EXPECT_EQ(ctx->defaultroute, c.single < 0 ? nullptr : iproute_find(ctx, ts[size_t(c.single)]));
    if (c.weights[0] <= 100) {
      // Flows spread as hash and slots say.
      for (u16 port = 1000; port < 1040; port++) {
        const Bytes b = udp_to(0x08080808, port);
        // The transport header is at offset 20 because the built IPv4 header has no options. The
        // slot is the hash modulo 25, so a hash of 40 picks slot 15.
        const u32 h = dphelper_output_hash_v4(b.data(), 17, b.data() + 20);
        const iprouteset* want = c.single >= 0 ? ctx->defaultroute : ctx->default_hash[h % 25];
        size_t before = 0;
        // Only the wanted route's road is counted, before and after the send. A packet that went
        // to another route leaves the sum unchanged and fails the check.
        for (size_t i = 0; i < ts.size(); i++) before += iproute_find(ctx, ts[i]) == want ? arrivals(base + i) : 0;
        send(b);
        size_t after = 0;
        for (size_t i = 0; i < ts.size(); i++) after += iproute_find(ctx, ts[i]) == want ? arrivals(base + i) : 0;
        EXPECT_EQ(after, before + 1) << port;
      }
    }
    // Deleting the routes also takes them out of the default selection, so the next case starts
    // with no default route.
    for (datapipe* t : ts) ASSERT_EQ(dp_iproute_del_routes(rdp, t), 0);
    EXPECT_EQ(ctx->ndefault, 0u);
  }
}

// One unroutable packet, the setting it meets and the expected reaction. An answer shows up in the
// receive direction, a drop as an event in the send direction.
struct UnreachCase {
  const char* name;
  Bytes pkt;
  bool send_unreach;
  bool answered;  // ICMP 3/0 to the host; else dropped "by deadend"
};

TEST_F(IpRoute, UnroutablePackets) {
  datapipe* t = target("wan", 1);
  ASSERT_EQ(dp_iproute_default_route(rdp, t, 1, 100), 0);
  ASSERT_EQ(dp_iproute_routes_enable(rdp, t, 0), 0);  // the only default route off
  EXPECT_EQ(ctx->ndefault, 0u);
  const u32 src = 0xC0A8B214, dst = 0x08080808;
  // Only the echo reply (type 0) and the TCP reset (flags 0x04) stay unanswered. The last row
  // repeats the UDP packet with send_unreach off and still expects an answer.
  const UnreachCase cases[] = {
      {"echo request", dptest::ipv4(src, dst, 1, dptest::icmp(8, 0)), true, true},
      {"echo reply", dptest::ipv4(src, dst, 1, dptest::icmp(0, 0)), true, false},
      {"TCP SYN", dptest::ipv4(src, dst, 6, dptest::tcp(40000, 80, 1, 0, 0x02)), true, true},
      {"TCP RST", dptest::ipv4(src, dst, 6, dptest::tcp(40000, 80, 1, 0, 0x04)), true, false},
      {"UDP", dptest::ipv4(src, dst, 17, dptest::udp(40000, 53, 8)), true, true},
      {"GRE", dptest::ipv4(src, dst, 47, Bytes(8, 0)), true, true},
      {"UDP, no send_unreach", dptest::ipv4(src, dst, 17, dptest::udp(40000, 53, 8)), false, true},
  };
  std::vector<Bytes> answers;
  for (const UnreachCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(dp_iproute_set_send_unreach(rdp, c.send_unreach), 0);
    // The records are emptied for each case, because the checks below expect exactly one answer or
    // exactly one drop event.
    rcv_.packets.clear();
    rcv_.events.clear();
    snd_.events.clear();
    send(c.pkt);
    EXPECT_EQ(arrivals(0), 0u);
    if (c.answered) {
      ASSERT_EQ(rcv_.packets.size(), 1u);
      answers.push_back(rcv_.packets[0]);
    } else {
      EXPECT_EQ(snd_.events, std::vector<std::string>{"snddrop:47"});
      EXPECT_TRUE(rcv_.packets.empty());
    }
  }
  // The two drops are the echo reply and the TCP reset.
  EXPECT_EQ(rdp->dropcounter[DP_DROP_BY_DEADEND][0], 2u);
  const std::string tshark = find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  PcapFile f(kPcapRawIp);
  for (const auto& a : answers) f.add(a);
  const std::string path = temp_file("unreach");
  ASSERT_TRUE(f.write(path));
  // tshark prints one line per packet, with repeated fields joined by commas. An answer quotes the
  // packet it rejects, so for the echo request the quoted header adds its own type and code.
  const auto lines = run_lines(tshark + " -r " + path + " -T fields -E separator=/t -e icmp.type -e icmp.code");
  ASSERT_EQ(lines.size(), answers.size());
  // Keeps the first type and the first code, those of the outer message. A line "3,8", tab, "0,0"
  // is thus cut down to "3", tab, "0".
  for (const std::string& l : lines) EXPECT_EQ(l.substr(0, 1) + l.substr(l.find('\t'), 2), "3\t0") << l;
  remove(path.c_str());
}

// Routes whose pipes know the destination: the longest prefix, on equal
// length the later route unless the first is to win; local-only routes
// serve only the router's own packets.
TEST_F(IpRoute, LongestPrefixAmongTheConnectionsRoutes) {
  // The interface numbers put a before b, so "later route" means b, road 1, in the cases below.
  // The default route is road 2.
  datapipe* a = target("a", 1);
  datapipe* b = target("b", 2);
  datapipe* d = target("default", 3);
  ASSERT_EQ(dp_iproute_default_route(rdp, d, 1, 100), 0);
  ASSERT_EQ(dp_add_route(a, ip(10, 1, 0, 0), 16, be32{}, DP_ROUTE_STATIC), 0);
  ASSERT_EQ(dp_add_route(b, ip(10, 1, 0, 0), 16, be32{}, DP_ROUTE_STATIC), 0);
  // Only a knows this prefix, so the third case must reach a even though b wins the equal
  // prefixes.
  ASSERT_EQ(dp_add_route(a, ip(10, 2, 3, 0), 24, be32{}, DP_ROUTE_STATIC), 0);
  struct {
    const char* name;
    u32 dst;
    u32 first;
    size_t road;
  } const cases[] = {
      {"equal prefixes: the later route", 0x0A010505, 0, 1},
      {"equal prefixes, first wins", 0x0A010505, 1, 0},
      {"longer prefix", 0x0A020304, 0, 0},
      {"unknown: the default", 0x0B000001, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(dp_iproute_set_use_first_matching_route(rdp, c.first), 0);
    // Arrivals add up over the cases, so each one compares with the count just before its send.
    const size_t before = arrivals(c.road);
    send(udp_to(c.dst));
    EXPECT_EQ(arrivals(c.road), before + 1);
  }
  // A route for local packets only does not take forwarded ones.
  datapipe* l = dptest::make_pipe(DP_PKTTYPE_RAWIP, &sink);
  ASSERT_EQ(dp_create_complete(l), 0);
  // TearDown destroys the pipe through this list. No road is added, so road indexes 0 to 2 keep
  // their meaning.
  targets.push_back(l);
  Road lr;
  ASSERT_EQ(dp_iproute_add_routes(rdp, nullptr, l, 1, nullptr, &lr, Road::send), 0);
  ASSERT_EQ(dp_add_route(l, ip(10, 9, 0, 0), 16, be32{}, DP_ROUTE_STATIC), 0);
  send(udp_to(0x0A090001), 0, 0);
  // Interface index 7 marks the packet as forwarded, so the local-only route is passed over and
  // the default route takes it.
  send(udp_to(0x0A090001), 0, 7);
  EXPECT_EQ(lr.got.size(), 1u);
  // One packet from the "unknown" case above and the forwarded one here.
  EXPECT_EQ(arrivals(2), 2u);
  // The route holds the address of lr, so it has to go before lr leaves scope.
  ASSERT_EQ(dp_iproute_del_routes(rdp, l), 0);
}

// IGMP for three routes: two copies and the packet itself, all sent once
// the routing lock is free (a road may enter other pipes and their locks).
TEST_F(IpRoute, IgmpCopiesLeaveOutsideTheLock) {
  target("a", 1, {IPROUTE_CLASS_IGMP});
  target("b", 2);
  target("c", 3, {IPROUTE_CLASS_IGMP});
  datapipe* d = target("d", 4, {IPROUTE_CLASS_IGMP});
  ASSERT_EQ(dp_iproute_default_route(rdp, d, 1, 100), 0);
  // d counts too, although it is now a default route. b doesn't, as its classes lack IGMP.
  EXPECT_EQ(ctx->igmp_routes, 3u);
  const Bytes igmp = dptest::ipv4(0xC0A8B214, 0xE0000016, 2, Bytes{0x22, 0, 0, 0, 0, 0, 0, 0});
  sk_buff* skb = packet_of(igmp, IPROUTE_CLASS_IGMP);
  // Marks in the control block, at offsets 0, 4 and 20, show how much of it a copy takes over: the
  // first two are expected in the copies, the one at 20 is expected to be 0.
  skb->cb[0] = 0x11;
  skb->cb[4] = 0x22;
  skb->cb[20] = 0x33;
  skb->pa.session = 77;
  // The chain's entry keeps the first word and the flag byte; what the
  // copies keep is checked on the module's own slot.
  dpmod* mod = dp_module_get(rdp, "iproute");
  mod->snd_packet(mod, skb);
  EXPECT_EQ(arrivals(0), 1u);
  EXPECT_EQ(arrivals(1), 0u);
  EXPECT_EQ(arrivals(2), 1u);
  ASSERT_EQ(arrivals(3), 1u);
  EXPECT_EQ(road(3).got[0], skb);  // the last one gets the packet itself
  // Roads 0 and 2 hold the copies. They must be separate packets with the same bytes, class and
  // session, since each road frees its own.
  for (size_t i : {0u, 2u}) {
    sk_buff* c = road(i).got[0];
    EXPECT_NE(c, skb);
    EXPECT_EQ(Bytes(c->data, c->data + c->len), igmp);
    EXPECT_EQ(c->cb[0], 0x11);
    EXPECT_EQ(c->cb[4], 0x22);
    EXPECT_EQ(c->cb[20], 0);
    EXPECT_EQ(dp_skb_classfield(c), IPROUTE_CLASS_IGMP);
    EXPECT_EQ(c->pa.session, 77u);
  }
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(road(i).under_lock, 0) << i;
  // A failed copy skips its route and says so.
  sk_buff* again = packet_of(igmp, IPROUTE_CLASS_IGMP);
  // Makes the next allocation fail, which is the first copy the module tries to make.
  platform::alloc_fail_nth(1);
  mod->snd_packet(mod, again);
  EXPECT_EQ(count_lines("failed to clone igmp packet"), 1u);
  // Two copies from the first round and one from the second. The sum leaves open which route
  // missed its copy, while the last route still gets the packet itself.
  EXPECT_EQ(arrivals(0) + arrivals(2), 3u);
  EXPECT_EQ(arrivals(3), 2u);
  // Disabled, a route no longer counts.
  ASSERT_EQ(dp_iproute_routes_enable(rdp, targets[0], 0), 0);
  EXPECT_EQ(ctx->igmp_routes, 2u);
}

// A connection tracked by a pipe's NAT stays on that pipe; a pipe that is
// no route loses the flow and the packet goes on by the other rules.
TEST_F(IpRoute, TrackedConnectionKeepsItsPipe) {
  datapipe* d = target("default", 1);
  ASSERT_EQ(dp_iproute_default_route(rdp, d, 1, 100), 0);
  dptest::Owner natout;
  // The owner holds on to the sent packets, so they can be sent on through the routing pipe with
  // their NAT flow still attached.
  natout.keep = true;
  datapipe* nat = dp_create(DP_PKTTYPE_RAWIP, 0, &natout, dptest::Owner::snd, dptest::Owner::snddrop,
                            dptest::Owner::filt, &natout, dptest::Owner::rcv, dptest::Owner::rcvdrop,
                            dptest::Owner::filt);
  ASSERT_NE(nat, nullptr);
  ASSERT_EQ(dp_add_module(nat, "ipmasq"), 0);
  ASSERT_EQ(dp_create_complete(nat), 0);
  dp_setname(nat, "natwan");
  dp_set_ipmasq_masquerading(nat);
  nat->masqaddr = ip(198, 51, 100, 1);
  dp_snd_packet(nat, dptest::skb_of(udp_to(0x08080808)));
  // The same packet again, because each half of the test uses up one tracked packet.
  dp_snd_packet(nat, dptest::skb_of(udp_to(0x08080808)));
  ASSERT_EQ(natout.kept.size(), 2u);
  sk_buff* tracked[2] = {natout.kept[0], natout.kept[1]};
  // The packets pass to the routing module next, and from there to a road. Left in this list they
  // would have two holders.
  natout.kept.clear();
  for (sk_buff* s : tracked) ASSERT_NE(dp_packet_flow(s), nullptr);

  // Not a route: logged, the flow let go, the default takes it.
  tracked[0]->network_header = DP_HDR_UNSET;
  dp_module_get(rdp, "iproute")->snd_packet(dp_module_get(rdp, "iproute"), tracked[0]);
  EXPECT_EQ(count_lines("has flow, but pipe not in routes, strange ..."), 1u);
  ASSERT_EQ(arrivals(0), 1u);
  // The flow reference is gone from the packet, so nothing ties it to the NAT pipe any more.
  EXPECT_EQ(road(0).got[0]->gct, nullptr);

  // A route: its pipe, over the default.
  Road nr;
  // This route has no classes, no conditions and no default flag. Only the packet's flow can lead
  // to it, so an arrival on nr proves the flow was used.
  ASSERT_EQ(dp_iproute_add_routes(rdp, nullptr, nat, 0, nullptr, &nr, Road::send), 0);
  tracked[1]->network_header = DP_HDR_UNSET;
  dp_module_get(rdp, "iproute")->snd_packet(dp_module_get(rdp, "iproute"), tracked[1]);
  ASSERT_EQ(nr.got.size(), 1u);
  EXPECT_NE(nr.got[0]->gct, nullptr);
  EXPECT_EQ(dp_iproute_get_snd_flow(rdp, nr.got[0]), nullptr);  // the reply direction is not a send flow
  // The packets refer to a flow of the NAT pipe and the route points to that pipe and to nr, so
  // both are released before dp_destroy(nat). The lists are emptied as well, or the roads'
  // destructors would free the packets a second time.
  for (sk_buff* s : nr.got) kfree_skb(s);
  nr.got.clear();
  ASSERT_EQ(dp_iproute_del_routes(rdp, nat), 0);
  for (sk_buff* s : road(0).got) kfree_skb(s);
  road(0).got.clear();
  // This pipe is not in targets, so TearDown won't destroy it, and its owner natout lives only as
  // long as this test.
  dp_destroy(nat);
}

// The VPN decision: into the VPN's route, or no route with the kill switch
// or decision 4; class 13 never asks; force classes only for the router's
// own packets.
TEST_F(IpRoute, VpnDecisionKillSwitchAndForceClasses) {
  datapipe* d = target("default", 1);
  datapipe* force = target("force", 2, {50});
  datapipe* vpn = target("ipsec", 3, {}, 1);
  ASSERT_EQ(dp_iproute_default_route(rdp, d, 1, 100), 0);
  // Weight 0 and the disabling on the next line keep this route out of the normal choice. The
  // local class 50 packet still reaches it, which shows that force handling works on a disabled
  // route.
  ASSERT_EQ(dp_iproute_default_route(rdp, force, 1, 0), 0);
  ASSERT_EQ(dp_iproute_routes_enable(rdp, force, 0), 0);
  ASSERT_EQ(dp_iproute_enable_forcehandling(rdp, force, 1), 0);
  // Vpntype 1, set before the route was added, is what makes this the IPsec route.
  EXPECT_EQ(ctx->ipsec_route, iproute_find(ctx, vpn));
  // The first three values are road indexes. kNone equals no index of the check loop, so none of
  // the roads may gain a packet.
  enum { kDefault = 0, kForce = 1, kVpn = 2, kNone = 3 };
  struct {
    const char* name;
    // As the cases use it: 0 leaves the packet alone, 1 asks for IPsec, 2 for WireGuard and 4 for
    // no route.
    int decision;
    int killswitch;
    u8 cls;
    // 0 stands for the router's own packet, 5 for one forwarded from the LAN.
    int iif;
    bool vpn_enabled;
    int where;
  } const cases[] = {
      {"normal", 0, 0, 0, 5, true, kDefault},
      {"into IPsec", 1, 0, 0, 5, true, kVpn},
      {"IPsec route off, no kill switch", 1, 0, 0, 5, false, kDefault},
      {"IPsec route off, kill switch", 1, 1, 0, 5, false, kNone},
      {"WireGuard without its route, kill switch", 2, 1, 0, 5, true, kNone},
      {"decision 4", 4, 0, 0, 5, true, kNone},
      {"class 13 skips the VPN", 4, 1, IPROUTE_CLASS_NOVPN, 5, true, kDefault},
      {"class 40 skips the VPN step", 4, 0, 40, 5, true, kDefault},
      {"force class, local", 0, 0, 50, 0, true, kForce},
      {"force class, forwarded", 0, 0, 50, 5, true, kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipsecassoc_answers.vpn_decision = c.decision;
    ipsecassoc_set_killswitch(u8(c.killswitch), 0, 0);
    // Set anew for each case, since the route keeps its state from the case before. With decision
    // 1 and the route off, the kill switch decides between the default route and no route.
    ASSERT_EQ(dp_iproute_routes_enable(rdp, vpn, c.vpn_enabled), 0);
    const size_t before[3] = {arrivals(0), arrivals(1), arrivals(2)};
    rcv_.packets.clear();
    send(udp_to(0x08080808), c.cls, c.iif);
    // The comparison adds 1 for the expected road and 0 for the others, so a packet on a wrong
    // road fails twice.
    for (int i = 0; i < 3; i++) EXPECT_EQ(arrivals(size_t(i)), before[i] + (c.where == i)) << i;
    // An unroutable UDP packet is answered, so the one received packet tells a refusal from a
    // silent loss.
    EXPECT_EQ(rcv_.packets.size(), c.where == kNone ? 1u : 0u);  // ICMP 3/0 back
  }
}

TEST_F(IpRoute, ClassRoutesBeforeTheDefault) {
  datapipe* d = target("default", 1);
  // A route in the plain list that takes class 1 only. Class 2 matches nothing there and falls to
  // the default route.
  target("voip", 2, {1});
  ASSERT_EQ(dp_iproute_default_route(rdp, d, 1, 100), 0);
  send(udp_to(0x08080808), 1);
  send(udp_to(0x08080808), 2);
  EXPECT_EQ(arrivals(1), 1u);
  EXPECT_EQ(arrivals(0), 1u);
  // Changed classes apply to the next packet.
  u8 none[128] = {};
  ASSERT_EQ(dp_iproute_set_tcclassset(rdp, targets[1], none), 0);
  send(udp_to(0x08080808), 1);
  EXPECT_EQ(arrivals(0), 2u);
}

// Route conditions: the first route whose set permits the packet.
TEST_F(IpRoute, RouteConditions) {
  datapipe* d = target("default", 1);
  ASSERT_EQ(dp_iproute_default_route(rdp, d, 1, 100), 0);
  datapipe* t = dptest::make_pipe(DP_PKTTYPE_RAWIP, &sink);
  ASSERT_EQ(dp_create_complete(t), 0);
  targets.push_back(t);
  // Packets that no rule permits are denied, so this route takes only what the one rule below
  // names.
  ipaccessset* set = ipaccess_create_set("routes", IPACCESS_DENY, 0, 0);
  ipaccessrule* r = ipaccess_alloc_rule();
  ASSERT_EQ(ipaccess_parse(r, "permit udp any host 9.9.9.9"), 0);
  ASSERT_EQ(ipaccess_add_rulestruct(set, r), 0);
  Road cr;
  // The route takes over the set, so the test must not destroy it.
  ASSERT_EQ(dp_iproute_add_routes(rdp, set, t, 0, nullptr, &cr, Road::send), 0);
  send(udp_to(0x09090909));
  // Differs from the permitted host in the last octet only, and so goes to the default route.
  send(udp_to(0x09090908));
  EXPECT_EQ(cr.got.size(), 1u);
  EXPECT_EQ(arrivals(0), 1u);
  ASSERT_EQ(dp_iproute_del_routes(rdp, t), 0);  // destroys the set
}

TEST_F(IpRoute, OperationsWithoutModuleOrRoute) {
  datapipe* plain = pipe(DP_PKTTYPE_RAWIP, 0, {"dpstat"});
  dp_setname(plain, "internet");
  // Listed here so that TearDown destroys it.
  targets.push_back(plain);
  u8 classes[128] = {};
  // Lambdas without captures convert to plain function pointers, which gives operations with
  // different parameters one common signature.
  struct {
    const char* name;
    int (*op)(datapipe* rdp, datapipe* t, const u8* classes);
  } const ops[] = {
      {"del", [](datapipe* r, datapipe* t, const u8*) { return dp_iproute_del_routes(r, t); }},
      {"enable", [](datapipe* r, datapipe* t, const u8*) { return dp_iproute_routes_enable(r, t, 1); }},
      {"default", [](datapipe* r, datapipe* t, const u8*) { return dp_iproute_default_route(r, t, 1, 50); }},
      {"default enable", [](datapipe* r, datapipe* t, const u8*) { return dp_iproute_default_route_set_enable(r, t, 1); }},
      {"weight", [](datapipe* r, datapipe* t, const u8*) { return dp_iproute_default_route_set_weight(r, t, 5); }},
      {"classes", [](datapipe* r, datapipe* t, const u8* c) { return dp_iproute_set_tcclassset(r, t, c); }},
      {"force", [](datapipe* r, datapipe* t, const u8*) { return dp_iproute_enable_forcehandling(r, t, 1); }},
  };
  for (const auto& o : ops) {
    SCOPED_TRACE(o.name);
    prints.clear();
    // The routing pipe has the module, but this pipe is none of its routes.
    EXPECT_EQ(o.op(rdp, plain, classes), -1);
    EXPECT_EQ(prints.err, std::vector<std::string>{"ERROR: lan: internet not found"});
    prints.clear();
    // With the pipes swapped the module is missing, and that is the error reported, not the
    // missing route.
    EXPECT_EQ(o.op(plain, rdp, classes), -1);
    EXPECT_EQ(prints.err, std::vector<std::string>{"ERROR: internet: iproute module not attached"});
  }
  prints.clear();
  EXPECT_EQ(dp_iproute_set_send_unreach(plain, 1), -1);
  EXPECT_EQ(dp_iproute_set_use_first_matching_route(plain, 1), -1);
  EXPECT_EQ(dp_iproute_add_routes(plain, nullptr, rdp, 0, classes, nullptr, nullptr), -1);
  // The null packet is fine here because the call ends at the missing module.
  EXPECT_EQ(dp_iproute_get_snd_flow(plain, nullptr), nullptr);
  // One message from each of the four calls above.
  EXPECT_EQ(prints.err.size(), 4u);
  // An empty cache: no route.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(dp_iproute_add_routes(rdp, nullptr, plain, 0, classes, nullptr, nullptr), -1);
  // A failed allocation must leave the list as it was, with no partly built route linked in.
  EXPECT_EQ(ctx->routes, nullptr);
}

// A new route, and an enabled one, raise the route-changed event once on
// the routing pipe and on each target pipe.
TEST_F(IpRoute, NewRouteGeneration) {
  // Static, because the callback is a lambda without captures and can't reach a local variable. It
  // is set to 0 separately, as a static keeps its value if the test runs again in the same
  // process.
  static int heard;
  heard = 0;
  auto count = [](datapipe*, void*) { heard++; };
  ASSERT_EQ(dp_register_notifier(rdp, DP_IPV4_ROUTE_CHANGED, nullptr, count), 0);
  datapipe* a = target("a", 1);
  // Only the routing pipe has a listener so far, so the event for a itself goes unheard.
  EXPECT_EQ(heard, 1);
  heard = 0;
  ASSERT_EQ(dp_register_notifier(a, DP_IPV4_ROUTE_CHANGED, nullptr, count), 0);
  const u16 g = rdp->route_version;
  EXPECT_EQ(a->route_version, g);
  target("b", 2);
  // The version is 16 bits wide. The cast lets the expected value wrap from 65535 to 0 as the
  // counter does.
  EXPECT_EQ(rdp->route_version, u16(g + 1));
  EXPECT_EQ(heard, 2);  // the routing pipe and a
  ASSERT_EQ(dp_iproute_routes_enable(rdp, a, 0), 0);
  // Disabling a route raises no event, while enabling it below is heard on both pipes again, from
  // 2 to 4.
  EXPECT_EQ(heard, 2);
  ASSERT_EQ(dp_iproute_routes_enable(rdp, a, 1), 0);
  EXPECT_EQ(heard, 4);
  EXPECT_EQ(a->route_version, rdp->route_version);
  dp_unregister_notifier(rdp, nullptr, count);
  dp_unregister_notifier(a, nullptr, count);
}

TEST_F(IpRoute, RoutesView) {
  cprocfs_dir* root = cprocfs_create_root_dir("rt");
  ASSERT_NE(root, nullptr);
  dp_cprocfs_attach_dir(rdp, root);
  // The higher interface number is added first, so the output shows the order by interface number
  // and not by creation.
  datapipe* a = target("wan2", 2, {9});
  datapipe* b = target("wan1", 1);
  ipaccessset* set = ipaccess_create_set("defaultroute", IPACCESS_DENY, 0, 0);
  ipaccessrule* r = ipaccess_alloc_rule();
  ASSERT_EQ(ipaccess_parse(r, "permit ip any host 10.5.5.5"), 0);
  ASSERT_EQ(ipaccess_add_rulestruct(set, r), 0);
  datapipe* c = dptest::make_pipe(DP_PKTTYPE_RAWIP, &sink);
  ASSERT_EQ(dp_create_complete(c), 0);
  targets.push_back(c);
  dp_setname(c, "vpn");
  dp_setifacenr(c, 3);
  // No owner and no send function: this test sends no packets and only reads the view.
  ASSERT_EQ(dp_iproute_add_routes(rdp, set, c, 1, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(dp_add_route(b, ip(10, 1, 0, 0), 16, be32{}, DP_ROUTE_STATIC), 0);
  // A route to everything is listed by the view but marked as ignored.
  ASSERT_EQ(dp_add_route(b, ip(0, 0, 0, 0), 0, ip(10, 0, 0, 1), DP_ROUTE_DHCP), 0);
  ASSERT_EQ(dp_iproute_default_route(rdp, a, 1, 60), 0);
  ASSERT_EQ(dp_iproute_default_route(rdp, b, 1, 40), 0);
  ASSERT_EQ(dp_iproute_enable_forcehandling(rdp, a, 1), 0);
  ASSERT_EQ(dp_iproute_routes_enable(rdp, c, 0), 0);
  std::string out;
  ASSERT_EQ(platform::procfs_read("rt/lan/iproute/routes", &out), 0);
  // The plain list comes before the default list, so vpn with interface 3 stands ahead of wan1 and
  // wan2. The default routes are numbered in list order, which gives wan1 nr 0 although wan2
  // became a default route first.
  EXPECT_EQ(out,
            "vpn:\n   ifacenr 3\n   disabled\n   dproutes for local packets\n   \n"
            "   IPv4 permit ip any host 10.5.5.5\n"
            "---\n"
            "wan1:\n   ifacenr 1\n   enabled\n   dproutes for all packets\n   \n"
            "   10.1.0.0/16 proto 1\n   0.0.0.0/0 via 10.0.0.1 proto 2 (ignored)\n"
            "   default route (weight 40 nr 0)\n"
            "wan2:\n   ifacenr 2\n   enabled\n   force handling enabled\n   dproutes for all packets\n   igmp\n"
            "   default route (weight 60 nr 1)\n");
  cprocfs_delete_dir(root);
}

}  // namespace
