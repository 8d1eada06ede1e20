// Switching IPv4 onto one softwire (DS-Lite, MAP-T, MAP-E, lw4o6, 464XLAT)
// from what the network provides, and the fallbacks when nothing comes.
//
// The control's words (fallback flags, IPv4 active mode) change inside the
// control's section; the calls that leave it (the 4to6 modules, the NAT's
// port restriction, the pipe's addresses, owner callbacks) are made outside
// it. An entry reached from inside the section (a sink's fallback) queues
// itself for the section's end.
#include <cstring>

#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"
#include "ipv4/dhcpc.h"
#include "ipv6/ip4to6.h"
#include "ipv6/ip6ctl_priv.h"
#include "ipv6/ipv6_ops.h"
#include "ipv6/s46_rules.h"
#include "platform/random.h"

using namespace ip6ctl;

namespace {

// The IPv4 mode passed to disable_all_but for "keep none, and take IPv4
// from the native side" (any value that is not a softwire's).
constexpr u32 kKeepNone = kIp4Off;

// Tells the fallback entries whether to run at once or queue themselves.
bool in_section(datapipe* dp) { return dp_section_held(&dp->ip6ctl.section); }

// The callback type is variadic, so the owner reads each argument by its exact type. Call sites
// therefore cast explicitly, for instance a u8 length to u32.
template <typename... A>
void owner_cb(datapipe* dp, const dp_cb<void (*)(datapipe*, void*, ...)>& cb, A... args) {
  if (cb.func) cb.func(dp, cb.arg, args...);
}

// Holds the section for this one change, so callers can go on to call other modules right after
// it.
void set_actmode4(datapipe* dp, u32 mode) {
  Section g(dp);
  set_ip4actmode(dp, mode);
}

// Read once, so that mod4 tests and follows the same pointer.
ip4to6_state* sw(datapipe* dp) { return READ_ONCE(dp->s46.ip4to6); }
dpmod* mod4(datapipe* dp) {
  ip4to6_state* s = sw(dp);
  return s ? s->mod4 : nullptr;
}
// The active kind of the 4to6 state; none without it.
bool kind_is(datapipe* dp, int (*test)(dpmod*)) {
  dpmod* m = mod4(dp);
  return m && test(m);
}
// Does nothing while the 4to6 module is not attached.
void deactivate(datapipe* dp) {
  if (dpmod* m = mod4(dp)) dpmod_4to6_deactivate(m);
}

// Condenses the three rule slots into one word that can be read without a lock. It must follow
// every change of a slot; DS-Lite and 464XLAT do not count.
void update_configured(datapipe* dp) {
  const dp_softwire_state& s = dp->s46;
  __atomic_store_n(&dp->ipv6.softwire_configured, u32(s.map_t || s.map_e || s.lw4o6), __ATOMIC_RELAXED);
}

// Unpublishes the rule set without freeing it; the caller still has to dispose of it.
void uninstall_map_t(datapipe* dp) {
  WRITE_ONCE(dp->s46.map_t, static_cast<s46_map_t_rules*>(nullptr));
  update_configured(dp);
}
void uninstall_map_e(datapipe* dp) {
  WRITE_ONCE(dp->s46.map_e, static_cast<s46_map_e_rules*>(nullptr));
  update_configured(dp);
}
void uninstall_lw4o6(datapipe* dp) {
  WRITE_ONCE(dp->s46.lw4o6, static_cast<s46_lw4o6_config*>(nullptr));
  update_configured(dp);
}

// Removes the installed MAP-T rules, if there are any.
void disable_map_t(datapipe* dp) {
  s46_map_t_rules* set = dp->s46.map_t;
  if (!set) return;
  // The softwire address and port restriction are shared by the kinds, so they are cleared only if
  // this kind is the active one; otherwise another kind's settings would be lost.
  if (kind_is(dp, dpmod_map_t_active)) {
    deactivate(dp);
    dp_softwire_set_addr(dp, nullptr);
    dp_port_restriction_disable(dp);
  }
  // Unpublished before the delayed free, so no new reader can pick the set up during the grace
  // period.
  uninstall_map_t(dp);
  s46_map_t_rules_free_delayed(set);
}
// Same order as disable_map_t: stop, clear the shared settings, unpublish, then free after the
// grace period.
void disable_map_e(datapipe* dp) {
  s46_map_e_rules* set = dp->s46.map_e;
  if (!set) return;
  if (kind_is(dp, dpmod_map_e_active)) {
    deactivate(dp);
    dp_softwire_set_addr(dp, nullptr);
    dp_port_restriction_disable(dp);
  }
  uninstall_map_e(dp);
  s46_map_e_rules_free_delayed(set);
}
void disable_lw4o6(datapipe* dp) {
  s46_lw4o6_config* c = dp->s46.lw4o6;
  if (!c) return;
  if (kind_is(dp, dpmod_lw4o6_active)) {
    deactivate(dp);
    dp_softwire_set_addr(dp, nullptr);
    dp_port_restriction_disable(dp);
  }
  uninstall_lw4o6(dp);
  // The receive path may still hold the binding: it goes after a grace
  // period, like every record a reader may still see.
  s46_lw4o6_config_free_delayed(c);
}
// DS-Lite has no rule set to free; its state is the AFTR address and the MTU, both left alone
// unless it is active.
void disable_dslite(datapipe* dp) {
  if (!kind_is(dp, dpmod_ds_lite_active)) return;
  deactivate(dp);
  dp_softwire_set_aftr(dp, nullptr);
  dp_set_dslite_mtu(dp, 0);
}
void disable_464xlat(datapipe* dp) {
  if (kind_is(dp, dpmod_464xlat_active)) {
    deactivate(dp);
    dp_softwire_set_addr(dp, nullptr);
    dp_port_restriction_disable(dp);
  }
  // Outside the test, because dpmod_ip6_got_pref64 can record prefixes without 464XLAT ever being
  // switched on.
  s46_464xlat_config_free_delayed(&dp->s46.xlat);
}

// Clears the way for one softwire. A keep of 0 drops all five kinds and leaves native IPv4 alone;
// kKeepNone (4) also drops all five but stops native IPv4. DS-Lite callers must pass kIp4DsLite,
// since kIp4DsLiteOnly matches no test below.
void disable_all_but(datapipe* dp, u32 keep) {
  if (keep) {
    dpmodchain* c = &dp->ipv4chain;
    // A registered hook takes precedence; the DHCPv4 client is stopped directly only without one.
    if (c->disable_native)
      c->disable_native(c->disable_native_arg);
    else if (dp_dhcpc_active(dp) > 0)
      dp_dhcpc_stop(dp);
  }
  if (keep != kIp4MapT) disable_map_t(dp);
  if (keep != kIp4MapE) disable_map_e(dp);
  if (keep != kIp4Lw4o6) disable_lw4o6(dp);
  if (keep != kIp4DsLite) disable_dslite(dp);
  if (keep != kIp4Xlat) disable_464xlat(dp);
}

// A shared address may use just the ports of its PSID, so masquerading is bound to it and
// restricted. For an unshared one any earlier restriction is lifted, and ai is not read.
void host_addrs(datapipe* dp, be32 addr, bool shared, const s46_addrinfo* ai) {
  dp_set_snd_ipaddr(dp, addr);
  if (shared) {
    dp_set_masqaddr(dp, addr);
    dp_port_restriction_enable(dp, ai->psid_offset, ai->psid_len, ai->psid);
  } else {
    dp_port_restriction_disable(dp);
  }
}
void point_to_point(datapipe* dp) {
  dp_set_netmask(dp, cpu_to_be32(0xffffffffu));
  dp_set_gateway(dp, be32(0));
}

// The MAP rule sets of both kinds, by their common parts.
template <typename Set>
struct MapKind;
template <>
struct MapKind<s46_map_t_rules> {
  static constexpr u32 mode = kIp4MapT;
  // Returns a reference, so that got_map_config can publish into the slot itself.
  static s46_map_t_rules*& slot(datapipe* dp) { return dp->s46.map_t; }
  static void disable(datapipe* dp) { disable_map_t(dp); }
  static void free_delayed(s46_map_t_rules* s) { s46_map_t_rules_free_delayed(s); }
  static int use(datapipe* dp) { return dp_4to6_use_map_t(dp); }
  static constexpr const char* failed = "%s: enable map_t failed";
};
template <>
struct MapKind<s46_map_e_rules> {
  static constexpr u32 mode = kIp4MapE;
  static s46_map_e_rules*& slot(datapipe* dp) { return dp->s46.map_e; }
  static void disable(datapipe* dp) { disable_map_e(dp); }
  static void free_delayed(s46_map_e_rules* s) { s46_map_e_rules_free_delayed(s); }
  static int use(datapipe* dp) { return dp_4to6_use_map_e(dp); }
  static constexpr const char* failed = "%s: enable map_e failed";
};

// Installs a MAP rule set for the current delegated prefix; a null set withdraws the installed
// one. On 0 the slot holds the set. On -1 it has not been freed here, so it remains the caller's.
template <typename Set>
int got_map_config(dpmod* mod, Set* set, const char* fn) {
  using K = MapKind<Set>;
  datapipe* dp = mod->dp;
  if (!set) {
    K::disable(dp);
    return 0;
  }
  const char* err = nullptr;
  const s46_mapping_rule* bmr = nullptr;
  s46_addrinfo ai{};
  // The first failing check names the error. The delegated prefix must be stored before the rules
  // arrive, since both the rule match and the address calculation start from it.
  if (!dp->ipv6.pd_prefixlen)
    err = "%s: No delegated prefix";
  else if (!(bmr = s46_find_basic_mapping_rule(set->rules, dp->ipv6.pd_prefix, dp->ipv6.pd_prefixlen)))
    err = "%s: no matching basic mapping rule found";
  else if (s46_addrinfo_calc_from_wanprefix(bmr, dp->ipv6.pd_prefix, dp->ipv6.pd_prefixlen, &ai) != 0)
    err = "%s: basic mapping rule calulation failed";
  if (err) {
    dpmod_errmsg(mod, err, fn);
    // Rules that do not fit the prefix also end the previous mapping.
    K::disable(dp);
    return -1;
  }
  set->bmr = const_cast<s46_mapping_rule*>(bmr);
  // Keeps this kind's old set installed, so the slot goes from old to new without being empty
  // between.
  disable_all_but(dp, K::mode);
  host_addrs(dp, ai.ipv4_addr, ai.type == S46_ADDR_SHARED, &ai);
  Set* old = K::slot(dp);
  WRITE_ONCE(K::slot(dp), set);
  update_configured(dp);
  // The old set goes after the new one is published. The comparison keeps a set handed in twice
  // from being freed while installed.
  if (old && old != set) K::free_delayed(old);
  dp_softwire_set_addr(dp, ai.ipv6_addr);
  point_to_point(dp);
  set_actmode4(dp, K::mode);
  // Started last, when the rules and the addresses are in place; on failure the slot is emptied
  // again.
  if (K::use(dp) != 0) {
    dpmod_errmsg(mod, K::failed, fn);
    WRITE_ONCE(K::slot(dp), static_cast<Set*>(nullptr));
    update_configured(dp);
    return -1;
  }
  return 0;
}

bool known_pref64(datapipe* dp) { return dp->s46.xlat.pref64 != nullptr; }

// The CLAT address from the global one; 0 while there is none.
int update_clat(datapipe* dp) {
  const u8* gua = dp->ipv6.gua;
  if (all_zero(gua)) return 0;
  u8* ifid = dp->s46.xlat_ifid;
  // All zero means not chosen yet. The identifier is drawn once and kept, so a new global prefix
  // changes just the upper half of the CLAT address.
  if (all_zero(ifid, 8)) {
    get_random_bytes(ifid, 8);
    ifid[0] &= u8(~0x02);  // not a universal identifier
    // Clearing the bit can leave nothing, for example from 02 followed by seven zero bytes. The 1
    // keeps the identifier from looking unchosen next time.
    if (all_zero(ifid, 8)) ifid[7] = 1;
  }
  u8 a[16];
  memcpy(a, gua, 8);
  memcpy(a + 8, ifid, 8);
  memcpy(dp->s46.xlat.clat_ipv6, a, 16);
  dp_softwire_set_addr(dp, a);
  return dp_4to6_use_464xlat(dp);
}

// Switches IPv4 to 464XLAT, or returns 0 without any change while no NAT64 prefix is known.
int enable_464xlat(datapipe* dp) {
  if (!known_pref64(dp)) return 0;
  s46_464xlat_config& x = dp->s46.xlat;
  // Read before disable_all_but stops native IPv4.
  x.clat_ipv4 = dp_get_rcv_ipaddr(dp);
  disable_all_but(dp, kIp4Xlat);
  dp_v4_set_drop_rx_flag(dp, 1);
  set_actmode4(dp, kIp4Xlat);
  // With no global address yet this returns 0 and ip6ctl_update_464xlat_addr can complete it
  // later. The result is held back so that the addresses are set and the owner is told in either
  // case.
  const int r = update_clat(dp);
  dp_set_snd_ipaddr(dp, x.clat_ipv4);
  dp_set_masqaddr(dp, x.clat_ipv4);
  point_to_point(dp);
  if (const s46_pref64* p = x.pref64)
    owner_cb(dp, dp->ip6cb.ip4_464xlat_prefix, static_cast<const u8*>(p->prefix), u32(p->length), p->source);
  return r;
}

// The configured IPv4 modes in which a learned AFTR is accepted; normal, off and LISP are not
// among them.
bool dslite_modes(u32 m) {
  switch (m) {
    case kIp4Static:
    case kIp4DsLite:
    case kIp4DsLiteOnly:
    case kIp4Automatic:
    case kIp4MapT:
    case kIp4MapE:
    case kIp4Lw4o6:
    case kIp4SoftwireOnly:
    case kIp4Xlat:
      return true;
    default:
      return false;
  }
}

// Called when an AFTR or its name arrives, which overrides an earlier "nothing came".
void clear_fallback_flags(datapipe* dp) {
  Section g(dp);
  st(dp).got_no_aftr = 0;
  st(dp).got_no_softwire = 0;
}

// Copied into the queue when a fallback is deferred; no_softwire uses the module alone.
struct FallbackArgs {
  dpmod* mod;
  u32 source, report;
};

// Falls back when the network offers no AFTR: kIp4DsLite returns to native IPv4, kIp4DsLiteOnly
// turns IPv4 off. The mode is copied under the section, which ends with the inner block because
// the calls below must be made outside it.
void no_aftr(dpmod* mod, u32 source, u32 report) {
  (void)source;
  datapipe* dp = mod->dp;
  u32 mode;
  {
    Section g(dp);
    // Without a request for the AFTR name its absence means nothing, so nothing changes.
    if (!st(dp).dhcpv6_request_aftrfqdn) return;
    mode = dp->ipv6.ip4mode;
    if (mode != kIp4DsLite && mode != kIp4DsLiteOnly) return;
    st(dp).got_no_aftr = 1;
  }
  if (mode == kIp4DsLite) {
    disable_dslite(dp);
    dp_v4_set_drop_rx_flag(dp, 0);
    set_actmode4(dp, kIp4Normal);
    // The owner gets 1 when native IPv4 takes over and 0 when no IPv4 is left.
    owner_cb(dp, dp->ip6cb.noaftr, u32(1));
  } else {
    disable_all_but(dp, kKeepNone);
    dp_v4_set_reject_tx_flag(dp, 1);
    set_actmode4(dp, kIp4Off);
    dpmodchain_disconnected(&dp->ipv4chain);
    owner_cb(dp, dp->ip6cb.noaftr, u32(0));
  }
  // Code 7 lies outside the 1 to 6 that dpmod_ip6ctl_errorcb answers, so this report cannot start
  // the fallback again.
  if (report) dpmod_call_ipv6_errorcb(mod, 2, 7, "got no aftr");
}

// The same for all softwires, in automatic and softwire-only mode, except that a known NAT64
// prefix leads to 464XLAT before native IPv4 or none is considered.
void no_softwire(dpmod* mod) {
  datapipe* dp = mod->dp;
  u32 mode;
  {
    Section g(dp);
    ip6ctl_state& s = st(dp);
    // This fallback has already ended in 464XLAT; a repeated report must not set it up again.
    if (s.got_no_softwire && dp->ipv6.ip4actmode == kIp4Xlat) return;
    if (!s.dhcpv6_request_softwire) return;
    mode = dp->ipv6.ip4mode;
    if (mode != kIp4Automatic && mode != kIp4SoftwireOnly) return;
    // No softwire at all implies no AFTR, so both flags are raised.
    s.got_no_aftr = 1;
    s.got_no_softwire = 1;
  }
  if (known_pref64(dp)) {
    enable_464xlat(dp);
  } else if (mode == kIp4Automatic) {
    // Keep 0 leaves native IPv4 running; kKeepNone in the other branch stops it.
    disable_all_but(dp, 0);
    dp_v4_set_drop_rx_flag(dp, 0);
    set_actmode4(dp, kIp4Normal);
    owner_cb(dp, dp->ip6cb.nosoftwire, u32(1));
  } else {
    disable_all_but(dp, kKeepNone);
    dp_v4_set_drop_rx_flag(dp, 1);
    set_actmode4(dp, kIp4Off);
    dpmodchain_disconnected(&dp->ipv4chain);
    owner_cb(dp, dp->ip6cb.nosoftwire, u32(0));
  }
}

dpmod* ctl_of(datapipe* dp) { return READ_ONCE(dp->ip6ctl.instance); }

}  // namespace

// ---------------------------------------------------------------------------
// What the control's other parts ask.

void ip6ctl_disable_softwires_but_dslite(datapipe* dp) { disable_all_but(dp, kIp4DsLite); }
void ip6ctl_disable_464xlat(datapipe* dp) { disable_464xlat(dp); }
// Gives the CLAT address the new global prefix, if 464XLAT is active.
void ip6ctl_update_464xlat_addr(datapipe* dp) {
  if (dp->ipv6.ip4actmode == kIp4Xlat) update_clat(dp);
}

// ---------------------------------------------------------------------------
// MAP and lw4o6 from the DHCPv6 client.

int dpmod_ip6_got_map_t_config(dpmod* mod, s46_map_t_rules* set) { return got_map_config(mod, set, __func__); }
int dpmod_ip6_got_map_e_config(dpmod* mod, s46_map_e_rules* set) { return got_map_config(mod, set, __func__); }

// Installs a lw4o6 binding whose prefix must cover the delegated one; null withdraws it. A return
// of 0 consumes the binding, while -1 leaves it unfreed for the caller.
int dpmod_ip6_got_lw4o6_config(dpmod* mod, s46_lw4o6_config* c) {
  static const char* const fn = "dpmod_ip6_got_lw4o6_config";
  datapipe* dp = mod->dp;
  if (!c) {
    disable_lw4o6(dp);
    return 0;
  }
  const u8* pd = dp->ipv6.pd_prefix;
  const u32 pdlen = bits_of(dp->ipv6.pd_prefixlen);
  const u32 blen = bits_of(c->ipv6_prefix_len);
  bool bad = true;
  if (!pdlen) {
    dpmod_errmsg(mod, "%s: No delegated prefix", fn);
  } else if (pdlen < blen) {
    dpmod_errmsg(mod, "%s: %s/%u: %u < %u ", fn, ip6addr2str(pd), pdlen, pdlen, blen);
  } else {
    u8 a[16] = {}, b[16] = {};
    // Both prefixes are cut to the binding's length in zeroed buffers: with a /56 binding and a
    // delegated /60, the first 56 bits decide.
    uint8p_copy_bits(a, 0, pd, 0, blen);
    uint8p_copy_bits(b, 0, c->ipv6_prefix, 0, blen);
    if (memcmp(a, b, 16) != 0) {
      char t[DP_ADDRSTR_LEN];
      // Copied out, so the message does not need two results of ip6addr2str to exist at once.
      snprintf(t, sizeof t, "%s", ip6addr2str(pd));
      dpmod_errmsg(mod, "%s: %s/%u: mr did not match (%s/%u)", fn, t, pdlen, ip6addr2str(c->ipv6_prefix), blen);
    } else {
      bad = false;
    }
  }
  if (bad) {
    disable_lw4o6(dp);
    return -1;
  }
  const bool shared = c->psid_offset || c->psid_len;
  u8 b4[16] = {};
  uint8p_copy_bits(b4, 0, pd, 0, pdlen);
  put_be32(b4 + 10, be32_to_cpu(c->ipv4_addr));
  put_be16(b4 + 14, shared ? c->psid : 0);
  if (dp->s46.lw4o6) {
    // One binding at a time: the installed one stays.
    s46_lw4o6_config_free(c);
    return 0;
  }
  disable_all_but(dp, kIp4Lw4o6);
  // Carries just the port set for host_addrs; the IPv4 address is passed separately.
  s46_addrinfo ai{};
  ai.psid_offset = c->psid_offset;
  ai.psid_len = c->psid_len;
  ai.psid = c->psid;
  host_addrs(dp, c->ipv4_addr, shared, &ai);
  dp_softwire_set_addr(dp, b4);
  WRITE_ONCE(dp->s46.lw4o6, c);
  update_configured(dp);
  point_to_point(dp);
  set_actmode4(dp, kIp4Lw4o6);
  if (dp_4to6_use_lw4o6(dp) != 0) {
    dpmod_errmsg(mod, "%s: enable lw4o6 failed", fn);
    uninstall_lw4o6(dp);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// DS-Lite.

int dp_ip6_got_aftr(datapipe* dp, const u8* aftr) {
  if (!ctl_of(dp)) {
    dpenv_errmsg("%s: ip6ctl not attached (ip6_got_aftr)", dp->name);
    return -1;
  }
  if (!aftr) return -1;
  clear_fallback_flags(dp);
  const u32 mode = dp->ipv6.ip4mode;
  // In a mode without DS-Lite the address is dropped, which is not an error.
  if (!dslite_modes(mode)) return 0;
  // kIp4Static hands the address to the 4to6 module but does not switch softwires.
  if (mode != kIp4Static) {
    disable_all_but(dp, kIp4DsLite);
    dp_4to6_use_ds_lite(dp);
    // In DS-Lite-only mode the active mode waits for dpmod_ip4_using_aftr, which sets it once an
    // AFTR is in use.
    if (mode != kIp4DsLiteOnly) set_actmode4(dp, kIp4DsLite);
  }
  if (dpmod* m = mod4(dp)) {
    // The address must be known before the connect that uses it.
    dpmod_4to6_set_learned_aftr(m, aftr);
    dpmod_ip4to6_connect(m);
  } else {
    dpenv_errmsg("dpmod_4to6_set_learned_aftr: %s: module not attached", dp->name);
  }
  return 0;
}

// Hands the name to the 4to6 module and the owner; the active mode is not changed here.
void dpmod_ip6_got_aftr_fqdn(dpmod* mod, u32 source, const char* name) {
  (void)source;
  datapipe* dp = mod->dp;
  clear_fallback_flags(dp);
  if (!dslite_modes(dp->ipv6.ip4mode)) return;
  if (dpmod* m = mod4(dp)) dpmod_4to6_set_learned_aftrfqdn(m, name);
  owner_cb(dp, dp->ip6cb.aftrfqdn, name);
}

// Just remembered; dpmod_ip4_using_aftr applies it when an AFTR comes into use.
void dpmod_ip6_got_dslite_mtu(dpmod* mod, u16 mtu) {
  datapipe* dp = mod->dp;
  Section g(dp);
  st(dp).dslite_mtu = mtu;
}

int dpmod_ip6_aftr_learned(dpmod* mod) {
  u8 a[16];
  return dp_softwire_read_aftr(mod->dp, a);
}

void dpmod_ip4_using_aftr(dpmod* mod, const u8* aftr) {
  datapipe* dp = mod->dp;
  u8 cur[16];
  dp_softwire_read_aftr(dp, cur);
  // Written only when it differs, so a repeated report leaves the stored address untouched.
  if (memcmp(cur, aftr, 16) != 0) dp_softwire_set_aftr(dp, aftr);
  owner_cb(dp, dp->ip6cb.aftr, aftr);
  u16 mtu = 0;
  {
    Section g(dp);
    // An all-zero AFTR means none is in use: the remembered MTU is forgotten and 0 is set.
    if (!all_zero(aftr))
      mtu = st(dp).dslite_mtu;
    else
      st(dp).dslite_mtu = 0;
  }
  dp_set_dslite_mtu(dp, mtu);
  set_actmode4(dp, kIp4DsLite);
}

// ---------------------------------------------------------------------------
// 464XLAT.

int dp_ip6_got_464xlat_prefix(datapipe* dp, const u8* pref64, u8 length, u32 lifetime) {
  if (!mod4(dp)) {
    dpenv_errmsg("%s: ip4to6 not attached (got_464xlat_prefix)", dp->name);
    return -1;
  }
  if (!pref64 || s46_464xlat_config_got_pref64(dp, pref64, length, lifetime, S46_PREF64_DNS) != 0) {
    dpenv_errmsg("%s: add or update pref64 failed", dp->name);
    return -1;
  }
  return enable_464xlat(dp);
}

// Expects the prefix list to be updated already. If one remains, the owner is told of it and
// 464XLAT goes on; otherwise the configured mode decides what follows.
void dp_ip6_464xlat_prefix_gone(datapipe* dp) {
  if (!mod4(dp)) {
    dpenv_errmsg("%s: ip4to6 not attached (464xlat_prefix_gone)", dp->name);
    return;
  }
  if (dp->ipv6.ip4actmode != kIp4Xlat) return;
  if (const s46_pref64* p = dp->s46.xlat.pref64) {
    owner_cb(dp, dp->ip6cb.ip4_464xlat_prefix, static_cast<const u8*>(p->prefix), u32(p->length), p->source);
    return;
  }
  switch (dp->ipv6.ip4mode) {
    case kIp4Automatic:
      disable_all_but(dp, 0);
      dp_v4_set_drop_rx_flag(dp, 0);
      set_actmode4(dp, kIp4Normal);
      // enable_464xlat stopped native IPv4 and keep 0 does not start it again, so the chain is
      // taken down and set up anew.
      dpmodchain_disconnected(&dp->ipv4chain);
      dpmodchain_setup_connection(&dp->ipv4chain);
      break;
    case kIp4SoftwireOnly:
      disable_all_but(dp, kKeepNone);
      dp_v4_set_drop_rx_flag(dp, 1);
      set_actmode4(dp, kIp4Off);
      dpmodchain_disconnected(&dp->ipv4chain);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Fallbacks.

void dpmod_ip6_got_no_aftr(dpmod* mod, u32 source, u32 report) {
  datapipe* dp = mod->dp;
  // Inside the section, dpmod_ip6_unbound for one, the fallback may not call other modules, so it
  // waits for the section's end.
  if (in_section(dp)) {
    later<FallbackArgs>(dp, [](datapipe*, const FallbackArgs& a) { no_aftr(a.mod, a.source, a.report); },
                        {mod, source, report});
    return;
  }
  no_aftr(mod, source, report);
}

void dpmod_ip6_got_no_softwire(dpmod* mod) {
  datapipe* dp = mod->dp;
  if (in_section(dp)) {
    later<FallbackArgs>(dp, [](datapipe*, const FallbackArgs& a) { no_softwire(a.mod); }, {mod, 0, 0});
    return;
  }
  no_softwire(mod);
}

// For callers that have just the pipe; ignored while the control is not attached.
void dp_ip6_got_no_aftr(datapipe* dp) {
  if (dpmod* m = ctl_of(dp)) dpmod_ip6_got_no_aftr(m, kSrcExtern, 1);
}
void dp_ip6_got_no_softwire(datapipe* dp) {
  if (dpmod* m = ctl_of(dp)) dpmod_ip6_got_no_softwire(m);
}

// Read without the section, so the answer may already be changing.
int dp_ip6_has_no_aftr(datapipe* dp) { return __atomic_load_n(&dp->ip6ctl.got_no_aftr, __ATOMIC_RELAXED) != 0; }
int dp_ip6_has_no_softwire(datapipe* dp) {
  return __atomic_load_n(&dp->ip6ctl.got_no_softwire, __ATOMIC_RELAXED) != 0;
}
void dp_ip6ctl_reset_no_aftr(datapipe* dp) {
  Section g(dp);
  st(dp).got_no_aftr = 0;
}
void dp_ip6ctl_reset_no_softwire(datapipe* dp) {
  Section g(dp);
  st(dp).got_no_softwire = 0;
}

// Turns connection errors into fallbacks, according to the configured modes.
void dpmod_ip6ctl_errorcb(dpmod* mod, int kind, u32 code) {
  datapipe* dp = mod->dp;
  dpmod* ctl = ctl_of(dp);
  if (!ctl) return;
  const ip6ctl_state& s = st(dp);
  // The error is already being reported, so the AFTR fallback is asked with report 0 and raises no
  // second one.
  if (kind == 2 && code >= 1 && code <= 6) {
    if (dp->ipv6.ip4mode == kIp4DsLite)
      dpmod_ip6_got_no_aftr(ctl, kSrcDhcpv6, 0);
    else if (dp->ipv6.ip4mode == kIp4Automatic)
      dpmod_ip6_got_no_softwire(ctl);
  } else if (kind == 1 && s.ip6mode == kModeCable && !s.use_tunnel && !s.use_6rd) {
    // Here the failure was of another kind, so the missing AFTR is reported as well.
    dpmod_ip6_got_no_aftr(ctl, kSrcDhcpv6, 1);
  }
}
