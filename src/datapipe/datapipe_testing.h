// Test support for datapipe code: an environment with capturing print
// functions, an owner that records what leaves a pipe, and recording
// modules that can be registered beside the real descriptors.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/skbsupport.h"
#include "platform/slab.h"
#include "platform/testing/kernel_test.h"

namespace dptest {

// Lines handed to the environment's three print functions.
struct Prints {
  std::vector<std::string> err, dbg, info;
  void clear() {
    err.clear();
    dbg.clear();
    info.clear();
  }
};
inline Prints* g_prints = nullptr;

inline void* env_malloc(size_t n) { return kmalloc(n, GFP_ATOMIC); }
inline void env_free(void* p) { kfree(p); }
inline void env_err(const char* t) {
  if (g_prints) g_prints->err.emplace_back(t);
}
inline void env_dbg(const char* t) {
  if (g_prints) g_prints->dbg.emplace_back(t);
}
inline void env_info(const char* t) {
  if (g_prints) g_prints->info.emplace_back(t);
}

inline void fill_table(dpenv_table* t) {
  t->malloc = env_malloc;
  t->free = env_free;
  t->errprint = env_err;
  t->debugprint = env_dbg;
  t->infoprint = env_info;
}

// Where packets leave a pipe, in order: "snd", "rcv", "snddrop:<reason>",
// "rcvdrop:<reason>". Every packet is freed there.
struct Owner {
  std::vector<std::string> events;
  std::vector<sk_buff*> kept;  // with keep set: packets held, not freed
  bool keep = false;
  void take(sk_buff* skb, std::string what) {
    events.push_back(std::move(what));
    if (keep)
      kept.push_back(skb);
    else
      kfree_skb(skb);
  }
  ~Owner() {
    for (sk_buff* s : kept) kfree_skb(s);
  }
  static void snd(void* c, sk_buff* s) { static_cast<Owner*>(c)->take(s, "snd"); }
  static void rcv(void* c, sk_buff* s) { static_cast<Owner*>(c)->take(s, "rcv"); }
  static void snddrop(void* c, sk_buff* s, u32 r) {
    static_cast<Owner*>(c)->take(s, "snddrop:" + std::to_string(r));
  }
  static void rcvdrop(void* c, sk_buff* s, u32 r) {
    static_cast<Owner*>(c)->take(s, "rcvdrop:" + std::to_string(r));
  }
  static void filtered(void*, sk_buff* s) { kfree_skb(s); }
};

inline datapipe* make_pipe(u32 pkttype, Owner* o) {
  return dp_create(pkttype, 0, o, Owner::snd, Owner::snddrop, Owner::filtered, o, Owner::rcv, Owner::rcvdrop,
                   Owner::filtered);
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

// An environment for each test, with the real registry.
class DpTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g_prints = &prints;
    g_seen.clear();
    fill_table(&table);
    ASSERT_EQ(dpenv_init(&table), 0);
  }
  void TearDown() override {
    if (dpenv) dpenv_exit();
    g_prints = nullptr;
    KernelTest::TearDown();
  }

  // A packet of these bytes (headroom as skb_alloc gives it).
  static sk_buff* packet(const std::vector<u8>& bytes) {
    sk_buff* s = skb_alloc(unsigned(bytes.size()));
    if (s && !bytes.empty()) memcpy(s->data, bytes.data(), bytes.size());
    return s;
  }

  Prints prints;
  dpenv_table table{};
};

}  // namespace dptest
