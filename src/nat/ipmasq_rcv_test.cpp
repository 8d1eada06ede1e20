// The NAT receive path over a masquerading pipe: what reaches the host end
// (every checksum summed again by the test), the early sorting (PCP
// answers, multicast, the pipe's own address, discard, port set, ESP of
// known peers), the routes an unsolicited packet may take, remote
// learning, listen entries and later fragments.
#include "datapipe/ipfrag.h"
#include "nat/ipmasq.h"
#include "nat/ipmasq_rcv.h"
#include "nat/ipmasq_snd.h"
#include "nat/ipmasq_testing.h"
#include "nat/ipmasq_espin.h"
#include "nat/pcp.h"
#include "platform/slab.h"

namespace nattest {
namespace {

using dptest::Bytes;
using dptest::csum16;

constexpr u32 kH = 0xC0A8B214, kR = 0xCB007107, kM = 0xC6336401, kLan = 0xC0A8B201;

// The transport sum over the pseudo header from scratch: 0 when valid.
u16 l4_sum(const Bytes& p) {
  const size_t ihl = (p[0] & 15) * 4u;
  const u32 len = u32(p.size() - ihl);
  return csum16(&p[ihl], len, dp_csum_partial(&p[12], 8, 0) + p[9] + len);
}
bool ip_ok(const Bytes& p) { return csum16(p.data(), (p[0] & 15) * 4u) == 0; }

Bytes udp_in(u32 src, u16 sp, u32 dst, u16 dport, size_t payload = 12) {
  return dptest::ipv4(src, dst, 17, dptest::udp(sp, dport, payload));
}
Bytes tcp_in(u32 src, u16 sp, u32 dst, u16 dport, u8 flags) {
  return dptest::ipv4(src, dst, 6, dptest::tcp(sp, dport, 7, 0, flags, 4));
}

class NatRcv : public NatTest {
 protected:
  void SetUp() override {
    NatTest::SetUp();
    dp->snd4.ipaddr = kMasq;
    dp->rcv4.ipaddr = cpu_to_be32(kLan);
  }
  void TearDown() override {
    st->pcpc = nullptr;
    NatTest::TearDown();
  }
  // One packet from the device end; the last event it caused.
  std::string receive(const Bytes& b) {
    const size_t rb = rcv_.events.size(), sb = snd_.events.size();
    dp_rcv_packet(dp, dptest::skb_of(b));
    if (rcv_.events.size() > rb) return rcv_.events.back();
    if (snd_.events.size() > sb) return snd_.events.back();
    return "none";
  }
  Bytes host_got() const { return rcv_.packets.empty() ? Bytes{} : rcv_.packets.back(); }
  // An outgoing UDP datagram from the host: its masquerading port.
  u16 open_udp(u16 sport, u16 dport, u32 raddr = kR) {
    dp_snd_packet(dp, dptest::skb_of(udp_in(kH, sport, raddr, dport)));
    return get_be16(&snd_.packets.back()[20]);
  }
};

// Replies to connections the host opened come back to the host's endpoint
// with valid checksums; the rewrite keeps the entry's place in the use
// order.
TEST_F(NatRcv, DemasqueradesRepliesWithValidChecksums) {
  const u16 mp = open_udp(4000, 5000);
  Bytes r = udp_in(kR, 5000, kM, mp);
  EXPECT_EQ(receive(r), "rcv");
  Bytes got = host_got();
  EXPECT_EQ(get_be32(&got[16]), kH);
  EXPECT_EQ(get_be16(&got[22]), 4000);
  EXPECT_TRUE(ip_ok(got));
  EXPECT_EQ(l4_sum(got), 0);

  // TCP: the SYN from the host, the SYN-ACK back.
  dp_snd_packet(dp, dptest::skb_of(tcp_in(kH, 4100, kR, 80, 0x02)));
  const u16 tp = get_be16(&snd_.packets.back()[20]);
  EXPECT_EQ(receive(tcp_in(kR, 80, kM, tp, 0x12)), "rcv");
  got = host_got();
  EXPECT_EQ(get_be16(&got[22]), 4100);
  EXPECT_EQ(l4_sum(got), 0);
  ipmasqentry* e = ipmasq_out_get(mod, 6, cpu_to_be32(kH), 4100, cpu_to_be32(kR), 80);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->flags.load() & IPMASQ_F_SYNACK);
  ipmasq_put(e);
}

// A UDP sum that comes out 0 after the rewrite goes as 0xFFFF; one that was
// 0 stays 0.
TEST_F(NatRcv, UdpChecksumZeroRule) {
  const u16 mp = open_udp(4001, 5001);
  // Payload bytes chosen so that the rewritten sum is 0: solve for the
  // final word by trying.
  for (u16 w = 0; w < 0xFFFF; w++) {
    Bytes r = udp_in(kR, 5001, kM, mp, 2);
    put_be16(&r[28], w);
    put_be16(&r[26], 0);
    put_be16(&r[26], l4_sum(r));
    Bytes want = r;
    put_be32(&want[16], kH);
    put_be16(&want[22], 4001);
    put_be16(&want[26], 0);
    if (l4_sum(want) != 0xFFFF && l4_sum(want) != 0) continue;
    EXPECT_EQ(receive(r), "rcv");
    EXPECT_EQ(get_be16(&host_got()[26]), 0xFFFF);
    EXPECT_EQ(l4_sum(host_got()), 0);
    break;
  }
  Bytes z = udp_in(kR, 5001, kM, mp);
  put_be16(&z[26], 0);
  EXPECT_EQ(receive(z), "rcv");
  EXPECT_EQ(get_be16(&host_got()[26]), 0);
}

std::string drop(u32 r) { return "rcvdrop:" + std::to_string(r); }

// The early sorting and the routes of unsolicited packets, by table.
TEST_F(NatRcv, EarlyChecksAndUnsolicitedPackets) {
  dp->security = DP_SEC_HOST;
  auto badguy = [](datapipe*, void*, be32 a) { return be32_to_cpu(a) == 0x0A0A0A0Au ? 1 : 0; };
  dp_set_is_ipaddr_a_badguy_func(dp, badguy, nullptr);
  const struct {
    const char* what;
    Bytes in;
    std::string outcome;
  } rows[] = {
      {"all-hosts group", udp_in(kR, 1, 0xE0000001, 7), "rcv"},
      {"all-routers group", udp_in(kR, 1, 0xE0000002, 7), "rcv"},
      {"IGMPv3 group", udp_in(kR, 1, 0xE0000016, 7), "rcv"},
      {"other group, no receiver", udp_in(kR, 1, 0xEF010203, 7), drop(3)},
      {"ICMP to a group", dptest::ipv4(kR, 0xEF010203, 1, dptest::icmp(8, 0)), drop(3)},
      {"discard service UDP", udp_in(kR, 1, kM, 9), drop(16)},
      {"discard service TCP", tcp_in(kR, 1, kM, 9, 0x02), drop(16)},
      {"bad source", udp_in(0x0A0A0A0A, 1, kM, 7000), drop(17)},
      {"unsolicited to another address", udp_in(kR, 1, 0x08080808, 7000), drop(3)},
      {"unsolicited TCP to the router: reset", tcp_in(kR, 1, kM, 7000, 0x02), "snd"},
      {"short header", Bytes(12, 0x45), drop(5)},
  };
  for (const auto& r : rows) EXPECT_EQ(receive(r.in), r.outcome) << r.what;
  EXPECT_EQ(atomic_read(&st->entries), 0);
}

TEST_F(NatRcv, PipeAt192_0_0_2RejectsItsOwnAddressFirst) {
  dp->security = DP_SEC_HOST;
  dp->snd4.ipaddr = cpu_to_be32(0xC0000002);
  const u16 mp = open_udp(4002, 5002);
  (void)mp;
  EXPECT_EQ(receive(tcp_in(kR, 1, 0xC0000002, 7000, 0x02)), "snd");  // the reset
  EXPECT_TRUE(rcv_.packets.empty());
}

TEST_F(NatRcv, PortSetRestriction) {
  ASSERT_EQ(dp_port_restriction_enable(dp, 6, 8, 0x34), 0);
  const s46_port_restriction* pr = dp->port_restriction;
  ASSERT_NE(pr, nullptr);
  u16 in = 0, out = 0;
  for (u32 p = pr->start_port; p < 65536 && (!in || !out); p++)
    (ipmasq_port_in_set(pr, u16(p)) ? in : out) = u16(p);
  EXPECT_EQ(receive(udp_in(kR, 1, kM, out)), drop(24));
  EXPECT_EQ(receive(udp_in(kR, 1, kM, u16(pr->start_port - 1))), drop(24));
  // Also for a PCP mapping on that port.
  pcp44 rec{};
  rec.end_second = ctimer_elapsedsecs() + 100;
  ipmasqmapping* m = ipmasq_mapping_add(mod, 17, kHost, 6000, kMasq, out, IPMASQ_F_FIXED_MASQPORT, nullptr);
  ASSERT_NE(m, nullptr);
  m->pcp_map = &rec;
  EXPECT_EQ(receive(udp_in(kR, 1, kM, out)), drop(24));
  EXPECT_EQ(atomic_read(&st->entries), 0);
  m->pcp_map = nullptr;
  dp_port_restriction_disable(dp);
}

// A PCP mapping admits the sources its filters list; an empty list any.
TEST_F(NatRcv, PcpMappingFilters) {
  pcp44 rec{};
  rec.end_second = ctimer_elapsedsecs() + 100;
  rec.nfilters = 1;
  rec.filter[0] = {cpu_to_be32(kR & 0xFFFFFF00), cpu_to_be32(0xFFFFFF00), 5353};
  ipmasqmapping* m = ipmasq_mapping_add(mod, 17, kHost, 6000, kMasq, 6000, IPMASQ_F_FIXED_MASQPORT, nullptr);
  ASSERT_NE(m, nullptr);
  m->pcp_map = &rec;
  dp->security = DP_SEC_HOST;
  EXPECT_EQ(receive(udp_in(kR, 5000, kM, 6000)), "snd");  // wrong port: rejected (port unreachable)
  EXPECT_EQ(receive(udp_in(0x08080808, 5353, kM, 6000)), "snd");
  EXPECT_EQ(atomic_read(&st->entries), 0);
  EXPECT_EQ(receive(udp_in(kR | 0x10, 5353, kM, 6000)), "rcv");
  EXPECT_EQ(get_be32(&host_got()[16]), kH);
  rec.nfilters = 0;
  EXPECT_EQ(receive(udp_in(0x08080808, 1234, kM, 6000)), "rcv");
  EXPECT_EQ(atomic_read(&st->entries), 2);
  ipmasqentry* e = ipmasq_in_get(mod, 17, cpu_to_be32(0x08080808), 1234, kMasq, 6000);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->flags.load() & IPMASQ_F_INBOUND);
  ipmasq_put(e);
  flush();
  m = nullptr;
}

// An entry with an open remote port learns the first one and then only
// accepts it.
TEST_F(NatRcv, OpenRemotePortLearnsTheFirst) {
  ipmasqentry* e = ipmasq_new(mod, 17, kHost, 4500, kRemote, 0, kMasq, 4500, IPMASQ_F_RPORT_OPEN | IPMASQ_F_FIXED_MASQPORT,
                              nullptr);
  ASSERT_NE(e, nullptr);
  arm_and_let_go(e, 100);
  EXPECT_EQ(receive(udp_in(kR, 7001, kM, 4500)), "rcv");
  EXPECT_GE(ct.updated.load(), 1);
  EXPECT_EQ(receive(udp_in(kR, 7001, kM, 4500)), "rcv");
  EXPECT_EQ(receive(udp_in(kR, 7002, kM, 4500)), drop(3));  // unsolicited, to a quiet pipe
}

// A listen entry makes one entry per remote endpoint and is re-armed with
// the listen timeout on each.
TEST_F(NatRcv, ListenEntrySpawnsPerRemote) {
  u32 to[IPMASQ_TIMEOUTS];
  dp_get_ipmasq_timeouts(dp, to);
  to[IPMASQ_TO_TCP_LISTEN] = 77;
  ASSERT_EQ(dp_set_ipmasq_timeouts(dp, to), 0);
  ipmasqentry* L = ipmasq_new(mod, 6, kHost, 8080, be32{}, 0, kMasq, 8080,
                              IPMASQ_F_LISTEN | IPMASQ_F_RADDR_OPEN | IPMASQ_F_RPORT_OPEN | IPMASQ_F_FIXED_MASQPORT |
                                  IPMASQ_F_INBOUND,
                              nullptr);
  ASSERT_NE(L, nullptr);
  arm_and_let_go(L, 10);
  EXPECT_EQ(receive(tcp_in(kR, 40000, kM, 8080, 0x02)), "rcv");
  EXPECT_EQ(receive(tcp_in(kR, 40001, kM, 8080, 0x02)), "rcv");
  EXPECT_EQ(receive(tcp_in(kR, 40000, kM, 8080, 0x10)), "rcv");
  EXPECT_EQ(atomic_read(&st->entries), 3);
  EXPECT_EQ(L->timeout, 77);
  ipmasqentry* c = ipmasq_in_get(mod, 6, kRemote, 40001, kMasq, 8080);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->flags.load() & IPMASQ_F_LISTEN);
  EXPECT_EQ(c->remote_port, 40001);
  ipmasq_put(c);
  EXPECT_GE(ct.updated.load(), 2);
}

// Transparent mode: a keep-address entry for a LAN host, none for the
// router's own addresses.
TEST_F(NatRcv, TransparentModeOpensKeepAddressEntries) {
  dp->nat.mode = DP_NAT_TRANSPARENT;
  dp->security = DP_SEC_HOST;
  EXPECT_EQ(receive(udp_in(kR, 5000, kH, 6000)), "rcv");
  EXPECT_EQ(get_be32(&host_got()[16]), kH);
  ipmasqentry* e = ipmasq_in_get(mod, 17, kRemote, 5000, kHost, 6000);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->flags.load() & IPMASQ_F_KEEPADDR);
  ipmasq_put(e);
  EXPECT_EQ(receive(udp_in(kR, 5000, kM, 6000)), "snd");      // masquerading address: rejected
  EXPECT_EQ(receive(udp_in(kR, 5000, kLan, 6000)), drop(3));  // receive-side address
  EXPECT_EQ(atomic_read(&st->entries), 1);
}

// Every constructor failing gives reason 22.
TEST_F(NatRcv, FailedConstructorDrops22) {
  dp->nat.mode = DP_NAT_TRANSPARENT;
  for (int n = 1; n < 6; n++) {
    sk_buff* skb = dptest::skb_of(udp_in(kR, 5000, kH, u16(6000 + n)));
    platform::alloc_fail_nth(u64(n));
    dp_rcv_packet(dp, skb);
    platform::alloc_fail_nth(0);
    if (rcv_.events.back() == drop(22)) return;
    flush();
  }
  ADD_FAILURE() << "no allocation of the constructor failed";
}

// The pipe's own PCP client takes its server's answers and ANNOUNCE; each
// one here is an ANNOUNCE answer whose epoch the context then holds.
TEST_F(NatRcv, PcpClientAnswersNeverReachTheTables) {
  pcpcctx* ctx = pcpc_create_ipv4(mod, cpu_to_be32(kR), 0);
  ASSERT_NE(ctx, nullptr);
  st->pcpc = ctx;
  auto announce = [](u32 src, u32 dst, u16 dport, u32 epoch) {
    Bytes u = dptest::udp(5351, dport, 24);
    std::fill(u.begin() + 8, u.end(), 0);
    u[8] = 2;
    u[9] = 0x80;
    put_be32(&u[8 + 8], epoch);
    return dptest::ipv4(src, dst, 17, u);
  };
  EXPECT_EQ(receive(announce(kR, kM, 5351, 7)), "none");
  EXPECT_EQ(ctx->server_epoch, 7u);
  EXPECT_EQ(receive(announce(kR, 0xE0000001, 5350, 8)), "none");
  EXPECT_EQ(ctx->server_epoch, 8u);
  // From another source it is an unsolicited packet to the router, and to
  // another port of the pipe it is no answer for the client.
  EXPECT_EQ(receive(announce(0x08080808, kM, 5351, 9)), drop(3));
  EXPECT_EQ(receive(announce(kR, kM, 40000, 9)), drop(3));
  EXPECT_EQ(ctx->server_epoch, 8u);
  st->pcpc = nullptr;
  pcpc_destroy(ctx);
}

// ESP from a peer with a record reaches its local address without entry.
TEST_F(NatRcv, EspOfKnownPeerReachesItsLocalAddress) {
  ASSERT_EQ(dp_ipmasq_add_espin(dp, cpu_to_be32(kR), 0x01020304, cpu_to_be32(kH)), 0);
  Bytes esp(24, 0x11);
  put_be32(&esp[0], 0x01020304);
  EXPECT_EQ(receive(dptest::ipv4(kR, kM, 50, esp)), "rcv");
  EXPECT_EQ(get_be32(&host_got()[16]), kH);
  EXPECT_TRUE(ip_ok(host_got()));
  ipmasq_espin* rec = ipmasq_espin_find(st, cpu_to_be32(kR), 0x01020304);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(atomic_read(&rec->use), 2) << "the delivery dropped its reference";
  ipmasq_espin_put(rec);
  put_be32(&esp[0], 0x99);
  EXPECT_EQ(receive(dptest::ipv4(kR, kM, 50, esp)), drop(3));  // the normal lookup: none
  put_be32(&esp[0], 0x01020304);
  EXPECT_EQ(receive(dptest::ipv4(0x08080808, kM, 50, esp)), drop(3)) << "the SPI from another peer";
}

}  // namespace
}  // namespace nattest
