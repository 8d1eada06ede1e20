// What the operations of subsystems not built yet keep while they stand in
// for their modules: one call log of every setter, registration and query
// they take (dpstandin_log.h), and one per-pipe store of what each owner
// component keeps for its getters, released with the pipe.
#pragma once

#include <cstddef>

#include "datapipe/datapipe.h"
#include "datapipe/dpstandin_log.h"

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
