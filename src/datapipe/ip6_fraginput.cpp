// Fragment boundary module ip6_fraginput (device end of the IPv6 chain) and
// IPv6 reassembly. Records of both directions stay apart: the direction's
// table is part of the key.
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"
#include "datapipe/skbsupport.h"
#include "platform/sched.h"

using namespace ipfrag_internal;

namespace {

constexpr u8 kFragHdr = 44;

// Where the fragment header of a packet is (offset from the data), with
// the header bytes all present; -1 otherwise. `prevnh` is the offset of
// the next-header byte that names the fragment header.
int locate_fraghdr(dpmod* mod, sk_buff* skb, int* prevnh) {
  const unsigned enc = mod->encaplen;
  const u8* ip6 = skb->data + enc;
  const unsigned end = enc + 40 + get_be16(ip6 + 4);
  int nhpos = int(enc + 6);
  u8 nh = ip6[6];
  unsigned off = enc + 40;
  while (nh != kFragHdr) {
    // Each step adds at least 8 bytes, so the walk ends; a header whose length jumps past the end
    // is caught here, or below the loop, before its bytes are read.
    if (!ip6_is_ext_hdr(nh) || nh == 59 || off + 8 > end) return -1;
    const u8* p = skb->data + off;
    // The authentication header (51) counts 4-byte units less two, the others 8-byte units less
    // one: a length byte of 4 means 24 bytes there and 40 elsewhere.
    const unsigned len = nh == 51 ? (unsigned(p[1]) + 2) * 4 : (unsigned(p[1]) + 1) * 8;
    nhpos = int(off);
    nh = p[0];
    off += len;
  }
  if (off + 8 > end) return -1;
  *prevnh = nhpos;
  return int(off);
}

// Queues one fragment by the byte range O to E that it covers and returns 0, or drops it through
// the record's hooks and returns -1. The transport offset must already point at the fragment
// header.
int frag_queue_packet_ipv6(ipfragid* r, dpmod* mod, sk_buff* skb) {
  const unsigned enc = mod->encaplen;
  const u8* ip6 = skb->data + enc;
  const unsigned plen = get_be16(ip6 + 4);
  const unsigned fh = unsigned(skb_transport_offset(skb));
  const u16 offfield = get_be16(skb->data + fh + 2);
  const bool mf = offfield & 1;
  // Extension headers up to and including the fragment header count in the payload length but are
  // no fragment data: with plen 1448 and the fragment header directly behind the IPv6 header, L is
  // 1440.
  const unsigned L = plen - (fh + 8 - (enc + 40));
  const unsigned O = offfield & ~7u;
  auto refuse = [&](int attack) {
    if (attack >= 0) dpmod_attack_event(mod, u32(attack));
    r->funcs->packet_drop(mod, skb, DP_DROP_FRAG_ATTACH);
    return -1;
  };
  if (O + L > 65535) return refuse(1);
  unsigned E = O + L;
  if (mf) {
    // All but the last fragment carry multiples of 8 bytes; an uneven tail is cut, so 0 to 1445
    // becomes 0 to 1440, and a fragment with nothing left is refused.
    E &= ~7u;
    if (E == O) return refuse(5);
    if (s32(E) > r->want) {
      if (r->seen & IPFRAG_SEEN_LAST) return refuse(5);
      r->want = s32(E);
    }
  } else {
    // want is the highest end seen until the last fragment fixes it. The last one may not end
    // before data already announced, and a repeat must name the same end; a repeat that ends later
    // is dropped without an attack event.
    if (s32(E) < r->want) return refuse(2);
    if ((r->seen & IPFRAG_SEEN_LAST) && s32(E) != r->want) return refuse(-1);
    r->seen |= IPFRAG_SEEN_LAST;
    r->want = s32(E);
  }
  dp_packet_cb* cb = DP_PACKET_CB(skb);
  cb->hdrlen = u16(fh + 8);
  cb->fragoff = u16(O);
  cb->fragend = u16(E);

  sk_buff* prev;
  sk_buff* next;
  find_place(r, O, &prev, &next);
  // Overlapping IPv6 fragments are never merged (RFC 5722).
  if (prev && DP_PACKET_CB(prev)->fragend > O) return refuse(5);
  // A queued fragment that the new one covers whole gives way to it; one reaching past E makes the
  // new one refused. For a new 0 to 1440, a queued 1200 to 1440 goes, a queued 1200 to 1600 stays.
  while (next && DP_PACKET_CB(next)->fragoff < E) {
    if (DP_PACKET_CB(next)->fragend > E) return refuse(5);
    next = drop_covered(r, prev, next);
  }
  link_in(r, prev, skb, next, O, E);
  return 0;
}

// Sends the queue on unmerged, in order. The fragment at offset 0 goes as a packet, with its
// transport header set and the byte count collected so far; the rest go as fragments, together
// with the record.
void pass_set_ipv6(ipfragid* r, dpmod* mod) {
  const dp_dirfuncs* T = r->funcs;
  const u32 have = r->have;
  while (sk_buff* skb = take_first(r)) {
    dp_packet_cb* cb = DP_PACKET_CB(skb);
    if (cb->fragoff == 0) {
      skb_set_transport_header(skb, cb->hdrlen);
      cb->l4proto = r->protocol;
      cb->dgramlen = u16(have);
      T->packet(mod, skb);
    } else {
      T->frag(mod, skb, r);
    }
  }
  r->have = 0;
}

void frag_reasm_ipv6(ipfragid* r, dpmod* mod) {
  const dp_dirfuncs* T = r->funcs;
  const unsigned enc = mod->encaplen;
  sk_buff* first = r->queue;
  sk_buff* n = nullptr;
  if (first && DP_PACKET_CB(first)->fragoff == 0) {
    // The IPv6 header falls on a multiple of 4 from the buffer's start: for a 14-byte link header
    // 2 spare bytes are allocated and then taken off the front.
    const unsigned pad = enc % 4;
    n = skb_alloc(enc + 40 + unsigned(r->want) + pad);
    if (n && pad) n = skb_resize(n, -int(pad), 0);
  }
  if (!n) {
    drop_queue(r, mod, DP_DROP_FRAG_REASM_FAILED);
    r->action = IPFRAG_DROP;
    return;
  }
  // Only the link header and the 40-byte IPv6 header are kept from the first fragment; extension
  // headers before the fragment header are left out, which is why the next-header byte is set to
  // the record's protocol.
  memcpy(n->data, first->data, enc + 40);
  const dp_packet_cb* fcb = DP_PACKET_CB(first);
  dp_packet_cb* ncb = DP_PACKET_CB(n);
  ncb->producer = fcb->producer;
  ncb->flags = fcb->flags;
  memcpy(n->cb + 12, first->cb + 12, 16);
  n->tc_index = first->tc_index;
  n->pa = first->pa;
  skb_set_network_header(n, int(enc));
  skb_set_transport_header(n, int(enc + 40));
  n->data[enc + 6] = r->protocol;
  ncb->l4proto = r->protocol;
  put_be16(n->data + enc + 4, u16(r->want));
  // Relies on the queue covering 0 to want without gap or overlap, since the buffer has room for
  // exactly that.
  unsigned at = enc + 40;
  while (sk_buff* frag = take_first(r)) {
    const dp_packet_cb* c = DP_PACKET_CB(frag);
    const unsigned len = unsigned(c->fragend - c->fragoff);
    memcpy(n->data + at, frag->data + c->hdrlen, len);
    at += len;
    skb_free(frag);
  }
  ncb->fragoff = 0;
  ncb->fragend = 0;
  ncb->hdrlen = 0;
  r->have = 0;
  if (ip6_packet_valid(mod, n)) {
    ncb->flags |= DP_CB_REWRITTEN;
    T->packet(mod, n);
    return;
  }
  T->packet_drop(mod, n, DP_DROP_FRAG_REASM_FAILED);
  r->action = IPFRAG_DROP;
}

ipfragid* ipfrag_get_or_add_ipv6(dpmod* mod, sk_buff* skb, const dp_dirfuncs* T, const u8* ip6, u8 proto,
                                 u32 id) {
  const u8* s = ip6 + 8;
  const u8* d = ip6 + 24;
  const fragkey k{1, proto, 16, id, s, d};
  return get_or_add(mod, skb, T, "ipfrag_get_or_add_ipv6", hash_v6(s, d, id, proto), k);
}

}  // namespace

void defragment_packet_ipv6(dpmod* mod, sk_buff* skb, const dp_dirfuncs* T) {
  dp_packet_cb* cb = DP_PACKET_CB(skb);
  cb->dgramlen = 0;
  if (cb->l4proto != kFragHdr) return T->packet(mod, skb);
  const unsigned enc = mod->encaplen;
  if (skb->len < enc + 40) return T->packet_drop(mod, skb, DP_DROP_FRAG_ATTACH);
  if (skb->network_header == DP_HDR_UNSET) skb_set_network_header(skb, int(enc));
  const unsigned plen = get_be16(skb->data + enc + 4);
  if ((skb->data[enc] >> 4) != 6 || skb->len < enc + 40 + plen)
    return T->packet_drop(mod, skb, DP_DROP_FRAG_ATTACH);
  if (skb->len > enc + 40 + plen) skb_trim(skb, enc + 40 + plen);

  ipfrag_state* st = &mod->dp->frag;
  check_pressure(mod, st);
  u8* ip6 = skb->data + enc;
  if (memcmp(ip6 + 8, ip6 + 24, 16) == 0) return T->packet_drop(mod, skb, DP_DROP_CHECK_IP_SADDR_EQ_DADDR);
  int prevnh = 0;
  const int fh = locate_fraghdr(mod, skb, &prevnh);
  if (fh < 0) return T->packet_drop(mod, skb, DP_DROP_FRAG_ATTACH);
  skb_set_transport_header(skb, fh);
  const u8 nexthdr = skb->data[fh];
  const u16 offfield = get_be16(skb->data + fh + 2);
  const u32 id = get_be32(skb->data + fh + 4);

  if ((offfield & ~7u) == 0 && !(offfield & 1)) {
    // An atomic fragment: its fragment header goes, nothing is collected.
    skb->data[prevnh] = nexthdr;
    // The headers before the fragment header move up 8 bytes over it while the payload stays: with
    // fh at 40, bytes 0 to 39 go to 8 to 47, and the pull makes them 0 to 39 again. The payload
    // then starts at fh.
    memmove(skb->data + 8, skb->data, unsigned(fh));
    skb_pull(skb, 8);
    skb_set_network_header(skb, int(enc));
    put_be16(skb->data + enc + 4, u16(plen - 8));
    skb_set_transport_header(skb, fh);
    cb->l4proto = nexthdr;
    return T->packet(mod, skb);
  }

  ipfragid* r = ipfrag_get_or_add_ipv6(mod, skb, T, ip6, nexthdr, id);
  if (!r) return;
  const bool first = (offfield & ~7u) == 0;
  if (first) {
    dp_ports ports{};
    if (unsigned(fh) + 8 + 8 <= skb->len) T->getports(mod, r->protocol, skb->data + fh + 8, &ports);
    r->sport = ports.source;
    r->dport = ports.dest;
    int a = T->fragquery(mod, skb, r);
    // With the first fragment here there is nothing more to wait for, so WAIT becomes PASS.
    r->action = a == IPFRAG_WAIT ? IPFRAG_PASS : a;
  } else if (r->action == IPFRAG_UNDECIDED) {
    r->action = T->fragquery(mod, skb, r);
  }
  // Tiny non-last fragments only serve to hide a transport header.
  if ((offfield & 1) && plen < 640 && !dpmod_map_t_active(mod)) {
    r->action = IPFRAG_DROP;
    dpmod_attack_event(mod, 5);
  }
  act(r, mod, skb, first, frag_queue_packet_ipv6, pass_set_ipv6, frag_reasm_ipv6);
  put_record(r);
}

void ip6_frag_defragment_snd_packet(dpmod* mod, sk_buff* skb) { defragment_packet_ipv6(mod, skb, &sndfuncs); }
void ip6_frag_defragment_snd_frag(dpmod* mod, sk_buff* skb, ipfragid*) { defragment_packet_ipv6(mod, skb, &sndfuncs); }
void ip6_frag_defragment_rcv_packet(dpmod* mod, sk_buff* skb) { defragment_packet_ipv6(mod, skb, &rcvfuncs); }
void ip6_frag_defragment_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid*) { defragment_packet_ipv6(mod, skb, &rcvfuncs); }

int ip6_frag_attach(dpmod* mod) {
  return dpmod_register_notifier(mod, DP_EVENT_ADDR_CHANGED, ip6_frag_ipaddrs_changed);
}

namespace {

dp_module_struct ip6_fraginput_module = {
    .name = "ip6_fraginput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6 | DP_MODFLAG_FRAGBOUNDARY,
    .modclass = &ipfrag_modclass,
    .attach = ip6_frag_attach,
    .detach = nullptr,
    .flush = ipfrag_flush,
    .snd_packet = ip6_frag_fragment_snd_packet,
    .snd_frag = ip6_frag_fragment_snd_frag,
    .snd_fragquery = nullptr,
    .rcv_packet = ip6_frag_defragment_rcv_packet,
    .rcv_frag = ip6_frag_defragment_rcv_frag,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

}  // namespace

dp_module_struct* ip6_fraginput_module_desc = &ip6_fraginput_module;
