// Hostile frames and packets through etherarp.
//
// The input is a list of records [op][len][len bytes]: op bits 0-1 pick
// the action (0 a frame into the receive slot, 1 a packet into the send
// slot, 2 the clock moves len*100 ms, 3 the pipe connects and its routers
// are made), bit 2 marks a sent packet for the gateway. Sequences reach
// entries in every state with packets waiting. After each input the table is
// flushed: its count must be 0. Frames are sized exactly, so reads past the
// data are caught by the sanitizers; leaks by LeakSanitizer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "fuzz/dpfuzz.h"
#include "ipv4/etherarp.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

void out(void*, sk_buff* s) { kfree_skb(s); }
void drop(void*, sk_buff* s, u32) { kfree_skb(s); }

datapipe* dp;
dpmod* mod;

void setup() {
  if (ctimer_kernel_init() < 0) __builtin_trap();
  dpstandalone::start(dpstandalone::quiet);
  dp = dp_create(DP_PKTTYPE_ETHER, 0, nullptr, out, drop, nullptr, nullptr, out, drop, nullptr);
  if (!dp || dp_add_module(dp, "etherarp") || dp_create_complete(dp)) __builtin_trap();
  mod = dp_module_get(dp, "etherarp");
  const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  dp_set_macaddr(dp, mac);
  dp_set_snd_ipaddr(dp, cpu_to_be32(0xC0000202));
  dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00));
  dp_set_gateway(dp, cpu_to_be32(0xC0000201));
  dp_add_route(dp, cpu_to_be32(0x0A000000), 8, cpu_to_be32(0xC0000205), 0);
}

sk_buff* frame(const u8* data, size_t size) {
  sk_buff* s = alloc_skb(unsigned(size), GFP_ATOMIC);
  if (!s) return nullptr;
  memcpy(skb_put(s, unsigned(size)), data, size);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size > 8192) return 0;
  dpfuzz::for_each_record(data, size, [&](u8 op, u8 len, const u8* body, size_t n) {
    switch (op & 3) {
      case 0:
        if (sk_buff* s = frame(body, n)) mod->desc->rcv_packet(mod, s);
        break;
      case 1:
        if (sk_buff* s = frame(body, n)) {
          DP_PACKET_CB(s)->flags = (op & 4) ? 0x10 : 0;
          mod->desc->snd_packet(mod, s);
        }
        break;
      case 2:
        platform::advance(u64(len) * 100);
        break;
      default:
        dp_call_notifier(dp, DP_EVENT_IPV4 | DP_EVENT_CONNECTED);
        break;
    }
    });
  dp_flush(dp);
  if (etherarp_ctx_of(dp)->count != 0) __builtin_trap();
  // The flushed entries wait a grace period in the table's grave; none
  // runs here, so the loop frees them now and the next input starts clean.
  platform::run_pending();
  return 0;
}
