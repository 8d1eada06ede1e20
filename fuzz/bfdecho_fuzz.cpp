// Hostile packets against the BFD echo check in every state.
//
// Each input runs on a fresh pipe with both chains connected and the check
// enabled. The input is a list of records [op][len][len bytes]: op bits 0-2
// pick the action:
//   0 the bytes as a packet into the IPv4 receive slot, 1 into the IPv6 one;
//   2 the echo the pipe last sent, returned with the bytes overlaid from
//     offset body[0] and cut to body[1] bytes (when not 0), its addresses
//     kept equal;
//   3 the clock moves len * 100 ms;
//   4 a chain event: (op >> 3) picks connect or disconnect of either chain;
//   5 the bytes as one line of words into the control file;
//   6 the configuration: body[0] the version, body[1] the multiplier.
// Packets are sized exactly, so reads past the data are caught by the
// sanitizers; each input must leave no allocation behind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "fuzz/dpfuzz.h"
#include "ipv4/bfdecho.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

constexpr u8 kOwn6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u32 kOwn = 0xC6336401;

std::vector<u8> g_last;  // the last echo the pipe sent

void out(void*, sk_buff* s) {
  g_last.assign(s->data, s->data + s->len);
  kfree_skb(s);
}
void drop(void*, sk_buff* s, u32 reason) {
  if (reason == 0 || reason > DP_DROP_MAX) __builtin_trap();
  kfree_skb(s);
}

sk_buff* packet(const u8* data, size_t size) {
  sk_buff* s = alloc_skb(unsigned(size), GFP_ATOMIC);
  if (!s) return nullptr;
  memcpy(skb_put(s, unsigned(size)), data, size);
  return s;
}

void deliver(datapipe* dp, const u8* data, size_t n, bool v6) {
  if (sk_buff* s = packet(data, n)) {
    dpmod* m = dp_module_get(dp, v6 ? "bfdecho6" : "bfdecho4");
    m->desc->rcv_packet(m, s);
  }
}

void control(datapipe* dp, const u8* body, size_t n) {
  dpfuzz::control_words(body, n, 4, bfdecho_procfs_control, dp_module_get(dp, "bfdecho4"));
}

int show(void*, const char*, ...) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    if (ctimer_kernel_init() < 0) __builtin_trap();
    dpstandalone::start(dpstandalone::quiet);
    return true;
  }();
  (void)ready;
  if (size > 4096) return 0;
  const size_t live = platform::alloc_live_count();
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, out, drop, nullptr, nullptr, out, drop, nullptr);
  if (!dp || dp_add_module(dp, "bfdecho4") || dp_add_module(dp, "bfdecho6") || dp_create_complete(dp))
    __builtin_trap();
  dp_set_ipaddr(dp, cpu_to_be32(kOwn), cpu_to_be32(kOwn));
  dp_set_ipv6_gua(dp, kOwn6, nullptr);
  dpmodchain_connected(&dp->ipv4chain);
  dpmodchain_connected(&dp->ipv6chain);
  bfdechocfg c{1, 0, 2, 1};
  dp_bfdecho_set_config(dp, &c);
  platform::advance(1100);
  dpfuzz::for_each_record(data, size, [&](u8 op, u8 len, const u8* body, size_t n) {
    switch (op & 7) {
      case 0:
      case 1:
        deliver(dp, body, n, (op & 7) == 1);
        break;
      case 2: {
        std::vector<u8> a = g_last;
        if (a.empty()) break;
        if (n >= 1) {
          for (size_t k = 2, at = body[0]; k < n && at < a.size(); k++, at++) a[at] = body[k];
          if (n >= 2 && body[1]) a.resize(body[1] < a.size() ? body[1] : a.size());
        }
        deliver(dp, a.data(), a.size(), !a.empty() && (a[0] >> 4) == 6);
        break;
      }
      case 3:
        platform::advance(u64(len) * 100);
        break;
      case 4:
        switch ((op >> 3) & 3) {
          case 0: dpmodchain_connected(&dp->ipv4chain); break;
          case 1: dpmodchain_disconnected(&dp->ipv4chain); break;
          case 2: dpmodchain_connected(&dp->ipv6chain); break;
          default: dpmodchain_disconnected(&dp->ipv6chain); break;
        }
        break;
      case 5:
        control(dp, body, n);
        break;
      default: {
        bfdechocfg cfg{1, u8(n > 0 ? body[0] : 0), u8(n > 1 ? body[1] : 0), s32(n > 2 ? body[2] % 8 : 1)};
        dp_bfdecho_set_config(dp, &cfg);
        break;
      }
    }
    });
  bfdecho_procfs_show_status(dp_module_get(dp, "bfdecho4"), show, nullptr);
  dp_destroy(dp);
  platform::advance(100);
  if (platform::alloc_live_count() != live) __builtin_trap();
  return 0;
}
