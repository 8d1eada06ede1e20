// The IPv6 receive pre-filter and source-address filter on raw-IP pipes:
// which addresses count as the pipe's own, the ICMPv6 errors for foreign
// sources, unique-local destinations outside tracked connections, length
// checks, and fragments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dpflow.h"
#include "datapipe/ipfrag.h"
#include "ipv6/ip6_own.h"
#include "ipv6/ip6_xlat.h"
#include "nat/ipmasq_entry.h"
#include "platform/generic_ct.h"

namespace {

using dptest::Bytes;
using Lines = std::vector<std::string>;

// The conversion returns the address of the object's own array, so a table row built from a named
// constant can later be recognised by comparing pointers.
struct A6 {
  u8 b[16];
  explicit A6(const char* t) { EXPECT_EQ(str2in6_addr(t, b), 0) << t; }
  operator const u8*() const { return b; }
};

// The delegated prefix is tested as a /40, where the deciding byte is the fifth: 0x12 in kPd and
// kInPd, 0x13 in kOutPd. These differ in the last bit of the /40, so a /39 takes in both.
const A6 kGua("2001:db8::1"), kLL("fe80::1"), kPd("2001:db8:1200::"), kInPd("2001:db8:1234::9"),
    kOutPd("2001:db8:1300::9"), kSw("2001:db8:ff::64"), kRemote("2001:db8:7777::7");

class Ip6AddrFilterTest : public dptest::DpTest {
 protected:
  void TearDown() override {
    if (dp) dp_destroy(dp);
    // This answer is global and outlives the pipe; left set, it would make the softwire address
    // count as own in a later test.
    ip6_translation_saddr_answer = nullptr;
    DpTest::TearDown();
  }
  void make(const char* module, u8 pdlen = 40) {
    dp = pipe(DP_PKTTYPE_RAWIP, 0, {module});
    ASSERT_NE(dp, nullptr);
    dp_set_ipv6_gua(dp, kGua, nullptr);
    dp_set_ipv6_linklocal(dp, kLL, nullptr);
    dp_set_ipv6_pd_prefix(dp, kPd, pdlen);
    // The fragment test calls the module's handlers directly and needs its instance for that.
    mod = dp_module_get(dp, module);
  }
  void clear() {
    snd_.events.clear();
    snd_.packets.clear();
    rcv_.events.clear();
    rcv_.packets.clear();
  }
  Bytes udp6(const u8* src, const u8* dst) { return dptest::ipv6(src, dst, 17, dptest::udp(5000, 6000, 8)); }
  datapipe* dp = nullptr;
  dpmod* mod = nullptr;
};

TEST_F(Ip6AddrFilterTest, OwnAddresses) {
  make("ip6_addrflt", 0);
  const A6 unspec("::");
  struct Case {
    const char* what;
    u8 pdlen;
    bool sw;
    const u8* a;
    bool own;
  };
  const Case cases[] = {
      {"global", 0, false, kGua, true},
      {"link-local", 0, false, kLL, true},
      {"inside the delegated prefix, none delegated", 0, false, kInPd, false},
      {"softwire address without a delegated prefix", 0, true, kSw, false},
      {"inside the delegated /40", 40, false, kInPd, true},
      {"beside the delegated /40", 40, false, kOutPd, false},
      {"a /39 takes the next one in", 39, false, kOutPd, true},
      {"softwire address, active", 40, true, kSw, true},
      {"softwire address, not active", 40, false, kSw, false},
      {"unspecified", 40, false, unspec, false},
  };
  // The prefix length and the softwire answer are set anew for each row. With length 0 the
  // own-address test returns before it asks for the softwire address, so that address is foreign
  // even when the answer is set.
  for (const Case& k : cases) {
    dp_set_ipv6_pd_prefix(dp, kPd, k.pdlen);
    ip6_translation_saddr_answer = k.sw ? kSw.b : nullptr;
    EXPECT_EQ(ip6_addr_is_own(dp, k.a), k.own) << k.what;
  }
}

TEST_F(Ip6AddrFilterTest, ForeignSourcesGetAnErrorAndUniqueLocalNeedsATrackedFlow) {
  make("ip6_addrflt");
  struct Case {
    const char* what;
    const u8* src;
    const u8* dst;
    Lines snd, rcv;
    int code;  // of the error to the sender, -1 none
  };
  const A6 ula("fd12::1"), ulasrc("fd00::1");
  // Code 5 means that the source address failed policy, code 2 that it is beyond the scope of the
  // destination. Refused packets yield an error on the receive side, while the untracked
  // unique-local destination is dropped silently with reason 6.
  const Case cases[] = {
      {"foreign prefix", kOutPd, kRemote, {}, {"rcv"}, 5},
      {"unique-local source", ulasrc, kRemote, {}, {"rcv"}, 2},
      {"own source", kInPd, kRemote, {"snd"}, {}, -1},
      {"new connection to a unique-local host", kGua, ula, {"snddrop:6"}, {}, -1},
  };
  for (const Case& k : cases) {
    clear();
    dp_snd_packet(dp, dptest::skb_of(udp6(k.src, k.dst)));
    EXPECT_EQ(snd_.events, k.snd) << k.what;
    EXPECT_EQ(rcv_.events, k.rcv) << k.what;
    if (k.code >= 0) {
      ASSERT_EQ(rcv_.packets.size(), 1u) << k.what;
      // Behind the 40-byte IPv6 header: type 1, destination unreachable, then the code.
      EXPECT_EQ(rcv_.packets[0][40], 1) << k.what;
      EXPECT_EQ(rcv_.packets[0][41], k.code) << k.what;
      // The error goes back to the address that was refused, even though it is foreign to the
      // pipe.
      EXPECT_EQ(0, memcmp(&rcv_.packets[0][24], k.src, 16)) << k.what;
    }
  }
  // A packet of a tracked connection goes to the unique-local host.
  clear();
  ipmasqentry* entry = ipmasqentry_alloc();
  datapipe_flow* flow = dpmod_flow_create(dp->ipv6chain.head, 0, entry);
  ASSERT_NE(flow, nullptr);
  sk_buff* skb = dptest::skb_of(udp6(kGua, ula));
  // The packet gets a reference of its own, apart from the one the flow's creator holds until the
  // destroy below. With the flow attached, the filter passes the packet before it looks at the
  // destination.
  generic_ct_get(flow->gct);
  skb_set_generic_ct(skb, flow->gct);
  dp_snd_packet(dp, skb);
  EXPECT_EQ(snd_.events, Lines{"snd"});
  dpmod_flow_destroy(dp->ipv6chain.head, flow);
  ipmasq_put(entry);
}

TEST_F(Ip6AddrFilterTest, FragmentsWithAForeignSource) {
  make("ip6_addrflt");
  // All zero is enough: the filter reads ports and protocol from it only for unique-local
  // destinations, and kRemote is not one.
  ipfragid f{};
  struct Case {
    const char* what;
    const u8* src;
    u16 fragoff;
    Lines snd, rcv;
  };
  const Case cases[] = {
      {"first fragment, foreign source", kOutPd, 0, {}, {"rcv"}},
      {"later fragment, foreign source", kOutPd, 1232, {"snddrop:6"}, {}},
      {"later fragment, own source", kGua, 1232, {"snd"}, {}},
  };
  for (const Case& k : cases) {
    clear();
    sk_buff* skb = dptest::skb_of(udp6(k.src, kRemote));
    // Only the fragment at offset 0 may be answered with an ICMPv6 error; a later one, here at
    // 1232, is dropped.
    DP_PACKET_CB(skb)->fragoff = k.fragoff;
    mod->desc->snd_frag(mod, skb, &f);
    EXPECT_EQ(snd_.events, k.snd) << k.what;
    EXPECT_EQ(rcv_.events, k.rcv) << k.what;
    sk_buff* q = dptest::skb_of(udp6(k.src, kRemote));
    // The query judges the source alone, whatever the offset. The comparison is by pointer and
    // works because the rows refer to the constants themselves.
    EXPECT_EQ(mod->desc->snd_fragquery(mod, q, &f), k.src == kOutPd.b ? IPFRAG_DROP : IPFRAG_PASS) << k.what;
    // Unlike the send handler, the query leaves the buffer with its caller.
    kfree_skb(q);
  }
}

TEST_F(Ip6AddrFilterTest, PreFilterChecksLengthsAndDestinations) {
  make("ip6_prefw");
  Bytes longer = udp6(kRemote, kGua);
  // One byte more than the packet holds, the smallest mismatch that must be caught.
  put_be16(&longer[4], u16(get_be16(&longer[4]) + 1));
  struct Case {
    const char* what;
    Bytes packet;
    bool passes;
    Lines rcv;  // when it does not pass: its drop, if any
  };
  const Case cases[] = {
      {"payload length beyond the data", longer, false, {"rcvdrop:89"}},
      {"30 bytes", Bytes(30, 0x60), false, {"rcvdrop:90"}},
      {"solicited-node group", udp6(kRemote, A6("ff02::1:ff00:1")), true, {}},
      {"global address", udp6(kRemote, kGua), true, {}},
      {"delegated prefix", udp6(kRemote, kInPd), true, {}},
      {"site-scope group", udp6(kRemote, A6("ff05::2")), false, {}},
      {"another host", udp6(kRemote, kOutPd), false, {}},
  };
  for (const Case& k : cases) {
    clear();
    dp_rcv_packet(dp, dptest::skb_of(k.packet));
    if (k.passes) {
      EXPECT_EQ(rcv_.events, Lines{"rcv"}) << k.what;
    } else {
      // For a foreign destination the row lists no drop event, so the test demands just that
      // nothing reached the receiver.
      EXPECT_TRUE(rcv_.packets.empty()) << k.what;
      if (!k.rcv.empty()) {
        EXPECT_EQ(rcv_.events, k.rcv) << k.what;
      }
    }
  }
}

}  // namespace
