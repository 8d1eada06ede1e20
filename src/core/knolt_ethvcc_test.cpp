// The Ethernet, raw-IP and PPPoE-socket slots: attach, the WAN frame
// dispatch (tags, trunk, types, unicast and multicast consumers, VLAN
// match, PPPoE and pass-through), the receive functions, the send
// functions, and a detach while frames are being dispatched.
#include "core/knolt_ethvcc.h"

#include <atomic>
#include <thread>
#include <tuple>

#include "connection/dslinterface.h"
#include "connection/pppoefw.h"
#include "core/knolt_frames_testing.h"
#include "core/knolt_sender.h"
#include "core/knolt_services.h"
#include "datapipe/dpstandin_log.h"
#include "platform/errno.h"
#include "platform/rcu.h"
#include "platform/smp.h"
#include "qos/nqos_standin.h"
#include "qos/nqos_testing.h"
#include "platform/kskbtrace.h"
#include "qos/tezsgc.h"
#include "support/kmod_packettrace.h"

namespace {

using namespace knolt_frames;

// One call of the bridge hook. The frame is copied, because the buffer may already be freed when a
// test looks at it; skb is kept only to compare addresses and must not be dereferenced.
struct Bridged {
  Bytes frame;
  const sk_buff* skb;
  s32 vlanid;
  int flag;
};
std::vector<Bridged> bridged;
// What keep_bridge answers: non-zero takes the frame, 0 declines it. SetUp puts it back to 1, so a
// test that declines does not affect the next one.
int bridge_answer = 1;
// Stands in for the slot's bridge_recv hook and follows its ownership rule: on a non-zero answer
// the hook has consumed the packet and frees it here, on 0 the caller still owns it. The bytes and
// the VLAN id are recorded first, since the packet may be gone after the free. The vi argument
// must point to an nqos_vlaninfo.
int keep_bridge(sk_buff* skb, void* vi, void*, int flag) {
  bridged.push_back({Bytes(skb->data, skb->data + skb->len), skb, static_cast<nqos_vlaninfo*>(vi)->vlanid, flag});
  if (bridge_answer) kfree_skb(skb);
  return bridge_answer;
}

// Packet count of a counter. A null counter reads as 0, because v starts zeroed and is then left
// alone.
u64 counted(const tezsgc* c) {
  tezsgc_value v{};
  if (c) tezsgc_get_value(c, &v);
  return v.packets;
}

// Fixture for one slot on the test WAN device. It adds the recording bridge hook to FrameRoads,
// whose g_got and g_sent hold what interfaces received and what left the device.
class EthVcc : public FrameRoads {
 protected:
  void SetUp() override {
    FrameRoads::SetUp();
    bridged.clear();
    bridge_answer = 1;
  }
  void TearDown() override {
    // Trunk entries and QoS rules live outside the fixture and may name vcc_, so they go before
    // the base class tears its own state down.
    nqos_del_bridges();
    nqos_testing::reset();
    FrameRoads::TearDown();
  }
  // Interface numbers in order of delivery, duplicates included, so a comparison checks who got a
  // frame, how often and in which order.
  std::vector<u32> receivers_of_got() const {
    std::vector<u32> out;
    for (const Got& g : g_got) out.push_back(g.iface);
    return out;
  }
};

// Walks the two failure roads of the Ethernet attach and then a success, checking the device
// reference and the state the slot ends up with.
TEST_F(EthVcc, AttachChecksAndParameters) {
  vlanparam in = vp(1, 0, 7), out = vp(1, 1, 100);
  // Taken before the first attempt. The failure for encapsulation 5 comes with a valid device
  // index, so a reference kept on that road would show as a higher count below.
  const int refs = platform::netdev_refcnt_read(wan_);
  vlanparam *a = nullptr, *b = nullptr;
  ASSERT_EQ(knolt_clone_vlanparams(&in, &out, &a, &b), 0);
  {
    MutexGuard g(&knolt_vcc_mutex);
    EXPECT_EQ(knolt_ethervcc_attach(vcc_, &init_net, 999, DSLENCAP_RBE, a, b), -ENODEV);
  }
  // Cloned again because the failed attach has already released the first pair; passing a and b a
  // second time would hand over freed memory.
  ASSERT_EQ(knolt_clone_vlanparams(&in, &out, &a, &b), 0);
  {
    MutexGuard g(&knolt_vcc_mutex);
    EXPECT_EQ(knolt_ethervcc_attach(vcc_, &init_net, wan_->ifindex, 5, a, b), -EINVAL);
  }
  EXPECT_EQ(platform::netdev_refcnt_read(wan_), refs) << "the device is let go on failure";
  ASSERT_EQ(attach(DSLENCAP_RBE, &in, &out), 0);
  EXPECT_EQ(vcc_->kind, u32(KNOLT_VCC_KIND_ETHER));
  EXPECT_EQ(vcc_->send, &ethervcc_send_frame);
  ASSERT_TRUE(vcc_->vlan && vcc_->outer_vlan);
  EXPECT_EQ(vcc_->outer_vlan->vlanid, 100u);
  // Compared for equality, not bit by bit, so an extra flag left behind by the attach or by the
  // failed attempts before it fails the test.
  EXPECT_EQ(vcc_->flags, KNOLT_VCC_ALLOCATED | KNOLT_VCC_ATTACHED | KNOLT_VCC_UP);
  EXPECT_GE(vcc_->pa_bridge_node.pid, 0);
  {
    MutexGuard g(&knolt_vcc_mutex);
    knolt_vcc_detach(vcc_);
  }
  // Raw IP keeps the slot's parameters and takes its own functions.
  ASSERT_EQ(attach(DSLENCAP_IP_RAW, &out, nullptr), 0);
  EXPECT_EQ(vcc_->send, &iprawvcc_send_frame);
  ASSERT_NE(vcc_->vlan, nullptr);
  EXPECT_EQ(vcc_->vlan->vlanid, 7u);
}

// Each row attaches the slot with its own outer VLAN, binds one interface and sends one frame. The
// frame must pass the slot's outer tag check first, then the interface's VLAN match, MAC and type
// checks. In the row "QinQ", 0x88A8 id 100 satisfies the slot and the inner id 7 satisfies the
// interface; with outer id 101 it is dropped although the inner tag fits.
TEST_F(EthVcc, DispatchByTagsAndVlan) {
  const vlanparam v7 = vp(1, 0, 7), v0 = vp(1, 0, 0);
  const Bytes ip = ipv4(0);
  struct Case {
    const char* what;
    vlanparam outer;  // vlanencap 0: none
    const vlanparam* iface_vlan;
    Bytes frame;
    // A tag carried beside the frame, as a device does after stripping it in hardware. In the row
    // "outer out of band" it supplies outer id 100, while the tag left in the bytes is 5 << 13 |
    // 7: priority 5, id 7. Only the id takes part in the match.
    Tag oob;  // proto 0: none
    bool reaches;
  } const cases[] = {
      {"customer tag on a service outer", vp(1, 1, 7), &v7, ether(kMacA, kPeer, {{0x8100, 7}}, 0x0800, ip), {}, false},
      {"QinQ", vp(1, 1, 100), &v7, ether(kMacA, kPeer, {{0x88A8, 100}, {0x8100, 7}}, 0x0800, ip), {}, true},
      {"QinQ, wrong outer id", vp(1, 1, 100), &v7, ether(kMacA, kPeer, {{0x88A8, 101}, {0x8100, 7}}, 0x0800, ip),
       {}, false},
      {"outer missing", vp(1, 1, 100), &v7, ether(kMacA, kPeer, {}, 0x0800, ip), {}, false},
      {"outer out of band", vp(1, 1, 100), &v7, ether(kMacA, kPeer, {{0x8100, 5 << 13 | 7}}, 0x0800, ip),
       {0x88A8, 100}, true},
      {"priority tag, no VLAN", vp(0, 0, 0), nullptr, ether(kMacA, kPeer, {{0x8100, 3 << 13}}, 0x0800, ip), {}, true},
      {"priority tag, VLAN 0", vp(0, 0, 0), &v0, ether(kMacA, kPeer, {{0x8100, 0}}, 0x0800, ip), {}, true},
      {"untagged to a VLAN interface", vp(0, 0, 0), &v7, ether(kMacA, kPeer, {}, 0x0800, ip), {}, false},
      {"other VLAN", vp(0, 0, 0), &v7, ether(kMacA, kPeer, {{0x8100, 8}}, 0x0800, ip), {}, false},
      {"tagged to an untagged interface", vp(0, 0, 0), nullptr, ether(kMacA, kPeer, {{0x8100, 7}}, 0x0800, ip), {},
       false},
      {"not our MAC", vp(0, 0, 0), nullptr, ether(kMacB, kPeer, {}, 0x0800, ip), {}, false},
      {"IPv6", vp(0, 0, 0), nullptr, ether(kMacA, kPeer, {}, 0x86DD, ipv6(0, 17, Bytes(8, 0))), {}, true},
      {"LLDP", vp(0, 0, 0), nullptr, ether(kMacA, kPeer, {}, 0x88CC, Bytes(20, 0)), {}, false},
      {"IPv4 too short", vp(0, 0, 0), nullptr, ether(kMacA, kPeer, {}, 0x0800, Bytes(19, 0x45)), {}, false},
      {"tag too short", vp(0, 0, 0), nullptr, Bytes(ether(kMacA, kPeer, {}, 0x8100, {0})), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_got.clear();
    ASSERT_EQ(attach(DSLENCAP_RBE, nullptr, c.outer.vlanencap ? &c.outer : nullptr), 0);
    bind(0, DSLENCAP_RBE, kMacA, c.iface_vlan);
    // Read after attach and bind, so only the frame's own drop is counted.
    const u64 before = platform::skb_stats().dropped;
    receive(c.frame, c.oob.proto ? &c.oob : nullptr);
    if (c.reaches) {
      ASSERT_EQ(g_got.size(), 1u);
      // A delivered frame carries no in-band tags any more: the interface sees addresses, inner
      // type and payload as if the frame had come untagged.
      EXPECT_EQ(g_got[0].frame, untagged(c.frame));
    } else {
      EXPECT_TRUE(g_got.empty());
      // Exactly one more drop: the rejected packet is freed once, neither leaked nor freed on two
      // roads.
      EXPECT_EQ(platform::skb_stats().dropped, before + 1);
    }
    MutexGuard g(&knolt_vcc_mutex);
    knolt_vcc_detach(vcc_);
  }
  EXPECT_EQ(platform::skb_live_count(), 0u);
}

// Checks fan-out of a broadcast. Interfaces 0 and 1 both take the ARP request in spite of their
// different MACs, while the PPPoE interface 2 gets none, because ARP is not a PPPoE type. The hook
// comes after the interfaces.
TEST_F(EthVcc, BroadcastGoesToEveryConsumerWithTheOriginalLast) {
  ASSERT_EQ(attach(DSLENCAP_RBE), 0);
  bind(0, DSLENCAP_RBE, kMacA);
  bind(1, DSLENCAP_RBE, kMacB);
  bind(2, DSLENCAP_PPPOE, kMacA);
  vcc_->bridge_recv = keep_bridge;
  const Bytes arp = ether(kBcast, kPeer, {}, 0x0806, arp_request());
  // Both answers are tried because they split ownership: with 1 the hook frees the original, with
  // 0 the dispatch has to. The live count at the end of the test catches a leak on either road.
  for (int answer : {1, 0}) {
    g_got.clear();
    bridged.clear();
    bridge_answer = answer;
    receive(arp);
    EXPECT_EQ(receivers_of_got(), (std::vector<u32>{0, 1}));
    ASSERT_EQ(bridged.size(), 1u);
    for (const Got& g : g_got) EXPECT_EQ(g.frame, arp);
    EXPECT_EQ(bridged[0].frame, arp);
    EXPECT_EQ(bridged[0].flag, 0);
    EXPECT_EQ(bridged[0].vlanid, -1);
    // The interface got a buffer of its own; otherwise one consumer could change or free what the
    // next one still reads.
    EXPECT_NE(g_got[0].skb, bridged[0].skb);
    // The first round takes the frame and makes the count 1. The second declines it, so the count
    // must still be 1 and not 2.
    EXPECT_EQ(knolt.bridge_recv_mc_packets, 1u) << "counted only when taken";
    EXPECT_EQ(knolt.bridge_recv_mc_bytes, arp.size());
  }
  // Without a hook the last interface takes the original; a unicast frame
  // nobody has goes to the hook.
  vcc_->bridge_recv = nullptr;
  g_got.clear();
  receive(arp);
  EXPECT_EQ(receivers_of_got(), (std::vector<u32>{0, 1}));
  vcc_->bridge_recv = keep_bridge;
  bridged.clear();
  bridge_answer = 1;
  receive(ether(kPeer, kPeer, {}, 0x0800, ipv4(0)));
  ASSERT_EQ(bridged.size(), 1u);
  EXPECT_EQ(bridged[0].flag, 0);
  // Still 1 after the hook took the unicast frame: this counter is for group-addressed frames
  // only.
  EXPECT_EQ(knolt.bridge_recv_mc_packets, 1u);
  EXPECT_EQ(platform::skb_live_count(), 0u);
}

// The trunk is asked before the type and MAC checks. That is why it gets a frame for interface 0's
// own MAC, and also an LLDP frame that no interface would be given. Flag 1 marks a trunk offer;
// the other tests see 0 for an ordinary one.
TEST_F(EthVcc, TrunkHasTheFirstChanceThenOtherTypesAreFreed) {
  ASSERT_EQ(attach(DSLENCAP_RBE), 0);
  bind(0, DSLENCAP_RBE, kMacA);
  vcc_->bridge_recv = keep_bridge;
  ASSERT_EQ(nqos_add_bridge(0, nullptr, nullptr, 0, 1, nullptr, nullptr, nullptr, vcc_), 0);
  // The trunk takes the frame: nobody else sees it.
  receive(ether(kMacA, kPeer, {{0x8100, 2 << 13 | 42}}, 0x0800, ipv4(0)));
  ASSERT_EQ(bridged.size(), 1u);
  EXPECT_EQ(bridged[0].flag, 1);
  // The id alone: the tag 2 << 13 | 42 also carries priority 2, which must not leak into the VLAN
  // id.
  EXPECT_EQ(bridged[0].vlanid, 42);
  EXPECT_TRUE(g_got.empty());
  // LLDP: offered to the trunk, declined, freed.
  bridged.clear();
  bridge_answer = 0;
  const u64 before = platform::skb_stats().dropped;
  receive(ether(kMacA, kPeer, {}, 0x88CC, Bytes(20, 0)));
  // One call, not two: after the trunk declines, a type that is not dispatched is not offered
  // again with flag 0.
  ASSERT_EQ(bridged.size(), 1u);
  EXPECT_EQ(bridged[0].flag, 1);
  EXPECT_TRUE(g_got.empty());
  EXPECT_EQ(platform::skb_stats().dropped, before + 1);
}

// Two interfaces share one MAC here, so only the frame type decides between them: PPPoE types
// belong to interface 1, never to the bridged interface 0.
TEST_F(EthVcc, PppoeFramesAndPassThrough) {
  ASSERT_EQ(attach(DSLENCAP_PPPOE), 0);
  bind(0, DSLENCAP_RBE, kMacA);
  bind(1, DSLENCAP_PPPOE, kMacA);
  knolt.pppoefw_vcc = vcc_;
  // Discovery: pass-through knows no session, the PPPoE interface takes it.
  const Bytes padi = ether(kMacA, kPeer, {}, 0x8863, Bytes{0x11, 0x07, 0, 0, 0, 0});
  receive(padi);
  EXPECT_EQ(receivers_of_got(), std::vector<u32>{1});
  // Session frames with IP are classified at frame + 22.
  g_got.clear();
  // QoS sees the tag's priority and the IPv6 header behind the PPP header.
  nqos_testing::take_wan("vlan.prio 3 ip.version 6 ip.proto udp");
  // Offset 22 is 14 bytes of Ethernet, 6 of PPPoE and 2 of PPP protocol, counted with the VLAN tag
  // removed. PPP protocol 0x0057 announces IPv6. The rule matches, QoS consumes the packet, and so
  // interface 1 sees nothing.
  receive(ether(kMacA, kPeer, {{0x8100, 3 << 13}}, 0x8864, pppoe_sess(0x0057, ipv6(0, 17, Bytes(8, 0)))));
  EXPECT_TRUE(g_got.empty());
  EXPECT_EQ(nqos_testing::wan_taken(), 1u);
  nqos_testing::reset();
  // Another MAC: with a pass-through slot set the frame is freed, not
  // bridged.
  vcc_->bridge_recv = keep_bridge;
  receive(ether(kMacB, kPeer, {}, 0x8864, pppoe_sess(0xC021, Bytes(4, 0))));
  EXPECT_TRUE(bridged.empty());
  knolt.pppoefw_vcc = nullptr;
  // The same frame with no pass-through slot set: now it does fall through to the bridge hook,
  // which shows that the setting and not the MAC made the difference.
  receive(ether(kMacB, kPeer, {}, 0x8864, pppoe_sess(0xC021, Bytes(4, 0))));
  EXPECT_EQ(bridged.size(), 1u);
  // Truncated session header and truncated inner IP: freed.
  g_got.clear();
  // Seven bytes follow the Ethernet header, one short of the 8 that PPPoE and PPP protocol need.
  // The next frame has a whole session header but only 10 bytes of IPv4, where 20 are the minimum.
  // Both must be rejected before anything reads past the end.
  receive(ether(kMacA, kPeer, {}, 0x8864, Bytes{0x11, 0, 0, 1, 0, 2, 0}));
  receive(ether(kMacA, kPeer, {}, 0x8864, pppoe_sess(0x0021, Bytes(10, 0x45))));
  EXPECT_TRUE(g_got.empty());
  EXPECT_EQ(platform::skb_live_count(), 0u);
}

TEST_F(EthVcc, MulticastUdpTest) {
  // An extension header whose own next-header byte is 17 (UDP). The row using it expects 0: only
  // the next header in the fixed IPv6 header is looked at, extension headers are not followed.
  const Bytes hop_by_hop = {17, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    Bytes ip;
    int want;
  } const cases[] = {
      {ipv4(0, 17, 0xE0000001u), 1},
      {ipv4(0, 17, 0xEFFFFFFFu), 1},
      {ipv4(0, 6, 0xE0000001u), 0},
      {ipv4(0, 17, 0xC0000202u), 0},
      {ipv6(0, 17, Bytes(8, 0), 0xFF), 1},
      {ipv6(0, 0, hop_by_hop, 0xFF), 0},
      {ipv6(0, 17, Bytes(8, 0), 0xFE), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ippacket_is_multicast_udp(c.ip.data(), u32(c.ip.size())), c.want);
  // One byte short of a fixed header, 20 for IPv4 and 40 for IPv6. Both packets give 1 at full
  // length, so the 0 comes from the length check alone.
  EXPECT_EQ(ippacket_is_multicast_udp(cases[0].ip.data(), 19), 0);
  EXPECT_EQ(ippacket_is_multicast_udp(cases[4].ip.data(), 39), 0);

  // The downstream multicast counter, behind tags and PPPoE too.
  ASSERT_EQ(attach(DSLENCAP_RBE), 0);
  const u8 mcmac[6] = {0x01, 0, 0x5E, 0, 0, 1};
  receive(ether(mcmac, kPeer, {{0x8100, 3}}, 0x0800, ipv4(0, 17, 0xE0000001u)));
  receive(ether(kMacA, kPeer, {}, 0x8864, pppoe_sess(0x0021, ipv4(0, 17, 0xE0000001u))));
  receive(ether(kMacA, kPeer, {}, 0x0800, ipv4(0, 17, 0xC0000202u)));
  // Two of the three frames are multicast, one behind a VLAN tag and one inside PPPoE. No
  // interface is bound, so these slot counters must not depend on somebody taking the frame.
  EXPECT_EQ(counted(vcc_->counters[KNOLT_VCC_CNT_DS_MULTICAST]), 2u);
  EXPECT_EQ(counted(vcc_->counters[KNOLT_VCC_CNT_DS_TOTAL]), 3u);
}

// Raw IP has no Ethernet header, so the packet itself starts at the data and its version nibble
// tells QoS which header to read. Rules for one family must leave the other family's packets to
// the interface.
TEST_F(EthVcc, RawIpHandsEachFamilyToQosByItsVersion) {
  ASSERT_EQ(attach(DSLENCAP_IP_RAW), 0);
  bind(0, DSLENCAP_IP_RAW, kMacA);
  auto raw_in = [&](const Bytes& p) {
    sk_buff* skb = skb_of(p);
    skb->dev = wan_;
    skb->protocol = cpu_to_be16((p[0] >> 4) == 6 ? 0x86DD : 0x0800);
    // The kernel's receive path expects bottom halves to be off, as they are when a driver's poll
    // delivers a packet.
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
  };
  const Bytes v6 = ipv6(0, 17, Bytes(8, 0));
  const Bytes v4 = ipv4(0);
  raw_in(v6);
  raw_in(v4);
  ASSERT_EQ(g_got.size(), 2u);
  EXPECT_EQ(g_got[0].frame, v6);
  nqos_testing::take_wan("ip.version 6 ip.proto udp");
  raw_in(v6);
  raw_in(v4);
  EXPECT_EQ(nqos_testing::wan_taken(), 1u);
  nqos_testing::take_wan("ip.version 4");
  raw_in(v6);
  raw_in(v4);
  raw_in(Bytes(10, 0x45));  // no whole header: freed before QoS
  EXPECT_EQ(nqos_testing::wan_taken(), 1u);
  // Two packets without a rule, then one in each round with a rule, the family the rule does not
  // match. The 10-byte packet adds to neither count.
  EXPECT_EQ(g_got.size(), 4u);
  EXPECT_EQ(platform::skb_live_count(), 0u);
}

// The two tags travel differently: the interface writes the inner one into the frame bytes, the
// slot puts the outer one beside the packet for the device to insert. The frame is therefore
// compared with a single tag and the outer tag through the skb's VLAN fields.
TEST_F(EthVcc, SendPutsTheOuterTagOnAndCounts) {
  const vlanparam inner = vp(1, 0, 7, 5), outer = vp(1, 1, 100, 2);
  ASSERT_EQ(attach(DSLENCAP_RBE, &inner, &outer), 0);
  dslinterface* i = bind(0, DSLENCAP_RBE, kMacA, vcc_->vlan);
  const Bytes f = ether(kPeer, kMacA, {}, 0x0800, ipv4(0));
  ASSERT_EQ(dsl_send_frame(i, skb_of(f)), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  // 5 << 13 | 7 is 0xA007: priority 5, id 7, directly after the MAC addresses. The outer TCI below
  // is 2 << 13 | 100, priority 2 and id 100, plus the bit that says a tag is present.
  EXPECT_EQ(g_sent[0].frame, ether(kPeer, kMacA, {{0x8100, 5 << 13 | 7}}, 0x0800, ipv4(0)));
  EXPECT_EQ(g_sent[0].vlan_proto, 0x88A8);
  EXPECT_EQ(g_sent[0].vlan_tci, VLAN_TAG_PRESENT | 2 << 13 | 100);
  EXPECT_EQ(counted(vcc_->counters[KNOLT_VCC_CNT_US_TOTAL]), 1u);
  EXPECT_EQ(counted(vcc_->counters[KNOLT_VCC_CNT_US(0)]), 1u);
  // Down: nothing leaves.
  __atomic_fetch_and(&vcc_->flags, ~KNOLT_VCC_UP, __ATOMIC_RELAXED);
  // The packet is consumed even though the answer is -1; the caller must not free it or send it
  // again.
  EXPECT_EQ(ethervcc_send_frame(vcc_, DSLENCAP_RBE, skb_of(f)), -1);
  EXPECT_EQ(g_sent.size(), 1u);
}

// This kind sends and receives through a client of the PPPoE socket layer instead of hooking the
// device itself, but uses the Ethernet slot's send function.
TEST_F(EthVcc, PppoeSocketSlot) {
  EXPECT_EQ(knolt_pppoesocketvcc_attach(vcc_, &init_net, "nosuch0"), -ENODEV);
  {
    MutexGuard g(&knolt_vcc_mutex);
    ASSERT_EQ(knolt_pppoesocketvcc_attach(vcc_, &init_net, "wan0"), 0);
  }
  EXPECT_EQ(vcc_->kind, u32(KNOLT_VCC_KIND_PPPOE));
  EXPECT_EQ(vcc_->encap, u32(DSLENCAP_PPPOE));
  ASSERT_NE(vcc_->pppoe_socket, nullptr);
  bind(0, DSLENCAP_PPPOE, kMacA);
  // Three frames, one delivery: the first has interface 0's MAC, the second another MAC, and the
  // third is 13 bytes, one short of an Ethernet header.
  pppoesocketvcc_rcv(vcc_, skb_of(ether(kMacA, kPeer, {}, 0x8864, pppoe_sess(0xC021, Bytes(4, 0)))));
  pppoesocketvcc_rcv(vcc_, skb_of(ether(kMacB, kPeer, {}, 0x8864, pppoe_sess(0xC021, Bytes(4, 0)))));
  pppoesocketvcc_rcv(vcc_, skb_of(Bytes(13, 0)));
  EXPECT_EQ(receivers_of_got(), std::vector<u32>{0});
  const u64 tx = pppoesocket_client_tx();
  EXPECT_EQ(ethervcc_send_frame(vcc_, DSLENCAP_PPPOE, skb_of(ether(kPeer, kMacA, {}, 0x8863, Bytes(6, 0)))), 0);
  EXPECT_EQ(pppoesocket_client_tx(), tx + 1);
  // Lets deferred work finish before counting, so that a second copy queued on another road would
  // show up too.
  platform::run_pending();
  EXPECT_EQ(g_sent.size(), 1u) << "once, through the socket";
}

// The client's session entries go to the socket of its interface's slot:
// only then do the answers of discovery (a PADO by Host-Uniq) and the
// session's frames reach it; forgetting the entry stops them again.
TEST_F(EthVcc, ClientSessionsOfAnInterfaceGoToItsSlotsSocket) {
  {
    MutexGuard g(&knolt_vcc_mutex);
    ASSERT_EQ(knolt_pppoesocketvcc_attach(vcc_, &init_net, "wan0"), 0);
  }
  dslinterface* i = bind(0, DSLENCAP_PPPOE, kMacA);
  const Bytes uniq(30, 0x5A);
  // PPPoE version and type 1, code 0x07 and session 0. The length 34 is one tag: 4 bytes of tag
  // header (type 0x0103, Host-Uniq, and its length) and 30 of value, which equals uniq. A
  // different length on either side would stop the match.
  Bytes pado = {0x11, 0x07, 0x00, 0x00, 0x00, 34, 0x01, 0x03, 0x00, 30};
  pado.insert(pado.end(), uniq.begin(), uniq.end());
  // Session 0x1234 with length 6: two bytes of PPP protocol 0xC021 and a 4-byte LCP packet.
  const Bytes sess = {0x11, 0x00, 0x12, 0x34, 0x00, 0x06, 0xC0, 0x21, 9, 1, 0, 4};
  const auto deliver = [&](const Bytes& frame, u16 type) {
    g_got.clear();
    receive(ether(kMacA, kPeer, {}, type, frame));
    return g_got.size();
  };
  EXPECT_EQ(deliver(pado, 0x8863), 0u) << "no entry yet";
  // Session id 0 with the broadcast address stands for a discovery still under way, when neither
  // the peer nor the session is known. The later call with the same Host-Uniq updates this entry
  // to 0x1234 and the real peer, after which session frames match.
  ASSERT_EQ(dsl_add_or_update_client_session(i, uniq.data(), 30, 0, kBcast, kMacA), 0);
  EXPECT_EQ(deliver(pado, 0x8863), 1u);
  ASSERT_EQ(dsl_add_or_update_client_session(i, uniq.data(), 30, 0x1234, kPeer, kMacA), 0);
  EXPECT_EQ(deliver(sess, 0x8864), 1u);
  EXPECT_EQ(dsl_remove_client_session(i, uniq.data(), 30, 0x1234, kPeer), 0);
  EXPECT_EQ(deliver(sess, 0x8864), 0u);
}

TEST_F(EthVcc, HandOffCountsTracesAndClearsTheControlArea) {
  ASSERT_EQ(attach(DSLENCAP_RBE), 0);
  dslinterface* i = bind(0, DSLENCAP_RBE, kMacA);
  const u8 mcmac[6] = {0x01, 0, 0x5E, 0, 0, 1};
  for (const u8* dst : {kMacA, kBcast, mcmac}) {
    sk_buff* skb = skb_of(ether(dst, kPeer, {}, 0x0800, ipv4(0)));
    // Filled with junk so that cb_clear can only be true if the hand-off clears it. Stale bytes
    // from a lower layer would otherwise be read as the receiver's own data.
    memset(skb->cb, 0xAB, sizeof skb->cb);
    dslinterface_receive(i, skb);
  }
  ASSERT_EQ(g_got.size(), 3u);
  EXPECT_TRUE(g_got[0].cb_clear);
  EXPECT_EQ(dsliface_rx_total(i).packets, 3u);
  // A broadcast MAC also has the group bit set, yet it counts as broadcast only: the three frames
  // give 3 packets, 1 broadcast and 1 multicast.
  EXPECT_EQ(dsliface_rx_total(i).broadcast, 1u);
  EXPECT_EQ(dsliface_rx_total(i).multicast, 1u);
  dslinterface* r = bind(1, DSLENCAP_IP_RAW, kMacB);
  dslinterface_receive(r, skb_of(ipv4(0, 17, 0xE0000001u)));
  dslinterface_receive(r, skb_of(ipv4(0, 17, 0xFFFFFFFFu)));
  EXPECT_EQ(dsliface_rx_total(r).multicast, 1u);
  EXPECT_EQ(dsliface_rx_total(r).broadcast, 1u);
}

// What one received frame left behind, for comparing two roads.
struct Outcome {
  std::vector<std::tuple<u32, Bytes, bool>> got;  // interface, frame, control area clear
  std::vector<std::pair<int, int>> offsets;  // network, transport header from the data
  std::vector<u16> marks;                    // service group the packet carries
  std::vector<bool> stamped;                 // a time stamp of this year
  u32 traced = 0;                            // frames the slot's skb trace recorded
  std::vector<std::tuple<Bytes, s32, int>> bridged;  // frame, VLAN id, trunk flag
  u64 ds_total = 0, ds_mc = 0, rx_packets = 0, rx_bytes = 0, rx_mc = 0, rx_bc = 0, sgc = 0;
  std::vector<std::string> classified;
  u64 dropped = 0;
};
std::vector<std::pair<int, int>> g_offsets;
std::vector<u16> g_marks;
std::vector<bool> g_stamped;
// Receive hook that notes the packet's metadata before passing it to keep_recv; the order matters,
// because the packet belongs to keep_recv afterwards. Header positions are turned into offsets
// from the data, so that two runs with different buffers compare equal; an unset header (0xFFFF)
// becomes -1.
void keep_recv_offsets(void* ctx, sk_buff* skb) {
  g_stamped.push_back(skb->tstamp >= KMOD_PACKETTRACE_TSTAMP_MIN_NS);
  auto off = [skb](u16 h) { return h == 0xFFFF ? -1 : int(skb->head + h - skb->data); };
  g_offsets.push_back({off(skb->network_header), off(skb->transport_header)});
  g_marks.push_back(skb->pa.sg);
  keep_recv(ctx, skb);
}

// Differential test: every frame goes through every slot setup twice, once by the fast entry and
// once by the general one, and all visible effects must be equal. It does not say which result is
// right; the other tests do that. A new shortcut or condition on the one-pass road needs a row
// here that hits it.
TEST_F(EthVcc, OnePassRoadAgreesWithTheDispatchOnEveryFrame) {
  const vlanparam v7 = vp(1, 0, 7), outer = vp(1, 0, 100);
  const u8 mcmac[6] = {0x01, 0, 0x5E, 0, 0, 1};
  Bytes opts = ipv4(0);
  // Four one-byte no-operation options after the 20-byte header, with IHL raised to 6 (24 bytes).
  // The "options cut" row keeps 22 bytes: enough for the fixed header, too few for what IHL
  // claims.
  opts.insert(opts.begin() + 20, 4, 0x01);
  opts[0] = 0x46;
  const Bytes ip = ipv4(0);
  Bytes ihl4 = ip, v6in4 = ip;
  // IHL 4 means 16 bytes, below the legal minimum of 20. The line after it sets version 6 under
  // the IPv4 EtherType. Both differ from a plain header in the first byte only.
  ihl4[0] = 0x44;
  v6in4[0] = 0x65;
  struct Frame {
    const char* what;
    Bytes bytes;
    Tag oob;
  } const frames[] = {
      {"untagged unicast", ether(kMacA, kPeer, {}, 0x0800, ipv4(0)), {}},
      {"to the second interface", ether(kMacB, kPeer, {}, 0x0800, ipv4(0)), {}},
      {"tagged 7", ether(kMacA, kPeer, {{0x8100, 5 << 13 | 7}}, 0x0800, ipv4(0)), {}},
      {"tagged 7 to the second", ether(kMacB, kPeer, {{0x8100, 7}}, 0x0800, ipv4(0)), {}},
      {"tagged 8", ether(kMacA, kPeer, {{0x8100, 8}}, 0x0800, ipv4(0)), {}},
      {"tagged 263 (7 in the low byte)", ether(kMacB, kPeer, {{0x8100, 0x107}}, 0x0800, ipv4(0)), {}},
      {"service tag 7", ether(kMacA, kPeer, {{0x88A8, 7}}, 0x0800, ipv4(0)), {}},
      {"QinQ", ether(kMacA, kPeer, {{0x8100, 100}, {0x8100, 7}}, 0x0800, ipv4(0)), {}},
      {"outer tag 100", ether(kMacA, kPeer, {{0x8100, 100}}, 0x0800, ipv4(0)), {}},
      {"out-of-band tag", ether(kMacA, kPeer, {}, 0x0800, ipv4(0)), {0x8100, 7}},
      {"multicast UDP to our MAC", ether(kMacA, kPeer, {}, 0x0800, ipv4(0, 17, 0xE0000001u)), {}},
      {"multicast TCP to our MAC", ether(kMacA, kPeer, {{0x8100, 7}}, 0x0800, ipv4(0, 6, 0xE0000001u)), {}},
      {"multicast MAC", ether(mcmac, kPeer, {}, 0x0800, ipv4(0, 17, 0xE0000001u)), {}},
      {"broadcast", ether(kBcast, kPeer, {}, 0x0800, ipv4(0)), {}},
      {"IP options", ether(kMacA, kPeer, {}, 0x0800, opts), {}},
      {"IHL 4", ether(kMacA, kPeer, {}, 0x0800, ihl4), {}},
      {"version 6 as 0x0800", ether(kMacA, kPeer, {}, 0x0800, v6in4), {}},
      {"header cut", ether(kMacA, kPeer, {}, 0x0800, Bytes(ip.begin(), ip.begin() + 19)), {}},
      {"header exact", ether(kMacA, kPeer, {}, 0x0800, Bytes(ip.begin(), ip.begin() + 20)), {}},
      {"tagged, header exact", ether(kMacA, kPeer, {{0x8100, 7}}, 0x0800, Bytes(ip.begin(), ip.begin() + 20)),
       {}},
      {"tagged, header cut", ether(kMacA, kPeer, {{0x8100, 7}}, 0x0800, Bytes(ip.begin(), ip.begin() + 19)),
       {}},
      {"options cut", ether(kMacA, kPeer, {}, 0x0800, Bytes(opts.begin(), opts.begin() + 22)), {}},
      {"tag only", Bytes(ether(kMacA, kPeer, {}, 0x8100, {0, 7})), {}},
      {"IPv6", ether(kMacA, kPeer, {}, 0x86DD, ipv6(0, 17, Bytes(8, 0))), {}},
      {"ARP", ether(kMacA, kPeer, {}, 0x0806, arp_request()), {}},
      {"PPPoE session", ether(kMacA, kPeer, {}, 0x8864, pppoe_sess(0x0021, ipv4(0))), {}},
      {"LLDP", ether(kMacA, kPeer, {}, 0x88CC, Bytes(40, 0)), {}},
  };
  // Each setup after the plain one changes a single condition, so a mismatch named by SCOPED_TRACE
  // points at that condition. The rows are positional: a new flag must be added to all of them in
  // the order declared here.
  struct Slot {
    const char* what;
    const vlanparam* outer;
    bool bridge, ipbridge, down, noforward, shared, take, capture;
  } const slots[] = {
      {"plain", nullptr, false, false, false, false, false, false, false},
      {"outer tag", &outer, false, false, false, false, false, false, false},
      {"QoS bridge", nullptr, true, false, false, false, false, false, false},
      {"IP bridge slot", nullptr, false, true, false, false, false, false, false},
      {"down", nullptr, false, false, true, false, false, false, false},
      {"no forwarding", nullptr, false, false, false, true, false, false, false},
      {"shared buffer", nullptr, false, false, false, false, true, false, false},
      {"QoS takes it", nullptr, false, false, false, false, false, true, false},
      {"captured", nullptr, false, false, false, false, false, false, true},
  };
  // Sends one frame by the given road through a freshly attached slot and returns what it left
  // behind. Everything set here is undone before it returns, because the second road must start
  // from the same state as the first.
  auto run = [&](const Slot& sl, const Frame& f, int (*road)(void*, sk_buff*)) {
    g_got.clear();
    g_offsets.clear();
    g_marks.clear();
    g_stamped.clear();
    bridged.clear();
    dp_standin_log_clear();
    EXPECT_EQ(attach(DSLENCAP_RBE, nullptr, sl.outer), 0);
    dslinterface* a = bind(0, DSLENCAP_RBE, kMacA);
    dslinterface* b = bind(1, DSLENCAP_RBE, kMacB, &v7);
    for (dslinterface* i : {a, b}) {
      i->recv_hook = keep_recv_offsets;
      // Counts of the previous run are wiped, both the shared row and the per-processor ones, or
      // the second road would report the sum of both.
      i->rx = {};
      for (dsliface_rxrow& r : i->rx_cpu) r = {};
      i->rx.sgc = tezsgc_alloc_printf("rx%u", i->number);
    }
    vcc_->bridge_recv = sl.bridge ? keep_bridge : nullptr;
    vcc_->ipbridge = sl.ipbridge;
    if (sl.down) __atomic_fetch_and(&vcc_->flags, ~u32(KNOLT_VCC_UP), __ATOMIC_ACQ_REL);
    knolt_set_noforward(sl.noforward);
    if (sl.take) nqos_testing::take_wan("any");
    // The slot's skb trace is active from attach: only the capturing case
    // keeps it.
    kskbtrace_set_autoactivate(vcc_->trace, sl.capture);
    // Confirms the setup: a trace still open in a non-capturing case would change what is compared
    // there, and the "captured" case would test nothing without one.
    EXPECT_EQ(kskbtrace_any_active() || kmod_packettrace_any_open(), sl.capture);
    tezsgc_value v0{}, v1{};
    tezsgc_get_value(vcc_->counters[KNOLT_VCC_CNT_DS_TOTAL], &v0);
    tezsgc_get_value(vcc_->counters[KNOLT_VCC_CNT_DS_MULTICAST], &v1);
    // Baseline taken last, so drops caused by attach and setup are not charged to the road.
    const u64 dropped = platform::skb_stats().dropped;
    sk_buff* skb = skb_of(f.bytes);
    if (f.oob.proto) __vlan_hwaccel_put_tag(skb, cpu_to_be16(f.oob.proto), f.oob.tci);
    skb->dev = wan_;
    // Sets the packet's type and moves the data past the 14-byte Ethernet header, the state in
    // which a driver hands a packet to the receive hook.
    skb->protocol = eth_type_trans(skb, wan_);
    // A second reference makes the buffer shared, so the road may not change it in place. It is
    // released after the road has consumed its own reference, and before the drop count is read,
    // so it counts alike in both runs.
    sk_buff* extra = sl.shared ? skb_get(skb) : nullptr;
    local_bh_disable();
    road(vcc_, skb);
    local_bh_enable();
    if (extra) kfree_skb(extra);
    Outcome o;
    for (const Got& g : g_got) o.got.emplace_back(g.iface, g.frame, g.cb_clear);
    o.offsets = g_offsets;
    o.marks = g_marks;
    o.stamped = g_stamped;
    // Read while the slot is still attached; the trace is the slot's and must not be used after
    // the detach.
    o.traced = vcc_->trace ? vcc_->trace->nreceived : 0;
    for (const Bridged& b : bridged) o.bridged.emplace_back(b.frame, b.vlanid, b.flag);
    tezsgc_value t{}, m{};
    tezsgc_get_value(vcc_->counters[KNOLT_VCC_CNT_DS_TOTAL], &t);
    tezsgc_get_value(vcc_->counters[KNOLT_VCC_CNT_DS_MULTICAST], &m);
    o.ds_total = t.packets - v0.packets;
    o.ds_mc = m.packets - v1.packets;
    for (dslinterface* i : {a, b}) {
      const dsliface_rxrow n = dsliface_rx_total(i);
      o.rx_packets += n.packets;
      o.rx_bytes += n.bytes;
      o.rx_mc += n.multicast;
      o.rx_bc += n.broadcast;
      o.sgc += counted(i->rx.sgc);
      tezsgc_free(i->rx.sgc);
      i->rx.sgc = nullptr;
    }
    // Has to come before the reset below, which clears the rule and its count.
    o.classified = {std::to_string(nqos_testing::wan_taken())};
    o.dropped = platform::skb_stats().dropped - dropped;
    nqos_testing::reset();
    knolt_set_noforward(0);
    vcc_->bridge_recv = nullptr;
    vcc_->ipbridge = 0;
    MutexGuard g(&knolt_vcc_mutex);
    knolt_vcc_detach(vcc_);
    return o;
  };
  unsigned delivered = 0;
  for (const Slot& sl : slots)
    for (const Frame& f : frames) {
      SCOPED_TRACE(std::string(sl.what) + " / " + f.what);
      const Outcome fast = run(sl, f, ethervcc_fastrcv);
      const Outcome walk = run(sl, f, ethervcc_fastrcv_general);
      EXPECT_EQ(fast.got, walk.got);
      EXPECT_EQ(fast.offsets, walk.offsets);
      EXPECT_EQ(fast.marks, walk.marks);
      EXPECT_EQ(fast.stamped, walk.stamped);
      EXPECT_EQ(fast.traced, walk.traced);
      EXPECT_EQ(fast.bridged, walk.bridged);
      EXPECT_EQ(fast.ds_total, walk.ds_total);
      EXPECT_EQ(fast.ds_mc, walk.ds_mc);
      EXPECT_EQ(fast.rx_packets, walk.rx_packets);
      EXPECT_EQ(fast.rx_bytes, walk.rx_bytes);
      EXPECT_EQ(fast.rx_mc, walk.rx_mc);
      EXPECT_EQ(fast.rx_bc, walk.rx_bc);
      EXPECT_EQ(fast.sgc, walk.sgc);
      EXPECT_EQ(fast.classified, walk.classified);
      EXPECT_EQ(fast.dropped, walk.dropped);
      // Counts deliveries over all pairs. Two roads that dropped everything would agree perfectly,
      // so the total is checked after the loop.
      delivered += unsigned(fast.got.size());
    }
  // The table reaches the interfaces often enough to mean something.
  EXPECT_GE(delivered, 20u);
  EXPECT_EQ(platform::skb_live_count(), 0u);
}

// Adds nothing to the fixture; a separate suite name lets the threaded tests be chosen by filter.
class EthVccTsan : public EthVcc {};

// One thread keeps receiving while this one detaches and attaches the same slot 20 times. A frame
// may be delivered or dropped, but it may not touch released state, and nothing may be leaked.
TEST_F(EthVccTsan, DetachWhileFramesAreDispatched) {
  const vlanparam outer = vp(1, 0, 100);
  // The dispatch's road and the one-pass road of plain unicast frames.
  struct Case {
    const vlanparam* outer;
    Bytes frame;
  } const cases[] = {
      {&outer, ether(kMacA, kPeer, {{0x8100, 100}}, 0x0800, ipv4(0, 17, 0xE0000001u))},
      {nullptr, ether(kMacA, kPeer, {}, 0x0800, ipv4(0))},
  };
  for (const Case& c : cases) {
    g_got.clear();
    ASSERT_EQ(attach(DSLENCAP_RBE, nullptr, c.outer), 0);
    kskbtrace_set_autoactivate(vcc_->trace, 0);
    bind(0, DSLENCAP_RBE, kMacA);
    std::atomic<bool> stop{false};
    std::atomic<u64> frames{0};
    std::thread rx([&] {
      while (!stop.load()) {
        receive(c.frame);
        frames++;
      }
    });
    for (int round = 0; round < 20; round++) {
      // Waiting for 20 more frames makes sure the receiver is really running at each detach. The
      // count rises after every receive, delivered or not, so the wait ends even when the slot is
      // dropping frames.
      const u64 seen = frames.load();
      while (frames.load() < seen + 20) cpu_relax();
      {
        MutexGuard g(&knolt_vcc_mutex);
        knolt_vcc_detach(vcc_);
      }
      ASSERT_EQ(attach(DSLENCAP_RBE, nullptr, c.outer), 0);
      // Needed after each attach, since attaching switches the trace on again.
      kskbtrace_set_autoactivate(vcc_->trace, 0);
      // The detach took the interface off the slot. It is put back as head of the receiver list
      // while frames are arriving, so the change is made under the writers' lock and published
      // with a barrier: a concurrent reader sees either no interface or a complete one.
      WriteLockBh g(&vcc_->receivers_lock);
      rcu_assign_pointer(vcc_->receivers, &ifaces_[0]);
    }
    stop = true;
    // Joined before g_got is read and before the last detach; the vector has no lock of its own.
    rx.join();
    EXPECT_GT(g_got.size(), 0u);
    MutexGuard g(&knolt_vcc_mutex);
    knolt_vcc_detach(vcc_);
  }
  EXPECT_EQ(platform::skb_live_count(), 0u);
}

// Receive roads on several processors count one interface at once (a
// slot's frames arrive on every queue of its device): no count is lost.
TEST_F(EthVccTsan, ProcessorsCountOneInterfaceTogether) {
  ASSERT_EQ(attach(DSLENCAP_RBE), 0);
  dslinterface* i = bind(0, DSLENCAP_RBE, kMacA);
  // Replaces the recording hook, whose unlocked vector several threads would corrupt. The hook
  // must still free the packet.
  i->recv_hook = [](void*, sk_buff* skb) { kfree_skb(skb); };
  const Bytes frame = ether(kBcast, kPeer, {}, 0x0800, ipv4(0));
  constexpr int kThreads = 3, kFrames = 2000;
  std::vector<std::thread> rx;
  for (int t = 0; t < kThreads; t++)
    rx.emplace_back([&] {
      for (int k = 0; k < kFrames; k++) {
        sk_buff* skb = skb_of(frame);
        // Keeps the thread in the context of a receive road, where bottom halves are off while the
        // counters are updated.
        local_bh_disable();
        dslinterface_receive(i, skb);
        local_bh_enable();
      }
    });
  for (std::thread& t : rx) t.join();
  dslinterface_receive(i, skb_of(frame));  // and one from process context
  const dsliface_rxrow n = dsliface_rx_total(i);
  // 3 * 2000 + 1 = 6001. The sum is read after the joins, so no update is in flight, and one lost
  // increment on any processor would make it too small.
  EXPECT_EQ(n.packets, u64(kThreads * kFrames + 1));
  EXPECT_EQ(n.broadcast, n.packets);
  EXPECT_EQ(n.bytes, n.packets * frame.size());
}

}  // namespace
