// The frame sender: the priority rules of every vlanencap, the DS-field
// rewrite, the header walk and its bounds, double tagging, pass-through
// frames, the drops and counters, and the ether-driver slots.
#include "core/knolt_sender.h"

#include <memory>
#include <string>

#include "config/schemas/qn4cfg.h"
#include "connection/pppoefw.h"
#include "core/knolt_frames_testing.h"
#include "datapipe/dpstandin_log.h"
#include "platform/chardev.h"
#include "platform/testing/device_files.h"
#include "platform/uaccess.h"
#include "qos/nqos_standin.h"
#include "qos/nqos_testing.h"
#include "support/ctimer.h"

namespace {

using namespace knolt_frames;

// What the slot's send function was given.
struct Handed {
  u32 encap;
  Bytes frame;
  u16 proto;
  u16 tci;  // with the present bit, 0: untagged
};
// Filled by record_send. SetUp empties it, and loops over several cases empty it again so that a
// size of 1 proves exactly one send per case.
std::vector<Handed> handed;
// Takes the place of a transport and therefore owns the packet: frame and tag are copied out
// before it is freed.
int record_send(knolt_vcc*, u32 encap, sk_buff* skb) {
  handed.push_back({encap, Bytes(skb->data, skb->data + skb->len), be16_to_cpu(skb->vlan_proto), skb->vlan_tci});
  kfree_skb(skb);
  return 0;
}

// Summed with its own checksum field, an intact header folds to 0xFFFF. Only 20 bytes are summed,
// so this fits headers without options.
bool ipv4_checksum_ok(const u8* iph) {
  u32 sum = 0;
  for (int i = 0; i < 20; i += 2) sum += get_be16(iph + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

// Interface 0 bound to an attached slot whose send function is record_send, so each test sees what
// would have gone to the transport.
class Sender : public FrameRoads {
 protected:
  void SetUp() override {
    FrameRoads::SetUp();
    // A fatal assertion ends only the function it stands in, so a failed base setup has to be
    // noticed here.
    if (HasFatalFailure()) return;
    handed.clear();
    ASSERT_EQ(attach(DSLENCAP_RBE), 0);
    vcc_->send = record_send;
    iface_ = bind(0, DSLENCAP_RBE, kMacA);
  }
  void TearDown() override {
    nqos_testing::reset();
    FrameRoads::TearDown();
  }
  dslinterface* iface_ = nullptr;
};

// Each row pairs a VLAN parameter and a QoS result with a frame and names the resulting tag. In
// "class TOS B8" the QoS priority 3 is ignored and 0xB8 >> 5 = 5 is used, giving 5 << 13 | 7 =
// 0xA007.
TEST_F(Sender, PriorityAndTagByVlanParameter) {
  const Bytes v4b8 = ether(kPeer, kMacA, {}, 0x0800, ipv4(0xB8));
  // The bits set in 0x1C all lie below the three precedence bits, so its priority is 0.
  const Bytes v4_1c = ether(kPeer, kMacA, {}, 0x0800, ipv4(0x1C));
  const Bytes pppoe = ether(kPeer, kMacA, {}, 0x8864, pppoe_sess(0x0021, ipv4(0xB8)));
  // The tag already in the frame has priority 0, so the expected 5 can only come from 0xA0 >> 5 in
  // the inner IP header.
  const Bytes pppoe_tagged = ether(kPeer, kMacA, {{0x8100, 9}}, 0x8864, pppoe_sess(0x0021, ipv4(0xA0)));
  // The outer traffic class is 0 and the inner TOS 0xB8: a priority of 5 shows that the inner
  // header decides.
  const Bytes dslite = ether(kPeer, kMacA, {}, 0x86DD, ipv6(0x00, 4, ipv4(0xB8)));
  const Bytes v6 = ether(kPeer, kMacA, {}, 0x86DD, ipv6(0x60, 17, Bytes(8, 0)));
  // The payload looks like IPv4, but the PPP protocol is LCP, so its TOS must not be read as a
  // precedence.
  const Bytes pppoe_lcp = ether(kPeer, kMacA, {}, 0x8864, pppoe_sess(0xC021, ipv4(0xB8)));
  const Bytes arp = ether(kBcast, kMacA, {}, 0x0806, arp_request());
  struct Case {
    const char* what;
    vlanparam vlan;
    struct { int queue, vlanprio, tos, unused; } qos;  // result 1 of the loaded QoS
    const Bytes* frame;
    u16 proto;
    u16 tci;  // without the present bit
  } const cases[] = {
      {"none, no QoS priority", vp(0, 0, 7), {0, -1, -1, 0}, &v4b8, 0x8100, 7},
      {"none, QoS priority", vp(0, 0, 7), {0, 6, -1, 0}, &v4b8, 0x8100, 6 << 13 | 7},
      {"encap above 5 as none", vp(9, 0, 7, 5), {0, -1, -1, 0}, &v4b8, 0x8100, 7},
      {"fixed", vp(1, 0, 0x1007, 5), {0, -1, -1, 0}, &v4b8, 0x8100, 5 << 13 | 7},
      {"fixed, QoS first", vp(1, 0, 7, 5), {0, 2, -1, 0}, &v4b8, 0x8100, 2 << 13 | 7},
      {"class TOS B8", vp(2, 0, 7), {0, 3, -1, 0}, &v4b8, 0x8100, 5 << 13 | 7},
      {"class TOS 1C", vp(2, 0, 7), {0, -1, -1, 0}, &v4_1c, 0x8100, 7},
      {"class PPPoE", vp(2, 0, 7), {0, -1, -1, 0}, &pppoe, 0x8100, 5 << 13 | 7},
      {"class PPPoE behind a tag", vp(2, 0, 7), {0, -1, -1, 0}, &pppoe_tagged, 0x8100, 5 << 13 | 7},
      {"class DS-Lite inner", vp(2, 0, 7), {0, -1, -1, 0}, &dslite, 0x8100, 5 << 13 | 7},
      {"class IPv6 traffic class", vp(2, 0, 7), {0, -1, -1, 0}, &v6, 0x8100, 3 << 13 | 7},
      {"class PPPoE LCP: no IP", vp(2, 0, 7), {0, -1, -1, 0}, &pppoe_lcp, 0x8100, 7},
      {"class ARP: no IP", vp(2, 0, 7), {0, -1, -1, 0}, &arp, 0x8100, 7},
      {"pelk QoS", vp(3, 0, 7), {0, 1, -1, 0}, &v4b8, 0x8100, 1 << 13 | 7},
      {"pelk precedence", vp(3, 0, 7), {0, -1, -1, 0}, &v4b8, 0x8100, 5 << 13 | 7},
      {"pelk nothing", vp(3, 0, 7), {0, -1, -1, 0}, &arp, 0x8100, 7},
      {"queue 0", vp(5, 0, 7), {0, -1, -1, 0}, &v4b8, 0x8100, 7 << 13 | 7},
      {"queue 5", vp(5, 0, 7), {5, -1, -1, 0}, &v4b8, 0x8100, 2 << 13 | 7},
      {"queue 6", vp(5, 0, 7), {6, -1, -1, 0}, &v4b8, 0x8100, 7},
      {"queue 7", vp(5, 0, 7), {7, -1, -1, 0}, &v4b8, 0x8100, 1 << 13 | 7},
      {"queue 9", vp(5, 0, 7), {9, -1, -1, 0}, &v4b8, 0x8100, 1 << 13 | 7},
      {"service tag", vp(1, 1, 100, 3), {0, -1, -1, 0}, &v4b8, 0x88A8, 3 << 13 | 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handed.clear();
    // The result has to be loaded before the packet is classified; -1 stands for a value that QoS
    // does not supply.
    nqos_testing::load_result(c.qos.queue, c.qos.vlanprio, c.qos.tos);
    iface_->vlan = &c.vlan;
    sk_buff* skb = skb_of(*c.frame);
    nqos_testing::classify(skb);
    ASSERT_EQ(dsl_send_frame(iface_, skb), 0);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].encap, u32(DSLENCAP_RBE));
    EXPECT_EQ(handed[0].proto, c.proto);
    EXPECT_EQ(handed[0].tci, c.tci | VLAN_TAG_PRESENT);
    EXPECT_EQ(handed[0].frame, *c.frame) << "the tag goes out of band";
  }
}

TEST_F(Sender, WithoutVlanParameterTheFrameLeavesAsItCame) {
  // Not even an Ethernet header: nothing reads it.
  for (const Bytes& f : {ether(kPeer, kMacA, {}, 0x0800, ipv4(0xB8)), Bytes{0x45}}) {
    handed.clear();
    ASSERT_EQ(dsl_send_frame(iface_, skb_of(f)), 0);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].frame, f);
    // Zero also rules out the present bit, so no tag was set at all.
    EXPECT_EQ(handed[0].tci, 0);
  }
}

// The tos 0x2B supplies 0x28 and each packet keeps its own two ECN bits: 0x01 becomes 0x29, 0x03
// becomes 0x2B and the inner 0x02 becomes 0x2A. With a QoS TOS loaded the sender's rewrite stands
// back, and the byte stays 0x01.
TEST_F(Sender, FixedPriorityWithTosRewritesTheDsField) {
  struct Case {
    const char* what;
    int qos_tos;  // the classification's TOS, -1: none
    Bytes payload;
    u16 type;
    u8 want_ds;
  } const cases[] = {
      {"IPv4 keeps ECN", -1, ipv4(0x01), 0x0800, 0x29},
      {"QoS TOS wins", 0x10, ipv4(0x01), 0x0800, 0x01},
      {"equal value", -1, ipv4(0x29), 0x0800, 0x29},
      {"IPv6 traffic class", -1, ipv6(0x03, 17, Bytes(8, 0)), 0x86DD, 0x2B},
      {"DS-Lite inner IPv4", -1, ipv6(0x00, 4, ipv4(0x02)), 0x86DD, 0x2A},
  };
  const vlanparam v = vp(4, 0, 7, 6, 0x2B);  // the low two bits are not the tos's to set
  iface_->vlan = &v;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handed.clear();
    // No QoS priority is loaded, so every row's tag falls back to the parameter's priority 6.
    nqos_testing::load_result(0, -1, c.qos_tos);
    const Bytes f = ether(kPeer, kMacA, {}, c.type, c.payload);
    sk_buff* skb = skb_of(f);
    nqos_testing::classify(skb);
    ASSERT_EQ(dsl_send_frame(iface_, skb), 0);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].tci, VLAN_TAG_PRESENT | 6 << 13 | 7);
    const Bytes& out = handed[0].frame;
    // The same walk the sender used finds the rewritten header again; for DS-Lite that is the
    // inner IPv4 one.
    const int off = knolt_frame_iphdr(out.data(), u32(out.size()));
    ASSERT_GE(off, 0);
    const u8* iph = &out[size_t(off)];
    if ((iph[0] >> 4) == 4) {
      EXPECT_EQ(iph[1], c.want_ds);
      // The rewrite adjusts the checksum incrementally, so it is verified here by a full sum.
      EXPECT_TRUE(ipv4_checksum_ok(iph));
    } else {
      EXPECT_EQ(u8((iph[0] & 0x0F) << 4 | iph[1] >> 4), c.want_ds);
      EXPECT_EQ(iph[0] >> 4, 6);
      EXPECT_EQ(iph[1] & 0x0F, 0) << "flow label kept";
    }
  }
}

// Both packets share one data area until the sender makes the clone's private.
TEST_F(Sender, RewriteOfACloneLeavesTheOriginalAlone) {
  const vlanparam v = vp(4, 0, 7, 0, 0x28);
  iface_->vlan = &v;
  sk_buff* orig = skb_of(ether(kPeer, kMacA, {}, 0x0800, ipv4(0x01)));
  sk_buff* clone = skb_clone(orig, GFP_ATOMIC);
  ASSERT_EQ(dsl_send_frame(iface_, clone), 0);
  ASSERT_EQ(handed.size(), 1u);
  // Byte 15 is the TOS: 14 bytes of Ethernet header, then the second byte of the IPv4 header. 0x28
  // | 0x01 = 0x29.
  EXPECT_EQ(handed[0].frame[15], 0x29);
  EXPECT_EQ(orig->data[15], 0x01);
  // The send consumed only the clone; the original still belongs to the test.
  kfree_skb(orig);
}

TEST_F(Sender, AnEarlierOutOfBandTagGoesIntoTheFrame) {
  const vlanparam v = vp(1, 1, 100, 3);
  iface_->vlan = &v;
  const Bytes f = ether(kPeer, kMacA, {}, 0x0800, ipv4(0));
  // No headroom forces the header to be expanded for the four tag bytes; with 32 they fit in front
  // of the frame.
  for (unsigned headroom : {0u, 32u}) {
    handed.clear();
    sk_buff* skb = alloc_skb(unsigned(f.size()) + headroom, GFP_ATOMIC);
    skb_reserve(skb, int(headroom));
    memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb_reset_mac_header(skb);
    __vlan_hwaccel_put_tag(skb, cpu_to_be16(0x8100), 2 << 13 | 5);
    ASSERT_EQ(dsl_send_frame(iface_, skb), 0);
    ASSERT_EQ(handed.size(), 1u);
    // The earlier tag, TCI 2 << 13 | 5 = 0x4005, now follows the MAC addresses, while the new
    // service tag stays outside the frame.
    EXPECT_EQ(handed[0].frame, ether(kPeer, kMacA, {{0x8100, 2 << 13 | 5}}, 0x0800, ipv4(0))) << headroom;
    EXPECT_EQ(handed[0].proto, 0x88A8);
    EXPECT_EQ(handed[0].tci, VLAN_TAG_PRESENT | 3 << 13 | 100);
  }
}

TEST_F(Sender, PassThroughFramesUseItsParameterAndPppoe) {
  const vlanparam v = vp(1, 0, 12, 4);
  knolt.pppoefw_vcc = nullptr;
  const Bytes f = ether(kPeer, kMacA, {}, 0x8863, Bytes(6, 0));
  EXPECT_EQ(dsl_send_frame(nullptr, skb_of(f)), -1) << "no pass-through slot";
  knolt.pppoefw_vcc = vcc_;
  knolt.pppoefw_vlancfg = const_cast<vlanparam*>(&v);
  // With no parameter on the interface, VLAN id 12 can only come from the pass-through
  // configuration.
  iface_->vlan = nullptr;
  ASSERT_EQ(dsl_send_frame(nullptr, skb_of(f)), 0);
  ASSERT_EQ(handed.size(), 1u);
  // The slot was attached with another encapsulation; pass-through names PPPoE regardless.
  EXPECT_EQ(handed[0].encap, u32(DSLENCAP_PPPOE));
  EXPECT_EQ(handed[0].tci, VLAN_TAG_PRESENT | 4 << 13 | 12);
  EXPECT_EQ(iface_->tx.packets, 0u);
}

TEST_F(Sender, DropsAndCounters) {
  const Bytes uni = ether(kPeer, kMacA, {}, 0x0800, ipv4(0));
  // The lowest bit of the first byte marks a group address; any such address not starting with
  // 0xFF counts as multicast.
  const u8 mc[6] = {0x01, 0x00, 0x5E, 0, 0, 1};
  ASSERT_EQ(dsl_send_frame(iface_, skb_of(uni)), 0);
  ASSERT_EQ(dsl_send_frame(iface_, skb_of(ether(kBcast, kMacA, {}, 0x0806, arp_request()))), 0);
  ASSERT_EQ(dsl_send_frame(iface_, skb_of(ether(mc, kMacA, {}, 0x0800, ipv4(0)))), 0);
  EXPECT_EQ(iface_->tx.packets, 3u);
  EXPECT_EQ(iface_->tx.broadcast, 1u);
  EXPECT_EQ(iface_->tx.multicast, 1u);
  EXPECT_EQ(iface_->drops, 0u);

  // A tag type outside the data model names no tag protocol.
  const vlanparam odd = vp(1, 2, 7);
  iface_->vlan = &odd;
  EXPECT_EQ(dsl_send_frame(iface_, skb_of(uni)), -1);
  EXPECT_EQ(iface_->drops, 1u);
  iface_->vlan = nullptr;

  knolt_set_noforward(1);
  EXPECT_EQ(dsl_send_frame(iface_, skb_of(uni)), -1);
  EXPECT_EQ(dsl_send_frame(nullptr, skb_of(uni)), -1);
  knolt_set_noforward(0);
  EXPECT_EQ(iface_->drops, 1u) << "the first no-forward check does not count";

  // The slot is taken down only for this one send and brought up again, so the next refusal is due
  // to the missing slot alone.
  __atomic_fetch_and(&vcc_->flags, ~KNOLT_VCC_UP, __ATOMIC_RELAXED);
  EXPECT_EQ(dsl_send_frame(iface_, skb_of(uni)), -1);
  __atomic_fetch_or(&vcc_->flags, KNOLT_VCC_UP, __ATOMIC_RELAXED);

  dslinterface* lone = bind(1, DSLENCAP_RBE, kMacB);
  lone->vcc = nullptr;
  EXPECT_EQ(dsl_send_frame(lone, skb_of(uni)), -1);
  EXPECT_EQ(lone->drops, 1u);
  // Only the three frames from the start of the test reached the slot.
  EXPECT_EQ(handed.size(), 3u);
  // Every packet made above is gone, whether sent or dropped, so none of these drop paths leaks
  // one.
  EXPECT_EQ(platform::skb_live_count(), 0u);
}

// Bit 15 marks the packets as classified already, so the sender leaves the kinds set here alone.
// Only the low byte is compared: 0x8012 counts as 0x12, while 0x8001 is no voice class and must
// leave the time untouched.
TEST_F(Sender, RtpClassesMarkTheLastRtpTime) {
  constexpr u32 kUntouched = 0xDEADu;
  for (u16 kind : {u16(0x8001), u16(0x8004), u16(0x8010), u16(0x8012)}) {
    knolt.lastrtptime = kUntouched;
    sk_buff* skb = skb_of(ether(kPeer, kMacA, {}, 0x0800, ipv4(0)));
    skb->tc_index = kind;
    dsl_send_frame(iface_, skb);
    EXPECT_EQ(knolt.lastrtptime, (kind & 0xFF) == 1 ? kUntouched : ctimer_elapsedsecs()) << std::hex << kind;
  }
}

// The expected offsets add up the headers in front: 14 for plain Ethernet, 14 + 2 * 4 + 8 = 30
// with two tags and PPPoE, 14 + 4 + 40 = 58 for IPv4 inside tagged IPv6, and 14 + 8 = 22 for IPv6
// in PPPoE.
TEST(SenderWalk, EveryTruncationIsRefusedWithoutOverRead) {
  struct Case {
    Bytes frame;
    int want;
  } const cases[] = {
      {ether(kPeer, kMacA, {}, 0x0800, ipv4(0)), 14},
      {ether(kPeer, kMacA, {{0x88A8, 1}, {0x8100, 2}}, 0x8864, pppoe_sess(0x0021, ipv4(0))), 30},
      {ether(kPeer, kMacA, {{0x8100, 2}}, 0x86DD, ipv6(0, 4, ipv4(0))), 58},
      {ether(kPeer, kMacA, {}, 0x8864, pppoe_sess(0x0057, ipv6(0, 17, {}))), 22},
  };
  for (const Case& c : cases) {
    // Whole: the header. One byte short of every step: none, and nothing
    // read past the copy (which holds exactly those bytes).
    EXPECT_EQ(knolt_frame_iphdr(c.frame.data(), u32(c.frame.size())), c.want);
    // The walk needs the complete fixed header, 20 bytes for IPv4 and 40 for IPv6. The DS-Lite
    // frame is thus refused up to 77 bytes, even where its outer header is whole.
    const size_t whole = size_t(c.want) + ((c.frame[size_t(c.want)] >> 4) == 4 ? 20 : 40);
    for (size_t n = 0; n < whole; n++) {
      // Allocated at exactly the truncated length, so that a read past the end leaves the
      // allocation; length 0 still gets one byte to point to.
      auto copy = std::make_unique<u8[]>(n ? n : 1);
      memcpy(copy.get(), c.frame.data(), n);
      EXPECT_EQ(knolt_frame_iphdr(copy.get(), u32(n)), -1) << n;
    }
  }
  // A version nibble other than 4 or 6 is no IP header.
  Bytes bad = ether(kPeer, kMacA, {}, 0x0800, ipv4(0));
  // The Ethernet type still says IPv4, but the nibble is now 5.
  bad[14] = 0x55;
  EXPECT_EQ(knolt_frame_iphdr(bad.data(), u32(bad.size())), -1);
}

TEST_F(Sender, EtherDriverSlots) {
  iface_->vlan_autodetect = 1;
  iface_->vlan_startwithvlan = 1;
  int start = 0;
  EXPECT_EQ(dsl_autodetect_vlan_enabled(iface_, &start), 1);
  EXPECT_EQ(start, 1);
  EXPECT_EQ(dsl_autodetect_vlan_enabled(iface_, nullptr), 1);

  dslifaceconfig cfg{};
  iface_->config = &cfg;
  // A zeroed configuration has RFC 4638 off, which is reported as 0 rather than as a size.
  EXPECT_EQ(dsl_get_ppp_max_payload(iface_), 0);
  cfg.rfc4638_enabled = 1;
  // Enabled without an MTU, the payload falls back to 1500.
  EXPECT_EQ(dsl_get_ppp_max_payload(iface_), 1500);
  cfg.mtu = 1508;
  EXPECT_EQ(dsl_get_ppp_max_payload(iface_), 1508);
  // The configuration lives on this test's stack, so the interface must not keep pointing to it
  // during teardown.
  iface_->config = nullptr;
}

// Switches the tagging off twice and on once, following the configuration from the active pointer
// to the saved one and back, and then compares the events a reader of the device gets.
TEST_F(Sender, PassThroughVlanMovesWithTheTaggingOfInterfaceZero) {
  // The daemon reads the pass-through reports ('P' 1) from "knolt".
  platform::UserImage img(64 * 1024);
  platform::testing::DeviceFiles files(&img);
  // Non-blocking, so that the reading loop ends when no record is left instead of waiting for one.
  platform::devfile* daemon = files.open("knolt", 0, O_RDWR | O_NONBLOCK);
  ASSERT_NE(daemon, nullptr);
  auto reports = [&] {
    std::vector<std::string> out;
    for (;;) {
      auto [r, b] = files.read(daemon, 2048);
      if (r <= 0) break;
      // 'P' 1: active, VLAN id, VPI and VCI after the code element.
      if (b.size() < 45 || b[8] != 'P') continue;
      // Four 32-bit values, each starting five bytes after the one before; the last ends at 41 + 4
      // = 45, the shortest length accepted above.
      out.push_back(std::to_string(get_be32(&b[26])) + " " + std::to_string(get_be32(&b[31])) + " " +
                    std::to_string(get_be32(&b[36])) + " " + std::to_string(get_be32(&b[41])));
    }
    return out;
  };
  vlanparam cfg = vp(1, 0, 33);
  knolt.pppoefw_vcc = vcc_;
  knolt.pppoefw_vlancfg = &cfg;
  // The bits above the low 16 must not show up in the reports: 0x10001 is reported as 1 and
  // 0x20002 as 2.
  vcc_->vpi = 0x10001;
  vcc_->vci = 0x20002;
  // An id other than the pass-through's 33, so that the reports show which of the two
  // configurations they carry.
  const vlanparam own = vp(1, 0, 7);
  iface_->vlan = &own;
  dp_standin_log_clear();
  dsl_deactivate_vlan_tagging(iface_);
  EXPECT_EQ(iface_->vlan, nullptr);
  EXPECT_EQ(knolt.pppoefw_vlancfg, nullptr);
  EXPECT_EQ(knolt.pppoefw_vlancfg_saved, &cfg);
  // Switched off twice: the kept configuration stays.
  dsl_deactivate_vlan_tagging(iface_);
  EXPECT_EQ(knolt.pppoefw_vlancfg_saved, &cfg);
  dsl_activate_vlan_tagging(iface_);
  EXPECT_EQ(iface_->vlan, &own);
  EXPECT_EQ(knolt.pppoefw_vlancfg, &cfg);
  EXPECT_EQ(knolt.pppoefw_vlancfg_saved, nullptr);
  // Each switch-off reports VLAN id 0, the repeated one included; the switch-on reports the
  // restored id 33.
  EXPECT_EQ(reports(), (std::vector<std::string>{"1 0 1 2", "1 0 1 2", "1 33 1 2"}));
  // The shared state must not keep a pointer to this test's local configuration.
  knolt.pppoefw_vlancfg = nullptr;
  knolt.pppoefw_vcc = nullptr;
  // The release's teardown destroys every interface in the table: the
  // fixture's own are out of it meanwhile.
  dslinterface* kept[DSLIFACE_MAX];
  memcpy(kept, dslglob.ifaces, sizeof kept);
  memset(dslglob.ifaces, 0, sizeof dslglob.ifaces);
  files.close_all();
  // Put back so that the fixture's teardown finds its interfaces again.
  memcpy(dslglob.ifaces, kept, sizeof kept);
}

}  // namespace
