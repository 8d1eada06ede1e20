// The NAT send path over a masquerading pipe: what leaves the device end,
// every checksum recomputed from scratch by the test (and by tshark), the
// entry's state and expiry, fragments, keep-address entries, the queries,
// and the packets it must refuse.
#include <unistd.h>

#include "nat/ipmasq.h"
#include "nat/ipmasq_snd.h"
#include "nat/ipmasq_testing.h"
#include "datapipe/ipfrag.h"
#include "platform/testing/pcap_file.h"
#include "platform/time.h"

namespace nattest {
namespace {

using dptest::Bytes;
using dptest::csum16;

constexpr u32 kH = 0xC0A8B214, kR = 0xCB007107, kM = 0xC6336401;

// The checksum of the transport over the pseudo header, from scratch: 0
// for a valid packet.
u16 l4_sum(const Bytes& p, size_t off) {
  const size_t ihl = (p[0] & 15) * 4u;
  const u32 len = u32(p.size() - ihl);
  u32 pseudo = dp_csum_partial(&p[12], 8, 0) + p[9] + len;
  (void)off;
  return csum16(&p[ihl], len, pseudo);
}
// Bitwise CRC32c, independent of the module's table.
u32 crc32c_bitwise(const u8* d, size_t n) {
  u32 c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    c ^= d[i];
    for (int b = 0; b < 8; b++) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
  }
  return ~c;
}
bool sctp_valid(const Bytes& p) {
  const size_t ihl = (p[0] & 15) * 4u;
  Bytes s(p.begin() + long(ihl), p.end());
  const u32 stored = u32(s[8]) | u32(s[9]) << 8 | u32(s[10]) << 16 | u32(s[11]) << 24;
  s[8] = s[9] = s[10] = s[11] = 0;
  return crc32c_bitwise(s.data(), s.size()) == stored;
}

Bytes l4hdr(u16 sport, u16 dport, size_t len) {
  Bytes b(len, 0x5A);
  put_be16(&b[0], sport);
  put_be16(&b[2], dport);
  return b;
}
// Transport packets with their checksum computed over the pseudo header
// at `csum_at` (UDP-Lite and DCCP cover the whole packet here).
Bytes with_sum(u32 src, u32 dst, u8 proto, Bytes l4, size_t csum_at) {
  Bytes ip = dptest::ipv4(src, dst, proto, {});
  put_be16(&ip[2], u16(20 + l4.size()));
  put_be16(&ip[10], 0);
  put_be16(&ip[10], csum16(ip.data(), 20));
  ip.insert(ip.end(), l4.begin(), l4.end());
  put_be16(&ip[20 + csum_at], 0);
  put_be16(&ip[20 + csum_at], l4_sum(ip, 20));
  return ip;
}
Bytes dccp(u32 src, u32 dst, u16 sp, u16 dp) {
  Bytes l4 = l4hdr(sp, dp, 16);
  l4[4] = 4;  // data offset in words: the 16-byte header
  l4[5] = 0;  // CCVal 0, CsCov 0: the whole packet
  l4[8] = 0x05;  // a DATA packet with 48-bit sequence numbers
  return with_sum(src, dst, 33, l4, 6);
}
Bytes udplite(u32 src, u32 dst, u16 sp, u16 dp) {
  Bytes l4 = l4hdr(sp, dp, 24);
  put_be16(&l4[4], 0);  // coverage: the whole packet
  return with_sum(src, dst, 136, l4, 6);
}
Bytes sctp(u32 src, u32 dst, u16 sp, u16 dp, bool with_crc) {
  Bytes ip = dptest::ipv4(src, dst, 132, l4hdr(sp, dp, 28));
  Bytes& p = ip;
  p[28] = p[29] = p[30] = p[31] = 0;
  // One DATA chunk of 16 bytes.
  p[32] = 0;
  p[33] = 3;
  put_be16(&p[34], 16);
  if (with_crc) {
    const u32 c = crc32c_bitwise(&p[20], p.size() - 20);
    p[28] = u8(c), p[29] = u8(c >> 8), p[30] = u8(c >> 16), p[31] = u8(c >> 24);
  }
  return ip;
}
Bytes gre(u32 src, u32 dst, u16 type, u16 callid) {
  Bytes l4(16, 0);
  put_be16(&l4[0], 0x3001);
  put_be16(&l4[2], type);
  put_be16(&l4[6], callid);
  return dptest::ipv4(src, dst, 47, l4);
}
Bytes tcpseg(u16 sp, u16 dp, u8 flags) { return dptest::ipv4(kH, kR, 6, dptest::tcp(sp, dp, 100, 0, flags, 4)); }

class NatSnd : public NatTest {
 protected:
  // One packet from the host; what left the device end (empty if none).
  Bytes send(const Bytes& b) {
    const size_t before = snd_.packets.size();
    dp_snd_packet(dp, skb_of_copy(b));
    return snd_.packets.size() > before ? snd_.packets.back() : Bytes{};
  }
  static sk_buff* skb_of_copy(const Bytes& b) { return dptest::skb_of(b); }
  ipmasqentry* out(u8 proto, u16 sport, u16 dport, u32 raddr = kR) {
    return ipmasq_out_get(mod, proto, cpu_to_be32(kH), sport, cpu_to_be32(raddr), dport);
  }
  s32 timeout_of(u8 proto, u16 sport, u16 dport) {
    ipmasqentry* e = out(proto, sport, dport);
    if (!e) return -100;
    const s32 t = e->timeout;
    ipmasq_put(e);
    return t;
  }
};

// Every protocol the slot rewrites: source address and port become the
// masquerading endpoint, and each checksum holds when summed again.
TEST_F(NatSnd, RewritesWithValidChecksums) {
  struct Case {
    const char* name;
    Bytes in;
    u8 proto;
    size_t csum_at;  // 0: none to check
    bool zero_sum;   // the checksum field was 0 and stays so
  };
  Bytes udp0 = dptest::ipv4(kH, kR, 17, dptest::udp(4001, 9001, 12));
  put_be16(&udp0[26], 0);
  Bytes lite0 = udplite(kH, kR, 4003, 9003);
  put_be16(&lite0[26], 0);
  const Case cases[] = {
      {"UDP", dptest::ipv4(kH, kR, 17, dptest::udp(4000, 9000, 12)), 17, 6, false},
      {"UDP checksum 0", udp0, 17, 6, true},
      {"UDP-Lite", udplite(kH, kR, 4002, 9002), 136, 6, false},
      {"UDP-Lite checksum 0", lite0, 136, 6, true},
      {"TCP", tcpseg(4004, 9004, 0x02), 6, 16, false},
      {"DCCP", dccp(kH, kR, 4005, 9005), 33, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The port-preserving allocator keeps a free internal port: each case
    // once so, once on a mapping with a port of its own.
    for (bool own_port : {false, true}) {
      Bytes in = c.in;
      if (own_port) {
        put_be16(&in[20], u16(get_be16(&in[20]) + 100));
        put_be16(&in[20 + c.csum_at], 0);
        if (!c.zero_sum) put_be16(&in[20 + c.csum_at], l4_sum(in, 20));
        ipmasqentry* m = ipmasq_new(mod, c.proto, kHost, get_be16(&in[20]), kRemote, get_be16(&in[22]), kMasq,
                                    u16(get_be16(&in[20]) + 50000), IPMASQ_F_FIXED_MASQPORT, nullptr);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(ipmasq_set_expire(m, 60), 0);
        ipmasq_put(m);
      }
      const Bytes o = send(in);
      ASSERT_EQ(o.size(), in.size());
      EXPECT_EQ(get_be32(&o[12]), kM);
      EXPECT_EQ(csum16(o.data(), 20), 0);
      ipmasqentry* e = out(c.proto, get_be16(&in[20]), get_be16(&in[22]));
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(get_be16(&o[20]), e->wire_masq_port);
      if (own_port) {
        EXPECT_EQ(e->wire_masq_port, get_be16(&in[20]) + 50000);
      }
      ipmasq_put(e);
      if (c.zero_sum)
        EXPECT_EQ(get_be16(&o[20 + c.csum_at]), 0);
      else
        EXPECT_EQ(l4_sum(o, 20), 0);
    }
  }
}

// An update whose sum comes out 0x0000 goes out as 0xFFFF, which is the
// same sum but not "no checksum".
TEST_F(NatSnd, UdpUpdateGivingZeroGoesOutAsAllOnes) {
  for (u8 proto : {u8(17), u8(136)}) {
    SCOPED_TRACE(int(proto));
    const u16 sp = proto == 17 ? 4100 : 4101;
    const Bytes first = proto == 17 ? dptest::ipv4(kH, kR, 17, dptest::udp(sp, 9100, 12)) : udplite(kH, kR, sp, 9100);
    ASSERT_FALSE(send(first).empty());
    ipmasqentry* e = out(proto, sp, 9100);
    ASSERT_NE(e, nullptr);
    const u16 mport = e->wire_masq_port;
    ipmasq_put(e);
    // A payload word for which the rewritten packet sums to 0xFFFF.
    Bytes after = first;
    put_be32(&after[12], kM);
    put_be16(&after[20], mport);
    int found = -1;
    for (u32 v = 0; v < 0x10000 && found < 0; v++) {
      put_be16(&after[28], u16(v));
      put_be16(&after[26], 0);
      if (l4_sum(after, 20) == 0) found = int(v);
    }
    ASSERT_GE(found, 0);
    Bytes in = first;
    put_be16(&in[28], u16(found));
    put_be16(&in[26], 0);
    put_be16(&in[26], l4_sum(in, 20));
    ASSERT_NE(get_be16(&in[26]), 0);
    const Bytes o = send(in);
    ASSERT_FALSE(o.empty());
    EXPECT_EQ(get_be16(&o[26]), 0xFFFF);
    EXPECT_EQ(l4_sum(o, 20), 0);
  }
}

TEST_F(NatSnd, SctpCrc32cRecomputedOnlyWhenPortAndChecksumAsk) {
  const u8 check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(~ipmasq_crc32c(0xFFFFFFFFu, check, 9), 0xE3069283u);
  const u32 stored = sctp_end_cksum(ipmasq_crc32c(0xFFFFFFFFu, check, 9));
  u8 wire[4];
  memcpy(wire, &stored, 4);
  EXPECT_EQ(Bytes(wire, wire + 4), (Bytes{0x83, 0x92, 0x06, 0xE3}));

  // Mappings with masquerading ports of their own.
  for (u16 p : {u16(4200), u16(4201)}) {
    ipmasqentry* m = ipmasq_new(mod, 132, kHost, p, kRemote, u16(p + 5000), kMasq, u16(p + 56000),
                                IPMASQ_F_FIXED_MASQPORT, nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(ipmasq_set_expire(m, 60), 0);
    ipmasq_put(m);
  }
  Bytes o = send(sctp(kH, kR, 4200, 9200, true));
  ASSERT_FALSE(o.empty());
  EXPECT_EQ(get_be16(&o[20]), 60200);
  EXPECT_TRUE(sctp_valid(o));
  EXPECT_EQ(csum16(o.data(), 20), 0);
  // Without a checksum nothing is recomputed and the port stays.
  o = send(sctp(kH, kR, 4201, 9201, false));
  ASSERT_FALSE(o.empty());
  EXPECT_EQ(get_be32(&o[28]), 0u);
  EXPECT_EQ(get_be16(&o[20]), 4201);
  EXPECT_EQ(get_be32(&o[12]), kM);
}

TEST_F(NatSnd, PortlessProtocolsAndPortRestriction) {
  // PPTP's GRE is keyed by its call ID, other GRE and ESP by zero ports.
  EXPECT_FALSE(send(gre(kH, kR, 0x880B, 0x1234)).empty());
  EXPECT_FALSE(send(gre(kH, kR, 0x0800, 0x5678)).empty());
  EXPECT_FALSE(send(dptest::ipv4(kH, kR, 50, Bytes(24, 1))).empty());
  for (auto [proto, dport] : {std::pair<u8, u16>{47, 0x1234}, {47, 0}, {50, 0}}) {
    ipmasqentry* e = out(proto, 0, dport);
    EXPECT_NE(e, nullptr) << int(proto) << " " << dport;
    if (e) ipmasq_put(e);
  }
  // On a port-set restricted address they cannot be told apart: the host
  // is told the protocol is unreachable.
  ASSERT_EQ(dp_port_restriction_enable(dp, 6, 8, 0x34), 0);
  const size_t back = rcv_.packets.size();
  EXPECT_TRUE(send(dptest::ipv4(kH, kR, 50, Bytes(24, 1))).empty());
  ASSERT_EQ(rcv_.packets.size(), back + 1);
  const Bytes& icmp = rcv_.packets.back();
  EXPECT_EQ(icmp[9], 1);
  EXPECT_EQ(icmp[20], 3);
  EXPECT_EQ(icmp[21], 2);
  EXPECT_EQ(ipmasq_out_saddr_is_port_restricted(dp, cpu_to_be32(kH)), 1);
}

TEST_F(NatSnd, TransparentLeavesThePacketAlone) {
  dp_set_ipmasq_transparent(dp);
  const Bytes in = dptest::ipv4(kH, kR, 17, dptest::udp(4300, 9300, 12));
  EXPECT_EQ(send(in), in);
  ipmasqentry* e = out(17, 4300, 9300);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->flags.load() & IPMASQ_F_KEEPADDR);
  ipmasq_put(e);
}

// A mapping whose internal port is open takes the first TCP packet's port;
// the second packet finds it under that port.
TEST_F(NatSnd, OpenInternalPortLearnedFromFirstTcpPacket) {
  ipmasqentry* open = ipmasq_new(mod, 6, kHost, 0, kRemote, 80, kMasq, 0,
                                 IPMASQ_F_INTPORT_OPEN | IPMASQ_F_MASQPORT_FOLLOWS, nullptr);
  ASSERT_NE(open, nullptr);
  ASSERT_EQ(ipmasq_set_expire(open, 60), 0);
  ipmasqmapping* m = open->mapping;
  const int updated = ct.updated;
  const Bytes first = dptest::ipv4(kH, be32_to_cpu(kRemote), 6, dptest::tcp(4321, 80, 1, 0, 0x02));
  Bytes o = send(first);
  ASSERT_FALSE(o.empty());
  EXPECT_EQ(get_be16(&o[20]), 4321);
  EXPECT_EQ(m->internal_port, 4321);
  EXPECT_EQ(m->masq_port, 4321);
  EXPECT_FALSE(m->flags & (IPMASQ_F_INTPORT_OPEN | IPMASQ_F_MASQPORT_FOLLOWS));
  EXPECT_GT(ct.updated, updated);
  ipmasqentry* e = ipmasq_out_get(mod, 6, kHost, 4321, kRemote, 80);
  EXPECT_EQ(e, open);
  if (e) ipmasq_put(e);
  o = send(dptest::ipv4(kH, be32_to_cpu(kRemote), 6, dptest::tcp(4321, 80, 2, 0, 0x10)));
  EXPECT_EQ(get_be16(&o[20]), 4321);
  EXPECT_EQ(atomic_read(&st->entries), 1);
  ipmasq_put(open);
}

// Which timeout a packet arms, and when none is armed any more.
TEST_F(NatSnd, TimeoutsByProtocolPortAndTcpState) {
  struct Case {
    const char* name;
    Bytes in;
    u8 proto;
    u16 sport, dport;
    u32 slot;
  } cases[] = {
      {"SIP", dptest::ipv4(kH, kR, 17, dptest::udp(5060, 5060, 8)), 17, 5060, 5060, IPMASQ_TO_SIP},
      {"NTP out", dptest::ipv4(kH, kR, 17, dptest::udp(40123, 123, 8)), 17, 40123, 123, IPMASQ_TO_UDP_NTP_OUT},
      {"DNS early", dptest::ipv4(kH, kR, 17, dptest::udp(40053, 53, 8)), 17, 40053, 53, IPMASQ_TO_UDP_EARLY},
      {"UDP", dptest::ipv4(kH, kR, 17, dptest::udp(40000, 4000, 8)), 17, 40000, 4000, IPMASQ_TO_UDP},
      {"SYN", tcpseg(41000, 443, 0x02), 6, 41000, 443, IPMASQ_TO_TCP_SYN},
      {"ESP", dptest::ipv4(kH, kR, 50, Bytes(16, 1)), 50, 0, 0, IPMASQ_TO_ANY},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(send(c.in).empty());
    EXPECT_EQ(timeout_of(c.proto, c.sport, c.dport), s32(st->timeouts.slot[c.slot]));
  }
  // NTP is never accelerated.
  snd_.keep = true;
  send(dptest::ipv4(kH, kR, 17, dptest::udp(40123, 123, 8)));
  ASSERT_FALSE(snd_.kept.empty());
  EXPECT_EQ(snd_.kept.back()->pa.no_accel, 1);

  // SSH once established (a reply came), then RST, then nothing re-arms.
  ASSERT_FALSE(send(tcpseg(42022, 22, 0x02)).empty());
  ipmasqentry* e = out(6, 42022, 22);
  ASSERT_NE(e, nullptr);
  const Bytes synack = dptest::tcp(22, 42022, 1, 101, 0x12);
  ipmasq_conn_update(e, IPMASQ_DIR_RCV, synack.data(), nullptr);
  send(tcpseg(42022, 22, 0x10));
  EXPECT_EQ(e->timeout, s32(st->timeouts.slot[IPMASQ_TO_SSH]));
  send(tcpseg(42022, 22, 0x14));
  EXPECT_EQ(e->timeout, s32(st->timeouts.slot[IPMASQ_TO_TCP_RST]));
  st->timeouts.slot[IPMASQ_TO_TCP] = 777;
  send(tcpseg(42022, 22, 0x10));
  EXPECT_EQ(e->timeout, s32(st->timeouts.slot[IPMASQ_TO_TCP_RST]));
  // A SYN from inside starts over.
  send(tcpseg(42022, 22, 0x02));
  EXPECT_FALSE(e->flags.load() & (IPMASQ_F_RST | IPMASQ_F_ESTABLISHED));
  EXPECT_EQ(e->timeout, s32(st->timeouts.slot[IPMASQ_TO_TCP_SYN]));

  // Both FINs: "tcp_fin", then no re-arm; the closing ACK is not accelerated.
  ipmasq_conn_update(e, IPMASQ_DIR_RCV, synack.data(), nullptr);
  send(tcpseg(42022, 22, 0x11));
  const Bytes fin = dptest::tcp(22, 42022, 1, 101, 0x11);
  ipmasq_conn_update(e, IPMASQ_DIR_RCV, fin.data(), nullptr);
  EXPECT_EQ(e->timeout, s32(st->timeouts.slot[IPMASQ_TO_TCP_FIN]));
  st->timeouts.slot[IPMASQ_TO_TCP_FIN] = 555;
  send(tcpseg(42022, 22, 0x10));
  EXPECT_NE(e->timeout, 555);
  EXPECT_EQ(snd_.kept.back()->pa.no_accel, 1);
  ipmasq_put(e);
  for (sk_buff* s : snd_.kept) kfree_skb(s);
  snd_.kept.clear();
}

TEST_F(NatSnd, LaterFragmentsFollowTheirFirst) {
  // The header and 8 payload bytes from `off8` (sized once: the -O2
  // build's bounds warning misreads a growing vector).
  auto frag_of = [](const Bytes& whole, u16 off8, bool more) {
    Bytes f(28);
    memcpy(f.data(), whole.data(), 20);
    memcpy(f.data() + 20, whole.data() + 20 + off8 * 8, 8);
    put_be16(&f[2], u16(f.size()));
    put_be16(&f[6], u16((more ? 0x2000 : 0) | off8));
    put_be16(&f[10], 0);
    put_be16(&f[10], csum16(f.data(), 20));
    return f;
  };
  const Bytes whole = dptest::ipv4(kH, kR, 17, dptest::udp(4400, 9400, 16), 0, 0x4242);
  ipfragid rec{};
  rec.protocol = 17;
  rec.sport = 4400;
  rec.dport = 9400;
  rec.id = 0x4242;
  rec.rewritten_id = 0x4343;
  // Before the first: wait.
  sk_buff* later = dptest::skb_of(frag_of(whole, 2, false));
  EXPECT_EQ(ipmasq_snd_fragquery(mod, later, &rec), IPFRAG_WAIT);
  // Without entry: reason 23.
  ipmasq_snd_frag(mod, later, &rec);
  EXPECT_EQ(snd_.drops.back(), u32(DP_DROP_MASQ_NO_ENTRY_FRAG));
  // The first makes the entry; the later one gets its source and the
  // rewritten identification.
  Bytes first = whole;
  first.resize(28 + 8);
  put_be16(&first[2], u16(first.size()));
  put_be16(&first[6], 0x2000);
  put_be16(&first[10], 0);
  put_be16(&first[10], csum16(first.data(), 20));
  ASSERT_FALSE(send(first).empty());
  ipmasq_snd_frag(mod, dptest::skb_of(frag_of(whole, 2, false)), &rec);
  const Bytes& o = snd_.packets.back();
  EXPECT_EQ(get_be32(&o[12]), kM);
  EXPECT_EQ(get_be16(&o[4]), 0x4343);
  EXPECT_EQ(csum16(o.data(), 20), 0);
  // ICMP error fragments are refused.
  ipfragid err{};
  err.protocol = 1;
  err.dport = 0x0003;
  err.id = err.rewritten_id = 0x4242;
  const Bytes icmpwhole = dptest::ipv4(kH, kR, 1, dptest::icmp(3, 1, 32));
  ipmasq_snd_frag(mod, dptest::skb_of(frag_of(icmpwhole, 2, false)), &err);
  EXPECT_EQ(snd_.drops.back(), u32(DP_DROP_PACKET_INVALID));
}

// Headers too short for what the slot reads or writes: dropped as invalid,
// nothing read beyond them (ASan watches).
TEST_F(NatSnd, BadHeadersAreDroppedAsInvalid) {
  auto cut = [](Bytes ip, size_t l4len) {
    ip.resize(20 + l4len);
    put_be16(&ip[2], u16(ip.size()));
    return ip;
  };
  Bytes ihl4 = dptest::ipv4(kH, kR, 17, dptest::udp(1, 2, 4));
  ihl4[0] = 0x44;
  Bytes longer = dptest::ipv4(kH, kR, 17, dptest::udp(1, 2, 4));
  put_be16(&longer[2], u16(longer.size() + 1));
  Bytes doff = tcpseg(1, 2, 0x02);
  doff[32] = 0xF0;
  const Bytes cases[] = {
      ihl4,
      longer,
      cut(dptest::ipv4(kH, kR, 17, dptest::udp(1, 2, 4)), 7),
      cut(udplite(kH, kR, 1, 2), 7),
      cut(dccp(kH, kR, 1, 2), 7),
      cut(tcpseg(1, 2, 0x02), 19),
      doff,
      cut(sctp(kH, kR, 1, 2, true), 11),
      cut(gre(kH, kR, 0x880B, 7), 7),
      cut(gre(kH, kR, 0x880B, 7), 3),
  };
  for (const Bytes& b : cases) {
    // Exactly the bytes of the packet: nothing after them to read.
    sk_buff* s = alloc_skb(unsigned(b.size()), GFP_ATOMIC);
    ASSERT_NE(s, nullptr);
    memcpy(skb_put(s, unsigned(b.size())), b.data(), b.size());
    dp_snd_packet(dp, s);
    ASSERT_FALSE(snd_.drops.empty());
    EXPECT_EQ(snd_.drops.back(), u32(DP_DROP_PACKET_INVALID));
  }
  EXPECT_EQ(snd_.packets.size(), 0u);
  EXPECT_EQ(atomic_read(&st->entries), 0);
}

TEST_F(NatSnd, ConnectionQueriesAndKeepAddressEntries) {
  ASSERT_FALSE(send(dptest::ipv4(kH, kR, 17, dptest::udp(4500, 9500, 8))).empty());
  ipmasqentry* e = out(17, 4500, 9500);
  ASSERT_NE(e, nullptr);
  const u16 mport = e->wire_masq_port;
  struct Q {
    const char* name;
    ipmasqentry* (*fn)(dpmod*, u8, be32, u16, be32, u16);
    u32 sa;
    u16 sp;
    u32 da;
    u16 dport;
    bool found;
  } qs[] = {
      {"snd high", connquery_snd_high, kH, 4500, kR, 9500, true},
      {"snd low", connquery_snd_low, kM, mport, kR, 9500, true},
      {"snd low, no masquerading source", connquery_snd_low, kH, 4500, kR, 9500, false},
      {"rcv low", connquery_rcv_low, kR, 9500, kM, mport, true},
      {"rcv high", connquery_rcv_high, kR, 9500, kH, 4500, true},
  };
  for (const Q& q : qs) {
    SCOPED_TRACE(q.name);
    ipmasqentry* got = q.fn(mod, 17, cpu_to_be32(q.sa), q.sp, cpu_to_be32(q.da), q.dport);
    EXPECT_EQ(got, q.found ? e : nullptr);
    if (got) ipmasq_put(got);
    EXPECT_EQ(q.fn(nullptr, 17, cpu_to_be32(q.sa), q.sp, cpu_to_be32(q.da), q.dport), nullptr);
  }
  ipmasq_put(e);
  // A source of a no-masquerade network keeps its address.
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_begin(dp), 0);
  ASSERT_EQ(dp_ipmasq_nomasq_network_add(dp, cpu_to_be32(0x0A000000), cpu_to_be32(0xFF000000)), 0);
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_commit(dp), 0);
  const Bytes in = dptest::ipv4(0x0A000005, kR, 17, dptest::udp(4600, 9600, 8));
  EXPECT_EQ(send(in), in);
  ipmasqentry* k = ipmasq_out_get(mod, 17, cpu_to_be32(0x0A000005), 4600, cpu_to_be32(kR), 9600);
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->flags.load() & IPMASQ_F_KEEPADDR);
  EXPECT_EQ(k->timeout, s32(st->timeouts.slot[IPMASQ_TO_UDP]));
  ipmasq_put(k);
  EXPECT_EQ(ipmasq_backward_new(mod, 17, cpu_to_be32(kH), 1, cpu_to_be32(kR), 2, 0, nullptr), nullptr);
}

int g_latency_calls;
void on_latency(datapipe*, void*, datapipe_flow*) { g_latency_calls++; }

// SYN out, SYN+ACK back, ACK out: the LAN side's handshake time, reported
// once; a flow of another protocol is finished at once.
TEST_F(NatSnd, HandshakeLatencyOfTheLanSide) {
  g_latency_calls = 0;
  dp_set_flow_latency_callback(dp, on_latency, nullptr);
  ASSERT_FALSE(send(tcpseg(4700, 443, 0x02)).empty());
  ipmasqentry* e = out(6, 4700, 443);
  ASSERT_NE(e, nullptr);
  platform::advance(20);
  sk_buff* back = dptest::skb_of(dptest::ipv4(kR, kM, 6, dptest::tcp(443, 4700, 1, 101, 0x12)));
  ipmasq_flow_bookkeeping(e, IPMASQ_DIR_RCV, back, back->data + 20, true);
  kfree_skb(back);
  EXPECT_EQ(e->flow->wan_latency, 20000000u);
  platform::advance(3);
  send(tcpseg(4700, 443, 0x10));
  EXPECT_EQ(e->flow->lan_latency, 3000000u);
  EXPECT_EQ(g_latency_calls, 1);
  send(tcpseg(4700, 443, 0x10));
  EXPECT_EQ(g_latency_calls, 1);
  ipmasq_put(e);
  ASSERT_FALSE(send(dptest::ipv4(kH, kR, 17, dptest::udp(4701, 9701, 8))).empty());
  ipmasqentry* u = out(17, 4701, 9701);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->flow->latency_ts, 0x7FFFFFFFFFFFFFFFLL);
  ipmasq_put(u);
}

// The packets' translations in a capture file, read by tshark with its
// checksum checks on; the inputs are UDP, TCP, UDP-Lite, DCCP and SCTP in
// this order.
void tshark_validates(const std::string& tshark, const std::vector<Bytes>& outs) {
  platform::testing::PcapFile f(platform::testing::kPcapRawIp);
  for (const Bytes& o : outs) f.add(o);
  const std::string path = platform::testing::temp_file("ipmasq_snd");
  ASSERT_TRUE(f.write(path));
  const auto lines = platform::testing::run_lines(
      tshark + " -r " + path +
      " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE"
      " -o udplite.check_checksum:TRUE -o dccp.check_checksum:TRUE -o 'sctp.checksum:CRC 32c'"
      " -T fields -E separator=, -e ip.src -e ip.checksum.status -e udp.checksum.status"
      " -e tcp.checksum.status -e dccp.checksum.status -e sctp.checksum.status -e _ws.expert");
  unlink(path.c_str());
  ASSERT_EQ(lines.size(), outs.size()) << ::testing::PrintToString(lines);
  // Source, then the status (1 good) of the IP, UDP (also UDP-Lite), TCP,
  // DCCP and SCTP checksums; no warning or error among the notes.
  const char* const want[] = {
      "198.51.100.1,1,1,,,,", "198.51.100.1,1,,1,,,", "198.51.100.1,1,1,,,,", "198.51.100.1,1,,,1,,",
      "198.51.100.1,1,,,,1,",
  };
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(lines[i].substr(0, strlen(want[i])), want[i]);
    EXPECT_EQ(lines[i].find("Warning"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find("Error"), std::string::npos) << lines[i];
  }
}

TEST_F(NatSnd, TsharkValidatesTheTranslatedPackets) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  std::vector<Bytes> outs;
  for (const Bytes& b : {dptest::ipv4(kH, kR, 17, dptest::udp(4800, 9800, 12)), tcpseg(4801, 9801, 0x02),
                         udplite(kH, kR, 4802, 9802), dccp(kH, kR, 4803, 9803), sctp(kH, kR, 4804, 9804, true)}) {
    outs.push_back(send(b));
    ASSERT_FALSE(outs.back().empty());
  }
  tshark_validates(tshark, outs);
}

// The same with packets that scapy builds, its own checksums in them
// (UDP-Lite and DCCP, which it has no layers for, as raw payloads summed
// by its pseudo-header checksum).
TEST_F(NatSnd, ScapyBuiltPacketsTranslatedAndValid) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  REQUIRE_TOOL(platform::testing::have_scapy(), "scapy for /usr/bin/python3");
  static const char kScript[] = R"(
from scapy.all import IP, UDP, TCP, Raw, raw
from scapy.layers.inet import in4_chksum
from scapy.layers.sctp import SCTP, SCTPChunkData
import struct
h, r = '192.168.178.20', '203.0.113.7'
def summed(proto, l4):
    l4 = bytearray(l4)
    struct.pack_into('>H', l4, 6, in4_chksum(proto, IP(src=h, dst=r, proto=proto) / Raw(bytes(l4)), bytes(l4)))
    return bytes(l4)
lite = summed(136, struct.pack('>HHHH', 4902, 9902, 0, 0) + b'L' * 16)
dccp = summed(33, struct.pack('>HHBBHBBHI', 4903, 9903, 4, 0, 0, (2 << 1) | 1, 0, 0, 1) + b'D' * 8)
for p in [IP(src=h, dst=r) / UDP(sport=4900, dport=9900) / (b'u' * 12),
          IP(src=h, dst=r) / TCP(sport=4901, dport=9901, flags='S'),
          IP(src=h, dst=r, proto=136) / Raw(lite), IP(src=h, dst=r, proto=33) / Raw(dccp),
          IP(src=h, dst=r) / SCTP(sport=4904, dport=9904) / SCTPChunkData(data=b's' * 8)]:
    print(raw(p).hex())
)";
  const std::string script = platform::testing::temp_file("ipmasq_scapy");
  {
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(kScript, f);
    fclose(f);
  }
  const auto hex = platform::testing::run_lines("/usr/bin/python3 " + script);
  unlink(script.c_str());
  ASSERT_EQ(hex.size(), 5u);
  std::vector<Bytes> outs;
  for (const std::string& h : hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(u8(std::stoi(h.substr(i, 2), nullptr, 16)));
    // Mappings whose masquerading port differs: address and port change.
    const u16 sp = get_be16(&b[20]), mp = u16(sp + 50000);
    ipmasqentry* m = ipmasq_new(mod, b[9], kHost, sp, kRemote, get_be16(&b[22]), kMasq, mp,
                                IPMASQ_F_FIXED_MASQPORT, nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(ipmasq_set_expire(m, 60), 0);
    ipmasq_put(m);
    outs.push_back(send(b));
    ASSERT_EQ(outs.back().size(), b.size());
    EXPECT_EQ(get_be16(&outs.back()[20]), mp);
  }
  tshark_validates(tshark, outs);
}

}  // namespace
}  // namespace nattest
