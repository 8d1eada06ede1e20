// Masquerading ports: offsets, preservation, parity and runs, the port-set
// restriction, the range, and the out-of-ports throttle.
#include <set>
#include <string>
#include <vector>

#include "ipv6/s46_portrestriction.h"
#include "nat/ipmasq_testing.h"

namespace nattest {
namespace {

using platform::testing::print_to_string;

// The interval 3 to 7 is smaller than the 10 offsets, so the rows reach each case: a plain step,
// the wrap at either end, and starts from below, from above and from the reset mark 0xffff.
TEST(IpmasqPorts, NextOffsetStaysInsideItsRange) {
  const ipmasq_portsearch up{10, 1, 3, 7}, down{10, 0, 3, 7};
  const struct {
    const ipmasq_portsearch* r;
    u32 in, out;
  } rows[] = {{&up, 3, 4}, {&up, 6, 7}, {&up, 7, 3}, {&up, 0xffff, 3}, {&up, 2, 3},  {&up, 8, 3},
              {&down, 7, 6}, {&down, 4, 3}, {&down, 3, 7}, {&down, 0xffff, 7}, {&down, 0, 7}};
  for (const auto& r : rows) EXPECT_EQ(nextportoffset(r.r, r.in), r.out) << r.r->ascending << " " << r.in;
  EXPECT_EQ(ipmasq_portmng_index(6), 0);
  EXPECT_EQ(ipmasq_portmng_index(47), 4);
  EXPECT_EQ(ipmasq_portmng_index(99), 7);
  EXPECT_STREQ(ipmasq_portmng_name(4), "GREPPTP");
}

// Port 5060 lies outside 57000 to 65195, so preserving it leaves the UDP counter at 8196. The TCP
// part then follows the search cursor from its reset mark through the wrap.
TEST_F(NatTest, PreservedPortTakesNoSlotAndSearchesStartAndWrap) {
  ipmasqmapping* sip = ipmasq_mapping_add(mod, 17, kHost, 5060, kMasq, 0, 0, nullptr);
  ASSERT_NE(sip, nullptr);
  EXPECT_EQ(sip->masq_port, 5060);
  EXPECT_FALSE(sip->flags & IPMASQ_F_MANAGED_PORT);
  EXPECT_EQ(st->portmng[1].freeports, 8196u);
  // Internal port open forbids preservation: the search runs.
  const u32 f = IPMASQ_F_INTPORT_OPEN;
  ipmasqmapping* a = ipmasq_mapping_add(mod, 6, kHost, 0, kMasq, 0, f, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->masq_port, 57000) << "the first search starts at offset 0";
  EXPECT_EQ(st->portmng[0].lastoffset, 0);
  EXPECT_EQ(st->portmng[0].freeports, 8195u);
  // Places the cursor one step before the last of the 8196 offsets, so the next two searches test
  // offset 8195 and the wrap. Offset 0 is still held by the first mapping, so the second of them
  // gets 57001.
  st->portmng[0].lastoffset = 8194;
  ipmasqmapping* b = ipmasq_mapping_add(mod, 6, ip(192, 168, 178, 21), 0, kMasq, 0, f, nullptr);
  ipmasqmapping* c = ipmasq_mapping_add(mod, 6, ip(192, 168, 178, 22), 0, kMasq, 0, f, nullptr);
  ASSERT_TRUE(b && c);
  EXPECT_EQ(b->masq_port, 65195);
  EXPECT_EQ(c->masq_port, 57001) << "after offset 8195 the search goes on at 0";
  // A port taken by another internal endpoint is refused; the same one is answered.
  EXPECT_EQ(ipmasq_mapping_add(mod, 17, ip(192, 168, 178, 30), 1, kMasq, 5060, 0, nullptr), nullptr);
  // The port is given, so this takes the path without a manager, which answers with the existing
  // mapping for the same internal endpoint.
  EXPECT_EQ(ipmasq_mapping_add(mod, 17, kHost, 5060, kMasq, 5060, 0, nullptr), sip);
}

// A pair needs two free ports in a row, the first with the internal port's parity. The two
// mappings made first take just the successors, 5005 and 57001, so each even candidate before them
// looks free but gives a run of 1.
TEST_F(NatTest, PairsKeepParityAndNeedAFreeSuccessor) {
  ASSERT_NE(ipmasq_mapping_add(mod, 17, ip(192, 168, 178, 30), 1, kMasq, 5005, 0, nullptr), nullptr);
  ASSERT_NE(ipmasq_mapping_add(mod, 17, ip(192, 168, 178, 30), 2, kMasq, 57001, 0, nullptr), nullptr);
  ipmasqmapping* rtp = ipmasq_mapping_add(mod, 17, kHost, 5004, kMasq, 0, IPMASQ_F_PORT_PAIR, nullptr);
  ASSERT_NE(rtp, nullptr);
  // 57001 itself is passed over for its parity and because it is taken; 57002 is the next even
  // port, and 57003 is free too.
  EXPECT_EQ(rtp->masq_port, 57002) << "5004 lacks 5005, 57000 lacks 57001";
  EXPECT_TRUE(rtp->flags & IPMASQ_F_SAME_PARITY);
  // An odd internal port asks for an odd first port. 5007 and 5008 are both free, so the preserved
  // port is kept.
  ipmasqmapping* odd = ipmasq_mapping_add(mod, 17, kHost, 5007, kMasq, 0, IPMASQ_F_PORT_PAIR, nullptr);
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->masq_port, 5007);
}

// Checks the offset arithmetic over the whole set, then that real entries stay in it, and last the
// texts with the restriction on, off and without masquerading.
TEST_F(NatTest, PortSetOffsetsAndAllocation) {
  ASSERT_EQ(dp_port_restriction_enable(dp, 6, 8, 0x5b), 0);
  const s46_port_restriction* pr = dp->port_restriction;
  // The 6 leading bits give 64 blocks, of which the lowest is excluded, and the 2 bits left below
  // the set's 8 give 4 ports each: 63 * 4 = 252.
  ASSERT_EQ(pr->nports, 252);
  EXPECT_EQ(st->portmng[0].freeports, 252u);
  std::set<u16> ports;
  for (u32 off = 0; off < pr->nports; off++) {
    const u16 p = ipmasq_offset2port(st, pr, off);
    EXPECT_GE(p, 1024);
    EXPECT_TRUE(ipmasq_port_in_set(pr, p)) << p;
    ports.insert(p);
  }
  // As many different ports as offsets: no two offsets share a port, so a search over all offsets
  // tests each port of the set once.
  EXPECT_EQ(ports.size(), 252u);
  // 1024 + 364 = 1388, the first port above the excluded block.
  EXPECT_EQ(*ports.begin(), (1u << 10) | (0x5bu << 2));
  // Masqueraded with the pipe's address: restricted, in the set.
  for (int i = 0; i < 20; i++) {
    // Internal ports from 1000 to 1019 are outside the set, so none can be preserved and each
    // entry has to be given a searched port. Twenty slots stay well below one host's half of 252.
    ipmasqentry* e = ipmasq_new(mod, 6, kHost, u16(1000 + i), kRemote, 80, kMasq, 0, 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->flags & IPMASQ_F_PORTSET_ALLOC);
    EXPECT_TRUE(ipmasq_port_in_set(pr, e->wire_masq_port)) << e->wire_masq_port;
    ipmasq_put(e);
  }
  std::string text;
  ipmasq_show_port_ranges(dp, print_to_string, &text);
  // Neighbouring ranges lie 1024 apart, so the third starts at 3436, of which the cut text shows
  // "34".
  EXPECT_EQ(text.substr(0, 22), "1388-1391\n2412-2415\n34");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 63);
  flush();
  ASSERT_EQ(dp_port_restriction_disable(dp), 0);
  text.clear();
  ipmasq_show_port_ranges(dp, print_to_string, &text);
  EXPECT_EQ(text, "0-65535\n");
  text.clear();
  ipmasq_show_port_restriction(dp, print_to_string, &text);
  EXPECT_EQ(text, "no port restriction active\n");
  // The mode is tested before the restriction, so this text appears whether or not a restriction
  // is configured.
  dp->nat.mode = DP_NAT_TRANSPARENT;
  text.clear();
  ipmasq_show_port_restriction(dp, print_to_string, &text);
  EXPECT_EQ(text, "no masquerading, therefore no port restriction\n");
}

// Follows the range through a count that is too large, a refusal while a slot is out, the default
// chosen by 0, and a pipe without masquerading state.
TEST_F(NatTest, RangeLimitsAndBusyRange) {
  ASSERT_EQ(dp_ipmasq_set_portrange(dp, 20000), 0);
  u16 s = 0, e = 0;
  dp_ipmasq_get_portrange(dp, &s, &e);
  // 65535 - 16384 = 49151, rounded down to 49000; the exclusive end is 49000 + 16384 = 65384.
  EXPECT_EQ(s, 49000);
  EXPECT_EQ(e, 65384);
  EXPECT_EQ(st->portcount, 16384);
  EXPECT_EQ(count_lines("dp_ipmasq_set_portrange: range 20000 reset to 16384"), 1u);
  // The search takes one TCP slot. That single counter below capacity is enough to refuse the next
  // change for all protocols.
  ipmasqmapping* m = ipmasq_mapping_add(mod, 6, kHost, 0, kMasq, 0, IPMASQ_F_INTPORT_OPEN, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->masq_port, 49000);
  EXPECT_EQ(dp_ipmasq_set_portrange(dp, 1000), -1);
  EXPECT_EQ(count_lines("ipmasq_set_portrange: range busy, keeping 16384"), 1u);
  std::string text;
  ipmasq_show_freeports(st, print_to_string, &text);
  EXPECT_EQ(text.substr(0, 60), "FreePorts[TCP]: 16383, last offset: 0\nFreePorts[UDP]: 16384,");
  // Gives the TCP slot back; without it the following change would be refused as busy again.
  flush();
  ASSERT_EQ(dp_ipmasq_set_portrange(dp, 0), 0);
  dp_ipmasq_get_portrange(dp, &s, &e);
  EXPECT_EQ(s, 57000);
  EXPECT_EQ(e, 65196);
  // Before attach the count is only kept.
  dptest::Owner o;
  datapipe* bare = dptest::make_pipe(DP_PKTTYPE_RAWIP, &o);
  ASSERT_EQ(dp_ipmasq_set_portrange(bare, 100), 0);
  dp_ipmasq_get_portrange(bare, &s, &e);
  // 65535 - 100 = 65435 rounds down to 65000, by the same rule as with live state.
  EXPECT_EQ(s, 65000);
  EXPECT_EQ(e, 65100);
  dp_destroy(bare);
}

// The first failure is logged at once. Four more, a minute apart, end at 240 seconds and stay
// silent; the next, at 302 seconds, logs them together with itself as 5.
TEST_F(NatTest, OutOfPortsReportsFirstThenEveryFiveMinutes) {
  out_of_ports(mod, "t", 6);
  EXPECT_EQ(count_lines("t: out of ports for TCP (1 times)"), 1u);
  for (int i = 0; i < 4; i++) {
    platform::advance(60000);
    out_of_ports(mod, "t", 6);
  }
  EXPECT_EQ(count_lines("out of ports"), 1u) << "counted only within 300 s";
  platform::advance(62000);
  out_of_ports(mod, "t", 6);
  EXPECT_EQ(count_lines("t: out of ports for TCP (5 times)"), 1u);
}

// The UDP range is filled except for 65003 to 65005. A request for 4 ports in a row fails, reports
// 3, and leaves the cursor so that a retry with this count finds the same gap.
TEST_F(NatTest, FailedBlockWritesBackACountThatARetryGets) {
  ASSERT_EQ(dp_ipmasq_set_portrange(dp, 10), 0);  // 65000-65009
  for (u16 p = 65000; p < 65010; p++)
    if (p < 65003 || p > 65005) {
      // These ports are given by the caller and so use no slot: the manager still counts 10 free,
      // and the later failure comes from the taken ports, not from an empty counter.
      ASSERT_NE(ipmasq_mapping_add(mod, 17, ip(10, 0, 0, 9), p, kMasq, p, 0, nullptr), nullptr);
    }
  // From 65003 the free run is 3, from 65004 it is 2 and from 65005 it is 1; the longest is
  // written back.
  u16 n = 4;
  EXPECT_EQ(ipmasq_mapping_add(mod, 17, kHost, 0, kMasq, 0, IPMASQ_F_INTPORT_OPEN, &n), nullptr);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(count_lines("ipmasq_mapping_add: out of ports for UDP (1 times)"), 1u);
  // n now holds 3. The failed search stored offset 2, so this one begins at offset 3, which is
  // 65003.
  ipmasqmapping* m = ipmasq_mapping_add(mod, 17, kHost, 0, kMasq, 0, IPMASQ_F_INTPORT_OPEN, &n);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->masq_port, 65003);
  EXPECT_EQ(st->portmng[1].freeports, 9u) << "a run takes one slot";
}

// A symmetric entry's port is its source's alone: a mapping asking for it,
// or searching past it, does not get it while the entry is in its
// destination; and a symmetric entry never takes a port an open mapping
// holds. 65000-65003: a TCP symmetric entry chooses from 65001-65003.
TEST_F(NatTest, SymmetricPortsAndMappingPortsNeverMeet) {
  ASSERT_EQ(dp_ipmasq_set_portrange(dp, 4), 0);
  const be32 a = ip(192, 168, 178, 21);
  for (const u16 p : {65001, 65002}) ASSERT_NE(ipmasq_mapping_add(mod, 6, kHost, p, kMasq, p, 0, nullptr), nullptr);
  // Port 65003 is the one left of the three the symmetric entry may choose from.
  ipmasqentry* sym = ipmasq_new_simple(mod, 6, a, 40000, kRemote, 80, nullptr);
  ASSERT_NE(sym, nullptr);
  ASSERT_TRUE(sym->flags.load() & IPMASQ_F_SYMMETRIC);
  EXPECT_EQ(sym->wire_masq_port, 65003) << "65001 and 65002 are the mappings'";
  // The same source cannot get a second entry to this destination: the two mappings and its own
  // first entry hold all three ports.
  EXPECT_EQ(ipmasq_new_simple(mod, 6, a, 40001, kRemote, 80, nullptr), nullptr);
  EXPECT_EQ(count_lines("overflow: 198.51.100.1 => TCP 203.0.113.7:80, 1/3 entries [1-3]"), 1u);
  // The other way: asked for, preserved or searched, 65003 is not given.
  EXPECT_EQ(ipmasq_mapping_add(mod, 6, kHost, 1, kMasq, 65003, 0, nullptr), nullptr);
  EXPECT_EQ(ipmasq_mapping_add(mod, 6, kHost, 2, kMasq, 65003, IPMASQ_F_FIXED_MASQPORT, nullptr), nullptr);
  // The internal port 65003 is tried first and found taken, so the search gives offset 0, which is
  // 65000.
  ipmasqmapping* pres = ipmasq_mapping_add(mod, 6, kHost, 65003, kMasq, 0, 0, nullptr);
  ASSERT_NE(pres, nullptr);
  EXPECT_EQ(pres->masq_port, 65000);
  // This host holds one slot of the two it may have and the counter still shows free slots, so the
  // refusal comes from the ports themselves being taken.
  EXPECT_EQ(ipmasq_mapping_add(mod, 6, kHost, 3, kMasq, 0, IPMASQ_F_INTPORT_OPEN, nullptr), nullptr)
      << "the search passes 65001-65003 and finds the range full";
  EXPECT_EQ(count_lines("ipmasq_mapping_add: out of ports for TCP (1 times)"), 1u);
  // Another protocol, or the port once the entry is gone, is free.
  ASSERT_NE(ipmasq_mapping_add(mod, 17, kHost, 1, kMasq, 65003, 0, nullptr), nullptr);
  // Dropping the entry frees its port: the request refused above with the same arguments now
  // succeeds.
  ipmasq_put(sym);
  ipmasqmapping* now = ipmasq_mapping_add(mod, 6, kHost, 1, kMasq, 65003, 0, nullptr);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->masq_port, 65003);
}

// A gateway's "same public port" child (an H.245 or SIP listener asked on
// public P) never gets a port another host holds: not an open mapping's,
// nor a symmetric TCP connection's; its own host's port it does get.
TEST_F(NatTest, SamePublicPortChildNeverTakesAnotherHostsPort) {
  const be32 other = ip(192, 168, 178, 40);
  ASSERT_NE(ipmasq_mapping_add(mod, 6, other, 1720, kMasq, 1720, 0, nullptr), nullptr);
  ipmasqentry* sym = ipmasq_new_simple(mod, 6, other, 40000, kRemote, 80, nullptr);
  ASSERT_NE(sym, nullptr);
  ASSERT_TRUE(sym->flags.load() & IPMASQ_F_SYMMETRIC);
  const u32 listen = IPMASQ_F_RPORT_OPEN | IPMASQ_F_LISTEN | IPMASQ_F_INBOUND;
  // Covers both kinds of holder: 1720 belongs to the other host's open mapping, the second port to
  // its symmetric connection.
  for (const u16 p : {u16(1720), sym->wire_masq_port})
    EXPECT_EQ(ipmasq_new(mod, 6, kHost, p, kRemote, 0, be32{}, p, listen, nullptr), nullptr) << p;
  // Nobody holds 1721, so the same kind of request is granted with the public port it asked for.
  ipmasqentry* own = ipmasq_new(mod, 6, kHost, 1721, kRemote, 0, be32{}, 1721, listen, nullptr);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->wire_masq_port, 1721);
  ipmasq_put(own);
  ipmasq_put(sym);
}

// One host holds at most half of a manager's slots: the others still find
// ports when it asks for more; a slot it gives back it may take again.
TEST_F(NatTest, OneHostHoldsAtMostHalfOfAManager) {
  ASSERT_EQ(dp_ipmasq_set_portrange(dp, 4), 0);
  const be32 other = ip(192, 168, 178, 40);
  std::vector<ipmasqmapping*> mine;
  for (u16 p = 1; p <= 2; p++) {
    mine.push_back(ipmasq_mapping_add(mod, 17, kHost, p, kMasq, 0, IPMASQ_F_INTPORT_OPEN, nullptr));
    ASSERT_NE(mine.back(), nullptr);
  }
  EXPECT_EQ(ipmasq_mapping_add(mod, 17, kHost, 3, kMasq, 0, IPMASQ_F_INTPORT_OPEN, nullptr), nullptr);
  // Two UDP slots are still free here, so the counter shows that the host's share, not an empty
  // manager, caused the refusal.
  EXPECT_EQ(st->share_refused, 1u);
  EXPECT_EQ(st->portmng[1].freeports, 2u);
  // The other host takes the last two slots, which leaves the UDP manager empty.
  for (u16 p = 1; p <= 2; p++)
    ASSERT_NE(ipmasq_mapping_add(mod, 17, other, p, kMasq, 0, IPMASQ_F_INTPORT_OPEN, nullptr), nullptr);
  EXPECT_NE(ipmasq_mapping_add(mod, 6, kHost, 3, kMasq, 0, IPMASQ_F_INTPORT_OPEN, nullptr), nullptr)
      << "each manager counts apart";
  {
    // The function called works on the tables without locking, so the test has to hold the
    // instance's lock.
    SpinLockBh g(&mod->lock);
    ipmasq_mapping_free_nolock(mine[0]);
  }
  // The freed mapping returned its slot to the manager and lowered the host's own count from 2 to
  // 1; both are needed for this request to succeed.
  EXPECT_NE(ipmasq_mapping_add(mod, 17, kHost, 3, kMasq, 0, IPMASQ_F_INTPORT_OPEN, nullptr), nullptr);
}

}  // namespace
}  // namespace nattest
