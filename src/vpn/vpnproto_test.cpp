#include "vpn/vpnproto.h"

#include <gtest/gtest.h>

namespace {

TEST(Vpnproto, CodeTexts) {
  struct {
    u32 code;
    const char* proto;
    const char* tunnel;
  } const cases[] = {
      {0, "undefined", "splittunnel"},
      {1, "ipsec", "fulltunnel-client-only"},
      {2, "wireguard", "fulltunnel-client-only-killswitch"},
      {3, "vpnproto-invalid", "fulltunnel"},
      {4, "vpnproto-invalid", "fulltunnel-killswitch"},
      {5, "vpnproto-invalid", "vpntunneltype-invalid"},
      {0xFFFFFFFF, "vpnproto-invalid", "vpntunneltype-invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(datapipe_vpnproto2str(c.code), c.proto) << c.code;
    EXPECT_STREQ(datapipe_vpntunneltype2str(c.code), c.tunnel) << c.code;
  }
}

}  // namespace
