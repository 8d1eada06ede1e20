// Notifier delivery, the MTU recalculation, the address setters, the port
// restriction with its fragment identifications, error and attack reports.
#include <gtest/gtest.h>

#include "datapipe/datapipe_testing.h"
#include "platform/time.h"

namespace {

using namespace dptest;

// Notifier callbacks are plain functions without access to the fixture, so they write through this
// pointer. SetUp aims it at the vector of the running test.
std::vector<std::string>* g_seen;

// Records the module name and its chain kind, so the expected lists show both the order and the
// chain of each delivery.
void mod_heard(dpmod* m) {
  char b[64];
  snprintf(b, sizeof b, "%s/%u", m->desc->name, m->chainkind);
  g_seen->push_back(b);
}
// The suffix tells a second notifier of the same module apart from the first.
void mod_heard2(dpmod* m) { g_seen->push_back(std::string(m->desc->name) + "#2"); }
// The argument given at registration is the text to record, which also proves that it is handed
// through.
void ext_heard(datapipe*, void* arg) { g_seen->push_back(static_cast<const char*>(arg)); }

class DpEventTest : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    g_seen = &seen_;
  }
  std::vector<std::string> seen_;
};

using V = std::vector<std::string>;

TEST_F(DpEventTest, DeliveryOrderAndExactMatching) {
  // IPv4 chain device end to host end: dphost, ipcheckinput, ipcheckoutput.
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0,
                      {"dphost", "ipcheckinput", "ipcheckoutput", "ip6_checkinput", "ip6_checkoutput"});
  ASSERT_NE(dp->pseudomod, nullptr);
  // The bare number 5 is completed per chain, so the same registration listens to the IPv4 event
  // here and to the IPv6 event in the next loop.
  for (dpmod* m = dp->ipv4chain.head; m; m = m->next) ASSERT_EQ(dpmod_register_notifier(m, 5, mod_heard), 0);
  for (dpmod* m = dp->ipv6chain.head; m; m = m->next) ASSERT_EQ(dpmod_register_notifier(m, 5, mod_heard), 0);
  ASSERT_EQ(dpmod_register_notifier(dp->pseudomod, DP_IPV4_MTU_CHANGED, mod_heard), 0);
  // A second notifier on one module; it has to run directly after the first, before the walk moves
  // on to the next module.
  ASSERT_EQ(dpmod_register_notifier(dp->ipv4chain.tail, 5, mod_heard2), 0);
  static char a[] = "ext-a", b[] = "ext-b", c[] = "ext-6";
  ASSERT_EQ(dp_register_notifier(dp, DP_IPV4_MTU_CHANGED, a, ext_heard), 0);
  // Registered between the two IPv4 listeners, so the IPv4 delivery has to pass over it without
  // disturbing their order.
  ASSERT_EQ(dp_register_notifier(dp, DP_IPV6_MTU_CHANGED, c, ext_heard), 0);
  ASSERT_EQ(dp_register_notifier(dp, DP_IPV4_MTU_CHANGED, b, ext_heard), 0);

  dp_call_notifier(dp, DP_IPV4_MTU_CHANGED);
  // Owner notifiers come first in registration order, then the pipe's own module, then the IPv4
  // chain from its tail. Neither the IPv6 modules nor ext-6 appear.
  EXPECT_EQ(seen_, (V{"ext-a", "ext-b", "datapipe/0", "dphost/4", "dphost#2", "ipcheckinput/4", "ipcheckoutput/4"}));
  seen_.clear();
  dp_call_notifier(dp, DP_IPV6_MTU_CHANGED);
  EXPECT_EQ(seen_, (V{"ext-6", "ip6_checkinput/6", "ip6_checkoutput/6"}));
  seen_.clear();
  // A number without version bits matches nothing.
  dp_call_notifier(dp, DP_EVENT_MTU_CHANGED);
  EXPECT_TRUE(seen_.empty());

  // An owner has no chain to complete the code from, so the bare number is refused here, while
  // dpmod_register_notifier accepts it.
  EXPECT_EQ(dp_register_notifier(dp, 0x0005, a, ext_heard), -1);
  EXPECT_EQ(count_lines("E:ERROR: dp_register_notifier: ip version missing (0x5)"), 1u);

  // Removal by argument and function keeps the order of the rest.
  EXPECT_EQ(dp_unregister_notifier(dp, a, ext_heard), 1);
  // The entry is gone after the first removal, so a repeat finds nothing and returns 0.
  EXPECT_EQ(dp_unregister_notifier(dp, a, ext_heard), 0);
  dp_call_notifier(dp, DP_IPV4_MTU_CHANGED);
  EXPECT_EQ(seen_.front(), "ext-b");
  // A null function removes the rest whatever its argument: ext-6 and ext-b are left, hence 2.
  EXPECT_EQ(dp_unregister_notifier(dp, nullptr, nullptr), 2);
  dp_destroy(dp);
}

TEST_F(DpEventTest, RegistrationFailuresAreReported) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
  // Makes the next allocation fail. It is armed again before the second registration, because each
  // function makes an allocation of its own.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(dpmod_register_notifier(dp->ipv4chain.head, 5, mod_heard), -1);
  platform::alloc_fail_nth(1);
  EXPECT_EQ(dp_register_notifier(dp, DP_IPV4_MTU_CHANGED, nullptr, ext_heard), -1);
  EXPECT_EQ(count_lines("dpmod_register_notifier: alloc failed"), 1u);
  EXPECT_EQ(count_lines("dp_register_notifier: alloc failed"), 1u);
  dp_destroy(dp);
}

// ---------------------------------------------------------------------------
// MTU.

struct MtuLog {
  // Counts the notifier events and keeps the values given to the owner's callback, so both ways of
  // reporting can be checked against each other.
  int events = 0;
  std::vector<u16> cb;
};
MtuLog* g_mtu;
void mtu_event(datapipe*, void*) { g_mtu->events++; }
void mtu_cb(datapipe*, void*, u16 u) { g_mtu->cb.push_back(u); }

TEST_F(DpEventTest, MtuRecalculationTable) {
  // The settings come first, then the expected MTUs in use and MSS values. In the row "line below"
  // the send MTU 1500 is lowered to 1400 by the wish and to 1300 by the line, which gives an MSS
  // of 1260. In "rcv smaller" the send MTU in use stays 1500, but both MSS values follow the
  // smaller MTU, 1400 - 40 = 1360.
  struct Row {
    const char* name;
    u16 rcv, snd, rcvwant, sndwant, l0, dslite;
    bool tunnel;
    u16 rcvuse, snduse, rcvmss, sndmss;
    const char* msg;  // expected line, or null
  } rows[] = {
      {"plain", 1500, 1500, 0, 0, 0, 0, false, 1500, 1500, 1460, 1460, nullptr},
      {"wanted snd", 1500, 1500, 0, 1400, 0, 0, false, 1500, 1400, 1460, 1360, nullptr},
      {"line above", 1500, 1500, 0, 1400, 1492, 0, false, 1500, 1400, 1460, 1360, nullptr},
      {"line below", 1500, 1500, 0, 1400, 1300, 0, false, 1500, 1300, 1460, 1260, nullptr},
      {"line tunnelled", 1500, 1500, 0, 1400, 1300, 0, true, 1500, 1400, 1460, 1360, nullptr},
      {"wanted too small", 1500, 1500, 0, 500, 0, 0, false, 1500, 1500, 1460, 1460,
       "want snd mtu too small: 500 < 576 (set_dslite_mtu)"},
      {"wanted rcv too small", 1500, 1500, 575, 0, 0, 0, false, 1500, 1500, 1460, 1460,
       "want rcv mtu too small: 575 < 576 (set_dslite_mtu)"},
      {"wanted rcv", 1500, 1500, 1300, 0, 0, 0, false, 1300, 1500, 1260, 1460, nullptr},
      {"wanted above mtu", 1400, 1400, 1500, 1500, 0, 0, false, 1400, 1400, 1360, 1360, nullptr},
      {"rcv smaller", 1400, 1500, 0, 0, 0, 0, false, 1400, 1500, 1360, 1360, nullptr},
      {"line too small", 1500, 1500, 0, 0, 500, 0, false, 1500, 1500, 1460, 1460,
       "l0 mtu too small: 500 < 576 (set_dslite_mtu)"},
      {"dslite", 1500, 1500, 0, 0, 1492, 1460, false, 1500, 1460, 1460, 1420, nullptr},
      {"dslite tunnelled", 1500, 1500, 0, 0, 0, 1452, true, 1500, 1452, 1460, 1412, nullptr},
      {"dslite too small", 1500, 1500, 0, 0, 0, 300, false, 1500, 1500, 1460, 1460,
       "dslite mtu too small: 300 < 576 (set_dslite_mtu)"},
      {"smallest mtu", 68, 68, 0, 0, 0, 0, false, 68, 68, 28, 28, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    lines().clear();
    MtuLog log;
    g_mtu = &log;
    datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
    dp_set_mtu_cb(dp, mtu_cb, nullptr);
    dp_register_notifier(dp, DP_IPV4_MTU_CHANGED, nullptr, mtu_event);
    // Set before the first recalculation, so that the tunnel case holds for all four of them.
    dp->ipv6.ip4mode = r.tunnel ? 1 : 0;
    dp_set_mtu(dp, r.rcv, r.snd);
    // The MTUs were set before the wishes, so a usable MTU is already in place when a wish is
    // refused. That is why a wish of 500 leaves 1500 in use.
    dp_set_wantmtu(dp, r.rcvwant, r.sndwant);
    dp_set_l0mtu(dp, r.l0);
    // A value that is too small is reported by every recalculation after it was set. Clearing here
    // leaves just the lines of the last setter, which is why the expected texts all name
    // set_dslite_mtu.
    lines().clear();
    dp_set_dslite_mtu(dp, r.dslite);
    EXPECT_EQ(dp_get_rcv_usemtu(dp), r.rcvuse);
    EXPECT_EQ(dp_get_snd_usemtu(dp), r.snduse);
    EXPECT_EQ(dp->rcv4.mss, r.rcvmss);
    EXPECT_EQ(dp->snd4.mss, r.sndmss);
    if (r.msg) {
      EXPECT_EQ(count_lines(std::string("E:ERROR: datapipe: ") + r.msg), 1u);
    } else {
      EXPECT_TRUE(lines().empty());
    }
    // Four recalculations, each raising the event and calling the owner.
    EXPECT_EQ(log.events, 4);
    ASSERT_EQ(log.cb.size(), 4u);
    // The callback gets the send MTU in use, not the configured one.
    EXPECT_EQ(log.cb.back(), r.snduse);
    dp_destroy(dp);
  }
}

// An MTU that cannot carry an IPv4 header and data is refused: the MSS
// would wrap and a fragmenter could not make progress.
TEST_F(DpEventTest, TooSmallMtuIsRefusedAndMssNeverWraps) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
  // Values up to 40 would leave no room for data or wrap the MSS; 67 is the largest value that is
  // still refused.
  for (u16 bad : {u16(0), u16(20), u16(39), u16(40), u16(67)}) {
    dp_set_snd_mtu(dp, bad);
    dp_set_rcv_mtu(dp, bad);
    dp_set_mtu(dp, bad, bad);
    // The pipe starts with 1500 in both directions, and no refused value may disturb that.
    EXPECT_EQ(dp_get_snd_mtu(dp), 1500);
    EXPECT_EQ(dp->rcv4.mtu, 1500);
    EXPECT_EQ(dp->snd4.mss, 1460);
    EXPECT_EQ(dp->rcv4.mss, 1460);
  }
  // The reason in the text separates the setters: 39 is also refused by dp_set_mtu, but with
  // another reason, so this line appears once.
  EXPECT_EQ(count_lines("E:ERROR: datapipe: snd mtu too small: 39 < 68 (set_snd_mtu)"), 1u);
  EXPECT_EQ(count_lines("E:ERROR: datapipe: rcv mtu too small: 0 < 68 (set_mtu)"), 1u);
  // One side refused, the other taken.
  dp_set_mtu(dp, 10, 1400);
  EXPECT_EQ(dp->rcv4.mtu, 1500);
  EXPECT_EQ(dp_get_snd_mtu(dp), 1400);
  dp_set_snd_mtu(dp, 68);
  // 68 is the smallest MTU accepted, and 68 - 40 leaves 28.
  EXPECT_EQ(dp->snd4.mss, 28);
  dp_destroy(dp);
}

// ---------------------------------------------------------------------------
// Addresses.

int g_addr_events;
void addr_event(datapipe*, void*) { g_addr_events++; }

TEST_F(DpEventTest, AddressSettersRaiseOnceAndDerive) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
  g_addr_events = 0;
  dp_register_notifier(dp, DP_IPV4_ADDR_CHANGED, nullptr, addr_event);
  dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00u));
  const be32 a = cpu_to_be32(0xC000020Au);  // 192.0.2.10
  dp_set_snd_ipaddr(dp, a);
  // The same address again must cause neither a second event nor a second log line.
  dp_set_snd_ipaddr(dp, a);
  EXPECT_EQ(g_addr_events, 1);
  EXPECT_EQ(count_lines("I:datapipe: set_snd_ipaddr: 192.0.2.10"), 1u);
  EXPECT_EQ(dp->broadcast, cpu_to_be32(0xC00002FFu));
  EXPECT_EQ(dp->network, cpu_to_be32(0xC0000200u));
  // The address before was zero, and a zero address is not remembered as the last one.
  EXPECT_EQ(dp->last_snd_ipaddr, be32{});

  // A host mask: all-ones broadcast, no network.
  dp_set_netmask(dp, cpu_to_be32(0xFFFFFFFFu));
  // No setter was called with a new address, so changing the mask alone must derive the broadcast
  // and network addresses again.
  EXPECT_EQ(dp->broadcast, cpu_to_be32(0xFFFFFFFFu));
  EXPECT_EQ(dp->network, be32{});
  EXPECT_EQ(dp->prefixlen, 32u);
  dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00u));

  // Both addresses at once: one event; the previous send address is kept.
  const be32 b = cpu_to_be32(0xC000020Bu), lan = cpu_to_be32(0xC0A8B201u);
  // Set by hand so that the switch made by the NAT mode rule becomes visible below.
  dp->nat.mode = DP_NAT_TRANSPARENT;
  // Both addresses are now set and differ, and no masquerading address is set, so the rule selects
  // masquerading.
  dp_set_ipaddr(dp, lan, b);
  EXPECT_EQ(g_addr_events, 2);
  EXPECT_EQ(dp->last_snd_ipaddr, a);
  EXPECT_EQ(dp_get_rcv_ipaddr(dp), lan);
  EXPECT_EQ(count_lines("I:datapipe: set_rcv_ipaddr: 192.168.178.1"), 1u);
  EXPECT_EQ(dp->nat.mode, u32(DP_NAT_MASQUERADING));  // the NAT mode rule
  // Nothing changed: derived values only, no event.
  dp_set_ipaddr(dp, lan, b);
  // A repeated pair is not an event, even though the derived addresses and the NAT mode are worked
  // out again.
  EXPECT_EQ(g_addr_events, 2);
  // Only the receive address changed: the last send address stays.
  dp_set_ipaddr(dp, cpu_to_be32(0xC0A8B203u), b);
  EXPECT_EQ(g_addr_events, 3);
  // Had the unchanged send address been stored again, this would now be b instead of a.
  EXPECT_EQ(dp->last_snd_ipaddr, a);
  // Puts the receive address back, which raises an event of its own; the counter is then set by
  // hand so that the numbers below continue from 2.
  dp_set_ipaddr(dp, lan, b);
  g_addr_events = 2;
  // The masquerading address equal to the receive address keeps the mode.
  dp->nat.mode = DP_NAT_TRANSPARENT;
  dp_set_masqaddr(dp, lan);
  EXPECT_EQ(g_addr_events, 3);
  // The address is unchanged, so no event is raised, but the NAT mode rule still runs. It must
  // leave the mode alone because the masquerading address equals the receive address.
  dp_set_rcv_ipaddr(dp, lan);
  EXPECT_EQ(dp->nat.mode, u32(DP_NAT_TRANSPARENT));
  dp_set_masqaddr(dp, lan);
  EXPECT_EQ(g_addr_events, 3);
  dp_destroy(dp);
}

int g_v6_events, g_pd_events;
void v6_event(datapipe*, void*) { g_v6_events++; }
void pd_event(datapipe*, void*) { g_pd_events++; }

TEST_F(DpEventTest, Ipv6AddressAndDelegatedPrefix) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"ip6_checkinput"});
  g_v6_events = g_pd_events = 0;
  dp_register_notifier(dp, DP_IPV6_ADDR_CHANGED, nullptr, v6_event);
  dp_register_notifier(dp, DP_IPV6_PREFIX_CHANGED, nullptr, pd_event);
  u8 gua[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  u8 remote[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  dp_set_ipv6_gua(dp, gua, remote);
  // The same address without a remote: no event, yet a second log line, which shows that the
  // stored remote was kept.
  dp_set_ipv6_gua(dp, gua, nullptr);
  EXPECT_EQ(g_v6_events, 1);
  EXPECT_EQ(count_lines("I:IPv6: datapipe: gu 2001:db8::1 remote 2001:db8::2"), 2u);
  EXPECT_EQ(dp_is_my_in6_addr(dp, gua), 1);
  // The remote address belongs to the other side and must not count as one of the pipe's own.
  EXPECT_EQ(dp_is_my_in6_addr(dp, remote), 0);

  u8 pfx[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0xFF, 0xAA};
  // 62 bits are seven whole bytes and six bits of the eighth, so 0xFF is stored as 0xFC and the
  // 0xAA behind it is dropped.
  dp_set_ipv6_pd_prefix(dp, pfx, 62);
  EXPECT_EQ(g_pd_events, 1);
  EXPECT_EQ(dp->ipv6.pd_prefix[7], 0xFC);  // top 6 bits of the eighth byte
  EXPECT_EQ(dp->ipv6.pd_prefix[8], 0);
  pfx[7] = 0xFD;  // a bit behind the length
  pfx[9] = 0x77;
  // The input differs from the first one just in bits beyond 62, so the stored prefix is equal and
  // no event is raised.
  dp_set_ipv6_pd_prefix(dp, pfx, 62);
  EXPECT_EQ(g_pd_events, 1);
  // The shorter length is a change and also cuts off the eighth byte.
  dp_set_ipv6_pd_prefix(dp, pfx, 56);
  EXPECT_EQ(g_pd_events, 2);
  // Null removes the prefix and raises the event once; the repeat finds nothing left to remove.
  dp_set_ipv6_pd_prefix(dp, nullptr, 0);
  EXPECT_EQ(g_pd_events, 3);
  dp_set_ipv6_pd_prefix(dp, nullptr, 0);
  EXPECT_EQ(g_pd_events, 3);
  dp_destroy(dp);
}

int g_dns_events;
void dns_event(datapipe*, void*) { g_dns_events++; }

TEST_F(DpEventTest, DnsServersGoToTheProxyAndRaiseTheEvent) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
  g_dns_events = 0;
  dp_register_notifier(dp, DP_IPV4_DNSSERVER, nullptr, dns_event);
  // The event must be raised, and the pair must come back in the same order from the getter below.
  dp_set_ipv4_dnsservers(dp, cpu_to_be32(0x08080808u), cpu_to_be32(0x01010101u));
  EXPECT_EQ(g_dns_events, 1);
  be32 a{}, b{};
  EXPECT_EQ(dp_get_ipv4_dnsservers(dp, &a, &b), 0);
  EXPECT_EQ(a, cpu_to_be32(0x08080808u));
  EXPECT_EQ(b, cpu_to_be32(0x01010101u));
  // IPv4 through a tunnel: no servers of its own.
  dp->ipv6.ip4mode = 3;
  EXPECT_EQ(dp_get_ipv4_dnsservers(dp, &a, &b), 1);
  EXPECT_EQ(a, be32{});
  dp_destroy(dp);
}

// ---------------------------------------------------------------------------
// Port restriction.

struct PrLog {
  // Each call is kept as on flag, offset bits, PSID bits and PSID, in the order the callback
  // receives them.
  std::vector<std::vector<u32>> calls;
};
PrLog* g_pr;
void pr_cb(datapipe*, void*, int on, u32 a, u32 k, u32 psid) { g_pr->calls.push_back({u32(on), a, k, psid}); }

TEST_F(DpEventTest, PortRestrictionEnableKeepDisable) {
  PrLog log;
  g_pr = &log;
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost", "ipmasq"});
  dp_set_ipmasq_masquerading(dp);  // the NAT attaches transparent
  dp_set_ipv4_portrestriction_cb(dp, pr_cb, nullptr);
  ASSERT_EQ(dp_port_restriction_enable(dp, 6, 8, 0x34), 0);
  ASSERT_NE(dp->port_restriction, nullptr);
  // Of 16 port bits, 6 offset and 8 PSID bits leave 2, so a range has 4 ports. The first of the 64
  // ranges is excluded, and 63 * 4 gives 252.
  EXPECT_EQ(dp->port_restriction->nports, 252);
  EXPECT_EQ(dp->nat.portmng_nports, 252u);
  EXPECT_EQ(count_lines("I:datapipe: port restriction: psid 52 (252 ports)"), 1u);
  EXPECT_EQ(log.calls, (std::vector<std::vector<u32>>{{1, 6, 8, 0x34}}));

  // The fragment identifications take the bit layout of the port set.
  dpmod* m = dp->ipv4chain.head;
  const be32 src = cpu_to_be32(0xC0A8B202u);
  // The given id 7 is replaced. The counter starts at 0 and is raised before use: 1 plus the 4
  // skipped ports is 5, whose high part 4 becomes 0x0400 and whose low part 1 joins the PSID bits
  // 0xD0.
  EXPECT_EQ(dpmod_snd_fragid_for_rewrite(m, src, 7), 0x04d1);
  EXPECT_EQ(dpmod_snd_fragid_for_rewrite(m, src, 7), 0x04d2);
  EXPECT_EQ(dpmod_snd_fragid_for_rewrite(m, src, 7), 0x04d3);
  // Counter 4 becomes 8 after the skip, so the low part returns to 0 and the high part moves on to
  // 0x0800.
  EXPECT_EQ(dpmod_snd_fragid_for_rewrite(m, src, 7), 0x08d0);
  // The counter restarts before the number of ports.
  dp->fragid_counter = 250;
  // 251 is the last counter value for 252 ports. 251 + 4 is 255, which gives 0xFCD3; the next call
  // starts again at 0 and gives 0x04D0.
  EXPECT_EQ(dpmod_snd_fragid_for_rewrite(m, src, 7), ((251 + 4) & 0xFC) << 8 | ((251 + 4) & 3) | 0xD0);
  EXPECT_EQ(dpmod_snd_fragid_for_rewrite(m, src, 7), 0x04d0);

  // The same set: kept.
  s46_port_restriction* before = dp->port_restriction;
  EXPECT_EQ(dp_port_restriction_enable(dp, 6, 8, 0x34), 0);
  // The same object must still be in place, and the owner gets no second call, because nothing was
  // set up again.
  EXPECT_EQ(dp->port_restriction, before);
  EXPECT_EQ(count_lines("I:datapipe: keep port restriction: psid 52 (252 ports)"), 1u);
  EXPECT_EQ(log.calls.size(), 1u);
  // Another PSID replaces it.
  EXPECT_EQ(dp_port_restriction_enable(dp, 6, 8, 0x35), 0);
  EXPECT_EQ(count_lines("I:datapipe: new port restriction: psid 53 (252 ports)"), 1u);
  // Impossible sets are refused and the old one stays.
  EXPECT_EQ(dp_port_restriction_enable(dp, 10, 8, 1), -1);
  // PSID 16 does not fit into 4 bits. The call before fails because 10 offset and 8 PSID bits
  // exceed the 16 bits of a port.
  EXPECT_EQ(dp_port_restriction_enable(dp, 4, 4, 16), -1);
  EXPECT_EQ(count_lines("E:ERROR: dp_port_restriction_enable: s46_port_restriction_calc() failed"), 2u);
  EXPECT_EQ(dp->port_restriction->psid, 0x35);

  // 0/0 removes it; without a restriction identifications stay.
  dp->nat.portrange_low = 1024;
  // The range is set here because removing the restriction sets up the port management from it.
  dp->nat.portrange_high = 65535;
  EXPECT_EQ(dp_port_restriction_enable(dp, 0, 0, 0), 0);
  EXPECT_EQ(dp->port_restriction, nullptr);
  EXPECT_EQ(dp->nat.portmng_nports, 65535u - 1024u);
  EXPECT_EQ(count_lines("I:datapipe: no port restriction"), 1u);
  // Removal is reported with the flag and all parameters zero.
  EXPECT_EQ(log.calls.back(), (std::vector<u32>{0, 0, 0, 0}));
  EXPECT_EQ(dpmod_snd_fragid_for_rewrite(m, src, 7), 7);
  dp_destroy(dp);
}

TEST_F(DpEventTest, PortRestrictionNeedsTheNatModule) {
  PrLog log;
  g_pr = &log;
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
  dp_set_ipv4_portrestriction_cb(dp, pr_cb, nullptr);
  // The pipe has no ipmasq module, whose lock both functions need, so each has to fail with a
  // message of its own.
  EXPECT_EQ(dp_port_restriction_enable(dp, 6, 8, 0x34), -1);
  EXPECT_EQ(dp_port_restriction_disable(dp), -1);
  EXPECT_EQ(count_lines("E:ERROR: dp_port_restriction_enable: module not attached"), 1u);
  EXPECT_EQ(count_lines("E:ERROR: dp_port_restriction_disable: module not attached"), 1u);
  // A refused request must not reach the owner's callback.
  EXPECT_TRUE(log.calls.empty());
  dp_destroy(dp);
}

// ---------------------------------------------------------------------------
// Error and attack reports.

struct ErrLog {
  std::vector<std::string> calls;
};
ErrLog* g_err;
void err_cb(datapipe*, void*, int v6, u32 kind, u32 code, const char* text) {
  // Joins address family flag, kind, code and text, so one string checks the whole argument list.
  g_err->calls.push_back(std::to_string(v6) + "/" + std::to_string(kind) + "/" + std::to_string(code) + "/" + text);
}

TEST_F(DpEventTest, ErrorCallbackFormPerChain) {
  ErrLog log;
  g_err = &log;
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost", "ip6_checkinput"});
  dpmod_call_errorcb(dp->ipv4chain.head, 1, 2, "x");  // no callback: nothing
  dp_set_errorcb(dp, err_cb, nullptr);
  dpmod_call_errorcb(dp->ipv4chain.head, 1, 2, "a");
  // The general call takes the family from the module's chain, so the IPv6 module reports 1
  // without being told.
  dpmod_call_errorcb(dp->ipv6chain.head, 3, 4, "b");
  // The two fixed variants are called on modules of the opposite chain, to show that the function
  // decides the family and not the module.
  dpmod_call_ipv4_errorcb(dp->ipv6chain.head, 5, 6, "c");
  dpmod_call_ipv6_errorcb(dp->ipv4chain.head, 7, 8, "d");
  EXPECT_EQ(log.calls, (V{"0/1/2/a", "1/3/4/b", "0/5/6/c", "1/7/8/d"}));
  dp_destroy(dp);
}

struct AttackLog {
  // Each report as a pair of kind and count.
  std::vector<std::pair<u32, u32>> calls;
};
AttackLog* g_att;
void attack_cb(datapipe*, void*, u32 kind, u32 count) { g_att->calls.emplace_back(kind, count); }

TEST_F(DpEventTest, AttackReportsAreDelayedAndCounted) {
  AttackLog log;
  g_att = &log;
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
  dpmod* m = dp->ipv4chain.head;
  dpmod_attack_event(m, 2);  // no callback: ignored
  // An ignored event must not start the timer, otherwise the first event after setting the
  // callback would be held back.
  EXPECT_EQ(dp->attack_timer, nullptr);
  dp_set_attackcb(dp, attack_cb, nullptr);
  using P = std::vector<std::pair<u32, u32>>;
  // No timer is pending, so this event is reported at once with count 1 and starts the delay.
  dpmod_attack_event(m, 2);
  EXPECT_EQ(log.calls, (P{{2, 1}}));
  platform::advance(10000);
  dpmod_attack_event(m, 2);
  dpmod_attack_event(m, 2);
  dpmod_attack_event(m, 5);
  dpmod_attack_event(m, 7);  // no such kind
  EXPECT_EQ(log.calls.size(), 1u);
  // Together with the earlier step this makes 30500, enough for the timer started by the first
  // event to run out.
  platform::advance(20500);
  // The two events of kind 2 arrive as one report with count 2, followed by kind 5. The event of
  // kind 7 is missing because it lies outside the range.
  EXPECT_EQ(log.calls, (P{{2, 1}, {2, 2}, {5, 1}}));
  // The timer runs again: the next event is only counted.
  dpmod_attack_event(m, 1);
  // The expiry that made a report also started the timer again, so the event of kind 1 waits for
  // this one.
  platform::advance(30500);
  EXPECT_EQ(log.calls, (P{{2, 1}, {2, 2}, {5, 1}, {1, 1}}));
  // A quiet period ends the timer; the next event is reported at once.
  platform::advance(30500);
  // This expiry found nothing to report and therefore did not start the timer again.
  EXPECT_EQ(log.calls.size(), 4u);
  dpmod_attack_event(m, 3);
  EXPECT_EQ(log.calls.back(), (std::pair<u32, u32>{3, 1}));
  // Destroying the pipe stops the timer.
  dpmod_attack_event(m, 3);
  // One event of kind 3 is still counted but not reported at this point; it is dropped with the
  // pipe, so the total stays at five.
  dp_destroy(dp);
  platform::advance(60000);
  EXPECT_EQ(log.calls.size(), 5u);
}

}  // namespace

namespace {

using namespace dptest;

TEST_F(DpEventTest, NoVpnInformationMeansNoVirtualAddress) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
  dpmod* m = dp->ipv4chain.head;
  // Starts with a value other than zero, so the check below shows that the function clears it even
  // when it finds nothing.
  be32 out = cpu_to_be32(1);
  EXPECT_EQ(dpmod_get_virtualaddress(m, &out, 6, cpu_to_be32(0x0A000001u), cpu_to_be32(0x08080808u), 1, 2), 0);
  EXPECT_EQ(out, be32{});
  EXPECT_EQ(dpmod_is_virtualaddress(m, cpu_to_be32(0x0A000001u)), 0);
  dp_destroy(dp);
}

}  // namespace
