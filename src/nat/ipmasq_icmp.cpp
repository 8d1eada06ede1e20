// ICMP through the NAT. Queries (echo, timestamp, information, address
// mask) are connections keyed by their identifier: the host's identifier is
// the internal port, the one used outside the masquerading port, and the
// remote "port" is code x 256 + request type. Errors carry the first bytes
// of the packet they are about and follow that packet's entry; the
// embedded header is rewritten to what the other side sent or expects.
#include "nat/ipmasq_icmp.h"

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "nat/ipmasq_rcv.h"
#include "nat/ipmasq_snd.h"
#include "nat/pcp.h"
#include "nat/pcp44.h"

namespace {

constexpr u16 kPcpServerPort = 5351;

bool is_request(u8 t) { return t == 8 || t == 13 || t == 15 || t == 17; }
bool is_reply(u8 t) { return t == 0 || t == 14 || t == 16 || t == 18; }
bool is_error(u8 t) { return t == 3 || t == 4 || t == 5 || t == 11; }

// The embedded packet of an error, every offset checked to lie within
// the ICMP message.
struct embedded {
  u32 off;  // embedded IP header, from the ICMP header
  u32 ihl;
  u8 protocol;
  be32 saddr, daddr;
  u16 sport, dport;  // embedded ICMP: identifier in sport, key in dport
  u32 l4;            // embedded transport header, from the ICMP header
};

bool needs_transport(u8 p) { return ipmasq_has_ports(p) || p == IPM_PROTO_ICMP; }

bool parse_embedded(const u8* icmp, u32 len, embedded* x) {
  if (len < 28) return false;
  const u8* eip = icmp + 8;
  const u32 ihl = (eip[0] & 0x0F) * 4u;
  if (ihl < 20 || 8 + ihl > len) return false;
  *x = {};
  x->off = 8;
  x->ihl = ihl;
  x->protocol = eip[9];
  x->saddr = cpu_to_be32(get_be32(eip + 12));
  x->daddr = cpu_to_be32(get_be32(eip + 16));
  x->l4 = 8 + ihl;
  if (!needs_transport(x->protocol)) return true;
  if (x->l4 + 8 > len) return false;
  const u8* t = icmp + x->l4;
  if (x->protocol == IPM_PROTO_ICMP) {
    const u8 type = t[0];
    const u8 req = is_reply(type) ? icmp_rep2req(type) : type;
    x->sport = get_be16(t + 4);
    x->dport = ipmasq_icmp_key(req, t[1]);
  } else {
    x->sport = get_be16(t);
    x->dport = get_be16(t + 2);
  }
  return true;
}

// Offset of the embedded transport checksum within its header, 0 when the
// protocol's sum does not cover the addresses.
u32 embedded_csum_at(u8 p) {
  switch (p) {
    case IPM_PROTO_UDP:
    case IPM_PROTO_UDPLITE:
    case IPM_PROTO_DCCP: return 6;
    case IPM_PROTO_TCP: return 16;
    default: return 0;
  }
}

// The embedded transport checksum after its address and port change, when
// its field lies within the message and it is in use (a UDP sum of 0 is
// "none" and stays so); false when it is to be left as it is.
bool embedded_sum_after(const u8* icmp, const embedded& x, u32 len, u32 olda, u32 newa, u16 oldp, u16 newp, u16* out) {
  const u32 at = embedded_csum_at(x.protocol);
  if (!at || x.l4 + at + 2 > len) return false;
  u16 c = get_be16(icmp + x.l4 + at);
  const bool udp = x.protocol == IPM_PROTO_UDP || x.protocol == IPM_PROTO_UDPLITE;
  if (udp && c == 0) return false;
  c = ipmasq_csum_adjust(ipmasq_csum_adjust(c, olda, newa, true), oldp, newp, false);
  // A UDP sum that comes out 0 goes as its other form: 0 is "none".
  *out = udp && c == 0 ? 0xFFFF : c;
  return true;
}

u32 timeout_of(const ipmasqentry* e, u32 slot) {
  return __atomic_load_n(&e->state->timeouts.slot[slot], __ATOMIC_RELAXED);
}

void touch(dpmod* mod, ipmasqentry* e, u32 slot, bool arm) {
  const u32 to = arm ? timeout_of(e, slot) : 0;
  SpinLockBh g(&mod->lock);
  if (!(e->marks & IPMASQ_EM_IN_LIST) || e->timeout == -1 || e->timeout == -2) return;
  masq_used_nolock(e);
  if (to) ipmasq_set_expire_nolock(e, s32(to));
}

void set_icmp_word(u8* icmp, u32 at, u16 v) {
  const u16 old = get_be16(icmp + at);
  if (old == v) return;
  put_be16(icmp + 2, ipmasq_csum_adjust(get_be16(icmp + 2), old, v, false));
  put_be16(icmp + at, v);
}

bool masquerades(datapipe* dp, const ipmasqentry* e) {
  return dp->nat.mode == DP_NAT_MASQUERADING || (e->flags.load() & IPMASQ_F_VPN);
}

// A query's address at `at` (12 source, 16 destination) and its
// identifier become `addr` and `id`.
void set_query_endpoint(sk_buff* skb, const ipmasq_pktkey& k, u32 at, be32 addr, u16 id) {
  u8* ip = skb->data + k.l3;
  if (get_be32(ip + at) != be32_to_cpu(addr)) {
    put_be32(ip + at, be32_to_cpu(addr));
    ipmasq_ip_csum(ip, k.ihl);
  }
  set_icmp_word(ip + k.ihl, 4, id);
  DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
}

// A query passed on in `dir`: its entry re-armed, the flow noted.
void query_done(dpmod* mod, ipmasqentry* e, int dir, sk_buff* skb) {
  touch(mod, e, IPMASQ_TO_ICMP, true);
  ipmasq_flow_bookkeeping(e, dir, skb, nullptr, true);
  if (dir == IPMASQ_DIR_SND)
    dpmod_snd_packet(mod, skb);
  else
    dpmod_rcv_packet(mod, skb);
  ipmasq_put(e);
}

// The ICMP message of a packet: its offset and length, the IP header's
// bytes checked; false when fewer than 8 bytes of ICMP are present.
bool icmp_of(dpmod* mod, sk_buff* skb, ipmasq_pktkey* k) {
  if (ipmasq_packet_key(mod, skb, k) < 0) return false;
  if (get_be16(skb->data + k->l3 + 6) & 0x1FFF) return false;
  return k->l4len >= 8;
}

// The router's own answer to an echo request: the same packet turned
// around.
void answer_echo(dpmod* mod, sk_buff* skb, const ipmasq_pktkey& k) {
  u8* ip = skb->data + k.l3;
  u8* icmp = ip + k.ihl;
  dpmod_swap_hardheader(mod, skb);
  put_be32(ip + 12, be32_to_cpu(k.daddr));
  put_be32(ip + 16, be32_to_cpu(k.saddr));
  ip[8] = 64;
  ipmasq_ip_csum(ip, k.ihl);
  const u16 oldw = get_be16(icmp);
  icmp[0] = 0;
  put_be16(icmp + 2, ipmasq_csum_adjust(get_be16(icmp + 2), oldw, get_be16(icmp), false));
  DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
  skb = dp_packet_change_direction_to_snd(mod->dp, skb);
  if (skb) dpmod_snd_packet(mod, skb);
}

}  // namespace

// ---------------------------------------------------------------------------
// From the host side.

void ipmasq_masq_icmp(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  ipmasq_pktkey k;
  if (!icmp_of(mod, skb, &k)) {
    dpmod_snd_packet_drop(mod, skb, DP_DROP_MASQ_ICMP);
    return;
  }
  u8* ip = skb->data + k.l3;
  u8* icmp = ip + k.ihl;
  const u8 type = icmp[0], code = icmp[1];
  const u16 id = get_be16(icmp + 4);

  if (is_reply(type) || is_request(type)) {
    const u16 key = ipmasq_icmp_key(is_reply(type) ? icmp_rep2req(type) : type, code);
    if (type == 8 && !dpmod_icmp_ratelimit_allow(mod, 8, 0)) {
      dpmod_snd_packet_drop(mod, skb, DP_DROP_RATELIMIT_ECHO_REQUEST);
      return;
    }
    ipmasqentry* e = ipmasq_flow_entry(mod, skb);
    if (!e) e = ipmasq_out_get(mod, IPM_PROTO_ICMP, k.saddr, id, k.daddr, key);
    if (!e && is_request(type)) {
      e = ipmasq_backward_new(mod, IPM_PROTO_ICMP, k.saddr, id, k.daddr, key, 0, skb);
      if (!e) e = ipmasq_new_simple(mod, IPM_PROTO_ICMP, k.saddr, id, k.daddr, key, skb);
    }
    if (!e) {
      dpmod_snd_packet_drop(mod, skb, DP_DROP_MASQ_ICMP);
      return;
    }
    if (masquerades(dp, e)) set_query_endpoint(skb, k, 12, e->masq_addr, e->wire_masq_port);
    query_done(mod, e, IPMASQ_DIR_SND, skb);
    return;
  }
  embedded x;
  if (!is_error(type) || !parse_embedded(icmp, k.l4len, &x)) {
    dpmod_snd_packet_drop(mod, skb, DP_DROP_MASQ_ICMP);
    return;
  }
  // The host answers a packet from outside: its source is the remote end,
  // its destination the host.
  ipmasqentry* e = x.protocol == IPM_PROTO_ICMP ? nullptr : ipmasq_flow_entry(mod, skb);
  if (!e && x.protocol == IPM_PROTO_ICMP)
    e = ipmasq_out_get(mod, x.protocol, x.daddr, x.sport, x.saddr, x.dport);
  else if (!e)
    e = ipmasq_out_get(mod, x.protocol, x.daddr, x.dport, x.saddr, x.sport);
  if (!e) {
    dpmod_snd_packet_drop(mod, skb, DP_DROP_MASQ_ICMP);
    return;
  }
  if (masquerades(dp, e)) {
    u8* eip = icmp + x.off;
    const u32 olda = be32_to_cpu(x.daddr), newa = be32_to_cpu(e->masq_addr);
    if (k.saddr != e->masq_addr) {
      put_be32(ip + 12, newa);
      ipmasq_ip_csum(ip, k.ihl);
    }
    if (olda != newa) {
      put_be16(icmp + 2, ipmasq_csum_adjust(get_be16(icmp + 2), olda, newa, true));
      put_be32(eip + 16, newa);
      const u16 oldsum = get_be16(eip + 10);
      ipmasq_ip_csum(eip, x.ihl);
      put_be16(icmp + 2, ipmasq_csum_adjust(get_be16(icmp + 2), oldsum, get_be16(eip + 10), false));
    }
    if (ipmasq_has_ports(x.protocol)) {
      // The embedded copy goes back as the remote sent it, its transport
      // sum included.
      if (u16 c; embedded_sum_after(icmp, x, k.l4len, olda, newa, x.dport, e->wire_masq_port, &c))
        set_icmp_word(icmp, x.l4 + embedded_csum_at(x.protocol), c);
      set_icmp_word(icmp, x.l4 + 2, e->wire_masq_port);
    }
    else if (x.protocol == IPM_PROTO_ICMP)
      set_icmp_word(icmp, x.l4 + 4, e->wire_masq_port);
    DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
    e->flags.fetch_or(IPMASQ_F_ICMP_ERROR);
  }
  touch(mod, e, IPMASQ_TO_ICMP_ERROR, type == 3);
  ipmasq_flow_bookkeeping(e, IPMASQ_DIR_SND, skb, nullptr, false);
  dpmod_snd_packet(mod, skb);
  ipmasq_put(e);
}

// ---------------------------------------------------------------------------
// From the device end.

namespace {

// An unsolicited query: the routes that may open its entry, in order; null
// when none did (the packet untouched) or the packet was answered (`done`).
ipmasqentry* open_query(dpmod* mod, sk_buff* skb, const ipmasq_pktkey& k, u8 type, u16 id, u16 key, bool* done) {
  datapipe* dp = mod->dp;
  const be32 S = k.saddr, D = k.daddr;
  const bool own = D == dp->snd4.ipaddr || (dp->masqaddr != be32{} && D == dp->masqaddr);
  if (dp->nat.mode == DP_NAT_TRANSPARENT && !(dp->masqaddr != be32{} && D == dp->masqaddr) && D != dp->rcv4.ipaddr)
    return ipmasq_new(mod, IPM_PROTO_ICMP, D, id, S, key, D, id, IPMASQ_F_INBOUND | IPMASQ_F_KEEPADDR, skb);
  if (type == 8 && own && !ipmasq_pipe_runs_ipsec(dp)) {
    *done = true;
    if (dp->icmp.echoflags & DP_ICMP_IGNORE_ECHO_V4)
      dpmod_rcv_packet_drop(mod, skb, DP_DROP_MASQ_ICMP);
    else if (dpmod_icmp_ratelimit_allow(mod, 0, 0))
      answer_echo(mod, skb, k);
    else
      dpmod_snd_packet_drop(mod, skb, DP_DROP_RATELIMIT_ECHO_REPLY);
    return nullptr;
  }
  if (ipmasq_forward_possible(mod, IPM_PROTO_ICMP, D, id, S))
    return ipmasq_forward_new(mod, IPM_PROTO_ICMP, S, key, D, id, skb);
  if (be32 v{}; dpmod_get_virtualaddress(mod, &v, IPM_PROTO_ICMP, D, S, id, key) == 1 && v != be32{}) {
    const be32 iaddr = v == D ? dp->rcv4.ipaddr : D;
    return ipmasq_new(mod, IPM_PROTO_ICMP, iaddr, id, S, key, v, id, IPMASQ_F_INBOUND | IPMASQ_F_VPN, skb);
  }
  if (pcp44* rec = pcp44_find_forward(ipmasq_state_of(dp), IPM_PROTO_ICMP, D, S, key)) {
    pcp44_put(rec);
    return ipmasq_new(mod, IPM_PROTO_ICMP, D, id, S, key, D, id, IPMASQ_F_INBOUND, skb);
  }
  return nullptr;
}

}  // namespace

void ipmasq_demasq_icmp(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  ipmasq_state* st = ipmasq_state_of(dp);
  ipmasq_pktkey k;
  if (!st || !icmp_of(mod, skb, &k)) {
    dpmod_rcv_packet_drop(mod, skb, DP_DROP_MASQ_ICMP);
    return;
  }
  u8* ip = skb->data + k.l3;
  u8* icmp = ip + k.ihl;
  const u8 type = icmp[0], code = icmp[1];
  const u16 id = get_be16(icmp + 4);

  if (is_reply(type) || is_request(type)) {
    const u16 key = ipmasq_icmp_key(is_reply(type) ? icmp_rep2req(type) : type, code);
    ipmasqentry* e = ipmasq_flow_entry(mod, skb);
    if (!e) e = masq_in_get(st, IPM_PROTO_ICMP, k.saddr, key, k.daddr, id, nullptr);
    if (!e && is_request(type)) {
      bool done = false;
      e = open_query(mod, skb, k, type, id, key, &done);
      if (done) return;
    }
    if (!e) {
      dpmod_rcv_packet_drop(mod, skb, DP_DROP_MASQ_ICMP);
      return;
    }
    if (is_reply(type)) e->flags.fetch_or(IPMASQ_F_ESTABLISHED);
    set_query_endpoint(skb, k, 16, e->internal_addr, e->internal_port);
    query_done(mod, e, IPMASQ_DIR_RCV, skb);
    return;
  }
  embedded x;
  if (!is_error(type) || !parse_embedded(icmp, k.l4len, &x)) {
    dpmod_rcv_packet_drop(mod, skb, DP_DROP_MASQ_ICMP);
    return;
  }
  // About a packet this pipe sent: its source is the masquerading end,
  // its destination the remote one.
  if (x.protocol == IPM_PROTO_UDP && x.dport == kPcpServerPort && st->pcpc) {
    const be32 server = pcpc_server_ipv4(st->pcpc);
    if (server != be32{} && x.daddr == server) {
      pcpc_rcv_error_v4(mod, server);
      dpmod_rcv_packet_drop(mod, skb, DP_DROP_MASQ_ICMP);
      return;
    }
  }
  ipmasqentry* e = x.protocol == IPM_PROTO_ICMP ? nullptr : ipmasq_flow_entry(mod, skb);
  if (!e) e = masq_in_get(st, x.protocol, x.daddr, x.dport, x.saddr, x.sport, nullptr);
  if (!e) {
    dpmod_rcv_packet_drop(mod, skb, DP_DROP_MASQ_ICMP);
    return;
  }
  e->flags.fetch_or(IPMASQ_F_ESTABLISHED);
  if (k.daddr != e->internal_addr) {
    put_be32(ip + 16, be32_to_cpu(e->internal_addr));
    ipmasq_ip_csum(ip, k.ihl);
  }
  u8* eip = icmp + x.off;
  u8* et = icmp + x.l4;
  const u32 olda = be32_to_cpu(x.saddr), newa = be32_to_cpu(e->internal_addr);
  if (ipmasq_has_ports(x.protocol)) {
    const u16 newp = e->internal_port;
    if (u16 c; embedded_sum_after(icmp, x, k.l4len, olda, newa, x.sport, newp, &c)) put_be16(et + embedded_csum_at(x.protocol), c);
    put_be16(et, newp);
  } else if (x.protocol == IPM_PROTO_ICMP) {
    set_icmp_word(et, 4, e->internal_port);
  }
  put_be32(eip + 12, newa);
  ipmasq_ip_csum(eip, x.ihl);
  put_be16(icmp + 2, 0);
  put_be16(icmp + 2, u16(~dp_csum_fold(dp_csum_partial(icmp, k.l4len, 0))));
  DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
  e->flags.fetch_or(IPMASQ_F_ICMP_ERROR);
  touch(mod, e, IPMASQ_TO_ICMP_ERROR, type == 3);
  ipmasq_flow_bookkeeping(e, IPMASQ_DIR_RCV, skb, nullptr, false);
  dpmod_rcv_packet(mod, skb);
  ipmasq_put(e);
}
