// The NAT receive path: every IPv4 packet from the device end is tied to
// the entry whose masquerading endpoint it is addressed to and its
// destination rewritten to the internal endpoint; before that the pipe's
// own PCP answers, ICMP, multicast, ESP of known peers and the ports the
// pipe refuses are sorted out, and a packet without entry may open one
// through a PCP mapping, a pass-through forward, a PCP prefix object or a
// VPN virtual address.
#include "nat/ipmasq_rcv.h"

#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"
#include "nat/ipmasq_icmp.h"
#include "nat/ipmasq_internal.h"
#include "nat/ipmasq_snd.h"
#include "nat/ipmasq_espin.h"
#include "nat/ipmasq_mc.h"
#include "nat/pcp.h"
#include "nat/pcp44.h"
#include "platform/tez_pa.h"
#include "support/xxxmsg.h"

namespace {

constexpr u16 kPcpServerPort = 5351, kPcpClientPort = 5350;
constexpr u16 kDiscardPort = 9;
constexpr u8 kProtoIgmp = 2, kProtoEsp = 50;

constexpr be32 addr_of(u32 a) { return be32{cpu_to_be32(a)}; }
bool is_multicast(be32 a) { return (be32_to_cpu(a) & 0xF0000000u) == 0xE0000000u; }
// Groups every host on the link is in: never filtered.
bool always_passes(be32 g) {
  const u32 a = be32_to_cpu(g);
  return a == 0xE0000001u || a == 0xE0000002u || a == 0xE0000016u;
}

// IGMP from the WAN opens an entry (and so reaches the IGMP gateway) for
// a group a LAN receiver is in, or for the groups of every host (general
// queries); any other group is one a WAN host made up, and each would
// cost a mapping.
bool igmp_may_open(datapipe* dp, u8 protocol, be32 daddr) {
  return protocol == kProtoIgmp && is_multicast(daddr) && (always_passes(daddr) || ipmasqmc_has_group(dp, daddr));
}

u32 timeout_of(const ipmasq_state* st, u32 slot) { return __atomic_load_n(&st->timeouts.slot[slot], __ATOMIC_RELAXED); }

// A new entry starts at the recent end of its mapping's use order.
void arm_new(dpmod* mod, ipmasqentry* e, u32 secs) {
  SpinLockBh g(&mod->lock);
  masq_used_nolock(e);
  if (secs) ipmasq_set_expire_nolock(e, s32(secs));
}

// The local address of an ESP peer's record replaces the destination.
void deliver_espin(sk_buff* skb, u8* ip, u32 ihl, ipmasq_espin* r) {
  put_be32(ip + 16, be32_to_cpu(r->local));
  ipmasq_ip_csum(ip, ihl);
  DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
  ipmasq_espin_put(r);
}

enum class unsolicited { entry, done };

// An unsolicited packet: the routes that may open an entry, in order.
// With `done` the packet has been dropped or rejected.
unsolicited open_entry(dpmod* mod, ipmasq_state* st, const ipmasq_pktkey& k, ipmasqmapping* m, sk_buff* skb,
                       ipmasqentry** out) {
  datapipe* dp = mod->dp;
  const be32 S = k.saddr, D = k.daddr;
  if (dp->is_badguy4.func && dp->is_badguy4.func(dp, dp->is_badguy4.arg, S)) {
    dpmod_rcv_packet_drop(mod, skb, DP_DROP_BADGUY_IPV4);
    return unsolicited::done;
  }
  ipmasqentry* e = nullptr;
  bool tried = true;
  const int fwd = m ? ipmasq_new_under_forward(mod, m, S, k.sport, IPMASQ_F_INBOUND, skb, &e) : 0;
  if (fwd < 0) {
    dpmod_rcv_packet_reject(mod, skb);
    return unsolicited::done;
  }
  if (fwd > 0) {
    // The forward's entry, or none when it could not be made.
  } else if (ipmasq_forward_possible(mod, k.protocol, D, k.dport, S)) {
    e = ipmasq_forward_new(mod, k.protocol, S, k.sport, D, k.dport, skb);
  } else if (pcp44* rec = pcp44_find_forward(st, k.protocol, D, S, k.sport)) {
    const be32 iaddr = rec->ext_prefixlen >= 1 && rec->ext_prefixlen <= 31 ? D : rec->internal_addr;
    e = ipmasq_new(mod, k.protocol, iaddr, k.dport, S, k.sport, D, k.dport, IPMASQ_F_INBOUND, skb);
    pcp44_put(rec);
  } else if (be32 v{}; dpmod_get_virtualaddress(mod, &v, k.protocol, D, S, k.dport, k.sport) == 1 && v != be32{}) {
    const be32 iaddr = v == D ? dp->rcv4.ipaddr : D;
    e = ipmasq_new(mod, k.protocol, iaddr, k.dport, S, k.sport, v, k.dport, IPMASQ_F_INBOUND | IPMASQ_F_VPN, skb);
  } else {
    tried = false;
  }
  if (!tried) {
    if (D != dp->snd4.ipaddr && !(dp->masqaddr != be32{} && D == dp->masqaddr))
      dpmod_rcv_packet_drop(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
    else
      dpmod_rcv_packet_reject(mod, skb);
    return unsolicited::done;
  }
  if (!e) {
    dpmod_rcv_packet_drop(mod, skb, DP_DROP_MASQ_RESOURCE);
    return unsolicited::done;
  }
  *out = e;
  return unsolicited::entry;
}

// A listen entry stays and yields the connection's own entry; null when it
// cannot be made (the listen entry released either way).
ipmasqentry* spawn_from_listen(dpmod* mod, ipmasq_state* st, ipmasqentry* L, const ipmasq_pktkey& k, sk_buff* skb) {
  {
    SpinLockBh g(&mod->lock);
    masq_used_nolock(L);
    if (const u32 to = timeout_of(st, IPMASQ_TO_TCP_LISTEN)) ipmasq_set_expire_nolock(L, s32(to));
  }
  const u32 lf = L->flags.load();
  const be32 raddr = (lf & IPMASQ_F_RADDR_OPEN) ? k.saddr : L->remote_addr;
  const u16 rport = (lf & IPMASQ_F_RPORT_OPEN) ? k.sport : L->remote_port;
  // The connection is the listen entry's own: it keeps how it stands to
  // the listen entry's parent.
  const u32 flags =
      lf & (IPMASQ_MAPPING_FLAGS | IPMASQ_F_INBOUND | IPMASQ_F_FOLLOWS_PARENT | IPMASQ_F_KEPT_WHILE_PARENTED);
  ipmasqentry* n = ipmasq_new(mod, L->protocol, L->internal_addr, L->internal_port, raddr, rport, L->masq_addr,
                              L->mapping_masq_port, flags, skb);
  if (n && L->parent) {
    SpinLockBh g(&mod->lock);
    ipmasq_set_control_nolock(n, L->parent);
  }
  ipmasq_put(L);
  if (n) notify_update_connection(n);
  return n;
}

}  // namespace

// The tunnel's inner modules answer for the VPN pipe they sit in. A WAN
// pipe's outer module only steers encrypted traffic: the router still
// answers echo requests to its WAN address there.
bool ipmasq_pipe_runs_ipsec(datapipe* dp) {
  return dp_module_get(dp, "ipxfrm_inner") || dp_module_get(dp, "wireguard") || dp_module_get(dp, "ip6_wireguard");
}

// ---------------------------------------------------------------------------
// Receive slot.

void ipmasq_rcv_packet(dpmod* mod, sk_buff* skb) {
  ipmasq_state* st = ipmasq_nat_of(mod);
  if (!st) {
    dpmod_rcv_packet(mod, skb);
    return;
  }
  datapipe* dp = mod->dp;
  ipmasq_pktkey k;
  if (ipmasq_packet_key(mod, skb, &k) < 0) {
    dpmod_rcv_packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
    return;
  }
  const be32 S = k.saddr, D = k.daddr;
  const bool mc = is_multicast(D);
  u8* ip = skb->data + k.l3;
  const bool later = get_be16(ip + 6) & 0x1FFF;

  if (st->pcpc && k.protocol == IPM_PROTO_UDP && !later && k.sport == kPcpServerPort &&
      S == pcpc_server_ipv4(st->pcpc) &&
      (pcpc_ctx_matches_ipv4(st->pcpc, D, k.dport) || (k.dport == kPcpClientPort && D == addr_of(0xE0000001u)))) {
    pcpc_rcv_packet_ipv4(mod, skb);
    return;
  }
  if (k.protocol == IPM_PROTO_ICMP && !mc) {
    ipmasq_demasq_icmp(mod, skb);
    return;
  }
  if (dp->snd4.ipaddr == addr_of(0xC0000002u) && D == dp->snd4.ipaddr) {
    dpmod_rcv_packet_reject(mod, skb);
    return;
  }
  if (mc && k.protocol != kProtoIgmp) {
    if (always_passes(D) || ipmasqmc_forward_ok(mod->dp, D, S))
      dpmod_rcv_packet(mod, skb);
    else
      dpmod_rcv_packet_drop(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
    return;
  }
  if (ipmasq_has_ports(k.protocol) && !later) {
    if ((k.protocol == IPM_PROTO_TCP || k.protocol == IPM_PROTO_UDP) && k.dport == kDiscardPort) {
      dpmod_rcv_packet_drop(mod, skb, DP_DROP_DISCARD_SERVICE);
      return;
    }
    if (const s46_port_restriction* pr = dp->port_restriction) {
      u32 f = 0;
      masq_out_get_masqaddr_for_saddr(dp, D, &f);
      if ((f & IPMASQ_F_PORT_RESTRICTED) && !ipmasq_port_in_set(pr, k.dport)) {
        dpmod_rcv_packet_drop(mod, skb, DP_DROP_MASQ_PORT_RESTRICTION);
        return;
      }
    }
  } else if (k.protocol == kProtoEsp && !later && k.l4len >= 4) {
    if (ipmasq_espin* r = ipmasq_espin_find(st, S, get_be32(ip + k.ihl))) {
      deliver_espin(skb, ip, k.ihl, r);
      dpmod_rcv_packet(mod, skb);
      return;
    }
  }

  ipmasqentry* e = ipmasq_flow_entry(mod, skb);
  if (!e) {
    ipmasqmapping* m = nullptr;
    e = masq_in_get(st, k.protocol, S, k.sport, D, k.dport, &m);
    // The mapping comes pinned (without an entry): its owner may end while
    // the entry is made, the mapping stays until the pin goes.
    if (!e) {
      const bool done = open_entry(mod, st, k, m, skb, &e) == unsolicited::done;
      if (m) ipmasq_mapping_unpin(m);
      if (done) return;
    }
  }

  if (ipmasq_has_ports(k.protocol)) {
    const u32 f = e->flags.load();
    if (f & IPMASQ_F_LISTEN) {
      e = spawn_from_listen(mod, st, e, k, skb);
      if (!e) {
        dpmod_rcv_packet_drop(mod, skb, DP_DROP_MASQ_RESOURCE);
        return;
      }
    } else {
      const bool ra = f & IPMASQ_F_RADDR_OPEN, rp = f & IPMASQ_F_RPORT_OPEN;
      if (ra && rp)
        ipmasq_set_dst(e, S, k.sport);
      else if (ra)
        ipmasq_set_dstaddr(e, S);
      else if (rp)
        ipmasq_set_dstport(e, k.sport);
      notify_update_connection(e);
    }
  }

  bool rewritten = false;
  if (!later && (dp->nat.mode == DP_NAT_MASQUERADING || (e->flags.load() & IPMASQ_F_VPN)))
    rewritten = ipmasq_rewrite(k, ip, IPMASQ_DIR_RCV, e->internal_addr, e->internal_port);
  bool changed = rewritten;

  if (ipmasq_appldata(e)) {
    if (ipmasq_app_packet(e, IPMASQ_DIR_RCV, &skb, k)) changed = true;
    if (!skb) {
      ipmasq_put(e);
      return;
    }
    ip = skb->data + k.l3;
  }
  if (changed) {
    ipmasq_ip_csum(ip, k.ihl);
    DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
  }
  const u8* tcp = k.protocol == IPM_PROTO_TCP && !later ? ip + k.ihl : nullptr;
  ipmasq_conn_update(e, IPMASQ_DIR_RCV, tcp, skb, !rewritten);
  ipmasq_flow_bookkeeping(e, IPMASQ_DIR_RCV, skb, tcp, true);
  dpmod_rcv_packet(mod, skb);
  ipmasq_put(e);
}

// ---------------------------------------------------------------------------
// Pass-through forwards.

int ipmasq_forward_possible(dpmod* mod, u8 protocol, be32 daddr, u16, be32) {
  datapipe* dp = mod->dp;
  if (dp->nat.mode == DP_NAT_TRANSPARENT && !(dp->masqaddr != be32{} && daddr == dp->masqaddr) &&
      daddr != dp->rcv4.ipaddr)
    return 1;
  if (dpmod_is_virtualaddress(mod, daddr)) return 1;
  return igmp_may_open(dp, protocol, daddr) ? 1 : 0;
}

ipmasqentry* ipmasq_forward_new(dpmod* mod, u8 protocol, be32 saddr, u16 sport, be32 daddr, u16 dport,
                                sk_buff* skb) {
  ipmasq_state* st = ipmasq_nat_of(mod);
  if (!st) return nullptr;
  datapipe* dp = mod->dp;
  u32 slot = IPMASQ_TO_ANY;
  if (protocol == IPM_PROTO_UDP || protocol == IPM_PROTO_UDPLITE) slot = IPMASQ_TO_UDP;
  if (protocol == IPM_PROTO_TCP) slot = IPMASQ_TO_TCP;
  ipmasqentry* e = nullptr;
  if (protocol == kProtoIgmp && is_multicast(daddr)) {
    if (!igmp_may_open(dp, protocol, daddr)) return nullptr;
    e = ipmasq_new(mod, protocol, daddr, dport, saddr, sport, daddr, dport, IPMASQ_F_INBOUND | IPMASQ_F_KEEPADDR, skb);
  } else if (dpmod_is_virtualaddress(mod, daddr)) {
    be32 v{};
    if (dpmod_get_virtualaddress(mod, &v, protocol, daddr, saddr, dport, sport) != 1 || v != daddr) {
      char a[16];
      ipmasq_addr2str(daddr, a);
      errmsg("ipmasq_forward: no mapping for virtual ip %s, uups.", a);
      return nullptr;
    }
    e = ipmasq_new(mod, protocol, dp->rcv4.ipaddr, dport, saddr, sport, daddr, dport,
                   IPMASQ_F_INBOUND | IPMASQ_F_VPN, skb);
    if (e) {
      SpinLockBh g(&mod->lock);
      e->state_letter = 'S';
      if (e->mapping) e->mapping->state_letter = 'S';
    }
  } else if (dp->nat.mode == DP_NAT_TRANSPARENT) {
    if ((dp->masqaddr != be32{} && daddr == dp->masqaddr) || daddr == dp->rcv4.ipaddr) return nullptr;
    e = ipmasq_new(mod, protocol, daddr, dport, saddr, sport, daddr, dport, IPMASQ_F_INBOUND | IPMASQ_F_KEEPADDR, skb);
  }
  if (e) arm_new(mod, e, timeout_of(st, slot));
  return e;
}

// ---------------------------------------------------------------------------
// Fragments.

void ipmasq_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  ipmasq_state* st = ipmasq_nat_of(mod);
  if (!st) {
    dpmod_rcv_frag(mod, skb, frag);
    return;
  }
  datapipe* dp = mod->dp;
  ipmasq_pktkey k;
  if (ipmasq_packet_key(mod, skb, &k) < 0 || !frag) {
    dpmod_rcv_packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
    return;
  }
  u8* ip = skb->data + k.l3;
  const be32 S = k.saddr, D = k.daddr;
  if (is_multicast(D) && k.protocol != kProtoIgmp) {
    if (always_passes(D) || ipmasqmc_forward_ok(mod->dp, D, S))
      dpmod_rcv_packet(mod, skb);
    else
      dpmod_rcv_packet_drop(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
    return;
  }
  if (k.protocol == kProtoEsp) {
    const u32 spi = u32(frag->sport) << 16 | frag->dport;
    if (ipmasq_espin* r = ipmasq_espin_find(st, S, spi)) {
      deliver_espin(skb, ip, k.ihl, r);
      dpmod_rcv_frag(mod, skb, frag);
      return;
    }
  }
  u16 rword = frag->sport, mword = frag->dport;
  u8 type = 0;
  if (k.protocol == IPM_PROTO_ICMP) {
    type = u8(frag->dport);
    if (type == 3 || type == 4 || type == 11) {
      dpmod_rcv_packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
      return;
    }
    const u8 req = icmp_rep2req(type);
    if (type == 8 || type == 13 || type == 15 || type == 17 || req != 255) {
      rword = u16((frag->dport & 0xFF00) | (req != 255 ? req : type));
      mword = frag->sport;
    }
  }
  ipmasqentry* e = ipmasq_flow_entry(mod, skb);
  if (!e) e = masq_in_get(st, k.protocol, S, rword, D, mword, nullptr);
  if (!e) {
    if (k.protocol == IPM_PROTO_ICMP && type == 8) {
      if (dp->icmp.echoflags & DP_ICMP_IGNORE_ECHO_V4) {
        dpmod_rcv_packet_drop(mod, skb, DP_DROP_IGNORE_ECHO);
        return;
      }
      if (D == dp->snd4.ipaddr || (dp->masqaddr != be32{} && D == dp->masqaddr)) {
        if (!dpmod_icmp_ratelimit_allow(mod, 0, 0)) {
          dpmod_rcv_packet_drop(mod, skb, DP_DROP_RATELIMIT_ECHO_REPLY);
          return;
        }
        put_be32(ip + 12, be32_to_cpu(D));
        put_be32(ip + 16, be32_to_cpu(S));
        ip[8] = 64;
        ipmasq_ip_csum(ip, k.ihl);
        DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
        dpmod_swap_hardheader(mod, skb);
        dpmod_snd_packet(mod, skb);
        return;
      }
    }
    dpmod_rcv_packet_drop(mod, skb, DP_DROP_MASQ_NO_ENTRY);
    return;
  }
  if (D != e->internal_addr) {
    put_be32(ip + 16, be32_to_cpu(e->internal_addr));
    ipmasq_ip_csum(ip, k.ihl);
    DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
  }
  ipmasq_flow_bookkeeping(e, IPMASQ_DIR_RCV, skb, nullptr, false);
  dpmod_rcv_frag(mod, skb, frag);
  ipmasq_put(e);
}

int ipmasq_rcv_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  ipmasq_state* st = ipmasq_nat_of(mod);
  ipmasq_pktkey k;
  if (st && frag && ipmasq_packet_key(mod, skb, &k) == 0) {
    datapipe* dp = mod->dp;
    if (dp->is_badguy4.func && dp->is_badguy4.func(dp, dp->is_badguy4.arg, k.saddr)) return IPFRAG_DROP;
    const u8* ip = skb->data + k.l3;
    if (get_be16(ip + 6) & 0x1FFF) return IPFRAG_WAIT;
    if (k.protocol == kProtoEsp) {
      if (ipmasq_espin* r = ipmasq_espin_find(st, k.saddr, u32(frag->sport) << 16 | frag->dport)) {
        ipmasq_espin_put(r);
        return IPFRAG_PASS;
      }
    }
    if ((k.protocol == IPM_PROTO_TCP || k.protocol == IPM_PROTO_UDP) && frag->dport == kDiscardPort) return IPFRAG_DROP;
  }
  const int next = dpmod_rcv_fragquery(mod, skb, frag);
  return next == IPFRAG_UNDECIDED ? IPFRAG_PASS : next;
}
