/*
 * Checks the order, early stop and error returns of the notifier chain, using two callbacks that
 * append their letter and the event number to a shared string.
 */
#include "platform/notifier.h"

#include <string>

#include "platform/errno.h"
#include "platform/testing/kernel_test.h"

namespace {

using platform::testing::KernelTest;

std::string seen;

int note_a(notifier_block*, unsigned long ev, void* ptr) {
  seen += "a" + std::to_string(ev);
  return netdev_notifier_info_to_dev(ptr) ? NOTIFY_DONE : NOTIFY_BAD;
}
int note_b(notifier_block*, unsigned long ev, void*) {
  seen += "b" + std::to_string(ev);
  return ev == NETDEV_DOWN ? NOTIFY_BAD : NOTIFY_OK;
}

class NotifierTest : public KernelTest {};

TEST_F(NotifierTest, ChainRunsByPriorityAndStops) {
  notifier_block a{note_a, nullptr, 0};
  notifier_block b{note_b, nullptr, 10};
  // The callbacks only test this for null and never follow it, so a made-up address will do.
  auto* dev = reinterpret_cast<net_device*>(0x10);
  ASSERT_EQ(register_netdevice_notifier(&a), 0);
  ASSERT_EQ(register_netdevice_notifier(&b), 0);
  EXPECT_EQ(platform::netdevice_notifier_count(), 2);
  EXPECT_EQ(call_netdevice_notifiers(NETDEV_UP, dev), NOTIFY_DONE);
  EXPECT_EQ(seen, "b1a1");
  seen.clear();
  // NETDEV_DOWN is 2, and b answers NOTIFY_BAD, whose stop bit keeps a from running: "b2" alone.
  EXPECT_EQ(call_netdevice_notifiers(NETDEV_DOWN, dev), NOTIFY_BAD);
  EXPECT_EQ(seen, "b2");
  expect_error_log("registered twice");
  EXPECT_EQ(register_netdevice_notifier(&a), -EEXIST);
  EXPECT_EQ(unregister_netdevice_notifier(&b), 0);
  EXPECT_EQ(unregister_netdevice_notifier(&b), -ENOENT);
  EXPECT_EQ(unregister_netdevice_notifier(&a), 0);
  EXPECT_EQ(platform::netdevice_notifier_count(), 0);
}

}  // namespace
