// Hostile packets and fragments through the IPv4 routing, the four
// firewalls, the per-user firewall, the NetBIOS filter and both
// reverse-path filters, with access sets parsed from rule texts.
//
// Set-up (once): a LAN routing pipe whose routes (conditions from rule
// texts, classes with IGMP, weighted defaults 60/40) lead into two WAN
// pipes carrying rp_filter, ipfwlow, ipmasq, ipfwhigh, nbtflt and
// ipfw_user with sets on every level, the global filters, both NetBIOS
// switches, a no-masquerade network and a user manager whose lookup and
// answers follow the input; an IPv6 pipe with ip6_rp_filter.
//
// Input: byte 0 picks the entry (bits 0-2: routing send, WAN send, WAN
// receive, every send fragment slot and query of the WAN modules, every
// receive one, IPv6 receive, routing fragment query and slot, routing
// send of a local packet), byte 1 is the packet's class, byte 2 its user
// key, byte 3 the VPN decision (bits 0-2), the kill switch (bit 3), the
// profile the user manager answers (bits 4-5), its filter flags (bit 6)
// and whether answer slots answer (bit 7); bytes 4-8 a fragment record's
// protocol and ports; the rest is the IP packet, in a buffer that ends
// exactly there. A drop must name a reason that exists; fragment answers
// must be actions that exist; LeakSanitizer sees every packet.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/knolt_services.h"
#include "datapipe/ipfrag.h"
#include "fuzz/dpfuzz.h"
#include "ipv6/ip6_xlat.h"
#include "nat/ipfw_user.h"
#include "nat/ipmasq.h"
#include "nat/iproute.h"
#include "rules/ipaccess.h"
#include "support/ctimer.h"
#include "vpn/ipsecassoc.h"

namespace {

using dpfuzz::drop;
using dpfuzz::frame;
using dpfuzz::out;

datapipe* lan;
datapipe* wan[2];
datapipe* v6;
u8 ctl;  // byte 3 of the input

be32 ip(u32 v) { return cpu_to_be32(v); }

ipaccessset* set_of(const char* name, u32 def, std::initializer_list<const char*> rules) {
  ipaccessset* s = ipaccess_create_set(name, def, 0, 0);
  if (!s) __builtin_trap();
  for (const char* t : rules) {
    ipaccessrule* r = ipaccess_alloc_rule();
    if (!r || ipaccess_parse(r, t) != 0) __builtin_trap();
    r->text = dpenv_strdup(t);
    if (ipaccess_add_rulestruct(s, r) != 0) __builtin_trap();
  }
  ipaccess_optim_set(s);
  return s;
}

void into_wan(void* owner, sk_buff* skb) { dp_snd_packet(static_cast<datapipe*>(owner), skb); }

u32 um_lookup(u16 key, u32* flags, u32* second) {
  *flags = ctl & 0x40 ? 0x11 : 0;
  *second = key & 1;
  static const u32 profiles[4] = {0, 1, 0x10001, 0x20005};
  return profiles[(ctl >> 4) & 3];
}
int um_answer(u8*) { return ctl & 0x80 ? 0 : -1; }

dp_user_access_set user_sets[2];

void setup() {
  dpfuzz::env_init();
  if (ctimer_kernel_init() < 0) __builtin_trap();
  dpenv_set_global_input_filter(set_of("gin", IPACCESS_DENY, {"permit tcp any any established", "permit icmp any any"}));
  dpenv_set_global_output_filter(set_of("gout", IPACCESS_PERMIT, {"deny udp any any range 135 139"}));
  user_sets[0] = {0x10001, set_of("kids", IPACCESS_DENY, {"permit udp any any eq 53", "reject tcp any any"})};
  user_sets[1] = {0x20002, set_of("guests", IPACCESS_PERMIT, {})};
  static const char* const mods[] = {"rp_filter", "ipfwlow", "ipmasq", "ipfwhigh", "nbtflt", "ipfw_user"};
  for (int i = 0; i < 2; i++) {
    datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, DP_SEC_FIREWALL, nullptr, out, drop, nullptr, nullptr, out, drop,
                             nullptr);
    if (!dp) __builtin_trap();
    for (const char* m : mods)
      if (dp_add_module(dp, m)) __builtin_trap();
    if (dp_create_complete(dp)) __builtin_trap();
    dp_setifacenr(dp, i + 1);
    dp_set_snd_ipaddr(dp, ip(0xC6336401 + u32(i)));
    dp_set_masqaddr(dp, ip(0xC6336401 + u32(i)));
    dp_set_ipmasq_masquerading(dp);
    dp_ipmasq_nomasq_network_change_begin(dp);
    dp_ipmasq_nomasq_network_add(dp, ip(0x0A000000), ip(0xFF000000));
    dp_ipmasq_nomasq_network_change_commit(dp);
    if (i == 1 && dp_port_restriction_enable(dp, 6, 8, 0x34) < 0) __builtin_trap();
    dp_set_ipfw_snd_low(dp, set_of("sl", IPACCESS_PERMIT, {"reject icmp any any", "deny tcp any any eq 23"}));
    dp_set_ipfw_rcv_low(dp, set_of("rl", IPACCESS_PERMIT, {"deny udp any any eq 7"}));
    dp_set_ipfw_snd_high(dp, set_of("sh", IPACCESS_PERMIT, {"reject tcp any any eq 25", "deny tcp any any connect"}));
    dp_set_ipfw_rcv_high(dp, set_of("rh", IPACCESS_DENY, {"permit tcp any any eq 22"}));
    dp_set_netbiosfilter(dp, u32(i));
    dp_set_netbiosbrowsefilter(dp, 1);
    if (dp_set_ipfw_user_access_sets(dp, 2, user_sets)) __builtin_trap();
    dp_add_route(dp, ip(0x0A010000), 16, be32{}, DP_ROUTE_STATIC);
    dpmodchain_connected(&dp->ipv4chain);
    wan[i] = dp;
  }
  lan = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, out, drop, nullptr, nullptr, out, drop, nullptr);
  if (!lan || dp_add_module(lan, "iproute") || dp_create_complete(lan)) __builtin_trap();
  u8 classes[128] = {};
  classes[9] = classes[50] = 1;
  for (int i = 0; i < 2; i++) {
    ipaccessset* cond = set_of("defaultroute", IPACCESS_DENY, {i ? "permit tcp any any eq 443" : "permit ip any host 9.9.9.9"});
    if (dp_iproute_add_routes(lan, cond, wan[i], u32(i), classes, wan[i], into_wan)) __builtin_trap();
    if (dp_iproute_default_route(lan, wan[i], 1, i ? 40 : 60)) __builtin_trap();
  }
  dp_iproute_enable_forcehandling(lan, wan[1], 1);
  dp_iproute_set_send_unreach(lan, 1);
  v6 = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, out, drop, nullptr, nullptr, out, drop, nullptr);
  if (!v6 || dp_add_module(v6, "ip6_rp_filter") || dp_create_complete(v6)) __builtin_trap();
  static const u8 pd[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0};
  dp_set_ipv6_pd_prefix(v6, pd, 56);
  static const u8 xlat[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x64};
  ip6_translation_saddr_answer = xlat;
  knolt_userman_fn t[KNOLT_USERMAN_SLOTS] = {};
  t[USERMAN_LOOKUP] = reinterpret_cast<knolt_userman_fn>(um_lookup);
  for (unsigned s : {2u, 3u, 5u, 10u}) t[s] = reinterpret_cast<knolt_userman_fn>(um_answer);
  knolt_userman_register(t);
}

sk_buff* packet(const u8* body, size_t n, u8 cls, u8 key, int iif) {
  sk_buff* s = frame(body, n);
  if (!s) return nullptr;
  dp_skb_classfield(s) = cls;
  s->mark = key;
  s->skb_iif = iif;
  return s;
}

void check_answer(int a) {
  if (a < IPFRAG_UNDECIDED || a > IPFRAG_WAIT_COMPLETE) __builtin_trap();
}

// Every fragment query and fragment slot of a chain in one direction,
// each with its own copy of the fragment.
void every_frag_slot(datapipe* dp, bool snd, const u8* body, size_t n, const u8* hdr, u8 cls, u8 key) {
  ipfragid rec{};
  rec.protocol = hdr[0];
  rec.sport = u16(hdr[1] << 8 | hdr[2]);
  rec.dport = u16(hdr[3] << 8 | hdr[4]);
  for (dpmod* m = dp->ipv4chain.head; m; m = m->next) {
    if (snd ? m->snd_fragquery : m->rcv_fragquery) {
      if (sk_buff* s = packet(body, n, cls, key, 3)) {
        check_answer(snd ? m->snd_fragquery(m, s, &rec) : m->rcv_fragquery(m, s, &rec));
        kfree_skb(s);
      }
    }
    if (snd ? m->snd_frag : m->rcv_frag) {
      if (sk_buff* s = packet(body, n, cls, key, 3)) snd ? m->snd_frag(m, s, &rec) : m->rcv_frag(m, s, &rec);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 9 || size > 4096) return 0;
  const u8 op = data[0], cls = data[1], key = data[2];
  ctl = data[3];
  ipsecassoc_answers.vpn_decision = ctl & 7;
  ipsecassoc_set_killswitch(ctl & 8 ? 1 : 0, 0, 0);
  const u8* hdr = data + 4;
  const u8* body = data + 9;
  const size_t n = size - 9;
  datapipe* w = wan[op >> 7];
  switch (op & 7) {
    case 0:
      if (sk_buff* s = packet(body, n, cls, key, 3)) dp_snd_packet(lan, s);
      break;
    case 1:
      if (sk_buff* s = packet(body, n, cls, key, 3)) dp_snd_packet(w, s);
      break;
    case 2:
      if (sk_buff* s = packet(body, n, cls, key, 0)) dp_rcv_packet(w, s);
      break;
    case 3:
      every_frag_slot(w, true, body, n, hdr, cls, key);
      break;
    case 4:
      every_frag_slot(w, false, body, n, hdr, cls, key);
      break;
    case 5:
      if (sk_buff* s = packet(body, n, cls, key, 0)) dp_rcv_packet(v6, s);
      break;
    case 6:
      every_frag_slot(lan, true, body, n, hdr, cls, key);
      break;
    case 7:
      if (sk_buff* s = packet(body, n, cls, key, 0)) dp_snd_packet(lan, s);
      break;
  }
  ipsecassoc_answers.vpn_decision = 0;
  ipsecassoc_set_killswitch(0, 0, 0);
  return 0;
}
