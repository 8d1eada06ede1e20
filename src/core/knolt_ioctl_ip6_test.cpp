// The IPv6 and transition parameter commands of "knolt" as the daemon
// issues them: each record image in user memory, the interface layer's call
// it turns into with the arguments decoded from the record, and the result
// the command makes of the call's answer.
#include "core/knolt_ioctl_ip6.h"

#include <string>

#include "core/knolt_ioctl_testing.h"
#include "ipv6/ip4to6.h"
#include "ipv6/ip6_6to4.h"
#include "ipv6/ip6_ct_paths.h"

namespace {

using namespace knolt_testing;

// Beside the native interfaces one in DS-Lite mode, whose pipe has the
// softwire's module.
constexpr u32 kDsLite = 8;
class Ip6Cmds : public IfaceCmdTest {
 protected:
  // The extra interface is made afresh for each test, after the base fixture has set up its own.
  void SetUp() override {
    IfaceCmdTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the test would go on to build an interface on a half-made fixture.
    if (HasFatalFailure()) return;
    make(kDsLite, DSLENCAP_RBE, 1);
    // Drops what making the interface has logged, so that a test sees only calls its own commands
    // cause.
    dp_standin_log_clear();
  }
};

// The IPv6 firewall's "forwards" view of an interface's pipe.
std::string forwards(datapipe* dp) {
  std::string text;
  // A missing pipe and a missing module both give an empty text, the same as a module without
  // forward targets. Otherwise a target shows as its name and addresses on one line, with its
  // rules on the next.
  if (dpmod* m = dp ? dp_module_get(dp, "ip6_ct") : nullptr)
    ip6_ct_show_forwards(m, platform::testing::print_to_string, &text);
  return text;
}

const char* const kA = "2001:db8::1";
const std::string kZero = "0:0:0:0:0:0:0:0";

// A forward rule record: target "nas" at 2001:db8::1 with a set of the
// given size word and rule count.
Rec rules(u32 nr, u32 size, u16 count) {
  // Bytes not written here stay zero, so the name is terminated after "nas" and the rules a larger
  // count announces are all zero. Size and count are written as given, even when they disagree,
  // which lets the tests build records that must be refused.
  Rec r(KNOLT_IP6FW_REC_LEN);
  r.w32(0, nr).raw(4, "nas", 3).ip6(68, kA).w32(KNOLT_IP6FW_SET_AT, size).w16(KNOLT_IP6FW_SET_AT + 44, count);
  return r;
}

// The rows run in order on the same interfaces and build on each other: the forward target set by
// one row is marked, extended and committed by the next ones. Moving a row can change what a later
// one finds.
TEST_F(Ip6Cmds, SettersGetTheRecordsValues) {
  // Both names fill their field to the last byte with no terminator, so the handler has to supply
  // the end.
  const std::string name64(64, 'n');
  const std::string name128(128, 'a');
  const std::vector<Row> rows = {
      {"link-local", KNOLT_IOC_SET_LINKLOCAL, Rec(20).w32(0, kIp).ip6(4, "fe80::2"), 0, {},
       [&] {
         u8 local[16];
         dp_get_ipv6_linklocal(pipe(kIp), local, nullptr);
         // Folds the first two bytes and the last one into a single number: 0xFE * 256 + 0x80 + 2
         // for fe80::2.
         EXPECT_EQ(local[0] * 256 + local[1] + local[15], 0xFE80 + 2);
       }},
      {"link-local: negative number", KNOLT_IOC_SET_LINKLOCAL, Rec(20).w32(0, 0xFFFFFFFFu), -ESRCH, {}},
      {"forward target removed", KNOLT_IOC_IP6FW_RULE_DEL, rules(kIp, 99, 99), 0, {},
       [&] { EXPECT_EQ(forwards(pipe(kIp)), ""); }},
      {"forward target removed without datapipe: 0 all the same", KNOLT_IOC_IP6FW_RULE_DEL, rules(kBare, 0, 0), 0,
       {}},
      {"forward rule set", KNOLT_IOC_IP6FW_RULE_SET, rules(kIp, 56, 0), 0, {},
       [&] { EXPECT_EQ(forwards(pipe(kIp)), "nas: 2001:db8::1\n  \n"); }},
      {"name: marks", KNOLT_IOC_IP6_NAME, Rec(88).w32(0, kIp).raw(4, "nas", 3).w32(68, 0).ip6(72, kA), 0, {}},
      {"name: adds", KNOLT_IOC_IP6_NAME, Rec(88).w32(0, kIp).raw(4, "nas", 3).w32(68, 1).ip6(72, "fd00::9"), 0, {},
       [&] { EXPECT_EQ(forwards(pipe(kIp)), "nas: fd00::9 2001:db8::1\n  \n"); }},
      {"name: the add refused is -ENOMEM", KNOLT_IOC_IP6_NAME, Rec(88).w32(0, kBare).raw(4, "nas", 3).w32(68, 1),
       -ENOMEM, {}},
      {"name: commits", KNOLT_IOC_IP6_NAME, Rec(88).w32(0, kIp).raw(4, "nas", 3).w32(68, 2), 0, {},
       [&] { EXPECT_EQ(forwards(pipe(kIp)), "nas: fd00::9\n  \n"); }},
      // The name field is terminated at its last byte.
      {"name: commits a name of 63 bytes", KNOLT_IOC_IP6_NAME,
       Rec(88).w32(0, kIp).raw(4, name64.data(), 64).w32(68, 2), 0, {}},
      {"name: operation 3", KNOLT_IOC_IP6_NAME, Rec(88).w32(0, kIp).raw(4, "nas", 3).w32(68, 3), -EINVAL, {}},
      {"name: 16", KNOLT_IOC_IP6_NAME, Rec(88).w32(0, 16).w32(68, 3), -ESRCH, {}},
      {"6rd", KNOLT_IOC_SET_6RD, Rec(32).w32(0, kIp).ip4(4, "192.0.2.7").ip6(8, "2001:db8::").w32(24, 32).w32(28, 8),
       0, {}, [&] {
         const ip6_6to4_state* t = dp_ip6_6to4_state(pipe(kIp));
         // The fatal form leaves the lambda here, before the null pointer would be read below.
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(u32(t->mode), u32(IP6_6TO4_6RD));
         EXPECT_STREQ(ipaddr2str(be32(u32(t->remote4))), "192.0.2.7");
         EXPECT_STREQ(ip6addr2str(t->prefix6rd), "2001:db8::");
         // Packs both lengths into one comparison, 32 * 100 + 8 = 3208: the prefix length comes
         // from byte 24 and the mask length from byte 28.
         EXPECT_EQ(t->prefixlen6rd * 100 + t->masklen, 32 * 100 + 8);
       }},
      {"6rd without datapipe", KNOLT_IOC_SET_6RD, Rec(32).w32(0, kBare), -EINVAL,
       {}},
      {"static 6to4", KNOLT_IOC_SET_6TO4STATIC,
       Rec(60).w32(0, kIp).ip4(4, "192.88.99.1").ip6(8, "2002:c000:207::1").ip6(24, "2002:c058:6301::1")
           .ip6(40, "2002:c000:207::").w32(56, 48),
       0, {}, [&] {
         const ip6_6to4_state* t = dp_ip6_6to4_state(pipe(kIp));
         ASSERT_NE(t, nullptr);
         // The 6rd row before this one left the same interface in 6rd mode, so the static
         // parameters must also replace the mode.
         EXPECT_EQ(u32(t->mode), u32(IP6_6TO4_STATIC));
         EXPECT_STREQ(ipaddr2str(be32(u32(t->remote4))), "192.88.99.1");
         EXPECT_STREQ(ip6addr2str(t->local6), "2002:c000:207::1");
         EXPECT_STREQ(ip6addr2str(t->remote6), "2002:c058:6301::1");
         EXPECT_STREQ(ip6addr2str(t->pd), "2002:c000:207::");
         EXPECT_EQ(t->pdlen, 48u);
       }},
      {"static DS-Lite by address", KNOLT_IOC_SET_4TO6STATIC,
       Rec(148).w32(0, kDsLite).ip6(4, kA).raw(20, "aftr.example", 12), 0, {},
       [&] {
         const ip4to6_state* s = pipe(kDsLite)->s46.ip4to6;
         // The record carries a name as well; a nonzero address wins and the name is not used.
         EXPECT_EQ(s->tunnel_type, u32(IP4TO6_STATIC_AFTRADDR));
         EXPECT_STREQ(ip6addr2str(s->aftr), kA);
       }},
      {"static DS-Lite by name, at most 127 characters", KNOLT_IOC_SET_4TO6STATIC,
       Rec(148).w32(0, kDsLite).raw(20, name128.data(), 128), 0, {},
       [&] {
         const ip4to6_state* s = pipe(kDsLite)->s46.ip4to6;
         EXPECT_EQ(s->tunnel_type, u32(IP4TO6_STATIC_AFTRFQDN));
         // The 128th character gives way to the terminator, which leaves 127.
         EXPECT_EQ(std::string(s->aftr_name), name128.substr(0, 127));
       }},
      {"static DS-Lite: zero address, empty name", KNOLT_IOC_SET_4TO6STATIC, Rec(148).w32(0, kDsLite), 0, {},
       [&] {
         const ip4to6_state* s = pipe(kDsLite)->s46.ip4to6;
         EXPECT_EQ(s->tunnel_type, u32(IP4TO6_STATIC_AFTRFQDN));
         // The row before stored a name of 127 characters, so an empty result shows that the empty
         // name was really passed on and replaced it.
         EXPECT_STREQ(s->aftr_name, "");
       }},
      {"static DS-Lite without datapipe", KNOLT_IOC_SET_4TO6STATIC, Rec(148).w32(0, kBare).ip6(4, kA), -EINVAL,
       {}},
      {"gateway as PCP server", KNOLT_IOC_SET_4TO6_GW_PCPSERVER, Rec(8).w32(0, kDsLite).w32(4, 1), 0, {},
       [&] { EXPECT_EQ(pipe(kDsLite)->s46.ip4to6->gw_as_pcpserver, 1u); }},
      {"static IPv6", KNOLT_IOC_SET_IP6STATIC,
       Rec(96).w32(0, kIp).ip6(4, "2001:db8:1::").w32(20, 48).w32(24, 1).ip6(28, "2001:db8:2::").w32(44, 1)
           .ip6(48, "::1:2:3:4").ip6(64, "2001:db8::53").ip6(80, "2001:db8::54"),
       0, {},
       [&] {
         // The five addresses all differ, so two swapped offsets in the handler would show up
         // here.
         const ip6ctl_state& c = pipe(kIp)->ip6ctl;
         EXPECT_STREQ(ip6addr2str(c.static_prefix), "2001:db8:1::");
         EXPECT_EQ(c.static_prefixlen, 48u);
         EXPECT_EQ(c.wan_use_firstprefix, 1u);
         EXPECT_STREQ(ip6addr2str(c.wan_prefix), "2001:db8:2::");
         EXPECT_EQ(c.wan_ifid_automatic, 1u);
         EXPECT_STREQ(ip6addr2str(c.wan_ifid), "::1:2:3:4");
         EXPECT_STREQ(ip6addr2str(c.wan_dns1), "2001:db8::53");
         EXPECT_STREQ(ip6addr2str(c.wan_dns2), "2001:db8::54");
       }},
      {"static IPv6 without datapipe", KNOLT_IOC_SET_IP6STATIC, Rec(96).w32(0, kBare), -EINVAL,
       {}},
      // A native pipe takes the AFTR as news only: its fallback marks go.
      {"AFTR", KNOLT_IOC_SET_AFTR, Rec(24).w32(0, kIp).ip6(4, kA).w32(20, 0xFFFFFFFFu), 0, {},
       [&] { EXPECT_EQ(pipe(kIp)->ip6ctl.got_no_aftr, 0u); }},
      {"DHCPv6 client", KNOLT_IOC_SET_DHCPV6C_PARAMS, Rec(16).w32(0, kIp).w32(4, 1).w32(8, 56).w32(12, 1), 0,
       {}, [&] {
         const ip6ctl_state& c = pipe(kIp)->ip6ctl;
         EXPECT_EQ(c.dhcpv6_use_wanted_prefixlen, 1u);
         EXPECT_EQ(c.dhcpv6_wanted_prefixlen, 56u);
         EXPECT_EQ(c.dhcpv6_rapid_commit, 1u);
       }},
      {"464XLAT prefix", KNOLT_IOC_SET_464XLAT_PREFIX,
       Rec(28).w32(0, kDsLite).ip6(4, "64:ff9b::").w32(20, 96).w32(24, 0), 0, {},
       // A lifetime of 0 adds no prefix.
       [&] { EXPECT_EQ(pipe(kDsLite)->s46.xlat.count, 0u); }},
      {"464XLAT: length and lifetime 0 change nothing", KNOLT_IOC_SET_464XLAT_PREFIX,
       Rec(28).w32(0, kBare).ip6(4, "64:ff9b::"), 0, {}},
      {"464XLAT: a lifetime alone is a prefix", KNOLT_IOC_SET_464XLAT_PREFIX, Rec(28).w32(0, kBare).w32(24, 60),
       -EINVAL, {}},
      {"static prefix", KNOLT_IOC_SET_IP6STATIC_PREFIX, Rec(96).w32(0, kIp).ip6(4, "2001:db8:5::").w32(20, 56), 0,
       {}, [&] {
         const ip6ctl_state& c = pipe(kIp)->ip6ctl;
         EXPECT_EQ(c.static_prefix_set, 1u);
         // The static IPv6 row stored 2001:db8:1:: with length 48 in these same fields, so the new
         // values prove that this command wrote them.
         EXPECT_STREQ(ip6addr2str(c.static_prefix), "2001:db8:5::");
         EXPECT_EQ(c.static_prefixlen, 56u);
       }},
      {"static prefix cleared", KNOLT_IOC_SET_IP6STATIC_PREFIX, Rec(96).w32(0, kIp), 0,
       {}, [&] {
         // An all-zero prefix of length 0 clears the setting. The row before left the flag at 1,
         // so the 0 here is a real change.
         EXPECT_EQ(pipe(kIp)->ip6ctl.static_prefix_set, 0u);
         EXPECT_EQ(pipe(kIp)->ip6ctl.static_prefixlen, 0u);
       }},
      {"unnumbered identifier", KNOLT_IOC_SET_IFID, Rec(20).w32(0, kIp).ip6(4, "::a:b:c:d"), 0,
       {}, [&] { EXPECT_STREQ(ip6addr2str(pipe(kIp)->ip6ctl.ifid_unnumbered), "::a:b:c:d"); }},
      {"softwire wanted", KNOLT_IOC_REQUEST_SOFTWIRE, Rec(8).w32(0, kIp).w32(4, 1), 0,
       {}, [&] { EXPECT_EQ(pipe(kIp)->ip6ctl.dhcpv6_request_softwire, 1u); }},
      {"AFTR name wanted", KNOLT_IOC_REQUEST_AFTRFQDN, Rec(8).w32(0, kIp).w32(4, 1), 0,
       {}, [&] { EXPECT_EQ(pipe(kIp)->ip6ctl.dhcpv6_request_aftrfqdn, 1u); }},
      {"AFTR name wanted without datapipe", KNOLT_IOC_REQUEST_AFTRFQDN, Rec(8).w32(0, kBare).w32(4, 1), -EINVAL,
       {}},
      {"AFTR name wanted: empty slot", KNOLT_IOC_REQUEST_AFTRFQDN, Rec(8).w32(0, kEmpty).w32(4, 1), -ESRCH, {}},
  };
  run(rows);
}

// The set must be its head and its rules exactly, and fit its room.
TEST_F(Ip6Cmds, ForwardRuleSetSizes) {
  // The size word, the rule count and the result expected of the command. A pair is taken when
  // size is 56 + 28 * count and at most 4096: 84 with 1 rule passes, while 84 with 0 rules does
  // not.
  struct {
    u32 size;
    u16 count;
    long want;
  } const cases[] = {
      {56, 0, 0},           {57, 0, -EINVAL},       {84, 1, 0},       {84, 0, -EINVAL},
      {4088, 144, 0},       {4116, 145, -EINVAL},   {55, 0, -EINVAL}, {56, 65535, -EINVAL},
      // A size word that matches the largest count is still past the room.
      {56 + 28 * 65535, 65535, -EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " count " << c.count);
    dp_standin_log_clear();
    EXPECT_EQ(issue(KNOLT_IOC_IP6FW_RULE_SET, rules(kIp, c.size, c.count)), c.want);
    // Only a set taken whole is there.
    const std::string text = forwards(pipe(kIp));
    if (c.want == 0) {
      // Finding the text at position 0 tests a prefix only, because what follows depends on the
      // number of rules.
      EXPECT_EQ(text.rfind("nas: 2001:db8::1\n  ", 0), 0u) << text;
    }
    // Removal serves as check and cleanup. It returns 0 when the target was there and -1 when a
    // refused set left nothing behind, and the next case starts without the target.
    EXPECT_EQ(dp_ip6_ct_forward_remove(pipe(kIp), "nas"), c.want ? -1 : 0);
  }
  // The first record has a valid size, so its error comes from the interface layer. The second has
  // a bad size as well as an unknown number, and -ESRCH shows that the number is checked first.
  const std::vector<Row> rows = {
      {"without datapipe: the refusal is -ENOMEM", KNOLT_IOC_IP6FW_RULE_SET, rules(kBare, 56, 0), -ENOMEM,
       {}},
      {"the number before the size", KNOLT_IOC_IP6FW_RULE_SET, rules(16, 57, 0), -ESRCH, {}},
  };
  run(rows);
}

TEST_F(Ip6Cmds, Ip6InfoIsCopiedBack) {
  for (u32 nr : {kIp, kBare}) {
    SCOPED_TRACE(nr);
    Rec sent(36);
    sent.w32(0, nr);
    // Fills both address fields with a nonzero pattern, so zeros read back must have been written
    // by the command and not left over from the request.
    for (u32 o = 4; o < 36; o++) sent.w8(o, 0xEE);
    ASSERT_EQ(issue(KNOLT_IOC_GET_IP6INFO, sent), 0);
    EXPECT_EQ(result(36), Rec(36).w32(0, nr).b) << "two zero addresses";
  }
  const Rec bad = Rec(36).w32(0, kEmpty).w8(4, 0xEE);
  EXPECT_EQ(issue(KNOLT_IOC_GET_IP6INFO, bad), -ESRCH);
  // The marker at byte 4 is still there: a failed lookup returns before anything is copied to the
  // user's record.
  EXPECT_EQ(result(36), bad.b);
}

// Every row: short, unmapped and faulting records give -EFAULT before the
// number is looked at, and change nothing.
TEST_F(Ip6Cmds, BadRecordsChangeNothing) {
  for (unsigned i = 0; i < knolt_ip6_ncmds; i++) {
    const knolt_cmd* row = knolt_cmd_find(knolt_ip6_cmds[i].cmd);
    // The callback puts the number of an existing interface in the record, so that an unknown
    // number cannot be the cause of a refusal.
    check_bad_records(row, [&](uptr r) { img_.u32_at(r, kDsLite); });
  }
  check_short_records(knolt_ip6_cmds, knolt_ip6_ncmds);
  // The allocated records: no memory, no command.
  for (u32 cmd : {KNOLT_IOC_IP6FW_RULE_SET, KNOLT_IOC_IP6FW_RULE_DEL, KNOLT_IOC_SET_4TO6STATIC}) {
    // Both records are ones the handlers would accept, which leaves the failed allocation as the
    // reason for the error.
    const Rec r = cmd == KNOLT_IOC_SET_4TO6STATIC ? Rec(148).w32(0, kIp) : rules(kIp, 56, 0);
    at_ = img_.bytes(r.b.data(), u32(r.b.size()), 4);
    dp_standin_log_clear();
    // Makes the first allocation from here on fail; the call with 0 below switches that off again
    // before the next command.
    platform::alloc_fail_nth(1);
    EXPECT_EQ(ioctl(cmd, at_), -ENOMEM) << knolt_cmd_find(cmd)->name;
    platform::alloc_fail_nth(0);
    // The log was cleared just before the command, so an empty list means that the handler never
    // reached the interface layer.
    EXPECT_EQ(calls(), std::vector<std::string>{});
  }
}

}  // namespace
