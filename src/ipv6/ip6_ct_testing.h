// A pipe with the IPv6 firewall for the table's and the module's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "datapipe/datapipe_testing.h"
#include "ipv6/ip6_ct.h"
#include "platform/testing/kernel_test.h"
#include "support/ctimer.h"

namespace ip6cttest {

// Gives a test one raw IP pipe with the ip6_ct module attached and short ways to make, look up and
// count its connections. Hosts are plain numbers that lan and wan turn into addresses; conn leaves
// a connection to its timer, while out_get returns one held, which the test has to put.
struct Addr {
  u8 b[16];
};
// fd00::<host> on the LAN, 2001:db8::<host> on the WAN.
inline Addr lan(u32 host) {
  Addr a{{0xfd, 0}};
  // The host fills the last four bytes in network order: 0x10002 gives fd00::1:2.
  put_be32(a.b + 12, host);
  return a;
}
inline Addr wan(u32 host) {
  Addr a{{0x20, 0x01, 0x0d, 0xb8}};
  put_be32(a.b + 12, host);
  return a;
}

class Ip6CtTest : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    dp = pipe(DP_PKTTYPE_RAWIP, 0, {"ip6_ct"});
    ASSERT_NE(dp, nullptr);
    mod = dp_module_get(dp, "ip6_ct");
    ASSERT_NE(mod, nullptr);
    ctx = static_cast<ip6_ct_ctx*>(mod->ctx);
  }
  void TearDown() override {
    // The view directory goes before the pipe its files belong to; a test that destroyed the pipe
    // itself sets dp to null.
    if (root) cprocfs_delete_dir(root);
    root = nullptr;
    if (dp) dp_destroy(dp);
    dp = nullptr;
    DpTest::TearDown();
  }
  // A connection as the packet paths leave it: armed, the creator's use given back.
  ct_extern* conn(u8 proto, u32 lanhost, u16 lport, u32 wanhost, u16 rport, s32 secs = 300, u32 flags = 0) {
    const Addr l = lan(lanhost), r = wan(wanhost);
    ct_extern* e = ct_extern_new_simple(mod, proto, l.b, lport, r.b, rport, flags);
    if (!e) return nullptr;
    // Armed before the put: the timer's use then keeps the connection, which the put would
    // otherwise free.
    ct_extern_set_expire(e, secs);
    ct_extern_put(e);
    return e;
  }
  ct_extern* out_get(u8 proto, u32 lanhost, u16 lport, u32 wanhost, u16 rport, u32 mask = 0) {
    const Addr l = lan(lanhost), r = wan(wanhost);
    return ct_extern_out_get(mod, proto, l.b, lport, r.b, rport, mask, nullptr);
  }
  std::string show(const char* file) {
    if (!root) {
      root = cprocfs_create_root_dir("ip6ctt");
      dp_cprocfs_attach_dir(dp, root);
    }
    std::string out;
    const std::string path = std::string("ip6ctt/datapipe/ip6_ct/") + file;
    // Tells a missing file from an empty one.
    if (platform::procfs_read(path.c_str(), &out) != 0) return "(no file)";
    return out;
  }
  // Connections already off the table but still held are counted too.
  int externs() { return atomic_read(&ctx->extern_count); }
  int interns() { return atomic_read(&ctx->intern_count); }

  cprocfs_dir* root = nullptr;
  datapipe* dp = nullptr;
  dpmod* mod = nullptr;
  ip6_ct_ctx* ctx = nullptr;
};

}  // namespace ip6cttest
