// Datapipe module descriptors of this subsystem: ipfwlow, ipfwhighinput, ipfwhighoutput, ipfwhigh.
// The IPv4 firewalls: each direction and level matches the pipe's set of
// that name (the high ones with the environment's global filter as second
// set) and passes, rejects or drops the packet. Rules with connection
// conditions ask the NAT, which is why the low modules sit below it and the
// high ones above.
#include "nat/ipfw.h"

#include <cstdio>

#include "nat/ipmasq_snd.h"

// ---------------------------------------------------------------------------
// Shared helpers.

bool ip4view_of(dpmod* mod, sk_buff* skb, ip4view* v) {
  // A header recorded before the data start is left over from another
  // layout: locate it again.
  if (skb->network_header == DP_HDR_UNSET || skb_network_header(skb) < skb->data) {
    // Without a module the IPv4 header is taken to start at the data; with one, behind its
    // encapsulation.
    const u32 e = mod ? mod->encaplen : 0;
    if (e > skb->len) return false;
    skb_set_network_header(skb, int(e));
  }
  const u8* ip = skb_network_header(skb);
  const u8* tail = skb->data + skb->len;
  // Twenty bytes must be present before any header field is read; the header length with options
  // is checked against the data next.
  if (ip > tail || size_t(tail - ip) < 20) return false;
  size_t have = size_t(tail - ip);
  const size_t hl = size_t(ip[0] & 0x0F) * 4;
  if ((ip[0] >> 4) != 4 || hl < 20 || hl > have) return false;
  const size_t tot = size_t(ip[2]) << 8 | ip[3];
  // Cuts off link padding: a 40-byte packet in a 46-byte frame gives a length of 40. A total
  // length below the header or beyond the data is ignored, and the length stays what is really
  // there.
  if (tot >= hl && tot < have) have = tot;
  const u16 frag = u16(ip[6] << 8 | ip[7]);
  v->ip = ip;
  v->len = have;
  v->hl = hl;
  v->protocol = ip[9];
  // The low 13 bits are the offset in 8-byte units: 0x2000 is a first fragment with more to come,
  // 0x00B9 the last one, at 185 * 8 = 1480.
  v->fragoff = frag & 0x1FFF;
  v->more = frag & 0x2000;
  v->l4 = ip + hl;
  // A later fragment carries no transport header, so its length reads 0 and callers must check it
  // before they look at l4.
  v->l4len = v->fragoff ? 0 : have - hl;
  return true;
}

namespace {

// `arg` is the pipe that ipfw_policy() hands to the matcher. Pipe, set and rule may each lack a
// name or text, and a line longer than the buffer is cut.
int fw_log(void* arg, const u8*, ipaccessset* set, ipaccessrule* rule, u32 policy) {
  void (*fn)(const char*) = dpenv ? dpenv->fw_logfunction : nullptr;
  if (!fn) return 0;
  const datapipe* dp = static_cast<const datapipe*>(arg);
  char line[256];
  snprintf(line, sizeof line, "%s: %s: %s %s", dp && dp->name ? dp->name : "datapipe",
           set && set->name ? set->name : "", ipaccesspolicy_string(policy),
           rule && rule->text ? rule->text : "");
  fn(line);
  return 0;
}

}  // namespace

// Null while the environment has no log function, so the matcher gets no callback at all.
ipaccess_logfunc ipfw_logfunc() { return dpenv && dpenv->fw_logfunction ? fw_log : nullptr; }

// A rule that matches in the first set decides. Without a match the first set's result counts only
// if there is no second set: a first set that denies by default still lets a packet through when
// the second permits it. With neither set the answer is IPACCESS_DISABLED, which passes.
u32 ipfw_policy(ipaccessset* first, ipaccessset* second, dpmod* mod, sk_buff* skb, const ipfragid* frag,
                ipaccess_connquery query) {
  const ipaccess_logfunc log = ipfw_logfunc();
  if (first) {
    int matched = 0;
    const u32 p = ipaccess_match(first, 0, skb, frag, log, mod->dp, query, mod, &matched);
    if (matched || !second) return p;
  }
  if (second) return ipaccess_match(second, 0, skb, frag, log, mod->dp, query, mod, nullptr);
  return IPACCESS_DISABLED;
}

namespace {
// Carries out a policy in one direction. A fragment record selects the fragment path for packets
// that pass; rejects and drops go the same way with or without one.
template <bool Snd>
void apply(dpmod* mod, sk_buff* skb, ipfragid* frag, u32 policy) {
  switch (policy) {
    case IPACCESS_DISABLED:
    case IPACCESS_PERMIT:
      if (frag) return Snd ? dpmod_snd_frag(mod, skb, frag) : dpmod_rcv_frag(mod, skb, frag);
      return Snd ? dpmod_snd_packet(mod, skb) : dpmod_rcv_packet(mod, skb);
    case IPACCESS_REJECT:
      return Snd ? dpmod_snd_packet_reject(mod, skb) : dpmod_rcv_packet_reject(mod, skb);
    // Every value not named above drops the packet, so an unexpected policy does not let it
    // through.
    default:
      return Snd ? dpmod_snd_packet_drop(mod, skb, DP_DROP_BY_FIREWALL)
                 : dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_FIREWALL);
  }
}
}  // namespace

void ipfw_apply_snd(dpmod* mod, sk_buff* skb, ipfragid* frag, u32 policy) { apply<true>(mod, skb, frag, policy); }
void ipfw_apply_rcv(dpmod* mod, sk_buff* skb, ipfragid* frag, u32 policy) { apply<false>(mod, skb, frag, policy); }

// Turns a policy into a fragment answer. Reject is tested first so that the comparison below
// cannot make it a drop; whatever lies below IPACCESS_DENY stays undecided and leaves the answer
// to the rest of the pipe.
int ipfw_first_fragment_answer(u32 policy) {
  if (policy == IPACCESS_REJECT) return IPFRAG_REJECT;
  if (policy >= IPACCESS_DENY) return IPFRAG_DROP;
  return IPFRAG_UNDECIDED;
}

// ---------------------------------------------------------------------------
// The four modules.

namespace {

// One direction and level: where its sets are and whom it asks about
// connections.
struct fwlevel {
  // A function and not a set pointer, because sets belong to the pipe or the environment and can
  // be replaced; they are looked up anew for each packet.
  ipaccessset* (*first)(const datapipe* dp);
  ipaccessset* (*second)();
  ipaccess_connquery query;
  bool snd;
};

ipaccessset* snd_low(const datapipe* dp) { return dp->snd4.fw_low; }
ipaccessset* snd_high(const datapipe* dp) { return dp->snd4.fw_high; }
ipaccessset* rcv_low(const datapipe* dp) { return dp->rcv4.fw_low; }
ipaccessset* rcv_high(const datapipe* dp) { return dp->rcv4.fw_high; }
ipaccessset* no_second() { return nullptr; }
ipaccessset* global_out() { return dpenv->global_output_filter; }
ipaccessset* global_in() { return dpenv->global_input_filter; }

// Passed to the templates below by reference, so these need static storage and constant values.
// The low levels have no second set; the high ones fall back on the environment's global filter of
// their direction.
constexpr fwlevel kSndLow{snd_low, no_second, connquery_snd_low, true};
constexpr fwlevel kSndHigh{snd_high, global_out, connquery_snd_high, true};
constexpr fwlevel kRcvLow{rcv_low, no_second, connquery_rcv_low, false};
constexpr fwlevel kRcvHigh{rcv_high, global_in, connquery_rcv_high, false};

template <const fwlevel& L>
void fw_packet(dpmod* mod, sk_buff* skb) {
  const u32 p = ipfw_policy(L.first(mod->dp), L.second(), mod, skb, nullptr, L.query);
  L.snd ? ipfw_apply_snd(mod, skb, nullptr, p) : ipfw_apply_rcv(mod, skb, nullptr, p);
}

template <const fwlevel& L>
void fw_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  const u32 p = ipfw_policy(L.first(mod->dp), L.second(), mod, skb, frag, L.query);
  L.snd ? ipfw_apply_snd(mod, skb, frag, p) : ipfw_apply_rcv(mod, skb, frag, p);
}

// Answers for a fragment before it is handled. A reject or drop ends the query here, while a
// permit still asks further along the pipe, so one module's consent does not overrule another's
// refusal.
template <const fwlevel& L>
int fw_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  auto next = [&] { return L.snd ? dpmod_snd_fragquery(mod, skb, frag) : dpmod_rcv_fragquery(mod, skb, frag); };
  ipaccessset* first = L.first(mod->dp);
  ipaccessset* second = L.second();
  // With no set at this level there is nothing to match, so the header is not even looked at.
  if (!first && !second) return next();
  ip4view v;
  // A header that cannot be read goes to the matcher, which denies it.
  if (!ip4view_of(mod, skb, &v) || v.fragoff == 0) {
    const int a = ipfw_first_fragment_answer(ipfw_policy(first, second, mod, skb, frag, L.query));
    return a != IPFRAG_UNDECIDED ? a : next();
  }
  // Later fragments carry no ports for the rules to match, so the sets are not consulted and the
  // answer builds on what the rest of the pipe says.
  return ipfw_later_fragment_answer(next());
}

// The /proc file of one set of the pipe.
template <ipaccessset* (*Set)(const datapipe*)>
void show_set(void* arg, cprocfs_print_fn print, void* pctx) {
  dpmod* mod = static_cast<dpmod*>(arg);
  // A pipe without this set shows an empty file.
  if (const ipaccessset* s = Set(mod->dp)) dpmod_procfs_show_set(mod, print, pctx, s);
}

int ipfwlow_attach(dpmod* mod) {
  dpmod_register_procfs(mod, "rcvlow", show_set<rcv_low>);
  return dpmod_register_procfs(mod, "sndlow", show_set<snd_low>);
}
int ipfwhigh_attach(dpmod* mod) {
  dpmod_register_procfs(mod, "rcvhigh", show_set<rcv_high>);
  return dpmod_register_procfs(mod, "sndhigh", show_set<snd_high>);
}
int ipfwhighinput_attach(dpmod* mod) { return dpmod_register_procfs(mod, "rcvhigh", show_set<rcv_high>); }
int ipfwhighoutput_attach(dpmod* mod) { return dpmod_register_procfs(mod, "sndhigh", show_set<snd_high>); }

// A pipe that loses its firewall loses the sets of its level.
void ipfwlow_detach(dpmod* mod) {
  dp_set_ipfw_rcv_low(mod->dp, nullptr);
  dp_set_ipfw_snd_low(mod->dp, nullptr);
}
void ipfwhigh_detach(dpmod* mod) {
  dp_set_ipfw_rcv_high(mod->dp, nullptr);
  dp_set_ipfw_snd_high(mod->dp, nullptr);
}
// Clears its own direction only, so that the output set stays in force when just the input module
// leaves, and the other way round.
void ipfwhighinput_detach(dpmod* mod) { dp_set_ipfw_rcv_high(mod->dp, nullptr); }
void ipfwhighoutput_detach(dpmod* mod) { dp_set_ipfw_snd_high(mod->dp, nullptr); }

// No context is needed: the sets live in the pipe, and the handlers keep nothing between packets.
dp_module_struct ipfwlow_module = {
    .name = "ipfwlow",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = ipfwlow_attach,
    .detach = ipfwlow_detach,
    .flush = nullptr,
    .snd_packet = fw_packet<kSndLow>,
    .snd_frag = fw_frag<kSndLow>,
    .snd_fragquery = fw_fragquery<kSndLow>,
    .rcv_packet = fw_packet<kRcvLow>,
    .rcv_frag = fw_frag<kRcvLow>,
    .rcv_fragquery = fw_fragquery<kRcvLow>,
};

// The send slots are empty because this module filters received packets only; its counterpart
// below fills the send side.
dp_module_struct ipfwhighinput_module = {
    .name = "ipfwhighinput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = ipfwhighinput_attach,
    .detach = ipfwhighinput_detach,
    .flush = nullptr,
    .snd_packet = nullptr,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = fw_packet<kRcvHigh>,
    .rcv_frag = fw_frag<kRcvHigh>,
    .rcv_fragquery = fw_fragquery<kRcvHigh>,
};

dp_module_struct ipfwhighoutput_module = {
    .name = "ipfwhighoutput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = ipfwhighoutput_attach,
    .detach = ipfwhighoutput_detach,
    .flush = nullptr,
    .snd_packet = fw_packet<kSndHigh>,
    .snd_frag = fw_frag<kSndHigh>,
    .snd_fragquery = fw_fragquery<kSndHigh>,
};

// Both high directions in one module, with the same handlers as the two single ones; detaching it
// therefore clears both high sets.
dp_module_struct ipfwhigh_module = {
    .name = "ipfwhigh",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = ipfwhigh_attach,
    .detach = ipfwhigh_detach,
    .flush = nullptr,
    .snd_packet = fw_packet<kSndHigh>,
    .snd_frag = fw_frag<kSndHigh>,
    .snd_fragquery = fw_fragquery<kSndHigh>,
    .rcv_packet = fw_packet<kRcvHigh>,
    .rcv_frag = fw_frag<kRcvHigh>,
    .rcv_fragquery = fw_fragquery<kRcvHigh>,
};

}  // namespace

// The tables are local to this file; these pointers make them reachable from outside.
dp_module_struct* ipfwlow_module_desc = &ipfwlow_module;
dp_module_struct* ipfwhighinput_module_desc = &ipfwhighinput_module;
dp_module_struct* ipfwhighoutput_module_desc = &ipfwhighoutput_module;
dp_module_struct* ipfwhigh_module_desc = &ipfwhigh_module;
