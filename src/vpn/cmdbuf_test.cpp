// Command-buffer elements: each type's bytes, the room rule in both
// capacities, and the reads' bounds (what the record carries, the read
// position, the NUL of a string in place).
#include "vpn/cmdbuf.h"
#include "vpn/cmdbuf_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<u8>;

// Runs f on a fresh writer over a zeroed buffer of room bytes, then cuts the buffer to what the
// writer counts as used. A comparison therefore checks both the bytes and how many were claimed.
Bytes written(const std::function<void(cmdbuf_writer*)>& f, u32 room = CMDBUF_ROOM) {
  Bytes data(room);
  cmdbuf_writer w{data.data(), room, 0};
  f(&w);
  data.resize(w.used);
  return data;
}

using cmdbuf_testing::framed;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const u8 kIp4[4] = {192, 0, 2, 1};
const u8 kIp6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

// Each case is a type byte and its payload, numbers with the high byte first: port 4500 is 0x1194,
// so 5, 0x11, 0x94. Strings and blocks carry a 16-bit length in between, and a string's length
// counts its NUL, so "ab" has length 3.
TEST(CmdbufAppend, EachTypeAndItsBytes) {
  const u8 mac[6] = {2, 0, 0, 0, 0, 0x33};
  // Families 2 and 10 become the IPv4 and IPv6 elements. 17 stands for a family the writer does
  // not know, which must leave no bytes at all, not even a type.
  cmdbuf_inaddr a4{2, {192, 0, 2, 1}}, a6{10, {}}, other{17, {1, 2, 3, 4}};
  memcpy(a6.addr, kIp6, 16);
  struct Case {
    const char* what;
    std::function<void(cmdbuf_writer*)> put;
    Bytes want;
  } cases[] = {
      {"0 u32", [](cmdbuf_writer* w) { cmdbuf_put_u32(w, 0x01020304); }, {0, 1, 2, 3, 4}},
      {"1 string", [](cmdbuf_writer* w) { cmdbuf_put_string(w, "ab"); }, {1, 0, 3, 'a', 'b', 0}},
      {"1 empty string: length 1, one NUL", [](cmdbuf_writer* w) { cmdbuf_put_string(w, ""); }, {1, 0, 1, 0}},
      {"1 null string as the empty one", [](cmdbuf_writer* w) { cmdbuf_put_string(w, nullptr); }, {1, 0, 1, 0}},
      {"2 block", [](cmdbuf_writer* w) { cmdbuf_put_block(w, "\x0a\x0b", 2); }, {2, 0, 2, 0x0a, 0x0b}},
      {"2 empty block", [](cmdbuf_writer* w) { cmdbuf_put_block(w, nullptr, 5); }, {2, 0, 0}},
      {"3 IPv4", [](cmdbuf_writer* w) { cmdbuf_put_ipv4(w, kIp4); }, {3, 192, 0, 2, 1}},
      {"4 MAC", [&](cmdbuf_writer* w) { cmdbuf_put_mac(w, mac); }, {4, 2, 0, 0, 0, 0, 0x33}},
      {"5 port", [](cmdbuf_writer* w) { cmdbuf_put_port(w, 4500); }, {5, 0x11, 0x94}},
      {"6 IPv6", [](cmdbuf_writer* w) { cmdbuf_put_ipv6(w, kIp6); }, Bytes{6} + Bytes(kIp6, kIp6 + 16)},
      {"7 u32 kept apart", [](cmdbuf_writer* w) { cmdbuf_put_u32b(w, 0xC0FFEE01); }, {7, 0xC0, 0xFF, 0xEE, 1}},
      {"8 u8", [](cmdbuf_writer* w) { cmdbuf_put_u8(w, 200); }, {8, 200}},
      {"9 u16", [](cmdbuf_writer* w) { cmdbuf_put_u16(w, 0xABCD); }, {9, 0xAB, 0xCD}},
      {"10 u64", [](cmdbuf_writer* w) { cmdbuf_put_u64(w, 0x0102030405060708ull); },
       {10, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"address family 2", [&](cmdbuf_writer* w) { cmdbuf_put_inaddr(w, &a4); }, {3, 192, 0, 2, 1}},
      {"address family 10", [&](cmdbuf_writer* w) { cmdbuf_put_inaddr(w, &a6); }, Bytes{6} + Bytes(kIp6, kIp6 + 16)},
      {"address of another family: nothing", [&](cmdbuf_writer* w) { cmdbuf_put_inaddr(w, &other); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(written(c.put), c.want);
  }
}

TEST(CmdbufAppend, WhatDoesNotFitIsLeftOutAndTheNextMayStillGoIn) {
  cmdbuf_inaddr a6{10, {}};
  memcpy(a6.addr, kIp6, 16);
  for (u32 room : {u32(CMDBUF_ROOM), u32(CMDBUF_EVENT_ROOM)}) {
    SCOPED_TRACE(room);
    // Fill to 16 bytes below the end: an IPv6 address (17) is left out, a
    // number (5) still fits, then 11 bytes: a 12-byte block does not, an
    // 11-byte one does, exactly to the end.
    Bytes data(room);
    cmdbuf_writer w{data.data(), room, 0};
    // A block costs 3 bytes before its data, one for the type and two for the length, so a filler
    // of room - 19 bytes brings used to room - 16.
    const u32 fill = room - 16 - 3;
    Bytes filler(fill, 0x55);
    ASSERT_TRUE(cmdbuf_put_block(&w, filler.data(), fill));
    EXPECT_FALSE(cmdbuf_put_inaddr(&w, &a6));
    // A refused element must not move used, or the next one would leave a gap of stale bytes that
    // a reader takes for elements.
    EXPECT_EQ(w.used, room - 16);
    EXPECT_TRUE(cmdbuf_put_u32(&w, 7));
    EXPECT_FALSE(cmdbuf_put_block(&w, filler.data(), 9));
    EXPECT_TRUE(cmdbuf_put_block(&w, filler.data(), 8));
    EXPECT_EQ(w.used, room);
    EXPECT_FALSE(cmdbuf_put_u8(&w, 1));
    EXPECT_EQ(w.used, room);
    // The number sits exactly where the refused address would have started, so the refusal left
    // nothing in between.
    EXPECT_EQ(Bytes(&data[room - 16], &data[room - 11]), (Bytes{0, 0, 0, 0, 7}));
  }
}

TEST(CmdbufAppend, AStringAndANumberLeftOutOfASmallBuffer) {
  u8 data[12] = {};
  // Used goes to 4 for the empty string, stays there because 4 + 11 is 15, goes to 9 with the
  // first number and stays there for the second.
  cmdbuf_writer w{data, sizeof data, 0};
  cmdbuf_put_string(&w, nullptr);
  cmdbuf_put_string(&w, "toolong");  // 11 bytes: no room after the first 4
  cmdbuf_put_u32(&w, 0x01020304);
  cmdbuf_put_u32(&w, 5);  // 9 + 5 > 12
  EXPECT_EQ(w.used, 9u);
  EXPECT_EQ(Bytes(data, data + 9), (Bytes{1, 0, 1, 0, 0, 1, 2, 3, 4}));
}

TEST(CmdbufRead, BoundsTypesAndStrings) {
  const std::string s63(63, 'a'), s64(64, 'b'), s70(70, 'c');
  // One whole u32 element, type 0 and value 7. Placed behind a string, it shows where the reader
  // went on.
  const Bytes k7 = {0, 0, 0, 0, 7};
  auto str = [](const std::string& s) { return written([&](cmdbuf_writer* w) { cmdbuf_put_string(w, s.c_str()); }); };
  // "abc" takes 1 + 2 + 4 = 7 bytes and the number 5, so those frames have a used length of 12.
  // Position 12 leaves nothing to read, 14 lies beyond it, and a used length of 5 ends inside the
  // string.
  struct Case {
    const char* what;
    Bytes buf;
    int want;
    std::string text;  // the string read; a number 7 behind it
  } cases[] = {
      {"63 characters whole", framed(str(s63) + k7), 0, s63},
      {"64 cut to 63, the next element in place", framed(str(s64) + k7), 0, std::string(63, 'b')},
      {"70 cut to 63, the next element in place", framed(str(s70) + k7), 0, std::string(63, 'c')},
      {"another type", framed(k7 + k7), -1, ""},
      {"a length beyond the used bytes", framed(str("abc") + k7, 0, 5), -1, ""},
      {"read position above the used length", framed(str("abc") + k7, 14), -1, ""},
      {"read position at the used length", framed(str("abc") + k7, 12), -1, ""},
      {"empty", framed({}), -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cmdbuf_reader r;
    ASSERT_TRUE(cmdbuf_reader_init(&r, c.buf.data(), u32(c.buf.size())));
    // Room for 63 characters and the NUL, which is why the 64-character string already loses one.
    char out[64];
    ASSERT_EQ(cmdbuf_get_string64(&r, out), c.want);
    if (c.want) continue;
    EXPECT_EQ(out, c.text);
    // Reading the number proves that a cut string is still skipped by its full length in the
    // buffer, not by the 63 characters copied out.
    u32 v = 0;
    EXPECT_EQ(cmdbuf_get_u32(&r, CMDBUF_T_U32, &v), 0);
    EXPECT_EQ(v, 7u);
  }
}

TEST(CmdbufRead, TheRecordsBytesBoundTheReader) {
  const Bytes b = framed({0, 0, 0, 0, 7});
  cmdbuf_reader r;
  // The frame is 8 bytes of words and 5 of elements. 7 bytes cannot hold the words, and 12 carry 4
  // element bytes where the used length says 5.
  EXPECT_FALSE(cmdbuf_reader_init(&r, b.data(), 7)) << "no room for the two words";
  EXPECT_FALSE(cmdbuf_reader_init(&r, b.data(), u32(b.size() - 1))) << "used length above the bytes carried";
  EXPECT_TRUE(cmdbuf_reader_init(&r, b.data(), u32(b.size())));
}

TEST(CmdbufRead, InPlaceStringsBlocksAndAddresses) {
  cmdbuf_reader r;
  // A string in place must carry its NUL.
  const Bytes good = framed({1, 0, 3, 'h', 'i', 0}), nonul = framed({1, 0, 2, 'h', 'i'}),
              zero = framed({1, 0, 0});
  const char* s = nullptr;
  ASSERT_TRUE(cmdbuf_reader_init(&r, good.data(), u32(good.size())));
  ASSERT_EQ(cmdbuf_get_string(&r, &s), 0);
  EXPECT_STREQ(s, "hi");
  // The position counts from the first element, not from the start of the frame: 1 type byte, 2
  // length bytes, 3 characters with the NUL.
  EXPECT_EQ(r.pos, 6u);
  // One string lacks its NUL and the other has length 0, so it has no room for one. Both must
  // fail, as the caller gets a pointer into the buffer and would read on past the element.
  for (const Bytes* b : {&nonul, &zero}) {
    ASSERT_TRUE(cmdbuf_reader_init(&r, b->data(), u32(b->size())));
    EXPECT_EQ(cmdbuf_get_string(&r, &s), -1);
  }
  // A zero-length block reads back as none.
  const Bytes blocks = framed({2, 0, 0, 2, 0, 1, 0xEE});
  // A non-null pointer and a non-zero length to start with, so the checks below show that an empty
  // block overwrites both.
  const u8* at = reinterpret_cast<const u8*>(1);
  u32 len = 9;
  ASSERT_TRUE(cmdbuf_reader_init(&r, blocks.data(), u32(blocks.size())));
  ASSERT_EQ(cmdbuf_get_block(&r, &at, &len), 0);
  EXPECT_EQ(at, nullptr);
  EXPECT_EQ(len, 0u);
  ASSERT_EQ(cmdbuf_get_block(&r, &at, &len), 0);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(at[0], 0xEE);
  // Addresses give their family; a short IPv6 one fails.
  const Bytes addrs = framed(Bytes{3, 192, 0, 2, 1, 6} + Bytes(kIp6, kIp6 + 16) + Bytes{6, 1, 2});
  cmdbuf_inaddr a;
  ASSERT_TRUE(cmdbuf_reader_init(&r, addrs.data(), u32(addrs.size())));
  ASSERT_EQ(cmdbuf_get_inaddr(&r, &a), 0);
  EXPECT_EQ(a.family, 2u);
  EXPECT_EQ(Bytes(a.addr, a.addr + 4), Bytes(kIp4, kIp4 + 4));
  ASSERT_EQ(cmdbuf_get_inaddr(&r, &a), 0);
  EXPECT_EQ(a.family, 10u);
  EXPECT_EQ(Bytes(a.addr, a.addr + 16), Bytes(kIp6, kIp6 + 16));
  // The last element claims to be an IPv6 address but has 2 of its 16 bytes left.
  EXPECT_EQ(cmdbuf_get_inaddr(&r, &a), -1);
}

}  // namespace
