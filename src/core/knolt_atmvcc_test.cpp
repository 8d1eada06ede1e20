#include "core/knolt_atmvcc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/knolt_frames_testing.h"
#include "core/knolt_net.h"
#include "core/knolt_ttyvcc.h"
#include "platform/atm.h"
#include "platform/netdevice.h"
#include "platform/smp.h"
#include "platform/testing/device_files.h"
#include "platform/testing/pcap_file.h"
#include "platform/time.h"
#include "qos/nqos_standin.h"
#include "qos/nqos_testing.h"
#include "support/kmod_packettrace.h"

namespace {

using namespace knolt_frames;

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kLlcBridge = {0xAA, 0xAA, 0x03, 0x00, 0x80, 0xC2, 0x00, 0x07, 0x00, 0x00};

// Slots on in-memory ATM lines behind an open "adsl", the LAN side set up.
class AtmRoads : public FrameRoads {
 protected:
  void SetUp() override {
    FrameRoads::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(knolt.adsl_dev, nullptr);
    rtnl_lock();
    dev_open(knolt.adsl_dev);
    rtnl_unlock();
    knolt.net_attached = 1;
    platform::atm_mpoa_clear();
  }
  void TearDown() override {
    {
      MutexGuard g(&knolt_vcc_mutex);
      for (auto& v : knolt.vccs) knolt_vcc_free(&v);
    }
    for (auto* l : lines_) platform::atm_line_free(l);
    knolt.net_attached = 0;
    nqos_testing::reset();
    FrameRoads::TearDown();
  }
  // Slot n (slot 0 is the fixture's) on a new line, attached with encap.
  knolt_vcc* attach_atm(u32 encap, u32 atmencap, int max_sdu = 1600, u32 n = 0) {
    platform::AtmLine* l = platform::atm_line_open(1, int(32 + n), max_sdu);
    lines_.push_back(l);
    MutexGuard g(&knolt_vcc_mutex);
    if (n) {
      EXPECT_EQ(knolt_vcc_alloc("atm", encap, 0, 0), int(n));
    }
    knolt_vcc* v = &knolt.vccs[n];
    EXPECT_EQ(knolt_atmvcc_attach(v, platform::atm_line_vcc(l), encap, atmencap, nullptr, nullptr), 0);
    knolt_vcc_attached(v);
    return v;
  }
  platform::AtmLine* line(size_t i = 0) { return lines_[i]; }
  // What the line has been given and not completed yet, oldest first.
  std::vector<Bytes> in_flight(size_t i = 0) {
    std::vector<Bytes> out;
    sk_buff_head* q = platform::atm_line_in_flight(line(i));
    for (sk_buff* s = q->next; s != reinterpret_cast<sk_buff*>(q); s = s->next)
      out.emplace_back(s->data, s->data + s->len);
    return out;
  }
  void send(knolt_vcc* v, u32 encap, const Bytes& frame) {
    local_bh_disable();
    atmvcc_send_frame(v, encap, skb_of(frame));
    local_bh_enable();
    platform::run_pending();
  }
  void inject(const Bytes& sdu, size_t i = 0) {
    local_bh_disable();
    EXPECT_EQ(platform::atm_line_inject(line(i), sdu.data(), sdu.size()), 0);
    local_bh_enable();
    platform::run_pending();
  }
  std::vector<platform::AtmLine*> lines_;
};

// Each encapsulation both ways: the header in front of a sent frame, the
// MPOA arguments, the accelerator's device type, and the same SDU received
// reaching the interface of its kind without the header.
TEST_F(AtmRoads, EncapsulationsBothWays) {
  struct Case {
    u32 encap;
    Bytes header;
    int proto, llc;  // -1: no MPOA call
    int patype;
    u32 llctype;
    Bytes payload;
  };
  const Bytes eth = ether(kMacA, kPeer, {}, 0x0800, ipv4(0));
  const Bytes ip = ipv4(0);
  const Bytes ppp = {0xC0, 0x21, 0x01, 0x01, 0x00, 0x04};
  const Case cases[] = {
      {DSLENCAP_PPPOE, kLlcBridge, 0, 1, 1, LLCTYPE_ETHER, eth},
      {DSLENCAP_PPPOA_LLC, {0xFE, 0xFE, 0x03, 0xCF}, 2, 1, 2, LLCTYPE_PPP, ppp},
      {DSLENCAP_PPPOA_VCMUX, {}, 2, 0, 2, LLCTYPE_PPP, ppp},
      {DSLENCAP_RBE, kLlcBridge, 0, 1, 1, LLCTYPE_ETHER, eth},
      {DSLENCAP_IP_NLPID, {0xFE, 0xFE, 0x03, 0xCC}, 3, 0, 3, LLCTYPE_IP, ip},
      {DSLENCAP_IP_SNAP, {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}, 3, 1, 3, LLCTYPE_IP, ip},
      {DSLENCAP_IP_RAW, {}, -1, -1, 3, LLCTYPE_IP, ip},
      {DSLENCAP_RBE_PPPOE, kLlcBridge, 0, 1, 1, LLCTYPE_ETHER, eth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encap);
    platform::atm_mpoa_clear();
    g_got.clear();
    knolt_vcc* v = attach_atm(c.encap, c.encap);
    const size_t li = lines_.size() - 1;
    platform::MpoaCall calls[4];
    const size_t n = platform::atm_mpoa_calls(calls, 4);
    if (c.proto < 0) {
      EXPECT_EQ(n, 0u);
    } else {
      ASSERT_EQ(n, 1u);
      EXPECT_EQ(calls[0].vcc, platform::atm_line_vcc(line(li)));
      EXPECT_EQ(calls[0].protocol, c.proto);
      EXPECT_EQ(calls[0].llc, c.llc);
      EXPECT_EQ(calls[0].dev, knolt.adsl_dev);
    }
    auto port = platform::tez_pa::find_port("vcc0");
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(port->type, c.patype);
    EXPECT_EQ(port->mtu, 1500);
    ASSERT_TRUE(port->has_ecfg);
    EXPECT_EQ(std::vector<u32>(port->ecfg, port->ecfg + 7), (std::vector<u32>{3, 1, 0, 1, 0, 0, 0}));
    EXPECT_TRUE(platform::tez_pa::find_port("vcc0bridge").has_value());
    EXPECT_EQ(v->vpi, 1u);
    EXPECT_EQ(v->vci, 32u);

    send(v, c.encap, c.payload);
    EXPECT_EQ(in_flight(li), std::vector<Bytes>{cat(c.header, c.payload)});
    EXPECT_EQ(platform::atm_line_transmit_done(line(li), 8), 1u);

    dslinterface* i = bind(0, DSLENCAP_RBE, kMacA);
    i->llctype = c.llctype;
    void* engine = c.llctype == LLCTYPE_PPP ? dslcb_get_pppengine(i, DSLENCAP_PPPOA_LLC) : nullptr;
    inject(cat(c.header, c.payload), li);
    if (engine) dslcb_put_pppengine(i, engine);
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_EQ(g_got[0].frame, c.payload);
    MutexGuard g(&knolt_vcc_mutex);
    knolt_vcc_detach(v);
    v->receivers = nullptr;
    dslglob.ifaces[0] = nullptr;
  }
}

TEST_F(AtmRoads, RefusesEncapsulationsOutsideTheTable) {
  for (u32 encap : {0u, 7u, 10u, 12u, 13u}) {
    MutexGuard g(&knolt_vcc_mutex);
    platform::AtmLine* l = platform::atm_line_open(1, 40, 1600);
    lines_.push_back(l);
    EXPECT_EQ(knolt_atmvcc_attach(vcc_, platform::atm_line_vcc(l), encap, encap, nullptr, nullptr), -22) << encap;
  }
}

// The header rules of the receive side, by length.
TEST(AtmClassify, Table) {
  struct Case {
    const char* what;
    Bytes frame;
    atmvcc_class want;
  };
  const Bytes pad(20, 0x11);
  auto with = [&](Bytes h) { return cat(h, pad); };
  const Case cases[] = {
      {"bridged, no FCS", with(kLlcBridge), {1, 10, 10, 0, 11}},
      {"bridged with FCS", with({0xAA, 0xAA, 0x03, 0x00, 0x80, 0xC2, 0x00, 0x01, 0x00, 0x00}), {1, 14, 10, 4, 11}},
      {"routed IPv4 SNAP", with({0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}), {2, 8, 8, 0, 11}},
      {"routed IPv6 SNAP", with({0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x86, 0xDD}), {2, 8, 8, 0, 11}},
      {"other LLC", with({0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x06}), {0, 0, 0, 0, 11}},
      {"PPPoA LLC", {0xFE, 0xFE, 0x03, 0xCF, 0xC0}, {3, 4, 4, 0, 11}},
      {"IP NLPID", {0xFE, 0xFE, 0x03, 0xCC, 0x45}, {2, 4, 4, 0, 11}},
      {"other NLPID", {0xFE, 0xFE, 0x03, 0x81, 0x00}, {0, 0, 0, 0, 11}},
      {"PPPoA LLC needs 5 bytes", {0xFE, 0xFE, 0x03, 0xCF}, {3, 0, 0, 0, 9}},
      {"bridged header needs 11 bytes", kLlcBridge, {3, 0, 0, 0, 9}},
      {"raw IPv4", {0x45, 0x00}, {2, 0, 0, 0, 14}},
      {"IPv4 with IHL below 5", {0x44, 0x00}, {3, 0, 0, 0, 9}},
      {"AA not followed by AA 03", with({0xAA, 0xAB, 0x03}), {3, 0, 0, 0, 9}},
      {"one byte", {0x45}, {0, 0, 0, 0, 11}},
      {"empty", {}, {0, 0, 0, 0, 11}},
  };
  for (const Case& c : cases) {
    const atmvcc_class got = atmvcc_classify(c.frame.data(), u32(c.frame.size()));
    EXPECT_EQ((std::vector<u32>{got.kind, got.llclen, got.head, got.tail, got.linktype}),
              (std::vector<u32>{c.want.kind, c.want.llclen, c.want.head, c.want.tail, c.want.linktype}))
        << c.what;
  }
}

// PID 00 01 frames lose their FCS too; an LLC length change is kept.
TEST_F(AtmRoads, BridgedFramesLoseHeaderAndFcs) {
  knolt_vcc* v = attach_atm(DSLENCAP_RBE, DSLENCAP_RBE);
  bind(0, DSLENCAP_RBE, kMacA);
  const Bytes eth = ether(kMacA, kPeer, {}, 0x0800, ipv4(0));
  inject(cat(kLlcBridge, eth));
  EXPECT_EQ(v->llclen, 10u);
  inject(cat(cat({0xAA, 0xAA, 0x03, 0x00, 0x80, 0xC2, 0x00, 0x01, 0x00, 0x00}, eth), {1, 2, 3, 4}));
  EXPECT_EQ(v->llclen, 14u);
  ASSERT_EQ(g_got.size(), 2u);
  EXPECT_EQ(g_got[0].frame, eth);
  EXPECT_EQ(g_got[1].frame, eth);
  EXPECT_EQ(knolt_adsl.stats.rx_packets, 2u);
  EXPECT_EQ(knolt_adsl.stats.rx_bytes, 10 + eth.size() + 14 + eth.size());
}

// Routed IPv6 reaches QoS as IPv6; a header that is not whole is dropped.
TEST_F(AtmRoads, RoutedFramesReachQosByTheirVersion) {
  attach_atm(DSLENCAP_IP_SNAP, DSLENCAP_IP_SNAP);
  bind(0, DSLENCAP_IP_SNAP, kMacA);
  const Bytes v4 = ipv4(0), v6 = ipv6(0, 17, Bytes(8, 0));
  for (const char* rule : {"ip.version 4", "ip.version 6 ip.proto udp"}) {
    SCOPED_TRACE(rule);
    nqos_testing::take_wan(rule);
    inject(cat({0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}, v4));
    inject(cat({0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x86, 0xDD}, v6));
    inject(cat({0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x86, 0xDD}, Bytes(v6.begin(), v6.begin() + 20)));
    EXPECT_EQ(nqos_testing::wan_taken(), 1u);
  }
}

TEST_F(AtmRoads, OversizedSduIsFreedBeforeTheDeviceQueue) {
  knolt_vcc* v = attach_atm(DSLENCAP_RBE, DSLENCAP_RBE, 60);
  send(v, DSLENCAP_RBE, Bytes(51, 0x55));  // 61 with the header
  send(v, DSLENCAP_RBE, Bytes(50, 0x55));
  EXPECT_EQ(in_flight().size(), 1u);
  EXPECT_EQ(knolt_adsl.stats.tx_packets, 1u);
  EXPECT_EQ(knolt_adsl.stats.tx_dropped, 0u);
}

// The gate: the seventh device transmit finds six in flight and stops the
// queues (and is still sent); one done wakes them and the next frame goes.
TEST_F(AtmRoads, InFlightGate) {
  knolt_vcc* v = attach_atm(DSLENCAP_RBE, DSLENCAP_RBE);
  netdev_queue* q = netdev_get_tx_queue(knolt.adsl_dev, 0);
  for (int n = 1; n <= 7; n++) {
    EXPECT_FALSE(netif_tx_queue_stopped(q)) << n;
    send(v, DSLENCAP_RBE, ether(kPeer, kMacA, {}, 0x0800, ipv4(u8(n))));
  }
  EXPECT_TRUE(netif_tx_queue_stopped(q));
  EXPECT_EQ(in_flight().size(), 7u);
  send(v, DSLENCAP_RBE, ether(kPeer, kMacA, {}, 0x0800, ipv4(8)));
  EXPECT_EQ(in_flight().size(), 7u);
  EXPECT_EQ(platform::atm_line_transmit_done(line(), 1), 1u);
  platform::run_pending();
  EXPECT_EQ(in_flight().size(), 7u);  // the eighth went
  EXPECT_EQ(knolt.adsltxcnt, 7u);
  // Every frame done: nothing counted in flight, not a byte left over.
  EXPECT_EQ(platform::atm_line_transmit_done(line(), 8), 7u);
  EXPECT_EQ(knolt.adsltxcnt, 0u);
  EXPECT_EQ(knolt.adsltxbytes, 0u);
  // A null done resets both values and stops the queues.
  send(v, DSLENCAP_RBE, ether(kPeer, kMacA, {}, 0x0800, ipv4(9)));
  EXPECT_NE(knolt.adsltxbytes, 0u);
  platform::atm_line_pop_null(line());
  EXPECT_EQ(knolt.adsltxcnt, 0u);
  EXPECT_EQ(knolt.adsltxbytes, 0u);
  EXPECT_TRUE(netif_tx_queue_stopped(q));
  // Its frame completing later takes nothing below 0.
  EXPECT_EQ(platform::atm_line_transmit_done(line(), 8), 1u);
  EXPECT_EQ(knolt.adsltxbytes, 0u);
}

// Frames whose network header is set behind their MAC header leave the
// byte count at 0 once done.
TEST_F(AtmRoads, InFlightBytesReturnToZero) {
  knolt_vcc* v = attach_atm(DSLENCAP_RBE, DSLENCAP_RBE);
  for (int n = 0; n < 3; n++) {
    sk_buff* skb = skb_of(ether(kPeer, kMacA, {}, 0x0800, ipv4(0)));
    skb_set_network_header(skb, ETH_HLEN);
    local_bh_disable();
    atmvcc_send_frame(v, DSLENCAP_RBE, skb);
    local_bh_enable();
  }
  EXPECT_EQ(knolt.adsltxbytes, 3 * (10 + ETH_HLEN + 28u));
  EXPECT_EQ(platform::atm_line_transmit_done(line(), 8), 3u);
  EXPECT_EQ(knolt.adsltxbytes, 0u);
}

TEST_F(AtmRoads, CloseByTheKernel) {
  knolt_vcc* v = attach_atm(DSLENCAP_RBE, DSLENCAP_RBE);
  ASSERT_TRUE(v->flags & KNOLT_VCC_UP);
  platform::atm_line_close(line());
  EXPECT_EQ(log_count("knolt: atmvcc_receive: vcc closed"), 1u);
  EXPECT_FALSE(v->flags & KNOLT_VCC_UP);
  EXPECT_TRUE(platform::atm_line_owner_closed(line()));
  // Sends are freed now.
  send(v, DSLENCAP_RBE, Bytes(20, 1));
  EXPECT_TRUE(in_flight().empty());
  // The VCC may be gone before the slot is detached.
  platform::atm_line_free(line());
  lines_.clear();
  MutexGuard g(&knolt_vcc_mutex);
  EXPECT_EQ(knolt_vcc_detach(v), 0);
}

// Frames of other slots wait until the LAN side exists; pass-through frames
// do not.
TEST_F(AtmRoads, ReceiveBeforeTheLanSideIsUp) {
  knolt_vcc* v = attach_atm(DSLENCAP_RBE, DSLENCAP_RBE);
  bind(0, DSLENCAP_RBE, kMacA);
  knolt.net_attached = 0;
  const Bytes sdu = cat(kLlcBridge, ether(kMacA, kPeer, {}, 0x0800, ipv4(0)));
  inject(sdu);
  EXPECT_TRUE(g_got.empty());
  EXPECT_EQ(knolt_adsl.stats.rx_packets, 0u);
  knolt.pppoefw_vcc = v;
  inject(sdu);
  EXPECT_EQ(knolt_adsl.stats.rx_packets, 1u);
  knolt.pppoefw_vcc = nullptr;
}

// Round robin within the budget; the receive queue is capped.
TEST_F(AtmRoads, PollServesSlotsInTurn) {
  knolt_vcc* a = attach_atm(DSLENCAP_RBE, DSLENCAP_RBE);
  knolt_vcc* b = attach_atm(DSLENCAP_RBE, DSLENCAP_RBE, 1600, 1);
  napi_disable(&knolt_adsl.napi);
  const Bytes sdu = cat(kLlcBridge, ether(kMacA, kPeer, {}, 0x0800, ipv4(0)));
  for (int n = 0; n < 100; n++) {
    inject(sdu, 0);
    inject(sdu, 1);
  }
  ASSERT_EQ(skb_queue_len(&a->rxqueue), 100u);
  EXPECT_EQ(adsl_poll(&knolt_adsl.napi, 32), 32);
  EXPECT_EQ(skb_queue_len(&a->rxqueue), 84u);
  EXPECT_EQ(skb_queue_len(&b->rxqueue), 84u);
  for (int n = 0; n < 1000; n++) inject(sdu, 0);
  EXPECT_EQ(skb_queue_len(&a->rxqueue), 1000u);
  EXPECT_EQ(knolt_adsl.stats.rx_dropped, 84u);
  napi_enable(&knolt_adsl.napi);
}

// QoS bridges send RBE frames; a bundle sends multicast (not broadcast) on
// its multicast slot.
TEST_F(AtmRoads, BridgeSends) {
  knolt_vcc* uni = attach_atm(DSLENCAP_RBE, DSLENCAP_RBE);
  knolt_vcc* multi = attach_atm(DSLENCAP_RBE, DSLENCAP_RBE, 1600, 1);
  knolt_vccbundle bundle{uni, multi};
  const u8 kMcast[6] = {0x01, 0x00, 0x5E, 0, 0, 1};
  struct Case {
    const u8* dst;
    bool with_multicast_slot;
    size_t want_line;
  } cases[] = {{kMcast, true, 1}, {kBcast, true, 0}, {kPeer, true, 0}, {kMcast, false, 0}};
  for (const Case& c : cases) {
    bundle.multicast = c.with_multicast_slot ? multi : nullptr;
    const Bytes f = ether(c.dst, kMacA, {}, 0x0800, ipv4(0));
    local_bh_disable();
    EXPECT_EQ(bridge_vccbundle_send(&bundle, skb_of(f)), 0);
    local_bh_enable();
    platform::run_pending();
    EXPECT_EQ(in_flight(c.want_line), std::vector<Bytes>{cat(kLlcBridge, f)}) << int(c.dst[0]);
    platform::atm_line_transmit_done(line(c.want_line), 8);
  }
  // Attached but not up: freed.
  __atomic_fetch_and(&uni->flags, ~KNOLT_VCC_UP, __ATOMIC_ACQ_REL);
  local_bh_disable();
  EXPECT_EQ(bridge_vcc_send(uni, skb_of(ether(kPeer, kMacA, {}, 0x0800, ipv4(0)))), -1);
  local_bh_enable();
  EXPECT_TRUE(in_flight(0).empty());
  bridge_vcc_flush(uni);
  EXPECT_EQ(platform::tez_pa::find_port("vcc0")->flushes, 1u);
}

// The slot's trace point as tshark reads it: bridged frames both ways with
// their LLC header, under link type 11.
TEST_F(AtmRoads, TracePointReadByTshark) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  knolt_vcc* v = attach_atm(DSLENCAP_RBE, DSLENCAP_RBE);
  bind(0, DSLENCAP_RBE, kMacA);
  platform::UserImage img(64 * 1024);
  platform::testing::DeviceFiles files(&img);
  platform::devfile* f = files.open(KMOD_PACKETTRACE_DEVNAME, KMOD_PACKETTRACE_VCC(v->number), O_RDONLY | O_NONBLOCK);
  ASSERT_NE(f, nullptr);
  send(v, DSLENCAP_RBE, ether(kPeer, kMacA, {}, 0x0800, ipv4(0, 17, 0xC6336407u)));
  inject(cat(kLlcBridge, ether(kMacA, kPeer, {}, 0x0800, ipv4(0, 17, 0xC0000201u))));
  const Bytes stream = files.drain(f, 4096);
  files.close_all();
  ASSERT_GE(stream.size(), 24u);
  EXPECT_EQ(get_be32(&stream[20]), 11u);
  const std::string path = platform::testing::temp_file("knoltatm");
  FILE* out = fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  fwrite(stream.data(), 1, stream.size(), out);
  fclose(out);
  const auto lines = platform::testing::run_lines(tshark + " -r " + path +
                                                  " -T fields -E separator=, -e frame.protocols -e frame.len -e llc.oui -e "
                                                  "llc.pid -e eth.dst -e ip.dst");
  unlink(path.c_str());
  EXPECT_EQ(lines, (std::vector<std::string>{"llc:eth:ethertype:ip:udp,52,32962,0x0007,02:00:00:00:00:99,198.51.100.7",
                                             "llc:eth:ethertype:ip:udp,52,32962,0x0007,02:00:00:00:00:0a,192.0.2.1"}));
}

// The kernel closes the ATM VCC on one thread while the daemon detaches the
// slot on another: both give the VCC its own functions back, and they do it
// one after the other, so the close reaches the VCC's own receive once.
class AtmRoadsTsan : public AtmRoads {};
TEST_F(AtmRoadsTsan, CloseByTheKernelWhileTheSlotDetaches) {
  for (int round = 0; round < 40; round++) {
    knolt_vcc* v = attach_atm(DSLENCAP_RBE, DSLENCAP_RBE);
    platform::AtmLine* l = lines_.back();
    std::atomic<bool> go{false};
    std::thread kernel([&] {
      while (!go.load()) cpu_relax();
      platform::atm_line_close(l);
    });
    go = true;
    {
      MutexGuard g(&knolt_vcc_mutex);
      EXPECT_EQ(knolt_vcc_detach(v), 0);
    }
    kernel.join();
    EXPECT_TRUE(platform::atm_line_owner_closed(l)) << round;
    EXPECT_EQ(v->atmvcc, nullptr);
    EXPECT_EQ(platform::atm_line_vcc(l)->user_back, nullptr);
  }
}

}  // namespace
