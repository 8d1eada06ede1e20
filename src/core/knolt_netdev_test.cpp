/*
 * Sends device events to the notifier and reads back what they did to the device's slot, the
 * accelerator sessions, the event records and the guest filter. The fixture puts its device into
 * slot 3 by hand and never registers it, so the tests alone decide which events it raises. The
 * rename test registers a device of its own and lets the registration and rename calls raise them.
 */
#include <string>
#include <vector>

#include "connection/dsliface.h"
#include "core/knolt.h"
#include "core/knolt_dev_testing.h"
#include "datapipe/dpstandin_log.h"
#include "lan/guestflt.h"
#include "platform/net_namespace.h"
#include "platform/netdevice.h"
#include "platform/notifier.h"

namespace {

using knolt_testing::Bytes;
using knolt_testing::KnoltDevTest;

void plain_setup(net_device* dev) { ether_setup(dev); }

// The slot number follows the 'V' and the code comes last; the test compares the whole record.
Bytes v_record(u8 vcc, u8 code) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 'V', vcc, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, code};
}

class KnoltNotifierTest : public KnoltDevTest {
 protected:
  void SetUp() override {
    KnoltDevTest::SetUp();
    dev_ = alloc_netdev(0, "wan%d", NET_NAME_ENUM, plain_setup);
    ASSERT_NE(dev_, nullptr);
    v_ = &knolt.vccs[3];
    v_->dev = dev_;
    v_->sync_group = 2;
  }
  void TearDown() override {
    // The slot outlives the test, but the receivers are a test's locals and the device is freed
    // below.
    v_->dev = nullptr;
    v_->receivers = nullptr;
    free_netdev(dev_);
    KnoltDevTest::TearDown();
  }
  // Lists only ports that still have a node, so it has to be asked before the nodes are
  // unregistered.
  std::vector<std::string> flushes() {
    std::vector<std::string> out;
    for (const platform::tez_pa::Port& p : platform::tez_pa::ports())
      if (p.node && p.flushes) out.push_back(p.name);
    return out;
  }
  net_device* dev_ = nullptr;
  knolt_vcc* v_ = nullptr;
};

TEST_F(KnoltNotifierTest, UpAndDownFollowTheSlotsLine) {
  dslinterface a{}, b{};
  a.number = 4;
  b.number = 9;
  tez_pa_dev_init(&a.pa_dev);
  tez_pa_dev_init(&b.pa_dev);
  // As connected interfaces are: accelerator nodes.
  const tez_pa_node_param param{1500, 1500, {}};
  ASSERT_EQ(tez_pa_dev_node_register(&a.pa_dev, "4", &param, 0), 0);
  ASSERT_EQ(tez_pa_dev_node_register(&b.pa_dev, "9", &param, 0), 0);
  a.next_on_vcc = &b;
  v_->receivers = &a;
  call_netdevice_notifiers(NETDEV_UP, dev_);
  EXPECT_EQ(v_->flags & KNOLT_VCC_UP, 0u);  // line not in sync
  knolt.syncgroups[2].insync = 1;
  call_netdevice_notifiers(NETDEV_UP, dev_);
  EXPECT_EQ(v_->flags & KNOLT_VCC_UP, KNOLT_VCC_UP);
  dp_standin_log_clear();
  call_netdevice_notifiers(NETDEV_DOWN, dev_);
  EXPECT_EQ(v_->flags & KNOLT_VCC_UP, 0u);
  // Every interface bound to the slot loses its accelerator sessions.
  EXPECT_EQ(flushes(), (std::vector<std::string>{"4", "9"}));
  tez_pa_dev_node_unregister(&a.pa_dev);
  tez_pa_dev_node_unregister(&b.pa_dev);
  // Zero shows that the walk over the receivers gave the lock back.
  EXPECT_EQ(v_->receivers_lock.state.load(), 0);
  EXPECT_EQ(call_netdevice_notifiers(NETDEV_CHANGEMTU, dev_), NOTIFY_DONE);
  EXPECT_TRUE(events().empty());
}

TEST_F(KnoltNotifierTest, RepeatedUnregisterReportsOnce) {
  std::vector<size_t> seen;
  for (int i = 0; i < 4; i++) {
    call_netdevice_notifiers(NETDEV_UNREGISTER, dev_);
    auto ev = events();
    seen.push_back(ev.size());
    if (i == 1) {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0], v_record(3, 2));
    }
  }
  // The event goes out when the count is 1 before its increment: the calls meet 0, 1, 2 and 3, so
  // only the second reports.
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 0, 0}));
  EXPECT_EQ(v_->dev_unregister_count, 4);
}

TEST_F(KnoltNotifierTest, DevicesOfOtherNamespacesAreIgnored) {
  net* ns = platform::net_create("other");
  ASSERT_NE(ns, nullptr);
  dev_net_set(dev_, ns);
  // With the line in sync, an UP that was not ignored would set the flag. Two unregistrations
  // follow for the same reason: the second is the one that would report.
  knolt.syncgroups[2].insync = 1;
  dp_standin_log_clear();
  for (unsigned long ev : {NETDEV_UP, NETDEV_UNREGISTER, NETDEV_UNREGISTER, NETDEV_REGISTER})
    EXPECT_EQ(call_netdevice_notifiers(ev, dev_), NOTIFY_DONE);
  v_->flags |= KNOLT_VCC_UP;
  call_netdevice_notifiers(NETDEV_DOWN, dev_);
  EXPECT_EQ(v_->flags, KNOLT_VCC_UP);
  EXPECT_EQ(v_->dev_unregister_count, 0);
  EXPECT_EQ(dp_standin_log_count(), 0u);
  EXPECT_TRUE(events().empty());
  // The device has to leave the namespace before that is destroyed, as TearDown still frees it.
  dev_net_set(dev_, &init_net);
  EXPECT_EQ(platform::net_destroy(ns), 0);
}

// The guest filter types a device by name: a rename reaches it as a new
// typing of the same device.
TEST_F(KnoltNotifierTest, RenamedDeviceIsTypedByItsNewName) {
  net_device* d = alloc_netdev(0, "lan9", NET_NAME_USER, plain_setup);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(register_netdev(d), 0);
  EXPECT_EQ(fltdev_devtype(d), 0u);
  rtnl_lock();
  EXPECT_EQ(dev_change_name(d, "guest0"), 0);
  rtnl_unlock();
  EXPECT_EQ(fltdev_devtype(d), 3u);
  rtnl_lock();
  EXPECT_EQ(dev_change_name(d, "lan9"), 0);
  EXPECT_EQ(dev_change_name(d, "wan0"), 0);
  rtnl_unlock();
  EXPECT_EQ(fltdev_devtype(d), 0u);
  // unregister_netdev takes the RTNL lock itself, so it must come after rtnl_unlock.
  unregister_netdev(d);
  EXPECT_EQ(fltdev_devtype(d), 0u);
  free_netdev(d);
}

}  // namespace
