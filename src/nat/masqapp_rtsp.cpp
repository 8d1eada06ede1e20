// The RTSP gateway. Lines are read inside the TCP payload only (from the
// data offset to the IP total length): a line without its LF ends the
// walk, and every parameter and number is read up to its line's end. An
// entry found for a media port keeps its own flags: the gateway adds what
// a media entry needs and opens its remote endpoint through the table, so
// the mapping's counters of open entries stay true.
#include "nat/masqapp_rtsp.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/skbsupport.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_internal.h"
#include "nat/masqapp.h"

namespace {

// Bytes of tail room that make_tailroom asks for and, when they are missing, resizes by.
constexpr int kTailRoom = 16;

// The length is compared before the bytes, so a text cut short by `end` is a mismatch and memcmp
// stays inside the range. The Transport parameter names are matched this way, in exact case;
// request words and header names go through word_nocase.
bool word(const char* p, const char* end, const char* w, size_t n) {
  return size_t(end - p) >= n && memcmp(p, w, n) == 0;
}
bool word_nocase(const char* p, const char* end, const char* w, size_t n) {
  return size_t(end - p) >= n && strncasecmp(p, w, n) == 0;
}

// Digits of `base` (0: "0x" hex, a leading 0 octal, else decimal), at
// least one, the value at most `max`: the position after them, or none.
const char* number(const char* p, const char* end, int base, u32 max, u32* out) {
  // Base 0 picks the base from the prefix: "200" gives 200, "0x1F" gives 31, "010" gives 8. The
  // "0x" is skipped, so with no digit behind it the text is refused; a leading 0 stays and counts
  // as an octal digit, so "0" alone is a valid zero.
  if (base == 0) {
    base = 10;
    if (end - p >= 2 && p[0] == '0' && (p[1] | 0x20) == 'x') {
      base = 16;
      p += 2;
    } else if (p < end && *p == '0') {
      base = 8;
    }
  }
  const char* start = p;
  u64 v = 0;
  for (; p < end; p++) {
    const int c = *p | 0x20;
    const int d = *p >= '0' && *p <= '9' ? *p - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99);
    // A letter gets 10 to 15 and anything else 99, so in base 10 the '-' of "5000-5001", a '.' or
    // the CR ends the number without an error.
    if (d >= base) break;
    v = v * u64(base) + u64(d);
    // Checked after each digit: v is at most a 32-bit `max` before the next multiplication, so the
    // 64-bit value cannot wrap however many digits follow.
    if (v > max) return nullptr;
  }
  if (p == start) return nullptr;
  *out = u32(v);
  return p;
}

// What a Transport line names; positions are offsets from the packet's
// data.
struct transport {
  bool port, dest, dest_port, interleaved;
  // Host byte order. rtcp is 0 when no second port could be read, dport is 0 when the destination
  // names no port.
  u16 rtp, rtcp, dport;
  be32 addr;
  // These span the value alone, not its name: for "client_port=5000-5001" port_at points at the
  // first 5 and port_len is 9.
  size_t port_at, port_len, dest_at, dest_len;
};

// The value of a Transport line, [p, le), le its LF.
void scan_transport(const char* p, const char* le, const char* base, transport* t) {
  *t = {};
  // All three names are 12 characters long with their '=', so the bound leaves at least one
  // character of value to read.
  for (; p + 12 < le; p++) {
    if (word(p, le, "client_port=", 12)) {
      u32 a, b = 0;
      const char* r = number(p + 12, le, 10, 0xFFFF, &a);
      if (!r) continue;
      if (r < le && *r == '-') {
        // A second number that is missing or above 65535 leaves r at the '-': rtcp stays 0 and
        // only the first number is later replaced.
        if (const char* r2 = number(r + 1, le, 10, 0xFFFF, &b)) r = r2;
      }
      *t = {true, t->dest, t->dest_port, false, u16(a), u16(b), t->dport, t->addr, size_t(p + 12 - base),
            size_t(r - (p + 12)), t->dest_at, t->dest_len};
      // The loop's own p++ then lands on the first character after the value.
      p = r - 1;
    } else if (word(p, le, "destination=", 12)) {
      const char* q = p + 12;
      u32 a = 0, v;
      bool ok = true;
      for (int i = 0; i < 4 && ok; i++) {
        q = number(q, le, 10, 255, &v);
        ok = q && (i == 3 || (q < le && *q == '.'));
        if (ok) {
          a = a << 8 | v;
          if (i < 3) q++;
        }
      }
      if (!ok) continue;
      u32 port = 0;
      const char* r = q;
      if (q < le && *q == ':') {
        // A port that cannot be read leaves r at q, so dest_port stays false and the replaced text
        // ends before the colon.
        if (const char* r2 = number(q + 1, le, 10, 0xFFFF, &port)) r = r2;
      }
      t->dest = true;
      t->dest_port = r != q;
      t->dport = u16(port);
      t->addr = cpu_to_be32(a);
      t->dest_at = size_t(p + 12 - base);
      t->dest_len = size_t(r - (p + 12));
      p = r - 1;
    } else if (word(p, le, "interleaved=", 12)) {
      t->interleaved = true;
      return;
    }
  }
}

rtspinfo* first_of(const ipmasqentry* e) { return e->appldata ? static_cast<rtspinfo*>(e->appldata->data) : nullptr; }

// The lock is held. The record forgets its children before they go (one
// entry may fill both places), so that the gateway's own childgone finds
// nothing of it to free; another record sharing a child may go.
void let_go_nolock(ipmasqentry* e, rtspinfo* r) {
  // Copied first, because the record's own pointers are cleared before either child is touched.
  ipmasqentry* const kids[2] = {r->rtp_child, r->rtcp_child};
  r->rtp_child = r->rtcp_child = nullptr;
  for (int i = 0; i < 2; i++) {
    ipmasqentry* c = kids[i];
    // Skips an empty place, a child that by now belongs to another control entry, and the second
    // place when it repeats the first.
    if (!c || c->parent != e || (i == 1 && c == kids[0])) continue;
    c->flags.fetch_or(IPMASQ_F_FOLLOWS_PARENT);
    ipmasq_set_control_nolock(c, nullptr);
  }
}

void shutdown_nolock(ipmasqentry* e) {
  while (rtspinfo* r = first_of(e)) {
    // The record leaves the list before its children are released, so a childgone call made
    // meanwhile cannot reach it and it is freed exactly once, below. The caller holds the instance
    // lock.
    e->appldata->data = r->next;
    let_go_nolock(e, r);
    dpmod_free(e->instance, r);
  }
}

// An existing entry of the media port takes what a media entry needs on
// top of its own flags, its remote endpoint opened through the table.
ipmasqentry* media_entry(ipmasqentry* e, u16 iport, u16 probe_port, u16 mport, u32 flags, sk_buff* skb,
                         bool* made) {
  *made = false;
  if (ipmasqentry* c = ipmasq_out_get(e->instance, IPM_PROTO_UDP, e->internal_addr, iport, be32{}, probe_port)) {
    c->flags.fetch_or(flags);
    ipmasq_set_dst(c, be32{}, 0);
    return c;
  }
  // The room for children is checked for a new entry only; one found above is taken without
  // asking.
  if (!masqapp_child_room(e)) return nullptr;
  *made = true;
  return ipmasq_new(e->instance, IPM_PROTO_UDP, e->internal_addr, iport, be32{}, 0, be32{}, mport,
                    flags | RTSP_OPEN_FLAGS, skb);
}

// Makes the entry a child of the control entry and drops the reference media_entry obtained. The
// record then holds a plain pointer that is good only while the child stays linked;
// masqapp_rtsp_childgone clears it when that ends.
ipmasqentry* adopt(ipmasqentry* e, ipmasqentry* c, bool made) {
  const s32 secs = s32(__atomic_load_n(&e->state->timeouts.slot[IPMASQ_TO_TCP_LISTEN], __ATOMIC_RELAXED));
  c = masqapp_adopt(e, c, made, secs, 0);
  if (c) ipmasq_put(c);
  return c;
}

// Opens only the children still missing, so a repeated SETUP can call it again on a known record.
// On -1 an RTP child already adopted stays in the record, and the caller decides what happens to
// it.
int rtsp_masq_bind(ipmasqentry* e, rtspinfo* r, sk_buff* skb) {
  bool made;
  if (!r->rtp_child) {
    ipmasqentry* c = media_entry(e, r->rtp_port, 0, 0, RTSP_RTP_FLAGS, skb, &made);
    if (!c || !(r->rtp_child = adopt(e, c, made))) return -1;
  }
  if (r->rtcp_port && !r->rtcp_child) {
    // RTCP is asked for on the public port after RTP's: with RTP shown as 61000 this is 61001. RTP
    // therefore has to be bound first.
    const u16 p = u16(r->rtp_child->wire_masq_port + 1);
    ipmasqentry* c = media_entry(e, r->rtcp_port, p, p, RTSP_RTCP_FLAGS, skb, &made);
    if (c == r->rtp_child) {
      // The same port twice: one entry cannot carry both streams.
      ipmasq_put(c);
      return -1;
    }
    if (!c || !(r->rtcp_child = adopt(e, c, made))) return -1;
  }
  return 0;
}

// The texts of a Transport line replaced in text order; the TCP sum
// summed again. The length change, or 0 with *skb none when a
// replacement lost the packet.
int rewrite(ipmasqentry* e, sk_buff** skb, size_t l3, const transport& t, const char* dest_text,
            const char* port_text) {
  struct piece {
    size_t at, len;
    const char* text;
  } pieces[2];
  int n = 0;
  if (t.dest) pieces[n++] = {t.dest_at, t.dest_len, dest_text};
  if (t.port) pieces[n++] = {t.port_at, t.port_len, port_text};
  // The replacements must run from front to back, since `delta` corrects only for changes made
  // before the current position. The client may write destination and client_port in either order.
  if (n == 2 && pieces[1].at < pieces[0].at) {
    const piece x = pieces[0];
    pieces[0] = pieces[1];
    pieces[1] = x;
  }
  int delta = 0;
  for (int i = 0; i < n; i++) {
    const int nlen = int(strlen(pieces[i].text));
    // Computed anew from the current buffer, which the previous replacement may have exchanged. If
    // "5000-5001" became "61000-61001", delta is 2 and a later piece is found 2 bytes further on.
    u8* pos = (*skb)->data + long(pieces[i].at) + delta;
    *skb = dpmod_replace_in_packet(e->instance, *skb, pos, int(pieces[i].len),
                                   reinterpret_cast<const u8*>(pieces[i].text), nlen);
    if (!*skb) return 0;
    delta += nlen - int(pieces[i].len);
  }
  masqapp_tcp_checksum((*skb)->data + l3);
  return delta;
}

void texts(const transport& t, be32 addr, u16 rtp, const ipmasqentry* rtcp, u16 rtcp_port, char* dest, char* port) {
  char a[16];
  ipmasq_addr2str(addr, a);
  if (t.dest_port)
    snprintf(dest, 24, "%s:%d", a, rtp);
  else
    snprintf(dest, 24, "%s", a);
  if (rtcp)
    snprintf(port, 16, "%d-%d", rtp, rtcp_port);
  else
    snprintf(port, 16, "%d", rtp);
}

// Room for the readers of other days that looked past the payload; the
// reads here stay inside it.
bool make_tailroom(sk_buff** skb, const char* what) {
  if (skb_tailroom(*skb) >= kTailRoom) return true;
  // Taken as an offset before resizing, because a pointer into the old buffer would not survive
  // it; it is set again on the new one.
  const int l3 = int(skb_network_header(*skb) - (*skb)->data);
  // Growing the tail by 16 and shrinking it by the same amount leaves the data length as it was
  // and the gained space as tail room.
  sk_buff* n = skb_resize(*skb, 0, kTailRoom);
  if (n) n = skb_resize(n, 0, -kTailRoom);
  *skb = n;
  if (!n) {
    dpenv_errmsg("%s", what);
    return false;
  }
  skb_set_network_header(n, l3);
  return true;
}

// A line [p, nl) of the payload; its number after "CSeq:".
bool cseq_of(const char* p, const char* nl, s32* out) {
  if (nl - p <= 5 || !word_nocase(p, nl, "CSeq:", 5)) return false;
  p += 5;
  while (p < nl && *p == ' ') p++;
  // The limit keeps the value inside s32, where the records store it; a larger CSeq makes the line
  // count as no CSeq at all.
  u32 v;
  if (!number(p, nl, 10, 0x7FFFFFFF, &v)) return false;
  *out = s32(v);
  return true;
}
bool is_transport(const char* p, const char* nl) { return nl - p > 10 && word_nocase(p, nl, "Transport:", 10); }

// The interleaved transport of a connection the gateway has not touched
// yet takes the gateway away.
bool unbind_for_interleaved(ipmasqentry* e) {
  // Once a segment's length was changed, later sequence numbers still depend on the gateway, and
  // existing records still own children; in both cases it has to stay. After a true result the
  // callers return at once.
  if (e->appldata->tcpseq_changed || first_of(e)) return false;
  ipmasq_app_unbind(e);
  return true;
}

// CSeq is not part of the key: a SETUP repeated with the same destination and ports finds its old
// record and just gives it the new CSeq.
rtspinfo* find(ipmasqentry* e, be32 dest, u16 rtp, u16 rtcp) {
  for (rtspinfo* r = first_of(e); r; r = r->next)
    if (r->destination == dest && r->rtp_port == rtp && r->rtcp_port == rtcp) return r;
  return nullptr;
}

// The record of a SETUP's transport, made when new; none on failure.
rtspinfo* record_for(ipmasqentry* e, const transport& t, sk_buff* skb) {
  // Without a destination the stream goes to the client itself. A client that names its own LAN
  // address gets the same value, so it too is not nat_aware and has its address rewritten.
  const be32 dest = t.dest ? t.addr : e->internal_addr;
  const u16 rtcp = t.rtcp;
  if (rtspinfo* r = find(e, dest, t.rtp, rtcp)) {
    // The children may have been let go after a failed reply while the record stayed listed; this
    // opens them again.
    if (!r->nat_aware && rtsp_masq_bind(e, r, skb) < 0) {
      dpmod_errmsg(e->instance, "masqapp_rtsp_masq: rtsp_masq_bind failed");
      return nullptr;
    }
    return r;
  }
  auto* r = static_cast<rtspinfo*>(dpmod_malloc0(e->instance, sizeof(rtspinfo)));
  if (!r) {
    dpmod_errmsg(e->instance, "rtsp_new: no memory");
    return nullptr;
  }
  r->nat_aware = dest != e->internal_addr;
  r->destination = dest;
  r->rtp_port = t.rtp;
  r->rtcp_port = rtcp;
  if (!r->nat_aware && rtsp_masq_bind(e, r, skb) < 0) {
    {
      // RTP may be open although RTCP failed. The record is not in the list yet, so its child must
      // be cut loose here before the record is freed.
      SpinLockBh g(&e->instance->lock);
      if (r->rtp_child) ipmasq_set_expire_nolock(r->rtp_child, -1);
      let_go_nolock(e, r);
    }
    dpmod_free(e->instance, r);
    dpmod_errmsg(e->instance, "rtsp_new failed");
    return nullptr;
  }
  // Walking the links rather than the records lets an empty list take the same path as a filled
  // one.
  rtspinfo** tail = reinterpret_cast<rtspinfo**>(&e->appldata->data);
  while (*tail) tail = &(*tail)->next;
  *tail = r;
  return r;
}

// Handles client to server, line by line, and returns the change in payload length. The position
// is kept as an offset because a rewrite may replace the buffer. The walk ends once a record has
// both its ports and its CSeq, whichever header came first.
int masqapp_rtsp_masq(masqapp*, ipmasqentry* e, sk_buff** skb) {
  if (!MASQAPP_ENTRY_OK(e) || !make_tailroom(skb, "rtsp_masq: alloc tailroom failed")) return 0;
  masqapp_segment s;
  if (!masqapp_segment_of(*skb, &s)) return 0;
  const size_t l3 = size_t(s.ip - (*skb)->data);
  size_t off = size_t(s.data - reinterpret_cast<const char*>((*skb)->data));
  int total = 0;
  bool first = true, have_cseq = false;
  s32 cseq = 0;
  rtspinfo* cur = nullptr;
  for (;;) {
    const char* p = reinterpret_cast<const char*>((*skb)->data) + off;
    const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(s.end - p)));
    if (!nl) break;
    size_t next = off + size_t(nl - p) + 1;
    if (first) {
      first = false;
      if (nl - p < 10) return 0;
      if (word_nocase(p, nl, "TEARDOWN", 8)) {
        // Letting children go needs the instance lock. The TEARDOWN itself passes unchanged.
        SpinLockBh g(&e->instance->lock);
        shutdown_nolock(e);
        return 0;
      }
      if (!word_nocase(p, nl, "SETUP", 5)) return 0;
    } else if (nl - p < 3) {
    } else if (cseq_of(p, nl, &cseq)) {
      have_cseq = true;
      // Transport came before CSeq: the record waiting for its number gets it now, and demasq can
      // match the reply.
      if (cur) {
        cur->cseq = cseq;
        return total;
      }
    } else if (is_transport(p, nl)) {
      transport t;
      scan_transport(p + 10, nl, reinterpret_cast<const char*>((*skb)->data), &t);
      if (t.interleaved && unbind_for_interleaved(e)) return 0;
      if (t.port) {
        // On failure this line stays as the client wrote it; `total` still reports changes made to
        // earlier Transport lines.
        if (!(cur = record_for(e, t, *skb))) return total;
        if (!cur->nat_aware) {
          char dest[24], port[16];
          // A record that is not nat_aware comes back from record_for with its RTP child bound, so
          // only RTCP has to be tested for null.
          texts(t, cur->rtp_child->masq_addr, cur->rtp_child->wire_masq_port, cur->rtcp_child,
                cur->rtcp_child ? cur->rtcp_child->wire_masq_port : 0, dest, port);
          const int d = rewrite(e, skb, l3, t, dest, port);
          if (!*skb) return total;
          total += d;
          // The line just rewritten grew or shrank by d, so the start of the following line moved
          // by the same amount.
          next = size_t(long(next) + d);
          // s.end still points into the buffer as it was before the rewrite; the next memchr needs
          // the new bounds.
          if (!masqapp_segment_of(*skb, &s)) return total;
        }
        if (have_cseq) {
          cur->cseq = cseq;
          return total;
        }
      }
    }
    off = next;
  }
  return total;
}

// Handles server to client. The whole payload is read first and rewritten once after the loop, so
// `base`, the line pointers and the offsets in `t` stay valid throughout and the headers may come
// in any order.
int masqapp_rtsp_demasq(masqapp*, ipmasqentry* e, sk_buff** skb) {
  if (!MASQAPP_ENTRY_OK(e) || !make_tailroom(skb, "rtsp_demasq: alloc tailroom failed")) return 0;
  masqapp_segment s;
  if (!masqapp_segment_of(*skb, &s)) return 0;
  const char* base = reinterpret_cast<const char*>((*skb)->data);
  const char* p = s.data;
  const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(s.end - p)));
  u32 status;
  if (!nl || nl - p < 12 || !word_nocase(p, nl, "RTSP/1.0 ", 9) || !number(p + 9, nl, 0, 0x7FFFFFFF, &status))
    return 0;
  rtspinfo* rec = nullptr;
  transport t{};
  bool have_t = false;
  for (p = nl + 1; (nl = static_cast<const char*>(memchr(p, '\n', size_t(s.end - p)))); p = nl + 1) {
    if (nl - p < 3) continue;
    s32 cseq;
    if (cseq_of(p, nl, &cseq)) {
      for (rec = first_of(e); rec && rec->cseq != cseq; rec = rec->next) {
      }
      // A reply to a request that made no record, or to one for another host, passes untouched.
      if (!rec || rec->nat_aware) return 0;
    } else if (is_transport(p, nl)) {
      scan_transport(p + 10, nl, base, &t);
      if (t.interleaved && unbind_for_interleaved(e)) return 0;
      if (!t.port && !t.dest) return 0;
      have_t = true;
    }
  }
  if (!rec) return 0;
  // Both the texts below and the release need the children; a record emptied by an earlier failed
  // reply ends here.
  if (!rec->rtp_child) {
    dpmod_errmsg(e->instance, "masqapp_demasq: late response");
    return 0;
  }
  int delta = 0;
  if (have_t) {
    char dest[24], port[16];
    texts(t, rec->rtp_child->internal_addr, rec->rtp_child->internal_port, rec->rtcp_child, rec->rtcp_port, dest,
          port);
    delta = rewrite(e, skb, size_t(s.ip - (*skb)->data), t, dest, port);
  }
  // Runs after the rewrite, which still reads the children's ports. It also runs for a failed
  // reply without a Transport line. The record itself stays listed with empty places, so the same
  // SETUP can bind it again.
  if (status < 200 || status > 299) {
    SpinLockBh g(&e->instance->lock);
    let_go_nolock(e, rec);
  }
  return delta;
}

// Nothing to prepare: records are made by the first SETUP that names client ports.
int masqapp_rtsp_bind(masqapp*, ipmasqentry*) { return 0; }

void masqapp_rtsp_unbind(masqapp*, ipmasqentry* e) {
  ipmasq_check_lock(e->state, "masqapp_rtsp_unbind");
  shutdown_nolock(e);
}

// Only the lock is checked; rtsp_masq_bind enters the child in its record itself once the adoption
// succeeded.
void masqapp_rtsp_newchild(masqapp*, ipmasqentry* parent, ipmasqentry*) {
  ipmasq_check_lock(parent->state, "masqapp_rtsp_newchild");
}

// Called with the lock held when a child leaves the control entry, for example by expiring. It
// keeps a record from holding a pointer to an entry that is gone.
void masqapp_rtsp_childgone(masqapp*, ipmasqentry* parent, ipmasqentry* child) {
  ipmasq_check_lock(parent->state, "masqapp_rtsp_childgone");
  if (!parent->appldata) return;
  for (rtspinfo** link = reinterpret_cast<rtspinfo**>(&parent->appldata->data); *link; link = &(*link)->next) {
    rtspinfo* r = *link;
    if (r->rtp_child != child && r->rtcp_child != child) continue;
    if (r->rtp_child == child) r->rtp_child = nullptr;
    if (r->rtcp_child == child) r->rtcp_child = nullptr;
    // A record goes with its last child: with rtcp_port 0 that is as soon as the RTP child leaves,
    // otherwise when both have.
    if (!r->rtp_child && !r->rtcp_child) {
      *link = r->next;
      dpmod_free(parent->instance, r);
    }
    return;
  }
}

void masqapp_rtsp_teardown(masqapp*, ipmasqentry* e) {
  ipmasq_check_lock(e->state, "masqapp_rtsp_teardown");
  const u32 f = e->flags.load();
  // A single FIN closes one direction only, so the media entries stay until the other side's FIN
  // or a reset.
  if ((f & IPMASQ_F_RST) || ((f & IPMASQ_F_FIN_IN) && (f & IPMASQ_F_FIN_OUT))) shutdown_nolock(e);
}

void masqapp_rtsp_showinfo(masqapp*, ipmasqentry* e, kmod_printfunc print, void* pctx, int indent) {
  for (const rtspinfo* r = first_of(e); r; r = r->next) {
    char a[16];
    ipmasq_addr2str(r->destination, a);
    // Prints an empty string padded to the width, which gives three spaces for each indent level.
    print(pctx, "%*.*s", indent * 3, indent * 3, "");
    print(pctx, "destination=%s cseq=%d rtp_port=%u rtcp_port=%u%s\n", a, r->cseq, r->rtp_port, r->rtcp_port,
          r->nat_aware ? " client_is_nat_aware" : "");
    const struct {
      const char* label;
      const ipmasqentry* c;
    } kids[] = {{"   rtp: ", r->rtp_child}, {"   rtcp: ", r->rtcp_child}};
    for (const auto& k : kids) {
      if (!k.c) continue;
      print(pctx, "%*.*s%s", indent * 3, indent * 3, "", k.label);
      ipmasq_show_entry(k.c, IPMASQ_SHOW_FULL, print, pctx, 0);
    }
  }
}

constexpr masqapp_ports kRtspPorts[] = {{554, 0}, {5004, 0}, {0, 0}};

}  // namespace

// The hook table for this gateway. masq and demasq return how much the payload grew or shrank, and
// the sequence numbers of later segments are moved by that amount, so a wrong value would break
// the TCP connection.
masqapp masqapp_rtsp_struct = {
    .next = nullptr,
    .name = "rtsp",
    .protocol = IPM_PROTO_TCP,
    .ports = kRtspPorts,
    .bind = masqapp_rtsp_bind,
    .unbind = masqapp_rtsp_unbind,
    .masq = masqapp_rtsp_masq,
    .demasq = masqapp_rtsp_demasq,
    .newchild = masqapp_rtsp_newchild,
    .childgone = masqapp_rtsp_childgone,
    .teardown = masqapp_rtsp_teardown,
    .showinfo = masqapp_rtsp_showinfo,
    .matching = nullptr,
};
