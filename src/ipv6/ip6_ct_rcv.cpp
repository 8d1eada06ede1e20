// The IPv6 firewall's receive path (WAN towards LAN): answers of the LAN's
// connections pass, new connections only when a forward rule, a pinhole, a
// helper's pinhole or a PCP item admits them; echo requests to the pipe's
// own addresses are answered here, ICMPv6 errors matched to the connection
// they quote. Also the header location and the small rules both paths share.
#include <cstring>

#include "datapipe/dpflow.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"
#include "ipv6/ip6_ct_paths.h"
#include "nat/libpcp.h"
#include "platform/rcu.h"
#include "platform/tez_pa.h"
#include "rules/ipproto.h"
#include "support/ctimer.h"

namespace {

constexpr u8 kTcp = 6, kUdp = 17, kEsp = 50, kIcmp6 = 58, kFrag = 44, kUdpLite = 136;
constexpr u8 kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

inline ip6_ct_ctx* ctx_of(dpmod* mod) { return static_cast<ip6_ct_ctx*>(mod->ctx); }

// 59 means that no next header follows. It is counted here because it leaves no transport to build
// a key from, just like a chain that ends in an extension header.
bool is_ext(u8 p) { return p == 0 || p == 43 || p == 44 || p == 59 || p == 60; }
// All of these carry source and destination port in their first four bytes, which is what the key
// code below relies on.
bool is_port_proto(u8 p) { return p == kTcp || p == kUdp || p == 33 || p == 132 || p == kUdpLite; }

// The function pointer is loaded first, with acquire, so that the argument read after it is at
// least as new as one stored before that function was published. With no function set, no address
// is refused.
bool badguy(datapipe* dp, const u8* addr) {
  auto fn = __atomic_load_n(&dp->is_badguy6.func, __ATOMIC_ACQUIRE);
  void* arg = __atomic_load_n(&dp->is_badguy6.arg, __ATOMIC_RELAXED);
  return fn && fn(dp, arg, addr);
}

const u8 kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

}  // namespace

// Shared by both paths ----------------------------------------------------------

int ip6_ct_locate(dpmod* mod, sk_buff* skb, ip6ct_hdr* h) {
  u8 proto = 0;
  const int off = dpmod_locate_transport(mod, skb, &proto);
  if (off < 0) return -1;
  h->l3 = u32(skb_network_offset(skb));
  h->ip6 = skb->data + h->l3;
  // Bytes after the IPv6 payload, such as link padding, are left out, and a length field larger
  // than the buffer is cut to the buffer. With l3 = 14 and a payload length of 20, end is 74, or
  // skb->len if that is smaller.
  const u32 want = h->l3 + 40 + get_be16(h->ip6 + 4);
  h->end = want < skb->len ? want : skb->len;
  h->l4 = u32(off);
  h->proto = proto;
  return 0;
}

bool ip6_ct_log_allowed(dpmod* mod, int line) {
  u32* slot = &mod->dp->ip6_ct_bug_logged[line];
  // The added one keeps a slot of zero from looking like a line already printed in second 0. When
  // several CPUs arrive in the same second, the compare-and-exchange lets one of them print.
  const u32 now = ctimer_elapsedsecs() + 1;
  u32 last = __atomic_load_n(slot, __ATOMIC_RELAXED);
  return last != now && __atomic_compare_exchange_n(slot, &last, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

// Callers handle TCP themselves with ct_tcp_get_timeout. For UDP the DNS port on either side is
// tested first, then NTP, then the early rule. A DNS query without a reply gets the early timeout
// on both paths, other UDP only on the receive path.
u32 ip6_ct_timeout_of(ct_extern* e, bool rcv) {
  const u32* to = e->ctx->timeouts;
  auto slot = [&](u32 i) { return __atomic_load_n(&to[i], __ATOMIC_RELAXED); };
  const u32 f = ip6_ct_flags(e);
  switch (e->protocol) {
    case kIcmp6: return slot(IP6CT_TO_ICMP);
    case kEsp: return slot(IP6CT_TO_ESP);
    case kUdp:
    case kUdpLite: {
      const bool reply = f & IP6CT_F_REPLY;
      const u16 rport = ip6_ct_rport(e);
      if (e->internal_port == 53 || rport == 53) return slot(reply ? IP6CT_TO_UDP_DNS : IP6CT_TO_UDP_EARLY);
      if (e->internal_port == 123 || rport == 123)
        return slot((f & IP6CT_F_INCOMING) ? IP6CT_TO_UDP_NTP_IN : IP6CT_TO_UDP_NTP_OUT);
      if (rcv && !reply) return slot(IP6CT_TO_UDP_EARLY);
      return slot(IP6CT_TO_UDP);
    }
    default: return slot(IP6CT_TO_ANY);
  }
}

void ip6_ct_arm_nolock(ct_extern* e, u32 secs) {
  if (!secs) return;
  // With secs 300 in second 100, an expires of 400 matches and the timer is left alone. In second
  // 101 the sum is 401 and it is armed again. Timeouts below 60 are armed on every call.
  if (secs >= 60 && e->timeout == s32(secs) && e->expires == ctimer_elapsedsecs() + secs &&
      ctimer_pending_internal(&e->timer))
    return;
  ct_extern_set_expire_nolock(e, s32(secs));
}

void ip6_ct_arm(ct_extern* e, u32 secs) {
  // A zero timeout leaves the timer as it is, so the lock need not be taken for it.
  if (!secs) return;
  SpinLockBh g(&e->instance->lock);
  ip6_ct_arm_nolock(e, secs);
}

bool ip6_ct_is_own_addr(datapipe* dp, const u8* addr) {
  return !memcmp(addr, dp->ipv6.linklocal, 16) || !memcmp(addr, dp->ipv6.gua, 16);
}

namespace {

void hand_on(dpmod* mod, sk_buff* skb) { dpmod_rcv_packet(mod, skb); }

// The request becomes its reply in place and leaves towards the device.
void echo_reply(dpmod* mod, sk_buff* skb, const ip6ct_hdr& h) {
  if (!dpmod_icmp6_ratelimit_allow(mod, 129)) {
    dpmod_snd_packet_drop(mod, skb, DP_DROP_RATELIMIT_ECHO_REPLY);
    return;
  }
  datapipe* dp = mod->dp;
  dpmod_swap_hardheader(mod, skb);
  u8* ip6 = skb->data + h.l3;
  u8 tmp[16];
  memcpy(tmp, ip6 + 8, 16);
  memcpy(ip6 + 8, ip6 + 24, 16);
  memcpy(ip6 + 24, tmp, 16);
  ip6[7] = __atomic_load_n(&dp->ipv6_hoplimit, __ATOMIC_RELAXED);
  u8* icmp = skb->data + h.l4;
  // Counted to the end of the IPv6 payload, so that padding enters neither the checksum nor its
  // length.
  const u32 n = h.end - h.l4;
  icmp[0] = 129;
  // The checksum field is part of the bytes summed below and must be zero while they are added up.
  icmp[2] = icmp[3] = 0;
  // The pseudo-header: both addresses as one run of 32 bytes, the ICMPv6 length and next header
  // 58.
  u32 sum = dp_csum_partial(ip6 + 8, 32, 0) + n + kIcmp6;
  put_be16(icmp + 2, u16(~dp_csum_fold(dp_csum_partial(icmp, n, sum))));
  DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
  // The direction change may return null. There is then no packet left to send, and the old
  // pointer must not be used again.
  skb = dp_packet_change_direction_to_snd(dp, skb);
  if (skb) dpmod_snd_packet(mod, skb);
}

// Step 7 of an existing (or just made) connection.
void on_connection(dpmod* mod, sk_buff* skb, const ip6ct_hdr& h, ct_extern* e, u16 rport) {
  // Consumes the caller's use of the entry and the packet. A wildcard takes the port of the first
  // remote that answers and becomes an ordinary entry.
  if (ip6_ct_flags(e) & IP6CT_F_WILDCARD) {
    SpinLockBh g(&mod->lock);
    // Asked again under the lock, as another packet may have fixed the port meanwhile. An entry no
    // longer listed, for example after a flush, must not be inserted again.
    if ((ip6_ct_flags(e) & IP6CT_F_WILDCARD) && (e->lists & IP6CT_L_LRU)) {
      // The remote port is part of the key the tree is ordered by, so the entry has to be out of
      // the tree while it changes.
      ct_extern_delete_nolock(e);
      __atomic_store_n(&e->remote_port, rport, __ATOMIC_RELAXED);
      if (rport) __atomic_fetch_and(&e->flags, ~u32(IP6CT_F_WILDCARD), __ATOMIC_RELAXED);
      ct_extern_insert_nolock(e);
    }
  }
  // A copy from before this packet's own flags are set. The test for a closed connection below
  // therefore looks at earlier packets only.
  const u32 F = ip6_ct_flags(e);
  if (!(F & IP6CT_F_INCOMING)) ip6_ct_set_flags(e, IP6CT_F_REPLY);
  const u8* l4 = h.l4p(skb);
  if (e->protocol == kTcp) {
    const u8 tf = l4[13];
    // One flag is recorded per packet, with RST before FIN before SYN. A segment with both FIN and
    // SYN counts as a FIN.
    if (tf & kTcpRst)
      ip6_ct_set_flags(e, IP6CT_F_RST);
    else if (tf & kTcpFin)
      ip6_ct_set_flags(e, IP6CT_F_FIN_IN);
    else if (tf & kTcpSyn)
      ip6_ct_set_flags(e, (tf & kTcpAck) ? IP6CT_F_SYNACK : IP6CT_F_SYN);
    // The packet that closes the connection still arms the timer, now with the timeout of the new
    // state. Later packets find the flags in F and cannot prolong a closed connection.
    const bool closed = (F & IP6CT_F_RST) || ((F & IP6CT_F_FIN_IN) && (F & IP6CT_F_FIN_OUT));
    if (!closed) ip6_ct_arm(e, ct_tcp_get_timeout(e));
    // A bare ACK after a FIN from either side. The flags are read afresh here, not taken from F,
    // so a FIN just recorded on the other path counts too.
    if ((tf & (kTcpAck | kTcpSyn | kTcpFin | kTcpRst)) == kTcpAck &&
        (ip6_ct_flags(e) & (IP6CT_F_FIN_IN | IP6CT_F_FIN_OUT)))
      tez_pa_do_not_accelerate(skb);
  } else {
    ip6_ct_arm(e, ip6_ct_timeout_of(e, true));
    if (e->protocol == kUdp && (e->internal_port == 123 || ip6_ct_rport(e) == 123)) tez_pa_do_not_accelerate(skb);
  }
  if (ip6_ct_appldata* ad = __atomic_load_n(&e->appldata, __ATOMIC_ACQUIRE))
    if (ad->app && ad->app->rcv_snoop) {
      ad->app->rcv_snoop(ad->app, e, skb);
      tez_pa_do_not_accelerate(skb);
    }
  // Done before the packet is handed on, because l4 points into it and the next module owns it
  // afterwards. The entry's use is given back last.
  ip6_ct_flow_bookkeeping(e, IP6CT_DIR_RCV, skb, e->protocol == kTcp ? l4 : nullptr, true);
  hand_on(mod, skb);
  ct_extern_put(e);
}

// What the PCP MAP item of the internal endpoint says of the remote: -1 no
// item, else whether its filters admit it. Asked under the lock: the item
// goes only after its endpoints have let go of it under this lock.
int map_item_admits(dpmod* mod, u8 proto, const u8* iaddr, u16 iport, const u8* raddr, u16 rport) {
  SpinLockBh g(&mod->lock);
  ct_intern* ci = ct_intern_get(mod->dp, proto, iaddr, iport, 0);
  return ci && ci->pcp_item ? pcp66_remote_allowed(ci->pcp_item, raddr, rport) : -1;
}

void set_state(dpmod* mod, ct_extern* e, char state) {
  SpinLockBh g(&mod->lock);
  e->state = state;
  if (e->intern) e->intern->state = state;
}

// The outcome of admit_new: by_item and made both come with an entry the caller holds, refused and
// failed with none. Failed means that the packet was admitted but no entry could be made, and
// callers pass it on untracked.
enum class admit { refused, by_item, made, failed };

// A new connection from the WAN (remote = source): admitted, made or not.
admit admit_new(dpmod* mod, u8 proto, const u8* src, u16 k1, const u8* dst, u16 k2, bool has_intern,
                ct_extern** out) {
  *out = nullptr;
  ip6_ct_ctx* ctx = ctx_of(mod);
  if (has_intern)
    if (const int by_item = map_item_admits(mod, proto, dst, k2, src, k1); by_item >= 0) {
      if (!by_item) return admit::refused;
      *out = ct_extern_new_simple(mod, proto, dst, k2, src, k1, IP6CT_F_INCOMING);
      return *out ? admit::by_item : admit::failed;
    }
  char state;
  if (ct_forward_allowed(mod, dst, proto, k2))
    state = 'S';
  else if (pcp66_forward_allowed(ctx, proto, dst, src, k1))
    state = 'M';
  else
    return admit::refused;
  *out = ct_extern_new_simple(mod, proto, dst, k2, src, k1, IP6CT_F_INCOMING);
  if (!*out) return admit::failed;
  // Only entries admitted by a rule or by pcp66_forward_allowed get a state letter here; one
  // admitted by a MAP item keeps what it was made with.
  set_state(mod, *out, state);
  return admit::made;
}

// An ICMPv6 error: matched to the LAN connection whose packet it quotes.
void rcv_icmp6_error(dpmod* mod, sk_buff* skb, const ip6ct_hdr& h) {
  ip6_ct_ctx* ctx = ctx_of(mod);
  const u8* d = skb->data;
  const u32 q = h.l4 + 8;  // the quoted packet
  // What cannot be read as a quoted packet with its key is an unmatched
  // error.
  if (h.end < q + 40) return dpmod_rcv_packet_reject(mod, skb);
  const u8* qip = d + q;
  u8 nh = qip[6];
  int o = ip6_skip_exthdr_raw(d, h.end, int(q + 40), &nh);
  if (o < 0) return dpmod_rcv_packet_reject(mod, skb);
  u32 off = u32(o);
  if (nh == kFrag) {
    if (off + 8 > h.end) return dpmod_rcv_packet_reject(mod, skb);
    // The offset sits in the upper 13 bits; the low three are reserved bits and the more-fragments
    // flag. 0x0001 is a first fragment and goes on, 0x05A9 lies 1448 bytes into the datagram and
    // has no ports to match.
    if (get_be16(d + off + 2) & ~7u) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_ICMPV6_ERROR_NOT_FIRST_FRAG);
    nh = d[off];
    off += 8;
  }
  const u8* qsrc = qip + 8;
  const u8* qdst = qip + 24;
  u16 k1 = 0, k2 = 0;
  if (is_port_proto(nh)) {
    if (off + 4 > h.end) return dpmod_rcv_packet_reject(mod, skb);
    k1 = get_be16(d + off);
    k2 = get_be16(d + off + 2);
    // The context is freed only a grace period after it was replaced, and
    // its server address is its own for its life.
    rcu_read_lock();
    pcpcctx* pc = __atomic_load_n(&ctx->pcpc, __ATOMIC_ACQUIRE);
    // An error about the PCP client's own request belongs to no LAN connection. The address is
    // copied so that the client can be told after the read section has ended.
    if (nh == kUdp && pc && k2 == 5351 && !memcmp(qdst, pc->server->addr, 16)) {
      u8 server[16];
      memcpy(server, pc->server->addr, 16);
      rcu_read_unlock();
      pcpc_rcv_error_v6(mod, server);
      return dpmod_rcv_packet_reject(mod, skb);
    }
    rcu_read_unlock();
  } else if (nh == kIcmp6) {
    if (off + 8 > h.end) return dpmod_rcv_packet_reject(mod, skb);
    // Of the quoted ICMPv6 messages only an echo request is looked up. Its key is read with the
    // send-direction helper, because the quoted packet was on its way out.
    if (d[off] != 128) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_FIREWALL);
    dp_ports p;
    dpmod_snd_getports(mod, kIcmp6, d + off, &p);
    k1 = p.source;
    k2 = p.dest;
  }
  // The quoted packet went from LAN to WAN, so its source is the internal side and the lookup is
  // the outbound one. Protocols without ports search with both key words zero.
  ct_extern* e = ct_extern_out_get(mod, nh, qsrc, k1, qdst, k2, 0, nullptr);
  if (!e) return dpmod_rcv_packet_reject(mod, skb);
  ip6_ct_set_flags(e, IP6CT_F_ICMP_ERROR);
  // Only destination unreachable (type 1) changes the timer. Others, such as packet too big, leave
  // the connection's lifetime alone but are still passed on to the host.
  if (d[h.l4] == 1) ct_extern_set_expire(e, s32(__atomic_load_n(&ctx->timeouts[IP6CT_TO_ICMP_ERROR], __ATOMIC_RELAXED)));
  ip6_ct_flow_bookkeeping(e, IP6CT_DIR_RCV, skb, nullptr, false);
  hand_on(mod, skb);
  ct_extern_put(e);
}

// The SPI of ESP fragments rides in the record's key words (ESP has no
// ports): the first fragment's query puts it there.
inline u32 frag_spi(const ipfragid* f) { return (u32(f->sport) << 16) | f->dport; }

}  // namespace

// PCP comes before the multicast drop, since the server's announcements go to a multicast address.
// ESP pinholes come before the connection lookup, so their traffic makes no entry. Each way out
// gives the packet away exactly once.
void ip6_ct_rcv_packet(dpmod* mod, sk_buff* skb) {
  ip6_ct_ctx* ctx = ctx_of(mod);
  ip6ct_hdr h;
  if (ip6_ct_locate(mod, skb, &h) < 0) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
  const u8* src = h.ip6 + 8;
  const u8* dst = h.ip6 + 24;
  const u8* l4 = h.l4p(skb);
  // 1. The PCP client's traffic.
  // The client context is freed only a grace period after it was
  // replaced; its server address is its own for its life.
  if (h.proto == kUdp && h.has(4) && get_be16(l4) == 5351) {
    rcu_read_lock();
    if (pcpcctx* pc = __atomic_load_n(&ctx->pcpc, __ATOMIC_ACQUIRE))
      if (!memcmp(src, pc->server->addr, 16)) {
        const u16 dport = get_be16(l4 + 2);
        // Besides answers to the client's own address and port, announcements to all nodes
        // (ff02::1) on port 5350 are taken, provided they come from the server's address and port
        // 5351.
        if (pcpc_ctx_matches_ipv6(pc, dst, dport) || (dport == 5350 && !memcmp(dst, kAllNodes, 16))) {
          pcpc_rcv_packet_ipv6(mod, skb);
          rcu_read_unlock();
          return;
        }
      }
    rcu_read_unlock();
  }
  // 2., 3.
  if (dst[0] == 0xff) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_IS_MULTICAST);
  if (is_ext(h.proto)) {
    if (ip6_ct_log_allowed(mod, IP6CT_LOG_RCV_EXT))
      dpmod_errmsg(mod, "rcv_packet: BUG ?? protocol %s is ext", ipproto2str(h.proto));
    return dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_FIREWALL);
  }
  // 4. The key (remote = source, internal = destination).
  u16 k1 = 0, k2 = 0;
  if (is_port_proto(h.proto)) {
    // TCP needs 14 bytes because on_connection reads the flags in byte 13; for the others the two
    // ports are enough.
    if (!h.has(h.proto == kTcp ? 14 : 4)) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
    k1 = get_be16(l4);
    k2 = get_be16(l4 + 2);
    if ((h.proto == kTcp || h.proto == kUdp) && k2 == 9) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_DISCARD_SERVICE);
  } else if (h.proto == kEsp) {
    if (!h.has(8)) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
    // The pinhole only gives a yes or no, so its use is returned at once. ESP without one goes on
    // with both key words zero, and thus shares one entry per pair of addresses.
    if (ip6_ct_espin* p = ip6_ct_espin_find(ctx, src, get_be32(l4))) {
      ip6_ct_espin_put(p);
      return hand_on(mod, skb);
    }
  } else if (h.proto == kIcmp6) {
    if (!h.has(8)) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
    const u8 type = l4[0];
    // Types below 128 are errors. After these three tests only echo requests to LAN hosts and echo
    // replies are left, and they are keyed like connections.
    if (type < 128) return rcv_icmp6_error(mod, skb, h);
    if (type == 128 && ip6_ct_is_own_addr(mod->dp, dst)) return echo_reply(mod, skb, h);
    if (type > 129) return dpmod_rcv_packet_reject(mod, skb);
    dp_ports p;
    dpmod_rcv_getports(mod, kIcmp6, l4, &p);
    k1 = p.source;
    k2 = p.dest;
  }
  // 5., 6.
  ct_intern* ci = nullptr;
  ct_extern* e = ct_extern_in_get(mod, h.proto, src, k1, dst, k2, &ci);
  if (!e) {
    // Asked only when no connection exists, so a listed address can still answer a connection that
    // is already in the table.
    if (badguy(mod->dp, src)) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_BADGUY_IPV6);
    switch (admit_new(mod, h.proto, src, k1, dst, k2, ci != nullptr, &e)) {
      case admit::refused: return dpmod_rcv_packet_reject(mod, skb);
      case admit::failed: return hand_on(mod, skb);
      case admit::by_item:
      case admit::made: break;
    }
  }
  on_connection(mod, skb, h, e, k1);
}

int ip6_ct_rcv_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  ip6_ct_ctx* ctx = ctx_of(mod);
  ip6ct_hdr h;
  if (ip6_ct_locate(mod, skb, &h) < 0) return IPFRAG_DROP;
  const u8* src = h.ip6 + 8;
  const u8* dst = h.ip6 + 24;
  if (dst[0] == 0xff || badguy(mod->dp, src)) return IPFRAG_DROP;
  // The fragment header is the transport header here.
  const u32 fh = u32(skb_transport_offset(skb));
  if (h.proto != kFrag || fh + 8 > h.end) return IPFRAG_DROP;
  // A later fragment has no ports to judge. A pass from the next module is turned into waiting, so
  // that nothing goes through ahead of the first fragment's verdict.
  if (get_be16(skb->data + fh + 2) & ~7u) {
    // Without a later module the framework's answer is 2: wait as well.
    const int a = dpmod_rcv_fragquery(mod, skb, frag);
    return a == IPFRAG_PASS ? IPFRAG_WAIT : a;
  }
  // A first fragment carries the whole header chain and the upper-layer
  // header (RFC 7112), or nothing of the datagram is let in.
  u8 nh = frag->protocol;
  int o = ip6_skip_exthdr_raw(skb->data, h.end, int(fh + 8), &nh);
  // The protocol must directly follow the fragment header. Destination options before TCP, for
  // example, turn nh from 60 into 6, which differs from the record, and the fragment is dropped.
  if (o < 0 || is_ext(nh) || nh != frag->protocol) return IPFRAG_DROP;
  const u32 up = u32(o);
  // Eight bytes cover the ICMPv6 echo header or ESP's SPI and sequence number, four the ports. TCP
  // flags are not read on the fragment path, so four suffice for TCP as well.
  const u32 need = nh == kIcmp6 || nh == kEsp ? 8 : is_port_proto(nh) ? 4 : 0;
  if (up > h.end || h.end - up < need) return IPFRAG_DROP;
  // The low byte of dport holds the ICMPv6 type. A ping to the pipe itself is reassembled because
  // the reply is built and checksummed over the whole message.
  if (nh == kIcmp6 && (frag->dport & 0xFF) == 128 && ip6_ct_is_own_addr(mod->dp, dst))
    return dpmod_icmp6_ratelimit_allow(mod, 129) ? IPFRAG_REASM : IPFRAG_DROP;
  if (nh == kEsp) {
    const u32 spi = get_be32(skb->data + up);
    // An SPI of 0x12345678 is stored as 0x1234 and 0x5678, and frag_spi joins the halves again for
    // every fragment that follows.
    frag->sport = u16(spi >> 16);
    frag->dport = u16(spi);
    if (ip6_ct_espin* p = ip6_ct_espin_find(ctx, src, spi)) {
      ip6_ct_espin_put(p);
      return IPFRAG_PASS;
    }
  }
  if ((nh == kTcp || nh == kUdp) && frag->dport == 9) return IPFRAG_DROP;
  return dpmod_rcv_fragquery(mod, skb, frag);
}

// Works from the fragment record instead of the packet, as later fragments carry no transport
// header. An existing entry's timer and TCP flags are left untouched here.
void ip6_ct_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  ip6_ct_ctx* ctx = ctx_of(mod);
  if (skb->len < u32(mod->encaplen) + 40) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
  if (skb->network_header == DP_HDR_UNSET || skb_network_header(skb) < skb->data)
    skb_set_network_header(skb, int(mod->encaplen));
  const u8* ip6 = skb->data + skb_network_offset(skb);
  const u8* src = ip6 + 8;
  const u8* dst = ip6 + 24;
  const u8 proto = frag->protocol;
  if (dst[0] == 0xff) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_IS_MULTICAST);
  if (proto == kEsp)
    if (ip6_ct_espin* p = ip6_ct_espin_find(ctx, src, frag_spi(frag))) {
      ip6_ct_espin_put(p);
      return dpmod_rcv_frag(mod, skb, frag);
    }
  if (proto == kIcmp6) {
    const u8 type = u8(frag->dport & 0xFF);
    if (type < 128) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
    if (type == 128 && !memcmp(dst, mod->dp->ipv6.gua, 16)) return dpmod_rcv_frag(mod, skb, frag);
    if (type != 128 && type != 129) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_FIREWALL);
  }
  // For ESP the record's words hold the SPI, not ports. They are zeroed so that fragments find the
  // same entry as whole ESP packets.
  const u16 k1 = proto == kEsp ? 0 : frag->sport, k2 = proto == kEsp ? 0 : frag->dport;
  ct_intern* ci = nullptr;
  ct_extern* e = ct_extern_in_get(mod, proto, src, k1, dst, k2, &ci);
  if (!e) {
    if (badguy(mod->dp, src)) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_BADGUY_IPV6);
    switch (admit_new(mod, proto, src, k1, dst, k2, ci != nullptr, &e)) {
      case admit::refused:
        // A refusal does not say who refused, so the item is asked once more: if the endpoint has
        // one the packet is rejected, otherwise it is dropped.
        if (ci && map_item_admits(mod, proto, dst, k2, src, k1) >= 0) return dpmod_rcv_packet_reject(mod, skb);
        return dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_FIREWALL);
      case admit::failed: return dpmod_rcv_frag(mod, skb, frag);
      case admit::by_item:
      case admit::made: break;  // no timer: it goes with the put below
    }
  }
  ip6_ct_flow_bookkeeping(e, IP6CT_DIR_RCV, skb, nullptr, false);
  dpmod_rcv_frag(mod, skb, frag);
  ct_extern_put(e);
}
