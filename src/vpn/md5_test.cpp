// MD5 against the test suite of RFC 1321, whole and fed in pieces.
#include "vpn/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// The piece size must be at least 1, or the loop would not advance. The last piece is cut to what
// is left, and an empty text makes no MD5Update call, so that digest comes from MD5Final's padding
// alone.
std::string md5hex(const std::string& s, size_t piece) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  for (size_t i = 0; i < s.size(); i += piece) MD5Update(&ctx, s.data() + i, std::min(piece, s.size() - i));
  u8 d[16];
  MD5Final(d, &ctx);
  static const char* x = "0123456789abcdef";
  std::string out;
  for (u8 c : d) {
    // High half of the byte first, as the expected strings are written.
    out += x[c >> 4];
    out += x[c & 15];
  }
  return out;
}

TEST(Md5Test, Rfc1321Suite) {
  const struct {
    std::string in;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The 80-digit text fed in pieces of 63 arrives as 63 and 17 bytes: the second completes a block
  // and leaves 16 bytes buffered.
  for (const auto& c : cases) {
    // Whole, and in pieces that cross the 64-byte blocks unevenly.
    for (size_t piece : {size_t(1000), size_t(1), size_t(7), size_t(63)})
      EXPECT_EQ(md5hex(c.in, piece), c.digest) << '"' << c.in << "\" in pieces of " << piece;
  }
}

}  // namespace
