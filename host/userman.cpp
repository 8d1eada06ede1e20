#include "host/userman.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/knolt_services.h"
#include "nat/ipfw_user.h"

namespace knoltuserman {
namespace {

struct User {
  u32 addr;  // host order
  u16 key;
  u32 profile;
};
// Filled before the module loads, read-only while it runs.
User g_users[kMaxUsers];
unsigned g_count = 0;

bool parse_u32(const std::string& s, u32* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long x = strtoul(s.c_str(), &end, 0);
  if (errno || *end || x > 0xFFFFFFFFul) return false;
  *v = u32(x);
  return true;
}

u32 lookup(u16 key, u32* flags, u32* second) {
  // No URL filtering and no second answer slot in the hosted runs.
  *flags = 0;
  *second = 0;
  if (key == 0) return 0;
  for (unsigned i = 0; i < g_count; i++)
    if (g_users[i].key == key) return g_users[i].profile;
  return 0;
}

}  // namespace

bool add_user(const std::string& arg, std::string* err) {
  const size_t eq = arg.find('=');
  const size_t colon = arg.find(':', eq == std::string::npos ? 0 : eq);
  in_addr a;
  u32 key = 0, profile = 0;
  if (eq == std::string::npos || colon == std::string::npos ||
      inet_pton(AF_INET, arg.substr(0, eq).c_str(), &a) != 1 ||
      !parse_u32(arg.substr(eq + 1, colon - eq - 1), &key) || key == 0 || key > 0xFFFF ||
      !parse_u32(arg.substr(colon + 1), &profile)) {
    *err = "bad user '" + arg + "' (ADDR=KEY:PROFILE, key 1..65535)";
    return false;
  }
  if (g_count == kMaxUsers) {
    *err = "more than " + std::to_string(kMaxUsers) + " users";
    return false;
  }
  g_users[g_count++] = {ntohl(a.s_addr), u16(key), profile};
  return true;
}

u16 key_of_packet(const u8* p, size_t n) {
  if (g_count == 0 || n < 20 || (p[0] >> 4) != 4) return 0;
  const u32 src = u32(p[12]) << 24 | u32(p[13]) << 16 | u32(p[14]) << 8 | p[15];
  for (unsigned i = 0; i < g_count; i++)
    if (g_users[i].addr == src) return g_users[i].key;
  return 0;
}

void register_with_module() {
  if (g_count == 0) return;
  knolt_userman_fn table[KNOLT_USERMAN_SLOTS] = {};
  table[USERMAN_LOOKUP] = reinterpret_cast<knolt_userman_fn>(&lookup);
  knolt_userman_register(table);
}

void unregister_from_module() {
  if (g_count) knolt_userman_register(nullptr);
}

}  // namespace knoltuserman
