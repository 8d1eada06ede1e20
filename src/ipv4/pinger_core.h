// The ping senders' shared core: the instance's bucket chains of entries
// (one per address: one identifier and sequence number for every request
// to it) and each entry's waiters in request order, over the address type
// of a family. The family builds and checks its echo packets; the core
// finds or makes the entry and links the waiter (timer armed) in one
// locked section before the request leaves, so a reply on another
// processor, or one produced inside the send itself, always finds the
// waiter. A reply, an error and an abort take the entry out of its chain in
// the section that finds it, so an entry is completed once. Callbacks run
// with the instance lock released.
//
// `F` gives: `Addr` (copyable, compared with `same`), `Cb` (the caller's
// callback), `bucket(addr)` below kPingerBuckets, `call(cb, arg, addr, mac,
// result)`, the two caches `entry_cache` and `waiter_cache`, and the names
// in its texts: `kFn` (the send call) and `kName` (the module).
#pragma once

#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "ipv4/ipv4_ops.h"
#include "platform/random.h"
#include "platform/spinlock.h"
#include "support/ctimer.h"

constexpr u32 kPingerBuckets = 21;

template <typename F>
class dp_pinger {
 public:
  using Addr = typename F::Addr;
  using Cb = typename F::Cb;
  static constexpr u32 kBuckets = kPingerBuckets;

  struct waiter;
  struct ctx;
  struct entry {
    dpmod* mod;
    ctx* owner;
    entry* next;
    Addr addr;
    u32 idseq;  // identifier << 16 | sequence number
    u8 mac[6];
    waiter* waiters;
  };
  struct waiter {
    waiter* next;
    entry* e;  // null once taken off its entry's list
    ctimer* timer;
    void* arg[3];
    Cb cb;
  };
  struct ctx {
    dpmod* mod;
    entry* hash[kBuckets];
  };

  // The module class's: the two caches. A class whose init fails is never
  // exited: what it did make goes at once.
  static int class_init() {
    const int rc = dpenv_create_caches(caches);
    if (rc < 0) dpenv_destroy_caches(caches);
    return rc;
  }
  static void class_exit() { dpenv_destroy_caches(caches); }

  static int attach(dpmod* mod) {
    static_cast<ctx*>(mod->ctx)->mod = mod;
    return dpmod_register_notifier(mod, DP_EVENT_ADDR_CHANGED, flush);
  }
  static void detach(dpmod* mod) {
    flush(mod);
    static_cast<ctx*>(mod->ctx)->mod = nullptr;
  }

  // Every entry completed with PINGER_ABORT.
  static void flush(dpmod* mod) {
    auto* c = static_cast<ctx*>(mod->ctx);
    for (u32 b = 0; b < kBuckets; b++) {
      for (;;) {
        spin_lock_bh(&mod->lock);
        entry* e = c->hash[b];
        if (e) c->hash[b] = e->next;
        spin_unlock_bh(&mod->lock);
        if (!e) break;
        complete(e, PINGER_ABORT);
      }
    }
  }

  // The pipe's instance, or null with the text of `fn`.
  static ctx* ctx_of(datapipe* dp, const char* fn) {
    dpmod* mod = dp_module_get(dp, F::kName);
    auto* c = mod ? static_cast<ctx*>(mod->ctx) : nullptr;
    if (!c || !c->mod) {
      dpenv_errmsg("%s: no %s module in this pipe", fn, F::kName);
      return nullptr;
    }
    return c;
  }

  // Takes the entry of the address out of its chain when its identifier
  // matches (or `any`); the entry then belongs to the caller alone.
  static entry* take(ctx* c, const Addr& addr, u32 idseq, bool any) {
    spin_lock_bh(&c->mod->lock);
    entry** link = link_of(c, addr);
    entry* e = *link;
    if (e && (any || e->idseq == idseq))
      *link = e->next;
    else
      e = nullptr;
    spin_unlock_bh(&c->mod->lock);
    return e;
  }

  // The entry is out of its chain: every waiter gets the result, in request
  // order, then the entry goes.
  static void complete(entry* e, int result) {
    spinlock_t* lock = &e->mod->lock;
    for (;;) {
      spin_lock_bh(lock);
      waiter* w = e->waiters;
      if (w) {
        e->waiters = w->next;
        w->e = nullptr;
      }
      spin_unlock_bh(lock);
      if (!w) break;
      // Stops a timeout running now before the waiter's callback is called.
      ctimer_free_internal(&w->timer, CTIMER_KIND_DPTIMER);
      if (w->cb) F::call(w->cb, w->arg, e->addr, e->mac, result);
      free_waiter(w);
    }
    dpenv_cache_free(&F::entry_cache, e);
  }

  // A request to `addr`: `build()` gives the packet less its identifier and
  // sequence number, `finish(skb, idseq)` completes and sends it once the
  // waiter is linked. 0, or -1 with nothing left behind.
  template <typename Build, typename Finish>
  static int send(datapipe* dp, const Addr& addr, u32 timeout, Cb cb, void* arg1, void* arg2, void* arg3,
                  Build build, Finish finish) {
    ctx* c = ctx_of(dp, F::kFn);
    if (!c) return -1;
    dpmod* mod = c->mod;
    if (dp->pkttype != DP_PKTTYPE_RAWIP && dp->pkttype != DP_PKTTYPE_ETHER) {
      dpenv_errmsg("%s: %s not implemented for this packet type %d", F::kFn, F::kName, int(dp->pkttype));
      return -1;
    }
    auto* w = static_cast<waiter*>(dpenv_cache_alloc(&F::waiter_cache));
    if (!w) {
      dpmod_errmsg(mod, "%s: no memory for %s wait entry", F::kFn, F::kName);
      return -1;
    }
    memset(static_cast<void*>(w), 0, sizeof *w);
    w->cb = cb;
    w->arg[0] = arg1;
    w->arg[1] = arg2;
    w->arg[2] = arg3;
    // Built before the waiter is visible: nothing can fail once it is.
    sk_buff* skb = build(mod);
    if (!skb) {
      dpmod_errmsg(mod, "%s: snd ping failed", F::kFn);
      dpenv_cache_free(&F::waiter_cache, w);
      return -1;
    }

    spin_lock_bh(&mod->lock);
    entry** link = link_of(c, addr);
    entry* e = *link;
    bool made = false;
    if (!e) {
      e = static_cast<entry*>(dpenv_cache_alloc(&F::entry_cache));
      if (!e) {
        spin_unlock_bh(&mod->lock);
        dpmod_errmsg(mod, "%s_new: no more memory ?", F::kName);
        kfree_skb(skb);
        dpenv_cache_free(&F::waiter_cache, w);
        return -1;
      }
      memset(static_cast<void*>(e), 0, sizeof *e);
      e->mod = mod;
      e->owner = c;
      e->addr = addr;
      get_random_bytes(&e->idseq, sizeof e->idseq);
      e->next = c->hash[F::bucket(addr)];
      c->hash[F::bucket(addr)] = e;
      made = true;
    }
    // The timer cannot fire before the lock is dropped: its callback takes it.
    const int rc = dptimer_setup(&w->timer, 0, timeout, 1, on_timeout, w, c, nullptr);
    if (rc < 0) {
      if (made) *link_of(c, addr) = e->next;
      spin_unlock_bh(&mod->lock);
      dpmod_errmsg(mod, "%swaiter: setup timer failed (rc %d)", F::kName, rc);
      if (made) dpenv_cache_free(&F::entry_cache, e);
      kfree_skb(skb);
      free_waiter(w);
      return -1;
    }
    w->e = e;
    waiter** tail = &e->waiters;
    while (*tail) tail = &(*tail)->next;
    *tail = w;
    const u32 idseq = e->idseq;
    spin_unlock_bh(&mod->lock);
    finish(mod, skb, idseq);
    return 0;
  }

  static int abort(datapipe* dp, const Addr& addr, const char* fn) {
    ctx* c = ctx_of(dp, fn);
    if (!c) return -1;
    entry* e = take(c, addr, 0, true);
    if (!e) return -1;
    complete(e, PINGER_ABORT);
    return 0;
  }

 private:
  static inline dpenv_cache* const caches[] = {&F::entry_cache, &F::waiter_cache, nullptr};

  // Under the instance lock.
  static entry** link_of(ctx* c, const Addr& addr) {
    entry** link = &c->hash[F::bucket(addr)];
    while (*link && !F::same((*link)->addr, addr)) link = &(*link)->next;
    return link;
  }

  static void free_waiter(waiter* w) {
    ctimer_free_internal(&w->timer, CTIMER_KIND_DPTIMER);
    dpenv_cache_free(&F::waiter_cache, w);
  }

  // Takes the waiter off its entry's list; false when a completion already
  // did. Under the instance lock.
  static bool unlink_waiter(waiter* w) {
    entry* e = w->e;
    if (!e) return false;
    for (waiter** l = &e->waiters; *l; l = &(*l)->next)
      if (*l == w) {
        *l = w->next;
        break;
      }
    w->e = nullptr;
    return true;
  }

  // The entry stays in its chain even without waiters: a later request
  // reuses its identifier, a late answer frees it.
  static void on_timeout(void* arg, void* context, void*) {
    static const u8 kZeroMac[6] = {};
    auto* w = static_cast<waiter*>(arg);
    auto* c = static_cast<ctx*>(context);
    Addr addr{};
    spin_lock_bh(&c->mod->lock);
    if (entry* e = w->e) addr = e->addr;
    const bool mine = unlink_waiter(w);
    spin_unlock_bh(&c->mod->lock);
    if (!mine) return;  // the completion owns the waiter
    if (w->cb) F::call(w->cb, w->arg, addr, kZeroMac, PINGER_TIMEOUT);
    free_waiter(w);
  }
};
