// The owner's operations on a pipe: names and numbers, IPv4 and IPv6
// parameters, the values kept for modules, the owner callbacks and the
// trace and debug switches. Most are single stores or loads read by
// modules on their packet paths without a lock.
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "platform/procfs.h"
#include "rules/ipaccess.h"

// ---------------------------------------------------------------------------
// Identity and owner information.

int dp_setname(datapipe* dp, const char* name) {
  // The copy is made before the old name is freed, so a failed allocation returns -1 with the old
  // name intact, and the argument may even be dp->name itself. A null name is stored as an empty
  // string.
  char* copy = dpenv_strdup(name ? name : "");
  if (!copy) return -1;
  dpenv_free(dp->name);
  dp->name = copy;
  // The pipe's /proc directory carries its name and has to follow the change; a pipe without a
  // directory skips this.
  if (dp->procdir) cprocfs_rename_dir(dp->procdir, copy);
  return 0;
}

void dp_setport(datapipe* dp, s32 port) { dp->port = port; }

// A negative group means "not set yet". Starting from -1, group 3 is stored; 4 is then refused
// with an error message and 3 stays, while a second 3 passes silently. Going back to -1 is refused
// as well.
void dp_setlispgroup(datapipe* dp, s32 group) {
  if (dp->lispgroup >= 0 && group != dp->lispgroup) {
    dpenv_errmsg("%s: change of lisp group not allowed", dp->name);
    return;
  }
  dp->lispgroup = group;
}

void dp_setifacenr(datapipe* dp, s32 nr) { dp->ifacenr = nr; }
void dp_setvpntype(datapipe* dp, u32 type) { dp->vpntype = type; }

// The pointers are cleared after the frees because dp_set_box_info calls this at its start and
// again on failure; stale pointers would be freed twice.
void dp_unset_box_info(datapipe* dp) {
  dpenv_free(dp->box_oui);
  dpenv_free(dp->box_serial);
  dpenv_free(dp->box_productclass);
  dp->box_oui = dp->box_serial = dp->box_productclass = nullptr;
}

// Stores the complete set of strings or nothing. The old strings are released first, so they are
// gone even when -1 is returned, and the arguments must not point at them. A null oui or serial
// becomes an empty string, but a null productclass stays null.
int dp_set_box_info(datapipe* dp, const char* oui, const char* serial, const char* productclass) {
  dp_unset_box_info(dp);
  dp->box_oui = dpenv_strdup(oui ? oui : "");
  // Each copy is tried only if the one before it succeeded, so after a failure the later fields
  // are still null and the test below finds the gap.
  if (dp->box_oui) dp->box_serial = dpenv_strdup(serial ? serial : "");
  if (dp->box_serial && productclass) dp->box_productclass = dpenv_strdup(productclass);
  // A null box_productclass counts as a failure only if the caller passed one.
  if (!dp->box_oui || !dp->box_serial || (productclass && !dp->box_productclass)) {
    dpenv_errmsg("%s: dp_set_box_info: strdup failed", dp->name);
    dp_unset_box_info(dp);
    return -1;
  }
  return 0;
}

void dp_dhcp_set_add_device_vendor_options(datapipe* dp, u32 flag) { dp->add_device_vendor_options = flag; }

// ---------------------------------------------------------------------------
// Pipe parameters.

void dp_set_security(datapipe* dp, u32 level) { dp->security = level; }
void dp_set_gateway(datapipe* dp, be32 addr) { dp->gateway = addr; }
be32 dp_get_gateway(datapipe* dp) { return dp->gateway; }

void dp_set_netmask(datapipe* dp, be32 mask) {
  dp->netmask = mask;
  dp->prefixlen = dphelper_mask2prefixlen(mask);
  const u32 a = be32_to_cpu(dp->snd4.ipaddr);
  const u32 m = be32_to_cpu(mask);
  dp->broadcast = (a | ~m) == a ? cpu_to_be32(0xFFFFFFFFu) : cpu_to_be32(a | ~m);
  dp->network = (a & m) == a ? be32{} : cpu_to_be32(a & m);
}
be32 dp_get_netmask(datapipe* dp) { return dp->netmask; }

void dp_set_macaddr(datapipe* dp, const u8* mac) { memcpy(dp->macaddr, mac, 6); }
void dp_get_macaddr(datapipe* dp, u8* mac) { memcpy(mac, dp->macaddr, 6); }
void dp_set_internal_ipaddr(datapipe* dp, be32 addr) { dp->internal_ipaddr = addr; }
be32 dp_get_internal_ipaddr(datapipe* dp) { return dp->internal_ipaddr; }

void dp_set_ntp_servers(datapipe* dp, be32 first, be32 second) {
  dp->ntp[0] = first;
  dp->ntp[1] = second;
}
// Either pointer may be null when the caller wants just one server.
void dp_get_ntp_servers(datapipe* dp, be32* first, be32* second) {
  if (first) *first = dp->ntp[0];
  if (second) *second = dp->ntp[1];
}

// Any non-zero value is stored as 1, so 5 and 0x100 both read back as 1. The next three setters do
// the same.
void dp_set_rtpstate(datapipe* dp, u32 value) { dp->rtpstate = value ? 1 : 0; }
void dp_set_lte_hack(datapipe* dp, u32 value) { dp->lte_hack = value ? 1 : 0; }
void dp_set_is_erouter(datapipe* dp, u32 value) { dp->is_erouter = value ? 1 : 0; }
void dp_set_emta_fake_pacm(datapipe* dp, u32 value) { dp->emta_fake_pacm = value ? 1 : 0; }
void dp_set_ipv6_dhcpc_mode(datapipe* dp, u32 mode) { dp->ipv6_dhcpc_mode = mode; }

// The bit argument is a mask, not a bit number. Several options share one byte, so the change is
// an atomic read-modify-write; with a plain one, two setters running at once could lose an option.
// Relaxed order is enough because no other data is published through the byte.
void dp_set_ip6opt(datapipe* dp, u8 bit, bool on) {
  if (on)
    __atomic_fetch_or(&dp->ipv6_options, bit, __ATOMIC_RELAXED);
  else
    __atomic_fetch_and(&dp->ipv6_options, u8(~bit), __ATOMIC_RELAXED);
}
bool dp_ip6opt(const datapipe* dp, u8 bit) { return __atomic_load_n(&dp->ipv6_options, __ATOMIC_RELAXED) & bit; }

// Only the lowest bit of flag counts here and in the next two setters: 3 switches the option on, 2
// switches it off.
void dp_set_ipv6_pd_prefix_shared(datapipe* dp, u32 flag) { dp_set_ip6opt(dp, DP_IP6OPT_PD_SHARED, flag & 1); }
void dp_set_ignore_ra_o_flag(datapipe* dp, u32 flag) { dp_set_ip6opt(dp, DP_IP6OPT_IGNORE_RA_O, flag & 1); }
// The stored bit has the opposite sense, so that a zeroed options byte means the link-layer option
// is enabled. Flag 0 sets DP_IP6OPT_NO_RS_LLOPT and flag 1 clears it.
void dp_set_enable_rs_linklayer_option(datapipe* dp, u32 flag) {
  dp_set_ip6opt(dp, DP_IP6OPT_NO_RS_LLOPT, !(flag & 1));
}

// Both arrays hold 16 bytes. With a null remote the former remote address is kept, and the message
// prints that one.
void dp_set_ipv6_linklocal(datapipe* dp, const u8* local, const u8* remote) {
  memcpy(dp->ipv6.linklocal, local, 16);
  if (remote) memcpy(dp->ipv6.remote_linklocal, remote, 16);
  // Both texts are used in one message, so ip6addr2str has to return separate buffers for two
  // calls in a row.
  const char* l = ip6addr2str(dp->ipv6.linklocal);
  const char* r = ip6addr2str(dp->ipv6.remote_linklocal);
  dpenv_infomsg("IPv6: %s: link local %s remote %s", dp->name, l, r);
}

void dp_get_ipv6_linklocal(datapipe* dp, u8* local, u8* remote) {
  if (local) memcpy(local, dp->ipv6.linklocal, 16);
  if (remote) memcpy(remote, dp->ipv6.remote_linklocal, 16);
}

void dp_get_ipv6_gua(datapipe* dp, u8* gua, u8* gua2) {
  if (gua) memcpy(gua, dp->ipv6.gua, 16);
  if (gua2) memcpy(gua2, dp->ipv6.gua2, 16);
}

u16 dp_get_snd_mtu(datapipe* dp) { return dp->snd4.mtu; }
u16 dp_get_snd_wantmtu(datapipe* dp) { return dp->snd4.wantmtu; }
u16 dp_get_snd_usemtu(datapipe* dp) { return dp->snd4.usemtu; }
u16 dp_get_rcv_usemtu(datapipe* dp) { return dp->rcv4.usemtu; }
u16 dp_get_ipv6_mtu(datapipe* dp) { return dp->ipv6.mtu; }
be32 dp_get_snd_ipaddr(datapipe* dp) { return dp->snd4.ipaddr; }
be32 dp_get_rcv_ipaddr(datapipe* dp) { return dp->rcv4.ipaddr; }
be32 dp_get_masqaddr(datapipe* dp) { return dp->masqaddr; }

// On a pipe whose IPv4 is tunnelled, the outputs are zeroed and the non-zero tunnel value is
// returned; otherwise the servers come from dp_get_dnsmasq_used_dnsservers and the result is 0.
// Callers can therefore tell "tunnelled" from "no server known".
int dp_get_ipv4_dnsservers(datapipe* dp, be32* first, be32* second) {
  if (const int tunnel = dp_ip4_mode_is_tunnel(dp)) {
    if (first) *first = be32{};
    if (second) *second = be32{};
    return tunnel;
  }
  dp_get_dnsmasq_used_dnsservers(dp, first, second);
  return 0;
}

// The two counters are read one after the other, so the sum is not a snapshot while sessions come
// and go.
u32 dp_get_number_of_pa_sessions(datapipe* dp) {
  return u32(atomic_read(&dp->pa_sessions[0])) + u32(atomic_read(&dp->pa_sessions[1]));
}

// A protocol counts as enabled when its chain holds at least one module instance.
int dp_ip4_enabled(datapipe* dp) { return dp->ipv4chain.head != nullptr; }
int dp_ip6_enabled(datapipe* dp) { return dp->ipv6chain.head != nullptr; }

// Only the link-local address and gua are compared; gua2 does not count here.
int dp_is_my_in6_addr(datapipe* dp, const u8* addr) {
  return memcmp(addr, dp->ipv6.linklocal, 16) == 0 || memcmp(addr, dp->ipv6.gua, 16) == 0;
}

// ---------------------------------------------------------------------------
// Parameters kept for modules.

void dp_set_ipmasq_masquerading(datapipe* dp) { dp->nat.mode = DP_NAT_MASQUERADING; }
void dp_set_ipmasq_transparent(datapipe* dp) { dp->nat.mode = DP_NAT_TRANSPARENT; }
void dp_set_ipmasq_stateful_inspection(datapipe* dp) { dp->nat.mode = DP_NAT_STATEFUL_INSPECTION; }

void dp_set_ipmasq_connection_tracking(datapipe* dp, void* arg, void (*newconn)(void*, ...), void (*cb2)(void*, ...),
                                       void (*cb3)(void*, ...)) {
  dp->nat.ct_arg = arg;
  dp->nat.ct_newconn = newconn;
  dp->nat.ct_cb2 = cb2;
  dp->nat.ct_cb3 = cb3;
}

void dp_set_ipmasq_sip_alg(datapipe* dp, u32 flag) { dp->nat.sip_alg = flag; }

namespace {

// The slot takes over ownership of the new set. It is switched before the old set is destroyed, so
// it does not point at a destroyed set, and passing the current set again changes nothing. Null
// empties the slot.
void replace_set(ipaccessset** slot, ipaccessset* set) {
  ipaccessset* old = *slot;
  *slot = set;
  if (old && old != set) ipaccess_destroy_set(old);
}

}  // namespace

// After the call the pipe owns the set. The same set must not go into two slots, because replacing
// either would destroy it under the other.
void dp_set_ipfw_snd_low(datapipe* dp, ipaccessset* set) { replace_set(&dp->snd4.fw_low, set); }
void dp_set_ipfw_snd_high(datapipe* dp, ipaccessset* set) { replace_set(&dp->snd4.fw_high, set); }
void dp_set_ipfw_rcv_low(datapipe* dp, ipaccessset* set) { replace_set(&dp->rcv4.fw_low, set); }
void dp_set_ipfw_rcv_high(datapipe* dp, ipaccessset* set) { replace_set(&dp->rcv4.fw_high, set); }
// The pipe keeps ownership; the pointer is good only until the next dp_set_ipfw_snd_high with a
// different set.
ipaccessset* dp_get_ipfw_snd_high(datapipe* dp) { return dp->snd4.fw_high; }

// The NetBIOS filter reads the switches and counts browse frames on every
// processor's send path.
void dp_set_netbiosfilter(datapipe* dp, u32 flag) { __atomic_store_n(&dp->netbiosfilter, flag, __ATOMIC_RELAXED); }
// Setting the switch also restarts the browse state from zero, even when the flag does not change.
void dp_set_netbiosbrowsefilter(datapipe* dp, u32 flag) {
  __atomic_store_n(&dp->netbiosbrowsefilter, flag, __ATOMIC_RELAXED);
  __atomic_store_n(&dp->netbiosbrowse_state, 0u, __ATOMIC_RELAXED);
}

void dp_set_ipfrag_time(datapipe* dp, u32 secs) { dp->frag.fragtime = secs; }
// Clearing memlimit_mode goes together with storing the two packet bounds; they are kept as given.
void dp_set_ipfrag_packetlimit(datapipe* dp, s32 low, s32 high) {
  dp->frag.memlimit_mode = 0;
  dp->frag.pkt_low = low;
  dp->frag.pkt_high = high;
}

// IPv4 and IPv6 are switched together; the other bits of echoflags keep their values, here and in
// dp_set_icmp_echo_reply.
void dp_set_icmp_echo_ignore(datapipe* dp) { dp->icmp.echoflags |= DP_ICMP_IGNORE_ECHO_V4 | DP_ICMP_IGNORE_ECHO_V6; }
void dp_set_icmp_echo_reply(datapipe* dp) {
  dp->icmp.echoflags &= ~u32(DP_ICMP_IGNORE_ECHO_V4 | DP_ICMP_IGNORE_ECHO_V6);
}

namespace {

// adjust_ratelimit derives the capacity from both fields, so it has to run after both stores. It
// also replaces zeros: for the time-exceeded limiters, interval 0 and burst factor 0 come back as
// 1 and 6.
void set_rate(dp_ratelimit* rl, u32 interval, u32 burstfactor) {
  rl->burstfactor = burstfactor;
  rl->interval = interval;
  adjust_ratelimit(rl);
  // A smaller capacity would otherwise leave the old surplus of tokens, letting one burst through
  // above the new limit.
  if (rl->tokens > rl->capacity) rl->tokens = rl->capacity;
}

}  // namespace

// IPv4 and IPv6 have separate limiters that get the same settings, so traffic of one does not use
// up the tokens of the other.
void dp_set_icmp_rate_destunreach(datapipe* dp, u32 interval, u32 burstfactor) {
  set_rate(&dp->icmp.rl[DP_RL_DESTUNREACH], interval, burstfactor);
  set_rate(&dp->icmp.rl[DP_RL6_DESTUNREACH], interval, burstfactor);
}
void dp_set_icmp_rate_timeexceeded(datapipe* dp, u32 interval, u32 burstfactor) {
  set_rate(&dp->icmp.rl[DP_RL_TIMEEXCEEDED], interval, burstfactor);
  // The IPv6 limiter here also covers "packet too big", so this setter changes the rate of those
  // messages too.
  set_rate(&dp->icmp.rl[DP_RL6_TOOBIG_TIMEEXCEEDED], interval, burstfactor);
}
void dp_set_icmp_rate_echoreply(datapipe* dp, u32 interval, u32 burstfactor) {
  set_rate(&dp->icmp.rl[DP_RL_ECHOREPLY], interval, burstfactor);
  set_rate(&dp->icmp.rl[DP_RL6_ECHOREPLY], interval, burstfactor);
}

// ---------------------------------------------------------------------------
// Owner callbacks.

void dp_set_errorcb(datapipe* dp, void (*func)(datapipe*, void*, int, u32, u32, const char*), void* arg) {
  dp->error_cb = {func, arg};
}
void dp_set_attackcb(datapipe* dp, void (*func)(datapipe*, void*, u32, u32), void* arg) { dp->attack_cb = {func, arg}; }
void dp_set_flushcb(datapipe* dp, void (*func)(datapipe*, void*), void* arg) { dp->flush_cb = {func, arg}; }

// The argument is pasted into the function name and used as the member of ip6cb, so
// DP_IP6_CB_SETTER(mtu) defines dp_ip6_set_mtu_cb, which fills ip6cb.mtu. A new callback needs a
// member of the same name and one line below.
#define DP_IP6_CB_SETTER(name)                                      \
  void dp_ip6_set_##name##_cb(datapipe* dp, dp_ip6_cb func, void* arg) { \
    dp->ip6cb.name = {func, arg};                                   \
  }
DP_IP6_CB_SETTER(addrinfo)
DP_IP6_CB_SETTER(dnsserver)
DP_IP6_CB_SETTER(ntpserver)
DP_IP6_CB_SETTER(tr069info)
DP_IP6_CB_SETTER(uspinfo)
DP_IP6_CB_SETTER(replicat_option)
DP_IP6_CB_SETTER(dhcpoption_zerotouch)
DP_IP6_CB_SETTER(aftr)
DP_IP6_CB_SETTER(aftrfqdn)
DP_IP6_CB_SETTER(ip4_464xlat_detection_wanted)
DP_IP6_CB_SETTER(ip4_464xlat_prefix)
DP_IP6_CB_SETTER(noaftr)
DP_IP6_CB_SETTER(nosoftwire)
DP_IP6_CB_SETTER(ip4actmode)
DP_IP6_CB_SETTER(mtu)
DP_IP6_CB_SETTER(prefix)
DP_IP6_CB_SETTER(addr_learned)
DP_IP6_CB_SETTER(ip6actmode)
#undef DP_IP6_CB_SETTER

void dp_ip6_set_got_cb(datapipe* dp, void (*begin)(datapipe*, void*, u32), void (*commit)(datapipe*, void*, u32),
                       void* arg) {
  // Begin and commit share one argument, so a call replaces the pair together with it; bound and
  // unbound below work the same way.
  dp->ip6cb.got_begin = begin;
  dp->ip6cb.got_commit = commit;
  dp->ip6cb.got_arg = arg;
}

void dp_ip6_set_bound_callbacks(datapipe* dp, void (*bound)(datapipe*, void*),
                                void (*unbound)(datapipe*, void*, u32, const char*), void* arg) {
  dp->ip6cb.bound = bound;
  dp->ip6cb.unbound = unbound;
  dp->ip6cb.bound_arg = arg;
}

// ---------------------------------------------------------------------------
// Trace and debug.

namespace {

enum class level_kind { trace, debug };

// Walks both protocol chains. A null name selects all their instances; otherwise every instance
// with exactly that module name is changed. Nothing is reported when no name matches.
void set_levels(datapipe* dp, const char* name, level_kind kind, u32 level) {
  for (dpmodchain* chain : {&dp->ipv4chain, &dp->ipv6chain})
    for (dpmod* m = chain->head; m; m = m->next) {
      if (name && strcmp(m->desc->name, name) != 0) continue;
      (kind == level_kind::trace ? m->trace : m->debug) = level;
    }
}

template <typename F>
void for_each_pipe(F f) {
  // The environment-wide switches do nothing while no environment exists. The next pointer is read
  // after f returns, so f must not destroy the pipe it is given.
  if (!dpenv) return;
  for (datapipe* dp = dpenv->datapipes; dp; dp = dp->next) f(dp);
}

}  // namespace

void dp_set_trace(datapipe* dp, u32 level) { set_levels(dp, nullptr, level_kind::trace, level); }
void dp_set_debug(datapipe* dp, u32 level) {
  set_levels(dp, nullptr, level_kind::debug, level);
  // The pipe has a debug level of its own besides those of its instances.
  dp->debug = level;
}
void dp_set_module_trace(datapipe* dp, const char* name, u32 level) {
  // set_levels takes a null name as "all modules", so a missing name has to be stopped here or it
  // would change the whole pipe.
  if (name) set_levels(dp, name, level_kind::trace, level);
}
void dp_set_module_debug(datapipe* dp, const char* name, u32 level) {
  if (name) set_levels(dp, name, level_kind::debug, level);
}
void dpenv_set_trace(u32 level) {
  for_each_pipe([&](datapipe* dp) { dp_set_trace(dp, level); });
}
void dpenv_set_debug(u32 level) {
  for_each_pipe([&](datapipe* dp) { dp_set_debug(dp, level); });
}
void dpenv_set_module_trace(const char* name, u32 level) {
  for_each_pipe([&](datapipe* dp) { dp_set_module_trace(dp, name, level); });
}
void dpenv_set_module_debug(const char* name, u32 level) {
  for_each_pipe([&](datapipe* dp) { dp_set_module_debug(dp, name, level); });
}

namespace {

// Returns -2 when the pipe has no such module, otherwise the result of dpmod_tracepoints_enable.
// The op text is the public function's name, so the message shows which call failed.
int tracepoints(datapipe* dp, const char* op, const char* name, int enable, int autoactivate) {
  dpmod* m = dp_module_get(dp, name);
  if (!m) {
    dpenv_errmsg("%s: %s: Module '%s' not found", op, dp->name, name ? name : "");
    return -2;
  }
  return dpmod_tracepoints_enable(m, enable, autoactivate);
}

}  // namespace

int dp_module_tracepoints_enable(datapipe* dp, const char* name, int enable) {
  return tracepoints(dp, "dp_module_tracepoints_enable", name, enable, 0);
}
// Differs from enabling by the second flag: the trace points are created if needed and activated
// in one call.
int dp_module_tracepoints_activate(datapipe* dp, const char* name) {
  return tracepoints(dp, "dp_module_tracepoints_activate", name, 1, 1);
}

// ---------------------------------------------------------------------------
// /proc glue.

void dp_cprocfs_attach_dir(datapipe* dp, cprocfs_dir* dir) {
  // The pipe's own directory is hung below dir; without either of them nothing happens.
  if (dp->procdir && dir) cprocfs_attach_dir(dir, dp->procdir);
}
cprocfs_dir* dp_cprocfs_get_dir(datapipe* dp) { return dp->procdir; }
