// The configuration copy over hostile user images.
//
// The input is mapped as one user segment; its first bytes are the top
// record, and every pointer word in it may lead anywhere: into the input,
// back to a record already copied, or to unmapped memory. Each image is
// copied as a configuration record and as a list of union records, then
// compared with itself, printed and released; nothing may stay allocated.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "config/config.h"
#include "config/testing/tst_schema.h"
#include "platform/slab.h"
#include "platform/uaccess.h"

namespace {

constexpr u32 kBase = 0x00010000;

int sink(void*, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return n;
}

template <typename T>
void copy_and_release(const cnf_struct_desc* d, uptr u, bool single) {
  T* k = nullptr;
  int r = single ? config_copysinglestruct_from_user(d, &u, &k)
                 : config_copystruct_from_user(d, &u, &k);
  if (r != 0 && r != -1 && r != -2) __builtin_trap();
  if (r == 0 && config_cmpstruct(d, k, k) != 0) __builtin_trap();
  if (r == 0) config_printstruct(d, k, sink, nullptr);
  if constexpr (std::is_same_v<T, tst::tst_config>) {
    if (k) {
      config_freestruct(tst::TST_tst_inner_struct, &k->private_);
      kfree(k->secret);
      k->secret = nullptr;
    }
  }
  config_freestruct(d, &k);
  if (k) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    debug_gethandle("conffree");
    tst::resolve();
    return true;
  }();
  (void)once;
  if (size == 0 || size > 65536) return 0;
  platform::UserSpace* us = platform::default_user_space();
  us->clear();
  if (!us->map(kBase, static_cast<u32>(size))) return 0;
  us->poke(uptr{kBase}, data, static_cast<u32>(size));
  size_t live = platform::alloc_live_count();
  copy_and_release<tst::tst_config>(tst::TST_tst_config_struct, uptr{kBase}, false);
  copy_and_release<tst::tst_addr>(tst::TST_tst_addr_struct, uptr{kBase}, false);
  copy_and_release<tst::tst_item>(tst::TST_tst_item_struct, uptr{kBase}, true);
  if (platform::alloc_live_count() != live) __builtin_trap();
  us->clear();
  return 0;
}
