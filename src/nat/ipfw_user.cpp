// Datapipe module descriptor of this subsystem: ipfw_user.
// Applies the access set of the sending LAN client's profile to every IPv4
// packet it sends through the pipe, answers blocked and restricted clients'
// web requests through the user manager, and shows new web connections of
// filtered clients to the URL filter.
#include "nat/ipfw_user.h"

#include "core/knolt_services.h"
#include "nat/ipfw.h"
#include "nat/ipmasq_snd.h"
#include "platform/rcu.h"
#include "urlfilter/http_filter.h"

namespace {

void ipfw_user_class_exit() {}

}  // namespace

dp_modclass ipfw_user_modclass = {nullptr, ipfw_user_class_exit, {}};

namespace {

ipfw_user_ctx* ctx_of(dpmod* mod) { return mod->dp->ipfw_user; }

using lookup = ipfw_user_client;

// Takes the address in host order. Each shift keeps just the network bits: a second byte of 16 to
// 31 after 0xAC gives 0xAC1, while 32 gives 0xAC2 and is outside. The last test is the link-local
// range.
bool private_v4(u32 a) {
  return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 16) == 0xA9FE;
}

// The set of the packet's client (`*set` with lookup::set), with the
// lookup's filter flags and second word.
lookup get_access_set(dpmod* mod, sk_buff* skb, const ip4view* v, ipaccessset** set, u32* flags, u32* second) {
  *set = nullptr;
  *flags = *second = 0;
  const u32 vpn = mod->dp->vpntype;
  // Private destinations of a VPN pipe are the VPN's own networks.
  if ((vpn == 1 || vpn == 2) && v && private_v4(v->daddr_host())) return lookup::none;
  return ipfw_user_lookup(ctx_of(mod), skb, set, flags, second);
}

// has_ports() must come first: dport() reads the transport header unchecked, and a later fragment
// has none.
bool is_tcp_to(const ip4view& v, u16 port) { return v.protocol == 6 && v.has_ports() && v.dport() == port; }
bool is_http_request(const ip4view& v) { return is_tcp_to(v, 80) || is_tcp_to(v, 3128) || is_tcp_to(v, 8080); }
bool is_http_reply(const ip4view& v) {
  if (v.protocol != 6 || !v.has_ports()) return false;
  const u16 p = v.sport();
  return p == 80 || p == 3128 || p == 8080;
}

// The URL filter's turn: false when it took the packet.
bool url_filter_passes(dpmod* mod, sk_buff* skb, const ip4view& v, u32 flags) {
  if (!flags) return true;
  http_filter* f = ctx_of(mod) ? ctx_of(mod)->urlfilter : nullptr;
  // The HTTPS bit covers TCP port 443 and, for QUIC, UDP port 443. These two filters run for user
  // key 0 as well, unlike the HTTP filter below.
  if (flags & USERMAN_FILTER_HTTPS) {
    if (is_tcp_to(v, 443) && !https_filter_IPv4_packet_from_client(f, skb, v.ip, flags)) return false;
    if (v.protocol == 17 && v.has_ports() && v.dport() == 443 &&
        !http_filter_quic_packet_from_client(f, flags, skb, v.l4))
      return false;
  }
  if (dp_skb_userkey(skb) != 0 && is_http_request(v) && !http_filter_IPv4_packet_from_client(f, skb, v.ip, flags))
    return false;
  return true;
}

// Runs the checks in a fixed order: user-key answers, access set, URL filter, next module. A step
// that refuses or answers has already handed the packet on, so the function returns at once and
// must not touch it again.
void ipfw_user_snd_packet(dpmod* mod, sk_buff* skb) {
  if (DP_PACKET_CB(skb)->flags & DP_CB_INJECTED) return dpmod_snd_packet(mod, skb);
  ip4view v;
  // A packet without a readable header meets only the set, whose matcher
  // denies it.
  const bool ok = ip4view_of(mod, skb, &v);
  const u16 key = dp_skb_userkey(skb);
  const knolt_userman_table* t = knolt_userman_callbacks();
  // A restricted client gets port 80 answered by the user manager. Of the rest only DNS and ICMP
  // go on, and they still meet the access set; a packet to TCP port 443 is dropped here. With an
  // unreadable header both tests are false, so that packet is dropped too.
  if (key == USERMAN_KEY_RESTRICTED) {
    if (ok && is_tcp_to(v, 80) && ipfw_user_answered(mod, skb, const_cast<u8*>(v.ip), USERMAN_RESTRICTED_ANSWER)) return;
    const bool dns = ok && (v.protocol == 6 || v.protocol == 17) && v.has_ports() && v.dport() == 53;
    const bool icmp = ok && v.protocol == 1;
    if (!dns && !icmp) return dpmod_snd_packet_drop(mod, skb, DP_DROP_BY_FIREWALL);
  } else if (knolt_userman_slot<userman_answer_fn>(t, USERMAN_HTTP_ANSWER) && key != 0 && key != USERMAN_KEY_18) {
    if (ok && is_tcp_to(v, 80) && ipfw_user_answered(mod, skb, const_cast<u8*>(v.ip), USERMAN_HTTP_ANSWER)) return;
  }

  ipaccessset* set;
  u32 flags, second;
  switch (get_access_set(mod, skb, ok ? &v : nullptr, &set, &flags, &second)) {
    case lookup::blocked:
      // Both answer slots must be filled although only one is called, chosen by the second word.
      // Without them, or for traffic other than web requests, the blocked client gets a reject.
      if (ok && is_http_request(v) && knolt_userman_slot<userman_answer_fn>(t, USERMAN_BLOCKED_ANSWER_SECOND) &&
          knolt_userman_slot<userman_answer_fn>(t, USERMAN_BLOCKED_ANSWER) &&
          ipfw_user_answered(mod, skb, const_cast<u8*>(v.ip), second ? USERMAN_BLOCKED_ANSWER_SECOND : USERMAN_BLOCKED_ANSWER))
        return;
      return dpmod_snd_packet_reject(mod, skb);
    case lookup::set:
      if (!ipfw_user_accepts(mod, skb,
                             ipaccess_match(set, 0, skb, nullptr, ipfw_logfunc(), mod->dp, connquery_snd_high, mod,
                                            nullptr)))
        return;
      break;
    case lookup::none:
      break;
  }
  if (!ok || url_filter_passes(mod, skb, v, flags)) dpmod_snd_packet(mod, skb);
}

// Only web replies are shown to the filter. Here a nonzero result means the packet stops, the
// reverse of the client-side calls, and the buffer is freed by this function.
void ipfw_user_rcv_packet(dpmod* mod, sk_buff* skb) {
  ip4view v;
  if (ip4view_of(mod, skb, &v) && is_http_reply(v) &&
      http_filter_IPv4_packet_from_server(ctx_of(mod) ? ctx_of(mod)->urlfilter : nullptr, skb, v.ip))
    return kfree_skb(skb);
  dpmod_rcv_packet(mod, skb);
}

// The set of a fragment's client (the filter flags play no part here).
lookup frag_lookup(dpmod* mod, sk_buff* skb, ipaccessset** set, bool* later) {
  ip4view v;
  const bool ok = ip4view_of(mod, skb, &v);
  *later = ok && v.fragoff;
  u32 flags, second;
  return get_access_set(mod, skb, ok ? &v : nullptr, set, &flags, &second);
}

// Fragments get no web answers and no URL filter; a blocked client's are simply rejected. The
// matcher is given the fragment record, so a later fragment can be judged by ports it does not
// carry.
void ipfw_user_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  if (DP_PACKET_CB(skb)->flags & DP_CB_INJECTED) return dpmod_snd_frag(mod, skb, frag);
  ipaccessset* set;
  bool later;
  switch (frag_lookup(mod, skb, &set, &later)) {
    case lookup::none:
      return dpmod_snd_frag(mod, skb, frag);
    case lookup::blocked:
      return dpmod_snd_packet_reject(mod, skb);
    case lookup::set:
      return ipfw_apply_snd(mod, skb, frag,
                            ipaccess_match(set, 0, skb, frag, ipfw_logfunc(), mod->dp, connquery_snd_high, mod,
                                           nullptr));
  }
}

int ipfw_user_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  if (DP_PACKET_CB(skb)->flags & DP_CB_INJECTED) return dpmod_snd_fragquery(mod, skb, frag);
  ipaccessset* set;
  bool later;
  // A blocked client is not refused here: the query goes to the next module, and the fragment
  // itself is rejected in ipfw_user_snd_frag.
  if (frag_lookup(mod, skb, &set, &later) != lookup::set) return dpmod_snd_fragquery(mod, skb, frag);
  if (later) return ipfw_later_fragment_answer(dpmod_snd_fragquery(mod, skb, frag));
  // Verdict 2 answers drop and 3 reject for the whole datagram; 0 and 1 give IPFRAG_UNDECIDED, and
  // then the next module's answer counts.
  const int a = ipfw_first_fragment_answer(
      ipaccess_match(set, 0, skb, frag, ipfw_logfunc(), mod->dp, connquery_snd_high, mod, nullptr));
  return a != IPFRAG_UNDECIDED ? a : dpmod_snd_fragquery(mod, skb, frag);
}

int ipfw_user_attach(dpmod* mod) { return ipfw_user_area_attach(mod, &mod->dp->ipfw_user, 0); }
void ipfw_user_detach(dpmod* mod) { ipfw_user_area_detach(mod, &mod->dp->ipfw_user); }

dp_module_struct ipfw_user_module = {
    .name = "ipfw_user",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = &ipfw_user_modclass,
    .attach = ipfw_user_attach,
    .detach = ipfw_user_detach,
    .flush = nullptr,
    .snd_packet = ipfw_user_snd_packet,
    .snd_frag = ipfw_user_snd_frag,
    .snd_fragquery = ipfw_user_snd_fragquery,
    .rcv_packet = ipfw_user_rcv_packet,
};

}  // namespace

dp_module_struct* ipfw_user_module_desc = &ipfw_user_module;

// The array is stored by pointer, not copied, so it must stay valid until a later install or the
// detach has returned.
int dp_set_ipfw_user_access_sets(datapipe* dp, u32 count, const dp_user_access_set* sets) {
  dpmod* mod = dp ? dp_module_get(dp, "ipfw_user") : nullptr;
  if (!mod || !ctx_of(mod)) return -1;
  return ipfw_user_area_install(mod, ctx_of(mod), count, sets);
}

int ipfw_user_installed(datapipe* dp, u32* count, const dp_user_access_set** sets) {
  dpmod* mod = dp ? dp_module_get(dp, "ipfw_user") : nullptr;
  if (!mod || !ctx_of(mod)) return -1;
  return ipfw_user_area_installed(ctx_of(mod), count, sets);
}

int dp_ipfw_user_hijacked_tcp_connection(datapipe* dp, sk_buff* skb, u8* iph, u8* tcph) {
  dpmod* mod = dp ? dp_module_get(dp, "ipfw_user") : nullptr;
  if (!mod || !ctx_of(mod) || !ctx_of(mod)->urlfilter) return 0;
  return http_filter_hijacked_tcp_connection(ctx_of(mod)->urlfilter, skb, iph, tcph);
}

http_filter* ipfw_user_urlfilter(datapipe* dp) {
  dpmod* mod = dp ? dp_module_get(dp, "ipfw_user") : nullptr;
  return mod && ctx_of(mod) ? ctx_of(mod)->urlfilter : nullptr;
}

// ---------------------------------------------------------------------------
// The area both per-user firewalls keep.

namespace {

ipfw_user_ctx* area_of(dpmod* mod) {
  return mod->chainkind == DP_CHAIN_IPV6 ? mod->dp->ip6_fw_user : mod->dp->ipfw_user;
}

// Printing may sleep: the view takes the array as installed and reads the
// owner's entries as the other set views do, from the owner's side.
void show_access_sets(void* arg, cprocfs_print_fn print, void* pctx) {
  dpmod* mod = static_cast<dpmod*>(arg);
  ipfw_user_ctx* c = area_of(mod);
  ipfw_user_sets us{};
  rcu_read_lock();
  if (const ipfw_user_sets* cur = rcu_dereference(c->cur)) us = *cur;
  rcu_read_unlock();
  print(pctx, "space for %u sets (%sconfigured)\n", us.count, c->configured ? "" : "NOT ");
  u32 shown = 0;
  for (u32 i = 0; i < us.count; i++) {
    const dp_user_access_set& e = us.sets[i];
    // Entries with id 0 are unused. The number shown comes from the id, not from i: 0x00020003
    // prints as 2.
    if (!e.id) continue;
    print(pctx, "%lu: ", static_cast<unsigned long>((e.id & 0xFFFF) - 1));
    dpmod_procfs_show_set(mod, print, pctx, e.set);
    shown++;
  }
  if (shown) print(pctx, "%u sets configured\n", shown);
}

}  // namespace

int ipfw_user_area_attach(dpmod* mod, ipfw_user_ctx** area, int ipv6) {
  auto* c = static_cast<ipfw_user_ctx*>(dpmod_malloc0(mod, sizeof(ipfw_user_ctx)));
  // Without its area the module passes every packet on (its slots find
  // no sets and no filter).
  if (!c) return -1;
  *area = c;
  c->configured = 0;
  // Without an instance the filter's entry points take no packet.
  c->urlfilter = http_filter_init(mod, ipv6);
  return dpmod_register_procfs(mod, "access_sets", show_access_sets);
}

void ipfw_user_area_detach(dpmod* mod, ipfw_user_ctx** area) {
  ipfw_user_ctx* c = *area;
  if (!c) return;
  http_filter_exit(c->urlfilter);
  // No packet is inside the module any more.
  dpmod_free(mod, rcu_dereference_protected(c->cur, 1));
  *area = nullptr;
  dpmod_free(mod, c);
}

int ipfw_user_area_install(dpmod* mod, ipfw_user_ctx* c, u32 count, const dp_user_access_set* sets) {
  // The record is built before anything changes, so running out of memory leaves the installed one
  // in force.
  auto* next = static_cast<ipfw_user_sets*>(dpmod_malloc(mod, sizeof(ipfw_user_sets)));
  if (!next) return -1;
  next->count = sets ? count : 0;
  next->sets = sets;
  // The constant 1 claims that no other update is running; callers have to serialize their
  // installs.
  ipfw_user_sets* old = rcu_dereference_protected(c->cur, 1);
  rcu_assign_pointer(c->cur, next);
  c->configured = 1;
  // The owner frees the array it replaces once this returns.
  if (old) {
    // Waits until packets that may still hold the old record are done with it. This can sleep, so
    // an install must not run in packet context.
    synchronize_net();
    dpmod_free(mod, old);
  }
  return 0;
}

int ipfw_user_area_installed(ipfw_user_ctx* c, u32* count, const dp_user_access_set** sets) {
  rcu_read_lock();
  const ipfw_user_sets* us = rcu_dereference(c->cur);
  *count = us ? us->count : 0;
  *sets = us ? us->sets : nullptr;
  rcu_read_unlock();
  return c->configured ? 1 : 0;
}

ipaccessset* ipfw_user_area_set(ipfw_user_ctx* c, u32 profile) {
  // For 0x00020003 the index is 2, and that entry must hold exactly 0x00020003; 0x00010003 reaches
  // the same entry and finds no set. Low bits of 0 wrap to 0xFFFFFFFF, which is below no count.
  const u32 index = (profile & 0xFFFF) - 1;
  ipaccessset* set = nullptr;
  rcu_read_lock();
  const ipfw_user_sets* us = c ? rcu_dereference(c->cur) : nullptr;
  if (us && index < us->count && us->sets[index].id == profile) set = us->sets[index].set;
  rcu_read_unlock();
  return set;
}

ipfw_user_client ipfw_user_lookup(ipfw_user_ctx* c, sk_buff* skb, ipaccessset** set, u32* flags, u32* second) {
  *set = nullptr;
  *flags = *second = 0;
  auto fn = knolt_userman_slot<userman_lookup_fn>(knolt_userman_callbacks(), USERMAN_LOOKUP);
  if (!fn) return ipfw_user_client::none;
  const u32 profile = fn(dp_skb_userkey(skb), flags, second);
  // The filter flags set by the lookup survive this result, so a client without a set can still
  // reach the URL filter.
  if (profile == 0) return ipfw_user_client::none;
  // The value 1 would otherwise mean index 0, so a profile in the first entry needs some higher
  // bits set, as in 0x00010001.
  if (profile == USERMAN_BLOCKED) return ipfw_user_client::blocked;
  // A stale index (the entry holds another profile) finds no set.
  *set = ipfw_user_area_set(c, profile);
  return *set ? ipfw_user_client::set : ipfw_user_client::none;
}

// A disabled set accepts, and an unknown verdict drops like a deny. After false the packet has
// been handed over.
bool ipfw_user_accepts(dpmod* mod, sk_buff* skb, u32 verdict) {
  if (verdict == IPACCESS_DISABLED || verdict == IPACCESS_PERMIT) return true;
  if (verdict == IPACCESS_REJECT)
    dpmod_snd_packet_reject(mod, skb);
  else
    dpmod_snd_packet_drop(mod, skb, DP_DROP_BY_FIREWALL);
  return false;
}

bool ipfw_user_answered(dpmod* mod, sk_buff* skb, u8* iph, unsigned slot) {
  auto fn = knolt_userman_slot<userman_answer_fn>(knolt_userman_callbacks(), slot);
  // The slot rewrites the packet in place; a negative result declines and leaves it with the
  // caller. Otherwise the buffer is turned around, and true is returned even if that yields
  // nothing to deliver, because the caller must stop either way.
  if (!fn || fn(iph) < 0) return false;
  if (sk_buff* back = dp_packet_change_direction_to_rcv(mod->dp, skb)) dpmod_rcv_packet(mod, back);
  return true;
}
