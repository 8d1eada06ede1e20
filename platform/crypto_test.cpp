/*
 * Checks the transforms against fixed vectors, and checks which names, key lengths and tag lengths
 * are refused. Most tests loop over a table of rows, with hex, text and seq_bytes turning literals
 * into byte vectors. A row allocates one transform and uses it for several calls, so a call that
 * disturbed the stored key or left state behind would spoil the next result.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/errno.h"
#include "platform/testing/kernel_test.h"

namespace {

// Adds nothing to KernelTest; it gives the tests below their suite name.
class CryptoTest : public platform::testing::KernelTest {};

// Turns each pair of hex digits into one byte. The i + 1 bound drops an odd last digit, and
// std::stoi throws when a pair does not start with a hex digit.
std::vector<u8> hex(const std::string& s) {
  std::vector<u8> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(u8(std::stoi(s.substr(i, 2), nullptr, 16)));
  return v;
}
// Leaves out the terminating zero, so "Single block msg" gives exactly 16 bytes, one AES block.
std::vector<u8> text(const char* s) { return std::vector<u8>(s, s + strlen(s)); }
// Counts upward, so seq_bytes(0xa0, 64) gives 0xa0 to 0xdf; the cast would wrap values past 0xff.
std::vector<u8> seq_bytes(int from, int n) {
  std::vector<u8> v;
  for (int i = 0; i < n; ++i) v.push_back(u8(from + i));
  return v;
}

TEST_F(CryptoTest, CbcAesPublishedCasesBothWays) {
  struct Case {
    const char* key;
    const char* iv;
    std::vector<u8> plain;
    const char* cipher;
  };
  // The plaintexts are 1, 2, 3 and 4 blocks long, so the rows after the first also check the
  // chaining between blocks.
  const Case cases[] = {
      {"06a9214036b8a15b512e03d534120006", "3dafba429d9eb430b422da802c9fac41", text("Single block msg"),
       "e353779c1079aeb82708942dbe77181a"},
      {"c286696d887c9aa0611bbb3e2025a45a", "562e17996d093d28ddb3ba695a2e6f58", seq_bytes(0, 32),
       "d296cd94c2cccf8a3a863028b5e1dc0a7586602d253cfff91b8266bea6d61ab1"},
      {"6c3ea0477630ce21a2ce334aa746c2cd", "c782dc4c098c66cbd9cd27d825682c81",
       text("This is a 48-byte message (exactly 3 AES blocks)"),
       "d0a02b3836451753d493665d33f0e8862dea54cdb293abc7506939276772f8d5021c19216bad525c8579695d83ba2684"},
      {"56e47a38c5598974bc46903dba290349", "8ce82eefbea0da3c44699ed7db51b7d9", seq_bytes(0xa0, 64),
       "c30e32ffedc0774e6aff6af0869f71aa0f3af07a9a31a9c684db207eb0ef8e4e"
       "35907aa632c3ffdf868bb7b29d3d46ad83ce9f9a102ee99d49a53e87f4c3da55"},
  };
  for (const auto& c : cases) {
    const auto key = hex(c.key), iv = hex(c.iv);
    // The bit count is fixed because every key in the table is 32 hex digits, 16 bytes.
    crypto_skcipher* t = crypto_alloc_skcipher("cbc(aes)", key.data(), 128);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(crypto_skcipher_blocksize(t), 16u);
    EXPECT_EQ(crypto_skcipher_ivsize(t), 16u);
    // Encryption overwrites its buffer, so it works on a copy and c.plain stays available for the
    // comparison after decryption.
    auto buf = c.plain;
    ASSERT_EQ(crypto_skcipher_encrypt(t, iv.data(), buf.data(), unsigned(buf.size())), 0);
    EXPECT_EQ(buf, hex(c.cipher)) << c.key;
    // Passing the same iv again works because encryption leaves the caller's IV unchanged.
    ASSERT_EQ(crypto_skcipher_decrypt(t, iv.data(), buf.data(), unsigned(buf.size())), 0);
    EXPECT_EQ(buf, c.plain);
    // One byte short of a block. The buffer itself is longer, so the length argument alone causes
    // the refusal.
    EXPECT_EQ(crypto_skcipher_encrypt(t, iv.data(), buf.data(), 15), -EINVAL);
    crypto_free_skcipher(t);
  }
}

TEST_F(CryptoTest, NamesAndKeyLengthsRefused) {
  // 64 bytes cover the longest key used below, 288 bits or 36 bytes.
  const u8 key[64] = {};
  struct Row {
    const char* name;
    unsigned bits;
    bool ok;
  };
  // 160 bits are whole bytes but no AES key size, and the trailing space in the last name shows
  // that names must match exactly.
  const Row rows[] = {{"cbc(aes)", 128, true},       {"cbc(aes)", 256, true},        {"cbc(aes)", 160, false},
                      {"cbc(des)", 64, true},        {"cbc(des)", 128, false},       {"cbc(des3_ede)", 192, true},
                      {"cbc(des3_ede)", 128, false}, {"ecb(cipher_null)", 0, true},  {"ecb(cipher_null)", 8, false},
                      {"cbc(blowfish)", 128, false}, {"cbc(aes) ", 128, false}};
  for (const auto& r : rows) {
    crypto_skcipher* t = crypto_alloc_skcipher(r.name, key, r.bits);
    EXPECT_EQ(t != nullptr, r.ok) << r.name << " " << r.bits;
    // Refused rows pass null here, which the free call accepts.
    crypto_free_skcipher(t);
  }
  EXPECT_EQ(crypto_alloc_hmac("hmac(sha3)", key, 160, 12), nullptr);
  EXPECT_EQ(crypto_alloc_hmac("hmac(sha1)", key, 160, 21), nullptr);  // beyond the digest
  struct AeadRow {
    const char* name;
    unsigned bits, icv;
    bool ok;
  };
  // The bit count includes the salt: 288 is AES-256 plus 4 bytes, 152 is AES-128 plus 3. Under GCM
  // 128 leaves 96 bits for AES, and under CCM 160 leaves 136, so both are refused. The row with 32
  // fails on its tag length.
  const AeadRow arows[] = {{"rfc4106(gcm(aes))", 160, 128, true}, {"rfc4106(gcm(aes))", 288, 64, true},
                           {"rfc4106(gcm(aes))", 128, 128, false}, {"rfc4106(gcm(aes))", 160, 32, false},
                           {"rfc4309(ccm(aes))", 152, 96, true},   {"rfc4309(ccm(aes))", 160, 96, false},
                           {"gcm(aes)", 160, 128, false}};
  for (const auto& r : arows) {
    crypto_aead* t = crypto_alloc_aead(r.name, key, r.bits, r.icv);
    EXPECT_EQ(t != nullptr, r.ok) << r.name << " " << r.bits << " " << r.icv;
    crypto_free_aead(t);
  }
}

TEST_F(CryptoTest, TruncatedHmacsOfThePrfCase) {
  // Key 0x0b x 20, "Hi There": each SHA-2 MAC cut to half its digest, MD5
  // and SHA-1 to 96 bits as ESP carries them.
  const std::vector<u8> key(20, 0x0b);
  const auto data = text("Hi There");
  struct Row {
    const char* name;
    unsigned trunc;
    const char* mac;
  };
  const Row rows[] = {
      {"hmac(sha256)", 16, "b0344c61d8db38535ca8afceaf0bf12b"},
      {"hmac(sha384)", 24, "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec6"},
      {"hmac(sha512)", 32, "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"},
      {"hmac(sha1)", 12, "b617318655057264e28bc0b6"},
  };
  for (const auto& r : rows) {
    crypto_shash* t = crypto_alloc_hmac(r.name, key.data(), 160, r.trunc);
    ASSERT_NE(t, nullptr) << r.name;
    EXPECT_EQ(crypto_shash_digestsize(t), r.trunc);
    // The four spare 0xee bytes are a guard: with a truncation of 16, out[16] must survive
    // although the full SHA-256 digest has 32 bytes.
    std::vector<u8> out(r.trunc + 4, 0xee);
    ASSERT_EQ(crypto_shash_digest(t, data.data(), unsigned(data.size()), out.data()), 0);
    EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + r.trunc), hex(r.mac)) << r.name;
    EXPECT_EQ(out[r.trunc], 0xee);  // nothing beyond the truncation
    // Keyed once, the next message starts afresh.
    ASSERT_EQ(crypto_shash_digest(t, data.data(), unsigned(data.size()), out.data()), 0);
    EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + r.trunc), hex(r.mac)) << r.name;
    crypto_free_shash(t);
  }
  // MD5's case 1 of the same key length family: key 0x0b x 16.
  const std::vector<u8> k16(16, 0x0b);
  // Stands outside the table because this key is 16 bytes, while the loop passes the 20-byte key
  // and 160 bits for every row.
  crypto_shash* t = crypto_alloc_hmac("hmac(md5)", k16.data(), 128, 12);
  ASSERT_NE(t, nullptr);
  u8 out[12];
  crypto_shash_digest(t, data.data(), unsigned(data.size()), out);
  EXPECT_EQ(std::vector<u8>(out, out + 12), hex("9294727a3638bb1c13f48ef8"));
  crypto_free_shash(t);
}

// Each row is encrypted, compared, decrypted again and then tampered with, all on one transform.
TEST_F(CryptoTest, AeadRowsWithSaltAtTheKeysTail) {
  // The published GCM test cases 2-4 (salt and IV split from the 12-byte IV);
  // the CCM rows and the AES-256-GCM row were written by
  // python3-cryptography's AESCCM and AESGCM.
  const char* p3 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b391aafd255";
  const char* c3 =
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
      "3d58e091473f5985";
  struct Row {
    const char* name;
    std::string key;  // with its salt
    const char* iv;
    const char* aad;
    std::string plain;
    std::string out;  // ciphertext and tag
    unsigned icv_bits;
  };
  // The three CCM rows differ only in tag length. Their ciphertext is the same 36 bytes, yet no
  // tag is a prefix of another, because CCM feeds the tag length into the MAC. The third GCM row
  // takes 120 hex digits, 60 bytes, so its plaintext ends in a partial block.
  const Row rows[] = {
      {"rfc4106(gcm(aes))", std::string(32, '0') + "00000000", "0000000000000000", "", std::string(32, '0'),
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf", 128},
      {"rfc4106(gcm(aes))", "feffe9928665731c6d6a8f9467308308cafebabe", "facedbaddecaf888", "", p3,
       std::string(c3) + "4d5c2af327cd64a62cf35abd2ba6fab4", 128},
      {"rfc4106(gcm(aes))", "feffe9928665731c6d6a8f9467308308cafebabe", "facedbaddecaf888",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2", std::string(p3, 120),
       std::string(c3, 120) + "5bc94fbc3221a5db94fae95ae7121a47", 128},
      {"rfc4106(gcm(aes))", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fdeadbeef",
       "0001020304050607", "0000430100000005", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223",
       "e716e4c76e508a6df0d48cf46a2880a9703a4708747d1374c74c6aef4773fabab60f4416138b61d902a26d7d6d6b1c481ca00ff6",
       128},
      {"rfc4309(ccm(aes))", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfa0a1a2", "0001020304050607", "0000430100000005",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223",
       "ca5acefa373102754bf989fd64979c2c3d43ccf6c8c36618d57b2382b15d27faeae23f91ec48ddf33d03a345", 64},
      {"rfc4309(ccm(aes))", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfa0a1a2", "0001020304050607", "0000430100000005",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223",
       "ca5acefa373102754bf989fd64979c2c3d43ccf6c8c36618d57b2382b15d27faeae23f9137da36a26dc1eb3c1e7be5e5", 96},
      {"rfc4309(ccm(aes))", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfa0a1a2", "0001020304050607", "0000430100000005",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223",
       "ca5acefa373102754bf989fd64979c2c3d43ccf6c8c36618d57b2382b15d27faeae23f91b752745e6f4b95a24bbbd0e5a1dd28f0",
       128},
  };
  for (const auto& r : rows) {
    const auto key = hex(r.key), iv = hex(r.iv), aad = hex(r.aad), plain = hex(r.plain), out = hex(r.out);
    crypto_aead* t = crypto_alloc_aead(r.name, key.data(), unsigned(key.size() * 8), r.icv_bits);
    ASSERT_NE(t, nullptr) << r.name << " " << r.key;
    const unsigned icv = r.icv_bits / 8;
    ASSERT_EQ(crypto_aead_authsize(t), icv);
    auto buf = plain;
    std::vector<u8> tag(icv);
    ASSERT_EQ(crypto_aead_encrypt(t, iv.data(), aad.data(), unsigned(aad.size()), buf.data(), unsigned(buf.size()),
                                  tag.data()),
              0);
    // Joining the tag to the ciphertext gives the layout of out. The resize below cuts it off
    // again and leaves the ciphertext to decrypt.
    buf.insert(buf.end(), tag.begin(), tag.end());
    EXPECT_EQ(buf, out) << r.name << " " << r.key;
    buf.resize(plain.size());
    EXPECT_EQ(crypto_aead_decrypt(t, iv.data(), aad.data(), unsigned(aad.size()), buf.data(), unsigned(buf.size()),
                                  tag.data()),
              0);
    EXPECT_EQ(buf, plain);
    // Any flipped bit of tag, IV or additional data fails the tag.
    auto ct = std::vector<u8>(out.begin(), out.begin() + long(plain.size()));
    // The flipped bit is restored after the call, so that the next failure comes from the IV
    // alone.
    tag[0] ^= 1;
    EXPECT_EQ(crypto_aead_decrypt(t, iv.data(), aad.data(), unsigned(aad.size()), ct.data(), unsigned(ct.size()),
                                  tag.data()),
              -EBADMSG);
    tag[0] ^= 1;
    auto iv2 = iv;
    iv2[7] ^= 0x80;
    // Refilled because the failed decryption above worked in place and may have overwritten ct.
    ct.assign(out.begin(), out.begin() + long(plain.size()));
    EXPECT_EQ(crypto_aead_decrypt(t, iv2.data(), aad.data(), unsigned(aad.size()), ct.data(), unsigned(ct.size()),
                                  tag.data()),
              -EBADMSG);
    crypto_free_aead(t);
  }
}

// The one difference sits in the last byte: comparing 16 bytes finds it, while comparing 15 stops
// just short of it.
TEST_F(CryptoTest, MemneqOverTheFullLength) {
  u8 a[16] = {}, b[16] = {};
  EXPECT_FALSE(crypto_memneq(a, b, 16));
  b[15] = 1;
  EXPECT_TRUE(crypto_memneq(a, b, 16));
  EXPECT_FALSE(crypto_memneq(a, b, 15));
}

}  // namespace
