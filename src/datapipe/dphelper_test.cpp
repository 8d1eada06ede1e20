/*
 * Tests the packet helpers of the datapipe: address texts, IPv6 extension header walks, checksums,
 * DNS message checks, small lookup tables, output hashes and socket buffers. Small builders turn
 * hex strings, 16-bit groups and header fields into byte vectors, and the tests pass these to the
 * helpers and compare the results with fixed values or with a slower reference computation. The
 * address printers share a ring of five static texts, so a returned pointer holds its text for
 * just the next four print calls. The socket buffer tests run on a kernel test fixture and switch
 * allocation failures on and off around single calls.
 */
#include "datapipe/dphelper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/skbsupport.h"
#include "platform/testing/kernel_test.h"

using Bytes = std::vector<u8>;

namespace {

// Two hex digits make one byte, and a lone last digit is dropped. The test of h[i] comes first, so
// h[i + 1] is not read once the terminator is reached.
Bytes hex(const char* h) {
  Bytes b;
  for (size_t i = 0; h[i] && h[i + 1]; i += 2) b.push_back(u8(std::stoi(std::string(h + i, 2), nullptr, 16)));
  return b;
}

// The buffer starts as 0xEE in all 16 bytes, so a byte that the parser leaves unwritten shows up
// as a mismatch in the caller's comparison, even where a zero is expected.
Bytes in6(const char* text) {
  Bytes b(16, 0xEE);
  EXPECT_EQ(str2in6_addr(text, b.data()), 0) << text;
  return b;
}

// Writes each group high byte first, as on the wire: 0x2001 becomes 0x20, 0x01. The number of
// groups is not checked, so a full IPv6 address needs exactly eight.
Bytes groups(std::initializer_list<u16> g) {
  Bytes b;
  for (u16 v : g) {
    b.push_back(u8(v >> 8));
    b.push_back(u8(v));
  }
  return b;
}

// ---------------------------------------------------------------------------
// Address texts.

TEST(DpAddrText, RingOfFiveBuffers) {
  // The set compares pointers, not texts, so a size of 5 proves that five calls in a row gave five
  // different buffers, whichever of the three printers was called.
  std::set<const char*> bufs;
  const char* first = ipaddr2str(cpu_to_be32(0x0A000001));
  bufs.insert(first);
  const u8 mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFE};
  bufs.insert(ethaddr2str(mac));
  bufs.insert(ip6addr2str(groups({1, 0, 0, 0, 0, 0, 0, 2}).data()));
  bufs.insert(ipaddr2str(cpu_to_be32(0xC0A80101)));
  bufs.insert(ipaddr2str(cpu_to_be32(0xFFFFFFFF)));
  EXPECT_EQ(bufs.size(), 5u);
  // Must be checked before the next print call, which takes the first buffer again and overwrites
  // this text.
  EXPECT_STREQ(first, "10.0.0.1");
  const char* sixth = ipaddr2str(cpu_to_be32(0x7F000001));
  EXPECT_EQ(sixth, first);
  EXPECT_STREQ(sixth, "127.0.0.1");
  EXPECT_STREQ(ethaddr2str(mac), "00:1a:2b:3c:4d:fe");
  EXPECT_STREQ(ipaddr2str(cpu_to_be32(0xFFFFFFFF)), "255.255.255.255");
}

// The longest run of zero groups becomes "::", and of two equal runs the left one does:
// 1,0,0,2,0,0,3,4 gives "1::2:0:0:3:4". A single zero group is shortened too, as in
// "1::2:3:4:5:6:7". An address with 0xFFFF in the sixth group after five zero groups prints as a
// bare dotted IPv4 text, while the same address without the 0xFFFF stays in hex.
TEST(DpAddrText, Ipv6Texts) {
  struct Case {
    Bytes addr;
    const char* text;
  } cases[] = {
      {groups({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {groups({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {groups({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {groups({1, 0, 0, 0, 0, 0, 0, 2}), "1::2"},
      {groups({0, 1, 0, 1, 0, 0, 1, 1}), "0:1:0:1::1:1"},
      {groups({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4"},
      {groups({1, 0, 2, 3, 4, 5, 6, 7}), "1::2:3:4:5:6:7"},
      {groups({0, 0, 0, 0, 0, 0xFFFF, 0xC000, 0x0201}), "192.0.2.1"},
      {groups({0, 0, 0, 0, 0, 0, 0xC000, 0x0201}), "::c000:201"},
      {groups({0x2001, 0xDB8, 0, 0, 0xABCD, 0, 0, 1}), "2001:db8::abcd:0:0:1"},
      {groups({0xFE80, 0, 0, 0, 0x1FF, 0xFE23, 0x4567, 0x890A}), "fe80::1ff:fe23:4567:890a"},
      {groups({1, 2, 3, 4, 5, 6, 7, 8}), "1:2:3:4:5:6:7:8"},
  };
  for (const Case& c : cases) EXPECT_STREQ(ip6addr2str(c.addr.data()), c.text);
}

TEST(DpAddrText, Ipv6TextsParse) {
  EXPECT_EQ(in6("::ffff:1.2.3.4"), groups({0, 0, 0, 0, 0, 0xFFFF, 0x0102, 0x0304}));
  EXPECT_EQ(in6("1::"), groups({1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(in6("::"), groups({0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(in6("::1"), groups({0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(in6("2001:DB8::aBc:1"), groups({0x2001, 0xDB8, 0, 0, 0, 0, 0xABC, 1}));
  EXPECT_EQ(in6("1:2:3:4:5:6:7:8"), groups({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(in6("1:2:3:4:5:6:1.2.3.4"), groups({1, 2, 3, 4, 5, 6, 0x0102, 0x0304}));
  EXPECT_EQ(in6("1::2:3:4:5:6:7"), groups({1, 0, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(in6("1:2:3:4::5:6:7"), groups({1, 2, 3, 4, 0, 5, 6, 7}));
  for (const char* bad : {"", ":1::", "1:::2", "12345::", "1.2.3.4", "1:2:3:4:5:6:7:8:9", "1::2::3", "1:2",
                          "::g", "1:2:3:4:5:6:7::8:9", "::1.2.3.256", "::1.2.3", "1:2:3:4:5:6:7:1.2.3.4",
                          "1::2:", ":", "1:2:3:4:5:6:7:8:", "::1.2..3"}) {
    u8 out[16];
    EXPECT_EQ(str2in6_addr(bad, out), -1) << bad;
  }
  u8 out[16];
  EXPECT_EQ(str2in6_addr(nullptr, out), -1);
  // Parse and print agree.
  for (const char* t : {"2001:db8::1", "fe80::1", "::", "1::", "1::2:0:0:3:4"})
    EXPECT_STREQ(ip6addr2str(in6(t).data()), t);
}

// A text that ends right after a dot is a prefix whose missing octets are zero, so "10." gives
// 0x0A000000, but "1.2" ends after a digit and gives -2. Text behind the fourth octet is ignored.
// The two error codes differ: -1 where an octet has no number at all, as in "1..1.1", and -2 for a
// value out of range or a wrong character after a number.
TEST(DpAddrText, Ipv4TextsParse) {
  struct Case {
    const char* text;
    int rc;
    u32 addr;
  } cases[] = {
      {"10.", 0, 0x0A000000},     {"1.2.3.4", 0, 0x01020304}, {"192.168.0.", 0, 0xC0A80000},
      {"", 0, 0},                 {"1.2", -2, 0},             {"256.1.1.1", -2, 0},
      {".1.1.1", -1, 0},          {"1..1.1", -1, 0},          {"1.2.3.4junk", 0, 0x01020304},
      {"1.2.3.4.5", 0, 0x01020304}, {"-1.2.3.4", -2, 0},      {"1.2.3.999999999999", -2, 0},
      {"1 .2.3.4", -2, 0},        {"a.b.c.d", -1, 0},         {"255.255.255.255", 0, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The preset value makes a success that never writes the result fail the comparison. After an
    // error the content is not checked, so callers get no promise about it.
    be32 out = cpu_to_be32(0xDEADBEEF);
    EXPECT_EQ(str2ipaddr(c.text, &out), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(be32_to_cpu(out), c.addr);
    }
  }
}

// ---------------------------------------------------------------------------
// IPv6 extension headers.

Bytes cat2(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Cuts a packet to its first n bytes without touching its length field. An n above the size would
// pad with zeros instead.
Bytes prefix(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// Builds a 40-byte IPv6 header followed by the given bytes. By default the payload length field
// matches them; a payload of zero or more is written as it stands, which lets a test claim more or
// less than is present.
Bytes ip6_packet(u8 nh, const Bytes& after, int payload = -1) {
  Bytes b(40, 0);
  b[0] = 0x60;
  put_be16(&b[4], u16(payload < 0 ? after.size() : size_t(payload)));
  b[6] = nh;
  b.insert(b.end(), after.begin(), after.end());
  return b;
}

// The second byte of an options header counts 8-byte units beyond the first 8 bytes. Length 0 is
// thus 8 bytes and the walk ends at 40 + 8 = 48, while length 1 is 16 bytes and it ends at 56.
// This walker stops at a routing or fragment header and returns that header's own offset.
TEST(DpExtHdr, WalkerCases) {
  Bytes hbh_tcp = {6, 0, 1, 4, 0, 0, 0, 0};  // Hop-by-Hop (8 bytes) then TCP
  Bytes tcp(20, 0);
  struct Case {
    const char* what;
    Bytes data;
    int rc;
    u8 nh;
  } cases[] = {
      {"hbh then tcp", ip6_packet(0, cat2(hbh_tcp, tcp)), 48, 6},
      {"cut inside hbh", prefix(ip6_packet(0, hbh_tcp), 41), -1, 0},
      {"routing stops", ip6_packet(43, {6, 0, 0, 0, 0, 0, 0, 0}), 40, 43},
      {"routing cut", ip6_packet(43, {6}), -1, 43},
      {"fragment", ip6_packet(44, {17, 0, 0, 1, 0, 0, 0, 9}), 40, 44},
      {"no next header", ip6_packet(59, {0, 0}), 40, 59},
      {"dest opts then udp", ip6_packet(60, {17, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 56, 17},
      {"upper layer at once", ip6_packet(17, {}), 40, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The walker takes the first header type through nh and leaves there the type it stopped at,
    // so nh has to be loaded from byte 6 of the fixed header before each call. On failure its
    // value is not checked.
    u8 nh = c.data[6];
    EXPECT_EQ(ip6_skip_exthdr_raw(c.data.data(), unsigned(c.data.size()), 40, &nh), c.rc);
    if (c.rc >= 0) {
      EXPECT_EQ(nh, c.nh);
    }
  }
  EXPECT_EQ(ip6_is_ext_hdr(0), 1);
  EXPECT_EQ(ip6_is_ext_hdr(60), 1);
  EXPECT_EQ(ip6_is_ext_hdr(59), 1);
  EXPECT_EQ(ip6_is_ext_hdr(6), 0);
  EXPECT_EQ(ip6_is_ext_hdr(58), 0);
}

TEST(DpExtHdr, WalksAgainstThePayloadLengthNeverPastTheBytes) {
  const Bytes hbh_rt_tcp = {43, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  Bytes p = ip6_packet(0, hbh_rt_tcp);
  u8 nh = 0;
  // Unlike the raw walker above, this one steps over the routing header: 40 + 8 + 8 = 56, with TCP
  // (6) as the type found.
  EXPECT_EQ(ip6_skip_exthdr_from_ipv6hdr(p.data(), p.size(), &nh), 56);
  EXPECT_EQ(nh, 6);
  EXPECT_EQ(ip6_exthdr_order_is_valid_in_ipv6hdr(p.data(), p.size()), 1);
  // A payload length that claims more than the packet holds: the walk
  // stops at the bytes present.
  Bytes liar = ip6_packet(0, {60, 200}, 60000);
  // Length byte 200 stands for (200 + 1) * 8 = 1608 bytes. That fits the claimed payload of 60000,
  // but only 2 bytes follow the fixed header.
  EXPECT_EQ(ip6_skip_exthdr_from_ipv6hdr(liar.data(), liar.size(), &nh), -1);
  EXPECT_EQ(ip6_exthdr_order_is_valid_in_ipv6hdr(liar.data(), liar.size()), -1);
  // A header that runs past the payload length.
  Bytes past = ip6_packet(0, {6, 1, 0, 0, 0, 0, 0, 0}, 8);
  // Length byte 1 makes the header 16 bytes long, against a payload length of 8.
  EXPECT_EQ(ip6_skip_exthdr_from_ipv6hdr(past.data(), past.size(), &nh), -1);
  // Hop-by-Hop anywhere but first.
  Bytes late = ip6_packet(60, {0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0});
  // The order check tells its failures apart: -1 for a header that is cut short, -2 for a
  // Hop-by-Hop header in a later place, and 0 for a null packet.
  EXPECT_EQ(ip6_exthdr_order_is_valid_in_ipv6hdr(late.data(), late.size()), -2);
  Bytes twice = ip6_packet(0, {0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(ip6_exthdr_order_is_valid_in_ipv6hdr(twice.data(), twice.size()), -2);
  Bytes plain = ip6_packet(17, Bytes(8, 0));
  EXPECT_EQ(ip6_exthdr_order_is_valid_in_ipv6hdr(plain.data(), plain.size()), 1);
  EXPECT_EQ(ip6_exthdr_order_is_valid_in_ipv6hdr(nullptr, 0), 0);
  // Fragment header with its 8 bytes; a cut one.
  Bytes frag = ip6_packet(44, {17, 0, 0, 1, 0, 0, 0, 9});
  // The walk ends at the fragment header, not behind it, yet the header's 8 bytes must be present:
  // with a single byte the result is -1.
  EXPECT_EQ(ip6_skip_exthdr_from_ipv6hdr(frag.data(), frag.size(), &nh), 40);
  EXPECT_EQ(nh, 44);
  Bytes fragcut = ip6_packet(44, {17});
  EXPECT_EQ(ip6_skip_exthdr_from_ipv6hdr(fragcut.data(), fragcut.size(), &nh), -1);
}

// ---------------------------------------------------------------------------
// Checksums.

u16 full_checksum(const Bytes& b) { return u16(~dp_csum_fold(dp_csum_partial(b.data(), b.size(), 0))); }

TEST(DpChecksum, IncrementalUpdateEqualsRecomputation) {
  std::mt19937 rng(1234);
  int odd_cases = 0;
  for (int round = 0; round < 2000; ++round) {
    // Sizes run from 2 to 121 bytes, and the changed range has at least one byte and stays inside
    // the data.
    Bytes data(2 + rng() % 120);
    for (u8& x : data) x = u8(rng());
    const u16 before = full_checksum(data);
    const size_t start = rng() % data.size();
    const size_t len = 1 + rng() % (data.size() - start);
    Bytes old(data.begin() + long(start), data.begin() + long(start + len));
    Bytes nw(len);
    for (u8& x : nw) x = u8(rng());
    std::copy(nw.begin(), nw.end(), data.begin() + long(start));
    const u16 after = full_checksum(data);
    odd_cases += int(start & 1);
    // The parity of the start matters because a byte at an odd offset is the low half of its
    // 16-bit word. Without it the old and new bytes would be added in the wrong half.
    ASSERT_EQ(update_checksum(before, int(start & 1), old.data(), int(len), nw.data(), int(len)), after)
        << "round " << round << " start " << start << " len " << len;
  }
  // Guards the test itself: it would prove little about odd starts if the random ranges seldom had
  // one.
  EXPECT_GT(odd_cases, 500);
}

// The wide host-order sum against the plain one of big-endian 16-bit words,
// for every length up to a jumbo-ish frame and every alignment of the
// start: the tail handling (odd byte, 2/4/8-byte remainders) and the
// unaligned loads are where a wide sum goes wrong.
u32 reference_sum(const u8* p, size_t n, u32 sum) {
  // A 64-bit sum cannot overflow here, even when the seed fills all 32 bits.
  u64 s = sum;
  for (size_t i = 0; i + 1 < n; i += 2) s += get_be16(p + i);
  // An odd last byte is the high half of a word whose low half is zero.
  if (n & 1) s += u32(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return u32(s);
}

TEST(DpChecksum, WideSumEqualsPlainBigEndianSumAtEveryLengthAndOffset) {
  std::mt19937 rng(77);
  // The largest offset and length reach byte 7 + 2000 = 2007, inside the 2016 bytes.
  Bytes buf(2000 + 8 + 8);
  for (u8& x : buf) x = u8(rng());
  Bytes ones(buf.size(), 0xFF);
  for (size_t off = 0; off < 8; ++off)
    for (size_t len = 0; len <= 2000; ++len) {
      const u32 seed = rng() % 2 ? 0u : rng();
      for (const Bytes* b : {&buf, &ones}) {
        const u8* p = b->data() + off;
        const u32 got = dp_csum_partial(p, len, seed);
        // The partial sum comes back nearly folded, at most 17 bits wide, so it can be passed on
        // as the seed of a further call.
        ASSERT_LE(got, 0x1FFFFu) << "off " << off << " len " << len;
        ASSERT_EQ(dp_csum_fold(got), reference_sum(p, len, seed)) << "off " << off << " len " << len;
      }
    }
  // An all-zero range sums to zero, not to the other zero.
  Bytes zero(100, 0);
  EXPECT_EQ(dp_csum_fold(dp_csum_partial(zero.data(), zero.size(), 0)), 0);
  // A sum carried across calls on even-length pieces is the sum of the whole.
  const u32 split = dp_csum_partial(buf.data() + 1000, 999, dp_csum_partial(buf.data(), 1000, 0));
  // The first piece must have an even length. After an odd one the second piece would start in the
  // low half of a word, and its bytes would be summed in swapped places.
  EXPECT_EQ(dp_csum_fold(split), reference_sum(buf.data(), 1999, 0));
}

// An IPv4 header checksum patched for a new TTL, as a router does.
TEST(DpChecksum, TtlChangeInARealHeader) {
  Bytes h = hex("4500003d000100004011f75bc0a80102c0a80101");
  EXPECT_EQ(full_checksum(h), 0);  // a valid header sums to zero
  const u16 csum = get_be16(&h[10]);
  const u8 ttl_old[1] = {0x40}, ttl_new[1] = {0x3F};
  h[8] = 0x3F;
  // The checksum field must be zero while the new checksum is computed, otherwise the old value
  // would be summed too.
  put_be16(&h[10], 0);
  const u16 want = full_checksum(h);
  // The TTL sits at byte 8, the high half of its word, so the parity is 0. Going from 0x40 to 0x3F
  // lowers the sum by 0x100 and raises the checksum by as much, from 0xF75B to 0xF85B.
  EXPECT_EQ(update_checksum(csum, 0, ttl_old, 1, ttl_new, 1), want);
}

// ---------------------------------------------------------------------------
// DNS query check, on packets built by scapy.

const char* kQuery =
    "4500003d000100004011f75bc0a80102c0a8010114e9003500290a9a12340100000100000000000003777777076578616d706c6503"
    "636f6d0000010001";
const char* kReply =
    "45000080000100004011f718c0a80101c0a80102003514e9006cbf1c12348180000100020000000003777777076578616d706c6503"
    "636f6d000001000103777777076578616d706c6503636f6d000005000100000000000d076578616d706c6503636f6d0007657861"
    "6d706c6503636f6d00000100010000000000045db8d822";

TEST(DpDns, QueriesAndRepliesAreRecognised) {
  Bytes q = hex(kQuery), r = hex(kReply);
  EXPECT_EQ(packet_is_valid_dns_query_request(q.data(), q.size()), 1);
  EXPECT_EQ(packet_is_valid_dns_query_reply(q.data(), q.size()), 0);
  EXPECT_EQ(packet_is_valid_dns_query_reply(r.data(), r.size()), 1);
  EXPECT_EQ(packet_is_valid_dns_query_request(r.data(), r.size()), 0);

  // Every cut of either packet is refused, never read past.
  for (const Bytes& p : {q, r}) {
    for (size_t n = 0; n < p.size(); ++n) {
      // Each cut is copied into a vector of its own, so its end is the end of the data and not the
      // middle of a longer packet. The IP length field still names the full size.
      Bytes cut(p.begin(), p.begin() + long(n));
      EXPECT_EQ(packet_is_valid_dns_query_request(cut.data(), cut.size()), 0) << n;
      EXPECT_EQ(packet_is_valid_dns_query_reply(cut.data(), cut.size()), 0) << n;
    }
  }
  Bytes op = q;
  // The DNS header starts at 28, behind 20 bytes of IPv4 and 8 of UDP. The opcode lies in bits 3
  // to 6 of the first flags byte, so 5 << 3 is 0x28.
  op[28 + 2] |= 0x28;  // opcode 5 (update)
  EXPECT_EQ(packet_is_valid_dns_query_request(op.data(), op.size()), 0);
  Bytes cls = q;
  cls[cls.size() - 1] = 3;  // class CH
  EXPECT_EQ(packet_is_valid_dns_query_request(cls.data(), cls.size()), 0);
  Bytes extra = q;
  put_be16(&extra[28 + 6], 1);  // an answer count in a request
  EXPECT_EQ(packet_is_valid_dns_query_request(extra.data(), extra.size()), 0);
  Bytes trailing = q;
  trailing.push_back(0);
  // The IP total length goes from 61 to 62 along with the buffer, so the packet is not refused for
  // a size that differs from that field.
  put_be16(&trailing[2], u16(trailing.size()));  // a byte behind the records
  EXPECT_EQ(packet_is_valid_dns_query_request(trailing.data(), trailing.size()), 0);
}

// ---------------------------------------------------------------------------
// Small tables.

TEST(DpSmallHelpers, ProtocolsStatesAndMasks) {
  EXPECT_EQ(icmp_rep2req(0), 8);
  EXPECT_EQ(icmp_rep2req(14), 13);
  EXPECT_EQ(icmp_rep2req(16), 15);
  EXPECT_EQ(icmp_rep2req(18), 17);
  // Type 8 is itself a request, so there is nothing to map and 255 comes back.
  EXPECT_EQ(icmp_rep2req(8), 255);
  for (u8 p : {6, 17, 33, 132, 136}) EXPECT_EQ(is_port_protocol(p), 1);
  for (u8 p : {1, 47, 50, 58, 0}) EXPECT_EQ(is_port_protocol(p), 0);
  EXPECT_STREQ(bfd_ctrl_state2str(0), "admin down");
  EXPECT_STREQ(bfd_ctrl_state2str(1), "down");
  EXPECT_STREQ(bfd_ctrl_state2str(2), "init");
  EXPECT_STREQ(bfd_ctrl_state2str(3), "up");
  EXPECT_STREQ(bfd_ctrl_state2str(255), "not configured");
  // A state outside the table gets a marker text instead of a null pointer, so the result can be
  // printed directly.
  EXPECT_STREQ(bfd_ctrl_state2str(4), "=bfdstate");

  EXPECT_EQ(be32_to_cpu(dphelper_prefixlen2mask(0)), 0u);
  EXPECT_EQ(be32_to_cpu(dphelper_prefixlen2mask(1)), 0x80000000u);
  EXPECT_EQ(be32_to_cpu(dphelper_prefixlen2mask(24)), 0xFFFFFF00u);
  EXPECT_EQ(be32_to_cpu(dphelper_prefixlen2mask(32)), 0xFFFFFFFFu);
  // Lengths above 32 give the full mask.
  EXPECT_EQ(be32_to_cpu(dphelper_prefixlen2mask(33)), 0xFFFFFFFFu);
  // The length comes from the lowest set bit, not from the number of set bits: 0xFF00FF00 has 16
  // bits set, but its lowest one is bit 8, which gives 32 - 8 = 24.
  EXPECT_EQ(dphelper_mask2prefixlen(cpu_to_be32(0xFF00FF00)), 24);
  EXPECT_EQ(dphelper_mask2prefixlen(cpu_to_be32(0xFFFFFFFF)), 32);
  EXPECT_EQ(dphelper_mask2prefixlen(cpu_to_be32(0x80000000)), 1);
  EXPECT_EQ(dphelper_mask2prefixlen(cpu_to_be32(0)), 0);
  // The mask's first byte is the address's first octet.
  be32 eight = dphelper_prefixlen2mask(8);
  u8 bytes[4];
  memcpy(bytes, &eight, 4);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0x00);
}

// The hash is defined on the numbers as the target loads them (big-endian):
// these values are the target's.
TEST(DpHash, OutputHashesMatchTheTarget) {
  // The literal is split in the middle of a byte. The compiler joins both parts before the call,
  // so the digits still pair up to 20 bytes.
  Bytes ip = hex("45000020000000004011000" "0c0000201c6336401");
  ip.resize(20);
  const u8 udp[8] = {0x04, 0xD2, 0x00, 0x35, 0, 8, 0, 0};  // 1234 -> 53
  const u8 icmp[8] = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
  EXPECT_EQ(dphelper_output_hash_v4(ip.data(), 17, udp), 0x80f39cb5u);
  // The same value as for UDP: with equal addresses and ports, TCP and UDP hash alike.
  EXPECT_EQ(dphelper_output_hash_v4(ip.data(), 6, udp), 0x80f39cb5u);
  EXPECT_EQ(dphelper_output_hash_v4(ip.data(), 1, icmp), 0x2b8eec05u);
  EXPECT_EQ(dphelper_output_hash_v4(ip.data(), 47, udp), 0xb6d23f6cu);
  Bytes ip6(40, 0);
  ip6[0] = 0x60;
  const u8 src[4] = {0x20, 0x01, 0x0d, 0xb8}, dst[4] = {0x20, 0x01, 0x0d, 0xb9};
  // Source and destination addresses start at bytes 8 and 24 of the IPv6 header. The other 12
  // bytes of each stay zero.
  memcpy(&ip6[8], src, 4);
  memcpy(&ip6[24], dst, 4);
  const u8 icmp6[8] = {128, 0, 0, 0, 0x12, 0x34, 0, 1};
  EXPECT_EQ(dphelper_output_hash_v6(ip6.data(), 17, udp), 0x0b821474u);
  EXPECT_EQ(dphelper_output_hash_v6(ip6.data(), 58, icmp6), 0xb10fb72du);
  EXPECT_EQ(dphelper_output_hash_v6(ip6.data(), 1, icmp), 0x124ea49du);
}

// ---------------------------------------------------------------------------
// Socket buffers.

class DpSkbTest : public platform::testing::KernelTest {};

TEST_F(DpSkbTest, AllocGivesHeadroomAndAClearControlArea) {
  sk_buff* s = skb_alloc(100);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->len, 100u);
  EXPECT_EQ(skb_headroom(s), 64u);
  EXPECT_GE(skb_tailroom(s), 32);
  EXPECT_EQ(s->protocol, be16{});
  for (char c : s->cb) EXPECT_EQ(c, 0);
  EXPECT_GT(s->tstamp, 0);
  EXPECT_EQ(s->tstamp % 1000, 0);  // microsecond clock
  skb_free(s);
  platform::alloc_fail_nth(1);
  EXPECT_EQ(skb_alloc(10), nullptr);
  // Fault injection is set back before the next request, so that the null for 70000 bytes does not
  // depend on it.
  platform::alloc_fail_nth(0);
  EXPECT_EQ(skb_alloc(70000), nullptr);
}

TEST_F(DpSkbTest, ResizeAtBothEnds) {
  sk_buff* s = skb_alloc(20);
  for (int i = 0; i < 20; ++i) s->data[i] = u8(i);
  memset(s->cb, 0x5A, sizeof s->cb);
  EXPECT_EQ(skb_resize(s, 0, 0), s);
  EXPECT_EQ(s->len, 20u);

  // The second argument moves the front and the third the end; negative values cut. From 20 bytes,
  // 4 go in front and 6 behind, leaving 10.
  s = skb_resize(s, -4, -6);  // 4..13 stay
  ASSERT_EQ(s->len, 10u);
  EXPECT_EQ(s->data[0], 4);
  EXPECT_EQ(s->data[9], 13);

  // The earlier cut left 64 + 4 = 68 bytes of headroom, so 8 more in front fit in place. The
  // length becomes 10 + 8 + 16 = 34, and the old first byte is now at index 8.
  sk_buff* same = skb_resize(s, 8, 16);  // room enough: same buffer
  EXPECT_EQ(same, s);
  EXPECT_EQ(s->len, 34u);
  EXPECT_EQ(s->data[8], 4);

  // Only 60 bytes of headroom remain, so the packet moves to a new buffer. The byte from index 8
  // is found at 208, and the control area must come along.
  sk_buff* moved = skb_resize(s, 200, 0);  // more than the headroom
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, s);
  // After a resize the returned pointer replaces the old one, since the packet may have moved.
  s = moved;
  EXPECT_EQ(s->len, 234u);
  EXPECT_EQ(s->data[208], 4);
  for (char c : s->cb) EXPECT_EQ(c, 0x5A);

  // Read before the resize, because the expected length below is built from the old tailroom.
  const unsigned int tail = unsigned(skb_tailroom(s));
  moved = skb_resize(s, 0, int(tail) + 100);  // more than the tailroom
  ASSERT_NE(moved, nullptr);
  s = moved;
  EXPECT_EQ(s->len, 234u + tail + 100);
  EXPECT_EQ(s->data[208], 4);
  EXPECT_GE(skb_tailroom(s), 32);
  for (char c : s->cb) EXPECT_EQ(c, 0x5A);
  skb_free(s);
}

TEST_F(DpSkbTest, ResizeWithoutMemoryFreesThePacket) {
  sk_buff* s = skb_alloc(20);
  platform::alloc_fail_all(true);
  // A failed resize consumes the packet: the caller gets null and must not free or use the old
  // pointer, which is why no skb_free follows.
  EXPECT_EQ(skb_resize(s, 100, 0), nullptr);
  platform::alloc_fail_all(false);
  s = skb_alloc(20);
  const int tail = skb_tailroom(s);
  platform::alloc_fail_all(true);
  // One byte more than the tailroom is enough to need a new buffer, so the failing allocation is
  // reached from the tail side too.
  EXPECT_EQ(skb_resize(s, 0, tail + 1), nullptr);
  platform::alloc_fail_all(false);
  // A shrink beyond the data is refused the same way.
  s = skb_alloc(20);
  EXPECT_EQ(skb_resize(s, -30, 0), nullptr);
}

// The death test runs the call in a child process, so the stop does not end the test run, and
// "BUG" must appear in the child's error output.
TEST_F(DpSkbTest, FreeingNullStops) { EXPECT_DEATH(skb_free(nullptr), "BUG"); }

TEST_F(DpSkbTest, IpHeaderBehindTheLinkHeader) {
  sk_buff* s = skb_alloc(60);
  // 22 is 14 bytes of Ethernet, 6 of PPPoE and 2 of PPP protocol number. The call also records the
  // position in the buffer, as the network offset shows.
  EXPECT_EQ(dphelper_get_iphdr(DP_PKTTYPE_PPPOE, s), s->data + 22);
  EXPECT_EQ(skb_network_offset(s), 22);
  EXPECT_EQ(dphelper_get_iphdr(DP_PKTTYPE_ETHER, s), s->data + 14);
  EXPECT_EQ(dphelper_get_iphdr(DP_PKTTYPE_RAWIP, s), s->data);
  // Type 9 yields the start of the data, the same as a raw IP packet.
  EXPECT_EQ(dphelper_get_iphdr(9, s), s->data);
  skb_free(s);
}

}  // namespace
