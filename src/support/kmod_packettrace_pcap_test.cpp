// The capture stream as independent tools read it: a stream read from the
// device is written to a file and opened with tshark, tcpdump and capinfos.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/chardev.h"
#include "platform/testing/device_files.h"
#include "platform/testing/frames.h"
#include "platform/testing/kernel_test.h"
#include "platform/testing/pcap_file.h"
#include "platform/time.h"
#include "platform/uaccess.h"
#include "support/kmod_packettrace.h"

namespace {

using Bytes = std::vector<u8>;
using platform::testing::find_tool;

// A UDP datagram of `payload` bytes to port `dport`, as an IPv4 packet.
Bytes ipv4_udp(u16 dport, unsigned payload) {
  // The payload cycles through a to z, so byte 26 is 'a' again; only its length matters to the
  // checks below.
  Bytes data(payload);
  for (unsigned i = 0; i < payload; i++) data[i] = u8('a' + i % 26);
  return platform::testing::ipv4_udp({0xC0000201, 0xC6336407, 40000, dport}, data);
}

Bytes ether(const Bytes& ip) { return platform::testing::ether_ipv4(ip); }

// Builds a received-looking packet whose room is exactly the given bytes. skb_put must come before
// the copy, as it is what makes the data area part of the packet. The caller owns the result and
// frees it.
sk_buff* packet(const Bytes& bytes, s64 tstamp) {
  sk_buff* skb = dev_alloc_skb(unsigned(bytes.size()));
  memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
  skb_reset_mac_header(skb);
  skb->tstamp = tstamp;
  return skb;
}

class PacketTracePcapTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // No /proc root is set up in this fixture, so the points come up with the device alone.
    ASSERT_EQ(knolt_packettrace_init(), 0);
  }
  void TearDown() override {
    unlink(path_.c_str());
    // Openings must be gone before kmod_packettrace_exit unregisters the device they belong to.
    files_.close_all();
    kmod_packettrace_exit();
    KernelTest::TearDown();
  }

  // Reads the point's stream as a capture tool would, until the queue is
  // empty, with a deliberately small buffer so records span reads.
  Bytes capture(platform::devfile* f) { return files_.drain(f, 400); }
  void write_file(const Bytes& b) {
    std::ofstream out(path_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }

  // Declared before files_, which keeps its address: members are built in this order and destroyed
  // in reverse.
  platform::UserImage img_{64 * 1024};
  platform::testing::DeviceFiles files_{&img_};
  std::string path_ = platform::testing::temp_file("knoltptrace");
};

struct Sent {
  Bytes frame;
  s64 tstamp;
  int sent;
  u16 vlan;  // 0: untagged
};

TEST_F(PacketTracePcapTest, ToolsReadTheCapturedStream) {
  const std::string tshark = find_tool("tshark"), tcpdump = find_tool("tcpdump"),
                    capinfos = find_tool("capinfos");
  REQUIRE_TOOL(!tshark.empty() && !tcpdump.empty() && !capinfos.empty(), "tshark, tcpdump and capinfos");

  // One day past the limit below which a stamp counts as not set, so the stamps below reach the
  // file unchanged instead of being replaced by the clock.
  const s64 t0 = KMOD_PACKETTRACE_TSTAMP_MIN_NS + 86400 * NSEC_PER_SEC;  // 2026-01-02
  // The four packets cover both directions, one tagged frame, and a stamp with 999 ns left over.
  // The stream stores microseconds, so 2'500'000'999 ns must come back as 2.500000 s.
  const std::vector<Sent> packets = {
      {ether(ipv4_udp(53, 20)), t0 + 1'000, 0, 0},
      {ether(ipv4_udp(123, 48)), t0 + 2'500'000'999, 1, 0},
      {ether(ipv4_udp(5060, 300)), t0 + 3'000'000'000, 1, 7},
      {ether(ipv4_udp(9, 1)), t0 + 3'000'001'000, 0, 0},
  };
  const unsigned point = KMOD_PACKETTRACE_DSLIFACE(2);
  // The point has to be open before the loop, since a closed point queues nothing.
  platform::devfile* f = files_.open(KMOD_PACKETTRACE_DEVNAME, point, O_RDONLY | O_NONBLOCK);
  ASSERT_NE(f, nullptr);
  for (const auto& p : packets) {
    sk_buff* skb = packet(p.frame, p.tstamp);
    // The tag sits beside the data here, so p.frame stays untagged; the trace call has to work it
    // into the bytes.
    if (p.vlan) __vlan_hwaccel_put_tag(skb, cpu_to_be16(ETH_P_8021Q), p.vlan);
    kmod_packettrace(point, skb, KMOD_PCAP_LINKTYPE_ETHERNET, p.sent);
    kfree_skb(skb);
  }
  Bytes stream = capture(f);
  files_.close(f);
  write_file(stream);

  // Our own walk of the file: header, then one record per packet with the
  // interface, protocol and packet-type bytes.
  ASSERT_GE(stream.size(), 24u);
  EXPECT_EQ(get_be32(&stream[0]), KMOD_PCAP_MAGIC);
  EXPECT_EQ(get_be32(&stream[20]), 1u) << "link type of the first packet";
  size_t at = 24;
  for (const auto& p : packets) {
    ASSERT_LE(at + 24, stream.size());
    const u8* h = &stream[at];
    // An in-band VLAN tag adds 4 bytes to the frame. The 300-byte payload gives 300 + 8 UDP + 20
    // IP + 14 Ethernet = 342, and 346 with the tag.
    u32 len = u32(p.frame.size()) + (p.vlan ? 4 : 0);
    EXPECT_EQ(get_be32(h + 8), len);
    EXPECT_EQ(get_be32(h + 12), len);
    EXPECT_EQ(get_be32(h + 16), 0u) << "interface index";
    EXPECT_EQ(get_be16(h + 20), KMOD_PCAP_LINKTYPE_ETHERNET) << "protocol";
    EXPECT_EQ(h[22], p.sent ? 4 : 0) << "packet type";
    EXPECT_EQ(h[23], 0);
    at += 24 + len;
  }
  // The walk must end exactly at the end of the stream: no partial record and no stray bytes.
  EXPECT_EQ(at, stream.size());

  // The file type line proves that the tool picked the extended format by its magic; read as plain
  // pcap, the longer record headers would shift each following packet.
  auto info = platform::testing::run_lines(capinfos + " -M " + path_);
  auto has = [&](const std::string& s) {
    for (const auto& l : info)
      if (l.find(s) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("Number of packets:   4")) << ::testing::PrintToString(info);
  EXPECT_TRUE(has("File type:           modpcap")) << ::testing::PrintToString(info);
  EXPECT_TRUE(has("Encapsulation = Ethernet (1 - ether)")) << ::testing::PrintToString(info);
  EXPECT_TRUE(has("First packet time:   2026-01-02 00:00:00.000001")) << ::testing::PrintToString(info);
  EXPECT_TRUE(has("Last packet time:    2026-01-02 00:00:03.000001")) << ::testing::PrintToString(info);

  auto fields = platform::testing::run_lines(tshark + " -r " + path_ +
                    " -T fields -E separator=, -e frame.len -e frame.time_epoch -e vlan.id -e "
                    "udp.dstport");
  // The lengths are payload plus 42 header bytes, so 20 gives 62 and 1 gives 43, with 4 more for
  // the tagged frame. The 999 ns of the second packet are gone.
  const std::vector<std::string> want = {
      "62,1767312000.000001000,,53",
      "90,1767312002.500000000,,123",
      "346,1767312003.000000000,7,5060",
      "43,1767312003.000001000,,9",
  };
  EXPECT_EQ(fields, want);

  auto dump = platform::testing::run_lines(tcpdump + " -r " + path_ + " -n -tt -e");
  // Asserted, not expected, because the lines below index into dump.
  ASSERT_EQ(dump.size(), 4u) << ::testing::PrintToString(dump);
  EXPECT_EQ(dump[0].rfind("1767312000.000001 ", 0), 0u) << dump[0];
  EXPECT_NE(dump[0].find("length 62"), std::string::npos) << dump[0];
  EXPECT_NE(dump[2].find("vlan 7"), std::string::npos) << dump[2];
  EXPECT_NE(dump[2].find("198.51.100.7.5060"), std::string::npos) << dump[2];
  EXPECT_EQ(dump[3].rfind("1767312003.000001 ", 0), 0u) << dump[3];
}

TEST_F(PacketTracePcapTest, RawIpStreamDecodesAsIpv4) {
  const std::string tshark = find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  // Set before the opening is read, so the file header already says raw IP. These packets have no
  // Ethernet header, and a tool told otherwise would take IP header bytes for addresses.
  kmod_packettrace_set_pcapencap(0, KMOD_PCAP_LINKTYPE_RAW);
  platform::devfile* f = files_.open(KMOD_PACKETTRACE_DEVNAME, 0, O_RDONLY | O_NONBLOCK);
  ASSERT_NE(f, nullptr);
  for (u16 port : {1000, 1001, 1002}) {
    // The stamps are 1 ns apart and all fall in the same microsecond, so the order checked below
    // comes from the order of the records alone.
    sk_buff* skb = packet(ipv4_udp(port, 10), KMOD_PACKETTRACE_TSTAMP_MIN_NS + port);
    kmod_packettrace(0, skb, KMOD_PCAP_LINKTYPE_RAW, 1);
    kfree_skb(skb);
  }
  write_file(capture(f));
  files_.close(f);
  auto lines = platform::testing::run_lines(tshark + " -r " + path_ + " -T fields -E separator=, -e ip.dst -e udp.dstport");
  EXPECT_EQ(lines, (std::vector<std::string>{"198.51.100.7,1000", "198.51.100.7,1001",
                                             "198.51.100.7,1002"}));
}

}  // namespace
