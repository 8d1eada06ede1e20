// The XFRM interface device and the hosted kernel's local delivery of ESP.
#include <cstring>

#include "platform/errno.h"
#include "platform/if_ether.h"
#include "platform/inet_local.h"
#include "platform/netdevice.h"
#include "platform/skbuff.h"
#include "platform/spinlock.h"
#include "platform/xfrm.h"

namespace {

struct XfrmIf {
  u32 if_id;
};

// The registered interfaces by namespace and if_id, for the receive side.
struct Slot {
  net* n;
  u32 if_id;
  net_device* dev;
};
constexpr int kMaxIfs = 32;
Slot g_ifs[kMaxIfs];
DEFINE_SPINLOCK(g_ifs_lock);

netdev_tx_t xfrmi_xmit(sk_buff* skb, net_device* dev);
int xfrmi_open(net_device*) { return 0; }
int xfrmi_stop(net_device*) { return 0; }
const net_device_ops xfrmi_ops = {nullptr, nullptr, xfrmi_open, xfrmi_stop, xfrmi_xmit, nullptr};

void xfrmi_setup(net_device* dev) {
  dev->type = ARPHRD_NONE;
  dev->hard_header_len = 0;
  dev->addr_len = 0;
  dev->mtu = 1446;  // 1500 less a CBC tunnel's usual overhead
  dev->tx_queue_len = 0;
  dev->flags = IFF_NOARP;
  dev->priv_flags |= IFF_NO_QUEUE;
  dev->netdev_ops = &xfrmi_ops;
}

void tx_drop(net_device* dev, sk_buff* skb) {
  dev->stats.tx_dropped++;
  if (skb) kfree_skb(skb);
}

netdev_tx_t xfrmi_xmit(sk_buff* skb, net_device* dev) {
  const u32 if_id = static_cast<XfrmIf*>(netdev_priv(dev))->if_id;
  net* n = dev_net(dev);
  const unsigned len = skb->len;
  // Encrypted in place: data at the outer header afterwards, or freed.
  if (xfrm_output_if_id(n, if_id, skb)) {
    dev->stats.tx_errors++;
    return NETDEV_TX_OK;
  }
  const u8* d = skb->data;
  const bool v6 = (d[0] >> 4) == 6;
  net_device* out = platform::inet_route_output(n, v6 ? 10 : 2, v6 ? d + 24 : d + 16);
  if (!out || out->hard_header_len || out == dev) {
    // No route, or a device that needs a link header the hosted kernel
    // does not resolve.
    if (out) dev_put(out);
    tx_drop(dev, skb);
    return NETDEV_TX_OK;
  }
  dev->stats.tx_packets++;
  dev->stats.tx_bytes += len;
  skb->dev = out;
  skb->protocol = cpu_to_be16(v6 ? ETH_P_IPV6 : ETH_P_IP);
  skb_reset_network_header(skb);
  // The output device stays held until the packet is handed to it.
  dev_queue_xmit(skb);
  dev_put(out);
  return NETDEV_TX_OK;
}

// The device of an if_id in the namespace, held, or null.
net_device* find_if(net* n, u32 if_id) {
  SpinLockBh g(&g_ifs_lock);
  for (auto& s : g_ifs)
    if (s.dev && s.n == n && s.if_id == if_id) {
      dev_hold(s.dev);
      return s.dev;
    }
  return nullptr;
}

}  // namespace

net_device* xfrmi_create(net* n, const char* name, u32 if_id, int* err) {
  int e = 0;
  if (!n) n = &init_net;
  net_device* dev = nullptr;
  if (!name || !*name || strlen(name) >= IFNAMSIZ || !if_id) {
    e = -EINVAL;
  } else if (net_device* other = find_if(n, if_id)) {
    dev_put(other);
    e = -EEXIST;
  } else {
    dev = alloc_netdev_mqs(int(sizeof(XfrmIf)), name, NET_NAME_USER, xfrmi_setup, 1, 1);
    if (!dev) e = -ENOMEM;
  }
  if (dev) {
    static_cast<XfrmIf*>(netdev_priv(dev))->if_id = if_id;
    dev_net_set(dev, n);
    e = register_netdev(dev);
    if (e) {
      free_netdev(dev);
      dev = nullptr;
    }
  }
  if (dev) {
    rtnl_lock();
    dev_open(dev);
    rtnl_unlock();
    SpinLockBh g(&g_ifs_lock);
    Slot* slot = nullptr;
    for (auto& s : g_ifs)
      if (!s.dev && !slot) slot = &s;
    if (slot) {
      *slot = {n, if_id, dev};
    } else {
      e = -ENOSPC;
    }
  }
  if (dev && e) {
    unregister_netdev(dev);
    free_netdev(dev);
    dev = nullptr;
  }
  if (err) *err = e;
  return dev;
}

void xfrmi_destroy(net_device* dev) {
  if (!dev) return;
  {
    SpinLockBh g(&g_ifs_lock);
    for (auto& s : g_ifs)
      if (s.dev == dev) s = Slot{};
  }
  unregister_netdev(dev);
  free_netdev(dev);
}

u32 xfrmi_if_id(const net_device* dev) {
  return dev && dev->netdev_ops == &xfrmi_ops ? static_cast<XfrmIf*>(netdev_priv(dev))->if_id : 0;
}

bool xfrm_local_rcv(net_device* dev, sk_buff* skb) {
  const u8* d = skb->data;
  const unsigned len = skb->len;
  u16 family;
  unsigned off;
  u8 proto;
  const u8* daddr;
  if (len >= 20 && (d[0] >> 4) == 4) {
    family = 2;
    off = (d[0] & 15u) * 4;
    proto = d[9];
    daddr = d + 16;
  } else if (len >= 40 && (d[0] >> 4) == 6) {
    family = 10;
    off = 40;
    proto = d[6];
    daddr = d + 24;
  } else {
    return false;
  }
  if (proto != IPPROTO_ESP_NR && proto != 17) return false;
  if (proto == 17 && (off + 8 > len || get_be16(d + off + 2) != 4500)) return false;
  net* n = dev_net(dev);
  if (!platform::inet_addr_is_local(n, family, daddr)) return false;
  if (proto == 17) {
    const unsigned ulen = get_be16(d + off + 4);
    const int kind = ulen >= 8 && ulen <= len - off ? xfrm_udp_encap_kind(d + off, ulen) : 0;
    if (kind == 0) return false;  // IKE and other UDP go on
    if (kind == 1) {              // NAT keepalive
      consume_skb(skb);
      return true;
    }
  }
  xfrm_state* x = nullptr;
  if (xfrm_input(n, skb, &x) != 0) return true;  // dropped and counted, or a dummy consumed
  net_device* to = find_if(n, x->if_id);
  if (!to) {
    xfrm_state_put(x);
    kfree_skb(skb);
    return true;
  }
  skb->dev = to;
  skb->protocol = cpu_to_be16((skb->data[0] >> 4) == 6 ? ETH_P_IPV6 : ETH_P_IP);
  skb->pkt_type = PACKET_HOST;
  skb_reset_network_header(skb);
  skb_reset_mac_header(skb);
  secpath_set(skb, x);  // the reference goes with the packet
  to->stats.rx_packets++;
  to->stats.rx_bytes += skb->len;
  dev_put(to);
  netif_receive_skb(skb);
  return true;
}
