// TCP MSS clamping: the cases of SYN segments with their expected option
// bytes, checked by our own reading and, written to a capture file, by
// tshark with its checksum checks on.
#include <unistd.h>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dppkt_testing.h"
#include "datapipe/ipcheck.h"

using dptest::DpTest;
using dptest::Owner;
using namespace dppkt;

namespace {

// One row of the table that three of the tests walk. A row with `changed` set must come out with
// good checksums and also goes through tshark. A name containing "corrupted" selects the row for
// the test of damaged segments, so renaming it drops it there.
struct MssCase {
  const char* name;
  Bytes in;       // IP packet
  u16 mss;
  int check;
  bool changed;   // any byte differs
  int grow;       // bytes added
  int want_mss;   // the MSS option value after, -1 none
  Bytes want_opts;  // option area after (empty: not compared)
};

Bytes v4(const Bytes& seg) { return ipv4({.payload = seg}); }

// The option area of the TCP segment in an IP packet.
Bytes options_of(const u8* ip, size_t len) {
  // An IPv6 next header of 0 is a hop-by-hop header, taken here to be 8 bytes long, so TCP starts
  // at 48 instead of 40.
  const bool v6 = (ip[0] >> 4) == 6;
  const size_t t = v6 ? (ip[6] == 0 ? 48 : 40) : size_t(ip[0] & 0x0F) * 4;
  if (len < t + 20) return {};
  const size_t doff = size_t(ip[t + 12] >> 4) * 4;
  if (doff < 20 || len < t + doff) return {};
  return Bytes(ip + t + 20, ip + t + doff);
}

// Kinds 0 and 1 are both stepped over as single bytes, so reading goes on past an end marker. An
// MSS option counts only with length 4: {2, 3, 0x05, 0xB4} is skipped by its length and gives -1.
int mss_of(const Bytes& opts) {
  for (size_t i = 0; i + 1 < opts.size();) {
    if (opts[i] <= 1) {
      i++;
      continue;
    }
    if (opts[i] == 2 && opts[i + 1] == 4 && i + 4 <= opts.size()) return get_be16(&opts[i + 2]);
    // A length of 0 would keep the loop on the same byte forever.
    if (opts[i + 1] < 2) break;
    i += opts[i + 1];
  }
  return -1;
}

// A sum that includes the stored checksum folds to 0xFFFF when it is right; the pseudo header goes
// in as addresses, protocol 6 and TCP length. For IPv6, TCP is taken to start at offset 40, so a
// packet with an extension header must not be passed.
bool checksums_good(const Bytes& p) {
  if ((p[0] >> 4) == 4) {
    const u32 H = u32(p[0] & 0x0F) * 4;
    const u32 tot = get_be16(&p[2]);
    if (fold_sum(p.data(), H) != 0xFFFF) return false;
    return fold_sum(&p[H], tot - H, fold_sum(&p[12], 8) + 6 + (tot - H)) == 0xFFFF;
  }
  const u32 plen = get_be16(&p[4]);
  return fold_sum(&p[40], plen, fold_sum(&p[8], 32) + 6 + plen) == 0xFFFF;
}

const Bytes kMss1460 = {2, 4, 0x05, 0xB4};

std::vector<MssCase> cases() {
  Bytes corrupted = v4(tcp(SYN, {2, 4, 0x05, 0x78}));  // MSS 1400
  // Offset 37 is 20 bytes of IP header plus 17, the low byte of the TCP checksum: the sum is wrong
  // while the options stay readable.
  corrupted[37] ^= 0x01;
  // 1460 would be lowered to 1452, so only the failed checksum test keeps this segment as it came.
  Bytes corrupted_high = v4(tcp(SYN, kMss1460));
  corrupted_high[37] ^= 0x01;
  Bytes full_area(40, 1);  // data offset 15, no MSS and no EOL
  return {
      {"lower", v4(tcp(SYN, kMss1460, 10)), 1452, 1, true, 0, 1452, {2, 4, 0x05, 0xAC}},
      {"keep", v4(tcp(SYN, {2, 4, 0x05, 0x78})), 1452, 1, false, 0, 1400, {}},
      {"syn-ack", v4(tcp(SYN | ACK, kMss1460)), 1452, 0, true, 0, 1452, {}},
      {"syn+fin untouched", v4(tcp(SYN | FIN, kMss1460)), 1452, 0, false, 0, 1460, {}},
      {"ack untouched", v4(tcp(ACK, kMss1460)), 1452, 0, false, 0, 1460, {}},
      {"grow", v4(tcp(SYN, {}, 12)), 1452, 1, true, 4, 1452, {2, 4, 0x05, 0xAC}},
      {"eol with room", v4(tcp(SYN, {1, 1, 0, 0, 0, 0, 0, 0})), 1400, 0, true, 0, 1400,
       {1, 1, 2, 4, 0x05, 0x78, 0, 0}},
      {"nop nop eol eol", v4(tcp(SYN, {1, 1, 0, 0})), 1400, 0, true, 4, 1400, {1, 1, 1, 1, 2, 4, 0x05, 0x78}},
      {"mss option length 3", v4(tcp(SYN, {2, 3, 0x05, 0xB4})), 1400, 0, false, 0, -1, {}},
      {"malformed area", v4(tcp(SYN, {8, 9, 0, 0})), 1400, 0, false, 0, -1, {}},
      {"data offset 15 cannot grow", v4(tcp(SYN, full_area)), 1400, 0, false, 0, -1, {}},
      {"corrupted syn that needs no change stays corrupted", corrupted, 1452, 0, false, 0, 1400, {}},
      {"corrupted syn is refused with check", corrupted_high, 1452, 1, false, 0, 1460, {}},
      {"ipv6 lower", ipv6(6, tcp(SYN, kMss1460, 5)), 1200, 1, true, 0, 1200, {}},
      {"ipv6 grow", ipv6(6, tcp(SYN | ACK)), 1200, 0, true, 4, 1200, {}},
      {"ipv6 behind hop-by-hop", ipv6(0, cat({ext8(6), tcp(SYN, kMss1460)}), false), 1200, 1, false, 0, 1460, {}},
  };
}

class PatchMssTest : public DpTest {
 protected:
  // The modules give each chain a head, whose encaplen and error output the clamp functions use;
  // the tests call those functions directly.
  void SetUp() override {
    DpTest::SetUp();
    dp = dptest::make_pipe(DP_PKTTYPE_ETHER, &owner);
    ASSERT_NE(dp, nullptr);
    ASSERT_EQ(dp_add_module(dp, "ipcheckinput"), 0);
    ASSERT_EQ(dp_add_module(dp, "ip6_checkinput"), 0);
    ASSERT_EQ(dp_create_complete(dp), 0);
  }
  void TearDown() override {
    EXPECT_EQ(dp_destroy(dp), 0);
    DpTest::TearDown();
  }
  // Clamps an IP packet on the Ethernet pipe; the frame after, or empty
  // when the packet was lost.
  Bytes clamp(const Bytes& ip, u16 mss, int check) {
    const bool v6 = (ip[0] >> 4) == 6;
    sk_buff* skb = packet(ether(ip, v6 ? 0x86DD : 0x0800));
    // With both offsets unset, the clamp functions derive the header positions from encaplen.
    skb->network_header = DP_HDR_UNSET;
    skb->transport_header = DP_HDR_UNSET;
    dpmod* m = v6 ? dp->ipv6chain.head : dp->ipv4chain.head;
    skb = v6 ? dpmod_patchmss_ipv6(m, skb, mss, check) : dpmod_patchmss(m, skb, mss, check);
    if (!skb) return {};
    Bytes out(skb->data, skb->data + skb->len);
    kfree_skb(skb);
    return out;
  }
  Owner owner;
  datapipe* dp = nullptr;
};

TEST_F(PatchMssTest, CasesAndTheirBytes) {
  for (const MssCase& c : cases()) {
    SCOPED_TRACE(c.name);
    const Bytes out = clamp(c.in, c.mss, c.check);
    // Stops on a wrong size, since the iterators below need the 14 bytes of Ethernet header; a
    // lost packet gives an empty frame.
    ASSERT_EQ(out.size(), 14 + c.in.size() + size_t(c.grow));
    const Bytes ip(out.begin() + 14, out.end());
    EXPECT_EQ(ip != c.in, c.changed);
    const Bytes opts = options_of(ip.data(), ip.size());
    EXPECT_EQ(mss_of(opts), c.want_mss);
    if (!c.want_opts.empty()) {
      EXPECT_EQ(opts, c.want_opts);
    }
    // Rows left alone are not tested here, because the corrupted ones must keep their bad
    // checksum.
    if (c.changed) {
      EXPECT_TRUE(checksums_good(ip));
    }
    if (c.grow) {
      const bool v6 = (ip[0] >> 4) == 6;
      const size_t t = v6 ? 40 : 20;
      EXPECT_EQ(ip[t + 12] >> 4, (c.in[t + 12] >> 4) + 1);
      if (v6)
        EXPECT_EQ(get_be16(&ip[4]), get_be16(&c.in[4]) + 4);
      else
        EXPECT_EQ(get_be16(&ip[2]), get_be16(&c.in[2]) + 4);
      // The payload moved along unchanged.
      EXPECT_TRUE(std::equal(c.in.begin() + long(t + (c.in[t + 12] >> 4) * 4), c.in.end(),
                             ip.begin() + long(t + (ip[t + 12] >> 4) * 4)));
    }
  }
}

TEST_F(PatchMssTest, CorruptedSegmentsStayCorrupted) {
  for (const MssCase& c : cases()) {
    if (std::string(c.name).find("corrupted") == std::string::npos) continue;
    const Bytes out = clamp(c.in, c.mss, c.check);
    EXPECT_FALSE(checksums_good(Bytes(out.begin() + 14, out.end()))) << c.name;
  }
  // Without the check a corrupted SYN is clamped, and its checksum carries
  // the corruption along.
  Bytes bad = v4(tcp(SYN, kMss1460));
  // Byte 40 is the option kind, which turns from 2 into 0x22. The walk steps over it as a foreign
  // option of 4 bytes, finds no MSS and has the segment grow by one announcing 1452; mss_of steps
  // over it the same way.
  bad[40] ^= 0x20;
  const Bytes out = clamp(bad, 1452, 0);
  const Bytes ip(out.begin() + 14, out.end());
  EXPECT_EQ(mss_of(options_of(ip.data(), ip.size())), 1452);
  EXPECT_FALSE(checksums_good(ip));
}

TEST_F(PatchMssTest, GrowFailureLosesThePacketWithTheMessage) {
  // 64 bytes in a buffer of exactly 64: growing needs a new buffer.
  const Bytes frame = ether(v4(tcp(SYN, {}, 10)), 0x0800);
  ASSERT_EQ(frame.size(), 64u);
  sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
  ASSERT_NE(skb, nullptr);
  memcpy(skb_put(skb, 64), frame.data(), 64);
  // Without tailroom skb_resize has to allocate; otherwise the 4 bytes could fit in place and
  // nothing would fail.
  ASSERT_EQ(skb_tailroom(skb), 0);
  skb->network_header = DP_HDR_UNSET;
  skb->transport_header = DP_HDR_UNSET;
  // Set only after the test's own buffer is allocated. When the copy fails, skb_resize frees the
  // packet, so the test must not free it again.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(dpmod_patchmss(dp->ipv4chain.head, skb, 1400, 0), nullptr);
  platform::alloc_fail_nth(0);
  ASSERT_FALSE(prints.err.empty());
  EXPECT_NE(prints.err.back().find("patchmss: extend paket failed"), std::string::npos);
}

TEST_F(PatchMssTest, TsharkValidatesTheOutputs) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  std::vector<Bytes> frames;
  std::vector<const MssCase*> changed;
  // Kept in a variable because `changed` holds pointers into it until the last comparison.
  const auto all = cases();
  for (const MssCase& c : all) {
    if (!c.changed) continue;
    frames.push_back(clamp(c.in, c.mss, c.check));
    changed.push_back(&c);
  }
  const std::string path = capture_file(frames);
  ASSERT_FALSE(path.empty());
  const auto lines = platform::testing::run_lines(tshark + " -r " + path +
                         " -o tcp.check_checksum:TRUE -o ip.check_checksum:TRUE -T fields -E separator=, "
                         "-e tcp.options.mss_val -e tcp.checksum.status -e ip.checksum.status -e _ws.expert");
  unlink(path.c_str());
  ASSERT_EQ(lines.size(), changed.size()) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); i++) {
    const bool v6 = (changed[i]->in[0] >> 4) == 6;
    // Status 1 means a good checksum. IPv6 has no header checksum, so that field stays empty:
    // "1452,1,1," against "1200,1,,". Only this prefix is compared, not the expert column behind
    // it.
    const std::string want =
        std::to_string(changed[i]->want_mss) + ",1," + (v6 ? "" : "1") + ",";
    EXPECT_EQ(lines[i].substr(0, want.size()), want) << changed[i]->name << ": " << lines[i];
  }
}

}  // namespace

namespace {

// A clone (a trace point's copy) shares the SYN's bytes: clamping edits a
// private copy and leaves the clone as it was.
TEST_F(PatchMssTest, CloneKeepsWhatItSaw) {
  const Bytes in = v4(tcp(SYN, kMss1460));
  const Bytes frame = ether(in, 0x0800);
  sk_buff* skb = packet(frame);
  sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
  ASSERT_NE(clone, nullptr);
  // The MSS has to drop from 1460 to 1400: without a write both packets could go on sharing bytes
  // and the test would show nothing.
  skb = dpmod_patchmss(dp->ipv4chain.head, skb, 1400, 1);
  ASSERT_NE(skb, nullptr);
  const Bytes ip(skb->data + 14, skb->data + skb->len);
  EXPECT_EQ(mss_of(options_of(ip.data(), ip.size())), 1400);
  EXPECT_TRUE(checksums_good(ip));
  EXPECT_EQ(Bytes(clone->data, clone->data + clone->len), frame);
  kfree_skb(skb);
  kfree_skb(clone);
}

}  // namespace
