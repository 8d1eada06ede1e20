// Hostile packets into the NAT's send and receive slots, in each NAT mode,
// over a table seeded with entries of every kind the slots look up.
//
// The first input byte picks the pipe (masquerading, transparent, stateful
// inspection, masquerading with a port-set restricted address) and what
// is done: bit 3 takes the receive direction (the packet comes from the
// device end) in place of the send direction; bit 2 hands the rest to
// that direction's later-fragment slot and fragment query with a fragment
// record built from its first eight bytes. After the packet the pipe is
// flushed, which must leave no entry and no mapping, and seeded again:
// every input meets the same table. Seeded entries with fixed masquerading ports (61000 up) are what
// replies and ICMP errors from outside are addressed to; beside them a
// listen entry (TCP 8080), an entry with an open remote port (UDP 4500)
// and an ESP-in record (203.0.113.7, SPI 0x01020304). The masquerading
// pipe also has a PCP client towards 203.0.113.7 (its answers and the
// errors about its requests) and marks 10.10.10.10 a bad source; the
// stateful inspection pipe has a VPN association with the virtual address
// 10.8.0.5. Frames are sized exactly, so any read past the data is caught
// by the sanitizers.
#include <cstddef>
#include <cstdint>

#include "datapipe/ipfrag.h"
#include "fuzz/dpfuzz.h"
#include "nat/ipmasq.h"
#include "nat/ipmasq_espin.h"
#include "nat/ipmasq_rcv.h"
#include "nat/ipmasq_snd.h"
#include "nat/libpcp.h"
#include "platform/time.h"
#include "support/ctimer.h"
#include "vpn/ipsecassoc.h"

namespace {

using dpfuzz::frame;
using dpfuzz::out;

constexpr int kPipes = 4;
datapipe* pipes[kPipes];
ipsecassoc vpn_assoc = [] {
  ipsecassoc a{};
  a.tunnel_kind = 1;
  a.local_inner4 = cpu_to_be32(0x0A080005);
  return a;
}();

be32 ip(u32 v) { return cpu_to_be32(v); }

void seed(datapipe* dp) {
  dpmod* mod = dp_module_get(dp, "ipmasq");
  const be32 host = ip(0xC0A8B214), remote = ip(0xCB007107), masq = ip(0xC6336401);
  struct Seed {
    u8 proto;
    u16 iport, rport, mport;
    u32 flags;
  } seeds[] = {
      {17, 4000, 53, 0, 0},
      {6, 4001, 80, 0, 0},
      {6, 0, 21, 0, IPMASQ_F_INTPORT_OPEN | IPMASQ_F_MASQPORT_FOLLOWS},
      {47, 0, 0x1234, 0, 0},
      {132, 4002, 9000, 60002, IPMASQ_F_FIXED_MASQPORT},
      {33, 4003, 9001, 0, 0},
      {136, 4004, 9002, 0, 0},
      {50, 0, 0, 0, 0},
      {17, 4010, 53, 61000, IPMASQ_F_FIXED_MASQPORT},
      {6, 4011, 80, 61001, IPMASQ_F_FIXED_MASQPORT},
      {136, 4012, 9012, 61002, IPMASQ_F_FIXED_MASQPORT},
      {33, 4013, 9013, 61003, IPMASQ_F_FIXED_MASQPORT},
      {1, 0x0300, 8, 61004, IPMASQ_F_FIXED_MASQPORT},
      {47, 0, 0x4321, 61005, IPMASQ_F_FIXED_MASQPORT},
  };
  for (const Seed& s : seeds)
    if (ipmasqentry* e = ipmasq_new(mod, s.proto, host, s.iport, remote, s.rport, masq, s.mport, s.flags, nullptr)) {
      ipmasq_set_expire(e, 60);
      ipmasq_put(e);
    }
  if (ipmasqentry* e = ipmasq_new_simple(mod, 6, host, 5000, remote, 443, nullptr)) {
    ipmasq_set_expire(e, 60);
    ipmasq_put(e);
  }
  const struct {
    u8 proto;
    u16 port;
    u32 flags;
  } open[] = {
      {6, 8080, IPMASQ_F_LISTEN | IPMASQ_F_RADDR_OPEN | IPMASQ_F_RPORT_OPEN | IPMASQ_F_INBOUND},
      {17, 4500, IPMASQ_F_RPORT_OPEN},
  };
  for (const auto& o : open)
    if (ipmasqentry* e = ipmasq_new(mod, o.proto, host, o.port, (o.flags & IPMASQ_F_RADDR_OPEN) ? be32{} : remote, 0,
                                    masq, o.port, o.flags | IPMASQ_F_FIXED_MASQPORT, nullptr)) {
      ipmasq_set_expire(e, 60);
      ipmasq_put(e);
    }
}

int badguy(datapipe*, void*, be32 a) { return be32_to_cpu(a) == 0x0A0A0A0Au; }

void drop(void*, sk_buff* s, u32 reason) {
  if (reason == 0 || reason > DP_DROP_MAX) __builtin_trap();
  kfree_skb(s);
}

void setup() {
  dpfuzz::env_init();
  if (ctimer_kernel_init() < 0 || libpcp_internal_init() < 0) __builtin_trap();
  for (int i = 0; i < kPipes; i++) {
    datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, out, drop, nullptr, nullptr, out, drop, nullptr);
    if (!dp || dp_add_module(dp, "ipmasq") || dp_create_complete(dp)) __builtin_trap();
    dp_set_masqaddr(dp, ip(0xC6336401));
    dp->snd4.ipaddr = ip(0xC6336401);
    dp->rcv4.ipaddr = ip(0xC0A8B201);
    if (i == 0) {
      dp_set_is_ipaddr_a_badguy_func(dp, badguy, nullptr);
      pcpcctx* ctx = pcpc_create_ipv4(dp_module_get(dp, "ipmasq"), ip(0xCB007107), 0);
      if (!ctx) __builtin_trap();
      dp_pcp44_test_set_client(dp, ctx);
    }
    if (i == 2) dp->vpninfo = &vpn_assoc;
    if (i == 1) dp_set_ipmasq_transparent(dp);
    else if (i == 2) dp_set_ipmasq_stateful_inspection(dp);
    else dp_set_ipmasq_masquerading(dp);
    if (i == 3 && dp_port_restriction_enable(dp, 6, 8, 0x34) < 0) __builtin_trap();
    dp_ipmasq_nomasq_network_change_begin(dp);
    dp_ipmasq_nomasq_network_add(dp, ip(0x0A000000), ip(0xFF000000));
    dp_ipmasq_nomasq_network_change_commit(dp);
    // A flush keeps the ESP-in records: made once.
    dp_ipmasq_add_espin(dp, ip(0xCB007107), 0x01020304, ip(0xC0A8B214));
    seed(dp);
    pipes[i] = dp;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 1 || size > 4096) return 0;
  datapipe* dp = pipes[data[0] & 3];
  dpmod* mod = dp_module_get(dp, "ipmasq");
  const u8* body = data + 1;
  size_t n = size - 1;
  const bool rcv = data[0] & 8;
  if (data[0] & 4) {
    if (n < 8) return 0;
    ipfragid rec{};
    rec.protocol = body[0];
    rec.sport = u16(body[1] << 8 | body[2]);
    rec.dport = u16(body[3] << 8 | body[4]);
    rec.id = body[5];
    rec.rewritten_id = u16(body[6] << 8 | body[7]);
    body += 8;
    n -= 8;
    if (sk_buff* s = frame(body, n)) {
      const int a = rcv ? ipmasq_rcv_fragquery(mod, s, &rec) : ipmasq_snd_fragquery(mod, s, &rec);
      if (a < 0 || a > IPFRAG_WAIT_COMPLETE) __builtin_trap();
      if (rcv) ipmasq_rcv_frag(mod, s, &rec);
      else ipmasq_snd_frag(mod, s, &rec);
    }
  } else if (sk_buff* s = frame(body, n)) {
    if (rcv) dp_rcv_packet(dp, s);
    else dp_snd_packet(dp, s);
  }
  dp_flush(dp);
  ipmasq_state* st = ipmasq_state_of(dp);
  ipmasq_grave_drain(st);
  if (atomic_read(&st->entries) || atomic_read(&st->mappings) || atomic_read(&st->extern_entries))
    __builtin_trap();
  seed(dp);
  return 0;
}
