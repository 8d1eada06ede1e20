// Hostile SIP messages through the NAT and its SIP gateway, on the entry
// of a LAN user agent (192.168.1.20:5060, a shorter address than the
// public one, so that rewrites grow the packet) talking to its proxy.
//
// The first input byte says what is done: bit 0 turns the pipe's SIP
// switch on. The rest is a run of records [op][length, 2 bytes][bytes]:
// each a UDP payload, from the WAN side when bit 0 of op is set, so that
// replies meet the state earlier messages left (the entry's mark, media
// entries at their limit).
//
// Every datagram that comes out has lengths that agree and a valid UDP
// sum; with the switch off its payload is the input's. After every input
// the flush leaves no entry or mapping.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "datapipe/dphelper.h"
#include "fuzz/natfuzz.h"
#include "nat/ipmasq.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_internal.h"
#include "support/ctimer.h"

namespace {

constexpr u32 kHost = 0xC0A80114, kRemote = 0xCB007107, kMasq = 0xC63364FE;
constexpr u16 kSip = 5060, kPublic = 61000;

datapipe* dp;
dpmod* mod;
std::string g_out;
bool g_seen;

be32 ip(u32 v) { return cpu_to_be32(v); }

void keep(void*, sk_buff* s) {
  g_out.assign(reinterpret_cast<const char*>(s->data), s->len);
  g_seen = true;
  kfree_skb(s);
}

u16 sum(const u8* p, size_t n, u32 s) { return u16(~dp_csum_fold(dp_csum_partial(p, n, s))); }

std::string packet(bool from_wan, const u8* body, size_t n) {
  const u32 tot = 28 + u32(n);
  std::string b(tot, '\0');
  u8* p = reinterpret_cast<u8*>(b.data());
  natfuzz::ipv4_header(p, 20, tot, 64, 17, from_wan ? kRemote : kHost, from_wan ? kMasq : kRemote);
  put_be16(p + 10, sum(p, 20, 0));
  put_be16(p + 20, kSip);
  put_be16(p + 22, from_wan ? kPublic : kSip);
  put_be16(p + 24, u16(8 + n));
  if (n) memcpy(p + 28, body, n);
  const u16 c = sum(p + 20, 8 + n, dp_csum_partial(p + 12, 8, 0) + 17 + u32(8 + n));
  put_be16(p + 26, c ? c : 0xFFFF);
  return b;
}

void check(const std::string& in, bool on) {
  const u8* o = reinterpret_cast<const u8*>(g_out.data());
  if (g_out.size() < 28 || get_be16(o + 2) != g_out.size() || get_be16(o + 24) != g_out.size() - 20)
    __builtin_trap();
  const size_t udplen = g_out.size() - 20;
  if (get_be16(o + 26) == 0 || sum(o + 20, udplen, dp_csum_partial(o + 12, 8, 0) + 17 + u32(udplen)) != 0)
    __builtin_trap();
  if (!on && g_out.compare(28, std::string::npos, in, 28, std::string::npos) != 0) __builtin_trap();
}

void send(bool from_wan, const u8* body, size_t n, bool on) {
  const std::string in = packet(from_wan, body, n);
  sk_buff* s = dpfuzz::frame(reinterpret_cast<const u8*>(in.data()), in.size());
  if (!s) return;
  g_seen = false;
  if (from_wan)
    dp_rcv_packet(dp, s);
  else
    dp_snd_packet(dp, s);
  if (g_seen) check(in, on);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (dp = natfuzz::masq_pipe(ip(kMasq), keep, &mod), true);
  (void)ready;
  if (size < 1 || size > 16384) return 0;
  const bool on = data[0] & 1;
  dp_set_ipmasq_sip_alg(dp, on);
  ipmasqentry* e = ipmasq_new(mod, 17, ip(kHost), kSip, ip(kRemote), kSip, ip(kMasq), kPublic,
                              IPMASQ_F_FIXED_MASQPORT, nullptr);
  if (!e) __builtin_trap();
  ipmasq_set_expire(e, 300);
  ipmasq_put(e);
  for (size_t i = 1; i + 3 <= size;) {
    const u8 op = data[i];
    const size_t len = get_be16(data + i + 1);
    i += 3;
    const size_t n = len <= size - i ? len : size - i;
    send(op & 1, data + i, n, on);
    i += n;
  }
  dp_flush(dp);
  ipmasq_state* st = ipmasq_state_of(dp);
  ipmasq_grave_drain(st);
  if (atomic_read(&st->entries) || atomic_read(&st->mappings) || atomic_read(&st->extern_entries)) __builtin_trap();
  return 0;
}
