// The loadable module as the platform knows it: device and /proc owners
// name it. The hosted system has one module.
//
// Every open file of a device the module owns holds a reference on it, so
// the module cannot be unloaded while a file is open: its exit (and with it
// the unregistering of its devices) never runs under an open file.
#pragma once

#include <atomic>

struct module {
  const char* name;
  std::atomic<int> refcnt{0};
  std::atomic<bool> going{false};
};

extern struct module __this_module;
#define THIS_MODULE (&__this_module)

// False while the module is being unloaded. A null module is always there.
bool try_module_get(module* m);
void module_put(module* m);
int module_refcount(const module* m);

namespace platform {
// Unloads as the kernel's module removal does: -EBUSY and nothing done
// while references are held; else runs `exit` (no new reference can be
// taken meanwhile) and returns 0.
int delete_module(module* m, void (*exit)());
}  // namespace platform
