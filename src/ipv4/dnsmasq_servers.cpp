// DNS masquerading: which servers the redirected queries go to. The state is
// the pipe's, so the connection's servers are kept and reported whether or
// not the module sits in the pipe.
#include "ipv4/dnsmasq.h"

#include "support/xxxmsg.h"

// Works out which pair of DNS servers redirected queries go to and keeps it in a state hung off
// the pipe. The setters share one path: get or create the state, change it under its lock, select
// the effective pair, then report it after unlocking. Selection also refreshes the flag that
// packet paths read without the lock. Getters take the same lock but never create the state, so an
// untouched pipe reads as zeros.
dnsmasq_state* dnsmasq_state_get(datapipe* dp) {
  dnsmasq_state* st = __atomic_load_n(&dp->dnsmasq, __ATOMIC_ACQUIRE);
  if (st) return st;
  st = static_cast<dnsmasq_state*>(dpenv_malloc0(sizeof(dnsmasq_state)));
  if (!st) return nullptr;
  spin_lock_init(&st->lock);
  st->transparent = 1;
  dnsmasq_state* expected = nullptr;
  // Two first users can race here. The release half publishes the initialised lock along with the
  // pointer; the loser frees its own copy and returns the winner's, which the failed exchange left
  // in expected.
  if (!__atomic_compare_exchange_n(&dp->dnsmasq, &expected, st, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    dpenv_free(st);
    return expected;
  }
  return st;
}

// Takes no lock, so nothing else may still be using the state. Hashed entries are not freed here
// and point back at the state, so they must be gone first.
void dp_dnsmasq_release(datapipe* dp) {
  dnsmasq_state* st = dp->dnsmasq;
  if (!st) return;
  while (dnsmasq_stackent* s = st->stack) {
    st->stack = s->next;
    dpenv_free(s);
  }
  dpenv_free(st);
  dp->dnsmasq = nullptr;
}

// Each slot is chosen separately: overwrite, then the top stack set only, then normal. With
// overwrite {0, C}, top {B, 0} and normal {N1, N2} the result is {B, C}.
void dnsmasq_select_locked(dnsmasq_state* st, dnsmasq_notify_call* call) {
  be32 e[2];
  for (int i = 0; i < 2; i++) {
    if (st->overwrite[i] != be32{})
      e[i] = st->overwrite[i];
    else if (st->stack && st->stack->dns[i] != be32{})
      e[i] = st->stack->dns[i];
    else
      e[i] = st->normal[i];
  }
  // A lone server fills both slots: {0, B} becomes {B, B}. Both stay zero only when no source has
  // a server.
  const be32 d1 = e[0] != be32{} ? e[0] : e[1];
  const be32 d2 = e[1] != be32{} ? e[1] : d1;
  if (d1 != st->to[0] || d2 != st->to[1]) {
    st->to[0] = d1;
    st->to[1] = d2;
    // The packet paths peek at the flag before taking the lock.
    const bool redirect =
        (d1 != be32{} || d2 != be32{}) && (st->from[0] != be32{} || st->from[1] != be32{} || (st->flags & DNSMASQ_MODE_ALL));
    WRITE_ONCE(st->transparent, redirect ? 0u : 1u);
  }
  *call = {st->notify, st->notify_arg, d1, d1 == d2 ? be32{} : d2};
}

void dnsmasq_notify(const dnsmasq_notify_call& call) {
  if (call.fn) call.fn(call.arg, call.d1, call.d2);
}

namespace {

// Runs `change` on the state under its lock, then selects and notifies.
template <typename F>
bool with_state(datapipe* dp, F change) {
  dnsmasq_state* st = dnsmasq_state_get(dp);
  if (!st) {
    (void)dp;
    dpenv_errmsg("dnsmasq: no memory for state");
    return false;
  }
  dnsmasq_notify_call call;
  {
    SpinLockBh g(&st->lock);
    change(st);
    dnsmasq_select_locked(st, &call);
  }
  // Called after the guard's scope ends, because a callback that reads the servers back would take
  // the same lock.
  dnsmasq_notify(call);
  return true;
}

void get_pair(datapipe* dp, be32 (dnsmasq_state::*pair)[2], be32* d1, be32* d2) {
  be32 a{}, b{};
  if (dnsmasq_state* st = __atomic_load_n(&dp->dnsmasq, __ATOMIC_ACQUIRE)) {
    SpinLockBh g(&st->lock);
    a = (st->*pair)[0];
    b = (st->*pair)[1];
  }
  if (d1) *d1 = a;
  if (d2) *d2 = b;
}

}  // namespace

int dp_set_dnsmasq_masquerading(datapipe* dp, be32 masq1, be32 up1, be32 masq2, be32 up2, u32 flags) {
  const bool ok = with_state(dp, [&](dnsmasq_state* st) {
    // A zero upstream keeps the stored server, unlike dp_set_dnsmasq_dnsservers, where zero clears
    // it.
    if (up1 != be32{}) st->normal[0] = up1;
    if (up2 != be32{}) st->normal[1] = up2;
    st->from[0] = masq1 != be32{} ? masq1 : masq2;
    st->from[1] = masq2 != be32{} ? masq2 : masq1;
    st->flags = flags;
  });
  return ok ? 0 : -1;
}

void dp_set_dnsmasq_dnsservers(datapipe* dp, be32 dns1, be32 dns2) {
  with_state(dp, [&](dnsmasq_state* st) {
    st->normal[0] = dns1;
    st->normal[1] = dns2;
  });
}

void dp_get_dnsmasq_used_dnsservers(datapipe* dp, be32* dns1, be32* dns2) { get_pair(dp, &dnsmasq_state::to, dns1, dns2); }

void dp_get_dnsmasq_dnsservers(datapipe* dp, be32* dns1, be32* dns2) { get_pair(dp, &dnsmasq_state::normal, dns1, dns2); }

void dp_set_dnsmasq_overwrite_dnsservers(datapipe* dp, be32 dns1, be32 dns2) {
  with_state(dp, [&](dnsmasq_state* st) {
    st->overwrite[0] = dns1;
    st->overwrite[1] = dns2;
  });
}

namespace {
// Needs the lock held. Walking the links rather than the nodes lets the head be removed like any
// other; the caller frees the result.
dnsmasq_stackent* unlink_set(dnsmasq_state* st, void* id) {
  for (dnsmasq_stackent** l = &st->stack; *l; l = &(*l)->next) {
    if ((*l)->id != id) continue;
    dnsmasq_stackent* s = *l;
    *l = s->next;
    return s;
  }
  return nullptr;
}
}  // namespace

int dp_push_dnsservers(datapipe* dp, void* id, be32 dns1, be32 dns2) {
  auto* fresh = static_cast<dnsmasq_stackent*>(dpenv_malloc(sizeof(dnsmasq_stackent)));
  dnsmasq_stackent* old = nullptr;
  const bool ok = with_state(dp, [&](dnsmasq_state* st) {
    // Unlinking comes before st->stack is read, so the new set cannot point at the one being
    // freed. A repeated id therefore moves to the top.
    old = unlink_set(st, id);
    if (!fresh) return;
    *fresh = {st->stack, id, {dns1, dns2}};
    st->stack = fresh;
  });
  dpenv_free(old);
  if (!ok) {
    dpenv_free(fresh);
    return -1;
  }
  return fresh ? 0 : -1;
}

int dp_pop_dnsservers(datapipe* dp, void* id) {
  dnsmasq_stackent* old = nullptr;
  with_state(dp, [&](dnsmasq_state* st) { old = unlink_set(st, id); });
  if (!old) return -1;
  dpenv_free(old);
  return 0;
}

void dp_set_dnsmasq_dnsservers_notifyfunc(datapipe* dp, dnsmasq_notify_fn fn, void* arg) {
  dnsmasq_state* st = dnsmasq_state_get(dp);
  if (!st) return;
  SpinLockBh g(&st->lock);
  st->notify = fn;
  st->notify_arg = arg;
}

void dp_set_dnsmasq_transparent(datapipe* dp) {
  with_state(dp, [&](dnsmasq_state* st) {
    st->flags &= ~u32(DNSMASQ_MODE_ALL);
    st->from[0] = st->from[1] = be32{};
    // Zeroing the pair makes the selection that follows see a change if a server remains, and it
    // then computes the flag from the cleared settings.
    st->to[0] = st->to[1] = be32{};
    WRITE_ONCE(st->transparent, 1u);
  });
}

u32 dp_dnsmasq_active_entries(datapipe* dp) {
  dnsmasq_state* st = __atomic_load_n(&dp->dnsmasq, __ATOMIC_ACQUIRE);
  if (!st) return 0;
  u32 n = 0;
  SpinLockBh g(&st->lock);
  for (dnsmasqentry* b : st->client_hash)
    for (dnsmasqentry* e = b; e; e = e->next_client)
      if ((e->flags & (DNSMASQ_F_ANSWERED | DNSMASQ_F_FORWARDED)) != (DNSMASQ_F_ANSWERED | DNSMASQ_F_FORWARDED)) n++;
  return n;
}

void dp_dnsmasq_print(datapipe* dp) {
  dnsmasq_state* st = __atomic_load_n(&dp->dnsmasq, __ATOMIC_ACQUIRE);
  if (!st) return;
  SpinLockBh g(&st->lock);
  for (dnsmasqentry* b : st->client_hash)
    for (dnsmasqentry* e = b; e; e = e->next_client) {
    }
}
