// The cipher layer, the digests and HMAC under any environ, key, IV,
// sequence of directions (1, 0, -1) and split of the data: the split run
// must give the bytes and results of the whole one, an encryption must
// decrypt back, and nothing may be read or written outside the buffers
// (each is exactly as large as the interface promises to use).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vpn/cipher.h"
#include "vpn/tezhmac.h"

namespace {

const cipher_environ* (*const kCiphers[])() = {
    AES128_Environ,     AES192_Environ,     AES256_Environ,     AES128_ECB_Environ, AES128_CCM_Environ,
    AES192_CCM_Environ, AES256_CCM_Environ, AES128_GCM_Environ, AES192_GCM_Environ, AES256_GCM_Environ,
    DES_Environ,        DES3_Environ,       NULL_Environ};
const hash_environ* (*const kDigests[])() = {MD5_Environ, SHA1_Environ, SHA256_Environ, SHA384_Environ,
                                             SHA512_Environ};

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
};

// Piece lengths over len bytes from the input (0-length pieces included).
std::vector<int> splits(Reader& r, int len) {
  std::vector<int> out;
  int left = len;
  while (left > 0 && out.size() < 64) {
    int k = r.byte();
    if (k > left) k = left;
    out.push_back(k);
    left -= k;
  }
  if (left > 0) out.push_back(left);
  return out;
}

struct Run {
  bool init = true, update = true, final = false;
  std::vector<u8> out;
  bool ok() const { return init && update && final; }
};

// Keys and re-keys ctx by the steps, then ciphers data in the given pieces.
Run cipher_run(cipher_ctx* ctx, const cipher_environ* env, const u8* key, const u8* iv, const std::vector<int>& dirs,
               const std::vector<u8>& data, const std::vector<int>& pieces) {
  Run r;
  memset(ctx, 0, sizeof *ctx);
  for (size_t i = 0; i < dirs.size(); ++i) {
    const int d = dirs[i] & 3;
    const int enc = d == 0 ? 0 : d == 1 ? 1 : -1;
    r.init &= CIPHER_Init(ctx, i == 0 ? env : nullptr, (dirs[i] & 4) || i == 0 ? key : nullptr,
                          (dirs[i] & 8) ? iv : nullptr, enc) == 1;
  }
  const int b = env->block_size;
  size_t at = 0;
  for (int p : pieces) {
    // Exactly the room the interface asks for: the input plus a block.
    std::vector<u8> in(data.begin() + long(at), data.begin() + long(at) + p), out(size_t(p + b));
    int n = -1;
    r.update &= CIPHER_Update(ctx, out.data(), &n, in.data(), p) == 1;
    if (n < 0 || n > p + b) __builtin_trap();
    r.out.insert(r.out.end(), out.begin(), out.begin() + n);
    at += size_t(p);
  }
  std::vector<u8> last(static_cast<size_t>(b));
  int n = -1;
  r.final = CIPHER_Final(ctx, last.data(), &n) == 1;
  if (n < 0 || n > b) __builtin_trap();
  r.out.insert(r.out.end(), last.begin(), last.begin() + n);
  return r;
}

void fuzz_cipher(Reader& r) {
  const cipher_environ* env = kCiphers[r.byte() % (sizeof kCiphers / sizeof kCiphers[0])]();
  u8 key[36], iv[16];
  for (u8& k : key) k = r.byte();
  for (u8& v : iv) v = r.byte();
  std::vector<int> dirs(1 + r.byte() % 4);
  for (int& d : dirs) d = r.byte();
  const int len = r.byte() | (r.byte() & 3) << 8;
  std::vector<u8> data(static_cast<size_t>(len));
  for (u8& d : data) d = r.byte();
  const std::vector<int> pieces = splits(r, len);
  cipher_ctx a, b;
  const Run split = cipher_run(&a, env, key, iv, dirs, data, pieces);
  const Run whole = cipher_run(&b, env, key, iv, dirs, data, {len});
  if (split.ok() != whole.ok()) __builtin_trap();
  if (whole.ok() && split.out != whole.out) __builtin_trap();
  // A successful encryption decrypts back under the same key and the IV
  // the chain started from (zeros when no step gave one).
  if (whole.ok() && a.encrypt && env->block_size > 1) {
    u8 start[16] = {};
    for (int d : dirs)
      if (d & 8) memcpy(start, iv, sizeof start);
    const Run back = cipher_run(&b, env, key, start, {4 | 8}, whole.out, splits(r, int(whole.out.size())));
    if (!back.ok() || back.out != data) __builtin_trap();
  }
  CIPHER_Cleanup(&a);
}

void fuzz_digest(Reader& r) {
  const hash_environ* env = kDigests[r.byte() % 5]();
  const bool mac = r.byte() & 1;
  std::vector<u8> key(r.byte());
  for (u8& k : key) k = r.byte();
  const int len = r.byte() | (r.byte() & 7) << 8;
  std::vector<u8> data(static_cast<size_t>(len));
  for (u8& d : data) d = r.byte();
  const std::vector<int> pieces = splits(r, len);
  u8 whole[64], split[64];
  int wn = 0, sn = 0;
  if (mac) {
    tezhmac_HMAC(env, key.data(), int(key.size()), data.data(), len, whole, &wn);
    hmac_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    tezhmac_HMAC_Init(&ctx, key.data(), int(key.size()), env);
    tezhmac_HMAC_Update(&ctx, data.data(), len / 2);
    tezhmac_HMAC_Final(&ctx, split, nullptr);
    // Restart, then the whole message in pieces.
    tezhmac_HMAC_Init(&ctx, nullptr, 0, nullptr);
    size_t at = 0;
    for (int p : pieces) {
      std::vector<u8> in(data.begin() + long(at), data.begin() + long(at) + p);
      tezhmac_HMAC_Update(&ctx, in.data(), p);
      at += size_t(p);
    }
    tezhmac_HMAC_Final(&ctx, split, &sn);
    tezhmac_HMAC_Cleanup(&ctx);
  } else {
    hash_ctx ctx;
    HASH_Init(&ctx, env);
    HASH_Update(&ctx, data.data(), len);
    HASH_Final(&ctx, whole, &wn);
    HASH_Init(&ctx, env);
    size_t at = 0;
    for (int p : pieces) {
      std::vector<u8> in(data.begin() + long(at), data.begin() + long(at) + p);
      HASH_Update(&ctx, in.data(), p);
      at += size_t(p);
    }
    HASH_Final(&ctx, split, &sn);
  }
  if (wn != env->digest_len || sn != wn || memcmp(whole, split, size_t(wn))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  if (r.byte() & 1)
    fuzz_cipher(r);
  else
    fuzz_digest(r);
  return 0;
}
