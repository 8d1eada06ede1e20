// Kernel random bytes. Unseeded (knoltd, and every process until a test
// seeds it) they are a ChaCha20 stream keyed from the host's getrandom(),
// different on every start. A test may seed a repeatable generator instead
// or script what the module draws. The same seed gives the same bytes on
// every host and on the target (the generator's words are laid out least
// significant byte first).
#pragma once

#include <cstddef>
#include <functional>

#include "platform/types.h"

void get_random_bytes(void* buf, int nbytes);
u32 prandom_u32();
u32 get_random_u32();

namespace platform {
// Switches to the repeatable generator, restarted from `seed`; the kernel
// test fixture seeds 0 before each test. Nothing but tests calls it.
void random_seed(u64 seed);
// Back to the host-keyed stream, with a fresh key.
void random_unseed();
// The ChaCha20 block function (20 rounds; 64-bit counter, zero nonce): the
// 64 bytes of keystream block `ctr` under the eight key words.
void chacha20_block(const u32 key[8], u64 ctr, u8 out[64]);
// Every draw is answered by `fn` (filling the buffer) until cleared.
void random_script(std::function<void(void*, size_t)> fn);
// Queues bytes that the next draws return, in order, before the script or
// the generator answer again (a draw larger than what is queued takes the
// rest from them).
void random_push(const void* bytes, size_t len);
// Clears the script and the queued bytes.
void random_unscript();
}  // namespace platform
