// The reverse-path filters: packets from the device side with one of the
// pipe's own sources (IPv4: its addresses unless the public one is shared
// by a port set, and the networks the NAT does not masquerade; IPv6: its
// addresses, translation source and delegated prefix) are dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipv6/ip6_xlat.h"
#include "nat/ipfilter_testing.h"
#include "nat/ipmasq.h"
#include "nat/ipmasq_entry.h"

namespace {

using dptest::Bytes;

be32 ip(u32 a) { return cpu_to_be32(a); }
const u32 kOwn = 0xC6336401, kMasq = 0xC6336402, kLanNet = 0x0A0A0000, kRemote = 0xCB007107;

// Only the source varies between the IPv4 cases; the destination stays the pipe's own address.
Bytes from(u32 src) { return dptest::ipv4(src, kOwn, 17, dptest::udp(5000, 6000, 8)); }

class RpFilter : public dptest::DpTest {
 protected:
  void TearDown() override {
    // The answer points at an array local to the IPv6 test body, which is gone by now; left set,
    // it would dangle into the next test.
    ip6_translation_saddr_answer = nullptr;
    DpTest::TearDown();
  }
  // 1 when dropped as own-sourced.
  u32 dropped_as_mine(datapipe* dp, const Bytes& b, u32 reason) {
    // The counters add up over all cases on one pipe, so only the difference tells about this
    // packet. Index 1 is the receive direction.
    const u32 before = dp->dropcounter[reason][1];
    dp_rcv_packet(dp, dptest::skb_of(b));
    return dp->dropcounter[reason][1] - before;
  }
};

TEST_F(RpFilter, OwnIpv4Sources) {
  // The filter reads the no-masquerade networks from the state of ipmasq; with no such state it
  // would test the pipe's addresses alone.
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"rp_filter", "ipmasq"});
  dp_set_snd_ipaddr(dp, ip(kOwn));
  dp_set_masqaddr(dp, ip(kMasq));
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_begin(dp), 0);
  ASSERT_GE(dp_ipmasq_nomasq_network_add(dp, ip(kLanNet), ip(0xFFFF0000)), 0);
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_commit(dp), 0);
  struct {
    const char* name;
    bool port_set;
    u32 src;
    u32 dropped;
  } const cases[] = {
      {"own address", false, kOwn, 1},
      {"masquerading address", false, kMasq, 1},
      {"no-masquerade network", false, kLanNet | 0x0105, 1},
      {"remote", false, kRemote, 0},
      {"unset source", false, 0, 0},
      {"own address shared by a port set", true, kOwn, 0},
      {"no-masquerade network with a port set", true, kLanNet | 7, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew on each pass, since the pipe is shared and the restriction of an earlier case would
    // otherwise carry over. It lifts the test of the pipe's addresses, not that of the networks.
    if (c.port_set)
      ASSERT_EQ(dp_port_restriction_enable(dp, 6, 4, 3), 0);
    else
      dp_port_restriction_disable(dp);
    EXPECT_EQ(dropped_as_mine(dp, from(c.src), DP_DROP_SADDR_IS_MINE), c.dropped);
    dpmod* m = dp_module_get(dp, "rp_filter");
    ipfragid f{};
    EXPECT_EQ(filtertest::fragquery(m, false, filtertest::fragment(from(c.src), 0, true), &f),
              c.dropped ? IPFRAG_DROP : IPFRAG_PASS);
    // Every fragment carries the source: a later one is tested too.
    const u32 before = dp->dropcounter[DP_DROP_SADDR_IS_MINE][1];
    // The slot is called directly, so the verdict rests on this fragment's own source and not on
    // the answer to the query above.
    m->rcv_frag(m, dptest::skb_of(filtertest::fragment(from(c.src), 100, false)), &f);
    EXPECT_EQ(dp->dropcounter[DP_DROP_SADDR_IS_MINE][1] - before, c.dropped);
  }
  EXPECT_STREQ(dropreason2str(DP_DROP_SADDR_IS_MINE), "source address is mine");
  // A header that is not there is no source of ours.
  EXPECT_EQ(dropped_as_mine(dp, Bytes(12, 0x45), DP_DROP_SADDR_IS_MINE), 0u);
  dp_destroy(dp);
}

TEST_F(RpFilter, OwnIpv6Sources) {
  const u8 gua[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const u8 ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const u8 pd[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0};
  // Differs from the prefix only in the eighth byte, 0xff against 0: a /56 ends before it and
  // matches, a /60 takes in its upper four bits and does not.
  const u8 in_pd[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0xff, 0, 0, 0, 0, 0, 0, 0, 9};
  // The seventh byte is 0x57 against 0x56, so the last bit of a /56 already differs.
  const u8 out_pd[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x57, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const u8 xlat[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x64};
  const u8 dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"ip6_rp_filter"});
  dp_set_ipv6_gua(dp, gua, nullptr);
  dp_set_ipv6_linklocal(dp, ll, nullptr);
  struct {
    const char* name;
    u8 plen;
    bool xlat_valid;
    const u8* src;
    u32 dropped;
  } const cases[] = {
      {"inside the delegated /56", 56, false, in_pd, 1},
      {"beside it", 56, false, out_pd, 0},
      {"a /60 compares the high bits", 60, false, in_pd, 0},
      {"without delegation", 0, false, in_pd, 0},
      {"global address without delegation", 0, false, gua, 1},
      {"link-local address", 0, false, ll, 1},
      {"translation source, valid", 56, true, xlat, 1},
      {"translation source without delegation", 0, true, xlat, 0},
      {"translation source not valid", 56, false, xlat, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Prefix and translation answer are both replaced on each pass, so no case depends on the one
    // before. Length 0 stands for no delegation.
    dp_set_ipv6_pd_prefix(dp, pd, c.plen);
    ip6_translation_saddr_answer = c.xlat_valid ? xlat : nullptr;
    EXPECT_EQ(dropped_as_mine(dp, dptest::ipv6(c.src, dst, 17, dptest::udp(5000, 6000, 8)),
                              DP_DROP_IPV6_SADDR_IS_MINE),
              c.dropped);
  }
  EXPECT_STREQ(dropreason2str(DP_DROP_IPV6_SADDR_IS_MINE), "ipv6: source address is mine");
  dp_destroy(dp);
}

}  // namespace
