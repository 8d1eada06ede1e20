// User memory of the hosted kernel: a simulated 32-bit big-endian address
// space made of mapped segments. Kernel code reaches it only through the
// copy functions below, with user addresses of their own type (`uptr`), so a
// user address can never be dereferenced as a host pointer by mistake.
//
// Each calling thread works on a current address space (its process's
// arena): the default one unless a UserSpaceScope installs another for the
// duration of a call, as a device call from another process does.
#pragma once

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errno.h"
#include "platform/types.h"

// A user-space address of the target (32 bits). Not a host pointer.
struct uptr {
  u32 addr = 0;
  constexpr bool is_null() const { return addr == 0; }
  friend constexpr bool operator==(uptr a, uptr b) { return a.addr == b.addr; }
  friend constexpr uptr operator+(uptr p, u32 off) { return uptr{p.addr + off}; }
};
constexpr uptr UPTR_NULL{0};
// An ioctl argument or a pointer word read from a record, taken as an address.
constexpr uptr to_uptr(u32 v) { return uptr{v}; }

namespace platform {

class UserSpace;

// A hook runs (once) when a kernel access is about to touch `addr`, or
// before the Nth user-memory call; it may change the address space (poke,
// map, unmap) and so simulates another thread of the process writing while
// the kernel copies.
typedef void (*uaccess_hook_fn)(UserSpace* us, void* arg);

class UserSpace {
 public:
  UserSpace() = default;
  ~UserSpace() = default;
  UserSpace(const UserSpace&) = delete;
  UserSpace& operator=(const UserSpace&) = delete;

  // Maps [base, base+size) filled with zeros. Fails (false) for an empty or
  // wrapping range, one that overlaps a mapped segment, or one that touches
  // the first page (so the null address and small offsets from it fault).
  bool map(u32 base, u32 size, bool writable = true);
  // Maps `size` zero bytes at a free address with an unmapped gap before and
  // after it; returns the base (0 when the space is full).
  u32 map_anywhere(u32 size, bool writable = true);
  // Maps a segment holding exactly these bytes: the byte after them faults.
  uptr map_data(const void* data, u32 size, bool writable = true);
  // Unmaps the segment that starts at `base`.
  bool unmap(u32 base);
  // Drops every segment and hook.
  void clear();

  // Direct access for tests and the device server: no hooks, no fault
  // points. False when any byte of the range is unmapped.
  bool peek(uptr addr, void* out, u32 size) const;
  bool poke(uptr addr, const void* data, u32 size);
  bool is_mapped(uptr addr, u32 size) const;

  // Fault points: a kernel access of this byte faults as if it were
  // unmapped, until cleared.
  void fault_at(uptr addr);
  void clear_faults();
  // Runs fn once, just before a kernel access touches `addr`.
  void on_access(uptr addr, uaccess_hook_fn fn, void* arg);
  // Runs fn once, before the Nth user-memory call from now (1 = the next).
  void before_call(unsigned n, uaccess_hook_fn fn, void* arg);
  void clear_hooks();
  // User-memory calls (copy, get, put, strnlen, ...) made so far.
  unsigned long calls() const { return calls_; }

  // A segment's zero-filled bytes. A large one is mapped from the host
  // lazily: a caller's buffer of megabytes costs memory only where
  // something is written into it.
  class Bytes {
   public:
    Bytes() = default;
    explicit Bytes(u32 n);
    ~Bytes();
    Bytes(Bytes&& o) noexcept : p_(o.p_), n_(o.n_), mapped_(o.mapped_) { o.p_ = nullptr, o.n_ = 0; }
    Bytes& operator=(Bytes&& o) noexcept;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    u8* data() { return p_; }
    const u8* data() const { return p_; }
    u8& operator[](size_t i) { return p_[i]; }
    const u8& operator[](size_t i) const { return p_[i]; }

   private:
    u8* p_ = nullptr;
    size_t n_ = 0;
    bool mapped_ = false;
  };
  struct Segment {
    u32 base;
    bool writable;
    Bytes bytes;
  };
  // The mapped segments in address order (for the device server, which
  // carries a caller's arena as an image).
  const std::vector<Segment>& segments() const { return segs_; }

  // Kernel-side primitives behind copy_from_user & co. They return the
  // number of bytes NOT transferred (stop at the first faulting byte).
  u32 k_read(void* to, uptr from, u32 n);
  u32 k_write(uptr to, const void* from, u32 n);
  u32 k_clear(uptr to, u32 n);
  // Length of the text at `s` including its NUL; n+1 when there is no NUL
  // within n bytes; 0 on a fault.
  u32 k_strnlen(uptr s, u32 n);
  // Copies up to n bytes of a text, stopping after its NUL: the bytes
  // copied (NUL included) or -1 on a fault.
  long k_strncpy(char* dst, uptr src, u32 n);

 private:
  struct AccessHook {
    u32 addr;
    uaccess_hook_fn fn;
    void* arg;
  };
  struct CallHook {
    unsigned long at;
    uaccess_hook_fn fn;
    void* arg;
  };
  const Segment* find(u32 addr) const;
  Segment* find(u32 addr);
  void enter_call();
  // Runs hooks for the bytes [addr, addr+n) and returns how many leading
  // bytes may be accessed in one go (no hook, fault point or segment end
  // inside); 0 means the byte at addr faults.
  u32 run_for(u32 addr, u32 n, bool write);
  // Walks [addr, addr+n) in runs accessible in one go, calling
  // fn(bytes, offset, run) for each; fn returns false to stop there.
  // *done: the bytes of the runs fn went on after.
  enum class Walk { all, stopped, fault };
  template <typename Fn>
  Walk walk(u32 addr, u32 n, bool write, u32* done, Fn fn);

  mutable std::recursive_mutex m_;
  std::vector<Segment> segs_;
  std::vector<u32> faults_;
  std::vector<AccessHook> access_hooks_;
  std::vector<CallHook> call_hooks_;
  unsigned long calls_ = 0;
};

// The address space of the calling thread (the default one unless a scope
// installed another).
UserSpace* current_user_space();
// The process-wide default space used by tests.
UserSpace* default_user_space();

// Makes `us` the calling thread's current space for the scope's lifetime.
class UserSpaceScope {
 public:
  explicit UserSpaceScope(UserSpace* us);
  ~UserSpaceScope();
  UserSpaceScope(const UserSpaceScope&) = delete;
  UserSpaceScope& operator=(const UserSpaceScope&) = delete;

 private:
  UserSpace* saved_;
};

}  // namespace platform

// Returns the number of bytes not copied; the uncopied tail of `to` is
// zero-filled, so a short copy never leaves stale kernel bytes behind.
unsigned long copy_from_user(void* to, uptr from, unsigned long n);
// Returns the number of bytes not copied.
unsigned long copy_to_user(uptr to, const void* from, unsigned long n);
// Returns the number of bytes not cleared.
unsigned long clear_user(uptr to, unsigned long n);
// Length including the NUL; a value above n when no NUL lies within n
// bytes; 0 on a fault.
long strnlen_user(uptr s, long n);
long strlen_user(uptr s);
// Copies a text of at most `count` bytes: its length (without NUL, the copy
// terminated when it fits), `count` when it did not fit (not terminated),
// or -EFAULT.
long strncpy_from_user(char* dst, uptr src, long count);
// A kernel copy (kmalloc) of a user text of at most n bytes with its NUL,
// always terminated even when the text changes while it is copied. Null on
// failure with *err set: -EFAULT, -EINVAL (no NUL within n), -ENOMEM.
char* strndup_user(uptr s, long n, int* err);
// A kernel copy (kmalloc) of n user bytes; null with *err -EFAULT/-ENOMEM.
void* memdup_user(uptr src, unsigned long n, int* err);
// True when the range is mapped (the fault may still come later: callers
// must check the copy's result all the same).
bool access_ok(uptr addr, unsigned long size);

// get_user / put_user: one big-endian number of 1, 2, 4 or 8 bytes (an
// integer or enum); 0 or -EFAULT. A faulting get_user zeroes the value.
template <typename T>
int get_user(T& x, uptr p) {
  static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "get_user takes numbers");
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  u8 b[sizeof(T)];
  if (copy_from_user(b, p, sizeof(T)) != 0) {
    x = T{};
    return -EFAULT;
  }
  u64 v = 0;
  for (size_t i = 0; i < sizeof(T); i++) v = (v << 8) | b[i];
  if constexpr (std::is_enum_v<T>)
    x = static_cast<T>(static_cast<std::underlying_type_t<T>>(v));
  else
    x = static_cast<T>(v);
  return 0;
}

template <typename T>
int put_user(T x, uptr p) {
  static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "put_user takes numbers");
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  u64 v;
  if constexpr (std::is_enum_v<T>)
    v = static_cast<u64>(static_cast<std::underlying_type_t<T>>(x));
  else
    v = static_cast<u64>(x);
  u8 b[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); i++) b[i] = u8(v >> (8 * (sizeof(T) - 1 - i)));
  return copy_to_user(p, b, sizeof(T)) == 0 ? 0 : -EFAULT;
}

namespace platform {

// Lays out user memory the way a 32-bit big-endian process would: records
// with big-endian numbers, 32-bit pointers and texts, in one segment of the
// given space. Used by tests and by the client side to build ioctl
// arguments.
class UserImage {
 public:
  explicit UserImage(u32 size = 64 * 1024, UserSpace* us = nullptr);
  ~UserImage();
  UserImage(const UserImage&) = delete;
  UserImage& operator=(const UserImage&) = delete;

  UserSpace* space() const { return us_; }
  uptr base() const { return uptr{base_}; }
  // Zeroed room of `size` bytes aligned to `align`; null when full.
  uptr alloc(u32 size, u32 align = 4);
  // A NUL-terminated text, a byte block.
  uptr text(std::string_view s);
  uptr bytes(const void* data, u32 size, u32 align = 1);

  // Field writers at an address inside user memory (big-endian).
  void u8_at(uptr p, u8 v);
  void u16_at(uptr p, u16 v);
  void u32_at(uptr p, u32 v);
  void u64_at(uptr p, u64 v);
  void ptr_at(uptr p, uptr target) { u32_at(p, target.addr); }
  // A fixed-size text field: the text, NUL padded (cut to size, not
  // terminated when it fills the field).
  void text_at(uptr p, u32 field_size, std::string_view s);
  void bytes_at(uptr p, const void* data, u32 size);

  // Field readers, for checking what the kernel wrote back.
  u8 u8_of(uptr p) const;
  u16 u16_of(uptr p) const;
  u32 u32_of(uptr p) const;
  u64 u64_of(uptr p) const;

  // A record under construction: offsets are relative to its start.
  class Record {
   public:
    Record(UserImage* img, uptr at) : img_(img), at_(at) {}
    uptr addr() const { return at_; }
    Record& put8(u32 off, u8 v) { img_->u8_at(at_ + off, v); return *this; }
    Record& put16(u32 off, u16 v) { img_->u16_at(at_ + off, v); return *this; }
    Record& put32(u32 off, u32 v) { img_->u32_at(at_ + off, v); return *this; }
    Record& put64(u32 off, u64 v) { img_->u64_at(at_ + off, v); return *this; }
    Record& ptr(u32 off, uptr p) { img_->ptr_at(at_ + off, p); return *this; }
    Record& text(u32 off, u32 field_size, std::string_view s) {
      img_->text_at(at_ + off, field_size, s);
      return *this;
    }
    Record& bytes(u32 off, const void* d, u32 n) { img_->bytes_at(at_ + off, d, n); return *this; }

   private:
    UserImage* img_;
    uptr at_;
  };
  Record record(u32 size, u32 align = 4) { return Record(this, alloc(size, align)); }

 private:
  UserSpace* us_;
  u32 base_ = 0;
  u32 size_ = 0;
  u32 used_ = 0;
};

}  // namespace platform
