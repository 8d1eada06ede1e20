// The IPv6 control "ip6ctl": a control-chain module without context of its
// own (its state is the pipe's ip6ctl area). It holds the configured and
// active IPv6 and IPv4 modes, starts and stops the IPv6 machinery by the
// pipe's events, chooses the IPv6 MTU, keeps the static parameters and the
// DHCPv6 client's wishes and shows them in "ctx".
//
// Daemon calls, notifier handlers and sinks reach the state from ioctl,
// timer and packet contexts at once: every change runs in the pipe's control
// section (ip6ctl_priv.h), and whatever leaves the state is queued there and
// run in order after it.
#include <cstring>

#include "datapipe/dphelper.h"
#include "datapipe/dpstandin.h"
#include "ipv6/ip6ctl_priv.h"
#include "ipv6/ip6ctl_sinks.h"
#include "ipv6/ipv6_ops.h"
#include "nat/pcp44.h"

using namespace ip6ctl;

namespace {

// Turns the pipe's configured IPv6 and IPv4 modes into an ordered series of calls on the tunnel,
// DHCPv6, PCP and softwire code. A connect call marks the chain as connecting and either raises
// the first event or starts a tunnel, and the handlers registered at attach carry the sequence on
// from LLDAD through address configuration to DHCPv6. Where IPv6 has to wait for IPv4, the connect
// call only starts IPv4 and on_ipv4_ready resumes the work. The helpers that change state expect
// the caller to hold a Section. They hand outgoing calls to later<> with their arguments copied
// into small structs, so the order of the helper calls is the order in which the outside world
// sees them.
int ip6ctl_attach(dpmod* mod);
void ip6ctl_detach(dpmod* mod);

dp_module_struct ip6ctl_desc = {
    .name = "ip6ctl",
    .ctxsize = 0,
    .flags = DP_MODFLAG_CTRL,
    .modclass = nullptr,
    .attach = ip6ctl_attach,
    .detach = ip6ctl_detach,
};

}  // namespace

// The descriptor itself has internal linkage, so this pointer is how other units reach it.
dp_module_struct* ip6ctl_module_desc = &ip6ctl_desc;

// ---------------------------------------------------------------------------
// Calls that leave the state: queued under the section, run after it.

namespace ip6ctl {
namespace {

// Payload for queued calls that take one number. Calls without an argument queue a 0 and ignore
// it.
struct Word {
  u32 v;
};
// Values are copied when the call is queued, so a change made later in the same section does not
// alter a report already waiting.
struct Addr {
  u8 addr[16];
  u32 valid, preferred, shared;
};
struct Prefix {
  u32 wanflag;
  u8 prefix[16];
  u32 len, valid, preferred;
  u8 exclude[16];
  u32 exclude_len;
};
// has_text keeps a null text apart from an empty one, which the array alone could not express.
struct Text {
  u32 code;
  u32 has_text;
  char text[96];
};
struct Dns {
  u32 kind;
  u8 server[16];
  u32 lifetime;
};
struct Error {
  dpmod* mod;
  int kind;
  u32 code;
  u32 has_text;
  char text[64];
};
struct Server4 {
  be32 server;
};
struct Server6 {
  u8 server[16];
};

// A null func means nobody registered for this callback, and the report is dropped silently.
// Otherwise the pipe and the registered arg go in front of the given arguments.
template <typename F, typename... A>
void call_cb(datapipe* dp, const dp_cb<F>& cb, A... args) {
  if (cb.func) cb.func(dp, cb.arg, args...);
}

// strncpy writes no terminator when the text fills the space, so the last byte is set by hand.
// With room 64 at most 63 characters survive and longer text is cut. room must be at least 1, or
// room - 1 wraps around.
void copy_text(char* out, size_t room, const char* text) {
  strncpy(out, text, room - 1);
  out[room - 1] = 0;
}

}  // namespace

// Handlers open a Section of their own and read the state, so they must not run in the middle of
// the change that raised the event. Queueing lets them see the finished change.
void event(datapipe* dp, dp_event ev) {
  later<Word>(dp, [](datapipe* d, const Word& a) { dp_call_notifier(d, a.v); }, {ev});
}
void chain_connected(datapipe* dp) {
  later<Word>(dp, [](datapipe* d, const Word&) { dpmodchain_connected(&d->ipv6chain); }, {0});
}
void chain_disconnected(datapipe* dp) {
  later<Word>(dp, [](datapipe* d, const Word&) { dpmodchain_disconnected(&d->ipv6chain); }, {0});
}

// An unchanged mode returns early, so the callback reports changes only. The atomic store matches
// the lock-free read in dp_ip6_get_actmode, while the plain comparison above it relies on the
// caller's Section.
void set_actmode(datapipe* dp, u32 mode) {
  ip6ctl_state& s = st(dp);
  if (s.ip6actmode == mode) return;
  __atomic_store_n(&s.ip6actmode, mode, __ATOMIC_RELAXED);
  later<Word>(dp, [](datapipe* d, const Word& a) { call_cb(d, d->ip6cb.ip6actmode, a.v); }, {mode});
}
// Has no test for an unchanged value, unlike set_actmode: setting the same mode again calls the
// callback again.
void set_ip4actmode(datapipe* dp, u32 mode) {
  __atomic_store_n(&dp->ipv6.ip4actmode, mode, __ATOMIC_RELAXED);
  later<Word>(dp, [](datapipe* d, const Word& a) { call_cb(d, d->ip6cb.ip4actmode, a.v); }, {mode});
}
void set_addr_learned(datapipe* dp, u32 value) {
  ip6ctl_state& s = st(dp);
  if (s.addr_learned == value) return;
  s.addr_learned = value;
  later<Word>(dp, [](datapipe* d, const Word& a) { call_cb(d, d->ip6cb.addr_learned, a.v); }, {value});
}
void mtu_cb(datapipe* dp, u32 mtu) {
  later<Word>(dp, [](datapipe* d, const Word& a) { call_cb(d, d->ip6cb.mtu, a.v); }, {mtu});
}

// The shared flag is sampled here, so a caller must set or clear DP_IP6OPT_PD_SHARED before this
// call if the report is to carry the new value. The prefix length reported with the address is
// fixed at 64.
void addrinfo_cb(datapipe* dp, const u8* addr, u32 valid, u32 preferred) {
  Addr a{};
  memcpy(a.addr, addr, 16);
  a.valid = valid;
  a.preferred = preferred;
  a.shared = dp_ip6opt(dp, DP_IP6OPT_PD_SHARED) ? 1 : 0;
  later<Addr>(dp, [](datapipe* d, const Addr& x) {
    call_cb(d, d->ip6cb.addrinfo, static_cast<const u8*>(x.addr), u32(64), x.valid, x.preferred, x.shared);
  }, a);
}

// Prefix and exclude prefix are read from the pipe, not passed in, so they have to be stored there
// before this call. Without with_exclude the exclude length is reported as 0, whatever the pipe
// holds.
void prefix_cb(datapipe* dp, u32 wanflag, u32 valid, u32 preferred, bool with_exclude) {
  Prefix p{};
  p.wanflag = wanflag;
  memcpy(p.prefix, dp->ipv6.pd_prefix, 16);
  p.len = dp->ipv6.pd_prefixlen;
  p.valid = valid;
  p.preferred = preferred;
  memcpy(p.exclude, dp->ipv6.exclude_prefix, 16);
  p.exclude_len = with_exclude ? dp->ipv6.exclude_prefixlen : 0;
  later<Prefix>(dp, [](datapipe* d, const Prefix& x) {
    call_cb(d, d->ip6cb.prefix, x.wanflag, static_cast<const u8*>(x.prefix), x.len, x.valid, x.preferred,
            static_cast<const u8*>(x.exclude), x.exclude_len);
  }, p);
}

void bound_cb(datapipe* dp) {
  later<Word>(dp, [](datapipe* d, const Word&) {
    if (d->ip6cb.bound) d->ip6cb.bound(d, d->ip6cb.bound_arg);
  }, {0});
}
// Shares bound_arg with the bound callback. Text beyond 95 characters is cut, and a null text
// reaches the callback as null.
void unbound_cb(datapipe* dp, u32 code, const char* text) {
  Text t{};
  t.code = code;
  t.has_text = text != nullptr;
  if (text) copy_text(t.text, sizeof t.text, text);
  later<Text>(dp, [](datapipe* d, const Text& x) {
    if (d->ip6cb.unbound) d->ip6cb.unbound(d, d->ip6cb.bound_arg, x.code, x.has_text ? x.text : nullptr);
  }, t);
}
// Opens a batch that got_commit_cb closes with the same kind, and the servers are reported between
// the two. A batch may be empty: apply_static queues begin and commit even when no DNS server is
// set.
void got_begin_cb(datapipe* dp, u32 kind) {
  later<Word>(dp, [](datapipe* d, const Word& a) {
    if (d->ip6cb.got_begin) d->ip6cb.got_begin(d, d->ip6cb.got_arg, a.v);
  }, {kind});
}
void got_commit_cb(datapipe* dp, u32 kind) {
  later<Word>(dp, [](datapipe* d, const Word& a) {
    if (d->ip6cb.got_commit) d->ip6cb.got_commit(d, d->ip6cb.got_arg, a.v);
  }, {kind});
}
void dnsserver_cb(datapipe* dp, u32 kind, const u8* server, u32 lifetime) {
  Dns x{};
  x.kind = kind;
  memcpy(x.server, server, 16);
  x.lifetime = lifetime;
  later<Dns>(dp, [](datapipe* d, const Dns& a) {
    call_cb(d, d->ip6cb.dnsserver, a.kind, static_cast<const u8*>(a.server), a.lifetime);
  }, x);
}

// The error is reported through the attached module, so before attach and after detach it is
// dropped. The queued entry holds the module pointer, which is one reason why detach has to flush
// the queue.
void ipv6_error(datapipe* dp, int kind, u32 code, const char* text) {
  Error e{};
  e.mod = st(dp).instance;
  if (!e.mod) return;
  e.kind = kind;
  e.code = code;
  e.has_text = text != nullptr;
  if (text) copy_text(e.text, sizeof e.text, text);
  later<Error>(dp, [](datapipe*, const Error& a) {
    dpmod_call_ipv6_errorcb(a.mod, a.kind, a.code, a.has_text ? a.text : nullptr);
  }, e);
}

// The event is raised only when the store function reports a change, so setting the same address
// again does not wake the handlers of DP_IPV6_ADDR_CHANGED.
void set_gua(datapipe* dp, const u8* addr, const u8* remote) {
  if (dp_store_ipv6_gua(dp, addr, remote)) event(dp, DP_IPV6_ADDR_CHANGED);
}
void set_pd_prefix(datapipe* dp, const u8* prefix, u32 len) {
  if (dp_store_ipv6_pd_prefix(dp, prefix, bits_of(len))) event(dp, DP_IPV6_PREFIX_CHANGED);
}
void clear_exclude(datapipe* dp) {
  memset(dp->ipv6.exclude_prefix, 0, 16);
  dp->ipv6.exclude_prefixlen = 0;
}

void choose_pcp44(datapipe* dp) {
  const ip6ctl_state& s = st(dp);
  be32 server = s.pcp_server4_dhcpv4;
  if (server == be32{}) {
    server = s.pcp_server4_dhcpv6;
    // 192.0.0.1 is the AFTR's end of the DS-Lite link: only a B4 at
    // 192.0.0.2 talks to it.
    if (server == cpu_to_be32(0xC0000001) && dp->snd4.ipaddr != cpu_to_be32(0xC0000002)) return;
  }
  // Reached with a zero address too when neither source has a server, so a server that has gone
  // away is passed on as zero.
  later<Server4>(dp, [](datapipe* d, const Server4& a) { dp_pcp44_set_pcpserver(d, a.server); }, {server});
}

void pcp66_server(datapipe* dp) {
  Server6 x{};
  memcpy(x.server, st(dp).pcp_server6, 16);
  later<Server6>(dp, [](datapipe* d, const Server6& a) { dp_pcp66_set_pcpserver(d, a.server); }, x);
}

}  // namespace ip6ctl

// ---------------------------------------------------------------------------
// Modes.

namespace {

// The parameter setters use this text as well, so "(connect)" in the log does not prove that a
// connect call was made.
const char kNotAttachedConnect[] = "%s: ip6ctl not attached (connect)";

// The acquire load pairs with the release store in ip6ctl_attach. The test runs before the Section
// is opened, so the module may still detach in between, and helpers such as sixto4_connect look at
// the instance again inside. fmt must take exactly one string, the pipe's name.
bool attached(datapipe* dp, const char* fmt) {
  if (__atomic_load_n(&dp->ip6ctl.instance, __ATOMIC_ACQUIRE)) return true;
  dpenv_errmsg(fmt, dp->name);
  return false;
}

// kModeLisp counts as a tunnel for the drop flag, although connect and disconnect start and stop
// nothing for it.
bool is_tunnel_mode(u32 mode) {
  return mode == kModeTunnel || mode == kMode6rd || mode == kMode6to4static || mode == kModeLisp;
}

// The flag is derived from ip6mode, use_tunnel and use_6rd, so it has to be computed again after
// each change to one of them, and after the store, not before.
void set_drop6(datapipe* dp) { dp_v6_set_drop_rx_flag(dp, u32(dp_ip6_mode_is_tunnel(dp))); }

}  // namespace

// These getters take no Section and can be called from any context. Each value is read whole, but
// two getters called in a row may see the state before and after a change.
u32 dp_ip6_get_mode(datapipe* dp) { return __atomic_load_n(&dp->ip6ctl.ip6mode, __ATOMIC_RELAXED); }
u32 dp_ip6_get_actmode(datapipe* dp) { return __atomic_load_n(&dp->ip6ctl.ip6actmode, __ATOMIC_RELAXED); }
u32 dp_ip4_get_mode(datapipe* dp) { return __atomic_load_n(&dp->ipv6.ip4mode, __ATOMIC_RELAXED); }
u32 dp_ip4_get_actmode(datapipe* dp) { return __atomic_load_n(&dp->ipv6.ip4actmode, __ATOMIC_RELAXED); }
int dp_ip4_need_ip6(datapipe* dp) { return dp_ip4_get_actmode(dp) != kIp4Normal; }

// The two override flags win over the configured mode: with use_tunnel set the answer is 1 even in
// native mode.
int dp_ip6_mode_is_tunnel(datapipe* dp) {
  const ip6ctl_state& s = dp->ip6ctl;
  if (__atomic_load_n(&s.use_tunnel, __ATOMIC_RELAXED) || __atomic_load_n(&s.use_6rd, __ATOMIC_RELAXED)) return 1;
  return is_tunnel_mode(dp_ip6_get_mode(dp)) ? 1 : 0;
}

void dp_ip6_set_mode(datapipe* dp, u32 ipv6mode) {
  Section g(dp);
  ip6ctl_state& s = st(dp);
  __atomic_store_n(&s.ip6mode, ipv6mode, __ATOMIC_RELAXED);
  if (ipv6mode != s.ip6actmode) set_actmode(dp, ipv6mode);
  set_drop6(dp);
  // Leaving a static mode forgets that its parameters were given, though the values stay stored.
  // After native and back to static, connect applies nothing until dp_ip6_static_params is called
  // again. Setting the same static mode twice keeps the flag.
  if (ipv6mode != kModeStatic) s.static_params_set = 0;
  if (ipv6mode != kModeStaticWg) s.static_wg_params_set = 0;
}

// Changes what is reported as active, not what was configured. The drop flag depends on the
// configured mode and is therefore not computed again.
void dp_ip6_set_actmode(datapipe* dp, u32 ipv6mode) {
  Section g(dp);
  set_actmode(dp, ipv6mode);
}

// Only records the override and refreshes the drop flag. A connection that is already up is
// neither stopped nor moved to the tunnel here.
void dp_ip6_use_tunnel(datapipe* dp, u32 on) {
  Section g(dp);
  __atomic_store_n(&st(dp).use_tunnel, on, __ATOMIC_RELAXED);
  set_drop6(dp);
}

void dp_ip4_set_mode(datapipe* dp, u32 ipv4mode) {
  if (!attached(dp, "%s: ip6ctl not attached (ip4_set_mode)")) return;
  Section g(dp);
  __atomic_store_n(&dp->ipv6.ip4mode, ipv4mode, __ATOMIC_RELAXED);
  u32 act = ipv4mode;
  // For the modes with a choice of softwire the active mode starts as automatic: kIp4MapT is
  // stored as configured while kIp4Automatic is reported as active. The remaining modes, DS-Lite
  // only among them, become active under their own value at once.
  switch (ipv4mode) {
    case kIp4DsLiteOnly:
      // Queue order matters: the other softwires are disabled before DS-Lite is made the only one.
      later<Word>(dp, [](datapipe* d, const Word&) { ip6ctl_disable_softwires_but_dslite(d); }, {0});
      later<Word>(dp, [](datapipe* d, const Word&) { dp_4to6_use_ds_lite_only(d, 1); }, {0});
      break;
    case kIp4Automatic:
    case kIp4MapT:
    case kIp4MapE:
    case kIp4Lw4o6:
    case kIp4Xlat:
      act = kIp4Automatic;  // the softwire that comes up decides
      break;
    default:
      break;
  }
  set_ip4actmode(dp, act);
  dp_v4_set_drop_rx_flag(dp, u32(dp_ip4_mode_is_tunnel(dp)));
}

// Leaves ip4mode alone, so that on_ipv6_disconnected can return to the configured mode later.
void dp_ip4_set_actmode(datapipe* dp, u32 ipv4mode) {
  Section g(dp);
  set_ip4actmode(dp, ipv4mode);
}

// ---------------------------------------------------------------------------
// Starting and stopping.

namespace {

// Everything needed for one client start, taken as a copy when it is queued. With set_mode or
// set_params at 0 the client keeps the mode or the parameters it already has.
struct Dhcpv6Start {
  u32 mode;
  u32 set_mode;
  u32 set_params;
  u32 use_wanted, wanted, rapid, aftrfqdn, softwire;
  u32 na;
  u32 need_na;  // dp_ip6_dhcpc_need_ia_na (1) in place of the IA_NA request
  u32 pd, ex;
  u32 unless_running;
};

void run_dhcpv6(datapipe* dp, const Dhcpv6Start& a) {
  // Tested when the queued call runs, not when it was queued. A running client is left entirely
  // alone, so new parameters do not reach it this way.
  if (a.unless_running && dp_ip6_dhcpc_is_running(dp)) return;
  if (a.set_mode) dp_set_ipv6_dhcpc_mode(dp, a.mode);
  if (a.set_params) dp_set_ipv6_dhcpc_params(dp, a.use_wanted, a.wanted, a.rapid, a.aftrfqdn, a.softwire);
  if (a.need_na)
    dp_ip6_dhcpc_need_ia_na(dp, 1);
  else
    dp_ip6_dhcpc_request_ia_na(dp, a.na);
  dp_ip6_dhcpc_request_ia_pd(dp, a.pd);
  dp_ip6_dhcpc_request_pd_exclude(dp, a.ex);
  // Comes last, so that the client starts with its mode, parameters and requests already in place.
  dp_ip6_dhcpc_connect(dp);
}

// DHCPv6 (mode, NA, PD, EX) with the kept wishes.
Dhcpv6Start dhcpv6(datapipe* dp, u32 mode, u32 na, u32 pd, u32 ex, bool unless_running) {
  const ip6ctl_state& s = st(dp);
  // The zeroed need_na selects the plain IA_NA request. Callers pass mode 1 when they ask for
  // neither address nor prefix and mode 0 when they ask for at least one. Some change single
  // fields afterwards, for example set_params for automatic mode with a static prefix.
  Dhcpv6Start a{};
  a.mode = mode;
  a.set_mode = 1;
  a.set_params = 1;
  a.use_wanted = s.dhcpv6_use_wanted_prefixlen;
  a.wanted = s.dhcpv6_wanted_prefixlen;
  a.rapid = s.dhcpv6_rapid_commit;
  a.aftrfqdn = s.dhcpv6_request_aftrfqdn;
  a.softwire = s.dhcpv6_request_softwire;
  a.na = na;
  a.pd = pd;
  a.ex = ex;
  a.unless_running = unless_running;
  return a;
}
void start_dhcpv6(datapipe* dp, const Dhcpv6Start& a) { later<Dhcpv6Start>(dp, run_dhcpv6, a); }

struct RaNeeded {
  dpmod* mod;
  void (*fn)(dpmod*, u32);
  u32 items;
};
// Calls the function registered by dpmod_ip6_register_set_ra_needed. Without one the request is
// logged and dropped, and on_dad_ok still goes on to raise DP_IPV6_ADDRCONF_START.
void ra_needed(datapipe* dp, u32 items) {
  const ip6ctl_state& s = st(dp);
  if (!s.ra_needed) {
    if (s.instance) dpmod_errmsg(s.instance, "ip6ctl_set_ra_needed: set_ra_needed not set");
    return;
  }
  later<RaNeeded>(dp, [](datapipe*, const RaNeeded& a) { a.fn(a.mod, a.items); }, {s.ra_needed_mod, s.ra_needed, items});
}

struct ModArg {
  dpmod* mod;
};
void sixto4_connect(datapipe* dp) {
  if (dpmod* m = st(dp).instance)
    later<ModArg>(dp, [](datapipe*, const ModArg& a) { dpmod_ip6_6to4_connect(a.mod); }, {m});
}
void sixto4_stop(datapipe* dp) {
  if (dpmod* m = st(dp).instance)
    later<ModArg>(dp, [](datapipe*, const ModArg& a) { dpmod_ip6_6to4_disconnect(a.mod); }, {m});
}
void anycast_pop(datapipe* dp) {
  later<Word>(dp, [](datapipe* d, const Word&) { dp_ip6_6to4_use_anycast_pop(d); }, {0});
}
void setup_ipv4(datapipe* dp) {
  later<Word>(dp, [](datapipe* d, const Word&) { dpmodchain_setup_connection(&d->ipv4chain); }, {0});
}
// The tunnel's start: over IPv4 when it is up, else IPv4 first.
void sixto4_start(datapipe* dp) {
  // When IPv4 is not connected, only IPv4 is started here. The tunnel follows from on_ipv4_ready,
  // once DP_IPV4_READY_TO_SEND arrives.
  if (dp->ipv4chain.connstatus == DP_CONN_CONNECTED)
    sixto4_connect(dp);
  else
    setup_ipv4(dp);
}

// Acts at once and is not queued, so an addrinfo_cb that follows in the same section already
// samples the bit as cleared.
void clear_shared(datapipe* dp) { dp_set_ip6opt(dp, DP_IP6OPT_PD_SHARED, false); }

// The stop events and the DHCPv6 stop are queued ahead of the chain's disconnect, so the chain is
// told last.
void full_stop(datapipe* dp) {
  event(dp, DP_IPV6_LLDAD_STOP);
  event(dp, DP_IPV6_ADDRCONF_STOP);
  later<Word>(dp, [](datapipe* d, const Word&) { dp_ip6_dhcpc_stop(d); }, {0});
  clear_shared(dp);
  chain_disconnected(dp);
}

// IPv6 error (1, 1), the shared bit cleared and the chain down: pelk's
// failure.
void pelk_fail(datapipe* dp) {
  ipv6_error(dp, 1, 1, nullptr);
  clear_shared(dp);
  chain_disconnected(dp);
}

// The interface identifier of the link-local address (its low 64 bits).
const u8* ll_ifid(datapipe* dp) { return dp->ipv6.linklocal; }

// The order of the steps carries the data: the address goes into the pipe first, because the
// shared test and addrinfo_cb read it back from there. Likewise the prefix is stored and the
// exclude prefix cleared before prefix_cb copies them.
void apply_static(datapipe* dp) {
  ip6ctl_state& s = st(dp);
  u8 gua[16];
  join64(gua, s.wan_use_firstprefix ? s.static_prefix : s.wan_prefix,
         s.wan_ifid_automatic ? ll_ifid(dp) : s.wan_ifid);
  set_gua(dp, gua, nullptr);
  got_begin_cb(dp, 0);
  // A server that was not given is stored as all zeros and skipped. The lifetime of all ones means
  // infinity in IPv6 configuration.
  for (const u8* dns : {s.wan_dns1, s.wan_dns2})
    if (!all_zero(dns)) dnsserver_cb(dp, 0, dns, 0xFFFFFFFFu);
  got_commit_cb(dp, 0);
  // The address shares the delegated prefix only if that prefix is a /64 and its first 8 bytes
  // match. 2001:db8:0:1::/64 with the address 2001:db8:0:1::5 sets the bit, while a /56 does not,
  // even if it covers the address.
  if (s.static_prefixlen == 64 && memcmp(s.static_prefix, dp->ipv6.gua, 8) == 0)
    dp_set_ip6opt(dp, DP_IP6OPT_PD_SHARED, true);
  addrinfo_cb(dp, dp->ipv6.gua, 0xFFFFFFFFu, 0xFFFFFFFFu);
  set_pd_prefix(dp, s.static_prefix, s.static_prefixlen);
  clear_exclude(dp);
  // In kModeStaticWg only the address and the DNS servers are reported, and neither a prefix nor a
  // bound callback follows.
  if (s.ip6mode != kModeStaticWg) {
    prefix_cb(dp, s.wan_use_firstprefix, 0xFFFFFFFFu, 0xFFFFFFFFu, false);
    bound_cb(dp);
  }
}

// Modes automatic and cableautomatic bring IPv4 up before IPv6 when it is
// needed and not yet there: true when that was started.
bool ipv4_first(datapipe* dp, bool want_no_static_prefix) {
  const ip6ctl_state& s = st(dp);
  // With a static prefix, automatic mode does not wait for IPv4. on_ipv4_ready makes the same
  // exception, and the two must agree, or LLDAD would be started twice or not at all.
  if (want_no_static_prefix && s.static_prefix_set) return false;
  // Waiting makes sense only for plain IPv4. A softwire carries IPv4 over IPv6, so there each side
  // would wait for the other.
  if (dp->ipv6.ip4mode != kIp4Normal || dp->ipv6.ip4actmode == kIp4Off) return false;
  if (dp->ipv4chain.connstatus == DP_CONN_CONNECTED) return false;
  setup_ipv4(dp);
  return true;
}

}  // namespace

// Returns 0 when work was started and also when there is nothing to do, as for a connected chain
// or kModeLisp without an override. It returns -1 when the module is not attached or the mode has
// no behaviour.
int dp_ip6ctl_connect(datapipe* dp) {
  if (!attached(dp, kNotAttachedConnect)) return -1;
  Section g(dp);
  ip6ctl_state& s = st(dp);
  if (!s.use_tunnel && !s.use_6rd && s.ip6mode == kModeLisp) return 0;
  dpmodchain* chain = &dp->ipv6chain;
  if (chain->connstatus == DP_CONN_CONNECTED) return 0;
  // on_ipv4_ready continues the automatic modes only while the chain is connecting, so this must
  // be set before IPv4 is started. A repeated call during connecting keeps the status and runs the
  // mode's start again.
  if (chain->connstatus == DP_CONN_DISCONNECTED) chain->connstatus = DP_CONN_CONNECTING;
  switch (effective_mode(s)) {
    case kModeOff:
    case kModeIpClient:
      break;
    case kModeTunnel:
      // Queued before the start, so that a tunnel over an IPv4 link already up uses it.
      // on_ipv4_ready queues it again for the case where only IPv4 could be started here.
      anycast_pop(dp);
      sixto4_start(dp);
      break;
    case kModeNative:
    case kModeDorvan:
    case kModeCable:
    case kModeNativeHost:
    case kModeLte:
      event(dp, DP_IPV6_LLDAD_START);
      break;
    case kModeAutomatic:
      if (!ipv4_first(dp, true)) event(dp, DP_IPV6_LLDAD_START);
      break;
    case kModeCableAutomatic:
      if (!ipv4_first(dp, false)) event(dp, DP_IPV6_LLDAD_START);
      break;
    case kMode6rd:
    case kMode6to4static:
      sixto4_start(dp);
      break;
    case kModePelk: {
      const u32 m = dp->snd4.mtu;
      // 1280 is the smallest MTU that IPv6 allows on a link. An IPv4 MTU of 1492 is reported as
      // 1492, one of 576 as 1280.
      mtu_cb(dp, m > 1280 ? m : 1280);
      event(dp, DP_IPV6_LLDAD_START);
      break;
    }
    case kModeStatic:
      // The chain comes up even without parameters, and dp_ip6_static_params applies them later
      // because it finds the chain connected. kModeStaticWg below differs: without parameters
      // nothing is started, and once they are given another connect call is needed.
      if (s.static_params_set) apply_static(dp);
      event(dp, DP_IPV6_LLDAD_START);
      chain_connected(dp);
      break;
    case kModeStaticWg:
      if (s.static_wg_params_set) {
        apply_static(dp);
        event(dp, DP_IPV6_LLDAD_START);
        chain_connected(dp);
      }
      break;
    default:  // 3, 13 and unknown modes have no behaviour
      return -1;
  }
  return 0;
}

int dp_ip6ctl_disconnect(datapipe* dp) {
  if (!attached(dp, "%s: ip6ctl not attached (disconnect)")) return -1;
  Section g(dp);
  ip6ctl_state& s = st(dp);
  // An override replaces the configured mode completely: only the tunnel is stopped here, and the
  // rest of the native path is left alone.
  if (s.use_tunnel || s.use_6rd) {
    sixto4_stop(dp);
    return 0;
  }
  switch (s.ip6mode) {
    case kModeTunnel:
    case kMode6rd:
    case kMode6to4static:
      sixto4_stop(dp);
      break;
    case kModeNative:
    case kModeDorvan:
    case kModeCable:
    case kModePelk:
    case kModeNativeHost:
    case kModeLte:
      full_stop(dp);
      break;
    case kModeAutomatic:
    case kModeCableAutomatic:
      // In the automatic modes the source of the address tells whether a tunnel is in use. It has
      // to be read now, because on_ipv6_disconnected resets it.
      if (s.addr_learned == IP6CTL_LEARNED_6TO4 || s.addr_learned == IP6CTL_LEARNED_6RD) sixto4_stop(dp);
      full_stop(dp);
      break;
    case kModeStatic:
    case kModeStaticWg:
      // The static modes start no DHCPv6 client, so unlike full_stop there is none to stop.
      clear_shared(dp);
      chain_disconnected(dp);
      break;
    default:
      break;
  }
  return 0;
}

int dp_ip4ctl_connect(datapipe* dp) {
  const u32 mode = dp_ip4_get_mode(dp);
  if (mode == kIp4Off) {
    dpenv_errmsg("%s: ipv4 is disabled (connect)", dp->name);
    return -1;
  }
  if (!attached(dp, kNotAttachedConnect)) return -1;
  Section g(dp);
  dpmodchain* chain = &dp->ipv4chain;
  if (mode == kIp4Lisp || chain->connstatus == DP_CONN_CONNECTED) return 0;
  if (chain->connstatus == DP_CONN_DISCONNECTED) chain->connstatus = DP_CONN_CONNECTING;
  // Plain IPv4 needs only the connecting status from here. The calls below are for the modes that
  // carry IPv4 over IPv6.
  if (mode == kIp4Normal) return 0;
  if (mode > kIp4Xlat) return -1;
  if (dpmod* m = st(dp).instance)
    later<ModArg>(dp, [](datapipe*, const ModArg& a) { dpmod_ip4to6_connect(a.mod); }, {m});
  return 0;
}

int dp_ip4ctl_disconnect(datapipe* dp) {
  if (!attached(dp, "%s: ip6ctl not attached (IPv4 disconnect)")) return -1;
  Section g(dp);
  const u32 mode = dp->ipv6.ip4mode;
  // Selects the same modes for which dp_ip4ctl_connect starts a softwire. Both rely on kIp4Xlat
  // being numerically the last of them, so a new mode has to be placed with these range tests in
  // mind.
  const bool softwire = mode != kIp4Normal && mode != kIp4Off && mode != kIp4Lisp && mode <= kIp4Xlat;
  if (softwire)
    later<ModArg>(dp, [](datapipe*, const ModArg& a) { dpmod_ip4to6_disconnect(a.mod); }, {st(dp).instance});
  return 0;
}

// ---------------------------------------------------------------------------
// The pipe's events.

namespace {

bool overridden(const ip6ctl_state& s) { return s.use_tunnel || s.use_6rd; }

// Modes outside the switch return before anything is queued. kModeStaticWg is one of them: it
// raises DP_IPV6_LLDAD_START at connect, but address configuration does not follow.
void on_dad_ok(dpmod* mod) {
  datapipe* dp = mod->dp;
  Section g(dp);
  ip6ctl_state& s = st(dp);
  if (overridden(s)) return;
  u32 items = 0;
  switch (s.ip6mode) {
    case kModeNative:
    case kModeAutomatic:
    case kModePelk:
    case kModeNativeHost:
    case kModeLte:
      items = 2;
      break;
    case kModeCable:
    case kModeCableAutomatic:
      items = 1;
      break;
    case kModeDorvan:
    case kModeStatic:
      items = 4;
      break;
    default:
      return;
  }
  ra_needed(dp, items);
  event(dp, DP_IPV6_ADDRCONF_START);
  // This mode does not wait for address configuration. on_addrconf_ok has no case for it, so its
  // DHCPv6 start, with a prefix request and no address request, has to happen here.
  if (s.ip6mode == kModeDorvan) start_dhcpv6(dp, dhcpv6(dp, 0, 0, 1, 1, false));
}

// Native's start: IA_NA as the advertisement's M flag says when the address
// came from it.
Dhcpv6Start native_start(datapipe* dp) {
  // An address from an advertisement with M clear gives na 0, and the client asks for the prefix
  // alone. With M set, or an address from another source, na is 1.
  const u32 na = st(dp).addr_learned == IP6CTL_LEARNED_RA ? (dp_ip6opt(dp, DP_IP6OPT_RA_M) ? 1 : 0) : 1;
  return dhcpv6(dp, 0, na, 1, 1, true);
}
Dhcpv6Start cable_start(datapipe* dp) {
  Dhcpv6Start a = native_start(dp);
  // run_dhcpv6 then calls dp_ip6_dhcpc_need_ia_na and ignores the na value worked out by
  // native_start.
  a.need_na = 1;
  return a;
}

void on_addrconf_ok(dpmod* mod) {
  datapipe* dp = mod->dp;
  Section g(dp);
  ip6ctl_state& s = st(dp);
  if (overridden(s)) return;
  const bool ra = dp_ip6opt(dp, DP_IP6OPT_RA_RECEIVED);
  switch (s.ip6mode) {
    case kModeNative:
      start_dhcpv6(dp, native_start(dp));
      break;
    case kModeCable:
    case kModeCableAutomatic:
      start_dhcpv6(dp, cable_start(dp));
      break;
    case kModeAutomatic:
      // Only the active mode settles on native. ip6mode stays automatic, so later events still
      // take the automatic branches.
      set_actmode(dp, kModeNative);
      if (s.static_prefix_set) {
        Dhcpv6Start a = dhcpv6(dp, 1, 0, 0, 0, false);
        // With a static prefix the client is started with no address or prefix request, and its
        // parameters are left as they are.
        a.set_params = 0;
        start_dhcpv6(dp, a);
      } else {
        start_dhcpv6(dp, native_start(dp));
      }
      break;
    case kModePelk:
      // This mode accepts only an address from an advertisement, and another source counts as
      // failure. set_mode 0 keeps the client's current mode.
      if (s.addr_learned == IP6CTL_LEARNED_RA) {
        Dhcpv6Start a = dhcpv6(dp, 0, 0, 1, 1, true);
        a.set_mode = 0;
        start_dhcpv6(dp, a);
      } else {
        pelk_fail(dp);
      }
      break;
    case kModeNativeHost:
      // Without an advertisement no client is started. M takes precedence over O: M requests an
      // address, O alone starts the client in mode 1 without one, and with neither flag DHCPv6
      // stays off.
      if (!ra) break;
      if (dp_ip6opt(dp, DP_IP6OPT_RA_M))
        start_dhcpv6(dp, dhcpv6(dp, 0, 1, 0, 0, true));
      else if (dp_ip6opt(dp, DP_IP6OPT_RA_O))
        start_dhcpv6(dp, dhcpv6(dp, 1, 0, 0, 0, true));
      break;
    case kModeLte:
      if (ra && dp_ip6opt(dp, DP_IP6OPT_RA_O) && !dp_ip6opt(dp, DP_IP6OPT_IGNORE_RA_O))
        start_dhcpv6(dp, dhcpv6(dp, 1, 0, 0, 0, true));
      break;
    default:
      break;
  }
}

// Native, native host and automatic without a static prefix fall back to asking DHCPv6 for an
// address. Their start passes unless_running as false, so it goes ahead even if a client is
// running. The other modes handled here report an error, and of these only pelk also takes the
// chain down.
void on_addrconf_error(dpmod* mod) {
  datapipe* dp = mod->dp;
  Section g(dp);
  ip6ctl_state& s = st(dp);
  if (overridden(s)) return;
  switch (s.ip6mode) {
    case kModeNative:
      start_dhcpv6(dp, dhcpv6(dp, 0, 1, 1, 1, false));
      break;
    case kModeAutomatic:
      if (s.static_prefix_set)
        ipv6_error(dp, 1, 1, nullptr);
      else
        start_dhcpv6(dp, dhcpv6(dp, 0, 1, 1, 1, false));
      break;
    case kModeCable:
    case kModeCableAutomatic:
    case kModeLte:
      ipv6_error(dp, 1, 1, nullptr);
      break;
    case kModePelk:
      pelk_fail(dp);
      break;
    case kModeNativeHost:
      start_dhcpv6(dp, dhcpv6(dp, 0, 1, 0, 0, false));
      break;
    default:
      break;
  }
}

void on_ipv4_ready(dpmod* mod) {
  datapipe* dp = mod->dp;
  Section g(dp);
  ip6ctl_state& s = st(dp);
  choose_pcp44(dp);
  // If IPv4 comes back while IPv6 is already connected, the automatic modes do not start LLDAD
  // again. The tunnel modes skip this test, because on_ipv4_down stopped their tunnel and it has
  // to be connected again.
  const bool connecting = dp->ipv6chain.connstatus == DP_CONN_CONNECTING;
  switch (effective_mode(s)) {
    case kModeTunnel:
      anycast_pop(dp);
      sixto4_connect(dp);
      break;
    case kMode6rd:
    case kMode6to4static:
      sixto4_connect(dp);
      break;
    case kModeAutomatic:
      if (!s.static_prefix_set && connecting) event(dp, DP_IPV6_LLDAD_START);
      break;
    case kModeCableAutomatic:
      if (connecting) event(dp, DP_IPV6_LLDAD_START);
      break;
    default:
      break;
  }
}

void on_ipv4_down(dpmod* mod) {
  datapipe* dp = mod->dp;
  Section g(dp);
  const u32 m = effective_mode(st(dp));
  if (m == kModeTunnel || m == kMode6rd || m == kMode6to4static) sixto4_stop(dp);
}

// Reads one atomic value and calls the callback directly, so it needs neither a Section nor the
// queue. Modes from kIp4Automatic to kIp4Xlat want detection and lower ones do not, while for
// higher ones the callback is not called. This depends on the numeric order of the modes.
void on_ipv6_connected(dpmod* mod) {
  datapipe* dp = mod->dp;
  const u32 m4 = dp_ip4_get_mode(dp);
  u32 wanted;
  if (m4 >= kIp4Automatic && m4 <= kIp4Xlat)
    wanted = 1;
  else if (m4 < kIp4Automatic)
    wanted = 0;
  else
    return;
  const auto& cb = dp->ip6cb.ip4_464xlat_detection_wanted;
  if (cb.func) cb.func(dp, cb.arg, wanted);
}

void on_ipv6_ready(dpmod* mod) {
  datapipe* dp = mod->dp;
  Section g(dp);
  pcp66_server(dp);
}

void on_ipv6_disconnected(dpmod* mod) {
  datapipe* dp = mod->dp;
  Section g(dp);
  set_addr_learned(dp, IP6CTL_LEARNED_NONE);
  event(dp, DP_IPV6_ADDRCONF_STOP);
  later<Word>(dp, [](datapipe* d, const Word&) { dp_ip6_dhcpc_abort(d); }, {0});
  // 464XLAT cannot go on without IPv6. It is disabled first, then the active mode returns to the
  // configured one, so automatic that had settled on 464XLAT becomes automatic again.
  if (dp->ipv6.ip4actmode == kIp4Xlat) {
    later<Word>(dp, [](datapipe* d, const Word&) { ip6ctl_disable_464xlat(d); }, {0});
    set_ip4actmode(dp, dp->ipv6.ip4mode);
  }
}

void on_addr_duplicate(dpmod* mod) {
  datapipe* dp = mod->dp;
  Section g(dp);
  // Queued ahead of the disconnect, so the error callback learns the cause before the chain goes
  // down.
  ipv6_error(dp, 4, 1, "duplicate address");
  clear_shared(dp);
  chain_disconnected(dp);
}

void on_addr_changed(dpmod* mod) {
  datapipe* dp = mod->dp;
  Section g(dp);
  // 464XLAT uses an IPv6 source address, so it has to follow when the pipe's address changes.
  if (dp->ipv6.ip4actmode == kIp4Xlat)
    later<Word>(dp, [](datapipe* d, const Word&) { ip6ctl_update_464xlat_addr(d); }, {0});
}

void show_ctx(void* arg, cprocfs_print_fn print, void* pctx);

int ip6ctl_attach(dpmod* mod) {
  datapipe* dp = mod->dp;
  {
    Section g(dp);
    ip6ctl_state& s = st(dp);
    __atomic_store_n(&s.instance, mod, __ATOMIC_RELEASE);
    if (s.addr_learned != IP6CTL_LEARNED_NONE) set_addr_learned(dp, IP6CTL_LEARNED_NONE);
    // Makes the next choose_mtu report the MTU even if its value is the same as before this
    // attach.
    s.mtu_notified = 0;
  }
  static const struct {
    dp_event ev;
    void (*fn)(dpmod*);
  } handlers[] = {
      {DP_IPV6_LLDAD_OK, on_dad_ok},           {DP_IPV6_ADDRCONF_OK, on_addrconf_ok},
      {DP_IPV6_ADDRCONF_ERROR, on_addrconf_error}, {DP_IPV4_READY_TO_SEND, on_ipv4_ready},
      {DP_IPV4_DISCONNECTED, on_ipv4_down},    {DP_IPV6_CONNECTED, on_ipv6_connected},
      {DP_IPV6_READY_TO_SEND, on_ipv6_ready},  {DP_IPV6_DISCONNECTED, on_ipv6_disconnected},
      {DP_IPV6_ADDR_DUPLICATE, on_addr_duplicate}, {DP_IPV6_ADDR_CHANGED, on_addr_changed},
  };
  for (const auto& h : handlers)
    if (dpmod_register_notifier(mod, h.ev, h.fn) < 0) return -1;
  return dpmod_register_procfs(mod, "ctx", show_ctx);
}

void ip6ctl_detach(dpmod* mod) {
  datapipe* dp = mod->dp;
  {
    Section g(dp);
    // Cleared before the flush, so that helpers which test the instance, such as ipv6_error, queue
    // nothing new that names it.
    __atomic_store_n(&st(dp).instance, static_cast<dpmod*>(nullptr), __ATOMIC_RELEASE);
  }
  // Queued calls may name the instance.
  dp_section_flush(&dp->ip6ctl.section);
}

}  // namespace

// ---------------------------------------------------------------------------
// MTU choice.

namespace {

// Takes the smallest candidate that is set, where 0 means not set. With l0mtu 1500, PPP 1492, no
// advertisement and a pipe MTU of 1480 the result is 1480, and with no candidate at all it is
// 1500. Needs the caller's Section.
void choose_mtu(datapipe* dp) {
  ip6ctl_state& s = st(dp);
  const dp_ipv6_state& v = dp->ipv6;
  // 65535 counts as not set, just as 0 does.
  u32 mtu = (v.l0mtu >= 1 && v.l0mtu <= 65534) ? v.l0mtu : 0;
  for (u32 c : {u32(v.ppp_mtu), u32(v.ra_mtu), u32(v.pipe_mtu)})
    if (c && (!mtu || c < mtu)) mtu = c;
  if (!mtu) mtu = 1500;
  // An unchanged MTU still goes through while it has not been notified. A callback registered late
  // therefore gets the value with the next candidate update.
  if (mtu == dp->ipv6.mtu && s.mtu_notified) return;
  dp->ipv6.mtu = u16(mtu);
  // 60 bytes are the IPv6 header of 40 and the TCP header of 20. An MTU of 1480 gives an MSS of
  // 1420, and above 1500 it stays at 1440.
  dp->ipv6.mss = u16(mtu <= 1500 ? mtu - 60 : 1440);
  event(dp, DP_IPV6_MTU_CHANGED);
  if (!dp->ip6cb.mtu.func) return;
  // pelk reports its MTU at connect, from IPv4's.
  if (s.ip6mode == kModePelk && !overridden(s)) return;
  mtu_cb(dp, mtu);
  s.mtu_notified = 1;
}

// Stores one of the MTU candidates, named by the member pointer, and chooses again in the same
// Section. Storing 0 withdraws that candidate.
void set_candidate(datapipe* dp, u16 dp_ipv6_state::*field, u16 mtu) {
  Section g(dp);
  dp->ipv6.*field = mtu;
  choose_mtu(dp);
}

}  // namespace

void dp_ip6_set_l0mtu(datapipe* dp, u16 mtu) { set_candidate(dp, &dp_ipv6_state::l0mtu, mtu); }
void dp_ip6_set_mtu_via_pipe(datapipe* dp, u16 mtu) { set_candidate(dp, &dp_ipv6_state::pipe_mtu, mtu); }
void dp_ip6_set_mtu_via_ppp(datapipe* dp, u16 mtu) { set_candidate(dp, &dp_ipv6_state::ppp_mtu, mtu); }
void dpmod_ip6_got_mtu(dpmod* mod, u32 source, u32 mtu) {
  (void)source;
  // Clamped before the cast, since 70000 would otherwise wrap to 4464 and look like a real, small
  // MTU.
  set_candidate(mod->dp, &dp_ipv6_state::ra_mtu, u16(mtu > 0xFFFF ? 0xFFFF : mtu));
}

// ---------------------------------------------------------------------------
// Parameters.

namespace {

// A null input is stored as zeros, which is how an optional address that was not given is kept.
void copy16(u8* out, const u8* in) {
  if (in)
    memcpy(out, in, 16);
  else
    memset(out, 0, 16);
}

// The prefix with the bits beyond `len` cleared.
void masked(u8* out, const u8* prefix, u32 len) {
  copy16(out, prefix);
  len = bits_of(len);
  // With a length of 60, whole is 7 and rest is 4: byte 7 is masked with 0xF0 and bytes 8 to 15
  // are cleared. With 64, rest is 0 and everything from byte 8 on is cleared. With 128, whole is
  // 16 and nothing is touched.
  const u32 whole = len / 8, rest = len % 8;
  if (whole < 16) {
    out[whole] = rest ? u8(out[whole] & (0xFF << (8 - rest))) : 0;
    for (u32 i = whole + 1; i < 16; ++i) out[i] = 0;
  }
}

}  // namespace

int dp_ip6_static_params(datapipe* dp, const u8* prefix, u32 prefixlen, u32 wan_use_firstprefix, const u8* wan_prefix,
                         u32 wan_ifid_automatic, const u8* wan_ifid, const u8* wan_dns1, const u8* wan_dns2) {
  if (!attached(dp, kNotAttachedConnect)) return -1;
  Section g(dp);
  ip6ctl_state& s = st(dp);
  // The set flags are raised only in the matching static mode, so the mode must be set before the
  // parameters. A call made in native mode stores the values, but a later connect in static mode
  // does not apply them.
  if (s.ip6mode == kModeStatic) {
    if (s.static_params_set && dp->ip6cb.addrinfo.func) {
      // Reports the old address with both lifetimes 0 before a new one replaces it. This has to
      // precede clear_shared, so that the report carries the shared flag the address was announced
      // with.
      addrinfo_cb(dp, dp->ipv6.gua, 0, 0);
      clear_shared(dp);
    }
    s.static_params_set = 1;
  } else if (s.ip6mode == kModeStaticWg) {
    s.static_wg_params_set = 1;
  }
  // dp_ip6_static_prefix writes the same prefix and length fields, so the later of the two calls
  // decides their content.
  masked(s.static_prefix, prefix, prefixlen);
  s.static_prefixlen = prefixlen;
  s.wan_use_firstprefix = wan_use_firstprefix;
  copy16(s.wan_prefix, wan_prefix);
  s.wan_ifid_automatic = wan_ifid_automatic;
  copy16(s.wan_ifid, wan_ifid);
  copy16(s.wan_dns1, wan_dns1);
  copy16(s.wan_dns2, wan_dns2);
  // On a connected chain the new values take effect at once. Otherwise they wait for
  // dp_ip6ctl_connect.
  if ((s.ip6mode == kModeStatic || s.ip6mode == kModeStaticWg) && dp->ipv6chain.connstatus == DP_CONN_CONNECTED)
    apply_static(dp);
  return 0;
}

int dp_ip6_static_prefix(datapipe* dp, const u8* prefix, u32 prefixlen) {
  if (!attached(dp, kNotAttachedConnect)) return -1;
  Section g(dp);
  ip6ctl_state& s = st(dp);
  // A null prefix or a zero length withdraws the static prefix and counts as success.
  if (!prefixlen || !prefix) {
    s.static_prefix_set = 0;
    memset(s.static_prefix, 0, 16);
    s.static_prefixlen = 0;
    return 0;
  }
  s.static_prefix_set = 1;
  memcpy(s.static_prefix, prefix, 16);
  s.static_prefixlen = prefixlen;
  return 0;
}

int dp_ip6_get_static_prefix_set(datapipe* dp) { return __atomic_load_n(&dp->ip6ctl.static_prefix_set, __ATOMIC_RELAXED); }

namespace {
// The value is only stored. It reaches the client when dhcpv6() copies it into the next start, so
// a client already running does not notice.
int keep_wish(datapipe* dp, u32 ip6ctl_state::*field, u32 value) {
  if (!attached(dp, kNotAttachedConnect)) return -1;
  Section g(dp);
  st(dp).*field = value;
  return 0;
}
}  // namespace

int dp_ip6_dhcpv6c_params(datapipe* dp, u32 use_wanted_prefixlen, u32 wanted_prefixlen, u32 use_rapid_commit) {
  if (!attached(dp, kNotAttachedConnect)) return -1;
  Section g(dp);
  ip6ctl_state& s = st(dp);
  s.dhcpv6_use_wanted_prefixlen = use_wanted_prefixlen;
  s.dhcpv6_wanted_prefixlen = wanted_prefixlen;
  s.dhcpv6_rapid_commit = use_rapid_commit;
  return 0;
}
int dp_ip6_dhcpv6c_request_aftrfqdn(datapipe* dp, u32 on) {
  return keep_wish(dp, &ip6ctl_state::dhcpv6_request_aftrfqdn, on);
}
int dp_ip6_dhcpv6c_request_softwire(datapipe* dp, u32 on) {
  return keep_wish(dp, &ip6ctl_state::dhcpv6_request_softwire, on);
}

int dp_ip6_ifid_for_unnumbered(datapipe* dp, const u8* ifid) {
  if (!attached(dp, kNotAttachedConnect)) return -1;
  if (!ifid) return -1;
  Section g(dp);
  ip6ctl_state& s = st(dp);
  // Only the last 8 bytes of the 16-byte input are kept, and the upper half is stored as zeros.
  memset(s.ifid_unnumbered, 0, 16);
  memcpy(s.ifid_unnumbered + 8, ifid + 8, 8);
  return 0;
}

void dpmod_ip6_register_set_ra_needed(dpmod* mod, void (*fn)(dpmod* mod, u32 items)) {
  datapipe* dp = mod->dp;
  Section g(dp);
  ip6ctl_state& s = st(dp);
  // A null fn unregisters, and the module pointer goes with it so that the pair stays consistent.
  // Calls already queued hold their own copy of the old pair.
  s.ra_needed_mod = fn ? mod : nullptr;
  s.ra_needed = fn;
}

// ---------------------------------------------------------------------------
// "ctx"

namespace {

const char* learned2str(u32 v) {
  // Indexed by the numeric value of addr_learned, so a new source needs its name at the same
  // position. Values past the end print as "?".
  static const char* const names[] = {"none", "RA", "IA_NA", "IA_PD", "6to4", "6rd", "lisp", "PD_EX"};
  return v < sizeof names / sizeof names[0] ? names[v] : "?";
}
const char* yesno(u32 v) { return v ? "yes" : "no"; }

// Takes a copy of the state inside the Section and prints after leaving it, so the output is one
// consistent picture and the print function does not run in the section.
void show_ctx(void* arg, cprocfs_print_fn print, void* pctx) {
  auto* mod = static_cast<dpmod*>(arg);
  datapipe* dp = mod->dp;
  struct View {
    u32 ip6mode, ip6actmode, learned, use_tunnel, use_6rd, mtu_notified, ip4mode, ip4actmode, no_aftr, no_softwire;
    u32 dslite_mtu, prefix_set, params_set, wg_set, prefixlen, use_first, ifid_auto;
    u32 use_wanted, wanted, rapid, aftrfqdn, softwire;
    u8 prefix[16], wan_prefix[16], wan_ifid[16], dns1[16], dns2[16], pcp6[16];
    be32 pcp4_v4, pcp4_v6;
  } v;
  {
    Section g(dp);
    const ip6ctl_state& s = st(dp);
    // The values are matched by position, so their order must follow the declaration of View
    // exactly. The six empty braces stand for the byte arrays, which cannot be initialised from
    // arrays and are copied below.
    v = {s.ip6mode, s.ip6actmode, s.addr_learned, s.use_tunnel, s.use_6rd, s.mtu_notified, dp->ipv6.ip4mode,
         dp->ipv6.ip4actmode, s.got_no_aftr, s.got_no_softwire, s.dslite_mtu, s.static_prefix_set,
         s.static_params_set, s.static_wg_params_set, s.static_prefixlen, s.wan_use_firstprefix,
         s.wan_ifid_automatic, s.dhcpv6_use_wanted_prefixlen, s.dhcpv6_wanted_prefixlen, s.dhcpv6_rapid_commit,
         s.dhcpv6_request_aftrfqdn, s.dhcpv6_request_softwire, {}, {}, {}, {}, {}, {}, s.pcp_server4_dhcpv4,
         s.pcp_server4_dhcpv6};
    memcpy(v.prefix, s.static_prefix, 16);
    memcpy(v.wan_prefix, s.wan_prefix, 16);
    memcpy(v.wan_ifid, s.wan_ifid, 16);
    memcpy(v.dns1, s.wan_dns1, 16);
    memcpy(v.dns2, s.wan_dns2, 16);
    memcpy(v.pcp6, s.pcp_server6, 16);
  }
  print(pctx, "IP6 Mode                : %s\n", ip6ctl_mode2str(v.ip6mode));
  print(pctx, "Active IP6 Mode         : %s\n", ip6ctl_mode2str(v.ip6actmode));
  print(pctx, "Address learned         : %s\n", learned2str(v.learned));
  print(pctx, "Use tunnel              : %s\n", yesno(v.use_tunnel));
  print(pctx, "Use 6rd                 : %s\n", yesno(v.use_6rd));
  print(pctx, "MTU notified            : %s\n", yesno(v.mtu_notified));
  print(pctx, "\n");
  print(pctx, "IP4 Mode                : %s\n", ip4ctl_mode2str(v.ip4mode));
  print(pctx, "Active IP4 Mode         : %s\n", ip4ctl_mode2str(v.ip4actmode));
  print(pctx, "Got no AFTR             : %s\n", yesno(v.no_aftr));
  print(pctx, "Got no softwire         : %s\n", yesno(v.no_softwire));
  print(pctx, "DS-Lite MTU             : %u\n", v.dslite_mtu);
  print(pctx, "\n");
  print(pctx, "Static Prefix Set       : %s\n", yesno(v.prefix_set));
  print(pctx, "Static Params Set       : %s\n", yesno(v.params_set));
  // Shown for either flag, because both setters store into the same prefix fields.
  if (v.prefix_set || v.params_set) print(pctx, "Static Prefix           : %s/%d\n", ip6addr2str(v.prefix), int(v.prefixlen));
  print(pctx, "Static Wg Params Set    : %s\n", yesno(v.wg_set));
  if (v.params_set || v.wg_set) {
    print(pctx, "WAN use first prefix    : %s\n", yesno(v.use_first));
    print(pctx, "WAN Prefix              : %s\n", ip6addr2str(v.wan_prefix));
    print(pctx, "WAN ifid automatic      : %s\n", yesno(v.ifid_auto));
    print(pctx, "WAN ifid                : %s\n", ip6addr2str(v.wan_ifid));
    print(pctx, "WAN DNS 1               : %s\n", ip6addr2str(v.dns1));
    print(pctx, "WAN DNS 2               : %s\n", ip6addr2str(v.dns2));
  }
  print(pctx, "\n");
  if (v.use_wanted)
    print(pctx, "DHCPv6C wanted prefixlen: %d\n", int(v.wanted));
  else
    print(pctx, "DHCPv6C wanted prefixlen: no\n");
  print(pctx, "DHCPv6C rapid commit    : %s\n", yesno(v.rapid));
  print(pctx, "DHCPv6C request aftrfqdn: %s\n", yesno(v.aftrfqdn));
  print(pctx, "DHCPv6C request softwire: %s\n", yesno(v.softwire));
  print(pctx, "\n");
  print(pctx, "PCP Server V6           : %s\n", ip6addr2str(v.pcp6));
  print(pctx, "PCP Server V4 (DHCPv4)  : %s\n", ipaddr2str(v.pcp4_v4));
  print(pctx, "PCP Server V4 (DHCPv6)  : %s\n", ipaddr2str(v.pcp4_v6));
}

}  // namespace
