/*
 * Keeps a small table of users, each an address with a key and a profile, and answers the module's
 * lookups from it. add_user() fills the table first; register_with_module() then hands over the
 * callback, and does nothing while the table is empty. A packet's source address leads to a key,
 * and the key leads to the profile.
 */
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
  u8 family;     // 4 or 6
  u8 addr[16];   // as on the wire: IPv4 in the first four bytes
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
  // Base 0 also takes 0x.. as hex and a leading 0 as octal, so "010" is 8.
  const unsigned long x = strtoul(s.c_str(), &end, 0);
  if (errno || *end || x > 0xFFFFFFFFul) return false;
  *v = u32(x);
  return true;
}

u32 lookup(u16 key, u32* flags, u32* second) {
  // No URL filtering and no second answer slot in the hosted runs.
  *flags = 0;
  *second = 0;
  // Key 0 means no user, which is why add_user() refuses it. If two entries share a key, the first
  // one added wins.
  if (key == 0) return 0;
  for (unsigned i = 0; i < g_count; i++)
    if (g_users[i].key == key) return g_users[i].profile;
  return 0;
}

}  // namespace

bool add_user(const std::string& arg, std::string* err) {
  const size_t eq = arg.find('=');
  // Searched for only from the "=" on, since an IPv6 address has colons of its own: in
  // "2001:db8::2=5:7" the key is 5 and the profile 7.
  const size_t colon = arg.find(':', eq == std::string::npos ? 0 : eq);
  User u{};
  u32 key = 0, profile = 0;
  const std::string addr = eq == std::string::npos ? std::string() : arg.substr(0, eq);
  if (inet_pton(AF_INET, addr.c_str(), u.addr) == 1)
    u.family = 4;
  else if (inet_pton(AF_INET6, addr.c_str(), u.addr) == 1)
    u.family = 6;
  if (!u.family || colon == std::string::npos || !parse_u32(arg.substr(eq + 1, colon - eq - 1), &key) || key == 0 ||
      key > 0xFFFF || !parse_u32(arg.substr(colon + 1), &profile)) {
    *err = "bad user '" + arg + "' (ADDR=KEY:PROFILE, key 1..65535)";
    return false;
  }
  if (g_count == kMaxUsers) {
    *err = "more than " + std::to_string(kMaxUsers) + " users";
    return false;
  }
  u.key = u16(key);
  u.profile = profile;
  g_users[g_count++] = u;
  return true;
}

u16 key_of_packet(const u8* p, size_t n) {
  if (g_count == 0 || n < 1) return 0;
  const u8 family = p[0] >> 4;
  const u8* src = nullptr;
  size_t len = 0;
  // The source address is at offset 12 in an IPv4 header and at 8 in an IPv6 one; shorter packets
  // get key 0.
  if (family == 4 && n >= 20) src = p + 12, len = 4;
  if (family == 6 && n >= 40) src = p + 8, len = 16;
  if (!src) return 0;
  for (unsigned i = 0; i < g_count; i++)
    if (g_users[i].family == family && !memcmp(g_users[i].addr, src, len)) return g_users[i].key;
  return 0;
}

void register_with_module() {
  if (g_count == 0) return;
  knolt_userman_fn table[KNOLT_USERMAN_SLOTS] = {};
  // The cast hides the signature from the compiler, so lookup() must keep the one the module calls
  // this slot with.
  table[USERMAN_LOOKUP] = reinterpret_cast<knolt_userman_fn>(&lookup);
  knolt_userman_register(table);
}

void unregister_from_module() {
  if (g_count) knolt_userman_register(nullptr);
}

}  // namespace knoltuserman
