// dphost: echo answers in both directions (checked by tshark, also for a
// fragmented request), refusals, drops and TTL handling of transit traffic.
#include <gtest/gtest.h>
#include <unistd.h>

#include "datapipe/datapipe_testing.h"
#include "datapipe/ipfrag.h"
#include "platform/testing/pcap_file.h"

using namespace dptest;

namespace {

constexpr u32 kOwn = 0xCB007101;   // 203.0.113.1, the pipe's address
constexpr u32 kPeer = 0x0A000002;  // 10.0.0.2
constexpr u32 kFar = 0xC6336407;   // 198.51.100.7

// Summing a header together with its stored checksum folds to 0xFFFF when that checksum is right.
// The length comes from the low nibble of the first byte, so headers with options are covered too.
bool ip_ok(const u8* ip) { return dp_csum_fold(dp_csum_partial(ip, size_t(ip[0] & 15) * 4, 0)) == 0xFFFF; }

// Fixture around an Ethernet pipe whose only module is dphost. Packets that leave towards the
// device are collected in `snd_`, those that reach the host in `rcv_`, so the side a packet turns
// up on tells whether it was answered or forwarded.
class DpHostTest : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    dp = pipe(DP_PKTTYPE_ETHER, DP_SEC_FIREWALL, {"dphost"});
    ASSERT_NE(dp, nullptr);
    dp_set_snd_ipaddr(dp, cpu_to_be32(kOwn));
    dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00u));
    // As dphost is the only module, the chain head is its instance; the fragment test calls its
    // slots directly.
    m = dp->ipv4chain.head;
  }
  void TearDown() override {
    EXPECT_EQ(dp_destroy(dp), 0);
    DpTest::TearDown();
  }
  static Bytes eth(const Bytes& ip) { return ether(ip, 0x0800); }
  // Works on its own copy of the packet. The checksum field must be zero before summing, and 20
  // bytes are summed, so the header may carry no options.
  static Bytes with_ttl(Bytes ip, u8 ttl) {
    ip[8] = ttl;
    ip[10] = ip[11] = 0;
    put_be16(&ip[10], csum16(ip.data(), 20));
    return ip;
  }
  datapipe* dp = nullptr;
  dpmod* m = nullptr;
};

TEST_F(DpHostTest, EchoRequestFromTheDeviceIsAnswered) {
  const Bytes req = ipv4(kPeer, kOwn, 1, icmp(8, 0, 24));
  dp_rcv_packet(dp, skb_of(eth(req)));
  ASSERT_EQ(snd_.packets.size(), 1u);
  EXPECT_TRUE(rcv_.packets.empty());
  const Bytes& r = snd_.packets[0];
  // The IP header follows 14 bytes of Ethernet header.
  const u8* ip = &r[14];
  EXPECT_EQ(r[5], 0x02) << "link addresses swapped";
  EXPECT_EQ(r[11], 0x01);
  EXPECT_EQ(get_be32(ip + 12), kOwn);
  EXPECT_EQ(get_be32(ip + 16), kPeer);
  EXPECT_EQ(ip[8], 64);
  EXPECT_TRUE(ip_ok(ip));
  EXPECT_EQ(ip[20], 0);
  // 34 is 14 bytes of link header plus 20 of IP. The module only adjusts the ICMP checksum for the
  // changed type byte, so the sum over the whole message proves that adjustment.
  EXPECT_EQ(dp_csum_fold(dp_csum_partial(ip + 20, r.size() - 34, 0)), 0xFFFF);
}

TEST_F(DpHostTest, EchoRequestFromTheHostIsAnsweredBack) {
  // The reply to a host packet turns round inside the module and comes out on the receive side.
  dp_snd_packet(dp, skb_of(eth(ipv4(kPeer, kOwn, 1, icmp(8, 0)))));
  ASSERT_EQ(rcv_.packets.size(), 1u);
  EXPECT_TRUE(snd_.packets.empty());
  EXPECT_EQ(rcv_.packets[0][14 + 20], 0);
  EXPECT_EQ(get_be32(&rcv_.packets[0][14 + 16]), kPeer);
}

struct Road {
  const char* name;
  // True sends the packet in from the device, false from the host.
  bool rcv;
  Bytes ip;
  // What came out: "rcv", "snd" with the ICMP type in it, or a drop reason.
  std::string want;
};

TEST_F(DpHostTest, RefusalsDropsAndTransit) {
  // Drop 47 is the dead-end reason and drop 3 "reject not possible". At the firewall level a TCP
  // SYN from the device gets an ICMP error, not a reset. The host side has no broadcast case, so
  // the same address is routed there and its TTL falls from 9 to 8.
  const Road roads[] = {
      {"tcp to the pipe is refused", true, ipv4(kPeer, kOwn, 6, tcp(1, 2, 1, 0, 0x02)), "snd icmp 3"},
      {"icmp other than echo to the pipe is refused", true, ipv4(kPeer, kOwn, 1, icmp(13, 0)), "drop 3"},
      {"udp to the broadcast", true, ipv4(kPeer, 0xCB0071FF, 17, udp(1, 2, 4)), "drop 47"},
      {"udp to the limited broadcast", true, ipv4(kPeer, 0xFFFFFFFF, 17, udp(1, 2, 4)), "drop 47"},
      {"echo to the broadcast is answered", true, ipv4(kPeer, 0xCB0071FF, 1, icmp(8, 0)), "snd icmp 0"},
      {"timestamp to the broadcast", true, ipv4(kPeer, 0xCB0071FF, 1, icmp(13, 0)), "drop 47"},
      {"transit ttl 1", true, with_ttl(ipv4(kFar, kPeer, 17, udp(1, 2, 4)), 1), "snd icmp 11"},
      {"transit multicast ttl 1", true, with_ttl(ipv4(kFar, 0xE0000005, 17, udp(1, 2, 4)), 1), "drop 47"},
      {"transit ttl 5", true, with_ttl(ipv4(kFar, kPeer, 17, udp(1, 2, 4)), 5), "rcv ttl 4"},
      {"host: tcp to the pipe", false, ipv4(kPeer, kOwn, 6, tcp(1, 2, 1, 0, 0x02)), "rcv"},
      {"host: transit ttl 1", false, with_ttl(ipv4(kPeer, kFar, 17, udp(1, 2, 4)), 1), "rcv icmp 11"},
      {"host: transit multicast ttl 1", false, with_ttl(ipv4(kPeer, 0xE0000005, 17, udp(1, 2, 4)), 1),
       "drop 47"},
      {"host: broadcast is transit", false, with_ttl(ipv4(kPeer, 0xCB0071FF, 17, udp(1, 2, 4)), 9), "snd ttl 8"},
  };
  // The rows share one pipe and therefore its ICMP token buckets; enough added rows with limited
  // answers would end in rate-limit drops.
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    // Only the first entry of each list is read below, so leftovers of the previous row would be
    // taken for this row's result.
    snd_.packets.clear();
    rcv_.packets.clear();
    snd_.drops.clear();
    rcv_.drops.clear();
    if (r.rcv)
      dp_rcv_packet(dp, skb_of(eth(r.ip)));
    else
      dp_snd_packet(dp, skb_of(eth(r.ip)));
    std::string got;
    // A drop is reported on the side the packet was travelling, even when it was the answer that
    // was refused.
    auto& drops = r.rcv ? rcv_.drops : snd_.drops;
    if (!drops.empty()) got = "drop " + std::to_string(drops[0]);
    for (auto* side : {&snd_, &rcv_}) {
      if (side->packets.empty()) continue;
      const Bytes& p = side->packets[0];
      got = side == &snd_ ? "snd" : "rcv";
      const u8* ip = &p[14];
      EXPECT_TRUE(ip_ok(ip));
      // Details are added only when the row asks for them. The type is at offset 20 because these
      // headers have no options.
      if (r.want.find("icmp") != std::string::npos && ip[9] == 1) got += " icmp " + std::to_string(ip[20]);
      if (r.want.find("ttl") != std::string::npos) got += " ttl " + std::to_string(ip[8]);
    }
    if (r.want == "rcv" && got.rfind("rcv", 0) == 0) got = "rcv";  // a TCP reset
    EXPECT_EQ(got, r.want);
  }
}

// An echo request in three fragments: the first goes through the packet
// slot (as the fragment boundary hands it on), the others with their
// record through the fragment slot.
TEST_F(DpHostTest, FragmentedEchoGetsAFragmentedReply) {
  Bytes msg = icmp(8, 0, 64);  // 72 bytes of ICMP
  // The checksum spans all 72 bytes, so it has to be set before the message is cut.
  put_be16(&msg[2], csum16(msg.data(), msg.size()));
  // Fragment offsets count units of 8 bytes, so each cut is a multiple of 8: the offsets are 0, 3
  // and 6.
  const size_t cut[3][2] = {{0, 24}, {24, 48}, {48, 72}};
  ipfragid frag{};
  frag.protocol = 1;
  frag.sport = 0x0001;
  frag.dport = u16(msg[1] << 8 | msg[0]);  // type in the low byte
  for (int i = 0; i < 3; i++) {
    Bytes part(msg.begin() + long(cut[i][0]), msg.begin() + long(cut[i][1]));
    // Built as another protocol so that the builder leaves the bytes alone.
    Bytes ip = ipv4(kPeer, kOwn, 253, part, 0, 0x4444);
    ip[9] = 1;
    // The three fields become 0x2000, 0x2003 and 0x0006: more-fragments on the first two, then the
    // offset.
    put_be16(&ip[6], u16((i < 2 ? 0x2000 : 0) | (cut[i][0] / 8)));
    ip[10] = ip[11] = 0;
    put_be16(&ip[10], csum16(ip.data(), 20));
    sk_buff* skb = skb_of(eth(ip));
    if (i == 0) {
      EXPECT_EQ(m->rcv_fragquery(m, skb, &frag), IPFRAG_PASS);
      m->rcv_packet(m, skb);
    } else {
      // Later fragments get WAIT from their offset alone, before the record is looked at.
      EXPECT_EQ(m->rcv_fragquery(m, skb, &frag), IPFRAG_WAIT);
      m->rcv_frag(m, skb, &frag);
    }
  }
  ASSERT_EQ(snd_.packets.size(), 3u);
  for (const Bytes& p : snd_.packets) {
    EXPECT_EQ(get_be32(&p[14 + 12]), kOwn);
    EXPECT_EQ(get_be32(&p[14 + 16]), kPeer);
    EXPECT_EQ(p[14 + 8], 64);
    EXPECT_TRUE(ip_ok(&p[14]));
  }
  EXPECT_EQ(snd_.packets[0][34], 0) << "type 0 in the first fragment";
  // Byte 34 is the first after the IP header, and the second fragment starts at message byte 24.
  EXPECT_EQ(snd_.packets[1][34], msg[24]) << "later fragments keep their bytes";

  // A fragment of something else for the pipe is dropped.
  ipfragid other{};
  other.protocol = 1;
  // The low byte is 13, not 8, so the record does not describe an echo request.
  other.dport = 13;
  Bytes ip = ipv4(kPeer, kOwn, 1, Bytes(16, 0));
  put_be16(&ip[6], 0x0003);
  m->rcv_frag(m, skb_of(eth(ip)), &other);
  ASSERT_EQ(rcv_.drops.size(), 1u);
  EXPECT_EQ(rcv_.drops[0], u32(DP_DROP_BY_DEADEND));

  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  platform::testing::PcapFile f(platform::testing::kPcapEthernet);
  for (const Bytes& p : snd_.packets) f.add(p);
  const std::string path = platform::testing::temp_file("dphost");
  ASSERT_TRUE(f.write(path));
  const auto lines = platform::testing::run_lines(
      tshark + " -r " + path +
      " -o ip.check_checksum:TRUE -T fields -e ip.src -e ip.dst -e ip.ttl -e ip.checksum.status -e icmp.type "
      "-e icmp.checksum.status");
  // Removed before the assertion, which would leave the test early on failure.
  unlink(path.c_str());
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  // The expected text is 27 characters long with both ICMP fields empty; comparing up to 29 makes
  // a filled field fail.
  EXPECT_EQ(lines[0].substr(0, 29), "203.0.113.1\t10.0.0.2\t64\t1\t\t");
  EXPECT_EQ(lines[2], "203.0.113.1\t10.0.0.2\t64\t1\t0\t1") << "reassembled reply with a good checksum";
}

TEST_F(DpHostTest, TsharkValidatesTheEchoReply) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  // One request from each side; the 3-byte payload gives an ICMP message of odd length, 11 bytes.
  dp_rcv_packet(dp, skb_of(eth(ipv4(kPeer, kOwn, 1, icmp(8, 0, 56)))));
  dp_snd_packet(dp, skb_of(eth(ipv4(kPeer, kOwn, 1, icmp(8, 0, 3)))));
  ASSERT_EQ(snd_.packets.size(), 1u);
  ASSERT_EQ(rcv_.packets.size(), 1u);
  platform::testing::PcapFile f(platform::testing::kPcapEthernet);
  f.add(snd_.packets[0]);
  f.add(rcv_.packets[0]);
  const std::string path = platform::testing::temp_file("dphost");
  ASSERT_TRUE(f.write(path));
  const auto lines = platform::testing::run_lines(
      tshark + " -r " + path +
      " -o ip.check_checksum:TRUE -T fields -e ip.src -e ip.dst -e ip.ttl -e ip.checksum.status -e icmp.type "
      "-e icmp.checksum.status");
  unlink(path.c_str());
  const std::vector<std::string> want(2, "203.0.113.1\t10.0.0.2\t64\t1\t0\t1");
  EXPECT_EQ(lines, want);
}

}  // namespace

namespace {

// Headers are edited in place: a clone sharing the bytes keeps its own.
TEST_F(DpHostTest, CloneOfATransitPacketKeepsItsTtl) {
  const Bytes frame = eth(with_ttl(ipv4(kFar, kPeer, 17, udp(1, 2, 4)), 9));
  sk_buff* skb = skb_of(frame);
  // The clone must stay alive during the call, since the module makes the bytes private only while
  // they are shared.
  sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
  ASSERT_NE(clone, nullptr);
  dp_rcv_packet(dp, skb);
  ASSERT_EQ(rcv_.packets.size(), 1u);
  EXPECT_EQ(rcv_.packets[0][14 + 8], 8);
  EXPECT_EQ(clone->data[14 + 8], 9);
  kfree_skb(clone);
}

}  // namespace
