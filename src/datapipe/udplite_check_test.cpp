// UDP-Lite through the validity checks: its length field is the checksum
// coverage (0: the whole datagram), so valid traffic with coverage 0 or a
// partial coverage must pass, and the checksum covers only those bytes.
#include <gtest/gtest.h>

#include "datapipe/dppkt_testing.h"
#include "datapipe/ipcheck.h"
#include "platform/testing/kernel_test.h"

using namespace dppkt;

namespace {

using UdpliteCheck = platform::testing::KernelTest;

constexpr u8 kUdplite = 136;

// A UDP-Lite datagram of 8 + `data` bytes with coverage `cov` and, over
// IPv4, its checksum over the covered bytes (pseudo-header length: the
// datagram's).
Bytes udplite4(u16 cov, size_t data) {
  Bytes u = udp(5000, 6000, data);
  put_be16(&u[4], cov);
  Bytes p = ipv4({.proto = kUdplite, .payload = u, .l4sum = false});
  const u32 n = u32(u.size());
  const u32 covered = cov ? cov : n;
  if (covered >= 8 && covered <= n) {
    u8* th = &p[20];
    th[6] = th[7] = 0;
    const u16 c = csum(th, covered, fold_sum(&p[12], 8) + kUdplite + n);
    put_be16(th + 6, c ? c : 0xFFFF);
  } else {
    put_be16(&p[26], 0x1234);
  }
  return p;
}

Bytes udplite6(u16 cov, size_t data) {
  Bytes u = udp(5000, 6000, data);
  put_be16(&u[4], cov);
  put_be16(&u[6], 0x1234);
  return ipv6(kUdplite, u, false);
}

struct Case {
  const char* name;
  u16 cov;
  size_t data;
  u32 reason;
};

constexpr Case kCases[] = {
    {"coverage 0 is the whole datagram", 0, 40, 0},
    {"coverage of the header alone", 8, 40, 0},
    {"partial coverage", 21, 40, 0},
    {"coverage of the whole length", 48, 40, 0},
    {"coverage 0 of a bare header", 0, 0, 0},
    {"coverage 1", 1, 40, DP_DROP_CHECK_UDP_HDR_TOO_SMALL},
    {"coverage 7", 7, 40, DP_DROP_CHECK_UDP_HDR_TOO_SMALL},
    {"coverage beyond the datagram", 49, 40, DP_DROP_CHECK_UDP_DATA_INCOMPLETE},
};

TEST_F(UdpliteCheck, CoverageOverIpv4AndIpv6) {
  ipcheck_result r;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes p4 = udplite4(c.cov, c.data);
    EXPECT_EQ(ipcheck_ipv4(p4.data(), u32(p4.size()), 0, &r), c.reason);
    if (!c.reason) {
      EXPECT_EQ(r.protocol, kUdplite);
    }
    const Bytes p6 = udplite6(c.cov, c.data);
    EXPECT_EQ(ipcheck_ipv6(p6.data(), u32(p6.size()), 0, &r), c.reason);
  }
}

// The checksum guards the covered bytes only: damage past the coverage
// passes, damage inside it (or to the pseudo-header's length, which is
// the datagram's) is caught.
TEST_F(UdpliteCheck, ChecksumCoversTheCoveredBytesOnly) {
  ipcheck_result r;
  Bytes p = udplite4(12, 40);
  ASSERT_EQ(ipcheck_ipv4(p.data(), u32(p.size()), 0, &r), 0u);
  p[20 + 30] ^= 0xFF;  // beyond the 12 covered bytes
  EXPECT_EQ(ipcheck_ipv4(p.data(), u32(p.size()), 0, &r), 0u);
  p[20 + 10] ^= 0x01;  // inside them
  EXPECT_EQ(ipcheck_ipv4(p.data(), u32(p.size()), 0, &r), u32(DP_DROP_CHECK_UDP_CHECKSUM));

  Bytes whole = udplite4(0, 40);
  whole[20 + 47] ^= 0x01;  // coverage 0: the last byte is covered
  EXPECT_EQ(ipcheck_ipv4(whole.data(), u32(whole.size()), 0, &r), u32(DP_DROP_CHECK_UDP_CHECKSUM));

  // A datagram summed with its coverage as the pseudo-header length (as if
  // it were UDP) is wrong for UDP-Lite.
  Bytes asudp = udplite4(12, 40);
  u8* th = &asudp[20];
  th[6] = th[7] = 0;
  put_be16(th + 6, csum(th, 12, fold_sum(&asudp[12], 8) + kUdplite + 12));
  EXPECT_EQ(ipcheck_ipv4(asudp.data(), u32(asudp.size()), 0, &r), u32(DP_DROP_CHECK_UDP_CHECKSUM));
}

}  // namespace
