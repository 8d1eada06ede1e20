/*
 * Simulates a 32-bit user address space on the host and builds the kernel's user-copy calls on top
 * of it. A copy call clamps its count to 32 bits, picks the calling thread's space and enters a k_
 * method, which takes the lock, counts the call and lets walk move the bytes run by run. run_for
 * sets the length of a run from segment ends, fault points and pending hooks. The lock is
 * recursive and held for the whole call, so a hook can change the space mid-copy from the same
 * thread. peek and poke bypass this path, and UserImage writes its records through poke.
 */
#include "platform/uaccess.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "platform/sched.h"
#include "platform/slab.h"

namespace platform {

namespace {
constexpr u32 kPage = 0x1000;
// Where map_anywhere starts looking: above the first pages, as a process's
// data would lie.
constexpr u32 kFirstFree = 0x00010000;
constexpr u32 kGap = kPage;

// 64 bits wide because a segment may end exactly at 2^32, which would read as 0 in a u32.
u64 seg_end(const UserSpace::Segment& s) { return u64(s.base) + s.bytes.size(); }
u32 align_up(u64 v, u32 a) { return u32((v + a - 1) / a * a); }
}  // namespace

namespace {
// From this size on a segment's bytes come from the host's zero pages.
constexpr size_t kLazyBytes = 64 * 1024;
}  // namespace

UserSpace::Bytes::Bytes(u32 n) : n_(n) {
  if (n >= kLazyBytes) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    p_ = p == MAP_FAILED ? nullptr : static_cast<u8*>(p);
    mapped_ = true;
  } else {
    p_ = static_cast<u8*>(calloc(n ? n : 1, 1));
  }
  // A failed allocation leaves a null pointer and size 0; map tests data() to detect it.
  if (!p_) n_ = 0;
}

UserSpace::Bytes::~Bytes() {
  if (!p_) return;
  // The release must match the way the constructor got the memory, and the size alone is not
  // consulted again.
  if (mapped_)
    munmap(p_, n_);
  else
    free(p_);
}

UserSpace::Bytes& UserSpace::Bytes::operator=(Bytes&& o) noexcept {
  if (this != &o) {
    this->~Bytes();
    p_ = o.p_;
    n_ = o.n_;
    mapped_ = o.mapped_;
    // The source gives up ownership, so its destructor frees nothing. Vector inserts and erases in
    // segs_ rely on this when they shift segments.
    o.p_ = nullptr;
    o.n_ = 0;
  }
  return *this;
}

// The caller must hold m_. The result points into segs_, so it is good only until the next map or
// unmap shifts or reallocates the vector.
const UserSpace::Segment* UserSpace::find(u32 addr) const {
  for (const auto& s : segs_)
    if (addr >= s.base && u64(addr) < seg_end(s)) return &s;
  return nullptr;
}

UserSpace::Segment* UserSpace::find(u32 addr) {
  return const_cast<Segment*>(static_cast<const UserSpace*>(this)->find(addr));
}

bool UserSpace::map(u32 base, u32 size, bool writable) {
  std::lock_guard<std::recursive_mutex> g(m_);
  // The sum is taken in 64 bits so it cannot wrap; a range ending exactly at 2^32 is accepted.
  if (size == 0 || base < kPage || u64(base) + size > (u64(1) << 32)) return false;
  // Ranges are half-open, so neighbours may touch: 8 bytes at 0x10000 and a segment at 0x10008 do
  // not overlap.
  for (const auto& s : segs_)
    if (u64(base) < seg_end(s) && u64(base) + size > s.base) return false;
  Segment seg{base, writable, Bytes(size)};
  if (!seg.bytes.data()) return false;
  // Inserting at the lower bound keeps segs_ sorted by base, which the single forward scan in
  // map_anywhere depends on.
  auto it = std::lower_bound(segs_.begin(), segs_.end(), base,
                             [](const Segment& s, u32 b) { return s.base < b; });
  segs_.insert(it, std::move(seg));
  return true;
}

u32 UserSpace::map_anywhere(u32 size, bool writable) {
  std::lock_guard<std::recursive_mutex> g(m_);
  if (size == 0) return 0;
  // First fit over the sorted segments. With 16 bytes already mapped at 0x10000, the end plus the
  // gap is 0x11010, so the next candidate is 0x12000.
  u64 cand = kFirstFree;
  for (const auto& s : segs_) {
    // This segment and its gap lie wholly below the candidate and cannot collide with it.
    if (seg_end(s) + kGap <= cand) continue;
    if (cand + size + kGap <= s.base) break;
    cand = align_up(seg_end(s) + kGap, kPage);
  }
  if (cand + size + kGap > (u64(1) << 32)) return 0;
  return map(u32(cand), size, writable) ? u32(cand) : 0;
}

// Empty data yields UPTR_NULL, because map_anywhere refuses size 0.
uptr UserSpace::map_data(const void* data, u32 size, bool writable) {
  std::lock_guard<std::recursive_mutex> g(m_);
  u32 base = map_anywhere(size, writable);
  if (!base) return UPTR_NULL;
  Segment* s = find(base);
  if (size) std::memcpy(s->bytes.data(), data, size);
  return uptr{base};
}

bool UserSpace::unmap(u32 base) {
  std::lock_guard<std::recursive_mutex> g(m_);
  for (auto it = segs_.begin(); it != segs_.end(); ++it) {
    if (it->base == base) {
      segs_.erase(it);
      return true;
    }
  }
  return false;
}

// calls_ is left running; before_call counts from its present value, so later hooks still fire at
// the right call.
void UserSpace::clear() {
  std::lock_guard<std::recursive_mutex> g(m_);
  segs_.clear();
  faults_.clear();
  access_hooks_.clear();
  call_hooks_.clear();
}

// Hops from segment end to segment end, so adjacent segments count as one range. Write permission
// and fault points are not considered, and an empty range is mapped at any address.
bool UserSpace::is_mapped(uptr addr, u32 size) const {
  std::lock_guard<std::recursive_mutex> g(m_);
  u64 a = addr.addr, end = u64(addr.addr) + size;
  while (a < end) {
    // Past the top of the space the address wraps to 0, where map never places a segment, so such
    // a range is reported as unmapped.
    const Segment* s = find(u32(a));
    if (!s) return false;
    a = seg_end(*s);
  }
  return true;
}

bool UserSpace::peek(uptr addr, void* out, u32 size) const {
  std::lock_guard<std::recursive_mutex> g(m_);
  // Checking the whole range first makes the copy all or nothing, and means find cannot return
  // null in the loop.
  if (!is_mapped(addr, size)) return false;
  u8* o = static_cast<u8*>(out);
  for (u32 done = 0; done < size;) {
    u32 a = addr.addr + done;
    const Segment* s = find(a);
    // A run ends at the segment's end: 8 bytes from 0x10004 over segments at 0x10000 and 0x10008,
    // the first 8 bytes long, are copied as 4 and 4.
    u32 run = u32(std::min<u64>(size - done, seg_end(*s) - a));
    std::memcpy(o + done, &s->bytes[a - s->base], run);
    done += run;
  }
  return true;
}

// Ignores the writable flag, so read-only segments can be filled this way after mapping.
bool UserSpace::poke(uptr addr, const void* data, u32 size) {
  std::lock_guard<std::recursive_mutex> g(m_);
  if (!is_mapped(addr, size)) return false;
  const u8* d = static_cast<const u8*>(data);
  for (u32 done = 0; done < size;) {
    u32 a = addr.addr + done;
    Segment* s = find(a);
    u32 run = u32(std::min<u64>(size - done, seg_end(*s) - a));
    std::memcpy(&s->bytes[a - s->base], d + done, run);
    done += run;
  }
  return true;
}

void UserSpace::fault_at(uptr addr) {
  std::lock_guard<std::recursive_mutex> g(m_);
  faults_.push_back(addr.addr);
}

void UserSpace::clear_faults() {
  std::lock_guard<std::recursive_mutex> g(m_);
  faults_.clear();
}

void UserSpace::on_access(uptr addr, uaccess_hook_fn fn, void* arg) {
  std::lock_guard<std::recursive_mutex> g(m_);
  access_hooks_.push_back({addr.addr, fn, arg});
}

void UserSpace::before_call(unsigned n, uaccess_hook_fn fn, void* arg) {
  std::lock_guard<std::recursive_mutex> g(m_);
  // Stored as an absolute call number: with 7 calls made, n = 2 gives 9. An n of 0 is treated as
  // 1.
  call_hooks_.push_back({calls_ + (n ? n : 1), fn, arg});
}

void UserSpace::clear_hooks() {
  std::lock_guard<std::recursive_mutex> g(m_);
  access_hooks_.clear();
  call_hooks_.clear();
}

// Runs with m_ held, before the call touches memory. The counter goes up first, so a hook's number
// matches the call now starting.
void UserSpace::enter_call() {
  calls_++;
  for (size_t i = 0; i < call_hooks_.size();) {
    if (call_hooks_[i].at == calls_) {
      // Copied out and erased before it runs, so it fires once and stays valid if the hook edits
      // the list. The scan then restarts, since indexes may no longer hold.
      CallHook h = call_hooks_[i];
      call_hooks_.erase(call_hooks_.begin() + long(i));
      h.fn(this, h.arg);
      i = 0;
      continue;
    }
    i++;
  }
}

u32 UserSpace::run_for(u32 addr, u32 n, bool write) {
  // Hooks for this very byte run first: they may change what is read here.
  for (size_t i = 0; i < access_hooks_.size();) {
    if (access_hooks_[i].addr == addr) {
      AccessHook h = access_hooks_[i];
      access_hooks_.erase(access_hooks_.begin() + long(i));
      h.fn(this, h.arg);
      i = 0;
      continue;
    }
    i++;
  }
  // Looked up only after the hooks, which may have unmapped or replaced the segment.
  const Segment* s = find(addr);
  if (!s || (write && !s->writable)) return 0;
  for (u32 f : faults_)
    if (f == addr) return 0;
  // The run is cut at the nearest obstacle. For 16 bytes with a fault point at offset 5 it is 5;
  // walk then asks again at offset 5 and gets 0.
  u32 limit = u32(std::min<u64>(n, seg_end(*s) - addr));
  for (u32 f : faults_)
    if (f > addr && f - addr < limit) limit = f - addr;
  // Stopping short of a later hook brings walk back here at that byte, so earlier bytes are copied
  // before the hook changes anything.
  for (const auto& h : access_hooks_)
    if (h.addr > addr && h.addr - addr < limit) limit = h.addr - addr;
  return limit;
}

template <typename Fn>
UserSpace::Walk UserSpace::walk(u32 addr, u32 n, bool write, u32* done, Fn fn) {
  *done = 0;
  while (*done < n) {
    // An access running past 0xFFFFFFFF faults instead of wrapping round to low addresses.
    if (u64(addr) + *done > 0xFFFFFFFFu) return Walk::fault;
    u32 a = addr + *done;
    u32 run = run_for(a, n - *done, write);
    if (!run) return Walk::fault;
    // Cannot be null: run_for found this segment after its last hook ran.
    Segment* s = find(a);
    // A run on which fn stops is not added to *done, so the text functions keep their own length.
    if (!fn(&s->bytes[a - s->base], *done, run)) return Walk::stopped;
    *done += run;
  }
  return Walk::all;
}

u32 UserSpace::k_read(void* to, uptr from, u32 n) {
  std::lock_guard<std::recursive_mutex> g(m_);
  enter_call();
  u8* d = static_cast<u8*>(to);
  u32 done;
  walk(from.addr, n, false, &done, [&](const u8* p, u32 at, u32 run) {
    std::memcpy(d + at, p, run);
    return true;
  });
  return n - done;
}

// Bytes stored before a fault stay written; only the count of the rest is returned.
u32 UserSpace::k_write(uptr to, const void* from, u32 n) {
  std::lock_guard<std::recursive_mutex> g(m_);
  enter_call();
  const u8* d = static_cast<const u8*>(from);
  u32 done;
  walk(to.addr, n, true, &done, [&](u8* p, u32 at, u32 run) {
    std::memcpy(p, d + at, run);
    return true;
  });
  return n - done;
}

u32 UserSpace::k_clear(uptr to, u32 n) {
  std::lock_guard<std::recursive_mutex> g(m_);
  enter_call();
  u32 done;
  walk(to.addr, n, true, &done, [](u8* p, u32, u32 run) {
    std::memset(p, 0, run);
    return true;
  });
  return n - done;
}

u32 UserSpace::k_strnlen(uptr str, u32 n) {
  std::lock_guard<std::recursive_mutex> g(m_);
  enter_call();
  u32 len = 0, done;
  Walk w = walk(str.addr, n, false, &done, [&](const u8* p, u32 at, u32 run) {
    const void* z = std::memchr(p, 0, run);
    if (z) len = at + u32(static_cast<const u8*>(z) - p) + 1;
    return !z;
  });
  if (w == Walk::stopped) return len;
  // Reaching the limit without a NUL gives n + 1: "abc" with n = 3 returns 4. Callers must keep n
  // below the u32 maximum.
  return w == Walk::fault ? 0 : n + 1;
}

long UserSpace::k_strncpy(char* dst, uptr src, u32 n) {
  std::lock_guard<std::recursive_mutex> g(m_);
  enter_call();
  u32 len = 0, done;
  Walk w = walk(src.addr, n, false, &done, [&](const u8* p, u32 at, u32 run) {
    const void* z = std::memchr(p, 0, run);
    u32 take = z ? u32(static_cast<const u8*>(z) - p) + 1 : run;
    std::memcpy(dst + at, p, take);
    len = at + take;
    return !z;
  });
  if (w == Walk::fault) return -1;
  return w == Walk::stopped ? long(len) : long(done);
}

namespace {
// Null means that no scope is active on this thread, and the default space is used.
thread_local UserSpace* tl_current = nullptr;
}

UserSpace* default_user_space() {
  static UserSpace* us = new UserSpace();  // lives as long as the process
  return us;
}

UserSpace* current_user_space() { return tl_current ? tl_current : default_user_space(); }

// Saving the previous pointer lets scopes nest; they must end in reverse order on the thread that
// opened them.
UserSpaceScope::UserSpaceScope(UserSpace* us) : saved_(tl_current) { tl_current = us; }
UserSpaceScope::~UserSpaceScope() { tl_current = saved_; }

// ---- test image builder ----

UserImage::UserImage(u32 size, UserSpace* us) : us_(us ? us : current_user_space()) {
  base_ = us_->map_anywhere(size);
  size_ = base_ ? size : 0;
}

// The space must outlive the image, which unmaps its segment here.
UserImage::~UserImage() {
  if (base_) us_->unmap(base_);
}

uptr UserImage::alloc(u32 size, u32 align) {
  if (!base_) return UPTR_NULL;
  if (align == 0) align = 1;
  // Aligns the absolute address, not the offset; division also allows alignments that are not
  // powers of two. With base 0x10000, 5 bytes used and align 4, the block starts at 0x10008.
  u64 start = (u64(base_) + used_ + align - 1) / align * align;
  if (start + size > u64(base_) + size_) return UPTR_NULL;
  used_ = u32(start + size - base_);
  return uptr{u32(start)};
}

uptr UserImage::text(std::string_view s) {
  uptr p = alloc(u32(s.size() + 1), 1);
  // Only the characters are written; the extra byte reserved by alloc supplies the NUL from the
  // segment's initial zeros.
  if (!p.is_null()) us_->poke(p, s.data(), u32(s.size()));
  return p;
}

uptr UserImage::bytes(const void* data, u32 size, u32 align) {
  uptr p = alloc(size, align);
  if (!p.is_null() && size) us_->poke(p, data, size);
  return p;
}

// The writers drop poke's result: an address that is not fully mapped leaves memory unchanged and
// goes unreported.
void UserImage::u8_at(uptr p, u8 v) { us_->poke(p, &v, 1); }
void UserImage::u16_at(uptr p, u16 v) {
  u8 b[2];
  put_be16(b, v);
  us_->poke(p, b, 2);
}
void UserImage::u32_at(uptr p, u32 v) {
  u8 b[4];
  put_be32(b, v);
  us_->poke(p, b, 4);
}
void UserImage::u64_at(uptr p, u64 v) {
  u8 b[8];
  put_be64(b, v);
  us_->poke(p, b, 8);
}

void UserImage::text_at(uptr p, u32 field_size, std::string_view s) {
  // The field is built in full and written at once, so padding also replaces old contents.
  // "abcdefg" in a field of 4 becomes "abcd".
  std::vector<u8> f(field_size, 0);
  std::memcpy(f.data(), s.data(), std::min<size_t>(s.size(), field_size));
  if (field_size) us_->poke(p, f.data(), field_size);
}

void UserImage::bytes_at(uptr p, const void* data, u32 size) {
  if (size) us_->poke(p, data, size);
}

// If peek fails the buffer keeps its zeros, so the readers return 0 for unmapped memory.
u8 UserImage::u8_of(uptr p) const {
  u8 v = 0;
  us_->peek(p, &v, 1);
  return v;
}
u16 UserImage::u16_of(uptr p) const {
  u8 b[2] = {};
  us_->peek(p, b, 2);
  return get_be16(b);
}
u32 UserImage::u32_of(uptr p) const {
  u8 b[4] = {};
  us_->peek(p, b, 4);
  return get_be32(b);
}
u64 UserImage::u64_of(uptr p) const {
  u8 b[8] = {};
  us_->peek(p, b, 8);
  return get_be64(b);
}

}  // namespace platform

namespace {
// Counts above the 32-bit space cannot be satisfied; they fail as the
// target would on the first byte past its address space.
// Clamps a non-negative count to Max without comparisons that a 32-bit
// build would find always false.
template <u32 Max, typename T>
u32 clamp_to(T n) {
  using U = std::make_unsigned_t<T>;
  if constexpr (sizeof(T) > 4 || Max < 0xFFFFFFFFu)
    return U(n) > U(Max) ? Max : u32(n);
  else
    return u32(n);
}
u32 clamp_count(unsigned long n) { return clamp_to<0xFFFFFFFFu>(n); }
}  // namespace

unsigned long copy_from_user(void* to, uptr from, unsigned long n) {
  // A fault on user memory may sleep on the target: never under a spin lock
  // or in softirq context.
  platform::might_sleep_check("copy_from_user", __FILE__, __LINE__);
  u32 c = clamp_count(n);
  u32 left = platform::current_user_space()->k_read(to, from, c);
  // With 16 bytes asked for and a fault at offset 5, left is 11 and bytes 5 to 15 are zeroed.
  if (left) std::memset(static_cast<u8*>(to) + (c - left), 0, left);
  // The part cut off by the clamp counts as not copied.
  return left + (n - c);
}

unsigned long copy_to_user(uptr to, const void* from, unsigned long n) {
  platform::might_sleep_check("copy_to_user", __FILE__, __LINE__);
  u32 c = clamp_count(n);
  return platform::current_user_space()->k_write(to, from, c) + (n - c);
}

unsigned long clear_user(uptr to, unsigned long n) {
  platform::might_sleep_check("clear_user", __FILE__, __LINE__);
  u32 c = clamp_count(n);
  return platform::current_user_space()->k_clear(to, c) + (n - c);
}

long strnlen_user(uptr s, long n) {
  platform::might_sleep_check("strnlen_user", __FILE__, __LINE__);
  if (n <= 0) return 0;
  // One below the 31-bit maximum, so the "no NUL" answer of limit + 1 still fits a positive 32-bit
  // long.
  u32 lim = clamp_to<0x7FFFFFFEu>(n);
  return long(platform::current_user_space()->k_strnlen(s, lim));
}

long strlen_user(uptr s) { return strnlen_user(s, 0x7FFFFFFF); }

long strncpy_from_user(char* dst, uptr src, long count) {
  platform::might_sleep_check("strncpy_from_user", __FILE__, __LINE__);
  if (count <= 0) return 0;
  u32 lim = clamp_to<0x7FFFFFFFu>(count);
  // Measuring and copying are one pass over the same bytes, so a text
  // changed by another thread meanwhile cannot make the two disagree.
  long got = platform::current_user_space()->k_strncpy(dst, src, lim);
  if (got < 0) return -EFAULT;
  // k_strncpy counts the NUL, so a final zero byte tells a complete text from a cut one: "abc"
  // gives 4 and returns 3, while a count of 2 ends on 'b' and returns 2.
  if (got > 0 && dst[got - 1] == 0) return got - 1;
  return got;
}

bool access_ok(uptr addr, unsigned long size) {
  // A size that does not fit in 32 bits is refused outright rather than checked in shortened form.
  if (clamp_count(size) != size) return false;
  return platform::current_user_space()->is_mapped(addr, u32(size));
}

void* memdup_user(uptr src, unsigned long n, int* err) {
  int dummy;
  if (!err) err = &dummy;
  // At least one byte is requested, so n = 0 still yields a pointer the caller must kfree.
  void* p = kmalloc(n ? n : 1, GFP_KERNEL);
  if (!p) {
    *err = -ENOMEM;
    return nullptr;
  }
  if (copy_from_user(p, src, n) != 0) {
    kfree(p);
    *err = -EFAULT;
    return nullptr;
  }
  *err = 0;
  return p;
}

char* strndup_user(uptr s, long n, int* err) {
  int dummy;
  if (!err) err = &dummy;
  long len = strnlen_user(s, n);
  if (len == 0) {
    *err = -EFAULT;
    return nullptr;
  }
  // strnlen_user answers above n when the text has no NUL within it: "short" with n = 3 gives 4,
  // hence -EINVAL.
  if (len > n) {
    *err = -EINVAL;
    return nullptr;
  }
  // This is a second, separate user-memory call, so the text can change between measuring and
  // copying. On failure memdup_user has already set *err.
  char* p = static_cast<char*>(memdup_user(s, static_cast<unsigned long>(len), err));
  // The text may have changed since it was measured: the copy is cut at the
  // measured length whatever it holds now.
  if (p) p[len - 1] = 0;
  return p;
}
