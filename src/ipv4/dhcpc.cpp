// The DHCPv4 client's machine: states, events, timers, what entering a
// state does to the pipe, and the owner's operations.
//
// Serialisation: every outer entry (a timer expiry, an owner call, the
// chain's disconnect notice, the receive path) takes the instance lock,
// runs the machine to completion and queues what must leave the client.
// The queue is carried out in order after the lock is released, by one
// processor at a time (an entry that finds another processor carrying it
// out leaves its actions to that one). The timer wheel is touched only
// there too: stopping or re-arming a timer may wait for its callout, which
// would deadlock under the lock the callout needs; a callout whose timer
// was stopped or re-armed meanwhile carries an old generation and is
// ignored.
#include "ipv4/dhcpc.h"

#include <cstring>

#include "datapipe/dphelper.h"
#include "platform/random.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "support/ctimer.h"

namespace {

// Runs a DHCP client as a table of state and event pairs, handle(), whose rows change fields and
// queue work instead of touching the pipe. dhcpc_leave() carries that work out: timer changes
// through run_wheel(), the rest through run_action(). Sending and entering a state feed events
// back into the table, so one call can pass through several states: entering init sends a
// discover, whose discover-sent event moves on to selecting. Reaching bound turns the lease into a
// bind action for bind_pipe(); reaching stopped or init wipes it. The owner functions at the end
// change settings or feed events under the same lock.
constexpr char kNoModule[] = "%s: %s: no dhcpc module in this pipe";

// Indexed by state number, so the order must follow the state constants; the bound 7 in
// dhcpc_state2str is the length of this table.
const char* const kStates[] = {"stopped", "init", "selecting", "requesting", "bound", "renewing", "rebinding"};
// Indexed by event number in the same way, with the bound 15 in dhcpc_event2str.
const char* const kEvents[] = {"request-sent", "discover-sent", "offer-received", "nak-received",
                               "ack-received", "t1-fired", "t2-fired", "timeout", "leasetimedout", "stop",
                               "abort", "forcerew-received", "inform", "inform_timeout", "inform_abort"};

u32 now() { return ctimer_elapsedsecs(); }
// Dropping the top bit keeps the value non-negative as an s32.
u32 random31() { return prandom_u32() & 0x7FFFFFFFu; }
void new_xid(dhcpc* c) { c->xid = random31(); }
// Adds -1, 0 or 1 second: an interval of 4 becomes 3, 4 or 5. An interval of 1 could become 0,
// which dhcpc_set_timer refuses.
s32 with_jitter(s32 interval) { return interval + s32(random31() % 3) - 1; }
bool is_zero(be32 a) { return a == be32{}; }

// Broadcast and multicast gateways are no next hop.
bool unicast_gateway(be32 a) {
  const u32 h = be32_to_cpu(a);
  return h != 0xFFFFFFFFu && (h & 0xF0000000u) != 0xE0000000u;
}

}  // namespace

// Returns a zeroed slot that the caller fills before giving up the lock. On null the action is
// lost, and whatever was to be attached to it still belongs to the caller.
dhcpc_action* dhcpc_queue_action(dhcpc* c, u32 kind) {
  dhcpc_action* a;
  // Once the overflow list is in use, new actions go there even if the ring has room again.
  // pop_action empties the ring first, so a newer action put into the ring would overtake the
  // older ones on the list.
  if (c->action_count < DHCPC_ACTIONS && !c->overflow) {
    a = &c->actions[(c->action_head + c->action_count) % DHCPC_ACTIONS];
    c->action_count++;
  } else {
    auto* n = static_cast<dhcpc_action_node*>(dpmod_malloc(c->mod, sizeof(dhcpc_action_node)));
    if (!n) {
      dpmod_errmsg(c->mod, "no memory for an action, %s dropped", kind == DHCPC_ACT_SEND ? "packet" : "report");
      return nullptr;
    }
    n->next = nullptr;
    // pop_action frees nodes without updating overflow_tail, so with an empty list the tail may
    // point into a freed node and has to be set anew.
    if (!c->overflow) c->overflow_tail = &c->overflow;
    *c->overflow_tail = n;
    c->overflow_tail = &n->next;
    a = &n->a;
  }
  // Slots are reused, and a bind that gets no routes relies on its pointer and count being zero
  // here.
  memset(a, 0, sizeof *a);
  a->kind = kind;
  return a;
}

namespace {

dhcpc_action* queue_action(dhcpc* c, u32 kind) { return dhcpc_queue_action(c, kind); }

void queue_error(dhcpc* c, u32 code) {
  if (dhcpc_action* a = queue_action(c, DHCPC_ACT_ERROR)) a->code = code;
}

void send_message(dhcpc* c, u8 type) {
  // A message that cannot be built is treated as sent: the timers retry.
  sk_buff* skb = gen_request(c, type);
  if (!skb) return;
  // The queued action takes over the packet; if nothing could be queued, it is freed here.
  if (dhcpc_action* a = queue_action(c, DHCPC_ACT_SEND))
    a->skb = skb;
  else
    kfree_skb(skb);
}

void stop_timer(dhcpc* c, u32 t) {
  // The expiry is set even for a timer that is not running; the wheel and the generation are left
  // alone in that case.
  c->expiry[t] = now();
  if (!c->armed[t]) return;
  c->armed[t] = 0;
  // Makes timer_fired ignore a callout that has already started and is waiting for the lock.
  c->generation[t]++;
  c->wheel_op[t] = DHCPC_WHEEL_STOP;
}

void stop_all_timers(dhcpc* c) {
  for (u32 t = 0; t < DHCPC_TIMERS; t++) stop_timer(c, t);
}

// Half the time left until the timer expires, at least 60 seconds.
s32 renewal_interval(const dhcpc* c, u32 t) {
  if (!c->armed[t]) return 60;
  // The signed difference keeps working when the seconds counter wraps, and turns a passed expiry
  // into a negative value, which the floor lifts to 60. With 1350 seconds left the result is 675;
  // with 100 left, 50 becomes 60.
  const s32 left = s32(c->expiry[t] - now()) / 2;
  return left < 60 ? 60 : left;
}

void free_routes(dhcpc* c) {
  while (dhcpc_route* r = c->routes) {
    c->routes = r->next;
    dpmod_free(c->mod, r);
  }
}

void clear_lease(dhcpc* c) {
  // t1, t2 and lease_time are not wiped, so dp_dhcpc_get_times goes on reporting the last values
  // after the lease has ended.
  memset(c->server_mac, 0, sizeof c->server_mac);
  c->server_source = be32{};
  c->offered_address = be32{};
  c->siaddr = be32{};
  c->giaddr = be32{};
  c->server_identifier = be32{};
  c->address = be32{};
  c->netmask = be32{};
  c->gateway = be32{};
  c->dns[0] = c->dns[1] = be32{};
  c->lease_mtu = 0;
  c->ntp[0] = c->ntp[1] = be32{};
  free_routes(c);
}

void enter_bound(dhcpc* c) {
  // The three times must have been stored before the state is entered; a zero one is logged and
  // its timer is not set.
  dhcpc_set_timer(c, DHCPC_TIMER_T1, c->t1);
  dhcpc_set_timer(c, DHCPC_TIMER_T2, c->t2);
  dhcpc_set_timer(c, DHCPC_TIMER_LEASE, c->lease_time);
  // Remembers which setting of the broadcast flag has led to a lease, so that retransmit_discover
  // stops switching away from it.
  if (c->broadcast)
    c->worked_with_broadcast = 1;
  else
    c->worked_without_broadcast = 1;
  dhcpc_action* a = queue_action(c, DHCPC_ACT_BIND);
  if (!a) return;
  dhcpc_bind* b = &a->bind;
  b->address = c->address;
  b->netmask = c->netmask;
  b->gateway = unicast_gateway(c->gateway) ? c->gateway : be32{};
  b->dns[0] = c->dns[0];
  b->dns[1] = c->dns[1];
  b->ntp[0] = c->ntp[0];
  b->ntp[1] = c->ntp[1];
  b->mtu = c->lease_mtu;
  // The routes leave with a copy: the lease's list may be replaced before
  // the pipe gets them.
  u32 n = 0;
  for (const dhcpc_route* r = c->routes; r; r = r->next) n++;
  if (n) {
    b->routes = static_cast<dhcpc_route*>(dpmod_malloc(c->mod, n * sizeof(dhcpc_route)));
    // If the copy cannot be allocated, nroutes stays 0 and the address is still bound, just
    // without the lease's routes.
    if (b->routes) {
      b->nroutes = n;
      n = 0;
      // The copied next links still point into the lease's list; the copy must be read by index up
      // to nroutes.
      for (const dhcpc_route* r = c->routes; r; r = r->next) b->routes[n++] = *r;
    }
  }
  // Taken by value, as the call is made after the lock is released. A callback replaced in the
  // meantime still runs once for this bind, so its arg must stay valid until then.
  b->renew = c->renew;
}

// --- carrying out ---

void bind_pipe(dhcpc* c, dhcpc_bind* b) {
  dpmod* mod = c->mod;
  datapipe* dp = mod->dp;
  dp_set_snd_ipaddr(dp, b->address);
  dp_set_netmask(dp, b->netmask);
  dp_set_ipv4_dnsservers(dp, b->dns[0], b->dns[1]);
  dp_set_gateway(dp, b->gateway);
  dp_set_ntp_servers(dp, b->ntp[0], b->ntp[1]);
  // The pipe's MTU before the first lease MTU is kept to be restored; it
  // is read here, where the client's own changes of it are made.
  u16 mtu = 0;
  dhcpc_enter(c);
  if (b->mtu) {
    // Only the first lease MTU saves the pipe's own. With a pipe at 1500, leases of 1492 and then
    // 1400 leave 1500 saved; a later lease without an MTU sets 1500 again and empties saved_mtu,
    // so the next lease MTU saves afresh.
    if (!c->saved_mtu) c->saved_mtu = dp_get_snd_mtu(dp);
    mtu = b->mtu;
  } else if (c->saved_mtu) {
    mtu = c->saved_mtu;
    c->saved_mtu = 0;
  }
  spin_unlock_bh(&mod->lock);
  if (mtu) dp_set_snd_mtu(dp, mtu);
  // The previous lease's routes go before the new ones are added, so a renewal with a changed list
  // leaves no old entries behind.
  dp_clear_routes(dp, DP_ROUTE_DHCP);
  for (u32 i = 0; i < b->nroutes; i++) {
    const dhcpc_route& r = b->routes[i];
    if (dp_add_route(dp, r.destination, r.prefixlen, r.gateway, DP_ROUTE_DHCP) < 0) {
      // The destination's text is copied before ipaddr2str runs again for the gateway, so the
      // message does not need both results to stay valid together.
      char dst[20];
      strncpy(dst, ipaddr2str(r.destination), sizeof dst - 1);
      dst[sizeof dst - 1] = 0;
      dpmod_errmsg(mod, "can't add route: %s/%u -> %s", dst, unsigned(r.prefixlen), ipaddr2str(r.gateway));
    }
  }
  // Old host routes are removed before the lookups below, which would otherwise find the server's
  // own earlier route. The new DHCP routes are already in place by then, so the gateway found can
  // come from this lease.
  dp_clear_routes(dp, DP_ROUTE_HOST);
  for (be32 dns : b->dns) {
    if (is_zero(dns)) continue;
    be32 gw{};
    dp_find_route(dp, dns, &gw, nullptr);
    if (dp_add_route(dp, dns, 32, gw, DP_ROUTE_HOST) < 0)
      dpmod_errmsg(mod, "can't add route(dns): %s/32", ipaddr2str(dns));
  }
  dp_commit_routes(dp);
  // Asked before the chain is told it is connected: a chain that already was means a repeated
  // bind, and the callback is skipped on the first one. No lock is held, so the callback may use
  // the owner operations; what they queue waits for the running drain.
  if (dpmodchain_get_connstatus(mod->chain) == DP_CONN_CONNECTED && b->renew.func) b->renew.func(b->renew.arg);
  dpmodchain_connected(mod->chain);
}

void clear_pipe(datapipe* dp) {
  dp_set_snd_ipaddr(dp, be32{});
  dp_set_netmask(dp, be32{});
  dp_set_ipv4_dnsservers(dp, be32{}, be32{});
  dp_set_gateway(dp, be32{});
  dp_clear_routes(dp, DP_ROUTE_DHCP);
  dp_clear_routes(dp, DP_ROUTE_HOST);
  dp_commit_routes(dp);
}

void timer_expired(void* arg1, void* arg2, void* arg3);

// Called without the lock, on values dhcpc_leave copied under it. The generation travels as the
// callout's third argument and comes back through timer_expired for the comparison in timer_fired.
void run_wheel(dhcpc* c, u32 t, u32 op, u32 secs, uintptr_t generation) {
  if (op == DHCPC_WHEEL_STOP) {
    ctimer_unsetup_internal(&c->timer[t], CTIMER_KIND_DPTIMER);
    return;
  }
  // A dptimer callout takes no lock: the callback takes the client's.
  const int rc = dptimer_setup(&c->timer[t], 0, secs, 1, timer_expired, c, reinterpret_cast<void*>(uintptr_t(t)),
                               reinterpret_cast<void*>(generation));
  if (rc < 0) dpmod_errmsg(c->mod, "T%u: setup timer failed (rc %d)", unsigned(t), rc);
}

void run_action(dhcpc* c, dhcpc_action* a) {
  dpmod* mod = c->mod;
  switch (a->kind) {
    case DHCPC_ACT_SEND:
      dpmod_snd_packet(mod, a->skb);
      break;
    case DHCPC_ACT_CLEAR:
      clear_pipe(mod->dp);
      break;
    case DHCPC_ACT_DISCONNECTED:
      dhcpc_enter(c);
      // Telling the chain brings its notice back to dhcpc_disconnected. The owner may have started
      // the client again by then, and without the flag that notice would abort the new attempt.
      c->own_disconnect = 1;
      spin_unlock_bh(&mod->lock);
      dpmodchain_disconnected(mod->chain);
      dhcpc_enter(c);
      c->own_disconnect = 0;
      spin_unlock_bh(&mod->lock);
      break;
    case DHCPC_ACT_BIND:
      bind_pipe(c, &a->bind);
      // The route copy belongs to the action and is released once the pipe has been set up.
      dpmod_free(mod, a->bind.routes);
      break;
    case DHCPC_ACT_ERROR:
      dpmod_call_errorcb(mod, DHCPC_ERROR_KIND, a->code, nullptr);
      break;
    case DHCPC_ACT_REPORT:
      dhcpc_run_report(c, &a->report);
      dhcpc_free_report(c, &a->report);
      break;
  }
}

// The oldest decided action, under the lock; false when none is left.
bool pop_action(dhcpc* c, dhcpc_action* out) {
  // The ring holds older actions than the list, so it is emptied first.
  if (c->action_count) {
    *out = c->actions[c->action_head];
    c->action_head = (c->action_head + 1) % DHCPC_ACTIONS;
    c->action_count--;
    return true;
  }
  dhcpc_action_node* n = c->overflow;
  if (!n) return false;
  *out = n->a;
  c->overflow = n->next;
  dpmod_free(c->mod, n);
  return true;
}

// Releases what an undelivered action owns without carrying it out. A new kind that carries memory
// needs a line here as well as in run_action.
void discard_action(dhcpc* c, dhcpc_action* a) {
  if (a->kind == DHCPC_ACT_SEND) kfree_skb(a->skb);
  if (a->kind == DHCPC_ACT_BIND) dpmod_free(c->mod, a->bind.routes);
  if (a->kind == DHCPC_ACT_REPORT) dhcpc_free_report(c, &a->report);
}

// The wheel's callout: stale generations are expiries of a timer stopped
// or re-armed after this one was set.
void timer_fired(dhcpc* c, u32 t, uintptr_t generation) {
  // Indexed by timer number, so the order must follow the timer constants.
  static const u32 events[DHCPC_TIMERS] = {DHCPC_EV_TIMEOUT, DHCPC_EV_T1_FIRED, DHCPC_EV_T2_FIRED,
                                           DHCPC_EV_LEASETIMEDOUT, DHCPC_EV_INFORM_TIMEOUT};
  dhcpc_enter(c);
  // The range test comes first because t indexes the arrays. A timer that was stopped fails on
  // armed, one that was set again fails on the generation.
  if (t < DHCPC_TIMERS && c->armed[t] && c->generation[t] == generation) {
    // Cleared before the event is handled: handlers often set the same timer again, and clearing
    // it afterwards would undo that.
    c->armed[t] = 0;
    c->expiry[t] = now();
    dhcpc_handle_event(c, events[t]);
  }
  dhcpc_leave(c);
}

void timer_expired(void* arg1, void* arg2, void* arg3) {
  timer_fired(static_cast<dhcpc*>(arg1), u32(reinterpret_cast<uintptr_t>(arg2)), reinterpret_cast<uintptr_t>(arg3));
}

void dhcpc_disconnected(dpmod* mod) {
  auto* c = static_cast<dhcpc*>(mod->ctx);
  dhcpc_enter(c);
  if (!c->own_disconnect) dhcpc_handle_event(c, DHCPC_EV_ABORT);
  dhcpc_leave(c);
}

int dhcpc_attach(dpmod* mod) {
  auto* c = static_cast<dhcpc*>(mod->ctx);
  // Must be set before the notifier is registered, since dhcpc_enter reaches the lock through it;
  // dhcpc_of also takes a client without it as absent.
  c->mod = mod;
  c->state = DHCPC_STOPPED;
  c->broadcast = 0;
  c->worked_with_broadcast = 0;
  c->worked_without_broadcast = 0;
  c->forcerenew_rl = dp_ratelimit{};
  adjust_ratelimit(&c->forcerenew_rl);
  dpmod_register_notifier(mod, DP_EVENT_DISCONNECTED, dhcpc_disconnected);
  return 0;
}

void dhcpc_detach(dpmod* mod) {
  auto* c = static_cast<dhcpc*>(mod->ctx);
  // A second detach, or one without a completed attach, does nothing.
  if (!c || !c->mod) return;
  // The timers go first, so that no callout is left to use what is freed below. The lock is not
  // taken here, so no other entry may be in the client by now.
  for (u32 t = 0; t < DHCPC_TIMERS; t++) ctimer_free_internal(&c->timer[t], CTIMER_KIND_DPTIMER);
  dhcpc_action a;
  while (pop_action(c, &a)) discard_action(c, &a);
  free_routes(c);
  dpmod_free(mod, c->hostname);
  dpmod_free(mod, c->class_identifier);
  dpmod_free(mod, c->auth_token);
  dpmod_free(mod, c->client_id_text);
  c->hostname = c->class_identifier = c->auth_token = c->client_id_text = nullptr;
  // From here on dhcpc_of returns null and the owner operations answer -1.
  c->mod = nullptr;
}

dp_module_struct dhcpc_module = {
    .name = "dhcpc",
    .ctxsize = sizeof(dhcpc),
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = dhcpc_attach,
    .detach = dhcpc_detach,
    .flush = nullptr,
    .snd_packet = nullptr,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = dhcpc_rcv_packet,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

}  // namespace

// The descriptor itself has internal linkage; other code reaches it through this pointer.
dp_module_struct* dhcpc_module_desc = &dhcpc_module;

const char* dhcpc_state2str(u32 state) { return state < 7 ? kStates[state] : "illegal state"; }
const char* dhcpc_event2str(u32 event) { return event < 15 ? kEvents[event] : "illegal event"; }

dhcpc* dhcpc_of(datapipe* dp) {
  dpmod* mod = dp ? dp_module_get(dp, "dhcpc") : nullptr;
  auto* c = mod ? static_cast<dhcpc*>(mod->ctx) : nullptr;
  // Null for a null pipe, for a pipe without the module and for a client that is not attached.
  return c && c->mod ? c : nullptr;
}

void dhcpc_enter(dhcpc* c) { spin_lock_bh(&c->mod->lock); }

void dhcpc_leave(dhcpc* c) {
  // The drain may belong to another processor or to a caller further up this stack, as when a
  // callback makes an owner call. Either way its loop looks at the queues again under the lock
  // before it ends, so nothing queued here is lost.
  if (c->draining) {
    spin_unlock_bh(&c->mod->lock);
    return;
  }
  c->draining = 1;
  for (;;) {
    // The timers first, each as last decided; then the oldest action.
    u32 op[DHCPC_TIMERS], secs[DHCPC_TIMERS];
    uintptr_t gen[DHCPC_TIMERS];
    bool timers = false;
    for (u32 t = 0; t < DHCPC_TIMERS; t++) {
      op[t] = c->wheel_op[t];
      secs[t] = c->wheel_secs[t];
      gen[t] = c->generation[t];
      // Taken and cleared under the lock: a decision made while the lock is released sets the
      // field again and is picked up in the next round.
      c->wheel_op[t] = DHCPC_WHEEL_NONE;
      timers |= op[t] != DHCPC_WHEEL_NONE;
    }
    dhcpc_action a;
    // One action per round, so a timer change that it causes reaches the wheel before the next
    // action runs.
    const bool action = pop_action(c, &a);
    if (!timers && !action) break;
    spin_unlock_bh(&c->mod->lock);
    for (u32 t = 0; t < DHCPC_TIMERS; t++)
      if (op[t] != DHCPC_WHEEL_NONE) run_wheel(c, t, op[t], secs[t], gen[t]);
    if (action) run_action(c, &a);
    spin_lock_bh(&c->mod->lock);
  }
  // Cleared in the same hold of the lock that found both queues empty. Releasing the lock in
  // between would let another entry see draining set and leave work that nobody carries out.
  c->draining = 0;
  spin_unlock_bh(&c->mod->lock);
}

void dhcpc_event(dhcpc* c, u32 event) {
  dhcpc_enter(c);
  dhcpc_handle_event(c, event);
  dhcpc_leave(c);
}

void dhcpc_set_timer(dhcpc* c, u32 t, u32 secs) {
  if (secs == 0) {
    dpmod_errmsg(c->mod, "set timer T%u with secs == 0", unsigned(t));
    return;
  }
  if (t >= DHCPC_TIMERS) {
    dpmod_errmsg(c->mod, "illegal timer T%u", unsigned(t));
    return;
  }
  c->expiry[t] = now() + secs;
  c->armed[t] = 1;
  // Disowns a callout from the previous setting, even if that one is already on its way.
  c->generation[t]++;
  // Replaces a stop or set not yet carried out, so the wheel sees the last decision alone: stop
  // then set becomes one set with the newest generation.
  c->wheel_op[t] = DHCPC_WHEEL_SET;
  c->wheel_secs[t] = secs;
}

void dhcpc_enter_state(dhcpc* c, u32 state) {
  // Entering the current state does nothing, so a second entry to stopped does not notify the
  // chain again.
  if (state == c->state) return;
  __atomic_store_n(&c->state, state, __ATOMIC_RELAXED);  // the receive slot reads it unlocked
  switch (state) {
    case DHCPC_STOPPED:
    case DHCPC_INIT:
      stop_all_timers(c);
      clear_lease(c);
      // Queued before the disconnect, so the chain hears of it when the pipe has already lost the
      // address and routes.
      queue_action(c, DHCPC_ACT_CLEAR);
      if (state == DHCPC_STOPPED) {
        queue_action(c, DHCPC_ACT_DISCONNECTED);
        break;
      }
      c->interval = c->provider_special ? 3 : 4;
      // The id and the start time are renewed before the discover is built. The event below then
      // moves to selecting and sets the retransmission timer.
      new_xid(c);
      c->start = now();
      send_message(c, DHCPDISCOVER);
      c->count = 0;
      dhcpc_handle_event(c, DHCPC_EV_DISCOVER_SENT);
      break;
    case DHCPC_BOUND:
      enter_bound(c);
      break;
    default:
      break;
  }
}

namespace {

void arm_retransmission(dhcpc* c) {
  // The jitter could turn renewal_interval's floor of 60 into 59, which is lifted back below; in
  // requesting, 4 may become 3 to 5.
  s32 wait = with_jitter(c->interval);
  // Renewing and rebinding never retransmit within a minute.
  if ((c->state == DHCPC_RENEWING || c->state == DHCPC_REBINDING) && wait < 60) wait = 60;
  dhcpc_set_timer(c, DHCPC_TIMER_RETRANS, u32(wait));
}

void arm_discover_retransmission(dhcpc* c) {
  // The provider_special intervals go down to 1, which jitter could turn into a refused 0, so they
  // are used unchanged.
  dhcpc_set_timer(c, DHCPC_TIMER_RETRANS, u32(c->provider_special ? c->interval : with_jitter(c->interval)));
}

void retransmit_discover(dhcpc* c) {
  if (c->provider_special) {
    // Waits of 3, 1, 2, 4 and so on up to 256 seconds; the next doubling, 512, becomes 600, and it
    // stays there.
    c->interval = c->interval == 3 ? 1 : c->interval * 2;
    if (c->interval > 256) c->interval = 600;
  } else {
    c->interval = c->interval * 2 > 64 ? 64 : c->interval * 2;
    // count is the number of retransmissions already made, so from the sixth on the broadcast flag
    // is flipped on each one until it rests at a setting that has led to a lease.
    if (c->count >= 5) {
      if (c->broadcast && !c->worked_with_broadcast)
        c->broadcast = 0;
      else if (!c->broadcast && !c->worked_without_broadcast)
        c->broadcast = 1;
    }
    // Reported once per attempt, at the ninth timeout: 4 + 8 + 16 + 32 + 5 * 64 = 380 seconds
    // after the start, jitter aside. Discovery goes on afterwards.
    if (c->count == 8) queue_error(c, DHCPC_ERR_NO_OFFER);
  }
  send_message(c, DHCPDISCOVER);
  c->count++;
  dhcpc_handle_event(c, DHCPC_EV_DISCOVER_SENT);
}

void send_request(dhcpc* c) {
  // Built before the event changes the state: gen_request sees selecting or bound for a first
  // request, and requesting, renewing or rebinding for later ones.
  send_message(c, DHCPREQUEST);
  dhcpc_handle_event(c, DHCPC_EV_REQUEST_SENT);
}

void send_inform(dhcpc* c) {
  // The client's single xid can be replaced here because informs are sent in bound alone, where no
  // request is waiting for its answer.
  new_xid(c);
  send_message(c, DHCPINFORM);
  dhcpc_set_timer(c, DHCPC_TIMER_INFORM, u32(with_jitter(c->inform_interval)));
}

void stop_inform(dhcpc* c) {
  stop_timer(c, DHCPC_TIMER_INFORM);
  c->inform_interval = 0;
}

// The rows of the table; false for a pair it does not list.
bool handle(dhcpc* c, u32 event) {
  // Taken once, so the tests below judge the state in which the event arrived even after a row has
  // changed it.
  const u32 s = c->state;
  const bool lease_phase = s == DHCPC_REQUESTING || s == DHCPC_RENEWING || s == DHCPC_REBINDING;
  switch (event) {
    case DHCPC_EV_REQUEST_SENT:
      if (s == DHCPC_SELECTING)
        dhcpc_enter_state(c, DHCPC_REQUESTING);
      else if (s == DHCPC_BOUND)
        dhcpc_enter_state(c, DHCPC_RENEWING);
      else if (!lease_phase)
        return false;
      // Comes after the state change, because the one-minute floor depends on the new state.
      arm_retransmission(c);
      return true;
    case DHCPC_EV_DISCOVER_SENT:
      if (s == DHCPC_INIT)
        dhcpc_enter_state(c, DHCPC_SELECTING);
      else if (s != DHCPC_SELECTING)
        return false;
      arm_discover_retransmission(c);
      return true;
    case DHCPC_EV_OFFER_RECEIVED:
      if (s != DHCPC_SELECTING) return false;
      stop_timer(c, DHCPC_TIMER_RETRANS);
      // Discovery may have raised the interval to 64 or more, at which the first timeout in
      // requesting would give up at once.
      c->interval = 4;
      send_request(c);
      return true;
    case DHCPC_EV_NAK_RECEIVED:
      if (!lease_phase) return false;
      stop_timer(c, DHCPC_TIMER_RETRANS);
      // Queued ahead of the state change, so the error callback runs before the pipe is cleared
      // and the chain told.
      queue_error(c, DHCPC_ERR_NAK);
      dhcpc_enter_state(c, DHCPC_STOPPED);
      return true;
    case DHCPC_EV_ACK_RECEIVED:
      // An ack may answer an inform as well as a request. In bound it ends the inform and leaves
      // the state and the lease timers alone.
      stop_inform(c);
      if (lease_phase) {
        stop_timer(c, DHCPC_TIMER_RETRANS);
        dhcpc_enter_state(c, DHCPC_BOUND);
      }
      return true;
    case DHCPC_EV_T1_FIRED:
      if (s != DHCPC_BOUND) return false;
      // With T1 at 1800 and T2 at 3150 seconds, 1350 are left and the first repeat comes after
      // about 675.
      c->interval = renewal_interval(c, DHCPC_TIMER_T2);
      new_xid(c);
      c->start = now();
      send_request(c);
      return true;
    case DHCPC_EV_T2_FIRED:
      if (s != DHCPC_RENEWING) return false;
      c->interval = renewal_interval(c, DHCPC_TIMER_LEASE);
      // Entered explicitly, since request-sent keeps renewing as it is. The retransmission timer
      // of the renewal needs no stop: sending sets it again.
      dhcpc_enter_state(c, DHCPC_REBINDING);
      new_xid(c);
      send_request(c);
      return true;
    case DHCPC_EV_TIMEOUT:
      if (s == DHCPC_SELECTING) {
        retransmit_discover(c);
      } else if (s == DHCPC_REQUESTING) {
        // Five requests are sent, waiting 4, 8, 16, 32 and 64 seconds; after about 124 seconds
        // without an answer the client stops.
        if (c->interval >= 64) {
          queue_error(c, DHCPC_ERR_NO_ACK);
          dhcpc_enter_state(c, DHCPC_STOPPED);
          return true;
        }
        c->interval = c->interval * 2 > 64 ? 64 : c->interval * 2;
        send_request(c);
      } else if (s == DHCPC_RENEWING) {
        c->interval = renewal_interval(c, DHCPC_TIMER_T2);
        send_request(c);
      } else if (s == DHCPC_REBINDING) {
        c->interval = renewal_interval(c, DHCPC_TIMER_LEASE);
        send_request(c);
      } else {
        return false;
      }
      return true;
    case DHCPC_EV_LEASETIMEDOUT:
      // Needs no test of the state, because entering stopped or init stops the lease timer.
      queue_error(c, DHCPC_ERR_LEASE_EXPIRED);
      dhcpc_enter_state(c, DHCPC_STOPPED);
      return true;
    case DHCPC_EV_STOP:
      if (s == DHCPC_REQUESTING || s == DHCPC_BOUND || s == DHCPC_RENEWING || s == DHCPC_REBINDING) {
        // Queued before stopping, which wipes the address and server from the lease and queues the
        // clearing of the pipe; the release must be built and sent ahead of both.
        if (!c->mod->dp->lte_hack) send_message(c, DHCPRELEASE);
      }
      dhcpc_enter_state(c, DHCPC_STOPPED);
      return true;
    case DHCPC_EV_ABORT:
      if (s == DHCPC_STOPPED) return false;
      dhcpc_enter_state(c, DHCPC_STOPPED);
      return true;
    case DHCPC_EV_FORCEREW_RECEIVED:
      if (s != DHCPC_BOUND) return false;
      // Works like an early T1, whose timer is still running here and would otherwise fire during
      // the renewal.
      stop_timer(c, DHCPC_TIMER_T1);
      c->interval = renewal_interval(c, DHCPC_TIMER_T2);
      new_xid(c);
      c->start = now();
      send_request(c);
      return true;
    case DHCPC_EV_INFORM:
      if (s != DHCPC_BOUND) return false;
      c->inform_interval = 4;
      send_inform(c);
      return true;
    case DHCPC_EV_INFORM_TIMEOUT:
      if (s == DHCPC_BOUND) {
        // Informs repeat after 4, 8, 16, 32 and then every 64 seconds until an ack, an abort or a
        // timeout outside bound ends them.
        c->inform_interval = c->inform_interval * 2 > 64 ? 64 : c->inform_interval * 2;
        send_inform(c);
      } else {
        stop_inform(c);
      }
      return true;
    case DHCPC_EV_INFORM_ABORT:
      stop_inform(c);
      return true;
    default:
      return false;
  }
}

}  // namespace

void dhcpc_handle_event(dhcpc* c, u32 event) {
  if (!handle(c, event))
    dpmod_infomsg(c->mod, "state %s: event %s ignored.", dhcpc_state2str(c->state), dhcpc_event2str(event));
}

// --- owner operations ---

namespace {

// Runs fn on the pipe's client inside its serialisation; -1 without one.
template <typename F>
int with_client(datapipe* dp, F fn) {
  dhcpc* c = dhcpc_of(dp);
  if (!c) return -1;
  // fn runs with the lock held, so it must not call another owner operation, which would wait for
  // the same lock.
  dhcpc_enter(c);
  const int r = fn(c);
  // The queued work may be carried out right here, so callbacks can run in the owner's own call
  // before it returns.
  dhcpc_leave(c);
  return r;
}

int feed(datapipe* dp, u32 event) {
  return with_client(dp, [event](dhcpc* c) {
    // An event the state ignores is logged and still gives 0; -1 means that there is no client.
    dhcpc_handle_event(c, event);
    return 0;
  });
}

// Replaces a text setting by a copy made outside the lock; the old copy is
// freed after it. 0, or -1 when the copy failed (the old text stays).
int set_text(datapipe* dp, char* dhcpc::*field, const char* text) {
  dhcpc* c = dhcpc_of(dp);
  if (!c) return -1;
  char* copy = nullptr;
  if (text && !(copy = dpmod_strdup(c->mod, text))) return -1;
  dhcpc_enter(c);
  char* old = c->*field;
  c->*field = copy;
  dhcpc_leave(c);
  dpmod_free(c->mod, old);
  return 0;
}

int set_flag(datapipe* dp, u32 dhcpc::*field, u32 on) {
  return with_client(dp, [=](dhcpc* c) {
    c->*field = on;
    return 0;
  });
}

int mark(datapipe* dp, u32 (dhcpc::*marks)[256], u32 code) {
  if (code >= 256) return -1;
  return with_client(dp, [=](dhcpc* c) {
    u32* m = c->*marks;
    // Code 0 empties the whole table. There is no way to take back a single mark, so a caller
    // clears and marks again. The size is spelled out because m is a pointer.
    if (code == 0)
      memset(m, 0, sizeof(u32) * 256);
    else
      m[code] = 1;
    return 0;
  });
}

template <typename F>
int set_cb(datapipe* dp, dhcpc_cb<F> dhcpc::*field, F fn, void* arg) {
  return with_client(dp, [=](dhcpc* c) {
    // Function and argument change together under the lock, so a reader holding it cannot pair a
    // new function with an old argument.
    c->*field = {fn, arg};
    return 0;
  });
}

}  // namespace

int dp_dhcpc_active(datapipe* dp) {
  dhcpc* c = dhcpc_of(dp);
  if (!c) return 0;
  dhcpc_enter(c);
  const int active = c->state != DHCPC_STOPPED;
  dhcpc_leave(c);
  return active;
}

int dp_dhcpc_connect(datapipe* dp) {
  if (!dhcpc_of(dp)) {
    dpenv_errmsg(kNoModule, "dp_dhcpc_connect", dp && dp->name ? dp->name : "");
    return -1;
  }
  return with_client(dp, [](dhcpc* c) {
    // Init is already under way and stays as it is. A bound client renews early, as if T1 had
    // fired; in the other states an exchange is running and the call changes nothing.
    if (c->state == DHCPC_STOPPED || c->state == DHCPC_INIT)
      dhcpc_enter_state(c, DHCPC_INIT);
    else if (c->state == DHCPC_BOUND)
      dhcpc_handle_event(c, DHCPC_EV_T1_FIRED);
    return 0;
  });
}

int dp_dhcpc_stop(datapipe* dp) { return feed(dp, DHCPC_EV_STOP); }
int dp_dhcpc_abort(datapipe* dp) { return feed(dp, DHCPC_EV_ABORT); }
int dp_dhcpc_trigger_inform(datapipe* dp) { return feed(dp, DHCPC_EV_INFORM); }
int dp_dhcpc_abort_inform(datapipe* dp) { return feed(dp, DHCPC_EV_INFORM_ABORT); }

int dp_dhcpc_get_times(datapipe* dp, u32* t1, u32* t2, u32* lease) {
  return with_client(dp, [=](dhcpc* c) {
    // A null pointer skips its value.
    if (t1) *t1 = c->t1;
    if (t2) *t2 = c->t2;
    if (lease) *lease = c->lease_time;
    return 0;
  });
}

int dp_dhcpc_set_hostname(datapipe* dp, const char* name) { return set_text(dp, &dhcpc::hostname, name); }
int dp_dhcpc_set_class_identifier(datapipe* dp, const char* text) {
  return set_text(dp, &dhcpc::class_identifier, text);
}

int dp_dhcpc_set_prefered_ipaddr(datapipe* dp, be32 addr) {
  return with_client(dp, [=](dhcpc* c) {
    c->prefered_ipaddr = addr;
    return 0;
  });
}

int dp_dhcpc_pelk_special(datapipe* dp, u32 on) { return set_flag(dp, &dhcpc::provider_special, on); }
int dp_dhcpc_set_tr111_suffix(datapipe* dp, u32 on) { return set_flag(dp, &dhcpc::tr111_suffix, on); }
int dp_dhcpc_set_ignore_options_in_renewing(datapipe* dp, u32 on) {
  return set_flag(dp, &dhcpc::ignore_options_in_renewing, on > 0);
}
int dp_dhcpc_unset_ignored_dhcpoptions_in_parameter_request_list(datapipe* dp, u32 on) {
  return set_flag(dp, &dhcpc::unset_ignored_in_request_list, on);
}

int dp_dhcpc_set_requests_with_client_id(datapipe* dp, u32 on, const char* fixed_id) {
  dhcpc* c = dhcpc_of(dp);
  if (!c) return -1;
  // A failed copy leaves no fixed identifier: the generated one is sent.
  set_text(dp, &dhcpc::client_id_text, nullptr);
  if (fixed_id) set_text(dp, &dhcpc::client_id_text, fixed_id);
  // Values with the top bit set count as off: 0xFFFFFFFF is -1 as an s32. The result is that of
  // the flag, so a failed copy of the text is not reported.
  return set_flag(dp, &dhcpc::client_id, s32(on) > 0);
}

int dp_dhcpc_set_auth_option(datapipe* dp, u32 mode, const char* token) {
  dhcpc* c = dhcpc_of(dp);
  if (!c) return -1;
  const bool on = mode > DHCPC_AUTH_NONE;
  int r = 0;
  // A null token or a failed copy counts as an error. As set_text keeps the old text on failure,
  // the next line removes it, and authentication ends up off even if it was on before.
  if (on && (!token || set_text(dp, &dhcpc::auth_token, token) < 0)) r = -1;
  if (!on || r < 0) set_text(dp, &dhcpc::auth_token, nullptr);
  set_flag(dp, &dhcpc::auth, on && r == 0 ? mode : DHCPC_AUTH_NONE);
  return r;
}

int dp_dhcpc_ignore_dhcpoption(datapipe* dp, u32 code) { return mark(dp, &dhcpc::ignore, code); }
int dp_dhcpc_replicate_dhcpoption(datapipe* dp, u32 code) { return mark(dp, &dhcpc::replicate, code); }

int dp_dhcpc_set_dnsdomain_cb(datapipe* dp, dp_dhcpc_text_cb fn, void* arg) {
  return set_cb(dp, &dhcpc::dnsdomain, fn, arg);
}
int dp_dhcpc_set_sipserver_cb(datapipe* dp, dp_dhcpc_text_cb fn, void* arg) {
  return set_cb(dp, &dhcpc::sipserver, fn, arg);
}
int dp_dhcpc_set_tr069info_cb(datapipe* dp, dp_dhcpc_tr069info_cb fn, void* arg) {
  return set_cb(dp, &dhcpc::tr069info, fn, arg);
}
int dp_dhcpc_set_uspinfo_cb(datapipe* dp, dp_dhcpc_uspinfo_cb fn, void* arg) {
  return set_cb(dp, &dhcpc::uspinfo, fn, arg);
}
int dp_dhcpc_set_dhcpoption_zerotouch_cb(datapipe* dp, dp_dhcpc_text_cb fn, void* arg) {
  return set_cb(dp, &dhcpc::zerotouch, fn, arg);
}
int dp_dhcpc_set_renew_cb(datapipe* dp, dp_dhcpc_renew_cb fn, void* arg) {
  return set_cb(dp, &dhcpc::renew, fn, arg);
}
int dp_dhcpc_set_replicate_dhcpoption_cb(datapipe* dp, dp_dhcpc_replicate_cb fn, void* arg,
                                         u32 in_parameter_request_list) {
  // Does not go through set_cb, so that the callback and its request-list flag change in one hold
  // of the lock.
  return with_client(dp, [=](dhcpc* c) {
    c->replicate_cb = {fn, arg};
    c->replicate_in_request_list = in_parameter_request_list ? 1 : 0;
    return 0;
  });
}
