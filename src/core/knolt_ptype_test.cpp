// The packet-type hooks: registrations by table, what reaches a receiver
// and what is ignored, the shared handlers following the use counts, and
// the /proc views.
#include "core/knolt_ptype.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/if_ether.h"
#include "platform/procfs.h"
#include "platform/testing/kernel_test.h"
#include "support/kmod_procfs.h"

namespace {

struct Got {
  std::vector<std::vector<u8>> frames;
  std::vector<s64> stamps;
};
Got got;
void recv(sk_buff* skb, void* arg) {
  static_cast<Got*>(arg)->frames.emplace_back(skb->data, skb->data + skb->len);
  static_cast<Got*>(arg)->stamps.push_back(skb->tstamp);
  kfree_skb(skb);
}
void recv_other(sk_buff* skb, void*) { kfree_skb(skb); }

void plain_setup(net_device* dev) { ether_setup(dev); }

class PtypeTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    got = {};
    ASSERT_EQ(kmod_procfs_init("knolt"), 0);
    ASSERT_EQ(knolt_ptype_init(), 0);
  }
  void TearDown() override {
    for (net_device* d : devs_) unregister_netdev(d);
    knolt_ptype_exit();
    kmod_procfs_exit();
    KernelTest::TearDown();
  }
  net_device* dev(const char* name, int ifindex = 0) {
    net_device* d = alloc_netdev(0, name, NET_NAME_USER, plain_setup);
    d->destructor = free_netdev;
    d->ifindex = ifindex;
    EXPECT_EQ(register_netdev(d), 0);
    rtnl_lock();
    dev_open(d);
    rtnl_unlock();
    devs_.push_back(d);
    return d;
  }
  // A frame as the wire gives it: Ethernet header, then 26 bytes.
  static int receive(net_device* d, u16 proto) {
    sk_buff* skb = alloc_skb(128, GFP_ATOMIC);
    u8* p = skb_put(skb, 40);
    memset(p, 0x11, 40);
    memset(p, 0xFF, 6);
    put_be16(p + 12, proto);
    skb->tstamp = 0;
    skb->protocol = eth_type_trans(skb, d);
    return netif_receive_skb(skb);
  }
  static std::string proc(const char* file) {
    std::string out;
    EXPECT_EQ(platform::procfs_read((std::string("knolt/knold_ptype/") + file).c_str(), &out), 0);
    return out;
  }
  std::vector<net_device*> devs_;
};

TEST_F(PtypeTest, RegistrationsAndTheSharedHandlers) {
  net_device* a = dev("wan0");
  // Twice the same: both count; another argument or function: refused.
  ASSERT_EQ(knolt_register_ptype(a, KNOLT_PTYPE_PPPOE, recv, &got), 0);
  ASSERT_EQ(knolt_register_ptype(a, KNOLT_PTYPE_PPPOE, recv, &got), 0);
  EXPECT_EQ(knolt_register_ptype(a, KNOLT_PTYPE_PPPOE, recv, nullptr), -1);
  EXPECT_EQ(knolt_register_ptype(a, KNOLT_PTYPE_PPPOE | KNOLT_PTYPE_ETHER, recv, &got), -1);
  EXPECT_EQ(knolt_ptype_use(KNOLT_PTYPE_PPPOE), 2);
  EXPECT_EQ(proc("global"), "ptypeuse_pppoe: 2\nptypeuse_ether: 0\nptypeuse_vlan: 0\n");

  // The frame reaches the receiver whole, with the time of its arrival.
  EXPECT_EQ(receive(a, ETH_P_PPP_DISC), NET_RX_SUCCESS);
  EXPECT_EQ(receive(a, ETH_P_PPP_SES), NET_RX_SUCCESS);
  ASSERT_EQ(got.frames.size(), 2u);
  EXPECT_EQ(got.frames[0].size(), 40u);
  EXPECT_EQ(get_be16(got.frames[0].data() + 12), ETH_P_PPP_DISC);
  EXPECT_GE(got.stamps[0], s64(1767225600) * 1000000000);
  // No IPv4 handler is in the kernel for a PPPoE-only table (the kernel's
  // own stack takes the frame).
  receive(a, ETH_P_IP);
  EXPECT_EQ(got.frames.size(), 2u);
  EXPECT_EQ(knolt_dev_ptype_info_get(a->ifindex)->ignored, 0u);

  // With the last PPPoE registration gone, so are both handlers.
  knolt_unregister_ptype(a);
  EXPECT_EQ(receive(a, ETH_P_PPP_DISC), NET_RX_SUCCESS);
  knolt_unregister_ptype(a);
  knolt_unregister_ptype(a);  // none left: nothing happens
  EXPECT_EQ(knolt_ptype_use(KNOLT_PTYPE_PPPOE), 0);
  EXPECT_EQ(receive(a, ETH_P_PPP_DISC), NET_RX_DROP);
  EXPECT_EQ(got.frames.size(), 3u);
  rcu_barrier();
}

// A frame of a kind the device's registration did not ask for is counted
// as ignored there; a device without registration touches no counter.
TEST_F(PtypeTest, IgnoredFramesAndTheStateView) {
  net_device* a = dev("wan0", 3);
  net_device* b = dev("lan0", 259);
  net_device* c = dev("eth9", 7);
  ASSERT_EQ(knolt_register_ptype(a, KNOLT_PTYPE_PPPOE, recv, &got), 0);
  ASSERT_EQ(knolt_register_ptype(b, KNOLT_PTYPE_ETHER, recv_other, nullptr), 0);
  EXPECT_EQ(receive(a, ETH_P_PPP_SES), NET_RX_SUCCESS);
  EXPECT_EQ(receive(a, ETH_P_ARP), NET_RX_SUCCESS);  // the kernel's stack takes ARP too
  EXPECT_EQ(receive(c, ETH_P_PPP_SES), NET_RX_DROP);
  knolt_dev_ptype_info* ia = knolt_dev_ptype_info_get(3);
  ASSERT_NE(ia, nullptr);
  EXPECT_EQ(ia->success, 1u);
  EXPECT_EQ(ia->ignored, 1u);
  EXPECT_EQ(knolt_dev_ptype_info_get(7), nullptr);
  const std::string state = proc("state");
  // Interface indexes 3 and 259 share bucket 3, in registration order.
  EXPECT_EQ(state.rfind("hash 3:\n  3: wan0\n   typeflags: 0x1\n   recv     : ", 0), 0u) << state;
  EXPECT_NE(state.find("\n259: lan0\n   typeflags: 0x2\n"), std::string::npos) << state;
  EXPECT_NE(state.find("   success  : 1\n   ignored  : 1\n"), std::string::npos) << state;
  EXPECT_EQ(state.find("hash 7"), std::string::npos);
  knolt_unregister_ptype(a);
  knolt_unregister_ptype(b);
  EXPECT_EQ(proc("state"), "");
  rcu_barrier();
}

// A registration removed while frames arrive on another processor stays
// valid until the receive path is done with it.
class PtypeTsan : public PtypeTest {};
TEST_F(PtypeTsan, UnregisterWhileReceiving) {
  net_device* a = dev("wan0");
  std::atomic<bool> stop{false};
  std::thread rx([&] {
    while (!stop) receive(a, ETH_P_PPP_SES);
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(knolt_register_ptype(a, KNOLT_PTYPE_PPPOE, recv_other, nullptr), 0);
    knolt_unregister_ptype(a);
  }
  stop = true;
  rx.join();
  rcu_barrier();
}

// Users of several devices registering and leaving at once: the counts
// and the kernel's handlers end where they started, and a conflicting
// registration racing an identical one never gets in beside it.
TEST_F(PtypeTsan, RegistrationsRacing) {
  net_device* a = dev("wan0");
  net_device* b = dev("lan0");
  std::atomic<int> conflicts{0};
  auto churn = [&](net_device* d, void* arg) {
    for (int i = 0; i < 200; ++i) {
      if (knolt_register_ptype(d, KNOLT_PTYPE_ETHER, recv_other, arg) == 0)
        knolt_unregister_ptype(d);
      else
        conflicts++;
    }
  };
  std::thread t1(churn, a, nullptr), t2(churn, b, nullptr), t3(churn, a, &got);
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(knolt_ptype_use(KNOLT_PTYPE_ETHER), 0);
  EXPECT_EQ(knolt_dev_ptype_info_get(a->ifindex), nullptr);
  EXPECT_EQ(proc("global"), "ptypeuse_pppoe: 0\nptypeuse_ether: 0\nptypeuse_vlan: 0\n");
  // No handler of the module is left in the kernel: the frame is not ours.
  ASSERT_EQ(knolt_register_ptype(a, KNOLT_PTYPE_PPPOE, recv, &got), 0);
  receive(a, ETH_P_ARP);
  EXPECT_EQ(knolt_dev_ptype_info_get(a->ifindex)->ignored, 0u);
  knolt_unregister_ptype(a);
  rcu_barrier();
}

}  // namespace
