// Kernel allocator and object caches, with live-allocation accounting and
// fault injection so tests see leaks and can fail any allocation.
#pragma once

#include <cstddef>
#include <string>

#include "platform/types.h"

typedef unsigned gfp_t;
#define GFP_ATOMIC 0x1u
#define GFP_KERNEL 0x2u
#define GFP_NOWAIT 0x4u
#define __GFP_ZERO 0x100u
#define __GFP_NOWARN 0x200u

// The largest block the target's allocator hands out.
#define KMALLOC_MAX_SIZE (4u * 1024u * 1024u)

void* kmalloc_at(size_t size, gfp_t flags, const char* file, int line);
void* kzalloc_at(size_t size, gfp_t flags, const char* file, int line);
void* kcalloc_at(size_t n, size_t size, gfp_t flags, const char* file, int line);
char* kstrdup_at(const char* s, gfp_t flags, const char* file, int line);
char* kstrndup_at(const char* s, size_t max, gfp_t flags, const char* file, int line);
void* kmemdup_at(const void* p, size_t size, gfp_t flags, const char* file, int line);
void* krealloc_at(const void* p, size_t size, gfp_t flags, const char* file, int line);
void kfree(const void* p);
size_t ksize(const void* p);

#define kmalloc(size, flags) kmalloc_at((size), (flags), __FILE__, __LINE__)
#define kzalloc(size, flags) kzalloc_at((size), (flags), __FILE__, __LINE__)
#define kcalloc(n, size, flags) kcalloc_at((n), (size), (flags), __FILE__, __LINE__)
#define kmalloc_array(n, size, flags) kcalloc_at((n), (size), (flags), __FILE__, __LINE__)
#define kstrdup(s, flags) kstrdup_at((s), (flags), __FILE__, __LINE__)
#define kstrndup(s, max, flags) kstrndup_at((s), (max), (flags), __FILE__, __LINE__)
#define kmemdup(p, size, flags) kmemdup_at((p), (size), (flags), __FILE__, __LINE__)
#define krealloc(p, size, flags) krealloc_at((p), (size), (flags), __FILE__, __LINE__)
#define vmalloc(size) kmalloc_at((size), GFP_KERNEL, __FILE__, __LINE__)
#define vzalloc(size) kzalloc_at((size), GFP_KERNEL, __FILE__, __LINE__)
#define vfree(p) kfree(p)

struct kmem_cache;
#define SLAB_HWCACHE_ALIGN 0x2000u
#define SLAB_PANIC 0x40000u

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void*));
void* kmem_cache_alloc_at(kmem_cache* c, gfp_t flags, const char* file, int line);
void* kmem_cache_zalloc_at(kmem_cache* c, gfp_t flags, const char* file, int line);
#define kmem_cache_alloc(c, flags) kmem_cache_alloc_at((c), (flags), __FILE__, __LINE__)
#define kmem_cache_zalloc(c, flags) kmem_cache_zalloc_at((c), (flags), __FILE__, __LINE__)
void kmem_cache_free(kmem_cache* c, void* p);
// Reports (at error level) objects still allocated from the cache, one line
// each with where it was allocated. A cache with objects left is not freed,
// as on the target: the objects stay valid and the leak check sees them.
void kmem_cache_destroy(kmem_cache* c);
const char* kmem_cache_name(const kmem_cache* c);

namespace platform {

// Live blocks from kmalloc and the caches (caches themselves count too).
size_t alloc_live_count();
size_t alloc_live_bytes();
// Total allocations made (successful) since start; tests use the difference.
u64 alloc_total_count();
// One text line per live block: "file:line size" (for leak reports), or
// "file:line size cache NAME" for a cache object, or "kmem_cache NAME" for
// a cache itself.
std::size_t alloc_report(char* buf, std::size_t len);
void alloc_report_stderr();

// Every successful allocation gets the next serial number; a check that
// starts at serial S sees only the blocks allocated after it.
u64 alloc_serial();
size_t alloc_live_count_since(u64 serial);
std::string alloc_report_since(u64 serial);

// A reference record: not memory but a reference taken on some object
// (a device reference, ...). It is listed with the live blocks, as
// "file:line what", so that a reference nobody dropped is named by the leak
// check like a block nobody freed. It never fails and is not counted as an
// allocation (alloc_total_count, fault injection).
void* ref_record_alloc(const char* what, const char* file, int line);
void ref_record_free(void* rec);
// "file:line" of a reference record.
void describe_ref_record(const void* rec, char* buf, size_t len);

// Fails the Nth allocation from now (1 = the next one); 0 turns it off.
void alloc_fail_nth(u64 n);
// Fails every allocation while set.
void alloc_fail_all(bool on);
// Number of allocations refused by fault injection so far.
u64 alloc_failed_count();
// While set, every block not asked for zeroed starts filled with 0xA5, so
// a test sees bytes the code never wrote instead of whatever malloc had.
void alloc_poison_fresh(bool on);

// Fails every allocation made in its lifetime.
struct AllocFailScope {
  AllocFailScope() { alloc_fail_all(true); }
  ~AllocFailScope() { alloc_fail_all(false); }
  AllocFailScope(const AllocFailScope&) = delete;
  AllocFailScope& operator=(const AllocFailScope&) = delete;
};

}  // namespace platform
