// Test support: associations built and added as the configuration set-up
// does, and 'I' command records.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "datapipe/datapipe.h"
#include "platform/printk.h"
#include "platform/testing/device_files.h"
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

// Whether an error or other log line so far holds `text`.
inline bool logged(const std::string& text) {
  for (const auto& l : platform::log_lines())
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

// Every record queued on the opened kvpnd device, oldest first.
inline std::vector<std::vector<u8>> drain(platform::testing::DeviceFiles& files, platform::devfile* f) {
  std::vector<std::vector<u8>> out;
  for (;;) {
    auto [r, b] = files.read(f, 1024);
    if (r <= 0) break;
    out.push_back(b);
  }
  return out;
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

// Command-buffer elements as short texts ("u32 1", "text knolt", "ip4
// 192.0.2.2", "ip6 2001:db8::2", "block c0a80a00", "port 4500", "u32b 7");
// a truncated element ends the list with "bad".
inline std::vector<std::string> elements(const u8* p, size_t n) {
  std::vector<std::string> v;
  auto hex = [](const u8* b, size_t k) {
    std::string s;
    char t[3];
    for (size_t i = 0; i < k; i++) {
      snprintf(t, sizeof t, "%02x", b[i]);
      s += t;
    }
    return s;
  };
  size_t i = 0;
  while (i < n) {
    const u8 type = p[i++];
    static const size_t kFixed[] = {4, 0, 0, 4, 6, 2, 16, 4, 1, 2, 8};
    size_t len = type < 11 ? kFixed[type] : 0;
    if (type == 1 || type == 2) {
      if (i + 2 > n) return v.push_back("bad"), v;
      len = get_be16(p + i);
      i += 2;
    } else if (type >= 11) {
      return v.push_back("bad"), v;
    }
    if (i + len > n) return v.push_back("bad"), v;
    const u8* b = p + i;
    char t[64];
    switch (type) {
      case 0: v.push_back("u32 " + std::to_string(get_be32(b))); break;
      case 7: v.push_back("u32b " + std::to_string(get_be32(b))); break;
      case 1:
        if (!len || b[len - 1]) return v.push_back("bad"), v;
        v.push_back("text " + std::string(reinterpret_cast<const char*>(b), len - 1));
        break;
      case 2: v.push_back("block " + hex(b, len)); break;
      case 3:
        snprintf(t, sizeof t, "ip4 %u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        v.push_back(t);
        break;
      case 5: v.push_back("port " + std::to_string(get_be16(b))); break;
      case 6: v.push_back("ip6 " + hex(b, 16)); break;
      default: v.push_back("t" + std::to_string(type) + " " + hex(b, len)); break;
    }
    i += len;
  }
  return v;
}

// The elements of a queued record of class `code` ('A' or 'I'); empty for
// another class. The header must be the module's: bytes 9 to 11 and the
// read position 0, the used length within the payload.
inline std::vector<std::string> record_elements(const std::vector<u8>& rec, u8 code) {
  if (rec.size() < KMODCMD_HDRLEN || rec[KMODCMD_OFF_CODE] != code) return {};
  EXPECT_EQ(rec[9] | rec[10] | rec[11], 0);
  EXPECT_EQ(get_be32(&rec[KMODCMD_OFF_WORD]), 0u);
  const u32 used = get_be32(&rec[KMODCMD_OFF_LENGTH]);
  EXPECT_EQ(size_t(used), rec.size() - KMODCMD_HDRLEN);
  if (KMODCMD_HDRLEN + size_t(used) > rec.size()) return {"bad"};
  return elements(rec.data() + KMODCMD_HDRLEN, used);
}

}  // namespace vpn_testing
