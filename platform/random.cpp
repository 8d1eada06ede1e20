#include "platform/random.h"

#include <cstring>
#include <deque>
#include <mutex>

namespace {
std::mutex rmutex;
u64 state = 0;
std::function<void(void*, size_t)> script;
std::deque<u8>& queued() {
  static std::deque<u8> q;
  return q;
}

// splitmix64: small, fast, good enough for a simulated kernel.
u64 next() {
  u64 z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
}  // namespace

void get_random_bytes(void* buf, int nbytes) {
  if (nbytes <= 0) return;
  u8* p = static_cast<u8*>(buf);
  size_t left = size_t(nbytes);
  std::function<void(void*, size_t)> fn;
  {
    std::lock_guard<std::mutex> g(rmutex);
    auto& q = queued();
    while (left && !q.empty()) {
      *p++ = q.front();
      q.pop_front();
      left--;
    }
    if (!left) return;
    if (!script) {
      while (left) {
        u64 v = next();
        for (int i = 0; i < 8 && left; i++, left--) *p++ = u8(v >> (8 * i));
      }
      return;
    }
    fn = script;
  }
  // Outside the lock: a script may draw itself.
  fn(p, left);
}

u32 prandom_u32() {
  u32 v;
  get_random_bytes(&v, sizeof v);
  return v;
}
u32 get_random_u32() { return prandom_u32(); }

namespace platform {
void random_seed(u64 seed) {
  std::lock_guard<std::mutex> g(rmutex);
  state = seed;
}
void random_script(std::function<void(void*, size_t)> fn) {
  std::lock_guard<std::mutex> g(rmutex);
  script = std::move(fn);
}
void random_push(const void* bytes, size_t len) {
  std::lock_guard<std::mutex> g(rmutex);
  const u8* b = static_cast<const u8*>(bytes);
  queued().insert(queued().end(), b, b + len);
}
void random_unscript() {
  std::lock_guard<std::mutex> g(rmutex);
  script = nullptr;
  queued().clear();
}
}  // namespace platform
