// HMAC-MD5 against the seven test cases of RFC 2202, keys shorter and
// longer than a block.
#include "vpn/hmac_md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Two lower-case digits per byte, high nibble first, so that a digest compares as text with the
// RFC's and a mismatch prints readably.
std::string hex(const u8* d, size_t n) {
  static const char* x = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += x[d[i] >> 4];
    out += x[d[i] & 15];
  }
  return out;
}

// Keys of 4 to 25 bytes are padded with zeros, while the two of 80 bytes exceed the 64-byte block
// and are hashed first. The last case also has 73 bytes of data, more than one block.
TEST(HmacMd5Test, Rfc2202Cases) {
  const struct {
    std::string key, data;
    const char* digest;
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17"
                   "\x18\x19", 25),
       std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& k : cases) {
    u8 d[16];
    hmac_md5(reinterpret_cast<const u8*>(k.key.data()), k.key.size(), k.data.data(), k.data.size(), d);
    // All 16 bytes are compared, in the truncation case too, since hmac_md5 has no shortened
    // output.
    EXPECT_EQ(hex(d, 16), k.digest) << k.data;
  }
}

}  // namespace
