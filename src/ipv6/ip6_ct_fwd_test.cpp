// The IPv6 firewall's forward targets and ESP pinholes: what a rule set
// forwards, address-list changes, the views, pinholes and their release,
// and a rule set replaced while packets check it.
#include <atomic>
#include <thread>

#include "ipv6/ip6_ct_paths_testing.h"

namespace ip6cttest {
namespace {

class Ip6CtFwd : public Ip6CtPathTest {};

const Addr kLan = lan(1), kLan2 = lan(2), kWan = wan(9);

TEST_F(Ip6CtFwd, WhatARuleSetForwards) {
  ASSERT_EQ(set_rules(kLan, forward_set(true, false, {}, {}), "exposed"), 0);
  ASSERT_EQ(set_rules(kLan2, forward_set(false, true, {47}, {{6, 80, 80}, {17, 5000, 5010}, {17, 6000, 6000}})), 0);
  struct Case {
    const Addr* host;
    u8 proto;
    u16 port;
    int allowed;
  } cases[] = {
      {&kLan, 6, 1, 1},      {&kLan, 50, 0, 1},      {&kLan, 47, 0, 1},      {&kLan, 58, 0x0401, 1},
      {&kLan2, 6, 80, 1},    {&kLan2, 17, 5005, 1},  {&kLan2, 17, 5000, 1},  {&kLan2, 17, 5010, 1},
      {&kLan2, 17, 6000, 1}, {&kLan2, 6, 81, 0},     {&kLan2, 17, 80, 0},    {&kLan2, 17, 5011, 0},
      {&kLan2, 17, 4999, 0}, {&kLan2, 132, 80, 0},   {&kLan2, 58, 128, 1},   {&kLan2, 58, 129, 0},
      {&kLan2, 47, 0, 1},    {&kLan2, 50, 0, 0},     {&kWan, 6, 80, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ct_forward_allowed(mod, c.host->b, c.proto, c.port), c.allowed)
        << int(c.proto) << " " << c.port << " to " << (c.host == &kLan ? "exposed" : "rules");
  // Through the receive path: ESP to the exposed host, TCP 81 to the other.
  from_wan(v6(kWan, kLan, 50, Bytes{0, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(to_host(), 1u);
  from_wan(v6(kWan, kLan2, 6, tcp(5555, 81, 0x02)));
  EXPECT_EQ(to_host(), 1u);
}

TEST_F(Ip6CtFwd, AddressListChangesMovesAndTheView) {
  const Bytes set = forward_set(false, true, {}, {{6, 80, 80}, {17, 5000, 5010}});
  ASSERT_EQ(set_rules(kLan, set, "a"), 0);
  ASSERT_EQ(dp_ip6_ct_forward_add_addr(dp, "a", kLan2.b), 0);
  EXPECT_EQ(show("forwards"), "a: fd00::2 fd00::1\n  ping TCP 80 UDP 5000-5010\n");
  // Begin, re-add one of two, commit: the other goes.
  ASSERT_EQ(dp_ip6_ct_forward_change_begin(dp, "a"), 0);
  ASSERT_EQ(dp_ip6_ct_forward_add_addr(dp, "a", kLan2.b), 0);
  ASSERT_EQ(dp_ip6_ct_forward_change_commit(dp, "a"), 0);
  EXPECT_EQ(show("forwards"), "a: fd00::2\n  ping TCP 80 UDP 5000-5010\n");
  EXPECT_EQ(ct_forward_allowed(mod, kLan.b, 6, 80), 0);
  // Target B takes the address from A.
  ASSERT_EQ(set_rules(kLan2, forward_set(false, false, {}, {{6, 22, 22}}), ""), 0);
  EXPECT_EQ(ct_forward_allowed(mod, kLan2.b, 6, 80), 0);
  EXPECT_EQ(ct_forward_allowed(mod, kLan2.b, 6, 22), 1);
  EXPECT_EQ(show("forwards"), "[LOCAL]: fd00::2\n  TCP 22\na:\n  ping TCP 80 UDP 5000-5010\n");
  // Flush: targets and sets stay, addresses go.
  mod->desc->flush(mod);
  EXPECT_EQ(show("forwards"), "[LOCAL]:\n  TCP 22\na:\n  ping TCP 80 UDP 5000-5010\n");
  EXPECT_EQ(dp_ip6_ct_forward_remove(dp, "a"), 0);
  EXPECT_EQ(dp_ip6_ct_forward_remove(dp, "a"), -1);
  EXPECT_EQ(dp_ip6_ct_forward_change_begin(dp, "a"), -1);
  EXPECT_EQ(dp_ip6_ct_forward_change_commit(dp, "a"), -1);
  EXPECT_EQ(dp_ip6_ct_forward_set_ruleset(dp, "a", nullptr, as_set(set)), -1);
  EXPECT_EQ(prints.err, std::vector<std::string>{});
}

TEST_F(Ip6CtFwd, OperationsWithoutTheModuleSayWhichFailed) {
  dp_destroy(dp);
  dp = pipe(DP_PKTTYPE_RAWIP, 0, {});
  dp_setname(dp, "internet");
  prints.clear();
  const Bytes set = forward_set(true, false, {}, {});
  EXPECT_EQ(dp_ip6_ct_forward_set_ruleset(dp, "a", kLan.b, as_set(set)), -1);
  EXPECT_EQ(dp_ip6_ct_forward_add_addr(dp, "a", kLan.b), -1);
  EXPECT_EQ(dp_ip6_ct_forward_change_begin(dp, "a"), -1);
  EXPECT_EQ(dp_ip6_ct_forward_change_commit(dp, "a"), -1);
  EXPECT_EQ(dp_ip6_ct_forward_remove(dp, "a"), -1);
  EXPECT_EQ(dp_ip6_ct_add_espin(dp, kWan.b, 1, kLan.b), -1);
  EXPECT_EQ(dp_ip6_ct_del_espin(dp, kWan.b, 1, kLan.b), -1);
  std::vector<std::string> want;
  for (const char* op : {"dp_ip6_ct_forward_set_rules", "dp_ip6_ct_forward_add_addr", "dp_ip6_ct_forward_start_change",
                         "dp_ip6_ct_forward_commit_change", "dp_ip6_ct_forward_remove", "dp_ip6_ct_add_espin",
                         "dp_ip6_ct_del_espin"})
    want.push_back(std::string("ERROR: internet: ") + op + ": module ip6_ct not attached");
  EXPECT_EQ(prints.err, want);
}

TEST_F(Ip6CtFwd, EspPinholesMatchPeerAndSpiAndAreFreedAtTheirLastUse) {
  ASSERT_EQ(dp_ip6_ct_add_espin(dp, kWan.b, 0x1234, kGua.b), 0);
  ASSERT_EQ(dp_ip6_ct_add_espin(dp, kWan.b, 0x1234, kGua.b), 0);  // a second with the same key
  EXPECT_EQ(show("espin"), "47:\n2001:db8::9 00004660 2001:db8::ff01 use 1\n"
                           "2001:db8::9 00004660 2001:db8::ff01 use 1\n");
  EXPECT_EQ(dp_ip6_ct_del_espin(dp, kWan.b, 0x1234, nullptr), 0);
  const Bytes esp{0, 0, 0x12, 0x34, 0, 0, 0, 1};
  from_wan(v6(kWan, kGua, 50, esp));
  EXPECT_EQ(to_host(), 1u);
  EXPECT_EQ(externs(), 0);
  from_wan(v6(kWan, kGua, 50, Bytes{0, 0, 0x12, 0x35, 0, 0, 0, 1}));  // another SPI
  EXPECT_EQ(to_host(), 1u);
  const Addr other = wan(10);
  from_wan(v6(other, kGua, 50, esp));  // another peer
  EXPECT_EQ(to_host(), 1u);
  // A use held across the delete keeps it until that use is given back.
  ip6_ct_espin* p = ip6_ct_espin_find(ctx, kWan.b, 0x1234);
  EXPECT_EQ(dp_ip6_ct_del_espin(dp, kWan.b, 0x1234, nullptr), 0);
  EXPECT_EQ(show("espin"), "");
  EXPECT_EQ(dp_ip6_ct_del_espin(dp, kWan.b, 0x1234, nullptr), -1);
  ip6_ct_espin_put(p);
  // Still registered at detach: released with the instance (the fixture's
  // leak check sees it otherwise).
  ASSERT_EQ(dp_ip6_ct_add_espin(dp, kWan.b, 7, kGua.b), 0);
  ASSERT_EQ(set_rules(kLan, forward_set(true, false, {}, {})), 0);
  dp_destroy(dp);
  dp = nullptr;
}

// Packets check the rule set while the control path replaces it, moves the
// address between targets and removes a target: what they still read is
// freed only after they are done.
class Ip6CtFwdTsan : public Ip6CtPathTest {};

TEST_F(Ip6CtFwdTsan, RuleSetsReplacedWhilePacketsCheckThem) {
  const Bytes a = forward_set(false, false, {}, {{6, 80, 80}});
  const Bytes b = forward_set(false, false, {}, {{6, 80, 80}, {17, 5000, 5010}});
  ASSERT_EQ(set_rules(kLan, a, "x"), 0);
  std::atomic<bool> stop{false};
  std::atomic<long> checks{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; t++)
    readers.emplace_back([&] {
      while (!stop.load()) {
        // TCP 80 is in every set; TCP 81 in none.
        const int yes = ct_forward_allowed(mod, kLan.b, 6, 80);
        const int no = ct_forward_allowed(mod, kLan.b, 6, 81);
        if (no) wrong++;
        (void)yes;
        checks++;
      }
    });
  for (int i = 0; i < 300; i++) {
    ASSERT_EQ(set_rules(kLan, i % 2 ? a : b, i % 3 ? "x" : "y"), 0);
    if (i % 7 == 0) dp_ip6_ct_forward_remove(dp, i % 2 ? "y" : "x");
  }
  while (checks.load() < 1000) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ip6cttest
