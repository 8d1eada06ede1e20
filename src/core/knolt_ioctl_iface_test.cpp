// The LAN set-up, interface life cycle and connection commands of "knolt" as
// the daemon issues them: records and configuration structs in its user
// memory, the interface layer's calls they make and the results they give.
#include "core/knolt_ioctl_iface.h"
#include "vpn/ipsecassoc_testing.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/schemas/pppcfg.h"
#include "config/schemas/qn4cfg.h"
#include "connection/dslinterface.h"
#include "core/knolt_dev_testing.h"
#include "core/knolt_frames_testing.h"
#include "core/knolt_ioctl_vcc.h"
#include "core/knolt_services.h"
#include "datapipe/datapipe.h"
#include "datapipe/dpstandin_log.h"
#include "lan/igmpcompr.h"
#include "platform/kskbtrace.h"
#include "platform/rcu.h"
#include "platform/time.h"
#include "support/kmod_packettrace.h"
#include "urlfilter/http_filter_int.h"

namespace {

using knolt_testing::Bytes;
using namespace knolt_frames;

const u8 kOwn[6] = {0x02, 0x4b, 0, 0, 2, 2};

// An event queued for the daemon: class, interface number, event number.
struct Ev {
  char cls;
  u8 dev;
  u32 word;
  bool operator==(const Ev&) const = default;
};

class IfaceCmds : public knolt_testing::KnoltDevTest {
 protected:
  void SetUp() override {
    KnoltDevTest::SetUp();
    if (HasFatalFailure()) return;
    wan_ = keeping_netdev("wan0");
    ASSERT_NE(wan_, nullptr);
    // A static interface is connected at showtime; the RIP module tells
    // each connect at error level.
    expect_error_log("ripv2_startup_delay: start");
    dp_standin_log_clear();
  }
  void TearDown() override {
    files_.close_all();  // the daemon's teardown frees what the test made
    if (wan_) {
      unregister_netdev(wan_);
      free_netdev(wan_);
    }
    KnoltDevTest::TearDown();
  }

  // The configuration structs of a creation, in the daemon's memory.
  uptr dslcfg(const char* name, u32 encap = DSLENCAP_RBE) {
    return img_.record(460).put32(4, 1).ptr(16, img_.text(name)).put32(40, encap).addr();
  }
  uptr lancfg(std::vector<std::pair<const char*, u32>> recs) {
    uptr next{0};
    for (auto it = recs.rbegin(); it != recs.rend(); ++it)
      next = img_.record(80).ptr(0, next).ptr(4, img_.text(it->first)).put32(12, it->second).addr();
    return next;
  }
  uptr srvcfg() { return img_.record(116).addr(); }
  uptr create_rec(u32 nr, uptr dsl, uptr lan, uptr srv, uptr ppp = uptr{0}, u32 flags = 0) {
    return img_.record(44)
        .put32(0, nr)
        .ptr(4, dsl)
        .bytes(8, kPeer, 6)
        .bytes(14, kOwn, 6)
        .ptr(20, lan)
        .ptr(24, srv)
        .ptr(28, ppp)
        .put32(36, 0)
        .put32(40, flags)
        .addr();
  }
  long create(u32 nr, const char* name = "internet", u32 flags = 0) {
    return ioctl(KNOLT_IOC_IFACE_CREATE, create_rec(nr, dslcfg(name), lancfg({{"lan0", 0}}), srvcfg(), {}, flags));
  }
  long setup(uptr lan) { return ioctl(KNOLT_IOC_SETUP, img_.record(8).ptr(0, lan).ptr(4, srvcfg()).addr()); }
  long rec8(u32 cmd, u32 a, u32 b) { return ioctl(cmd, img_.record(8).put32(0, a).put32(4, b).addr()); }
  long rec12(u32 cmd, u32 a, u32 b, u32 c) {
    return ioctl(cmd, img_.record(12).put32(0, a).put32(4, b).put32(8, c).addr());
  }
  // A slot on wan0 in sync group 0, in showtime.
  u32 slot() {
    long nr = ioctl(KNOLT_IOC_VCC_ALLOC, img_.record(28).text(0, 16, "wan").put32(16, DSLENCAP_RBE).addr());
    EXPECT_GE(nr, 0);
    uptr r = img_.record(44).put32(0, u32(nr)).put32(4, u32(wan_->ifindex)).put32(8, DSLENCAP_RBE).addr();
    EXPECT_EQ(ioctl(KNOLT_IOC_VCC_ATTACH_ETHDEV, r), 0);
    EXPECT_EQ(ioctl(KNOLT_IOC_SYNC_SHOWTIME, img_.record(16).put32(0, 0).put32(4, 1).addr()), 0);
    return u32(nr);
  }
  // LAN device lan0, interface 0 on a slot, set-up finished.
  void full_interface() {
    ASSERT_EQ(setup(lancfg({{"lan0", 0x0101A8C0u}})), 0);
    ASSERT_EQ(create(0), 0);
    ASSERT_EQ(rec8(KNOLT_IOC_IFACE_ATTACH_VCC, 0, slot()), 0);
    ASSERT_EQ(ioctl(KNOLT_IOC_FINISH_SETUP, u32(0)), 0);
  }
  // The life-cycle events queued so far: created (1), attached (2), encap
  // update (3), detached (4).
  std::vector<Ev> d_events() {
    std::vector<Ev> out;
    for (const Bytes& e : events()) {
      if (e[KMODCMD_OFF_CODE] != 'D') continue;
      const u32 code = get_be32(&e[KMODCMD_HDRLEN + 1]);
      if (code >= 1 && code <= 4) out.push_back({'D', e[KMODCMD_OFF_DEV], code});
    }
    return out;
  }

  net_device* wan_ = nullptr;
};

// Every value row on an interface number: out of range, an empty slot,
// and an interface just created (no slot, no pipe yet), with the call it
// makes.
TEST_F(IfaceCmds, ValueRowsCheckTheInterface) {
  ASSERT_EQ(create(2), 0);
  struct {
    u32 cmd;
    long at16, empty, created;
    const char* op;  // the stand-in's logged call, with its arguments
    const char* args;
  } const rows[] = {
      {KNOLT_IOC_CONNECT, -ESRCH, -ESRCH, 5, nullptr, nullptr},  // no showtime yet
      {KNOLT_IOC_DISCONNECT, -ESRCH, -ESRCH, 0, nullptr, nullptr},
      {KNOLT_IOC_IS_CONNECTED, -ESRCH, -ESRCH, 0, nullptr, nullptr},
      {KNOLT_IOC_IS_DISCONNECTED, -ESRCH, -ESRCH, 1, nullptr, nullptr},
      {KNOLT_IOC_GET_INACTIVITY, -ESRCH, -ESRCH, 0, nullptr, nullptr},
      {KNOLT_IOC_ROUTING_ON, -ESRCH, -ESRCH, -ESRCH, nullptr, nullptr},  // no routing pipe: refused
      {KNOLT_IOC_ROUTING_OFF, -ESRCH, -ESRCH, -ESRCH, nullptr, nullptr},
      {KNOLT_IOC_ROUTING_OFF_NOFLUSH, -ESRCH, -ESRCH, 65535, nullptr, nullptr},  // no routing pipe: -1
      {KNOLT_IOC_ROUTE_CONTROL_AUTO_ON, -ESRCH, -ESRCH, 0, nullptr, nullptr},
      {KNOLT_IOC_ROUTE_CONTROL_AUTO_OFF, -ESRCH, -ESRCH, 0, nullptr, nullptr},
      {KNOLT_IOC_ONDEMAND_OFF, -ESRCH, -ESRCH, 0, nullptr, nullptr},
      {KNOLT_IOC_ONDEMAND_ON, -ESRCH, -ESRCH, 0, nullptr, nullptr},
      {KNOLT_IOC_DHCP_INFORM, -ESRCH, -ESRCH, 0, nullptr, nullptr},
      {KNOLT_IOC_DHCP_INFORM_ABORT, -ESRCH, -ESRCH, 0, nullptr, nullptr},
      {KNOLT_IOC_DISABLE, -ESRCH, -ESRCH, 0, nullptr, nullptr},
      {KNOLT_IOC_ENABLE_DHCP, -ESRCH, -ESRCH, 0, nullptr, nullptr},
      {KNOLT_IOC_IFACE_DETACH_VCC, -EINVAL, 0, 0, nullptr, nullptr},
      {KNOLT_IOC_FINISH_SETUP, -ERANGE, -ESRCH, -ENOMEM, nullptr, nullptr},  // no pipe
      {KNOLT_IOC_IFACE_DESTROY, -ESRCH, -ESRCH, 0, nullptr, nullptr},  // last: the interface goes
  };
  for (const auto& r : rows) {
    const knolt_cmd* row = knolt_cmd_find(r.cmd);
    ASSERT_NE(row, nullptr);
    SCOPED_TRACE(row->name);
    EXPECT_EQ(row->form, KNOLT_ARG_VALUE);
    EXPECT_EQ(ioctl(r.cmd, u32(16)), r.at16);
    EXPECT_EQ(ioctl(r.cmd, u32(3)), r.empty);
    dp_standin_log_clear();
    EXPECT_EQ(ioctl(r.cmd, u32(2)), r.created);
    if (r.op) {
      EXPECT_EQ(logged(r.op), std::vector<std::string>{r.args});
    }
    if (r.cmd == KNOLT_IOC_DISABLE) {
      EXPECT_EQ(dslglob.ifaces[2]->enabled, 0u);
    }
    if (r.cmd == KNOLT_IOC_ROUTE_CONTROL_AUTO_ON || r.cmd == KNOLT_IOC_ROUTE_CONTROL_AUTO_OFF) {
      EXPECT_EQ(dslglob.ifaces[2]->route_control_automatic, u32(r.cmd == KNOLT_IOC_ROUTE_CONTROL_AUTO_ON));
    }
    // Without a pipe the configuration keeps the flag all the same.
    if (r.cmd == KNOLT_IOC_ONDEMAND_OFF || r.cmd == KNOLT_IOC_ONDEMAND_ON) {
      EXPECT_EQ(dslglob.ifaces[2]->config->disable_ondemand, s32(r.cmd == KNOLT_IOC_ONDEMAND_OFF));
    }
  }
  EXPECT_EQ(dslglob.ifaces[2], nullptr);
  EXPECT_EQ(knolt.dslifacecfg[2], nullptr) << "the kept configuration goes with the interface";
  EXPECT_EQ(knolt.srvcfg[2], nullptr);
}

// Creation: the number and an existing interface give -EEXIST, a missing
// required configuration -EINVAL; a created interface keeps the copies and
// its flags, and the daemon hears of it.
TEST_F(IfaceCmds, CreateChecksItsRecord) {
  const uptr dsl = dslcfg("internet"), lan = lancfg({{"lan0", 0}}), srv = srvcfg();
  struct {
    const char* what;
    uptr rec;
    long want;
  } const cases[] = {
      {"number 16", create_rec(16, dsl, lan, srv), -EEXIST},
      {"no interface configuration", create_rec(1, uptr{0}, lan, srv), -EINVAL},
      {"no LAN record", create_rec(1, dsl, uptr{0}, srv), -EINVAL},
      {"no server configuration", create_rec(1, dsl, lan, uptr{0}), -EINVAL},
      {"created", create_rec(1, dsl, lan, srv, uptr{0}, 0x3), 0},
      {"existing", create_rec(1, dsl, lan, srv), -EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ioctl(KNOLT_IOC_IFACE_CREATE, c.rec), c.want);
    EXPECT_EQ(knolt.dslifacecfg[1] != nullptr, dslglob.ifaces[1] != nullptr);
  }
  dslinterface* i = dslglob.ifaces[1];
  ASSERT_NE(i, nullptr);
  EXPECT_STREQ(i->name, "internet");
  EXPECT_EQ(i->daemonflags, 0x3u);
  EXPECT_EQ(i->config, knolt.dslifacecfg[1]);
  EXPECT_EQ(i->srvcfg, knolt.srvcfg[1]);
  EXPECT_EQ(i->ifcfg, nullptr) << "the LAN record's copy is gone";
  EXPECT_STREQ(i->netiface_name, "lan0");
  EXPECT_EQ(knolt.pppcfg[1], nullptr);
  EXPECT_EQ(d_events(), (std::vector<Ev>{{'D', 1, 1}}));
}

// A creation that runs out of memory at any of its allocations leaves the
// slot empty and keeps nothing.
TEST_F(IfaceCmds, CreateWithoutMemoryKeepsNothing) {
  expect_error_log("malloc(");
  // What a first creation makes once for good (debug handles) is not the
  // command's to release.
  ASSERT_EQ(create(4), 0);
  ASSERT_EQ(ioctl(KNOLT_IOC_IFACE_DESTROY, u32(4)), 0);
  const uptr ppp = img_.record(400).addr();
  const uptr rec = create_rec(4, dslcfg("voip"), lancfg({{"lan0", 0}}), srvcfg(), ppp);
  for (u64 n = 1;; n++) {
    SCOPED_TRACE(n);
    const u64 serial = platform::alloc_serial();
    platform::alloc_fail_nth(n);
    const long r = ioctl(KNOLT_IOC_IFACE_CREATE, rec);
    platform::alloc_fail_nth(0);
    if (r == 0) break;
    EXPECT_TRUE(r == -ENOMEM || r == -EFAULT) << r;
    EXPECT_EQ(dslglob.ifaces[4], nullptr);
    EXPECT_EQ(knolt.pppcfg[4], nullptr);
    EXPECT_EQ(knolt.dslifacecfg[4], nullptr);
    EXPECT_EQ(platform::alloc_live_count_since(serial), 0u) << platform::alloc_report_since(serial);
    ASSERT_LT(n, 200u);
  }
  EXPECT_NE(knolt.pppcfg[4], nullptr);
}

// Binding: the interface number's range and slot, the VCC number's range
// and slot; a bound interface of a group in sync gets showtime.
TEST_F(IfaceCmds, AttachVccChecks) {
  ASSERT_EQ(setup(lancfg({{"lan0", 0}})), 0);
  ASSERT_EQ(create(0), 0);
  const u32 vcc = slot();
  (void)events();
  struct {
    const char* what;
    s32 iface, vcc;
    long want;
  } const cases[] = {
      {"interface 16", 16, s32(vcc), -EINVAL},
      {"interface -2", -2, s32(vcc), -EINVAL},
      {"empty slot", 3, s32(vcc), -ESRCH},
      {"VCC 16", 0, 16, -EINVAL},
      {"free VCC slot", 0, 9, -ESRCH},
      {"none: the attach's own answer for an Ethernet interface", 0, -1, -EINVAL},
      {"bound", 0, s32(vcc), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rec8(KNOLT_IOC_IFACE_ATTACH_VCC, u32(c.iface), u32(c.vcc)), c.want);
  }
  dslinterface* i = dslglob.ifaces[0];
  EXPECT_EQ(i->vcc, &knolt.vccs[vcc]);
  EXPECT_NE(i->pipe, nullptr);
  EXPECT_TRUE(dsliface_test_flag(i, DSLIFACE_F_SHOWTIME)) << "the slot's group is in sync";
  EXPECT_EQ(d_events(), (std::vector<Ev>{{'D', 0, 2}, {'D', 0, 3}}));
  // A group out of sync gives no showtime.
  ASSERT_EQ(create(1), 0);
  ASSERT_EQ(ioctl(KNOLT_IOC_SYNC_LOST, img_.record(16).addr()), 0);
  ASSERT_EQ(rec8(KNOLT_IOC_IFACE_ATTACH_VCC, 1, vcc), 0);
  EXPECT_FALSE(dsliface_test_flag(dslglob.ifaces[1], DSLIFACE_F_SHOWTIME));
}

// A whole interface: set-up finished, connect refused while blocked, the
// per-family commands, and destruction that unbinds first.
TEST_F(IfaceCmds, ConnectionOfAFinishedInterface) {
  // The interface has no IPv6 side: the layer's routing switch still asks
  // the IPv6 routing module, which does not know it.
  expect_error_log("datapipe-lan0: internet not found");
  full_interface();
  dslinterface* i = dslglob.ifaces[0];
  EXPECT_TRUE(dsliface_test_flag(i, DSLIFACE_F_ATTACHED));
  EXPECT_EQ(ioctl(KNOLT_IOC_CONNECT, u32(0)), 0);
  EXPECT_EQ(rec8(KNOLT_IOC_SET_CONNECT_BLOCK, 0, 1), 0);
  EXPECT_EQ(ioctl(KNOLT_IOC_CONNECT, u32(0)), 17);
  EXPECT_EQ(rec8(KNOLT_IOC_SET_CONNECT_BLOCK, 0, 0), 0);
  EXPECT_EQ(ioctl(KNOLT_IOC_ROUTING_OFF, u32(0)), 0);
  EXPECT_EQ(i->route_enabled_ipv4, 0u);
  EXPECT_EQ(ioctl(KNOLT_IOC_ROUTING_ON, u32(0)), 0);
  EXPECT_EQ(i->route_enabled_ipv4, 1u);
  EXPECT_EQ(ioctl(KNOLT_IOC_ROUTING_OFF_NOFLUSH, u32(0)), 0);

  // The family's chain afterwards (the static IPv4 side is up since
  // showtime; the interface's IPv6 mode is off: nothing starts).
  struct {
    u32 version, action;
    long want;
    int status;  // -1: not looked at
  } const families[] = {
      {0, 0, 0, DP_CONN_CONNECTED},  {0, 1, 0, DP_CONN_DISCONNECTED}, {0, 0, 0, DP_CONN_CONNECTED},
      {1, 0, 0, DP_CONN_DISCONNECTED}, {1, 1, 0, DP_CONN_DISCONNECTED}, {2, 0, -EINVAL, -1},
      {0, 2, -EINVAL, -1},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(::testing::Message() << f.version << "/" << f.action);
    dp_standin_log_clear();
    EXPECT_EQ(rec12(KNOLT_IOC_CONNECT_IPVERSION, 0, f.version, f.action), f.want);
    if (f.status >= 0) {
      dpmodchain* ch = f.version ? &i->pipe->ipv6chain : &i->pipe->ipv4chain;
      EXPECT_EQ(dpmodchain_get_connstatus(ch), u32(f.status));
    }
  }
  EXPECT_EQ(rec12(KNOLT_IOC_CONNECT_IPVERSION, u32(-1), 0, 0), -ESRCH);

  dp_standin_log_clear();
  EXPECT_EQ(rec8(KNOLT_IOC_SET_ENABLE, 0, 2), 0);
  EXPECT_EQ(i->enabled_ipv4 * 10 + i->enabled_ipv6, 1u);
  // As while connected, the interface is an accelerator node; its sessions go.
  const tez_pa_node_param param{1500, 1500, {}};
  ASSERT_EQ(tez_pa_dev_node_register(&i->pa_dev, "node0", &param, 0), 0);
  EXPECT_EQ(ioctl(KNOLT_IOC_FLUSH_SESSIONS, img_.record(4).put32(0, 0).addr()), 0);
  EXPECT_EQ(platform::tez_pa::find_port("node0")->flushes, 1u);
  EXPECT_EQ(ioctl(KNOLT_IOC_FLUSH_SESSIONS, img_.record(4).put32(0, 16).addr()), -ESRCH);

  const knolt_vcc* vcc = i->vcc;
  (void)events();
  ASSERT_EQ(ioctl(KNOLT_IOC_IFACE_DESTROY, u32(0)), 0);
  EXPECT_EQ(dslglob.ifaces[0], nullptr);
  EXPECT_EQ(vcc->receivers, nullptr);
  EXPECT_EQ(d_events(), (std::vector<Ev>{{'D', 0, 4}})) << "detached before it went";
  EXPECT_EQ(knolt.srvcfg[0], nullptr);
}

// The fixed number check: a connect-block number of 16 or more would write
// past the table; it is refused and writes nothing.
TEST_F(IfaceCmds, ConnectBlockNumberIsBounded) {
  const Bytes before = knolt_testing::core_state();
  EXPECT_EQ(rec8(KNOLT_IOC_SET_CONNECT_BLOCK, 16, 7), -EINVAL);
  EXPECT_EQ(rec8(KNOLT_IOC_SET_CONNECT_BLOCK, 0xFFFFFFFFu, 7), -EINVAL);
  EXPECT_TRUE(knolt_testing::core_state() == before);
  EXPECT_EQ(rec8(KNOLT_IOC_SET_CONNECT_BLOCK, 15, 7), 0);
  EXPECT_EQ(knolt.connect_block[15], 7);
  // The value outlives the daemon's interfaces.
  reopen();
  EXPECT_EQ(knolt.connect_block[15], 7);
  knolt.connect_block[15] = 0;
}

// Showtime and sync loss of one interface; sync loss of the IPsec
// interface ends the IPsec associations.
TEST_F(IfaceCmds, ShowtimeOfOneInterface) {
  ASSERT_EQ(create(0), 0);
  ASSERT_EQ(create(5, "tez-ipsec"), 0);
  dslglob.special[DSLIFACE_SPECIAL_IPSEC] = 5;
  EXPECT_EQ(rec12(KNOLT_IOC_IFACE_SHOWTIME, 16, 1, 1), -ESRCH);
  EXPECT_EQ(rec12(KNOLT_IOC_IFACE_SHOWTIME, u32(-1), 1, 1), -ESRCH);
  ASSERT_EQ(rec12(KNOLT_IOC_IFACE_SHOWTIME, 0, 1, 1), 0);
  EXPECT_TRUE(dsliface_test_flag(dslglob.ifaces[0], DSLIFACE_F_SHOWTIME));
  EXPECT_EQ(dslglob.ifaces[0]->is_vdsl_sync, 1u);
  // An IPsec and a WireGuard association on the VPN pipe.
  datapipe* vpn = vpn_testing::vpn_pipe();
  ASSERT_NE(vpn_testing::add_assoc(vpn, "v1", 1), nullptr);
  ASSERT_NE(vpn_testing::add_assoc(vpn, "w1", 2), nullptr);
  ASSERT_EQ(ipsecassoc_init("knolt", nullptr), 0);
  ASSERT_NE(ipsecassoc_client(), nullptr);
  dp_standin_log_clear();
  ASSERT_EQ(rec12(KNOLT_IOC_IFACE_SHOWTIME, 0, 0, 0), 0);
  EXPECT_FALSE(dsliface_test_flag(dslglob.ifaces[0], DSLIFACE_F_SHOWTIME));
  EXPECT_EQ(vpn_testing::assoc_names(), (std::vector<std::string>{"v1", "w1"}));
  ASSERT_EQ(rec12(KNOLT_IOC_IFACE_SHOWTIME, 5, 0, 0), 0);
  EXPECT_TRUE(vpn_testing::assoc_names().empty()) << "the layer ends with them";
  EXPECT_EQ(ipsecassoc_client(), nullptr) << "and its IKE API client";
  ipsecassoc_destroy_all();
  dp_destroy(vpn);
  dslglob.special[DSLIFACE_SPECIAL_IPSEC] = 0;
}

// The daemon gone: its interfaces take the VPN pipe's modules with them,
// so the associations bound to them end first (the VPN daemon may hold its
// device on and close it later).
TEST_F(IfaceCmds, DaemonGoneEndsTheAssociations) {
  ASSERT_EQ(create(5, "tez-ipsec"), 0);
  datapipe* vpn = vpn_testing::vpn_pipe();
  dslglob.ifaces[5]->pipe = vpn;
  ASSERT_NE(vpn_testing::add_assoc(vpn, "v1", 1), nullptr);
  reopen();
  EXPECT_TRUE(vpn_testing::assoc_names().empty());
  ipsecassoc_destroy_all();
}

// The LAN-facing devices: one per named record, with its IGMP proxy and
// trace handle; a second set-up, or a name twice, removes them all.
TEST_F(IfaceCmds, SetupMakesTheLanDevicesOnce) {
  struct {
    const char* what;
    std::vector<std::pair<const char*, u32>> recs;
    long want;
  } const cases[] = {
      {"two devices and an unnamed record", {{"lan0", 0x0101A8C0u}, {"", 0}, {"guest0", 0}}, 0},
      {"second set-up", {{"lan0", 0}}, -EEXIST},
      {"a name twice", {{"lan1", 0}, {"lan1", 0}}, -EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(setup(lancfg(c.recs)), c.want);
    EXPECT_EQ(knolt.net_attached, c.want ? 0 : 1);
    for (const char* n : {"lan0", "guest0", "lan1"}) {
      const bool made = !c.want && strcmp(n, "lan1") != 0;
      EXPECT_EQ(__dev_get_by_name(&init_net, n) != nullptr, made) << n;
    }
  }
  ASSERT_EQ(setup(lancfg({{"lan0", 0x0101A8C0u}, {"guest0", 0}})), 0);
  const netiface& rec = dslglob.netifaces[1];
  ASSERT_NE(rec.dev, nullptr);
  EXPECT_EQ(rec.dev->needed_headroom, KNOLT_LAN_EXTRA_ROOM);
  EXPECT_EQ(rec.rx_napi, 1);
  EXPECT_EQ(rec.tx_napi, 1);
  ASSERT_NE(dslglob.netifaces[0].igmp, nullptr);
  EXPECT_EQ(dslglob.netifaces[0].igmp->ownaddr, cpu_to_be32(0x0101A8C0u));
  EXPECT_EQ(dslglob.netifaces[0].igmp->mtu, u32(KNOLT_LAN_IGMP_MTU));
  ASSERT_NE(rec.trace, nullptr);
  EXPECT_STREQ(rec.trace->name, "netiface.guest0");
  EXPECT_STREQ(rec.trace->ifname, "traceN1");
  EXPECT_EQ(rec.trace->pcapencap, KMOD_PCAP_LINKTYPE_RAW);
  kmod_packettrace_info info;
  ASSERT_EQ(kmod_packettrace_get_info(KMOD_PACKETTRACE_ROUTER, &info), 0);
  EXPECT_STREQ(info.name, "dsl");
  EXPECT_EQ(info.type, u32(kmod_packettrace_type_router));
  reopen();
  EXPECT_EQ(__dev_get_by_name(&init_net, "lan0"), nullptr);
  EXPECT_EQ(knolt.net_attached, 0);
}

// A set-up that runs out of memory at any of its allocations removes what
// it made: no device, no record's pipe, proxy or trace handle stays.
TEST_F(IfaceCmds, SetupWithoutMemoryLeavesNoDevice) {
  expect_error_log("malloc(");
  expect_error_log("failed");
  const uptr rec = img_.record(8).ptr(0, lancfg({{"lan0", 0}, {"guest0", 0}})).ptr(4, srvcfg()).addr();
  ASSERT_EQ(ioctl(KNOLT_IOC_SETUP, rec), 0);  // what a first set-up makes once for good
  reopen();
  for (u64 n = 1;; n++) {
    SCOPED_TRACE(n);
    const u64 serial = platform::alloc_serial(), failed = platform::alloc_failed_count();
    platform::alloc_fail_nth(n);
    const long r = ioctl(KNOLT_IOC_SETUP, rec);
    platform::alloc_fail_nth(0);
    const bool hit = platform::alloc_failed_count() != failed;
    if (r == 0) {
      // A trace handle it could not have leaves its device untraced.
      reopen();
      if (!hit) break;
      continue;
    }
    EXPECT_TRUE(r == -ENOMEM || r == -EFAULT) << r;
    EXPECT_EQ(knolt.net_attached, 0);
    for (const netiface& n : dslglob.netifaces) {
      EXPECT_EQ(n.dev, nullptr);
      EXPECT_EQ(n.pipe, nullptr);
      EXPECT_EQ(n.igmp, nullptr);
      EXPECT_EQ(n.trace, nullptr);
    }
    EXPECT_EQ(__dev_get_by_name(&init_net, "lan0"), nullptr);
    EXPECT_EQ(platform::alloc_live_count_since(serial), 0u) << platform::alloc_report_since(serial);
    ASSERT_LT(n, 400u);
  }
}

// The kept IGMP parameters reach the new proxies.
TEST_F(IfaceCmds, SetupGivesTheKeptIgmpParameters) {
  knolt.igmp_upstream_version = 2;
  knolt.igmp_upstream_robustness = 4;
  knolt.igmp_upstream_query_interval = 60;
  ASSERT_EQ(setup(lancfg({{"lan0", 0}})), 0);
  const igmpcompr* g = dslglob.netifaces[0].igmp;
  EXPECT_EQ(g->version, 2);
  EXPECT_EQ(g->robustness, 4u);
  EXPECT_EQ(g->query_interval, 60u);
  knolt.igmp_upstream_version = knolt.igmp_upstream_robustness = knolt.igmp_upstream_query_interval = 0;
}

// Reset tears the daemon's state down at once and keeps the device closed
// to a new daemon until this one has closed it.
TEST_F(IfaceCmds, ResetKeepsTheDeviceBusy) {
  full_interface();
  ASSERT_EQ(ioctl(KNOLT_IOC_RESET, u32(0)), 0);
  EXPECT_EQ(dslglob.ifaces[0], nullptr);
  EXPECT_EQ(knolt.vccs[0].kind, u32(KNOLT_VCC_KIND_FREE));
  EXPECT_EQ(__dev_get_by_name(&init_net, "lan0"), nullptr);
  platform::devfile* f = nullptr;
  EXPECT_EQ(platform::dev_open("knolt", 0, O_RDWR, &f, img_.space()), -EBUSY);
  reopen();
  EXPECT_EQ(knolt_noforward(), 0);
}

// The accelerator nodes go, then the command gives the accelerator a
// second; without a node to unregister it does not wait.
TEST_F(IfaceCmds, DeletePaNodes) {
  struct {
    bool with_iface;
    bool with_node;
    u64 waited_ms;
  } const cases[] = {{false, false, 0}, {true, false, 0}, {true, true, KNOLT_PA_NODES_SLEEP_MS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.with_iface << c.with_node);
    if (c.with_iface) {
      ASSERT_EQ(create(3), 0);
    }
    if (c.with_node) {
      // As a connected interface is.
      const tez_pa_node_param param{1500, 1500, {}};
      ASSERT_EQ(tez_pa_dev_node_register(&dslglob.ifaces[3]->pa_dev, "node3", &param, 0), 0);
    }
    dp_standin_log_clear();
    const u64 t0 = ktime_get_ns() / 1000000;
    ASSERT_EQ(ioctl(KNOLT_IOC_DELETE_PA_NODES, u32(0)), 0);
    const u64 waited = ktime_get_ns() / 1000000 - t0;
    EXPECT_GE(waited, c.waited_ms);
    EXPECT_LT(waited, c.waited_ms + 100);
    EXPECT_FALSE(platform::tez_pa::find_port("node3").has_value());
    EXPECT_EQ(knolt_noforward(), 1);
    reopen();
  }
}

// The URL filter's local proxy address, kept before the IPv6 Internet
// interface exists, reaches its pipe once it has one.
TEST_F(IfaceCmds, LocalProxyReachesTheNewPipe) {
  const u8 proxy[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
  memcpy(knolt.local_proxy_ipv6, proxy, 16);
  dslglob.special[DSLIFACE_SPECIAL_IPV6] = 0;
  ASSERT_EQ(setup(lancfg({{"lan0", 0}})), 0);
  ASSERT_EQ(create(0), 0);
  ASSERT_EQ(create(1), 0);
  const u32 vcc = slot();
  const u8 zero[16] = {};
  memset(g_local_proxy_ipv6, 0, 16);  // the URL filter's copy
  ASSERT_EQ(rec8(KNOLT_IOC_IFACE_ATTACH_VCC, 1, vcc), 0);
  EXPECT_EQ(memcmp(g_local_proxy_ipv6, zero, 16), 0) << "not the IPv6 Internet interface";
  ASSERT_EQ(rec8(KNOLT_IOC_IFACE_ATTACH_VCC, 0, vcc), 0);
  EXPECT_EQ(memcmp(g_local_proxy_ipv6, proxy, 16), 0);
  memset(g_local_proxy_ipv6, 0, 16);
  memset(knolt.local_proxy_ipv6, 0, 16);
}

// Every row: short, unmapped and faulting records give -EFAULT and change
// nothing; a signal while waiting for the mutex changes nothing.
TEST_F(IfaceCmds, BadRecordsChangeNothing) {
  ASSERT_EQ(create(1), 0);
  const uptr dsl = dslcfg("voip"), lan = lancfg({{"lan0", 0}}), srv = srvcfg(), ppp = img_.record(400).addr();
  struct {
    u32 cmd;
    std::function<void(uptr)> good;
  } const rows[] = {
      {KNOLT_IOC_SETUP, [&](uptr at) { img_.ptr_at(at, lan); img_.ptr_at(at + 4, srv); }},
      {KNOLT_IOC_RESET, {}},
      {KNOLT_IOC_IFACE_CREATE, [&](uptr at) {
         img_.u32_at(at, 2);
         img_.ptr_at(at + 4, dsl);
         img_.ptr_at(at + 20, lan);
         img_.ptr_at(at + 24, srv);
         img_.ptr_at(at + 28, ppp);
       }},
      {KNOLT_IOC_IFACE_ATTACH_VCC, [&](uptr at) { img_.u32_at(at, 1); img_.u32_at(at + 4, u32(-1)); }},
      {KNOLT_IOC_IFACE_DETACH_VCC, {}},
      {KNOLT_IOC_IFACE_DESTROY, {}},
      {KNOLT_IOC_CONNECT, {}},
      {KNOLT_IOC_DISCONNECT, {}},
      {KNOLT_IOC_IS_CONNECTED, {}},
      {KNOLT_IOC_IS_DISCONNECTED, {}},
      {KNOLT_IOC_CONNECT_IPVERSION, [&](uptr at) { img_.u32_at(at, 1); }},
      {KNOLT_IOC_SET_CONNECT_BLOCK, [&](uptr at) { img_.u32_at(at, 1); img_.u32_at(at + 4, 1); }},
      {KNOLT_IOC_GET_INACTIVITY, {}},
      {KNOLT_IOC_ROUTING_ON, {}},
      {KNOLT_IOC_ROUTING_OFF, {}},
      {KNOLT_IOC_ROUTING_OFF_NOFLUSH, {}},
      {KNOLT_IOC_ROUTE_CONTROL_AUTO_ON, {}},
      {KNOLT_IOC_ROUTE_CONTROL_AUTO_OFF, {}},
      {KNOLT_IOC_FINISH_SETUP, {}},
      {KNOLT_IOC_DELETE_PA_NODES, {}},
      {KNOLT_IOC_ONDEMAND_OFF, {}},
      {KNOLT_IOC_ONDEMAND_ON, {}},
      {KNOLT_IOC_DHCP_INFORM, {}},
      {KNOLT_IOC_DHCP_INFORM_ABORT, {}},
      {KNOLT_IOC_SET_ENABLE, [&](uptr at) { img_.u32_at(at, 1); }},
      {KNOLT_IOC_DISABLE, {}},
      {KNOLT_IOC_IFACE_SHOWTIME, [&](uptr at) { img_.u32_at(at, 1); img_.u32_at(at + 4, 1); }},
      {KNOLT_IOC_FLUSH_SESSIONS, [&](uptr at) { img_.u32_at(at, 1); }},
      {KNOLT_IOC_ENABLE_DHCP, {}},
  };
  ASSERT_EQ(std::size(rows), knolt_iface_ncmds);
  for (const auto& r : rows) {
    check_bad_records(knolt_cmd_find(r.cmd), r.good);
    // What the good record made (a second interface, LAN devices) goes
    // with the daemon's state; interface 1 comes back for the next row.
    reopen();
    ASSERT_EQ(create(1), 0);
  }
}

// While the daemon destroys its interfaces, frames reach them through
// their slot on one processor and the PCP lookup of mapped addresses walks
// the interface table on another: each interface is unlinked from both and
// their sections have ended before it is freed.
class IfaceCmdsTsan : public IfaceCmds {};

// QoS asking the interfaces for a source address on another thread, as
// its lookups do, until stopped.
std::thread source_lookups(const std::atomic<bool>& stop, std::atomic<int>& looked) {
  return std::thread([&stop, &looked] {
    while (!stop) {
      be32 addr;
      u16 port;
      rcu_read_lock_bh();
      knolt_get_saddr_and_port(17, cpu_to_be32(0xC0A8B202u), 5351, &addr, &port);
      rcu_read_unlock_bh();
      looked++;
    }
  });
}
TEST_F(IfaceCmdsTsan, DestroyDuringTraffic) {
  ASSERT_EQ(setup(lancfg({{"lan0", 0}})), 0);
  const u32 vcc = slot();
  constexpr u32 kIfaces = 8;
  for (u32 i = 0; i < kIfaces; i++) {
    ASSERT_EQ(create(i), 0);
    ASSERT_EQ(rec8(KNOLT_IOC_IFACE_ATTACH_VCC, i, vcc), 0);
  }
  const Bytes frame = ether(kOwn, kPeer, {}, 0x0800, ipv4(0, 1, 0xC0000202u, 32));
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, looked{0};
  std::thread wan([&] {
    while (!stop) {
      receive_on(wan_, frame);
      sent++;
    }
  });
  std::thread pcp = source_lookups(stop, looked);
  while (sent.load() == 0 || looked.load() == 0) std::this_thread::yield();
  for (u32 i = 0; i < kIfaces; i++) {
    const int seen = looked.load();
    while (looked.load() < seen + 2) std::this_thread::yield();
    ASSERT_EQ(ioctl(KNOLT_IOC_IFACE_DESTROY, i), 0);
  }
  stop = true;
  wan.join();
  pcp.join();
  EXPECT_EQ(knolt.vccs[vcc].receivers, nullptr);
  rcu_barrier();
}

// The one-second tick dials the interfaces that wait for a reconnect while
// the daemon connects and disconnects the same interface: the tick's
// reconnect runs as the core's work item under the daemon's lock, never
// beside a command.
TEST_F(IfaceCmdsTsan, ReconnectTickAgainstConnectCommands) {
  expect_error_log("datapipe-lan0: internet not found");
  full_interface();
  std::atomic<bool> stop{false};
  std::thread clock([&] {
    while (!stop) platform::advance(250);
  });
  for (int k = 0; k < 200; k++) {
    ASSERT_EQ(ioctl(k % 2 ? KNOLT_IOC_DISCONNECT : KNOLT_IOC_CONNECT, u32(0)), 0);
    if (k % 8 == 0) {
      // A tick (and with it a reconnect round) between these commands.
      const u32 s = READ_ONCE(knolt.cursecs);
      while (READ_ONCE(knolt.cursecs) < s + 2) std::this_thread::yield();
    }
  }
  stop = true;
  clock.join();
}

// The daemon goes while QoS asks the interfaces for a source address: the
// teardown unlinks every interface, waits for such lookups, then frees.
TEST_F(IfaceCmdsTsan, TeardownDuringLookups) {
  for (int round = 0; round < 10; round++) {
    ASSERT_EQ(setup(lancfg({{"lan0", 0}})), 0);
    for (u32 i = 0; i < 8; i++) ASSERT_EQ(create(i), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> looked{0};
    std::thread pcp = source_lookups(stop, looked);
    while (looked.load() < 2) std::this_thread::yield();
    reopen();
    stop = true;
    pcp.join();
    for (dslinterface* i : dslglob.ifaces) EXPECT_EQ(i, nullptr);
  }
}

}  // namespace
