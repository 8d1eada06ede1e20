// etherarp on a pipe made directly: an Ethernet pipe with the module at
// the device end of its IPv4 chain. Frames leave to the test's owner, which
// also checks that the instance lock is never held when they do.
#include "ipv4/etherarp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "datapipe/datapipe_testing.h"
#include "ipv4/ipv4_ops.h"
#include "platform/testing/pcap_file.h"
#include "platform/procfs.h"
#include "platform/time.h"

namespace {

using dptest::Bytes;

constexpr u32 kOwn = 0xC0000202;   // 192.0.2.2/24
constexpr u32 kGw = 0xC0000201;    // 192.0.2.1
constexpr u32 kHost = 0xC0000203;  // 192.0.2.3
constexpr u32 kFar = 0xCB007101;   // 203.0.113.1
const u8 kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 kPeer[6] = {0x02, 0xaa, 0, 0, 0, 0x01};
const u8 kOther[6] = {0x02, 0xbb, 0, 0, 0, 0x02};
const u8 kZero[6] = {};

dpmod* g_mod = nullptr;
// The owner's records are shared by every processor of the threaded test.
std::mutex g_owner_lock;
int g_locked_calls = 0;

void note_lock() {
  if (g_mod && spin_is_locked(&g_mod->lock)) g_locked_calls++;
}

Bytes arp(u16 op, const u8* sha, u32 spa, const u8* tha, u32 tpa, const u8* edst = nullptr) {
  Bytes f(42);
  memcpy(&f[0], edst ? edst : kMac, 6);
  memcpy(&f[6], sha, 6);
  put_be16(&f[12], 0x0806);
  put_be16(&f[14], 1);
  put_be16(&f[16], 0x0800);
  f[18] = 6;
  f[19] = 4;
  put_be16(&f[20], op);
  memcpy(&f[22], sha, 6);
  put_be32(&f[28], spa);
  memcpy(&f[32], tha, 6);
  put_be32(&f[38], tpa);
  return f;
}

Bytes request(u32 tgt, u32 ip) {
  Bytes f(60, 0);
  memset(&f[0], 0xff, 6);
  memcpy(&f[6], kMac, 6);
  put_be16(&f[12], 0x0806);
  put_be16(&f[14], 1);
  put_be16(&f[16], 0x0800);
  f[18] = 6;
  f[19] = 4;
  put_be16(&f[20], 1);
  memcpy(&f[22], kMac, 6);
  put_be32(&f[28], ip);
  put_be32(&f[38], tgt);
  return f;
}

class EtherArp : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    dp = dp_create(DP_PKTTYPE_ETHER, 0, &snd_, snd_cb, snddrop_cb, dptest::Owner::filt, &rcv_, rcv_cb, rcvdrop_cb,
                   dptest::Owner::filt);
    ASSERT_NE(dp, nullptr);
    // The file is read as knoltctl reads it, through /proc: its printing
    // allocates and may sleep, so holding a lock across it is caught.
    root = cprocfs_create_root_dir("arpt");
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(dp_setname(dp, "wan"), 0);
    dp_cprocfs_attach_dir(dp, root);
    ASSERT_EQ(dp_add_module(dp, "etherarp"), 0);
    ASSERT_EQ(dp_create_complete(dp), 0);
    mod = dp_module_get(dp, "etherarp");
    ASSERT_NE(mod, nullptr);
    g_mod = mod;
    g_locked_calls = 0;
    dp_set_macaddr(dp, kMac);
    dp_set_snd_ipaddr(dp, cpu_to_be32(kOwn));
    dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00));
    dp_set_gateway(dp, cpu_to_be32(kGw));
  }
  void TearDown() override {
    if (dp) dp_destroy(dp);
    if (root) cprocfs_delete_dir(root);
    g_mod = nullptr;
    EXPECT_EQ(g_locked_calls, 0) << "a frame left with the instance lock held";
    DpTest::TearDown();
  }
  static void snd_cb(void* c, sk_buff* s) {
    note_lock();
    std::lock_guard<std::mutex> g(g_owner_lock);
    dptest::Owner::snd(c, s);
  }
  static void rcv_cb(void* c, sk_buff* s) {
    note_lock();
    std::lock_guard<std::mutex> g(g_owner_lock);
    dptest::Owner::rcv(c, s);
  }
  static void snddrop_cb(void* c, sk_buff* s, u32 r) {
    std::lock_guard<std::mutex> g(g_owner_lock);
    dptest::Owner::snddrop(c, s, r);
  }
  static void rcvdrop_cb(void* c, sk_buff* s, u32 r) {
    std::lock_guard<std::mutex> g(g_owner_lock);
    dptest::Owner::rcvdrop(c, s, r);
  }

  // An IPv4 packet from the host with a zero Ethernet header.
  void send(u32 dst, u8 cbflags = 0) { mod->desc->snd_packet(mod, ip_packet(dst, cbflags)); }
  sk_buff* ip_packet(u32 dst, u8 cbflags = 0) {
    Bytes ip = dptest::ipv4(0x0A000002, dst, 17, dptest::udp(1000, 2000, 4));
    Bytes f(14, 0);
    put_be16(&f[12], 0x0800);
    f.insert(f.end(), ip.begin(), ip.end());
    sk_buff* skb = packet(f);
    DP_PACKET_CB(skb)->flags = cbflags;
    return skb;
  }
  // As the packet roads send: with bottom halves off, where the module may
  // use its processor's copy of the last next hop.
  void send_bh(u32 dst, u8 cbflags = 0) {
    local_bh_disable();
    send(dst, cbflags);
    local_bh_enable();
  }
  // Some processor's copy holds a usable view of `addr`.
  bool copied(u32 addr) {
    for (const etherarp_hit& h : ctx()->hit)
      if (h.addr == cpu_to_be32(addr) && (h.fast >> 63)) return true;
    return false;
  }
  void receive(const Bytes& f) { mod->desc->rcv_packet(mod, packet(f)); }
  std::string proc() {
    std::string out;
    EXPECT_EQ(platform::procfs_read("arpt/wan/etherarp/neighbour", &out), 0);
    return out;
  }
  void connect() { dp_call_notifier(dp, DP_EVENT_IPV4 | DP_EVENT_CONNECTED); }
  size_t sent_requests() {
    size_t n = 0;
    for (auto& p : snd_.packets)
      if (p.size() == 60 && get_be16(&p[12]) == 0x0806 && get_be16(&p[20]) == 1) n++;
    return n;
  }
  etherarp_ctx* ctx() { return etherarp_ctx_of(dp); }
  void clear() {
    snd_.events.clear();
    snd_.packets.clear();
    rcv_.events.clear();
    rcv_.packets.clear();
  }

  datapipe* dp = nullptr;
  dpmod* mod = nullptr;
  cprocfs_dir* root = nullptr;
};

// A next hop that never answers: four requests a second apart, then its
// packets go with "arp failed" and the entry with them.
TEST_F(EtherArp, UnansweredNextHopIsGivenUpAfterFourRequests) {
  send(kHost);
  ASSERT_EQ(snd_.packets.size(), 1u);
  EXPECT_EQ(snd_.packets[0], request(kHost, kOwn));
  EXPECT_EQ(proc(), "only one arp entry:\n192.0.2.3 incomplete 00:00:00:00:00:00 , timeout in 1 secs (1 pkts)\n");
  for (int s = 1; s <= 3; s++) {
    platform::advance(1000);
    EXPECT_EQ(sent_requests(), size_t(s + 1)) << s;
  }
  platform::advance(1000);
  EXPECT_EQ(snd_.events.back(), "snddrop:48");
  EXPECT_EQ(dp->dropcounter[48][0], 1u);
  EXPECT_EQ(proc(), "no arp entries.\n");
}

TEST_F(EtherArp, EleventhWaitingPacketDropsTheOldest) {
  for (int i = 0; i < 11; i++) send(kHost);
  EXPECT_EQ(std::count(snd_.events.begin(), snd_.events.end(), "snddrop:51"), 1);
  EXPECT_NE(proc().find("(10 pkts)"), std::string::npos);
  dp_flush(dp);
  EXPECT_EQ(std::count(snd_.events.begin(), snd_.events.end(), "snddrop:48"), 10);
  EXPECT_EQ(proc(), "no arp entries.\n");
}

TEST_F(EtherArp, DetachDropsWaitingPackets) {
  send(kHost);
  send(0xC0000209);
  dp_destroy(dp);
  dp = nullptr;
  EXPECT_EQ(std::count(snd_.events.begin(), snd_.events.end(), "snddrop:48"), 2);
}

// Resolution releases the waiting packets in order with the learned MAC;
// then reachable 300 s, stale 600 s, gone.
TEST_F(EtherArp, ReplyReleasesWaitingPacketsThenEntryAgesOut) {
  send(kHost);
  send(kHost);
  clear();
  receive(arp(2, kPeer, kHost, kMac, kOwn));
  ASSERT_EQ(snd_.packets.size(), 2u);
  for (auto& p : snd_.packets) {
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 6), Bytes(kPeer, kPeer + 6));
    EXPECT_EQ(Bytes(p.begin() + 6, p.begin() + 12), Bytes(kMac, kMac + 6));
  }
  EXPECT_TRUE(rcv_.events.empty());
  EXPECT_EQ(proc(), "only one arp entry:\n192.0.2.3 reachable 02:aa:00:00:00:01 , timeout in 300 secs\n");
  platform::advance(300 * 1000);
  EXPECT_NE(proc().find("stale"), std::string::npos);
  platform::advance(600 * 1000);
  EXPECT_EQ(proc(), "no arp entries.\n");
}

// Routers come from the gateway and the routes at connect; the first
// request goes after 1 s; the gateway's MAC is reported once per answer.
TEST_F(EtherArp, RoutersResolvedAtConnectReportTheGatewayMac) {
  std::vector<std::string> reports;
  dp_set_gwmac_report_cb(
      dp, [](datapipe*, void* a, uintptr_t, const u8* m) { static_cast<std::vector<std::string>*>(a)->push_back(ethaddr2str(m)); },
      &reports);
  ASSERT_EQ(dp_add_route(dp, cpu_to_be32(0x0A0A0000), 16, cpu_to_be32(0xC0000205), 0), 0);
  connect();
  EXPECT_TRUE(snd_.packets.empty());
  const std::string p = proc();
  EXPECT_NE(p.find("192.0.2.1 incomplete 00:00:00:00:00:00  router gateway, timeout in 1 secs"), std::string::npos)
      << p;
  EXPECT_NE(p.find("192.0.2.5 incomplete 00:00:00:00:00:00  router, timeout in 1 secs"), std::string::npos) << p;
  platform::advance(1000);
  EXPECT_EQ(sent_requests(), 2u);
  receive(arp(2, kPeer, kGw, kMac, kOwn));
  EXPECT_EQ(reports, std::vector<std::string>{"02:aa:00:00:00:01"});
  // A refresh without an outstanding request does not report.
  receive(arp(2, kPeer, kGw, kMac, kOwn));
  EXPECT_EQ(reports.size(), 1u);
  // A packet to the Internet leaves with the gateway's MAC.
  clear();
  send(kFar);
  ASSERT_EQ(snd_.packets.size(), 1u);
  EXPECT_EQ(Bytes(snd_.packets[0].begin(), snd_.packets[0].begin() + 6), Bytes(kPeer, kPeer + 6));
  dp_call_notifier(dp, DP_EVENT_IPV4 | DP_EVENT_DISCONNECTED);
  EXPECT_EQ(proc(), "no arp entries.\n");
}

// A gateway learned before connect keeps its flags there; the first packet
// routed through it marks it.
TEST_F(EtherArp, PreexistingGatewayEntryGetsItsFlagFromTraffic) {
  receive(arp(1, kPeer, kGw, kZero, kOwn));
  connect();
  EXPECT_EQ(proc().find("router"), std::string::npos);
  send(kFar);
  EXPECT_NE(proc().find("192.0.2.1 delay 02:aa:00:00:00:01  router gateway"), std::string::npos) << proc();
}

// A router never answered stays incomplete without a timer; a later packet
// sends one request and its packets go 1 s later.
TEST_F(EtherArp, UnansweredRouterStaysIncompleteTimerOff) {
  connect();
  platform::advance(5000);
  EXPECT_EQ(sent_requests(), 4u);
  EXPECT_EQ(proc(), "only one arp entry:\n192.0.2.1 incomplete 00:00:00:00:00:00  router gateway, timer off\n");
  clear();
  send(kFar);
  EXPECT_EQ(sent_requests(), 1u);
  platform::advance(1000);
  EXPECT_EQ(snd_.events.back(), "snddrop:48");
  EXPECT_NE(proc().find("timer off"), std::string::npos);
}

// Probes failing after reachable leave a router in delay with its MAC.
TEST_F(EtherArp, RouterProbesFailingLeaveItInDelay) {
  connect();
  platform::advance(1000);
  receive(arp(2, kPeer, kGw, kMac, kOwn));
  platform::advance(300 * 1000);  // stale
  platform::advance(600 * 1000);  // delay
  platform::advance(5 * 1000);    // probe
  platform::advance(5 * 1000);    // probes run out
  EXPECT_EQ(proc(), "only one arp entry:\n192.0.2.1 delay 02:aa:00:00:00:01  router gateway, timer off\n");
  clear();
  send(kFar);
  ASSERT_EQ(snd_.packets.size(), 1u);
  EXPECT_NE(proc().find("delay 02:aa:00:00:00:01  router gateway, timeout in 5 secs"), std::string::npos);
}

// Where packets go without ARP, and where they do not go at all.
TEST_F(EtherArp, NextHops) {
  struct Case {
    const char* what;
    u32 mask;
    u32 dst;
    u8 cbflags;
    u32 lte;
    u32 ip4mode;
    Bytes dmac;        // leaves at once with this destination, or
    u32 request_for;   // a request for this address goes out, or
    bool icmp;         // the host gets ICMP 3/1
  };
  const Case cases[] = {
      {"broadcast", 0xFFFFFF00, 0xFFFFFFFF, 0, 0, 0, Bytes(6, 0xff), 0, false},
      {"pipe broadcast", 0xFFFFFF00, 0xC00002FF, 0, 0, 0, Bytes(6, 0xff), 0, false},
      {"multicast", 0xFFFFFF00, 0xEFFFFFFA, 0, 0, 0, {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa}, 0, false},
      {"on net", 0xFFFFFF00, kHost, 0, 0, 0, {}, kHost, false},
      {"routed", 0xFFFFFF00, kFar, 0, 0, 0, {}, kGw, false},
      {"gateway-marked", 0xFFFFFF00, kHost, 0x10, 0, 0, {}, kGw, false},
      {"mobile access", 0xFFFFFF00, kHost, 0, 1, 0, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0, false},
      {"softwire", 0xFFFFFF00, kHost, 0, 0, 1, Bytes(6, 0), 0, false},
      {"/32 resolves an outside gateway", 0xFFFFFFFF, kFar, 0, 0, 0, {}, kGw, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dp_set_netmask(dp, cpu_to_be32(c.mask));
    dp_set_lte_hack(dp, c.lte);
    dp->ipv6.ip4mode = c.ip4mode;
    clear();
    send(c.dst, c.cbflags);
    ASSERT_EQ(snd_.packets.size(), 1u);
    const Bytes& p = snd_.packets[0];
    EXPECT_EQ(Bytes(p.begin() + 6, p.begin() + 12), Bytes(kMac, kMac + 6));
    if (c.request_for) {
      EXPECT_EQ(p, request(c.request_for, kOwn));
    } else {
      EXPECT_EQ(Bytes(p.begin(), p.begin() + 6), c.dmac);
    }
    dp_flush(dp);
  }
  // An off-net next hop (a route's gateway outside the net) answers the
  // host instead.
  dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00));
  dp_set_lte_hack(dp, 0);
  dp->ipv6.ip4mode = 0;
  dp_set_gateway(dp, cpu_to_be32(0xC6336401));
  clear();
  send(kFar);
  EXPECT_TRUE(snd_.packets.empty());
  ASSERT_EQ(rcv_.packets.size(), 1u);
  const Bytes& r = rcv_.packets[0];
  ASSERT_GE(r.size(), 14u + 22u);
  EXPECT_EQ(r[14 + 20], 3);
  EXPECT_EQ(r[14 + 21], 1);
}

// A processor's copy of its last next hop never outlives a change: a new
// MAC, a state change, the entry's deletion, a flush, a flag the packet
// needs; nor serves a packet the pipe's settings now send another way (its
// net, its broadcast, mobile access, a softwire mode, the gateway mark).
TEST_F(EtherArp, LastNextHopCopyNeverOutlivesAChange) {
  struct Case {
    const char* what;
    u32 warm;                     // resolved, then sent to twice
    std::function<void()> change;
    u32 dst;
    Bytes dmac;                   // the packet leaves with this destination, or
    u32 request_for;              // a request goes out and the packet waits
    const char* line;             // the file then shows this
    u8 cbflags = 0;               // of the packet after the change
  };
  const Bytes peer(kPeer, kPeer + 6), other(kOther, kOther + 6);
  const Case cases[] = {
      {"unchanged", kHost, [] {}, kHost, peer, 0, "192.0.2.3 reachable 02:aa:00:00:00:01 "},
      {"new MAC after probing", kHost,
       [&] {
         platform::advance(300 * 1000);
         send(kHost);
         platform::advance(5 * 1000);
         receive(arp(2, kOther, kHost, kMac, kOwn));
       },
       kHost, other, 0, "192.0.2.3 reachable 02:bb:00:00:00:02 "},
      {"stale", kHost, [] { platform::advance(300 * 1000); }, kHost, peer, 0, "192.0.2.3 delay 02:aa:00:00:00:01 "},
      {"aged out", kHost,
       [] {
         platform::advance(300 * 1000);
         platform::advance(600 * 1000);
       },
       kHost, {}, kHost, "192.0.2.3 incomplete "},
      {"flushed", kHost, [&] { dp_flush(dp); }, kHost, {}, kHost, "192.0.2.3 incomplete "},
      {"learned anew with a new MAC", kHost,
       [&] {
         dp_flush(dp);
         receive(arp(1, kOther, kHost, kZero, kOwn));
       },
       kHost, other, 0, "192.0.2.3 delay 02:bb:00:00:00:02 "},
      {"now the gateway", kGw, [] {}, kFar, peer, 0, "192.0.2.1 reachable 02:aa:00:00:00:01  router gateway"},
      {"now the pipe's broadcast", kHost, [&] { dp_set_netmask(dp, cpu_to_be32(0xFFFFFFFE)); }, kHost,
       Bytes(6, 0xff), 0, "192.0.2.3 reachable 02:aa:00:00:00:01 "},
      {"off the net, routed", kHost, [&] { dp_set_netmask(dp, cpu_to_be32(0xFFFFFFFF)); }, kHost, {}, kGw,
       "192.0.2.1 incomplete "},
      {"mobile access", kHost, [&] { dp_set_lte_hack(dp, 1); }, kHost, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0,
       "192.0.2.3 reachable 02:aa:00:00:00:01 "},
      {"softwire", kHost, [&] { dp->ipv6.ip4mode = 1; }, kHost, Bytes(6, 0), 0,
       "192.0.2.3 reachable 02:aa:00:00:00:01 "},
      {"gateway-marked", kHost, [] {}, kHost, {}, kGw, "192.0.2.1 incomplete ", 0x10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00));
    dp_set_lte_hack(dp, 0);
    dp->ipv6.ip4mode = 0;
    send(c.warm);
    receive(arp(2, kPeer, c.warm, kMac, kOwn));
    send_bh(c.warm);
    send_bh(c.warm);
    ASSERT_TRUE(copied(c.warm));
    c.change();
    clear();
    send_bh(c.dst, c.cbflags);
    ASSERT_EQ(snd_.packets.size(), 1u);
    const Bytes& p = snd_.packets[0];
    if (c.request_for)
      EXPECT_EQ(p, request(c.request_for, kOwn));
    else
      EXPECT_EQ(Bytes(p.begin(), p.begin() + 6), c.dmac);
    EXPECT_NE(proc().find(c.line), std::string::npos) << proc();
    dp_flush(dp);
  }
}

// Every IPv4 mode the pipe may be in: a processor's copy never serves a
// packet that goes through a tunnel or softwire, and serves every other.
TEST_F(EtherArp, LastNextHopCopyFollowsTheIpv4Mode) {
  send(kHost);
  receive(arp(2, kPeer, kHost, kMac, kOwn));
  const Bytes peer(kPeer, kPeer + 6);
  for (u32 mode = 0; mode < 40; mode++)
    for (u32 act : {0u, 2u, 11u})
      for (u32 softwire : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode << " act " << act << " softwire " << softwire);
        dp->ipv6.ip4mode = dp->ipv6.ip4actmode = dp->ipv6.softwire_configured = 0;
        send_bh(kHost);
        ASSERT_TRUE(copied(kHost));
        dp->ipv6.ip4mode = mode;
        dp->ipv6.ip4actmode = act;
        dp->ipv6.softwire_configured = softwire;
        clear();
        send_bh(kHost);
        ASSERT_EQ(snd_.packets.size(), 1u);
        const Bytes& p = snd_.packets[0];
        EXPECT_EQ(Bytes(p.begin(), p.begin() + 6), dp_ip4_mode_is_tunnel(dp) ? Bytes(6, 0) : peer);
        EXPECT_EQ(Bytes(p.begin() + 6, p.begin() + 12), Bytes(kMac, kMac + 6));
      }
}

TEST_F(EtherArp, ShortPacketFromHostIsDroppedInvalid) {
  Bytes f(20, 0);
  put_be16(&f[12], 0x0800);
  mod->desc->snd_packet(mod, packet(f));
  EXPECT_EQ(snd_.events, std::vector<std::string>{"snddrop:5"});
}

// Received frames: what is answered, learned or refused.
TEST_F(EtherArp, ReceivedFrames) {
  struct Case {
    const char* what;
    u32 any_net;
    Bytes frame;
    const char* log;      // expected message part, or ""
    int replies;          // ARP replies sent
    const char* entry;    // /proc line start, or "" for no entry
  };
  Bytes short_frame = arp(1, kPeer, kHost, kZero, kOwn);
  short_frame.resize(41);
  Bytes bad_hlen = arp(1, kPeer, kHost, kZero, kOwn);
  bad_hlen[18] = 8;
  Bytes ipv6(60, 0);
  put_be16(&ipv6[12], 0x86dd);
  dp_set_masqaddr(dp, cpu_to_be32(0xC0000264));
  const Case cases[] = {
      {"request learns and is answered", 0, arp(1, kPeer, kHost, kZero, kOwn), "", 1, "192.0.2.3 stale 02:aa"},
      {"request for the masquerading address", 0, arp(1, kPeer, kHost, kZero, 0xC0000264), "", 1,
       "192.0.2.3 stale 02:aa"},
      {"request for another address", 0, arp(1, kPeer, kHost, kZero, 0xC0000209), "", 0, ""},
      {"gratuitous", 0, arp(1, kPeer, kHost, kZero, kHost), "", 0, ""},
      {"probe from 0.0.0.0", 0, arp(1, kPeer, 0, kZero, kOwn), "", 1, ""},
      {"off-net sender", 0, arp(1, kPeer, 0xC6336401, kZero, kOwn), "", 0, ""},
      {"off-net sender, reply for any net", 1, arp(1, kPeer, 0xC6336401, kZero, kOwn), "", 1, ""},
      {"reply without entry", 0, arp(2, kPeer, kHost, kMac, kOwn), "try to poison cache by 192.0.2.3 (02:aa:00:00:00:01)",
       0, ""},
      {"our own sender MAC", 0, arp(1, kMac, kHost, kZero, kOwn), "", 0, ""},
      {"sender multicast", 0, arp(1, kPeer, 0xE0000001, kZero, kOwn), "", 0, ""},
      {"sender broadcast", 0, arp(1, kPeer, 0xFFFFFFFF, kZero, kOwn), "", 0, ""},
      {"sender loopback", 0, arp(1, kPeer, 0x7F000001, kZero, kOwn), "", 0, ""},
      {"operation 3", 0, arp(3, kPeer, kHost, kZero, kOwn), "", 0, ""},
      {"hardware length 8", 0, bad_hlen, "", 0, ""},
      {"41 bytes", 0, short_frame, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dp_set_etherarp_reply_for_any_local(dp, c.any_net);
    clear();
    const size_t logs = prints.err.size();
    receive(c.frame);
    EXPECT_TRUE(rcv_.events.empty());
    ASSERT_EQ(snd_.packets.size(), size_t(c.replies));
    if (c.replies) {
      const Bytes& r = snd_.packets[0];
      ASSERT_EQ(r.size(), 60u);
      EXPECT_EQ(get_be16(&r[20]), 2);
      EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), Bytes(c.frame.begin() + 6, c.frame.begin() + 12));
      EXPECT_EQ(get_be32(&r[28]), get_be32(&c.frame[38]));
      EXPECT_EQ(Bytes(r.begin() + 32, r.begin() + 42), Bytes(c.frame.begin() + 22, c.frame.begin() + 32));
    }
    if (*c.log) {
      ASSERT_EQ(prints.err.size(), logs + 1);
      EXPECT_NE(prints.err.back().find(c.log), std::string::npos) << prints.err.back();
    } else {
      EXPECT_EQ(prints.err.size(), logs);
    }
    const std::string p = proc();
    if (*c.entry)
      EXPECT_NE(p.find(c.entry), std::string::npos) << p;
    else
      EXPECT_EQ(p, "no arp entries.\n");
    dp_flush(dp);
  }
  clear();
  receive(ipv6);
  EXPECT_EQ(rcv_.events, std::vector<std::string>{"rcvdrop:51"});
  Bytes ip4 = dptest::ether(dptest::ipv4(kHost, kOwn, 17, dptest::udp(1, 2, 0)), 0x0800);
  clear();
  receive(ip4);
  EXPECT_EQ(rcv_.events, std::vector<std::string>{"rcv"});
}

// MAC changes: a known host's request with a new MAC is not answered; a
// reply changing the MAC with no request outstanding changes nothing.
TEST_F(EtherArp, MacChangesAreRefused) {
  receive(arp(1, kPeer, kHost, kZero, kOwn));
  clear();
  receive(arp(1, kOther, kHost, kZero, kOwn));
  EXPECT_TRUE(snd_.packets.empty());
  EXPECT_NE(prints.err.back().find("ignore 192.0.2.3: mac changed from 02:aa:00:00:00:01 to 02:bb:00:00:00:02"),
            std::string::npos);
  receive(arp(2, kOther, kHost, kMac, kOwn));
  EXPECT_NE(prints.err.back().find(
                "try to poison cache by 192.0.2.3 (02:bb:00:00:00:02), real macaddr is 02:aa:00:00:00:01"),
            std::string::npos);
  EXPECT_NE(proc().find("192.0.2.3 stale 02:aa:00:00:00:01"), std::string::npos);
  // A connect-time router before its first request shows the zero MAC.
  connect();
  receive(arp(2, kOther, kGw, kMac, kOwn));
  EXPECT_NE(prints.err.back().find("real macaddr is 00:00:00:00:00:00"), std::string::npos);
}

// An on-link host flooding requests from many senders fills at most the
// learned share of the table; every request is still answered.
TEST_F(EtherArp, LearningFromRequestsIsCapped) {
  dp_set_netmask(dp, cpu_to_be32(0xFFFFF000));
  for (u32 i = 0; i < 300; i++) receive(arp(1, kPeer, 0xC0000300 + i, kZero, kOwn));
  EXPECT_EQ(snd_.packets.size(), 300u);
  EXPECT_EQ(ctx()->count, u32(ETHERARP_MAX_LEARNED));
  // Routers and next hops the router sends to still get entries.
  send(0xC0000500);
  EXPECT_EQ(ctx()->count, u32(ETHERARP_MAX_LEARNED) + 1);
}

// The whole table is capped too: a send to one next hop more is dropped as
// an allocation failure.
TEST_F(EtherArp, TableIsCapped) {
  dp_set_netmask(dp, cpu_to_be32(0xFFFF0000));
  for (u32 i = 0; i < ETHERARP_MAX_ENTRIES; i++) send(0xC0001000 + i);
  EXPECT_EQ(ctx()->count, u32(ETHERARP_MAX_ENTRIES));
  clear();
  send(0xC000F000);
  EXPECT_EQ(snd_.events, std::vector<std::string>{"snddrop:4"});
  EXPECT_NE(prints.err.back().find("etherarp_snd_packet: etherarpentry_alloc failed"), std::string::npos);
}

TEST_F(EtherArp, CacheOperationsWarnWithoutTheLock) {
  EXPECT_EQ(etherarpentry_find(ctx(), kHost), nullptr);
  EXPECT_EQ(log_count("etherarp::etherarpentry_find(): not holding lock"), 1u);
}

TEST_F(EtherArp, AllocatingAPresentAddressReturnsTheEntry) {
  SpinLockBh g(&mod->lock);
  etherarpentry* a = etherarpentry_alloc(ctx(), kHost, 0);
  etherarpentry* b = etherarpentry_alloc(ctx(), kHost, 3);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->flags, 0u);
  EXPECT_EQ(ctx()->count, 1u);
  etherarpentry_delete(a);
  EXPECT_EQ(ctx()->count, 0u);
}

TEST_F(EtherArp, WalkReportsEveryEntry) {
  receive(arp(1, kPeer, kHost, kZero, kOwn));
  send(0xC0000209);
  static std::vector<std::string> seen;
  seen.clear();
  dp_walk_arptable(dp, [](be32 a, const u8* m, u32 s) {
    seen.push_back(std::string(ipaddr2str(a)) + " " + ethaddr2str(m) + " " + etherarpentrystate2str(s));
  });
  // Bucket order: address mod 23.
  EXPECT_EQ(seen, (std::vector<std::string>{"192.0.2.9 00:00:00:00:00:00 incomplete", "192.0.2.3 02:aa:00:00:00:01 stale"}));
  EXPECT_EQ(dp_set_etherarp_reply_for_any_local(nullptr, 1), nullptr);
}

TEST_F(EtherArp, EntryAllocationFailureDropsWithAllocFailed) {
  expect_error_log("etherarp_snd_packet: etherarpentry_alloc failed");
  sk_buff* skb = ip_packet(kHost);
  platform::alloc_fail_nth(1);
  mod->desc->snd_packet(mod, skb);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(snd_.events, std::vector<std::string>{"snddrop:4"});
  EXPECT_NE(prints.err.back().find("etherarp_snd_packet: etherarpentry_alloc failed"), std::string::npos);
}

// The frames we build, read by tshark.
TEST_F(EtherArp, FramesDecodeInTshark) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  send(kHost);
  receive(arp(1, kPeer, kHost, kZero, kOwn));
  platform::testing::PcapFile pcap(platform::testing::kPcapEthernet);
  for (auto& p : snd_.packets)
    if (get_be16(&p[12]) == 0x0806) pcap.add(p);
  const std::string path = platform::testing::temp_file("etherarp.pcap");
  ASSERT_TRUE(pcap.write(path));
  const auto lines = platform::testing::run_lines(
      tshark + " -r " + path + " -T fields -e eth.dst -e arp.opcode -e arp.src.hw_mac -e arp.src.proto_ipv4 "
               "-e arp.dst.hw_mac -e arp.dst.proto_ipv4");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ff:ff:ff:ff:ff:ff\t1\t00:11:22:33:44:55\t192.0.2.2\t00:00:00:00:00:00\t192.0.2.3");
  EXPECT_EQ(lines[1], "02:aa:00:00:00:01\t2\t00:11:22:33:44:55\t192.0.2.2\t02:aa:00:00:00:01\t192.0.2.3");
  remove(path.c_str());
}

// Sends, receives, expiries, /proc reads and flushes on four processors.
class EtherArpTsan : public EtherArp {};

TEST_F(EtherArpTsan, PathsTimersProcAndFlushTogether) {
  // Another processor may hold the lock legitimately here.
  g_mod = nullptr;
  snd_.keep = false;
  connect();
  std::atomic<int> running{4};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // Half with bottom halves off, where the processors' copies are used.
    for (u32 i = 0; i < 3000; i++) {
      if (i & 1) local_bh_disable();
      send(0xC0000200 + 3 + i % 40 / (i % 5 ? 20 : 1), i % 7 == 0 ? 0x10 : 0);
      if (i & 1) local_bh_enable();
    }
    running--;
  });
  threads.emplace_back([&] {
    // A second processor's copy, taken and used beside the first.
    for (u32 i = 0; i < 3000; i++) {
      local_bh_disable();
      send(0xC0000200 + 3 + (i / 8) % 4);
      local_bh_enable();
    }
    running--;
  });
  threads.emplace_back([&] {
    for (u32 i = 0; i < 3000; i++) {
      const u32 a = 0xC0000200 + 3 + i % 40;
      receive(i % 2 ? arp(2, kPeer, a, kMac, kOwn) : arp(1, i % 3 ? kPeer : kOther, a, kZero, kOwn));
    }
    running--;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; i++) {
      std::string p = proc();
      EXPECT_FALSE(p.empty());
      if (i % 30 == 29) dp_flush(dp);
    }
    running--;
  });
  while (running.load() > 0) platform::advance(250);
  for (auto& t : threads) t.join();
  dp_flush(dp);
  EXPECT_EQ(ctx()->count, 0u);
  EXPECT_EQ(proc(), "no arp entries.\n");
}

}  // namespace
