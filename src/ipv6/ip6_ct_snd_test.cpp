// The IPv6 firewall's send path: timers by protocol and direction, the TCP
// state a new SYN starts afresh, what passes untracked, the echo request
// limit and the routing module's flow lookup.
#include "datapipe/dpflow.h"
#include "platform/generic_ct.h"
#include "datapipe/ipfrag.h"
#include "ipv6/ip6_ct_paths_testing.h"

namespace ip6cttest {
namespace {

class Ip6CtSnd : public Ip6CtPathTest {};

const Addr kLan = lan(1), kWan = wan(9);

TEST_F(Ip6CtSnd, UdpTimersByWhoOpenedTheFlowAndItsPort) {
  // A silent server: every LAN packet re-arms "UDP".
  from_lan(v6(kLan, kWan, 17, dptest::udp(4000, 5000, 4)));
  ct_extern* e = find(17, 1, 4000, 9, 5000);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->timeout, 300);
  ct_extern_set_expire(e, 7);
  from_lan(v6(kLan, kWan, 17, dptest::udp(4000, 5000, 4)));
  EXPECT_EQ(e->timeout, 300);
  // A packet a second later moves the end a second on.
  const u32 end = e->expires;
  platform::advance(1000);
  from_lan(v6(kLan, kWan, 17, dptest::udp(4000, 5000, 4)));
  EXPECT_EQ(e->expires, end + 1);
  // Opened from the WAN: "UDP Early" until the LAN host sends.
  ASSERT_EQ(set_rules(kLan, forward_set(false, false, {}, {{17, 6000, 6000}})), 0);
  from_wan(v6(kWan, kLan, 17, dptest::udp(7000, 6000, 4)));
  ct_extern* in = find(17, 1, 6000, 9, 7000);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->timeout, 5);
  from_wan(v6(kWan, kLan, 17, dptest::udp(7000, 6000, 4)));
  EXPECT_EQ(in->timeout, 5);
  from_lan(v6(kLan, kWan, 17, dptest::udp(6000, 7000, 4)));
  EXPECT_EQ(in->timeout, 300);
  // A DNS query arms "UDP Early", its answer "UDP DNS".
  from_lan(v6(kLan, kWan, 17, dptest::udp(4001, 53, 4)));
  ct_extern* q = find(17, 1, 4001, 9, 53);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->timeout, 5);
  from_wan(v6(kWan, kLan, 17, dptest::udp(53, 4001, 4)));
  EXPECT_EQ(q->timeout, 10);
  EXPECT_EQ(to_host(), 3u);
}

TEST_F(Ip6CtSnd, ANewSynAfterRstClearsTheStateWithoutReArmingTheNextPacketDoes) {
  from_lan(v6(kLan, kWan, 6, tcp(4000, 80, 0x02)));
  from_wan(v6(kWan, kLan, 6, tcp(80, 4000, 0x12)));
  from_lan(v6(kLan, kWan, 6, tcp(4000, 80, 0x01)));  // FIN
  from_wan(v6(kWan, kLan, 6, tcp(80, 4000, 0x04)));  // RST
  ct_extern* e = find(6, 1, 4000, 9, 80);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->timeout, 3);
  from_lan(v6(kLan, kWan, 6, tcp(4000, 80, 0x02)));
  EXPECT_EQ(e->flags & (IP6CT_F_RST | IP6CT_F_FIN_IN | IP6CT_F_FIN_OUT | IP6CT_F_REPLY), 0u);
  EXPECT_EQ(e->flags & IP6CT_F_SYN, u32(IP6CT_F_SYN));
  EXPECT_EQ(e->timeout, 3);
  from_lan(v6(kLan, kWan, 6, tcp(4000, 80, 0x02)));
  EXPECT_EQ(e->timeout, 5);  // "TCP Syn"
}

TEST_F(Ip6CtSnd, LanIcmpErrorsPassUntrackedEchoRequestsStopAtTheLimit) {
  Bytes quote = v6(kWan, kLan, 17, dptest::udp(1, 2, 4));
  Bytes rest{0, 0, 0, 0};
  rest.insert(rest.end(), quote.begin(), quote.end());
  from_lan(v6(kLan, kWan, 58, icmp6(1, 4, rest)));
  EXPECT_EQ(to_wan(), 1u);
  EXPECT_EQ(externs(), 0);
  from_lan(v6(kLan, kWan, 58, echo(128, 5)));
  ASSERT_NE(find(58, 1, 129, 9, 5), nullptr);  // (code << 8 | 129, identifier)
  from_wan(v6(kWan, kLan, 58, echo(129, 5)));
  EXPECT_EQ(to_host(), 1u);
  for (int i = 0; i < 1000 && !dropped(snd_, DP_DROP_RATELIMIT_ECHO_REQUEST); i++)
    from_lan(v6(kLan, kWan, 58, echo(128, 5)));
  EXPECT_TRUE(dropped(snd_, DP_DROP_RATELIMIT_ECHO_REQUEST));
}

TEST_F(Ip6CtSnd, SndFlowOnlyForConnectionsWhoseTimerCanBeReArmed) {
  auto flow_of = [&](const Bytes& b) {
    sk_buff* skb = dptest::skb_of(b);
    datapipe_flow* f = dp_ip6_get_snd_flow(dp, skb);
    kfree_skb(skb);
    return f;
  };
  const Bytes pkt = v6(kLan, kWan, 6, tcp(4000, 80, 0x10));
  EXPECT_EQ(flow_of(pkt), nullptr);  // no connection yet
  from_lan(v6(kLan, kWan, 6, tcp(4000, 80, 0x02)));
  ct_extern* e = find(6, 1, 4000, 9, 80);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(flow_of(pkt), e->flow);
  {
    SpinLockBh g(&mod->lock);
    ct_extern_set_expire_nolock(e, -1);
  }
  EXPECT_EQ(flow_of(pkt), nullptr);  // "expire now"
  ct_extern* off = ct_extern_new_simple(mod, 6, kLan.b, 4001, kWan.b, 80, 0);  // never armed
  EXPECT_EQ(flow_of(v6(kLan, kWan, 6, tcp(4001, 80, 0x10))), nullptr);
  ct_extern_put(off);
  Bytes frag{6, 0, 0, 1, 0, 0, 0, 3};
  Bytes t = tcp(4000, 80, 0x10);
  frag.insert(frag.end(), t.begin(), t.end());
  EXPECT_EQ(flow_of(v6(kLan, kWan, 44, frag)), nullptr);
  EXPECT_EQ(dp_ip6_get_snd_flow(nullptr, nullptr), nullptr);
}

// A packet carrying its connection's flow (the routing module found it)
// uses that connection without a lookup.
TEST_F(Ip6CtSnd, APacketCarryingItsFlowIsCountedOnThatConnection) {
  from_lan(v6(kLan, kWan, 6, tcp(4000, 80, 0x02)));
  ct_extern* e = find(6, 1, 4000, 9, 80);
  ASSERT_NE(e, nullptr);
  sk_buff* skb = dptest::skb_of(v6(kLan, kWan, 6, tcp(4000, 80, 0x10)));
  ASSERT_EQ(dp_ip6_get_snd_flow(dp, skb), e->flow);
  generic_ct_get(e->flow->gct);
  skb_set_generic_ct(skb, e->flow->gct);
  dp_snd_packet(dp, skb);
  EXPECT_EQ(to_wan(), 2u);
  EXPECT_EQ(externs(), 1);
}

// Fragments of the LAN: the first one's record makes the connection, which
// lives no longer than the fragment without a timer of its own.
TEST_F(Ip6CtSnd, FragmentsOfANewConnectionLeaveNoEntryBehind) {
  ipfragid r{};
  r.protocol = 17;
  r.sport = 4000;
  r.dport = 5000;
  Bytes f{17, 0, 0, 0x19, 0, 0, 0, 3};  // offset 24, last
  f.resize(8 + 16);
  sk_buff* skb = dptest::skb_of(v6(kLan, kWan, 44, f));
  skb_set_network_header(skb, 0);
  skb_set_transport_header(skb, 40);
  DP_PACKET_CB(skb)->l4proto = 44;
  mod->desc->snd_frag(mod, skb, &r);
  EXPECT_EQ(to_wan(), 1u);
  EXPECT_EQ(externs(), 0);
  r.protocol = 58;
  r.sport = 0;  // neither request nor reply
  skb = dptest::skb_of(v6(kLan, kWan, 44, f));
  DP_PACKET_CB(skb)->l4proto = 44;
  mod->desc->snd_frag(mod, skb, &r);
  EXPECT_TRUE(dropped(snd_, DP_DROP_PACKET_INVALID));
}

}  // namespace
}  // namespace ip6cttest
