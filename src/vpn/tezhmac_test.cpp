// HMAC against RFC 2202 and RFC 4231, the key-length edges of RFC 2104, and
// the restart and re-pad forms of the set-up.
#include "vpn/tezhmac.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vpn/crypto_testing.h"

namespace {

using namespace vpncrypt_test;

// Takes the MAC through the one-shot call and returns it as hex, so callers compare strings or
// prefixes of them. On the way it checks that a caller's buffer is the one returned and that the
// length is the digest's. The 64 bytes hold the longest digest used here, SHA-512.
std::string mac_of(const hash_environ* env, const std::vector<u8>& key, const std::vector<u8>& msg) {
  u8 out[64];
  int n = -1;
  EXPECT_EQ(tezhmac_HMAC(env, key.data(), int(key.size()), msg.data(), int(msg.size()), out, &n), out);
  EXPECT_EQ(n, env->digest_len);
  return hex(out, size_t(n));
}

TEST(TezhmacTest, RfcTestCases) {
  const auto k25 = [] {
    std::vector<u8> k;
    for (int i = 1; i <= 25; ++i) k.push_back(u8(i));
    return k;
  }();
  const auto trunc = bytes("Test With Truncation");
  // The long keys have to exceed the block of the digest in their row. 80 bytes do for MD5 and
  // SHA-1 with their 64-byte blocks; the SHA-384 and SHA-512 block is 128 bytes, so the SHA-2 rows
  // use 131, which also exceeds the 64 of SHA-256.
  const auto big1 = bytes("Test Using Larger Than Block-Size Key - Hash Key First");
  const auto big2 = bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
  const auto big3 = bytes(
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
      "hashed before being used by the HMAC algorithm.");
  const auto jefe = bytes("Jefe"), what = bytes("what do ya want for nothing?"), hi = bytes("Hi There");
  const struct {
    const hash_environ* (*env)();
    std::vector<u8> key, msg;
    const char* mac;  // a prefix where the case truncates
  } cases[] = {
      {MD5_Environ, rep(0x0b, 16), hi, "9294727a3638bb1c13f48ef8158bfc9d"},
      {MD5_Environ, jefe, what, "750c783e6ab0b503eaa86e310a5db738"},
      {MD5_Environ, rep(0xaa, 16), rep(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
      {MD5_Environ, k25, rep(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
      {MD5_Environ, rep(0x0c, 16), trunc, "56461ef2342edc00f9bab995"},
      {MD5_Environ, rep(0xaa, 80), big1, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {MD5_Environ, rep(0xaa, 80), big2, "6f630fad67cda0ee1fb1f562db3aa53e"},
      {SHA1_Environ, rep(0x0b, 20), hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {SHA1_Environ, jefe, what, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {SHA1_Environ, rep(0xaa, 20), rep(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {SHA1_Environ, k25, rep(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {SHA1_Environ, rep(0x0c, 20), trunc, "4c1a03424b55e07fe7f27be1"},
      {SHA1_Environ, rep(0xaa, 80), big1, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {SHA1_Environ, rep(0xaa, 80), big2, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {SHA256_Environ, rep(0x0b, 20), hi, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {SHA256_Environ, jefe, what, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {SHA256_Environ, rep(0xaa, 20), rep(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {SHA256_Environ, k25, rep(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {SHA256_Environ, rep(0x0c, 20), trunc, "a3b6167473100ee06e0c796c2955552b"},
      {SHA256_Environ, rep(0xaa, 131), big1, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {SHA256_Environ, rep(0xaa, 131), big3, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {SHA384_Environ, rep(0x0b, 20), hi,
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {SHA384_Environ, jefe, what,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {SHA384_Environ, rep(0xaa, 20), rep(0xdd, 50),
       "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27"},
      {SHA384_Environ, k25, rep(0xcd, 50),
       "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb"},
      {SHA384_Environ, rep(0x0c, 20), trunc, "3abf34c3503b2a23a46efc619baef897"},
      {SHA384_Environ, rep(0xaa, 131), big1,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
      {SHA384_Environ, rep(0xaa, 131), big3,
       "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e"},
      {SHA512_Environ, rep(0x0b, 20), hi,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
       "be9d914eeb61f1702e696c203a126854"},
      {SHA512_Environ, jefe, what,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
       "caeab1a34d4a6b4b636e070a38bce737"},
      {SHA512_Environ, rep(0xaa, 20), rep(0xdd, 50),
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807"
       "b946a337bee8942674278859e13292fb"},
      {SHA512_Environ, k25, rep(0xcd, 50),
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063"
       "a5f19741120c4f2de2adebeb10a298dd"},
      {SHA512_Environ, rep(0x0c, 20), trunc, "415fad6271580a531d4179bc891d87a6"},
      {SHA512_Environ, rep(0xaa, 131), big1,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
       "95e64f73f63f0aec8b915a985d786598"},
      {SHA512_Environ, rep(0xaa, 131), big3,
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15"
       "134676fb6de0446065c97440fa8c6a58"},
  };
  for (const auto& c : cases) {
    const std::string mac = mac_of(c.env(), c.key, c.msg);
    // Compares as many digits as the row gives: the truncated MD5 case holds 24, so the first 12
    // of its 16 bytes count. A full row leaves no tail unchecked, since mac_of has compared the
    // length with the digest's.
    EXPECT_EQ(mac.substr(0, strlen(c.mac)), c.mac) << "key of " << c.key.size() << ", message of " << c.msg.size();
  }
}

// A key of exactly the block length is used as it is; one byte more and it
// is digested first, so it MACs like its digest as the key.
TEST(TezhmacTest, KeyLengthEdges) {
  // SHA-256 has a 64-byte block and a 32-byte digest, so keylen tells the two stored forms apart:
  // 64 for a key kept as it is, 32 for one replaced by its digest.
  const auto env = SHA256_Environ();
  const auto msg = bytes("message");
  std::vector<u8> k64(64), k65(65);
  // Bytes 1 to 65, none of them zero, so that a leftover key byte can't be taken for padding; k64
  // is the same key without its last byte.
  for (size_t i = 0; i < k65.size(); ++i) k65[i] = u8(i + 1);
  std::copy(k65.begin(), k65.begin() + 64, k64.begin());
  hmac_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  tezhmac_HMAC_Init(&ctx, k64.data(), 64, env);
  EXPECT_EQ(ctx.keylen, 64);
  EXPECT_EQ(memcmp(ctx.key, k64.data(), 64), 0);
  EXPECT_TRUE(all_zero(ctx.key + 64, 64));
  // Keys the same context again: the earlier key left non-zero bytes at offsets 32 to 63, which
  // the set-up has to clear for the check of the 96 bytes behind the digest (128 - 32) to pass.
  tezhmac_HMAC_Init(&ctx, k65.data(), 65, env);
  EXPECT_EQ(ctx.keylen, 32);
  u8 d[32];
  sha256_ctx s;
  tezhmac_SHA256_Init(&s);
  tezhmac_SHA256_Update(&s, k65.data(), 65);
  tezhmac_SHA256_Final(d, &s);
  EXPECT_EQ(memcmp(ctx.key, d, 32), 0);
  EXPECT_TRUE(all_zero(ctx.key + 32, 96));
  EXPECT_EQ(mac_of(env, k65, msg), mac_of(env, std::vector<u8>(d, d + 32), msg));
  EXPECT_NE(mac_of(env, k64, msg), mac_of(env, std::vector<u8>(d, d + 32), msg));
  // A zero-length key is an all-zero key block, like a block of zeros.
  EXPECT_EQ(mac_of(env, {}, {}), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // An empty vector's data() may be null, so the one-shot call has to take a null key of length
  // zero as an empty key, although a null key with an environ means a re-pad for the set-up
  // function.
  EXPECT_EQ(mac_of(MD5_Environ(), {}, {}), "74e6f7298a9c2d168935f58c001bad88");
  EXPECT_EQ(mac_of(env, {}, msg), mac_of(env, rep(0, 64), msg));
}

// After a final, the restart (key and environ null) and the re-pad (environ
// only) both give what a fresh context with the same key gives.
TEST(TezhmacTest, RestartAndRepadEqualAFreshContext) {
  const auto key = bytes("a key of some length");
  // At 300 bytes the second message spans several blocks of every digest: 4 blocks and 44 bytes at
  // a block of 64, 2 blocks and 44 bytes at 128.
  const auto m1 = bytes("first message"), m2 = rep(0x42, 300);
  for (auto env : {MD5_Environ(), SHA1_Environ(), SHA256_Environ(), SHA384_Environ(), SHA512_Environ()}) {
    const std::string want = mac_of(env, key, m2);
    for (bool repad : {false, true}) {
      hmac_ctx ctx;
      memset(&ctx, 0x5a, sizeof ctx);  // set-up does not depend on what was there
      tezhmac_HMAC_Init(&ctx, key.data(), int(key.size()), env);
      tezhmac_HMAC_Update(&ctx, m1.data(), int(m1.size()));
      u8 out[64];
      int n = 0;
      tezhmac_HMAC_Final(&ctx, out, &n);
      EXPECT_EQ(hex(out, size_t(n)), mac_of(env, key, m1));
      // The final wipes the working state, but the keyed inner and outer states and the stored key
      // block must survive it: the two set-up forms below start from them without being given the
      // key again.
      EXPECT_TRUE(all_zero(&ctx.work.state, sizeof ctx.work.state));
      tezhmac_HMAC_Init(&ctx, nullptr, 0, repad ? env : nullptr);
      // Split as 100 and 200 bytes, so neither piece ends on a block boundary and the buffered
      // rest of the first must be joined with the second; the result still has to equal the
      // one-piece MAC.
      tezhmac_HMAC_Update(&ctx, m2.data(), 100);
      tezhmac_HMAC_Update(&ctx, m2.data() + 100, 200);
      tezhmac_HMAC_Final(&ctx, out, &n);
      EXPECT_EQ(hex(out, size_t(n)), want) << "re-pad " << repad;
      tezhmac_HMAC_Cleanup(&ctx);
      EXPECT_TRUE(all_zero(&ctx, sizeof ctx));
    }
  }
}

TEST(TezhmacTest, OneShotOutputAndBadInput) {
  const auto key = bytes("Jefe"), msg = bytes("what do ya want for nothing?");
  int n = 0;
  // With a null output the MAC lands in the static buffer. It is checked before the next one-shot
  // call, which overwrites it: after that call a shows the MD5 MAC.
  u8* a = tezhmac_HMAC(SHA1_Environ(), key.data(), 4, msg.data(), int(msg.size()), nullptr, &n);
  EXPECT_EQ(n, 20);
  EXPECT_EQ(hex(a, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  u8* b = tezhmac_HMAC(MD5_Environ(), key.data(), 4, msg.data(), int(msg.size()), nullptr, nullptr);
  EXPECT_EQ(a, b);  // the one static buffer
  EXPECT_EQ(hex(b, 16), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(tezhmac_HMAC_keylen(SHA384_Environ()), 48);
  // A negative key length keys nothing; a negative data length feeds nothing.
  hmac_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  tezhmac_HMAC_Init(&ctx, key.data(), -1, SHA1_Environ());
  EXPECT_EQ(ctx.env, nullptr);
  tezhmac_HMAC_Init(&ctx, key.data(), 4, SHA1_Environ());
  // The valid message follows in the same context: had the negative length changed the working
  // state, the MAC below would no longer be the RFC value.
  tezhmac_HMAC_Update(&ctx, msg.data(), -5);
  tezhmac_HMAC_Update(&ctx, msg.data(), int(msg.size()));
  // Exactly the SHA-1 length: the final writes the whole MAC, so the buffer must hold digest_len
  // bytes. The length pointer may be null.
  u8 out[20];
  tezhmac_HMAC_Final(&ctx, out, nullptr);
  EXPECT_EQ(hex(out, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // A null context is accepted by both calls; no value is compared, the test passes when they
  // return.
  tezhmac_HMAC_Init(nullptr, key.data(), 4, SHA1_Environ());
  tezhmac_HMAC_Final(nullptr, out, nullptr);
}

}  // namespace
