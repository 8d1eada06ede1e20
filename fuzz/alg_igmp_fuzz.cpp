// Hostile IGMP messages through the NAT's IGMP gateway, from the LAN
// (reports, leaves, IGMPv3 records) and from the WAN (queries), one after
// another on one table.
//
// The input is a series of records [op][len][len bytes]: bit 0 of op takes
// the receive direction; bit 1 puts 4 bytes of IP options before the
// message. Each message lies in a packet that ends exactly at its IP total
// length, so any read past the message is a read past the buffer.
//
// No message may change the packet, or leave the PPP activity mark on one
// from the WAN; the table never holds more groups or sources than its
// limits; the flush afterwards leaves no group, entry or mapping.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/natfuzz.h"
#include "nat/ipmasq.h"
#include "nat/ipmasq_snd.h"
#include "nat/masqapp_igmp.h"
#include "support/ctimer.h"

namespace {

constexpr u32 kHost = 0xC0A8B214, kRouter = 0x0A00008A, kMasq = 0xC6336401;

datapipe* dp;
dpmod* mod;
u8 g_pkt[2048];

be32 ip(u32 v) { return cpu_to_be32(v); }

void setup() {
  dp = natfuzz::masq_pipe(ip(kMasq), dpfuzz::out, &mod);
}

void check_limits(ipmasq_state* st) {
  SpinLockBh l(&mod->lock);
  u32 groups = 0;
  for (const ipmasq_mcgroup* head : st->mcgroups)
    for (const ipmasq_mcgroup* g = head; g; g = g->next) {
      groups++;
      u32 n = 0;
      for (const ipmasq_mcsource* s = g->sources; s; s = s->next) n++;
      if (n > IPMASQ_MC_MAX_SOURCES) __builtin_trap();
    }
  if (groups != st->mcgroup_count || groups > IPMASQ_MC_MAX_GROUPS) __builtin_trap();
}

void one(ipmasqentry* e, u8 op, const u8* msg, size_t n) {
  const bool from_wan = op & 1;
  const u32 ihl = (op & 2) ? 24 : 20;
  const u32 tot = ihl + u32(n);
  natfuzz::ipv4_header(g_pkt, ihl, tot, 1, 2, from_wan ? kRouter : kHost, from_wan ? 0xE0000001 : 0xE0000016);
  if (ihl == 24) put_be32(g_pkt + 20, 0x94040000);  // router alert
  memcpy(g_pkt + ihl, msg, n);
  sk_buff* s = dpfuzz::frame(g_pkt, tot);
  if (!s) return;
  skb_reset_network_header(s);
  DP_PACKET_CB(s)->flags = DP_CB_PPP_ACTIVITY;
  if ((from_wan ? masqapp_igmp_demasq : masqapp_igmp_masq)(&masqapp_igmp_struct, e, &s) != 0 || !s) __builtin_trap();
  if (s->len != tot || memcmp(s->data, g_pkt, tot) != 0) __builtin_trap();
  if (from_wan == bool(DP_PACKET_CB(s)->flags & DP_CB_PPP_ACTIVITY)) __builtin_trap();
  kfree_skb(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size > 16384) return 0;
  ipmasqentry* e = ipmasq_new(mod, 2, ip(kHost), 0, ip(kRouter), 0, ip(kMasq), 0, 0, nullptr);
  if (!e) __builtin_trap();
  ipmasq_state* st = ipmasq_state_of(dp);
  dpfuzz::for_each_record(data, size, [&](u8 op, u8, const u8* body, size_t n) { one(e, op, body, n); });
  check_limits(st);
  ipmasq_put(e);
  dp_flush(dp);
  ipmasq_grave_drain(st);
  if (st->mcgroup_count || atomic_read(&st->entries) || atomic_read(&st->mappings)) __builtin_trap();
  return 0;
}
