// The FTP gateway. Only the first keyword of a segment is looked at; every
// number is read inside the TCP payload (from the data offset to the IP
// total length), and an announcement that does not parse, names another
// host or a privileged port, or finds no room for its data entry leaves
// the segment as it is.
#include "nat/masqapp_ftp.h"

#include <cstdio>
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_internal.h"
#include "nat/ipmasq_snd.h"
#include "nat/masqapp.h"
#include "platform/slab.h"

namespace {

constexpr u16 kFirstUnprivileged = 1024;
constexpr size_t kTextBuffer = 128;

bool at(const char* p, const char* end, const char* word, size_t n) {
  return size_t(end - p) >= n && memcmp(p, word, n) == 0;
}
bool at_nocase(const char* p, const char* end, const char* word, size_t n) {
  if (size_t(end - p) < n) return false;
  for (size_t i = 0; i < n; i++) {
    char c = p[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}
const char* find(const char* p, const char* end, const char* word, size_t n) {
  for (; p < end && size_t(end - p) >= n; p++)
    if (memcmp(p, word, n) == 0) return p;
  return nullptr;
}

// Digits only, at least one, the value at most `max`: the position after
// them, or none.
const char* decimal(const char* p, const char* end, u32 max, u32* out) {
  const char* start = p;
  u32 v = 0;
  bool over = false;
  for (; p < end && *p >= '0' && *p <= '9'; p++) {
    if (!over) v = v * 10 + u32(*p - '0');
    over = over || v > max;
  }
  if (p == start || over) return nullptr;
  *out = v;
  return p;
}

// The four dotted numbers filling [p, end) exactly.
bool dotted_quad(const char* p, const char* end, u32* out) {
  u32 a = 0;
  for (int i = 0; i < 4; i++) {
    u32 v;
    p = decimal(p, end, 255, &v);
    if (!p) return false;
    a = a << 8 | v;
    if (i < 3) {
      if (p >= end || *p != '.') return false;
      p++;
    }
  }
  *out = a;
  return p == end;
}

using segment = masqapp_segment;

// An announcement found in a segment: the endpoint and the text that
// carries it, [begin, stop), the byte at `stop` kept.
enum class form { port, eprt, pasv227, epsv229 };
struct announcement {
  form f;
  be32 addr;
  u16 port;
  char delim;
  const char* begin;
  const char* stop;
};

// "229 " ... "(|||port|)" and "227 " ... "(h1,h2,h3,h4,p1,p2)" at p.
bool parse_reply(const char* p, const char* end, announcement* a) {
  if (at(p, end, "229 ", 4)) {
    if (end - p <= 8) return false;
    const char* q = find(p + 4, end, "(|||", 4);
    u32 v;
    const char* r = q ? decimal(q + 4, end, 0xFFFF, &v) : nullptr;
    if (!r || end - r < 2 || r[0] != '|' || r[1] != ')') return false;
    *a = {form::epsv229, be32{}, u16(v), '|', q + 4, r};
    return true;
  }
  if (at(p, end, "227 ", 4)) {
    const char* q = static_cast<const char*>(memchr(p + 4, '(', size_t(end - (p + 4))));
    if (!q) return false;
    be32 addr;
    u16 port;
    const char* r = ftp_parse_ip_and_port(q + 1, end, &addr, &port);
    if (r >= end || *r != ')') return false;
    *a = {form::pasv227, addr, port, '(', q + 1, r};
    return true;
  }
  return false;
}

bool parse_eprt_command(const char* p, const char* end, announcement* a) {
  if (!at(p, end, "EPRT ", 5) || end - p < 6) return false;
  const char d = p[5];
  int family = 0;
  u8 a6[16];
  u16 port = 0;
  const char* r = ftp_parse_eprt(p + 6, end, d, &family, a6, &port);
  if (r >= end || family != 2) return false;
  *a = {form::eprt, cpu_to_be32(get_be32(a6 + 12)), port, d, p + 6, r};
  return true;
}

bool passive_command(const char* p, const char* end) {
  return at_nocase(p, end, "PASV\r\n", 6) || at_nocase(p, end, "EPSV\r\n", 6);
}

// What the send direction may rewrite: a LAN client's PORT or EPRT, or a
// LAN server's passive reply after the WAN client asked for passive mode.
bool outgoing_announcement(const ipmasqentry* e, const char* p, const char* end, announcement* a) {
  if (end - p >= 2 && p[0] == '2' && p[1] == '2') {
    if (end - p < 4 || !parse_reply(p, end, a)) return false;
    if (!(e->flags.load() & FTP_F_WAN_PASSIVE)) return false;
    if (a->f == form::epsv229) a->addr = e->internal_addr;
  } else if (at(p, end, "PORT ", 5)) {
    be32 addr;
    u16 port;
    const char* r = ftp_parse_ip_and_port(p + 5, end, &addr, &port);
    if (r >= end || (*r != '\r' && *r != '\n')) return false;
    *a = {form::port, addr, port, ' ', p + 5, r};
  } else if (!parse_eprt_command(p, end, a)) {
    return false;
  }
  return a->addr == e->internal_addr && a->port >= kFirstUnprivileged;
}

int text_of(const announcement& a, be32 maddr, u16 mport, char* out, size_t room) {
  const u32 m = be32_to_cpu(maddr);
  switch (a.f) {
    case form::port:
    case form::pasv227:
      return snprintf(out, room, "%d,%d,%d,%d,%d,%d", int(m >> 24), int(m >> 16 & 255), int(m >> 8 & 255),
                      int(m & 255), mport >> 8, mport & 255);
    case form::epsv229: return snprintf(out, room, "%u", unsigned(mport));
    case form::eprt: {
      // Not the shared ring of address texts: other processors rewrite too.
      char dotted[16];
      ipmasq_addr2str(maddr, dotted);
      return snprintf(out, room, "1%c%s%c%u", a.delim, dotted, a.delim, unsigned(mport));
    }
  }
  return -1;
}

// The announced endpoint becomes the child's public one.
int rewrite(ipmasqentry* e, sk_buff** skb, const segment& s, const announcement& a, be32 maddr, u16 mport,
            char* buf) {
  const char* begin = a.begin;
  size_t lead = 0;
  // The replaced range starts on an even offset into the segment: the byte
  // before an odd start is written again.
  if ((begin - reinterpret_cast<const char*>(s.tcp + 20)) & 1) {
    begin--;
    buf[0] = *begin;
    lead = 1;
  }
  const int t = text_of(a, maddr, mport, buf + lead, kTextBuffer - lead);
  if (t < 0 || size_t(t) >= kTextBuffer - lead) return 0;
  const int nlen = int(lead) + t, olen = int(a.stop - begin);
  u8* pos = reinterpret_cast<u8*>(const_cast<char*>(begin));
  if (nlen == olen) {
    const int odd = int((pos - s.tcp) & 1);
    put_be16(s.tcp + 16, update_checksum(get_be16(s.tcp + 16), odd, pos, olen, reinterpret_cast<u8*>(buf), nlen));
    memcpy(pos, buf, size_t(nlen));
    return 0;
  }
  const size_t l3 = size_t(s.ip - (*skb)->data);
  sk_buff* n = dpmod_replace_in_packet(e->instance, *skb, pos, olen, reinterpret_cast<u8*>(buf), nlen);
  *skb = n;
  if (!n) return 0;
  masqapp_tcp_checksum(n->data + l3);
  return nlen - olen;
}

// Every segment of a control connection is scanned: a table rules out
// most bytes by their first character alone, without a branch that text
// would make hard to predict.
struct first_chars {
  u8 t[256];
  constexpr first_chars() : t() {
    t[u8('2')] = 1;
    t[u8('P')] = t[u8('p')] = 2;
    t[u8('E')] = t[u8('e')] = 3;
  }
};
constexpr first_chars kFirst;

// At least three bytes are left.
bool keyword_at(const char* p, size_t n) {
  const char* end = p + n;
  switch (kFirst.t[u8(p[0])]) {
    case 0: return false;
    case 1: return p[1] == '2' && (p[2] == '7' || p[2] == '9');
    case 2: return at_nocase(p, end, "PASV", 4) || at(p, end, "PORT", 4);
    default: return at_nocase(p, end, "EPSV", 4) || at(p, end, "EPRT", 4);
  }
}

}  // namespace

const char* skip_till_PASV_EPSV_PORT_EPRT_227_229(const char* p, size_t* n) {
  if (!p) return nullptr;
  size_t left = *n;  // a local count: the text's bytes could alias *n
  if (left < 3) return p;
  for (; left > 2; p++, left--)
    if (kFirst.t[u8(*p)] && keyword_at(p, left)) break;
  *n = left;
  return p;
}

const char* ftp_parse_ip_and_port(const char* text, const char* end, be32* addr, u16* port) {
  u32 v[6];
  const char* p = text;
  for (int i = 0; i < 6; i++) {
    p = decimal(p, end, 255, &v[i]);
    if (!p) return end;
    if (i < 5) {
      if (p >= end || *p != ',') return end;
      p++;
    }
  }
  if (p >= end) return end;
  *addr = cpu_to_be32(v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3]);
  *port = u16(v[4] << 8 | v[5]);
  return p;
}

const char* ftp_parse_eprt(const char* text, const char* end, char d, int* family, u8 addr6[16], u16* port) {
  if (end - text < 3) return end;
  int fam;
  if (text[0] == '1')
    fam = 2;
  else if (text[0] == '2')
    fam = 10;
  else
    return end;
  if (text[1] != d) return end;
  const char* a = text + 2;
  const char* q = static_cast<const char*>(memchr(a, d, size_t(end - a)));
  if (!q || q - a > 63) return end;
  if (fam == 2) {
    u32 v4;
    if (!dotted_quad(a, q, &v4)) return end;
    memset(addr6, 0, 10);
    addr6[10] = addr6[11] = 0xFF;
    put_be32(addr6 + 12, v4);
  } else {
    char text6[64];
    memcpy(text6, a, size_t(q - a));
    text6[q - a] = 0;
    if (str2in6_addr(text6, addr6) != 0) return end;
  }
  u32 v;
  const char* r = decimal(q + 1, end, 0xFFFF, &v);
  if (!r || r >= end || *r != d) return end;
  *family = fam;
  *port = u16(v);
  return r;
}

namespace {

// An existing entry, else one of the NAT's constructors (the keep-address
// one first) while the control has room for another child.
ipmasqentry* open_child(ipmasqentry* control, u8 protocol, be32 iaddr, u16 iport, be32 raddr, u16 rport,
                        u32 keep_flags, u32 masq_flags, sk_buff** skb, u32 clear) {
  dpmod* mod = control->instance;
  bool made = false;
  ipmasqentry* c = ipmasq_out_get(mod, protocol, iaddr, iport, raddr, rport);
  if (!c) {
    if (!masqapp_child_room(control)) return nullptr;
    c = ipmasq_backward_new(mod, protocol, iaddr, iport, raddr, rport, keep_flags, *skb);
    if (!c) c = ipmasq_new(mod, protocol, iaddr, iport, raddr, rport, be32{}, 0, masq_flags, *skb);
    if (!c) return nullptr;
    made = true;
  }
  const s32 secs = s32(__atomic_load_n(&control->state->timeouts.slot[IPMASQ_TO_TCP_CONNECT], __ATOMIC_RELAXED));
  return masqapp_adopt(control, c, made, secs, clear);
}

}  // namespace

ipmasqentry* ftp_open_port_incoming(ipmasqentry* control, u8 protocol, be32 peer, be32 iaddr, u16 iport,
                                    sk_buff** skb, u32 clear) {
  return open_child(control, protocol, iaddr, iport, peer, 0, IPMASQ_F_INBOUND,
                    IPMASQ_F_INBOUND | IPMASQ_F_RPORT_OPEN, skb, clear);
}

ipmasqentry* ftp_open_port_outgoing(ipmasqentry* control, u8 protocol, be32 raddr, u16 rport, sk_buff** skb,
                                    u32 clear) {
  return open_child(control, protocol, control->internal_addr, 0, raddr, rport, 0, IPMASQ_F_INTPORT_OPEN, skb,
                    clear);
}

namespace {

// The segment's first keyword (none when there is nothing to read); a
// passive-mode command there sets `passive` on the control entry.
const char* first_keyword(ipmasqentry* e, sk_buff* skb, u32 passive, segment* s) {
  if (!masqapp_segment_of(skb, s)) return nullptr;
  size_t n = size_t(s->end - s->data);
  const char* p = skip_till_PASV_EPSV_PORT_EPRT_227_229(s->data, &n);
  if (!p || n == 0) return nullptr;
  if (passive_command(p, s->end)) e->flags.fetch_or(passive);
  return p;
}

}  // namespace

int masqapp_ftp_masq(masqapp*, ipmasqentry* e, sk_buff** skb) {
  if (!MASQAPP_ENTRY_OK(e)) return 0;
  segment s;
  const char* p = first_keyword(e, *skb, FTP_F_LAN_PASSIVE, &s);
  if (!p) return 0;
  announcement a;
  if (!outgoing_announcement(e, p, s.end, &a)) return 0;
  // The text buffer first: an opened port must get its announcement.
  char* buf = static_cast<char*>(kmalloc(kTextBuffer, GFP_ATOMIC));
  if (!buf) return 0;
  const bool reply = a.f == form::pasv227 || a.f == form::epsv229;
  const be32 peer = cpu_to_be32(get_be32(s.ip + 16));
  int delta = 0;
  if (ipmasqentry* c = ftp_open_port_incoming(e, IPM_PROTO_TCP, peer, a.addr, a.port, skb,
                                              reply ? u32(FTP_F_WAN_PASSIVE) : 0u)) {
    const be32 maddr = c->masq_addr;
    const u16 mport = c->wire_masq_port;
    ipmasq_put(c);
    delta = rewrite(e, skb, s, a, maddr, mport, buf);
  }
  kfree(buf);
  return delta;
}

int masqapp_ftp_demasq(masqapp*, ipmasqentry* e, sk_buff** skb) {
  if (!MASQAPP_ENTRY_OK(e)) return 0;
  segment s;
  const char* p = first_keyword(e, *skb, FTP_F_WAN_PASSIVE, &s);
  if (!p) return 0;
  announcement a;
  ipmasqentry* c = nullptr;
  // Port 0 would make an entry open to every remote port.
  if (parse_eprt_command(p, s.end, &a)) {
    if (a.port) c = ftp_open_port_outgoing(e, IPM_PROTO_TCP, a.addr, a.port, skb, 0);
  } else if ((e->flags.load() & FTP_F_LAN_PASSIVE) && parse_reply(p, s.end, &a) && a.port) {
    const be32 raddr = a.f == form::epsv229 ? e->remote_addr : a.addr;
    c = ftp_open_port_outgoing(e, IPM_PROTO_TCP, raddr, a.port, skb, FTP_F_LAN_PASSIVE);
  }
  if (c) ipmasq_put(c);
  return 0;
}

namespace {
constexpr masqapp_ports kFtpPorts[] = {{21, 21}, {0, 0}};
}  // namespace

masqapp masqapp_ftp_struct = {
    .next = nullptr,
    .name = "ftp",
    .protocol = IPM_PROTO_TCP,
    .ports = kFtpPorts,
    .masq = masqapp_ftp_masq,
    .demasq = masqapp_ftp_demasq,
};
masqapp* const masqapp_ftp_desc = &masqapp_ftp_struct;
