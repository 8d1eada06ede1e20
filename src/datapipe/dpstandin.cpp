// The stand-ins' call log and per-pipe store (see dpstandin.h).
#include "datapipe/dpstandin.h"

#include <cstdio>
#include <cstring>

#include "platform/spinlock.h"

namespace {

// The ring is written from ioctl paths and read by tests; a plain spin lock
// keeps a call whole.
DEFINE_SPINLOCK(log_lock);
dp_standin_call log_ring[DP_STANDIN_LOG_SIZE];
// log_first is the slot of the oldest call and log_used the number of valid slots; log_first stays
// 0 until the ring is full.
unsigned log_first, log_used;

// Per-pipe records of every owner, in one list: stand-ins are not on packet
// paths, and a pipe has only a handful.
struct alignas(max_align_t) standin_record {
  standin_record* next;
  const datapipe* dp;
  const dp_standin_owner* owner;
};
// The owner's state begins right behind the record. The record's alignment rounds its size up, so
// the state is aligned for any ordinary type.
void* state_of(standin_record* r) { return r + 1; }
DEFINE_SPINLOCK(store_lock);
standin_record* records;

}  // namespace

void dp_standin_log(const char* op, const datapipe* dp, const char* fmt, ...) {
  // Formatted into a local before the lock is taken, so the lock covers just the copy into the
  // ring. Text beyond 223 characters is cut.
  dp_standin_call call;
  call.op = op;
  call.dp = dp;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(call.args, sizeof call.args, fmt, ap);
  va_end(ap);
  SpinLockBh guard(&log_lock);
  if (log_used < DP_STANDIN_LOG_SIZE) {
    log_ring[(log_first + log_used++) % DP_STANDIN_LOG_SIZE] = call;
  } else {
    // In a full ring the oldest slot is also the next to write: with log_first 3, slot 3 is
    // overwritten, slot 4 becomes the oldest and log_used stays 256.
    log_ring[log_first] = call;
    log_first = (log_first + 1) % DP_STANDIN_LOG_SIZE;
  }
}

unsigned dp_standin_log_count() {
  SpinLockBh guard(&log_lock);
  return log_used;
}

bool dp_standin_log_get(unsigned i, dp_standin_call* out) {
  SpinLockBh guard(&log_lock);
  if (i >= log_used) return false;
  *out = log_ring[(log_first + i) % DP_STANDIN_LOG_SIZE];
  return true;
}

void dp_standin_log_clear() {
  SpinLockBh guard(&log_lock);
  log_first = log_used = 0;
}

// Two quotes and the terminator take 3 of the 136 bytes, so at most 133 characters of the text are
// shown.
dp_standin_buf dp_standin_text(const char* text) {
  dp_standin_buf b;
  if (!text)
    snprintf(b.s, sizeof b.s, "null");
  else
    snprintf(b.s, sizeof b.s, "\"%.*s\"", int(sizeof b.s - 3), text);
  return b;
}

// Passes on just whether a secret was given, so neither its text nor its length reaches the log;
// the stars come out quoted.
dp_standin_buf dp_standin_secret(const char* secret) { return dp_standin_text(secret ? "***" : nullptr); }

dp_standin_buf dp_standin_ip4(be32 addr) {
  dp_standin_buf b;
  const u32 a = be32_to_cpu(addr);
  snprintf(b.s, sizeof b.s, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return b;
}

// Zero groups are written out, not shortened: the loopback address reads 0:0:0:0:0:0:0:1. The
// longest form has 39 characters, so n stays inside the buffer.
dp_standin_buf dp_standin_ip6(const u8* addr) {
  dp_standin_buf b;
  if (!addr) {
    snprintf(b.s, sizeof b.s, "null");
    return b;
  }
  size_t n = 0;
  for (int i = 0; i < 8; i++)
    n += snprintf(b.s + n, sizeof b.s - n, i ? ":%x" : "%x", unsigned(get_be16(addr + 2 * i)));
  return b;
}

dp_standin_buf dp_standin_hex(const void* bytes, size_t len) {
  dp_standin_buf b;
  if (!bytes) {
    snprintf(b.s, sizeof b.s, "null");
    return b;
  }
  const u8* p = static_cast<const u8*>(bytes);
  // 64 bytes make 128 digits; with the two dots and the terminator that is 131 of the 136 bytes.
  const size_t shown = len > 64 ? 64 : len;
  size_t n = 0;
  for (size_t i = 0; i < shown; i++) n += snprintf(b.s + n, sizeof b.s - n, "%02x", p[i]);
  if (shown < len) snprintf(b.s + n, sizeof b.s - n, "..");
  return b;
}

void* dp_standin_find(const datapipe* dp, const dp_standin_owner* owner) {
  SpinLockBh guard(&store_lock);
  for (standin_record* r = records; r; r = r->next)
    if (r->dp == dp && r->owner == owner) return state_of(r);
  return nullptr;
}

void* dp_standin_state(datapipe* dp, const dp_standin_owner* owner) {
  if (void* s = dp_standin_find(dp, owner)) return s;
  auto* r = static_cast<standin_record*>(dpenv_malloc0(sizeof(standin_record) + owner->size));
  if (!r) {
    dpenv_errmsg("%s: alloc failed", dp && dp->name ? dp->name : "datapipe");
    return nullptr;
  }
  r->dp = dp;
  r->owner = owner;
  SpinLockBh guard(&store_lock);
  r->next = records;
  records = r;
  return state_of(r);
}

// Moves the pipe's records to a private list under the lock, then runs the release hooks and frees
// outside it, so a hook may use the store itself. New records go to the front of the store and the
// move reverses them, so the oldest is released first.
void dp_standin_release(datapipe* dp) {
  standin_record* mine = nullptr;
  {
    SpinLockBh guard(&store_lock);
    // link points at the pointer that leads to r, so the first record is unlinked like the others;
    // after an unlink it stays put, as it already leads to the next one.
    for (standin_record** link = &records; *link;) {
      standin_record* r = *link;
      if (r->dp == dp) {
        *link = r->next;
        r->next = mine;
        mine = r;
      } else {
        link = &r->next;
      }
    }
  }
  while (mine) {
    standin_record* r = mine;
    mine = r->next;
    if (r->owner->release) r->owner->release(state_of(r));
    dpenv_free(r);
  }
}

// The new copy is made before the old one is freed, so text may point into the old copy. At most
// maxlen characters are kept, plus a terminator.
int dp_standin_setstr(char** slot, const char* text, size_t maxlen) {
  char* copy = nullptr;
  if (text) {
    const size_t n = strnlen(text, maxlen);
    copy = static_cast<char*>(dpenv_malloc(n + 1));
    if (!copy) return -1;
    memcpy(copy, text, n);
    copy[n] = 0;
  }
  dpenv_free(*slot);
  *slot = copy;
  return 0;
}

int dp_standin_setmem(void** slot, const void* bytes, size_t len) {
  void* copy = nullptr;
  if (bytes && len) {
    copy = dpenv_malloc(len);
    if (!copy) return -1;
    memcpy(copy, bytes, len);
  }
  dpenv_free(*slot);
  *slot = copy;
  return 0;
}

// A null pipe counts as having neither module. A fmt that uses just the name is fine, as surplus
// arguments to a format are ignored.
bool dp_standin_has(datapipe* dp, const char* fmt, const char* op, const char* module, const char* module2) {
  if (dp && (dp_module_get(dp, module) || (module2 && dp_module_get(dp, module2)))) return true;
  if (fmt) {
    const char* name = dp && dp->name ? dp->name : "datapipe";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    dpenv_errmsg(fmt, name, op);
#pragma GCC diagnostic pop
  }
  return false;
}
