// Test support for the IPv4 filter modules: access sets from rule texts,
// fragments of hand-built datagrams, and the fragment query of one module.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "datapipe/datapipe_testing.h"
#include "datapipe/ipfrag.h"
#include "rules/ipaccess.h"

namespace filtertest {

using dptest::Bytes;

// A set of these rules (each must parse), default `def`; the caller owns it.
inline ipaccessset* make_set(const std::vector<const char*>& rules, u32 def, const char* name = "test") {
  ipaccessset* s = ipaccess_create_set(name, def, 0, 0);
  EXPECT_NE(s, nullptr);
  for (const char* t : rules) {
    ipaccessrule* r = ipaccess_alloc_rule();
    EXPECT_EQ(ipaccess_parse(r, t), 0) << t;
    r->text = dpenv_strdup(t);
    EXPECT_EQ(ipaccess_add_rulestruct(s, r), 0) << t;
  }
  return s;
}

// The datagram with fragment offset `off8` (8-byte units) and the more
// flag, its header checksum renewed.
inline Bytes fragment(Bytes ip, u16 off8, bool more) {
  const u16 w = u16((more ? 0x2000 : 0) | (off8 & 0x1FFF));
  ip[6] = u8(w >> 8);
  ip[7] = u8(w);
  ip[10] = ip[11] = 0;
  const u16 c = dptest::csum16(ip.data(), 20);
  ip[10] = u8(c >> 8);
  ip[11] = u8(c);
  return ip;
}

// A fragment record as the boundary keeps it for the datagram.
inline void frag_record(ipfragid* f, u8 protocol, u16 sport, u16 dport) {
  f->protocol = protocol;
  f->sport = sport;
  f->dport = dport;
}

// The answer of a module's fragment query slot for these bytes.
inline int fragquery(dpmod* mod, bool snd, const Bytes& b, ipfragid* f) {
  sk_buff* skb = dptest::skb_of(b);
  const int a = snd ? mod->snd_fragquery(mod, skb, f) : mod->rcv_fragquery(mod, skb, f);
  kfree_skb(skb);
  return a;
}

}  // namespace filtertest
