// The IPv6 stateful firewall "ip6_ct" as a datapipe module: descriptor,
// class and caches, attach, flush and detach, the owner operations and the
// table's /proc views.
#include "ipv6/ip6_ct.h"

#include <cstring>

#include "datapipe/dpflow.h"
#include "datapipe/dphelper.h"
#include "datapipe/dpprint_locked.h"
#include "ipv6/ip6_ct_paths.h"
#include "ipv6/ipv6_ops.h"
#include "ipv6/pcp66.h"
#include "platform/rcu.h"
#include "rules/ipproto.h"
#include "support/ctimer.h"

namespace {

// Ends with a null entry because the create and destroy helpers get no count. Init and exit share
// the list, so a cache added here is also released.
dpenv_cache* const class_caches[] = {&ip6_ct_cache_intern, &ip6_ct_cache_extern, &ip6_ct_cache_addrinfo,
                                     &ip6_ct_cache_appldata, &ip6_ct_cache_pcp66, &ip6_ct_cache_espin, nullptr};

// Seconds, indexed like kTimeoutLines below and the array given to dp_set_ip6_ct_timeouts(), so a
// new entry has to go to the same place in both tables. Index 4, for example, is UDP with 300
// seconds, and 172800 for SSH is two days.
constexpr u32 kDefaultTimeouts[IP6CT_TIMEOUTS] = {5, 900, 120, 3, 300, 5, 10, 1, 3, 10, 15, 300, 172800, 7200};
constexpr const char* kTimeoutLines[IP6CT_TIMEOUTS] = {
    "TCP Syn    : %lus\n", "TCP        : %lus\n", "TCP Fin    : %lus\n", "TCP Rst    : %lus\n", "UDP        : %lus\n",
    "UDP Early  : %lus\n", "UDP DNS    : %lus\n", "UDP NTP IN : %lus\n", "UDP NTP OUT: %lus\n", "ICMP       : %lus\n",
    "ICMP error : %lus\n", "ANY        : %lus\n", "SSH        : %lus\n", "ESP        : %lus\n"};

// A failed init gets no exit: what it made goes again here.
int ip6_ct_class_init() {
  const int rc = dpenv_create_caches(class_caches);
  if (rc < 0) {
    dpenv_destroy_caches(class_caches);
    return rc;
  }
  ip6_ct_apps_link();
  return rc;
}
void ip6_ct_class_exit() {
  // Undoes the init in reverse: the list of applications is unlinked before the caches go.
  ip6_ct_allapps = nullptr;
  dpenv_destroy_caches(class_caches);
}

inline ip6_ct_ctx* ctx_of(dpmod* mod) { return static_cast<ip6_ct_ctx*>(mod->ctx); }
// The acquire load pairs with the release store in attach, so a caller that sees the pointer also
// sees the context filled in. Null means that the firewall is not attached to this pipe, and the
// owner operations below have to check for it.
inline ip6_ct_ctx* ctx_of(datapipe* dp) { return dp ? __atomic_load_n(&dp->ip6_ct, __ATOMIC_ACQUIRE) : nullptr; }
inline const char* dpname(datapipe* dp) { return dp && dp->name ? dp->name : "datapipe"; }

// Handlers of the PCP proxy.
void ip6_ct_ipaddrs_changed(dpmod* mod) { pcp66_ipaddrs_changed(mod); }
void ip6_ct_prefix_changed(dpmod* mod) { pcp66_prefix_changed(mod); }
void ip6_ct_ready_to_send(dpmod* mod) { pcp66_ready_to_send(mod); }
void ip6_ct_disconnected(dpmod* mod) {
  static const u8 none[16] = {};
  // An all-zero address takes the PCP server away when the IPv6 connection is lost.
  dp_pcp66_set_pcpserver(mod->dp, none);
}

// Views ---------------------------------------------------------------------

void show_timeouts(void* arg, cprocfs_print_fn print, void* pctx) {
  // Read without the module lock; each value is loaded atomically because dp_set_ip6_ct_timeouts()
  // may store it at the same time.
  ip6_ct_ctx* ctx = ctx_of(static_cast<dpmod*>(arg));
  for (u32 i = 0; i < IP6CT_TIMEOUTS; i++)
    print(pctx, kTimeoutLines[i], static_cast<unsigned long>(__atomic_load_n(&ctx->timeouts[i], __ATOMIC_RELAXED)));
}


// Prints one connection; the caller holds the module lock, which keeps the entry and its timer in
// place meanwhile.
void show_extern_nolock(const ct_extern* e, cprocfs_print_fn print, void* pctx) {
  char ra[DP_ADDRSTR_LEN];
  print(pctx, "   [%s]:%hu use %hu, flags 0x%lx, state %c", ip6addr2str_buf(e->remote_addr, ra), e->remote_port,
        u16(atomic_read(&e->use)), static_cast<unsigned long>(e->flags), e->state);
  // The timer helpers take a pointer that is not const, though nothing is changed here.
  auto* te = const_cast<ctimer**>(&e->timer);
  if (!e->timer) {
    print(pctx, ", expire off");
  } else if (ctimer_pending_internal(te)) {
    // The difference is signed so that an end already passed becomes negative and prints as 0: end
    // 100 at time 103 gives -3, not a huge unsigned number.
    const s32 left = ctimer_endsecs_internal(te, CTIMER_KIND_LOCKED) - s32(ctimer_elapsedsecs());
    print(pctx, ", expire in %lu secs", static_cast<unsigned long>(left > 0 ? left : 0));
  } else {
    print(pctx, ", expire now");
  }
  if (e->flow)
    datapipe_flow_show(e->flow, print, pctx);
  else
    print(pctx, ", no flow");
  if (e->appldata && e->appldata->app) print(pctx, ", APP: %s", e->appldata->app->name);
  print(pctx, "\n");
}

void show_mappings(void* arg, cprocfs_print_fn print, void* pctx) {
  auto* mod = static_cast<dpmod*>(arg);
  ip6_ct_ctx* ctx = ctx_of(mod);
  // The lambda runs with mod->lock held. Its print and pctx hide the outer ones on purpose: the
  // output has to go through those the helper supplies.
  ipmasq_print_locked(&mod->lock, print, pctx, [&](cprocfs_print_fn print, void* pctx) {
    char ia[DP_ADDRSTR_LEN];
    // The loop variable is a copy of the chain head, so stepping through it leaves the table as it
    // is.
    for (ct_intern* ci : ctx->intern_hash)
      for (; ci; ci = ci->hash_next) {
        print(pctx, "%s [%s]:%hu  flags 0x%lx, state %c", ipproto2str(ci->protocol), ip6addr2str_buf(ci->address, ia),
              ci->port, static_cast<unsigned long>(ci->flags), ci->state);
        if (ci->pcp_item) print(pctx, " '%s'", "");
        if (const int n = atomic_read(&ci->extern_count)) print(pctx, ", %d entries", n);
        if (ci->pcp_peers) print(pctx, ", %d pcp peers", int(ci->pcp_peers));
        // The index counts from 0 and is shown from 1: the first of two members prints as 1/2.
        if (ci->portset_size >= 2)
          print(pctx, ", portset member %hu/%hu", u16(ci->portset_index + 1), ci->portset_size);
        print(pctx, "\n");
        for (const ct_extern* e = ci->lru_head; e; e = e->lru_next) show_extern_nolock(e, print, pctx);
      }
  });
}

void show_addresses(void* arg, cprocfs_print_fn print, void* pctx) {
  auto* mod = static_cast<dpmod*>(arg);
  ip6_ct_ctx* ctx = ctx_of(mod);
  ipmasq_print_locked(&mod->lock, print, pctx, [&](cprocfs_print_fn print, void* pctx) {
    char a[DP_ADDRSTR_LEN];
    for (size_t h = 0; h < IP6CT_ADDRINFO_HASH; h++) {
      if (!ctx->addrinfo_hash[h]) continue;
      print(pctx, "Hash %zd:\n", static_cast<ssize_t>(h));
      for (const ip6_ct_addrinfo* ai = ctx->addrinfo_hash[h]; ai; ai = ai->next)
        print(pctx, "   %s ref %d%s\n", ip6addr2str_buf(ai->addr, a), atomic_read(&ai->use),
              ai->incoming ? " incoming" : "");
    }
  });
}

// Releases every connection of one chain's endpoints: a connection a packet
// path still holds goes when that path puts it. Lock held.
void flush_chain_nolock(ct_intern** head) {
  for (ct_intern* ci = *head; ci;) {
    // Read before the connections go, since the last put below may free this endpoint along with
    // its link.
    ct_intern* next_ci = ci->hash_next;
    for (ct_extern* e = ci->lru_head; e;) {
      ct_extern* next = e->lru_next;
      ct_extern_delete_nolock(e);
      // Our own reference keeps the connection valid while its expiry is cancelled; the put that
      // follows gives it back.
      atomic_inc(&e->use);
      ct_extern_unset_expire_nolock(e);
      ct_extern_put_nolock(e);  // may free the endpoint with its last connection
      e = next;
    }
    ci = next_ci;
  }
}

void ip6_ct_flush(dpmod* mod) {
  ip6_ct_ctx* ctx = ctx_of(mod);
  // Null before attach has set it and again after detach, when there is nothing to flush.
  if (!ctx->instance) return;
  pcp66_flush(mod);
  for (ct_intern*& head : ctx->intern_hash) {
    // The lock is taken per chain and released in between, so packet paths are not held up for the
    // whole table. A connection made meanwhile in a chain already done therefore survives the
    // flush.
    SpinLockBh g(&mod->lock);
    flush_chain_nolock(&head);
  }
  ip6_ct_fwd_flush(mod);
}

int ip6_ct_attach(dpmod* mod) {
  ip6_ct_ctx* ctx = ctx_of(mod);
  memcpy(ctx->timeouts, kDefaultTimeouts, sizeof ctx->timeouts);
  // From here on flush and detach do their work; both return at once while this is null.
  ctx->instance = mod;
  spin_lock_init(&ctx->pcp_lock);
  // Where both locks are held, the PCP lock (1) comes before the module lock (2).
  spin_lock_set_order(&ctx->pcp_lock, {IP6CT_LOCK_DOMAIN, 1});
  spin_lock_set_order(&mod->lock, {IP6CT_LOCK_DOMAIN, 2});
  atomic_set(&ctx->intern_count, 0);
  atomic_set(&ctx->extern_count, 0);
  // Done before the context is published, so a failure here leaves the pipe without a visible
  // firewall.
  int rc = pcp66_upstream_init(ctx);
  if (rc < 0) return rc;
  // Published once timeouts, locks and counters are set, because other threads may use the context
  // as soon as they can load this pointer.
  __atomic_store_n(&mod->dp->ip6_ct, ctx, __ATOMIC_RELEASE);
  // From here rc chains the steps: the first failure skips all later registrations and is what
  // attach returns.
  if (rc == 0) rc = dpmod_register_notifier(mod, DP_IPV6_ADDR_CHANGED, ip6_ct_ipaddrs_changed);
  if (rc == 0) rc = dpmod_register_notifier(mod, DP_IPV6_PREFIX_CHANGED, ip6_ct_prefix_changed);
  if (rc == 0) rc = dpmod_register_notifier(mod, DP_IPV6_READY_TO_SEND, ip6_ct_ready_to_send);
  if (rc == 0) rc = dpmod_register_notifier(mod, DP_IPV6_DISCONNECTED, ip6_ct_disconnected);
  static const struct {
    const char* name;
    cprocfs_show_fn show;
  } files[] = {{"timeouts", show_timeouts},  {"forwards", ip6_ct_show_forwards},   {"mappings", show_mappings},
               {"addresses", show_addresses}, {"pcpinfo", pcp66_show_pcpinfo},
               {"pcpitems", pcp66_show_pcpitems}, {"pcpserver", pcp66_show_pcpserver}, {"pcp66", pcp66_show_records},
               {"pcpmapcnt", pcp66_show_mapcnt}, {"pcppeercnt", pcp66_show_peercnt}, {"openports", pcp66_show_openports},
               {"espin", ip6_ct_show_espin}};
  for (const auto& f : files)
    if (rc == 0) rc = dpmod_register_procfs(mod, f.name, f.show);
  return rc;
}

void ip6_ct_detach(dpmod* mod) {
  ip6_ct_ctx* ctx = ctx_of(mod);
  if (!ctx->instance) return;
  // The records go untold: the netlink family may be gone.
  pcp66_release_all(mod);
  // Comes after the records are released and before the connections are flushed.
  pcp66_upstream_exit(ctx);
  ip6_ct_flush(mod);
  // Endpoints left in state '0' (their first connection failed and no PCP
  // item took them) go with the instance.
  for (ct_intern*& head : ctx->intern_hash) {
    SpinLockBh g(&mod->lock);
    for (ct_intern* ci = head; ci;) {
      // Saved first, as the attempt to delete may free ci.
      ct_intern* next = ci->hash_next;
      if (ci->state == '0' && !atomic_read(&ci->extern_count) && !ci->pcp_item && !ci->portset_size) {
        // The flush above works through connections, so an endpoint that has none is not touched
        // by it. Such an endpoint is moved from '0' to 'I' here and then offered for deletion.
        ci->state = 'I';
        ct_intern_try_delete_nolock(ci);
      }
      ci = next;
    }
  }
  ip6_ct_fwd_detach(mod);
  // Order matters from here: the pointer is cleared so that no new user finds the context,
  // synchronize_net() waits for packet paths already running, and only then is the index freed.
  __atomic_store_n(&mod->dp->ip6_ct, nullptr, __ATOMIC_RELEASE);
  synchronize_net();
  {
    SpinLockBh g(&mod->lock);
    ip6_ct_index_free_nolock(mod->dp);
  }
  ctx->instance = nullptr;
}

dp_module_struct ip6_ct_module = {
    .name = "ip6_ct",
    .ctxsize = sizeof(ip6_ct_ctx),
    .flags = DP_MODFLAG_IPV6,
    .modclass = &ip6_ct_modclass,
    .attach = ip6_ct_attach,
    .detach = ip6_ct_detach,
    .flush = ip6_ct_flush,
    .snd_packet = ip6_ct_snd_packet,
    .snd_frag = ip6_ct_snd_frag,
    .snd_fragquery = ip6_ct_snd_fragquery,
    .rcv_packet = ip6_ct_rcv_packet,
    .rcv_frag = ip6_ct_rcv_frag,
    .rcv_fragquery = ip6_ct_rcv_fragquery,
    .next = nullptr,
};

}  // namespace

dpenv_cache ip6_ct_cache_pcp66 = {"pcp66", sizeof(pcp66), nullptr};
// Init and exit belong to the class and handle the shared caches; what belongs to one pipe is set
// up in attach.
dp_modclass ip6_ct_modclass = {ip6_ct_class_init, ip6_ct_class_exit, {}};
dp_module_struct* ip6_ct_module_desc = &ip6_ct_module;

// Owner operations --------------------------------------------------------------

int dp_ip6_ct_set_src_address_report_cb(datapipe* dp, dp_ip6_src_report_cb fn, void* arg) {
  ip6_ct_ctx* ctx = ctx_of(dp);
  if (!ctx) {
    dpenv_errmsg("dp_ip6_ct_set_src_address_report_cb: %s: module ip6_ct not attached", dpname(dp));
    return -1;
  }
  // The function and its argument change together under the lock that the report holds while
  // calling, so a call does not mix an old function with a new argument. A null function turns the
  // report off.
  SpinLockBh g(&ctx->instance->lock);
  ctx->src_report_fn = fn;
  ctx->src_report_arg = arg;
  return 0;
}

int dpmod_ip6_ct_extern_out_exists(dpmod* mod, u8 protocol, const u8* iaddr, u16 iport, const u8* raddr,
                                   u16 rport) {
  // mod may belong to another module of the pipe, as when ip6_addrflt asks about a fragment; the
  // firewall's own instance is found through the pipe.
  ip6_ct_ctx* ctx = mod ? ctx_of(mod->dp) : nullptr;
  if (!ctx) {
    dpenv_errmsg("%s: %s: module ip6_ct not attached", dpname(mod ? mod->dp : nullptr), __func__);
    return 0;
  }
  ct_extern* e = ct_extern_out_get(ctx->instance, protocol, iaddr, iport, raddr, rport, 0, nullptr);
  if (!e) return 0;
  // The lookup returned a reference, which is given back at once because the caller wants just a
  // yes or no.
  ct_extern_put(e);
  return 1;
}

ct_extern* connquery_rcv_low_v6(dpmod* mod, u8 protocol, const u8* raddr, u16 rport, const u8* iaddr, u16 iport) {
  ip6_ct_ctx* ctx = mod ? ctx_of(mod->dp) : nullptr;
  if (!ctx) return nullptr;
  // Unlike the query above, the connection is handed on without a put, so its reference passes to
  // the caller.
  return ct_extern_in_get(ctx->instance, protocol, raddr, rport, iaddr, iport, nullptr);
}

int dp_set_ip6_ct_timeouts(datapipe* dp, const u32* secs) {
  ip6_ct_ctx* ctx = ctx_of(dp);
  if (!ctx) {
    dpenv_errmsg("dp_set_ip6_ct_timeouts: %s: module ip6_ct not attached", dpname(dp));
    return -1;
  }
  // secs must hold IP6CT_TIMEOUTS entries. Zero keeps the present value: an array with 60 at index
  // 4 and zeros elsewhere changes UDP alone. A timeout of 0 can therefore not be set.
  for (u32 i = 0; i < IP6CT_TIMEOUTS; i++)
    if (secs[i]) __atomic_store_n(&ctx->timeouts[i], secs[i], __ATOMIC_RELAXED);
  return 0;
}

void dp_ip6_ct_trigger_src_address_report(datapipe* dp) {
  ip6_ct_ctx* ctx = ctx_of(dp);
  if (!ctx || !ctx->src_report_fn) return;
  // The callback runs under the module lock with bottom halves off, so it must not sleep or call
  // back into operations that take this lock, such as setting the callback.
  SpinLockBh g(&ctx->instance->lock);
  for (ip6_ct_addrinfo* head : ctx->addrinfo_hash) {
    for (ip6_ct_addrinfo* a = head; a; a = a->next)
      ctx->src_report_fn(a->addr, u32(atomic_read(&a->use)), u8(a->incoming), ctx->src_report_arg);
    // A null address closes each bucket, empty ones included, so the receiver gets
    // IP6CT_ADDRINFO_HASH of these markers per report.
    ctx->src_report_fn(nullptr, 0, 0, ctx->src_report_arg);
  }
}

int dp_ip6_ct_active_entries(datapipe* dp) {
  ip6_ct_ctx* ctx = ctx_of(dp);
  if (!ctx) return 0;
  // Taken once, so that all connections are judged against the same moment.
  const u32 now = ctimer_elapsedsecs();
  int n = 0;
  SpinLockBh g(&ctx->instance->lock);
  for (ct_intern* ci : ctx->intern_hash)
    for (; ci; ci = ci->hash_next)
      for (const ct_extern* e = ci->lru_head; e; e = e->lru_next) {
        const u32 f = e->flags;
        // ICMPv6 exchanges do not count as active connections.
        if (e->protocol == 58) continue;
        if (e->protocol == 6) {
          // With FINs from both sides a TCP connection is over and not counted. With one FIN it
          // counts until the "TCP Fin" time has passed since its timer was armed: timeout 120 and
          // expiry 1120 give 1000, so it counts at 1119 and no longer at 1120.
          const bool fin_in = f & IP6CT_F_FIN_IN, fin_out = f & IP6CT_F_FIN_OUT;
          if (fin_in && fin_out) continue;
          // Armed at expires - timeout: at least "TCP Fin" seconds ago.
          if ((fin_in || fin_out) && e->timeout > 0 &&
              s32(now - (e->expires - u32(e->timeout))) >= s32(ctx->timeouts[IP6CT_TO_TCP_FIN]))
            continue;
        }
        // A DNS query that has its reply is finished, though its entry stays until the timer ends.
        if (e->protocol == 17 && e->remote_port == 53 && (f & IP6CT_F_REPLY)) continue;
        n++;
      }
  return n;
}

ct_extern* dp_ip6_ct_extern_out_get(datapipe* dp, u8 protocol, const u8* iaddr, u16 iport, const u8* raddr,
                                    u16 rport) {
  ip6_ct_ctx* ctx = ctx_of(dp);
  if (!ctx) {
    dpenv_errmsg("%s: %s: module ip6_ct not attached", dpname(dp), __func__);
    return nullptr;
  }
  ct_extern* e = ct_extern_out_get(ctx->instance, protocol, iaddr, iport, raddr, rport, 0, nullptr);
  if (e) ct_extern_put(e);  // only tells that it exists
  return e;
}
