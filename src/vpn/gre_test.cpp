// The GRE tunnel modules over a real pipe: servers and their dead-peer
// detection on the virtual clock with a scripted ping sender, sending
// (learning, the relay agent option, VLAN tags, outer headers) and
// receiving (optional GRE fields, flooding, option removal), the MTU and
// the /proc files; tshark reads a relayed DHCPDISCOVER.
#include "vpn/gre.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/schemas/qn4cfg.h"
#include "datapipe/datapipe_testing.h"
#include "datapipe/ipfrag.h"
#include "platform/procfs.h"
#include "platform/testing/pcap_file.h"
#include "platform/time.h"
#include "vpn/gre_testing.h"
#include "vpn/vpn_ops.h"

namespace {

using dptest::Bytes;
using dptest::skb_of;
using namespace platform::testing;
using namespace gretest;

constexpr u32 kOwn = 0xC0A80002;    // 192.168.0.2
constexpr u32 kSrvA = 0xC0000201;   // 192.0.2.1
constexpr u32 kSrvB = 0xC0000202;   // 192.0.2.2
constexpr u32 kOther = 0xC0000263;  // 192.0.2.99
// The pipe's own MAC: gre_in() addresses outer frames to it, and OuterHeadersAndTags expects it as
// the outer source.
const u8 kPipeMac[6] = {0x02, 0xAA, 0, 0, 0, 1};
// The station on the local side. A tunnel has to send a frame from this MAC before a unicast frame
// to it can be delivered.
const u8 kSta[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 kSta2[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
const u8 kBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const u8 kSrv6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

// What a tunnel's owner heard.
struct Owner {
  // Callbacks in the order they came, so a test can check the sequence as well as the last event.
  std::vector<std::string> ev;
  std::vector<Bytes> frames;
  // Cleared by the destroyed callback, so a test can see that the tunnel handle is gone.
  gre_tunnel* t = nullptr;
};
Owner* own(void* c) { return static_cast<Owner*>(c); }
// The entries are positional: receive, destroyed, IPv4 MTU, IPv6 MTU, dead, alive. The context
// pointer is the Owner that was passed when the tunnel was added.
const gre_tunnel_callbacks kCbs = {
    [](void* c, sk_buff* skb) {
      // The receive callback owns the skb, so the bytes are copied out before it is freed.
      own(c)->frames.emplace_back(skb->data, skb->data + skb->len);
      kfree_skb(skb);
    },
    [](void* c) {
      own(c)->ev.push_back("destroyed");
      own(c)->t = nullptr;
    },
    [](void* c, u16 mtu) { own(c)->ev.push_back("mtu4 " + std::to_string(mtu)); },
    [](void* c, u16 mtu) { own(c)->ev.push_back("mtu6 " + std::to_string(mtu)); },
    [](void* c) { own(c)->ev.push_back("dead"); },
    [](void* c) { own(c)->ev.push_back("alive"); },
};

Bytes mac_bytes(const u8* m) { return Bytes(m, m + 6); }

// An Ethernet frame from src to dst of the given type and payload.
Bytes frame(const u8* dst, const u8* src, u16 type, const Bytes& payload) {
  return dptest::ether(payload, type, dst, src);
}

// A DHCP message (BOOTP with the magic cookie) with these option bytes, in
// an IPv4 UDP packet; a request goes 68 -> 67, a reply 67 -> 68.
Bytes dhcp(bool request, const Bytes& options) {
  // 236 bytes of fixed BOOTP fields plus the 4-byte magic cookie make 240; the options start right
  // behind. Byte 0 is the operation, bytes 1 and 2 say Ethernet with 6-byte addresses, and the
  // client MAC stands at offset 28.
  Bytes b(240, 0);
  b[0] = request ? 1 : 2;
  b[1] = 1;
  b[2] = 6;
  std::copy(kSta, kSta + 6, b.begin() + 28);
  put_be32(&b[236], 0x63825363);
  b.insert(b.end(), options.begin(), options.end());
  Bytes udp(8);
  put_be16(&udp[0], request ? 68 : 67);
  put_be16(&udp[2], request ? 67 : 68);
  // The UDP length counts its own 8-byte header: with the 12 bytes of kOpts it is 8 + 240 + 12 =
  // 260. options_of() later relies on this field to find the end of the options.
  put_be16(&udp[4], u16(8 + b.size()));
  udp.insert(udp.end(), b.begin(), b.end());
  return dptest::ipv4(request ? 0 : kSrvA, request ? 0xFFFFFFFF : 0xC0A80164, 17, udp);
}

// Summing a header together with its own checksum field gives 0 when the checksum is right. The
// low nibble of the first byte is the header length in 32-bit words, so 0x45 means 20 bytes.
bool ipv4_ok(const u8* ip) { return dptest::csum16(ip, size_t(ip[0] & 15) * 4) == 0; }
bool udp_ok(const u8* ip) {
  const size_t ihl = size_t(ip[0] & 15) * 4, ulen = get_be16(ip + ihl + 4);
  // The UDP checksum also covers a pseudo header: the two IPv4 addresses (8 bytes from offset 12),
  // protocol 17 and the UDP length. Their sum seeds the sum over the datagram itself.
  const u32 pseudo = dp_csum_partial(ip + 12, 8, 0) + 17 + u32(ulen);
  return dptest::csum16(ip + ihl, ulen, pseudo) == 0;
}

// The DHCP options of a frame (from UDP offset 248 on, to the UDP length).
Bytes options_of(const Bytes& f) {
  // 248 is the 8-byte UDP header plus the 240 bytes up to the end of the cookie. Ending at the UDP
  // length rather than at the frame's end means that a stale length shows up as missing or extra
  // option bytes.
  const size_t ip = 14, udp = ip + size_t(f[ip] & 15) * 4, ulen = get_be16(&f[udp + 4]);
  return Bytes(f.begin() + long(udp + 248), f.begin() + long(udp + ulen));
}

// A GRE packet from `src` to the pipe: outer IPv4 on Ethernet, the GRE
// flags word and the optional words it announces, then the payload.
Bytes gre_in(u32 src, u16 flags, u16 proto, const Bytes& payload) {
  Bytes g(4);
  put_be16(&g[0], flags);
  put_be16(&g[2], proto);
  // Checksum, key and sequence number each add one 32-bit word, in this order. Flags 0xB000 thus
  // give 12 extra bytes, while 0x4000 and 0x0001 add none. The words are filler, not computed from
  // the packet.
  for (u16 bit : {0x8000, 0x2000, 0x1000})
    if (flags & bit) g.insert(g.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  g.insert(g.end(), payload.begin(), payload.end());
  return frame(kPipeMac, kSta2, 0x0800, dptest::ipv4(src, kOwn, 47, g));
}

class Gre : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    // Done before the pipe exists, so that no ping of the modules goes out through the pipe's own
    // pingers.
    script_pings();
    root_ = cprocfs_create_root_dir("gret");
    dp_ = pipe(DP_PKTTYPE_ETHER, 0, {"gre4", "gre6"});
    dp_cprocfs_attach_dir(dp_, root_);
    dp_set_macaddr(dp_, kPipeMac);
    dp_set_snd_mtu(dp_, 1500);
    dp_set_ipaddr(dp_, cpu_to_be32(kOwn), cpu_to_be32(kOwn));
    // Only the IPv4 chain is brought up here. A test that wants an IPv6 server address to be used
    // connects ipv6chain itself.
    dpmodchain_connected(&dp_->ipv4chain);
    // In the order of the config file: 20 s of inactivity, 1 s wait for a reply, 4 pings, 30 s
    // period. The times the tests advance the clock by are derived from these.
    dpd_ = {20, 1, 4, 30};
  }
  void TearDown() override {
    // Null when the test has destroyed the pipe itself. The pipe goes first because it still uses
    // the proc directory, and because pings pending at that moment must be aborted through the
    // scripted sender, which is taken away two lines below.
    if (dp_) dp_destroy(dp_);
    cprocfs_delete_dir(root_);
    gre_set_ping_ops(nullptr);
    DpTest::TearDown();
  }
  // Adding a tunnel is also what creates the server named srv, so a test calls this before
  // servers(): for an unknown name dp_gre_server_change_begin() returns -1. An empty cid is passed
  // as null with length 0, meaning no relay agent option.
  gre_tunnel* bridge(Owner* o, const char* name, u16 vlan = 0, const Bytes& cid = {}, const char* srv = "srv") {
    o->t = dp_gre_add_bridge(dp_, name, cid.empty() ? nullptr : cid.data(), u32(cid.size()), srv, vlan, &kCbs, o,
                             dpd_);
    return o->t;
  }
  gre_tunnel* iptunnel(Owner* o, const char* name) {
    o->t = dp_gre_add_ip(dp_, name, "srv", &kCbs, o, dpd_);
    return o->t;
  }
  // Replaces the whole address list: an address of the former list that is not added again between
  // begin and commit is dropped at the commit. A failing ASSERT leaves this helper, not the
  // calling test.
  void servers(std::initializer_list<u32> v4, bool with6 = false) {
    ASSERT_EQ(dp_gre_server_change_begin(dp_, "srv"), 0);
    for (u32 a : v4) ASSERT_EQ(dp_gre_server_add_ipv4(dp_, "srv", cpu_to_be32(a)), 0);
    if (with6) {
      ASSERT_EQ(dp_gre_server_add_ipv6(dp_, "srv", kSrv6), 0);
    }
    ASSERT_EQ(dp_gre_server_change_commit(dp_, "srv"), 0);
  }
  // Answers the oldest pending ping to `addr`.
  void answer(u32 addr, int result) { EXPECT_TRUE(answer4(addr, result)) << ipaddr2str(cpu_to_be32(addr)); }
  // The addresses of the pings still pending, oldest first; an answered or cancelled ping is no
  // longer among them.
  std::vector<u32> pinged() {
    std::vector<u32> v;
    for (const Ping& p : g_pings) v.push_back(p.addr4);
    return v;
  }
  std::string file(const char* name, const char* mod = "gre4") {
    std::string out;
    EXPECT_EQ(platform::procfs_read((std::string("gret/datapipe/") + mod + "/" + name).c_str(), &out), 0) << name;
    return out;
  }
  int send(gre_tunnel* t, const Bytes& b) { return dp_gre_send(t, skb_of(b)); }
  void receive(const Bytes& b) { dp_rcv_packet(dp_, skb_of(b)); }
  // The last frame sent out of the pipe, without outer Ethernet, IPv4 and GRE.
  Bytes inner_sent() {
    // ASSERT macros need a void function, hence the EXPECT followed by an explicit return.
    EXPECT_FALSE(snd_.packets.empty());
    if (snd_.packets.empty()) return {};
    const Bytes& p = snd_.packets.back();
    // Holds for an outer IPv4 header without options and a GRE header without optional words: 14 +
    // 20 + 4 = 38 bytes are cut off.
    return Bytes(p.begin() + 14 + 20 + 4, p.end());
  }
  // An alive server with A answering.
  void alive_a() {
    // Needs a tunnel of srv to exist already. The commit pings the address at once, and that ping
    // is the one answered next.
    servers({kSrvA});
    answer(kSrvA, PINGER_GOT_REPLY);
  }

  // Owners outlive the pipe, whose teardown tells them.
  Owner& mk() { return owners_[nowners_++]; }
  // A fixed array, since the pipe keeps the address of each Owner and a growing container would
  // move them. Being fixture members, they are still there when TearDown() destroys the pipe,
  // after the test body's locals have gone. A test can take up to 8.
  Owner owners_[8];
  int nowners_ = 0;
  datapipe* dp_ = nullptr;
  cprocfs_dir* root_ = nullptr;
  gre_server_dpd dpd_{};
};

// ---------------------------------------------------------------------------
// Servers and the dead-peer detection.

TEST_F(Gre, NewServerProbesEveryAddressAndTheFirstAnswerGoesActive) {
  Owner &t1 = mk(), &t2 = mk();
  ASSERT_NE(bridge(&t1, "t1"), nullptr);
  ASSERT_NE(bridge(&t2, "t2", 100), nullptr);
  servers({kSrvA, kSrvB});
  EXPECT_EQ(pinged(), (std::vector<u32>{kSrvA, kSrvB})) << "both pinged at once";
  EXPECT_EQ(file("servers"),
            "srv: dead\n"
            "   *192.0.2.1 dead_check (0)\n    lastrcv 1s lastsnd never\n"
            "    192.0.2.2 dead_check (0)\n    lastrcv never lastsnd never\n"
            "   tunnel t1 (ether)\n   tunnel t2 (ether, vlan 100)\n")
      << "a fallback pass picks A while none answers";
  // 1500 less 20 for the outer IPv4 header, 4 for GRE and 14 for the inner Ethernet header is
  // 1462. A VLAN tag costs 4 more, which leaves 1458.
  EXPECT_EQ(t1.ev, (std::vector<std::string>{"mtu4 1462", "mtu6 1462"}));
  EXPECT_EQ(t2.ev, (std::vector<std::string>{"mtu4 1458", "mtu6 1458"}));
  t1.ev.clear();
  t2.ev.clear();
  // B is the first to answer, so the star moves from the fallback A to B. The change of the active
  // address reports the MTUs again, before alive.
  answer(kSrvB, PINGER_GOT_REPLY);
  EXPECT_EQ(t1.ev, (std::vector<std::string>{"mtu4 1462", "mtu6 1462", "alive"}));
  EXPECT_EQ(t2.ev, (std::vector<std::string>{"mtu4 1458", "mtu6 1458", "alive"}));
  // A second answer makes A alive but leaves B active, so the tunnels hear nothing further.
  answer(kSrvA, PINGER_GOT_REPLY);
  EXPECT_EQ(t1.ev.size(), 3u) << "srv_alive once";
  EXPECT_EQ(file("servers"),
            "srv: alive\n"
            "    192.0.2.1 alive (0)\n    lastrcv 0s lastsnd never\n"
            "   *192.0.2.2 alive (0)\n    lastrcv 1s lastsnd never\n"
            "   tunnel t1 (ether)\n   tunnel t2 (ether, vlan 100)\n");
  EXPECT_EQ(file("config"), "allow_netbios: 0\nsrv: inact 20 replywait 1 npings 4 period 30\n");
}

// The new list holds one IPv6 address in place of A. The server goes on reading alive although the
// address now chosen is still in dead_check.
TEST_F(Gre, AnUpdateWithoutTheActiveAddressFreesItAndChoosesAnew) {
  Owner &t = mk();
  bridge(&t, "t");
  alive_a();
  t.ev.clear();
  // Without the chain up, the IPv6 address would count as disconnected and would not be pinged.
  dpmodchain_connected(&dp_->ipv6chain);
  g_pings.clear();
  ASSERT_EQ(dp_gre_server_change_begin(dp_, "srv"), 0);
  ASSERT_EQ(dp_gre_server_add_ipv6(dp_, "srv", kSrv6), 0);
  ASSERT_EQ(dp_gre_server_change_commit(dp_, "srv"), 0);
  EXPECT_EQ(g_aborts, std::vector<std::string>{}) << "A had no ping pending";
  // The IPv6 address is not yet answering: the fallback picks it, the
  // tunnels get the IPv6 path MTU; the server has no usable address.
  EXPECT_EQ(file("servers"),
            "srv: alive\n"
            "   *2001:db8::9 dead_check (0)\n    lastrcv 1s lastsnd never\n"
            "   tunnel t (ether)\n");
  // 44 is the 40-byte outer IPv6 header plus 4 bytes of GRE, and 14 is the inner Ethernet header.
  // Both callbacks get the same value, whatever the family of the outer address.
  const u16 mtu6 = u16(dp_get_ipv6_mtu(dp_) - 44 - 14);
  EXPECT_EQ(t.ev, (std::vector<std::string>{"mtu4 " + std::to_string(mtu6), "mtu6 " + std::to_string(mtu6)}));
  EXPECT_EQ(g_pings.size(), 1u);
  EXPECT_EQ(g_pings[0].family, 6);
}

TEST_F(Gre, APendingPingOfARemovedAddressIsCancelled) {
  Owner &t = mk();
  bridge(&t, "t");
  servers({kSrvA});
  ASSERT_EQ(pinged(), std::vector<u32>{kSrvA});
  // A's first ping is still unanswered here. It has to be aborted with the address, or its
  // callback would arrive for an address that no longer exists.
  servers({kSrvB});
  EXPECT_EQ(g_aborts, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(pinged(), std::vector<u32>{kSrvB});
  answer(kSrvB, PINGER_GOT_REPLY);
  EXPECT_EQ(t.ev.back(), "alive");
}

TEST_F(Gre, SilentAddressDiesAfterNpingsTimeouts) {
  Owner &t1 = mk(), &t2 = mk();
  bridge(&t1, "t1");
  bridge(&t2, "t2");
  alive_a();
  // Sets the time of the last send, which the listing further down shows as lastsnd 20s.
  ASSERT_EQ(send(t1.t, frame(kBcast, kSta, 0x0806, Bytes(28, 0))), 0);
  platform::advance(20 * 1000);
  ASSERT_EQ(pinged(), std::vector<u32>{kSrvA}) << "inactivity: alive_check";
  EXPECT_NE(file("servers").find("alive_check (0)"), std::string::npos);
  // answer() fails when no ping is pending, so the loop also proves that each timeout sends the
  // next ping at once. With npings 4 the third timeout still leaves the address in alive_check;
  // the fourth makes it dead.
  for (int i = 0; i < 3; i++) answer(kSrvA, PINGER_TIMEOUT);
  EXPECT_NE(file("servers").find("alive_check (3)"), std::string::npos);
  EXPECT_EQ(t1.ev.back(), "alive");
  answer(kSrvA, PINGER_TIMEOUT);
  EXPECT_EQ(t1.ev.back(), "dead");
  EXPECT_EQ(t2.ev.back(), "dead");
  // No star, since no address is active any more, and the failure count is back at 0. The scripted
  // timeouts take no virtual time, so the ages stay at 20 s.
  EXPECT_EQ(file("servers"), "srv: dead\n    192.0.2.1 dead (0)\n    lastrcv 20s lastsnd 20s\n"
                             "   tunnel t1 (ether)\n   tunnel t2 (ether)\n");
  EXPECT_EQ(send(t1.t, frame(kBcast, kSta, 0x0806, Bytes(28, 0))), -1) << "no active address";
  EXPECT_TRUE(g_pings.empty());
  platform::advance(30 * 1000);
  EXPECT_EQ(pinged(), std::vector<u32>{kSrvA}) << "a dead address is probed every period";
}

// A received packet does not move the timer; the expiry looks at the age of the last packet. The
// timer runs out at 20 s, finds a packet from second 15 and is set for the remaining 20 - 5 = 15
// s, so the ping goes out at second 35.
TEST_F(Gre, ReceivedGreKeepsAnAddressAliveAndReArmsForTheRest) {
  Owner &t = mk();
  bridge(&t, "t");
  alive_a();
  platform::advance(15 * 1000);
  receive(gre_in(kSrvA, 0, 0x6558, frame(kBcast, kSta2, 0x0806, Bytes(28, 0))));
  platform::advance(5 * 1000);
  EXPECT_TRUE(g_pings.empty()) << "received 5 s before the timer";
  platform::advance(14 * 1000);
  EXPECT_TRUE(g_pings.empty());
  platform::advance(1 * 1000);
  EXPECT_EQ(pinged(), std::vector<u32>{kSrvA}) << "15 s after the re-arm";
}

TEST_F(Gre, ChainDownAndUpDriveTheAddressesOfItsFamily) {
  Owner &t = mk();
  bridge(&t, "t");
  alive_a();
  // The loss of the chain takes its addresses out without waiting for pings to time out. When it
  // comes back they start over in dead_check with an immediate ping, not as alive.
  dpmodchain_disconnected(&dp_->ipv4chain);
  EXPECT_EQ(t.ev.back(), "dead") << "only IPv4 addresses: dead at once";
  EXPECT_NE(file("servers").find("192.0.2.1 disconnected"), std::string::npos);
  EXPECT_TRUE(g_pings.empty());
  dpmodchain_connected(&dp_->ipv4chain);
  EXPECT_EQ(pinged(), std::vector<u32>{kSrvA});
  EXPECT_NE(file("servers").find("192.0.2.1 dead_check"), std::string::npos);
}

TEST_F(Gre, PingThatCannotBeSentIsTriedAgainAtTheNextExpiry) {
  Owner &t = mk();
  bridge(&t, "t");
  // Makes the scripted sender refuse the ping. No callback will ever come for it, so the timer
  // alone must bring the address back, here after the 30 s period.
  g_ping_result = -1;
  servers({kSrvA});
  EXPECT_TRUE(g_pings.empty());
  g_ping_result = 0;
  platform::advance(30 * 1000);
  EXPECT_EQ(pinged(), std::vector<u32>{kSrvA});
}

// Two different outcomes: on a pipe without a GRE module adding a tunnel gives null while the
// server calls return 0, and with the module attached an unknown server name gives -1.
TEST_F(Gre, OperationsWithoutModuleOrServer) {
  expect_error_log("gre: no module attached");
  datapipe* bare = pipe(DP_PKTTYPE_RAWIP, 0, {});
  Owner &o = mk();
  EXPECT_EQ(dp_gre_add_bridge(bare, "x", nullptr, 0, "srv", 0, &kCbs, &o, dpd_), nullptr);
  EXPECT_EQ(dp_gre_add_ip(bare, "x", "srv", &kCbs, &o, dpd_), nullptr);
  EXPECT_EQ(dp_gre_server_change_begin(bare, "srv"), 0);
  EXPECT_EQ(dp_gre_server_add_ipv4(bare, "srv", cpu_to_be32(1)), 0);
  dp_destroy(bare);
  EXPECT_EQ(dp_gre_server_change_begin(dp_, "none"), -1);
  EXPECT_EQ(dp_gre_server_add_ipv4(dp_, "none", cpu_to_be32(1)), -1);
  EXPECT_EQ(dp_gre_server_change_commit(dp_, "none"), -1);
  EXPECT_EQ(dp_gre_del(nullptr), -1);
}

// ---------------------------------------------------------------------------
// Sending.

TEST_F(Gre, SendWithoutServerAddressFreesThePacket) {
  Owner &t = mk();
  bridge(&t, "t");
  EXPECT_EQ(send(t.t, frame(kBcast, kSta, 0x0806, Bytes(28, 0))), -1);
  EXPECT_TRUE(snd_.packets.empty());
}

TEST_F(Gre, OuterHeadersAndTags) {
  Owner &plain = mk(), &tagged = mk(), &ip = mk();
  bridge(&plain, "plain");
  bridge(&tagged, "tagged", 100);
  iptunnel(&ip, "ip");
  alive_a();
  EXPECT_EQ(ip.ev[0], "mtu4 1476") << "an IP tunnel gets the path MTU itself";
  // 14 + 28 = 42 bytes, which the sizes and byte counts below build on.
  const Bytes arp = frame(kBcast, kSta, 0x0806, Bytes(28, 7));
  ASSERT_EQ(send(plain.t, arp), 0);
  ASSERT_EQ(snd_.packets.size(), 1u);
  const Bytes& p = snd_.packets[0];
  ASSERT_EQ(p.size(), 14 + 20 + 4 + arp.size());
  // The outer destination MAC is left as zeros; the source is the pipe's own MAC.
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 14),
            (Bytes{0, 0, 0, 0, 0, 0, 0x02, 0xAA, 0, 0, 0, 1, 0x08, 0x00}));
  const u8* o = &p[14];
  EXPECT_EQ(o[0], 0x45);
  EXPECT_EQ(get_be16(o + 2), 20 + 4 + arp.size());
  // Flags and fragment offset are all zero, so the don't-fragment bit is not set either.
  EXPECT_EQ(get_be16(o + 6), 0);
  EXPECT_EQ(o[8], 64);
  EXPECT_EQ(o[9], 47);
  EXPECT_TRUE(ipv4_ok(o));
  EXPECT_EQ(get_be32(o + 12), kOwn);
  EXPECT_EQ(get_be32(o + 16), kSrvA);
  // Flags word 0 and protocol 0x6558, Ethernet over GRE. The IP tunnel further down carries 0x0800
  // there instead.
  EXPECT_EQ(get_be32(o + 20), 0x00006558u);
  EXPECT_EQ(inner_sent(), arp);
  ASSERT_EQ(send(tagged.t, arp), 0);
  Bytes want = arp;
  // The tag goes behind the two MAC addresses: type 0x8100, then VLAN 100 as 0x0064.
  want.insert(want.begin() + 12, {0x81, 0x00, 0x00, 0x64});
  EXPECT_EQ(inner_sent(), want);
  const Bytes pkt = dptest::ipv4(0x0A000005, 0x0A000001, 17, Bytes(12, 0));
  ASSERT_EQ(send(ip.t, pkt), 0);
  EXPECT_EQ(get_be32(&snd_.packets.back()[34]), 0x00000800u);
  EXPECT_EQ(inner_sent(), pkt);
  EXPECT_NE(get_be16(&snd_.packets[0][18]), get_be16(&snd_.packets[1][18])) << "random identifications";
  // The counters include the outer Ethernet header: 14 + 20 + 4 + 42 = 80, 4 more with the tag,
  // and 14 + 20 + 4 + 32 = 70 for the bare IPv4 packet.
  EXPECT_EQ(file("tstats"), "plain: RX 0:0 TX 1:80\ntagged: RX 0:0 TX 1:84\nip: RX 0:0 TX 1:70\n");
}

TEST_F(Gre, OuterIpv6) {
  Owner &t = mk();
  bridge(&t, "t");
  dpmodchain_connected(&dp_->ipv6chain);
  const u8 gua[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  // Supplies the outer source address that is compared below.
  dp_set_ipv6_gua(dp_, gua, nullptr);
  ASSERT_EQ(dp_gre_server_change_begin(dp_, "srv"), 0);
  ASSERT_EQ(dp_gre_server_add_ipv6(dp_, "srv", kSrv6), 0);
  ASSERT_EQ(dp_gre_server_change_commit(dp_, "srv"), 0);
  const Bytes arp = frame(kBcast, kSta, 0x0806, Bytes(28, 7));
  // The address has not answered a ping, yet it can be sent to: as the fallback choice it is the
  // active one.
  ASSERT_EQ(send(t.t, arp), 0);
  const Bytes& p = snd_.packets.back();
  ASSERT_EQ(p.size(), 14 + 40 + 4 + arp.size());
  EXPECT_EQ(get_be16(&p[12]), 0x86DD);
  EXPECT_EQ(get_be32(&p[14]), 0x60000000u);
  // The IPv6 payload length leaves out the 40-byte header itself, unlike the IPv4 total length.
  EXPECT_EQ(get_be16(&p[18]), 4 + arp.size());
  EXPECT_EQ(p[20], 47);
  EXPECT_EQ(Bytes(p.begin() + 22, p.begin() + 38), Bytes(gua, gua + 16));
  EXPECT_EQ(Bytes(p.begin() + 38, p.begin() + 54), Bytes(kSrv6, kSrv6 + 16));
}

const Bytes kCid = {'c', 'i', 'r', 'c', '-', '1'};
// Option 53 (message type, 1 is DISCOVER), option 12 with the name abc, the end option at index 8
// and three bytes of padding. The relay option must go in at index 8.
const Bytes kOpts = {53, 1, 1, 12, 3, 'a', 'b', 'c', 255, 0, 0, 0};

TEST_F(Gre, RelayOptionOnDhcpRequests) {
  Owner &t = mk();
  bridge(&t, "t", 0, kCid);
  alive_a();
  const Bytes discover = frame(kBcast, kSta, 0x0800, dhcp(true, kOpts));
  ASSERT_EQ(send(t.t, discover), 0);
  const Bytes out = inner_sent();
  // Circuit id 2 + 6 and remote id 2 + 17 make 27, the option's length byte; with its own two-byte
  // head the packet grows by 29.
  ASSERT_EQ(out.size(), discover.size() + 29);
  const Bytes relay = {82, 27, 1, 6, 'c', 'i', 'r', 'c', '-', '1', 2, 17, '0', '2', ':', '1', '1', ':', '2',
                       '2', ':', '3', '3', ':', '4', '4', ':', '5', '5'};
  Bytes want = {53, 1, 1, 12, 3, 'a', 'b', 'c'};
  want.insert(want.end(), relay.begin(), relay.end());
  want.insert(want.end(), {255, 0, 0, 0});
  EXPECT_EQ(options_of(out), want) << "just before the end option";
  EXPECT_TRUE(ipv4_ok(&out[14]));
  // The inserted bytes change the IPv4 total length, the UDP length and the data, so both
  // checksums have to follow.
  EXPECT_TRUE(udp_ok(&out[14]));

  // Written for tshark: circuit id and the client MAC as remote id.
  const std::string tshark = find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  PcapFile f(kPcapEthernet);
  f.add(snd_.packets.back());
  const std::string path = temp_file("gre_dhcp");
  ASSERT_TRUE(f.write(path));
  const auto lines = run_lines(tshark + " -r " + path +
                               " -T fields -E separator=/t -e gre.proto -e dhcp.option.agent_information_option.agent_circuit_id"
                               " -e dhcp.option.agent_information_option.agent_remote_id -e ip.checksum.status"
                               " -e udp.checksum.status -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE");
  remove(path.c_str());
  ASSERT_EQ(lines.size(), 1u);
  const auto fields = split_tabs(lines[0]);
  ASSERT_EQ(fields.size(), 5u) << lines[0];
  EXPECT_EQ(fields[0], "0x6558");
  // tshark prints the ids as hex: this is circ-1, and the next field is the text form of the
  // client MAC, colons included.
  EXPECT_EQ(fields[1], "636972632d31");
  EXPECT_EQ(fields[2], "30323a31313a32323a33333a34343a3535");
  EXPECT_EQ(fields[3], "1,1") << "good outer and inner IPv4 checksums";
  EXPECT_EQ(fields[4], "1") << "good UDP checksum";
}

TEST_F(Gre, RequestsThatDoNotQualifyGoUnchanged) {
  Owner &t = mk();
  bridge(&t, "t", 0, kCid);
  alive_a();
  // Option 12 claims 40 bytes, but the options end after 12 in all, so walking them would leave
  // the packet.
  Bytes runs_past = {53, 1, 1, 12, 40, 'a'};
  runs_past.resize(12, 0);
  Bytes reply_port = dhcp(true, kOpts);
  // Offset 22 is the 20-byte IPv4 header plus 2: the UDP destination port, changed from 67 to 68.
  put_be16(&reply_port[22], 68);
  struct Case {
    const char* name;
    Bytes payload;
    const char* log;
  } cases[] = {
      {"no option 53", dhcp(true, {12, 1, 'a', 255}), nullptr},
      {"no end option", dhcp(true, {53, 1, 1, 12, 1, 'a', 0, 0}), nullptr},
      {"option past the end", dhcp(true, runs_past), "malformed option"},
      {"not to port 67", reply_port, nullptr},
      {"too short for UDP", dptest::ipv4(0, 0xFFFFFFFF, 17, Bytes(4, 0)), "too small (udp header)"},
      {"short UDP", dptest::ipv4(0, 0xFFFFFFFF, 17, {0, 68, 0, 67, 0, 12, 0, 0, 1, 2, 3, 4}), "too small (udp)"},
  };
  // Not qualifying is no reason to drop: each packet is sent as it came. A case with a log text
  // expects exactly one more line from gre_add_dhcpv4_relay_option, the others none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = count_lines("gre_add_dhcpv4_relay_option");
    const Bytes f = frame(kBcast, kSta, 0x0800, c.payload);
    ASSERT_EQ(send(t.t, f), 0);
    EXPECT_EQ(inner_sent(), f);
    EXPECT_EQ(count_lines("gre_add_dhcpv4_relay_option") - before, c.log ? 1u : 0u);
  }
}

TEST_F(Gre, CircuitIdsAboveTheOptionsLengthAreRefused) {
  Owner &a = mk(), &b = mk();
  // The option's length byte holds at most 255. Two sub-option heads of 2 bytes and the
  // 17-character MAC take 21, which leaves 234 for the circuit id; 235 would need 256 and is
  // refused when the tunnel is added.
  EXPECT_EQ(bridge(&a, "a", 0, Bytes(235, 'x')), nullptr);
  ASSERT_NE(bridge(&b, "b", 0, Bytes(234, 'x')), nullptr);
  alive_a();
  ASSERT_EQ(send(b.t, frame(kBcast, kSta, 0x0800, dhcp(true, kOpts))), 0);
  const Bytes o = options_of(inner_sent());
  ASSERT_GT(o.size(), 9u);
  EXPECT_EQ(o[8], 82);
  EXPECT_EQ(o[9], 255) << "234 + 21 fits the length byte";
}

// ---------------------------------------------------------------------------
// Receiving.

TEST_F(Gre, RepliesLoseTheirRelayOptionWhereverItStands) {
  Owner &t = mk();
  bridge(&t, "t", 0, kCid);
  alive_a();
  ASSERT_EQ(send(t.t, frame(kBcast, kSta, 0x0806, Bytes(28, 0))), 0);  // learns kSta
  // The circuit id differs from the tunnel's own, so the removal cannot depend on a match.
  const Bytes relay = {82, 4, 1, 2, 'c', 'i'};
  struct Case {
    const char* name;
    Bytes before, after;
  } cases[] = {
      {"after 53", {53, 1, 2}, {255}},
      {"before 53", {}, {53, 1, 2, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes with = c.before;
    with.insert(with.end(), relay.begin(), relay.end());
    with.insert(with.end(), c.after.begin(), c.after.end());
    Bytes without = c.before;
    without.insert(without.end(), c.after.begin(), c.after.end());
    t.frames.clear();
    receive(gre_in(kSrvA, 0, 0x6558, frame(kSta, kSta2, 0x0800, dhcp(false, with))));
    ASSERT_EQ(t.frames.size(), 1u);
    // Built anew without the option, so the comparison covers the lengths and checksums in the
    // headers as well as the options.
    const Bytes want = frame(kSta, kSta2, 0x0800, dhcp(false, without));
    EXPECT_EQ(t.frames[0], want);
  }
}

// The sender's MAC is learned first, since the inner frame is a unicast to kSta. The first five
// flag words differ just in which optional words precede the frame; 0x0001 sets a version bit, and
// 0x4000 is the old routing bit, and both lead to a drop.
TEST_F(Gre, OptionalGreFieldsAreSkippedAndOtherVersionsDropped) {
  Owner &t = mk();
  bridge(&t, "t");
  alive_a();
  ASSERT_EQ(send(t.t, frame(kBcast, kSta, 0x0806, Bytes(28, 0))), 0);
  const Bytes inner = frame(kSta, kSta2, 0x0806, Bytes(28, 3));
  struct Case {
    u16 flags;
    bool delivered;
  } cases[] = {{0x0000, true}, {0x2000, true}, {0x8000, true}, {0x1000, true}, {0xB000, true},
               {0x0001, false}, {0x4000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    t.frames.clear();
    rcv_.drops.clear();
    receive(gre_in(kSrvA, c.flags, 0x6558, inner));
    if (c.delivered) {
      ASSERT_EQ(t.frames.size(), 1u);
      EXPECT_EQ(t.frames[0], inner);
    } else {
      EXPECT_TRUE(t.frames.empty());
      EXPECT_EQ(rcv_.drops, std::vector<u32>{DP_DROP_GRE_INNER_INVALID});
    }
  }
}

TEST_F(Gre, FloodingAndLearning) {
  Owner &a = mk(), &b = mk(), &c = mk(), &other = mk();
  bridge(&a, "a", 7);
  bridge(&b, "b", 7);
  bridge(&c, "c");
  bridge(&other, "o", 7, {}, "other");
  alive_a();
  Bytes bc = frame(kBcast, kSta2, 0x0806, Bytes(28, 1));
  Bytes tagged = bc;
  // VLAN 7 selects the tunnels a and b, which get the frame without the tag; the untagged tunnel c
  // gets nothing.
  tagged.insert(tagged.begin() + 12, {0x81, 0x00, 0x00, 0x07});
  receive(gre_in(kSrvA, 0, 0x6558, tagged));
  EXPECT_EQ(a.frames, std::vector<Bytes>{bc});
  EXPECT_EQ(b.frames, std::vector<Bytes>{bc}) << "each its own copy";
  EXPECT_TRUE(c.frames.empty());
  EXPECT_TRUE(other.frames.empty()) << "another server's tunnel";
  // Byte 15 is the low byte of the VLAN id, now 9.
  tagged[15] = 9;
  receive(gre_in(kSrvA, 0, 0x6558, tagged));
  // Flooding is for broadcasts. A unicast needs a learned entry, and no tunnel has sent from kSta
  // so far.
  receive(gre_in(kSrvA, 0, 0x6558, frame(kSta, kSta2, 0x0806, Bytes(28, 1))));
  EXPECT_EQ(rcv_.drops, (std::vector<u32>{DP_DROP_TUNNEL_NOT_FOUND, DP_DROP_TUNNEL_NOT_FOUND}))
      << "a VLAN without tunnel; a station nobody sent from";
  receive(gre_in(kOther, 0, 0x6558, bc));
  ASSERT_EQ(rcv_.packets.size(), 1u) << "a foreign source passes on unchanged";
  EXPECT_EQ(rcv_.packets[0], gre_in(kOther, 0, 0x6558, bc));
  rcv_.drops.clear();
  // Teaches the module that kSta is behind c, so the same kind of unicast that was dropped above
  // now arrives there.
  ASSERT_EQ(send(c.t, frame(kBcast, kSta, 0x0806, Bytes(28, 0))), 0);
  const Bytes uni = frame(kSta, kSta2, 0x0806, Bytes(28, 2));
  receive(gre_in(kSrvA, 0, 0x6558, uni));
  EXPECT_EQ(c.frames, std::vector<Bytes>{uni});
  EXPECT_EQ(file("tunnels"),
            "srv:\n   tunnel a (ether, vlan 7)\n   tunnel b (ether, vlan 7)\n"
            "   tunnel c (ether)\n     02:11:22:33:44:55 (0 seconds)\n"
            "other:\n   tunnel o (ether, vlan 7)\n");
  // 300 s of silence: the next learning pass over the bucket frees it.
  platform::advance(301 * 1000);
  ASSERT_EQ(send(c.t, frame(kBcast, kSta2, 0x0806, Bytes(28, 0))), 0);
  ASSERT_EQ(send(c.t, frame(kBcast, kSta, 0x0806, Bytes(28, 0))), 0);
  EXPECT_NE(file("tunnels").find("02:11:22:33:44:55 (0 seconds)"), std::string::npos) << "learned anew";
}

// Entries have no timer of their own: one older than 300 s remains in the table until a send walks
// its bucket.
TEST_F(Gre, StaleEntriesGoWhenTheirBucketIsWalked) {
  Owner &a = mk();
  bridge(&a, "a");
  alive_a();
  ASSERT_EQ(send(a.t, frame(kBcast, kSta, 0x0806, Bytes(28, 0))), 0);
  platform::advance(301 * 1000);
  // Same bucket: the stale entry is met and freed before a new one is added.
  Bytes same = mac_bytes(kSta);
  ASSERT_EQ(send(a.t, frame(kBcast, same.data(), 0x0806, Bytes(28, 0))), 0);
  std::string t = file("tunnels");
  EXPECT_NE(t.find("(0 seconds)"), std::string::npos) << t;
  platform::advance(301 * 1000);
  // Another MAC in the same bucket as kSta walks past the stale entry.
  u8 m[6] = {0x02, 0, 0, 0, 0, 0};
  // The hash is not known here, so MACs are tried until one falls into the bucket of kSta. That
  // shows as kSta vanishing from the listing; reading the file alone does not remove it.
  for (u32 i = 1; i < 4096; i++) {
    m[4] = u8(i >> 8);
    m[5] = u8(i);
    ASSERT_EQ(send(a.t, frame(kBcast, m, 0x0806, Bytes(28, 0))), 0);
    if (file("tunnels").find("02:11:22:33:44:55") == std::string::npos) break;
  }
  EXPECT_EQ(file("tunnels").find("02:11:22:33:44:55"), std::string::npos);
  // With the entry gone, a unicast to the station is dropped as for one never seen.
  receive(gre_in(kSrvA, 0, 0x6558, frame(kSta, kSta2, 0x0806, Bytes(28, 2))));
  EXPECT_EQ(rcv_.drops, std::vector<u32>{DP_DROP_TUNNEL_NOT_FOUND});
}

TEST_F(Gre, IpTunnelsLearnSourcesAndTakeBroadcasts) {
  Owner &x = mk(), &y = mk();
  iptunnel(&x, "x");
  iptunnel(&y, "y");
  alive_a();
  ASSERT_EQ(send(x.t, dptest::ipv4(0x0A000005, 0x0A000001, 17, Bytes(12, 0))), 0);
  const Bytes back = dptest::ipv4(0x0A000001, 0x0A000005, 17, Bytes(12, 0));
  receive(gre_in(kSrvA, 0, 0x0800, back));
  EXPECT_EQ(x.frames, std::vector<Bytes>{back});
  const Bytes bc = dptest::ipv4(0x0A000001, 0xFFFFFFFF, 17, Bytes(12, 0));
  receive(gre_in(kSrvA, 0, 0x0800, bc));
  EXPECT_EQ(y.frames, std::vector<Bytes>{bc});
  EXPECT_EQ(x.frames.size(), 2u);
  // One byte short of an IPv4 header, so it is invalid. The next packet is well formed, but nobody
  // has sent from 10.0.0.9.
  receive(gre_in(kSrvA, 0, 0x0800, Bytes(19, 0x45)));
  receive(gre_in(kSrvA, 0, 0x0800, dptest::ipv4(0x0A000001, 0x0A000009, 17, Bytes(12, 0))));
  EXPECT_EQ(rcv_.drops, (std::vector<u32>{DP_DROP_GRE_INNER_INVALID, DP_DROP_TUNNEL_NOT_FOUND}));
  EXPECT_EQ(file("tunnels"), "srv:\n   tunnel x (ip)\n     10.0.0.5 (0 seconds)\n   tunnel y (ip)\n");
}

TEST_F(Gre, FragmentsFromServersAreReassembled) {
  Owner &t = mk();
  bridge(&t, "t");
  alive_a();
  dpmod* m = dp_module_get(dp_, "gre4");
  ASSERT_NE(m, nullptr);
  ipfragid frag{};
  // The query is called directly here, so the test fills in the protocol itself; 47 is GRE.
  frag.protocol = 47;
  Bytes first = gre_in(kSrvA, 0, 0x6558, Bytes(40, 0));
  // Offset 20 is the 14-byte Ethernet header plus 6, the flags and fragment offset. 0x2000 means
  // more fragments from offset 0. The later one has 0x0010, offset 16 x 8 = 128 bytes with none to
  // follow.
  put_be16(&first[20], 0x2000);
  Bytes later = first;
  put_be16(&later[20], 0x0010);
  Bytes foreign = gre_in(kOther, 0, 0x6558, Bytes(40, 0));
  put_be16(&foreign[20], 0x2000);
  struct Case {
    const Bytes* pkt;
    int want;
  } cases[] = {{&first, IPFRAG_REASM}, {&later, IPFRAG_WAIT}, {&foreign, IPFRAG_PASS}};
  for (const Case& c : cases) {
    sk_buff* s = skb_of(*c.pkt);
    // The query only gives a verdict: reassemble, wait, or pass for a source that is not a server.
    // The skb stays with the caller, which frees it below.
    EXPECT_EQ(m->rcv_fragquery(m, s, &frag), c.want);
    kfree_skb(s);
  }
}

TEST_F(Gre, DelAndDetach) {
  Owner &a = mk(), &b = mk();
  bridge(&a, "a");
  bridge(&b, "b");
  ASSERT_EQ(dp_gre_del(a.t), 0);
  // No MTU events before it, because the server had no address while this tunnel existed.
  EXPECT_EQ(a.ev, std::vector<std::string>{"destroyed"});
  EXPECT_EQ(dp_gre_server_change_begin(dp_, "srv"), 0) << "the server stays";
  servers({kSrvA});
  dp_destroy(dp_);
  // Keeps TearDown() from destroying the pipe a second time.
  dp_ = nullptr;
  EXPECT_EQ(b.ev.back(), "destroyed");
  EXPECT_EQ(b.t, nullptr);
  EXPECT_EQ(g_aborts, std::vector<std::string>{"192.0.2.1"}) << "the pending ping";
}

// gre4 going while gre6 stays keeps the servers and tunnels; sends over
// the IPv4 address fail until an address of the remaining family is active.
TEST_F(Gre, DetachingOneInstanceKeepsTheTunnels) {
  Owner &a = mk();
  bridge(&a, "a");
  alive_a();
  dpmod* m4 = dp_module_get(dp_, "gre4");
  ASSERT_NE(m4, nullptr);
  // Detaches the one module and leaves the pipe and gre6 in place. The tunnel hears neither
  // destroyed nor dead.
  m4->desc->detach(m4);
  EXPECT_EQ(a.ev.back(), "alive") << "no tunnel_destroyed";
  EXPECT_EQ(file("tunnels", "gre6"), "srv:\n   tunnel a (ether)\n");
  EXPECT_EQ(send(a.t, frame(kBcast, kSta, 0x0806, Bytes(28, 0))), -1) << "no instance for the IPv4 address";
  dp_destroy(dp_);
  dp_ = nullptr;
  EXPECT_EQ(a.ev.back(), "destroyed");
}

// The cases must ascend, as the clock only goes forward and each step advances by the difference
// to the last. Limits belong to the smaller unit: 60 s is still seconds and 3600 s still minutes.
// Entries over 300 s old are still listed because nothing is sent in between that would walk their
// bucket.
TEST_F(Gre, AgeTexts) {
  Owner &a = mk();
  bridge(&a, "a");
  alive_a();
  ASSERT_EQ(send(a.t, frame(kBcast, kSta, 0x0806, Bytes(28, 0))), 0);
  struct Case {
    u32 secs;
    const char* text;
  } cases[] = {{60, "60 seconds"}, {61, "01:01 minutes"}, {3600, "60:00 minutes"}, {3661, "01:01:01 hours"},
               {86400 + 100, "1 days"}};
  u32 at = 0;
  for (const Case& c : cases) {
    platform::advance(u64(c.secs - at) * 1000);
    at = c.secs;
    EXPECT_NE(file("tunnels").find(std::string("(") + c.text + ")"), std::string::npos) << c.text << file("tunnels");
  }
}

// Frames both ways on another processor while the control path changes
// the server's addresses, answers pings and adds and deletes a tunnel of
// the same server: no entry, address or tunnel is used after it went
// (ASan, TSan).
class GreTsan : public Gre {};
// Atomic because the callback runs on the lan thread while the test thread resets and reads it.
std::atomic<u32> g_delivered{0};
// Ignores its context, so the tunnels can be added with a null owner, and leaves the other
// callbacks null.
const gre_tunnel_callbacks kCounting = {
    [](void*, sk_buff* skb) {
      g_delivered++;
      kfree_skb(skb);
    },
    nullptr, nullptr, nullptr, nullptr, nullptr};
TEST_F(GreTsan, PacketsWhileServersAndTunnelsChange) {
  gre_tunnel* a = dp_gre_add_bridge(dp_, "a", nullptr, 0, "srv", 0, &kCounting, nullptr, dpd_);
  ASSERT_NE(a, nullptr);
  alive_a();
  g_delivered = 0;
  const Bytes out = frame(kBcast, kSta, 0x0806, Bytes(28, 0));
  // Reaches tunnel a because each round of the thread first sends a frame from kSta.
  const Bytes uni = gre_in(kSrvA, 0, 0x6558, frame(kSta, kSta2, 0x0806, Bytes(28, 1)));
  const Bytes bc = gre_in(kSrvA, 0, 0x6558, frame(kBcast, kSta2, 0x0806, Bytes(28, 1)));
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  // This thread uses tunnel a, which lives to the end; b is what comes and goes under it. Bottom
  // halves are off around each round, as they would be while packets are processed.
  std::thread lan([&] {
    while (!stop) {
      local_bh_disable();
      dp_gre_send(a, skb_of(out));
      dp_rcv_packet(dp_, skb_of(uni));
      dp_rcv_packet(dp_, skb_of(bc));
      local_bh_enable();
      rounds++;
    }
  });
  while (rounds.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 100; i++) {
    gre_tunnel* b = dp_gre_add_bridge(dp_, "b", nullptr, 0, "srv", 0, &kCounting, nullptr, dpd_);
    // Odd rounds name A twice, and the second add must succeed too; even rounds bring in B, so
    // addresses keep being added and removed. The loop below answers until nothing is pending,
    // since a timeout may lead to another ping.
    servers({i % 2 ? kSrvA : kSrvB, kSrvA});
    while (!g_pings.empty()) answer(g_pings.front().addr4, i % 3 ? PINGER_GOT_REPLY : PINGER_TIMEOUT);
    ASSERT_EQ(dp_gre_del(b), 0);
  }
  // The thread must be finished before TearDown() destroys the pipe it sends and receives on.
  stop = true;
  lan.join();
  EXPECT_GT(g_delivered.load(), 0u);
}

}  // namespace
