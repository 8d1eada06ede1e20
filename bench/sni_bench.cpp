// The server-name reader on real clients' ClientHellos (openssl, gnutls-cli,
// curl as captured, and a TLS 1.3 ClientHello in the form of RFC 8448's),
// fed whole, beside a straightforward one-pass reader of the same buffer in
// the same run: a bounds-checked walk over the record's spans to the
// server_name's host_name (no state kept, no copy), and the same walk
// keeping the name as the reader must, copied into an object of a cache of
// the same size and given back (OnePassName: the reader's work, no more, no
// less). NameBlock is the object's round trip alone, the hosted allocator's
// share of both. Also the reader fed one byte per call (ns per byte), and HTTP
// requests of 400 to 800 bytes through the request reader on one session:
// after the session's first line its line buffer is kept, so a request
// allocates only the strings it keeps (URL, Host, Referer, each replacing
// the one before) and its question; any other allocation, the line buffer
// made again, or a block left behind, fails the run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "datapipe/dpenv_standalone.h"
#include "platform/slab.h"
#include "urlfilter/clienthello_fixtures.h"
#include "urlfilter/http_filter_int.h"
#include "urlfilter/http_parser.h"
#include "urlfilter/https_sni.h"

namespace {

const bool started = (dpstandalone::start(dpstandalone::quiet), https_sni_names_create() == 0);

// The one-pass reader: the host_name's bytes, or null.
__attribute__((noinline)) const u8* one_pass_sni(const u8* p, u32 len, u32* name_len) {
  struct Span {
    const u8* p;
    u32 n;
    bool take(u32 k, const u8** out) {
      if (n < k) return false;
      *out = p;
      p += k;
      n -= k;
      return true;
    }
    bool u8v(u32* v) {
      const u8* q;
      if (!take(1, &q)) return false;
      *v = q[0];
      return true;
    }
    bool u16v(u32* v) {
      const u8* q;
      if (!take(2, &q)) return false;
      *v = u32(q[0] << 8 | q[1]);
      return true;
    }
    bool sub(u32 k, Span* s) {
      const u8* q;
      if (!take(k, &q)) return false;
      *s = {q, k};
      return true;
    }
  };
  Span all{p, len}, rec, hs, exts;
  const u8* q;
  u32 v, n;
  if (!all.u8v(&v) || v != 22 || !all.take(2, &q) || !all.u16v(&n) || !all.sub(n, &rec)) return nullptr;
  if (!rec.u8v(&v) || v != 1 || !rec.take(3, &q)) return nullptr;
  n = u32(q[0]) << 16 | u32(q[1]) << 8 | q[2];
  if (!rec.sub(n, &hs) || !hs.take(2 + 32, &q)) return nullptr;
  if (!hs.u8v(&n) || !hs.take(n, &q) || !hs.u16v(&n) || !hs.take(n, &q) || !hs.u8v(&n) || !hs.take(n, &q))
    return nullptr;
  if (!hs.u16v(&n) || !hs.sub(n, &exts)) return nullptr;
  while (exts.n) {
    u32 type;
    Span e, list;
    if (!exts.u16v(&type) || !exts.u16v(&n) || !exts.sub(n, &e)) return nullptr;
    if (type != 0) continue;
    if (!e.u16v(&n) || !e.sub(n, &list)) return nullptr;
    while (list.n) {
      if (!list.u8v(&type) || !list.u16v(&n) || !list.take(n, &q)) return nullptr;
      if (type == 0) {
        *name_len = n;
        return q;
      }
    }
  }
  return nullptr;
}

void BM_OnePass(benchmark::State& state) {
  if (!started) abort();
  const sni_fixtures::Hello& h = sni_fixtures::kHellos[state.range(0)];
  state.SetLabel(h.client);
  for (auto _ : state) {
    u32 n = 0;
    const u8* name = one_pass_sni(h.bytes, h.len, &n);
    benchmark::DoNotOptimize(name);
    if (!name || n != strlen(h.name)) state.SkipWithError("no name");
  }
}

kmem_cache* name_cache() {
  static kmem_cache* const names = kmem_cache_create("bench_sni_name", SNI_NAME_MAX + 1, 0, 0, nullptr);
  return names;
}

void BM_OnePassName(benchmark::State& state) {
  if (!started) abort();
  const sni_fixtures::Hello& h = sni_fixtures::kHellos[state.range(0)];
  state.SetLabel(h.client);
  kmem_cache* const names = name_cache();
  for (auto _ : state) {
    u32 n = 0;
    const u8* name = one_pass_sni(h.bytes, h.len, &n);
    char* kept = name ? static_cast<char*>(env_cache_alloc(names)) : nullptr;
    if (!kept) {
      state.SkipWithError("no name");
      break;
    }
    memcpy(kept, name, n);
    kept[n] = 0;
    benchmark::DoNotOptimize(kept);
    env_cache_free(names, kept);
  }
}

// One reader's state, reset for each hello (its name freed).
void BM_SniWhole(benchmark::State& state) {
  const sni_fixtures::Hello& h = sni_fixtures::kHellos[state.range(0)];
  state.SetLabel(h.client);
  https_sni_parser_state* st = https_sni_parser_state_create();
  for (auto _ : state) {
    const int r = https_sni_parse(st, h.bytes, h.len);
    benchmark::DoNotOptimize(r);
    if (r != SNI_FOUND) state.SkipWithError("no name");
    https_sni_parser_state_reset(st);
  }
  https_sni_parser_state_destroy(st);
}

// What the name's object costs on its own (an object of a cache of the
// same size, from the hosted allocator), for the split of the reader's time.
void BM_NameBlock(benchmark::State& state) {
  kmem_cache* const names = name_cache();
  for (auto _ : state) {
    void* p = env_cache_alloc(names);
    benchmark::DoNotOptimize(p);
    env_cache_free(names, p);
  }
}

void BM_SniBytewise(benchmark::State& state) {
  const sni_fixtures::Hello& h = sni_fixtures::kHellos[state.range(0)];
  state.SetLabel(h.client);
  https_sni_parser_state* st = https_sni_parser_state_create();
  u64 bytes = 0;
  for (auto _ : state) {
    int r = 0;
    u32 i = 0;
    while (r == 0 && i < h.len) r = https_sni_parse(st, h.bytes + i++, 1);
    bytes += i;
    if (r != SNI_FOUND) state.SkipWithError("no name");
    https_sni_parser_state_reset(st);
  }
  https_sni_parser_state_destroy(st);
  state.counters["ns_per_byte"] =
      benchmark::Counter(double(bytes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Requests of 400 to 800 bytes, each its own segment, on one session.
std::vector<std::string> requests() {
  std::vector<std::string> out;
  for (int i = 0; i < 8; i++) {
    std::string r = "GET /path/" + std::to_string(i) + "/index.html?q=" + std::string(20 + 30 * i, 'q') +
                    " HTTP/1.1\r\nHost: www" + std::to_string(i) + ".Example.com\r\n" +
                    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
                    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                    "Accept-Language: en-GB,en;q=0.5\r\nAccept-Encoding: gzip, deflate\r\n"
                    "Referer: http://www.example.com/start/" +
                    std::string(6 * i, 'r') + "\r\nConnection: keep-alive\r\nCookie: session=" +
                    std::string(60, 'c') + "\r\nUpgrade-Insecure-Requests: 1\r\n\r\n";
    out.push_back(r);
  }
  return out;
}

void BM_HttpRequest(benchmark::State& state) {
  if (http_filter_global_init() != 0) {
    state.SkipWithError("no filter");
    return;
  }
  http_filter* f = http_filter_init(nullptr, 0);
  const std::vector<std::string> reqs = requests();
  for (const std::string& r : reqs) {
    if (r.size() < 400 || r.size() > 800) {
      state.SkipWithError(("a request of " + std::to_string(r.size()) + " bytes").c_str());
      return;
    }
  }
  http_session_key k{};
  big_lock();
  http_session* s = http_session_new(f, &k, HashTable_CalcIndex(f->sessions, &k), 1);
  unlock_my_big_lock();
  if (!s) {
    state.SkipWithError("no session");
    return;
  }
  // The session's first line: its line buffer is made here.
  big_lock();
  HTTP_Parser(f, s, reinterpret_cast<const u8*>(reqs[0].data()), u32(reqs[0].size()));
  unlock_my_big_lock();
  char* const line = s->line;
  const size_t live = platform::alloc_live_count();
  const u64 total = platform::alloc_total_count();
  u64 n = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& r = reqs[n % reqs.size()];
    big_lock();
    // No reader of the device: the question fails and the request passes,
    // so the next one is read from its start as on a new connection.
    s->query_state = HTTP_QUERY_NONE;
    s->skip_bytes = 0;
    s->parse_state = HTTP_PS_REQUEST;
    HTTP_Parser(f, s, reinterpret_cast<const u8*>(r.data()), u32(r.size()));
    unlock_my_big_lock();
    bytes += r.size();
    n++;
  }
  // URL, Host and Referer per request, and the question's event, query
  // record and its table node (freed again as the question fails); nothing
  // else, nothing left.
  const u64 per_request = n ? (platform::alloc_total_count() - total) / n : 0;
  state.counters["allocs_per_request"] = double(per_request);
  state.counters["bytes_per_request"] = double(bytes) / double(n ? n : 1);
  if (s->line != line) state.SkipWithError("the line buffer was made again");
  if (platform::alloc_live_count() != live) state.SkipWithError("a request left a block behind");
  if (per_request > 6)
    state.SkipWithError(("a request allocated " + std::to_string(per_request) + " blocks").c_str());
  big_lock();
  delete_http_session(f, s);
  unlock_my_big_lock();
  http_filter_exit(f);
  http_filter_global_exit();
}

}  // namespace

BENCHMARK(BM_OnePass)->DenseRange(0, 3)->Name("OnePass");
BENCHMARK(BM_OnePassName)->DenseRange(0, 3)->Name("OnePassName");
BENCHMARK(BM_SniWhole)->DenseRange(0, 3)->Name("SniWhole");
BENCHMARK(BM_NameBlock)->Name("NameBlock");
BENCHMARK(BM_SniBytewise)->DenseRange(0, 3)->Name("SniBytewise");
BENCHMARK(BM_HttpRequest)->Name("HttpRequest");
BENCHMARK_MAIN();
