#include "platform/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace {
std::mutex rmutex;
// Until a test seeds it the generator is a ChaCha20 stream keyed from the
// host's entropy, as the kernel's is: ports, IDs and xids a remote host
// sees must not repeat from one start to the next. A seeded test gets
// splitmix64 from its seed instead, so its runs repeat.
bool seeded = false;
u64 state = 0;
bool keyed = false;
u32 key[8];
u8 pool[32];  // keystream not yet handed out: its last pool_left bytes
size_t pool_left = 0;
std::function<void(void*, size_t)> script;
std::deque<u8>& queued() {
  static std::deque<u8> q;
  return q;
}

// splitmix64: small, fast, good enough for a seeded test's stream.
u64 next() {
  u64 z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

inline u32 rotl(u32 v, int n) { return (v << n) | (v >> (32 - n)); }
inline void quarter(u32* x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}
inline u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

// Either the host gives its entropy or there is nothing safe to hand out.
void host_entropy(void* buf, size_t len) {
  u8* p = static_cast<u8*>(buf);
  while (len) {
    const ssize_t n = getrandom(p, len, 0);
    if (n > 0) {
      p += n;
      len -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    const ssize_t r = fd >= 0 ? read(fd, p, len) : -1;
    if (fd >= 0) close(fd);
    if (r <= 0) {
      fprintf(stderr, "platform: no entropy from the host\n");
      abort();
    }
    p += r;
    len -= size_t(r);
  }
}

void rekey_from_host_locked() {
  u8 k[32];
  host_entropy(k, sizeof k);
  for (int i = 0; i < 8; i++) key[i] = le32(k + 4 * i);
  memset(k, 0, sizeof k);
  memset(pool, 0, sizeof pool);
  pool_left = 0;
  keyed = true;
}

// Fast key erasure: each block's first 32 bytes become the next key and
// only its other 32 are handed out, each byte wiped once taken, so what was
// handed out cannot be recomputed from the state that remains.
void chacha_draw_locked(u8* p, size_t len) {
  if (!keyed) rekey_from_host_locked();
  while (len) {
    if (!pool_left) {
      u8 block[64];
      platform::chacha20_block(key, 0, block);
      for (int i = 0; i < 8; i++) key[i] = le32(block + 4 * i);
      memcpy(pool, block + 32, sizeof pool);
      memset(block, 0, sizeof block);
      pool_left = sizeof pool;
    }
    const size_t n = len < pool_left ? len : pool_left;
    u8* from = pool + sizeof pool - pool_left;
    memcpy(p, from, n);
    memset(from, 0, n);
    p += n;
    len -= n;
    pool_left -= n;
  }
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
      if (!seeded) {
        chacha_draw_locked(p, left);
        return;
      }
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
void chacha20_block(const u32 k[8], u64 ctr, u8 out[64]) {
  // Constants, key, a 64-bit block counter and a zero 64-bit nonce (the
  // original layout).
  u32 in[16] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u, k[0], k[1], k[2], k[3],
                k[4],        k[5],        k[6],        k[7],        u32(ctr), u32(ctr >> 32), 0, 0};
  u32 x[16];
  memcpy(x, in, sizeof x);
  for (int r = 0; r < 10; r++) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; i++) {
    const u32 v = x[i] + in[i];
    out[4 * i] = u8(v);
    out[4 * i + 1] = u8(v >> 8);
    out[4 * i + 2] = u8(v >> 16);
    out[4 * i + 3] = u8(v >> 24);
  }
}

void random_seed(u64 seed) {
  std::lock_guard<std::mutex> g(rmutex);
  seeded = true;
  state = seed;
}
void random_unseed() {
  std::lock_guard<std::mutex> g(rmutex);
  seeded = false;
  rekey_from_host_locked();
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
