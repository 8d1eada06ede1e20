// The datapipe test fixture: the environment started over the platform
// allocator with its three prints collected, pipes whose owner records
// what leaves each end, recording modules that can be registered beside
// the real descriptors, and packet builders.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "platform/slab.h"
#include "platform/testing/kernel_test.h"
#include "support/ctimer.h"
#include "support/xxxmsg.h"

namespace dptest {

using Bytes = std::vector<u8>;

// Lines handed to the environment's three print functions, by kind, and
// all of them in order with "E:", "D:" or "I:" in front.
struct Prints {
  std::vector<std::string> err, dbg, info;
  std::vector<std::string> lines;
  void clear() {
    err.clear();
    dbg.clear();
    info.clear();
    lines.clear();
  }
};
inline Prints* g_prints = nullptr;
// Messages come from every processor of a threaded test at once.
inline std::mutex g_prints_lock;

inline void* env_malloc(size_t n) { return kmalloc(n, GFP_ATOMIC); }
inline void env_free(void* p) { kfree(p); }
inline void env_print(std::vector<std::string> Prints::*kind, const char* prefix, const char* t) {
  std::lock_guard<std::mutex> g(g_prints_lock);
  if (!g_prints) return;
  (g_prints->*kind).emplace_back(t);
  g_prints->lines.push_back(std::string(prefix) + t);
}
inline void env_err(const char* t) { env_print(&Prints::err, "E:", t); }
inline void env_dbg(const char* t) { env_print(&Prints::dbg, "D:", t); }
inline void env_info(const char* t) { env_print(&Prints::info, "I:", t); }

inline void fill_table(dpenv_table* t) {
  t->malloc = env_malloc;
  t->free = env_free;
  t->errprint = env_err;
  t->debugprint = env_dbg;
  t->infoprint = env_info;
}

// Where packets leave a pipe. `events` in order: "snd", "rcv",
// "snddrop:<reason>", "rcvdrop:<reason>"; the bytes of each packet passed
// out and each drop reason. Every packet is freed there, unless `keep`.
// A filtered notice only tells: the packet goes on to its drop or reject.
struct Owner {
  std::vector<std::string> events;
  std::vector<Bytes> packets;
  std::vector<u32> drops;
  int filtered = 0;
  std::vector<sk_buff*> kept;  // with keep set: packets held, not freed
  bool keep = false;
  void take(sk_buff* skb, std::string what) {
    events.push_back(std::move(what));
    if (keep)
      kept.push_back(skb);
    else
      kfree_skb(skb);
  }
  void out(sk_buff* skb, const char* what) {
    packets.emplace_back(skb->data, skb->data + skb->len);
    take(skb, what);
  }
  void drop(sk_buff* skb, const char* what, u32 reason) {
    drops.push_back(reason);
    take(skb, what + std::to_string(reason));
  }
  ~Owner() {
    for (sk_buff* s : kept) kfree_skb(s);
  }
  static void snd(void* c, sk_buff* s) { static_cast<Owner*>(c)->out(s, "snd"); }
  static void rcv(void* c, sk_buff* s) { static_cast<Owner*>(c)->out(s, "rcv"); }
  static void snddrop(void* c, sk_buff* s, u32 r) { static_cast<Owner*>(c)->drop(s, "snddrop:", r); }
  static void rcvdrop(void* c, sk_buff* s, u32 r) { static_cast<Owner*>(c)->drop(s, "rcvdrop:", r); }
  static void filt(void* c, sk_buff*) { static_cast<Owner*>(c)->filtered++; }
};

// A pipe whose two ends go to one owner.
inline datapipe* make_pipe(u32 pkttype, Owner* o) {
  return dp_create(pkttype, 0, o, Owner::snd, Owner::snddrop, Owner::filt, o, Owner::rcv, Owner::rcvdrop,
                   Owner::filt);
}

// What the recording modules saw, in order: "<module>:<chain>:<slot>".
inline std::vector<std::string> g_seen;

inline std::string tag(dpmod* m, const char* slot) {
  return std::string(m->desc->name) + ":" + std::to_string(m->chainkind) + ":" + slot;
}
inline void rec_snd(dpmod* m, sk_buff* s) {
  g_seen.push_back(tag(m, "sp"));
  dpmod_snd_packet(m, s);
}
inline void rec_rcv(dpmod* m, sk_buff* s) {
  g_seen.push_back(tag(m, "rp"));
  dpmod_rcv_packet(m, s);
}
inline void rec_sndfrag(dpmod* m, sk_buff* s, ipfragid* f) {
  g_seen.push_back(tag(m, "sf"));
  dpmod_snd_frag(m, s, f);
}
inline void rec_rcvfrag(dpmod* m, sk_buff* s, ipfragid* f) {
  g_seen.push_back(tag(m, "rf"));
  dpmod_rcv_frag(m, s, f);
}
inline int rec_attach(dpmod* m) {
  g_seen.push_back(tag(m, "attach"));
  return 0;
}
inline void rec_detach(dpmod* m) { g_seen.push_back(tag(m, "detach")); }
inline void rec_flush(dpmod* m) { g_seen.push_back(tag(m, "flush")); }

// A recording module with all packet slots.
inline dp_module_struct rec_module(const char* name, u32 flags) {
  return dp_module_struct{
      .name = name,
      .ctxsize = 0,
      .flags = flags,
      .modclass = nullptr,
      .attach = rec_attach,
      .detach = rec_detach,
      .flush = rec_flush,
      .snd_packet = rec_snd,
      .snd_frag = rec_sndfrag,
      .snd_fragquery = nullptr,
      .rcv_packet = rec_rcv,
      .rcv_frag = rec_rcvfrag,
      .rcv_fragquery = nullptr,
      .next = nullptr,
  };
}

inline sk_buff* skb_of(const Bytes& b) {
  sk_buff* skb = skb_alloc(unsigned(b.size()));
  if (skb && !b.empty()) memcpy(skb->data, b.data(), b.size());
  return skb;
}

// An environment for each test, with the real registry and the timers.
class DpTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(ctimer_kernel_init(), 0);
    g_prints = &prints;
    g_seen.clear();
    fill_table(&table);
    ASSERT_EQ(dpenv_init(&table), 0);
  }
  void TearDown() override {
    if (dpenv) dpenv_exit();
    dpenv = nullptr;
    ctimer_kernel_exit();
    debug_free_handles();
    g_prints = nullptr;
    KernelTest::TearDown();
  }

  // A pipe with the named modules added in order (the first at the device
  // end), completed; its ends go to snd_ (device) and rcv_ (host).
  datapipe* pipe(u32 pkttype, u32 security, std::initializer_list<const char*> modules) {
    datapipe* dp = dp_create(pkttype, security, &snd_, Owner::snd, Owner::snddrop, Owner::filt, &rcv_, Owner::rcv,
                             Owner::rcvdrop, Owner::filt);
    EXPECT_NE(dp, nullptr);
    if (!dp) return nullptr;
    for (const char* m : modules) EXPECT_EQ(dp_add_module(dp, m), 0) << m;
    EXPECT_EQ(dp_create_complete(dp), 0);
    return dp;
  }

  // A packet of these bytes (headroom as skb_alloc gives it).
  static sk_buff* packet(const Bytes& bytes) { return skb_of(bytes); }

  std::vector<std::string>& lines() { return prints.lines; }
  size_t count_lines(const std::string& needle) {
    std::lock_guard<std::mutex> g(g_prints_lock);
    size_t n = 0;
    for (const auto& l : prints.lines)
      if (l.find(needle) != std::string::npos) n++;
    return n;
  }

  Prints prints;
  dpenv_table table{};
  Owner snd_;  // device end
  Owner rcv_;  // host end
};

inline u16 csum16(const u8* p, size_t n, u32 sum = 0) {
  return u16(~dp_csum_fold(dp_csum_partial(p, n, sum)));
}

inline Bytes ether(const Bytes& ip, u16 type, const u8* dst = nullptr, const u8* src = nullptr) {
  static const u8 d[6] = {0x02, 0, 0, 0, 0, 0x01}, s[6] = {0x02, 0, 0, 0, 0, 0x02};
  Bytes f(14 + ip.size());
  std::copy(dst ? dst : d, (dst ? dst : d) + 6, f.begin());
  std::copy(src ? src : s, (src ? src : s) + 6, f.begin() + 6);
  f[12] = u8(type >> 8);
  f[13] = u8(type);
  std::copy(ip.begin(), ip.end(), f.begin() + 14);
  return f;
}

// IPv4 with a transport payload `l4` (whose checksum is filled for TCP,
// UDP and ICMP).
inline Bytes ipv4(u32 src, u32 dst, u8 proto, Bytes l4, u8 tos = 0, u16 id = 0x1234) {
  Bytes ip(20);
  ip[0] = 0x45;
  ip[1] = tos;
  put_be16(&ip[2], u16(20 + l4.size()));
  put_be16(&ip[4], id);
  ip[8] = 64;
  ip[9] = proto;
  put_be32(&ip[12], src);
  put_be32(&ip[16], dst);
  put_be16(&ip[10], csum16(ip.data(), 20));
  u32 pseudo = dp_csum_partial(&ip[12], 8, 0) + proto + u32(l4.size());
  if (proto == 6 && l4.size() >= 20) put_be16(&l4[16], csum16(l4.data(), l4.size(), pseudo));
  if (proto == 17 && l4.size() >= 8) put_be16(&l4[6], csum16(l4.data(), l4.size(), pseudo));
  if (proto == 1 && l4.size() >= 4) put_be16(&l4[2], csum16(l4.data(), l4.size()));
  ip.insert(ip.end(), l4.begin(), l4.end());
  return ip;
}

inline Bytes ipv6(const u8* src, const u8* dst, u8 next, Bytes l4) {
  Bytes ip(40);
  put_be32(&ip[0], 0x60000000u);
  put_be16(&ip[4], u16(l4.size()));
  ip[6] = next;
  ip[7] = 64;
  memcpy(&ip[8], src, 16);
  memcpy(&ip[24], dst, 16);
  u32 pseudo = dp_csum_partial(src, 16, 0);
  pseudo = dp_csum_partial(dst, 16, pseudo) + next + u32(l4.size());
  if (next == 6 && l4.size() >= 20) put_be16(&l4[16], csum16(l4.data(), l4.size(), pseudo));
  if (next == 17 && l4.size() >= 8) put_be16(&l4[6], csum16(l4.data(), l4.size(), pseudo));
  if (next == 58 && l4.size() >= 4) put_be16(&l4[2], csum16(l4.data(), l4.size(), pseudo));
  ip.insert(ip.end(), l4.begin(), l4.end());
  return ip;
}

inline Bytes tcp(u16 sport, u16 dport, u32 seq, u32 ack, u8 flags, size_t payload = 0) {
  Bytes t(20 + payload, 0x61);
  put_be16(&t[0], sport);
  put_be16(&t[2], dport);
  put_be32(&t[4], seq);
  put_be32(&t[8], ack);
  t[12] = 5 << 4;
  t[13] = flags;
  put_be16(&t[14], 8192);
  put_be16(&t[16], 0);
  put_be16(&t[18], 0);
  return t;
}

inline Bytes udp(u16 sport, u16 dport, size_t payload) {
  Bytes u(8 + payload, 0x62);
  put_be16(&u[0], sport);
  put_be16(&u[2], dport);
  put_be16(&u[4], u16(8 + payload));
  put_be16(&u[6], 0);
  return u;
}

inline Bytes icmp(u8 type, u8 code, size_t payload = 8) {
  Bytes i(8 + payload, 0x63);
  i[0] = type;
  i[1] = code;
  put_be16(&i[2], 0);
  put_be32(&i[4], 0x00010002u);
  return i;
}

// The operation slots a descriptor fills, as short names ("a" attach, "d"
// detach, "f" flush, "sp"/"sf"/"sq" send packet/frag/query, "rp"/"rf"/"rq"
// receive), and the blank-separated words of a text: for table checks.
inline std::set<std::string> slots_of(const dp_module_struct* d) {
  std::set<std::string> s;
  if (d->attach) s.insert("a");
  if (d->detach) s.insert("d");
  if (d->flush) s.insert("f");
  if (d->snd_packet) s.insert("sp");
  if (d->snd_frag) s.insert("sf");
  if (d->snd_fragquery) s.insert("sq");
  if (d->rcv_packet) s.insert("rp");
  if (d->rcv_frag) s.insert("rf");
  if (d->rcv_fragquery) s.insert("rq");
  return s;
}

inline std::set<std::string> words(const char* text) {
  std::istringstream in(text);
  std::set<std::string> s;
  for (std::string w; in >> w;) s.insert(w);
  return s;
}

}  // namespace dptest
