// The hosted kernel's ESP output and input at 64, 576 and 1400 inner bytes
// for CBC+SHA1, CBC+SHA256, GCM and CCM. Baseline: the same crypto calls on
// the same buffer (cipher over the padded payload, MAC or tag over header and
// ciphertext) without the ESP framing, state lookup, window or trailer. Both
// rows restore the packet bytes each round the same way. Any platform
// allocation inside a timed loop fails the program.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/crypto.h"
#include "platform/skbuff.h"
#include "platform/slab.h"
#include "platform/xfrm.h"

namespace {

// A non-null `aead` selects the combined cipher and leaves the `enc` and `auth` fields unused. Key
// sizes are in bytes, but `trunc` and `icv` are in bits.
struct Row {
  const char* enc;
  unsigned ekey;
  const char* auth;
  unsigned akey, trunc;
  const char* aead;
  unsigned aeadkey, icv;
};
// The AEAD keys carry their salt at the end: 20 is a 16-byte AES key plus 4 for GCM, 19 is 16 plus
// 3 for CCM.
const Row kRows[] = {{"cbc(aes)", 16, "hmac(sha1)", 20, 96, nullptr, 0, 0},
                     {"cbc(aes)", 16, "hmac(sha256)", 32, 128, nullptr, 0, 0},
                     {nullptr, 0, nullptr, 0, 0, "rfc4106(gcm(aes))", 20, 128},
                     {nullptr, 0, nullptr, 0, 0, "rfc4309(ccm(aes))", 19, 128}};
// Cipher keys start at byte 0 and MAC keys at byte 32, so the longest MAC key, 32 bytes, ends
// exactly at 64.
const u8 kKey[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

// The returned pointer is borrowed: callers use it until their own xfrm_net_flush and never put
// it.
xfrm_state* install(const Row& r, u32 spi) {
  xfrm_state* x = xfrm_state_alloc(&init_net);
  x->id.proto = IPPROTO_ESP_NR;
  x->id.spi = cpu_to_be32(spi);
  x->props.family = XFRM_AF_INET;
  x->props.mode = XFRM_MODE_TUNNEL;
  x->id.daddr.b[0] = 10, x->id.daddr.b[3] = 9;
  x->props.saddr.b[0] = 10, x->props.saddr.b[3] = 1;
  if (r.aead) {
    x->aead = static_cast<xfrm_algo_aead*>(kzalloc(sizeof(xfrm_algo_aead) + r.aeadkey, GFP_KERNEL));
    strcpy(x->aead->alg_name, r.aead);
    x->aead->alg_key_len = r.aeadkey * 8;
    x->aead->alg_icv_len = r.icv;
    memcpy(x->aead->alg_key, kKey, r.aeadkey);
  } else {
    x->ealg = static_cast<xfrm_algo*>(kzalloc(sizeof(xfrm_algo) + r.ekey, GFP_KERNEL));
    strcpy(x->ealg->alg_name, r.enc);
    x->ealg->alg_key_len = r.ekey * 8;
    memcpy(x->ealg->alg_key, kKey, r.ekey);
    x->aalg = static_cast<xfrm_algo_auth*>(kzalloc(sizeof(xfrm_algo_auth) + r.akey, GFP_KERNEL));
    strcpy(x->aalg->alg_name, r.auth);
    x->aalg->alg_key_len = r.akey * 8;
    x->aalg->alg_trunc_len = r.trunc;
    memcpy(x->aalg->alg_key, kKey + 32, r.akey);
  }
  // The window must fit its bitmap: 16 words of 32 bits hold exactly 512 sequence numbers. Both
  // replay records must be attached before xfrm_init_replay runs.
  for (auto** rp : {&x->replay_esn, &x->preplay_esn}) {
    *rp = xfrm_replay_alloc(16);
    (*rp)->bmp_len = 16;
    (*rp)->replay_window = 512;
  }
  if (xfrm_state_add(x) || xfrm_init_state(x) || xfrm_init_replay(x)) abort();
  xfrm_state_put(x);
  return x;
}

// Only the version, header length and total length are real; the rest is filler. `len` must be at
// least 4.
std::vector<u8> inner_of(unsigned len) {
  std::vector<u8> p(len, 0x5a);
  p[0] = 0x45;
  put_be16(&p[2], u16(len));
  return p;
}

// `before` is the serial taken after a row's setup, so only the timed loop counts. Comparing
// serials also catches a block allocated and freed again inside the loop, which a live count alone
// would miss.
void no_allocation(benchmark::State& state, u64 before) {
  if (platform::alloc_live_count_since(before) || platform::alloc_serial() != before) {
    fprintf(stderr, "esp_bench: allocation in row %d at %d bytes\n", int(state.range(0)), int(state.range(1)));
    exit(1);
  }
}

// Restores the buffer to hold `bytes` at a fixed offset (no allocation).
void reset(sk_buff* skb, const std::vector<u8>& bytes, unsigned headroom) {
  // Rebuilt from `head`, because the previous round moved the pointers. Nothing checks the bounds:
  // headroom plus bytes must fit the buffer.
  skb->data = skb->head + headroom;
  skb->len = unsigned(bytes.size());
  skb->tail = skb->data + skb->len;
  memcpy(skb->data, bytes.data(), bytes.size());
}

void BM_Output(benchmark::State& state) {
  const Row& r = kRows[state.range(0)];
  const unsigned len = unsigned(state.range(1));
  xfrm_state* x = install(r, 0x100);
  const auto inner = inner_of(len);
  // With the headroom of 128 used below, 128 bytes also remain behind the packet. CBC needs 8 + 16
  // in front for header and IV, and at most 15 + 2 + 16 behind for padding, trailer and ICV.
  sk_buff* skb = alloc_skb(len + 256, GFP_KERNEL);
  const u64 before = platform::alloc_serial();
  for (auto _ : state) {
    reset(skb, inner, 128);
    if (esp_output(x, skb)) abort();
    benchmark::DoNotOptimize(skb->data);
    // Gives each round the same sequence number, so the work does not vary with the iteration
    // count.
    x->replay_esn->oseq = 0;
  }
  no_allocation(state, before);
  kfree_skb(skb);
  // Removes the state so that the next run can add one with the same SPI, address and protocol.
  xfrm_net_flush(&init_net);
}

// One packet is encrypted before timing and its bytes kept; each round then feeds in that same
// packet, since input decrypts in place.
void BM_Input(benchmark::State& state) {
  const Row& r = kRows[state.range(0)];
  const unsigned len = unsigned(state.range(1));
  xfrm_state* x = install(r, 0x100);
  const auto inner = inner_of(len);
  sk_buff* skb = alloc_skb(len + 256, GFP_KERNEL);
  reset(skb, inner, 128);
  if (esp_output(x, skb)) abort();
  const std::vector<u8> pkt(skb->data, skb->data + skb->len);
  const u64 before = platform::alloc_serial();
  for (auto _ : state) {
    reset(skb, pkt, 64);
    xfrm_state* got = nullptr;
    if (xfrm_input(&init_net, skb, &got)) abort();
    // Drops the reference that input returned with the state; without this they would pile up, one
    // per round.
    xfrm_state_put(got);
    // Skb was freed by nobody: input leaves it to the receiver.
    x->replay_esn->seq = 0;
    // The packet is the first from a fresh state, so its sequence number 1 is marked in the first
    // bitmap word. Unless this and `seq` are cleared, the second round would be refused as a
    // replay and abort.
    x->replay_esn->bmp[0] = 0;
  }
  no_allocation(state, before);
  kfree_skb(skb);
  xfrm_net_flush(&init_net);
}

// The crypto alone over the same bytes: what the framing is measured against.
void BM_Baseline(benchmark::State& state, bool decrypt) {
  const Row& r = kRows[state.range(0)];
  const unsigned len = unsigned(state.range(1));
  const unsigned block = r.aead ? 4 : 16, ivlen = r.aead ? 8 : 16;
  // Adds the two trailer bytes (pad length, next header) and rounds up to the block: 64 inner
  // bytes give 80 for CBC and 68 for an AEAD.
  const unsigned clen = (len + 2 + block - 1) / block * block;
  crypto_skcipher* enc = r.aead ? nullptr : crypto_alloc_skcipher(r.enc, kKey, r.ekey * 8);
  crypto_shash* mac = r.aead ? nullptr : crypto_alloc_hmac(r.auth, kKey + 32, r.akey * 8, r.trunc / 8);
  crypto_aead* aead = r.aead ? crypto_alloc_aead(r.aead, kKey, r.aeadkey * 8, r.icv) : nullptr;
  std::vector<u8> bytes(8 + ivlen + clen + 32, 0x5a);
  sk_buff* skb = alloc_skb(unsigned(bytes.size()) + 256, GFP_KERNEL);
  u8 icv[32];
  const u64 before = platform::alloc_serial();
  for (auto _ : state) {
    reset(skb, bytes, 64);
    u8* esph = skb->data;
    u8* payload = esph + 8 + ivlen;
    // The AEAD handles cipher and tag in one call, with the 8 header bytes as associated data and
    // the IV right behind them.
    if (aead) {
      if (decrypt)
        crypto_aead_decrypt(aead, esph + 8, esph, 8, payload, clen, icv);
      else
        crypto_aead_encrypt(aead, esph + 8, esph, 8, payload, clen, icv);
    } else if (decrypt) {
      // The MAC covers the ciphertext, so it runs before the in-place decryption overwrites it;
      // encryption below takes the opposite order.
      crypto_shash_digest(mac, esph, 8 + ivlen + clen, icv);
      crypto_skcipher_decrypt(enc, esph + 8, payload, clen);
    } else {
      crypto_skcipher_encrypt(enc, esph + 8, payload, clen);
      crypto_shash_digest(mac, esph, 8 + ivlen + clen, icv);
    }
    benchmark::DoNotOptimize(icv);
    benchmark::ClobberMemory();
  }
  no_allocation(state, before);
  kfree_skb(skb);
  crypto_free_skcipher(enc);
  crypto_free_shash(mac);
  crypto_free_aead(aead);
}
void BM_BaselineOutput(benchmark::State& s) { BM_Baseline(s, false); }
void BM_BaselineInput(benchmark::State& s) { BM_Baseline(s, true); }

// The first argument indexes kRows unchecked, so the bound of 4 must follow the table. Each
// benchmark gets 4 x 3 = 12 runs, and the shared list lets each row be read against its baseline.
void args(benchmark::internal::Benchmark* b) {
  for (int row = 0; row < 4; ++row)
    for (int len : {64, 576, 1400}) b->Args({row, len});
}
BENCHMARK(BM_BaselineOutput)->Apply(args);
BENCHMARK(BM_Output)->Apply(args);
BENCHMARK(BM_BaselineInput)->Apply(args);
BENCHMARK(BM_Input)->Apply(args);

}  // namespace

BENCHMARK_MAIN();
