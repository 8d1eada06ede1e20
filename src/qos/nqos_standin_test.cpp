// QoS stand-ins: every packet unclassified, bridges found by trunk slot and
// VLAN range, their contexts released, the tracking knowing nobody.
#include "qos/nqos_standin.h"

#include <gtest/gtest.h>

#include "core/knolt_vcc.h"
#include "platform/testing/kernel_test.h"

namespace {

class NqosStandin : public platform::testing::KernelTest {};

// A global because the release callback is a plain function pointer; the trunk test zeroes it
// before use.
int freed;
void free_ctx(void*) { freed++; }

TEST_F(NqosStandin, UnclassifiedPackets) {
  sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
  EXPECT_EQ(nqos_get_queue_number(skb), 0);
  EXPECT_EQ(nqos_get_vlanprio_from_clfyresult(skb), -1);
  EXPECT_EQ(nqos_get_tos_from_clfyresult(skb), -1);
  EXPECT_EQ(nqos_wan_classify(skb, nullptr, 0x0800, 0, skb->data), 0);
  nqos_set_skb_prio(skb);
  // Only the low half is compared, since the upper half holds the queue major.
  EXPECT_EQ(skb->priority & 0xFFFFu, 1u);
  kfree_skb(skb);
  u8 mac[6];
  EXPECT_EQ(nqos_tracking_ipaddr2macaddr(cpu_to_be32(0x0A000001), mac), -3);
  EXPECT_EQ(nqos_tracking_ip6addr2macaddr(mac, mac), -3);
  nqos_set_bridge_lp_mode(0xFFFFFFFFu);
  EXPECT_EQ(nqos_get_bridge_lp_mode(), 1u);
  nqos_set_bridge_lp_mode(0);
}

TEST_F(NqosStandin, TrunkFoundBySlotAndVlanRange) {
  static knolt_vcc vcc[2];
  const nqos_vlanrange r{10, 20, 0};
  freed = 0;
  // Slot 8 is the first number beyond the table of eight.
  EXPECT_EQ(nqos_add_bridge(8, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, &vcc[0]), -1);
  // Only this bridge has a release function, which is why exactly one release is counted at the
  // end.
  ASSERT_EQ(nqos_add_bridge(1, nullptr, &r, 0, 3, nullptr, nullptr, free_ctx, &vcc[0]), 0);
  ASSERT_EQ(nqos_add_bridge(2, nullptr, nullptr, 0, 3, nullptr, nullptr, nullptr, &vcc[1]), 0);
  struct {
    const knolt_vcc* vcc;
    int vlan;  // -1: no VLAN info
    int bridge;  // -1: none
  } const cases[] = {
      {&vcc[0], 10, 1}, {&vcc[0], 20, 1}, {&vcc[0], 21, -1}, {&vcc[0], 9, -1},
      {&vcc[0], -1, 1}, {&vcc[1], 300, 2}, {nullptr, 10, -1},
  };
  for (const auto& c : cases) {
    const nqos_vlaninfo vi{1, 0, c.vlan, 0};
    // A negative id in the table means a null info pointer, not a frame whose id is -1.
    const nqos_bridge* b = nqos_find_trunkport(c.vcc, c.vlan < 0 ? nullptr : &vi);
    EXPECT_EQ(b, c.bridge < 0 ? nullptr : nqos_get_bridge(u32(c.bridge))) << c.vlan;
  }
  nqos_del_bridges();
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(nqos_find_trunkport(&vcc[0], nullptr), nullptr);
}

}  // namespace
