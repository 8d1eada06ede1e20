// The HTTP request reader over hostile streams cut at fuzzed positions:
// nothing is read outside a segment, every string it keeps fits in a line,
// its counts stay in range, and a session's end leaves nothing behind.
//
// Input: [user flags][cuts][cuts x 2 bytes: segment lengths][stream...].
// The stream is fed in segments of the given lengths (the rest as one last
// segment), each from its own exact-size block. The filter's device is
// open, so questions go out; each input ends with its session gone and the
// device flushed.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "datapipe/dpenv_standalone.h"
#include "urlfilter/http_filter_int.h"
#include "urlfilter/http_parser.h"

namespace {

struct World {
  http_filter* f = nullptr;
  file fl{};
};

World* world() {
  static World* w = [] {
    dpstandalone::start(dpstandalone::quiet);
    auto* n = new World;
    if (http_filter_global_init() != 0) __builtin_trap();
    n->f = http_filter_init(nullptr, 0);
    if (!n->f || url_dev_fops()->open(nullptr, &n->fl) != 0) __builtin_trap();
    return n;
  }();
  return w;
}

void check_string(const char* s) {
  if (s && strlen(s) > HTTP_LINE_MAX) __builtin_trap();
}

void check(const http_session* s) {
  if (s->line_len < 0 || s->line_len > HTTP_LINE_MAX) __builtin_trap();
  if (s->parse_state > HTTP_PS_CHUNK_TRAILER || s->query_state > HTTP_QUERY_PASSING) __builtin_trap();
  if (s->parse_pos >= HTTP_LINE_BUF) __builtin_trap();
  check_string(s->host);
  check_string(s->url);
  check_string(s->referer);
  if (s->host) {
    if (!*s->host) __builtin_trap();
    for (const char* p = s->host; *p; p++)
      if (*p >= 'A' && *p <= 'Z') __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World* w = world();
  if (size < 2) return 0;
  const u32 user_flags = data[0];
  const size_t cuts = data[1] % 17;
  size_t i = 2;
  if (size < i + 2 * cuts) return 0;
  const u8* lens = data + i;
  i += 2 * cuts;
  const u32 allocs = env_allocs_now();
  http_session_key k{};
  k.client_port = 1;
  big_lock();
  http_session* s = http_session_new(w->f, &k, HashTable_CalcIndex(w->f->sessions, &k), user_flags);
  if (s) {
    for (size_t c = 0; c <= cuts && i <= size; c++) {
      size_t n = size - i;
      if (c < cuts) {
        const size_t want = size_t(lens[2 * c]) << 8 | lens[2 * c + 1];
        if (want < n) n = want;
      }
      u8* seg = new u8[n ? n : 1];
      memcpy(seg, data + i, n);
      HTTP_Parser(w->f, s, seg, u32(n));
      delete[] seg;
      i += n;
      check(s);
    }
    delete_http_session(w->f, s);
  }
  unlock_my_big_lock();
  url_dev_flush();
  if (env_allocs_now() != allocs || g_session_count != 0) __builtin_trap();
  return 0;
}
