// ICMP echo responder: echo requests of LAN hosts to the connection's own
// WAN address (and to the further addresses of the list) are answered
// inside the pipe, so that they never leave through the WAN. Fragmented
// requests are answered fragment by fragment.
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"
#include "ipv4/ipv4_ops.h"
#include "platform/rcu.h"

struct pingresp_addr {
  pingresp_addr* next;
  u32 addr;  // host order
};

namespace {

constexpr u8 kIcmp = 1;
constexpr u8 kEchoRequest = 8;
constexpr u8 kEchoReply = 0;
constexpr u8 kReplyTtl = 64;
constexpr u32 kIcmpHeader = 8;

// The list is read by the packet paths without a lock: a node is linked
// complete, and unlinked nodes are freed only after every reader is done.
bool answered(const datapipe* dp, const u8* daddr) {
  be32 d;
  memcpy(&d, daddr, 4);
  if (d != be32{} && d == dp->snd4.ipaddr) return true;
  const u32 a = get_be32(daddr);
  for (const pingresp_addr* n = __atomic_load_n(&dp->pingresp_addrs, __ATOMIC_ACQUIRE); n;
       n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE))
    if (n->addr == a) return true;
  return false;
}

// The IPv4 header at the pipe's link header, whole and within the packet;
// its length in *hlen, or null.
u8* ipv4_header(const dpmod* mod, sk_buff* skb, u32* hlen) {
  const u32 E = mod->encaplen;
  if (skb->len < E + 20) return nullptr;
  u8* ip = skb->data + E;
  const u32 H = u32(ip[0] & 0x0F) * 4;
  const u32 tot = get_be16(ip + 2);
  if ((ip[0] >> 4) != 4 || H < 20 || tot < H || tot > skb->len - E) return nullptr;
  *hlen = H;
  return ip;
}

// Turns the request (or a fragment of it) into the reply in place and sends
// it back towards the host. `icmp`: the first fragment or the whole
// message, whose type and checksum change; null for a later fragment.
void answer(dpmod* mod, sk_buff* skb, u32 H, bool icmp) {
  // A trace point's clone shares the bytes the answer is written over.
  if (skb_cloned(skb) && skb_ensure_writable(skb, int(skb->len)) != 0)
    return dpmod_snd_packet_drop(mod, skb, DP_DROP_ALLOC_FAILED);
  dpmod_swap_hardheader(mod, skb);
  u8* ip = skb->data + mod->encaplen;
  u8 tmp[4];
  memcpy(tmp, ip + 12, 4);
  memcpy(ip + 12, ip + 16, 4);
  memcpy(ip + 16, tmp, 4);
  ip[8] = kReplyTtl;
  put_be16(ip + 10, 0);
  put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, H, 0))));
  if (icmp) {
    u8* ic = ip + H;
    const u8 old[2] = {ic[0], ic[1]};
    ic[0] = kEchoReply;
    put_be16(ic + 2, update_checksum(get_be16(ic + 2), 0, old, 2, ic, 2));
  }
  skb = dp_packet_change_direction_to_rcv(mod->dp, skb);
  if (!skb) return;
  // Checksums to be redone by whoever offloads them: set on the packet
  // that travels on.
  DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
  dpmod_rcv_packet(mod, skb);
}

[[gnu::noinline]] void answer_if_echo_request(dpmod* mod, sk_buff* skb) {
  u32 H;
  const u8* ip = ipv4_header(mod, skb, &H);
  if (!ip || ip[9] != kIcmp) return dpmod_snd_packet(mod, skb);
  skb_set_network_header(skb, int(mod->encaplen));
  skb_set_transport_header(skb, int(mod->encaplen + H));
  DP_PACKET_CB(skb)->l4proto = kIcmp;
  // The fragment boundary hands a datagram's first fragment on as a packet
  // (with the datagram's length noted) and the later ones through the
  // fragment slots; a fragment met without the boundary cannot be answered
  // whole. An echo header that is not all there is no request to answer.
  const u16 frag = get_be16(ip + 6);
  if ((frag & 0x1FFF) || ((frag & 0x2000) && !DP_PACKET_CB(skb)->dgramlen) || get_be16(ip + 2) - H < kIcmpHeader)
    return dpmod_snd_packet(mod, skb);
  if (ip[H] != kEchoRequest || !answered(mod->dp, ip + 16)) return dpmod_snd_packet(mod, skb);
  answer(mod, skb, H, true);
}

// Every packet of the connection passes here: only the protocol test is
// inline.
void pingresp_snd_packet(dpmod* mod, sk_buff* skb) {
  const u32 E = mod->encaplen;
  if (skb->len < E + 20 || skb->data[E + 9] != kIcmp) return dpmod_snd_packet(mod, skb);
  answer_if_echo_request(mod, skb);
}

bool later_fragment(const dpmod* mod, const sk_buff* skb) {
  const u32 E = mod->encaplen;
  return skb->len >= E + 20 && (get_be16(skb->data + E + 6) & 0x1FFF) != 0;
}

int pingresp_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  const int next = dpmod_snd_fragquery(mod, skb, frag);
  if (frag->protocol != kIcmp || !later_fragment(mod, skb)) return next;
  // A later fragment waits until its first fragment showed what the
  // datagram is.
  return next == IPFRAG_PASS ? IPFRAG_WAIT : next;
}

void pingresp_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  u32 H;
  const u8* ip = ipv4_header(mod, skb, &H);
  // The record's ICMP key holds (code << 8) | type.
  if (ip && ip[9] == kIcmp && frag->protocol == kIcmp && (frag->dport & 0xFF) == kEchoRequest &&
      answered(mod->dp, ip + 16)) {
    const bool first = (get_be16(ip + 6) & 0x1FFF) == 0;
    if (!first || get_be16(ip + 2) - H >= kIcmpHeader) return answer(mod, skb, H, first);
  }
  dpmod_snd_frag(mod, skb, frag);
}

void free_list(datapipe* dp) {
  pingresp_addr* n = __atomic_exchange_n(&dp->pingresp_addrs, nullptr, __ATOMIC_ACQ_REL);
  if (!n) return;
  synchronize_net();
  while (n) {
    pingresp_addr* next = n->next;
    dpenv_free(n);
    n = next;
  }
}

void pingresp_detach(dpmod* mod) { free_list(mod->dp); }

dp_module_struct pingresp_module = {
    .name = "pingresp",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = nullptr,
    .detach = pingresp_detach,
    .flush = nullptr,
    .snd_packet = pingresp_snd_packet,
    .snd_frag = pingresp_snd_frag,
    .snd_fragquery = pingresp_snd_fragquery,
    .rcv_packet = nullptr,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

}  // namespace

dp_module_struct* pingresp_module_desc = &pingresp_module;

// The owner's calls are serialised (the core mutex): only the readers run
// beside a change.
int dp_pingresp_add_ipaddr(datapipe* dp, be32 addr) {
  const u32 a = be32_to_cpu(addr);
  pingresp_addr** link = &dp->pingresp_addrs;
  for (; *link; link = &(*link)->next)
    if ((*link)->addr == a) return 1;
  auto* n = static_cast<pingresp_addr*>(dpenv_malloc(sizeof(pingresp_addr)));
  if (!n) return -1;
  n->next = nullptr;
  n->addr = a;
  __atomic_store_n(link, n, __ATOMIC_RELEASE);
  return 0;
}

int dp_pingresp_del_ipaddr(datapipe* dp, be32 addr) {
  const u32 a = be32_to_cpu(addr);
  for (pingresp_addr** link = &dp->pingresp_addrs; *link; link = &(*link)->next) {
    pingresp_addr* n = *link;
    if (n->addr != a) continue;
    __atomic_store_n(link, n->next, __ATOMIC_RELEASE);
    synchronize_net();
    dpenv_free(n);
    return 0;
  }
  return -1;
}

int dp_pingresp_del_all_ipaddrs(datapipe* dp) {
  int count = 0;
  for (const pingresp_addr* n = dp->pingresp_addrs; n; n = n->next) count++;
  free_list(dp);
  return count;
}

void dp_pingresp_release(datapipe* dp) { free_list(dp); }
