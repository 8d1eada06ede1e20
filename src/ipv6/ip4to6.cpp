// The IPv4-over-IPv6 modules: "ip4to6" takes the pipe's IPv4 packets to the
// WAN onto the softwire, "ip6_4to6" takes the softwire's IPv6 packets back
// to IPv4. Both share one state; the control configures and connects it.
// Encapsulation is ip4to6_encap.cpp's, translation (MAP-T, 464XLAT)
// ip4to6_xlat.cpp's.
#include "ipv6/ip4to6.h"

#include <cstring>

#include "datapipe/dphelper.h"
#include "datapipe/ipcheck.h"
#include "datapipe/ipfrag.h"
#include "ipv6/ipv6_ops.h"
#include "ipv6/s46_rules.h"
#include "nat/pcp44.h"
#include "platform/rcu.h"

namespace {

// The reason handed to dpmod_snd_packet_drop while a tunnel type is set but activated is still 0.
constexpr u32 kDropNotActive = 13;
// A new state starts with these until set_mtu_mss runs. They equal what that function gives
// outside MAP-T for an IPv6 MTU of 1280: 1280 - 40 = 1240 and 1280 - 80 = 1200.
constexpr u16 kFreshMss = 1200, kFreshMtu = 1240;

int ip4to6_attach(dpmod* mod);
void ip4to6_detach(dpmod* mod);
void ip4to6_snd_packet(dpmod* mod, sk_buff* skb);
void ip4to6_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
int ip4to6_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag);
void ip6_4to6_rcv_packet(dpmod* mod, sk_buff* skb);
void ip6_4to6_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
int ip6_4to6_rcv_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag);

// Only the send hooks are set here and only the receive hooks in ip6_4to6_module, so each
// direction belongs to one instance. Attach and detach are shared and tell the two apart by
// chainkind or by the module pointer.
dp_module_struct ip4to6_module = {
    .name = "ip4to6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = ip4to6_attach,
    .detach = ip4to6_detach,
    .flush = nullptr,
    .snd_packet = ip4to6_snd_packet,
    .snd_frag = ip4to6_snd_frag,
    .snd_fragquery = ip4to6_snd_fragquery,
    .rcv_packet = nullptr,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

dp_module_struct ip6_4to6_module = {
    .name = "ip6_4to6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
    .attach = ip4to6_attach,
    .detach = ip4to6_detach,
    .flush = nullptr,
    .snd_packet = nullptr,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = ip6_4to6_rcv_packet,
    .rcv_frag = ip6_4to6_rcv_frag,
    .rcv_fragquery = ip6_4to6_rcv_fragquery,
    .next = nullptr,
};

// Packet paths read the state's words while the control changes them. Relaxed access keeps a
// single word whole but gives no order between words, so a reader must not infer one field's value
// from another's.
template <typename T>
T rd(const T& w) {
  return __atomic_load_n(&w, __ATOMIC_RELAXED);
}
template <typename T>
void wr(T& w, T v) {
  __atomic_store_n(&w, v, __ATOMIC_RELAXED);
}

// The pointer is null before the first attach and again once the last instance has detached, so
// callers test the result before using it.
ip4to6_state* state_of(datapipe* dp) { return READ_ONCE(dp->s46.ip4to6); }

// The state with its IPv4 instance, or null after the operation's line.
ip4to6_state* configurable(datapipe* dp, const char* fmt, const char* op) {
  // The format must fit the call: two %s when op is given (operation, then pipe name), one %s when
  // op is null. A state that only has the IPv6 instance counts as not attached, because the
  // configuration calls go on to use mod4.
  ip4to6_state* st = state_of(dp);
  if (st && st->mod4) return st;
  if (op)
    dpenv_errmsg(fmt, op, dp->name);
  else
    dpenv_errmsg(fmt, dp->name);
  return nullptr;
}

bool chain_connected(const dpmodchain& c) { return c.connstatus == DP_CONN_CONNECTED; }
bool ipv6_connected(ip4to6_state* st) { return st->mod6 && dpmod_isconnected(st->mod6); }

// Derives both limits from the pipe's IPv6 MTU. For an MTU of 1500, MAP-T gets MTU 1472 and MSS
// 1412, the other types 1460 and 1420. It depends on tunnel_type, so the type has to be set first.
void set_mtu_mss(datapipe* dp, ip4to6_state* st) {
  const u32 m = dp->ipv6.mtu;
  // Translation needs room for a fragment header beside the 20 bytes the
  // IPv6 header adds; encapsulation adds the whole 40.
  const bool xlat = rd(st->tunnel_type) == IP4TO6_MAP_T;
  const u32 mtu_less = xlat ? 28 : 40, mss_less = xlat ? 88 : 80;
  // The comparison keeps the unsigned subtraction from wrapping. An IPv6 MTU of 30 with 40 to take
  // off gives 0, where the bare difference would end up as 65526 in the u16.
  wr(st->mtu, u16(m > mtu_less ? m - mtu_less : 0));
  wr(st->mss, u16(m > mss_less ? m - mss_less : 0));
}

// Gives the IPv4 side its address, gateway and, if asked for, its PCP server. Callers run it
// before connect_ipv4, so that the chain has its addresses by the time it is reported connected.
void dslite_configure_ipv4(datapipe* dp, ip4to6_state* st) {
  dp_set_ipmasq_stateful_inspection(dp);
  dp_set_ipaddr(dp, st->local_ip, st->local_ip);
  dp_set_gateway(dp, st->gateway);
  if (st->gw_as_pcpserver) dp_pcp44_set_pcpserver(dp, st->gateway);
}

void connect_ipv4(datapipe* dp) { dpmodchain_connected(&dp->ipv4chain); }

// The type says how the tunnel was configured and steers the lifecycle; the kind says how packets
// are handled and steers the data path. The two static AFTR types, DS_LITE and DS_LITE_ONLY all
// share the kind DS_LITE.
void set_type(ip4to6_state* st, u32 type, u32 kind) {
  wr(st->tunnel_type, type);
  wr(st->kind, kind);
}

// Shared by the four DS-Lite types. A null aftr clears the configured address. A null name leaves
// aftr_name as it is, while an empty string clears it.
void use_dslite_common(datapipe* dp, ip4to6_state* st, u32 type, const u8* aftr, const char* name) {
  set_type(st, type, IP4TO6_KIND_DS_LITE);
  st->local_ip = cpu_to_be32(0xC0000002u);  // 192.0.0.2
  st->gateway = cpu_to_be32(0xC0000001u);   // 192.0.0.1
  if (aftr)
    memcpy(st->aftr, aftr, 16);
  else
    memset(st->aftr, 0, 16);
  if (name) snprintf(st->aftr_name, sizeof st->aftr_name, "%s", name);
  dp_v4_set_drop_rx_flag(dp, 1);
  // With IPv6 already up no ready event need follow, so the connect is made here. Otherwise
  // ip6_ready_to_send does it later for the static types, while DS_LITE and DS_LITE_ONLY wait for
  // a call to dpmod_ip4to6_connect.
  if (ipv6_connected(st)) dpmod_ip4to6_connect(st->mod4);
}

bool any_fmr(const s46_mapping_rule* r) {
  for (; r; r = r->next)
    if (r->fmr) return true;
  return false;
}

// Looks at the address bytes and not at the return value, which show_addr_lines prints as the
// validity. The question here is whether an address is configured at all.
bool softwire_addr_set(datapipe* dp) {
  u8 a[16];
  dp_softwire_ipv6_addr(dp, a);
  for (u8 b : a)
    if (b) return true;
  return false;
}

// Checks everything the type needs before it changes the state, so a call that returns -1 leaves
// the former type, kind and flags in force.
int use_softwire(datapipe* dp, const char* op, u32 type, u32 kind) {
  ip4to6_state* st = configurable(dp, "%s: %s: module not attached", op);
  if (!st) return -1;
  s46_mapping_rule* rules = nullptr;
  u8* mesh = nullptr;
  switch (type) {
    case IP4TO6_MAP_T:
      if (!dp->s46.map_t) {
        dpenv_errmsg("%s: %s: no map-t rules configured", op, dp->name);
        return -1;
      }
      rules = dp->s46.map_t->rules;
      mesh = &dp->s46.map_t->meshmode;
      break;
    case IP4TO6_MAP_E:
      if (!dp->s46.map_e) {
        dpenv_errmsg("%s: %s: no map-e rules configured", op, dp->name);
        return -1;
      }
      rules = dp->s46.map_e->rules;
      mesh = &dp->s46.map_e->meshmode;
      break;
    case IP4TO6_LW4O6:
      if (!dp->s46.lw4o6) {
        dpenv_errmsg("%s: %s: no lw4over6 configuration", op, dp->name);
        return -1;
      }
      break;
    // Reached for 464XLAT, the remaining type passed in by the callers below. It needs at least
    // one entry in the pref64 list.
    default:
      if (!dp->s46.xlat.pref64) {
        dpenv_errmsg("%s: %s: no pref64", op, dp->name);
        return -1;
      }
      break;
  }
  if (!softwire_addr_set(dp)) {
    dpenv_errmsg("%s: %s: s46 wan ip6 address not configured", op, dp->name);
    return -1;
  }
  set_type(st, type, kind);
  // dslite_configure_ipv4, which reads this flag, is not run for these types. A later return to
  // DS-Lite therefore has to ask for the gateway as PCP server again.
  st->gw_as_pcpserver = 0;
  // One rule with fmr set is enough to turn mesh mode on. Without such a rule the configured value
  // stays as it is.
  if (mesh && any_fmr(rules)) wr(*mesh, u8(1));
  dp_v4_set_drop_rx_flag(dp, 1);
  if (ipv6_connected(st)) dpmod_ip4to6_connect(st->mod4);
  return 0;
}

// ---------------------------------------------------------------------------
// Events of the IPv6 side (registered by the IPv4 instance).

void ip6_mtu_changed(dpmod* mod) {
  if (ip4to6_state* st = state_of(mod->dp)) set_mtu_mss(mod->dp, st);
}

// Finishes what had to wait for IPv6. A type that is not yet activated goes through
// dpmod_ip4to6_connect, which sets the flag and connects IPv4 if it can; an activated one only
// needs its addresses set and the chain connected.
void ip6_ready_to_send(dpmod* mod) {
  datapipe* dp = mod->dp;
  ip4to6_state* st = state_of(dp);
  if (!st) return;
  const u32 type = rd(st->tunnel_type);
  const bool act = rd(st->activated);
  u8 aftr[16];
  const bool known = dp_softwire_read_aftr(dp, aftr);
  switch (type) {
    case IP4TO6_OFF:
      break;
    case IP4TO6_STATIC_AFTRADDR:
      if (!act) {
        dpmod_ip4to6_connect(mod);
      } else {
        dslite_configure_ipv4(dp, st);
        dpmod_ip4_using_aftr(mod, st->aftr);
        connect_ipv4(dp);
      }
      break;
    // This event does not activate these two types. It connects IPv4 only if dpmod_ip4to6_connect
    // was called before and the AFTR is known; otherwise dpmod_4to6_set_learned_aftr completes the
    // work when an address comes in.
    case IP4TO6_DS_LITE:
    case IP4TO6_DS_LITE_ONLY:
      if (act && known) {
        dslite_configure_ipv4(dp, st);
        connect_ipv4(dp);
      }
      break;
    case IP4TO6_STATIC_AFTRFQDN:
      if (!act) {
        dpmod_ip4to6_connect(mod);
      } else if (known) {
        dslite_configure_ipv4(dp, st);
        connect_ipv4(dp);
      } else {
        // Activated but without an address: the configured name is passed on, and IPv4 stays
        // unconnected for now.
        dpmod_ip6_got_aftr_fqdn(mod, 4, st->aftr_name);
      }
      break;
    default:
      if (!act)
        dpmod_ip4to6_connect(mod);
      else
        connect_ipv4(dp);
      break;
  }
  set_mtu_mss(dp, st);
}

// Takes IPv4 down along with IPv6. The tunnel type is kept, so the next ready event can bring the
// static and softwire types up again.
void ip6_disconnected(dpmod* mod) {
  datapipe* dp = mod->dp;
  ip4to6_state* st = state_of(dp);
  if (!st || !rd(st->activated)) return;
  dpmodchain_disconnected(&dp->ipv4chain);
  const u32 type = rd(st->tunnel_type);
  // These types obtained their AFTR address at run time, so it is replaced by zeros and has to be
  // learned again. A statically configured address is kept.
  if (type == IP4TO6_STATIC_AFTRFQDN || type == IP4TO6_DS_LITE || type == IP4TO6_DS_LITE_ONLY) {
    static const u8 none[16] = {};
    dpmod_ip4_using_aftr(mod, none);
  }
  wr(st->activated, 0u);
}

// ---------------------------------------------------------------------------
// The /proc view.

void show_addr_lines(datapipe* dp, cprocfs_print_fn print, void* pctx) {
  u8 a[16];
  const int valid = dp_softwire_ipv6_addr(dp, a);
  print(pctx, "WAN IPv6 Addr  : %s %s\n", ip6addr2str(a), valid ? " (valid)" : " (not valid)");
}

void show_rules(const s46_mapping_rule* rules, const s46_mapping_rule* bmr, bool map_t, cprocfs_print_fn print,
                void* pctx) {
  for (const s46_mapping_rule* r = rules; r; r = r->next) {
    // The star marks the rule that the configuration's bmr points to, and the FMR or BMR label
    // comes from the rule's own fmr flag. A rule that is both is shown as "FMR*".
    const char mark = r == bmr ? '*' : ' ';
    if (map_t)
      print(pctx, r->fmr ? "FMR%c           : " : "BMR%c           : ", mark);
    else
      print(pctx, r->fmr ? "FMR%c        : " : "BMR%c        : ", mark);
    s46_mapping_rule_show_brief(r, print, pctx);
  }
}

void ip4to6_show_info(void* arg, cprocfs_print_fn print, void* pctx) {
  dpmod* mod = static_cast<dpmod*>(arg);
  datapipe* dp = mod->dp;
  ip4to6_state* st = state_of(dp);
  if (!st) return;
  print(pctx, "Type           : %s\n", ip4_tunnel_type2str(rd(st->tunnel_type)));
  print(pctx, "IPv4 Mode      : %s\n", ip4ctl_mode2str(dp->ipv6.ip4mode));
  print(pctx, "IPv4 Actmode   : %s\n", ip4ctl_mode2str(dp->ipv6.ip4actmode));
  const bool act = rd(st->activated);
  print(pctx, "Activated      : %s\n", act ? "yes" : "no");
  // The values below describe a running tunnel, so the view ends here for one that is configured
  // but not activated.
  if (!act) return;
  print(pctx, "IPv6-MTU       : %hu\n", dp->ipv6.mtu);
  print(pctx, "MTU            : %hu\n", rd(st->mtu));
  print(pctx, "MSS            : %hu\n", rd(st->mss));
  const u32 kind = rd(st->kind);
  print(pctx, "4to6 Type      : %s\n", ip4to6_kind2str(kind));
  const dp_softwire_state& s = dp->s46;
  switch (kind) {
    case IP4TO6_KIND_DS_LITE: {
      print(pctx, "AftrFQDN       : %s\n", st->aftr_name);
      print(pctx, "Aftr configured: %s\n", ip6addr2str(st->aftr));
      // The address in use is read from the softwire and can differ from the configured one above,
      // which is all zeros unless the AFTR was given as an address.
      u8 used[16];
      dp_softwire_read_aftr(dp, used);
      print(pctx, "Aftr used      : %s\n", ip6addr2str(used));
      print(pctx, "LocalIP        : %s\n", ipaddr2str(st->local_ip));
      print(pctx, "Gateway        : %s\n", ipaddr2str(st->gateway));
      print(pctx, "GW_AS_PCPSRV   : %s\n", st->gw_as_pcpserver ? "yes" : "no");
      break;
    }
    case IP4TO6_KIND_LW4O6:
      show_addr_lines(dp, print, pctx);
      print(pctx, "PD Prefix      : %s/%d\n", ip6addr2str(dp->ipv6.pd_prefix), int(dp->ipv6.pd_prefixlen));
      if (const s46_lw4o6_config* c = s.lw4o6) {
        print(pctx, "V4V6BIND       : %s ", ipaddr2str(c->ipv4_addr));
        print(pctx, "%s/%u\n", ip6addr2str(c->ipv6_prefix), unsigned(c->ipv6_prefix_len));
        print(pctx, "PORTPARAMS     : offset_bits %u psid_bits %u psid %u\n", unsigned(c->psid_offset),
              unsigned(c->psid_len), unsigned(c->psid));
        for (u32 i = 0; i < c->nbrs; i++) print(pctx, "BR (lwAFTR)    : %s\n", ip6addr2str(c->brs[i]));
      }
      break;
    case IP4TO6_KIND_MAP_E:
      show_addr_lines(dp, print, pctx);
      print(pctx, "PD Prefix      : %s/%d\n", ip6addr2str(dp->ipv6.pd_prefix), int(dp->ipv6.pd_prefixlen));
      if (const s46_map_e_rules* e = s.map_e) {
        print(pctx, "Meshmode       : %s\n", e->meshmode ? "yes" : "no");
        show_rules(e->rules, e->bmr, false, print, pctx);
        for (u32 i = 0; i < e->nbrs; i++) print(pctx, "BR             : %s\n", ip6addr2str(e->brs[i]));
      }
      break;
    case IP4TO6_KIND_MAP_T:
      show_addr_lines(dp, print, pctx);
      print(pctx, "PD Prefix      : %s/%d\n", ip6addr2str(dp->ipv6.pd_prefix), int(dp->ipv6.pd_prefixlen));
      if (const s46_map_t_rules* t = s.map_t) {
        print(pctx, "Meshmode       : %s\n", t->meshmode ? "yes" : "no");
        show_rules(t->rules, t->bmr, true, print, pctx);
        print(pctx, "DMR            : %s/%u\n", ip6addr2str(t->dmr_prefix), unsigned(t->dmr_prefix_len));
      }
      break;
    case IP4TO6_KIND_464XLAT:
      show_addr_lines(dp, print, pctx);
      print(pctx, "Local IPv4 Addr  : %s\n", ipaddr2str(s.xlat.clat_ipv4));
      print(pctx, "Local IPv6 Addr  : %s\n", ip6addr2str(s.xlat.clat_ipv6));
      for (s46_pref64* p = s.xlat.pref64; p; p = p->next) {
        print(pctx, "464XLAT Prefix   : %s/%d lifetime %lu (%s) ", ip6addr2str(p->prefix), int(p->length),
              static_cast<unsigned long>(p->lifetime), s46_pref64_source2str(p->source));
        ctimer_show_timer_brief(&p->timer, print, pctx);
      }
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Attach and detach.

int ip4to6_attach(dpmod* mod) {
  datapipe* dp = mod->dp;
  ip4to6_state* st = dp->s46.ip4to6;
  if (!st) {
    st = static_cast<ip4to6_state*>(dpenv_malloc0(sizeof(ip4to6_state)));
    if (!st) {
      dpmod_errmsg(mod, "%s: no memory for state", mod->desc->name);
      return -1;
    }
    st->mss = kFreshMss;
    st->mtu = kFreshMtu;
    // Published only after mss and mtu are filled in, since packet paths and events find the state
    // through this pointer.
    WRITE_ONCE(dp->s46.ip4to6, st);
  }
  mod->ctx = st;
  int rc = 0;
  if (mod->chainkind == DP_CHAIN_IPV4) {
    st->mod4 = mod;
    rc = dpmod_register_notifier(mod, DP_IPV6_MTU_CHANGED, ip6_mtu_changed);
    if (rc == 0) rc = dpmod_register_notifier(mod, DP_IPV6_READY_TO_SEND, ip6_ready_to_send);
    if (rc == 0) rc = dpmod_register_notifier(mod, DP_IPV6_DISCONNECTED, ip6_disconnected);
  } else {
    st->mod6 = mod;
  }
  if (rc == 0) rc = dpmod_register_procfs(mod, "info", ip4to6_show_info);
  return rc;
}

// The state lives until both instances are gone; the first to leave only clears its own pointer.
void ip4to6_detach(dpmod* mod) {
  datapipe* dp = mod->dp;
  ip4to6_state* st = dp->s46.ip4to6;
  mod->ctx = nullptr;
  if (!st) return;
  if (st->mod4 == mod) st->mod4 = nullptr;
  if (st->mod6 == mod) st->mod6 = nullptr;
  if (st->mod4 || st->mod6) return;
  // The order matters: clear the pointer so that no new reader finds the state, wait for the
  // readers already under way, then free. Freeing earlier would leave a running packet path with
  // released memory.
  WRITE_ONCE(dp->s46.ip4to6, static_cast<ip4to6_state*>(nullptr));
  // Packet paths of the pipe may still hold the state.
  synchronize_net();
  dpenv_free(st);
}

// ---------------------------------------------------------------------------
// Send path (IPv4 instance).

void ip4to6_snd_packet(dpmod* mod, sk_buff* skb) {
  ip4to6_state* st = state_of(mod->dp);
  if (!st || rd(st->tunnel_type) == IP4TO6_OFF) return dpmod_snd_packet(mod, skb);
  if (!rd(st->activated)) return dpmod_snd_packet_drop(mod, skb, kDropNotActive);
  skb = dpmod_patchmss(mod, skb, rd(st->mss), 0);
  // A null result means there is no packet left to send on.
  if (!skb) return;
  const u32 kind = rd(st->kind);
  if (kind != IP4TO6_KIND_MAP_T && kind != IP4TO6_KIND_464XLAT) return ip4to6_snd_packet_encap(mod, skb);
  ip4to6_snd_packet_xlat(mod, skb);
}

// With a tunnel type set, a fragment takes the same way as a whole packet and its frag record is
// not used. Only with the type off does it stay a fragment for the next module.
void ip4to6_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  ip4to6_state* st = state_of(mod->dp);
  if (st && rd(st->tunnel_type) != IP4TO6_OFF) return ip4to6_snd_packet(mod, skb);
  dpmod_snd_frag(mod, skb, frag);
}

// The next module's answer 0 counts as no opinion and is replaced by the given default.
int next_or(int answer, int none) { return answer ? answer : none; }

// Decides how an IPv4 fragment is treated before it is sent. The first fragment is judged here by
// kind and protocol; for later ones the next module is asked.
int ip4to6_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  ip4to6_state* st = state_of(mod->dp);
  if (!st || rd(st->tunnel_type) == IP4TO6_OFF) return next_or(dpmod_snd_fragquery(mod, skb, frag), IPFRAG_PASS);
  const unsigned enc = mod->encaplen;
  if (skb->len < enc + 20) return IPFRAG_DROP;
  const u8* iph = skb->data + enc;
  const size_t ihl = size_t(iph[0] & 0x0f) * 4;
  // The low 13 bits hold the offset in units of 8 bytes. 0x2000 has only the more-fragments bit
  // set and is a first fragment; 0x20b9 has offset 185, that is byte 1480, and is a later one.
  const bool first = (get_be16(iph + 6) & 0x1fff) == 0;
  if (first) {
    if (rd(st->kind) != IP4TO6_KIND_MAP_T) return IPFRAG_PASS;
    // Protocol 1 is ICMP. Under MAP-T its first fragment waits until the others are there.
    if (iph[9] == 1) return IPFRAG_WAIT_COMPLETE;
    // A UDP datagram without checksum gets one computed over all of it.
    if (iph[9] == 17 && ihl >= 20 && skb->len >= enc + ihl + 8 && get_be16(iph + ihl + 6) == 0)
      return IPFRAG_REASM;
    return IPFRAG_PASS;
  }
  const int a = dpmod_snd_fragquery(mod, skb, frag);
  // A later fragment carries no transport header, so neither no answer nor a pass lets it through
  // at once; it waits. Other answers of the next module stand.
  return a == 0 || a == IPFRAG_PASS ? IPFRAG_WAIT : a;
}

// ---------------------------------------------------------------------------
// Receive path (IPv6 instance).

bool same16(const u8* a, const u8* b) { return memcmp(a, b, 16) == 0; }

// What the softwire would take of an IPv6 packet: 1 decapsulate or
// translate, 0 pass on.
// `*off`: where an encapsulated packet's inner header starts.
bool rcv_for_softwire(datapipe* dp, u32 kind, const u8* ip6, size_t avail, int* off) {
  // The destination address starts at byte 24 of the IPv6 header. DS-Lite compares it with the
  // pipe's global address, the other kinds with the softwire address, which must also be valid.
  const u8* dst = ip6 + 24;
  u8 sw[16];
  switch (kind) {
    case IP4TO6_KIND_DS_LITE:
      return (*off = ip4to6_encap_inner_offset(ip6, avail)) >= 0 && same16(dst, dp->ipv6.gua);
    case IP4TO6_KIND_MAP_E:
    case IP4TO6_KIND_LW4O6:
      return (*off = ip4to6_encap_inner_offset(ip6, avail)) >= 0 && dp_softwire_ipv6_addr(dp, sw) &&
             same16(dst, sw);
    default:
      return dp_softwire_ipv6_addr(dp, sw) && same16(dst, sw);
  }
}

// Takes a packet off the IPv6 path only if the tunnel is activated and the packet holds a full
// 40-byte IPv6 header addressed to the softwire. Everything else goes on to the next module, as a
// fragment if it came as one.
void ip6_4to6_rcv(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  datapipe* dp = mod->dp;
  ip4to6_state* st = state_of(dp);
  const unsigned enc = mod->encaplen;
  int off = -1;
  const u32 kind = st ? rd(st->kind) : 0;
  if (st && rd(st->activated) && skb->len >= enc + 40 && rcv_for_softwire(dp, kind, skb->data + enc, skb->len - enc, &off)) {
    // For the encapsulating kinds a match implies off >= 0, so the cast keeps the value. For
    // translation off remains -1 and is not passed on.
    if (kind != IP4TO6_KIND_MAP_T && kind != IP4TO6_KIND_464XLAT) return ip6_4to6_rcv_encap_at(mod, skb, frag, kind, u32(off));
    return ip6_4to6_rcv_packet_xlat(mod, skb);
  }
  if (frag) return dpmod_rcv_frag(mod, skb, frag);
  dpmod_rcv_packet(mod, skb);
}

void ip6_4to6_rcv_packet(dpmod* mod, sk_buff* skb) { ip6_4to6_rcv(mod, skb, nullptr); }
void ip6_4to6_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) { ip6_4to6_rcv(mod, skb, frag); }

// Answers for fragments addressed to the softwire, after looking at who sent them. The
// encapsulating kinds ask for reassembly, as the inner IPv4 packet is split across the fragments.
int ip6_4to6_rcv_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  datapipe* dp = mod->dp;
  ip4to6_state* st = state_of(dp);
  const unsigned enc = mod->encaplen;
  const auto next = [&] { return next_or(dpmod_rcv_fragquery(mod, skb, frag), IPFRAG_PASS); };
  if (!st || !rd(st->activated) || skb->len < enc + 40) return next();
  const u8* ip6 = skb->data + enc;
  const u8* src = ip6 + 8;
  const u8* dst = ip6 + 24;
  const u32 kind = rd(st->kind);
  if (kind == IP4TO6_KIND_DS_LITE) {
    u8 aftr[16];
    // DS-Lite traffic arrives at the pipe's ordinary global address, so a fragment from another
    // sender may be meant for someone else and is left to the next module.
    if (dp_softwire_read_aftr(dp, aftr) && same16(src, aftr) && same16(dst, dp->ipv6.gua)) return IPFRAG_REASM;
    return next();
  }
  u8 sw[16];
  // Past this check the destination is the softwire's own address. A sender that the rules don't
  // know is therefore dropped below and not passed on.
  if (!dp_softwire_ipv6_addr(dp, sw) || !same16(dst, sw)) return next();
  s46_addrinfo ai;
  switch (kind) {
    case IP4TO6_KIND_MAP_E: {
      // The rules pointer is read once, so the null test and the lookup use the same rule set.
      // Only the verdict counts here; what is written to ai is not used.
      const s46_map_e_rules* e = READ_ONCE(dp->s46.map_e);
      return e && s46_map_e_determine_remote_addrinfo(e, src, &ai) ? IPFRAG_REASM : IPFRAG_DROP;
    }
    case IP4TO6_KIND_LW4O6: {
      const s46_lw4o6_config* c = READ_ONCE(dp->s46.lw4o6);
      return c && s46_lw4o6_remote_is_borderrelay(c, src) ? IPFRAG_REASM : IPFRAG_DROP;
    }
    default: {
      bool peer;
      if (kind == IP4TO6_KIND_MAP_T) {
        const s46_map_t_rules* t = READ_ONCE(dp->s46.map_t);
        peer = t && s46_map_t_determine_remote_addrinfo(t, src, &ai);
      } else {
        peer = s46_464xlat_determine_remote_addrinfo(&dp->s46.xlat, src, &ai);
      }
      if (!peer) return IPFRAG_DROP;
      u8 nh = 0;
      const int off = ip6_skip_exthdr_from_ipv6hdr(ip6, skb->len - enc, &nh);
      // Next header 58 is ICMPv6, which waits for all its fragments, the counterpart of the ICMP
      // case in ip4to6_snd_fragquery. If the header chain can't be followed, off is negative and
      // the fragment passes.
      return off >= 0 && nh == 58 ? IPFRAG_WAIT_COMPLETE : IPFRAG_PASS;
    }
  }
}

}  // namespace

dp_module_struct* ip4to6_module_desc = &ip4to6_module;
dp_module_struct* ip6_4to6_module_desc = &ip6_4to6_module;

// The kind is the index, so the order of the names must follow the IP4TO6_KIND constants. The
// bound 5 has to grow with the table.
const char* ip4to6_kind2str(u32 kind) {
  static const char* const t[] = {"ds-lite", "map-t", "map-e", "lw4o6", "464xlat"};
  return kind < 5 ? t[kind] : "unknown ip4to6 type";
}

// ---------------------------------------------------------------------------
// Configuration.

int dp_4to6_use_static(datapipe* dp, const u8* aftr) {
  ip4to6_state* st = configurable(dp, "dp_4to6_use_static: %s: module not attached", nullptr);
  if (!st || !aftr) return -1;
  st->aftr_name[0] = 0;
  use_dslite_common(dp, st, IP4TO6_STATIC_AFTRADDR, aftr, nullptr);
  return 0;
}

int dp_4to6_use_staticfqdn(datapipe* dp, const char* aftr_name) {
  ip4to6_state* st = configurable(dp, "%s: %s: module not attached", "dp_4to6_use_staticfqdn");
  if (!st) return -1;
  use_dslite_common(dp, st, IP4TO6_STATIC_AFTRFQDN, nullptr, aftr_name ? aftr_name : "");
  return 0;
}

int dp_4to6_use_ds_lite(datapipe* dp) {
  ip4to6_state* st = configurable(dp, "dp_4to6_use_ds_lite: %s: module not attached", nullptr);
  if (!st) return -1;
  use_dslite_common(dp, st, IP4TO6_DS_LITE, nullptr, nullptr);
  return 0;
}

// With on at 0 nothing is changed; the call then only reports whether the module is attached.
int dp_4to6_use_ds_lite_only(datapipe* dp, u32 on) {
  ip4to6_state* st = configurable(dp, "dp_4to6_use_ds_lite_only: %s: module not attached", nullptr);
  if (!st) return -1;
  if (on) use_dslite_common(dp, st, IP4TO6_DS_LITE_ONLY, nullptr, nullptr);
  return 0;
}

int dp_4to6_use_map_t(datapipe* dp) { return use_softwire(dp, __func__, IP4TO6_MAP_T, IP4TO6_KIND_MAP_T); }
int dp_4to6_use_map_e(datapipe* dp) { return use_softwire(dp, __func__, IP4TO6_MAP_E, IP4TO6_KIND_MAP_E); }
int dp_4to6_use_lw4o6(datapipe* dp) { return use_softwire(dp, __func__, IP4TO6_LW4O6, IP4TO6_KIND_LW4O6); }
int dp_4to6_use_464xlat(datapipe* dp) { return use_softwire(dp, __func__, IP4TO6_464XLAT, IP4TO6_KIND_464XLAT); }

// Only stores the wish. It takes effect the next time dslite_configure_ipv4 runs, so it should be
// set before the tunnel connects.
int dp_4to6_use_gateway_as_pcpserver(datapipe* dp, u32 on) {
  ip4to6_state* st = configurable(dp, "dp_4to6_use_gateway_as_pcpserver: %s: module not attached", nullptr);
  if (!st) return -1;
  st->gw_as_pcpserver = on;
  return 0;
}

// Accepts an address only for the types that learn one; a statically configured AFTR is not
// overwritten. If the tunnel is already activated, this is the step that completes the IPv4
// connection.
void dpmod_4to6_set_learned_aftr(dpmod* mod, const u8* aftr) {
  datapipe* dp = mod->dp;
  ip4to6_state* st = configurable(dp, "dpmod_4to6_set_learned_aftr: %s: module not attached", nullptr);
  if (!st) return;
  const u32 type = rd(st->tunnel_type);
  if (type != IP4TO6_STATIC_AFTRFQDN && type != IP4TO6_DS_LITE && type != IP4TO6_DS_LITE_ONLY) return;
  dpmod_ip4_using_aftr(st->mod4, aftr);
  if (rd(st->activated)) {
    dslite_configure_ipv4(dp, st);
    connect_ipv4(dp);
  }
}

void dpmod_4to6_set_learned_aftrfqdn(dpmod* mod, const char* name) {
  datapipe* dp = mod->dp;
  ip4to6_state* st = configurable(dp, "dpmod_4to6_set_learned_aftrfqdn: %s: module not attached", nullptr);
  if (!st) return;
  const u32 type = rd(st->tunnel_type);
  // A configured name, as with STATIC_AFTRFQDN, takes precedence over a learned one and is kept.
  if (type != IP4TO6_DS_LITE && type != IP4TO6_DS_LITE_ONLY) return;
  snprintf(st->aftr_name, sizeof st->aftr_name, "%s", name ? name : "");
}

// ---------------------------------------------------------------------------
// Lifecycle.

void dpmod_ip4to6_connect(dpmod* mod) {
  datapipe* dp = mod->dp;
  ip4to6_state* st = state_of(dp);
  if (!st || !st->mod4 || !st->mod6) {
    dpenv_errmsg("4to6_connect: %s: module not attached", dp->name);
    return;
  }
  // Cleared first, so that packets are dropped while the tunnel is being set up again and a type
  // of off leaves it inactive.
  wr(st->activated, 0u);
  const u32 type = rd(st->tunnel_type);
  const bool v6 = dpmod_isconnected(st->mod6), v4 = chain_connected(dp->ipv4chain);
  u8 aftr[16];
  switch (type) {
    case IP4TO6_OFF:
      return;
    case IP4TO6_STATIC_AFTRADDR:
      // Set before connect_ipv4, because ip4to6_snd_packet would drop whatever the newly connected
      // chain sends while the flag is 0.
      wr(st->activated, 1u);
      dpmod_ip4_using_aftr(st->mod4, st->aftr);
      // An IPv4 chain that is already connected is not configured a second time.
      if (v6 && !v4) {
        dslite_configure_ipv4(dp, st);
        connect_ipv4(dp);
      }
      return;
    case IP4TO6_STATIC_AFTRFQDN:
    case IP4TO6_DS_LITE:
    case IP4TO6_DS_LITE_ONLY:
      wr(st->activated, 1u);
      if (v6 && dp_softwire_read_aftr(dp, aftr) && !v4) {
        dslite_configure_ipv4(dp, st);
        connect_ipv4(dp);
      }
      return;
    default:
      wr(st->activated, 1u);
      if (v6) {
        set_mtu_mss(dp, st);
        connect_ipv4(dp);
      }
      return;
  }
}

// Takes IPv4 down but keeps the type and its settings, so dpmod_ip4to6_connect can start it again.
// A second call finds the flag at 0 and does nothing.
void dpmod_ip4to6_disconnect(dpmod* mod) {
  datapipe* dp = mod->dp;
  ip4to6_state* st = state_of(dp);
  if (!st || !st->mod4 || !st->mod6) {
    dpenv_errmsg("4to6_disconnect: %s: module not attached", dp->name);
    return;
  }
  if (!rd(st->activated)) return;
  dpmodchain_disconnected(&dp->ipv4chain);
  wr(st->activated, 0u);
}

// Goes further than a disconnect. DS_LITE and the MAP-T to 464XLAT types are set to off, after
// which packets pass untouched. DS_LITE_ONLY and STATIC_AFTRFQDN keep their type but lose their
// activation, and a static AFTR address keeps both.
void dpmod_4to6_deactivate(dpmod* mod) {
  datapipe* dp = mod->dp;
  ip4to6_state* st = state_of(dp);
  if (!st || !st->mod4 || !st->mod6) {
    dpenv_errmsg("4to6_deactivate: %s: module not attached", dp->name);
    return;
  }
  const u32 type = rd(st->tunnel_type);
  // The range test relies on the constants from IP4TO6_MAP_T to IP4TO6_464XLAT being consecutive
  // and holding softwire types only.
  const bool softwire = type == IP4TO6_DS_LITE || (type >= IP4TO6_MAP_T && type <= IP4TO6_464XLAT);
  if (softwire) wr(st->tunnel_type, u32(IP4TO6_OFF));
  if (softwire || type == IP4TO6_DS_LITE_ONLY || type == IP4TO6_STATIC_AFTRFQDN) {
    wr(st->activated, 0u);
    dpmodchain_disconnected(&dp->ipv4chain);
  }
  // The gateway that dslite_configure_ipv4 named as PCP server goes away with the tunnel, so the
  // entry is reset to address 0.
  if ((softwire || type == IP4TO6_DS_LITE_ONLY) && st->gw_as_pcpserver) dp_pcp44_set_pcpserver(dp, be32(0));
  // Undoes the drop flag that choosing a tunnel type had set, so this runs for every type, off
  // included.
  dp_v4_set_drop_rx_flag(dp, 0);
  dp_v4_set_reject_tx_flag(dp, 0);
}

// Returns 0 when there is no state, and also when the IPv6 MTU was too small for the tunnel's
// overhead; callers can't tell the two apart.
u16 dpmod_4to6_get_mtu(dpmod* mod) {
  ip4to6_state* st = state_of(mod->dp);
  return st ? rd(st->mtu) : 0;
}

namespace {
// Compares the configured kind alone. Neither the activated flag nor the type is looked at, and
// the kind keeps its value after dpmod_4to6_deactivate.
int kind_active(dpmod* mod, u32 kind) {
  ip4to6_state* st = state_of(mod->dp);
  return st && rd(st->kind) == kind;
}
}  // namespace

int dpmod_ds_lite_active(dpmod* mod) { return kind_active(mod, IP4TO6_KIND_DS_LITE); }
int dpmod_map_t_active(dpmod* mod) { return kind_active(mod, IP4TO6_KIND_MAP_T); }
int dpmod_map_e_active(dpmod* mod) { return kind_active(mod, IP4TO6_KIND_MAP_E); }
int dpmod_lw4o6_active(dpmod* mod) { return kind_active(mod, IP4TO6_KIND_LW4O6); }
int dpmod_464xlat_active(dpmod* mod) { return kind_active(mod, IP4TO6_KIND_464XLAT); }
