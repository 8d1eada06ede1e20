// Rule-set optimisation: the tree it builds, what it merges, and that no
// packet gets another answer.
#include <random>

#include "platform/slab.h"
#include "rules/ipaccess_testing.h"

namespace rulestest {
namespace {

using IpaccessOptim = RulesTest;

// Walks the links instead of reading count, because grouping moves rules under a node without
// changing count: five rules in one group leave count alone but give 1 here.
size_t top_count(const ipaccesslist& l) {
  size_t n = 0;
  for (const ipaccessrule* r = l.head; r; r = r->next) n++;
  return n;
}

// Looking at the top level is enough: the optimiser hangs plain rules under a node and leaves a
// list that already has a child untouched, so groups do not nest.
bool has_groups(const ipaccesslist& l) {
  for (const ipaccessrule* r = l.head; r; r = r->next)
    if (r->child) return true;
  return false;
}

// The rules go in with ports 3, 1, 5, 2, 4. They share policy, protocol and both addresses, so
// they form one run, which is sorted and then folded under a single node.
TEST_F(IpaccessOptim, RunSharingProtocolAndDestinationBecomesOneNode) {
  ipaccessset* s = make({"permit tcp any host 10.0.0.1 eq 3", "permit tcp any host 10.0.0.1 eq 1",
                         "permit tcp any host 10.0.0.1 eq 5", "permit tcp any host 10.0.0.1 eq 2",
                         "permit tcp any host 10.0.0.1 eq 4"});
  ipaccess_optim_set(s);
  const ipaccessrule* node = s->ipv4.head;
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->next, nullptr);
  // The protocol-source-destination template (14) wins, since shorter templates must cover a
  // strictly longer run to replace it. The source is "any", with mask 0, so its bit is dropped and
  // 14 becomes 10: protocol and destination.
  EXPECT_EQ(node->checkflags, u32(IPACCESS_CHECK_PROTO | IPACCESS_CHECK_DST));
  EXPECT_EQ(node->policy, IPACCESS_PERMIT);
  // Doubles as a counter: it starts at 1 and must end at 6, which proves that exactly five
  // children were seen.
  int port = 1;
  for (const ipaccessrule* c = node->child; c; c = c->next, ++port) {
    // The node has already tested protocol and destination, so those bits are cleared in the
    // children and only the port test remains.
    EXPECT_EQ(c->checkflags, u32(IPACCESS_CHECK_DPORT));
    EXPECT_EQ(c->dstport_lo, port) << "sorted by port";
    EXPECT_EQ(c->child, nullptr);
  }
  EXPECT_EQ(port, 6);
  // Ports 0 and 6 lie just outside the group. They pass the node but no child, and must fall
  // through to the default policy, deny (2).
  for (u16 p = 0; p <= 6; ++p) {
    const u32 want = (p >= 1 && p <= 5) ? 1 : 2;
    EXPECT_EQ(match4(s, v4(6, tcp(999, p, 0, 0, 0x10), 0x0A000002, 0x0A000001)).policy, want) << p;
  }
  // Port 3 would match a child, but the other destination fails at the node, so the whole group is
  // skipped.
  EXPECT_EQ(match4(s, v4(6, tcp(999, 3, 0, 0, 0x10), 0x0A000002, 0x0A000009)).policy, 2u);

  std::string out;
  dpmod_procfs_show_set(&mod4, platform::testing::print_to_string, &out, s);
  // The children still print protocol and destination, because grouping clears check bits and
  // leaves the rule's fields as they were.
  EXPECT_EQ(out,
            "set test deny\n  IPv4 permit tcp any host 10.0.0.1\n    IPv4 permit tcp any host 10.0.0.1 eq 1\n"
            "    IPv4 permit tcp any host 10.0.0.1 eq 2\n    IPv4 permit tcp any host 10.0.0.1 eq 3\n"
            "    IPv4 permit tcp any host 10.0.0.1 eq 4\n    IPv4 permit tcp any host 10.0.0.1 eq 5\n");
}

TEST_F(IpaccessOptim, Ipv6GroupsCarryTheFamilyMark) {
  ipaccessset* s = make({"permit tcp any host 2001:db8:1::7 eq 1", "permit tcp any host 2001:db8:1::7 eq 2",
                         "permit tcp any host 2001:db8:1::7 eq 3"});
  ipaccess_optim_set(s);
  ASSERT_NE(s->ipv6.head, nullptr);
  ASSERT_NE(s->ipv6.head->child, nullptr);
  EXPECT_EQ(s->ipv6.head->checkflags, u32(IPACCESS_CHECK_IPV6 | IPACCESS_CHECK_PROTO | IPACCESS_CHECK_DST));
  // The children keep the IPv6 bit because the flags cleared from them are the template's, and the
  // family mark is added to the node alone.
  EXPECT_EQ(s->ipv6.head->child->checkflags, u32(IPACCESS_CHECK_IPV6 | IPACCESS_CHECK_DPORT));
  const u8 dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  Bytes p = ipv6(kV6a, dst, 6, tcp(999, 2, 0, 0, 0x10));
  const Result r = match6(s, p);
  EXPECT_EQ(r.policy, 1u);
  EXPECT_EQ(r.matched, 1);
  // The value-based search must descend into groups as well: port 3 is found below the node, port
  // 4 passes the node, misses every child and gets the default deny.
  EXPECT_EQ(ip6access_simple_match(s, 6, kV6a, dst, 9, 3, 0, 0, 0), 1u);
  EXPECT_EQ(ip6access_simple_match(s, 6, kV6a, dst, 9, 4, 0, 0, 0), 2u);
}

TEST_F(IpaccessOptim, MergesConnectionConditionsAndDuplicates) {
  const struct {
    const char* c1;
    const char* c2;
    // The condition left on the surviving rule, whichever of the two was written first.
    const char* merged;  // null: both stay
  } rows[] = {
      {"outgoing", "incoming-related", "exists"},
      {"incoming", "outgoing-related", "exists"},
      {"outgoing", "outgoing-related", "outgoing-related"},
      {"incoming-related", "incoming", "incoming-related"},
      {"exists", "outgoing", "exists"},
      {"incoming", "incoming", "incoming"},
      {"exists", "normal", nullptr},  // normal also covers packets without entry
      {"normal", "outgoing", nullptr},
      {"normal", "normal", "normal"},
  };
  // A merged rule logs for the packets of both or of neither; a logging
  // rule's line names its own text, so it takes over no other rule's
  // packets. A later rule that the first covers goes whatever it logs.
  const struct {
    const char* log1;
    const char* log2;
    // True when the first rule may take over packets it did not match before. The optimiser allows
    // that only if neither rule logs.
    bool broadens_ok;
  } logs[] = {{"", "", true}, {" log", "", false}, {"", " log", false}, {" log", " log", false}};
  for (const auto& row : rows) {
    for (const auto& lg : logs) {
      // With "any" on both sides the rule names no address family, so it lands in both the IPv4
      // and the IPv6 list, and both are checked below.
      const std::string a = std::string("permit udp any any eq 53 connection ") + row.c1 + lg.log1;
      const std::string b = std::string("permit udp any any eq 53 connection ") + row.c2 + lg.log2;
      ipaccessset* s = ipaccess_create_set("m", IPACCESS_DENY, 0, 0);
      add(s, a.c_str());
      add(s, b.c_str());
      ipaccess_optim_set(s);
      // The first rule already covers the second when the merged condition is its own, as with
      // "exists" then "outgoing". Its connflag stays as it is, so logging does not stand in the
      // way. "outgoing" then "incoming-related" widens to "exists" and therefore needs two quiet
      // rules.
      const bool covered = row.merged && strcmp(row.merged, row.c1) == 0;
      if (row.merged && (covered || lg.broadens_ok)) {
        ASSERT_EQ(top_count(s->ipv4), 1u) << a << " / " << b;
        EXPECT_STREQ(ipaccessconnectionflag_string(s->ipv4.head->connflag), row.merged) << a << " / " << b;
        ASSERT_NE(s->ipv6.head, nullptr);
        // Rules that log do not move, so the first is kept (the IPv4
        // half is a copy without text).
        if (!lg.broadens_ok) {
          EXPECT_STREQ(s->ipv6.head->text, a.c_str());
        }
        // Dropping a rule in a merge must lower count too; relinking alone would leave it at 2.
        EXPECT_EQ(s->ipv4.count, 1);
      } else {
        // Two separate top-level rules are certain here, since a run needs at least three rules
        // before it can be grouped.
        EXPECT_EQ(top_count(s->ipv4), 2u) << a << " / " << b;
      }
      ipaccess_destroy_set(s);
    }
  }
}

// A rule that logs keeps its place: the first match of every packet logs
// the same line, or none, before and after.
TEST_F(IpaccessOptim, LoggingRulesKeepTheirMatches) {
  // In the first row a plain sort would put "eq 23" ahead of the rule without a port, as operators
  // sort in descending order, and the log line for port 23 would vanish. In the third row both
  // rules log, so a swap would change the text logged. In the last row the three tcp rules may
  // still be grouped, because grouping keeps their order.
  const struct {
    std::vector<const char*> rules;
    Bytes packet;
  } rows[] = {
      {{"deny tcp any any log", "deny tcp any any eq 23"}, v4(6, tcp(999, 23, 0, 0, 0x02))},
      {{"deny tcp any any eq 23", "deny tcp any any log"}, v4(6, tcp(999, 22, 0, 0, 0x02))},
      {{"deny tcp any any log", "deny tcp any any eq 23 log"}, v4(6, tcp(999, 23, 0, 0, 0x02))},
      {{"permit udp any any", "permit udp any any eq 53 log", "permit udp any any eq 53", "permit udp any any eq 52"},
       v4(17, udp(999, 53, 4))},
      {{"deny ip any any log", "deny tcp any any eq 23 log", "deny tcp any any eq 22 log", "deny tcp any any eq 21 log"},
       v4(6, tcp(999, 22, 0, 0, 0x02))},
  };
  for (const auto& row : rows) {
    // The default is permit, so a deny rule that got lost would show up as a changed policy.
    ipaccessset* s = ipaccess_create_set("l", IPACCESS_PERMIT, 0, 0);
    for (const char* t : row.rules) add(s, t);
    // Emptied before each match, so that the trail compared holds the lines of that one match.
    logtrail.clear();
    const Result before = match4(s, row.packet);
    const std::vector<std::string> want = logtrail;
    ipaccess_optim_set(s);
    logtrail.clear();
    const Result after = match4(s, row.packet);
    EXPECT_EQ(after.policy, before.policy) << row.rules[0];
    EXPECT_EQ(after.matched, before.matched) << row.rules[0];
    EXPECT_EQ(logtrail, want) << row.rules[0] << " / " << row.rules[1];
    ipaccess_destroy_set(s);
  }
}

// Sorting works inside runs of one policy. Ports 9 and 8 swap, the deny ends their run, and the
// later permits sort among themselves with protocol "ip" (255) first, then ports 1 and 7. Port 1
// may not move up past the deny.
TEST_F(IpaccessOptim, NoRuleCrossesAnotherPolicy) {
  ipaccessset* s = make({"permit tcp any any eq 9", "permit tcp any any eq 8", "deny tcp any any eq 8",
                         "permit tcp any any eq 7", "permit ip any any", "permit tcp any any eq 1"});
  ipaccess_optim_set(s);
  std::vector<std::string> got;
  for (const ipaccessrule* r = s->ipv4.head; r; r = r->next) got.push_back(ipaccess_string(r));
  EXPECT_EQ(got, (std::vector<std::string>{"IPv4 permit tcp any any eq 8", "IPv4 permit tcp any any eq 9",
                                            "IPv4 deny tcp any any eq 8", "IPv4 permit ip any any",
                                            "IPv4 permit tcp any any eq 1", "IPv4 permit tcp any any eq 7"}));
  // Both a permit and a deny name port 8; the permit came first and must still win.
  EXPECT_EQ(match4(s, v4(6, tcp(1, 8, 0, 0, 0x10))).policy, 1u);
  // Masks of different length share no group, and two rules never group.
  ipaccessset* m = make({"permit ip 10.0.0.0 255.0.0.0 any", "permit ip 10.0.0.0 255.255.0.0 any",
                         "permit ip 10.0.0.0 255.255.0.0 host 1.1.1.1"});
  // The only template that spans all three rules is protocol alone. Their protocol is "ip", which
  // tests nothing, so no flag is left, the node is thrown away and the rules stay at the top
  // level.
  ipaccess_optim_set(m);
  EXPECT_FALSE(has_groups(m->ipv4));
  EXPECT_EQ(top_count(m->ipv4), 3u);
  ipaccessset* two = make({"permit tcp any any eq 2", "permit tcp any any eq 1"});
  ipaccess_optim_set(two);
  EXPECT_FALSE(has_groups(two->ipv4));
  // A pair is too short to group but is still sorted, so port 1 now leads.
  EXPECT_EQ(two->ipv4.head->dstport_lo, 1);
}

// Sorted by key, equal keys in their first order: rules that compare equal
// keep theirs.
template <size_t Pad>
struct Keyed {
  int key;
  // Index before sorting; among equal keys it must still rise afterwards.
  int at;
  // Sets the element size: Pad 1 gives 12 bytes, which fit the 32-byte scratch buffer of ssort,
  // and Pad 40 gives 48, which do not.
  char pad[Pad];
};
template <size_t Pad>
int key_cmp(const void* a, const void* b) {
  // Compares the key and ignores the index, so that ties are real ties for the sort.
  const int x = static_cast<const Keyed<Pad>*>(a)->key, y = static_cast<const Keyed<Pad>*>(b)->key;
  return x < y ? -1 : x > y ? 1 : 0;
}
template <size_t Pad>
void sort_and_check(std::mt19937& rng) {
  // Sizes 0 and 1 take the early return, where data() of the empty vector may be null.
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(5), size_t(14), size_t(41), size_t(300)}) {
    std::vector<Keyed<Pad>> v(n);
    // Keys come from n / 4 + 2 values, so ties are frequent: 300 elements share 77 keys.
    for (size_t i = 0; i < n; ++i) v[i] = {int(rng() % (n / 4 + 2)), int(i), {}};
    ssort(v.data(), v.size(), sizeof(Keyed<Pad>), key_cmp<Pad>);
    for (size_t i = 1; i < n; ++i) {
      ASSERT_LE(v[i - 1].key, v[i].key) << n;
      if (v[i - 1].key == v[i].key) {
        ASSERT_LT(v[i - 1].at, v[i].at) << n << " at " << i;
      }
    }
  }
}

TEST(IpaccessSsort, OrderAndStability) {
  std::mt19937 rng(7);
  sort_and_check<1>(rng);
  sort_and_check<40>(rng);  // moved by rotation, not through the scratch word
  // Elements of several bytes move whole.
  char w[] = "dcbaDCBAxy";
  // Five elements of two bytes: "dc", "ba", "DC", "BA", "xy". Only the first byte is compared, and
  // capitals come before small letters in ASCII. The second byte must travel with the first.
  ssort(w, 5, 2, [](const void* a, const void* b) { return *static_cast<const char*>(a) - *static_cast<const char*>(b); });
  EXPECT_STREQ(w, "BADCbadcxy") << "keys d, b, D, B, x";
}

TEST_F(IpaccessOptim, FailedAllocationsLeaveWorkingLists) {
  const std::initializer_list<const char*> rules = {"permit tcp any host 10.0.0.1 eq 1",
                                                    "permit tcp any host 10.0.0.1 eq 2",
                                                    "permit tcp any host 10.0.0.1 eq 3", "deny udp any any"};
  // The first array copy.
  ipaccessset* a = make(rules);
  platform::alloc_fail_nth(1);
  ipaccess_optim_set(a);
  platform::alloc_fail_nth(0);
  // One message, not two: the IPv6 list, which holds the "deny udp any any" half, is still
  // optimised with its own array.
  EXPECT_EQ(count_lines("ipaccess_rules_into_array(test) failed"), 1u);
  // The array is filled before any link is changed, so a failure here leaves the list exactly as
  // it was.
  EXPECT_EQ(top_count(a->ipv4), 4u);
  EXPECT_STREQ(a->ipv4.head->text, "permit tcp any host 10.0.0.1 eq 1");
  // The group node (after the two arrays).
  ipaccessset* b = make(rules);
  // For the IPv4 list the order is the array for the first sort, the array for the second, then
  // the node, so the third allocation is the one to fail.
  platform::alloc_fail_nth(3);
  ipaccess_optim_set(b);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(count_lines("optim_rules_and_add: ipaccess_alloc_rule: failed"), 1u);
  EXPECT_FALSE(has_groups(b->ipv4));
  // By this time the list has been emptied for rebuilding. The rules not yet placed must be linked
  // back ungrouped, or they would be lost.
  EXPECT_EQ(top_count(b->ipv4), 4u);
  for (ipaccessset* s : {a, b}) {
    EXPECT_EQ(match4(s, v4(6, tcp(9, 2, 0, 0, 0x10), 1, 0x0A000001)).policy, 1u);
    EXPECT_EQ(match4(s, v4(17, udp(9, 2, 4))).policy, 2u);
  }
}

// Random sets against random packets: the optimised set answers exactly as
// the same set unoptimised.
struct Gen {
  std::mt19937 rng;
  explicit Gen(u32 seed) : rng(seed) {}
  // Gives 0 to n - 1; n must not be 0.
  u32 pick(u32 n) { return rng() % n; }
  template <typename T>
  const T& of(const std::vector<T>& v) {
    return v[pick(u32(v.size()))];
  }
};

const std::vector<const char*> kAddr4 = {"any", "any", "host 10.0.0.1", "host 10.0.0.2", "host 192.0.2.7",
                                         "10.0.0.0 255.255.255.0", "10.0.0.0 255.0.0.0", "192.0.2.0 255.255.255.0"};
const std::vector<const char*> kAddr6 = {"any", "any", "host 2001:db8::1", "host 2001:db8::2", "2001:db8::/32",
                                         "2001:db8:1::/48", "host 2001:db8:1::7"};
const std::vector<const char*> kProto = {"tcp", "tcp", "udp", "icmp", "ip", "gre", "icmpv6"};
const std::vector<const char*> kPort = {"", "", "eq 80", "eq 53", "eq 443", "range 1000 2000", "gt 1023",
                                        "lt 100", "ne 22", "le 8", "ge 8"};
// Four of the nine entries are empty, so many rules carry no extra condition and can fall into
// common runs.
const std::vector<const char*> kTail = {"", "", "", "", "established", "connect", "connection outgoing",
                                        "connection incoming-related", "connection exists"};

// Both addresses come from one family's table. Not every combination need be valid; the caller
// parses the text first and skips what is refused.
std::string random_rule(Gen& g, const char* policy) {
  const bool six = g.pick(2);
  const auto& addrs = six ? kAddr6 : kAddr4;
  std::string t = std::string(policy) + " " + g.of(kProto) + " " + g.of(addrs) + " " + g.of(kPort) + " " +
                  g.of(addrs) + " " + g.of(kPort) + " " + g.of(kTail) + (g.pick(5) == 0 ? " log" : "");
  return t;
}

Bytes random_packet4(Gen& g) {
  const u32 addrs[] = {0x0A000001, 0x0A000002, 0xC0000207, 0x0A000105, 0x0B000001};
  const u16 ports[] = {80, 53, 443, 1500, 22, 8, 3, 60000};
  const u32 s = addrs[g.pick(5)], d = addrs[g.pick(5)];
  switch (g.pick(4)) {
    // Flag 0x02 is SYN and 0x10 is ACK, which gives the "connect" and "established" conditions
    // packets on either side.
    case 0: return ipv4(s, d, 6, tcp(ports[g.pick(8)], ports[g.pick(8)], 0, 0, u8(g.pick(2) ? 0x02 : 0x10)));
    case 1: return ipv4(s, d, 17, udp(ports[g.pick(8)], ports[g.pick(8)], 4));
    // Rules read the ICMP type as source port and the code as destination port. The type is the
    // low byte of a port, so 60000 becomes 96, while codes 0 to 8 straddle the small port
    // conditions.
    case 2: return ipv4(s, d, 1, icmp(u8(ports[g.pick(8)] & 0xFF), u8(g.pick(9))));
    default: return ipv4(s, d, 47, Bytes(8));
  }
}

Bytes random_packet6(Gen& g) {
  // The third address is in both the /32 and the /48 used by the rules; the last one, 2002::1, is
  // in neither.
  static const u8 a[4][16] = {{0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                              {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
                              {0x20, 1, 0xd, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7},
                              {0x20, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  const u16 ports[] = {80, 53, 443, 1500, 22, 8, 3, 60000};
  const u8* s = a[g.pick(4)];
  const u8* d = a[g.pick(4)];
  switch (g.pick(4)) {
    case 0: return ipv6(s, d, 6, tcp(ports[g.pick(8)], ports[g.pick(8)], 0, 0, u8(g.pick(2) ? 0x02 : 0x10)));
    case 1: return ipv6(s, d, 17, udp(ports[g.pick(8)], ports[g.pick(8)], 4));
    case 2: return ipv6(s, d, 58, icmp(u8(g.pick(2) ? 128 : 8), u8(g.pick(9))));
    default: return ipv6(s, d, 47, Bytes(8));
  }
}

// The query callback has no argument for test data, so the entry to hand out is passed through
// this global.
ipmasqentry* g_prop_entry = nullptr;
ipmasqentry* prop_query(dpmod*, u8, be32, u16, be32, u16) {
  // The callback type promises a held entry, so each call takes a reference of its own, apart from
  // the one the test keeps until its end.
  if (g_prop_entry) ipmasq_hold(g_prop_entry);
  return g_prop_entry;
}

TEST_F(IpaccessOptim, PropertyOptimisedSetsAnswerAsTheOriginal) {
  Gen g(20240601);
  ipmasqentry* entry = ipmasqentry_alloc();
  ipmasqentry* parent = ipmasqentry_alloc();
  entry->timeout = 30;
  int groups = 0, logged_matches = 0;
  for (int round = 0; round < 40; ++round) {
    const u32 n = 1 + g.pick(200);
    ipaccessset* plain = ipaccess_create_set("plain", 1 + g.pick(3), 0, 0);
    ipaccessset* opt = ipaccess_create_set("opt", plain->defpolicy, 0, 0);
    const char* policies[] = {"permit", "deny", "reject", "disabled"};
    const char* policy = "permit";
    for (u32 i = 0; i < n; ++i) {
      // The policy carries over to the next rule four times in five. Without such runs of equal
      // policy there would be little to sort, merge or group.
      if (g.pick(5) == 0) policy = policies[g.pick(4)];
      const std::string t = random_rule(g, policy);
      ipaccessrule r;
      // Parsed into a scratch rule first, so that refused text enters neither set and the two stay
      // equal rule for rule.
      if (ipaccess_parse(&r, t.c_str()) < 0) continue;
      add(plain, t.c_str());
      add(opt, t.c_str());
    }
    ipaccess_optim_set(opt);
    groups += has_groups(opt->ipv4) + has_groups(opt->ipv6);
    for (int k = 0; k < 150; ++k) {
      // The direction flags, the parent link and the absence of an entry vary per packet, to reach
      // the different connection conditions. The IPv4 matches alone are given this query.
      entry->flags = g.pick(2) ? IPMASQENTRY_FLAG_INBOUND : 0;
      parent->flags = g.pick(2) ? IPMASQENTRY_FLAG_INBOUND : 0;
      entry->parent = g.pick(2) ? parent : nullptr;
      g_prop_entry = g.pick(3) ? entry : nullptr;
      const int rev = int(g.pick(2));
      const bool six = g.pick(2);
      const Bytes p = six ? random_packet6(g) : random_packet4(g);
      Result a, b;
      logtrail.clear();
      if (six)
        a = match6(plain, p, rev);
      else
        a = match4(plain, p, rev, nullptr, prop_query);
      // Copied before the trail is cleared for the second match, which would otherwise wipe what
      // it is compared with.
      const std::vector<std::string> alog = logtrail;
      logtrail.clear();
      if (six)
        b = match6(opt, p, rev);
      else
        b = match4(opt, p, rev, nullptr, prop_query);
      ASSERT_EQ(a.policy, b.policy) << "round " << round << " packet " << k << (six ? " v6" : " v4");
      ASSERT_EQ(a.matched, b.matched) << "round " << round << " packet " << k;
      ASSERT_EQ(alog, logtrail) << "round " << round << " packet " << k << (six ? " v6" : " v4");
      logged_matches += !alog.empty();
    }
    ipaccess_destroy_set(plain);
    ipaccess_destroy_set(opt);
  }
  g_prop_entry = nullptr;
  // Guards against a hollow pass. Each round adds at most 2, one per family, so 40 rounds can
  // reach 80.
  EXPECT_GT(groups, 20) << "the sets must exercise group nodes";
  EXPECT_GT(logged_matches, 100) << "and logging rules";
  ipmasq_put(entry);
  ipmasq_put(parent);
}

}  // namespace
}  // namespace rulestest
