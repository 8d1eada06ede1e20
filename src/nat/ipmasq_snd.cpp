// The NAT send path: every IPv4 packet from the host side is tied to its
// NAT entry, its source rewritten to the masquerading endpoint with
// incremental checksum updates, its connection state and expiry kept and
// its flow noted; later fragments follow the entry of their first one.
#include "nat/ipmasq_snd.h"

#include <cstring>

#include "datapipe/dpflow.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"
#include "nat/ipmasq_icmp.h"
#include "nat/ipmasq_internal.h"
#include "nat/pcp44.h"
#include "platform/generic_ct.h"
#include "platform/rcu.h"
#include "platform/tez_pa.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

// Reads an outgoing packet's headers into a key, finds or makes its entry, and lets the later
// steps work from those two. The send slot tries the packet's flow, then a lookup, then a new
// entry under a found mapping, a keep-address entry and last a simple one. It then rewrites the
// packet, updates state and expiry, ties the packet to the flow, sends it and puts its reference.
// The rewrite takes the old values from the key, so the key must be read before the bytes change.
// Mappings and expiry change under the instance lock, connection state bits by atomic operations.
constexpr u8 kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;
constexpr u16 kGrePptp = 0x880B;

// Bytes of the transport header that the send slot reads or rewrites.
u32 transport_min(u8 p) {
  // Each size reaches past the checksum field: TCP's ends at byte 18, SCTP's at 12, the others' at
  // 8. GRE gets 0 here because the key reader checks its length itself.
  switch (p) {
    case IPM_PROTO_UDP:
    case IPM_PROTO_UDPLITE:
    case IPM_PROTO_DCCP: return 8;
    case IPM_PROTO_TCP: return 20;
    case IPM_PROTO_SCTP: return 12;
    default: return 0;
  }
}

// The mapping of an open internal port takes the first TCP packet's port;
// true when this packet taught it. An entry whose mapping learned already
// loses its marks, so that its later packets skip the lock.
bool learn_internal_port(ipmasqmapping* m, ipmasqentry* e, u16 sport) {
  SpinLockBh g(&m->instance->lock);
  constexpr u32 kOpen = IPMASQ_F_INTPORT_OPEN | IPMASQ_F_MASQPORT_FOLLOWS;
  // Tested under the lock, so of two first packets arriving together only one teaches the port;
  // the other finds the flag gone.
  if (!(m->flags & IPMASQ_F_INTPORT_OPEN)) {
    if (e) e->flags.fetch_and(~kOpen);
    return false;
  }
  // The mapping leaves the hash before its ports change and goes back afterwards, so that a lookup
  // under the lock does not meet it filed under its old port.
  ipmasq_mapping_unhash_nolock(m);
  m->flags &= ~u32(IPMASQ_F_INTPORT_OPEN);
  m->internal_port = sport;
  if (e) e->internal_port = sport;
  // With this flag the outside port is the inside one: a first packet from port 40000 sets both to
  // 40000, in the entry too.
  if (m->flags & IPMASQ_F_MASQPORT_FOLLOWS) {
    m->flags &= ~u32(IPMASQ_F_MASQPORT_FOLLOWS);
    m->masq_port = sport;
    if (e) e->wire_masq_port = e->mapping_masq_port = sport;
  }
  if (e) e->flags.fetch_and(~kOpen);
  mapping_hash_nolock(m);
  return true;
}

}  // namespace

bool ipmasq_rewrite(const ipmasq_pktkey& k, u8* ip, int dir, be32 addr_to, u16 port_to) {
  const bool rcv = dir == IPMASQ_DIR_RCV;
  u8* l4 = ip + k.ihl;
  // Sending rewrites the source (address at byte 12, port at 0), receiving the destination
  // (address at byte 16, port at 2).
  const u32 aoff = rcv ? 16 : 12, poff = rcv ? 2 : 0;
  const u32 olda = be32_to_cpu(rcv ? k.daddr : k.saddr), newa = be32_to_cpu(addr_to);
  const bool addr = olda != newa;
  const u16 oldp = rcv ? k.dport : k.sport, newp = port_to;
  const bool port = ipmasq_has_ports(k.protocol) && oldp != newp;
  bool port_done = port;
  switch (k.protocol) {
    case IPM_PROTO_UDP:
    case IPM_PROTO_UDPLITE: {
      u16 c = get_be16(l4 + 6);
      // A UDP sender that left the checksum out keeps it at zero; the port below is rewritten all
      // the same.
      if (c != 0) {
        if (addr) c = ipmasq_csum_adjust(c, olda, newa, true);
        if (port) c = ipmasq_csum_adjust(c, oldp, newp, false);
        // 0 on the wire means "no checksum" (and is invalid for UDP-Lite):
        // the same sum goes out as its other form.
        put_be16(l4 + 6, c ? c : 0xFFFF);
      }
      if (port) put_be16(l4 + poff, newp);
      break;
    }
    case IPM_PROTO_TCP: {
      u16 c = get_be16(l4 + 16);
      // The address counts although it lies outside the TCP header, because the checksum covers a
      // pseudo-header holding it.
      if (addr) c = ipmasq_csum_adjust(c, olda, newa, true);
      // Going from port 5000 to 6000 raises the sum by 1000, so a checksum of 0x1234 becomes
      // 0x0E4C.
      if (port) c = ipmasq_csum_adjust(c, oldp, newp, false);
      put_be16(l4 + 16, c);
      if (port) put_be16(l4 + poff, newp);
      break;
    }
    case IPM_PROTO_DCCP: {
      u16 c = get_be16(l4 + 6);
      if (addr) c = ipmasq_csum_adjust(c, olda, newa, true);
      if (port && (rcv || c != 0)) c = ipmasq_csum_adjust(c, oldp, newp, false);
      put_be16(l4 + 6, c);
      if (port) put_be16(l4 + poff, newp);
      break;
    }
    case IPM_PROTO_SCTP:
      // A packet sent without checksum keeps its port: nothing to redo.
      if (port && (rcv || get_be32(l4 + 8) != 0)) {
        // A CRC cannot be adjusted by the 16-bit sums used above, so it is computed afresh, after
        // the new port is in place. An address change alone needs nothing, as SCTP's CRC covers no
        // pseudo-header.
        put_be16(l4 + poff, newp);
        const u32 crc = sctp_end_cksum(sctp_start_cksum(l4, k.l4len));
        memcpy(l4 + 8, &crc, 4);
      } else {
        // The port was left as it was, so only a changed address may make the result true.
        port_done = false;
      }
      break;
    case IPM_PROTO_GRE:
      // The PPTP call ID is the port of GRE towards the host.
      port_done = rcv && k.l4len >= 8 && get_be16(l4 + 2) == kGrePptp && k.dport != newp;
      if (port_done) put_be16(l4 + 6, newp);
      break;
    default: break;
  }
  // This leaves the IP header checksum stale; the send slot sums it again when the result is true.
  if (addr) put_be32(ip + aoff, newa);
  return addr || port_done;
}

namespace {

u32 pick_timeout(const ipmasqentry* e, u32 slot) { return __atomic_load_n(&e->state->timeouts.slot[slot], __ATOMIC_RELAXED); }

}  // namespace

// ---------------------------------------------------------------------------
// Helpers of the packet paths.

ipmasq_state* ipmasq_nat_of(dpmod* mod) {
  ipmasq_state* st = mod ? ipmasq_state_of(mod->dp) : nullptr;
  return st && st->instance == mod ? st : nullptr;
}

void ipmasq_ip_csum(u8* ip, u32 ihl) {
  // The field itself lies within the summed bytes and has to count as zero.
  put_be16(ip + 10, 0);
  put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, ihl, 0))));
}

// No lock: released entries stay readable for a grace period, and one
// being released refuses the reference.
ipmasqentry* ipmasq_flow_entry(dpmod* mod, sk_buff* skb) {
  if (!skb->gct) return nullptr;
  rcu_read_lock();
  ipmasqentry* e = ipmasq_entry_of_flow(mod, skb);
  rcu_read_unlock();
  return e;
}

// ---------------------------------------------------------------------------
// Packet key.

int ipmasq_packet_key(dpmod* mod, sk_buff* skb, ipmasq_pktkey* k) {
  // Without a usable network header the IP header is taken to start right behind the
  // encapsulation.
  if (skb->network_header == DP_HDR_UNSET || skb_network_header(skb) < skb->data)
    skb_set_network_header(skb, int(mod->encaplen));
  const u32 l3 = u32(skb_network_offset(skb));
  // The fixed 20 bytes must be present before any field is read; options and total length are
  // checked once they are known.
  if (skb->len < l3 + 20) return -1;
  const u8* ip = skb->data + l3;
  if ((ip[0] >> 4) != 4) return -1;
  const u32 ihl = (ip[0] & 0x0F) * 4u;
  const u32 tot = get_be16(ip + 2);
  if (ihl < 20 || tot < ihl || l3 + tot > skb->len) return -1;
  const u16 fragword = get_be16(ip + 6);
  *k = {};
  k->protocol = ip[9];
  // The mask takes the more-fragments bit and the offset but not don't-fragment. A first fragment
  // is thus marked here, yet passes the offset test below and has its ports read.
  k->fragment = (fragword & 0x3FFF) != 0;
  k->ihl = u16(ihl);
  k->saddr = cpu_to_be32(get_be32(ip + 12));
  k->daddr = cpu_to_be32(get_be32(ip + 16));
  k->l3 = l3;
  k->l4 = l3 + ihl;
  // Counted from the total length, not the buffer, so trailing padding stays out: total 40 with a
  // 20-byte header gives 20, even in a buffer of 46.
  k->l4len = tot - ihl;
  skb_set_transport_header(skb, int(k->l4));
  DP_PACKET_CB(skb)->l4proto = k->protocol;
  // This is success with both ports left at zero; the fragment path takes them from the fragment
  // record instead.
  if (fragword & 0x1FFF) return 0;  // a later fragment: no transport header
  const u8* l4 = ip + ihl;
  if (ipmasq_has_ports(k->protocol)) {
    if (k->l4len < transport_min(k->protocol)) return -1;
    if (k->protocol == IPM_PROTO_TCP) {
      // The upper four bits count 32-bit words: 5 means 20 bytes, 15 means 60.
      const u32 doff = (l4[12] >> 4) * 4u;
      if (doff < 20 || doff > k->l4len) return -1;
    }
    k->sport = get_be16(l4);
    k->dport = get_be16(l4 + 2);
  } else if (k->protocol == IPM_PROTO_GRE) {
    if (k->l4len < 4) return -1;
    if (get_be16(l4 + 2) == kGrePptp) {
      if (k->l4len < 8) return -1;
      // Only the destination side gets the call ID; the source port stays zero, as both do for
      // other GRE.
      k->dport = get_be16(l4 + 6);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Shared steps.

void ipmasq_conn_update(ipmasqentry* e, int dir, const u8* l4, sk_buff* skb, bool move) {
  u32 f = e->flags.load();
  const bool inbound = f & IPMASQ_F_INBOUND;
  // A packet against the opening direction is the answer: sent on an inbound entry, or received on
  // an outbound one. The flag is tested first so that later packets do not write to the shared
  // word.
  if ((dir == IPMASQ_DIR_SND) == inbound && !(f & IPMASQ_F_ESTABLISHED))
    f = e->flags.fetch_or(IPMASQ_F_ESTABLISHED) | IPMASQ_F_ESTABLISHED;
  const u16 ip = e->internal_port, rp = e->remote_port;
  auto either = [&](u16 p) { return ip == p || rp == p; };
  u32 before = f;
  u32 to;
  bool closed_before = false;
  bool no_accel = false;
  // This comes before the protocol tests, so such an entry gets its own timeout whatever its ports
  // are.
  if (__atomic_load_n(&e->h323_data, __ATOMIC_RELAXED)) {
    to = pick_timeout(e, IPMASQ_TO_H323_DATA);
  } else if (e->protocol == IPM_PROTO_UDP || e->protocol == IPM_PROTO_UDPLITE) {
    // The first match wins: an entry between ports 53 and 5060 counts as DNS, not SIP.
    if (either(53))
      to = pick_timeout(e, (f & IPMASQ_F_ESTABLISHED) ? IPMASQ_TO_UDP_DNS : IPMASQ_TO_UDP_EARLY);
    else if (either(5060))
      to = pick_timeout(e, IPMASQ_TO_SIP);
    else if (either(123))
      to = pick_timeout(e, inbound ? IPMASQ_TO_UDP_NTP_IN : IPMASQ_TO_UDP_NTP_OUT);
    else
      to = pick_timeout(e, (f & IPMASQ_F_SYMMETRIC) && !(f & IPMASQ_F_ESTABLISHED) ? IPMASQ_TO_UDP_EARLY
                                                                                   : IPMASQ_TO_UDP);
    no_accel = e->protocol == IPM_PROTO_UDP && either(123);
  } else if (e->protocol == IPM_PROTO_TCP && l4) {
    const u8 tf = l4[13];
    constexpr u32 kFresh = IPMASQ_F_ICMP_ERROR | IPMASQ_F_ESTABLISHED | IPMASQ_F_SYN | IPMASQ_F_RST |
                           IPMASQ_F_FIN_IN | IPMASQ_F_FIN_OUT | IPMASQ_F_SYNACK;
    // Every change is one atomic operation: two processors handling
    // segments of one connection must not lose each other's bits.
    auto restart = [&](u32 set) {
      // Clearing and setting happen in one exchange; a failed attempt reloads the flags and tries
      // again, so a bit set meanwhile outside the cleared group survives.
      u32 old = e->flags.load();
      while (!e->flags.compare_exchange_weak(old, (old & ~kFresh) | set)) {
      }
      return (old & ~kFresh) | set;
    };
    // RST outranks FIN and FIN outranks SYN, so a segment carrying several of them counts once, by
    // the strongest.
    if (tf & kTcpRst) {
      f = e->flags.fetch_or(IPMASQ_F_RST) | IPMASQ_F_RST;
    } else if (tf & kTcpFin) {
      const u32 bit = dir == IPMASQ_DIR_SND ? IPMASQ_F_FIN_IN : IPMASQ_F_FIN_OUT;
      f = e->flags.fetch_or(bit) | bit;
    } else if ((tf & kTcpSyn) && !(tf & kTcpAck)) {
      // A SYN from inside wipes the FIN and RST bits of an earlier connection on the same ports.
      // One from outside only adds its bit and cannot reopen a closed connection.
      f = dir == IPMASQ_DIR_SND ? restart(IPMASQ_F_SYN) : e->flags.fetch_or(IPMASQ_F_SYN) | IPMASQ_F_SYN;
      // The state before is taken as freshly wiped, or an old close would keep the new connection
      // from getting its timeout.
      if (dir == IPMASQ_DIR_SND) before = f & ~u32(IPMASQ_F_SYN);
    } else if (tf & kTcpSyn) {
      if (dir == IPMASQ_DIR_SND) {
        f = restart(IPMASQ_F_SYN | IPMASQ_F_SYNACK | IPMASQ_F_ESTABLISHED);
        before = 0;
      } else {
        f = e->flags.fetch_or(IPMASQ_F_SYNACK) | IPMASQ_F_SYNACK;
      }
    }
    auto both_fins = [](u32 x) { return (x & IPMASQ_F_FIN_IN) && (x & IPMASQ_F_FIN_OUT); };
    // Judged by the state before this segment. The second FIN finds only one FIN bit in it and
    // arms the short timeout; the ACK after it finds both and no longer prolongs the entry.
    closed_before = (before & IPMASQ_F_RST) || both_fins(before);
    if ((tf & kTcpRst) || (f & IPMASQ_F_RST))
      to = pick_timeout(e, IPMASQ_TO_TCP_RST);
    else if (both_fins(f))
      to = pick_timeout(e, IPMASQ_TO_TCP_FIN);
    else if (f & IPMASQ_F_ESTABLISHED)
      to = pick_timeout(e, either(22) ? IPMASQ_TO_SSH : IPMASQ_TO_TCP);
    else
      to = pick_timeout(e, IPMASQ_TO_TCP_SYN);
    no_accel = (tf & (kTcpFin | kTcpSyn | kTcpRst | kTcpAck)) == kTcpAck && (f & (IPMASQ_F_FIN_IN | IPMASQ_F_FIN_OUT));
  } else {
    to = pick_timeout(e, IPMASQ_TO_ANY);
  }
  // Re-arming within the second the expiry was last set for the same time
  // moves nothing: the packet path leaves it (and the use order) alone,
  // and takes no lock for it.
  if (to && !closed_before &&
      !(__atomic_load_n(&e->timeout, __ATOMIC_RELAXED) == s32(to) &&
        __atomic_load_n(&e->expiry_second, __ATOMIC_RELAXED) == ctimer_elapsedsecs() + to)) {
    // The test above ran without the lock and only spares work. With a timeout of 60 set at second
    // 100, a packet in that second stops there, while one at second 101 expects 161 instead of 160
    // and comes here.
    SpinLockBh g(&e->instance->lock);
    // An entry that is going (flushed, invalidated, expiring now) is not
    // brought back by a late packet.
    if ((e->marks & IPMASQ_EM_IN_LIST) && e->timeout != -1 && e->timeout != -2) {
      if (move) masq_used_nolock(e);
      ipmasq_set_expire_nolock(e, s32(to));
    }
  }
  if (no_accel && skb) tez_pa_do_not_accelerate(skb);
}

void ipmasq_flow_bookkeeping(ipmasqentry* e, int dir, sk_buff* skb, const u8* tcp, bool latency) {
  datapipe_flow* F = e->flow;
  if (!F) return;
  // A packet tied to another flow gives that reference up and takes one of its own on the entry's
  // flow; one already tied correctly is left alone.
  if (generic_ct* ct = F->gct; skb->gct != ct) {
    skb_release_generic_ct(skb);
    generic_ct_get(ct);
    skb_set_generic_ct(skb, ct);
  }
  if (dir == IPMASQ_DIR_SND) __atomic_store_n(&F->countergroup_time, ctimer_elapsed64(1000), __ATOMIC_RELAXED);
  if (!latency) return;
  dp_flow_measure_latency(e->state->dp, F, dir == IPMASQ_DIR_SND, e->protocol == IPM_PROTO_TCP ? tcp : nullptr);
}

// ---------------------------------------------------------------------------
// Send slot.

void ipmasq_ready_to_send(dpmod* mod) {
  if (ipmasq_state* st = ipmasq_nat_of(mod)) pcp44_ready_to_send(st);
}

void ipmasq_snd_packet(dpmod* mod, sk_buff* skb) {
  ipmasq_state* st = ipmasq_nat_of(mod);
  if (!st) {
    dpmod_snd_packet(mod, skb);
    return;
  }
  datapipe* dp = mod->dp;
  ipmasq_pktkey k;
  if (ipmasq_packet_key(mod, skb, &k) < 0) {
    dpmod_snd_packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
    return;
  }
  if (k.protocol == IPM_PROTO_ICMP) {
    ipmasq_masq_icmp(mod, skb);
    return;
  }
  if (!ipmasq_has_ports(k.protocol)) {
    u32 f = 0;
    // A protocol without ports cannot be kept within a port range, so its sender gets an ICMP
    // protocol unreachable (type 3, code 2).
    masq_out_get_masqaddr_for_saddr(dp, k.saddr, &f);
    if (f & IPMASQ_F_PORT_RESTRICTED) {
      dpmod_rcv_icmp(mod, skb, 3, 2, 0);
      return;
    }
  }

  ipmasqentry* e = ipmasq_flow_entry(mod, skb);
  // Remembered because only an entry older than this packet needs a notice when its port is
  // learned below.
  bool existing = e != nullptr;
  if (!e) {
    u32 f = 0;
    const be32 maddr = masq_out_get_masqaddr_for_packet(mod, skb, &f);
    ipmasqmapping* m = nullptr;
    e = masq_out_get(mod, k.protocol, k.saddr, k.sport, k.daddr, k.dport, maddr, f & (IPMASQ_F_VPN | IPMASQ_F_KEEPADDR),
                     &m);
    existing = e != nullptr;
    // Noted now, since the mapping may go once it is unpinned, and the choice of the last fallback
    // still depends on it.
    const bool mapped = m != nullptr;
    if (!e && m) {
      // Reported with a pin: it cannot go while the entry is made.
      if (k.protocol == IPM_PROTO_TCP) learn_internal_port(m, nullptr, k.sport);
      e = ipmasq_new_with_mapping(mod, m, k.daddr, k.dport, 0, skb);
      ipmasq_mapping_unpin(m);
    }
    // While masquerading, this declines sources outside the nets exempt from it, which then fall
    // through to a simple entry.
    if (!e) e = ipmasq_backward_new(mod, k.protocol, k.saddr, k.sport, k.daddr, k.dport, 0, skb);
    if (!e)
      e = mapped ? ipmasq_new_simple(mod, k.protocol, k.saddr, k.sport, k.daddr, k.dport, skb)
                 : ipmasq_new_simple_unmapped(mod, k.protocol, k.saddr, k.sport, k.daddr, k.dport, skb);
    if (!e) {
      dpmod_snd_packet_drop(mod, skb, DP_DROP_MASQ_RESOURCE);
      return;
    }
  }
  // The order of the conditions matters: learning must run for a new entry too, and only the
  // notice is held back for it.
  if (k.protocol == IPM_PROTO_TCP && e->mapping && (e->flags.load() & IPMASQ_F_INTPORT_OPEN) &&
      learn_internal_port(e->mapping, e, k.sport) && existing)
    notify_update_connection(e);

  u8* ip = skb->data + k.l3;
  bool changed = false;
  // Outside masquerading mode only VPN entries have their source changed.
  if (dp->nat.mode == DP_NAT_MASQUERADING || (e->flags.load() & IPMASQ_F_VPN)) changed = ipmasq_rewrite(k, ip, IPMASQ_DIR_SND, e->masq_addr, e->wire_masq_port);

  if (ipmasq_appldata(e)) {
    if (ipmasq_app_packet(e, IPMASQ_DIR_SND, &skb, k)) changed = true;
    // The application step may have taken the packet; then only the entry's reference is left to
    // give back.
    if (!skb) {
      ipmasq_put(e);
      return;
    }
    // The step may also have put another buffer in its place, so the old header pointer cannot be
    // used any more.
    ip = skb->data + k.l3;
  }
  if (changed) {
    // Done once, after both steps that may have changed the packet.
    ipmasq_ip_csum(ip, k.ihl);
    DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
  }
  // A later TCP fragment has no header to read flags from; its null makes the state step fall back
  // to the general timeout.
  const u8* l4 = k.protocol == IPM_PROTO_TCP && !(get_be16(ip + 6) & 0x1FFF) ? ip + k.ihl : nullptr;
  ipmasq_conn_update(e, IPMASQ_DIR_SND, l4, skb);
  ipmasq_flow_bookkeeping(e, IPMASQ_DIR_SND, skb, l4, true);
  dpmod_snd_packet(mod, skb);
  ipmasq_put(e);
}

// ---------------------------------------------------------------------------
// Fragments.

void ipmasq_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  ipmasq_state* st = ipmasq_nat_of(mod);
  if (!st) {
    dpmod_snd_frag(mod, skb, frag);
    return;
  }
  ipmasq_pktkey k;
  if (ipmasq_packet_key(mod, skb, &k) < 0 || !frag) {
    dpmod_snd_packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
    return;
  }
  // The key of a later fragment holds no ports, so those kept in the fragment record stand in for
  // them.
  u16 sport = frag->sport, dport = frag->dport;
  if (k.protocol == IPM_PROTO_ICMP) {
    // For ICMP the low byte of the recorded destination port is the message type.
    const u8 type = u8(dport);
    if (type == 3 || type == 4 || type == 11) {
      dpmod_snd_packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
      return;
    }
    // A reply is looked up under its request's type, the upper byte kept: echo reply 0 becomes 8,
    // and 14, 16 and 18 become 13, 15 and 17.
    if (type == 0 || type == 14 || type == 16 || type == 18) dport = u16((dport & 0xFF00) | (type == 0 ? 8 : type - 1));
  }
  ipmasqentry* e = ipmasq_flow_entry(mod, skb);
  if (!e) e = ipmasq_out_get(mod, k.protocol, k.saddr, sport, k.daddr, dport);
  if (!e) {
    dpmod_snd_packet_drop(mod, skb, DP_DROP_MASQ_NO_ENTRY_FRAG);
    return;
  }
  u8* ip = skb->data + k.l3;
  // No transport checksum is touched here: it travels in the first fragment.
  if (k.saddr != e->masq_addr) put_be32(ip + 12, be32_to_cpu(e->masq_addr));
  // Receivers reassemble by the IP ID, so later fragments must carry the same one as the first.
  if (frag->rewritten_id != u16(frag->id)) put_be16(ip + 4, frag->rewritten_id);
  ipmasq_ip_csum(ip, k.ihl);
  DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
  ipmasq_flow_bookkeeping(e, IPMASQ_DIR_SND, skb, nullptr, false);
  dpmod_snd_frag(mod, skb, frag);
  ipmasq_put(e);
}

int ipmasq_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  // The next module is asked first, and a verdict other than undecided or pass stands.
  const int next = dpmod_snd_fragquery(mod, skb, frag);
  ipmasq_pktkey k;
  if (ipmasq_nat_of(mod) && ipmasq_packet_key(mod, skb, &k) == 0) {
    const u8* ip = skb->data + k.l3;
    const bool later = get_be16(ip + 6) & 0x1FFF;
    const u8 p = k.protocol;
    // Such a fragment cannot be tied to an entry before the first one has shown its ports, so
    // passing it on becomes waiting.
    if (later && (ipmasq_has_ports(p) || p == IPM_PROTO_ICMP || p == IPM_PROTO_GRE))
      return next == IPFRAG_UNDECIDED || next == IPFRAG_PASS ? IPFRAG_WAIT : next;
  }
  return next == IPFRAG_UNDECIDED ? IPFRAG_PASS : next;
}

// ---------------------------------------------------------------------------
// Keep-address entries.

ipmasqentry* ipmasq_backward_new(dpmod* mod, u8 protocol, be32 saddr, u16 sport, be32 daddr, u16 dport, u32 flags,
                                 sk_buff* skb) {
  ipmasq_state* st = ipmasq_nat_of(mod);
  if (!st) return nullptr;
  datapipe* dp = mod->dp;
  // A sender whose port is still open gets the shorter-lived early or SYN slot for UDP and TCP,
  // unless the entry is inbound.
  const bool known = (flags & IPMASQ_F_INBOUND) || sport;
  u32 slot = IPMASQ_TO_ANY;
  if (protocol == IPM_PROTO_UDP || protocol == IPM_PROTO_UDPLITE) slot = known ? IPMASQ_TO_UDP : IPMASQ_TO_UDP_EARLY;
  if (protocol == IPM_PROTO_TCP) slot = known ? IPMASQ_TO_TCP : IPMASQ_TO_TCP_SYN;
  if (dp->nat.mode == DP_NAT_MASQUERADING) {
    // The masquerading address itself never gets a keep-address entry, not even when an exempt net
    // contains it.
    if (dp->masqaddr != be32{} && saddr == dp->masqaddr) return nullptr;
    if (!ipmasq_in_nomasq_net(st, saddr)) return nullptr;
  }
  // Zero stands for "not known yet" in these arguments and becomes an open mark. An open source
  // port also lets the outside port follow it once learned.
  if (dport == 0) flags |= IPMASQ_F_RPORT_OPEN;
  if (daddr == be32{}) flags |= IPMASQ_F_RADDR_OPEN;
  if (sport == 0) flags |= IPMASQ_F_INTPORT_OPEN | IPMASQ_F_MASQPORT_FOLLOWS;
  be32 va{};
  if (dpmod_get_virtualaddress(mod, &va, protocol, saddr, daddr, sport, dport) == 1) return nullptr;
  be32 maddr = saddr;
  // A virtual address replaces the source and marks the entry as VPN; otherwise the source stays
  // visible outside. The port is kept either way.
  if (va != be32{}) {
    flags |= IPMASQ_F_VPN;
    maddr = va;
  } else {
    flags |= IPMASQ_F_KEEPADDR;
  }
  ipmasqentry* e = ipmasq_new(mod, protocol, saddr, sport, daddr, dport, maddr, sport, flags, skb);
  if (!e) return nullptr;
  const u32 to = __atomic_load_n(&st->timeouts.slot[slot], __ATOMIC_RELAXED);
  SpinLockBh g(&mod->lock);
  masq_used_nolock(e);
  // A timeout of zero arms no expiry here. The entry goes back to the caller held, to be put when
  // done.
  if (to) ipmasq_set_expire_nolock(e, s32(to));
  return e;
}

// ---------------------------------------------------------------------------
// Connection queries.

namespace {
// The question may come from another module of the pipe, so the NAT instance is found through the
// pipe.
dpmod* nat_for(dpmod* asking) {
  if (!asking) return nullptr;
  ipmasq_state* st = ipmasq_state_of(asking->dp);
  return st ? st->instance : nullptr;
}
}  // namespace

ipmasqentry* connquery_snd_high(dpmod* mod, u8 protocol, be32 saddr, u16 sport, be32 daddr, u16 dport) {
  dpmod* nat = nat_for(mod);
  return nat ? ipmasq_out_get(nat, protocol, saddr, sport, daddr, dport) : nullptr;
}

ipmasqentry* connquery_snd_low(dpmod* mod, u8 protocol, be32 saddr, u16 sport, be32 daddr, u16 dport) {
  dpmod* nat = nat_for(mod);
  if (!nat) return nullptr;
  ipmasq_state* st = ipmasq_state_of(nat->dp);
  SpinLockBh g(&nat->lock);
  // Below the NAT the source is already the masquerading endpoint, so the mapping is searched by
  // that side. GRE has no port there and is looked up with 0.
  ipmasqmapping* m = mapping_getopenbymasq_nolock(st, protocol, saddr, protocol == IPM_PROTO_GRE ? 0 : sport);
  if (!m) return nullptr;
  ipmasqentry* e = masq_find(m, daddr, dport);
  // Held before the lock is dropped, or the entry could go between being found and being returned.
  if (e) ipmasq_hold(e);
  return e;
}

ipmasqentry* connquery_rcv_low(dpmod* mod, u8 protocol, be32 saddr, u16 sport, be32 daddr, u16 dport) {
  dpmod* nat = nat_for(mod);
  return nat ? masq_in_get(ipmasq_state_of(nat->dp), protocol, saddr, sport, daddr, dport, nullptr) : nullptr;
}

ipmasqentry* connquery_rcv_high(dpmod* mod, u8 protocol, be32 saddr, u16 sport, be32 daddr, u16 dport) {
  dpmod* nat = nat_for(mod);
  // Above the NAT a received packet is the mirror image of a sent one: from remote port 443 to
  // host port 5000 is looked up as 5000 to 443.
  return nat ? ipmasq_out_get(nat, protocol, daddr, dport, saddr, sport) : nullptr;
}

// ---------------------------------------------------------------------------
// CRC32c, reflected, polynomial 0x1EDC6F41 (reversed 0x82F63B78).

namespace {
struct crc32c_table {
  u32 t[256];
  constexpr crc32c_table() : t() {
    for (u32 i = 0; i < 256; i++) {
      u32 c = i;
      // Eight steps take in one byte, low bit first. Index 0x80 shifts down to 1 in seven steps
      // and the last yields 0x82F63B78.
      for (int b = 0; b < 8; b++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
  }
};
constexpr crc32c_table kCrc32c;

}  // namespace

u32 ipmasq_crc32c(u32 crc, const u8* p, u32 n) {
  // The running value is not complemented here, so data may be fed in pieces with the same result
  // as in one go.
  for (u32 i = 0; i < n; i++) crc = kCrc32c.t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

u32 sctp_start_cksum(const u8* sctp, u32 len) {
  static const u8 zero[4] = {};
  u32 crc = 0xFFFFFFFFu;
  // A packet too short to reach the checksum field is summed as far as it goes.
  crc = ipmasq_crc32c(crc, sctp, len < 8 ? len : 8);
  if (len < 8) return crc;
  // Four zeros stand in for the stored checksum, so the packet need not be altered: 40 bytes are
  // summed as 8, 4 zeros and the last 28.
  crc = ipmasq_crc32c(crc, zero, 4);
  if (len > 12) crc = ipmasq_crc32c(crc, sctp + 12, len - 12);
  return crc;
}

// The complemented CRC in the byte order that, stored as it is, puts its
// low byte first on the wire.
u32 sctp_end_cksum(u32 crc) {
  const u32 c = ~crc;
  // Taken apart by shifts, the bytes come out alike on any host: 0x11223344 is stored as 44 33 22
  // 11.
  u8 b[4] = {u8(c), u8(c >> 8), u8(c >> 16), u8(c >> 24)};
  u32 out;
  memcpy(&out, b, 4);
  return out;
}
