// Netfilter hooks and bridges: priority order and verdicts, learning,
// forwarding and flooding through the bridge hooks, the bridge device's
// own side, ageing, ports that go away, renames.
#include "platform/bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/errno.h"
#include "platform/netfilter.h"
#include "platform/notifier.h"
#include "platform/testing/kernel_test.h"
#include "platform/time.h"

namespace {

using platform::testing::KernelTest;

// Hooks that log "name:in>out" and answer what they are told.
struct HookLog {
  std::vector<std::string> seen;
} hooklog;

struct HookPriv {
  const char* name;
  unsigned verdict;
};

unsigned logging_hook(void* priv, sk_buff*, const nf_hook_state* st) {
  auto* p = static_cast<HookPriv*>(priv);
  hooklog.seen.push_back(std::string(p->name) + ":" + (st->in ? st->in->name : "-") + ">" +
                         (st->out ? st->out->name : "-"));
  return p->verdict;
}

TEST(Netfilter, PriorityOrderFirstRefusalAndUnregistration) {
  hooklog = {};
  HookPriv a{"a", NF_ACCEPT}, b{"b", NF_ACCEPT}, c{"c", NF_DROP};
  const nf_hook_ops ops[] = {
      {logging_hook, nullptr, &a, NFPROTO_IPV4, NF_INET_FORWARD, 10},
      {logging_hook, nullptr, &b, NFPROTO_IPV4, NF_INET_FORWARD, int(0x80000000u)},
      {logging_hook, nullptr, &c, NFPROTO_IPV4, NF_INET_FORWARD, 10},
  };
  ASSERT_EQ(nf_register_net_hooks(&init_net, ops, 3), 0);
  EXPECT_EQ(platform::nf_hook_count(NFPROTO_IPV4, NF_INET_FORWARD), 3);
  EXPECT_EQ(nf_hook_verdict(NFPROTO_IPV4, NF_INET_FORWARD, &init_net, nullptr, nullptr, nullptr), NF_DROP);
  EXPECT_EQ(hooklog.seen, (std::vector<std::string>{"b:->-", "a:->-", "c:->-"}));
  // Another family or hook point runs none of them.
  EXPECT_EQ(nf_hook_verdict(NFPROTO_IPV6, NF_INET_FORWARD, &init_net, nullptr, nullptr, nullptr), NF_ACCEPT);
  a.verdict = NF_DROP;
  hooklog = {};
  nf_unregister_net_hooks(&init_net, &ops[1], 1);
  EXPECT_EQ(nf_hook_verdict(NFPROTO_IPV4, NF_INET_FORWARD, &init_net, nullptr, nullptr, nullptr), NF_DROP);
  EXPECT_EQ(hooklog.seen, (std::vector<std::string>{"a:->-"}));
  nf_unregister_net_hooks(&init_net, ops, 1);
  nf_unregister_net_hooks(&init_net, &ops[2], 1);
  EXPECT_EQ(platform::nf_hook_count(NFPROTO_IPV4, NF_INET_FORWARD), 0);
  // Bad rows and other namespaces are refused whole; memory runs out: none.
  const nf_hook_ops bad[] = {ops[0], {logging_hook, nullptr, &a, 3, 0, 0}};
  EXPECT_EQ(nf_register_net_hooks(&init_net, bad, 2), -EINVAL);
  EXPECT_EQ(platform::nf_hook_count(NFPROTO_IPV4, NF_INET_FORWARD), 0);
  platform::alloc_fail_nth(3);
  EXPECT_EQ(nf_register_net_hooks(&init_net, ops, 3), -ENOMEM);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(platform::nf_hook_count(NFPROTO_IPV4, NF_INET_FORWARD), 0);
}

// ---- bridges over recording devices ----

struct Port {
  std::vector<std::vector<u8>> sent;
};

netdev_tx_t port_xmit(sk_buff* skb, net_device* dev) {
  auto* p = *static_cast<Port**>(netdev_priv(dev));
  p->sent.emplace_back(skb->data, skb->data + skb->len);
  consume_skb(skb);
  return NETDEV_TX_OK;
}
const net_device_ops port_ops = {nullptr, nullptr, nullptr, nullptr, port_xmit, nullptr};
void port_setup(net_device* dev) {
  ether_setup(dev);
  dev->netdev_ops = &port_ops;
  dev->priv_flags |= IFF_NO_QUEUE;
}

class Bridge : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    hooklog = {};
    ASSERT_EQ(br_add_bridge(&init_net, "br0", &br_), 0);
    for (int i = 0; i < 3; i++) {
      net_device* d = alloc_netdev(sizeof(Port*), "p%d", NET_NAME_ENUM, port_setup);
      *static_cast<Port**>(netdev_priv(d)) = &ports_[i];
      d->dev_addr[5] = u8(i + 1);
      ASSERT_EQ(register_netdev(d), 0);
      rtnl_lock();
      dev_open(d);
      rtnl_unlock();
      ASSERT_EQ(br_add_if(br_, d), 0);
      dev_[i] = d;
    }
    ASSERT_EQ(nf_register_net_hooks(&init_net, ops_, 3), 0);
  }
  void TearDown() override {
    nf_unregister_net_hooks(&init_net, ops_, 3);
    for (net_device* d : dev_) {
      if (!d) continue;
      unregister_netdev(d);
      free_netdev(d);
    }
    if (br_) br_del_bridge(br_);
    KernelTest::TearDown();
  }
  // An Ethernet frame from `src` to `dst` received on port i.
  void receive(int i, u8 dst, u8 src, u16 type = ETH_P_IP) {
    sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
    u8* p = skb_put(skb, 60);
    memset(p, 0, 60);
    // Stations are 02:00:00:00:00:NN.
    p[0] = 0x02;
    p[5] = dst;
    if (dst == 0xFF) memset(p, 0xFF, 6);
    if (dst == 0xB0) memcpy(p, br_->dev_addr, 6);
    if (dst == 0xD0) memcpy(p, dev_[i]->dev_addr, 6);
    p[6] = 0x02;
    p[11] = src;
    p[12] = u8(type >> 8);
    p[13] = u8(type);
    p[14] = 0x45;
    skb->protocol = eth_type_trans(skb, dev_[i]);
    netif_receive_skb(skb);
  }
  std::vector<size_t> sent_counts() {
    std::vector<size_t> n;
    for (Port& p : ports_) n.push_back(p.sent.size());
    return n;
  }
  net_device* br_ = nullptr;
  net_device* dev_[3] = {};
  Port ports_[3];
  HookPriv pre_{"pre", NF_ACCEPT}, fwd_{"fwd", NF_ACCEPT}, in_{"in", NF_ACCEPT};
  const nf_hook_ops ops_[3] = {
      {logging_hook, nullptr, &pre_, NFPROTO_BRIDGE, NF_BR_PRE_ROUTING, 0},
      {logging_hook, nullptr, &fwd_, NFPROTO_BRIDGE, NF_BR_FORWARD, 0},
      {logging_hook, nullptr, &in_, NFPROTO_BRIDGE, NF_BR_LOCAL_IN, 0},
  };
};

TEST_F(Bridge, LearnsFloodsForwardsAndDeliversUp) {
  sk_buff_head* up = platform::netdev_stack_queue(br_);
  // Unknown destination: flooded to the other ports, each through FORWARD.
  receive(0, 0x0A, 0x01);
  EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 1, 1}));
  EXPECT_EQ(hooklog.seen, (std::vector<std::string>{"pre:p0>-", "fwd:p0>p2", "fwd:p0>p1"}));
  EXPECT_EQ(ports_[1].sent[0].size(), 60u);  // whole, with its Ethernet header
  EXPECT_EQ(ports_[1].sent[0][11], 0x01);
  // The answer goes to the learnt port only.
  hooklog = {};
  receive(2, 0x01, 0x0A);
  EXPECT_EQ(sent_counts(), (std::vector<size_t>{1, 1, 1}));
  EXPECT_EQ(hooklog.seen, (std::vector<std::string>{"pre:p2>-", "fwd:p2>p0"}));
  // To a learnt station: its port only; to the port it came from: nowhere.
  receive(0, 0x0A, 0x0B);
  receive(2, 0x0A, 0x0C);
  EXPECT_EQ(sent_counts(), (std::vector<size_t>{1, 1, 2}));
  // Broadcast: every other port and the bridge's own side through LOCAL_IN.
  hooklog = {};
  receive(1, 0xFF, 0x0D);
  EXPECT_EQ(sent_counts(), (std::vector<size_t>{2, 1, 3}));
  EXPECT_EQ(skb_queue_len(up), 1u);
  EXPECT_EQ(hooklog.seen[1], "in:p1>br0");
  // For the bridge itself: up only. A refused LOCAL_IN: gone.
  receive(1, 0xB0, 0x0D);
  EXPECT_EQ(skb_queue_len(up), 2u);
  EXPECT_EQ(skb_peek_tail(up)->skb_iif, br_->ifindex);
  in_.verdict = NF_DROP;
  receive(1, 0xB0, 0x0D);
  EXPECT_EQ(skb_queue_len(up), 2u);
  // A refused FORWARD or PRE_ROUTING: nothing leaves.
  fwd_.verdict = NF_DROP;
  receive(2, 0x01, 0x0A);
  pre_.verdict = NF_DROP;
  receive(0, 0xFF, 0x01);
  EXPECT_EQ(sent_counts(), (std::vector<size_t>{2, 1, 3}));
  skb_queue_purge(up);
  fwd_.verdict = pre_.verdict = in_.verdict = NF_ACCEPT;
  // After 300 s unheard, a station is flooded to again.
  platform::advance(301 * 1000);
  receive(2, 0x01, 0x0A);
  EXPECT_EQ(sent_counts(), (std::vector<size_t>{3, 2, 3}));
}

TEST_F(Bridge, StackSideSendsThroughThePortsAndPortsLeave) {
  receive(1, 0x0A, 0x05);  // station 05 behind p1
  for (Port& p : ports_) p.sent.clear();
  auto send = [&](u8 dst) {
    sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
    u8* p = skb_put(skb, 60);
    memset(p, 0, 60);
    p[0] = 0x02;
    p[5] = dst;
    if (dst == 0xFF) memset(p, 0xFF, 6);
    p[6] = 0x02;
    p[11] = 0x77;
    skb->dev = br_;
    dev_queue_xmit(skb);
  };
  send(0x05);
  EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 1, 0}));
  send(0xFF);
  EXPECT_EQ(sent_counts(), (std::vector<size_t>{1, 2, 1}));
  // The stack side's source address is the bridge's own from then on.
  sk_buff_head* up = platform::netdev_stack_queue(br_);
  receive(2, 0x77, 0x09);
  EXPECT_EQ(skb_queue_len(up), 1u);
  EXPECT_EQ(skb_peek(up)->pkt_type, PACKET_HOST);
  EXPECT_EQ(sent_counts(), (std::vector<size_t>{1, 2, 1}));
  skb_queue_purge(up);
  // A port whose device goes leaves the bridge; its stations go with it.
  EXPECT_EQ(br_port_get_rcu(dev_[1])->br->dev, br_);
  unregister_netdev(dev_[1]);
  free_netdev(dev_[1]);
  dev_[1] = nullptr;
  send(0x05);
  EXPECT_EQ(sent_counts(), (std::vector<size_t>{2, 2, 2}));
  EXPECT_EQ(br_del_if(br_, dev_[0]), 0);
  EXPECT_EQ(br_del_if(br_, dev_[0]), -EINVAL);
  EXPECT_EQ(br_port_get_rcu(dev_[0]), nullptr);
  EXPECT_EQ(br_add_if(br_, br_), -EINVAL);
  // The bridge going releases the ports it still has.
  br_del_bridge(br_);
  br_ = nullptr;
  EXPECT_EQ(br_port_get_rcu(dev_[2]), nullptr);
}

// The bridge's own side is the router's interface: IP it takes or sends
// there passes the IP LOCAL_IN and LOCAL_OUT hooks, other frames do not.
TEST_F(Bridge, OwnSideRunsTheLocalIpHooks) {
  HookPriv in4{"in4", NF_ACCEPT}, out4{"out4", NF_DROP};
  const nf_hook_ops ip_ops[] = {
      {logging_hook, nullptr, &in4, NFPROTO_IPV4, NF_INET_LOCAL_IN, 0},
      {logging_hook, nullptr, &out4, NFPROTO_IPV4, NF_INET_LOCAL_OUT, 0},
  };
  ASSERT_EQ(nf_register_net_hooks(&init_net, ip_ops, 2), 0);
  sk_buff_head* up = platform::netdev_stack_queue(br_);
  receive(0, 0xB0, 0x05);
  receive(0, 0xB0, 0x05, ETH_P_ARP);
  EXPECT_EQ(skb_queue_len(up), 2u);
  EXPECT_EQ(hooklog.seen, (std::vector<std::string>{"pre:p0>-", "in:p0>br0", "in4:br0>-", "pre:p0>-", "in:p0>br0"}));
  skb_queue_purge(up);
  // A port's own stack side is no router interface: no IP hook there.
  hooklog = {};
  in4.verdict = NF_DROP;
  br_del_if(br_, dev_[2]);
  receive(2, 0xD0, 0x05);
  EXPECT_EQ(hooklog.seen, std::vector<std::string>{});
  EXPECT_EQ(skb_queue_len(platform::netdev_stack_queue(dev_[2])), 1u);
  skb_queue_purge(platform::netdev_stack_queue(dev_[2]));
  auto send = [&](u16 type) {
    sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
    u8* p = skb_put(skb, 60);
    memset(p, 0xFF, 6);
    memset(p + 6, 0, 54);
    p[12] = u8(type >> 8);
    p[13] = u8(type);
    p[14] = 0x45;
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH_HLEN);
    skb->protocol = cpu_to_be16(type);
    skb->dev = br_;
    return platform::dev_queue_xmit_from_stack(skb);
  };
  for (Port& p : ports_) p.sent.clear();
  hooklog = {};
  EXPECT_EQ(send(ETH_P_IP), NET_XMIT_DROP);
  EXPECT_EQ(send(ETH_P_ARP), NET_XMIT_SUCCESS);
  EXPECT_EQ(hooklog.seen, (std::vector<std::string>{"out4:->br0"}));
  EXPECT_EQ(sent_counts(), (std::vector<size_t>{1, 1, 0}));
  EXPECT_EQ(ports_[0].sent[0][12], 0x08);  // whole, with its header
  EXPECT_EQ(ports_[0].sent[0][13], 0x06);
  nf_unregister_net_hooks(&init_net, ip_ops, 2);
}

int rename_events;
int count_renames(notifier_block*, unsigned long ev, void*) {
  if (ev == NETDEV_CHANGENAME) rename_events++;
  return NOTIFY_DONE;
}

TEST_F(Bridge, RenameRaisesChangeName) {
  notifier_block nb = {count_renames, nullptr, 0};
  register_netdevice_notifier(&nb);
  rename_events = 0;
  rtnl_lock();
  EXPECT_EQ(dev_change_name(dev_[0], "guest0"), 0);
  EXPECT_EQ(dev_change_name(dev_[0], "guest0"), 0);  // the same: no event
  EXPECT_EQ(dev_change_name(dev_[0], "p1"), -EEXIST);
  EXPECT_EQ(dev_change_name(dev_[0], "a/b"), -EINVAL);
  EXPECT_EQ(dev_change_name(dev_[0], "q%d"), -EINVAL);
  rtnl_unlock();
  EXPECT_EQ(rename_events, 1);
  EXPECT_STREQ(dev_[0]->name, "guest0");
  unregister_netdevice_notifier(&nb);
}

}  // namespace
