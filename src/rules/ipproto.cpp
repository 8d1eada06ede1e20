// Protocol names, packet trace texts and scalar parsers.
#include "rules/ipproto.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "datapipe/dphelper.h"

// Indexed by protocol number. Names are given for 0 to 139 and the entries after that are null, so
// each lookup has to test the pointer. Names may repeat: "any" stands at several numbers, and a
// search from the start finds 61.
const char* const ipproto_names[256] = {
    "HOPOPT",      "ICMP",        "IGMP",       "GGP",        "IP",        "ST",
    "TCP",         "CBT",         "EGP",        "IGP",        "BBN-RCC-MON", "NVP-II",
    "PUP",         "ARGUS",       "EMCON",      "XNET",       "CHAOS",     "UDP",
    "MUX",         "DCN-MEAS",    "HMP",        "PRM",        "XNS-IDP",   "TRUNK-1",
    "TRUNK-2",     "LEAF-1",      "LEAF-2",     "RDP",        "IRTP",      "ISO-TP4",
    "NETBLT",      "MFE-NSP",     "MERIT-INP",  "DCCP",       "3PC",       "IDPR",
    "XTP",         "DDP",         "IDPR-CMTP",  "TP++",       "IL",        "IPv6",
    "SDRP",        "IPv6-Route",  "IPv6-Frag",  "IDRP",       "RSVP",      "GRE",
    "DSR",         "BNA",         "ESP",        "AH",         "I-NLSP",    "SWIPE",
    "NARP",        "MOBILE",      "TLSP",       "SKIP",       "IPv6-ICMP", "IPv6-NoNxt",
    "IPv6-Opts",   "any",         "CFTP",       "any",        "SAT-EXPAK", "KRYPTOLAN",
    "RVD",         "IPPC",        "any",        "SAT-MON",    "VISA",      "IPCV",
    "CPNX",        "CPHB",        "WSN",        "PVP",        "BR-SAT-MON", "SUN-ND",
    "WB-MON",      "WB-EXPAK",    "ISO-IP",     "VMTP",       "SECURE-VMTP", "VINES",
    "TTP",         "NSFNET-IGP",  "DGP",        "TCF",        "EIGRP",     "OSPFIGP",
    "Sprite-RPC",  "LARP",        "MTP",        "AX.25",      "IPIP",      "MICP",
    "SCC-SP",      "ETHERIP",     "ENCAP",      "any",        "GMTP",      "IFMP",
    "PNNI",        "PIM",         "ARIS",       "SCPS",       "QNX",       "A/N",
    "IPComp",      "SNP",         "Compaq-Peer", "IPX-in-IP", "VRRP",      "PGM",
    "any",         "L2TP",        "DDX",        "IATP",       "STP",       "SRP",
    "UTI",         "SMP",         "SM",         "PTP",        "ISIS over IPv4", "FIRE",
    "CRTP",        "CRUDP",       "SSCOPMCE",   "IPLT",       "SPS",       "PIPE",
    "SCTP",        "FC",          "RSVP-E2E-IGNORE", "Mobility Header", "UDPLite", "MPLS-in-IP",
    "manet",       "HIP",
};

namespace {

// Returned texts live in these shared slots and are never freed. A text stays intact only until
// IPPROTO_TEXT_RING further buffers have been taken, by whatever thread, so a caller that needs it
// longer must copy it.
char ring[IPPROTO_TEXT_RING][IPPROTO_TEXT_LEN];
std::atomic<unsigned> ring_next{0};

// Appends formatted text, never past `end` (which stays writable for the
// terminator).
__attribute__((format(printf, 3, 4))) char* put(char* p, char* end, const char* fmt, ...) {
  // Once the text has reached `end`, further calls add nothing, so callers can chain put() without
  // checking for room.
  if (p >= end) return p;
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(p, size_t(end - p) + 1, fmt, ap);
  va_end(ap);
  if (n < 0) return p;
  // vsnprintf returns the length the full text would have had. With 5 characters of room and a
  // text of 8, it writes 5 and the terminator and returns 8; the position must then be clipped to
  // `end`, or the next call would start outside the buffer.
  return (size_t(n) > size_t(end - p)) ? end : p + n;
}

// The name of a protocol without taking a ring buffer for "P<n>".
const char* proto_name(unsigned p, char tmp[8]) {
  if (p == 255) return "IP";
  if (p == 58) return "ICMPv6";
  if (p == 94) return "IPIP";
  if (p < 256 && ipproto_names[p]) return ipproto_names[p];
  snprintf(tmp, 8, "P%u", p & 0xFFFFu);
  return tmp;
}

void v4str(char out[16], const u8* a) { snprintf(out, 16, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]); }
// The copy into the caller's storage lets source and destination be held side by side while a line
// is put together.
void v6str(char out[DP_ADDRSTR_LEN], const u8* a) { snprintf(out, DP_ADDRSTR_LEN, "%s", ip6addr2str(a)); }

const char* icmp_unreach[16] = {
    "network unreachable", "host unreachable",    "protocol unreachable", "port unreachable",
    "fragmentation needed", "source route failed", "net unknown",          "host unknown",
    "host isolated",       "net ano",             "host ano",             "net unreachable (tos)",
    "host unreachable (tos)", "packet filtered (adm)", "precedence violation", "precedende cutoff",
};
// These are used as format strings, so each entry must keep exactly one %s, for the gateway.
const char* icmp_redirect[4] = {"redirect net to %s", "redirect host to %s", "redirect net for tos to %s",
                                "redirect host for tos to %s"};

// Reads type and code at once, so the caller must have checked for 2 bytes. Types that need more
// test `n` themselves, and on a short header they break out to the plain type and code line at the
// end.
char* icmp_detail(char* p, char* end, const u8* th, size_t n) {
  const u8 type = th[0], code = th[1];
  char gw[16];
  switch (type) {
    case 0:
    case 8:
      if (n < 8) break;
      return put(p, end, type ? "echo request id=%d seq=%d" : "echo reply id=%d seq=%d", get_be16(th + 4),
                 get_be16(th + 6));
    case 3:
      if (code < 16) return put(p, end, "%s", icmp_unreach[code]);
      return put(p, end, "unreachable code=%d", code);
    case 4:
      return put(p, end, "source quench");
    case 5:
      if (n < 8) break;
      v4str(gw, th + 4);
      if (code < 4) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        return put(p, end, icmp_redirect[code], gw);
#pragma GCC diagnostic pop
      }
      return put(p, end, "redirect code=%d to %s", code, gw);
    case 11:
      if (code == 0) return put(p, end, "ttl count exceeded");
      if (code == 1) return put(p, end, "frag reass time exceeded");
      return put(p, end, "time exceeded code=%d", code);
    case 12:
      return put(p, end, "param problem");
    case 13:
      return put(p, end, "timestamp request");
    case 14:
      return put(p, end, "timestamp reply");
    case 15:
      return put(p, end, "info request");
    case 16:
      return put(p, end, "info reply");
    case 17:
      return put(p, end, "address request");
    case 18:
      return put(p, end, "address reply");
    default:
      break;
  }
  return put(p, end, "type=%d code=%d", type, code);
}

const char* icmp6_unreach[7] = {"no route",         "adm prohibited",
                                "beyond scope of source address", "addr unreachable",
                                "port unreachable", "source address failed policy",
                                "reject route to destination"};

// Null means that no name is known, and icmp6_detail then prints the numbers. Types 1, 3 and 4 are
// missing here because icmp6_detail handles them with their codes.
const char* icmp6_name(u8 type) {
  switch (type) {
    case 2: return "pkt too big";
    case 128: return "echo request";
    case 129: return "echo reply";
    case 130: return "mgm query";
    case 131: return "mgm report";
    case 132: return "mgm reduction";
    case 133: return "RS";
    case 134: return "RA";
    case 135: return "NS";
    case 136: return "NA";
    case 137: return "redirect";
    case 139: return "ni query";
    case 140: return "ni reply";
    case 143: return "mld2 report";
    case 144: return "dhaad request";
    case 145: return "dhaad reply";
    case 146: return "mobile PS";
    case 147: return "mobile PA";
    default: return nullptr;
  }
}

// Needs at least 2 bytes at `th`; protohdr2str checks this before the call.
char* icmp6_detail(char* p, char* end, const u8* th) {
  const u8 type = th[0], code = th[1];
  switch (type) {
    case 1:
      if (code < 7) return put(p, end, "%s", icmp6_unreach[code]);
      return put(p, end, "dest unreach (code %u)", code);
    case 3:
      if (code == 0) return put(p, end, "hop limit exceeded");
      if (code == 1) return put(p, end, "fragtime exceeded");
      return put(p, end, "time exceeded (code %u)", code);
    case 4:
      if (code == 0) return put(p, end, "hdr field problem");
      if (code == 1) return put(p, end, "unknown nexthdr");
      if (code == 2) return put(p, end, "unknown option");
      return put(p, end, "parameter problem (code %u)", code);
    default:
      if (const char* n = icmp6_name(type)) return put(p, end, "%s", n);
      return put(p, end, "type %u code %u", type, code);
  }
}

}  // namespace

char* ipproto_textbuf() {
  // Relaxed order is enough, since the counter only has to hand each caller a different number; it
  // does not publish the contents of a slot.
  return ring[ring_next.fetch_add(1, std::memory_order_relaxed) % IPPROTO_TEXT_RING];
}

const char* ipproto2str(unsigned protocol) {
  if (protocol == 255) return "IP";
  if (protocol == 58) return "ICMPv6";
  if (protocol == 94) return "IPIP";
  if (protocol < 256 && ipproto_names[protocol]) return ipproto_names[protocol];
  // A ring slot is taken only for numbers without a name, so the common protocols do not push out
  // older texts.
  char* buf = ipproto_textbuf();
  snprintf(buf, IPPROTO_TEXT_LEN, "P%u", protocol);
  return buf;
}

int ipproto_parse(u8* protocol, const char* word) {
  if (!word) return -1;
  static constexpr struct {
    const char* name;
    u8 value;
  } fixed[] = {{"ip", 255}, {"ipv4", 0}, {"icmpv6", 58}, {"ipip", 94}};
  // These names go before the table because they override it: "ip" gives 255 here, while the table
  // has "IP" at 4. "IPv6-ICMP" is still found in the table, so it and "icmpv6" both give 58.
  for (const auto& f : fixed)
    if (strcasecmp(word, f.name) == 0) {
      *protocol = f.value;
      return 0;
    }
  for (unsigned i = 0; i < 256; ++i)
    if (ipproto_names[i] && strcasecmp(word, ipproto_names[i]) == 0) {
      *protocol = u8(i);
      return 0;
    }
  // The rule printer writes "p200": the lower-case form reads back too.
  if (word[0] == 'P' || word[0] == 'p') {
    const char* end = nullptr;
    u32 v = 0;
    // parse_uint32 cuts to 32 bits: a long number must not wrap into range.
    if (strlen(word + 1) <= 8 && parse_uint32(word + 1, &end, &v) == 0 && *end == '\0') {
      if (v < 256) {
        *protocol = u8(v);
        return 0;
      }
    }
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Packet texts.

char* protohdr2str(u8 protocol, const u8* th, size_t n, const char* src, const char* dst, char* buf,
                   char* end) {
  // `end` is one past the buffer. Transport bytes missing from the packet are not an error: each
  // case checks its own minimum and otherwise falls back to the line with name and addresses.
  if (!buf || end <= buf) return buf;
  char* const last = end - 1;  // room for the terminator
  *buf = '\0';
  char tmp[8];
  const char* name = proto_name(protocol, tmp);
  char* p = buf;
  // With a null header the length becomes 0, so every case that reads bytes fails its size check
  // and breaks out.
  if (!th) n = 0;
  switch (protocol) {
    case 6:
      // The flags sit in byte 13, hence 14 bytes rather than the 4 that the ports need.
      // tcpflags2str takes a ring slot of its own, next to the one that iph2str or ip6h2str is
      // filling.
      if (n < 14) break;
      return put(p, last, "%s %s:%d -> %s:%d %s", name, src, get_be16(th), dst, get_be16(th + 2),
                 tcpflags2str(th, n));
    case 17:
      if (n < 4) break;
      return put(p, last, "%s %s:%d -> %s:%d", name, src, get_be16(th), dst, get_be16(th + 2));
    case 1:
      if (n < 2) break;
      p = put(p, last, "%s %s -> %s ", name, src, dst);
      return icmp_detail(p, last, th, n);
    case 2: {
      if (n < 1) break;
      p = put(p, last, "%s %s -> %s ", name, src, dst);
      const u8 t = th[0];
      char grp[16] = "";
      // The group address is in bytes 4 to 7. A shorter message of a type that would show its
      // group falls through to the plain type number; the v3 report prints no group and so needs
      // no such check.
      const bool has_group = n >= 8;
      if (has_group) v4str(grp, th + 4);
      if (t == 0x11 && has_group) return put(p, last, "query %s", grp);
      if (t == 0x12 && has_group) return put(p, last, "v1 report %s", grp);
      if (t == 0x16 && has_group) return put(p, last, "v2 report %s", grp);
      if (t == 0x17 && has_group) return put(p, last, "v2 leave %s", grp);
      if (t == 0x22) return put(p, last, "v3 report");
      return put(p, last, "type 0x%x", t);
    }
    case 50:
      if (n < 8) break;
      return put(p, last, "%s %s -> %s SPI %08x SEQ %u", name, src, dst, get_be32(th), get_be32(th + 4));
    case 51:
      if (n < 12) break;
      // In this header the SPI comes after 4 other bytes, so both fields are read 4 bytes later
      // than in the case above.
      return put(p, last, "%s %s -> %s SPI %08x SEQ %u", name, src, dst, get_be32(th + 4), get_be32(th + 8));
    case 108:
      if (n < 4) break;
      return put(p, last, "%s %s -> %s CPI %04x", name, src, dst, get_be16(th + 2));
    case 58:
      if (n < 2) break;
      p = put(p, last, "%s %s -> %s ", "ICMPv6", src, dst);
      return icmp6_detail(p, last, th);
    case 44: {
      if (n < 8) break;
      // The upper 13 bits count units of 8 bytes, so clearing the low three bits gives the offset
      // in bytes directly. For 0x05A9 that is 1448, and the set low bit adds " MF".
      const u16 w = get_be16(th + 2);
      // `name` may still point into `tmp`, and both names are used in the same call, so the inner
      // protocol needs a second buffer.
      char tmp2[8];
      return put(p, last, "%s %s -> %s off=%u%s id=%lu %s", name, src, dst, unsigned(w & 0xFFF8u),
                 (w & 1) ? " MF" : "", (unsigned long)get_be32(th + 4), proto_name(th[0], tmp2));
    }
    default:
      break;
  }
  return put(p, last, "%s %s -> %s", name, src, dst);
}

const char* ip6h2str(const u8* ip6h, size_t len) {
  char* buf = ipproto_textbuf();
  if (!ip6h || len < 40) {
    snprintf(buf, IPPROTO_TEXT_LEN, "(short or unknown header, %zu bytes)", ip6h ? len : size_t(0));
    return buf;
  }
  char s[DP_ADDRSTR_LEN], d[DP_ADDRSTR_LEN];
  v6str(s, ip6h + 8);
  v6str(d, ip6h + 24);
  size_t avail = len - 40;
  // The payload length can only shrink the range, which keeps trailing bytes out of the text and
  // reads inside the buffer. With 100 bytes given and a payload length of 20, the 60 bytes after
  // the header are cut to 20.
  const size_t plen = get_be16(ip6h + 4);
  if (plen < avail) avail = plen;
  // The next-header value of the fixed header alone picks the text; extension headers are not
  // walked.
  protohdr2str(ip6h[6], ip6h + 40, avail, s, d, buf, buf + IPPROTO_TEXT_LEN);
  return buf;
}

const char* iph2str(const u8* iph, size_t len) {
  // IPv6 is passed on before a ring slot is taken, so each call uses one slot for its line
  // whichever version it prints.
  if (iph && len >= 1 && (iph[0] >> 4) == 6) return ip6h2str(iph, len);
  char* buf = ipproto_textbuf();
  // The low nibble counts 32-bit words: 0x45 gives 20 bytes. Values below 20 or beyond the buffer
  // are turned away below, before any address is read.
  const size_t H = (iph && len >= 1) ? size_t(iph[0] & 0x0F) * 4 : 0;
  if (!iph || len < 20 || (iph[0] >> 4) != 4 || H < 20 || H > len) {
    snprintf(buf, IPPROTO_TEXT_LEN, "(short or unknown header, %zu bytes)", iph ? len : size_t(0));
    return buf;
  }
  char s[16], d[16], tmp[8];
  v4str(s, iph + 12);
  v4str(d, iph + 16);
  const u16 frag = get_be16(iph + 6);
  // A later fragment carries no transport header, so its first bytes must not be read as ports.
  // Only the offset is shown: 185 units print as 1480. A first fragment has offset 0 and goes on
  // to the full text.
  if (frag & 0x1FFF) {
    snprintf(buf, IPPROTO_TEXT_LEN, "%s %s -> %s off=%d %s", proto_name(iph[9], tmp), s, d, (frag & 0x1FFF) * 8,
             (frag & 0x2000) ? " MF" : "");
    return buf;
  }
  // The total length bounds the transport bytes as much as the buffer.
  size_t avail = len;
  const size_t tot = get_be16(iph + 2);
  // A total length smaller than the header is ignored, which also keeps the subtraction below from
  // wrapping; the buffer length then counts alone.
  if (tot >= H && tot < avail) avail = tot;
  protohdr2str(iph[9], iph + H, avail - H, s, d, buf, buf + IPPROTO_TEXT_LEN);
  return buf;
}

const char* tcpflags2str(const u8* tcph, size_t len) {
  char* buf = ipproto_textbuf();
  buf[0] = '\0';
  if (!tcph || len < 14) return buf;
  const u8 f = tcph[13];
  // The table order sets the order in the text, so 0x12 prints as "SYN,ACK". Flags that are not
  // listed add nothing.
  static constexpr struct {
    u8 bit;
    const char* name;
  } names[] = {{0x02, "SYN"}, {0x10, "ACK"}, {0x08, "PSH"}, {0x01, "FIN"}, {0x04, "RST"}};
  char* p = buf;
  char* const last = buf + IPPROTO_TEXT_LEN - 1;
  for (const auto& n : names)
    if (f & n.bit) p = put(p, last, "%s%s", p == buf ? "" : ",", n.name);
  return buf;
}

// The count is stored big-endian at byte 44 of the head. A null set counts as empty, which the
// length and text functions rely on or mirror.
u16 ip6_forwardrule_count(const ip6_forwardrule* set) { return set ? get_be16(set->head + 44) : 0; }

// Computes the size from the stored count, so the count must be filled in before this is called on
// a set.
size_t ip6_forwardrule_len(const ip6_forwardrule* set) {
  return set ? IP6_FORWARDRULE_HEADLEN + size_t(IP6_FORWARDRULE_RULELEN) * ip6_forwardrule_count(set) : 0;
}

const char* ip6_forwardrule2str(const ip6_forwardrule* set) {
  char* buf = ipproto_textbuf();
  buf[0] = '\0';
  if (!set) return buf;
  const u8* h = set->head;
  // When this word is set, the text is just "ip" and neither ports nor the protocol bitmap are
  // looked at.
  if (get_be32(h + 4)) {
    snprintf(buf, IPPROTO_TEXT_LEN, "ip");
    return buf;
  }
  char* p = buf;
  char* const last = buf + IPPROTO_TEXT_LEN - 1;
  char tmp[8];
  if (get_be32(h + 8)) p = put(p, last, "ping ");
  const u16 n = ip6_forwardrule_count(set);
  const u8* rules = h + IP6_FORWARDRULE_HEADLEN;
  for (u32 i = 0; i < n && p < last; ++i) {
    const u8* r = rules + i * IP6_FORWARDRULE_RULELEN;
    const u16 low = get_be16(r + 2), high = get_be16(r + 4);
    // Neighbouring rules with the same protocol share one name: TCP 80, TCP 443-445 and UDP 53
    // print as "TCP 80,443-445 UDP 53". The test for the first rule must come first, because the
    // entry before it would lie in the head.
    if (i == 0 || r[1] != (r - IP6_FORWARDRULE_RULELEN)[1])
      p = put(p, last, "%s%s ", i ? " " : "", proto_name(r[1], tmp));
    else
      p = put(p, last, ",");
    if (high > low)
      p = put(p, last, "%hu-%hu", low, high);
    else
      p = put(p, last, "%hu", low);
  }
  for (unsigned proto = 0; proto < 255; ++proto) {
    // The bitmap is kept in big-endian 32-bit words from byte 12 on. Protocol 47 is bit 15 of the
    // second word, at byte 16. The loop ends at 254, so 255 is never printed from the bitmap.
    if (!(get_be32(h + 12 + 4 * (proto / 32)) & (1u << (proto % 32)))) continue;
    if (is_port_protocol(u8(proto))) continue;
    p = put(p, last, "%s%s", p == buf ? "" : " ", proto_name(proto, tmp));
  }
  return buf;
}

// ---------------------------------------------------------------------------
// Scalar parsers.

namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unsigned wrap-around gives the "cut to width" of long numbers.
int parse_number(const char* text, const char** end, u64* value) {
  const char* p = text;
  u64 v = 0;
  int digits = 0;
  if (p && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexval(p[2]) >= 0) {
    p += 2;
    for (int h; (h = hexval(*p)) >= 0; ++p, ++digits) v = v * 16 + u64(h);
  } else if (p && p[0] == '0') {
    for (; *p >= '0' && *p <= '7'; ++p, ++digits) v = v * 8 + u64(*p - '0');
  } else if (p) {
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) v = v * 10 + u64(*p - '0');
  }
  if (end) *end = p ? p : text;
  if (!digits) return -1;
  *value = v;
  return 0;
}

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

const char* skip_assign(const char* p) {
  p = skip_blanks(p);
  for (int i = 0; i < 2 && *p == '='; ++i) ++p;
  return skip_blanks(p);
}

// Decimal, bounded: 0 and the value (saturated), -1 without digits.
int parse_dec(const char* p, const char** end, u32* value) {
  u32 v = 0;
  const char* s = p;
  // Beyond six digits the value sticks at 1000000, so a long number cannot wrap into a valid octet
  // or prefix length: "4294967297" stays far above 255 instead of becoming 1.
  for (; *p >= '0' && *p <= '9'; ++p) v = v < 100000u ? v * 10 + u32(*p - '0') : 1000000u;
  *end = p;
  if (p == s) return -1;
  *value = v;
  return 0;
}

}  // namespace

// Keeps the low 8 bits, so "300" gives 44. A caller that needs a range check has to parse into a
// wider type first, as ipproto_parse does.
int parse_u8(const char* text, const char** end, u8* value) {
  u64 v = 0;
  if (parse_number(text, end, &v) < 0) return -1;
  *value = u8(v);
  return 0;
}

int parse_u16(const char* text, const char** end, u16* value) {
  u64 v = 0;
  if (parse_number(text, end, &v) < 0) return -1;
  *value = u16(v);
  return 0;
}

int parse_ushort(const char* text, const char** end, u16* value) { return parse_u16(text, end, value); }

int parse_uint32(const char* text, const char** end, u32* value) {
  u64 v = 0;
  if (parse_number(text, end, &v) < 0) return -1;
  *value = u32(v);
  return 0;
}

int parse_ulong(const char* text, const char** end, unsigned long* value) {
  u64 v = 0;
  if (parse_number(text, end, &v) < 0) return -1;
  *value = (unsigned long)u32(v);  // the target's long has 32 bits
  return 0;
}

// Returns -1 for a missing number, -2 for one above 255 and -3 for a missing dot, with `end` at
// the place where reading stopped. `addr` is written only on success. Parts are always decimal, so
// "010" is 10 here, and text after the fourth part is left to the caller.
int parse_ipaddr(const char* text, const char** end, be32* addr) {
  const char* p = text ? text : "";
  u32 v = 0;
  int rc = 0;
  for (int part = 0; part < 4; ++part) {
    if (part) {
      if (*p != '.') {
        rc = -3;
        break;
      }
      ++p;
    }
    u32 n = 0;
    if (parse_dec(p, &p, &n) < 0) {
      rc = -1;
      break;
    }
    if (n > 255) {
      rc = -2;
      break;
    }
    v = (v << 8) | n;
  }
  if (end) *end = p;
  if (rc == 0) *addr = cpu_to_be32(v);
  return rc;
}

// Reads an address alone, with "/len", or with a dotted mask after blanks. `addr` and `mask` are
// written only once everything has parsed.
int parse_prefix(const char* text, const char** end, be32* addr, be32* mask) {
  if (!text) return -1;
  const char* p = skip_assign(text);
  be32 a{};
  if (parse_ipaddr(p, &p, &a) < 0) {
    if (end) *end = p;
    return -1;
  }
  // Remembers the end of the address, so that blanks skipped in search of a mask are not consumed
  // when none follows.
  const char* after = p;
  // Without a length or mask the prefix stands for the single host.
  be32 m = cpu_to_be32(0xFFFFFFFFu);
  p = skip_blanks(p);
  if (*p == '/') {
    p = skip_blanks(p + 1);
    u32 len = 0;
    if (parse_dec(p, &p, &len) < 0) {
      if (end) *end = p;
      return -1;
    }
    if (len <= 32) m = dphelper_prefixlen2mask(len);
    after = p;
  } else if (*p >= '0' && *p <= '9') {
    if (parse_ipaddr(p, &p, &m) < 0) {
      if (end) *end = p;
      return -1;
    }
    after = p;
  }
  if (end) *end = after;
  *addr = a;
  *mask = m;
  return 0;
}

int parse_prefix6(const char* text, const char** end, u8 addr[16], u32* prefixlen) {
  if (!text) return -1;
  const char* p = skip_assign(text);
  // The address ends at a slash or blank and is copied out, so that str2in6_addr gets a terminated
  // string. The limit of 43 characters leaves one byte of `tmp` for the terminator.
  const char* s = p;
  while (*p && *p != '/' && *p != ' ' && *p != '\t') ++p;
  if (end) *end = p;
  const size_t n = size_t(p - s);
  if (n == 0 || n > 43) return -1;
  char tmp[44];
  memcpy(tmp, s, n);
  tmp[n] = '\0';
  u8 a[16];
  if (str2in6_addr(tmp, a) < 0) return -1;
  u32 len = 128;
  // The slash must follow the address directly. In "2001:db8:: /32" reading stops at the blank and
  // the length stays 128, unlike in parse_prefix, which skips blanks there.
  if (*p == '/') {
    if (parse_dec(p + 1, &p, &len) < 0) {
      if (end) *end = p;
      return -1;
    }
    if (end) *end = p;
  }
  memcpy(addr, a, 16);
  *prefixlen = len;
  return 0;
}

namespace {

// Each byte is one or two hex digits and the colon is optional, so "0:1a:2b" and "001a2b" give the
// same three bytes. Input that ends early still returns 0 and leaves the remaining bytes of `out`
// as they were; `end` shows how far it got.
int parse_hexbytes(const char* text, const char** end, u8* out, int count) {
  const char* p = text ? text : "";
  for (int i = 0; i < count; ++i) {
    const int h1 = hexval(*p);
    if (h1 < 0) break;
    ++p;
    int v = h1;
    const int h2 = hexval(*p);
    if (h2 >= 0) {
      v = v * 16 + h2;
      ++p;
    }
    out[i] = u8(v);
    // A colon after the last byte is consumed too: reading an OUI from "00:1a:2b:3c" leaves `end`
    // at "3c".
    if (*p == ':') ++p;
  }
  if (end) *end = p;
  return 0;
}

}  // namespace

int parse_mac(const char* text, const char** end, u8 mac[6]) { return parse_hexbytes(text, end, mac, 6); }
int parse_oui(const char* text, const char** end, u8 oui[3]) { return parse_hexbytes(text, end, oui, 3); }
