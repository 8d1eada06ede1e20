/*
 * Drives the upcall table and the receive, connect-check and PPP engine functions directly and
 * looks at what comes out: records read back with events(), device counters, queues and trace
 * entries. The fixture supplies one interface, number 3, and, for the delivery tests, two LAN
 * devices. Calls act on the globals knolt and dslglob, which outlive a test, so the tests put back
 * the flags, table entries and pointers they set there. Record tests follow one pattern: call,
 * drain the records, then check their number, class letter and code.
 */
#include "core/knolt_dslcb.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "connection/dslifaceenv_testing.h"
#include "connection/dslinterface.h"
#include "connection/dslinterface_ops.h"
#include "core/knolt_dev_testing.h"
#include "core/knolt_event.h"
#include "core/knolt_net.h"
#include "core/knolt_rows.h"
#include "core/knolt_services.h"
#include "datapipe/datapipe_testing.h"
#include "datapipe/dpstandin_log.h"
#include "platform/testing/frames.h"
#include "ppp/pppchannel.h"
#include "qos/tezsgc.h"
#include "lan/guestflt.h"
#include "nat/ipmasq_entry.h"
#include "platform/kskbtrace.h"
#include "support/kmod_packettrace.h"
#include "support/kmodcmd.h"

namespace {

using knolt_testing::Bytes;
using knolt_testing::KnoltDevTest;

// Behind the command header a record carries one byte that must be 0, then its code as a
// big-endian 32-bit number. A record that is too short or has another lead byte gives ~0u, which
// equals no code the tests expect, so the comparison fails instead of reading past the end.
u32 code_of(const Bytes& r) {
  if (r.size() < KMODCMD_HDRLEN + 5 || r[KMODCMD_HDRLEN] != 0) return ~0u;
  return get_be32(&r[KMODCMD_HDRLEN + 1]);
}

// The headroom leaves space in front of the packet for a link header: the shaping test finds 14
// bytes put before the IP data. The tests hand the buffer to the receive function and do not touch
// it afterwards.
sk_buff* make_skb(const std::vector<u8>& bytes, unsigned headroom = 32) {
  sk_buff* skb = alloc_skb(unsigned(bytes.size()) + headroom, GFP_KERNEL);
  skb_reserve(skb, int(headroom));
  memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
  return skb;
}

// The destination is given as a plain number, so 0xC0A8B305 stands for 192.168.179.5.
std::vector<u8> udp4_to(u32 dst) { return platform::testing::ipv4_udp({0x08080808, dst, 53, 4000, 1}, {'h', 'i'}); }

std::vector<u8> udp6() {
  // 40 bytes of IPv6 header and 8 of UDP header. The UDP part stays zero, ports and checksum
  // included, so this packet serves delivery checks and not checksum ones.
  std::vector<u8> p(48, 0);
  p[0] = 0x60;
  p[5] = 8;   // payload length
  p[6] = 17;  // UDP
  p[7] = 64;
  // Source 2001:db8::, and on the next line destination 2001:db8::1.
  p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8;
  p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 1;
  return p;
}

// The interface number 3 comes back throughout the tests: as byte 9 of the 'D' records, as index
// into dslglob.ifaces and knolt.connect_block, and in the trace device names.
class KnoltDslcbTest : public KnoltDevTest {
 protected:
  void SetUp() override {
    KnoltDevTest::SetUp();
    iface_.number = 3;
    memcpy(iface_.mac[0], "\x02\x00\x00\x00\x00\x03", 6);
    // Points into the interface's own array, so the pointer would go stale in a copy of iface_
    // that outlives the original.
    iface_.own_mac = iface_.mac[0];
    snprintf(iface_.name, sizeof iface_.name, "internet");
  }
  void TearDown() override {
    // Also runs for tests that never called make_lans, with lans_ still null.
    QN4CFG_ifaceconfig_free(&lans_);
    KnoltDevTest::TearDown();
  }
  // Two LAN routing records "lan" and "guest" with their devices.
  void make_lans() {
    // The list must be linked before the records are created from it, and the records must exist
    // before their devices. The tests then reach the two as dslglob.netifaces[0] and [1]. The
    // function returns void because the ASSERT macros need that.
    lans_ = dsltest::make_ifaceconfig("lan");
    lans_->next = dsltest::make_ifaceconfig("guest");
    ASSERT_EQ(knolt_create_netifaces(lans_, nullptr), 0);
    for (int i = 0; i < 2; i++) ASSERT_EQ(knolt_netiface_create_dev(&dslglob.netifaces[i]), 0);
    knolt_net_attach();
  }
  dslinterface iface_{};
  ifaceconfig* lans_ = nullptr;
};

// The table holds one call for each code from 0 to 58 except 6. That code belongs to
// dslcb_connected, which sends more than one record and is therefore checked separately below the
// loop.
TEST_F(KnoltDslcbTest, EveryRecordCallbackSendsItsCode) {
  dslifaceenv& e = knolt_dslifaceenv;
  dslinterface* i = &iface_;
  const u8 a6[16] = {0x20, 1};
  const u8 notice4[KNOLT_EV_OPENPORT4_LEN] = {}, notice6[KNOLT_EV_OPENPORT6_LEN] = {};
  struct Case {
    u32 code;
    std::function<void()> call;
  };
  const Case cases[] = {
      {0, [&] { e.dslcb_stay_always_online(i, 1); }},
      {1, [&] { e.dslcb_created(i); }},
      {2, [&] { e.dslcb_attached(i, 32, 1, 4, 14, nullptr, "eth0"); }},
      {3, [&] { e.dslcb_encap_update(i, 32, 1, 4, 14, nullptr, "eth0"); }},
      {4, [&] { e.dslcb_detached(i); }},
      {5, [&] { e.dslcb_connecting(i, 4, nullptr); }},
      {7, [&] { e.dslcb_disconnected(i, 1, 0); }},
      {8, [&] { e.dslcb_redialinfo(i, 30, 2); }},
      {9, [&] { e.dslcb_iproute_routes_enabled(i, 1); }},
      {10, [&] { e.dslcb_ip6_route_routes_enabled(i, 1); }},
      {11, [&] { e.dslcb_route_control_automatic_enabled(i, 1); }},
      {12, [&] { e.dslcb_low_error(i, 5, "los"); }},
      {13, [&] { e.dslcb_ppp_error(i, 0xC021, 1, nullptr); }},
      {14, [&] { e.dslcb_outauth_okay(i, "ok"); }},
      {15, [&] { e.dslcb_other_error(i, 1, 2, 3, nullptr); }},
      {16, [&] { e.dslcb_attack_detected(i, 1, 2); }},
      {17, [&] { e.dslcb_routes_committed(i); }},
      {18, [&] { e.dslcb_tr069info(i, "acs", nullptr); }},
      {19, [&] { e.dslcb_uspinfo(i, "a", "b", nullptr, nullptr, nullptr); }},
      {20, [&] { e.dslcb_mc_query_from_wan_recvd(cpu_to_be32(0xE0000001), i); }},
      {21, [&] { e.dslcb_mc_report_to_wan_added(cpu_to_be32(0xE0000001), i); }},
      {22, [&] { e.dslcb_mc_report_to_wan_removed(cpu_to_be32(0xE0000001), i); }},
      {23, [&] { e.dslcb_dnsdomain(i, "example.org"); }},
      {24, [&] { e.dslcb_sipserver(i, "sip"); }},
      {25, [&] { e.dslcb_renewcb(i); }},
      {26, [&] { e.dslcb_replicate_dhcpoption(i, 121, a6, 4); }},
      {27, [&] { e.dslcb_dhcpoption_zerotouch(i, "zt"); }},
      {28, [&] { e.dslcb_ip6_dhcpoption_zerotouch(i, nullptr); }},
      {29, [&] { e.dslcb_ip6_addrinfo(i, a6, 1, 0, 3, 4); }},
      {30, [&] { e.dslcb_ip6_gotbegin(i, 1); }},
      {31, [&] { e.dslcb_ip6_dnsserver(i, 1, a6, 3); }},
      {32, [&] { e.dslcb_ip6_ntpserver(i, 1, a6, 16); }},
      {33, [&] { e.dslcb_ip6_gotcommit(i, 1); }},
      {34, [&] { e.dslcb_ip6_tr069info(i, "acs", "x"); }},
      {35, [&] { e.dslcb_ip6_uspinfo(i, "a", nullptr, nullptr, nullptr, "e"); }},
      {36, [&] { e.dslcb_ip6_replicat_cb(i, 17, a6, 4); }},
      {37, [&] { e.dslcb_ip6_aftr(i, a6); }},
      {38, [&] { e.dslcb_ip6_aftrfqdn(i, "aftr.example"); }},
      {39, [&] { e.dslcb_ip6_noaftr(i); }},
      {40, [&] { e.dslcb_ip6_nosoftwire(i); }},
      {41, [&] { e.dslcb_ip4_actmode(i, 2); }},
      {42, [&] { e.dslcb_ip4_port_restriction_notify(i, 1, 2, 3, 4); }},
      {43, [&] { e.dslcb_ip4_464xlat_detection_wanted(i, 1); }},
      {44, [&] { e.dslcb_ip4_464xlat_prefix(i, a6, 96, 1); }},
      {45, [&] { e.dslcb_ip4_mtu(i, 1492); }},
      {46, [&] { e.dslcb_ip6_mtu(i, 1480); }},
      {47, [&] { e.dslcb_ip6_actmode(i, 1); }},
      {48, [&] { e.dslcb_ip6_prefix_bound(i); }},
      {49, [&] { e.dslcb_ip6_prefix_unbound(i, 1, nullptr); }},
      {50, [&] { e.dslcb_ip6_prefixinfo(i, 1, a6, 3, 4, 5, a6, 7); }},
      {51, [&] { e.dslcb_ip6_addr_learned(i, 1); }},
      {52, [&] { e.dslcb_openport_v4_notify(i, notice4, "d"); }},
      {53, [&] { e.dslcb_openport_v6_notify(i, notice6, nullptr); }},
      {54, [&] { e.dslcb_onlinecheck_status(i, 1); }},
      {55, [&] { e.dslcb_bfdecho_status(i, 1, 2); }},
      {56, [&] { e.dslcb_gwmac_report(i, iface_.own_mac, 0); }},
      {57, [&] { e.dslcb_usedmac_report(i, iface_.own_mac); }},
      {58, [&] { e.dslcb_pppoeservice_status(i, 1, 2, 3); }},
  };
  // One read pass per case: the test image's arena holds every read buffer.
  for (const Case& c : cases) {
    // The exact count of one also catches a callback that sends an extra record: it would show
    // here as 2.
    c.call();
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u) << c.code;
    // Byte 8 is the class letter and byte 9 the interface number.
    EXPECT_EQ(ev[0][8], 'D') << c.code;
    EXPECT_EQ(ev[0][9], 3) << c.code;
    EXPECT_EQ(code_of(ev[0]), c.code);
  }
  // 'D' 57, then 'D' 6; the value 0 adds the routes report 'D' 17.
  e.dslcb_connected(i, 4, 14, nullptr, "up", 0);
  auto ev = events();
  // The order matters as well as the number: the used MAC address is reported before the
  // connection itself, and the routes follow it.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(code_of(ev[0]), 57u);
  EXPECT_EQ(code_of(ev[1]), 6u);
  EXPECT_EQ(code_of(ev[2]), 17u);
  // Codes are numbered per class: this 4 under 'G' has nothing to do with the 'D' 4 of
  // dslcb_detached.
  e.dslcb_openport_query_complete(i);
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][8], 'G');
  EXPECT_EQ(code_of(ev[0]), 4u);
  e.dslcb_freeing(i);  // the attach above made its trace handles
}

// 60 routes of 20 bytes are 1200 bytes, which the report is expected to split over two records.
// The test checks the marks at the seam and that no route is lost or sent twice there.
TEST_F(KnoltDslcbTest, RoutesReportOverTwoRecords) {
  // The pipe's own network first, then 59 static routes.
  dptest::Owner owner;
  datapipe* dp = dptest::make_pipe(DP_PKTTYPE_RAWIP, &owner);
  ASSERT_NE(dp, nullptr);
  dp_set_snd_ipaddr(dp, cpu_to_be32(0x0A000002));
  dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00));
  const size_t nroutes = 60;
  for (unsigned n = 1; n < nroutes; n++)
    ASSERT_EQ(dp_add_route(dp, cpu_to_be32(0x0A000000 + (n << 8)), 24, cpu_to_be32(0x0A000001), 1), 0);
  iface_.pipe = dp;
  // Drops whatever the set-up has queued, so that the count below is that of the report alone.
  events();
  knolt_dslifaceenv.dslcb_routes_committed(&iface_);
  // Detached before the pipe is destroyed, so the interface never points at a freed pipe. The
  // records were queued by the call above and can still be read.
  iface_.pipe = nullptr;
  dp_destroy(dp);
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  size_t total = 0;
  for (size_t r = 0; r < 2; r++) {
    const Bytes& rec = ev[r];
    ASSERT_EQ(code_of(rec), 17u);
    // The first-record flag, then routes of 20 bytes; the end mark only last.
    EXPECT_EQ(get_be32(&rec[KMODCMD_HDRLEN + 6]), r == 0 ? 1u : 0u) << r;
    // The fixed part behind the header is 10 bytes: the lead byte, the 4-byte code, one more byte
    // and the 4-byte first-record flag.
    const size_t payload = rec.size() - KMODCMD_HDRLEN - 10;
    // The end mark is five zero bytes and must come off before dividing. A last record with 3
    // routes would have a payload of 65: 65 - 5 = 60, and 60 / 20 = 3.
    const size_t mark = r == 1 ? 5 : 0;
    EXPECT_EQ((payload - mark) % 20, 0u) << r;
    total += (payload - mark) / 20;
    if (r == 1) {
      EXPECT_EQ(Bytes(rec.end() - 5, rec.end()), (Bytes{0, 0, 0, 0, 0}));
    }
  }
  EXPECT_EQ(total, nroutes);
}

// The rows also fix which reason wins. Unloading (14) is answered even for GRE, which otherwise
// needs no VCC, and for a PPPoE interface whose VCC is up. A PPPoE interface without a VCC gets
// 15, with one that is down 16, and the block (17) is seen with the VCC up.
TEST_F(KnoltDslcbTest, ConnectCheck) {
  knolt_vcc* v = &knolt.vccs[4];
  struct Case {
    u32 encap;
    knolt_vcc* vcc;
    bool up;
    int noforward;
    int blocked;
    int want;
  } const cases[] = {
      {DSLENCAP_GRE, nullptr, false, 0, 0, 0},   {DSLENCAP_GRE, nullptr, false, 1, 0, 14},
      {DSLENCAP_PPPOE, nullptr, false, 0, 0, 15}, {DSLENCAP_PPPOE, v, false, 0, 0, 16},
      {DSLENCAP_PPPOE, v, true, 1, 0, 14},        {DSLENCAP_PPPOE, v, true, 0, 1, 17},
      {DSLENCAP_PPPOE, v, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    iface_.encap = c.encap;
    iface_.vcc = c.vcc;
    // The up flag alone is enough for this check; the slot is never marked attached here.
    v->flags = c.up ? KNOLT_VCC_UP : 0;
    knolt.noforward = c.noforward;
    // The block is kept per interface number, hence index 3.
    knolt.connect_block[3] = c.blocked;
    EXPECT_EQ(dslcb_connect_check(&iface_), c.want) << c.encap << " " << c.up << " " << c.noforward;
  }
  v->flags = 0;
  knolt.noforward = 0;
  knolt.connect_block[3] = 0;
}

// Two counts are at work. The record counts the interfaces using an encapsulation, while the
// engine's own count goes up once for the record as a whole. The first get starts the engine and
// the last put stops it.
TEST_F(KnoltDslcbTest, PppEngineRecordsCountTheirUsers) {
  // RBE carries no PPP, so there is no engine to hand out.
  EXPECT_EQ(dslcb_get_pppengine(&iface_, DSLENCAP_RBE), nullptr);
  // The client runs while the engine is started: a connect without
  // callbacks is then refused for them (-2), not for want of a start (-3).
  auto running = [] { return PPPoEConnect(nullptr, nullptr, nullptr, nullptr) == -2; };
  EXPECT_FALSE(running());
  void* a = dslcb_get_pppengine(&iface_, DSLENCAP_PPPOE);
  void* b = dslcb_get_pppengine(&iface_, DSLENCAP_PPPOE);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(knolt_pppengine_usecount(DSLENCAP_PPPOE), 2u);
  // Two users on the record, yet the engine was taken only once.
  EXPECT_EQ(pppoechannel_engine.usecount, 1u);
  dslcb_put_pppengine(&iface_, a);
  EXPECT_TRUE(running());  // still one user
  dslcb_put_pppengine(&iface_, b);
  EXPECT_FALSE(running());
  EXPECT_EQ(pppoechannel_engine.usecount, 0u);
  // A put too many is refused: nothing goes below 0, the engine stays stopped.
  dslcb_put_pppengine(&iface_, a);
  EXPECT_EQ(knolt_pppengine_usecount(DSLENCAP_PPPOE), 0u);
  EXPECT_EQ(pppoechannel_engine.usecount, 0u);
  EXPECT_FALSE(running());
  // PPPoA LLC and VC-mux share one record.
  EXPECT_EQ(knolt_pppengine_of(DSLENCAP_PPPOA_LLC), knolt_pppengine_of(DSLENCAP_PPPOA_VCMUX));
}

// Sends one packet into the guest network and one beside it. Only the first may reach the guest
// counter, but both must arrive at the LAN device.
TEST_F(KnoltDslcbTest, GuestTrafficIsCountedOnceAndDelivered) {
  make_lans();
  netiface* lan = &dslglob.netifaces[0];
  knolt_vcc* v = &knolt.vccs[2];
  v->counters[KNOLT_VCC_CNT_DS_GUEST] = tezsgc_alloc_printf("test_ds_guest");
  iface_.vcc = v;
  iface_.netiface = lan;
  knolt.guest_ipaddr = cpu_to_be32(0xC0A8B300);
  knolt.guest_netmask = cpu_to_be32(0xFFFFFF00);
  dslcb_recv_ip_packet(&iface_, make_skb(udp4_to(0xC0A8B305)));  // into the guest net
  dslcb_recv_ip_packet(&iface_, make_skb(udp4_to(0xC0A8B205)));  // not
  tezsgc_value val;
  tezsgc_get_value(v->counters[KNOLT_VCC_CNT_DS_GUEST], &val);
  EXPECT_EQ(val.packets, 1u);
  EXPECT_EQ(lan->stats.rx_packets, 2u);
  // The test made this counter, so it frees it and clears the pointer: the slot is global and
  // would otherwise keep a dangling one.
  tezsgc_free(v->counters[KNOLT_VCC_CNT_DS_GUEST]);
  v->counters[KNOLT_VCC_CNT_DS_GUEST] = nullptr;
  knolt.guest_ipaddr = knolt.guest_netmask = be32{};
  iface_.vcc = nullptr;
}

// Packets of two interfaces are interleaved through the one ingress queue. What is at stake is
// that each still finds the LAN device of the interface it came from once it leaves that queue.
TEST_F(KnoltDslcbTest, ShapedPacketsLeaveIngressAndReachTheirOwnLanDevice) {
  make_lans();
  dslinterface other{};
  other.number = 4;
  iface_.netiface = &dslglob.netifaces[0];
  other.netiface = &dslglob.netifaces[1];
  knolt.with_ingress_shaping = 1;
  // Stopping the queue keeps the packets in its qdisc, where their form can be inspected before
  // delivery.
  netdev_queue* txq = netdev_get_tx_queue(knolt.ingress_dev, 0);
  netif_tx_stop_queue(txq);  // hold what ing0 queues
  const std::vector<u8> v6 = udp6();
  for (int n = 0; n < 3; n++) {
    dslcb_recv_ip_packet(&iface_, make_skb(v6));
    dslcb_recv_ip_packet(&other, make_skb(udp4_to(0xC0A8B205)));
  }
  sk_buff_head* q = &txq->qdisc->q;
  ASSERT_EQ(skb_queue_len(q), 6u);
  // Peeking leaves the packet queued, so it is still delivered below. The first one in is the IPv6
  // packet of iface_.
  const sk_buff* first = skb_peek(q);
  EXPECT_EQ(first->protocol, cpu_to_be16(ETH_P_IPV6));
  // 48 bytes of packet plus a 14-byte Ethernet header make 62.
  EXPECT_EQ(first->len, v6.size() + 14);
  // Bytes 12 and 13 hold the EtherType, 0x86DD for IPv6.
  EXPECT_EQ(first->data[12], 0x86);
  EXPECT_EQ(first->data[13], 0xDD);
  // The header carries fixed filler addresses: destination 02:02:02:02:02:02 and source
  // 02:20:20:20:20:20.
  EXPECT_EQ(memcmp(first->data, "\x02\x02\x02\x02\x02\x02\x02\x20\x20\x20\x20\x20", 12), 0);
  EXPECT_EQ(memcmp(first->data + 14, v6.data(), v6.size()), 0);
  // Waking only lets the queue go on; run_pending carries out the work that empties it, so the
  // counters are read after both.
  netif_tx_wake_queue(txq);
  platform::run_pending();
  // A mix-up of the interfaces would show as 6 and 0, or as another uneven split.
  EXPECT_EQ(dslglob.netifaces[0].stats.rx_packets, 3u);
  EXPECT_EQ(dslglob.netifaces[1].stats.rx_packets, 3u);
  sk_buff_head* lan = platform::netdev_stack_queue(dslglob.netifaces[0].dev);
  ASSERT_EQ(skb_queue_len(lan), 3u);
  // The protocol must still be IPv6 after the trip, which also shows that the first LAN device got
  // the packets of iface_.
  EXPECT_EQ(skb_peek(lan)->protocol, cpu_to_be16(ETH_P_IPV6));
  knolt.with_ingress_shaping = 0;
}

// The shaping flag stays set while the ingress device is gone. The packet must then go straight to
// the LAN device, so the counter is read without running any pending work.
TEST_F(KnoltDslcbTest, WithoutIngressDeviceShapingDeliversDirectly) {
  make_lans();
  iface_.netiface = &dslglob.netifaces[0];
  knolt.with_ingress_shaping = 1;
  knolt_ingress_exit();
  dslcb_recv_ip_packet(&iface_, make_skb(udp4_to(0xC0A8B205)));
  EXPECT_EQ(dslglob.netifaces[0].stats.rx_packets, 1u);
  knolt.with_ingress_shaping = 0;
}

TEST_F(KnoltDslcbTest, UserManagerHooksOfTheInternetInterfaces) {
  // Static because the hooks are lambdas without captures, the only kind that turns into a plain
  // function pointer. Being static, both keep their values if the test is repeated, hence the
  // clearing.
  static std::vector<u32> newconn;
  static int srcaddr6 = 0;
  newconn.clear();
  srcaddr6 = 0;
  knolt_userman_fn table[KNOLT_USERMAN_SLOTS] = {};
  table[KNOLT_USERMAN_NEWCONN] = reinterpret_cast<knolt_userman_fn>(+[](u32 w) { newconn.push_back(w); });
  table[KNOLT_USERMAN_SRCADDR6] = reinterpret_cast<knolt_userman_fn>(+[](const u8*, u32, u32) { srcaddr6++; });
  knolt_userman_register(table);
  conninfo ci{};
  ci.inbound = 1;
  const u32 word = 0x11223344;
  // Copied as raw bytes, so the word the hook receives compares equal to this one whatever the
  // machine's byte order.
  memcpy(&ci.internal_addr, &word, 4);
  const u8* conn = reinterpret_cast<const u8*>(&ci);
  // The interface under test, number 3, is the IPv4 Internet interface, while 9 for IPv6 is a
  // number it does not have.
  dslglob.special[DSLIFACE_SPECIAL_IPV4] = 3;
  dslglob.special[DSLIFACE_SPECIAL_IPV6] = 9;
  const u8 a6[16] = {0x20, 1};
  knolt_dslifaceenv.dslcb_conntrack_newconnection_v4(&iface_, conn);
  ci.inbound = 0;
  knolt_dslifaceenv.dslcb_conntrack_newconnection_v4(&iface_, conn);  // not inbound: not reported
  knolt_dslifaceenv.dslcb_src_address_report_v6(&iface_, a6, 1, 1);   // not the IPv6 one
  // From here on the interface matches, so the flag decides. Of the three IPv6 calls only the last
  // meets both conditions, which gives the count of 1.
  dslglob.special[DSLIFACE_SPECIAL_IPV6] = 3;
  knolt_dslifaceenv.dslcb_src_address_report_v6(&iface_, a6, 1, 0);  // flag 0
  knolt_dslifaceenv.dslcb_src_address_report_v6(&iface_, a6, 1, 1);
  EXPECT_EQ(newconn, std::vector<u32>{word});
  EXPECT_EQ(srcaddr6, 1);
  // The table is a local of this test, so the registration is taken back before it goes out of
  // scope.
  knolt_userman_register(nullptr);
  dslglob.special[DSLIFACE_SPECIAL_IPV4] = dslglob.special[DSLIFACE_SPECIAL_IPV6] = 0;
}

}  // namespace

namespace {

// Attaches the same interface four times with different link layers. The low trace point must
// follow the change of link type each time, while the handles are created only once.
TEST_F(KnoltDslcbTest, AttachConfiguresTheTracePointsAndFreeingResetsThem) {
  struct Case {
    u32 llctype;
    u32 linktype;
  } const cases[] = {{LLCTYPE_IP, 14}, {LLCTYPE_PPP, 9}, {LLCTYPE_ETHER, 1}, {LLCTYPE_PPPOE, 1}};
  for (const Case& c : cases) {
    iface_.llctype = c.llctype;
    knolt_dslifaceenv.dslcb_attached(&iface_, 32, 1, 4, 14, nullptr, "");
    kmod_packettrace_info info;
    // Entry 20 is the packet trace point of interface 3.
    ASSERT_EQ(kmod_packettrace_get_info(20, &info), 0);
    EXPECT_EQ(info.pcaplinktype, c.linktype) << c.llctype;
    EXPECT_EQ(info.type, u32(kmod_packettrace_type_dsliface));
    EXPECT_STREQ(info.name, "internet");
  }
  // The handle names end in the interface's name, the device names in its number.
  kskbtrace* lo = platform::kskbtrace_find("dsliface.low.internet");
  kskbtrace* hi = platform::kskbtrace_find("dsliface.high.internet");
  ASSERT_NE(lo, nullptr);
  ASSERT_NE(hi, nullptr);
  EXPECT_EQ(iface_.trace_lo, lo);  // made once
  EXPECT_STREQ(lo->type, "dsliface");
  EXPECT_STREQ(lo->ifname, "traceDL3");
  EXPECT_STREQ(hi->type, "dslifacehigh");
  EXPECT_STREQ(hi->ifname, "traceDH3");
  // Stays 14 although the last attach gave the low trace point link type 1: the high one does not
  // follow the link layer.
  EXPECT_EQ(hi->pcapencap, 14);
  EXPECT_TRUE(kskbtrace_is_active(hi));
  knolt_dslifaceenv.dslcb_freeing(&iface_);
  kmod_packettrace_info info;
  // The entry can still be read after freeing, but its type and link type are back to 0.
  ASSERT_EQ(kmod_packettrace_get_info(20, &info), 0);
  EXPECT_EQ(info.type, 0u);
  EXPECT_EQ(info.pcaplinktype, 0u);
  EXPECT_EQ(platform::kskbtrace_find("dsliface.low.internet"), nullptr);
}

// A connect can have two effects, depending on whether it came with a tag and on which interface
// made it: disabling other interfaces, or ending detection. Each row checks both fields, so the
// effect that must not happen is tested too.
TEST_F(KnoltDslcbTest, VlanAutoDetectionFollowUp) {
  // Interfaces 3 (Internet) and 4 (not) take part; 5 (Internet) does not.
  dslinterface other{}, third{};
  other.number = 4;
  third.number = 5;
  iface_.internet = third.internet = 1;
  iface_.vlan_autodetect = other.vlan_autodetect = 1;
  other.enabled = iface_.enabled = 1;
  // The follow-up reaches the other interfaces through this global table, so they must be entered
  // before the connect call.
  dslglob.ifaces[3] = &iface_;
  dslglob.ifaces[4] = &other;
  dslglob.ifaces[5] = &third;
  vlanparam tag{1, 0, 7, 0, 0};
  struct Case {
    u32 mode;
    dslinterface* connects;
    const vlanparam* vlan;
    u32 other_enable;     // after
    u32 iface_autodetect;  // after
  } const cases[] = {
      {0, &iface_, nullptr, 1, 1},   // detection off: nothing
      {2, &iface_, &tag, 1, 1},      // the Internet one with a tag: nothing more
      {2, &iface_, nullptr, 0, 1},   // untagged: the others taking part are disabled
      {2, &third, &tag, 1, 0},       // another, tagged: detection stops on the Internet ones
      {2, &third, nullptr, 1, 1},
  };
  for (const Case& c : cases) {
    // A row may clear either field, so both are set again before the next one.
    other.enabled = 1;
    iface_.vlan_autodetect = 1;
    dslglob.mode = c.mode;
    knolt_dslifaceenv.dslcb_connected(c.connects, 4, 14, c.vlan, nullptr, 1);
    EXPECT_EQ(other.enabled, c.other_enable) << c.connects->number << " " << (c.vlan != nullptr);
    EXPECT_EQ(iface_.vlan_autodetect, c.iface_autodetect) << c.connects->number << " " << (c.vlan != nullptr);
  }
  dslglob.mode = 0;
  // Two of these entries point at locals of this test and must not remain in the table.
  for (int n : {3, 4, 5}) dslglob.ifaces[n] = nullptr;
}

// On a disconnect the saved tag becomes the active one again, the restore mark is used up, and the
// link header grows by the 4 bytes of the tag, from 14 to 18. The usual disconnect record is still
// sent, and nothing besides it.
TEST_F(KnoltDslcbTest, DisconnectRestoresTheTagSwitchedOff) {
  vlanparam tag{1, 0, 7, 0, 0};
  iface_.vlan_saved = &tag;
  iface_.vlan_restore = 1;
  iface_.linkhdrlen = 14;
  knolt_dslifaceenv.dslcb_disconnected(&iface_, 1, 0);
  EXPECT_EQ(iface_.vlan, &tag);
  EXPECT_EQ(iface_.vlan_restore, 0u);
  EXPECT_EQ(iface_.linkhdrlen, 18u);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(code_of(ev[0]), 7u);
}

TEST_F(KnoltDslcbTest, LanAddressesAreHiddenFromGuests) {
  dslifaceconfig* cfg = dsltest::make_dslifaceconfig("lan6");
  cfg->hide_interface_address = 1;
  iface_.config = cfg;
  const u8 a6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Hiding needs an interface that is not an Internet one and a nonzero value in the report. The
  // second row reports the same address with 0 and so also checks that the hiding of the first row
  // is taken back.
  struct Case {
    u32 internet;
    u32 third;
    int hidden;
  } const cases[] = {{0, 1, 1}, {0, 0, 0}, {1, 1, 0}};
  for (const Case& c : cases) {
    iface_.internet = c.internet;
    knolt_dslifaceenv.dslcb_ip6_addrinfo(&iface_, a6, 0, c.third, 0, 0);
    EXPECT_EQ(hide_ipv6_address(a6), c.hidden) << c.internet << " " << c.third;
  }
  // The interface lets go of the configuration before it is freed.
  iface_.config = nullptr;
  QN4CFG_dslifaceconfig_free(&cfg);
}

}  // namespace
