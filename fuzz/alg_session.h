// What the fuzz targets of the TCP gateways share: a masquerading pipe
// whose one control connection (a LAN client's, or a LAN server's behind
// a forwarded port) is fed a run of segments in both directions, so that
// a gateway meets its payloads in every state the earlier ones left it.
#pragma once

#include <cstring>
#include <string>

#include "fuzz/dpfuzz.h"
#include "nat/ipmasq.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_snd.h"
#include "nat/masqapp.h"
#include "support/ctimer.h"

namespace algfuzz {

constexpr u32 kHost = 0xC0A8B214, kRemote = 0xCB007107, kMasq = 0xC6336401;
constexpr u16 kRemotePort = 40001, kClientPort = 40000, kClientPublic = 61000;

inline be32 ip(u32 v) { return cpu_to_be32(v); }

// A TCP segment in a buffer that ends where the packet does, `options`
// bytes of no-operation options before the payload.
inline sk_buff* tcp_frame(u32 src, u32 dst, u16 sport, u16 dport, u32 seq, u32 options, const u8* payload, size_t n,
                          u8 flags = 0x18) {
  const u32 doff = 20 + options, tot = 20 + doff + u32(n);
  std::string b(tot, '\0');
  u8* p = reinterpret_cast<u8*>(b.data());
  p[0] = 0x45;
  put_be16(p + 2, u16(tot));
  p[8] = 64;
  p[9] = 6;
  put_be32(p + 12, src);
  put_be32(p + 16, dst);
  u8* t = p + 20;
  put_be16(t, sport);
  put_be16(t + 2, dport);
  put_be32(t + 4, seq);
  put_be32(t + 8, 1);
  t[12] = u8((doff / 4) << 4);
  t[13] = flags;
  put_be16(t + 14, 8192);
  memset(t + 20, 1, options);
  if (n) memcpy(t + doff, payload, n);
  return dpfuzz::frame(p, b.size());
}

struct session {
  datapipe* dp = nullptr;
  dpmod* mod = nullptr;
  u16 service = 0;
  u32 seq[2] = {1000, 5000};
  // A gateway that no port selects, bound to the control entry by hand
  // (as another gateway binds it to a connection it announced).
  masqapp* bind = nullptr;

  void setup(u16 service_port) {
    service = service_port;
    // One environment and timer for every session of the target.
    static const bool env = (dpfuzz::env_init(), ctimer_kernel_init() == 0);
    if (!env) __builtin_trap();
    dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, dpfuzz::out, dpfuzz::drop, nullptr, nullptr, dpfuzz::out,
                   dpfuzz::drop, nullptr);
    if (!dp || dp_add_module(dp, "ipmasq") || dp_create_complete(dp)) __builtin_trap();
    dp_set_masqaddr(dp, ip(kMasq));
    dp_set_ipmasq_masquerading(dp);
    mod = dp_module_get(dp, "ipmasq");
  }
  // The control entry of the run, bound to the service's gateway.
  void seed(bool lan_server) {
    ipmasqentry* e = lan_server ? ipmasq_new(mod, 6, ip(kHost), service, ip(kRemote), kRemotePort, ip(kMasq), service,
                                             IPMASQ_F_INBOUND | IPMASQ_F_FIXED_MASQPORT, nullptr)
                                : ipmasq_new(mod, 6, ip(kHost), kClientPort, ip(kRemote), service, ip(kMasq),
                                             kClientPublic, IPMASQ_F_FIXED_MASQPORT, nullptr);
    if (!e) __builtin_trap();
    if (bind) ipmasq_app_bind_appl(e, bind);
    ipmasq_set_expire(e, 900);
    ipmasq_put(e);
    seq[0] = 1000;
    seq[1] = 5000;
  }
  // One segment of the run.
  void segment(bool from_wan, bool lan_server, const u8* payload, size_t n, u8 flags = 0x18) {
    const u16 lan_port = lan_server ? service : kClientPort;
    const u16 wan_port = lan_server ? kRemotePort : service;
    const u16 public_port = lan_server ? service : kClientPublic;
    sk_buff* s = tcp_frame(from_wan ? kRemote : kHost, from_wan ? kMasq : kRemote, from_wan ? wan_port : lan_port,
                           from_wan ? public_port : wan_port, seq[from_wan], 0, payload, n, flags);
    seq[from_wan] += u32(n);
    if (!s) return;
    if (from_wan)
      dp_rcv_packet(dp, s);
    else
      dp_snd_packet(dp, s);
  }
  // After a run nothing may be left.
  void flush() {
    dp_flush(dp);
    ipmasq_state* st = ipmasq_state_of(dp);
    ipmasq_grave_drain(st);
    if (atomic_read(&st->entries) || atomic_read(&st->mappings) || atomic_read(&st->extern_entries))
      __builtin_trap();
  }
};

// Records [op][len][bytes]: op bit 0 from the WAN side, bit 1 with FIN,
// bit 2 with RST; the first record's bit 3 picks the LAN server's
// connection.
inline void run(session& s, const u8* data, size_t size) {
  if (size < 1 || size > 4096) return;
  const bool lan_server = data[0] & 8;
  s.seed(lan_server);
  dpfuzz::for_each_record(data, size, [&](u8 op, u8, const u8* body, size_t n) {
    const u8 flags = u8(0x18 | ((op & 2) ? 0x01 : 0) | ((op & 4) ? 0x04 : 0));
    s.segment(op & 1, lan_server, body, n, flags);
  });
  s.flush();
}

}  // namespace algfuzz
