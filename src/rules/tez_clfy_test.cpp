// Classifier rule texts: what each keyword stores, normalisation, the
// printed form, and the shared tables.
#include "platform/slab.h"
#include "rules/tez_clfy_testing.h"

namespace clfytest {
namespace {

using ClfyParse = ClfyTest;

struct FlagCase {
  const char* text;
  u32 flags;
  const char* printed;  // depth -1
};

TEST_F(ClfyParse, TextsGiveFlagsAndPrintedForm) {
  const FlagCase cases[] = {
      {"any", 0, ""},
      {"dev eth0", 0x1, " dev eth0"},
      {"brdev=br0 ethport lan1", 0x4, " brdev br0"},
      {"localmark sip,rtp", 0x10, " localmark sip,rtp"},
      {"eth.proto 0x86dd", 0x20, " eth.proto 0x86dd"},
      {"eth.source 02:11:22:33:44:55", 0x100, " eth.source 02:11:22:33:44:55"},
      {"eth.sourceoui 00:1a:2b", 0x400, " eth.sourceoui 00:1a:2b"},
      {"eth.dest 02:00:00:00:00:01 eth.destoui 02:00:00", 0xa00, " eth.dest 02:00:00:00:00:01"},
      {"vlan.id 7,100-200 vlan.prio 5", 0x3000, " vlan.id 7,100-200 vlan.prio 5"},
      {"ip.version 6", 0x10000, " ip.version 6"},
      {"ip.proto=tcp", 0x20000, " ip.proto TCP"},
      {"ip.protocol = p200", 0x20000, " ip.proto P200"},
      {"ip.tos 0xb8", 0x40000, " ip.tos 0xb8/0xfc"},
      {"ip.tos 0x20 0xe0", 0x40000, " ip.tos 0x20/0xe0"},
      {"ip.len >= 1000", 0x1000000, " ip.len >= 1000"},
      {"ip.saddr 10.1.2.3/16", 0x80020, " eth.proto 0x0800 ip.saddr 10.1.0.0 255.255.0.0"},
      {"ip.dest 2001:db8::/32", 0x100020, " eth.proto 0x86dd ip.daddr 2001:db8::/32"},
      {"ip.saddr 0.0.0.0/0 udp.dport 53", 0x420000, " ip.proto UDP udp.dport 53"},
      {"tcp.sport <1024 tcp.dport != 80", 0x620000, " ip.proto TCP tcp.sport < 1024 tcp.dport != 80"},
      {"tcp.flags 0x12/0x1012", 0x8020000, " ip.proto TCP tcp.flags 0x012/0x012"},
      {"tcp.flags 2", 0x8020000, " ip.proto TCP tcp.flags 0x002/0xfff"},
      {"icmp.type 128", 0x4000000, " icmp.type 128"},
      {"packetmatch *GET*", 0x2000000, " packetmatch *GET*"},
      {"udp.sport 0-65535", 0x220000, " ip.proto UDP udp.sport 0-65535"},
  };
  for (const FlagCase& c : cases) {
    tez_clfy* r = parse(c.text);
    ASSERT_NE(r, nullptr) << c.text;
    EXPECT_EQ(r->checkflags, c.flags) << c.text;
    EXPECT_EQ(text(r), c.printed) << c.text;
  }
}

TEST_F(ClfyParse, RefusedTexts) {
  // The keyword and its blank take 12 characters, so this text has 262. Its first 255 characters
  // are accepted at the end of the test, which puts the length limit between the two.
  const std::string too_long = "packetmatch " + std::string(250, 'a');
  const char* cases[] = {
      "ip.version 5",          "tcp.dport 1:2",      "ip.saddr 2001:db8::/200", "ip.daddr ::/129",
      "bogus 1",               "ip.proto nosuch",    "udp.dport",               "udp.dport 53,",
      "ip.tos 1/",             "dev",                "ethsrctab",               "packetmatch",
      "dhcpoption 60",         "dhcpoption 60 x",    "dhcpheader nosuch x tab", "dhcpoption 61/1/1 x tab",
      too_long.c_str(),
  };
  for (const char* t : cases) {
    // The pointer starts with a value that is not null. Only then does the check below prove that
    // a failed parse clears it.
    tez_clfy* r = reinterpret_cast<tez_clfy*>(1);
    EXPECT_EQ(tez_clfy_parse(t, &r), -1) << t;
    EXPECT_EQ(r, nullptr) << t;
  }
  EXPECT_NE(parse(std::string(too_long, 0, 255).c_str()), nullptr);
}

TEST_F(ClfyParse, FieldsOfTheExamples) {
  tez_clfy* r = parse("ip.proto udp udp.dport 67-68,546");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ipproto, 17);
  // The list keeps the order of the text and mixes kinds: 67-68 is a range using both bounds, 546
  // an equality using only the lower one.
  ASSERT_EQ(r->ndport, 2);
  EXPECT_EQ(r->dport[0].op, TEZ_CLFY_OP_RANGE);
  EXPECT_EQ(r->dport[0].low, 67);
  EXPECT_EQ(r->dport[0].high, 68);
  EXPECT_EQ(r->dport[1].op, TEZ_CLFY_OP_EQ);
  EXPECT_EQ(r->dport[1].low, 546);

  r = parse("udp.dport 53 ip.daddr 192.168.10.1");
  ASSERT_NE(r, nullptr);
  // The text names a port and an address, but four checks result: protocol, port, destination, and
  // the IPv4 type that follows from the address.
  EXPECT_EQ(r->checkflags, 0x20000u | 0x400000u | 0x100000u | 0x20u);
  EXPECT_EQ(r->ethproto, 0x0800);

  r = parse("ip.tos 0x20/0xe0");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->tos, 0x20);
  EXPECT_EQ(r->tosmask, 0xe0);

  // Only an address tells the family: the type stays as it was given.
  r = parse("eth.proto 0x8864 udp.dport 53");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ethproto, 0x8864);
  r = parse("udp.dport 53");
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->checkflags & TEZ_CLFY_ETHPROTO);

  r = parse("dev eth1 brdev nosuch");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->devindex, 3);
  // An unknown device is no parse error. The rule keeps the name with index -1 and can take an
  // index when the device appears.
  EXPECT_EQ(r->brdevindex, -1);
  r = parse("dev averyveryverylongname1");
  ASSERT_NE(r, nullptr);
  // Device names are cut to 16 characters without an error.
  EXPECT_STREQ(r->devname, "averyveryverylon");
}

struct ListCase {
  const char* text;
  std::vector<tez_clfy_u16match> want;
};

TEST_F(ClfyParse, MatchListsAreNormalisedAndPruned) {
  // Ranges that touch a limit become a simpler operator: 0-4095 is "at most 4095", 100-65535 is
  // "at least 100". An upper end of 0 counts as not given, so 7-0 is just 7, and 9-3 is turned
  // round. An entry covered by another is dropped, as 80 is by 1-1024, but overlapping ranges stay
  // apart and 4 beside !=4 stays too. Numbers follow C notation, so 010 is 8.
  const ListCase cases[] = {
      {"vlan.id 0-4095", {{TEZ_CLFY_OP_LE, 4095, 0}}},
      {"vlan.id 7-0", {{TEZ_CLFY_OP_EQ, 7, 0}}},
      {"vlan.id 9-3", {{TEZ_CLFY_OP_RANGE, 3, 9}}},
      {"vlan.id 5 - 5", {{TEZ_CLFY_OP_EQ, 5, 0}}},
      {"vlan.id 100-65535", {{TEZ_CLFY_OP_GE, 100, 0}}},
      {"vlan.id 0-65535", {{TEZ_CLFY_OP_NONE, 0, 0}}},
      {"vlan.id 0-0", {{TEZ_CLFY_OP_NONE, 0, 0}}},
      {"vlan.id 80,80,1-1024", {{TEZ_CLFY_OP_RANGE, 1, 1024}}},
      {"vlan.id 5,<10,>=20,30", {{TEZ_CLFY_OP_LT, 10, 0}, {TEZ_CLFY_OP_GE, 20, 0}}},
      {"vlan.id 3,!=4,7", {{TEZ_CLFY_OP_NE, 4, 0}}},
      {"vlan.id 4,!=4", {{TEZ_CLFY_OP_EQ, 4, 0}, {TEZ_CLFY_OP_NE, 4, 0}}},
      {"vlan.id 10-20,15-30,<0", {{TEZ_CLFY_OP_RANGE, 10, 20}, {TEZ_CLFY_OP_RANGE, 15, 30}}},
      {"vlan.id 0x10,010,==9,<>1,<= 2,> 3", {{TEZ_CLFY_OP_NE, 1, 0}, {TEZ_CLFY_OP_LE, 2, 0}}},
      {"vlan.id 0x10,010,==9", {{TEZ_CLFY_OP_EQ, 16, 0}, {TEZ_CLFY_OP_EQ, 8, 0}, {TEZ_CLFY_OP_EQ, 9, 0}}},
  };
  for (const ListCase& c : cases) {
    tez_clfy* r = parse(c.text);
    ASSERT_NE(r, nullptr) << c.text;
    // The size is checked first, and a mismatch ends the test, because the loop would otherwise
    // read entries the rule does not have.
    ASSERT_EQ(r->nvlanid, c.want.size()) << c.text;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(r->vlanid[i].op, c.want[i].op) << c.text << " #" << i;
      EXPECT_EQ(r->vlanid[i].low, c.want[i].low) << c.text << " #" << i;
      EXPECT_EQ(r->vlanid[i].high, c.want[i].high) << c.text << " #" << i;
    }
  }
  tez_clfy* r = parse("udp.sport 0-65535");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->nsport, 1);
  // A range over everything still leaves one entry, of the kind that compares nothing. The rule
  // thus keeps its port check.
  EXPECT_EQ(r->sport[0].op, TEZ_CLFY_OP_NONE);
  r = parse("ip.len 1500-0");
  ASSERT_NE(r, nullptr);
  // The single length condition is normalised in the same way as the lists: 1500-0 becomes
  // equality with 1500.
  EXPECT_EQ(r->iplen.op, TEZ_CLFY_OP_EQ);
}

TEST_F(ClfyParse, PrintedWithDepthActionAndClass) {
  tez_clfy* r = parse("dev eth0 udp.dport 53");
  ASSERT_NE(r, nullptr);
  r->classvalue = 11;
  // A depth of 0 or more adds the level, an indent that grows with it, and the class. The default
  // form used further down shows none of these.
  EXPECT_EQ(text(r, 2), "  2:       dev eth0 ip.proto UDP udp.dport 53 => 11");
  EXPECT_EQ(text(r, 0), "  0: dev eth0 ip.proto UDP udp.dport 53 => 11");
  const int a = tez_clfy_register_action("prio", nullptr, nullptr);
  r->action = a;
  EXPECT_EQ(text(r), " dev eth0 ip.proto UDP udp.dport 53") << "not in a set: no action shown";
  // The action name is printed only for a rule that belongs to a set, so a bare set on the stack
  // is enough to bring it out.
  tez_clfy_set s{};
  r->set = &s;
  EXPECT_EQ(text(r), " dev eth0 ip.proto UDP udp.dport 53 (prio)");
  // The next number has not been registered. An unknown action is left out of the text and does no
  // harm to the rest.
  r->action = a + 1;
  EXPECT_EQ(text(r), " dev eth0 ip.proto UDP udp.dport 53");
  // The set is local to this test while the rule was made through the fixture, so the rule must
  // not keep pointing to it.
  r->set = nullptr;
  char small[12];
  // Twelve bytes hold eleven characters and the closing zero. Longer output is cut there and still
  // ends properly.
  EXPECT_STREQ(tez_clfy_as_string(-1, r, small, sizeof small), " dev eth0 i");
}

TEST_F(ClfyParse, DhcpConditionsPrintAndAddThePortCheck) {
  tez_clfy* r = parse("dhcpoption 60 MSFT* voip");
  ASSERT_NE(r, nullptr);
  // The three bits are the protocol, the destination port and the DHCP condition. The text gave
  // only the last; the first two confine the costly option search to UDP packets for port 67.
  EXPECT_EQ(r->checkflags & 0xc20000u, 0xc20000u);
  EXPECT_EQ(text(r), " ip.proto UDP udp.dport 67 dhcpoption 60 MSFT* voip");
  r = parse("dhcpoption 125/0xde9/4 box* voip");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(text(r), " ip.proto UDP udp.dport 67 dhcpoption 125/0xde9/4 box* voip");
  r = parse("dhcpheader chaddr 02:11:* phones");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(text(r), " ip.proto UDP udp.dport 67 dhcpheader chaddr 02:11:* phones");
}

TEST_F(ClfyParse, CloneIsDeepWithNewId) {
  // The rule uses as many separately stored parts as possible, so that a copy which shares one of
  // them with the original shows up in the pointer checks.
  tez_clfy* r = parse("localmark sip vlan.id 7 tcp.sport 1,2 tcp.dport 3 packetmatch x* dhcpoption 60 a* t");
  ASSERT_NE(r, nullptr);
  tez_clfy* c = tez_clfy_clone(r);
  ASSERT_NE(c, nullptr);
  rules.push_back(c);
  EXPECT_NE(c->id, r->id);
  EXPECT_EQ(text(c), text(r));
  EXPECT_NE(c->sport, r->sport);
  EXPECT_NE(c->packetmatch, r->packetmatch);
  EXPECT_NE(c->dhcp, r->dhcp);
  // All fields compare equal although the ids differ, so the id is not part of the comparison.
  EXPECT_EQ(tez_clfy_cmp(c, r, ~0u), 0);
  // Every copy step can fail: nothing is left behind.
  for (int n = 1; n <= 7; ++n) {
    platform::alloc_fail_nth(n);
    tez_clfy* f = tez_clfy_clone(r);
    platform::alloc_fail_nth(0);
    // A clone that succeeds against expectation is still handed to the fixture's list, so a failed
    // check does not also leave a rule without an owner.
    if (f) rules.push_back(f);
    EXPECT_EQ(f, nullptr) << n;
  }
}

TEST_F(ClfyParse, ParseOutOfMemoryFreesTheHalfRule) {
  // Each round fails one allocation later, so the parse stops with more of the rule already built.
  // The caller gets -1 and no rule each time.
  for (int n = 1; n <= 4; ++n) {
    platform::alloc_fail_nth(n);
    tez_clfy* r = nullptr;
    EXPECT_EQ(tez_clfy_parse("localmark sip udp.dport 53 packetmatch a*", &r), -1) << n;
    platform::alloc_fail_nth(0);
    EXPECT_EQ(r, nullptr);
  }
}

// ---------------------------------------------------------------------------
// Tables.

using ClfyTables = ClfyTest;

TEST_F(ClfyTables, RulesShareTablesByName) {
  tez_clfy* a = parse("ethsrctab voip");
  tez_clfy* b = parse("ethsrctab=voip");
  tez_clfy* c = parse("ethsrctab data");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->ethsrctab, b->ethsrctab);
  EXPECT_NE(a->ethsrctab, c->ethsrctab);
  // The address is added through the first rule's pointer and printed through the second rule,
  // which shows one table and not two with equal content.
  ASSERT_EQ(_tez_clfy_ethersrctab_add(a->ethsrctab, kClientMac), 0);
  EXPECT_EQ(text(b), " ethsrctab voip 02:11:22:33:44:55");

  // A long name is kept to 15 characters and still finds its table.
  const char* longname = "averyverylongtablename";
  tez_clfy* d = parse((std::string("ipdsttab ") + longname).c_str());
  tez_clfy* e = parse((std::string("ipdsttab ") + longname).c_str());
  ASSERT_TRUE(d && e);
  EXPECT_EQ(d->dsttab, e->dsttab);
  EXPECT_STREQ(d->dsttab->name, "averyverylongta");
  // Lookup cuts the name just as creation does. Comparing the full name would miss the table and
  // the later add would fill a different one.
  EXPECT_EQ(tez_clfy_ipdsttab_find(longname), d->dsttab);
  EXPECT_EQ(tez_clfy_ipdsttab_add4(longname, cpu_to_be32(0x0A000001)), 0);
  EXPECT_EQ(d->dsttab->count, 1u);
  const size_t before = platform::alloc_live_count();
  // The name has 20 characters, more than are kept. Ten calls must create one table only; without
  // the cut before the search each call would add another.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tez_clfy_ethersrctab_find_or_create("abcdefghijklmnopqrst"),
                                        tez_clfy_ethersrctab_find_or_create("abcdefghijklmnopqrst"));
  EXPECT_EQ(platform::alloc_live_count(), before + 2) << "one table (record and array)";
}

TEST_F(ClfyTables, DestinationTableAddCoverDeleteReset) {
  const u8 v6a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  u8 v6b[16];
  memcpy(v6b, v6a, 16);
  v6b[15] = 2;
  // Reset and delete refuse an unknown name, whereas adding creates the table, as the first add to
  // "srv" does.
  EXPECT_EQ(tez_clfy_ipdsttab_reset("nosuch"), -1);
  EXPECT_EQ(tez_clfy_ipdsttab_del4("nosuch", cpu_to_be32(1)), -1);
  for (u32 i = 1; i <= 9; ++i) ASSERT_EQ(tez_clfy_ipdsttab_add4("srv", cpu_to_be32(0x0A000000 + i)), 0);
  ASSERT_EQ(tez_clfy_ipdsttab_add4("srv", cpu_to_be32(0x0A000003)), 0);
  ASSERT_EQ(tez_clfy_ipdsttab_add6("srv", v6a), 0);
  ipdsttab* t = tez_clfy_ipdsttab_find("srv");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->count, 10u) << "a covered address is not added again";
  EXPECT_EQ(t->capacity, 12u);
  EXPECT_TRUE(tez_clfy_ipdsttab_is_in(t, cpu_to_be32(0x0A000009)));
  EXPECT_FALSE(tez_clfy_ipdsttab_is_in(t, cpu_to_be32(0x0A00000A)));
  EXPECT_TRUE(tez_clfy_ip6dsttab_is_in(t, v6a));
  EXPECT_FALSE(tez_clfy_ip6dsttab_is_in(t, v6b));
  EXPECT_EQ(tez_clfy_ipdsttab_del4("srv", cpu_to_be32(0x0A000001)), 0);
  // The second delete finds nothing and fails, so a caller can tell a removed address from one
  // that was not there.
  EXPECT_EQ(tez_clfy_ipdsttab_del4("srv", cpu_to_be32(0x0A000001)), -1);
  EXPECT_EQ(tez_clfy_ipdsttab_del6("srv", v6b), -1);
  EXPECT_EQ(t->count, 9u);
  be32 first;
  memcpy(&first, t->entry[0].addr, 4);
  EXPECT_EQ(first, cpu_to_be32(0x0A000002)) << "later entries move down";
  tez_clfy* r = parse("ipdsttab srv");
  ASSERT_NE(r, nullptr);
  // The first 40 characters are the name part of 13 and three addresses of 9 each, enough to show
  // the new order after the delete.
  EXPECT_EQ(text(r).substr(0, 40), " ipdsttab srv 10.0.0.2 10.0.0.3 10.0.0.4");
  EXPECT_EQ(tez_clfy_ipdsttab_reset("srv"), 0);
  // Reset empties the table but keeps the record itself, so the pointer and the rule that refers
  // to it remain valid.
  EXPECT_EQ(t->count, 0u);
  EXPECT_FALSE(tez_clfy_ip6dsttab_is_in(t, v6a));
  platform::alloc_fail_nth(1);
  EXPECT_EQ(tez_clfy_ipdsttab_add4("fresh", cpu_to_be32(1)), -1);
  platform::alloc_fail_nth(0);
}

TEST_F(ClfyTables, OwnedMacTableAddDeleteAndGrowthFailure) {
  // This table is held by the test through its pointer, which is why the test frees it itself at
  // the end.
  ethersrctab* t = _tez_clfy_ethersrctab_create("white");
  ASSERT_NE(t, nullptr);
  u8 mac[6] = {2, 0, 0, 0, 0, 0};
  for (u8 i = 0; i < 4; ++i) {
    mac[5] = i;
    ASSERT_EQ(_tez_clfy_ethersrctab_add(t, mac), 0);
  }
  // The address still ends in 3 from the last pass of the loop, so this is a duplicate: success,
  // and the count stays at 4.
  EXPECT_EQ(_tez_clfy_ethersrctab_add(t, mac), 0);
  EXPECT_EQ(t->count, 4u);
  mac[5] = 9;
  // The fifth different address needs a larger array. When that cannot be had, the add fails and
  // the four entries of before must still be found.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(_tez_clfy_ethersrctab_add(t, mac), -1);
  platform::alloc_fail_nth(0);
  EXPECT_FALSE(tez_clfy_ethersrctab_is_in(t, mac));
  mac[5] = 2;
  EXPECT_TRUE(tez_clfy_ethersrctab_is_in(t, mac));
  // Removing the entry ending in 2 leaves a gap before the last one. The entry ending in 3 must
  // still be found once the gap is closed.
  EXPECT_EQ(_tez_clfy_ethersrctab_del(t, mac), 0);
  EXPECT_FALSE(tez_clfy_ethersrctab_is_in(t, mac));
  mac[5] = 3;
  EXPECT_TRUE(tez_clfy_ethersrctab_is_in(t, mac));
  _tez_clfy_ethersrctab_free(t);
}

}  // namespace
}  // namespace clfytest
