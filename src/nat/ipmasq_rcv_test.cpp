// The NAT receive path over a masquerading pipe: what reaches the host end
// (every checksum summed again by the test), the early sorting (PCP
// answers, multicast, the pipe's own address, discard, port set, ESP of
// known peers), the routes an unsolicited packet may take, remote
// learning, listen entries, the pass-through routes (VPN virtual
// addresses, IGMP), later fragments and their query, and ICMP errors about
// the pipe's own PCP requests.
#include "datapipe/ipfrag.h"
#include "nat/ipmasq.h"
#include "nat/ipmasq_rcv.h"
#include "nat/ipmasq_snd.h"
#include "nat/ipmasq_testing.h"
#include "nat/ipmasq_espin.h"
#include "nat/ipmasq_mc.h"
#include "nat/libpcp.h"
#include "nat/pcp.h"
#include "platform/slab.h"
#include "rules/ipaccess.h"
#include "vpn/ipsecassoc.h"
#include "vpn/ipsecassoc_testing.h"
#include "vpn/vpn_ops.h"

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

// UDP, or UDP-Lite covering the whole datagram, with a valid sum.
Bytes udp_in(u32 src, u16 sp, u32 dst, u16 dport, size_t payload = 12, u8 proto = IPM_PROTO_UDP) {
  Bytes p = dptest::ipv4(src, dst, proto, dptest::udp(sp, dport, payload));
  if (proto != IPM_PROTO_UDP) put_be16(&p[26], l4_sum(p));
  return p;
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
  // An outgoing UDP (or UDP-Lite) datagram from the host: its masquerading
  // port.
  u16 open_udp(u16 sport, u16 dport, u32 raddr = kR, u8 proto = IPM_PROTO_UDP) {
    dp_snd_packet(dp, dptest::skb_of(udp_in(kH, sport, raddr, dport, 12, proto)));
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

// A UDP or UDP-Lite sum that comes out 0 after the rewrite goes as
// 0xFFFF; one that was 0 stays 0.
TEST_F(NatRcv, UdpChecksumZeroRule) {
  for (const u8 proto : {IPM_PROTO_UDP, IPM_PROTO_UDPLITE}) {
    SCOPED_TRACE(int(proto));
    const u16 mp = open_udp(4001, 5001, kR, proto);
    // Payload bytes chosen so that the rewritten sum is 0: solve for the
    // final word by trying.
    bool found = false;
    for (u32 w = 0; w < 0xFFFF && !found; w++) {
      Bytes r = udp_in(kR, 5001, kM, mp, 2, proto);
      put_be16(&r[28], u16(w));
      put_be16(&r[26], 0);
      put_be16(&r[26], l4_sum(r));
      Bytes want = r;
      put_be32(&want[16], kH);
      put_be16(&want[22], 4001);
      put_be16(&want[26], 0);
      if (l4_sum(want) != 0xFFFF && l4_sum(want) != 0) continue;
      found = true;
      EXPECT_EQ(receive(r), "rcv");
      EXPECT_EQ(get_be16(&host_got()[26]), 0xFFFF);
      EXPECT_EQ(l4_sum(host_got()), 0);
    }
    EXPECT_TRUE(found);
    Bytes z = udp_in(kR, 5001, kM, mp, 12, proto);
    put_be16(&z[26], 0);
    EXPECT_EQ(receive(z), "rcv");
    EXPECT_EQ(get_be16(&host_got()[26]), 0);
    EXPECT_EQ(get_be16(&host_got()[22]), 4001);
  }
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


// A fragment of `proto` from `src` to `dst`: a later one (offset 24, the
// last) or the first (offset 0, more to come), 24 bytes of payload.
Bytes fragment(u32 src, u32 dst, u8 proto, bool first = false) {
  Bytes f = dptest::ipv4(src, dst, proto, Bytes(24, 0x33));
  put_be16(&f[6], first ? 0x2000 : 0x0003);
  if (first && proto == IPM_PROTO_TCP) f[20 + 12] = 5 << 4;  // a TCP header's length
  put_be16(&f[10], 0);
  put_be16(&f[10], csum16(f.data(), 20));
  return f;
}

class NatRcvFrag : public NatRcv {
 protected:
  // A later fragment through the fragment slot with the group's port
  // words; the event it caused.
  std::string later(const Bytes& f, u16 sword, u16 dword) {
    ipfragid rec{};
    rec.protocol = f[9];
    rec.sport = sword;
    rec.dport = dword;
    const size_t rb = rcv_.events.size(), sb = snd_.events.size();
    ipmasq_rcv_frag(mod, dptest::skb_of(f), &rec);
    if (rcv_.events.size() > rb) return rcv_.events.back();
    return snd_.events.size() > sb ? snd_.events.back() : std::string("none");
  }
  int query(const Bytes& f, u16 sword, u16 dword) {
    ipfragid rec{};
    rec.protocol = f[9];
    rec.sport = sword;
    rec.dport = dword;
    sk_buff* skb = dptest::skb_of(f);
    const int a = ipmasq_rcv_fragquery(mod, skb, &rec);
    kfree_skb(skb);
    return a;
  }
};

// Later fragments of every kind: found by the group's port words (ICMP by
// identifier and request type), the destination turned to the host;
// without entry reason 20, an error's fragment 5, ESP of a known peer to
// its local address, multicast by the group rule.
TEST_F(NatRcvFrag, LaterFragmentsByProtocol) {
  const u16 up = open_udp(4600, 5600);
  dp_snd_packet(dp, dptest::skb_of(tcp_in(kH, 4601, kR, 80, 0x02)));
  const u16 tp = get_be16(&snd_.packets.back()[20]);
  Bytes ping = dptest::icmp(8, 0, 16);
  put_be16(&ping[4], 310);
  dp_snd_packet(dp, dptest::skb_of(dptest::ipv4(kH, kR, 1, ping)));
  const u16 ip_id = get_be16(&snd_.packets.back()[24]);
  ASSERT_EQ(dp_ipmasq_add_espin(dp, cpu_to_be32(kR), 0x01020304, cpu_to_be32(kH)), 0);
  const struct {
    const char* what;
    Bytes frag;
    u16 sword, dword;
    std::string outcome;
    u32 to;  // the destination it reaches the host with
  } rows[] = {
      {"UDP with entry", fragment(kR, kM, 17), 5600, up, "rcv", kH},
      {"TCP with entry", fragment(kR, kM, 6), 80, tp, "rcv", kH},
      {"echo reply with entry", fragment(kR, kM, 1), ip_id, 0x0000, "rcv", kH},
      {"UDP, other remote port", fragment(kR, kM, 17), 5601, up, drop(20), 0},
      {"TCP without entry", fragment(kR, kM, 6), 80, 7777, drop(20), 0},
      {"SCTP without entry", fragment(kR, kM, 132), 80, 7777, drop(20), 0},
      {"GRE without entry", fragment(kR, kM, 47), 0, 0x4444, drop(20), 0},
      {"echo reply, other identifier", fragment(kR, kM, 1), u16(ip_id + 1), 0x0000, drop(20), 0},
      {"time exceeded", fragment(kR, kM, 1), 0, 0x000B, drop(5), 0},
      {"source quench", fragment(kR, kM, 1), 0, 0x0004, drop(5), 0},
      {"ESP of a known peer", fragment(kR, kM, 50), 0x0102, 0x0304, "rcv", kH},
      {"ESP, other SPI", fragment(kR, kM, 50), 0x0102, 0x0305, drop(20), 0},
      {"all-hosts group", fragment(kR, 0xE0000001, 17), 1, 2, "rcv", 0xE0000001},
      {"other group", fragment(kR, 0xEF010203, 17), 1, 2, drop(3), 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(later(r.frag, r.sword, r.dword), r.outcome);
    if (r.outcome != "rcv") continue;
    const Bytes got = host_got();
    EXPECT_EQ(get_be32(&got[16]), r.to);
    EXPECT_TRUE(ip_ok(got));
    EXPECT_EQ(Bytes(got.begin() + 20, got.end()), Bytes(r.frag.begin() + 20, r.frag.end()));
  }
  ipmasq_espin* rec = ipmasq_espin_find(st, cpu_to_be32(kR), 0x01020304);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(atomic_read(&rec->use), 2) << "the delivery dropped its reference";
  ipmasq_espin_put(rec);
}

// The fragment query: a bad source and the discard service drop the whole
// datagram, a later fragment waits for the first, ESP of a known peer
// passes (its reference let go), the rest is the next module's to decide.
TEST_F(NatRcvFrag, FragmentQueryByTable) {
  auto badguy = [](datapipe*, void*, be32 a) { return be32_to_cpu(a) == 0x0A0A0A0Au ? 1 : 0; };
  dp_set_is_ipaddr_a_badguy_func(dp, badguy, nullptr);
  ASSERT_EQ(dp_ipmasq_add_espin(dp, cpu_to_be32(kR), 0x01020304, cpu_to_be32(kH)), 0);
  const struct {
    const char* what;
    Bytes frag;
    u16 sword, dword;
    int answer;
  } rows[] = {
      {"bad source, first", fragment(0x0A0A0A0A, kM, 17, true), 1, 2, IPFRAG_DROP},
      {"bad source, later", fragment(0x0A0A0A0A, kM, 17), 1, 2, IPFRAG_DROP},
      {"later", fragment(kR, kM, 17), 1, 2, IPFRAG_WAIT},
      {"UDP to the discard port", fragment(kR, kM, 17, true), 1, 9, IPFRAG_DROP},
      {"TCP to the discard port", fragment(kR, kM, 6, true), 1, 9, IPFRAG_DROP},
      {"SCTP to port 9", fragment(kR, kM, 132, true), 1, 9, IPFRAG_PASS},
      {"UDP", fragment(kR, kM, 17, true), 1, 53, IPFRAG_PASS},
      {"ESP of a known peer", fragment(kR, kM, 50, true), 0x0102, 0x0304, IPFRAG_PASS},
      {"ESP of another peer", fragment(0x08080808, kM, 50, true), 0x0102, 0x0304, IPFRAG_PASS},
  };
  for (const auto& r : rows) EXPECT_EQ(query(r.frag, r.sword, r.dword), r.answer) << r.what;
  ipmasq_espin* rec = ipmasq_espin_find(st, cpu_to_be32(kR), 0x01020304);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(atomic_read(&rec->use), 2);
  ipmasq_espin_put(rec);
  EXPECT_EQ(atomic_read(&st->entries), 0);
}

// IGMP to a group the multicast table has opens a keep-address
// pass-through entry, used again by the next report; to a group it lacks
// it opens nothing (a flood of queries to made-up groups leaves no
// entry); a general query to all hosts passes. IGMP to another unicast
// address is an unsolicited packet like any other.
TEST_F(NatRcv, IgmpToAGroupOpensAPassThroughEntry) {
  const u32 group = 0xEF010203;
  const Bytes report = dptest::ipv4(kR, group, 2, Bytes{0x11, 10, 0, 0, 0xEF, 1, 2, 3});  // a group query
  for (u32 g = 0; g < 2000; g++) {
    const u32 made_up = 0xEF100000u + g;
    const Bytes q = dptest::ipv4(kR + g, made_up, 2, Bytes{0x11, 10, 0, 0, u8(made_up >> 24), u8(made_up >> 16),
                                                           u8(made_up >> 8), u8(made_up)});
    ASSERT_EQ(receive(q), drop(3)) << g;
  }
  EXPECT_EQ(receive(report), drop(3));
  EXPECT_EQ(atomic_read(&st->entries), 0);
  const Bytes general = dptest::ipv4(kR, 0xE0000001u, 2, Bytes{0x11, 100, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(receive(general), "rcv");
  EXPECT_EQ(atomic_read(&st->entries), 1);
  ipmasqmc_rcv_add(dp, cpu_to_be32(group));
  EXPECT_EQ(receive(report), "rcv");
  EXPECT_EQ(host_got(), report);
  EXPECT_EQ(receive(report), "rcv");
  EXPECT_EQ(atomic_read(&st->entries), 2);
  ipmasqentry* e = ipmasq_in_get(mod, 2, kRemote, 0, cpu_to_be32(group), 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->internal_addr, cpu_to_be32(group));
  EXPECT_TRUE(e->flags.load() & IPMASQ_F_KEEPADDR);
  EXPECT_TRUE(e->flags.load() & IPMASQ_F_INBOUND);
  EXPECT_EQ(e->timeout, s32(st->timeouts.slot[IPMASQ_TO_ANY]));
  ipmasq_put(e);
  EXPECT_EQ(receive(dptest::ipv4(kR, 0x08080808, 2, Bytes{0x16, 0, 0, 0, 8, 8, 8, 8})), drop(3));
}

// A VPN association's virtual address: packets to it open an entry
// towards the pipe's receive-side address, marked "S"; packets to other
// addresses that the association names open one under its address; an
// association that cannot name the address (WireGuard on a pipe of
// another VPN type) gives the log line and reason 22.
TEST_F(NatRcv, VpnVirtualAddressRoutes) {
  const u32 kV = 0x0A080005;
  // One association on a VPN pipe of the shared context, taking everything.
  datapipe* vpn = vpn_testing::vpn_pipe();
  ipsecassoc* a = vpn_testing::add_assoc(vpn, "v");
  ASSERT_NE(a, nullptr);
  ipaccessrule* all = ipaccess_alloc_rule();
  ASSERT_EQ(ipaccess_parse(all, "permit ip any any"), 0);
  ipaccess_add_rulestruct(a->set, all);
  ipsecassoc& assoc = *a;
  assoc.local_inner4 = cpu_to_be32(kV);
  dp->vpninfo = &ipsecglob;
  const std::string uups = "ipmasq_forward: no mapping for virtual ip 10.8.0.5, uups.";
  expect_error_log(uups);
  Bytes echo = dptest::icmp(8, 0, 8);
  put_be16(&echo[4], 77);
  const struct {
    const char* what;
    u32 kind;
    Bytes in;
    std::string outcome;
    u32 to;           // the destination the host gets
    u32 internal;     // the entry's internal address, 0: none made
    char state;
  } rows[] = {
      {"UDP to the virtual address", 1, udp_in(kR, 5000, kV, 6000), "rcv", kLan, kLan, 'S'},
      {"TCP to the virtual address", 1, tcp_in(kR, 5000, kV, 6001, 0x02), "rcv", kLan, kLan, 'S'},
      {"echo request to the virtual address", 1, dptest::ipv4(kR, kV, 1, echo), "rcv", kLan, kLan, 'S'},
      {"UDP to another address", 1, udp_in(kR, 5000, 0x08080808, 6002), "rcv", 0x08080808, 0x08080808, 0},
      {"WireGuard, to the virtual address", 2, udp_in(kR, 5000, kV, 6003), drop(22), 0, 0, 0},
      {"WireGuard, to another address", 2, udp_in(kR, 5000, 0x08080808, 6004), drop(3), 0, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    assoc.tunnel_kind = r.kind;
    const size_t logged = log_count(uups);
    ASSERT_EQ(receive(r.in), r.outcome);
    EXPECT_EQ(log_count(uups), logged + (r.outcome == drop(22)));
    if (r.outcome != "rcv") continue;
    const Bytes got = host_got();
    EXPECT_EQ(get_be32(&got[16]), r.to);
    EXPECT_TRUE(ip_ok(got));
    EXPECT_EQ(got[9] == 1 ? csum16(&got[20], got.size() - 20) : l4_sum(got), 0);
    const u16 sp = got[9] == 1 ? u16(8) : get_be16(&got[20]), dport = got[9] == 1 ? u16(77) : get_be16(&got[22]);
    ipmasqentry* e = ipmasq_in_get(mod, got[9], kRemote, sp, cpu_to_be32(kV), dport);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->internal_addr, cpu_to_be32(r.internal));
    EXPECT_EQ(e->flags.load() & (IPMASQ_F_VPN | IPMASQ_F_INBOUND), u32(IPMASQ_F_VPN | IPMASQ_F_INBOUND));
    if (r.state) {
      EXPECT_EQ(e->state_letter, r.state);
    }
    ipmasq_put(e);
  }
  dp->vpninfo = nullptr;
  assoc.tunnel_kind = 1;
  ipsecassoc_destroy(a);
  dp_destroy(vpn);
}

// An ICMP error about the pipe's own PCP request (UDP from the pipe to the
// server's port 5351) tells the client, whose waiting request ends as a
// network failure, and goes no further; errors about other datagrams do
// not reach the client.
TEST_F(NatRcv, ErrorsAboutThePipesOwnPcpRequest) {
  ASSERT_EQ(libpcp_internal_init(), 0);
  pcpcctx* ctx = pcpc_create_ipv4(mod, cpu_to_be32(kR), 0);
  ASSERT_NE(ctx, nullptr);
  st->pcpc = ctx;
  static std::vector<std::string> told;
  told.clear();
  pcpitem* it = pcpc_map44_alloc(
      ctx, 6, kHost, 8080, be32{}, 8080, 3600, 0,
      [](pcpitem*, u32 result, int) { told.push_back(pcpresult2str(result)); }, [](pcpitem*, u32) {});
  ASSERT_NE(it, nullptr);
  {
    SpinLockBh g(pcpc_lock_of(ctx));
    ASSERT_EQ(pcpc_item_activate(it), 0);
  }
  auto error_about = [](u32 dst, u16 dport) {
    Bytes i(8, 0);
    i[0] = 3;
    i[1] = 3;
    const Bytes req = dptest::ipv4(kM, dst, 17, dptest::udp(5350, dport, 60));
    i.insert(i.end(), req.begin(), req.begin() + 28);
    return dptest::ipv4(0x0A000001, kM, 1, i);
  };
  const struct {
    const char* what;
    Bytes in;
    size_t told;
  } rows[] = {
      {"to another server", error_about(0x08080808, 5351), 0},
      {"to another port of the server", error_about(kR, 5352), 0},
      {"the request", error_about(kR, 5351), 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(receive(r.in), drop(21)) << r.what;
    EXPECT_EQ(told.size(), r.told) << r.what;
  }
  EXPECT_EQ(told, std::vector<std::string>{pcpresult2str(PCPRES_TIMEOUT)});
  EXPECT_EQ(it->last_result_code, 7);
  st->pcpc = nullptr;
  pcpc_destroy(ctx);
  libpcp_internal_exit();
}

}  // namespace
}  // namespace nattest
