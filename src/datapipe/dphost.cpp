// The module dphost: the pipe behaves as a minimal IPv4 host and router
// hop. Echo requests to the pipe's own address (and to broadcasts, from the
// device side) are answered in place; other traffic for the pipe itself is
// refused or dropped; transit traffic has its TTL decremented.
//
// A packet whose IPv4 header is not all there is dropped as invalid: the
// module may sit in a pipe without the validity checks in front of it.
#include <cstring>

#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"

namespace {

constexpr u8 kIcmp = 1;
constexpr u8 kEchoRequest = 8;
constexpr u8 kEchoReply = 0;
constexpr u8 kTimeExceeded = 11;

enum class Dest { own, broadcast, transit };

struct Hdr {
  u8* iph;
  u32 hlen;
  u8 protocol;
  be32 daddr;
};

// The IPv4 header at the encapsulation length: 0, or the drop reason when
// it is cut (or its bytes, shared with a clone, could not be made private: the
// module edits headers in place).
u32 header(dpmod* mod, sk_buff* skb, Hdr* h) {
  const u32 E = mod->encaplen;
  if (skb->len < E + 20) return DP_DROP_PACKET_INVALID;
  const u32 hlen = u32(skb->data[E] & 0x0F) * 4;
  if (hlen < 20 || skb->len < E + hlen) return DP_DROP_PACKET_INVALID;
  const u32 writable = skb->len < E + hlen + 4 ? E + hlen : E + hlen + 4;
  if (skb_cloned(skb) && skb_ensure_writable(skb, int(writable)) != 0) return DP_DROP_ALLOC_FAILED;
  h->iph = skb->data + E;
  h->hlen = hlen;
  h->protocol = h->iph[9];
  memcpy(&h->daddr, h->iph + 16, 4);
  return 0;
}

Dest classify(const datapipe* dp, be32 daddr, bool with_broadcast) {
  if (daddr == dp->snd4.ipaddr && daddr != be32{}) return Dest::own;
  if (with_broadcast && (daddr == cpu_to_be32(0xFFFFFFFFu) || (daddr == dp->broadcast && daddr != be32{})))
    return Dest::broadcast;
  return Dest::transit;
}

bool is_multicast(be32 a) { return (be32_to_cpu(a) & 0xF0000000u) == 0xE0000000u; }

bool is_later_fragment(const Hdr& h) { return (get_be16(h.iph + 6) & 0x1FFF) != 0; }

// An echo request with its ICMP header present (only the first fragment
// of a datagram carries one).
bool is_echo_request(const sk_buff* skb, const Hdr& h) {
  if (h.protocol != kIcmp || is_later_fragment(h)) return false;
  const u8* end = skb->data + skb->len;
  return h.iph + h.hlen + 4 <= end && h.iph[h.hlen] == kEchoRequest;
}

// TTL minus one with the header checksum adjusted (RFC 1141).
void decrement_ttl(u8* iph) {
  iph[8]--;
  u32 c = u32(get_be16(iph + 10)) + 0x0100;
  c = (c & 0xFFFF) + (c >> 16);
  put_be16(iph + 10, u16(c));
}

// The IP header of an answer: back to the sender, from the pipe's address.
void rewrite_ip_header(dpmod* mod, sk_buff* skb, const Hdr& h) {
  dpmod_swap_hardheader(mod, skb);
  memcpy(h.iph + 16, h.iph + 12, 4);
  memcpy(h.iph + 12, &mod->dp->snd4.ipaddr, 4);
  h.iph[8] = 64;
  h.iph[10] = 0;
  h.iph[11] = 0;
  put_be16(h.iph + 10, u16(~dp_csum_fold(dp_csum_partial(h.iph, h.hlen, 0))));
}

// Turns an echo request into its reply in place; the ICMP checksum is
// updated for the type byte only, so that the first fragment of a
// fragmented request is answered as well.
void make_echo_reply(dpmod* mod, sk_buff* skb, const Hdr& h) {
  rewrite_ip_header(mod, skb, h);
  u8* ic = h.iph + h.hlen;
  const u8 reply = kEchoReply;
  const u16 sum = update_checksum(get_be16(ic + 2), 0, ic, 1, &reply, 1);
  ic[0] = reply;
  put_be16(ic + 2, sum);
}

bool frag_is_echo_request(const ipfragid* frag) {
  return frag && frag->protocol == kIcmp && (frag->dport & 0xFF) == kEchoRequest;
}

void dphost_rcv_packet(dpmod* mod, sk_buff* skb) {
  Hdr h;
  if (const u32 bad = header(mod, skb, &h)) return dpmod_rcv_packet_drop(mod, skb, bad);
  const Dest d = classify(mod->dp, h.daddr, true);
  if (d == Dest::transit) {
    if (h.iph[8] < 2) {
      if (is_multicast(h.daddr)) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_DEADEND);
      return dpmod_snd_icmp(mod, skb, kTimeExceeded, 0, 0);
    }
    decrement_ttl(h.iph);
    return dpmod_rcv_packet(mod, skb);
  }
  if (is_echo_request(skb, h)) {
    make_echo_reply(mod, skb, h);
    return dpmod_snd_packet(mod, skb);
  }
  if (d == Dest::broadcast) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_DEADEND);
  dpmod_rcv_packet_reject(mod, skb);
}

void dphost_snd_packet(dpmod* mod, sk_buff* skb) {
  Hdr h;
  if (const u32 bad = header(mod, skb, &h)) return dpmod_snd_packet_drop(mod, skb, bad);
  if (classify(mod->dp, h.daddr, false) == Dest::own) {
    if (!is_echo_request(skb, h)) return dpmod_snd_packet_reject(mod, skb);
    make_echo_reply(mod, skb, h);
    return dpmod_rcv_packet(mod, skb);
  }
  if (h.iph[8] < 2) {
    if (is_multicast(h.daddr)) return dpmod_snd_packet_drop(mod, skb, DP_DROP_BY_DEADEND);
    return dpmod_rcv_icmp(mod, skb, kTimeExceeded, 0, 0);
  }
  decrement_ttl(h.iph);
  dpmod_snd_packet(mod, skb);
}

// A later fragment of an echo request to the pipe: only its IP header is
// rewritten (the first fragment, with the ICMP header, goes through the
// packet slot).
void answer_fragment(dpmod* mod, sk_buff* skb, const Hdr& h) {
  rewrite_ip_header(mod, skb, h);
  DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
}

void dphost_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  Hdr h;
  if (const u32 bad = header(mod, skb, &h)) return dpmod_rcv_packet_drop(mod, skb, bad);
  if (classify(mod->dp, h.daddr, true) != Dest::transit) {
    if (!frag_is_echo_request(frag)) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_DEADEND);
    answer_fragment(mod, skb, h);
    return dpmod_snd_packet(mod, skb);
  }
  if (h.iph[8] < 2) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_FRAG_FREEMEM);
  decrement_ttl(h.iph);
  dpmod_rcv_frag(mod, skb, frag);
}

void dphost_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  Hdr h;
  if (const u32 bad = header(mod, skb, &h)) return dpmod_snd_packet_drop(mod, skb, bad);
  if (classify(mod->dp, h.daddr, false) == Dest::own) {
    if (!frag_is_echo_request(frag)) return dpmod_snd_packet_drop(mod, skb, DP_DROP_BY_DEADEND);
    answer_fragment(mod, skb, h);
    return dpmod_rcv_packet(mod, skb);
  }
  if (h.iph[8] < 2) return dpmod_snd_packet_drop(mod, skb, DP_DROP_FRAG_FREEMEM);
  decrement_ttl(h.iph);
  dpmod_snd_frag(mod, skb, frag);
}

// The answer for a datagram to the pipe itself; `refuse` is what the
// others get (4 reject for the pipe's address, 5 drop for a broadcast).
int query_own(const Hdr& h, const ipfragid* frag, int refuse) {
  if (h.protocol != kIcmp) return refuse;
  if (is_later_fragment(h)) return IPFRAG_WAIT;
  return frag_is_echo_request(frag) ? IPFRAG_PASS : refuse;
}

int dphost_rcv_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  Hdr h;
  if (header(mod, skb, &h)) return IPFRAG_DROP;
  switch (classify(mod->dp, h.daddr, true)) {
    case Dest::own:
      return query_own(h, frag, IPFRAG_REJECT);
    case Dest::broadcast:
      return query_own(h, frag, IPFRAG_DROP);
    case Dest::transit:
      break;
  }
  // Transit datagrams are not this module's to judge: the modules behind
  // it still have their say.
  return dpmod_rcv_fragquery(mod, skb, frag);
}

int dphost_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  Hdr h;
  if (header(mod, skb, &h)) return IPFRAG_DROP;
  if (classify(mod->dp, h.daddr, false) == Dest::own) return query_own(h, frag, IPFRAG_REJECT);
  return dpmod_snd_fragquery(mod, skb, frag);
}

dp_module_struct dphost_module = {
    .name = "dphost",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = nullptr,
    .detach = nullptr,
    .flush = nullptr,
    .snd_packet = dphost_snd_packet,
    .snd_frag = dphost_snd_frag,
    .snd_fragquery = dphost_snd_fragquery,
    .rcv_packet = dphost_rcv_packet,
    .rcv_frag = dphost_rcv_frag,
    .rcv_fragquery = dphost_rcv_fragquery,
    .next = nullptr,
};

}  // namespace

dp_module_struct* dphost_module_desc = &dphost_module;
