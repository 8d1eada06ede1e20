// The "guestflt" device's records from hostile callers: calls of the five
// commands (or any other number of type 'A') with records anywhere in a
// user arena with holes, cut short at a segment's end; then the home-net
// checks on a packet taken from the arena.
//
// Input: the calls' head of fuzz/arena_fuzz.h (6 bytes per call: p[0] bit
// 7 a raw command number from the word's high half and p[1]; else p[1] % 5
// picks a command; bit 6 passes the word as the value itself), then the
// arena. Properties held to: a command answers 0, -EFAULT or -ENOTTY (the
// process's view of -515); with the mode off both lists are empty; no
// network is listed twice; every IPv4 entry's broadcast is its address
// OR NOT its mask; /proc shows the mode the calls left.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/arena_fuzz.h"
#include "lan/guestflt.h"
#include "platform/chardev.h"
#include "platform/procfs.h"
#include "platform/skbuff.h"
#include "support/kmod_procfs.h"

namespace {

constexpr u32 kCmds[5] = {GUESTFLT_IOC_MODE, GUESTFLT_IOC_MARK, GUESTFLT_IOC_NET4, GUESTFLT_IOC_NET6,
                          GUESTFLT_IOC_SWEEP};

void check_lists() {
  SpinLockBh g(&glob_spinlock);
  if (!guestflt.guests_on_homenet_bridge_mode && (guestflt.nets4 || guestflt.nets6)) __builtin_trap();
  for (const guestflt_net4* a = guestflt.nets4; a; a = a->next) {
    if (a->bcast != cpu_to_be32(be32_to_cpu(a->addr) | ~be32_to_cpu(a->mask))) __builtin_trap();
    for (const guestflt_net4* b = a->next; b; b = b->next)
      if (a->addr == b->addr && a->mask == b->mask) __builtin_trap();
  }
  for (const guestflt_net6* a = guestflt.nets6; a; a = a->next)
    for (const guestflt_net6* b = a->next; b; b = b->next)
      if (!memcmp(a->prefix, b->prefix, 16) && a->len == b->len) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    if (kmod_procfs_init("knolt") < 0 || guestflt_init(nullptr, nullptr) < 0) __builtin_trap();
    return true;
  }();
  (void)ready;
  fuzzarena::Calls in;
  if (!fuzzarena::split(data, size, 8, &in)) return 0;
  platform::UserSpace& us = *in.arena.us;
  platform::devfile* f = nullptr;
  if (platform::dev_open("guestflt", 0, O_RDWR, &f, &us) != 0) __builtin_trap();
  for (unsigned c = 0; c < in.n; c++) {
    const uint8_t* p = in.bytes + 6 * c;
    const u32 word = get_be32(p + 2);
    const u32 cmd = (p[0] & 0x80) ? (word & 0xffff0000u) | (u32('A') << 8) | p[1] : kCmds[p[1] % 5];
    const u32 arg = (p[0] & 0x40) ? word : in.arena.addr(word & 0xffff);
    const long r = platform::dev_ioctl(f, cmd, arg);
    if (r != 0 && r != -EFAULT && r != -ENOTTY) __builtin_trap();
  }
  check_lists();
  std::string mode;
  if (platform::procfs_read("knolt/guestflt/mode", &mode) != 0) __builtin_trap();
  if (mode != std::string("guests_on_homenet_bridge_mode: ") + char('0' + guestflt.guests_on_homenet_bridge_mode) + "\n")
    __builtin_trap();
  std::string nets;
  if (platform::procfs_read("knolt/guestflt/homenet_nets", &nets) != 0) __builtin_trap();
  // A packet from the arena's first bytes, both families, both directions.
  u8 pkt[64] = {};
  for (u32 i = 0; i < sizeof pkt; i++) us.peek(uptr{fuzzarena::kSegA + i}, &pkt[i], 1);
  for (u16 proto : {u16(ETH_P_IP), u16(ETH_P_IPV6)}) {
    sk_buff* skb = alloc_skb(sizeof pkt, GFP_ATOMIC);
    if (!skb) continue;
    memcpy(skb_put(skb, sizeof pkt), pkt, sizeof pkt);
    skb->protocol = cpu_to_be16(proto);
    const int a = allowed_guest_to_homenet_packet_in_guests_on_homenet_bridge_mode(skb);
    const int b = allowed_homenet_to_guest_packet_in_guests_on_homenet_bridge_mode(skb);
    if ((a != 0 && a != 1) || (b != 0 && b != 1)) __builtin_trap();
    kfree_skb(skb);
  }
  // The next input starts with the mode off and nothing listed.
  if (platform::dev_ioctl(f, GUESTFLT_IOC_MODE, 0) != 0) __builtin_trap();
  platform::dev_close(f);
  return 0;
}
