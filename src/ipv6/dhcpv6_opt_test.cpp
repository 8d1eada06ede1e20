// The DHCPv6 option codec over small hand-made option areas: the walk and
// its coding errors, the length rules, the nested IA parse with its marks,
// and the flat-area helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "ipv6/dhcpv6_opt.h"
#include "platform/slab.h"

namespace {

using dptest::Bytes;

// Builds option areas byte by byte, runs them through the codec and checks the table and the exact
// log lines. parse() fills the table from the top level; nested() then expands the list of one
// code, so enclosing options must be expanded before the options inside them. Descriptors point
// into msg, which parse() replaces, so those of an earlier parse may still be counted but their
// options no longer read. errors() returns the messages since its last call and clears them, so
// each check sees only its own.
Bytes opt(u16 code, const Bytes& data) {
  Bytes b = {u8(code >> 8), u8(code), u8(data.size() >> 8), u8(data.size())};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// Joins finished options with raw bytes, which is how the cases build headers that opt() would not
// produce.
Bytes cat(std::initializer_list<Bytes> l) {
  Bytes r;
  for (const Bytes& b : l) r.insert(r.end(), b.begin(), b.end());
  return r;
}
Bytes u32b(u32 v) { return {u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)}; }
Bytes zeros(size_t n) { return Bytes(n, 0); }
// An empty text gives two data bytes, the least that the length rule for this code accepts.
Bytes status(u16 code, const std::string& text) {
  Bytes d = {u8(code >> 8), u8(code)};
  d.insert(d.end(), text.begin(), text.end());
  return opt(D6O_STATUS_CODE, d);
}
// The fixed data is 25 bytes: two lifetimes, the prefix length and a 16-byte prefix. Counted from
// the option header, the prefix length is at 12 and sub-options start at 29.
Bytes ia_prefix(u8 len, const Bytes& subs = {}) {
  Bytes d = cat({u32b(300), u32b(600), {len}, {0x20, 0x01, 0x0d, 0xb8}, zeros(12), subs});
  return opt(D6O_IAPREFIX, d);
}
// Four bytes of identifier, T1 and T2 fill the 12 fixed data bytes, so sub-options start at offset
// 16 of the option.
Bytes ia(u16 code, u32 t1, u32 t2, const Bytes& subs) {
  return opt(code, cat({{0x22, 0x33, 0x44, 0x55}, u32b(t1), u32b(t2), subs}));
}

class Dhcpv6OptTest : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    dp = pipe(DP_PKTTYPE_ETHER, 0, {"ip6_dhcpc"});
    // The name and the module appear in the expected messages as "wan: ip6_dhcpc:".
    dp_setname(dp, "wan");
    mod = dp_module_get(dp, "ip6_dhcpc");
    ASSERT_NE(mod, nullptr);
    table = {};
  }
  void TearDown() override {
    // The descriptors are freed through mod, so this has to happen before the pipe is destroyed.
    free_option_descs(mod, &table);
    dp_destroy(dp);
    DpTest::TearDown();
  }
  int parse(const Bytes& b) {
    // Keeps the bytes alive for the descriptors, which hold pointers and no copies. The table is
    // not cleared, so repeated calls add to it.
    msg = b;
    return dhcpv6_parse_options(mod, msg.data(), msg.size(), nullptr, &table);
  }
  int nested(u16 code, u8 type) { return dhcpv6_parse_option_desc_options(mod, table.head[code], &table, type); }
  size_t count(u16 code) const {
    size_t n = 0;
    for (const dhcpv6_option_desc* d = table.head[code]; d; d = d->next) n++;
    return n;
  }
  size_t total() const {
    size_t n = 0;
    for (u32 c = 0; c < DHCPV6_OPTIONS; c++) n += count(u16(c));
    return n;
  }
  std::vector<std::string> errors() {
    std::vector<std::string> e = prints.err;
    prints.clear();
    return e;
  }

  datapipe* dp = nullptr;
  dpmod* mod = nullptr;
  dhcpv6_option_table table{};
  Bytes msg;
};

TEST_F(Dhcpv6OptTest, CodingErrorsEndTheParseWithTheirMessage) {
  EXPECT_EQ(parse({}), 0);
  EXPECT_EQ(total(), 0u);
  EXPECT_EQ(errors(), std::vector<std::string>{});

  // Three bytes cannot hold a four-byte header, so the walk stops at once with bytes left over.
  EXPECT_EQ(parse({0, 23, 0}), -1);
  EXPECT_EQ(errors(), std::vector<std::string>{"ERROR: wan: ip6_dhcpc: rcv: option coding problem (at end)"});

  // The first option is kept; the second claims 32 bytes where 4 are left.
  EXPECT_EQ(parse(cat({opt(D6O_DNS_SERVERS, zeros(16)), {0, 23, 0, 32}, zeros(4)})), -1);
  EXPECT_EQ(errors(), std::vector<std::string>{"ERROR: wan: ip6_dhcpc: rcv: option coding problem (type 23, len 32)"});
  EXPECT_EQ(count(D6O_DNS_SERVERS), 1u);
}

TEST_F(Dhcpv6OptTest, ShortOptionsAreSkippedAndTheRestIsParsed) {
  // The prefix is one byte short of 25, and a PCP option must be a non-zero multiple of 16, which
  // rules out 0 and 24. A length failure skips the option without ending the walk.
  const Bytes m = cat({opt(D6O_IAPREFIX, zeros(24)), opt(D6O_PCP_SERVER, {}), opt(D6O_PCP_SERVER, zeros(24)),
                       opt(D6O_PCP_SERVER, zeros(32)), opt(D6O_DNS_SERVERS, zeros(16))});
  EXPECT_EQ(parse(m), 0);
  EXPECT_EQ(errors(), (std::vector<std::string>{"ERROR: rcv: option too short (type 26, len 24)",
                                                "ERROR: rcv: option too short (type 86, len 0)",
                                                "ERROR: rcv: option too short (type 86, len 24)"}));
  EXPECT_EQ(count(D6O_IAPREFIX), 0u);
  ASSERT_EQ(count(D6O_PCP_SERVER), 1u);
  EXPECT_EQ(dhcpv6_option_len(table.head[D6O_PCP_SERVER]->option), 32u);
  EXPECT_EQ(count(D6O_DNS_SERVERS), 1u);
}

TEST_F(Dhcpv6OptTest, AListIsHeadedByTheLastOptionOfItsCode) {
  const Bytes m = cat({opt(D6O_DNS_SERVERS, zeros(16)), opt(D6O_DNS_SERVERS, zeros(32))});
  ASSERT_EQ(parse(m), 0);
  ASSERT_EQ(count(D6O_DNS_SERVERS), 2u);
  // Each option is put in front of its list. The first takes 4 + 16 bytes, so the second starts at
  // offset 20 and leads.
  EXPECT_EQ(table.head[D6O_DNS_SERVERS]->option, msg.data() + 20);
  EXPECT_EQ(table.head[D6O_DNS_SERVERS]->next->option, msg.data());
  EXPECT_EQ(table.head[D6O_DNS_SERVERS]->parent, nullptr);
}

TEST_F(Dhcpv6OptTest, CodesAboveTheTableAreLoggedAndLeftOut) {
  // Code 300 passes the length check as unknown but has no list head to go to. The empty DNS
  // option is stored, since its rule accepts any length.
  ASSERT_EQ(parse(cat({opt(300, {1, 2}), opt(D6O_DNS_SERVERS, {})})), 0);
  EXPECT_EQ(errors(), std::vector<std::string>{"ERROR: wan: ip6_dhcpc: unknown option 300 (len 2)."});
  EXPECT_EQ(total(), 1u);
}

// One boundary per rule: the shortest acceptable length and the one below.
TEST_F(Dhcpv6OptTest, LengthRules) {
  struct Row {
    u32 code;
    unsigned long len;
    int ok;
  };
  // Codes 86 and 111 also test lengths between two multiples, and 235 tests one byte too many,
  // because their rules are more than a minimum.
  const Row rows[] = {
      {1, 0, 1},    {2, 0, 1},    {6, 0, 1},    {9, 0, 1},    {11, 0, 1},   {12, 0, 1},   {14, 0, 1},
      {15, 0, 1},   {16, 0, 1},   {18, 0, 1},   {20, 0, 1},   {21, 0, 1},   {22, 0, 1},   {23, 0, 1},
      {24, 0, 1},   {31, 0, 1},   {56, 0, 1},   {64, 0, 1},   {94, 0, 1},   {95, 0, 1},   {96, 0, 1},
      {3, 11, 0},   {3, 12, 1},   {25, 11, 0},  {25, 12, 1},  {4, 3, 0},    {4, 4, 1},    {17, 3, 0},
      {17, 4, 1},   {32, 3, 0},   {32, 4, 1},   {82, 3, 0},   {82, 4, 1},   {83, 3, 0},   {83, 4, 1},
      {5, 23, 0},   {5, 24, 1},   {7, 0, 0},    {7, 1, 1},    {19, 0, 0},   {19, 1, 1},   {67, 0, 0},
      {67, 1, 1},   {8, 1, 0},    {8, 2, 1},    {13, 1, 0},   {13, 2, 1},   {26, 24, 0},  {26, 25, 1},
      {86, 0, 0},   {86, 16, 1},  {86, 24, 0},  {86, 48, 1},  {111, 0, 0},  {111, 1, 0},  {111, 2, 1},
      {111, 3, 0},  {111, 4, 1},  {235, 1, 0},  {235, 2, 1},  {235, 3, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(dhcpv6_option_length_ok(mod, r.code, r.len), r.ok) << r.code << " " << r.len;
  EXPECT_EQ(errors(), std::vector<std::string>{});
  // The first three codes lie inside the table without a rule, the last two beyond it; both kinds
  // are accepted and logged.
  for (u32 code : {0u, 10u, 99u, 256u, 65535u}) EXPECT_EQ(dhcpv6_option_length_ok(mod, code, 7), 1);
  EXPECT_EQ(errors(), (std::vector<std::string>{"ERROR: wan: ip6_dhcpc: unknown option 0 (len 7).",
                                                "ERROR: wan: ip6_dhcpc: unknown option 10 (len 7).",
                                                "ERROR: wan: ip6_dhcpc: unknown option 99 (len 7).",
                                                "ERROR: wan: ip6_dhcpc: unknown option 256 (len 7).",
                                                "ERROR: wan: ip6_dhcpc: unknown option 65535 (len 7)."}));
}

TEST_F(Dhcpv6OptTest, AnIaWithT2BelowT1KeepsItsDescriptorButNotItsContents) {
  // T2 400 is below T1 500, so the first IA is not expanded. In the second, T2 is 0 and the
  // comparison is skipped.
  ASSERT_EQ(parse(cat({ia(D6O_IA_PD, 500, 400, ia_prefix(56)), ia(D6O_IA_PD, 500, 0, ia_prefix(48))})), 0);
  EXPECT_EQ(nested(D6O_IA_PD, DHCPV6_REPLY), 0);
  EXPECT_EQ(count(D6O_IA_PD), 2u);
  // Only the second IA_PD's prefix (T2 0 is no bound) was parsed.
  ASSERT_EQ(count(D6O_IAPREFIX), 1u);
  EXPECT_EQ(table.head[D6O_IAPREFIX]->option[12], 48);
  // The head is the later of the two IA_PDs, the one whose contents were used.
  EXPECT_EQ(table.head[D6O_IAPREFIX]->parent, table.head[D6O_IA_PD]);
}

TEST_F(Dhcpv6OptTest, ReplyStatusesMarkTheirIaIgnored) {
  // The same kind of failure is placed at different depths: directly in the first IA_PD, in the
  // address of the IA_NA, and in the prefix of the second IA_PD.
  const Bytes m = cat({ia(D6O_IA_PD, 0, 0, status(D6STATUS_NOPREFIXAVAIL, "none")),
                       ia(D6O_IA_NA, 0, 0,
                          opt(D6O_IAADDR, cat({zeros(16), u32b(1), u32b(2), status(D6STATUS_NOADDRSAVAIL, "")}))),
                       ia(D6O_IA_PD, 0, 0, ia_prefix(56, status(D6STATUS_NOPREFIXAVAIL, "")))});
  for (u8 type : {DHCPV6_REPLY, DHCPV6_ADVERTISE}) {
    SCOPED_TRACE(int(type));
    // Without this the second pass would find the first pass's descriptors in the lists.
    free_option_descs(mod, &table);
    ASSERT_EQ(parse(m), 0);
    // Addresses and prefixes enter the table only when their IA is expanded, so the two IA lists
    // come first.
    ASSERT_EQ(nested(D6O_IA_PD, type), 0);
    ASSERT_EQ(nested(D6O_IA_NA, type), 0);
    ASSERT_EQ(nested(D6O_IAADDR, type), 0);
    ASSERT_EQ(nested(D6O_IAPREFIX, type), 0);
    // Gives 1 or 0, the mark expected on each option that directly holds the failing status.
    const u32 reply = type == DHCPV6_REPLY;
    const dhcpv6_option_desc* second_pd = table.head[D6O_IA_PD];
    const dhcpv6_option_desc* first_pd = second_pd->next;
    EXPECT_EQ(first_pd->ignored, reply);
    EXPECT_EQ(second_pd->ignored, 0u);  // its status sits in the prefix
    EXPECT_EQ(table.head[D6O_IAPREFIX]->ignored, reply);
    EXPECT_EQ(table.head[D6O_IAADDR]->ignored, reply);
    EXPECT_EQ(table.head[D6O_IA_NA]->ignored, 0u);
    // The lookup does not depend on the message type; only the marking does.
    EXPECT_EQ(status_code_exists_for_parent_option(D6STATUS_NOPREFIXAVAIL, first_pd, &table), 1);
    EXPECT_EQ(status_code_exists_for_parent_option(D6STATUS_NOADDRSAVAIL, first_pd, &table), 0);
    EXPECT_EQ(status_code_exists_for_parent_option(D6STATUS_NOPREFIXAVAIL, nullptr, &table), -1);
  }
}

TEST_F(Dhcpv6OptTest, NestingStaysInsideItsOption) {
  // The IA_NA's sub-option claims more than the IA_NA holds; the bytes
  // after the IA_NA are a top-level option and never its contents.
  const Bytes inner = {0, D6O_STATUS_CODE, 0, 40, 0, 0};
  // The top-level status carries code 2, which would mark the IA_NA as ignored if the walk ran on
  // past its end.
  const Bytes m = cat({ia(D6O_IA_NA, 0, 0, inner), opt(D6O_STATUS_CODE, cat({{0, 2}, zeros(38)}))});
  ASSERT_EQ(parse(m), 0);
  ASSERT_EQ(count(D6O_STATUS_CODE), 1u);
  // The coding error inside is logged, yet the call succeeds, since one bad IA does not stop the
  // message.
  EXPECT_EQ(nested(D6O_IA_NA, DHCPV6_REPLY), 0);
  EXPECT_EQ(errors(), std::vector<std::string>{"ERROR: wan: ip6_dhcpc: rcv: option coding problem (type 13, len 40)"});
  EXPECT_EQ(count(D6O_STATUS_CODE), 1u);
  EXPECT_EQ(table.head[D6O_IA_NA]->ignored, 0u);
  // Lists of the wrong kind.
  EXPECT_EQ(dhcpv6_parse_option_desc_options(mod, nullptr, &table, DHCPV6_REPLY), -1);
  // A Status Code has no place for sub-options, so its list is refused.
  EXPECT_EQ(nested(D6O_STATUS_CODE, DHCPV6_REPLY), -2);
}

TEST_F(Dhcpv6OptTest, FailedAllocationsLeaveOptionsOutAndNothingBehind) {
  {
    platform::AllocFailScope fail;
    // An option that gets no descriptor is left out, and the walk still reports success.
    EXPECT_EQ(parse(cat({opt(D6O_DNS_SERVERS, zeros(16)), opt(D6O_SERVERID, zeros(10))})), 0);
  }
  EXPECT_EQ(total(), 0u);
  // Drops the messages of the failed allocations before the next check.
  errors();
  const Bytes o = opt(D6O_SERVERID, {1, 2, 3});
  // Makes the next allocation fail; the call with 0 ends that. The size in the messages is 4
  // header bytes plus 3 of data.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(save_option(mod, o.data()), nullptr);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(errors(), (std::vector<std::string>{"ERROR: wan: ip6_dhcpc: malloc(7) failed",
                                                "ERROR: wan: ip6_dhcpc: save_option: alloc failed for option 2 (size = 7)"}));
}

TEST_F(Dhcpv6OptTest, FlatAreaHelpers) {
  const Bytes m = cat({opt(D6O_CLIENTID, {1, 2}), opt(D6O_SERVERID, {3}), opt(D6O_SERVERID, {4})});
  const u8* end = m.data() + m.size();
  // The options start at 0, 6 and 11. The first match is returned, unlike the table, whose lists
  // begin with the last.
  EXPECT_EQ(find_option(mod, D6O_SERVERID, m.data(), end), m.data() + 6);
  EXPECT_EQ(find_option(mod, D6O_DNS_SERVERS, m.data(), end), nullptr);
  // Three bytes hold no header, so nothing is found and nothing is logged.
  EXPECT_EQ(find_option(mod, D6O_SERVERID, m.data(), m.data() + 3), nullptr);
  // An option that would end past the area is a coding problem.
  EXPECT_EQ(find_option(mod, D6O_SERVERID, m.data(), m.data() + 10), nullptr);
  EXPECT_EQ(errors(), std::vector<std::string>{"ERROR: wan: ip6_dhcpc: rcv: option coding problem (type 2, len 1)"});

  // The copy belongs to the caller, who has to free it through the same module.
  u8* copy = save_option(mod, m.data() + 6);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(option_eq(copy, m.data() + 6), 1);
  EXPECT_EQ(option_eq(copy, m.data() + 11), 0);  // same length, other byte
  EXPECT_EQ(option_eq(copy, m.data()), 0);       // other length
  dpmod_free(mod, copy);
}

}  // namespace
