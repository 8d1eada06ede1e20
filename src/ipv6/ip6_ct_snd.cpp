// The IPv6 firewall's send path (LAN towards WAN): every unicast packet of
// the LAN opens or refreshes its connection, whose existence lets the
// answers in; the TCP state, the timers, the helpers' send hooks and the
// flow handle for the accelerator. Also the routing module's flow lookup.
#include <cstring>

#include "datapipe/dpflow.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"
#include "ipv6/ip6_ct_paths.h"
#include "platform/tez_pa.h"
#include "rules/ipproto.h"

namespace {

constexpr u8 kTcp = 6, kUdp = 17, kGre = 47, kIcmp6 = 58, kFrag = 44, kUdpLite = 136;
constexpr u8 kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;
constexpr u32 kTcpStateBits = IP6CT_F_ICMP_ERROR | IP6CT_F_REPLY | IP6CT_F_SYN | IP6CT_F_RST | IP6CT_F_FIN_IN |
                              IP6CT_F_FIN_OUT | IP6CT_F_SYNACK;

bool is_ext(u8 p) { return p == 0 || p == 43 || p == 44 || p == 59 || p == 60; }
bool is_port_proto(u8 p) { return p == kTcp || p == kUdp || p == 33 || p == 132 || p == kUdpLite; }

// The entry of the flow the packet already carries (the routing module found
// it), held; null when it carries none of this instance's live entries. The
// flow and its handle go under the instance lock, so they are read there.
ct_extern* flow_entry(dpmod* mod, sk_buff* skb) {
  if (!skb->gct) return nullptr;
  SpinLockBh g(&mod->lock);
  datapipe_flow* f = dp_packet_flow(skb);
  if (!f || f->ipversion != 6 || f->dp != mod->dp || !f->connentry) return nullptr;
  auto* e = static_cast<ct_extern*>(f->connentry);
  if (e->instance != mod || e->flow != f || !(e->lists & IP6CT_L_LRU)) return nullptr;
  atomic_inc(&e->use);
  return e;
}

// The send key: 0, 1 hand on untracked, -1 drop with *reason.
int snd_key(dpmod* mod, sk_buff* skb, const ip6ct_hdr& h, u16* k1, u16* k2, u32* reason) {
  const u8* l4 = h.l4p(skb);
  *k1 = *k2 = 0;
  if (is_port_proto(h.proto)) {
    if (!h.has(h.proto == kTcp ? 14 : 4)) {
      *reason = DP_DROP_PACKET_INVALID;
      return -1;
    }
    *k1 = get_be16(l4);
    *k2 = get_be16(l4 + 2);
    return 0;
  }
  if (h.proto != kIcmp6) return 0;
  if (!h.has(8)) {
    *reason = DP_DROP_PACKET_INVALID;
    return -1;
  }
  if (l4[0] == 128 && !dpmod_icmp6_ratelimit_allow(mod, 128)) {
    *reason = DP_DROP_RATELIMIT_ECHO_REQUEST;
    return -1;
  }
  if (l4[0] != 128 && l4[0] != 129) return 1;  // errors and informational messages
  dp_ports p;
  dpmod_snd_getports(mod, kIcmp6, l4, &p);
  *k1 = p.source;
  *k2 = p.dest;
  return 0;
}

// The use-list move and the timer in one section: a packet takes the lock
// once here.
void used_and_armed(ct_extern* e, u32 secs) {
  SpinLockBh g(&e->instance->lock);
  ct_extern_used_nolock(e);
  ip6_ct_arm_nolock(e, secs);
}

void on_packet(dpmod* mod, sk_buff* skb, const ip6ct_hdr& h, ct_extern* e) {
  u32 F = ip6_ct_flags(e);
  if (F & IP6CT_F_INCOMING) {
    ip6_ct_set_flags(e, IP6CT_F_REPLY);
    F = ip6_ct_flags(e);
  }
  const u8* l4 = h.l4p(skb);
  if (e->protocol == kTcp) {
    const u8 tf = l4[13];
    if (tf & kTcpRst) {
      ip6_ct_set_flags(e, IP6CT_F_RST);
    } else if (tf & kTcpFin) {
      ip6_ct_set_flags(e, IP6CT_F_FIN_OUT);
    } else if (tf & kTcpSyn) {
      // A SYN starts the connection's state afresh.
      __atomic_fetch_and(&e->flags, ~kTcpStateBits, __ATOMIC_RELAXED);
      ip6_ct_set_flags(e, (tf & kTcpAck) ? IP6CT_F_REPLY | IP6CT_F_SYN | IP6CT_F_SYNACK : IP6CT_F_SYN);
    }
    const bool closed = (F & IP6CT_F_RST) || ((F & IP6CT_F_FIN_IN) && (F & IP6CT_F_FIN_OUT));
    used_and_armed(e, closed ? 0 : ct_tcp_get_timeout(e));
    if ((tf & (kTcpAck | kTcpSyn | kTcpFin | kTcpRst)) == kTcpAck &&
        (ip6_ct_flags(e) & (IP6CT_F_FIN_IN | IP6CT_F_FIN_OUT)))
      tez_pa_do_not_accelerate(skb);
  } else {
    used_and_armed(e, ip6_ct_timeout_of(e, false));
    if (e->protocol == kUdp && (e->internal_port == 123 || ip6_ct_rport(e) == 123)) tez_pa_do_not_accelerate(skb);
  }
  if (ip6_ct_appldata* ad = __atomic_load_n(&e->appldata, __ATOMIC_ACQUIRE))
    if (ad->app && ad->app->snd_snoop) {
      ad->app->snd_snoop(ad->app, e, skb);
      tez_pa_do_not_accelerate(skb);
    }
  ip6_ct_flow_bookkeeping(e, IP6CT_DIR_SND, skb, e->protocol == kTcp ? l4 : nullptr, true);
  dpmod_snd_packet(mod, skb);
  ct_extern_put(e);
}

}  // namespace

void ip6_ct_snd_packet(dpmod* mod, sk_buff* skb) {
  ip6ct_hdr h;
  if (ip6_ct_locate(mod, skb, &h) < 0) return dpmod_snd_packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
  const u8* src = h.ip6 + 8;
  const u8* dst = h.ip6 + 24;
  if (dst[0] == 0xff) return dpmod_snd_packet(mod, skb);
  if (is_ext(h.proto)) {
    if (ip6_ct_log_allowed(mod, IP6CT_LOG_SND_EXT))
      dpmod_errmsg(mod, "snd_packet: BUG ?? protocol %s is ext", ipproto2str(h.proto));
    return dpmod_snd_packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
  }
  u16 k1, k2;
  u32 reason = 0;
  const int k = snd_key(mod, skb, h, &k1, &k2, &reason);
  if (k < 0) return dpmod_snd_packet_drop(mod, skb, reason);
  if (k > 0) return dpmod_snd_packet(mod, skb);
  ct_extern* e = flow_entry(mod, skb);
  if (!e) {
    e = ct_extern_out_get(mod, h.proto, src, k1, dst, k2, 0, nullptr);
    // A pinhole waits for the WAN's connection: a LAN packet that only its
    // wildcard matches opens a connection of its own.
    if (e && (ip6_ct_flags(e) & IP6CT_F_WILDCARD) && ip6_ct_rport(e) != k2) {
      ct_extern_put(e);
      e = nullptr;
    }
  }
  // The endpoint is found again inside the creation's own section: an
  // endpoint pointer is not kept past the lookup's lock.
  if (!e) e = ct_extern_new_simple(mod, h.proto, src, k1, dst, k2, 0);
  if (!e) return dpmod_snd_packet_drop(mod, skb, DP_DROP_MASQ_RESOURCE);
  on_packet(mod, skb, h, e);
}

int ip6_ct_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  ip6ct_hdr h;
  if (ip6_ct_locate(mod, skb, &h) < 0) return IPFRAG_DROP;
  if (h.ip6[24] == 0xff) return dpmod_snd_fragquery(mod, skb, frag);
  const u32 fh = u32(skb_transport_offset(skb));
  const u8 p = frag->protocol;
  if (fh + 8 <= h.end && (get_be16(skb->data + fh + 2) & ~7u) && (is_port_proto(p) || p == kIcmp6 || p == kGre)) {
    const int a = dpmod_snd_fragquery(mod, skb, frag);
    return a == IPFRAG_PASS ? IPFRAG_WAIT : a;
  }
  // The send key of a request is (code << 8 | 129, identifier).
  if (p == kIcmp6 && (frag->sport & 0xFF) == 129 && !dpmod_icmp6_ratelimit_allow(mod, 128)) return IPFRAG_DROP;
  return dpmod_snd_fragquery(mod, skb, frag);
}

void ip6_ct_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  if (skb->len < u32(mod->encaplen) + 40) return dpmod_snd_packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
  if (skb->network_header == DP_HDR_UNSET || skb_network_header(skb) < skb->data)
    skb_set_network_header(skb, int(mod->encaplen));
  const u8* ip6 = skb->data + skb_network_offset(skb);
  const u8* src = ip6 + 8;
  const u8* dst = ip6 + 24;
  if (dst[0] == 0xff) return dpmod_snd_frag(mod, skb, frag);
  const u8 cached = DP_PACKET_CB(skb)->l4proto;
  if (cached != kFrag && ip6_ct_log_allowed(mod, IP6CT_LOG_SND_FRAG))
    dpmod_errmsg(mod, "snd_frag: BUG ?? protocol %s is not fragment", ipproto2str(cached));
  const u8 proto = frag->protocol;
  if (proto == kIcmp6) {
    const u8 t = u8(frag->sport & 0xFF);
    if (t == 0) return dpmod_snd_packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
    if (t != 128 && t != 129) return dpmod_snd_packet_drop(mod, skb, DP_DROP_BY_FIREWALL);
  }
  ct_extern* e = ct_extern_out_get(mod, proto, src, frag->sport, dst, frag->dport, 0, nullptr);
  // A connection made for a fragment gets no timer: it goes with the put.
  if (!e) e = ct_extern_new_simple(mod, proto, src, frag->sport, dst, frag->dport, 0);
  if (!e) return dpmod_snd_packet_drop(mod, skb, DP_DROP_MASQ_RESOURCE);
  ct_extern_used(e);
  ip6_ct_flow_bookkeeping(e, IP6CT_DIR_SND, skb, nullptr, false);
  dpmod_snd_frag(mod, skb, frag);
  ct_extern_put(e);
}

datapipe_flow* dp_ip6_get_snd_flow(datapipe* dp, sk_buff* skb) {
  ip6_ct_ctx* ctx = dp ? __atomic_load_n(&dp->ip6_ct, __ATOMIC_ACQUIRE) : nullptr;
  if (!ctx || !skb) return nullptr;
  dpmod* mod = ctx->instance;
  ip6ct_hdr h;
  if (ip6_ct_locate(mod, skb, &h) < 0 || h.proto == kFrag) return nullptr;
  const u8* l4 = h.l4p(skb);
  dp_ports p{};
  if (is_port_proto(h.proto) || h.proto == kGre) {
    if (!h.has(h.proto == kGre ? 8 : 4)) return nullptr;
    dpmod_snd_getports(mod, h.proto, l4, &p);
  } else if (h.proto == kIcmp6) {
    if (!h.has(8)) return nullptr;
    dpmod_snd_getports(mod, h.proto, l4, &p);
  }
  ct_extern* e = ct_extern_out_get(mod, h.proto, h.ip6 + 8, p.source, h.ip6 + 24, p.dest, 0, nullptr);
  if (!e) return nullptr;
  datapipe_flow* f = ct_extern_touch(e) ? e->flow : nullptr;
  ct_extern_put(e);
  return f;
}
