// Security associations of the hosted kernel keyed by hand, as `ip xfrm
// state add` and `ip xfrm policy add` key a Linux kernel: knoltd's --xfrm-sa
// option. The module keys its own states through the XFRM calls; this is
// for a kernel without the module's IPsec in charge (the ESP runs against a
// peer kernel, a tunnel configured by hand).
//
// SPEC, comma-separated:
//   if_id=N,src=ADDR,dst=ADDR,spi=N      the state's identity (IPv4 or IPv6)
//   enc=NAME:HEX,auth=NAME:HEX:TRUNC     a cipher with an HMAC, or
//   aead=NAME:HEX:ICV                    a combined cipher (bits)
//   [encap=SPORT:DPORT]                  ESP in UDP
//   [out[=PREFIX/LEN]]                   also an outbound policy of the
//                                        if_id covering PREFIX (default:
//                                        every IPv4 destination)
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace hostxfrm {

struct SaSpec {
  u32 if_id = 0;
  u16 family = 0;  // of src and dst
  u8 src[16] = {}, dst[16] = {};
  u32 spi = 0;
  std::string enc, auth, aead;
  std::vector<u8> enc_key, auth_key, aead_key;
  u32 trunc_bits = 0, icv_bits = 0;
  bool encap = false;
  u16 sport = 0, dport = 0;
  bool out = false;
  u16 sel_family = 2;
  u8 sel[16] = {};
  u8 sel_plen = 0;
};

// False with *err naming what is wrong.
bool parse_sa(const std::string& arg, SaSpec* out, std::string* err);
// Adds the state (and its policy) to the initial namespace: 0 or a
// negative error, nothing left on failure.
int install_sa(const SaSpec& s);

}  // namespace hostxfrm
