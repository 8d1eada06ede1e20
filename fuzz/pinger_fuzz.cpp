// Hostile ICMP from the device into the ping sender while requests wait.
//
// The first input byte picks the pipe (raw IP or Ethernet) and how the
// frame is aimed: bit 1 writes the pending request's identifier and
// sequence number into the echo header, bit 2 into a quoted echo request
// (both where the frame has room), bit 3 advances the clock past the first
// request's timeout first. Each input starts two requests (one to the
// frame's source address, one to the host the corpus quotes) and flushes
// the pipe at its end.
// Properties held to: every request gets exactly one result; only the two
// requests travel towards the device; LeakSanitizer sees every entry,
// waiter and packet.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "datapipe/datapipe.h"
#include "fuzz/dpfuzz.h"
#include "ipv4/ipv4_ops.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

using dpfuzz::drop;
using dpfuzz::out;

datapipe* pipes[2];
u32 encap;
u32 last_idseq;
int results;

void sent(void*, sk_buff* s) {
  if (s->len != encap + 68) __builtin_trap();
  last_idseq = get_be32(s->data + encap + 24);
  kfree_skb(s);
}

void result(void*, void*, void*, be32, const u8* mac, int r) {
  if (!mac || r < PINGER_TIMEOUT || r > PINGER_GOT_ERROR) __builtin_trap();
  results++;
}

void setup() {
  if (ctimer_kernel_init() < 0) __builtin_trap();
  dpfuzz::env_init();
  const u32 types[2] = {DP_PKTTYPE_RAWIP, DP_PKTTYPE_ETHER};
  for (int i = 0; i < 2; i++) {
    pipes[i] = dp_create(types[i], 0, nullptr, sent, drop, nullptr, nullptr, out, drop, nullptr);
    if (!pipes[i] || dp_add_module(pipes[i], "pinger") || dp_create_complete(pipes[i])) __builtin_trap();
    dp_set_ipaddr(pipes[i], be32{}, cpu_to_be32(0xCB007102));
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
  results = 0;
  sk_buff* s = dpfuzz::frame(data + 1, size - 1);
  be32 src = cpu_to_be32(0xCB007101);
  if (s && s->len >= encap + 20) memcpy(&src, s->data + encap + 12, 4);
  if (dp_snd_ping(dp, src, 1, result, nullptr, nullptr, nullptr) != 0) __builtin_trap();
  const u32 id = last_idseq;
  if (dp_snd_ping(dp, cpu_to_be32(0xCB007101), 2, result, nullptr, nullptr, nullptr) != 0) __builtin_trap();
  if (s) {
    const u32 E = encap;
    if (s->len >= E + 28 && (c & 2)) {
      const u32 H = u32(s->data[E] & 0x0F) * 4;
      if (s->len >= E + H + 8) put_be32(s->data + E + H + 4, id);
    }
    if (s->len >= E + 28 && (c & 4)) {
      const u32 q = E + u32(s->data[E] & 0x0F) * 4 + 8;
      if (s->len > q) {
        const u32 at = q + u32(s->data[q] & 0x0F) * 4 + 4;
        if (s->len >= at + 4) put_be32(s->data + at, id);
      }
    }
    if (c & 8) platform::advance(1000);
    s->network_header = DP_HDR_UNSET;
    s->transport_header = DP_HDR_UNSET;
    dp_rcv_packet(dp, s);
  }
  dp_flush(dp);
  if (results != 2) __builtin_trap();
  return 0;
}
