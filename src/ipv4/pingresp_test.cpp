// ICMP echo responder: echo requests of the host to the WAN address (and to
// listed addresses) come back as replies from inside the pipe, fragmented
// ones fragment by fragment (tshark reassembles and checks them); anything
// else passes towards the device untouched.
#include <unistd.h>

#include <cstring>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dppkt_testing.h"
#include "datapipe/ipfrag_testing.h"
#include "ipv4/ipv4_ops.h"
#include "platform/testing/pcap_file.h"

using dptest::DpTest;
using namespace dppkt;

namespace {

constexpr u32 kHost = 0x0A000002;  // 10.0.0.2
constexpr u32 kWan = 0xCB007102;   // 203.0.113.2
constexpr u32 kOther = 0xC6336409;  // 198.51.100.9
constexpr u32 kListed = 0xCB007163;  // 203.0.113.99

// The datagram is 28 + `data` bytes long. The TTL can be chosen so that a test can tell a TTL set
// by the responder from one copied out of the request.
Bytes icmp_to(u32 dst, u8 type, size_t data = 56, u8 ttl = 64) {
  V4 v{.proto = 1, .payload = icmp_echo(type, data), .ttl = ttl};
  put_be32(v.src, kHost);
  put_be32(v.dst, dst);
  return ipv4(v);
}

// tshark's fields of raw IPv4 packets, one line each (`opts` before the
// fields); empty with the test failed or skipped when tshark cannot run.
std::vector<std::string> tshark_fields(const std::vector<Bytes>& packets, const std::string& opts) {
  // The capture's link type is raw IP, so callers must pass packets without their Ethernet header.
  platform::testing::PcapFile f(platform::testing::kPcapRawIp);
  for (const Bytes& b : packets) f.add(b);
  const std::string path = platform::testing::temp_file("pingresp");
  if (!f.write(path)) {
    ADD_FAILURE() << "capture not written";
    return {};
  }
  const auto lines = platform::testing::run_lines("/usr/bin/tshark -n -r '" + path + "' " + opts);
  unlink(path.c_str());
  return lines;
}

class PingrespTest : public DpTest {
 protected:
  // The pipe goes before the base fixture is taken down; a null dp means that make() was not
  // called or did not get a pipe.
  void TearDown() override {
    if (dp) dp_destroy(dp);
    DpTest::TearDown();
  }
  void make(u32 pkttype, std::initializer_list<const char*> mods) {
    dp = pipe(pkttype, 0, mods);
    ASSERT_NE(dp, nullptr);
    // The responder compares destinations with this address. Until it is set, only listed
    // addresses are answered.
    dp_set_ipaddr(dp, be32{}, cpu_to_be32(kWan));
  }
  // Sends as the host does, towards the device: an answered request comes back in rcv_, any other
  // packet arrives in snd_.
  void send(const Bytes& p) { dp_snd_packet(dp, packet(p)); }
  datapipe* dp = nullptr;
};

// The reply to a request: the addresses turned round, TTL 64, type 0,
// checksums good, identifier, sequence and data unchanged.
void expect_reply(const Bytes& req, const Bytes& rep) {
  // The sizes must agree before the offsets below are compared in both packets.
  ASSERT_EQ(rep.size(), req.size());
  EXPECT_EQ(get_be32(&rep[12]), get_be32(&req[16]));
  EXPECT_EQ(get_be32(&rep[16]), get_be32(&req[12]));
  EXPECT_EQ(rep[8], 64);
  EXPECT_EQ(fold_sum(rep.data(), 20), 0xFFFF);
  EXPECT_EQ(rep[20], 0);
  // The responder does not sum the message again but adjusts its checksum for the changed type.
  // The word 0x0800 becomes 0x0000, so the checksum grows by 0x0800, and the full sum here proves
  // the adjustment.
  EXPECT_EQ(fold_sum(&rep[20], rep.size() - 20), 0xFFFF);
  // Starts at 24 to leave out type, code and checksum; identifier, sequence and data must be
  // identical.
  EXPECT_EQ(Bytes(rep.begin() + 24, rep.end()), Bytes(req.begin() + 24, req.end()));
}

TEST_F(PingrespTest, AnswersEchoRequestsToItsAddresses) {
  make(DP_PKTTYPE_ETHER, {"pingresp"});
  EXPECT_EQ(dp_pingresp_add_ipaddr(dp, cpu_to_be32(kListed)), 0);
  // An address already listed gives 1 and adds no second node.
  EXPECT_EQ(dp_pingresp_add_ipaddr(dp, cpu_to_be32(kListed)), 1);
  struct Case {
    const char* name;
    Bytes ip;
    bool answered;
  };
  // A 28-byte request loses its last byte, and the total length is set to match. The IP header is
  // therefore consistent, and what stops the answer is the ICMP length: 27 - 20 = 7, below the 8
  // of an echo header.
  Bytes short_icmp = icmp_to(kWan, 8, 0);
  short_icmp.resize(27);
  put_be16(&short_icmp[2], 27);
  fix_ip(short_icmp, 0);
  const Case cases[] = {
      {"request to the WAN address", icmp_to(kWan, 8, 56, 3), true},
      {"request to a listed address", icmp_to(kListed, 8, 1000), true},
      {"request without data", icmp_to(kWan, 8, 0), true},
      {"request to another address", icmp_to(kOther, 8), false},
      {"reply to the WAN address", icmp_to(kWan, 0), false},
      {"timestamp request to the WAN address", icmp_to(kWan, 13), false},
      {"7 bytes of ICMP", short_icmp, false},
      {"UDP to the WAN address", ipv4(V4{.proto = 17, .payload = udp(1, 7), .dst = {203, 0, 113, 2}}), false},
  };
  // Request and reply are stored in turn, so that tshark can pair them by their position in the
  // capture.
  std::vector<Bytes> frames;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snd_.packets.clear();
    rcv_.packets.clear();
    const Bytes frame = ether(c.ip, 0x0800);
    send(frame);
    if (!c.answered) {
      ASSERT_EQ(snd_.packets.size(), 1u);
      EXPECT_TRUE(rcv_.packets.empty());
      // The whole frame is compared, link header included: a packet that is not answered must
      // leave exactly as it came.
      EXPECT_EQ(snd_.packets[0], frame);
      continue;
    }
    ASSERT_TRUE(snd_.packets.empty());
    ASSERT_EQ(rcv_.packets.size(), 1u);
    const Bytes& out = rcv_.packets[0];
    // The reply's destination MAC is the request's source MAC, because the responder swaps the
    // link header as well as the addresses.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), Bytes(frame.begin() + 6, frame.begin() + 12));
    expect_reply(c.ip, Bytes(out.begin() + 14, out.end()));
    frames.push_back(c.ip);
    frames.emplace_back(out.begin() + 14, out.end());
  }
  // With no WAN address, nothing is taken for it.
  dp_set_ipaddr(dp, be32{}, be32{});
  snd_.packets.clear();
  send(ether(icmp_to(0, 8), 0x0800));
  EXPECT_EQ(snd_.packets.size(), 1u);

  REQUIRE_TOOL(access("/usr/bin/tshark", X_OK) == 0, "tshark");
  const auto lines = tshark_fields(frames,
                                   "-o ip.check_checksum:TRUE -T fields -e ip.src -e ip.ttl -e icmp.type "
                                   "-e icmp.checksum.status -e icmp.resp_to -e _ws.malformed");
  // Three of the cases are answered, each giving a request and a reply.
  ASSERT_EQ(lines.size(), 6u);
  // tshark pairs each reply with its request.
  EXPECT_EQ(lines[1], "203.0.113.2\t64\t0\t1\t1\t");
  // tshark numbers frames from 1, so the reply at index 3 is frame 4 and answers frame 3. The
  // empty last column means that nothing was malformed.
  EXPECT_EQ(lines[3], "203.0.113.99\t64\t0\t1\t3\t");
  EXPECT_EQ(lines[5], "203.0.113.2\t64\t0\t1\t5\t");
}

TEST_F(PingrespTest, FragmentedRequestsAnsweredFragmentByFragment) {
  make(DP_PKTTYPE_RAWIP, {"ipfraginput", "pingresp", "ipfragoutput"});
  const Bytes req = icmp_to(kWan, 8, 3000);
  // 3008 bytes: the 8-byte ICMP header and 3000 of data.
  const unsigned L = unsigned(req.size() - 20);
  struct Piece {
    unsigned off, len;
    bool mf;
  };
  // Offsets are in bytes and must be multiples of 8, since the header counts in units of 8. The
  // last piece has 3008 - 2960 = 48 bytes.
  const Piece pieces[] = {{0, 1480, true}, {1480, 1480, true}, {2960, L - 2960, false}};
  // Later fragments first: they wait for the first one.
  for (const int order : {0, 1}) {
    SCOPED_TRACE(order);
    rcv_.packets.clear();
    snd_.packets.clear();
    const int seq[2][3] = {{0, 1, 2}, {2, 1, 0}};
    for (int i : seq[order]) {
      const Piece& p = pieces[i];
      send(dptest::frag4(req, p.off, p.len, p.mf));
      // In reverse order the later fragments are held back: only the first one carries the ICMP
      // type that tells whether the datagram is an echo request.
      if (order == 1 && i != 0) {
        EXPECT_TRUE(rcv_.packets.empty());
      }
    }
    EXPECT_TRUE(snd_.packets.empty());
    ASSERT_EQ(rcv_.packets.size(), 3u);
    // Put together again, the reply answers the request.
    Bytes whole(L + 20);
    for (const Bytes& f : rcv_.packets) {
      EXPECT_EQ(f[8], 64);
      EXPECT_EQ(get_be32(&f[12]), kWan);
      EXPECT_EQ(fold_sum(f.data(), 20), 0xFFFF);
      // The lower 13 bits hold the offset in units of 8 bytes, so the second piece carries 185,
      // which gives 1480.
      const unsigned off = (get_be16(&f[6]) & 0x1FFF) * 8u;
      std::copy(f.begin() + 20, f.end(), whole.begin() + 20 + long(off));
      if (off == 0) std::copy(f.begin(), f.begin() + 20, whole.begin());
    }
    // The header was copied from the first fragment. It needs the full length of 3028, no fragment
    // bits and a new checksum before it can stand for the whole datagram.
    put_be16(&whole[2], u16(whole.size()));
    put_be16(&whole[6], 0);
    fix_ip(whole, 0);
    // The responder changes the ICMP checksum in the first fragment alone, yet it covers all
    // three. Only the reassembled message can show that it is right.
    expect_reply(req, whole);
    if (order == 0) {
      REQUIRE_TOOL(access("/usr/bin/tshark", X_OK) == 0, "tshark");
      const auto lines = tshark_fields(rcv_.packets, "-o ip.defragment:TRUE -Y icmp -T fields -e icmp.type "
                                                     "-e icmp.checksum.status -e data.len -e _ws.malformed");
      // One line for three packets: tshark decodes the ICMP message once, at the fragment that
      // completes it.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "0\t1\t3000\t");
    }
  }
  // A fragmented request to another address leaves in its fragments.
  rcv_.packets.clear();
  snd_.packets.clear();
  const Bytes other = icmp_to(kOther, 8, 3000);
  for (const Piece& p : pieces) send(dptest::frag4(other, p.off, p.len, p.mf));
  EXPECT_TRUE(rcv_.packets.empty());
  // Answers to the first request must not affect this one: its pieces reach the device end and
  // none turns back.
  EXPECT_EQ(snd_.packets.size(), 3u);
}

TEST_F(PingrespTest, AddressListOperations) {
  make(DP_PKTTYPE_RAWIP, {"pingresp"});
  const be32 a = cpu_to_be32(kListed), b = cpu_to_be32(kOther);
  EXPECT_EQ(dp_pingresp_del_ipaddr(dp, a), -1);
  EXPECT_EQ(dp_pingresp_add_ipaddr(dp, a), 0);
  EXPECT_EQ(dp_pingresp_add_ipaddr(dp, b), 0);
  EXPECT_EQ(dp_pingresp_add_ipaddr(dp, a), 1);
  EXPECT_EQ(dp_pingresp_del_ipaddr(dp, a), 0);
  EXPECT_EQ(dp_pingresp_del_ipaddr(dp, a), -1);
  // The deleted address was the head of the list. Its requests now pass to the device, while the
  // node behind it is still found and answered.
  send(icmp_to(kListed, 8));
  EXPECT_EQ(snd_.packets.size(), 1u);
  send(icmp_to(kOther, 8));
  EXPECT_EQ(rcv_.packets.size(), 1u);
  EXPECT_EQ(dp_pingresp_add_ipaddr(dp, a), 0);
  // Returns the number of addresses removed: kOther, and kListed, which was added again behind it.
  // On an empty list the count is 0.
  EXPECT_EQ(dp_pingresp_del_all_ipaddrs(dp), 2);
  EXPECT_EQ(dp_pingresp_del_all_ipaddrs(dp), 0);
  // A list kept on a pipe without the module goes with the pipe.
  dptest::Owner o;
  datapipe* bare = dptest::make_pipe(DP_PKTTYPE_RAWIP, &o);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(dp_pingresp_add_ipaddr(bare, a), 0);
  dp_destroy(bare);
  // Out of memory: -1, nothing listed.
  platform::alloc_fail_nth(1);
  // The node is allocated before the list is touched, so a failed allocation leaves the list as it
  // was, here empty.
  EXPECT_EQ(dp_pingresp_add_ipaddr(dp, a), -1);
  EXPECT_EQ(dp_pingresp_del_all_ipaddrs(dp), 0);
}

}  // namespace
