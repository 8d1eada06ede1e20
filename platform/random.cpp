#include "platform/random.h"

#include <cstring>
#include <mutex>

namespace {
std::mutex rmutex;
u64 state = 0x9e3779b97f4a7c15ull;
std::function<void(void*, size_t)> script;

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
  std::lock_guard<std::mutex> g(rmutex);
  if (script) {
    script(buf, size_t(nbytes));
    return;
  }
  u8* p = static_cast<u8*>(buf);
  while (nbytes > 0) {
    u64 v = next();
    int n = nbytes < 8 ? nbytes : 8;
    memcpy(p, &v, size_t(n));
    p += n;
    nbytes -= n;
  }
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
void random_unscript() {
  std::lock_guard<std::mutex> g(rmutex);
  script = nullptr;
}
}  // namespace platform
