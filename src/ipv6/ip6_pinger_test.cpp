// The IPv6 ping sender: the echo request on the wire (tshark decodes it),
// the answers that complete it (reply, quoted unreachable or time
// exceeded), those that pass on, timeouts, aborts, and a reply made inside
// the send itself.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dppkt_testing.h"
#include "ipv4/ipv4_ops.h"
#include "ipv6/ipv6_ops.h"
#include "platform/testing/pcap_file.h"

namespace {

using dptest::Bytes;
using Lines = std::vector<std::string>;

// Holds an address as the 16 bytes a packet carries, parsed from text. A literal that does not
// parse is reported with its text, and the conversion lets the object stand wherever a const u8*
// is wanted.
struct A6 {
  u8 b[16];
  explicit A6(const char* t) { EXPECT_EQ(str2in6_addr(t, b), 0) << t; }
  operator const u8*() const { return b; }
};

const A6 kWan("2001:db8::2"), kHost("2001:db8::1"), kOther("2001:db8:9::9");
const u8 kPipeMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 kHostMac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// One completion as the callback saw it. The address and MAC are copied, so the checks don't
// depend on how long the callback's pointers stay valid.
struct Result {
  int tag;
  Bytes addr, mac;
  int result;
};
std::vector<Result> g_results;
// The tag arrives in the second of the three caller pointers, where ping() puts it. Results are
// appended, so g_results also records the order of completion.
void cb(void*, void* a2, void*, const u8* addr, const u8* mac, int result) {
  g_results.push_back({int(reinterpret_cast<intptr_t>(a2)), Bytes(addr, addr + 16), Bytes(mac, mac + 6), result});
}
void* tag(int t) { return reinterpret_cast<void*>(intptr_t(t)); }

Bytes echo_reply(u32 idseq) {
  // The data is 40 equal bytes, while the request's data rises from 0x61; a test that accepts this
  // reply shows that the echoed data is not compared.
  Bytes ic(8 + 40, 0x61);
  ic[0] = 129;
  ic[1] = 0;
  put_be32(&ic[4], idseq);
  return ic;
}
// An ICMPv6 error of `type` quoting the request `req` (IPv6 header on).
Bytes quoting(u8 type, const Bytes& req) {
  // The error's own header takes 8 bytes, so the quoted IPv6 header starts at offset 8 and the
  // quoted identifier at 8 + 44.
  Bytes ic(8, 0);
  ic[0] = type;
  ic.insert(ic.end(), req.begin(), req.end());
  return ic;
}

class Ip6PingerTest : public dptest::DpTest {
 protected:
  // g_results is global and would carry over into the next test. It is cleared after the pipe is
  // destroyed, so anything reported during the destroy goes too.
  void TearDown() override {
    if (dp) dp_destroy(dp);
    g_results.clear();
    DpTest::TearDown();
  }
  void make(u32 pkttype, std::initializer_list<const char*> mods = {"ip6_pinger"}) {
    dp = pipe(pkttype, 0, mods);
    ASSERT_NE(dp, nullptr);
    dp_set_macaddr(dp, kPipeMac);
    dp_set_ipv6_gua(dp, kWan, nullptr);
    // Whatever the setup sent is forgotten, so that index 0 is the first ping.
    snd_.packets.clear();
  }
  int ping(const u8* addr, u32 secs, int t) { return dp_snd_ping6(dp, addr, secs, cb, nullptr, tag(t), nullptr); }
  // Length of the link header in front of the IPv6 header: 14 on Ethernet, 0 on the raw IP pipes.
  size_t E() const { return dp->pkttype == DP_PKTTYPE_ETHER ? 14 : 0; }
  Bytes sent_ip(size_t i) { return Bytes(snd_.packets.at(i).begin() + long(E()), snd_.packets.at(i).end()); }
  // Identifier and sequence read as one word, identifier in the upper 16 bits: 40 bytes of IPv6
  // header, then 4 of type, code and checksum.
  u32 idseq(size_t i) { return get_be32(&sent_ip(i)[44]); }
  // Feeds a packet in from the device side. The MAC matters on Ethernet pipes; raw IP has no link
  // header to put it in.
  void answer(const Bytes& ip, const u8* mac = kHostMac) {
    dp_rcv_packet(dp, packet(E() ? dptest::ether(ip, 0x86DD, kPipeMac, mac) : ip));
  }
  datapipe* dp = nullptr;
};

TEST_F(Ip6PingerTest, RequestOnTheWire) {
  make(DP_PKTTYPE_ETHER);
  ASSERT_EQ(ping(kHost, 2, 1), 0);
  ASSERT_EQ(snd_.packets.size(), 1u);
  const Bytes& f = snd_.packets[0];
  // 88 is 40 bytes of IPv6 header, 8 of echo header and 40 of data.
  ASSERT_EQ(f.size(), 14u + 88u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(6, 0));  // left to neighbour discovery
  EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 12), Bytes(kPipeMac, kPipeMac + 6));
  const Bytes ip = sent_ip(0);
  EXPECT_EQ(get_be32(&ip[0]), 0x60000000u);
  // The payload length leaves out the IPv6 header itself: 8 + 40.
  EXPECT_EQ(get_be16(&ip[4]), 48);
  EXPECT_EQ(ip[6], 58);
  EXPECT_EQ(ip[7], 255);
  EXPECT_EQ(0, memcmp(&ip[8], kWan.b, 16));
  EXPECT_EQ(0, memcmp(&ip[24], kHost.b, 16));
  EXPECT_EQ(ip[40], 128);
  EXPECT_TRUE(dp_csum_ipv6_ok(ip.data(), &ip[40], 48, 58));
  for (int i = 0; i < 40; i++) EXPECT_EQ(ip[48 + i], 0x61 + i) << i;
  const std::string path = dppkt::capture_file({f});
  // An independent decoder confirms the layout. A checksum status of 1 is tshark's "good".
  const auto lines = platform::testing::run_lines(
      "/usr/bin/tshark -n -r '" + path +
      "' -T fields -E separator=, -e ipv6.src -e ipv6.dst -e ipv6.plen -e icmpv6.type -e icmpv6.checksum.status "
      "-e icmpv6.echo.identifier -e icmpv6.echo.sequence_number");
  unlink(path.c_str());
  ASSERT_EQ(lines.size(), 1u);
  char id[16], seq[16];
  // tshark prints the identifier as four hex digits and the sequence in decimal, so the expected
  // text is built the same way from the two halves.
  snprintf(id, sizeof id, "0x%04x", idseq(0) >> 16);
  snprintf(seq, sizeof seq, "%u", idseq(0) & 0xFFFF);
  EXPECT_EQ(lines[0], std::string("2001:db8::2,2001:db8::1,48,128,1,") + id + "," + seq);
}

// Two requests share identifier and sequence; one reply completes both in
// request order with the answering MAC; a second passes on.
TEST_F(Ip6PingerTest, OneReplyCompletesEveryWaiterInOrder) {
  make(DP_PKTTYPE_ETHER);
  ASSERT_EQ(ping(kHost, 2, 1), 0);
  // The same address with a longer timeout: a second packet goes out although the first request is
  // still waiting.
  ASSERT_EQ(ping(kHost, 5, 2), 0);
  ASSERT_EQ(snd_.packets.size(), 2u);
  EXPECT_EQ(idseq(0), idseq(1));
  answer(dptest::ipv6(kHost, kWan, 58, echo_reply(idseq(0))));
  ASSERT_EQ(g_results.size(), 2u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(g_results[size_t(i)].tag, i + 1);
    EXPECT_EQ(g_results[size_t(i)].addr, Bytes(kHost.b, kHost.b + 16));
    EXPECT_EQ(g_results[size_t(i)].mac, Bytes(kHostMac, kHostMac + 6));
    EXPECT_EQ(g_results[size_t(i)].result, PINGER_GOT_REPLY);
  }
  // The matched reply is consumed by the pinger, not delivered. The second one finds no waiter
  // left and is delivered like other traffic.
  EXPECT_EQ(rcv_.events, Lines{"rcvdrop:60"});
  answer(dptest::ipv6(kHost, kWan, 58, echo_reply(idseq(0))));
  EXPECT_EQ(rcv_.events, (Lines{"rcvdrop:60", "rcv"}));
  // Six seconds pass both timeouts (2 s and 5 s); completed waiters must not be reported again.
  platform::advance(6000);
  EXPECT_EQ(g_results.size(), 2u);
}

TEST_F(Ip6PingerTest, AnswersMatchedOrPassedOn) {
  struct Case {
    const char* name;
    // Built at run time from the request really sent, because the identifier and sequence are not
    // known beforehand.
    std::function<Bytes(const Bytes& req, u32 id)> answer;
    int result;  // -1: passed on
  };
  // Each case that is passed on spoils one property of a matching answer. In the identifier case,
  // id ^ 1 differs in a single bit, in the low half that holds the sequence.
  const Case cases[] = {
      {"reply", [](const Bytes&, u32 id) { return dptest::ipv6(kHost, kWan, 58, echo_reply(id)); }, PINGER_GOT_REPLY},
      {"unreachable quoting the request",
       [](const Bytes& r, u32) { return dptest::ipv6(kOther, kWan, 58, quoting(1, r)); }, PINGER_GOT_ERROR},
      {"time exceeded quoting the request",
       [](const Bytes& r, u32) { return dptest::ipv6(kOther, kWan, 58, quoting(3, r)); }, PINGER_GOT_ERROR},
      {"reply behind an extension header",
       [](const Bytes&, u32 id) {
         // An 8-byte destination options header (length field 0) whose next header is ICMPv6. The
         // reply inside matches, yet it is passed on because ICMPv6 does not follow the IPv6
         // header directly.
         Bytes l = {58, 0, 0, 0, 0, 0, 0, 0};
         Bytes r = echo_reply(id);
         l.insert(l.end(), r.begin(), r.end());
         return dptest::ipv6(kHost, kWan, 60, l);
       },
       -1},
      {"reply with another identifier",
       [](const Bytes&, u32 id) { return dptest::ipv6(kHost, kWan, 58, echo_reply(id ^ 1)); }, -1},
      {"reply from another address",
       [](const Bytes&, u32 id) { return dptest::ipv6(kOther, kWan, 58, echo_reply(id)); }, -1},
      {"error quoting another source",
       [](const Bytes& r, u32) {
         Bytes q = r;
         // Offset 8 is the source address of the quoted header, so the error now speaks of a
         // packet this pipe did not send.
         memcpy(&q[8], kOther.b, 16);
         return dptest::ipv6(kOther, kWan, 58, quoting(1, q));
       },
       -1},
      {"error cut inside the quoted request",
       [](const Bytes& r, u32) {
         Bytes ic = quoting(1, r);
         // Keeps the error header, the quoted IPv6 header and 4 bytes of the echo header; the cut
         // falls just before the identifier.
         ic.resize(8 + 44);
         return dptest::ipv6(kOther, kWan, 58, ic);
       },
       -1},
      {"payload length beyond the packet",
       [](const Bytes&, u32 id) {
         Bytes p = dptest::ipv6(kHost, kWan, 58, echo_reply(id));
         // The header now claims 48 + 8 = 56 payload bytes while 48 follow.
         put_be16(&p[4], u16(get_be16(&p[4]) + 8));
         return p;
       },
       -1},
  };
  for (const Case& k : cases) {
    // A new pipe for each case, so that no waiter or entry of an earlier case can match.
    make(DP_PKTTYPE_RAWIP);
    rcv_.events.clear();
    ASSERT_EQ(ping(kHost, 2, 1), 0);
    answer(k.answer(sent_ip(0), idseq(0)));
    if (k.result < 0) {
      EXPECT_EQ(rcv_.events, Lines{"rcv"}) << k.name;
      EXPECT_TRUE(g_results.empty()) << k.name;
    } else {
      EXPECT_EQ(rcv_.events, Lines{"rcvdrop:60"}) << k.name;
      ASSERT_EQ(g_results.size(), 1u) << k.name;
      EXPECT_EQ(g_results[0].result, k.result) << k.name;
      EXPECT_EQ(g_results[0].mac, Bytes(6, 0)) << k.name;  // raw IP
    }
    dp_destroy(dp);
    // Without this, TearDown would destroy the pipe a second time.
    dp = nullptr;
    g_results.clear();
  }
}

TEST_F(Ip6PingerTest, TimeoutsAbortsAndAddressChange) {
  make(DP_PKTTYPE_ETHER);
  ASSERT_EQ(ping(kHost, 2, 1), 0);
  // Exactly the 2 s asked for: the timeout is due at the deadline, not after it.
  platform::advance(2000);
  ASSERT_EQ(g_results.size(), 1u);
  EXPECT_EQ(g_results[0].result, PINGER_TIMEOUT);
  EXPECT_EQ(g_results[0].mac, Bytes(6, 0));
  // The entry stays: a later request keeps identifier and sequence.
  ASSERT_EQ(ping(kHost, 2, 2), 0);
  EXPECT_EQ(idseq(0), idseq(1));
  // A waiter for another address, which the abort for kHost must leave alone.
  ASSERT_EQ(ping(kOther, 9, 3), 0);
  EXPECT_EQ(dp_ping6_abort(dp, kHost), 0);
  // With no waiter left for the address the abort fails, even though the entry itself stays.
  EXPECT_EQ(dp_ping6_abort(dp, kHost), -1);
  ASSERT_EQ(g_results.size(), 2u);
  EXPECT_EQ(g_results[1].tag, 2);
  EXPECT_EQ(g_results[1].result, PINGER_ABORT);
  // The address change aborts what is still waiting, here the request to kOther.
  dp_call_notifier(dp, DP_IPV6_ADDR_CHANGED);
  ASSERT_EQ(g_results.size(), 3u);
  EXPECT_EQ(g_results[2].tag, 3);
  EXPECT_EQ(g_results[2].result, PINGER_ABORT);
  // Beyond the 9 s of the aborted request, whose timeout must not report it again.
  platform::advance(10000);
  EXPECT_EQ(g_results.size(), 3u);
}

TEST_F(Ip6PingerTest, RequestsNotStarted) {
  dp = pipe(DP_PKTTYPE_RAWIP, 0, {});
  EXPECT_EQ(ping(kHost, 2, 1), -1);
  EXPECT_EQ(dp_ping6_abort(dp, kHost), -1);
  EXPECT_NE(count_lines("dp_snd_ping6: no ip6_pinger module in this pipe"), 0u);
  EXPECT_NE(count_lines("dp_ping6_abort: no ip6_pinger module in this pipe"), 0u);
  dp_destroy(dp);
  // Here the module is present, but the request is refused for the packet type, and no callback
  // runs.
  dp = pipe(DP_PKTTYPE_PPPOE, 0, {"ip6_pinger"});
  EXPECT_EQ(ping(kHost, 2, 1), -1);
  EXPECT_NE(count_lines("not implemented for this packet type 2"), 0u);
  EXPECT_TRUE(g_results.empty());
}

// A module towards the device turning the request into its reply at once.
void loop_snd(dpmod* m, sk_buff* skb) {
  const u32 E = m->encaplen;
  u8* ip = skb->data + E;
  // The length test comes first, as it makes the reads at offsets 6 and 40 valid. Anything but an
  // echo request goes on towards the device.
  if (skb->len < E + 48 || ip[6] != 58 || ip[40] != 128) return dpmod_snd_packet(m, skb);
  u8 t[16];
  memcpy(t, ip + 8, 16);
  memcpy(ip + 8, ip + 24, 16);
  memcpy(ip + 24, t, 16);
  ip[40] = 129;
  skb = dp_packet_change_direction_to_rcv(m->dp, skb);
  // The reply travels up to the pinger while its own send call is still on the stack.
  if (skb) dpmod_rcv_packet(m, skb);
}

dp_module_struct loop_module = [] {
  dp_module_struct d = dptest::rec_module("t_ping6loop", DP_MODFLAG_IPV6);
  d.snd_packet = loop_snd;
  d.rcv_packet = nullptr;
  return d;
}();

// The result is already there when ping() returns, so the waiter has to be findable before the
// packet leaves.
TEST_F(Ip6PingerTest, ReplyInsideTheSendCompletesTheWaiter) {
  ASSERT_EQ(dpenv_register_module(&loop_module), 0);
  make(DP_PKTTYPE_RAWIP, {"t_ping6loop", "ip6_pinger"});
  ASSERT_EQ(ping(kHost, 2, 1), 0);
  ASSERT_EQ(g_results.size(), 1u);
  EXPECT_EQ(g_results[0].result, PINGER_GOT_REPLY);
  EXPECT_EQ(rcv_.events, Lines{"rcvdrop:60"});
  // Past the 2 s timeout, to show that the waiter was really removed and is not reported twice.
  platform::advance(3000);
  EXPECT_EQ(g_results.size(), 1u);
}

}  // namespace
