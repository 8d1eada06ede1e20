// The protocol filter (dpfilter4 here, dpfilter6 shares the code): refuses
// SIP, SMTP and SSDP traffic by port, each switchable per pipe and
// direction, and counts what it refused.
#include "datapipe/dpfilter.h"
#include "datapipe/dphelper.h"
#include "platform/procfs.h"
#include "datapipe/ipfrag.h"

namespace {

// Classifies a packet by transport protocol and ports and either rejects it or hands it to the
// next module. A Key comes from the packet itself (packet_key) or from the fragment record
// (frag_key); match() turns it into an index into the pipe's dpfilter table, or kNoMatch. The
// packet and fragment handlers act on that index and raise the entry's counters, while the
// fragment queries return a verdict and count nothing. Settings and counters live in the datapipe,
// so the modules of both chains work on the same entries.
constexpr u8 kTcp = 6;
constexpr u8 kUdp = 17;
constexpr int kNoMatch = -1;

// Indexed like the pipe's table: the order must agree with the fixed indices 0, 1 and 2 in
// match(), or filterinfo would show counts under the wrong name.
constexpr const char* kNames[DP_FILTERS] = {"SIP", "SMTP", "SSDP"};

struct Key {
  u8 protocol;
  u16 sport;
  u16 dport;
  bool ok;  // the ports could be read
};

// Protocol and ports of a packet; the transport header and protocol are
// remembered in the packet. A packet too short for its ports matches
// nothing.
Key packet_key(dpmod* mod, sk_buff* skb) {
  // Each early return below hands back ok == false, which match() takes as "no filter applies", so
  // such a packet passes on.
  Key k{0, 0, 0, false};
  const u32 E = mod->encaplen;
  const u32 L = skb->len;
  u32 t = 0;
  if (mod->chainkind == DP_CHAIN_IPV6) {
    if (L < E + 40) return k;
    u8 nh = skb->data[E + 6];
    const int o = ip6_skip_exthdr(skb, int(E + 40), &nh);
    if (o < 0) {
      // The walk gets nh by address and may have changed it before failing, so the fixed header's
      // value is read again.
      nh = skb->data[E + 6];
      t = E + 40;
    } else {
      t = u32(o);
    }
    if (o >= 0 && nh == 44) {
      // A fragment: the first one keys by what follows its fragment header,
      // later ones have no ports. Where the packet points stays the
      // fragment boundary's.
      if (L < t + 8 || (get_be16(skb->data + t + 2) & 0xFFF8)) return k;
      // Byte 0 of the fragment header names the protocol that follows, and the header is 8 bytes
      // long, so the ports start at t + 8.
      k.protocol = skb->data[t];
      t += 8;
      if (L < t + 4) return k;
      k.sport = get_be16(skb->data + t);
      k.dport = get_be16(skb->data + t + 2);
      k.ok = true;
      return k;
    }
    k.protocol = nh;
  } else {
    if (L < E + 20) return k;
    // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes. Less than
    // 20 cannot hold the fixed header and yields no key.
    const u32 H = u32(skb->data[E] & 0x0F) * 4;
    if (H < 20) return k;
    t = E + H;
    k.protocol = skb->data[E + 9];
  }
  // The buffer keeps header positions as 16-bit offsets from its head, so headroom counts too:
  // with 64 bytes of headroom t may reach 65471. This has to be checked before the setters,
  // because a larger value would be cut off.
  if (t > L || t > 0xFFFF - skb_headroom(skb)) return k;
  skb_set_network_header(skb, int(E));
  skb_set_transport_header(skb, int(t));
  DP_PACKET_CB(skb)->l4proto = k.protocol;
  // The header offsets and l4proto are already stored here, so a packet that ends before its ports
  // still carries them onward.
  if (L < t + 4) return k;
  k.sport = get_be16(skb->data + t);
  k.dport = get_be16(skb->data + t + 2);
  k.ok = true;
  return k;
}

Key frag_key(const ipfragid* frag) { return Key{frag->protocol, frag->sport, frag->dport, true}; }

// The entry that refuses this key in this direction, or kNoMatch.
int match(const datapipe* dp, const Key& k, u32 dir) {
  if (!k.ok) return kNoMatch;
  const dp_filter_entry* f = dp->dpfilter;
  const bool tcp = k.protocol == kTcp, udp = k.protocol == kUdp;
  // The first hit wins. UDP from port 1900 to 5060 with entries 0 and 2 both on for this direction
  // returns 0, and is therefore counted under SIP.
  if (f[0].on && (f[0].directions & dir) && (tcp || udp) && k.dport >= 5060 && k.dport <= 5064) return 0;
  // Only the destination port counts here, so replies coming from port 25 are not matched; the
  // next test accepts 1900 on either side.
  if (f[1].on && (f[1].directions & dir) && tcp && k.dport == 25) return 1;
  if (f[2].on && (f[2].directions & dir) && udp && (k.sport == 1900 || k.dport == 1900)) return 2;
  return kNoMatch;
}

bool forwarded(const sk_buff* skb) { return skb->skb_iif != 0; }

// Send direction: true when the entry refuses the packet (and counts it).
bool refuse_snd(datapipe* dp, int e, const sk_buff* skb) {
  if (e == kNoMatch) return false;
  dp_filter_entry& f = dp->dpfilter[e];
  if (forwarded(skb)) {
    f.snd_forwarded++;
    return true;
  }
  // match() has already checked the send bit. A packet without an input interface needs this
  // second bit as well, otherwise it passes uncounted.
  if (f.directions & DP_FILTER_SND_LOCAL) {
    f.snd_local++;
    return true;
  }
  return false;
}

bool later_fragment(dpmod* mod, const sk_buff* skb) {
  const u32 E = mod->encaplen;
  if (mod->chainkind == DP_CHAIN_IPV6) {
    if (skb->len < E + 40) return false;
    u8 nh = skb->data[E + 6];
    const int o = ip6_skip_exthdr(skb, int(E + 40), &nh);
    if (o < 0 || nh != 44 || skb->len < u32(o) + 4) return false;
    // The upper 13 bits are the offset, the low three are flag and reserved bits. A first fragment
    // with only the more-fragments bit (0x0001) gives 0 and is not a later one.
    return (get_be16(skb->data + o + 2) & 0xFFF8) != 0;
  }
  if (skb->len < E + 20) return false;
  // The mask drops the IPv4 flag bits: 0x2000 (more fragments, offset 0) is a first fragment,
  // 0x0004 (offset 32 bytes) a later one.
  return (get_be16(skb->data + E + 6) & 0x1FFF) != 0;
}

void filterinfo_show(void* arg, cprocfs_print_fn print, void* pctx) {
  const dpmod* mod = static_cast<const dpmod*>(arg);
  for (u32 i = 0; i < DP_FILTERS; i++) {
    const dp_filter_entry& f = mod->dp->dpfilter[i];
    print(pctx, "%s: %s%s, %lu/%lu tx pkts, %lu rx pkts filtered\n", kNames[i], f.on ? "on" : "off",
          (f.directions & DP_FILTER_SND_LOCAL) ? "(lan/local)" : "(lan)", (unsigned long)f.snd_forwarded,
          (unsigned long)f.snd_local, (unsigned long)f.rcv);
  }
}

dp_module_struct dpfilter4_module = {
    .name = "dpfilter4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = dpfilter_attach,
    .detach = dpfilter_detach,
    .flush = nullptr,
    .snd_packet = dpfilter_snd_packet,
    .snd_frag = dpfilter_snd_frag,
    .snd_fragquery = dpfilter_snd_fragquery,
    .rcv_packet = dpfilter_rcv_packet,
    .rcv_frag = dpfilter_rcv_frag,
    .rcv_fragquery = dpfilter_rcv_fragquery,
    .next = nullptr,
};

}  // namespace

dp_module_struct* dpfilter4_module_desc = &dpfilter4_module;

// Replaces switch and direction bits but leaves the counters, so counts go on across a
// reconfiguration. An index outside the table is ignored.
void dp_set_dpfilter(datapipe* dp, u32 index, u32 on, u32 directions) {
  if (!dp || index >= DP_FILTERS) return;
  dp->dpfilter[index].on = on ? 1 : 0;
  dp->dpfilter[index].directions = directions;
}

int dpfilter_attach(dpmod* mod) { return dpmod_register_procfs(mod, "filterinfo", filterinfo_show); }

void dpfilter_detach(dpmod* mod) { mod->ctx = nullptr; }

void dpfilter_snd_packet(dpmod* mod, sk_buff* skb) {
  if (refuse_snd(mod->dp, match(mod->dp, packet_key(mod, skb), DP_FILTER_SND), skb))
    dpmod_snd_packet_reject(mod, skb);
  else
    dpmod_snd_packet(mod, skb);
}

void dpfilter_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  if (!frag) return dpfilter_snd_packet(mod, skb);
  // Ports come from the record because a later fragment carries none of its own.
  if (refuse_snd(mod->dp, match(mod->dp, frag_key(frag), DP_FILTER_SND), skb))
    dpmod_snd_packet_reject(mod, skb);
  else
    dpmod_snd_frag(mod, skb, frag);
}

int dpfilter_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  if (later_fragment(mod, skb)) return IPFRAG_WAIT;
  const int e = match(mod->dp, packet_key(mod, skb), DP_FILTER_SND);
  // The same condition as refuse_snd(), without its counting. Keep the two in step, or a query's
  // answer would differ from what the send handlers do.
  if (e != kNoMatch && (forwarded(skb) || (mod->dp->dpfilter[e].directions & DP_FILTER_SND_LOCAL)))
    return IPFRAG_REJECT;
  return dpmod_snd_fragquery(mod, skb, frag);
}

void dpfilter_rcv_packet(dpmod* mod, sk_buff* skb) {
  const int e = match(mod->dp, packet_key(mod, skb), DP_FILTER_RCV);
  if (e == kNoMatch) return dpmod_rcv_packet(mod, skb);
  mod->dp->dpfilter[e].rcv++;
  dpmod_rcv_packet_reject(mod, skb);
}

void dpfilter_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  if (!frag) return dpfilter_rcv_packet(mod, skb);
  const int e = match(mod->dp, frag_key(frag), DP_FILTER_RCV);
  if (e == kNoMatch) return dpmod_rcv_frag(mod, skb, frag);
  mod->dp->dpfilter[e].rcv++;
  dpmod_rcv_packet_reject(mod, skb);
}

int dpfilter_rcv_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  if (later_fragment(mod, skb)) return IPFRAG_WAIT;
  // With a record the verdict rests on its ports; without one they are read from the packet, which
  // is not a later fragment at this point.
  const Key k = frag ? frag_key(frag) : packet_key(mod, skb);
  if (match(mod->dp, k, DP_FILTER_RCV) != kNoMatch) return IPFRAG_REJECT;
  return dpmod_rcv_fragquery(mod, skb, frag);
}
