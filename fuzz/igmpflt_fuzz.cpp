// Hostile packets from the host through the IGMP send filter and the echo
// responder, between the fragment boundaries.
//
// The first input byte picks one of four pipes (raw IP or Ethernet, white
// or black list, each listing 224.0.0.9 and 239.1.1.1); the rest is a list
// of records [op][len][len bytes]: op bit 0 clear sends the bytes as a
// packet from the host, set moves the clock by len * 100 ms (fragments
// expire). After each input the pipes are flushed, so held fragments are
// released and LeakSanitizer sees every packet. Buffers end exactly at the
// data. Properties held to: a drop names a reason that exists; an IGMP
// message that leaves towards the device lies within its packet, a v3
// report's records within the message, and a white list lets out v1 and
// v2 reports of listed groups only; an echo reply the responder made comes
// from an address the pipe answers for.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "fuzz/dpfuzz.h"
#include "ipv4/ipv4_ops.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

using dpfuzz::drop;

constexpr u32 kWan = 0xCB007102;
datapipe* pipes[4];
u32 encap;

u32 white;

bool listed(u32 g) { return g == 0xE0000009 || g == 0xEF010101; }

void snd_out(void*, sk_buff* s) {
  const u8* ip = s->data + encap;
  if (s->len >= encap + 20 && (ip[0] >> 4) == 4 && ip[9] == 2 && !(get_be16(ip + 6) & 0x1FFF)) {
    const u32 tot = get_be16(ip + 2);
    const u32 H = u32(ip[0] & 0x0F) * 4;
    if (H < 20 || tot > s->len - encap || tot < H + 8) __builtin_trap();
    const u8* m = ip + H;
    const u32 len = tot - H;
    if ((m[0] == 0x12 || m[0] == 0x16) && white && !listed(get_be32(m + 4))) __builtin_trap();
    if (m[0] == 0x22) {
      u32 off = 8;
      for (u32 r = 0; r < get_be16(m + 6); r++) {
        if (len - off < 8) __builtin_trap();
        off += 8 + 4u * get_be16(m + off + 2) + 4u * m[off + 1];
        if (off > len) __builtin_trap();
      }
    }
  }
  kfree_skb(s);
}

void rcv_out(void*, sk_buff* s) {
  const u8* ip = s->data + encap;
  const u32 H = s->len >= encap + 20 ? u32(ip[0] & 0x0F) * 4 : 0;
  if (H && s->len > encap + H && ip[9] == 1 && ip[H] == 0 &&
      (DP_PACKET_CB(s)->flags & DP_CB_REWRITTEN) && get_be32(ip + 12) != kWan && get_be32(ip + 12) != 0xCB007163)
    __builtin_trap();
  kfree_skb(s);
}

void setup() {
  if (ctimer_kernel_init() < 0) __builtin_trap();
  dpfuzz::env_init();
  for (int i = 0; i < 4; i++) {
    const u32 type = i & 1 ? DP_PKTTYPE_ETHER : DP_PKTTYPE_RAWIP;
    datapipe* dp = dp_create(type, 0, nullptr, snd_out, drop, nullptr, nullptr, rcv_out, drop, nullptr);
    if (!dp) __builtin_trap();
    for (const char* m : {"ipfraginput", "igmpflt", "pingresp", "ipfragoutput"})
      if (dp_add_module(dp, m)) __builtin_trap();
    if (dp_create_complete(dp)) __builtin_trap();
    dp_set_ipaddr(dp, be32{}, cpu_to_be32(kWan));
    dp_igmpflt_set_white(dp, i >> 1);
    dp_igmpflt_add_group(dp, cpu_to_be32(0xE0000009));
    dp_igmpflt_add_group(dp, cpu_to_be32(0xEF010101));
    dp_pingresp_add_ipaddr(dp, cpu_to_be32(0xCB007163));
    pipes[i] = dp;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 1 || size > 16384) return 0;
  datapipe* dp = pipes[data[0] & 3];
  encap = dp->encaplen;
  white = (data[0] >> 1) & 1;
  size_t i = 1;
  while (i + 3 <= size) {
    const u8 op = data[i];
    const size_t len = get_be16(data + i + 1);
    i += 3;
    const size_t n = len <= size - i ? len : size - i;
    if (op & 1) {
      platform::advance(u64(len & 0xFF) * 100);
    } else if (sk_buff* s = dpfuzz::frame(data + i, n)) {
      s->network_header = DP_HDR_UNSET;
      s->transport_header = DP_HDR_UNSET;
      dp_snd_packet(dp, s);
    }
    i += n;
  }
  for (datapipe* p : pipes) dp_flush(p);
  return 0;
}
