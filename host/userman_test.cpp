// knoltd's user-manager stand-in: its --user arguments, the keys it puts on
// LAN packets and the lookup it registers with the module.
#include "host/userman.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/knolt_services.h"
#include "nat/ipfw_user.h"

namespace {

// An IPv4 header of LEN bytes (at least 20) from SRC.
std::string ipv4_from(const char* src, size_t len = 20) {
  std::string p(len, '\0');
  p[0] = 0x45;
  unsigned a, b, c, d;
  sscanf(src, "%u.%u.%u.%u", &a, &b, &c, &d);
  p[12] = char(a), p[13] = char(b), p[14] = char(c), p[15] = char(d);
  return p;
}
u16 key_of(const std::string& p) { return knoltuserman::key_of_packet(reinterpret_cast<const u8*>(p.data()), p.size()); }

TEST(KnoltdUserman, UsersKeysAndTheRegisteredLookup) {
  struct Case {
    const char* arg;
    bool ok;
  };
  const Case cases[] = {
      {"192.168.178.20=7:0x10001", true}, {"192.168.178.21=65535:1", true},
      {"192.168.178.22=0:5", false},      {"192.168.178.22=65536:5", false},
      {"192.168.178.300=5:5", false},     {"192.168.178.22=5", false},
      {"192.168.178.22=5:x", false},      {"=5:5", false},
      {"192.168.178.22=:5", false},
      {"2001:db8:7900:10::2=8:0x20002", true}, {"2001:db8::zz=8:1", false},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(knoltuserman::add_user(c.arg, &err), c.ok) << c.arg;
    EXPECT_EQ(err.empty(), c.ok) << c.arg << ": " << err;
  }
  EXPECT_EQ(key_of(ipv4_from("192.168.178.20")), 7);
  EXPECT_EQ(key_of(ipv4_from("192.168.178.21", 40)), 65535);
  EXPECT_EQ(key_of(ipv4_from("192.168.178.22")), 0);
  EXPECT_EQ(key_of(ipv4_from("192.168.178.20", 20).substr(0, 19)), 0);
  std::string v6 = ipv4_from("192.168.178.20", 40);
  v6[0] = 0x60;
  EXPECT_EQ(key_of(v6), 0);  // an IPv6 header: its source is not the IPv4 one
  const u8 six[16] = {0x20, 0x01, 0x0d, 0xb8, 0x79, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 2};
  memcpy(&v6[8], six, 16);
  EXPECT_EQ(key_of(v6), 8);
  EXPECT_EQ(key_of(v6.substr(0, 39)), 0);
  v6[0] = 0x45;  // the same bytes as IPv4
  EXPECT_EQ(key_of(v6), 0);

  knoltuserman::register_with_module();
  auto fn = knolt_userman_slot<userman_lookup_fn>(knolt_userman_callbacks(), USERMAN_LOOKUP);
  ASSERT_NE(fn, nullptr);
  u32 flags = 9, second = 9;
  EXPECT_EQ(fn(7, &flags, &second), 0x10001u);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(fn(65535, &flags, &second), 1u);
  EXPECT_EQ(fn(8, &flags, &second), 0x20002u);
  EXPECT_EQ(fn(9, &flags, &second), 0u);
  EXPECT_EQ(fn(0, &flags, &second), 0u);
  knoltuserman::unregister_from_module();
  EXPECT_EQ(knolt_userman_slot<userman_lookup_fn>(knolt_userman_callbacks(), USERMAN_LOOKUP), nullptr);

  // The table holds 16: the 4th to 16th fit, a 17th does not.
  std::string err;
  for (int i = 0; i < 13; i++) EXPECT_TRUE(knoltuserman::add_user("192.0.2." + std::to_string(i) + "=3:3", &err)) << err;
  EXPECT_FALSE(knoltuserman::add_user("192.0.2.99=3:3", &err));
}

}  // namespace
