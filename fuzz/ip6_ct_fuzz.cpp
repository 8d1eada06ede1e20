// Hostile packets into the IPv6 firewall's six slots over a table seeded
// with connections of every kind its paths look up.
//
// The first input byte picks what is done: bit 0 the receive direction
// (from the device end) in place of the send direction; bit 1 hands the
// rest to that direction's fragment query and fragment slot with a record
// built from its first six bytes (protocol, ports, id). The rest is the
// frame, in a buffer that ends exactly at its end. The seeded table: a LAN
// FTP control connection (its helper bound), a TFTP request, an echo, a
// wildcard pinhole, an incoming UDP connection; a forward target with TCP
// 80, UDP 5000-5010 and ping; an ESP pinhole (SPI 0x01020304). After the
// packet the pipe is flushed, which must leave no connection, and seeded
// again: every input meets the same table.
#include <cstddef>
#include <cstdint>

#include "datapipe/ipfrag.h"
#include "fuzz/dpfuzz.h"
#include "ipv6/ip6_ct_paths.h"
#include "rules/ipproto.h"
#include "support/ctimer.h"

namespace {

using dpfuzz::frame;
using dpfuzz::out;

datapipe* dp;
dpmod* mod;
ip6_ct_ctx* ctx;

const u8 kLan[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 2};
const u8 kWan[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const u8 kGua[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};

u8 rules[IP6_FORWARDRULE_HEADLEN + 2 * IP6_FORWARDRULE_RULELEN];

void seed() {
  const struct {
    u8 proto;
    u16 lport, rport;
    u32 flags;
  } seeds[] = {
      {6, 40000, 21, 0}, {17, 3000, 69, 0}, {58, 129, 7, 0}, {6, 5001, 0, IP6CT_F_INCOMING | IP6CT_F_WILDCARD},
      {17, 5005, 7000, IP6CT_F_INCOMING}, {50, 0, 0, 0}, {47, 0, 0, 0},
  };
  for (const auto& s : seeds)
    if (ct_extern* e = ct_extern_new_simple(mod, s.proto, kLan, s.lport, kWan, s.rport, s.flags)) {
      ct_extern_set_expire(e, 60);
      ct_extern_put(e);
    }
  if (dp_ip6_ct_forward_add_addr(dp, "pc", kLan) < 0) __builtin_trap();
}

void setup() {
  dpfuzz::env_init();
  if (ctimer_kernel_init() < 0) __builtin_trap();
  dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, out, dpfuzz::drop, nullptr, nullptr, out, dpfuzz::drop, nullptr);
  if (!dp || dp_add_module(dp, "ip6_ct") || dp_create_complete(dp)) __builtin_trap();
  mod = dp_module_get(dp, "ip6_ct");
  ctx = static_cast<ip6_ct_ctx*>(mod->ctx);
  memcpy(dp->ipv6.gua, kGua, 16);
  put_be32(rules, sizeof rules);
  put_be32(rules + 8, 1);  // ping
  put_be16(rules + 44, 2);
  u8* r = rules + IP6_FORWARDRULE_HEADLEN;
  r[1] = 6;
  put_be16(r + 2, 80);
  put_be16(r + 4, 80);
  r += IP6_FORWARDRULE_RULELEN;
  r[1] = 17;
  put_be16(r + 2, 5000);
  put_be16(r + 4, 5010);
  if (dp_ip6_ct_forward_set_ruleset(dp, "pc", kLan, reinterpret_cast<const ip6_forwardrule*>(rules)) < 0)
    __builtin_trap();
  // A flush keeps the pinholes: made once.
  if (dp_ip6_ct_add_espin(dp, kWan, 0x01020304, kGua) < 0) __builtin_trap();
  seed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 1 || size > 4096) return 0;
  const bool rcv = data[0] & 1;
  const u8* body = data + 1;
  size_t n = size - 1;
  if (data[0] & 2) {
    if (n < 6) return 0;
    ipfragid rec{};
    rec.protocol = body[0];
    rec.sport = u16(body[1] << 8 | body[2]);
    rec.dport = u16(body[3] << 8 | body[4]);
    rec.id = body[5];
    body += 6;
    n -= 6;
    if (sk_buff* s = frame(body, n)) {
      // As the boundary module leaves a fragment: its header located.
      u8 proto = 0;
      if (dpmod_locate_transport(mod, s, &proto) >= 0 && proto == 44) {
        const int a = rcv ? mod->desc->rcv_fragquery(mod, s, &rec) : mod->desc->snd_fragquery(mod, s, &rec);
        if (a < IPFRAG_WAIT || a > IPFRAG_DROP) __builtin_trap();
      }
      if (rcv)
        mod->desc->rcv_frag(mod, s, &rec);
      else
        mod->desc->snd_frag(mod, s, &rec);
    }
  } else if (sk_buff* s = frame(body, n)) {
    if (rcv)
      dp_rcv_packet(dp, s);
    else
      dp_snd_packet(dp, s);
  }
  dp_flush(dp);
  if (atomic_read(&ctx->extern_count)) __builtin_trap();
  seed();
  return 0;
}
