// "kvpnd" as the VPN daemon uses it: the configuration and what it asks of
// the association layer, endpoints, MTUs, the bridge entries, written
// records and the close.
#include "core/kvpnd.h"

#include <cstring>
#include <string>
#include <vector>

#include "config/schemas/qn4cfg.h"
#include "config/schemas/vpncfg.h"
#include "config/testing/cnf_image.h"
#include "connection/dsliface.h"
#include "connection/dslinterface.h"
#include "core/knolt.h"
#include "core/knolt_iface_testing.h"
#include "core/knolt_ipsecbridge.h"
#include "core/knolt_services.h"
#include "datapipe/datapipe.h"
#include "datapipe/dpstandin_log.h"
#include "platform/errno.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/testing/device_files.h"
#include "platform/testing/module_test.h"
#include "platform/tez_pa.h"
#include "vpn/ipsecassoc.h"
#include "vpn/ipsecassoc_testing.h"
#include "vpn/vpn_ops.h"

namespace {

using Bytes = std::vector<u8>;

// Drives the device as the daemon would, with interfaces built in ifaces_ and user records in ci_.
// The device is opened non-blocking, so that reading it until it is empty ends instead of waiting
// for the next record.
class Kvpnd : public platform::testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // Stops here when the module did not load, since the device would not exist.
    if (HasFatalFailure()) return;
    dp_standin_log_clear();
    f_ = files_.open("kvpnd", 0, O_RDWR | O_NONBLOCK);
  }
  void TearDown() override {
    // The order matters: closing the device ends the client and drops the associations, the
    // remaining ones are destroyed next, and only then do the pipes they are bound to go.
    files_.close_all();
    ipsecassoc_destroy_all();
    // The range check picks out the interfaces made from ifaces_; other entries and empty slots
    // are left alone.
    for (u32 n = 0; n < DSLIFACE_MAX; n++)
      if (dslinterface* i = dslglob.ifaces[n]; i >= ifaces_ && i < ifaces_ + DSLIFACE_MAX) {
        dp_destroy(i->pipe);
        dslglob.ifaces[n] = nullptr;
      }
    // These globals are changed by single tests and would otherwise carry over into the next one.
    for (u32& s : dslglob.special) s = 0;
    ipsecglob.outer_pipe = nullptr;
    ipsecglob.outer_tag = 0;
    ipsecassoc_set_killswitch(0, 0, 0);
    dp_standin_log_clear();
    ModuleTest::TearDown();
  }
  // The VPN pipes carry the instance their associations bind to.
  dslinterface* make_iface(u32 nr, const char* name, bool internet = true) {
    // The name decides which module the pipe gets: "ipxfrm_inner" for "tez-ipsec", "wireguard" for
    // "tez-wg", none in particular for other names. Tests that add associations therefore have to
    // use those two names.
    dslinterface* i =
        !strcmp(name, "tez-ipsec") ? knolt_testing::make_pipe_iface(&ifaces_[nr], nr, internet, 0, {"ipxfrm_inner"})
        : !strcmp(name, "tez-wg")  ? knolt_testing::make_pipe_iface(&ifaces_[nr], nr, internet, 0, {"wireguard"})
                                   : knolt_testing::make_pipe_iface(&ifaces_[nr], nr, internet);
    snprintf(i->name, sizeof i->name, "%s", name);
    return i;
  }
  long ioctl(u32 cmd, u32 arg) { return platform::dev_ioctl(f_, cmd, arg); }
  long ioctl(u32 cmd, uptr arg) { return ioctl(cmd, arg.addr); }
  // The stand-in calls in order, "op args".
  static std::vector<std::string> calls() {
    std::vector<std::string> v;
    dp_standin_call c;
    for (unsigned k = 0; dp_standin_log_get(k, &c); k++) v.push_back(std::string(c.op) + " " + c.args);
    return v;
  }
  // Connections of the given types.
  uptr conns(std::vector<u32> types, u32 enabled = 1) {
    // Names follow the position in the list, so types {4, 1, 0} give c0 as WireGuard, c1 as IPsec
    // and c2 as neither. An empty list gives a null pointer, not an empty record.
    const cnf_struct_desc* C = VPNCFG_vpnconnection_struct;
    std::vector<uptr> v = ci_.chain(C, unsigned(types.size()));
    for (size_t k = 0; k < v.size(); k++) {
      ci_.set(C, v[k], "enabled", enabled);
      ci_.set(C, v[k], "conn_type", types[k]);
      ci_.set_text(C, v[k], "name", "c" + std::to_string(k));
    }
    return v.empty() ? UPTR_NULL : v[0];
  }
  long config(uptr g, uptr c, uptr r) {
    // The 12-byte argument of the configuration command: addresses of the global record at 0, the
    // connections at 4 and the access rules at 8.
    return ioctl(KVPND_IOC_CONFIG, ci_.image().record(12).ptr(0, g).ptr(4, c).ptr(8, r).addr());
  }
  uptr hole() {
    // An address that was mapped a moment ago and no longer is, so copying from it or to it
    // faults.
    u32 base = ci_.space()->map_anywhere(16);
    ci_.space()->unmap(base);
    return uptr{base};
  }
  // The 'I' events queued: number and name.
  std::vector<std::pair<long, std::string>> ievents() { return ievents(records()); }
  // Works on records already read. Reading empties the queue, so a test that wants both the 'I'
  // events and the 'A' elements must drain once and pass the same result to both helpers.
  static std::vector<std::pair<long, std::string>> ievents(const std::vector<Bytes>& recs) {
    std::vector<std::pair<long, std::string>> v;
    for (const Bytes& r : recs)
      if (r.size() > KMODCMD_OFF_CODE && r[KMODCMD_OFF_CODE] == 'I') v.push_back(vpn_testing::ievent(r));
    return v;
  }
  // The elements of the 'A' records (read position 0 in each).
  static std::vector<Bytes> aelements(const std::vector<Bytes>& recs) {
    std::vector<Bytes> v;
    for (const Bytes& r : recs) {
      // The header is cut off, which leaves the element bytes that the expected values list.
      if (r.size() < KMODCMD_HDRLEN || r[KMODCMD_OFF_CODE] != 'A') continue;
      EXPECT_EQ(get_be32(&r[KMODCMD_OFF_WORD]), 0u);
      v.emplace_back(r.begin() + KMODCMD_HDRLEN, r.end());
    }
    return v;
  }
  // Register "knolt" (with the user query and user change callbacks), and
  // unregister.
  static inline const Bytes kRegister = {0, 0, 0, 0x03, 0xE8, 1, 0, 6, 'k', 'n', 'o', 'l', 't', 0, 0, 0, 0, 0, 1};
  static inline const Bytes kUnregister = {0, 0, 0, 0x03, 0xE9};
  // Takes everything out of the queue; called for its effect alone, it discards what earlier steps
  // produced.
  std::vector<Bytes> records() { return vpn_testing::drain(files_, f_); }

  cnftest::CnfImage ci_;
  // Needs the image of ci_, which must therefore be constructed, and so declared, before it.
  platform::testing::DeviceFiles files_{&ci_.image()};
  platform::devfile* f_ = nullptr;
  dslinterface ifaces_[DSLIFACE_MAX];
};

TEST_F(Kvpnd, ConfigurationAndTheAssociationLayer) {
  // Without the IPv4 Internet interface's pipe: -3, nothing changes.
  EXPECT_EQ(config(UPTR_NULL, conns({1}), UPTR_NULL), -3);
  EXPECT_EQ(kvpnd_connections(), nullptr);
  EXPECT_TRUE(calls().empty());
  make_iface(0, "internet");
  make_iface(1, "tez-ipsec", false);
  make_iface(2, "tez-wg", false);
  struct Case {
    const char* what;
    std::vector<u32> types;
    u32 enabled;
    std::vector<Bytes> want;  // the IKE API client's records
    std::vector<std::string> names;  // the associations built
  } cases[] = {
      {"a disabled connection: nothing built, the client registers and goes", {4}, 0,
       {kRegister, kUnregister}, {}},
      {"three nulls: no client to unregister", {}, 1, {}, {}},
      {"WireGuard only", {4}, 1, {kRegister}, {"c0"}},
      {"IPsec and WireGuard, each on its pipe; registered once", {4, 1, 0}, 1, {}, {"c1", "c0"}},
  };
  // The order of the cases matters, as the client's registration carries over: the WireGuard case
  // leaves it registered, so the last case expects no second registration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every association goes first, each told to the daemon; each built
    // one is told as added.
    vpn_testing::add_assoc(ifaces_[1].pipe, "v1", 1);
    vpn_testing::add_assoc(ifaces_[2].pipe, "w1", 2);
    // Built before the command, while the old names can still be listed: first a deletion (1) for
    // each present association, including those left by the previous case, then an addition (0)
    // for each new one.
    std::vector<std::pair<long, std::string>> told;
    for (const std::string& n : vpn_testing::assoc_names()) told.emplace_back(1, n);
    for (const std::string& n : c.names) told.emplace_back(0, n);
    // Drops the events of the set-up, so that only the command's own are compared.
    records();
    dp_standin_log_clear();
    EXPECT_EQ(config(UPTR_NULL, conns(c.types, c.enabled), UPTR_NULL), 0);
    const std::vector<Bytes> got = records();
    EXPECT_EQ(calls(), std::vector<std::string>{});
    // The IPsec pipe is filled before the WireGuard pipe, which is why c1 stands ahead of c0
    // although the list has them the other way round.
    EXPECT_EQ(vpn_testing::assoc_names(), c.names);
    EXPECT_EQ(ievents(got), told);
    EXPECT_EQ(aelements(got), c.want);
    // A disabled connection is still stored; only the empty list leaves a null pointer.
    EXPECT_EQ(kvpnd_connections() != nullptr, !c.types.empty());
  }
  // Each on the pipe of its kind.
  for (ipsecassoc* a = ipsecassoc_next(nullptr); a; a = ipsecassoc_next(a))
    EXPECT_EQ(a->module->dp, ifaces_[a->tunnel_kind].pipe) << a->name;
  // A fault in any of the three leaves the stored configuration alone.
  const vpnconnection* kept = kvpnd_connections();
  // The hole takes each of the three places in turn. With k = 2 the connections have already been
  // copied when the fault comes, so the allocation check shows that they are freed again.
  for (int k = 0; k < 3; k++) {
    u64 serial = platform::alloc_serial();
    uptr p[3] = {UPTR_NULL, conns({1}), UPTR_NULL};
    p[k] = hole();
    EXPECT_EQ(config(p[0], p[1], p[2]), -EFAULT);
    EXPECT_EQ(kvpnd_connections(), kept);
    EXPECT_EQ(platform::alloc_live_count_since(serial), 0u) << platform::alloc_report_since(serial);
  }
  // The kill switch asks for its protocol's interface, before anything
  // changes: the stored configuration and the associations stay.
  dslglob.ifaces[1] = nullptr;
  // Protocol 1 needs "tez-ipsec", which was just taken out of the table, so the command must be
  // refused.
  ipsecassoc_set_killswitch(1, 1, 0);
  const std::vector<std::string> before = vpn_testing::assoc_names();
  // With an empty list the comparison after the refusal would prove nothing.
  ASSERT_FALSE(before.empty());
  records();
  u64 serial = platform::alloc_serial();
  EXPECT_EQ(config(UPTR_NULL, conns({1}), UPTR_NULL), -3);
  EXPECT_EQ(kvpnd_connections(), kept);
  EXPECT_EQ(vpn_testing::assoc_names(), before);
  EXPECT_TRUE(ievents().empty());
  EXPECT_EQ(platform::alloc_live_count_since(serial), 0u) << platform::alloc_report_since(serial);
}

// Each VPN interface's pipe that has a VPN context learns the IPv4 Internet
// interface: its number + 32 and its pipe; a pipe without one is left alone.
TEST_F(Kvpnd, VpnPipesLearnTheInternetInterface) {
  // Number 3 and not 0, so that the expected 3 + 32 = 35 cannot come from the first slot.
  make_iface(3, "internet");
  dslglob.special[DSLIFACE_SPECIAL_IPV4] = 3;
  make_iface(1, "tez-ipsec", false);
  make_iface(2, "tez-wg", false);
  dp_vpnctx ctx{};
  // Only the WireGuard pipe gets a VPN context; the IPsec pipe keeps none and covers the skipped
  // branch.
  ifaces_[2].pipe->vpnctx = &ctx;
  // The shared IPsec context of the IPsec pipe learns its outer pipe.
  dp_ipxfrm_attach_context(ifaces_[1].pipe, &ipsecglob);
  // Three nulls suffice: the pipes are updated before the connections are counted, so this works
  // with no connection at all.
  EXPECT_EQ(config(UPTR_NULL, UPTR_NULL, UPTR_NULL), 0);
  EXPECT_EQ(ctx.internet_nr, 35u);
  EXPECT_EQ(ctx.internet_dp, ifaces_[3].pipe);
  EXPECT_EQ(ifaces_[1].pipe->vpnctx, nullptr);
  EXPECT_EQ(ipsecglob.outer_tag, 35u);
  EXPECT_EQ(ipsecglob.outer_pipe, ifaces_[3].pipe);
  EXPECT_EQ(ipsec_outerdatapipe_get_by_pipe(ifaces_[1].pipe), ifaces_[3].pipe);
  EXPECT_EQ(ipsec_outerdatapipe_get_by_module(dp_module_get(ifaces_[1].pipe, "ipxfrm_inner")), ifaces_[3].pipe);
  EXPECT_EQ(ipsec_outerdatapipe_get_by_pipe(ifaces_[2].pipe), nullptr) << "not attached";
  EXPECT_EQ(ipsec_outerdatapipe_get_by_module(nullptr), nullptr);
  // Without the Internet interface the command changes nothing.
  dslglob.ifaces[3] = nullptr;
  // Cleared again, since the values left by the first command would hide a write by the refused
  // one.
  ctx = dp_vpnctx{};
  ipsecglob.outer_pipe = nullptr;
  EXPECT_EQ(config(UPTR_NULL, UPTR_NULL, UPTR_NULL), -3);
  EXPECT_EQ(ctx.internet_dp, nullptr);
  EXPECT_EQ(ipsecglob.outer_pipe, nullptr);
  dslglob.ifaces[3] = &ifaces_[3];
  // The context lives on this test's stack, so the pipe must let go of it before the test returns.
  ifaces_[2].pipe->vpnctx = nullptr;
}

// A loaded IPsec connection without a local address takes the outer pipe's
// send address, is told to the VPN daemon and, once the IKE daemon is
// alive, registered with it.
TEST_F(Kvpnd, ConfiguredConnectionTakesTheOuterAddress) {
  make_iface(0, "internet");
  make_iface(1, "tez-ipsec", false);
  dp_ipxfrm_attach_context(ifaces_[1].pipe, &ipsecglob);
  datapipe* wan = ifaces_[0].pipe;
  // The outer pipe is connected and has a send address, 0xC0000202, which is 192.0.2.2.
  wan->ipv4chain.connstatus = DP_CONN_CONNECTED;
  wan->snd4.ipaddr = cpu_to_be32(0xC0000202u);
  const cnf_struct_desc* C = VPNCFG_vpnconnection_struct;
  uptr c = conns({1});
  ci_.set_text(C, c, "name", "branch");
  EXPECT_EQ(config(UPTR_NULL, c, UPTR_NULL), 0);
  std::vector<Bytes> got = records();
  EXPECT_EQ(ievents(got), (std::vector<std::pair<long, std::string>>{{0, "branch"}}));
  EXPECT_EQ(aelements(got), std::vector<Bytes>{kRegister}) << "the daemon is not alive yet";
  ipsecassoc* a = find_assoc("branch");
  ASSERT_NE(a, nullptr);
  // An exact comparison: IPSECASSOC_S_VALID is absent here and appears only after the daemon's
  // alive record below.
  EXPECT_EQ(a->state, IPSECASSOC_S_DYNLOCALIP | IPSECASSOC_S_DYNREMOTEIP | IPSECASSOC_S_ENABLED);
  EXPECT_EQ(a->local_endpoint[12], 192);
  EXPECT_EQ(a->local_endpoint[15], 2);
  Bytes alive(KMODCMD_HDRLEN);
  alive[KMODCMD_OFF_CODE] = 'A';
  put_be32(&alive[KMODCMD_OFF_LENGTH], 5);
  // Five payload bytes after the header, matching the length set above; the last, 0x81, is the
  // code for a living server.
  alive.insert(alive.end(), {0, 0, 0, 0, 0x81});
  EXPECT_EQ(files_.write(f_, alive), long(alive.size()));
  got = records();
  const std::vector<Bytes> reqs = aelements(got);
  ASSERT_EQ(reqs.size(), 1u);
  const Bytes head = {0, 0, 0, 0, 0, 1, 0, 7, 'b', 'r', 'a', 'n', 'c', 'h', 0, 3, 192, 0, 2, 2};
  // Only the beginning of the request is compared. The minimum keeps the range inside a record
  // that is too short, which then fails as unequal.
  EXPECT_EQ(Bytes(reqs[0].begin(), reqs[0].begin() + std::min(reqs[0].size(), head.size())), head);
  EXPECT_TRUE(a->state & IPSECASSOC_S_VALID);
  wan->ipv4chain.connstatus = DP_CONN_DISCONNECTED;
}

// The cases run on one association without a reset between them, so each starts from the endpoint
// the one before it left.
TEST_F(Kvpnd, EndpointsResetOrSet) {
  make_iface(1, "tez-ipsec", false);
  ipsecassoc* a = vpn_testing::add_assoc(ifaces_[1].pipe, "peer", 1, 0x0A000009u);
  ASSERT_NE(a, nullptr);
  // IPv4 addresses are stored in their IPv6-mapped form: ten zero bytes, two of 0xFF, then the
  // address.
  const u8 kMapped9[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 9};
  const u8 kMapped7[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 7};
  const u8 kZero[16] = {};
  struct Case {
    const char* what;
    u32 family;
    u8 addr3;
    u16 port;
    const u8* want_ep;
    u16 want_port;
  } cases[] = {
      {"the same address, a new port: only the port", 2, 9, 500, kMapped9, 500},
      {"another address", 2, 7, 500, kMapped7, 500},
      {"no address, no port: reset", 2, 0, 0, kZero, 0},
      {"family 0 with an address: reset", 0, 9, 0, kZero, 0},
      {"family 10, all zero: reset", 10, 0, 0, kZero, 0},
      {"an address of family 2 again", 2, 9, 0, kMapped9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ci_.image().record(KVPND_ENDPOINT_LEN).text(0, 1024, "peer").put8(1024, 7).put32(1028, c.family);
    // Writes 10 and addr3 as the outer bytes of the address, so 9 gives 10.0.0.9.
    r.put8(1032, 10).put8(1035, c.addr3).put16(1048, c.port);
    if (c.addr3 == 0) r.put8(1032, 0);
    EXPECT_EQ(ioctl(KVPND_IOC_ENDPOINT, r.addr()), 0);
    EXPECT_EQ(memcmp(a->remote_endpoint, c.want_ep, 16), 0);
    EXPECT_EQ(a->remote_port, c.want_port);
  }
  // The byte at 1024 of the record arrived with the endpoint.
  EXPECT_EQ(a->endpoint_flag, 7);
  EXPECT_EQ(ioctl(KVPND_IOC_ENDPOINT, hole()), -EFAULT);
}

TEST_F(Kvpnd, InternetMtusSkipZeros) {
  uptr out = ci_.image().alloc(4);
  // With no Internet interface there is no MTU to report, and both halves are zero.
  EXPECT_EQ(ioctl(KVPND_IOC_GET_MTUS, out), 0);
  EXPECT_EQ(ci_.image().u32_of(out), 0u);
  struct Case {
    std::vector<u16> mtus;
    u16 want;
  } cases[] = {{{1500, 1492}, 1492}, {{1492, 0, 1500}, 1492}};
  for (const Case& c : cases) {
    for (u32 n = 0; n < c.mtus.size(); n++) {
      // Interfaces of the first case are used again with new MTUs; the second case adds only the
      // third one. Its 0 in the middle must not become the minimum.
      dslinterface* i = dslglob.ifaces[n] ? dslglob.ifaces[n] : make_iface(n, "inet");
      i->pipe->snd4.mtu = c.mtus[n];
      i->pipe->ipv6.mtu = c.mtus[n];
    }
    EXPECT_EQ(ioctl(KVPND_IOC_GET_MTUS, out), 0);
    // The IPv4 MTU fills the upper half and the IPv6 MTU the lower: 1492 twice reads as
    // 0x05D405D4.
    EXPECT_EQ(ci_.image().u32_of(out), u32(c.want) << 16 | c.want);
    records();
    u16 m4, m6;
    knolt_internet_mtus(&m4, &m6);
    kvpndcmd_report_mtus(m4, m6);
    auto got = records();
    ASSERT_EQ(got.size(), 1u);
    // The code 'M' stands at byte 8, the payload length 6 ends at byte 15, and the payload follows
    // the 20-byte header.
    const Bytes want = {0, 0, 0, 0, 0, 0, 0, 0, 'M', 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0,
                        9, u8(c.want >> 8), u8(c.want), 9, u8(c.want >> 8), u8(c.want)};
    EXPECT_EQ(got[0], want);
  }
  EXPECT_EQ(ioctl(KVPND_IOC_GET_MTUS, hole()), -EFAULT);
  // The WireGuard MTU needs the WireGuard pipe.
  EXPECT_EQ(ioctl(KVPND_IOC_WG_MTU, 1420), -3);
  dslinterface* wg = make_iface(5, "tez-wg", false);
  // The bit above the low 16 must be ignored, leaving 1420.
  EXPECT_EQ(ioctl(KVPND_IOC_WG_MTU, 0x10000 | 1420), 0);
  EXPECT_EQ(wg->pipe->snd4.mtu, 1420);
}

TEST_F(Kvpnd, BridgeConfigurationFillsFourEntries) {
  const cnf_struct_desc* B = QN4CFG_ipsecbridgeconfig_struct;
  // Seven records for four entries: the second repeats a connection and the third is disabled, so
  // 0, 3, 4 and 5 fill the table and 6 finds no place.
  std::vector<uptr> v = ci_.chain(B, 7);
  for (size_t k = 0; k < v.size(); k++) {
    ci_.set(B, v[k], "enabled", 1);
    ci_.set_text(B, v[k], "netinterface", "eth" + std::to_string(k));
    // The second record names the first one's connection again.
    ci_.set_text(B, v[k], "vpnconnectionname", k == 1 ? "vpn0" : "vpn" + std::to_string(k));
    ci_.set(B, v[k], "prefix", 0xC0A84D07u + (k << 8));  // 192.168.77.7
    ci_.set(B, v[k], "netmask", 0xFFFFFF00u);
    ci_.set(B, v[k], "dns1", k == 0 ? 0 : 0x01010101u);
    ci_.set(B, v[k], "dns2", 0x08080808u);
  }
  ci_.set(B, v[2], "enabled", 0);
  EXPECT_EQ(ioctl(KVPND_IOC_IPSECBRIDGES, v[0]), 0);
  auto names = [] {
    std::vector<std::string> n;
    for (const ipsecbridge_entry& e : ipsecbridge_entries) n.push_back(std::string(e.devname) + "/" + e.assocname);
    return n;
  };
  const std::vector<std::string> want = {"eth0/vpn0", "eth3/vpn3", "eth4/vpn4", "eth5/vpn5"};
  EXPECT_EQ(names(), want);
  const ipsecbridge_entry& e = ipsecbridge_entries[0];
  EXPECT_EQ(be32_to_cpu(e.network), 0xC0A84D00u);
  EXPECT_EQ(be32_to_cpu(e.dns[0]), 0x08080808u) << "no first server: the second moves up";
  EXPECT_EQ(u32(e.dns[1]), 0u);
  // Sending the same list again must fill the table anew, not add to it or trip over its own
  // earlier names.
  EXPECT_EQ(ioctl(KVPND_IOC_IPSECBRIDGES, v[0]), 0);
  EXPECT_EQ(names(), want);
  EXPECT_NE(ipsecbridge_find_by_assocname("vpn4"), nullptr);
  EXPECT_EQ(ipsecbridge_find_by_assocname("vpn6"), nullptr);
  EXPECT_EQ(ioctl(KVPND_IOC_IPSECBRIDGES, hole()), -EFAULT);
  // A failed copy leaves the entries of the last good configuration in place.
  EXPECT_EQ(names(), want);
  // Closing the device empties them (a signal pending does not skip it).
  platform::inject_signal();
  // The release takes the mutex uninterruptibly, so the pending signal cannot keep it from
  // emptying the table.
  files_.close(f_);
  platform::clear_signal();
  EXPECT_EQ(ipsecbridge_entries[0].devname[0], 0);
  EXPECT_EQ(kvpnd_connections(), nullptr);
  f_ = files_.open("kvpnd", 0, O_RDWR | O_NONBLOCK);
  EXPECT_EQ(ioctl(KVPND_IOC_IPSECBRIDGES, v[0]), 0);
  // A null argument removes the bridges while the device stays open, the second way to empty the
  // table.
  EXPECT_EQ(ioctl(KVPND_IOC_IPSECBRIDGES, 0u), 0);
  EXPECT_EQ(ipsecbridge_entries[0].devname[0], 0);
}

TEST_F(Kvpnd, WrittenRecordsByClass) {
  make_iface(1, "tez-ipsec", false);
  make_iface(2, "tez-wg", false);
  // Twenty zero bytes are a bare header of payload length 0; byte 8 carries the class.
  Bytes a(20);
  a[8] = 'A';
  Bytes x(20);
  x[8] = 'X';
  Bytes empty(20);
  empty[8] = 'I';
  struct Case {
    const char* what;
    Bytes rec;
    long want;
    std::vector<std::string> left;
    std::vector<std::pair<long, std::string>> events;
  } cases[] = {
      {"IKE reply", a, 20, {"v1", "v2", "w1"}, {}},
      {"another class", x, -EINVAL, {"v1", "v2", "w1"}, {}},
      {"no command", empty, -EINVAL, {"v1", "v2", "w1"}, {}},
      {"command 7", vpn_testing::icmd(7, "v1"), -EINVAL, {"v1", "v2", "w1"}, {}},
      {"delete without a name", vpn_testing::icmd(1), -EINVAL, {"v1", "v2", "w1"}, {}},
      {"delete an unknown name: told all the same", vpn_testing::icmd(1, "nope"), 0, {"v1", "v2", "w1"},
       {{1, "nope"}}},
      {"delete by name: no notice", vpn_testing::icmd(1, "v2"), 0, {"v1", "w1"}, {}},
      {"connect", vpn_testing::icmd(3, "v1"), 0, {"v1", "w1"}, {}},
      {"delete all: the IPsec ones, each told", vpn_testing::icmd(2), 0, {"w1"}, {{1, "v1"}}},
  };
  vpn_testing::add_assoc(ifaces_[1].pipe, "v1", 1);
  vpn_testing::add_assoc(ifaces_[1].pipe, "v2", 1);
  vpn_testing::add_assoc(ifaces_[2].pipe, "w1", 2);
  u32 failed = 0;
  // The associations are not rebuilt between cases, so `left` shrinks down the table: first v2
  // goes by name, then v1 with the delete-all, while the WireGuard one stays.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A `want` of 0 stands for success, where the write returns the full length of the record.
    EXPECT_EQ(files_.write(f_, c.rec), c.want == 0 ? long(c.rec.size()) : c.want);
    if (c.want < 0) failed++;
    EXPECT_EQ(vpn_testing::assoc_names(), c.left);
    EXPECT_EQ(ievents(), c.events);
  }
  // The minor counts each refused write; here that is four of the nine.
  EXPECT_EQ(knolt.kvpnddev->minors[0].command_failed, failed);
}

// With the client registered, 'A' records are its replies: a malformed one
// or one of an unknown code fails the write; closing the device ends the
// client.
TEST_F(Kvpnd, IkeRepliesReachTheClient) {
  make_iface(0, "internet");
  make_iface(1, "tez-ipsec", false);
  make_iface(2, "tez-wg", false);
  // One IPsec connection is enough to start the client that the replies below are meant for.
  ASSERT_EQ(config(UPTR_NULL, conns({1}), UPTR_NULL), 0);
  ASSERT_NE(ipsecassoc_client(), nullptr);
  EXPECT_EQ(aelements(records()), std::vector<Bytes>{kRegister});
  // Builds a complete written record: the header with class and payload length, then the elements.
  auto arec = [](const Bytes& elems) {
    Bytes r(KMODCMD_HDRLEN);
    r[KMODCMD_OFF_CODE] = 'A';
    put_be32(&r[KMODCMD_OFF_LENGTH], u32(elems.size()));
    r.insert(r.end(), elems.begin(), elems.end());
    return r;
  };
  const Bytes alive = arec({0, 0, 0, 0, 129}), died = arec({0, 0, 0, 0, 128});
  struct Case {
    const char* what;
    Bytes rec;
    long want;
  } cases[] = {
      {"server alive", alive, long(alive.size())},
      {"again", alive, long(alive.size())},
      {"server died", died, long(died.size())},
      {"code 130", arec({0, 0, 0, 0, 130}), -EINVAL},
      {"short", arec({0, 0, 0}), -EINVAL},
      {"a name running past the record", arec({0, 0, 0, 0, 13, 1, 0, 40, 'v', 0}), -EINVAL},
  };
  // In the last record the name claims 40 bytes while only two follow, so its length has to be
  // checked against the record's end.
  for (const Case& c : cases) EXPECT_EQ(files_.write(f_, c.rec), c.want) << c.what;
  EXPECT_TRUE(records().empty()) << "nothing answered";
  // The release deletes the associations and ends the client; the device is opened again only so
  // that the checks run with it in its usual state.
  files_.close(f_);
  f_ = files_.open("kvpnd", 0, O_RDWR | O_NONBLOCK);
  EXPECT_EQ(ipsecassoc_client(), nullptr);
  EXPECT_TRUE(vpn_testing::assoc_names().empty());
}

TEST_F(Kvpnd, UnknownNumbersAndInterruptedWaits) {
  // Some of these differ from a real command only in the size or direction bits, as 0x800C4135
  // does from the bridge command, so a match on the low bits alone would be noticed.
  for (u32 cmd : {0x80044100u, 0x8004410Au, 0x800C4135u, 0x20004101u})
    EXPECT_EQ(kvpnd_ioctl(knolt.kvpnddev, 0, cmd, 0), -ENOIOCTLCMD) << cmd;
  // The argument can be 0 even for commands that need a pointer: the wait for the lock fails
  // before the argument is looked at.
  for (u32 cmd : {KVPND_IOC_CONFIG, KVPND_IOC_DISABLE_ALL, KVPND_IOC_GET_MTUS, KVPND_IOC_IPSECBRIDGES}) {
    platform::inject_signal();
    EXPECT_EQ(kvpnd_ioctl(knolt.kvpnddev, 0, cmd, 0), -ERESTARTSYS);
    platform::clear_signal();
  }
  EXPECT_TRUE(calls().empty());
  // Each record command copies exactly its length.
  struct Rec {
    u32 cmd, len;
  } recs[] = {{KVPND_IOC_CONFIG, 12}, {KVPND_IOC_DNS4, 8}, {KVPND_IOC_ENDPOINT, KVPND_ENDPOINT_LEN},
              {KVPND_IOC_KILLSWITCH, 12}};
  // The mapping ends one byte short of the record, so a command that copied less than its full
  // length would succeed here and fail the test.
  for (const Rec& r : recs) {
    Bytes b(r.len - 1);
    uptr at = ci_.space()->map_data(b.data(), r.len - 1);
    EXPECT_EQ(ioctl(r.cmd, at), -EFAULT) << r.cmd;
    ci_.space()->unmap(at.addr);
  }
}

}  // namespace
