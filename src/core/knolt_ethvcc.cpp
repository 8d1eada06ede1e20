#include "core/knolt_ethvcc.h"

#include <cstring>

#include "config/schemas/qn4cfgtypes.h"
#include "connection/dsliface.h"
#include "connection/dslinterface.h"
#include "connection/pppoefw.h"
#include "core/knolt.h"
#include "core/knolt_atmvcc.h"
#include "core/knolt_ipbridge.h"
#include "core/knolt_receivers.h"
#include "core/knolt_rows.h"
#include "core/knolt_sender.h"
#include "datapipe/datapipe.h"
#include "datapipe/skbsupport.h"
#include "platform/errno.h"
#include "platform/kskbtrace.h"
#include "ppp/ppplib.h"
#include "platform/netdevice.h"
#include "platform/rcu.h"
#include "platform/slab.h"
#include "platform/tez_pa.h"
#include "qos/nqos.h"
#include "qos/nqos_standin.h"
#include "qos/tezsgc.h"
#include "support/kmod_packettrace.h"

namespace {

// Ethernet + PPPoE header + PPP protocol.
constexpr u32 kPppoeIpOff = ETH_HLEN + 6 + 2;
constexpr u32 kArpFixed = 8;
constexpr u16 kUnset = 0xFFFF;
// sync_group media_type of a mobile (LTE) line.
constexpr u32 kMediaTypeLte = 5;

// Capture taps of either kind anywhere: while there are none the frame
// roads test this one word and skip their trace calls.
bool capturing() { return kmod_packettrace_any_open() | kskbtrace_any_active(); }

bool is_vlan_type(u16 t) { return t == ETH_P_8021Q || t == ETH_P_8021AD; }

[[gnu::noinline, gnu::cold]] void trace_slot_rx(knolt_vcc* vcc, sk_buff* skb, u16 linktype) {
  kmod_packettrace(KMOD_PACKETTRACE_VCC(vcc->number), skb, linktype, 0);
  kskbtrace_receive(vcc->trace, skb);
}

// What both fast-receive hooks do first: the time stamp, the traces, the
// no-forward and up checks and the total count. False when the frame was
// freed. A detached slot's trace handle may be gone already: nothing of the
// slot is used before the attached bit is seen.
[[gnu::always_inline]] inline bool rx_begin(knolt_vcc* vcc, sk_buff* skb, u16 linktype) {
  if (!vcc || !knolt_vcc_is_attached(vcc)) {
    kfree_skb(skb);
    return false;
  }
  knolt_skb_fix_tstamp(skb);
  if (capturing()) [[unlikely]]
    trace_slot_rx(vcc, skb, linktype);
  if (knolt_noforward() > 0 || !knolt_vcc_is_up(vcc)) [[unlikely]] {
    kfree_skb(skb);
    return false;
  }
  tezsgc_count_skb(vcc->counters[KNOLT_VCC_CNT_DS_TOTAL], skb);
  return true;
}

inline void tell_pa(tez_pa_dev* dev, sk_buff* skb) {
  if (dev->pid >= 0) [[unlikely]]
    tez_pa_dev_receive(dev, skb);
}

// A shared or cloned frame made private before its tag is taken out; null
// when that failed (the frame is gone).
[[gnu::noinline]] sk_buff* private_for_untag(sk_buff* skb) {
  if (skb_shared(skb) && !(skb = skb_share_check(skb, GFP_ATOMIC))) return nullptr;
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
    kfree_skb(skb);
    return nullptr;
  }
  return skb;
}

// Takes out the in-band tag at offset 12 of a private frame at least 18
// bytes long: the addresses move up over it and the frame starts 4 bytes
// later.
[[gnu::always_inline]] inline void untag_inband(sk_buff* skb) {
  u8 addrs[2 * ETH_ALEN];
  memcpy(addrs, skb->data, sizeof addrs);
  skb->data += VLAN_HLEN;
  memcpy(skb->data, addrs, sizeof addrs);
  skb->len -= VLAN_HLEN;
  skb_reset_mac_header(skb);
}

// Takes the frame's outermost tag: out of band first, else in band at
// offset 12 (removed from the frame). 1 with the tag, 0 without one, -1
// when the frame was freed (too short for the tag, or no memory). Inline:
// the frame stays in a register across it on the receive road.
[[gnu::always_inline]] inline int take_tag(sk_buff** pskb, u16* proto, u16* tci) {
  sk_buff* skb = *pskb;
  if (skb_vlan_tag_present(skb)) {
    *proto = be16_to_cpu(skb->vlan_proto);
    *tci = skb_vlan_tag_get(skb);
    __vlan_hwaccel_clear_tag(skb);
    return 1;
  }
  if (skb->len < ETH_HLEN || !is_vlan_type(get_be16(skb->data + 12))) return 0;
  if (skb->len < ETH_HLEN + VLAN_HLEN) {
    kfree_skb(skb);
    return -1;
  }
  if (skb_shared(skb) || skb_cloned(skb)) [[unlikely]] {
    if (!(skb = *pskb = private_for_untag(skb))) return -1;
  }
  *proto = get_be16(skb->data + 12);
  *tci = get_be16(skb->data + 14);
  untag_inband(skb);
  return 1;
}

bool vlan_matches(const dslinterface* iface, s32 vlanid) {
  const vlanparam* v = READ_ONCE(iface->vlan);
  if (!v || (v->vlanid & VLAN_VID_MASK) == 0) return vlanid == -1 || vlanid == 0;
  return s32(v->vlanid & VLAN_VID_MASK) == vlanid;
}

bool own_mac_is(const dslinterface* iface, const u8* dst) {
  const u8* mac = READ_ONCE(iface->own_mac);
  return mac && ether_addr_equal(mac, dst);
}

// The first bound interface of an encapsulation for the frame's VLAN and
// destination (null: any destination).
[[gnu::always_inline]] inline dslinterface* find_receiver(knolt_vcc* vcc, u32 encap, s32 vlanid, const u8* dst) {
  return knolt_vcc_walk_receivers(vcc, [=](const dslinterface* i) {
    return i->encap == encap && vlan_matches(i, vlanid) && (!dst || own_mac_is(i, dst));
  });
}

// The slot's QoS bridge hook as one frame sees it: read once at the start
// of the dispatch, so that a sync loss clearing it meanwhile cannot turn a
// tested word into a null call; what it points at stays until a grace
// period after the clearing.
struct bridge_hook {
  knolt_vcc_bridge_recv_fn fn;
  void* ctx;
};

inline bridge_hook read_bridge_hook(const knolt_vcc* vcc) {
  bridge_hook h;
  h.fn = knolt_vcc_bridge_fn(vcc);
  h.ctx = h.fn ? READ_ONCE(vcc->bridge_ctx) : nullptr;
  return h;
}

[[gnu::noinline]] int vcc_bridge_recv(knolt_vcc* vcc, bridge_hook h, sk_buff* skb, nqos_vlaninfo* vi, int flag) {
  tell_pa(&vcc->pa_bridge_node, skb);
  return h.fn(skb, vi, h.ctx, flag);
}

[[gnu::noinline]] void to_ipbridge(sk_buff* skb, u16 type) {
  net_device* dev = READ_ONCE(knolt.ipbridge_dev);
  if (!dev) {
    kfree_skb(skb);
    return;
  }
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, ETH_HLEN);
  skb->protocol = cpu_to_be16(type);
  skb->dev = dev;
  dev_queue_xmit(skb);
}

// The bridge hook for a frame nobody else took; multicast frames it takes
// count on the global bridge counters.
[[gnu::noinline]] void to_bridge_hook(knolt_vcc* vcc, bridge_hook h, sk_buff* skb, nqos_vlaninfo* vi, bool mc) {
  if (!h.fn) {
    kfree_skb(skb);
    return;
  }
  const u32 len = skb->len;
  if (!vcc_bridge_recv(vcc, h, skb, vi, 0)) {
    kfree_skb(skb);
    return;
  }
  if (mc) {
    knolt.bridge_recv_mc_packets++;
    knolt.bridge_recv_mc_bytes += len;
  }
}

inline void set_ip_offsets(sk_buff* skb, u16 type, u32 off) {
  skb_set_network_header(skb, int(off));
  if (type == ETH_P_IP) skb_set_transport_header(skb, int(off + u32(skb->data[off] & 0x0F) * 4));
}

// A copy of a multicast frame for one more consumer.
sk_buff* mc_copy(const sk_buff* skb, u16 type) {
  sk_buff* n = skb_alloc(skb->len);
  if (!n) return nullptr;
  memcpy(n->data, skb->data, skb->len);
  memcpy(n->cb, skb->cb, 4);
  n->tc_index = skb->tc_index;
  n->pa = skb->pa;
  n->dev = skb->dev;
  n->protocol = skb->protocol;
  n->skb_iif = skb->skb_iif;
  n->tstamp = skb->tstamp;
  n->pkt_type = skb->pkt_type;
  skb_reset_mac_header(n);
  if (type == ETH_P_IP) set_ip_offsets(n, type, ETH_HLEN);
  return n;
}

[[gnu::always_inline]] inline void iface_receive(dslinterface* iface, sk_buff* skb);

[[gnu::noinline]] void dispatch_multicast(knolt_vcc* vcc, bridge_hook bh, sk_buff* skb, u16 type, s32 vlanid,
                                          bool for_ipbridge, nqos_vlaninfo* vi) {
  dslinterface* takers[DSLIFACE_MAX];
  unsigned n = 0;
  knolt_vcc_walk_receivers(vcc, [&](dslinterface* i) {
    if (i->encap == DSLENCAP_RBE && vlan_matches(i, vlanid)) takers[n++] = i;
    return n == DSLIFACE_MAX;
  });
  const bool hook = bh.fn != nullptr;
  const unsigned total = n + (for_ipbridge ? 1 : 0) + (hook ? 1 : 0);
  if (!total) {
    kfree_skb(skb);
    return;
  }
  unsigned given = 0;
  // Every consumer but the last gets a copy; the last one the frame.
  auto frame_for_next = [&]() -> sk_buff* { return ++given == total ? skb : mc_copy(skb, type); };
  for (unsigned k = 0; k < n; k++)
    if (sk_buff* f = frame_for_next()) dslinterface_receive(takers[k], f);
  if (for_ipbridge)
    if (sk_buff* f = frame_for_next()) to_ipbridge(f, type);
  if (hook)
    if (sk_buff* f = frame_for_next()) to_bridge_hook(vcc, bh, f, vi, true);
}

[[gnu::always_inline]] inline void dispatch_ip(knolt_vcc* vcc, bridge_hook bh, sk_buff* skb, u16 type, s32 vlanid,
                                               u16 tagval, nqos_vlaninfo* vi) {
  const u32 avail = skb->len - ETH_HLEN;
  const u8* l3 = skb->data + ETH_HLEN;
  if (type == ETH_P_ARP ? avail < kArpFixed : knolt_ip_header_len(l3, avail) == 0) [[unlikely]] {
    kfree_skb(skb);
    return;
  }
  bool for_ipbridge = false;
  if (READ_ONCE(vcc->ipbridge) && READ_ONCE(knolt.ipbridge_dev)) [[unlikely]] {
    const vlanparam* bcfg = knolt_ipbridge_vlan();
    for_ipbridge = !bcfg || s32(bcfg->vlanid) == vlanid;
  }
  if (nqos_wan_classify(skb, skb->data, type, tagval, skb->data + ETH_HLEN)) return;
  if (type == ETH_P_IP || type == ETH_P_IPV6) {
    set_ip_offsets(skb, type, ETH_HLEN);
    nqos_set_tos_ex(skb, type, skb->data + ETH_HLEN);
  }
  if (skb->data[0] & 1) [[unlikely]] {
    dispatch_multicast(vcc, bh, skb, type, vlanid, for_ipbridge, vi);
    return;
  }
  if (dslinterface* iface = find_receiver(vcc, DSLENCAP_RBE, vlanid, skb->data)) [[likely]] {
    iface_receive(iface, skb);
    return;
  }
  if (for_ipbridge) {
    to_ipbridge(skb, type);
    return;
  }
  to_bridge_hook(vcc, bh, skb, vi, false);
}

[[gnu::noinline]] void dispatch_pppoe(knolt_vcc* vcc, bridge_hook bh, sk_buff* skb, u16 type, s32 vlanid,
                                      u16 tagval, nqos_vlaninfo* vi) {
  if (skb->len < ETH_HLEN + 6) {
    kfree_skb(skb);
    return;
  }
  dslinterface* iface = find_receiver(vcc, DSLENCAP_PPPOE, vlanid, skb->data);
  if (type == ETH_P_PPP_SES) {
    skb->network_header = kUnset;
    skb->transport_header = kUnset;
    if (skb->len < kPppoeIpOff) {
      kfree_skb(skb);
      return;
    }
    const u16 ppp = get_be16(skb->data + kPppoeIpOff - 2);
    if (ppp == PPP_IP || ppp == PPP_IPV6) {
      const u16 et = ppp == PPP_IP ? ETH_P_IP : ETH_P_IPV6;
      if (!knolt_ip_header_len(skb->data + kPppoeIpOff, skb->len - kPppoeIpOff)) {
        kfree_skb(skb);
        return;
      }
      if (nqos_wan_classify(skb, skb->data, et, tagval, skb->data + kPppoeIpOff)) return;
      skb_set_network_header(skb, kPppoeIpOff);
      nqos_set_tos_ex(skb, et, skb->data + kPppoeIpOff);
    }
  }
  knolt_vcc* fwvcc = READ_ONCE(knolt.pppoefw_vcc);
  if (fwvcc == vcc) {
    const vlanparam* cfg = READ_ONCE(knolt.pppoefw_vlancfg);
    if ((!cfg && vlanid == -1) || (cfg && s32(cfg->vlanid) == vlanid)) {
      if (pppoefw_session* s = pppoefw_find_session(skb)) {
        pppoefw_receive(s, skb);
        return;
      }
    }
  }
  if (iface && knolt_pppengine_usecount(DSLENCAP_PPPOE) > 0) {
    dslinterface_receive(iface, skb);
    return;
  }
  if (fwvcc) {
    kfree_skb(skb);
    return;
  }
  to_bridge_hook(vcc, bh, skb, vi, skb->data[0] & 1);
}

inline void count_ds_multicast(knolt_vcc* vcc, sk_buff* skb) {
  const int off = knolt_frame_iphdr_outer(skb->data, skb->len);
  if (off >= 0 && ippacket_is_multicast_udp(skb->data + off, skb->len - u32(off))) [[unlikely]]
    tezsgc_count_skb(vcc->counters[KNOLT_VCC_CNT_DS_MULTICAST], skb);
}

// The control area cleared in vector stores: the compiler's own clearing
// of these 48 bytes is a string instruction whose start-up alone costs
// more than the rest of the hand-off.
inline void clear_cb(sk_buff* skb) {
  typedef u64 v2 __attribute__((vector_size(16)));
  static_assert(sizeof skb->cb % sizeof(v2) == 0);
  const v2 zero{};
  for (unsigned k = 0; k < sizeof skb->cb; k += sizeof zero) memcpy(skb->cb + k, &zero, sizeof zero);
  skb->cb_ptr = nullptr;
}

[[gnu::noinline, gnu::cold]] void trace_iface_rx(dslinterface* iface, sk_buff* skb) {
  kmod_packettrace(KMOD_PACKETTRACE_DSLIFACE(iface->number), skb, iface->trace_linktype, 0);
  kskbtrace_receive(iface->trace_lo, skb);
}

// One count of the processor's row (only this processor writes it: a
// plain add through relaxed atomics, for the readers), or of the shared
// row for a preemptible caller.
[[gnu::always_inline]] inline void rx_add(u64* v, u64 n, bool shared) {
  if (shared) [[unlikely]]
    __atomic_add_fetch(v, n, __ATOMIC_RELAXED);
  else
    __atomic_store_n(v, __atomic_load_n(v, __ATOMIC_RELAXED) + n, __ATOMIC_RELAXED);
}

inline void iface_receive(dslinterface* iface, sk_buff* skb) {
  const bool shared = preemptible();
  dsliface_rxrow& row = iface->rx_cpu[shared ? 0 : smp_processor_id() + 1];
  rx_add(&row.packets, 1, shared);
  rx_add(&row.bytes, skb->len, shared);
  tezsgc_count_skb(iface->rx.sgc, skb);
  const u8* d = skb->data;
  if (iface->llctype == LLCTYPE_ETHER && skb->len >= 1 && (d[0] & 1)) {
    rx_add(d[0] == 0xFF ? &row.broadcast : &row.multicast, 1, shared);
  } else if (iface->llctype == LLCTYPE_IP && skb->len >= 20 && (d[0] >> 4) == 4) {
    if ((d[16] & 0xF0) == 0xE0)
      rx_add(&row.multicast, 1, shared);
    else if (get_be32(d + 16) == 0xFFFFFFFFu)
      rx_add(&row.broadcast, 1, shared);
  }
  if (capturing()) [[unlikely]]
    trace_iface_rx(iface, skb);
  tell_pa(&iface->pa_dev, skb);
  clear_cb(skb);
  // Read once: the interface layer clears the hook while frames arrive.
  const auto hook = READ_ONCE(iface->recv_hook);
  if (!hook) [[unlikely]] {
    kfree_skb(skb);
    return;
  }
  hook(READ_ONCE(iface->recv_ctx), skb);
}

// The WAN frame dispatch, inline in the Ethernet slot's receive hook.
[[gnu::always_inline]] inline void ether_dispatch(knolt_vcc* vcc, sk_buff* skb) {
  count_ds_multicast(vcc, skb);
  u16 proto = 0, tci = 0;
  if (const vlanparam* outer = READ_ONCE(vcc->outer_vlan)) {
    const int r = take_tag(&skb, &proto, &tci);
    if (r < 0) return;
    if (r == 0 || proto != be16_to_cpu(knolt_vlan_proto(outer)) ||
        (tci & VLAN_VID_MASK) != (outer->vlanid & VLAN_VID_MASK)) {
      kfree_skb(skb);
      return;
    }
  }
  const int r = take_tag(&skb, &proto, &tci);
  if (r < 0) [[unlikely]]
    return;
  nqos_vlaninfo vi{1, 0, r ? s32(tci & VLAN_VID_MASK) : -1, u16(r ? tci >> VLAN_PRIO_SHIFT : 0)};
  const u16 tagval = r ? u16(tci | VLAN_TAG_PRESENT) : 0;
  if (skb->len < ETH_HLEN) [[unlikely]] {
    kfree_skb(skb);
    return;
  }
  const bridge_hook bh = read_bridge_hook(vcc);
  if (bh.fn && nqos_find_trunkport(vcc, &vi) && vcc_bridge_recv(vcc, bh, skb, &vi, 1)) return;
  const u16 type = get_be16(skb->data + 12);
  if (type == ETH_P_PPP_DISC || type == ETH_P_PPP_SES) [[unlikely]] {
    dispatch_pppoe(vcc, bh, skb, type, vi.vlanid, tagval, &vi);
    return;
  }
  if (type != ETH_P_IP && type != ETH_P_IPV6 && type != ETH_P_ARP) [[unlikely]] {
    kfree_skb(skb);
    return;
  }
  dispatch_ip(vcc, bh, skb, type, vi.vlanid, tagval, &vi);
}

// What the Ethernet receive does before anything else: the Ethernet header
// back in front of the data (the driver pulled it) and the input index.
[[gnu::always_inline]] inline void rx_front(sk_buff* skb) {
  if (skb_mac_header_was_set(skb) && skb_mac_header(skb) >= skb->head && skb_mac_header(skb) < skb->data)
    skb_push(skb, unsigned(skb->data - skb_mac_header(skb)));
  if (!skb->skb_iif && skb->dev) skb->skb_iif = skb->dev->ifindex;
}

[[gnu::noinline]] void rx_general(knolt_vcc* vcc, sk_buff* skb) {
  if (rx_begin(vcc, skb, KMOD_PCAP_LINKTYPE_ETHERNET)) ether_dispatch(vcc, skb);
}

// The common frame in one pass: unicast IPv4, untagged or behind one
// in-band tag, its header whole, not multicast UDP, on a private buffer,
// to a slot that is attached and up with no outer tag, no QoS bridge and
// no IP bridge, while nothing forbids forwarding and nothing captures. The
// road does what rx_begin and the dispatch do with such a frame, in their
// order; for any other frame or slot it answers false before it changed
// anything, and the frame takes them.
[[gnu::always_inline]] inline bool plain_road(knolt_vcc* vcc, sk_buff* skb) {
  constexpr u32 kBoth = KNOLT_VCC_ATTACHED | KNOLT_VCC_UP;
  if (!vcc || (__atomic_load_n(&vcc->flags, __ATOMIC_ACQUIRE) & kBoth) != kBoth) return false;
  if (READ_ONCE(vcc->outer_vlan) || knolt_vcc_bridge_fn(vcc) || READ_ONCE(vcc->ipbridge)) return false;
  if (knolt_noforward() > 0 || capturing()) return false;
  if (skb_vlan_tag_present(skb) || skb_shared(skb) || skb_cloned(skb)) return false;
  const u8* d = skb->data;
  const u32 n = skb->len;
  constexpr u32 kIpMin = 20;
  if (n < ETH_HLEN + kIpMin || (d[0] & 1)) return false;
  u32 off = 12;
  u16 type = get_be16(d + off);
  // Behind a tag the header check below needs 4 bytes more.
  const bool tagged = is_vlan_type(type);
  if (tagged) {
    off += VLAN_HLEN;
    type = get_be16(d + off);
  }
  if (type != ETH_P_IP) return false;
  const u8* ip = d + off + 2;
  const u32 ihl = u32(ip[0] & 0x0F) * 4;
  if ((ip[0] >> 4) != 4 || ihl < kIpMin || ihl > n - off - 2) return false;
  constexpr u8 kUdp = 17;
  if (ip[9] == kUdp && (ip[16] & 0xF0) == 0xE0) return false;

  knolt_skb_fix_tstamp(skb);
  tezsgc_count_skb(vcc->counters[KNOLT_VCC_CNT_DS_TOTAL], skb);
  s32 vlanid = -1;
  u16 tagval = 0;
  if (tagged) {
    const u16 tci = get_be16(d + 14);
    vlanid = s32(tci & VLAN_VID_MASK);
    tagval = u16(tci | VLAN_TAG_PRESENT);
    untag_inband(skb);
  }
  if (nqos_wan_classify(skb, skb->data, ETH_P_IP, tagval, skb->data + ETH_HLEN)) return true;
  set_ip_offsets(skb, ETH_P_IP, ETH_HLEN);
  nqos_set_tos_ex(skb, ETH_P_IP, skb->data + ETH_HLEN);
  if (dslinterface* iface = find_receiver(vcc, DSLENCAP_RBE, vlanid, skb->data)) [[likely]]
    iface_receive(iface, skb);
  else
    kfree_skb(skb);
  return true;
}

}  // namespace

void knolt_vcc_ether_dispatch(knolt_vcc* vcc, sk_buff* skb) { ether_dispatch(vcc, skb); }

void dslinterface_receive(dslinterface* iface, sk_buff* skb) { iface_receive(iface, skb); }

int ethervcc_fastrcv(void* ctx, sk_buff* skb) {
  auto* vcc = static_cast<knolt_vcc*>(ctx);
  rx_front(skb);
  if (!plain_road(vcc, skb)) rx_general(vcc, skb);
  return 0;
}

int ethervcc_fastrcv_general(void* ctx, sk_buff* skb) {
  rx_front(skb);
  rx_general(static_cast<knolt_vcc*>(ctx), skb);
  return 0;
}

int iprawvcc_fastrcv(void* ctx, sk_buff* skb) {
  auto* vcc = static_cast<knolt_vcc*>(ctx);
  if (!rx_begin(vcc, skb, KMOD_PCAP_LINKTYPE_RAW)) return 0;
  if (ippacket_is_multicast_udp(skb->data, skb->len)) tezsgc_count_skb(vcc->counters[KNOLT_VCC_CNT_DS_MULTICAST], skb);
  dslinterface* iface = knolt_vcc_first_receiver(vcc, LLCTYPE_IP);
  const u32 hlen = knolt_ip_header_len(skb->data, skb->len);
  if (!iface || !hlen) {
    kfree_skb(skb);
    return 0;
  }
  // A mobile device carries IPv6 as well: the family follows the version.
  const u16 type = (skb->data[0] >> 4) == 6 ? ETH_P_IPV6 : ETH_P_IP;
  if (nqos_wan_classify(skb, nullptr, type, 0, skb->data)) return 0;
  skb_reset_network_header(skb);
  skb_set_transport_header(skb, int(hlen));
  nqos_set_tos_ex(skb, type, skb->data);
  dslinterface_receive(iface, skb);
  return 0;
}

void pppoesocketvcc_rcv(void* ctx, sk_buff* skb) {
  auto* vcc = static_cast<knolt_vcc*>(ctx);
  if (!vcc || knolt_noforward() > 0 || !knolt_vcc_is_up(vcc) || skb->len < ETH_HLEN) {
    kfree_skb(skb);
    return;
  }
  tezsgc_count_skb(vcc->counters[KNOLT_VCC_CNT_DS_TOTAL], skb);
  const u8* d = skb->data;
  const u16 type = get_be16(d + 12);
  u16 ppp = 0;
  if (type == ETH_P_PPP_SES) {
    if (skb->len < kPppoeIpOff) {
      kfree_skb(skb);
      return;
    }
    ppp = get_be16(d + kPppoeIpOff - 2);
    if ((ppp == PPP_IP || ppp == PPP_IPV6) &&
        ippacket_is_multicast_udp(d + kPppoeIpOff, skb->len - kPppoeIpOff))
      tezsgc_count_skb(vcc->counters[KNOLT_VCC_CNT_DS_MULTICAST], skb);
  }
  dslinterface* iface = knolt_vcc_walk_receivers(
      vcc, [d](const dslinterface* i) { return i->encap == DSLENCAP_PPPOE && own_mac_is(i, d); });
  if (type == ETH_P_PPP_SES) {
    skb->network_header = kUnset;
    skb->transport_header = kUnset;
    if (ppp == PPP_IP || ppp == PPP_IPV6) {
      const u16 et = ppp == PPP_IP ? ETH_P_IP : ETH_P_IPV6;
      if (!knolt_ip_header_len(skb->data + kPppoeIpOff, skb->len - kPppoeIpOff)) {
        kfree_skb(skb);
        return;
      }
      if (nqos_wan_classify(skb, skb->data, et, 0, skb->data + kPppoeIpOff)) return;
      skb_set_network_header(skb, kPppoeIpOff);
      nqos_set_tos_ex(skb, et, skb->data + kPppoeIpOff);
    }
  }
  if (!iface || knolt_pppengine_usecount(DSLENCAP_PPPOE) == 0) {
    kfree_skb(skb);
    return;
  }
  dslinterface_receive(iface, skb);
}

int ethervcc_send_frame(knolt_vcc* vcc, u32 encap, sk_buff* skb) {
  (void)encap;
  if (!knolt_vcc_sendable(vcc)) {
    kfree_skb(skb);
    return -1;
  }
  skb->dev = vcc->dev;
  if (skb->protocol == be16(0) && skb->len >= ETH_HLEN) skb->protocol = cpu_to_be16(get_be16(skb->data + 12));
  skb->pkt_type = PACKET_OUTGOING;
  if (const vlanparam* outer = READ_ONCE(vcc->outer_vlan))
    if (knolt_vlan_apply(outer, skb)) return -1;
  if (capturing()) {
    kmod_packettrace(KMOD_PACKETTRACE_VCC(vcc->number), skb, KMOD_PCAP_LINKTYPE_ETHERNET, 1);
    kskbtrace_send(vcc->trace, skb);
  }
  const u8* nh = skb_network_header(skb);
  if (skb->network_header != kUnset && nh >= skb->data && nh <= skb_tail_pointer(skb))
    knolt_userman_count_sent(skb, u32(skb_tail_pointer(skb) - nh));
  nqos_set_skb_prio(skb);
  knolt_vcc_count_upstream(vcc, skb);
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, ETH_HLEN);
  if (vcc->kind == KNOLT_VCC_KIND_PPPOE) return pppoesocket_send_from_client(vcc->pppoe_socket, skb) ? -1 : 0;
  dev_queue_xmit(skb);
  return 0;
}

int iprawvcc_send_frame(knolt_vcc* vcc, u32 encap, sk_buff* skb) {
  (void)encap;
  if (!knolt_vcc_sendable(vcc)) {
    kfree_skb(skb);
    return -1;
  }
  skb->pkt_type = PACKET_OUTGOING;
  skb->dev = vcc->dev;
  nqos_set_skb_prio(skb);
  knolt_vcc_count_upstream(vcc, skb);
  dev_queue_xmit(skb);
  return 0;
}

int vcc_create_bridge_pa_node(knolt_vcc* vcc) {
  if (vcc->pa_bridge_node.pid >= 0) return 0;
  char name[TEZ_PA_NAME_LEN];
  snprintf(name, sizeof name, "vcc%ubridge", vcc->number);
  const tez_pa_node_param param = {1500, 1500, {0, 0, 0, 0}};
  return tez_pa_dev_node_register(&vcc->pa_bridge_node, name, &param, 0x024000C0u);
}

namespace {

void release_params(vlanparam* a, vlanparam* b) {
  kfree(a);
  kfree(b);
}

}  // namespace

int knolt_ethervcc_attach(knolt_vcc* vcc, net* ns, int ifindex, u32 encap, vlanparam* vlan, vlanparam* outer) {
  net_device* dev = dev_get_by_index(ns, ifindex);
  if (!dev) {
    release_params(vlan, outer);
    return -ENODEV;
  }
  bool replace = false;
  switch (encap) {
    case DSLENCAP_PPPOE:
    case DSLENCAP_RBE:
    case DSLENCAP_RBE_PPPOE:
    case DSLENCAP_AUTO:
      replace = true;
      break;
    case DSLENCAP_PPPOA_LLC:
    case DSLENCAP_PPPOA_VCMUX:
    case DSLENCAP_IP_RAW:
      release_params(vlan, outer);
      break;
    default:
      release_params(vlan, outer);
      dev_put(dev);
      return -EINVAL;
  }
  // The old records go only once no frame road can still read them.
  if (replace) knolt_vcc_set_vlanparams(vcc, vlan, outer);
  skb_queue_head_init(&vcc->rxqueue);
  vcc->dev = dev;
  vcc->kind = KNOLT_VCC_KIND_ETHER;
  vcc->encap = encap;
  const bool raw = encap == DSLENCAP_IP_RAW;
  knolt_vcc_send_fn send = raw ? &iprawvcc_send_frame : &ethervcc_send_frame;
  WRITE_ONCE(vcc->send, send);
  nqos_add_fastrecv_hook(dev, raw ? iprawvcc_fastrcv : ethervcc_fastrcv, vcc);
  for (dslinterface* i : dslglob.ifaces) {
    if (i && i->vcc == vcc && dsliface_cfg_media_type(i->config) == kMediaTypeLte && dslinterface_get_pipe(i))
      dp_set_lte_hack(dslinterface_get_pipe(i), 1);
  }
  vcc_create_bridge_pa_node(vcc);
  knolt_vcc_attached(vcc);
  return 0;
}

int knolt_pppoesocketvcc_attach(knolt_vcc* vcc, net* ns, const char* devname) {
  net_device* dev = dev_get_by_name(ns, devname);
  if (!dev) return -ENODEV;
  skb_queue_head_init(&vcc->rxqueue);
  pppoesocket* sock = pppoesocket_register_device_for_client(devname, pppoesocketvcc_rcv, vcc, 0);
  if (!sock) {
    dev_put(dev);
    return -ENODEV;
  }
  vcc->pppoe_socket = sock;
  knolt_vcc_send_fn send = &ethervcc_send_frame;
  WRITE_ONCE(vcc->send, send);
  vcc->encap = DSLENCAP_PPPOE;
  vcc->kind = KNOLT_VCC_KIND_PPPOE;
  vcc->dev = dev;
  knolt_vcc_attached(vcc);
  return 0;
}
