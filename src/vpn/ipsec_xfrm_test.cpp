/*
 * Checks that binary key records become working IPsec states. Records are built byte by byte,
 * parsed, and handed to the ESP or AH setup; the resulting states are then compared with tables of
 * expected algorithms, keys, overheads and MACs. A second fixture goes further and puts ESP states
 * into network namespaces, one for sending and one for receiving, where tshark and scapy act as
 * independent peers. A state has to be set up from its record, given its addresses and family, and
 * initialised before it can carry packets, and a namespace is flushed before it is destroyed.
 */
#include "vpn/ipsec_xfrm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "platform/net_namespace.h"
#include "platform/skbuff.h"
#include "platform/slab.h"
#include "platform/testing/kernel_test.h"
#include "platform/testing/pcap_file.h"

namespace {

namespace pt = platform::testing;

// Steps of 5 modulo 256 do not repeat within 256 bytes, so a key copied from the wrong offset
// shows up in a comparison. With the default base the bytes run 0x21, 0x26, 0x2b and so on.
std::vector<u8> key_material(unsigned n, u8 base = 0x21) {
  std::vector<u8> k(n);
  for (unsigned i = 0; i < n; ++i) k[i] = u8(base + i * 5);
  return k;
}

// A key record with its key material right behind the 26 header bytes.
std::vector<u8> keyrec(u8 enc, u8 auth, const std::vector<u8>& key, u32 spi, bool outbound, u8 slot = 3) {
  // The vector starts zeroed, so header bytes not set below stay 0.
  std::vector<u8> r(26 + key.size());
  // Numbers in the record are big-endian. This first one is the header length, which is also the
  // offset where the key material starts.
  put_be16(&r[0], 26);
  r[5] = slot;
  put_be16(&r[6], u16(key.size()));
  put_be32(&r[8], spi);
  r[12] = outbound ? IPSEC_KEYREC_F_OUTBOUND : 0;
  r[14] = enc;
  r[17] = auth;
  put_be32(&r[18], 3600);
  put_be32(&r[22], 1000000);
  // With an empty key the vector ends at byte 26, so indexing r[26] would already be out of range.
  if (!key.empty()) memcpy(&r[26], key.data(), key.size());
  return r;
}

std::string hex(const u8* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
  return s;
}
std::string hex(const std::vector<u8>& v) { return hex(v.data(), v.size()); }
std::vector<u8> unhex(const std::string& s) {
  std::vector<u8> v;
  // Two digits make one byte, and an odd digit at the end is dropped. std::stoi throws if a pair
  // does not start with a hex digit.
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(u8(std::stoi(s.substr(i, 2), nullptr, 16)));
  return v;
}

class IpsecXfrmTest : public dptest::DpTest {
 protected:
  // These two texts come up in the normal course of the tests: the first when a cipher is picked
  // for a state, the second when the overhead of a NULL cipher state is calculated.
  void SetUp() override {
    DpTest::SetUp();
    expect_error_log("chosen");
    expect_error_log("unsupported encryption algo");
  }
  // setup_esp_xfrm over a record's bytes.
  int setup(const std::vector<u8>& bytes, xfrm_state* x, be32* snd, be32* rcv) {
    ipsec_keyrec rec;
    // A record that does not parse gives -2, which keeps it apart from the -1 of a setup that
    // refuses the algorithms. A test expecting -1 therefore cannot pass on a malformed record.
    if (ipsec_keyrec_parse(bytes.data(), unsigned(bytes.size()), &rec)) return -2;
    return setup_esp_xfrm(&rec, x, snd, rcv);
  }
};

TEST_F(IpsecXfrmTest, KeyRecordsAreReadOnlyWithinTheirBytes) {
  auto r = keyrec(12, 2, key_material(36), 0xc0ffee01, true);
  ipsec_keyrec k;
  ASSERT_EQ(ipsec_keyrec_parse(r.data(), unsigned(r.size()), &k), 0);
  // The parsed key points into the caller's bytes and is no copy, so the buffer has to outlive the
  // ipsec_keyrec.
  EXPECT_EQ(k.key, r.data() + 26);
  EXPECT_EQ(k.key_len, 36);
  EXPECT_EQ(be32_to_cpu(k.spi), 0xc0ffee01u);
  EXPECT_EQ(k.enc_id, 12);
  EXPECT_EQ(k.auth_id, 2);
  EXPECT_EQ(k.slot, 3);
  EXPECT_EQ(k.lifetime, 3600u);
  EXPECT_EQ(k.limit, 1000000u);
  // Shorter than its fields, or key material running past the end.
  EXPECT_EQ(ipsec_keyrec_parse(r.data(), 25, &k), -1);
  // The record is 26 + 36 = 62 bytes; with 61 given, the key would end one byte past them.
  EXPECT_EQ(ipsec_keyrec_parse(r.data(), unsigned(r.size()) - 1, &k), -1);
  // Now the header length alone puts the start of the key far behind the end of the record.
  put_be16(&r[0], 0xffff);
  EXPECT_EQ(ipsec_keyrec_parse(r.data(), unsigned(r.size()), &k), -1);
  // The header length is put back so that the next refusal can come from the key length alone.
  put_be16(&r[0], 26);
  // 0xfff0 is 65520, and 65520 + 26 = 65546 would wrap to 10 in 16 bits and look as if it fitted.
  // The sum has to be compared in a wider type.
  put_be16(&r[6], 0xfff0);
  EXPECT_EQ(ipsec_keyrec_parse(r.data(), unsigned(r.size()), &k), -1);
}

// Every encryption row and authentication id to the state's records.
TEST_F(IpsecXfrmTest, RecordsBecomeTheStatesAlgorithmsOrAreRefused) {
  const struct {
    u8 enc, auth;
    // For cipher and HMAC pairs this is the sum of both keys. AES has no key size of its own in
    // the record: 44 bytes less 20 for SHA-1 leave 24, hence 192 bits, while 40 less 20 leave 20,
    // which is refused.
    unsigned keylen;
    const char* ename;  // the encryption or AEAD record's name; null: refused
    // For combined ciphers the bits include the salt behind the key: 36 bytes are a 32 byte AES
    // key and 4 bytes of salt, so 288. CCM has 3 bytes of salt, so 19 bytes give 152.
    unsigned ebits;
    const char* aname;  // null: no authentication record
    // A nonzero icv marks a combined cipher and selects the AEAD checks below. Rows that end at a
    // null ename leave all of these at zero.
    unsigned abits, trunc, icv;
    u8 kernel_e, kernel_a;
  } cases[] = {
      {12, 12, 64, "cbc(aes)", 256, "hmac(sha256)", 256, 128, 0, 12, 5},
      {12, 5, 48, "cbc(aes)", 128, "hmac(sha256)", 256, 128, 0, 12, 5},
      {12, 2, 44, "cbc(aes)", 192, "hmac(sha1)", 160, 96, 0, 12, 3},
      {12, 14, 80, "cbc(aes)", 128, "hmac(sha512)", 512, 256, 0, 12, 7},
      {12, 13, 64, "cbc(aes)", 128, "hmac(sha384)", 384, 192, 0, 12, 6},
      {3, 1, 40, "cbc(des3_ede)", 192, "hmac(md5)", 128, 96, 0, 3, 2},
      {2, 2, 28, "cbc(des)", 64, "hmac(sha1)", 160, 96, 0, 2, 3},
      {11, 2, 20, "ecb(cipher_null)", 0, "hmac(sha1)", 160, 96, 0, 11, 3},
      {20, 0, 20, "rfc4106(gcm(aes))", 160, nullptr, 0, 0, 128, 20, 0},
      {18, 0, 36, "rfc4106(gcm(aes))", 288, nullptr, 0, 0, 64, 18, 0},
      {19, 2, 28, "rfc4106(gcm(aes))", 224, nullptr, 0, 0, 96, 19, 0},
      {14, 0, 19, "rfc4309(ccm(aes))", 152, nullptr, 0, 0, 64, 14, 0},
      {16, 0, 35, "rfc4309(ccm(aes))", 280, nullptr, 0, 0, 128, 16, 0},
      // AES whose key minus the HMAC key is no AES size.
      {12, 2, 40, nullptr},
      // The HMAC key must follow the cipher key inside the record, for
      // every cipher (DES with only its own 8 bytes and SHA-1).
      {2, 2, 8, nullptr},
      {3, 7, 24 + 63, nullptr},
      {11, 5, 31, nullptr},
      // Combined ciphers take exactly their key and salt.
      {20, 0, 21, nullptr},
      {15, 0, 20, nullptr},
      // Unknown encryption or authentication ids.
      {13, 2, 36, nullptr},
      {12, 3, 36, nullptr},
      {12, 0, 16, nullptr},
      {2, 8, 28, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.enc) + "/" + std::to_string(c.auth) + " key " + std::to_string(c.keylen));
    const auto key = key_material(c.keylen);
    const auto bytes = keyrec(c.enc, c.auth, key, 0x01020304, false);
    xfrm_state* x = xfrm_state_alloc(nullptr);
    ASSERT_NE(x, nullptr);
    be32 snd = be32(0), rcv = be32(0);
    const int r = setup(bytes, x, &snd, &rcv);
    if (!c.ename) {
      EXPECT_EQ(r, -1);
      // A refusal has to leave the state as it was allocated, with no half-built algorithm or
      // replay record. The state itself still belongs to the caller, who drops it.
      EXPECT_FALSE(x->aalg || x->ealg || x->aead || x->replay_esn || x->preplay_esn || x->geniv);
      xfrm_state_put(x);
      continue;
    }
    ASSERT_EQ(r, 0);
    EXPECT_EQ(x->props.mode, XFRM_MODE_TUNNEL);
    EXPECT_EQ(x->props.ealgo, c.kernel_e);
    EXPECT_EQ(x->props.aalgo, c.kernel_a);
    EXPECT_EQ(x->id.proto, IPPROTO_ESP_NR);
    // Both sides are in network byte order, so the raw bytes are compared without conversion.
    EXPECT_EQ(memcmp(&x->id.spi, &bytes[8], 4), 0);
    if (c.icv) {
      ASSERT_NE(x->aead, nullptr);
      EXPECT_STREQ(x->aead->alg_name, c.ename);
      EXPECT_EQ(x->aead->alg_key_len, c.ebits);
      EXPECT_EQ(x->aead->alg_icv_len, c.icv);
      // The whole key material is expected here, salt included, since the rfc4106 and rfc4309
      // templates take the salt as the tail of the key.
      EXPECT_EQ(hex(x->aead->alg_key, c.ebits / 8), hex(key));
      EXPECT_STREQ(x->geniv, "seqiv");
      EXPECT_EQ(x->aalg, nullptr);
      EXPECT_EQ(x->ealg, nullptr);
    } else {
      ASSERT_NE(x->ealg, nullptr);
      ASSERT_NE(x->aalg, nullptr);
      EXPECT_STREQ(x->ealg->alg_name, c.ename);
      EXPECT_EQ(x->ealg->alg_key_len, c.ebits);
      EXPECT_STREQ(x->aalg->alg_name, c.aname);
      EXPECT_EQ(x->aalg->alg_key_len, c.abits);
      EXPECT_EQ(x->aalg->alg_trunc_len, c.trunc);
      // The cipher key first, the HMAC key right behind it.
      const unsigned k = c.ebits / 8;
      EXPECT_EQ(hex(x->ealg->alg_key, k), hex(key.data(), k));
      // For AES-128 with SHA-256 this compares bytes 16 to 47 of the key material. For the NULL
      // cipher k is 0 and the HMAC key starts at the first byte.
      EXPECT_EQ(hex(x->aalg->alg_key, c.abits / 8), hex(key.data() + k, c.abits / 8));
      EXPECT_EQ(x->aead, nullptr);
      EXPECT_EQ(count_lines(std::string("setup_xfrm_state_esp_enc(): ") + c.ename + " chosen") > 0, true);
    }
    // Replay: 512 bits in 16 words, both records; thresholds 2 packets and
    // one second of ticks.
    for (auto* rp : {x->replay_esn, x->preplay_esn}) {
      ASSERT_NE(rp, nullptr);
      EXPECT_EQ(rp->bmp_len, 16u);
      EXPECT_EQ(rp->replay_window, 512u);
    }
    EXPECT_EQ(x->replay_maxdiff, 2u);
    EXPECT_EQ(x->replay_maxage, 250u);
    // An inbound record's SPI goes to the receive slot only.
    EXPECT_EQ(rcv, x->id.spi);
    // Setup writes one of the two slots and leaves the other alone, so this sees the zero stored
    // before the call.
    EXPECT_EQ(snd, be32(0));
    xfrm_state_put(x);
  }
}

TEST_F(IpsecXfrmTest, TheOutboundHalfsSpiGoesToTheSendSlot) {
  xfrm_state* x = xfrm_state_alloc(nullptr);
  be32 snd = be32(0), rcv = be32(0);
  ASSERT_EQ(setup(keyrec(20, 0, key_material(20), 0xabcdef01, true), x, &snd, &rcv), 0);
  // The same rule the other way round: the outbound flag in the record decides which slot is
  // written.
  EXPECT_EQ(snd, cpu_to_be32(0xabcdef01));
  EXPECT_EQ(rcv, be32(0));
  xfrm_state_put(x);
}

// A failed allocation at any step leaves nothing in the state.
TEST_F(IpsecXfrmTest, AFailedAllocationAtAnyStepLeavesNothing) {
  // One record takes the path with separate cipher and HMAC records, the other the path with a
  // single AEAD record, so the cleanup of both is covered.
  const std::vector<u8> records[] = {keyrec(12, 5, key_material(48), 7, true), keyrec(20, 0, key_material(20), 7, false)};
  // The loop has no fixed bound. It moves the failure one allocation further each round and ends
  // at the first round in which setup succeeds and nothing failed.
  for (const auto& bytes : records)
    for (u64 n = 1;; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      xfrm_state* x = xfrm_state_alloc(nullptr);
      // Counted after the state is allocated, so the state is part of the baseline and a
      // difference can come from setup alone.
      const size_t before = live_allocations();
      be32 snd = be32(0), rcv = be32(0);
      // Armed after the state exists, so that n counts allocations made during setup and not the
      // one for the state.
      platform::alloc_fail_nth(n);
      const u64 failed = platform::alloc_failed_count();
      const int r = setup(bytes, x, &snd, &rcv);
      // Disarmed at once, or a failure still pending could hit an allocation outside setup.
      platform::alloc_fail_nth(0);
      // An unchanged failure counter means n lies beyond the last allocation setup makes.
      const bool none_failed = platform::alloc_failed_count() == failed;
      if (r == 0) {  // every step succeeded, or only the log line's buffer failed
        xfrm_state_put(x);
        if (none_failed) break;
        continue;
      }
      EXPECT_EQ(r, -1);
      EXPECT_EQ(live_allocations(), before);
      // A caller must not pick up the SPI of a state that was never completed, so the slots are
      // still untouched after a failure.
      EXPECT_EQ(snd, be32(0));
      EXPECT_EQ(rcv, be32(0));
      xfrm_state_put(x);
    }
}

// What the tunnel adds, over the header length the state's initialisation
// computed.
TEST_F(IpsecXfrmTest, OverheadAndInnerMtu) {
  net* n = platform::net_create("ipxf92");
  const struct {
    u8 enc, auth;
    unsigned keylen;
    u16 family;
    bool udp;
    // The overhead is the MTU less the largest inner packet. In the first row 1500 - 44 - 12 =
    // 1444 is rounded down to 1440, and 2 trailer bytes leave 1438, so the overhead is 62. UDP
    // adds 8 header bytes: 1436 becomes 1424, then 1422, giving 78. At MTU 72 exactly one block of
    // 16 remains, 14 bytes of it usable, giving 58.
    u16 mtu, overhead;
    // The NULL cipher rows expect one log line per calculation, yet still get a usable overhead:
    // 1500 - 40 - 2 = 1458, so 42.
    bool unsupported;
  } cases[] = {
      // 20 + 8 + 16 header bytes, ICV 12: room 1444 to 1440.
      {12, 2, 36, XFRM_AF_INET, false, 1500, 62, false},
      {12, 2, 36, XFRM_AF_INET, true, 1500, 78, false},
      {12, 2, 36, XFRM_AF_INET6, false, 1500, 78, false},
      // GCM: 20 + 8 + 8 and ICV 16, room to a multiple of 4.
      {20, 0, 20, XFRM_AF_INET, false, 1500, 54, false},
      {2, 1, 24, XFRM_AF_INET, false, 1500, 54, false},
      // NULL: no block to align to, room unreduced.
      {11, 2, 20, XFRM_AF_INET, false, 1500, 42, true},
      // No room for one block behind the headers: the whole MTU.
      {12, 2, 36, XFRM_AF_INET, false, 60, 60, false},
      {12, 2, 36, XFRM_AF_INET, false, 0, 0, false},
      {12, 2, 36, XFRM_AF_INET, false, 72, 58, false},
      {11, 2, 20, XFRM_AF_INET, false, 30, 30, true},
  };
  u32 spi = 0x100;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.enc) + " mtu " + std::to_string(c.mtu));
    xfrm_state* x = xfrm_state_alloc(n);
    be32 snd, rcv;
    ASSERT_EQ(setup(keyrec(c.enc, c.auth, key_material(c.keylen), spi++, true), x, &snd, &rcv), 0);
    // Family and encapsulation have to be in place before xfrm_init_state, because the header
    // length it computes depends on both.
    x->props.family = c.family;
    x->id.daddr.b[0] = c.family == XFRM_AF_INET ? 203 : 0x20;
    if (c.udp) {
      x->encap = static_cast<xfrm_encap_tmpl*>(kzalloc(sizeof(xfrm_encap_tmpl), GFP_KERNEL));
      x->encap->encap_type = UDP_ENCAP_ESPINUDP;
      x->encap->encap_sport = x->encap->encap_dport = cpu_to_be16(4500);
    }
    ASSERT_EQ(xfrm_init_state(x), 0);
    // Earlier rows may have logged the same text, so the number of lines is compared before and
    // after the call.
    const size_t before = count_lines("unsupported encryption algo");
    const u16 o = ipxfrm_calc_encaplen(nullptr, x, c.mtu);
    EXPECT_EQ(o, c.overhead);
    // Whoever subtracts the overhead from the MTU must not wrap below zero, which is why a tiny
    // MTU is returned whole.
    EXPECT_LE(o, c.mtu);
    EXPECT_EQ(count_lines("unsupported encryption algo") - before, c.unsupported ? 1u : 0u);
    xfrm_state_put(x);
  }
  xfrm_net_flush(n);
  platform::net_destroy(n);
}

TEST_F(IpsecXfrmTest, EncapsulationStates) {
  ahencap_state ah{};
  EXPECT_EQ(ah.snd_seq, 0u);
  EXPECT_EQ(ah.rcv_highest_seq, 0u);
  EXPECT_EQ(ah.replay_bitmap, 0u);
  // The two halves keep their own SPIs.
  auto out = keyrec(0, 3, std::vector<u8>(20, 0x0b), 0x11111111, true, 1);
  auto in = keyrec(0, 3, std::vector<u8>(20, 0x0c), 0x22222222, false, 0);
  ipsec_keyrec ko, ki;
  ASSERT_EQ(ipsec_keyrec_parse(out.data(), unsigned(out.size()), &ko), 0);
  ASSERT_EQ(ipsec_keyrec_parse(in.data(), unsigned(in.size()), &ki), 0);
  // Both records go into the same state. The direction flag of each picks the half to be filled,
  // so the second call must not disturb the first.
  ASSERT_EQ(setup_ahencap(&ah, &ko), 0);
  ASSERT_EQ(setup_ahencap(&ah, &ki), 0);
  EXPECT_EQ(ah.snd_spi, cpu_to_be32(0x11111111));
  EXPECT_EQ(ah.rcv_spi, cpu_to_be32(0x22222222));
  EXPECT_EQ(ah.icv_len, 12);
  EXPECT_EQ(ah.snd_seq, 0u);
  // NAT-T: a state for 4500 to 4500 carrying ESP and a received header.
  udpencap_state u{};
  EXPECT_EQ(UDPENCAP_init(&u, cpu_to_be16(4500), cpu_to_be16(4500), 50), 0);
  // 0x1194 is port 4500, first as source and then as destination. A length of 24 and a zero
  // checksum follow.
  const u8 hdr[8] = {0x11, 0x94, 0x11, 0x94, 0, 24, 0, 0};
  EXPECT_TRUE(udpencap_header_matches(&u, hdr));
  // The match is made from the receiver's side: the source port in the header must be the peer's
  // port, here 1024, and the destination our own 4500. The old header with source 4500 no longer
  // fits, while 0x0400 below does.
  UDPENCAP_init(&u, cpu_to_be16(4500), cpu_to_be16(1024), 50);
  EXPECT_FALSE(udpencap_header_matches(&u, hdr));
  const u8 from_peer[8] = {0x04, 0x00, 0x11, 0x94, 0, 24, 0, 0};
  EXPECT_TRUE(udpencap_header_matches(&u, from_peer));
}

// AH keyed from its record: the ICV length by id, and the MAC of RFC 2202's
// and RFC 4231's first case through the state's contexts (a key shorter
// than the block is zero-padded, so the case's key padded to the HMAC key
// length gives the same MAC).
TEST_F(IpsecXfrmTest, AhStatesMacTheKnownAnswers) {
  const struct {
    u8 id;
    // The ICV is shorter than the MAC it is cut from: id 5 has a MAC of 32 bytes and sends 16 of
    // them. The test compares the full MAC and checks the ICV length on its own.
    int icv;
    const char* mac;  // HMAC of "Hi There" under 20 (MD5: 16) bytes 0x0b
  } cases[] = {
      {2, 12, "9294727a3638bb1c13f48ef8158bfc9d"},
      {3, 12, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {5, 16, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {6, 24, "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {7, 32,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
       "be9d914eeb61f1702e696c203a126854"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.id));
    const hash_environ* env = xfrm_ah_auth(c.id);
    ASSERT_NE(env, nullptr);
    const int keylen = tezhmac_HMAC_keylen(env);
    std::vector<u8> key(size_t(keylen), 0);
    // The rest of the key stays zero, which is the padding HMAC itself would apply.
    memset(key.data(), 0x0b, c.id == 2 ? 16 : 20);
    for (bool outbound : {true, false}) {
      auto bytes = keyrec(0, c.id, key, 0x5151, outbound, outbound ? 1 : 0);
      ipsec_keyrec k;
      ASSERT_EQ(ipsec_keyrec_parse(bytes.data(), unsigned(bytes.size()), &k), 0);
      ahencap_state st{};
      ASSERT_EQ(setup_ahencap(&st, &k), 0);
      EXPECT_EQ(st.icv_len, c.icv);
      // Each direction has its own HMAC context, already keyed by the setup, so the test goes
      // straight to the data.
      hmac_ctx* h = outbound ? &st.snd_hmac : &st.rcv_hmac;
      tezhmac_HMAC_Update(h, "Hi There", 8);
      u8 mac[64];
      int len = 0;
      tezhmac_HMAC_Final(h, mac, &len);
      EXPECT_EQ(hex(mac, size_t(len)), c.mac);
      // One byte of key material short of the HMAC key: refused.
      bytes = keyrec(0, c.id, std::vector<u8>(size_t(keylen - 1), 1), 1, outbound);
      ASSERT_EQ(ipsec_keyrec_parse(bytes.data(), unsigned(bytes.size()), &k), 0);
      EXPECT_EQ(setup_ahencap(&st, &k), -1);
    }
  }
  // Id 12 is among the refused ones although the ESP rows accept it as SHA-256; the two protocols
  // do not share one id table.
  for (u8 id : {0, 1, 4, 8, 12}) {
    // 64 bytes are as much as the longest HMAC key in the ESP table, so the refusal is meant to
    // come from the id and not from a short key.
    auto bytes = keyrec(0, id, std::vector<u8>(64, 1), 1, true);
    ipsec_keyrec k;
    ASSERT_EQ(ipsec_keyrec_parse(bytes.data(), unsigned(bytes.size()), &k), 0);
    ahencap_state st{};
    EXPECT_EQ(setup_ahencap(&st, &k), -1) << int(id);
  }
}

// States built from key records, in the store with the hosted kernel's ESP:
// tshark decrypts and authenticates what they send with the records' keys,
// and they open what scapy seals with those keys.
class IpsecXfrmPeersTest : public IpsecXfrmTest {
 protected:
  struct Row {
    u8 enc, auth;
    unsigned keylen;
    const char* tshark_enc;  // null: tshark has no such cipher
    const char* tshark_auth;
    const char* scapy_enc;  // null: scapy cannot
    const char* scapy_auth;
    unsigned enc_bytes;  // cipher key bytes of the key material
    unsigned icv;        // combined: ICV bytes
  };
  // Five cipher entries crossed with five HMACs give 25 rows, and four combined ciphers make 29. A
  // null tool name takes a row out of that tool's test: tshark skips the CCM row, scapy the two
  // GCM rows with short ICVs.
  static std::vector<Row> rows() {
    const struct {
      u8 id;
      unsigned bytes;
      const char *tshark, *scapy;
    } ciphers[] = {{2, 8, "DES-CBC [RFC2405]", "DES"},
                   {3, 24, "TripleDES-CBC [RFC2451]", "3DES"},
                   {11, 0, "NULL", "NULL"},
                   {12, 16, "AES-CBC [RFC3602]", "AES-CBC"},
                   {12, 32, "AES-CBC [RFC3602]", "AES-CBC"}};
    const struct {
      u8 id;
      unsigned bytes;
      const char *tshark, *scapy;
    } auths[] = {{1, 16, "HMAC-MD5-96 [RFC2403]", "HMAC-MD5-96"},
                 {2, 20, "HMAC-SHA-1-96 [RFC2404]", "HMAC-SHA1-96"},
                 {12, 32, "HMAC-SHA-256-128 [RFC4868]", "SHA2-256-128"},
                 {6, 48, "HMAC-SHA-384-192 [RFC4868]", "SHA2-384-192"},
                 {14, 64, "HMAC-SHA-512-256 [RFC4868]", "SHA2-512-256"}};
    std::vector<Row> out;
    for (const auto& c : ciphers)
      for (const auto& a : auths)
        out.push_back({c.id, a.id, c.bytes + a.bytes, c.tshark, a.tshark, c.scapy, a.scapy, c.bytes, 0});
    // Combined ciphers; tshark's ESP has no CCM, scapy's GCM only 16-byte ICVs.
    out.push_back({18, 0, 20, "AES-GCM with 8 octet ICV [RFC4106]", "NULL", nullptr, nullptr, 20, 8});
    out.push_back({19, 0, 28, "AES-GCM with 12 octet ICV [RFC4106]", "NULL", nullptr, nullptr, 28, 12});
    out.push_back({20, 0, 36, "AES-GCM with 16 octet ICV [RFC4106]", "NULL", "AES-GCM", "-", 36, 16});
    out.push_back({16, 0, 19, nullptr, nullptr, "AES-CCM", "-", 19, 16});
    return out;
  }
  // A state in n from a record of the row, sending 198.51.100.1 to
  // 203.0.113.9, or null.
  xfrm_state* state(net* n, const Row& r, u32 spi, bool outbound, const std::vector<u8>& key) {
    xfrm_state* x = xfrm_state_alloc(n);
    be32 snd, rcv;
    if (setup(keyrec(r.enc, r.auth, key, spi, outbound), x, &snd, &rcv)) {
      xfrm_state_put(x);
      return nullptr;
    }
    x->props.family = XFRM_AF_INET;
    const u8 src[4] = {198, 51, 100, 1}, dst[4] = {203, 0, 113, 9};
    memcpy(x->props.saddr.b, src, 4);
    memcpy(x->id.daddr.b, dst, 4);
    // The SPI doubles as interface id. All outbound states share the same addresses, so this id is
    // what leads a packet to the policy of one particular state.
    x->if_id = spi;
    if (xfrm_state_add(x) || xfrm_init_state(x) || xfrm_init_replay(x)) {
      xfrm_state_put(x);
      return nullptr;
    }
    xfrm_state_put(x);  // the store keeps it
    if (outbound) {
      // A policy of the state's own interface id covering every destination.
      xfrm_policy* p = xfrm_policy_alloc(n, GFP_KERNEL);
      p->selector.family = XFRM_AF_INET;
      p->family = XFRM_AF_INET;
      p->if_id = x->if_id;
      p->xfrm_nr = 1;
      // The template repeats the state's id, source and mode, so that the lookup behind the policy
      // finds the state just added.
      p->xfrm_vec[0].id = x->id;
      p->xfrm_vec[0].saddr = x->props.saddr;
      p->xfrm_vec[0].mode = XFRM_MODE_TUNNEL;
      const int r = xfrm_policy_insert(XFRM_POLICY_OUT, p, 1);
      xfrm_pol_put(p);
      if (r) return nullptr;
    }
    // The pointer is borrowed. The store's reference keeps the state until TearDown flushes the
    // namespace, so callers do not put it.
    return x;
  }
  static std::vector<u8> inner(unsigned payload) {
    std::vector<u8> p(28 + payload, 0);
    // 20 bytes of IPv4 header and 8 of ICMP come before the payload. Both checksums stay zero, as
    // the tests compare the bytes or the ICMP type and not the checksums.
    p[0] = 0x45;
    put_be16(&p[2], u16(p.size()));
    p[8] = 64;
    p[9] = 1;
    p[12] = 192, p[13] = 168, p[14] = 1, p[15] = 2;
    p[16] = 10, p[17] = 9, p[18] = 0, p[19] = 1;
    // Type 8 is an echo request, the value the tshark test looks for after decryption.
    p[20] = 8;
    for (unsigned i = 0; i < payload; ++i) p[28 + i] = u8(i * 3);
    return p;
  }
  static sk_buff* skb_of(const std::vector<u8>& b, unsigned headroom) {
    // The headroom takes the outer headers that output puts in front, and the 64 bytes behind the
    // data leave space for padding, trailer and ICV. The reserve has to come before skb_put, while
    // the buffer is still empty.
    sk_buff* skb = alloc_skb(unsigned(b.size()) + headroom + 64, GFP_KERNEL);
    skb_reserve(skb, int(headroom));
    memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
    return skb;
  }
  // Sends through the outbound policy of the state's interface id.
  std::vector<u8> seal(xfrm_state* x, const std::vector<u8>& in) {
    sk_buff* skb = skb_of(in, 128);
    // A failed send comes back as an empty vector, which the caller asserts against.
    if (xfrm_output_if_id(x->xs_net, x->if_id, skb)) return {};
    std::vector<u8> out(skb->data, skb->data + skb->len);
    kfree_skb(skb);
    return out;
  }
  void SetUp() override {
    IpsecXfrmTest::SetUp();
    a_ = platform::net_create("ipxf92a");
    b_ = platform::net_create("ipxf92b");
  }
  void TearDown() override {
    // The states and policies still in the store belong to the namespaces, so they go first, then
    // the namespaces, then the base fixture.
    xfrm_net_flush(a_);
    xfrm_net_flush(b_);
    platform::net_destroy(a_);
    platform::net_destroy(b_);
    IpsecXfrmTest::TearDown();
  }
  net* a_ = nullptr;
  net* b_ = nullptr;
};

TEST_F(IpsecXfrmPeersTest, TsharkDecryptsAndAuthenticatesWhatTheStatesSend) {
  const std::string tshark = pt::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  // The packets begin at the outer IP header with no link layer in front, so the capture needs the
  // raw IP type.
  pt::PcapFile pcap(pt::kPcapRawIp);
  std::string prefs;
  u32 spi = 0x9200;
  for (const Row& r : rows()) {
    if (!r.tshark_enc) continue;
    // The SPI also seeds the key, so neighbouring rows have different keys and a packet matched to
    // the wrong SA would fail its ICV check.
    const auto key = key_material(r.keylen, u8(spi));
    xfrm_state* x = state(a_, r, spi, true, key);
    ASSERT_NE(x, nullptr) << int(r.enc) << "/" << int(r.auth);
    // The NULL cipher has no key and passes an empty string. Combined ciphers pass all their key
    // material here and leave the authentication key empty.
    const std::string ck = r.enc_bytes ? "0x" + hex(key.data(), r.enc_bytes) : "";
    const std::string ak = r.icv ? "" : "0x" + hex(key.data() + r.enc_bytes, r.keylen - r.enc_bytes);
    char sp[16];
    snprintf(sp, sizeof sp, "0x%08x", spi);
    // Each SA is one quoted table entry: protocol, source, destination, SPI, cipher and key,
    // authentication and key. The single quotes keep the shell from touching the double quotes
    // inside.
    prefs += std::string(" -o 'uat:esp_sa:\"IPv4\",\"198.51.100.1\",\"203.0.113.9\",\"") + sp + "\",\"" +
             r.tshark_enc + "\",\"" + ck + "\",\"" + r.tshark_auth + "\",\"" + ak + "\"'";
    // Inner packets of 33 and 628 bytes need different padding: with the 2 trailer bytes, AES-CBC
    // fills them up to 48 and 640.
    for (unsigned len : {5u, 600u}) {
      const auto pkt = seal(x, inner(len));
      ASSERT_FALSE(pkt.empty());
      pcap.add(pkt);
    }
    ++spi;
  }
  const std::string file = pt::temp_file("ipsec_xfrm") + ".pcap";
  ASSERT_TRUE(pcap.write(file));
  const auto lines = pt::run_lines(tshark + " -r " + file +
                                   " -o esp.enable_encryption_decode:TRUE -o esp.enable_authentication_check:TRUE" +
                                   prefs + " -T fields -e esp.spi -e esp.icv_good -e icmp.type -e data.len");
  // One output line per captured packet is needed, or a packet tshark could not read would go
  // unnoticed.
  ASSERT_EQ(lines.size(), pcap.count());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const auto f = pt::split_tabs(lines[i]);
    ASSERT_GE(f.size(), 3u);
    EXPECT_EQ(f[1], "1");  // the ICV checks out with the record's HMAC key
    EXPECT_EQ(f[2], "8");  // the inner echo request, decrypted
  }
  remove(file.c_str());
}

TEST_F(IpsecXfrmPeersTest, InboundStatesOpenWhatScapySealsWithTheRecordsKeys) {
  REQUIRE_TOOL(pt::have_scapy(), "scapy");
  const std::string file = pt::temp_file("ipsec_xfrm_scapy");
  std::ofstream f(file);
  std::vector<std::vector<u8>> sent;
  u32 spi = 0x9300;
  for (const Row& r : rows()) {
    if (!r.scapy_enc) continue;
    const auto key = key_material(r.keylen, u8(spi));
    // Inbound states get no policy; the packet's own SPI and destination lead to them.
    ASSERT_NE(state(b_, r, spi, false, key), nullptr) << int(r.enc) << "/" << int(r.auth);
    const std::string ck = r.enc_bytes ? hex(key.data(), r.enc_bytes) : "-";
    const std::string ak = r.icv ? "-" : hex(key.data() + r.enc_bytes, r.keylen - r.enc_bytes);
    char sp[16];
    snprintf(sp, sizeof sp, "%x", spi);
    const auto in = inner(200);
    f << "seal " << r.scapy_enc << " " << ck << " " << r.scapy_auth << " " << ak << " " << r.icv << " " << sp
      << " 4 198.51.100.1 203.0.113.9 0 1 " << hex(in) << "\n";
    sent.push_back(in);
    ++spi;
  }
  // Closing flushes the file, which the script reads as a separate process.
  f.close();
  const auto lines =
      pt::run_lines("/usr/bin/python3 " + pt::beside_source(__FILE__, "../../platform/esp_scapy.py") + " " + file);
  ASSERT_EQ(lines.size(), sent.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    // rfind with position 0 matches at the start of the line alone, so this asks whether the line
    // begins with ERR. The line is printed as the reason.
    ASSERT_EQ(lines[i].rfind("ERR", 0), std::string::npos) << lines[i];
    const auto pkt = unhex(lines[i]);
    sk_buff* skb = skb_of(pkt, 0);
    xfrm_state* x = nullptr;
    // On success x holds a reference to the state that opened the packet, which is given back
    // below.
    ASSERT_EQ(xfrm_input(b_, skb, &x), 0);
    // The data now starts at the inner IP header. Equality shows that outer header, IV, padding,
    // trailer and ICV were all removed; lines and sent packets pair up by their order.
    EXPECT_EQ(std::vector<u8>(skb->data, skb->data + skb->len), sent[i]);
    kfree_skb(skb);
    xfrm_state_put(x);
  }
  remove(file.c_str());
}

}  // namespace
