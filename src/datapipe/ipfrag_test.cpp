// Reassembly at the fragment boundaries: arrival orders, query answers,
// overlaps, the refusal rules, limits, expiry and flushes. Reassembled
// datagrams are compared with scapy's defragment of the same fragments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "datapipe/dp_testpipe.h"
#include "datapipe/ipfrag.h"
#include "platform/procfs.h"
#include "platform/testing/pcap_file.h"
#include "platform/time.h"

using namespace dp_testing;

namespace {

// What the query module answers and what it saw.
int g_answer = IPFRAG_PASS;
std::vector<std::string> g_fq;

int fq_query(dpmod* m, sk_buff* s, ipfragid* f) {
  (void)m;
  (void)s;
  g_fq.push_back("q" + std::to_string(f->sport) + ":" + std::to_string(f->dport));
  return g_answer;
}
void fq_rcv_frag(dpmod* m, sk_buff* s, ipfragid* f) {
  g_fq.push_back("f" + std::to_string(DP_PACKET_CB(s)->fragoff));
  dpmod_rcv_frag(m, s, f);
}
void fq_snd_frag(dpmod* m, sk_buff* s, ipfragid* f) {
  g_fq.push_back("f" + std::to_string(DP_PACKET_CB(s)->fragoff));
  dpmod_snd_frag(m, s, f);
}
void fq_rcv_packet(dpmod* m, sk_buff* s) {
  g_fq.push_back("p" + std::to_string(DP_PACKET_CB(s)->dgramlen));
  dpmod_rcv_packet(m, s);
}
void fq_snd_packet(dpmod* m, sk_buff* s) { dpmod_snd_packet(m, s); }

dp_module_struct fq4 = {.name = "fq4", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .modclass = nullptr,
                        .attach = nullptr, .detach = nullptr, .flush = nullptr, .snd_packet = fq_snd_packet,
                        .snd_frag = fq_snd_frag, .snd_fragquery = fq_query, .rcv_packet = fq_rcv_packet,
                        .rcv_frag = fq_rcv_frag, .rcv_fragquery = fq_query, .next = nullptr};
dp_module_struct fq6 = {.name = "fq6", .ctxsize = 0, .flags = DP_MODFLAG_IPV6, .modclass = nullptr,
                        .attach = nullptr, .detach = nullptr, .flush = nullptr, .snd_packet = fq_snd_packet,
                        .snd_frag = fq_snd_frag, .snd_fragquery = fq_query, .rcv_packet = fq_rcv_packet,
                        .rcv_frag = fq_rcv_frag, .rcv_fragquery = fq_query, .next = nullptr};

constexpr u32 kSrc = 0xC6336401;  // 198.51.100.1
constexpr u32 kDst = 0xC0000202;  // 192.0.2.2

// A fragment of an IPv4 datagram: payload bytes [off, off + len).
Bytes frag4(const Bytes& dgram, unsigned off, unsigned len, bool mf) {
  const unsigned ihl = unsigned(dgram[0] & 0x0F) * 4;
  Bytes f(dgram.begin(), dgram.begin() + ihl);
  f.insert(f.end(), dgram.begin() + ihl + off, dgram.begin() + ihl + off + len);
  put_be16(&f[2], u16(ihl + len));
  put_be16(&f[6], u16((mf ? 0x2000 : 0) | (off / 8)));
  put_be16(&f[10], 0);
  put_be16(&f[10], csum16(f.data(), ihl));
  return f;
}

// Cuts a datagram into pieces of `size` payload bytes.
std::vector<Bytes> cut4(const Bytes& dgram, unsigned size) {
  const unsigned ihl = unsigned(dgram[0] & 0x0F) * 4;
  const unsigned L = unsigned(dgram.size()) - ihl;
  std::vector<Bytes> out;
  for (unsigned o = 0; o < L; o += size) out.push_back(frag4(dgram, o, std::min(size, L - o), o + size < L));
  return out;
}

Bytes udp_dgram(size_t payload, u16 id = 0x4242) {
  Bytes u = udp(4000, 53, payload);
  for (size_t i = 8; i < u.size(); ++i) u[i] = u8(i * 7);
  return ipv4(kSrc, kDst, 17, u, 0, id);
}

const u8 kSrc6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kDst6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// An IPv6 fragment of the payload behind a 40-byte header.
Bytes frag6(const Bytes& dgram, unsigned off, unsigned len, bool mf, u32 id = 0x01020304) {
  Bytes f(dgram.begin(), dgram.begin() + 40);
  f[6] = 44;
  put_be16(&f[4], u16(8 + len));
  Bytes fh(8);
  fh[0] = dgram[6];
  put_be16(&fh[2], u16(off | (mf ? 1 : 0)));
  put_be32(&fh[4], id);
  f.insert(f.end(), fh.begin(), fh.end());
  f.insert(f.end(), dgram.begin() + 40 + off, dgram.begin() + 40 + off + len);
  return f;
}

class IpfragTest : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    ASSERT_EQ(dpenv_register_module(&fq4), 0);
    ASSERT_EQ(dpenv_register_module(&fq6), 0);
    g_answer = IPFRAG_REASM;
    g_fq.clear();
    dp = pipe(DP_PKTTYPE_RAWIP, 0, {"ipfraginput", "ip6_fraginput", "fq4", "fq6", "ipfragoutput", "ip6_fragoutput"});
    ASSERT_NE(dp, nullptr);
    dp->rcv4.usemtu = 65535;
    dp_set_attackcb(dp, on_attack, this);
  }
  void TearDown() override {
    if (dp) dp_destroy(dp);
    if (root) cprocfs_delete_dir(root);
    DpTest::TearDown();
  }
  static void on_attack(datapipe*, void* arg, u32 kind, u32 count) {
    static_cast<IpfragTest*>(arg)->attacks.push_back(int(kind) * 100 + int(count));
  }
  // A frame arriving from the device (IPv6 frames with the L4 byte set as
  // the validity checks leave it).
  void rcv(const Bytes& b) {
    sk_buff* s = skb_of(b);
    dp_rcv_packet(dp, s);
  }
  void rcv6(const Bytes& b) {
    sk_buff* s = skb_of(b);
    // Entry resets the control block; the check module would set the byte.
    dpmod* in = dp_module_get(dp, "ip6_fraginput");
    memset(s->cb, 0, sizeof s->cb);
    DP_PACKET_CB(s)->l4proto = b[6];
    skb_set_network_header(s, 0);
    in->rcv_packet(in, s);
  }
  int count(const std::vector<u32>& v, u32 x) { return int(std::count(v.begin(), v.end(), x)); }
  std::string proc(const char* file) {
    std::string out;
    EXPECT_EQ(platform::procfs_read((std::string("datapipe/ipfraginput/") + file).c_str(), &out), 0);
    return out;
  }
  void attach_proc() {
    root = cprocfs_create_root_dir("dpt");
    ASSERT_NE(root, nullptr);
    dp_cprocfs_attach_dir(dp, root);
  }
  std::string read(const std::string& path) {
    std::string out;
    EXPECT_EQ(platform::procfs_read(("dpt/" + path).c_str(), &out), 0) << path;
    return out;
  }

  datapipe* dp = nullptr;
  cprocfs_dir* root = nullptr;
  std::vector<int> attacks;
};

// Runs scapy's defragment over fragments and returns the datagram it
// builds, or an empty vector (the test is skipped without scapy).
Bytes scapy_defragment(const std::vector<Bytes>& frags, bool* skipped) {
  *skipped = system("/usr/bin/python3 -c 'import scapy.all' >/dev/null 2>&1") != 0;
  if (*skipped) return {};
  platform::testing::PcapFile pcap(platform::testing::kPcapRawIp);
  for (const Bytes& f : frags) pcap.add(f);
  const std::string path = platform::testing::temp_file("ipfrag.pcap");
  EXPECT_TRUE(pcap.write(path));
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys; from scapy.all import rdpcap, defragment, raw; "
      "p = defragment(rdpcap(sys.argv[1])); print(raw(p[0]).hex() if len(p) == 1 else 'count %d' % len(p))\" " +
      path;
  auto lines = platform::testing::run_lines(cmd);
  unlink(path.c_str());
  if (lines.empty() || lines[0].rfind("count", 0) == 0) {
    ADD_FAILURE() << "scapy: " << (lines.empty() ? "no output" : lines[0]);
    return {};
  }
  Bytes out;
  for (size_t i = 0; i + 1 < lines[0].size(); i += 2) out.push_back(u8(strtoul(lines[0].substr(i, 2).c_str(), nullptr, 16)));
  return out;
}

// ---------------------------------------------------------------------------

TEST_F(IpfragTest, NonFragmentsPassStraightThrough) {
  rcv(udp_dgram(100));
  ASSERT_EQ(rcv_.packets.size(), 1u);
  EXPECT_TRUE(g_fq == std::vector<std::string>{"p0"});
  Bytes v6 = ipv6(kSrc6, kDst6, 17, udp(1, 2, 10));
  rcv6(v6);
  ASSERT_EQ(rcv_.packets.size(), 2u);
  EXPECT_EQ(rcv_.packets[1], v6);
}

TEST_F(IpfragTest, ArrivalOrdersReassembleLikeScapy) {
  const Bytes d = udp_dgram(2000);
  const std::vector<Bytes> f = cut4(d, 800);  // 0, 800, 1600
  ASSERT_EQ(f.size(), 3u);
  std::vector<std::vector<int>> orders = {{2, 1, 0}, {0, 1, 2}, {1, 2, 0}};
  std::mt19937 rng(7);
  const std::vector<Bytes> many = cut4(d, 48);
  for (auto& order : orders) {
    rcv_.packets.clear();
    std::vector<Bytes> sent;
    for (int i : order) sent.push_back(f[size_t(i)]);
    for (const Bytes& b : sent) rcv(b);
    ASSERT_EQ(rcv_.packets.size(), 1u);
    EXPECT_EQ(rcv_.packets[0], d);
    bool skipped = false;
    Bytes ref = scapy_defragment(sent, &skipped);
    if (!skipped) {
      EXPECT_EQ(ref, rcv_.packets[0]);
    }
  }
  // Many small pieces, shuffled.
  std::vector<Bytes> shuffled = many;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  rcv_.packets.clear();
  for (const Bytes& b : shuffled) rcv(b);
  ASSERT_EQ(rcv_.packets.size(), 1u);
  EXPECT_EQ(rcv_.packets[0], d);
  bool skipped = false;
  Bytes ref = scapy_defragment(shuffled, &skipped);
  if (skipped) GTEST_SKIP() << "no scapy";
  EXPECT_EQ(ref, rcv_.packets[0]);
  EXPECT_EQ(atomic_read(&dp->frag.pkt_current), 0);
  EXPECT_EQ(atomic_read(&dp->frag.on_list), 0);
}

TEST_F(IpfragTest, PassAnswerSendsFragmentsInOffsetOrder) {
  g_answer = IPFRAG_PASS;
  const Bytes d = udp_dgram(2000);
  const auto f = cut4(d, 800);
  rcv(f[2]);
  rcv(f[1]);
  EXPECT_TRUE(rcv_.packets.empty());
  rcv(f[0]);
  ASSERT_EQ(rcv_.packets.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(rcv_.packets[i], f[i]);
  // Queried at the non-first fragment first (no ports yet), then at the first.
  EXPECT_EQ(g_fq, (std::vector<std::string>{"q0:0", "q4000:53", "p2008", "f800", "f1600"}));
}

TEST_F(IpfragTest, QueryAnswers) {
  const Bytes d = udp_dgram(2000);
  const auto f = cut4(d, 800);
  struct Case {
    int answer;
    size_t delivered;  // at the host end
    u32 drops45;
  };
  // wait counts as pass at the first fragment; reject answers the first and
  // drops the others; drop, and an unknown answer, drop everything.
  const Case cases[] = {{IPFRAG_WAIT, 3, 0}, {IPFRAG_PASS, 3, 0}, {IPFRAG_REASM, 1, 0},
                        {IPFRAG_DROP, 0, 3}, {IPFRAG_WAIT_COMPLETE, 3, 0}, {9, 0, 3}};
  u16 id = 1;
  for (const Case& c : cases) {
    g_answer = c.answer;
    rcv_.packets.clear();
    rcv_.drops.clear();
    for (const Bytes& b : cut4(udp_dgram(2000, id++), 800)) rcv(b);
    EXPECT_EQ(rcv_.packets.size(), c.delivered) << c.answer;
    EXPECT_EQ(u32(count(rcv_.drops, DP_DROP_FRAG_DROP_ON_QUERY)), c.drops45) << c.answer;
  }
  // Reject: the first fragment is rejected (an ICMP answer towards the
  // device), the later ones are dropped.
  g_answer = IPFRAG_REJECT;
  rcv_.drops.clear();
  rcv_.packets.clear();
  snd_.packets.clear();
  const auto r = cut4(udp_dgram(2000, 77), 800);
  rcv(r[1]);
  rcv(r[0]);
  rcv(r[2]);
  EXPECT_EQ(count(rcv_.drops, DP_DROP_FRAG_DROP_ON_QUERY), 2);
  EXPECT_TRUE(rcv_.packets.empty());
  // A wait answer to a non-first fragment queues it; drop to the next is
  // sticky until the first arrives, which is asked again.
  g_answer = IPFRAG_DROP;
  rcv_.packets.clear();
  rcv_.drops.clear();
  const auto s = cut4(udp_dgram(2000, 78), 800);
  rcv(s[1]);
  g_answer = IPFRAG_PASS;
  rcv(s[2]);
  EXPECT_EQ(count(rcv_.drops, DP_DROP_FRAG_DROP_ON_QUERY), 2);
  rcv(s[0]);  // asked again: pass, but the others are gone
  EXPECT_TRUE(rcv_.packets.empty());
  EXPECT_EQ(atomic_read(&dp->frag.pkt_current), 1);
  dp_flush(dp);
  EXPECT_EQ(atomic_read(&dp->frag.pkt_current), 0);
}

TEST_F(IpfragTest, Ipv4OverlapsAreTrimmed) {
  const Bytes d = udp_dgram(2000);
  // 0..1000, 800..1600 (overlaps 200), 1600..end; and a duplicate of the
  // middle that adds nothing.
  std::vector<Bytes> f = {frag4(d, 800, 800, true), frag4(d, 0, 1000, true), frag4(d, 1600, 408, false)};
  for (const Bytes& b : f) rcv(b);
  ASSERT_EQ(rcv_.packets.size(), 1u);
  EXPECT_EQ(rcv_.packets[0], d);
  // A fragment inside one already queued is refused (attack 5).
  rcv_.packets.clear();
  const Bytes e = udp_dgram(2000, 9);
  rcv(frag4(e, 0, 1600, true));
  rcv(frag4(e, 800, 400, true));
  EXPECT_EQ(count(rcv_.drops, DP_DROP_FRAG_ATTACH), 1);
  EXPECT_EQ(attacks, (std::vector<int>{501}));
}

TEST_F(IpfragTest, RefusalsReportTheirAttackKind) {
  struct Case {
    std::vector<std::tuple<unsigned, unsigned, bool>> frags;  // off, len, mf
    int attack;
    int drops45;
  };
  const Case cases[] = {
      {{{0, 800, true}, {65528, 16, false}}, 1, 1},    // beyond 65535
      {{{0, 800, true}, {1000, 5, true}}, 4, 1},       // ends on its own start after rounding
      {{{0, 800, true}, {1600, 400, true}, {800, 200, false}}, 2, 2},  // last below the largest end
      {{{800, 200, false}, {1000, 8, false}}, 2, 1},   // a second last with another end
      {{{8, 8, true}, {16, 400, false}}, 3, 1},        // last below byte 576
      {{{800, 208, false}, {1008, 16, true}}, 5, 1},   // beyond the last
  };
  u16 id = 100;
  for (const Case& c : cases) {
    rcv_.drops.clear();
    attacks.clear();
    const Bytes d = udp_dgram(100, id++);
    Bytes big(20 + 65600, 0x55);
    memcpy(big.data(), d.data(), 20);
    for (auto [o, l, mf] : c.frags) rcv(frag4(big, o, l, mf));
    EXPECT_EQ(count(rcv_.drops, DP_DROP_FRAG_ATTACH), 1) << c.attack;
    EXPECT_EQ(count(rcv_.drops, DP_DROP_FRAG_DROP_ON_QUERY), c.drops45) << c.attack;
    ASSERT_FALSE(attacks.empty()) << c.attack;
    EXPECT_EQ(attacks.back() / 100, c.attack);
    platform::advance(31000);  // the attack report's quiet period and the records end
  }
}

TEST_F(IpfragTest, HostileFragmentsAreDroppedUnread) {
  const Bytes d = udp_dgram(2000);
  Bytes f = frag4(d, 0, 800, true);
  Bytes shortframe(f.begin(), f.begin() + 400);  // header says 820
  rcv(shortframe);
  Bytes badihl = f;
  badihl[0] = 0x44;
  rcv(badihl);
  EXPECT_EQ(count(rcv_.drops, DP_DROP_FRAG_ATTACH), 2);
  // A first fragment too short for ports: queued, ports left 0.
  Bytes tiny = frag4(d, 0, 8, true);
  tiny.resize(20 + 4);
  put_be16(&tiny[2], 24);
  put_be16(&tiny[10], 0);
  put_be16(&tiny[10], csum16(tiny.data(), 20));
  g_fq.clear();
  rcv(tiny);
  EXPECT_EQ(g_fq, (std::vector<std::string>{"q0:0"}));
  EXPECT_EQ(count(rcv_.drops, DP_DROP_FRAG_ATTACH), 3);  // refused: E == O after rounding
  // Same source and destination.
  Bytes same = f;
  put_be32(&same[16], kSrc);
  rcv(same);
  EXPECT_EQ(count(rcv_.drops, DP_DROP_CHECK_IP_SADDR_EQ_DADDR), 1);
}

TEST_F(IpfragTest, Ipv6ReassemblyAndOverlapRefusal) {
  Bytes d = ipv6(kSrc6, kDst6, 17, udp(5000, 53, 1800));
  rcv6(frag6(d, 1456, unsigned(d.size()) - 40 - 1456, false));
  rcv6(frag6(d, 728, 728, true));
  rcv6(frag6(d, 0, 728, true));
  ASSERT_EQ(rcv_.packets.size(), 1u);
  EXPECT_EQ(rcv_.packets[0], d);
  // Overlap: refused with attack 5, the datagram dies.
  rcv_.packets.clear();
  rcv6(frag6(d, 0, 728, true, 9));
  rcv6(frag6(d, 720, 728, true, 9));
  EXPECT_EQ(count(rcv_.drops, DP_DROP_FRAG_ATTACH), 1);
  EXPECT_EQ(count(rcv_.drops, DP_DROP_FRAG_DROP_ON_QUERY), 1);
  ASSERT_FALSE(attacks.empty());
  EXPECT_EQ(attacks.back() / 100, 5);
  // Two last fragments with different ends: dropped, no report.
  platform::advance(31000);
  attacks.clear();
  rcv6(frag6(d, 728, 992, false, 10));
  rcv6(frag6(d, 728, 1000, false, 10));
  EXPECT_TRUE(attacks.empty());
  // A small non-last fragment.
  rcv6(frag6(d, 0, 560, true, 11));
  EXPECT_FALSE(attacks.empty());
  // An atomic fragment loses its header and passes.
  rcv_.packets.clear();
  Bytes small = ipv6(kSrc6, kDst6, 17, udp(1, 2, 20));
  rcv6(frag6(small, 0, unsigned(small.size()) - 40, false, 12));
  ASSERT_EQ(rcv_.packets.size(), 1u);
  EXPECT_EQ(rcv_.packets[0], small);
}

TEST_F(IpfragTest, ExpiryAnswersTheFirstFragmentAndDropsTheRest) {
  const Bytes d = udp_dgram(3000);
  const auto f = cut4(d, 800);
  rcv(f[0]);
  rcv(f[2]);
  snd_.packets.clear();
  platform::advance(29000);
  EXPECT_EQ(atomic_read(&dp->frag.on_list), 1);
  platform::advance(2000);
  EXPECT_EQ(atomic_read(&dp->frag.on_list), 0);
  EXPECT_EQ(count(rcv_.drops, DP_DROP_FRAG_FREEMEM), 1);
  ASSERT_EQ(snd_.packets.size(), 1u);  // ICMP time exceeded, code 1
  EXPECT_EQ(snd_.packets[0][20], 11);
  EXPECT_EQ(snd_.packets[0][21], 1);
  EXPECT_EQ(dp->frag.records_incomplete, 1u);
  EXPECT_EQ(dp->frag.packets_dropped, 2u);
  // A fragment after the release starts a new record.
  rcv(f[1]);
  EXPECT_EQ(atomic_read(&dp->frag.on_list), 1);
}

TEST_F(IpfragTest, EvictionFreesLeastRecentlyUsedToTheLowMark) {
  for (u16 id = 1; id <= 10; ++id) rcv(frag4(udp_dgram(2000, id), 800, 800, true));
  // Record 1 is used again, so it is now the most recent.
  rcv(frag4(udp_dgram(2000, 1), 1600, 408, false));
  const int per = atomic_read(&dp->frag.list_head->byte_count);
  const int cur = atomic_read(&dp->frag.mem_current);
  dp->frag.mem_high = cur;
  dp->frag.mem_low = cur - 5 * per + 1;  // five records must go
  rcv(frag4(udp_dgram(2000, 99), 800, 800, true));
  EXPECT_EQ(count(rcv_.drops, DP_DROP_FRAG_FREEMEM), 5);
  std::vector<u32> ids;
  for (ipfragid* r = dp->frag.list_head; r; r = r->list_next) ids.push_back(r->id);
  EXPECT_EQ(ids, (std::vector<u32>{7, 8, 9, 10, 1, 99}));
  EXPECT_LE(atomic_read(&dp->frag.mem_current), dp->frag.mem_low + per);
  // Packet levels: above the high count, down to the low count.
  dp_set_ipfrag_packetlimit(dp, 3, 6);
  rcv(frag4(udp_dgram(2000, 100), 800, 800, true));
  EXPECT_EQ(atomic_read(&dp->frag.pkt_current), 4);
}

TEST_F(IpfragTest, AddressChangeFlushesOnlyThatFamily) {
  rcv(frag4(udp_dgram(2000), 800, 800, true));
  Bytes d = ipv6(kSrc6, kDst6, 17, udp(5000, 53, 1800));
  rcv6(frag6(d, 728, 728, true));
  EXPECT_EQ(atomic_read(&dp->frag.on_list), 2);
  dp_set_snd_ipaddr(dp, cpu_to_be32(0xC0000201));
  EXPECT_EQ(atomic_read(&dp->frag.on_list), 1);
  EXPECT_EQ(atomic_read(&dp->frag.pkt_current), 1);
}

TEST_F(IpfragTest, ProcFiles) {
  attach_proc();
  rcv(frag4(udp_dgram(2000, 5), 0, 800, true));
  EXPECT_EQ(read("datapipe/ipfraginput/global"),
            "mem level low:     292Kb\n"
            "mem level high:    375Kb\n"
            "mem level current: " + std::to_string(atomic_read(&dp->frag.mem_current) / 1024) + "Kb\n"
            "pkt level current: 1\n"
            "ipfrag on list:    1\n"
            "ipfrag on free:    0\n"
            "frag time (secs):  30\n"
            "# pkts dropped:    0\n"
            "fragid handled:    0\n"
            "fragid incomplete: 0\n"
            "frag search retry: 0\n");
  const std::string l = read("datapipe/ipfraginput/ipfrags");
  EXPECT_EQ(l.substr(0, l.find(",1 pkts")), "UDP 5 198.51.100.1:4000 192.0.2.2:53 reasm,inuse 1");
  EXPECT_NE(l.find(",first,want 800,have 800,onlist,onhash,"), std::string::npos) << l;
  EXPECT_TRUE(l == "" || l.substr(l.size() - 4) == "30s\n" || l.substr(l.size() - 4) == "29s\n") << l;
  EXPECT_EQ(read("datapipe/ipfragoutput/ipfrags"), "");
  EXPECT_EQ(read("datapipe/ipfraginput/free"), "");
  dp_set_ipfrag_packetlimit(dp, 81, 90);
  const std::string g = read("datapipe/ipfraginput/global");
  EXPECT_EQ(g.substr(0, g.find("mem level")), "pkt level low:     81\npkt level high:    90\npkt level current: 1\n");
}

}  // namespace
