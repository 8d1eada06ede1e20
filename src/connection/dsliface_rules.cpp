// Access-rule texts of the configuration into rule sets, and the datapipe
// parameter record into a pipe's firewall sets, filters and limits.
#include "connection/dsliface_rules.h"

#include <cstring>

#include "config/schemas/qn4cfg.h"
#include "connection/dslinterface.h"
#include "connection/netiface.h"
#include "datapipe/datapipe.h"
#include "ipv4/ipv4_ops.h"
#include "nat/ipmasq.h"
#include "nat/iproute.h"
#include "rules/ipaccess.h"
#include "rules/ipproto.h"
#include "support/stringlist.h"
#include "support/tcclass.h"

namespace {

// The NetBIOS ports are covered by the NetBIOS filter: a reject rule for
// them alone is left out.
bool is_netbios_reject(const ipaccessrule* r) {
  if (r->policy != IPACCESS_REJECT) return false;
  if (r->protocol != 6 && r->protocol != 17) return false;
  const u32 cond = r->checkflags & (IPACCESS_CHECK_SRC | IPACCESS_CHECK_DST | IPACCESS_CHECK_SPORT |
                                    IPACCESS_CHECK_DPORT | IPACCESS_CHECK_TCPFLAG | IPACCESS_CHECK_CONN);
  // The destination port must be the rule's sole condition. A reject of TCP port 445 from one
  // source address is narrower than the NetBIOS filter and has to stay in the set.
  if (cond != IPACCESS_CHECK_DPORT) return false;
  // Ports 135 and 445 match singly, the others only as the exact range 137 to 139; a rule for 137
  // to 138 is kept as an ordinary one.
  if (r->dstop == IPACCESS_OP_EQ) return r->dstport_lo == 135 || r->dstport_lo == 445;
  return r->dstop == IPACCESS_OP_RANGE && r->dstport_lo == 137 && r->dstport_hi == 139;
}

// Gives back an optimised rule that the caller owns, or null when memory is short or the text does
// not parse; in the second case the rule is destroyed here.
ipaccessrule* parse_rule(const char* text) {
  ipaccessrule* rule = ipaccess_alloc_rule();
  if (!rule) return nullptr;
  if (ipaccess_parse(rule, text ? text : "")) {
    ipaccess_destroy_rule(rule);
    return nullptr;
  }
  ipaccess_optim_rulestruct(rule);
  return rule;
}

}  // namespace

int parse_and_add_accessrule(ipaccessset* set, const char* text) {
  ipaccessrule* rule = parse_rule(text);
  if (!rule) return -1;
  // Leaving the rule out is no error, hence 0; since it never reaches the set, it has to be
  // destroyed here.
  if (is_netbios_reject(rule)) {
    ipaccess_destroy_rule(rule);
    return 0;
  }
  return ipaccess_add_rulestruct(set, rule) < 0 ? -1 : 0;
}

int parse_and_prepend_accessrule(ipaccessset* set, const char* text) {
  ipaccessrule* rule = parse_rule(text);
  if (!rule) return -1;
  return ipaccess_prepend_rulestruct(set, rule) < 0 ? -1 : 0;
}

ipaccessset* create_ipaccessset(const char* name, const char* policy, const STRINGLIST* rules, u32 level,
                                u32 direction) {
  u32 pol = IPACCESS_PERMIT;
  // Set again after a failed parse, so that permit holds whatever the parser left in pol.
  if (policy && ipaccesspolicy_parse(&pol, policy)) pol = IPACCESS_PERMIT;
  ipaccessset* set = ipaccess_create_set(name, pol, level, direction);
  if (!set) return nullptr;
  // The result is ignored on purpose of keeping the set: a text that does not parse costs only its
  // own rule.
  for (const STRINGLIST* s = rules; s; s = s->next) parse_and_add_accessrule(set, s->string);
  ipaccess_optim_set(set);
  return set;
}

namespace {

void set_fwset(datapipe* dp, const DPCFG_ipfw_set* cfg, const char* name, u32 level, u32 direction,
               void (*install)(datapipe*, ipaccessset*), bool teredo) {
  // Without a configuration the pipe keeps the set it has.
  if (!cfg) return;
  ipaccessset* set = ipaccess_create_set(name, IPACCESS_PERMIT, level, direction);
  if (!set) return;
  u32 pol = IPACCESS_PERMIT;
  // The default policy changes only when the text parses; otherwise the permit given at creation
  // stands.
  if (cfg->policy && !ipaccesspolicy_parse(&pol, cfg->policy)) set->defpolicy = pol;
  for (const STRINGLIST* s = cfg->accesslist; s; s = s->next) parse_and_add_accessrule(set, s->string);
  // Appended behind the configured rules and before the optimisation, which has to see the whole
  // list.
  if (teredo) {
    parse_and_add_accessrule(set, "reject udp any any eq 3544");
    parse_and_add_accessrule(set, "reject tcp any any eq 3544");
  }
  ipaccess_optim_set(set);
  // Installed last, so that the pipe receives a set that is already filled and optimised.
  install(dp, set);
}

// Common body of the two public setters. Without ip6variant the SIP setting is left alone and
// ipv6_on has no influence. A null pipe or configuration changes nothing and still returns 0.
int set_params(datapipe* dp, const DPCFG_config* cfg, u32 nofirewall, bool ip6variant, u32 ipv6_on) {
  if (!dp || !cfg) return 0;
  if (const DPCFG_icmp* icmp = cfg->icmp) {
    if (icmp->ignore_echo_requests) dp_set_icmp_echo_ignore(dp);
    else dp_set_icmp_echo_reply(dp);
    dp_set_icmp_rate_destunreach(dp, icmp->destunreach_rate.timeout, icmp->destunreach_rate.burstfactor);
    dp_set_icmp_rate_timeexceeded(dp, icmp->timeexceeded_rate.timeout, icmp->timeexceeded_rate.burstfactor);
    dp_set_icmp_rate_echoreply(dp, icmp->echoreply_rate.timeout, icmp->echoreply_rate.burstfactor);
  }
  if (const DPCFG_masq_timeouts* t = cfg->masqtimeouts) {
    // The position in this array tells the pipe which timeout is meant, so the order must match
    // the pipe's numbering. The compiler would not notice two swapped entries, and it fills a list
    // that is too short with zeros.
    const u32 v[IPMASQ_TIMEOUTS] = {u32(t->tcp_syn),     u32(t->tcp),         u32(t->tcp_fin),     u32(t->tcp_rst),
                                    u32(t->udp),         u32(t->udp_early),   u32(t->udp_dns),     u32(t->udp_ntp_in),
                                    u32(t->udp_ntp_out), u32(t->icmp),        u32(t->got_icmp_error), u32(t->any),
                                    u32(t->tcp_connect), u32(t->tcp_listen),  u32(t->h323_data),   u32(t->ssh),
                                    u32(t->invalidate),  u32(t->sip)};
    dp_set_ipmasq_timeouts(dp, v);
    dp_set_ipfrag_time(dp, u32(t->ip_frag_time));
  }
  dp_set_security(dp, u32(cfg->security));
  if (ip6variant) dp_set_ipmasq_sip_alg(dp, u32(cfg->sip_alg));
  // The filters are switched off explicitly so that values from an earlier call do not linger. The
  // ICMP limits, timeouts and security level above apply even without a firewall; the rule sets
  // below are skipped.
  if (nofirewall) {
    dp_set_netbiosfilter(dp, 0);
    dp_set_netbiosbrowsefilter(dp, 0);
    for (u32 f = 0; f < DP_FILTERS; f++) dp_set_dpfilter(dp, f, 0, 0);
    return 0;
  }
  dp_set_netbiosfilter(dp, u32(cfg->filter_netbios));
  // Filter 0 is SIP, 1 is SMTP and 2 is UPnP; the clearing loop above goes by the same indices.
  dp_set_dpfilter(dp, 0, u32(cfg->filter_sip), 1);
  dp_set_dpfilter(dp, 1, u32(cfg->filter_smtp), 5);
  dp_set_dpfilter(dp, 2, u32(cfg->filter_upnp), 7);
  // Low sets are created with level 0 and high sets with level 1; direction 1 is receiving and 2
  // is sending.
  set_fwset(dp, cfg->lowinput, "lin", 0, 1, dp_set_ipfw_rcv_low, false);
  set_fwset(dp, cfg->lowoutput, "lout", 0, 2, dp_set_ipfw_snd_low, false);
  set_fwset(dp, cfg->highinput, "hin", 1, 1, dp_set_ipfw_rcv_high, false);
  set_fwset(dp, cfg->highoutput, "hout", 1, 2, dp_set_ipfw_snd_high,
            cfg->filter_teredo && (!ip6variant || ipv6_on));
  return 0;
}

}  // namespace

int set_dp_parameters(datapipe* dp, const DPCFG_config* cfg, u32 nofirewall) {
  return set_params(dp, cfg, nofirewall, false, 0);
}

int set_dp_parameters_ip6mode(datapipe* dp, const DPCFG_config* cfg, u32 nofirewall, u32 ipv6_on) {
  return set_params(dp, cfg, nofirewall, true, ipv6_on);
}

int setup_dns(datapipe* dp, const be32* dns1, const be32* dns2) {
  // A null pointer counts like a zero address, meaning no such server.
  const be32 d1 = dns1 ? *dns1 : be32{};
  const be32 d2 = dns2 ? *dns2 : be32{};
  dp_set_dnsmasq_masquerading(dp, d1, be32{}, d2, be32{}, 0);
  // The set is there only if the pipe's parameters installed one, so those have to be applied
  // before this call.
  if (ipaccessset* set = dp_get_ipfw_snd_high(dp)) {
    // Put at the head in reverse, so that the first server's rule leads.
    for (be32 d : {d2, d1}) {
      if (!be32_to_cpu(d)) continue;
      const u32 a = be32_to_cpu(d);
      char rule[64];
      // In host order the first octet is the top byte, so the shifts yield the usual dotted order.
      // The longest text has 20 + 15 + 6 = 41 characters and fits in the buffer.
      snprintf(rule, sizeof rule, "permit udp any host %u.%u.%u.%u eq 53", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
               a & 255);
      parse_and_prepend_accessrule(set, rule);
    }
  }
  return 0;
}

const char* dsliface_iph_text(const sk_buff* skb) { return iph2str(skb->data, skb->len); }

int dsliface_add_ipv4_routes(dslinterface* iface, datapipe* rdp) {
  const dslifaceconfig* cfg = iface->config;
  const netiface* n = iface->netiface;
  datapipe* dp = iface->pipe;
  // The default is deny, so a destination that no configured route covers is not sent to this
  // interface.
  ipaccessset* set = ipaccess_create_set(iface->internet ? "defaultroute" : iface->name, IPACCESS_DENY, 0, 0);
  if (!set) return -1;
  for (const STRINGLIST* s = cfg->routes; s; s = s->next) parse_and_add_accessrule(set, s->string);
  // Narrows each IPv4 route to packets whose source is the interface's own address, with a full
  // mask for a single host. This needs iface->netiface to be set; Internet interfaces are exempt.
  if (!iface->internet && cfg->routes_only_for_local) {
    for (ipaccessrule* r = set->ipv4.head; r; r = r->next) {
      r->src = be32_to_cpu(n->ipaddr);
      r->srcmask = 0xFFFFFFFFu;
      r->srcop = IPACCESS_OP_NONE;
      r->checkflags |= IPACCESS_CHECK_SRC;
    }
  }
  // Runs after the sources were rewritten, so that it works on the final conditions.
  ipaccess_optim_set(set);
  if (dsliface_need_igmp(iface)) {
    const int igmp = tcclass_name2value("igmp");
    // Must be set before the routes are added, because the class set is handed over with them. The
    // range check above drops a failed lookup and keeps the index between 1 and 127.
    if (igmp > 0 && igmp < 128) iface->tcclassset_dynamic[igmp] = 1;
  }
  if (dp_iproute_add_routes(rdp, set, dp, u32(cfg->dproutes_only_for_local), iface->tcclassset_dynamic, iface,
                            send_to_dslinterface)) {
    // When the routing pipe refuses the routes, the set is still ours to destroy.
    ipaccess_destroy_set(set);
    return -1;
  }
  return 0;
}
