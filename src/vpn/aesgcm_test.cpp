// The AES-128-GCM decryption against McGrew and Viega's published GCM cases 1
// to 4, and with one bit flipped in the tag, the IV or the additional data.
#include "vpn/aesgcm.h"

#include <gtest/gtest.h>

#include "vpn/crypto_testing.h"

namespace {

using namespace vpncrypt_test;

// All fields are hex text, turned into bytes by the test; the tag is kept apart from the
// ciphertext.
struct GcmCase {
  std::string key, iv, aad, pt, ct, tag;
};

const char kP3[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
    "57ba637b391aafd255";
const char kC3[] =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
    "973d58e091473f5985";
// The last case cuts the shared texts to 120 hex digits, 60 bytes, so its final block holds only
// 12 bytes and the partial-block path is covered.
const GcmCase kCases[] = {
    {"00000000000000000000000000000000", "000000000000000000000000", "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"00000000000000000000000000000000", "000000000000000000000000", "", "00000000000000000000000000000000",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "", kP3, kC3, "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     std::string(kP3).substr(0, 120), std::string(kC3).substr(0, 120),
     "5bc94fbc3221a5db94fae95ae7121a47"},
};

int decrypt(const std::vector<u8>& key, const std::vector<u8>& iv, const std::vector<u8>& tag,
            const std::vector<u8>& aad, const std::vector<u8>& ct, std::vector<u8>* pt) {
  // The 0xee fill makes output that was never written differ from the expected plaintext.
  pt->assign(ct.size(), 0xee);
  return qeskaesgcm_128_aead_auth_decrypt(key.data(), iv.data(), tag.data(), aad.data(), int(aad.size()), ct.data(),
                                          int(ct.size()), pt->data());
}

TEST(AesGcmTest, SpecificationCasesAndTampering) {
  for (const auto& c : kCases) {
    const auto key = unhex(c.key), iv = unhex(c.iv), aad = unhex(c.aad), ct = unhex(c.ct), tag = unhex(c.tag);
    std::vector<u8> pt;
    EXPECT_EQ(decrypt(key, iv, tag, aad, ct, &pt), 0) << c.tag;
    EXPECT_EQ(hex(pt), c.pt);
    // One bit flipped in place at a time: the tag, the IV, the additional data.
    std::vector<u8> flip[3] = {tag, iv, aad};
    // These are byte positions: the last byte of the tag, the first of the IV and the last of the
    // additional data, 19 for the 20 bytes of the last case.
    const size_t bit_at[3] = {15, 0, aad.empty() ? 0 : aad.size() - 1};
    for (int what = 0; what < 3; ++what) {
      // Cases without additional data have no byte to flip there.
      if (flip[what].empty()) continue;
      flip[what][bit_at[what]] ^= 0x10;
      pt.assign(ct.size(), 0xee);
      EXPECT_EQ(qeskaesgcm_128_aead_auth_decrypt(key.data(), flip[1].data(), flip[0].data(), flip[2].data(),
                                                 int(aad.size()), ct.data(), int(ct.size()), pt.data()),
                -18)
          << c.tag << " flip " << what;
      // Refilled with 0xee just before, so zeros here prove that the failed call wiped the buffer.
      EXPECT_TRUE(all_zero(pt.data(), pt.size())) << c.tag << " flip " << what;
      // The same XOR restores the byte, so the next round differs from the good input in one place
      // only.
      flip[what][bit_at[what]] ^= 0x10;
    }
  }
  // A negative length is bad input and writes nothing.
  const auto z = rep(0, 16);
  u8 out[16] = {0xee};
  // The null additional data is allowed at length 0, which leaves the -1 as the only cause. It
  // must be caught before the cast to size_t makes it a huge length.
  EXPECT_EQ(qeskaesgcm_128_aead_auth_decrypt(z.data(), z.data(), z.data(), nullptr, 0, z.data(), -1, out), -20);
  EXPECT_EQ(out[0], 0xee);
}

}  // namespace
