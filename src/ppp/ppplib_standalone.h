// The PPP library's environment for programs that run it on its own (fuzz
// targets, benchmarks): the platform allocator, a seeded random source, an
// empty critical section, and the engine's channel object.
#pragma once

#include "platform/slab.h"
#include "ppp/ppplib_int.h"

namespace pppstandalone {

inline u32 seed;
inline void* alloc(int, size_t n) { return kmalloc(n, GFP_ATOMIC); }
inline void release(int, void* p) { kfree(p); }
inline u32 random() {
  seed = seed * 1103515245u + 12345u;
  return seed >> 1;
}
inline int enter() { return 0; }
inline void leave(int) {}
// The library started with this environment (48 channels, 16 interfaces).
inline int init() { return PPPLIB_init(48, 16, alloc, release, random, nullptr, enter, leave, 0); }

// The engine's channel object: its first word is the operations table.
struct Low {
  const channel_engine* engine;
};
inline u32 prio(void*, int) { return 0; }
inline u32 mtu(void*, int) { return 1500; }

}  // namespace pppstandalone
