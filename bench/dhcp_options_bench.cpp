// The DHCPv4 option codec: parsing a typical ACK (about 20 options) and a
// message with a 1200-byte options area full of repeated codes, and
// building the client's DISCOVER options. Each runs beside a plain
// reference in the same run doing the same work through the same
// environment: for parsing a TLV walk that copies each value into an
// allocated, NUL-terminated block kept in a code table (a repeat replaces
// the earlier block), then frees the table; for building a loop that
// encodes the same records in list order into working memory taken from
// the environment and copies them behind the cookie (the codec's order by
// priority and its budget are what it leaves out). Allocations per operation are
// reported as counters ("allocs").
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "ipv4/dhcpoptions.h"
#include "platform/slab.h"
#include "platform/types.h"
#include "support/stringlist.h"

namespace {

using Bytes = std::vector<u8>;

u64 g_allocs = 0;
void* b_malloc(size_t n) {
  g_allocs++;
  return malloc(n);
}
void b_free(void* p) { free(p); }
__attribute__((format(printf, 1, 2))) void b_err(const char*, ...) {}
const dhcp_env env = {"bench", b_malloc, b_free, b_err};

Bytes message_with(const Bytes& opts) {
  Bytes m(DHCP_OPTIONS_OFFSET + opts.size(), 0);  // sized once: g++ -O2 misreads a growing one
  m[0] = 2;
  m[1] = 1;
  m[2] = 6;
  memcpy(&m[DHCP_COOKIE_OFFSET], DHCP_COOKIE, 4);
  if (!opts.empty()) memcpy(&m[DHCP_OPTIONS_OFFSET], opts.data(), opts.size());
  return m;
}

void opt(Bytes& b, u8 code, std::initializer_list<u8> v) {
  b.push_back(code);
  b.push_back(u8(v.size()));
  b.insert(b.end(), v);
}
void opt(Bytes& b, u8 code, const char* s) {
  b.push_back(code);
  b.push_back(u8(strlen(s)));
  b.insert(b.end(), s, s + strlen(s));
}

Bytes typical_ack() {
  Bytes o;
  opt(o, 53, {5});
  opt(o, 54, {192, 168, 1, 1});
  opt(o, 51, {0, 0, 0x0E, 0x10});
  opt(o, 58, {0, 0, 0x07, 0x08});
  opt(o, 59, {0, 0, 0x0C, 0x4E});
  opt(o, 1, {255, 255, 255, 0});
  opt(o, 3, {192, 168, 1, 1});
  opt(o, 6, {192, 168, 1, 1, 8, 8, 8, 8});
  opt(o, 15, "example.net");
  opt(o, 28, {192, 168, 1, 255});
  opt(o, 42, {192, 168, 1, 1});
  opt(o, 26, {0x05, 0xDC});
  opt(o, 2, {0, 0, 0x0E, 0x10});
  opt(o, 12, "knolt-router");
  opt(o, 121, {8, 10, 192, 168, 1, 1, 0, 192, 168, 1, 1});
  opt(o, 249, {8, 10, 192, 168, 1, 1});
  opt(o, 43, {1, 3, 'a', 'c', 's', 2, 4, 'h', 't', 't', 'p'});
  opt(o, 125, {0, 0, 0x0D, 0xE9, 5, 1, 3, 'a', 'b', 'c'});
  opt(o, 212, {8, 32, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1});
  opt(o, 44, {192, 168, 1, 1});
  o.push_back(255);
  return message_with(o);
}

Bytes repeats_1200() {
  Bytes o;
  const u8 codes[] = {55, 43, 125, 60, 12, 15, 77, 82};
  for (int i = 0; o.size() + 22 <= 1200; i++) {
    u8 code = codes[i % 8];
    o.push_back(code);
    o.push_back(20);
    for (int j = 0; j < 20; j++) o.push_back(u8('a' + (i + j) % 26));
  }
  while (o.size() < 1199) o.push_back(0);
  o.push_back(255);
  return message_with(o);
}

// The reference parse: the same table, one fresh block per occurrence.
int plain_parse(const u8* msg, u32 len, dhcp_parsed_options* t) {
  memset(t, 0, sizeof *t);
  if (len < DHCP_OPTIONS_OFFSET || memcmp(msg + DHCP_COOKIE_OFFSET, DHCP_COOKIE, 4) != 0) return -1;
  const u8* p = msg + DHCP_OPTIONS_OFFSET;
  const u8* end = msg + len;
  while (p < end && *p != 255) {
    if (*p == 0) {
      p++;
      continue;
    }
    if (end - p < 2 || end - p - 2 < p[1]) return -1;
    u8 code = p[0];
    u32 l = p[1];
    u8* v = static_cast<u8*>(env.malloc(l + 1));
    if (!v) return -1;
    memcpy(v, p + 2, l);
    v[l] = 0;
    if (t->opt[code].val) env.free(t->opt[code].val);
    t->opt[code].val = v;
    t->opt[code].len = l;
    p += 2 + l;
  }
  return 0;
}

void plain_free(dhcp_parsed_options* t) {
  for (dhcp_parsed_option& e : t->opt) {
    if (e.val) env.free(e.val);
    e.val = nullptr;
    e.len = 0;
  }
}

template <bool kOurs>
void parse_bench(benchmark::State& state, const Bytes& m) {
  dhcp_parsed_options t;
  u64 a0 = g_allocs;
  for (auto _ : state) {
    int rc = kOurs ? dhcp_parse_options(&env, m.data(), u32(m.size()), &t) : plain_parse(m.data(), u32(m.size()), &t);
    if (rc) std::abort();
    benchmark::DoNotOptimize(t.opt[53].val);
    if (kOurs)
      dhcp_free_options(&env, &t);
    else
      plain_free(&t);
  }
  state.counters["allocs"] = benchmark::Counter(double(g_allocs - a0) / double(state.iterations()));
}

void BM_ParseAck(benchmark::State& s) { parse_bench<true>(s, typical_ack()); }
void BM_ParseAckPlain(benchmark::State& s) { parse_bench<false>(s, typical_ack()); }
void BM_ParseRepeats1200(benchmark::State& s) { parse_bench<true>(s, repeats_1200()); }
void BM_ParseRepeats1200Plain(benchmark::State& s) { parse_bench<false>(s, repeats_1200()); }

// The client's DISCOVER records, in the order it links them.
struct Discover {
  dhcpoptions* head = nullptr;
  Discover() {
    config_varinit(DHCPOPTIONS_struct, nullptr);
    dhcpoptions** t = &head;
    auto add = [&](int code) {
      *t = DHCPOPTIONS_dhcpoptions_alloc();
      (*t)->optionnr = code;
      dhcpoptions* r = *t;
      t = &r->next;
      return r;
    };
    add(53)->message_type = 1;
    b_tab** id = &add(61)->client_id;
    for (u8 v : {1, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55}) {
      *id = DHCPOPTIONS_b_tab_alloc();
      (*id)->val = v;
      id = &(*id)->next;
    }
    add(57)->max_dhcp_msg_size = 1500;
    add(12)->host_name = strdup_k("knolt-router");
    add(60)->vendor_class_id = strdup_k("dslforum.org");
    b_tab** pr = &add(55)->paramter_req_list;
    for (u8 v : {1, 3, 6, 12, 15, 28, 33, 42, 43, 51, 54, 58, 59, 121, 125, 212, 249}) {
      *pr = DHCPOPTIONS_b_tab_alloc();
      (*pr)->val = v;
      pr = &(*pr)->next;
    }
    vendor_specific* vs = DHCPOPTIONS_vendor_specific_alloc();
    vs->enterprise = 3561;
    generic_option** g = &vs->suboptions;
    for (auto [sub, text] : {std::pair<u8, const char*>{1, "0024D4"}, {2, "SERIAL123456"}, {3, "Router"}}) {
      *g = DHCPOPTIONS_generic_option_alloc();
      (*g)->suboption = sub;
      memblock_set(&(*g)->data, text, u32(strlen(text)));
      g = &(*g)->next;
    }
    add(125)->vendor_options = vs;
  }
  ~Discover() { DHCPOPTIONS_dhcpoptions_free(&head); }
  static char* strdup_k(const char* s) { return kstrdup(s, GFP_KERNEL); }
};

// The reference build: each record encoded in list order into working
// memory from the environment, then copied behind the cookie.
u32 plain_build(u8* msg, const dhcpoptions* l) {
  u8* work = static_cast<u8*>(env.malloc(DHCP_CONS_WORKBUF_SIZE));
  if (!work) return 0;
  u8* p = work;
  for (; l; l = l->next) {
    u8* start = p;
    *p++ = u8(l->optionnr);
    p++;
    switch (l->optionnr) {
      case 53: *p++ = l->message_type; break;
      case 57: *p++ = u8(l->max_dhcp_msg_size >> 8), *p++ = u8(l->max_dhcp_msg_size); break;
      case 12:
      case 60: {
        size_t n = strlen(l->host_name);
        memcpy(p, l->host_name, n);
        p += n;
        break;
      }
      case 55:
      case 61:
        for (const b_tab* b = l->client_id; b; b = b->next) *p++ = b->val;
        break;
      case 125:
        for (const vendor_specific* v = l->vendor_options; v; v = v->next) {
          put_be32(p, v->enterprise);
          u8* len = p + 4;
          p += 5;
          for (const generic_option* g = v->suboptions; g; g = g->next) {
            *p++ = g->suboption;
            *p++ = u8(g->data->len);
            memcpy(p, g->data->data, g->data->len);
            p += g->data->len;
          }
          *len = u8(p - len - 1);
        }
        break;
    }
    start[1] = u8(p - start - 2);
  }
  u32 n = u32(p - work);
  memcpy(msg + DHCP_COOKIE_OFFSET, DHCP_COOKIE, 4);
  memcpy(msg + DHCP_OPTIONS_OFFSET, work, n);
  msg[DHCP_OPTIONS_OFFSET + n] = 255;
  env.free(work);
  return DHCP_OPTIONS_OFFSET + n + 1;
}

template <bool kOurs>
void build_bench(benchmark::State& state) {
  Discover d;
  Bytes msg(DHCP_CONS_MAX_LEN);
  u64 a0 = g_allocs;
  u32 want = dhcp_cons_options(&env, msg.data(), d.head, 0);
  if (plain_build(msg.data(), d.head) != want) std::abort();
  a0 = g_allocs;
  for (auto _ : state) {
    u32 n = kOurs ? dhcp_cons_options(&env, msg.data(), d.head, 0) : plain_build(msg.data(), d.head);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.counters["allocs"] = benchmark::Counter(double(g_allocs - a0) / double(state.iterations()));
}

void BM_BuildDiscover(benchmark::State& s) { build_bench<true>(s); }
void BM_BuildDiscoverPlain(benchmark::State& s) { build_bench<false>(s); }

}  // namespace

BENCHMARK(BM_ParseAck);
BENCHMARK(BM_ParseAckPlain);
BENCHMARK(BM_ParseRepeats1200);
BENCHMARK(BM_ParseRepeats1200Plain);
BENCHMARK(BM_BuildDiscover);
BENCHMARK(BM_BuildDiscoverPlain);
BENCHMARK_MAIN();
