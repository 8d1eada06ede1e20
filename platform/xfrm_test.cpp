/*
 * Drives ESP tunnel states through output and input and checks the bytes, result codes and
 * counters that come back. Most tests build a sending state in one network namespace and a
 * receiving state with the same keys in another, seal an inner echo packet with the first and open
 * the result through the second. Key bytes come from one fixed formula, so a hand-made packet,
 * scapy and tshark can use the same keys without any exchange. A state must be in a namespace's
 * store before input can find it by SPI. Later tests compare the format with outside tools and
 * read the proc files back as text.
 */
#include "platform/xfrm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/errno.h"
#include "platform/procfs.h"
#include "platform/skbuff.h"
#include "platform/testing/kernel_test.h"
#include "platform/testing/pcap_file.h"

namespace {

// One algorithm row: CBC cipher and HMAC, or a combined cipher.
struct Algo {
  const char* label;
  // Null in the combined-cipher rows, which use the aead fields instead; make_state branches on
  // aead alone.
  const char* enc;
  unsigned enc_bytes;
  const char* auth;
  // Key length in bytes, while trunc_bits is the length of the ICV in bits: hmac(sha1) has a
  // 20-byte key and 96 bits, so 12 bytes, on the wire.
  unsigned auth_bytes;
  unsigned trunc_bits;
  const char* aead;
  // Counts the salt that follows the cipher key: 20 is a 16-byte AES key plus 4 for GCM, 36 is 32
  // plus 4, and 19 is 16 plus 3 for CCM.
  unsigned aead_bytes;
  unsigned icv_bits;
};

const Algo kAesSha1{"aes-sha1", "cbc(aes)", 16, "hmac(sha1)", 20, 96, nullptr, 0, 0};
// The order matters: tests pick the gcm128 row as kRows[5], and the name tables of the scapy and
// tshark tests are indexed in parallel. A row added here needs an entry at the same place in both.
const Algo kRows[] = {
    kAesSha1,
    {"aes256-sha256", "cbc(aes)", 32, "hmac(sha256)", 32, 128, nullptr, 0, 0},
    {"3des-md5", "cbc(des3_ede)", 24, "hmac(md5)", 16, 96, nullptr, 0, 0},
    {"des-sha512", "cbc(des)", 8, "hmac(sha512)", 64, 256, nullptr, 0, 0},
    {"null-sha384", "ecb(cipher_null)", 0, "hmac(sha384)", 48, 192, nullptr, 0, 0},
    {"gcm128", nullptr, 0, nullptr, 0, 0, "rfc4106(gcm(aes))", 20, 128},
    {"gcm256-8", nullptr, 0, nullptr, 0, 0, "rfc4106(gcm(aes))", 36, 64},
    {"ccm128-12", nullptr, 0, nullptr, 0, 0, "rfc4309(ccm(aes))", 19, 96},
};

// Byte i is base + 7 * i modulo 256, so base 0x11 gives 0x11, 0x18, 0x1f. Cipher and combined keys
// start at 0x11 and MAC keys at 0x55; forge and the tool tests rebuild them from those bases
// instead of reading them from a state.
std::vector<u8> key_bytes(unsigned n, u8 base) {
  std::vector<u8> k(n);
  for (unsigned i = 0; i < n; ++i) k[i] = u8(base + i * 7);
  return k;
}

xfrm_address_t v4(u8 a, u8 b, u8 c, u8 d) {
  xfrm_address_t x{};
  x.b[0] = a, x.b[1] = b, x.b[2] = c, x.b[3] = d;
  return x;
}
// Gives 2001:db8::last; the tool tests spell the same addresses out as text for last = 1 and 9.
xfrm_address_t v6(u8 last) {
  xfrm_address_t x{};
  x.b[0] = 0x20, x.b[1] = 0x01, x.b[2] = 0x0d, x.b[3] = 0xb8, x.b[15] = last;
  return x;
}

// What varies between the states of these tests. The defaults give a plain IPv4 tunnel, and the
// receiving state is made from the same values as the sending one, since an SA is named by its
// destination and not by who holds it.
struct Sa {
  u16 family = XFRM_AF_INET;
  xfrm_address_t src = v4(198, 51, 100, 1), dst = v4(203, 0, 113, 9);
  // Kept in host order; make_state and make_policy convert it when they store it.
  u32 spi = 0x1000;
  bool encap = false;
  // Has to equal the if_id of a policy and of the xfrm_output_if_id call for output to reach this
  // state, hence the 7 used there too.
  u32 if_id = 7;
};

// The key bytes lie directly behind the fixed part of the record, so one zeroed allocation holds
// both.
template <class T>
T* alloc_rec(size_t key) {
  return static_cast<T*>(kzalloc(sizeof(T) + key, GFP_KERNEL));
}

// A state filled the way the module fills one, then added and initialised.
xfrm_state* make_state(net* n, const Algo& a, const Sa& sa, int* err = nullptr) {
  // Returns a borrowed pointer: the store holds the reference, and the pointer dies when the state
  // is deleted or its namespace flushed. Without `err` any failure gives null. With `err` the code
  // is reported there, and a state that was added but failed to initialise is still returned so
  // that the caller can delete it.
  xfrm_state* x = xfrm_state_alloc(n);
  x->id.proto = IPPROTO_ESP_NR;
  x->id.spi = cpu_to_be32(sa.spi);
  x->id.daddr = sa.dst;
  x->props.saddr = sa.src;
  x->props.family = sa.family;
  x->props.mode = XFRM_MODE_TUNNEL;
  x->if_id = sa.if_id;
  if (a.aead) {
    x->aead = alloc_rec<xfrm_algo_aead>(a.aead_bytes);
    strcpy(x->aead->alg_name, a.aead);
    // Key lengths are in bits and include the salt, so 20 bytes become 160, the number the proc
    // listing shows.
    x->aead->alg_key_len = a.aead_bytes * 8;
    x->aead->alg_icv_len = a.icv_bits;
    auto k = key_bytes(a.aead_bytes, 0x11);
    memcpy(x->aead->alg_key, k.data(), k.size());
    x->geniv = kstrdup("seqiv", GFP_KERNEL);
  } else {
    x->ealg = alloc_rec<xfrm_algo>(a.enc_bytes);
    strcpy(x->ealg->alg_name, a.enc);
    x->ealg->alg_key_len = a.enc_bytes * 8;
    auto k = key_bytes(a.enc_bytes, 0x11);
    // The null cipher has no key, and an empty vector's data() may be null, which memcpy must not
    // be given even for zero bytes.
    if (!k.empty()) memcpy(x->ealg->alg_key, k.data(), k.size());
    x->aalg = alloc_rec<xfrm_algo_auth>(a.auth_bytes);
    strcpy(x->aalg->alg_name, a.auth);
    x->aalg->alg_key_len = a.auth_bytes * 8;
    x->aalg->alg_trunc_len = a.trunc_bits;
    auto h = key_bytes(a.auth_bytes, 0x55);
    memcpy(x->aalg->alg_key, h.data(), h.size());
  }
  if (sa.encap) {
    x->encap = static_cast<xfrm_encap_tmpl*>(kzalloc(sizeof(xfrm_encap_tmpl), GFP_KERNEL));
    x->encap->encap_type = UDP_ENCAP_ESPINUDP;
    x->encap->encap_sport = cpu_to_be16(4500);
    x->encap->encap_dport = cpu_to_be16(4500);
  }
  // Both replay records get the same shape. The bitmap is 16 words of 32 bits, exactly the 512
  // sequences of the window; one more would not fit, which the store test checks.
  for (auto** r : {&x->replay_esn, &x->preplay_esn}) {
    *r = xfrm_replay_alloc(16);
    (*r)->bmp_len = 16;
    (*r)->replay_window = 512;
  }
  x->replay_maxdiff = XFRM_AE_SEQT_SIZE;
  x->replay_maxage = XFRM_AE_ETIME * 250 / 10;
  // Adding comes before initialising, so a state with a bad algorithm is already in the store when
  // xfrm_init_state refuses it.
  int r = xfrm_state_add(x);
  if (r) {
    if (err) *err = r;
    // The store did not take the state, so this drops the sole reference.
    xfrm_state_put(x);
    return nullptr;
  }
  r = xfrm_init_state(x);
  if (!r) r = xfrm_init_replay(x);
  if (err) *err = r;
  xfrm_state_put(x);  // the store keeps it
  // Null on an initialisation failure only if the caller did not ask for the code; a caller that
  // did gets the state that is still in the store.
  return r && !err ? nullptr : x;
}

// An IPv4 ICMP echo (or an IPv6 one) of `payload` bytes as the inner packet.
std::vector<u8> inner_packet(unsigned payload, bool ipv6 = false) {
  // Checksums stay zero, as the tests compare the packet byte for byte and never hand it to a
  // stack. The payload counts 0, 1, 2 and wraps after 255, so a shifted or truncated copy shows up
  // in the comparison.
  std::vector<u8> p;
  if (ipv6) {
    p.assign(40 + 8 + payload, 0);
    p[0] = 0x60;
    // The IPv6 length leaves out the 40-byte header, whereas the IPv4 total length below includes
    // its own 20 bytes.
    put_be16(&p[4], u16(8 + payload));
    p[6] = 58;
    p[7] = 64;
    p[8] = 0xfd, p[23] = 2, p[24] = 0xfd, p[39] = 1;
    p[40] = 128;
  } else {
    p.assign(20 + 8 + payload, 0);
    p[0] = 0x45;
    put_be16(&p[2], u16(p.size()));
    p[8] = 64;
    p[9] = 1;
    p[12] = 192, p[13] = 168, p[14] = 1, p[15] = 2;
    p[16] = 10, p[17] = 9, p[18] = 0, p[19] = 1;
    p[20] = 8;
  }
  for (unsigned i = 0; i < payload; ++i) p[p.size() - payload + i] = u8(i);
  return p;
}

// The default room is enough for ESP to grow the packet in place; passing 0 and 0 forces the
// output path to find room itself. The caller owns the buffer until it hands it to output or
// input.
sk_buff* skb_of(const std::vector<u8>& bytes, unsigned headroom = 128, unsigned tailroom = 64) {
  sk_buff* skb = alloc_skb(unsigned(bytes.size()) + headroom + tailroom, GFP_KERNEL);
  skb_reserve(skb, int(headroom));
  memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
  return skb;
}
std::vector<u8> bytes_of(const sk_buff* skb) { return std::vector<u8>(skb->data, skb->data + skb->len); }

// Gives each test two namespaces, a_ for sending and b_ for receiving. The store refuses a second
// state of the same SPI and destination within one namespace, so both ends of one SA need separate
// ones.
class XfrmTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    a_ = platform::net_create("xf91a");
    b_ = platform::net_create("xf91b");
  }
  void TearDown() override {
    // States and policies belong to a namespace and are flushed while it still exists; this also
    // lets tests leave theirs behind.
    xfrm_net_flush(a_);
    xfrm_net_flush(b_);
    platform::net_destroy(a_);
    platform::net_destroy(b_);
    KernelTest::TearDown();
  }
  // Encrypts `inner` with the sending state; the packet as it leaves.
  std::vector<u8> seal(xfrm_state* x, const std::vector<u8>& inner) {
    sk_buff* skb = skb_of(inner);
    const int r = esp_output(x, skb);
    EXPECT_EQ(r, 0);
    // No kfree_skb here: on an error esp_output has already freed the buffer. The empty vector
    // then makes the caller's own checks fail.
    if (r) return {};
    auto out = bytes_of(skb);
    kfree_skb(skb);
    return out;
  }
  // Hands a packet to the receiving namespace: the result and what came out.
  int open(const std::vector<u8>& pkt, std::vector<u8>* inner = nullptr, xfrm_state** got = nullptr) {
    // No headroom or tailroom, so input must work within the packet's own bytes.
    sk_buff* skb = skb_of(pkt, 0, 0);
    xfrm_state* x = nullptr;
    int r = xfrm_input(b_, skb, &x);
    // Only a result of 0 leaves the buffer, now the inner packet, and a state reference with the
    // caller. With an error, or with 1 for a consumed dummy, there is nothing to release.
    if (r == 0) {
      if (inner) *inner = bytes_of(skb);
      kfree_skb(skb);
      if (got)
        *got = x;
      else
        xfrm_state_put(x);
    }
    return r;
  }
  net* a_ = nullptr;
  net* b_ = nullptr;
};

// Runs each algorithm row over four outer forms and works out the sealed size independently of the
// code under test. The two UDP and IPv6 switches are crossed, and udp6 carries an IPv4 packet
// inside IPv6, so the inner and outer families need not agree.
TEST_F(XfrmTest, EveryRowRoundTripsPlainInUdpAndOverIpv6) {
  struct Path {
    const char* label;
    u16 family;
    bool encap;
    bool inner6;
  };
  const Path paths[] = {{"esp4", XFRM_AF_INET, false, false},
                        {"udp4", XFRM_AF_INET, true, false},
                        {"esp6", XFRM_AF_INET6, false, true},
                        {"udp6", XFRM_AF_INET6, true, false}};
  for (const auto& row : kRows)
    for (const auto& path : paths) {
      SCOPED_TRACE(std::string(row.label) + " " + path.label);
      Sa sa;
      sa.family = path.family;
      sa.encap = path.encap;
      if (path.family == XFRM_AF_INET6) sa.src = v6(1), sa.dst = v6(9);
      xfrm_state* out = make_state(a_, row, sa);
      xfrm_state* in = make_state(b_, row, sa);
      ASSERT_TRUE(out && in);
      const unsigned outer = path.family == XFRM_AF_INET6 ? 40 : 20;
      // The combined ciphers carry 8 explicit IV bytes, the null cipher none, AES-CBC its 16-byte
      // block and the DES kinds their 8-byte block.
      const unsigned ivlen = row.aead ? 8 : row.enc_bytes == 0 ? 0 : strstr(row.enc, "aes") ? 16 : 8;
      // For aes-sha1 over plain IPv4 this is 8 for SPI and sequence, 16 for the IV and 20 for the
      // outer header: 44. UDP adds 8.
      EXPECT_EQ(out->props.header_len, int(8 + ivlen + outer + (path.encap ? 8 : 0)));
      for (unsigned len : {0u, 1u, 13u, 100u, 1400u}) {
        const auto inner = inner_packet(len, path.inner6);
        const auto pkt = seal(out, inner);
        // CBC pads to its cipher block, which has the same length as the IV; the other rows need
        // just ESP's 4-byte alignment.
        const unsigned align = row.aead || !row.enc_bytes ? 4 : ivlen;
        // The 2 are the pad length and next header bytes. With an empty payload the inner packet
        // is 28 bytes: (28 + 2 + 15) / 16 * 16 = 32, and the aes-sha1 packet is 44 + 32 + 12 = 88
        // bytes.
        const unsigned clen = unsigned(inner.size() + 2 + align - 1) / align * align;
        const unsigned icv = row.aead ? row.icv_bits / 8 : row.trunc_bits / 8;
        ASSERT_EQ(pkt.size(), out->props.header_len + clen + icv);
        if (path.family == XFRM_AF_INET) {
          EXPECT_EQ(pkt[0], 0x45);
          EXPECT_EQ(get_be16(&pkt[2]), pkt.size());
          EXPECT_EQ(pkt[8], 64);
          EXPECT_EQ(pkt[9], path.encap ? 17 : 50);
        } else {
          EXPECT_EQ(pkt[0] >> 4, 6);
          // IPv6 counts only what follows its 40-byte header.
          EXPECT_EQ(get_be16(&pkt[4]), pkt.size() - 40);
          EXPECT_EQ(pkt[6], path.encap ? 17 : 50);
          EXPECT_EQ(pkt[7], 64);
        }
        unsigned esp = outer;
        if (path.encap) {
          EXPECT_EQ(get_be16(&pkt[outer]), 4500);
          EXPECT_EQ(get_be16(&pkt[outer + 2]), 4500);
          EXPECT_EQ(get_be16(&pkt[outer + 4]), pkt.size() - outer);
          if (path.family == XFRM_AF_INET) {
            // A zero UDP checksum means none was computed, which IPv4 permits; over IPv6 the test
            // demands a real one.
            EXPECT_EQ(get_be16(&pkt[outer + 6]), 0);
          } else {
            EXPECT_NE(get_be16(&pkt[outer + 6]), 0);
          }
          esp += 8;
        }
        EXPECT_EQ(get_be32(&pkt[esp]), sa.spi);
        std::vector<u8> got;
        ASSERT_EQ(open(pkt, &got), 0) << len;
        EXPECT_EQ(got, inner) << len;
      }
      // One packet for each of the five lengths, counted on the receiving state.
      EXPECT_EQ(in->curlft.packets, 5u);
      // The next round uses the same SPI, and often the same destination, so the old states must
      // go first or the store would answer -EEXIST. The pointers out and in are dead from here on.
      xfrm_net_flush(a_);
      xfrm_net_flush(b_);
    }
}

// Checks both ways esp_output finds room. An unchanged head pointer proves that the first buffer
// was not reallocated.
TEST_F(XfrmTest, OutputInPlaceWhenRoomSufficesElseCopies) {
  Sa sa;
  xfrm_state* out = make_state(a_, kAesSha1, sa);
  ASSERT_NE(out, nullptr);
  const auto inner = inner_packet(64);
  // 64 bytes in front cover the 44 of header, and 64 behind cover 4 of trailer and 12 of ICV.
  sk_buff* skb = skb_of(inner, 64, 64);
  u8* head = skb->head;
  ASSERT_EQ(esp_output(out, skb), 0);
  EXPECT_EQ(skb->head, head);
  EXPECT_EQ(skb->data, head + 64 - out->props.header_len);
  kfree_skb(skb);
  skb = skb_of(inner, 0, 0);
  ASSERT_EQ(esp_output(out, skb), 0);
  // The inner packet is 28 + 64 = 92 bytes; with the 2 trailer bytes that is 94, padded to 96. The
  // ICV is 12.
  EXPECT_EQ(skb->len, out->props.header_len + 96u + 12u);
  kfree_skb(skb);
}

// Hand-made ESP of the aes-sha1 row, so that trailers the output never
// writes can be signed: header, IV, CBC of `plain`, the truncated HMAC.
std::vector<u8> forge(u32 spi, u32 seq, const std::vector<u8>& plain) {
  // The same bases as in make_state, so a state of the aes-sha1 row accepts the result.
  auto k = key_bytes(16, 0x11), h = key_bytes(20, 0x55);
  std::vector<u8> esp(8 + 16);
  put_be32(&esp[0], spi);
  put_be32(&esp[4], seq);
  for (int i = 0; i < 16; ++i) esp[8 + i] = u8(0xa0 + i);
  std::vector<u8> body = plain;
  crypto_skcipher* c = crypto_alloc_skcipher("cbc(aes)", k.data(), 128);
  // Encryption comes before the MAC, because the ICV covers SPI, sequence, IV and ciphertext, not
  // the plaintext.
  crypto_skcipher_encrypt(c, &esp[8], body.data(), unsigned(body.size()));
  crypto_free_skcipher(c);
  esp.insert(esp.end(), body.begin(), body.end());
  crypto_shash* m = crypto_alloc_hmac("hmac(sha1)", h.data(), 160, 12);
  u8 mac[12];
  crypto_shash_digest(m, esp.data(), unsigned(esp.size()), mac);
  crypto_free_shash(m);
  esp.insert(esp.end(), mac, mac + 12);
  std::vector<u8> ip(20, 0);
  // The outer header checksum is left zero; the tests expect such packets to open all the same.
  ip[0] = 0x45;
  put_be16(&ip[2], u16(20 + esp.size()));
  ip[8] = 64;
  ip[9] = 50;
  ip[12] = 198, ip[13] = 51, ip[14] = 100, ip[15] = 1;
  ip[16] = 203, ip[17] = 0, ip[18] = 113, ip[19] = 9;
  ip.insert(ip.end(), esp.begin(), esp.end());
  return ip;
}

// The inner packet with a trailer of pad bytes `pad`, pad length and next
// header as given, cut or grown to whole blocks.
std::vector<u8> with_trailer(std::vector<u8> inner, std::vector<u8> pad, int padlen, u8 nh) {
  // Nothing is rounded or checked here. Callers choose a pad that makes whole blocks, and may pass
  // a padlen that disagrees with it to build a bad trailer.
  inner.insert(inner.end(), pad.begin(), pad.end());
  inner.push_back(u8(padlen));
  inner.push_back(nh);
  return inner;
}

// Sends one malformed packet per case and checks the result code, the namespace counter and, where
// a state was matched, that state's counter. A valid packet follows each time to show that the
// drop did no lasting harm.
TEST_F(XfrmTest, HostilePacketsAreCountedDrops) {
  Sa sa;
  xfrm_state* in = make_state(b_, kAesSha1, sa);
  ASSERT_NE(in, nullptr);
  const auto inner = inner_packet(14);  // 42 bytes: 4 pad bytes make 48
  const auto good_plain = with_trailer(inner, {1, 2, 3, 4}, 4, 4);
  ASSERT_EQ(good_plain.size() % 16, 0u);
  // Each case takes two sequences, next for the bad packet and next + 1 for the good one. A shared
  // number would fail as a replay after those cases whose ICV verifies.
  u32 next = 1;
  struct Case {
    const char* label;
    std::function<std::vector<u8>(u32 seq)> make;
    int mib;
    int err;
  };
  // The good packet is 20 + 8 + 16 + 48 + 12 = 104 bytes. Cut to 71 it leaves 15 bytes of
  // ciphertext before the ICV, less than a block; one byte short leaves 47. A pad length of 47 is
  // the first that cannot fit, since 47 + 2 exceeds the 48 decrypted bytes. In the fragment case
  // 0x20 sets the more-fragments flag.
  const Case cases[] = {
      {"cut below the ICV", [&](u32 s) { auto p = forge(sa.spi, s, good_plain); p.resize(20 + 8 + 16 + 16 + 11); put_be16(&p[2], u16(p.size())); return p; },
       XFRM_MIB_IN_STATE_PROTO_ERROR, -EINVAL},
      {"ICV one byte short", [&](u32 s) { auto p = forge(sa.spi, s, good_plain); p.pop_back(); put_be16(&p[2], u16(p.size())); return p; },
       XFRM_MIB_IN_STATE_PROTO_ERROR, -EINVAL},
      {"flipped ciphertext bit", [&](u32 s) { auto p = forge(sa.spi, s, good_plain); p[20 + 24 + 5] ^= 0x10; return p; },
       XFRM_MIB_IN_STATE_PROTO_ERROR, -EBADMSG},
      {"no block multiple", [&](u32 s) { auto pl = good_plain; pl.resize(40); auto p = forge(sa.spi, s, pl); return p; },
       XFRM_MIB_IN_STATE_PROTO_ERROR, -EINVAL},
      {"pad length beyond the payload", [&](u32 s) { return forge(sa.spi, s, with_trailer(inner, {1, 2, 3, 4}, 47, 4)); },
       XFRM_MIB_IN_STATE_PROTO_ERROR, -EINVAL},
      {"wrong pad bytes", [&](u32 s) { return forge(sa.spi, s, with_trailer(inner, {1, 2, 9, 4}, 4, 4)); },
       XFRM_MIB_IN_STATE_PROTO_ERROR, -EINVAL},
      {"next header 17", [&](u32 s) { return forge(sa.spi, s, with_trailer(inner, {1, 2, 3, 4}, 4, 17)); },
       XFRM_MIB_IN_STATE_PROTO_ERROR, -EINVAL},
      {"sequence 0", [&](u32) { return forge(sa.spi, 0, good_plain); }, XFRM_MIB_IN_STATE_SEQ_ERROR, -EINVAL},
      {"unknown SPI", [&](u32 s) { return forge(sa.spi + 1, s, good_plain); }, XFRM_MIB_IN_NO_STATES, -ENOENT},
      {"IPv4 length beyond the data", [&](u32 s) { auto p = forge(sa.spi, s, good_plain); put_be16(&p[2], u16(p.size() + 1)); return p; },
       XFRM_MIB_IN_HDR_ERROR, -EINVAL},
      {"a fragment", [&](u32 s) { auto p = forge(sa.spi, s, good_plain); p[6] = 0x20; return p; },
       XFRM_MIB_IN_HDR_ERROR, -EINVAL},
      {"UDP where the state wants none", [&](u32 s) {
         auto p = forge(sa.spi, s, good_plain);
         // A UDP header with both ports 4500 (0x1194) and checksum zero. Its length is the ESP
         // part plus these 8 bytes, so it has to be taken before the insertion changes p.size().
         std::vector<u8> u = {0x11, 0x94, 0x11, 0x94, 0, 0, 0, 0};
         put_be16(&u[4], u16(p.size() - 20 + 8));
         p.insert(p.begin() + 20, u.begin(), u.end());
         p[9] = 17;
         put_be16(&p[2], u16(p.size()));
         return p;
       },
       XFRM_MIB_IN_STATE_MISMATCH, -EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const u32 before = xfrm_stat(b_, c.mib), state_before = in->mib[c.mib];
    EXPECT_EQ(open(c.make(next)), c.err);
    EXPECT_EQ(xfrm_stat(b_, c.mib), before + 1);
    // An unknown SPI has no state to charge, and for header errors just the namespace counter is
    // checked.
    if (c.mib != XFRM_MIB_IN_NO_STATES && c.mib != XFRM_MIB_IN_HDR_ERROR) {
      EXPECT_EQ(in->mib[c.mib], state_before + 1);
    }
    // The state is not lost: the next sequence opens. (An authentic packet
    // with a bad trailer has moved the window: its ICV was good.)
    std::vector<u8> got;
    ASSERT_EQ(open(forge(sa.spi, next + 1, good_plain), &got), 0);
    EXPECT_EQ(got, inner);
    next += 2;
  }
  // Of the cases above only the flipped ciphertext bit gets as far as a failed ICV comparison; the
  // short packets are refused for their length.
  EXPECT_EQ(in->stats.integrity_failed, 1u);
  // A dummy (next header 59) is consumed.
  EXPECT_EQ(open(forge(sa.spi, next++, with_trailer(inner, {1, 2, 3, 4}, 4, 59))), 1);
}

// Walks a 512-wide window through repeats, late arrivals and jumps. A packet is accepted once if
// its sequence is at most 511 below the highest authenticated one.
TEST_F(XfrmTest, ReplayWindowRefusesRepeatsAndTheOldAndIgnoresForgedHighSequences) {
  Sa sa;
  xfrm_state* in = make_state(b_, kAesSha1, sa);
  ASSERT_NE(in, nullptr);
  const auto plain = with_trailer(inner_packet(14), {1, 2, 3, 4}, 4, 4);
  auto at = [&](u32 s) { return open(forge(sa.spi, s, plain)); };
  EXPECT_EQ(at(5), 0);
  EXPECT_EQ(at(5), -EINVAL);  // a replay
  EXPECT_EQ(at(3), 0);        // late but inside the window
  EXPECT_EQ(at(3), -EINVAL);
  EXPECT_EQ(in->stats.replay, 2u);
  // A forged packet far ahead fails its ICV and leaves the window alone.
  auto forged = forge(sa.spi, 1000000, plain);
  forged[forged.size() - 1] ^= 1;
  EXPECT_EQ(open(forged), -EBADMSG);
  // Had the forged 1000000 advanced the window, 4 would now be far too old.
  EXPECT_EQ(at(4), 0);
  EXPECT_EQ(at(600), 0);
  EXPECT_EQ(at(600 - 511), 0);  // the window's last slot
  EXPECT_EQ(at(88), -EINVAL);   // older than the window
  // Counts 88 alone: 600 - 88 = 512 is one past the last slot. Repeats inside the window are
  // counted in stats.replay.
  EXPECT_EQ(in->stats.replay_window, 1u);
  // A jump of more than a window forgets every bit.
  EXPECT_EQ(at(5000), 0);
  EXPECT_EQ(at(4999), 0);
  // 5000 - 511 = 4489 is again the last slot, and 4488 falls outside.
  EXPECT_EQ(at(4489), 0);
  EXPECT_EQ(at(4488), -EINVAL);
  // The two replays plus 88 and 4488. The forged packet is an authentication failure and is not
  // among them.
  EXPECT_EQ(xfrm_stat(b_, XFRM_MIB_IN_STATE_SEQ_ERROR), 4u);
}

// Reusing an IV with the same key breaks GCM outright and weakens CBC, hence the check for 100000
// distinct ones in one row of each kind. The second half pins the end of the sequence space.
TEST_F(XfrmTest, FreshIvsAndNoncesAndASequenceThatNeverWraps) {
  for (const Algo* a : {&kAesSha1, &kRows[5]}) {
    SCOPED_TRACE(a->label);
    Sa sa;
    xfrm_state* out = make_state(a_, *a, sa);
    ASSERT_NE(out, nullptr);
    std::set<std::vector<u8>> ivs;
    const auto inner = inner_packet(0);
    sk_buff* skb = skb_of(inner);
    for (int i = 0; i < 100000; ++i) {
      // The same buffer again and again: output in place.
      skb->data = skb->head + 128;
      // The previous round moved data and tail outwards and encrypted the contents, so the offsets
      // and the inner bytes are restored before each call.
      skb->len = unsigned(inner.size());
      skb->tail = skb->data + skb->len;
      memcpy(skb->data, inner.data(), inner.size());
      ASSERT_EQ(esp_output(out, skb), 0);
      // The IV starts at 28: 20 bytes of outer IPv4 header, then 4 of SPI and 4 of sequence.
      ivs.insert(std::vector<u8>(skb->data + 28, skb->data + 28 + out->ivlen));
    }
    kfree_skb(skb);
    EXPECT_EQ(ivs.size(), 100000u);
    // One number is left: the next packet takes 0xffffffff. The one after it would wrap to 0 and
    // repeat old sequences, so output refuses it.
    out->replay_esn->oseq = 0xfffffffe;
    EXPECT_EQ(seal(out, inner).size() > 0, true);
    EXPECT_EQ(out->replay_esn->oseq, 0xffffffffu);
    skb = skb_of(inner);
    EXPECT_EQ(esp_output(out, skb), -EOVERFLOW);  // freed
    EXPECT_EQ(xfrm_stat(a_, XFRM_MIB_OUT_STATE_SEQ_ERROR), 1u);
    EXPECT_EQ(out->mib[XFRM_MIB_OUT_STATE_SEQ_ERROR], 1u);
    // The second row uses the same SPI, so the first state has to go. The counter check above
    // expects 1 in both passes, so it also relies on the flush clearing the namespace's counters.
    xfrm_net_flush(a_);
  }
}

// Covers what the store and the initialisers refuse, and the reference rules around deletion.
TEST_F(XfrmTest, StoreRefusesEqualIdentityAndBadStates) {
  Sa sa;
  ASSERT_NE(make_state(a_, kAesSha1, sa), nullptr);
  int err = 0;
  // The algorithms differ here, yet the state is refused: they are no part of its identity.
  EXPECT_EQ(make_state(a_, kRows[5], sa, &err), nullptr);
  EXPECT_EQ(err, -EEXIST);
  // The same SPI to another destination, or in another namespace, is fine.
  Sa other = sa;
  other.dst = v4(203, 0, 113, 10);
  EXPECT_NE(make_state(a_, kAesSha1, other), nullptr);
  EXPECT_NE(make_state(b_, kAesSha1, sa), nullptr);
  struct Bad {
    const char* label;
    Algo algo;
  };
  // Each row breaks one rule: AES takes 16, 24 or 32 bytes, 168 bits exceed SHA-1's 160, a 16-byte
  // GCM key leaves just 12 for AES once 4 of salt are taken, and CCM in ESP has ICVs of 8, 12 or
  // 16 bytes.
  const Bad bad[] = {{"unknown cipher", {"x", "cbc(serpent)", 16, "hmac(sha1)", 20, 96, nullptr, 0, 0}},
                     {"AES key of 20", {"x", "cbc(aes)", 20, "hmac(sha1)", 20, 96, nullptr, 0, 0}},
                     {"unknown MAC", {"x", "cbc(aes)", 16, "hmac(rmd160)", 20, 96, nullptr, 0, 0}},
                     {"truncation beyond the digest", {"x", "cbc(aes)", 16, "hmac(sha1)", 20, 168, nullptr, 0, 0}},
                     {"GCM without salt", {"x", nullptr, 0, nullptr, 0, 0, "rfc4106(gcm(aes))", 16, 128}},
                     {"CCM ICV of 4", {"x", nullptr, 0, nullptr, 0, 0, "rfc4309(ccm(aes))", 19, 32}}};
  u32 spi = 0x2000;
  for (const auto& b : bad) {
    Sa s = sa;
    s.spi = spi++;
    int e = 0;
    // Passing &e makes make_state return the half-made state, which is already in the store. The
    // delete that follows must find it there and return 0.
    xfrm_state* x = make_state(a_, b.algo, s, &e);
    EXPECT_EQ(e, -EINVAL) << b.label;
    EXPECT_EQ(xfrm_state_delete(x), 0);
  }
  // A window beyond the bitmap is refused.
  Sa s = sa;
  s.spi = 0x3000;
  xfrm_state* x = make_state(a_, kAesSha1, s);
  // 513 sequences against a bitmap of 512 bits. The state was valid when made, so the refusal can
  // come from this change alone.
  x->replay_esn->replay_window = 16 * 32 + 1;
  EXPECT_EQ(xfrm_init_replay(x), -EINVAL);
  // The delete drops the store's reference. This extra one keeps x alive for the second delete and
  // for reading its SPI.
  xfrm_state_hold(x);
  EXPECT_EQ(xfrm_state_delete(x), 0);
  EXPECT_EQ(xfrm_state_delete(x), -ESRCH);
  EXPECT_EQ(xfrm_state_lookup(a_, &s.dst, x->id.spi, IPPROTO_ESP_NR, XFRM_AF_INET), nullptr);
  xfrm_state_put(x);
}

// An outbound IPv4 policy with one ESP tunnel template, which names its state by destination and
// SPI. The reference belongs to the caller, who drops it after the insert because the list takes
// its own.
xfrm_policy* make_policy(net* n, u32 if_id, xfrm_address_t dst, u8 plen, const Sa& sa) {
  xfrm_policy* p = xfrm_policy_alloc(n, GFP_KERNEL);
  p->selector.family = XFRM_AF_INET;
  p->selector.daddr = dst;
  p->selector.prefixlen_d = plen;
  p->family = XFRM_AF_INET;
  p->if_id = if_id;
  p->xfrm_nr = 1;
  p->xfrm_vec[0].id.daddr = sa.dst;
  p->xfrm_vec[0].id.spi = cpu_to_be32(sa.spi);
  p->xfrm_vec[0].id.proto = IPPROTO_ESP_NR;
  p->xfrm_vec[0].saddr = sa.src;
  p->xfrm_vec[0].mode = XFRM_MODE_TUNNEL;
  return p;
}

// Follows output from the interface id to a policy, from its template to a state, and reads the
// chosen SPI out of the packet.
TEST_F(XfrmTest, OutputByPolicyOfTheInterfaceIdNeverTheVoidState) {
  Sa one, two;
  two.spi = 0x2000;
  xfrm_state* s1 = make_state(a_, kAesSha1, one);
  xfrm_state* s2 = make_state(a_, kRows[5], two);
  ASSERT_TRUE(s1 && s2);
  xfrm_state* r2 = make_state(b_, kRows[5], two);
  ASSERT_NE(r2, nullptr);
  // 10.9.0.0/24 by the first SA, 10.0.0.0/8 by the second; another if_id's
  // policy first in the list is skipped.
  xfrm_policy* other = make_policy(a_, 99, v4(10, 9, 0, 0), 24, one);
  xfrm_policy* narrow = make_policy(a_, 7, v4(10, 9, 0, 0), 24, one);
  xfrm_policy* wide = make_policy(a_, 7, v4(10, 0, 0, 0), 8, two);
  for (xfrm_policy* p : {other, narrow, wide}) {
    EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, p, 1), 0);
    xfrm_pol_put(p);  // the list keeps it
  }
  xfrm_policy* again = make_policy(a_, 7, v4(10, 9, 0, 0), 24, two);
  // A refused insert leaves the policy with the test, so the same object can be inserted again
  // below.
  EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, again, 1), -EEXIST);
  auto send = [&](u8 dst3) {
    auto inner = inner_packet(10);
    inner[18] = dst3;
    sk_buff* skb = skb_of(inner);
    int r = xfrm_output_if_id(a_, 7, skb);
    // The SPI follows the 20-byte outer IPv4 header, as neither SA uses UDP. 0 stands for a failed
    // send, after which the buffer is no longer ours to free.
    u32 spi = r == 0 ? get_be32(skb->data + 20) : 0;
    if (r == 0) kfree_skb(skb);
    return spi;
  };
  EXPECT_EQ(send(0), one.spi);
  EXPECT_EQ(send(5), two.spi);
  // Replacing (not exclusive) keeps the place and takes the new template.
  EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, again, 0), 0);
  xfrm_pol_put(again);
  EXPECT_EQ(send(0), two.spi);
  // A void state is never chosen, yet still decrypts what reaches it.
  auto pkt = seal(s2, inner_packet(10));
  s2->km.state = XFRM_STATE_VOID;
  r2->km.state = XFRM_STATE_VOID;
  // The replacing policy's template names the SPI of the void s2. The first SA is still valid but
  // is not used in its place.
  EXPECT_EQ(send(0), 0u);
  EXPECT_EQ(xfrm_stat(a_, XFRM_MIB_OUT_NO_STATES), 1u);
  std::vector<u8> got;
  EXPECT_EQ(open(pkt, &got), 0);
  EXPECT_EQ(got, inner_packet(10));
  // No policy of that if_id at all.
  sk_buff* skb = skb_of(inner_packet(10));
  EXPECT_EQ(xfrm_output_if_id(a_, 8, skb), -ENOENT);
  EXPECT_EQ(xfrm_policy_delete(wide, XFRM_POLICY_OUT), 0);
  // Deleting drops the list's reference, so the test holds its own to be able to delete the same
  // policy twice.
  xfrm_pol_hold(again);
  EXPECT_EQ(xfrm_policy_delete(again, XFRM_POLICY_OUT), 0);
  EXPECT_EQ(xfrm_policy_delete(again, XFRM_POLICY_OUT), -ENOENT);
  xfrm_pol_put(again);
}

// On port 4500 the first payload bytes tell the kinds apart: a lone 0xff is a keepalive (1), four
// zero bytes mark IKE (0), and a nonzero SPI with a full 8-byte ESP header is ESP (2). Anything
// else, such as 7 bytes or none, gives 0.
TEST_F(XfrmTest, UdpFourFiveHundredSortsEspKeepalivesAndIke) {
  struct Row {
    std::vector<u8> payload;
    int kind;
  };
  const Row rows[] = {{{0xff}, 1},
                      {{0xfe}, 0},
                      {{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 0},
                      {{0, 0, 0x10, 0, 0, 0, 0, 1}, 2},
                      {{0, 0, 0x10, 0, 0, 0, 0}, 0},
                      {{}, 0}};
  for (const auto& r : rows) {
    std::vector<u8> u = {0x11, 0x94, 0x11, 0x94, 0, 0, 0, 0};
    u.insert(u.end(), r.payload.begin(), r.payload.end());
    EXPECT_EQ(xfrm_udp_encap_kind(u.data(), unsigned(u.size())), r.kind) << r.payload.size();
  }
  // Shorter than a UDP header, so the length has to be judged before the pointer is read.
  EXPECT_EQ(xfrm_udp_encap_kind(nullptr, 7), 0);
}

std::string hexstr(const std::vector<u8>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (u8 b : v) s += d[b >> 4], s += d[b & 15];
  return s;
}
// The inverse of hexstr; a single digit left over at the end is dropped.
std::vector<u8> unhex(const std::string& s) {
  std::vector<u8> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(u8(std::stoi(s.substr(i, 2), nullptr, 16)));
  return v;
}

// Writes one request per line to a file, runs the script once over it and matches the answers by
// position. An "open" line gives scapy a packet sealed here, and a "seal" line asks it for one
// that our input must open.
TEST_F(XfrmTest, ScapyOpensOurPacketsAndWeOpenItsPackets) {
  namespace pt = platform::testing;
  if (!pt::have_scapy()) {
    if (pt::tools_required()) FAIL() << "scapy missing";
    GTEST_SKIP() << "scapy missing";
  }
  // scapy's names of each row's algorithms, in the order of kRows.
  const char* names[][2] = {{"AES-CBC", "HMAC-SHA1-96"}, {"AES-CBC", "SHA2-256-128"}, {"3DES", "HMAC-MD5-96"},
                            {"DES", "SHA2-512-256"},     {"NULL", "SHA2-384-192"},    {"AES-GCM", "-"},
                            {"AES-GCM", "-"},            {"AES-CCM", "-"}};
  struct Path {
    u16 family;
    bool encap;
  };
  const Path paths[] = {{XFRM_AF_INET, false}, {XFRM_AF_INET, true}, {XFRM_AF_INET6, false}, {XFRM_AF_INET6, true}};
  const std::string file = pt::temp_file("esp_scapy");
  std::ofstream f(file);
  struct Expect {
    std::vector<u8> inner;  // what scapy's open gives, or what our open must give
    bool theirs;            // a packet scapy sealed
    const Algo* row;
    Sa sa;
  };
  std::vector<Expect> expect;
  for (size_t i = 0; i < std::size(kRows); ++i)
    for (const auto& path : paths) {
      const Algo& a = kRows[i];
      // scapy's GCM (cryptography's AESGCM) carries only 16-byte ICVs.
      if (a.aead && strstr(a.aead, "gcm") && a.icv_bits != 128) continue;
      Sa sa;
      sa.family = path.family;
      sa.encap = path.encap;
      // The size grows by 4 for each SA, so the SPIs run 0x5000, 0x5004 and so on. They never
      // repeat, and the states can all stay in the store together.
      sa.spi = 0x5000 + u32(expect.size());
      if (path.family == XFRM_AF_INET6) sa.src = v6(1), sa.dst = v6(9);
      xfrm_state* out = make_state(a_, a, sa);
      ASSERT_NE(out, nullptr);
      const bool six = path.family == XFRM_AF_INET6;
      // A dash holds the place of an absent key, since the fields are separated by single spaces
      // and an empty one would be lost.
      const std::string ck = a.aead ? hexstr(key_bytes(a.aead_bytes, 0x11))
                             : a.enc_bytes ? hexstr(key_bytes(a.enc_bytes, 0x11))
                                           : "-";
      const std::string ak = a.aead ? "-" : hexstr(key_bytes(a.auth_bytes, 0x55));
      char spi[16];
      snprintf(spi, sizeof spi, "%x", sa.spi);
      const std::string common = std::string(names[i][0]) + " " + ck + " " + names[i][1] + " " + ak + " " +
                                 std::to_string(a.aead ? a.icv_bits / 8 : 0) + " " + spi + " " +
                                 (six ? "6 2001:db8::1 2001:db8::9 " : "4 198.51.100.1 203.0.113.9 ") +
                                 (path.encap ? "1" : "0");
      for (unsigned len : {1u, 333u}) {
        const auto inner = inner_packet(len, six && !path.encap);
        f << "open " << common << " " << hexstr(seal(out, inner)) << "\n";
        expect.push_back({inner, false, &a, sa});
        f << "seal " << common << " " << len << " " << hexstr(inner) << "\n";
        expect.push_back({inner, true, &a, sa});
      }
    }
  // Closing flushes the stream; the script could otherwise read an incomplete file.
  f.close();
  const auto lines = pt::run_lines("/usr/bin/python3 " + pt::beside_source(__FILE__, "esp_scapy.py") + " " + file);
  ASSERT_EQ(lines.size(), expect.size());
  // Our receiving states, one per SA, in the other namespace.
  for (size_t i = 0; i < expect.size(); i += 4) ASSERT_NE(make_state(b_, *expect[i].row, expect[i].sa), nullptr);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(std::string(expect[i].row->label) + " line " + std::to_string(i));
    // Checked before decoding, as std::stoi in unhex throws on text that is not hex.
    ASSERT_EQ(lines[i].rfind("ERR", 0), std::string::npos) << lines[i];
    if (!expect[i].theirs) {
      EXPECT_EQ(lines[i], hexstr(expect[i].inner));
    } else {
      std::vector<u8> got;
      ASSERT_EQ(open(unhex(lines[i]), &got), 0);
      EXPECT_EQ(got, expect[i].inner);
    }
  }
  remove(file.c_str());
}

// Writes sealed packets of each row that tshark can handle to a capture, passes the keys as
// preferences and lets tshark verify and decrypt them. The vector sent runs parallel to the
// packets, so row i of the output describes sent[i].
TEST_F(XfrmTest, TsharkAuthenticatesAndDecryptsEveryRow) {
  namespace pt = platform::testing;
  const std::string tshark = pt::find_tool("tshark");
  if (tshark.empty()) {
    if (pt::tools_required()) FAIL() << "tshark missing";
    GTEST_SKIP() << "tshark missing";
  }
  // Wireshark's names of each row's algorithms, in the order of kRows.
  const char* names[][2] = {{"AES-CBC [RFC3602]", "HMAC-SHA-1-96 [RFC2404]"},
                            {"AES-CBC [RFC3602]", "HMAC-SHA-256-128 [RFC4868]"},
                            {"TripleDES-CBC [RFC2451]", "HMAC-MD5-96 [RFC2403]"},
                            {"DES-CBC [RFC2405]", "HMAC-SHA-512-256 [RFC4868]"},
                            {"NULL", "HMAC-SHA-384-192 [RFC4868]"},
                            {"AES-GCM with 16 octet ICV [RFC4106]", "NULL"},
                            {"AES-GCM with 8 octet ICV [RFC4106]", "NULL"},
                            {nullptr, nullptr}};  // tshark's ESP has no CCM
  pt::PcapFile pcap(pt::kPcapRawIp);
  std::vector<std::pair<const char*, bool>> sent;  // row, over IPv6
  std::string prefs;
  u32 spi = 0x7000;
  for (size_t i = 0; i < std::size(kRows); ++i)
    for (int path = 0; path < 3; ++path) {
      const Algo& a = kRows[i];
      if (!names[i][0]) continue;
      Sa sa;
      sa.spi = spi++;
      sa.encap = path == 1;
      const bool six = path == 2;
      if (six) sa.family = XFRM_AF_INET6, sa.src = v6(1), sa.dst = v6(9);
      xfrm_state* out = make_state(a_, a, sa);
      ASSERT_NE(out, nullptr);
      const std::string ck = a.aead ? hexstr(key_bytes(a.aead_bytes, 0x11))
                             : a.enc_bytes ? hexstr(key_bytes(a.enc_bytes, 0x11))
                                           : "";
      const std::string ak = a.aead ? "" : hexstr(key_bytes(a.auth_bytes, 0x55));
      char sp[16];
      snprintf(sp, sizeof sp, "0x%08x", sa.spi);
      // One ESP SA table entry per state. The outer single quotes keep the shell from eating the
      // double quotes that the entry needs around each field.
      prefs += std::string(" -o 'uat:esp_sa:\"") + (six ? "IPv6\",\"2001:db8::1\",\"2001:db8::9\"" : "IPv4\",\"198.51.100.1\",\"203.0.113.9\"") +
               ",\"" + sp + "\",\"" + names[i][0] + "\",\"" + (ck.empty() ? "" : "0x" + ck) + "\",\"" + names[i][1] +
               "\",\"" + (ak.empty() ? "" : "0x" + ak) + "\"'";
      for (unsigned len : {3u, 700u}) {
        pcap.add(seal(out, inner_packet(len, six)));
        sent.push_back({a.label, six});
      }
    }
  const std::string file = pt::temp_file("esp_tshark") + ".pcap";
  ASSERT_TRUE(pcap.write(file));
  const auto rows = pt::run_lines(tshark + " -r " + file +
                                  " -o esp.enable_encryption_decode:TRUE -o esp.enable_authentication_check:TRUE" +
                                  prefs + " -T fields -e esp.spi -e esp.icv_good -e icmp.type -e icmpv6.type");
  ASSERT_EQ(rows.size(), pcap.count());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto f = pt::split_tabs(rows[i]);
    SCOPED_TRACE(std::string(sent[i].first) + " " + rows[i]);
    // Fields a packet lacks come out empty but keep their tab, so four are expected whichever ICMP
    // version was found.
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[1], "1");
    // The decrypted inner echo request, seen by tshark's own dissectors.
    EXPECT_EQ(sent[i].second ? f[3] : f[2], sent[i].second ? "128" : "8");
  }
  remove(file.c_str());
}

// Sets up known traffic in init_net, whose state the proc files show, and compares the text
// exactly. Any key material printed beside the algorithm names would break the comparison.
TEST_F(XfrmTest, ProcFilesShowCountersStatesAndPoliciesWithoutKeys) {
  Sa sa;
  sa.encap = true;
  xfrm_state* x = make_state(&init_net, kAesSha1, sa);
  ASSERT_NE(x, nullptr);
  x->props.reqid = 3;
  Sa six;
  six.family = XFRM_AF_INET6, six.src = v6(1), six.dst = v6(9), six.spi = 0x2000;
  ASSERT_NE(make_state(&init_net, kRows[5], six), nullptr);
  xfrm_policy* p = make_policy(&init_net, 7, v4(10, 9, 0, 0), 24, sa);
  ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, p, 1), 0);
  xfrm_pol_put(p);
  sk_buff* skb = skb_of(inner_packet(10));
  ASSERT_EQ(xfrm_output_if_id(&init_net, 7, skb), 0);
  kfree_skb(skb);
  skb = skb_of(inner_packet(10));
  // No policy has if_id 8; this is the failure behind the single XfrmOutPolError expected below.
  EXPECT_EQ(xfrm_output_if_id(&init_net, 8, skb), -ENOENT);
  ASSERT_EQ(xfrm_proc_init(), 0);
  std::string stat, state, policy;
  ASSERT_EQ(platform::procfs_read("net/xfrm_stat", &stat), 0);
  ASSERT_EQ(platform::procfs_read("net/xfrm_state", &state), 0);
  ASSERT_EQ(platform::procfs_read("net/xfrm_policy", &policy), 0);
  xfrm_proc_exit();
  // TearDown flushes just a_ and b_, so what was put into init_net has to be removed here. The
  // text has already been read by then.
  xfrm_net_flush(&init_net);
  // The name is padded to 24 columns, then come a tab and the value: 26 characters.
  EXPECT_EQ(stat.substr(0, 26), "XfrmInError             \t0");
  EXPECT_NE(stat.find("\nXfrmOutPolError         \t1\n"), std::string::npos) << stat;
  EXPECT_NE(stat.find("\nXfrmAcquireError        \t0\n"), std::string::npos) << stat;
  EXPECT_EQ(std::count(stat.begin(), stat.end(), '\n'), XFRM_MIB_MAX);
  // The single packet sent explains oseq 1, packets 1 and bytes 38, the 28 header bytes plus 10 of
  // payload of the inner packet. The IPv6 state carried nothing, and it is listed first although
  // it was added second.
  EXPECT_EQ(state,
            "src 2001:db8:0:0:0:0:0:1 dst 2001:db8:0:0:0:0:0:9\n"
            "\tproto esp spi 0x00002000 reqid 0 mode tunnel if_id 0x7 state valid\n"
            "\treplay-window 512 seq 0x00000000 oseq 0x00000000\n"
            "\taead rfc4106(gcm(aes)) 160 128\n"
            "\tstats: packets 0 bytes 0 replay-window 0 replay 0 integrity-failed 0\n"
            "src 198.51.100.1 dst 203.0.113.9\n"
            "\tproto esp spi 0x00001000 reqid 3 mode tunnel if_id 0x7 state valid\n"
            "\treplay-window 512 seq 0x00000000 oseq 0x00000001\n"
            "\tenc cbc(aes) 128\n"
            "\tauth-trunc hmac(sha1) 160 96\n"
            "\tencap type espinudp sport 4500 dport 4500\n"
            "\tstats: packets 1 bytes 38 replay-window 0 replay 0 integrity-failed 0\n");
  // The template shows reqid 0 although its state has 3: make_policy does not set one, and the
  // test changes the state alone.
  EXPECT_EQ(policy,
            "src 0.0.0.0/0 dst 10.9.0.0/24 proto 0 dir out index 1 if_id 0x7\n"
            "\ttmpl src 198.51.100.1 dst 203.0.113.9 proto esp spi 0x00001000 reqid 0 mode tunnel\n");
}

}  // namespace
