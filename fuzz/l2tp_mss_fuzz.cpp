// Hostile frames through the guest bridge's MSS hook and the guest
// filter's eight hooks, between devices of every type and across both
// bridges, with the home-bridge mode on or off and home networks listed.
//
// Input: [selector][device pair][packet bytes]. The selector's low nibble
// picks the hook (the MSS hook, then the eight guest hooks by their row),
// bit 4 the home-bridge mode, bit 5 the family of the frame's EtherType
// (IPv4 or IPv6; bit 6 set: ARP). The pair byte's nibbles pick the input
// and output device. The packet lies at the start of a buffer whose
// tailroom (at least 32 bytes) is poisoned, so any read past the data is
// caught. Properties held to: the MSS hook never drops; what it changes
// is the MSS option's value and the checksum only, and a segment whose
// checksum held before still holds after the clamp; every hook answers
// NF_ACCEPT or NF_DROP.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lan/guestflt.h"
#include "lan/l2tp_mss.h"
#include "platform/bridge.h"
#include "platform/netdevice.h"
#include "platform/skbuff.h"
#include "support/kmod_procfs.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#endif
#endif
#ifndef POISON
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

int answer4(u32, be32 addr, u16 port) { return (be32_to_cpu(addr) ^ port) & 1; }
int answer6(u32, const u8* addr, u16 port) { return (addr[15] ^ port) & 1; }

void setup_ether(net_device* dev) { ether_setup(dev); }

net_device* devs[16];
int ndevs;

net_device* make(const char* name) {
  net_device* d = alloc_netdev(0, name, NET_NAME_USER, setup_ether);
  if (!d || register_netdev(d)) __builtin_trap();
  rtnl_lock();
  dev_open(d);
  rtnl_unlock();
  guestflt_dev_changed(d, 0);
  devs[ndevs++] = d;
  return d;
}

void bridge(const char* name, std::initializer_list<net_device*> ports) {
  net_device* b = nullptr;
  if (br_add_bridge(&init_net, name, &b)) __builtin_trap();
  guestflt_dev_changed(b, 0);
  devs[ndevs++] = b;
  for (net_device* p : ports)
    if (br_add_if(b, p)) __builtin_trap();
}

void setup() {
  if (kmod_procfs_init("knolt") < 0 || guestflt_init(answer4, answer6) < 0) __builtin_trap();
  for (const char* n : {"lan0", "guest_st1", "guest_ct1", "dsl0", "ipsecbr0", "lanpub", "hotspot0", "hspotbr0"})
    make(n);
  net_device* g1 = make("guest1");
  net_device* g2 = make("guest2");
  net_device* g0 = make("guest0");
  net_device* e1 = make("eth1");
  bridge("guest", {g1, g2});
  bridge("lan", {g0, e1});
  // The home networks the mode checks against.
  guestflt.guests_on_homenet_bridge_mode = 1;
  auto* n4 = static_cast<guestflt_net4*>(kzalloc(sizeof(guestflt_net4), GFP_KERNEL));
  n4->addr = cpu_to_be32(0xC0A8B200);
  n4->mask = cpu_to_be32(0xFFFFFF00);
  n4->bcast = cpu_to_be32(0xC0A8B2FF);
  guestflt.nets4 = n4;
  auto* n6 = static_cast<guestflt_net6*>(kzalloc(sizeof(guestflt_net6), GFP_KERNEL));
  n6->prefix[0] = 0x20;
  n6->prefix[1] = 0x01;
  n6->len = 33;
  guestflt.nets6 = n6;
  const u8 hidden[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  guestflt_hide_ipv6_interface_address_set("dsl0", hidden);
}

struct hookrow {
  u8 pf;
  unsigned hook;
};
constexpr hookrow hooks[9] = {
    {NFPROTO_BRIDGE, NF_BR_PRE_ROUTING}, {NFPROTO_BRIDGE, NF_BR_FORWARD},  {NFPROTO_BRIDGE, NF_BR_LOCAL_IN},
    {NFPROTO_IPV4, NF_INET_FORWARD},     {NFPROTO_IPV6, NF_INET_FORWARD},  {NFPROTO_IPV4, NF_INET_LOCAL_IN},
    {NFPROTO_IPV4, NF_INET_LOCAL_OUT},   {NFPROTO_IPV6, NF_INET_LOCAL_IN}, {NFPROTO_IPV6, NF_INET_LOCAL_OUT},
};

// The TCP checksum of a sound IPv4 segment holds (0: not such a segment).
int tcp_sound(const u8* p, size_t n) {
  if (n < 20 || (p[0] >> 4) != 4 || p[9] != 6) return 0;
  const size_t ihl = size_t(p[0] & 15) * 4, tot = get_be16(p + 2);
  if (ihl < 20 || tot > n || tot < ihl + 20) return 0;
  u32 s = 6 + u32(tot - ihl);
  for (int i = 12; i < 20; i += 2) s += get_be16(p + i);
  for (size_t i = ihl; i < tot; i += 2) s += u32(p[i]) << 8 | (i + 1 < tot ? p[i + 1] : 0);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return s == 0xFFFF ? 1 : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 2 || size > 4096) return 0;
  const u8 sel = data[0], pair = data[1];
  const hookrow& h = hooks[(sel & 15) % 9];
  net_device* in = devs[(pair & 15) % ndevs];
  net_device* out = devs[(pair >> 4) % ndevs];
  const u8* pkt = data + 2;
  const size_t n = size - 2;
  WRITE_ONCE(guestflt.guests_on_homenet_bridge_mode, u8((sel >> 4) & 1));
  sk_buff* skb = alloc_skb(unsigned(n + 32), GFP_ATOMIC);
  if (!skb) return 0;
  memcpy(skb_put(skb, unsigned(n)), pkt, n);
  skb->protocol = cpu_to_be16(sel & 0x40 ? ETH_P_ARP : sel & 0x20 ? ETH_P_IPV6 : ETH_P_IP);
  skb->skb_iif = in->ifindex;
  const size_t room = size_t(skb->end - skb->tail);
  POISON(skb->tail, room);
  const int before = tcp_sound(pkt, n);
  const unsigned v = nf_hook_verdict(h.pf, h.hook, &init_net, skb, in, out);
  if (v != NF_ACCEPT && v != NF_DROP) __builtin_trap();
  if (h.pf == NFPROTO_BRIDGE && h.hook == NF_BR_PRE_ROUTING) {
    if (v != NF_ACCEPT || skb->len != n) __builtin_trap();
    if (memcmp(skb->data, pkt, n) != 0) {
      // Only the MSS value and the checksum may differ, and a sound
      // segment stays sound.
      const size_t ihl = size_t(pkt[0] & 15) * 4;
      size_t diffs = 0;
      for (size_t i = 0; i < n; i++)
        if (skb->data[i] != pkt[i] && i != ihl + 16 && i != ihl + 17) diffs++;
      if (diffs > 2 || before == 0) __builtin_trap();
      if (before == 1 && tcp_sound(skb->data, n) != 1) __builtin_trap();
      if (before == -1 && tcp_sound(skb->data, n) != -1) __builtin_trap();
    }
  }
  UNPOISON(skb->tail, room);
  kfree_skb(skb);
  return 0;
}
