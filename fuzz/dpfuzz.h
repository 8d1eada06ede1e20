// What the datapipe fuzz targets share: the environment with quiet
// prints, owner functions that free what reaches them, and frames in
// buffers that end exactly at the frame's end (so the sanitizers catch any
// read past the data).
#pragma once

#include <cstring>
#include <string>
#include <vector>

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

// Walks the records [op][len][len bytes] of an input, the last one cut to
// what is left: fn(op, len, body, body bytes).
template <typename Fn>
inline void for_each_record(const u8* data, size_t size, Fn fn) {
  size_t i = 0;
  while (i + 2 <= size) {
    const u8 op = data[i], len = data[i + 1];
    i += 2;
    const size_t n = len <= size - i ? len : size - i;
    fn(op, len, data + i, n);
    i += n;
  }
}

// Fuzz bytes as one line written to a control file: split at blanks and
// NULs into at most `most` words, handed to the control function.
inline int control_words(const u8* body, size_t n, size_t most, cprocfs_write_fn fn, void* arg) {
  std::string line(reinterpret_cast<const char*>(body), n);
  std::vector<std::string> words;
  size_t p = 0;
  while (p < line.size() && words.size() < most) {
    while (p < line.size() && (line[p] == ' ' || line[p] == '\0')) p++;
    size_t q = p;
    while (q < line.size() && line[q] != ' ' && line[q] != '\0') q++;
    if (q > p) words.push_back(line.substr(p, q - p));
    p = q;
  }
  if (words.empty()) return 0;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return fn(arg, int(words.size()), argv.data());
}

}  // namespace dpfuzz
