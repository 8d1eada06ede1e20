// The gateway framework: which gateway an entry gets, the gateways' step
// on both packet paths (not on fragments, out of acceleration), and the
// sequence records that shift later TCP numbers by the length a gateway
// changed, judged against a model of the byte stream.
#include "nat/masqapp.h"

#include "nat/ipmasq_snd.h"
#include "nat/masqapp_ftp.h"
#include "nat/masqapp_testing.h"

extern masqapp masqapp_sicct_struct;

namespace nattest {
namespace {

using dptest::Bytes;
using dptest::csum16;
using namespace gw;

TEST_F(NatTest, GatewayChosenByPortInboundPortOrContent) {
  static int offered;
  offered = 0;
  auto* const real = masqapp_sicct_struct.matching;
  masqapp_sicct_struct.matching = [](masqapp*, ipmasqentry*) { return ++offered, 0; };
  const struct {
    const char* what;
    u8 proto;
    u16 iport, rport;
    u32 flags;
    const char* app;
    int offered;
  } rows[] = {
      {"TCP to 21", 6, 4000, 21, 0, "ftp", 0},
      {"UDP to 5060", 17, 4001, 5060, 0, "sip", 0},
      {"inbound to internal 21", 6, 21, 40000, IPMASQ_F_INBOUND, "ftp", 0},
      {"inbound from remote 21", 6, 4002, 21, IPMASQ_F_INBOUND, nullptr, 0},
      {"UDP to an unlisted port", 17, 4003, 4444, 0, nullptr, 1},
      {"TCP to 80", 6, 4004, 80, 0, nullptr, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    offered = 0;
    ipmasqentry* e = ipmasq_new(mod, r.proto, kHost, r.iport, kRemote, r.rport, kMasq, u16(r.iport + 20000),
                                IPMASQ_F_FIXED_MASQPORT | r.flags, nullptr);
    ASSERT_NE(e, nullptr);
    const char* name = ipmasq_app_name(e);
    EXPECT_STREQ(name ? name : "(none)", r.app ? r.app : "(none)");
    EXPECT_EQ(offered, r.offered);
    ipmasq_put(e);
  }
  masqapp_sicct_struct.matching = real;
}

// A TCP header over a fixed pseudo-header sum, for the shift functions.
struct Seg {
  Bytes t = Bytes(20, 0);
  static constexpr u32 kPseudo = 0x1234 + 6 + 20;
  Seg(u32 seq, u32 ack) {
    put_be32(&t[4], seq);
    put_be32(&t[8], ack);
    t[12] = 5 << 4;
    put_be16(&t[16], csum16(t.data(), 20, kPseudo));
  }
  u32 seq() const { return get_be32(&t[4]); }
  u32 ack() const { return get_be32(&t[8]); }
  bool valid() const { return csum16(t.data(), 20, kPseudo) == 0; }
};

TEST(TcpSeq, ShiftsAfterTheRecordedSegmentOnly) {
  constexpr u32 S = 0xFFFFFFF0u;  // the numbers wrap on the way
  std::atomic<u32> flags{0};
  tcpseq r{};
  tcpseq_seq_update(&flags, &r, IPMASQ_F_SEQ_OUT, S, 3);
  EXPECT_TRUE(flags & IPMASQ_F_SEQ_OUT);
  // The same segment rewritten again, or an older one: counted once.
  tcpseq_seq_update(&flags, &r, IPMASQ_F_SEQ_OUT, S, 3);
  tcpseq_seq_update(&flags, &r, IPMASQ_F_SEQ_OUT, S - 100, 3);
  EXPECT_EQ(r.offset, 3);
  EXPECT_EQ(r.prev_offset, 0);
  const struct {
    const char* what;
    u32 seq, ack;
    u32 want_seq, want_ack;
  } rows[] = {
      {"after S", S + 10, 0, S + 13, 0},
      {"retransmission at S", S, 0, S, 0},
      {"before S", S - 5, 0, S - 5, 0},
      {"acknowledgement past S", 0, S + 23, 0, S + 20},
      {"acknowledgement up to S", 0, S, 0, S},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Seg g(row.seq, row.ack);
    if (row.ack)
      tcpseq_fix_ack_seq(&r, g.t.data());
    else
      tcpseq_fix_seq(&r, g.t.data());
    EXPECT_EQ(g.seq(), row.want_seq);
    EXPECT_EQ(g.ack(), row.want_ack);
    EXPECT_TRUE(g.valid());
  }
  // A later change moves the record; the older total stays for what lies
  // up to it, also when the change equals the distance covered.
  tcpseq_seq_update(&flags, &r, IPMASQ_F_SEQ_OUT, S + 2, 2);
  EXPECT_EQ(r.seq, S + 2);
  EXPECT_EQ(r.prev_offset, 3);
  EXPECT_EQ(r.offset, 5);
  Seg retrans(S + 2, 0), later(S + 3, 0);
  tcpseq_fix_seq(&r, retrans.t.data());
  tcpseq_fix_seq(&r, later.t.data());
  EXPECT_EQ(retrans.seq(), S + 5);
  EXPECT_EQ(later.seq(), S + 8);
}

// A gateway on TCP 7000 that appends nine bytes to every segment with
// data, and counts what it was handed.
struct GrowLog {
  int calls = 0;
};
GrowLog g_grow;
int grow_masq(masqapp*, ipmasqentry* e, sk_buff** skb) {
  g_grow.calls++;
  u8* ip = skb_network_header(*skb);
  const u32 ihl = (ip[0] & 15) * 4u, tot = get_be16(ip + 2);
  const u32 doff = (ip[ihl + 12] >> 4) * 4u;
  if (tot == ihl + doff) return 0;
  const size_t l3 = size_t(ip - (*skb)->data);
  static const u8 more[9] = {'+', '+', '+', '+', '+', '+', '+', '+', '+'};
  *skb = dpmod_replace_in_packet(e->instance, *skb, ip + tot, 0, more, 9);
  if (!*skb) return 0;
  ip = (*skb)->data + l3;
  u8* th = ip + ihl;
  const u32 len = tot + 9 - ihl;
  put_be16(th + 16, 0);
  put_be16(th + 16, csum16(th, len, dp_csum_partial(ip + 12, 8, 0) + 6 + len));
  return 9;
}
const masqapp_ports kGrowPorts[] = {{7000, 0}, {0, 0}};

class MasqappPath : public GwTest {
 protected:
  void SetUp() override {
    GwTest::SetUp();
    g_grow = {};
    saved_ = allapps;
    grow_ = {};
    grow_.name = "grow";
    grow_.protocol = 6;
    grow_.ports = kGrowPorts;
    grow_.masq = grow_masq;
    allapps = &grow_;
  }
  void TearDown() override {
    allapps = saved_;
    GwTest::TearDown();
  }
  masqapp grow_;
  masqapp* saved_ = nullptr;
};

// 5000 segments each grown by nine bytes (45000 in all, beyond what 16
// bits hold), retransmissions of the last one, and acknowledgements of
// all data or of the data before the last segment: every number the peer
// and the host see is the model's.
TEST_F(MasqappPath, LongRunOfGrowingRewritesFollowsTheModel) {
  u32 seq = 0xFFFF0000u;  // wraps during the run
  Bytes o = through(false, dptest::ipv4(kH, kR, 6, dptest::tcp(40000, 7000, seq - 1, 0, kSyn)));
  ASSERT_FALSE(o.empty());
  const u16 mport = get_be16(&o[20]);
  u32 rnd = 12345;
  auto next = [&rnd] { return rnd = rnd * 1103515245u + 12345u, rnd >> 16; };
  s64 grown = 0;  // bytes added before the current segment
  for (int i = 0; i < 5000; i++) {
    const u32 len = 1 + next() % 40;  // 9 now and then: a change equal to the distance
    const Bytes seg = dptest::ipv4(kH, kR, 6, dptest::tcp(40000, 7000, seq, 1, kAck | kPsh, len));
    for (int copy = 0; copy < (i % 7 == 0 ? 2 : 1); copy++) {
      o = through(false, seg);
      ASSERT_EQ(o.size(), seg.size() + 9) << i;
      ASSERT_EQ(get_be32(&o[24]), seq + u32(grown)) << i;
      ASSERT_EQ(tcp_sum(o), 0) << i;
    }
    grown += 9;
    for (const bool all : {true, false}) {
      if (!all && i % 5) continue;
      const u32 wire_ack = all ? seq + u32(grown) + len : seq + u32(grown - 9);
      const Bytes in = through(true, dptest::ipv4(kR, be32_to_cpu(kMasq), 6,
                                                  dptest::tcp(7000, mport, 1, wire_ack, kAck)));
      ASSERT_FALSE(in.empty()) << i;
      ASSERT_EQ(get_be32(&in[28]), all ? seq + len : seq) << i;
      ASSERT_EQ(get_be32(&in[24]), 1u) << i;
      ASSERT_EQ(tcp_sum(in), 0) << i;
    }
    seq += len;
  }
  ipmasqentry* e = ipmasq_out_get(mod, 6, kHost, 40000, kRemote, 7000);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->appldata->tcpseq_snd.offset, 45000);
  EXPECT_EQ(e->appldata->tcpseq_changed, 1);
  EXPECT_FALSE(e->flags.load() & IPMASQ_F_SEQ_IN);
  ipmasq_put(e);
}

// Fragments reach no gateway but stay out of acceleration; a whole
// segment reaches it.
TEST_F(MasqappPath, FragmentsPassWithoutTheGateway) {
  snd_.keep = true;
  Bytes first = dptest::ipv4(kH, kR, 6, dptest::tcp(40001, 7000, 100, 0, kSyn));
  ASSERT_FALSE(through(false, first).empty());
  EXPECT_EQ(g_grow.calls, 1);
  Bytes frag = dptest::ipv4(kH, kR, 6, dptest::tcp(40001, 7000, 101, 1, kAck | kPsh, 16));
  put_be16(&frag[6], 0x2000);  // more fragments
  put_be16(&frag[10], 0);
  put_be16(&frag[10], csum16(frag.data(), 20));
  const Bytes o = through(false, frag);
  ASSERT_EQ(o.size(), frag.size());
  EXPECT_EQ(g_grow.calls, 1);
  ASSERT_EQ(snd_.kept.size(), 2u);
  for (sk_buff* s : snd_.kept) {
    EXPECT_EQ(s->pa.no_accel, 1);
    kfree_skb(s);
  }
  snd_.kept.clear();
}

TEST_F(NatTest, GatewayOnAnEntryOfNoInstanceWarns) {
  ipmasqentry* loose = ipmasqentry_alloc();
  ASSERT_NE(loose, nullptr);
  const Bytes b = dptest::ipv4(kH, kR, 6, dptest::tcp(40000, 21, 1, 0, kAck));
  sk_buff* skb = dptest::skb_of(b);
  skb_reset_network_header(skb);
  EXPECT_EQ(masqapp_ftp_masq(&masqapp_ftp_struct, loose, &skb), 0);
  EXPECT_EQ(masqapp_ftp_demasq(&masqapp_ftp_struct, loose, &skb), 0);
  EXPECT_EQ(log_count("masqapp_ftp.cpp::masqapp_ftp_masq(): pointer is null"), 1u);
  EXPECT_EQ(log_count("masqapp_ftp.cpp::masqapp_ftp_demasq(): pointer is null"), 1u);
  ASSERT_NE(skb, nullptr);
  kfree_skb(skb);
  ipmasq_put(loose);
}

}  // namespace
}  // namespace nattest
