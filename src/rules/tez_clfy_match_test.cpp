// Classifier matching over packet fixtures, the trees sets are built into,
// classification with actions, and DHCP-learned MAC tables.
#include <atomic>
#include <random>
#include <thread>

#include "platform/slab.h"
#include "platform/tez_pa.h"
#include "rules/tez_clfy_priv.h"
#include "rules/tez_clfy_testing.h"

namespace clfytest {
namespace {

using dptest::ipv6;

// The addresses are 2001:db8::2 and 2001:db8:1::7. They differ in the third group, so a prefix of
// 48 bits or more tells source from destination while 2001:db8::/32 covers both. Bit 49 is zero in
// each, which the /49 rows of the match table rely on.
constexpr u8 kV6src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr u8 kV6dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

// A BOOTP request of the client with a message type and a vendor class.
Bytes dhcp4(u8 type, const char* vendor = "MSFT 5.0", const u8* chaddr = kClientMac) {
  // The zeroed 240 bytes are the fixed 236-byte BOOTP part and the four-byte cookie behind it.
  // Options are appended after that, so their position never depends on which ones are chosen.
  Bytes b(240, 0);
  b[0] = 1;
  b[1] = 1;
  b[2] = 6;
  put_be32(&b[4], 0x12345678);
  memcpy(&b[28], chaddr, 6);
  b[236] = 99, b[237] = 130, b[238] = 83, b[239] = 99;
  // Type 0 leaves option 53 out altogether instead of writing a zero type, which is how the
  // message without a type is made. A null vendor likewise leaves out option 60.
  if (type) b.insert(b.end(), {53, 1, type});
  if (vendor) {
    b.push_back(60);
    // The option length is a single byte, so a vendor string must stay within 255 characters to be
    // described correctly.
    b.push_back(u8(strlen(vendor)));
    b.insert(b.end(), vendor, vendor + strlen(vendor));
  }
  b.push_back(255);
  // The UDP header is built for an empty payload because the options are of variable size. Its
  // length field at offset 4 must therefore be rewritten: type 1 with "MSFT 5.0" gives 240 + 3 +
  // 10 + 1 = 254 bytes, and a UDP length of 262.
  Bytes u = dptest::udp(68, 67, 0);
  put_be16(&u[4], u16(8 + b.size()));
  u.insert(u.end(), b.begin(), b.end());
  return dptest::ipv4(0, 0xFFFFFFFF, 17, u);
}

// IPv6 with a hop-by-hop header of `hbhlen` bytes in front of `l4`.
Bytes v6_hbh(u8 next, const Bytes& l4, u32 hbhlen = 8) {
  // The length must be a multiple of 8 and at least 8, as the header counts itself in 8-byte units
  // without the first. For 16 bytes ext[1] is 1 and the PadN length is 12, which with the four
  // bytes before the padding makes 16 again.
  Bytes ext(hbhlen, 0);
  ext[0] = next;
  ext[1] = u8(hbhlen / 8 - 1);
  ext[2] = 1;  // PadN over the rest
  ext[3] = u8(hbhlen - 4);
  ext.insert(ext.end(), l4.begin(), l4.end());
  // Next header 0 in the fixed header announces the hop-by-hop header; the real protocol is then
  // found only in ext[0].
  return ipv6(kV6src, kV6dst, 0, ext);
}

struct MatchCase {
  const char* rule;
  Frame frame;
  bool want;
  const char* why;
};

// The frame is taken by value, so an edit changes a private copy and the shared `dns` bytes stay
// whole for the other rows. The lambdas passed in capture nothing, as they must convert to a plain
// function pointer.
Frame with(Frame f, void (*edit)(Frame&)) {
  edit(f);
  return f;
}

using ClfyMatch = ClfyTest;

TEST_F(ClfyMatch, RulesAgainstPacketFixtures) {
  // The packet is 20 + 8 + 4 = 32 bytes long. The cut and length rows are reckoned from that:
  // resizing to 22 leaves only the source port, and an IHL of 15 asks for 60 bytes where 32 exist.
  const Bytes dns = udp4(40000, 53);
  // A 24-byte TCP header ("xxxx" of options) before the payload "aaaa".
  Bytes tcp_opts = dptest::ipv4(1, 2, 6, dptest::tcp(40000, 80, 1, 2, 0x18, 8));
  // Byte 12 of the TCP header holds its length in 32-bit words in the upper four bits, so 6 means
  // 24 bytes. The options overwrite the first four of the eight payload bytes at 20 + 20 = 40,
  // which leaves four for the pattern.
  tcp_opts[20 + 12] = 6 << 4;
  memset(&tcp_opts[40], 'x', 4);
  // Several rows turn on single bits. VLAN 0x1007 has the tag bit 0x1000 and id 7, while 0x0007
  // has the id without the tag; 0xB007 is binary 1011 at the top, priority 5 followed by the tag
  // bit. TOS 0xba under the default mask 0xfc becomes 0xb8, but under 0xff it stays different. For
  // the flags row, 33 bytes end just before byte 20 + 13, where the TCP flags are.
  const MatchCase cases[] = {
      {"any", frame(dns), true, "no checks"},
      {"dev eth0 udp.dport 53", frame(dns), true, "device 2 is eth0"},
      {"dev eth1 udp.dport 53", frame(dns), false, "other device"},
      {"brdev br0", with(frame(dns), [](Frame& f) { f.ifindex1 = 7; }), true, "bridge index"},
      {"udp.dport 53", frame(dns, 0x86DD), false, "type says IPv6, header is IPv4"},
      {"udp.dport 53", frame(dns, 0x8864), false, "not IP at all"},
      {"udp.dport 53", with(frame(dns), [](Frame& f) { f.ip.resize(22); }), false, "ports cut off"},
      {"udp.dport 53", with(frame(dns), [](Frame& f) { f.ip[0] = 0x4F; }), false, "IHL beyond the bytes"},
      {"udp.dport 53", with(frame(dns), [](Frame& f) { f.ip[0] = 0x44; }), false, "IHL below 20"},
      {"ip.proto udp", with(frame(dns), [](Frame& f) { f.ip.resize(19); }), false, "short IPv4 header"},
      {"udp.sport 1-1024,40000", frame(dns), true, "second element"},
      {"tcp.dport 80", frame(dns), false, "protocol"},
      {"ip.saddr 192.168.178.0/24 ip.daddr 192.168.10.1", frame(dns), true, "both addresses"},
      {"ip.saddr 192.168.179.0/24", frame(dns), false, "source net"},
      {"ip.saddr 2001:db8::/32", frame(dns), false, "family"},
      {"ip.tos 0xb8", frame(dptest::ipv4(1, 2, 17, dptest::udp(1, 2, 4), 0xba)), true, "ECN bits masked"},
      {"ip.tos 0xb8/0xff", frame(dptest::ipv4(1, 2, 17, dptest::udp(1, 2, 4), 0xba)), false, "full mask"},
      {"ip.len 32", frame(dns), true, "20 + 8 + 4"},
      {"ip.len > 32", frame(dns), false, "length"},
      {"ip.version 4", frame(dns), true, "version nibble"},
      {"ip.version 6", frame(dns), false, "version nibble"},
      {"eth.source 02:11:22:33:44:55", frame(dns), true, "source MAC"},
      {"eth.sourceoui 02:11:22", frame(dns), true, "source OUI"},
      {"eth.dest 02:00:00:00:00:01", frame(dns), true, "destination MAC"},
      {"eth.destoui 02:00:01", frame(dns), false, "destination OUI"},
      {"eth.source 02:11:22:33:44:55", with(frame(dns), [](Frame& f) { f.with_mac = false; }), false, "no MAC"},
      {"vlan.id 7", with(frame(dns), [](Frame& f) { f.vlan = 0x1007; }), true, "tagged 7"},
      {"vlan.id 7", with(frame(dns), [](Frame& f) { f.vlan = 0x0007; }), false, "untagged, id bits 7"},
      {"vlan.prio 5", with(frame(dns), [](Frame& f) { f.vlan = 0xB007; }), true, "priority bits"},
      {"tcp.flags 0x002/0x012", frame(tcp4(1, 80, 0x02)), true, "SYN without ACK"},
      {"tcp.flags 0x002/0x012", frame(tcp4(1, 80, 0x12)), false, "SYN ACK"},
      {"tcp.flags 0x010", with(frame(tcp4(1, 80, 0x10)), [](Frame& f) { f.ip.resize(33); }), false,
       "flags cut off"},
      {"ip.proto tcp packetmatch aaaa*", frame(tcp_opts), true, "after the TCP options"},
      {"packetmatch aaaa*", frame(tcp_opts), false, "any protocol: from the transport header"},
      {"ip.proto udp packetmatch *B", frame(dns), true, "UDP payload, case-insensitive"},
      {"ip.proto udp packetmatch bbbbb", frame(dns), false, "at most the bytes there"},
      {"ip.proto udp packetmatch bbbb", frame(v6_hbh(17, dptest::udp(1, 53, 4)), 0x86DD), true,
       "IPv6: by the next header"},
      {"udp.dport 53", frame(ipv6(kV6src, kV6dst, 17, dptest::udp(1, 53, 4)), 0x86DD), true, "IPv6"},
      {"udp.dport 53", frame(v6_hbh(17, dptest::udp(1, 53, 4)), 0x86DD), true, "after hop-by-hop"},
      {"udp.dport 53", frame(v6_hbh(17, dptest::udp(1, 53, 4), 16), 0x86DD), true, "longer hop-by-hop"},
      {"udp.dport 53", with(frame(v6_hbh(17, dptest::udp(1, 53, 4), 16), 0x86DD), [](Frame& f) { f.ip.resize(58); }),
       false, "hop-by-hop longer than the bytes"},
      {"udp.dport 53", with(frame(ipv6(kV6src, kV6dst, 17, dptest::udp(1, 53, 4)), 0x86DD),
                            [](Frame& f) { put_be16(&f.ip[4], 2); }),
       false, "payload length ends before the ports"},
      {"ip.len 52", frame(ipv6(kV6src, kV6dst, 17, dptest::udp(1, 53, 4)), 0x86DD), true, "payload + 40"},
      {"ip.daddr 2001:db8:1::/48", frame(ipv6(kV6src, kV6dst, 17, dptest::udp(1, 53, 4)), 0x86DD), true,
       "IPv6 prefix"},
      {"ip.daddr 2001:db8:1::/49", frame(ipv6(kV6src, kV6dst, 17, dptest::udp(1, 53, 4)), 0x86DD), true,
       "partial byte"},
      {"ip.saddr 2001:db8:0:8000::/49", frame(ipv6(kV6src, kV6dst, 17, dptest::udp(1, 53, 4)), 0x86DD), false,
       "partial byte differs"},
      {"icmp.type 128", frame(ipv6(kV6src, kV6dst, 58, dptest::icmp(128, 0)), 0x86DD), true, "echo request"},
      {"icmp.type 128", frame(v6_hbh(58, dptest::icmp(128, 0)), 0x86DD), true, "behind an extension"},
      {"icmp.type 129", frame(ipv6(kV6src, kV6dst, 58, dptest::icmp(128, 0)), 0x86DD), false, "type"},
      {"icmp.type 8", frame(dptest::ipv4(1, 2, 1, dptest::icmp(0, 0))), true, "not tested on IPv4"},
      {"ip.proto udp", frame(v6_hbh(17, dptest::udp(1, 53, 4)), 0x86DD), true, "next header behind hop-by-hop"},
  };
  for (const MatchCase& c : cases) {
    tez_clfy* r = parse(c.rule);
    // A rule that does not parse ends the test, as the match needs a rule to work on. A wrong
    // match is only recorded, so one run reports every failing row.
    ASSERT_NE(r, nullptr) << c.rule;
    const tez_clfy_pktinfo pi = c.frame.info();
    EXPECT_EQ(tez_clfy_matches(r, &pi, 0, 0), c.want ? 1 : 0) << c.rule << ": " << c.why;
  }
}

// Both conditions look at something outside the packet's own header checks: a mark passed in as
// the last argument, and a table that can change after the rule was parsed.
TEST_F(ClfyMatch, LocalMarkAndDestinationTable) {
  tez_clfy* r = parse("localmark sip,rtp");
  ASSERT_NE(r, nullptr);
  const Frame f = frame(udp4(1, 2));
  const tez_clfy_pktinfo pi = f.info();
  EXPECT_EQ(tez_clfy_matches(r, &pi, 0, 3), 1);
  // 131 modulo 128 is 3, the mark that just matched. Bits from 128 upwards therefore play no part
  // in the comparison.
  EXPECT_EQ(tez_clfy_matches(r, &pi, 0, 3 + 128), 1) << "modulo 128";
  EXPECT_EQ(tez_clfy_matches(r, &pi, 0, 2), 0);
  // Three matches were tried and two succeeded, so the counter tells hits and not attempts.
  EXPECT_EQ(r->matchcount, 2u);

  tez_clfy* d = parse("ipdsttab servers");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(tez_clfy_matches(d, &pi, 0, 0), 0);
  ASSERT_EQ(tez_clfy_ipdsttab_add4("servers", cpu_to_be32(0xC0A80A01)), 0);
  EXPECT_EQ(tez_clfy_matches(d, &pi, 0, 0), 1);
  const Frame f6 = frame(ipv6(kV6src, kV6dst, 17, dptest::udp(1, 53, 4)), 0x86DD);
  const tez_clfy_pktinfo pi6 = f6.info();
  // The table now holds an IPv4 entry only, and an IPv6 packet must not match because of it. Both
  // families live in the one table, so the same rule matches once the IPv6 destination is added.
  EXPECT_EQ(tez_clfy_matches(d, &pi6, 0, 0), 0);
  ASSERT_EQ(tez_clfy_ipdsttab_add6("servers", kV6dst), 0);
  EXPECT_EQ(tez_clfy_matches(d, &pi6, 0, 0), 1);
}

// ---------------------------------------------------------------------------
// Trees.

using ClfyTree = ClfyTest;

// Three flat rules become two levels of nodes. The shared device is tested once at the top, the
// UDP pair shares a protocol node, and each leaf keeps only the checks that no node above it has
// made. The class values 1, 2 and 3 follow the order of the texts.
TEST_F(ClfyTree, DeviceNodeWithProtocolNodeBelow) {
  std::vector<tez_clfy*> src;
  tez_clfy_set* s = set_of({"dev eth0 udp.dport 53", "dev eth0 udp.dport 67", "dev eth0 tcp.dport 80"}, &src);
  tez_clfy_set* t = tree_of(s);
  const tez_clfy* node = t->first;
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->next, nullptr);
  EXPECT_EQ(node->checkflags, u32(TEZ_CLFY_DEV));
  const tez_clfy* udp = node->child;
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(udp->checkflags, u32(TEZ_CLFY_IPPROTO));
  EXPECT_EQ(udp->ipproto, 17);
  ASSERT_NE(udp->child, nullptr);
  EXPECT_EQ(udp->child->checkflags, u32(TEZ_CLFY_DPORT));
  ASSERT_NE(udp->child->next, nullptr);
  EXPECT_EQ(udp->child->next->next, nullptr);
  const tez_clfy* tcp = udp->next;
  ASSERT_NE(tcp, nullptr);
  // Only one rule uses TCP, so there is nothing to share: it remains one leaf with protocol and
  // port together and gets no node of its own.
  EXPECT_EQ(tcp->checkflags, u32(TEZ_CLFY_IPPROTO | TEZ_CLFY_DPORT));
  EXPECT_EQ(tcp->child, nullptr);
  EXPECT_EQ(tcp->next, nullptr);

  const Frame f = frame(udp4(1000, 67));
  const tez_clfy_pktinfo pi = f.info();
  tez_clfy* hit = tez_clfy_get_clfy_from_set(t, nullptr, &pi);
  ASSERT_NE(hit, nullptr);
  // Port 67 is the second text, hence class 2. The answer is a leaf of the tree, not the grouping
  // node above it and not the rule in the source set.
  EXPECT_EQ(hit->classvalue, 2);
  EXPECT_EQ(hit->set, t);
  EXPECT_EQ(node->matchcount, 1u) << "the node counts the packets of its group";

  std::string shown;
  // The walk visits a parent before its children and passes the depth from 0 upwards. Captureless
  // callbacks keep their state behind the void pointer, here the string that collects the printed
  // lines.
  tez_clfy_set_walk(
      t,
      [](tez_clfy* r, int depth, void* arg) {
        *static_cast<std::string*>(arg) += text(r, depth) + "\n";
        return 0;
      },
      &shown);
  // Nodes print a class as well, that of the first rule in their group, such as 1 for the UDP
  // node. It is not an answer for a packet that reaches the node but none of its leaves.
  EXPECT_EQ(shown,
            "  0: dev eth0 => 1\n"
            "  1:    ip.proto UDP => 1\n"
            "  2:       udp.dport 53 => 1\n"
            "  2:       udp.dport 67 => 2\n"
            "  1:    ip.proto TCP tcp.dport 80 => 3\n");
  int calls = 0;
  // A non-zero return ends the walk and becomes its result. With five entries in the tree, the
  // count of 3 below proves that the last two were not visited.
  EXPECT_EQ(tez_clfy_set_walk(
                t, [](tez_clfy*, int, void* a) { return ++*static_cast<int*>(a) == 3 ? 9 : 0; }, &calls),
            9);
  EXPECT_EQ(calls, 3);
  tez_clfy_set_show(t);
}

TEST_F(ClfyTree, SourceMaskDecidesGrouping) {
  tez_clfy_set* s = set_of({"ip.saddr 10.0.0.0/8 udp.dport 1", "ip.saddr 10.0.0.0/16 udp.dport 2",
                            "ip.saddr 10.0.0.0/16 udp.dport 3"});
  tez_clfy_set* t = tree_of(s);
  // Type and protocol are shared by all three (the first of the equal
  // runs, the type alone, wins, then the protocol below it); the source
  // groups only the last two.
  const tez_clfy* eth = t->first;
  ASSERT_NE(eth, nullptr);
  EXPECT_EQ(eth->next, nullptr);
  EXPECT_EQ(eth->checkflags, u32(TEZ_CLFY_ETHPROTO));
  const tez_clfy* proto = eth->child;
  ASSERT_NE(proto, nullptr);
  EXPECT_EQ(proto->checkflags, u32(TEZ_CLFY_IPPROTO));
  const tez_clfy* a = proto->child;
  ASSERT_NE(a, nullptr);
  // The /8 rule has no partner with the same mask and keeps its source check beside the port. The
  // /16 pair that follows moves its source check up into a node with two leaves.
  EXPECT_EQ(a->checkflags, u32(TEZ_CLFY_IPSADDR | TEZ_CLFY_DPORT));
  EXPECT_EQ(a->child, nullptr);
  const tez_clfy* b = a->next;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->checkflags, u32(TEZ_CLFY_IPSADDR));
  ASSERT_NE(b->child, nullptr);
  EXPECT_NE(b->child->next, nullptr);
  EXPECT_NE(tez_clfy_cmp(a, b, TEZ_CLFY_IPSADDR), 0);
}

TEST_F(ClfyTree, OutOfMemoryLeavesTargetEmpty) {
  tez_clfy_set* s = set_of({"dev eth0 udp.dport 53", "dev eth0 udp.dport 67", "dev eth0 tcp.dport 80",
                            "dev eth1 packetmatch x*"});
  // The first argument is the source and the second the target. With an empty source the call
  // succeeds and the rules already in `s` remain.
  tez_clfy_set empty{};
  EXPECT_EQ(tez_clfy_set_optim(&empty, s), 0) << "an empty source leaves the target alone";
  EXPECT_NE(s->first, nullptr);
  int failures = 0;
  // Each round lets a later allocation fail, so building is broken off once at every step until n
  // is larger than the number of allocations it needs. That first success ends the loop, and its
  // tree has to be freed here.
  for (int n = 1; n <= 40; ++n) {
    tez_clfy_set t{};
    // The count is taken before the failure is armed. After a failed build it must be the same
    // again, which shows that clones and nodes made before the failing step were released.
    const size_t live = platform::alloc_live_count();
    platform::alloc_fail_nth(n);
    const int rc = tez_clfy_set_optim(s, &t);
    // The failure is disarmed right after the call, so that it cannot hit an allocation made by a
    // later step.
    platform::alloc_fail_nth(0);
    if (rc == 0) {
      tez_clfy_del_and_free_all(&t);
      break;
    }
    ++failures;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(t.first, nullptr) << n;
    EXPECT_EQ(platform::alloc_live_count(), live) << n;
  }
  EXPECT_GT(failures, 8) << "clones and nodes";
}

TEST_F(ClfyTree, DeleteAndUpdateDevice) {
  std::vector<tez_clfy*> src;
  tez_clfy_set* s = set_of({"dev eth0 udp.dport 53", "brdev eth0 any", "dev eth1 any"}, &src);
  static FakeDev gone = {"eth0", 2};
  // The last argument is 1 for a device that goes and 0 for one that comes. Going sets the
  // matching indices to -1 in both the device and the bridge check; eth1 keeps its 3.
  tez_clfy_set_update_dev(s, as_dev(&gone), 1);
  EXPECT_EQ(src[0]->devindex, -1);
  EXPECT_EQ(src[1]->brdevindex, -1);
  EXPECT_EQ(src[2]->devindex, 3);
  static FakeDev back = {"eth0", 12};
  // The rules hold -1 by now, so they can be found only by the name they kept. Both then take the
  // new index 12.
  tez_clfy_set_update_dev(s, as_dev(&back), 0);
  EXPECT_EQ(src[0]->devindex, 12);
  EXPECT_EQ(src[1]->brdevindex, 12);

  tez_clfy* head = nullptr;
  ASSERT_EQ(tez_clfy_parse("any", &head), 0);
  tez_clfy_add_head(s, head);
  EXPECT_EQ(s->first, head);
  EXPECT_EQ(head->set, s);
  // Deletion finds a rule by its id. The second attempt needs this stand-alone probe because
  // src[1] has been freed by the first and may no longer be touched.
  tez_clfy probe{};
  probe.id = src[1]->id;
  EXPECT_EQ(tez_clfy_del_and_free(s, src[1]), 0);
  EXPECT_EQ(tez_clfy_del_and_free(s, &probe), -1) << "gone already";
  // The list was head, src[0], src[1], src[2]. Removing the third must link src[0] straight to
  // src[2] and leave the new head in front.
  EXPECT_EQ(s->first->next, src[0]);
  EXPECT_EQ(src[0]->next, src[2]);
}

// The tree as the packet path reads it follows the set: device events
// reach its nodes, a change to the list is seen at once.
TEST_F(ClfyTree, ChangesReachThePackedTree) {
  std::vector<tez_clfy*> src;
  tez_clfy_set* s =
      set_of({"dev eth0 udp.dport 53", "dev eth0 udp.dport 67", "dev eth1 tcp.dport 80", "dev br0 tcp.dport 80"}, &src);
  tez_clfy_set* t = tree_of(s);
  const Frame f = frame(udp4(1000, 67), 0x0800, kClientMac, 2);
  const tez_clfy_pktinfo pi = f.info();
  // The two packets differ only in the device index, 2 against 12. They tell whether a lookup uses
  // the index of before or after an event.
  Frame moved = f;
  moved.ifindex2 = 12;
  const tez_clfy_pktinfo pim = moved.info();
  auto cls = [&](const tez_clfy_pktinfo& p) {
    const tez_clfy* r = tez_clfy_get_clfy_from_set(t, nullptr, &p);
    return r ? int(r->classvalue) : -1;
  };
  ASSERT_EQ(cls(pi), 2);
  static FakeDev gone = {"eth0", 2};
  tez_clfy_set_update_dev(t, as_dev(&gone), 1);
  // With eth0 gone its rules hold -1, and the rules for eth1 and br0 fit neither the device nor
  // the protocol of this packet, so nothing is left to match.
  EXPECT_EQ(cls(pi), -1);
  static FakeDev back = {"eth0", 12};
  tez_clfy_set_update_dev(t, as_dev(&back), 0);
  // A device that returns under index 12 must not revive index 2. The old packet still misses
  // while the moved one finds class 2 again.
  EXPECT_EQ(cls(pi), -1);
  EXPECT_EQ(cls(pim), 2);

  tez_clfy* any = nullptr;
  ASSERT_EQ(tez_clfy_parse("any", &any), 0);
  any->classvalue = 9;
  // The set takes over the rule, and at the head it wins over everything behind it. Deleting it
  // frees it and brings back both earlier results, so the pointer can then be used for another
  // rule.
  tez_clfy_add_head(t, any);
  EXPECT_EQ(cls(pi), 9);
  EXPECT_EQ(tez_clfy_del_and_free(t, any), 0);
  EXPECT_EQ(cls(pi), -1);
  EXPECT_EQ(cls(pim), 2);
  ASSERT_EQ(tez_clfy_parse("udp.dport 67", &any), 0);
  any->classvalue = 7;
  tez_clfy_add_tail(t, any);
  // The rule at the tail has no device check. It catches the packet with the old index, which all
  // device rules before it refuse.
  EXPECT_EQ(cls(pi), 7);
}

// Building pushes a check the node does not hold into the leaves: a device
// event reaches those too, in the tree, the flat list and both packed.
TEST_F(ClfyTree, DeviceEventsReachNestedRules) {
  std::vector<tez_clfy*> src;
  // All three rules share both checks, but the node takes only the device. The bridge check stays
  // in each leaf, one level below the list an event meets first.
  tez_clfy_set* s = set_of(
      {"dev eth0 brdev br0 udp.dport 53", "dev eth0 brdev br0 udp.dport 67", "dev eth0 brdev br0 udp.dport 68"}, &src);
  tez_clfy_set* t = tree_of(s);
  ASSERT_NE(t->first, nullptr);
  ASSERT_NE(t->first->child, nullptr) << "the device is the node's, the bridge the leaves'";
  auto on = [](int bridge) {
    Frame f = frame(udp4(1000, 67), 0x0800, kClientMac, 2);
    f.ifindex1 = bridge;
    return f;
  };
  auto cls = [](tez_clfy_set* set, const Frame& f) {
    const tez_clfy_pktinfo pi = f.info();
    const tez_clfy* r = tez_clfy_get_clfy_from_set(set, nullptr, &pi);
    return r ? int(r->classvalue) : -1;
  };
  ASSERT_EQ(tez_clfy_testing::pack(s), 0);
  static FakeDev gone = {"br0", 7}, back = {"br0", 17};
  // The tree holds clones, so its events leave the flat set untouched. That is why the first
  // lookup with bridge index 7 must succeed again when the loop comes to `s`.
  for (tez_clfy_set* set : {t, s}) {
    SCOPED_TRACE(set == t ? "tree" : "flat");
    ASSERT_EQ(cls(set, on(7)), 2);
    tez_clfy_set_update_dev(set, as_dev(&gone), 1);
    EXPECT_EQ(cls(set, on(7)), -1);
    tez_clfy_set_update_dev(set, as_dev(&back), 0);
    EXPECT_EQ(cls(set, on(17)), 2);
    EXPECT_EQ(cls(set, on(7)), -1) << "the old index is no longer br0";
  }
}

// Siblings that all compare one field are visited by value; those of the
// packet's value still in list order, a range among them in its place.
TEST_F(ClfyTree, SiblingsOfOneValueInListOrder) {
  struct Case {
    std::vector<std::string> rules;
    u16 port;
    int cls;  // 0 none
  };
  // Port 5 occurs as the first and third rule, and the first must win. Port 8 equals none of the
  // values and gives 0, although every rule shares the protocol.
  const std::vector<std::string> equal = {"udp.dport 5", "udp.dport 7", "udp.dport 5", "udp.dport 9"};
  // For port 7 the range 5-9 stands before the exact rule and gives class 2, so a lookup by value
  // alone would wrongly answer 3. For port 5 the exact rule stands before the range and gives 1.
  const std::vector<std::string> ranged = {"udp.dport 5", "udp.dport 5-9", "udp.dport 7", "udp.dport 5"};
  // The packets arrive on eth0, index 2. Port 7 therefore passes over the first rule, which is for
  // eth1, and falls to "dev eth0 any" in fourth place; port 5 stops at the second.
  const std::vector<std::string> devs = {"dev eth1 udp.dport 7", "dev eth0 udp.dport 5", "dev eth1 udp.dport 5",
                                         "dev eth0 any", "dev eth1 any"};
  const Case cases[] = {
      {equal, 5, 1}, {equal, 9, 4}, {equal, 8, 0}, {ranged, 5, 1}, {ranged, 7, 2},
      {ranged, 10, 0}, {devs, 5, 2}, {devs, 7, 4}, {devs, 9, 4},
  };
  for (const Case& c : cases) {
    std::vector<tez_clfy*> src;
    tez_clfy_set* t = tree_of(set_of(c.rules, &src));
    const Frame f = frame(udp4(1000, c.port), 0x0800, kClientMac, 2);
    const tez_clfy_pktinfo pi = f.info();
    const tez_clfy* r = tez_clfy_get_clfy_from_set(t, nullptr, &pi);
    EXPECT_EQ(r ? int(r->classvalue) : 0, c.cls) << c.rules[1] << " port " << c.port;
  }
}

// The tree's first match is the flat list's first match, for random sets
// of QoS-like rules and random packets; so is that of the flat list laid
// out as trees are (IPv6, non-IP and cut packets, IPv6 prefixes and every
// port operator reach both the packed checks and the rules' own). Between
// batches devices go and come back under new indices, as both sets hear.
TEST_F(ClfyTree, TreeAgreesWithFlatListOnRandomSets) {
  // The fixed seed makes the sequence of random numbers repeat, so the round and packet in a
  // failure message can be found again in another run.
  std::mt19937 rng(4711);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  const char* devs[] = {"eth0", "eth1", "br0"};
  const char* protos[] = {"udp", "tcp"};
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string> texts;
    const int n = 50 + pick(151);
    for (int i = 0; i < n; ++i) {
      std::string t;
      // Every third set names a device in each rule: its lists are then
      // chained by device, the rules of one device far apart.
      if (round % 3 == 0 || pick(3)) t += std::string("dev ") + devs[pick(3)] + " ";
      if (pick(10) == 0) t += "brdev br0 ";
      const int kind = pick(7);
      // Kind 6 and half of kind 5 add no address, length or TOS check, which leaves some rules
      // with only a device, a port or nothing so far.
      if (kind == 5 && pick(2)) t += "ip.saddr 0.0.0.0/1 ";  // also holds for a zero address
      if (kind == 4) t += std::string("ip.") + (pick(2) ? "saddr" : "daddr") + " 2001:db8:" + (pick(2) ? "1::/48 " : ":/32 ");
      if (kind == 0) t += "ip.saddr 10." + std::to_string(pick(2)) + ".0.0/" + (pick(2) ? "16 " : "8 ");
      if (kind == 1) t += "ip.daddr 192.168." + std::to_string(pick(3)) + ".0/24 ";
      if (kind == 2) t += "ip.len " + std::string(pick(2) ? "< " : ">= ") + std::to_string(100 * (1 + pick(5))) + " ";
      // The decimal digits 20 and 40 follow a "0x", so the rules ask for 0x20 and 0x40, two of the
      // three TOS bytes the packets carry.
      if (kind == 3) t += "ip.tos 0x" + std::to_string(pick(2) ? 20 : 40) + " ";
      if (pick(4)) {
        const char* p = protos[pick(2)];
        const char* ops[] = {"", "", "", "< ", "> ", "!= ", "<= ", ">= "};
        const char* op = ops[pick(8)];
        t += std::string(p) + ".dport " + op + std::to_string(1 + pick(6));
        // A range is added only where no operator was written. The upper end is 4 to 7 and the
        // lower 1 to 6, so reversed ones such as 6-4 occur too, and the parser turns them round.
        if (!*op && pick(3) == 0) t += "-" + std::to_string(4 + pick(4));
        if (pick(3) == 0) t += std::string(" ") + p + ".sport " + std::to_string(1000 + pick(3));
      } else if (pick(2)) {
        t += std::string("ip.proto ") + protos[pick(2)];
      }
      if (pick(8) == 0) t += " vlan.id " + std::to_string(pick(3));
      // "any" only late, or it would catch nearly every packet.
      if (t.empty() && i <= n / 2) t = "ip.proto tcp";
      if (t.empty() || (round % 3 && i > n / 2 && pick(40) == 0)) t = "any";
      texts.push_back(t);
    }
    std::vector<tez_clfy*> flat;
    tez_clfy_set* s = set_of(texts, &flat);
    tez_clfy_set* t = tree_of(s);
    ASSERT_EQ(tez_clfy_testing::pack(s), 0);
    int specific = 0;
    int index[3] = {2, 3, 7};  // of devs[] now; -1 gone
    for (int k = 0; k < 300; ++k) {
      // The event comes at packets 59, 119 and so on, five times a round. Both sets get the same
      // event before the next packet, as otherwise they would rightly give different answers.
      if (k % 60 == 59) {
        const int d = pick(3);
        // The former index must be kept before it is overwritten, since a device that goes is
        // reported with the index it had. For eth1 at 3 the event is {"eth1", 3} with the flag 1.
        const int was = index[d];
        index[d] = pick(3) == 0 ? -1 : pick(2) ? 12 + d : was < 0 ? 2 + d : was;
        FakeDev dev = {devs[d], index[d] < 0 ? was : index[d]};
        tez_clfy_set_update_dev(s, as_dev(&dev), index[d] < 0);
        tez_clfy_set_update_dev(t, as_dev(&dev), index[d] < 0);
      }
      const bool udp = pick(2);
      // The values reach a little beyond those in the rules, so hits and misses both occur: the
      // destination net goes to 3 where rules stop at 2, ports to 9 where they start from at most
      // 6, and source ports begin at 999.
      const u32 src = 0x0A000000u | u32(pick(2)) << 16 | u32(pick(3));
      const u32 dst = 0xC0A80000u | u32(pick(4)) << 8 | 1;
      const u16 dport = u16(1 + pick(9)), sport = u16(999 + pick(4));
      // The UDP sizes give total lengths of 628 and 38 bytes. All length limits in the rules, 100
      // to 500, lie between the two.
      Bytes ip = udp ? udp4(sport, dport, size_t(pick(2) ? 600 : 10), src, dst) : tcp4(sport, dport, 0x10, src, dst);
      ip[1] = u8(pick(3) == 0 ? 0x20 : pick(2) ? 0x40 : 0);
      const int form = pick(10);
      if (form == 0) {
        u8 a[16], b[16];
        memcpy(a, kV6src, 16);
        memcpy(b, kV6dst, 16);
        // This byte makes the destination 2001:db8:1::7 or 2001:db8::7. Only the first is in the
        // /48 rules, both are in the /32 ones.
        b[5] = u8(pick(2));
        ip = ipv6(a, b, udp ? 17 : 6, udp ? dptest::udp(sport, dport, 4) : dptest::tcp(sport, dport, 1, 2, 0x10));
      } else if (form == 1) {
        ip.resize(size_t(20 + pick(3)));  // the transport header cut off
      }
      // Mostly a device's index now, else one it may have had.
      const int stale[] = {2, 3, 7, 12, 13, 14};
      const int dev = index[pick(3)];
      Frame f = frame(ip, form == 0 ? 0x86DD : form == 2 ? 0x0806 : 0x0800, kClientMac,
                      dev < 0 || pick(6) == 0 ? stale[pick(6)] : dev);
      if (pick(4) == 0) f.ifindex1 = pick(4) ? index[2] : stale[pick(6)];
      f.vlan = u16(pick(2) ? 0x1000 | pick(3) : 0);
      const tez_clfy_pktinfo pi = f.info();
      const tez_clfy* want = nullptr;
      // Trying the rules one by one in list order is the reference result. It uses neither the
      // tree nor the packed form, so a mistake there cannot hide in both sides of the comparison.
      for (tez_clfy* r : flat)
        if (tez_clfy_matches(r, &pi, 0, 0)) {
          want = r;
          break;
        }
      const tez_clfy* got = tez_clfy_get_clfy_from_set(t, nullptr, &pi);
      // The tree answers with a clone, so only the class can be compared. The packed flat list
      // answers with its own rules, and there the pointers must be the same.
      ASSERT_EQ(got ? int(got->classvalue) : 0, want ? int(want->classvalue) : 0)
          << "round " << round << " packet " << k << (want ? ": " + text(want) : "");
      ASSERT_EQ(tez_clfy_get_clfy_from_set(s, nullptr, &pi), want) << "packed flat: round " << round << " packet " << k;
      if (want && want->checkflags) specific++;
    }
    // Sets in which "any" or nothing at all answered would agree without proving much. Of 300
    // packets more than 50 must end at a rule that really checks something.
    EXPECT_GT(specific, 50) << "packets must reach rules with checks, round " << round;
  }
}

// ---------------------------------------------------------------------------
// Classification and actions.

using ClfyExecute = ClfyTest;

struct Seen {
  int calls = 0;
  int frees = 0;
  u32 word = 0;
  tez_clfy* rule = nullptr;
};
// The callbacks are plain functions without a user pointer, so what they saw has to be global. The
// test that reads it resets it first.
Seen g_seen_action;
int act_exec(tez_clfy* r, sk_buff*, const u8*, u32 word, const u8*) {
  g_seen_action.calls++;
  g_seen_action.word = word;
  g_seen_action.rule = r;
  // 42 is easily told from the 0 returned when no action ran, which shows that the result is
  // passed through unchanged.
  return 42;
}
void act_free(tez_clfy*) { g_seen_action.frees++; }

TEST_F(ClfyExecute, ClassFieldAndAction) {
  g_seen_action = {};
  platform::tez_pa::reset();
  ASSERT_EQ(tez_clfy_register_action("noop", nullptr, nullptr), 1);
  ASSERT_EQ(tez_clfy_register_action("count", act_exec, act_free), 2);
  std::vector<tez_clfy*> src;
  tez_clfy_set* s = set_of({"udp.dport 53", "udp.dport 54", "udp.dport 55"}, &src);
  // 0x1ab & 0x7f is 0x2b. Classes and actions are set before the tree is built, as the tree copies
  // the rules and would not see a later change in the source.
  src[0]->classvalue = 0x1ab;  // only seven bits reach the field
  src[1]->action = 2;
  src[2]->action = 1;
  tez_clfy_set* t = tree_of(s);

  struct Case {
    u16 dport;
    u16 field_in;
    u16 field_out;
    int result;
    int calls;
  };
  // Bit 0x8000 marks the packet as classified, the class goes into the bits from 8 upwards and the
  // low byte is kept. Port 54 runs the second action; port 55 has an action without a function and
  // returns 0. Port 99 matches nothing and only gets the mark. The last row arrives already
  // marked, so neither field nor action is touched. The call count is a running total and depends
  // on the order of the rows.
  const Case cases[] = {
      {53, 0x0012, 0x8000 | 0x2b << 8 | 0x12, 0, 0},
      {54, 0x0000, 0x8200, 42, 1},
      {55, 0x0000, 0x8300, 0, 1},
      {99, 0x0034, 0x8034, 0, 1},
      {54, 0x8001, 0x8001, 0, 1},
  };
  for (const Case& c : cases) {
    Frame f = frame(udp4(1, c.dport));
    f.vlan = 0x1005;
    const tez_clfy_pktinfo pi = f.info();
    sk_buff* skb = dptest::skb_of(f.ip);
    tez_clfy_skb_class(skb) = c.field_in;
    EXPECT_EQ(tez_clfy_set_execute(t, skb, &pi), c.result) << c.dport;
    EXPECT_EQ(tez_clfy_skb_class(skb), c.field_out) << c.dport;
    EXPECT_EQ(g_seen_action.calls, c.calls) << c.dport;
    EXPECT_EQ(skb->pa.no_accel != 0, c.result == 42) << "only a run action keeps it from the accelerator";
    kfree_skb(skb);
  }
  // The word joins the Ethernet type 0x0800 in the upper half with the VLAN field 0x1005 in the
  // lower.
  EXPECT_EQ(g_seen_action.word, 0x08001005u);
  EXPECT_EQ(g_seen_action.rule->set, t);
  // The tree's copy with the action tells it when it goes.
  tez_clfy_del_and_free_all(t);
  EXPECT_EQ(g_seen_action.frees, 1);
  tez_clfy_del_and_free_all(s);
  EXPECT_EQ(g_seen_action.frees, 2);

  tez_clfy_set none{};
  sk_buff* skb = dptest::skb_of(udp4(1, 2));
  const Frame f = frame(udp4(1, 2));
  const tez_clfy_pktinfo pi = f.info();
  EXPECT_EQ(tez_clfy_set_execute(&none, skb, &pi), 0);
  // Even an empty set sets the mark, so the packet counts as classified without a class.
  EXPECT_EQ(tez_clfy_skb_class(skb), 0x8000);
  kfree_skb(skb);
}

TEST_F(ClfyExecute, TwentyThreeActionsAtMost) {
  // Numbers start at 1, and equal names are accepted, each with its own number. The table is full
  // at 23 and refuses the next one; names are cut to 11 characters.
  for (int i = 1; i <= TEZ_CLFY_MAX_ACTIONS; ++i)
    EXPECT_EQ(tez_clfy_register_action("a-very-long-action-name", act_exec, nullptr), i);
  EXPECT_EQ(tez_clfy_register_action("x", act_exec, nullptr), -1);
  EXPECT_STREQ(tez_clfy_action_name(23), "a-very-long");
  EXPECT_EQ(tez_clfy_action_name(24), nullptr);
  EXPECT_EQ(tez_clfy_action_name(0), nullptr);
}

// ---------------------------------------------------------------------------
// DHCP-learned tables.

using ClfyDhcp = ClfyTest;

TEST_F(ClfyDhcp, DiscoverLearnsReleaseForgets) {
  std::vector<tez_clfy*> src;
  // The two rules work on one table through its name: the first fills and empties it from DHCP
  // messages, the second asks whether a packet's source MAC is in it.
  tez_clfy_set* s = set_of({"dhcpoption 60 MSFT* phones", "ethsrctab phones"}, &src);
  tez_clfy* learn = src[0];
  tez_clfy* member = src[1];
  const Frame other = frame(udp4(5060, 5060));
  const tez_clfy_pktinfo opi = other.info();
  EXPECT_EQ(tez_clfy_matches(member, &opi, 0, 0), 0);

  struct Step {
    Bytes pkt;
    int learn_match;
    int member_after;
    const char* what;
  };
  const u8 otherclient[6] = {0x02, 9, 9, 9, 9, 9};
  // The table carries over from row to row, so the order matters. The result of the learning rule
  // and the content of the table are separate: INFORM fails but forgets nothing, while RELEASE
  // also fails and does remove the client.
  const Step steps[] = {
      {dhcp4(3, "udhcp 1.0", otherclient), 0, 0, "REQUEST of another vendor"},
      {dhcp4(1), 1, 1, "DISCOVER of the vendor"},
      {dhcp4(1), 1, 1, "again: learned once"},
      {dhcp4(8), 0, 1, "INFORM: fails, table kept"},
      {dhcp4(0), 1, 1, "no message type passes"},
      {dhcp4(7), 0, 0, "RELEASE forgets"},
  };
  for (const Step& st : steps) {
    const Frame f = frame(st.pkt);
    const tez_clfy_pktinfo pi = f.info();
    EXPECT_EQ(tez_clfy_matches(learn, &pi, 0, 0), st.learn_match) << st.what;
    // Membership is tested with an ordinary UDP packet, as the table must serve all traffic of the
    // client and not just its DHCP messages.
    EXPECT_EQ(tez_clfy_matches(member, &opi, 0, 0), st.member_after) << st.what;
    EXPECT_LE(learn->dhcp->tab->count, 1u) << st.what;
  }
  EXPECT_NE(tree_of(s)->first, nullptr);
}

TEST_F(ClfyDhcp, ShortOrBrokenMessagesFail) {
  tez_clfy* r = parse("dhcpheader chaddr 02:11:* phones");
  ASSERT_NE(r, nullptr);
  Bytes whole = dhcp4(1);
  const Frame ok = frame(whole);
  const tez_clfy_pktinfo pi = ok.info();
  // The whole message has to match first. Otherwise the failures below could come from the pattern
  // and not from the damage done to the packet.
  EXPECT_EQ(tez_clfy_matches(r, &pi, 0, 0), 1);
  // IPv4 and UDP headers take 28 bytes. The cuts leave 235, 100 and 2 bytes of the message, each
  // less than the 240 it needs before the options.
  for (size_t cut : {size_t(28 + 235), size_t(28 + 100), size_t(30)}) {
    Frame f = frame(whole);
    f.ip.resize(cut);
    const tez_clfy_pktinfo p = f.info();
    EXPECT_EQ(tez_clfy_matches(r, &p, 0, 0), 0) << cut;
  }
  Frame bad = frame(whole);
  bad.ip[28 + 236] = 0;  // cookie
  const tez_clfy_pktinfo pb = bad.info();
  EXPECT_EQ(tez_clfy_matches(r, &pb, 0, 0), 0);
  // The packet is the one that matched above, so only the failed allocation can explain the miss.
  // Running out of memory means no match.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(tez_clfy_matches(r, &pi, 0, 0), 0) << "no option table";
  platform::alloc_fail_nth(0);
}

// Learning and forgetting clients (the table grows and shrinks) on two
// processors while a third tests membership: every change and look is
// made under the table's lock.
class ClfyDhcpTsan : public ClfyTest {};

TEST_F(ClfyDhcpTsan, LearnForgetAndLookAtOnce) {
  tez_clfy* learn = parse("dhcpoption 60 MSFT* phones");
  tez_clfy* member = parse("ethsrctab phones");
  // This must come before the threads are started: an assertion returns from the test, and
  // destroying a thread that has not been joined ends the program.
  ASSERT_TRUE(learn && member);
  std::atomic<bool> go{false};
  auto client = [&](u8 base) {
    std::vector<Frame> disc, rel;
    for (u8 i = 0; i < 8; ++i) {
      // The base byte gives each thread eight clients of its own, so no thread releases a client
      // the other has just learned.
      const u8 mac[6] = {0x02, base, 0, 0, 0, i};
      disc.push_back(frame(dhcp4(1, "MSFT 5.0", mac)));
      rel.push_back(frame(dhcp4(7, "MSFT 5.0", mac)));
    }
    while (!go.load()) std::this_thread::yield();
    // Each round sends eight DISCOVER messages and then eight RELEASE messages. The frames were
    // built before the start signal, so the threads spend the contested time in the matcher.
    for (int round = 0; round < 40; ++round)
      for (auto* v : {&disc, &rel})
        for (const Frame& f : *v) {
          const tez_clfy_pktinfo pi = f.info();
          tez_clfy_matches(learn, &pi, 0, 0);
        }
  };
  std::thread a(client, 1), b(client, 2);
  const u8 probe[6] = {0x02, 1, 0, 0, 0, 3};
  Frame f = frame(udp4(1, 2), 0x0800, probe);
  const tez_clfy_pktinfo pi = f.info();
  go = true;
  // The result is ignored because both answers are possible while the clients come and go. The
  // loop is there to read the table during the changes.
  for (int i = 0; i < 2000; ++i) tez_clfy_matches(member, &pi, 0, 0);
  a.join();
  b.join();
  // The count is read without the lock, which is only possible after both joins. Every thread ends
  // with its releases, so nothing may remain.
  EXPECT_EQ(learn->dhcp->tab->count, 0u) << "every client released";
}

}  // namespace
}  // namespace clfytest
