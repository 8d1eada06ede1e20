#include "platform/module.h"

#include "platform/errno.h"
#include "platform/printk.h"

// "struct": a declaration that starts with the word module is a C++20 module
// declaration to clang.
struct module __this_module = {"knoltmod"};

bool try_module_get(module* m) {
  if (!m) return true;
  m->refcnt.fetch_add(1);
  if (m->going.load()) {
    module_put(m);
    return false;
  }
  return true;
}

void module_put(module* m) {
  if (m && m->refcnt.fetch_sub(1) <= 0) panic("module_put: %s has no reference to drop\n", m->name);
}

int module_refcount(const module* m) { return m ? m->refcnt.load() : 0; }

namespace platform {

int delete_module(module* m, void (*exit)()) {
  m->going.store(true);
  // A get that raced with the flag has either been counted here or will
  // see the flag and back out.
  if (m->refcnt.load() > 0) {
    m->going.store(false);
    return -EBUSY;
  }
  if (exit) exit();
  m->going.store(false);
  return 0;
}

}  // namespace platform
