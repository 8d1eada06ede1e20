/*
 * Checks the code-to-text lookups with the valid codes, the first ones past each table and the
 * largest u32. A second group, on the kernel test fixture, counts the types in a linked list of
 * connections and follows the kept IPv6 DNS server list through set, failed set and exit.
 */
#include "vpn/vpnproto.h"

#include <gtest/gtest.h>

namespace {

TEST(Vpnproto, CodeTexts) {
  struct {
    u32 code;
    const char* proto;
    const char* tunnel;
    const char* excluded;
  } const cases[] = {
      {0, "undefined", "splittunnel", "Not set"},
      {1, "ipsec", "fulltunnel-client-only", "VoIP"},
      {2, "wireguard", "fulltunnel-client-only-killswitch", "Error"},
      {3, "vpnproto-invalid", "fulltunnel", "Error"},
      {4, "vpnproto-invalid", "fulltunnel-killswitch", "Error"},
      {5, "vpnproto-invalid", "vpntunneltype-invalid", "Error"},
      {0xFFFFFFFF, "vpnproto-invalid", "vpntunneltype-invalid", "Error"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(datapipe_vpnproto2str(c.code), c.proto) << c.code;
    EXPECT_STREQ(datapipe_vpntunneltype2str(c.code), c.tunnel) << c.code;
    EXPECT_STREQ(datapipe_excludeprotocol2str(c.code), c.excluded) << c.code;
  }
}

}  // namespace

#include "config/schemas/vpncfg.h"
#include "platform/slab.h"
#include "platform/testing/kernel_test.h"
#include "support/stringlist.h"
#include "vpn/ipsecassoc.h"

namespace {

class IpsecassocLists : public platform::testing::KernelTest {};

TEST_F(IpsecassocLists, CountsConnectionTypesAndKeepsTheV6ServersWithoutACopy) {
  vpnconnection c[5] = {};
  const s32 types[5] = {1, 4, 3, 0, 5};
  for (int i = 0; i < 5; i++) {
    c[i].conn_type = types[i];
    c[i].next = i < 4 ? &c[i + 1] : nullptr;
  }
  // Start values that are neither result: the function must overwrite them, not add to them. Of
  // the five connections three are counted, so two of the types belong to neither count.
  u32 ipsec = 9, wg = 9;
  ipsecassoc_connections_count_types(c, &ipsec, &wg);
  EXPECT_EQ(ipsec, 2u);
  EXPECT_EQ(wg, 1u);

  IP6ADDRLIST* list = nullptr;
  const u8 a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
  ASSERT_EQ(ip6addrlist_append_ip6addr(&list, a), 0);
  ipsecassoc_set_dnsservers_v6(list);
  ASSERT_NE(ipsecassoc_dnsservers_v6(), nullptr);
  EXPECT_NE(ipsecassoc_dnsservers_v6(), list);  // a copy
  expect_error_log("malloc(");
  {
    // Allocations fail inside this scope, so the copy can't be made; the setter must then leave
    // the earlier list in place rather than drop it first.
    platform::AllocFailScope fail;
    ipsecassoc_set_dnsservers_v6(list);
  }
  ASSERT_NE(ipsecassoc_dnsservers_v6(), nullptr);  // the old one kept
  EXPECT_EQ(ipsecassoc_dnsservers_v6()->ip6addr[15], 0x53);
  // An empty list is no copy either.
  ipsecassoc_set_dnsservers_v6(nullptr);
  ASSERT_NE(ipsecassoc_dnsservers_v6(), nullptr);
  EXPECT_EQ(ipsecassoc_dnsservers_v6()->ip6addr[15], 0x53);
  ipsecassoc_exit();
  EXPECT_EQ(ipsecassoc_dnsservers_v6(), nullptr);
  // The setter took a copy, so the list built here still belongs to the test and is freed apart
  // from the one the exit released.
  ip6addrlist_free(&list);
}

}  // namespace
