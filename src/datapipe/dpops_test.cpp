// The owner's pipe operations: the ones with rules beyond a store, the
// trace and debug switches, the "dns" text and the "kskbtrace" commands.
#include <gtest/gtest.h>

#include "datapipe/datapipe_testing.h"
#include "platform/procfs.h"

namespace {

using namespace dptest;

// The first part lands in the top byte before the conversion to network order. The casts come
// before the shifts because 192 << 24 does not fit a signed int.
be32 ip(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }

class DpOpsTest : public DpTest {};

TEST_F(DpOpsTest, LispGroupOnceSet) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
  // A new pipe starts at -1, which is what lets the first group through.
  EXPECT_EQ(dp->lispgroup, -1);
  dp_setlispgroup(dp, 3);
  EXPECT_EQ(dp->lispgroup, 3);
  dp_setlispgroup(dp, 4);
  EXPECT_EQ(dp->lispgroup, 3);
  EXPECT_EQ(count_lines("E:ERROR: datapipe: change of lisp group not allowed"), 1u);
  // Repeating the stored group is accepted without a message, so the count of lines about the
  // group stays at one.
  dp_setlispgroup(dp, 3);
  EXPECT_EQ(count_lines("lisp group"), 1u);
  dp_destroy(dp);
}

TEST_F(DpOpsTest, NetmaskDerivesPrefixBroadcastNetwork) {
  struct Row {
    be32 addr, mask;
    u32 prefixlen;
    be32 bcast, net;
  } rows[] = {
      {ip(192, 0, 2, 1), ip(255, 255, 255, 255), 32, ip(255, 255, 255, 255), be32{}},
      {ip(192, 0, 2, 1), ip(255, 255, 255, 0), 24, ip(192, 0, 2, 255), ip(192, 0, 2, 0)},
      {ip(192, 0, 2, 255), ip(255, 255, 255, 0), 24, ip(255, 255, 255, 255), ip(192, 0, 2, 0)},
      {ip(192, 0, 2, 0), ip(255, 255, 255, 0), 24, ip(192, 0, 2, 255), be32{}},
      {be32{}, ip(255, 0, 0, 0), 8, ip(0, 255, 255, 255), be32{}},
  };
  for (const Row& r : rows) {
    datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
    // dp_set_netmask derives its results from this address, so it has to be in place first. A new
    // pipe for each row keeps earlier results out.
    dp->snd4.ipaddr = r.addr;
    dp_set_netmask(dp, r.mask);
    EXPECT_EQ(dp_get_netmask(dp), r.mask);
    EXPECT_EQ(dp->prefixlen, r.prefixlen);
    EXPECT_EQ(dp->broadcast, r.bcast) << ipaddr2str(dp->broadcast);
    EXPECT_EQ(dp->network, r.net) << ipaddr2str(dp->network);
    dp_destroy(dp);
  }
}

TEST_F(DpOpsTest, FlagsAndOptionBits) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
  dp_set_rtpstate(dp, 5);
  dp_set_lte_hack(dp, 7);
  dp_set_is_erouter(dp, 0);
  // 0x100 has a zero low byte, so this would fail if the value were cut to a byte before the test.
  dp_set_emta_fake_pacm(dp, 0x100);
  EXPECT_EQ(dp->rtpstate, 1u);
  EXPECT_EQ(dp->lte_hack, 1u);
  EXPECT_EQ(dp->is_erouter, 0u);
  EXPECT_EQ(dp->emta_fake_pacm, 1u);

  // The option is stored inverted: switching it off sets the bit, switching it on brings the byte
  // back to zero.
  dp_set_enable_rs_linklayer_option(dp, 0);
  EXPECT_EQ(dp->ipv6_options, DP_IP6OPT_NO_RS_LLOPT);
  dp_set_enable_rs_linklayer_option(dp, 1);
  EXPECT_EQ(dp->ipv6_options, 0);
  dp_set_ipv6_pd_prefix_shared(dp, 3);
  dp_set_ignore_ra_o_flag(dp, 2);  // lowest bit only
  EXPECT_EQ(dp->ipv6_options, DP_IP6OPT_PD_SHARED);
  dp_set_ignore_ra_o_flag(dp, 1);
  EXPECT_EQ(dp->ipv6_options, DP_IP6OPT_PD_SHARED | DP_IP6OPT_IGNORE_RA_O);

  dp_set_icmp_echo_ignore(dp);
  EXPECT_EQ(dp->icmp.echoflags, u32(DP_ICMP_IGNORE_ECHO_V4 | DP_ICMP_IGNORE_ECHO_V6));
  dp_set_icmp_echo_reply(dp);
  EXPECT_EQ(dp->icmp.echoflags, 0u);
  dp_set_ipfrag_packetlimit(dp, 81, 90);
  EXPECT_EQ(dp->frag.memlimit_mode, 0u);
  EXPECT_EQ(dp->frag.pkt_low, 81);
  EXPECT_EQ(dp->frag.pkt_high, 90);
  dp_set_netbiosbrowsefilter(dp, 1);
  EXPECT_EQ(dp->netbiosbrowse_state, 0u);

  // The pipe holds only "dphost", which goes into the IPv4 chain; the IPv6 chain stays empty.
  EXPECT_EQ(dp_ip4_enabled(dp), 1);
  EXPECT_EQ(dp_ip6_enabled(dp), 0);
  u8 ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  dp_set_ipv6_linklocal(dp, ll, nullptr);
  // No remote address was given, so the untouched zero address is printed as "::".
  EXPECT_EQ(count_lines("I:IPv6: datapipe: link local fe80::1 remote ::"), 1u);
  EXPECT_EQ(dp_is_my_in6_addr(dp, ll), 1);
  u8 out[16];
  dp_get_ipv6_linklocal(dp, out, nullptr);
  EXPECT_EQ(memcmp(out, ll, 16), 0);

  dp_set_ipfw_snd_high(dp, nullptr);
  EXPECT_EQ(dp_get_ipfw_snd_high(dp), nullptr);
  dp_destroy(dp);
}

TEST_F(DpOpsTest, NameAndBoxInformation) {
  cprocfs_dir* root = cprocfs_create_root_dir("dpopstest");
  ASSERT_NE(root, nullptr);
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
  dp_cprocfs_attach_dir(dp, root);
  // The pipe's directory appears under the root by the pipe's name, "datapipe", with the instance
  // below it. After the rename the same instance has to be found under "internet".
  EXPECT_TRUE(platform::procfs_exists("dpopstest/datapipe/dphost"));
  ASSERT_EQ(dp_setname(dp, "internet"), 0);
  EXPECT_STREQ(dp->name, "internet");
  EXPECT_TRUE(platform::procfs_exists("dpopstest/internet/dphost"));
  // Makes the next allocation fail, which is the copy of the new name; the old name has to
  // survive.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(dp_setname(dp, "other"), -1);
  EXPECT_STREQ(dp->name, "internet");

  EXPECT_EQ(dp_set_box_info(dp, "00040E", "1234", nullptr), 0);
  EXPECT_STREQ(dp->box_serial, "1234");
  EXPECT_EQ(dp->box_productclass, nullptr);
  EXPECT_EQ(dp_set_box_info(dp, "00040E", "5678", "router"), 0);
  EXPECT_STREQ(dp->box_productclass, "router");
  // The second allocation is the copy of the serial. The first string has been copied by then, so
  // a null box_oui below proves that the partial set was taken back.
  platform::alloc_fail_nth(2);
  EXPECT_EQ(dp_set_box_info(dp, "a", "b", "c"), -1);
  EXPECT_EQ(count_lines("E:ERROR: internet: dp_set_box_info: strdup failed"), 1u);
  EXPECT_EQ(dp->box_oui, nullptr);
  EXPECT_EQ(dp->box_serial, nullptr);
  EXPECT_EQ(dp_set_box_info(dp, "a", "b", "c"), 0);  // freed again by dp_destroy
  dp_destroy(dp);
  cprocfs_delete_dir(root);
}

TEST_F(DpOpsTest, TraceAndDebugLevels) {
  // "ipcheckinput" becomes the head and "dphost" the tail of the IPv4 chain, and "ip6_checkinput"
  // goes into the IPv6 chain. The checks on head and tail below rely on this order.
  datapipe* a = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost", "ipcheckinput", "ip6_checkinput"});
  datapipe* b = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
  dp_set_trace(a, 2);
  EXPECT_EQ(a->ipv4chain.head->trace, 2u);
  EXPECT_EQ(a->ipv4chain.tail->trace, 2u);
  EXPECT_EQ(a->ipv6chain.head->trace, 2u);
  EXPECT_EQ(a->pseudomod->trace, 0u);  // the control chain keeps its own
  dp_set_debug(a, 3);
  EXPECT_EQ(a->debug, 3u);
  EXPECT_EQ(a->ipv6chain.head->debug, 3u);
  EXPECT_EQ(a->pseudomod->debug, 0u);
  dp_set_module_trace(a, "dphos", 9);  // exact names only
  EXPECT_EQ(a->ipv4chain.tail->trace, 2u);
  dp_set_module_trace(a, "dphost", 9);
  EXPECT_EQ(a->ipv4chain.tail->trace, 9u);
  EXPECT_EQ(a->ipv4chain.head->trace, 2u);
  dpenv_set_module_debug("dphost", 5);
  EXPECT_EQ(a->ipv4chain.tail->debug, 5u);
  // On pipe b "dphost" is the only IPv4 instance and therefore the head; the change there shows
  // that the call reached both pipes.
  EXPECT_EQ(b->ipv4chain.head->debug, 5u);
  dpenv_set_trace(0);
  // The level for everything replaces the 9 set for this one module before.
  EXPECT_EQ(a->ipv4chain.tail->trace, 0u);
  EXPECT_EQ(b->ipv4chain.head->trace, 0u);
  dpenv_set_debug(1);
  EXPECT_EQ(b->debug, 1u);
  dp_destroy(a);
  dp_destroy(b);
}

TEST_F(DpOpsTest, TracePointCommands) {
  datapipe* dp = pipe(DP_PKTTYPE_ETHER, 0, {"dphost", "ip6_checkinput"});
  EXPECT_EQ(dp_module_tracepoints_enable(dp, "nosuch", 1), -2);
  EXPECT_EQ(count_lines("E:ERROR: dp_module_tracepoints_enable: datapipe: Module 'nosuch' not found"), 1u);

  // "dphost" is the single instance of the IPv4 chain, so the head is the module named in the
  // calls below.
  dpmod* m = dp->ipv4chain.head;
  EXPECT_EQ(dp_module_tracepoints_enable(dp, "dphost", 1), 0);
  EXPECT_NE(m->trace_high, nullptr);
  EXPECT_NE(m->trace_low, nullptr);
  EXPECT_EQ(dp_module_tracepoints_enable(dp, "dphost", 0), 0);
  EXPECT_EQ(m->trace_high, nullptr);
  // Activation works without enabling first, because it asks for both in one call.
  EXPECT_EQ(dp_module_tracepoints_activate(dp, "ip6_checkinput"), 0);
  EXPECT_NE(dp->ipv6chain.head->trace_high, nullptr);
  EXPECT_EQ(dp_module_tracepoints_activate(dp, "nosuch"), -2);
  EXPECT_EQ(count_lines("E:ERROR: dp_module_tracepoints_activate: datapipe: Module 'nosuch' not found"), 1u);
  dp_destroy(dp);
}

// The pipe's "dns" file shows what the address operations stored.
TEST_F(DpOpsTest, DnsFile) {
  cprocfs_dir* root = cprocfs_create_root_dir("dpopsdns");
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
  dp_cprocfs_attach_dir(dp, root);
  // Each call reads the file again, so the text reflects the pipe's state at that moment.
  auto text = [] {
    std::string t;
    EXPECT_EQ(platform::procfs_read("dpopsdns/datapipe/datapipe/dns", &t), 0);
    return t;
  };
  EXPECT_EQ(text(), "");
  // The same server given twice is printed once, and in the next step a zero first server is left
  // out.
  dp_set_ipv4_dnsservers(dp, ip(192, 0, 2, 53), ip(192, 0, 2, 53));
  EXPECT_EQ(text(), "DNS Server v4       : 192.0.2.53\n");
  dp_set_ipv4_dnsservers(dp, be32{}, ip(192, 0, 2, 54));
  EXPECT_EQ(text(), "DNS Server v4       : 192.0.2.54\n");
  dp->ipv6.ip4mode = 1;  // tunnelled IPv4 has no servers of its own
  EXPECT_EQ(text(), "");
  dp_destroy(dp);
  cprocfs_delete_dir(root);
}

TEST_F(DpOpsTest, IcmpRateSettersRecomputeCapacity) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
  // Zeros stand for the defaults: factor 6 and interval 1, giving a capacity of 60 in both
  // limiters.
  dp_set_icmp_rate_timeexceeded(dp, 0, 0);
  for (u32 i : {u32(DP_RL_TIMEEXCEEDED), u32(DP_RL6_TOOBIG_TIMEEXCEEDED)}) {
    EXPECT_EQ(dp->icmp.rl[i].burstfactor, 6u);
    EXPECT_EQ(dp->icmp.rl[i].interval, 1u);
    EXPECT_EQ(dp->icmp.rl[i].capacity, 60u);
  }
  dp_set_icmp_rate_echoreply(dp, 3, 4);
  // Factor 4 and interval 3 give 4 * 10 * 3 * 20 = 2400 for both protocols, while the echo request
  // limiter keeps its 2000.
  EXPECT_EQ(dp->icmp.rl[DP_RL_ECHOREPLY].capacity, 4u * 10 * 3 * 20);
  EXPECT_EQ(dp->icmp.rl[DP_RL6_ECHOREPLY].capacity, 4u * 10 * 3 * 20);
  EXPECT_EQ(dp->icmp.rl[DP_RL_ECHOREQUEST].capacity, 10u * 10 * 1 * 20);  // untouched
  dp_destroy(dp);
}

}  // namespace
