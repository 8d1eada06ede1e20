// Notifier events of a pipe, its IPv4 MTU state with the recalculation,
// the address setters that raise the address events, the port restriction
// of the pipe's NAT, and the owner's error, attack and gateway reports.
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "support/ctimer.h"

// ---------------------------------------------------------------------------
// Notifiers.

u32 dpmod_event(const dpmod* mod, u32 code) {
  // Modules on any chain other than the IPv6 one, the control chain included, get the IPv4 bit.
  return code | (mod->chainkind == DP_CHAIN_IPV6 ? DP_EVENT_IPV6 : DP_EVENT_IPV4);
}

// Appends to the end of the list, so owners are called in the order they registered. There is no
// check for duplicates: registering the same pair twice means two calls for one event. A code
// without version bits is refused because dp_call_notifier compares the whole code and would not
// match it with a versioned event.
int dp_register_notifier(datapipe* dp, dp_event event, void* arg, void (*func)(datapipe*, void*)) {
  if (!(event & DP_EVENT_VERSION_MASK)) {
    dpenv_errmsg("dp_register_notifier: ip version missing (0x%x)", event);
    return -1;
  }
  auto* n = static_cast<datapipe_enotifier*>(dpenv_cache_alloc(&dp_cache_enotifier));
  if (!n) {
    dpenv_errmsg("dp_register_notifier: alloc failed");
    return -1;
  }
  *n = {nullptr, event, arg, func};
  // Walking a pointer to the link rather than to the entry lets an empty list and a filled one
  // take the same append.
  datapipe_enotifier** link = &dp->enotifiers;
  while (*link) link = &(*link)->next;
  *link = n;
  return 0;
}

int dpmod_register_notifier(dpmod* mod, dp_event event, void (*func)(dpmod*)) {
  // A bare code is completed for the module's own chain, so the same number works on both IP
  // chains. A code that already carries a version is kept, which lets a module listen to the other
  // family.
  if (!(event & DP_EVENT_VERSION_MASK)) event = dpmod_event(mod, event);
  auto* n = static_cast<datapipe_notifier*>(dpenv_cache_alloc(&dp_cache_notifier));
  if (!n) {
    dpmod_errmsg(mod, "dpmod_register_notifier: alloc failed");
    return -1;
  }
  *n = {nullptr, event, mod, func};
  datapipe_notifier** link = &mod->notifiers;
  while (*link) link = &(*link)->next;
  *link = n;
  return 0;
}

// A null func removes every entry whatever arg is; otherwise both arg and func must match. Returns
// how many entries were freed, so 0 means nothing matched.
int dp_unregister_notifier(datapipe* dp, void* arg, void (*func)(datapipe*, void*)) {
  int removed = 0;
  datapipe_enotifier** link = &dp->enotifiers;
  // The link moves on when an entry is kept. After a removal it already points at the successor,
  // which would be skipped if the link advanced as well.
  while (datapipe_enotifier* n = *link) {
    if (!func || (n->arg == arg && n->func == func)) {
      *link = n->next;
      dpenv_cache_free(&dp_cache_enotifier, n);
      removed++;
    } else {
      link = &n->next;
    }
  }
  return removed;
}

void dp_unregister_all_notifier(datapipe* dp) { dp_unregister_notifier(dp, nullptr, nullptr); }

// Unlinks the head before freeing it, so the list is intact at each step and ends empty.
void dpmod_unregister_all_notifier(dpmod* mod) {
  while (datapipe_notifier* n = mod->notifiers) {
    mod->notifiers = n->next;
    dpenv_cache_free(&dp_cache_notifier, n);
  }
}

// Calls the owner's notifiers first in registration order, then the modules of the control, IPv4
// and IPv6 chains, walking each chain from tail to head. The next pointer is read after the
// callback returns, so a callback must not free the entry it is running from.
void dp_call_notifier(datapipe* dp, dp_event event) {
  for (datapipe_enotifier* n = dp->enotifiers; n; n = n->next)
    if (n->event == event) n->func(dp, n->arg);
  for (dpmodchain* chain : {&dp->ctrlchain, &dp->ipv4chain, &dp->ipv6chain})
    for (dpmod* m = chain->tail; m; m = m->prev)
      for (datapipe_notifier* n = m->notifiers; n; n = n->next)
        if (n->event == event) n->func(m);
}

// ---------------------------------------------------------------------------
// MTU state.

namespace {

// A wanted MTU takes effect when it lowers the MTU, unless it is too
// small to be sound.
u16 use_wanted(datapipe* dp, u16 mtu, u16 want, const char* what, const char* reason) {
  // Zero means no wish is set, and a wish at or above the MTU has no effect.
  if (!want || want >= mtu) return mtu;
  if (want < DP_MTU_WANT_MIN) {
    dpenv_errmsg("%s: %s too small: %hu < %hu (%s)", dp->name, what, want, u16(DP_MTU_WANT_MIN), reason);
    // Zero tells dp_recalc_mtu to keep the MTU already in use. It cannot be mistaken for a result,
    // since the setters keep the configured MTUs at DP_MTU_MIN or above.
    return 0;
  }
  return want;
}

}  // namespace

// Works out both MTUs in use and both MSS values from the stored settings, then tells the
// listeners. The send side takes the smallest acceptable of its MTU, the wish, the line MTU and
// the DS-Lite MTU: 1500 with a wish of 1400 and a line of 1300 gives 1300 and an MSS of 1260. The
// reason text ends up in the error lines alone.
void dp_recalc_mtu(datapipe* dp, const char* reason) {
  const int tunnel = dp_ip4_mode_is_tunnel(dp);

  u16 r = use_wanted(dp, dp->rcv4.mtu, dp->rcv4.wantmtu, "want rcv mtu", reason);
  if (r) dp->rcv4.usemtu = r;
  u16 u = use_wanted(dp, dp->snd4.mtu, dp->snd4.wantmtu, "want snd mtu", reason);
  // A refused wish falls back to the send MTU from the previous run, not to the configured one.
  // The limits below can still lower it.
  if (!u) u = dp->snd4.usemtu;

  // The line MTU is left out when IPv4 runs through a tunnel, while the DS-Lite limit below
  // applies in both cases. Zero means unset for either, and a value that is too small is logged
  // and ignored.
  if (!tunnel && dp->l0mtu && dp->l0mtu < u) {
    if (dp->l0mtu < DP_MTU_WANT_MIN)
      dpenv_errmsg("%s: l0 mtu too small: %hu < %hu (%s)", dp->name, dp->l0mtu, u16(DP_MTU_WANT_MIN), reason);
    else
      u = dp->l0mtu;
  }
  const u16 dslite = dp->ipv6.dslite_mtu;
  if (dslite && dslite < u) {
    if (dslite < DP_MTU_WANT_MIN)
      dpenv_errmsg("%s: dslite mtu too small: %hu < %hu (%s)", dp->name, dslite, u16(DP_MTU_WANT_MIN), reason);
    else
      u = dslite;
  }
  dp->snd4.usemtu = u;

  // The MTUs in use never fall below what holds a header and data (the
  // setters refuse smaller ones), so the MSS cannot wrap; the guard keeps
  // that true for a pipe whose fields were never set.
  const u16 m = dp->snd4.mtu < dp->rcv4.mtu ? dp->snd4.mtu : dp->rcv4.mtu;
  // Both MSS values are capped by the smaller of the two configured MTUs, though the MTUs in use
  // are not. With receive 1400 and send 1500 the send MTU in use stays 1500, but both MSS values
  // become 1360. The 40 bytes taken off are an IPv4 and a TCP header without options.
  const u16 s = u < m ? u : m;
  const u16 rr = dp->rcv4.usemtu < m ? dp->rcv4.usemtu : m;
  dp->snd4.mss = s > 40 ? u16(s - 40) : 0;
  dp->rcv4.mss = rr > 40 ? u16(rr - 40) : 0;

  // Runs on every recalculation, even when no value changed, so listeners must cope with repeats.
  // The new MTUs and MSS values are stored by now and can be read from the pipe; the callback is
  // handed the send MTU in use.
  dp_call_notifier(dp, DP_IPV4_MTU_CHANGED);
  if (dp->mtu_cb.func) dp->mtu_cb.func(dp, dp->mtu_cb.arg, u);
}

namespace {

// A send or receive MTU below the IPv4 minimum is refused: the MSS would
// wrap and a fragmenter could not make progress. The old value stays.
bool mtu_acceptable(datapipe* dp, const char* what, u16 mtu, const char* reason) {
  if (mtu >= DP_MTU_MIN) return true;
  dpenv_errmsg("%s: %s too small: %hu < %hu (%s)", dp->name, what, mtu, u16(DP_MTU_MIN), reason);
  return false;
}

}  // namespace

// The value is stored unchecked, since dp_recalc_mtu judges it on each run. Zero removes the
// limit.
void dp_set_l0mtu(datapipe* dp, u16 mtu) {
  dp->l0mtu = mtu;
  dp_recalc_mtu(dp, "set_l0mtu");
}

// The two directions are checked separately, so one can be refused while the other is taken. The
// recalculation and its event follow even if both are refused.
void dp_set_mtu(datapipe* dp, u16 rcvmtu, u16 sndmtu) {
  if (mtu_acceptable(dp, "rcv mtu", rcvmtu, "set_mtu")) dp->rcv4.mtu = rcvmtu;
  if (mtu_acceptable(dp, "snd mtu", sndmtu, "set_mtu")) dp->snd4.mtu = sndmtu;
  dp_recalc_mtu(dp, "set_mtu");
}

void dp_set_rcv_mtu(datapipe* dp, u16 mtu) {
  if (mtu_acceptable(dp, "rcv mtu", mtu, "set_rcv_mtu")) dp->rcv4.mtu = mtu;
  dp_recalc_mtu(dp, "set_rcv_mtu");
}

void dp_set_snd_mtu(datapipe* dp, u16 mtu) {
  if (mtu_acceptable(dp, "snd mtu", mtu, "set_snd_mtu")) dp->snd4.mtu = mtu;
  dp_recalc_mtu(dp, "set_snd_mtu");
}

// Setting both wishes here costs one recalculation and one event instead of two. A wish that is
// too small stays stored and is reported again by each later recalculation until it is replaced.
void dp_set_wantmtu(datapipe* dp, u16 rcvwant, u16 sndwant) {
  dp->rcv4.wantmtu = rcvwant;
  dp->snd4.wantmtu = sndwant;
  dp_recalc_mtu(dp, "set_wantmtu");
}

void dp_set_rcv_wantmtu(datapipe* dp, u16 want) {
  dp->rcv4.wantmtu = want;
  dp_recalc_mtu(dp, "set_rcv_wantmtu");
}

void dp_set_snd_wantmtu(datapipe* dp, u16 want) {
  dp->snd4.wantmtu = want;
  dp_recalc_mtu(dp, "set_snd_wantmtu");
}

void dp_set_dslite_mtu(datapipe* dp, u16 mtu) {
  dp->ipv6.dslite_mtu = mtu;
  dp_recalc_mtu(dp, "set_dslite_mtu");
}

// ---------------------------------------------------------------------------
// Addresses.

namespace {

be32 be(u32 host) { return cpu_to_be32(host); }
u32 host(be32 net) { return be32_to_cpu(net); }

void derive_broadcast_network(datapipe* dp) {
  const u32 a = host(dp->snd4.ipaddr);
  const u32 mask = host(dp->netmask);
  const u32 bcast = a | ~mask;
  dp->broadcast = bcast == a ? be(0xFFFFFFFFu) : be(bcast);
  const u32 net = a & mask;
  dp->network = net == a ? be32{} : be(net);
}

void store_snd(datapipe* dp, be32 addr) {
  // A zero address is not remembered. Going from A to zero to B therefore still leaves A as the
  // last send address, so an interruption does not wipe it.
  if (dp->snd4.ipaddr != be32{}) dp->last_snd_ipaddr = dp->snd4.ipaddr;
  dp->snd4.ipaddr = addr;
  derive_broadcast_network(dp);
}

// Switches to masquerading when both addresses are set and differ, unless the masquerading address
// equals the receive address. It does not switch back: when the condition fails, the mode stays as
// it was.
void nat_mode_rule(datapipe* dp) {
  const be32 s = dp->snd4.ipaddr, r = dp->rcv4.ipaddr;
  if (s != be32{} && r != be32{} && s != r && (dp->masqaddr == be32{} || dp->masqaddr != r))
    dp->nat.mode = DP_NAT_MASQUERADING;
}

}  // namespace

void dp_set_snd_ipaddr(datapipe* dp, be32 addr) {
  if (addr != dp->snd4.ipaddr) {
    dpenv_infomsg("%s: set_snd_ipaddr: %s", dp->name, ipaddr2str(addr));
    store_snd(dp, addr);
    dp_call_notifier(dp, DP_IPV4_ADDR_CHANGED);
  }
  // Runs for an unchanged address too, because the NAT mode or the masquerading address may have
  // changed since the last call. Listeners of the event above are called before this step and may
  // still see the old mode.
  nat_mode_rule(dp);
}

void dp_set_rcv_ipaddr(datapipe* dp, be32 addr) {
  if (addr != dp->rcv4.ipaddr) {
    dpenv_infomsg("%s: set_rcv_ipaddr: %s", dp->name, ipaddr2str(addr));
    dp->rcv4.ipaddr = addr;
    dp_call_notifier(dp, DP_IPV4_ADDR_CHANGED);
  }
  nat_mode_rule(dp);
}

// Changes both addresses under a single event, raised last, so listeners see the new pair together
// with the derived addresses and the NAT mode. Calling the two single setters would raise two
// events and show a half-changed pair in between.
void dp_set_ipaddr(datapipe* dp, be32 rcvaddr, be32 sndaddr) {
  const bool snd_changed = sndaddr != dp->snd4.ipaddr;
  const bool rcv_changed = rcvaddr != dp->rcv4.ipaddr;
  if (!snd_changed && !rcv_changed) {
    derive_broadcast_network(dp);
    nat_mode_rule(dp);
    return;
  }
  // An unchanged send address is not stored again: the last send address
  // must stay the one before it.
  if (snd_changed) {
    dpenv_infomsg("%s: set_snd_ipaddr: %s", dp->name, ipaddr2str(sndaddr));
    store_snd(dp, sndaddr);
  } else {
    derive_broadcast_network(dp);
  }
  if (rcv_changed) dpenv_infomsg("%s: set_rcv_ipaddr: %s", dp->name, ipaddr2str(rcvaddr));
  dp->rcv4.ipaddr = rcvaddr;
  nat_mode_rule(dp);
  dp_call_notifier(dp, DP_IPV4_ADDR_CHANGED);
}

void dp_set_masqaddr(datapipe* dp, be32 addr) {
  // nat_mode_rule is not run here, so a new masquerading address first affects the NAT mode at the
  // next call of an address setter.
  if (addr == dp->masqaddr) return;
  dpenv_infomsg("%s: set_masqaddr: %s", dp->name, ipaddr2str(addr));
  dp->masqaddr = addr;
  dp_call_notifier(dp, DP_IPV4_ADDR_CHANGED);
}

// Stores without raising the event and leaves that to the caller, who learns from the result
// whether the address changed. A new remote address alone does not count as a change, and a null
// remote keeps the stored one. The log line is written on every call.
bool dp_store_ipv6_gua(datapipe* dp, const u8* addr, const u8* remote) {
  const bool changed = memcmp(dp->ipv6.gua, addr, 16) != 0;
  memcpy(dp->ipv6.gua, addr, 16);
  if (remote) memcpy(dp->ipv6.remote, remote, 16);
  const char* g = ip6addr2str(dp->ipv6.gua);
  const char* r = ip6addr2str(dp->ipv6.remote);
  dpenv_infomsg("IPv6: %s: gu %s remote %s", dp->name, g, r);
  return changed;
}

void dp_set_ipv6_gua(datapipe* dp, const u8* addr, const u8* remote) {
  if (dp_store_ipv6_gua(dp, addr, remote)) dp_call_notifier(dp, DP_IPV6_ADDR_CHANGED);
}

// Stores the prefix with the bits beyond its length cleared and tells whether the stored state
// changed; the caller raises the event. A null prefix removes the stored one and counts as a
// change if there was something to remove.
bool dp_store_ipv6_pd_prefix(datapipe* dp, const u8* prefix, u32 prefixlen) {
  if (!prefix) {
    static const u8 zero[16] = {};
    if (!dp->ipv6.pd_prefixlen && memcmp(dp->ipv6.pd_prefix, zero, 16) == 0) return false;
    memset(dp->ipv6.pd_prefix, 0, 16);
    dp->ipv6.pd_prefixlen = 0;
    return true;
  }
  // The limit keeps the copy inside the 16-byte buffers. At 128 there are 16 whole bytes and no
  // rest, so the partial byte is not touched.
  if (prefixlen > 128) prefixlen = 128;
  u8 kept[16] = {};
  const unsigned whole = prefixlen / 8, rest = prefixlen % 8;
  memcpy(kept, prefix, whole);
  // For length 62 there are 7 whole bytes and 6 remaining bits, so the eighth byte is masked with
  // 0xFC and 0xFF becomes 0xFC. Masking before the comparison keeps stray bits behind the length
  // from looking like a new prefix.
  if (rest) kept[whole] = u8(prefix[whole] & (0xFF << (8 - rest)));
  const bool changed = dp->ipv6.pd_prefixlen != prefixlen || memcmp(dp->ipv6.pd_prefix, kept, 16) != 0;
  memcpy(dp->ipv6.pd_prefix, kept, 16);
  dp->ipv6.pd_prefixlen = u8(prefixlen);
  return changed;
}

void dp_set_ipv6_pd_prefix(datapipe* dp, const u8* prefix, u32 prefixlen) {
  if (dp_store_ipv6_pd_prefix(dp, prefix, prefixlen)) dp_call_notifier(dp, DP_IPV6_PREFIX_CHANGED);
}

void dp_set_ipv4_dnsservers(datapipe* dp, be32 first, be32 second) {
  dp_set_dnsmasq_dnsservers(dp, first, second);
  // Raised without comparing old and new servers, so setting the same pair again also reaches the
  // listeners.
  dp_call_notifier(dp, DP_IPV4_DNSSERVER);
}

// ---------------------------------------------------------------------------
// Port restriction.

int dp_port_restriction_enable(datapipe* dp, u8 offset_bits, u8 psid_len, u16 psid) {
  static const char* const fn = "dp_port_restriction_enable";
  // With neither offset nor PSID bits there is nothing to restrict, so this is a request to remove
  // the restriction.
  if (offset_bits == 0 && psid_len == 0) return dp_port_restriction_disable(dp);
  dpmod* nat = dp_module_get(dp, "ipmasq");
  if (!nat) {
    dpenv_errmsg("%s: module not attached", fn);
    return -1;
  }
  s46_port_restriction* old = dp->port_restriction;
  // The same parameters leave everything alone: the port management is not set up again and the
  // owner is not called.
  if (old && old->offset_bits == offset_bits && old->psid_bits == psid_len && old->psid == psid) {
    dpenv_infomsg("%s: keep port restriction: psid %u (%u ports)", dp->name, unsigned(psid), unsigned(old->nports));
    return 0;
  }
  auto* pr = static_cast<s46_port_restriction*>(dpenv_malloc0(sizeof(s46_port_restriction)));
  if (!pr) {
    dpenv_errmsg("%s: alloc failed, no more memory ?", fn);
    return -1;
  }
  // The new set is calculated in its own memory, so a failure leaves the current restriction in
  // force.
  if (s46_port_restriction_calc(pr, offset_bits, psid_len, psid) < 0) {
    dpenv_errmsg("%s: s46_port_restriction_calc() failed", fn);
    dpenv_free(pr);
    return -1;
  }
  ipmasq_init_portmng(&dp->nat, pr->nports);
  dpenv_infomsg("%s: %sport restriction: psid %u (%u ports)", dp->name, old ? "new " : "", unsigned(psid),
                unsigned(pr->nports));
  {
    SpinLockBh guard(&nat->lock);
    // The pointer is read again under the lock, so that the object freed afterwards is the one
    // actually replaced.
    old = dp->port_restriction;
    dp->port_restriction = pr;
  }
  dpenv_free(old);
  // The owner is called after the lock is released and the new set is in place, because the
  // notification reads its values from the pipe.
  dp_ipv4_port_restriction_notify(dp);
  return 0;
}

int dp_port_restriction_disable(datapipe* dp) {
  dpmod* nat = dp_module_get(dp, "ipmasq");
  if (!nat) {
    dpenv_errmsg("%s: module not attached", "dp_port_restriction_disable");
    return -1;
  }
  dpenv_infomsg("%s: no port restriction", dp->name);
  s46_port_restriction* old = nullptr;
  {
    SpinLockBh guard(&nat->lock);
    // The port management is set up again from the NAT's port range only if a restriction was
    // really in force. The owner is notified in either case.
    if (dp->port_restriction) {
      ipmasq_init_portmng(&dp->nat, u32(dp->nat.portrange_high) - dp->nat.portrange_low);
      old = dp->port_restriction;
      dp->port_restriction = nullptr;
    }
  }
  dpenv_free(old);
  dp_ipv4_port_restriction_notify(dp);
  return 0;
}

// There is one slot, so a new callback replaces the old one and a null func turns the reports off.
// The current state is not reported here; dp_ipv4_port_restriction_notify does that on request.
void dp_set_ipv4_portrestriction_cb(datapipe* dp, void (*func)(datapipe*, void*, int, u32, u32, u32), void* arg) {
  dp->portrestriction_cb = {func, arg};
}

void dp_ipv4_port_restriction_notify(datapipe* dp) {
  if (!dp->portrestriction_cb.func) return;
  const s46_port_restriction* pr = dp->port_restriction;
  if (!pr)
    dp->portrestriction_cb.func(dp, dp->portrestriction_cb.arg, 0, 0, 0, 0);
  else
    dp->portrestriction_cb.func(dp, dp->portrestriction_cb.arg, 1, pr->offset_bits, pr->psid_bits, pr->psid);
}

// Builds an identification with the bit layout of the restricted ports, so that it carries the
// PSID. The given id is returned unchanged without a restriction or for a source address that is
// not restricted.
u16 dpmod_snd_fragid_for_rewrite(dpmod* mod, be32 saddr, u16 id) {
  datapipe* dp = mod->dp;
  const s46_port_restriction* pr = dp->port_restriction;
  if (!pr || !pr->nports || !ipmasq_out_saddr_is_port_restricted(dp, saddr)) return id;
  u16 c = u16(dp->fragid_counter + 1);
  // The counter stays below nports. This also brings it back into range after a change to a
  // smaller set.
  if (c >= pr->nports) c = 0;
  dp->fragid_counter = c;
  u32 v = c;
  // Skip the excluded first block of ports (those below start_port).
  if (pr->offset_bits >= 1) v += pr->ports_per_range;
  const u32 k = pr->psid_bits;
  // The counter bits are split around the PSID. With 6 offset bits, 8 PSID bits and PSID 0x34,
  // counter 1 becomes 5 after the skip: the high part 4 moves up to 0x400, the low part is 1, and
  // the PSID adds 0xD0, giving 0x04D1.
  return u16(((v & pr->highmask) << k) | (v & pr->lowmask) | pr->psid_asmask);
}

// ---------------------------------------------------------------------------
// Reports to the owner.

namespace {

void report_errorcb(dpmod* mod, int v6, int kind, u32 code, const char* text) {
  datapipe* dp = mod->dp;
  // The IPv6 control code hears of the error first, and does so even when the owner has set no
  // callback.
  if (v6) dpmod_ip6ctl_errorcb(mod, kind, code);
  if (dp->error_cb.func) dp->error_cb.func(dp, dp->error_cb.arg, v6, u32(kind), code, text);
}

}  // namespace

// Takes the address family from the module's chain. The two variants below fix the family instead,
// for a module that reports an error of the other one.
void dpmod_call_errorcb(dpmod* mod, int kind, u32 code, const char* text) {
  report_errorcb(mod, mod->chainkind == DP_CHAIN_IPV6, kind, code, text);
}
void dpmod_call_ipv4_errorcb(dpmod* mod, int kind, u32 code, const char* text) {
  report_errorcb(mod, 0, kind, code, text);
}
void dpmod_call_ipv6_errorcb(dpmod* mod, int kind, u32 code, const char* text) {
  report_errorcb(mod, 1, kind, code, text);
}

namespace {

// Reports the events counted during the delay, one call per kind that occurred, in the order of
// the kind numbers.
void attack_timer_expired(void* arg1, void*, void*) {
  auto* dp = static_cast<datapipe*>(arg1);
  bool reported = false;
  for (u32 k = 0; k < DP_ATTACK_KINDS; ++k) {
    const u32 count = dp->attack_count[k];
    if (!count) continue;
    // Cleared before the callback, so that events counted while it runs are kept for the next
    // report.
    dp->attack_count[k] = 0;
    reported = true;
    if (dp->attack_cb.func) dp->attack_cb.func(dp, dp->attack_cb.arg, k, count);
  }
  // The timer goes on only if something was reported. After a quiet period it stays off, and the
  // next event is reported at once.
  if (reported)
    dptimer_setup(&dp->attack_timer, 0, DP_ATTACK_DELAY_SECS, 1, attack_timer_expired, dp, nullptr, nullptr);
}

}  // namespace

// Limits the reports: the first event goes out immediately with count 1 and starts the timer, and
// those that follow while it is pending are just counted. Without a callback, events are neither
// counted nor do they start the timer.
void dpmod_attack_event(dpmod* mod, u32 kind) {
  datapipe* dp = mod->dp;
  // The range check also protects the index into attack_count.
  if (!dp->attack_cb.func || kind >= DP_ATTACK_KINDS) return;
  if (!ctimer_pending_internal(&dp->attack_timer)) {
    dp->attack_cb.func(dp, dp->attack_cb.arg, kind, 1);
    dptimer_setup(&dp->attack_timer, 0, DP_ATTACK_DELAY_SECS, 1, attack_timer_expired, dp, nullptr, nullptr);
    return;
  }
  dp->attack_count[kind]++;
}

// The timer carries a bare pointer to the pipe, so it has to be stopped before the pipe's memory
// goes away. The pointer is null if no event ever started it.
void dp_stop_attack_timer(datapipe* dp) {
  if (dp->attack_timer) ctimer_free_internal(&dp->attack_timer, CTIMER_KIND_DPTIMER);
}

void dpmod_gwmac_report(dpmod* mod, uintptr_t addr, const u8* mac) {
  datapipe* dp = mod->dp;
  if (dp->gwmac_cb.func) dp->gwmac_cb.func(dp, dp->gwmac_cb.arg, addr, mac);
}

// The owner is not told the current MTU here; the first call comes with the next recalculation.
void dp_set_mtu_cb(datapipe* dp, void (*func)(datapipe*, void*, u16), void* arg) { dp->mtu_cb = {func, arg}; }
void dp_set_gwmac_report_cb(datapipe* dp, void (*func)(datapipe*, void*, uintptr_t, const u8*), void* arg) {
  dp->gwmac_cb = {func, arg};
}
void dp_set_is_ipaddr_a_badguy_func(datapipe* dp, int (*func)(datapipe*, void*, be32), void* arg) {
  dp->is_badguy4 = {func, arg};
}
void dp_set_is_ip6addr_a_badguy_func(datapipe* dp, int (*func)(datapipe*, void*, const u8*), void* arg) {
  dp->is_badguy6 = {func, arg};
}

// ---------------------------------------------------------------------------
// Virtual addresses of the pipe's VPN associations.

int dpmod_get_virtualaddress(dpmod* mod, be32* out, u8 protocol, be32 saddr, be32 daddr, u16 sport, u16 dport) {
  // Looks up the VPN association for a flow and returns 1 with its virtual address in out. On 0,
  // out is zero if no association applies, or the flow's own source address if the association has
  // no virtual address.
  datapipe* dp = mod->dp;
  *out = be32{};
  if (!dp->vpninfo) return 0;
  ipsecassoc* a = packet_vpninfo_v4_find_assoc(dp->vpninfo, protocol, saddr, daddr, sport, dport, nullptr);
  if (!a) return 0;
  // An association of tunnel kind 2 counts only on a pipe whose vpntype is 2 as well.
  if (ipsecassoc_tunnel_kind(a) == 2 && dp->vpntype != 2) return 0;
  const be32 v = ipsecassoc_virtual_addr(a);
  if (v == be32{}) {
    *out = saddr;
    return 0;
  }
  *out = v;
  return 1;
}

int dpmod_is_virtualaddress(dpmod* mod, be32 addr) {
  void* info = mod->dp->vpninfo;
  if (!info) return 0;
  // A null association starts the walk, and passing the last one continues it until null comes
  // back.
  for (ipsecassoc* a = vpninfo_v4_next_matching_assoc(info, nullptr); a; a = vpninfo_v4_next_matching_assoc(info, a))
    if (ipsecassoc_virtual_addr(a) == addr) return 1;
  return 0;
}
