/*
 * Drives the receive path with hand-built frames: handlers by type, the early hook, the stack
 * queue, netif_rx, NAPI polling and grace periods. The recording handlers note each buffer and its
 * user count in globals that the fixture clears before a test, then drop their reference. The
 * threaded tests pass step numbers through atomics, so that one thread is known to be inside a
 * section before another starts to wait for it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/netdevice.h"
#include "platform/rcu.h"
#include "platform/smp.h"
#include "platform/time.h"
#include "platform/testing/kernel_test.h"

namespace {

using platform::testing::KernelTest;

void plain_setup(net_device* dev) { ether_setup(dev); }

struct Seen {
  std::vector<sk_buff*> skbs;
  std::vector<int> users;  // users at delivery
};
Seen seen_a, seen_b, seen_other;

// Reads the count before kfree_skb gives up this handler's reference. The stored pointer is good
// for comparing only, as the buffer may be gone afterwards.
int keep(Seen& s, sk_buff* skb) {
  s.skbs.push_back(skb);
  s.users.push_back(atomic_read(&skb->users));
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}
int rcv_a(sk_buff* skb, net_device*, packet_type*, net_device*) { return keep(seen_a, skb); }
int rcv_b(sk_buff* skb, net_device*, packet_type*, net_device*) { return keep(seen_b, skb); }
int rcv_other(sk_buff* skb, net_device*, packet_type*, net_device*) { return keep(seen_other, skb); }

// A nonzero answer means the hook took the buffer, so it has to free it; on 0 the frame goes on to
// the handlers.
int early_takes(sk_buff* skb) {
  if (be16_to_cpu(skb->protocol) != ETH_P_PPP_DISC) return 0;
  kfree_skb(skb);
  return 1;
}

class RxTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    seen_a = seen_b = seen_other = Seen{};
    dev_ = alloc_netdev(0, "rx%d", NET_NAME_ENUM, plain_setup);
    // Unregistering then frees the device too, which is why TearDown does not call free_netdev.
    dev_->destructor = free_netdev;
    ASSERT_EQ(register_netdev(dev_), 0);
    rtnl_lock();
    dev_open(dev_);
    rtnl_unlock();
  }
  void TearDown() override {
    unregister_netdev(dev_);
    KernelTest::TearDown();
  }
  // Builds 40 zero bytes without an Ethernet header and sets the protocol by hand, where a driver
  // would use eth_type_trans. The receive call it is passed to consumes the buffer.
  sk_buff* frame(u16 proto) {
    sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
    skb_put(skb, 40);
    memset(skb->data, 0, 40);
    skb->dev = dev_;
    skb->protocol = cpu_to_be16(proto);
    return skb;
  }
  net_device* dev_ = nullptr;
};

TEST_F(RxTest, HandlersShareFramesOfTheirType) {
  packet_type a = {cpu_to_be16(ETH_P_PPP_SES), nullptr, rcv_a};
  packet_type b = {cpu_to_be16(ETH_P_PPP_SES), dev_, rcv_b};
  packet_type other = {cpu_to_be16(ETH_P_ARP), nullptr, rcv_other};
  dev_add_pack(&a);
  dev_add_pack(&b);
  dev_add_pack(&other);
  sk_buff* skb = frame(ETH_P_PPP_SES);
  // The walk holds b back as pt_prev until it reaches a; then users goes from 1 to 2 and b runs.
  // Its kfree_skb brings the count back to 1, and a receives that last reference.
  EXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
  ASSERT_EQ(seen_a.skbs.size(), 1u);
  ASSERT_EQ(seen_b.skbs.size(), 1u);
  EXPECT_EQ(seen_a.skbs[0], seen_b.skbs[0]);  // one buffer for both
  // The newer handler comes first and shares it; the last one owns it.
  EXPECT_EQ(seen_b.users[0], 2);
  EXPECT_EQ(seen_a.users[0], 1);
  EXPECT_TRUE(seen_other.skbs.empty());
  // The first two are only unlinked; the grace period in the last removal covers all three before
  // these stack objects go away.
  __dev_remove_pack(&a);
  __dev_remove_pack(&b);
  dev_remove_pack(&other);
  // Nobody takes it now: dropped and counted.
  EXPECT_EQ(netif_receive_skb(frame(ETH_P_PPP_SES)), NET_RX_DROP);
  EXPECT_EQ(atomic_read(&dev_->rx_dropped), 1);
}

TEST_F(RxTest, EarlyHookTakesFramesBeforeTheHandlers) {
  packet_type a = {cpu_to_be16(ETH_P_PPP_DISC), nullptr, rcv_a};
  dev_add_pack(&a);
  set_tez_early_recvhook(early_takes);
  EXPECT_EQ(netif_receive_skb(frame(ETH_P_PPP_DISC)), NET_RX_SUCCESS);
  EXPECT_TRUE(seen_a.skbs.empty());
  set_tez_early_recvhook(nullptr);
  netif_receive_skb(frame(ETH_P_PPP_DISC));
  EXPECT_EQ(seen_a.skbs.size(), 1u);
  dev_remove_pack(&a);
  // The hook freed the first frame and rcv_a the second, so no buffer is left.
  EXPECT_EQ(platform::skb_live_count(), 0u);
}

TEST_F(RxTest, StackSinkTakesIpFramesBesideTheHandlers) {
  packet_type a = {cpu_to_be16(ETH_P_IP), nullptr, rcv_a};
  dev_add_pack(&a);
  sk_buff* skb = frame(ETH_P_IP);
  netif_receive_skb(skb);
  sk_buff_head* stack = platform::netdev_stack_queue(dev_);
  ASSERT_EQ(skb_queue_len(stack), 1u);
  // The stack comes after the handlers, so a runs with an extra reference. Once a has dropped it,
  // the stack side queues the same buffer as its sole owner.
  EXPECT_EQ(seen_a.users[0], 2);  // shared with the stack
  // A frame for another host reaches the handler; the stack drops it.
  sk_buff* other = frame(ETH_P_IP);
  other->pkt_type = PACKET_OTHERHOST;
  netif_receive_skb(other);
  EXPECT_EQ(skb_queue_len(stack), 1u);
  EXPECT_EQ(seen_a.skbs.size(), 2u);
  dev_remove_pack(&a);
  skb_queue_purge(stack);
}

TEST_F(RxTest, NetifRxDeliversFromTheSoftirq) {
  packet_type a = {cpu_to_be16(ETH_P_ARP), nullptr, rcv_a};
  dev_add_pack(&a);
  EXPECT_EQ(netif_rx(frame(ETH_P_ARP)), NET_RX_SUCCESS);
  EXPECT_TRUE(seen_a.skbs.empty());
  platform::run_pending();
  EXPECT_EQ(seen_a.skbs.size(), 1u);
  rtnl_lock();
  dev_close(dev_);
  rtnl_unlock();
  EXPECT_EQ(netif_rx(frame(ETH_P_ARP)), NET_RX_DROP);  // not running
  dev_remove_pack(&a);
}

// ---- NAPI ----

struct PollLog {
  int queued = 0;
  std::vector<int> work;
};
PollLog poll_log;

// Using the whole budget keeps the instance scheduled for another poll. A poll that does less must
// call napi_complete_done itself before it returns.
int counting_poll(napi_struct* napi, int budget) {
  int n = poll_log.queued < budget ? poll_log.queued : budget;
  poll_log.queued -= n;
  poll_log.work.push_back(n);
  if (n < budget) napi_complete_done(napi, n);
  return n;
}

TEST_F(RxTest, NapiKeepsPollingWhileTheWeightIsUsed) {
  napi_struct napi;
  poll_log = PollLog{};
  netif_napi_add(dev_, &napi, counting_poll, 64);
  napi_schedule(&napi);  // disabled: nothing happens
  platform::run_pending();
  EXPECT_TRUE(poll_log.work.empty());
  napi_enable(&napi);
  poll_log.queued = 100;
  napi_schedule(&napi);
  EXPECT_FALSE(napi_schedule_prep(&napi));  // already scheduled
  platform::run_pending();
  // With 100 queued and a weight of 64, the first poll uses its full budget and is called again;
  // the second does 36 and completes, which clears the scheduled bit.
  EXPECT_EQ(poll_log.work, (std::vector<int>{64, 36}));
  EXPECT_FALSE(test_bit(NAPI_STATE_SCHED, &napi.state));
  napi_disable(&napi);
  netif_napi_del(&napi);
}

// A poll that blocks until released, run by the softirq on another thread.
std::atomic<int> poll_state{0};  // 1 running, 2 released
int blocking_poll(napi_struct* napi, int) {
  poll_state = 1;
  while (poll_state.load() != 2) std::this_thread::yield();
  napi_complete_done(napi, 0);
  return 0;
}

class RxTsan : public RxTest {};

TEST_F(RxTsan, NapiDisableWaitsForARunningPoll) {
  napi_struct napi;
  poll_state = 0;
  netif_napi_add(dev_, &napi, blocking_poll, 16);
  napi_enable(&napi);
  napi_schedule(&napi);
  // The wait for state 1 below matters: if napi_disable came first, there would be no running poll
  // for it to wait for.
  std::thread softirq([] { platform::run_pending(); });
  while (poll_state.load() != 1) std::this_thread::yield();
  std::atomic<bool> disabled{false};
  std::thread disabler([&] {
    napi_disable(&napi);
    disabled = true;
  });
  // Gives the disabler time to return too early. The poll cannot end meanwhile, since only the
  // store of 2 releases it.
  for (int i = 0; i < 50; i++) std::this_thread::yield();
  EXPECT_FALSE(disabled.load());
  // Has to precede the joins: napi_disable waits for the poll and the poll waits for 2, so joining
  // first would hang.
  poll_state = 2;
  disabler.join();
  softirq.join();
  EXPECT_TRUE(disabled.load());
  netif_napi_del(&napi);
}

// 1 inside the handler, 2 released by the test, 3 buffer freed and about to return.
std::atomic<int> handler_state{0};
int blocking_handler(sk_buff* skb, net_device*, packet_type*, net_device*) {
  handler_state = 1;
  while (handler_state.load() != 2) std::this_thread::yield();
  kfree_skb(skb);
  handler_state = 3;
  return NET_RX_SUCCESS;
}

TEST_F(RxTsan, RemovePackWaitsForARunningHandler) {
  packet_type pt = {cpu_to_be16(ETH_P_PPP_DISC), nullptr, blocking_handler};
  dev_add_pack(&pt);
  handler_state = 0;
  sk_buff* skb = frame(ETH_P_PPP_DISC);
  std::thread rx([skb] { netif_receive_skb(skb); });
  while (handler_state.load() != 1) std::this_thread::yield();
  std::atomic<bool> removed{false};
  // The rx thread is still inside the read section of netif_receive_skb, so the grace period in
  // dev_remove_pack cannot end before the handler returns.
  std::thread remover([&] {
    dev_remove_pack(&pt);
    removed = true;
  });
  for (int i = 0; i < 50; i++) std::this_thread::yield();
  EXPECT_FALSE(removed.load());
  handler_state = 2;
  remover.join();
  rx.join();
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(handler_state.load(), 3);
}

// A wire's reader owns a processor: the softirq work its packets raise
// runs when it asks, after its batch, with no tick of the clock and none of
// the loop; work another thread raises there wakes it.
TEST_F(RxTsan, OwnerRunsTheSoftirqWorkOfItsProcessorWithoutATick) {
  packet_type a = {cpu_to_be16(ETH_P_ARP), nullptr, rcv_a};
  dev_add_pack(&a);
  const u64 start_ns = ktime_get_ns();
  const unsigned main_cpu = platform::last_processor();
  std::atomic<int> wakes{0};
  std::atomic<int> step{0};
  // seen_a has no lock: only this thread touches it until the join, and the main thread reads it
  // after that.
  std::thread reader([&] {
    platform::softirq_own_cpu(2, [](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }, &wakes);
    local_bh_disable();
    EXPECT_EQ(netif_rx(frame(ETH_P_ARP)), NET_RX_SUCCESS);
    local_bh_enable();
    platform::run_pending();  // the loop leaves an owned processor alone
    EXPECT_TRUE(seen_a.skbs.empty());
    // False does not mean that nothing ran: the frame has been delivered by the next line.
    EXPECT_FALSE(platform::softirq_run_local());
    EXPECT_EQ(seen_a.skbs.size(), 1u);
    EXPECT_EQ(wakes.load(), 0) << "its own work needs no wake";
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_FALSE(platform::softirq_run_local());
    EXPECT_EQ(seen_a.skbs.size(), 2u);
    platform::softirq_disown_cpu();
  });
  // A frame from another thread on the owner's processor (a control
  // request, say).
  auto rx_on_owned = [&] {
    platform::prefer_cpu(2);
    local_bh_disable();
    EXPECT_EQ(netif_rx(frame(ETH_P_ARP)), NET_RX_SUCCESS);
    local_bh_enable();
    platform::prefer_cpu(main_cpu);
  };
  while (step.load() != 1) std::this_thread::yield();
  // Queued before step becomes 2, so the owner's second softirq_run_local finds this frame and its
  // count goes from 1 to 2.
  rx_on_owned();
  EXPECT_EQ(wakes.load(), 1);
  step = 2;
  reader.join();
  // Without its owner the processor's work is the loop's again.
  rx_on_owned();
  // No owner is left to wake, so the count stays at 1 and the third frame waits for run_pending.
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(seen_a.skbs.size(), 2u);
  platform::run_pending();
  EXPECT_EQ(seen_a.skbs.size(), 3u);
  EXPECT_EQ(ktime_get_ns(), start_ns);
  dev_remove_pack(&a);
}

// ---- grace periods ----

class GraceTsan : public KernelTest {};

TEST_F(GraceTsan, SynchronizeNetWaitsForABottomHalfSection) {
  std::atomic<int> state{0};
  std::thread reader([&] {
    local_bh_disable();
    state = 1;
    while (state.load() != 2) std::this_thread::yield();
    // Stored while bottom halves are still off, so a writer that reads 3 after synchronize_net has
    // waited for this section.
    state = 3;
    local_bh_enable();
  });
  while (state.load() != 1) std::this_thread::yield();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    synchronize_net();
    EXPECT_EQ(state.load(), 3);
    done = true;
  });
  for (int i = 0; i < 50; i++) std::this_thread::yield();
  EXPECT_FALSE(done.load());
  state = 2;
  writer.join();
  reader.join();
  EXPECT_TRUE(done.load());
}

TEST(GraceDeathTest, SynchronizeNetInsideABottomHalfSectionStops) {
  // The caller would be waiting for its own section to end. The statement runs in a child process,
  // and logging goes to stderr there because that is where EXPECT_DEATH looks for the message.
  EXPECT_DEATH(
      {
        platform::log_to_stderr(true);
        local_bh_disable();
        synchronize_net();
      },
      "sleeping function called from invalid context");
}

}  // namespace
