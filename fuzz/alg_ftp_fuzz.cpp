// Hostile FTP control payloads through the NAT and its FTP gateway, in
// both directions, on the connection of a LAN client and on that of a LAN
// server behind a forwarded port.
//
// The first input byte says what is done: bit 0 takes the receive
// direction (from the WAN peer) in place of the send direction; bit 1 uses
// the LAN server's connection in place of the LAN client's; bits 2 and 3
// set the passive-mode flags the LAN and the WAN side ask with; bit 4
// puts 12 bytes of TCP options before the payload and bit 5 one filler
// byte at its start, so that the texts fall on odd and even offsets. The
// rest is the payload, in a frame that ends exactly where the packet does.
//
// A payload the send direction changed must carry the public endpoint of
// the data entry its announcement opened; the receive direction never
// changes one. After every input the table is flushed, which must leave no
// entry and no mapping.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/alg_session.h"
#include "fuzz/dpfuzz.h"
#include "nat/ipmasq.h"
#include "nat/ipmasq_snd.h"
#include "nat/masqapp_ftp.h"
#include "support/ctimer.h"

namespace {


constexpr u32 kHost = 0xC0A8B214, kRemote = 0xCB007107, kMasq = 0xC6336401;
constexpr u16 kClientPort = 40000, kServerRemotePort = 40001, kServerPublic = 2121;

datapipe* dp;
dpmod* mod;
std::string g_out;  // the payload of the last packet out of either end
bool g_seen;

be32 ip(u32 v) { return cpu_to_be32(v); }

void keep(void*, sk_buff* s) {
  u8* p = s->data;
  const u32 ihl = (p[0] & 15) * 4u, tot = get_be16(p + 2);
  const u32 doff = (p[ihl + 12] >> 4) * 4u;
  g_out.assign(reinterpret_cast<const char*>(p + ihl + doff), tot - ihl - doff);
  g_seen = true;
  kfree_skb(s);
}

ipmasqentry* client_ctl() { return ipmasq_out_get(mod, 6, ip(kHost), kClientPort, ip(kRemote), 21); }
ipmasqentry* server_ctl() { return ipmasq_out_get(mod, 6, ip(kHost), 21, ip(kRemote), kServerRemotePort); }

void seed() {
  if (ipmasqentry* e = ipmasq_new(mod, 6, ip(kHost), kClientPort, ip(kRemote), 21, ip(kMasq), 61000,
                                  IPMASQ_F_FIXED_MASQPORT, nullptr)) {
    ipmasq_set_expire(e, 900);
    ipmasq_put(e);
  }
  if (ipmasqentry* e = ipmasq_new(mod, 6, ip(kHost), 21, ip(kRemote), kServerRemotePort, ip(kMasq), kServerPublic,
                                  IPMASQ_F_INBOUND | IPMASQ_F_FIXED_MASQPORT, nullptr)) {
    ipmasq_set_expire(e, 900);
    ipmasq_put(e);
  }
}

void setup() {
  dpfuzz::env_init();
  if (ctimer_kernel_init() < 0) __builtin_trap();
  dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, keep, dpfuzz::drop, nullptr, nullptr, keep, dpfuzz::drop, nullptr);
  if (!dp || dp_add_module(dp, "ipmasq") || dp_create_complete(dp)) __builtin_trap();
  dp_set_masqaddr(dp, ip(kMasq));
  dp_set_ipmasq_masquerading(dp);
  mod = dp_module_get(dp, "ipmasq");
}

sk_buff* packet(bool from_wan, bool lan_server, bool options, const std::string& payload) {
  const u16 lan_port = lan_server ? 21 : kClientPort;
  const u16 wan_port = lan_server ? kServerRemotePort : 21;
  const u16 public_port = lan_server ? kServerPublic : 61000;
  return algfuzz::tcp_frame(from_wan ? kRemote : kHost, from_wan ? kMasq : kRemote, from_wan ? wan_port : lan_port,
                            from_wan ? public_port : wan_port, 1000, options ? 12 : 0,
                            reinterpret_cast<const u8*>(payload.data()), payload.size());
}

// The public endpoint the rewritten announcement names must be the one of
// the data entry opened for the internal endpoint it named before.
bool starts(const char* p, const char* end, const char* word) {
  const size_t n = strlen(word);
  return size_t(end - p) >= n && memcmp(p, word, n) == 0;
}

void check_rewrite(const std::string& in, const std::string& out, bool lan_server) {
  size_t n = in.size();
  const char* p = skip_till_PASV_EPSV_PORT_EPRT_227_229(in.data(), &n);
  const size_t at = size_t(p - in.data());
  const char* oend = out.data() + out.size();
  const char* iend = in.data() + in.size();
  const char* o = out.data() + at;
  be32 iaddr{}, oaddr{};
  u16 iport = 0, oport = 0;
  bool has_addr = true;
  if (starts(p, iend, "PORT ")) {
    if (ftp_parse_ip_and_port(p + 5, iend, &iaddr, &iport) == iend) __builtin_trap();
    if (ftp_parse_ip_and_port(o + 5, oend, &oaddr, &oport) == oend) __builtin_trap();
  } else if (starts(p, iend, "EPRT ") && iend - p >= 6) {
    int fi = 0, fo = 0;
    u8 a6[16];
    if (ftp_parse_eprt(p + 6, iend, p[5], &fi, a6, &iport) == iend) __builtin_trap();
    iaddr = cpu_to_be32(get_be32(a6 + 12));
    if (ftp_parse_eprt(o + 6, oend, o[5], &fo, a6, &oport) == oend || fo != 2) __builtin_trap();
    oaddr = cpu_to_be32(get_be32(a6 + 12));
  } else if (starts(p, iend, "227 ")) {
    const char* q = static_cast<const char*>(memchr(p + 4, '(', size_t(iend - (p + 4))));
    const char* r = static_cast<const char*>(memchr(o + 4, '(', size_t(oend - (o + 4))));
    if (!q || !r || q - p != r - o) __builtin_trap();
    if (ftp_parse_ip_and_port(q + 1, iend, &iaddr, &iport) == iend) __builtin_trap();
    if (ftp_parse_ip_and_port(r + 1, oend, &oaddr, &oport) == oend) __builtin_trap();
  } else if (starts(p, iend, "229 ")) {
    const std::string is(p, iend), os(o, oend);
    const size_t qi = is.find("(|||"), qo = os.find("(|||");
    if (qi == std::string::npos || qi != qo) __builtin_trap();
    iport = u16(strtoul(is.c_str() + qi + 4, nullptr, 10));
    oport = u16(strtoul(os.c_str() + qo + 4, nullptr, 10));
    iaddr = ip(kHost);
    has_addr = false;
  } else {
    __builtin_trap();
  }
  if (iaddr != ip(kHost)) __builtin_trap();
  ipmasqentry* c = ipmasq_out_get(mod, 6, ip(kHost), iport, ip(kRemote), 0);
  if (!c) __builtin_trap();
  ipmasqentry* ctl = lan_server ? server_ctl() : client_ctl();
  if (c->parent != ctl || (has_addr && oaddr != c->masq_addr) || oport != c->wire_masq_port) __builtin_trap();
  ipmasq_put(ctl);
  ipmasq_put(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 1 || size > 1400) return 0;
  const u8 op = data[0];
  const bool from_wan = op & 1, lan_server = op & 2;
  std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  if (op & 0x20) payload.insert(payload.begin(), ' ');
  seed();
  ipmasqentry* ctl = lan_server ? server_ctl() : client_ctl();
  if (!ctl) __builtin_trap();
  if (op & 4) ctl->flags.fetch_or(FTP_F_LAN_PASSIVE);
  if (op & 8) ctl->flags.fetch_or(FTP_F_WAN_PASSIVE);
  ipmasq_put(ctl);
  g_seen = false;
  if (sk_buff* s = packet(from_wan, lan_server, op & 0x10, payload)) {
    if (from_wan)
      dp_rcv_packet(dp, s);
    else
      dp_snd_packet(dp, s);
  }
  if (g_seen && g_out != payload) {
    if (from_wan) __builtin_trap();
    check_rewrite(payload, g_out, lan_server);
  }
  dp_flush(dp);
  ipmasq_state* st = ipmasq_state_of(dp);
  ipmasq_grave_drain(st);
  if (atomic_read(&st->entries) || atomic_read(&st->mappings) || atomic_read(&st->extern_entries)) __builtin_trap();
  return 0;
}
