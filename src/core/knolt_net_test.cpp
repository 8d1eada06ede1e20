/*
 * Pushes packets into a LAN-facing device from the stack side and the DSL side and reads from the
 * record's counters and queues what became of them. The fixture builds one record with its device;
 * the tests switch rx_napi and tx_napi to decide whether polling takes part. Those that fill
 * queues by hand disable the NAPI contexts first. The last tests take the devices down with
 * packets queued or still arriving.
 */
#include "core/knolt_net.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "connection/dslifaceenv_testing.h"
#include "connection/dslinterface.h"
#include "core/knolt.h"
#include "lan/igmpcompr.h"
#include "platform/rcu.h"
#include "platform/sched.h"
#include "platform/smp.h"
#include "platform/sock.h"
#include "platform/testing/frames.h"
#include "platform/testing/module_test.h"
#include "platform/time.h"

namespace {

using platform::testing::ModuleTest;

// 20 bytes of IPv4 header, 8 of UDP and 2 of payload; the ICMP and IGMP variants rewrite it from
// byte 20 on.
std::vector<u8> udp4(u16 id = 1) {
  return platform::testing::ipv4_udp({0xC0A8B264, 0x08080808, 4000, 53, id}, {'h', 'i'});
}

// The routing pipe has no WAN route and answers most unroutable packets
// on the receive queue; an echo reply it drops without a word.
std::vector<u8> echo_reply4() {
  std::vector<u8> p = udp4();
  p[9] = 1;
  put_be16(&p[10], 0);
  put_be16(&p[10], platform::testing::ipv4_header_checksum(p.data(), 20));
  // Eight zero bytes make the ICMP header: type 0 is the echo reply, and the checksum at 22 starts
  // as zero for the sum below, which also covers the two payload bytes.
  std::fill(p.begin() + 20, p.begin() + 28, 0);
  put_be16(&p[22], platform::testing::ipv4_header_checksum(p.data() + 20, p.size() - 20));
  return p;
}

sk_buff* make_skb(const std::vector<u8>& bytes, unsigned headroom = 32) {
  sk_buff* skb = alloc_skb(unsigned(bytes.size()) + headroom, GFP_KERNEL);
  // Headroom can only be reserved while the buffer is empty, so this comes before skb_put.
  skb_reserve(skb, int(headroom));
  memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
  return skb;
}

// A packet whose sk points here counts as sent by this host; the tests mark forwarded ones with an
// skb_iif instead.
sock local_sock;

// The module with one LAN routing record "lan" and its device.
class KnoltNetTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    cfg_ = dsltest::make_ifaceconfig("lan");
    ASSERT_EQ(knolt_create_netifaces(cfg_, nullptr), 0);
    rec_ = &dslglob.netifaces[0];
    ASSERT_EQ(knolt_netiface_create_dev(rec_), 0);
    knolt_net_attach();
  }
  void TearDown() override {
    // dslglob outlives the test, so the local-only bit must not leak into the next one.
    dslglob.mode = 0;
    QN4CFG_ifaceconfig_free(&cfg_);
    ModuleTest::TearDown();
  }
  u32 queued(sk_buff_head* qs) const {
    u32 n = 0;
    for_each_possible_cpu(cpu) n += skb_queue_len(&qs[cpu]);
    return n;
  }
  // napi_disable waits for a running poll and then keeps the context to itself, so calls have to
  // alternate: off, then on.
  void napi_all(bool on) {
    for_each_possible_cpu(cpu) on ? napi_enable(&rec_->napi[cpu]) : napi_disable(&rec_->napi[cpu]);
  }
  ifaceconfig* cfg_ = nullptr;
  netiface* rec_ = nullptr;
};

TEST_F(KnoltNetTest, EachKindHasItsParameters) {
  struct Case {
    net_device* dev;
    const char* name;
    unsigned short type;
    unsigned flags;  // without IFF_UP / IFF_RUNNING
    unsigned mtu;
    u32 txqlen;
    unsigned addr_len;
  };
  // Literals instead of the header's constants, so that a changed constant shows here. 0x1090 is
  // point-to-point 0x10, no ARP 0x80 and multicast 0x1000; 0x1002 is broadcast 0x2 and multicast.
  const Case cases[] = {
      {rec_->dev, "lan", ARPHRD_PPP, 0x1090, 1500, 250, 0},
      {knolt.adsl_dev, "adsl", ARPHRD_ATM, 0x1090, 2000, 32, 0},
      {knolt.ppptty_dev, "ppptty", ARPHRD_ATM, 0x1090, 2000, 32, 0},
      {knolt.ingress_dev, "ing0", ARPHRD_ETHER, 0x1002, 1500, 1000, 6},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.dev, nullptr) << c.name;
    EXPECT_STREQ(c.dev->name, c.name);
    EXPECT_EQ(c.dev->type, c.type) << c.name;
    EXPECT_EQ(c.dev->flags & ~unsigned(IFF_UP | IFF_RUNNING), c.flags) << c.name;
    EXPECT_EQ(c.dev->mtu, c.mtu) << c.name;
    EXPECT_EQ(c.dev->tx_queue_len, c.txqlen) << c.name;
    EXPECT_EQ(c.dev->addr_len, c.addr_len) << c.name;
  }
  const u8 hw[6] = {2, 2, 2, 2, 2, 2}, bc[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(memcmp(knolt.ingress_dev->dev_addr, hw, 6), 0);
  EXPECT_EQ(memcmp(knolt.ingress_dev->broadcast, bc, 6), 0);
  EXPECT_EQ(knolt.ingress_dev->hard_header_len, 14);
  EXPECT_TRUE(netif_running(rec_->dev));
  EXPECT_TRUE(netif_running(knolt.ingress_dev));
  EXPECT_EQ(knolt_netiface_of(rec_->dev), rec_);
  EXPECT_EQ(knolt_netiface_of(knolt.adsl_dev), nullptr);
}

TEST_F(KnoltNetTest, FullTransmitQueueKeepsLocalPacketsUpToTwiceItsLength) {
  rec_->tx_napi = 1;
  napi_all(false);  // nothing drains the queues meanwhile
  auto send = [&](bool local) {
    sk_buff* skb = make_skb(udp4());
    if (local) skb->sk = &local_sock;
    else skb->skb_iif = 77;
    knolt_net_xmit(skb, rec_->dev);
  };
  for (int i = 0; i < 250; i++) send(false);
  EXPECT_EQ(queued(rec_->txq), 250u);
  send(false);  // forwarded into a full queue
  EXPECT_EQ(rec_->stats.tx_dropped, 1u);
  send(true);  // local: still queued
  EXPECT_EQ(queued(rec_->txq), 251u);
  EXPECT_EQ(rec_->stats.tx_dropped, 1u);
  // With the one local packet already past 250, 249 more give exactly 2 * 250 = 500.
  for (int i = 0; i < 249; i++) send(true);
  EXPECT_EQ(queued(rec_->txq), 500u);
  send(true);  // beyond twice the length
  EXPECT_EQ(queued(rec_->txq), 500u);
  EXPECT_EQ(rec_->stats.tx_dropped, 2u);
  napi_all(true);
}

TEST_F(KnoltNetTest, LocalOnlyModeDropsForwardedPackets) {
  dslglob.mode |= DSLIFACEGLOB_MODE_LOCALONLY;
  struct Case {
    bool local;
    u64 sent;
  } const cases[] = {{false, 0}, {true, 1}};
  for (const Case& c : cases) {
    const u64 before = rec_->stats.tx_packets;
    sk_buff* skb = make_skb(udp4());
    if (c.local) skb->sk = &local_sock;
    else skb->skb_iif = 77;
    knolt_net_xmit(skb, rec_->dev);
    EXPECT_EQ(rec_->stats.tx_packets - before, c.sent) << c.local;
  }
}

TEST_F(KnoltNetTest, LanIgmpReportGoesToTheProxyOnly) {
  rec_->igmp = igmpcompr_init(nullptr, be32{}, 0, rec_);
  ASSERT_NE(rec_->igmp, nullptr);
  // A version-2 report for 239.1.2.3.
  std::vector<u8> igmp = udp4();
  // 20 bytes of header and 8 of IGMP, so the total length at byte 2 becomes 28 as well; protocol 2
  // is IGMP.
  igmp.resize(28);
  put_be16(&igmp[2], 28);
  igmp[9] = 2;
  const u8 report[8] = {0x16, 0, 0, 0, 239, 1, 2, 3};
  std::copy(report, report + 8, igmp.begin() + 20);
  sk_buff* skb = make_skb(igmp);
  skb->sk = &local_sock;
  knolt_net_xmit(skb, rec_->dev);
  EXPECT_EQ(rec_->igmp->ngroups, 1u);
  EXPECT_EQ(rec_->stats.tx_packets, 0u);
  knolt_net_xmit(make_skb(udp4()), rec_->dev);  // a UDP packet does enter the pipe
  EXPECT_EQ(rec_->igmp->ngroups, 1u);
  EXPECT_EQ(rec_->stats.tx_packets, 1u);
}

// A budget of 64 gives each way 32 packets, which leaves 100 - 32 = 68 in either queue.
TEST_F(KnoltNetTest, PollSplitsTheBudgetBetweenBothWays) {
  rec_->rx_napi = rec_->tx_napi = 1;
  napi_all(false);
  for (int i = 0; i < 100; i++) {
    skb_queue_tail(&rec_->rxq[0], make_skb(udp4()));
    // Echo replies, because an answer to an unroutable UDP packet would land in the receive queue
    // and upset its count.
    skb_queue_tail(&rec_->txq[0], make_skb(echo_reply4()));
  }
  napi_all(true);
  // The poll function is called directly here, so the test has to provide the disabled bottom
  // halves NAPI would run it under.
  local_bh_disable();
  const int done = netiface_poll(&rec_->napi[0], 64);
  local_bh_enable();
  EXPECT_EQ(done, 64);
  EXPECT_EQ(rec_->stats.rx_packets, 32u);
  EXPECT_EQ(rec_->stats.tx_packets, 32u);
  EXPECT_EQ(skb_queue_len(&rec_->rxq[0]), 68u);
  EXPECT_EQ(skb_queue_len(&rec_->txq[0]), 68u);
}

TEST_F(KnoltNetTest, ReceivedPacketsReachTheStackWithAndWithoutNapi) {
  for (u8 napi : {0, 1}) {
    rec_->rx_napi = napi;
    const u64 before = rec_->stats.rx_packets;
    dslcb_netiface_recv_ip_packet(rec_, make_skb(udp4()));
    platform::run_pending();
    EXPECT_EQ(rec_->stats.rx_packets - before, 1u) << int(napi);
  }
  sk_buff_head* q = platform::netdev_stack_queue(rec_->dev);
  ASSERT_EQ(skb_queue_len(q), 2u);
  sk_buff* skb = skb_peek(q);
  // make_skb sets none of these fields; the receive path fills them in for the stack.
  EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_IP));
  EXPECT_EQ(skb->dev, rec_->dev);
  EXPECT_EQ(skb->pkt_type, PACKET_HOST);
}

// Leaves a packet in processor 1's queue and a proxy on the record, so that the exit meets both.
// The slot itself stays, which is why rec_ can still be read afterwards.
TEST_F(KnoltNetTest, ExitFreesEveryPartOfTheRecords) {
  rec_->igmp = igmpcompr_init(nullptr, be32{}, 0, rec_);
  rec_->rx_napi = 1;
  napi_all(false);
  skb_queue_tail(&rec_->rxq[1], make_skb(udp4()));
  napi_all(true);
  knolt_net_exit();
  EXPECT_EQ(knolt.net_attached, 0);
  EXPECT_EQ(rec_->dev, nullptr);
  EXPECT_EQ(rec_->pipe, nullptr);
  EXPECT_EQ(rec_->rxq, nullptr);
  EXPECT_EQ(rec_->igmp, nullptr);
  EXPECT_EQ(rec_->name[0], '\0');
  // A packet for the record now is dropped, not queued.
  dslcb_netiface_recv_ip_packet(rec_, make_skb(udp4()));
}

class KnoltNetExitTsan : public KnoltNetTest {};

// Packets keep arriving from two processors while the devices go away.
TEST_F(KnoltNetExitTsan, ExitUnderTraffic) {
  rec_->rx_napi = 1;
  std::atomic<bool> stop{false};
  std::atomic<u64> delivered{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; t++)
    senders.emplace_back([&] {
      while (!stop.load()) {
        // Allocated outside the read-side section, as GFP_KERNEL may sleep and the section may
        // not.
        sk_buff* skb = make_skb(udp4());
        rcu_read_lock_bh();
        dslcb_netiface_recv_ip_packet(rec_, skb);
        rcu_read_unlock_bh();
        delivered.fetch_add(1);
      }
    });
  std::thread loop([&] {
    while (!stop.load()) platform::run_pending();
  });
  while (delivered.load() < 2000) cpu_relax();
  knolt_net_exit();
  // Each sender can have at most one call under way at this point, so nearly all of the next 200
  // meet a record without a device.
  const u64 at_exit = delivered.load();
  while (delivered.load() < at_exit + 200) cpu_relax();
  stop = true;
  for (auto& s : senders) s.join();
  loop.join();
  platform::run_pending();
  EXPECT_EQ(rec_->dev, nullptr);
  platform::prefer_cpu(0);  // later tests expect the thread on processor 0
}

}  // namespace
