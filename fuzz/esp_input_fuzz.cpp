// ESP input of the hosted kernel over installed states (CBC with HMAC over
// IPv4, GCM in UDP over IPv4, CCM over IPv6). The first byte picks the
// state and the mode: raw (the rest is the packet after the outer header)
// or re-signed (the rest is the plaintext, trailer and all, which is
// encrypted and authenticated so that the checks behind the ICV run). No
// input may read outside the packet or lose the state; what opens must be
// an inner packet within the ciphertext.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/crypto.h"
#include "platform/skbuff.h"
#include "platform/xfrm.h"

namespace {

struct Row {
  const char* enc;
  unsigned ekey;
  const char* auth;
  unsigned akey, trunc;
  const char* aead;
  unsigned aeadkey, icv;
  u16 family;
  bool encap;
};
const Row kRows[] = {{"cbc(aes)", 16, "hmac(sha1)", 20, 96, nullptr, 0, 0, XFRM_AF_INET, false},
                     {nullptr, 0, nullptr, 0, 0, "rfc4106(gcm(aes))", 20, 128, XFRM_AF_INET, true},
                     {nullptr, 0, nullptr, 0, 0, "rfc4309(ccm(aes))", 19, 64, XFRM_AF_INET6, false}};
constexpr u32 kSpi = 0x4242;
u8 g_key[64];

struct Installed {
  xfrm_state* x[3];
  crypto_skcipher* enc;
  crypto_shash* mac;
  crypto_aead* aead[3];
};

Installed* setup() {
  static Installed in;
  static bool done;
  if (done) return &in;
  done = true;
  for (unsigned i = 0; i < sizeof g_key; ++i) g_key[i] = u8(i * 13 + 1);
  for (int i = 0; i < 3; ++i) {
    const Row& r = kRows[i];
    xfrm_state* x = xfrm_state_alloc(&init_net);
    x->id.proto = IPPROTO_ESP_NR;
    x->id.spi = cpu_to_be32(kSpi + u32(i));
    x->props.family = r.family;
    x->props.mode = XFRM_MODE_TUNNEL;
    x->id.daddr.b[0] = 10, x->id.daddr.b[3] = 9;
    if (r.aead) {
      x->aead = static_cast<xfrm_algo_aead*>(kzalloc(sizeof(xfrm_algo_aead) + r.aeadkey, GFP_KERNEL));
      strcpy(x->aead->alg_name, r.aead);
      x->aead->alg_key_len = r.aeadkey * 8;
      x->aead->alg_icv_len = r.icv;
      memcpy(x->aead->alg_key, g_key, r.aeadkey);
      in.aead[i] = crypto_alloc_aead(r.aead, g_key, r.aeadkey * 8, r.icv);
    } else {
      x->ealg = static_cast<xfrm_algo*>(kzalloc(sizeof(xfrm_algo) + r.ekey, GFP_KERNEL));
      strcpy(x->ealg->alg_name, r.enc);
      x->ealg->alg_key_len = r.ekey * 8;
      memcpy(x->ealg->alg_key, g_key, r.ekey);
      x->aalg = static_cast<xfrm_algo_auth*>(kzalloc(sizeof(xfrm_algo_auth) + r.akey, GFP_KERNEL));
      strcpy(x->aalg->alg_name, r.auth);
      x->aalg->alg_key_len = r.akey * 8;
      x->aalg->alg_trunc_len = r.trunc;
      memcpy(x->aalg->alg_key, g_key + 32, r.akey);
      in.enc = crypto_alloc_skcipher(r.enc, g_key, r.ekey * 8);
      in.mac = crypto_alloc_hmac(r.auth, g_key + 32, r.akey * 8, r.trunc / 8);
    }
    if (r.encap) {
      x->encap = static_cast<xfrm_encap_tmpl*>(kzalloc(sizeof(xfrm_encap_tmpl), GFP_KERNEL));
      x->encap->encap_type = UDP_ENCAP_ESPINUDP;
      x->encap->encap_sport = x->encap->encap_dport = cpu_to_be16(4500);
    }
    for (auto** rp : {&x->replay_esn, &x->preplay_esn}) {
      *rp = xfrm_replay_alloc(16);
      (*rp)->bmp_len = 16;
      (*rp)->replay_window = 512;
    }
    if (xfrm_state_add(x) || xfrm_init_state(x) || xfrm_init_replay(x)) __builtin_trap();
    xfrm_state_put(x);  // the store keeps it
    in.x[i] = x;
  }
  return &in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Installed* in = setup();
  if (size < 6 || size > 4000) return 0;
  const int which = (data[0] & 0x7f) % 3;
  const bool resign = data[0] & 0x80;
  const Row& r = kRows[which];
  xfrm_state* x = in->x[which];
  // Each input meets a fresh window with an optional history.
  memset(x->replay_esn->bmp, 0, 16 * 4);
  x->replay_esn->seq = data[1] & 1 ? get_be32(data + 2) : 0;
  data += 6;
  size -= 6;
  std::vector<u8> esp;
  if (resign && size >= 4) {
    const u32 seq = get_be32(data);
    data += 4;
    size -= 4;
    const unsigned ivlen = r.aead ? 8 : 16, icv = r.aead ? r.icv / 8 : r.trunc / 8, block = r.aead ? 4 : 16;
    size_t clen = size / block * block;
    esp.resize(8 + ivlen + clen + icv);
    put_be32(&esp[0], kSpi + u32(which));
    put_be32(&esp[4], seq);
    for (unsigned i = 0; i < ivlen; ++i) esp[8 + i] = u8(i);
    memcpy(&esp[8 + ivlen], data, clen);
    if (r.aead) {
      crypto_aead_encrypt(in->aead[which], &esp[8], &esp[0], 8, &esp[16], unsigned(clen), &esp[16 + clen]);
    } else {
      crypto_skcipher_encrypt(in->enc, &esp[8], &esp[24], unsigned(clen));
      crypto_shash_digest(in->mac, esp.data(), unsigned(8 + ivlen + clen), &esp[8 + ivlen + clen]);
    }
  } else {
    esp.assign(data, data + size);
  }
  std::vector<u8> pkt;
  const unsigned udp = r.encap ? 8 : 0;
  if (r.family == XFRM_AF_INET) {
    pkt.assign(20 + udp, 0);
    pkt[0] = 0x45;
    put_be16(&pkt[2], u16(20 + udp + esp.size()));
    pkt[8] = 64;
    pkt[9] = r.encap ? 17 : 50;
    pkt[16] = 10, pkt[19] = 9;
  } else {
    pkt.assign(40 + udp, 0);
    pkt[0] = 0x60;
    put_be16(&pkt[4], u16(udp + esp.size()));
    pkt[6] = r.encap ? 17 : 50;
    pkt[24] = 10, pkt[27] = 9;
  }
  if (udp) {
    const size_t o = pkt.size() - 8;
    put_be16(&pkt[o], 4500);
    put_be16(&pkt[o + 2], 4500);
    put_be16(&pkt[o + 4], u16(8 + esp.size()));
  }
  pkt.insert(pkt.end(), esp.begin(), esp.end());
  // The buffer is exactly the packet: any read beyond it is a finding.
  sk_buff* skb = alloc_skb(unsigned(pkt.size()), GFP_KERNEL);
  if (!skb) return 0;
  memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
  xfrm_state* got = nullptr;
  const int res = xfrm_input(&init_net, skb, &got);
  if (res == 0) {
    if (got != x || skb->len > esp.size() || skb->len < 20) __builtin_trap();
    kfree_skb(skb);
    xfrm_state_put(got);
  }
  if (atomic_read(&x->refcnt) != 1) __builtin_trap();
  return 0;
}
