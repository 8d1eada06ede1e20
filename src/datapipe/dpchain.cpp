// The connection state of a pipe's chains: the owner reports transitions,
// modules ask the owner to connect or resume. Each transition stores the
// new state first (so that notifier functions already see it), raises its
// events in order and calls the owner's status callback last.
#include "datapipe/datapipe.h"

namespace {

// Adds the address family to an event code. Only the pipe's IPv6 chain gets the IPv6 bit; any
// other chain, the control chain included, reports as IPv4.
u32 chain_event(const dpmodchain* chain, u32 code) {
  const datapipe* dp = chain->dp;
  return code | (chain == &dp->ipv6chain ? DP_EVENT_IPV6 : DP_EVENT_IPV4);
}

void raise_event(dpmodchain* chain, u32 code) { dp_call_notifier(chain->dp, chain_event(chain, code)); }

// Without a callback nothing is refused; with one, a zero result refuses.
bool connect_refused(dpmodchain* chain) {
  return chain->connect_allowed && !chain->connect_allowed(chain->dp, chain->connect_allowed_arg);
}

}  // namespace

// Reports a chain as up, whatever state it was in; a repeated call does nothing. The old state is
// kept because it decides between the resume and the connect events after connstatus has been
// overwritten.
void dpmodchain_connected(dpmodchain* chain) {
  const u32 old = chain->connstatus;
  if (old == DP_CONN_CONNECTED) return;
  chain->connstatus = DP_CONN_CONNECTED;
  datapipe* dp = chain->dp;
  // A suspended chain that went through dpmodchain_connecting is CONNECTING by now, so it takes
  // the connect path below instead of this one.
  if (old == DP_CONN_SUSPENDED || old == DP_CONN_RESUMING) {
    raise_event(chain, DP_EVENT_RESUMED);
    raise_event(chain, DP_EVENT_READY_TO_SEND);
    if (chain->cb_resumed) chain->cb_resumed(dp, chain->cb_arg);
    return;
  }
  raise_event(chain, DP_EVENT_CONNECTED);
  raise_event(chain, DP_EVENT_READY_TO_SEND);
  if (chain->cb_connected) chain->cb_connected(dp, chain->cb_arg);
}

// Accepts any state but CONNECTED and raises RESUMED alone, without the READY_TO_SEND that
// dpmodchain_connected adds.
void dpmodchain_resumed(dpmodchain* chain) {
  if (chain->connstatus == DP_CONN_CONNECTED) return;
  chain->connstatus = DP_CONN_CONNECTED;
  raise_event(chain, DP_EVENT_RESUMED);
  if (chain->cb_resumed) chain->cb_resumed(chain->dp, chain->cb_arg);
}

// Only a connected chain can be suspended; in any other state the call changes nothing and raises
// no event.
void dpmodchain_suspended(dpmodchain* chain) {
  if (chain->connstatus != DP_CONN_CONNECTED) return;
  chain->connstatus = DP_CONN_SUSPENDED;
  raise_event(chain, DP_EVENT_SUSPENDED);
  if (chain->cb_suspended) chain->cb_suspended(chain->dp, chain->cb_arg);
}

void dpmodchain_disconnected(dpmodchain* chain) {
  const u32 old = chain->connstatus;
  if (old == DP_CONN_DISCONNECTED) return;
  chain->connstatus = DP_CONN_DISCONNECTED;
  raise_event(chain, DP_EVENT_DISCONNECTED);
  // The callback's middle argument is 1 when a connection attempt ended, that is when the old
  // state was CONNECTING, and 0 when the chain was connected, suspended or resuming.
  if (chain->cb_disconnected) chain->cb_disconnected(chain->dp, old == DP_CONN_CONNECTING ? 1 : 0, chain->cb_arg);
}

// Changes the state only, with no event and no callback. A chain already connected keeps its
// state.
int dpmodchain_connecting(dpmodchain* chain) {
  const u32 s = chain->connstatus;
  if (s == DP_CONN_DISCONNECTED || s == DP_CONN_SUSPENDED || s == DP_CONN_RESUMING)
    chain->connstatus = DP_CONN_CONNECTING;
  return 0;
}

// Starts a connection without a packet to trigger it, so the connect function gets a null one. The
// result is 0 in every case; the outcome shows only in connstatus.
int dpmodchain_setup_connection(dpmodchain* chain) {
  const u32 s = chain->connstatus;
  if (s == DP_CONN_CONNECTING || s == DP_CONN_CONNECTED) return 0;
  if (connect_refused(chain)) return 0;
  // This comes before the reject_tx check, so a chain without a connect function comes up even
  // when that flag is set.
  if (!chain->connect) {
    dpmodchain_connected(chain);
    return 0;
  }
  if (chain->reject_tx) return 0;
  // Stored before the call because the connect function may report success from within; stored
  // afterwards, CONNECTING would overwrite CONNECTED.
  chain->connstatus = DP_CONN_CONNECTING;
  chain->connect(chain->connect_arg, nullptr);
  return 0;
}

// Takes the same decisions as dpmodchain_setup_connection, but traces each outcome at the module
// and hands its packet to the connect function. When that function isn't called, the packet is
// left untouched.
int dpmod_setup_connection(dpmod* mod, sk_buff* skb) {
  dpmodchain* chain = mod->chain;
  if (chain->connstatus == DP_CONN_CONNECTING) {
    dpmod_trace(mod, "dpmod_setup_connection: already connecting");
    return 0;
  }
  if (chain->connstatus == DP_CONN_CONNECTED) {
    dpmod_trace(mod, "dpmod_setup_connection: already connected");
    return 0;
  }
  if (connect_refused(chain)) {
    dpmod_trace(mod, "dpmod_setup_connection: connect not allowed");
    return 0;
  }
  if (!chain->connect) {
    dpmod_trace(mod, "dpmod_setup_connection: no connsetup function");
    dpmodchain_connected(chain);
    return 0;
  }
  if (chain->reject_tx) {
    dpmod_trace(mod, "dpmod_setup_connection: reject tx flag is set");
    return 0;
  }
  dpmod_trace(mod, "dpmod_setup_connection: calling connect function");
  chain->connstatus = DP_CONN_CONNECTING;
  chain->connect(chain->connect_arg, skb);
  return 0;
}

// Acts only on a suspended chain. The first packet moves it to RESUMING, so a second one arriving
// meanwhile stops at this check and resume isn't called twice.
int dpmod_resume_connection(dpmod* mod, sk_buff* skb) {
  dpmodchain* chain = mod->chain;
  if (chain->connstatus != DP_CONN_SUSPENDED) {
    dpmod_trace(mod, "dpmod_resume_connection: not suspended");
    return 0;
  }
  if (connect_refused(chain)) {
    dpmod_trace(mod, "dpmod_resume_connection: connect not allowed");
    return 0;
  }
  if (!chain->resume) {
    dpmod_trace(mod, "dpmod_resume_connection: no resume function");
    dpmodchain_resumed(chain);
    return 0;
  }
  dpmod_trace(mod, "dpmod_resume_connection: calling resume function");
  // Set first for the same reason as CONNECTING above: resume may report the chain as up before it
  // returns.
  chain->connstatus = DP_CONN_RESUMING;
  chain->resume(chain->resume_arg, skb);
  return 0;
}

// Passes the callback's own value through, so callers should test for nonzero rather than for 1.
int dpmod_connallowed(dpmod* mod) {
  dpmodchain* chain = mod->chain;
  return chain->connect_allowed ? chain->connect_allowed(chain->dp, chain->connect_allowed_arg) : 1;
}

int dpmod_isconnected(dpmod* mod) { return mod->chain->connstatus == DP_CONN_CONNECTED; }
int dpmod_issuspended(dpmod* mod) { return mod->chain->connstatus == DP_CONN_SUSPENDED; }
// Resuming counts as connecting, so a RESUMING chain is neither connected nor suspended to the two
// functions above.
int dpmod_isconnecting(dpmod* mod) {
  const u32 s = mod->chain->connstatus;
  return s == DP_CONN_CONNECTING || s == DP_CONN_RESUMING;
}

u32 dpmodchain_get_connstatus(dpmodchain* chain) { return chain->connstatus; }

// ---------------------------------------------------------------------------
// The owner's chain functions.

void dpmodchain_set_connectfunc(dpmodchain* chain, void (*func)(void*, sk_buff*), void* arg) {
  // Clearing the function sets the state directly, without events or callbacks, and a later
  // dpmodchain_connected then returns early. Setting one leaves the current state alone.
  chain->connect = func;
  chain->connect_arg = arg;
  // A chain that cannot be connected counts as up.
  if (!func) chain->connstatus = DP_CONN_CONNECTED;
}

void dpmodchain_set_resumefunc(dpmodchain* chain, void (*func)(void*, sk_buff*), void* arg) {
  chain->resume = func;
  chain->resume_arg = arg;
  // With no resume function left, a suspended chain goes straight back up, again silently; a chain
  // in RESUMING is not touched.
  if (!func && chain->connstatus == DP_CONN_SUSPENDED) chain->connstatus = DP_CONN_CONNECTED;
}

void dpmodchain_set_connect_allowfunc(dpmodchain* chain, int (*func)(datapipe*, void*), void* arg) {
  // A null function lifts the restriction: connect_refused and dpmod_connallowed then allow every
  // attempt.
  chain->connect_allowed = func;
  chain->connect_allowed_arg = arg;
}

void dpmodchain_set_disable_native_func(dpmodchain* chain, void (*func)(void*), void* arg) {
  chain->disable_native = func;
  chain->disable_native_arg = arg;
}

void dpmodchain_set_connstatus_callbacks(dpmodchain* chain, void (*connected)(datapipe*, void*),
                                         void (*suspended)(datapipe*, void*), void (*resumed)(datapipe*, void*),
                                         void (*disconnected)(datapipe*, int, void*), void* arg) {
  // All four share one argument, and any of them may be null, since each is tested before it is
  // called.
  chain->cb_connected = connected;
  chain->cb_suspended = suspended;
  chain->cb_resumed = resumed;
  chain->cb_disconnected = disconnected;
  chain->cb_arg = arg;
}
