// The pipe's softwire addresses, published whole: the control writes them
// inside its section while packet paths read them. A writer makes the
// sequence word odd, writes, and makes it even again; a reader copies and
// retries until it saw the same even word before and after.
#include <cstring>

#include "datapipe/ipfrag.h"
#include "ipv6/s46_rules.h"
#include "platform/smp.h"

namespace {

// ThreadSanitizer models no fences: its build orders the sequence word's
// accesses against the copies by read-modify-writes of the word instead.
void seq_write_begin(datapipe* dp) {
#if defined(__SANITIZE_THREAD__)
  __atomic_fetch_add(&dp->s46.seq, 1, __ATOMIC_ACQ_REL);
#else
  __atomic_store_n(&dp->s46.seq, __atomic_load_n(&dp->s46.seq, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
#endif
}
bool seq_unchanged(const datapipe* dp, u32 s0) {
#if defined(__SANITIZE_THREAD__)
  return __atomic_fetch_add(const_cast<u32*>(&dp->s46.seq), 0, __ATOMIC_ACQ_REL) == s0;
#else
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return __atomic_load_n(&dp->s46.seq, __ATOMIC_RELAXED) == s0;
#endif
}
void seq_write_end(datapipe* dp) { __atomic_fetch_add(&dp->s46.seq, 1, __ATOMIC_RELEASE); }

// Relaxed copies of the two words of an address: a concurrent writer is
// detected by the sequence word, never by what the words hold. The
// addresses are 8-byte aligned in the pipe.
using word = u64 __attribute__((may_alias));
struct words {
  u64 w0, w1;
  bool any() const { return (w0 | w1) != 0; }
};
words load16(const u8* in) {
  const word* w = reinterpret_cast<const word*>(in);
  return {__atomic_load_n(&w[0], __ATOMIC_RELAXED), __atomic_load_n(&w[1], __ATOMIC_RELAXED)};
}
void store16(u8* out, const u8* in) {
  u64 v[2] = {};
  if (in) memcpy(v, in, 16);
  word* w = reinterpret_cast<word*>(out);
  __atomic_store_n(&w[0], v[0], __ATOMIC_RELAXED);
  __atomic_store_n(&w[1], v[1], __ATOMIC_RELAXED);
}
void put16(u8* out, const words& a) {
  memcpy(out, &a.w0, 8);
  memcpy(out + 8, &a.w1, 8);
}

template <typename F>
void seq_read(const datapipe* dp, F&& copy) {
  for (;;) {
    const u32 s0 = __atomic_load_n(&dp->s46.seq, __ATOMIC_ACQUIRE);
    if (s0 & 1) {
      cpu_relax();
      continue;
    }
    copy();
    if (seq_unchanged(dp, s0)) return;
  }
}

}  // namespace

void dp_softwire_set_addr(datapipe* dp, const u8* addr) {
  seq_write_begin(dp);
  store16(dp->s46.addr, addr);
  __atomic_store_n(&dp->s46.addr_valid, u8(addr != nullptr), __ATOMIC_RELAXED);
  seq_write_end(dp);
}

void dp_softwire_set_aftr(datapipe* dp, const u8* aftr) {
  seq_write_begin(dp);
  store16(dp->ipv6.aftr, aftr);
  seq_write_end(dp);
}

int dp_softwire_ipv6_addr(datapipe* dp, u8* out) {
  u8 valid = 0;
  words a{};
  seq_read(dp, [&] {
    valid = __atomic_load_n(&dp->s46.addr_valid, __ATOMIC_RELAXED);
    a = load16(dp->s46.addr);
  });
  put16(out, a);
  return valid;
}

int dp_softwire_read_aftr(const datapipe* dp, u8* out) {
  words a{};
  seq_read(dp, [&] { a = load16(dp->ipv6.aftr); });
  put16(out, a);
  return a.any();
}

int dp_softwire_is_aftr(const datapipe* dp, const u8* addr) {
  // Compared in words as read, never through a copy of bytes.
  words a{};
  seq_read(dp, [&] { a = load16(dp->ipv6.aftr); });
  u64 p[2];
  memcpy(p, addr, 16);
  return a.any() && ((a.w0 ^ p[0]) | (a.w1 ^ p[1])) == 0;
}

void dp_softwire_release(datapipe* dp) {
  dp_softwire_state* s = &dp->s46;
  s46_map_t_rules_free(s->map_t);
  s46_map_e_rules_free(s->map_e);
  s46_lw4o6_config_free(s->lw4o6);
  s->map_t = nullptr;
  s->map_e = nullptr;
  s->lw4o6 = nullptr;
  // The pipe goes: its prefixes go at once, their timers with them.
  for (s46_pref64* e = s->xlat.pref64; e;) {
    s46_pref64* next = e->next;
    ctimer_free_internal(&e->timer, CTIMER_KIND_DPTIMER);
    dpenv_free(e);
    e = next;
  }
  s->xlat.pref64 = nullptr;
  s->xlat.count = 0;
}
