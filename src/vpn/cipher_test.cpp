// The cipher layer against FIPS 197, SP 800-38A, FIPS 81 and SP 800-67, its
// buffering and padding, and the Rijndael and DES key interfaces' codes.
#include "vpn/cipher.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vpn/crypto_testing.h"

namespace {

using namespace vpncrypt_test;

// Four whole 16-byte blocks, so an AES environ adds a complete block of padding to it, and each
// block is checked in its own place in the chain.
const auto kSpPlain = unhex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const auto kSpIv = unhex("000102030405060708090a0b0c0d0e0f");

// Runs a whole message through a fresh context in pieces of `piece`.
bool run(const cipher_environ* env, const std::vector<u8>& key, const std::vector<u8>& iv, int enc,
         const std::vector<u8>& in, size_t piece, std::vector<u8>* out) {
  // CIPHER_Init falls back on the environ and direction already in the context, so the context is
  // zeroed first. Stack garbage there could be taken for an environ pointer.
  cipher_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  // An empty vector is passed as a null pointer, which is how the null cipher gets no key at all.
  if (!CIPHER_Init(&ctx, env, key.empty() ? nullptr : key.data(), iv.empty() ? nullptr : iv.data(), enc)) return false;
  // The 32 spare bytes cover the extra block that CIPHER_Update and CIPHER_Final may need beyond
  // the input, 16 bytes at most here. The 0xee filler makes bytes that were counted but never
  // written show up in the comparisons.
  out->assign(in.size() + 32, 0xee);
  int total = 0;
  // piece must be above zero or the loop never advances. The last piece is cut to what remains: 77
  // bytes in pieces of 16 make four full calls and one of 13.
  for (size_t i = 0; i < in.size(); i += piece) {
    int n = -1;
    const int len = int(std::min(piece, in.size() - i));
    if (!CIPHER_Update(&ctx, out->data() + total, &n, in.data() + i, len)) return false;
    total += n;
  }
  // The final writes right after the bytes the updates produced, so out holds the message without
  // gaps. Its result alone decides the return value, which is how a padding failure reaches the
  // test.
  int n = -1;
  const bool ok = CIPHER_Final(&ctx, out->data() + total, &n);
  total += n;
  out->resize(size_t(total));
  return ok;
}

TEST(RijndaelTest, Fips197Examples) {
  const auto pt = unhex("00112233445566778899aabbccddeeff");
  const struct {
    int bits;
    const char* ct;
  } cases[] = {{128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {256, "8ea2b7ca516745bfeafc49904b496089"}};
  for (const auto& c : cases) {
    u8 key[32];
    // The keys of the three examples are the bytes 00, 01, 02 and so on. One 32-byte array serves
    // all sizes, since makeKey is told the size in bits: 128 bits end at byte 0f, 256 at 1f.
    for (int i = 0; i < 32; ++i) key[i] = u8(i);
    rijndael_key ek, dk;
    rijndael_cipher ci;
    ASSERT_EQ(rijndael_makeKey(&ek, RIJNDAEL_DIR_ENCRYPT, c.bits, key), 0);
    ASSERT_EQ(rijndael_makeKey(&dk, RIJNDAEL_DIR_DECRYPT, c.bits, key), 0);
    // The round count grows with the key: 128 / 32 + 6 is 10, 192 gives 12 and 256 gives 14.
    EXPECT_EQ(ek.rounds, c.bits / 32 + 6);
    ASSERT_EQ(rijndael_cipherInit(&ci, RIJNDAEL_MODE_ECB, nullptr), 1);
    u8 out[16], back[16];
    // Lengths go in and come back in bits, so 128 is one block, not 128 bytes. The result is the
    // number of bits processed.
    EXPECT_EQ(rijndael_blockEncrypt(&ci, &ek, pt.data(), 128, out), 128);
    EXPECT_EQ(hex(out, 16), c.ct);
    EXPECT_EQ(rijndael_blockDecrypt(&ci, &dk, out, 128, back), 128);
    EXPECT_EQ(hex(back, 16), hex(pt));
  }
}

// SP 800-38A F.1 (ECB) and F.2 (CBC), each key size, both ways: CBC and the
// 128-bit ECB through the environs, the other ECB sizes through Rijndael.
TEST(CipherTest, Sp80038aExamples) {
  // The expected texts cover only the four data blocks. The padding block that the cipher layer
  // adds is not part of the published examples.
  const struct {
    const char* key;
    const cipher_environ* cbc;
    const char* ecb_ct;
    const char* cbc_ct;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", AES128_Environ(),
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8"
       "ad3f8223207104725dd4",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681f"
       "ac09120eca307586e1a7"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", AES192_Environ(),
       "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eefef7afd2270e2e60adce0ba2face6444e9a4b41ba738d"
       "6c72fb16691603c18e0e",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3df102e008b0e2798859"
       "8881d920a9e64f5615cd"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", AES256_Environ(),
       "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9"
       "f3ff067d8d8f9e24ecc7",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39b"
       "e9fcda6c19078c6a9d1b"},
  };
  for (const auto& c : cases) {
    const auto key = unhex(c.key);
    const int bits = int(key.size()) * 8;
    // Only the 128-bit key has an ECB environ, so for the other sizes the second tuple carries
    // null and is skipped. ECB is handed the same IV, and its expected text shows that the IV has
    // no influence.
    for (auto [env, ct_hex, iv] : {std::tuple{c.cbc, c.cbc_ct, kSpIv},
                                   std::tuple{bits == 128 ? AES128_ECB_Environ() : nullptr, c.ecb_ct, kSpIv}}) {
      if (!env) continue;
      std::vector<u8> ct, back;
      ASSERT_TRUE(run(env, key, iv, 1, kSpPlain, kSpPlain.size(), &ct));
      ASSERT_EQ(ct.size(), 80u);  // and a whole block of padding
      // 128 hex digits are the 64 data bytes; the remaining 16 bytes are the padding block, which
      // is verified only by the decryption below.
      EXPECT_EQ(hex(ct).substr(0, 128), ct_hex) << bits;
      ASSERT_TRUE(run(env, key, iv, 0, ct, ct.size(), &back));
      EXPECT_EQ(back, kSpPlain);
    }
    // Each direction needs its own key schedule: a schedule made for one direction is refused in
    // CBC by the other, as InterfaceCodes checks.
    rijndael_key ek, dk;
    rijndael_cipher ci;
    ASSERT_EQ(rijndael_makeKey(&ek, RIJNDAEL_DIR_ENCRYPT, bits, key.data()), 0);
    ASSERT_EQ(rijndael_makeKey(&dk, RIJNDAEL_DIR_DECRYPT, bits, key.data()), 0);
    rijndael_cipherInit(&ci, RIJNDAEL_MODE_ECB, nullptr);
    u8 out[64];
    // 512 bits are the four blocks in one call, with no padding, so the output can be compared
    // whole.
    EXPECT_EQ(rijndael_blockEncrypt(&ci, &ek, kSpPlain.data(), 512, out), 512);
    EXPECT_EQ(hex(out, 64), c.ecb_ct);
    EXPECT_EQ(rijndael_blockDecrypt(&ci, &dk, out, 512, out), 512);  // in place
    EXPECT_EQ(hex(out, 64), hex(kSpPlain));
  }
}

TEST(CipherTest, DesExamples) {
  // FIPS 81's CBC example and the worked single-block example.
  std::vector<u8> ct, back;
  // The text is 24 characters with its trailing space, three DES blocks. The padding therefore
  // adds a fourth, and only the first 48 hex digits of the result belong to the example.
  const auto now = bytes("Now is the time for all ");
  cipher_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  ASSERT_TRUE(run(DES_Environ(), unhex("0123456789abcdef"), unhex("1234567890abcdef"), 1, now, 24, &ct));
  EXPECT_EQ(hex(ct).substr(0, 48), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
  ASSERT_TRUE(run(DES_Environ(), unhex("0123456789abcdef"), unhex("1234567890abcdef"), 0, ct, ct.size(), &back));
  EXPECT_EQ(back, now);
  des_key_schedule ks;
  // This goes below the cipher layer, straight to the key schedule and a single block, so an error
  // here points to DES itself and not to chaining or padding.
  des_set_key_unchecked(unhex("133457799bbcdff1").data(), &ks);
  u8 out[8];
  des_ecb_encrypt(unhex("0123456789abcdef").data(), out, &ks, 1);
  EXPECT_EQ(hex(out, 8), "85e813540f0ab405");
  // SP 800-67's three-key example, a block at a time (CBC from a zero IV is
  // ECB for one block), through the triple-DES environ.
  const auto key3 = unhex("0123456789abcdef23456789abcdef01456789abcdef0123");
  const auto fox = bytes("The qufck brown fox jump");
  const char* want[] = {"a826fd8ce53b855f", "cce21c8112256fe6", "68d5c05dd9b6b900"};
  // Each block gets a fresh context and a zero IV. Sent as one message, the second block would be
  // mixed with the first ciphertext block and no longer match the ECB values.
  for (int i = 0; i < 3; ++i) {
    const std::vector<u8> blk(fox.begin() + 8 * i, fox.begin() + 8 * i + 8);
    ASSERT_TRUE(run(DES3_Environ(), key3, rep(0, 8), 1, blk, 8, &ct));
    // Eight bytes in give sixteen out, the data block and a full block of padding, so only the
    // first 16 hex digits are compared.
    EXPECT_EQ(hex(ct).substr(0, 16), want[i]);
    ASSERT_TRUE(run(DES3_Environ(), key3, rep(0, 8), 0, ct, ct.size(), &back));
    EXPECT_EQ(back, blk);
  }
}

TEST(CipherTest, PaddingSizesAndPiecesEqualOneCall) {
  const auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto key3 = unhex("0123456789abcdef23456789abcdef01456789abcdef0123");
  std::vector<u8> ct;
  // A message that already fills its blocks still grows: 32 bytes become 48, because at least one
  // pad byte is required. With 31 bytes a single pad byte completes the second block and the
  // result is 32.
  ASSERT_TRUE(run(AES128_Environ(), key, kSpIv, 1, rep(7, 32), 32, &ct));
  EXPECT_EQ(ct.size(), 48u);
  ASSERT_TRUE(run(AES128_Environ(), key, kSpIv, 1, rep(7, 31), 31, &ct));
  EXPECT_EQ(ct.size(), 32u);
  // 77 bytes are a multiple of neither block size: 4 * 16 + 13 and 9 * 8 + 5. Both end three bytes
  // short of 80, so each block cipher pads with three. Multiplying by 13 gives 77 different byte
  // values, so a lost, repeated or swapped block cannot go unnoticed.
  std::vector<u8> msg(77);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = u8(i * 13);
  for (auto [env, k] : {std::pair{AES128_Environ(), key}, std::pair{AES128_ECB_Environ(), key},
                        std::pair{DES3_Environ(), key3}, std::pair{DES_Environ(), unhex("0123456789abcdef")},
                        std::pair{NULL_Environ(), std::vector<u8>{}}}) {
    std::vector<u8> whole, back_whole;
    ASSERT_TRUE(run(env, k, kSpIv, 1, msg, msg.size(), &whole));
    ASSERT_TRUE(run(env, k, kSpIv, 0, whole, whole.size(), &back_whole));
    EXPECT_EQ(back_whole, msg);
    // The sizes lie around the AES block. With 15 the buffer fills across calls, 16 leaves it
    // empty after each call when encrypting, and 17 passes a block through and leaves one byte
    // behind. For the 8-byte DES blocks, 15 and 17 also straddle a boundary and 16 is two blocks.
    for (size_t piece : {1, 15, 16, 17}) {
      std::vector<u8> part, back;
      ASSERT_TRUE(run(env, k, kSpIv, 1, msg, piece, &part));
      EXPECT_EQ(part, whole) << "encrypting in pieces of " << piece;
      // Decryption always takes the ciphertext made in one call, so a fault in piecewise
      // decryption cannot be hidden by a matching one in piecewise encryption.
      ASSERT_TRUE(run(env, k, kSpIv, 0, whole, piece, &back));
      EXPECT_EQ(back, msg) << "decrypting in pieces of " << piece;
    }
  }
}

// A decrypting Update writes nothing for one block and holds the last block
// of every whole message until the final.
TEST(CipherTest, DecryptionHoldsTheLastBlock) {
  const auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  std::vector<u8> ct;
  // 40 bytes take 8 bytes of padding and give three ciphertext blocks, 48 bytes.
  ASSERT_TRUE(run(AES128_Environ(), key, kSpIv, 1, rep(9, 40), 40, &ct));
  cipher_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  ASSERT_TRUE(CIPHER_Init(&ctx, AES128_Environ(), key.data(), kSpIv.data(), 0));
  u8 out[64];
  int n = -1;
  // After a single block the layer cannot know whether it is the last one and carries the padding,
  // so it reports no output yet.
  ASSERT_TRUE(CIPHER_Update(&ctx, out, &n, ct.data(), 16));
  EXPECT_EQ(n, 0);
  // Two more blocks release the first two, 32 bytes, and the third takes their place in the
  // buffer. The buffer length of 16 is a full held-back block, a state that arises only in
  // decryption.
  ASSERT_TRUE(CIPHER_Update(&ctx, out, &n, ct.data() + 16, 32));
  EXPECT_EQ(n, 32);
  EXPECT_EQ(ctx.buf_len, 16);
  // The held block deciphers to 8 data bytes and 8 pad bytes of value 8, so the final delivers 8,
  // and 32 + 8 is the original length.
  ASSERT_TRUE(CIPHER_Final(&ctx, out + 32, &n));
  EXPECT_EQ(n, 8);
  EXPECT_EQ(hex(out, 40), hex(rep(9, 40)));
}

// The last plaintext block as the final finds it, encrypted raw.
TEST(CipherTest, FinalRejectsBadPadding) {
  const auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  // The last byte gives the pad count, and that many trailing bytes must all equal it. A count of
  // 16 leaves no data and a count of 1 leaves 15 bytes. In the case of the differing byte the
  // count is 4, covering bytes 12 to 15, and byte 12 is the one farthest from the end, so a check
  // that stopped early would miss it. Counts of 0 and 17 fall outside 1 to 16.
  const struct {
    const char* what;
    std::vector<u8> last;  // the deciphered last block; empty: the total is not whole blocks
    int len;               // -1 when the final fails
  } cases[] = {
      {"count 16", [] { auto b = rep(16, 16); return b; }(), 0},
      {"count 1", [] { auto b = rep(0x41, 16); b[15] = 1; return b; }(), 15},
      {"count above the block", [] { auto b = rep(17, 16); return b; }(), -1},
      {"a pad byte differs", [] { auto b = rep(4, 16); b[12] = 5; return b; }(), -1},
      {"count 0", [] { auto b = rep(0x41, 16); b[15] = 0; return b; }(), -1},
      {"not whole blocks", {}, -1},
  };
  for (const auto& c : cases) {
    std::vector<u8> ct;
    if (c.last.empty()) {
      ASSERT_TRUE(run(AES128_Environ(), key, kSpIv, 1, rep(1, 20), 20, &ct));
      // 20 bytes encrypt to 32; cutting them to 23 leaves one whole block and 7 bytes of another,
      // a total that no padded message can have.
      ct.resize(23);
    } else {
      ASSERT_TRUE(run(AES128_Environ(), key, kSpIv, 1, c.last, 16, &ct));
      // In CBC a block depends only on what comes before it, so the first ciphertext block stays
      // valid alone. What the final then finds as padding is exactly the bytes of the case.
      ct.resize(16);  // drop our own pad block
    }
    cipher_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ASSERT_TRUE(CIPHER_Init(&ctx, AES128_Environ(), key.data(), kSpIv.data(), 0));
    u8 out[48];
    int n = -1, m = -1;
    // The update succeeds for the bad cases too. Padding and total length are judged only in the
    // final, so a caller must check that result before using the message as complete.
    ASSERT_TRUE(CIPHER_Update(&ctx, out, &n, ct.data(), int(ct.size())));
    const int ok = CIPHER_Final(&ctx, out + n, &m);
    EXPECT_EQ(ok, c.len >= 0) << c.what;
    // The count is compared only after success; a failed final is tested for its result alone.
    if (c.len >= 0) {
      EXPECT_EQ(m, c.len) << c.what;
    }
  }
}

// A new IV alone with -1 starts the next message under the same key and
// direction; a decrypting context re-keyed with -1 still decrypts.
TEST(CipherTest, ReinitWithKeptDirection) {
  const auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto msg = rep(0x33, 40);
  std::vector<u8> ct;
  ASSERT_TRUE(run(AES128_Environ(), key, kSpIv, 1, msg, msg.size(), &ct));
  for (int enc : {1, 0}) {
    cipher_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ASSERT_TRUE(CIPHER_Init(&ctx, AES128_Environ(), key.data(), kSpIv.data(), enc));
    const auto& in = enc ? msg : ct;
    const auto& want = enc ? ct : msg;
    // Every round repeats the same message with the same IV, so each must give the same bytes as
    // the first. A chain value or buffered block left over from the round before would change the
    // output.
    for (int round = 0; round < 3; ++round) {
      // Round 1 gives only the IV again, round 2 the key as well.
      if (round > 0) {
        // The null environ keeps the one in the context, and -1 keeps its direction. Passing 0 in
        // place of -1 would switch an encrypting context to decrypting.
        ASSERT_TRUE(CIPHER_Init(&ctx, nullptr, round == 2 ? key.data() : nullptr, kSpIv.data(), -1));
      }
      EXPECT_EQ(ctx.encrypt, enc);
      // 64 is just enough: the longer input is the 48-byte ciphertext, and an update needs room
      // for its input plus one block.
      u8 out[64];
      int n = 0, m = 0;
      ASSERT_TRUE(CIPHER_Update(&ctx, out, &n, in.data(), int(in.size())));
      ASSERT_TRUE(CIPHER_Final(&ctx, out + n, &m)) << "direction " << enc << " round " << round;
      EXPECT_EQ(hex(out, size_t(n + m)), hex(want)) << "direction " << enc << " round " << round;
    }
  }
  // A key made for encryption on a context switched to decrypting is
  // refused by Rijndael, and the layer says so.
  cipher_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  ASSERT_TRUE(CIPHER_Init(&ctx, AES128_Environ(), key.data(), kSpIv.data(), 1));
  // This call succeeds because no key is given and so none is expanded. The schedule is still the
  // one for encryption, and the mismatch shows only when the update processes blocks.
  ASSERT_TRUE(CIPHER_Init(&ctx, nullptr, nullptr, kSpIv.data(), 0));
  u8 out[64];
  int n = 0;
  EXPECT_FALSE(CIPHER_Update(&ctx, out, &n, ct.data(), int(ct.size())));
}

TEST(CipherTest, EnvironsAndNullCipher) {
  // The last field tells whether keying works. The CCM key lengths are the AES key and 3 more
  // bytes, 16 + 3 = 19, and the GCM ones add 4, 16 + 4 = 20.
  const struct {
    const cipher_environ* env;
    int block, key, iv;
    bool keys;
  } cases[] = {
      {AES128_Environ(), 16, 16, 16, true},      {AES192_Environ(), 16, 24, 16, true},
      {AES256_Environ(), 16, 32, 16, true},      {AES128_ECB_Environ(), 16, 16, 16, true},
      {AES128_CCM_Environ(), 16, 19, 8, false},  {AES192_CCM_Environ(), 16, 27, 8, false},
      {AES256_CCM_Environ(), 16, 35, 8, false},  {AES128_GCM_Environ(), 16, 20, 8, false},
      {AES192_GCM_Environ(), 16, 28, 8, false},  {AES256_GCM_Environ(), 16, 36, 8, false},
      {DES_Environ(), 8, 8, 8, true},            {DES3_Environ(), 8, 24, 8, true},
      {NULL_Environ(), 1, 0, 0, true},
  };
  // 36 bytes is the longest key length in the table and 16 the longest IV, so one pair of buffers
  // serves each case.
  const auto key = rep(0x11, 36), iv = rep(0x22, 16);
  for (const auto& c : cases) {
    EXPECT_EQ(c.env->block_size, c.block);
    EXPECT_EQ(CIPHER_keylen(c.env), c.key);
    EXPECT_EQ(c.env->iv_len, c.iv);
    EXPECT_EQ(c.env->flags, 0u);
    EXPECT_EQ(c.env->cleanup, nullptr);
    cipher_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    EXPECT_EQ(CIPHER_Init(&ctx, c.env, key.data(), iv.data(), 1), c.keys ? 1 : 0) << c.key;
    // The alignment is set even where keying fails. It is the block size but at least 4: the null
    // cipher's 1 becomes 4, while 8 and 16 stay.
    EXPECT_EQ(ctx.pad_align, c.block < 4 ? 4 : c.block);
    EXPECT_EQ(CIPHER_Cleanup(&ctx), 1);
    // Cleanup clears the whole context, key schedule included, and reports success also after a
    // failed init.
    EXPECT_TRUE(all_zero(&ctx, sizeof ctx));
  }
  cipher_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  EXPECT_EQ(CIPHER_Init(&ctx, nullptr, key.data(), iv.data(), 1), 0);  // no environ anywhere
  // Any direction other than 0 and -1 is stored as 1, so 7 must read back as plain encryption. The
  // null cipher needs neither key nor IV.
  ASSERT_TRUE(CIPHER_Init(&ctx, NULL_Environ(), nullptr, nullptr, 7));
  EXPECT_EQ(ctx.encrypt, 1);
  u8 out[8] = {};
  int n = -1;
  ASSERT_TRUE(CIPHER_Update(&ctx, out, &n, reinterpret_cast<const u8*>("abcde"), 5));
  // With a block size of 1 nothing is ever partial: all five bytes come out at once and the final
  // has no padding to add.
  EXPECT_EQ(n, 5);
  EXPECT_EQ(memcmp(out, "abcde", 5), 0);
  ASSERT_TRUE(CIPHER_Final(&ctx, out, &n));
  EXPECT_EQ(n, 0);
  // A negative length reads and writes nothing.
  EXPECT_EQ(CIPHER_Update(&ctx, out, &n, out, -1), 0);
  EXPECT_EQ(n, 0);
}

TEST(RijndaelTest, InterfaceCodes) {
  rijndael_key ek, dk;
  rijndael_cipher ci;
  const auto key = rep(1, 32);
  // The order matters: the two valid entries come last and leave ek keyed for encryption and dk
  // for decryption, both with 192 bits, for the table of block calls below. 160 bits is refused
  // although it is a multiple of 32.
  const struct {
    rijndael_key* k;
    int dir, bits, want;
  } keys[] = {{nullptr, 0, 128, -3}, {&ek, 2, 128, -1}, {&ek, 0, 100, -2},
              {&ek, 0, 160, -2},     {&ek, 0, 192, 0},  {&dk, 1, 192, 0}};
  for (const auto& c : keys) EXPECT_EQ(rijndael_makeKey(c.k, u8(c.dir), c.bits, key.data()), c.want) << c.bits;
  EXPECT_EQ(rijndael_cipherInit(&ci, 4, nullptr), -4);
  EXPECT_EQ(rijndael_cipherInit(&ci, 0, nullptr), -4);
  const u8 in[48] = {1, 2, 3};
  u8 out[48];
  // A length of 300 bits holds two whole blocks, so 256 are processed and 44 ignored. Zero and
  // negative lengths give 0 and are no error. CBC refuses a key of the wrong direction with -5,
  // while CFB-1 accepts the encryption key both ways.
  const struct {
    u8 mode;
    bool decrypt;
    rijndael_key* k;
    int bits, want;
  } blocks[] = {
      {RIJNDAEL_MODE_CBC, false, &ek, 300, 256},  // a trailing part is ignored
      {RIJNDAEL_MODE_CBC, false, &ek, 0, 0},      {RIJNDAEL_MODE_CBC, false, &ek, -128, 0},
      {RIJNDAEL_MODE_CBC, false, &dk, 128, -5},   {RIJNDAEL_MODE_CBC, true, &ek, 128, -5},
      {RIJNDAEL_MODE_CBC, true, &dk, 128, 128},   {RIJNDAEL_MODE_CBC, true, nullptr, 128, -5},
      {RIJNDAEL_MODE_CFB1, true, &ek, 128, 128},  {RIJNDAEL_MODE_CFB1, false, &ek, 128, 128},
  };
  for (const auto& c : blocks) {
    ASSERT_EQ(rijndael_cipherInit(&ci, c.mode, nullptr), 1);
    const int r = c.decrypt ? rijndael_blockDecrypt(&ci, c.k, in, c.bits, out)
                            : rijndael_blockEncrypt(&ci, c.k, in, c.bits, out);
    EXPECT_EQ(r, c.want) << int(c.mode) << " " << c.decrypt << " " << c.bits;
  }
  EXPECT_EQ(rijndael_blockEncrypt(nullptr, &ek, in, 128, out), -5);
  // Re-expanding the stored material gives the same schedule.
  rijndael_key again = ek;
  // Only the expanded schedule is cleared; the key material in the copy stays, and the null key
  // argument below makes makeKey expand from it.
  memset(again.rk, 0, sizeof again.rk);
  EXPECT_EQ(rijndael_makeKey(&again, RIJNDAEL_DIR_ENCRYPT, 192, nullptr), 0);
  // Only the words in use are compared, four for each round and four more: 192 bits have 12
  // rounds, so 4 * 13 = 52 words.
  EXPECT_EQ(memcmp(again.rk, ek.rk, sizeof(u32) * 4 * size_t(ek.rounds + 1)), 0);
}

// CFB-1 against OpenSSL's aes-128-cfb1 on SP 800-38A's key, IV and first
// block; both directions run the forward cipher.
TEST(RijndaelTest, Cfb1AndPadFunctions) {
  const auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  rijndael_key ek, dk;
  rijndael_cipher ci;
  ASSERT_EQ(rijndael_makeKey(&ek, RIJNDAEL_DIR_ENCRYPT, 128, key.data()), 0);
  ASSERT_EQ(rijndael_makeKey(&dk, RIJNDAEL_DIR_DECRYPT, 128, key.data()), 0);
  u8 out[32], back[32];
  rijndael_cipherInit(&ci, RIJNDAEL_MODE_CFB1, kSpIv.data());
  EXPECT_EQ(rijndael_blockEncrypt(&ci, &ek, kSpPlain.data(), 128, out), 128);
  EXPECT_EQ(hex(out, 16), "68b3a264f838f5f8c3101070d1ab4c2e");
  // The IV is set anew before every run, so that no result depends on where the run before left
  // the cipher state.
  rijndael_cipherInit(&ci, RIJNDAEL_MODE_CFB1, kSpIv.data());
  // Decryption takes the encryption key here, because CFB only produces a key stream from the
  // forward cipher.
  EXPECT_EQ(rijndael_blockDecrypt(&ci, &ek, out, 128, back), 128);
  EXPECT_EQ(hex(back, 16), hex(kSpPlain).substr(0, 32));
  rijndael_cipherInit(&ci, RIJNDAEL_MODE_CFB1, kSpIv.data());
  EXPECT_EQ(rijndael_padEncrypt(&ci, &ek, kSpPlain.data(), 16, out), -5);
  // Pad functions: 20 octets become 32 and come back as 20.
  rijndael_cipherInit(&ci, RIJNDAEL_MODE_CBC, kSpIv.data());
  // The pad functions count octets, unlike the block functions, which count bits. 20 octets take
  // 12 pad octets and make 32.
  EXPECT_EQ(rijndael_padEncrypt(&ci, &ek, kSpPlain.data(), 20, out), 32);
  std::vector<u8> ct;
  ASSERT_TRUE(run(AES128_Environ(), key, kSpIv, 1, std::vector<u8>(kSpPlain.begin(), kSpPlain.begin() + 20), 20, &ct));
  // Both layers must pad alike, so the same 20 octets through the environ give identical
  // ciphertext.
  EXPECT_EQ(hex(out, 32), hex(ct));
  rijndael_cipherInit(&ci, RIJNDAEL_MODE_CBC, kSpIv.data());
  EXPECT_EQ(rijndael_padDecrypt(&ci, &dk, out, 32, back), 20);
  EXPECT_EQ(hex(back, 20), hex(kSpPlain).substr(0, 40));
  rijndael_cipherInit(&ci, RIJNDAEL_MODE_CBC, kSpIv.data());
  EXPECT_EQ(rijndael_padDecrypt(&ci, &dk, out, 31, back), -8);
  rijndael_cipherInit(&ci, RIJNDAEL_MODE_CBC, kSpIv.data());
  // The first block alone deciphers to data ending in 0x2a. Read as a pad count that is 42, more
  // than a block, so it is refused.
  EXPECT_EQ(rijndael_padDecrypt(&ci, &dk, out, 16, back), -8);  // a data block, not a pad
}

TEST(DesKeyTest, CheckedKeyCodes) {
  // The 4 weak and 12 semi-weak keys, in pairs where semi-weak.
  const char* weak[] = {"0101010101010101", "fefefefefefefefe", "e0e0e0e0f1f1f1f1", "1f1f1f1f0e0e0e0e"};
  const char* semi[][2] = {{"011f011f010e010e", "1f011f010e010e01"}, {"01e001e001f101f1", "e001e001f101f101"},
                           {"01fe01fe01fe01fe", "fe01fe01fe01fe01"}, {"1fe01fe00ef10ef1", "e01fe01ff10ef10e"},
                           {"1ffe1ffe0efe0efe", "fe1ffe1ffe0efe0e"}, {"e0fee0fef1fef1fe", "fee0fee0fef1fef1"}};
  const auto block = unhex("0123456789abcdef");
  des_key_schedule a, b;
  u8 x[8], y[8];
  for (const char* w : weak) {
    const auto k = unhex(w);
    // These keys all have odd parity, so -2 can only come from the weak-key list and not from the
    // parity check, whose code is -1.
    EXPECT_EQ(des_set_key_checked(k.data(), &a), -2) << w;
    EXPECT_EQ(des_is_weak_key(k.data()), 1);
    // Encrypting twice under a weak key gives the block back: that is what
    // makes it weak, independent of the list.
    des_set_key_unchecked(k.data(), &a);
    des_ecb_encrypt(block.data(), x, &a, 1);
    des_ecb_encrypt(x, y, &a, 1);
    EXPECT_EQ(hex(y, 8), hex(block)) << w;
  }
  for (const auto& p : semi) {
    const auto k1 = unhex(p[0]), k2 = unhex(p[1]);
    EXPECT_EQ(des_set_key_checked(k1.data(), &a), -2) << p[0];
    EXPECT_EQ(des_set_key_checked(k2.data(), &a), -2) << p[1];
    // The checked call has refused the key, so the schedule is built through the unchecked one.
    // Encrypting under the first key of a pair and then the second gives the block back, which
    // confirms that the list pairs them correctly.
    des_set_key_unchecked(k1.data(), &a);
    des_set_key_unchecked(k2.data(), &b);
    des_ecb_encrypt(block.data(), x, &a, 1);
    des_ecb_encrypt(x, y, &b, 1);
    EXPECT_EQ(hex(y, 8), hex(block)) << p[0];
  }
  auto k = unhex("133457799bbcdff1");
  EXPECT_EQ(des_check_key_parity(k.data()), 1);
  EXPECT_EQ(des_set_key_checked(k.data(), &a), 0);
  EXPECT_EQ(des_set_key(k.data(), &a), 0);
  EXPECT_EQ(des_key_sched(k.data(), &a), 0);
  // Bit 0 of each byte is the parity bit. Flipping it turns 0x79 into 0x78, which has an even
  // number of ones, and the fixup restores exactly this bit.
  k[3] ^= 1;
  EXPECT_EQ(des_set_key_checked(k.data(), &a), -1);
  des_fixup_key_parity(k.data());
  EXPECT_EQ(hex(k), "133457799bbcdff1");
  // Zero bytes have even parity, so each becomes 0x01. The result is a weak key, which shows that
  // setting parity does not judge the key.
  auto z = rep(0, 8);
  des_set_odd_parity(z.data());
  EXPECT_EQ(hex(z), "0101010101010101");
}

}  // namespace
