// The recording upcall table and the record builders of the DSL interface
// tests: the recorder logs every slot in call order with its arguments and
// answers slots 4 and 60 as scripted; each builder's record carries its
// readable defaults and goes with the generated free, leaving nothing.
#include "connection/dslifaceenv_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datapipe/dpstandin_log_testing.h"
#include "core/knolt_rows.h"
#include "platform/testing/kernel_test.h"
#include "support/xxxmsg.h"

namespace {

using dptest::standin_ptr;

using dptest::standin_calls;

// The slots that forward a report take the interface (the DNS-query slots
// the pipe) and the report's own words; the recorder shows that first
// argument. The multicast slots take the group first and are left out, as
// are the source-address and port-set reports, shown with their words.
bool is_report_slot(unsigned slot) {
  if (slot == 31 || slot == 49) return false;
  return (slot >= 6 && slot <= 12) || slot == 25 || slot == 28 || (slot >= 30 && slot <= 59) ||
         (slot >= 65 && slot <= 66) || slot >= 68;
}

class DslifaceenvRecorder : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    knolt_global_config_init();  // the records' embedded parts are released by schema
  }
  void TearDown() override {
    dp_standin_log_clear();
    debug_free_handles();  // the release's debug flag
    KernelTest::TearDown();
  }
};

TEST_F(DslifaceenvRecorder, EverySlotSetAndNamedAsItLogs) {
  dslifaceenv env = dsltest::recording_env();
  auto* words = reinterpret_cast<void* const*>(&env);
  auto* iface = reinterpret_cast<dslinterface*>(0x1000);
  const std::string me = standin_ptr(iface);
  EXPECT_EQ(words[0], nullptr);
  EXPECT_EQ(dslifaceenv_slot_name(0), nullptr);
  EXPECT_EQ(dslifaceenv_slot_name(DSLIFACEENV_SLOTS), nullptr);
  for (unsigned slot = 1; slot < DSLIFACEENV_SLOTS; slot++) {
    SCOPED_TRACE(slot);
    ASSERT_NE(words[slot], nullptr);
    ASSERT_NE(dslifaceenv_slot_name(slot), nullptr);
    if (!is_report_slot(slot)) continue;
    dp_standin_log_clear();
    reinterpret_cast<void (*)(dslinterface*, ...)>(words[slot])(iface);
    EXPECT_EQ(standin_calls(), std::vector<std::string>{std::string(dslifaceenv_slot_name(slot)) + "(" + me + ")"});
  }
}

TEST_F(DslifaceenvRecorder, SlotsLoggedInOrderWithTheirArguments) {
  dslifaceenv env = dsltest::recording_env();
  auto* iface = reinterpret_cast<dslinterface*>(0x1000);
  const std::string me = standin_ptr(iface);
  vlanparam* vlan = dsltest::make_vlanparam();
  ASSERT_NE(vlan, nullptr);
  dp_standin_log_clear();
  env.dslcb_created(iface);
  env.dslcb_attached(iface, 1, 32, 4, 14, vlan, "vcc0");
  env.dslcb_connecting(iface, 1, nullptr);
  env.dslcb_connected(iface, 4, 14, nullptr, nullptr, 0);
  env.dslcb_disconnected(iface, 2, 1);
  env.dslcb_redialinfo(iface, 30, 3);
  env.dslcb_ppp_error(iface, 0xC023, 1, "authentication failed");
  env.dslcb_other_error(iface, 0, 2, 3, nullptr);
  env.dslcb_stay_always_online(iface, 1);
  sk_buff* frame = dev_alloc_skb(60);
  const std::string frame_ptr = standin_ptr(frame);
  env.dslcb_send_frame(iface, frame);  // the recorder takes the frame
  env.dslcb_src_address_report_v4(iface, cpu_to_be32(0xC0A8B214), 2, 1);
  env.dslcb_ip4_port_restriction_notify(iface, 1, 6, 8, 52);
  env.dslcb_mc_query_from_wan_recvd(cpu_to_be32(0xEF010203), iface);
  EXPECT_EQ(standin_calls(), (std::vector<std::string>{
                         "dslcb_created(" + me + ")",
                         "dslcb_attached(" + me + " 1 32 4 14 " + standin_ptr(vlan) + " vcc0)",
                         "dslcb_connecting(" + me + " 1 (nil))",
                         "dslcb_connected(" + me + " 4 14 (nil) null 0)",
                         "dslcb_disconnected(" + me + " 2 1)",
                         "dslcb_redialinfo(" + me + " 30 3)",
                         "dslcb_ppp_error(" + me + " 49187 1 authentication failed)",
                         "dslcb_other_error(" + me + " 0 2 3 null)",
                         "dslcb_stay_always_online(" + me + " 1)",
                         "dslcb_send_frame(" + me + " " + frame_ptr + ")",
                         "dslcb_src_address_report_v4(" + me + " c0a8b214 2 1)",
                         "dslcb_ip4_port_restriction_notify(" + me + " 1 6 8 52)",
                         "dslcb_mc_query_from_wan_recvd(" + me + " ef010203)",
                     }));
  QN4CFGTYPES_vlanparam_free(&vlan);
}

TEST_F(DslifaceenvRecorder, ScriptedConnectCheckAndEngineUseCount) {
  dslifaceenv env = dsltest::recording_env();
  auto* iface = reinterpret_cast<dslinterface*>(0x1000);
  EXPECT_EQ(env.dslcb_connect_check(iface), 0);  // neutral: allowed
  dsltest::g_script.connect_check = 15;
  EXPECT_EQ(env.dslcb_connect_check(iface), 15);

  void* e1 = env.dslcb_get_pppengine(iface, 6);
  void* e2 = env.dslcb_get_pppengine(iface, 6);
  ASSERT_EQ(e1, &dsltest::g_script.engine);
  EXPECT_EQ(e2, e1);
  EXPECT_EQ(dsltest::g_script.engine.encap, 6u);
  EXPECT_EQ(dsltest::g_script.engine.uses, 2);
  env.dslcb_put_pppengine(iface, e1);
  EXPECT_EQ(dsltest::g_script.engine.uses, 1);
  int foreign = 0;
  env.dslcb_put_pppengine(iface, &foreign);  // not the test engine: no count
  EXPECT_EQ(dsltest::g_script.engine.uses, 1);
  dsltest::g_script.no_engine = true;
  EXPECT_EQ(env.dslcb_get_pppengine(iface, 6), nullptr);
  EXPECT_EQ(dsltest::g_script.engine.uses, 1);
  env.dslcb_put_pppengine(iface, e2);
  EXPECT_EQ(dsltest::g_script.engine.uses, 0);
  // A fresh table starts the script over.
  dsltest::recording_env();
  EXPECT_EQ(dsltest::g_script.connect_check, 0);
  EXPECT_FALSE(dsltest::g_script.no_engine);
  EXPECT_EQ(dsltest::g_script.engine.uses, 0);
}

// Each record with its defaults; the generated free leaves nothing behind
// (the fixture's leak check).
TEST_F(DslifaceenvRecorder, BuildersHaveReadableDefaultsAndFreeClean) {
  dslifaceconfig* d = dsltest::make_dslifaceconfig();
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->name, "internet");
  EXPECT_EQ(d->nr, 0);
  EXPECT_EQ(d->enabled + d->enabled_ipv4 + d->enabled_ipv6, 3);
  EXPECT_EQ(d->mtu, 1500);
  QN4CFG_dslifaceconfig_free(&d);
  EXPECT_EQ(d, nullptr);

  ifaceconfig* i = dsltest::make_ifaceconfig();
  ASSERT_NE(i, nullptr);
  EXPECT_STREQ(i->name, "lan");
  EXPECT_EQ(i->ipaddr, cpu_to_be32(0xC0A8B201));
  EXPECT_EQ(i->netmask, cpu_to_be32(0xFFFFFF00));
  QN4CFG_ifaceconfig_free(&i);

  servercfg* s = dsltest::make_servercfg();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->dns1, cpu_to_be32(0xC0000235));
  EXPECT_EQ(s->dns2, cpu_to_be32(0xC6336435));
  QN4CFG_servercfg_free(&s);

  pppcfg_target* p = dsltest::make_pppcfg_target();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->name, "internet");
  EXPECT_STREQ(p->local.username, "user@isp");
  EXPECT_STREQ(p->local.passwd, "secret");
  EXPECT_EQ(p->mtu, 1492);
  PPPCFG_pppcfg_target_free(&p);

  pppoefwconfig* f = dsltest::make_pppoefwconfig();
  ASSERT_NE(f, nullptr);
  ASSERT_NE(f->interfaces, nullptr);
  EXPECT_STREQ(f->interfaces->string, "lan");
  EXPECT_EQ(f->interfaces->next, nullptr);
  ASSERT_NE(f->vlancfg, nullptr);
  EXPECT_EQ(f->vlancfg->vlanid, 7u);
  EXPECT_EQ(f->vlancfg->vlanprio, 1u);
  EXPECT_EQ(f->dpconfig.security, 2);
  QN4CFG_pppoefwconfig_free(&f);

  DPCFG_config* c = dsltest::make_dpcfg_config();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->security, 2);
  QN4CFG_DPCFG_config_free(&c);

  vlanparam* v = dsltest::make_vlanparam(100, 5);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->vlanid, 100u);
  EXPECT_EQ(v->vlanprio, 5u);
  QN4CFGTYPES_vlanparam_free(&v);
}

// Without memory a builder answers null and leaves nothing.
TEST_F(DslifaceenvRecorder, BuildersWithoutMemory) {
  expect_error_log("failed");
  platform::AllocFailScope fail;
  EXPECT_EQ(dsltest::make_dslifaceconfig(), nullptr);
  EXPECT_EQ(dsltest::make_pppoefwconfig(), nullptr);
}

}  // namespace
