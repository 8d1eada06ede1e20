// Hostile packets through the validity checks, TCP MSS clamping and the
// IPv6 extension-header walkers.
//
// The first input byte picks the pipe (raw IP or Ethernet), the MSS and
// the strict flag; the rest is one frame. Each frame goes through the
// check modules in both directions, through both clamping functions with
// and without the strict test, and its bytes through the raw checks and
// the walkers. Buffers end exactly at the frame's end, so any read past the
// data is caught by the sanitizers. Properties held to: a check never
// passes a packet whose claimed IP length exceeds the frame; a clamp leaves
// a non-SYN untouched and never announces more than the MSS it was given
// (a change without an MSS option is the EOL tail turned into NOPs).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipcheck.h"
#include "datapipe/skbsupport.h"
#include "fuzz/dpfuzz.h"
#include "platform/slab.h"

namespace {

using dpfuzz::drop;
using dpfuzz::out;

datapipe* pipes[2];  // raw IP, Ethernet

void setup() {
  dpfuzz::env_init();
  const u32 types[2] = {DP_PKTTYPE_RAWIP, DP_PKTTYPE_ETHER};
  for (int i = 0; i < 2; ++i) {
    pipes[i] = dp_create(types[i], 0, nullptr, out, drop, nullptr, nullptr, out, drop, nullptr);
    if (!pipes[i]) __builtin_trap();
    for (const char* m : {"ipcheckinput", "ipcheckoutput", "ip6_checkinput", "ip6_checkoutput"})
      if (dp_add_module(pipes[i], m)) __builtin_trap();
  }
}

sk_buff* frame(const u8* data, size_t size) {
  sk_buff* s = dpfuzz::frame(data, size);
  if (!s) return nullptr;
  s->network_header = DP_HDR_UNSET;
  s->transport_header = DP_HDR_UNSET;
  return s;
}

// The MSS option value of a TCP header, or -1.
int mss_of(const u8* th, u32 avail) {
  if (avail < 20) return -1;
  const u32 doff = u32(th[12] >> 4) * 4;
  if (doff < 20 || doff > avail) return -1;
  for (u32 i = 20; i < doff;) {
    if (th[i] <= 1) {
      i++;
      continue;
    }
    if (i + 1 >= doff || th[i + 1] < 2) return -1;
    if (th[i] == 2 && th[i + 1] == 4 && i + 4 <= doff) return get_be16(th + i + 2);
    i += th[i + 1];
  }
  return -1;
}

void clamp(dpmod* mod, const u8* body, size_t n, u16 mss, int check, bool v6) {
  sk_buff* s = frame(body, n);
  if (!s) return;
  const u32 E = mod->encaplen;
  s = v6 ? dpmod_patchmss_ipv6(mod, s, mss, check) : dpmod_patchmss(mod, s, mss, check);
  if (!s) return;
  const bool changed = s->len != n || memcmp(s->data, body, n) != 0;
  if (changed) {
    if (s->len < E + 20) __builtin_trap();
    const u8* ip = s->data + E;
    const u32 t = v6 ? 40 : u32(ip[0] & 15) * 4;
    if (s->len < E + t + 20) __builtin_trap();
    const u8* th = ip + t;
    if ((th[13] & 0x2F) != 0x02) __builtin_trap();  // only plain SYNs change
    const int m = mss_of(th, s->len - E - t);
    if (m > mss) __builtin_trap();
  }
  kfree_skb(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 3 || size > 4096) return 0;
  const int which = data[0] & 1;
  const int check = (data[0] >> 1) & 1;
  const u16 mss = u16(536 + data[1] * 4);
  const u8* body = data + 2;
  const size_t n = size - 2;
  datapipe* dp = pipes[which];

  if (sk_buff* s = frame(body, n)) dp_snd_packet(dp, s);
  if (sk_buff* s = frame(body, n)) dp_rcv_packet(dp, s);

  clamp(dp->ipv4chain.head, body, n, mss, check, false);
  clamp(dp->ipv6chain.head, body, n, mss, check, true);

  std::unique_ptr<u8[]> copy(new u8[n]);
  memcpy(copy.get(), body, n);
  const u32 E = dp->encaplen;
  ipcheck_result r{};
  if (ipcheck_ipv4(copy.get(), u32(n), E, &r) == 0) {
    if (r.keeplen > n || r.transport > r.keeplen) __builtin_trap();
  }
  if (ipcheck_ipv6(copy.get(), u32(n), E, &r) == 0) {
    if (r.keeplen > n || r.transport > r.keeplen) __builtin_trap();
  }
  if (n >= 20 && u32(copy[12] >> 4) * 4 <= n) check_tcpoptions(copy.get());

  u8 nh = n > 6 ? copy[6] : 0;
  const int off = ip6_skip_exthdr_raw(copy.get(), unsigned(n), 40, &nh);
  if (off >= 0 && off < 40) __builtin_trap();
  ip6_skip_exthdr_from_ipv6hdr(copy.get(), n, &nh);
  ip6_exthdr_order_is_valid_in_ipv6hdr(copy.get(), n);
  return 0;
}
