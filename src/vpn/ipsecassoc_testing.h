// Test support: associations built and added as the configuration set-up
// does, and 'I' command records.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "datapipe/datapipe.h"
#include "rules/ipaccess.h"
#include "support/kmodcmd.h"
#include "vpn/cmdbuf.h"
#include "vpn/ipsecassoc.h"

namespace vpn_testing {

// An association of `kind` towards the IPv4 peer `remote` (0: learned),
// added to `dp`; null when the pipe refused it (then destroyed).
inline ipsecassoc* add_assoc(datapipe* dp, const char* name, u32 kind = 1, u32 remote = 0xC6336407u,
                             u32 local = 0xC0000201u) {
  cmdbuf_inaddr l{2, {}}, r{2, {}};
  put_be32(l.addr, local);
  put_be32(r.addr, remote);
  ipsecassoc* a = ipsecassoc_create(name, &l, be32{}, nullptr, &r, be32{}, nullptr, 1, ipaccess_create_set(name, 2, 0, 0),
                                    nullptr, nullptr);
  EXPECT_NE(a, nullptr);
  if (!a) return nullptr;
  a->tunnel_kind = kind;
  if (ipsecassoc_add(dp, a)) {
    ipsecassoc_destroy(a);
    return nullptr;
  }
  a->cbs = &ipsecassoc_cbs;
  return a;
}

inline void pipe_free(void*, sk_buff* skb) { kfree_skb(skb); }
inline void pipe_drop(void*, sk_buff* skb, u32) { kfree_skb(skb); }

// A raw-IP VPN pipe with both instances (IPsec and WireGuard); the caller
// destroys it after its associations.
inline datapipe* vpn_pipe() {
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, pipe_free, pipe_drop, pipe_free, nullptr, pipe_free,
                           pipe_drop, pipe_free);
  EXPECT_NE(dp, nullptr);
  EXPECT_EQ(dp_add_module(dp, "ipxfrm_inner"), 0);
  EXPECT_EQ(dp_add_module(dp, "wireguard"), 0);
  EXPECT_EQ(dp_create_complete(dp), 0);
  return dp;
}

inline std::vector<std::string> assoc_names() {
  std::vector<std::string> v;
  for (ipsecassoc* a = ipsecassoc_next(nullptr); a; a = ipsecassoc_next(a)) v.push_back(a->name);
  return v;
}

// A record of class 'I': the command number, then the name when given.
inline std::vector<u8> icmd(u32 cmd, const char* name = nullptr) {
  std::vector<u8> rec(KMODCMD_WRITEBUF);
  rec[KMODCMD_OFF_CODE] = 'I';
  cmdbuf_writer w{rec.data() + KMODCMD_HDRLEN, CMDBUF_EVENT_ROOM, 0};
  cmdbuf_put_u32(&w, cmd);
  if (name) cmdbuf_put_string(&w, name);
  put_be32(rec.data() + KMODCMD_OFF_LENGTH, w.used);
  rec.resize(KMODCMD_HDRLEN + w.used);
  return rec;
}

// The event number and name of an 'I' record the layer queued, or {-1, ""}.
inline std::pair<long, std::string> ievent(const std::vector<u8>& rec) {
  if (rec.size() < KMODCMD_HDRLEN + 8 || rec[KMODCMD_OFF_CODE] != 'I' || rec[KMODCMD_HDRLEN] != 0) return {-1, ""};
  const long ev = long(get_be32(&rec[KMODCMD_HDRLEN + 1]));
  const size_t t = KMODCMD_HDRLEN + 5;
  if (rec[t] != 1) return {ev, ""};
  const u16 n = get_be16(&rec[t + 1]);
  if (t + 3 + n > rec.size() || n == 0) return {-1, ""};
  return {ev, std::string(reinterpret_cast<const char*>(&rec[t + 3]), n - 1)};
}

}  // namespace vpn_testing
