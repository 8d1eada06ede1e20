#include "platform/errno_name.h"

#include "platform/errno.h"

namespace platform {

namespace {

struct ErrnoName {
  int err;
  const char* name;
};

// One row for each number platform/errno.h defines, generated from its
// #define lines at configure time, so that the list lives in one place.
#define KNOLT_ERRNO(name) {name, #name},
constexpr ErrnoName kNames[] = {
#include "errno_names.inc"
};
#undef KNOLT_ERRNO

}  // namespace

const char* errno_name(int err) {
  for (const auto& n : kNames)
    if (n.err == err) return n.name;
  return nullptr;
}

}  // namespace platform
