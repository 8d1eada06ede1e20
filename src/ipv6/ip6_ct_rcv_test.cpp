// The IPv6 firewall's receive path: what the WAN may open, answers of the
// LAN's connections, the echo reply, ICMPv6 errors, the header chain and
// fragments.
#include "ipv6/ip6_ct_paths_testing.h"
#include "datapipe/ipfrag.h"

namespace ip6cttest {
namespace {

class Ip6CtRcv : public Ip6CtPathTest {};

const Addr kLan = lan(1), kWan = wan(9);

TEST_F(Ip6CtRcv, WanSynIsRejectedWithoutRuleAndOpensAnSEntryOnTcpSynWithOne) {
  from_wan(v6(kWan, kLan, 6, tcp(5555, 80, 0x02)));
  EXPECT_EQ(to_host(), 0u);
  EXPECT_EQ(externs(), 0);
  ASSERT_EQ(set_rules(kLan, forward_set(false, false, {}, {{6, 80, 80}})), 0);
  from_wan(v6(kWan, kLan, 6, tcp(5555, 80, 0x02)));
  EXPECT_EQ(to_host(), 1u);
  ct_extern* e = find(6, 1, 80, 9, 5555);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, 'S');
  EXPECT_EQ(e->intern->state, 'S');
  EXPECT_EQ(e->flags & (IP6CT_F_INCOMING | IP6CT_F_SYN), u32(IP6CT_F_INCOMING | IP6CT_F_SYN));
  EXPECT_EQ(e->timeout, 5);  // "TCP Syn"
  from_lan(v6(kLan, kWan, 6, tcp(80, 5555, 0x12)));  // the LAN host answers
  EXPECT_EQ(to_wan(), 1u);
  EXPECT_EQ(e->timeout, 900);
}

TEST_F(Ip6CtRcv, UdpToPortNineDropsWithSixteenEvenOnAConnection) {
  from_lan(v6(kLan, kWan, 17, dptest::udp(9, 9, 4)));
  ASSERT_NE(find(17, 1, 9, 9, 9), nullptr);
  from_wan(v6(kWan, kLan, 17, dptest::udp(9, 9, 4)));
  EXPECT_EQ(to_host(), 0u);
  EXPECT_TRUE(dropped(rcv_, DP_DROP_DISCARD_SERVICE));
}

TEST_F(Ip6CtRcv, EchoRequestToTheGlobalAddressIsAnsweredUntilTheRateLimit) {
  from_wan(v6(kWan, kGua, 58, echo(128, 0x4242)));
  ASSERT_EQ(snd_.packets.size(), 1u);
  const Bytes& r = snd_.packets[0];
  ASSERT_EQ(r.size(), 40u + 12u);
  EXPECT_EQ(r[7], 255);  // no router advertisement yet
  EXPECT_EQ(memcmp(&r[8], kGua.b, 16), 0);
  EXPECT_EQ(memcmp(&r[24], kWan.b, 16), 0);
  EXPECT_EQ(r[40], 129);
  EXPECT_EQ(get_be16(&r[44]), 0x4242);
  u32 pseudo = dp_csum_partial(&r[8], 32, 0) + 12 + 58;
  EXPECT_EQ(dptest::csum16(&r[40], 12, pseudo), 0) << "checksum";
  EXPECT_EQ(externs(), 0);
  for (int i = 0; i < 1000 && !dropped(snd_, DP_DROP_RATELIMIT_ECHO_REPLY); i++)
    from_wan(v6(kWan, kGua, 58, echo(128, 0x4242)));
  EXPECT_TRUE(dropped(snd_, DP_DROP_RATELIMIT_ECHO_REPLY));
  EXPECT_EQ(to_host(), 0u);
}

// The LAN host's connection that an ICMPv6 error from the WAN quotes.
class Ip6CtRcvError : public Ip6CtRcv {
 protected:
  void SetUp() override {
    Ip6CtRcv::SetUp();
    from_lan(v6(kLan, kWan, 17, dptest::udp(4000, 5000, 4)));
    e = find(17, 1, 4000, 9, 5000);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->timeout, 300);
    clear();
  }
  // The quoted packet: the LAN's datagram with the fragment header `frag`
  // (offset word) when non-negative, cut to `cut` bytes when non-zero.
  Bytes error(u8 type, int frag = -1, size_t cut = 0) {
    Bytes q = frag < 0 ? v6(kLan, kWan, 17, dptest::udp(4000, 5000, 4))
                       : v6(kLan, kWan, 44, [&] {
                           Bytes f{17, 0, u8(frag >> 8), u8(frag), 0, 0, 0, 7};
                           Bytes u = dptest::udp(4000, 5000, 4);
                           f.insert(f.end(), u.begin(), u.end());
                           return f;
                         }());
    if (cut) q.resize(cut);
    Bytes rest{0, 0, 0x05, 0x00};  // unused / MTU
    rest.insert(rest.end(), q.begin(), q.end());
    return v6(kWan, kLan, 58, icmp6(type, 0, rest));
  }
  // The whole quote in the buffer, but the error's payload length ends two
  // bytes into the quoted UDP header: the rest is link padding.
  Bytes error_padded(u8 type) {
    Bytes b = error(type);
    put_be16(&b[4], u16(8 + 40 + 2));
    return b;
  }
  ct_extern* e = nullptr;
};

TEST_F(Ip6CtRcvError, ErrorsByWhatTheyQuote) {
  struct Case {
    const char* what;
    u8 type;
    int frag;
    size_t cut;
    bool passes;
    u32 drop;  // receive drop reason when it neither passes nor is rejected
    s32 timeout;
    bool padded = false;
  } cases[] = {
      {"packet too big", 2, -1, 0, true, 0, 300},
      {"destination unreachable", 1, -1, 0, true, 0, 15},
      {"a first fragment", 1, 0, 0, true, 0, 15},
      {"a fragment beyond the first", 1, 0x100, 0, false, DP_DROP_ICMPV6_ERROR_NOT_FIRST_FRAG, 300},
      {"a quote too short for its ports", 1, -1, 42, false, 0, 300},
      {"a quote without its IPv6 header", 1, -1, 30, false, 0, 300},
      {"a quote whose ports lie past the payload", 1, -1, 0, false, 0, 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    __atomic_store_n(&e->flags, e->flags & ~u32(IP6CT_F_ICMP_ERROR), __ATOMIC_RELAXED);
    ct_extern_set_expire(e, 300);
    from_wan(c.padded ? error_padded(c.type) : error(c.type, c.frag, c.cut));
    EXPECT_EQ(to_host(), c.passes ? 1u : 0u);
    EXPECT_EQ(bool(e->flags & IP6CT_F_ICMP_ERROR), c.passes);
    EXPECT_EQ(e->timeout, c.timeout);
    if (c.drop) {
      EXPECT_TRUE(dropped(rcv_, c.drop));
    }
  }
}

TEST_F(Ip6CtRcv, ErrorOfNoConnectionIsRejected) {
  Bytes q = v6(kLan, kWan, 6, tcp(4000, 80, 0x02));
  Bytes rest{0, 0, 0, 0};
  rest.insert(rest.end(), q.begin(), q.end());
  from_wan(v6(kWan, kLan, 58, icmp6(1, 4, rest)));
  EXPECT_EQ(to_host(), 0u);
}

TEST_F(Ip6CtRcv, ASecondRstDoesNotReArmTheTimer) {
  from_lan(v6(kLan, kWan, 6, tcp(4000, 80, 0x02)));
  from_wan(v6(kWan, kLan, 6, tcp(80, 4000, 0x12)));
  ct_extern* e = find(6, 1, 4000, 9, 80);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->timeout, 900);
  from_wan(v6(kWan, kLan, 6, tcp(80, 4000, 0x04)));
  EXPECT_EQ(e->timeout, 3);  // "TCP Rst"
  ct_extern_set_expire(e, 100);
  from_wan(v6(kWan, kLan, 6, tcp(80, 4000, 0x04)));
  EXPECT_EQ(e->timeout, 100);
  EXPECT_EQ(to_host(), 3u);
}

TEST_F(Ip6CtRcv, WanMulticastDropsWithSixtyFour) {
  const Addr mc{{0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  from_wan(v6(kWan, mc, 17, dptest::udp(1, 2, 4)));
  EXPECT_TRUE(dropped(rcv_, DP_DROP_IS_MULTICAST));
}

// A routing header from the WAN is dropped; its line is printed at most
// once a second however many come.
TEST_F(Ip6CtRcv, RoutingHeaderDropsByFirewallAndLogsOnceASecond) {
  Bytes rh{6, 2, 0, 1, 0, 0, 0, 0};  // type 0, one segment left
  rh.resize(8 + 16);
  Bytes t = tcp(5555, 80, 0x02);
  rh.insert(rh.end(), t.begin(), t.end());
  for (int i = 0; i < 5; i++) from_wan(v6(kWan, kLan, 43, rh));
  EXPECT_EQ(rcv_.drops, std::vector<u32>(5, DP_DROP_BY_FIREWALL));
  EXPECT_EQ(count_lines("rcv_packet: BUG ?? protocol"), 1u);
  platform::advance(1000);
  from_wan(v6(kWan, kLan, 43, rh));
  EXPECT_EQ(count_lines("rcv_packet: BUG ?? protocol"), 2u);
  EXPECT_EQ(externs(), 0);
}

// A header chain of 100 destination options is walked to the TCP header
// behind it; one cut short leaves the fixed header's next header.
TEST_F(Ip6CtRcv, LongDestinationOptionChainsAreWalkedCutOnesDropped) {
  auto chain = [](int n, const Bytes& l4, u8 last) {
    Bytes b;
    for (int i = 0; i < n; i++) {
      Bytes o{u8(i + 1 < n ? 60 : last), 0, 1, 4, 0, 0, 0, 0};  // PadN
      b.insert(b.end(), o.begin(), o.end());
    }
    b.insert(b.end(), l4.begin(), l4.end());
    return b;
  };
  from_lan(v6(kLan, kWan, 60, chain(100, tcp(4000, 80, 0x02), 6)));
  EXPECT_EQ(to_wan(), 1u);
  EXPECT_NE(find(6, 1, 4000, 9, 80), nullptr);
  Bytes cut = chain(3, {}, 6);
  cut[8 + 1] = 200;  // the second header claims more than there is
  from_wan(v6(kWan, kLan, 60, cut));
  EXPECT_TRUE(dropped(rcv_, DP_DROP_BY_FIREWALL));
  EXPECT_EQ(to_host(), 0u);
}

// Fragment queries on their own: the record as the boundary module fills it.
class Ip6CtFrag : public Ip6CtRcv {
 protected:
  int query(const Bytes& pkt, u8 proto, u16 sport, u16 dport) {
    ipfragid r{};
    r.protocol = proto;
    r.sport = sport;
    r.dport = dport;
    sk_buff* skb = dptest::skb_of(pkt);
    skb_set_network_header(skb, 0);
    skb_set_transport_header(skb, 40);
    DP_PACKET_CB(skb)->l4proto = 44;
    const int a = mod->desc->rcv_fragquery(mod, skb, &r);
    kfree_skb(skb);
    return a;
  }
  static Bytes first(u8 nh, const Bytes& rest) {
    Bytes f{nh, 0, 0, 1, 0, 0, 0, 9};  // offset 0, more fragments
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
  }
};

TEST_F(Ip6CtFrag, FirstFragmentsByWhatTheyCarry) {
  ASSERT_EQ(set_rules(kLan, forward_set(true, false, {}, {})), 0);  // everything forwarded
  Bytes opts{6, 0, 1, 4, 0, 0, 0, 0};
  struct Case {
    const char* what;
    Bytes pkt;
    u8 proto;
    u16 sport, dport;
    int answer;
  } cases[] = {
      {"TCP with its header", v6(kWan, kLan, 44, first(6, tcp(5555, 80, 0x02))), 6, 5555, 80, IPFRAG_PASS},
      {"only extension headers", v6(kWan, kLan, 44, first(60, opts)), 60, 0, 0, IPFRAG_DROP},
      {"UDP to port 9", v6(kWan, kLan, 44, first(17, dptest::udp(1, 9, 4))), 17, 1, 9, IPFRAG_DROP},
      {"TCP cut before its ports", v6(kWan, kLan, 44, first(6, {0x15})), 6, 0, 0, IPFRAG_DROP},
      {"echo request to the pipe", v6(kWan, kGua, 44, first(58, echo(128, 7))), 58, 7, 128, IPFRAG_REASM},
      {"multicast", v6(kWan, Addr{{0xff, 2}}, 44, first(17, dptest::udp(1, 2, 4))), 17, 1, 2, IPFRAG_DROP},
  };
  for (const Case& c : cases) EXPECT_EQ(query(c.pkt, c.proto, c.sport, c.dport), c.answer) << c.what;
}

}  // namespace
}  // namespace ip6cttest
