// What the datapipe fuzz targets share: the environment with quiet
// prints, owner functions that free what reaches them, and frames in
// buffers that end exactly at the frame's end (so the sanitizers catch any
// read past the data).
#pragma once

#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/skbsupport.h"
#include "platform/slab.h"

namespace dpfuzz {

inline void* env_malloc(size_t n) { return kmalloc(n, GFP_ATOMIC); }
inline void env_free(void* p) { kfree(p); }
inline void env_print(const char*) {}

// Starts the environment once; traps when it cannot.
inline void env_init() {
  static dpenv_table table{};
  table.malloc = env_malloc;
  table.free = env_free;
  table.errprint = table.debugprint = table.infoprint = env_print;
  if (dpenv_init(&table) < 0) __builtin_trap();
}

inline void out(void*, sk_buff* s) { kfree_skb(s); }
// A drop must carry a reason that exists.
inline void drop(void*, sk_buff* s, u32 reason) {
  if (reason == 0 || reason > DP_DROP_MAX) __builtin_trap();
  kfree_skb(s);
}

inline sk_buff* frame(const u8* data, size_t size) {
  sk_buff* s = alloc_skb(unsigned(size), GFP_ATOMIC);
  if (!s) return nullptr;
  memcpy(skb_put(s, unsigned(size)), data, size);
  return s;
}

}  // namespace dpfuzz
