// Our digests, HMAC, ciphers and the GCM decryption row by row against the
// vector file OpenSSL wrote (crypto_vectors.py, run by ctest first): the
// same rows natively and on the target.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "vpn/aesgcm.h"
#include "vpn/cipher.h"
#include "vpn/crypto_testing.h"
#include "vpn/tezhmac.h"

namespace {

using namespace vpncrypt_test;

// Columns are split at white space, so an empty value cannot be left blank; the row writes it as
// "-".
std::vector<u8> field(const std::string& s) { return s == "-" ? std::vector<u8>{} : unhex(s); }

// Turns a column such as "3,5" into {3, 5}, the sizes of the successive update calls. "-" gives no
// pieces, so no update is made at all.
std::vector<int> pieces(const std::string& s) {
  std::vector<int> out;
  if (s == "-") return out;
  std::stringstream in(s);
  std::string n;
  while (std::getline(in, n, ',')) out.push_back(std::stoi(n));
  return out;
}

// An unknown name gives null, and the callers pass it on without a test, so a digest added to the
// vector file must be added here too.
const hash_environ* digest_env(const std::string& name) {
  static const std::map<std::string, const hash_environ*> m = {{"md5", MD5_Environ()},
                                                                {"sha1", SHA1_Environ()},
                                                                {"sha256", SHA256_Environ()},
                                                                {"sha384", SHA384_Environ()},
                                                                {"sha512", SHA512_Environ()}};
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

const cipher_environ* cipher_env(const std::string& name) {
  static const std::map<std::string, const cipher_environ*> m = {
      {"AES128", AES128_Environ()}, {"AES192", AES192_Environ()}, {"AES256", AES256_Environ()},
      {"AES128_ECB", AES128_ECB_Environ()}, {"DES", DES_Environ()}, {"DES3", DES3_Environ()}};
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

// Returns the row's result in hex, computed by our code.
std::string digest_row(std::istringstream& in, std::string* want) {
  std::string alg, msg_h, split_h;
  in >> alg >> msg_h >> split_h >> *want;
  const auto msg = field(msg_h);
  hash_ctx ctx;
  HASH_Init(&ctx, digest_env(alg));
  size_t at = 0;
  for (int p : pieces(split_h)) {
    HASH_Update(&ctx, msg.data() + at, p);
    at += size_t(p);
  }
  u8 d[64];
  int n = 0;
  HASH_Final(&ctx, d, &n);
  // The pieces must add up to the whole message. Otherwise the digest of a shorter message would
  // be reported as a wrong digest, hiding the real cause in the row.
  return at == msg.size() ? hex(d, size_t(n)) : "bad splits";
}

// Computes the MAC three ways: in pieces, after a restart on the same context, and in one call.
// The row passes when all three agree and match the wanted value.
std::string mac_row(std::istringstream& in, std::string* want) {
  std::string alg, key_h, msg_h, split_h;
  in >> alg >> key_h >> msg_h >> split_h >> *want;
  const auto key = field(key_h), msg = field(msg_h);
  const hash_environ* env = digest_env(alg);
  hmac_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  // An empty vector's data() may be null, and a null key is how the restart below asks to keep the
  // key. An empty key is therefore passed as a real pointer with length 0.
  tezhmac_HMAC_Init(&ctx, key.empty() ? reinterpret_cast<const u8*>("") : key.data(), int(key.size()), env);
  size_t at = 0;
  for (int p : pieces(split_h)) {
    tezhmac_HMAC_Update(&ctx, msg.data() + at, p);
    at += size_t(p);
  }
  u8 mac[64], again[64], once[64];
  int n = 0;
  tezhmac_HMAC_Final(&ctx, mac, &n);
  // The restart and the one-shot give the same MAC.
  tezhmac_HMAC_Init(&ctx, nullptr, 0, nullptr);
  tezhmac_HMAC_Update(&ctx, msg.data(), int(msg.size()));
  tezhmac_HMAC_Final(&ctx, again, nullptr);
  tezhmac_HMAC(env, key.data(), int(key.size()), msg.data(), int(msg.size()), once, nullptr);
  const std::string r = hex(mac, size_t(n));
  if (r != hex(again, size_t(n)) || r != hex(once, size_t(n))) return "restart or one-shot differs: " + r;
  return r;
}

std::string cipher_row(std::istringstream& in, std::string* want) {
  std::string env_name, key_h, iv_h, in_h, split_h;
  int enc = 0;
  in >> env_name >> enc >> key_h >> iv_h >> in_h >> split_h >> *want;
  // The output is compared as hex text, where nothing at all is the empty string and not "-".
  if (*want == "-") want->clear();
  const auto key = field(key_h), iv = field(iv_h), data = field(in_h);
  cipher_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  if (!CIPHER_Init(&ctx, cipher_env(env_name), key.data(), iv.data(), enc)) return "init failed";
  // One more 16-byte block than the input, for what CIPHER_Final may add after the last update.
  std::vector<u8> out(data.size() + 16);
  int total = 0;
  size_t at = 0;
  for (int p : pieces(split_h)) {
    int n = 0;
    // Updates may hold bytes back or release earlier ones, so the output offset follows n while
    // the input offset follows the piece size.
    if (!CIPHER_Update(&ctx, out.data() + total, &n, data.data() + at, p)) return "update failed";
    total += n;
    at += size_t(p);
  }
  int n = 0;
  if (!CIPHER_Final(&ctx, out.data() + total, &n)) return "final failed";
  return hex(out.data(), size_t(total + n));
}

std::string gcm_row(std::istringstream& in, std::string* want) {
  std::string key_h, iv_h, aad_h, ct_h, tag_h, pt_h;
  int result = 0;
  in >> key_h >> iv_h >> aad_h >> ct_h >> tag_h >> result >> pt_h;
  *want = std::to_string(result) + " " + (pt_h == "-" ? "" : pt_h);
  const auto key = field(key_h), iv = field(iv_h), aad = field(aad_h), ct = field(ct_h), tag = field(tag_h);
  // The spare byte keeps data() usable for an empty ciphertext, and the 0xee fill makes output
  // that was left unwritten visible in the comparison.
  std::vector<u8> pt(ct.size() + 1, 0xee);
  const int r = qeskaesgcm_128_aead_auth_decrypt(key.data(), iv.data(), tag.data(), aad.data(), int(aad.size()),
                                                 ct.data(), int(ct.size()), pt.data());
  // The output is compared along with the result code, so a row with a failing tag also fixes what
  // the plaintext buffer must hold afterwards.
  return std::to_string(r) + " " + hex(pt.data(), ct.size());
}

TEST(CryptoOracleTest, EveryRowAgreesWithOpenssl) {
  std::ifstream file(KNOLT_CRYPTO_VECTORS);
  if (!file) {
    const char* ci = getenv("CI");
    // On the CI machine a missing file fails the test, as a skip there would go unnoticed.
    // Elsewhere the test may be run without ctest, so it is skipped.
    if (ci && !strcmp(ci, "true")) FAIL() << "no vector file " << KNOLT_CRYPTO_VECTORS << " (ctest writes it)";
    GTEST_SKIP() << "no vector file " << KNOLT_CRYPTO_VECTORS << ": ctest's crypto_vectors writes it";
  }
  std::map<char, int> rows, bad;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream in(line);
    char kind = 0;
    in >> kind;
    std::string want, got;
    // The first character names the row's kind, and the matching function reads the other columns
    // from the same stream. Blank lines and other kinds are passed over uncounted.
    switch (kind) {
      case 'D': got = digest_row(in, &want); break;
      case 'M': got = mac_row(in, &want); break;
      case 'C': got = cipher_row(in, &want); break;
      case 'G': got = gcm_row(in, &want); break;
      default: continue;
    }
    ++rows[kind];
    // The count goes up just on a mismatch, and the first three of each kind are printed. With 10
    // bad rows of one kind, 3 are shown and the final check reports 10.
    if (got != want && ++bad[kind] <= 3) ADD_FAILURE() << line.substr(0, 160) << "...\n  got " << got.substr(0, 160);
  }
  // Every kind of row was there: a short or empty file is a failure too.
  for (char kind : {'D', 'M', 'C', 'G'}) EXPECT_GT(rows[kind], 30) << kind;
  for (auto [kind, n] : bad) EXPECT_EQ(n, 0) << kind << " rows disagree";
}

}  // namespace
