// The digests against the examples of RFC 1321 and FIPS 180-4, fed whole and
// in pieces across the block edges, and what each final leaves in its record.
#include "vpn/hash.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vpn/crypto_testing.h"

namespace {

using namespace vpncrypt_test;

// Feeds msg `repeat` times, cutting each pass into calls of at most `piece` bytes, and returns the
// digest as hex. The cuts start afresh with each pass. `piece` must be above zero, or the inner
// loop would not advance; an empty msg makes no update call at all.
std::string digest_of(const hash_environ* env, const std::vector<u8>& msg, size_t repeat, size_t piece) {
  hash_ctx ctx;
  HASH_Init(&ctx, env);
  for (size_t r = 0; r < repeat; ++r)
    for (size_t i = 0; i < msg.size(); i += piece) HASH_Update(&ctx, msg.data() + i, int(std::min(piece, msg.size() - i)));
  // 64 bytes hold the longest digest, SHA-512's. n starts at -1 so that a length the final forgot
  // to write fails the check below.
  u8 d[64];
  int n = -1;
  HASH_Final(&ctx, d, &n);
  EXPECT_EQ(n, env->digest_len);
  return hex(d, size_t(n));
}

// 56 bytes: with the pad byte and the 8-byte length that makes 65, one more than a 64-byte block,
// so the padding spills into a second block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The same edge for 128-byte blocks: 112 bytes, a pad byte and a 16-byte length make 129.
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

TEST(HashTest, PublishedExamplesWholeAndInPieces) {
  const struct {
    const hash_environ* (*env)();
    std::string msg;
    size_t repeat;
    const char* digest;
  } cases[] = {
      {SHA1_Environ, "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {SHA1_Environ, k448, 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {SHA1_Environ, "aaaaaaaaaa", 100000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {SHA256_Environ, "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {SHA256_Environ, k448, 1, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {SHA256_Environ, "aaaaaaaaaa", 100000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {SHA384_Environ, "abc", 1,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {SHA384_Environ, k896, 1,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {SHA384_Environ, "aaaaaaaaaa", 100000,
       "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
      {SHA512_Environ, "abc", 1,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
      {SHA512_Environ, k896, 1,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
       "c7d329eeb6dd26545e96e55b874be909"},
      {SHA512_Environ, "aaaaaaaaaa", 100000,
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31b"
       "eb009c5c2c49aa2e4eadb217ad8cc09b"},
      {MD5_Environ, "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
      {MD5_Environ, "1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    const auto msg = bytes(c.msg);
    // A piece one longer than the message passes it in a single call, and is still 1 for the empty
    // MD5 message, where a piece of 0 would be no valid step.
    EXPECT_EQ(digest_of(c.env(), msg, c.repeat, msg.size() + 1), c.digest) << c.msg << " x" << c.repeat;
    // Repeated messages, such as 10 bytes fed 100000 times, are already split at each repeat and
    // would cost too much at every piece size.
    if (c.repeat > 1) continue;
    // Pieces around both block lengths: 55/56 is where the length no longer
    // fits beside the pad in a 64-byte block.
    for (size_t piece : {1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129})
      EXPECT_EQ(digest_of(c.env(), msg, 1, piece), c.digest) << c.msg << " in pieces of " << piece;
  }
}

// Pieces straddling the edges of a message long enough to cross several
// blocks, against the same message in one call.
TEST(HashTest, PiecesAcrossBlockEdgesEqualOneCall) {
  // 1000 bytes are 15 blocks of 64 with 40 left over, or 7 blocks of 128 with 104 left over, so
  // both block sizes end on a partly filled buffer.
  std::vector<u8> msg(1000);
  // The step of 7 is odd, so the bytes repeat only after 256; neighbouring blocks differ and a
  // block taken twice or out of order changes the digest.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = u8(i * 7 + 3);
  for (auto env : {MD5_Environ(), SHA1_Environ(), SHA256_Environ(), SHA384_Environ(), SHA512_Environ()}) {
    const std::string whole = digest_of(env, msg, 1, msg.size());
    // The expected value comes from the same code, so this checks the buffering between calls; the
    // published examples above check the algorithm itself.
    for (size_t piece : {1, 55, 56, 63, 64, 65, 127, 129}) EXPECT_EQ(digest_of(env, msg, 1, piece), whole);
  }
}

TEST(HashTest, EnvironFields) {
  const struct {
    const hash_environ* env;
    int digest, block, key;
    size_t ctx_size;
  } cases[] = {
      {MD5_Environ(), 16, 64, 16, sizeof(md5_ctx)},        {SHA1_Environ(), 20, 64, 20, sizeof(sha1_ctx)},
      {SHA256_Environ(), 32, 64, 32, sizeof(sha256_ctx)},  {SHA384_Environ(), 48, 128, 48, sizeof(sha512_ctx)},
      {SHA512_Environ(), 64, 128, 64, sizeof(sha512_ctx)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.env->digest_len, c.digest);
    EXPECT_EQ(c.env->block_len, c.block);
    EXPECT_EQ(c.env->key_len, c.key);
    EXPECT_EQ(size_t(c.env->ctx_size), c.ctx_size);
  }
  // The SHA-512 record holds 64-bit words, so the state area must start on a multiple of 8 inside
  // the context.
  EXPECT_EQ(offsetof(hash_ctx, state) % 8, 0u);
  EXPECT_EQ(offsetof(md5_ctx, state), 8u);  // the two count words come first
  EXPECT_EQ(offsetof(sha1_ctx, count), 20u);
}

// MD5Final leaves the record (the callers restart with MD5Init); SHA1Final
// wipes it.
TEST(HashTest, FinalsLeaveOrWipeTheirRecords) {
  md5_ctx m;
  MD5Init(&m);
  MD5Update(&m, "abc", 3);
  u8 d[20];
  MD5Final(d, &m);
  EXPECT_EQ(hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
  // The count takes in the padding too: 3 message bytes, 53 of pad and 8 of length are 64 bytes,
  // or 512 bits.
  EXPECT_EQ(m.bits[0], 512u);  // 3 bytes, pad and length: one block
  EXPECT_EQ(m.bits[1], 0u);
  // The digest starts with bytes 90 01 50 98, which read lowest byte first give this word.
  EXPECT_EQ(m.state[0], u32(0x98500190));  // the digest's first word, little-endian
  EXPECT_EQ(m.buffer[0], 'a');
  sha1_ctx s;
  SHA1Init(&s);
  SHA1Update(&s, "abc", 3);
  SHA1Final(d, &s);
  EXPECT_EQ(hex(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_TRUE(all_zero(&s, sizeof s));
}

TEST(HashTest, Sha2EmptyUpdateAndNullDigest) {
  sha256_ctx a;
  tezhmac_SHA256_Init(&a);
  tezhmac_SHA256_Update(&a, "abc", 3);
  // A copy of the whole record, so the byte comparison also catches a moved counter or a touched
  // buffer, not just a changed digest.
  sha256_ctx before = a;
  tezhmac_SHA256_Update(&a, "xyz", 0);
  tezhmac_SHA256_Update(&a, "xyz", -1);
  EXPECT_EQ(memcmp(&a, &before, sizeof a), 0);
  // A null digest pointer means no output, but the record still has to be wiped.
  tezhmac_SHA256_Final(nullptr, &a);
  EXPECT_TRUE(all_zero(&a, sizeof a));
  sha512_ctx b;
  tezhmac_SHA384_Init(&b);
  tezhmac_SHA384_Update(&b, "abc", 3);
  tezhmac_SHA384_Final(nullptr, &b);
  EXPECT_TRUE(all_zero(&b, sizeof b));
  // Null records are ignored.
  tezhmac_SHA256_Init(nullptr);
  // These calls have no result to compare; the test passes when none of them touches the null
  // record.
  tezhmac_SHA512_Update(nullptr, "abc", 3);
  tezhmac_SHA512_Final(nullptr, nullptr);
}

TEST(HashTest, HashFinalWithoutLengthStillWritesAndClears) {
  hash_ctx ctx;
  HASH_Init(&ctx, SHA256_Environ());
  HASH_Update(&ctx, "abc", 3);
  u8 d[32];
  HASH_Final(&ctx, d, nullptr);
  EXPECT_EQ(hex(d, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(all_zero(&ctx.state, sizeof ctx.state));
  // Each environ is one static object, so comparing addresses is enough. It survives the wipe
  // because it lies outside the state area.
  EXPECT_EQ(ctx.env, SHA256_Environ());
}

TEST(HashTest, EndAndDataGiveHexText) {
  // Room for SHA-512's 128 hex digits and a NUL. The fill with 'x' makes a missing terminator show
  // up in the string comparison.
  char text[129];
  memset(text, 'x', sizeof text);
  char* end = tezhmac_SHA256_Data("abc", 3, text);
  // The returned pointer stands on the NUL, two characters for each of the 32 digest bytes.
  EXPECT_EQ(end, text + 64);
  EXPECT_STREQ(text, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  end = tezhmac_SHA384_Data("abc", 3, text);
  EXPECT_EQ(end, text + 96);
  EXPECT_EQ(std::string(text).substr(0, 8), "cb00753f");
  EXPECT_EQ(tezhmac_SHA512_Data("abc", 3, text), text + 128);
  EXPECT_EQ(std::string(text).substr(120), "a54ca49f");
  sha512_ctx c;
  tezhmac_SHA512_Init(&c);
  tezhmac_SHA512_Update(&c, "abc", 3);
  // Without a text buffer the call returns null, yet it must still clear the record.
  EXPECT_EQ(tezhmac_SHA512_End(&c, nullptr), nullptr);
  EXPECT_TRUE(all_zero(&c, sizeof c));
  // A zero byte must give two digits, and 0xaf and 0x5c would show swapped nibbles.
  const u8 b[3] = {0x00, 0xaf, 0x5c};
  HASH_Hash2Hex(b, text, 3);
  EXPECT_STREQ(text, "00af5c");
}

}  // namespace
