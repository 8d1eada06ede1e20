// Hostile verdict writes and reads on the URL filter's device, between
// questions that come and go.
//
// One filter instance and the open device are set up once. Each input is
// a list of records [op][len][len bytes]: op % 5 picks
//   0 the bytes written as one verdict record (any size; handles chosen by
//     the bytes, in flight or not);
//   1 a read with a buffer of body[0] * 4 bytes (from a buffer that ends
//     at the mapped segment's end when body[1] is odd, so that a copy past
//     it faults);
//   2 a new question of a session whose Host is the bytes;
//   3 the session of question body[0] ends (its events withdrawn);
//   4 the device's queue flushed.
// Every input ends with its sessions gone and the device flushed, and
// must leave no block of the filter behind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "datapipe/dpenv_standalone.h"
#include "platform/uaccess.h"
#include "urlfilter/http_filter_int.h"

namespace {

constexpr u32 kBuf = 0x10000, kBufSize = 0x1000;

struct World {
  http_filter* f = nullptr;
  file fl{};
  platform::UserSpace us;
};

World* world() {
  static World* w = [] {
    dpstandalone::start(dpstandalone::quiet);
    auto* n = new World;
    if (http_filter_global_init() != 0) __builtin_trap();
    n->f = http_filter_init(nullptr, 0);
    if (!n->f || url_dev_fops()->open(nullptr, &n->fl) != 0) __builtin_trap();
    n->us.map(kBuf, kBufSize);
    return n;
  }();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World* w = world();
  platform::UserSpaceScope scope(&w->us);
  const u32 allocs = env_allocs_now();
  std::vector<http_session*> sessions;
  u16 port = 1;
  size_t i = 0;
  while (i + 2 <= size) {
    const u8 op = data[i], len = data[i + 1];
    i += 2;
    const size_t n = len <= size - i ? len : size - i;
    const u8* body = data + i;
    i += n;
    switch (op % 5) {
      case 0:
        w->us.poke(to_uptr(kBuf), body, u32(n));
        (void)url_dev_fops()->write(&w->fl, to_uptr(kBuf), n, nullptr);
        break;
      case 1: {
        const u32 count = n ? u32(body[0]) * 4 : 52;
        const u32 at = n > 1 && (body[1] & 1) ? kBuf + kBufSize - (count < kBufSize ? count / 2 : 0) : kBuf;
        w->fl.f_flags = O_NONBLOCK;
        const long r = long(url_dev_fops()->read(&w->fl, to_uptr(at), count, nullptr));
        if (r > long(count)) __builtin_trap();
        break;
      }
      case 2: {
        http_session_key k{};
        k.client_port = port++;
        big_lock();
        http_session* s = http_session_new(w->f, &k, HashTable_CalcIndex(w->f->sessions, &k), op);
        if (s) {
          s->host = static_cast<char*>(env_malloc0(n + 1));
          if (s->host) memcpy(s->host, body, n);
          s->url = (op & 0x10) ? env_strdup("http://h/p") : nullptr;
          s->http_version = s8(op >> 5);
          (void)do_an_url_query_to_usermode(w->f, s);
          sessions.push_back(s);
        }
        unlock_my_big_lock();
        break;
      }
      case 3:
        if (n && !sessions.empty()) {
          const size_t at = body[0] % sessions.size();
          big_lock();
          delete_http_session(w->f, sessions[at]);
          unlock_my_big_lock();
          sessions.erase(sessions.begin() + long(at));
        }
        break;
      case 4:
        url_dev_flush();
        break;
    }
  }
  big_lock();
  for (http_session* s : sessions) delete_http_session(w->f, s);
  unlock_my_big_lock();
  url_dev_flush();
  if (env_allocs_now() != allocs || g_session_count != 0) __builtin_trap();
  return 0;
}
