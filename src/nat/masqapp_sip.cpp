// The SIP gateway. A datagram is read as lines inside its UDP payload
// (from the UDP header to the UDP length, itself inside the IP total
// length): a line ends at its LF, a last part without one is not looked
// at, and every number and address is read up to its line's end. The
// header lines (up to the first empty line) carry the request line,
// Contact, Via and Content-Length; the lines after it are the SDP body.
// Positions are offsets from the packet's data, so that they stay true
// when a longer text makes the packet move.
#include "nat/masqapp_sip.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_internal.h"
#include "nat/masqapp.h"
#include "rules/ipproto.h"

namespace {

// The datagram under rewrite.
struct sipmsg {
  dpmod* mod;
  sk_buff** skb;
  size_t l3;   // IP header
  size_t l4;   // UDP header
  size_t end;  // end of the UDP payload
};

const char* base_of(const sipmsg& m) { return reinterpret_cast<const char*>((*m.skb)->data); }

bool message_of(dpmod* mod, sk_buff** skb, sipmsg* m) {
  masqapp_payload p;
  if (!masqapp_ipv4_payload(*skb, IPM_PROTO_UDP, 8, &p)) return false;
  const u32 ulen = get_be16(p.l4 + 4);
  if (ulen < 8 || ulen > size_t(p.end - p.l4)) return false;
  const u8* data = (*skb)->data;
  *m = {mod, skb, size_t(p.ip - data), size_t(p.l4 - data), size_t(p.l4 - data) + ulen};
  return true;
}

// The line at `off`: its LF's offset into *le; false when no LF ends it
// inside the payload.
bool line_at(const sipmsg& m, size_t off, size_t* le) {
  if (off >= m.end) return false;
  const char* p = base_of(m) + off;
  const void* lf = memchr(p, '\n', m.end - off);
  if (!lf) return false;
  *le = off + size_t(static_cast<const char*>(lf) - p);
  return true;
}
bool empty_line(const char* p, size_t len) { return len == 0 || (len == 1 && p[0] == '\r'); }

bool starts(const char* p, const char* end, const char* w) {
  const size_t n = strlen(w);
  return size_t(end - p) >= n && memcmp(p, w, n) == 0;
}
const char* find(const char* p, const char* end, const char* w) {
  const size_t n = strlen(w);
  for (; size_t(end - p) >= n; p++)
    if (memcmp(p, w, n) == 0) return p;
  return nullptr;
}

// parse_u16 and parse_ipaddr read NUL-ended texts: they get a copy of what
// the line holds, at most N - 1 bytes of [p, le). The position after what
// was read, or none when `parse` refused it or read the whole copy (the
// text could go on beyond it).
template <size_t N, typename Parse>
const char* parse_copy(const char* p, const char* le, Parse parse) {
  char buf[N];
  const size_t n = size_t(le - p) < N - 1 ? size_t(le - p) : N - 1;
  memcpy(buf, p, n);
  buf[n] = 0;
  const char* stop = buf;
  if (!parse(buf, &stop) || size_t(stop - buf) == N - 1) return nullptr;
  return p + (stop - buf);
}
// A number as parse_u16 reads it, but one above 65535 is no port (cut to
// 16 bits, 70596 would pass for 5060).
bool read_u16(const char* p, const char* le, u16* v, const char** after) {
  u32 x = 0;
  const char* r = parse_copy<9>(
      p, le, [&x](const char* t, const char** stop) { return parse_uint32(t, stop, &x) == 0 && x <= 0xFFFF; });
  if (!r) return false;
  *v = u16(x);
  *after = r;
  return true;
}
bool read_addr(const char* p, const char* le, be32* a, const char** after) {
  const char* r =
      parse_copy<17>(p, le, [a](const char* t, const char** stop) { return parse_ipaddr(t, stop, a) == 0; });
  if (r) *after = r;
  return r != nullptr;
}

s32 timeout_of(const ipmasqentry* e, int slot) {
  return s32(__atomic_load_n(&e->state->timeouts.slot[slot], __ATOMIC_RELAXED));
}

// The entry of the internal host's UDP port `iport` towards anywhere
// (found, or made with the public port `mport` asked for, 0 leaving it to
// the NAT), a child of the SIP entry for `secs`: its public port, 0 when
// there is none. A port below 1024 is no media port: none.
u16 media_child(ipmasqentry* e, u16 iport, u16 mport, u32 flags, s32 secs, sk_buff* skb) {
  if (iport < MASQAPP_FIRST_CHILD_PORT) return 0;
  bool made = false;
  ipmasqentry* c = ipmasq_out_get(e->instance, IPM_PROTO_UDP, e->internal_addr, iport, be32{}, 0);
  if (!c) {
    if (!masqapp_child_room(e)) return 0;
    c = ipmasq_new(e->instance, IPM_PROTO_UDP, e->internal_addr, iport, be32{}, 0, e->masq_addr, mport,
                   (e->flags.load() & SIP_MEDIA_KEPT_FLAGS) | flags, skb);
    if (!c) return 0;
    made = true;
  }
  c = masqapp_adopt(e, c, made, secs, 0);
  if (!c) return 0;
  const u16 pub = c->wire_masq_port;
  ipmasq_put(c);
  return pub;
}

// ---------------------------------------------------------------------------
// Switch off: the media ports of the SDP opened, the text left alone.

void open_media(ipmasqentry* e, u16 p, bool rtcp_given, u16 rtcp, s32 secs, sk_buff* skb) {
  // Port 0 is a disabled stream; 65535 has no next port.
  if (!p) return;
  media_child(e, p, p, SIP_MEDIA_FLAGS, secs, skb);
  const u16 r = rtcp_given ? rtcp : (p < 0xFFFF ? u16(p + 1) : 0);
  if (r) media_child(e, r, r, SIP_MEDIA_FLAGS, secs, skb);
}

void open_announced(ipmasqentry* e, const sipmsg& m) {
  const s32 secs = timeout_of(e, IPMASQ_TO_UDP_EARLY);
  bool body = false, pending = false, rtcp_given = false;
  u16 media = 0, rtcp = 0;
  size_t le;
  for (size_t ls = m.l4 + 8; line_at(m, ls, &le); ls = le + 1) {
    const char* p = base_of(m) + ls;
    const char* end = base_of(m) + le;
    if (!body) {
      body = empty_line(p, le - ls);
      continue;
    }
    if (le - ls < 3) continue;
    if (p[0] == 'm' && p[1] == '=') {
      if (pending) open_media(e, media, rtcp_given, rtcp, secs, *m.skb);
      pending = true;
      rtcp_given = false;
      media = 0;
      const char* b = static_cast<const char*>(memchr(p, ' ', le - ls));
      const char* after;
      if (b && !read_u16(b + 1, end, &media, &after)) media = 0;
    } else if (p[0] == 'a' && p[1] == '=' && starts(p + 2, end, "rtcp:")) {
      const char* after;
      rtcp_given = read_u16(p + 7, end, &rtcp, &after) || rtcp_given;
    }
  }
  if (pending) open_media(e, media, rtcp_given, rtcp, secs, *m.skb);
}

// ---------------------------------------------------------------------------
// Switch on: the rewrite.

struct walk {
  ipmasqentry* e;
  sipmsg m;
  masqapp_sip_rewrite ctx;
  be32 find_addr;
  u16 find_port;
  // The audio stream handled: its RTCP entry, while its section lasts.
  bool rtcp_section;
  u16 rtcp_port;
  u16 rtcp_public;
};

void texts(masqapp_sip_rewrite* ctx, be32 addr, u16 port) {
  ipmasq_addr2str(addr, ctx->addr);
  ctx->addrlen = u8(strlen(ctx->addr));
  ctx->portlen = u8(snprintf(ctx->port, sizeof ctx->port, "%d", port));
}

// [at, at + olen) becomes `text`; the line's end, the payload's end and
// `change` move with it. False when the packet could not grow and is gone.
bool replace(walk* w, size_t at, size_t olen, const char* text, size_t nlen, size_t* le, s16* change) {
  sk_buff* n = dpmod_replace_in_packet(w->m.mod, *w->m.skb, (*w->m.skb)->data + at, int(olen),
                                       reinterpret_cast<const u8*>(text), int(nlen));
  *w->m.skb = n;
  if (!n) return false;
  const long d = long(nlen) - long(olen);
  w->m.end = size_t(long(w->m.end) + d);
  *le = size_t(long(*le) + d);
  *change = s16(*change + d);
  return true;
}

bool replace_number(walk* w, size_t at, size_t olen, long v, size_t* le, s16* change) {
  char buf[64];
  const int n = snprintf(buf, sizeof buf, "%ld", v);
  return replace(w, at, olen, buf, size_t(n), le, change);
}

// At `at` an address equal to the one to find becomes the address text
// (`aflag`); a ":" and a port equal to the one to find right behind it
// then become the port text (`pflag`). A port behind another host's
// address or a name is that host's and stays. *next is where the search
// goes on; -1 when the packet is gone.
int swap_endpoint(walk* w, size_t at, size_t* le, u32 aflag, u32 pflag, size_t* next) {
  *next = at;
  const char* base = base_of(w->m);
  const char* after;
  be32 a;
  if (!read_addr(base + at, base + *le, &a, &after) || a != w->find_addr) return 0;
  if (!replace(w, at, size_t(after - (base + at)), w->ctx.addr, w->ctx.addrlen, le, &w->ctx.header_change))
    return -1;
  w->ctx.done |= aflag;
  const size_t colon = at + w->ctx.addrlen;
  *next = colon;
  base = base_of(w->m);
  u16 port;
  if (colon >= *le || base[colon] != ':' || !read_u16(base + colon + 1, base + *le, &port, &after) ||
      port != w->find_port)
    return 0;
  if (!replace(w, colon + 1, size_t(after - (base + colon + 1)), w->ctx.port, w->ctx.portlen, le,
               &w->ctx.header_change))
    return -1;
  w->ctx.done |= pflag;
  *next = colon + 1 + w->ctx.portlen;
  return 0;
}

// The requests whose line names the user agent itself; REGISTER and
// UPDATE name the registrar or the dialog's target, a status line nobody.
constexpr const char* kMethods[] = {"ACK",     "BYE",     "INFO",      "INVITE", "REFER", "NOTIFY",
                                    "MESSAGE", "OPTIONS", "SUBSCRIBE", "CANCEL", "PRACK"};

int masqapp_sip_message_header(walk* w, size_t ls, size_t* le) {
  const char* base = base_of(w->m);
  bool method = false;
  for (const char* name : kMethods)
    if (name[0] == base[ls] && starts(base + ls, base + *le, name)) method = true;
  if (!method) return 0;
  const char* at = static_cast<const char*>(memchr(base + ls, '@', *le - ls));
  size_t next;
  return at ? swap_endpoint(w, size_t(at - base) + 1, le, SIP_DONE_REQUEST_ADDR, SIP_DONE_REQUEST_PORT, &next) : 0;
}

int masqapp_sip_contact_header(walk* w, size_t ls, size_t* le) {
  const char* base = base_of(w->m);
  if (base[ls] != 'C' || !find(base + ls, base + *le, "Contact")) return 0;
  size_t pos = ls;
  for (int i = 0; i < 10 && pos < *le; i++) {
    base = base_of(w->m);
    const char* at = static_cast<const char*>(memchr(base + pos, '@', *le - pos));
    if (!at) break;
    if (swap_endpoint(w, size_t(at - base) + 1, le, SIP_DONE_CONTACT_ADDR, SIP_DONE_CONTACT_PORT, &pos) < 0)
      return -1;
  }
  return 0;
}

int masqapp_sip_via_header(walk* w, size_t ls, size_t* le) {
  const char* base = base_of(w->m);
  const char* end = base + *le;
  if (base[ls] != 'V') return 0;
  const char* v = find(base + ls, end, "Via");
  const char* s = v ? find(v + 3, end, "SIP/2.0/") : nullptr;
  const char* b = s ? static_cast<const char*>(memchr(s + 8, ' ', size_t(end - (s + 8)))) : nullptr;
  size_t next;
  return b ? swap_endpoint(w, size_t(b - base) + 1, le, SIP_DONE_VIA_ADDR, SIP_DONE_VIA_PORT, &next) : 0;
}

// The first header line holding "Content-Length" whose value reads as a
// number gets the body's change added; 0 (no body) stays.
int masqapp_sip_content_length(walk* w) {
  size_t le;
  for (size_t ls = w->m.l4 + 8; line_at(w->m, ls, &le); ls = le + 1) {
    const char* base = base_of(w->m);
    const char* end = base + le;
    if (empty_line(base + ls, le - ls)) return 0;
    if (le - ls < 3 || !find(base + ls, end, "Content-Length")) continue;
    const char* v = static_cast<const char*>(memchr(base + ls, ' ', le - ls));
    if (!v) continue;
    while (v < end && *v == ' ') v++;
    u16 n;
    const char* after;
    if (!read_u16(v, end, &n, &after)) continue;
    const long nv = long(n) + w->ctx.body_change;
    if (n == 0 || nv < 0) return 0;
    if (!replace_number(w, size_t(v - base), size_t(after - v), nv, &le, &w->ctx.header_change)) return -1;
    w->ctx.done |= SIP_DONE_CONTENT_LENGTH;
    return 0;
  }
  return 0;
}

int sdp_connection_line(walk* w, size_t ls, size_t* le) {
  const char* base = base_of(w->m);
  const char* end = base + *le;
  if (!starts(base + ls, end, "c=")) return 0;
  const char* t = find(base + ls, end, "IN IP4 ");
  be32 a;
  const char* after;
  if (!t || !read_addr(t + 7, end, &a, &after) || a != w->find_addr) return 0;
  if (!replace(w, size_t(t + 7 - base), size_t(after - (t + 7)), w->ctx.addr, w->ctx.addrlen, le,
               &w->ctx.body_change))
    return -1;
  w->ctx.done |= SIP_DONE_SDP_CONNECTION;
  return 0;
}

// An audio stream on port p gets an RTP entry (a pair of public ports
// asked for) and one for its RTCP on the host's next port, reached at the
// next public port, as the peer reads the line. An entry that cannot be
// made leaves the line as it is.
int sdp_media_line(walk* w, size_t ls, size_t* le) {
  const char* base = base_of(w->m);
  const char* end = base + *le;
  if (!starts(base + ls, end, "m=")) return 0;
  const char* t = find(base + ls, end, "audio ");
  u16 p;
  const char* after;
  if (!t || !read_u16(t + 6, end, &p, &after) || !p) return 0;
  const size_t at = size_t(t + 6 - base), olen = size_t(after - (t + 6));
  ipmasqentry* e = w->e;
  const s32 secs = timeout_of(e, IPMASQ_TO_UDP);
  const u16 pub = media_child(e, p, 0, SIP_RTP_FLAGS, secs, *w->m.skb);
  if (!pub) return 0;
  w->rtcp_section = true;
  w->rtcp_port = p < 0xFFFF ? u16(p + 1) : 0;
  w->rtcp_public = w->rtcp_port ? media_child(e, w->rtcp_port, pub < 0xFFFF ? u16(pub + 1) : 0, SIP_MEDIA_FLAGS,
                                              secs, *w->m.skb)
                                : 0;
  if (pub != p && !replace_number(w, at, olen, pub, le, &w->ctx.body_change)) return -1;
  w->ctx.done |= SIP_DONE_SDP_MEDIA;
  return 0;
}

// The RTCP port of the audio stream just handled. Another port than the
// one opened for it gets its own entry: the peer must reach the port the
// host named.
int sdp_rtcp_attribute(walk* w, size_t ls, size_t* le) {
  const char* base = base_of(w->m);
  const char* end = base + *le;
  if (!w->rtcp_section || !starts(base + ls, end, "a=")) return 0;
  const char* t = find(base + ls, end, "rtcp:");
  u16 r;
  const char* after;
  if (!t || !read_u16(t + 5, end, &r, &after)) return 0;
  w->ctx.done |= SIP_DONE_SDP_RTCP;
  if (!r) return 0;
  const u16 pub = r == w->rtcp_port
                      ? w->rtcp_public
                      : media_child(w->e, r, 0, SIP_MEDIA_FLAGS, timeout_of(w->e, IPMASQ_TO_UDP), *w->m.skb);
  if (!pub || pub == r) return 0;
  return replace_number(w, size_t(t + 5 - base), size_t(after - (t + 5)), pub, le, &w->ctx.body_change) ? 0 : -1;
}

int failed(walk* w, const char* what) {
  dpmod_errmsg(w->m.mod, "%s failed", what);
  return -1;
}

// The request line, Contact and Via of a header line, each until done.
int header_line(walk* w, bool first, size_t ls, size_t* le) {
  const u32 d = w->ctx.done;
  if (first && *le - ls > 10 && !(d & (SIP_DONE_REQUEST_ADDR | SIP_DONE_REQUEST_PORT)) &&
      masqapp_sip_message_header(w, ls, le) < 0)
    return failed(w, "masqapp_sip_message_header");
  if (*le - ls < 3) return 0;
  if (!(d & (SIP_DONE_CONTACT_ADDR | SIP_DONE_CONTACT_PORT)) && masqapp_sip_contact_header(w, ls, le) < 0)
    return failed(w, "masqapp_sip_contact_header");
  if (!(d & (SIP_DONE_VIA_ADDR | SIP_DONE_VIA_PORT)) && masqapp_sip_via_header(w, ls, le) < 0)
    return failed(w, "masqapp_sip_via_header");
  return 0;
}

int body_line(walk* w, size_t ls, size_t* le) {
  if (*le - ls < 3) return 0;
  const char* p = base_of(w->m) + ls;
  if (p[0] == 'm' && p[1] == '=') w->rtcp_section = false;
  if (!(w->ctx.done & SIP_DONE_SDP_CONNECTION) && sdp_connection_line(w, ls, le) < 0)
    return failed(w, "masqapp_sdp_connection_line");
  if (!(w->ctx.done & SIP_DONE_SDP_MEDIA) && w->ctx.done && sdp_media_line(w, ls, le) < 0)
    return failed(w, "masqapp_sdp_media_line");
  if (!(w->ctx.done & SIP_DONE_SDP_RTCP) && sdp_rtcp_attribute(w, ls, le) < 0)
    return failed(w, "masqapp_sdp_rtcp_attribute");
  return 0;
}

// Every line (the SDP too when `sdp`); -1 when the packet is gone.
int rewrite(walk* w, bool sdp) {
  bool first = true, body = false;
  size_t le;
  for (size_t ls = w->m.l4 + 8; line_at(w->m, ls, &le); ls = le + 1, first = false) {
    if (!body && empty_line(base_of(w->m) + ls, le - ls)) {
      body = true;
      if (!sdp) return 0;
      continue;
    }
    if ((body ? body_line(w, ls, &le) : header_line(w, first, ls, &le)) < 0) return -1;
  }
  return 0;
}

// The UDP length and checksum of what the rewrite left; a sum of 0 is
// sent as all ones (0 says there is none).
void udp_fix(const walk& w) {
  u8* data = (*w.m.skb)->data;
  u8* ip = data + w.m.l3;
  u8* udp = data + w.m.l4;
  const u32 len = u32(w.m.end - w.m.l4);
  put_be16(udp + 4, u16(len));
  put_be16(udp + 6, 0);
  const u32 pseudo = dp_csum_partial(ip + 12, 8, 0) + IPM_PROTO_UDP + len;
  const u16 sum = u16(~dp_csum_fold(dp_csum_partial(udp, len, pseudo)));
  put_be16(udp + 6, sum ? sum : 0xFFFF);
}

bool ci_starts(const char* p, const char* end, const char* w) {
  const size_t n = strlen(w);
  return size_t(end - p) >= n && strncasecmp(p, w, n) == 0;
}
bool digit(char c) { return c >= '0' && c <= '9'; }
bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || (c && strchr("-.!%*_+`'~", c));
}

// A SIP message begins with its start line: a request line ("METHOD URI
// SIP/2.0") or a status line ("SIP/2.0 NNN ..."). Anything else sent to
// the port (a web page's request among them) is not read.
bool begins_sip(const sipmsg& m) {
  size_t le;
  if (!line_at(m, m.l4 + 8, &le)) return false;
  const char* p = base_of(m) + m.l4 + 8;
  const char* end = base_of(m) + le;
  if (end > p && end[-1] == '\r') end--;
  if (ci_starts(p, end, "SIP/2.0 "))
    return end - p >= 11 && digit(p[8]) && digit(p[9]) && digit(p[10]) && (end - p == 11 || p[11] == ' ');
  const char* t = p;
  while (t < end && *t && token_char(*t)) t++;
  if (t == p || t >= end || *t != ' ') return false;
  const char* uri = t + 1;
  if (end - uri < 9 || !ci_starts(end - 8, end, " SIP/2.0")) return false;
  return uri < end - 8 && *uri != ' ';
}

bool switch_on(const ipmasqentry* e) { return __atomic_load_n(&e->state->dp->nat.sip_alg, __ATOMIC_RELAXED) != 0; }

}  // namespace

int masqapp_sip_bind(masqapp*, ipmasqentry*) { return 0; }

int masqapp_sip_masq(masqapp*, ipmasqentry* e, sk_buff** skb) {
  if (!MASQAPP_ENTRY_OK(e)) return 0;
  walk w{};
  if (!message_of(e->instance, skb, &w.m) || !begins_sip(w.m)) return 0;
  if (!switch_on(e)) {
    open_announced(e, w.m);
    return 0;
  }
  w.e = e;
  texts(&w.ctx, cpu_to_be32(get_be32((*skb)->data + w.m.l3 + 12)), e->wire_masq_port);
  w.find_addr = e->internal_addr;
  w.find_port = e->internal_port;
  if (rewrite(&w, true) < 0) return -1;
  if (w.ctx.body_change && masqapp_sip_content_length(&w) < 0) return failed(&w, "masqapp_sip_content_length");
  if (!w.ctx.done) return 0;
  __atomic_store_n(&e->sip_mark, 1, __ATOMIC_RELAXED);
  udp_fix(w);
  return w.ctx.header_change + w.ctx.body_change;
}

int masqapp_sip_demasq(masqapp*, ipmasqentry* e, sk_buff** skb) {
  if (!MASQAPP_ENTRY_OK(e) || !switch_on(e) || !__atomic_load_n(&e->sip_mark, __ATOMIC_RELAXED)) return 0;
  walk w{};
  if (!message_of(e->instance, skb, &w.m) || !begins_sip(w.m)) return 0;
  w.e = e;
  texts(&w.ctx, e->internal_addr, e->internal_port);
  w.find_addr = e->masq_addr;
  w.find_port = e->wire_masq_port;
  if (rewrite(&w, false) < 0) return -1;
  if (!w.ctx.done) return 0;
  udp_fix(w);
  return w.ctx.header_change;
}

namespace {
constexpr masqapp_ports kSipPorts[] = {{5060, 0}, {0, 0}};
}  // namespace

masqapp masqapp_sip_struct = {
    .next = nullptr,
    .name = "sip",
    .protocol = IPM_PROTO_UDP,
    .ports = kSipPorts,
    .bind = masqapp_sip_bind,
    .masq = masqapp_sip_masq,
    .demasq = masqapp_sip_demasq,
};
