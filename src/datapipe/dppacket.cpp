// Packet passing through a datapipe: entry at both ends, the pass-on
// operations between instances, drops with their reasons and counters,
// re-injection and turn-around, and the small packet edits modules share.
//
// Passing takes no lock and allocates nothing: the chains do not change
// while a pipe carries packets, and each instance carries copies of its
// descriptor's packet slots.
#include <cstdio>
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/skbsupport.h"
#include "platform/kskbtrace.h"
#include "platform/printk.h"
#include "platform/tez_pa.h"
#include "rules/ipaccess.h"
#include "support/uhexdump.h"

namespace {

// The position in the table is the reason number: "not connected" is 1 and "no chain" is 12. Entry
// 0 is null because reasons start at 1. A new text must go to the position of its number, and the
// table has to grow together with DP_DROP_MAX, since missing texts at the end would be null
// pointers.
constexpr const char* kDropReasons[DP_DROP_MAX + 1] = {
    nullptr,
    "not connected",
    "connmod flush",
    "reject not possible",
    "alloc failed",
    "packet invalid",
    "by firewall",
    "by nbsspoof",
    "by netbios filter",
    "icmp rate limit",
    "ignore echo",
    "connect rejected (budget ?)",
    "no chain",
    "not active",
    "tunnel not found",
    "rx disabled for protocol",
    "discard service",
    "badguy (ipv4)",
    "badguy (ipv6)",
    "source address is mine",
    "masq: no entry",
    "masq: icmp",
    "masq: resource problem",
    "masq: no entry (frag)",
    "masq: port restriction",
    "rate limit (echo request)",
    "rate limit (echo reply)",
    "ipsec: not matching",
    "ipsec: wrong protocol",
    "ipsec: icmp error",
    "ipsec: not crypted",
    "ipsec: no matching sa",
    "ipsec: bug",
    "ipsec: freeconn",
    "ipsec: create sa failed",
    "ipsec: no snd sa",
    "ipsec: flush",
    "ipsec: brake active",
    "ipsec: icmpv6 error",
    "ipsec: no outer pipe",
    "frag: expired",
    "frag: attach ?",
    "frag: reasm failed",
    "frag: freemem",
    "frag: resource problem",
    "frag: drop on query return",
    "frag: frag too big",
    "by deadend",
    "arp failed",
    "by pinger",
    "protocol disabled",
    "by etherarp",
    "by dhcpd (no mem)",
    "dns: format error",
    "dns: AD filter",
    "dns: domain filter",
    "dnsstatic: packet size problem",
    "dhcpc: in state stop",
    "ripv2: paket ignored",
    "igmpflt: all groups removed, paket ignored",
    "by ip6 pinger",
    "by ip6 ndisc",
    "by ip6 ndisc (no mem)",
    "ndisc failed",
    "is multicast",
    "by ip6 route",
    "fragment in icmpv6 error (not first fragment)",
    "by ip6 dhcpc: alloc problem",
    "by ip route",
    "by ip route (VPN)",
    "by ip6 route (VPN)",
    "lisp: no route",
    "lisp: no proxy",
    "lisp: from tx queue",
    "lisp: action drop",
    "lisp: tx error",
    "lisp: illegal ctrl",
    "lisp: wrong dest version",
    "lisp: not for us",
    "lisp: disabled",
    "check: ip packet too short",
    "check: ip version illegal",
    "check: ip header incomplete",
    "check: ip option error",
    "check: ip checksum wrong",
    "check: ip saddr is multicast",
    "check: ip saddr is broadcast",
    "check: ip saddr and daddr are equal",
    "check: ip saddr is mine",
    "check: ipv6 packet too short",
    "check: ipv6 header incomplete",
    "check: ipv6 version illegal",
    "check: ipv6 option header incomplete",
    "check: ipv6 has routing header",
    "check: frag header incomplete",
    "check: icmp header incomplete",
    "check: icmp checksum wrong",
    "check: icmpv6 header incomplete",
    "check: icmpv6 ipv6 header incomplete",
    "check: icmpv6 ipv6 option header incomplete",
    "check: icmpv6 frag header incomplete",
    "check: udp header incomplete",
    "check: udp header too small",
    "check: udp data incomplete",
    "check: udp checksum wrong",
    "check: tcp header incomplete",
    "check: tcp header too small",
    "check: tcp option error",
    "check: tcp checksum wrong",
    "check: dccp header incomplete",
    "check: sctp header incomplete",
    "check: ah header incomplete",
    "check: esp header incomplete",
    "check: ipcomp header incomplete",
    "check: gre header incomplete",
    "check: ipv6 daddr is zero",
    "ipv6: source address is mine",
    "check: ipv6 saddr and daddr are equal",
    "ipv6: udp checksum is null",
    "4to6xlat: convert packet fail",
    "4to6xlat: convert fragment fail",
    "4to6xlat: icmp discard",
    "4to6xlat: icmp xlat fail",
    "4to6xlat: ttl/hoplimit exceeded",
    "4to6: source invalid",
    "bfdecho: mismatch",
    "gre: inner invalid packet",
};
static_assert(sizeof(kDropReasons) / sizeof(kDropReasons[0]) == DP_DROP_MAX + 1);

constexpr u16 kEthIp = 0x0800;
constexpr u16 kEthArp = 0x0806;
constexpr u16 kEthIpv6 = 0x86DD;
constexpr u16 kEthPppSes = 0x8864;

inline void trace_snd(kskbtrace* t, sk_buff* skb) {
  if (kskbtrace_is_active(t)) _kskbtrace_send(t, skb);
}
inline void trace_rcv(kskbtrace* t, sk_buff* skb) {
  if (kskbtrace_is_active(t)) _kskbtrace_receive(t, skb);
}

// A pass-on operation called without an instance: its callers guarantee
// one, so this is a programming error. The packet cannot go anywhere and
// is freed.
[[gnu::cold]] void null_instance(const char* func, sk_buff* skb) {
  WARN(true, "%s::%s(): pointer is null\n", __FILE__, func);
  if (skb) skb_free(skb);
}

// Control block on entry: keep the producer word, the flag byte without
// bit 0 and, in snd direction, the 16-bit field at bytes 10-11.
inline void cb_reset_entry(sk_buff* skb, bool keep_field) {
  dp_packet_cb* cb = DP_PACKET_CB(skb);
  // The three values are saved first because the memset below wipes the block, which may still
  // hold what an earlier user of the packet stored there.
  const u32 producer = cb->producer;
  // Clearing this bit makes it tell only of edits made during the coming pass; the replace
  // functions further down set it.
  const u8 flags = u8(cb->flags & ~DP_CB_REWRITTEN);
  const u16 kept = keep_field ? cb->kept : 0;
  memset(skb->cb, 0, sizeof(dp_packet_cb));
  cb->producer = producer;
  cb->flags = flags;
  cb->kept = kept;
  // Offsets from an earlier layer would mislead the modules, so both are marked unknown until
  // someone sets them again.
  skb->network_header = DP_HDR_UNSET;
  skb->transport_header = DP_HDR_UNSET;
}

// The chain a packet from the host takes, or null (reason 12).
dpmodchain* snd_chain(datapipe* dp, sk_buff* skb) {
  const u8* d = skb->data;
  switch (dp->pkttype) {
    case DP_PKTTYPE_ETHER: {
      if (skb->len < 14) return nullptr;
      const u16 type = get_be16(d + 12);
      // The type is recorded before it is judged, so a frame refused on the next line still
      // carries its protocol.
      skb->protocol = cpu_to_be16(type);
      // ARP from the host finds no chain here, whereas rcv_chain hands ARP from the device to the
      // IPv4 chain.
      if (type != kEthIp && type != kEthIpv6) return nullptr;
      skb_set_network_header(skb, 14);
      return type == kEthIp ? &dp->ipv4chain : &dp->ipv6chain;
    }
    case DP_PKTTYPE_RAWIP: {
      if (skb->len < 1) return nullptr;
      skb_reset_network_header(skb);
      // The version is the upper half of the first byte: 0x45 gives 4 and 0x60 gives 6. The length
      // test above makes sure that byte exists.
      const u8 version = d[0] >> 4;
      if (version == 4) {
        skb->protocol = cpu_to_be16(kEthIp);
        return &dp->ipv4chain;
      }
      if (version == 6) {
        skb->protocol = cpu_to_be16(kEthIpv6);
        return &dp->ipv6chain;
      }
      return nullptr;
    }
    case DP_PKTTYPE_PPPOE: {
      if (skb->len < 14) return nullptr;
      const u16 type = get_be16(d + 12);
      skb->protocol = cpu_to_be16(type);
      // 22 bytes are the 14 of the Ethernet header, 6 of the PPPoE header and 2 of the PPP
      // protocol number, which is read at offset 20. The network header stays unset for this
      // packet type.
      if (type != kEthPppSes || skb->len < 22) return nullptr;
      const u16 ppp = get_be16(d + 20);
      if (ppp == 0x0021) return &dp->ipv4chain;
      if (ppp == 0x0057) return &dp->ipv6chain;
      return nullptr;
    }
    default:
      return nullptr;
  }
}

// The chain a packet from the device takes, or null (reason 12).
dpmodchain* rcv_chain(datapipe* dp, sk_buff* skb) {
  const u8* d = skb->data;
  switch (dp->pkttype) {
    case DP_PKTTYPE_ETHER: {
      if (skb->len < 14) return nullptr;
      const u16 type = get_be16(d + 12);
      if (type == kEthIp || type == kEthArp) return &dp->ipv4chain;
      if (type == kEthIpv6) return &dp->ipv6chain;
      return nullptr;
    }
    case DP_PKTTYPE_RAWIP: {
      // One byte beyond the encapsulation must exist, since the version is read from it; a packet
      // of exactly encaplen bytes is refused.
      if (skb->len <= dp->encaplen) return nullptr;
      skb_set_network_header(skb, int(dp->encaplen));
      const u8 version = d[dp->encaplen] >> 4;
      if (version == 4) return &dp->ipv4chain;
      if (version == 6) return &dp->ipv6chain;
      return nullptr;
    }
    case DP_PKTTYPE_PPPOE: {
      if (skb->len < 22) return nullptr;
      // The PPP protocol number is compared bytewise; a zero high byte followed by 0x21 or 0x57 is
      // the same as 0x0021 for IPv4 or 0x0057 for IPv6 in snd_chain.
      if (get_be16(d + 12) != kEthPppSes || d[20] != 0) return nullptr;
      if (d[21] == 0x21) return &dp->ipv4chain;
      if (d[21] == 0x57) return &dp->ipv6chain;
      return nullptr;
    }
    default:
      return nullptr;
  }
}

}  // namespace

const char* dropreason2str(unsigned long reason) {
  // Reason 0 and numbers above the table fall through to the numeric text.
  if (reason >= 1 && reason <= DP_DROP_MAX) return kDropReasons[reason];
  // The buffer is shared by all calls, so such a text has to be used before the next unknown
  // reason is converted. The longest text, "reason " with 20 digits and the final zero, takes 28
  // bytes.
  static char buf[31];
  snprintf(buf, sizeof buf, "reason %lu", reason);
  return buf;
}

// ---------------------------------------------------------------------------
// Entry.

void dp_snd_packet(datapipe* dp, sk_buff* skb) {
  // Must run before snd_chain, which sets the network header that this call marks as unset.
  cb_reset_entry(skb, true);
  if (skb->gct) dp_packet_reconcile_flow(skb);
  dpmodchain* chain = snd_chain(dp, skb);
  if (unlikely(!chain)) {
    // There is no instance yet, so the packet goes straight to the owner's drop operation and does
    // not pass the counters in dpmod_snd_packet_drop.
    dp->snd.packet_drop(dp->snd.ctx, skb, DP_DROP_NO_CHAIN);
    return;
  }
  dpmod* m = chain->snd_first;
  // A chain without a sending module is a plain wire: the packet goes directly to the pipe's end.
  if (!m) {
    dp->snd.packet(dp->snd.ctx, skb);
    return;
  }
  // Rejecting needs an instance to act for, which is why this test follows the one for an empty
  // chain.
  if (unlikely(chain->reject_tx)) {
    dpmod_snd_packet_noroute(m, skb);
    return;
  }
  // A sent packet enters a module from above and a received one from below, hence trace_high here
  // and trace_low in dp_rcv_packet.
  if (unlikely(kskbtrace_any_active())) trace_snd(m->trace_high, skb);
  m->snd_packet(m, skb);
}

void dp_rcv_packet(datapipe* dp, sk_buff* skb) {
  cb_reset_entry(skb, false);
  if (skb->gct) dp_packet_reconcile_flow(skb);
  dpmodchain* chain = rcv_chain(dp, skb);
  if (unlikely(!chain)) {
    dp->rcv.packet_drop(dp->rcv.ctx, skb, DP_DROP_NO_CHAIN);
    return;
  }
  // Tested before the search for a module, so receiving can be switched off on an empty chain too.
  if (unlikely(chain->drop_rx)) {
    dp->rcv.packet_drop(dp->rcv.ctx, skb, DP_DROP_RX_DISABLED);
    return;
  }
  dpmod* m = chain->rcv_first;
  if (!m) {
    dp->rcv.packet(dp->rcv.ctx, skb);
    return;
  }
  if (unlikely(kskbtrace_any_active())) trace_rcv(m->trace_low, skb);
  m->rcv_packet(m, skb);
}

// ---------------------------------------------------------------------------
// Passing on.

// A hop: while no trace point is open anywhere, one test, one load and the
// call; the trace points are looked at only while some point is open.
namespace {

// Records the packet twice: as it leaves mod at the bottom and as it enters m at the top. After
// the last module m is null and only the first record is made. Kept out of line so that the normal
// hop stays short.
[[gnu::noinline]] void snd_traced(dpmod* mod, sk_buff* skb, dpmod* m) {
  trace_snd(mod->trace_low, skb);
  if (m) trace_snd(m->trace_high, skb);
}
[[gnu::noinline]] void rcv_traced(dpmod* mod, sk_buff* skb, dpmod* m) {
  trace_rcv(mod->trace_high, skb);
  if (m) trace_rcv(m->trace_low, skb);
}

}  // namespace

void dpmod_snd_packet(dpmod* mod, sk_buff* skb) {
  if (unlikely(!mod)) return null_instance(__func__, skb);
  // The hop is stored in the instance, so no chain walk is needed. Null means that mod is the last
  // one in this direction and the packet leaves the pipe.
  dpmod* m = mod->snd_hop;
  if (unlikely(kskbtrace_any_active())) snd_traced(mod, skb, m);
  if (likely(m)) return m->snd_packet(m, skb);
  datapipe* dp = mod->dp;
  dp->snd.packet(dp->snd.ctx, skb);
}

void dpmod_rcv_packet(dpmod* mod, sk_buff* skb) {
  if (unlikely(!mod)) return null_instance(__func__, skb);
  dpmod* m = mod->rcv_hop;
  if (unlikely(kskbtrace_any_active())) rcv_traced(mod, skb, m);
  if (likely(m)) return m->rcv_packet(m, skb);
  datapipe* dp = mod->dp;
  dp->rcv.packet(dp->rcv.ctx, skb);
}

void dpmod_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  if (unlikely(!mod)) return null_instance(__func__, skb);
  // Fragments have a hop of their own and can take another way than whole packets. Past the last
  // fragment handler the packet leaves through the ordinary operation, and frag is not passed
  // along.
  dpmod* m = mod->snd_frag_hop;
  if (unlikely(kskbtrace_any_active())) snd_traced(mod, skb, m);
  if (m) return m->snd_frag(m, skb, frag);
  datapipe* dp = mod->dp;
  dp->snd.packet(dp->snd.ctx, skb);
}

void dpmod_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  if (unlikely(!mod)) return null_instance(__func__, skb);
  dpmod* m = mod->rcv_frag_hop;
  if (unlikely(kskbtrace_any_active())) rcv_traced(mod, skb, m);
  if (m) return m->rcv_frag(m, skb, frag);
  datapipe* dp = mod->dp;
  dp->rcv.packet(dp->rcv.ctx, skb);
}

int dpmod_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  if (unlikely(!mod)) {
    // Unlike the passing operations, a query does not free the packet: it only returns a verdict
    // and the caller still holds the packet.
    WARN(true, "%s::%s(): pointer is null\n", __FILE__, __func__);
    return IPFRAG_PASS;
  }
  // The first later instance with a query operation gives the answer, and instances beyond it are
  // asked only if it passes the query on. Without such an instance the fragment passes.
  for (dpmod* m = mod->next; m; m = m->next)
    if (m->snd_fragquery) return m->snd_fragquery(m, skb, frag);
  return IPFRAG_PASS;
}

int dpmod_rcv_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  if (unlikely(!mod)) {
    WARN(true, "%s::%s(): pointer is null\n", __FILE__, __func__);
    return IPFRAG_PASS;
  }
  // Received packets run through the chain backwards, from tail to head, so the search follows
  // prev.
  for (dpmod* m = mod->prev; m; m = m->prev)
    if (m->rcv_fragquery) return m->rcv_fragquery(m, skb, frag);
  return IPFRAG_PASS;
}

// The second index of the counters is the direction, 0 for snd and 1 for rcv. A reason beyond the
// counters is not counted, but the packet is dropped with that reason all the same.
void dpmod_snd_packet_drop(dpmod* mod, sk_buff* skb, u32 reason) {
  if (unlikely(!mod)) return null_instance(__func__, skb);
  datapipe* dp = mod->dp;
  // Every processor drops into the same counters.
  if (reason < DP_DROP_COUNTERS) __atomic_fetch_add(&dp->dropcounter[reason][0], 1, __ATOMIC_RELAXED);
  dp->snd.packet_drop(dp->snd.ctx, skb, reason);
}

void dpmod_rcv_packet_drop(dpmod* mod, sk_buff* skb, u32 reason) {
  if (unlikely(!mod)) return null_instance(__func__, skb);
  datapipe* dp = mod->dp;
  if (reason < DP_DROP_COUNTERS) __atomic_fetch_add(&dp->dropcounter[reason][1], 1, __ATOMIC_RELAXED);
  dp->rcv.packet_drop(dp->rcv.ctx, skb, reason);
}

// ---------------------------------------------------------------------------
// Re-injection at the start of a chain.

namespace {

// The packet starts at the head of the chain and not behind mod, so mod may see its own packet
// again if it is part of that chain.
void inject_snd(dpmod* mod, dpmodchain* chain, sk_buff* skb) {
  dpmod* m = chain->snd_first;
  if (unlikely(kskbtrace_any_active())) snd_traced(mod, skb, m);
  // Marked before the hand-over, because the packet belongs to the receiver after the call.
  // inject_rcv sets no such mark.
  DP_PACKET_CB(skb)->flags |= DP_CB_INJECTED;
  if (m) return m->snd_packet(m, skb);
  datapipe* dp = chain->dp;
  dp->snd.packet(dp->snd.ctx, skb);
}

void inject_rcv(dpmod* mod, dpmodchain* chain, sk_buff* skb) {
  dpmod* m = chain->rcv_first;
  if (unlikely(kskbtrace_any_active())) rcv_traced(mod, skb, m);
  if (m) return m->rcv_packet(m, skb);
  datapipe* dp = chain->dp;
  dp->rcv.packet(dp->rcv.ctx, skb);
}

}  // namespace

// The function called selects the chain, not the packet or the chain mod is in. A module can thus
// move a packet to the other protocol's chain; the caller has to make sure that the packet fits
// it.
void dpmod_v4_dp_snd_packet(dpmod* mod, sk_buff* skb) {
  if (unlikely(!mod)) return null_instance(__func__, skb);
  inject_snd(mod, &mod->dp->ipv4chain, skb);
}

void dpmod_v6_dp_snd_packet(dpmod* mod, sk_buff* skb) {
  if (unlikely(!mod)) return null_instance(__func__, skb);
  inject_snd(mod, &mod->dp->ipv6chain, skb);
}

void dpmod_v4_dp_rcv_packet(dpmod* mod, sk_buff* skb) {
  if (unlikely(!mod)) return null_instance(__func__, skb);
  inject_rcv(mod, &mod->dp->ipv4chain, skb);
}

void dpmod_v6_dp_rcv_packet(dpmod* mod, sk_buff* skb) {
  if (unlikely(!mod)) return null_instance(__func__, skb);
  inject_rcv(mod, &mod->dp->ipv6chain, skb);
}

// ---------------------------------------------------------------------------
// Turn-around.

sk_buff* dp_packet_change_direction_to_snd(datapipe* dp, sk_buff* skb) {
  // Aligns the IP header to four bytes. With an encapsulation of 14 bytes the pad is 2: two extra
  // bytes are allocated and cut off at the front, so the IP header lies 2 + 14 = 16 bytes into the
  // buffer.
  const unsigned int pad = dp->encaplen % 4;
  sk_buff* n = skb_alloc(skb->len + pad);
  if (n && pad) n = skb_resize(n, -int(pad), 0);
  // The original packet is used up on failure as well as on success, so callers must go on with
  // the returned pointer only and expect null.
  if (!n) {
    skb_free(skb);
    return nullptr;
  }
  memcpy(n->data, skb->data, skb->len);

  const dp_packet_cb* ocb = DP_PACKET_CB(skb);
  dp_packet_cb* ncb = DP_PACKET_CB(n);
  memset(n->cb, 0, sizeof(dp_packet_cb));
  // Only the producer word and the layer 4 protocol cross over; the flags and the kept field start
  // at zero, as the packet begins a new way.
  ncb->producer = ocb->producer;
  ncb->l4proto = ocb->l4proto;

  dp_packet_release_ct(n);
  n->transport_header = DP_HDR_UNSET;
  skb_set_network_header(n, int(dp->encaplen));

  // The original was used and not lost, so it is released as consumed and does not show up as a
  // drop.
  consume_skb(skb);
  // The turned packet stays out of the accelerator; dp_packet_change_direction_to_rcv_allow_pa is
  // the variant without this mark.
  tez_pa_do_not_accelerate(n);
  return n;
}

sk_buff* dp_packet_change_direction_to_rcv(datapipe* dp, sk_buff* skb) {
  return dp_packet_change_direction_to_snd(dp, skb);
}

sk_buff* dp_packet_change_direction_to_rcv_allow_pa(datapipe* dp, sk_buff* skb) {
  // Turns the same buffer round without a copy, so this variant does not return null. The packet
  // has to be detached from its sending socket first, because it is about to travel in the receive
  // direction.
  skb_orphan(skb);
  // Keeps the low byte and clears the high one: 0x1234 becomes 0x0034.
  dp_skb_classfield(skb) &= 0x00FF;
  dp_packet_cb* cb = DP_PACKET_CB(skb);
  const u32 producer = cb->producer;
  // The flags are kept in full, including DP_CB_REWRITTEN, which cb_reset_entry would clear.
  const u8 flags = cb->flags;
  memset(skb->cb, 0, sizeof(dp_packet_cb));
  cb->producer = producer;
  cb->flags = flags;
  dp_packet_release_ct(skb);
  skb->transport_header = DP_HDR_UNSET;
  skb_set_network_header(skb, int(dp->encaplen));
  return skb;
}

// The flags set here and below are tested only at the pipe's entries, so packets injected by a
// module or already on their way through the chain are not affected.
void dp_v4_set_drop_rx_flag(datapipe* dp, u32 flag) { dp->ipv4chain.drop_rx = flag; }
void dp_v6_set_drop_rx_flag(datapipe* dp, u32 flag) { dp->ipv6chain.drop_rx = flag; }
void dp_v4_set_reject_tx_flag(datapipe* dp, u32 flag) { dp->ipv4chain.reject_tx = flag; }

// ---------------------------------------------------------------------------
// Packet edits.

void dphelper_swap_hardheader(u32 pkttype, sk_buff* skb) {
  // Only these two packet types start with a pair of hardware addresses; others are left alone, as
  // are packets shorter than the 12 bytes of both.
  if (pkttype != DP_PKTTYPE_ETHER && pkttype != DP_PKTTYPE_PPPOE) return;
  if (skb->len < 2 * ETH_ALEN) return;
  u8 tmp[ETH_ALEN];
  memcpy(tmp, skb->data, ETH_ALEN);
  memcpy(skb->data, skb->data + ETH_ALEN, ETH_ALEN);
  memcpy(skb->data + ETH_ALEN, tmp, ETH_ALEN);
}

void dpmod_swap_hardheader(dpmod* mod, sk_buff* skb) { dphelper_swap_hardheader(mod->pkttype, skb); }

namespace {

// Steps shared by both replacements: grow, move the tail bytes, copy the
// new bytes in, shrink. Null when the buffer could not be grown (freed).
sk_buff* replace_bytes(sk_buff* skb, unsigned int offset, int olen, const u8* nbytes, int nlen) {
  // Growing comes first because the tail needs the room. The buffer may be a different one
  // afterwards, which is why the place is given as an offset and the pointer is computed only
  // below.
  if (nlen > olen) {
    skb = skb_resize(skb, 0, nlen - olen);
    if (!skb) return nullptr;
  }
  u8* pos = skb->data + offset;
  // The length before growing. With 100 bytes, offset 40, olen 4 and nlen 10, the packet is now
  // 106 bytes long, oldlen is 100, and the 56 bytes from 44 on move to 50.
  const unsigned int oldlen = skb->len - (nlen > olen ? unsigned(nlen - olen) : 0);
  // The tail has to move before the new bytes are copied, or a longer replacement would overwrite
  // its start. Source and destination can overlap.
  memmove(pos + nlen, pos + olen, oldlen - offset - unsigned(olen));
  if (nlen > 0) memmove(pos, nbytes, unsigned(nlen));
  // Cutting comes last, since the tail would lose its final bytes if the packet were shortened
  // before the move.
  if (nlen < olen) skb = skb_resize(skb, 0, nlen - olen);
  return skb;
}

// Checks that the old bytes lie within the packet. Negative lengths are refused before the
// conversion to size_t would make them huge, and subtracting from the length avoids an overflow in
// off + olen. A position right at the end with olen 0 is valid and appends.
bool region_ok(const sk_buff* skb, const u8* pos, int olen, int nlen, unsigned int* offset) {
  if (pos < skb->data || olen < 0 || nlen < 0) return false;
  const size_t off = size_t(pos - skb->data);
  if (off > skb->len || size_t(olen) > skb->len - off) return false;
  *offset = unsigned(off);
  return true;
}

}  // namespace

sk_buff* dpmod_replace_in_packet(dpmod* mod, sk_buff* skb, u8* pos, int olen, const u8* nbytes, int nlen) {
  unsigned int offset = 0;
  if (!region_ok(skb, pos, olen, nlen, &offset))
    dpmod_bugmsg(mod, "offset %u behind packetlen=%u", unsigned(pos - skb->data), skb->len);
  // New bytes that live inside the packet would move with a grown buffer.
  u8 local[256];
  if (nbytes >= skb->data && nbytes < skb->data + skb->len && nlen <= int(sizeof local)) {
    memcpy(local, nbytes, unsigned(nlen));
    nbytes = local;
  }
  // Pointers into the old packet, pos included, are invalid from here on. Null means that the
  // packet is gone.
  skb = replace_bytes(skb, offset, olen, nbytes, nlen);
  if (!skb) return nullptr;
  const u32 encaplen = mod->encaplen;
  skb_set_network_header(skb, int(encaplen));
  // Adds the change in size to the total length at bytes 2 and 3 of the IPv4 header: 84 with olen
  // 4 and nlen 10 becomes 90. This expects an IPv4 header behind the encapsulation; no checksum is
  // updated here, so that is left to the caller.
  if (skb->len >= encaplen + 4) {
    u8* totlen = skb->data + encaplen + 2;
    put_be16(totlen, u16(get_be16(totlen) + (nlen - olen)));
  }
  skb->transport_header = DP_HDR_UNSET;
  DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
  return skb;
}

sk_buff* dpmod_replace_in_packet_raw(dpmod* mod, sk_buff* skb, u8* pos, int olen, const u8* nbytes,
                                     int nlen) {
  unsigned int offset = 0;
  if (!region_ok(skb, pos, olen, nlen, &offset)) {
    const long off = long(pos - skb->data);
    dpmod_errmsg(mod, "offset+olen %u+%d behind packetlen=%u, nlen=%d", unsigned(off), olen, skb->len, nlen);
    // The dump must not start behind the end of a packet shorter than the encapsulation.
    const unsigned int ipoff = mod->encaplen < skb->len ? mod->encaplen : skb->len;
    dpmod_errmsg(mod, "%s: %s", "dpmod_replace_in_packet_raw", iph2str(skb->data + ipoff, skb->len - ipoff));
    char hex[257];
    uhexdump_raw(hex, sizeof hex, skb->data, skb->len);
    dpmod_errmsg(mod, "%s: %s", "dpmod_replace_in_packet_raw", hex);
    dpmod_bugmsg(mod, "offset+olen %u+%d behind packetlen=%u, nlen=%d", unsigned(off), olen, skb->len, nlen);
  }
  u8 local[256];
  if (nbytes >= skb->data && nbytes < skb->data + skb->len && nlen <= int(sizeof local)) {
    memcpy(local, nbytes, unsigned(nlen));
    nbytes = local;
  }
  skb = replace_bytes(skb, offset, olen, nbytes, nlen);
  if (!skb) return nullptr;
  // The raw variant assumes nothing about the headers: it corrects no length field and forgets
  // both offsets, so the caller has to set them again.
  skb->network_header = DP_HDR_UNSET;
  skb->transport_header = DP_HDR_UNSET;
  DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
  return skb;
}

// ---------------------------------------------------------------------------
// Connection keys.

void dp_getports(u8 protocol, const u8* l4, dp_ports* out, int reverse) {
  // Protocols without ports, and GRE packets of other types, keep this zero pair as their key.
  out->source = 0;
  out->dest = 0;
  switch (protocol) {
    // TCP, UDP, DCCP, SCTP and UDP-Lite all start with the source and destination port, so four
    // bytes are enough for them. The reverse argument has no effect here.
    case 6:
    case 17:
    case 33:
    case 132:
    case 136:
      out->source = get_be16(l4);
      out->dest = get_be16(l4 + 2);
      break;
    case 47:
      // The enhanced GRE used by PPTP has no ports; its call ID at bytes 6 and 7 serves as the
      // destination and the source stays 0.
      if (get_be16(l4 + 2) == 0x880B) out->dest = get_be16(l4 + 6);
      break;
    case 1:
      // The identifier takes the place of the source port, and code and type that of the
      // destination: an echo request, type 8 with code 0, gives 8.
      out->source = get_be16(l4 + 4);
      out->dest = u16(l4[1] * 256 + l4[0]);
      break;
    case 58:
      if (!reverse) {
        out->source = get_be16(l4 + 4);
        out->dest = u16(l4[1] * 256 + l4[0]);
      } else {
        // The reversed key mirrors the one for the other direction. A request with identifier
        // 0x1234 gives source 0x1234 and destination 128; its reply, type 129, is mapped back to
        // 128 and gives source 128 and destination 0x1234. Types other than echo become 0 with
        // their code kept in the high byte.
        const u8 t = l4[0] == 128 ? 129 : l4[0] == 129 ? 128 : 0;
        out->source = u16(l4[1] * 256 + t);
        out->dest = get_be16(l4 + 4);
      }
      break;
    default:
      break;
  }
}

void dpmod_snd_getports(dpmod*, u8 protocol, const u8* l4hdr, dp_ports* out) {
  // Sending asks for the reversed form and receiving for the plain one, so an ICMPv6 echo request
  // and its answer in the opposite direction get matching keys.
  dp_getports(protocol, l4hdr, out, 1);
}

void dpmod_rcv_getports(dpmod*, u8 protocol, const u8* l4hdr, dp_ports* out) {
  dp_getports(protocol, l4hdr, out, 0);
}
