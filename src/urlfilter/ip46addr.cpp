/*
 * Builds, compares and prints addresses in the 16-byte form, and finds the transport header behind
 * IPv6 extension headers. Functions that treat the two versions differently ask is_mapped, which
 * compares the first 12 bytes with the ::ffff: prefix. The two header walks share is_walked_exthdr
 * and exthdr_len, so they skip the same headers by the same lengths, but one reports failure as -1
 * and the other as 0.
 */
#include "urlfilter/ip46addr.h"

#include <cstring>

#include "datapipe/dphelper.h"

namespace {

const u8 kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_mapped(const IP46Addr* a) { return memcmp(a->a, kMappedPrefix, sizeof kMappedPrefix) == 0; }

bool is_walked_exthdr(u8 nh) { return nh == 0 || nh == 43 || nh == 60 || nh == 51; }

// AH (51) counts its length in 4-byte units less 2, the others in 8-byte units less 1: AH with 4
// gives 24 bytes, hop-by-hop with 0 gives 8. The result is never 0, so a walk moves forward at
// each header.
unsigned exthdr_len(u8 nh, u8 len) { return nh == 51 ? (unsigned(len) + 2) * 4 : (unsigned(len) + 1) * 8; }

}  // namespace

void MakeIP46AddrFromIPv4NetworkOrder(IP46Addr* out, const u8* ip4) {
  memcpy(out->a, kMappedPrefix, sizeof kMappedPrefix);
  memcpy(out->a + 12, ip4, 4);
}

void MakeIP46AddrFromIPv6(IP46Addr* out, const u8* ip6) { memcpy(out->a, ip6, 16); }

void AssignIP46Addr(IP46Addr* out, const IP46Addr* in) { *out = *in; }

int GetIPv4NetworkOrderFromIP46Addr(const IP46Addr* in, u8* ip4) {
  memcpy(ip4, in->a + 12, 4);
  return 0;
}

void GetIPv6FromIP46Addr(const IP46Addr* in, u8* ip6) { memcpy(ip6, in->a, 16); }

int get_mappedip4(const IP46Addr* in, u32* ip4) {
  if (!is_mapped(in)) return -1;
  if (ip4) *ip4 = get_be32(in->a + 12);
  return 0;
}

void SetZeroIP46Addr(IP46Addr* a) { memset(a->a, 0, sizeof a->a); }

int IsIP46AddrEqual(const IP46Addr* x, const IP46Addr* y) { return memcmp(x->a, y->a, 16) == 0; }

int IsZeroIP46Addr(const IP46Addr* a) {
  static const u8 zero[16] = {};
  if (memcmp(a->a, zero, 16) == 0) return 1;
  return is_mapped(a) && memcmp(a->a + 12, zero, 4) == 0;
}

int IsIPv6IP46Addr(const IP46Addr* a) { return !is_mapped(a); }

int IsMulticastIP46Addr(const IP46Addr* a) {
  if (is_mapped(a)) return (a->a[12] & 0xF0) == 0xE0;
  return a->a[0] == 0xff;
}

const char* IP46Addr2str(const IP46Addr* a) {
  if (!is_mapped(a)) return ip6addr2str(a->a);
  be32 v4;
  memcpy(&v4, a->a + 12, 4);
  return ipaddr2str(v4);
}

int calc_ipv6_transport_header_off(const u8* ip6h, unsigned len, u8* nexthdr) {
  if (len < 40) return -1;
  unsigned off = 40;
  u8 nh = ip6h[6];
  while (is_walked_exthdr(nh)) {
    if (off + 2 > len) return -1;
    const u8 next = ip6h[off];
    off += exthdr_len(nh, ip6h[off + 1]);
    nh = next;
  }
  *nexthdr = nh;
  return int(off);
}

int get_ipv6_transport_header_off(const sk_buff* skb, unsigned nhoff, u8* nexthdr) {
  u8 buf[2];
  const u8* nhp = static_cast<const u8*>(skb_header_pointer(skb, int(nhoff) + 6, 1, buf));
  if (!nhp) return 0;
  unsigned off = nhoff + 40;
  u8 nh = *nhp;
  while (is_walked_exthdr(nh)) {
    const u8* h = static_cast<const u8*>(skb_header_pointer(skb, int(off), 2, buf));
    if (!h) return 0;
    const u8 next = h[0];
    off += exthdr_len(nh, h[1]);
    nh = next;
  }
  if (off > skb->len) return 0;
  *nexthdr = nh;
  return int(off);
}
