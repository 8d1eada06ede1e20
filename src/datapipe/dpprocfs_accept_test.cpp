// The whole IPv4 block of a pipe's "global" file, with every optional line
// present, byte for byte.
#include <gtest/gtest.h>

#include "datapipe/datapipe_testing.h"
#include "platform/procfs.h"

using namespace dptest;

namespace {

// Returns 0 for whatever address it is given. The tests only need some function to be registered,
// because that alone turns the "IP badguy func" line to "set".
int no_badguy(datapipe*, void*, be32) { return 0; }

class DpGlobalAcceptTest : public DpTest {
 protected:
  // The proc root must exist before the pipe's files can be attached under it. An ASSERT that
  // fails here leaves dp or root null, which is why TearDown tests dp first.
  void SetUp() override {
    DpTest::SetUp();
    root = cprocfs_create_root_dir("dpg");
    ASSERT_NE(root, nullptr);
    dp = pipe(DP_PKTTYPE_RAWIP, DP_SEC_FIREWALL, {});
    ASSERT_NE(dp, nullptr);
    dp_cprocfs_attach_dir(dp, root);
  }
  void TearDown() override {
    // The pipe goes before the root directory, since its files were attached under that root.
    if (dp) dp_destroy(dp);
    cprocfs_delete_dir(root);
    DpTest::TearDown();
  }
  // Reads through a fixed path, so it shows the fixture's pipe under "dpg". A failed read is
  // reported with EXPECT, because ASSERT cannot be used in a function that returns a value.
  std::string global() {
    std::string out;
    EXPECT_EQ(platform::procfs_read("dpg/datapipe/datapipe/global", &out), 0);
    return out;
  }

  cprocfs_dir* root = nullptr;
  datapipe* dp = nullptr;
};

TEST_F(DpGlobalAcceptTest, Ipv4BlockWithEveryOptionalLine) {
  // In the MTU setters that take two values the receive side comes first. The smallest value wins
  // on each side: receive min(1400, 1300) = 1300, send min(1500, 1450, 1440, 1420) = 1420. The
  // expected MSS lines lie 40 below the first and 60 below the second.
  dp_set_mtu(dp, 1400, 1500);
  dp_set_wantmtu(dp, 1300, 1450);
  dp_set_l0mtu(dp, 1440);
  dp_set_dslite_mtu(dp, 1420);
  dp_set_snd_ipaddr(dp, cpu_to_be32(0xC0000209));  // becomes the last send address
  dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00));
  dp_set_ipaddr(dp, cpu_to_be32(0x0A000001), cpu_to_be32(0xC000020A));
  // This address is expected twice, as "IP masq" and as "IPSEC snd", while "IPSEC rcv" repeats the
  // receive address.
  dp_set_masqaddr(dp, cpu_to_be32(0xC6336407));
  dp_set_internal_ipaddr(dp, cpu_to_be32(0x0A000002));
  dp_set_gateway(dp, cpu_to_be32(0xC0000201));
  dp_set_is_ipaddr_a_badguy_func(dp, no_badguy, nullptr);

  const std::string block =
      "IPv4 Mode           : normal\n"
      "IPv4 State          : disconnected\n"
      "IP rx drop          : no\n"
      "IP tx reject        : no\n"
      "IP rcv MTU (mtu)    : 1400\n"
      "IP rcv MTU (want)   : 1300\n"
      "IP rcv MTU (use)    : 1300\n"
      "IP rcv MSS          : 1260\n"
      "IP snd MTU (mtu)    : 1500\n"
      "IP snd MTU (want)   : 1450\n"
      "IP snd MTU (l0)     : 1440\n"
      "IP snd MTU (ds-lite): 1420\n"
      "IP snd MTU (used)   : 1420\n"
      "IP snd MSS          : 1360\n"
      "IP rcv              : 10.0.0.1\n"
      "IP snd              : 192.0.2.10\n"
      "IP masq             : 198.51.100.7\n"
      "IP lastsnd          : 192.0.2.9\n"
      "IP internal         : 10.0.0.2\n"
      "IPSEC snd           : 198.51.100.7\n"
      "IPSEC rcv           : 10.0.0.1\n"
      "IP gateway          : 192.0.2.1\n"
      "IP netmask          : 255.255.255.0\n"
      "IP prefixlen        : 24\n"
      "IP broadcast        : 192.0.2.255\n"
      "IP netaddress       : 192.0.2.0\n"
      "IP badguy func      : set\n"
      "\n"
      "IPv6 Mode           : off\n";
  const std::string g = global();
  const size_t at = g.find("IPv4 Mode");
  ASSERT_NE(at, std::string::npos) << g;
  // Compares one unbroken stretch, so a missing, added or reordered line inside the block fails
  // the test.
  EXPECT_EQ(g.substr(at, block.size()), block) << g;
  EXPECT_NE(g.find("Security            : firewall\n"), std::string::npos) << g;
}

// The head of the file by packet type and security level, and the active
// IPv4 mode line that only shows while it differs from the configured one.
TEST_F(DpGlobalAcceptTest, HeadByPacketTypeAndSecurity) {
  // One pipe to build and the exact lines expected between "Ifacenr" and "Lispgroup". Level 7 has
  // no name and must appear as a number.
  struct Case {
    u32 pkttype;
    u32 security;
    const char* text;
  };
  const Case cases[] = {
      {DP_PKTTYPE_ETHER, DP_SEC_HOST,
       "Pkttype             : ether\nMAC address         : 02:00:5e:10:00:01\nEncaplen            : 14\n"
       "Security            : host\n"},
      {DP_PKTTYPE_PPPOE, DP_SEC_QUIET,
       "Pkttype             : pppoe\nMAC address         : 02:00:5e:10:00:01\nEncaplen            : 22\n"
       "Security            : quiet\n"},
      {DP_PKTTYPE_RAWIP, 7, "Pkttype             : ip\nEncaplen            : 0\nSecurity            : illegal 7\n"},
  };
  const u8 mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
  // A root of its own keeps these pipes apart from the fixture's pipe, whose files use the same
  // path below "dpg".
  cprocfs_dir* other = cprocfs_create_root_dir("dph");
  ASSERT_NE(other, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    datapipe* p = pipe(c.pkttype, c.security, {});
    ASSERT_NE(p, nullptr);
    dp_cprocfs_attach_dir(p, other);
    // The address is set for raw IP as well, where the expected text has no MAC line.
    dp_set_macaddr(p, mac);
    std::string g;
    EXPECT_EQ(platform::procfs_read("dph/datapipe/datapipe/global", &g), 0);
    // The neighbouring lines are part of the search string, so an unexpected line between them,
    // such as a MAC address for raw IP, makes the search fail.
    EXPECT_NE(g.find(std::string("Ifacenr             : -1\n") + c.text + "Lispgroup           : -1\n"),
              std::string::npos)
        << g;
    // Each case reads the same path, so its pipe has to go before the next one is attached.
    dp_destroy(p);
  }
  cprocfs_delete_dir(other);

  // Writes the active mode directly and leaves the configured one alone, so the two differ and the
  // extra "IPv4 Actmode" line has to appear between mode and state.
  dp->ipv6.ip4actmode = 2;
  const std::string g = global();
  EXPECT_NE(g.find("IPv4 Mode           : normal\nIPv4 Actmode        : ds-lite\nIPv4 State          : disconnected\n"),
            std::string::npos)
      << g;
}

}  // namespace
