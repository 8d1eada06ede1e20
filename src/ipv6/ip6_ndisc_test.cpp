// Neighbour discovery on an Ethernet pipe made directly, with the IPv6
// control beside it and a recording owner: the module frame (dispatch,
// option parser, reachable time, views, start and stop), the neighbour
// cache's states, timers and waiting packets, and router discovery. Frames
// leave to the owner, which also checks that the instance lock is never
// held when they do.
#include "ipv6/ip6_ndisc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "ipv6/ip6ctl_testing.h"
#include "ipv6/ipv6_ops.h"
#include "platform/procfs.h"
#include "platform/random.h"
#include "platform/testing/pcap_file.h"
#include "platform/time.h"

namespace {

using dptest::Bytes;
using Lines = std::vector<std::string>;

// An IPv6 address parsed from text, usable wherever a byte pointer is wanted. The pointer is into
// the object, so a temporary serves just for the call it is written in.
struct A6 {
  u8 b[16];
  explicit A6(const char* t) { EXPECT_EQ(str2in6_addr(t, b), 0) << t; }
  operator const u8*() const { return b; }
};

const A6 kGlobalSrc("2001:db8::1"), kRouter("fe80::1"), kRouter2("fe80::2"), kOwnLL("fe80::1234:5678:9abc:def0"), kAllNodes("ff02::1");
const u8 kMac[6] = {0x02, 0, 0, 0, 0, 0x09};
const u8 kRouterMac[6] = {0x02, 0xaa, 0, 0, 0, 0x01};
const u8 kRouterMac2[6] = {0x02, 0xbb, 0, 0, 0, 0x02};

// The module whose lock note_lock examines. make sets it, and the tests with several threads set
// it to null to turn the check off.
dpmod* g_mod = nullptr;
// Serialises the recording callbacks, which several threads can enter at once in the suites at the
// end.
std::mutex g_owner_lock;
// Counted in the callbacks and asserted in TearDown, so a violation shows up at the end of the
// test, not at the packet that caused it.
std::atomic<int> g_locked_calls{0};

// spin_is_locked does not tell who holds the lock, so the check means something only while a
// single thread drives the pipe.
void note_lock() {
  if (g_mod && spin_is_locked(&g_mod->lock)) g_locked_calls++;
}

// --- builders -----------------------------------------------------------------------

Bytes prefix_opt(const char* prefix, u8 len, u8 flags = 0xC0, u32 valid = 7200, u32 preferred = 3600) {
  // Four units of 8 bytes. The default flags 0xC0 are on-link (0x80) together with address
  // formation (0x40); tests pass 0x80 or 0x40 to get one without the other.
  Bytes o(32, 0);
  o[0] = 3;
  o[1] = 4;
  o[2] = len;
  o[3] = flags;
  put_be32(&o[4], valid);
  put_be32(&o[8], preferred);
  memcpy(&o[16], A6(prefix).b, 16);
  return o;
}
Bytes mtu_opt(u32 field) {
  Bytes o = {5, 1, 0, 0, 0, 0, 0, 0};
  put_be32(&o[4], field);
  return o;
}
// lenbyte sets both the length field and the real size, so slla_opt(mac, 2) is a well-formed
// 16-byte option that the parser accepts and the receiver refuses.
Bytes slla_opt(const u8* mac, u8 lenbyte = 1) {
  Bytes o(8u * lenbyte, 0);
  o[0] = 1;
  o[1] = lenbyte;
  memcpy(&o[2], mac, 6);
  return o;
}
// One server: 8 bytes of header and 16 of address make 24, hence a length byte of 3.
Bytes rdnss_opt(const char* server, u32 lifetime = 300) {
  Bytes o(24, 0);
  o[0] = 25;
  o[1] = 3;
  put_be32(&o[4], lifetime);
  memcpy(&o[8], A6(server).b, 16);
  return o;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The fields of an advertisement a test may vary; the defaults make a valid one. src and mac are
// kept as pointers, so what they point to must outlive the frame's construction.
struct Ra {
  Bytes opts;
  u8 flags = 0;  // M, O, Prf
  u16 lifetime = 1800;
  u32 reachable = 0;
  u32 retrans = 0;
  const u8* src = kRouter;
  const u8* mac = kRouterMac;
  u8 hoplimit = 255;
  u8 code = 0;
};
Bytes ra_frame(const Ra& r) {
  Bytes m = {134, r.code, 0, 0, 64, r.flags, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put_be16(&m[6], r.lifetime);
  put_be32(&m[8], r.reachable);
  put_be32(&m[12], r.retrans);
  m.insert(m.end(), r.opts.begin(), r.opts.end());
  Bytes p = dptest::ipv6(r.src, kAllNodes, 58, m);
  // Set after the checksum has been made. The ICMPv6 checksum does not cover the hop limit, so the
  // packet stays correct apart from the field under test.
  p[7] = r.hoplimit;
  return dptest::ether(p, 0x86DD, kMac, r.mac);
}
// An ICMPv6 message of `type` from the router, a correct checksum.
Bytes icmp_frame(u8 type, Bytes body = Bytes(20, 0)) {
  Bytes m = {type, 0, 0, 0};
  m.insert(m.end(), body.begin(), body.end());
  return dptest::ether(dptest::ipv6(kRouter, kAllNodes, 58, m), 0x86DD, kMac, kRouterMac);
}

// Fixture with one pipe at a time. make builds it, rcv and ra feed it frames, and the results are
// read from the owners' events, the recorder and the procfs views. Time moves only through
// platform::advance, so timers fire at exact milliseconds.
class Ip6NdiscTest : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    root = cprocfs_create_root_dir("ndt");
    ASSERT_NE(root, nullptr);
  }
  void TearDown() override {
    // Tests that build a pipe per case destroy it themselves and set dp to null, so that it is not
    // destroyed twice. The pipe goes before the directory its views were attached to.
    if (dp) dp_destroy(dp);
    if (root) cprocfs_delete_dir(root);
    g_mod = nullptr;
    EXPECT_EQ(g_locked_calls.load(), 0) << "a packet left with the instance lock held";
    g_locked_calls = 0;
    DpTest::TearDown();
  }
  // The four callbacks look at the instance lock first and then take the owner lock, under which
  // the owner records the packet.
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
    note_lock();
    std::lock_guard<std::mutex> g(g_owner_lock);
    dptest::Owner::snddrop(c, s, r);
  }
  static void rcvdrop_cb(void* c, sk_buff* s, u32 r) {
    note_lock();
    std::lock_guard<std::mutex> g(g_owner_lock);
    dptest::Owner::rcvdrop(c, s, r);
  }
  // A pipe "wan" in IPv6 mode native with the module and the control, the
  // link-local address usable; started with `needed` items when >= 0.
  void make(int needed = 1, u32 pkttype = DP_PKTTYPE_ETHER) {
    dp = dp_create(pkttype, 0, &snd_, snd_cb, snddrop_cb, dptest::Owner::filt, &rcv_, rcv_cb, rcvdrop_cb,
                   dptest::Owner::filt);
    ASSERT_NE(dp, nullptr);
    ASSERT_EQ(dp_setname(dp, "wan"), 0);
    dp_cprocfs_attach_dir(dp, root);
    ASSERT_EQ(dp_add_module(dp, "ip6_ndisc"), 0);
    ASSERT_EQ(dp_add_module(dp, "ip6ctl"), 0);
    ASSERT_EQ(dp_create_complete(dp), 0);
    mod = dp_module_get(dp, "ip6_ndisc");
    g_mod = mod;
    // Null on a pipe that is not Ethernet; tests on such a pipe must not use c.
    c = ip6_ndisc_ctx_of(dp);
    dp_set_ipv6_linklocal(dp, kOwnLL, kRouter);
    dp_set_macaddr(dp, kMac);
    dp_set_ip6opt(dp, DP_IP6OPT_LL_USABLE, true);
    rec.attach(dp);
    rec.on<DP_IPV6_DNSSERVER, DP_IPV6_ADDRCONF_OK, DP_IPV6_ADDRCONF_ERROR, DP_IPV6_LLDAD_OK>(dp);
    dp_set_attackcb(dp, [](datapipe*, void* a, u32 kind, u32) { static_cast<Ip6NdiscTest*>(a)->attacks.push_back(kind); },
                    this);
    dp_set_gwmac_report_cb(dp, [](datapipe*, void* a, uintptr_t src, const u8* m) {
      static_cast<Ip6NdiscTest*>(a)->gwmacs.push_back(std::to_string(src) + " " + ethaddr2str(m));
    }, this);
    dp_ip6_set_mode(dp, 2);
    // -1 leaves discovery unstarted, so no solicitation timer interferes with the waits of a test.
    if (needed >= 0) start(u32(needed));
    // Saved before clear wipes the printed lines, because the module's complaint about a wrong
    // pipe type appears during creation.
    made_errors = prints.err;
    clear();
  }
  // Forgets what was recorded and leaves the module's tables and timers as they are.
  void clear() {
    rec.take();
    prints.clear();
    snd_.packets.clear();
    snd_.events.clear();
    rcv_.packets.clear();
    rcv_.events.clear();
    attacks.clear();
    gwmacs.clear();
  }
  void need(u32 items) { dp->ip6ctl.ra_needed(dp->ip6ctl.ra_needed_mod, items); }
  // The mask is set before the event, so the start already finds the wanted items.
  void start(u32 needed) {
    need(needed);
    dp_call_notifier(dp, DP_IPV6_ADDRCONF_START);
  }
  void rcv(const Bytes& b) { dp_rcv_packet(dp, packet(b)); }
  void ra(const Ra& r) { rcv(ra_frame(r)); }
  std::string show(const char* file) {
    std::string text;
    EXPECT_EQ(platform::procfs_read((std::string("ndt/wan/ip6_ndisc/") + file).c_str(), &text), 0) << file;
    return text;
  }
  // The recorded lines that begin with one of the words.
  Lines seen(std::initializer_list<const char*> words) {
    // take empties the recorder, so lines that match no word are lost as well. A test that needs
    // two kinds of line must ask for both in one call.
    Lines out;
    for (const std::string& l : rec.take())
      for (const char* w : words)
        if (l.rfind(w, 0) == 0) {
          out.push_back(l);
          break;
        }
    return out;
  }
  // An IPv6 UDP packet from the host with a zero Ethernet header, or a
  // fragment.
  sk_buff* host_packet(bool fragment = false) {
    // The Ethernet header is 14 bytes and the IPv6 header 40, so the transport header starts at
    // 54. For a fragment only the control block says 44; the bytes remain plain UDP.
    Bytes ip = dptest::ipv6(A6("2001:db8:1::2"), A6("2001:db8:ab::7"), 17, dptest::udp(1000, 2000, 4));
    Bytes f(14, 0);
    put_be16(&f[12], 0x86DD);
    f.insert(f.end(), ip.begin(), ip.end());
    sk_buff* skb = packet(f);
    skb_set_network_header(skb, 14);
    skb_set_transport_header(skb, 54);
    DP_PACKET_CB(skb)->l4proto = fragment ? 44 : 17;
    return skb;
  }
  // The returned entry carries a reference that the test must give back with neighbour_put.
  ip6_neighbour* add(const char* addr, bool* created = nullptr) {
    return neighbour_add(c, A6(addr), NEIGH_ADD_OWN, created);
  }
  // Under the lock, as the receivers do it.
  void set(ip6_neighbour* n, u32 state, const u8* mac = nullptr) {
    SpinLockBh g(&mod->lock);
    if (mac) memcpy(n->mac, mac, 6);
    neighbour_set_state(n, state);
    neigbour_set_timer_for_state(n);
  }
  // Byte 20 is the next header (14 + 6) and byte 54 the ICMPv6 type (14 + 40). The size test comes
  // first so that neither read runs past a short packet.
  size_t sent_ns() {
    size_t k = 0;
    for (const Bytes& p : snd_.packets)
      if (p.size() > 54 && p[20] == 58 && p[54] == 135) k++;
    return k;
  }

  cprocfs_dir* root = nullptr;
  datapipe* dp = nullptr;
  dpmod* mod = nullptr;
  ip6_ndisc_ctx* c = nullptr;
  ip6test::Recorder rec;
  std::vector<u32> attacks;
  std::vector<std::string> gwmacs;
  Lines made_errors;  // printed while the pipe was made
};

// --- frame ---------------------------------------------------------------------------

TEST_F(Ip6NdiscTest, NonEthernetPipeIsInertAndPassesDiscoveryMessages) {
  // Raw IP frames have no Ethernet header, so the messages are fed in as bare IPv6 packets and
  // must come out byte for byte the same.
  make(-1, DP_PKTTYPE_RAWIP);
  EXPECT_EQ(c, nullptr);
  ASSERT_NE(mod, nullptr);
  EXPECT_EQ(mod->ctx, nullptr);
  EXPECT_NE(std::find_if(made_errors.begin(), made_errors.end(),
                         [](const std::string& l) { return l.find("attach: pipe not of type ether") != std::string::npos; }),
            made_errors.end());
  clear();
  for (u8 type : {134, 135, 136}) {
    Bytes m = {type, 0, 0, 0};
    m.resize(24, 0);
    const Bytes p = dptest::ipv6(kRouter, kAllNodes, 58, m);
    rcv(p);
    ASSERT_EQ(rcv_.packets.size(), 1u) << int(type);
    EXPECT_EQ(rcv_.packets[0], p) << int(type);
    rcv_.packets.clear();
  }
}

// What the dispatch does with each kind of message before any receiver.
TEST_F(Ip6NdiscTest, DispatchConsumesDropsOrPasses) {
  make();
  struct Case {
    const char* what;
    Bytes frame;
    Lines events;  // of both ends
  };
  Bytes badsum = ra_frame({});
  // Without options the last byte belongs to the retransmission time, so the message keeps its
  // shape and only the checksum fails.
  badsum.back() ^= 1;
  badsum[14 + 40 + 2] ^= 0;  // (the checksum field itself stays)
  Bytes shortmsg = ra_frame({});
  put_be16(&shortmsg[14 + 4], 200);  // the payload length runs past the frame
  Bytes ramini = icmp_frame(134, Bytes(8, 0));  // 12 bytes: no fixed part
  Bytes echo = icmp_frame(128);
  const Case cases[] = {
      {"router solicitation", icmp_frame(133), {}},
      {"neighbour solicitation of hop limit 64", icmp_frame(135), {"rcvdrop:61"}},
      {"advertisement failing its checksum", badsum, {"rcvdrop:61"}},
      {"advertisement cut short", shortmsg, {"rcvdrop:61"}},
      {"advertisement shorter than its fixed part", ramini, {"rcvdrop:61"}},
      {"echo request", echo, {"rcv"}},
  };
  for (const Case& k : cases) {
    // The cases share one pipe, so the records are emptied each time. The empty router view after
    // each case shows that nothing was learned from it.
    clear();
    rcv(k.frame);
    Lines ev = snd_.events;
    ev.insert(ev.end(), rcv_.events.begin(), rcv_.events.end());
    EXPECT_EQ(ev, k.events) << k.what;
    EXPECT_EQ(seen({"begin", "addr", "ev"}), Lines{}) << k.what;
    EXPECT_EQ(show("router"), "") << k.what;
  }
}

TEST_F(Ip6NdiscTest, AdvertisementRefusedByConnectAllowedIsFreedUnread) {
  make();
  // A result of 0 forbids the connection. The advertisement then disappears without a drop report,
  // unlike the malformed ones, which are reported with 61.
  dpmodchain_set_connect_allowfunc(&dp->ipv6chain, [](datapipe*, void*) { return 0; }, nullptr);
  ra({.opts = slla_opt(kRouterMac)});
  EXPECT_EQ(rcv_.events, Lines{});
  EXPECT_EQ(seen({"begin", "ev"}), Lines{});
  EXPECT_EQ(show("router"), "");
  EXPECT_EQ(show("neighbour"), "");
}

TEST_F(Ip6NdiscTest, ReachableTimeIsDrawnWithinHalfToOneAndAHalfBase) {
  struct Case {
    u32 word;
    u32 want;
  };
  // The top bit is not used; the word's remainder by ten times the base.
  const Case cases[] = {{0, 15000}, {299999, 44999}, {0x80000000u, 15000}, {300000, 15000}};
  for (const Case& k : cases) {
    // Pushed before make, because the first draw happens while the pipe is being built.
    platform::random_push(&k.word, 4);
    make(-1);
    EXPECT_EQ(c->ReachableTime, k.want) << k.word;
    dp_destroy(dp);
    dp = nullptr;
  }
  // Drawn again every 7200 s.
  make(-1);
  const u32 w = 299999;
  platform::random_push(&w, 4);
  // In milliseconds, exactly the redraw interval. Until then the earlier value stays in force.
  platform::advance(7200 * 1000);
  EXPECT_EQ(c->ReachableTime, 44999u);
}

TEST_F(Ip6NdiscTest, FreshConfigView) {
  // 15000 + 150000 / 10 = 30000, which makes the ReachableTime line of the view predictable.
  const u32 w = 150000;  // ReachableTime 30000
  platform::random_push(&w, 4);
  make(-1);
  EXPECT_EQ(show("config"),
            "BaseReachableTime     :    30000ms (0x7530)\n"
            "DadInitRetransTimer   :     1000ms (0x3e8)\n"
            "RetransTimer          :     1000ms (0x3e8)\n"
            "ReachableTime         :    30000ms (0x7530)\n"
            "DelayTime             :     5000ms (0x1388)\n"
            "DupAddrDetectTransmits:        1 (0x1)\n"
            "# destination         :        0\n"
            "# good destination    :      597\n"
            "# bad destination     :      682\n"
            "# maxdel destination  :       85\n");
  EXPECT_EQ(show("destinations"), "");
  EXPECT_EQ(show("dad"), "complete\n");
  // The detection view follows the option bit: without a usable link-local address it reports a
  // detection in process, even though no probe was sent and no timer runs.
  dp_set_ip6opt(dp, DP_IP6OPT_LL_USABLE, false);
  EXPECT_EQ(show("dad"), "in process, nsent 0, timer stopped\n");
}

TEST_F(Ip6NdiscTest, ParseOptions) {
  struct Case {
    const char* what;
    Bytes area;
    int rc;
    // With the 8-byte link-layer option in front, the MTU option is at 8; behind an MTU and a
    // link-layer option the second one is at 16.
    int mtu_at;  // offset of the MTU slot's option, -1 none
  };
  const Bytes mtu = mtu_opt(1500), slla = slla_opt(kRouterMac);
  const Case cases[] = {
      {"valid options", cat({slla, mtu}), 0, 8},
      {"the last of a type wins", cat({mtu, slla, mtu}), 0, 16},
      {"zero length after valid options", cat({slla, mtu, Bytes{7, 0, 0, 0, 0, 0, 0, 0}}), -1, 8},
      {"an option past the area", cat({slla, Bytes{5, 2, 0, 0, 0, 0, 0, 0}}), -1, -1},
      {"type 0 ends the walk", cat({Bytes{0, 1, 0, 0, 0, 0, 0, 0}, mtu}), 0, -1},
      {"two bytes left are no option", cat({mtu, Bytes{5, 0}}), 0, 0},
      {"an unknown type is skipped", cat({Bytes{9, 1, 0, 0, 0, 0, 0, 0}, mtu}), 0, 8},
  };
  for (const Case& k : cases) {
    const u8* table[IP6_NDISC_OPT_SLOTS];
    // A non-null filler shows that the parser clears the slots it does not fill; a table of nulls
    // would hide a missing reset.
    for (auto& t : table) t = reinterpret_cast<const u8*>(1);
    EXPECT_EQ(parse_options(table, k.area.data(), u32(k.area.size())), k.rc) << k.what;
    // The table is compared only after success, so the offsets in the failing rows are not looked
    // at.
    if (k.rc == 0) {
      EXPECT_EQ(table[5], k.mtu_at < 0 ? nullptr : k.area.data() + k.mtu_at) << k.what;
      EXPECT_EQ(table[9], nullptr) << k.what;
    }
  }
}

TEST_F(Ip6NdiscTest, StopThenStartEmptiesEveryTableAndSolicitsAtOnce) {
  make();
  ra({.opts = cat({slla_opt(kRouterMac), prefix_opt("2001:db8:ab::", 64)})});
  ip6_neighbour* n = add("2001:db8:ab::5");
  // Queued without a timer or a solicitation, so the packet just waits in the entry when the stop
  // arrives.
  neighbour_queue_packet(n, host_packet());
  neighbour_put(n);
  ASSERT_NE(show("router"), "");
  ASSERT_NE(show("prefixes"), "");
  dp_call_notifier(dp, DP_IPV6_ADDRCONF_STOP);
  EXPECT_EQ(show("router"), "");
  EXPECT_EQ(show("prefixes"), "");
  EXPECT_EQ(show("neighbour"), "");
  // A stopped module still learns from advertisements, so the tables fill again and the start has
  // something to empty.
  ra({.opts = slla_opt(kRouterMac)});
  ASSERT_NE(show("neighbour"), "");
  clear();
  start(1);
  EXPECT_EQ(show("router"), "");
  EXPECT_EQ(show("neighbour"), "");
  // The waiting packet was freed without an answer or a drop report.
  EXPECT_EQ(rcv_.events, Lines{});
  // The unsolicited advertisement of our address, then the solicitation.
  ASSERT_EQ(snd_.packets.size(), 2u);
  EXPECT_EQ(snd_.packets[0][54], 136);
  EXPECT_EQ(snd_.packets[1][54], 133);
}

// --- neighbour cache ----------------------------------------------------------------

TEST_F(Ip6NdiscTest, UnansweredResolutionSendsFourSolicitationsThenFailsTheWaitingPackets) {
  make(-1);
  bool created = false;
  ip6_neighbour* n = add("2001:db8:ab::12:3456", &created);
  ASSERT_TRUE(created);
  {
    // Queueing and the state timer need the instance lock; the solicitation is sent after it is
    // released, since nothing may leave under it.
    SpinLockBh g(&mod->lock);
    neighbour_queue_packet(n, host_packet());
    neighbour_queue_packet(n, host_packet(true));
    neigbour_set_timer_for_state(n);
  }
  neighbour_send_ns(n);
  // The three references are the cache's, the timer's and the test's own.
  EXPECT_EQ(show("neighbour"),
            "2001:db8:ab::12:3456 incomplete 00:00:00:00:00:00 inuse 3, queued 2, unanswered 1/3, timer in 1 secs\n");
  neighbour_put(n);
  // The first solicitation left at 0 s, and the expiries at 1, 2 and 3 s add three more. The
  // packets are still waiting then.
  for (int s = 1; s <= 3; s++) platform::advance(1000);
  EXPECT_EQ(sent_ns(), 4u);
  EXPECT_EQ(rcv_.events, Lines{});
  // The expiry at 4 s gives up instead of soliciting. The UDP packet comes back as an ICMPv6
  // error, while the fragment is dropped with 63.
  platform::advance(1000);
  EXPECT_EQ(sent_ns(), 4u);
  EXPECT_EQ(show("neighbour"), "");
  EXPECT_EQ(rcv_.events, Lines{"rcv"});
  EXPECT_EQ(snd_.events.back(), "snddrop:63");
  ASSERT_EQ(rcv_.packets.size(), 1u);
  const Bytes& err = rcv_.packets[0];
  // 14 bytes of Ethernet, 40 of IPv6 and 8 of ICMPv6 header. The two bytes checked next are type
  // 1, destination unreachable, and code 3, address unreachable.
  ASSERT_GE(err.size(), 14u + 48u);
  EXPECT_EQ(err[14 + 40], 1);
  EXPECT_EQ(err[14 + 41], 3);

  // Each solicitation: to the solicited-node group of the address, from our
  // link-local address with our MAC in the option; read by tshark.
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  platform::testing::PcapFile pcap(platform::testing::kPcapEthernet);
  for (auto& p : snd_.packets)
    if (p.size() > 54 && p[54] == 135) pcap.add(p);
  pcap.add(err);
  const std::string path = platform::testing::temp_file("ndisc_ns.pcap");
  ASSERT_TRUE(pcap.write(path));
  const auto lines = platform::testing::run_lines(
      tshark + " -r " + path + " -T fields -e eth.dst -e ipv6.src -e ipv6.dst "
               "-e icmpv6.type -e icmpv6.code -e icmpv6.nd.ns.target_address -e icmpv6.opt.linkaddr "
               "-e icmpv6.checksum.status");
  // Removed before the assertions, which may leave the test early and would otherwise leave the
  // file behind.
  remove(path.c_str());
  // Four solicitations and the error, in the order they were added.
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(lines[i],
              "33:33:ff:12:34:56\tfe80::1234:5678:9abc:def0\tff02::1:ff12:3456\t135\t0\t2001:db8:ab::12:3456\t"
              "02:00:00:00:00:09\t1")
        << i;
  const auto f = platform::testing::split_tabs(lines[4]);
  ASSERT_GE(f.size(), 8u);
  // The error quotes the failed packet, so tshark lists the inner destination after the outer one,
  // separated by a comma. Only the outer one is wanted.
  EXPECT_EQ(f[2].substr(0, f[2].find(',')), "2001:db8:1::2");
  EXPECT_EQ(f[3], "1");
  EXPECT_EQ(f[4], "3");
  EXPECT_EQ(f[7], "1");
}

TEST_F(Ip6NdiscTest, UnusableLinkLocalAddressSendsCountsAndFailsNothing) {
  make(-1);
  dp_set_ip6opt(dp, DP_IP6OPT_LL_USABLE, false);
  ip6_neighbour* n = add("2001:db8:ab::9");
  {
    SpinLockBh g(&mod->lock);
    neighbour_queue_packet(n, host_packet());
    neigbour_set_timer_for_state(n);
  }
  neighbour_send_ns(n);
  neighbour_put(n);
  // Ten expiries pass. Each arms the timer again without counting an attempt, so the view shows no
  // unanswered part and the packet still waits.
  platform::advance(10000);
  EXPECT_EQ(sent_ns(), 0u);
  EXPECT_EQ(rcv_.events, Lines{});
  EXPECT_EQ(show("neighbour"), "2001:db8:ab::9 incomplete 00:00:00:00:00:00 inuse 2, queued 1, timer in 1 secs\n");
  // Once usable, the next expiry solicits.
  dp_set_ip6opt(dp, DP_IP6OPT_LL_USABLE, true);
  platform::advance(1000);
  EXPECT_EQ(sent_ns(), 1u);
}

// The timer rows of the state table, each from its state.
TEST_F(Ip6NdiscTest, StateTimersMoveEntriesAlongTheTable) {
  make(-1);
  const u32 w = 150000;  // ReachableTime 30000
  struct Case {
    u32 from;
    u32 after_ms;
    const char* then;  // state name, or "" when gone
    size_t ns;         // solicitations sent meanwhile
    bool unicast;
  };
  // Each row is one expiry. A stale entry disappears after 300 s, and a probe that expires once
  // stays in probe and sends another unicast solicitation.
  const Case cases[] = {
      {NUD_REACHABLE, 30000, "stale", 0, false},
      {NUD_STALE, 300000, "", 0, false},
      {NUD_DELAY, 5000, "probe", 1, true},
      {NUD_PROBE, 1000, "probe", 1, true},
  };
  for (const Case& k : cases) {
    platform::random_push(&w, 4);
    // Fixed by hand so that the reachable row expires after exactly 30000 ms, whatever was drawn.
    c->ReachableTime = 30000;
    clear();
    ip6_neighbour* n = add("2001:db8:ab::77");
    set(n, k.from, kRouterMac);
    // The test's reference goes first, so that an entry that expires can really be freed.
    neighbour_put(n);
    // Stopping one millisecond early pins the moment: the old state must still show here and the
    // new one right after the next step.
    platform::advance(k.after_ms - 1);
    EXPECT_NE(show("neighbour").find(ip6_ndisc_state2str(k.from)), std::string::npos) << k.from;
    platform::advance(1);
    const std::string v = show("neighbour");
    if (*k.then)
      EXPECT_NE(v.find(std::string(" ") + k.then + " "), std::string::npos) << k.from << ": " << v;
    else
      EXPECT_EQ(v, "") << k.from;
    EXPECT_EQ(sent_ns(), k.ns) << k.from;
    if (k.unicast && !snd_.packets.empty()) {
      const Bytes& p = snd_.packets.back();
      // A probe goes to the neighbour's known MAC and its own address, not to the solicited-node
      // group used for resolution.
      EXPECT_EQ(Bytes(p.begin(), p.begin() + 6), Bytes(kRouterMac, kRouterMac + 6));
      EXPECT_EQ(0, memcmp(&p[14 + 24], A6("2001:db8:ab::77").b, 16));
    }
    // Clears the cache so that the entry of one row cannot send or expire during the next.
    ip6_ndisc_flush_ndisc(mod);
  }
  // A reachable entry left alone: stale after ReachableTime, gone 300 s
  // later.
  ip6_neighbour* n = add("2001:db8:ab::78");
  set(n, NUD_REACHABLE, kRouterMac);
  neighbour_put(n);
  platform::advance(30000);
  EXPECT_NE(show("neighbour").find(" stale "), std::string::npos);
  platform::advance(300000);
  EXPECT_EQ(show("neighbour"), "");
}

TEST_F(Ip6NdiscTest, AddressesDifferingInTheirFirst64BitsShareAChain) {
  make(-1);
  // The hash depends on the lower 8 bytes alone, so 2001:db8:: and fe80:: with the same interface
  // part collide.
  EXPECT_EQ(neighbour_hash(A6("2001:db8::1:2:3:4")), neighbour_hash(A6("fe80::1:2:3:4")));
  EXPECT_NE(neighbour_hash(A6("2001:db8::1:2:3:4")), neighbour_hash(A6("2001:db8::1:2:3:5")));
  // Both found on it, in the order they came, and the second add of one
  // address finds the first.
  ip6_neighbour* a = add("2001:db8::1:2:3:4");
  ip6_neighbour* b = add("fe80::1:2:3:4");
  bool created = true;
  ip6_neighbour* again = add("fe80::1:2:3:4", &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(again, b);
  EXPECT_EQ(a->next, b);
  // b and again are the same entry holding two references, so it is put twice. The view then shows
  // inuse 1 for each entry, the cache's own.
  for (ip6_neighbour* n : {a, b, again}) neighbour_put(n);
  EXPECT_EQ(show("neighbour"),
            "2001:db8::1:2:3:4 incomplete 00:00:00:00:00:00 inuse 1, timer off\n"
            "fe80::1:2:3:4 incomplete 00:00:00:00:00:00 inuse 1, timer off\n");
}

TEST_F(Ip6NdiscTest, CacheIsBoundedOverallAndForLearnedEntries) {
  make(-1);
  char t[48];
  int made = 0, learned = 0;
  for (int i = 0; i < 2000; i++) {
    snprintf(t, sizeof t, "2001:db8:ab::%x", i + 1);
    // The first 1000 calls ask for learned entries and stop succeeding at their own lower bound.
    // The next 1000 then fill what is left up to the overall bound, so learned entries cannot
    // crowd out our own.
    if (ip6_neighbour* n = neighbour_add(c, A6(t), i < 1000 ? NEIGH_ADD_LEARNED : NEIGH_ADD_OWN, nullptr)) {
      made++;
      // Adds 1 for an entry made during the first half and 0 otherwise.
      learned += i < 1000;
      neighbour_put(n);
    }
  }
  EXPECT_EQ(learned, IP6_NDISC_MAX_LEARNED);
  EXPECT_EQ(made, IP6_NDISC_MAX_NEIGHBOURS);
}

// --- router discovery -----------------------------------------------------------------

TEST_F(Ip6NdiscTest, RoutersListByPreferenceAndTheReachableOneIsDefault) {
  make();
  // Medium with its link-layer address first, then high without.
  ra({.opts = slla_opt(kRouterMac), .flags = 0x00});
  ra({.opts = {}, .flags = 0x08, .src = kRouter2, .mac = kRouterMac2});
  EXPECT_EQ(show("router"),
            "fe80::2 cached, pref 1, inuse 2, timer in 1800 secs\n"
            "fe80::1 stale 02:aa:00:00:00:01, pref 0, inuse 2, timer in 1800 secs\n");
  // fe80::2 heads the list with preference 1 but has no neighbour yet, so the choice falls on
  // fe80::1, whose MAC is known.
  ip6_router* d = router_select_default_router(c);
  EXPECT_EQ(0, memcmp(d->addr, kRouter.b, 16));
  router_put(d);
  ra({.opts = slla_opt(kRouterMac2), .flags = 0x08, .src = kRouter2, .mac = kRouterMac2});
  // With its own MAC learned, fe80::2 is resolved too, and its higher preference now decides.
  d = router_select_default_router(c);
  EXPECT_EQ(0, memcmp(d->addr, kRouter2.b, 16));
  router_put(d);
  // One report for each advertisement from a live router, repeats included. The MAC comes from the
  // Ethernet source, so the second advertisement is reported without a link-layer option.
  EXPECT_EQ(gwmacs, (std::vector<std::string>{"1 02:aa:00:00:00:01", "1 02:bb:00:00:00:02", "1 02:bb:00:00:00:02"}));
  // Prf 10 (reserved) is medium: the high one moves behind the other.
  ra({.opts = {}, .flags = 0x10, .src = kRouter2, .mac = kRouterMac2});
  // 0x10 >> 3 is 2, which maps to 0. Taken out and inserted again, fe80::2 lands behind fe80::1,
  // which has the same preference.
  EXPECT_EQ(show("router").substr(0, 8), "fe80::1 ");
  EXPECT_NE(show("router").find("fe80::2 stale 02:bb:00:00:00:02, pref 0"), std::string::npos);
  // inuse 3 is made up of the cache, the timer and the router that points to the entry.
  EXPECT_NE(show("neighbour").find("fe80::2 stale 02:bb:00:00:00:02 inuse 3, router"), std::string::npos) << show("neighbour");
}

TEST_F(Ip6NdiscTest, LifetimeZeroRemovesAKnownRouterAndAddsNoUnknownOne) {
  make(1);
  // From an unknown source: no router, item 1 unset, the rest reported.
  ra({.opts = cat({prefix_opt("2001:db8:ab::", 64), mtu_opt(1480), rdnss_opt("2001:db8:d::1")}), .lifetime = 0});
  EXPECT_EQ(show("router"), "");
  // The order is the receiver's: MTU, then prefixes, then servers and their event. ev 6030 is
  // missing because the only needed item, the router, was not seen.
  EXPECT_EQ(seen({"addr", "dns", "mtu", "ev 6009", "ev 6030"}),
            (Lines{"mtu 1480", "addr 2001:db8:ab::1234:5678:9abc:def0 64 7200 3600 0", "dns 1 2001:db8:d::1 300",
                   "ev 6009"}));
  EXPECT_EQ(c->items_seen & IP6_NDISC_ITEM_ROUTER, 0u);
  // A known router goes; its neighbour stays, no router's now.
  ra({.opts = slla_opt(kRouterMac)});
  EXPECT_EQ(seen({"ev 6030"}), Lines{"ev 6030"});
  ASSERT_NE(show("router"), "");
  // The router had held a reference on its neighbour. Once it goes the count is 2, for the cache
  // and the timer, and the view no longer says router.
  ra({.opts = slla_opt(kRouterMac), .lifetime = 0});
  EXPECT_EQ(show("router"), "");
  EXPECT_EQ(show("neighbour"), "fe80::1 stale 02:aa:00:00:00:01 inuse 2, timer in 300 secs\n");
}

TEST_F(Ip6NdiscTest, ReachableAndRetransTimesFromTheAdvertisement) {
  make();
  struct Case {
    u32 reachable, retrans;
    u32 base, lo, hi, retrans_after;
  };
  // 0 and 3600001 fall outside the accepted 1 to 3600000 and leave the base at 30000. An accepted
  // base of 20000 draws from 10000 to 29999. A retransmission time of 1 is taken, since only 0
  // means unspecified.
  const Case cases[] = {
      {0, 0, 30000, 15000, 44999, 1000},
      {3600001, 0, 30000, 15000, 44999, 1000},
      {20000, 1, 20000, 10000, 29999, 1},
      {3600000, 2500, 3600000, 1800000, 5399999, 2500},
  };
  for (const Case& k : cases) {
    {
      // Puts back the defaults, because an accepted value would otherwise carry over into the next
      // case.
      SpinLockBh g(&mod->lock);
      c->BaseReachableTime = 30000;
      c->RetransTimer = 1000;
      c->ReachableTime = 30000;
    }
    ra({.reachable = k.reachable, .retrans = k.retrans});
    EXPECT_EQ(c->BaseReachableTime, k.base) << k.reachable;
    EXPECT_GE(c->ReachableTime, k.lo) << k.reachable;
    EXPECT_LE(c->ReachableTime, k.hi) << k.reachable;
    EXPECT_EQ(c->RetransTimer, k.retrans_after) << k.reachable;
  }
}

TEST_F(Ip6NdiscTest, PrefixOptionsFormAddressesAndOnLinkEntries) {
  make(3);
  // Of six options, two form addresses. The /48 is only on-link and has no timer, the unknown /56
  // has lifetime 0, the length 200 is no IPv6 length, and the fd00 prefix is unique local.
  ra({.opts = cat({prefix_opt("2001:db8:ab::", 64), prefix_opt("2001:db8:cd::", 64),
                   prefix_opt("2001:db8:ee::", 48, 0x80, 0xFFFFFFFF), prefix_opt("2001:db8:ff::", 56, 0x80, 0),
                   prefix_opt("2001:db8:99::", 200, 0xC0), prefix_opt("fd00:1::", 64, 0xC0)})});
  EXPECT_EQ(seen({"addr", "ev 6030"}),
            (Lines{"addr 2001:db8:ab::1234:5678:9abc:def0 64 7200 3600 0",
                   "addr 2001:db8:cd::1234:5678:9abc:def0 64 7200 3600 0", "ev 6030"}));
  // The two /64 entries stand in order of arrival, ahead of the shorter /48.
  EXPECT_EQ(show("prefixes"),
            "2001:db8:ab::/64 onlink, timer in 7200 secs\n"
            "2001:db8:cd::/64 onlink, timer in 7200 secs\n"
            "2001:db8:ee::/48 onlink, timer off\n");
  // A known prefix with valid lifetime 0 goes at the next tick.
  ra({.opts = prefix_opt("2001:db8:cd::", 64, 0x80, 0)});
  platform::advance(1000);
  // The first prefix was not repeated in the second advertisement, so its timer just ran on from
  // 7200 to 7199.
  EXPECT_EQ(show("prefixes"), "2001:db8:ab::/64 onlink, timer in 7199 secs\n2001:db8:ee::/48 onlink, timer off\n");
  // A prefix option whose length byte is not 4 is no prefix.
  Bytes longopt = prefix_opt("2001:db8:77::", 64);
  longopt[1] = 5;
  // Five units are 40 bytes. The option is well formed and passes the parser, so only the
  // receiver's own length check can skip it.
  longopt.resize(40, 0);
  clear();
  ra({.opts = longopt});
  EXPECT_EQ(seen({"addr"}), Lines{});
  EXPECT_EQ(show("prefixes").find("77"), std::string::npos);
}

TEST_F(Ip6NdiscTest, RouterSolicitationForms) {
  struct Case {
    bool llopt, usable;
    size_t len;
    const char* src;
  };
  // 40 bytes of IPv6 header and 8 of solicitation make 48, and the link-layer option brings it to
  // 56. An unusable address yields the source ::.
  const Case cases[] = {
      {true, true, 56, "fe80::1234:5678:9abc:def0"},
      {false, true, 48, "fe80::1234:5678:9abc:def0"},
      {true, false, 56, "::"},
  };
  for (const Case& k : cases) {
    make(-1);
    dp_set_enable_rs_linklayer_option(dp, k.llopt);
    dp_set_ip6opt(dp, DP_IP6OPT_LL_USABLE, k.usable);
    start(1);
    // Behind the unsolicited advertisement, sent while the address is usable.
    ASSERT_EQ(snd_.packets.size(), k.usable ? 2u : 1u);
    const Bytes& p = snd_.packets.back();
    ASSERT_EQ(p.size(), 14 + k.len);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 14), (Bytes{0x33, 0x33, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 0x09, 0x86, 0xDD}));
    EXPECT_EQ(0, memcmp(&p[14 + 8], A6(k.src).b, 16));
    EXPECT_EQ(0, memcmp(&p[14 + 24], A6("ff02::2").b, 16));
    EXPECT_EQ(p[14 + 7], 255);
    EXPECT_EQ(p[54], 133);
    EXPECT_TRUE(dp_csum_ipv6_ok(&p[14], &p[54], u32(k.len - 40), 58));
    if (k.llopt) {
      // Offset 62 is 14 + 40 + 8, right behind the fixed part: type 1, one unit, then our MAC.
      EXPECT_EQ(Bytes(p.begin() + 62, p.end()), (Bytes{1, 1, 0x02, 0, 0, 0, 0, 0x09}));
    }
    dp_destroy(dp);
    dp = nullptr;
  }
}

TEST_F(Ip6NdiscTest, SolicitationsEveryFourSecondsThenAddrconfError) {
  make(-1);
  start(1);
  std::vector<size_t> sent = {snd_.packets.size()};
  for (int s = 4; s <= 20; s += 4) {
    // Together with the single millisecond below this makes one interval. No error may appear in
    // the first 3999 ms of each, including the interval after the error.
    platform::advance(3999);
    EXPECT_EQ(seen({"ev 6040"}), Lines{}) << s;
    platform::advance(1);
    sent.push_back(snd_.packets.size());
    if (s == 16) {
      EXPECT_EQ(seen({"ev 6040"}), Lines{"ev 6040"});
    }
  }
  // Solicitations leave at 0, 4, 8 and 12 s. The expiry at 16 s only reports the error, and
  // nothing follows by 20 s.
  EXPECT_EQ(sent, (std::vector<size_t>{2, 3, 4, 5, 5, 5}));  // the first behind the advertisement
}

TEST_F(Ip6NdiscTest, RouterWithoutTheNeededPrefixGivesAddrconfErrorAtTheNextExpiry) {
  // Two items are wanted and a bare advertisement supplies only the router, so it neither
  // completes nor fails the configuration by itself.
  make(3);
  ra({});
  EXPECT_EQ(seen({"ev 6030", "ev 6040"}), Lines{});
  platform::advance(4000);
  EXPECT_EQ(seen({"ev 6030", "ev 6040"}), Lines{"ev 6040"});
  // With a router on the list the expiry reports the error at once instead of sending another
  // solicitation.
  EXPECT_EQ(snd_.packets.size(), 0u);
}

// Malformed advertisements: dropped with 61, nothing learned.
TEST_F(Ip6NdiscTest, MalformedAdvertisementsAreDroppedUnread) {
  make(-1);  // no solicitation timer beside the waits
  struct Case {
    const char* what;
    Ra r;
    const char* message;
    bool attack;
  };
  // Only the rows that the option parser refuses report an attack event. The zero-length row has a
  // good prefix in front, which must not be taken either.
  const Case cases[] = {
      {"global source", {.src = kGlobalSrc}, "ndisc_recv_ra(2001:db8::1): not link local", false},
      {"hop limit", {.hoplimit = 64}, "ndisc_recv_ra(fe80::1): hop limit != 255 (64)", false},
      {"code", {.code = 1}, "ndisc_recv_ra(fe80::1): core != 0 (1)", false},
      {"zero length option",
       {.opts = cat({prefix_opt("2001:db8:ab::", 64), Bytes{3, 0, 0, 0, 0, 0, 0, 0}})},
       "ndisc_recv_ra(fe80::1): parse_options failed",
       true},
      {"option past the end", {.opts = Bytes{5, 3, 0, 0, 0, 0, 0, 0}}, "ndisc_recv_ra(fe80::1): parse_options failed", true},
      {"link-layer option of two units", {.opts = slla_opt(kRouterMac, 2)}, "ndisc_recv_ra(fe80::1): ll addr length mismatch",
       false},
  };
  for (const Case& k : cases) {
    clear();
    platform::advance(31000);  // the messages' bucket refills, the attack reports' quiet period ends
    ra(k.r);
    EXPECT_EQ(rcv_.events, Lines{"rcvdrop:61"}) << k.what;
    ASSERT_FALSE(prints.err.empty()) << k.what;
    // Looks at the last printed line, so earlier output during the wait does not matter.
    EXPECT_NE(prints.err.back().find(k.message), std::string::npos) << k.what << ": " << prints.err.back();
    EXPECT_EQ(attacks, k.attack ? std::vector<u32>{6} : std::vector<u32>{}) << k.what;
    EXPECT_EQ(seen({"addr", "begin", "ev"}), Lines{}) << k.what;
    EXPECT_EQ(show("router"), "") << k.what;
    EXPECT_EQ(show("neighbour"), "") << k.what;
  }
}

TEST_F(Ip6NdiscTest, RoutersAndPrefixesAreBounded) {
  make();
  char t[48];
  Bytes prefixes;
  for (int i = 0; i < 80; i++) {
    snprintf(t, sizeof t, "2001:db8:%x::", i + 1);
    // All in a single advertisement and on-link only (0x80), so no addresses are formed on the
    // way.
    prefixes = cat({prefixes, prefix_opt(t, 48, 0x80)});
  }
  ra({.opts = prefixes});
  platform::advance(1000);  // one table-full message a second
  for (int i = 0; i < 20; i++) {
    snprintf(t, sizeof t, "fe80::%x", i + 10);
    // Named, because Ra keeps a bare pointer to the address until the frame is built.
    const A6 src(t);
    ra({.opts = {}, .src = src});
  }
  size_t routers = 0, lines = 0;
  for (char ch : show("router")) routers += ch == '\n';
  for (char ch : show("prefixes")) lines += ch == '\n';
  EXPECT_EQ(routers, size_t(IP6_NDISC_MAX_ROUTERS));
  EXPECT_EQ(lines, size_t(IP6_NDISC_MAX_PREFIXES));
  // Many additions fail on each table, yet each leaves a single message because of the rate limit.
  EXPECT_EQ(count_lines("router_add: no memory"), 1u);
  EXPECT_EQ(count_lines("prefix_add: no memory"), 1u);
}

// --- destination cache and send slot --------------------------------------------------

const A6 kHost("2001:db8:ab::7"), kHostLL("fe80::77"), kGua("2001:db8:ab::1");
const u8 kHostMac[6] = {0x02, 0xcc, 0, 0, 0, 0x07};

// A neighbour-discovery message of `type` with a correct checksum.
Bytes nd_frame(u8 type, const u8* src, const u8* dst, const Bytes& body, const u8* srcmac, u8 hop = 255) {
  Bytes m = {type, 0, 0, 0};
  m.insert(m.end(), body.begin(), body.end());
  Bytes p = dptest::ipv6(src, dst, 58, m);
  p[7] = hop;
  return dptest::ether(p, 0x86DD, kMac, srcmac);
}
// Bytes 4.. of a solicitation or advertisement: flags (advertisements),
// target, options.
Bytes nsna_body(const u8* target, const Bytes& opts = {}, u8 flags = 0) {
  Bytes b = {flags, 0, 0, 0};
  b.insert(b.end(), target, target + 16);
  b.insert(b.end(), opts.begin(), opts.end());
  return b;
}
// Same layout as the source option; only the type differs, 2 for the target's address.
Bytes tlla_opt(const u8* mac) {
  Bytes o = slla_opt(mac);
  o[0] = 2;
  return o;
}
Bytes redirect_body(const u8* target, const u8* dest, const Bytes& opts = {}) {
  // Four reserved bytes, then the target, which is the new next hop, then the destination it
  // applies to.
  Bytes b(4, 0);
  b.insert(b.end(), target, target + 16);
  b.insert(b.end(), dest, dest + 16);
  b.insert(b.end(), opts.begin(), opts.end());
  return b;
}
// The router, solicited and override flags in the first body byte of an advertisement, which is
// byte 58 of the frame.
constexpr u8 kR = 0x80, kS = 0x40, kO = 0x20;

// Adds a routed pipe and packets sent from the host, so that the tests can follow a packet through
// destination, next hop and neighbour.
class Ip6NdiscSendTest : public Ip6NdiscTest {
 protected:
  // The pipe with a router (its MAC known) advertising an on-link /64 and
  // our global address in it.
  void make_routed(bool onlink = true) {
    make();
    ra({.opts = cat({slla_opt(kRouterMac), prefix_opt("2001:db8:ab::", 64, onlink ? 0xC0 : 0x40)})});
    dp_set_ipv6_gua(dp, kGua, nullptr);
    clear();
  }
  // A UDP packet from the host to `dst` with a zero Ethernet header, into
  // the send direction.
  void send(const u8* dst, bool gwmark = false, const u8* src = nullptr) {
    Bytes ip = dptest::ipv6(src ? src : kGua.b, dst, 17, dptest::udp(1000, 2000, 4));
    Bytes f(14, 0);
    put_be16(&f[12], 0x86DD);
    f.insert(f.end(), ip.begin(), ip.end());
    sk_buff* skb = packet(f);
    // The mark sends the packet to the router even if its destination is on-link.
    if (gwmark) DP_PACKET_CB(skb)->flags |= DP_CB_GATEWAY_MARK;
    dp_snd_packet(dp, skb);
  }
  // The destination MAC of the i-th packet that left. An index past the end throws, which fails
  // the test.
  Bytes dmac(size_t i) { return Bytes(snd_.packets.at(i).begin(), snd_.packets.at(i).begin() + 6); }
  size_t lines(const char* file) {
    size_t k = 0;
    for (char ch : show(file)) k += ch == '\n';
    return k;
  }
};

TEST_F(Ip6NdiscSendTest, LinkAddressesWithoutResolution) {
  struct Case {
    const char* what;
    const char* dst;
    bool lte;
    Bytes mac;
  };
  // A multicast MAC is 33:33 followed by the last four address bytes, so ff02::1:ff00:7 gives
  // 33:33:ff:00:00:07. The LTE flag overrides this with the broadcast address.
  const Case cases[] = {
      {"all nodes", "ff02::1", false, {0x33, 0x33, 0, 0, 0, 1}},
      {"solicited node", "ff02::1:ff00:7", false, {0x33, 0x33, 0xff, 0, 0, 7}},
      {"LTE flag, unicast", "2001:db8:ab::7", true, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"LTE flag, multicast", "ff02::1", true, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const Case& k : cases) {
    make_routed();
    dp_set_lte_hack(dp, k.lte);
    send(A6(k.dst));
    ASSERT_EQ(snd_.events, Lines{"snd"}) << k.what;
    EXPECT_EQ(dmac(0), k.mac) << k.what;
    EXPECT_EQ(Bytes(snd_.packets[0].begin() + 6, snd_.packets[0].begin() + 12), Bytes(kMac, kMac + 6)) << k.what;
    // These addresses follow from the destination or the flag alone, so no cache entry is made and
    // nothing is solicited.
    EXPECT_EQ(show("destinations"), "") << k.what;
    EXPECT_EQ(sent_ns(), 0u) << k.what;
    dp_destroy(dp);
    dp = nullptr;
  }
}

TEST_F(Ip6NdiscSendTest, OnLinkHostIsSolicitedQueuedThenSentWhenAdvertised) {
  make_routed();
  send(kHost);
  // One solicitation at once, the packet waits.
  ASSERT_EQ(snd_.packets.size(), 1u);
  EXPECT_EQ(sent_ns(), 1u);
  EXPECT_EQ(dmac(0), (Bytes{0x33, 0x33, 0xff, 0, 0, 7}));
  EXPECT_NE(show("destinations").find("2001:db8:ab::7 incomplete"), std::string::npos) << show("destinations");
  for (int i = 0; i < 10; i++) send(kHost);
  // Eleven waiting: the first goes with 61, ten stay.
  EXPECT_EQ(snd_.drops, (std::vector<u32>{61}));
  EXPECT_NE(show("neighbour").find("queued 10"), std::string::npos) << show("neighbour");
  // Packets queued behind the first do not each trigger a solicitation; repeats are left to the
  // timer.
  EXPECT_EQ(sent_ns(), 1u);
  clear();
  // The solicited flag confirms that the host can be reached, so the entry becomes reachable and
  // the ten waiting packets leave with its MAC.
  rcv(nd_frame(136, kHost, kGua, nsna_body(kHost, tlla_opt(kHostMac), kS), kHostMac));
  ASSERT_EQ(snd_.packets.size(), 10u);
  for (size_t i = 0; i < 10; i++) EXPECT_EQ(dmac(i), Bytes(kHostMac, kHostMac + 6));
  EXPECT_NE(show("neighbour").find("2001:db8:ab::7 reachable 02:cc:00:00:00:07"), std::string::npos);
  // Known now: the next packet goes straight out.
  clear();
  send(kHost);
  EXPECT_EQ(snd_.events, Lines{"snd"});
  EXPECT_EQ(dmac(0), Bytes(kHostMac, kHostMac + 6));
}

TEST_F(Ip6NdiscSendTest, NextHopIsTheRouterOffLinkWithTheMarkOrWithoutOnLinkFlag) {
  struct Case {
    const char* what;
    bool onlink, gwmark;
  };
  const Case cases[] = {
      {"off-link destination", true, false},
      {"on-link destination with the gateway mark", true, true},
      {"prefix without its on-link flag", false, false},
  };
  for (const Case& k : cases) {
    make_routed(k.onlink);
    // Both the off-link and the on-link row begin with 'o'; the mark tells them apart. Only the
    // first sends to 2001:db9::1, the other two to the host inside the /64.
    send(k.what[0] == 'o' && !k.gwmark ? A6("2001:db9::1").b : kHost.b, k.gwmark);
    ASSERT_EQ(snd_.events, Lines{"snd"}) << k.what;
    EXPECT_EQ(dmac(0), Bytes(kRouterMac, kRouterMac + 6)) << k.what;
    // The router's stale neighbour is confirmed by a delay.
    EXPECT_NE(show("neighbour").find("fe80::1 delay"), std::string::npos) << k.what << show("neighbour");
    dp_destroy(dp);
    dp = nullptr;
  }
}

TEST_F(Ip6NdiscSendTest, NoRouterAndNoOnLinkPrefixGivesUnreachableAndKeepsTheEntry) {
  make();
  send(A6("2001:db9::1"));
  EXPECT_EQ(snd_.events, Lines{});
  ASSERT_EQ(rcv_.events, Lines{"rcv"});
  const Bytes& p = rcv_.packets[0];
  // Type 1 with code 0, no route. A neighbour that fails to resolve gives code 3 instead.
  EXPECT_EQ(p[14 + 40], 1);
  EXPECT_EQ(p[14 + 41], 0);
  // The destination entry is kept although it has no next hop.
  EXPECT_EQ(show("destinations"), "2001:db9::1 cached inuse 2\n");
}

TEST_F(Ip6NdiscSendTest, FailedNeighbourIsResolvedAgainByTheNextPacket) {
  make_routed();
  send(kHost);
  platform::advance(5000);  // four solicitations unanswered: failed, entry gone
  EXPECT_EQ(sent_ns(), 4u);
  EXPECT_EQ(show("neighbour").find("2001:db8:ab::7"), std::string::npos);
  // The destination outlives its neighbour and falls back to cached, so the next packet has to
  // look up a neighbour again.
  EXPECT_NE(show("destinations").find("2001:db8:ab::7 cached"), std::string::npos) << show("destinations");
  clear();
  send(kHost);
  EXPECT_EQ(sent_ns(), 1u);
  EXPECT_NE(show("destinations").find("2001:db8:ab::7 incomplete"), std::string::npos);
}

TEST_F(Ip6NdiscSendTest, CollectionTakesTheLeastRecentlyUsedAndTheCacheIsBounded) {
  make_routed();
  char t[48];
  auto addr = [&](int i) {
    // Index 0 is written 2001:db9:0::1 and shown as 2001:db9::1. The searches below end in a blank
    // so that one address cannot match the start of another.
    snprintf(t, sizeof t, "2001:db9:%x::1", i);
    return A6(t);
  };
  for (int i = 0; i < 700; i++) send(addr(i));
  send(addr(0));  // used again: now the most recent
  EXPECT_EQ(lines("destinations"), 700u);
  platform::advance(60000);
  // 700 entries exceed the limit of 682, so one collection removes its maximum of 85 and leaves
  // 615.
  EXPECT_EQ(lines("destinations"), 615u);
  const std::string d = show("destinations");
  EXPECT_NE(d.find("2001:db9::1 "), std::string::npos);       // 0, used again
  EXPECT_EQ(d.find("2001:db9:1::1 "), std::string::npos);     // 1..85 gone
  EXPECT_EQ(d.find("2001:db9:55::1 "), std::string::npos);
  EXPECT_NE(d.find("2001:db9:56::1 "), std::string::npos);    // 86 stays
  // Between collections the count stops at its bound.
  for (int i = 1000; i < 3000; i++) send(addr(i));
  // 615 entries and 2000 new ones make 2615. The 567 that were evicted, 86 to 652, bring that down
  // to the bound of 2048.
  EXPECT_EQ(c->dest_count.load(), u32(IP6_NDISC_MAX_DESTINATIONS));
  // The least recently used went first: 86 to 652; 653 to 699 and 0 stay.
  const std::string after = show("destinations");
  EXPECT_EQ(after.find("2001:db9:56::1 "), std::string::npos);
  EXPECT_EQ(after.find("2001:db9:28c::1 "), std::string::npos);
  EXPECT_NE(after.find("2001:db9:28d::1 "), std::string::npos);
  EXPECT_NE(after.find("2001:db9::1 "), std::string::npos);
}

// --- solicitations --------------------------------------------------------------------

TEST_F(Ip6NdiscSendTest, SolicitationsAreAnsweredForOurAddressesOnly) {
  const A6 pd("2001:db8:cc::"), inpd("2001:db8:cc::5");
  struct Case {
    const char* what;
    const u8* target;
    bool slla;
    Bytes dmac;          // of the answer; empty: none
    u8 flags;            // of the answer
    const char* entry;   // in "neighbour" afterwards, or null for none
  };
  // With a link-layer option the answer is unicast and marked solicited, and the sender is
  // learned. Without it the answer goes to all nodes and nothing is learned. A target in the
  // delegated prefix that is not our address gets no answer.
  const Case cases[] = {
      {"global, with option", kGua, true, Bytes(kHostMac, kHostMac + 6), kS | kO, "fe80::77 stale 02:cc:00:00:00:07"},
      {"global, without option", kGua, false, {0x33, 0x33, 0, 0, 0, 1}, kO, nullptr},
      {"link-local, with option", kOwnLL, true, Bytes(kHostMac, kHostMac + 6), kS | kO, "fe80::77 stale"},
      {"inside the delegated prefix", inpd, true, {}, 0, nullptr},
      {"another host", kHost, true, {}, 0, nullptr},
  };
  for (const Case& k : cases) {
    make_routed();
    dp_set_ipv6_pd_prefix(dp, pd, 56);
    clear();
    // The solicited-node group of the target: the fixed ff02::1:ff prefix and the target's last
    // three bytes.
    const u8 sn[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, k.target[13], k.target[14], k.target[15]};
    rcv(nd_frame(135, kHostLL, sn, nsna_body(k.target, k.slla ? slla_opt(kHostMac) : Bytes{}), kHostMac));
    EXPECT_EQ(rcv_.events, Lines{}) << k.what;
    if (k.dmac.empty()) {
      EXPECT_EQ(snd_.packets.size(), 0u) << k.what;
    } else {
      ASSERT_EQ(snd_.packets.size(), 1u) << k.what;
      const Bytes& p = snd_.packets[0];
      EXPECT_EQ(dmac(0), k.dmac) << k.what;
      // 40 bytes of IPv6 header, 24 of advertisement and 8 of option. In the frame the flags are
      // therefore at 58, the target at 62 and the option at 78.
      ASSERT_EQ(p.size(), 14u + 72u) << k.what;
      EXPECT_EQ(p[54], 136) << k.what;
      EXPECT_EQ(p[58], k.flags) << k.what;
      EXPECT_EQ(0, memcmp(&p[14 + 8], k.target, 16)) << k.what;    // from the target
      EXPECT_EQ(0, memcmp(&p[62], k.target, 16)) << k.what;
      EXPECT_EQ(Bytes(p.begin() + 78, p.end()), (Bytes{2, 1, 0x02, 0, 0, 0, 0, 0x09})) << k.what;
      EXPECT_TRUE(dp_csum_ipv6_ok(&p[14], &p[54], 32, 58)) << k.what;
      if (k.slla) {
        EXPECT_EQ(0, memcmp(&p[14 + 24], kHostLL.b, 16)) << k.what;
      }
    }
    const std::string n = show("neighbour");
    if (k.entry)
      EXPECT_NE(n.find(k.entry), std::string::npos) << k.what << n;
    else
      EXPECT_EQ(n.find("fe80::77"), std::string::npos) << k.what << n;
    dp_destroy(dp);
    dp = nullptr;
  }
}

TEST_F(Ip6NdiscSendTest, BadSolicitationsAndAdvertisementsAreDroppedUnlearned) {
  const A6 sn("ff02::1:ff00:1");
  struct Case {
    const char* what;
    Bytes frame;
    const char* message;  // null: dropped without
    bool attack;
  };
  Bytes cut = nsna_body(kGua);
  // 4 bytes of ICMPv6 header and 16 of body fall short of the 24 that a solicitation or
  // advertisement needs.
  cut.resize(16);  // 20 bytes of message
  const Case cases[] = {
      {"hop limit", nd_frame(135, kHostLL, sn, nsna_body(kGua, slla_opt(kHostMac)), kHostMac, 64),
       "ndisc_recv_ns: hop limit != 255", false},
      {"multicast target", nd_frame(135, kHostLL, sn, nsna_body(A6("ff02::1"), slla_opt(kHostMac)), kHostMac),
       "ndisc_recv_ns: target address ff02::1 is multicast", false},
      {"option past the end", nd_frame(135, kHostLL, sn, nsna_body(kGua, Bytes{1, 2, 0, 0, 0, 0, 0, 0}), kHostMac),
       "ndisc_recv_ns: parse_options failed", true},
      {"probe not to a solicited-node group", nd_frame(135, A6("::"), kGua, nsna_body(kGua), kHostMac),
       "ndisc_recv_ns: not solicited-node", false},
      {"solicitation shorter than its fixed part", nd_frame(135, kHostLL, sn, cut, kHostMac), nullptr, false},
      {"advertisement shorter than its fixed part", nd_frame(136, kHostLL, sn, cut, kHostMac), nullptr, false},
      {"advertisement of hop limit 64", nd_frame(136, kHost, kGua, nsna_body(kHost, tlla_opt(kHostMac), kS), kHostMac, 64),
       "ndisc_recv_na: hop limit != 255", false},
      {"advertisement with a zero-length option",
       nd_frame(136, kHost, kGua, nsna_body(kHost, Bytes{2, 0, 0, 0, 0, 0, 0, 0}, kS), kHostMac),
       "ndisc_recv_na: parse_options failed", true},
  };
  for (const Case& k : cases) {
    make_routed();
    // Gives the advertisement rows something to complete, so the check for an incomplete entry at
    // the end proves that the bad frame was ignored.
    send(kHost);  // an incomplete entry an advertisement could complete
    clear();
    platform::advance(1000);
    // Cleared again after the wait, so that the last printed line can come only from the frame
    // received next.
    prints.clear();
    rcv(k.frame);
    EXPECT_EQ(rcv_.events, Lines{"rcvdrop:61"}) << k.what;
    if (k.message) {
      ASSERT_FALSE(prints.err.empty()) << k.what;
      EXPECT_NE(prints.err.back().find(k.message), std::string::npos) << k.what << ": " << prints.err.back();
    } else {
      EXPECT_EQ(prints.err, Lines{}) << k.what;
    }
    EXPECT_EQ(attacks, k.attack ? std::vector<u32>{6} : std::vector<u32>{}) << k.what;
    EXPECT_EQ(show("neighbour").find("fe80::77"), std::string::npos) << k.what;
    EXPECT_NE(show("neighbour").find("2001:db8:ab::7 incomplete"), std::string::npos) << k.what;
    dp_destroy(dp);
    dp = nullptr;
  }
}

// --- advertisements -------------------------------------------------------------------

TEST_F(Ip6NdiscSendTest, UnsolicitedAdvertisementsMoveAReachableEntry) {
  const u8 kNewMac[6] = {0x02, 0xdd, 0, 0, 0, 0x08};
  struct Case {
    const char* what;
    u8 flags;
    const char* after;
  };
  // Without the override flag the new MAC is not taken, but the contradiction makes the entry
  // stale. The solicited flag is what keeps an entry reachable after its MAC has changed.
  const Case cases[] = {
      {"override, new MAC", kO, "2001:db8:ab::7 stale 02:dd:00:00:00:08"},
      {"no override, new MAC", 0, "2001:db8:ab::7 stale 02:cc:00:00:00:07"},
      {"solicited override, new MAC", kS | kO, "2001:db8:ab::7 reachable 02:dd:00:00:00:08"},
  };
  for (const Case& k : cases) {
    make_routed();
    send(kHost);
    // Brings the entry to reachable with the first MAC, the common starting point of the rows.
    rcv(nd_frame(136, kHost, kGua, nsna_body(kHost, tlla_opt(kHostMac), kS), kHostMac));
    ASSERT_NE(show("neighbour").find("2001:db8:ab::7 reachable 02:cc"), std::string::npos) << k.what;
    rcv(nd_frame(136, kHost, kAllNodes, nsna_body(kHost, tlla_opt(kNewMac), k.flags), kNewMac));
    EXPECT_NE(show("neighbour").find(k.after), std::string::npos) << k.what << show("neighbour");
    dp_destroy(dp);
    dp = nullptr;
  }
}

TEST_F(Ip6NdiscSendTest, AdvertisementWithRouterFlagAddsARouterThatAges) {
  make_routed();
  send(kHost);
  rcv(nd_frame(136, kHost, kGua, nsna_body(kHost, tlla_opt(kHostMac), kS | kR), kHostMac));
  EXPECT_NE(show("router").find("2001:db8:ab::7 reachable 02:cc:00:00:00:07, pref 0"), std::string::npos)
      << show("router");
  // A router learned this way has no advertised lifetime and is gone after 300 s.
  platform::advance(300000);
  EXPECT_EQ(show("router").find("2001:db8:ab::7"), std::string::npos) << show("router");
  // Learned again, then an advertisement without the flag takes it off.
  send(A6("2001:db8:ab::8"));
  const A6 h8("2001:db8:ab::8");
  rcv(nd_frame(136, h8, kGua, nsna_body(h8, tlla_opt(kHostMac), kS | kR), kHostMac));
  ASSERT_NE(show("router").find("2001:db8:ab::8"), std::string::npos);
  rcv(nd_frame(136, h8, kGua, nsna_body(h8, {}, kS), kHostMac));
  EXPECT_EQ(show("router").find("2001:db8:ab::8"), std::string::npos) << show("router");
  // The router that advertised itself has a lifetime of 1800 s, so it is still listed after the
  // 300 s above.
  EXPECT_NE(show("router").find("fe80::1"), std::string::npos);
}

// --- redirects ------------------------------------------------------------------------

TEST_F(Ip6NdiscSendTest, RedirectsFromTheFirstHopArePointedElsewhere) {
  const A6 far("2001:db9::1"), better("fe80::2"), global("2001:db8:ab::9");
  struct Case {
    const char* what;
    const u8* src;
    const u8* target;
    const char* message;   // null: taken
    const char* dest_line;  // "destinations" afterwards
    const char* router;     // present in "router" afterwards, or null
  };
  // A target that equals the destination means the destination is itself on the link, so no router
  // is added. Any other target must be a link-local address, and only the current first hop may
  // redirect.
  const Case cases[] = {
      {"from the first hop to a better router", kRouter, better, nullptr, "2001:db9::1 stale 02:bb:00:00:00:02",
       "fe80::2 stale"},
      {"destination on-link", kRouter, far, nullptr, "2001:db9::1 stale 02:bb:00:00:00:02", nullptr},
      {"from a router that is not the first hop", kRouter2, better,
       "ndisc_recv_redirect: fe80::2 is not first-hop router for 2001:db9::1 (first-hop router is fe80::1 (LLA "
       "02:aa:00:00:00:01))",
       "2001:db9::1 delay 02:aa:00:00:00:01", nullptr},
      {"global target", kRouter, global,
       "ndisc_recv_redirect: icmp target 2001:db8:ab::9 not okay (dest 2001:db9::1)",
       "2001:db9::1 delay 02:aa:00:00:00:01", nullptr},
  };
  for (const Case& k : cases) {
    make_routed();
    // Creates the destination entry with fe80::1 as its first hop, against which the redirect is
    // judged.
    send(far);
    clear();
    platform::advance(1000);
    prints.clear();
    rcv(nd_frame(137, k.src, kOwnLL, redirect_body(k.target, far, tlla_opt(kRouterMac2)), kRouterMac));
    if (k.message) {
      EXPECT_EQ(rcv_.events, Lines{"rcvdrop:61"}) << k.what;
      ASSERT_FALSE(prints.err.empty()) << k.what;
      EXPECT_NE(prints.err.back().find(k.message), std::string::npos) << k.what << ": " << prints.err.back();
    } else {
      EXPECT_EQ(rcv_.events, Lines{}) << k.what;
    }
    EXPECT_NE(show("destinations").find(k.dest_line), std::string::npos) << k.what << show("destinations");
    const std::string r = show("router");
    if (k.router)
      EXPECT_NE(r.find(k.router), std::string::npos) << k.what << r;
    else
      EXPECT_EQ(r.find("fe80::2"), std::string::npos) << k.what << r;
    // The redirected destination must not appear as a router, in the on-link row in particular.
    EXPECT_EQ(r.find("2001:db9::1"), std::string::npos) << k.what << r;
    dp_destroy(dp);
    dp = nullptr;
  }
}

// A packet to a known destination whose next hop is usable takes no lock
// and may be answered from the processor's copy of its last such send:
// every change of the next hop's MAC or state, or of the destination's
// next hop, must reach the packet after it.
TEST_F(Ip6NdiscSendTest, LockFreeSendFollowsEveryChangeOfTheNextHop) {
  const u8 kNewMac[6] = {0x02, 0xdd, 0, 0, 0, 0x08};
  const A6 far("2001:db9::1"), better("fe80::2");
  struct Case {
    const char* what;
    const u8* dst;
    Bytes change;  // received; empty: the tables are flushed
    Bytes mac;     // of the packet after the change; empty: none, the packet comes back
  };
  const Case cases[] = {
      {"solicited override with a new MAC", kHost,
       nd_frame(136, kHost, kGua, nsna_body(kHost, tlla_opt(kNewMac), kS | kO), kNewMac), Bytes(kNewMac, kNewMac + 6)},
      {"unsolicited override with a new MAC (stale)", kHost,
       nd_frame(136, kHost, kAllNodes, nsna_body(kHost, tlla_opt(kNewMac), kO), kNewMac), Bytes(kNewMac, kNewMac + 6)},
      {"neighbour gone with the flush", kHost, {}, {}},
      {"redirect to a better router", far,
       nd_frame(137, kRouter, kOwnLL, redirect_body(better, far, tlla_opt(kRouterMac2)), kRouterMac),
       Bytes(kRouterMac2, kRouterMac2 + 6)},
  };
  for (const Case& k : cases) {
    make_routed();
    send(k.dst);
    // Only the on-link host needs this step. The far destination goes through the router, whose
    // MAC came with its advertisement. Comparing pointers works because the table stores kHost's
    // own bytes.
    if (k.dst == kHost.b) rcv(nd_frame(136, kHost, kGua, nsna_body(kHost, tlla_opt(kHostMac), kS), kHostMac));
    const Bytes before = k.dst == kHost.b ? Bytes(kHostMac, kHostMac + 6) : Bytes(kRouterMac, kRouterMac + 6);
    // Twice the same way: the second from the processor's copy.
    for (int i = 0; i < 2; i++) {
      clear();
      send(k.dst);
      ASSERT_EQ(snd_.events, Lines{"snd"}) << k.what;
      EXPECT_EQ(dmac(0), before) << k.what;
    }
    // An empty frame stands for the flush, which also removes the router and the prefix. That is
    // why the packet after it comes back as unreachable.
    if (k.change.empty())
      ip6_ndisc_flush_ndisc(mod);
    else
      rcv(k.change);
    clear();
    send(k.dst);
    if (k.mac.empty()) {
      // No router, no prefix left: unreachable.
      EXPECT_EQ(snd_.events, Lines{}) << k.what;
      EXPECT_EQ(rcv_.events, Lines{"rcv"}) << k.what;
    } else {
      ASSERT_EQ(snd_.events, Lines{"snd"}) << k.what;
      EXPECT_EQ(dmac(0), k.mac) << k.what;
    }
    dp_destroy(dp);
    dp = nullptr;
  }
}

// --- duplicate address detection ------------------------------------------------------

TEST_F(Ip6NdiscSendTest, DadProbesOnceThenTheAddressIsUsableASecondLater) {
  make(-1);
  dp_call_notifier(dp, DP_IPV6_LLDAD_START);
  EXPECT_EQ(show("dad"), "in process, nsent 1, timer running\n");
  ASSERT_EQ(snd_.packets.size(), 1u);
  const Bytes& p = snd_.packets[0];
  // No link-layer option from the unspecified address.
  ASSERT_EQ(p.size(), 14u + 64u);
  EXPECT_EQ(dmac(0), (Bytes{0x33, 0x33, 0xff, 0xbc, 0xde, 0xf0}));
  EXPECT_EQ(0, memcmp(&p[14 + 8], A6("::").b, 16));
  EXPECT_EQ(0, memcmp(&p[14 + 24], A6("ff02::1:ffbc:def0").b, 16));
  EXPECT_EQ(p[54], 135);
  EXPECT_EQ(0, memcmp(&p[62], kOwnLL.b, 16));
  EXPECT_TRUE(dp_csum_ipv6_ok(&p[14], &p[54], 24, 58));
  EXPECT_EQ(seen({"ev 6070"}), Lines{});
  // One millisecond short of the 1000 ms retransmission time: the address must not be announced as
  // usable yet.
  platform::advance(999);
  EXPECT_EQ(seen({"ev 6070"}), Lines{});
  platform::advance(1);
  EXPECT_EQ(seen({"ev 6070"}), Lines{"ev 6070"});
  EXPECT_EQ(show("dad"), "complete\n");
}

TEST_F(Ip6NdiscSendTest, ClaimsOfOurTentativeAddressAreDuplicates) {
  const A6 sn("ff02::1:ffbc:def0"), unspec("::");
  struct Case {
    const char* what;
    Bytes frame;
    const char* message;  // null: no duplicate
  };
  const u8 kOurMac[6] = {0x02, 0, 0, 0, 0, 0x09};
  // A probe from :: or an advertisement from a foreign MAC claims the address. Our own MAC in the
  // option marks a looped-back frame, and a solicitation from a real source address is only a
  // question about the address.
  const Case cases[] = {
      {"probe with option", nd_frame(135, unspec, sn, nsna_body(kOwnLL, slla_opt(kHostMac)), kHostMac),
       "DAD: fe80::1234:5678:9abc:def0 duplicate (owned by 02:cc:00:00:00:07)"},
      {"probe without option", nd_frame(135, unspec, sn, nsna_body(kOwnLL), kHostMac),
       "DAD: fe80::1234:5678:9abc:def0 duplicate"},
      {"advertisement", nd_frame(136, kOwnLL, kAllNodes, nsna_body(kOwnLL, tlla_opt(kHostMac), kO), kHostMac),
       "DAD: fe80::1234:5678:9abc:def0 duplicate (owned by 02:cc:00:00:00:07)"},
      {"our own advertisement looped back",
       nd_frame(136, kOwnLL, kAllNodes, nsna_body(kOwnLL, tlla_opt(kOurMac), kO), kOurMac), nullptr},
      {"normal solicitation", nd_frame(135, kHostLL, sn, nsna_body(kOwnLL, slla_opt(kHostMac)), kHostMac), nullptr},
  };
  for (const Case& k : cases) {
    make(-1);
    // make does not record this event, so it is subscribed here, before the detection starts.
    rec.on<DP_IPV6_ADDR_DUPLICATE>(dp);
    dp_call_notifier(dp, DP_IPV6_LLDAD_START);
    clear();
    rcv(k.frame);
    // Nothing answered, nothing learned while the address is tentative.
    EXPECT_EQ(snd_.packets.size(), 0u) << k.what;
    EXPECT_EQ(show("neighbour"), "") << k.what;
    if (k.message) {
      EXPECT_EQ(seen({"ev 6007"}), Lines{"ev 6007"}) << k.what;
      ASSERT_FALSE(prints.err.empty()) << k.what;
      EXPECT_NE(prints.err.back().find(k.message), std::string::npos) << k.what << ": " << prints.err.back();
      // Without an option the owner is unknown, so the message must not name one.
      if (!strstr(k.message, "owned")) {
        EXPECT_EQ(prints.err.back().find("owned"), std::string::npos);
      }
    } else {
      EXPECT_EQ(seen({"ev 6007"}), Lines{}) << k.what;
    }
    // The probe's timer still ends detection.
    platform::advance(1000);
    EXPECT_EQ(show("dad"), "complete\n") << k.what;
    dp_destroy(dp);
    dp = nullptr;
  }
}

// Advertisements, timers, stops, flushes and views on several processors.
class Ip6NdiscTsan : public Ip6NdiscTest {};

TEST_F(Ip6NdiscTsan, AdvertisementsTimersStopFlushAndViews) {
  make();
  // Another processor may hold the lock legitimately here; the tests
  // above check that nothing leaves under it.
  g_mod = nullptr;
  show("router");
  // Each worker lowers the count as its last step. The main thread advances time until it reaches
  // 0, so timers keep firing beside the workers.
  std::atomic<int> running{3};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    char t[48];
    for (int i = 0; i < 1500; i++) {
      snprintf(t, sizeof t, "fe80::%x", i % 24 + 1);
      const A6 src(t);
      // On-link prefixes only: an address formed here would be written by
      // the control while failing packets read it for their answers' source.
      Ra r{.opts = cat({slla_opt(kRouterMac), prefix_opt("2001:db8:ab::", 64, 0x80, u32(1 + i % 3))}),
           .flags = u8(i % 2 ? 0x08 : 0), .lifetime = u16(i % 5 ? 1 + i % 3 : 0), .src = src};
      dp_rcv_packet(dp, packet(ra_frame(r)));
    }
    running--;
  });
  threads.emplace_back([&] {
    char t[48];
    for (int i = 0; i < 1500; i++) {
      snprintf(t, sizeof t, "2001:db8:ab::%x", i % 40 + 1);
      if (ip6_neighbour* n = neighbour_add(c, A6(t), NEIGH_ADD_OWN, nullptr)) {
        {
          SpinLockBh g(&mod->lock);
          // The entry may have been deleted by the flushing thread between the add and this lock.
          // The reference keeps its memory valid but not its place in the cache.
          if (n->state != NUD_DELETED) {
            if (skb_queue_len(&n->waiting) < 2) neighbour_queue_packet(n, host_packet(i % 2));
            neigbour_set_timer_for_state(n);
          }
        }
        neighbour_send_ns(n);
        neighbour_put(n);
      }
      if (ip6_router* r = router_select_default_router(c)) router_put(r);
    }
    running--;
  });
  threads.emplace_back([&] {
    std::string text;
    for (int i = 0; i < 300; i++) {
      // Stop, flush and start take turns, and the views are read after each, so the readers walk
      // lists that are being emptied and refilled.
      if (i % 3 == 0) dp_call_notifier(dp, DP_IPV6_ADDRCONF_STOP);
      if (i % 3 == 1) mod->desc->flush(mod);
      if (i % 3 == 2) start(1);
      for (const char* f : {"neighbour", "router", "prefixes", "config"})
        platform::procfs_read((std::string("ndt/wan/ip6_ndisc/") + f).c_str(), &text);
    }
    running--;
  });
  while (running.load() > 0) platform::advance(50);
  for (auto& t : threads) t.join();
  // Past the 300 s of a stale entry, so the remaining timers run out before the flush and the
  // final look at the tables.
  platform::advance(400000);
  ip6_ndisc_flush_ndisc(mod);
  EXPECT_EQ(show("router"), "");
  EXPECT_EQ(show("neighbour"), "");
  EXPECT_EQ(show("prefixes"), "");
}

// The send slot on three processors while advertisements, redirects and
// the collector change the destinations and neighbours under it.
class Ip6NdiscSendTsan : public Ip6NdiscSendTest {};

TEST_F(Ip6NdiscSendTsan, SendSlotAdvertisementsAndCollector) {
  make_routed();
  g_mod = nullptr;  // another processor may hold the lock legitimately
  std::atomic<int> running{4};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++)
    threads.emplace_back([&, t] {
      char a[48];
      for (int i = 0; i < 1200; i++) {
        // On-link hosts resolved by the advertisements below, and off-link
        // destinations through the router: 900 of them, past the collector's
        // start.
        if (i % 2)
          snprintf(a, sizeof a, "2001:db8:ab::%x", (i + t) % 16 + 1);
        else
          snprintf(a, sizeof a, "2001:db9:%x::1", (i * 3 + t) % 900);
        send(A6(a), i % 7 == 0);
      }
      running--;
    });
  threads.emplace_back([&] {
    char a[48];
    for (int i = 0; i < 1500; i++) {
      snprintf(a, sizeof a, "2001:db8:ab::%x", i % 16 + 1);
      const A6 h(a);
      const u8 mac[6] = {0x02, 0xcc, 0, 0, 0, u8(i % 3)};
      // The different periods mix the three flags, so entries change state and MAC, and routers
      // come and go, under the senders.
      const u8 flags = u8((i % 2 ? kS : 0) | (i % 3 ? kO : 0) | (i % 5 ? 0 : kR));
      rcv(nd_frame(136, h, kGua, nsna_body(h, tlla_opt(mac), flags), mac));
      // On-link only: an address formed here is written by the control
      // while failing packets read it (see the suite above).
      if (i % 50 == 0) ra({.opts = cat({slla_opt(kRouterMac), prefix_opt("2001:db8:ab::", 64, 0x80)})});
      if (i % 20 == 0) {
        snprintf(a, sizeof a, "2001:db9:%x::1", i % 900);
        const A6 d(a);
        // Target and destination are the same, so the redirect declares an off-link destination to
        // be on the link and changes its next hop during the sends.
        rcv(nd_frame(137, kRouter, kOwnLL, redirect_body(d, d, tlla_opt(mac)), kRouterMac));
      }
    }
    running--;
  });
  while (running.load() > 0) platform::advance(500);
  for (auto& th : threads) th.join();
  platform::advance(60000);
  // The exact count depends on how the threads interleave, so only the bound is checked. After the
  // flush it must be exactly 0.
  EXPECT_LE(c->dest_count.load(), u32(IP6_NDISC_MAX_DESTINATIONS));
  ip6_ndisc_flush_ndisc(mod);
  EXPECT_EQ(c->dest_count.load(), 0u);
  EXPECT_EQ(show("neighbour"), "");
}

}  // namespace
