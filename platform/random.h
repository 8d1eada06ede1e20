// Kernel random bytes: a seedable generator, so tests can script what the
// module draws. The same seed gives the same bytes on every host and on the
// target (the generator's words are laid out least significant byte first).
#pragma once

#include <cstddef>
#include <functional>

#include "platform/types.h"

void get_random_bytes(void* buf, int nbytes);
u32 prandom_u32();
u32 get_random_u32();

namespace platform {
// Restarts the generator; the test fixture seeds it with 0 before each test.
void random_seed(u64 seed);
// Every draw is answered by `fn` (filling the buffer) until cleared.
void random_script(std::function<void(void*, size_t)> fn);
// Queues bytes that the next draws return, in order, before the script or
// the generator answer again (a draw larger than what is queued takes the
// rest from them).
void random_push(const void* bytes, size_t len);
// Clears the script and the queued bytes.
void random_unscript();
}  // namespace platform
