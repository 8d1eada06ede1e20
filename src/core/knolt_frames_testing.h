// Test support of the frame roads: the module loaded, a WAN Ethernet device
// "wan0" whose transmit keeps what it is given, one slot attached to it in
// a sync group in showtime, and interface records bound to the slot whose
// receive hook keeps what reaches them. Frames are built here byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/schemas/qn4cfgtypes.h"
#include "connection/dsliface.h"
#include "core/knolt.h"
#include "core/knolt_dslcb.h"
#include "core/knolt_ethvcc.h"
#include "core/knolt_vcc.h"
#include "datapipe/dpstandin_log.h"
#include "platform/netdevice.h"
#include "platform/testing/module_test.h"


namespace knolt_frames {

using Bytes = std::vector<u8>;

// What left a device: the frame, its out-of-band tag (0: none) and the
// device's name.
struct Sent {
  Bytes frame;
  u16 vlan_proto;
  u16 vlan_tci;
  std::string dev;
};
// What reached an interface's receive hook.
struct Got {
  u32 iface;
  Bytes frame;
  const sk_buff* skb;
  bool cb_clear;
};

inline std::vector<Sent> g_sent;
inline std::vector<Got> g_got;

inline netdev_tx_t keep_xmit(sk_buff* skb, net_device* dev) {
  g_sent.push_back({Bytes(skb->data, skb->data + skb->len), be16_to_cpu(skb->vlan_proto),
                    skb_vlan_tag_present(skb) ? skb->vlan_tci : u16(0), dev->name});
  dev_kfree_skb_any(skb);
  return NETDEV_TX_OK;
}
inline const net_device_ops keep_ops = {nullptr, nullptr, nullptr, nullptr, keep_xmit, nullptr};
inline void wan_setup(net_device* dev) {
  ether_setup(dev);
  dev->netdev_ops = &keep_ops;
}
// A registered Ethernet device that keeps what it transmits, up; with
// `mac`, that address from before it registers.
inline net_device* keeping_netdev(const char* name, const u8* mac = nullptr) {
  net_device* dev = alloc_netdev(0, name, NET_NAME_USER, wan_setup);
  if (!dev) return nullptr;
  if (mac) memcpy(dev->dev_addr, mac, 6);
  if (register_netdev(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  rtnl_lock();
  dev_open(dev);
  rtnl_unlock();
  return dev;
}
inline void keep_recv(void* ctx, sk_buff* skb) {
  auto* i = static_cast<dslinterface*>(ctx);
  bool clear = true;
  for (char c : skb->cb) clear = clear && c == 0;
  g_got.push_back({i->number, Bytes(skb->data, skb->data + skb->len), skb, clear});
  kfree_skb(skb);
}

// Frames, big-endian as on the wire.
inline const u8 kMacA[6] = {0x02, 0, 0, 0, 0, 0x0A};
inline const u8 kMacB[6] = {0x02, 0, 0, 0, 0, 0x0B};
inline const u8 kPeer[6] = {0x02, 0, 0, 0, 0, 0x99};
inline const u8 kBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

inline void be16(Bytes& b, u16 v) {
  b.push_back(u8(v >> 8));
  b.push_back(u8(v));
}
inline Bytes ipv4(u8 tos, u8 proto = 17, u32 dst = 0xC0000202u, size_t payload = 8) {
  Bytes b(20 + payload, 0);
  b[0] = 0x45;
  b[1] = tos;
  put_be16(&b[2], u16(b.size()));
  b[8] = 64;
  b[9] = proto;
  put_be32(&b[12], 0xC0000201u);
  put_be32(&b[16], dst);
  u32 sum = 0;
  for (int i = 0; i < 20; i += 2) sum += get_be16(&b[i]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  put_be16(&b[10], u16(~sum));
  return b;
}
// IPv6 header (traffic class tc, next header nh) in front of `inner`.
inline Bytes ipv6(u8 tc, u8 nh, const Bytes& inner, u8 dst0 = 0x20) {
  Bytes b(40, 0);
  b[0] = u8(0x60 | tc >> 4);
  b[1] = u8(tc << 4);
  put_be16(&b[4], u16(inner.size()));
  b[6] = nh;
  b[7] = 64;
  b[8] = 0x20;
  b[24] = dst0;
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}
// dst, src, then each (tag protocol, TCI), then the type and the payload.
struct Tag {
  u16 proto;
  u16 tci;
};
inline Bytes ether(const u8* dst, const u8* src, std::vector<Tag> tags, u16 type, const Bytes& payload) {
  Bytes b(dst, dst + 6);
  b.insert(b.end(), src, src + 6);
  for (const Tag& t : tags) {
    be16(b, t.proto);
    be16(b, t.tci);
  }
  be16(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
// PPPoE session header (session 1) and PPP protocol in front of `inner`.
inline Bytes pppoe_sess(u16 ppp, const Bytes& inner) {
  Bytes b = {0x11, 0x00, 0x00, 0x01};
  be16(b, u16(inner.size() + 2));
  be16(b, ppp);
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}
inline Bytes arp_request() {
  Bytes b = {0, 1, 8, 0, 6, 4, 0, 1};
  b.insert(b.end(), kPeer, kPeer + 6);
  b.insert(b.end(), {192, 0, 2, 1, 0, 0, 0, 0, 0, 0, 192, 0, 2, 2});
  return b;
}

// The frame without its in-band tags.
inline Bytes untagged(Bytes f) {
  while (f.size() >= 18 && (get_be16(&f[12]) == 0x8100 || get_be16(&f[12]) == 0x88A8))
    f.erase(f.begin() + 12, f.begin() + 16);
  return f;
}

// The arguments of the stand-ins' logged calls of one operation.
inline std::vector<std::string> logged(const char* op) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < dp_standin_log_count(); i++) {
    dp_standin_call c;
    if (dp_standin_log_get(i, &c) && !strcmp(c.op, op)) out.push_back(c.args);
  }
  return out;
}

inline sk_buff* skb_of(const Bytes& b) {
  sk_buff* skb = dev_alloc_skb(unsigned(b.size()));
  if (b.size()) memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
  skb_reset_mac_header(skb);
  return skb;
}

inline vlanparam vp(s32 encap, s32 tagtype, u32 id, u16 prio = 0, u16 tos = 0) {
  return vlanparam{encap, tagtype, id, prio, tos};
}

// A frame from a device's driver (with an out-of-band tag when given):
// header pulled, then the receive path, bottom halves off.
inline void receive_on(net_device* dev, const Bytes& frame, const Tag* oob = nullptr) {
  sk_buff* skb = skb_of(frame);
  if (oob) __vlan_hwaccel_put_tag(skb, cpu_to_be16(oob->proto), oob->tci);
  skb->protocol = eth_type_trans(skb, dev);
  local_bh_disable();
  netif_receive_skb(skb);
  local_bh_enable();
}

class FrameRoads : public platform::testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    if (HasFatalFailure()) return;
    g_sent.clear();
    g_got.clear();
    memset(static_cast<void*>(ifaces_), 0, sizeof ifaces_);
    wan_ = keeping_netdev("wan0");
    ASSERT_NE(wan_, nullptr);
    knolt.syncgroups[0].insync = 1;
    MutexGuard g(&knolt_vcc_mutex);
    ASSERT_EQ(knolt_vcc_alloc("wan", DSLENCAP_RBE, 0, 0), 0);
    vcc_ = &knolt.vccs[0];
  }
  void TearDown() override {
    for (unsigned n = 0; n < kIfaces; n++)
      if (engines_[n]) dslcb_put_pppengine(&ifaces_[n], engines_[n]);
    {
      MutexGuard g(&knolt_vcc_mutex);
      for (auto& v : knolt.vccs) knolt_vcc_free(&v);
    }
    for (auto*& i : dslglob.ifaces)
      if (i >= ifaces_ && i < ifaces_ + kIfaces) i = nullptr;
    knolt.pppoefw_vcc = nullptr;
    knolt.pppoefw_vlancfg = nullptr;
    if (wan_) {
      unregister_netdev(wan_);
      free_netdev(wan_);
    }
    g_sent.clear();
    g_got.clear();
    ModuleTest::TearDown();
  }

  // The Ethernet (or raw-IP) attach of the slot to wan0 with copies of the
  // given parameters.
  int attach(u32 encap, const vlanparam* inner = nullptr, const vlanparam* outer = nullptr) {
    vlanparam *in = nullptr, *out = nullptr;
    if (knolt_clone_vlanparams(inner, outer, &in, &out)) return -12;
    MutexGuard g(&knolt_vcc_mutex);
    return knolt_ethervcc_attach(vcc_, &init_net, wan_->ifindex, encap, in, out);
  }
  // Interface n bound to the slot as the interface layer binds it.
  dslinterface* bind(unsigned n, u32 encap, const u8* mac, const vlanparam* vlan = nullptr) {
    dslinterface* i = &ifaces_[n];
    i->number = n;
    i->encap = encap;
    i->llctype = encap == DSLENCAP_RBE ? LLCTYPE_ETHER : encap == DSLENCAP_PPPOE ? LLCTYPE_PPPOE : LLCTYPE_IP;
    i->vlan = vlan;
    memcpy(i->mac[0], mac, 6);
    i->own_mac = i->mac[0];
    i->recv_hook = keep_recv;
    i->recv_ctx = i;
    i->vcc = vcc_;
    tez_pa_dev_init(&i->pa_dev);
    dslglob.ifaces[n] = i;
    // A PPPoE interface holds the PPPoE engine, as the layer's do from
    // their creation on.
    if (encap == DSLENCAP_PPPOE && !engines_[n]) engines_[n] = dslcb_get_pppengine(i, encap);
    WriteLockBh g(&vcc_->receivers_lock);
    // Appended: the list order is the binding order. Bound again (or
    // linked again when the slot was attached anew): it keeps its place.
    dslinterface** tail = &vcc_->receivers;
    while (*tail && *tail != i) tail = &(*tail)->next_on_vcc;
    if (!*tail) {
      i->next_on_vcc = nullptr;
      *tail = i;
    }
    return i;
  }
  // A frame from wan0's driver: header pulled, then the receive path.
  void receive(const Bytes& frame, const Tag* oob = nullptr) { receive_on(wan_, frame, oob); }

  static constexpr unsigned kIfaces = 4;
  net_device* wan_ = nullptr;
  knolt_vcc* vcc_ = nullptr;
  dslinterface ifaces_[kIfaces];
  void* engines_[kIfaces] = {};
};

}  // namespace knolt_frames
