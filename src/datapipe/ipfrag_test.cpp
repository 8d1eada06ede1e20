// Reassembly at the fragment boundaries: arrival orders, query answers,
// overlaps, the refusal rules, limits, expiry and flushes. Reassembled
// datagrams are compared with scapy's defragment of the same fragments.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "datapipe/datapipe_testing.h"
#include "datapipe/ipfrag_testing.h"
#include "datapipe/dpflow.h"
#include "nat/ipmasq_ranges.h"
#include "nat/ipmasq_entry.h"
#include "platform/generic_ct.h"
#include "datapipe/ipfrag.h"
#include "platform/procfs.h"
#include "platform/testing/pcap_file.h"
#include "platform/time.h"

using namespace dptest;

namespace {

// What the query module answers and what it saw.
int g_answer = IPFRAG_PASS;
std::vector<std::string> g_fq;
std::mutex g_fq_lock;
void note(std::string s) {
  std::lock_guard<std::mutex> g(g_fq_lock);
  g_fq.push_back(std::move(s));
}

int fq_query(dpmod* m, sk_buff* s, ipfragid* f) {
  (void)m;
  (void)s;
  note("q" + std::to_string(f->sport) + ":" + std::to_string(f->dport));
  return g_answer;
}
void fq_rcv_frag(dpmod* m, sk_buff* s, ipfragid* f) {
  note("f" + std::to_string(DP_PACKET_CB(s)->fragoff));
  dpmod_rcv_frag(m, s, f);
}
void fq_snd_frag(dpmod* m, sk_buff* s, ipfragid* f) {
  note("f" + std::to_string(DP_PACKET_CB(s)->fragoff));
  dpmod_snd_frag(m, s, f);
}
void fq_rcv_packet(dpmod* m, sk_buff* s) {
  note("p" + std::to_string(DP_PACKET_CB(s)->dgramlen));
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

constexpr u32 kSrc = kFragSrc;
constexpr u32 kDst = kFragDst;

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

const u8* const kSrc6 = kFragSrc6;
const u8* const kDst6 = kFragDst6;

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
  *skipped = !platform::testing::have_scapy();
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

// tshark's reassembly of IPv4 fragments: the datagram's payload, or empty
// (skipped without tshark).
Bytes tshark_reassembled_payload(const std::vector<Bytes>& frags, bool* skipped) {
  const std::string tshark = platform::testing::find_tool("tshark");
  *skipped = tshark.empty();
  if (*skipped) return {};
  platform::testing::PcapFile pcap(platform::testing::kPcapRawIp);
  for (const Bytes& f : frags) pcap.add(f);
  const std::string path = platform::testing::temp_file("ipfrag-tshark.pcap");
  EXPECT_TRUE(pcap.write(path));
  auto lines = platform::testing::run_lines(tshark + " -r " + path + " -T fields -e ip.reassembled.data");
  unlink(path.c_str());
  std::string hex;
  for (const auto& l : lines)
    if (!l.empty()) hex = l;
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(u8(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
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
  REQUIRE_TOOL(!skipped, "scapy (for /usr/bin/python3)");
  EXPECT_EQ(ref, rcv_.packets[0]);
  EXPECT_EQ(atomic_read(&dp->frag.pkt_current), 0);
  EXPECT_EQ(atomic_read(&dp->frag.on_list), 0);
}

// Long queues get an index of where fragments lie; whatever the arrival
// order, overlaps trimmed or whole pieces covered, the datagram comes out
// whole, also when the index could not be made (placing then walks).
TEST_F(IpfragTest, LongQueuesInAnyOrderWithAndWithoutTheIndex) {
  std::mt19937 rng(11);
  for (int round = 0; round < 24; round++) {
    const bool fail_index = round % 3 == 2;
    const Bytes d = udp_dgram(3000 + size_t(rng() % 3000), u16(100 + round));
    const unsigned L = unsigned(d.size()) - 20;
    // Pieces whose starts and ends both rise: none lies inside another, so
    // none is refused, but neighbours overlap by up to 24 bytes.
    std::vector<Bytes> pieces;
    unsigned back = 0;  // how far this piece reaches back into the one before
    for (unsigned off = 0; off < L;) {
      unsigned len = back + 8 * (1 + rng() % 12);
      if (off + len >= L || L - (off + len) < 8) len = L - off;
      const bool last = off + len == L;
      pieces.push_back(frag4(d, off, len, !last));
      if (last) break;
      // Short enough that the next piece starts behind this one's
      // predecessor's end: no piece is covered by its two neighbours.
      back = std::min(8 * unsigned(rng() % 4), len - back - 8);
      off += len - back;
    }
    std::vector<sk_buff*> skbs;
    switch (round % 3) {
      case 0:  // first, last, then ascending
        std::rotate(pieces.begin() + 1, pieces.end() - 1, pieces.end());
        break;
      default:
        std::shuffle(pieces.begin(), pieces.end(), rng);
        break;
    }
    // Every fourth round, next to last, a big piece that covers several
    // queued ones whole (a small one inside it arriving after it would be
    // refused as adding nothing); the last arrival lies beyond it.
    if (round % 4 == 1) {
      auto beyond = std::find_if(pieces.begin(), pieces.end(),
                                 [](const Bytes& b) { return (get_be16(&b[6]) & 0x1FFF) * 8 > 1400; });
      ASSERT_NE(beyond, pieces.end());
      std::rotate(beyond, beyond + 1, pieces.end());
      pieces.insert(pieces.end() - 1, frag4(d, 800, 400, true));
    }
    for (const Bytes& b : pieces) skbs.push_back(skb_of(b));
    rcv_.packets.clear();
    for (size_t i = 0; i < skbs.size(); i++) {
      // The arrival that queues the sixteenth piece makes the index: its
      // only allocation.
      if (fail_index && i + 1 == IPFRAG_QINDEX_AT) platform::alloc_fail_nth(1);
      dp_rcv_packet(dp, skbs[i]);
      platform::alloc_fail_nth(0);
      if (i == skbs.size() / 2) {
        ASSERT_NE(dp->frag.list_head, nullptr);
        EXPECT_EQ(dp->frag.list_head->qbins != nullptr, !fail_index) << round;
      }
    }
    ASSERT_EQ(rcv_.packets.size(), 1u) << "round " << round << ", " << pieces.size() << " pieces";
    EXPECT_EQ(rcv_.packets[0], d) << round;
    EXPECT_EQ(atomic_read(&dp->frag.on_list), 0);
  }
  EXPECT_TRUE(attacks.empty());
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
      {{{0, 800, true}, {65512, 10, false}}, 1, 1},    // fits the offsets, not the total length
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
  // Released together, counted one by one.
  EXPECT_EQ(dp->frag.records_handled, 5u);
  EXPECT_EQ(dp->frag.records_incomplete, 5u);
  EXPECT_EQ(dp->frag.packets_dropped, 5u);
  EXPECT_EQ(atomic_read(&dp->frag.on_free), 0);
  std::vector<u32> ids;
  for (ipfragid* r = dp->frag.list_head; r; r = r->list_next) ids.push_back(r->id);
  EXPECT_EQ(ids, (std::vector<u32>{7, 8, 9, 10, 1, 99}));
  EXPECT_LE(atomic_read(&dp->frag.mem_current), dp->frag.mem_low + per);
  // Packet levels: above the high count, down to the low count.
  dp_set_ipfrag_packetlimit(dp, 3, 6);
  rcv(frag4(udp_dgram(2000, 100), 800, 800, true));
  EXPECT_EQ(atomic_read(&dp->frag.pkt_current), 4);
}

// Keys a sender picks so that a hash without a secret would put them all
// into one bucket: IPv4 identifications whose two bytes XOR to one value,
// and IPv6 sources that differ only in their upper 64 bits. Every lookup
// would walk every record of the pipe.
TEST_F(IpfragTest, KeysASenderLinesUpSpreadOverTheBuckets) {
  struct Case {
    const char* name;
    std::function<unsigned(unsigned)> bucket;
  };
  const Case cases[] = {
      {"ipv4 ids",
       [](unsigned i) {
         const u16 id = u16(i << 8 | (i ^ 0x5A));
         return ipfrag_internal::hash_v4(cpu_to_be32(kFragSrc), cpu_to_be32(kFragDst), id, 17);
       }},
      {"ipv6 upper source halves",
       [](unsigned i) {
         u8 s[16];
         memcpy(s, kFragSrc6, 16);
         put_be32(s + 4, i * 0x01000193u);
         return ipfrag_internal::hash_v6(s, kFragDst6, 0x01020304, 17);
       }},
  };
  for (const Case& c : cases) {
    std::set<unsigned> buckets;
    for (unsigned i = 0; i < 256; ++i) buckets.insert(c.bucket(i));
    EXPECT_GE(buckets.size(), 64u) << c.name;
  }
}

TEST_F(IpfragTest, QueuedFragmentsCountAsHeldByTheirFlow) {
  ipmasqentry* entry = ipmasqentry_alloc();
  datapipe_flow* flow = dpmod_flow_create(dp->ipv4chain.head, 0, entry);
  ASSERT_NE(flow, nullptr);
  const auto f = cut4(udp_dgram(2000), 800);
  for (size_t i : {2u, 1u, 0u}) {
    sk_buff* skb = skb_of(f[i]);
    generic_ct_get(flow->gct);
    skb_set_generic_ct(skb, flow->gct);
    dp_rcv_packet(dp, skb);
    EXPECT_EQ(atomic_read(&flow->queued), i == 0 ? 0 : int(3 - i));
  }
  EXPECT_EQ(rcv_.packets.size(), 1u);
  sk_buff* skb = skb_of(cut4(udp_dgram(2000, 3), 800)[1]);
  generic_ct_get(flow->gct);
  skb_set_generic_ct(skb, flow->gct);
  dp_rcv_packet(dp, skb);
  EXPECT_EQ(atomic_read(&flow->queued), 1);
  dp_flush(dp);
  EXPECT_EQ(atomic_read(&flow->queued), 0);
  flow->latency_ts = 0x7FFFFFFFFFFFFFFFLL;
  dpmod_flow_destroy(dp->ipv4chain.head, flow);
  ipmasq_put(entry);
}

TEST_F(IpfragTest, AddressChangeFlushesOnlyThatFamily) {
  rcv(frag4(udp_dgram(2000), 800, 800, true));
  Bytes d = ipv6(kSrc6, kDst6, 17, udp(5000, 53, 1800));
  rcv6(frag6(d, 728, 728, true));
  EXPECT_EQ(atomic_read(&dp->frag.on_list), 2);
  dp_set_snd_ipaddr(dp, cpu_to_be32(0xC0000201));
  EXPECT_EQ(atomic_read(&dp->frag.on_list), 1);
  EXPECT_EQ(atomic_read(&dp->frag.pkt_current), 1);
  // The flushed record's timer is gone with it: nothing fires later but
  // the IPv6 record's own expiry.
  const size_t drops = rcv_.drops.size();
  platform::advance(31000);
  EXPECT_EQ(rcv_.drops.size(), drops + 1);
  EXPECT_EQ(dp->frag.records_handled, 2u);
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

// Which packets from the host the device-end boundary takes for the pipe
// itself and turns around: the WAN-side address, the masquerading address
// and the NAT's masquerading ranges; under a port restriction only the
// ranges, and only for a port of the pipe's set.
TEST_F(IpfragTest, TurnAroundByAddressRangeAndPortSet) {
  constexpr u32 kWan = 0xC0000201, kRange = 0xCB007100, kInRange = 0xCB007142, kOther = 0xC6336407;
  const dp_masq_range ranges[] = {{cpu_to_be32(kRange), cpu_to_be32(0xFFFFFF00u)}};
  ASSERT_EQ(ipmasq_set_masq_ranges(dp, ranges, 1), 0);
  dp_set_snd_ipaddr(dp, cpu_to_be32(kWan));
  auto icmp_id = [](u8 type, u16 id) {
    Bytes b = icmp(type, 0);
    put_be16(&b[4], id);
    return b;
  };
  struct Case {
    const char* name;
    bool restricted;
    u32 dst;
    u8 proto;
    Bytes l4;
    bool turned;
  } cases[] = {
      {"WAN address", false, kWan, 17, udp(4000, 0x0445, 8), true},
      {"range address", false, kInRange, 6, tcp(4000, 80, 1, 0, 0x02), true},
      {"other address", false, kOther, 17, udp(4000, 0x0435, 8), false},
      {"port in the set", true, kInRange, 17, udp(4000, 0x0435, 8), true},
      {"port outside the set", true, kInRange, 17, udp(4000, 0x0445, 8), false},
      {"port below the start", true, kInRange, 17, udp(4000, 0x0035, 8), false},
      {"WAN address is no range", true, kWan, 17, udp(4000, 0x0435, 8), false},
      {"echo identifier in the set", true, kInRange, 1, icmp_id(8, 0x0435), true},
      {"other ICMP", true, kInRange, 1, icmp_id(3, 0x0435), false},
      {"no port", true, kInRange, 47, Bytes(8, 0), false},
  };
  // The port set of the example: start port 1024, PSID mask 0x00F0, PSID
  // as mask 0x0030 (set on the record directly: enabling one needs the NAT).
  s46_port_restriction pr{};
  pr.start_port = 1024;
  pr.psid_mask = 0x00F0;
  pr.psid_asmask = 0x0030;
  for (const Case& c : cases) {
    dp->port_restriction = c.restricted ? &pr : nullptr;
    rcv_.packets.clear();
    snd_.packets.clear();
    dp_snd_packet(dp, skb_of(ipv4(kSrc, c.dst, c.proto, c.l4)));
    EXPECT_EQ(rcv_.packets.size(), c.turned ? 1u : 0u) << c.name;
    EXPECT_EQ(snd_.packets.size(), c.turned ? 0u : 1u) << c.name;
  }
  dp->port_restriction = nullptr;
}

// ---------------------------------------------------------------------------
// Cutting where packets leave.

std::vector<unsigned> payload_sizes(const std::vector<Bytes>& pkts) {
  std::vector<unsigned> v;
  for (const Bytes& b : pkts) v.push_back(get_be16(&b[2]) - unsigned(b[0] & 0x0F) * 4);
  return v;
}

class IpfragCutTest : public IpfragTest {
 protected:
  void SetUp() override {
    IpfragTest::SetUp();
    dp->snd4.usemtu = 1500;
    g_answer = IPFRAG_PASS;
  }
  void snd(const Bytes& b, u8 cbflags = 0) {
    sk_buff* s = skb_of(b);
    DP_PACKET_CB(s)->flags = cbflags;
    dp_snd_packet(dp, s);
  }
  void snd6(const Bytes& b) {
    sk_buff* s = skb_of(b);
    dp_snd_packet(dp, s);
  }
};

TEST_F(IpfragCutTest, PieceSizesReassembleToTheOriginal) {
  struct Case {
    size_t payload;  // behind the 20-byte header
    std::vector<unsigned> pieces;
  };
  const Case cases[] = {{2960, {1480, 1480}}, {2961, {984, 984, 993}}, {1480, {1480}}, {1481, {736, 745}}};
  u16 id = 1;
  for (const Case& c : cases) {
    snd_.packets.clear();
    const Bytes d = udp_dgram(c.payload - 8, id++);
    snd(d);
    EXPECT_EQ(payload_sizes(snd_.packets), c.pieces) << c.payload;
    bool skipped = false;
    if (snd_.packets.size() > 1) {
      Bytes ref = scapy_defragment(snd_.packets, &skipped);
      if (!skipped) {
        EXPECT_EQ(ref, d) << c.payload;
      }
      Bytes payload = tshark_reassembled_payload(snd_.packets, &skipped);
      if (!skipped) {
        EXPECT_EQ(payload, Bytes(d.begin() + 20, d.end())) << c.payload;
      }
    }
  }
}

TEST_F(IpfragCutTest, MtuEdgesDfAndHostSideAddress) {
  snd(udp_dgram(1500 - 28));  // exactly the MTU
  ASSERT_EQ(snd_.packets.size(), 1u);
  snd(udp_dgram(1500 - 27));
  EXPECT_EQ(snd_.packets.size(), 3u);
  // Don't fragment: fragmentation needed towards the host, with the MTU.
  Bytes df = udp_dgram(1500 - 27, 7);
  put_be16(&df[6], 0x4000);
  put_be16(&df[10], 0);
  put_be16(&df[10], csum16(df.data(), 20));
  dp_set_rcv_ipaddr(dp, cpu_to_be32(0x0A000001));
  dp->snd4.usemtu = 1500;
  snd(df);
  ASSERT_EQ(rcv_.packets.size(), 1u);
  const Bytes& icmp = rcv_.packets[0];
  EXPECT_EQ(icmp[20], 3);
  EXPECT_EQ(icmp[21], 4);
  EXPECT_EQ(get_be16(&icmp[26]), 1500);
  // A datagram that fits, in a frame made longer by bytes behind it, goes
  // whole without them; also one without payload.
  for (const Bytes& d : {udp_dgram(100, 8), ipv4(kSrc, kDst, 17, {})}) {
    snd_.packets.clear();
    Bytes padded = d;
    padded.resize(1600, 0xEE);
    snd(padded);
    ASSERT_EQ(snd_.packets.size(), 1u);
    EXPECT_EQ(snd_.packets[0], d);
  }
  // To the host-side address nothing is cut.
  dpmod* in = dp_module_get(dp, "ipfraginput");
  snd_.packets.clear();
  Bytes tohost = ipv4(kSrc, 0x0A000001, 17, udp(1, 2, 3000));
  ipfrag_fragment_packet(in, skb_of(tohost), 1500, &sndfuncs);
  ASSERT_EQ(snd_.packets.size(), 1u);
  EXPECT_EQ(snd_.packets[0], tohost);
}

TEST_F(IpfragCutTest, OnlyCopiedOptionsFollowTheFirstPiece) {
  Bytes d = udp_dgram(2000);
  Bytes opts = {130, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9,  // security, copied
                7, 7, 4, 0, 0, 0, 0,                  // record route, not copied
                1, 0};
  Bytes o(d.begin(), d.begin() + 20);
  o.insert(o.end(), opts.begin(), opts.end());
  o.insert(o.end(), d.begin() + 20, d.end());
  o[0] = 0x4A;
  put_be16(&o[2], u16(o.size()));
  put_be16(&o[10], 0);
  put_be16(&o[10], csum16(o.data(), 40));
  snd(o);
  ASSERT_EQ(snd_.packets.size(), 2u);
  Bytes first(snd_.packets[0].begin() + 20, snd_.packets[0].begin() + 40);
  Bytes second(snd_.packets[1].begin() + 20, snd_.packets[1].begin() + 40);
  EXPECT_EQ(first, opts);
  Bytes blank = opts;
  std::fill(blank.begin() + 11, blank.begin() + 18, 1);
  EXPECT_EQ(second, blank);
  for (const Bytes& p : snd_.packets) {
    EXPECT_EQ(p[0], 0x4A);
    EXPECT_EQ(csum16(p.data(), 40), 0);
  }
  bool skipped = false;
  Bytes ref = scapy_defragment(snd_.packets, &skipped);
  if (!skipped) {
    EXPECT_EQ(Bytes(ref.begin() + 40, ref.end()), Bytes(o.begin() + 40, o.end()));
  }
}

TEST_F(IpfragCutTest, TinyMtusAreRefusedOrEnd) {
  dpmod* in = dp_module_get(dp, "ipfraginput");
  for (u32 mtu : {0u, 20u, 27u}) {
    snd_.drops.clear();
    ipfrag_fragment_packet(in, skb_of(udp_dgram(92)), mtu, &sndfuncs);
    EXPECT_EQ(snd_.drops, (std::vector<u32>{DP_DROP_FRAG_TOO_BIG})) << mtu;
  }
  for (u32 mtu = 28; mtu <= 35; ++mtu) {
    snd_.packets.clear();
    ipfrag_fragment_packet(in, skb_of(udp_dgram(92)), mtu, &sndfuncs);
    EXPECT_EQ(snd_.packets.size(), 13u) << mtu;  // 100 bytes in pieces of 8
    unsigned sum = 0;
    for (unsigned n : payload_sizes(snd_.packets)) {
      EXPECT_LE(n, 8u);
      sum += n;
    }
    EXPECT_EQ(sum, 100u);
  }
  for (u32 mtu : {0u, 55u}) {
    snd_.drops.clear();
    Bytes big = ipv6(kSrc6, kDst6, 17, udp(1, 2, 200));
    fragment_packet_ipv6(dp_module_get(dp, "ip6_fraginput"), skb_of(big), mtu, dpmod_snd_packet,
                         dpmod_snd_packet_drop);
    EXPECT_EQ(snd_.drops, (std::vector<u32>{DP_DROP_FRAG_TOO_BIG})) << mtu;
  }
}

TEST_F(IpfragCutTest, OwnAddressTurnsAroundUnlessExempt) {
  dp_set_snd_ipaddr(dp, cpu_to_be32(kDst));
  dp->snd4.usemtu = 1500;
  snd(ipv4(0x0A000002, kDst, 17, udp(1, 2, 100)));
  EXPECT_EQ(rcv_.packets.size(), 1u);
  EXPECT_TRUE(snd_.packets.empty());
  snd(ipv4(0x0A000002, kDst, 17, udp(1, 2, 100)), DP_CB_GATEWAY_MARK);
  EXPECT_EQ(snd_.packets.size(), 1u);
  // A fragmented datagram from the LAN to the own address: collected at the
  // host end, turned around at the device end into a record of the other
  // direction, and delivered; it must not meet its own record again.
  for (int answer : {IPFRAG_PASS, IPFRAG_REASM}) {
    g_answer = answer;
    rcv_.packets.clear();
    const Bytes d = ipv4(0x0A000002, kDst, 17, udp(1, 2, 2000), 0, u16(answer));
    for (const Bytes& f : cut4(d, 800)) snd(f);
    EXPECT_EQ(rcv_.packets.size(), answer == IPFRAG_PASS ? 3u : 1u);
    EXPECT_EQ(atomic_read(&dp->frag.on_list), 0);
  }
}

TEST_F(IpfragCutTest, Ipv6CutsOnlyOwnPackets) {
  const u8 gua[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  memcpy(dp->ipv6.gua, gua, 16);
  dp->ipv6.mtu = 1280;
  Bytes reply = ipv6(gua, kDst6, 58, icmp(129, 0, 1400 - 48));
  snd6(reply);
  ASSERT_EQ(snd_.packets.size(), 2u);
  std::vector<unsigned> sizes;
  for (const Bytes& p : snd_.packets) {
    EXPECT_EQ(p[6], 44);
    sizes.push_back(get_be16(&p[4]) - 8);
  }
  EXPECT_EQ(sizes, (std::vector<unsigned>{680, 680}));
  EXPECT_EQ(get_be32(&snd_.packets[0][44]), get_be32(&snd_.packets[1][44]));
  EXPECT_EQ(snd_.packets[0][44] & 0x80, 0);
  // Reassembled by our own receive side to the original.
  snd_.packets.swap(rcv_.packets);
  const std::vector<Bytes> pieces = rcv_.packets;
  rcv_.packets.clear();
  g_answer = IPFRAG_REASM;
  for (const Bytes& p : pieces) rcv6(p);
  ASSERT_EQ(rcv_.packets.size(), 1u);
  EXPECT_EQ(rcv_.packets[0], reply);
  // Forwarded: packet too big with the MTU, towards the host.
  rcv_.packets.clear();
  snd_.packets.clear();
  snd6(ipv6(kSrc6, kDst6, 58, icmp(129, 0, 1400 - 48)));
  EXPECT_TRUE(snd_.packets.empty());
  ASSERT_EQ(rcv_.packets.size(), 1u);
  EXPECT_EQ(rcv_.packets[0][40], 2);
  EXPECT_EQ(get_be32(&rcv_.packets[0][44]), 1280u);
}

// ---------------------------------------------------------------------------
// Many processors at once.

struct CountingOwner {
  std::atomic<int> packets{0}, drops{0};
  static void packet(void* c, sk_buff* s) {
    static_cast<CountingOwner*>(c)->packets++;
    skb_free(s);
  }
  static void drop(void* c, sk_buff* s, u32) {
    static_cast<CountingOwner*>(c)->drops++;
    skb_free(s);
  }
  static void filt(void*, sk_buff*) {}
};

class IpfragStressTsan : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    ASSERT_EQ(dpenv_register_module(&fq4), 0);
    ASSERT_EQ(dpenv_register_module(&fq6), 0);
    g_answer = IPFRAG_REASM;
  }
};

TEST_F(IpfragStressTsan, SharedAndDistinctDatagramsEndWithNothingQueued) {
  CountingOwner sndo, rcvo;
  datapipe* p = dp_create(DP_PKTTYPE_RAWIP, 0, &sndo, CountingOwner::packet, CountingOwner::drop,
                          CountingOwner::filt, &rcvo, CountingOwner::packet, CountingOwner::drop,
                          CountingOwner::filt);
  ASSERT_NE(p, nullptr);
  for (const char* m : {"ipfraginput", "fq4", "ipfragoutput"}) ASSERT_EQ(dp_add_module(p, m), 0);
  ASSERT_EQ(dp_create_complete(p), 0);
  p->rcv4.usemtu = 65535;
  p->snd4.usemtu = 1500;
  dp_set_snd_ipaddr(p, cpu_to_be32(kDst));
  p->snd4.usemtu = 1500;
  p->rcv4.usemtu = 65535;

  constexpr int kThreads = 4, kRounds = 150;
  // Threads do not keep step: one may start late or stall while the others
  // run every round, each leaving its pieces of the shared datagram waiting
  // for the missing one (up to ~540 KB here). The memory limit must stay
  // out of reach, or its eviction (tested on its own) drops them.
  p->frag.mem_high = 64 << 20;
  p->frag.mem_low = 48 << 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Shared: every thread sends its own piece of one datagram.
        const Bytes shared = udp_dgram(4 * 800 - 8, u16(1000 + i));
        dp_rcv_packet(p, skb_of(cut4(shared, 800)[size_t(t)]));
        // Distinct: a whole datagram of this thread, last piece first.
        auto mine = cut4(udp_dgram(2000, u16(20000 + t * 1000 + i)), 800);
        std::reverse(mine.begin(), mine.end());
        for (const Bytes& f : mine) dp_rcv_packet(p, skb_of(f));
        // From the LAN to the pipe's own address: turned around at the
        // device end while the host end still holds its record.
        for (const Bytes& f : cut4(ipv4(0x0A000002, kDst, 17, udp(1, 2, 1600), 0, u16(40000 + t * 1000 + i)), 800))
          dp_snd_packet(p, skb_of(f));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(rcvo.packets.load(), kRounds + kThreads * kRounds * 2);
  EXPECT_EQ(rcvo.drops.load(), 0);
  EXPECT_EQ(atomic_read(&p->frag.pkt_current), 0);
  EXPECT_EQ(atomic_read(&p->frag.mem_current), 0);
  EXPECT_EQ(atomic_read(&p->frag.on_list), 0);
  EXPECT_EQ(atomic_read(&p->frag.on_free), 0);
  dp_destroy(p);
}

}  // namespace
