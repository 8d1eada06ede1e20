// ICMP through the NAT: echo identifiers per host, the router's echo
// answer and its limits, errors translated through their embedded packet
// both ways with every checksum summed again by the test, the types that
// are never translated, and later fragments of echo requests.
#include "datapipe/ipfrag.h"
#include "nat/ipmasq_rcv.h"
#include "nat/ipmasq_testing.h"

namespace nattest {
namespace {

using dptest::Bytes;
using dptest::csum16;

constexpr u32 kH = 0xC0A8B214, kH2 = 0xC0A8B215, kR = 0xCB007107, kM = 0xC6336401;

bool ip_ok(const u8* p) { return csum16(p, (p[0] & 15) * 4u) == 0; }
bool icmp_ok(const Bytes& p) { return csum16(&p[20], p.size() - 20) == 0; }
u16 udp_sum(const u8* ip, size_t n) {
  return csum16(ip + 20, n - 20, dp_csum_partial(ip + 12, 8, 0) + 17 + u32(n - 20));
}

Bytes echo(u32 src, u32 dst, u8 type, u16 id, u16 seq = 1) {
  Bytes i = dptest::icmp(type, 0, 16);
  put_be16(&i[4], id);
  put_be16(&i[6], seq);
  return dptest::ipv4(src, dst, 1, i);
}
// An error of `type` embedding the first `keep` bytes of `inner`.
Bytes error_about(u32 src, u32 dst, u8 type, u8 code, const Bytes& inner, size_t keep) {
  Bytes i(8, 0);
  i[0] = type;
  i[1] = code;
  i.insert(i.end(), inner.begin(), inner.begin() + long(std::min(keep, inner.size())));
  return dptest::ipv4(src, dst, 1, i);
}

class NatIcmp : public NatTest {
 protected:
  void SetUp() override {
    NatTest::SetUp();
    dp->snd4.ipaddr = kMasq;
  }
  std::string from_host(const Bytes& b) { return last(snd_, [&] { dp_snd_packet(dp, dptest::skb_of(b)); }); }
  std::string from_wan(const Bytes& b) { return last(rcv_, [&] { dp_rcv_packet(dp, dptest::skb_of(b)); }); }
  // The event at `o` the packet caused, else "other:" and the other end's.
  template <typename F>
  std::string last(dptest::Owner& o, F f) {
    dptest::Owner& other = &o == &rcv_ ? snd_ : rcv_;
    const size_t a = o.events.size(), b = other.events.size();
    f();
    if (o.events.size() > a) return o.events.back();
    if (other.events.size() > b) return "other:" + other.events.back();
    return "none";
  }
};

// Two hosts pinging one server with one identifier get two identifiers
// outside and each its own replies, checksums valid.
TEST_F(NatIcmp, EchoIdentifiersPerHost) {
  ASSERT_EQ(from_host(echo(kH, kR, 8, 77)), "snd");
  const Bytes o1 = snd_.packets.back();
  ASSERT_EQ(from_host(echo(kH2, kR, 8, 77)), "snd");
  const Bytes o2 = snd_.packets.back();
  for (const Bytes* o : {&o1, &o2}) {
    EXPECT_EQ(get_be32(&(*o)[12]), kM);
    EXPECT_TRUE(ip_ok(o->data()));
    EXPECT_TRUE(icmp_ok(*o));
  }
  const u16 i1 = get_be16(&o1[24]), i2 = get_be16(&o2[24]);
  EXPECT_NE(i1, i2);
  const struct {
    u16 id;
    u32 host;
  } rows[] = {{i2, kH2}, {i1, kH}};
  for (const auto& r : rows) {
    ASSERT_EQ(from_wan(echo(kR, kM, 0, r.id)), "rcv");
    const Bytes& g = rcv_.packets.back();
    EXPECT_EQ(get_be32(&g[16]), r.host);
    EXPECT_EQ(get_be16(&g[24]), 77);
    EXPECT_TRUE(ip_ok(g.data()));
    EXPECT_TRUE(icmp_ok(g));
  }
  ipmasqentry* e = ipmasq_out_get(mod, 1, kHost, 77, kRemote, 8);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->flags.load() & IPMASQ_F_ESTABLISHED);
  ipmasq_put(e);
  EXPECT_EQ(from_wan(echo(kR, kM, 0, 4242)), "rcvdrop:21");
}

// The router's own echo answer, and what stops it.
TEST_F(NatIcmp, RouterAnswersEchoRequests) {
  ASSERT_EQ(from_wan(echo(kR, kM, 8, 9, 3)), "other:snd");
  const Bytes& a = snd_.packets.back();
  EXPECT_EQ(a[20], 0);
  EXPECT_EQ(get_be32(&a[12]), kM);
  EXPECT_EQ(get_be32(&a[16]), kR);
  EXPECT_EQ(a[8], 64);
  EXPECT_EQ(get_be16(&a[24]), 9);
  EXPECT_TRUE(ip_ok(a.data()));
  EXPECT_TRUE(icmp_ok(a));
  EXPECT_EQ(atomic_read(&st->entries), 0);

  dp_set_icmp_echo_ignore(dp);
  EXPECT_EQ(from_wan(echo(kR, kM, 8, 9)), "rcvdrop:21");
  dp_set_icmp_echo_reply(dp);
  // The echo-reply rate: beyond it 26, counted on the send side.
  std::string r;
  for (int n = 0; n < 1000 && r != "other:snddrop:26"; n++) r = from_wan(echo(kR, kM, 8, 9));
  EXPECT_EQ(r, "other:snddrop:26");
  EXPECT_GT(dp->dropcounter[DP_DROP_RATELIMIT_ECHO_REPLY][0], 0u);
}

// A VPN pipe's inner module answers for the tunnel; a WAN pipe with only
// the outer module still has the router answer.
TEST_F(NatIcmp, EchoAnswerLeftToTheTunnelsInnerModule) {
  const struct {
    const char* module;
    const char* want;
  } rows[] = {{"ipxfrm_outer", "other:snd"}, {"ipxfrm_inner", "rcvdrop:21"}, {"wireguard", "rcvdrop:21"}};
  for (const auto& r : rows) {
    datapipe* p = pipe(DP_PKTTYPE_RAWIP, 0, {r.module, "ipmasq"});
    ASSERT_NE(p, nullptr);
    p->snd4.ipaddr = kMasq;
    dp_set_ipmasq_masquerading(p);
    EXPECT_EQ(last(rcv_, [&] { dp_rcv_packet(p, dptest::skb_of(echo(kR, kM, 8, 9))); }), r.want) << r.module;
    dp_destroy(p);
  }
}

// Transparent mode passes a request to a LAN host and its reply.
TEST_F(NatIcmp, TransparentEchoToLanHost) {
  dp->nat.mode = DP_NAT_TRANSPARENT;
  ASSERT_EQ(from_wan(echo(kR, kH, 8, 5)), "rcv");
  EXPECT_EQ(get_be32(&rcv_.packets.back()[16]), kH);
  ASSERT_EQ(from_host(echo(kH, kR, 0, 5)), "snd");
  EXPECT_EQ(get_be32(&snd_.packets.back()[12]), kH);
  EXPECT_TRUE(icmp_ok(snd_.packets.back()));
}

// A destination unreachable about a host's UDP datagram reaches the host
// with the embedded datagram exactly as the host sent it.
TEST_F(NatIcmp, UnreachableAboutOutgoingUdp) {
  for (bool zero : {false, true}) {
    const u16 sp = zero ? 4001 : 4000;
    Bytes sent = dptest::ipv4(kH, kR, 17, dptest::udp(sp, 53, 12));
    if (zero) put_be16(&sent[26], 0);
    ASSERT_EQ(from_host(sent), "snd");
    const Bytes out = snd_.packets.back();
    ASSERT_EQ(from_wan(error_about(kR, kM, 3, 3, out, out.size())), "rcv");
    const Bytes& g = rcv_.packets.back();
    EXPECT_EQ(get_be32(&g[16]), kH);
    EXPECT_TRUE(ip_ok(g.data()));
    EXPECT_TRUE(icmp_ok(g));
    const Bytes embedded(g.begin() + 28, g.end());
    EXPECT_EQ(embedded, sent) << "zero sum " << zero;
    if (!zero) {
      EXPECT_EQ(udp_sum(embedded.data(), embedded.size()), 0);
    }
    ipmasqentry* e = ipmasq_out_get(mod, 17, kHost, sp, kRemote, 53);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->flags.load() & IPMASQ_F_ICMP_ERROR);
    EXPECT_EQ(e->timeout, s32(st->timeouts.slot[IPMASQ_TO_ICMP_ERROR]));
    ipmasq_put(e);
  }
}

// A time exceeded about an echo request (a trace route) finds the echo
// entry by identifier, code and type.
TEST_F(NatIcmp, TimeExceededAboutEchoRequest) {
  const Bytes sent = echo(kH, kR, 8, 300);
  ASSERT_EQ(from_host(sent), "snd");
  const Bytes out = snd_.packets.back();
  ASSERT_EQ(from_wan(error_about(0x0A000001, kM, 11, 0, out, 28)), "rcv");
  const Bytes& g = rcv_.packets.back();
  EXPECT_EQ(get_be32(&g[16]), kH);
  EXPECT_TRUE(icmp_ok(g));
  EXPECT_TRUE(ip_ok(&g[28]));
  EXPECT_EQ(get_be16(&g[28 + 24]), 300);
  EXPECT_EQ(get_be32(&g[28 + 12]), kH);
}

// A host's port unreachable about an inbound datagram leaves with the
// masquerading endpoint embedded and the router as outer source.
TEST_F(NatIcmp, HostUnreachableAboutInboundUdp) {
  ASSERT_EQ(from_host(dptest::ipv4(kH, kR, 17, dptest::udp(4100, 7000, 4))), "snd");
  const u16 mp = get_be16(&snd_.packets.back()[20]);
  ASSERT_EQ(from_wan(dptest::ipv4(kR, kM, 17, dptest::udp(7000, mp, 4))), "rcv");
  const Bytes in = rcv_.packets.back();
  ASSERT_EQ(from_host(error_about(kH, kR, 3, 3, in, in.size())), "snd");
  const Bytes& o = snd_.packets.back();
  EXPECT_EQ(get_be32(&o[12]), kM);
  EXPECT_EQ(get_be32(&o[28 + 16]), kM);
  EXPECT_EQ(get_be16(&o[48 + 2]), mp);
  EXPECT_TRUE(ip_ok(o.data()));
  EXPECT_TRUE(ip_ok(&o[28]));
  EXPECT_TRUE(icmp_ok(o));
}

// Cut embedded headers, untranslated types and errors without entry.
TEST_F(NatIcmp, RefusedMessages) {
  const Bytes sent = dptest::ipv4(kH, kR, 17, dptest::udp(4200, 53, 4));
  ASSERT_EQ(from_host(sent), "snd");
  const Bytes out = snd_.packets.back();
  Bytes bad_ihl = out;
  bad_ihl[0] = 0x44;
  const struct {
    const char* what;
    Bytes in;
    bool from_wan;
    std::string outcome;
  } rows[] = {
      {"embedded header cut (wan)", error_about(kR, kM, 3, 3, out, 24), true, "rcvdrop:21"},
      {"embedded UDP ports cut (wan)", error_about(kR, kM, 3, 3, out, 26), true, "rcvdrop:21"},
      {"embedded header length 4", error_about(kR, kM, 3, 3, bad_ihl, 28), true, "rcvdrop:21"},
      {"embedded header cut (host)", error_about(kH, kR, 3, 3, out, 20), false, "snddrop:21"},
      {"parameter problem", error_about(kR, kM, 12, 0, out, 28), true, "rcvdrop:21"},
      {"parameter problem (host)", error_about(kH, kR, 12, 0, out, 28), false, "snddrop:21"},
      {"error without entry", error_about(kR, kM, 3, 1, dptest::ipv4(kM, kR, 6, dptest::tcp(1, 2, 0, 0, 2)), 28),
       true, "rcvdrop:21"},
      {"ICMP under 8 bytes", dptest::ipv4(kR, kM, 1, Bytes{8, 0, 0, 0}), true, "rcvdrop:21"},
      {"router advertisement", dptest::ipv4(kR, kM, 1, dptest::icmp(9, 0)), true, "rcvdrop:21"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(r.from_wan ? from_wan(r.in) : from_host(r.in), r.outcome) << r.what;
}

// A DNS query's entry lives by "udp_early" until the answer, then by
// "udp_dns".
TEST_F(NatIcmp, DnsEntryTimeouts) {
  ASSERT_EQ(from_host(dptest::ipv4(kH, kR, 17, dptest::udp(4300, 53, 20))), "snd");
  const u16 mp = get_be16(&snd_.packets.back()[20]);
  ipmasqentry* e = ipmasq_out_get(mod, 17, kHost, 4300, kRemote, 53);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->timeout, s32(st->timeouts.slot[IPMASQ_TO_UDP_EARLY]));
  ASSERT_EQ(from_wan(dptest::ipv4(kR, kM, 17, dptest::udp(53, mp, 40))), "rcv");
  EXPECT_EQ(e->timeout, s32(st->timeouts.slot[IPMASQ_TO_UDP_DNS]));
  ipmasq_put(e);
}

// Later fragments: without entry 20; of an echo request to the router each
// reflected within the echo-reply rate, beyond it 26.
TEST_F(NatIcmp, LaterFragments) {
  ipfragid frag{};
  auto later = [&](u8 type, u16 id) {
    Bytes f = dptest::ipv4(kR, kM, 1, Bytes(24, 0x33));
    put_be16(&f[6], 0x0003);  // offset 24
    put_be16(&f[10], 0);
    put_be16(&f[10], csum16(f.data(), 20));
    frag.protocol = 1;
    frag.sport = id;
    frag.dport = type;
    return f;
  };
  dpmod* m = mod;
  auto run = [&](const Bytes& b) {
    const size_t r = rcv_.events.size(), s = snd_.events.size();
    ipmasq_rcv_frag(m, dptest::skb_of(b), &frag);
    if (rcv_.events.size() > r) return rcv_.events.back();
    return snd_.events.size() > s ? snd_.events.back() : std::string("none");
  };
  EXPECT_EQ(run(later(0, 5)), "rcvdrop:20");
  EXPECT_EQ(run(later(3, 5)), "rcvdrop:5");
  const std::string a = run(later(8, 5));
  EXPECT_EQ(a, "snd");
  const Bytes& r = snd_.packets.back();
  EXPECT_EQ(get_be32(&r[12]), kM);
  EXPECT_EQ(get_be32(&r[16]), kR);
  EXPECT_TRUE(ip_ok(r.data()));
  std::string last;
  for (int n = 0; n < 1000 && last != "rcvdrop:26"; n++) last = run(later(8, 5));
  EXPECT_EQ(last, "rcvdrop:26");
}

}  // namespace
}  // namespace nattest
