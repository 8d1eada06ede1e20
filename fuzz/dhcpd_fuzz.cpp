// Hostile UDP-67 payloads into an active DHCPv4 server whose leases live
// on from input to input (offered, acknowledged, declined, released,
// probed), then probe results and cleanup runs.
//
// The first input byte: bits 0-1 how far the clock moves after the message
// (not, past the probe's second, past a cleanup run, past the longest lease),
// bit 2 the message comes through a relay address, bit 3 the pool is set
// again (shifted by bits 4-6) before it. The rest is the UDP payload, in a
// frame that ends exactly at its last byte. Properties held to: every
// reply is a UDP datagram from port 67 within its frame; LeakSanitizer
// sees every request record, lease and packet.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "config/schemas/dhcpoptions.h"
#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "fuzz/dpfuzz.h"
#include "ipv4/ipv4_ops.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

datapipe* dp;
const u8 kMac[6] = {0x02, 0, 0, 0, 0, 0x01};

void sent(void*, sk_buff* s) {
  if (s->len < 14 + 28) __builtin_trap();
  const u8* ip = s->data + 14;
  if (ip[9] == 17 && (get_be16(ip + 20) != 67 || get_be16(ip + 24) > s->len - 14 - 20)) __builtin_trap();
  kfree_skb(s);
}

void setup() {
  if (ctimer_kernel_init() < 0) __builtin_trap();
  dpfuzz::env_init();
  config_varinit(DHCPOPTIONS_struct, nullptr);
  dp = dp_create(DP_PKTTYPE_ETHER, 0, nullptr, sent, dpfuzz::drop, nullptr, nullptr, dpfuzz::out, dpfuzz::drop,
                 nullptr);
  if (!dp || dp_add_module(dp, "pinger") || dp_add_module(dp, "dhcpd") || dp_create_complete(dp)) __builtin_trap();
  dp_set_macaddr(dp, kMac);
  dp_set_ipaddr(dp, be32{}, cpu_to_be32(0xC6336401));
  dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00));
  // Short leases: a few cleanup runs see them end.
  dp_dhcpd_set_times(dp, 30, 120);
  dp_dhcpd_set_range(dp, cpu_to_be32(0xC6336402), 8);
  dp_dhcpd_activate(dp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 1 || size > 2048) return 0;
  const u8 c = data[0];
  if (c & 8) dp_dhcpd_set_range(dp, cpu_to_be32(0xC6336402 + ((c >> 4) & 7)), 8);
  const u32 n = u32(size - 1);
  sk_buff* s = alloc_skb(14 + 28 + n, GFP_ATOMIC);
  u8* p = skb_put(s, 14 + 28 + n);
  memset(p, 0, 14 + 28);
  memcpy(p, kMac, 6);
  p[6] = 2;
  p[11] = 9;
  put_be16(p + 12, 0x0800);
  u8* ip = p + 14;
  ip[0] = 0x45;
  put_be16(ip + 2, u16(28 + n));
  ip[8] = 64;
  ip[9] = 17;
  put_be32(ip + 12, (c & 4) ? 0xC6336463 : 0);
  put_be32(ip + 16, (c & 4) ? 0xC6336401 : 0xFFFFFFFF);
  put_be16(ip + 20, 68);
  put_be16(ip + 22, 67);
  put_be16(ip + 24, u16(8 + n));
  memcpy(ip + 28, data + 1, n);
  dp_rcv_packet(dp, s);
  const u64 steps[4] = {0, 1000, 61000, 121000};
  if (steps[c & 3]) platform::advance(steps[c & 3]);
  return 0;
}
