// The IPv4-over-IPv6 modules and the control's softwire enabling on a pipe
// with the control, the NAT and both 4to6 modules: configuration and its
// refusals, activation and MTU, the "info" view, the choice of one softwire
// from MAP rules, lw4o6 bindings, AFTRs and NAT64 prefixes, the fallbacks,
// and who owns a handed-in record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"
#include "datapipe/dpstandin_log_testing.h"
#include "ipv6/ip4to6.h"
#include "ipv6/ip6ctl_testing.h"
#include "ipv6/ipv6_ops.h"
#include "ipv6/s46_rules.h"
#include "platform/procfs.h"

namespace {

using Lines = std::vector<std::string>;

// Usable wherever a 16-byte address pointer is taken, within the statement that creates it. A
// literal that does not parse fails the test without stopping it.
struct A6 {
  u8 b[16];
  explicit A6(const char* t) { EXPECT_EQ(str2in6_addr(t, b), 0) << t; }
  operator const u8*() const { return b; }
};
// Network order, as the rule and binding records hold their IPv4 addresses.
be32 A4(const char* t) {
  be32 v{};
  EXPECT_EQ(str2ipaddr(t, &v), 0) << t;
  return v;
}
::testing::AssertionResult eq6(const u8* got, const char* want) {
  // On a mismatch both addresses appear as text, which a bare memcmp check would not show.
  if (memcmp(got, A6(want).b, 16) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ip6addr2str(got) << " != " << want;
}

class Ip4to6Test : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    // The directory has to exist before make() attaches the pipe to it; info() later reads below
    // this name.
    root = cprocfs_create_root_dir("i46");
    ASSERT_NE(root, nullptr);
  }
  void TearDown() override {
    // The pipe goes first and its delayed frees run next, so that the proc directory is removed
    // when no pipe is attached to it any more.
    if (dp) dp_destroy(dp);
    platform::advance(6000);  // delayed frees
    cprocfs_delete_dir(root);
    dp_standin_log_clear();
    DpTest::TearDown();
  }
  // A pipe "wan" in IPv6 mode native and IPv4 mode m4, with a delegated
  // prefix and a global address.
  datapipe* make(u32 m4, std::initializer_list<const char*> mods = {"ipmasq", "ip6ctl", "ip4to6", "ip6_4to6"}) {
    // A raw IP pipe has no link header, so the tests send bare IPv4 packets.
    dp = pipe(DP_PKTTYPE_RAWIP, 0, mods);
    dp_setname(dp, "wan");
    dp_cprocfs_attach_dir(dp, root);
    rec.attach(dp);
    dp_set_ipmasq_masquerading(dp);
    dp_ip6_set_mode(dp, 2);
    dp_ip4_set_mode(dp, m4);
    memcpy(dp->ipv6.pd_prefix, A6("2001:db8:12:3400::"), 16);
    dp->ipv6.pd_prefixlen = 56;
    memcpy(dp->ipv6.gua, A6("2001:db8:1::5"), 16);
    dp->ipv6.mtu = 1500;
    // Discards what the set-up recorded.
    rec.take();
    return dp;
  }
  dpmod* ctl() { return dp_module_get(dp, "ip6ctl"); }
  dpmod* m4() { return dp_module_get(dp, "ip4to6"); }
  ip4to6_state* st() { return dp->s46.ip4to6; }
  std::string info() {
    std::string out;
    EXPECT_EQ(platform::procfs_read("i46/wan/ip4to6/info", &out), 0);
    return out;
  }
  // Not part of make(): some tests need a configured pipe whose IPv6 side has not been connected.
  void ipv6_up() { dpmodchain_connected(&dp->ipv6chain); }

  // A MAP set of one basic rule 2001:db8::/40 192.0.2.0/24 (o EA bits,
  // offset 6) and optionally a forwarding rule.
  template <typename Set>
  Set* map_set(Set* set, u8 o, bool fmr = false) {
    // With o = 16, 8 bits complete the IPv4 address and 8 are a PSID, so the address is shared.
    // With o = 8 the bits are used up by the address and it belongs to this host alone.
    s46_mapping_rule* r = s46_mapping_rule_alloc();
    EXPECT_EQ(s46_mapping_rule_calc(r, A6("2001:db8::"), 40, A4("192.0.2.0"), 24, o, 6), 0);
    s46_rule_list_append(&set->rules, r);
    if (fmr) {
      s46_mapping_rule* f = s46_mapping_rule_alloc();
      // A different /40 from the delegated prefix, so this rule cannot serve as the basic one. Its
      // 8 EA bits give whole addresses.
      EXPECT_EQ(s46_mapping_rule_calc(f, A6("2001:db8:100::"), 40, A4("198.51.100.0"), 24, 8, 6), 0);
      f->fmr = 1;
      s46_rule_list_append(&set->rules, f);
    }
    return set;
  }
  s46_lw4o6_config* binding(const char* v4, u16 psid, u8 len, u8 off, const char* prefix, u8 plen) {
    // The record is the caller's until dpmod_ip6_got_lw4o6_config returns 0; after a refusal the
    // test has to free it.
    s46_lw4o6_config* c = s46_lw4o6_config_alloc();
    c->ipv4_addr = A4(v4);
    c->psid = psid;
    c->psid_len = len;
    c->psid_offset = off;
    memcpy(c->ipv6_prefix, A6(prefix), 16);
    c->ipv6_prefix_len = plen;
    c->brs = static_cast<u8(*)[16]>(dpenv_malloc0(16));
    memcpy(c->brs[0], A6("2001:db8:ffff::1"), 16);
    c->nbrs = 1;
    return c;
  }

  ip6test::Recorder rec;
  cprocfs_dir* root = nullptr;
  datapipe* dp = nullptr;
};

TEST_F(Ip4to6Test, FreshStateConfigurationAndMtu) {
  make(2);
  ASSERT_NE(st(), nullptr);
  // A fresh state counts as DS-Lite before anything is configured.
  EXPECT_EQ(dpmod_ds_lite_active(m4()), 1);
  // The pipe's IPv6 MTU is already 1500, but the state keeps its starting values until the MTU
  // notification: 1240, which is 40 below IPv6's minimum of 1280, and an MSS another 40 lower.
  EXPECT_EQ(dpmod_4to6_get_mtu(m4()), 1240);
  EXPECT_EQ(st()->mss, 1200);

  // Longer than the 128-byte name field, so 127 characters and the terminator remain; the call
  // still succeeds.
  const std::string name(200, 'a');
  ASSERT_EQ(dp_4to6_use_staticfqdn(dp, name.c_str()), 0);
  EXPECT_EQ(std::string(st()->aftr_name), name.substr(0, 127));
  EXPECT_EQ(st()->tunnel_type, u32(IP4TO6_STATIC_AFTRFQDN));

  ASSERT_EQ(dp_4to6_use_ds_lite(dp), 0);
  // The notification makes the module recompute: 1500 - 40 = 1460 for the outer header, less 40
  // for IPv4 and TCP gives MSS 1420.
  dp_call_notifier(dp, DP_IPV6_MTU_CHANGED);
  EXPECT_EQ(dpmod_4to6_get_mtu(m4()), 1460);
  EXPECT_EQ(st()->mss, 1420);

  ASSERT_EQ(dpmod_ip6_got_map_t_config(ctl(), map_set(s46_map_t_rules_alloc(), 16)), 0);
  dp_call_notifier(dp, DP_IPV6_MTU_CHANGED);
  // Translation replaces the IPv4 header instead of adding one: 1500 less the 20 bytes an IPv6
  // header is longer and 8 for a fragment header is 1472. The MSS is 60 below that, not 40.
  EXPECT_EQ(dpmod_4to6_get_mtu(m4()), 1472);
  EXPECT_EQ(st()->mss, 1412);
  EXPECT_EQ(dpmod_map_t_active(m4()), 1);
  EXPECT_EQ(dpmod_ds_lite_active(m4()), 0);
}

TEST_F(Ip4to6Test, ConfiguredButNotActivatedDropsAsNotActive) {
  make(2);
  // DS-Lite is chosen, but no AFTR has arrived and IPv6 was not connected, so the state stays
  // inactive.
  ASSERT_EQ(dp_4to6_use_ds_lite(dp), 0);
  EXPECT_EQ(st()->activated, 0u);
  dp_snd_packet(dp, packet(dptest::ipv4(0xC0A80002, 0xC6336401, 17, dptest::Bytes(8))));
  // The number the pipe reports for a softwire that is not active; the packet must not leave as
  // plain IPv4 either.
  EXPECT_EQ(snd_.drops, std::vector<u32>{13});
  EXPECT_TRUE(snd_.packets.empty());
}

TEST_F(Ip4to6Test, NotAttachedTexts) {
  // The control is there but neither 4to6 module, so the pipe has no state for these calls to
  // change.
  make(2, {"ipmasq", "ip6ctl"});
  struct C {
    int (*op)(datapipe*);
    const char* text;
  } const cases[] = {
      {[](datapipe* d) { return dp_4to6_use_static(d, A6("2001:db8::1")); },
       "dp_4to6_use_static: wan: module not attached"},
      {[](datapipe* d) { return dp_4to6_use_staticfqdn(d, "aftr.example"); },
       "dp_4to6_use_staticfqdn: wan: module not attached"},
      {[](datapipe* d) { return dp_4to6_use_ds_lite(d); }, "dp_4to6_use_ds_lite: wan: module not attached"},
      {[](datapipe* d) { return dp_4to6_use_ds_lite_only(d, 1); },
       "dp_4to6_use_ds_lite_only: wan: module not attached"},
      {[](datapipe* d) { return dp_4to6_use_map_t(d); }, "dp_4to6_use_map_t: wan: module not attached"},
      {[](datapipe* d) { return dp_4to6_use_map_e(d); }, "dp_4to6_use_map_e: wan: module not attached"},
      {[](datapipe* d) { return dp_4to6_use_lw4o6(d); }, "dp_4to6_use_lw4o6: wan: module not attached"},
      {[](datapipe* d) { return dp_4to6_use_464xlat(d); }, "dp_4to6_use_464xlat: wan: module not attached"},
      {[](datapipe* d) { return dp_4to6_use_gateway_as_pcpserver(d, 1); },
       "dp_4to6_use_gateway_as_pcpserver: wan: module not attached"},
      {[](datapipe* d) { return dp_ip6_got_464xlat_prefix(d, A6("64:ff9b::"), 96, 600); },
       "wan: ip4to6 not attached (got_464xlat_prefix)"},
  };
  for (const C& c : cases) {
    // The text is announced before the call that logs it, and the count afterwards makes sure it
    // came exactly once.
    expect_error_log(c.text);
    EXPECT_EQ(c.op(dp), -1) << c.text;
    EXPECT_EQ(count_lines(c.text), 1u) << c.text;
  }
  // The queries answer 0 without state. They are given the control module because this pipe has no
  // ip4to6 to ask.
  EXPECT_EQ(dpmod_ds_lite_active(ctl()), 0);
  EXPECT_EQ(dpmod_4to6_get_mtu(ctl()), 0);
}

// The module is attached here, so each call gets as far as looking for its own record and is
// refused for the lack of it.
TEST_F(Ip4to6Test, SoftwireOperationsRefuseWithoutTheirRecords) {
  make(6);
  struct C {
    int (*op)(datapipe*);
    const char* text;
  } const cases[] = {
      {dp_4to6_use_map_t, "dp_4to6_use_map_t: wan: no map-t rules configured"},
      {dp_4to6_use_map_e, "dp_4to6_use_map_e: wan: no map-e rules configured"},
      {dp_4to6_use_lw4o6, "dp_4to6_use_lw4o6: wan: no lw4over6 configuration"},
      {dp_4to6_use_464xlat, "dp_4to6_use_464xlat: wan: no pref64"},
  };
  for (const C& c : cases) {
    expect_error_log(c.text);
    EXPECT_EQ(c.op(dp), -1) << c.text;
    EXPECT_EQ(count_lines(c.text), 1u) << c.text;
  }
  // A record without the softwire address.
  dp->s46.map_t = map_set(s46_map_t_rules_alloc(), 16);
  // The set was put into the pipe directly, past dpmod_ip6_got_map_t_config, so no softwire
  // address was derived from it.
  expect_error_log("dp_4to6_use_map_t: wan: s46 wan ip6 address not configured");
  EXPECT_EQ(dp_4to6_use_map_t(dp), -1);
  // None of the refused calls may have changed the tunnel type.
  EXPECT_EQ(st()->tunnel_type, u32(IP4TO6_OFF));
}

TEST_F(Ip4to6Test, MapERulesWithAForwardingRuleSetMeshMode) {
  make(8);
  s46_map_e_rules* e = map_set(s46_map_e_rules_alloc(), 16, true);
  ASSERT_EQ(dpmod_ip6_got_map_e_config(ctl(), e), 0);
  // Accepted means adopted: the pipe holds the very record passed in, not a copy.
  EXPECT_EQ(dp->s46.map_e, e);
  // Set because the list holds a rule marked as forwarding.
  EXPECT_EQ(e->meshmode, 1);
  EXPECT_EQ(dpmod_map_e_active(m4()), 1);
  // A shared address: the port set of the rule's offset and the prefix's PSID.
  ASSERT_NE(dp->port_restriction, nullptr);
  EXPECT_EQ(dp->port_restriction->offset_bits, 6);
  EXPECT_EQ(dp->port_restriction->psid_bits, 8);
  EXPECT_EQ(dp->port_restriction->psid, 0x34);
  u8 sw[16];
  ASSERT_EQ(dp_softwire_ipv6_addr(dp, sw), 1);
  EXPECT_TRUE(eq6(sw, "2001:db8:12:3400:0:c000:212:34"));
  EXPECT_EQ(dp->ipv6.softwire_configured, 1u);
  EXPECT_EQ(dp_ip4_get_actmode(dp), 8u);

  // A uniq MAP-T rule: the whole address, no port set; the MAP-E set goes.
  ASSERT_EQ(dpmod_ip6_got_map_t_config(ctl(), map_set(s46_map_t_rules_alloc(), 8)), 0);
  EXPECT_EQ(dp->port_restriction, nullptr);
  EXPECT_EQ(dp->s46.map_e, nullptr);
  EXPECT_EQ(dp_get_snd_ipaddr(dp), A4("192.0.2.18"));
  ASSERT_EQ(dp_softwire_ipv6_addr(dp, sw), 1);
  // 40 rule bits and 8 EA bits make a /48, so the 0x3400 of the delegated prefix is not taken
  // over, and the PSID group is 0.
  EXPECT_TRUE(eq6(sw, "2001:db8:12::c000:212:0"));
  EXPECT_EQ(dp_ip4_get_actmode(dp), 7u);
}

TEST_F(Ip4to6Test, RefusedRulesStayTheCallersAndInstallNothing) {
  make(7);
  s46_map_t_rules* t = s46_map_t_rules_alloc();
  s46_mapping_rule* r = s46_mapping_rule_alloc();
  // 2001:db9::/40 does not contain the delegated 2001:db8:12:3400::/56, so no basic rule can be
  // chosen.
  ASSERT_EQ(s46_mapping_rule_calc(r, A6("2001:db9::"), 40, A4("192.0.2.0"), 24, 16, 6), 0);
  s46_rule_list_append(&t->rules, r);
  expect_error_log("dpmod_ip6_got_map_t_config: no matching basic mapping rule found");
  EXPECT_EQ(dpmod_ip6_got_map_t_config(ctl(), t), -1);
  EXPECT_EQ(dp->s46.map_t, nullptr);
  EXPECT_EQ(dp->port_restriction, nullptr);
  // The same set is offered again, now failing for want of a prefix. That is possible because the
  // first refusal left it with the caller.
  dp->ipv6.pd_prefixlen = 0;
  expect_error_log("dpmod_ip6_got_map_t_config: No delegated prefix");
  EXPECT_EQ(dpmod_ip6_got_map_t_config(ctl(), t), -1);
  s46_map_t_rules_free(t);  // the caller's
  // A null set turns MAP-T off: an installed set is freed 5 s later.
  dp->ipv6.pd_prefixlen = 56;
  ASSERT_EQ(dpmod_ip6_got_map_t_config(ctl(), map_set(s46_map_t_rules_alloc(), 16)), 0);
  // Counted while the set is installed, as the mark for the delayed free below.
  const size_t live = live_allocations();
  ASSERT_EQ(dpmod_ip6_got_map_t_config(ctl(), nullptr), 0);
  EXPECT_EQ(dp->s46.map_t, nullptr);
  EXPECT_EQ(dp->port_restriction, nullptr);
  platform::advance(5100);
  // Below live - 1 means that at least two allocations are gone: the set and its rule, not just
  // one of them.
  EXPECT_LT(live_allocations(), live - 1);
}

// Without the 4to6 modules the switch is refused after the set was
// installed: it is uninstalled again and stays the caller's.
TEST_F(Ip4to6Test, ASetTheModuleRefusesIsUninstalledAndStaysTheCallers) {
  make(7, {"ipmasq", "ip6ctl"});
  s46_map_t_rules* t = map_set(s46_map_t_rules_alloc(), 8);
  // Two messages are expected, one from the module switch and one from the control that called it.
  expect_error_log("dp_4to6_use_map_t: wan: module not attached");
  expect_error_log("dpmod_ip6_got_map_t_config: enable map_t failed");
  EXPECT_EQ(dpmod_ip6_got_map_t_config(ctl(), t), -1);
  EXPECT_EQ(count_lines("dpmod_ip6_got_map_t_config: enable map_t failed"), 1u);
  EXPECT_EQ(dp->s46.map_t, nullptr);
  EXPECT_EQ(dp->ipv6.softwire_configured, 0u);
  // The set may be freed here because the pipe no longer points at it; were it still installed,
  // destroying the pipe would meet freed memory.
  s46_map_t_rules_free(t);
}

TEST_F(Ip4to6Test, Lw4o6BindingAndItsB4Address) {
  make(9);
  // Replaces the prefix from make() with one inside the binding's 2001:db8::/48; the length stays
  // 56.
  memcpy(dp->ipv6.pd_prefix, A6("2001:db8:0:100::"), 16);
  s46_lw4o6_config* c = binding("192.0.2.5", 0x34, 8, 6, "2001:db8::", 48);
  ASSERT_EQ(dpmod_ip6_got_lw4o6_config(ctl(), c), 0);
  EXPECT_EQ(dp->s46.lw4o6, c);
  u8 sw[16];
  ASSERT_EQ(dp_softwire_ipv6_addr(dp, sw), 1);
  EXPECT_TRUE(eq6(sw, "2001:db8:0:100:0:c000:205:34"));
  ASSERT_NE(dp->port_restriction, nullptr);
  EXPECT_EQ(dp->port_restriction->psid, 0x34);
  EXPECT_EQ(dpmod_lw4o6_active(m4()), 1);
  // A second binding is dropped; the first stays.
  EXPECT_EQ(dpmod_ip6_got_lw4o6_config(ctl(), binding("192.0.2.6", 1, 8, 6, "2001:db8::", 48)), 0);
  // The second call returned 0, so that record was consumed although it was not installed, and the
  // test must not free it.
  EXPECT_EQ(dp->s46.lw4o6, c);

  ipv6_up();
  // Activation is asked for after IPv6 is up; the view below expects it and the MTU derived from
  // 1500.
  dpmod_ip4to6_connect(m4());
  // The whole view is compared, so a changed label or line order fails here. The PSID is printed
  // in decimal, 52 for 0x34, and the address shows its single zero group as "::".
  EXPECT_EQ(info(),
            "Type           : lw4o6\nIPv4 Mode      : lw4o6\nIPv4 Actmode   : lw4o6\nActivated      : yes\n"
            "IPv6-MTU       : 1500\nMTU            : 1460\nMSS            : 1420\n4to6 Type      : lw4o6\n"
            "WAN IPv6 Addr  : 2001:db8::100:0:c000:205:34  (valid)\nPD Prefix      : 2001:db8:0:100::/56\n"
            "V4V6BIND       : 192.0.2.5 2001:db8::/48\nPORTPARAMS     : offset_bits 6 psid_bits 8 psid 52\n"
            "BR (lwAFTR)    : 2001:db8:ffff::1\n");

  // A binding for another prefix is refused and stays the caller's.
  dpmod_ip6_got_lw4o6_config(ctl(), nullptr);
  // The null call before this removed the first binding. With that still installed the new one
  // would be dropped as a duplicate instead of being checked against the prefix.
  s46_lw4o6_config* other = binding("192.0.2.7", 0, 0, 0, "2001:db9::", 48);
  expect_error_log("dpmod_ip6_got_lw4o6_config: 2001:db8:0:100::/56: mr did not match (2001:db9::/48)");
  EXPECT_EQ(dpmod_ip6_got_lw4o6_config(ctl(), other), -1);
  s46_lw4o6_config_free(other);
}

TEST_F(Ip4to6Test, StaticAftrTheNewUsersView) {
  make(1);
  ASSERT_EQ(dp_4to6_use_static(dp, A6("2001:db8::1")), 0);
  ipv6_up();
  // The static AFTR is configured and IPv6 connected before this notification is sent by hand.
  dp_call_notifier(dp, DP_IPV6_READY_TO_SEND);
  const std::string v = info();
  // Single lines are searched for, so this test does not depend on the rest of the view or its
  // order.
  EXPECT_NE(v.find("Type           : static-aftraddr\n"), std::string::npos) << v;
  EXPECT_NE(v.find("Activated      : yes\n"), std::string::npos) << v;
  EXPECT_NE(v.find("MTU            : 1460\n"), std::string::npos) << v;
  EXPECT_NE(v.find("Aftr used      : 2001:db8::1\n"), std::string::npos) << v;
  EXPECT_NE(v.find("LocalIP        : 192.0.0.2\nGateway        : 192.0.0.1\n"), std::string::npos) << v;
  EXPECT_EQ(dp->ipv4chain.connstatus, u32(DP_CONN_CONNECTED));
}

TEST_F(Ip4to6Test, LosingIpv6InDsLiteDisconnectsIpv4AndClearsTheAftr) {
  make(2);
  ipv6_up();
  // With IPv6 already up the AFTR completes the set-up, and the IPv4 chain connects without a
  // further call.
  ASSERT_EQ(dp_ip6_got_aftr(dp, A6("2001:db8::1")), 0);
  u8 a[16];
  ASSERT_EQ(dp_softwire_read_aftr(dp, a), 1);
  EXPECT_EQ(st()->activated, 1u);
  EXPECT_EQ(dp->ipv4chain.connstatus, u32(DP_CONN_CONNECTED));
  EXPECT_EQ(dp_ip4_get_actmode(dp), 2u);
  // IPv4 has no path without the tunnel, so it must go down as well. The learned AFTR is dropped
  // too, and a later connection cannot run on an old one.
  dpmodchain_disconnected(&dp->ipv6chain);
  EXPECT_NE(dp->ipv4chain.connstatus, u32(DP_CONN_CONNECTED));
  EXPECT_EQ(dp_softwire_read_aftr(dp, a), 0);
  EXPECT_EQ(st()->activated, 0u);
}

TEST_F(Ip4to6Test, AftrInNativeModesOnlyClearsTheFallbackFlags) {
  for (u32 mode : {0u, 4u}) {
    make(mode);
    dp_ip6_dhcpv6c_request_aftrfqdn(dp, 1);
    // Set by hand, so that the zeros below can only come from the AFTR's arrival.
    dp->ip6ctl.got_no_aftr = dp->ip6ctl.got_no_softwire = 1;
    ASSERT_EQ(dp_ip6_got_aftr(dp, A6("2001:db8::1")), 0);
    EXPECT_EQ(dp->ip6ctl.got_no_aftr, 0u);
    EXPECT_EQ(dp->ip6ctl.got_no_softwire, 0u);
    u8 a[16];
    // The AFTR is accepted with 0 but not kept, and the tunnel type and IPv4 mode stay as they
    // were.
    EXPECT_EQ(dp_softwire_read_aftr(dp, a), 0) << mode;
    EXPECT_EQ(st()->tunnel_type, u32(IP4TO6_OFF));
    EXPECT_EQ(dp_ip4_get_actmode(dp), mode);
    dp_destroy(dp);
    dp = nullptr;
  }
}

TEST_F(Ip4to6Test, NoAftrFallbackNeedsTheNameWish) {
  make(2);
  // The name has not been requested yet, so a report that there is no AFTR is ignored. The same
  // report counts after the request and moves the active mode from DS-Lite to 0.
  dp_ip6_got_no_aftr(dp);
  EXPECT_EQ(dp_ip6_has_no_aftr(dp), 0);
  dp_ip6_dhcpv6c_request_aftrfqdn(dp, 1);
  dp_ip6_got_no_aftr(dp);
  EXPECT_EQ(dp_ip6_has_no_aftr(dp), 1);
  EXPECT_EQ(dp_ip4_get_actmode(dp), 0u);
}

TEST_F(Ip4to6Test, DhcpErrorInAutomaticWithANat64PrefixEnables464xlat) {
  make(6);
  dp_ip6_dhcpv6c_request_softwire(dp, 1);
  // The prefix is stored directly rather than through dp_ip6_got_464xlat_prefix, which would
  // switch the softwire on at once. The switch is left to the DHCP error below.
  ASSERT_EQ(s46_464xlat_config_got_pref64(dp, A6("64:ff9b::"), 96, 600, S46_PREF64_RA), 0);
  dpmod_ip6ctl_errorcb(ctl(), 2, 3);
  EXPECT_EQ(dp_ip4_get_actmode(dp), 11u);
  EXPECT_EQ(dpmod_464xlat_active(m4()), 1);
  u8 sw[16];
  ASSERT_EQ(dp_softwire_ipv6_addr(dp, sw), 1);
  // The softwire address shares the first 64 bits of the global address but has its own interface
  // identifier.
  EXPECT_EQ(memcmp(sw, A6("2001:db8:1::"), 8), 0);
  EXPECT_EQ(memcmp(sw, dp->s46.xlat.clat_ipv6, 16), 0);
  // Bit 0x02 of the identifier's first byte is the universal/local bit; the generated identifier
  // leaves it clear.
  EXPECT_EQ(sw[8] & 0x02, 0);
  EXPECT_EQ(dp_ip6_has_no_softwire(dp), 1);
}

TEST_F(Ip4to6Test, LastPrefixExpiringTurnsIpv4OffOrBackToNative) {
  for (u32 mode : {10u, 6u}) {
    make(mode);
    ASSERT_EQ(dp_ip6_got_464xlat_prefix(dp, A6("64:ff9b::"), 96, 60), 0);
    EXPECT_EQ(dp_ip4_get_actmode(dp), 11u);
    // The lifetime was given as 60 seconds and the clock counts milliseconds, so the prefix
    // expires exactly at the end of this step.
    platform::advance(60 * 1000);
    EXPECT_EQ(dp->s46.xlat.count, 0u);
    // Mode 10 asks for 464XLAT itself and ends with IPv4 off, 4; the automatic mode 6 falls back
    // to native, 0.
    EXPECT_EQ(dp_ip4_get_actmode(dp), mode == 10 ? 4u : 0u) << mode;
    EXPECT_EQ(st()->tunnel_type, u32(IP4TO6_OFF));
    dp_destroy(dp);
    dp = nullptr;
  }
}

}  // namespace
