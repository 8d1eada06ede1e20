// Fragment boundary module ipfraginput (device end of the IPv4 chain), the
// class shared by the four boundary modules, the per-pipe fragment state
// with its records, limits and /proc views, and IPv4 reassembly.
//
// Locks: the pipe's fragment-state lock, then a record's lock. The record
// lock is only ever tried under the state lock, so a packet path that holds
// one record (passing a set on) may look up another. Released records are
// answered and freed outside every lock.
#include <cstdarg>
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dpflow.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"
#include "datapipe/skbsupport.h"
#include "platform/procfs.h"
#include "platform/sched.h"
#include "platform/time.h"
#include "rules/ipproto.h"
#include "support/ctimer.h"

using namespace ipfrag_internal;

// ---------------------------------------------------------------------------
// Direction tables.

const dp_dirfuncs sndfuncs = {
    dpmod_snd_packet,     dpmod_snd_packet_drop,       dpmod_snd_packet_reject,
    dpmod_snd_frag,       dpmod_snd_fragquery,         dpmod_snd_fragtime_exceeded,
    dpmod_rcv_frag_needed, dpmod_snd_getports,         dpmod_snd_fragid_for_rewrite,
};
const dp_dirfuncs rcvfuncs = {
    dpmod_rcv_packet,     dpmod_rcv_packet_drop,       dpmod_rcv_packet_reject,
    dpmod_rcv_frag,       dpmod_rcv_fragquery,         dpmod_rcv_fragtime_exceeded,
    dpmod_snd_frag_needed, dpmod_rcv_getports,         nullptr,
};

// ---------------------------------------------------------------------------
// Class: the record cache.

namespace {

dpenv_cache ipfragid_cache = {"ipfragid", sizeof(ipfragid), nullptr};
dpenv_cache* const ipfrag_caches[] = {&ipfragid_cache, nullptr};

// The secret of the record hash, new at every start of the environment
// (records never outlive it).
u32 hash_key[3];

u32 mix32(u32 h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

// Taken from the clock and the cache's place in memory, not from the
// random stream: neither is known to a sender, and tests that script the
// random draws of other modules stay as they are.
void make_hash_key() {
  const u64 t = ktime_get_raw_ns() ^ u64(reinterpret_cast<uintptr_t>(&ipfragid_cache)) ^
                (u64(ktime_get_real_ns()) << 17);
  for (u32 i = 0; i < 3; ++i) hash_key[i] = mix32(u32(t) ^ mix32(u32(t >> 32) + i * 0x9E3779B9u));
}

int ipfrag_class_init() {
  make_hash_key();
  return dpenv_create_caches(ipfrag_caches);
}
void ipfrag_class_exit() { dpenv_destroy_caches(ipfrag_caches); }

}  // namespace

dp_modclass ipfrag_modclass = {ipfrag_class_init, ipfrag_class_exit, {}};

// ---------------------------------------------------------------------------
// Records.

namespace ipfrag_internal {

// Every word of the key goes through a mix with the secret: a hash of XORs
// alone lets a sender line up identifications (or the addresses' upper
// halves) so that all records of a pipe share one bucket, and then every
// fragment walks them all.
unsigned hash_v4(be32 s, be32 d, u16 id, u8 proto) {
  u32 h = mix32(be32_to_cpu(s) ^ hash_key[0]);
  h = mix32(h ^ be32_to_cpu(d) ^ hash_key[1]);
  h = mix32(h ^ (u32(id) << 8 | proto) ^ hash_key[2]);
  return h & (IPFRAG_HASHSIZE - 1);
}

unsigned hash_v6(const u8* s, const u8* d, u32 id, u8 proto) {
  u32 h = hash_key[0];
  for (unsigned i = 0; i < 16; i += 4) h = mix32(h ^ get_be32(s + i));
  h ^= hash_key[1];
  for (unsigned i = 0; i < 16; i += 4) h = mix32(h ^ get_be32(d + i));
  h = mix32(h ^ id ^ hash_key[2]);
  h = mix32(h ^ proto);
  return h & (IPFRAG_HASHSIZE - 1);
}

namespace {

void list_unlink(ipfragid** head, ipfragid** tail, ipfragid* r) {
  if (r->list_prev)
    r->list_prev->list_next = r->list_next;
  else
    *head = r->list_next;
  if (r->list_next)
    r->list_next->list_prev = r->list_prev;
  else
    *tail = r->list_prev;
  r->list_next = r->list_prev = nullptr;
}

void list_append(ipfragid** head, ipfragid** tail, ipfragid* r) {
  r->list_next = nullptr;
  r->list_prev = *tail;
  if (*tail)
    (*tail)->list_next = r;
  else
    *head = r;
  *tail = r;
}

unsigned bucket_of(const ipfragid* r) {
  if (r->family == 0) {
    be32 s, d;
    memcpy(&s, r->saddr, 4);
    memcpy(&d, r->daddr, 4);
    return hash_v4(s, d, u16(r->id), r->protocol);
  }
  return hash_v6(r->saddr, r->daddr, r->id, r->protocol);
}

// State lock held: the last reference is gone, the record leaves the hash
// and the record list for the free list.
void prepare_free(ipfrag_state* st, ipfragid* r) {
  if (r->flags & IPFRAGID_ONHASH) {
    ipfragid** link = &st->hash[bucket_of(r)];
    while (*link && *link != r) link = &(*link)->hash_next;
    if (*link) *link = r->hash_next;
    r->hash_next = nullptr;
    r->flags &= u8(~IPFRAGID_ONHASH);
  }
  if (r->flags & IPFRAGID_ONLIST) {
    list_unlink(&st->list_head, &st->list_tail, r);
    r->flags &= u8(~IPFRAGID_ONLIST);
    atomic_dec(&st->on_list);
  }
  list_append(&st->free_head, &st->free_tail, r);
  atomic_inc(&st->on_free);
}

// State lock held.
void drop_ref_locked(ipfrag_state* st, ipfragid* r) {
  if (atomic_dec_and_test(&r->refcnt)) prepare_free(st, r);
}

// State lock held: the timer's reference goes.
void drop_timer_ref_locked(ipfrag_state* st, ipfragid* r) {
  if (!r->timer_ref) return;
  r->timer_ref = 0;
  drop_ref_locked(st, r);
}

void frag_expire_timer(void* arg1, void* arg2, void* arg3) {
  (void)arg2;
  (void)arg3;
  auto* r = static_cast<ipfragid*>(arg1);
  ipfrag_state* st = r->state;
  {
    SpinLockBh g(&st->lock);
    drop_timer_ref_locked(st, r);
  }
  // The record may be released now; it is not touched after this.
  free_prepared(st);
}

// One released record: answered and freed outside the locks; the number of
// fragments it still held.
u32 free_waiting_fragments(ipfrag_state* st, ipfragid* r) {
  // The timer is taken off before anything else: its callback must never
  // meet a freed record. From inside the callback this only detaches it.
  if (r->timer) ctimer_free_internal(&r->timer, CTIMER_KIND_DPTIMER);
  dpmod* owner = r->owner;
  const dp_dirfuncs* f = r->funcs;
  u32 found = 0;
  sk_buff* q = r->queue;
  r->queue = nullptr;
  const bool first_seen = (r->seen & IPFRAG_SEEN_FIRST) != 0;
  while (q) {
    sk_buff* skb = q;
    q = q->next;
    skb->next = nullptr;
    atomic_sub(int(skb->truesize), &st->mem_current);
    atomic_dec(&st->pkt_current);
    dp_packet_flow_queued(skb, -1);
    if (found == 0 && first_seen && DP_PACKET_CB(skb)->fragoff == 0)
      f->fragtime_exceeded(owner, skb);
    else
      f->packet_drop(owner, skb, DP_DROP_FRAG_FREEMEM);
    found++;
  }
  r->owner = nullptr;
  dpenv_free(r->qbins);
  r->qbins = nullptr;
  dpenv_cache_free(&ipfragid_cache, r);
  return found;
}

// State lock held: hold the record and let its timer's reference go, so
// the record dies once nobody handles a fragment of it.
void kill_locked(ipfrag_state* st, ipfragid* r) {
  atomic_inc(&r->refcnt);
  drop_timer_ref_locked(st, r);
  drop_ref_locked(st, r);
}

}  // namespace

void free_prepared(ipfrag_state* st) {
  // Nearly every fragment comes here with nothing released, so the common
  // case takes no lock. A record that another processor puts on the list
  // after this look is released by that processor's own call.
  if (atomic_read(&st->on_free) == 0) return;
  // An eviction releases tens of records at once: the list is taken whole
  // and the counters updated once, not two lock round trips per record.
  // Answering a fragment may release more, so this goes on until the list
  // stays empty.
  u32 handled = 0, incomplete = 0, dropped = 0;
  for (;;) {
    ipfragid* r;
    {
      SpinLockBh g(&st->lock);
      st->records_handled += handled;
      st->records_incomplete += incomplete;
      st->packets_dropped += dropped;
      handled = incomplete = dropped = 0;
      r = st->free_head;
      if (!r) return;
      st->free_head = st->free_tail = nullptr;
      atomic_set(&st->on_free, 0);
    }
    while (r) {
      ipfragid* next = r->list_next;
      r->list_next = r->list_prev = nullptr;
      const u32 found = free_waiting_fragments(st, r);
      handled++;
      if (found) incomplete++;
      dropped += found;
      r = next;
    }
  }
}

int try_take(ipfrag_state* st, ipfragid* r) {
  if (!spin_trylock_bh(&r->lock)) return -1;
  WRITE_ONCE(r->holder, current);
  atomic_inc(&r->refcnt);
  if (r->flags & IPFRAGID_ONLIST) {
    list_unlink(&st->list_head, &st->list_tail, r);
    list_append(&st->list_head, &st->list_tail, r);
  }
  return 1;
}

ipfragid* new_record(dpmod* mod, ipfrag_state* st, const dp_dirfuncs* funcs, unsigned bucket) {
  void* obj = dpenv_cache_alloc(&ipfragid_cache);
  if (!obj) return nullptr;
  memset(obj, 0, sizeof(ipfragid));
  auto* r = static_cast<ipfragid*>(obj);
  r->owner = mod;
  r->state = st;
  r->funcs = funcs;
  spin_lock_init(&r->lock);
  atomic_set(&r->refcnt, 1);
  r->hash_next = st->hash[bucket];
  st->hash[bucket] = r;
  r->flags = IPFRAGID_ONHASH | IPFRAGID_ONLIST;
  list_append(&st->list_head, &st->list_tail, r);
  atomic_inc(&st->on_list);
  int rc = dptimer_setup(&r->timer, 0, st->fragtime ? st->fragtime : 1, 1, frag_expire_timer, r, nullptr,
                         nullptr);
  if (rc < 0) {
    dpenv_errmsg("ipfragid: setup timer failed (rc %d)", rc);
  } else {
    r->timer_ref = 1;
    atomic_inc(&r->refcnt);
  }
  spin_lock_bh(&r->lock);
  WRITE_ONCE(r->holder, current);
  return r;
}

bool busy_worth_retrying(const ipfragid* r) { return READ_ONCE(r->holder) != current; }

void put_record(ipfragid* r) {
  ipfrag_state* st = r->state;
  WRITE_ONCE(r->holder, nullptr);
  spin_unlock_bh(&r->lock);
  {
    SpinLockBh g(&st->lock);
    drop_ref_locked(st, r);
  }
  free_prepared(st);
}

}  // namespace ipfrag_internal

// The caller of the frag call holds a reference: the count cannot be
// reaching zero under us.
void ipfrag_hold(ipfragid* r) { atomic_inc(&r->refcnt); }

void ipfrag_release(ipfragid* r) {
  ipfrag_state* st = r->state;
  {
    SpinLockBh g(&st->lock);
    drop_ref_locked(st, r);
  }
  free_prepared(st);
}

namespace ipfrag_internal {

void stop_timer(ipfragid* r) {
  ipfrag_state* st = r->state;
  {
    SpinLockBh g(&st->lock);
    drop_timer_ref_locked(st, r);
  }
  // Outside the state lock: a callback running elsewhere takes it, and the
  // stop waits for that callback. The caller's reference keeps the record.
  if (r->timer && ctimer_unsetup_internal(&r->timer, CTIMER_KIND_DPTIMER) == 0) r->timer_stopped = 1;
}

void account(ipfragid* r, sk_buff* skb) {
  // A queued fragment counts as held by its flow.
  dp_packet_flow_queued(skb, +1);
  atomic_inc(&r->pkt_count);
  atomic_add(int(skb->truesize), &r->byte_count);
  atomic_inc(&r->state->pkt_current);
  atomic_add(int(skb->truesize), &r->state->mem_current);
}

void unaccount(ipfragid* r, sk_buff* skb) {
  dp_packet_flow_queued(skb, -1);
  atomic_dec(&r->pkt_count);
  atomic_sub(int(skb->truesize), &r->byte_count);
  atomic_dec(&r->state->pkt_current);
  atomic_sub(int(skb->truesize), &r->state->mem_current);
}

void drop_queue(ipfragid* r, dpmod* mod, u32 reason) {
  r->qhint = nullptr;
  dpenv_free(r->qbins);
  r->qbins = nullptr;
  while (sk_buff* skb = r->queue) {
    r->queue = skb->next;
    skb->next = nullptr;
    unaccount(r, skb);
    r->funcs->packet_drop(mod, skb, reason);
  }
  r->qtail = nullptr;
  r->have = 0;
  r->seen &= ~IPFRAG_SEEN_FIRST;
}

void log_retry(dpmod* mod, const char* fn, ipfragid* r, unsigned retries, bool got) {
  char s[DP_ADDRSTR_LEN], d[DP_ADDRSTR_LEN];
  if (r->family == 0) {
    be32 a, b;
    memcpy(&a, r->saddr, 4);
    memcpy(&b, r->daddr, 4);
    snprintf(s, sizeof s, "%s", ipaddr2str(a));
    snprintf(d, sizeof d, "%s", ipaddr2str(b));
  } else {
    snprintf(s, sizeof s, "%s", ip6addr2str(r->saddr));
    snprintf(d, sizeof d, "%s", ip6addr2str(r->daddr));
  }
  if (got)
    dpmod_errmsg(mod, "%s: got lock after %u retries (%s %s -> %s %hu)", fn, retries, ipproto2str(r->protocol),
                 s, d, u16(r->id));
  else
    dpmod_errmsg(mod, "%s: retry to get lock (%s %s -> %s %hu)", fn, ipproto2str(r->protocol), s, d, u16(r->id));
}

void check_pressure(dpmod* mod, ipfrag_state* st) {
  (void)mod;
  if (atomic_read(&st->on_list) == 0) return;
  const bool memmode = st->memlimit_mode != 0;
  if (memmode ? atomic_read(&st->mem_current) < st->mem_high : atomic_read(&st->pkt_current) <= st->pkt_high)
    return;
  {
    SpinLockBh g(&st->lock);
    s32 amount = memmode ? atomic_read(&st->mem_current) - st->mem_low : atomic_read(&st->pkt_current) - st->pkt_low;
    s32 freed = 0;
    ipfragid* r = st->list_head;
    while (r && freed < amount) {
      ipfragid* next = r->list_next;
      freed += memmode ? atomic_read(&r->byte_count) : atomic_read(&r->pkt_count);
      kill_locked(st, r);
      r = next;
    }
  }
  free_prepared(st);
}

}  // namespace ipfrag_internal

// ---------------------------------------------------------------------------
// Flush.

namespace {

void frag_flush(dpmod* mod) {
  ipfrag_state* st = &mod->dp->frag;
  {
    SpinLockBh g(&st->lock);
    ipfragid* r = st->list_head;
    while (r) {
      ipfragid* next = r->list_next;
      if (r->owner == mod) kill_locked(st, r);
      r = next;
    }
  }
  free_prepared(st);
}

}  // namespace

void ipfrag_flush(dpmod* mod) { frag_flush(mod); }
void ipfrag_ipaddrs_changed(dpmod* mod) { frag_flush(mod); }
void ip6_frag_ipaddrs_changed(dpmod* mod) { frag_flush(mod); }

// ---------------------------------------------------------------------------
// IPv4 reassembly.

namespace {

constexpr u16 kIpMF = 0x2000;
constexpr u16 kIpDF = 0x4000;
constexpr u16 kIpOffMask = 0x1FFF;

void ip_fix_checksum(u8* iph, unsigned ihl) {
  put_be16(iph + 10, 0);
  put_be16(iph + 10, u16(~dp_csum_fold(dp_csum_partial(iph, ihl, 0))));
}

inline u8* iph_of(dpmod* mod, sk_buff* skb) { return skb->data + mod->encaplen; }

// Cuts `n` payload bytes from the front of a queued fragment: its headers
// move forward over them.
void cut_front(dpmod* mod, sk_buff* skb, unsigned n) {
  dp_packet_cb* cb = DP_PACKET_CB(skb);
  const unsigned hl = cb->hdrlen;
  memmove(skb->data + n, skb->data, hl);
  skb_pull(skb, n);
  skb_set_network_header(skb, int(mod->encaplen));
  cb->fragoff = u16(cb->fragoff + n);
  u8* iph = iph_of(mod, skb);
  const unsigned ihl = unsigned(iph[0] & 0x0F) * 4;
  put_be16(iph + 2, u16(get_be16(iph + 2) - n));
  put_be16(iph + 6, u16((get_be16(iph + 6) & ~kIpOffMask) | (cb->fragoff / 8)));
  ip_fix_checksum(iph, ihl);
  cb->flags |= DP_CB_REWRITTEN;
}

// Refuses a fragment: attack report, drop 41.
int refuse(ipfragid* r, dpmod* mod, sk_buff* skb, int attack) {
  if (attack >= 0) dpmod_attack_event(mod, u32(attack));
  r->funcs->packet_drop(mod, skb, DP_DROP_FRAG_ATTACH);
  return -1;
}

int frag_queue_packet_ipv4(ipfragid* r, dpmod* mod, sk_buff* skb) {
  u8* iph = iph_of(mod, skb);
  const unsigned ihl = unsigned(iph[0] & 0x0F) * 4;
  const unsigned tot = get_be16(iph + 2);
  const u16 fo = get_be16(iph + 6);
  const unsigned L = tot - ihl;
  unsigned O = unsigned(fo & kIpOffMask) * 8;
  // The whole datagram, header included, must stay a valid IPv4 length.
  if (O + L > 65535 || ihl + O + L > 65535) return refuse(r, mod, skb, 1);
  unsigned E = O + L;
  if (fo & kIpMF) {
    E &= ~7u;
    if (E == O) return refuse(r, mod, skb, 4);
    if (s32(E) > r->want) {
      if (r->seen & IPFRAG_SEEN_LAST) return refuse(r, mod, skb, 5);
      r->want = s32(E);
    }
  } else {
    if (s32(E) < r->want) return refuse(r, mod, skb, 2);
    if (E < 576) return refuse(r, mod, skb, 3);
    if ((r->seen & IPFRAG_SEEN_LAST) && s32(E) != r->want) return refuse(r, mod, skb, 2);
    r->seen |= IPFRAG_SEEN_LAST;
    r->want = s32(E);
  }
  dp_packet_cb* cb = DP_PACKET_CB(skb);
  cb->hdrlen = u16(mod->encaplen + ihl);
  cb->fragoff = u16(O);
  cb->fragend = u16(E);

  sk_buff* prev;
  sk_buff* next;
  find_place(r, O, &prev, &next);
  if (prev) {
    const unsigned pend = DP_PACKET_CB(prev)->fragend;
    if (pend > O) {
      if (E <= pend) return refuse(r, mod, skb, 5);
      cut_front(mod, skb, pend - O);
      O = pend;
    }
  }
  while (next && DP_PACKET_CB(next)->fragoff < E) {
    dp_packet_cb* ncb = DP_PACKET_CB(next);
    if (ncb->fragend > E) {
      const unsigned i = E - ncb->fragoff;
      atomic_sub(int(next->truesize), &r->byte_count);
      atomic_sub(int(next->truesize), &r->state->mem_current);
      index_leave(r, next);
      cut_front(mod, next, i);
      index_enter(r, next);
      atomic_add(int(next->truesize), &r->byte_count);
      atomic_add(int(next->truesize), &r->state->mem_current);
      r->have -= i;
      break;
    }
    next = drop_covered(r, prev, next);
  }
  link_in(r, prev, skb, next, O, E);
  return 0;
}

void pass_set_ipv4(ipfragid* r, dpmod* mod) {
  const dp_dirfuncs* T = r->funcs;
  const u32 have = r->have;
  while (sk_buff* skb = take_first(r)) {
    if (r->rewritten_id != u16(r->id)) {
      u8* iph = iph_of(mod, skb);
      put_be16(iph + 4, r->rewritten_id);
      ip_fix_checksum(iph, unsigned(iph[0] & 0x0F) * 4);
    }
    if (DP_PACKET_CB(skb)->fragoff == 0) {
      DP_PACKET_CB(skb)->dgramlen = u16(have);
      T->packet(mod, skb);
    } else {
      T->frag(mod, skb, r);
    }
  }
  r->have = 0;
}

void frag_reasm_ipv4(ipfragid* r, dpmod* mod) {
  const dp_dirfuncs* T = r->funcs;
  sk_buff* F = take_first(r);
  bool ok = F && DP_PACKET_CB(F)->fragoff == 0;
  if (ok) {
    const unsigned want_len = unsigned(DP_PACKET_CB(F)->hdrlen) + DP_PACKET_CB(F)->fragend;
    const unsigned ihl = DP_PACKET_CB(F)->hdrlen - mod->encaplen;
    if (ihl + unsigned(r->want) > 65535) ok = false;
    else if (F->len > want_len) skb_trim(F, want_len);
  }
  // One growth to the final size: growing per fragment would copy the
  // datagram over and over.
  unsigned at = 0;
  if (ok) {
    at = F->len;
    const unsigned extra = unsigned(r->want) - DP_PACKET_CB(F)->fragend;
    if (extra) F = skb_resize(F, 0, int(extra));
    ok = F != nullptr;
  }
  while (ok && r->queue) {
    sk_buff* frag = take_first(r);
    const dp_packet_cb* c = DP_PACKET_CB(frag);
    const unsigned n = unsigned(c->fragend - c->fragoff);
    if (unsigned(c->hdrlen) + n > frag->len || at + n > F->len) {
      T->packet_drop(mod, frag, DP_DROP_FRAG_REASM_FAILED);
      ok = false;
      break;
    }
    memcpy(F->data + at, frag->data + c->hdrlen, n);
    at += n;
    skb_free(frag);
  }
  if (ok) {
    skb_set_network_header(F, int(mod->encaplen));
    u8* iph = iph_of(mod, F);
    put_be16(iph + 6, u16(get_be16(iph + 6) & ~(kIpMF | kIpOffMask)));
    put_be16(iph + 2, u16(F->len - mod->encaplen));
    ip_fix_checksum(iph, unsigned(iph[0] & 0x0F) * 4);
    DP_PACKET_CB(F)->fragoff = 0;
    DP_PACKET_CB(F)->fragend = 0;
    if (ippacket_valid(mod, F)) {
      DP_PACKET_CB(F)->flags |= DP_CB_REWRITTEN;
      r->have = 0;
      T->packet(mod, F);
      return;
    }
  }
  if (F) T->packet_drop(mod, F, DP_DROP_FRAG_REASM_FAILED);
  drop_queue(r, mod, DP_DROP_FRAG_REASM_FAILED);
  r->action = IPFRAG_DROP;
}

// The record of a fragment, locked and referenced; null when the fragment
// was dropped.
ipfragid* ipfrag_get_or_add_ipv4(dpmod* mod, sk_buff* skb, const dp_dirfuncs* T, const u8* iph) {
  be32 s, d;
  memcpy(&s, iph + 12, 4);
  memcpy(&d, iph + 16, 4);
  const u16 id = get_be16(iph + 4);
  const u8 proto = iph[9];
  const fragkey k{0, proto, 4, id, &s, &d};
  bool created = false;
  ipfragid* r = get_or_add(mod, skb, T, "ipfrag_get_or_add_ipv4", hash_v4(s, d, id, proto), k, &created);
  // Only the holder reads the rewritten identification, so it may be set
  // after the state lock is gone.
  if (r && created) r->rewritten_id = T->fragid_for_rewrite ? T->fragid_for_rewrite(mod, s, id) : id;
  return r;
}

}  // namespace

namespace ipfrag_internal {

ipfragid* get_or_add(dpmod* mod, sk_buff* skb, const dp_dirfuncs* T, const char* fn, unsigned bucket,
                     const fragkey& k, bool* created) {
  ipfrag_state* st = &mod->dp->frag;
  unsigned retries = 0;
  for (;;) {
    spin_lock_bh(&st->lock);
    ipfragid* r = st->hash[bucket];
    while (r && !(r->family == k.family && r->protocol == k.protocol && r->id == k.id && r->funcs == T &&
                  memcmp(r->saddr, k.saddr, k.alen) == 0 && memcmp(r->daddr, k.daddr, k.alen) == 0))
      r = r->hash_next;
    if (r) {
      if (try_take(st, r) > 0) {
        spin_unlock_bh(&st->lock);
        if (retries) log_retry(mod, fn, r, retries, true);
        if (created) *created = false;
        return r;
      }
      st->search_retries++;
      if (retries == 0) log_retry(mod, fn, r, 0, false);
      const bool again = busy_worth_retrying(r);
      spin_unlock_bh(&st->lock);
      if (!again) {
        T->packet_drop(mod, skb, DP_DROP_FRAG_RESOURCE);
        return nullptr;
      }
      // No rescheduling: a lookup runs in a bottom half, or under the
      // record of the other direction on the turn-around path.
      ++retries;
      continue;
    }
    r = new_record(mod, st, T, bucket);
    if (!r) {
      // new_record links nothing when the cache is empty.
      spin_unlock_bh(&st->lock);
      T->packet_drop(mod, skb, DP_DROP_FRAG_RESOURCE);
      return nullptr;
    }
    r->family = k.family;
    r->protocol = k.protocol;
    memcpy(r->saddr, k.saddr, k.alen);
    memcpy(r->daddr, k.daddr, k.alen);
    r->id = k.id;
    if (created) *created = true;
    spin_unlock_bh(&st->lock);
    return r;
  }
}

bool complete(const ipfragid* r) {
  return (r->seen & (IPFRAG_SEEN_FIRST | IPFRAG_SEEN_LAST)) == (IPFRAG_SEEN_FIRST | IPFRAG_SEEN_LAST) &&
         s32(r->have) == r->want;
}

namespace {

inline u32 offset_of(const sk_buff* skb) { return DP_PACKET_CB(skb)->fragoff; }
inline unsigned bin_of(u32 off) { return (off >> IPFRAG_QBIN_SHIFT) & (IPFRAG_QBINS - 1); }

// The queued fragment closest below `off` that the index or the hint
// knows, or null.
sk_buff* nearest_below(const ipfragid* r, u32 off) {
  sk_buff* best = r->qhint && offset_of(r->qhint) < off ? r->qhint : nullptr;
  if (!r->qbins) return best;
  unsigned b = bin_of(off);
  sk_buff* e = r->qbins[b];
  if (!e || offset_of(e) >= off) {
    e = nullptr;
    while (b > 0 && !(e = r->qbins[--b])) {
    }
  }
  if (e && (!best || offset_of(e) > offset_of(best))) best = e;
  return best;
}

// The index of a long queue, built from the queue once.
void make_index(ipfragid* r) {
  r->qbins = static_cast<sk_buff**>(dpenv_malloc0(IPFRAG_QBINS * sizeof(sk_buff*)));
  if (!r->qbins) return;
  for (sk_buff* q = r->queue; q; q = q->next) {
    const unsigned b = bin_of(offset_of(q));
    if (!r->qbins[b]) r->qbins[b] = q;
  }
}

// `skb` leaves the queue, or its place in the index; `after` is its
// successor in the queue.
void forget(ipfragid* r, sk_buff* skb, sk_buff* after) {
  if (r->qhint == skb) r->qhint = nullptr;
  if (!r->qbins) return;
  const unsigned b = bin_of(offset_of(skb));
  if (r->qbins[b] == skb) r->qbins[b] = after && bin_of(offset_of(after)) == b ? after : nullptr;
}

}  // namespace

void index_leave(ipfragid* r, sk_buff* skb) { forget(r, skb, skb->next); }

void index_enter(ipfragid* r, sk_buff* skb) {
  if (!r->qbins) return;
  const unsigned b = bin_of(offset_of(skb));
  if (!r->qbins[b] || offset_of(r->qbins[b]) > offset_of(skb)) r->qbins[b] = skb;
}

void find_place(ipfragid* r, u32 off, sk_buff** prev, sk_buff** next) {
  *prev = nullptr;
  *next = r->queue;
  // In-order arrival goes behind the tail without a walk; any other order
  // walks from the nearest fragment below that the hint or the index
  // knows: at most the fragments of one bin.
  if (r->qtail && offset_of(r->qtail) < off) {
    *prev = r->qtail;
    *next = nullptr;
  } else if (sk_buff* from = nearest_below(r, off)) {
    *prev = from;
    *next = from->next;
  }
  while (*next && offset_of(*next) < off) {
    *prev = *next;
    *next = (*next)->next;
  }
}

sk_buff* drop_covered(ipfragid* r, sk_buff* prev, sk_buff* skb) {
  const dp_packet_cb* cb = DP_PACKET_CB(skb);
  sk_buff* after = skb->next;
  forget(r, skb, after);
  if (prev)
    prev->next = after;
  else
    r->queue = after;
  r->have -= cb->fragend - cb->fragoff;
  if (cb->fragoff == 0) r->seen &= ~IPFRAG_SEEN_FIRST;
  unaccount(r, skb);
  skb->next = nullptr;
  skb_free(skb);
  return after;
}

void link_in(ipfragid* r, sk_buff* prev, sk_buff* skb, sk_buff* next, u32 off, u32 end) {
  skb->next = next;
  if (prev)
    prev->next = skb;
  else
    r->queue = skb;
  if (!next) r->qtail = skb;
  r->qhint = skb;
  account(r, skb);
  r->have += end - off;
  if (off == 0) r->seen |= IPFRAG_SEEN_FIRST;
  if (r->qbins)
    index_enter(r, skb);
  else if (atomic_read(&r->pkt_count) == IPFRAG_QINDEX_AT)
    make_index(r);
}

sk_buff* take_first(ipfragid* r) {
  sk_buff* skb = r->queue;
  if (!skb) return nullptr;
  forget(r, skb, skb->next);
  r->queue = skb->next;
  skb->next = nullptr;
  if (!r->queue) r->qtail = nullptr;
  unaccount(r, skb);
  return skb;
}

// Action taken on a fragment once its record holds it (both families).
void act(ipfragid* r, dpmod* mod, sk_buff* skb, bool first, int (*queue)(ipfragid*, dpmod*, sk_buff*),
         void (*pass)(ipfragid*, dpmod*), void (*reasm)(ipfragid*, dpmod*)) {
  const dp_dirfuncs* T = r->funcs;
  switch (r->action) {
    case IPFRAG_WAIT:
    case IPFRAG_PASS:
    case IPFRAG_WAIT_COMPLETE:
    case IPFRAG_REASM:
      if (queue(r, mod, skb) < 0) {
        r->action = IPFRAG_DROP;
        drop_queue(r, mod, DP_DROP_FRAG_DROP_ON_QUERY);
        return;
      }
      if (r->action == IPFRAG_WAIT || !complete(r)) return;
      if (r->action == IPFRAG_REASM)
        reasm(r, mod);
      else
        pass(r, mod);
      r->action = IPFRAG_DROP;
      stop_timer(r);
      return;
    case IPFRAG_REJECT:
      if (first)
        T->packet_reject(mod, skb);
      else
        T->packet_drop(mod, skb, DP_DROP_FRAG_DROP_ON_QUERY);
      while (sk_buff* q = take_first(r)) {
        if (DP_PACKET_CB(q)->fragoff == 0)
          T->packet_reject(mod, q);
        else
          T->packet_drop(mod, q, DP_DROP_FRAG_DROP_ON_QUERY);
      }
      r->have = 0;
      r->seen &= ~IPFRAG_SEEN_FIRST;
      return;
    default:
      T->packet_drop(mod, skb, DP_DROP_FRAG_DROP_ON_QUERY);
      drop_queue(r, mod, DP_DROP_FRAG_DROP_ON_QUERY);
      return;
  }
}

}  // namespace ipfrag_internal

void defragment_packet_ipv4(dpmod* mod, sk_buff* skb, const dp_dirfuncs* T) {
  dp_packet_cb* cb = DP_PACKET_CB(skb);
  cb->dgramlen = 0;
  const unsigned enc = mod->encaplen;
  if (skb->len < enc + 20) return T->packet(mod, skb);
  if (skb->network_header == DP_HDR_UNSET) skb_set_network_header(skb, int(enc));
  u8* iph = skb->data + enc;
  const u16 fo = get_be16(iph + 6);
  if (!(fo & (kIpMF | kIpOffMask))) return T->packet(mod, skb);

  // A fragment is only handled when the frame holds everything its header
  // claims; trailing bytes are cut so that lengths come from the header.
  const unsigned ihl = unsigned(iph[0] & 0x0F) * 4;
  const unsigned tot = get_be16(iph + 2);
  if ((iph[0] >> 4) != 4 || ihl < 20 || tot < ihl || skb->len < enc + tot)
    return T->packet_drop(mod, skb, DP_DROP_FRAG_ATTACH);
  if (skb->len > enc + tot) skb_trim(skb, enc + tot);

  ipfrag_state* st = &mod->dp->frag;
  check_pressure(mod, st);
  if (memcmp(iph + 12, iph + 16, 4) == 0) return T->packet_drop(mod, skb, DP_DROP_CHECK_IP_SADDR_EQ_DADDR);

  ipfragid* r = ipfrag_get_or_add_ipv4(mod, skb, T, iph);
  if (!r) return;
  iph = skb->data + enc;
  if ((fo & kIpOffMask) == 0) {
    dp_ports ports{};
    // Ports only from a transport header that is all there.
    if (tot >= ihl + 8) T->getports(mod, r->protocol, iph + ihl, &ports);
    r->sport = ports.source;
    r->dport = ports.dest;
    int a = T->fragquery(mod, skb, r);
    r->action = a == IPFRAG_WAIT ? IPFRAG_PASS : a;
  } else if (r->action == IPFRAG_UNDECIDED) {
    r->action = T->fragquery(mod, skb, r);
  }
  act(r, mod, skb, (fo & kIpOffMask) == 0, frag_queue_packet_ipv4, pass_set_ipv4, frag_reasm_ipv4);
  put_record(r);
}

// ---------------------------------------------------------------------------
// Slots of the reassembling ends.

void ipfrag_defragment_rcv_packet(dpmod* mod, sk_buff* skb) { defragment_packet_ipv4(mod, skb, &rcvfuncs); }
void ipfrag_defragment_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid*) { defragment_packet_ipv4(mod, skb, &rcvfuncs); }
void ipfrag_defragment_snd_frag(dpmod* mod, sk_buff* skb, ipfragid*) { defragment_packet_ipv4(mod, skb, &sndfuncs); }

void ipfrag_defragment_snd_packet(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  const unsigned enc = mod->encaplen;
  if (dpmod_isconnected(mod) && skb->len >= enc + 20 && skb->len - enc > dp->snd4.usemtu &&
      (get_be16(skb->data + enc + 6) & kIpDF))
    return rcvfuncs.frag_needed(mod, skb, dp->snd4.usemtu);
  defragment_packet_ipv4(mod, skb, &sndfuncs);
}

// ---------------------------------------------------------------------------
// Attach and /proc.

namespace {

int print_level(cprocfs_print_fn print, void* pctx, const char* fmt, long v) { return print(pctx, fmt, v); }

void show_global(void* arg, cprocfs_print_fn print, void* pctx) {
  auto* mod = static_cast<dpmod*>(arg);
  const ipfrag_state* st = &mod->dp->frag;
  const int mem = atomic_read(&st->mem_current);
  const int pkts = atomic_read(&st->pkt_current);
  if (st->memlimit_mode) {
    print(pctx, "mem level low:     %dKb\n", st->mem_low / 1024);
    print(pctx, "mem level high:    %dKb\n", st->mem_high / 1024);
    print(pctx, "mem level current: %dKb\n", mem / 1024);
    print(pctx, "pkt level current: %d\n", pkts);
  } else {
    print(pctx, "pkt level low:     %d\n", st->pkt_low);
    print(pctx, "pkt level high:    %d\n", st->pkt_high);
    print(pctx, "pkt level current: %d\n", pkts);
    print(pctx, "mem level current: %dKb\n", mem / 1024);
  }
  print(pctx, "ipfrag on list:    %d\n", atomic_read(&st->on_list));
  print(pctx, "ipfrag on free:    %d\n", atomic_read(&st->on_free));
  print_level(print, pctx, "frag time (secs):  %lu\n", long(st->fragtime));
  print_level(print, pctx, "# pkts dropped:    %lu\n", long(st->packets_dropped));
  print_level(print, pctx, "fragid handled:    %lu\n", long(st->records_handled));
  print_level(print, pctx, "fragid incomplete: %lu\n", long(st->records_incomplete));
  print_level(print, pctx, "frag search retry: %lu\n", long(st->search_retries));
}

// One line of a record, built under the state lock and printed after it.
struct record_line {
  char text[256];
};

// Appends to the n bytes at out, of which *len are used; cut at the end.
__attribute__((format(printf, 4, 5))) void appendf(char* out, size_t n, size_t* len, const char* fmt, ...) {
  if (*len >= n) return;
  va_list ap;
  va_start(ap, fmt);
  const int w = vsnprintf(out + *len, n - *len, fmt, ap);
  va_end(ap);
  if (w > 0) *len += size_t(w);
}

void format_record(dpmod* mod, ipfragid* r, char* out, size_t n) {
  be32 s, d;
  memcpy(&s, r->saddr, 4);
  memcpy(&d, r->daddr, 4);
  char sa[DP_ADDRSTR_LEN], da[DP_ADDRSTR_LEN];
  snprintf(sa, sizeof sa, "%s", ipaddr2str(s));
  snprintf(da, sizeof da, "%s", ipaddr2str(d));
  size_t len = 0;
  appendf(out, n, &len, "%s %lu %s:%u %s:%u", ipproto2str(r->protocol), (unsigned long)r->id, sa,
          unsigned(r->sport), da, unsigned(r->dport));
  static const char* const acts[] = {"", " wait", " pass", " reasm", " reject", " drop", ""};
  if (r->action >= 0 && r->action <= 6) appendf(out, n, &len, "%s", acts[r->action]);
  if (int v = atomic_read(&r->refcnt)) appendf(out, n, &len, ",inuse %d", v);
  if (int v = atomic_read(&r->pkt_count)) appendf(out, n, &len, ",%d pkts", v);
  if (int v = atomic_read(&r->byte_count)) appendf(out, n, &len, ",%d bytes", v);
  if (r->seen & IPFRAG_SEEN_FIRST) appendf(out, n, &len, ",first");
  if (r->seen & IPFRAG_SEEN_LAST) appendf(out, n, &len, ",last");
  appendf(out, n, &len, ",want %d,have %d", r->want, int(r->have));
  if (r->flags & IPFRAGID_ONLIST) appendf(out, n, &len, ",onlist");
  if (r->flags & IPFRAGID_ONHASH) appendf(out, n, &len, ",onhash");
  if (r->timer && ctimer_pending_internal(&r->timer))
    appendf(out, n, &len, ",%lus", (unsigned long)ctimer_leftsecs_internal(&r->timer, CTIMER_KIND_DPTIMER));
  else if (r->timer || r->timer_stopped)
    appendf(out, n, &len, ",now");
  else
    appendf(out, n, &len, ",off");
  appendf(out, n, &len, "\n");
  (void)mod;
}

void show_records(dpmod* mod, bool freelist, cprocfs_print_fn print, void* pctx) {
  ipfrag_state* st = &mod->dp->frag;
  // Copied under the lock, printed outside it: a print may sleep.
  size_t count = 0;
  record_line* lines = nullptr;
  {
    SpinLockBh g(&st->lock);
    for (ipfragid* r = freelist ? st->free_head : st->list_head; r; r = r->list_next)
      if (r->owner == mod) count++;
    if (count) lines = static_cast<record_line*>(dpenv_malloc(count * sizeof(record_line)));
    size_t i = 0;
    if (lines)
      for (ipfragid* r = freelist ? st->free_head : st->list_head; r && i < count; r = r->list_next)
        if (r->owner == mod) format_record(mod, r, lines[i++].text, sizeof lines[0].text);
    count = lines ? i : 0;
  }
  for (size_t i = 0; i < count; ++i) print(pctx, "%s", lines[i].text);
  dpenv_free(lines);
}

void show_ipfrags(void* arg, cprocfs_print_fn print, void* pctx) {
  show_records(static_cast<dpmod*>(arg), false, print, pctx);
}
void show_free(void* arg, cprocfs_print_fn print, void* pctx) {
  show_records(static_cast<dpmod*>(arg), true, print, pctx);
}

}  // namespace

int ipfrag_attach(dpmod* mod) {
  dpmod_register_notifier(mod, DP_EVENT_ADDR_CHANGED, ipfrag_ipaddrs_changed);
  dpmod_register_procfs(mod, "global", show_global);
  dpmod_register_procfs(mod, "ipfrags", show_ipfrags);
  return dpmod_register_procfs(mod, "free", show_free);
}

namespace {

dp_module_struct ipfraginput_module = {
    .name = "ipfraginput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4 | DP_MODFLAG_FRAGBOUNDARY,
    .modclass = &ipfrag_modclass,
    .attach = ipfrag_attach,
    .detach = nullptr,
    .flush = ipfrag_flush,
    .snd_packet = ipfrag_fragment_snd_packet,
    .snd_frag = ipfrag_fragment_snd_frag,
    .snd_fragquery = nullptr,
    .rcv_packet = ipfrag_defragment_rcv_packet,
    .rcv_frag = ipfrag_defragment_rcv_frag,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

}  // namespace

dp_module_struct* ipfraginput_module_desc = &ipfraginput_module;
