/*
 * Turns a text description of an IPsec security association into a checked SaSpec and installs it
 * through the xfrm calls. parse_sa splits the text at commas, hands the values to the small
 * parsers and writes *out only when everything fits together. install_sa builds a state from the
 * spec and, for outbound use, a policy that leads to it. It does not repeat the checks on name
 * lengths, families or required fields, so a spec should come from parse_sa.
 */
#include "host/hostxfrm.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "platform/errno.h"
#include "platform/net_namespace.h"
#include "platform/slab.h"
#include "platform/xfrm.h"

namespace hostxfrm {
namespace {

bool parse_num(const std::string& v, unsigned long long max, unsigned long long* out) {
  // strtoull would accept a minus sign and wrap the value, and would read an empty string as 0, so
  // both are refused first.
  if (v.empty() || v[0] == '-') return false;
  char* end = nullptr;
  *out = strtoull(v.c_str(), &end, 0);
  return !*end && *out <= max;
}

bool parse_hex(const std::string& v, std::vector<u8>* out) {
  std::string h = v.rfind("0x", 0) == 0 ? v.substr(2) : v;
  // Allows at most 64 bytes, two digits each. An empty string passes and gives an empty key.
  if (h.size() % 2 || h.size() > 2 * 64) return false;
  out->clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    char* end = nullptr;
    const std::string b = h.substr(i, 2);
    const long x = strtol(b.c_str(), &end, 16);
    // strtol also takes spaces and signs, so "+5" would pass as a byte without the test of both
    // characters.
    if (*end || !isxdigit(u8(b[0])) || !isxdigit(u8(b[1]))) return false;
    out->push_back(u8(x));
  }
  return true;
}

// out needs room for 16 bytes, as either family may be written. The families are the Linux
// numbers, 2 for IPv4 and 10 for IPv6.
bool parse_addr(const std::string& v, u16* family, u8* out) {
  if (inet_pton(AF_INET, v.c_str(), out) == 1) return *family = 2, true;
  if (inet_pton(AF_INET6, v.c_str(), out) == 1) return *family = 10, true;
  return false;
}

// NAME:HEX[:BITS], the name itself holding no colon.
bool parse_algo(const std::string& v, bool bits, std::string* name, std::vector<u8>* key, u32* nbits) {
  const size_t c1 = v.find(':');
  // The limit leaves room for the terminator in the fixed alg_name arrays, which install_sa fills
  // with strcpy.
  if (c1 == std::string::npos || c1 == 0 || c1 >= XFRM_ALG_NAME_MAX) return false;
  *name = v.substr(0, c1);
  const size_t c2 = v.find(':', c1 + 1);
  // The third part must be there exactly when bits is set, so nbits may be null otherwise. In
  // "hmac(sha256):0a0b:128" the colons are at 12 and 17, so the key text is 17 - 12 - 1 = 4
  // digits.
  if (bits != (c2 != std::string::npos)) return false;
  if (!parse_hex(v.substr(c1 + 1, bits ? c2 - c1 - 1 : std::string::npos), key)) return false;
  if (!bits) return true;
  unsigned long long n;
  if (!parse_num(v.substr(c2 + 1), 512, &n)) return false;
  *nbits = u32(n);
  return true;
}

}  // namespace

bool parse_sa(const std::string& arg, SaSpec* out, std::string* err) {
  SaSpec s;
  bool have_src = false, have_dst = false, have_spi = false;
  size_t at = 0;
  // The <= lets an empty last item be seen: "if_id=1," has 8 characters, so at becomes 8 and the
  // empty item is refused as an unknown field.
  while (at <= arg.size()) {
    const size_t comma = arg.find(',', at);
    const std::string item = arg.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? arg.size() + 1 : comma + 1;
    const size_t eq = item.find('=');
    // Without '=' the whole item is the key and the value is empty, which is how a bare "out"
    // arrives.
    const std::string key = item.substr(0, eq), val = eq == std::string::npos ? "" : item.substr(eq + 1);
    unsigned long long n;
    u16 fam = 0;
    if (key == "if_id") {
      if (!parse_num(val, 0xffffffffull, &n) || !n) return *err = "bad if_id '" + val + "'", false;
      s.if_id = u32(n);
    } else if (key == "src" || key == "dst") {
      if (!parse_addr(val, &fam, key == "src" ? s.src : s.dst)) return *err = "bad " + key + " '" + val + "'", false;
      // Family 0 means no address has been seen yet, so src and dst may come in either order.
      if (s.family && s.family != fam) return *err = "src and dst of different families", false;
      s.family = fam;
      (key == "src" ? have_src : have_dst) = true;
    } else if (key == "spi") {
      // SPI values below 256 are reserved, so they are refused.
      if (!parse_num(val, 0xffffffffull, &n) || n < 256) return *err = "bad spi '" + val + "'", false;
      s.spi = u32(n);
      have_spi = true;
    } else if (key == "enc") {
      if (!parse_algo(val, false, &s.enc, &s.enc_key, nullptr)) return *err = "bad enc '" + val + "'", false;
    } else if (key == "auth") {
      if (!parse_algo(val, true, &s.auth, &s.auth_key, &s.trunc_bits)) return *err = "bad auth '" + val + "'", false;
    } else if (key == "aead") {
      if (!parse_algo(val, true, &s.aead, &s.aead_key, &s.icv_bits)) return *err = "bad aead '" + val + "'", false;
    } else if (key == "encap") {
      const size_t c = val.find(':');
      unsigned long long sp, dp;
      if (c == std::string::npos || !parse_num(val.substr(0, c), 65535, &sp) || !parse_num(val.substr(c + 1), 65535, &dp) ||
          !sp || !dp)
        return *err = "bad encap '" + val + "'", false;
      s.encap = true;
      s.sport = u16(sp);
      s.dport = u16(dp);
    } else if (key == "out") {
      s.out = true;
      if (eq != std::string::npos) {
        const size_t slash = val.find('/');
        unsigned long long plen;
        if (slash == std::string::npos || !parse_addr(val.substr(0, slash), &s.sel_family, s.sel) ||
            !parse_num(val.substr(slash + 1), s.sel_family == 2 ? 32 : 128, &plen))
          return *err = "bad out '" + val + "'", false;
        s.sel_plen = u8(plen);
      }
    } else {
      return *err = "unknown field '" + item + "'", false;
    }
  }
  if (!s.if_id || !have_src || !have_dst || !have_spi) return *err = "if_id, src, dst and spi are needed", false;
  // Refuses two cases: nothing given (true == true), and aead mixed with enc or auth (false ==
  // false). aead alone gives false == true and passes.
  if (s.aead.empty() == (s.enc.empty() && s.auth.empty())) return *err = "either enc and auth, or aead", false;
  if (s.aead.empty() && (s.enc.empty() || s.auth.empty())) return *err = "enc needs auth", false;
  *out = s;
  return true;
}

int install_sa(const SaSpec& s) {
  xfrm_state* x = xfrm_state_alloc(&init_net);
  if (!x) return -ENOMEM;
  x->id.proto = IPPROTO_ESP_NR;
  x->id.spi = cpu_to_be32(s.spi);
  const unsigned alen = s.family == 2 ? 4 : 16;
  memcpy(x->id.daddr.b, s.dst, alen);
  memcpy(x->props.saddr.b, s.src, alen);
  x->props.family = s.family;
  x->props.mode = XFRM_MODE_TUNNEL;
  x->if_id = s.if_id;
  int r = -ENOMEM;
  if (!s.aead.empty()) {
    // The key lies directly behind the struct in the same block, so its bytes are added to the
    // size. The length field counts bits: 20 bytes are stored as 160.
    x->aead = static_cast<xfrm_algo_aead*>(kzalloc(sizeof(xfrm_algo_aead) + s.aead_key.size(), GFP_KERNEL));
    if (!x->aead) goto fail;
    strcpy(x->aead->alg_name, s.aead.c_str());
    x->aead->alg_key_len = unsigned(s.aead_key.size() * 8);
    x->aead->alg_icv_len = s.icv_bits;
    memcpy(x->aead->alg_key, s.aead_key.data(), s.aead_key.size());
    x->geniv = kstrdup("seqiv", GFP_KERNEL);
    if (!x->geniv) goto fail;
  } else {
    x->ealg = static_cast<xfrm_algo*>(kzalloc(sizeof(xfrm_algo) + s.enc_key.size(), GFP_KERNEL));
    x->aalg = static_cast<xfrm_algo_auth*>(kzalloc(sizeof(xfrm_algo_auth) + s.auth_key.size(), GFP_KERNEL));
    if (!x->ealg || !x->aalg) goto fail;
    strcpy(x->ealg->alg_name, s.enc.c_str());
    x->ealg->alg_key_len = unsigned(s.enc_key.size() * 8);
    // An empty cipher key is allowed, and data() of an empty vector may be null, so the copy is
    // skipped.
    if (!s.enc_key.empty()) memcpy(x->ealg->alg_key, s.enc_key.data(), s.enc_key.size());
    strcpy(x->aalg->alg_name, s.auth.c_str());
    x->aalg->alg_key_len = unsigned(s.auth_key.size() * 8);
    x->aalg->alg_trunc_len = s.trunc_bits;
    memcpy(x->aalg->alg_key, s.auth_key.data(), s.auth_key.size());
  }
  if (s.encap) {
    x->encap = static_cast<xfrm_encap_tmpl*>(kzalloc(sizeof(xfrm_encap_tmpl), GFP_KERNEL));
    if (!x->encap) goto fail;
    x->encap->encap_type = UDP_ENCAP_ESPINUDP;
    x->encap->encap_sport = cpu_to_be16(s.sport);
    x->encap->encap_dport = cpu_to_be16(s.dport);
  }
  // Both replay records get the same size: 16 words of 32 bits hold exactly the 512 packets of the
  // window.
  for (auto** rp : {&x->replay_esn, &x->preplay_esn}) {
    *rp = xfrm_replay_alloc(16);
    if (!*rp) goto fail;
    (*rp)->bmp_len = 16;
    (*rp)->replay_window = 512;
  }
  x->replay_maxdiff = XFRM_AE_SEQT_SIZE;
  x->replay_maxage = XFRM_AE_ETIME * 250 / 10;
  r = xfrm_state_add(x);
  if (r) goto fail;
  r = xfrm_init_state(x);
  if (!r) r = xfrm_init_replay(x);
  if (r) {
    // From xfrm_state_add on the state is also in the tables, so a later failure must delete it
    // there as well as drop the reference held here.
    xfrm_state_delete(x);
    goto fail;
  }
  if (s.out) {
    xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    if (!p) {
      r = -ENOMEM;
    } else {
      p->selector.family = s.sel_family;
      memcpy(p->selector.daddr.b, s.sel, s.sel_family == 2 ? 4 : 16);
      p->selector.prefixlen_d = s.sel_plen;
      p->family = s.sel_family;
      p->if_id = s.if_id;
      p->xfrm_nr = 1;
      // The template copies the state's id and source address, so packets matching the selector
      // are sent through this association.
      p->xfrm_vec[0].id = x->id;
      p->xfrm_vec[0].saddr = x->props.saddr;
      p->xfrm_vec[0].encap_family = s.family;
      p->xfrm_vec[0].mode = XFRM_MODE_TUNNEL;
      r = xfrm_policy_insert(XFRM_POLICY_OUT, p, 1);
      // The insert holds a reference of its own, so the one from the allocation is dropped whether
      // it worked or not.
      xfrm_pol_put(p);
    }
    // Without its policy an outbound state is of no use, so it is taken out again and the call
    // fails as a whole.
    if (r) xfrm_state_delete(x);
  }
// Success comes through here too, with r 0: only this function's reference goes, and the tables
// keep the state alive.
fail:
  xfrm_state_put(x);
  return r;
}

}  // namespace hostxfrm
