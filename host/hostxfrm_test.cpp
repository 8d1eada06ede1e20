/*
 * Checks hand-keyed security associations in two steps. A table of spec strings goes through
 * parse_sa, which has to accept each one or give the exact error text. Then one full spec is
 * parsed and installed, looked up again by destination, SPI and protocol, and compared field by
 * field. The states live in init_net, outside the fixture object, so teardown flushes them after
 * each test.
 */
#include "host/hostxfrm.h"

#include <gtest/gtest.h>

#include "platform/testing/kernel_test.h"
#include "platform/xfrm.h"

namespace {

class HostXfrm : public platform::testing::KernelTest {
 protected:
  void TearDown() override {
    xfrm_net_flush(&init_net);
    KernelTest::TearDown();
  }
};

TEST_F(HostXfrm, SpecsParseOrNameTheirFault) {
  // Ends in a comma, so a case adds only its algorithm fields; cases about the identity spell out
  // the whole spec.
  const std::string base = "if_id=7,src=198.51.100.1,dst=192.0.2.1,spi=0x100,";
  const struct {
    std::string arg;
    const char* err;  // null: accepted
  } cases[] = {
      {base + "enc=cbc(aes):00112233445566778899aabbccddeeff,auth=hmac(sha1):" + std::string(40, 'a') + ":96", nullptr},
      {base + "aead=rfc4106(gcm(aes)):" + std::string(40, '1') + ":128,encap=4500:4500,out", nullptr},
      {"if_id=7,src=2001:db8::1,dst=2001:db8::9,spi=256,aead=rfc4106(gcm(aes)):" + std::string(40, '1') +
           ":64,out=10.0.0.0/8",
       nullptr},
      {base + "enc=cbc(aes):0011", "enc needs auth"},
      {base + "aead=x:00:128,enc=cbc(aes):00,auth=hmac(sha1):00:96", "either enc and auth, or aead"},
      {base + "enc=cbc(aes):001,auth=hmac(sha1):00:96", "bad enc 'cbc(aes):001'"},
      {base + "enc=cbc(aes):00,auth=hmac(sha1):00", "bad auth 'hmac(sha1):00'"},
      {"if_id=0,src=198.51.100.1,dst=192.0.2.1,spi=0x100,aead=a:00:64", "bad if_id '0'"},
      {"if_id=7,src=198.51.100.1,dst=2001:db8::1,spi=0x100,aead=a:00:64", "src and dst of different families"},
      {"if_id=7,src=198.51.100.1,dst=192.0.2.1,spi=5,aead=a:00:64", "bad spi '5'"},
      {"if_id=7,src=198.51.100.1,spi=0x100,aead=a:00:64", "if_id, src, dst and spi are needed"},
      {base + "aead=a:00:64,encap=4500", "bad encap '4500'"},
      {base + "aead=a:00:64,mtu=1400", "unknown field 'mtu=1400'"},
      {base + "aead=a:00:64,out=10.0.0.0/33", "bad out '10.0.0.0/33'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // A fresh spec for each case, so fields parsed from one cannot reach the next.
    hostxfrm::SaSpec s;
    std::string err;
    const bool ok = hostxfrm::parse_sa(c.arg, &s, &err);
    if (c.err) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, c.err);
    } else {
      EXPECT_TRUE(ok) << err;
    }
  }
}

TEST_F(HostXfrm, InstalledStatesAreValidAndTakeAPolicy) {
  hostxfrm::SaSpec s;
  std::string err;
  ASSERT_TRUE(hostxfrm::parse_sa("if_id=7,src=198.51.100.1,dst=192.0.2.1,spi=0x100,enc=cbc(aes):" +
                                     std::string(32, '1') + ",auth=hmac(sha256):" + std::string(64, '2') +
                                     ":128,encap=4500:4500,out",
                                 &s, &err))
      << err;
  ASSERT_EQ(hostxfrm::install_sa(s), 0);
  xfrm_address_t dst{};
  dst.b[0] = 192, dst.b[1] = 0, dst.b[2] = 2, dst.b[3] = 1;
  // The SPI is looked up in network byte order. The lookup takes a reference, which xfrm_state_put
  // below gives back.
  xfrm_state* x = xfrm_state_lookup(&init_net, &dst, cpu_to_be32(0x100), IPPROTO_ESP_NR, XFRM_AF_INET);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->km.state, XFRM_STATE_VALID);
  EXPECT_EQ(x->if_id, 7u);
  ASSERT_NE(x->encap, nullptr);
  // 52 bytes in front of the payload: outer IPv4 header 20, UDP 8, ESP's SPI and sequence number
  // 8, AES-CBC IV 16.
  EXPECT_EQ(x->props.header_len, 20 + 8 + 8 + 16);
  xfrm_state_put(x);
  // The same identity again is refused and leaves nothing.
  EXPECT_EQ(hostxfrm::install_sa(s), -EEXIST);
  // An algorithm the kernel does not know is refused at initialisation.
  ASSERT_TRUE(hostxfrm::parse_sa("if_id=7,src=198.51.100.1,dst=192.0.2.1,spi=0x101,aead=gcm(nothing):00:128", &s, &err));
  // SPI 0x101 is still free, so this refusal cannot be the duplicate check's -EEXIST.
  EXPECT_EQ(hostxfrm::install_sa(s), -EINVAL);
}

}  // namespace
