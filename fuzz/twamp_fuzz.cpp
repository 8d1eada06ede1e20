// Hostile packets from the device through both TWAMP-Light reflectors.
//
// The first input byte picks the pipe (raw IP or Ethernet) and the
// settings: the port (862, 0, or 5000) and the TTL bound (0, 1, 64, 255),
// always enabled; the rest is one frame into the receive path. The buffer
// ends exactly at the frame. Properties held to: only reflections travel
// towards the device, each with TTL or hop limit 255, a UDP length of at
// least 49 within its packet and a good UDP checksum; a drop names a
// reason that exists; LeakSanitizer sees every packet.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "fuzz/dpfuzz.h"
#include "ipv4/ipv4_ops.h"

namespace {

using dpfuzz::drop;
using dpfuzz::out;

datapipe* pipes[2];
u32 encap;

u16 fold(u32 sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return u16(sum);
}
u32 sum16(const u8* p, size_t n) {
  u32 s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += get_be16(p + i);
  if (n & 1) s += u32(p[n - 1]) << 8;
  return s;
}

void reflected(void*, sk_buff* s) {
  if (s->len < encap + 20) __builtin_trap();
  const u8* ip = s->data + encap;
  const bool v6 = (ip[0] >> 4) == 6;
  const u32 H = v6 ? 40 : u32(ip[0] & 0x0F) * 4;
  if (s->len < encap + H + 8 || ip[v6 ? 7 : 8] != 255) __builtin_trap();
  const u8* uh = ip + H;
  const u32 ulen = get_be16(uh + 4);
  if (ulen < 49 || ulen > s->len - encap - H) __builtin_trap();
  const u32 pseudo = sum16(ip + (v6 ? 8 : 12), v6 ? 32 : 8) + 17 + ulen;
  if (fold(pseudo + sum16(uh, ulen)) != 0xFFFF) __builtin_trap();
  kfree_skb(s);
}

void setup() {
  dpfuzz::env_init();
  const u32 types[2] = {DP_PKTTYPE_RAWIP, DP_PKTTYPE_ETHER};
  for (int i = 0; i < 2; i++) {
    pipes[i] = dp_create(types[i], 0, nullptr, reflected, drop, nullptr, nullptr, out, drop, nullptr);
    if (!pipes[i]) __builtin_trap();
    for (const char* m : {"twamp", "ip6_twamp"})
      if (dp_add_module(pipes[i], m)) __builtin_trap();
    if (dp_create_complete(pipes[i])) __builtin_trap();
    dp_set_ipaddr(pipes[i], be32{}, cpu_to_be32(0xCB007102));
    dp_set_netmask(pipes[i], cpu_to_be32(0xFFFFFF00));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 1 || size > 4096) return 0;
  const u8 c = data[0];
  datapipe* dp = pipes[c & 1];
  encap = dp->encaplen;
  const u16 ports[4] = {862, 0, 5000, 862};
  const u8 ttls[4] = {0, 1, 64, 255};
  dp_twamp_configure(dp, 1, ports[(c >> 1) & 3], ttls[(c >> 3) & 3]);
  if (sk_buff* s = dpfuzz::frame(data + 1, size - 1)) {
    s->network_header = DP_HDR_UNSET;
    s->transport_header = DP_HDR_UNSET;
    dp_rcv_packet(dp, s);
  }
  return 0;
}
