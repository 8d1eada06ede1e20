// The PCP client: contexts, messages, items and their schedules (see
// libpcp.h for the locking rules).
#include "nat/libpcp.h"

#include <cstdio>
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "ipv4/onlinecheck.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_snd.h"
#include "nat/pcp.h"
#include "platform/random.h"
#include "platform/skbuff.h"
#include "platform/slab.h"
#include "rules/ipproto.h"
#include "support/ctimer.h"

// start_rt runs this schedule, and rt_tick ends the request with PCPRES_TIMEOUT once
// ctransmit_rt_advance returns 0. The error-check schedule below has no such end: ec_tick ignores
// that return value and goes on until an answer or a delete stops it.
const ctransmit_cfg pcp_rt_cfg = {1000, 3000, 1024000, 0, 0, 100, 0, 2};
const ctransmit_cfg pcp_ec_rt_cfg = {1000, 4000, 0, 0, 0, 2000, 1, 2};

// While this is null, ip6_ctx finds no context: IPv6 replies are consumed with an error message
// and IPv6 network errors are ignored.
pcpcctx* (*pcpc_ip6_ctx_lookup)(dpmod* owner) = nullptr;

namespace {

// Null until libpcp_internal_init has succeeded and again after libpcp_internal_exit; alloc_item
// checks it and then returns null.
kmem_cache* pcpitem_cache;

int dh_pcp = -1, dh_trace = -1, dh_timer = -1, dh_filter = -1, dh_announce = -1, dh_errorcheck = -1;

// Called for each new context, so a handle that was not to be had earlier (still negative) is
// asked for again, while those already held are left alone.
void get_debug_handles() {
  if (dh_pcp < 0) debug_gethandle_kept("pcp", &dh_pcp);
  if (dh_trace < 0) debug_gethandle_kept("pcptrace", &dh_trace);
  if (dh_timer < 0) debug_gethandle_kept("pcptimer", &dh_timer);
  if (dh_filter < 0) debug_gethandle_kept("pcpfilter", &dh_filter);
  if (dh_announce < 0) debug_gethandle_kept("pcpannounce", &dh_announce);
  if (dh_errorcheck < 0) debug_gethandle_kept("pcperrorcheck", &dh_errorcheck);
}

// A flag that is on (a handle that could not be had prints nothing here:
// these lines are only for who asked for them).
bool dbg(int handle) { return handle >= 0 && debug_handle_value(handle); }

// Seconds as u32. Differences are taken as s32 or in s64 where an end may already have passed; a
// plain unsigned difference would turn "5 seconds ago" into a huge wait.
u32 now_secs() { return ctimer_elapsedsecs(); }

u32 random31() {
  u32 r;
  get_random_bytes(&r, sizeof r);
  return r & 0x7fffffffu;
}

void map_v4(u8* out, be32 addr) {
  memset(out, 0, 10);
  out[10] = out[11] = 0xff;
  memcpy(out + 12, &addr, 4);
}

bool is_mapped(const u8* a) {
  static const u8 prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(a, prefix, 12) == 0;
}

// Four relaxed loads, so no lock is needed and no word is torn, but the sixteen bytes are not one
// snapshot against a concurrent client_addr_set. A mapped IPv4 address sits wholly in the last
// word, which is why pcpc_ctx_matches_ipv4 can read word 3 alone.
void client_addr_get(const pcpcctx* ctx, u8* out) {
  for (int i = 0; i < 4; i++) {
    const u32 w = __atomic_load_n(&ctx->client_addr[i], __ATOMIC_RELAXED);
    memcpy(out + 4 * i, &w, 4);
  }
}

void client_addr_set(pcpcctx* ctx, const u8* in) {
  for (int i = 0; i < 4; i++) {
    u32 w;
    memcpy(&w, in + 4 * i, 4);
    __atomic_store_n(&ctx->client_addr[i], w, __ATOMIC_RELAXED);
  }
}

// The text ring of pcpaddr2str and pcpresult_code2str.
constexpr int kRing = 7;
constexpr int kRingLen = 64;
char ring[kRing][kRingLen];
int ring_pos;
DEFINE_SPINLOCK(ring_lock);

// The lock covers the choice of the slot, not the writing into it. A returned text stays intact
// until seven further calls have come round to the same slot, so a caller may use a few in one
// print but must not keep one.
char* ring_next() {
  unsigned long fl;
  spin_lock_irqsave(&ring_lock, fl);
  char* b = ring[ring_pos];
  ring_pos = (ring_pos + 1) % kRing;
  spin_unlock_irqrestore(&ring_lock, fl);
  return b;
}

const char* proto_name(u8 p) { return p == 0 ? "IP" : ipproto2str(p); }

// ---------------------------------------------------------------------------
// The item list.

void lock_held(pcpcctx* ctx, const char* func) {
  // spin_is_locked tells that somebody holds the lock, not that the caller does: this catches a
  // forgotten lock only while nobody else has it.
  if (!spin_is_locked(&ctx->server->lock)) bugmsg("%s: context lock not held", func);
}

// New items go to the end; `tail` is null exactly when the list is empty, which list_remove keeps
// true by falling back to the predecessor.
void list_append(pcpc_server* s, pcpitem* it) {
  it->next = nullptr;
  if (s->tail)
    s->tail->next = it;
  else
    s->head = it;
  s->tail = it;
}

// Unlinks `it` from the list at *headp (tail kept when given); true when
// it was there.
bool list_remove(pcpitem** headp, pcpitem** tailp, pcpitem* it) {
  pcpitem* prev = nullptr;
  for (pcpitem* p = *headp; p; prev = p, p = p->next) {
    if (p != it) continue;
    if (prev)
      prev->next = p->next;
    else
      *headp = p->next;
    // With the last item gone `prev` becomes the tail, or null when the list is now empty.
    if (tailp && *tailp == p) *tailp = prev;
    p->next = nullptr;
    return true;
  }
  return false;
}

void item_free(pcpitem* it);
void stop_runtimes_and_timer(pcpitem* it);

// Takes the item off its context (runtimes and timer freed).
void item_unlink(pcpitem* it) {
  // A cleared ctx means the item is already off its context, so a second call does nothing.
  pcpcctx* ctx = it->ctx;
  if (!ctx) return;
  pcpc_server* s = ctx->server;
  // Walks in progress that would visit this item next are moved on to its successor. This has to
  // come before list_remove, which clears it->next and would end those walks early.
  for (pcpc_cursor* c = s->cursors; c; c = c->up)
    if (c->next == it) c->next = it->next;
  if (!list_remove(&s->head, &s->tail, it)) bugmsg("_pcpc_item_remove: %s: not in list", pcpitem2desc(it));
  // The pending reaction compares items against this pointer; left in place, it could later match
  // a new item that got the same memory.
  if (ctx->skip == it) ctx->skip = nullptr;
  // The timers go before ctx is cleared, since rt_tick and ec_tick treat an item without a context
  // as a bug.
  stop_runtimes_and_timer(it);
  it->ctx = nullptr;
}

// ---------------------------------------------------------------------------
// Requests.

struct writer {
  u8* buf;
  u32 len;
  // Set once some option was left out. Writing goes on after that, so a later, shorter option may
  // still get in; build_request reports it once at the end.
  bool full;
};

// An option of `n` data bytes (padded); false when it does not fit.
u8* put_option(writer* w, u8 code, u32 n) {
  // Options are padded to four bytes. For n = 5 `padded` is 8 and the option takes 12 bytes with
  // its header, while the length field still says 5. The padding is never written here, so the
  // buffer must have been zeroed.
  const u32 padded = (n + 3) & ~3u;
  if (w->len + 4 + padded > PCP_MAX_MSG) {
    w->full = true;
    return nullptr;
  }
  u8* p = w->buf + w->len;
  p[0] = code;
  p[1] = 0;
  put_be16(p + 2, u16(n));
  w->len += 4 + padded;
  return p + 4;
}

// Nonce words are kept in host order and travel big-endian. match uses the same conversion to
// compare with the bytes of a reply, and pcpc_item_set_nonce is the reverse.
void put_nonce(u8* p, const u32* nonce) {
  for (int i = 0; i < 3; i++) put_be32(p + 4 * i, nonce[i]);
}

// The MAP or PEER request of the item into `buf` (zeroed); its length.
u32 build_request(pcpitem* it, u32 lifetime, u8* buf) {
  pcpcctx* ctx = it->ctx;
  writer w{buf, 0, false};
  buf[0] = PCP_VERSION;
  buf[1] = u8(it->opcode);
  put_be32(buf + 4, lifetime);
  // One copy serves both the header and the THIRD_PARTY test below, so the two agree even if the
  // client address is changed while the request is being built.
  u8 caddr[16];
  client_addr_get(ctx, caddr);
  memcpy(buf + 8, caddr, 16);
  put_nonce(buf + 24, it->nonce);
  buf[36] = it->protocol;
  put_be16(buf + 40, it->internal_port);
  // A delete suggests no port. Otherwise the wanted port goes first, then the last assigned one:
  // with none wanted and 40000 assigned, a renewal asks for 40000 again.
  const u16 eport = lifetime == 0 ? 0 : (it->wanted_ext_port ? it->wanted_ext_port : it->assigned_ext_port);
  put_be16(buf + 42, eport);
  memcpy(buf + 44, it->wanted_ext_addr, 16);
  w.len = PCP_HDR_LEN + PCP_MAP_LEN;
  const bool map = it->opcode == PCP_OP_MAP;
  if (!map) {
    // The PEER fields follow the part it shares with MAP: port at 60, two reserved bytes, address
    // at 64.
    put_be16(buf + 60, it->peer_port);
    memcpy(buf + 64, it->peer_addr, 16);
    w.len = PCP_HDR_LEN + PCP_PEER_LEN;
  }
  // An internal address other than the sender's own needs the THIRD_PARTY option, or the server
  // would map the client itself.
  if (memcmp(it->internal_addr, caddr, 16) != 0) {
    if (u8* d = put_option(&w, PCP_OPT_THIRD_PARTY, 16)) memcpy(d, it->internal_addr, 16);
  }
  if (lifetime && (it->flags & PCPITEM_F_PREFER_FAILURE)) put_option(&w, PCP_OPT_PREFER_FAILURE, 0);
  // Filters travel only while the wanted version differs from the one the server confirmed. The
  // first option, left all zero, has prefix length 0, which tells the server to drop the filters
  // it holds; it is needed only when some version is installed.
  if (map && lifetime && it->filter_wanted != it->filter_installed) {
    // The server replaces nothing by itself: what it holds goes first.
    if (it->filter_installed) put_option(&w, PCP_OPT_FILTER, 20);
    for (const pcpfilter* f = it->filters; f; f = f->next) {
      u8* d = put_option(&w, PCP_OPT_FILTER, 20);
      if (!d) break;
      d[1] = f->prefixlen;
      put_be16(d + 2, f->port);
      memcpy(d + 4, f->addr, 16);
    }
    // Noted when sent, and copied to filter_installed by pcpc_item_success. If version 3 is on its
    // way and the owner moves to 4, the answer installs 3, 4 still differs, and the next request
    // carries the filters again.
    it->filter_sent = it->filter_wanted;
    if (dbg(dh_filter)) debugmsg(dh_filter, "pcp: %s: filter version %u sent", pcpitem2desc(it), it->filter_sent);
  }
  if (it->desc && it->desclen) {
    if (u8* d = put_option(&w, PCP_OPT_DESCRIPTION, it->desclen)) memcpy(d, it->desc, it->desclen);
  }
  // A count of 0 stands for a single port and needs no option; pcpc_map_set_portrange stores a
  // count of 1 as 0 for this reason.
  if (map && it->req_portcount) {
    if (u8* d = put_option(&w, PCP_OPT_PORT_SET, 5)) {
      put_be16(d, it->req_portcount);
      put_be16(d + 2, it->internal_port);
      d[4] = it->req_parity & 1;
    }
  }
  if (map && it->req_prefixlen) {
    if (u8* d = put_option(&w, PCP_OPT_PREFIXLEN, 1)) d[0] = it->req_prefixlen;
  }
  // The request is still sent, without the options that did not fit.
  if (w.full) errmsg("pcp: %s: request full, options left out", pcpitem2desc(it));
  return w.len;
}

// ---------------------------------------------------------------------------
// Timers of an item.

void stop_rt(pcpitem* it) { ctransmit_runtime_stop(&it->rt); }
void stop_ec(pcpitem* it) { ctransmit_runtime_stop(&it->ec); }
void stop_item_timer(pcpitem* it) { ctimer_unsetup_internal(&it->timer, CTIMER_KIND_LOCKED); }

// Runs twice on an item's way out, from item_unlink and from item_free. The second pass is needed
// for the timer that delete_without_request sets after the unlinking.
void stop_runtimes_and_timer(pcpitem* it) {
  ctransmit_runtime_free(&it->rt);
  ctransmit_runtime_free(&it->ec);
  ctimer_free_internal(&it->timer, CTIMER_KIND_LOCKED);
}

void rt_tick(ctimer** handle, void* arg);
void ec_tick(ctimer** handle, void* arg);

// The retransmission and error-check ticks come from plain timers and take
// the context lock themselves. A holder of the lock may be stopping this
// very timer and waits for the tick to return: so the tick only tries the
// lock and, when busy, comes back a millisecond later.
bool tick_lock(pcpitem* it, ctimer** handle, ctimer_cb self) {
  // On true the caller holds the lock and must release it; on false it holds nothing and must
  // return at once, as the tick has been set up again.
  if (spin_trylock_bh(it->lock)) return true;
  ctimer_setup(handle, 0, 1, 1000, self, it);
  return false;
}

int start_rt(pcpitem* it) {
  // Stopping first keeps an item to one running retransmission, beginning at the start of the
  // schedule.
  ctransmit_runtime_stop(&it->rt);
  return ctransmit_runtime_start(it, &it->rt, &pcp_rt_cfg, rt_tick, rt_tick, it);
}

void reactivate(pcpitem* it);

void rt_tick(ctimer** handle, void* arg) {
  auto* it = static_cast<pcpitem*>(arg);
  if (!tick_lock(it, handle, rt_tick)) return;
  spinlock_t* lock = it->lock;  // the item may end here
  if (!it->ctx) bugmsg("%s: %s: ctx not set", "pcpc_rt_timer", pcpitem2desc(it));
  // An answer may have stopped the runtime while this tick was waiting for the lock; without a cfg
  // there is nothing left to retransmit.
  if (it->rt.cfg) {
    if (!ctransmit_rt_advance(&it->rt)) {
      // No answer within the whole schedule. Code 7 is "network failure" in pcpresult_code2str.
      // The item may be freed in this call, so only the saved lock pointer is used afterwards.
      pcpc_item_complete(it, PCPRES_TIMEOUT, 7);
    } else {
      if (ctransmit_setup_rt_timer(&it->rt) < 0) errmsg("pcp: %s: retransmission timer failed", pcpitem2desc(it));
      if (dbg(dh_trace)) debugmsg(dh_trace, "pcp: %s: retransmit", pcpitem2desc(it));
      // The request is built anew, so its lifetime is what remains now. A deactivating item passes
      // 0 and so repeats its delete. The last argument keeps the running schedule, which
      // pcpc_item_execute would otherwise restart.
      pcpc_item_execute(it, it->state != PCPITEM_DEACTIVATING, 0, 1);
    }
  }
  spin_unlock_bh(lock);
}

void ec_tick(ctimer** handle, void* arg) {
  auto* it = static_cast<pcpitem*>(arg);
  if (!tick_lock(it, handle, ec_tick)) return;
  spinlock_t* lock = it->lock;
  if (!it->ctx) bugmsg("%s: %s: ctx not set", "pcpc_ec_timer", pcpitem2desc(it));
  // A tick that comes late, after the item left the error check, does nothing.
  if (it->ec.cfg && it->state == PCPITEM_ERRORCHECK) {
    ctransmit_rt_advance(&it->ec);
    if (ctransmit_setup_rt_timer(&it->ec) < 0) errmsg("pcp: %s: error check timer failed", pcpitem2desc(it));
    if (dbg(dh_errorcheck)) debugmsg(dh_errorcheck, "pcp: %s: error check", pcpitem2desc(it));
    it->activation_time = now_secs();
    reactivate(it);
  }
  spin_unlock_bh(lock);
}

// A proxied item is not checked on its own account: its state stays as it is. For the others the
// state changes first; the schedule then starts from its beginning if asked for, if the item was
// not yet in the error check, or if none is running.
void set_error_check(pcpitem* it, int restart) {
  if (it->proxy) {
    stop_ec(it);
    return;
  }
  const bool was = it->state == PCPITEM_ERRORCHECK;
  it->state = PCPITEM_ERRORCHECK;
  if (restart || !was || !it->ec.cfg) {
    ctransmit_runtime_stop(&it->ec);
    if (ctransmit_runtime_start(it, &it->ec, &pcp_ec_rt_cfg, ec_tick, ec_tick, it) < 0)
      errmsg("pcp: %s: error check timer failed", pcpitem2desc(it));
  }
}

int item_timer_fired(void* arg1, void*, void*);

// Seconds left of the requested lifetime (unlimited: unlimited).
s64 remaining_requested(const pcpitem* it, u32 now) {
  if (it->requested_lifetime >= PCP_LIFETIME_UNLIMITED) return PCP_LIFETIME_UNLIMITED;
  // Reckoned in 64 bits, so the sum cannot wrap. Activated at 1000 with 600 requested, 400 seconds
  // are left at 1200, and at 1700 the -100 becomes 0.
  const s64 r = s64(it->activation_time) + it->requested_lifetime - now;
  return r < 0 ? 0 : r;
}

// Renewal points: at 1/2 of the grant (+ up to 1/8), 3/4 (+ 1/16), 7/8
// (+ 1/32) and at its end.
struct renewal_row {
  u32 num, den, mul, div;
};
constexpr renewal_row kRenewal[] = {{1, 2, 1, 8}, {3, 4, 1, 16}, {7, 8, 1, 32}, {1, 1, 0, 1}, {0, 0, 0, 0}};

}  // namespace

// Sets the one timer of an item: the expiry of a proxied item, or the next renewal (or the end of
// the requested lifetime) of one of our own. Returns -1 without a context, with no renewal point
// ahead, or when the timer cannot be set; pcpc_item_complete takes that after a renewal timeout as
// the sign to start error checking.
int pcpitem_set_timer(pcpitem* it) {
  pcpcctx* ctx = it->ctx;
  if (!ctx) return -1;
  const u32 now = now_secs();
  s64 delay;
  if (it->proxy) {
    u32 base = it->renewal_base, g = it->granted_lifetime;
    // Without a grant so far, the expiry counts from the activation and the requested lifetime
    // instead of the last grant.
    if (it->state == PCPITEM_ACTIVATING || it->state == PCPITEM_ALLOCATED || base == 0) {
      base = it->activation_time;
      g = it->requested_lifetime;
    }
    // Neither 0 nor an unlimited lifetime gives an end to wait for, so the context's maximum is
    // used.
    if (g == 0 || g >= PCP_LIFETIME_UNLIMITED) {
      delay = ctx->max_lifetime;
    } else {
      delay = s64(base) + g - now;
    }
  } else {
    const s64 r = remaining_requested(it, now);
    s64 g = it->granted_lifetime;
    // An unlimited grant is still renewed, as if it had been for the context's maximum.
    if (g >= PCP_LIFETIME_UNLIMITED) g = ctx->max_lifetime;
    // The owner wants less than another full grant, so no renewal is planned and the timer runs to
    // the end of the requested lifetime. With 500 seconds left of it and a grant of 600, the timer
    // fires in 500, finds nothing left and ends the item.
    if (r < g) {
      delay = r;
    } else {
      delay = -1;
      // For a grant of 600 at time 1000 the points are 1300 plus 0 to 74, 1450 plus 0 to 36, 1525
      // plus 0 to 17, and 1600. The row with den 0 ends the table.
      for (const renewal_row* row = kRenewal; row->den; row++) {
        s64 t = s64(it->renewal_base) + g * row->num / row->den;
        const s64 span = g * row->mul / row->div;
        // The random part is drawn only when the span is at least one second, which also keeps the
        // modulo from dividing by zero; the last row has no random part.
        if (g * row->mul >= row->div && span > 0) t += random31() % u64(span);
        // Points already passed are skipped: after a renewal that failed at 1400, the grant above
        // is tried again from 1450 on.
        if (t > now) {
          delay = t - now;
          break;
        }
      }
      if (delay < 0) {
        if (dbg(dh_timer)) debugmsg(dh_timer, "pcp: %s: no renewal point ahead", pcpitem2desc(it));
        return -1;
      }
    }
  }
  // An expiry already in the past fires at once.
  if (delay < 0) delay = 0;
  if (delay > CTIMER_MAX_INTERVAL_SECS) delay = CTIMER_MAX_INTERVAL_SECS;
  const int r = ctimer_setup_lockedtimer(&it->timer, 0, u32(delay), 1, item_timer_fired, it, nullptr, nullptr,
                                         it->lock);
  if (r < 0) {
    errmsg("pcpitem_set_timer: failed: %s", pcpitem2desc(it));
    return -1;
  }
  // Kept for pcpc_item_get_time_left and pcpc_item_show, which compute the remaining seconds from
  // it.
  it->timer_end = now + u32(delay);
  if (dbg(dh_timer)) debugmsg(dh_timer, "pcp: %s: timer in %u secs", pcpitem2desc(it), u32(delay));
  return 0;
}

namespace {

void delete_with_result(pcpitem* it, u32 result);

// Runs under the context lock, which pcpitem_set_timer handed to the locked timer, so it may
// complete, and thereby free, the item directly.
int item_timer_fired(void* arg1, void*, void*) {
  auto* it = static_cast<pcpitem*>(arg1);
  if (!it->ctx) bugmsg("pcpc_item_timer: %s: ctx not set", pcpitem2desc(it));
  if (it->proxy) {
    pcpc_item_complete(it, PCPRES_LIFETIME_EXCEEDED, it->last_result_code);
    return 0;
  }
  // Nothing left of what the owner asked for ends the item; otherwise this is a renewal, asking
  // for no more than the seconds left.
  const s64 left = remaining_requested(it, now_secs());
  if (left == 0) {
    pcpc_item_complete(it, PCPRES_LIFETIME_EXCEEDED, it->last_result_code);
    return 0;
  }
  pcpc_item_execute(it, 1, u32(left), 0);
  return 0;
}

// A fresh request (with lifetime, or a delete): the retransmission starts
// again; outside proxy mode the renewal timer waits for the answer, a
// proxied item keeps its expiry.
void send_fresh(pcpitem* it, int with_lifetime) {
  stop_rt(it);
  if (!it->proxy)
    stop_item_timer(it);
  else
    pcpitem_set_timer(it);
  pcpc_item_execute(it, with_lifetime, 0, 0);
}

void reactivate(pcpitem* it) { send_fresh(it, 1); }

void call_complete(pcpitem* it, u32 result, int changed) {
  if (it->complete_cb) it->complete_cb(it, result, changed);
}

// The item must be off the context's list and the parting list already. Its filters and
// description belong to it and go with it.
void item_free(pcpitem* it) {
  it->state = PCPITEM_FREEING;
  stop_runtimes_and_timer(it);
  for (pcpfilter* f = it->filters; f;) {
    pcpfilter* n = f->next;
    dpenv_free(f);
    f = n;
  }
  it->filters = nullptr;
  dpenv_free(it->desc);
  it->desc = nullptr;
  kmem_cache_free(pcpitem_cache, it);
}

// Ends the item at once; callers must not touch it afterwards. The state is set first so that a
// callback leading back here finds DELETING and returns. The owner's callback then sees an item
// without a context but with its other fields intact, for the last time.
void delete_with_result(pcpitem* it, u32 result) {
  if (it->state == PCPITEM_DELETING || it->state == PCPITEM_FREEING) return;
  it->state = PCPITEM_DELETING;
  item_unlink(it);
  if (it->deleted_cb) it->deleted_cb(it, result);
  item_free(it);
}

// The ending of an item deleted without a request.
int parting_timer_fired(void* arg1, void* arg2, void*) {
  // Runs from a timer of zero delay, so the owner's deleted_cb is called after pcpc_item_delete
  // has returned and not from within it.
  auto* it = static_cast<pcpitem*>(arg1);
  auto* s = static_cast<pcpc_server*>(arg2);
  list_remove(&s->parting, nullptr, it);
  if (it->deleted_cb) it->deleted_cb(it, PCPRES_OK);
  item_free(it);
  return 0;
}

void delete_without_request(pcpitem* it) {
  // Read before item_unlink, which clears it->ctx.
  pcpc_server* s = it->ctx->server;
  item_unlink(it);
  it->state = PCPITEM_DELETING;
  // `next` is free again after the unlinking and now links the parting list, where pcpc_destroy
  // finds items whose timer has not fired. An item whose timer could not be set waits there until
  // then.
  it->next = s->parting;
  s->parting = it;
  // Set only after item_unlink, which frees the item's timer.
  if (ctimer_setup_lockedtimer(&it->timer, 0, 0, 1, parting_timer_fired, it, s, nullptr, it->lock) < 0)
    errmsg("pcpc_item_delete: %s: will be lost", pcpitem2desc(it));
}

// Completion for an error or failed request in states activating, active
// and renewing.
void complete_failure(pcpitem* it, u32 result, u8 code) {
  // A proxied item ends on any failure and its owner hears of it through deleted_cb. One of our
  // own survives a short-term error: it is already in the error check when complete_cb is called,
  // with the result.
  it->last_result_code = code;
  if (it->proxy) {
    delete_with_result(it, result);
  } else if (pcpitem_is_short_term_error(it, result, code)) {
    set_error_check(it, 1);
    call_complete(it, result, 0);
  } else {
    delete_with_result(it, result);
  }
}

// The order matters: pcpitem_set_timer reads the state to choose between request and grant, and
// counts from renewal_base.
void became_active(pcpitem* it, u8 code) {
  it->state = PCPITEM_ACTIVE;
  it->renewal_base = now_secs();
  it->marked_for_renewal = 0;
  pcpitem_set_timer(it);
  it->last_result_code = code;
}

}  // namespace

// Errors worth asking again about: no answer, and the server's codes for not authorized (2),
// network failure (7), no resources (8) and user quota (10). Code 11, the external address or port
// cannot be provided, is final with PREFER_FAILURE, as the owner then wants that one or none.
int pcpitem_is_short_term_error(const pcpitem* it, u32 result, u8 code) {
  if (result == PCPRES_TIMEOUT || result == PCPRES_RETRANSMIT_EXCEEDED) return 1;
  if (result != PCPRES_ERROR) return 0;
  if (code == 2 || code == 7 || code == 8 || code == 10) return 1;
  if (code == 11) return (it->flags & PCPITEM_F_PREFER_FAILURE) ? 0 : 1;
  return 0;
}

// The one place where the outcome of a request moves an item on. It needs the context lock and may
// free the item, so callers return without touching it again.
void pcpc_item_complete(pcpitem* it, u32 result, u8 code) {
  const u32 state = it->state;
  if (state == PCPITEM_ALLOCATED || state == PCPITEM_DELETING || state == PCPITEM_FREEING) return;
  // A running grant outlives these two results, so an active or renewing item is left as it is.
  if ((state == PCPITEM_ACTIVE || state == PCPITEM_RENEWING) &&
      (result == PCPRES_RESOURCE_PROBLEM || result == PCPRES_SHUTDOWN))
    return;
  stop_rt(it);
  if (result != PCPRES_OK) {
    // What the server holds is no longer known, so the next request carries the filters again if a
    // version is wanted.
    it->filter_installed = 0;
    it->last_result = result;
  }
  if (dbg(dh_pcp)) debugmsg(dh_pcp, "pcp: %s: %s (%u)", pcpitem2desc(it), pcpresult2str(result), code);
  switch (state) {
    case PCPITEM_ERRORCHECK:
      if (result == PCPRES_OK) {
        stop_ec(it);
        became_active(it, code);
        call_complete(it, PCPRES_OK, 0);
        return;
      }
      if (pcpitem_is_short_term_error(it, result, code)) {
        // The same error again leaves the running check schedule alone. A different one restarts
        // it below. The owner is told in neither case; it heard of the failure when the check
        // began.
        if (code == it->last_result_code && it->ec.cfg) return;
        it->last_result_code = code;
        set_error_check(it, 1);
        return;
      }
      stop_ec(it);
      it->last_result_code = code;
      delete_with_result(it, result);
      return;
    case PCPITEM_ACTIVATING:
      if (result == PCPRES_OK) {
        became_active(it, code);
        call_complete(it, PCPRES_OK, 0);
        return;
      }
      complete_failure(it, result, code);
      return;
    case PCPITEM_ACTIVE:
    case PCPITEM_RENEWING:
      if (result == PCPRES_OK) {
        // The server answered a renewal with lifetime 0: the mapping is gone, which ends the item
        // without an error.
        if (it->granted_lifetime == 0) {
          delete_with_result(it, PCPRES_OK);
          return;
        }
        became_active(it, code);
        return;
      }
      if (result == PCPRES_TIMEOUT) {
        // One lost renewal does not end the grant: the item waits for its next renewal point. With
        // a grant of 600 from 1000 that timed out at 1400 this is about 1450; past the last point
        // the error check takes over.
        if (state == PCPITEM_RENEWING && pcpitem_set_timer(it) == 0) return;
        set_error_check(it, 1);
        call_complete(it, PCPRES_TIMEOUT, 0);
        return;
      }
      if (result == PCPRES_LIFETIME_EXCEEDED) {
        it->last_result_code = code;
        delete_with_result(it, result);
        return;
      }
      complete_failure(it, result, code);
      return;
    case PCPITEM_DEACTIVATING:
      // The item is going either way: even a delete that was never answered frees it, with the
      // result passed to deleted_cb.
      it->last_result_code = code;
      delete_with_result(it, result);
      return;
    default:
      return;
  }
}

namespace {

// A grant for an item that already had one: the owner hears of it when
// something changed (a proxying owner always, with the mark), then the
// item is active again.
void renewed(pcpitem* it, int changed) {
  // The owner is called here because pcpc_item_complete makes no complete_cb call on success for
  // an active or renewing item. It runs before the new renewal timer is set.
  if (it->proxy)
    call_complete(it, PCPRES_OK, changed);
  else if (changed)
    call_complete(it, PCPRES_OK, 0);
  pcpc_item_complete(it, PCPRES_OK, 0);
}

}  // namespace

// Takes in a grant. The lifetime has to be stored before pcpc_item_complete runs, which sets the
// timer from it. The item may be freed on return.
void pcpc_item_success(pcpitem* it, u32 lifetime, int changed) {
  if (lifetime > PCP_MAX_GRANT) lifetime = PCP_MAX_GRANT;
  switch (it->state) {
    case PCPITEM_ACTIVATING:
    case PCPITEM_ERRORCHECK:
    case PCPITEM_DEACTIVATING:
      it->filter_installed = it->filter_sent;
      it->granted_lifetime = lifetime;
      pcpc_item_complete(it, PCPRES_OK, 0);
      return;
    // No request is out, so this is a repeated or unasked answer: filter_installed stays as it is.
    // A lifetime of 0 says that the server dropped the mapping; passed on as a network failure it
    // puts an item of our own into the error check, which asks for it again.
    case PCPITEM_ACTIVE:
      it->last_result_code = 0;
      if (lifetime == 0) {
        pcpc_item_complete(it, PCPRES_ERROR, 7);
        return;
      }
      it->granted_lifetime = lifetime;
      renewed(it, changed);
      return;
    case PCPITEM_RENEWING:
      it->last_result_code = 0;
      it->filter_installed = it->filter_sent;
      it->granted_lifetime = lifetime;
      // pcpc_item_complete finds granted_lifetime 0 and deletes the item.
      if (lifetime == 0) {
        pcpc_item_complete(it, PCPRES_OK, 0);
        return;
      }
      renewed(it, changed);
      return;
    default:
      return;
  }
}

// Sends one request and sets the state that goes with it. with_lifetime 0 makes it a delete,
// explicit_lifetime can only shorten what is asked for, and keep_rt marks a retransmission, whose
// schedule must run on.
int pcpc_item_execute(pcpitem* it, int with_lifetime, u32 explicit_lifetime, int keep_rt) {
  pcpcctx* ctx = it->ctx;
  if (!ctx) bugmsg("pcpc_item_execute: %s: ctx not set", pcpitem2desc(it));
  const u32 now = now_secs();
  // Nothing is granted during the error check, so the requested lifetime counts from this attempt.
  if (it->state == PCPITEM_ERRORCHECK) it->activation_time = now;
  u32 lifetime = 0;
  if (with_lifetime) {
    if (it->requested_lifetime < PCP_LIFETIME_UNLIMITED) {
      // Requested 3600 at time 1000, now 1600, leaves 3000; with a maximum of 600 the request asks
      // for 600, and an explicit 400 brings it down to 400. Once the requested time is used up the
      // result is 0.
      const s64 rem = s64(it->activation_time) + it->requested_lifetime - now;
      lifetime = rem <= 0 ? 0 : (u64(rem) < ctx->max_lifetime ? u32(rem) : ctx->max_lifetime);
    } else {
      lifetime = ctx->max_lifetime;
    }
    if (lifetime && explicit_lifetime && explicit_lifetime < lifetime) lifetime = explicit_lifetime;
  }
  if (it->state == PCPITEM_DELETING || it->state == PCPITEM_FREEING)
    bugmsg("pcpc_item_execute: %s: in status %s", pcpitem2desc(it), pcpitemstate2str(it->state));
  // A zero lifetime is a delete on the wire, also when it comes from an expired request, so the
  // item has to be deactivating for its answer to be taken as the end. An item in the error check
  // otherwise keeps its state while it asks.
  if (lifetime == 0) {
    it->state = PCPITEM_DEACTIVATING;
  } else if (it->state == PCPITEM_ACTIVE || it->state == PCPITEM_RENEWING) {
    it->state = PCPITEM_RENEWING;
  } else if (it->state != PCPITEM_ERRORCHECK) {
    it->state = PCPITEM_ACTIVATING;
  }
  if (!keep_rt && start_rt(it) < 0) errmsg("pcp: %s: retransmission timer failed", pcpitem2desc(it));
  if (it->opcode != PCP_OP_MAP && it->opcode != PCP_OP_PEER) return -1;
  u8 buf[PCP_MAX_MSG];
  // build_request and put_option leave reserved bytes and padding unwritten and rely on these
  // zeros.
  memset(buf, 0, sizeof buf);
  const u32 len = build_request(it, lifetime, buf);
  it->marked_for_renewal = 0;
  // A failed send is noted for pcpc_item_show and returned; the state is kept and the
  // retransmission tries again.
  const int r = ctx->send(ctx, buf, len);
  it->nsent++;
  it->last_request = now;
  it->last_send_failed = r != 0;
  if (dbg(dh_trace)) debugmsg(dh_trace, "pcp: %s: request lifetime %u sent (%d)", pcpitem2desc(it), lifetime, r);
  return r;
}

// ---------------------------------------------------------------------------
// Contexts.

namespace {

pcpcctx* create(dpmod* owner, u32 family, const u8* server, u32 max_lifetime) {
  get_debug_handles();
  auto* ctx = static_cast<pcpcctx*>(dpmod_malloc0(owner, sizeof(pcpcctx)));
  if (!ctx) {
    dpmod_errmsg(owner, "pcpc_create(%s) failed", pcpaddr2str(server));
    return nullptr;
  }
  auto* s = static_cast<pcpc_server*>(dpmod_malloc0(owner, sizeof(pcpc_server)));
  if (!s) {
    dpmod_errmsg(owner, "pcpc_create: malloc() failed");
    dpmod_free(owner, ctx);
    return nullptr;
  }
  memcpy(s->addr, server, 16);
  spin_lock_init(&s->lock);
  spin_lock_set_rank(&s->lock, PCP44_RANK_CONTEXT);
  ctx->server = s;
  ctx->family = family;
  // Without a limit from the caller requests ask for at most 600 seconds at a time.
  ctx->max_lifetime = max_lifetime ? max_lifetime : 600;
  ctx->client_port = PCP_CLIENT_PORT;
  ctx->owner = owner;
  ctx->send = family == 2 ? dp_pcp44_send_request : dp_pcp66_send_request;
  // Has to come before the ANNOUNCE, whose header carries the client address.
  pcpc_update_client_addr(owner, ctx);
  // Asks the server for its epoch right away. The answer comes through pcpc_handle_reply_gen to
  // pcpc_got_epoch; nothing repeats this request if it is lost, as the epoch also comes with later
  // successful answers.
  u8 buf[PCP_HDR_LEN] = {PCP_VERSION, PCP_OP_ANNOUNCE};
  u8 caddr[16];
  client_addr_get(ctx, caddr);
  memcpy(buf + 8, caddr, 16);
  ctx->send(ctx, buf, sizeof buf);
  ctx->got_announce = pcpc_got_announce;
  return ctx;
}

}  // namespace

pcpcctx* pcpc_create_ipv4(dpmod* owner, be32 server, u32 max_lifetime) {
  u8 a[16];
  map_v4(a, server);
  return create(owner, 2, a, max_lifetime);
}

pcpcctx* pcpc_create_ipv6(dpmod* owner, const u8* server, u32 max_lifetime) {
  return create(owner, 10, server, max_lifetime);
}

void pcpc_destroy(pcpcctx* ctx) {
  if (!ctx) return;
  // Goes first: its callback uses ctx and walks the items, and both are freed below.
  ctimer_free_internal(&ctx->reaction_timer, CTIMER_KIND_LOCKED);
  pcpc_server* s = ctx->server;
  {
    SpinLockBh g(&s->lock);
    while (pcpitem* it = s->head) delete_with_result(it, PCPRES_SHUTDOWN);
    // These items still owe their owners the deleted callback, which is made here in place of the
    // timer. No delete request goes to the server, neither for these nor for the items above.
    while (pcpitem* it = s->parting) {
      s->parting = it->next;
      ctimer_free_internal(&it->timer, CTIMER_KIND_LOCKED);
      if (it->deleted_cb) it->deleted_cb(it, PCPRES_OK);
      item_free(it);
    }
  }
  // Read out before ctx is freed. The lock lies within `s`, so the guard's block had to end before
  // this.
  dpmod* owner = ctx->owner;
  dpmod_free(owner, s);
  dpmod_free(owner, ctx);
}

// Marks the items already there; later ones take the mark from ctx->proxy in alloc_item, under the
// same lock.
void pcpc_set_proxy_mode(pcpcctx* ctx) {
  SpinLockBh g(&ctx->server->lock);
  ctx->proxy = 1;
  for (pcpitem* it = ctx->server->head; it; it = it->next) it->proxy = 1;
}

// Takes the pipe's current address into the context. It sends nothing: the new address goes out
// with the next request, which reads it afresh.
void pcpc_update_client_addr(dpmod* owner, pcpcctx* ctx) {
  if (!owner || !ctx) return;
  datapipe* dp = owner->dp;
  u8 a[16];
  if (ctx->family == 2)
    map_v4(a, dp->snd4.ipaddr);
  else
    memcpy(a, dp->ipv6.gua, 16);
  client_addr_set(ctx, a);
}

int pcpc_ctx_matches_ipv4(const pcpcctx* ctx, be32 addr, u16 port) {
  if (!ctx || port != ctx->client_port) return 0;
  u32 w;
  memcpy(&w, &addr, 4);
  // The last word of the mapped form, compared in network order.
  return __atomic_load_n(&ctx->client_addr[3], __ATOMIC_RELAXED) == w ? 1 : 0;
}

int pcpc_ctx_matches_ipv6(const pcpcctx* ctx, const u8* addr, u16 port) {
  if (!ctx || port != ctx->client_port) return 0;
  u8 a[16];
  client_addr_get(ctx, a);
  return memcmp(a, addr, 16) == 0 ? 1 : 0;
}

be32 pcpc_server_ipv4(const pcpcctx* ctx) {
  be32 a{};
  if (ctx && ctx->family == 2) memcpy(&a, ctx->server->addr + 12, 4);
  return a;
}

// The caller holds the lock. `next` is read before fn runs, so fn may delete the item it is given;
// if it deletes the following one, item_unlink moves the cursor on. Walks may nest, as the cursors
// are chained through `up`.
void pcpc_walk_items(pcpcctx* ctx, void (*fn)(pcpitem*, void*), void* arg) {
  lock_held(ctx, "pcpc_walk_items");
  pcpc_server* s = ctx->server;
  pcpc_cursor c{s->cursors, s->head};
  s->cursors = &c;
  while (pcpitem* it = c.next) {
    c.next = it->next;
    fn(it, arg);
  }
  // The cursor lives on this stack frame and must be off the chain before returning.
  s->cursors = c.up;
}

// ---------------------------------------------------------------------------
// Sending.

namespace {

int send_request(pcpcctx* ctx, const u8* buf, u32 len, bool v4) {
  dpmod* mod = ctx->owner;
  datapipe* dp = mod->dp;
  const be32 own = dp->snd4.ipaddr;
  const u8* src = v4 ? reinterpret_cast<const u8*>(&own) : dp->ipv6.gua;
  // The server address is kept in mapped form; its last four bytes are the IPv4 address.
  const u8* dst = v4 ? ctx->server->addr + 12 : ctx->server->addr;
  const dp_udp_spec spec = {.src = src,
                            .dst = dst,
                            .ttl = v4 ? u8(64) : READ_ONCE(dp->ipv6_hoplimit),
                            .sport = ctx->client_port,
                            .dport = PCP_SERVER_PORT,
                            .payload = u16(len)};
  sk_buff* skb = dpmod_new_udp_packet(mod, spec);
  if (!skb) return -1;
  memcpy(dp_udp_header(skb) + 8, buf, len);
  // Comes after the payload is copied in, since the UDP checksum covers it.
  dp_udp_checksum(skb);
  skb->protocol = cpu_to_be16(v4 ? 0x0800 : 0x86DD);
  dpmod_snd_packet(mod, skb);
  return 0;
}

}  // namespace

int dp_pcp44_send_request(pcpcctx* ctx, const u8* buf, u32 len) { return send_request(ctx, buf, len, true); }
int dp_pcp66_send_request(pcpcctx* ctx, const u8* buf, u32 len) { return send_request(ctx, buf, len, false); }

// ---------------------------------------------------------------------------
// Receiving.

namespace {

// The UDP payload of a received packet, or null when it is not all there.
const u8* udp_payload(dpmod* mod, sk_buff* skb, bool v4, u32* len) {
  const u8* start = skb->data;
  const u8* end = skb->data + skb->len;
  const u8* udp;
  // A transport header that is set but lies before the data no longer belongs to it; then the
  // header is found from the IP header instead.
  if (skb_transport_header_was_set(skb) && skb_transport_header(skb) >= start) {
    udp = skb_transport_header(skb);
  } else {
    const u8* ip = skb->data + mod->encaplen;
    if (ip + (v4 ? 20 : 40) > end) return nullptr;
    if (v4) {
      // The header length counts in units of four bytes: 0x45 gives 5 * 4 = 20, the smallest
      // possible value.
      const u32 hl = u32(ip[0] & 0x0f) * 4;
      if (hl < 20) return nullptr;
      udp = ip + hl;
    } else {
      // Only a UDP header directly behind the IPv6 header is found; a packet with extension
      // headers gives null.
      if (ip[6] != 17) return nullptr;
      udp = ip + 40;
    }
  }
  if (udp + 8 > end) return nullptr;
  u32 ulen = get_be16(udp + 4);
  if (ulen < 8) return nullptr;
  // A length beyond the end of the data is cut to what is there: 68 claimed with 40 present gives
  // 32 payload bytes.
  if (ulen > u32(end - udp)) ulen = u32(end - udp);
  *len = ulen - 8;
  return udp + 8;
}

// Consumes the packet on every path, whether or not a reply could be read from it.
void rcv_packet(dpmod* owner, sk_buff* skb, pcpcctx* ctx, bool v4) {
  if (!ctx) {
    dpmod_errmsg(owner, "%s: strange ... pcpcctx is NULL", v4 ? "pcpc_rcv_packet_ipv4" : "pcpc_rcv_packet_ipv6");
    consume_skb(skb);
    return;
  }
  u32 len = 0;
  if (const u8* msg = udp_payload(owner, skb, v4, &len)) pcpc_handle_reply_gen(ctx, msg, len);
  consume_skb(skb);
}

// An unreachable server counts as a timeout without waiting for the schedule. For a delete it
// counts as done, so the item ends with PCPRES_OK.
void network_error_one(pcpitem* it, void*) {
  switch (it->state) {
    case PCPITEM_ACTIVATING:
    case PCPITEM_ACTIVE:
    case PCPITEM_RENEWING:
    case PCPITEM_ERRORCHECK:
      pcpc_item_complete(it, PCPRES_TIMEOUT, 7);
      break;
    case PCPITEM_DEACTIVATING:
      pcpc_item_complete(it, PCPRES_OK, 7);
      break;
    default:
      break;
  }
}

void network_error(pcpcctx* ctx) {
  if (!ctx) return;
  SpinLockBh g(&ctx->server->lock);
  if (dbg(dh_pcp)) debugmsg(dh_pcp, "pcp: network error from %s", pcpaddr2str(ctx->server->addr));
  pcpc_walk_items(ctx, network_error_one, nullptr);
}

pcpcctx* nat_ctx(dpmod* owner) {
  ipmasq_state* st = ipmasq_nat_of(owner);
  return st ? st->pcpc : nullptr;
}

pcpcctx* ip6_ctx(dpmod* owner) { return pcpc_ip6_ctx_lookup ? pcpc_ip6_ctx_lookup(owner) : nullptr; }

}  // namespace

void pcpc_rcv_packet_ipv4(dpmod* owner, sk_buff* skb) { rcv_packet(owner, skb, nat_ctx(owner), true); }
void pcpc_rcv_packet_ipv6(dpmod* owner, sk_buff* skb) { rcv_packet(owner, skb, ip6_ctx(owner), false); }
void pcpc_rcv_error_v4(dpmod* owner, be32) { network_error(nat_ctx(owner)); }
void pcpc_rcv_error_v6(dpmod* owner, const u8*) { network_error(ip6_ctx(owner)); }

// Takes the context lock itself, unlike pcpc_item_activate, _renew and _delete, so it must not be
// called with the lock held. The item may be freed on return.
void pcpc_item_network_error(pcpitem* it) {
  pcpcctx* ctx = it->ctx;
  if (!ctx) bugmsg("pcpc_item_network_error: %s: ctx not set", pcpitem2desc(it));
  SpinLockBh g(&ctx->server->lock);
  network_error_one(it, nullptr);
}

namespace {

// The data of the first option `code` behind `off`, or null; the walk
// stops at a length that runs past the message.
const u8* find_option(const u8* msg, u32 len, u32 off, u8 code, u32* olen) {
  while (off + 4 <= len) {
    const u32 n = get_be16(msg + off + 2);
    // Added in 64 bits, so a large length cannot wrap past the check.
    if (u64(off) + 4 + n > len) return nullptr;
    if (msg[off] == code) {
      *olen = n;
      return msg + off + 4;
    }
    // Steps over the padding too: an option of 5 data bytes is 12 long. An offset that padding
    // carries past the end stops the loop.
    off += 4 + ((n + 3) & ~3u);
  }
  return nullptr;
}

// After an "unsupported version" answer the items waiting for a reply end, as repeating the
// request cannot help. Items without a running retransmission stay.
void end_outstanding(pcpitem* it, void*) {
  if (!it->rt.cfg) return;
  it->last_result_code = 1;
  it->last_result = PCPRES_ERROR;
  delete_with_result(it, PCPRES_ERROR);
}

// Expects the caller to have checked the length for this opcode. The nonce is what ties an answer
// to our request; a PEER must also agree in its peer's port and address.
pcpitem* match(pcpcctx* ctx, const u8* msg, u8 opcode) {
  const u8 proto = msg[36];
  const u16 iport = get_be16(msg + 40);
  for (pcpitem* it = ctx->server->head; it; it = it->next) {
    if (it->opcode != opcode || it->protocol != proto || it->internal_port != iport) continue;
    u8 nonce[12];
    put_nonce(nonce, it->nonce);
    if (memcmp(nonce, msg + 24, 12) != 0) continue;
    if (opcode == PCP_OP_PEER && (it->peer_port != get_be16(msg + 60) || memcmp(it->peer_addr, msg + 64, 16) != 0))
      continue;
    return it;
  }
  return nullptr;
}

}  // namespace

void pcpc_handle_reply_gen(pcpcctx* ctx, const u8* msg, u32 len) {
  if (!ctx || !msg || len < PCP_HDR_LEN) return;
  const u8 opcode = msg[1] & 0x7f;
  if (opcode == PCP_OP_MAP && len < PCP_HDR_LEN + PCP_MAP_LEN) return;
  if (opcode == PCP_OP_PEER && len < PCP_HDR_LEN + PCP_PEER_LEN) return;
  // A request (R bit 0), even from the server's address and port, is no
  // answer to anything of ours.
  if (!(msg[1] & 0x80)) return;
  SpinLockBh g(&ctx->server->lock);
  const u8 result = msg[3];
  // Looked at before the version check: a server that does not speak our version may answer with
  // its own in that byte, and the answer would be dropped there.
  if (result == 1) {
    pcpc_walk_items(ctx, end_outstanding, nullptr);
    return;
  }
  if (msg[0] != PCP_VERSION) return;
  const u32 lifetime = get_be32(msg + 4), epoch = get_be32(msg + 8);
  if (opcode == PCP_OP_ANNOUNCE) {
    if (result == 0) pcpc_got_epoch(ctx, nullptr, epoch);
    return;
  }
  if (opcode != PCP_OP_MAP && opcode != PCP_OP_PEER) return;
  pcpitem* it = match(ctx, msg, opcode);
  if (!it) return;
  it->last_reply = now_secs();
  // An error answer ends here, so its epoch is not looked at.
  if (result != 0) {
    pcpc_item_complete(it, PCPRES_ERROR, result);
    return;
  }
  // Comes before the item is completed, which may free it. A lost epoch marks the other active
  // items; this one has just been answered and is left out.
  pcpc_got_epoch(ctx, it, epoch);
  int changed = 0;
  const u32 optoff = PCP_HDR_LEN + (opcode == PCP_OP_MAP ? PCP_MAP_LEN : PCP_PEER_LEN);
  u32 olen = 0;
  if (opcode == PCP_OP_MAP) {
    // Missing options read as zero, so a port set or prefix that the server no longer grants also
    // counts as a change.
    u16 size = 0, first = 0;
    u8 parity = 0;
    if (const u8* d = find_option(msg, len, optoff, PCP_OPT_PORT_SET, &olen); d && olen >= 5) {
      size = get_be16(d);
      first = get_be16(d + 2);
      parity = d[4] & 1;
    }
    if (size != it->granted_portset_size || first != it->granted_portset_first || parity != it->granted_parity)
      changed = 1;
    it->granted_portset_size = size;
    it->granted_portset_first = first;
    it->granted_parity = parity;
    u8 plen = 0;
    if (const u8* d = find_option(msg, len, optoff, PCP_OPT_PREFIXLEN, &olen); d && olen >= 1) plen = d[0];
    if (plen != it->granted_prefixlen) changed = 1;
    it->granted_prefixlen = plen;
  }
  const u8 pei = find_option(msg, len, optoff, PCP_OPT_PROXY_ERROR_IGNORED, &olen) ? 1 : 0;
  if (pei != it->proxy_error_ignored) changed = 1;
  it->proxy_error_ignored = pei;
  const u16 eport = get_be16(msg + 42);
  // Compared before the new values are stored. The storing in turn comes before pcpc_item_success,
  // whose callbacks may read them through the getters.
  if (eport != it->assigned_ext_port || memcmp(it->assigned_ext_addr, msg + 44, 16) != 0) changed = 1;
  it->assigned_ext_port = eport;
  memcpy(it->assigned_ext_addr, msg + 44, 16);
  pcpc_item_success(it, lifetime, changed);
}

// ---------------------------------------------------------------------------
// Epochs and ANNOUNCE.

namespace {

// Unlike send_fresh this leaves the renewal timer running.
void renew(pcpitem* it) {
  stop_rt(it);
  pcpc_item_execute(it, 1, 0, 0);
}

struct reaction {
  pcpitem* skip;
  bool lost, announce;
};

bool pending(const pcpitem* it) { return pcpc_reply_pending(it) != 0; }

// After a lost epoch, items marked as active at that time and those in the error check ask again.
// After a mere announcement the items in the error check do, and those whose last grant had the
// server ignore a proxy's error, unless a reply is already on its way.
void react_one(pcpitem* it, void* arg) {
  const auto* r = static_cast<const reaction*>(arg);
  if (it == r->skip || it->state == PCPITEM_DELETING || it->state == PCPITEM_FREEING) return;
  if (r->lost && (it->marked_for_renewal || it->state == PCPITEM_ERRORCHECK)) {
    it->marked_for_renewal = 0;
    renew(it);
    return;
  }
  if (!r->lost && it->state == PCPITEM_ERRORCHECK) {
    renew(it);
    return;
  }
  if (r->announce && it->proxy_error_ignored && !pending(it)) renew(it);
}

void react(pcpcctx* ctx, pcpitem* skip, bool lost, bool announce) {
  reaction r{skip, lost, announce};
  pcpc_walk_items(ctx, react_one, &r);
}

int reaction_timer_fired(void* arg1, void*, void*) {
  auto* ctx = static_cast<pcpcctx*>(arg1);
  pcpitem* skip = ctx->skip;
  ctx->skip = nullptr;
  if (dbg(dh_announce)) debugmsg(dh_announce, "pcp: reaction%s%s", ctx->epoch_lost ? " epoch lost" : "",
                                 ctx->announce ? " announce" : "");
  react(ctx, skip, ctx->epoch_lost != 0, ctx->announce != 0);
  return 0;
}

int arm_reaction(pcpcctx* ctx) {
  // A random wait of 100 to 4999 milliseconds, so that clients of a restarted server do not all
  // ask at the same moment.
  return ctimer_setup_lockedtimer(&ctx->reaction_timer, 0, 100 + random31() % 4900, 1000, reaction_timer_fired, ctx,
                                  nullptr, nullptr, &ctx->server->lock);
}

void mark_active(pcpitem* it, void* arg) {
  // Only a mark: an item that sends a request before the reaction fires loses it in
  // pcpc_item_execute and is not asked for twice.
  if (it != arg && pcpc_item_is_active(it)) it->marked_for_renewal = 1;
}

}  // namespace

// Judges whether the server kept its state: its clock must have advanced about as far as ours.
// `item` is the one whose answer brought the epoch, null for an ANNOUNCE. The lock must be held
// for the walks.
void pcpc_got_epoch(pcpcctx* ctx, pcpitem* item, u32 epoch) {
  const u32 now = now_secs();
  // Signed 32-bit deltas, compared in 64 bits (no overflow for any input).
  const s64 ds = s32(epoch - ctx->server_epoch);
  const s64 dt = s32(now - ctx->client_time);
  // Allows 2 seconds and a sixteenth of drift. From epoch 1000 at time 500, epoch 1100 at 600 is
  // valid (102 >= 94 both ways); 1200 at 600 is not (102 < 188), nor is 5 after a restart. The
  // first epoch of a context has nothing to compare with and counts as lost.
  const bool valid = ctx->epoch_known && u64(epoch) + 1 >= u64(ctx->server_epoch) && dt + 2 >= ds - ds / 16 &&
                     ds + 2 >= dt - dt / 16;
  ctx->server_epoch = epoch;
  ctx->client_time = now;
  ctx->epoch_known = 1;
  if (valid) {
    // A valid epoch in an ordinary answer is no news.
    if (item) return;
    if (ctx->proxy) {
      if (ctx->got_announce) ctx->got_announce(ctx);
      return;
    }
    ctx->announce = 1;
    // Without a timer the reaction happens at once instead of not at all.
    if (arm_reaction(ctx) < 0) react(ctx, nullptr, false, true);
    if (ctx->got_announce) ctx->got_announce(ctx);
    return;
  }
  if (dbg(dh_announce)) debugmsg(dh_announce, "pcp: epoch %u lost", epoch);
  pcpc_walk_items(ctx, mark_active, item);
  ctx->epoch_lost = 1;
  ctx->skip = item;
  if (arm_reaction(ctx) < 0) react(ctx, item, true, false);
}

void pcpc_got_announce(pcpcctx* ctx) {
  if (ctx->owner && ctx->owner->chainkind == DP_CHAIN_IPV6)
    pcp_nl_generate_announce_ipv6();
  else
    pcp_nl_generate_announce_ipv4();
}

// ---------------------------------------------------------------------------
// Items: allocation, setters, getters.

namespace {

pcpitem* alloc_item(pcpcctx* ctx, u8 protocol, const u8* iaddr, u16 iport, const u8* eaddr, u16 eport,
                    const u8* raddr, u16 rport, u32 lifetime, u32 flags, pcpitem_complete_cb complete,
                    pcpitem_deleted_cb deleted) {
  // GFP_ATOMIC does not sleep. The zeroed memory also gives the starting state, PCPITEM_ALLOCATED:
  // nothing is sent before pcpc_item_activate.
  auto* it = pcpitem_cache ? static_cast<pcpitem*>(kmem_cache_zalloc(pcpitem_cache, GFP_ATOMIC)) : nullptr;
  if (!it) return nullptr;
  // A remote address makes it a PEER, none a MAP.
  it->opcode = raddr ? PCP_OP_PEER : PCP_OP_MAP;
  it->protocol = protocol;
  if (raddr) {
    memcpy(it->peer_addr, raddr, 16);
    it->peer_port = rport;
  } else {
    // A MAP suggests its endpoint for the assignment.
    memcpy(it->wanted_ext_addr, eaddr, 16);
    it->wanted_ext_port = eport;
  }
  memcpy(it->internal_addr, iaddr, 16);
  it->internal_port = iport;
  // The suggestion stands in until a grant replaces it. For a PEER, which has no wanted port yet,
  // build_request takes its suggested port from here.
  memcpy(it->assigned_ext_addr, eaddr, 16);
  it->assigned_ext_port = eport;
  it->requested_lifetime = lifetime < PCP_LIFETIME_UNLIMITED ? lifetime : PCP_LIFETIME_UNLIMITED;
  it->flags = flags & 7;
  it->complete_cb = complete;
  it->deleted_cb = deleted;
  for (u32& w : it->nonce) w = random31();
  it->lock = &ctx->server->lock;
  // Taken here for the list, so callers must not hold the context lock. Up to this point no one
  // else can see the item.
  SpinLockBh g(it->lock);
  it->proxy = ctx->proxy;
  it->ctx = ctx;
  list_append(ctx->server, it);
  return it;
}

}  // namespace

pcpitem* pcpc_map66_alloc(pcpcctx* ctx, u8 protocol, const u8* iaddr, u16 iport, const u8* eaddr, u16 eport,
                          u32 lifetime, u32 flags, pcpitem_complete_cb complete, pcpitem_deleted_cb deleted) {
  pcpitem* it =
      alloc_item(ctx, protocol, iaddr, iport, eaddr, eport, nullptr, 0, lifetime, flags, complete, deleted);
  if (!it) dpmod_errmsg(ctx->owner, "pcpc_map44_alloc: malloc() failed");
  return it;
}

pcpitem* pcpc_map44_alloc(pcpcctx* ctx, u8 protocol, be32 iaddr, u16 iport, be32 eaddr, u16 eport, u32 lifetime,
                          u32 flags, pcpitem_complete_cb complete, pcpitem_deleted_cb deleted) {
  u8 i[16], e[16];
  map_v4(i, iaddr);
  map_v4(e, eaddr);
  return pcpc_map66_alloc(ctx, protocol, i, iport, e, eport, lifetime, flags, complete, deleted);
}

pcpitem* pcpc_peer66_alloc(pcpcctx* ctx, u8 protocol, const u8* iaddr, u16 iport, const u8* eaddr, u16 eport,
                           const u8* raddr, u16 rport, u32 lifetime, u32 flags, pcpitem_complete_cb complete,
                           pcpitem_deleted_cb deleted) {
  pcpitem* it = alloc_item(ctx, protocol, iaddr, iport, eaddr, eport, raddr, rport, lifetime, flags, complete,
                           deleted);
  if (!it) dpmod_errmsg(ctx->owner, "pcpc_peer44_alloc: malloc() failed");
  return it;
}

pcpitem* pcpc_peer44_alloc(pcpcctx* ctx, u8 protocol, be32 iaddr, u16 iport, be32 eaddr, u16 eport, be32 raddr,
                           u16 rport, u32 lifetime, u32 flags, pcpitem_complete_cb complete,
                           pcpitem_deleted_cb deleted) {
  u8 i[16], e[16], r[16];
  map_v4(i, iaddr);
  map_v4(e, eaddr);
  map_v4(r, raddr);
  return pcpc_peer66_alloc(ctx, protocol, i, iport, e, eport, r, rport, lifetime, flags, complete, deleted);
}

namespace {

// Filters keep the order in which they were added. Adding does not change filter_wanted: the owner
// sets a new version for them to be sent.
int add_filter(pcpitem* it, u16 port, const u8* addr, u8 prefixlen) {
  auto* f = static_cast<pcpfilter*>(dpenv_malloc(sizeof(pcpfilter)));
  if (!f) {
    errmsg("pcpc_map44_add_filter: malloc() failed");
    return -1;
  }
  f->next = nullptr;
  f->port = port;
  memcpy(f->addr, addr, 16);
  f->prefixlen = prefixlen;
  pcpfilter** p = &it->filters;
  while (*p) p = &(*p)->next;
  *p = f;
  return 0;
}

}  // namespace

int pcpc_map44_add_filter(pcpitem* it, u16 port, be32 addr, be32 netmask) {
  u8 a[16];
  map_v4(a, addr);
  const u32 m = be32_to_cpu(netmask);
  int bits = 0;
  while (bits < 32 && (m & (0x80000000u >> bits))) bits++;
  return add_filter(it, port, a, u8(96 + bits));
}

int pcpc_map66_add_filter(pcpitem* it, u16 port, const u8* addr, u8 prefixlen) {
  return add_filter(it, port, addr, prefixlen);
}

void pcpc_map_delete_all_filter(pcpitem* it) {
  if (!it->filters) return;
  for (pcpfilter* f = it->filters; f;) {
    pcpfilter* n = f->next;
    dpenv_free(f);
    f = n;
  }
  it->filters = nullptr;
  // The new version makes the next request tell the server to drop its filters. 0 is passed over
  // on wrap-around, as it stands for "nothing installed".
  if (++it->filter_wanted == 0) it->filter_wanted = 1;
}

void pcpc_item_set_filter_version(pcpitem* it, u32 version) { it->filter_wanted = version; }
u32 pcpc_item_get_filter_version(const pcpitem* it) { return it->filter_wanted; }

int pcpc_map_set_portrange(pcpitem* it, u16 count, u8 parity) {
  if (it->opcode != PCP_OP_MAP) {
    errmsg("pcpc_map_set_portrange: %s is no mapping", pcpitem2desc(it));
    return -4;
  }
  const u8 p = it->protocol;
  // The protocols with ports: TCP, UDP, DCCP, SCTP and UDP-Lite.
  if (p != 6 && p != 17 && p != 33 && p != 132 && p != 136) {
    errmsg("pcpc_map_set_portrange: protocol %s has no ports", proto_name(p));
    return -3;
  }
  const u32 n = count ? count : 1;
  // The last port of the range must exist: 65000 with 536 ports ends at 65535 and passes, with 537
  // it is refused. The item is unchanged on any error.
  if (u32(it->internal_port) + n - 1 > 65535) {
    errmsg("pcpc_map_set_portrange: iendport %lu > 65535 ?", static_cast<unsigned long>(it->internal_port + n - 1));
    return -4;
  }
  if (it->wanted_ext_port && u32(it->wanted_ext_port) + n - 1 > 65535) {
    errmsg("pcpc_map_set_portrange: eendport %lu > 65535 ?",
           static_cast<unsigned long>(it->wanted_ext_port + n - 1));
    return -5;
  }
  it->req_portcount = count == 1 ? 0 : count;
  it->req_parity = parity ? 1 : 0;
  return 0;
}

int pcpc_map_set_internal_prefixlen(pcpitem* it, int length) {
  if (it->opcode != PCP_OP_MAP) {
    errmsg("pcpc_map_set_internal_prefixlen: %s is no mapping", pcpitem2desc(it));
    return -2;
  }
  if (it->protocol != 0) {
    errmsg("pcpc_map_set_internal_prefixlen: %s protocol is not 0", pcpitem2desc(it));
    return -2;
  }
  if (it->internal_port || it->assigned_ext_port) {
    errmsg("pcpc_map_set_internal_prefixlen: %s iport/eport is not 0", pcpitem2desc(it));
    return -2;
  }
  int stored = length;
  bool ok;
  const bool v4 = is_mapped(it->internal_addr);
  if (v4) {
    // An IPv4 length of 1 to 31 is moved behind the mapped prefix: 24 becomes 120. Lengths from 33
    // are stored as given. 32 and 128, a single host, are refused, being no network.
    if (length >= 1 && length <= 31) stored = 96 + length;
    ok = (length >= 1 && length <= 31) || (length >= 33 && length <= 127);
  } else {
    ok = length >= 1 && length <= 64;
  }
  if (!ok) {
    errmsg("pcpc_map_set_internal_prefixlen: illegal prefixlen %d for family %s", stored, v4 ? "inet" : "inet6");
    return -1;
  }
  it->req_prefixlen = u8(stored);
  return 0;
}

void pcpc_item_set_nonce(pcpitem* it, const u8* nonce) {
  for (int i = 0; i < 3; i++) it->nonce[i] = get_be32(nonce + 4 * i);
}

int pcpc_item_set_desc(pcpitem* it, const char* text, u16 length) {
  if (!text || !*text) {
    dpenv_free(it->desc);
    it->desc = nullptr;
    it->desclen = 0;
    return 0;
  }
  // A length of 0 means up to the terminator; the limit 0xffff keeps the result within desclen.
  const size_t n = length ? strnlen(text, length) : strnlen(text, 0xffff);
  if (it->desc && it->desclen == n && memcmp(it->desc, text, n) == 0) return 0;
  auto* d = static_cast<char*>(dpenv_malloc(n + 1));
  if (!d) {
    errmsg("malloc(%zu) failed", n + 1);
    return -1;
  }
  // The copy is complete before the old text is freed, so a failed allocation leaves the old
  // description in place.
  memcpy(d, text, n);
  d[n] = 0;
  dpenv_free(it->desc);
  it->desc = d;
  it->desclen = u16(n);
  return 0;
}

void pcpc_item_set_clientaddr_v4(pcpitem* it, be32 addr) {
  map_v4(it->clientaddr, addr);
  it->clientaddr_present = 1;
}
void pcpc_item_set_clientaddr_v6(pcpitem* it, const u8* addr) {
  memcpy(it->clientaddr, addr, 16);
  it->clientaddr_present = 1;
}
void pcpc_item_set_wanted_external_v4(pcpitem* it, be32 addr, u16 port) {
  map_v4(it->wanted_ext_addr, addr);
  it->wanted_ext_port = port;
}
void pcpc_item_set_wanted_external_v6(pcpitem* it, const u8* addr, u16 port) {
  memcpy(it->wanted_ext_addr, addr, 16);
  it->wanted_ext_port = port;
}
void pcpc_item_set_internal_v4(pcpitem* it, be32 addr, u16 port) {
  map_v4(it->internal_addr, addr);
  it->internal_port = port;
}
void pcpc_item_set_userdata(pcpitem* it, uintptr_t word) { it->userdata = word; }
uintptr_t pcpc_item_get_userdata(const pcpitem* it) { return it->userdata; }

// The values are filled in whatever the state; the return value tells whether they hold. It is 0
// for PCPITEM_ACTIVE alone, so also -1 while a renewal is on its way.
int pcpc_item_get_info_kernel(const pcpitem* it, u8* code, u32* lifetime, u8* addr, u16* port) {
  if (code) *code = it->last_result_code;
  if (lifetime) *lifetime = it->granted_lifetime;
  if (addr) memcpy(addr, it->assigned_ext_addr, 16);
  if (port) *port = it->assigned_ext_port;
  return it->state == PCPITEM_ACTIVE ? 0 : -1;
}

int pcpc_item_get_portset_kernel(const pcpitem* it, u16* size, u16* first, u8* parity) {
  if (it->opcode != PCP_OP_MAP) return -1;
  if (size) *size = it->granted_portset_size;
  if (first) *first = it->granted_portset_first;
  if (parity) *parity = it->granted_parity;
  return 0;
}

int pcpc_item_get_external_v4(const pcpitem* it, be32* addr, u16* port) {
  if (addr) memcpy(addr, it->assigned_ext_addr + 12, 4);
  if (port) *port = it->assigned_ext_port;
  return it->state == PCPITEM_ACTIVE ? 0 : -1;
}

int pcpc_item_get_external_v6(const pcpitem* it, u8* addr, u16* port) {
  if (addr) memcpy(addr, it->assigned_ext_addr, 16);
  if (port) *port = it->assigned_ext_port;
  return it->state == PCPITEM_ACTIVE ? 0 : -1;
}

int pcpc_reply_pending(const pcpitem* it) {
  return it->state == PCPITEM_ACTIVATING || it->state == PCPITEM_RENEWING || it->state == PCPITEM_ERRORCHECK;
}

int pcpc_item_is_active(const pcpitem* it) { return it->state == PCPITEM_ACTIVE || it->state == PCPITEM_RENEWING; }

// True also while a reply is pending; otherwise ten seconds must have passed since the last grant.
int pcpc_renew_ok(const pcpitem* it) {
  return pcpc_reply_pending(it) || s32(now_secs() - it->renewal_base) >= 10 ? 1 : 0;
}

int pcpc_item_get_time_left(const pcpitem* it, u32* seconds) {
  if (!pcpc_item_is_active(it)) return -1;
  // Counts to the item's timer, which for our own items is mostly the next renewal and not the end
  // of the grant. A timer overdue gives 0.
  const s32 left = s32(it->timer_end - now_secs());
  if (seconds) *seconds = left > 0 ? u32(left) : 0;
  return 0;
}

// ---------------------------------------------------------------------------
// Actions.

int pcpc_item_activate(pcpitem* it) {
  // Starts the requested lifetime over, even where no request follows.
  it->activation_time = now_secs();
  switch (it->state) {
    case PCPITEM_ALLOCATED:
    case PCPITEM_ERRORCHECK:
    case PCPITEM_DEACTIVATING:
      reactivate(it);
      return 0;
    case PCPITEM_ACTIVATING:
      return 0;
    case PCPITEM_ACTIVE:
    case PCPITEM_RENEWING:
      // A running item asks again only for filters that have not been sent yet.
      if (it->filter_wanted != it->filter_sent) reactivate(it);
      return 0;
    default:
      bugmsg("pcpc_item_activate: %s: in status %s", pcpitem2desc(it), pcpitemstate2str(it->state));
  }
}

// Outside proxy mode refuses with -1 within four seconds of the activation. A lifetime of 0 keeps
// the requested one and its start; another value replaces both. The renewal timer is left as it
// is.
int pcpc_item_renew(pcpitem* it, u32 lifetime) {
  const u32 now = now_secs();
  if (!it->proxy && s32(now - it->activation_time) < 4) return -1;
  if (lifetime) {
    it->requested_lifetime = lifetime < PCP_LIFETIME_UNLIMITED ? lifetime : PCP_LIFETIME_UNLIMITED;
    it->activation_time = now;
  }
  stop_rt(it);
  return pcpc_item_execute(it, 1, lifetime, 0);
}

void pcpc_item_delete(pcpitem* it) {
  switch (it->state) {
    case PCPITEM_ALLOCATED:
      // The server was never asked, so there is nothing to take back. A proxied item falls through
      // and sends its delete all the same.
      if (!it->proxy) {
        delete_without_request(it);
        return;
      }
      [[fallthrough]];
    case PCPITEM_ACTIVATING:
    case PCPITEM_ACTIVE:
    case PCPITEM_RENEWING:
      send_fresh(it, 0);
      return;
    // The last answer was a failure, so no grant is in force and no delete is sent.
    case PCPITEM_ERRORCHECK:
      delete_without_request(it);
      return;
    case PCPITEM_DEACTIVATING:
      return;
    case PCPITEM_DELETING:
      errmsg("pcpc_item_delete: %s: called in deleted callback", pcpitem2desc(it));
      return;
    default:
      bugmsg("pcpc_item_delete: %s: in status %s", pcpitem2desc(it), pcpitemstate2str(it->state));
  }
}

// ---------------------------------------------------------------------------
// Texts.

const char* pcpaddr2str(const u8* addr) {
  char* b = ring_next();
  if (is_mapped(addr)) {
    be32 a;
    memcpy(&a, addr + 12, 4);
    snprintf(b, kRingLen, "[%s]", ipaddr2str(a));
  } else {
    snprintf(b, kRingLen, "[%s]", ip6addr2str(addr));
  }
  return b;
}

// Indexed by the result code of the reply. Known codes give constant texts; others are written
// into the ring and last only as long as its slots.
const char* pcpresult_code2str(u32 code) {
  static const char* const names[] = {"success",
                                      "unsupported version",
                                      "not authorized",
                                      "malformed request",
                                      "unsupported opcode",
                                      "unsupported option",
                                      "malformed option",
                                      "network failure",
                                      "no resources",
                                      "unsupported protocol",
                                      "user ex quota",
                                      "cannot provide external",
                                      "address mismatch",
                                      "excessive remote peers"};
  if (code < sizeof names / sizeof names[0]) return names[code];
  char* b = ring_next();
  snprintf(b, kRingLen, "result_code %u", code);
  return b;
}

const char* pcpresult2str(u32 result) {
  static const char* const names[] = {"ok",    "no answer, timeout", "lifetime exceeded", "retransmit exceeded",
                                      "error", "resource_problem",   "shutdown"};
  return result < sizeof names / sizeof names[0] ? names[result] : "unknown error";
}

// The order must follow the values of the states, as in pcpresult2str for the results.
const char* pcpitemstate2str(u32 state) {
  static const char* const names[] = {"allocated",  "activating",   "active",   "renewing",
                                      "errorcheck", "deactivating", "deleting", "freeing"};
  return state < sizeof names / sizeof names[0] ? names[state] : "undefined";
}

namespace {
struct item_type {
  const char* name;
  u32 prio;
};
// Indexed by the item type, so the order of the entries is fixed; a type beyond the table reads as
// "UNKNOWN" with priority 0.
constexpr item_type kTypes[] = {{"PCP", 5},    {"UPNP", 2}, {"IGDPROBE", 0}, {"FORW", 4},  {"SELF", 6},
                                {"HTTPS", 6},  {"VOIP", 6}, {"TR069", 6},    {"MIRT", 6},  {"VPN", 6},
                                {"PROXY", 3},  {"LOCAL", 1}, {"PROXY-LETSENCRYPT", 7}, {"LETSENCRYPT", 8}};
constexpr u32 kNTypes = sizeof kTypes / sizeof kTypes[0];
}  // namespace

const char* pcpitemtype2str(u32 type) { return type < kNTypes ? kTypes[type].name : "UNKNOWN"; }
u32 pcpitemtype2prio(u32 type) { return type < kNTypes ? kTypes[type].prio : 0; }

const char* pcpitem2desc(const pcpitem* it) {
  // One buffer per thread: the next call in the same thread overwrites the text, so a message can
  // describe only one item.
  static thread_local char buf[128];
  if (it->opcode == PCP_OP_PEER) {
    snprintf(buf, sizeof buf, "PEER %s %s:%hu -> %s:%hu (%s) %p", proto_name(it->protocol),
             pcpaddr2str(it->internal_addr), it->internal_port, pcpaddr2str(it->peer_addr), it->peer_port,
             pcpitemstate2str(it->state), static_cast<const void*>(it));
  } else {
    snprintf(buf, sizeof buf, "MAP %s %s:%hu %hu (%s) %p", proto_name(it->protocol), pcpaddr2str(it->internal_addr),
             it->internal_port, it->req_portcount, pcpitemstate2str(it->state), static_cast<const void*>(it));
  }
  return buf;
}

void pcpc_procfs_show_ctx(kmod_printfunc print, void* file, pcpcctx* ctx) {
  u8 caddr[16];
  client_addr_get(ctx, caddr);
  print(file, "Family      : %s\n", ctx->family == 2 ? "inet" : "inet6");
  print(file, "MaxLifetime : %ld\n", long(ctx->max_lifetime));
  print(file, "Client      : %s:%hu\n", pcpaddr2str(caddr), ctx->client_port);
  print(file, "Server      : %s\n", pcpaddr2str(ctx->server->addr));
  print(file, "Proxymode   : %s\n", ctx->proxy ? "yes" : "no");
}

void pcpc_item_show(kmod_printfunc print, void* file, pcpitem* it) {
  typedef unsigned long ul;
  const u32 now = now_secs();
  const bool peer = it->opcode == PCP_OP_PEER;
  print(file, "%s %s %s", peer ? "PEER" : "MAP ", proto_name(it->protocol), pcpaddr2str(it->internal_addr));
  if (it->req_prefixlen)
    print(file, "/%d", int(it->granted_prefixlen));
  else
    print(file, ":%hu", it->internal_port);
  if (peer) {
    print(file, " %s", pcpaddr2str(it->peer_addr));
    print(file, ":%hu", it->peer_port);
  }
  print(file, " => %s:%hu", pcpaddr2str(it->assigned_ext_addr), it->assigned_ext_port);
  print(file, ", lifetime %lu secs", ul(it->granted_lifetime));
  if (ctimer_pending_internal(&it->timer)) {
    // Signed, so that an overdue timer shows 0 and not a huge number.
    const s32 left = s32(it->timer_end - now);
    print(file, ", %s in %lu secs\n", it->proxy ? "expire" : "renew", ul(left > 0 ? left : 0));
  } else {
    print(file, ", %s off\n", it->proxy ? "expire" : "renew");
  }
  print(file, "    wanted %s:%hu\n", pcpaddr2str(it->wanted_ext_addr), it->wanted_ext_port);
  print(file, "    uniqid %lu", 0ul);
  print(file, ", cfgflags");
  if (it->flags & PCPITEM_F_PREFER_FAILURE) print(file, " prefer_failure");
  if (it->flags & PCPITEM_F_ONLY_LOCAL) print(file, " only_local");
  if (it->flags & PCPITEM_F_IGNORE_PROXY_ERRORS) print(file, " ignore_proxy_errors");
  if (it->proxy_error_ignored) print(file, ", stflags PROXY_ERROR_IGNORED");
  print(file, "\n");
  print(file, "   ");
  if (it->desc) print(file, " desc \"%s\"", it->desc);
  print(file, "\n");
  print(file, "    nonce %08lx%08lx%08lx %s\n", ul(it->nonce[0]), ul(it->nonce[1]), ul(it->nonce[2]),
        pcpitemstate2str(it->state));
  for (const pcpfilter* f = it->filters; f; f = f->next)
    print(file, "    <= %s/%hu port %hu\n", pcpaddr2str(f->addr), u16(f->prefixlen), f->port);
  print(file, "    filter version: wanted %lu sent %lu installed %lu\n", ul(it->filter_wanted), ul(it->filter_sent),
        ul(it->filter_installed));
  if (it->req_portcount || it->granted_portset_size)
    print(file, "    port set: wanted %u%s got %u%s (%u)\n", unsigned(it->req_portcount), it->req_parity ? "p" : "",
          unsigned(it->granted_portset_size), it->granted_parity ? "p" : "", unsigned(it->granted_portset_first));
  if (it->clientaddr_present) print(file, "    caddr %s\n", pcpaddr2str(it->clientaddr));
  print(file, "    result_code %u: %s\n", unsigned(it->last_result_code), pcpresult_code2str(it->last_result_code));
  print(file, "    wanted_lifetime %lu lifetime %lu\n", ul(it->requested_lifetime), ul(it->granted_lifetime));
  if (it->ec.cfg) {
    print(file, "    error check %lu,", ul(it->ec.retries));
    ctransmit_runtime_output_infotext(&it->ec, print, file);
    print(file, "\n");
  }
  if (it->rt.cfg) {
    print(file, "    retrans %lu,", ul(it->rt.retries));
    ctransmit_runtime_output_infotext(&it->rt, print, file);
    print(file, "\n");
  }
  print(file, "    age %lu lasttime %lu endtime %lu nsent %lu\n", ul(u32(now - it->activation_time)),
        ul(it->last_request), ul(it->timer_end), ul(it->nsent));
  print(file, "    last actions: req %lu%s reply %lu (secs ago)\n", ul(u32(now - it->last_request)),
        it->last_send_failed ? " (error)" : "", ul(u32(now - it->last_reply)));
}

void pcpc_procfs_show_item(kmod_printfunc print, void* file, pcpitem* it) { pcpc_item_show(print, file, it); }

// ---------------------------------------------------------------------------

pcpcctx* dp_pcp44_test_set_client(datapipe* dp, pcpcctx* ctx) {
  // Swaps the pointer under pcp_lock and destroys neither context: the old one goes back to the
  // caller, who can put it in again. Null also when the pipe has no NAT state.
  ipmasq_state* st = ipmasq_state_of(dp);
  if (!st) return nullptr;
  SpinLockBh g(&st->pcp_lock);
  pcpcctx* old = st->pcpc;
  st->pcpc = ctx;
  return old;
}

// Must run before the first item is allocated; -12 is -ENOMEM.
int libpcp_internal_init() {
  pcpitem_cache = kmem_cache_create("pcpitem", sizeof(pcpitem), 0, 0, nullptr);
  if (!pcpitem_cache) {
    errmsg("libpcp_internal_init: kmem_cache_create() failed");
    return -12;
  }
  return 0;
}

void libpcp_internal_exit() {
  // All items must have been freed by now. Clearing the pointer makes later allocations return
  // null.
  if (pcpitem_cache) kmem_cache_destroy(pcpitem_cache);
  pcpitem_cache = nullptr;
}
