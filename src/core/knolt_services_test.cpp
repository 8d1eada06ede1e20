/*
 * Tests the core's services against a loaded module and interfaces the fixture builds on demand.
 * Each test fills slots of dslglob, names the Internet interfaces in dslglob.special and calls a
 * service directly. Results are read from return values, the accelerator's flush counters, the
 * pipes' own fields and globals such as the URL filter's proxy address. Since dslglob outlives a
 * test, the fixture empties it again before the module goes.
 */
#include "core/knolt_services.h"

#include <cstring>
#include <string>
#include <vector>

#include "connection/dslinterface.h"
#include "core/knolt.h"
#include "core/knolt_iface_testing.h"
#include "datapipe/datapipe.h"
#include "datapipe/dpstandin_log.h"
#include "nat/pcp.h"
#include "platform/testing/module_test.h"
#include "urlfilter/http_filter_int.h"
#include "vpn/ipsecassoc.h"

namespace {

using platform::testing::ModuleTest;


// The module with Internet interfaces, each with a pipe that has an IPv4
// chain, made on demand.
class KnoltServicesTest : public ModuleTest {
 protected:
  void TearDown() override {
    // An accelerator node is unregistered before its pipe is destroyed, and the slot is cleared
    // because it points into this fixture's own storage. All this happens while the module is
    // still loaded.
    for (u32 n = 0; n < DSLIFACE_MAX; n++)
      if (dslinterface* i = dslglob.ifaces[n]) {
        tez_pa_dev_node_unregister(&i->pa_dev);
        dp_destroy(i->pipe);
        dslglob.ifaces[n] = nullptr;
      }
    for (u32& s : dslglob.special) s = 0;
    dp_standin_log_clear();
    ModuleTest::TearDown();
  }
  // Each an accelerator node, as while connected.
  dslinterface* make_iface(u32 nr, bool internet = true) {
    dslinterface* i = knolt_testing::make_pipe_iface(&ifaces_[nr], nr, internet);
    const tez_pa_node_param param{1500, 1500, {}};
    EXPECT_EQ(tez_pa_dev_node_register(&i->pa_dev, ("node" + std::to_string(nr)).c_str(), &param, 0), 0);
    return i;
  }
  // Sums counters that keep growing, so tests compare the value before and after a call. Ports
  // without a node are left out.
  static unsigned flushes() {
    unsigned n = 0;
    for (const platform::tez_pa::Port& p : platform::tez_pa::ports()) n += p.node ? p.flushes : 0;
    return n;
  }
  static size_t calls(const char* op) {
    size_t n = 0;
    dp_standin_call c;
    for (unsigned k = 0; dp_standin_log_get(k, &c); k++) n += strcmp(c.op, op) == 0;
    return n;
  }
  dslinterface ifaces_[DSLIFACE_MAX];
};

TEST_F(KnoltServicesTest, FlushInternetSessionsOncePerInterface) {
  make_iface(0);
  make_iface(1);
  struct Case {
    // Number 20 lies beyond the interface table and 5 is an empty slot; neither may flush or stop
    // the other family's flush. The pair 0 and 0 must flush once, not twice.
    u32 nr4, nr6;
    size_t flushes;
  } const cases[] = {{0, 0, 1}, {0, 1, 2}, {20, 1, 1}, {5, 20, 0}};
  for (const Case& c : cases) {
    dslglob.special[DSLIFACE_SPECIAL_IPV4] = c.nr4;
    dslglob.special[DSLIFACE_SPECIAL_IPV6] = c.nr6;
    platform::log_clear();
    const unsigned before = flushes();
    knolt_flush_internet_sessions();
    EXPECT_EQ(flushes() - before, c.flushes) << c.nr4 << " " << c.nr6;
    EXPECT_EQ(log_count("knolt: flushing internet sessions\n"), 1u);
  }
}

TEST_F(KnoltServicesTest, LocalProxyAddressIsKeptAndGivenToTheIpv6Pipe) {
  const u8 addr[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const u8 zero[16] = {};
  memset(g_local_proxy_ipv6, 0, 16);
  // The first call finds no pipe, so only the core's copy may change. After the interface is made,
  // the same call must reach the URL filter too.
  dslglob.special[DSLIFACE_SPECIAL_IPV6] = 2;  // not there yet
  knolt_userman_set_local_proxy_ipv6(addr);
  EXPECT_EQ(memcmp(knolt.local_proxy_ipv6, addr, 16), 0);
  EXPECT_EQ(memcmp(g_local_proxy_ipv6, zero, 16), 0);  // the URL filter's
  make_iface(2);
  knolt_userman_set_local_proxy_ipv6(addr);
  EXPECT_EQ(memcmp(g_local_proxy_ipv6, addr, 16), 0);
  memset(g_local_proxy_ipv6, 0, 16);
}

TEST_F(KnoltServicesTest, PcpRequestRefusals) {
  make_iface(0);
  const u8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 178, 20};
  const u8 zero[16] = {};
  struct Case {
    const char* what;
    const u8* internal;
    const u8* external;
    u8 flags;
    u16 ifnr;
    int noforward;
    u8 result;
  } const cases[] = {
      {"mapped and unmapped", mapped, zero, 0, 0, 0, 11},
      {"interface 20", mapped, mapped, PCP_REQ_F_IFACE, 20, 0, 3},
      {"empty slot", mapped, mapped, PCP_REQ_F_IFACE, 7, 0, 7},
      {"unloading", mapped, mapped, 0, 0, 1, 7},
  };
  // Every row must be refused by the handler itself with the code in its last column. The
  // interface in slot 0 is usable, so the last row fails through noforward alone.
  for (const Case& c : cases) {
    pcp_item_cfg req{};
    memcpy(req.client_addr, c.internal, 16);
    memcpy(req.ext_addr, c.external, 16);
    req.flags = c.flags;
    req.ifnr = c.ifnr;
    knolt.noforward = c.noforward;
    EXPECT_EQ(pcp_request_handler(&req), 1) << c.what;
    EXPECT_EQ(req.result, c.result) << c.what;
  }
  // Left set, it would refuse the next request before its addresses were looked at.
  knolt.noforward = 0;
  // The third-party address decides when the request carries one: it goes
  // to the PCP44 server, which refuses it on this pipe without NAT module.
  expect_error_log("ipmasq module not attached");
  pcp_item_cfg req{};
  // The client address is all zero and so counts as IPv6. Had it been used instead of the third
  // party's, the mapped external address would have given 11, not 7.
  memcpy(req.client_addr, zero, 16);
  memcpy(req.third_party_addr, mapped, 16);
  memcpy(req.ext_addr, mapped, 16);
  req.flags = PCP_REQ_F_THIRD_PARTY;
  dp_standin_log_clear();
  EXPECT_EQ(pcp_request_handler(&req), 1);
  EXPECT_EQ(req.result, 7);
  EXPECT_EQ(req.ifnr, 0u);
}

TEST_F(KnoltServicesTest, VpnRouteCheckByFamilies) {
  knolt_vpn_route_check rec{};
  EXPECT_EQ(knolt_vpn_tcpconn_route_check(nullptr, &rec), 2);
  dslinterface* i = make_iface(3);
  ipsecassoc_answers.vpn_routed = 1;
  struct Case {
    u32 sfamily, dfamily;
    int want;
  } const cases[] = {{10, 2, 0}, {0, 0, 0}, {2, 10, 0}, {7, 2, 0}, {2, 0, 1}, {0, 10, 1}, {10, 10, 1}};
  for (const Case& c : cases) {
    rec.sfamily = c.sfamily;
    rec.dfamily = c.dfamily;
    EXPECT_EQ(knolt_vpn_tcpconn_route_check(i, &rec), c.want) << c.sfamily << "->" << c.dfamily;
  }
  ipsecassoc_answers.vpn_routed = 0;
}

// No interface exists here, so the search runs through all numbers and must end in -1.
TEST_F(KnoltServicesTest, SourceAddressLookupWithoutPipes) {
  be32 a{};
  u16 p = 0;
  EXPECT_EQ(knolt_get_saddr_and_port(17, cpu_to_be32(0x01020304), 5060, &a, &p), -1);
}

TEST_F(KnoltServicesTest, InternetMtusSkipInterfacesWithoutOne) {
  struct Case {
    std::vector<u16> mtus;
    u16 want;
  } const cases[] = {{{1500, 1492}, 1492}, {{1492, 0, 1500}, 1492}, {{0, 0}, 0}};
  for (const Case& c : cases) {
    for (u32 n = 0; n < c.mtus.size(); n++) {
      dslinterface* i = dslglob.ifaces[n] ? dslglob.ifaces[n] : make_iface(n);
      i->pipe->snd4.mtu = c.mtus[n];
      i->pipe->ipv6.mtu = c.mtus[n];
    }
    // Interfaces left over from a longer case are taken out of the count. Otherwise the 1500 of
    // interface 2 from the second case would become the answer of the third, which expects 0.
    for (u32 n = u32(c.mtus.size()); n < DSLIFACE_MAX; n++)
      if (dslglob.ifaces[n]) dslglob.ifaces[n]->internet = 0;
    // Start values other than 0 show that a result of 0 was really written.
    u16 m4 = 1, m6 = 1;
    knolt_internet_mtus(&m4, &m6);
    EXPECT_EQ(m4, c.want);
    EXPECT_EQ(m6, c.want);
  }
  // A non-Internet interface does not count.
  make_iface(9, false)->pipe->snd4.mtu = 576;
  u16 m4, m6;
  knolt_internet_mtus(&m4, &m6);
  EXPECT_EQ(m4, 0u);
}

TEST_F(KnoltServicesTest, UserManagerTableIsReplacedWhole) {
  EXPECT_EQ(knolt_userman_callbacks(), nullptr);
  knolt_userman_fn t[KNOLT_USERMAN_SLOTS] = {};
  auto f = reinterpret_cast<knolt_userman_fn>(+[] {});
  t[3] = f;
  knolt_userman_register(t);
  const knolt_userman_table* first = knolt_userman_callbacks();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->slot[3], f);
  knolt_userman_fn u[KNOLT_USERMAN_SLOTS] = {};
  u[5] = f;
  knolt_userman_register(u);
  const knolt_userman_table* second = knolt_userman_callbacks();
  EXPECT_NE(second, first);
  // Slot 3 was filled only by the first registration, so finding it empty proves that nothing
  // carries over between tables.
  EXPECT_EQ(second->slot[3], nullptr);
  EXPECT_EQ(second->slot[5], f);
}

}  // namespace

namespace {

TEST_F(KnoltServicesTest, DnsQueryNotifyReachesEveryInterface) {
  // The pre-connection DNS state of a pipe is made by the first setting.
  dslinterface* a = make_iface(1);
  // Not an Internet interface: the DNS switch must reach it all the same.
  dslinterface* b = make_iface(6, false);
  knolt_set_dns_query_notify_enable(1);
  EXPECT_NE(a->pipe->dnspreconn, nullptr);
  EXPECT_NE(b->pipe->dnspreconn, nullptr);
}

}  // namespace
