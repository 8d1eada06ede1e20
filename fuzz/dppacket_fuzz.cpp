// Hostile packets at the datapipe's entries and through the packet parsers.
//
// The first input byte picks the device-end packet type; the rest is one
// frame, handed to a pipe of that type in both directions (the modules
// record what they see and pass it on), then read as an IPv4 packet by the
// DNS query check, as an IPv6 packet by the three extension-header walkers,
// and as text by both address parsers. Frames and copies are sized exactly,
// so any read past the data is caught by the sanitizers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "fuzz/dpfuzz.h"
#include "platform/slab.h"

namespace {

void pass_snd(dpmod* m, sk_buff* s) { dpmod_snd_packet(m, s); }
void pass_rcv(dpmod* m, sk_buff* s) { dpmod_rcv_packet(m, s); }
dp_module_struct pass4 = {.name = "fz4", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .snd_packet = pass_snd,
                          .rcv_packet = pass_rcv};
dp_module_struct pass6 = {.name = "fz6", .ctxsize = 0, .flags = DP_MODFLAG_IPV6, .snd_packet = pass_snd,
                          .rcv_packet = pass_rcv};

using dpfuzz::frame;
using dpfuzz::out;

void drop(void*, sk_buff* s, u32 reason) {
  if (reason != DP_DROP_NO_CHAIN) __builtin_trap();
  kfree_skb(s);
}

datapipe* pipes[4];

void setup() {
  dpfuzz::env_init();
  dpenv_register_module(&pass4);
  dpenv_register_module(&pass6);
  for (u32 t = 0; t < 4; ++t) {
    pipes[t] = dp_create(t, 0, nullptr, out, drop, nullptr, nullptr, out, drop, nullptr);
    if (!pipes[t] || dp_add_module(pipes[t], "fz4") || dp_add_module(pipes[t], "fz6")) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 1 || size > 4096) return 0;
  const u32 pkttype = data[0] & 3;
  const u8* body = data + 1;
  const size_t n = size - 1;

  if (sk_buff* s = frame(body, n)) dp_snd_packet(pipes[pkttype], s);
  if (sk_buff* s = frame(body, n)) dp_rcv_packet(pipes[pkttype], s);

  std::unique_ptr<u8[]> copy(new u8[n ? n : 1]);
  memcpy(copy.get(), body, n);
  packet_is_valid_dns_query_request(copy.get(), n);
  packet_is_valid_dns_query_reply(copy.get(), n);
  u8 nh = n > 6 ? copy[6] : 0;
  int off = ip6_skip_exthdr_raw(copy.get(), unsigned(n), 40, &nh);
  if (off >= 0 && off < 40) __builtin_trap();
  ip6_skip_exthdr_from_ipv6hdr(copy.get(), n, &nh);
  ip6_exthdr_order_is_valid_in_ipv6hdr(copy.get(), n);

  std::unique_ptr<char[]> text(new char[n + 1]);
  memcpy(text.get(), body, n);
  text[n] = 0;
  u8 a6[16];
  if (str2in6_addr(text.get(), a6) == 0) {
    // What parses prints, and the print parses to the same address (an
    // IPv4-mapped address prints as bare dotted text, which is no IPv6 text).
    const char* printed = ip6addr2str(a6);
    u8 again[16];
    if (strchr(printed, ':') && (str2in6_addr(printed, again) != 0 || memcmp(a6, again, 16) != 0))
      __builtin_trap();
  }
  be32 a4;
  str2ipaddr(text.get(), &a4);
  return 0;
}
