/*
 * Drives the hosted accelerator through its public calls and checks the result by reading ports
 * and counters back. Each test registers records of its own, makes the calls in question, then
 * compares the port copies, the count of taken packets or the number of order errors. The tests
 * share the accelerator's process-wide state, so the fixture resets it around each one.
 */
#include "platform/tez_pa.h"

#include "platform/skbuff.h"
#include "platform/testing/kernel_test.h"

namespace {

using platform::testing::KernelTest;
namespace pa = platform::tez_pa;

class TezPaTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // A test stopped by an ASSERT leaves ports that point at records on its dead stack. Lookup
    // goes by address, so a later record at the same place would pass for registered.
    pa::reset();
  }
  void TearDown() override {
    pa::reset();
    KernelTest::TearDown();
  }
};

// Only fills the xmit argument; the accelerator stores it and does not call it.
int xmit(void*, sk_buff*) { return 0; }

TEST_F(TezPaTest, RecordsPortsAndHandsEveryPacketBack) {
  tez_pa_dev dev, node;
  tez_pa_dev_init(&dev);
  tez_pa_dev_init(&node);
  EXPECT_EQ(dev.pid, -1);
  ASSERT_EQ(tez_pa_dev_pid_register(&dev, "vcc3", 2, 1500, xmit, nullptr), 0);
  EXPECT_GT(dev.pid, 0);
  const u32 ecfg[TEZ_PA_ECFG_WORDS] = {3, 1, 0, 1, 0, 0, 0};
  tez_pa_pid_set_ecfg(dev.pid, ecfg);
  tez_pa_node_param param{1500, 1500, {}};
  ASSERT_EQ(tez_pa_dev_node_register(&node, "vcc3bridge", &param, 0x024000C0), 0);

  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  ASSERT_NE(skb, nullptr);
  EXPECT_NE(tez_pa_dev_receive(&dev, skb), 0);
  EXPECT_NE(tez_pa_dev_pid_receive(dev.pid, skb), 0);
  _tez_pa_dev_snoop_transmit(&dev, skb);
  tez_pa_do_not_accelerate(skb);
  EXPECT_EQ(skb->pa.no_accel, 1);
  skb->pa.flag = 7;
  tez_pa_reset_skb(skb);
  EXPECT_EQ(skb->pa.flag, 0);
  EXPECT_EQ(skb->pa.no_accel, 0);
  // Both receive calls answered non-zero, so the packet still belongs to the test.
  kfree_skb(skb);
  tez_pa_flush_sessions_for_dev(&dev);

  // A copy taken after the calls above: the two receive hooks count on the same port, hence 2
  // received.
  auto p = pa::find_port("vcc3");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, 2);
  EXPECT_EQ(p->mtu, 1500);
  EXPECT_TRUE(p->has_ecfg);
  EXPECT_EQ(p->ecfg[3], 1u);
  EXPECT_EQ(p->received, 2u);
  EXPECT_EQ(p->snooped, 1u);
  EXPECT_EQ(p->flushes, 1u);
  auto n = pa::find_port("vcc3bridge");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->node);
  EXPECT_EQ(n->node_word, 0x024000C0u);
  EXPECT_EQ(n->node_mtu[0], 1500);
  EXPECT_EQ(pa::registered_count(), 2u);

  tez_pa_dev_node_unregister(&node);
  tez_pa_dev_unregister_sync(&dev);
  EXPECT_EQ(dev.pid, -1);
  EXPECT_EQ(pa::registered_count(), 0u);
  EXPECT_EQ(pa::order_errors(), 0u);
}

// VLAN PID-change handling is on from the registration; a switch to the
// state it has changes nothing, a record not registered is ignored.
TEST_F(TezPaTest, VlanPidChangeHandlingPerPort) {
  tez_pa_dev dev, loose;
  tez_pa_dev_init(&dev);
  tez_pa_dev_init(&loose);
  ASSERT_EQ(tez_pa_dev_pid_register(&dev, "vcc3", 2, 1500, xmit, nullptr), 0);
  EXPECT_TRUE(pa::find_port("vcc3")->vlan_pidchange);
  // The port starts on, so the first step counts nothing; off counts 1, off again stays at 1, and
  // on makes 2.
  const struct {
    int on;
    bool want;
    unsigned switches;
  } steps[] = {{1, true, 0}, {0, false, 1}, {0, false, 1}, {1, true, 2}};
  for (const auto& s : steps) {
    tez_pa_dev_set_vlan_pidchange(&dev, s.on);
    EXPECT_EQ(pa::find_port("vcc3")->vlan_pidchange, s.want) << s.on;
    EXPECT_EQ(pa::find_port("vcc3")->pidchange_switches, s.switches) << s.on;
  }
  tez_pa_dev_set_vlan_pidchange(&loose, 0);
  tez_pa_dev_unregister_sync(&dev);
  tez_pa_dev_set_vlan_pidchange(&dev, 0);
  EXPECT_EQ(pa::order_errors(), 0u);
}

TEST_F(TezPaTest, TestSwitchMakesBothReceiveHooksTakeThePacket) {
  tez_pa_dev dev;
  tez_pa_dev_init(&dev);
  ASSERT_EQ(tez_pa_dev_pid_register(&dev, "vcc1", 2, 1500, xmit, nullptr), 0);
  pa::set_take_received(true);
  // Taken packets are the accelerator's: the leak check proves it freed them.
  EXPECT_EQ(tez_pa_dev_receive(&dev, alloc_skb(64, GFP_KERNEL)), 0);
  EXPECT_EQ(tez_pa_dev_pid_receive(dev.pid, alloc_skb(64, GFP_KERNEL)), 0);
  EXPECT_EQ(pa::taken(), 2u);
  pa::set_take_received(false);
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  EXPECT_NE(tez_pa_dev_receive(&dev, skb), 0);
  kfree_skb(skb);
  pa::set_take_received(true);
  pa::reset();  // the switch does not outlive a test
  skb = alloc_skb(64, GFP_KERNEL);
  // reset() dropped the port as well, so the record has to be set up again before it can receive.
  tez_pa_dev_init(&dev);
  ASSERT_EQ(tez_pa_dev_pid_register(&dev, "vcc1", 2, 1500, xmit, nullptr), 0);
  EXPECT_NE(tez_pa_dev_pid_receive(dev.pid, skb), 0);
  kfree_skb(skb);
  EXPECT_EQ(pa::taken(), 0u);
  tez_pa_dev_unregister_sync(&dev);
}

TEST_F(TezPaTest, NetworkDevicesGetAPort) {
  // A made-up address is enough: the accelerator uses it only as a lookup key and does not
  // dereference it.
  auto* nd = reinterpret_cast<net_device*>(0x1000);
  EXPECT_EQ(tez_pa_netdev_pid(nd), -1);
  ASSERT_EQ(tez_pa_dev_register(nd), 0);
  int pid = tez_pa_netdev_pid(nd);
  EXPECT_GT(pid, 0);
  const u32 ecfg[TEZ_PA_ECFG_WORDS] = {3, 32};
  tez_pa_pid_set_ecfg(pid, ecfg);
  // Snooping only counts, so no packet is needed.
  _tez_pa_dev_pid_snoop_transmit(pid, nullptr);
  tez_pa_netdev_unregister(nd);
  EXPECT_EQ(pa::registered_count(), 0u);
  EXPECT_EQ(pa::order_errors(), 0u);
}

TEST_F(TezPaTest, CallsOutOfOrderAreReported) {
  expect_error_log("tez_pa:");
  tez_pa_dev dev;
  tez_pa_dev_init(&dev);
  EXPECT_NE(tez_pa_dev_receive(&dev, nullptr), 0);       // not registered
  tez_pa_dev_unregister_sync(&dev);                        // not registered
  ASSERT_EQ(tez_pa_dev_pid_register(&dev, "umts", 2, 1500, xmit, nullptr), 0);
  // The refused second call leaves the first registration in place, which the final unregister
  // relies on.
  EXPECT_NE(tez_pa_dev_pid_register(&dev, "umts", 2, 1500, xmit, nullptr), 0);  // twice
  tez_pa_dev_node_unregister(&dev);                        // not a node
  // One each for the receive, the early unregister, the second register and the node unregister.
  // The proper unregister below adds none.
  EXPECT_EQ(pa::order_errors(), 4u);
  tez_pa_dev_unregister_sync(&dev);
  EXPECT_EQ(pa::order_errors(), 4u);
}

}  // namespace
