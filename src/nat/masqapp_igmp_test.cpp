// The IGMP gateway: LAN reports and leaves of every version kept in the
// multicast receiver table, IGMPv3 records cut short by the message's end,
// the upstream router's queries arming the expiries with the time their
// version asks for, and no upstream IGMP counted as link activity.
#include "nat/masqapp_igmp.h"

#include <string>
#include <vector>

#include "nat/ipmasq.h"
#include "nat/ipmasq_mc.h"
#include "nat/masqapp.h"
#include "nat/masqapp_testing.h"
#include "platform/time.h"

namespace nattest {
namespace {

using dptest::Bytes;

constexpr u32 kG = 0xEF010203, kG2 = 0xEF090909;                 // 239.1.2.3, 239.9.9.9
constexpr u32 kA = 0xCB007101, kB = 0xCB007102, kC = 0xCB007103;  // sources
constexpr u32 kQuerier = 0x0A00008A;

Bytes msg(u8 type, u8 code, u32 group) {
  Bytes m(8);
  m[0] = type;
  m[1] = code;
  put_be32(&m[4], group);
  return m;
}

struct rec {
  u8 type;
  u32 group;
  std::vector<u32> sources;
  u8 aux = 0;  // words of auxiliary data
};
// An IGMPv3 report; `count` overrides the record count, `cut` drops bytes
// from the end.
Bytes v3(const std::vector<rec>& recs, int count = -1, size_t cut = 0) {
  Bytes m(8);
  m[0] = 0x22;
  put_be16(&m[6], u16(count < 0 ? recs.size() : size_t(count)));
  for (const rec& r : recs) {
    const size_t at = m.size();
    m.resize(at + 8 + 4 * r.sources.size() + 4 * r.aux, 0xEE);
    m[at] = r.type;
    m[at + 1] = r.aux;
    put_be16(&m[at + 2], u16(r.sources.size()));
    put_be32(&m[at + 4], r.group);
    for (size_t i = 0; i < r.sources.size(); i++) put_be32(&m[at + 8 + 4 * i], r.sources[i]);
  }
  m.resize(m.size() - cut);
  return m;
}

class IgmpGw : public GwTest {
 protected:
  void SetUp() override {
    GwTest::SetUp();
    dp_set_ipmasq_mcast_cbs(dp, on_query, nullptr, nullptr, this);
    e = ipmasq_new(mod, 2, kHost, 0, kRemote, 0, kMasq, 0, 0, nullptr);
    ASSERT_NE(e, nullptr);
  }
  void TearDown() override {
    ipmasq_put(e);
    GwTest::TearDown();
  }
  static void on_query(be32 q, void* arg) { static_cast<IgmpGw*>(arg)->queriers.push_back(be32_to_cpu(q)); }

  // The gateway's operation of one direction on an IGMP message inside an
  // IPv4 packet with these bytes after the header; the packet's control
  // flag byte afterwards.
  u8 run(bool from_wan, const Bytes& m, u8 cbflags = 0) {
    const Bytes p = dptest::ipv4(from_wan ? kQuerier : gw::kH, from_wan ? 0xE0000001 : kG, 2, m);
    sk_buff* skb = dptest::skb_of(p);
    skb_reset_network_header(skb);
    DP_PACKET_CB(skb)->flags = cbflags;
    EXPECT_EQ((from_wan ? masqapp_igmp_demasq : masqapp_igmp_masq)(&masqapp_igmp_struct, e, &skb), 0);
    EXPECT_EQ(Bytes(skb->data, skb->data + skb->len), p);  // never changed
    const u8 f = DP_PACKET_CB(skb)->flags;
    kfree_skb(skb);
    return f;
  }
  // Per source A, B, C: 1 when it may send to the group.
  std::string passes(u32 group) {
    std::string r;
    for (u32 s : {kA, kB, kC}) r += char('0' + ipmasqmc_forward_ok(dp, cpu_to_be32(group), cpu_to_be32(s)));
    return r;
  }

  ipmasqentry* e = nullptr;
  std::vector<u32> queriers;
};

TEST_F(IgmpGw, ReportsAndLeavesFeedTheTable) {
  const struct {
    const char* what;
    std::vector<Bytes> msgs;
    const char* g;   // passes(kG)
    const char* g2;  // passes(kG2)
  } cases[] = {
      {"v1 report", {msg(0x12, 0, kG)}, "111", "000"},
      {"v2 report", {msg(0x16, 0, kG)}, "111", "000"},
      {"v2 report, leave", {msg(0x16, 0, kG), msg(0x17, 0, kG)}, "000", "000"},
      {"to-include A", {v3({{3, kG, {kA}}})}, "100", "000"},
      {"is-include A B", {v3({{1, kG, {kA, kB}}})}, "110", "000"},
      {"is-exclude B", {v3({{2, kG, {kB}}})}, "101", "000"},
      {"to-exclude none", {v3({{4, kG, {}}})}, "111", "000"},
      {"joined, to-include none", {msg(0x16, 0, kG), v3({{3, kG, {}}})}, "000", "000"},
      {"joined, is-include none", {msg(0x16, 0, kG), v3({{1, kG, {}}})}, "000", "000"},
      {"allow on nothing", {v3({{5, kG, {kA, kC}}})}, "101", "000"},
      {"include, block", {v3({{1, kG, {kA, kB}}}), v3({{6, kG, {kA}}})}, "010", "000"},
      {"exclude, allow", {v3({{2, kG, {kA, kB}}}), v3({{5, kG, {kA}}})}, "101", "000"},
      {"two records, aux data", {v3({{1, kG, {kA}, 2}, {2, kG2, {kC}}})}, "100", "110"},
      {"unknown record type", {v3({{7, kG, {kA}}, {1, kG2, {kB}}})}, "000", "010"},
      // Cut short: the second record's last source lies outside.
      {"second record cut", {v3({{1, kG, {kA}}, {1, kG2, {kB, kC}}}, -1, 1)}, "100", "000"},
      {"aux data cut", {v3({{1, kG, {kA}}, {1, kG2, {kB}, 1}}, -1, 4)}, "100", "000"},
      {"count beyond the records", {v3({{1, kG, {kA}}}, 65535)}, "100", "000"},
      {"count below the records", {v3({{1, kG, {kA}}, {1, kG2, {kB}}}, 1)}, "100", "000"},
      {"v3 header only", {v3({}, 3)}, "000", "000"},
      {"report of 7 bytes", {[] { Bytes m = msg(0x16, 0, kG); m.pop_back(); return m; }()}, "000", "000"},
      {"a query from the LAN", {msg(0x11, 100, kG)}, "000", "000"},
      {"other type", {msg(0x13, 0, kG)}, "000", "000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dp_flush(dp);
    for (const Bytes& m : c.msgs) run(false, m);
    EXPECT_EQ(passes(kG), c.g);
    EXPECT_EQ(passes(kG2), c.g2);
  }
  EXPECT_TRUE(queriers.empty());
}

TEST(IgmpQueryTime, ByLengthAndCode) {
  const struct {
    u32 len;
    u8 code;
    u32 time;
  } cases[] = {
      {8, 0, 100},     {8, 100, 100},  {8, 1, 1},       {8, 255, 255},  {12, 0, 1},     {12, 100, 100},
      {12, 127, 127},  {12, 0x80, 128}, {12, 0x8F, 248}, {12, 0x90, 256}, {12, 0xFF, 31744}, {40, 0x80, 128},
      {9, 100, 0},     {11, 100, 0},   {7, 100, 0},     {0, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(igmp_query_time(c.len, c.code), c.time) << c.len << " " << int(c.code);
}

// The time of each version arms the expiry, in seconds; a query that
// names a group touches only that one; 9 to 11 bytes are no query.
TEST_F(IgmpGw, QueriesArmTheExpiryWithTheirTime) {
  const struct {
    const char* what;
    Bytes m;
    u32 secs;  // 0: no expiry armed
    bool general;
  } cases[] = {
      {"v1", msg(0x11, 0, kG2), 100, true},
      {"v2 general", msg(0x11, 100, 0), 100, true},
      {"v2 group", msg(0x11, 30, kG), 30, false},
      {"v3 code 0x80", [] { Bytes m = msg(0x11, 0x80, 0); m.resize(12); return m; }(), 128, true},
      {"v3 code 0", [] { Bytes m = msg(0x11, 0, kG); m.resize(16); return m; }(), 1, false},
      {"10 bytes", [] { Bytes m = msg(0x11, 5, 0); m.resize(10); return m; }(), 0, true},
      {"7 bytes", Bytes(7, 0x11), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dp_flush(dp);
    queriers.clear();
    run(false, msg(0x16, 0, kG));
    run(false, msg(0x16, 0, kG2));
    run(true, c.m);
    EXPECT_EQ(queriers, c.secs ? std::vector<u32>{kQuerier} : std::vector<u32>{});
    if (c.secs) platform::advance(c.secs * 1000 - 500);
    EXPECT_EQ(passes(kG), "111");
    EXPECT_EQ(passes(kG2), "111");
    platform::advance(c.secs ? 1000 : 1000000);
    EXPECT_EQ(passes(kG), c.secs ? "000" : "111");
    EXPECT_EQ(passes(kG2), c.secs && c.general ? "000" : "111");
  }
}

// Through the NAT: a LAN host's report makes its IGMP entry, bound to the
// gateway, and the group; the router's query arms its expiry, a new report
// stops it; the leave removes the group.
TEST_F(IgmpGw, ThroughThePipe) {
  const u32 host2 = gw::kH + 1;
  EXPECT_FALSE(through(false, dptest::ipv4(host2, kG, 2, msg(0x16, 0, kG))).empty());
  ipmasqentry* x = ipmasq_out_get(mod, 2, cpu_to_be32(host2), 0, cpu_to_be32(kG), 0);
  ASSERT_NE(x, nullptr);
  EXPECT_STREQ(ipmasq_app_name(x), "igmp");
  ipmasq_put(x);
  EXPECT_EQ(passes(kG), "111");
  // The router's group query reaches the LAN and arms the group's expiry.
  EXPECT_FALSE(through(true, dptest::ipv4(kQuerier, kG, 2, msg(0x11, 30, kG))).empty());
  EXPECT_EQ(queriers, std::vector<u32>{kQuerier});
  platform::advance(29500);
  EXPECT_EQ(passes(kG), "111");
  through(false, dptest::ipv4(host2, kG, 2, msg(0x16, 0, kG)));  // answered in time
  platform::advance(1000);
  EXPECT_EQ(passes(kG), "111");
  through(false, dptest::ipv4(host2, 0xE0000002, 2, msg(0x17, 0, kG)));
  EXPECT_EQ(passes(kG), "000");
}

TEST_F(IgmpGw, UpstreamIgmpIsNoLinkActivity) {
  const u8 others = u8(DP_CB_REWRITTEN | DP_CB_INJECTED);
  for (const Bytes& m : {msg(0x11, 100, 0), msg(0x16, 0, kG), Bytes(3, 0)}) {
    EXPECT_EQ(run(true, m, u8(DP_CB_PPP_ACTIVITY | others)), others);
  }
  // The send direction keeps the mark.
  EXPECT_EQ(run(false, msg(0x16, 0, kG), DP_CB_PPP_ACTIVITY), DP_CB_PPP_ACTIVITY);
}

}  // namespace
}  // namespace nattest
