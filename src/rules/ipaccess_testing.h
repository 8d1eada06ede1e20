// Test support for the access-rule engine: an environment with one pipe,
// a module instance of its IPv4 and of its IPv6 chain, sets built from
// rule texts, and packet matches over hand-built packets.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dpflow.h"
#include "datapipe/ipfrag.h"
#include "nat/ipmasq_entry.h"
#include "rules/ipaccess.h"

namespace rulestest {

using Bytes = std::vector<u8>;
using dptest::icmp;
using dptest::ipv4;
using dptest::ipv6;
using dptest::tcp;
using dptest::udp;

// The two addresses are 2001:db8::2 and 2001:db8:1::7. They first differ in bit 48, so a /47
// prefix covers both and a /48 tells them apart.
inline constexpr u8 kV6a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
inline constexpr u8 kV6b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

// Sets built with make() belong to the fixture, so a test must not destroy them itself. The match
// helpers hand `this` to the engine as the log argument, which is how log_fn finds the vectors to
// fill.
class RulesTest : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    dp = dptest::make_pipe(DP_PKTTYPE_RAWIP, &owner);
    ASSERT_NE(dp, nullptr);
    mod4.dp = mod6.dp = dp;
    mod4.chainkind = DP_CHAIN_IPV4;
    mod6.chainkind = DP_CHAIN_IPV6;
  }
  void TearDown() override {
    for (ipaccessset* s : sets) ipaccess_destroy_set(s);
    sets.clear();
    DpTest::TearDown();
  }

  // A set of the rules (each must parse), default `def`.
  ipaccessset* make(std::initializer_list<const char*> rules, u32 def = IPACCESS_DENY) {
    // Rules go in by list order. A text that fails to parse ends only that add() call, so the
    // remaining rules are still added and the set is still returned.
    ipaccessset* s = ipaccess_create_set("test", def, 0, 1);
    EXPECT_NE(s, nullptr);
    for (const char* t : rules) add(s, t);
    sets.push_back(s);
    return s;
  }
  static void add(ipaccessset* s, const char* text, bool prepend = false) {
    ipaccessrule* r = ipaccess_alloc_rule();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(ipaccess_parse(r, text), 0) << text;
    // log_fn reads the text back from the rule, so each rule gets its own copy here.
    r->text = dpenv_strdup(text);
    EXPECT_EQ(prepend ? ipaccess_prepend_rulestruct(s, r) : ipaccess_add_rulestruct(s, r), 0) << text;
  }

  struct Result {
    u32 policy;
    int matched;
  };
  // `matched` starts at -1, so a test can tell an output that was never written from a written 0.
  // With `keep` the packet passes to the caller, who then has to free it; otherwise it is freed
  // here.
  Result match4(ipaccessset* s, const Bytes& pkt, int reverse = 0, const ipfragid* frag = nullptr,
                ipaccess_connquery q = nullptr, sk_buff** keep = nullptr) {
    sk_buff* skb = dptest::skb_of(pkt);
    Result r{0, -1};
    r.policy = ipaccess_match(s, reverse, skb, frag, log_fn, this, q, &mod4, &r.matched);
    if (keep)
      *keep = skb;
    else
      kfree_skb(skb);
    return r;
  }
  Result match6(ipaccessset* s, const Bytes& pkt, int reverse = 0, const ipfragid* frag = nullptr) {
    sk_buff* skb = dptest::skb_of(pkt);
    Result r{0, -1};
    r.policy = ip6access_match(s, reverse, skb, frag, log_fn, this, nullptr, &mod6, &r.matched);
    kfree_skb(skb);
    return r;
  }

  // Being static, it gets the fixture through `arg`. A call without a rule is recorded with level
  // 99 and an empty text.
  static int log_fn(void* arg, const u8*, ipaccessset*, ipaccessrule* rule, u32 policy) {
    auto* t = static_cast<RulesTest*>(arg);
    t->logged.push_back(policy);
    // What a log line shows: the policy, the rule's level and its text.
    t->logtrail.push_back(std::to_string(policy) + "/" + std::to_string(rule ? rule->logging : 99) + " " +
                          (rule && rule->text ? rule->text : ""));
    return 0;
  }

  static Bytes v4(u8 proto, Bytes l4, u32 src = 0x0A000002, u32 dst = 0xC0000207) {
    return ipv4(src, dst, proto, std::move(l4));
  }
  static Bytes v6(u8 next, Bytes l4) { return ipv6(kV6a, kV6b, next, std::move(l4)); }

  dptest::Owner owner;
  datapipe* dp = nullptr;
  dpmod mod4{};
  dpmod mod6{};
  std::vector<ipaccessset*> sets;
  std::vector<u32> logged;
  std::vector<std::string> logtrail;
};

}  // namespace rulestest
