// The IPv6 firewall's connection table: endpoints, connections, address
// records, expiry, the per-endpoint trim and the flow bookkeeping.
#include "ipv6/ip6_ct_table.h"

#include <cstring>
#include <new>

#include "datapipe/dpflow.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipmasq_tree.h"
#include "ipv6/pcp66.h"
#include "platform/generic_ct.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/tez_pa.h"
#include "platform/time.h"
#include "rules/ipproto.h"
#include "support/ctimer.h"

// Tracks IPv6 connections as ct_extern entries hanging off the LAN endpoint (ct_intern) that owns
// them, all changed under the instance lock. A packet lookup finds the endpoint by index or hash
// chain, then the connection in that endpoint's tree, and hands it back with a use taken. Timers
// hold a use of their own, so an entry is freed when its last use is put, whether by a caller or
// by expiry. Freeing the last connection of an endpoint can free the endpoint, which in turn drops
// its use of the shared address record.
dpenv_cache ip6_ct_cache_intern = {"ip6_ct_intern", sizeof(ct_intern), nullptr};
dpenv_cache ip6_ct_cache_extern = {"ip6_ct_extern", sizeof(ct_extern), nullptr};
dpenv_cache ip6_ct_cache_addrinfo = {"ip6_ct_addrinfo", sizeof(ip6_ct_addrinfo), nullptr};
dpenv_cache ip6_ct_cache_appldata = {"ip6_ct_appldatacache", sizeof(ip6_ct_appldata), nullptr};
ip6ctapp* ip6_ct_allapps = nullptr;

namespace {

constexpr u8 kProtoTcp = 6;
constexpr u8 kProtoUdp = 17;
constexpr u8 kProtoGre = 47;

struct ExternTree {
  static ct_extern*& link(ct_extern* e, int dir) { return dir ? e->right : e->left; }
  static u32& bal(ct_extern* e) { return e->balance; }
  // Port decides first, the address breaks ties. find_in_tree repeats this order by hand, so the
  // two must change together. A linked entry's port and address are its key: changing either in
  // place breaks the search order, so the entry has to leave the tree first.
  static int cmp(const ct_extern* a, const ct_extern* b) {
    if (a->remote_port != b->remote_port) return a->remote_port < b->remote_port ? -1 : 1;
    return memcmp(a->remote_addr, b->remote_addr, 16);
  }
};
using Tree = ipmasq_tree::Avl<ct_extern, ExternTree>;

// Folds the low 64 bits of the address, read as four big-endian words, into 16 bits. Addresses
// differing only in the upper half share a key, so they still have to be compared in full.
inline u16 ifid_key(const u8* a) {
  u16 k = 0;
  for (int i = 8; i < 16; i += 2) k ^= u16((a[i] << 8) | a[i + 1]);
  return k;
}

inline ip6_ct_ctx* ctx_of(dpmod* mod) { return static_cast<ip6_ct_ctx*>(mod->ctx); }

// The lock checks of the `_nolock` operations: warnings only.
bool check_nolock(dpmod* mod, const char* fn) {
  // A null module is the one case that makes callers give up; with the lock not held the operation
  // warns and still goes ahead.
  if (!mod) {
    WARN(true, "%s::%s(): pointer is null\n", "datapipe.h", fn);
    return false;
  }
  if (!spin_is_locked(&mod->lock)) WARN(true, "%s::%s(): not holding lock\n", "spinlock.h", fn);
  return true;
}

// Beyond the instance's bounds creation fails as on no memory; the line is
// printed at most once a second per pipe.
bool over_cap(dpmod* mod, const atomic_t* count, int max, const char* what) {
  if (atomic_read(count) < max) return false;
  datapipe* dp = mod->dp;
  const u32 now = ctimer_elapsedsecs();
  u32 last = __atomic_load_n(&dp->ip6_ct_cap_logged, __ATOMIC_RELAXED);
  // The stored value is the second plus one, so zero means nothing was printed yet, even during
  // second 0. The compare-exchange lets one of several racing processors print; the losers stay
  // silent but still report the table as full.
  if (last != now + 1 && __atomic_compare_exchange_n(&dp->ip6_ct_cap_logged, &last, now + 1, false,
                                                     __ATOMIC_RELAXED, __ATOMIC_RELAXED))
    dpmod_errmsg(mod, "ip6_ct: %s: table full (%d)", what, max);
  return true;
}

// Address records ----------------------------------------------------------

void addrinfo_report(ip6_ct_ctx* ctx, const ip6_ct_addrinfo* a, int use) {
  if (ip6_ct_src_report_fn fn = ctx->src_report_fn) fn(a->addr, u32(use), u8(a->incoming), ctx->src_report_arg);
}

// Takes one use of the address's record (made when missing); lock held.
ip6_ct_addrinfo* addrinfo_link_nolock(ip6_ct_ctx* ctx, const u8* addr, u32 flags) {
  ip6_ct_addrinfo** link = &ctx->addrinfo_hash[ct_addrinfo_hash(addr)];
  for (; *link; link = &(*link)->next)
    if (!memcmp((*link)->addr, addr, 16)) {
      ip6_ct_addrinfo* a = *link;
      addrinfo_report(ctx, a, atomic_inc_return(&a->use));
      return a;
    }
  auto* a = static_cast<ip6_ct_addrinfo*>(dpenv_cache_alloc(&ip6_ct_cache_addrinfo));
  if (!a) {
    dpmod_errmsg(ctx->instance, "addrinfo_link: cache_alloc failed, no more memory ?");
    return nullptr;
  }
  new (a) ip6_ct_addrinfo();
  memcpy(a->addr, addr, 16);
  atomic_set(&a->use, 1);
  a->instance = ctx->instance;
  a->incoming = (flags & IP6CT_F_INCOMING) ? 1 : 0;
  *link = a;  // appended at the chain's end
  addrinfo_report(ctx, a, 1);
  return a;
}

void addrinfo_unlink_nolock(ip6_ct_ctx* ctx, ip6_ct_addrinfo* a) {
  // The new count is reported before the record can be freed, so the callback also hears of the
  // drop to zero while the address is still readable.
  const int use = atomic_dec_return(&a->use);
  addrinfo_report(ctx, a, use);
  if (use > 0) return;
  for (ip6_ct_addrinfo** link = &ctx->addrinfo_hash[ct_addrinfo_hash(a->addr)]; *link; link = &(*link)->next)
    if (*link == a) {
      *link = a->next;
      a->~ip6_ct_addrinfo();
      dpenv_cache_free(&ip6_ct_cache_addrinfo, a);
      return;
    }
  dpmod_errmsg(ctx->instance, "BUG: addrinfo_unlink: address not found");
}

// Endpoints -----------------------------------------------------------------

inline bool same_key(const ct_intern* ci, u8 protocol, const u8* addr, u16 port) {
  return ci->protocol == protocol && ci->port == port && !memcmp(ci->address, addr, 16);
}

// The endpoint index: the 64 chains keep their order (the views print it,
// and a lookup answers with the first endpoint of a chain that fits), but
// with many endpoints a chain grows long. An open-addressed table of every
// hashed endpoint, kept beside the chains under the instance lock, finds
// the endpoint of a key directly; a key that several endpoints share (made
// with different flags), or an index that could not grow, sends the lookup
// down the chain as before.
}  // namespace

// Slots are allocated past the end of the struct, one being included already. The count is a power
// of two (256, then doubled), which is what makes masking with slots - 1 a valid wrap.
struct ct_index {
  u32 mask;  // slots - 1
  u32 used;
  bool broken;  // an insert found no room: the chains answer alone
  ct_intern* slot[1];
};

namespace {

// Where an index that could not be made leaves its pipe.
ct_index index_broken = {0, 0, true, {nullptr}};

// Mixes the whole address, unlike the chain hash, so hosts with equal interface ids under
// different prefixes spread out. The copies avoid unaligned 64-bit reads.
inline u32 index_hash(u8 protocol, const u8* addr, u16 port) {
  u64 a, b;
  memcpy(&a, addr, 8);
  memcpy(&b, addr + 8, 8);
  u64 x = (a * 0x9E3779B97F4A7C15ull) ^ b ^ (u64(port) << 8 | protocol);
  x ^= x >> 29;
  x *= 0xbf58476d1ce4e5b9ull;
  return u32(x ^ (x >> 32));
}

ct_index* index_alloc(u32 slots) {
  auto* ix = static_cast<ct_index*>(kzalloc(sizeof(ct_index) + sizeof(ct_intern*) * (slots - 1), GFP_ATOMIC));
  if (ix) ix->mask = slots - 1;
  return ix;
}

// Linear probing without a bound: it ends because index_add_nolock keeps the table at most half
// full, so a free slot exists. Equal keys are not merged; each endpoint gets its own slot.
void index_put(ct_index* ix, ct_intern* ci) {
  u32 i = index_hash(ci->protocol, ci->address, ci->port) & ix->mask;
  while (ix->slot[i]) i = (i + 1) & ix->mask;
  ix->slot[i] = ci;
  ix->used++;
}

void index_add_nolock(datapipe* dp, ct_intern* ci) {
  ct_index* ix = dp->ip6_ct_index;
  if (ix && ix->broken) return;
  // With 256 slots the 128th endpoint still fits (128 * 2 = 256), while the 129th gives 258 and
  // forces a table of 512. The first endpoint of a pipe creates the table.
  if (!ix || (ix->used + 1) * 2 > ix->mask + 1) {
    // Grown at half full, up to the instance's bound of endpoints.
    const u32 slots = ix ? (ix->mask + 1) * 2 : 256;
    ct_index* n = slots <= u32(IP6CT_MAX_INTERN) * 2 ? index_alloc(slots) : nullptr;
    // Once one endpoint is left out, the index could wrongly answer that a key does not exist. So
    // it is given up as a whole, and lookups use the chains until the index is freed.
    if (!n) {
      if (ix) kfree(ix);
      dp->ip6_ct_index = &index_broken;
      return;
    }
    if (ix)
      for (u32 i = 0; i <= ix->mask; i++)
        if (ix->slot[i]) index_put(n, ix->slot[i]);
    kfree(ix);
    dp->ip6_ct_index = ix = n;
  }
  index_put(ix, ci);
}

void index_del_nolock(datapipe* dp, ct_intern* ci) {
  ct_index* ix = dp->ip6_ct_index;
  if (!ix || ix->broken) return;
  // The probe starts from the endpoint's current key, so protocol, address and port must not
  // change while it is indexed.
  u32 i = index_hash(ci->protocol, ci->address, ci->port) & ix->mask;
  while (ix->slot[i] && ix->slot[i] != ci) i = (i + 1) & ix->mask;
  if (!ix->slot[i]) return;
  ix->slot[i] = nullptr;
  ix->used--;
  // Backward shift: the slots after it that their probe reached past i move up.
  for (u32 j = (i + 1) & ix->mask; ix->slot[j]; j = (j + 1) & ix->mask) {
    ct_intern* x = ix->slot[j];
    const u32 home = index_hash(x->protocol, x->address, x->port) & ix->mask;
    // Compares how far x sits from its home with how far it sits from the hole, both modulo the
    // table size so wrapping works. With home 5, an entry at 7 and a hole at 6, 2 >= 1 and it
    // moves; an entry at its own home 7 gives 0 >= 1 and stays. Leaving a plain hole would cut
    // later entries off from their probe.
    if (((j - home) & ix->mask) >= ((j - i) & ix->mask)) {
      ix->slot[i] = x;
      ix->slot[j] = nullptr;
      i = j;
    }
  }
}

// 1 the key's only endpoint is in *out (or none has the key: null); 0 the
// index cannot tell.
int index_find_nolock(datapipe* dp, u8 protocol, const u8* addr, u16 port, ct_intern** out) {
  const ct_index* ix = dp->ip6_ct_index;
  if (!ix || ix->broken) return 0;
  ct_intern* found = nullptr;
  for (u32 i = index_hash(protocol, addr, port) & ix->mask; ix->slot[i]; i = (i + 1) & ix->mask) {
    ct_intern* ci = ix->slot[i];
    if (!same_key(ci, protocol, addr, port)) continue;
    // Two endpoints with one key differ in flags, and the chain's order decides which one answers,
    // so the choice is left to the chain walk.
    if (found) return 0;
    found = ci;
  }
  *out = found;
  return 1;
}

// An endpoint fits when it carries at least all the bits in mask; a mask of 0 accepts any. Lock
// held; the result carries no use, so it is good only as long as the lock is kept or something
// else pins the endpoint.
ct_intern* intern_find_nolock(ip6_ct_ctx* ctx, u8 protocol, const u8* addr, u16 port, u32 mask) {
  if (protocol == kProtoGre) port = 0;
  ct_intern* only;
  if (index_find_nolock(ctx->instance->dp, protocol, addr, port, &only))
    return only && (only->flags & mask) == mask ? only : nullptr;
  for (ct_intern* ci = ctx->intern_hash[ct_intern_hash(protocol, addr, port)]; ci; ci = ci->hash_next)
    if (same_key(ci, protocol, addr, port) && (ci->flags & mask) == mask) return ci;
  return nullptr;
}

// Does not look for an existing endpoint: callers that want find-or-create search first under the
// same lock. The new one stays in state '0' until a connection joins, which keeps
// ct_intern_try_delete_nolock from removing it before then.
ct_intern* intern_add_nolock(ip6_ct_ctx* ctx, u8 protocol, const u8* addr, u16 port, u32 flags) {
  dpmod* mod = ctx->instance;
  if (over_cap(mod, &ctx->intern_count, IP6CT_MAX_INTERN, "endpoints")) return nullptr;
  auto* ci = static_cast<ct_intern*>(dpenv_cache_alloc(&ip6_ct_cache_intern));
  if (!ci) {
    dpmod_errmsg(mod, "ct_intern_add: cache_alloc failed, no more memory ?");
    return nullptr;
  }
  new (ci) ct_intern();
  ci->instance = mod;
  ci->ctx = ctx;
  ci->flags = flags;
  ci->state = '0';
  ci->protocol = protocol;
  memcpy(ci->address, addr, 16);
  ci->port = protocol == kProtoGre ? 0 : port;
  ci->addrinfo = addrinfo_link_nolock(ctx, addr, flags);
  if (!ci->addrinfo) {
    ci->~ct_intern();
    dpenv_cache_free(&ip6_ct_cache_intern, ci);
    return nullptr;
  }
  ct_intern** head = &ctx->intern_hash[ct_intern_hash(protocol, addr, ci->port)];
  // Inserted at the head, so among endpoints sharing a key the newest that fits the mask is the
  // one a chain lookup returns.
  ci->hash_next = *head;
  *head = ci;
  ci->marks |= IP6CT_I_HASHED;
  // Comes after the key fields are set, because the index hashes them.
  index_add_nolock(mod->dp, ci);
  atomic_inc(&ctx->intern_count);
  return ci;
}

// Connections ----------------------------------------------------------------

ct_extern* extern_alloc(dpmod* mod, ct_intern* ci, u8 protocol, const u8* iaddr, u16 iport, const u8* raddr,
                        u16 rport, u32 flags) {
  ip6_ct_ctx* ctx = ctx_of(mod);
  if (over_cap(mod, &ctx->extern_count, IP6CT_MAX_EXTERN, "connections")) return nullptr;
  auto* e = static_cast<ct_extern*>(dpenv_cache_alloc(&ip6_ct_cache_extern));
  if (!e) {
    dpmod_errmsg(mod, "add_extern: cache_alloc failed.");
    return nullptr;
  }
  new (e) ct_extern();
  e->instance = mod;
  e->ctx = ctx;
  e->intern = ci;
  atomic_set(&e->use, 1);
  e->protocol = protocol;
  memcpy(e->internal_addr, iaddr, 16);
  e->internal_port = iport;
  memcpy(e->remote_addr, raddr, 16);
  e->remote_port = rport;
  e->flags = flags;
  e->state = 'I';
  // Without an endpoint yet (ci null) the PCP part cannot be known; extern_link_nolock sets it
  // again once the endpoint is there.
  const u8 mark = (flags & IP6CT_F_INCOMING) || (ci && ci->pcp_item) ? 1 : 0;
  e->flow = dpmod_flow_create(mod, mark, e);
  if (!e->flow) {
    dpmod_errmsg(mod, "add_extern: flow_create failed.");
    e->~ct_extern();
    dpenv_cache_free(&ip6_ct_cache_extern, e);
    return nullptr;
  }
  return e;
}

// For an entry that was never linked: it touches no counts, tree or timer. A linked entry has to
// go through extern_free_nolock.
void extern_discard(ct_extern* e) {
  dpmod_flow_destroy(e->instance, e->flow);
  e->~ct_extern();
  dpenv_cache_free(&ip6_ct_cache_extern, e);
}

// The entry joins its endpoint; lock held.
void extern_link_nolock(ct_extern* e, ct_intern* ci) {
  ip6_ct_ctx* ctx = e->ctx;
  e->intern = ci;
  // The mark follows the endpoint as it is now (a PCP item may own it).
  if (!(e->flags & IP6CT_F_INCOMING)) e->flow->flag = ci->pcp_item ? 1 : 0;
  atomic_inc(&ctx->extern_count);
  // Counted before ct_extern_insert_nolock runs, so the trim there sees a total that includes this
  // entry. The count also keeps the endpoint from being deleted.
  atomic_inc(&ci->extern_count);
  // From the first connection on, the endpoint may be deleted once nothing uses it any more.
  if (ci->state == '0') ci->state = 'I';
  e->timer = nullptr;
  // The expiry callback runs under the instance lock, which is why it can call the _nolock
  // operations directly.
  e->timer_lock = &e->instance->lock;
  e->timeout = 0;
  e->expires = 0;
  ct_extern_insert_nolock(e);
}

void extern_bind_app(ct_extern* e) {
  if (e->protocol != kProtoTcp && e->protocol != kProtoUdp) return;
  // The application is chosen by the server's port: the LAN side's port for an incoming
  // connection, the remote one otherwise.
  ip6ctapp* app = ct_app_get(e->protocol, (e->flags & IP6CT_F_INCOMING) ? e->internal_port : e->remote_port);
  if (!app || e->appldata) return;
  auto* ad = static_cast<ip6_ct_appldata*>(dpenv_cache_alloc(&ip6_ct_cache_appldata));
  // Running out of memory here costs the connection its application helper, not its existence.
  if (!ad) {
    dpmod_errmsg(e->instance, "app_bind(%s): no memory", app->name);
    return;
  }
  ad->app = app;
  ad->data = 0;
  // Published with release order after app and data are filled in, since the entry is already
  // linked and other processors may be reading it.
  __atomic_store_n(&e->appldata, ad, __ATOMIC_RELEASE);
  if (app->bind) app->bind(app, e);
}

int expire_lockedtimer(void* arg1, void*, void*);

// The list runs from least recently used at the head to most recently used at the tail. The entry
// must be on it: with both links null and the entry absent, this would empty the endpoint's whole
// list.
void lru_unlink_nolock(ct_extern* e) {
  ct_intern* ci = e->intern;
  if (e->lru_prev)
    e->lru_prev->lru_next = e->lru_next;
  else
    ci->lru_head = e->lru_next;
  if (e->lru_next)
    e->lru_next->lru_prev = e->lru_prev;
  else
    ci->lru_tail = e->lru_prev;
  e->lru_next = e->lru_prev = nullptr;
}

void lru_append_nolock(ct_extern* e) {
  ct_intern* ci = e->intern;
  e->lru_next = nullptr;
  e->lru_prev = ci->lru_tail;
  if (ci->lru_tail)
    ci->lru_tail->lru_next = e;
  else
    ci->lru_head = e;
  ci->lru_tail = e;
}

void extern_free_nolock(ct_extern* e) {
  // Both pointers are saved because they are needed after the entry's memory is gone.
  ip6_ct_ctx* ctx = e->ctx;
  ct_intern* ci = e->intern;
  if (!e->flow) {
    dpmod_bugmsg(e->instance, "ENTRY %s %s/%d -> %s/%d no flow (double free)", ipproto2str(e->protocol),
                 ip6addr2str(e->internal_addr), e->internal_port, ip6addr2str(e->remote_addr), e->remote_port);
  }
  // The teardown order matters: the timer goes first so that it cannot fire on a dying entry, then
  // the entry leaves the tree and list so no lookup finds it, and the application's unbind still
  // sees the flow in place.
  ctimer_free_internal(&e->timer, CTIMER_KIND_LOCKED);
  ct_extern_delete_nolock(e);
  ct_app_unbind_nolock(e);
  dpmod_flow_destroy(e->instance, e->flow);
  e->flow = nullptr;
  e->~ct_extern();
  dpenv_cache_free(&ip6_ct_cache_extern, e);
  atomic_dec(&ctx->extern_count);
  atomic_dec(&ci->extern_count);
  // Last, because the endpoint can go only when its connection count has reached zero; ci may be
  // freed by this call.
  ct_intern_try_delete_nolock(ci);
}

ct_extern* find_in_tree(ct_extern* n, const u8* raddr, u16 rport) {
  while (n) {
    int c = rport != n->remote_port ? (rport < n->remote_port ? -1 : 1) : memcmp(raddr, n->remote_addr, 16);
    if (c == 0) return n;
    n = c < 0 ? n->left : n->right;
  }
  return nullptr;
}

// Called with the instance lock still held, so the entry cannot be freed between being found and
// being counted. Whoever receives it owes a ct_extern_put.
ct_extern* held(ct_extern* e) {
  if (e) atomic_inc(&e->use);
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------

int ct_intern_hash(u8 protocol, const u8* addr, u16 port) {
  const u16 p = protocol == kProtoGre ? 0 : port;
  const u32 x = (p ^ ifid_key(addr)) & 0xFFFF;
  // For TCP (6), port 443 (0x1BB) and an interface id of 1: x is 0x1BA, then 0x01 ^ 0x1BA ^ 0x06
  // is 0x1BD, and the low six bits give chain 61.
  return int(((x >> 8) ^ x ^ protocol) & 63);
}

int ct_addrinfo_hash(const u8* addr) { return ifid_key(addr) & 255; }

int ct_extern_tree_check(const ct_intern* ci) { return Tree::check(ci->tree); }

// Meant for when no endpoints are left: a table begun afterwards would hold just the newer ones
// and report older ones as absent.
void ip6_ct_index_free_nolock(datapipe* dp) {
  if (dp->ip6_ct_index != &index_broken) kfree(dp->ip6_ct_index);
  dp->ip6_ct_index = nullptr;
}

// Returns the number of indexed endpoints, 0 when there is no index, -1 when a slot cannot be
// reached or the count is off, and -2 when the index has been given up.
int ip6_ct_index_check(datapipe* dp) {
  const ct_index* ix = dp->ip6_ct_index;
  if (!ix) return 0;
  if (ix->broken) return -2;
  u32 n = 0;
  for (u32 i = 0; i <= ix->mask; i++) {
    const ct_intern* ci = ix->slot[i];
    if (!ci) continue;
    n++;
    // Every slot from its home to it is taken (the probe reaches it).
    for (u32 j = index_hash(ci->protocol, ci->address, ci->port) & ix->mask; j != i; j = (j + 1) & ix->mask)
      if (!ix->slot[j]) return -1;
  }
  return n == ix->used ? int(n) : -1;
}

ct_intern* ct_intern_add(dpmod* mod, u8 protocol, const u8* addr, u16 port, u32 flags) {
  SpinLockBh g(&mod->lock);
  return intern_add_nolock(ctx_of(mod), protocol, addr, port, flags);
}

ct_intern* ct_intern_add_nolock(dpmod* mod, u8 protocol, const u8* addr, u16 port, u32 flags) {
  if (!check_nolock(mod, __func__)) return nullptr;
  return intern_add_nolock(ctx_of(mod), protocol, addr, port, flags);
}

// Takes no lock itself, so the caller must hold the instance lock for the search and for as long
// as it uses the result.
ct_intern* ct_intern_get(datapipe* dp, u8 protocol, const u8* addr, u16 port, u32 mask) {
  ip6_ct_ctx* ctx = dp->ip6_ct;
  return ctx ? intern_find_nolock(ctx, protocol, addr, port, mask) : nullptr;
}

// Returns 1 when the endpoint was freed, after which ci must not be touched, and 0 when it stays.
// A PCP item or a port set keeps it alive even without connections.
int ct_intern_try_delete_nolock(ct_intern* ci) {
  if (!check_nolock(ci->instance, __func__)) return 0;
  if (ci->state == '0' || atomic_read(&ci->extern_count) || ci->pcp_item || ci->portset_size) return 0;
  ip6_ct_ctx* ctx = ci->ctx;
  if (ci->marks & IP6CT_I_HASHED) {
    bool found = false;
    for (ct_intern** link = &ctx->intern_hash[ct_intern_hash(ci->protocol, ci->address, ci->port)]; *link;
         link = &(*link)->hash_next)
      if (*link == ci) {
        *link = ci->hash_next;
        found = true;
        break;
      }
    if (!found)
      dpmod_bugmsg(ci->instance, "FATAL: %s %s/%d still in hashtab after unhash", ipproto2str(ci->protocol),
                   ip6addr2str(ci->address), ci->port);
    ci->marks &= ~IP6CT_I_HASHED;
    // Has to precede the destruction below: both the chain and the index find the endpoint through
    // its own key.
    index_del_nolock(ci->instance->dp, ci);
  }
  atomic_dec(&ctx->intern_count);
  addrinfo_unlink_nolock(ctx, ci->addrinfo);
  ci->state = '0';
  ci->~ct_intern();
  dpenv_cache_free(&ip6_ct_cache_intern, ci);
  return 1;
}

// Find-or-create of the endpoint and the entry's linking are one section:
// two processors seeing the first packet of an endpoint make it once.
ct_extern* ct_extern_new_simple(dpmod* mod, u8 protocol, const u8* iaddr, u16 iport, const u8* raddr, u16 rport,
                                u32 flags) {
  if (protocol == kProtoGre) iport = 0;
  // Allocated before the lock to keep the locked section short; the endpoint is still unknown,
  // hence null.
  ct_extern* e = extern_alloc(mod, nullptr, protocol, iaddr, iport, raddr, rport, flags);
  if (!e) return nullptr;
  {
    SpinLockBh g(&mod->lock);
    ip6_ct_ctx* ctx = ctx_of(mod);
    // The connection's flags serve as the mask, so an endpoint lacking one of them is passed over
    // and a second one with the same key is made. This is how keys come to be shared.
    ct_intern* ci = intern_find_nolock(ctx, protocol, iaddr, iport, flags);
    if (!ci) ci = intern_add_nolock(ctx, protocol, iaddr, iport, flags);
    if (ci) {
      extern_link_nolock(e, ci);
    } else {
      extern_discard(e);
      return nullptr;
    }
  }
  extern_bind_app(e);
  return e;
}

// Reads ci before taking the lock, so the caller must make sure the endpoint survives until the
// entry is linked; after that the connection count pins it.
ct_extern* ip6_ct_extern_new_with_intern(dpmod* mod, ct_intern* ci, const u8* raddr, u16 rport, u32 flags) {
  ct_extern* e = extern_alloc(mod, ci, ci->protocol, ci->address, ci->port, raddr, rport, flags);
  if (!e) return nullptr;
  {
    SpinLockBh g(&mod->lock);
    extern_link_nolock(e, ci);
  }
  extern_bind_app(e);
  return e;
}

ct_extern* ct_extern_find(ct_intern* ci, const u8* raddr, u16 rport) {
  ct_extern* e = find_in_tree(ci->tree, raddr, rport);
  // A wildcard connection is stored under remote port 0. An exact match wins, and the count spares
  // the second descent on endpoints that have no wildcard.
  if (!e && ci->wildcard_count) e = find_in_tree(ci->tree, raddr, 0);
  return e;
}

ct_extern* ct_extern_out_get(dpmod* mod, u8 protocol, const u8* iaddr, u16 iport, const u8* raddr, u16 rport,
                             u32 mask, ct_intern** out_intern) {
  ip6_ct_ctx* ctx = ctx_of(mod);
  SpinLockBh g(&mod->lock);
  if (protocol != kProtoGre) {
    ct_intern* ci = intern_find_nolock(ctx, protocol, iaddr, iport, mask);
    if (out_intern) *out_intern = ci;
    return ci ? held(ct_extern_find(ci, raddr, rport)) : nullptr;
  }
  // For GRE several endpoints may fit one address, all with port 0, so each is searched.
  // out_intern ends up as the endpoint owning the connection or, with none found, the first that
  // fitted, which lets the caller attach a new connection to it.
  if (out_intern) *out_intern = nullptr;
  for (ct_intern* ci = ctx->intern_hash[ct_intern_hash(protocol, iaddr, 0)]; ci; ci = ci->hash_next) {
    if (ci->protocol != kProtoGre || (ci->flags & mask) != mask || memcmp(ci->address, iaddr, 16)) continue;
    if (out_intern && !*out_intern) *out_intern = ci;
    if (ct_extern* e = ct_extern_find(ci, raddr, rport)) {
      if (out_intern) *out_intern = ci;
      return held(e);
    }
  }
  return nullptr;
}

ct_extern* ct_extern_in_get(dpmod* mod, u8 protocol, const u8* raddr, u16 rport, const u8* iaddr, u16 iport,
                            ct_intern** out_intern) {
  ip6_ct_ctx* ctx = ctx_of(mod);
  SpinLockBh g(&mod->lock);
  if (out_intern) *out_intern = nullptr;
  if (protocol != kProtoGre) {
    ct_intern* ci = intern_find_nolock(ctx, protocol, iaddr, iport, 0);
    if (out_intern) *out_intern = ci;
    return ci ? held(ct_extern_find(ci, raddr, rport)) : nullptr;
  }
  for (ct_intern* ci = ctx->intern_hash[ct_intern_hash(protocol, iaddr, iport)]; ci; ci = ci->hash_next) {
    if (ci->protocol != kProtoGre || ci->port != iport || memcmp(ci->address, iaddr, 16)) continue;
    if (out_intern && !*out_intern) *out_intern = ci;
    // The remote port is ignored for GRE here, which rules out the tree. Walking from the tail
    // makes the most recently used connection with that remote address win.
    for (ct_extern* e = ci->lru_tail; e; e = e->lru_prev)
      if ((e->lists & IP6CT_L_TREE) && !memcmp(e->remote_addr, raddr, 16)) {
        if (out_intern) *out_intern = ci;
        return held(e);
      }
  }
  return nullptr;
}

void ct_extern_hold(ct_extern* e) {
  const int was = atomic_inc_return(&e->use) - 1;
  WARN_ONCE(was <= 0, "ct_extern_hold: use count was %d\n", was);
}

void ct_extern_put(ct_extern* e) {
  // Only the last use needs the lock (and a put of an entry nobody holds
  // goes there too, to be told).
  int c = atomic_read(&e->use);
  // Drops a use without the lock as long as another remains. At 1 it stops, because a lookup under
  // the lock may still raise the count; ct_extern_put_nolock decides again once the lock is held.
  while (c > 1)
    if (e->use.counter.compare_exchange_weak(c, c - 1)) return;
  SpinLockBh g(&e->instance->lock);
  ct_extern_put_nolock(e);
}

// May free the entry, and with it the endpoint, so the caller must not touch either afterwards
// unless it holds another use.
void ct_extern_put_nolock(ct_extern* e) {
  if (!check_nolock(e->instance, __func__)) return;
  const int use = atomic_dec_return(&e->use);
  if (use > 0) return;
  if (use < 0) {
    // A put of an entry nobody holds: the count is put back, nothing freed.
    atomic_inc(&e->use);
    WARN(true, "ct_extern_put: %s %s/%d -> %s/%d not held\n", ipproto2str(e->protocol), ip6addr2str(e->internal_addr),
         e->internal_port, ip6addr2str(e->remote_addr), e->remote_port);
    return;
  }
  extern_free_nolock(e);
}

void ct_extern_set_expire(ct_extern* e, s32 secs) {
  SpinLockBh g(&e->instance->lock);
  ct_extern_set_expire_nolock(e, secs);
}

// Arms or re-arms the single timer of the entry. secs is a time in seconds, or -1 for "expire
// now", which still goes through the timer rather than freeing the entry under the caller.
void ct_extern_set_expire_nolock(ct_extern* e, s32 secs) {
  if (!check_nolock(e->instance, __func__)) return;
  if (e->timeout == -1 && ctimer_pending_internal(&e->timer)) return;  // "expire now" is not postponed
  u32 time, units;
  if (secs == -1) {
    ip6_ct_ctx* ctx = e->ctx;
    ctx->expire_now_seq++;
    // Spreads forced expiries over 1000 to 1511 ticks of a thousandth of a second, so a trim that
    // marks many entries does not free them all in one go. A sequence number of 5 gives 1005.
    time = 1000 + (ctx->expire_now_seq & 511);
    units = 1000;
  } else {
    time = u32(secs);
    units = 1;
  }
  const int rc = ctimer_setup_lockedtimer(&e->timer, 0, time, units, expire_lockedtimer, e, nullptr, nullptr,
                                          e->timer_lock);
  if (rc < 0) {
    dpmod_errmsg(e->instance, "ip6_ct_extern: setup timer failed (rc %d)", rc);
    // If a timer was still pending, its use goes with it. That may have been the last one, so the
    // entry is not touched after this.
    if (ctimer_unsetup_internal(&e->timer, CTIMER_KIND_LOCKED) == 0) ct_extern_put_nolock(e);
    return;
  }
  // A result of 0 means the timer was not pending before. Re-arming a pending one keeps the use it
  // already has; counting again would leave the entry alive for good.
  if (rc == 0) atomic_inc(&e->use);  // the timer's use
  e->timeout = secs;
  e->expires = ctimer_elapsedsecs() + (secs == -1 ? 0 : u32(secs));
}

void ct_extern_unset_expire_nolock(ct_extern* e) {
  if (!check_nolock(e->instance, __func__)) return;
  if (ctimer_unsetup_internal(&e->timer, CTIMER_KIND_LOCKED) != 0) return;
  // Clears the "expire now" mark but keeps a positive timeout, which ct_extern_check_expire may
  // need to extend the entry.
  if (e->timeout == -1) e->timeout = 0;
  ct_extern_put_nolock(e);
}

int ct_extern_touch(ct_extern* e) {
  SpinLockBh g(&e->instance->lock);
  // Neither an entry without a timeout nor one told to expire now is prolonged; 0 tells the caller
  // so.
  if (e->timeout == 0 || e->timeout == -1) return 0;
  ct_extern_set_expire_nolock(e, e->timeout);
  return 1;
}

void ct_extern_used(ct_extern* e) {
  SpinLockBh g(&e->instance->lock);
  ct_extern_used_nolock(e);
}

void ct_extern_used_nolock(ct_extern* e) {
  // Entries already at the tail are left alone, so a busy connection costs one comparison per
  // packet.
  if (!(e->lists & IP6CT_L_LRU) || e->intern->lru_tail == e) return;
  lru_unlink_nolock(e);
  lru_append_nolock(e);
}

// Answers how many more seconds the connection must live, 0 meaning it may go. Queued packets or
// sessions on its flow earn it another full timeout, but not when the timeout is 0 or -1.
u32 ct_extern_check_expire(ct_extern* e) {
  // A PCP PEER record keeps its connection until the record's own expiry
  // (the record clears the pointer under the instance lock before it goes).
  if (const pcp66* p = e->pcp_peer) return pcp66_peer_time_left(p);
  const datapipe_flow* f = e->flow;
  if (f && (atomic_read(&f->queued) > 0 || atomic_read(&f->session_count[0]) || atomic_read(&f->session_count[1])))
    return e->timeout > 0 ? u32(e->timeout) : 0;
  return 0;
}

void ct_extern_insert_nolock(ct_extern* e) {
  ct_intern* ci = e->intern;
  const int n = atomic_read(&ci->extern_count);
  if (n >= IP6CT_TRIM_AT) {
    // A count of 1000 that triggers the trim gives 1000 - 990 + 1 = 11 entries to expire, oldest
    // first.
    int left = n - 990 + 1;
    for (ct_extern* x = ci->lru_head; x && left > 0; x = x->lru_next) {
      // More than one use means someone besides the timer may be working with it. Entries already
      // expiring are not skipped but counted, so repeated inserts before the timers fire do not
      // condemn more connections than needed.
      if (x == e || atomic_read(&x->use) != 1 || ct_extern_check_expire(x)) continue;
      ct_extern_set_expire_nolock(x, -1);
      left--;
    }
  }
  lru_append_nolock(e);
  e->lists |= IP6CT_L_LRU;
  // If the tree does not take the entry, it stays on the LRU list alone: tree lookups miss it, but
  // it still ages, is counted and is freed normally.
  if (!(e->lists & IP6CT_L_TREE) && Tree::insert(&ci->tree, e, "ct_extern_insert") == 0) e->lists |= IP6CT_L_TREE;
  if (e->flags & IP6CT_F_WILDCARD) ci->wildcard_count++;
}

void ct_extern_delete_nolock(ct_extern* e) {
  ct_intern* ci = e->intern;
  if (e->lists & IP6CT_L_LRU) {
    lru_unlink_nolock(e);
    e->lists &= u8(~IP6CT_L_LRU);
    // Tied to the LRU bit because the insert raised the count together with that bit; a second
    // delete therefore does not lower it twice.
    if (e->flags & IP6CT_F_WILDCARD) ci->wildcard_count--;
  }
  if (e->lists & IP6CT_L_TREE) {
    Tree::remove(&ci->tree, e, "ct_extern_delete");
    e->lists &= u8(~IP6CT_L_TREE);
  }
}

u32 ct_tcp_get_timeout(ct_extern* e) {
  // The packet paths change the flags and re-key a pinhole's remote port
  // while others read them.
  const u32* to = e->ctx->timeouts;
  const u32 f = __atomic_load_n(&e->flags, __ATOMIC_RELAXED);
  auto slot = [&](u32 i) { return __atomic_load_n(&to[i], __ATOMIC_RELAXED); };
  // The order decides: a reset beats everything, then a close seen from both sides, then a
  // connection without a reply. A FIN from one side alone leaves the normal timeout. The flags are
  // read once, so all tests judge the same state.
  if (f & IP6CT_F_RST) return slot(IP6CT_TO_TCP_RST);
  if ((f & IP6CT_F_FIN_IN) && (f & IP6CT_F_FIN_OUT)) return slot(IP6CT_TO_TCP_FIN);
  if (!(f & IP6CT_F_REPLY)) return slot(IP6CT_TO_TCP_SYN);
  if (e->internal_port == 22 || __atomic_load_n(&e->remote_port, __ATOMIC_RELAXED) == 22) return slot(IP6CT_TO_SSH);
  return slot(IP6CT_TO_TCP);
}

ip6ctapp* ct_app_get(u8 protocol, u16 port) {
  for (ip6ctapp* a = ip6_ct_allapps; a; a = a->next) {
    if (a->protocol != protocol) continue;
    if (!a->ports) return a;
    // Ports come in pairs of low and high, ended by a low of 0; a high of 0 means a single port.
    // The list 5060, 0, 6000, 6010, 0 matches 5060 and 6000 to 6010. Without a list every port of
    // the protocol fits, and the first application in the chain wins.
    for (const u16* p = a->ports; p[0]; p += 2)
      if (p[1] ? (port >= p[0] && port <= p[1]) : port == p[0]) return a;
  }
  return nullptr;
}

void ct_app_unbind_nolock(ct_extern* e) {
  ip6_ct_appldata* ad = e->appldata;
  if (!ad) return;
  // The hook runs while its data is still attached to the entry, so it can clean up what it stored
  // there.
  if (ad->app && ad->app->unbind) ad->app->unbind(ad->app, e);
  e->appldata = nullptr;
  dpenv_cache_free(&ip6_ct_cache_appldata, ad);
}

namespace {

int expire_lockedtimer(void* arg1, void*, void*) {
  auto* e = static_cast<ct_extern*>(arg1);
  if (!check_nolock(e->instance, "ct_extern_expire_lockedtimer")) return 0;
  // Guards the entry while the timer's use is dropped. With the timer as sole holder the count
  // goes 1, 2, 1 and the last put frees it; if the check grants more time, the new timer brings it
  // to 2 and the put leaves 1.
  atomic_inc(&e->use);
  ct_extern_unset_expire_nolock(e);
  if (const u32 v = ct_extern_check_expire(e)) ct_extern_set_expire_nolock(e, s32(v));
  ct_extern_put_nolock(e);
  return 0;
}

}  // namespace

// Ties the packet to its connection's flow and refreshes what the flow remembers of the path. The
// caller must hold a use of the entry, as no lock is taken here.
void ip6_ct_flow_bookkeeping(ct_extern* e, int dir, sk_buff* skb, const u8* tcp, bool whole) {
  datapipe_flow* F = e->flow;
  if (!F) {
    if (dir == IP6CT_DIR_RCV) skb_release_generic_ct(skb);
    return;
  }
  generic_ct* ct = F->gct;
  if (skb->gct != ct) {
    // In send direction a packet of another live flow keeps its handle.
    const bool keep = dir == IP6CT_DIR_SND && skb->gct && dp_packet_flow(skb);
    if (!keep) {
      WARN_ONCE(skb->gct != nullptr, "ip6_ct: packet carries another connection's handle\n");
      // The packet gets its own reference to the handle, taken before the handle is stored in it.
      generic_ct_get(ct);
      skb_set_generic_ct(skb, ct);
    }
  }
  // Packets of one connection pass on several processors at once.
  __atomic_store_n(&F->route_version, __atomic_load_n(&e->instance->dp->route_version, __ATOMIC_RELAXED),
                   __ATOMIC_RELAXED);
  if (dir == IP6CT_DIR_SND) {
    const u16 kept = DP_PACKET_CB(skb)->kept;
    // The exception is raised when the kept value differs from the one last seen on this flow, not
    // for every packet.
    if (kept != __atomic_load_n(&F->cb_kept, __ATOMIC_RELAXED)) {
      generic_ct_raise_exception(ct, 1);
      __atomic_store_n(&F->cb_kept, kept, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&F->countergroup_time, ctimer_elapsed64(1000), __ATOMIC_RELAXED);
  }
  // Timing is measured on whole packets alone; the TCP header is passed on just for TCP, since for
  // other protocols the pointer has no such meaning.
  if (!whole) return;
  dp_flow_measure_latency(e->instance->dp, F, dir == IP6CT_DIR_SND, e->protocol == kProtoTcp ? tcp : nullptr);
}

// What the flows read of a connection.
const u8* ip6_ct_entry_lan_addr(const ct_extern* e) { return e->internal_addr; }
// Points into the entry itself, so it is valid only while the caller keeps the connection alive.
const u8* ip6_ct_entry_remote_addr(const ct_extern* e) { return e->remote_addr; }
u16 ip6_ct_entry_remote_port(const ct_extern* e) { return e->remote_port; }
u32 ip6_ct_entry_flags(const ct_extern* e) { return e->flags; }
