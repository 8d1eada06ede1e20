// Hidden IPv6 interface addresses: one entry per interface name, cleared by
// name, all forgotten at once, looked up and counted by address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lan/guestflt.h"
#include "platform/slab.h"
#include "platform/testing/kernel_test.h"

namespace {

class GuestfltHidden6 : public platform::testing::KernelTest {
 protected:
  void TearDown() override {
    guestflt_hide_ipv6_interface_address_clrall();
    KernelTest::TearDown();
  }
  static std::vector<std::string> entries() {
    std::vector<std::string> out;
    guestflt_hidden6_walk(
        [](const guestflt_hidden6* e, void* arg) {
          static_cast<std::vector<std::string>*>(arg)->push_back(std::string(e->ifname) + ":" +
                                                                 std::to_string(e->addr[15]) + ":" +
                                                                 std::to_string(e->drops));
        },
        &out);
    return out;
  }
};

struct Addr {
  u8 b[16] = {0x20, 0x01, 0x0d, 0xb8};
  explicit Addr(u8 last) { b[15] = last; }
};

TEST_F(GuestfltHidden6, SetOncePerNameClearAndLookup) {
  const Addr a1(1), a2(2), a3(3);
  EXPECT_EQ(guestflt_hide_ipv6_interface_address_set("wan0", a1.b), 0);
  EXPECT_EQ(guestflt_hide_ipv6_interface_address_set("wan1", a2.b), 0);
  EXPECT_EQ(hide_ipv6_address(a1.b), 1);
  // The same name again: the address is replaced, the count kept.
  EXPECT_EQ(guestflt_hide_ipv6_interface_address_set("wan0", a3.b), 0);
  EXPECT_EQ(entries(), (std::vector<std::string>{"wan0:3:1", "wan1:2:0"}));
  EXPECT_EQ(hide_ipv6_address(a1.b), 0);
  EXPECT_EQ(hide_ipv6_address(a3.b), 1);
  // A name that only begins like another is another name.
  EXPECT_EQ(guestflt_hide_ipv6_interface_address_clr("wan", a3.b), -1);
  EXPECT_EQ(guestflt_hide_ipv6_interface_address_clr("wan0", a1.b), 0);  // address not compared
  EXPECT_EQ(guestflt_hide_ipv6_interface_address_clr("wan0", a3.b), -1);
  EXPECT_EQ(entries(), (std::vector<std::string>{"wan1:2:0"}));
  // Names are cut at 103 characters.
  const std::string longname(120, 'x');
  EXPECT_EQ(guestflt_hide_ipv6_interface_address_set(longname.c_str(), a1.b), 0);
  EXPECT_EQ(guestflt_hide_ipv6_interface_address_set(longname.substr(0, 103).c_str(), a2.b), 0);
  EXPECT_EQ(entries().size(), 2u);
  guestflt_hide_ipv6_interface_address_clrall();
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(hide_ipv6_address(a2.b), 0);

  expect_error_log("malloc(");
  platform::alloc_fail_nth(1);
  EXPECT_EQ(guestflt_hide_ipv6_interface_address_set("wan0", a1.b), -1);
  platform::alloc_fail_nth(0);
  EXPECT_TRUE(entries().empty());
}

}  // namespace
