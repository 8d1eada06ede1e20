// ip6_addrflt: the IPv6 source-address filter towards the device. Only the
// pipe's own addresses leave as source; packets to unique-local
// destinations leave only inside a connection the IPv6 firewall tracks.
// Also the one own-address test of the IPv6 chain.
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dpflow.h"
#include "datapipe/ipfrag.h"
#include "ipv6/ip6_ct.h"
#include "ipv6/ip6_own.h"
#include "ipv6/ip6_xlat.h"

bool ip6_in_prefix(const u8* a, const u8* prefix, u32 len) {
  if (len > 128) len = 128;
  const u32 whole = len / 8;
  if (memcmp(a, prefix, whole)) return false;
  const u32 rest = len % 8;
  if (!rest) return true;
  const u8 mask = u8(0xFF << (8 - rest));
  return ((a[whole] ^ prefix[whole]) & mask) == 0;
}

bool ip6_addr_is_own(datapipe* dp, const u8* a) {
  static const u8 kZero[16] = {};
  // An address not yet learned is all zero: nothing equals it.
  if (!memcmp(a, kZero, 16)) return false;
  const dp_ipv6_state& s = dp->ipv6;
  if (!memcmp(a, s.gua, 16) || !memcmp(a, s.linklocal, 16)) return true;
  const u32 plen = READ_ONCE(s.pd_prefixlen);
  if (!plen) return false;
  const u8* sw = dp_ipv6_translation_saddr(dp);
  if (sw && !memcmp(a, sw, 16)) return true;
  return ip6_in_prefix(a, s.pd_prefix, plen);
}

namespace {

bool unique_local(const u8* a) { return (a[0] & 0xFE) == 0xFC; }

// The IPv6 header of a packet of the send direction, or null when the
// packet holds none.
const u8* ip6_header(dpmod* mod, sk_buff* skb) {
  if (skb->network_header == DP_HDR_UNSET || skb_network_header(skb) < skb->data) {
    if (mod->encaplen > skb->len) return nullptr;
    skb_set_network_header(skb, int(mod->encaplen));
  }
  const u8* ip = skb_network_header(skb);
  if (ip < skb->data || u32(skb->data + skb->len - ip) < 40) return nullptr;
  return ip;
}

void refuse_source(dpmod* mod, sk_buff* skb, const u8* src) {
  dpmod_rcv_icmpv6(mod, skb, 1, unique_local(src) ? 2 : 5, 0);
}

void ip6_addrflt_snd_packet(dpmod* mod, sk_buff* skb) {
  const u8* ip = ip6_header(mod, skb);
  if (!ip) return dpmod_snd_packet(mod, skb);
  if (!ip6_addr_is_own(mod->dp, ip + 8)) return refuse_source(mod, skb, ip + 8);
  if (dp_packet_flow(skb)) return dpmod_snd_packet(mod, skb);
  if (unique_local(ip + 24)) return dpmod_snd_packet_drop(mod, skb, DP_DROP_BY_FIREWALL);
  dpmod_snd_packet(mod, skb);
}

int ip6_addrflt_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  const u8* ip = ip6_header(mod, skb);
  if (ip && !ip6_addr_is_own(mod->dp, ip + 8)) return IPFRAG_DROP;
  return dpmod_snd_fragquery(mod, skb, frag);
}

void ip6_addrflt_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  const u8* ip = ip6_header(mod, skb);
  if (!ip) return dpmod_snd_frag(mod, skb, frag);
  if (!ip6_addr_is_own(mod->dp, ip + 8)) {
    if (DP_PACKET_CB(skb)->fragoff != 0) return dpmod_snd_packet_drop(mod, skb, DP_DROP_BY_FIREWALL);
    return refuse_source(mod, skb, ip + 8);
  }
  if (unique_local(ip + 24) &&
      !dpmod_ip6_ct_extern_out_exists(mod, frag->protocol, ip + 8, frag->sport, ip + 24, frag->dport))
    return dpmod_snd_packet_drop(mod, skb, DP_DROP_BY_FIREWALL);
  dpmod_snd_frag(mod, skb, frag);
}

dp_module_struct ip6_addrflt_module = {
    .name = "ip6_addrflt",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
    .attach = nullptr,
    .detach = nullptr,
    .flush = nullptr,
    .snd_packet = ip6_addrflt_snd_packet,
    .snd_frag = ip6_addrflt_snd_frag,
    .snd_fragquery = ip6_addrflt_snd_fragquery,
    .rcv_packet = nullptr,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

}  // namespace

dp_module_struct* ip6_addrflt_module_desc = &ip6_addrflt_module;
