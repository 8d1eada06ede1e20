// The access-rule text language: name tables, the rule parser and the rule
// printer. Rule texts come from user space: every word is bounded by the
// work buffer and every number by its range.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "datapipe/dphelper.h"
#include "rules/ipaccess.h"

namespace {

// Each word's position is the number stored in the rule: "deny" is 2 and "range" is 7. Moving or
// inserting a word changes what stored numbers mean and breaks the match with the IPACCESS_
// constants the parser compares against.
constexpr const char* kPolicy[] = {"disabled", "permit", "deny", "reject"};
constexpr const char* kOperator[] = {"none", "eq", "ne", "lt", "le", "gt", "ge", "range"};
constexpr const char* kTcpflag[] = {"none", "connect", "established"};
constexpr const char* kConnflag[] = {"normal", "outgoing", "outgoing-related", "incoming", "incoming-related", "exists"};
constexpr const char* kLogging[] = {"none", "short", "long", "alert"};

// N is deduced from the table, so the search bound follows when a word is added. The comparison is
// exact and case-sensitive, and *value is left alone when nothing matches.
template <size_t N>
int name_parse(const char* const (&names)[N], u32* value, const char* word) {
  if (!word) return -1;
  for (size_t i = 0; i < N; ++i)
    if (strcmp(word, names[i]) == 0) {
      *value = u32(i);
      return 0;
    }
  return -1;
}

// A number past the table's end gives the caller's "illegal" text instead of reading beyond the
// array.
template <size_t N>
const char* name_string(const char* const (&names)[N], u32 value, const char* illegal) {
  return value < N ? names[value] : illegal;
}

// This limit includes the terminator and serves both the rule text taken in and each printed line.
constexpr size_t kMaxText = 1024;
constexpr int kMaxWords = 16;

// The pointers in w point into buf of the same object, so a Words is passed by reference; a copy
// would still point into the old buffer. peek leaves an optional word in place for the next
// clause, take consumes it.
struct Words {
  char buf[kMaxText];
  char* w[kMaxWords];
  int n = 0;
  int i = 0;
  const char* peek() const { return i < n ? w[i] : nullptr; }
  const char* take() { return i < n ? w[i++] : nullptr; }
};

bool is_sep(char c) { return c == ' ' || c == '\t'; }

// One side's address: "any", "host" and an address, an IPv4 address and
// its mask, or an IPv6 prefix. *family is set when an address is given.
int parse_side(Words& ws, ipaccessrule* r, bool source, u8* family) {
  const char* w = ws.take();
  if (!w) return -2;
  u32* a4 = source ? &r->src : &r->dst;
  u32* m4 = source ? &r->srcmask : &r->dstmask;
  u8* a6 = source ? r->src6 : r->dst6;
  u8* plen = source ? &r->src_plen : &r->dst_plen;
  // The address, mask and family keep the zeros written by ipaccess_parse; a zero mask or prefix
  // length is what the printer turns back into "any".
  if (strcmp(w, "any") == 0) return 0;
  if (strcmp(w, "host") == 0) {
    const char* h = ws.take();
    if (!h) return -2;
    if (ipaddr_parse(a4, h) == 0) {
      *m4 = 0xFFFFFFFFu;
      *family = IPACCESS_FAMILY_V4;
      return 0;
    }
    if (str2in6_addr(h, a6) == 0) {
      *plen = 128;
      *family = IPACCESS_FAMILY_V6;
      return 0;
    }
    return -5;
  }
  // An address that reads as IPv4 commits the side to that form: a mask word must follow it.
  if (ipaddr_parse(a4, w) == 0) {
    const char* m = ws.take();
    if (!m) return -2;
    if (ipaddr_parse(m4, m) < 0) return -7;
    *family = IPACCESS_FAMILY_V4;
    return 0;
  }
  const char* slash = strchr(w, '/');
  if (!slash) return -2;
  // w lies inside the work buffer of the same size, so the part before the slash and its
  // terminator fit.
  char addr[kMaxText];
  const size_t n = size_t(slash - w);
  memcpy(addr, w, n);
  addr[n] = '\0';
  if (str2in6_addr(addr, a6) < 0) return -6;
  const char* p = slash + 1;
  if (!*p) return -7;
  u32 len = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return -7;
    // Once the value has passed 128 further digits are checked but not added, so a long number
    // cannot wrap: "1299" stops at 129 and gives -8.
    if (len <= 128) len = len * 10 + u32(*p - '0');
  }
  if (len > 128) return -8;
  *plen = u8(len);
  *family = IPACCESS_FAMILY_V6;
  return 0;
}

// An optional port condition: 0 when none was given or it was read.
int parse_port(Words& ws, u32* op, u16* lo, u16* hi, int badport, int badhigh) {
  // The condition is optional, so the word is only looked at: in "any any" the second "any" is no
  // operator and stays for the destination. "none" is an operator too and needs a port after it.
  const char* w = ws.peek();
  u32 o;
  if (!w || ipaccessoperator_parse(&o, w) < 0) return 0;
  ws.take();
  const char* p = ws.take();
  if (!p) return -2;
  u16 v = 0;
  if (ipport_parse(&v, p) < 0) return badport;
  u16 h = 0;
  // The bounds are kept in the order written; nothing here requires the first to be the lower one.
  if (o == IPACCESS_OP_RANGE) {
    const char* q = ws.take();
    if (!q) return -2;
    if (ipport_parse(&h, q) < 0) return badhigh;
  }
  *op = o;
  // "none" reads its port but keeps no condition.
  *lo = o == IPACCESS_OP_NONE ? 0 : v;
  *hi = h;
  return 0;
}

// Printed lines rotate through four static buffers, so a text from ipaccess_string is overwritten
// by the fourth call after it and must be used or copied before then.
std::atomic<unsigned> line_next{0};
constexpr int kLineRing = 4;
char lines[kLineRing][kMaxText];

// Appends words to one ring buffer. n is the length so far and stays below kMaxText, which leaves
// room for the terminator.
struct Line {
  char* buf;
  size_t n = 0;
  void word(const char* w) {
    if (!*w) return;
    const int k = snprintf(buf + n, kMaxText - n, "%s%s", n ? " " : "", w);
    // snprintf returns the length it wanted, not what it wrote, so n is held at the last byte:
    // 1020 plus 10 becomes 1023, and later words add nothing.
    if (k > 0) n = (n + size_t(k) < kMaxText) ? n + size_t(k) : kMaxText - 1;
  }
};

// The inverse of the IPv4 half of parse_side: mask 0 is "any", a full mask is "host" and the
// address, and any other mask follows the address as a second word.
void addr4(Line& l, u32 a, u32 m) {
  if (m == 0) {
    l.word("any");
    return;
  }
  if (m == 0xFFFFFFFFu) l.word("host");
  l.word(ipaddr_string(a));
  if (m != 0xFFFFFFFFu) l.word(ipaddr_string(m));
}

// IPv6 text that reads back as IPv6: a mapped IPv4 address keeps its
// "::ffff:" prefix.
void v6text(char out[DP_ADDRSTR_LEN + 8], const u8* a) {
  static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (memcmp(a, mapped, 12) == 0)
    snprintf(out, DP_ADDRSTR_LEN + 8, "::ffff:%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
  else
    snprintf(out, DP_ADDRSTR_LEN + 8, "%s", ip6addr2str(a));
}

void addr6(Line& l, const u8* a, u8 plen) {
  char t[DP_ADDRSTR_LEN + 8], w[DP_ADDRSTR_LEN + 16];
  if (plen == 0) {
    l.word("any");
    return;
  }
  v6text(t, a);
  // A length above 128 is printed as a single host as well.
  if (plen >= 128) {
    l.word("host");
    l.word(t);
    return;
  }
  snprintf(w, sizeof w, "%s/%hu", t, (unsigned short)plen);
  l.word(w);
}

// Writes the condition in the word order parse_port reads; only a range has a second port.
void port(Line& l, u32 op, u16 lo, u16 hi) {
  if (op == IPACCESS_OP_NONE) return;
  char n[8];
  l.word(ipaccessoperator_string(op));
  snprintf(n, sizeof n, "%u", lo);
  l.word(n);
  if (op == IPACCESS_OP_RANGE) {
    snprintf(n, sizeof n, "%u", hi);
    l.word(n);
  }
}

}  // namespace

int ipaccesspolicy_parse(u32* value, const char* word) { return name_parse(kPolicy, value, word); }
int ipaccessoperator_parse(u32* value, const char* word) { return name_parse(kOperator, value, word); }
int ipaccesstcpflag_parse(u32* value, const char* word) { return name_parse(kTcpflag, value, word); }
int ipaccessconnectionflag_parse(u32* value, const char* word) {
  // "related" is a short form that prints back as "outgoing-related". The null check is needed
  // because strcmp runs before name_parse tests the word.
  if (word && strcmp(word, "related") == 0) {
    *value = IPACCESS_CONN_OUTGOING_RELATED;
    return 0;
  }
  return name_parse(kConnflag, value, word);
}
int ipaccesslogging_parse(u32* value, const char* word) { return name_parse(kLogging, value, word); }

const char* ipaccesspolicy_string(u32 v) { return name_string(kPolicy, v, "illegal-policy"); }
const char* ipaccessoperator_string(u32 v) { return name_string(kOperator, v, "illegal-operator"); }
const char* ipaccesstcpflag_string(u32 v) { return name_string(kTcpflag, v, "illegal-tcpflag"); }
const char* ipaccessconnectionflag_string(u32 v) { return name_string(kConnflag, v, "illegal-connection-flag"); }
const char* ipaccesslogging_string(u32 v) { return name_string(kLogging, v, "illegal-logging"); }
const char* ipaccessdirection_string(u32 v) { return v == 1 ? "INPUT" : v == 2 ? "OUTPUT" : "NONE"; }

// The result is in host byte order and is stored only on success; the negative codes of str2ipaddr
// pass through.
int ipaddr_parse(u32* addr, const char* text) {
  be32 a{};
  const int rc = str2ipaddr(text ? text : "", &a);
  if (rc < 0) return rc;
  *addr = be32_to_cpu(a);
  return 0;
}

int ipport_parse(u16* port, const char* text) {
  if (!text || *text < '0' || *text > '9') return -1;
  u32 v = 0;
  // Reading ends at the first character that is no digit, so "80x" gives 80. Adding stops once v
  // exceeds 65535, which keeps v from wrapping.
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p)
    if (v <= 65535) v = v * 10 + u32(*p - '0');
  if (v == 0 || v > 65535) return -2;
  *port = u16(v);
  return 0;
}

const char* ipaddr_string(u32 a) {
  char* buf = ipproto_textbuf();
  snprintf(buf, IPPROTO_TEXT_LEN, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return buf;
}

// Reads policy, protocol, source, destination and the optional clauses strictly in that order, and
// the return code tells which step failed. The rule is zeroed first, so clauses not given read as
// 0; after an error it may be partly filled.
int ipaccess_parse(ipaccessrule* r, const char* text) {
  if (!r) return -2;
  memset(r, 0, sizeof *r);
  if (!text) return -2;
  const size_t len = strnlen(text, kMaxText);
  if (len >= kMaxText) return -1;
  Words ws;
  memcpy(ws.buf, text, len);
  ws.buf[len] = '\0';
  // Clearing the blanks before a word also ends the word in front of it. Text of blanks alone
  // leaves no words and gives -2.
  for (char* p = ws.buf; *p && ws.n < kMaxWords;) {
    while (is_sep(*p)) *p++ = '\0';
    if (!*p) break;
    ws.w[ws.n++] = p;
    while (*p && !is_sep(*p)) ++p;
  }
  // Words after the sixteenth are not looked at: end the last one.
  for (int i = 0; i < ws.n; ++i) {
    char* e = ws.w[i];
    while (*e && !is_sep(*e)) ++e;
    *e = '\0';
  }

  const char* w = ws.take();
  if (!w) return -2;
  if (ipaccesspolicy_parse(&r->policy, w) < 0) return -3;
  w = ws.take();
  if (!w) return -2;
  if (strcasecmp(w, "ip") == 0)
    r->protocol = 255;
  else if (ipproto_parse(&r->protocol, w) < 0)
    return -4;

  u8 sfam = 0, dfam = 0;
  int rc = parse_side(ws, r, true, &sfam);
  if (rc < 0) return rc;
  // The codes differ by side, but -8 is also what parse_side returns for a prefix length above
  // 128.
  rc = parse_port(ws, &r->srcop, &r->srcport_lo, &r->srcport_hi, -8, -9);
  if (rc < 0) return rc;
  rc = parse_side(ws, r, false, &dfam);
  if (rc < 0) return rc;
  // A rule of one family cannot hold an address of the other: the
  // condition would be dropped unseen.
  if (sfam && dfam && sfam != dfam) return -2;
  // Zero means the side was "any", so the side with an address decides; with two "any" sides the
  // family stays 0, which covers both.
  r->family = dfam ? dfam : sfam;
  rc = parse_port(ws, &r->dstop, &r->dstport_lo, &r->dstport_hi, -13, -14);
  if (rc < 0) return rc;

  u32 v;
  if ((w = ws.peek()) && ipaccesstcpflag_parse(&v, w) == 0) {
    r->tcpflag = v;
    ws.take();
  }
  // After the keyword a condition must follow. Without the keyword a condition word is still
  // taken, and any other word is left for the logging step.
  if ((w = ws.peek()) && strcmp(w, "connection") == 0) {
    ws.take();
    w = ws.take();
    if (!w) return -15;
    if (ipaccessconnectionflag_parse(&v, w) < 0) return -16;
    r->connflag = v;
  } else if (w && ipaccessconnectionflag_parse(&v, w) == 0) {
    r->connflag = v;
    ws.take();
  }
  if ((w = ws.peek()) && strcmp(w, "log") == 0) {
    ws.take();
    // A bare "log" means the short level; a word after it replaces that.
    r->logging = IPACCESS_LOG_SHORT;
    if ((w = ws.take())) {
      if (ipaccesslogging_parse(&v, w) < 0) return -17;
      r->logging = v;
    }
  } else if (w) {
    // Whatever stands here must be a logging level: an unknown word is a
    // typo, never a condition silently dropped.
    if (ipaccesslogging_parse(&v, w) < 0) return -17;
    r->logging = v;
  }
  // Words behind the logging level are not looked at, so "log long trailing words" is accepted.
  return 0;
}

// The line starts with the family, which ipaccess_parse does not accept, so only the part from the
// policy onwards can be read back.
const char* ipaccess_string(const ipaccessrule* r) {
  Line l{lines[line_next.fetch_add(1, std::memory_order_relaxed) % kLineRing]};
  l.buf[0] = '\0';
  if (!r) return l.buf;
  l.word(r->family == IPACCESS_FAMILY_V4 ? "IPv4" : r->family == IPACCESS_FAMILY_V6 ? "IPv6" : "IPv4 & IPv6");
  l.word(ipaccesspolicy_string(r->policy));

  char proto[24];
  u8 back = 0;
  if (r->protocol == 255) {
    snprintf(proto, sizeof proto, "ip");
  } else {
    const char* n = ipproto2str(r->protocol);
    // A name that would not read back as this protocol (a blank in it, or
    // a shared one such as "any") is written as its number.
    if (strchr(n, ' ') || ipproto_parse(&back, n) < 0 || back != r->protocol)
      snprintf(proto, sizeof proto, "P%u", r->protocol);
    else
      snprintf(proto, sizeof proto, "%s", n);
    // The cast keeps a negative char from reaching tolower, which is undefined for such values.
    for (char* c = proto; *c; ++c) *c = char(tolower(static_cast<unsigned char>(*c)));
  }
  l.word(proto);

  for (int side = 0; side < 2; ++side) {
    const bool s = side == 0;
    if (r->family == IPACCESS_FAMILY_V4)
      addr4(l, s ? r->src : r->dst, s ? r->srcmask : r->dstmask);
    else if (r->family == IPACCESS_FAMILY_V6)
      addr6(l, s ? r->src6 : r->dst6, s ? r->src_plen : r->dst_plen);
    else
      l.word("any");
    if (s)
      port(l, r->srcop, r->srcport_lo, r->srcport_hi);
    else
      port(l, r->dstop, r->dstport_lo, r->dstport_hi);
  }
  // Zero means no condition in these three fields, so nothing is written for it.
  if (r->tcpflag) l.word(ipaccesstcpflag_string(r->tcpflag));
  if (r->connflag) {
    l.word("connection");
    l.word(ipaccessconnectionflag_string(r->connflag));
  }
  if (r->logging) {
    l.word("log");
    l.word(ipaccesslogging_string(r->logging));
  }
  return l.buf;
}
