/*
 * Drives the network device layer through a fake Ethernet driver and checks what comes out at
 * three points: notifier events, packets handed to the driver, and fields set on received frames.
 * The fixture's driver record is reached through a pointer in each device's private area, so
 * several devices in one test share one list of sent packets. Events go to whichever log
 * current_log points at, which the fixture sets before it registers its notifier. Softirq work
 * runs only when a test calls run_pending or waits, so tests can look at a queue between the wake
 * and the run.
 */
#include "platform/netdevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/errno.h"
#include "platform/rcu.h"
#include "platform/testing/kernel_test.h"

namespace {

using platform::testing::KernelTest;

// ---- a small driver: records what it is asked to send ----

struct TestDriver {
  std::vector<sk_buff*> sent;  // taken packets, in order (freed by the test)
  int busy_left = 0;           // answer NETDEV_TX_BUSY (and stop) this often
  char cb_seen[48];
  void* cb_ptr_seen = nullptr;
};

// A busy answer leaves the packet with the queue, so it is neither recorded nor freed here. An OK
// answer makes the driver its owner, and it stays in sent until the fixture's teardown.
netdev_tx_t test_xmit(sk_buff* skb, net_device* dev) {
  auto* d = *static_cast<TestDriver**>(netdev_priv(dev));
  if (d->busy_left > 0) {
    d->busy_left--;
    netif_stop_queue(dev);
    return NETDEV_TX_BUSY;
  }
  // Copied during the call, so the checks see the control area as it was when the driver got the
  // packet.
  memcpy(d->cb_seen, skb->cb, sizeof d->cb_seen);
  d->cb_ptr_seen = skb->cb_ptr;
  d->sent.push_back(skb);
  return NETDEV_TX_OK;
}

const net_device_ops test_ops = {nullptr, nullptr, nullptr, nullptr, test_xmit, nullptr};

int destructor_calls = 0;
void counting_free(net_device* dev) {
  destructor_calls++;
  free_netdev(dev);
}

// The length must be set after ether_setup, which puts 1000 there. The overflow test counts on 4.
void test_setup(net_device* dev) {
  ether_setup(dev);
  dev->netdev_ops = &test_ops;
  dev->tx_queue_len = 4;
}

struct EventLog {
  notifier_block nb;
  std::vector<std::pair<unsigned long, u32>> events;  // event, jiffies
  net_device* only = nullptr;
};
EventLog* current_log = nullptr;

// Each block registered with this function writes to the same current_log, whichever block was
// called. NOTIFY_DONE lets registration go on.
int log_event(notifier_block*, unsigned long event, void* ptr) {
  net_device* dev = netdev_notifier_info_to_dev(ptr);
  if (current_log && (!current_log->only || current_log->only == dev)) current_log->events.push_back({event, jiffies});
  return NOTIFY_DONE;
}

class NetdevTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    destructor_calls = 0;
    log_.nb = {log_event, nullptr, 0};
    current_log = &log_;
    register_netdevice_notifier(&log_.nb);
  }
  // The notifier goes first, because removing it can still raise events that log_event writes to
  // log_.
  void TearDown() override {
    unregister_netdevice_notifier(&log_.nb);
    current_log = nullptr;
    for (sk_buff* skb : drv_.sent) kfree_skb(skb);
    KernelTest::TearDown();
  }
  // With self_free the device is freed at the end of its unregistration and must not be touched
  // afterwards. Without it the test calls free_netdev itself, which is needed when registration is
  // expected to fail.
  net_device* make(const char* name, bool self_free = true) {
    net_device* dev = alloc_netdev(sizeof(TestDriver*), name, NET_NAME_USER, test_setup);
    *static_cast<TestDriver**>(netdev_priv(dev)) = &drv_;
    if (self_free) dev->destructor = counting_free;
    return dev;
  }
  net_device* make_up(const char* name) {
    net_device* dev = make(name);
    EXPECT_EQ(register_netdev(dev), 0);
    rtnl_lock();
    EXPECT_EQ(dev_open(dev), 0);
    rtnl_unlock();
    return dev;
  }
  // The tag in the first data byte lets sent_tags identify packets by order. Passing the packet to
  // dev_queue_xmit gives it away.
  sk_buff* packet(net_device* dev, u8 tag) {
    sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
    skb_put(skb, 20)[0] = tag;
    skb->dev = dev;
    return skb;
  }
  std::vector<u8> sent_tags() const {
    std::vector<u8> v;
    for (sk_buff* skb : drv_.sent) v.push_back(skb->data[0]);
    return v;
  }
  EventLog log_;
  TestDriver drv_;
};

TEST_F(NetdevTest, EventsComeInLifeOrder) {
  net_device* dev = make("tst0");
  log_.only = dev;
  ASSERT_EQ(register_netdev(dev), 0);
  EXPECT_GT(dev->ifindex, 0);
  rtnl_lock();
  EXPECT_EQ(dev_open(dev), 0);
  EXPECT_TRUE(netif_running(dev));
  EXPECT_EQ(dev_open(dev), 0);  // already up: no second event
  rtnl_unlock();
  unregister_netdev(dev);  // closes the open device first
  std::vector<unsigned long> ev;
  for (auto& e : log_.events) ev.push_back(e.first);
  EXPECT_EQ(ev, (std::vector<unsigned long>{NETDEV_REGISTER, NETDEV_UP, NETDEV_GOING_DOWN, NETDEV_DOWN,
                                            NETDEV_UNREGISTER}));
  EXPECT_EQ(destructor_calls, 1);
}

// A timer drops the reference while unregister waits.
net_device* held_dev = nullptr;
void drop_ref(timer_list*) { dev_put(held_dev); }

TEST_F(NetdevTest, UnregisterWaitsForTheLastReference) {
  net_device* dev = make("tst0");
  log_.only = dev;
  ASSERT_EQ(register_netdev(dev), 0);
  // Removes the NETDEV_REGISTER entry, so that the loop below finds unregister events only.
  log_.events.clear();
  held_dev = dev_get_by_name(&init_net, "tst0");
  ASSERT_EQ(held_dev, dev);
  timer_list t;
  timer_setup(&t, drop_ref, 0);
  u32 start = jiffies;
  mod_timer(&t, start + msecs_to_jiffies(2100));
  unregister_netdev(dev);
  std::vector<u32> at;
  for (auto& e : log_.events) {
    EXPECT_EQ(e.first, unsigned(NETDEV_UNREGISTER));
    at.push_back(jiffies_to_msecs(e.second - start));
  }
  // The reference falls at 2100 ms, after the repeats at 1000 and 2000 and before one at 3000
  // could come.
  EXPECT_EQ(at, (std::vector<u32>{0, 1000, 2000}));
  EXPECT_GE(jiffies_to_msecs(jiffies - start), 2100u);
  EXPECT_EQ(destructor_calls, 1);
}

TEST_F(NetdevTest, NamesAreUniquePerNamespace) {
  net* other = platform::net_create("other");
  net_device* a = make("dup0");
  net_device* b = make("dup0", false);
  net_device* c = make("dup0");
  ASSERT_EQ(register_netdev(a), 0);
  EXPECT_EQ(register_netdev(b), -EEXIST);
  free_netdev(b);
  // Moving c before it is registered is what lets it take a name that init_net already holds.
  dev_net_set(c, other);
  EXPECT_EQ(register_netdev(c), 0);
  EXPECT_EQ(__dev_get_by_name(&init_net, "dup0"), a);
  EXPECT_EQ(__dev_get_by_name(other, "dup0"), c);
  EXPECT_EQ(__dev_get_by_index(other, c->ifindex), c);
  // The caller's namespace decides a process-relative lookup.
  {
    platform::NetNsScope in(other);
    net_device* found = dev_get_by_index(current_net_ns(), c->ifindex);
    EXPECT_EQ(found, c);
    // Without this put, unregistering c below would wait for the reference.
    dev_put(found);
  }
  EXPECT_EQ(platform::net_destroy(other), -EBUSY);
  unregister_netdev(a);
  unregister_netdev(c);
  EXPECT_EQ(platform::net_destroy(other), 0);
}

TEST_F(NetdevTest, NamesAreCheckedAndNumbered) {
  struct Case {
    const char* name;
    int result;
    const char* final_name;
  } cases[] = {
      {"num%d", 0, "num0"}, {"num%d", 0, "num1"},   {"bad/x", -EINVAL, nullptr}, {"", -EINVAL, nullptr},
      {"a b", -EINVAL, nullptr}, {"x%s", -EINVAL, nullptr}, {"%d%d", -EINVAL, nullptr},
  };
  std::vector<net_device*> made;
  // Both "num%d" devices stay registered until the loop ends, so the second finds num0 taken and
  // becomes num1.
  for (const Case& c : cases) {
    net_device* dev = make(c.name, false);
    EXPECT_EQ(register_netdev(dev), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_STREQ(dev->name, c.final_name);
      made.push_back(dev);
    } else {
      free_netdev(dev);
    }
  }
  for (net_device* dev : made) {
    unregister_netdev(dev);
    free_netdev(dev);
  }
}

TEST_F(NetdevTest, ForgottenDevPutIsNamedByTheLeakCheck) {
  net_device* dev = make("tst0");
  ASSERT_EQ(register_netdev(dev), 0);
  // The lookup must stay on the very next line, since the leak report names the line where the
  // reference was taken.
  int line = __LINE__ + 1;
  net_device* ref = dev_get_by_name(&init_net, "tst0");
  ASSERT_EQ(ref, dev);
  EXPECT_EQ(platform::netdev_refcnt_read(dev), 2);
  std::string where = std::string(__FILE__) + ":" + std::to_string(line) + " dev_hold tst0";
  EXPECT_NE(live_report().find(where), std::string::npos) << live_report();
  dev_put(ref);
  EXPECT_EQ(live_report().find("dev_hold"), std::string::npos);
  EXPECT_EQ(dev_get_by_name(&init_net, "nosuch"), nullptr);
  unregister_netdev(dev);
}

TEST_F(NetdevTest, NotifierHearsOfExistingDevices) {
  net_device* dev = make_up("tst0");
  EventLog late;
  late.only = dev;
  late.nb = {log_event, nullptr, 0};
  // Both blocks share log_event, so the log is switched around the replay. The fixture's block is
  // still registered; each event appearing once shows that the replay reaches the new block alone.
  current_log = &late;
  register_netdevice_notifier(&late.nb);
  unregister_netdevice_notifier(&late.nb);
  current_log = &log_;
  std::vector<unsigned long> ev;
  for (auto& e : late.events) ev.push_back(e.first);
  EXPECT_EQ(ev, (std::vector<unsigned long>{NETDEV_REGISTER, NETDEV_UP, NETDEV_GOING_DOWN, NETDEV_DOWN,
                                            NETDEV_UNREGISTER}));
  unregister_netdev(dev);
}

// ---- transmit ----

TEST_F(NetdevTest, QueueKeepsOrderAndDropsBeyondItsLength) {
  net_device* dev = make_up("tst0");
  netif_stop_queue(dev);
  // The stopped queue holds packets 1 to 4; the fifth exceeds the length and is dropped.
  for (u8 i = 1; i <= 5; i++) dev_queue_xmit(packet(dev, i));
  EXPECT_EQ(dev->_tx[0].qdisc->qstats.drops, 1u);  // tx_queue_len 4
  EXPECT_TRUE(drv_.sent.empty());
  netif_wake_queue(dev);
  // The wake only schedules the queue; the packets leave in this softirq run.
  platform::run_pending();
  EXPECT_EQ(sent_tags(), (std::vector<u8>{1, 2, 3, 4}));
  dev_queue_xmit(packet(dev, 6));  // the caller runs an idle queue itself
  EXPECT_EQ(drv_.sent.size(), 5u);
  unregister_netdev(dev);
}

TEST_F(NetdevTest, BusyPacketWaitsForTheWake) {
  net_device* dev = make_up("tst0");
  // Packet 1 is refused, stops the queue and is put back; packet 2 then waits behind it, so the
  // order survives.
  drv_.busy_left = 1;
  dev_queue_xmit(packet(dev, 1));
  dev_queue_xmit(packet(dev, 2));
  EXPECT_TRUE(netif_queue_stopped(dev));
  netif_start_queue(dev);  // clears the bit only
  platform::run_pending();
  EXPECT_TRUE(drv_.sent.empty());
  // Sets the bit again, so that the wake acts on a stopped queue.
  netif_stop_queue(dev);
  netif_wake_queue(dev);
  platform::run_pending();
  EXPECT_EQ(sent_tags(), (std::vector<u8>{1, 2}));
  EXPECT_EQ(dev->_tx[0].qdisc->qstats.requeues, 1u);
  unregister_netdev(dev);
}

TEST_F(NetdevTest, ControlAreaReachesTheDriverUnchanged) {
  net_device* dev = make_up("tst0");
  // Stopped, so that the packet passes through the FIFO before it reaches the driver.
  netif_stop_queue(dev);
  sk_buff* skb = packet(dev, 1);
  for (int i = 0; i < 48; i++) skb->cb[i] = char(0xA0 + i);
  skb->cb_ptr = &drv_;
  char want[48];
  // Saved beforehand, because dev_queue_xmit consumes the packet.
  memcpy(want, skb->cb, 48);
  dev_queue_xmit(skb);
  netif_wake_queue(dev);
  platform::run_pending();
  ASSERT_EQ(drv_.sent.size(), 1u);
  EXPECT_EQ(memcmp(drv_.cb_seen, want, 48), 0);
  EXPECT_EQ(drv_.cb_ptr_seen, &drv_);
  unregister_netdev(dev);
}

TEST_F(NetdevTest, DownDeviceDropsQueuedAndNewPackets) {
  net_device* dev = make_up("tst0");
  netif_stop_queue(dev);
  dev_queue_xmit(packet(dev, 1));
  rtnl_lock();
  dev_close(dev);
  rtnl_unlock();
  EXPECT_EQ(dev_queue_xmit(packet(dev, 2)), NET_XMIT_CN);
  EXPECT_EQ(atomic_read(&dev->tx_dropped), 1);
  // Both the packet queued before the close and the one sent after it have been freed.
  EXPECT_EQ(platform::skb_live_count(), 0u);
  unregister_netdev(dev);
}

// ---- Ethernet receive framing ----

TEST_F(NetdevTest, EthTypeTransSortsFramesByDestination) {
  // Never registered: the framing code is called directly, and the test supplies the address it
  // compares against.
  net_device* dev = make("tst0", false);
  const u8 own[6] = {2, 0, 0, 0, 0, 1};
  memcpy(dev->dev_addr, own, 6);
  struct Case {
    u8 dest[6];
    u16 type;
    unsigned len;
    int pkt_type;
    u16 proto;
  } cases[] = {
      {{2, 0, 0, 0, 0, 1}, 0x0800, 60, PACKET_HOST, 0x0800},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x0806, 60, PACKET_BROADCAST, 0x0806},
      {{0x01, 0x00, 0x5e, 0, 0, 1}, 0x0800, 60, PACKET_MULTICAST, 0x0800},
      {{2, 0, 0, 0, 0, 9}, 0x86DD, 60, PACKET_OTHERHOST, 0x86DD},
      {{2, 0, 0, 0, 0, 1}, 0x0040, 60, PACKET_HOST, ETH_P_802_2},  // a length: 802.2
      {{2, 0, 0, 0, 0, 1}, 0x0800, 13, PACKET_OTHERHOST, 0},        // short: nothing takes it
  };
  for (const Case& c : cases) {
    sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
    u8* p = skb_put(skb, c.len);
    memset(p, 0, c.len);
    memcpy(p, c.dest, 6);
    // The type field takes bytes 12 and 13, so a 13-byte frame has no room for it.
    if (c.len >= 14) put_be16(p + 12, c.type);
    be16 proto = eth_type_trans(skb, dev);
    EXPECT_EQ(skb->pkt_type, c.pkt_type) << c.type;
    EXPECT_EQ(be16_to_cpu(proto), c.proto) << c.type;
    // A 60-byte frame keeps 46 bytes after the header is pulled; the 13-byte one keeps all 13.
    EXPECT_EQ(skb->len, c.len >= 14 ? c.len - 14 : c.len);
    kfree_skb(skb);
  }
  free_netdev(dev);
}

}  // namespace
