// The online check's DNS server list (provider servers taken over from the
// connection, fallback servers configured by the owner), its configuration
// and its owner operations. The state is the pipe's: every operation works
// whether or not the modules sit in the pipe.
//
// Every walk and every change of the list takes the server-list lock, so a
// commit can free entries while sweeps, the receive slot and the /proc files
// run on other processors.
#include <cstring>

#include "datapipe/dphelper.h"
#include "ipv4/onlinecheck.h"
#include "support/ctimer.h"

// Address texts come from one ring shared by every processor: they are made
// only when the pipe's debug output is on.

namespace {

const char* yesno(u32 flag) { return flag ? "yes" : "no"; }

// Appends a server or clears the old mark of the listed one. 0, or -1 when
// memory is short.
int add_server(onlinecheck_state* st, const u8* addr, u32 fallback, bool v4) {
  // One lock hold covers both the search and the append, so two callers adding the same address
  // can't both miss it and list it twice.
  SpinLockBh g(&st->lock);
  // Points at the pointer to fill: `servers` for an empty list, else the last entry's `next`. The
  // append needs no special case and keeps the order of adding.
  onlinecheck_dnsserver** link = &st->servers;
  for (; *link; link = &(*link)->next) {
    onlinecheck_dnsserver* e = *link;
    if (onlinecheck_is_v4(e->addr) == v4 && memcmp(e->addr, addr, 16) == 0) {
      // A listed server keeps its counters, last query and fallback flag, even if the caller
      // passes another flag.
      e->old = 0;
      return 0;
    }
  }
  // The zeroed memory matters: `next` must be null for the new tail, and the counters and the old
  // mark start at 0.
  auto* e = static_cast<onlinecheck_dnsserver*>(dpenv_malloc0(sizeof(onlinecheck_dnsserver)));
  if (!e) return -1;
  memcpy(e->addr, addr, 16);
  // Reduced to 0 or 1, because marking compares this field for equality with such a value.
  e->fallback = fallback ? 1 : 0;
  *link = e;
  return 0;
}

}  // namespace

// First step of a list update: mark old, add again what should stay, then commit. With A and B
// marked and A added again, the commit frees B, while A keeps its statistics. Nothing is freed
// here. Returns the number marked; an ipversion other than 0, 4 or 6 marks none.
int dp_onlinecheck_dnsservers_mark_old(datapipe* dp, u32 ipversion, u32 fallback) {
  dp_debugmsg(dp, "%s: ipversion %d fallback %s", __func__, int(ipversion), yesno(fallback));
  onlinecheck_state* st = onlinecheck_state_get(dp);
  if (!st || (ipversion != 0 && ipversion != 4 && ipversion != 6)) return 0;
  const u8 fb = fallback ? 1 : 0;
  int n = 0;
  SpinLockBh g(&st->lock);
  for (onlinecheck_dnsserver* e = st->servers; e; e = e->next) {
    if (e->fallback != fb) continue;
    const bool v4 = onlinecheck_is_v4(e->addr);
    // For 6 the left side is false, so it equals `v4` just for IPv6 entries; 0 takes both
    // families.
    if (ipversion == 0 || (ipversion == 4) == v4) {
      e->old = 1;
      n++;
    }
  }
  return n;
}

int dp_onlinecheck_dnservers_add_v4(datapipe* dp, be32 addr, u32 fallback) {
  if (dp->debug) dp_debugmsg(dp, "%s: %s fallback %s", __func__, ipaddr2str(addr), yesno(fallback));
  // Ten zero bytes and two 0xff bytes make the IPv4-mapped prefix; the address follows in network
  // byte order.
  u8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  memcpy(mapped + 12, &addr, 4);
  onlinecheck_state* st = onlinecheck_state_get(dp);
  if (!st || add_server(st, mapped, fallback, true) < 0) {
    dp_debugmsg(dp, "%s: alloc failed", __func__);
    return -1;
  }
  return 0;
}

int dp_onlinecheck_dnservers_add_v6(datapipe* dp, const u8* addr, u32 fallback) {
  if (!addr) return -1;
  if (dp->debug) dp_debugmsg(dp, "%s: %s fallback %s", __func__, ip6addr2str(addr), yesno(fallback));
  onlinecheck_state* st = onlinecheck_state_get(dp);
  // The family comes from the bytes, so an IPv4-mapped address given here finds the same entry as
  // one added through the IPv4 call.
  if (!st || add_server(st, addr, fallback, onlinecheck_is_v4(addr)) < 0) {
    dp_debugmsg(dp, "%s: %s: alloc failed", dp->name ? dp->name : "", __func__);
    return -1;
  }
  return 0;
}

// Removes every entry marked old, of either family and origin, whoever marked it. Returns the
// number removed.
int dp_onlinecheck_dnservers_commit(datapipe* dp) {
  onlinecheck_state* st = onlinecheck_state_get(dp);
  if (!st) return 0;
  int n = 0;
  SpinLockBh g(&st->lock);
  // The loop header has no step: `link` advances past kept entries, but stays put after a removal,
  // where it already leads to the next entry. Neighbouring old entries are thus both caught.
  for (onlinecheck_dnsserver** link = &st->servers; *link;) {
    onlinecheck_dnsserver* e = *link;
    if (!e->old) {
      if (dp->debug) dp_debugmsg(dp, "%s: %s kept", __func__, ip6addr2str(e->addr));
      link = &e->next;
      continue;
    }
    if (dp->debug) dp_debugmsg(dp, "%s: %s removed", __func__, ip6addr2str(e->addr));
    // Must come before the free, or `best` would point at released memory. The lock is already
    // held, hence the nolock variant.
    if (st->best == e) onlinecheck_reset_best_nolock(st);
    *link = e->next;
    dpenv_free(e);
    n++;
  }
  return n;
}

// Runs the mark, add and commit cycle for the provider's IPv4 servers. If the mode excludes them,
// the adds are skipped and the commit drops the ones listed so far.
void onlinecheck_get_provider_dnsserver_v4(datapipe* dp) {
  onlinecheck_state* st = onlinecheck_state_get(dp);
  if (!st) return;
  dp_onlinecheck_dnsservers_mark_old(dp, 4, 0);
  const u32 mode = st->dnsserver4_mode;
  if (mode == onlinecheck_use_provider_dnsserver || mode == onlinecheck_use_provider_public_both) {
    be32 d1{}, d2{};
    dp_get_ipv4_dnsservers(dp, &d1, &d2);
    // A zero address means that no server is set in that place; a second one equal to the first is
    // skipped.
    if (d1 != be32{}) dp_onlinecheck_dnservers_add_v4(dp, d1, 0);
    if (d2 != be32{} && d2 != d1) dp_onlinecheck_dnservers_add_v4(dp, d2, 0);
    if (dp->debug) {
      const char* t1 = ipaddr2str(d1);
      dp_debugmsg(dp, "onlinecheck: DNS server %s %s", t1, ipaddr2str(d2));
    }
  }
  dp_onlinecheck_dnservers_commit(dp);
}

void onlinecheck_get_provider_dnsserver_v6(datapipe* dp) {
  onlinecheck_state* st = onlinecheck_state_get(dp);
  if (!st) return;
  dp_onlinecheck_dnsservers_mark_old(dp, 6, 0);
  const u32 mode = st->dnsserver6_mode;
  if (mode == onlinecheck_use_provider_dnsserver || mode == onlinecheck_use_provider_public_both) {
    static const u8 kZero[16] = {};
    // Goes through the slots in turn, ra_dns before dhcp_dns, skipping zero ones. An address
    // present in both sources ends up as one entry, since adding it again just clears the old
    // mark.
    for (int i = 0; i < 3; i++)
      for (const u8* a : {dp->ipv6.ra_dns[i], dp->ipv6.dhcp_dns[i]})
        if (memcmp(a, kZero, 16) != 0) dp_onlinecheck_dnservers_add_v6(dp, a, 0);
  }
  dp_onlinecheck_dnservers_commit(dp);
}

void onlinecheck_set_fallback_lifetime(datapipe* dp, u32 secs) {
  onlinecheck_state* st = onlinecheck_state_get(dp);
  if (!st) return;
  // Done before the comparison, so 0 counts as no change when 3600 is already set.
  if (secs == 0) secs = 3600;
  if (st->fallback_lifetime == secs) return;
  st->fallback_lifetime = secs;
  SpinLockBh g(&st->lock);
  // A best server taken from the fallbacks was chosen under the former lifetime, so it is dropped.
  // A provider server stays.
  if (st->best && st->best->fallback) onlinecheck_reset_best_nolock(st);
}

void onlinecheck_set_checkmode(datapipe* dp, u32 mode) {
  onlinecheck_state* st = onlinecheck_state_get(dp);
  if (!st || st->checkmode == mode) return;
  st->checkmode = mode;
  // A nonzero sent count means a check is in progress, and its timer is left alone. The new mode
  // is stored first, so the timer code sees it.
  if (st->sentcount == 0) onlinecheck_check_timer(dp);
}

int dp_onlinecheck_set_config(datapipe* dp, const onlinecheckcfg* cfg) {
  if (!cfg) return -1;
  onlinecheck_state* st = onlinecheck_state_get(dp);
  if (!st) return -1;
  // Zero fields take the same defaults as the control file: 5, 4, 60 and 5. These timings are
  // stored before the mode setters below, which may act on the timer at once.
  st->timeoutbase = cfg->timeoutbase ? u32(cfg->timeoutbase) : 5;
  st->nretry = cfg->nretry ? u32(cfg->nretry) : 4;
  st->check_interval = cfg->check_interval ? u32(cfg->check_interval) : 60;
  st->check_delay = cfg->check_delay ? u32(cfg->check_delay) : 5;
  onlinecheck_set_fallback_lifetime(dp, u32(cfg->fallback_lifetime));
  st->disconnect_when_offline = cfg->disconnect_when_offline ? 1 : 0;
  onlinecheck_set_checkmode(dp, u32(cfg->checkmode));
  onlinecheck_set_offlinemode(dp, u32(cfg->offlinemode));
  st->dnsserver4_mode = u32(cfg->dnsserver4_mode);
  st->dnsserver6_mode = u32(cfg->dnsserver6_mode);
  return 0;
}

int dp_onlinecheck_set_disconnect_function(datapipe* dp, void (*fn)(datapipe* dp, void* arg), void* arg) {
  onlinecheck_state* st = onlinecheck_state_get(dp);
  if (!st) return -1;
  // A reader that sees the new function also sees its argument.
  __atomic_store_n(&st->disconnect_arg, arg, __ATOMIC_RELAXED);
  // The release store keeps the argument's store ahead of it; a reader needs an acquire load of
  // the function to rely on that order.
  __atomic_store_n(&st->disconnect, fn, __ATOMIC_RELEASE);
  return 0;
}

int dp_onlinecheck_set_status_cb(datapipe* dp, dp_report_cb fn, void* arg) {
  onlinecheck_state* st = onlinecheck_state_get(dp);
  if (!st) return -1;
  __atomic_store_n(&st->status_arg, arg, __ATOMIC_RELAXED);
  // Published like the disconnect pair, argument first, so the two stores must not be swapped.
  __atomic_store_n(&st->status_cb, fn, __ATOMIC_RELEASE);
  return 0;
}

// Acts in interval mode only; in another mode it changes nothing and still returns 0.
int dp_onlinecheck_trigger(datapipe* dp) {
  onlinecheck_state* st = onlinecheck_state_get(dp);
  if (!st) return -1;
  if (st->checkmode != onlinecheck_checkmode_interval) return 0;
  {
    // The three fields change together, so a check timer callback running at the same time can
    // notice the reset through `resets` instead of carrying on with the old count.
    SpinLockBh g(&st->statelock);
    st->sentcount = 0;
    st->start_check = 0;
    st->resets++;
  }
  // Called after the lock is released, with the sent count already 0, so the timer finds a check
  // that has not begun.
  onlinecheck_set_timer(dp, 0);
  return 0;
}
