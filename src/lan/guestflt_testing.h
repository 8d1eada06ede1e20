// Packets and devices for the guest filter's tests: IP packets with their
// data at the IP header, as the hooks see them, and devices typed by name.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "lan/guestflt.h"
#include "platform/if_ether.h"
#include "platform/netdevice.h"
#include "platform/skbuff.h"

namespace guestflt_testing {

using Bytes = std::vector<u8>;

inline u32 quad(int a, int b, int c, int d) { return u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | u32(d); }

// A transport header: ports and, for TCP, a 20-byte header with flags.
inline Bytes ports(u16 sport, u16 dport, size_t len = 8) {
  Bytes t(len, 0);
  t[0] = u8(sport >> 8);
  t[1] = u8(sport);
  t[2] = u8(dport >> 8);
  t[3] = u8(dport);
  return t;
}

inline sk_buff* skb_of(const Bytes& b, u16 ethertype) {
  sk_buff* skb = alloc_skb(u32(b.size()) + 64, GFP_ATOMIC);
  skb_reserve(skb, 32);
  if (!b.empty()) memcpy(skb_put(skb, u32(b.size())), b.data(), b.size());
  skb->protocol = cpu_to_be16(ethertype);
  skb_reset_network_header(skb);
  return skb;
}

// IPv4 header (no options) + payload; frag is the frag_off word.
inline Bytes ip4(u32 src, u32 dst, u8 proto, const Bytes& l4, u16 frag = 0) {
  Bytes p(20, 0);
  p[0] = 0x45;
  const u16 tot = u16(20 + l4.size());
  p[2] = u8(tot >> 8);
  p[3] = u8(tot);
  p[6] = u8(frag >> 8);
  p[7] = u8(frag);
  p[8] = 64;
  p[9] = proto;
  put_be32(&p[12], src);
  put_be32(&p[16], dst);
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

inline Bytes addr6(std::initializer_list<u8> head, u8 last) {
  Bytes a(16, 0);
  size_t i = 0;
  for (u8 b : head) a[i++] = b;
  a[15] = last;
  return a;
}

// IPv6 header + extension headers/payload; nh is the first next header.
inline Bytes ip6(const Bytes& src, const Bytes& dst, u8 nh, const Bytes& rest) {
  Bytes p(40, 0);
  p[0] = 0x60;
  p[4] = u8(rest.size() >> 8);
  p[5] = u8(rest.size());
  p[6] = nh;
  p[7] = 64;
  memcpy(&p[8], src.data(), 16);
  memcpy(&p[24], dst.data(), 16);
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

inline void setup_ether(net_device* dev) { ether_setup(dev); }

// A registered, open Ethernet device.
inline net_device* make_dev(const char* name) {
  net_device* d = alloc_netdev(0, name, NET_NAME_USER, setup_ether);
  d->destructor = free_netdev;
  if (register_netdev(d) != 0) {
    free_netdev(d);
    return nullptr;
  }
  rtnl_lock();
  dev_open(d);
  rtnl_unlock();
  return d;
}

}  // namespace guestflt_testing
