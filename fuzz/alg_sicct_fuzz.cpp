// Hostile card-terminal messages through the NAT and its SICCT gateway, on
// the entry of a terminal behind a PCP mapping of a VPN type 2 pipe.
//
// The first input byte says what is done: bit 0 takes the receive
// direction (from the WAN peer); bit 1 sends the datagram without a UDP
// checksum. The rest is the UDP payload, in a frame that ends exactly
// where the packet does.
//
// The length never changes; a datagram with a checksum leaves with a valid
// one, one without leaves without; a changed payload differs from the
// input only where the endpoint to find stood, and now carries the one to
// write there. After every input the flush leaves no entry or mapping.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "datapipe/dphelper.h"
#include "fuzz/natfuzz.h"
#include "nat/ipmasq.h"
#include "nat/ipmasq_snd.h"
#include "nat/pcp44.h"
#include "support/ctimer.h"

namespace {

constexpr u32 kHost = 0xC0A8B214, kRemote = 0xCB007107, kMasq = 0xC6336401;
constexpr u16 kTermPort = 4742, kPublic = 14742, kPeerPort = 4743;

datapipe* dp;
dpmod* mod;
std::string g_out;
bool g_seen;
pcp44 g_rec;

be32 ip(u32 v) { return cpu_to_be32(v); }

void keep(void*, sk_buff* s) {
  g_out.assign(reinterpret_cast<const char*>(s->data), s->len);
  g_seen = true;
  kfree_skb(s);
}

void setup() {
  dp = natfuzz::masq_pipe(ip(kMasq), keep, &mod);
  dp_setvpntype(dp, 2);
}

u16 sum(const u8* p, size_t n, u32 s) { return u16(~dp_csum_fold(dp_csum_partial(p, n, s))); }

std::string packet(bool from_wan, const u8* body, size_t n, bool nosum) {
  const u32 tot = 28 + u32(n);
  std::string b(tot, '\0');
  u8* p = reinterpret_cast<u8*>(b.data());
  natfuzz::ipv4_header(p, 20, tot, 64, 17, from_wan ? kRemote : kHost, from_wan ? kMasq : kRemote);
  put_be16(p + 10, sum(p, 20, 0));
  put_be16(p + 20, from_wan ? kPeerPort : kTermPort);
  put_be16(p + 22, from_wan ? kPublic : kPeerPort);
  put_be16(p + 24, u16(8 + n));
  if (n) memcpy(p + 28, body, n);
  if (!nosum) {
    u16 c = sum(p + 20, 8 + n, dp_csum_partial(p + 12, 8, 0) + 17 + u32(8 + n));
    put_be16(p + 26, c ? c : 0xFFFF);
  }
  return b;
}

void send(bool from_wan, const std::string& b) {
  sk_buff* s = dpfuzz::frame(reinterpret_cast<const u8*>(b.data()), b.size());
  if (!s) return;
  if (from_wan)
    dp_rcv_packet(dp, s);
  else
    dp_snd_packet(dp, s);
}

// Byte i lies in an occurrence of `find` in the input that now reads
// `write`.
bool covered(const std::string& in, const std::string& out, size_t i, const u8* find, const u8* write, size_t n) {
  for (size_t at = i + 1 > n ? i + 1 - n : 0; at <= i && at + n <= in.size(); at++)
    if (memcmp(in.data() + at, find, n) == 0 && memcmp(out.data() + at, write, n) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 1 || size > 1400) return 0;
  const bool from_wan = data[0] & 1, nosum = data[0] & 2;
  g_rec = pcp44{};
  g_rec.end_second = ctimer_elapsedsecs() + 1000;
  ipmasqmapping* m =
      ipmasq_mapping_add(mod, 17, ip(kHost), kTermPort, ip(kMasq), kPublic, IPMASQ_F_FIXED_MASQPORT, nullptr);
  if (!m) __builtin_trap();
  m->pcp_map = &g_rec;
  send(true, packet(true, nullptr, 0, false));  // the peer's first datagram makes the entry
  g_seen = false;
  const std::string in = packet(from_wan, data + 1, size - 1, nosum);
  send(from_wan, in);
  if (g_seen) {
    if (g_out.size() != in.size()) __builtin_trap();
    const u8* o = reinterpret_cast<const u8*>(g_out.data());
    const size_t udplen = g_out.size() - 20;
    if (nosum ? get_be16(o + 26) != 0 : sum(o + 20, udplen, dp_csum_partial(o + 12, 8, 0) + 17 + u32(udplen)) != 0)
      __builtin_trap();
    const std::string ib = in.substr(28), ob = g_out.substr(28);
    u8 host[6], pub[6];
    put_be32(host, kHost);
    put_be16(host + 4, kTermPort);
    put_be32(pub, kMasq);
    put_be16(pub + 4, kPublic);
    const u8* find = from_wan ? pub : host;
    const u8* write = from_wan ? host : pub;
    for (size_t i = 0; i < ib.size(); i++)
      if (ib[i] != ob[i] && !covered(ib, ob, i, find, write, 4) && !covered(ib, ob, i, find + 4, write + 4, 2))
        __builtin_trap();
  }
  {
    SpinLockBh l(&mod->lock);
    m->pcp_map = nullptr;
  }
  dp_flush(dp);
  ipmasq_state* st = ipmasq_state_of(dp);
  ipmasq_grave_drain(st);
  if (atomic_read(&st->entries) || atomic_read(&st->mappings) || atomic_read(&st->extern_entries)) __builtin_trap();
  return 0;
}
