// The XFRM interface device, the hosted kernel's addresses and output
// routes, and local delivery: two namespaces keyed with each other's SAs,
// the WAN device of each handing what it sends to the other's receive path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/if_ether.h"
#include "platform/inet_local.h"
#include "platform/netdevice.h"
#include "platform/skbuff.h"
#include "platform/slab.h"
#include "platform/testing/kernel_test.h"
#include "platform/xfrm.h"

namespace {

using Bytes = std::vector<u8>;

// A raw-IP WAN device: what it transmits is kept.
struct Wan {
  std::vector<Bytes> sent;
};
netdev_tx_t wan_xmit(sk_buff* skb, net_device* dev) {
  // The private area holds only a pointer, put there by make(), so the record lives in the Side
  // and can be read without going through the device.
  auto* w = *static_cast<Wan**>(netdev_priv(dev));
  w->sent.emplace_back(skb->data, skb->data + skb->len);
  consume_skb(skb);
  return NETDEV_TX_OK;
}
const net_device_ops wan_ops = {nullptr, nullptr, nullptr, nullptr, wan_xmit, nullptr};
// hard_header_len is left alone here and has to be zero: xfrmi_xmit drops a packet whose output
// device needs a link header.
void wan_setup(net_device* dev) {
  dev->type = ARPHRD_NONE;
  dev->mtu = 1500;
  dev->priv_flags |= IFF_NO_QUEUE;
  dev->netdev_ops = &wan_ops;
}

// What a device's stack side took.
struct Taken {
  std::vector<Bytes> packets;
  // Filled in step with packets, so spis[i] belongs to packets[i].
  std::vector<be32> spis;  // of the security path, 0 without
};
void take(net_device*, sk_buff* skb, void* ctx) {
  auto* t = static_cast<Taken*>(ctx);
  t->packets.emplace_back(skb->data, skb->data + skb->len);
  // Read before consume_skb, which gives up the packet and with it the reference its security path
  // holds on the state.
  t->spis.push_back(skb_sec_state(skb) ? skb_sec_state(skb)->id.spi : be32(0));
  consume_skb(skb);
}

Bytes addr4(u8 a, u8 b, u8 c, u8 d) { return {a, b, c, d}; }
Bytes addr6(u8 last) {
  Bytes a(16, 0);
  a[0] = 0x20, a[1] = 0x01, a[2] = 0x0d, a[3] = 0xb8, a[15] = last;
  return a;
}

// An inner IPv4 echo request from 192.168.1.2 to 10.9.0.1.
Bytes inner(unsigned payload) {
  // 20 bytes of IPv4 header and 8 of ICMP come before the payload: inner(100) is 128 bytes, and
  // 128 goes into the total length field. Both checksums stay zero, as the tests compare bytes
  // only.
  Bytes p(28 + payload, 0);
  p[0] = 0x45;
  put_be16(&p[2], u16(p.size()));
  p[8] = 64;
  p[9] = 1;
  p[12] = 192, p[13] = 168, p[14] = 1, p[15] = 2;
  p[16] = 10, p[17] = 9, p[18] = 0, p[19] = 1;
  p[20] = 8;
  for (unsigned i = 0; i < payload; ++i) p[28 + i] = u8(i);
  return p;
}

// One end of the tunnel. The devices keep raw pointers to wire, wan_stack and xfrm_stack, so a
// Side must stay where it is until its devices are gone. self is the IPv4 address only; key()
// builds the IPv6 one again.
struct Side {
  net* n = nullptr;
  net_device* wan = nullptr;
  net_device* xfrm = nullptr;
  Wan wire;
  Taken wan_stack, xfrm_stack;
  Bytes self;
};

// Sets up two namespaces with equal device names and the same interface id 7, which do not clash
// because both are looked up per namespace. Nothing links the two WAN devices: a test takes the
// bytes from one side's wire and passes them to arrive() for the other, and can alter or repeat
// them in between.
class XfrmDevTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    make(a_, "xd91a", addr4(198, 51, 100, 1), addr6(1));
    make(b_, "xd91b", addr4(203, 0, 113, 9), addr6(9));
  }
  void TearDown() override {
    // Devices go before the states, policies, addresses and routes of their namespace, and the
    // namespace goes last.
    for (Side* s : {&a_, &b_}) {
      xfrmi_destroy(s->xfrm);
      unregister_netdev(s->wan);
      free_netdev(s->wan);
      xfrm_net_flush(s->n);
      platform::inet_local_flush(s->n);
      platform::net_destroy(s->n);
    }
    KernelTest::TearDown();
  }
  void make(Side& s, const char* name, const Bytes& v4, const Bytes& v6) {
    s.n = platform::net_create(name);
    s.self = v4;
    s.wan = alloc_netdev_mqs(int(sizeof(Wan*)), "wan0", NET_NAME_USER, wan_setup, 1, 1);
    *static_cast<Wan**>(netdev_priv(s.wan)) = &s.wire;
    // Set before registration, so that "wan0" is registered in this namespace and both sides can
    // use the name.
    dev_net_set(s.wan, s.n);
    ASSERT_EQ(register_netdev(s.wan), 0);
    rtnl_lock();
    dev_open(s.wan);
    rtnl_unlock();
    platform::netdev_set_stack_receiver(s.wan, take, &s.wan_stack);
    // Starts at 1 so that the check for 0 proves xfrmi_create wrote it on success too.
    int err = 1;
    s.xfrm = xfrmi_create(s.n, "xfrm", 7, &err);
    ASSERT_NE(s.xfrm, nullptr);
    EXPECT_EQ(err, 0);
    platform::netdev_set_stack_receiver(s.xfrm, take, &s.xfrm_stack);
    ASSERT_EQ(platform::inet_addr_add(s.n, 2, v4.data(), 24, "wan0"), 0);
    ASSERT_EQ(platform::inet_addr_add(s.n, 10, v6.data(), 64, "wan0"), 0);
    // Sixteen zero bytes serve both families; with prefix length 0 the route covers every
    // destination. The IPv4 peer lies outside the side's own /24, so it is reached this way.
    const Bytes any(16, 0);
    ASSERT_EQ(platform::inet_route_add(s.n, 2, any.data(), 0, "wan0"), 0);
    ASSERT_EQ(platform::inet_route_add(s.n, 10, any.data(), 0, "wan0"), 0);
  }
  // The state of one direction in namespace n (AES-CBC with HMAC-SHA-1).
  static void state(net* n, u16 family, const Bytes& src, const Bytes& dst, u32 spi, bool encap) {
    // This reference is the caller's. xfrm_state_add takes another for the store, so the put at
    // the end leaves the state owned by the store alone, until a flush.
    xfrm_state* x = xfrm_state_alloc(n);
    x->id.proto = IPPROTO_ESP_NR;
    x->id.spi = cpu_to_be32(spi);
    memcpy(x->id.daddr.b, dst.data(), dst.size());
    memcpy(x->props.saddr.b, src.data(), src.size());
    x->props.family = family;
    x->props.mode = XFRM_MODE_TUNNEL;
    x->if_id = 7;
    // The key sits behind the record in the same allocation, hence 16 extra bytes for 128 bits.
    // The records belong to the state and are freed with it.
    x->ealg = static_cast<xfrm_algo*>(kzalloc(sizeof(xfrm_algo) + 16, GFP_KERNEL));
    strcpy(x->ealg->alg_name, "cbc(aes)");
    x->ealg->alg_key_len = 128;
    memset(x->ealg->alg_key, 0x42, 16);
    x->aalg = static_cast<xfrm_algo_auth*>(kzalloc(sizeof(xfrm_algo_auth) + 20, GFP_KERNEL));
    strcpy(x->aalg->alg_name, "hmac(sha1)");
    x->aalg->alg_key_len = 160;
    // The 20 byte HMAC is cut to 96 bits, so 12 bytes end each packet.
    x->aalg->alg_trunc_len = 96;
    memset(x->aalg->alg_key, 0x24, 20);
    if (encap) {
      x->encap = static_cast<xfrm_encap_tmpl*>(kzalloc(sizeof(xfrm_encap_tmpl), GFP_KERNEL));
      x->encap->encap_type = UDP_ENCAP_ESPINUDP;
      // xfrm_local_rcv looks at UDP only when its destination port is 4500.
      x->encap->encap_sport = x->encap->encap_dport = cpu_to_be16(4500);
    }
    // 16 words of 32 bits give 512 bits, just enough for the window of 512; xfrm_init_replay
    // refuses a window larger than its bitmap.
    for (auto** r : {&x->replay_esn, &x->preplay_esn}) {
      *r = xfrm_replay_alloc(16);
      (*r)->bmp_len = 16;
      (*r)->replay_window = 512;
    }
    ASSERT_EQ(xfrm_state_add(x), 0);
    ASSERT_EQ(xfrm_init_state(x), 0);
    ASSERT_EQ(xfrm_init_replay(x), 0);
    xfrm_state_put(x);
  }
  static void policy(net* n, u16 family, const Bytes& src, const Bytes& dst, u32 spi) {
    xfrm_policy* p = xfrm_policy_alloc(n, GFP_KERNEL);
    // The selector describes the inner packet, which is IPv4 in all these tests, while
    // encap_family below is that of the outer header and may be IPv6.
    p->selector.family = XFRM_AF_INET;
    p->family = XFRM_AF_INET;
    p->if_id = 7;
    p->xfrm_nr = 1;
    memcpy(p->xfrm_vec[0].id.daddr.b, dst.data(), dst.size());
    p->xfrm_vec[0].id.spi = cpu_to_be32(spi);
    p->xfrm_vec[0].id.proto = IPPROTO_ESP_NR;
    memcpy(p->xfrm_vec[0].saddr.b, src.data(), src.size());
    p->xfrm_vec[0].encap_family = family;
    p->xfrm_vec[0].mode = XFRM_MODE_TUNNEL;
    // Exclusive: a second policy with this selector and if_id gives -EEXIST, so keying a side
    // again needs a flush first.
    ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, p, 1), 0);
    xfrm_pol_put(p);
  }
  // A to B keyed: A sends with 0x100, B receives it.
  void key(u16 family, bool encap) {
    // One direction only. A needs a state and a policy to send; B needs just the equal state,
    // since no inbound policy is checked.
    const Bytes sa = family == 2 ? a_.self : addr6(1), sb = family == 2 ? b_.self : addr6(9);
    state(a_.n, family, sa, sb, 0x100, encap);
    policy(a_.n, family, sa, sb, 0x100);
    state(b_.n, family, sa, sb, 0x100, encap);
  }
  // The inner packet, as the LAN side hands it to the device.
  static void send(net_device* dev, const Bytes& pkt) {
    // Encryption happens in place, so the packet needs spare room at both ends: 128 bytes in front
    // for the outer headers and IV, 128 behind for padding and the integrity value.
    sk_buff* skb = alloc_skb(unsigned(pkt.size()) + 256, GFP_KERNEL);
    skb_reserve(skb, 128);
    memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb_reset_network_header(skb);
    dev_queue_xmit(skb);
  }
  // A packet arriving on a side's WAN device.
  static void arrive(Side& s, const Bytes& pkt) {
    sk_buff* skb = alloc_skb(unsigned(pkt.size()), GFP_KERNEL);
    memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
    skb->dev = s.wan;
    skb->protocol = cpu_to_be16((pkt[0] >> 4) == 6 ? ETH_P_IPV6 : ETH_P_IP);
    netif_receive_skb(skb);
  }
  Side a_, b_;
};

TEST_F(XfrmDevTest, WhatTheDeviceSendsComesOutOfThePeersDeviceDecrypted) {
  const struct {
    u16 family;
    bool encap;
    u8 outer_proto;
  } cases[] = {{2, false, 50}, {2, true, 17}, {10, false, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.family) + (c.encap ? " udp" : ""));
    // Clears the states, policies and counters of the previous case, so that SPI 0x100 and the
    // exclusive policy can be added again and the replay counter below starts from 0.
    xfrm_net_flush(a_.n);
    xfrm_net_flush(b_.n);
    a_.wire.sent.clear();
    b_.xfrm_stack = Taken{};
    key(c.family, c.encap);
    const Bytes pkt = inner(100);
    send(a_.xfrm, pkt);
    ASSERT_EQ(a_.wire.sent.size(), 1u);
    const Bytes& esp = a_.wire.sent[0];
    // Out of A's WAN device by the default route, to B's address.
    if (c.family == 2) {
      ASSERT_GE(esp.size(), 20u);
      EXPECT_EQ(esp[9], c.outer_proto);
      EXPECT_EQ(Bytes(esp.begin() + 16, esp.begin() + 20), b_.self);
    } else {
      ASSERT_GE(esp.size(), 40u);
      EXPECT_EQ(esp[6], c.outer_proto);
    }
    // The flush does not reset device statistics, so the count grows with the case's index: 1, 2,
    // 3.
    EXPECT_EQ(a_.xfrm->stats.tx_packets, 1u + (&c - cases));
    arrive(b_, esp);
    ASSERT_EQ(b_.xfrm_stack.packets.size(), 1u);
    EXPECT_EQ(b_.xfrm_stack.packets[0], pkt);
    EXPECT_EQ(b_.xfrm_stack.spis[0], cpu_to_be32(0x100));
    // Nothing reached the WAN device's own stack side.
    EXPECT_TRUE(b_.wan_stack.packets.empty());
    // The same packet again is a replay: a counted drop.
    arrive(b_, esp);
    EXPECT_EQ(b_.xfrm_stack.packets.size(), 1u);
    EXPECT_EQ(xfrm_stat(b_.n, XFRM_MIB_IN_STATE_SEQ_ERROR), 1u);
  }
}

TEST_F(XfrmDevTest, OnlyEspForOwnAddressesIsTaken) {
  key(2, true);
  send(a_.xfrm, inner(20));
  ASSERT_EQ(a_.wire.sent.size(), 1u);
  Bytes esp = a_.wire.sent[0];
  // For another address of B's network: the WAN device's stack side gets
  // it as it was.
  Bytes other = esp;
  // The last octet of the outer destination goes from 9 to 10, which is no longer an address of B.
  other[19] = 10;
  arrive(b_, other);
  ASSERT_EQ(b_.wan_stack.packets.size(), 1u);
  EXPECT_EQ(b_.wan_stack.packets[0], other);
  // IKE on 4500 (the zero marker) goes on too; a NAT keepalive is consumed.
  Bytes ike = esp;
  // Offset 28 is past 20 bytes of IPv4 and 8 of UDP header, where ESP has its SPI.
  memset(&ike[28], 0, 4);
  arrive(b_, ike);
  EXPECT_EQ(b_.wan_stack.packets.size(), 2u);
  // 20 + 8 + 1 = 29 bytes in all. The UDP length at offset 24 becomes 9, its header and the single
  // 0xff byte.
  Bytes keepalive(esp.begin(), esp.begin() + 29);
  keepalive[28] = 0xff;
  put_be16(&keepalive[2], 29);
  put_be16(&keepalive[24], 9);
  arrive(b_, keepalive);
  EXPECT_EQ(b_.wan_stack.packets.size(), 2u);
  EXPECT_TRUE(b_.xfrm_stack.packets.empty());
  // Cut short, and a flipped ciphertext bit: counted drops, never the stack.
  Bytes cut(esp.begin(), esp.end() - 5);
  // Both lengths must match the shorter packet. With the old UDP length, xfrm_local_rcv would find
  // it larger than the bytes present and pass the packet on to the stack instead of to xfrm_input.
  put_be16(&cut[2], u16(cut.size()));
  put_be16(&cut[24], u16(cut.size() - 20));
  arrive(b_, cut);
  Bytes flipped = esp;
  // Byte 50 follows 36 bytes of IPv4, UDP and ESP headers, within the IV, which the integrity
  // value covers as well. Address, port and SPI are intact, so the state is still found.
  flipped[50] ^= 1;
  arrive(b_, flipped);
  EXPECT_EQ(b_.wan_stack.packets.size(), 2u);
  EXPECT_TRUE(b_.xfrm_stack.packets.empty());
  // Only the sum is checked, so the test does not fix which of the two counters takes which drop.
  EXPECT_GE(xfrm_stat(b_.n, XFRM_MIB_IN_HDR_ERROR) + xfrm_stat(b_.n, XFRM_MIB_IN_STATE_PROTO_ERROR), 2u);
  // The original still opens.
  arrive(b_, esp);
  // The damaged copies carried the same sequence number, so this passes only if a packet that
  // fails its check leaves the replay window unmoved.
  EXPECT_EQ(b_.xfrm_stack.packets.size(), 1u);
}

TEST_F(XfrmDevTest, SecurityPathsGoWithClonesAndCopies) {
  key(2, false);
  send(a_.xfrm, inner(10));
  ASSERT_EQ(a_.wire.sent.size(), 1u);
  xfrm_address_t dst{};
  memcpy(dst.b, b_.self.data(), 4);
  xfrm_state* x = xfrm_state_lookup(b_.n, &dst, cpu_to_be32(0x100), IPPROTO_ESP_NR, XFRM_AF_INET);
  ASSERT_NE(x, nullptr);
  // Already includes the reference that the lookup returned.
  const int before = atomic_read(&x->refcnt);
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  // secpath_set takes over a reference, so one is taken for it and the lookup's own stays for the
  // end of the test.
  xfrm_state_hold(x);
  secpath_set(skb, x);
  sk_buff* clone = skb_clone(skb, GFP_KERNEL);
  sk_buff* copy = skb_copy(skb, GFP_KERNEL);
  EXPECT_EQ(skb_sec_state(clone), x);
  EXPECT_EQ(skb_sec_state(copy), x);
  // One each for the packet, its clone and its copy; freeing each of them gives one back.
  EXPECT_EQ(atomic_read(&x->refcnt), before + 3);
  kfree_skb(skb);
  kfree_skb(clone);
  consume_skb(copy);
  EXPECT_EQ(atomic_read(&x->refcnt), before);
  xfrm_state_put(x);
}

TEST_F(XfrmDevTest, WithoutStateOrRouteTheDeviceCountsAndFrees) {
  // No policy at all.
  send(a_.xfrm, inner(10));
  EXPECT_TRUE(a_.wire.sent.empty());
  // A failure inside xfrm_output_if_id counts as an error; a packet that is encrypted but finds no
  // usable device counts as dropped, as below.
  EXPECT_EQ(a_.xfrm->stats.tx_errors, 1u);
  // Keyed, but the route names a device that is not there.
  key(2, false);
  platform::inet_local_flush(a_.n);
  const Bytes any(4, 0);
  // Adding a route does not require its device to exist; the name matters only when a packet is
  // sent.
  ASSERT_EQ(platform::inet_route_add(a_.n, 2, any.data(), 0, "wan9"), 0);
  send(a_.xfrm, inner(10));
  EXPECT_TRUE(a_.wire.sent.empty());
  EXPECT_EQ(a_.xfrm->stats.tx_dropped, 1u);
}

TEST_F(XfrmDevTest, DevicesByInterfaceIdAndAddressesByDevice) {
  EXPECT_EQ(xfrmi_if_id(a_.xfrm), 7u);
  EXPECT_EQ(xfrmi_if_id(a_.wan), 0u);
  int err = 0;
  // The name is free, but the id is taken in this namespace.
  EXPECT_EQ(xfrmi_create(a_.n, "xfrm2", 7, &err), nullptr);
  EXPECT_EQ(err, -EEXIST);
  EXPECT_EQ(xfrmi_create(a_.n, "xfrm2", 0, &err), nullptr);
  EXPECT_EQ(err, -EINVAL);
  net_device* other = xfrmi_create(b_.n, "xfrm9", 9, &err);
  ASSERT_NE(other, nullptr);
  xfrmi_destroy(other);
  be32 own, foreign;
  memcpy(&own, a_.self.data(), 4);
  memcpy(&foreign, b_.self.data(), 4);
  EXPECT_EQ(__ip_dev_find(a_.n, own, false), a_.wan);
  EXPECT_EQ(__ip_dev_find(a_.n, foreign, false), nullptr);
  EXPECT_EQ(__ip_dev_find(&init_net, own, false), nullptr);
  EXPECT_EQ(platform::inet_addr_add(a_.n, 2, a_.self.data(), 24, "wan0"), -EEXIST);
}

TEST(InetParse, OptionsOfKnoltd) {
  const struct {
    bool route;
    const char* arg;
    const char* err;  // null: accepted
    u16 family;
    u8 plen;
  } cases[] = {
      {false, "192.0.2.2/24,dev=wan0", nullptr, 2, 24},
      {false, "2001:db8::2/64,dev=wan0", nullptr, 10, 64},
      {false, "192.0.2.2/33,dev=wan0", "bad prefix length"},
      {false, "192.0.2.2,dev=wan0", "expected ADDRESS/LENGTH"},
      {false, "192.0.2.256/24,dev=wan0", "bad address"},
      {false, "192.0.2.2/24", "expected ',dev=NAME'"},
      {false, "192.0.2.2/24,dev=", "expected ',dev=NAME'"},
      {false, "192.0.2.2/24,dev=averyveryverylongname", "device name too long"},
      {false, "192.0.2.2/24,dev=wan0,mtu=1", "unknown option after dev=NAME"},
      {true, "default,dev=wan0", nullptr, 0, 0},
      {true, "10.0.0.0/8,dev=wan0", nullptr, 2, 8},
      {true, "10.1.0.0/8,dev=wan0", "host bits set behind the prefix length"},
      {true, "default", "expected ',dev=NAME'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    platform::InetSpec s;
    const char* err = nullptr;
    const bool ok = c.route ? platform::inet_parse_route(c.arg, &s, &err) : platform::inet_parse_addr(c.arg, &s, &err);
    if (c.err) {
      EXPECT_FALSE(ok);
      EXPECT_STREQ(err, c.err);
      continue;
    }
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(s.family, c.family);
    EXPECT_EQ(s.plen, c.plen);
    EXPECT_STREQ(s.dev, "wan0");
    // A default route names no address and so has family 0; both then marks it as meant for IPv4
    // and IPv6.
    EXPECT_EQ(s.both, c.route && c.family == 0);
  }
}

}  // namespace
