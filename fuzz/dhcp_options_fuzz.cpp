// The DHCPv4 option codec and the DHCP matches over hostile messages.
//
// The input (cut to 1500 bytes) is a BOOTP/DHCP message, held in a block
// of exactly its size so that any read past it is caught. It is parsed,
// every vendor lookup is run over the options found, a fixed set of
// header and option matches is tested, and the table is freed; the
// input is also parsed as one bare option area. The environment's
// allocator is the C library's, so LeakSanitizer sees every block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ipv4/dhcpmatch.h"
#include "ipv4/dhcpoptions.h"

namespace {

void* fz_malloc(size_t n) { return malloc(n); }
void fz_free(void* p) { free(p); }
__attribute__((format(printf, 1, 2))) void fz_err(const char*, ...) {}
const dhcp_env env = {"fuzz", fz_malloc, fz_free, fz_err};

void check_table(const dhcp_parsed_options& t) {
  for (const dhcp_parsed_option& e : t.opt)
    if (e.val && e.val[e.len] != 0) __builtin_trap();
  if (t.opt[0].val || t.opt[255].val) __builtin_trap();
}

// Lookups over a copy of exactly the value's size.
void lookups(const dhcp_parsed_options& t) {
  if (const dhcp_parsed_option& o = t.opt[43]; o.val) {
    u8* v = o.val;
    u32 n = dhcp_find_43_option(&env, &v, o.len, 1);
    if (n && v == o.val) __builtin_trap();
    if (n) env.free(v);
  }
  if (const dhcp_parsed_option& o = t.opt[124]; o.val && o.len) {
    u8* copy = static_cast<u8*>(malloc(o.len));
    memcpy(copy, o.val, o.len);
    u8* v = copy;
    u32 n = dhcp_find_124_option(&v, o.len, o.len >= 4 ? get_be32(copy) : 3561);
    if (n && (v < copy || v + n > copy + o.len)) __builtin_trap();
    free(copy);
  }
  if (const dhcp_parsed_option& o = t.opt[125]; o.val) {
    for (u32 ent : {3561u, 4491u, o.len >= 4 ? get_be32(o.val) : 0u}) {
      for (u8 sub : {1, 2, 25}) {
        u8* v = o.val;
        u32 n = dhcp_find_125_option(&env, &v, o.len, ent, sub);
        if (n) env.free(v);
        if (char* s = dhcp_extract_125_string(&env, &o, ent, sub)) env.free(s);
      }
    }
  }
}

const char* const kMatches[] = {
    "60 eRouter*", "61 00:11:*", "54 192.168.*", "12 *", "43 *", "125/3561/2 *", "125/0xde9/25 ?*",
    "124/3561/0 usp", "124/4491/0 *", "82 *", "55 *", "250 *",
};

void matches(const u8* msg, u32 len, const dhcp_parsed_options& t) {
  dhcppacketmatch m;
  const char* end;
  for (int f = 0; f < DHCP_HDR_NFIELDS; f++) {
    m = {0, u8(f), 0, "*"};
    dhcp_packet_matches(&env, msg, len, &t, &m);
    m.pattern = "0*";
    dhcp_packet_matches(&env, msg, len, &t, &m);
  }
  for (const char* text : kMatches) {
    int rc = parse_dhcpoptionmatch(text, &end, &m);
    if (rc < 0) __builtin_trap();
    char pattern[32];
    memcpy(pattern, m.pattern, size_t(rc));
    pattern[rc] = 0;
    m.pattern = pattern;
    dhcp_packet_matches(&env, msg, len, &t, &m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1500) size = 1500;
  u8* msg = static_cast<u8*>(malloc(size ? size : 1));
  if (size) memcpy(msg, data, size);
  dhcp_parsed_options t;
  int rc = dhcp_parse_options(&env, msg, u32(size), &t);
  check_table(t);
  if (rc == 0) {
    lookups(t);
    matches(msg, u32(size), t);
  }
  dhcp_free_options(&env, &t);
  for (const dhcp_parsed_option& e : t.opt)
    if (e.val || e.len) __builtin_trap();
  dhcp_parse_option_buffer(&env, msg, u32(size), &t);
  check_table(t);
  dhcp_free_options(&env, &t);
  free(msg);
  return 0;
}
