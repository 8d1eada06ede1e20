// DSL interfaces: creation by table, the taken slot, allocation failures,
// header lengths by encapsulation, attach and detach with their errors and
// upcalls, the refused encapsulation codes, the RBE send road, the module
// chains of every pipe kind, the finish's routes, the LAN routing records
// with their /proc files, and the parameter helpers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <mutex>
#include <thread>
#include <atomic>

#include "config/schemas/pppcfg.h"
#include "config/schemas/qn4cfg.h"
#include "connection/dsliface_connect.h"
#include "connection/dsliface_pipes.h"
#include "connection/dsliface_rules.h"
#include "connection/dslifaceenv_testing.h"
#include "connection/dslinterface.h"
#include "connection/dslinterface_ops.h"
#include "connection/netiface.h"
#include "core/knolt_rows.h"
#include "core/knolt_vcc.h"
#include "ipv6/ip4to6.h"
#include "ipv6/s46_rules.h"
#include "datapipe/datapipe_testing.h"
#include "datapipe/dpstandin_log.h"
#include "ipv4/dhcpc.h"
#include "ipv4/ripv2.h"
#include "ipv6/ip6_6to4.h"
#include "ipv6/ip6_ct_table.h"
#include "nat/ipmasq_entry.h"
#include "platform/procfs.h"
#include "platform/random.h"
#include "ppp/ppplib.h"
#include "ppp/ppplib_int.h"
#include "ppp/pppdp.h"
#include "qos/tezsgc.h"
#include "rules/ipaccess.h"
#include "support/kmod_procfs.h"
#include "support/stringlist.h"
#include "support/tcclass.h"
#include "nat/ipmasq.h"
#include "ipv6/ip6_route.h"
#include "ipv6/ipv6_ops.h"
#include "nat/iproute.h"
#include "nat/ipfw_user.h"
#include "platform/slab.h"
#include "platform/smp.h"
#include "vpn/vpn_ops.h"
#include "nat/pcp_nl.h"

using namespace dptest;
using platform::alloc_fail_nth;
using platform::alloc_failed_count;
using platform::procfs_exists;
using platform::procfs_read;
using platform::procfs_write;

namespace {

const u8 kMac1[6] = {0x02, 0, 0, 0, 0, 0x01};
const u8 kMac2[6] = {0x02, 0, 0, 0, 0, 0x02};

// Calls recorded in the stand-in log, by operation name.
std::vector<std::string> calls(const char* prefix = "") {
  std::vector<std::string> out;
  for (unsigned i = 0; i < dp_standin_log_count(); i++) {
    dp_standin_call c;
    if (dp_standin_log_get(i, &c) && !strncmp(c.op, prefix, strlen(prefix))) out.push_back(c.op);
  }
  return out;
}
std::string args_of(const char* op) {
  for (unsigned i = 0; i < dp_standin_log_count(); i++) {
    dp_standin_call c;
    if (dp_standin_log_get(i, &c) && !strcmp(c.op, op)) return c.args;
  }
  return "<none>";
}
// A printer of the /proc files into a string.
int collect(void* out, const char* fmt, ...) {
  char b[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  *static_cast<std::string*>(out) += b;
  return n;
}

// A pointer as the call log prints it.
std::string ptr_text(const void* p) {
  char b[32];
  snprintf(b, sizeof b, "%p", p);
  return b;
}
size_t count_of(const char* op) {
  size_t n = 0;
  for (unsigned i = 0; i < dp_standin_log_count(); i++) {
    dp_standin_call c;
    if (dp_standin_log_get(i, &c) && !strcmp(c.op, op)) n++;
  }
  return n;
}

std::string procfs(const std::string& path) {
  std::string out;
  EXPECT_EQ(procfs_read(path.c_str(), &out), 0) << path;
  return out;
}

class Dsl : public DpTest {
 protected:
  virtual bool with_ppp() { return false; }
  void SetUp() override {
    DpTest::SetUp();
    if (with_ppp()) {
      // The PPP binding starts the datapipe environment itself.
      dpenv_exit();
      ASSERT_EQ(PPPDP_init(16, nullptr, &pppdpenv), 0);
    }
    knolt_global_config_init();  // the records' embedded parts are released by schema
    ASSERT_EQ(tezsgc_init(), 0);
    ASSERT_EQ(ipaccess_init(), 0);
    ASSERT_EQ(kmod_procfs_init("knolt"), 0);
    env_ = dsltest::recording_env();
    dslifaceenv_init(&env_);
    ASSERT_EQ(nolt_setup(), 0);
    lan_ = dsltest::make_ifaceconfig();
    srv_ = dsltest::make_servercfg();
    ASSERT_TRUE(lan_ && srv_);
    ASSERT_EQ(knolt_create_netifaces(lan_, srv_), 0);
    for (unsigned k = 0; k < 2; k++) {
      rwlock_init(&vcc_[k].receivers_lock);
      snprintf(vcc_[k].name, sizeof vcc_[k].name, "vcc%u", k);
      vcc_[k].kind = KNOLT_VCC_KIND_ETHER;
      vcc_[k].encap = DSLENCAP_RBE;
      vcc_[k].vci = 35;
      vcc_[k].vpi = 8;
    }
    dp_standin_log_clear();
  }
  void TearDown() override {
    nolt_unsetup(1);
    if (with_ppp()) PPPDP_exit();
    for (dslifaceconfig*& c : cfgs_) QN4CFG_dslifaceconfig_free(&c);
    for (pppcfg_target*& p : ppps_) {
      // The free reaches the embedded credentials only with resolved schemas.
      kfree(p->local.username);
      kfree(p->local.passwd);
      p->local.username = p->local.passwd = nullptr;
      PPPCFG_pppcfg_target_free(&p);
    }
    QN4CFG_ifaceconfig_free(&lan_);
    QN4CFG_servercfg_free(&srv_);
    memset(&lispglob, 0, sizeof lispglob);
    dslglob.mode = 0;
    dslifaceenv_init(nullptr);
    ipaccess_exit();
    tezsgc_exit();
    kmod_procfs_exit();
    dp_standin_log_clear();
    DpTest::TearDown();
  }
  dslifaceconfig* cfg(const char* name, u32 encap = DSLENCAP_RBE) {
    dslifaceconfig* c = dsltest::make_dslifaceconfig(name);
    c->dsl_encap = s32(encap);
    c->stay_always_online = 1;
    cfgs_.push_back(c);
    return c;
  }
  pppcfg_target* ppp() {
    ppps_.push_back(dsltest::make_pppcfg_target());
    return ppps_.back();
  }
  dslinterface* create(u32 nr, dslifaceconfig* c, pppcfg_target* p = nullptr, u32 ipv6mode = 2, u32 ipv4mode = 0) {
    return dslinterface_create(nr, c, kMac1, kMac2, lan_, srv_, p, ipv6mode, ipv4mode);
  }
  // The finished attach and the line up, as a connect needs them.
  static void line_up(dslinterface* i) { dsliface_set_flag(i, DSLIFACE_F_ATTACHED | DSLIFACE_F_SHOWTIME); }
  std::vector<u32> receivers(const knolt_vcc& v) {
    std::vector<u32> out;
    for (dslinterface* i = v.receivers; i; i = i->next_on_vcc) out.push_back(i->number);
    return out;
  }
  // Before the attach the interface's code is the configuration's.
  std::vector<std::string> chain(dslinterface* i) {
    i->encap = u32(i->config->dsl_encap);
    const char* names[64];
    const int n = dsliface_chain(i, dsliface_pipekind_of(i), names, 64);
    return std::vector<std::string>(names, names + (n > 0 ? n : 0));
  }
  dslifaceenv env_{};
  ifaceconfig* lan_ = nullptr;
  servercfg* srv_ = nullptr;
  std::vector<dslifaceconfig*> cfgs_;
  std::vector<pppcfg_target*> ppps_;
  knolt_vcc vcc_[2]{};
};

TEST_F(Dsl, CreationByName) {
  struct {
    const char* name;
    u32 nr, internet, lisp, v4, v6, enabled, kind;
  } const cases[] = {
      {"internet_lte", 2, 1, 0, 1, 1, 1, DSLIFACE_KIND_INTERNET | DSLIFACE_KIND_IPSEC_OUTER},
      {"internet", 0, 1, 0, 1, 1, 1, DSLIFACE_KIND_INTERNET | DSLIFACE_KIND_IPSEC_OUTER | DSLIFACE_KIND_IFACE0},
      {"lisp2", 5, 0, 0, 1, 1, 1, 0},
      {"lisp", 6, 0, 1, 0, 0, 0, 0},  // no EID: disabled
      {"tez-wg", 7, 0, 0, 1, 0, 1, DSLIFACE_KIND_WG_VPN},
      {"tez-ipsec", 8, 0, 0, 1, 1, 1, DSLIFACE_KIND_IPSEC_VPN},
      {"voip", 9, 0, 0, 1, 1, 1, 0},
  };
  for (const auto& c : cases) {
    dslinterface* i = create(c.nr, cfg(c.name));
    ASSERT_NE(i, nullptr) << c.name;
    EXPECT_EQ(be32_to_cpu(i->magic[0]), 0x50506F50u);
    EXPECT_EQ(be32_to_cpu(i->magic[1]), 0x45454854u);
    EXPECT_STREQ(i->type, "dsliface");
    EXPECT_EQ(i->internet, c.internet) << c.name;
    EXPECT_EQ(i->is_lisp, c.lisp) << c.name;
    EXPECT_EQ(i->enabled_ipv4, c.v4) << c.name;
    EXPECT_EQ(i->enabled_ipv6, c.v6) << c.name;
    EXPECT_EQ(i->enabled, c.enabled) << c.name;
    EXPECT_EQ(i->kindflags, c.kind) << c.name;
    EXPECT_EQ(i->sync_group, -1);
    EXPECT_EQ(i->lispgroup, -1);
    EXPECT_EQ(i->route_control_automatic, 1u);
    EXPECT_EQ(i->automatic_reconnect, 1u);
    EXPECT_EQ(dslinterface_get_by_name(c.name), i);
  }
  EXPECT_EQ(dslinterface_get_by_name("internet_"), nullptr);
  // An LTE sync group keeps IPv6 off.
  sync_group lte{};
  lte.media_type = 5;
  dslifaceconfig* c = cfg("mobile");
  c->sync_group_link = &lte;
  dslinterface* m = create(10, c);
  EXPECT_EQ(m->enabled_ipv4 * 10 + m->enabled_ipv6, 10u);
  c->sync_group_link = nullptr;
  // The created upcall for every interface.
  EXPECT_EQ(count_of("dslcb_created"), std::size(cases) + 1);
}

TEST_F(Dsl, LispGroupsAndEids) {
  lispglob.enabled = 1;
  lispglob.neid6 = 1;
  dslinterface* a = create(1, cfg("internet"));
  dslinterface* b = create(2, cfg("internet2"));
  dslinterface* l = create(3, cfg("lisp", DSLENCAP_LISP));
  EXPECT_EQ(a->lispgroup, 0);
  EXPECT_EQ(b->lispgroup, 1);
  EXPECT_EQ(l->lispgroup, -1);
  EXPECT_EQ(l->enabled_ipv4 * 10 + l->enabled_ipv6, 1u);
  EXPECT_EQ(l->encap, u32(DSLENCAP_LISP));
  EXPECT_EQ(l->llctype, u32(LLCTYPE_IP));
  nolt_unsetup(0);
  EXPECT_EQ(dslglob.lispgroups, 0u);
}

TEST_F(Dsl, PppConfigurationModesAndKinds) {
  struct {
    u32 ipv4mode;
    s32 mode4;
  } const m4[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 4}, {6, 5}, {9, 5}, {10, 6}, {11, 5}, {12, 0}};
  struct {
    u32 ipv6mode;
    s32 mode6;
  } const m6[] = {{0, 0}, {1, 1}, {2, 2}, {3, 1}, {4, 4}, {12, 12}, {13, 0}, {14, 0}, {15, 15}, {16, 0}};
  for (const auto& c : m4) {
    pppcfg_target* p = ppp();
    dslinterface* i = create(4, cfg("internet", DSLENCAP_PPPOE), p, 0, c.ipv4mode);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(p->mode4, c.mode4) << c.ipv4mode;
    dslinterface_destroy(i);
  }
  for (const auto& c : m6) {
    pppcfg_target* p = ppp();
    dslinterface* i = create(4, cfg("internet", DSLENCAP_PPPOE), p, c.ipv6mode, 0);
    EXPECT_EQ(p->mode6, c.mode6) << c.ipv6mode;
    dslinterface_destroy(i);
  }
  pppcfg_target* p0 = ppp();
  dslinterface* i0 = create(0, cfg("internet", DSLENCAP_PPPOE), p0);
  EXPECT_EQ(p0->gre_enabled, 1);
  EXPECT_EQ(p0->is_internet, 1);
  EXPECT_EQ(p0->attach_ipsec, 1);
  EXPECT_EQ(p0->lispgroup, -1);
  EXPECT_TRUE(i0->kindflags & DSLIFACE_KIND_IFACE0);
  pppcfg_target* p1 = ppp();
  create(1, cfg("voip", DSLENCAP_PPPOE), p1);
  EXPECT_EQ(p1->gre_enabled + p1->is_internet + p1->attach_ipsec, 0);
}

TEST_F(Dsl, ClassesCountersAndRouteFlag) {
  dslifaceconfig* c3 = cfg("voip");
  c3->stay_always_online = 0;
  c3->only_route_when_connected = 1;
  dslinterface* i3 = create(3, c3);
  std::vector<int> marked;
  for (int k = 0; k < 128; k++)
    if (i3->tcclassset_initial[k]) marked.push_back(k);
  EXPECT_EQ(marked, (std::vector<int>{35, 51}));
  EXPECT_EQ(memcmp(i3->tcclassset_initial, i3->tcclassset_dynamic, 128), 0);
  EXPECT_EQ(c3->only_route_when_connected, 0);  // not always online: cleared

  dslinterface* wg = create(7, cfg("tez-wg"));
  EXPECT_EQ(wg->tcclassset_initial[22], 1);
  dslinterface* ips = create(8, cfg("tez-ipsec"));
  EXPECT_EQ(ips->tcclassset_initial[19], 1);

  const char* names[] = {"voip_rx", "voip_rx_multicast", "voip_rx_broadcast",
                         "voip_tx", "voip_tx_multicast", "voip_tx_broadcast"};
  for (int k = 0; k < DSLIFACE_NSGC; k++) {
    ASSERT_NE(i3->sgc[k], nullptr);
    EXPECT_STREQ(i3->sgc[k]->name, names[k]);
    ASSERT_NE(i3->sgc[k]->bundle, nullptr);
    EXPECT_STREQ(i3->sgc[k]->bundle->name, "dsliface_voip");
    EXPECT_EQ((i3->sgc[k]->flags & TEZSGC_F_EGRESS) != 0, k >= DSLIFACE_SGC_TX) << names[k];
  }
}

TEST_F(Dsl, TakenSlotBadNumberAndCleanDestroy) {
  dslinterface* a = create(4, cfg("internet"));
  ASSERT_NE(a, nullptr);
  expect_error_log("dslinterface_create: interface 4 already exists");
  EXPECT_EQ(create(4, cfg("voip")), nullptr);
  EXPECT_EQ(dslglob.ifaces[4], a);
  EXPECT_EQ(create(16, cfg("voip")), nullptr);
  dp_standin_log_clear();
  dslinterface_destroy(a);
  EXPECT_EQ(dslglob.ifaces[4], nullptr);
  EXPECT_EQ(calls("dslcb_"), (std::vector<std::string>{"dslcb_freeing"}));
}

// Every allocation of a creation fails in turn: either no interface and
// nothing left, or an interface without that counter; destroying it leaves
// nothing either (the fixture counts the allocations).
TEST_F(Dsl, FailedAllocationAtAnySiteLeavesNothing) {
  dslifaceconfig* c = cfg("internet");
  const size_t before = live_allocations();
  for (u64 n = 1; n <= 20; n++) {
    alloc_fail_nth(n);
    if (n == 1) expect_error_log("malloc(");
    dslinterface* i = create(1, c);
    const bool failed = alloc_failed_count() > 0;
    alloc_fail_nth(0);
    if (n == 1) {
      EXPECT_EQ(i, nullptr);
    }
    if (i) dslinterface_destroy(i);
    EXPECT_EQ(live_allocations(), before) << n;
    if (!failed) break;
  }
}

TEST_F(Dsl, HeaderLengthsByEncapsulation) {
  vlanparam tag{1, 0, 7, 0, 0};
  struct {
    u32 encap;
    u32 llctype, hlen, plain, atm;
  } const cases[] = {
      {DSLENCAP_PPPOE, LLCTYPE_ETHER, 0, 22, 32},     {DSLENCAP_PPPOA_LLC, LLCTYPE_PPP, 0, 6, 6},
      {DSLENCAP_PPPOA_VCMUX, LLCTYPE_PPP, 0, 2, 2},   {DSLENCAP_ASYNCPPP, LLCTYPE_PPP, 0, 2, 2},
      {DSLENCAP_RBE, LLCTYPE_ETHER, 14, 14, 24},      {DSLENCAP_IP_NLPID, LLCTYPE_IP, 0, 4, 4},
      {DSLENCAP_IP_SNAP, LLCTYPE_IP, 0, 8, 8},        {DSLENCAP_IP_RAW, LLCTYPE_IP, 0, 0, 0},
  };
  for (const auto& c : cases)
    for (u32 kind : {u32(KNOLT_VCC_KIND_ETHER), u32(KNOLT_VCC_KIND_ATM)})
      for (bool tagged : {false, true}) {
        dslifaceconfig* conf = cfg("voip", c.encap);
        dslinterface* i = create(5, conf);
        vcc_[0].kind = kind;
        vcc_[0].encap = c.encap;
        vcc_[0].vlan = tagged ? &tag : nullptr;
        dslinterface_attach_vcc(i, &vcc_[0]);
        const bool vlan_kept = tagged && (c.encap == DSLENCAP_PPPOE || c.encap == DSLENCAP_RBE);
        EXPECT_EQ(i->llctype, c.llctype) << c.encap;
        EXPECT_EQ(i->hlen, c.hlen) << c.encap;
        EXPECT_EQ(i->linkhdrlen, (kind == KNOLT_VCC_KIND_ATM ? c.atm : c.plain) + (vlan_kept ? 4 : 0))
            << c.encap << " kind " << kind << " tagged " << tagged;
        dsliface_unlink_vcc(i);
        dslinterface_destroy(i);
      }
  // LISP and GRE need no VCC.
  dslinterface* l = create(6, cfg("lisp", DSLENCAP_LISP));
  EXPECT_EQ(dslinterface_attach_vcc(l, nullptr), 0);
  EXPECT_EQ(l->linkhdrlen, 0u);
  EXPECT_EQ(l->llctype, u32(LLCTYPE_IP));
}

TEST_F(Dsl, AttachErrorsReuseAndUpcalls) {
  // A mixed VCC on an interface whose own code is routed IP.
  dslinterface* ipl = create(5, cfg("voip", DSLENCAP_IP_NLPID));
  vcc_[1].encap = DSLENCAP_RBE_PPPOE;
  EXPECT_EQ(dslinterface_attach_vcc(ipl, &vcc_[1]), -22);
  EXPECT_EQ(ipl->pipe, nullptr);
  EXPECT_TRUE(receivers(vcc_[1]).empty());
  // No VCC for an access that needs one; GRE without a server.
  EXPECT_EQ(dslinterface_attach_vcc(ipl, nullptr), -22);
  EXPECT_EQ(dslinterface_attach_vcc(create(6, cfg("gre", DSLENCAP_GRE)), nullptr), -22);
  // A LAN record that does not exist.
  dslifaceconfig* lost = cfg("lost");
  dslinterface* nolan = dslinterface_create(7, lost, kMac1, kMac2, nullptr, srv_, nullptr, 2, 0);
  EXPECT_EQ(dslinterface_attach_vcc(nolan, &vcc_[0]), -3);

  dslinterface* i = create(1, cfg("internet"));
  dp_standin_log_clear();
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  const std::vector<std::string> up = calls("dslcb_");
  ASSERT_GE(up.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(up.end() - 2, up.end()),
            (std::vector<std::string>{"dslcb_attached", "dslcb_encap_update"}));
  char want[96];
  snprintf(want, sizeof want, "%p 35 8 4 14 %p vcc0", static_cast<void*>(i), nullptr);
  EXPECT_EQ(args_of("dslcb_attached"), want);
  EXPECT_EQ(args_of("dslcb_encap_update"), want);
  EXPECT_EQ(dslglob.netifaces[0].linkhdrlen, 14u);
  datapipe* dp = i->pipe;
  ASSERT_NE(dp, nullptr);
  EXPECT_EQ(receivers(vcc_[0]), (std::vector<u32>{1}));
  EXPECT_EQ(dslinterface_finish_setup(i), 0);
  EXPECT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), -17);
  dslinterface_detach_vcc(i);
  EXPECT_TRUE(receivers(vcc_[0]).empty());
  EXPECT_EQ(i->vcc, nullptr);
  EXPECT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  EXPECT_EQ(i->pipe, dp);  // kept
  // A second interface goes to the tail of the list.
  dslinterface* j = create(2, cfg("internet2"));
  ASSERT_EQ(dslinterface_attach_vcc(j, &vcc_[0]), 0);
  EXPECT_EQ(receivers(vcc_[0]), (std::vector<u32>{1, 2}));
  // An attach that was never finished is unlinked by the destroy.
  dslinterface_destroy(j);
  EXPECT_EQ(receivers(vcc_[0]), (std::vector<u32>{1}));
}

// Codes the send road cannot carry are refused where they would be
// installed; interface and configuration keep theirs.
TEST_F(Dsl, UncarriedEncapsulationCodesRefused) {
  dslifaceconfig* c = cfg("internet");
  dslinterface* i = create(1, c);
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  for (u32 code : {0u, 7u, 9u, 10u, 11u, 15u, 0xFFFFFFFFu}) {
    expect_error_log("illegal encap");
    dsliface_update_encap_and_vlancfg(i, code, nullptr);
    EXPECT_EQ(i->encap, u32(DSLENCAP_RBE)) << code;
    EXPECT_EQ(c->dsl_encap, DSLENCAP_RBE) << code;
    vcc_[1].encap = code == 9 || code == 11 ? 0 : code;
    dsliface_set_encap_and_vlancfg(i, &vcc_[1]);
    EXPECT_EQ(i->encap, u32(DSLENCAP_RBE)) << code;
  }
  // A carried code is installed and reported.
  dp_standin_log_clear();
  dsliface_update_encap_and_vlancfg(i, DSLENCAP_IP_RAW, nullptr);
  EXPECT_EQ(i->encap, u32(DSLENCAP_IP_RAW));
  EXPECT_EQ(c->dsl_encap, DSLENCAP_IP_RAW);
  EXPECT_EQ(count_of("dslcb_encap_update"), 1u);
}

TEST_F(Dsl, VlanRulesAndSwitches) {
  vlanparam tag{1, 0, 7, 0, 0}, untagged{0, 0, 9, 0, 0};
  dslifaceconfig* c = cfg("internet", DSLENCAP_PPPOE);
  dslinterface* i = create(1, c);
  struct {
    u32 vccencap;
    vlanparam* vccvlan;
    vlanparam* cfgvlan;
    u32 pppoevlanauto;
    const vlanparam* want;
  } const cases[] = {
      {DSLENCAP_PPPOE, &tag, nullptr, 0, &tag},
      {DSLENCAP_PPPOE, &untagged, nullptr, 0, nullptr},
      {DSLENCAP_IP_RAW, &tag, nullptr, 0, nullptr},
      {DSLENCAP_PPPOE, nullptr, &tag, 1, &tag},  // the configuration's when auto-detecting
      {DSLENCAP_PPPOE, nullptr, &tag, 0, nullptr},
      {DSLENCAP_AUTO, nullptr, &tag, 0, &tag},  // the interface's own code decides
  };
  for (const auto& k : cases) {
    vcc_[0].encap = k.vccencap;
    vcc_[0].vlan = k.vccvlan;
    c->vlancfg = k.cfgvlan;
    c->pppoevlanauto = s32(k.pppoevlanauto);
    i->vlan = nullptr;
    dsliface_set_encap_and_vlancfg(i, &vcc_[0]);
    EXPECT_EQ(i->vlan, k.want) << k.vccencap;
  }
  c->vlancfg = nullptr;
  i->vlan = &tag;
  i->linkhdrlen = 26;
  dslinterface_deactivate_vlan_tagging(i);
  EXPECT_EQ(i->vlan, nullptr);
  EXPECT_EQ(i->linkhdrlen, 22u);
  EXPECT_EQ(i->own_mac, i->mac[0]);
  dslinterface_activate_vlan_tagging(i);
  EXPECT_EQ(i->vlan, &tag);
  EXPECT_EQ(i->linkhdrlen, 26u);
  EXPECT_EQ(memcmp(i->own_mac, kMac2, 6), 0);
}

TEST_F(Dsl, RbeFramesByVersionAndLteMark) {
  dslinterface* i = create(1, cfg("internet"));
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  line_up(i);  // the on-demand connect needs the line
  struct {
    u8 version;
    u32 lte;
    u16 type;
    u8 dst0;
  } const cases[] = {{4, 0, 0x0800, 0x00}, {6, 0, 0x86DD, 0x00}, {4, 1, 0x0800, 0x02}};
  for (const auto& c : cases) {
    i->pipe->lte_hack = c.lte;
    Bytes pkt(40, 0);
    pkt[0] = u8(c.version << 4);
    sk_buff* skb = skb_of(pkt);
    ASSERT_EQ(dsliface_push_ether_header(i->pipe, skb), 0);
    ASSERT_EQ(skb->len, 54u);
    const u8* f = skb->data;
    EXPECT_EQ(Bytes(f + 6, f + 12), Bytes(kMac1, kMac1 + 6));
    EXPECT_EQ(u16(f[12] << 8 | f[13]), c.type);
    EXPECT_EQ(f[0], c.dst0);
    EXPECT_EQ(f[5], c.lte ? kMac1[5] : 0);
    kfree_skb(skb);
  }
  i->pipe->lte_hack = 0;
  // Through the road the frame reaches the device end of the pipe; the
  // Ethernet modules there answer for it (an ARP request for the IPv4 one).
  send_to_dslinterface(i, skb_of(ipv4(0xC0A8B214, 0xC6336401, 17, udp(4000, 53, 20))));
  EXPECT_GE(count_of("dslcb_send_frame"), 1u);
}

}  // namespace

// From the IPv6 operations, whose header and the rule engine's both define
// the IPv6 forward rule.
void dp_ip6_got_no_aftr(datapipe* dp);
int dp_4to6_use_static(datapipe* dp, const u8* aftr);
int dp_ip6_dhcpv6c_request_aftrfqdn(datapipe* dp, u32 on);

namespace {
const u8 kAftr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// 1 while the pipe's softwire is activated.
size_t softwire_started(datapipe* dp) { return dp->s46.ip4to6 && dp->s46.ip4to6->activated ? 1 : 0; }
}  // namespace

namespace {

// IPv4 over a softwire waits for IPv6 and then runs through the softwire;
// DS-Lite only without an AFTR turns IPv4 off; native IPv4 comes up at once.
TEST_F(Dsl, SoftwireModesWaitForIpv6) {
  const struct {
    const char* what;
    u32 ipv4mode;
    bool ipv6_first, no_aftr;
    u32 want_status;  // of the IPv4 chain after the IPv4 start
    size_t softwire_starts;
    u32 want_actmode;
  } cases[] = {
      {"native", 0, false, false, DP_CONN_CONNECTED, 0, 0},
      {"4to6 static before IPv6", 1, false, false, DP_CONN_CONNECTING, 0, 1},
      // With IPv6 up the static AFTR's softwire carries IPv4 at once.
      {"4to6 static after IPv6", 1, true, false, DP_CONN_CONNECTED, 1, 2},
      {"ds-lite-only without AFTR", 3, true, true, DP_CONN_DISCONNECTED, 0, 4},
  };
  u32 nr = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dslinterface* i = create(nr, cfg("voip", DSLENCAP_IP_RAW), nullptr, 2, c.ipv4mode);
    vcc_[0].encap = DSLENCAP_IP_RAW;
    ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
    line_up(i);
    datapipe* dp = i->pipe;
    // The softwire's own state says whether it was started.
    if (c.ipv4mode == 1) {
      ASSERT_EQ(dp_4to6_use_static(dp, kAftr), 0);
    }
    if (c.ipv6_first) dpmodchain_connected(&dp->ipv6chain);
    if (c.no_aftr) {
      dp_ip6_dhcpv6c_request_aftrfqdn(dp, 1);
      dp_ip6_got_no_aftr(dp);
    }
    dp_standin_log_clear();
    ASSERT_EQ(dpmodchain_setup_connection(&dp->ipv4chain), 0);
    EXPECT_EQ(dpmodchain_get_connstatus(&dp->ipv4chain), c.want_status);
    EXPECT_EQ(softwire_started(dp), c.softwire_starts);
    EXPECT_EQ(dp->ipv6.ip4actmode, c.want_actmode);
    if (!c.ipv6_first && c.ipv4mode) {
      // Started for IPv4's sake; once up, the softwire follows.
      EXPECT_EQ(dpmodchain_get_connstatus(&dp->ipv6chain), u32(DP_CONN_CONNECTING));
      dpmodchain_connected(&dp->ipv6chain);
      EXPECT_EQ(softwire_started(dp), 1u);
    }
    dslinterface_detach_vcc(i);
    dslinterface_destroy(i);
    nr++;
  }
}

std::vector<Bytes> g_sent;
int keep_frame(dslinterface*, sk_buff* skb) {
  g_sent.emplace_back(skb->data, skb->data + skb->len);
  kfree_skb(skb);
  return 0;
}

// A packet from the WAN that the NAT refuses is told to the interface as
// filtered and still answered: the notice leaves the packet to the pipe.
TEST_F(Dsl, RefusedWanPacketIsCountedAndAnswered) {
  dslifaceconfig* c = cfg("internet");
  c->etherencapcfg.ipaddr = cpu_to_be32(0xC0000202);
  c->etherencapcfg.netmask = cpu_to_be32(0xFFFFFF00);
  c->etherencapcfg.gateway = cpu_to_be32(0xC0000201);
  env_.dslcb_send_frame = keep_frame;
  g_sent.clear();
  dslinterface* i = create(1, c);
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  const u8 peer[6] = {0x02, 0, 0, 0, 0, 0x09};
  const Bytes udp_in = ipv4(0xC0000201, 0xC0000202, 17, udp(5000, 4711, 8));
  dp_rcv_packet(i->pipe, skb_of(ether(udp_in, 0x0800, kMac1, peer)));
  EXPECT_EQ(i->rcv_filtered, 1u);
  EXPECT_EQ(i->rcv_dropped, 0u);
  ASSERT_FALSE(g_sent.empty());
  const Bytes& f = g_sent.back();
  ASSERT_GE(f.size(), 14u + 28u + 28u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(peer, peer + 6));
  EXPECT_EQ(get_be16(&f[12]), 0x0800);
  EXPECT_EQ(f[14 + 9], 1);  // ICMP
  EXPECT_EQ(f[14 + 20], 3);  // destination unreachable
  EXPECT_EQ(f[14 + 21], 3);  // port unreachable
  EXPECT_EQ(get_be32(&f[14 + 16]), 0xC0000201u);
  g_sent.clear();
}

TEST_F(Dsl, ChainsByKindAndMode) {
  using V = std::vector<std::string>;
  dslinterface* rbe = create(1, cfg("internet"), nullptr, 2, 0);
  const V rbe_chain = chain(rbe);
  const V want_rbe = {"etherarp", "ipcheckinput", "bfdecho4", "ipfraginput", "twamp", "onlinecheck4", "ip_6to4",
                      "ipfwlow", "ripv2", "ipxfrm_outer", "ipmasq", "ipfwhighinput", "dnsmasq", "connmod",
                      "dnspreconn", "pinger", "igmpflt", "nbtflt", "dpfilter4", "ipfw_user", "ipfwhighoutput",
                      "pingresp", "ipfragoutput", "ip6ctl", "ip6_prefw", "ip6_checkinput", "bfdecho6", "ip6_ndisc",
                      "ip6_fraginput", "ip6_twamp", "ip6_6to4", "onlinecheck6", "ip6_dhcpc", "ip6_xfrm_outer",
                      "ip6_pinger", "ip6_ct", "ip6_dnspreconn", "ip6_connmod", "dpfilter6", "ip6_fw_user",
                      "ip6_addrflt", "ip6_fragoutput", "ip6_checkoutput"};
  EXPECT_EQ(rbe_chain, want_rbe);

  // Interface 0 over IP with DHCP, a 4-in-6 mode: GRE, DHCP and 4to6 modules.
  dslifaceconfig* c0 = cfg("voip", DSLENCAP_IP_NLPID);
  c0->etherencapcfg.use_dhcp_if_not_encap_ether = 1;
  const V ip0 = chain(create(0, c0, nullptr, 2, 2));
  const V want_ip0 = {"ipcheckinput", "bfdecho4", "ipfraginput", "ip4to6", "dhcpc", "twamp", "onlinecheck4", "gre4",
                      "ip_6to4", "ipfwlow", "ripv2", "ipmasq", "ipfwhighinput", "dnsmasq", "connmod", "dnspreconn",
                      "pinger", "igmpflt", "nbtflt", "dpfilter4", "ipfwhighoutput", "pingresp", "ipfragoutput",
                      "ip6ctl", "ip6_prefw", "ip6_checkinput", "bfdecho6", "ip6_addrconf", "ip6_fraginput",
                      "ip6_twamp", "ip6_6to4", "onlinecheck6", "gre6", "ip6_4to6", "ip6_dhcpc", "ip6_pinger",
                      "ip6_ct", "ip6_dnspreconn", "ip6_connmod", "dpfilter6", "ip6_addrflt", "ip6_fragoutput",
                      "ip6_checkoutput"};
  EXPECT_EQ(ip0, want_ip0);

  // IPv4 off: nothing of IPv4 but ip6ctl; IPv6 mode 16: no IPv6 module.
  const V v4off = chain(create(2, cfg("voip2", DSLENCAP_IP_RAW), nullptr, 2, 4));
  ASSERT_FALSE(v4off.empty());
  EXPECT_EQ(v4off.front(), "ip6ctl");
  EXPECT_EQ(std::count(v4off.begin(), v4off.end(), "ipmasq"), 0);
  const V v6client = chain(create(3, cfg("voip3", DSLENCAP_IP_RAW), nullptr, 16, 0));
  EXPECT_EQ(v6client.back(), "ip6ctl");

  const V wg = chain(create(7, cfg("tez-wg", DSLENCAP_IP_RAW), nullptr, 2, 0));
  const V want_wg = {"ipfraginput", "rp_filter", "ipfwlow", "wireguard", "ipmasq", "ipsecpremasq", "ipfwhighinput",
                     "nbtflt", "ipfw_user", "ipfwhighoutput", "ipfragoutput", "ip6ctl", "ip6_checkinput",
                     "ip6_fraginput", "ip6_wireguard", "dpfilter6", "ip6_fw_user", "ip6_fragoutput",
                     "ip6_checkoutput"};
  EXPECT_EQ(wg, want_wg);
  EXPECT_EQ(std::count(wg.begin(), wg.end(), "ipcheckinput") + std::count(wg.begin(), wg.end(), "dnsmasq"), 0);

  const V ipsec = chain(create(8, cfg("tez-ipsec", DSLENCAP_IP_RAW), nullptr, 2, 0));
  EXPECT_EQ(ipsec.size(), 34u);
  EXPECT_EQ(ipsec[4], "ipxfrm_inner");
  EXPECT_EQ(chain(create(9, cfg("gre", DSLENCAP_GRE))).size(), 36u);
  const V lisp = chain(create(10, cfg("lisp", DSLENCAP_LISP)));
  EXPECT_EQ(lisp.size(), 31u);  // not Internet: no outer IPsec module
  EXPECT_EQ(lisp[2], "lisp4");

  struct {
    u32 in, out;
  } const modes[] = {{0, 0}, {1, 1}, {2, 2}, {3, 1}, {4, 4}, {12, 12}, {13, 0}, {14, 14},
                     {15, 15}, {16, 0}, {17, 17}, {18, 0}};
  for (const auto& m : modes) EXPECT_EQ(dsliface_pipe_ip6mode(m.in), m.out) << m.in;
}

TEST_F(Dsl, IpPipeStartParameters) {
  // IP over ATM: `use_dhcp` without `use_dhcp_if_not_encap_ether` runs static.
  dslifaceconfig* c = cfg("voip", DSLENCAP_IP_SNAP);
  c->etherencapcfg.use_dhcp = 1;
  c->etherencapcfg.ipaddr = cpu_to_be32(0xC0000202);
  c->etherencapcfg.dns1 = cpu_to_be32(0xC0000235);
  c->mtu = 576;  // too small: ignored
  dslinterface* i = create(5, c);
  vcc_[0].kind = KNOLT_VCC_KIND_ATM;
  vcc_[0].encap = DSLENCAP_IP_SNAP;
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  EXPECT_EQ(i->dhcp, 0u);
  EXPECT_EQ(c->etherencapcfg.use_dhcp, 0);
  EXPECT_EQ(dp_get_snd_ipaddr(i->pipe), cpu_to_be32(0xC0000202));
  be32 gw;
  u32 plen;
  ASSERT_EQ(dp_find_route(i->pipe, cpu_to_be32(0xC0000235), &gw, &plen), 0);  // host route to DNS 1
  EXPECT_EQ(plen, 32u);
  EXPECT_EQ(dp_find_route(i->pipe, cpu_to_be32(0), &gw, &plen), -1);  // none to DNS 2, 0.0.0.0
  const u16 mtu = dp_get_snd_mtu(i->pipe);
  EXPECT_GT(mtu, 576);
  EXPECT_EQ(c->stay_always_online, 1);
  EXPECT_EQ(args_of("dslcb_stay_always_online"), ptr_text(i) + " 1");

  // 1400 lowers a 1500 send MTU.
  dslifaceconfig* c2 = cfg("voip2", DSLENCAP_IP_RAW);
  c2->mtu = 1400;
  dslinterface* j = create(6, c2);
  vcc_[1].encap = DSLENCAP_IP_RAW;
  ASSERT_EQ(dslinterface_attach_vcc(j, &vcc_[1]), 0);
  EXPECT_EQ(dp_get_snd_mtu(j->pipe), mtu < 1400 ? mtu : 1400);
}

// With the DHCP client only the set report slots are wired.
TEST_F(Dsl, DhcpReportsWiredOnlyForSetSlots) {
  env_.dslcb_uspinfo = nullptr;
  env_.dslcb_sipserver = nullptr;
  dslifaceconfig* c = cfg("internet");
  c->etherencapcfg.use_dhcp = 1;
  dslinterface* i = create(1, c);
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  EXPECT_EQ(i->dhcp, 1u);
  const dhcpc* d = dhcpc_of(i->pipe);
  ASSERT_NE(d, nullptr);
  const struct {
    const char* what;
    bool fn;
    void* arg;
  } wired[] = {{"tr069info", d->tr069info.func != nullptr, d->tr069info.arg},
               {"dnsdomain", d->dnsdomain.func != nullptr, d->dnsdomain.arg},
               {"renew", d->renew.func != nullptr, d->renew.arg},
               {"replicate", d->replicate_cb.func != nullptr, d->replicate_cb.arg},
               {"zerotouch", d->zerotouch.func != nullptr, d->zerotouch.arg}};
  for (const auto& w : wired) {
    EXPECT_TRUE(w.fn) << w.what;
    EXPECT_EQ(w.arg, i) << w.what;
  }
  EXPECT_EQ(d->uspinfo.func, nullptr);
  EXPECT_EQ(d->sipserver.func, nullptr);
  // A wired report reaches its slot with the interface.
  dp_standin_log_clear();
  d->dnsdomain.func(d->dnsdomain.arg, "example.net");
  EXPECT_EQ(args_of("dslcb_dnsdomain"), ptr_text(i));
}

TEST_F(Dsl, FinishRegistersRoutesAndRouting) {
  dslifaceconfig* c = cfg("internet");
  stringlist_append_string(&c->routes, "permit ip any any");
  dslinterface* i = create(1, c);
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  dp_standin_log_clear();
  EXPECT_EQ(dslinterface_finish_setup(i), 0);
  EXPECT_TRUE(dsliface_test_flag(i, DSLIFACE_F_ATTACHED));
  datapipe* rdp = dslglob.netifaces[0].pipe;
  ip6_route_state* r6 = ip6_route_state_of(rdp);
  ASSERT_NE(r6, nullptr);
  const ip6_routeset* rs6 = ip6_route_find(r6, i->pipe);
  ASSERT_NE(rs6, nullptr);
  EXPECT_EQ(rs6->internet, 1u);
  EXPECT_EQ(rs6->disabled, 0u);
  EXPECT_EQ(rs6->local_only, 0u);  // the record's dproutes_only_for_local, as for IPv4
  iproute_ctx* r = iproute_ctx_of(rdp);
  ASSERT_NE(r, nullptr);
  const iprouteset* rs = iproute_find(r, i->pipe);
  ASSERT_NE(rs, nullptr);
  EXPECT_STREQ(rs->set->name, "defaultroute");
  EXPECT_EQ(rs->set->defpolicy, u32(IPACCESS_DENY));
  EXPECT_EQ(rs->isdefault, 1u);  // the Internet connection's default route
  EXPECT_EQ(r->defroutes, rs);
  EXPECT_EQ(i->route_enabled_ipv4, 1u);
  EXPECT_EQ(i->route_enabled_ipv6, 1u);
  // Detach takes the routes out again.
  dslinterface_detach_vcc(i);
  EXPECT_EQ(iproute_find(r, i->pipe), nullptr);
  EXPECT_EQ(ip6_route_find(r6, i->pipe), nullptr);
  EXPECT_EQ(count_of("dslcb_detached"), 1u);
  // Without a pipe: -1, the mark set all the same.
  dslinterface* k = create(2, cfg("voip"));
  EXPECT_EQ(dslinterface_finish_setup(k), -1);
  EXPECT_TRUE(dsliface_test_flag(k, DSLIFACE_F_ATTACHED));
}

TEST_F(Dsl, RoutingPerKindAndOnlyWhenConnected) {
  struct {
    const char* name;
    u32 always_online, only_connected, route_control, want4;
  } const cases[] = {
      {"internet", 1, 0, 1, 1}, {"internet", 1, 1, 1, 0}, {"internet", 1, 1, 0, 1},
      {"voip", 1, 0, 1, 1},     {"voip", 1, 1, 1, 0},     {"voip", 0, 1, 1, 1},  // cleared at creation
  };
  for (const auto& c : cases) {
    dslifaceconfig* conf = cfg(c.name);
    conf->stay_always_online = s32(c.always_online);
    conf->only_route_when_connected = s32(c.only_connected);
    dslinterface* i = create(1, conf);
    i->route_control_automatic = c.route_control;
    ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
    dslinterface_finish_setup(i);
    EXPECT_EQ(i->route_enabled_ipv4, c.want4) << c.name << " " << c.only_connected << " " << c.route_control;
    dslinterface_detach_vcc(i);
    dslinterface_destroy(i);
  }
  // The switch for both families, without routing pipe -1.
  dslinterface* i = create(1, cfg("internet"));
  EXPECT_EQ(dslinterface_set_routing(i, 1), -1);
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  dp_standin_log_clear();
  EXPECT_EQ(dslinterface_set_routing(i, 0), 0);
  EXPECT_EQ(i->route_enabled_ipv4 + i->route_enabled_ipv6, 0u);
  EXPECT_EQ(count_of("dslcb_iproute_routes_enabled"), 1u);
  EXPECT_EQ(count_of("dslcb_ip6_route_routes_enabled"), 1u);
  // A pipe without an IPv6 set (no IPv6): the routing is not asked for
  // one, and no line names it missing.
  ASSERT_EQ(dslinterface_finish_setup(i), 0);
  ASSERT_EQ(dp_ip6_route_del_routes(dslglob.netifaces[0].pipe, i->pipe), 0);
  i->routes_added &= ~2u;
  const size_t missing = count_lines("not found");
  EXPECT_EQ(dslinterface_set_routing(i, 1), 0);
  EXPECT_EQ(i->route_enabled_ipv4, 1u);
  EXPECT_EQ(i->route_enabled_ipv6, 0u);
  EXPECT_EQ(count_lines("not found"), missing);
}

TEST_F(Dsl, LanRecordsProcFilesAndRecreation) {
  netiface& n = dslglob.netifaces[0];
  ASSERT_EQ(dslglob.nnetifaces, 1u);
  ASSERT_NE(n.pipe, nullptr);
  EXPECT_EQ(n.ipaddr, cpu_to_be32(0xC0A8B201));
  std::string want =
      "Name           : lan\nIP address     : 192.168.178.1\nEncap length   : 0\nrecv NAPI      : 0\n"
      "xmit NAPI      : 0\n";
  for (unsigned cpu = 0; cpu < num_possible_cpus() && cpu < 4; cpu++) {
    char b[64];
    snprintf(b, sizeof b, "recv qlen %2d   : 0\nxmit qlen %2d   : 0\n", cpu, cpu);
    want += b;
  }
  EXPECT_EQ(procfs("/proc/knolt/netiface/lan/status"), want);
  EXPECT_EQ(procfs_write("/proc/knolt/netiface/lan/napi_control", "xmit 1\n"), 7);
  EXPECT_EQ(n.tx_napi, 0);
  EXPECT_EQ(procfs_write("/proc/knolt/netiface/lan/napi_control", "xmit 0\n"), 7);
  EXPECT_EQ(n.tx_napi, 1);
  EXPECT_NE(procfs("/proc/knolt/netiface/lan/status").find("xmit NAPI      : 1\n"), std::string::npos);
  EXPECT_LT(procfs_write("/proc/knolt/netiface/lan/napi_control", "both 0\n"), 0);
  EXPECT_EQ(procfs("/proc/knolt/netiface/lan/napi_control"),
            "recv 1/0 (current 0) - disable NAPI via knolt_net_recv\n"
            "xmit 1/0 (current 1) - disable NAPI via knolt_net_xmit\n");
  EXPECT_STREQ(n.pipe->name, "datapipe-lan");
  EXPECT_EQ(knolt_create_netifaces(nullptr, srv_), 0);
  EXPECT_EQ(dslglob.nnetifaces, 0u);
  EXPECT_EQ(dslglob.netifaces[0].pipe, nullptr);
  EXPECT_FALSE(procfs_exists("/proc/knolt/netiface/lan"));
}

TEST_F(Dsl, NetbiosRejectRulesLeftOut) {
  ipaccessset* set = ipaccess_create_set("s", IPACCESS_PERMIT, 0, 0);
  struct {
    const char* text;
    int added;
  } const cases[] = {
      {"reject tcp any any eq 445", 0},     {"reject udp any any eq 135", 0},
      {"reject udp any any range 137 139", 0}, {"deny tcp any any eq 445", 1},
      {"reject tcp any any eq 446", 1},     {"reject tcp any host 10.0.0.1 eq 445", 1},
  };
  for (const auto& c : cases) {
    const int before = set->ipv4.count;
    EXPECT_EQ(parse_and_add_accessrule(set, c.text), 0) << c.text;
    EXPECT_EQ(set->ipv4.count - before, c.added) << c.text;
  }
  EXPECT_EQ(parse_and_add_accessrule(set, "permit bogus"), -1);
  const int before = set->ipv4.count;
  EXPECT_EQ(parse_and_prepend_accessrule(set, "reject tcp any any eq 445"), 0);
  EXPECT_EQ(set->ipv4.count, before + 1);
  ipaccess_destroy_set(set);
}

TEST_F(Dsl, DatapipeParameters) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, DP_SEC_HOST, {"ipmasq"});
  DPCFG_config* c = dsltest::make_dpcfg_config();
  c->icmp = QN4CFG_DPCFG_icmp_alloc();
  c->icmp->destunreach_rate = {3, 1000};
  c->masqtimeouts = QN4CFG_DPCFG_masq_timeouts_alloc();
  c->masqtimeouts->tcp = 7200;
  c->masqtimeouts->ip_frag_time = 30;
  c->filter_teredo = 1;
  c->filter_smtp = 1;
  c->highoutput = QN4CFG_DPCFG_ipfw_set_alloc();
  stringlist_append_string(&c->highoutput->accesslist, "deny tcp any any eq 25");
  c->lowinput = QN4CFG_DPCFG_ipfw_set_alloc();
  c->lowinput->policy = dsltest::dup("deny");
  c->lowoutput = QN4CFG_DPCFG_ipfw_set_alloc();
  stringlist_append_string(&c->lowoutput->accesslist, "reject udp any any eq 1900");
  c->highinput = QN4CFG_DPCFG_ipfw_set_alloc();
  c->highinput->policy = dsltest::dup("reject");
  stringlist_append_string(&c->highinput->accesslist, "permit tcp any any eq 22");
  // Without IPv6 the ip6mode form adds no Teredo rules.
  EXPECT_EQ(set_dp_parameters_ip6mode(dp, c, 0, 0), 0);
  EXPECT_EQ(dp->security, 2u);
  ASSERT_NE(dp_get_ipfw_snd_high(dp), nullptr);
  EXPECT_STREQ(dp_get_ipfw_snd_high(dp)->name, "hout");
  EXPECT_EQ(dp_get_ipfw_snd_high(dp)->ipv4.count, 1);
  EXPECT_EQ(dp->dpfilter[1].on, 1u);
  EXPECT_EQ(dp->dpfilter[1].directions, 5u);
  EXPECT_EQ(dp->icmp.rl[DP_RL_DESTUNREACH].burstfactor, 3u);
  EXPECT_EQ(dp->icmp.rl[DP_RL_DESTUNREACH].interval, 1000u);
  // The four sets as their /proc files show them; without IPv6 no Teredo
  // rules in "hout".
  const struct {
    const ipaccessset* set;
    const char* text;
  } sets[] = {{dp->rcv4.fw_low, "set lin deny\n"},
              {dp->snd4.fw_low, "set lout permit\n  IPv4 reject udp any any eq 1900\n  IPv6 reject udp any any eq 1900\n"},
              {dp->rcv4.fw_high, "set hin reject\n  IPv4 permit tcp any any eq 22\n  IPv6 permit tcp any any eq 22\n"},
              {dp->snd4.fw_high, "set hout permit\n  IPv4 deny tcp any any eq 25\n  IPv6 deny tcp any any eq 25\n"}};
  for (const auto& k : sets) {
    std::string text;
    dpmod_procfs_show_set(nullptr, collect, &text, k.set);
    EXPECT_EQ(text, k.text);
  }
  u32 t[IPMASQ_TIMEOUTS];
  dp_get_ipmasq_timeouts(dp, t);
  EXPECT_EQ(t[1], 7200u);
  // The plain form always adds them.
  EXPECT_EQ(set_dp_parameters(dp, c, 0), 0);
  EXPECT_EQ(dp_get_ipfw_snd_high(dp)->ipv4.count, 3);
  // DNS servers get their permit rules at the head of the send-high set.
  const be32 d1 = cpu_to_be32(0xC0000235), d2{};
  EXPECT_EQ(setup_dns(dp, &d1, &d2), 0);
  EXPECT_EQ(dp_get_ipfw_snd_high(dp)->ipv4.count, 4);
  const ipaccessrule* head = dp_get_ipfw_snd_high(dp)->ipv4.head;
  EXPECT_EQ(head->policy, u32(IPACCESS_PERMIT));
  EXPECT_EQ(head->protocol, 17);
  EXPECT_EQ(head->dst, 0xC0000235u);
  EXPECT_EQ(head->dstport_lo, 53);
  // No firewall: the filters go off.
  EXPECT_EQ(set_dp_parameters(dp, c, 1), 0);
  EXPECT_EQ(dp->dpfilter[1].on, 0u);
  EXPECT_EQ(dp->netbiosfilter, 0u);
  EXPECT_EQ(set_dp_parameters(dp, nullptr, 0), 0);
  QN4CFG_DPCFG_config_free(&c);
  dp_destroy(dp);  // its sets go before the rule engine
}

// On unload the datapipe environment goes before the interface layer and
// takes every pipe with it; the layer's own teardown must not free them again.
TEST_F(Dsl, UnsetupAfterTheEnvironmentWentFreesOnlyItsOwn) {
  dslinterface* i = create(3, cfg("internet"));
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  ASSERT_NE(i->pipe, nullptr);
  dpenv_exit();
  nolt_unsetup(1);
  EXPECT_EQ(dslglob.ifaces[3], nullptr);
  EXPECT_TRUE(receivers(vcc_[0]).empty());
}

TEST_F(Dsl, SetupCompleteAndBoxInfo) {
  dslifaceconfig* a = cfg("internet");
  dslinterface* i = create(1, a);
  dslifaceconfig* b = cfg("voip");
  b->disable_ondemand = 1;
  dslinterface* j = create(2, b);
  dslglob.mode = DSLIFACEGLOB_MODE_SYNC;
  i->daemonflags = 1;
  i->vlan_autodetect = 1;
  dp_standin_log_clear();
  nolt_setup_complete();
  EXPECT_EQ(i->doreconnect, 3u);
  EXPECT_EQ(j->doreconnect, 0u);
  // Autodetection waits 3 s before the first dial (one retry counted).
  EXPECT_EQ(args_of("dslcb_redialinfo"), ptr_text(i) + " 3 1");
  EXPECT_TRUE(ctimer_pending_internal(&i->redial_timer));
  nolt_set_boxinfo("0123456789abcdefXYZ", "serial", nullptr);
  EXPECT_STREQ(dslglob.boxinfo[0], "0123456789abcde");
  EXPECT_STREQ(dslglob.boxinfo[1], "serial");
  EXPECT_STREQ(dslglob.boxinfo[2], "");
  nolt_set_ipmasqrange(4);
  EXPECT_EQ(dslglob.ipmasqrange, 4u);
  nolt_set_ipmasqrange(0);
}

}  // namespace

namespace {

// The IPv6 control reports of a pipe reach the core with the interface
// first; an act-mode "off" of a family that is not connected reports it down.
TEST_F(Dsl, Ipv6ControlReports) {
  dslifaceconfig* c = cfg("internet");
  dslinterface* i = create(1, c, nullptr, 2, 6);
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  const dp_ipv6_callbacks& cb = i->pipe->ip6cb;
  ASSERT_EQ(cb.mtu.arg, i);
  dp_standin_log_clear();
  cb.mtu.func(i->pipe, cb.mtu.arg, 1480u);
  cb.ip4actmode.func(i->pipe, cb.ip4actmode.arg, 4u);
  cb.ip6actmode.func(i->pipe, cb.ip6actmode.arg, 2u);
  cb.noaftr.func(i->pipe, cb.noaftr.arg, 0u);
  cb.nosoftwire.func(i->pipe, cb.nosoftwire.arg, 0u);
  EXPECT_EQ(calls("dslcb_"), (std::vector<std::string>{"dslcb_ip6_mtu", "dslcb_ip4_actmode", "dslcb_disconnected",
                                                       "dslcb_ip6_actmode", "dslcb_ip6_noaftr",
                                                       "dslcb_ip6_nosoftwire"}));
  char want[64];
  snprintf(want, sizeof want, "%p", static_cast<void*>(i));
  EXPECT_EQ(args_of("dslcb_ip6_mtu"), want);
  // The control's other reports, called the way the control calls them,
  // reach their slots in order with the interface first.
  struct prefix_seen {
    u32 first, len, valid, preferred, xlen;
    const u8 *prefix, *excluded;
  };
  static prefix_seen seen;
  seen = {};
  env_.dslcb_ip6_prefixinfo = [](dslinterface*, u32 a, const u8* p, u32 l, u32 v, u32 pr, const u8* x, u32 xl) {
    seen = {a, l, v, pr, xl, p, x};
  };
  const u8 addr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1};
  const u8 excluded[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 2};
  dp_standin_log_clear();
  datapipe* dp = i->pipe;
  cb.addrinfo.func(dp, cb.addrinfo.arg, addr, 64u, 3600u, 1800u, 0u);
  dp->ip6cb.got_begin(dp, dp->ip6cb.got_arg, 2u);
  cb.dnsserver.func(dp, cb.dnsserver.arg, 2u, addr, 600u);
  cb.ntpserver.func(dp, cb.ntpserver.arg, 2u, "ntp.example", 11u);
  dp->ip6cb.got_commit(dp, dp->ip6cb.got_arg, 2u);
  cb.tr069info.func(dp, cb.tr069info.arg, "http://acs.example", "code");
  cb.uspinfo.func(dp, cb.uspinfo.arg, "a", "b", "c", "d", "e");
  cb.dhcpoption_zerotouch.func(dp, cb.dhcpoption_zerotouch.arg, "zt");
  cb.aftr.func(dp, cb.aftr.arg, addr);
  cb.aftrfqdn.func(dp, cb.aftrfqdn.arg, "aftr.example");
  cb.ip4_464xlat_detection_wanted.func(dp, cb.ip4_464xlat_detection_wanted.arg, 1u);
  cb.ip4_464xlat_prefix.func(dp, cb.ip4_464xlat_prefix.arg, addr, 96u, 1u);
  cb.prefix.func(dp, cb.prefix.arg, 1u, addr, 56u, -1, -1, excluded, 0u);
  dp->ip6cb.bound(dp, dp->ip6cb.bound_arg);
  dp->ip6cb.unbound(dp, dp->ip6cb.bound_arg, 4001u, "server failure");
  cb.addr_learned.func(dp, cb.addr_learned.arg, 2u);
  EXPECT_EQ(calls("dslcb_"),
            (std::vector<std::string>{"dslcb_ip6_addrinfo", "dslcb_ip6_gotbegin", "dslcb_ip6_dnsserver",
                                      "dslcb_ip6_ntpserver", "dslcb_ip6_gotcommit", "dslcb_ip6_tr069info",
                                      "dslcb_ip6_uspinfo", "dslcb_ip6_dhcpoption_zerotouch", "dslcb_ip6_aftr",
                                      "dslcb_ip6_aftrfqdn", "dslcb_ip4_464xlat_detection_wanted",
                                      "dslcb_ip4_464xlat_prefix", "dslcb_ip6_prefix_bound",
                                      "dslcb_ip6_prefix_unbound", "dslcb_ip6_addr_learned"}));
  for (const char* slot : {"dslcb_ip6_addrinfo", "dslcb_ip6_dnsserver", "dslcb_ip6_prefix_unbound"})
    EXPECT_EQ(args_of(slot), want) << slot;
  EXPECT_EQ(seen.first, 1u);
  EXPECT_EQ(seen.prefix, addr);
  EXPECT_EQ(seen.len, 56u);
  EXPECT_EQ(seen.valid, ~0u);
  EXPECT_EQ(seen.preferred, ~0u);
  EXPECT_EQ(seen.excluded, excluded);
  EXPECT_EQ(seen.xlen, 0u);
  // Native IPv4 mode: no AFTR and no softwire say nothing.
  i->ipv4mode = 0;
  dp_standin_log_clear();
  cb.noaftr.func(i->pipe, cb.noaftr.arg, 1u);
  cb.nosoftwire.func(i->pipe, cb.nosoftwire.arg, 1u);
  EXPECT_TRUE(calls("dslcb_").empty());
}

}  // namespace

namespace {

// The IPv4 chain of a static IP interface: connecting tells the core and
// marks the chain up at once; up and down switch routing when routes follow
// the connection.
TEST_F(Dsl, StaticIpv4ChainUpAndDown) {
  dslifaceconfig* c = cfg("internet");
  c->only_route_when_connected = 1;
  dslinterface* i = create(1, c);
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  ASSERT_EQ(dslinterface_finish_setup(i), 0);
  EXPECT_EQ(i->route_enabled_ipv4, 0u);
  dpmodchain& ch = i->pipe->ipv4chain;
  EXPECT_EQ(ch.connect_allowed(i->pipe, ch.connect_allowed_arg), 0) << "no line yet";
  line_up(i);
  ASSERT_NE(ch.connect, nullptr);
  EXPECT_EQ(ch.connect_allowed(i->pipe, ch.connect_allowed_arg), 1);
  i->doreconnect = 3;
  dp_standin_log_clear();
  ch.connect(ch.connect_arg, nullptr);
  EXPECT_EQ(i->doreconnect, 2u);
  EXPECT_EQ(count_of("dslcb_connecting"), 1u);
  EXPECT_EQ(i->connected_ipv4, 1u);
  EXPECT_EQ(i->route_enabled_ipv4, 1u);
  ch.cb_disconnected(i->pipe, 0, ch.cb_arg);
  EXPECT_EQ(i->connected_ipv4, 0u);
  EXPECT_EQ(i->route_enabled_ipv4, 0u);
}

}  // namespace

namespace {

// GRE rides on interface 0's pipe; LISP takes its addresses from the EIDs.
TEST_F(Dsl, GreAndLispPipes) {
  dslinterface* i0 = create(0, cfg("internet"));
  ASSERT_EQ(dslinterface_attach_vcc(i0, &vcc_[0]), 0);
  dslifaceconfig* gc = cfg("gre", DSLENCAP_GRE);
  gc->gre_server_cfg.server = dsltest::dup("gre.example");
  gc->stay_always_online = 0;
  dslinterface* g = create(2, gc);
  ASSERT_EQ(dslinterface_attach_vcc(g, nullptr), 0);
  EXPECT_TRUE(dsliface_test_flag(g, DSLIFACE_F_SHOWTIME));
  EXPECT_EQ(gc->stay_always_online, 1);  // forced on
  EXPECT_EQ(g->vcc, nullptr);
  dp_standin_log_clear();
  EXPECT_EQ(dslinterface_finish_setup(g), 0);
  EXPECT_NE(g->gretunnel, nullptr);
  EXPECT_EQ(dp_gre_server_change_begin(dslglob.ifaces[0]->pipe, "gre.example"), 0) << "the tunnel's server on interface 0";

  lispglob.neid4 = 1;
  lispglob.eid4 = cpu_to_be32(0x0A000000);
  lispglob.eid4_plen = 24;
  dslifaceconfig* lc = cfg("lisp", DSLENCAP_LISP);
  dslinterface* l = create(3, lc);
  ASSERT_EQ(dslinterface_attach_vcc(l, nullptr), 0);
  EXPECT_EQ(lc->stay_always_online, 0);  // forced off
  EXPECT_EQ(dp_get_snd_ipaddr(l->pipe), cpu_to_be32(0x0A000001));
  EXPECT_EQ(dp_get_rcv_ipaddr(l->pipe), cpu_to_be32(0xC0A8B201));
  EXPECT_EQ(dp_get_netmask(l->pipe), cpu_to_be32(0xFFFFFFFF));
  EXPECT_EQ(dslinterface_finish_setup(l), 0);
  EXPECT_EQ(l->route_enabled_ipv4, 1u);
  // Destroying the GRE interface takes its tunnel along.
  dslinterface_destroy(g);
}

}  // namespace

namespace {

// The wiring of a new pipe: RIPv2 sender, no-masquerading networks, port
// restriction, LAN-side routes and box texts.
TEST_F(Dsl, NewPipeWiring) {
  dslifaceconfig* c = cfg("internet");
  c->ripv2authmode = 2;
  c->ripv2md5_keyid = 3;
  c->ripv2passwd = dsltest::dup("k");
  c->ripv2_update_timer = 30;
  c->ripv2_announce_routes = QN4CFG_route_alloc();
  c->ripv2_announce_routes->ipaddr = cpu_to_be32(0x0A000000);
  c->ripv2_announce_routes->mask = cpu_to_be32(0xFF000000);
  c->ripv2_announce_routes->metric = 2;
  c->static_nets = QN4CFG_ipv4net_alloc();
  c->static_nets->enabled = 1;
  c->static_nets->prefix = cpu_to_be32(0xC6336400);
  c->static_nets->netmask = cpu_to_be32(0xFFFFFF00);
  c->ifaceroutes = QN4CFG_dslifaceroute_alloc();
  c->ifaceroutes->enabled = 1;
  c->ifaceroutes->ipaddr = cpu_to_be32(0xCB007105);
  c->ifaceroutes->mask = cpu_to_be32(0xFFFFFF00);
  nolt_set_boxinfo("00040E", "serial", "box");
  dslinterface* i = create(1, c);
  dp_standin_log_clear();
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  const ripv2_ctx* rip = i->pipe->ripv2;
  ASSERT_NE(rip, nullptr);
  EXPECT_EQ(rip->auth, u32(RIPV2_AUTH_MD5));
  EXPECT_EQ(rip->keyid, 3);
  EXPECT_EQ(rip->key[0], 'k');
  EXPECT_EQ(rip->update_interval, 30u);
  ASSERT_EQ(rip->snd_routes_count, 1u);
  EXPECT_EQ(rip->sndroutes->prefixlen, 8);
  EXPECT_EQ(get_be32(rip->sndroutes->entry + 4), 0x0A000000u);
  EXPECT_EQ(get_be32(rip->sndroutes->entry + 16), 2u);  // the metric
  const ipmasq_nomasq_net* net = ipmasq_nomasq_first(ipmasq_state_of(i->pipe));
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->network, cpu_to_be32(0xC6336400));
  EXPECT_EQ(net->mask, cpu_to_be32(0xFFFFFF00));
  EXPECT_EQ(ipmasq_nomasq_next(net), nullptr);
  be32 gw;
  u32 plen;
  ASSERT_EQ(dp_find_route(i->pipe, cpu_to_be32(0xCB0071FE), &gw, &plen), 0);
  EXPECT_EQ(plen, 24u);
  nolt_set_boxinfo(nullptr, nullptr, nullptr);
}

// The NAT's reports (multicast, source addresses, new connections) and the
// port-set report reach their slots with the interface; Internet pipes
// take the user access sets of the table.
TEST_F(Dsl, PipeReportsAndUserAccessSets) {
  ipaccessset* set = ipaccess_create_set("u", IPACCESS_PERMIT, 0, 0);
  const dp_user_access_set table[] = {{7, set}};
  dslglob.nuseraccess = 1;
  dslglob.useraccess = table;
  dslinterface* i = create(1, cfg("internet"));
  dp_standin_log_clear();
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  // The IPv6 connection tracking's source reports go to the interface.
  const ip6_ct_ctx* ct = __atomic_load_n(&i->pipe->ip6_ct, __ATOMIC_ACQUIRE);
  ASSERT_NE(ct, nullptr);
  EXPECT_NE(ct->src_report_fn, nullptr);
  EXPECT_EQ(ct->src_report_arg, static_cast<void*>(i));
  line_up(i);  // the LAN host's datagram dials on demand
  dslinterface* v = create(2, cfg("voip"));
  ASSERT_EQ(dslinterface_attach_vcc(v, &vcc_[1]), 0);
  u32 n = 0;
  const dp_user_access_set* got = nullptr;
  ASSERT_EQ(ipfw_user_installed(i->pipe, &n, &got), 1);
  EXPECT_EQ(got, table);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(ipfw_user_installed(v->pipe, &n, &got), -1);  // not an Internet pipe
  got = nullptr;
  ASSERT_EQ(ip6_fw_user_installed(i->pipe, &n, &got), 1);
  EXPECT_EQ(got, table);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(ip6_fw_user_installed(v->pipe, &n, &got), -1);
  dp_standin_log_clear();
  const std::string me = ptr_text(i);
  ipmasq_state* st = ipmasq_state_of(i->pipe);
  ASSERT_NE(st, nullptr);
  ASSERT_NE(st->openport_cb, nullptr);
  const openport_notice port{};
  const struct {
    const char* slot;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"dslcb_mc_query_from_wan_recvd", [&] { st->mc_query(cpu_to_be32(0xEF010203), st->mc_arg); }, me + " ef010203"},
      {"dslcb_mc_report_to_wan_added", [&] { st->mc_added(cpu_to_be32(0xEF010203), st->mc_arg); }, me},
      {"dslcb_mc_report_to_wan_removed", [&] { st->mc_removed(cpu_to_be32(0xEF010203), st->mc_arg); }, me},
      {"dslcb_openport_v4_notify", [&] { st->openport_cb(&port, st->openport_arg); }, me},
      // With no address in use the report is the end mark alone.
      {"dslcb_src_address_report_v4", [&] { dp_ipmasq_trigger_src_address_report(i->pipe); }, me + " 00000000 0 0"},
      {"dslcb_ip4_port_restriction_notify", [&] { dp_port_restriction_enable(i->pipe, 6, 8, 0x34); },
       me + " 1 6 8 52"},
      // A LAN host's first datagram opens a NAT entry.
      {"dslcb_conntrack_newconnection_v4",
       [&] { send_to_dslinterface(i, skb_of(ipv4(0xC0A8B214, 0xC6336401, 17, udp(4000, 53, 20)))); }, me},
  };
  for (const auto& c : cases) {
    c.make();
    EXPECT_EQ(args_of(c.slot), c.want) << c.slot;
  }
  // An optional slot left empty takes nothing.
  env_.dslcb_mc_report_to_wan_added = nullptr;
  st->mc_added(cpu_to_be32(0xEF010203), st->mc_arg);
  EXPECT_EQ(count_of("dslcb_mc_report_to_wan_added"), 1u);
  dslinterface_destroy(v);
  dslinterface_destroy(i);
  dslglob.nuseraccess = 0;
  dslglob.useraccess = nullptr;
  ipaccess_destroy_set(set);
}

}  // namespace

namespace {

TEST_F(Dsl, IgmpNeedByUpstreamAndRip) {
  struct {
    u32 upstream, rip, want;
  } const cases[] = {{0, 0, 0}, {1, 1, 1}, {1, 0, 1}, {0, 1, 1}};
  const int igmp = tcclass_name2value("igmp");
  ASSERT_GT(igmp, 0);
  for (const auto& c : cases) {
    dslifaceconfig* conf = cfg("voip");
    conf->is_mcupstream = s32(c.upstream);
    conf->ripv2receiver_enabled = s32(c.rip);
    dslinterface* i = create(1, conf);
    EXPECT_EQ(dsliface_need_igmp(i), 0);  // no pipe yet
    ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
    EXPECT_EQ(vcc_[0].mcupstream, c.upstream);
    EXPECT_EQ(dslinterface_finish_setup(i), 0);
    EXPECT_EQ(i->tcclassset_dynamic[igmp], c.want) << c.upstream << c.rip;
    EXPECT_EQ(dsliface_need_igmp(i), int(c.want));
    dslinterface_detach_vcc(i);
    dslinterface_destroy(i);
    vcc_[0].mcupstream = 0;
  }
}

}  // namespace

namespace {

class DslPpp : public Dsl {
 protected:
  bool with_ppp() override { return true; }
};

int g_engine_frames;
int engine_rx(void*, sk_buff* skb) {
  g_engine_frames++;
  kfree_skb(skb);
  return 0;
}
const channel_engine kEngine = {"test"};

// A PPPoE interface gets a PPP interface over a datapipe with the engine of
// the core, its VCC frames go to the engine, the engine goes back with it.
TEST_F(DslPpp, PppoeAttachBuildsThePppInterface) {
  dsltest::g_script = {};
  dsltest::g_script.engine.rec.engine = &kEngine;
  dsltest::g_script.engine.rec.receive = engine_rx;
  dslifaceconfig* c = cfg("internet", DSLENCAP_PPPOE);
  c->mtu = 1492;
  pppcfg_target* p = ppp();
  p->inactivity_timeout = 300;
  dslinterface* i = create(1, c, p, 2, 0);
  vcc_[0].encap = DSLENCAP_PPPOE;
  vcc_[0].kind = KNOLT_VCC_KIND_ATM;
  dp_standin_log_clear();
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  ASSERT_NE(i->ppp, nullptr);
  EXPECT_EQ(i->pipe, PPPDP_get_datapipe(i->ppp));
  EXPECT_EQ(PPPDP_get_userdata(i->ppp), i);
  EXPECT_EQ(i->linkhdrlen, 32u);
  EXPECT_EQ(dsltest::g_script.engine.uses, 1);
  EXPECT_EQ(dsltest::g_script.engine.encap, u32(DSLENCAP_PPPOE));
  EXPECT_EQ(p->inactivity_timeout, 0);  // always online
  EXPECT_EQ(memcmp(p->mymac, kMac1, 6), 0);
  EXPECT_EQ(p->mtu, 1492u);
  i->recv_hook(i->recv_ctx, skb_of(Bytes(20, 0)));
  EXPECT_EQ(g_engine_frames, 1);
  // The send road hands IP to the PPP interface (not connected: it drops).
  Bytes ip(20, 0);
  ip[0] = 0x45;
  send_to_dslinterface(i, skb_of(ip));
  dsliface_unlink_vcc(i);
  send_to_dslinterface(i, skb_of(ip));  // without VCC: freed here
  // Without PPP configuration or engine: -22.
  dslinterface* noppp = create(2, cfg("voip", DSLENCAP_PPPOE));
  vcc_[1].encap = DSLENCAP_PPPOE;
  EXPECT_EQ(dslinterface_attach_vcc(noppp, &vcc_[1]), -22);
  dsltest::g_script.no_engine = true;
  dslinterface* noengine = create(3, cfg("voip2", DSLENCAP_PPPOA_LLC), ppp());
  vcc_[1].encap = DSLENCAP_PPPOA_LLC;
  EXPECT_EQ(dslinterface_attach_vcc(noengine, &vcc_[1]), -22);
  dslinterface_destroy(i);
  EXPECT_EQ(dsltest::g_script.engine.uses, 0);
  dsltest::g_script = {};
}

// The daemon sets the MAC after attaching: IPV6CP, off while the MAC was
// zero, takes the MAC's identifier then, when IPv6 is wanted at all.
TEST_F(DslPpp, MacSetAfterAttachReachesIpv6cp) {
  const struct {
    u32 ipv6mode;
    bool on;
  } cases[] = {{2, true}, {0, false}};
  u32 nr = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.ipv6mode);
    dsltest::g_script = {};
    dsltest::g_script.engine.rec.engine = &kEngine;
    dsltest::g_script.engine.rec.receive = engine_rx;
    pppcfg_target* p = ppp();
    dslinterface* i = dslinterface_create(nr, cfg("internet", DSLENCAP_PPPOE), nullptr, nullptr, lan_, srv_, p,
                                          k.ipv6mode, 0);
    ASSERT_NE(i, nullptr);
    vcc_[0].encap = DSLENCAP_PPPOE;
    vcc_[0].kind = KNOLT_VCC_KIND_ATM;
    ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
    ASSERT_NE(i->ppp, nullptr);
    EXPECT_FALSE(PPPLIB_interface_ipv6_is_enabled(i->ppp->Pid));
    dslinterface_set_mac(i, kMac1, kMac2);
    EXPECT_EQ(memcmp(p->mymac, kMac1, 6), 0);
    EXPECT_EQ(bool(PPPLIB_interface_ipv6_is_enabled(i->ppp->Pid)), k.on);
    if (k.on) {
      u8 local[16];
      PPPLIB_interface_get_ip6addrs(i->ppp->Pid, local, nullptr);
      const u8 eui[8] = {u8(kMac1[0] | 0x02), kMac1[1], kMac1[2], 0xFF, 0xFE, kMac1[3], kMac1[4], kMac1[5]};
      EXPECT_EQ(memcmp(local + 8, eui, 8), 0);
    }
    dslinterface_destroy(i);
    nr++;
  }
  dsltest::g_script = {};
}

// DS-Lite without an AFTR falls back to native IPv4: a PPP interface takes
// IPv4 on again and connects it.
TEST_F(DslPpp, NoAftrFallsBackToNativeIpv4OverPpp) {
  dsltest::g_script = {};
  dsltest::g_script.engine.rec.engine = &kEngine;
  dsltest::g_script.engine.rec.receive = engine_rx;
  dslifaceconfig* c = cfg("internet", DSLENCAP_PPPOE);
  c->fixed_masqaddr = cpu_to_be32(0xC6336409);
  dslinterface* i = create(1, c, ppp(), 2, 2);
  vcc_[0].encap = DSLENCAP_PPPOE;
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  ASSERT_NE(i->ppp, nullptr);
  PPPDP_interface_ipv4_enable(i->ppp, 0);
  const dp_ipv6_callbacks& cb = i->pipe->ip6cb;
  ASSERT_NE(cb.noaftr.func, nullptr);
  dp_standin_log_clear();
  cb.noaftr.func(i->pipe, cb.noaftr.arg, 1u);
  EXPECT_EQ(i->ppp->ipv4_enable, 2u);
  EXPECT_EQ(i->pipe->masqaddr, cpu_to_be32(0xC6336409));
  EXPECT_EQ(count_of("dslcb_ip6_noaftr"), 1u);
  dslinterface_destroy(i);
  dsltest::g_script = {};
}

}  // namespace

void dp_ip4_set_actmode(datapipe* dp, u32 ipv4mode);
void dp_ip6_set_actmode(datapipe* dp, u32 ipv6mode);

namespace {

// Milliseconds left on a timer handle (-1: none armed).
s64 ms_left(ctimer** t) {
  ctimer_tval tv{};
  if (!ctimer_pending_internal(t) || ctimer_lefttval_internal(t, CTIMER_KIND_CTIMER, &tv) != 0) return -1;
  return tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// The connect check answers the first reason that applies, in its order.
TEST_F(Dsl, ConnectCheckReasonsInOrder) {
  const struct {
    const char* what;
    u32 family;
    std::function<void(dslinterface*)> make;
    int want;
  } cases[] = {
      {"ready", 0, [](dslinterface*) {}, 0},
      {"ready IPv6", 1, [](dslinterface*) {}, 0},
      {"not attached (and no line)", 0, [](dslinterface* i) {
         dsliface_test_and_clear_flag(i, DSLIFACE_F_ATTACHED);
         dsliface_test_and_clear_flag(i, DSLIFACE_F_SHOWTIME);
       }, 4},
      {"no line (and disabled)", 0, [](dslinterface* i) {
         dsliface_test_and_clear_flag(i, DSLIFACE_F_SHOWTIME);
         i->enabled = 0;
       }, 5},
      {"disabled (and IPv4 off)", 0, [](dslinterface* i) { i->enabled = i->enabled_ipv4 = 0; }, 6},
      {"IPv4 off (and no reconnect)", 0, [](dslinterface* i) { i->enabled_ipv4 = i->automatic_reconnect = 0; }, 7},
      {"IPv4 active mode off", 0, [](dslinterface* i) { dp_ip4_set_actmode(i->pipe, 4); }, 8},
      {"IPv6 off", 1, [](dslinterface* i) { i->enabled_ipv6 = 0; }, 9},
      {"IPv6 active mode off", 1, [](dslinterface* i) { dp_ip6_set_actmode(i->pipe, 0); }, 10},
      {"IPv6 off does not hold IPv4", 0, [](dslinterface* i) { i->enabled_ipv6 = 0; }, 0},
      {"no automatic reconnect (and a lock)", 0, [](dslinterface* i) {
         i->automatic_reconnect = 0;
         i->redial_lock_activated = 1;
       }, 11},
      {"lock activated", 0, [](dslinterface* i) { i->redial_lock_activated = 1; }, 12},
      {"redial timer (and a reconnect timer)", 1, [](dslinterface* i) {
         redial_delay(i, 5);
         reconnect_delay(i, 5, 0);
       }, 12},
      {"reconnect timer", 0, [](dslinterface* i) { reconnect_delay(i, 5, 0); }, 13},
      {"the core's check", 0, [](dslinterface*) { dsltest::g_script.connect_check = 16; }, 16},
  };
  u32 nr = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dsltest::g_script.connect_check = 0;
    dslinterface* i = create(nr++, cfg("internet"));
    ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
    line_up(i);
    c.make(i);
    EXPECT_EQ(dslinterface_connect_check(i, c.family), c.want);
    dsliface_test_and_clear_flag(i, DSLIFACE_F_ATTACHED);
    dslinterface_detach_vcc(i);
    dslinterface_destroy(i);  // both timers go with it
  }
  dsltest::g_script.connect_check = 0;
}

// The connect's answers; a DHCP interface's connect starts its client, a
// static one is up at showtime without any packet.
TEST_F(Dsl, ConnectAnswersAndStartsTheFamilies) {
  dslifaceconfig* c = cfg("internet");
  c->etherencapcfg.use_dhcp = 1;
  dslinterface* i = create(1, c, nullptr, 0, 0);  // IPv6 off
  EXPECT_EQ(dslinterface_connect(i), 5) << "no line";
  i->enabled = 0;
  EXPECT_EQ(dslinterface_connect(i), 6);
  i->enabled = 1;
  dsliface_set_flag(i, DSLIFACE_F_SHOWTIME);
  EXPECT_EQ(dslinterface_connect(i), 3) << "no pipe";
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  line_up(i);
  i->automatic_reconnect = 0;
  EXPECT_EQ(dslinterface_connect(i), 11) << "the IPv4 reason";
  i->automatic_reconnect = 1;
  EXPECT_FALSE(dp_dhcpc_active(i->pipe));
  EXPECT_EQ(dslinterface_connect(i), 0);
  EXPECT_TRUE(dp_dhcpc_active(i->pipe)) << "the DHCP client runs";
  EXPECT_EQ(dpmodchain_get_connstatus(&i->pipe->ipv4chain), u32(DP_CONN_CONNECTING));
  EXPECT_FALSE(dslinterface_is_disconnected(i));
  dslinterface_disconnect(i);
  EXPECT_FALSE(dp_dhcpc_active(i->pipe));
  EXPECT_TRUE(dslinterface_is_disconnected(i));
  i->enabled_ipv4 = 0;
  EXPECT_EQ(dslinterface_connect(i), 1) << "no family asked";

  // Static RBE: showtime brings IPv4 up; a disconnect with both reconnect
  // delays 0 wants a reconnect, which the next tick makes.
  dslinterface* s = create(2, cfg("voip"), nullptr, 0, 0);
  ASSERT_EQ(dslinterface_attach_vcc(s, &vcc_[1]), 0);
  dsliface_set_flag(s, DSLIFACE_F_ATTACHED);
  dp_standin_log_clear();
  dslinterface_showtime(s, 0);
  EXPECT_EQ(s->connected_ipv4, 1u);
  EXPECT_EQ(count_of("dslcb_connected"), 1u);
  EXPECT_EQ(count_of("dslcb_connecting"), 0u) << "no packet, no connect";
  dslinterface_disconnect_ipv4(s);
  EXPECT_EQ(s->connected_ipv4, 0u);
  EXPECT_EQ(s->doreconnect & 1, 1u);
  nolt_check_reconnect();
  EXPECT_EQ(s->connected_ipv4, 1u);
  EXPECT_EQ(s->doreconnect & 1, 0u);
  // Sync loss: line and attach gone.
  dslinterface_sync_lost(s);
  EXPECT_FALSE(dsliface_test_flag(s, DSLIFACE_F_SHOWTIME));
  EXPECT_EQ(s->vcc, nullptr);
  dslinterface_destroy(s);
  dslinterface_destroy(i);
}

// The lock's waits: randomised ones double their range up to the limit;
// fixed ones spread by the variance; a zero limit waits the base or 1 s.
TEST_F(Dsl, RedialLockWaits) {
  platform::random_seed(7);
  dslifaceconfig* c = cfg("internet");
  dslinterface* i = create(1, c);
  struct {
    s32 randomize, reached, variance;
    u32 base, locks;
    s64 lo, hi[5];  // seconds, per successive lock
  } const cases[] = {
      {1, 300, 0, 10, 5, 10, {30, 50, 90, 170, 310}},
      {0, 600, 60, 10, 3, 540, {660, 660, 660}},
      {0, 600, 900, 10, 3, 0, {1200, 1200, 1200}},
      {1, 0, 0, 10, 2, 10, {11, 11}},
      {0, 0, 0, 10, 2, 1, {2, 2}},
      {0, 0, 50, 10, 2, 1, {2, 2}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.randomize << " " << k.reached << " " << k.variance);
    c->redial_after_limit_randomize = k.randomize;
    c->redial_after_limit_reached = k.reached;
    c->redial_after_limit_reached_variance = k.variance;
    for (int rep = 0; rep < 20; rep++) {
      i->redial_delay = 0;
      for (u32 n = 0; n < k.locks; n++) {
        redial_lock(i, k.base);
        EXPECT_EQ(i->redial_lock_activated, 1u);
        const s64 ms = ms_left(&i->redial_timer);
        const s64 slack = k.randomize ? 500 : 0;
        EXPECT_GE(ms, k.lo * 1000 - slack - 1) << n;
        EXPECT_LT(ms, k.hi[n] * 1000 + slack) << n;
      }
      redial_unlock(i);
    }
  }
  // The report gives the later timer and the count.
  dp_standin_log_clear();
  c->redial_after_limit_randomize = 0;
  redial_delay(i, 20);
  EXPECT_EQ(args_of("dslcb_redialinfo"), ptr_text(i) + " 20 " + std::to_string(i->redial_nretry));
  dp_standin_log_clear();
  reconnect_delay(i, 30, 0);
  EXPECT_EQ(args_of("dslcb_redialinfo"), ptr_text(i) + " 30 " + std::to_string(i->redial_nretry));
  dslinterface_destroy(i);
}

}  // namespace

namespace {

class DslPppConnect : public DslPpp {
 protected:
  // A PPPoE interface "internet" with the engine of the core, attached,
  // with the line up.
  dslinterface* pppoe(dslifaceconfig* c, pppcfg_target* p) {
    dsltest::g_script = {};
    dsltest::g_script.engine.rec.engine = &kEngine;
    dsltest::g_script.engine.rec.receive = engine_rx;
    dslinterface* i = create(1, c, p, 2, 0);
    vcc_[0].encap = DSLENCAP_PPPOE;
    if (dslinterface_attach_vcc(i, &vcc_[0]) != 0 || !i->ppp) return nullptr;
    line_up(i);
    return i;
  }
};

// Low errors: with a limit of 3 the first four wait the low-error delay,
// the fifth locks; the lock's end lets the interface dial; sync loss ends
// the count.
TEST_F(DslPppConnect, LowErrorsLockAfterTheLimit) {
  dslifaceconfig* c = cfg("internet", DSLENCAP_PPPOE);
  c->redial_limit = 3;
  c->redial_delay_after_low_error = 4;
  c->redial_after_limit_reached = 60;
  dslinterface* i = pppoe(c, ppp());
  ASSERT_NE(i, nullptr);
  for (u32 n = 1; n <= 5; n++) {
    SCOPED_TRACE(n);
    dslint_low_error(i->ppp, 3, "no carrier");
    EXPECT_EQ(i->redial_nretry, n);
    EXPECT_EQ(i->redial_lock_activated, n == 5 ? 1u : 0u);
    if (n < 5) {
      EXPECT_EQ(ms_left(&i->redial_timer), 4000);
      EXPECT_EQ(dslinterface_connect_check(i, 0), 12);
    }
  }
  EXPECT_EQ(count_of("dslcb_low_error"), 5u);
  EXPECT_EQ(dslinterface_connect_check(i, 0), 12);
  platform::advance(130 * 1000);
  EXPECT_EQ(i->redial_lock_activated, 0u);
  EXPECT_EQ(dslinterface_connect_check(i, 0), 0);
  EXPECT_EQ(i->doreconnect, 3u) << "always online: the tick dials";
  EXPECT_EQ(i->redial_nretry, 5u) << "the count stays after a lock";
  dslinterface_sync_lost(i);
  EXPECT_EQ(i->redial_nretry, 0u);
  dslinterface_destroy(i);
}

// With the prefixes a and b the user x dials as ax, after an
// authentication failure at once as bx, then as ax after the delay.
TEST_F(DslPppConnect, AuthFailuresWalkThePrefixes) {
  dslifaceconfig* c = cfg("internet", DSLENCAP_PPPOE);
  ASSERT_EQ(stringlist_append_string(&c->username_prefix_list, "a"), 0);
  ASSERT_EQ(stringlist_append_string(&c->username_prefix_list, "b"), 0);
  c->redial_delay_after_auth_failure = 7;
  pppcfg_target* p = ppp();
  kfree(p->local.username);
  p->local.username = dsltest::dup("x");
  dslinterface* i = pppoe(c, p);
  ASSERT_NE(i, nullptr);
  EXPECT_STREQ(p->local.username, "ax");
  dp_standin_log_clear();
  i->doreconnect = 0;
  dslint_ppp_error(i->ppp, 0xC023, PPPALERT_OUTAUTHFAIL, "bad password");
  EXPECT_STREQ(p->local.username, "bx");
  EXPECT_EQ(i->doreconnect, 3u);
  EXPECT_EQ(ms_left(&i->redial_timer), -1) << "the next prefix at once";
  EXPECT_EQ(count_of("dslcb_ppp_error"), 0u);
  dslint_ppp_error(i->ppp, 0xC023, PPPALERT_OUTAUTHFAIL, "bad password");
  EXPECT_STREQ(p->local.username, "ax");
  EXPECT_EQ(ms_left(&i->redial_timer), 7000);
  EXPECT_EQ(count_of("dslcb_ppp_error"), 1u);
  // The other alerts by class; REJECTED waits nothing, INACTIVITY ends it.
  c->redial_delay_after_ppp_timeout = 9;
  c->redial_delay_after_ppp_error = 11;
  const struct {
    u32 alert;
    s64 ms;
  } alerts[] = {{PPPALERT_TIMEOUT, 9000}, {PPPALERT_REJECTED, 9000}, {1, 11000}, {PPPALERT_INACTIVITY, -1}};
  for (const auto& a : alerts) {
    dslint_ppp_error(i->ppp, 0xC021, a.alert, "x");
    EXPECT_EQ(ms_left(&i->redial_timer), a.ms) << a.alert;
  }
  EXPECT_EQ(i->redial_nretry, 0u) << "INACTIVITY without a lock ends the count";
  dslinterface_destroy(i);
}

// A family the peer rejects: modes that need it give up with an error,
// the others fall back to the other family and reconnect after 1 s.
TEST_F(DslPppConnect, RejectedFamilyFallsBackByMode) {
  dslifaceconfig* c = cfg("internet", DSLENCAP_PPPOE);
  pppcfg_target* p = ppp();
  dslinterface* i = pppoe(c, p);
  ASSERT_NE(i, nullptr);
  const struct {
    int family;
    s32 mode4, mode6;
    const char* error;  // the other-error report or null
    u32 v4_enable, v6_enable;  // the PPP interface's families afterwards (9: as before)
    bool reconnect_timer;
  } cases[] = {
      {1, 1, 2, "0 7 4 need ipv6", 9, 9, false}, {1, 3, 2, "0 7 4 need ipv6", 9, 9, false},
      {1, 6, 2, "0 7 4 need ipv6", 9, 9, false}, {1, 4, 2, nullptr, 9, 9, false},
      {1, 0, 2, nullptr, 2, 0, true},            {1, 2, 2, nullptr, 2, 0, true},
      {1, 5, 2, nullptr, 2, 0, true},            {0, 0, 2, nullptr, 0, 1, true},
      {0, 0, 9, nullptr, 0, 1, true},            {0, 0, 1, "1 7 6 need ipv4", 9, 9, false},
      {0, 0, 8, "1 7 6 need ipv4", 9, 9, false}, {0, 0, 0, nullptr, 9, 9, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.family << " " << k.mode4 << " " << k.mode6);
    p->mode4 = k.mode4;
    p->mode6 = k.mode6;
    i->ppp->ipv4_enable = 9;
    i->ppp->ipv6_enable = 9;
    ctimer_unsetup_internal(&i->reconnect_timer, CTIMER_KIND_CTIMER);
    dp_standin_log_clear();
    dslint_disconnected(i->ppp, k.family, 2);
    const std::string err = args_of("dslcb_other_error");
    EXPECT_EQ(err == "<none>" ? std::string() : err.substr(err.find(' ') + 1), k.error ? k.error : "");
    EXPECT_EQ(i->ppp->ipv4_enable, k.v4_enable);
    EXPECT_EQ(i->ppp->ipv6_enable, k.v6_enable);
    EXPECT_EQ(ms_left(&i->reconnect_timer) >= 0, k.reconnect_timer);
    if (k.reconnect_timer) {
      EXPECT_EQ(i->doreconnect, k.family == 1 ? 1u : 2u);
    }
    // Last: the rejection's own report (an active mode switched off may
    // report that family down first).
    std::string last;
    for (unsigned n = 0; n < dp_standin_log_count(); n++) {
      dp_standin_call call;
      if (dp_standin_log_get(n, &call) && !strcmp(call.op, "dslcb_disconnected")) last = call.args;
    }
    EXPECT_EQ(last, ptr_text(i) + " 2 " + std::to_string(k.family));
  }
  // The first echo reply makes the automatic echo mode "always".
  p->lcpecho_disconnect_mode = 0;
  dslint_lcpechoreplyrcvd(i->ppp, 0, 1);
  EXPECT_EQ(p->lcpecho_disconnect_mode, 1);
  dslinterface_destroy(i);
}

}  // namespace

namespace {

// The state view of an RBE interface whose two MACs are equal, byte for
// byte; an IP interface has no PPP view and refuses "auth".
TEST_F(Dsl, ProcViewAndControlOfAnIpInterface) {
  dslinterface* i = dslinterface_create(1, cfg("voip"), kMac1, kMac1, lan_, srv_, nullptr, 2, 0);
  ASSERT_NE(i, nullptr);
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  const std::string dir = "/proc/knolt/dsliface/" + std::string(i->pipe->name) + "/";
  std::string view = procfs(dir + "dsliface");
  // The receive line names a symbol of this build: checked apart.
  const size_t r = view.find("receive                   : ");
  ASSERT_NE(r, std::string::npos);
  const size_t r_end = view.find('\n', r);
  view.erase(r, r_end - r + 1);
  EXPECT_EQ(view,
            "Nr                        : 1\n"
            "Name                      : voip\n"
            "attached                  : 0\n"
            "Enabled                   : 1\n"
            "Enabled ipv4              : 1\n"
            "Enabled ipv6              : 1\n"
            "is_internet               : 0\n"
            "is_lisp                   : 0\n"
            "sync_group                : -1\n"
            "showtime                  : 0\n"
            "is_vdsl_sync              : 0\n"
            "netiface                  : lan (not attached)\n"
            "hlen                      : 14\n"
            "encaplen                  : 14\n"
            "encap                     : RBE\n"
            "llctype                   : ether\n"
            "pcapencap                 : 0\n"
            "is_mcupstream             : 0\n"
            "uses_dhcp                 : 0\n"
            "connected_ipv4            : 0\n"
            "connected_ipv6            : 0\n"
            "route_control_automatic   : 1\n"
            "route_enabled_ipv4        : 1\n"
            "route_enabled_ipv6        : 1\n"
            "tcclassset_initial        : dsliface1,dsliface_force1\n"
            "tcclassset_dynamic        : dsliface1,dsliface_force1\n"
            "orig_username             : <not set>\n"
            "cur_uprefix               : \n"
            "rediallock_timer          : timer deleted\n"
            "redial_lock_activated     : 0\n"
            "redial_delay              : 0\n"
            "redial_nretry             : 0\n"
            "doreconnect               : off\n"
            "automatic_reconnect       : 1\n"
            "reconnectdelaytimer       : timer deleted\n"
            "vlan_autodetect           : 0\n"
            "mac                       : 02:00:00:00:00:01\n");
  EXPECT_EQ(procfs(dir + "pppdp"), "");
  EXPECT_EQ(procfs(dir + "control"), "auth <username> <password>\n");
  EXPECT_LT(procfs_write((dir + "control").c_str(), std::string("auth u p")), 0);
  dslinterface_destroy(i);
}

// "auth u p" replaces the credentials of a PPP interface; one word is
// refused and changes nothing.
TEST_F(DslPppConnect, ControlSetsTheCredentials) {
  pppcfg_target* p = ppp();
  dslinterface* i = pppoe(cfg("internet", DSLENCAP_PPPOE), p);
  ASSERT_NE(i, nullptr);
  const std::string ctl = "/proc/knolt/dsliface/" + std::string(i->pipe->name) + "/control";
  EXPECT_LT(procfs_write(ctl.c_str(), std::string("auth lonely")), 0);
  EXPECT_STREQ(p->local.username, "user@isp");
  EXPECT_LT(procfs_write(ctl.c_str(), std::string("user a b")), 0);
  EXPECT_GE(procfs_write(ctl.c_str(), std::string("auth u p")), 0);
  EXPECT_STREQ(p->local.username, "u");
  EXPECT_STREQ(p->local.passwd, "p");
  EXPECT_NE(procfs("/proc/knolt/dsliface/" + std::string(i->pipe->name) + "/pppdp"), "");
  const std::string view = procfs("/proc/knolt/dsliface/" + std::string(i->pipe->name) + "/dsliface");
  EXPECT_NE(view.find("iproute_weight            : "), std::string::npos);
  EXPECT_NE(view.find("mac1                      : 02:00:00:00:00:01\n"
                      "mac2                      : 02:00:00:00:00:02\n"
                      "selected mac              : 02:00:00:00:00:01\n"),
            std::string::npos);
  dslinterface_destroy(i);
}

}  // namespace

namespace {

// A connect of a PPPoE interface dials: both families start on the PPP
// interface; the test engine has no channel, so the dial fails at once
// as a low error to the core.
TEST_F(DslPppConnect, ConnectDialsThePppInterface) {
  dslinterface* i = pppoe(cfg("internet", DSLENCAP_PPPOE), ppp());
  ASSERT_NE(i, nullptr);
  dp_standin_log_clear();
  EXPECT_EQ(dslinterface_connect(i), 0);
  EXPECT_EQ(calls("dslcb_connecting").size(), 2u);
  EXPECT_EQ(args_of("dslcb_connecting"), ptr_text(i) + " 0 (nil)");
  EXPECT_EQ(args_of("dslcb_low_error"), ptr_text(i) + " 4294967295 PPPCHANNEL_connect failed");
  EXPECT_TRUE(dslinterface_is_disconnected(i));
  dslinterface_destroy(i);
}

}  // namespace

namespace {

// The link MTU less the PPP overhead of the encapsulation, for both
// families; the weight of a non-Internet interface is only stored.
TEST_F(Dsl, LinkMtuByEncapsulationAndWeight) {
  const struct {
    u32 encap;
    u16 want;
  } cases[] = {{DSLENCAP_PPPOE, 1492}, {DSLENCAP_PPPOA_LLC, 1498}, {DSLENCAP_PPPOA_VCMUX, 1498},
               {DSLENCAP_ASYNCPPP, 1498}, {DSLENCAP_RBE, 1500}};
  dslinterface* i = create(1, cfg("voip"));
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  const u32 encap = i->encap;
  for (const auto& c : cases) {
    i->encap = c.encap;
    dp_standin_log_clear();
    EXPECT_EQ(dslinterface_set_l0mtu(i, 1500), 0);
    EXPECT_EQ(i->pipe->l0mtu, c.want) << c.encap;
    EXPECT_EQ(i->pipe->ipv6.l0mtu, c.want) << c.encap;
  }
  i->encap = encap;
  dslinterface_set_weight(i, 40);
  EXPECT_EQ(i->weight, 40u);
  dslinterface_destroy(i);
}

}  // namespace

// The IPv6 firewall's "forwards" view (its header's rule type meets the
// rule language's of the same name here, so only this).
void ip6_ct_show_forwards(void* arg, cprocfs_print_fn print, void* pctx);

namespace {

// An interface with its pipe, attached and finished (its routes known to
// the routing modules); a DS-Lite one for the softwire's settings; one
// created only, without pipe.
class DslParams : public Dsl {
 protected:
  void SetUp() override {
    Dsl::SetUp();
    dslifaceconfig* c = cfg("internet");
    stringlist_append_string(&c->routes, "permit ip any any");
    stringlist_append_string(&c->tcclassroutes, "sip");
    w_ = create(1, c);
    ASSERT_EQ(dslinterface_attach_vcc(w_, &vcc_[0]), 0);
    ASSERT_EQ(dslinterface_finish_setup(w_), 0);
    dslifaceconfig* dc = cfg("voip");
    stringlist_append_string(&dc->routes, "permit ip any any");
    d_ = create(2, dc, nullptr, 2, 1);
    ASSERT_EQ(dslinterface_attach_vcc(d_, &vcc_[1]), 0);
    ASSERT_EQ(dslinterface_finish_setup(d_), 0);
    bare_ = create(3, cfg("voip2"));
    ASSERT_TRUE(w_->pipe && d_->pipe && !bare_->pipe);
    dp_standin_log_clear();
  }
  // The pipes' module calls logged since the last clear, "op(args)".
  static std::vector<std::string> module_calls() {
    std::vector<std::string> out;
    dp_standin_call c;
    for (unsigned i = 0; dp_standin_log_get(i, &c); i++)
      if (!strncmp(c.op, "dp_", 3)) out.push_back(std::string(c.op) + "(" + c.args + ")");
    return out;
  }
  const iprouteset* route_of(dslinterface* i) {
    return iproute_find(iproute_ctx_of(dslglob.netifaces[0].pipe), i->pipe);
  }
  const ip6_routeset* route6_of(dslinterface* i) {
    return ip6_route_find(ip6_route_state_of(dslglob.netifaces[0].pipe), i->pipe);
  }
  dslinterface* w_ = nullptr;
  dslinterface* d_ = nullptr;
  dslinterface* bare_ = nullptr;
};

const u8 kA6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kLl[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
const std::string kA6text = "2001:db8:0:0:0:0:0:1";

// A forward rule set as the daemon lays it out: size word, count at 44,
// rules of 28 bytes from 56.
std::vector<u8> rule_set(u16 count, u32 size_word) {
  std::vector<u8> b(56 + 28 * size_t(count), 0);
  put_be32(b.data(), size_word);
  put_be16(b.data() + 44, count);
  return b;
}

// Every setting once on the interface with pipe (the effect in the module
// or the module's call, and the result) and once without (its answer, and
// no module reached).
TEST_F(DslParams, EverySettingWithAndWithoutPipe) {
  const std::vector<u8> set1 = rule_set(1, 84), bad = rule_set(1, 85);
  const auto* rules1 = reinterpret_cast<const ip6_forwardrule*>(set1.data());
  const auto* rules_bad = reinterpret_cast<const ip6_forwardrule*>(bad.data());
  const auto forwards = [](dslinterface* i) {
    std::string text;
    if (dpmod* m = dp_module_get(i->pipe, "ip6_ct")) ip6_ct_show_forwards(m, platform::testing::print_to_string, &text);
    return text;
  };
  const std::string set1_text = std::string("  ") + ip6_forwardrule2str(rules1) + "\n";
  struct Row {
    const char* what;
    bool dslite;  // on the DS-Lite interface
    std::function<int(dslinterface*)> op;
    int with, without;
    std::vector<std::string> calls;     // the modules' logged calls with pipe
    std::function<void(dslinterface*)> check = {};
  };
  const Row rows[] = {
      {"modem flags: no link-layer option", false, [](dslinterface* i) { dslinterface_set_modem_flags(i, 1); return 0; },
       0, 0, {}, [](dslinterface* i) {
         EXPECT_EQ(i->pipe->ipv6_options & (DP_IP6OPT_NO_RS_LLOPT | DP_IP6OPT_IGNORE_RA_O), DP_IP6OPT_NO_RS_LLOPT);
       }},
      {"modem flags: the O flag ignored", false, [](dslinterface* i) { dslinterface_set_modem_flags(i, 2); return 0; },
       0, 0, {}, [](dslinterface* i) {
         EXPECT_EQ(i->pipe->ipv6_options & (DP_IP6OPT_NO_RS_LLOPT | DP_IP6OPT_IGNORE_RA_O), DP_IP6OPT_IGNORE_RA_O);
       }},
      {"link-local", false, [](dslinterface* i) { dslinterface_set_linklocal(i, kLl); return 0; }, 0, 0, {},
       [](dslinterface* i) {
         u8 l[16];
         dp_get_ipv6_linklocal(i->pipe, l, nullptr);
         EXPECT_EQ(memcmp(l, kLl, 16), 0);
       }},
      {"NetBIOS filters", false, [](dslinterface* i) { dslinterface_toggle_firewall(i, 1); return 0; }, 0, 0, {},
       [](dslinterface* i) { EXPECT_EQ(i->pipe->netbiosfilter + i->pipe->netbiosbrowsefilter, 2u); }},
      {"6rd", false,
       [](dslinterface* i) { return dslinterface_set_6rd_params(i, cpu_to_be32(0xC0000207), kA6, 32, 8); }, 0, -1,
       {}, [](dslinterface* i) {
         const ip6_6to4_state* t = dp_ip6_6to4_state(i->pipe);
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(u32(t->mode), u32(IP6_6TO4_6RD));
         EXPECT_EQ(u32(t->remote4), u32(cpu_to_be32(0xC0000207)));
         EXPECT_EQ(memcmp(t->prefix6rd, kA6, 4), 0);  // the bits past /32 cleared
         EXPECT_EQ(t->prefix6rd[15], 0);
         EXPECT_EQ(t->prefixlen6rd * 100 + t->masklen, 32 * 100 + 8);
       }},
      {"6rd: a prefix length past 128 reaches nothing", false,
       [](dslinterface* i) { return dslinterface_set_6rd_params(i, cpu_to_be32(0xC0000207), kA6, 129 + 256, 8); },
       -1, -1, {}},
      {"6to4 static", false,
       [](dslinterface* i) { return dslinterface_set_6to4static_params(i, cpu_to_be32(0xC0586301), kA6, kLl, kA6, 48); },
       0, -1, {}, [](dslinterface* i) {
         const ip6_6to4_state* t = dp_ip6_6to4_state(i->pipe);
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(u32(t->mode), u32(IP6_6TO4_STATIC));
         EXPECT_EQ(u32(t->remote4), u32(cpu_to_be32(0xC0586301)));
         EXPECT_EQ(memcmp(t->local6, kA6, 16), 0);
         EXPECT_EQ(memcmp(t->remote6, kLl, 16), 0);
         EXPECT_EQ(memcmp(t->pd, kA6, 6) + t->pd[15], 0);  // the bits past /48 cleared
         EXPECT_EQ(t->pdlen, 48u);
       }},
      {"static IPv6", false,
       [](dslinterface* i) { return dslinterface_set_ip6_static_params(i, kA6, 56, 1, kA6, 0, kLl, kA6, kA6); }, 0,
       -1, {}, [](dslinterface* i) {
         const ip6ctl_state& c = i->pipe->ip6ctl;
         EXPECT_EQ(c.static_prefixlen, 56u);
         EXPECT_EQ(memcmp(c.static_prefix, kA6, 7), 0);
         EXPECT_EQ(c.wan_use_firstprefix, 1u);
         EXPECT_EQ(memcmp(c.wan_ifid, kLl, 16), 0);
         EXPECT_EQ(memcmp(c.wan_dns2, kA6, 16), 0);
       }},
      {"static prefix", false, [](dslinterface* i) { return dslinterface_set_ip6_static_prefix(i, kA6, 48); }, 0, -1,
       {}, [](dslinterface* i) {
         EXPECT_EQ(i->pipe->ip6ctl.static_prefix_set, 1u);
         EXPECT_EQ(i->pipe->ip6ctl.static_prefixlen, 48u);
       }},
      {"DHCPv6 client", false, [](dslinterface* i) { return dslinterface_set_dhcpv6c_params(i, 1, 56, 1); }, 0, -1,
       {}, [](dslinterface* i) {
         EXPECT_EQ(i->pipe->ip6ctl.dhcpv6_wanted_prefixlen, 56u);
         EXPECT_EQ(i->pipe->ip6ctl.dhcpv6_rapid_commit, 1u);
       }},
      {"AFTR name wanted", false, [](dslinterface* i) { return dslinterface_set_dhcpv6c_request_aftrfqdn(i, 1); }, 0,
       -1, {}, [](dslinterface* i) { EXPECT_EQ(i->pipe->ip6ctl.dhcpv6_request_aftrfqdn, 1u); }},
      {"softwire wanted", false, [](dslinterface* i) { return dslinterface_set_dhcpv6c_request_softwire(i, 1); }, 0,
       -1, {}, [](dslinterface* i) { EXPECT_EQ(i->pipe->ip6ctl.dhcpv6_request_softwire, 1u); }},
      {"unnumbered identifier", false, [](dslinterface* i) { return dslinterface_set_ifid_for_unnumbered(i, kLl); },
       0, -1, {}, [](dslinterface* i) { EXPECT_EQ(memcmp(i->pipe->ip6ctl.ifid_unnumbered + 8, kLl + 8, 8), 0); }},
      {"AFTR: the fallback marks go", false,
       [](dslinterface* i) {
         if (i->pipe) i->pipe->ip6ctl.got_no_aftr = 1;
         return dslinterface_set_aftr(i, kA6);
       },
       0, -1, {}, [](dslinterface* i) { EXPECT_EQ(i->pipe->ip6ctl.got_no_aftr, 0u); }},
      {"DS-Lite: a name wins over an address", true,
       [](dslinterface* i) { return dslinterface_set_4to6static_params(i, kA6, "aftr.example"); }, 0, -1, {},
       [](dslinterface* i) {
         const ip4to6_state* s = i->pipe->s46.ip4to6;
         EXPECT_EQ(s->tunnel_type, u32(IP4TO6_STATIC_AFTRFQDN));
         EXPECT_STREQ(s->aftr_name, "aftr.example");
       }},
      {"DS-Lite by address", true, [](dslinterface* i) { return dslinterface_set_4to6static_params(i, kA6, nullptr); },
       0, -1, {}, [](dslinterface* i) {
         const ip4to6_state* s = i->pipe->s46.ip4to6;
         EXPECT_EQ(s->tunnel_type, u32(IP4TO6_STATIC_AFTRADDR));
         EXPECT_EQ(memcmp(s->aftr, kA6, 16), 0);
       }},
      {"DS-Lite: neither", true, [](dslinterface* i) { return dslinterface_set_4to6static_params(i, nullptr, nullptr); },
       -1, -1, {}},
      {"gateway as PCP server", true, [](dslinterface* i) { return dslinterface_set_4to6_use_gw_as_pcpserver(i, 1); },
       0, -1, {}, [](dslinterface* i) { EXPECT_EQ(i->pipe->s46.ip4to6->gw_as_pcpserver, 1u); }},
      {"464XLAT prefix", true, [](dslinterface* i) { return dslinterface_set_464xlat_prefix(i, kA6, 96, 60); }, 0, -1,
       {}, [](dslinterface* i) {
         const s46_pref64* p = i->pipe->s46.xlat.pref64;
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(memcmp(p->prefix, kA6, 16), 0);
         EXPECT_EQ(p->length, 96);
         EXPECT_EQ(p->lifetime, 60u);
       }},
      {"forward rule set", false, [&](dslinterface* i) { return dslinterface_set_ipv6_firewall_rule(i, "nas", kA6, rules1); },
       0, -1, {}, [&](dslinterface* i) { EXPECT_EQ(forwards(i), "nas: 2001:db8::1\n" + set1_text); }},
      {"forward rule set: the size word disagrees with the count", false,
       [&](dslinterface* i) { return dslinterface_set_ipv6_firewall_rule(i, "pc", kA6, rules_bad); }, -1, -1, {},
       [&](dslinterface* i) { EXPECT_EQ(forwards(i), "nas: 2001:db8::1\n" + set1_text); }},
      {"name set: marked", false, [](dslinterface* i) { dslinterface_ip6_name_change_begin(i, "nas"); return 0; }, 0,
       0, {}},
      {"name set: another address", false,
       [](dslinterface* i) { return dslinterface_ip6_name_add_ip6_addr(i, "nas", kLl); }, 0, -1, {},
       [&](dslinterface* i) { EXPECT_EQ(forwards(i), "nas: fe80::9 2001:db8::1\n" + set1_text); }},
      {"name set: the marked address goes", false,
       [](dslinterface* i) { dslinterface_ip6_name_change_commit(i, "nas"); return 0; }, 0, 0, {},
       [&](dslinterface* i) { EXPECT_EQ(forwards(i), "nas: fe80::9\n" + set1_text); }},
      {"forward target removed", false, [](dslinterface* i) { return dslinterface_del_ipv6_firewall_rule(i, "nas"); },
       0, -1, {}, [&](dslinterface* i) { EXPECT_EQ(forwards(i), ""); }},
      {"464XLAT prefix by DNS: nothing to do", false,
       [](dslinterface* i) { return dslinterface_no_464xlat_prefix_via_dns(i); }, 0, 0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    dslinterface* i = r.dslite ? d_ : w_;
    dp_standin_log_clear();
    EXPECT_EQ(r.op(i), r.with);
    EXPECT_EQ(module_calls(), r.calls);
    if (r.check) r.check(i);
    dp_standin_log_clear();
    EXPECT_EQ(r.op(bare_), r.without);
    EXPECT_EQ(module_calls(), std::vector<std::string>{}) << "without pipe";
  }
}

// The queries: IPv6 addresses from the pipe or zeros; the inactivity of a
// non-PPP interface is 0; TWAMP without pipe tells why.
TEST_F(DslParams, QueriesAndTheTwampRefusal) {
  u8 g[16], rmt[16];
  dp_set_ipv6_gua(w_->pipe, kA6, nullptr);
  memcpy(w_->pipe->ipv6.gua2, kLl, 16);  // the address beside it
  EXPECT_EQ(dslinterface_get_ip6info(w_, g, rmt), 0);
  EXPECT_EQ(memcmp(g, kA6, 16), 0);
  EXPECT_EQ(memcmp(rmt, kLl, 16), 0);
  memset(g, 0xEE, 16);
  memset(rmt, 0xEE, 16);
  EXPECT_EQ(dslinterface_get_ip6info(bare_, g, rmt), -1);
  EXPECT_EQ(std::count(g, g + 16, 0) + std::count(rmt, rmt + 16, 0), 32);
  EXPECT_EQ(dslinterface_get_act_inactivity(w_), 0u);
  platform::log_clear();
  EXPECT_EQ(dslinterface_set_twamp_config(bare_, 1, 862, 64), -1);
  EXPECT_EQ(log_count("TWAMPReflector: Could not add twamp datapipe module: no pipe.\n"), 1u);
  // On demand: the pipe's flag and the configuration's, the latter kept
  // without pipe too.
  dslinterface_disable_ondemand(w_, 1);
  dslinterface_disable_ondemand(bare_, 1);
  EXPECT_EQ(w_->pipe->ondemand_disabled, 1u);
  EXPECT_EQ(w_->config->disable_ondemand + bare_->config->disable_ondemand, 2);
}

// Weight, default route, classes and forced handling reach the routing
// modules for the finished interface; "sip" switched off leaves only the
// dynamic set without it.
TEST_F(DslParams, RoutingModulesSeeTheInterfaceSettings) {
  const iprouteset* rs = route_of(w_);
  ASSERT_NE(rs, nullptr);
  const ip6_routeset* rs6 = route6_of(w_);
  ASSERT_NE(rs6, nullptr);
  dslinterface_set_weight(w_, 30);
  EXPECT_EQ(rs->weight, 30u);
  EXPECT_EQ(w_->iproute_weight, 30u);
  dsliface_enable_default_route(w_, 0);
  EXPECT_EQ(rs->isdefault, 0u);
  dsliface_enable_default_route(w_, 1);
  EXPECT_EQ(rs->isdefault, 1u);
  dp_standin_log_clear();
  EXPECT_EQ(dsliface_set_forcehandling(w_, 1), 0);
  EXPECT_EQ(rs->forcehandling, 1u);
  EXPECT_EQ(rs6->forcehandling, 1u);
  const int sip = tcclass_name2value("sip");
  ASSERT_GT(sip, 0);
  ASSERT_EQ(w_->tcclassset_dynamic[sip], 1u);
  u8 sel[128] = {};
  sel[sip] = 1;
  dslinterface_switch_tcclass(w_, sel, 0);
  EXPECT_EQ(w_->tcclassset_dynamic[sip], 0u);
  EXPECT_EQ(w_->tcclassset_initial[sip], 1u);
  EXPECT_EQ(rs->tcclassset[sip], 0u);
  EXPECT_EQ(rs6->tcclassset[sip], 0u);
  for (unsigned k = 0; k < 128; k++)
    if (k != unsigned(sip)) {
      EXPECT_EQ(w_->tcclassset_dynamic[k], w_->tcclassset_initial[k]) << k;
    }
  dslinterface_switch_tcclass(w_, sel, 1);
  EXPECT_EQ(rs->tcclassset[sip], 1u);
  EXPECT_EQ(rs6->tcclassset[sip], 1u);
  // Without pipe the sets change only.
  dslinterface_switch_tcclass(bare_, sel, 0);
  EXPECT_EQ(bare_->tcclassset_dynamic[sip], 0u);
  // A non-Internet interface's weight is only kept, even with its pipe
  // registered.
  dslinterface_set_weight(d_, 70);
  EXPECT_EQ(d_->iproute_weight, 70u);
  const iprouteset* ds = route_of(d_);
  ASSERT_NE(ds, nullptr);
  EXPECT_NE(ds->weight, 70u);
  // Off without flush: both families' routing switched off.
  EXPECT_EQ(dslinterface_disable_routing_no_flush(w_), 0);
  EXPECT_EQ(w_->route_enabled_ipv4 + w_->route_enabled_ipv6, 0u);
  EXPECT_EQ(dslinterface_disable_routing_no_flush(bare_), -1);
}

struct seen_route {
  u32 kind;
  u32 net, len, gw;
  bool operator==(const seen_route&) const = default;
};
void collect_route(dslinterface*, u32 kind, be32 net, u32 len, be32 gw, void* arg) {
  static_cast<std::vector<seen_route>*>(arg)->push_back({kind, be32_to_cpu(net), len, be32_to_cpu(gw)});
}
std::vector<seen_route> routes_of(dslinterface* i) {
  std::vector<seen_route> out;
  dslinterface_walk_routes(i, collect_route, &out);
  return out;
}

// Static routes: the disabled entry is left out, addresses masked, the set
// committed; a new list replaces only the static kind; a failed add is
// -ENOMEM with the others kept.
TEST_F(DslParams, StaticRoutesReplaceTheirKindAndCommit) {
  dslifaceroute r3{nullptr, 1, cpu_to_be32(0xCB007107), cpu_to_be32(0xFFFFFF00), cpu_to_be32(0xC0000202)};
  dslifaceroute r2{&r3, 0, cpu_to_be32(0x0A000000), cpu_to_be32(0xFF000000), cpu_to_be32(0xC0000201)};
  dslifaceroute r1{&r2, 1, cpu_to_be32(0xC6336400), cpu_to_be32(0xFFFFFF00), cpu_to_be32(0xC0000201)};
  ASSERT_EQ(dp_add_route(w_->pipe, cpu_to_be32(0xC0000235), 32, cpu_to_be32(0xC0000201), 5), 0);
  dp_standin_log_clear();
  EXPECT_EQ(dslinterface_set_static_routes(w_, &r1), 0);
  EXPECT_EQ(count_of("dslcb_routes_committed"), 1u);
  std::vector<seen_route> got = routes_of(w_);
  std::erase_if(got, [](const seen_route& s) { return s.kind == 4; });  // the own network, when set
  const std::vector<seen_route> want = {
      {5, 0xC0000235, 32, 0xC0000201}, {1, 0xC6336400, 24, 0xC0000201}, {1, 0xCB007100, 24, 0xC0000202}};
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.net < b.net; });
  auto sorted = want;
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.net < b.net; });
  EXPECT_EQ(got, sorted);
  EXPECT_EQ(dslinterface_set_static_routes(w_, nullptr), 0);
  got = routes_of(w_);
  std::erase_if(got, [](const seen_route& s) { return s.kind == 4; });
  EXPECT_EQ(got, (std::vector<seen_route>{{5, 0xC0000235, 32, 0xC0000201}}));
  // The first add's node cannot be had: the second is still added.
  alloc_fail_nth(1);
  EXPECT_EQ(dslinterface_set_static_routes(w_, &r1), -ENOMEM);
  alloc_fail_nth(0);
  got = routes_of(w_);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const seen_route& s) { return s.kind == 1; }), 1);
  // The report commits again; without pipe -3 and no walk.
  dp_standin_log_clear();
  dslinterface_trigger_route_report(w_);
  EXPECT_EQ(count_of("dslcb_routes_committed"), 1u);
  EXPECT_EQ(dslinterface_set_static_routes(bare_, &r1), -3);
  EXPECT_TRUE(routes_of(bare_).empty());
}

// Manual addresses set the send side, end a running DHCP exchange, route
// each DNS server given by /32 and bring IPv4 up; a second call replaces
// those routes.
TEST_F(Dsl, ManualAddressesEndDhcpAndRouteTheDnsServers) {
  expect_error_log("ripv2_startup_delay: start");
  dslifaceconfig* c = cfg("internet");
  c->etherencapcfg.use_dhcp = 1;
  dslinterface* i = create(1, c, nullptr, 0, 0);
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  line_up(i);
  ASSERT_EQ(dslinterface_connect(i), 0);
  ASSERT_TRUE(dp_dhcpc_active(i->pipe));
  const be32 addr = cpu_to_be32(0xC0000202), mask = cpu_to_be32(0xFFFFFF00), gw = cpu_to_be32(0xC0000201);
  // Only the send side is given: the LAN side keeps its address, and the
  // two differing switch the NAT to masquerading whatever it was.
  const be32 lan = cpu_to_be32(0xC0A8B201);
  ASSERT_EQ(dp_get_rcv_ipaddr(i->pipe), lan);
  dp_set_ipmasq_transparent(i->pipe);
  EXPECT_EQ(dsliface_set_manual_addresses(i, addr, mask, gw, cpu_to_be32(0xC0000235), cpu_to_be32(0xC6336435)), 0);
  EXPECT_EQ(dp_get_rcv_ipaddr(i->pipe), lan);
  EXPECT_EQ(i->pipe->nat.mode, u32(DP_NAT_MASQUERADING));
  EXPECT_FALSE(dp_dhcpc_active(i->pipe));
  EXPECT_EQ(i->dhcp, 0u);
  be32 a{}, m{}, g{}, d1{}, d2{};
  u32 dhcp = 9;
  EXPECT_EQ(dslinterface_get_ipinfo(i, &a, &m, nullptr, &g, nullptr, &d1, &d2, nullptr, nullptr, &dhcp), 0);
  EXPECT_EQ(std::vector<be32>({a, m, g, d1, d2}),
            std::vector<be32>({addr, mask, gw, cpu_to_be32(0xC0000235), cpu_to_be32(0xC6336435)}));
  EXPECT_EQ(dhcp, 0u);
  EXPECT_EQ(dpmodchain_get_connstatus(&i->pipe->ipv4chain), u32(DP_CONN_CONNECTED));
  EXPECT_EQ(i->connected_ipv4, 1u);
  auto dns_routes = [&] {
    std::vector<seen_route> got = routes_of(i);
    std::erase_if(got, [](const seen_route& s) { return s.kind != 5; });
    return got;
  };
  EXPECT_EQ(dns_routes(), (std::vector<seen_route>{{5, 0xC0000235, 32, 0xC0000201}, {5, 0xC6336435, 32, 0xC0000201}}));
  // Only the second server now: the first's route goes.
  EXPECT_EQ(dsliface_set_manual_addresses(i, addr, mask, gw, be32{}, cpu_to_be32(0xC6336436)), 0);
  EXPECT_EQ(dns_routes(), (std::vector<seen_route>{{5, 0xC6336436, 32, 0xC0000201}}));
  // Without pipe: -1, the DHCP mark cleared all the same.
  dslinterface* b = create(2, cfg("voip"));
  dslinterface_enable_dhcp(b);
  EXPECT_EQ(dsliface_set_manual_addresses(b, addr, mask, gw, be32{}, be32{}), -1);
  EXPECT_EQ(b->dhcp, 0u);
  dslinterface_destroy(b);
  dslinterface_destroy(i);
}

// What the tick hands every pipe: the RTP state; the open-port queries by
// the configured modes (IPv6 only where IPv6 is on), then the completion.
TEST_F(DslParams, TickSettingsReachEveryPipe) {
  nolt_set_rtpstate(1);
  EXPECT_EQ(w_->pipe->rtpstate + d_->pipe->rtpstate, 2u);
  nolt_set_rtpstate(0);
  EXPECT_EQ(w_->pipe->rtpstate + d_->pipe->rtpstate, 0u);
  dslinterface* v4only = create(4, cfg("voip3"), nullptr, 0, 0);
  ASSERT_EQ(dslinterface_attach_vcc(v4only, &vcc_[0]), 0);
  // One open port in each IPv6 firewall: the query lists it again.
  for (dslinterface* i : {w_, d_}) {
    dpmod* fw = dp_module_get(i->pipe, "ip6_ct");
    ASSERT_NE(fw, nullptr);
    fw->chain->connstatus = DP_CONN_CONNECTED;
    i->pipe->ipv6.gua[0] = 0x20;
    i->pipe->ipv6.gua[15] = 1;
    pcp_item_cfg r{};
    r.opcode = PCP_OPCODE_MAP;
    r.protocol = 6;
    r.internal_port = 80;
    r.lifetime = 60;
    r.flags = PCP_REQ_F_ROUTER;
    ASSERT_EQ(dp_pcp66_request(i->pipe, &r), 1);
    ASSERT_EQ(r.result, 0);
  }
  dp_standin_log_clear();
  nolt_openport_query();
  EXPECT_EQ(count_of("dslcb_openport_v6_notify"), 2u) << "w and d, not the IPv4-only one";
  EXPECT_EQ(calls().back(), "dslcb_openport_query_complete");
}

// The accelerator node of a connected interface goes by its node call.
TEST_F(DslParams, DeleteNodeUnregistersTheConnectedInterface) {
  dslinterface_connected_report(w_, 0);
  ASSERT_TRUE(platform::tez_pa::find_port(w_->name).has_value());
  dsliface_delete_node(w_);
  EXPECT_FALSE(platform::tez_pa::find_port(w_->name).has_value());
  dsliface_delete_node(w_);  // again: nothing left to do
  dsliface_delete_node(bare_);
}

// A LAN host's query for "a.example" to 203.0.113.53, in the Ethernet
// frame an RBE pipe sends.
dptest::Bytes dns_query_frame() {
  dptest::Bytes dns = {0xab, 0xcd, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                       1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
  dptest::Bytes u = dptest::udp(40000, 53, dns.size());
  memcpy(&u[8], dns.data(), dns.size());
  const dptest::Bytes ip = dptest::ipv4(0xC0A8B214, 0xCB007135, 17, u);
  dptest::Bytes f(14, 0);
  memcpy(&f[0], kMac2, 6);
  memcpy(&f[6], kMac1, 6);
  f[12] = 0x08;
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

// The DNS queries the pre-connection module sees reach the core's slot,
// with the pipe, only while switched on.
TEST_F(DslParams, DnsQueryNotifySwitch) {
  // IPv4 up by a manual address: the query passes the pipe's modules.
  expect_error_log("ripv2_startup_delay: start");
  ASSERT_EQ(dsliface_set_manual_addresses(w_, cpu_to_be32(0xC0000202), cpu_to_be32(0xFFFFFF00),
                                          cpu_to_be32(0xC0000201), be32{}, be32{}),
            0);
  auto send_query = [&] {
    sk_buff* skb = dptest::skb_of(dns_query_frame());
    skb->skb_iif = 1;  // from the LAN, not the router's own
    dp_snd_packet(w_->pipe, skb);
  };
  dp_standin_log_clear();
  send_query();
  EXPECT_EQ(count_of("dslcb_dns_query_notify_v4_cb"), 0u) << "off";
  dsliface_set_dns_query_notify_enable(w_, 1);
  send_query();
  EXPECT_EQ(args_of("dslcb_dns_query_notify_v4_cb"), ptr_text(w_->pipe));
  dsliface_set_dns_query_notify_enable(w_, 0);
  dp_standin_log_clear();
  send_query();
  EXPECT_EQ(count_of("dslcb_dns_query_notify_v4_cb"), 0u) << "off again";
  dsliface_set_dns_query_notify_enable(bare_, 1);  // nothing to switch
}

}  // namespace

namespace {

// The LISP section: flags, tracing from the debug handles, key, EIDs by
// family, map servers, resolvers (the servers when there are none), proxy
// tunnel routers, then enabled; a disabled or missing section unconfigures.
TEST_F(Dsl, LispSectionConfiguresTheContext) {
  INADDRLIST ms6{nullptr, {INADDR_FAMILY_IPV6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}}};
  INADDRLIST ms4{&ms6, {INADDR_FAMILY_IPV4, {192, 0, 2, 5}}};
  INADDRLIST mr4{nullptr, {INADDR_FAMILY_IPV4, {192, 0, 2, 6}}};
  INADDRLIST px6{nullptr, {INADDR_FAMILY_IPV6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}}};
  lisp_eid e6{nullptr, {INADDR_FAMILY_IPV6, {0x20, 0x01, 0x0d, 0xb8, 0xaa}}, 48};
  lisp_eid e4{&e6, {INADDR_FAMILY_IPV4, {198, 51, 100, 0}}, 24};
  char key[] = "k3y";
  struct {
    INADDRLIST* mr;
    char* passwd;
    u32 mr4, mr6;
  } const cases[] = {{nullptr, key, 1, 1}, {&mr4, nullptr, 1, 0}};
  debug_set("lispctrl", 1);
  for (const auto& c : cases) {
    lispcfg cfg{};
    cfg.enabled = 1;
    cfg.eid = &e4;
    cfg.passwd = c.passwd;
    cfg.ms = &ms4;
    cfg.mr = c.mr;
    cfg.pxtr = &px6;
    cfg.per_packet = 1;
    cfg.always_use_petr = 1;
    nolt_set_lispcfg(&cfg);
    EXPECT_EQ(lispglob.enabled, 1u);
    EXPECT_EQ(lispglob.neid4 * 10 + lispglob.neid6, 11u);
    EXPECT_EQ(lispglob.eid4, cpu_to_be32(0xC6336400));
    EXPECT_EQ(lispglob.eid4_plen, 24u);
    EXPECT_EQ(lispglob.eid6_plen, 48u);
    EXPECT_EQ(lispglob.nms4 * 10 + lispglob.nms6, 11u);
    EXPECT_EQ(lispglob.nmr4 * 10 + lispglob.nmr6, c.mr4 * 10 + c.mr6);
    EXPECT_EQ(lispglob.npxtr4 * 10 + lispglob.npxtr6, 1u);
    EXPECT_EQ(lispglob.per_packet + lispglob.always_use_petr + lispglob.proxy_map_reply + lispglob.rfc6834, 2u);
    EXPECT_EQ(lispglob.trace_ctrl * 10 + lispglob.trace_data, 10u);
    EXPECT_STREQ(lispglob.passwd, c.passwd ? c.passwd : "");
  }
  debug_set("lispctrl", 0);
  debug_set("lispdata", 1);
  nolt_update_debugflags();
  EXPECT_EQ(lispglob.trace_ctrl * 10 + lispglob.trace_data, 1u);
  debug_set("lispdata", 0);
  const u8 prio[16] = {7, 8, 9};
  nolt_set_lisp_local_priority(3, prio);
  nolt_set_lisp_remote_priority(16, prio);
  EXPECT_EQ(lispglob.nlocal_prio * 10 + lispglob.nremote_prio, 34u);
  EXPECT_EQ(lispglob.local_prio[2], 9u);
  nolt_set_lisp_per_packet(0);
  EXPECT_EQ(lispglob.per_packet, 0u);
  lispcfg off{};
  nolt_set_lispcfg(&off);
  EXPECT_EQ(lispglob.enabled + lispglob.neid4 + lispglob.nms4, 0u);
  nolt_set_lispcfg(&off);
  nolt_set_lispcfg(nullptr);
  EXPECT_EQ(lispglob.enabled, 0u);
}

}  // namespace

namespace {

// The inactivity is the PPP interface's: it grows with the clock.
TEST_F(DslPppConnect, InactivityIsThePppInterfaces) {
  dslinterface* i = pppoe(cfg("internet", DSLENCAP_PPPOE), ppp());
  ASSERT_NE(i, nullptr);
  const u32 before = dslinterface_get_act_inactivity(i);
  platform::advance(70 * 1000);
  EXPECT_EQ(dslinterface_get_act_inactivity(i) - before, 70u);
  dslinterface_destroy(i);
}

}  // namespace

namespace {

// Daemon calls on one thread (settings, connects and disconnects, the
// redial and reconnect waits a PPP report would start, queries) while the
// other runs the clock: the redial lock and reconnect timers fire and the
// one-second tick reconnects, taking the daemon's lock as the core's work
// item does. Run under ThreadSanitizer too.
class DslTsan : public Dsl {};

TEST_F(DslTsan, DaemonCallsAgainstTheTimers) {
  dslifaceconfig* c = cfg("internet");
  stringlist_append_string(&c->routes, "permit ip any any");
  c->redial_after_limit_reached = 1;
  dslinterface* i = create(1, c);
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  ASSERT_EQ(dslinterface_finish_setup(i), 0);
  line_up(i);
  std::atomic<bool> done{false};
  std::mutex daemon_lock;
  std::thread daemon([&] {
    const int redial[8] = {-1, 2, 1, 0, 1, 1, 1, 1};
    u8 sel[128] = {};
    sel[tcclass_name2value("sip")] = 1;
    for (int k = 0; k < 400; k++) {
      std::lock_guard<std::mutex> g(daemon_lock);
      switch (k % 8) {
        case 0: dslinterface_connect(i); break;
        case 1: redial_delay(i, 1); break;
        case 2: reconnect_delay(i, 1, 0); break;
        case 3: dslinterface_disconnect(i); break;
        case 4: redial_lock(i, 1); break;
        case 5: dslinterface_set_redial_params(i, redial); break;
        case 6: dslinterface_switch_tcclass(i, sel, u32(k & 16)); break;
        case 7: dslinterface_set_weight(i, u32(k % 100)); break;
      }
      (void)dslinterface_is_connected(i);
      be32 a{};
      dslinterface_get_ipinfo(i, &a, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    done = true;
  });
  // The timer side: a quarter second at a time, the tick every second.
  for (int t = 0; !done.load(); t++) {
    platform::advance(250);
    if (t % 4 == 3) {
      {
        std::lock_guard<std::mutex> g(daemon_lock);
        nolt_check_reconnect();
      }
      nolt_set_rtpstate(u32(t & 4));
    }
  }
  daemon.join();
  // Whatever the interleaving: the waits end, and the interface dials again.
  redial_unlock(i);
  reconnect_delay(i, 0, 1);
  dslinterface_disconnect(i);
  for (int t = 0; t < 8; t++) platform::advance(1000);
  EXPECT_EQ(i->redial_lock_activated, 0u);
  EXPECT_EQ(dslinterface_connect(i), 0);
  dslinterface_destroy(i);
}

}  // namespace

namespace {

// The view of an Internet PPP interface byte for byte after a dial that
// failed at once: the redial wait and its count show, the weight line too.
TEST_F(DslPppConnect, ProcViewOfAnInternetPppInterface) {
  dslifaceconfig* c = cfg("internet", DSLENCAP_PPPOE);
  c->redial_delay_after_low_error = 4;
  dslinterface* i = pppoe(c, ppp());
  ASSERT_NE(i, nullptr);
  dslinterface_set_weight(i, 25);
  EXPECT_EQ(dslinterface_connect(i), 0);
  std::string view = procfs("/proc/knolt/dsliface/" + std::string(i->pipe->name) + "/dsliface");
  const size_t r = view.find("receive                   : ");
  ASSERT_NE(r, std::string::npos);
  view.erase(r, view.find('\n', r) - r + 1);
  // The running timer's line names addresses of this run: its times apart.
  const std::string lock = "rediallock_timer          : ";
  const size_t t = view.find(lock);
  ASSERT_NE(t, std::string::npos);
  const size_t t_end = view.find('\n', t);
  EXPECT_NE(view.substr(t, t_end - t).find(" ctimer  4.000/4.000 "), std::string::npos) << view.substr(t, t_end - t);
  view.replace(t + lock.size(), t_end - t - lock.size(), "<running>");
  EXPECT_EQ(view,
            "Nr                        : 1\n"
            "Name                      : internet\n"
            "attached                  : 1\n"
            "Enabled                   : 1\n"
            "Enabled ipv4              : 1\n"
            "Enabled ipv6              : 1\n"
            "is_internet               : 1\n"
            "iproute_weight            : 25\n"
            "is_lisp                   : 0\n"
            "sync_group                : -1\n"
            "showtime                  : 1\n"
            "is_vdsl_sync              : 0\n"
            "netiface                  : lan (attached)\n"
            "hlen                      : 0\n"
            "encaplen                  : 22\n"
            "encap                     : PPPoE\n"
            "llctype                   : ether\n"
            "pcapencap                 : 0\n"
            "is_mcupstream             : 0\n"
            "uses_dhcp                 : 0\n"
            "connected_ipv4            : 0\n"
            "connected_ipv6            : 0\n"
            "route_control_automatic   : 1\n"
            "route_enabled_ipv4        : 0\n"
            "route_enabled_ipv6        : 0\n"
            "tcclassset_initial        : dsliface1,dsliface_force1\n"
            "tcclassset_dynamic        : dsliface1,dsliface_force1\n"
            "orig_username             : <not set>\n"
            "cur_uprefix               : \n"
            "rediallock_timer          : <running>\n"
            "redial_lock_activated     : 0\n"
            "redial_delay              : 0\n"
            "redial_nretry             : 1\n"
            "doreconnect               : ipv6\n"
            "automatic_reconnect       : 1\n"
            "reconnectdelaytimer       : timer deleted\n"
            "vlan_autodetect           : 0\n"
            "mac1                      : 02:00:00:00:00:01\n"
            "mac2                      : 02:00:00:00:00:02\n"
            "selected mac              : 02:00:00:00:00:01\n");
  dslinterface_destroy(i);
}

}  // namespace

namespace {

// The credentials change while links come up: the "auth" control on one
// thread, the redial lock's end (back to the first user-name prefix) in
// the timer context of another, and links allocated and brought up on a
// third as the engine's connected report does, each copying the user name
// and password inside the PPP section. Every copy is a whole pair that one
// writer stored. Run under ThreadSanitizer too.
class DslPppTsan : public DslPppConnect {};

TEST_F(DslPppTsan, CredentialsChangeWhileLinksComeUp) {
  dslifaceconfig* c = cfg("internet", DSLENCAP_PPPOE);
  ASSERT_EQ(stringlist_append_string(&c->username_prefix_list, "a/"), 0);
  c->redial_after_limit_reached = 1;
  pppcfg_target* p = ppp();
  kfree(p->local.username);
  p->local.username = dsltest::dup("x");
  dslinterface* i = pppoe(c, p);
  ASSERT_NE(i, nullptr);
  ASSERT_STREQ(p->local.username, "a/x");
  const std::string ctl = "/proc/knolt/dsliface/" + std::string(i->pipe->name) + "/control";
  constexpr int kRounds = 300;
  std::atomic<int> left{2};
  std::mutex daemon_lock;
  std::thread control([&] {
    for (int k = 0; k < kRounds; k++) {
      std::lock_guard<std::mutex> g(daemon_lock);
      const std::string n = std::to_string(k % 10);
      EXPECT_GE(procfs_write(ctl.c_str(), "auth user" + n + " pass" + n), 0);
    }
    left--;
  });
  std::vector<std::string> seen;
  std::thread links([&] {
    // The engine's channel object starts with its operations.
    static const channel_engine* low = &kEngine;
    for (int k = 0; k < kRounds; k++) {
      std::string user, pass;
      {
        PPPDP_guard g;
        const int ch = PPPLIB_channel_alloc(&low, i->ppp->Pid, p);
        if (ch < 0) continue;
        PPPLIB_channel_up_outgoing(ch, nullptr, nullptr, nullptr, nullptr, nullptr);
        const pppchannel* rec = ppp_channel(ch);
        user.assign(rec->auth.local_user, strnlen(rec->auth.local_user, PPP_TEXTLEN));
        pass.assign(rec->auth.local_passwd, strnlen(rec->auth.local_passwd, PPP_TEXTLEN));
        PPPLIB_channel_physical_down(ch);
      }
      seen.push_back(user + " " + pass);
    }
    left--;
  });
  // The timer side: a redial lock of 1 s at a time, whose end puts the
  // first prefix back in front of the original user name.
  while (left.load()) {
    {
      std::lock_guard<std::mutex> g(daemon_lock);
      redial_lock(i, 1);
    }
    platform::advance(2000);
  }
  control.join();
  links.join();
  EXPECT_EQ(seen.size(), size_t(kRounds)) << "every link was allocated and released";
  for (const std::string& s : seen) {
    const bool from_control = s.size() == 11 && !s.compare(0, 4, "user") && !s.compare(6, 4, "pass") && s[4] == s[10];
    const bool from_prefix = !s.compare(0, 4, "a/x ");
    EXPECT_TRUE(from_control || from_prefix) << s;
  }
  dslinterface_destroy(i);
}

}  // namespace

namespace {

int pa_xmit(void*, sk_buff* skb) {
  kfree_skb(skb);
  return 0;
}

// The accelerator's VLAN PID-change handling of the VCC's device is off
// from the first family up until no interface on the VCC is connected;
// an interface detached while connected gives it back too.
TEST_F(DslPppConnect, VlanPidChangeOffWhileConnected) {
  tez_pa_dev_init(&vcc_[0].pa_dev);
  ASSERT_EQ(tez_pa_dev_pid_register(&vcc_[0].pa_dev, "vcc0", 0, 1500, pa_xmit, nullptr), 0);
  const auto handling = [] { return platform::tez_pa::find_port("vcc0")->vlan_pidchange; };
  const auto switches = [] { return platform::tez_pa::find_port("vcc0")->pidchange_switches; };
  dslinterface* a = pppoe(cfg("internet", DSLENCAP_PPPOE), ppp());
  ASSERT_NE(a, nullptr);
  dslinterface* b = create(2, cfg("voip", DSLENCAP_PPPOE), ppp(), 2, 0);
  ASSERT_EQ(dslinterface_attach_vcc(b, &vcc_[0]), 0);
  ASSERT_NE(b->ppp, nullptr);
  line_up(b);
  EXPECT_TRUE(handling());
  const struct {
    dslinterface* i;
    bool up;
    int family;
    bool handling;
  } steps[] = {
      {a, true, 0, false},   // off once ...
      {a, true, 1, false},   // ... for all families
      {b, true, 0, false},   // and interfaces
      {a, false, 0, false},  // a family of a still up
      {a, false, 1, false},  // b still up
      {b, false, 0, true},   // the last one: on again
      {b, true, 1, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.i->number << " " << s.up << " " << s.family);
    if (s.up)
      dslint_connected(s.i->ppp, s.family);
    else
      dslint_disconnected(s.i->ppp, s.family, 0);
    EXPECT_EQ(handling(), s.handling);
  }
  EXPECT_EQ(switches(), 3u) << "one switch off and on per span";
  dslinterface_detach_vcc(b);
  EXPECT_TRUE(handling()) << "detached while connected";
  dslinterface_destroy(b);
  dslinterface_destroy(a);
  tez_pa_dev_unregister_sync(&vcc_[0].pa_dev);
}

// A disconnection with neither family left puts the configured modes
// back and enables the PPP interface's families by them; DS-Lite and the
// automatic mode also forget that no AFTR or softwire came.
TEST_F(DslPppConnect, KindZeroPutsTheConfiguredModesBack) {
  pppcfg_target* p = ppp();
  dslinterface* i = pppoe(cfg("internet", DSLENCAP_PPPOE), p);
  ASSERT_NE(i, nullptr);
  const struct {
    s32 mode4, mode6;
    u32 v4_enable, v6_enable;  // afterwards (9: as before)
    bool marks_cleared;
  } cases[] = {
      {0, 2, 2, 1, false}, {1, 4, 0, 1, false}, {2, 5, 1, 1, true},  {3, 6, 0, 1, false},
      {4, 9, 0, 1, false}, {5, 10, 1, 1, true}, {6, 11, 0, 1, false}, {7, 12, 9, 1, false},
      {0, 15, 2, 1, false}, {0, 0, 2, 0, false}, {0, 1, 2, 0, false}, {0, 7, 2, 0, false},
      {0, 8, 2, 0, false}, {0, 3, 2, 9, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.mode4 << " " << k.mode6);
    p->mode4 = k.mode4;
    p->mode6 = k.mode6;
    i->ppp->ipv4_enable = 9;
    i->ppp->ipv6_enable = 9;
    i->pipe->ip6ctl.got_no_aftr = i->pipe->ip6ctl.got_no_softwire = 1;
    dp_standin_log_clear();
    dslint_disconnected(i->ppp, 0, 0);
    EXPECT_EQ(i->ppp->ipv4_enable, k.v4_enable);
    EXPECT_EQ(i->ppp->ipv6_enable, k.v6_enable);
    EXPECT_EQ(i->pipe->ip6ctl.got_no_aftr, k.marks_cleared ? 0u : 1u);
    EXPECT_EQ(i->pipe->ip6ctl.got_no_softwire, k.marks_cleared ? 0u : 1u);
  }
  dslinterface_destroy(i);
}

}  // namespace
