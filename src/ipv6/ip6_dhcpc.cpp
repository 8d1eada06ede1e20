// The DHCPv6 client's machine: states, events, the four timers with their
// retransmission times, what entering a state does, and the owner's
// operations. The messages are built in ip6_dhcpc_req.cpp.
#include "ipv6/ip6_dhcpc.h"

#include <cstring>

#include "ipv6/ip6ctl_sinks.h"
#include "ipv6/ipv6_ops.h"
#include "platform/random.h"
#include "platform/skbuff.h"
#include "support/ctimer.h"

namespace {

// Indexed directly by state number, so the order must follow the D6C_ state constants. The event
// names below depend on their own constants in the same way.
const char* const kStates[D6C_STATES] = {"stopped",   "init",      "selecting",      "requesting",
                                         "bound",     "renewing",  "rebinding",      "stateless_init",
                                         "inforequest_sent", "stateless_error", "stateless_end"};
const char* const kEvents[D6C_EVENTS] = {
    "solicit-sent",         "advertise-received",      "request-sent",           "negative-reply-received",
    "reply-received",       "renew-sent",              "rebind-sent",            "t1-fired",
    "t2-fired",             "timeout",                 "leasetimedout",          "stop",
    "abort",                "reconfigure-received",    "dhcpc_event_noaddravail", "dhcpc_event_nobinding",
    "dhcpc_event_notonlink", "inforequest_sent"};

// Ticks per second for each timer, in timer index order. The retransmission timer at index 0
// counts milliseconds, the other three whole seconds, so a value of 30 means 30 ms for the first
// and 30 s for the others.
constexpr u32 kUnits[D6C_TIMERS] = {1000, 1, 1, 1};
// Characters without the terminating zero; buffers for such a text need 128 bytes.
constexpr u32 kStatusTextMax = 127;

u32 random31() { return prandom_u32() & 0x7FFFFFFFu; }
// -1000 .. 999: a tenth of a per cent steps of +-10 %.
s64 jitter() { return s64(random31() % 2000) - 1000; }
u32 now_secs() { return ctimer_elapsedsecs(); }

// --- what leaves the client, queued in order for the outermost leave ---

// A call lost for want of memory loses what it carried, not the client.
template <typename A>
bool defer(ip6_dhcpc_context* c, void (*run)(datapipe*, const A&), const A& a) {
  // Success is read from the section's counter of lost calls: unchanged means queued. On false the
  // call will not run, so the caller still owns whatever the arguments point to and must free it.
  const u32 lost = c->section.lost;
  dp_section_defer(&c->section, run, a);
  return c->section.lost == lost;
}

struct SendArgs {
  ip6_dhcpc_context* c;
  sk_buff* skb;
};
// Owns the skb once queued. A message that was still waiting when the client detached is freed
// here instead of being sent.
void run_send(datapipe*, const SendArgs& a) {
  if (__atomic_load_n(&a.c->detached, __ATOMIC_ACQUIRE)) {
    kfree_skb(a.skb);
    return;
  }
  dpmod_snd_packet(a.c->instance, a.skb);
}

struct ErrorArgs {
  ip6_dhcpc_context* c;
  u32 code;
  char* text;  // owned copy, or null
};
// The text copy lives only until the callback returns.
void run_error(datapipe*, const ErrorArgs& a) {
  dpmod_call_errorcb(a.c->instance, D6C_ERROR_KIND, a.code, a.text);
  dpmod_free(a.c->instance, a.text);
}

struct UnboundArgs {
  ip6_dhcpc_context* c;
  u32 code;
  char* text;  // owned copy, or null
};
void run_unbound(datapipe*, const UnboundArgs& a) {
  dpmod_ip6_unbound(a.c->instance, 1, a.code, a.text);
  dpmod_free(a.c->instance, a.text);
}

struct CtxArgs {
  ip6_dhcpc_context* c;
};
void run_disconnected(datapipe* dp, const CtxArgs&) {
  dp_set_ip6opt(dp, DP_IP6OPT_PD_SHARED, false);
  dpmodchain_disconnected(&dp->ipv6chain);
}
void run_reset_conninfos(datapipe*, const CtxArgs& a) { dpmod_reset_conninfos_on_reconf(a.c->instance); }

// A snapshot by value: the call runs after the section is left, when the context may already hold
// other lease data.
struct LeaseArgs {
  ip6_dhcpc_context* c;
  u8 address[16];
  u8 prefix[16];
  u8 exclude[16];
  u32 address_learned : 1, prefix_learned : 1, exclude_learned : 1;
  u8 prefix_len, exclude_len;
  u32 address_valid, address_preferred, prefix_valid, prefix_preferred;
};
// The function pointer and its arguments share one fixed slot in the section's queue. This is the
// largest argument struct, so the smaller ones fit as well.
static_assert(sizeof(void (*)()) + sizeof(LeaseArgs) <= kDpSectionArgs);
// The exclude prefix is set or reset before the prefix is passed on, so an exclusion from an
// earlier lease does not stay beside the new prefix. The bound call follows only a learned prefix;
// an address alone is passed on without it.
void run_lease(datapipe*, const LeaseArgs& a) {
  dpmod* mod = a.c->instance;
  if (a.address_learned) dpmod_ip6_got_addr(mod, 1, a.address, 64, a.address_valid, a.address_preferred);
  if (a.prefix_learned) {
    if (a.exclude_learned)
      dpmod_ip6_got_exclude_prefix(mod, 1, a.exclude, a.exclude_len);
    else
      dpmod_ip6_reset_exclude_prefix(mod, 1);
    dpmod_ip6_got_prefix(mod, 1, a.prefix, a.prefix_len, a.prefix_valid, a.prefix_preferred);
    dpmod_ip6_bound(mod, 1);
  }
}

void timer_callout(void* arg1, void* arg2, void* arg3);

struct WheelArgs {
  ip6_dhcpc_context* c;
  u32 timer;
  u32 value;  // 0: stop
  uintptr_t generation;
};
// Carries out on the timer wheel what ip6_dhcpc_set_timer recorded under the section. The
// generation travels through the callout's third argument, which lets timer_callout recognise a
// setting that has since been replaced.
void run_wheel(datapipe*, const WheelArgs& a) {
  ip6_dhcpc_context* c = a.c;
  // Once the client is detached its timers are about to be freed, so nothing may be armed any
  // more. The stops queued by the detach itself also end here.
  if (__atomic_load_n(&c->detached, __ATOMIC_ACQUIRE)) return;
  if (!a.value) {
    ctimer_unsetup_internal(&c->timer[a.timer], CTIMER_KIND_DPTIMER);
    return;
  }
  // A dptimer callout takes no lock; the callback enters the section.
  const int rc = dptimer_setup(&c->timer[a.timer], 0, a.value, kUnits[a.timer], timer_callout, c,
                               reinterpret_cast<void*>(uintptr_t(a.timer)), reinterpret_cast<void*>(a.generation));
  if (rc < 0) dpmod_errmsg(c->instance, "T%d: setup timer failed (rc %d)", int(a.timer), rc);
}

}  // namespace

// A report's text travels as a copy of at most 127 characters.
static char* copy_text(ip6_dhcpc_context* c, const char* text) {
  if (!text) return nullptr;
  const size_t n = strnlen(text, kStatusTextMax);
  // If memory is short the result is null and the report goes out without its text; the code still
  // reaches the owner.
  auto* copy = static_cast<char*>(dpmod_malloc(c->instance, n + 1));
  if (copy) {
    memcpy(copy, text, n);
    copy[n] = 0;
  }
  return copy;
}

// The copy belongs to run_error once queued; if the queueing fails it is freed here.
void dhcpc_report_error(ip6_dhcpc_context* c, u32 code, const char* text) {
  char* copy = copy_text(c, text);
  if (!defer(c, run_error, ErrorArgs{c, code, copy})) dpmod_free(c->instance, copy);
}

void dhcpc_report_unbound(ip6_dhcpc_context* c, u32 code, const char* text) {
  char* copy = copy_text(c, text);
  if (!defer(c, run_unbound, UnboundArgs{c, code, copy})) dpmod_free(c->instance, copy);
}

namespace {

// Takes over the skb in each case: it is queued, freed, or was null to begin with. Callers must
// not touch it afterwards.
void send_message(ip6_dhcpc_context* c, sk_buff* skb) {
  // A message that could not be built counts as sent: the timer retries.
  if (skb && !defer(c, run_send, SendArgs{c, skb})) kfree_skb(skb);
}

void stop_timer(ip6_dhcpc_context* c, u32 t) { ip6_dhcpc_set_timer(c, t, 0); }

void stop_all_timers(ip6_dhcpc_context* c) {
  for (u32 t = 0; t < D6C_TIMERS; t++) stop_timer(c, t);
}

// Clearing the pointer lets prepare, detach and the status handling release the same field in any
// order without freeing it twice.
void free_ptr(ip6_dhcpc_context* c, u8** p) {
  dpmod_free(c->instance, *p);
  *p = nullptr;
}

void release_advertisements(ip6_dhcpc_context* c) {
  // Nothing collects advertisements; the list stays empty.
  c->adv_list = nullptr;
  c->adv_count = 0;
}

// What stopped, init and stateless_init share.
void prepare(ip6_dhcpc_context* c) {
  // Timers go first, so no timeout of the old exchange is accepted after its data is gone.
  stop_all_timers(c);
  free_ptr(c, &c->server_id);
  free_ptr(c, &c->advertised_status);
  free_ptr(c, &c->reported_status);
  dhcpc_forget_reconf_key(c);
  c->last_error = D6C_ERR_NONE;
  release_advertisements(c);
}

// A DHCPv6 transaction id has 24 bits, hence the mask. A Request that follows a Solicit does not
// come through here and keeps the id.
void new_exchange(ip6_dhcpc_context* c) {
  c->xid = prandom_u32() & 0xFFFFFFu;
  c->exchange_start = 0;
}

// Times are in milliseconds. An mrt of 0 means no upper limit for the retransmission time, an mrc
// of 0 no limit on the number of transmissions.
void set_params(ip6_dhcpc_context* c, u32 irt, u32 mrt, u32 mrc) {
  c->irt = irt;
  c->mrt = mrt;
  c->mrc = mrc;
  c->mrd = 0;
}

// RT never leaves u32, also when MRT is 0 and RT keeps doubling.
u32 clamp_rt(s64 v) { return v < 0 ? 0 : v > s64(0xFFFFFFFFu) ? 0xFFFFFFFFu : u32(v); }

// Unlike rt_init this only lengthens the wait, so the first Solicit never times out before irt.
// With irt 1000, r = 500 gives 1050 ms and r = 1000 gives 1100 ms.
void first_solicit_rt(ip6_dhcpc_context* c) {
  const s64 r = 1 + s64(random31() % 1000);
  c->rt = clamp_rt(s64(c->irt) + s64(c->irt) * r / 10000);
  c->count = 1;
}

}  // namespace

// Must be called inside the section, as it copies the lease fields from the context. Nothing in
// the copy is owned, so a failed queueing needs no cleanup.
void dhcpc_report_lease(ip6_dhcpc_context* c) {
  LeaseArgs a{};
  a.c = c;
  a.address_learned = c->address_learned != 0;
  memcpy(a.address, c->address, 16);
  a.address_valid = c->address_valid;
  a.address_preferred = c->address_preferred;
  a.prefix_learned = c->prefix_learned != 0;
  memcpy(a.prefix, c->prefix, 16);
  a.prefix_len = u8(c->prefix_len);
  a.prefix_valid = c->prefix_valid;
  a.prefix_preferred = c->prefix_preferred;
  a.exclude_learned = c->exclude_learned != 0;
  memcpy(a.exclude, c->exclude, 16);
  a.exclude_len = u8(c->exclude_len);
  defer(c, run_lease, a);
}

namespace {

void ignored(ip6_dhcpc_context* c, u32 event) {
  dpmod_errmsg(c->instance, "state %s: event %s ignored.", ip6_dhcpc_state2str(c->state),
               ip6_dhcpc_event2str(event));
}

// The status text of an option, at most 127 characters.
void status_text(const u8* st, char* out) {
  // The option's length counts the two bytes of status code but not its four header bytes, so the
  // text starts at offset 6. A length of 12 means ten characters. The caller's buffer must hold
  // 128 bytes.
  const u16 len = dhcpv6_option_len(st);
  size_t n = len > 2 ? len - 2 : 0;
  if (n > kStatusTextMax) n = kStatusTextMax;
  memcpy(out, st + 6, n);
  out[n] = 0;
}

// An option too short to hold a code counts as 0, which is success, so solicit_timeout does not
// take it for a refusal.
u16 status_code_of(const u8* st) { return dhcpv6_option_len(st) >= 2 ? get_be16(st + 4) : 0; }

// Runs when a Solicit had no usable answer. count is the number of Solicits sent so far, and
// errors are held back until it reaches 4. With waits of about 1, 2, 4 and 8 seconds that is some
// 15 seconds after the first one.
void solicit_timeout(ip6_dhcpc_context* c) {
  if (c->advertised_status && status_code_of(c->advertised_status)) {
    if (c->reported_status && option_eq(c->reported_status, c->advertised_status)) {
      free_ptr(c, &c->advertised_status);
      if (c->count == 4) {
        dhcpc_report_error(c, D6C_ERR_NONE, nullptr);
        c->last_error = D6C_ERR_NONE;
        free_ptr(c, &c->reported_status);
      }
    } else {
      char text[kStatusTextMax + 1];
      status_text(c->advertised_status, text);
      // A refusal seen earlier than the fourth timeout stays in advertised_status and is looked at
      // again on the next one.
      if (c->count >= 4) {
        dhcpc_report_error(c, D6C_ERR_REFUSED, text);
        c->last_error = D6C_ERR_REFUSED;
        free_ptr(c, &c->reported_status);
        // Ownership moves to reported_status, against which later refusals are compared, so the
        // same refusal is not reported on each timeout. The source is cleared because both fields
        // get freed.
        c->reported_status = c->advertised_status;
        c->advertised_status = nullptr;
      }
    }
  } else if (c->count == 4 || (c->count >= 5 && c->last_error != D6C_ERR_NO_ADVERTISE)) {
    // After the fourth timeout this is reported only if the last error was a different one. A
    // refusal at count 4 followed by silence at count 5 gives one report at 5 and none at 6.
    dhcpc_report_error(c, D6C_ERR_NO_ADVERTISE, nullptr);
    c->last_error = D6C_ERR_NO_ADVERTISE;
  }
  send_message(c, gen_request(c, DHCPV6_SOLICIT));
  // A server may have changed the limit since the exchange began, so it is taken again before the
  // next wait is computed.
  c->mrt = c->sol_max_rt;
  rt_advance(c);
  dhcpc_handle_event(c, D6C_EV_SOLICIT_SENT);
}

// Builds a REQUEST and starts its exchange (same transaction id).
void start_request(ip6_dhcpc_context* c) {
  // Reached from an Advertise and from a missing binding while renewing or rebinding. The message
  // is built while the old state still stands. If that fails, the timer is armed all the same and
  // the next timeout builds a new one.
  sk_buff* skb = gen_request(c, DHCPV6_REQUEST);
  stop_timer(c, D6C_TIMER_RT);
  set_params(c, 1000, 30000, 10);
  rt_init(c);
  // The state has to change before the sent event is raised below, because that event arms the
  // timer only in the state that belongs to it.
  dhcpc_enter_state(c, D6C_REQUESTING);
  send_message(c, skb);
  dhcpc_handle_event(c, D6C_EV_REQUEST_SENT);
}

// Sends first, then computes the next wait, then raises the event that arms the timer with it;
// raising the event earlier would reuse the old wait.
void retransmit(ip6_dhcpc_context* c, u8 msgtype, u32 event) {
  send_message(c, gen_request(c, msgtype));
  if (msgtype == DHCPV6_INFORMATION_REQUEST) c->mrt = c->inf_max_rt;
  rt_advance(c);
  dhcpc_handle_event(c, event);
}

void timeout(ip6_dhcpc_context* c) {
  switch (c->state) {
    case D6C_SELECTING: solicit_timeout(c); break;
    case D6C_REQUESTING:
      // The first Request sets count to 1 and each retransmission adds one. With mrc 10, timeouts
      // at counts 1 to 9 send again and the tenth gives up, after ten Requests.
      if (c->mrc && c->count >= c->mrc) {
        dhcpc_report_error(c, D6C_ERR_REQUEST_UNANSWERED, nullptr);
        c->last_error = D6C_ERR_REQUEST_UNANSWERED;
        dhcpc_enter_state(c, D6C_STOPPED);
        break;
      }
      retransmit(c, DHCPV6_REQUEST, D6C_EV_REQUEST_SENT);
      break;
    // Renewing and rebinding have no transmission limit. T2 ends the first and the lease timer the
    // second.
    case D6C_RENEWING: retransmit(c, DHCPV6_RENEW, D6C_EV_RENEW_SENT); break;
    case D6C_REBINDING: retransmit(c, DHCPV6_REBIND, D6C_EV_REBIND_SENT); break;
    case D6C_INFOREQUEST_SENT: retransmit(c, DHCPV6_INFORMATION_REQUEST, D6C_EV_INFOREQUEST_SENT); break;
    default: ignored(c, D6C_EV_TIMEOUT); break;
  }
}

void timer_callout(void* arg1, void* arg2, void* arg3) {
  // Same order as the timer indexes and kUnits.
  static constexpr u32 kEventOf[D6C_TIMERS] = {D6C_EV_TIMEOUT, D6C_EV_T1_FIRED, D6C_EV_T2_FIRED,
                                               D6C_EV_LEASETIMEDOUT};
  auto* c = static_cast<ip6_dhcpc_context*>(arg1);
  const u32 t = u32(reinterpret_cast<uintptr_t>(arg2));
  const auto generation = u32(reinterpret_cast<uintptr_t>(arg3));
  ip6_dhcpc_enter(c);
  // A callout may already be on its way when its timer is stopped or set again. If it was set up
  // with generation 5 and the timer now stands at 6, it is dropped here.
  if (t < D6C_TIMERS && !c->detached && c->armed[t] && c->generation[t] == generation) {
    // Cleared before the event is handled, since the handler may set this same timer again and
    // that mark must survive.
    c->armed[t] = 0;
    c->timer_set[t] = now_secs();
    dhcpc_handle_event(c, kEventOf[t]);
  }
  ip6_dhcpc_leave(c);
}

int ip6_dhcpc_attach(dpmod* mod) {
  auto* c = static_cast<ip6_dhcpc_context*>(mod->ctx);
  dp_section_init(&c->section);
  c->instance = mod;
  c->state = D6C_STOPPED;
  c->sol_max_rt = c->inf_max_rt = D6C_MAX_RT_DEFAULT;
  c->ia_pd = c->ia_pd_buf;
  c->ia_na = c->ia_na_buf;
  for (u32 t = 0; t < D6C_TIMERS; t++) c->timer_units[t] = kUnits[t];
  // Published last, with release order, so whoever loads the pointer with acquire finds the fields
  // above filled in.
  __atomic_store_n(&mod->dp->ip6_dhcpc, c, __ATOMIC_RELEASE);
  return 0;
}

// The order matters: unpublish the client, mark it detached under the section, wait for calls
// still running, free the timers, and only then free the data those calls could have used.
void ip6_dhcpc_detach(dpmod* mod) {
  auto* c = static_cast<ip6_dhcpc_context*>(mod->ctx);
  // attach fills in instance; while it is null there is no client to take down.
  if (!c || !c->instance) return;
  __atomic_store_n(&mod->dp->ip6_dhcpc, static_cast<ip6_dhcpc_context*>(nullptr), __ATOMIC_RELEASE);
  ip6_dhcpc_enter(c);
  stop_all_timers(c);
  __atomic_store_n(&c->detached, 1u, __ATOMIC_RELEASE);
  ip6_dhcpc_leave(c);
  // Whatever another processor still carries out for the client ends
  // first; a callout that runs now finds the client detached.
  dp_section_flush(&c->section);
  // Only after the flush, because a run_wheel on another processor could otherwise still be
  // setting up one of these timers.
  for (u32 t = 0; t < D6C_TIMERS; t++) ctimer_free_internal(&c->timer[t], CTIMER_KIND_DPTIMER);
  // A late callout may still enter the section to test detached, so the fields are released inside
  // it.
  ip6_dhcpc_enter(c);
  release_advertisements(c);
  free_ptr(c, &c->server_id);
  free_ptr(c, &c->advertised_status);
  free_ptr(c, &c->reported_status);
  for (u8*& p : c->saved) free_ptr(c, &p);
  dpmod_free(mod, c->class_identifier);
  c->class_identifier = nullptr;
  c->last_error = D6C_ERR_NONE;
  ip6_dhcpc_leave(c);
  dp_section_flush(&c->section);
}

// Only received packets arrive through a hook. Outgoing messages start in this module and are
// passed on by run_send.
dp_module_struct ip6_dhcpc_module = {
    .name = "ip6_dhcpc",
    .ctxsize = sizeof(ip6_dhcpc_context),
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
    .attach = ip6_dhcpc_attach,
    .detach = ip6_dhcpc_detach,
    .flush = nullptr,
    .snd_packet = nullptr,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = ip6_dhcpc_rcv_packet,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

// The owner's operations find the client through the pipe; a pipe without
// one answers -1 and says nothing.
struct Client {
  // Entering here and leaving in the destructor covers each return path of an operation, and the
  // calls it queued go out when it ends.
  explicit Client(datapipe* dp) : c(dp ? __atomic_load_n(&dp->ip6_dhcpc, __ATOMIC_ACQUIRE) : nullptr) {
    if (c) ip6_dhcpc_enter(c);
  }
  ~Client() {
    if (c) ip6_dhcpc_leave(c);
  }
  // A copy would leave the section a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ip6_dhcpc_context* c;
};

}  // namespace

// The description itself is local to this source, so other code reaches it through this pointer.
dp_module_struct* ip6_dhcpc_module_desc = &ip6_dhcpc_module;

const char* ip6_dhcpc_state2str(u32 state) { return state < D6C_STATES ? kStates[state] : "illegal state"; }
const char* ip6_dhcpc_event2str(u32 event) { return event < D6C_EVENTS ? kEvents[event] : "illegal event"; }

ip6_dhcpc_context* ip6_dhcpc_of(datapipe* dp) { return dp ? __atomic_load_n(&dp->ip6_dhcpc, __ATOMIC_ACQUIRE) : nullptr; }

void ip6_dhcpc_enter(ip6_dhcpc_context* c) { dp_section_enter(&c->section); }
void ip6_dhcpc_leave(ip6_dhcpc_context* c) { dp_section_leave(&c->section, c->instance->dp); }

// For callers outside the section. Code already inside calls dhcpc_handle_event directly.
void ip6_dhcpc_event(ip6_dhcpc_context* c, u32 event) {
  ip6_dhcpc_enter(c);
  dhcpc_handle_event(c, event);
  ip6_dhcpc_leave(c);
}

// Sets, restarts or, with value 0, stops a timer; the unit is that of kUnits. Must run inside the
// section, which guards armed and generation. The wheel itself is touched later, by run_wheel.
void ip6_dhcpc_set_timer(ip6_dhcpc_context* c, u32 t, u32 value) {
  if (t >= D6C_TIMERS) {
    dpmod_errmsg(c->instance, "illegal timer T%d", int(t));
    return;
  }
  c->timer_set[t] = now_secs();
  // Stopping an idle timer queues nothing, which keeps stop_all_timers cheap.
  if (!value && !c->armed[t]) return;
  c->armed[t] = value != 0;
  // Raised for a stop as well as for a start, so callouts of the previous setting no longer match.
  c->generation[t]++;
  defer(c, run_wheel, WheelArgs{c, t, value, c->generation[t]});
}

void rt_init(ip6_dhcpc_context* c) {
  // Spreads the first wait by up to a tenth either way: with irt 1000 the result lies between 900
  // and 1099 ms.
  c->rt = clamp_rt(s64(c->irt) + s64(c->irt) * jitter() / 10000);
  c->count = 1;
}

void rt_advance(ip6_dhcpc_context* c) {
  const s64 r = jitter();
  // Doubles the last wait and adds jitter taken from irt. With irt 1000, rt 1050 and r 500 the
  // next wait is 2100 + 50 = 2150 ms.
  s64 rt = 2 * s64(c->rt) + s64(c->irt) * r / 10000;
  // The limit gets its own jitter, so a wait may exceed mrt by nearly a tenth. With mrt 30000 and
  // r 500 a computed 32050 becomes 31500.
  if (c->mrt && rt > s64(c->mrt)) rt = s64(c->mrt) + s64(c->mrt) * r / 10000;
  c->rt = clamp_rt(rt);
  c->count++;
}

void dhcpc_handle_sol_inf_max_rt(ip6_dhcpc_context* c, const dhcpv6_option_table* table) {
  const struct {
    u16 code;
    u32* slot;
  } rows[] = {{D6O_SOL_MAX_RT, &c->sol_max_rt}, {D6O_INF_MAX_RT, &c->inf_max_rt}};
  for (const auto& r : rows) {
    const dhcpv6_option_desc* d = table->head[r.code];
    // An absent option or one of the wrong length leaves the current limit as it is.
    if (!d || !d->option || dhcpv6_option_len(d->option) != 4) continue;
    const u32 v = get_be32(dhcpv6_option_data(d->option));
    // The option gives seconds, the slot holds milliseconds: 3600 becomes 3600000. Values outside
    // 60 to 86400 are ignored, and the largest, 86400000, still fits in u32.
    if (v >= 60 && v <= 86400) *r.slot = v * 1000;
  }
}

// Stores the state, then does what entering it requires. Some states enter a further one from
// here, so on return c->state may differ from the argument: D6C_INIT ends up in D6C_SELECTING,
// D6C_STATELESS_INIT in D6C_INFOREQUEST_SENT.
void dhcpc_enter_state(ip6_dhcpc_context* c, u32 state) {
  // Entering the current state again does nothing: no message, no timer, no report.
  if (state == c->state) return;
  // The running test reads the state without the section.
  __atomic_store_n(&c->state, state, __ATOMIC_RELAXED);
  switch (state) {
    case D6C_STOPPED:
      prepare(c);
      defer(c, run_disconnected, CtxArgs{c});
      break;
    case D6C_INIT: {
      prepare(c);
      build_clientid(c);
      reset_ia_pd(c);
      reset_ia_na(c);
      new_exchange(c);
      sk_buff* skb = gen_request(c, DHCPV6_SOLICIT);
      set_params(c, 1000, c->sol_max_rt, 0);
      first_solicit_rt(c);
      // Must come before the sent event, which would be ignored in D6C_INIT and leave the Solicit
      // without a timer.
      dhcpc_enter_state(c, D6C_SELECTING);
      send_message(c, skb);
      dhcpc_handle_event(c, D6C_EV_SOLICIT_SENT);
      break;
    }
    case D6C_STATELESS_INIT: {
      prepare(c);
      build_clientid(c);
      reset_ia_pd(c);
      reset_ia_na(c);
      new_exchange(c);
      sk_buff* skb = gen_request(c, DHCPV6_INFORMATION_REQUEST);
      set_params(c, 1000, c->inf_max_rt, 0);
      rt_init(c);
      dhcpc_enter_state(c, D6C_INFOREQUEST_SENT);
      send_message(c, skb);
      dhcpc_handle_event(c, D6C_EV_INFOREQUEST_SENT);
      break;
    }
    case D6C_BOUND:
      // The report is queued before the timers are set. Each successful renewal comes through here
      // too and restarts all three; a value of 0 leaves that timer stopped.
      dhcpc_report_bound(c);
      ip6_dhcpc_set_timer(c, D6C_TIMER_T1, c->t1);
      ip6_dhcpc_set_timer(c, D6C_TIMER_T2, c->t2);
      ip6_dhcpc_set_timer(c, D6C_TIMER_LEASE, c->shortest_valid);
      break;
    case D6C_RENEWING:
    case D6C_REBINDING: {
      const bool renew = state == D6C_RENEWING;
      // Each of the two exchanges gets its own transaction id. T2 and the lease timer are left
      // running from the bound state, since they lead from renewing to rebinding and finally to
      // the end of the lease.
      new_exchange(c);
      sk_buff* skb = gen_request(c, renew ? DHCPV6_RENEW : DHCPV6_REBIND);
      // First wait about 10 seconds, at most about 600, with no limit on attempts.
      set_params(c, 10000, 600000, 0);
      rt_init(c);
      send_message(c, skb);
      dhcpc_handle_event(c, renew ? D6C_EV_RENEW_SENT : D6C_EV_REBIND_SENT);
      break;
    }
    case D6C_STATELESS_END:
      dhcpc_report_stateless(c);
      // T1 serves as the refresh timer here: when it fires in this state the information is
      // requested anew.
      ip6_dhcpc_set_timer(c, D6C_TIMER_T1, c->info_refresh);
      break;
    default:
      break;
  }
}

// Must run inside the section. A case that accepts the event returns; one that breaks out of the
// switch has the event logged as ignored, with the state unchanged.
void dhcpc_handle_event(ip6_dhcpc_context* c, u32 event) {
  // Taken once, because entering a state below changes c->state.
  const u32 s = c->state;
  const bool exchanging = s == D6C_SELECTING || s == D6C_REQUESTING || s == D6C_RENEWING || s == D6C_REBINDING;
  switch (event) {
    case D6C_EV_SOLICIT_SENT:
    case D6C_EV_REQUEST_SENT:
    case D6C_EV_RENEW_SENT:
    case D6C_EV_REBIND_SENT:
    case D6C_EV_INFOREQUEST_SENT: {
      const u32 waits = event == D6C_EV_SOLICIT_SENT   ? D6C_SELECTING
                        : event == D6C_EV_REQUEST_SENT ? D6C_REQUESTING
                        : event == D6C_EV_RENEW_SENT   ? D6C_RENEWING
                        : event == D6C_EV_REBIND_SENT  ? D6C_REBINDING
                                                       : D6C_INFOREQUEST_SENT;
      if (s != waits) break;
      // The one place where the retransmission timer is started. rt must already hold the new
      // wait.
      ip6_dhcpc_set_timer(c, D6C_TIMER_RT, c->rt);
      return;
    }
    case D6C_EV_ADVERTISE_RECEIVED:
      if (s != D6C_SELECTING) break;
      start_request(c);
      return;
    case D6C_EV_NEGATIVE_REPLY:
      if (exchanging) {
        stop_timer(c, D6C_TIMER_RT);
        dhcpc_report_error(c, D6C_ERR_NEGATIVE_REPLY, nullptr);
        c->last_error = D6C_ERR_NEGATIVE_REPLY;
        dhcpc_enter_state(c, D6C_STOPPED);
        return;
      }
      if (s != D6C_INFOREQUEST_SENT) break;
      stop_timer(c, D6C_TIMER_RT);
      dhcpc_enter_state(c, D6C_STATELESS_ERROR);
      return;
    case D6C_EV_REPLY_RECEIVED:
      // Selecting is included, so a Reply that answers a Solicit directly, as with rapid commit,
      // binds without a Request.
      if (exchanging) {
        stop_timer(c, D6C_TIMER_RT);
        dhcpc_enter_state(c, D6C_BOUND);
        return;
      }
      // A repeated Reply after the exchange has ended is dropped without a log entry.
      if (s == D6C_BOUND || s == D6C_STATELESS_END) return;
      if (s != D6C_INFOREQUEST_SENT) break;
      stop_timer(c, D6C_TIMER_RT);
      dhcpc_enter_state(c, D6C_STATELESS_END);
      return;
    case D6C_EV_T1_FIRED:
      if (s == D6C_BOUND) {
        dhcpc_enter_state(c, D6C_RENEWING);
        return;
      }
      if (s != D6C_STATELESS_END) break;
      dhcpc_enter_state(c, D6C_STATELESS_INIT);
      return;
    case D6C_EV_T2_FIRED:
      if (s != D6C_RENEWING) break;
      dhcpc_enter_state(c, D6C_REBINDING);
      return;
    case D6C_EV_TIMEOUT:
      timeout(c);
      return;
    case D6C_EV_LEASETIMEDOUT:
      // Queued before the new start, so the owner hears of the loss before anything from the next
      // exchange.
      dhcpc_report_unbound(c, 4000, "lease timed out");
      dhcpc_enter_state(c, D6C_INIT);
      return;
    case D6C_EV_STOP:
      if (s == D6C_STOPPED) return;
      // The Release is built before stopping, because entering the stopped state frees the server
      // id and stops the timers. It is sent once and no answer is awaited.
      if (s == D6C_REQUESTING || s == D6C_BOUND || s == D6C_RENEWING || s == D6C_REBINDING)
        send_message(c, gen_request(c, DHCPV6_RELEASE));
      dhcpc_report_unbound(c, 0, nullptr);
      dhcpc_enter_state(c, D6C_STOPPED);
      return;
    case D6C_EV_ABORT:
      // Unlike a stop, an abort sends no Release to the server.
      dhcpc_report_unbound(c, 0, nullptr);
      dhcpc_enter_state(c, D6C_STOPPED);
      return;
    case D6C_EV_RECONFIGURE:
      if (s == D6C_BOUND) {
        // Queued ahead of the Renew, so the reset is carried out before the message leaves.
        defer(c, run_reset_conninfos, CtxArgs{c});
        dhcpc_enter_state(c, D6C_RENEWING);
        return;
      }
      if (s != D6C_STATELESS_END) break;
      dhcpc_enter_state(c, D6C_STATELESS_INIT);
      return;
    case D6C_EV_NOADDRAVAIL:
      dhcpc_enter_state(c, D6C_INIT);
      return;
    case D6C_EV_NOBINDING: {
      if (s != D6C_RENEWING && s != D6C_REBINDING) break;
      start_request(c);
      return;
    }
    case D6C_EV_NOTONLINK:
      dhcpc_report_unbound(c, 4003, "not on link");
      dhcpc_enter_state(c, D6C_INIT);
      return;
    default:
      break;
  }
  ignored(c, event);
}

// --- the owner's operations ---

int dp_ip6_dhcpc_need_ia_na(datapipe* dp, u32 on) {
  Client g(dp);
  if (!g.c) return -1;
  // Also marks the address as required, which dp_ip6_dhcpc_request_ia_na clears. Both only store
  // the wish and start no exchange.
  g.c->ia_na_requested = g.c->ia_na_required = g.c->ia_na_wanted = on ? 1 : 0;
  return 0;
}

int dp_ip6_dhcpc_request_ia_na(datapipe* dp, u32 on) {
  Client g(dp);
  if (!g.c) return -1;
  g.c->ia_na_requested = g.c->ia_na_wanted = on ? 1 : 0;
  g.c->ia_na_required = 0;
  return 0;
}

int dp_ip6_dhcpc_request_ia_pd(datapipe* dp, u32 on) {
  Client g(dp);
  if (!g.c) return -1;
  g.c->ia_pd_requested = g.c->ia_pd_wanted = on != 0;
  return 0;
}

int dp_ip6_dhcpc_request_pd_exclude(datapipe* dp, u32 on) {
  Client g(dp);
  if (!g.c) return -1;
  g.c->pd_exclude_requested = on != 0;
  return 0;
}

int dp_set_ipv6_dhcpc_params(datapipe* dp, u32 use_wanted_prefixlen, u32 wanted_prefixlen, u32 rapid_commit,
                             u32 request_aftrfqdn, u32 request_softwire) {
  Client g(dp);
  if (!g.c) return -1;
  const s32 len = s32(wanted_prefixlen);  // the caller's value is signed
  g.c->use_wanted_prefixlen = use_wanted_prefixlen != 0;
  // Limits the length to 0 through 64: 0xFFFFFFFF reads as -1 and becomes 0, while 100 becomes 64.
  g.c->wanted_prefixlen = len < 0 ? 0 : len > 64 ? 64 : u32(len);
  g.c->rapid_commit = rapid_commit != 0;
  g.c->request_aftr = request_aftrfqdn != 0;
  g.c->request_softwire = request_softwire != 0;
  return 0;
}

int dp_set_ipv6_class_identifier(datapipe* dp, const char* text) {
  Client g(dp);
  if (!g.c) return -1;
  char* copy = nullptr;
  // The copy is made before the old text is freed, so a failed allocation leaves the previous
  // identifier in place. A null text removes it.
  if (text && !(copy = dpmod_strdup(g.c->instance, text))) return -1;
  dpmod_free(g.c->instance, g.c->class_identifier);
  g.c->class_identifier = copy;
  return 0;
}

int dp_ip6_dhcpc_connect(datapipe* dp) {
  Client g(dp);
  ip6_dhcpc_context* c = g.c;
  if (!c) return -1;
  release_advertisements(c);
  switch (dp->ipv6_dhcpc_mode) {
    case 2:  // automatic: as the router advertisement says
      // Without a received router advertisement there is nothing to decide by, so the call fails.
      // The M flag leads to the stateful exchange, asking for a prefix only, the O flag alone to
      // the stateless one, and neither to -1.
      if (!dp_ip6opt(dp, DP_IP6OPT_RA_RECEIVED)) return -1;
      if (dp_ip6opt(dp, DP_IP6OPT_RA_M)) {
        c->ia_pd_wanted = 1;
        c->ia_na_wanted = 0;
        c->ia_na_requested = 0;
        break;
      }
      if (!dp_ip6opt(dp, DP_IP6OPT_RA_O)) return -1;
      dhcpc_enter_state(c, D6C_STATELESS_INIT);
      return 0;
    case 1:
      dhcpc_enter_state(c, D6C_STATELESS_INIT);
      return 0;
    case 0:
      // If the owner asked for neither address nor prefix, a prefix is requested, so the exchange
      // has something to ask for.
      if (!c->ia_na_wanted && !c->ia_pd_wanted) {
        c->ia_pd_wanted = 1;
        c->ia_na_requested = 0;
      }
      break;
    default:
      return -1;
  }
  switch (c->state) {
    // A bound client renews as if the server had asked for it. A stateful exchange already under
    // way is left alone, and the remaining states start from D6C_INIT.
    case D6C_BOUND: dhcpc_handle_event(c, D6C_EV_RECONFIGURE); break;
    case D6C_SELECTING:
    case D6C_REQUESTING:
    case D6C_RENEWING:
    case D6C_REBINDING: break;
    default: dhcpc_enter_state(c, D6C_INIT); break;
  }
  return 0;
}

int dp_ip6_dhcpc_stop(datapipe* dp) {
  Client g(dp);
  if (!g.c) return -1;
  if (g.c->state != D6C_STOPPED) dhcpc_handle_event(g.c, D6C_EV_STOP);
  return 0;
}

int dp_ip6_dhcpc_abort(datapipe* dp) {
  Client g(dp);
  if (!g.c) return -1;
  // Without this test an abort of a stopped client would report it unbound again.
  if (g.c->state != D6C_STOPPED) dhcpc_handle_event(g.c, D6C_EV_ABORT);
  return 0;
}

int dp_ip6_dhcpc_is_running(datapipe* dp) {
  // Reads without entering the section, so the answer, -1 without a client and otherwise 0 or 1,
  // may be out of date by the time the caller uses it.
  const ip6_dhcpc_context* c = ip6_dhcpc_of(dp);
  if (!c) return -1;
  return __atomic_load_n(&c->state, __ATOMIC_RELAXED) != D6C_STOPPED;
}
