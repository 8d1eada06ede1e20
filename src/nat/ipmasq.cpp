// The NAT module `ipmasq`: its class (object caches and gateway list), the
// instance's attach, flush and detach, the two notifier handlers, the
// owner operations on a pipe's NAT, the no-masquerade networks, and the
// /proc views of an instance.
#include "nat/ipmasq.h"

#include <cstdarg>
#include <cstring>

#include "datapipe/dpflow.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_espin.h"
#include "nat/ipmasq_internal.h"
#include "nat/ipmasq_mc.h"
#include "nat/ipmasq_rcv.h"
#include "nat/ipmasq_snd.h"
#include "nat/libpcp.h"
#include "nat/nat_core.h"
#include "nat/pcp.h"
#include "nat/pcp44.h"
#include "platform/rcu.h"
#include "rules/ipproto.h"
#include "support/ctimer.h"

// Sets up and takes down a pipe's NAT instance, and gives the pipe's owner and /proc access to its
// tables. Attach creates one ipmasq_state, which the functions here find again through the pipe;
// the module table below hands packets to handlers defined elsewhere. Table changes are made under
// the instance lock mod->lock, which ranks behind the PCP lock. Flush empties the tables bucket by
// bucket, and detach starts with it, then stops the tasklet, frees what flush leaves and destroys
// the state last.
dpenv_cache ipmasq_cache_mcgroup{"ipmasqmcgroup", sizeof(ipmasq_mcgroup), nullptr};
dpenv_cache ipmasq_cache_mcsource{"ipmasqmcsource", sizeof(ipmasq_mcsource), nullptr};
dpenv_cache ipmasq_cache_pcp44{"pcp44", sizeof(pcp44), nullptr};
dpenv_cache ipmasq_cache_espin{"ipmasq_espin", sizeof(ipmasq_espin), nullptr};

// The closing nullptr ends the list, which is passed without a count; a new cache goes in front of
// it.
dpenv_cache* const ipmasq_class_caches[] = {
    &ipmasq_cache_mapping,  &ipmasq_cache_entry, &ipmasq_cache_appldata, &ipmasq_cache_mcgroup,
    &ipmasq_cache_mcsource, &ipmasq_cache_addrinfo, &ipmasq_cache_pcp44, &ipmasq_cache_espin,
    &ipmasq_cache_destination, nullptr};

// ---------------------------------------------------------------------------
// Class.

void ipmasq_class_exit();

int ipmasq_class_init() {
  ipmasq_apps_link();
  if (dpenv_create_caches(ipmasq_class_caches) < 0) {
    // A failed init gets no exit: what it made goes here.
    ipmasq_class_exit();
    return -1;
  }
  return 0;
}

// Also runs after a failed init, when only some of the caches may exist, so each step here has to
// cope with a half-made class.
void ipmasq_class_exit() {
  ipmasq_apps_unlink();
  dpenv_destroy_caches(ipmasq_class_caches);
}

dp_modclass ipmasq_modclass = {ipmasq_class_init, ipmasq_class_exit, {}};

namespace {

int ipmasq_attach(dpmod* mod);
void ipmasq_detach(dpmod* mod);

// ctxsize is 0 because attach creates the ipmasq_state itself and stores it in mod->ctx.
dp_module_struct ipmasq_module_struct = {
    .name = "ipmasq",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = &ipmasq_modclass,
    .attach = ipmasq_attach,
    .detach = ipmasq_detach,
    .flush = ipmasq_flush,
    .snd_packet = ipmasq_snd_packet,
    .snd_frag = ipmasq_snd_frag,
    .snd_fragquery = ipmasq_snd_fragquery,
    .rcv_packet = ipmasq_rcv_packet,
    .rcv_frag = ipmasq_rcv_frag,
    .rcv_fragquery = ipmasq_rcv_fragquery,
    .next = nullptr,
};

}  // namespace

// The table has internal linkage; this pointer is how other files get at the module.
dp_module_struct* ipmasq_module_desc = &ipmasq_module_struct;

// ---------------------------------------------------------------------------
// Flush.

namespace {

// Step 3 of a flush for one entry: out of every table, its timer stopped,
// the flush's reference dropped (the last one frees it, and with the last
// entry its mapping).
void flush_entry_nolock(ipmasqentry* e) {
  // The extra reference keeps the entry valid through the next three calls, which may drop the
  // references that the tables and the timer hold. Without it the entry could be freed while it is
  // still being taken apart.
  ipmasq_hold(e);
  masq_delete_nolock(e);
  masq_leave_destination_nolock(e);
  ipmasq_unset_expire_nolock(e);
  ipmasq_put_nolock(e);
}

// A mapping left without entries goes with them (a PCP MAP record keeps
// its own).
void flush_mapping_nolock(ipmasqmapping* m, u32* count) {
  atomic_inc(&m->entries);  // the mapping stays while its entries go
  for (ipmasqentry* x = m->use_head; x;) {
    // Read before the flush, which may free the entry and its link with it.
    ipmasqentry* next = x->use_next;
    flush_entry_nolock(x);
    (*count)++;
    x = next;
  }
  atomic_dec(&m->entries);
  // The extra count is gone by now, so zero means that no entry is left. A mapping that still has
  // some, or that belongs to a PCP MAP record, stays.
  if (!atomic_read(&m->entries) && !m->pcp_map) ipmasq_mapping_free_nolock(m);
}

}  // namespace

// Goes through the tables in three passes: mappings by internal endpoint, mappings by masquerading
// endpoint, then destinations, which catch entries that no mapping pass reached. Callers must not
// hold mod->lock, since each pass takes it itself.
void ipmasq_flush(dpmod* mod) {
  ipmasq_state* st = ipmasq_state_of(mod->dp);
  // A module that is not the pipe's NAT instance must not empty the tables of the one that is.
  if (!st || st->instance != mod) return;
  dpmod_notice(mod, "%s: start: %d mappings, %d entries, %d extern entries.", "ipmasq_flush",
               atomic_read(&st->mappings), atomic_read(&st->entries), atomic_read(&st->extern_entries));
  // Done before mod->lock is first taken, as the lock order set in attach puts PCP ahead of the
  // instance.
  pcp44_flush(st);
  u32 count = 0;
  // The lock is dropped after every bucket that holds something, so that
  // a full table's flush never keeps bottom halves off for long; a run of
  // empty buckets (at most kFlushRun) passes under one hold, so that a
  // nearly empty table's flush does not take the lock for each of them.
  constexpr u32 kFlushRun = 256;
  const u32 slots = st->hash_slots;
  auto skip_empty = [slots](auto& hash, u32 b) {
    // The last slot of the run is returned without being looked at, so the caller has to accept an
    // empty bucket. With 1024 slots and b = 0, last is 255; if 0 to 254 are empty, 255 is returned
    // and the caller's loop goes on at 256. From b = 900 the run ends at slot 1023.
    const u32 last = (b + kFlushRun < slots ? b + kFlushRun : slots) - 1;
    while (b < last && !hash[b]) b++;
    return b;
  };
  // The internal-endpoint hash, then mappings found only in the
  // masquerading-endpoint hash.
  auto each_bucket = [&](ipmasq_slots<ipmasqmapping*>& hash, ipmasqmapping* ipmasqmapping::*link) {
    for (u32 b = 0; b < slots; b++) {
      SpinLockBh g(&mod->lock);
      // Moves the loop's own counter, so the skipped slots are not visited again.
      b = skip_empty(hash, b);
      for (ipmasqmapping* m = hash[b]; m;) {
        // Saved first, because flush_mapping_nolock may free m.
        ipmasqmapping* next = m->*link;
        flush_mapping_nolock(m, &count);
        m = next;
      }
    }
  };
  each_bucket(st->srchash, &ipmasqmapping::src_next);
  each_bucket(st->masqhash, &ipmasqmapping::masq_next);
  for (u32 b = 0; b < slots; b++) {
    SpinLockBh g(&mod->lock);
    b = skip_empty(st->dsthash, b);
    // Starts again from the bucket's head each time, because flushing an entry may free its
    // destination; a saved pointer could dangle.
    while (ipmasqdestination* d = st->dsthash[b]) {
      if (ipmasqentry* e = d->tree_root) {
        // Leaving frees the destination with its last entry.
        flush_entry_nolock(e);
        count++;
      } else {
        // A destination without entries has nothing whose leaving would free it, and the loop
        // would find it at the head for ever.
        ipmasq_destination_free_nolock(st, d);
      }
    }
  }
  ipmasqmc_flush(st);
  dpmod_notice(mod, "%s: end: %d mappings, %d entries, %d extern entries (%u entries %s).", "ipmasq_flush",
               atomic_read(&st->mappings), atomic_read(&st->entries), atomic_read(&st->extern_entries), count,
               "freed");
}

// ---------------------------------------------------------------------------
// Notifiers.

namespace {

// Returns the state only to the module that owns it. Handlers, views and detach go through this,
// so they do nothing on a pipe without NAT state or for a module that is not its instance.
ipmasq_state* own_state(dpmod* mod) {
  ipmasq_state* st = ipmasq_state_of(mod->dp);
  return st && st->instance == mod ? st : nullptr;
}

void ipmasq_ipaddrs_changed(dpmod* mod) {
  ipmasq_state* st = own_state(mod);
  if (!st) return;
  datapipe* dp = mod->dp;
  // The PCP server hears of each address event, also of those that the comparison below drops.
  pcp44_addresses_changed(st);
  // The event also comes for the host-side address: only a new send-side
  // address invalidates, compared with the one this instance saw last.
  const be32 now = dp->snd4.ipaddr;
  // Losing the address keeps the remembered one. Going from A to none and back to A invalidates
  // nothing, while A, none, B invalidates once, when B arrives.
  if (now == be32{} || now == st->prev_snd_addr) return;
  st->prev_snd_addr = now;
  dp_ipmasq_invalidate_masqentries(dp);
}

// Without a connection the PCP server address no longer holds, so it is set to zero.
void ipmasq_disconnected(dpmod* mod) {
  if (own_state(mod)) dp_pcp44_set_pcpserver(mod->dp, be32{});
}

// The eighteen views, in registration order.
void show_global(void* arg, cprocfs_print_fn print, void* pctx);
void show_timeouts(void* arg, cprocfs_print_fn print, void* pctx);
void show_mappings(void* arg, cprocfs_print_fn print, void* pctx);
void show_addresses(void* arg, cprocfs_print_fn print, void* pctx);
void show_mcgroups(void* arg, cprocfs_print_fn print, void* pctx);
void show_nomasqnets(void* arg, cprocfs_print_fn print, void* pctx);
void show_espin(void* arg, cprocfs_print_fn print, void* pctx);
void show_port_restriction(void* arg, cprocfs_print_fn print, void* pctx) {
  ipmasq_show_port_restriction(static_cast<dpmod*>(arg)->dp, print, pctx);
}
void show_port_ranges(void* arg, cprocfs_print_fn print, void* pctx) {
  ipmasq_show_port_ranges(static_cast<dpmod*>(arg)->dp, print, pctx);
}
void show_destinations(void* arg, cprocfs_print_fn print, void* pctx);
void show_symmetric_nat(void* arg, cprocfs_print_fn print, void* pctx);

struct view {
  const char* name;
  cprocfs_show_fn show;
};
// The PCP views are the PCP44 server's; they list nothing until it holds
// records.
constexpr view kViews[] = {
    {"global", show_global},         {"timeouts", show_timeouts},
    {"mappings", show_mappings},     {"addresses", show_addresses},
    {"pcpinfo", pcp44_show_pcpinfo},       {"pcpitems", pcp44_show_items},
    {"pcpserver", pcp44_show_pcpserver},     {"pcp44", pcp44_show_objects},
    {"pcpmapcnt", pcp44_show_mapcnt}, {"pcppeercnt", pcp44_show_peercnt},
    {"mcgroups", show_mcgroups},     {"nomasqnets", show_nomasqnets},
    {"openports", pcp44_show_openports},     {"espin", show_espin},
    {"port_restriction", show_port_restriction}, {"port_ranges", show_port_ranges},
    {"destinations", show_destinations}, {"symmetric_nat", show_symmetric_nat},
};
// Fails the build when a view is added or removed without changing the expected number.
static_assert(sizeof kViews / sizeof kViews[0] == 18);

// ---------------------------------------------------------------------------
// Attach and detach.

int ipmasq_attach(dpmod* mod) {
  datapipe* dp = mod->dp;
  ipmasq_state* st = ipmasq_state_create(mod);
  // Nothing is registered yet, so a failed creation needs no undoing here.
  if (!st) return -1;
  mod->ctx = st;
  // The starting point for ipmasq_ipaddrs_changed: an event that reports this same address does
  // not invalidate anything.
  st->prev_snd_addr = dp->snd4.ipaddr;
  // An instance starts without masquerading; the mode is read from the pipe, not from the state.
  dp->nat.mode = DP_NAT_TRANSPARENT;
  spin_lock_init(&st->pcp_lock);
  // Lock order: client context, then PCP lock, then the instance lock.
  spin_lock_set_rank(&st->pcp_lock, PCP44_RANK_PCP);
  spin_lock_set_rank(&mod->lock, PCP44_RANK_NAT);
  // The tasklet gets the raw state pointer, so detach has to kill it before the state is
  // destroyed.
  tasklet_init(&st->pcp_calls_tasklet, pcp44_calls_tasklet, reinterpret_cast<unsigned long>(st));
  dpmod_register_notifier(mod, DP_EVENT_ADDR_CHANGED, ipmasq_ipaddrs_changed);
  dpmod_register_notifier(mod, DP_EVENT_READY_TO_SEND, ipmasq_ready_to_send);
  dpmod_register_notifier(mod, DP_IPV4_DISCONNECTED, ipmasq_disconnected);
  int rc = 0;
  for (const view& v : kViews) rc = dpmod_register_procfs(mod, v.name, v.show);
  return rc;
}

void ipmasq_detach(dpmod* mod) {
  ipmasq_state* st = own_state(mod);
  if (!st) return;
  // Flush comes first, while the state and its locks are intact. It is called without a lock,
  // because it takes mod->lock bucket by bucket.
  ipmasq_flush(mod);
  // From here on the tasklet cannot run, so the calls still queued are made directly by the next
  // line.
  tasklet_kill(&st->pcp_calls_tasklet);
  pcp44_run_calls(st);  // calls still queued use the context
  pcpcctx* ctx;
  {
    SpinLockBh g(&st->pcp_lock);
    // Destroying the client context takes its own lock, and its callbacks
    // this one: it is only taken out here and destroyed after the lock.
    ctx = st->pcpc;
    // Cleared under the lock, so that whoever takes the lock later finds no client context instead
    // of one about to be destroyed.
    st->pcpc = nullptr;
    pcp44_release_all(st);
  }
  if (ctx) pcpc_destroy(ctx);
  ipmasq_nomasq_net* n = st->nomasq;
  st->nomasq = nullptr;
  while (n) {
    ipmasq_nomasq_net* next = n->next;
    dpmod_free(mod, n);
    n = next;
  }
  // Records the IPsec layer did not delete go with the table; a lookup
  // still holding one frees it when it lets go.
  ipmasq_espin_release_all(st);
  ipmasq_grave_drain(st);
  // Has to come after the steps above, which all work on st.
  ipmasq_state_destroy(st);
  mod->ctx = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Owner operations.

namespace {

// For the owner's calls, which have a pipe but no module: a null pipe or one without NAT gives
// null. The instance and its lock are then reached through st->instance.
ipmasq_state* attached(datapipe* dp) { return dp ? ipmasq_state_of(dp) : nullptr; }

}  // namespace

// A zero leaves its slot as it is, so a caller can change one timeout by filling in only that one,
// and no timeout can be set to 0 here. Each slot is stored atomically but the array is not, so a
// reader may meet a mix of old and new slots.
int dp_set_ipmasq_timeouts(datapipe* dp, const u32 timeouts[IPMASQ_TIMEOUTS]) {
  ipmasq_state* st = attached(dp);
  if (!st || !timeouts) return -1;
  for (int i = 0; i < IPMASQ_TIMEOUTS; i++)
    if (timeouts[i]) __atomic_store_n(&st->timeouts.slot[i], timeouts[i], __ATOMIC_RELAXED);
  return 0;
}

// Without NAT the whole array is filled with zeros, which dp_set_ipmasq_timeouts would take as no
// change.
void dp_get_ipmasq_timeouts(datapipe* dp, u32 out[IPMASQ_TIMEOUTS]) {
  const ipmasq_state* st = attached(dp);
  for (int i = 0; i < IPMASQ_TIMEOUTS; i++) out[i] = st ? st->timeouts.slot[i] : 0;
}

int dp_set_ipmasq_mcast_cbs(datapipe* dp, dp_ipmasq_mcast_cb query, dp_ipmasq_mcast_cb added,
                            dp_ipmasq_mcast_cb removed, void* arg) {
  ipmasq_state* st = attached(dp);
  if (!st) return -1;
  st->mc_query = query;
  st->mc_added = added;
  st->mc_removed = removed;
  st->mc_arg = arg;
  return 0;
}

int dp_set_ipmasq_src_address_report_cb(datapipe* dp, dp_ipmasq_src_report_cb fn, void* arg) {
  ipmasq_state* st = attached(dp);
  if (!st) return -1;
  // Function and argument change together under the lock, so a running report cannot pair a new
  // function with an old argument.
  SpinLockBh g(&st->instance->lock);
  st->srcaddr_report = fn;
  st->srcaddr_report_arg = arg;
  return 0;
}

// Reports each address record through the callback while the instance lock is held. The callback
// therefore must not call an operation that takes this lock, such as
// dp_set_ipmasq_src_address_report_cb: it would wait for itself.
int dp_ipmasq_trigger_src_address_report(datapipe* dp) {
  ipmasq_state* st = attached(dp);
  if (!st) return -1;
  SpinLockBh g(&st->instance->lock);
  if (!st->srcaddr_report) return 0;
  for (const ipmasqaddrinfo* head : st->addrhash)
    for (const ipmasqaddrinfo* a = head; a; a = a->next)
      st->srcaddr_report(a->addr, a->use, a->inbound, st->srcaddr_report_arg);
  // A zero address with zero counts marks the end of the report; with no records it is the only
  // call.
  st->srcaddr_report(be32{}, 0, 0, st->srcaddr_report_arg);
  return 0;
}

// Translates a masquerading endpoint back to the internal one. The mapping is only valid under the
// lock, so its fields are copied out before the lock is released. Either output may be null, and
// on -1 neither is written.
int dp_ipmasq_get_saddr_and_port(datapipe* dp, u8 protocol, be32 addr, u16 port, be32* out_addr, u16* out_port) {
  ipmasq_state* st = attached(dp);
  if (!st) return -1;
  SpinLockBh g(&st->instance->lock);
  const ipmasqmapping* m = mapping_getopenbymasq_nolock(st, protocol, addr, port);
  if (!m) return -1;
  if (out_addr) *out_addr = m->internal_addr;
  if (out_port) *out_port = m->internal_port;
  return 0;
}

// First step of replacing the list: mark all, add the wanted ones, commit. With A and B in the
// list, begin, add A, add C and commit leave A and C, and only B is removed. A stays linked
// throughout, so packets to it see no gap.
int dp_ipmasq_nomasq_network_change_begin(datapipe* dp) {
  ipmasq_state* st = attached(dp);
  if (!st) return -1;
  SpinLockBh g(&st->instance->lock);
  for (ipmasq_nomasq_net* n = st->nomasq; n; n = n->next) n->flags |= IPMASQ_NOMASQ_STALE;
  return 0;
}

// Returns 1 if the network was already there, 0 if it was added and -1 without NAT or memory.
int dp_ipmasq_nomasq_network_add(datapipe* dp, be32 addr, be32 mask) {
  ipmasq_state* st = attached(dp);
  if (!st) return -1;
  dpmod* mod = st->instance;
  const be32 net = be32(u32(addr) & u32(mask));
  {
    SpinLockBh g(&mod->lock);
    for (ipmasq_nomasq_net* n = st->nomasq; n; n = n->next)
      if (n->network == net && n->mask == mask) {
        n->flags &= ~u32(IPMASQ_NOMASQ_STALE);
        return 1;
      }
  }
  // Allocated outside the lock. The zeroed memory also supplies the null next that ends the list
  // once the record is appended.
  auto* rec = static_cast<ipmasq_nomasq_net*>(dpmod_malloc0(mod, sizeof(ipmasq_nomasq_net)));
  if (!rec) return -1;
  rec->network = net;
  rec->mask = mask;
  SpinLockBh g(&mod->lock);
  ipmasq_nomasq_net** link = &st->nomasq;
  while (*link) link = &(*link)->next;
  // Fully built before it is linked: the packet paths walk without a lock.
  __atomic_store_n(link, rec, __ATOMIC_RELEASE);
  return 0;
}

int dp_ipmasq_nomasq_network_change_commit(datapipe* dp) {
  ipmasq_state* st = attached(dp);
  if (!st) return -1;
  dpmod* mod = st->instance;
  // Removed records are chained through gone_next, because a reader may still be following their
  // next.
  ipmasq_nomasq_net* gone = nullptr;
  {
    SpinLockBh g(&mod->lock);
    for (ipmasq_nomasq_net** link = &st->nomasq; *link;) {
      ipmasq_nomasq_net* n = *link;
      if (n->flags & IPMASQ_NOMASQ_STALE) {
        // A reader on it still finds the rest of the list through its own
        // link, which stays as it is until the record is freed.
        __atomic_store_n(link, n->next, __ATOMIC_RELEASE);
        n->gone_next = gone;
        gone = n;
      } else {
        // Only a kept record moves the link on; after a removal the link already leads to the
        // successor, which has to be checked too.
        link = &n->next;
      }
    }
  }
  if (!gone) return 0;
  // Waits until packet paths that may have found a removed record are done with it; only then can
  // it be freed. This may sleep, so it stands outside the lock and the caller must be able to
  // sleep. A commit that removed nothing returns before the wait.
  synchronize_net();
  while (gone) {
    ipmasq_nomasq_net* next = gone->gone_next;
    dpmod_free(mod, gone);
    gone = next;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Flow of a sent packet.

datapipe_flow* dp_ip4_get_snd_flow(datapipe* dp, sk_buff* skb) {
  ipmasq_state* st = attached(dp);
  if (!st || !skb) return nullptr;
  dpmod* mod = st->instance;
  ipmasq_pktkey k;
  // Without a readable key there is nothing to look up, and a fragment is not matched by ports
  // either.
  if (ipmasq_packet_key(mod, skb, &k) < 0 || k.fragment) return nullptr;
  ipmasqentry* e = ipmasq_out_get(mod, k.protocol, k.saddr, k.sport, k.daddr, k.dport);
  if (!e) return nullptr;
  // The flow is read while the reference from ipmasq_out_get is still held; after ipmasq_put the
  // entry may be gone. An entry that can no longer be touched counts as having no flow.
  datapipe_flow* flow = ipmasq_touch(e) ? e->flow : nullptr;
  ipmasq_put(e);
  return flow;
}

// ---------------------------------------------------------------------------
// Views.

namespace {

const char* mode2str(u32 mode) {
  switch (mode) {
    case DP_NAT_MASQUERADING: return "masquerading";
    case DP_NAT_TRANSPARENT: return "transparent";
    default: return "stateful inspection";
  }
}

// Width and precision both apply to an empty string, so only the padding is printed: depth 2 gives
// six spaces.
void indent(cprocfs_print_fn print, void* pctx, int depth) { print(pctx, "%*.*s", 3 * depth, 3 * depth, ""); }

struct addrtext {
  char s[16];
  explicit addrtext(be32 a) { ipmasq_addr2str(a, s); }
};

// A view of the instance `arg`: nothing without an attached instance.
template <typename F>
void locked_view(void* arg, cprocfs_print_fn print, void* pctx, F body) {
  auto* mod = static_cast<dpmod*>(arg);
  ipmasq_state* st = own_state(mod);
  if (!st) return;
  // The body gets another print function and context than the caller's. The views name these
  // parameters print and pctx again on purpose, so that a body cannot write past
  // ipmasq_print_locked by mistake.
  ipmasq_print_locked(&mod->lock, print, pctx,
                      [&](cprocfs_print_fn lprint, void* lctx) { body(mod, st, lprint, lctx); });
}

void show_global(void* arg, cprocfs_print_fn print, void* pctx) {
  locked_view(arg, print, pctx, [&](dpmod* mod, ipmasq_state* st, cprocfs_print_fn print, void* pctx) {
    datapipe* dp = mod->dp;
    const bool masq = dp->nat.mode == DP_NAT_MASQUERADING;
    print(pctx, "MasqMode: %s\n", mode2str(dp->nat.mode));
    print(pctx, "# Mappings: %d\n", atomic_read(&st->mappings));
    print(pctx, "# Entries: %d\n", atomic_read(&st->entries));
    // What the table's bounds turned away, once they did.
    if (st->entries_pushed_out || st->entries_refused)
      print(pctx, "# EntriesPushedOut: %u, EntriesRefused: %u (max %u)\n", st->entries_pushed_out,
            st->entries_refused, st->max_entries);
    if (st->share_refused) print(pctx, "# PortsRefusedOverHostShare: %u\n", st->share_refused);
    if (masq) {
      print(pctx, "# SymMappings: %d\n", atomic_read(&st->symmetric_mappings));
      print(pctx, "# SymEntries: %d\n", atomic_read(&st->extern_entries));
    }
    // A port restriction belongs to the pipe and replaces the instance's port range in this
    // output.
    const s46_port_restriction* pr = dp->port_restriction;
    if (!pr)
      print(pctx, "Portrange: %u-%u (%u)\n", unsigned(st->portrange_start), unsigned(st->portrange_end),
            unsigned(st->portcount));
    else
      print(pctx, "Portrange: %u ports\n", unsigned(pr->nports));
    ipmasq_show_freeports(st, print, pctx);
    print(pctx, masq ? "Feature: symmetric nat (active)\n" : "Feature: symmetric nat (not active)\n");
    if (pr)
      print(pctx, "Feature: port restriction (active, %u ports)\n", unsigned(pr->nports));
    else
      print(pctx, "Feature: port restriction (not active)\n");
  });
}

struct timeout_label {
  int slot;
  const char* label;
};
// The array size is fixed, so a forgotten row would still compile and leave a null label for
// show_timeouts to print.
constexpr timeout_label kTimeoutLines[IPMASQ_TIMEOUTS] = {
    {IPMASQ_TO_TCP_SYN, "TCP Syn"},        {IPMASQ_TO_TCP, "TCP"},
    {IPMASQ_TO_TCP_FIN, "TCP Fin"},        {IPMASQ_TO_TCP_RST, "TCP Rst"},
    {IPMASQ_TO_UDP, "UDP"},                {IPMASQ_TO_UDP_EARLY, "UDP Early"},
    {IPMASQ_TO_UDP_DNS, "UDP DNS"},        {IPMASQ_TO_UDP_NTP_IN, "UDP NTP IN"},
    {IPMASQ_TO_UDP_NTP_OUT, "UDP NTP OUT"}, {IPMASQ_TO_ANY, "ANY"},
    {IPMASQ_TO_ICMP, "ICMP"},              {IPMASQ_TO_ICMP_ERROR, "ICMP error"},
    {IPMASQ_TO_SSH, "SSH"},                {IPMASQ_TO_TCP_CONNECT, "TCP connect"},
    {IPMASQ_TO_TCP_LISTEN, "TCP listen"},  {IPMASQ_TO_SIP, "SIP"},
    {IPMASQ_TO_H323_DATA, "H323 data"},    {IPMASQ_TO_INVALIDATE, "Invalidate"},
};

// Needs no lock: it reads single slots and follows no list. The label column is 11 wide, the
// length of "UDP NTP OUT".
void show_timeouts(void* arg, cprocfs_print_fn print, void* pctx) {
  ipmasq_state* st = own_state(static_cast<dpmod*>(arg));
  if (!st) return;
  for (const timeout_label& t : kTimeoutLines)
    print(pctx, "%-11s: %lus\n", t.label, static_cast<unsigned long>(st->timeouts.slot[t.slot]));
}

void show_addresses(void* arg, cprocfs_print_fn print, void* pctx) {
  locked_view(arg, print, pctx, [&](dpmod*, ipmasq_state* st, cprocfs_print_fn print, void* pctx) {
    for (size_t b = 0; b < IPMASQ_ADDRHASH_SIZE; b++) {
      if (!st->addrhash[b]) continue;
      print(pctx, "Hash %zd:\n", b);
      for (const ipmasqaddrinfo* a = st->addrhash[b]; a; a = a->next)
        print(pctx, "   %s ref %d%s\n", addrtext(a->addr).s, int(a->use), a->inbound ? " incoming" : "");
    }
  });
}

void show_mcgroups(void* arg, cprocfs_print_fn print, void* pctx) {
  locked_view(arg, print, pctx, [&](dpmod*, ipmasq_state* st, cprocfs_print_fn print, void* pctx) {
    for (const ipmasq_mcgroup* head : st->mcgroups)
      for (const ipmasq_mcgroup* grp = head; grp; grp = grp->next) {
        print(pctx, "%s ", addrtext(grp->group).s);
        print(pctx, grp->filtermode == IPMASQ_MC_INCLUDE ? "INCLUDE(" : "EXCLUDE(");
        // The comma depends on a following source, so a group without sources prints empty
        // brackets.
        for (const ipmasq_mcsource* s = grp->sources; s; s = s->next)
          print(pctx, "%s%s", addrtext(s->source).s, s->next ? "," : "");
        print(pctx, ")\n");
      }
  });
}

// Packet paths walk this list without the lock, but here it keeps commit from unlinking a record
// during the print.
void show_nomasqnets(void* arg, cprocfs_print_fn print, void* pctx) {
  locked_view(arg, print, pctx, [&](dpmod*, ipmasq_state* st, cprocfs_print_fn print, void* pctx) {
    for (const ipmasq_nomasq_net* n = st->nomasq; n; n = n->next)
      print(pctx, "%s %s\n", addrtext(n->network).s, addrtext(n->mask).s);
  });
}

void show_espin(void* arg, cprocfs_print_fn print, void* pctx) {
  locked_view(arg, print, pctx, [&](dpmod*, ipmasq_state* st, cprocfs_print_fn print, void* pctx) {
    for (int b = 0; b < IPMASQ_ESPIN_HASH_SIZE; b++) {
      if (!st->espin[b]) continue;
      print(pctx, "%d:\n", b);
      for (const ipmasq_espin* r = st->espin[b]; r; r = r->next)
        print(pctx, "%s %08lx %s use %hu\n", addrtext(r->peer).s, static_cast<unsigned long>(r->spi),
              addrtext(r->local).s, u16(atomic_read(&r->use)));
    }
  });
}

// The views walk the tables bucket by bucket, each bucket's ways in turn:
// the s-th slot in that order.
u32 bucket_order(const ipmasq_state* st, u32 s) {
  // Way w of bucket b is slot b + IPMASQ_HASH_SIZE * w. With 4 ways, s = 0 to 3 gives the four
  // ways of bucket 0, and s = 5 gives bucket 5 / 4 = 1, way 5 % 4 = 1.
  return (s / st->hash_ways) + IPMASQ_HASH_SIZE * (s % st->hash_ways);
}

void show_destination_line(const ipmasqdestination* d, cprocfs_print_fn print, void* pctx, int depth) {
  indent(print, pctx, depth);
  print(pctx, "%s %s:* %s:%hu (%d)\n", ipproto2str(d->protocol), addrtext(d->masq_addr).s,
        addrtext(d->remote_addr).s, d->remote_port, atomic_read(&d->entries));
}

void show_destinations(void* arg, cprocfs_print_fn print, void* pctx) {
  locked_view(arg, print, pctx, [&](dpmod*, ipmasq_state* st, cprocfs_print_fn print, void* pctx) {
    for (u32 b = 0; b < IPMASQ_HASH_SIZE; b++) {
      bool any = false;
      // Looks through the bucket's ways first, so that the heading is printed only if one of them
      // holds something.
      for (u32 s = b; s < st->hash_slots && !any; s += IPMASQ_HASH_SIZE) any = st->dsthash[s] != nullptr;
      if (!any) continue;
      print(pctx, "Hash %u:\n", b);
      for (u32 s = b; s < st->hash_slots; s += IPMASQ_HASH_SIZE)
        for (const ipmasqdestination* d = st->dsthash[s]; d; d = d->next) show_destination_line(d, print, pctx, 1);
    }
  });
}

// Left subtree, entry, right subtree: the entries come out in the tree's own order. The recursion
// goes as deep as the tree is high.
void show_outer_inorder(const ipmasqentry* e, cprocfs_print_fn print, void* pctx) {
  if (!e) return;
  show_outer_inorder(e->outer_left, print, pctx);
  ipmasq_show_entry(e, IPMASQ_SHOW_DESTINATION, print, pctx, 2);
  show_outer_inorder(e->outer_right, print, pctx);
}

void show_symmetric_nat(void* arg, cprocfs_print_fn print, void* pctx) {
  locked_view(arg, print, pctx, [&](dpmod*, ipmasq_state* st, cprocfs_print_fn print, void* pctx) {
    for (u32 s = 0; s < st->hash_slots; s++)
      for (const ipmasqdestination* d = st->dsthash[bucket_order(st, s)]; d; d = d->next) {
        show_destination_line(d, print, pctx, 1);
        show_outer_inorder(d->tree_root, print, pctx);
      }
  });
}

void show_mappings(void* arg, cprocfs_print_fn print, void* pctx) {
  locked_view(arg, print, pctx, [&](dpmod* mod, ipmasq_state* st, cprocfs_print_fn print, void* pctx) {
    const s46_port_restriction* pr = mod->dp->port_restriction;
    for (u32 s = 0; s < st->hash_slots; s++)
      for (const ipmasqmapping* m = st->srchash[bucket_order(st, s)]; m; m = m->src_next) {
        // A symmetric mapping has no single masquerading port to show; its line prints a star and
        // the entry lines below it give their own ports.
        const bool sym = m->hashmarks & IPMASQ_MM_SYMMETRIC;
        print(pctx, "%s %s:%hu %s:", ipproto2str(m->protocol), addrtext(m->internal_addr).s, m->internal_port,
              addrtext(m->masq_addr).s);
        if (sym)
          print(pctx, "*");
        else
          print(pctx, "%hu", m->masq_port);
        print(pctx, " flags 0x%lx, state %c", static_cast<unsigned long>(m->flags), m->state_letter);
        if (const char* desc = pcp44_description(m->pcp_map)) print(pctx, " '%s'", desc);
        if (const int n = atomic_read(&m->entries)) print(pctx, ", %ld entries", long(n));
        if (m->hashmarks & IPMASQ_MM_CLOSED) print(pctx, ", closed");
        if (m->pcp_peers) print(pctx, ", %ld pcp peers", long(m->pcp_peers));
        // The index counts from 0 but is shown from 1, so index 0 in a set of two prints as 1/2.
        if (m->portset_size >= 2)
          print(pctx, ", portset member %hu/%hu", u16(m->portset_index + 1), m->portset_size);
        // Checks the port again against the pipe's present restriction, so a mapping whose port is
        // outside the set shows up here.
        if (pr && !sym && (m->flags & IPMASQ_F_PORT_RESTRICTED))
          print(pctx, ipmasq_port_in_set(pr, m->masq_port) ? ", restricted" : ", NOT restricted (BAD)");
        print(pctx, "\n");
        for (const ipmasqentry* e = m->use_head; e; e = e->use_next)
          ipmasq_show_entry(e, IPMASQ_SHOW_SHORT, print, pctx, 1);
      }
  });
}

}  // namespace

// Prints one entry and, for an application's entry, its children below it. The instance lock must
// be held, as the views do, because the child search walks the entries without taking it.
void ipmasq_show_entry(const ipmasqentry* e, int form, cprocfs_print_fn print, void* pctx, int depth) {
  indent(print, pctx, depth);
  switch (form) {
    case IPMASQ_SHOW_FULL:
      print(pctx, "%s %s:%hu %s:%hu %s:%hu ", ipproto2str(e->protocol), addrtext(e->internal_addr).s,
            e->internal_port, addrtext(e->masq_addr).s, e->mapping_masq_port, addrtext(e->remote_addr).s,
            e->remote_port);
      break;
    case IPMASQ_SHOW_DESTINATION:
      print(pctx, "%hu %s:%hu ", e->mapping_masq_port, addrtext(e->internal_addr).s, e->internal_port);
      break;
    default:
      // The short form stands below a mapping's line, which already names the internal side. Only
      // a symmetric entry adds its port, since that line shows a star.
      if (e->flags.load() & IPMASQ_F_SYMMETRIC) print(pctx, "%hu ", e->wire_masq_port);
      print(pctx, "%s:%hu ", addrtext(e->remote_addr).s, e->remote_port);
      break;
  }
  print(pctx, "use %hu, flags 0x%lx, state %c", u16(atomic_read(&e->use)),
        static_cast<unsigned long>(e->flags.load()), e->state_letter);
  if (e->timer) {
    // The check takes the address of a timer pointer; it gets that of a copy, so the const entry's
    // own pointer is not handed out.
    ctimer* t = e->timer;
    // expiry_second is a point on the ctimer clock, so with 500 there and 470 elapsed the line
    // says 30 secs. A timer that is no longer pending prints "expire now" instead of a difference
    // that could wrap below zero.
    if (ctimer_pending_internal(&t))
      print(pctx, ", expire in %lu secs", static_cast<unsigned long>(e->expiry_second - ctimer_elapsedsecs()));
    else
      print(pctx, ", expire now");
  } else {
    print(pctx, ", expire off");
  }
  if (!(e->marks & IPMASQ_EM_IN_TREE)) print(pctx, ", invalidated");
  if (e->flow)
    datapipe_flow_show(e->flow, print, pctx);
  else
    print(pctx, ", no flow");
  if (const ipmasqappldata* d = ipmasq_appldata(e)) {
    masqapp* app = d->app;
    print(pctx, ", APP: %s", app->name);
    if (e->children) {
      print(pctx, " (%hu children)\n", e->children);
      // The entry has no list of children to follow, so all entries are searched for those that
      // name it as parent. Each child is printed by the same function one level deeper, with its
      // own children in turn.
      ipmasq_for_each_entry_nolock(e->state, [&](const ipmasqentry* c) {
        if (c->parent == e) ipmasq_show_entry(c, form, print, pctx, depth + 1);
      });
    } else {
      print(pctx, "\n");
    }
    if (app->showinfo) app->showinfo(app, const_cast<ipmasqentry*>(e), print, pctx, depth + 1);
    // Both branches above have already ended the line, so the parent note and the final newline
    // below must not follow.
    return;
  }
  if (e->parent) {
    // The parent's application gives the name, as in "ftp-data" for a parent whose application is
    // called ftp; without a name the entry is just called a child.
    if (const char* name = ipmasq_app_name(e->parent))
      print(pctx, ", %s-data", name);
    else
      print(pctx, ", child");
  }
  print(pctx, "\n");
}
