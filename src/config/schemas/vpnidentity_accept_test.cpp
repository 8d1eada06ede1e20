// A VPN identity is a union: its selector decides which bytes of the 32-byte
// variant area are read from the daemon's record, and no other byte may be
// read or land in the kernel copy. The record is laid out by hand; the
// identity sits at offset 140, its variant area at 144 to 175.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "config/schemas/all.h"
#include "core/knolt_rows.h"
#include "platform/testing/kernel_test.h"
#include "platform/uaccess.h"

namespace {

using platform::UserImage;

class VpnIdentityTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    debug_gethandle("conffree");
    KernelTest::SetUp();
    ASSERT_EQ(knolt_global_config_init(), 0);
  }
  void TearDown() override {
    img.space()->clear_faults();
    KernelTest::TearDown();
  }
  UserImage img{16 * 1024};
};

TEST_F(VpnIdentityTest, OnlyTheChosenVariantIsReadAndCopied) {
  struct Case {
    u32 selector;
    u32 user_bytes;    // of the variant area the selector owns
    u32 native_bytes;  // what it fills in the kernel copy
    bool text;         // the variant is a text pointer
  } const cases[] = {
      {1, 4, 4, false},                          // ipaddr
      {2, 4, sizeof(char*), true},               // fqdn
      {3, 4, sizeof(char*), true},               // user_fqdn
      {4, 8, 8, false},                          // ipnet
      {5, 16, 16, false},                        // ip6addr
      {8, 32, 32, false},                        // ip6range
      {11, 4, sizeof(char*), true},              // key_id
      {12, 0, 0, false},                         // no variant
      {0, 0, 0, false},                          // no variant
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    UserImage::Record r = img.record(484);
    r.put32(140, c.selector);
    for (u32 off = 144 + c.user_bytes; off < 176; off++) {
      r.put8(off, 0xEE);
      img.space()->fault_at(r.addr() + off);  // never to be read
    }
    if (c.text) {
      r.ptr(144, img.text("id.example"));
    } else {
      for (u32 i = 0; i < c.user_bytes; i++) r.put8(144 + i, u8(0x10 + i));
    }
    uptr u = r.addr();
    vpnconnection* k = nullptr;
    ASSERT_EQ(config_copysinglestruct_from_user(VPNCFG_vpnconnection_struct, &u, &k), 0);
    img.space()->clear_faults();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->localid.type, s32(c.selector));
    const u8* area = reinterpret_cast<const u8*>(&k->localid) + offsetof(connipid, ip6range);
    const size_t area_size = sizeof(k->localid.ip6range);
    if (c.text) {
      ASSERT_NE(k->localid.fqdn, nullptr);
      EXPECT_STREQ(k->localid.fqdn, "id.example");
    } else {
      for (u32 i = 0; i < c.user_bytes; i++) EXPECT_EQ(area[i], u8(0x10 + i)) << i;
    }
    for (size_t i = c.native_bytes; i < area_size; i++) EXPECT_EQ(area[i], 0) << "byte " << i;
    VPNCFG_vpnconnection_free(&k);
    EXPECT_EQ(k, nullptr);
  }
}

}  // namespace
