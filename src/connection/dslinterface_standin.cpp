// Stand-in of the DSL interface layer until connection management is built
// (the DSL interface object, its transports and frame roads, connect and
// line state, parameters and LAN routing pipes replace this file). It is a
// small working layer: interfaces enter the table, bind to VCC slots under
// the slot's receivers_lock and tell the core through the upcall table; an
// RBE or IP interface carries IPv4 through a raw-IP datapipe with the
// checking, fragment-boundary and host modules, its link header stripped on
// the way in and built again on the way out. No PPP, DHCP, routing or VLAN
// detection happens here.
#include <cstring>

#include "connection/dslinterface.h"
#include "core/knolt_vcc.h"
#include "datapipe/datapipe.h"
#include "datapipe/dpstandin_log.h"
#include "ipv6/ipv6_ops.h"
#include "platform/errno.h"
#include "platform/if_ether.h"
#include "platform/slab.h"
#include "support/xxxmsg.h"

namespace {

// Keeps the table of DSL interfaces and moves IP packets between a VCC slot and the core. Creation
// fills a record, builds a datapipe if the encapsulation carries IP directly, and enters the
// record in the table; attaching then links it into the slot's receiver list. Received frames lose
// their link header and enter the pipe, whose host end passes them to the core; packets sent into
// the pipe leave at the device end with an Ethernet header when RBE needs one. Upcalls through
// dslenv report each stage, and destruction detaches first. The modules named here are added in
// array order.
constexpr const char* kPipeModules[] = {"ipcheckinput", "ipfraginput", "dphost", "ipfragoutput"};

// Decides whether an interface gets a pipe at all. PPP encapsulations answer false, so their
// records exist and can be attached, but frames they receive are dropped and counted.
bool carries_ip(u32 encap) {
  return encap == DSLENCAP_RBE || encap == DSLENCAP_IP_NLPID || encap == DSLENCAP_IP_SNAP ||
         encap == DSLENCAP_IP_RAW;
}

// Bytes in front of the IP header without any VLAN tag: 14 for RBE, otherwise 0.
u32 linkhdr_of(u32 encap) { return encap == DSLENCAP_RBE ? ETH_HLEN : 0; }

// Device end of the pipe: the link header again, then the core's sender.
void pipe_snd(void* ctx, sk_buff* skb) {
  auto* iface = static_cast<dslinterface*>(ctx);
  if (iface->encap == DSLENCAP_RBE) {
    // The upper four bits of the first byte are the IP version: 0x45 gives 4 and ETH_P_IP, 0x60
    // gives 6 and ETH_P_IPV6. An empty buffer is taken as IPv4 without reading its data.
    const u16 type = skb->len && (skb->data[0] >> 4) == 6 ? ETH_P_IPV6 : ETH_P_IP;
    // Makes room for the 14 header bytes if needed. GFP_ATOMIC keeps the allocation from sleeping,
    // as the send path may run where that is not allowed. This must precede skb_push, since
    // expanding can move the buffer and pushing without headroom would panic.
    if (skb_headroom(skb) < ETH_HLEN && pskb_expand_head(skb, ETH_HLEN, 0, GFP_ATOMIC)) {
      iface->drops++;
      kfree_skb(skb);
      return;
    }
    u8* eth = skb_push(skb, ETH_HLEN);
    memcpy(eth, iface->dst_mac, 6);
    memcpy(eth + 6, iface->own_mac, 6);
    // The EtherType goes out high byte first: 0x86DD is stored as 0x86, then 0xDD.
    eth[12] = u8(type >> 8);
    eth[13] = u8(type);
    skb_reset_mac_header(skb);
  }
  // The core's frame sender counts what it sends.
  if (dslenv && dslenv->dslcb_send_frame) {
    // Hands the buffer over to the core, so it must not be touched after this call; the kfree_skb
    // below is only for the case without a sender.
    dslenv->dslcb_send_frame(iface, skb);
    return;
  }
  kfree_skb(skb);
}

// Host end: towards the LAN through the core.
void pipe_rcv(void* ctx, sk_buff* skb) {
  auto* iface = static_cast<dslinterface*>(ctx);
  if (dslenv && dslenv->dslcb_recv_ip_packet) {
    dslenv->dslcb_recv_ip_packet(iface, skb);
    return;
  }
  kfree_skb(skb);
}

// Serves both ends of the pipe. The pipe gives the buffer away with this call, so it has to be
// freed here; the reason code is ignored.
void pipe_drop(void* ctx, sk_buff* skb, u32) {
  static_cast<dslinterface*>(ctx)->drops++;
  kfree_skb(skb);
}
// Filtered packets are added to the same drops counter, so the two causes cannot be told apart
// afterwards.
void pipe_filtered(void* ctx, sk_buff* skb) { pipe_drop(ctx, skb, 0); }

int build_pipe(dslinterface* iface) {
  // An existing pipe is kept, which makes the call repeatable: attaching an interface whose pipe
  // was built at creation does not build a second one or lose its settings. Encapsulations without
  // direct IP also return 0 and leave the pipe null.
  if (iface->pipe || !carries_ip(iface->encap)) return 0;
  // The interface is the context for both ends, which is what lets the callbacks cast ctx back to
  // dslinterface.
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, iface, pipe_snd, pipe_drop, pipe_filtered, iface, pipe_rcv, pipe_drop,
                           pipe_filtered);
  if (!dp) return -ENOMEM;
  dp_setname(dp, iface->name);
  dp_setifacenr(dp, s32(iface->number));
  for (const char* m : kPipeModules)
    if (dp_add_module(dp, m)) {
      // A partly built pipe is destroyed at once; iface->pipe is set only after completion, so no
      // other code can meet an unfinished one.
      dp_destroy(dp);
      return -ENOMEM;
    }
  if (dp_create_complete(dp)) {
    dp_destroy(dp);
    return -ENOMEM;
  }
  dp_set_macaddr(dp, iface->own_mac);
  iface->pipe = dp;
  return 0;
}

// The receive hook (the core's dslinterface_receive has counted the
// frame): strips the link header and hands IP to the pipe.
void standin_receive(void* ctx, sk_buff* skb) {
  auto* iface = static_cast<dslinterface*>(ctx);
  // The core hands frames over with their VLAN tags taken out: the link
  // header is the bare one, whatever linkhdrlen tells the daemon.
  const u32 hdr = linkhdr_of(iface->encap);
  // The length must exceed the header, so at least one payload byte remains. For RBE this also
  // guarantees that the type bytes read next, at offsets 12 and 13, exist.
  bool ok = iface->pipe && skb->len > hdr;
  if (ok && iface->encap == DSLENCAP_RBE) {
    const u16 type = u16(skb->data[hdr - 2] << 8 | skb->data[hdr - 1]);
    ok = type == ETH_P_IP || type == ETH_P_IPV6;
    // Only RBE frames carry a type to take the protocol from; for the raw IP encapsulations
    // skb->protocol stays as it arrived.
    if (ok) skb->protocol = cpu_to_be16(type);
  }
  if (!ok) {
    iface->drops++;
    kfree_skb(skb);
    return;
  }
  // The order matters: the MAC header is marked while data still points at the link header, and
  // the network header after the pull, when data points at the IP header.
  skb_reset_mac_header(skb);
  skb_pull(skb, hdr);
  skb_reset_network_header(skb);
  dp_rcv_packet(iface->pipe, skb);
}

}  // namespace

dslinterface* dslinterface_create(u32 nr, dslifaceconfig* cfg, const u8* dstmac, const u8* srcmac,
                                  const ifaceconfig* ifcfg, const servercfg* srvcfg, const pppcfg_target* ppptarget,
                                  u32 ipv6mode, u32 ipv4mode) {
  // Keeps the number inside the dslglob.ifaces array, which is indexed with it directly.
  if (nr >= DSLIFACE_MAX) return nullptr;
  // Zeroed memory is relied on: pipe, vcc, VLAN pointers and counters start out null or 0 without
  // being set below.
  auto* iface = static_cast<dslinterface*>(kzalloc(sizeof(dslinterface), GFP_KERNEL));
  if (!iface) {
    errmsg("malloc(%zu) failed", sizeof(dslinterface));
    return nullptr;
  }
  iface->number = nr;
  iface->config = cfg;
  snprintf(iface->name, sizeof iface->name, "%s", dsliface_cfg_name(cfg) ? dsliface_cfg_name(cfg) : "");
  iface->encap = dsliface_cfg_encap(cfg);
  if (dstmac) memcpy(iface->dst_mac, dstmac, 6);
  if (srcmac) memcpy(iface->mac[0], srcmac, 6);
  // Both slots start with the same address, so switching between tagged and untagged changes
  // nothing until they are set apart.
  memcpy(iface->mac[1], iface->mac[0], 6);
  // Points into this very record, so a later write to mac[0] takes effect without reassigning it,
  // and a bytewise copy of the record would still refer to the original.
  iface->own_mac = iface->mac[0];
  iface->ifcfg = ifcfg;
  iface->srvcfg = srvcfg;
  iface->ppptarget = ppptarget;
  iface->ipv6mode = ipv6mode;
  iface->ipv4mode = ipv4mode;
  iface->enable = 3;
  iface->recv_hook = standin_receive;
  iface->recv_ctx = iface;
  iface->llctype = iface->encap == DSLENCAP_RBE ? LLCTYPE_ETHER : carries_ip(iface->encap) ? LLCTYPE_IP : LLCTYPE_PPP;
  iface->linkhdrlen = linkhdr_of(iface->encap);
  tez_pa_dev_init(&iface->pa_dev);
  // Happens before the record enters the table, so on failure freeing the memory is enough and the
  // core has heard nothing of it.
  if (build_pipe(iface)) {
    kfree(iface);
    return nullptr;
  }
  dslglob.ifaces[nr] = iface;
  // Called last, when the record is complete and can already be found in the table.
  if (dslenv && dslenv->dslcb_created) dslenv->dslcb_created(iface);
  return iface;
}

void dslinterface_destroy(dslinterface* iface) {
  if (!iface) return;
  // Leaves the slot's receiver list first, so no frame can reach the record through it while it is
  // taken apart. Does nothing if the interface is unbound.
  dslinterface_detach_vcc(iface);
  if (dslenv && dslenv->dslcb_freeing) dslenv->dslcb_freeing(iface);
  // Clears the entry only if it still refers to this record; a newer interface created under the
  // same number keeps its place.
  if (dslglob.ifaces[iface->number] == iface) dslglob.ifaces[iface->number] = nullptr;
  // Once the datapipe environment is gone it has destroyed every pipe.
  if (iface->pipe && dpenv) dp_destroy(iface->pipe);
  kfree(iface);
}

void dsliface_set_encap_and_vlancfg(dslinterface* iface, knolt_vcc* vcc) {
  u32 encap = vcc->encap;
  // These two slot values leave the choice between encapsulations open, so the interface's own
  // configuration decides; any other slot value wins over the configuration.
  if ((encap == DSLENCAP_RBE_PPPOE || encap == DSLENCAP_AUTO) && iface->config) encap = dsliface_cfg_encap(iface->config);
  iface->encap = encap;
  // A VLAN setting of the interface takes precedence over that of the slot.
  const vlanparam* vlan = dsliface_cfg_vlan(iface->config) ? dsliface_cfg_vlan(iface->config) : vcc->vlan;
  // Only the Ethernet-based encapsulations can carry a tag; for others a leftover VLAN pointer is
  // cleared.
  if ((encap == DSLENCAP_PPPOE || encap == DSLENCAP_RBE) && dsliface_vlan_encap(vlan)) iface->vlan = vlan;
  else iface->vlan = nullptr;
}

int dslinterface_attach_vcc(dslinterface* iface, knolt_vcc* vcc) {
  if (!iface) return -EINVAL;
  if (!vcc) {
    dslinterface_detach_vcc(iface);
    return 0;
  }
  // An interface has a single next_on_vcc link and so can be in one slot's list only. It must be
  // detached before it is bound elsewhere.
  if (iface->vcc) return -EEXIST;
  dsliface_set_encap_and_vlancfg(iface, vcc);
  // Worked out again because the slot may have changed the encapsulation chosen at creation.
  iface->llctype = iface->encap == DSLENCAP_RBE     ? LLCTYPE_ETHER
                   : carries_ip(iface->encap)        ? LLCTYPE_IP
                   : iface->encap == DSLENCAP_PPPOE ? LLCTYPE_PPPOE
                                                     : LLCTYPE_PPP;
  // A tag adds 4 bytes: RBE with VLAN gives 14 + 4 = 18, PPPoE with VLAN gives 0 + 4.
  iface->linkhdrlen = linkhdr_of(iface->encap) + (iface->vlan ? 4 : 0);
  // Done before the list is touched, so a failure leaves the slot unchanged.
  if (int err = build_pipe(iface)) return err;
  {
    WriteLockBh guard(&vcc->receivers_lock);
    // Inserted at the head, with its own link set before the head moves; the write lock keeps
    // readers of the list out meanwhile.
    iface->next_on_vcc = vcc->receivers;
    vcc->receivers = iface;
    iface->vcc = vcc;
  }
  if (dslenv && dslenv->dslcb_attached)
    dslenv->dslcb_attached(iface, vcc->vci, vcc->vpi, iface->encap, iface->linkhdrlen, iface->vlan, vcc->name);
  return 0;
}

void dslinterface_detach_vcc(dslinterface* iface) {
  knolt_vcc* vcc = iface ? iface->vcc : nullptr;
  if (!vcc) return;
  {
    WriteLockBh guard(&vcc->receivers_lock);
    // Walks the addresses of the links instead of the records, so removing the first entry needs
    // no special case: for A, B, C, removing A rewrites vcc->receivers and removing B rewrites A's
    // link.
    for (dslinterface** link = &vcc->receivers; *link; link = &(*link)->next_on_vcc)
      if (*link == iface) {
        *link = iface->next_on_vcc;
        break;
      }
    iface->next_on_vcc = nullptr;
    iface->vcc = nullptr;
  }
  // Runs after the lock is released, so the handler is not called with receivers_lock held.
  if (dslenv && dslenv->dslcb_detached) dslenv->dslcb_detached(iface);
}

void dslinterface_send_ip_packet(dslinterface* iface, sk_buff* skb) {
  // Takes the buffer in either case: without an interface or pipe it is freed, so the caller must
  // not use it again.
  if (iface && iface->pipe) dp_snd_packet(iface->pipe, skb);
  else kfree_skb(skb);
}

void dslinterface_send_ipv6_packet(dslinterface* iface, sk_buff* skb) { dslinterface_send_ip_packet(iface, skb); }

datapipe* dslinterface_get_pipe(const dslinterface* iface) { return iface ? iface->pipe : nullptr; }

dslinterface* dslinterface_get_by_name(const char* name) {
  if (!name) return nullptr;
  // Compares with the name in the configuration, not with iface->name, which snprintf may have
  // shortened. The first match in number order wins.
  for (dslinterface* i : dslglob.ifaces)
    if (i && dsliface_cfg_name(i->config) && !strcmp(dsliface_cfg_name(i->config), name)) return i;
  return nullptr;
}

void dslinterface_set_mac(dslinterface* iface, const u8* dstmac, const u8* srcmac) {
  if (dstmac) memcpy(iface->dst_mac, dstmac, 6);
  if (srcmac) {
    memcpy(iface->mac[0], srcmac, 6);
    // Both slots get the address, so it applies whichever of them own_mac points at.
    memcpy(iface->mac[1], srcmac, 6);
  }
  if (iface->pipe) dp_set_macaddr(iface->pipe, iface->own_mac);
}

int dsliface_set_manual_addresses(dslinterface* iface, be32 addr, be32 mask, be32 gw, be32 dns1, be32 dns2) {
  dp_standin_log(__func__, iface->pipe, "%s %s %s %s %s", DP_STANDIN_IP4(addr), DP_STANDIN_IP4(mask),
                 DP_STANDIN_IP4(gw), DP_STANDIN_IP4(dns1), DP_STANDIN_IP4(dns2));
  iface->dhcp = 0;
  if (!iface->pipe) return -1;
  dp_set_ipaddr(iface->pipe, addr, addr);
  dp_set_netmask(iface->pipe, mask);
  dp_set_gateway(iface->pipe, gw);
  dp_set_ipv4_dnsservers(iface->pipe, dns1, dns2);
  return 0;
}

int dslinterface_set_l0mtu(dslinterface* iface, u32 mtu) {
  if (!iface->pipe) return -3;
  // Zero leaves the current MTU in place and counts as success.
  if (!mtu) return 0;
  if (iface->encap == DSLENCAP_PPPOE) mtu -= 8;
  else if (iface->encap == DSLENCAP_PPPOA_LLC || iface->encap == DSLENCAP_PPPOA_VCMUX ||
           iface->encap == DSLENCAP_ASYNCPPP)
    mtu -= 2;
  dp_set_l0mtu(iface->pipe, u16(mtu));
  return 0;
}

int dslinterface_set_mtu(dslinterface* iface, u32 version, u32 mtu) {
  if (!iface->pipe) return -3;
  if (version == 4) dp_set_snd_mtu(iface->pipe, u16(mtu));
  else if (version == 6) dp_ip6_set_mtu_via_pipe(iface->pipe, u16(mtu));
  else return -EINVAL;
  return 0;
}

int dslinterface_set_wantmtu(dslinterface* iface, u32 mtu4, u32 mtu6) {
  dp_standin_log(__func__, iface->pipe, "%u %u", mtu4, mtu6);
  if (!iface->pipe) return -3;
  dp_set_wantmtu(iface->pipe, u16(mtu4), u16(mtu4));
  return 0;
}

void dslinterface_activate_vlan_tagging(dslinterface* iface) {
  // Only a tag put aside by the deactivate call can come back; otherwise nothing changes, so a
  // repeated call does not add the 4 bytes twice.
  if (!iface->vlan_saved) return;
  iface->vlan = iface->vlan_saved;
  iface->vlan_saved = nullptr;
  iface->linkhdrlen += 4;
  // Tagged frames use the second address slot; deactivation goes back to the first.
  iface->own_mac = iface->mac[1];
}

void dslinterface_deactivate_vlan_tagging(dslinterface* iface) {
  if (!iface->vlan) return;
  // Saved before it is cleared, since this pointer is what the activate call restores. For RBE
  // linkhdrlen goes from 18 to 14 here and back to 18 there.
  iface->vlan_saved = iface->vlan;
  iface->vlan = nullptr;
  iface->vlan_restore = 1;
  iface->linkhdrlen -= 4;
  iface->own_mac = iface->mac[0];
}

int dslinterface_enable_dhcp(dslinterface* iface) {
  iface->dhcp = 1;
  return 1;
}
