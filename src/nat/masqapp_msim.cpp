// The messenger gateway. A segment is scanned once from its start; every
// number is read inside the TCP payload (from the data offset to the IP
// total length). Only the first address line that names the sender itself
// with an unprivileged port (or none) is rewritten; a line naming another
// host ends the look at the segment.
#include "nat/masqapp_msim.h"

#include <cstdio>
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_internal.h"
#include "nat/ipmasq_snd.h"
#include "nat/masqapp.h"

namespace {

constexpr u16 kFirstUnprivileged = 1024;
// The text of an announcement (a blank, the address, CR LF "Port: ", the
// port) and of a length fit easily.
constexpr size_t kTextBuffer = 64;
// A body length of more digits is nothing a client sends.
constexpr size_t kMaxLengthDigits = 9;

bool at(const char* p, const char* end, const char* word, size_t n) {
  return size_t(end - p) >= n && memcmp(p, word, n) == 0;
}
bool digit(char c) { return c >= '0' && c <= '9'; }

// The body length of a MSG command line: the digits just before its CR.
struct msg_length {
  const char* digits;  // none when the segment has none
  size_t n;
  int value;
};

enum class form { none, colon, line };
struct announcement {
  form f;
  be32 addr;
  u16 port;           // 0 when none was given
  const char* begin;  // first digit of the address
  const char* stop;   // after the port's digits, or after the address
};

// Four decimal numbers joined by "." at p, each at least one digit and at
// most 255: the position after them, or none with *stop where reading
// ended.
const char* dotted(const char* p, const char* end, be32* addr, const char** stop) {
  u32 a = 0;
  for (int i = 0; i < 4; i++) {
    const char* first = p;
    u32 v = 0;
    for (; p < end && digit(*p); p++) v = v > 255 ? v : v * 10 + u32(*p - '0');
    if (p == first || v > 255) {
      *stop = p;
      return nullptr;
    }
    a = a << 8 | v;
    if (i < 3) {
      if (p >= end || *p != '.') {
        *stop = p;
        return nullptr;
      }
      p++;
    }
  }
  *addr = cpu_to_be32(a);
  return p;
}

// Decimal digits at p, the value cut to 16 bits (0 without digits).
const char* port_digits(const char* p, const char* end, u16* port) {
  u16 v = 0;
  for (; p < end && digit(*p); p++) v = u16(v * 10 + (*p - '0'));
  *port = v;
  return p;
}

// The value of an "IP-Address: " line at `text`: true with the
// announcement, else false with *resume where the scan goes on.
bool parse_address(const char* text, const char* end, announcement* a, const char** resume) {
  const char* r = dotted(text, end, &a->addr, resume);
  if (!r) return false;
  a->begin = text;
  if (r < end && *r == ':') {
    a->f = form::colon;
    a->stop = port_digits(r + 1, end, &a->port);
    return true;
  }
  if (r < end && (*r == '\r' || *r == '\n')) {
    const char* q = r;
    while (q < end && (*q == '\r' || *q == '\n')) q++;
    if (end - q >= 9 && at(q, end, "Port: ", 6)) {
      a->f = form::line;
      a->stop = port_digits(q + 6, end, &a->port);
    } else {
      a->f = form::none;
      a->port = 0;
      a->stop = r;
    }
    return true;
  }
  *resume = r;
  return false;
}

// The child for the announced port: found, else made while the control
// has room; held, or none.
ipmasqentry* open_port(ipmasqentry* e, u16 port, sk_buff* skb) {
  dpmod* mod = e->instance;
  bool made = false;
  ipmasqentry* c = ipmasq_out_get(mod, IPM_PROTO_TCP, e->internal_addr, port, be32{}, 0);
  if (!c) {
    if (!masqapp_child_room(e)) return nullptr;
    c = ipmasq_backward_new(mod, IPM_PROTO_TCP, e->internal_addr, port, be32{}, 0, IPMASQ_F_INBOUND, skb);
    if (!c)
      c = ipmasq_new(mod, IPM_PROTO_TCP, e->internal_addr, port, be32{}, 0, be32{},
                     port == MSIM_DEFAULT_PORT ? MSIM_DEFAULT_PORT : 0,
                     IPMASQ_F_INBOUND | IPMASQ_F_RPORT_OPEN | IPMASQ_F_RADDR_OPEN, skb);
    if (!c) return nullptr;
    made = true;
  }
  const s32 secs = s32(__atomic_load_n(&e->state->timeouts.slot[IPMASQ_TO_TCP_CONNECT], __ATOMIC_RELAXED));
  return masqapp_adopt(e, c, made, secs, 0);
}

// [begin, stop) of the segment whose fixed TCP header ends at `body`
// becomes `text`; a range starting at an odd offset from there takes the
// byte before it along. The change of length; *skb none when the packet
// was lost.
int replace(dpmod* mod, sk_buff** skb, const u8* body, const char* begin, const char* stop, const char* text,
            size_t n, u8* tcp) {
  char buf[kTextBuffer];
  size_t lead = 0;
  if ((reinterpret_cast<const u8*>(begin) - body) & 1) {
    buf[0] = *--begin;
    lead = 1;
  }
  memcpy(buf + lead, text, n);
  const int nlen = int(lead + n), olen = int(stop - begin);
  u8* pos = reinterpret_cast<u8*>(const_cast<char*>(begin));
  if (nlen == olen) {
    const int odd = int((pos - tcp) & 1);
    put_be16(tcp + 16, update_checksum(get_be16(tcp + 16), odd, pos, olen, reinterpret_cast<u8*>(buf), nlen));
    memcpy(pos, buf, size_t(nlen));
    return 0;
  }
  *skb = dpmod_replace_in_packet(mod, *skb, pos, olen, reinterpret_cast<u8*>(buf), nlen);
  return nlen - olen;
}

// The announcement shown with the child's public endpoint, and the MSG
// length moved by the change: the total change of the payload's length.
int rewrite(ipmasqentry* e, sk_buff** skb, const masqapp_segment& s, const announcement& a, const msg_length& m,
            be32 maddr, u16 mport) {
  dpmod* mod = e->instance;
  const u32 v = be32_to_cpu(maddr);
  char text[kTextBuffer];
  int n = snprintf(text, sizeof text, "%u.%u.%u.%u", v >> 24, v >> 16 & 255, v >> 8 & 255, v & 255);
  if (a.f == form::colon) n += snprintf(text + n, sizeof text - size_t(n), ":%u", unsigned(mport));
  if (a.f == form::line) n += snprintf(text + n, sizeof text - size_t(n), "\r\nPort: %u", unsigned(mport));
  const size_t l3 = size_t(s.ip - (*skb)->data), th = size_t(s.tcp - (*skb)->data);
  const size_t moff = m.digits ? size_t(reinterpret_cast<const u8*>(m.digits) - (*skb)->data) : 0;
  int delta = replace(mod, skb, s.tcp + 20, a.begin, a.stop, text, size_t(n), s.tcp);
  if (!*skb) return 0;
  if (!delta) return 0;
  // The length lies before the announcement: the resize left it in place.
  if (m.digits) {
    u8* tcp = (*skb)->data + th;
    const char* digits = reinterpret_cast<const char*>((*skb)->data + moff);
    const int k = snprintf(text, sizeof text, "%d", m.value + delta);
    delta += replace(mod, skb, tcp + 20, digits, digits + m.n, text, size_t(k), tcp);
    if (!*skb) return 0;
  }
  masqapp_tcp_checksum((*skb)->data + l3);
  return delta;
}

}  // namespace

int masqapp_msim_masq(masqapp*, ipmasqentry* e, sk_buff** skb) {
  if (!MASQAPP_ENTRY_OK(e)) return 0;
  masqapp_segment s;
  if (!masqapp_segment_of(*skb, &s)) return 0;
  const char* end = s.end;
  msg_length m{nullptr, 0, 0};
  bool msg_seen = false;
  for (const char* p = s.data; end - p > 21;) {
    // Every segment of a chat is scanned: most bytes start neither word.
    if (*p != 'M' && *p != 'I') {
      p++;
      continue;
    }
    if (!msg_seen && at(p, end, "MSG ", 4)) {
      msg_seen = true;
      const char* cr = static_cast<const char*>(memchr(p + 4, '\r', size_t(end - (p + 4))));
      if (!cr) {
        p += 4;
        continue;
      }
      const char* d = cr;
      while (d > p + 4 && digit(d[-1])) d--;
      const size_t n = size_t(cr - d);
      if (n && n <= kMaxLengthDigits) {
        int v = 0;
        for (const char* q = d; q < cr; q++) v = v * 10 + (*q - '0');
        m = {d, n, v};
      }
      p = cr + 1;
      if (p < end && *p == '\n') p++;
      continue;
    }
    if (!at(p, end, "IP-Address: ", 12)) {
      p++;
      continue;
    }
    announcement a;
    const char* resume = nullptr;
    if (!parse_address(p + 12, end, &a, &resume)) {
      p = resume;
      continue;
    }
    if (a.addr != e->internal_addr) return 0;
    const u16 port = a.port ? a.port : u16(MSIM_DEFAULT_PORT);
    if (a.port && a.port < kFirstUnprivileged) return 0;
    ipmasqentry* c = open_port(e, port, *skb);
    if (!c) return 0;
    const be32 maddr = c->masq_addr;
    const u16 mport = c->wire_masq_port;
    ipmasq_put(c);
    return rewrite(e, skb, s, a, m, maddr, mport);
  }
  return 0;
}

namespace {
constexpr masqapp_ports kMsimPorts[] = {{1863, 0}, {0, 0}};
}  // namespace

masqapp masqapp_msim_struct = {
    .next = nullptr,
    .name = "msim",
    .protocol = IPM_PROTO_TCP,
    .ports = kMsimPorts,
    .masq = masqapp_msim_masq,
};
