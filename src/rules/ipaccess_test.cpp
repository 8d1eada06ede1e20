// Rule sets and matching.
#include "rules/ipaccess_testing.h"

#include "platform/generic_ct.h"

namespace rulestest {
namespace {

// Bit values of the TCP flags byte, combined below to build the test segments.
constexpr u8 SYN = 0x02, ACK = 0x10, RST = 0x04;

using IpaccessMatch = RulesTest;

// A disabled default switches the whole set off: the leading "deny ip any any" is not applied, and
// even a packet of three bytes, too short for a header, gets 0 and not a deny.
TEST_F(IpaccessMatch, DisabledDefaultAnswersZero) {
  ipaccessset* s = make({"deny ip any any", "permit tcp any any"}, IPACCESS_DISABLED);
  for (const Bytes& p : {v4(6, tcp(1, 80, 0, 0, SYN)), v4(17, udp(1, 2, 4)), Bytes(3)}) {
    const Result r = match4(s, p);
    EXPECT_EQ(r.policy, 0u);
    EXPECT_EQ(r.matched, 0);
  }
  EXPECT_EQ(ipaccess_simple_match(s, 6, cpu_to_be32(1), cpu_to_be32(2), 1, 2, 0, 0, 0), 0u);
}

// An ICMP packet is denied where the rule says reject, while UDP keeps the reject.
TEST_F(IpaccessMatch, RejectBecomesDenyForIcmpAndIsLoggedSo) {
  ipaccessset* s = make({"reject icmp any any log", "reject udp any any log"}, IPACCESS_REJECT);
  Result r = match4(s, v4(1, icmp(8, 0)));
  EXPECT_EQ(r.policy, IPACCESS_DENY);
  EXPECT_EQ(r.matched, 1);
  r = match4(s, v4(17, udp(1, 2, 4)));
  EXPECT_EQ(r.policy, IPACCESS_REJECT);
  // The log receives the policy after the change, so the ICMP packet is logged as 2, deny, and the
  // UDP packet as 3, reject.
  EXPECT_EQ(logged, (std::vector<u32>{2, 3}));
  // The default policy too, for ICMP only.
  ipaccessset* d = make({"permit tcp any any"}, IPACCESS_REJECT);
  EXPECT_EQ(match4(d, v4(1, icmp(0, 0))).policy, IPACCESS_DENY);
  EXPECT_EQ(match4(d, v4(17, udp(1, 2, 4))).policy, IPACCESS_REJECT);
}

// ICMP rules keep the type in the source-port fields and the code in the
// destination-port fields.
TEST_F(IpaccessMatch, ReverseFlagTurnsIcmpRepliesIntoRequests) {
  // "eq 8" after the source tests the ICMP type for echo request. A reply of type 0 passes only
  // with the reverse flag set, because it is then matched as type 8.
  ipaccessset* s = make({"permit icmp any eq 8 any"});
  EXPECT_EQ(match4(s, v4(1, icmp(0, 0)), 1).policy, IPACCESS_PERMIT);
  EXPECT_EQ(match4(s, v4(1, icmp(0, 0)), 0).policy, IPACCESS_DENY);
  EXPECT_EQ(match4(s, v4(1, icmp(8, 0)), 0).policy, IPACCESS_PERMIT);
  ipaccessset* code = make({"permit icmp any any eq 8"});
  EXPECT_EQ(match4(code, v4(1, icmp(0, 0)), 1).policy, IPACCESS_DENY) << "eq 8 after the destination is the code";
  // Type 3 with code 8 passes, which shows that the destination field is compared with the code.
  EXPECT_EQ(match4(code, v4(1, icmp(3, 8))).policy, IPACCESS_PERMIT);
  // Reverse also swaps addresses and ports.
  ipaccessset* a = make({"permit udp host 192.0.2.7 eq 53 host 10.0.0.2 eq 1000"});
  EXPECT_EQ(match4(a, v4(17, udp(1000, 53, 4)), 1).policy, IPACCESS_PERMIT);
  EXPECT_EQ(match4(a, v4(17, udp(1000, 53, 4)), 0).policy, IPACCESS_DENY);
}

// "connect" needs SYN without ACK or RST, and "established" needs ACK or RST. A segment with no
// flags fits neither, so both columns hold 2, deny; 1 is permit.
TEST_F(IpaccessMatch, TcpFlagsConnectAndEstablished) {
  ipaccessset* c = make({"permit tcp any any connect"});
  ipaccessset* e = make({"permit tcp any any established"});
  const struct {
    u8 flags;
    u32 connect, established;
  } rows[] = {
      {SYN, 1, 2}, {SYN | ACK, 2, 1}, {ACK, 2, 1}, {RST, 2, 1}, {SYN | RST, 2, 1}, {0, 2, 2},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(match4(c, v4(6, tcp(1, 80, 0, 0, row.flags))).policy, row.connect) << int(row.flags);
    EXPECT_EQ(match4(e, v4(6, tcp(1, 80, 0, 0, row.flags))).policy, row.established) << int(row.flags);
  }
}

// Without a record a later fragment has no ports to test. Offsets count units of 8 bytes: TCP
// offsets 1 and 2 lie inside the 20-byte header and are denied, while 3, byte 24, passes. For UDP
// and ICMP, offset 1 is denied and 2 passes. No rule counts as matched in any of these cases.
TEST_F(IpaccessMatch, LaterFragmentsAndTruncatedHeaders) {
  ipaccessset* s = make({"permit tcp any any eq 80", "permit udp any any eq 53", "permit icmp any eq 8 any"});
  auto frag = [](u8 proto, u16 off) {
    Bytes p = v4(proto, Bytes(16, 0));
    // Bytes 6 and 7 of the IPv4 header hold the fragment flags and offset.
    put_be16(&p[6], off);
    return p;
  };
  const struct {
    u8 proto;
    u16 off;
    u32 policy;
  } rows[] = {{6, 1, 2}, {6, 2, 2}, {6, 3, 1}, {17, 1, 2}, {17, 2, 1}, {1, 1, 2}, {1, 2, 1}};
  for (const auto& row : rows) {
    const Result r = match4(s, frag(row.proto, row.off));
    EXPECT_EQ(r.policy, row.policy) << int(row.proto) << "/" << row.off;
    EXPECT_EQ(r.matched, 0);
  }
  EXPECT_TRUE(logged.empty());
  // With the fragment record the first fragment's ports decide.
  ipfragid f{};
  f.sport = 4000;
  f.dport = 80;
  EXPECT_EQ(match4(s, frag(6, 1), 0, &f).policy, IPACCESS_PERMIT);
  // After the swap the destination port is 4000, which the "eq 80" rule does not accept.
  EXPECT_EQ(match4(s, frag(6, 1), 1, &f).policy, IPACCESS_DENY) << "reverse swaps the record's ports";
  f.dport = 8;  // echo request: type in the low byte, code in the high one
  EXPECT_EQ(match4(s, frag(1, 9), 0, &f).policy, IPACCESS_PERMIT);

  // Headers cut short, by the total length or by the bytes present.
  for (Bytes p : {v4(6, Bytes(19)), v4(17, Bytes(7)), v4(1, Bytes(7))}) {
    const Result r = match4(s, p);
    EXPECT_EQ(r.policy, IPACCESS_DENY);
    // The deny comes from the header check and not from a rule, so matched stays 0.
    EXPECT_EQ(r.matched, 0);
  }
  Bytes longer = v4(6, tcp(1, 80, 0, 0, SYN));
  put_be16(&longer[2], 39);
  EXPECT_EQ(match4(s, longer).policy, IPACCESS_DENY) << "total length 39 leaves 19 bytes of TCP";
  Bytes cut = v4(6, tcp(1, 80, 0, 0, SYN));
  // The header still announces 40 bytes, but only 35 are present.
  cut.resize(35);
  EXPECT_EQ(match4(s, cut).policy, IPACCESS_DENY) << "the total length claims bytes that are not there";
  EXPECT_EQ(match4(s, Bytes(19, 0x45)).policy, IPACCESS_DENY);
  Bytes badihl = v4(6, tcp(1, 80, 0, 0, SYN));
  // The low half of the byte is now 15, a header of 60 bytes in a packet of 40.
  badihl[0] = 0x4F;
  EXPECT_EQ(match4(s, badihl).policy, IPACCESS_DENY);
  // A set without port conditions does not read the transport header.
  ipaccessset* plain = make({"permit tcp any any"});
  // Three bytes of TCP are enough here, because no rule in the set needs ports or flags.
  EXPECT_EQ(match4(plain, v4(6, Bytes(3))).policy, IPACCESS_PERMIT);
}

// A rule without addresses applies to both families and is stored as two rules, one in each list,
// while the host rule goes into the IPv4 list alone. Each list numbers its own rules, so the UDP
// rule is 2 in one and 1 in the other.
TEST_F(IpaccessMatch, BothFamiliesSplitWithOwnSequenceNumbers) {
  ipaccessset* s = make({"permit tcp host 10.0.0.1 any", "permit udp any any eq 53"});
  ASSERT_NE(s->ipv4.head, nullptr);
  EXPECT_EQ(s->ipv4.count, 2);
  EXPECT_EQ(s->ipv6.count, 1);
  EXPECT_EQ(s->ipv4.tail->seq, 2u);
  EXPECT_EQ(s->ipv4.tail->family, IPACCESS_FAMILY_V4);
  EXPECT_EQ(s->ipv6.head->seq, 1u);
  EXPECT_EQ(s->ipv6.head->family, IPACCESS_FAMILY_V6);
  EXPECT_EQ(s->ipv6.head->checkflags, u32(IPACCESS_CHECK_IPV6 | IPACCESS_CHECK_PROTO | IPACCESS_CHECK_DPORT));
  // The text stays with the IPv6 half of a split rule.
  EXPECT_NE(s->ipv6.head->text, nullptr);
  EXPECT_EQ(s->ipv4.tail->text, nullptr) << "the copy has no text of its own";
  // The list's flags are the union over its rules: the first tests protocol and source, the second
  // protocol and destination port.
  EXPECT_EQ(s->ipv4.checkflags, u32(IPACCESS_CHECK_PROTO | IPACCESS_CHECK_SRC | IPACCESS_CHECK_DPORT));
  // Prepending puts the halves at the heads.
  add(s, "deny ip any any", true);
  EXPECT_EQ(s->ipv4.head->policy, IPACCESS_DENY);
  // Sequence numbers follow the order of adding, not the position: the new head carries the
  // highest number.
  EXPECT_EQ(s->ipv4.head->seq, 3u);
  EXPECT_EQ(s->ipv6.head->seq, 2u);
}

// Bounds in the wrong order are swapped, and a range reaching the top value becomes "ge". That top
// is 255 for ICMP, so "range 1 300" ends as "ge 1" and "eq 300" as "eq 255". GRE has no ports, so
// its operator is cleared although the number 5 stays in the field.
TEST_F(IpaccessMatch, Normalisation) {
  const struct {
    const char* text;
    u32 op;
    u16 lo, hi;
  } rows[] = {
      {"permit udp any range 100 50 any", IPACCESS_OP_RANGE, 50, 100},
      {"permit udp any range 1024 65535 any", IPACCESS_OP_GE, 1024, 0},
      {"permit udp any range 1 65535 any", IPACCESS_OP_GE, 1, 0},
      {"permit udp any range 7 7 any", IPACCESS_OP_EQ, 7, 0},
      {"permit icmp any range 3 255 any", IPACCESS_OP_GE, 3, 0},
      {"permit icmp any range 1 300 any", IPACCESS_OP_GE, 1, 0},
      {"permit icmp any eq 300 any", IPACCESS_OP_EQ, 255, 0},
      {"permit gre any eq 5 any", IPACCESS_OP_NONE, 5, 0},
  };
  for (const auto& row : rows) {
    ipaccessrule r;
    ASSERT_EQ(ipaccess_parse(&r, row.text), 0) << row.text;
    ipaccess_optim_rulestruct(&r);
    EXPECT_EQ(r.srcop, row.op) << row.text;
    EXPECT_EQ(r.srcport_lo, row.lo) << row.text;
    EXPECT_EQ(r.srcport_hi, row.hi) << row.text;
  }
  // Ranges ending at 0 or starting at 0.
  ipaccessrule r{};
  // These rules are filled in by hand because the text parser refuses port 0.
  r.protocol = 6;
  r.family = 2;
  r.dstop = IPACCESS_OP_RANGE;
  r.dstport_lo = 80;
  ipaccess_optim_rulestruct(&r);
  // A range from 80 to 0 is taken as the single port 80 and is not swapped to 0 to 80.
  EXPECT_EQ(r.dstop, IPACCESS_OP_EQ);
  // Normalisation rewrites the rule in place, so operator and bounds have to be set again before
  // each case.
  r.dstop = IPACCESS_OP_RANGE;
  r.dstport_lo = 0;
  r.dstport_hi = 80;
  ipaccess_optim_rulestruct(&r);
  EXPECT_EQ(r.dstop, IPACCESS_OP_LE);
  // The upper bound moves into the low field, the one the single-port operators use.
  EXPECT_EQ(r.dstport_lo, 80);
  r.dstop = IPACCESS_OP_RANGE;
  r.dstport_lo = 0;
  r.dstport_hi = 65535;
  ipaccess_optim_rulestruct(&r);
  EXPECT_EQ(r.dstop, IPACCESS_OP_NONE) << "0 to 65535 is no condition";
  r.dstop = IPACCESS_OP_RANGE;
  r.dstport_lo = r.dstport_hi = 0;
  ipaccess_optim_rulestruct(&r);
  EXPECT_EQ(r.dstop, IPACCESS_OP_NONE);
  // With both port conditions gone only the protocol is left to test, and that alone keeps the
  // rule from being a catch-all.
  EXPECT_EQ(r.checkflags, u32(IPACCESS_CHECK_PROTO));
  EXPECT_EQ(r.catchall, 0u);
  // Addresses are masked; a rule testing nothing but flags is a catch-all.
  ASSERT_EQ(ipaccess_parse(&r, "deny ip 10.1.2.3 255.255.0.0 any established connection exists"), 0);
  ipaccess_optim_rulestruct(&r);
  EXPECT_EQ(r.src, 0x0A010000u);
  // "established" adds no check here, because the rule's protocol is "ip" and not TCP.
  EXPECT_EQ(r.checkflags, u32(IPACCESS_CHECK_SRC | IPACCESS_CHECK_CONN));
  ASSERT_EQ(ipaccess_parse(&r, "deny ip any any established connection exists"), 0);
  ipaccess_optim_rulestruct(&r);
  EXPECT_EQ(r.catchall, 1u);
}

// Builds rules from values instead of text. Addresses are passed in network byte order, and prefix
// lengths above 128 are stored as 128.
TEST_F(IpaccessMatch, ValueRulesAndPrefixLengthsBeyond128) {
  ipaccessset* s = ipaccess_create_set("v", IPACCESS_DENY, 1, 2);
  sets.push_back(s);
  ASSERT_EQ(ipaccess_add_rule(s, "udp dns", IPACCESS_PERMIT, 17, cpu_to_be32(0x0A000000), cpu_to_be32(0xFF000000),
                              0, 0, 0, cpu_to_be32(0), cpu_to_be32(0), IPACCESS_OP_EQ, 53, 0, 0, 0, 0),
            0);
  ASSERT_EQ(ipaccess_prepend_rule(s, nullptr, IPACCESS_REJECT, 17, cpu_to_be32(0x0A000009), cpu_to_be32(~0u), 0, 0,
                                  0, cpu_to_be32(0), cpu_to_be32(0), 0, 0, 0, 0, 0, 0),
            0);
  EXPECT_STREQ(s->ipv4.tail->text, "udp dns");
  EXPECT_EQ(ipaccess_simple_match(s, 17, cpu_to_be32(0x0A000001), cpu_to_be32(1), 9, 53, 1, 1, 0), 1u);
  // The rule at the head decides, though the permit behind it would fit this packet too.
  EXPECT_EQ(ipaccess_simple_match(s, 17, cpu_to_be32(0x0A000009), cpu_to_be32(1), 9, 53, 1, 1, 0), 3u);
  EXPECT_EQ(ipaccess_simple_match(s, 17, cpu_to_be32(0x0B000001), cpu_to_be32(1), 9, 53, 1, 1, 0), 2u);

  u8 all[16];
  memset(all, 0xFF, 16);
  // Protocol 255 stands for any protocol, so the UDP query below fits. Lengths 200 and 255 both
  // end as 128, which makes this a rule for one exact pair of addresses.
  ASSERT_EQ(ipaccess_add_rule6(s, nullptr, IPACCESS_PERMIT, 255, all, 200, 0, 0, 0, kV6b, 255, 0, 0, 0, 0, 0, 0), 0);
  ASSERT_EQ(ipaccess_prepend_rule6(s, nullptr, IPACCESS_REJECT, 58, kV6a, 129, 0, 0, 0, kV6b, 0, 0, 0, 0, 0, 0, 0),
            0);
  EXPECT_EQ(s->ipv6.tail->src_plen, 128);
  EXPECT_EQ(s->ipv6.tail->dst_plen, 128);
  EXPECT_EQ(ip6access_simple_match(s, 17, all, kV6b, 1, 2, 0, 0, 0), 1u);
  EXPECT_EQ(ip6access_simple_match(s, 58, kV6a, kV6b, 1, 2, 0, 0, 0), 2u) << "reject becomes deny for ICMPv6";
  // The source differs from the all-ones address and the protocol is not ICMPv6, so neither rule
  // fits and the default deny answers.
  EXPECT_EQ(ip6access_simple_match(s, 17, kV6a, kV6b, 1, 2, 0, 0, 0), 2u);

  // A rule of no family is refused and freed.
  ipaccessrule* bad = ipaccess_alloc_rule();
  bad->family = 7;
  expect_error_log("fail to prepend rule to list");
  EXPECT_EQ(ipaccess_add_rulestruct(s, bad), -1);
  // The message must appear exactly once.
  EXPECT_EQ(count_lines("ipaccess_add_rulestruct_tolist: fail to prepend rule to list! (rule has no version!)"), 1u);
}

// This form of matching has no connection table to ask, so a rule with a connection condition is
// passed over and the next rule is tried.
TEST_F(IpaccessMatch, SimpleMatchNeverPassesConnectionConditions) {
  ipaccessset* s = make({"permit tcp any any connection exists", "deny ip any any"}, IPACCESS_PERMIT);
  // The 2 can only come from the second rule, since the default is permit.
  EXPECT_EQ(ipaccess_simple_match(s, 6, cpu_to_be32(1), cpu_to_be32(2), 1, 2, 0, 0, 0), 2u);
  ipaccessset* c = make({"permit ip any any", "reject icmp host 10.0.0.1 any"}, IPACCESS_REJECT);
  EXPECT_EQ(ipaccess_simple_match(c, 1, cpu_to_be32(0x0A000001), cpu_to_be32(2), 8, 0, 0, 0, 1), 2u)
      << "the catch-all is skipped, reject becomes deny";
  // With a last argument of 1 the catch-all permit is passed over, the ICMP rule does not fit TCP,
  // and the default reject answers.
  EXPECT_EQ(ipaccess_simple_match(c, 6, cpu_to_be32(0x0A000001), cpu_to_be32(2), 1, 2, 0, 0, 1), 3u);
  // With a last argument of 0 the same packet stops at the catch-all permit.
  EXPECT_EQ(ipaccess_simple_match(c, 6, cpu_to_be32(0x0A000001), cpu_to_be32(2), 1, 2, 0, 0, 0), 1u);
}

// A fake NAT: the query records its key and answers the prepared entry.
struct FakeNat {
  // The entry handed out by each query; null stands for no connection known.
  ipmasqentry* answer = nullptr;
  std::vector<std::string> keys;
};
// The query is called through a plain function pointer with no argument for the test, so it finds
// the running fixture here.
FakeNat* g_nat = nullptr;

// The key is written as protocol, source and destination, with addresses in hexadecimal host order
// and ports in decimal, so the tests compare one string.
ipmasqentry* fake_query(dpmod*, u8 proto, be32 s, u16 sp, be32 d, u16 dp) {
  char k[96];
  snprintf(k, sizeof k, "%u %08x:%u %08x:%u", proto, be32_to_cpu(s), sp, be32_to_cpu(d), dp);
  g_nat->keys.push_back(k);
  // The reference is for the caller to release; TearDown finds a missing release through the use
  // count.
  if (g_nat->answer) ipmasq_hold(g_nat->answer);
  return g_nat->answer;
}

class IpaccessConn : public RulesTest {
 protected:
  // The flow ties the entry to mod4, the module the tests match with; a packet is later linked to
  // the entry through this flow.
  void SetUp() override {
    RulesTest::SetUp();
    g_nat = &nat;
    entry = ipmasqentry_alloc();
    parent = ipmasqentry_alloc();
    entry->timeout = 60;
    entry->flow = dpmod_flow_create(&mod4, 0, entry);
    ASSERT_NE(entry->flow, nullptr);
    entry->flow->latency_ts = 0x7FFFFFFFFFFFFFFFLL;
  }
  void TearDown() override {
    dpmod_flow_destroy(&mod4, entry->flow);
    // With the flow gone only the fixture's own reference may be left. A higher count means that
    // matching kept one it was given.
    EXPECT_EQ(atomic_read(&entry->use), 1);
    ipmasq_put(entry);
    ipmasq_put(parent);
    g_nat = nullptr;
    RulesTest::TearDown();
  }
  FakeNat nat;
  ipmasqentry* entry = nullptr;
  ipmasqentry* parent = nullptr;
};

// The plain conditions look at the entry's own direction. The "related" forms also pass when the
// parent has the wanted direction, so an incoming entry with an outgoing parent passes
// "outgoing-related" but not "outgoing".
TEST_F(IpaccessConn, ConditionsReadTheEntry) {
  // The order must match the columns of want in the rows below.
  const char* names[] = {"outgoing", "outgoing-related", "incoming", "incoming-related", "exists"};
  // entry incoming?, parent: 0 none, 1 outgoing, 2 incoming; then the
  // verdict for each condition in the order above.
  const struct {
    bool in;
    int parent;
    bool want[5];
  } rows[] = {
      {false, 0, {true, true, false, false, true}},  {true, 0, {false, false, true, true, true}},
      {true, 1, {false, true, true, true, true}},    {false, 2, {true, true, false, true, true}},
  };
  nat.answer = entry;
  for (const auto& row : rows) {
    entry->flags = row.in ? IPMASQENTRY_FLAG_INBOUND : 0;
    parent->flags = row.parent == 2 ? IPMASQENTRY_FLAG_INBOUND : 0;
    // Set afresh for each row, so a parent from the row before does not carry over.
    entry->parent = row.parent ? parent : nullptr;
    for (int c = 0; c < 5; ++c) {
      std::string text = std::string("permit udp any any connection ") + names[c];
      ipaccessset* s = make({text.c_str()});
      EXPECT_EQ(match4(s, v4(17, udp(1000, 53, 4)), 0, nullptr, fake_query).policy, row.want[c] ? 1u : 2u)
          << text << " in=" << row.in << " parent=" << row.parent;
    }
  }
  // Without an entry no condition passes; without a query none is asked.
  nat.answer = nullptr;
  ipaccessset* s = make({"permit udp any any connection exists"});
  EXPECT_EQ(match4(s, v4(17, udp(1000, 53, 4)), 0, nullptr, fake_query).policy, 2u);
  const size_t asked = nat.keys.size();
  EXPECT_EQ(match4(s, v4(17, udp(1000, 53, 4))).policy, 2u);
  // No new key was recorded, so the deny came without a query.
  EXPECT_EQ(nat.keys.size(), asked);
}

TEST_F(IpaccessConn, QueryKeysAndTheEntryTakenOver) {
  ipaccessset* s = make({"permit ip any any connection exists"});
  nat.answer = entry;
  // Receives the matched packet, so that the steps below can use it again with the entry attached;
  // the test frees it.
  sk_buff* skb = nullptr;
  EXPECT_EQ(match4(s, v4(17, udp(1000, 53, 4)), 1, nullptr, fake_query, &skb).policy, 1u);
  ASSERT_NE(skb, nullptr);
  EXPECT_EQ(nat.keys.back(), "17 c0000207:53 0a000002:1000") << "the key follows the reverse flag";
  EXPECT_EQ(skb_generic_ct(skb), entry->flow->gct) << "later modules find the entry through the packet";
  // The expiry is the current second plus the entry's timeout of 60.
  EXPECT_EQ(entry->expiry_second, ctimer_elapsedsecs() + 60) << "refreshed";
  // That packet now names the entry: no further query.
  nat.keys.clear();
  // A match with a null packet entry source would need the query; here the entry comes from the
  // packet itself, so no key is recorded.
  EXPECT_EQ(ipaccess_match(s, 0, skb, nullptr, nullptr, nullptr, fake_query, &mod4, nullptr), 1u);
  EXPECT_TRUE(nat.keys.empty());
  // An entry of another pipe is let go and not searched with.
  dptest::Owner other;
  // A second pipe, so that the entry on the packet belongs to a different one than the module that
  // matches.
  datapipe* dp2 = dptest::make_pipe(DP_PKTTYPE_RAWIP, &other);
  dpmod m2{};
  m2.dp = dp2;
  m2.chainkind = DP_CHAIN_IPV4;
  EXPECT_EQ(ipaccess_match(s, 0, skb, nullptr, nullptr, nullptr, fake_query, &m2, nullptr), 2u);
  EXPECT_TRUE(nat.keys.empty());
  // The reference taken while looking at the foreign entry has been given back.
  EXPECT_EQ(atomic_read(&entry->use), 1);
  kfree_skb(skb);

  // An entry that cannot be refreshed is not used.
  entry->timeout = -2;
  // The query does return the entry, but since the refresh fails the condition counts as not met.
  EXPECT_EQ(match4(s, v4(17, udp(1000, 53, 4)), 0, nullptr, fake_query).policy, 2u);
  entry->timeout = 60;

  // ICMP keys: addresses in header order whatever the reverse flag says.
  Bytes echo = icmp(8, 0);
  // Bytes 4 and 5 of an echo message are its identifier; 0x1234 appears as 4660 in the keys.
  put_be16(&echo[4], 0x1234);
  Bytes reply = icmp(0, 0);
  put_be16(&reply[4], 0x1234);
  Bytes tstamp = icmp(14, 0);
  put_be16(&tstamp[4], 7);
  Bytes inner = v4(6, tcp(40000, 80, 0, 0, SYN), 0xC0000207, 0x0A000002);
  Bytes err = icmp(3, 3, 0);
  // 28 bytes are the quoted IPv4 header of 20 and the first 8 bytes of TCP, enough for both ports.
  err.insert(err.end(), inner.begin(), inner.begin() + 28);
  Bytes inner_icmp = v4(1, reply, 0xC0000207, 0x0A000002);
  Bytes err2 = icmp(11, 0, 0);
  err2.insert(err2.end(), inner_icmp.begin(), inner_icmp.begin() + 28);
  Bytes gre_inner = v4(47, Bytes(8), 0xC0000207, 0x0A000002);
  Bytes err3 = icmp(4, 0, 0);
  err3.insert(err3.end(), gre_inner.begin(), gre_inner.begin() + 28);
  // For ICMP queries the key holds the request type and the identifier, so a reply of type 0 is
  // looked up as 8 and a timestamp reply of type 14 as 13. For errors the quoted packet is turned
  // round: 40000 to 80 becomes 80 to 40000. GRE has no ports, so both are 0.
  const struct {
    Bytes l4;
    int reverse;
    const char* key;
  } rows[] = {
      {echo, 1, "1 0a000002:8 c0000207:4660"},
      {reply, 0, "1 0a000002:8 c0000207:4660"},
      {tstamp, 0, "1 0a000002:13 c0000207:7"},
      {err, 0, "6 0a000002:80 c0000207:40000"},
      {err2, 0, "1 0a000002:8 c0000207:4660"},
      {err3, 0, "47 0a000002:0 c0000207:0"},
  };
  for (const auto& row : rows) {
    nat.keys.clear();
    EXPECT_EQ(match4(s, v4(1, row.l4), row.reverse, nullptr, fake_query).policy, 1u) << row.key;
    ASSERT_EQ(nat.keys.size(), 1u) << row.key;
    EXPECT_EQ(nat.keys[0], row.key);
  }
  // No query: other types, and errors whose quoted header or ports are not
  // all in the packet.
  Bytes cut = icmp(3, 3, 0);
  // 22 bytes leave only two of the quoted TCP header, the source port without the destination
  // port.
  cut.insert(cut.end(), inner.begin(), inner.begin() + 22);
  Bytes cut_hdr = icmp(3, 3, 0);
  // 12 bytes do not even complete the quoted IPv4 header.
  cut_hdr.insert(cut_hdr.end(), inner.begin(), inner.begin() + 12);
  for (const Bytes& l4 : {icmp(5, 0), cut, cut_hdr}) {
    nat.keys.clear();
    EXPECT_EQ(match4(s, v4(1, l4), 0, nullptr, fake_query).policy, 2u);
    EXPECT_TRUE(nat.keys.empty());
  }
  // Later fragments: replies by their record, nothing else.
  Bytes frag = v4(1, Bytes(16));
  put_be16(&frag[6], 3);
  ipfragid f{};
  // For ICMP the record keeps the identifier as the source port and the type and code as the
  // destination port.
  f.sport = 0x1234;
  f.dport = 0;  // echo reply
  nat.keys.clear();
  EXPECT_EQ(match4(s, frag, 0, &f, fake_query).policy, 1u);
  ASSERT_EQ(nat.keys.size(), 1u);
  EXPECT_EQ(nat.keys[0], "1 0a000002:8 c0000207:4660");
  f.dport = 8;
  nat.keys.clear();
  // A request's fragment is not looked up, so the condition fails and the default deny applies.
  EXPECT_EQ(match4(s, frag, 0, &f, fake_query).policy, 2u);
  EXPECT_TRUE(nat.keys.empty());
}

TEST_F(IpaccessMatch, Ipv6PastExtensionHeaders) {
  using dppkt_ext = Bytes;
  // An extension header of 8 bytes: the next protocol, a length of 0, which means no further
  // 8-byte units, and one padding option that fills the rest.
  auto ext = [](u8 next) { return dppkt_ext{next, 0, 1, 4, 0, 0, 0, 0}; };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  ipaccessset* s = make({"permit tcp any any eq 80", "reject icmpv6 any eq 128 any", "permit udp 2001:db8::/32 any"});
  Bytes t = tcp(40000, 80, 0, 0, SYN);
  // The chain goes from hop-by-hop options (0) to destination options (60) to TCP (6), and the
  // port is read behind both.
  EXPECT_EQ(match6(s, v6(0, join({ext(60), ext(6), t}))).policy, 1u);
  EXPECT_EQ(match6(s, v6(6, t)).policy, 1u);
  // Port 81 shows that the port behind the chain is really read: the same chain is now denied.
  Bytes t2 = tcp(40000, 81, 0, 0, SYN);
  EXPECT_EQ(match6(s, v6(0, join({ext(6), t2}))).policy, 2u);
  // A chain that runs past the packet names no protocol.
  EXPECT_EQ(match6(s, v6(0, Bytes{6, 4, 0, 0})).policy, 2u);
  EXPECT_EQ(match6(s, v6(6, Bytes(19))).policy, 2u);
  EXPECT_EQ(match6(s, v6(17, Bytes(7))).policy, 2u);
  // One byte less than the fixed IPv6 header.
  EXPECT_EQ(match6(s, Bytes(39, 0x60)).policy, 2u);
  // ICMPv6: reject becomes deny; reverse turns a reply into a request.
  Result r = match6(s, v6(58, icmp(128, 0)));
  EXPECT_EQ(r.policy, 2u);
  // Rule and default would both give 2 here, so matched is what shows that the rule was hit.
  EXPECT_EQ(r.matched, 1);
  EXPECT_EQ(match6(s, v6(58, icmp(129, 0)), 1).matched, 1);
  EXPECT_EQ(match6(s, v6(58, icmp(129, 0)), 0).matched, 0);
  // Later fragments without their record.
  auto frag = [&](u8 next, u16 off) { return v6(44, join({Bytes{next, 0, u8(off >> 8), u8(off & 0xF8), 0, 0, 0, 1}, Bytes(16)})); };
  // Offsets are in bytes here. As with IPv4, TCP fragments at 8 and 16 are denied and 24 passes,
  // but UDP and ICMPv6 fragments at 8 pass already.
  const struct {
    u8 next;
    u16 off;
    u32 policy;
  } rows[] = {{6, 8, 2}, {6, 16, 2}, {6, 24, 1}, {17, 8, 1}, {58, 8, 1}};
  for (const auto& row : rows) {
    const Result fr = match6(s, frag(row.next, row.off));
    EXPECT_EQ(fr.policy, row.policy) << int(row.next) << "/" << row.off;
    EXPECT_EQ(fr.matched, 0);
  }
  // The first fragment's upper-layer header behind its fragment header.
  EXPECT_EQ(match6(s, v6(44, join({Bytes{60, 0, 0, 0, 0, 0, 0, 1}, ext(6), t}))).policy, 1u);
  ipfragid f{};
  f.dport = 80;
  // With the record the fragment takes port 80 from it and meets the first rule, where the same
  // fragment was denied before.
  EXPECT_EQ(match6(s, frag(6, 8), 0, &f).policy, 1u);
}

// An IPv6 packet is tried against the IPv6 rules and also meets IPv4 rules that name no address.
// The default is permit, so the denials below come from a rule or from the header check.
TEST_F(IpaccessMatch, PerUserIpv6FallsBackToAddresslessIpv4Rules) {
  ipaccessset* s = make({"permit udp host 10.0.0.1 any", "deny icmp any any", "permit tcp any any eq 443",
                         "reject udp 2001:db8::/32 any eq 53"},
                        IPACCESS_PERMIT);
  auto run = [&](const Bytes& p, dpmod* m) {
    sk_buff* skb = dptest::skb_of(p);
    // Starts at a value no answer uses, so a result left unwritten would show.
    int matched = -1;
    const u32 pol = ip6_access_match(s, skb, 0, m, &matched);
    kfree_skb(skb);
    return std::pair<u32, int>(pol, matched);
  };
  EXPECT_EQ(run(v6(17, udp(1, 53, 4)), &mod6), (std::pair<u32, int>(3, 1)));
  EXPECT_EQ(run(v6(58, icmp(128, 0)), &mod6), (std::pair<u32, int>(2, 1))) << "ICMPv6 meets the ICMP rule";
  EXPECT_EQ(run(v6(6, tcp(1, 443, 0, 0, SYN)), &mod6), (std::pair<u32, int>(1, 1)));
  EXPECT_EQ(run(v6(17, udp(1, 54, 4)), &mod6), (std::pair<u32, int>(1, 0))) << "the IPv4 host rule needs an address";
  // A TCP header cut to 10 bytes is denied although the default is permit, and no rule is counted.
  EXPECT_EQ(run(v6(6, Bytes(10)), &mod6), (std::pair<u32, int>(2, 0)));
  // The same call also takes an IPv4 packet when given the IPv4 module.
  EXPECT_EQ(run(v4(6, tcp(1, 443, 0, 0, SYN)), &mod4), (std::pair<u32, int>(1, 1)));
}

TEST_F(IpaccessMatch, ExistenceProcViewAndAnyPacket) {
  ipaccessset* s = make({"permit tcp 10.0.0.0 255.0.0.0 any eq 80", "permit ip any 0.0.0.0 0.0.0.0"});
  ipaccessrule r;
  ASSERT_EQ(ipaccess_parse(&r, "permit tcp 10.9.9.9 255.0.0.0 any eq 80"), 0);
  EXPECT_EQ(ipaccess_rule_exist(s, &r), 1) << "compared after normalisation";
  ASSERT_EQ(ipaccess_parse(&r, "deny tcp 10.9.9.9 255.0.0.0 any eq 80"), 0);
  EXPECT_EQ(ipaccess_rule_exist(s, &r), 0) << "another policy";
  ASSERT_EQ(ipaccess_parse(&r, "permit tcp any any eq 80"), 0);
  EXPECT_EQ(ipaccess_rule_exist(s, &r), 0);
  // A zero mask accepts any address, so the second rule catches every IPv4 packet. Writing it as
  // an address makes the rule IPv4 only, which is why the IPv6 question below answers 0.
  EXPECT_EQ(ipacesssset_match_any_packet(s, 0), 1);
  EXPECT_EQ(ipacesssset_match_any_packet(s, 1), 0);
  EXPECT_EQ(ipacesssset_match_any_packet(nullptr, 0), 0);
  ipaccessset* any6 = make({"permit ip any any"});
  EXPECT_EQ(ipacesssset_match_any_packet(any6, 1), 1);

  std::string out;
  dpmod_procfs_show_set(&mod4, platform::testing::print_to_string, &out, any6);
  // The rule without addresses is held once per family, so it is listed twice, each time with its
  // own family in front.
  EXPECT_EQ(out, "set test deny\n  IPv4 permit ip any any\n  IPv6 permit ip any any\n");
  out.clear();
  dpmod_procfs_show_set(&mod4, platform::testing::print_to_string, &out, nullptr);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace rulestest
