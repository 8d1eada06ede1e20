// A message built from one record of every member type and structured
// option, framed into a pcap file and shown by an independent decoder
// (tshark) with each value as given and nothing malformed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipv4/dhcp_testing.h"
#include "ipv4/dhcpoptions.h"
#include "platform/testing/frames.h"
#include "platform/testing/kernel_test.h"
#include "platform/testing/pcap_file.h"
#include "support/xxxmsg.h"

namespace {

using namespace dhcptest;

// Builds two option lists, has dhcp_cons_options encode each into a message, wraps both as UDP
// over IPv4 over Ethernet in one pcap file and searches the text tshark prints for it.
// every_member_type fills frame 1 and pcp_servers frame 2; the display filters depend on that
// order and on option 158 being in the second frame alone. SetUp makes the conffree handle before
// the base fixture starts.
class DhcpOptionsPcapTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    debug_gethandle("conffree");  // made by the first release of a record list
    KernelTest::SetUp();
  }
};

// These values and the strings in `want` belong together, so change both. The options take 177 of
// the 305 bytes the builder has; past that limit it leaves options out and their lines go missing.
void every_member_type(OptList& l) {
  const u8 prefix[16] = {0x20, 0x01, 0x0d, 0xb8};
  l.byte(53, 1);
  l.addr(54, ip(192, 168, 1, 1));
  l.num32(51, 3600);
  l.str(12, "knolt-test");
  l.u16v(57, 1500);
  l.flag(19, 1);
  l.addrs(6, {ip(8, 8, 8, 8), ip(1, 1, 1, 1)});
  l.nets(33, {{ip(10, 1, 0, 0), ip(192, 168, 1, 254)}});
  l.words(25, {68, 1500});
  l.bytes(55, {1, 3, 6, 121});
  l.subs(43, {{1, text("abc")}});
  l.subs(82, {{1, text("eth0")}, {2, text("remote")}});
  // A route sends only the address bytes its prefix needs: one for /8, none for /0, so the value
  // is 6 + 5 = 11 bytes.
  l.routes(121, {{ip(10, 0, 0, 0), 8, ip(192, 168, 1, 1)}, {ip(0, 0, 0, 0), 0, ip(192, 168, 1, 254)}});
  l.routes(249, {{ip(172, 16, 0, 0), 12, ip(192, 168, 1, 2)}});
  // Class data has its own length byte inside the entry: 4 bytes of enterprise, 1 of length, then
  // 03 and `usp`, the 9 bytes tshark reports.
  l.vclass(124, {{3561, {text("usp")}}});
  l.vspec(125, {{3561, {{1, text("0024D4")}, {2, text("SERIAL123")}, {3, text("CPE")}}}});
  l.sixrd(212, 8, 32, prefix, {ip(192, 0, 2, 10)});
}

// tshark 4.0 decodes no address of option 158 and calls a second list
// malformed (its loop does not follow RFC 7291's octet count): the option
// goes in a frame of its own, checked by tshark's framing of it.
void pcp_servers(OptList& l) {
  l.byte(53, 1);
  l.pcp(158, {{ip(192, 0, 2, 1), ip(192, 0, 2, 2)}, {ip(198, 51, 100, 1)}, {}});
}

Bytes build(const OptList& l) {
  Bytes msg = message({});
  // The builder is given no buffer size, so the message must first have room for the maximum, 240
  // + 305 + 1 = 546 bytes; afterwards it is cut to the returned length.
  msg.resize(DHCP_CONS_MAX_LEN);
  u32 len = dhcp_cons_options(&kEnv, msg.data(), l.head(), 0);
  EXPECT_GT(len, DHCP_OPTIONS_OFFSET);
  msg.resize(len);
  return msg;
}

// Returns what the command prints, or an empty string when popen fails. The exit status is not
// passed on, so a failed command shows up only as missing text.
std::string run(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  std::string out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
  pclose(f);
  return out;
}

TEST_F(DhcpOptionsPcapTest, TsharkShowsEveryValue) {
  REQUIRE_TOOL(access("/usr/bin/tshark", X_OK) == 0, "tshark");
  OptList all, pcp;
  every_member_type(all);
  pcp_servers(pcp);

  using namespace platform::testing;
  PcapFile f(kPcapEthernet);
  for (const OptList* l : {&all, &pcp})
    f.add(ether_ipv4(ipv4_udp({0, 0xFFFFFFFF, 68, 67, 1}, build(*l))), 1767225600ull * 1000000);
  const std::string path = temp_file("dhcpoptions") + ".pcap";
  ASSERT_TRUE(f.write(path));
  const std::string fields = run("/usr/bin/tshark -n -r '" + path +
                                 "' -Y 'dhcp.option.type == 158' -T fields -E occurrence=a -e dhcp.option.type"
                                 " -e dhcp.option.value -e dhcp.option.pcp.list_length 2>/dev/null");
  // Read the value as 08 with two addresses, 04 with one and 00 for the empty list; the leading 01
  // is option 53.
  EXPECT_EQ(fields, "53,158\t01,08c0000201c000020204c633640100\t8\n");
  const std::string out = run("/usr/bin/tshark -n -r '" + path + "' -Y 'frame.number == 1' -V -O dhcp 2>&1");
  unlink(path.c_str());
  // These three checks would pass on empty output as well; the search for `want` below is what
  // proves that tshark decoded the frame.
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Expert Info (Warning"), std::string::npos) << out;
  EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
  const char* want[] = {
      "Option: (53) DHCP Message Type (Discover)",
      "Option: (54) DHCP Server Identifier (192.168.1.1)",
      "IP Address Lease Time: (3600s) 1 hour",
      "Host Name: knolt-test",
      "Maximum DHCP Message Size: 1500",
      "IP Forwarding: Enabled",
      "Domain Name Server: 8.8.8.8",
      "Domain Name Server: 1.1.1.1",
      "Destination IP Address: 10.1.0.0",
      "Destination Router: 192.168.1.254",
      "Path MTU Plateau Table Item: 68",
      "Path MTU Plateau Table Item: 1500",
      "Parameter Request List Item: (121) Classless Static Route",
      "Option: (43) Vendor-Specific Information\n        Length: 5\n        Value: 0103616263",
      "Agent Circuit ID: 65746830",
      "Agent Remote ID: 72656d6f7465",
      " 10.0.0.0/8-192.168.1.1",
      " default-192.168.1.254",
      " 172.16.0.0/12-192.168.1.2",
      "Option: (124) V-I Vendor Class\n        Length: 9\n        Enterprise: Broadband Forum",
      "\\003usp",  // the class data with its length byte
      "Option: (125) V-I Vendor-specific Information\n        Length: 29\n        Enterprise: Broadband Forum",
      "DeviceManufacturerOUI: 00:24:d4",
      "DeviceSerialNumber: SERIAL123",
      "DeviceProductClass: CPE",
      "6RD IPv4 Mask Length: 8",
      "6RD Prefix Length: 32",
      "6RD Prefix: 2001:db8::",
      "Border Relay IP: 192.0.2.10",
      "Option: (255) End",
  };
  for (const char* w : want) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
}

}  // namespace
