// Scripted hostile traffic through a whole pipe: the fragment boundaries
// of both families (reassembly, passing sets on, cutting at small MTUs, the
// turn-around of packets to the pipe's own addresses), and a module between
// them that answers fragment queries and treats packets as the script says
// (pass, reject, ICMP errors in either direction, fragmentation needed).
//
// Input: a first byte of settings (packet type, security level, MTU), then
// steps of {op, length (2 bytes), frame}. A frame enters at the device end
// or at the host end; other ops change what the module answers, advance
// the clock or flush the pipe. After every input a flush and the fragment
// time's expiry must leave no fragment queued, no record and no memory
// counted, and every packet handed out must be freed once (ASan).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "datapipe/ipfrag.h"
#include "fuzz/dpfuzz.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

using dpfuzz::drop;
using dpfuzz::frame;
using dpfuzz::out;

void filtered(void*, sk_buff*) {}

// What the module in the middle does, set by the script.
struct Script {
  int answer = IPFRAG_PASS;  // fragment query answer
  u8 packet_op = 0;          // what a whole packet gets
} script;

void treat(dpmod* m, sk_buff* s, bool snd) {
  switch (script.packet_op % 8) {
    case 1:
      return snd ? dpmod_snd_packet_reject(m, s) : dpmod_rcv_packet_reject(m, s);
    case 2:
      return snd ? dpmod_snd_packet_noroute(m, s) : dpmod_rcv_packet_reject(m, s);
    case 3:
      if (m->chainkind == DP_CHAIN_IPV6) return snd ? dpmod_rcv_icmpv6(m, s, 1, 3, 0) : dpmod_snd_icmpv6(m, s, 1, 4, 0);
      return snd ? dpmod_rcv_icmp(m, s, 3, 1, 0) : dpmod_snd_icmp(m, s, 3, 3, 0);
    case 4:
      return snd ? dpmod_rcv_frag_needed(m, s, 576) : dpmod_snd_frag_needed(m, s, 1280);
    case 5:
      return snd ? dpmod_snd_fragtime_exceeded(m, s) : dpmod_rcv_fragtime_exceeded(m, s);
    default:
      return snd ? dpmod_snd_packet(m, s) : dpmod_rcv_packet(m, s);
  }
}
void q_snd(dpmod* m, sk_buff* s) { treat(m, s, true); }
void q_rcv(dpmod* m, sk_buff* s) { treat(m, s, false); }
void q_snd_frag(dpmod* m, sk_buff* s, ipfragid* f) { dpmod_snd_frag(m, s, f); }
void q_rcv_frag(dpmod* m, sk_buff* s, ipfragid* f) { dpmod_rcv_frag(m, s, f); }
int q_query(dpmod*, sk_buff*, ipfragid*) { return script.answer; }

dp_module_struct q4 = {.name = "fzq4", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .snd_packet = q_snd,
                       .snd_frag = q_snd_frag, .snd_fragquery = q_query, .rcv_packet = q_rcv,
                       .rcv_frag = q_rcv_frag, .rcv_fragquery = q_query};
dp_module_struct q6 = {.name = "fzq6", .ctxsize = 0, .flags = DP_MODFLAG_IPV6, .snd_packet = q_snd,
                       .snd_frag = q_snd_frag, .snd_fragquery = q_query, .rcv_packet = q_rcv,
                       .rcv_frag = q_rcv_frag, .rcv_fragquery = q_query};

void setup() {
  if (ctimer_kernel_init() < 0) __builtin_trap();
  dpfuzz::env_init();
  dpenv_register_module(&q4);
  dpenv_register_module(&q6);
}

constexpr u16 kMtus[8] = {68, 120, 296, 576, 1280, 1400, 1492, 1500};
const u8 kGua[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kLl[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

datapipe* make_pipe(u8 settings) {
  static const u32 kTypes[3] = {DP_PKTTYPE_RAWIP, DP_PKTTYPE_ETHER, DP_PKTTYPE_PPPOE};
  datapipe* dp = dp_create(kTypes[(settings & 3) % 3], (settings >> 2) & 3, nullptr, out, drop, filtered, nullptr,
                           out, drop, filtered);
  if (!dp) __builtin_trap();
  for (const char* m : {"ipfraginput", "ip6_fraginput", "fzq4", "fzq6", "ipfragoutput", "ip6_fragoutput"})
    if (dp_add_module(dp, m) < 0) __builtin_trap();
  if (dp_create_complete(dp) < 0) __builtin_trap();
  const u16 mtu = kMtus[(settings >> 4) & 7];
  dp_set_mtu(dp, mtu, mtu);
  dp_set_snd_ipaddr(dp, cpu_to_be32(0xC0000201));  // 192.0.2.1: sent to it, it turns around
  dp_set_rcv_ipaddr(dp, cpu_to_be32(0xC0A8B201));
  dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00u));
  if (settings & 0x80) {
    dp_set_ipv6_gua(dp, kGua, nullptr);
    dp_set_ipv6_linklocal(dp, kLl, nullptr);
  }
  return dp;
}

// The IPv6 boundaries collect a packet as a fragment when its L4 byte says
// 44, as the validity checks leave it; without them in this pipe the byte
// is set here for frames whose fixed header names a fragment header.
void mark_ipv6_fragment(datapipe* dp, sk_buff* s) {
  const u32 e = dp->encaplen;
  if (s->len >= e + 48 && (s->data[e] >> 4) == 6 && s->data[e + 6] == 44) {
    DP_PACKET_CB(s)->l4proto = 44;
    skb_set_network_header(s, int(e));
    skb_set_transport_header(s, int(e + 40));
  }
}

void rcv_v6_marked(datapipe* dp, sk_buff* s) {
  // Entry resets the control block: the IPv6 fragment goes straight to the
  // input boundary, as the check module would hand it on.
  mark_ipv6_fragment(dp, s);
  if (DP_PACKET_CB(s)->l4proto == 44) {
    dpmod* in = dp_module_get(dp, "ip6_fraginput");
    in->rcv_packet(in, s);
  } else {
    dp_rcv_packet(dp, s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 1 || size > 16384) return 0;
  script = Script{};
  datapipe* dp = make_pipe(data[0]);
  size_t i = 1;
  while (i + 3 <= size) {
    const u8 op = data[i];
    size_t n = size_t(data[i + 1]) << 8 | data[i + 2];
    i += 3;
    if (n > size - i) n = size - i;
    const u8* body = data + i;
    i += n;
    switch (op % 8) {
      case 0:
        if (sk_buff* s = frame(body, n)) dp_rcv_packet(dp, s);
        break;
      case 1:
        if (sk_buff* s = frame(body, n)) dp_snd_packet(dp, s);
        break;
      case 2:
        if (sk_buff* s = frame(body, n)) rcv_v6_marked(dp, s);
        break;
      case 3:
        script.answer = n ? body[0] % 7 : IPFRAG_PASS;
        script.packet_op = n > 1 ? body[1] : 0;
        break;
      case 4:
        platform::advance(n ? body[0] * 250u : 1000u);
        break;
      case 5:
        dp_flush(dp);
        break;
      case 6:
        if (n >= 2) dp_set_ipfrag_packetlimit(dp, body[0], body[1]);
        break;
      default:
        if (n >= 1) dp_set_ipfrag_time(dp, body[0] % 40);
        break;
    }
  }
  // Nothing may outlive a flush and the records' time (at most 61 s: the
  // clock moves a second at a time until nothing is left, which after most
  // flushes is at once).
  dp_flush(dp);
  ipfrag_state* st = &dp->frag;
  auto left = [st] {
    return atomic_read(&st->on_list) || atomic_read(&st->on_free) || atomic_read(&st->pkt_current) ||
           atomic_read(&st->mem_current) || st->list_head || st->free_head;
  };
  for (int s = 0; s < 61 && left(); s++) platform::advance(1000);
  if (left()) __builtin_trap();
  // The pipe is made anew per input: the first byte picks its packet type
  // and security level, which a pipe has from its creation on.
  dp_destroy(dp);
  return 0;
}
