// Byte-order helpers, checked on both the host and the big-endian target
// build. The host-order cases show why wire bytes only go through the
// helpers: a plain load gives a different number on each build.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/types.h"

namespace {

constexpr u8 kWire[9] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

template <typename T>
T host_load(const u8* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool runtime_big_endian() {
  const u32 one = 1;
  u8 first;
  std::memcpy(&first, &one, 1);
  return first == 0;
}

TEST(ByteOrder, BuildKnowsItsOwnByteOrder) {
  EXPECT_EQ(bool(KNOLT_BIG_ENDIAN), runtime_big_endian());
}

TEST(ByteOrder, LoadsReadNetworkOrderAtAnyAlignment) {
  // Offset 1 makes the 16/32/64-bit loads unaligned, which faults on the
  // target if a helper ever becomes a plain load.
  EXPECT_EQ(get_be16(kWire), 0x0102u);
  EXPECT_EQ(get_be32(kWire), 0x01020304u);
  EXPECT_EQ(get_be64(kWire), 0x0102030405060708ull);
  EXPECT_EQ(get_be16(kWire + 1), 0x0203u);
  EXPECT_EQ(get_be32(kWire + 1), 0x02030405u);
  EXPECT_EQ(get_be64(kWire + 1), 0x0203040506070809ull);
  const u8 high[4] = {0xFF, 0xFE, 0x80, 0x7F};  // no sign extension from u8 promotion
  EXPECT_EQ(get_be16(high), 0xFFFEu);
  EXPECT_EQ(get_be32(high), 0xFFFE807Fu);
}

TEST(ByteOrder, StoresWriteNetworkOrder) {
  u8 buf[10];
  std::memset(buf, 0xAA, sizeof buf);
  put_be16(buf + 1, 0x0102);
  EXPECT_EQ(0, std::memcmp(buf + 1, kWire, 2));
  put_be32(buf + 1, 0x01020304);
  EXPECT_EQ(0, std::memcmp(buf + 1, kWire, 4));
  put_be64(buf + 1, 0x0102030405060708ull);
  EXPECT_EQ(0, std::memcmp(buf + 1, kWire, 8));
  EXPECT_EQ(buf[0], 0xAA);  // nothing written outside the field
  EXPECT_EQ(buf[9], 0xAA);
}

// A big-endian number keeps the wire bits: storing it to memory as it is
// gives the wire bytes, on every build.
TEST(ByteOrder, BigEndianTypesHoldWireBits) {
  const be16 a = cpu_to_be16(0x0102);
  const be32 b = cpu_to_be32(0x01020304);
  const be64 c = cpu_to_be64(0x0102030405060708ull);
  EXPECT_EQ(0, std::memcmp(&a, kWire, 2));
  EXPECT_EQ(0, std::memcmp(&b, kWire, 4));
  EXPECT_EQ(0, std::memcmp(&c, kWire, 8));
  EXPECT_EQ(be16_to_cpu(host_load<be16>(kWire)), 0x0102u);
  EXPECT_EQ(be32_to_cpu(host_load<be32>(kWire)), 0x01020304u);
  EXPECT_EQ(be64_to_cpu(host_load<be64>(kWire)), 0x0102030405060708ull);
  static_assert(be32_to_cpu(cpu_to_be32(0xC0A80001u)) == 0xC0A80001u);
  static_assert(swab16(0x0102) == 0x0201 && swab32(0x01020304u) == 0x04030201u &&
                swab64(0x0102030405060708ull) == 0x0807060504030201ull);
}

// The fault the target build exists to catch: a host-order load of wire
// bytes is right on one byte order only.
TEST(ByteOrder, HostOrderLoadMatchesWireOnlyOnBigEndian) {
  const u32 loaded = host_load<u32>(kWire);
  EXPECT_EQ(loaded == 0x01020304u, bool(KNOLT_BIG_ENDIAN));
  EXPECT_EQ(loaded, KNOLT_BIG_ENDIAN ? get_be32(kWire) : swab32(get_be32(kWire)));
  const u16 loaded16 = host_load<u16>(kWire);
  EXPECT_EQ(loaded16 == 0x0102u, bool(KNOLT_BIG_ENDIAN));
}

}  // namespace
