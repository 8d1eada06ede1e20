// The IPv6 control's result sinks: by source and mode, what a learned
// address, prefix or server becomes in the pipe and what the owner hears.
// Sinks that change state run in the control's section; those that only
// pass information on call the owner at once.
#include "ipv6/ip6ctl_sinks.h"

#include <cstring>

#include "ipv6/ip6ctl_priv.h"
#include "ipv6/ipv6_ops.h"
#include "ipv6/s46_rules.h"

using namespace ip6ctl;

namespace {

// Sources 5 and above count as other; 4, the connection layer, does not.
bool other_source(u32 source) { return source > kSrcExtern; }

// The kind the owner's information callbacks get, false when the source's
// reports are not passed on.
bool info_kind(u32 source, u32 mode, u32* kind) {
  if (source == kSrcDhcpv6) {
    *kind = 2;
    return true;
  }
  if (source == kSrcRa) {
    *kind = 1;
    // The kind is already written here, but callers must use it only on a true return: in
    // kModePelk router advertisement reports stay with the control.
    return mode != kModePelk;
  }
  *kind = 0;
  // Sources 2 to 4 (6to4, LISP, the connection layer) end here with false, while source 5, for
  // example, is passed on with kind 0.
  return other_source(source);
}

}  // namespace

// Runs without the section and calls the owner on the reporting module's own thread. The mode
// tested is what dp_ip6_get_mode returns, without the tunnel and 6rd overrides that effective_now
// adds.
void dpmod_ip6_got_begin(dpmod* mod, u32 source) {
  datapipe* dp = mod->dp;
  u32 kind;
  if (info_kind(source, dp_ip6_get_mode(dp), &kind) && dp->ip6cb.got_begin)
    dp->ip6cb.got_begin(dp, dp->ip6cb.got_arg, kind);
}

void dpmod_ip6_got_commit(dpmod* mod, u32 source) {
  datapipe* dp = mod->dp;
  u32 kind;
  if (info_kind(source, dp_ip6_get_mode(dp), &kind) && dp->ip6cb.got_commit)
    dp->ip6cb.got_commit(dp, dp->ip6cb.got_arg, kind);
}

namespace {
// The counterpart of effective_mode for sinks that do not enter the section, with the same
// precedence: tunnel, then 6rd, then the configured mode. The flags are loaded one by one, so the
// result is not a snapshot of both.
u32 effective_now(datapipe* dp) {
  const ip6ctl_state& s = dp->ip6ctl;
  if (__atomic_load_n(&s.use_tunnel, __ATOMIC_RELAXED)) return kModeTunnel;
  if (__atomic_load_n(&s.use_6rd, __ATOMIC_RELAXED)) return kMode6rd;
  return dp_ip6_get_mode(dp);
}
}  // namespace

// The server pointer goes straight through to the owner during this call; nothing is stored or
// queued.
void dpmod_ip6_got_dnsserver(dpmod* mod, u32 source, const u8* server, u32 lifetime) {
  datapipe* dp = mod->dp;
  u32 kind;
  const auto& cb = dp->ip6cb.dnsserver;
  if (info_kind(source, effective_now(dp), &kind) && cb.func) cb.func(dp, cb.arg, kind, server, lifetime);
}

void dpmod_ip6_got_ntpserver(dpmod* mod, u32 source, const char* server, u32 len) {
  datapipe* dp = mod->dp;
  u32 kind;
  const auto& cb = dp->ip6cb.ntpserver;
  if (info_kind(source, effective_now(dp), &kind) && cb.func) cb.func(dp, cb.arg, kind, server, len);
}

void dpmod_ip6_got_tr069info(dpmod* mod, u32 source, const char* url, const char* provcode) {
  (void)source;
  datapipe* dp = mod->dp;
  const auto& cb = dp->ip6cb.tr069info;
  if (cb.func) cb.func(dp, cb.arg, url, provcode);
}

void dpmod_ip6_got_uspinfo(dpmod* mod, u32 source, const char* a, const char* b, const char* c, const char* d,
                           const char* e) {
  (void)source;
  datapipe* dp = mod->dp;
  const auto& cb = dp->ip6cb.uspinfo;
  if (cb.func) cb.func(dp, cb.arg, a, b, c, d, e);
}

void dpmod_ip6_got_dhcpoption_zerotouch(dpmod* mod, u32 source, const char* text) {
  (void)source;
  datapipe* dp = mod->dp;
  const auto& cb = dp->ip6cb.dhcpoption_zerotouch;
  if (cb.func) cb.func(dp, cb.arg, text);
}

// The replicate-option callback answers: its owner registers an
// int-returning function under the common callback type.
int dpmod_ip6_call_got_replicat_cb(dpmod* mod, u32 code, const u8* value, u32 len) {
  datapipe* dp = mod->dp;
  const auto& cb = dp->ip6cb.replicat_option;
  if (!cb.func) return 0;
  // The detour over void (*)() is the usual way to cast between function types of different
  // signature without a compiler warning. The call has to use the type the owner's function really
  // has, or its int answer would be undefined.
  return reinterpret_cast<int (*)(datapipe*, void*, ...)>(reinterpret_cast<void (*)()>(cb.func))(dp, cb.arg, code, value,
                                                                                                len);
}

// The excluded prefix belongs to the DHCPv6 client; a reset from another source is ignored.
void dpmod_ip6_reset_exclude_prefix(dpmod* mod, u32 source) {
  if (source != kSrcDhcpv6) return;
  Section g(mod->dp);
  clear_exclude(mod->dp);
}

// Stores the excluded prefix with the bits beyond its length cleared. It has to arrive before the
// delegated prefix it belongs to, because prefix_end's callback carries whatever is stored at that
// moment.
void dpmod_ip6_got_exclude_prefix(dpmod* mod, u32 source, const u8* prefix, u32 len) {
  if (source != kSrcDhcpv6 || !prefix) return;
  datapipe* dp = mod->dp;
  Section g(dp);
  const u32 bits = bits_of(len);
  u8 kept[16] = {};
  memcpy(kept, prefix, bits / 8);
  // For length 60, seven whole bytes are copied and byte 7 is masked with 0xF0. At 128, the most
  // bits_of returns, there is no partial byte, so index 16 is not touched.
  if (bits % 8) kept[bits / 8] = u8(prefix[bits / 8] & (0xFF << (8 - bits % 8)));
  memcpy(dp->ipv6.exclude_prefix, kept, 16);
  dp->ipv6.exclude_prefixlen = u8(bits);
}

// ---------------------------------------------------------------------------
// Addresses and prefixes.

namespace {

// The modified EUI-64 of the pipe's MAC address in the low 64 bits.
void eui64_of(const datapipe* dp, u8* out) {
  const u8* m = dp->macaddr;
  memset(out, 0, 8);
  // MAC 00:11:22:33:44:55 gives 02:11:22:FF:FE:33:44:55. The upper half of the output stays zero,
  // since join64 takes just the low 64 bits of an identifier.
  const u8 id[8] = {u8(m[0] | 0x02), m[1], m[2], 0xFF, 0xFE, m[3], m[4], m[5]};
  memcpy(out + 8, id, 8);
}

// Announces an address that was formed from a delegated prefix. The caller must have stored it
// with set_gua first.
void announce_as_pd(datapipe* dp, u32 len, u32 valid, u32 preferred) {
  if (dp->ip6cb.addrinfo.func) {
    // A /64 has no second subnet to give away, so the address and the delegated prefix share it.
    // The bit is set before addrinfo_cb because that callback reports its current value.
    dp_set_ip6opt(dp, DP_IP6OPT_PD_SHARED, len == 64);
    addrinfo_cb(dp, dp->ipv6.gua, valid, preferred);
  }
  chain_connected(dp);
}

// Stores the prefix before queuing the callback, which takes it from the pipe. A wanflag of 1
// tells the owner that the pipe's own address lies in this prefix.
void prefix_end(datapipe* dp, const u8* prefix, u32 len, u32 wanflag, u32 valid, u32 preferred) {
  set_pd_prefix(dp, prefix, len);
  prefix_cb(dp, wanflag, valid, preferred, true);
}

// Makes a learned address the pipe's own and queues what the owner hears, in order: address, then
// any prefix and bound, then the chain's connect. Runs inside the caller's section.
void announce(dpmod* mod, u32 source, const u8* addr, u32 prefixlen, u32 valid, u32 preferred) {
  datapipe* dp = mod->dp;
  ip6ctl_state& s = st(dp);
  set_gua(dp, addr, nullptr);
  addrinfo_cb(dp, dp->ipv6.gua, valid, preferred);
  const u32 m = effective_mode(s);
  if (m == kModeLte) {
    // In LTE mode the advertised prefix doubles as the delegated one. Both sinks enter the section
    // again, so it must allow nested entry by its holder.
    dpmod_ip6_got_prefix(mod, source, addr, prefixlen, valid, preferred);
    dpmod_ip6_bound(mod, source);
  } else if (m == kModeAutomatic && s.static_prefix_set) {
    // In automatic mode a configured prefix stands in for a delegated one: unlimited lifetimes, no
    // excluded prefix, and bound at once since no module will report it.
    set_pd_prefix(dp, s.static_prefix, s.static_prefixlen);
    clear_exclude(dp);
    prefix_cb(dp, s.wan_use_firstprefix, 0xFFFFFFFFu, 0xFFFFFFFFu, false);
    bound_cb(dp);
  }
  chain_connected(dp);
}

}  // namespace

// Decides by source and effective mode whether an address becomes the pipe's own. addr_learned
// records which source supplied it and arbitrates between them.
void dpmod_ip6_got_addr(dpmod* mod, u32 source, const u8* addr, u32 prefixlen, u32 valid, u32 preferred) {
  datapipe* dp = mod->dp;
  if (source == kSrcExtern) dpmod_bugmsg(mod, "dpmod_ip6_got_addr() called from ip6ctl_module_extern.");
  if (source == kSrcLisp || !addr) return;
  Section g(dp);
  ip6ctl_state& s = st(dp);
  const u32 m = effective_mode(s);
  switch (source) {
    case kSrcRa:
      // Recorded in every mode, before the switch: the kModeDorvan branch of dpmod_ip6_got_prefix
      // looks at ra_gua_valid even though the address itself was never announced.
      memcpy(dp->ipv6.ra_gua, addr, 16);
      dp->ipv6.ra_gua_valid = 1;
      switch (m) {
        case kModeNative:
        case kModeAutomatic:
        case kModePelk:
        case kModeNativeHost:
        case kModeLte:
          if (s.addr_learned == IP6CTL_LEARNED_NONE) set_addr_learned(dp, IP6CTL_LEARNED_RA);
          // An address from DHCPv6 or another source keeps its place; the advertised one then
          // stays in ra_gua alone. A repeated advertisement passes, as addr_learned is already RA.
          if (s.addr_learned != IP6CTL_LEARNED_RA) return;
          set_actmode(dp, kModeNative);
          announce(mod, source, addr, prefixlen, valid, preferred);
          return;
        case kModeDorvan:
          if (s.addr_learned == IP6CTL_LEARNED_PD_EX) return;
          // This mode does not announce the advertised address but gives it the unnumbered
          // interface identifier. The neighbour discovery flag is set here if the prefix came
          // first, and in dpmod_ip6_got_prefix if the advertisement did.
          memcpy(dp->ipv6.ra_gua + 8, s.ifid_unnumbered + 8, 8);
          if (s.addr_learned == IP6CTL_LEARNED_IA_PD) dp->ipv6.use_global_ra_for_ndisc = 1;
          return;
        case kModeSixxs:
        case kMode13:
          announce(mod, source, addr, prefixlen, valid, preferred);
          return;
        default:
          // Modes above the known range announce; the known ones not listed above stay silent.
          if (m > kModeStaticWg) announce(mod, source, addr, prefixlen, valid, preferred);
          return;
      }
    case kSrcDhcpv6:
      // Set without a check, so a DHCPv6 address replaces one taken earlier from a router
      // advertisement.
      set_addr_learned(dp, IP6CTL_LEARNED_IA_NA);
      set_actmode(dp, kModeNative);
      announce(mod, source, addr, prefixlen, valid, preferred);
      return;
    case kSrc6to4:
      set_addr_learned(dp, IP6CTL_LEARNED_6TO4);
      set_actmode(dp, s.use_6rd ? kMode6rd : kModeTunnel);
      announce(mod, source, addr, prefixlen, valid, preferred);
      return;
    default:
      announce(mod, source, addr, prefixlen, valid, preferred);
      return;
  }
}

// Records a delegated prefix and, when no other source has supplied the pipe's address, derives
// that address from it. If addr_learned names another source, just the prefix is reported, with
// wanflag 0.
void dpmod_ip6_got_prefix(dpmod* mod, u32 source, const u8* prefix, u32 len, u32 valid, u32 preferred) {
  datapipe* dp = mod->dp;
  if (source == kSrcExtern) dpmod_bugmsg(mod, "dpmod_ip6_got_prefix() called from ip6ctl_module_extern.");
  if (!prefix) return;
  Section g(dp);
  ip6ctl_state& s = st(dp);
  u8 gua[16];
  switch (source) {
    case kSrcRa:
      if (s.ip6mode != kModeLte) {
        dpenv_errmsg("BUG: dpmod_ip6_got_prefix() called from addrconf");
        return;
      }
      prefix_end(dp, prefix, len, 0, valid, preferred);
      return;
    case kSrcDhcpv6:
      if (s.ip6mode == kModeDorvan) {
        if (s.addr_learned == IP6CTL_LEARNED_PD_EX) {
          prefix_end(dp, prefix, len, 0, valid, preferred);
          return;
        }
        set_addr_learned(dp, IP6CTL_LEARNED_IA_PD);
        join64(gua, prefix, s.ifid_unnumbered);
        dp->ipv6.use_global_ra_for_ndisc = dp->ipv6.ra_gua_valid ? 1 : 0;
        // The remote end is host 2 of the first /64: prefix 2001:db8:1:2::/64 gives
        // 2001:db8:1:2::2.
        u8 remote[16] = {};
        memcpy(remote, prefix, 8);
        remote[15] = 2;
        set_gua(dp, gua, remote);
      } else if (s.addr_learned == IP6CTL_LEARNED_NONE) {
        set_addr_learned(dp, IP6CTL_LEARNED_IA_PD);
        // Prefix 2001:db8:1::/56 with link-local fe80::211:22ff:fe33:4455 gives
        // 2001:db8:1:0:211:22ff:fe33:4455.
        join64(gua, prefix, dp->ipv6.linklocal);
        set_gua(dp, gua, nullptr);
      }
      if (s.addr_learned != IP6CTL_LEARNED_IA_PD) {
        prefix_end(dp, prefix, len, 0, valid, preferred);
        return;
      }
      // Reached by the first prefix and by later ones, which find IA_PD already set. Address and
      // chain are queued ahead of the prefix.
      announce_as_pd(dp, len, valid, preferred);
      prefix_end(dp, prefix, len, 1, valid, preferred);
      return;
    case kSrc6to4: {
      if (s.addr_learned == IP6CTL_LEARNED_NONE) set_addr_learned(dp, IP6CTL_LEARNED_6RD);
      if (s.addr_learned != IP6CTL_LEARNED_6RD) {
        prefix_end(dp, prefix, len, 0, valid, preferred);
        return;
      }
      u8 ifid[16];
      // Without a link-local address yet, the identifier comes from the MAC address.
      if (all_zero(dp->ipv6.linklocal))
        eui64_of(dp, ifid);
      else
        memcpy(ifid, dp->ipv6.linklocal, 16);
      join64(gua, prefix, ifid);
      set_gua(dp, gua, nullptr);
      announce_as_pd(dp, len, valid, preferred);
      // The flag is 1 when the prefix holds more than one /64: a /56 gives 1, a /64 gives 0.
      prefix_end(dp, prefix, len, bits_of(len) < 64, valid, preferred);
      return;
    }
    case kSrcLisp: {
      if (s.addr_learned == IP6CTL_LEARNED_NONE) set_addr_learned(dp, IP6CTL_LEARNED_LISP);
      if (s.addr_learned != IP6CTL_LEARNED_LISP) {
        prefix_end(dp, prefix, len, 0, valid, preferred);
        return;
      }
      const u32 wan = dp->ipv6.pd_prefixlen < 64;
      static const u8 one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      // The pipe takes host 1 of the prefix's first /64.
      join64(gua, prefix, one);
      set_gua(dp, gua, nullptr);
      announce_as_pd(dp, len, valid, preferred);
      prefix_end(dp, prefix, len, wan, valid, preferred);
      return;
    }
    default:
      prefix_end(dp, prefix, len, 0, valid, preferred);
      return;
  }
}

// Queues the MTU ahead of the first bound, so the owner knows it by then. mtu_notified is set only
// when a callback exists, so one registered later still gets the value.
void dpmod_ip6_bound(dpmod* mod, u32 source) {
  (void)source;
  datapipe* dp = mod->dp;
  Section g(dp);
  ip6ctl_state& s = st(dp);
  const bool pelk = s.ip6mode == kModePelk && !s.use_tunnel && !s.use_6rd;
  if (dp->ip6cb.mtu.func && !s.mtu_notified && !pelk) {
    s.mtu_notified = 1;
    mtu_cb(dp, dp->ipv6.mtu);
  }
  bound_cb(dp);
}

// Withdraws what the lost binding gave. An address from a router advertisement does not depend on
// it and stays, with its chain connected.
void dpmod_ip6_unbound(dpmod* mod, u32 source, u32 code, const char* text) {
  datapipe* dp = mod->dp;
  Section g(dp);
  switch (st(dp).addr_learned) {
    case IP6CTL_LEARNED_IA_NA:
    case IP6CTL_LEARNED_IA_PD:
    case IP6CTL_LEARNED_6TO4:
    case IP6CTL_LEARNED_6RD:
    case IP6CTL_LEARNED_LISP:
    case IP6CTL_LEARNED_PD_EX:
      // Zero lifetimes withdraw the address. This comes before the shared bit is cleared, so the
      // withdrawal carries the same bit as the announcement did.
      addrinfo_cb(dp, dp->ipv6.gua, 0, 0);
      dp_set_ip6opt(dp, DP_IP6OPT_PD_SHARED, false);
      chain_disconnected(dp);
      break;
    default:
      break;
  }
  set_pd_prefix(dp, nullptr, 0);
  dp->ipv6.exclude_prefixlen = 0;
  unbound_cb(dp, code, text);
  // Queues itself, because the section is held here, and so runs after the unbound callback.
  if (source == kSrcDhcpv6 && code) dpmod_ip6_got_no_aftr(mod, kSrcDhcpv6, 1);
}

// Forgets a DHCPv6 address so that the next source to report can claim addr_learned again. Other
// sources' addresses are left alone.
void dpmod_reset_conninfos_on_reconf(dpmod* mod) {
  datapipe* dp = mod->dp;
  Section g(dp);
  const u32 learned = st(dp).addr_learned;
  if (learned != IP6CTL_LEARNED_IA_NA && learned != IP6CTL_LEARNED_IA_PD) return;
  if (!all_zero(dp->ipv6.gua) && dp->ip6cb.addrinfo.func) addrinfo_cb(dp, dp->ipv6.gua, 0, 0);
  set_addr_learned(dp, IP6CTL_LEARNED_NONE);
}

// ---------------------------------------------------------------------------
// Servers.

namespace {
// ::ffff:a.b.c.d
bool v4_mapped(const u8* a) {
  static const u8 head[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a, head, 12) == 0;
}
}  // namespace

int dpmod_ip6_got_pcp_server(dpmod* mod, u32 count, const u8* servers) {
  datapipe* dp = mod->dp;
  Section g(dp);
  ip6ctl_state& s = st(dp);
  s.pcp_server4_dhcpv6 = be32{};
  memset(s.pcp_server6, 0, 16);
  bool have4 = false, have6 = false;
  for (u32 i = 0; servers && i < count; ++i) {
    const u8* a = servers + 16 * i;
    if (v4_mapped(a)) {
      if (!have4) memcpy(&s.pcp_server4_dhcpv6, a + 12, 4);
      have4 = true;
    } else if (!have6) {
      memcpy(s.pcp_server6, a, 16);
      have6 = true;
    }
  }
  // While IPv4 is down the new server is merely stored.
  if (dp->ipv4chain.connstatus == DP_CONN_CONNECTED) choose_pcp44(dp);
  pcp66_server(dp);
  return 0;
}

void dpmod_ip4_got_pcp_server(dpmod* mod, u32 count, const be32* servers) {
  datapipe* dp = mod->dp;
  Section g(dp);
  st(dp).pcp_server4_dhcpv4 = count && servers ? servers[0] : be32{};
}

int dpmod_ip6_got_pref64(dpmod* mod, const u8* prefix, u32 len, u32 lifetime, u32 source) {
  datapipe* dp = mod->dp;
  Section g(dp);
  // The length is checked before it is narrowed to u8; otherwise 352 would pass as 96.
  if (!prefix || len > 128 || s46_464xlat_config_got_pref64(dp, prefix, u8(len), lifetime, source) != 0) {
    dpmod_errmsg(mod, "add or update pref64 failed");
    return -1;
  }
  return 0;
}

namespace {
// Holds the 6rd parameters by value, because the queued call runs after the caller's prefix
// pointer may have gone.
struct SixRd {
  be32 relay;
  u8 prefix[16];
  u8 prefixlen, masklen;
};
}  // namespace

void dpmod_ipv4_got_6rd_params(dpmod* mod, be32 border_relay, const u8* prefix, u8 prefixlen, u8 masklen) {
  datapipe* dp = mod->dp;
  Section g(dp);
  ip6ctl_state& s = st(dp);
  if (s.use_tunnel) return;
  // Automatic mode takes 6rd only without a configured prefix; use_6rd already set lets renewed
  // parameters through.
  const bool take = s.use_6rd || s.ip6mode == kMode6rd || s.ip6mode == kModeCableAutomatic ||
                    (s.ip6mode == kModeAutomatic && !s.static_prefix_set);
  if (!take) return;
  // Atomic because effective_now loads the flag without the section.
  __atomic_store_n(&s.use_6rd, 1u, __ATOMIC_RELAXED);
  set_actmode(dp, kMode6rd);
  dp_v6_set_drop_rx_flag(dp, u32(dp_ip6_mode_is_tunnel(dp)));
  SixRd a{border_relay, {}, prefixlen, masklen};
  if (prefix) memcpy(a.prefix, prefix, 16);
  // Deferred since 6to4 is another module, which must not be called under the section.
  later<SixRd>(dp, [](datapipe* d, const SixRd& x) {
    dp_ip6_6to4_use_6rd(d, x.relay, x.prefix, x.prefixlen, x.masklen);
  }, a);
}
