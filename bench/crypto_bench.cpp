// The digests, HMAC (one-shot and restart), every cipher, mode and direction
// and the AES-128-GCM decryption at 16, 64, 1024 and 8192 bytes, each row
// beside OpenSSL's EVP doing the same work in the same run (MD5 also beside
// mbedTLS's). Ciphers are keyed once; each message restarts with its IV, as
// a caller does per packet. The summary prints ours as a fraction of
// OpenSSL's speed per row (make bench runs it with OpenSSL's AES-NI,
// PCLMULQDQ and SHA extensions masked, then unmasked for information), and
// how many block compressions an HMAC restart costs beyond the digest of
// its message. Our rows must not allocate: one that does fails the run.
#include <benchmark/benchmark.h>
#include <mbedtls/md5.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/slab.h"
#include "vpn/aesgcm.h"
#include "vpn/cipher.h"
#include "vpn/tezhmac.h"

// The module's objects reach malloc through these (the program links with
// --wrap), so an allocation our code made would be counted.
static unsigned long g_mallocs = 0;
extern "C" {
// With --wrap the linker turns an undefined reference to malloc into __wrap_malloc and resolves
// __real_malloc to the library's function. The wrappers must go through the __real_ names: a plain
// malloc call here would come back to the wrapper and recurse.
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
// Counts calls, not live blocks: a block allocated and freed within one iteration still shows, and
// so does a request that failed.
void* __wrap_malloc(size_t n) {
  ++g_mallocs;
  return __real_malloc(n);
}
void* __wrap_calloc(size_t a, size_t b) {
  ++g_mallocs;
  return __real_calloc(a, b);
}
void* __wrap_realloc(void* p, size_t n) {
  ++g_mallocs;
  return __real_realloc(p, n);
}
}

namespace {

// Each size is a whole number of AES and DES blocks, so padding adds a full block to every
// message. summary() looks up the 1024 and 8192 rows by name, so these two must stay in the list.
const int kSizes[] = {16, 64, 1024, 8192};
// Set by timed() and never cleared; main() turns it into the exit status, because an error on a
// row only marks that row.
bool g_allocated = false;

// Repeatable test bytes: with seed 1 they run 1, 32, 63 and so on, modulo 256. The seeds keep key,
// IV and message different from each other.
std::vector<u8> pattern(size_t n, u8 seed) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = u8(i * 31 + seed);
  return v;
}

// Runs body per iteration; ours also checks that nothing was allocated.
void timed(benchmark::State& state, int bytes, bool ours, const std::function<void()>& body) {
  // Both counters are read right before the loop, so contexts and buffers the caller set up
  // earlier do not count against the row.
  const u64 k0 = platform::alloc_total_count();
  const unsigned long m0 = g_mallocs;
  for (auto _ : state) body();
  // The rate is based on the message size passed in, not on the bytes processed: a 16-byte AES-CBC
  // decryption handles 32 bytes of ciphertext but is credited with 16.
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
  if (ours && (platform::alloc_total_count() != k0 || g_mallocs != m0)) {
    g_allocated = true;
    state.SkipWithError("our code allocated");
  }
}

// The name becomes part of the row name that summary() rebuilds, evp is what OpenSSL is asked for,
// and env is called inside the measured body of the digest and one-shot rows.
struct Digest {
  const char* name;
  const hash_environ* (*env)();
  const char* evp;
};
const Digest kDigests[] = {{"md5", MD5_Environ, "MD5"},
                           {"sha1", SHA1_Environ, "SHA1"},
                           {"sha256", SHA256_Environ, "SHA256"},
                           {"sha384", SHA384_Environ, "SHA384"},
                           {"sha512", SHA512_Environ, "SHA512"}};

struct Cipher {
  const char* name;
  const cipher_environ* (*env)();
  const char* evp;
};
const Cipher kCiphers[] = {{"aes128-cbc", AES128_Environ, "AES-128-CBC"},
                           {"aes192-cbc", AES192_Environ, "AES-192-CBC"},
                           {"aes256-cbc", AES256_Environ, "AES-256-CBC"},
                           {"aes128-ecb", AES128_ECB_Environ, "AES-128-ECB"},
                           {"des-cbc", DES_Environ, "DES-CBC"},
                           {"des3-cbc", DES3_Environ, "DES-EDE3-CBC"}};

// The callable is captured by value because the rows run from main() after the registering
// function and its locals are gone.
void add(const std::string& name, std::function<void(benchmark::State&)> fn) {
  benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State& s) { fn(s); });
}

void register_digests() {
  for (const auto& d : kDigests) {
    // Fetched once per digest so that the provider lookup stays out of the timings. The rows keep
    // the bare pointers, so both objects must stay alive until the benchmarks have run.
    EVP_MD* md = EVP_MD_fetch(nullptr, d.evp, nullptr);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    for (int n : kSizes) {
      const std::string tail = std::string(d.name) + "/" + std::to_string(n);
      auto in = std::make_shared<std::vector<u8>>(pattern(size_t(n), 1));
      // Twenty bytes is shorter than the block of every digest here, so HMAC pads the key and does
      // not hash it first.
      const auto key = std::make_shared<std::vector<u8>>(pattern(20, 9));
      add("ours/digest/" + tail, [d, in, n](benchmark::State& s) {
        hash_ctx ctx;
        // 64 bytes hold the longest digest in the table, SHA-512's.
        u8 out[64];
        timed(s, n, true, [&] {
          HASH_Init(&ctx, d.env());
          HASH_Update(&ctx, in->data(), n);
          HASH_Final(&ctx, out, nullptr);
          benchmark::DoNotOptimize(out);
        });
      });
      add("openssl/digest/" + tail, [md, in, n](benchmark::State& s) {
        // The context is created outside the timed body and initialised again for each message, so
        // OpenSSL's allocation of it is not measured.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char out[64];
        unsigned len = 0;
        timed(s, n, false, [&] {
          EVP_DigestInit_ex2(ctx, md, nullptr);
          EVP_DigestUpdate(ctx, in->data(), size_t(n));
          EVP_DigestFinal_ex(ctx, out, &len);
          benchmark::DoNotOptimize(out);
        });
        EVP_MD_CTX_free(ctx);
      });
      if (!strcmp(d.name, "md5"))
        add("mbedtls/digest/" + tail, [in, n](benchmark::State& s) {
          unsigned char out[16];
          timed(s, n, false, [&] {
            mbedtls_md5_context ctx;
            mbedtls_md5_init(&ctx);
            mbedtls_md5_starts_ret(&ctx);
            mbedtls_md5_update_ret(&ctx, in->data(), size_t(n));
            mbedtls_md5_finish_ret(&ctx, out);
            mbedtls_md5_free(&ctx);
            benchmark::DoNotOptimize(out);
          });
        });
      add("ours/hmac-oneshot/" + tail, [d, in, key, n](benchmark::State& s) {
        u8 out[64];
        timed(s, n, true, [&] {
          // The key is passed on every iteration, so this row includes the key set-up that the
          // restart row leaves out.
          tezhmac_HMAC(d.env(), key->data(), int(key->size()), in->data(), n, out, nullptr);
          benchmark::DoNotOptimize(out);
        });
      });
      add("openssl/hmac-oneshot/" + tail, [d, mac, in, key, n](benchmark::State& s) {
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
        // A length of 0 makes OpenSSL take the string's own length. The cast is needed because the
        // parameter type holds a non-const pointer, though the name is only read.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(d.evp), 0),
                               OSSL_PARAM_construct_end()};
        unsigned char out[64];
        size_t len = 0;
        timed(s, n, false, [&] {
          EVP_MAC_init(ctx, key->data(), key->size(), params);
          EVP_MAC_update(ctx, in->data(), size_t(n));
          EVP_MAC_final(ctx, out, &len, sizeof out);
          benchmark::DoNotOptimize(out);
        });
        EVP_MAC_CTX_free(ctx);
      });
      add("ours/hmac-restart/" + tail, [d, in, key, n](benchmark::State& s) {
        hmac_ctx ctx;
        memset(&ctx, 0, sizeof ctx);
        // The keyed init comes once, before timing; the restart in the loop passes no key or hash
        // and relies on what this call stored.
        tezhmac_HMAC_Init(&ctx, key->data(), int(key->size()), d.env());
        u8 out[64];
        timed(s, n, true, [&] {
          tezhmac_HMAC_Init(&ctx, nullptr, 0, nullptr);
          tezhmac_HMAC_Update(&ctx, in->data(), n);
          tezhmac_HMAC_Final(&ctx, out, nullptr);
          benchmark::DoNotOptimize(out);
        });
      });
      add("openssl/hmac-restart/" + tail, [d, mac, in, key, n](benchmark::State& s) {
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(d.evp), 0),
                               OSSL_PARAM_construct_end()};
        EVP_MAC_init(ctx, key->data(), key->size(), params);
        unsigned char out[64];
        size_t len = 0;
        timed(s, n, false, [&] {
          // A null key restarts the MAC with the key from the init before the loop, to match our
          // restart row.
          EVP_MAC_init(ctx, nullptr, 0, nullptr);
          EVP_MAC_update(ctx, in->data(), size_t(n));
          EVP_MAC_final(ctx, out, &len, sizeof out);
          benchmark::DoNotOptimize(out);
        });
        EVP_MAC_CTX_free(ctx);
      });
    }
  }
}

void register_ciphers() {
  for (const auto& c : kCiphers) {
    EVP_CIPHER* evp = EVP_CIPHER_fetch(nullptr, c.evp, nullptr);
    // The check comes before any row is added, so a cipher OpenSSL cannot supply loses our rows as
    // well, and the run goes on with the next one.
    if (!evp) {
      fprintf(stderr, "crypto_bench: OpenSSL has no %s\n", c.evp);
      continue;
    }
    const cipher_environ* env = c.env();
    auto key = std::make_shared<std::vector<u8>>(pattern(size_t(env->key_len), 3));
    // 16 bytes cover the longest IV needed: AES-CBC uses all of them, DES-CBC needs 8 and ECB has
    // none.
    auto iv = std::make_shared<std::vector<u8>>(pattern(16, 5));
    for (int n : kSizes) {
      // The message, and its ciphertext with the padding block for the
      // decrypting rows.
      auto plain = std::make_shared<std::vector<u8>>(pattern(size_t(n), 7));
      // Room for the largest padding block. A 16-byte message gives 32 bytes with AES and 24 with
      // DES; the resize below trims the buffer to what was really written, since decryption must
      // see the exact length.
      auto ct = std::make_shared<std::vector<u8>>(size_t(n + 16));
      {
        cipher_ctx ctx;
        memset(&ctx, 0, sizeof ctx);
        CIPHER_Init(&ctx, env, key->data(), iv->data(), 1);
        int a = 0, b = 0;
        CIPHER_Update(&ctx, ct->data(), &a, plain->data(), n);
        // Final writes behind the bytes Update produced, hence the offset a; the two counts
        // together are the ciphertext length.
        CIPHER_Final(&ctx, ct->data() + a, &b);
        ct->resize(size_t(a + b));
      }
      for (int enc : {1, 0}) {
        const std::string tail = std::string(c.name) + (enc ? "-enc/" : "-dec/") + std::to_string(n);
        // This is a reference, but the lambdas capture by copy and so hold their own shared_ptr,
        // which keeps the buffer alive after the loop. Both decrypting rows read the ciphertext
        // our cipher made, so OpenSSL has to accept our padding.
        const auto& in = enc ? plain : ct;
        add("ours/cipher/" + tail, [env, key, iv, in, enc, n](benchmark::State& s) {
          cipher_ctx ctx;
          memset(&ctx, 0, sizeof ctx);
          CIPHER_Init(&ctx, env, key->data(), iv->data(), enc);
          // The extra 16 bytes take the padding block when encrypting. The buffer is allocated
          // before timed() starts counting.
          std::vector<u8> out(in->size() + 16);
          timed(s, n, true, [&] {
            int a = 0, b = 0;
            // Null cipher and key with direction -1 keep what the keyed init above set and load
            // only the IV. Without this, CBC would chain from the previous message.
            CIPHER_Init(&ctx, nullptr, nullptr, iv->data(), -1);
            CIPHER_Update(&ctx, out.data(), &a, in->data(), int(in->size()));
            if (!CIPHER_Final(&ctx, out.data() + a, &b)) s.SkipWithError("final failed");
            benchmark::DoNotOptimize(out.data());
          });
        });
        add("openssl/cipher/" + tail, [evp, key, iv, in, enc, n](benchmark::State& s) {
          EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
          EVP_CipherInit_ex2(ctx, evp, key->data(), iv->data(), enc, nullptr);
          std::vector<u8> out(in->size() + 16);
          timed(s, n, false, [&] {
            int a = 0, b = 0;
            EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv->data(), -1, nullptr);
            EVP_CipherUpdate(ctx, out.data(), &a, in->data(), int(in->size()));
            if (!EVP_CipherFinal_ex(ctx, out.data() + a, &b)) s.SkipWithError("final failed");
            benchmark::DoNotOptimize(out.data());
          });
          EVP_CIPHER_CTX_free(ctx);
        });
      }
    }
  }
}

// OpenSSL encrypts each message once and both sides decrypt that result, so our row also checks
// that we accept a tag made by OpenSSL. Both take the key anew for every message, so key set-up is
// part of both timings.
void register_gcm() {
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  for (int n : kSizes) {
    auto key = std::make_shared<std::vector<u8>>(pattern(16, 1));
    auto iv = std::make_shared<std::vector<u8>>(pattern(12, 2));
    auto aad = std::make_shared<std::vector<u8>>(pattern(20, 3));
    auto plain = pattern(size_t(n), 4);
    auto ct = std::make_shared<std::vector<u8>>(size_t(n));
    auto tag = std::make_shared<std::vector<u8>>(16);
    {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int a = 0;
      EVP_EncryptInit_ex2(ctx, gcm, key->data(), iv->data(), nullptr);
      // A null output marks the input as additional authenticated data, which has to go in before
      // the plaintext.
      EVP_EncryptUpdate(ctx, nullptr, &a, aad->data(), int(aad->size()));
      EVP_EncryptUpdate(ctx, ct->data(), &a, plain.data(), n);
      EVP_EncryptFinal_ex(ctx, ct->data() + a, &a);
      // The tag can be read only after the final call has completed it.
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag->data());
      EVP_CIPHER_CTX_free(ctx);
    }
    const std::string tail = "aes128-gcm-dec/" + std::to_string(n);
    add("ours/gcm/" + tail, [=](benchmark::State& s) {
      // GCM adds no padding, so the output is exactly as long as the ciphertext.
      std::vector<u8> out(static_cast<size_t>(n));
      timed(s, n, true, [&] {
        if (qeskaesgcm_128_aead_auth_decrypt(key->data(), iv->data(), tag->data(), aad->data(), int(aad->size()),
                                             ct->data(), n, out.data()))
          s.SkipWithError("tag refused");
        benchmark::DoNotOptimize(out.data());
      });
    });
    add("openssl/gcm/" + tail, [=](benchmark::State& s) {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      std::vector<u8> out(static_cast<size_t>(n));
      timed(s, n, false, [&] {
        int a = 0, b = 0;
        EVP_DecryptInit_ex2(ctx, gcm, key->data(), iv->data(), nullptr);
        EVP_DecryptUpdate(ctx, nullptr, &a, aad->data(), int(aad->size()));
        EVP_DecryptUpdate(ctx, out.data(), &a, ct->data(), n);
        // The expected tag must be set before the final call, which does the comparison and
        // reports a mismatch through its result.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag->data());
        if (EVP_DecryptFinal_ex(ctx, out.data() + a, &b) <= 0) s.SkipWithError("tag refused");
        benchmark::DoNotOptimize(out.data());
      });
      EVP_CIPHER_CTX_free(ctx);
    });
  }
}

// Keeps every row's time per iteration for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    // Rows that ended in an error are left out, so summary() finds no time for them and prints no
    // ratio. A later run under the same name replaces the earlier one.
    for (const auto& r : runs)
      if (!r.error_occurred) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

void summary(const Collector& c) {
  const char* cap = getenv("OPENSSL_ia32cap");
  printf("\nours as a fraction of OpenSSL's speed (OPENSSL_ia32cap=%s)\n", cap ? cap : "unset: OpenSSL unmasked");
  for (const auto& [name, t] : c.ns) {
    // With repetitions, the medians only.
    const auto ends = [&](const char* sfx) {
      return name.size() > strlen(sfx) && !name.compare(name.size() - strlen(sfx), strlen(sfx), sfx);
    };
    // rfind with position 0 gives 0 only when the name starts with "ours/"; any other result is
    // non-zero and skips the row.
    if (name.rfind("ours/", 0) || ends("_mean") || ends("_stddev") || ends("_cv")) continue;
    // Drops the five characters of "ours/" and keeps any "_median" ending, so a median is compared
    // with the other library's median.
    const std::string rest = name.substr(5);
    for (const char* other : {"openssl/", "mbedtls/"}) {
      auto it = c.ns.find(other + rest);
      // Speed is the inverse of time, so the other side's time goes on top: 100 ns for OpenSSL
      // against 125 ns for ours prints 0.80, and above 1 ours is faster.
      if (it != c.ns.end()) printf("  %-40s %-8s %6.2f\n", rest.c_str(), other, it->second / t);
    }
  }
  // An HMAC restart beyond the digest of its message, in compressions of
  // one block (the 8192-byte digest's time per block).
  printf("\nHMAC restart minus digest, in block compressions\n");
  for (const auto& d : kDigests) {
    const int block = d.env()->block_len;
    // Prefers the median of repeated runs and falls back to the plain row when there is none.
    const auto at = [&](const std::string& n) {
      auto it = c.ns.find(n + "_median");
      return it != c.ns.end() ? it : c.ns.find(n);
    };
    auto per = at(std::string("ours/digest/") + d.name + "/8192");
    if (per == c.ns.end()) continue;
    // With SHA-256's 64-byte block, 8192 bytes are 128 blocks, so 12800 ns gives 100 ns per block.
    // The digest's own padding block is not counted, which makes the figure slightly high.
    const double t_block = per->second / (8192.0 / block);
    for (int n : {1024, 8192}) {
      const std::string tail = std::string(d.name) + "/" + std::to_string(n);
      // Both rows hash the same message, so subtracting leaves the HMAC's extra work: 200 ns more
      // at 100 ns per block prints 2.00.
      auto dg = at("ours/digest/" + tail), hm = at("ours/hmac-restart/" + tail);
      if (dg != c.ns.end() && hm != c.ns.end())
        printf("  %-14s %6.2f\n", tail.c_str(), (hm->second - dg->second) / t_block);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Single DES lives in OpenSSL's legacy provider.
  OSSL_PROVIDER_load(nullptr, "legacy");
  // Loading any provider explicitly stops OpenSSL from loading the default one by itself, so it is
  // named here too. Both must be loaded before the register functions, which fetch algorithms from
  // them.
  OSSL_PROVIDER_load(nullptr, "default");
  register_digests();
  register_ciphers();
  register_gcm();
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  summary(reporter);
  // Checked after the summary so that the figures are still printed when the run fails.
  if (g_allocated) {
    fprintf(stderr, "crypto_bench: our code allocated in a measured row\n");
    return 1;
  }
  return 0;
}
