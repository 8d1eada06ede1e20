// The gateway framework: the list `allapps` and the descriptors of the
// gateways not built yet (names, protocols and port tables), selection and
// binding, the gateways' step on both packet paths with the sequence shifts
// of changed payload lengths, and the children of a control entry.
#include "nat/masqapp.h"

#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_internal.h"
#include "nat/ipmasq_snd.h"
#include "platform/printk.h"
#include "platform/tez_pa.h"

masqapp* allapps = nullptr;

#include "nat/masqapp_ftp.h"
#include "nat/masqapp_h323.h"
#include "nat/masqapp_igmp.h"
#include "nat/masqapp_mms.h"
#include "nat/masqapp_msim.h"
#include "nat/masqapp_pptp.h"
#include "nat/masqapp_rtsp.h"
#include "nat/masqapp_sicct.h"
#include "nat/masqapp_sip.h"
#include "nat/masqapp_tftp.h"

masqapp* const ipmasq_app_descs[] = {&masqapp_ftp_struct,  &masqapp_h323_struct, &masqapp_msim_struct,
                                     &masqapp_igmp_struct, &masqapp_tftp_struct, &masqapp_pptp_struct,
                                     &masqapp_rtsp_struct, &masqapp_mms_struct,  &masqapp_sicct_struct,
                                     &masqapp_sip_struct,  nullptr};

void ipmasq_apps_link() {
  allapps = nullptr;
  masqapp** tail = &allapps;
  for (masqapp* const* d = ipmasq_app_descs; *d; d++) {
    (*d)->next = nullptr;
    *tail = *d;
    tail = &(*d)->next;
  }
}

void ipmasq_apps_unlink() {
  while (masqapp* a = allapps) {
    allapps = a->next;
    a->next = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Selection and binding.

masqapp* ipmasq_normal_app_get(u8 protocol, u16 port) {
  for (masqapp* a = allapps; a; a = a->next) {
    if (a->protocol != protocol || a->matching) continue;
    if (!a->ports || a->ports[0].first == 0) return a;
    for (const masqapp_ports* p = a->ports; p->first; p++)
      if (p->last ? (p->first <= port && port <= p->last) : port == p->first) return a;
  }
  return nullptr;
}

void ipmasq_app_choose(ipmasqentry* e) {
  if (e->protocol == IPM_PROTO_ICMP) return;
  const bool in = e->flags.load() & IPMASQ_F_INBOUND;
  masqapp* app = ipmasq_normal_app_get(e->protocol, in ? e->internal_port : e->remote_port);
  if (!app)
    for (masqapp* a = allapps; a; a = a->next)
      if (a->protocol == e->protocol && a->matching && a->matching(a, e)) {
        app = a;
        break;
      }
  if (app) ipmasq_app_bind_appl(e, app);
}

void ipmasq_app_bind_appl(ipmasqentry* e, masqapp* app) {
  if (ipmasq_appldata(e)) return;
  auto* d = static_cast<ipmasqappldata*>(dpenv_cache_alloc(&ipmasq_cache_appldata));
  if (!d) {
    dpmod_errmsg(e->instance, "app_bind(%s): no memory", app->name);
    return;
  }
  memset(static_cast<void*>(d), 0, sizeof *d);
  d->app = app;
  // Whole before another processor's packet finds it. Two processors may
  // bind the same entry at once (each found the child one announcement
  // names): the first record stays, the other goes.
  ipmasqappldata* none = nullptr;
  if (!__atomic_compare_exchange_n(&e->appldata, &none, d, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    dpenv_cache_free(&ipmasq_cache_appldata, d);
    return;
  }
  if (app->bind) app->bind(app, e);
}

void ipmasq_app_unbind_nolock(ipmasqentry* e) {
  ipmasqappldata* d = e->appldata;
  if (!d) return;
  if (d->app->unbind) d->app->unbind(d->app, e);
  e->appldata = nullptr;
  dpenv_cache_free(&ipmasq_cache_appldata, d);
}

void ipmasq_app_unbind(ipmasqentry* e) {
  SpinLockBh g(&e->instance->lock);
  ipmasq_app_unbind_nolock(e);
}

const char* ipmasq_app_name(const ipmasqentry* e) {
  const ipmasqappldata* d = ipmasq_appldata(e);
  return d ? d->app->name : nullptr;
}

// ---------------------------------------------------------------------------
// Sequence records.

namespace {

void shift_word(u8* tcph, u32 at, u32 oldv, u32 newv) {
  put_be32(tcph + at, newv);
  put_be16(tcph + 16, ipmasq_csum_adjust(get_be16(tcph + 16), oldv, newv, true));
}

}  // namespace

void tcpseq_fix_seq(const tcpseq* r, u8* tcph) {
  if (!r->offset && !r->prev_offset) return;
  const u32 seq = get_be32(tcph + 4);
  const s32 shift = s32(r->seq - seq) < 0 ? r->offset : r->prev_offset;
  shift_word(tcph, 4, seq, seq + u32(shift));
}

// The acknowledgement counts in the shifted numbering: the recorded
// segment starts at seq + prev_offset there. An acknowledgement up to that
// start (all data before the change) takes the older total.
void tcpseq_fix_ack_seq(const tcpseq* r, u8* tcph) {
  if (!r->offset && !r->prev_offset) return;
  const u32 ack = get_be32(tcph + 8);
  const s32 shift = s32(r->seq - (ack - u32(r->prev_offset))) < 0 ? r->offset : r->prev_offset;
  shift_word(tcph, 8, ack, ack - u32(shift));
}

// A later change moves the record to its segment; the change of a segment
// at or before the recorded one (a retransmission rewritten again) is
// counted once.
void tcpseq_seq_update(std::atomic<u32>* flags, tcpseq* r, u32 flag, u32 seq, s32 delta) {
  if (flags->load() & flag) {
    if (s32(r->seq - seq) >= 0) return;
  } else {
    flags->fetch_or(flag);
  }
  r->seq = seq;
  r->prev_offset = r->offset;
  r->offset += delta;
}

// ---------------------------------------------------------------------------
// Packet paths.

bool ipmasq_app_packet(ipmasqentry* e, int dir, sk_buff** skb, const ipmasq_pktkey& k) {
  ipmasqappldata* ad = ipmasq_appldata(e);
  masqapp* app = ad ? ad->app : nullptr;
  if (!app) return false;
  const bool snd = dir == IPMASQ_DIR_SND;
  u8* ip = (*skb)->data + k.l3;
  // A later fragment carries no TCP header.
  const bool tcp = e->protocol == IPM_PROTO_TCP && k.protocol == IPM_PROTO_TCP && !(get_be16(ip + 6) & 0x1FFF);
  bool changed = false;
  u32 seq = 0;
  if (tcp) {
    u8* th = ip + k.ihl;
    seq = get_be32(th + 4);
    const u32 f = e->flags.load();
    const u32 own = snd ? IPMASQ_F_SEQ_OUT : IPMASQ_F_SEQ_IN, other = snd ? IPMASQ_F_SEQ_IN : IPMASQ_F_SEQ_OUT;
    const tcpseq* rown = snd ? &ad->tcpseq_snd : &ad->tcpseq_rcv;
    const tcpseq* rother = snd ? &ad->tcpseq_rcv : &ad->tcpseq_snd;
    const u32 ack = get_be32(th + 8);
    if (f & own) tcpseq_fix_seq(rown, th);
    if (f & other) tcpseq_fix_ack_seq(rother, th);
    changed = get_be32(th + 4) != seq || get_be32(th + 8) != ack;
  }
  auto op = snd ? app->masq : app->demasq;
  if (!op || k.fragment) {
    tez_pa_do_not_accelerate(*skb);
    return changed;
  }
  const int delta = op(app, e, skb);
  if (!*skb) return changed;
  if (e->appldata) tez_pa_do_not_accelerate(*skb);
  if (tcp && delta && e->appldata) {
    tcpseq_seq_update(&e->flags, snd ? &e->appldata->tcpseq_snd : &e->appldata->tcpseq_rcv,
                      snd ? IPMASQ_F_SEQ_OUT : IPMASQ_F_SEQ_IN, seq, delta);
    e->appldata->tcpseq_changed = 1;
  }
  return changed || delta != 0;
}

// ---------------------------------------------------------------------------
// Children.

bool masqapp_child_room(const ipmasqentry* control) {
  return __atomic_load_n(&control->children, __ATOMIC_RELAXED) < MASQAPP_MAX_CHILDREN;
}

ipmasqentry* masqapp_adopt(ipmasqentry* control, ipmasqentry* child, bool made, s32 secs, u32 clear) {
  {
    SpinLockBh g(&control->instance->lock);
    if (child == control || (child->parent != control && control->children >= MASQAPP_MAX_CHILDREN)) {
      // Made for this announcement alone: it goes now, its port with it.
      if (made) ipmasq_unset_expire_nolock(child);
      ipmasq_put_nolock(child);
      return nullptr;
    }
    // Without its timer the child would go with the last reference: no
    // announcement may name it.
    if (secs && ipmasq_set_expire_nolock(child, secs) < 0) {
      ipmasq_put_nolock(child);
      return nullptr;
    }
    ipmasq_set_control_nolock(child, control);
    if (clear) control->flags.fetch_and(~clear);
  }
  notify_update_connection(child);
  return child;
}

bool masqapp_ipv4_payload(sk_buff* skb, u8 protocol, u32 hdrlen, masqapp_payload* out) {
  u8* ip = skb_network_header(skb);
  if (ip < skb->data || ip > skb->data + skb->len || size_t(skb->data + skb->len - ip) < 20) return false;
  const size_t avail = size_t(skb->data + skb->len - ip);
  const u32 ihl = (ip[0] & 0x0F) * 4u, tot = get_be16(ip + 2);
  if (ihl < 20 || tot > avail || ihl + hdrlen > tot || ip[9] != protocol) return false;
  if (get_be16(ip + 6) & 0x3FFF) return false;  // a fragment
  out->ip = ip;
  out->l4 = ip + ihl;
  out->end = ip + tot;
  return true;
}

bool masqapp_segment_of(sk_buff* skb, masqapp_segment* s) {
  masqapp_payload p;
  if (!masqapp_ipv4_payload(skb, IPM_PROTO_TCP, 20, &p)) return false;
  const u32 doff = (p.l4[12] >> 4) * 4u;
  if (doff < 20 || doff > size_t(p.end - p.l4)) return false;
  s->ip = p.ip;
  s->tcp = p.l4;
  s->data = reinterpret_cast<const char*>(p.l4 + doff);
  s->end = reinterpret_cast<const char*>(p.end);
  return true;
}

void masqapp_tcp_checksum(u8* ip) {
  const u32 ihl = (ip[0] & 0x0F) * 4u, len = get_be16(ip + 2) - ihl;
  u8* tcp = ip + ihl;
  put_be16(tcp + 16, 0);
  const u32 pseudo = dp_csum_partial(ip + 12, 8, 0) + IPM_PROTO_TCP + len;
  put_be16(tcp + 16, u16(~dp_csum_fold(dp_csum_partial(tcp, len, pseudo))));
}

// Two processors may run segments of one direction at once: the state
// moves by compare-and-swap, so that the first verdict holds for all.
bool masqapp_stream_read(ipmasqentry* e, bool snd, const masqapp_segment& s,
                         bool (*begins)(const u8* data, size_t len)) {
  ipmasqappldata* ad = ipmasq_appldata(e);
  if (!ad) return false;
  masqapp_stream* st = snd ? &ad->stream_snd : &ad->stream_rcv;
  const u32 seq = get_be32(s.tcp + 4);
  u8 state = __atomic_load_n(&st->state, __ATOMIC_ACQUIRE);
  if (s.tcp[13] & 0x02) {
    // The SYN of the connection, or of a new one on the same entry.
    if (state == MASQAPP_STREAM_NEW || __atomic_load_n(&st->first_seq, __ATOMIC_RELAXED) != seq + 1) {
      __atomic_store_n(&st->first_seq, seq + 1, __ATOMIC_RELAXED);
      __atomic_store_n(&st->state, MASQAPP_STREAM_SYN, __ATOMIC_RELEASE);
      state = MASQAPP_STREAM_SYN;
    }
  }
  if (s.data >= s.end) return false;
  if (state == MASQAPP_STREAM_READ || state == MASQAPP_STREAM_SHUT) return state == MASQAPP_STREAM_READ;
  const u32 at = (s.tcp[13] & 0x02) ? seq + 1 : seq;
  const bool first = state == MASQAPP_STREAM_NEW || at == __atomic_load_n(&st->first_seq, __ATOMIC_RELAXED);
  const u8* data = reinterpret_cast<const u8*>(s.data);
  const u8 verdict = first && begins(data, size_t(s.end - s.data)) ? MASQAPP_STREAM_READ : MASQAPP_STREAM_SHUT;
  if (__atomic_compare_exchange_n(&st->state, &state, verdict, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return verdict == MASQAPP_STREAM_READ;
  return state == MASQAPP_STREAM_READ;
}

bool masqapp_entry_ok(const ipmasqentry* e, const char* file, const char* fn) {
  if (e && e->instance && e->state) return true;
  printk(KERN_WARNING "%s::%s(): pointer is null\n", file, fn);
  return false;
}
