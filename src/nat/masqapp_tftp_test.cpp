// The TFTP gateway: the server's replies from its transfer port reach the
// LAN client through the request's entry; other UDP entries, and the
// entries of a LAN server behind a forward, keep their remote port.
#include "nat/masqapp_tftp.h"

#include "nat/masqapp.h"
#include "nat/masqapp_testing.h"

namespace nattest {
namespace {

using dptest::Bytes;

class TftpGw : public GwTest {};

TEST_F(TftpGw, RepliesFromATransferPortReachTheClient) {
  const struct {
    u16 dport;
    bool bound;
  } cases[] = {{69, true}, {53, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dport);
    const Bytes req = through(false, dptest::ipv4(gw::kH, gw::kR, 17, dptest::udp(40000, c.dport, 20)));
    ASSERT_FALSE(req.empty());
    const u16 mport = get_be16(&req[20]);
    ipmasqentry* e = ipmasq_out_get(mod, 17, kHost, 40000, kRemote, c.dport);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(ipmasq_app_name(e), c.bound ? "tftp" : nullptr);
    EXPECT_EQ(e->remote_port, c.bound ? 0 : c.dport);
    ipmasq_put(e);
    // The first data block comes from port 50000.
    const Bytes data = through(true, dptest::ipv4(gw::kR, be32_to_cpu(kMasq), 17, dptest::udp(50000, mport, 516)));
    EXPECT_EQ(!data.empty(), c.bound);
    if (!data.empty()) {
      EXPECT_EQ(get_be32(&data[16]), gw::kH);
      EXPECT_EQ(get_be16(&data[22]), 40000);
      EXPECT_EQ(get_be16(&data[20]), 50000);
      const Bytes ack = through(false, dptest::ipv4(gw::kH, gw::kR, 17, dptest::udp(40000, 50000, 4)));
      ASSERT_FALSE(ack.empty());
      EXPECT_EQ(get_be16(&ack[20]), mport);  // the same entry carries the transfer
    }
    flush();
  }
}

TEST_F(TftpGw, AForwardedServerKeepsItsPeersPort) {
  ipmasqentry* e = ipmasq_new(mod, 17, kHost, 69, kRemote, 3333, kMasq, 6969,
                              IPMASQ_F_INBOUND | IPMASQ_F_FIXED_MASQPORT, nullptr);
  ASSERT_NE(e, nullptr);
  ipmasq_app_choose(e);
  EXPECT_STREQ(ipmasq_app_name(e), "tftp");
  EXPECT_EQ(e->remote_port, 3333);
  ipmasq_put(e);
}

}  // namespace
}  // namespace nattest
