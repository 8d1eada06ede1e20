// The IPv6 PCP proxy: entry checks by table, MAP records of every kind with
// their counters, lifetimes on the virtual clock, port-set runs, filters
// and admission, address and prefix changes, open-port notices and the
// /proc views, driven through dp_pcp66_request.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "ipv6/pcp66_testing.h"
#include "nat/libpcp.h"
#include "nat/pcp44.h"
#include "nat/pcp_nl.h"

namespace {

using namespace ip6cttest;
using namespace pcp66test;

// Each entry check answers with its code and makes nothing; what passes is
// granted.
TEST_F(Pcp66, EntryChecksByTable) {
  char longdesc[] = "long";
  struct Case {
    const char* what;
    u8 opcode, protocol;
    u16 iport;
    u16 portset;
    u32 lifetime;
    u32 nfilters;
    u8 prefixlen;
    u8 result;
  } const cases[] = {
      {"TCP port 0 without count", 1, 6, 0, 0, 60, 0, 0, 3},
      {"TCP every port", 1, 6, 0, 65535, 60, 0, 0, 0},
      {"UDP run past 65535", 1, 17, 65000, 537, 60, 0, 0, 3},
      {"UDP run ending at 65535", 1, 17, 65000, 536, 60, 0, 0, 0},
      {"ICMPv6 echo reply", 1, 58, 129, 0, 60, 0, 0, 9},
      {"ICMPv6 echo request", 1, 58, 128, 0, 60, 0, 0, 0},
      {"ICMP", 1, 1, 0, 0, 60, 0, 0, 9},
      {"GRE with a port", 1, 47, 1, 0, 60, 0, 0, 3},
      {"every protocol with a port", 1, 0, 80, 0, 60, 0, 0, 3},
      {"opcode 3", 3, 6, 80, 0, 60, 0, 0, 4},
      {"PEER with a filter", 2, 6, 80, 0, 60, 1, 0, 3},
      {"PEER with a prefix", 2, 0, 0, 0, 60, 0, 60, 3},
      {"PEER with a port set", 2, 6, 80, 4, 60, 0, 0, 3},
      {"MAP delete with filters", 1, 6, 80, 0, 0, 1, 0, 3},
      {"prefix length 65", 1, 0, 0, 0, 60, 0, 65, 3},
      {"prefix of TCP", 1, 6, 0, 65535, 60, 0, 60, 3},
      {"five filters", 1, 6, 80, 0, 60, 5, 0, 13},
  };
  for (const Case& c : cases) {
    pcp_item_cfg r = map(c.protocol, c.iport, c.lifetime);
    r.opcode = c.opcode;
    r.portset_count = c.portset;
    r.prefixlen = c.prefixlen;
    for (u32 i = 0; i < c.nfilters; i++) filter(&r, wan(10 + i), 128, 0);
    EXPECT_EQ(ask(&r), 1) << c.what;
    EXPECT_EQ(r.result, c.result) << c.what;
    EXPECT_EQ(ctx->pcp66_count, c.result ? 0u : 1u) << c.what;
    pcp66_flush(mod);
  }
  // TCP every port is an exposed record of TCP alone, 256 ports wanted.
  pcp_item_cfg all = map(6, 0, 60);
  all.portset_count = 65535;
  ASSERT_EQ(ask(&all), 1);
  const pcp66* m = record(PCP66_KIND_EXPOSED, 6, lan(1), 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->portset_wanted, 256);

  // Fields no record can carry; a filter prefix beyond 128 bits.
  struct Bad {
    const char* what;
    void (*spoil)(pcp_item_cfg*, char*);
    u8 result;
  } const bad[] = {
      {"description over 1016 bytes",
       [](pcp_item_cfg* r, char* d) {
         r->description = d;
         r->desc_len = 5000;
       },
       3},
      {"filter count 1000", [](pcp_item_cfg* r, char*) { r->nfilters = 1000; }, 13},
      {"filter prefix 129",
       [](pcp_item_cfg* r, char*) {
         r->nfilters = 1;
         r->filters[0].prefixlen = 129;
       },
       3},
  };
  for (const Bad& b : bad) {
    pcp_item_cfg r = map(6, 81, 60);
    b.spoil(&r, longdesc);
    EXPECT_EQ(ask(&r), 1) << b.what;
    EXPECT_EQ(r.result, b.result) << b.what;
    EXPECT_EQ(record(PCP66_KIND_ENDPOINT, 6, lan(1), 81), nullptr) << b.what;
  }
}

// THIRD_PARTY naming another host than the sender is not authorised and
// makes nothing; naming the sender itself is taken.
TEST_F(Pcp66, ThirdPartyOnlyForTheSenderItself) {
  struct Case {
    u32 third;
    u8 result;
  } const cases[] = {{2, 2}, {1, 0}};
  for (const Case& c : cases) {
    pcp_item_cfg r = map(6, 80, 60);
    r.flags |= PCP_REQ_F_THIRD_PARTY;
    memcpy(r.third_party_addr, lan(c.third).b, 16);
    ASSERT_EQ(ask(&r), 1);
    EXPECT_EQ(r.result, c.result) << c.third;
    EXPECT_EQ(endpoint(6, lan(c.third), 80) != nullptr, c.result == 0) << c.third;
  }
}

// Granted at most 120 s, renewed without a notice, reported gone once on
// expiry, then nothing is left; the counter view follows.
TEST_F(Pcp66, LifetimeNoticesAndCounters) {
  EXPECT_EQ(show("pcpmapcnt"), "");
  pcp_item_cfg r = map(6, 8080, 3600);
  ASSERT_EQ(ask(&r), 1);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.lifetime, 120u);
  EXPECT_EQ(memcmp(r.ext_addr, lan(1).b, 16), 0);
  EXPECT_EQ(r.ext_port, 8080);
  EXPECT_EQ(show("pcpmapcnt"), "new_local                     : 1\n");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, 0u);
  ct_intern* ci = endpoint(6, lan(1), 8080);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->state, 'M');

  platform::advance(60000);
  pcp_item_cfg again = map(6, 8080, 100);
  ASSERT_EQ(ask(&again), 1);
  EXPECT_EQ(again.lifetime, 100u);
  EXPECT_EQ(cnt("renew_ok"), 1u);
  EXPECT_EQ(notices.size(), 1u) << "renewing reports nothing";

  platform::advance(101000);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].kind, 2u);
  EXPECT_EQ(ctx->pcp66_count, 0u);
  EXPECT_EQ(endpoint(6, lan(1), 8080), nullptr);
  pcp66_flush(mod);
  EXPECT_EQ(notices.size(), 2u) << "gone once";
  EXPECT_TRUE(g_answers.empty()) << "no answer on expiry";
}

// A same-nonce delete answers 0/0 and reports gone; another nonce gets the
// mapped endpoint with 2R + 1 while R is below 10.
TEST_F(Pcp66, RenewalDeleteAndOtherNonce) {
  pcp_item_cfg r = map(17, 5000, 120);
  ASSERT_EQ(ask(&r), 1);
  platform::advance(116000);
  pcp_item_cfg other = map(17, 5000, 120, 2, 2);
  other.flags |= PCP_REQ_F_THIRD_PARTY;
  memcpy(other.third_party_addr, lan(1).b, 16);
  memcpy(other.client_addr, lan(1).b, 16);
  ASSERT_EQ(ask(&other), 1);
  EXPECT_EQ(other.result, 0);
  EXPECT_EQ(other.lifetime, 9u);
  EXPECT_EQ(other.ext_port, 5000);
  EXPECT_EQ(cnt("nonce_neq_ok"), 1u);

  pcp_item_cfg del = map(17, 5000, 0);
  ASSERT_EQ(ask(&del), 1);
  EXPECT_EQ(del.result, 0);
  EXPECT_EQ(del.lifetime, 0u);
  EXPECT_EQ(cnt("delete_ok"), 1u);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].kind, 2u);
  EXPECT_EQ(ctx->pcp66_count, 0u);
  EXPECT_EQ(endpoint(17, lan(1), 5000), nullptr);

  pcp_item_cfg none = map(17, 5000, 0);
  ASSERT_EQ(ask(&none), 1);
  EXPECT_EQ(none.result, 0);
  EXPECT_EQ(cnt("new_delete"), 1u);
}

// A forward rule opens the endpoint already: for ever, nothing made.
TEST_F(Pcp66, ForwardRuleEndpointIsAnsweredForEver) {
  ASSERT_EQ(set_rules(lan(1), forward_set(false, false, {}, {{6, 80, 80}})), 0);
  pcp_item_cfg r = map(6, 80, 60);
  ASSERT_EQ(ask(&r), 1);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.lifetime, 0xFFFFFFFFu);
  EXPECT_EQ(ctx->pcp66_count, 0u);
  EXPECT_TRUE(notices.empty());
}

// Runs: 300 ports make 256 'M' endpoints; a port inside the run answers
// that run's port and what is left of it; a run meeting another MAP's
// endpoint stops there and grants only what it made.
TEST_F(Pcp66, PortSetRuns) {
  pcp_item_cfg r = map(17, 10000, 60);
  r.portset_count = 300;
  ASSERT_EQ(ask(&r), 1);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.portset_count, 256);
  EXPECT_EQ(r.portset_first, 10000);
  for (u16 p : {10000, 10128, 10255}) {
    ct_intern* ci = endpoint(17, lan(1), p);
    ASSERT_NE(ci, nullptr) << p;
    EXPECT_EQ(ci->state, 'M') << p;
    EXPECT_EQ(ci->portset_size, 256) << p;
  }
  EXPECT_EQ(endpoint(17, lan(1), 10256), nullptr);
  EXPECT_EQ(interns(), 256);

  pcp_item_cfg inside = map(17, 10200, 60, 9);
  ASSERT_EQ(ask(&inside), 1);
  EXPECT_EQ(inside.result, 0);
  EXPECT_EQ(inside.ext_port, 10200);
  EXPECT_EQ(inside.portset_count, 56);
  EXPECT_EQ(cnt("new_other_ok"), 1u);

  pcp_item_cfg below = map(17, 9990, 60, 3);
  below.portset_count = 20;
  ASSERT_EQ(ask(&below), 1);
  EXPECT_EQ(below.result, 0);
  EXPECT_EQ(below.portset_count, 10);
  EXPECT_EQ(endpoint(17, lan(1), 9999)->portset_size, 10);
}

// A run whose record cannot be had or whose filters fail goes whole; the
// 1025th record is refused NO_RESOURCES.
TEST_F(Pcp66, FailedRunsLeaveNothing) {
  pcp_item_cfg r = map(17, 20000, 60);
  r.portset_count = 10;
  for (u32 i = 0; i < 4; i++) filter(&r, wan(i + 1), 128, 0);
  r.filters[3].prefixlen = 64;
  r.nfilters = 5;  // four slots are the record's: a fifth is refused
  ASSERT_EQ(ask(&r), 1);
  EXPECT_EQ(r.result, 13);
  EXPECT_EQ(interns(), 0);

  for (u32 i = 0; i < PCP66_MAX_RECORDS; i++) {
    pcp_item_cfg m = map(6, u16(1000 + i), 60);
    ASSERT_EQ(ask(&m), 1);
    ASSERT_EQ(m.result, 0) << i;
  }
  pcp_item_cfg over = map(17, 30000, 60);
  over.portset_count = 8;
  ASSERT_EQ(ask(&over), 1);
  EXPECT_EQ(over.result, 8);
  EXPECT_EQ(cnt("new_no_resources"), 1u);
  EXPECT_EQ(interns(), PCP66_MAX_RECORDS);
}

// Prefix MAPs must lie inside, and be longer than, the delegated prefix.
TEST_F(Pcp66, PrefixInsideTheDelegatedPrefix) {
  struct Case {
    u8 plen;
    u8 result;
  } const cases[] = {{56, 11}, {48, 11}, {60, 0}};
  for (const Case& c : cases) {
    pcp_item_cfg r = map(0, 0, 60);
    r.prefixlen = c.plen;
    ASSERT_EQ(ask(&r), 1);
    EXPECT_EQ(r.result, c.result) << int(c.plen);
  }
  EXPECT_EQ(cnt("new_illegal_prefix"), 2u);
  // The prefix admits any of its addresses, for any protocol.
  Addr in = lan(1), out = lan(1);
  in.b[7] = 0x0f;
  out.b[7] = 0x10;
  EXPECT_EQ(pcp66_forward_allowed(ctx, 17, in.b, wan(3).b, 4000), 1);
  EXPECT_EQ(pcp66_forward_allowed(ctx, 17, out.b, wan(3).b, 4000), 0);
  EXPECT_EQ(dp_pcp66_forward_for_internal_exists(dp, 6, in.b, 1), 1);
  pcp_item_cfg host = map(6, 80, 60, 1, 7);
  memcpy(host.client_addr, wan(7).b, 16);
  ASSERT_EQ(ask(&host), 1);
  EXPECT_EQ(host.result, 11) << "not the pipe's own";
  EXPECT_EQ(cnt("new_wrong_prefix"), 1u);
}

// Filters: a fifth distinct one is refused and four stay; prefix length 0
// clears them and bumps the version; an exposed host admits only remotes
// its filters name, and an endpoint the same on the receive path.
TEST_F(Pcp66, FiltersAndAdmission) {
  pcp_item_cfg r = map(0, 0, 60);
  for (u32 i = 0; i < 4; i++) filter(&r, wan(i + 1), 128, 0);
  r.filters[3].prefixlen = 96;
  r.filters[3].remote_port = 443;
  ASSERT_EQ(ask(&r), 1);
  ASSERT_EQ(r.result, 0);
  pcp66* m = record(PCP66_KIND_EXPOSED, 0, lan(1), 0);
  ASSERT_NE(m, nullptr);
  const u32 v0 = m->filter_version;

  pcp_item_cfg fifth = map(0, 0, 60);
  filter(&fifth, wan(1), 128, 0);  // present: ignored
  filter(&fifth, wan(9), 128, 0);
  ASSERT_EQ(ask(&fifth), 1);
  EXPECT_EQ(fifth.result, 13);
  EXPECT_EQ(cnt("renew_filter_fail"), 1u);
  EXPECT_EQ(m->filter_count, 4u);

  struct Admit {
    u32 remote;
    u16 port;
    int allowed;
  } const admits[] = {{1, 1, 1}, {2, 9, 1}, {9, 1, 0}, {0x1234, 443, 1}, {0x1234, 80, 0}};
  for (const Admit& a : admits)
    EXPECT_EQ(pcp66_forward_allowed(ctx, 6, lan(1).b, wan(a.remote).b, a.port), a.allowed) << a.remote;

  pcp_item_cfg wipe = map(0, 0, 60);
  filter(&wipe, wan(0), 0, 0);
  ASSERT_EQ(ask(&wipe), 1);
  EXPECT_EQ(wipe.result, 0);
  EXPECT_EQ(m->filter_count, 0u);
  EXPECT_EQ(m->filter_version, v0 + 1);
  EXPECT_EQ(pcp66_forward_allowed(ctx, 6, lan(1).b, wan(9).b, 1), 1);

  // An endpoint MAP's filters on the receive path.
  pcp_item_cfg ep = map(6, 8080, 60, 1, 2);
  filter(&ep, wan(5), 128, 0);
  ASSERT_EQ(ask(&ep), 1);
  clear();
  from_wan(v6(wan(6), lan(2), 6, tcp(4000, 8080, 0x02)));
  EXPECT_EQ(to_host(), 0u);
  from_wan(v6(wan(5), lan(2), 6, tcp(4000, 8080, 0x02)));
  EXPECT_EQ(to_host(), 1u);
}

// A delegated-prefix change ends the records of the router's own address
// with an answer 7/0 and keeps the LAN hosts'.
TEST_F(Pcp66, PrefixChangeEndsTheRoutersOwnRecords) {
  pcp_item_cfg own = map(6, 443, 60);
  own.flags |= PCP_REQ_F_ROUTER;
  ASSERT_EQ(ask(&own), 1);
  ASSERT_EQ(own.result, 0);
  pcp_item_cfg host = map(6, 443, 60);
  ASSERT_EQ(ask(&host), 1);
  ASSERT_EQ(ctx->pcp66_count, 2u);
  u8 pfx[16] = {0xfd, 0, 0, 0, 0, 0, 0x01};
  dp_set_ipv6_pd_prefix(dp, pfx, 56);
  ASSERT_EQ(g_answers.size(), 1u);
  EXPECT_EQ(g_answers[0].result, 7);
  EXPECT_EQ(g_answers[0].lifetime, 0u);
  EXPECT_EQ(g_answers[0].internal_port, 443);
  EXPECT_EQ(record(PCP66_KIND_ENDPOINT, 6, kGua, 443), nullptr);
  EXPECT_NE(record(PCP66_KIND_ENDPOINT, 6, lan(1), 443), nullptr);
}

// The query lists every active MAP as kind 3; the views print exactly.
TEST_F(Pcp66, QueryAndViews) {
  pcp_item_cfg r = map(17, 5000, 60);
  r.portset_count = 10;
  static char desc[] = "game";
  r.description = desc;
  r.desc_len = 4;
  filter(&r, wan(5), 128, 53);
  ASSERT_EQ(ask(&r), 1);
  notices.clear();
  ASSERT_EQ(dp_openport_v6_query(dp), 0);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, 3u);
  EXPECT_EQ(notices[0].iport_end, 5009);
  EXPECT_EQ(notices[0].eport_end, 5009);
  u8 target[OPENPORT6_NOTICE_LEN];
  openport6_notice_to_target(&notices[0], target);
  EXPECT_EQ(get_be16(target + 52), 5000);
  EXPECT_EQ(get_be32(target + 64), 1u);
  EXPECT_EQ(target[68 + 16], 128);

  const std::string item = pcpitemtype2str(1);
  EXPECT_EQ(show("openports"), item + " UDP fd00::1 5000-5009 fd00::1 5000-5009 \"game\"\n"
                                      "  allow-only-from 2001:db8::5/128:53\n");
  EXPECT_EQ(show("pcp66"),
            "MAP  UDP [fd00::1]:5000 [fd00::1]:5000 use 1, lifetime 60 secs, expire in 60 secs\n"
            "     wanted [::]:0\n"
            "     uniqid 5\n"
            "     nonce 010101010101010101010101\n"
            "     desc \"game\"\n"
            "     filter version 0\n"
            "     <= [2001:db8::5]/128 port 53\n"
            "     port set: 10\n"
            "     wanted_lifetime 60 lifetime 60\n"
            "     pid 77 caddr [fd00::1]\n");
  EXPECT_EQ(show("pcpserver"), "");
  EXPECT_EQ(show("pcpinfo"), "");
  EXPECT_EQ(show("pcpitems"), "");
  EXPECT_EQ(show("pcppeercnt"), "");
}

// The record's fields lie in their documented order.
TEST(Pcp66Layout, FieldsInTheirDocumentedOrder) {
#define AT(f) {#f, offsetof(pcp66, f)}
  struct Field {
    const char* name;
    size_t at;
  } const order[] = {
      AT(instance),       AT(ctx),         AT(next),           AT(intern),       AT(extern_),       AT(pid),
      AT(uniqid),         AT(caddr),       AT(protocol),       AT(cfgflags),     AT(stflags),       AT(origin),
      AT(prefixlen),      AT(use),         AT(kind),           AT(nonce),        AT(desc),          AT(desc_len),
      AT(iaddr),          AT(wanted_eaddr), AT(raddr),         AT(eaddr),        AT(iport),         AT(wanted_eport),
      AT(rport),          AT(eport),       AT(filter_version), AT(filter_count), AT(filters),       AT(portset_wanted),
      AT(portset_count),  AT(portset_first), AT(wanted_lifetime), AT(lifetime),  AT(expiry),        AT(timer),
      AT(lock),           AT(item),        AT(ifnr),
  };
#undef AT
  for (size_t i = 1; i < sizeof order / sizeof order[0]; i++)
    EXPECT_LT(order[i - 1].at, order[i].at) << order[i - 1].name << " before " << order[i].name;
}

}  // namespace
