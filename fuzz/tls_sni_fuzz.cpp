// The TLS server-name reader over hostile bytes: the input fed whole, one
// byte per call and cut at a chosen position must give the same result and
// name, read nothing outside the bytes given and keep nothing behind.
//
// Input: [mode][cut][bytes...]: mode bit 0 starts at the handshake message
// (as for QUIC CRYPTO data); cut picks where the third run splits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "datapipe/dpenv_standalone.h"
#include "urlfilter/http_filter_int.h"
#include "urlfilter/https_sni.h"

namespace {

struct Run {
  int result;
  std::vector<char> name;
};

// Each piece from its own exact-size block, so a read past it is caught.
int feed(https_sni_parser_state* st, const u8* p, size_t n) {
  u8* copy = new u8[n ? n : 1];
  if (n) memcpy(copy, p, n);
  const int r = https_sni_parse(st, copy, u32(n));
  delete[] copy;
  return r;
}

Run finish(https_sni_parser_state* st, int r) {
  Run out{r, {}};
  if (const char* n = https_sni_parser_get_sni(st)) {
    const size_t len = strlen(n);
    // A name may hold a NUL of its own: only its bound is checked.
    if (r != SNI_FOUND || len > SNI_NAME_MAX) __builtin_trap();
    out.name.assign(n, n + len);
  } else if (r == SNI_FOUND) {
    __builtin_trap();
  }
  https_sni_parser_state_destroy(st);
  return out;
}

https_sni_parser_state* fresh(bool hs) {
  https_sni_parser_state* st = https_sni_parser_state_create();
  if (!st) __builtin_trap();
  if (hs) https_sni_parser_state_set_handshake(st);
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (dpstandalone::start(dpstandalone::quiet), https_sni_names_create() == 0);
  if (!started) __builtin_trap();
  if (size < 2) return 0;
  const bool hs = data[0] & 1;
  const u8* in = data + 2;
  const size_t n = size - 2;
  const u32 allocs = env_allocs_now();

  https_sni_parser_state* st = fresh(hs);
  const Run whole = finish(st, feed(st, in, n));

  st = fresh(hs);
  int r = 0;
  for (size_t i = 0; i < n && r == 0; i++) r = feed(st, in + i, 1);
  const Run bytewise = finish(st, r);

  st = fresh(hs);
  const size_t cut = n ? data[1] % (n + 1) : 0;
  r = feed(st, in, cut);
  if (r == 0) r = feed(st, in + cut, n - cut);
  const Run split = finish(st, r);

  if (whole.result != bytewise.result || whole.name != bytewise.name) __builtin_trap();
  if (whole.result != split.result || whole.name != split.name) __builtin_trap();
  if (env_allocs_now() != allocs) __builtin_trap();
  return 0;
}
