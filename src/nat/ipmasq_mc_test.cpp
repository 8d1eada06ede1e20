// The multicast receiver table: the IGMP gateway's operations by table,
// expiry on the virtual clock, the owner's callbacks, the receive path's
// questions, the limits and the failed allocations.
#include "nat/ipmasq_mc.h"

#include <string>
#include <vector>

#include "nat/ipmasq.h"
#include "nat/ipmasq_testing.h"
#include "platform/slab.h"
#include "platform/time.h"

namespace nattest {
namespace {

const be32 kGroup = ip(239, 1, 2, 3);
const be32 kA = ip(203, 0, 113, 1), kB = ip(203, 0, 113, 2), kC = ip(203, 0, 113, 3);

class McTable : public NatTest {
 protected:
  void SetUp() override {
    NatTest::SetUp();
    dp_set_ipmasq_mcast_cbs(dp, on_query, on_added, on_removed, this);
  }
  static void note(void* arg, const char* what, be32 a, bool locked_expected) {
    auto* t = static_cast<McTable*>(arg);
    char s[16];
    ipmasq_addr2str(a, s);
    t->events += std::string(what) + s + " ";
    if (bool(spin_is_locked(&t->mod->lock)) != locked_expected) t->events += "(lock!) ";
  }
  static void on_added(be32 g, void* arg) { note(arg, "+", g, true); }
  static void on_removed(be32 g, void* arg) { note(arg, "-", g, true); }
  static void on_query(be32 q, void* arg) { note(arg, "?", q, false); }

  // The table in short: "group IN(sources) " or "group EX(sources) ".
  std::string groups() {
    std::string out;
    SpinLockBh l(&mod->lock);
    for (const ipmasq_mcgroup* head : st->mcgroups)
      for (const ipmasq_mcgroup* g = head; g; g = g->next) {
        char s[16];
        ipmasq_addr2str(g->group, s);
        out += std::string(s) + (g->filtermode == IPMASQ_MC_INCLUDE ? " IN(" : " EX(");
        for (const ipmasq_mcsource* x = g->sources; x; x = x->next) {
          ipmasq_addr2str(x->source, s);
          out += std::string(s) + (x->next ? "," : "");
        }
        out += ") ";
      }
    return out;
  }
  // 1 per source in {A, B, C} that may send to the group.
  std::string passes(be32 group = kGroup) {
    std::string r;
    for (be32 s : {kA, kB, kC}) r += char('0' + ipmasqmc_forward_ok(dp, group, s));
    return r;
  }
  std::string events;
};

// One operation of the IGMP gateway.
enum op_kind { ADD, DEL, SET_IN, SET_EX, ALLOW, BLOCK };
struct op {
  op_kind kind;
  std::vector<be32> sources;
};

void apply(datapipe* dp, const op& o) {
  const u32 n = u32(o.sources.size());
  const be32* s = o.sources.data();
  switch (o.kind) {
    case ADD: ipmasqmc_rcv_add(dp, kGroup); break;
    case DEL: ipmasqmc_rcv_del(dp, kGroup); break;
    case SET_IN: ipmasqmc_rcv_set_sources(dp, kGroup, IPMASQ_MC_INCLUDE, n, s); break;
    case SET_EX: ipmasqmc_rcv_set_sources(dp, kGroup, IPMASQ_MC_EXCLUDE, n, s); break;
    case ALLOW: ipmasqmc_rcv_allow_sources(dp, kGroup, n, s); break;
    case BLOCK: ipmasqmc_rcv_block_sources(dp, kGroup, n, s); break;
  }
}

TEST_F(McTable, GatewayOperationsByTable) {
  const struct {
    const char* what;
    std::vector<op> ops;
    const char* table;   // the group as the table holds it
    const char* passes;  // from A, B, C
    const char* events;
  } rows[] = {
      {"nobody joined", {}, "", "000", ""},
      {"v2 report: every source", {{ADD, {}}}, "239.1.2.3 EX() ", "111", "+239.1.2.3 "},
      {"second report: one group", {{ADD, {}}, {ADD, {}}}, "239.1.2.3 EX() ", "111", "+239.1.2.3 "},
      {"leave", {{ADD, {}}, {DEL, {}}}, "", "000", "+239.1.2.3 -239.1.2.3 "},
      {"leave of an unknown group", {{DEL, {}}}, "", "000", ""},
      {"change-to-include, no sources: a leave", {{ADD, {}}, {SET_IN, {}}}, "", "000", "+239.1.2.3 -239.1.2.3 "},
      {"change-to-include on a new group, no sources", {{SET_IN, {}}}, "", "000", "+239.1.2.3 -239.1.2.3 "},
      {"change-to-exclude, no sources: all", {{SET_IN, {kA}}, {SET_EX, {}}}, "239.1.2.3 EX() ", "111",
       "+239.1.2.3 "},
      {"include A and B, duplicate once", {{SET_IN, {kA, kB, kA}}}, "239.1.2.3 IN(203.0.113.1,203.0.113.2) ", "110",
       "+239.1.2.3 "},
      {"exclude B replaces the list", {{SET_IN, {kA, kB}}, {SET_EX, {kB}}}, "239.1.2.3 EX(203.0.113.2) ", "101",
       "+239.1.2.3 "},
      {"allow on exclude takes sources off the refusal list", {{SET_EX, {kA, kB}}, {ALLOW, {kA, kC}}},
       "239.1.2.3 EX(203.0.113.2) ", "101", "+239.1.2.3 "},
      {"allow on a new group: include", {{ALLOW, {kC}}}, "239.1.2.3 IN(203.0.113.3) ", "001", "+239.1.2.3 "},
      {"allow on include adds", {{SET_IN, {kA}}, {ALLOW, {kB}}}, "239.1.2.3 IN(203.0.113.1,203.0.113.2) ", "110",
       "+239.1.2.3 "},
      {"allow with none on a new group goes again", {{ALLOW, {}}}, "", "000", "+239.1.2.3 -239.1.2.3 "},
      {"block on exclude adds refusals", {{ADD, {}}, {BLOCK, {kC}}}, "239.1.2.3 EX(203.0.113.3) ", "110",
       "+239.1.2.3 "},
      {"block on include removes", {{SET_IN, {kA, kB}}, {BLOCK, {kA}}}, "239.1.2.3 IN(203.0.113.2) ", "010",
       "+239.1.2.3 "},
      {"block of the last include source removes the group", {{SET_IN, {kA}}, {BLOCK, {kA, kC}}}, "", "000",
       "+239.1.2.3 -239.1.2.3 "},
      {"block on an unknown group adds nothing", {{BLOCK, {kA}}}, "", "000", ""},
  };
  for (const auto& r : rows) {
    events.clear();
    for (const op& o : r.ops) apply(dp, o);
    EXPECT_EQ(groups(), r.table) << r.what;
    EXPECT_EQ(passes(), r.passes) << r.what;
    EXPECT_EQ(events, r.events) << r.what;
    ipmasqmc_rcv_del(dp, kGroup);
  }
}

// Queries arm one-shot expiries in seconds; a report stops them; the owner
// hears of the query after the lock and of each removal under it.
TEST_F(McTable, QueriesExpireGroupsWithoutReport) {
  const be32 other = ip(239, 9, 9, 9), querier = ip(10, 0, 0, 138);
  ipmasqmc_rcv_add(dp, kGroup);
  ipmasqmc_rcv_add(dp, other);
  events.clear();
  ipmasqmc_rcv_qrecvd(dp, querier, be32{}, 10);
  EXPECT_EQ(events, "?10.0.0.138 ");
  platform::advance(9500);
  EXPECT_EQ(groups(), "239.1.2.3 EX() 239.9.9.9 EX() ");
  ipmasqmc_rcv_add(dp, other);  // a report in time keeps it
  platform::advance(1000);
  EXPECT_EQ(groups(), "239.9.9.9 EX() ");
  EXPECT_EQ(events, "?10.0.0.138 -239.1.2.3 ");
  EXPECT_EQ(passes(), "000");

  // A group-specific query touches only its group; an unknown one none.
  ipmasqmc_rcv_add(dp, kGroup);
  events.clear();
  ipmasqmc_rcv_qrecvd(dp, querier, ip(239, 7, 7, 7), 1);
  ipmasqmc_rcv_qrecvd(dp, querier, other, 2);
  platform::advance(2500);
  EXPECT_EQ(groups(), "239.1.2.3 EX() ");
  EXPECT_EQ(events, "?10.0.0.138 ?10.0.0.138 -239.9.9.9 ");

  // A re-armed expiry counts from the last query; a leave or flush before
  // it runs out leaves nothing to fire.
  ipmasqmc_rcv_qrecvd(dp, querier, kGroup, 5);
  platform::advance(3000);
  ipmasqmc_rcv_qrecvd(dp, querier, kGroup, 5);
  platform::advance(3000);
  EXPECT_EQ(groups(), "239.1.2.3 EX() ");
  ipmasqmc_rcv_add(dp, other);
  ipmasqmc_rcv_qrecvd(dp, querier, be32{}, 1);
  ipmasqmc_rcv_del(dp, kGroup);
  events.clear();
  dp_flush(dp);
  platform::advance(5000);
  EXPECT_EQ(groups(), "");
  EXPECT_EQ(events, "") << "the flush tells the owner nothing";
}

// What the receive path lets through from the WAN: the table decides for
// groups, never for 224.0.0.1, .2 and .22.
TEST_F(McTable, ReceivePathAsksTheTableExceptForLinkGroups) {
  auto receive = [&](be32 src, be32 group) {
    const size_t before = rcv_.events.size();
    dp_rcv_packet(dp, dptest::skb_of(dptest::ipv4(be32_to_cpu(src), be32_to_cpu(group), 17, dptest::udp(1, 7, 8))));
    return rcv_.events.size() > before ? rcv_.events.back() : std::string("none");
  };
  const be32 other = ip(8, 8, 8, 8);
  const be32 only_other[] = {other};
  for (be32 link : {ip(224, 0, 0, 1), ip(224, 0, 0, 2), ip(224, 0, 0, 22)})
    ipmasqmc_rcv_set_sources(dp, link, IPMASQ_MC_INCLUDE, 1, only_other);
  const be32 a_only[] = {kA};
  ipmasqmc_rcv_set_sources(dp, kGroup, IPMASQ_MC_INCLUDE, 1, a_only);
  const struct {
    be32 src, group;
    const char* outcome;
  } rows[] = {
      {kA, ip(224, 0, 0, 1), "rcv"},       {kA, ip(224, 0, 0, 2), "rcv"}, {kA, ip(224, 0, 0, 22), "rcv"},
      {kA, kGroup, "rcv"},                 {kB, kGroup, "rcvdrop:3"},     {kA, ip(239, 1, 2, 4), "rcvdrop:3"},
      {kA, ip(224, 0, 0, 251), "rcvdrop:3"},
  };
  for (const auto& r : rows) {
    char g[16], s[16];
    ipmasq_addr2str(r.group, g);
    ipmasq_addr2str(r.src, s);
    EXPECT_EQ(receive(r.src, r.group), r.outcome) << s << " -> " << g;
  }
}

// No LAN host can grow the table without end: the 257th group and the
// 65th source of a group are left out like a failed allocation.
TEST_F(McTable, GroupsAndSourcesAreBounded) {
  for (u32 i = 0; i < IPMASQ_MC_MAX_GROUPS + 1; i++) ipmasqmc_rcv_add(dp, ip(239, 0, u8(i >> 8), u8(i)));
  EXPECT_EQ(st->mcgroup_count, u32(IPMASQ_MC_MAX_GROUPS));
  EXPECT_EQ(count_lines("ipmasqmc_rcv_add: alloc failed"), 1u);
  EXPECT_EQ(ipmasqmc_forward_ok(dp, ip(239, 0, 0, 255), kA), 1);
  EXPECT_EQ(ipmasqmc_forward_ok(dp, ip(239, 0, 1, 0), kA), 0) << "the 257th";
  ipmasqmc_rcv_del(dp, ip(239, 0, 0, 7));
  ipmasqmc_rcv_add(dp, ip(239, 0, 1, 0));
  EXPECT_EQ(ipmasqmc_forward_ok(dp, ip(239, 0, 1, 0), kA), 1) << "room again after a leave";
  dp_flush(dp);
  EXPECT_EQ(st->mcgroup_count, 0u);

  std::vector<be32> many;
  for (u32 i = 1; i <= IPMASQ_MC_MAX_SOURCES + 2; i++) many.push_back(ip(10, 0, 0, u8(i)));
  ipmasqmc_rcv_set_sources(dp, kGroup, IPMASQ_MC_EXCLUDE, u32(many.size()), many.data());
  EXPECT_EQ(count_lines("ipmasqmc_add_source: alloc failed"), 1u) << "one line for the record";
  EXPECT_EQ(ipmasqmc_forward_ok(dp, kGroup, many[IPMASQ_MC_MAX_SOURCES - 1]), 0) << "the 64th is refused";
  EXPECT_EQ(ipmasqmc_forward_ok(dp, kGroup, many[IPMASQ_MC_MAX_SOURCES]), 1) << "the 65th is not listed";
  // A source already listed is no new record, even at the limit.
  ipmasqmc_rcv_block_sources(dp, kGroup, 1, many.data());
  EXPECT_EQ(count_lines("ipmasqmc_add_source: alloc failed"), 1u);
  ipmasqmc_rcv_set_sources(dp, kGroup, IPMASQ_MC_INCLUDE, u32(many.size()), many.data());
  ipmasqmc_rcv_allow_sources(dp, kGroup, 1, &many[IPMASQ_MC_MAX_SOURCES + 1]);
  EXPECT_EQ(count_lines("ipmasqmc_add_source: alloc failed"), 3u);
  EXPECT_EQ(ipmasqmc_forward_ok(dp, kGroup, many[IPMASQ_MC_MAX_SOURCES + 1]), 0);
}

// A missing group, source or timer leaves the table as it was, each with
// its line.
TEST_F(McTable, FailedAllocationsLeaveTheTableAsItWas) {
  platform::alloc_fail_nth(1);
  ipmasqmc_rcv_add(dp, kGroup);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(count_lines("ipmasqmc_rcv_add: alloc failed"), 1u);
  EXPECT_EQ(groups(), "");
  EXPECT_EQ(events, "");

  // Only the source whose memory failed is missing.
  const be32 abc[] = {kA, kB, kC};
  ipmasqmc_rcv_set_sources(dp, kGroup, IPMASQ_MC_INCLUDE, 1, abc);
  platform::alloc_fail_nth(1);
  ipmasqmc_rcv_allow_sources(dp, kGroup, 2, &abc[1]);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(count_lines("ipmasqmc_add_source: alloc failed"), 1u);
  EXPECT_EQ(passes(), "101");

  platform::alloc_fail_nth(1);
  ipmasqmc_rcv_qrecvd(dp, kA, kGroup, 1);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(count_lines("ipmasq_mc_group: setup timer failed (rc -2)"), 1u);
  platform::advance(3000);
  EXPECT_EQ(passes(), "101") << "without expiry the group stays";
}

}  // namespace
}  // namespace nattest
