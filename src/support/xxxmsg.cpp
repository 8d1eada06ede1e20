/*
 * Formats the module's log lines and keeps a fixed table of named debug flags, next to a few
 * integer helpers with their self test. A message claims its processor's buffer, is formatted
 * there and goes out through printk. A flag is looked up or created by name once, and its index
 * then serves as the handle that debug messages test. Creating flags, freeing the table and
 * recording kept handle variables take one spinlock, while printing, setting and listing read the
 * slots through atomics without it.
 */
#include "support/xxxmsg.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/smp.h"
#include "platform/spinlock.h"
#include "support/shmatch.h"

namespace {

std::atomic<const char*> pgmname{"knolt"};

// Preemption is off while a processor's buffer is in use: nothing else
// runs on this processor meanwhile.
struct msgbuf_t {
  char text[XXXMSG_BUFSIZE];
};
DEFINE_PER_CPU(msgbuf_t, msgbuf);

// Holds this processor's buffer for the length of a scope. Preemption goes off before the address
// is taken, since a task moved in between would write into another processor's buffer; it also
// keeps the processor number in the printed line right.
struct MsgBufClaim {
  MsgBufClaim() {
    preempt_disable();
    b = this_cpu_ptr(&msgbuf);
  }
  ~MsgBufClaim() { preempt_enable_no_resched(); }
  MsgBufClaim(const MsgBufClaim&) = delete;
  MsgBufClaim& operator=(const MsgBufClaim&) = delete;
  msgbuf_t* b;
};

void format_into(char* buf, const char* suffix, const char* fmt, va_list ap) {
  buf[0] = '\0';
  kvsnprintf(buf, XXXMSG_BUFSIZE, fmt, ap);
  // The suffix gets only what the text left over: after a text cut at 1023 bytes there is room for
  // the terminator alone and the suffix is lost.
  if (suffix && *suffix) {
    size_t used = strlen(buf);
    snprintf(buf + used, XXXMSG_BUFSIZE - used, "%s", suffix);
  }
}

// Values are read on packet paths from every processor while an operator
// may switch them: relaxed atomics give whole loads and stores without a
// data race. Names are published once, before the slot is seen as taken.
struct debughandle_t {
  // Null marks a free slot.
  std::atomic<char*> name;
  std::atomic<int> value;
};
debughandle_t debughandle[DEBUG_MAX_HANDLES];
// Serialises creation so one name is never stored twice.
DEFINE_SPINLOCK(debughandle_lock);

// Components' own handle variables, reset when the table goes. Static
// variables outlive any table, so entries are never removed.
int* kept[DEBUG_MAX_KEPT];
unsigned nkept;

bool is_pattern(const char* s) { return strchr(s, '?') || strchr(s, '*'); }

// Takes no lock: the acquire load pairs with the release store in debug_gethandle, so a name that
// is seen can be read in full.
int find_handle(const char* name) {
  for (int i = 0; i < DEBUG_MAX_HANDLES; i++) {
    const char* n = debughandle[i].name.load(std::memory_order_acquire);
    if (n && strcmp(n, name) == 0) return i;
  }
  return -1;
}

}  // namespace

void setpgmname(const char* name) { pgmname.store(name, std::memory_order_relaxed); }
const char* getpgmname() { return pgmname.load(std::memory_order_relaxed); }

void vxmessage(const char* level, const char* prefix, const char* suffix, const char* fmt,
               va_list ap) {
  MsgBufClaim claim;
  format_into(claim.b->text, suffix, fmt, ap);
  printk("%s%s%s[%u]: %s\n", level ? level : "", prefix ? prefix : "", getpgmname(),
         smp_processor_id(), claim.b->text);
}

void errmsg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vxmessage(KERN_ERR, "", "", fmt, ap);
  va_end(ap);
}

void warnmsg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vxmessage(KERN_WARNING, "", "", fmt, ap);
  va_end(ap);
}

void infomsg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vxmessage(KERN_INFO, "", "", fmt, ap);
  va_end(ap);
}

void vbugmsg(const char* fmt, va_list ap) {
  vxmessage(KERN_CRIT, "BUG ", "", fmt, ap);
  // The message is already out and the buffer released by now, so the text is in the log before
  // the panic stops the machine.
  WARN(1, "%s: BUG\n", getpgmname());
  panic("%s: see critial message\n", getpgmname());
}

void bugmsg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vbugmsg(fmt, ap);
}

void vdebugmsg(int handle, const char* fmt, va_list ap) {
  bool valid = handle >= 0 && handle < DEBUG_MAX_HANDLES;
  // Tested before the buffer is claimed and the text formatted, so a flag that is off costs little
  // more than one load. An invalid handle skips the test and its line goes out without a flag
  // name.
  if (valid && debughandle[handle].value.load(std::memory_order_relaxed) == 0) return;
  MsgBufClaim claim;
  format_into(claim.b->text, nullptr, fmt, ap);
  const char* name = valid ? debughandle[handle].name.load(std::memory_order_acquire) : nullptr;
  if (name) {
    printk(KERN_DEBUG "%s[%u]: %s: %s\n", getpgmname(), smp_processor_id(), name,
           claim.b->text);
  } else {
    printk(KERN_DEBUG "%s[%u]: %s\n", getpgmname(), smp_processor_id(), claim.b->text);
  }
}

void debugmsg(int handle, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vdebugmsg(handle, fmt, ap);
  va_end(ap);
}

int debug_gethandle(const char* name) {
  if (!name) return -1;
  unsigned long flags;
  spin_lock_irqsave(&debughandle_lock, flags);
  // The free slot is only remembered while the scan goes on through the whole table, because the
  // name may still turn up further along.
  int first_free = -1;
  for (int i = 0; i < DEBUG_MAX_HANDLES; i++) {
    const char* n = debughandle[i].name.load(std::memory_order_relaxed);
    if (!n) {
      if (first_free < 0) first_free = i;
      continue;
    }
    if (strcmp(n, name) == 0) {
      spin_unlock_irqrestore(&debughandle_lock, flags);
      return i;
    }
  }
  if (first_free < 0) {
    // The lock is dropped before the error is logged, so no output happens with interrupts off and
    // the table held.
    spin_unlock_irqrestore(&debughandle_lock, flags);
    errmsg("debug_gethandle: out of handles");
    return -1;
  }
  size_t len = strlen(name) + 1;
  // GFP_ATOMIC, because an allocation under a spinlock must not sleep.
  char* copy = static_cast<char*>(kmalloc(len, GFP_ATOMIC));
  if (!copy) {
    spin_unlock_irqrestore(&debughandle_lock, flags);
    // Which flag it was, or a degraded start-up leaves nothing to go on.
    errmsg("malloc(%zu) failed for debug flag \"%s\"", len, name);
    // A free slot's index would later be handed to another name as well.
    return -1;
  }
  memcpy(copy, name, len);
  // The value is cleared before the name is published: whoever finds the name also sees the flag
  // off, and a later debug_set cannot be overwritten by this 0.
  debughandle[first_free].value.store(0, std::memory_order_relaxed);
  debughandle[first_free].name.store(copy, std::memory_order_release);
  spin_unlock_irqrestore(&debughandle_lock, flags);
  return first_free;
}

int debug_gethandle_kept(const char* name, int* keep) {
  int h = debug_gethandle(name);
  if (!keep) return h;
  unsigned long flags;
  spin_lock_irqsave(&debughandle_lock, flags);
  bool known = false;
  // A variable is recorded once however often it is passed in, so repeated fetches do not use up
  // the list.
  for (unsigned i = 0; i < nkept && !known; i++) known = kept[i] == keep;
  bool room = known || nkept < DEBUG_MAX_KEPT;
  if (!known && room) kept[nkept++] = keep;
  // A table freed since the lookup above would leave a stale index here.
  if (h >= 0) {
    const char* n = debughandle[h].name.load(std::memory_order_relaxed);
    if (!n || strcmp(n, name) != 0) h = -1;
  }
  // Stored under the same lock that debug_free_handles holds. A table freed earlier is caught by
  // the name check above, and one freed later finds the variable in the list and resets it.
  __atomic_store_n(keep, h, __ATOMIC_RELAXED);
  spin_unlock_irqrestore(&debughandle_lock, flags);
  if (!room) errmsg("debug_gethandle_kept: too many kept handles");
  return h;
}

int debug_handle_value(int handle) {
  // bugmsg does not return, so the load below runs only with an index inside the table.
  if (handle < 0 || handle >= DEBUG_MAX_HANDLES)
    bugmsg("debug_handle_value: handle %d out of range", handle);
  return debughandle[handle].value.load(std::memory_order_relaxed);
}

void debug_set(const char* name, int value) {
  if (!name) return;
  if (!is_pattern(name)) {
    // Creating the flag here lets it be switched on before its component first asks for it: the
    // later debug_gethandle finds the same slot with this value kept.
    int h = debug_gethandle(name);
    if (h >= 0) debughandle[h].value.store(value, std::memory_order_relaxed);
    return;
  }
  for (auto& d : debughandle) {
    const char* n = d.name.load(std::memory_order_acquire);
    if (n && shmatch(n, name)) d.value.store(value, std::memory_order_relaxed);
  }
}

int debug_flag_exists(const char* name) {
  if (!name) return 0;
  // Only looks, unlike debug_set, so asking about an unknown name does not use up a slot.
  if (!is_pattern(name)) return find_handle(name) >= 0;
  for (auto& d : debughandle) {
    const char* n = d.name.load(std::memory_order_acquire);
    if (n && shmatch(n, name)) return 1;
  }
  return 0;
}

void debug_show_handles(kmod_printfunc print, void* ctx) {
  unsigned count = 0;
  // Counted in a pass of its own because the total is printed ahead of the flags.
  for (auto& d : debughandle) count += d.name.load(std::memory_order_acquire) != nullptr;
  print(ctx, "# %u debughandles\n", count);
  for (auto& d : debughandle) {
    const char* n = d.name.load(std::memory_order_acquire);
    if (n) print(ctx, "%-20s %s\n", n, d.value.load(std::memory_order_relaxed) ? "on" : "off");
  }
}

void debug_free_handles() {
  unsigned long flags;
  spin_lock_irqsave(&debughandle_lock, flags);
  for (auto& d : debughandle) {
    char* n = d.name.exchange(nullptr, std::memory_order_acq_rel);
    d.value.store(0, std::memory_order_relaxed);
    kfree(n);
  }
  // Back to -1, so components fetch their handles again. The list itself stays, and the next
  // table's reset covers the same variables.
  for (unsigned i = 0; i < nkept; i++) __atomic_store_n(kept[i], -1, __ATOMIC_RELAXED);
  spin_unlock_irqrestore(&debughandle_lock, flags);
}

// Bisection that keeps lo * lo <= v < hi * hi. hi starts at 2^32, whose square is above every u64,
// and mid stays below it, so mid * mid cannot overflow. For v = 10 the range closes to lo = 3, hi
// = 4 and 3 is returned.
u64 sqrt_u64(u64 v) {
  u64 lo = 0, hi = u64(1) << 32;
  while (lo + 1 < hi) {
    u64 mid = lo + (hi - lo) / 2;
    u64 sq = mid * mid;
    if (sq == v) return mid;
    if (sq < v)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

namespace {

// Lowest set bit by bisection of the 32-bit half that holds it; the timer
// wheel relies on this agreeing with the plain loop below.
int fast_lowbit(u64 v) {
  u32 w = u32(v);
  int base = 0;
  if (w == 0) {
    w = u32(v >> 32);
    base = 32;
  }
  int n = 0;
  if ((w & 0xFFFFu) == 0) { n += 16; w >>= 16; }
  if ((w & 0xFFu) == 0) { n += 8; w >>= 8; }
  if ((w & 0xFu) == 0) { n += 4; w >>= 4; }
  if ((w & 0x3u) == 0) { n += 2; w >>= 2; }
  if ((w & 0x1u) == 0) { n += 1; }
  return base + n;
}

// The plain loop the fast scan is measured against; -1 for 0, which the self test counts as a
// failure.
int ref_lowbit(u64 v) {
  u64 bit = 1;
  for (int i = 0; i < 64; i++, bit <<= 1)
    if (v & bit) return i;
  return -1;
}

// __builtin_clz is undefined for 0, so each half is tested before it is scanned. For 1 the upper
// half is empty and the lower gives 31, so the result is 63.
int fast_clz(u64 v) {
  u32 hi = u32(v >> 32);
  if (hi) return __builtin_clz(hi);
  u32 lo = u32(v);
  return lo ? 32 + __builtin_clz(lo) : 64;
}

int ref_clz(u64 v) {
  u64 bit = u64(1) << 63;
  for (int i = 0; i < 64; i++, bit >>= 1)
    if (v & bit) return i;
  return 64;
}

}  // namespace

int tez_intmath_lowbit(u64 v) { return fast_lowbit(v); }
int tez_intmath_clz(u64 v) { return fast_clz(v); }

int tez_intmath_test() {
  // Filled exactly: 63 single-bit values (bit 55 is left out) and the 5 mixed ones below. Another
  // value needs a larger array.
  u64 values[68];
  int n = 0;
  for (int b = 0; b < 64; b++)
    if (b != 55) values[n++] = u64(1) << b;
  values[n++] = 0x7F84DDAull;
  values[n++] = 0x64ull;
  values[n++] = 0x16FEAF38ull;
  values[n++] = 0x1428Eull;
  // Has bits in both halves and at both ends, so both scans must give 0.
  values[n++] = 0x8000000080002775ull;
  int failures = 0;
  for (int i = 0; i < n; i++) {
    int ref = ref_lowbit(values[i]);
    // The two scans are counted separately, so one value can add two failures.
    if (ref < 0 || fast_lowbit(values[i]) != ref) failures++;
    if (fast_clz(values[i]) != ref_clz(values[i])) failures++;
  }
  return failures;
}
