// The IPv6 PCP proxy's upstream side (see pcp66.h): the provider's PCP
// server, one client context per pipe in proxy mode, one client item per
// record that is not only local, the items' two callbacks and the pipe's
// ready and disconnected events.
//
// Locks: the client context's lock comes before the PCP lock (the
// library calls back with it held). What a request or a timer wants of
// the library is queued under the PCP lock (`pcp66_call`, holding its
// record) and run afterwards in order, by the caller or by the tasklet:
// each call takes the context lock, then the PCP lock for the record.
//
// An item holds one reference on its record from its making until its
// deleted callback. A record ended while its item lives (an error
// completion, a flush) is marked ended: later callbacks of that item only
// give the reference back.
#include <cstring>
#include <new>

#include "datapipe/datapipe.h"
#include "ipv6/ip6_ct_paths.h"
#include "ipv6/ipv6_ops.h"
#include "ipv6/pcp66.h"
#include "ipv6/pcp66_request.h"
#include "nat/libpcp.h"
#include "nat/pcp_nl.h"
#include "platform/rcu.h"
#include "platform/spinlock.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

ip6_ct_ctx* ctx_of(datapipe* dp) { return dp ? __atomic_load_n(&dp->ip6_ct, __ATOMIC_ACQUIRE) : nullptr; }

bool is_zero(const u8* a) {
  static const u8 z[16] = {};
  return !a || !memcmp(a, z, 16);
}

pcp66* record_of(pcpitem* it) { return reinterpret_cast<pcp66*>(pcpc_item_get_userdata(it)); }

void calls_tasklet(unsigned long arg) { pcp66_run_calls(reinterpret_cast<ip6_ct_ctx*>(arg)); }

pcpcctx* ip6_ctx_lookup(dpmod* owner) {
  ip6_ct_ctx* ctx = owner ? ctx_of(owner->dp) : nullptr;
  return ctx ? __atomic_load_n(&ctx->pcpc, __ATOMIC_ACQUIRE) : nullptr;
}

void enqueue_nolock(ip6_ct_ctx* ctx, pcp66_call* c) {
  pcp66_calls& q = ctx->pcp_calls;
  c->next = nullptr;
  if (!q.head) q.tail = &q.head;
  *q.tail = c;
  q.tail = &c->next;
  // Paths that cannot run the queue (the library's callbacks hold the
  // context lock) leave it to the tasklet.
  if (q.tasklet) tasklet_schedule(q.tasklet);
}

u32 item_flags(const pcp66* m) {
  return ((m->cfgflags & PCP66_CF_PREFER_FAILURE) ? PCPITEM_F_PREFER_FAILURE : 0) |
         ((m->cfgflags & PCP66_CF_IGNORE_PROXY_ERRORS) ? PCPITEM_F_IGNORE_PROXY_ERRORS : 0);
}

// An item is (still) wanted for the record, from this context.
bool wants_item(const pcp66* m, const pcpcctx* pc) {
  return (m->stflags & PCP66_SF_UPSTREAM) && !(m->stflags & PCP66_SF_ENDED) && !m->item && m->item_ctx == pc &&
         (m->cfgflags & PCP66_CF_LINKED) && m->wanted_lifetime;
}

// What an item takes of its record, copied under the PCP lock.
struct item_spec {
  bool map;
  u8 protocol, parity, prefixlen;
  u8 iaddr[16], want[16], raddr[16], caddr[16];
  u16 iport, wport, rport, portset;
  u32 lifetime, flags, filter_version, nfilters;
  pcp66_filter filters[PCP66_FILTERS];
  u8 nonce[12];
  char desc[PCP66_DESC_MAX + 1];
  u16 desc_len;
};

void spec_of(const pcp66* m, item_spec* v) {
  v->map = m->cfgflags & PCP66_CF_MAP;
  v->protocol = m->protocol;
  v->parity = (m->cfgflags & PCP66_CF_PARITY) ? 1 : 0;
  memcpy(v->iaddr, m->iaddr, 16);
  memcpy(v->want, m->wanted_eaddr, 16);
  memcpy(v->raddr, m->raddr, 16);
  memcpy(v->caddr, m->caddr, 16);
  v->iport = m->iport;
  v->wport = m->wanted_eport;
  v->rport = m->rport;
  v->portset = m->portset_wanted;
  v->lifetime = m->wanted_lifetime;
  v->flags = item_flags(m);
  v->filter_version = m->filter_version;
  v->nfilters = m->filter_count < PCP66_FILTERS ? m->filter_count : PCP66_FILTERS;
  memcpy(v->filters, m->filters, sizeof v->filters);
  memcpy(v->nonce, m->nonce, 12);
  v->desc_len = m->desc ? u16(m->desc_len < PCP66_DESC_MAX ? m->desc_len : PCP66_DESC_MAX) : 0;
  if (v->desc_len) memcpy(v->desc, m->desc, v->desc_len);
  v->desc[v->desc_len] = 0;
}

// The item carries the record's filters already.
bool same_filters(const pcpitem* it, const item_spec& v) {
  u32 n = 0;
  for (const pcpfilter* f = it->filters; f; f = f->next, n++) {
    if (n >= v.nfilters) return false;
    const pcp66_filter& g = v.filters[n];
    if (f->port != g.port || f->prefixlen != g.prefixlen || memcmp(f->addr, g.addr, 16)) return false;
  }
  return n == v.nfilters;
}

// The client's side of an item, under the context lock. Filters that
// differ from the item's are set again under a version the library has
// not sent (the record's own version changes only when its filters are
// cleared, so it cannot tell the library what is new).
void item_take_client(pcpitem* it, const item_spec& v) {
  pcpc_item_set_clientaddr_v6(it, v.caddr);
  pcpc_item_set_desc(it, v.desc_len ? v.desc : nullptr, v.desc_len);
  pcpc_item_set_wanted_external_v6(it, v.want, v.wport);
  if (!v.map || same_filters(it, v)) return;
  pcpc_map_delete_all_filter(it);
  for (u32 i = 0; i < v.nfilters; i++)
    pcpc_map66_add_filter(it, v.filters[i].port, v.filters[i].addr, v.filters[i].prefixlen);
  u32 version = it->filter_installed + 1;
  if (version == 0) version = 1;
  pcpc_item_set_filter_version(it, version);
}

void item_new(ip6_ct_ctx* ctx, pcp66_call* c) {
  pcp66* m = c->rec;
  pcpcctx* pc = c->pcpc;
  auto* v = static_cast<item_spec*>(dpmod_malloc(ctx->instance, sizeof(item_spec)));
  {
    SpinLockBh g(&ctx->pcp_lock);
    if (!wants_item(m, pc)) {
      if (!m->item) m->stflags &= u8(~PCP66_SF_UPSTREAM);
      dpmod_free(ctx->instance, v);
      return;
    }
    if (v) spec_of(m, v);
  }
  pcpitem* it = nullptr;
  if (v)
    it = v->map ? pcpc_map66_alloc(pc, v->protocol, v->iaddr, v->iport, v->want, v->wport, v->lifetime, v->flags,
                                   pcp66_item_complete, pcp66_item_deleted)
                : pcpc_peer66_alloc(pc, v->protocol, v->iaddr, v->iport, v->want, v->wport, v->raddr, v->rport,
                                    v->lifetime, v->flags, pcp66_item_complete, pcp66_item_deleted);
  if (!it) {
    SpinLockBh g(&ctx->pcp_lock);
    m->stflags &= u8(~PCP66_SF_UPSTREAM);
    if (!(m->stflags & PCP66_SF_ENDED)) {
      pcp66_count(ctx, m->cfgflags & PCP66_CF_MAP, PCP66C_NEW_NO_RESOURCES);
      pcp66_end_nolock(m, PCP66_RES_NO_RESOURCES);
    }
    dpmod_free(ctx->instance, v);
    return;
  }
  SpinLockBh cg(pcpc_lock_of(pc));
  pcpc_item_set_nonce(it, v->nonce);
  item_take_client(it, *v);
  // What the server cannot take it refuses; the record keeps its request.
  if (v->map && v->portset >= 2) pcpc_map_set_portrange(it, v->portset, v->parity);
  if (v->map && c->arg) pcpc_map_set_internal_prefixlen(it, int(c->arg));
  bool activate = false;
  {
    SpinLockBh g(&ctx->pcp_lock);
    if (wants_item(m, pc)) {
      m->item = it;
      pcp66_hold(m);  // the item's
      pcpc_item_set_userdata(it, reinterpret_cast<uintptr_t>(m));
      activate = true;
    } else {
      m->stflags &= u8(~PCP66_SF_UPSTREAM);
    }
  }
  dpmod_free(ctx->instance, v);
  // Not wanted any more: it goes without its record.
  if (activate)
    pcpc_item_activate(it);
  else
    pcpc_item_delete(it);
}

void item_call(ip6_ct_ctx* ctx, pcp66_call* c) {
  pcp66* m = c->rec;
  if (c->op == PCP66_CALL_ITEM_NEW) {
    item_new(ctx, c);
    return;
  }
  auto* v = c->op == PCP66_CALL_ITEM_CLIENT ? static_cast<item_spec*>(dpmod_malloc(ctx->instance, sizeof(item_spec)))
                                            : nullptr;
  SpinLockBh cg(pcpc_lock_of(c->pcpc));
  pcpitem* it;
  bool map;
  {
    SpinLockBh g(&ctx->pcp_lock);
    it = m->item && m->item_ctx == c->pcpc ? m->item : nullptr;
    map = m->cfgflags & PCP66_CF_MAP;
    if (it && v) spec_of(m, v);
  }
  if (!it || it->state == PCPITEM_DELETING || it->state == PCPITEM_FREEING) {
    dpmod_free(ctx->instance, v);
    return;
  }
  switch (c->op) {
    case PCP66_CALL_ITEM_DELETE:
      pcpc_item_delete(it);
      break;
    case PCP66_CALL_ITEM_RENEW:
      if (pcpc_item_is_active(it)) pcpc_item_renew(it, c->arg);
      break;
    case PCP66_CALL_ITEM_CLIENT:
      if (v) item_take_client(it, *v);
      if (pcpc_reply_pending(it)) {
        pcp66_count(ctx, map, PCP66C_RENEW_UPSTREAM_RETRANSMIT);
        pcpc_item_execute(it, 1, 0, 1);
      } else if (pcpc_renew_ok(it)) {
        pcp66_count(ctx, map, PCP66C_RENEW_UPSTREAM_RENEW);
        pcpc_item_renew(it, c->arg);
      } else {
        // Asked again too soon: what stands is the answer.
        pcp66_count(ctx, map, PCP66C_RENEW_UPSTREAM_EARLY);
        SpinLockBh g(&ctx->pcp_lock);
        if (!(m->stflags & PCP66_SF_ENDED)) pcp66_notify_change(m, pcp66_time_left(m), PCP66_RES_SUCCESS);
      }
      break;
    case PCP66_CALL_ITEM_NETERR:
      // The library's network error for this item alone.
      if (it->state == PCPITEM_DEACTIVATING)
        pcpc_item_complete(it, PCPRES_OK, PCP66_RES_NETWORK_FAILURE);
      else if (it->state != PCPITEM_ALLOCATED)
        pcpc_item_complete(it, PCPRES_TIMEOUT, PCP66_RES_NETWORK_FAILURE);
      break;
    default:
      break;
  }
  dpmod_free(ctx->instance, v);
}

// An upstream refusal the client asked to ignore: the record lives by the
// local pinhole, its client told success (flag 0x01 in the answer).
void ignore_proxy_error_nolock(pcp66* m) {
  m->stflags |= PCP66_SF_PROXY_ERROR_IGNORED;
  m->stflags &= u8(~PCP66_SF_GRANTED);
  if (m->kind == PCP66_KIND_ENDPOINT && (m->cfgflags & PCP66_CF_MAP) && m->intern) {
    SpinLockBh g(&m->instance->lock);
    const ct_intern* ci = m->intern;
    memcpy(m->eaddr, ci->address, 16);
    m->eport = ci->port;
    m->portset_count = ci->portset_size;
    m->portset_first = ci->port;
    if (m->cfgflags & PCP66_CF_PARITY)
      m->stflags |= PCP66_SF_PARITY_GRANTED;
    else
      m->stflags &= u8(~PCP66_SF_PARITY_GRANTED);
  }
  pcp66_set_lifetime_nolock(m, m->wanted_lifetime);
  pcp66_notify_change(m, pcp66_time_left(m), PCP66_RES_SUCCESS);
  pcp66_openport_notify(m->ctx, 0, m);
}

}  // namespace

// Calls ------------------------------------------------------------------------

int pcp66_queue_item_nolock(pcp66* m, u32 op, u32 arg) {
  ip6_ct_ctx* ctx = m->ctx;
  pcpcctx* pc = op == PCP66_CALL_ITEM_NEW || !m->item_ctx ? ctx->pcpc : m->item_ctx;
  if (!pc) return -1;
  auto* c = static_cast<pcp66_call*>(dpmod_malloc(m->instance, sizeof(pcp66_call)));
  if (!c) {
    dpmod_errmsg(m->instance, "pcp66: no memory for a client call (%u)", op);
    return -1;
  }
  c->op = op;
  c->pcpc = pc;
  c->rec = m;
  c->arg = arg;
  pcp66_hold(m);
  enqueue_nolock(ctx, c);
  return 0;
}

void pcp66_queue_ctx_nolock(ip6_ct_ctx* ctx, u32 op, pcpcctx* pc, pcp66_call* c) {
  if (!pc) {
    dpmod_free(ctx->instance, c);
    return;
  }
  if (!c) c = static_cast<pcp66_call*>(dpmod_malloc(ctx->instance, sizeof(pcp66_call)));
  if (!c) {
    dpmod_errmsg(ctx->instance, "pcp66: no memory for a client call (%u)", op);
    return;
  }
  c->op = op;
  c->pcpc = pc;
  c->rec = nullptr;
  c->arg = 0;
  enqueue_nolock(ctx, c);
}

void pcp66_run_calls(ip6_ct_ctx* ctx) {
  if (!ctx) return;
  dpmod* mod = ctx->instance;
  {
    SpinLockBh g(&ctx->pcp_lock);
    if (ctx->pcp_calls.running || !ctx->pcp_calls.head) return;
    ctx->pcp_calls.running = true;
  }
  for (;;) {
    pcp66_call* c;
    {
      SpinLockBh g(&ctx->pcp_lock);
      c = ctx->pcp_calls.head;
      if (!c) {
        ctx->pcp_calls.running = false;
        return;
      }
      ctx->pcp_calls.head = c->next;
    }
    switch (c->op) {
      case PCP66_CALL_UPDATE_CLIENT_ADDR:
        if (c->pcpc) pcpc_update_client_addr(mod, c->pcpc);
        break;
      case PCP66_CALL_DESTROY_CTX: {
        pcpcctx* dead = c->pcpc;
        pcpc_destroy(dead);
        // Calls for its items queued behind the destroy have nothing left
        // to call (its deleted callbacks have run).
        SpinLockBh g(&ctx->pcp_lock);
        for (pcp66_call* x = ctx->pcp_calls.head; x; x = x->next)
          if (x->pcpc == dead) x->pcpc = nullptr;
        break;
      }
      default:
        if (c->pcpc) item_call(ctx, c);
        break;
    }
    if (c->rec) pcp66_put(c->rec);
    dpmod_free(mod, c);
  }
}

int pcp66_renew_upstream_nolock(pcp66_request& q, pcp66* m, const u8* want) {
  if (!q.connected()) {
    q.count(PCP66C_RENEW_NETWORK_FAILURE);
    m->cfgflags &= u8(~PCP66_CF_IGNORE_PROXY_ERRORS);
    pcp66_queue_item_nolock(m, PCP66_CALL_ITEM_NETERR);
    return 0;
  }
  if (m->wanted_lifetime == 0) {
    q.count(PCP66C_RENEW_UPSTREAM_DELETE);
    pcp66_queue_item_nolock(m, PCP66_CALL_ITEM_DELETE);
    return 0;
  }
  if (!q.own(m->iaddr)) {
    q.count(PCP66C_RENEW_PREFIX_CHANGED);
    pcp66_set_lifetime_nolock(m, 10);
    return q.reply(PCP66_RES_SUCCESS, 10);
  }
  memcpy(m->wanted_eaddr, want, 16);
  m->wanted_eport = q.r->ext_port;
  // Retransmitted, renewed or answered early: decided by the item's
  // state, under the context's lock.
  if (pcp66_queue_item_nolock(m, PCP66_CALL_ITEM_CLIENT, m->wanted_lifetime) == 0) return 0;
  q.count(PCP66C_RENEW_UPSTREAM_EARLY);
  return q.reply(PCP66_RES_SUCCESS, pcp66_time_left(m));
}

int pcp66_start_item_nolock(pcp66* m, u8 prefixlen) {
  if (m->cfgflags & PCP66_CF_ONLY_LOCAL) return -1;
  m->stflags |= PCP66_SF_UPSTREAM;
  m->item_ctx = m->ctx->pcpc;
  if (pcp66_queue_item_nolock(m, PCP66_CALL_ITEM_NEW, prefixlen) < 0) {
    m->stflags &= u8(~PCP66_SF_UPSTREAM);
    m->item_ctx = nullptr;
    return -1;
  }
  pcp66_set_lifetime_nolock(m, m->wanted_lifetime);
  return 0;
}

// Callbacks (the context lock held) ---------------------------------------------

void pcp66_item_complete(pcpitem* it, u32 error, int) {
  pcp66* m = record_of(it);
  if (!m) return;
  SpinLockBh g(m->lock);
  if (m->stflags & PCP66_SF_ENDED) return;
  const bool map = m->cfgflags & PCP66_CF_MAP;
  if (error == PCPRES_OK) {
    u8 code = 0;
    u32 lifetime = 0;
    u8 addr[16] = {};
    u16 port = 0;
    pcpc_item_get_info_kernel(it, &code, &lifetime, addr, &port);
    m->stflags &= u8(~PCP66_SF_PROXY_ERROR_IGNORED);
    m->stflags |= PCP66_SF_GRANTED;
    memcpy(m->eaddr, addr, 16);
    m->eport = port;
    if (map && m->portset_wanted) {
      u16 size = 0, first = 0;
      u8 parity = 0;
      pcpc_item_get_portset_kernel(it, &size, &first, &parity);
      m->portset_count = size > m->portset_wanted ? m->portset_wanted : size;
      m->portset_first = first;
      if (parity)
        m->stflags |= PCP66_SF_PARITY_GRANTED;
      else
        m->stflags &= u8(~PCP66_SF_PARITY_GRANTED);
    }
    pcp66_set_lifetime_nolock(m, lifetime > PCP66_MAX_LIFETIME ? PCP66_MAX_LIFETIME : lifetime);
    pcp66_notify_change(m, pcp66_time_left(m), code);
    pcp66_openport_notify(m->ctx, 0, m);
    pcp66_count(m->ctx, map, PCP66C_PROXY_OK);
    return;
  }
  if (m->cfgflags & PCP66_CF_IGNORE_PROXY_ERRORS) {
    pcp66_count(m->ctx, map, PCP66C_PROXY_ERROR_IGNORE);
    ignore_proxy_error_nolock(m);
    return;
  }
  m->stflags &= u8(~(PCP66_SF_PROXY_ERROR_IGNORED | PCP66_SF_GRANTED));
  pcp66_count(m->ctx, map, PCP66C_PROXY_SHORT_ERROR);
  const u8 code = it->last_result_code ? it->last_result_code : u8(PCP66_RES_NETWORK_FAILURE);
  // The record ends now; the item, which the library may still try, keeps
  // its reference until its deleted callback and is deleted behind it.
  pcp66_end_nolock(m, code);
}

void pcp66_item_deleted(pcpitem* it, u32 reason) {
  pcp66* m = record_of(it);
  if (!m) return;
  pcpc_item_set_userdata(it, 0);
  SpinLockBh g(m->lock);
  m->item = nullptr;
  m->item_ctx = nullptr;
  m->stflags &= u8(~(PCP66_SF_UPSTREAM | PCP66_SF_GRANTED));
  const bool map = m->cfgflags & PCP66_CF_MAP;
  if (m->stflags & PCP66_SF_ENDED) {
    // Ended already (told): the reference is all that is left.
  } else if (reason == PCPRES_SHUTDOWN) {
    m->stflags &= u8(~PCP66_SF_PROXY_ERROR_IGNORED);
    pcp66_set_lifetime_nolock(m, 0);
    pcp66_openport_notify(m->ctx, 2, m);
    m->stflags |= PCP66_SF_ENDED;
    pcp66_unlink_nolock(m);
  } else if (m->wanted_lifetime && (m->cfgflags & PCP66_CF_IGNORE_PROXY_ERRORS)) {
    pcp66_count(m->ctx, map, PCP66C_PROXY_ERROR_IGNORE);
    ignore_proxy_error_nolock(m);
  } else {
    m->stflags &= u8(~PCP66_SF_PROXY_ERROR_IGNORED);
    int result;
    switch (reason) {
      case PCPRES_OK:
        result = PCP66_RES_SUCCESS;
        pcp66_count(m->ctx, map, PCP66C_PROXY_DELETE_OK);
        break;
      case PCPRES_TIMEOUT:
      case PCPRES_RETRANSMIT_EXCEEDED:
        result = PCP66_RES_NETWORK_FAILURE;
        pcp66_count(m->ctx, map, PCP66C_PROXY_DELETE_TIMEOUT);
        break;
      case PCPRES_LIFETIME_EXCEEDED:
        result = -1;  // nobody to tell
        break;
      case PCPRES_ERROR:
        result = it->last_result_code;
        pcp66_count(m->ctx, map, PCP66C_PROXY_DELETE_LONG_ERROR);
        break;
      default:  // PCPRES_RESOURCE_PROBLEM and what the library may add
        result = PCP66_RES_NO_RESOURCES;
        pcp66_count(m->ctx, map, PCP66C_PROXY_DELETE_NO_RESOURCES);
        break;
    }
    if (result < 0) m->stflags |= PCP66_SF_ENDED;
    pcp66_end_nolock(m, u8(result < 0 ? 0 : result));
  }
  pcp66_put_nolock(m);  // the item's
}

// Server, pipe events ----------------------------------------------------------

int dp_pcp66_set_pcpserver(datapipe* dp, const u8* server) {
  ip6_ct_ctx* ctx = ctx_of(dp);
  if (!ctx || !ctx->instance) {
    dpenv_errmsg("dp_pcp66_set_pcpserver: module not attached");
    return -1;
  }
  dpmod* mod = ctx->instance;
  const bool none = is_zero(server);
  {
    SpinLockBh g(&ctx->pcp_lock);
    if (none ? is_zero(ctx->pcp_server) && !ctx->pcpc : ctx->pcpc && !memcmp(ctx->pcp_server, server, 16)) return 0;
  }
  // The old context's destroy is a call made beforehand: it cannot fail
  // once the context is let go.
  auto* destroy = static_cast<pcp66_call*>(dpmod_malloc(mod, sizeof(pcp66_call)));
  if (!destroy) {
    dpmod_errmsg(mod, "dp_pcp66_set_pcpserver: no memory, keep old pcpserver");
    return -1;
  }
  pcp66_flush(mod);
  pcpcctx* pc = nullptr;
  if (!none) {
    pc = pcpc_create_ipv6(mod, server, PCP66_MAX_LIFETIME);
    if (!pc) {
      dpmod_free(mod, destroy);
      dpmod_errmsg(mod, "pcpc_create_ipv6() failed, keep old pcpserver");
      pcp66_run_calls(ctx);
      return -1;
    }
    pcpc_set_proxy_mode(pc);
    pcpc_update_client_addr(mod, pc);
  }
  pcpcctx* old;
  {
    SpinLockBh g(&ctx->pcp_lock);
    old = ctx->pcpc;
    __atomic_store_n(&ctx->pcpc, pc, __ATOMIC_RELEASE);
    if (none)
      memset(ctx->pcp_server, 0, 16);
    else
      memcpy(ctx->pcp_server, server, 16);
  }
  // The receive path may still be in the old context (no new response
  // reaches it after this).
  if (old) synchronize_net();
  {
    // Behind every call already queued for it.
    SpinLockBh g(&ctx->pcp_lock);
    pcp66_queue_ctx_nolock(ctx, PCP66_CALL_DESTROY_CTX, old, destroy);
  }
  pcp66_run_calls(ctx);
  return 0;
}

void pcp66_ready_to_send(dpmod* mod) {
  ip6_ct_ctx* ctx = mod ? ctx_of(mod->dp) : nullptr;
  if (!ctx) return;
  bool announce = false;
  {
    SpinLockBh g(&ctx->pcp_lock);
    if (ctx->pcpc) {
      announce = true;
      pcp66_queue_ctx_nolock(ctx, PCP66_CALL_UPDATE_CLIENT_ADDR, ctx->pcpc);
      // Active items renew at once (the call checks it, under the
      // context lock).
      pcp66_each_nolock(ctx, [](pcp66* m) {
        if (m->item) pcp66_queue_item_nolock(m, PCP66_CALL_ITEM_RENEW, 0);
      });
    }
  }
  pcp66_run_calls(ctx);
  if (announce) pcp_nl_generate_announce_ipv6();
}

int pcp66_upstream_init(ip6_ct_ctx* ctx) {
  pcpc_ip6_ctx_lookup = ip6_ctx_lookup;
  void* mem = dpmod_malloc(ctx->instance, sizeof(tasklet_struct));
  auto* spare = static_cast<pcp66_call*>(dpmod_malloc(ctx->instance, sizeof(pcp66_call)));
  if (!mem || !spare) {
    dpmod_free(ctx->instance, mem);
    dpmod_free(ctx->instance, spare);
    return -12;
  }
  auto* t = new (mem) tasklet_struct;
  tasklet_init(t, calls_tasklet, reinterpret_cast<unsigned long>(ctx));
  // The detach's destroy call is kept from here.
  ctx->pcp_calls = {nullptr, &ctx->pcp_calls.head, false, t, spare};
  return 0;
}

void pcp66_upstream_exit(ip6_ct_ctx* ctx) {
  pcpcctx* old;
  {
    SpinLockBh g(&ctx->pcp_lock);
    old = ctx->pcpc;
    __atomic_store_n(&ctx->pcpc, nullptr, __ATOMIC_RELEASE);
    memset(ctx->pcp_server, 0, 16);
  }
  if (old) synchronize_net();
  {
    SpinLockBh g(&ctx->pcp_lock);
    pcp66_queue_ctx_nolock(ctx, PCP66_CALL_DESTROY_CTX, old, ctx->pcp_calls.spare);
    ctx->pcp_calls.spare = nullptr;
  }
  pcp66_run_calls(ctx);
  if (tasklet_struct* t = ctx->pcp_calls.tasklet) {
    tasklet_kill(t);
    // What the tasklet did not get to.
    pcp66_run_calls(ctx);
    ctx->pcp_calls.tasklet = nullptr;
    t->~tasklet_struct();
    dpmod_free(ctx->instance, t);
  }
}
