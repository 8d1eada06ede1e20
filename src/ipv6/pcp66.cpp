// The IPv6 PCP proxy's records (see pcp66.h): the entry checks of a
// request, the indexes, references, lifetimes and expiry, the unsolicited
// answers, the counters, and the reaction to address and prefix changes.
#include "ipv6/pcp66.h"

#include "ipv6/pcp66_request.h"

#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "ipv6/ip6_ct_paths.h"
#include "ipv6/ipv6_ops.h"
#include "nat/libpcp.h"
#include "nat/pcp44.h"
#include "nat/pcp_nl.h"
#include "platform/printk.h"
#include "platform/spinlock.h"
#include "rules/ipproto.h"
#include "support/ctimer.h"

// Keeps the pipe's PCP records for IPv6 and screens requests before the MAP and PEER handlers see
// them. A request enters at dp_pcp66_request; a record made by pcp66_alloc_nolock sits in one of
// three indexes until it is ended, drained or freed. A running timer owns one reference, and the
// last pcp66_put_nolock frees the record. The context's pcp_lock guards indexes, lifetimes and
// timers, and mod->lock is taken inside it. Deleting an upstream item is only queued under the
// lock; dp_pcp66_request runs the queue once the locks are released.
void (*pcp66_answer_hook)(pcp_item_cfg* rec) = nullptr;

namespace {

// Acquire makes the context's contents visible together with its pointer; null when the pipe or
// its firewall is absent.
ip6_ct_ctx* ctx_of(datapipe* dp) { return dp ? __atomic_load_n(&dp->ip6_ct, __ATOMIC_ACQUIRE) : nullptr; }

bool has_ports(u8 p) { return p == 6 || p == 17 || p == 33 || p == 132 || p == 136; }

u16 word(const u8* a, int i) { return get_be16(a + 2 * i); }

void warn_unlocked(const pcp66* rec, const char* fn) {
  if (!spin_is_locked(rec->lock)) WARN(true, "%s::%s(): not holding lock\n", "spinlock.h", fn);
}

// The head follows from kind, protocol, iaddr and iport, so these must not change while the record
// is linked: pcp66_unlink_nolock would search another chain and leave the record in its old one.
pcp66** index_head(ip6_ct_ctx* ctx, const pcp66* r) {
  switch (r->kind) {
    case PCP66_KIND_PREFIX: return &ctx->pcp.prefix_list;
    case PCP66_KIND_EXPOSED: return &ctx->pcp.exposed_hash[pcp66_exposed_bucket(r->iaddr)];
    default: return &ctx->pcp.endpoint_hash[pcp66_endpoint_bucket(r->protocol, r->iaddr, r->iport)];
  }
}

// Prefix records are ordered by rising prefix length and exposed ones by rising protocol, so
// protocol 0 comes first; equals go behind older ones. Endpoint records go to the front.
void link_nolock(pcp66* r) {
  pcp66** pp = index_head(r->ctx, r);
  if (r->kind == PCP66_KIND_PREFIX)
    while (*pp && (*pp)->prefixlen <= r->prefixlen) pp = &(*pp)->next;
  else if (r->kind == PCP66_KIND_EXPOSED)
    while (*pp && (*pp)->protocol <= r->protocol) pp = &(*pp)->next;
  r->next = *pp;
  *pp = r;
  r->cfgflags |= PCP66_CF_LINKED;
}

}  // namespace

// The LINKED flag makes a second call do nothing: ending a record unlinks it and freeing it tries
// again. No reference is dropped here.
void pcp66_unlink_nolock(pcp66* r) {
  if (!(r->cfgflags & PCP66_CF_LINKED)) return;
  for (pcp66** pp = index_head(r->ctx, r); *pp; pp = &(*pp)->next)
    if (*pp == r) {
      *pp = r->next;
      break;
    }
  r->next = nullptr;
  r->cfgflags &= u8(~PCP66_CF_LINKED);
}

namespace {

// Entered with the record's lock held, and releases it itself. The lock pointer is saved first,
// since dropping the timer's hold may free the record.
int expire_lockedtimer(void* arg, void*, void*) {
  auto* r = static_cast<pcp66*>(arg);
  spinlock_t* lock = r->lock;
  ctimer_free_internal(&r->timer, CTIMER_KIND_LOCKED);
  r->timer = nullptr;
  r->lifetime = 0;
  pcp66_peer_follow_nolock(r);
  // Without upstream item the record ends here; no answer goes to its
  // client, which renews before this or has gone. With one, the item is
  // deleted and its deleted callback ends the record (not absorbed: the
  // wanted lifetime is 0).
  if (pcp66_has_item(r) && !(r->stflags & PCP66_SF_ENDED)) {
    r->wanted_lifetime = 0;
    pcp66_queue_item_nolock(r, PCP66_CALL_ITEM_DELETE);
  }
  pcp66_openport_notify(r->ctx, 2, r);
  pcp66_put_nolock(r);  // the timer's hold
  spin_unlock_bh(lock);
  return 1;
}

// A record ended by the router: its client told 7 with lifetime 0, its
// port reported gone. The caller holds a reference and the PCP lock.
void end_told_nolock(pcp66* r) { pcp66_end_nolock(r, PCP66_RES_NETWORK_FAILURE); }

void end_iface_records(ip6_ct_ctx* ctx) {
  pcp66_each_nolock(ctx, [](pcp66* r) {
    if (!(r->cfgflags & PCP66_CF_IFACEADDR)) return;
    pcp66_hold(r);
    end_told_nolock(r);
    pcp66_put_nolock(r);
  });
}

// The description as far as the record says and its text goes.
u32 desc_length(const pcp_item_cfg* req) {
  if (!req->description) return 0;
  return u32(strnlen(req->description, req->desc_len < PCP66_DESC_MAX ? req->desc_len : PCP66_DESC_MAX));
}

}  // namespace

// Gives back a run of ports: an entry returns to P if pcp_peers is nonzero, else to I, and one in
// state S keeps its state. The next pointer is read first because the delete may free the entry.
// pcp66_put_nolock calls this under mod->lock.
void pcp66_release_run_nolock(ct_intern* ci) {
  while (ci) {
    ct_intern* next = ci->portset_next;
    if (ci->state != 'S') ci->state = ci->pcp_peers ? 'P' : 'I';
    ci->pcp_item = nullptr;
    ci->portset_size = 0;
    ci->portset_index = 0;
    ci->portset_next = nullptr;
    ct_intern_try_delete_nolock(ci);
    ci = next;
  }
}

// Requests' shared steps -------------------------------------------------------

pcp66_request::pcp66_request(datapipe* d, ip6_ct_ctx* c, pcp_item_cfg* req, bool is_map)
    : dp(d), mod(c->instance), ctx(c), r(req), map(is_map), iaddr{}, ifaceaddr(false),
      prefer((req->flags & PCP_REQ_F_PREFER_FAILURE) != 0) {
  u8 gua[16];
  memcpy(gua, d->ipv6.gua, 16);
  if (req->flags & PCP_REQ_F_THIRD_PARTY)
    memcpy(iaddr, req->third_party_addr, 16);
  else if (req->flags & PCP_REQ_F_ROUTER)
    memcpy(iaddr, gua, 16);
  else
    memcpy(iaddr, req->client_addr, 16);
  static const u8 none[16] = {};
  // Without the first test a pipe that has no address yet (all zero) would match a request for the
  // zero address.
  ifaceaddr = memcmp(gua, none, 16) && !memcmp(iaddr, gua, 16);
}

// A zero address or port states no wish and doesn't count as other. With ext_port 8080 and port 80
// the answer is true; with ext_port 0 the address alone decides.
bool pcp66_request::suggests_other(const u8* addr, u16 port) const {
  static const u8 none[16] = {};
  return (memcmp(r->ext_addr, none, 16) && memcmp(r->ext_addr, addr, 16)) || (r->ext_port && r->ext_port != port);
}

// Sets only the wanted lifetime, not the timer; a description that can't be copied leaves the old
// text. The IFACEADDR flag must follow the request, as address and prefix changes end records by
// it.
void pcp66_renew_take(pcp66_request& q, pcp66* m) {
  const pcp_item_cfg* r = q.r;
  m->pid = r->portid;
  pcp66_set_desc(m, r->description, desc_length(r));
  m->wanted_lifetime = r->lifetime > PCP66_MAX_LIFETIME ? PCP66_MAX_LIFETIME : r->lifetime;
  if (q.ifaceaddr)
    m->cfgflags |= PCP66_CF_IFACEADDR;
  else
    m->cfgflags &= u8(~PCP66_CF_IFACEADDR);
}

// Counters --------------------------------------------------------------------

void pcp66_count(ip6_ct_ctx* ctx, bool map, u32 nr) {
  if (!ctx || nr >= IP6CT_PCP_COUNTERS) return;
  u32* c = map ? ctx->pcp.map_counters : ctx->pcp.peer_counters;
  __atomic_fetch_add(&c[nr], 1, __ATOMIC_RELAXED);
}

u32 pcp66_counter(const ip6_ct_ctx* ctx, bool map, u32 nr) {
  if (!ctx || nr >= IP6CT_PCP_COUNTERS) return 0;
  const u32* c = map ? ctx->pcp.map_counters : ctx->pcp.peer_counters;
  return __atomic_load_n(&c[nr], __ATOMIC_RELAXED);
}

// Indexes ---------------------------------------------------------------------

u32 pcp66_exposed_bucket(const u8* a) { return u32(word(a, 4) ^ word(a, 5) ^ word(a, 6) ^ word(a, 7)) & 127; }

// Protocol 6, 2001:db8::1 and port 80: x is 80 ^ 1 = 0x51, its high byte is 0, 6 ^ 0x51 = 0x57,
// and & 63 gives bucket 23. Folding the high byte in lets the port's upper bits count too.
u32 pcp66_endpoint_bucket(u8 protocol, const u8* a, u16 port) {
  const u16 x = u16(port ^ word(a, 4) ^ word(a, 5) ^ word(a, 6) ^ word(a, 7));
  return u32(protocol ^ x ^ (x >> 8)) & 63;
}

// The result carries no reference, so it holds only under the PCP lock unless the caller takes
// one. Endpoint chains may also hold records without the MAP flag, which are passed over.
pcp66* pcp66_find_map_nolock(ip6_ct_ctx* ctx, u32 kind, u8 protocol, const u8* iaddr, u16 iport, u8 prefixlen) {
  if (kind == PCP66_KIND_PREFIX) {
    for (pcp66* r = ctx->pcp.prefix_list; r; r = r->next)
      if (r->prefixlen == prefixlen && !memcmp(r->iaddr, iaddr, 16)) return r;
  } else if (kind == PCP66_KIND_EXPOSED) {
    for (pcp66* r = ctx->pcp.exposed_hash[pcp66_exposed_bucket(iaddr)]; r; r = r->next)
      if (r->protocol == protocol && !memcmp(r->iaddr, iaddr, 16)) return r;
  } else {
    for (pcp66* r = ctx->pcp.endpoint_hash[pcp66_endpoint_bucket(protocol, iaddr, iport)]; r; r = r->next)
      if ((r->cfgflags & PCP66_CF_MAP) && r->protocol == protocol && r->iport == iport &&
          !memcmp(r->iaddr, iaddr, 16))
        return r;
  }
  return nullptr;
}

// Records ---------------------------------------------------------------------

pcp66* pcp66_alloc_nolock(dpmod* mod, const pcp_item_cfg* req, const u8* iaddr, u32 kind) {
  // Null means the limit is reached or memory ran out. The new record is linked and has one
  // reference but no timer: it cannot expire before pcp66_set_lifetime_nolock is called.
  ip6_ct_ctx* ctx = static_cast<ip6_ct_ctx*>(mod->ctx);
  if (ctx->pcp66_count >= PCP66_MAX_RECORDS) return nullptr;
  auto* r = static_cast<pcp66*>(dpenv_cache_alloc(&ip6_ct_cache_pcp66));
  if (!r) {
    dpmod_errmsg(mod, "pcp66_alloc: cache_alloc failed, no more memory ?");
    return nullptr;
  }
  memset(r, 0, sizeof *r);
  r->instance = mod;
  r->ctx = ctx;
  r->pid = req->portid;
  r->uniqid = req->uniqid;
  memcpy(r->caddr, req->client_addr, 16);
  memcpy(r->nonce, req->nonce, 12);
  memcpy(r->wanted_eaddr, req->ext_addr, 16);
  memcpy(r->eaddr, req->ext_addr, 16);
  memcpy(r->raddr, req->remote_addr, 16);
  memcpy(r->iaddr, iaddr, 16);
  r->iport = req->internal_port;
  r->wanted_eport = r->eport = req->ext_port;
  r->rport = req->remote_port;
  r->protocol = req->protocol;
  r->origin = req->item_type;
  r->prefixlen = req->prefixlen;
  r->ifnr = req->ifnr;
  if (req->opcode == PCP_OPCODE_MAP) r->cfgflags |= PCP66_CF_MAP;
  if (req->flags & PCP_REQ_F_PREFER_FAILURE) r->cfgflags |= PCP66_CF_PREFER_FAILURE;
  if (req->flags & PCP_REQ_F_ONLY_LOCAL) r->cfgflags |= PCP66_CF_ONLY_LOCAL;
  if (req->flags & PCP_REQ_F_IGNORE_PROXY_ERRORS) r->cfgflags |= PCP66_CF_IGNORE_PROXY_ERRORS;
  if (req->flags & PCP_REQ_F_PARITY) r->cfgflags |= PCP66_CF_PARITY;
  r->kind = kind;
  pcp66_set_desc(r, req->description, desc_length(req));
  r->portset_wanted = req->portset_count > PCP66_MAX_PORTSET ? PCP66_MAX_PORTSET : req->portset_count;
  r->wanted_lifetime = r->lifetime = req->lifetime > PCP66_MAX_LIFETIME ? PCP66_MAX_LIFETIME : req->lifetime;
  __atomic_store_n(&r->use, 1, __ATOMIC_RELAXED);
  r->lock = &ctx->pcp_lock;
  // Must follow the fields above: kind, address, protocol, port and prefix length choose the chain
  // and the place in it.
  link_nolock(r);
  ctx->pcp66_count++;
  return r;
}

// The copy is made before the old text is freed, so -1 leaves the record as it was. Null or empty
// text removes the description; an equal one costs no allocation.
int pcp66_set_desc(pcp66* r, const char* text, u32 len) {
  if (!text || !len) {
    dpmod_free(r->instance, r->desc);
    r->desc = nullptr;
    r->desc_len = 0;
    return 0;
  }
  if (r->desc && r->desc_len == len && !memcmp(r->desc, text, len)) return 0;
  auto* copy = static_cast<char*>(dpmod_malloc(r->instance, size_t(len) + 1));
  if (!copy) return -1;
  memcpy(copy, text, len);
  copy[len] = '\0';
  dpmod_free(r->instance, r->desc);
  r->desc = copy;
  r->desc_len = len;
  return 0;
}

void pcp66_hold(pcp66* r) {
  const u32 was = __atomic_fetch_add(&r->use, 1, __ATOMIC_RELAXED);
  WARN(was == 0, "pcp66_hold: use count was 0\n");
}

// The last reference stops the timer, unlinks the record and gives back its ports. pcp66_count
// falls only here, so an ended record that someone still holds keeps counting towards
// PCP66_MAX_RECORDS.
void pcp66_put_nolock(pcp66* r) {
  warn_unlocked(r, __func__);
  if (__atomic_sub_fetch(&r->use, 1, __ATOMIC_ACQ_REL) != 0) return;
  ctimer_free_internal(&r->timer, CTIMER_KIND_LOCKED);
  r->timer = nullptr;
  pcp66_unlink_nolock(r);
  dpmod* mod = r->instance;
  if (r->intern || r->extern_) {
    // Lock order is PCP lock, then mod->lock; the reverse elsewhere could deadlock.
    SpinLockBh g(&mod->lock);
    if (r->intern) pcp66_release_run_nolock(r->intern);
    r->intern = nullptr;
    pcp66_peer_release_nolock(r);
  }
  r->ctx->pcp66_count--;
  dpmod_free(mod, r->desc);
  dpenv_cache_free(&ip6_ct_cache_pcp66, r);
}

void pcp66_put(pcp66* r) {
  // The lock lies in the context, so the guard can still release it after the record is freed.
  SpinLockBh g(r->lock);
  pcp66_put_nolock(r);
}

u32 pcp66_peer_time_left(const pcp66* r) {
  const u32 now = ctimer_elapsedsecs();
  const u32 lifetime = __atomic_load_n(&r->lifetime, __ATOMIC_RELAXED);
  const u32 expiry = __atomic_load_n(&r->expiry, __ATOMIC_RELAXED);
  return lifetime && s32(expiry - now) > 0 ? expiry - now : 0;
}

// The caller needs its own reference, since the timer's goes first. ENDED keeps a repeated end
// from answering the client or queueing the delete twice, so it is set only after the answer.
void pcp66_end_nolock(pcp66* r, u8 result) {
  pcp66_set_lifetime_nolock(r, 0);
  if (!(r->stflags & PCP66_SF_ENDED)) pcp66_notify_change(r, 0, result);
  pcp66_openport_notify(r->ctx, 2, r);
  if (pcp66_has_item(r) && !(r->stflags & PCP66_SF_ENDED)) {
    r->stflags |= PCP66_SF_ENDED;
    pcp66_queue_item_nolock(r, PCP66_CALL_ITEM_DELETE);
  }
  r->stflags |= PCP66_SF_ENDED;
  pcp66_unlink_nolock(r);
}

u32 pcp66_time_left(const pcp66* r) {
  const u32 now = ctimer_elapsedsecs();
  // The signed difference survives a wrap of the seconds counter: expiry 0x10 at now 0xFFFFFFF0
  // leaves 32; expiry 100 at now 130 gives -30 and so 0.
  return r->lifetime && s32(r->expiry - now) > 0 ? r->expiry - now : 0;
}

// One timer, one reference: from use 1, setting 60 arms the timer and makes it 2, setting 120
// rearms it and leaves 2, setting 0 frees it and returns to 1. The caller must hold a reference of
// its own, or the last step frees the record under it.
void pcp66_set_lifetime_nolock(pcp66* r, u32 secs) {
  warn_unlocked(r, __func__);
  if (secs) {
    const bool fresh = r->timer == nullptr;
    const int rc = ctimer_setup_lockedtimer(&r->timer, 0, secs, 1, expire_lockedtimer, r, nullptr, nullptr, r->lock);
    if (rc >= 0) {
      if (fresh) pcp66_hold(r);
      __atomic_store_n(&r->lifetime, secs, __ATOMIC_RELAXED);
      __atomic_store_n(&r->expiry, ctimer_elapsedsecs() + secs, __ATOMIC_RELAXED);
      pcp66_peer_follow_nolock(r);
      return;
    }
    dpmod_errmsg(r->instance, "pcp66: setup timer failed, %lu secs [%s %s %s:%hu]: rc = %d",
                 static_cast<unsigned long>(secs), pcpitemtype2str(r->origin),
                 r->protocol ? ipproto2str(r->protocol) : "IP", ip6addr2str(r->iaddr), r->iport, rc);
  } else {
    __atomic_store_n(&r->lifetime, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&r->expiry, ctimer_elapsedsecs(), __ATOMIC_RELAXED);
  }
  pcp66_peer_follow_nolock(r);
  if (r->timer) {
    ctimer_free_internal(&r->timer, CTIMER_KIND_LOCKED);
    r->timer = nullptr;
    pcp66_put_nolock(r);  // the timer's hold; the caller keeps its own
  }
}

void pcp66_set_lifetime(pcp66* r, u32 secs) {
  SpinLockBh g(r->lock);
  pcp66_set_lifetime_nolock(r, secs);
}

void pcp66_notify_change(pcp66* r, u32 lifetime, u8 result) {
  pcp_item_cfg* q = pcp_item_cfg_alloc(r->pid);
  if (!q) return;
  q->uniqid = r->uniqid;
  memcpy(q->client_addr, r->caddr, 16);
  q->opcode = (r->cfgflags & PCP66_CF_MAP) ? PCP_OPCODE_MAP : PCP_OPCODE_PEER;
  q->protocol = r->protocol;
  memcpy(q->nonce, r->nonce, 12);
  q->internal_port = r->iport;
  memcpy(q->remote_addr, r->raddr, 16);
  q->remote_port = r->rport;
  q->result = result;
  q->lifetime = lifetime;
  if (r->stflags & PCP66_SF_PROXY_ERROR_IGNORED) q->flags |= PCP_REQ_F_PROXY_ERROR_IGNORED;
  // A record made for an address other than its client's names it in the answer, so that the
  // client can tell which mapping is meant.
  if (memcmp(r->caddr, r->iaddr, 16)) {
    q->flags |= PCP_REQ_F_THIRD_PARTY;
    memcpy(q->third_party_addr, r->iaddr, 16);
  }
  memcpy(q->ext_addr, r->eaddr, 16);
  q->ext_port = r->eport;
  if (r->portset_count) {
    q->portset_count = r->portset_count;
    q->portset_first = r->portset_first;
    if (r->stflags & PCP66_SF_PARITY_GRANTED) q->flags |= PCP_REQ_F_PARITY;
  }
  q->item_type = r->origin;
  q->prefixlen = r->prefixlen;
  q->ifnr = r->ifnr;
  if (pcp66_answer_hook)
    pcp66_answer_hook(q);
  else
    pcp_nl_queue_reply(q);
}

// Instance events -------------------------------------------------------------

void pcp66_ipaddrs_changed(dpmod* mod) {
  ip6_ct_ctx* ctx = mod ? ctx_of(mod->dp) : nullptr;
  if (!ctx) return;
  SpinLockBh g(&ctx->pcp_lock);
  if (ctx->pcpc) pcpc_update_client_addr(mod, ctx->pcpc);
  end_iface_records(ctx);
}

void pcp66_prefix_changed(dpmod* mod) {
  ip6_ct_ctx* ctx = mod ? ctx_of(mod->dp) : nullptr;
  if (!ctx) return;
  {
    SpinLockBh g(&ctx->pcp_lock);
    pcp_nl_new_epoch_v6();
    end_iface_records(ctx);
  }
  pcp_nl_generate_announce_ipv6();
}

namespace {
// Takes every record off one index, ending it (told or not).
void drain_nolock(pcp66** head, bool tell) {
  // Each round takes the head off by hand and clears LINKED, so the later unlink does nothing. The
  // hold keeps the record while its timer's reference goes. With tell false the client gets no
  // answer and no upstream delete is queued.
  while (pcp66* r = *head) {
    *head = r->next;
    r->next = nullptr;
    r->cfgflags &= u8(~PCP66_CF_LINKED);
    pcp66_hold(r);
    if (tell) {
      end_told_nolock(r);
    } else {
      pcp66_set_lifetime_nolock(r, 0);
      r->cfgflags &= u8(~PCP66_CF_REPORTED);
    }
    pcp66_put_nolock(r);
  }
}

// The lock is taken anew for each chain, which keeps each hold short; a request served in between
// can link into a chain already drained.
void drain_all(ip6_ct_ctx* ctx, bool tell) {
  {
    SpinLockBh g(&ctx->pcp_lock);
    drain_nolock(&ctx->pcp.prefix_list, tell);
  }
  for (pcp66*& head : ctx->pcp.exposed_hash) {
    SpinLockBh g(&ctx->pcp_lock);
    drain_nolock(&head, tell);
  }
  for (pcp66*& head : ctx->pcp.endpoint_hash) {
    SpinLockBh g(&ctx->pcp_lock);
    drain_nolock(&head, tell);
  }
}
}  // namespace

void pcp66_flush(dpmod* mod) { drain_all(static_cast<ip6_ct_ctx*>(mod->ctx), true); }
void pcp66_release_all(dpmod* mod) { drain_all(static_cast<ip6_ct_ctx*>(mod->ctx), false); }

// Requests --------------------------------------------------------------------

int dp_pcp66_request(datapipe* dp, pcp_item_cfg* req) {
  ip6_ct_ctx* ctx = ctx_of(dp);
  // 1 leaves req with the caller, its result filled in; 0 means it was taken over and freed below,
  // so the caller must not touch it again.
  auto answer = [&](u8 result) {
    req->result = result;
    return 1;
  };
  const u8 p = req->protocol;
  const u16 P = req->internal_port;
  const u32 N = req->portset_count;
  // 1. to 5.: protocol and ports.
  if (p == 0) {
    if (P) return answer(PCP66_RES_MALFORMED);
  } else if (p == 1) {
    return answer(PCP66_RES_UNSUPP_PROTOCOL);
  } else if (p == 58) {
    if (P != 128) return answer(PCP66_RES_UNSUPP_PROTOCOL);
  } else if (has_ports(p)) {
    // A set must end by port 65535: from 65000, 536 ports fit and 537 don't. Port 0 is valid only
    // with the count 65535, meaning all ports.
    if (P ? (N >= 2 && P + N - 1 > 65535) : N != 65535) return answer(PCP66_RES_MALFORMED);
  } else if (P || req->ext_port || N) {
    return answer(PCP66_RES_MALFORMED);
  }
  // 6.
  if (req->opcode != PCP_OPCODE_MAP && req->opcode != PCP_OPCODE_PEER) return answer(PCP66_RES_UNSUPP_OPCODE);
  // A record's own fields are not trusted beyond what it can carry.
  if (req->description && req->desc_len > PCP66_DESC_MAX) return answer(PCP66_RES_MALFORMED);
  if (req->opcode == PCP_OPCODE_PEER) {
    // 7.
    if (req->nfilters || req->prefixlen || N) return answer(PCP66_RES_MALFORMED);
    // Tested after the checks above, so a request they find malformed is told so even on a pipe
    // without firewall.
    if (!ctx) return answer(PCP66_RES_UNSUPP_PROTOCOL);
  } else {
    // 8.
    if (req->lifetime == 0 && req->nfilters) return answer(PCP66_RES_MALFORMED);
    if (!ctx) return answer(PCP66_RES_UNSUPP_PROTOCOL);
    if (req->prefixlen > 64) return answer(PCP66_RES_MALFORMED);
    if (req->prefixlen && (p != 0 || P || req->ext_port)) return answer(PCP66_RES_MALFORMED);
    // Bounds the loop whatever count the request names.
    const u32 nf = req->nfilters < PCP66_FILTERS ? req->nfilters : PCP66_FILTERS;
    for (u32 i = 0; i < nf; i++)
      if (req->filters[i].prefixlen > 128) return answer(PCP66_RES_MALFORMED);
  }
  // A LAN host asks for itself: THIRD_PARTY naming another host is only
  // the router's own daemon's to send (RFC 6887 section 13).
  if ((req->flags & PCP_REQ_F_THIRD_PARTY) && !(req->flags & PCP_REQ_F_ROUTER) &&
      memcmp(req->third_party_addr, req->client_addr, 16)) {
    req->lifetime = 0;
    return answer(PCP66_RES_NOT_AUTHORIZED);
  }
  const int rc = req->opcode == PCP_OPCODE_PEER ? pcp66_peer_request(dp, req) : pcp66_map_request(dp, req);
  // A consumed request is the handler's: its answer comes from the item.
  if (rc == 0) pcp_item_cfg_free(req);
  // The client-library calls the request queued run now, without the locks.
  pcp66_run_calls(ctx);
  return rc;
}
