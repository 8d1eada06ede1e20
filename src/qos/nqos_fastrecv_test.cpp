// The fast-receive table as the platform's early receive hook: sixteen
// devices, replacement on re-registration, the stack's own EtherTypes, the
// counts, and deletion that waits for a hook still running.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/netdevice.h"
#include "platform/smp.h"
#include "platform/testing/kernel_test.h"
#include "qos/nqos.h"

namespace {

struct Taken {
  std::vector<std::pair<void*, u16>> frames;  // context, EtherType
};
Taken taken;

int take(void* ctx, sk_buff* skb) {
  taken.frames.push_back({ctx, be16_to_cpu(skb->protocol)});
  kfree_skb(skb);
  return 0;
}

void plain_setup(net_device* dev) { ether_setup(dev); }

class FastRecv : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    taken = {};
    nqos_fastrecv_start();
    for (int i = 0; i < 17; i++) {
      net_device* d = alloc_netdev(0, "fr%d", NET_NAME_ENUM, plain_setup);
      d->destructor = free_netdev;
      ASSERT_EQ(register_netdev(d), 0);
      rtnl_lock();
      dev_open(d);
      rtnl_unlock();
      devs_.push_back(d);
    }
  }
  void TearDown() override {
    nqos_fastrecv_stop();
    for (net_device* d : devs_) unregister_netdev(d);
    KernelTest::TearDown();
  }
  // A received Ethernet frame of `type` with `payload` bytes after the header.
  sk_buff* frame(net_device* dev, u16 type, unsigned payload = 46) {
    sk_buff* skb = alloc_skb(14 + payload, GFP_ATOMIC);
    u8* p = skb_put(skb, 14 + payload);
    memset(p, 0, 14 + payload);
    memcpy(p, dev->dev_addr, 6);
    p[12] = u8(type >> 8);
    p[13] = u8(type);
    skb->protocol = eth_type_trans(skb, dev);
    return skb;
  }
  std::vector<net_device*> devs_;
};

TEST_F(FastRecv, SixteenEntriesThenRefused) {
  int ctx[17];
  for (int i = 0; i < 16; i++) EXPECT_EQ(nqos_add_fastrecv_hook(devs_[i], take, &ctx[i]), 0) << i;
  expect_error_log("nqos_add_fastrecv_hook(fr16): failed");
  EXPECT_EQ(nqos_add_fastrecv_hook(devs_[16], take, &ctx[16]), -1);
  EXPECT_EQ(log_count("nqos_add_fastrecv_hook(fr16): failed"), 1u);
  // Registering again replaces hook and context in the same entry.
  EXPECT_EQ(nqos_add_fastrecv_hook(devs_[3], take, &ctx[16]), 0);
  netif_receive_skb(frame(devs_[3], 0x0800));
  ASSERT_EQ(taken.frames.size(), 1u);
  EXPECT_EQ(taken.frames[0].first, &ctx[16]);
  // A freed entry takes the refused device.
  nqos_del_fastrecv_hook(devs_[0]);
  nqos_del_fastrecv_hook(devs_[0]);  // nothing there any more
  EXPECT_EQ(nqos_add_fastrecv_hook(devs_[16], take, &ctx[16]), 0);
}

TEST_F(FastRecv, WhichFramesTheHookGetsAndTheCounts) {
  int ctx = 0;
  ASSERT_EQ(nqos_add_fastrecv_hook(devs_[0], take, &ctx), 0);
  struct {
    net_device* dev;
    u16 type;
    bool hooked;
  } const cases[] = {
      {devs_[0], 0x0800, true},  {devs_[0], 0x86DD, true}, {devs_[0], 0x8864, true},
      {devs_[0], 0x888E, false}, {devs_[0], 0x8899, false}, {devs_[1], 0x0800, false},
  };
  u64 frames = 0, bytes = 0;
  for (const auto& c : cases) {
    const size_t before = taken.frames.size();
    const u64 stack_before = skb_queue_len(platform::netdev_stack_queue(c.dev)) +
                             u64(atomic_read(&c.dev->rx_dropped));
    netif_receive_skb(frame(c.dev, c.type));
    EXPECT_EQ(taken.frames.size() - before, c.hooked ? 1u : 0u) << std::hex << c.type;
    const u64 stack_after = skb_queue_len(platform::netdev_stack_queue(c.dev)) +
                            u64(atomic_read(&c.dev->rx_dropped));
    EXPECT_EQ(stack_after - stack_before, c.hooked ? 0u : 1u) << std::hex << c.type;
    if (c.hooked) frames++, bytes += 46;
  }
  nqos_fastrecv_stats st{};
  ASSERT_TRUE(nqos_fastrecv_get_stats(devs_[0], &st));
  EXPECT_EQ(st.frames, frames);
  EXPECT_EQ(st.bytes, bytes);
  EXPECT_FALSE(nqos_fastrecv_get_stats(devs_[1], &st));
  for (net_device* d : {devs_[0], devs_[1]}) skb_queue_purge(platform::netdev_stack_queue(d));
}

// The hook runs on one thread; another deletes the entry meanwhile. The
// deletion must not return before the hook has.
std::atomic<int> stage{0};
std::atomic<bool> deleted{false};
std::atomic<bool> deleted_while_running{false};

int slow_hook(void*, sk_buff* skb) {
  stage = 1;
  while (stage.load() < 2) cpu_relax();
  // The deleting thread is at the lock now; give it every chance to pass.
  for (int i = 0; i < 20000; i++) {
    if (deleted.load()) deleted_while_running = true;
    cpu_relax();
  }
  kfree_skb(skb);
  return 0;
}

class FastRecvTsan : public FastRecv {};

TEST_F(FastRecvTsan, DeleteWaitsForARunningHook) {
  stage = 0;
  deleted = false;
  deleted_while_running = false;
  ASSERT_EQ(nqos_add_fastrecv_hook(devs_[0], slow_hook, nullptr), 0);
  sk_buff* skb = frame(devs_[0], 0x0800);
  std::thread rx([skb] { netif_receive_skb(skb); });
  while (stage.load() < 1) cpu_relax();
  std::thread del([this] {
    stage = 2;
    nqos_del_fastrecv_hook(devs_[0]);
    deleted = true;
  });
  rx.join();
  del.join();
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(deleted_while_running);
  nqos_fastrecv_stats st{};
  EXPECT_FALSE(nqos_fastrecv_get_stats(devs_[0], &st));
}

}  // namespace
