// The slot, sync-group and bridge commands of "knolt" as the daemon issues
// them, and the IP bridge they build: frames from the LAN device to the
// slots, from the slot to the LAN device, and the bridge's take-down.
#include "core/knolt_ioctl_vcc.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connection/dslinterface.h"
#include "core/knolt_dev_testing.h"
#include "core/knolt_frames_testing.h"
#include "core/knolt_ipbridge.h"
#include "core/knolt_ptype.h"
#include "platform/procfs.h"
#include "platform/rcu.h"
#include "qos/nqos_standin.h"

namespace {

using knolt_testing::Bytes;
using namespace knolt_frames;

const u8 kLanHost[6] = {0x02, 0, 0, 0, 0, 0x31};
const u8 kMcast[6] = {0x01, 0, 0x5E, 0, 0, 0x16};

class VccCmds : public knolt_testing::KnoltDevTest {
 protected:
  void SetUp() override {
    KnoltDevTest::SetUp();
    if (HasFatalFailure()) return;
    g_sent.clear();
    for (const char* n : {"wan0", "wan1", "eth3"}) {
      devs_.push_back(keeping_netdev(n));
      ASSERT_NE(devs_.back(), nullptr);
    }
  }
  void TearDown() override {
    // The test's interface records are not the interface layer's to free.
    for (dslinterface*& i : dslglob.ifaces)
      if (i >= ifaces_ && i < ifaces_ + 4) i = nullptr;
    files_.close_all();  // the daemon's teardown frees the slots
    nqos_del_bridges();
    for (net_device* d : devs_) {
      unregister_netdev(d);
      free_netdev(d);
    }
    g_sent.clear();
    KnoltDevTest::TearDown();
  }
  net_device* wan0() { return devs_[0]; }
  net_device* wan1() { return devs_[1]; }
  net_device* eth3() { return devs_[2]; }

  long alloc(const char* base, u32 encap = DSLENCAP_RBE, u32 group = 0) {
    return ioctl(KNOLT_IOC_VCC_ALLOC, img_.record(28).text(0, 16, base).put32(16, encap).put32(20, group).addr());
  }
  uptr vlanrec(uptr at, const vlanparam& v) {
    img_.u32_at(at, u32(v.vlanencap));
    img_.u32_at(at + 4, u32(v.tagtype));
    img_.u32_at(at + 8, v.vlanid);
    img_.u16_at(at + 12, v.vlanprio);
    img_.u16_at(at + 14, v.tos);
    return at;
  }
  long attach_eth(u32 vcc, const net_device* dev, u32 encap = DSLENCAP_RBE, const vlanparam& first = {}) {
    uptr r = img_.record(44).put32(0, vcc).put32(4, u32(dev->ifindex)).put32(8, encap).addr();
    vlanrec(r + 12, first);
    return ioctl(KNOLT_IOC_VCC_ATTACH_ETHDEV, r);
  }
  long u32cmd(u32 cmd, u32 v) { return ioctl(cmd, img_.record(4).put32(0, v).addr()); }
  long sync(u32 cmd, u32 group, u32 showtime = 1) {
    return ioctl(cmd, img_.record(16).put32(0, group).put32(4, showtime).addr());
  }
  // An ipbridgeconfig in user memory (null device name: none).
  uptr bridgecfg(u32 enabled, const char* dev, const vlanparam* vlan = nullptr) {
    uptr r = img_.record(12).put32(0, enabled).addr();
    if (dev) img_.ptr_at(r + 4, img_.text(dev));
    if (vlan) img_.ptr_at(r + 8, vlanrec(img_.alloc(16), *vlan));
    return r;
  }
  long bridge_setup(u32 vcc, u32 multicast, uptr cfg) {
    return ioctl(KNOLT_IOC_IPBRIDGE_SETUP, img_.record(12).put32(0, vcc).put32(4, multicast).ptr(8, cfg).addr());
  }
  // A slot on a WAN device, attached and up.
  u32 wan_slot(net_device* dev, const vlanparam& first = {}, u32 encap = DSLENCAP_RBE) {
    long nr = alloc("br", encap, 0);
    EXPECT_GE(nr, 0);
    EXPECT_EQ(attach_eth(u32(nr), dev, encap, first), 0);
    EXPECT_EQ(sync(KNOLT_IOC_SYNC_SHOWTIME, 0), 0);
    return u32(nr);
  }
  static void rx(net_device* dev, const Bytes& frame) { receive_on(dev, frame); }
  std::vector<std::string> out_devs() const {
    std::vector<std::string> v;
    for (const Sent& o : g_sent) v.push_back(o.dev);
    return v;
  }
  // The 'F' records queued so far: device name ("" none) and VLAN id.
  std::vector<std::pair<std::string, u32>> bridge_events() {
    std::vector<std::pair<std::string, u32>> out;
    for (const Bytes& e : events()) {
      if (e.size() < 15 || e[KMODCMD_OFF_CODE] != 'F') continue;
      std::string name;
      for (const char* n : {"eth3"})
        if (std::search(e.begin(), e.end(), n, n + 5) != e.end()) name = n;
      out.emplace_back(name, get_be32(&e[e.size() - 14]));
    }
    return out;
  }
  dslinterface* bind(unsigned n, knolt_vcc* vcc) {
    dslinterface* i = &ifaces_[n];
    memset(static_cast<void*>(i), 0, sizeof *i);
    i->number = n;
    i->vcc = vcc;
    dslglob.ifaces[n] = i;
    return i;
  }

  std::vector<net_device*> devs_;
  dslinterface ifaces_[4];
};

TEST_F(VccCmds, SlotsAreClaimedInOrderAndNamedPerSyncGroup) {
  for (long i = 0; i < KNOLT_MAX_VCC; i++) EXPECT_EQ(alloc(i < 2 ? "vcc" : "x", DSLENCAP_RBE, i < 2 ? 0 : 1), i);
  EXPECT_EQ(alloc("vcc"), -ENFILE);
  EXPECT_STREQ(knolt.vccs[0].name, "vcc_0");
  EXPECT_STREQ(knolt.vccs[1].name, "vcc_1");
  EXPECT_EQ(u32cmd(KNOLT_IOC_VCC_FREE, 5), 0);
  EXPECT_EQ(alloc("x", DSLENCAP_RBE, 1), 5);
  EXPECT_EQ(alloc(""), -EINVAL);
  EXPECT_EQ(alloc("vcc", DSLENCAP_RBE, 16), -EINVAL);
  EXPECT_EQ(u32cmd(KNOLT_IOC_VCC_FREE, 16), -EINVAL);
  EXPECT_EQ(u32cmd(KNOLT_IOC_VCC_DETACH, 16), -EINVAL);
}

// Only an allocated slot without a transport takes one; a refused attach
// leaves the slot and the device's references as they were.
TEST_F(VccCmds, AttachNeedsAnAllocatedFreeSlot) {
  ASSERT_EQ(alloc("wan"), 0);
  const int refs = platform::netdev_refcnt_read(wan0());
  struct {
    const char* what;
    u32 vcc;
    int ifindex;  // 0: wan0
    u32 encap;
    long want;
  } const cases[] = {
      {"slot not allocated", 3, 0, DSLENCAP_RBE, -EINVAL},
      {"slot 16", 16, 0, DSLENCAP_RBE, -EINVAL},
      {"no such device", 0, 999, DSLENCAP_RBE, -ENODEV},
      {"encapsulation 12", 0, 0, 12, -EINVAL},
      {"attached", 0, 0, DSLENCAP_RBE, 0},
      {"attached again", 0, 0, DSLENCAP_PPPOE, -EBUSY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uptr r = img_.record(44).put32(0, c.vcc).put32(4, c.ifindex ? u32(c.ifindex) : u32(wan0()->ifindex)).put32(8, c.encap).addr();
    vlanrec(r + 12, vp(1, 0, 7));
    EXPECT_EQ(ioctl(KNOLT_IOC_VCC_ATTACH_ETHDEV, r), c.want);
    EXPECT_EQ(platform::netdev_refcnt_read(wan0()), refs + (c.want == 0 || c.want == -EBUSY ? 1 : 0));
  }
  EXPECT_EQ(knolt.vccs[0].encap, u32(DSLENCAP_RBE));
  ASSERT_NE(knolt.vccs[0].vlan, nullptr);
  EXPECT_EQ(knolt.vccs[0].vlan->vlanid, 7u);
  EXPECT_EQ(knolt.vccs[3].kind, u32(KNOLT_VCC_KIND_FREE));
  EXPECT_EQ(ioctl(KNOLT_IOC_VCC_ATTACH_PPPOESOCK, img_.record(20).put32(0, 0).text(4, 16, "wan0").addr()), -EBUSY);
  EXPECT_EQ(ioctl(KNOLT_IOC_VCC_ATTACH_PPPOESOCK, img_.record(20).put32(0, 3).text(4, 16, "wan0").addr()), -EINVAL);
  EXPECT_EQ(u32cmd(KNOLT_IOC_VCC_DETACH, 0), 0);
  EXPECT_EQ(platform::netdev_refcnt_read(wan0()), refs);
  EXPECT_EQ(u32cmd(KNOLT_IOC_VCC_DETACH, 0), 0);  // nothing attached: nothing to do
}

TEST_F(VccCmds, ShowtimeAndSyncLossOfAGroup) {
  ASSERT_EQ(alloc("a", DSLENCAP_RBE, 3), 0);
  ASSERT_EQ(alloc("b", DSLENCAP_RBE, 2), 1);
  ASSERT_EQ(alloc("c", DSLENCAP_RBE, 3), 2);
  ASSERT_EQ(attach_eth(0, wan0()), 0);
  ASSERT_EQ(attach_eth(1, wan1()), 0);
  dslinterface* i1 = bind(1, &knolt.vccs[0]);
  dslinterface* i2 = bind(2, &knolt.vccs[1]);
  EXPECT_EQ(sync(KNOLT_IOC_SYNC_LOST, 3), -EBADR);
  EXPECT_EQ(sync(KNOLT_IOC_SYNC_SHOWTIME, 16), -EINVAL);
  ASSERT_EQ(sync(KNOLT_IOC_SYNC_SHOWTIME, 3), 0);
  EXPECT_TRUE(knolt.vccs[0].flags & KNOLT_VCC_UP);
  EXPECT_FALSE(knolt.vccs[1].flags & KNOLT_VCC_UP);
  EXPECT_FALSE(knolt.vccs[2].flags & KNOLT_VCC_UP) << "not attached";
  EXPECT_TRUE(dsliface_test_flag(i1, DSLIFACE_F_SHOWTIME));
  EXPECT_FALSE(dsliface_test_flag(i2, DSLIFACE_F_SHOWTIME));
  EXPECT_EQ(knolt.syncgroups[3].number, 3);
  EXPECT_EQ(knolt.syncgroups[3].insync, 1);
  EXPECT_EQ(sync(KNOLT_IOC_SYNC_LOST, 3), 0);
  EXPECT_FALSE(knolt.vccs[0].flags & KNOLT_VCC_UP);
  EXPECT_FALSE(dsliface_test_flag(i1, DSLIFACE_F_SHOWTIME));
  EXPECT_EQ(sync(KNOLT_IOC_SYNC_LOST, 3), -EBADR);
}

TEST_F(VccCmds, ChatScriptOfTheSerialSlot) {
  ASSERT_EQ(alloc("tty"), 0);
  ASSERT_EQ(alloc("eth"), 1);
  ASSERT_EQ(attach_eth(1, wan0()), 0);
  auto script = [&](u32 vcc, u32 len) {
    uptr r = img_.record(8 + len).put32(0, vcc).put32(4, len).addr();
    img_.bytes_at(r + 8, "'' ATZ", 6);
    return ioctl(KNOLT_IOC_SET_CHATSCRIPT, r);
  };
  struct {
    const char* what;
    u32 vcc, len;
    long want;
  } const cases[] = {
      {"longer than 8192", 0, KNOLT_CHATSCRIPT_MAX + 1, -EINVAL},
      {"slot with a transport", 1, 16, -EINVAL},
      {"slot 16", 16, 16, -EINVAL},
      {"exactly 8192", 0, KNOLT_CHATSCRIPT_MAX, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(script(c.vcc, c.len), c.want) << c.what;
    EXPECT_EQ(knolt.tty_vcc, c.want ? nullptr : &knolt.vccs[0]) << c.what;
  }
  // The head and the script come from user memory the command reads
  // itself: faults there change nothing.
  u32 shortscript = img_.space()->map_anywhere(8);
  img_.space()->poke(uptr{shortscript}, Bytes{0, 0, 0, 0, 0, 0, 0, 8}.data(), 8);
  knolt.tty_vcc = nullptr;
  EXPECT_EQ(ioctl(KNOLT_IOC_SET_CHATSCRIPT, hole()), -EFAULT);
  EXPECT_EQ(ioctl(KNOLT_IOC_SET_CHATSCRIPT, shortscript), -EFAULT);
  EXPECT_EQ(knolt.tty_vcc, nullptr);
  EXPECT_EQ(ioctl(KNOLT_IOC_SET_CHATSCRIPT, u32(0)), 0);
}

TEST_F(VccCmds, QosBridgesAndTheirHooks) {
  ASSERT_EQ(alloc("q"), 0);
  auto add = [&](u16 nr, s16 vcc, u32 mask = 0, u16 b1 = 0, u16 b2 = 0, u32 ranged = 0) {
    uptr r = img_.record(48).put16(0, nr).put16(2, u16(vcc)).put32(20, ranged).put32(24, 100).put32(36, mask)
                 .put16(40, b1).put16(42, b2).put32(44, 77).addr();
    vlanrec(r + 4, vp(2, 0, 100));
    return ioctl(KNOLT_IOC_ADD_QOS_BRIDGE, r);
  };
  EXPECT_EQ(add(8, 0), -EIO);
  EXPECT_EQ(add(8, -1, 3, 0, 1), -EINVAL);
  EXPECT_EQ(add(1, 16), -EINVAL);
  EXPECT_EQ(add(1, -1, 0, 0, 1), -EINVAL) << "bundle without a port mask";
  EXPECT_EQ(add(1, -1, 3, 0, 16), -EINVAL);
  ASSERT_EQ(add(1, 0, 0, 0, 0, 1), 0);
  const nqos_bridge* b = nqos_get_bridge(1);
  EXPECT_EQ(b->portmask, 1u);
  EXPECT_EQ(b->value, 77u);
  ASSERT_TRUE(b->has_range);
  EXPECT_EQ(b->range.first, 100u);
  EXPECT_EQ(b->range.last, 100u);
  ASSERT_NE(b->vlan, nullptr);
  EXPECT_EQ(b->vlan->vlanid, 100u);
  ASSERT_EQ(add(2, -1, 0x5, 0, 2), 0);
  EXPECT_EQ(nqos_get_bridge(2)->portmask, 0x5u);

  EXPECT_EQ(attach_bridges_cb(0x0005, 2), 16);
  for (u32 i = 0; i < KNOLT_MAX_VCC; i++) {
    EXPECT_EQ(knolt.vccs[i].bridge_recv != nullptr, i == 0 || i == 2) << i;
    EXPECT_EQ(knolt.vccs[i].bridge_ctx, i == 0 || i == 2 ? nqos_get_bridge(2) : nullptr) << i;
  }
  EXPECT_EQ(detach_bridges_cb(0x0001), 16);
  EXPECT_EQ(knolt.vccs[0].bridge_recv, nullptr);
  EXPECT_NE(knolt.vccs[2].bridge_recv, nullptr);
  detach_bridges_cb(0xFFFF);

  // Showtime hooks the slots of every bridge's mask, sync loss unhooks them.
  ASSERT_EQ(sync(KNOLT_IOC_SYNC_SHOWTIME, 0), 0);
  EXPECT_EQ(knolt.vccs[2].bridge_ctx, nqos_get_bridge(2));
  EXPECT_EQ(knolt.vccs[0].bridge_ctx, nqos_get_bridge(2)) << "the last bridge over slot 0 wins";
  ASSERT_EQ(sync(KNOLT_IOC_SYNC_LOST, 0), 0);
  EXPECT_EQ(knolt.vccs[2].bridge_recv, nullptr);

  EXPECT_EQ(u32cmd(KNOLT_IOC_SET_BRIDGE_LP_MODE, 1), 0);
  EXPECT_EQ(nqos_get_bridge_lp_mode(), 1u);
}

TEST_F(VccCmds, CountersAndBytesInFlight) {
  uptr r = img_.record(304).put32(0, 7).put32(4, 0xAAAAAAAA).put64(16, 5).addr();
  ASSERT_EQ(ioctl(KNOLT_IOC_GET_SYNC_COUNTERS, r), 0);
  EXPECT_EQ(img_.u32_of(r), 7u);
  EXPECT_EQ(img_.u32_of(r + 4), 0u);
  for (u32 k = 0; k < 12; k++) {
    const uptr e = r + 16 + 24 * k;
    EXPECT_EQ(img_.u64_of(e), 0u) << k;
    EXPECT_EQ(img_.u64_of(e + 8), 0u) << k;
    EXPECT_EQ(img_.u32_of(e + 16), 1u) << k;
    EXPECT_EQ(img_.u32_of(e + 20), 0u) << k;
  }
  // With a slot of the group that has counted frames.
  const u32 nr = wan_slot(wan0());
  knolt.vccs[nr].sync_group = 7;
  rx(wan0(), ether(kLanHost, kPeer, {}, 0x0800, ipv4(0)));
  ASSERT_EQ(ioctl(KNOLT_IOC_GET_SYNC_COUNTERS, r), 0);
  EXPECT_EQ(img_.u64_of(r + 16 + 24 * KNOLT_VCC_CNT_DS_TOTAL), 1u) << "packets";
  EXPECT_GT(img_.u64_of(r + 16 + 24 * KNOLT_VCC_CNT_DS_TOTAL + 8), 0u) << "bytes";
  knolt.vccs[nr].sync_group = 0;
  knolt.adsltxbytes = 1234;
  EXPECT_EQ(ioctl(KNOLT_IOC_GET_ADSLTXBYTES, u32(0)), 1234);
  knolt.adsltxbytes = 0;
}

// Every record row: short, unmapped and faulting records give -EFAULT and
// change nothing.
TEST_F(VccCmds, BadRecordsChangeNothing) {
  const u32 nr = wan_slot(wan0());
  const uptr cfg = bridgecfg(1, "eth3");
  struct {
    u32 cmd;
    std::function<void(uptr)> good;
  } const rows[] = {
      {KNOLT_IOC_VCC_ATTACH_PPPOESOCK, [&](uptr at) { img_.text_at(at + 4, 16, "wan1"); img_.u32_at(at, 1); }},
      {KNOLT_IOC_VCC_ATTACH_ETHDEV, [&](uptr at) { img_.u32_at(at, 1); img_.u32_at(at + 4, u32(wan1()->ifindex)); img_.u32_at(at + 8, 4); }},
      {KNOLT_IOC_VCC_DETACH, [&](uptr at) { img_.u32_at(at, 1); }},
      {KNOLT_IOC_VCC_ALLOC, [&](uptr at) { img_.text_at(at, 16, "bad"); }},
      {KNOLT_IOC_VCC_FREE, [&](uptr at) { img_.u32_at(at, 1); }},
      {KNOLT_IOC_IPBRIDGE_SETUP, [&](uptr at) { img_.u32_at(at, nr); img_.ptr_at(at + 8, cfg); }},
      {KNOLT_IOC_IPBRIDGE_UNSETUP, {}},
      {KNOLT_IOC_SYNC_SHOWTIME, [&](uptr at) { img_.u32_at(at, 1); }},
      {KNOLT_IOC_SYNC_LOST, [&](uptr at) { img_.u32_at(at, 1); }},
      {KNOLT_IOC_GET_ADSLTXBYTES, {}},
      {KNOLT_IOC_SET_CHATSCRIPT, {}},
      {KNOLT_IOC_SET_BRIDGE_LP_MODE, {}},
      {KNOLT_IOC_ADD_QOS_BRIDGE, [&](uptr at) { img_.u16_at(at, 3); }},
      {KNOLT_IOC_GET_SYNC_COUNTERS, {}},
  };
  ASSERT_EQ(std::size(rows), knolt_vcc_ncmds);
  for (const auto& r : rows) check_bad_records(knolt_cmd_find(r.cmd), r.good);
}

// The daemon's QoS bridges, a VLAN bridge over a slot and a bundle of
// slots, go with its device: nothing of them is left.
TEST_F(VccCmds, QosBridgesGoWithTheDaemon) {
  ASSERT_EQ(alloc("q"), 0);
  uptr over_slot = img_.record(48).put16(0, 1).put16(2, 0).put32(44, 1).addr();
  vlanrec(over_slot + 4, vp(2, 0, 100));
  ASSERT_EQ(ioctl(KNOLT_IOC_ADD_QOS_BRIDGE, over_slot), 0);
  ASSERT_EQ(ioctl(KNOLT_IOC_ADD_QOS_BRIDGE,
                  img_.record(48).put16(0, 2).put16(2, u16(-1)).put32(36, 5).put16(40, 0).put16(42, 2).addr()),
            0);
  ASSERT_TRUE(nqos_get_bridge(1)->configured);
  ASSERT_TRUE(nqos_get_bridge(2)->configured);
  files_.close_all();
  for (u32 nr = 0; nr < NQOS_MAX_BRIDGES; nr++) EXPECT_FALSE(nqos_get_bridge(nr)->configured) << nr;
  // Their VLAN parameter and bundle were made by the command handler.
  EXPECT_EQ(live_report().find("knolt_ioctl_vcc.cpp"), std::string::npos) << live_report();
}

class IpBridge : public VccCmds {};

TEST_F(IpBridge, SetUpChecks) {
  const u32 nr = wan_slot(wan0());
  ASSERT_EQ(alloc("idle"), 1);
  struct {
    const char* what;
    u32 vcc;
    uptr cfg;
    long want;
  } const cases[] = {
      {"slot 16", 16, bridgecfg(1, "eth3"), -EINVAL},
      {"slot without transport", 1, bridgecfg(1, "eth3"), -EINVAL},
      {"no configuration", nr, uptr{0}, -EINVAL},
      {"no device name", nr, bridgecfg(1, nullptr), -EINVAL},
      {"no such device", nr, bridgecfg(1, "eth9"), -ENODEV},
      {"disabled", nr, bridgecfg(0, "eth3"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bridge_setup(c.vcc, 0, c.cfg), c.want);
    EXPECT_EQ(knolt.ipbridge_vcc, nullptr);
    EXPECT_EQ(knolt.ipbridge_dev, nullptr);
  }
  EXPECT_EQ(knolt.ipbridgecfg, nullptr) << "a disabled configuration is not kept";
  EXPECT_EQ(ioctl(KNOLT_IOC_IPBRIDGE_UNSETUP, u32(0)), -ESRCH);
  ASSERT_EQ(bridge_setup(nr, 0, bridgecfg(1, "eth3")), 0);
  EXPECT_EQ(bridge_setup(nr, 0, bridgecfg(1, "eth3")), -EBUSY);
  EXPECT_EQ(knolt_ptype_use(KNOLT_PTYPE_ETHER), 1);
  std::string state;
  ASSERT_EQ(platform::procfs_read("knolt/knold_ptype/state", &state), 0);
  EXPECT_NE(state.find(": eth3\n   typeflags: 0x2\n   recv     : ipbridge_rcv+0x0/0x"), std::string::npos) << state;
  ASSERT_EQ(ioctl(KNOLT_IOC_IPBRIDGE_UNSETUP, u32(0)), 0);
  EXPECT_EQ(knolt_ptype_use(KNOLT_PTYPE_ETHER), 0);
  EXPECT_EQ(knolt.ipbridgecfg, nullptr);
}

// LAN frames leave on the slots, IGMP on its own slot when one is set;
// WAN frames of the bridge's VLAN reach the LAN device.
TEST_F(IpBridge, FramesBothWays) {
  const u32 nr = wan_slot(wan0(), vp(1, 0, 10));
  // Each set-up takes its slot's first VLAN parameter for the bridge.
  const u32 igmp = wan_slot(wan1(), vp(1, 0, 10));
  ASSERT_EQ(bridge_setup(nr, 0, bridgecfg(1, "eth3")), 0);
  EXPECT_EQ(bridge_events(), (std::vector<std::pair<std::string, u32>>{{"eth3", 10}}));
  std::string vccs;
  ASSERT_EQ(platform::procfs_read("knolt/main/vccs", &vccs), 0);
  EXPECT_NE(vccs.find(" ipbridge"), std::string::npos) << vccs;

  const Bytes report = ether(kMcast, kLanHost, {}, 0x0800, ipv4(0, 2, 0xE0000016u));
  const Bytes mcdata = ether(kMcast, kLanHost, {}, 0x0800, ipv4(0, 17, 0xE0000016u));
  struct {
    const char* what;
    bool igmp_slot;
    Bytes frame;
    const char* leaves;
  } const lan[] = {
      {"IGMP report, bridge slot only", false, report, "wan0"},
      {"ARP", false, ether(kBcast, kLanHost, {}, 0x0806, arp_request()), "wan0"},
      {"IGMP report with an IGMP slot", true, report, "wan1"},
      {"multicast data with an IGMP slot", true, mcdata, "wan0"},
  };
  for (const auto& c : lan) {
    SCOPED_TRACE(c.what);
    if (c.igmp_slot && !knolt.ipbridge_igmp_vcc) {
      ASSERT_EQ(bridge_setup(igmp, 1, bridgecfg(1, "eth3")), 0);
    }
    g_sent.clear();
    rx(eth3(), c.frame);
    ASSERT_EQ(out_devs(), std::vector<std::string>{c.leaves});
    EXPECT_EQ(g_sent[0].frame, c.frame);
    EXPECT_EQ(g_sent[0].vlan_tci & VLAN_VID_MASK, 10) << "the bridge's VLAN";
  }

  struct {
    u16 vid;
    bool reaches;
  } const wan[] = {{10, true}, {11, false}};
  for (const auto& c : wan) {
    g_sent.clear();
    const Bytes frame = ether(kLanHost, kPeer, {{0x8100, c.vid}}, 0x0800, ipv4(0));
    rx(wan0(), frame);
    EXPECT_EQ(out_devs(), c.reaches ? std::vector<std::string>{"eth3"} : std::vector<std::string>{}) << c.vid;
    if (c.reaches && !g_sent.empty()) {
      EXPECT_EQ(g_sent[0].frame, untagged(frame));
    }
  }

  // The IGMP slot leaves alone: the bridge stays, IGMP goes the bridge's way.
  (void)events();
  ASSERT_EQ(u32cmd(KNOLT_IOC_VCC_DETACH, igmp), 0);
  EXPECT_EQ(knolt.ipbridge_igmp_vcc, nullptr);
  EXPECT_EQ(knolt.vccs[igmp].ipbridge, 0u);
  EXPECT_TRUE(bridge_events().empty());
  g_sent.clear();
  rx(eth3(), report);
  EXPECT_EQ(out_devs(), std::vector<std::string>{"wan0"});

  // Detaching the bridge slot takes the bridge down and says so.
  ASSERT_EQ(u32cmd(KNOLT_IOC_VCC_DETACH, nr), 0);
  EXPECT_EQ(bridge_events(), (std::vector<std::pair<std::string, u32>>{{"", 0}}));
  EXPECT_EQ(knolt.ipbridge_dev, nullptr);
  EXPECT_EQ(knolt_dev_ptype_info_get(eth3()->ifindex), nullptr);
  EXPECT_EQ(knolt.vccs[nr].ipbridge, 0u);
  EXPECT_NE(knolt.ipbridgecfg, nullptr) << "the configuration stays until the next set-up or take-down";
}

// The bridge keeps its own copy of the VLAN parameter it chose: a later
// set-up that frees the kept configuration leaves its frames tagged.
TEST_F(IpBridge, VlanOfTheConfigurationOutlivesIt) {
  const vlanparam v20 = vp(1, 0, 20);
  const u32 nr = wan_slot(wan0(), vp(1, 0, 10), DSLENCAP_AUTO);
  const u32 igmp = wan_slot(wan1());
  ASSERT_EQ(bridge_setup(nr, 0, bridgecfg(1, "eth3", &v20)), 0);
  EXPECT_EQ(bridge_events(), (std::vector<std::pair<std::string, u32>>{{"eth3", 20}}));
  ASSERT_EQ(bridge_setup(igmp, 1, bridgecfg(0, "eth3")), 0);
  EXPECT_EQ(knolt.ipbridgecfg, nullptr);
  rx(eth3(), ether(kBcast, kLanHost, {}, 0x0806, arp_request()));
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].vlan_tci & VLAN_VID_MASK, 20);
}

// A bridge set up with only an IGMP slot can be taken down, by the command
// or by its slot's detach, and a gone device takes the bridge with it.
TEST_F(IpBridge, IgmpOnlyBridgeAndDeviceGone) {
  const u32 igmp = wan_slot(wan1());
  struct {
    const char* what;
    std::function<long()> down;
  } const cases[] = {
      {"take-down command", [&] { return ioctl(KNOLT_IOC_IPBRIDGE_UNSETUP, u32(0)); }},
      {"slot detach", [&] { return u32cmd(KNOLT_IOC_VCC_DETACH, igmp) == 0 && attach_eth(igmp, wan1()) == 0 ? 0 : -1; }},
      {"device gone", [&] {
         knolt_ipbridge_dev_gone(eth3());
         return 0L;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(bridge_setup(igmp, 1, bridgecfg(1, "eth3")), 0);
    EXPECT_TRUE(bridge_events().empty()) << "no bridge slot: nothing to report";
    ASSERT_EQ(c.down(), 0);
    EXPECT_EQ(knolt.ipbridge_igmp_vcc, nullptr);
    EXPECT_EQ(knolt.ipbridge_dev, nullptr);
    EXPECT_EQ(knolt.vccs[igmp].ipbridge, 0u);
    EXPECT_EQ(knolt_ptype_use(KNOLT_PTYPE_ETHER), 0);
    EXPECT_EQ(bridge_events().size(), 1u);
  }
  EXPECT_EQ(ioctl(KNOLT_IOC_IPBRIDGE_UNSETUP, u32(0)), -ESRCH);
}

// LAN frames arriving on another processor while the bridge is set up
// and taken down, its VLAN parameter replaced and freed each time.
class IpBridgeTsan : public VccCmds {};
TEST_F(IpBridgeTsan, FramesWhileTheBridgeComesAndGoes) {
  const u32 nr = wan_slot(wan0(), vp(1, 0, 10));
  const Bytes arp = ether(kBcast, kLanHost, {}, 0x0806, arp_request());
  const uptr cfg = bridgecfg(1, "eth3");
  std::atomic<bool> stop{false};
  // The sender's own list is not shared with the other thread.
  std::atomic<int> sent{0};
  std::thread lan([&] {
    while (!stop) {
      rx(eth3(), arp);
      sent++;
    }
  });
  // The frames are running before the first set-up.
  while (sent.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(bridge_setup(nr, 0, cfg), 0);
    ASSERT_EQ(ioctl(KNOLT_IOC_IPBRIDGE_UNSETUP, u32(0)), 0);
  }
  stop = true;
  lan.join();
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(knolt_ptype_use(KNOLT_PTYPE_ETHER), 0);
  rcu_barrier();
}

// Broadcast ARP frames reach the QoS bridge hook of their slot while the
// line comes and goes: sync loss clears the hook under the frames' feet,
// and a dispatch that already tested it must not call a cleared word.
class QosBridgeTsan : public VccCmds {};
TEST_F(QosBridgeTsan, BroadcastsWhileTheLineComesAndGoes) {
  const u32 nr = wan_slot(wan0());
  ASSERT_EQ(ioctl(KNOLT_IOC_ADD_QOS_BRIDGE, img_.record(48).put16(0, 0).put16(2, u16(nr)).put32(44, 1).addr()), 0);
  const Bytes arp = ether(kBcast, kLanHost, {}, 0x0806, arp_request());
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread wan([&] {
    while (!stop) {
      rx(wan0(), arp);
      sent++;
    }
  });
  while (sent.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(sync(KNOLT_IOC_SYNC_LOST, 0), 0);
    ASSERT_EQ(sync(KNOLT_IOC_SYNC_SHOWTIME, 0), 0);
  }
  stop = true;
  wan.join();
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(platform::skb_live_count(), 0u);
}

// The device notifier looks the slot of a device up (and counts on it)
// while the daemon attaches and detaches that slot: both sides take the
// slot lock.
class SlotNotifierTsan : public VccCmds {};
TEST_F(SlotNotifierTsan, DeviceUpAndDownWhileTheSlotIsAttachedAndDetached) {
  ASSERT_EQ(alloc("n"), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> flips{0};
  std::thread link([&] {
    while (!stop) {
      rtnl_lock();
      dev_close(wan0());
      dev_open(wan0());
      rtnl_unlock();
      flips++;
    }
  });
  for (int i = 0; i < 100; ++i) {
    const int seen = flips.load();
    while (flips.load() < seen + 1) std::this_thread::yield();
    ASSERT_EQ(attach_eth(0, wan0()), 0);
    ASSERT_EQ(u32cmd(KNOLT_IOC_VCC_DETACH, 0), 0);
  }
  stop = true;
  link.join();
}

// The global view prints the bridge device's name while that device goes
// away under the bridge: no reference is held on it, so the name is read
// under the bridge's lock, which the device-gone path holds while it
// forgets the device.
TEST_F(IpBridgeTsan, GlobalViewWhileTheBridgeDeviceGoes) {
  const u32 nr = wan_slot(wan0());
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread viewer([&] {
    std::string t;
    while (!stop) {
      EXPECT_EQ(platform::procfs_read("knolt/main/global", &t), 0);
      reads++;
    }
  });
  for (int i = 0; i < 30; ++i) {
    net_device* lan = keeping_netdev("brlan");
    ASSERT_NE(lan, nullptr);
    ASSERT_EQ(bridge_setup(nr, 0, bridgecfg(1, "brlan")), 0);
    const int seen = reads.load();
    while (reads.load() < seen + 2) std::this_thread::yield();
    unregister_netdev(lan);  // the bridge goes down with it
    free_netdev(lan);
    EXPECT_EQ(READ_ONCE(knolt.ipbridge_dev), nullptr);
  }
  stop = true;
  viewer.join();
  rcu_barrier();
}

}  // namespace
