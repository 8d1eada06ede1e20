// Kernel random bytes: a seedable generator, so tests can script what the
// module draws.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/types.h"

void get_random_bytes(void* buf, int nbytes);
u32 prandom_u32();
u32 get_random_u32();

namespace platform {
void random_seed(u64 seed);
// Every draw is answered by `fn` (filling the buffer) until cleared.
void random_script(std::function<void(void*, size_t)> fn);
void random_unscript();
}  // namespace platform
