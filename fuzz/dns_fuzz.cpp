// Hostile DNS traffic through DNS masquerading and pre-connection DNS, with
// live masquerading entries and static entries in place.
//
// The first byte picks where the rest goes: a raw frame into the send or
// receive path, a DNS message wrapped as a LAN query or as a server's
// answer, or an ICMP error quoting a live entry's query followed by the
// input. After every input the entry count must equal the entries linked
// in the table, and the table is flushed. Frames are sized exactly, so a read past the data is
// caught by the sanitizers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "datapipe/dphelper.h"
#include "ipv4/dnsmasq.h"
#include "ipv4/dnsmasq_testing.h"
#include "ipv4/ipv4_ops.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

void out(void*, sk_buff* s) { kfree_skb(s); }
void drop(void*, sk_buff* s, u32) { kfree_skb(s); }

datapipe* pipe4;
datapipe* pipe6;

using namespace dnsmasq_testing;

void setup() {
  if (ctimer_kernel_init() != 0) __builtin_trap();
  dpstandalone::start(dpstandalone::quiet);
  pipe4 = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, out, drop, nullptr, nullptr, out, drop, nullptr);
  pipe6 = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, out, drop, nullptr, nullptr, out, drop, nullptr);
  if (!pipe4 || !pipe6 || dp_add_module(pipe4, "dnsmasq") || dp_add_module(pipe4, "dnspreconn") ||
      dp_add_module(pipe6, "ip6_dnspreconn") || dp_create_complete(pipe4) || dp_create_complete(pipe6))
    __builtin_trap();
  dp_set_dnsmasq_masquerading(pipe4, addr(kMasq), be32{}, be32{}, be32{}, 0);
  dp_set_ipv4_dnsservers(pipe4, addr(kServer), be32{});
  dp_add_static_dnsentry(pipe4, "nas.home", addr(kHost));
  dp_add_static_dnsentry(pipe4, "a", addr(kServer));
  dp_set_dns_filter_for_active_directory(pipe6, 1);
  dp_set_domain_filter(pipe6, "corp.example");
}

sk_buff* frame(const std::vector<u8>& b) {
  sk_buff* s = alloc_skb(unsigned(b.size()), GFP_ATOMIC);
  if (!s) return nullptr;
  u8* to = skb_put(s, unsigned(b.size()));
  if (!b.empty()) memcpy(to, b.data(), b.size());
  s->skb_iif = 2;
  return s;
}

void ip_sum(u8* ip, u32 hlen) {
  put_be16(ip + 10, 0);
  put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, hlen, 0))));
}

std::vector<u8> v4(u8 proto, const u8* src, const u8* dst, const std::vector<u8>& l4) {
  std::vector<u8> p(20 + l4.size());
  p[0] = 0x45;
  put_be16(&p[2], u16(p.size()));
  p[8] = 64;
  p[9] = proto;
  memcpy(&p[12], src, 4);
  memcpy(&p[16], dst, 4);
  memcpy(&p[20], l4.data(), l4.size());
  ip_sum(p.data(), 20);
  return p;
}

std::vector<u8> udp(u16 sport, u16 dport, const u8* data, size_t n) {
  std::vector<u8> u(8 + n);
  put_be16(&u[0], sport);
  put_be16(&u[2], dport);
  put_be16(&u[4], u16(u.size()));
  if (n) memcpy(&u[8], data, n);
  return u;
}

// A well-formed query that leaves a live entry behind.
void live_entry(u16 id) {
  const u8 q[] = {u8(id >> 8), u8(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'x', 0, 0, 1, 0, 1};
  if (sk_buff* s = frame(v4(17, kHost, kMasq, udp(40000, 53, q, sizeof q)))) dp_snd_packet(pipe4, s);
}

void check_count() {
  dnsmasq_state* st = pipe4->dnsmasq;
  u32 n = 0;
  for (dnsmasqentry* b : st->client_hash)
    for (dnsmasqentry* e = b; e; e = e->next_client) n++;
  if (n != st->count) __builtin_trap();
  // Every input meets the same table: the entries it left go (the static
  // ones stay), and the loop frees what waits for it.
  dp_flush(pipe4);
  platform::run_pending();
  if (st->count != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 3 || size > 2048) return 0;
  const u8 mode = data[0] % 7;
  const u16 id = u16(data[1] << 8 | data[2]);
  const u8* body = data + 3;
  const size_t n = size - 3;
  live_entry(id);
  std::vector<u8> raw(body, body + n);
  sk_buff* s = nullptr;
  switch (mode) {
    case 0:  // raw, towards the WAN
      if ((s = frame(raw))) dp_snd_packet(pipe4, s);
      break;
    case 1:  // raw, from the WAN
      if ((s = frame(raw))) dp_rcv_packet(pipe4, s);
      break;
    case 2:  // a LAN query
      if ((s = frame(v4(17, kHost, kMasq, udp(40000, 53, body, n))))) dp_snd_packet(pipe4, s);
      break;
    case 3: {  // the server's answer, its ID that of the live entry
      std::vector<u8> m(body, body + n);
      if (m.size() >= 2) {
        m[0] = u8(id >> 8);
        m[1] = u8(id);
      }
      if ((s = frame(v4(17, kServer, kHost, udp(53, 40000, m.data(), m.size()))))) dp_rcv_packet(pipe4, s);
      break;
    }
    case 4: {  // an ICMP error quoting a live entry's query, then the input
      dnsmasq_state* st = pipe4->dnsmasq;
      const dnsmasqentry* e = nullptr;
      for (dnsmasqentry* b : st->client_hash)
        if (b) {
          e = b;
          break;
        }
      std::vector<u8> icmp = {u8(n ? (body[0] % 2 ? 3 : 11) : 3), 3, 0, 0, 0, 0, 0, 0};
      if (e) icmp.insert(icmp.end(), e->hdr, e->hdr + DNSMASQ_COPYLEN);
      icmp.insert(icmp.end(), body, body + n);
      if (n && body[0] & 0x80) icmp.resize(8 + (body[0] & 0x3f));  // short quotations
      if ((s = frame(v4(1, kServer, kHost, icmp)))) dp_rcv_packet(pipe4, s);
      break;
    }
    case 5: {  // a LAN query over IPv6, maybe behind an extension header
      std::vector<u8> l4 = udp(40000, 53, body, n);
      std::vector<u8> p(40 + l4.size());
      p[0] = 0x60;
      put_be16(&p[4], u16(l4.size()));
      p[6] = 17;
      p[7] = 64;
      p[23] = 2;
      p[39] = 1;
      memcpy(&p[40], l4.data(), l4.size());
      if ((s = frame(p))) dp_snd_packet(pipe6, s);
      break;
    }
    default:  // raw into the IPv6 instance
      if ((s = frame(raw))) dp_snd_packet(pipe6, s);
      break;
  }
  check_count();
  return 0;
}
