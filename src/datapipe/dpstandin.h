// What the operations of subsystems not built yet keep while they stand in
// for their modules: one call log of every setter, registration and query
// they take (operation, pipe, arguments as text), and one per-pipe store of
// what each owner component keeps for its getters, released with the pipe.
//
// The log is a fixed ring in static memory: it never allocates and keeps the
// latest DP_STANDIN_LOG_SIZE calls, so a long-running module stays bounded.
// Tests read it and clear it.
#pragma once

#include <cstddef>

#include "datapipe/datapipe.h"

#define DP_STANDIN_LOG_SIZE 256
#define DP_STANDIN_ARGS_LEN 224

struct dp_standin_call {
  const char* op;      // the operation's name (static text)
  const datapipe* dp;  // the pipe, or null for operations without one
  char args[DP_STANDIN_ARGS_LEN];  // arguments by value, texts quoted, tables in hex
};

void dp_standin_log(const char* op, const datapipe* dp, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Calls in the log, oldest first; at most DP_STANDIN_LOG_SIZE.
unsigned dp_standin_log_count();
// A copy of call i (0 = oldest kept); false past the end.
bool dp_standin_log_get(unsigned i, dp_standin_call* out);
void dp_standin_log_clear();

// Renderings for the log, each in a buffer that lives until the end of the
// full expression: a quoted text or "null"; an IPv4 address in dotted form;
// an IPv6 address (16 bytes) as eight hex groups or "null"; bytes in hex
// (at most 64 shown, then "..").
struct dp_standin_buf {
  char s[136];
};
dp_standin_buf dp_standin_text(const char* text);
dp_standin_buf dp_standin_ip4(be32 addr);
dp_standin_buf dp_standin_ip6(const u8* addr);
dp_standin_buf dp_standin_hex(const void* bytes, size_t len);
#define DP_STANDIN_TXT(t) dp_standin_text(t).s
#define DP_STANDIN_IP4(a) dp_standin_ip4(a).s
#define DP_STANDIN_IP6(a) dp_standin_ip6(a).s
#define DP_STANDIN_HEX(b, n) dp_standin_hex((b), (n)).s

// An owner component's state on one pipe: `size` bytes, zeroed when made;
// `release` frees what the state owns (copies), before the record goes.
struct dp_standin_owner {
  const char* name;
  size_t size;
  void (*release)(void* state);
};
// The owner's state on the pipe, made when missing (null when memory is
// short, with "%s: alloc failed" logged for the pipe).
void* dp_standin_state(datapipe* dp, const dp_standin_owner* owner);
// The owner's state on the pipe, or null when it never stored anything.
void* dp_standin_find(const datapipe* dp, const dp_standin_owner* owner);
// Releases every owner's state of the pipe; the pipe's destruction calls it.
void dp_standin_release(datapipe* dp);

template <typename T>
T* dp_standin_state(datapipe* dp, const dp_standin_owner* owner) {
  return static_cast<T*>(dp_standin_state(dp, owner));
}
template <typename T>
T* dp_standin_find(const datapipe* dp, const dp_standin_owner* owner) {
  return static_cast<T*>(dp_standin_find(dp, owner));
}

// Replaces the copy in *slot by a copy of text (null clears); the old copy is
// freed. 0, or -1 when memory is short (the old copy is then kept).
int dp_standin_setstr(char** slot, const char* text, size_t maxlen = 4096);
// Replaces the copy in *slot by a copy of len bytes (null or 0 clears).
int dp_standin_setmem(void** slot, const void* bytes, size_t len);

// True when the pipe holds one of the named modules (the second may be
// null); otherwise, when fmt is given, logs it as an environment error with
// the pipe name (and then op) as its arguments.
bool dp_standin_has(datapipe* dp, const char* fmt, const char* op, const char* module, const char* module2 = nullptr);

// A callback kept as function and argument; stand-ins do not call them.
struct dp_standin_cb {
  void (*func)();
  void* arg;
};
template <typename F>
void dp_standin_setcb(dp_standin_cb* cb, F func, void* arg) {
  cb->func = reinterpret_cast<void (*)()>(func);
  cb->arg = arg;
}
