/*
 * Hands out heap blocks, each behind a header that records its size, source position and owning
 * cache. Plain allocations and cache objects go through block_alloc, which applies the sleep
 * check, the size limit and fault injection, then links the header into one global list;
 * block_free checks the header and unlinks it. The reports walk that list under live_mutex.
 * Reference records build their own header but share the list and the free path. Memory has to go
 * back through the kind of call it came from, or block_free panics.
 */
#include "platform/slab.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/printk.h"
#include "platform/sched.h"

namespace {

// Every block carries this header: it links the block into the live list so
// a leak report can name where each one came from.
struct alignas(16) BlockHeader {
  // The struct's alignment rounds its size up to a multiple of 16, so the caller's memory at h + 1
  // stays 16-byte aligned whenever malloc's result is.
  BlockHeader* prev;
  BlockHeader* next;
  // The size as requested, not rounded; 0 for reference records, so they add nothing to
  // live_bytes.
  size_t size;
  const char* file;
  int line;
  u32 magic;
  // Null for plain blocks, for the block of a cache itself and for reference records.
  kmem_cache* cache;
  u64 serial;
  // Reference records (ref_record_alloc): what the reference is to; the
  // block holds the text.
  bool ref;
};
constexpr u32 kLiveMagic = 0x6b6d4c76;  // "kmLv"
constexpr u32 kFreedMagic = 0x6b6d4672;

// Guards the list links, live_count, live_bytes and last_serial; the atomics below are used
// without it.
std::mutex live_mutex;
// Sentinel of a circular list: it starts linked to itself, so adding and removing need no null
// checks.
BlockHeader live_head{&live_head, &live_head, 0, nullptr, 0, 0, nullptr, 0, false};
size_t live_count = 0;
u64 last_serial = 0;
// File name recorded for the block of a cache itself.
const char kCacheTag[] = "kmem_cache";
size_t live_bytes = 0;
std::atomic<u64> total_count{0};
std::atomic<u64> fail_nth{0};
std::atomic<bool> fail_all{false};
std::atomic<u64> failed_count{0};
std::atomic<bool> poison_fresh{false};

// Takes one step off fail_nth per call and fails the call that moves it from 1 to 0. Set to 2, the
// first call leaves 1 and passes, the second leaves 0 and fails, and later calls see 0 and pass.
// While fail_all is set the countdown stands still.
bool inject_failure() {
  if (fail_all.load(std::memory_order_relaxed)) {
    failed_count++;
    return true;
  }
  u64 n = fail_nth.load(std::memory_order_relaxed);
  while (n != 0) {
    // A failed exchange reloads n, so racing threads each take their own step and just one of them
    // gets the failure.
    if (fail_nth.compare_exchange_weak(n, n - 1)) {
      if (n == 1) {
        failed_count++;
        return true;
      }
      return false;
    }
  }
  return false;
}

// Puts a new block at the end of the live list and gives it its serial.
void link_live(BlockHeader* h) {
  std::lock_guard<std::mutex> g(live_mutex);
  h->next = &live_head;
  h->prev = live_head.prev;
  live_head.prev->next = h;
  live_head.prev = h;
  live_count++;
  live_bytes += h->size;
  // Numbered under the same lock as the append, so list order is serial order.
  h->serial = ++last_serial;
}

void* block_alloc(size_t size, gfp_t flags, const char* file, int line, kmem_cache* cache) {
  // Comes before the early returns, so a sleeping allocation in the wrong context is caught even
  // if it would be refused.
  if (flags & GFP_KERNEL) platform::might_sleep_check("GFP_KERNEL allocation", file, line);
  if (size > KMALLOC_MAX_SIZE) return nullptr;
  // Follows the size limit, so an oversized request neither uses up a step of the countdown nor
  // counts as an injected failure.
  if (inject_failure()) return nullptr;
  auto* h = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + (size ? size : 1)));
  if (!h) return nullptr;
  h->size = size;
  h->file = file;
  h->line = line;
  h->magic = kLiveMagic;
  h->cache = cache;
  h->ref = false;
  // The fields above are set first, because a report on another thread can read the header as soon
  // as it is linked.
  link_live(h);
  total_count.fetch_add(1, std::memory_order_relaxed);
  void* p = h + 1;
  if (flags & __GFP_ZERO) memset(p, 0, size);
  else if (poison_fresh.load(std::memory_order_relaxed)) memset(p, 0xA5, size);
  return p;
}

BlockHeader* header_of(const void* p) {
  // Steps back one header, so p must be the exact pointer handed out; null has to be filtered out
  // before the call.
  auto* h = const_cast<BlockHeader*>(static_cast<const BlockHeader*>(p) - 1);
  if (h->magic != kLiveMagic) {
    panic("kfree: %p is not a live block (%s)\n", p,
          h->magic == kFreedMagic ? "double free" : "bad pointer");
  }
  return h;
}

void block_free(const void* p, kmem_cache* cache, bool ref = false) {
  BlockHeader* h = header_of(p);
  // kfree on a cache object or a reference record stops here, before the list or the counters
  // change.
  if (h->cache != cache || h->ref != ref) panic("free of %p through the wrong allocator\n", p);
  {
    std::lock_guard<std::mutex> g(live_mutex);
    h->prev->next = h->next;
    h->next->prev = h->prev;
    live_count--;
    live_bytes -= h->size;
  }
  // Volatile: a store just before free() is otherwise dropped as dead, and
  // with it the double-free check.
  *static_cast<volatile u32*>(&h->magic) = kFreedMagic;
  free(h);
}

}  // namespace

void* kmalloc_at(size_t size, gfp_t flags, const char* file, int line) {
  return block_alloc(size, flags, file, line, nullptr);
}

void* kzalloc_at(size_t size, gfp_t flags, const char* file, int line) {
  return block_alloc(size, flags | __GFP_ZERO, file, line, nullptr);
}

void* kcalloc_at(size_t n, size_t size, gfp_t flags, const char* file, int line) {
  // Dividing avoids forming a product that could wrap: with a 64-bit size_t, 2^62 + 1 elements of
  // 4 bytes would come out as 4.
  if (size != 0 && n > KMALLOC_MAX_SIZE / size) return nullptr;
  return block_alloc(n * size, flags | __GFP_ZERO, file, line, nullptr);
}

char* kstrdup_at(const char* s, gfp_t flags, const char* file, int line) {
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  char* p = static_cast<char*>(block_alloc(n, flags, file, line, nullptr));
  if (p) memcpy(p, s, n);
  return p;
}

char* kstrndup_at(const char* s, size_t max, gfp_t flags, const char* file, int line) {
  if (!s) return nullptr;
  // Reads at most max bytes, so s needs no terminator within them. "hello" with max 3 gives n = 3
  // and a 4-byte block.
  size_t n = strnlen(s, max);
  char* p = static_cast<char*>(block_alloc(n + 1, flags, file, line, nullptr));
  if (p) {
    memcpy(p, s, n);
    p[n] = 0;
  }
  return p;
}

void* kmemdup_at(const void* src, size_t size, gfp_t flags, const char* file, int line) {
  void* p = block_alloc(size, flags, file, line, nullptr);
  if (p) memcpy(p, src, size);
  return p;
}

void* krealloc_at(const void* old, size_t size, gfp_t flags, const char* file, int line) {
  if (!old) return block_alloc(size, flags, file, line, nullptr);
  BlockHeader* h = header_of(old);
  // Shrinking keeps the block and its recorded size, and cannot fail by injection.
  if (size <= h->size) return const_cast<void*>(old);
  void* p = block_alloc(size, flags, file, line, nullptr);
  // On failure the old block is untouched and still belongs to the caller.
  if (!p) return nullptr;
  memcpy(p, old, h->size);
  block_free(old, nullptr);
  return p;
}

void kfree(const void* p) {
  if (p) block_free(p, nullptr);
}

size_t ksize(const void* p) { return p ? header_of(p)->size : 0; }

struct kmem_cache {
  char name[64];
  size_t size;
  void (*ctor)(void*);
  std::atomic<long> objects;
};

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t, unsigned long flags,
                              void (*ctor)(void*)) {
  if (size == 0 || size > KMALLOC_MAX_SIZE) {
    if (flags & SLAB_PANIC) panic("kmem_cache_create: bad object size %zu for `%s'\n", size, name);
    return nullptr;
  }
  auto* c = static_cast<kmem_cache*>(block_alloc(sizeof(kmem_cache), GFP_KERNEL | __GFP_ZERO,
                                                 kCacheTag, 0, nullptr));
  if (!c) {
    if (flags & SLAB_PANIC) panic("kmem_cache_create: failed to create slab `%s'\n", name);
    return nullptr;
  }
  // Longer names are cut to 63 characters plus the terminator.
  snprintf(c->name, sizeof c->name, "%s", name ? name : "");
  c->size = size;
  c->ctor = ctor;
  new (&c->objects) std::atomic<long>(0);
  return c;
}

void* kmem_cache_alloc_at(kmem_cache* c, gfp_t flags, const char* file, int line) {
  void* p = block_alloc(c->size, flags, file, line, c);
  if (!p) return nullptr;
  c->objects.fetch_add(1, std::memory_order_relaxed);
  // The constructor runs on each allocation that is not zeroed; after zeroing it would overwrite
  // the zeros the caller asked for.
  if (c->ctor && !(flags & __GFP_ZERO)) c->ctor(p);
  return p;
}

void* kmem_cache_zalloc_at(kmem_cache* c, gfp_t flags, const char* file, int line) {
  return kmem_cache_alloc_at(c, flags | __GFP_ZERO, file, line);
}

void kmem_cache_free(kmem_cache* c, void* p) {
  if (!p) return;
  block_free(p, c);
  c->objects.fetch_sub(1, std::memory_order_relaxed);
}

void kmem_cache_destroy(kmem_cache* c) {
  if (!c) return;
  long left = c->objects.load();
  // With objects left the cache must survive, since their headers still point to it; destroy can
  // be called again once they are freed.
  if (left == 0) {
    block_free(c, nullptr);
    return;
  }
  printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects (%ld)\n", c->name, left);
  std::lock_guard<std::mutex> g(live_mutex);
  for (BlockHeader* h = live_head.next; h != &live_head; h = h->next) {
    if (h->cache == c) printk(KERN_ERR "  object %p from %s:%d\n", static_cast<void*>(h + 1), h->file, h->line);
  }
}

const char* kmem_cache_name(const kmem_cache* c) { return c->name; }

namespace platform {

size_t alloc_live_count() {
  std::lock_guard<std::mutex> g(live_mutex);
  return live_count;
}

size_t alloc_live_bytes() {
  std::lock_guard<std::mutex> g(live_mutex);
  return live_bytes;
}

u64 alloc_total_count() { return total_count.load(); }

namespace {
// Formats one list entry and returns snprintf's result, which can exceed what fitted in buf. Call
// it with live_mutex held.
int describe(const BlockHeader* h, char* buf, size_t len) {
  // Compares addresses, not text: this array marks blocks whose contents are a kmem_cache.
  if (h->file == kCacheTag) {
    return snprintf(buf, len, "kmem_cache %s\n", reinterpret_cast<const kmem_cache*>(h + 1)->name);
  }
  if (h->ref) return snprintf(buf, len, "%s:%d %s\n", h->file, h->line, reinterpret_cast<const char*>(h + 1));
  return snprintf(buf, len, "%s:%d %zu%s%s\n", h->file, h->line, h->size,
                  h->cache ? " cache " : "", h->cache ? h->cache->name : "");
}
}  // namespace

std::size_t alloc_report(char* buf, std::size_t len) {
  std::lock_guard<std::mutex> g(live_mutex);
  std::size_t used = 0;
  if (len) buf[0] = 0;
  for (BlockHeader* h = live_head.next; h != &live_head; h = h->next) {
    if (used + 1 >= len) break;
    int n = describe(h, buf + used, len - used);
    if (n < 0) break;
    // Counts only what was written. With len 10, used 6 and a 20-character line, 3 characters fit,
    // used becomes 9 and the next round stops.
    used += std::min<std::size_t>(size_t(n), len - used - 1);
  }
  return used;
}

u64 alloc_serial() {
  std::lock_guard<std::mutex> g(live_mutex);
  return last_serial;
}

size_t alloc_live_count_since(u64 serial) {
  std::lock_guard<std::mutex> g(live_mutex);
  size_t n = 0;
  for (BlockHeader* h = live_head.next; h != &live_head; h = h->next) n += h->serial > serial;
  return n;
}

std::string alloc_report_since(u64 serial) {
  std::lock_guard<std::mutex> g(live_mutex);
  std::string out;
  char line[512];
  for (BlockHeader* h = live_head.next; h != &live_head; h = h->next) {
    if (h->serial <= serial) continue;
    // A line over 511 characters is cut and loses its newline.
    if (describe(h, line, sizeof line) > 0) out += line;
  }
  return out;
}

void alloc_report_stderr() {
  static char buf[1 << 16];
  alloc_report(buf, sizeof buf);
  fputs(buf, stderr);
}

void* ref_record_alloc(const char* what, const char* file, int line) {
  size_t n = strlen(what) + 1;
  auto* h = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + n));
  if (!h) panic("ref_record_alloc: out of host memory\n");
  // The text goes in before link_live, because describe reads it once the record is listed.
  memcpy(h + 1, what, n);
  h->size = 0;
  h->file = file;
  h->line = line;
  h->magic = kLiveMagic;
  h->cache = nullptr;
  h->ref = true;
  link_live(h);
  return h + 1;
}

void describe_ref_record(const void* rec, char* buf, size_t len) {
  const BlockHeader* h = header_of(rec);
  snprintf(buf, len, "%s:%d", h->file, h->line);
}

void ref_record_free(void* rec) {
  // The true flag makes block_free reject ordinary blocks here.
  if (rec) block_free(rec, nullptr, true);
}

// Replaces a countdown still running.
void alloc_fail_nth(u64 n) { fail_nth.store(n); }
void alloc_fail_all(bool on) { fail_all.store(on); }
u64 alloc_failed_count() { return failed_count.load(); }
void alloc_poison_fresh(bool on) { poison_fresh.store(on); }

}  // namespace platform
