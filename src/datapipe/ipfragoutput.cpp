// Fragment boundary module ipfragoutput (host end of the IPv4 chain) and the
// cutting of IPv4 packets where they leave the chain; at the device end,
// packets addressed to the pipe itself turn back into the receive chain.
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"
#include "datapipe/skbsupport.h"
#include "nat/ipmasq_ranges.h"

namespace {

constexpr u16 kIpMF = 0x2000;
constexpr u16 kIpDF = 0x4000;
constexpr u16 kIpOffMask = 0x1FFF;

void ip_fix_checksum(u8* iph, unsigned ihl) {
  put_be16(iph + 10, 0);
  put_be16(iph + 10, u16(~dp_csum_fold(dp_csum_partial(iph, ihl, 0))));
}

// Options whose copied flag is clear become no-operation bytes: the later
// pieces carry only the options every fragment must have.
void blank_uncopied_options(u8* iph, unsigned ihl) {
  unsigned i = 20;
  while (i < ihl) {
    const u8 type = iph[i];
    if (type == 0) break;
    if (type == 1) {
      i++;
      continue;
    }
    if (i + 1 >= ihl) break;
    const unsigned len = iph[i + 1];
    if (len < 2 || i + len > ihl) break;
    if (!(type & 0x80)) memset(iph + i, 1, len);
    i += len;
  }
}

// A buffer of `len` bytes whose IP header (behind `enc` link bytes) lands
// on a 4-byte boundary.
sk_buff* alloc_piece(unsigned len, unsigned enc) {
  const unsigned pad = enc % 4;
  sk_buff* n = skb_alloc(len + pad);
  if (n && pad) n = skb_resize(n, -int(pad), 0);
  return n;
}

void copy_meta(sk_buff* n, const sk_buff* p) {
  memcpy(n->cb + 12, p->cb + 12, 16);
  n->protocol = p->protocol;
  if (p->tc_index & 0x8000) n->tc_index = u16((p->tc_index & 0xFF00) | (n->tc_index & 0x00FF));
  n->network_header = DP_HDR_UNSET;
  n->transport_header = DP_HDR_UNSET;
}

}  // namespace

// Piece payload sizes: as even as the 8-byte rule allows, so that no piece
// is a sliver. `max` is at least 8.
static unsigned piece_size(unsigned L, unsigned max) {
  unsigned n = (L + max - 1) / max;
  unsigned S = L / n;
  if ((S % 8) && (n - 1) * (S % 8) + S > max) {
    n++;
    S = L / n;
  }
  S &= ~7u;
  // A payload of few bytes over many pieces would round to nothing and
  // never end: every piece but the last carries at least 8 bytes.
  return S ? S : 8;
}

void ipfrag_fragment_packet(dpmod* mod, sk_buff* skb, u32 mtu, const dp_dirfuncs* T) {
  const unsigned enc = mod->encaplen;
  if (skb->len < enc || skb->len - enc <= mtu) return T->packet(mod, skb);
  if (skb->len < enc + 20) return T->packet(mod, skb);
  skb_set_network_header(skb, int(enc));
  u8* iph = skb->data + enc;
  if (memcmp(iph + 16, &mod->dp->rcv4.ipaddr, 4) == 0 && mod->dp->rcv4.ipaddr != be32{})
    return T->packet(mod, skb);
  const u16 fo = get_be16(iph + 6);
  if (fo & kIpDF) return T->frag_needed(mod, skb, mtu);

  const unsigned ihl = unsigned(iph[0] & 0x0F) * 4;
  const unsigned tot = get_be16(iph + 2);
  // Cutting trusts only what the header and the frame agree on.
  if ((iph[0] >> 4) != 4 || ihl < 20 || tot < ihl || skb->len < enc + tot)
    return T->packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
  // Bytes behind the datagram made the frame longer than the MTU; the
  // datagram itself fits and goes whole, without them (cutting a datagram
  // without payload would divide by its zero pieces).
  if (tot <= mtu) {
    skb_trim(skb, enc + tot);
    return T->packet(mod, skb);
  }
  if (mtu < ihl + 8) return T->packet_drop(mod, skb, DP_DROP_FRAG_TOO_BIG);
  const unsigned H = enc + ihl;
  const unsigned L = tot - ihl;
  const unsigned X = (mtu - ihl) & ~7u;

  dp_packet_cb* cb = DP_PACKET_CB(skb);
  const bool isfrag = (fo & (kIpMF | kIpOffMask)) != 0;
  u16 id = get_be16(iph + 4);
  unsigned D, offset;
  bool lastmf;
  if (!isfrag) {
    D = L;
    offset = 0;
    lastmf = false;
    if (T->fragid_for_rewrite) {
      be32 s;
      memcpy(&s, iph + 12, 4);
      id = T->fragid_for_rewrite(mod, s, id);
    }
  } else {
    D = cb->dgramlen;
    offset = unsigned(fo & kIpOffMask) * 8;
    lastmf = (fo & kIpMF) != 0;
  }
  const unsigned S = piece_size(L, X);

  unsigned done = 0;
  while (done < L) {
    const unsigned rest = L - done;
    const unsigned len = rest <= X ? rest : S;
    const bool last = done + len >= L;
    sk_buff* n = alloc_piece(H + len, enc);
    if (!n) {
      dpmod_errmsg(mod, "no memory for new fragment");
      return T->packet_drop(mod, skb, DP_DROP_FRAG_RESOURCE);
    }
    cb->dgramlen = u16(D);
    copy_meta(n, skb);
    memcpy(n->data, skb->data, H);
    memcpy(n->data + H, skb->data + H + done, len);
    skb_set_network_header(n, int(enc));
    u8* ph = n->data + enc;
    put_be16(ph + 4, id);
    const unsigned off = offset + done;
    u16 field = u16(off / 8);
    if (!last || lastmf) field |= kIpMF;
    put_be16(ph + 6, field);
    put_be16(ph + 2, u16(len + ihl));
    ip_fix_checksum(ph, ihl);
    if (off == 0) blank_uncopied_options(iph, ihl);
    done += len;
    T->packet(mod, n);
  }
  consume_skb(skb);
}

// ---------------------------------------------------------------------------
// Slots.

namespace {

// The port a packet is for under a port restriction: the destination
// port of the port protocols, the identifier of an ICMP echo; false when
// it has none (another protocol or ICMP type, or a header cut short).
bool restricted_port(sk_buff* skb, unsigned enc, u16* port) {
  const u8* iph = skb->data + enc;
  const unsigned ihl = unsigned(iph[0] & 0x0F) * 4;
  if (ihl < 20 || skb->len < enc + ihl) return false;
  const u8 proto = iph[9];
  skb_set_transport_header(skb, int(enc + ihl));
  DP_PACKET_CB(skb)->l4proto = proto;
  const u8* th = iph + ihl;
  const unsigned avail = skb->len - enc - ihl;
  if (is_port_protocol(proto)) {
    if (avail < 4) return false;
    *port = get_be16(th + 2);
    return true;
  }
  if (proto == 1 && avail >= 8 && (th[0] == 8 || th[0] == 0)) {
    *port = get_be16(th + 4);
    return true;
  }
  return false;
}

// Whether a packet from the host is for the pipe itself. Without a port
// restriction: the WAN-side or the masquerading address, or one of the
// NAT's masquerading ranges. With one, only the ranges count, and the
// packet must hit the pipe's port set; a later fragment (`check_port`
// false) carries no port and goes by its address alone.
bool is_for_pipe(datapipe* dp, sk_buff* skb, unsigned enc, bool check_port) {
  if (skb->len < enc + 20) return false;
  be32 d;
  memcpy(&d, skb->data + enc + 16, 4);
  if (d == be32{}) return false;
  const s46_port_restriction* pr = dp->port_restriction;
  if (!pr) return d == dp->snd4.ipaddr || d == dp->masqaddr || ipmasq_is_masq_range_addr(dp, d);
  if (!ipmasq_is_masq_range_addr(dp, d)) return false;
  if (!check_port) return true;
  u16 port;
  if (!restricted_port(skb, enc, &port)) return false;
  return port >= pr->start_port && (port & pr->psid_mask) == pr->psid_asmask;
}

// Turns a packet for the pipe itself back into the receive chain; true
// when it was taken.
bool turn_around(dpmod* mod, sk_buff* skb) {
  if (DP_PACKET_CB(skb)->flags & DP_CB_GATEWAY_MARK) return false;
  datapipe* dp = mod->dp;
  skb = skb->skb_iif ? dp_packet_change_direction_to_rcv_allow_pa(dp, skb) : dp_packet_change_direction_to_rcv(dp, skb);
  if (skb) defragment_packet_ipv4(mod, skb, &rcvfuncs);
  return true;
}

}  // namespace

void ipfrag_fragment_snd_packet(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  if (skb->len >= mod->encaplen) skb_set_network_header(skb, int(mod->encaplen));
  if (is_for_pipe(dp, skb, mod->encaplen, true) && turn_around(mod, skb)) return;
  skb = dpmod_patchmss(mod, skb, dp->rcv4.mss, 0);
  if (!skb) return;
  ipfrag_fragment_packet(mod, skb, dp->snd4.usemtu, &sndfuncs);
}

void ipfrag_fragment_snd_frag(dpmod* mod, sk_buff* skb, ipfragid*) {
  datapipe* dp = mod->dp;
  if (is_for_pipe(dp, skb, mod->encaplen, false) && turn_around(mod, skb)) return;
  ipfrag_fragment_packet(mod, skb, dp->snd4.usemtu, &sndfuncs);
}

void ipfrag_fragment_rcv_packet(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  skb = dpmod_patchmss(mod, skb, dp->snd4.mss, 0);
  if (!skb) return;
  ipfrag_fragment_packet(mod, skb, dp->rcv4.usemtu, &rcvfuncs);
}

void ipfrag_fragment_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid*) {
  ipfrag_fragment_packet(mod, skb, mod->dp->rcv4.usemtu, &rcvfuncs);
}

namespace {

dp_module_struct ipfragoutput_module = {
    .name = "ipfragoutput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4 | DP_MODFLAG_FRAGBOUNDARY,
    .modclass = &ipfrag_modclass,
    .attach = ipfrag_attach,
    .detach = nullptr,
    .flush = ipfrag_flush,
    .snd_packet = ipfrag_defragment_snd_packet,
    .snd_frag = ipfrag_defragment_snd_frag,
    .snd_fragquery = nullptr,
    .rcv_packet = ipfrag_fragment_rcv_packet,
    .rcv_frag = ipfrag_fragment_rcv_frag,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

}  // namespace

dp_module_struct* ipfragoutput_module_desc = &ipfragoutput_module;
