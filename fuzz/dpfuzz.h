// What the datapipe fuzz targets share: the environment with quiet
// prints, owner functions that free what reaches them, and frames in
// buffers that end exactly at the frame's end (so the sanitizers catch any
// read past the data).
#pragma once

#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "datapipe/skbsupport.h"
#include "platform/slab.h"

namespace dpfuzz {

// Starts the environment once, quiet.
inline void env_init() { dpstandalone::start(dpstandalone::quiet); }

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
