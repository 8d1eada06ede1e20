// Address texts and parsers, IPv6 extension-header walks, checksums, the DNS
// query check, masks and the flow hashes.
#include "datapipe/dphelper.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "datapipe/datapipe.h"
#include "support/dnsutil.h"

namespace {

// The ring the three address texts share. The position advances
// atomically, so callers on different processors take different buffers.
char addrstr_ring[DP_ADDRSTR_RING][DP_ADDRSTR_LEN];
std::atomic<unsigned> addrstr_pos{0};

// fetch_add returns the old position, so adding 1 gives this caller's own number; the first call
// takes buffer 1. Relaxed order is enough because the counter only hands out numbers and publishes
// no text.
char* next_addrstr() {
  return addrstr_ring[(addrstr_pos.fetch_add(1, std::memory_order_relaxed) + 1) % DP_ADDRSTR_RING];
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_dec(char c) { return c >= '0' && c <= '9'; }
// `c` must have passed is_hex. The tests rely on ASCII order: digits, then capitals, then small
// letters.
unsigned hexval(char c) {
  if (c <= '9') return unsigned(c - '0');
  if (c >= 'a') return unsigned(c - 'a' + 10);
  return unsigned(c - 'A' + 10);
}

// The rest of an IPv6 text is a dotted IPv4 address: only decimal digits
// and dots, exactly three dots.
bool rest_is_ipv4(const char* p) {
  int dots = 0;
  for (; *p; ++p) {
    if (*p == '.')
      ++dots;
    else if (!is_dec(*p))
      return false;
  }
  return dots == 3;
}

// Four decimal parts of 0 to 255 that use up the whole text. Leading zeros do not mean octal:
// "010" is 10. On failure `out` may already hold the first parts.
bool parse_dotted4(const char* p, u8 out[4]) {
  for (int i = 0; i < 4; ++i) {
    if (!is_dec(*p)) return false;
    unsigned v = 0;
    while (is_dec(*p)) {
      v = v * 10 + unsigned(*p - '0');
      // Tested at each digit, so a long run of digits ends here before v can overflow.
      if (v > 255) return false;
      ++p;
    }
    out[i] = u8(v);
    if (i < 3) {
      if (*p != '.') return false;
      ++p;
    }
  }
  return *p == 0;
}

// Routing (43), Fragment (44), No Next Header (59) and Destination Options (60). Hop-by-Hop (0) is
// left out because callers treat it separately: it may only come first.
inline bool ip6_ext(u8 nh) { return nh == 43 || nh == 44 || nh == 59 || nh == 60; }

// Sum of a byte range as 16-bit big-endian words; an odd start puts the
// first byte alone into the low half of a word.
u32 sum16(const u8* p, int len, bool odd) {
  u32 s = 0;
  int i = 0;
  if (odd && len > 0) {
    s += p[0];
    i = 1;
  }
  // The bytes 01 02 03 give 0x0102 + 0x0300 = 0x0402 from an even start and 0x0001 + 0x0203 =
  // 0x0204 from an odd one. A byte left over at the end is the high half of a zero-padded word.
  for (; i + 1 < len; i += 2) s += u32(p[i] << 8 | p[i + 1]);
  if (i < len) s += u32(p[i]) << 8;
  return s;
}

// One fold can leave 17 bits, so callers fold twice: 0x1FFFF becomes 0x10000, then 1.
inline u32 fold(u32 x) { return (x & 0xFFFF) + (x >> 16); }

// One step of Jenkins' one-at-a-time hash; finish() is its closing step. `v` is added whole, so a
// 16-bit value goes in as one step and not byte by byte.
inline u32 mix(u32 h, u32 v) {
  h += v;
  h += h << 10;
  h += h >> 6;
  return h;
}

inline u32 finish(u32 h) {
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

// Walks a whole DNS message behind IPv4 and UDP headers and returns 1 only if each question and
// record parses and the last one ends exactly at the packet's end. `qr` and `counts` may be filled
// in before a later check fails, so callers use them only after a 1.
int dns_query_check(const u8* iph, size_t avail, int* qr, u16* counts) {
  if (!iph || avail < 20) return 0;
  const size_t ihl = size_t(iph[0] & 0x0F) * 4;
  size_t total = get_be16(iph + 2);
  // Bytes behind the IP total length, such as link padding, are not part of the message; a total
  // length beyond the bytes present is cut to them.
  if (total > avail) total = avail;
  if (ihl < 20 || ihl + 8 > total) return 0;
  const u8* udp = iph + ihl;
  const u16 udplen = get_be16(udp + 4);
  // A message may have at most 512 bytes, the classic limit of DNS over UDP, so the largest
  // accepted UDP length is 520.
  if (udplen < 8 || udplen - 8 > 512) return 0;
  const u8* msg = udp + 8;
  const u8* end = iph + total;
  if (end - msg < ptrdiff_t(DNS_HEADER_LEN)) return 0;
  if (msg[2] & 0x78) return 0;  // opcode: standard query only
  *qr = (msg[2] & 0x80) != 0;
  for (int i = 0; i < 4; ++i) counts[i] = get_be16(msg + 4 + 2 * i);
  if (counts[0] == 0) return 0;
  const u8* p = msg + DNS_HEADER_LEN;
  for (unsigned q = 0; q < counts[0]; ++q) {
    if (p >= end) return 0;
    p = dnsutil_skipdnsname(msg, p, end);
    // Type and class follow the name, two bytes each; the class, at p + 2, must be 1 (Internet).
    if (!p || end - p < 4) return 0;
    if (get_be16(p + 2) != 1) return 0;
    p += 4;
  }
  // The sum of three 16-bit counts needs the wider type. Counts larger than the message can hold
  // do no harm to the loop: it fails as soon as p reaches the end.
  const unsigned records = unsigned(counts[1]) + counts[2] + counts[3];
  for (unsigned r = 0; r < records; ++r) {
    if (p >= end) return 0;
    p = dnsutil_skipdnsname(msg, p, end);
    // The fixed part of a record: type 2, class 2, time to live 4 and data length 2 bytes.
    if (!p || end - p < 10) return 0;
    const u16 type = get_be16(p);
    const u16 rdlen = get_be16(p + 8);
    p += 10;
    if (end - p < ptrdiff_t(rdlen)) return 0;
    // The data of NS (2), CNAME (5) and PTR (12) records is itself a name, so it must parse within
    // the record's own length. `msg` goes along because a compressed name points back into the
    // message.
    if (type == 2 || type == 5 || type == 12) {
      if (rdlen == 0 || !dnsutil_skipdnsname(msg, p, p + rdlen)) return 0;
    }
    p += rdlen;
  }
  return p == end;
}

}  // namespace

// ---------------------------------------------------------------------------
// Address texts.

const char* ipaddr2str(be32 addr) {
  char* buf = next_addrstr();
  const u32 v = be32_to_cpu(addr);
  snprintf(buf, DP_ADDRSTR_LEN, "%d.%d.%d.%d", int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF),
           int(v & 0xFF));
  return buf;
}

const char* ethaddr2str(const u8* m) {
  char* buf = next_addrstr();
  snprintf(buf, DP_ADDRSTR_LEN, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

const char* ip6addr2str(const u8* a) { return ip6addr2str_buf(a, next_addrstr()); }

const char* ip6addr2str_buf(const u8* a, char* buf) {
  u16 g[8];
  for (int i = 0; i < 8; ++i) g[i] = get_be16(a + 2 * i);

  // Finds the longest run of zero groups; the strict comparison keeps the first of equal runs.
  // 1:0:0:2:0:0:3:4 becomes "1::2:0:0:3:4". A single zero group is shortened as well.
  int best = -1, bestlen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestlen) {
      best = i;
      bestlen = j - i;
    }
    i = j;
  }
  // An IPv4-mapped address (five zero groups, then ffff) is written as plain dotted IPv4.
  // str2in6_addr does not read that short form back, since it wants the groups in front.
  if (best == 0 && bestlen == 5 && a[10] == 0xFF && a[11] == 0xFF) {
    snprintf(buf, DP_ADDRSTR_LEN, "%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
    return buf;
  }
  size_t n = 0;
  auto put = [&](const char* fmt, unsigned v) {
    int w = snprintf(buf + n, DP_ADDRSTR_LEN - n, fmt, v);
    if (w > 0) n += size_t(w);
  };
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The run writes one colon and the next group brings the second with its ":%x". A run that
      // reaches the end has no next group, so it writes both; the all-zero address becomes "::".
      // The loop's own ++i completes the step over the run.
      buf[n++] = ':';
      if (best + bestlen == 8) buf[n++] = ':';
      i += bestlen - 1;
      continue;
    }
    put(i > 0 ? ":%x" : "%x", g[i]);
  }
  buf[n] = 0;
  return buf;
}

int str2in6_addr(const char* text, u8* out) {
  if (!text || !*text) return -1;
  // Groups are collected apart before and behind "::", because the size of the gap is known only
  // once the text has ended.
  u16 before[8], after[8];
  int nb = 0, na = 0;
  bool dbl = false, v4 = false, colon_pending = false;
  u8 v4b[4] = {};
  unsigned val = 0;
  int digits = 0;
  const char* p = text;
  if (*p == ':') {
    if (p[1] != ':') return -1;
    dbl = true;
    p += 2;
  }
  // Closes the current group into the list for its side of "::". The test for 8 comes before the
  // write and keeps both arrays in bounds.
  auto store = [&]() -> bool {
    u16* list = dbl ? after : before;
    int& count = dbl ? na : nb;
    if (count == 8) return false;
    list[count++] = u16(val);
    val = 0;
    digits = 0;
    return true;
  };
  while (*p) {
    const char c = *p;
    if (is_hex(c)) {
      if (digits == 0 && is_dec(c) && rest_is_ipv4(p)) {
        if (!parse_dotted4(p, v4b)) return -1;
        v4 = true;
        colon_pending = false;
        break;
      }
      // At most four digits, so val stays within 16 bits.
      if (digits == 4) return -1;
      val = val * 16 + hexval(c);
      ++digits;
      colon_pending = false;
      ++p;
    } else if (c == ':') {
      if (digits == 0) return -1;  // an empty group outside "::"
      if (!store()) return -1;
      ++p;
      colon_pending = true;
      // store() has already run, so the group in front of "::" went into `before`; setting dbl
      // sends the later ones to `after`. A second "::" would be ambiguous and is refused.
      if (*p == ':') {
        if (dbl) return -1;
        dbl = true;
        colon_pending = false;
        ++p;
      }
    } else {
      return -1;
    }
  }
  if (colon_pending) return -1;  // a text may not end in a single colon
  // The last group has no colon behind it, so the loop did not store it.
  if (digits && !store()) return -1;
  const int groups = nb + na;
  const int room = v4 ? 6 : 8;
  // A dotted tail fills the last two groups and leaves room for six. Without "::" the count must
  // match exactly; with it, fewer groups will do.
  if (dbl ? groups > room : groups != room) return -1;

  u8 addr[16] = {};
  for (int i = 0; i < nb; ++i) put_be16(addr + 2 * i, before[i]);
  for (int i = 0; i < na; ++i) put_be16(addr + 2 * (room - na + i), after[i]);
  if (v4) memcpy(addr + 12, v4b, 4);
  // Copied only now, so a refused text leaves `out` untouched.
  memcpy(out, addr, 16);
  return 0;
}

int str2ipaddr(const char* text, be32* out) {
  u32 v = 0;
  if (text && *text) {
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
      bool neg = false;
      // A minus sign is read so that a negative part gets -2, the range error, and not -1; "-0"
      // counts as 0.
      if (*p == '-') {
        neg = true;
        ++p;
      }
      if (!is_dec(*p)) return -1;
      unsigned long n = 0;
      while (is_dec(*p)) {
        // n stops growing at 1000 or more, so it never exceeds 9999. Further digits are still
        // consumed without overflow, and the range test below refuses the part.
        if (n < 1000) n = n * 10 + unsigned(*p - '0');
        ++p;
      }
      if (neg && n) return -2;
      if (n > 255) return -2;
      v |= u32(n) << (24 - 8 * part);
      if (part < 3) {
        if (*p != '.') return -2;
        ++p;
        if (!*p) break;  // "10." is 10.0.0.0
      }
    }
  }
  *out = cpu_to_be32(v);
  return 0;
}

// ---------------------------------------------------------------------------
// IPv6 extension headers.

int ip6_is_ext_hdr(u8 nh) { return nh == 0 || ip6_ext(nh); }

int ip6_skip_exthdr_raw(const u8* data, unsigned int len, int offset, u8* nexthdr) {
  if (!data || !nexthdr || offset < 0) return -1;
  u8 nh = *nexthdr;
  size_t off = size_t(offset);
  // Only Hop-by-Hop and Destination Options are skipped. The walk stops at a Routing header, which
  // ip6_skip_exthdr_from_ipv6hdr steps over.
  while (nh == 0 || nh == 60) {
    if (len < off + 2) return -1;
    nh = data[off];
    // The length byte counts units of 8 bytes beyond the first 8: 0 means 8 bytes, 1 means 16.
    off += (size_t(data[off + 1]) + 1) * 8;
  }
  if (nh == 43 || nh == 44 || nh == 59) {
    if (len < off + 2) return -1;
  }
  if (off > 0x7FFFFFFF) return -1;
  *nexthdr = nh;
  return int(off);
}

int ip6_skip_exthdr(const sk_buff* skb, int offset, u8* nexthdr) {
  return ip6_skip_exthdr_raw(skb->data, skb->len, offset, nexthdr);
}

int ip6_skip_exthdr_from_ipv6hdr(const u8* ip6h, size_t avail, u8* nexthdr) {
  if (!ip6h || avail < 40) return -1;
  // The payload length does not include the 40-byte fixed header. Taking the smaller of the two
  // bounds keeps the walk inside both the packet's own claim and the bytes present.
  size_t limit = 40 + size_t(get_be16(ip6h + 4));
  if (limit > avail) limit = avail;
  u8 nh = ip6h[6];
  size_t off = 40;
  while (nh == 0 || nh == 43 || nh == 60) {
    if (limit < off + 2) return -1;
    const size_t hlen = (size_t(ip6h[off + 1]) + 1) * 8;
    // limit - off cannot wrap, because the test above made sure that limit is at least off + 2.
    if (hlen > limit - off) return -1;  // runs past the payload
    nh = ip6h[off];
    off += hlen;
  }
  if ((nh == 44 || nh == 59) && limit < off + 2) return -1;
  if (nexthdr) *nexthdr = nh;
  return int(off);
}

int ip6_exthdr_order_is_valid_in_ipv6hdr(const u8* ip6h, size_t avail) {
  if (!ip6h) return 0;
  if (avail < 40) return -1;
  size_t limit = 40 + size_t(get_be16(ip6h + 4));
  if (limit > avail) limit = avail;
  u8 nh = ip6h[6];
  size_t off = 40;
  // With no extension header at all there is no order to check.
  if (nh != 0 && !ip6_ext(nh)) return 1;
  bool first = true;
  for (;;) {
    if (!first && !ip6_ext(nh)) return 1;
    if (limit < off + 2) return -1;
    // In a Fragment header this byte is reserved; zero gives its fixed size of 8.
    const size_t hlen = (size_t(ip6h[off + 1]) + 1) * 8;
    if (hlen > limit - off) return -1;
    const u8 next = ip6h[off];
    off += hlen;
    // Hop-by-Hop is allowed only as the first header, and here at least one came before it: the
    // chain 60, 0 gives -2. If not even its first two bytes are present, the chain counts as cut
    // short.
    if (next == 0) return limit < off + 2 ? -1 : -2;
    if (!ip6_ext(next)) return 1;
    nh = next;
    first = false;
  }
}

// ---------------------------------------------------------------------------
// Checksums.

u16 update_checksum(u16 checksum, int odd, const u8* old, int olen, const u8* nbytes, int nlen) {
  // Both ranges start at the same offset, so one `odd` serves both sums.
  const u32 oldsum = sum16(old, olen, odd != 0);
  const u32 newsum = sum16(nbytes, nlen, odd != 0);
  // The complement of the checksum is the data's sum, from which the old range is taken out and to
  // which the new one is added, modulo 0xFFFF. The set upper 16 bits leave room for the
  // subtraction. Checksum 0xFFFE with the word 1 replaced by 3: 0xFFFF0001 - 1 folds to 0xFFFF,
  // plus 3 folds to 3, and the result is 0xFFFC.
  u32 x = ~u32(checksum) - oldsum;
  x = fold(fold(x));
  x += newsum;
  x = fold(fold(x));
  return u16(~x);
}

namespace {

// Four 64-bit lanes; the compiler maps them onto the vector unit where
// there is one and onto plain registers elsewhere.
typedef u64 csum_lanes __attribute__((vector_size(32)));

// On x86-64 the bulk loop is built twice (DP_CSUM_AVX2).

// A sum congruent (modulo 0xFFFF) to that of the host-order 16-bit words
// of n bytes, n a multiple of 64. Each 64-bit lane adds the two 32-bit
// halves of its words apart, so it cannot overflow before 2^32 blocks; two
// sets of lanes keep two additions in flight.
DP_CSUM_DEFAULT u64 csum_blocks(const u8* p, size_t n) {
  const csum_lanes low = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  csum_lanes a_lo = {}, a_hi = {}, b_lo = {}, b_hi = {};
  for (; n; n -= 64, p += 64) {
    csum_lanes x, y;
    memcpy(&x, p, sizeof x);
    memcpy(&y, p + 32, sizeof y);
    a_lo += x & low;
    a_hi += x >> 32;
    b_lo += y & low;
    b_hi += y >> 32;
  }
  const csum_lanes t = a_lo + a_hi + b_lo + b_hi;
  return t[0] + t[1] + t[2] + t[3];
}

#ifdef DP_CSUM_AVX2
// With AVX2 one multiply-add sums each pair of words into a 32-bit lane, as
// the short path does with SSE2: the words shifted down by 0x8000 to read
// as signed, the 0x10000 per vector added back at the end. In runs of at
// most 4096 blocks a lane's true sum (below 2^30) is exact modulo 2^32.
typedef short csum_i16x16 __attribute__((vector_size(32)));
typedef u32 csum_u32x8 __attribute__((vector_size(32)));
__attribute__((target("avx2"))) u64 csum_blocks(const u8* p, size_t n) {
  const csum_i16x16 one = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  u64 total = 0;
  while (n) {
    const size_t k = n / 64 < 4096 ? n / 64 : 4096;
    n -= k * 64;
    csum_u32x8 a = {}, b = {};
    for (size_t i = 0; i < k; i++, p += 64) {
      csum_i16x16 x, y;
      memcpy(&x, p, sizeof x);
      memcpy(&y, p + 32, sizeof y);
      a += reinterpret_cast<csum_u32x8>(__builtin_ia32_pmaddwd256(x ^ short(-0x8000), one));
      b += reinterpret_cast<csum_u32x8>(__builtin_ia32_pmaddwd256(y ^ short(-0x8000), one));
    }
    // Each block puts one vector into `a` and one into `b`, and each vector lacks 2 * 0x8000 per
    // lane, so k blocks need k * 0x20000 back.
    const csum_u32x8 t = a + b + u32(k << 17);
    for (int l = 0; l < 8; l++) total += t[l];
  }
  return total;
}
#endif

}  // namespace

// Splits off the largest multiple of 64 for the lanes and leaves fewer than 64 bytes to the inline
// tail: 130 bytes give 128 and 2. As the split is at an even offset, the tail's words pair up as
// they would in one pass.
u32 dp_csum_partial_long(const u8* data, size_t len, u32 sum) {
  const size_t bulk = len & ~size_t(63);
  return dp_csum_detail::finish(data + bulk, len - bulk, bulk ? csum_blocks(data, bulk) : 0, sum);
}

u64 dp_csum_host_long(const u8* data, size_t len) {
  const size_t bulk = len & ~size_t(63);
  return dp_csum_detail::sum_short(data + bulk, len - bulk, bulk ? csum_blocks(data, bulk) : 0);
}


// ---------------------------------------------------------------------------
// DNS, protocols.

int packet_is_valid_dns_query_request(const u8* iph, size_t avail) {
  int qr = 0;
  u16 counts[4] = {};
  if (!dns_query_check(iph, avail, &qr, counts)) return 0;
  // A record in any section disqualifies a request, even a lone EDNS option record in the
  // additional section.
  return !qr && counts[1] == 0 && counts[2] == 0 && counts[3] == 0;
}

int packet_is_valid_dns_query_reply(const u8* iph, size_t avail) {
  int qr = 0;
  u16 counts[4] = {};
  if (!dns_query_check(iph, avail, &qr, counts)) return 0;
  return qr && counts[0] != 0;
}

// ICMP reply types to their requests: echo, timestamp, information and address mask. 255 stands
// for a type that is none of these replies.
u8 icmp_rep2req(u8 type) {
  switch (type) {
    case 0:
      return 8;
    case 14:
      return 13;
    case 16:
      return 15;
    case 18:
      return 17;
    default:
      return 255;
  }
}

// TCP, UDP, DCCP, SCTP and UDP-Lite: each starts with source and destination port, the four bytes
// the flow hashes read.
int is_port_protocol(u8 p) { return p == 6 || p == 17 || p == 33 || p == 132 || p == 136; }

const char* bfd_ctrl_state2str(u32 state) {
  switch (state) {
    case 0:
      return "admin down";
    case 1:
      return "down";
    case 2:
      return "init";
    case 3:
      return "up";
    case 255:
      return "not configured";
    default:
      return "=bfdstate";
  }
}

// ---------------------------------------------------------------------------
// Masks.

be32 dphelper_prefixlen2mask(u32 prefixlen) {
  // 0 and 32 or more are handled apart, since a shift by 32 is undefined and a larger length would
  // make the count negative. For 24, (1 << 8) - 1 = 0xFF gives 0xFFFFFF00.
  if (prefixlen == 0) return cpu_to_be32(0);
  if (prefixlen >= 32) return cpu_to_be32(0xFFFFFFFFu);
  return cpu_to_be32(~((1u << (32 - prefixlen)) - 1));
}

u8 dphelper_mask2prefixlen(be32 mask) {
  const u32 v = be32_to_cpu(mask);
  if (!v) return 0;
  // Counts the zero bits at the low end, so the mask's ones must be contiguous: 0xFFFFFF00 has 8,
  // which gives 24. Zero returned above because the builtin is undefined for it.
  return u8(32 - __builtin_ctz(v));
}

// ---------------------------------------------------------------------------
// Headers and flow hashes.

u8* dphelper_get_iphdr(u32 pkttype, sk_buff* skb) {
  skb_set_network_header(skb, int(dp_pkttype2encaplen(pkttype)));
  return skb_network_header(skb);
}

u32 dphelper_output_hash_v4(const u8* iph, u8 protocol, const u8* l4) {
  // The exclusive or makes source and destination interchangeable, here and for the ports below,
  // so both directions of a TCP or UDP flow hash alike.
  const u32 x = get_be32(iph + 12) ^ get_be32(iph + 16);
  u32 h = 0;
  for (int i = 0; i < 4; ++i) h = mix(h, (x >> (8 * i)) & 0xFF);
  // `l4` needs 4 readable bytes for the ports, or 6 for ICMP, where type and code are combined
  // with the identifier at offset 4. For other protocols it is not read.
  if (is_port_protocol(protocol))
    h = mix(h, u32(get_be16(l4) ^ get_be16(l4 + 2)));
  else if (protocol == 1)
    h = mix(h, u32(get_be16(l4) ^ get_be16(l4 + 4)));
  return finish(h);
}

u32 dphelper_output_hash_v6(const u8* ip6h, u8 protocol, const u8* l4) {
  u32 h = 0;
  // Only the first four bytes of each address enter the hash, so between hosts that share them
  // only the ports or the ICMPv6 fields tell flows apart.
  for (int i = 0; i < 4; ++i) h = mix(h, u32(ip6h[8 + i] ^ ip6h[24 + i]));
  if (is_port_protocol(protocol))
    h = mix(h, u32(get_be16(l4) ^ get_be16(l4 + 2)));
  else if (protocol == 58)
    h = mix(h, u32(get_be16(l4) ^ get_be16(l4 + 4)));
  return finish(h);
}
