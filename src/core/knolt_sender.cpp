/*
 * Carries an outgoing frame from an interface, or from PPPoE pass-through when the interface is
 * null, to the send function of its slot. Classification comes before tagging because the tag's
 * priority may come from the QoS result. The new tag stays out of band, and an earlier one is
 * moved into the frame first. A step that refuses the frame also frees it, so callers give up the
 * packet whatever the result. The tagging switches move the pass-through configuration in the
 * shared knolt state between its active and its saved pointer.
 */
#include "core/knolt_sender.h"

#include <cstring>

#include "config/schemas/qn4cfg.h"
#include "config/schemas/qn4cfgtypes.h"
#include "connection/dsliface.h"
#include "connection/dslinterface.h"
#include "connection/pppoefw.h"
#include "core/knolt.h"
#include "core/knolt_rows.h"
#include "platform/kskbtrace.h"
#include "ppp/ppplib.h"
#include "platform/tez_pa.h"
#include "qos/nqos_standin.h"
#include "qos/tezsgc.h"
#include "support/ctimer.h"
#include "support/kmod_packettrace.h"

namespace {

// The DS byte (IPv4 TOS or IPv6 traffic class) of a whole header.
u8 ds_of(const u8* iph) {
  if ((iph[0] >> 4) == 4) return iph[1];
  // The IPv6 traffic class straddles the first two bytes: 0x6B 0x80 gives 0xB0 | 0x08 = 0xB8.
  return u8((iph[0] & 0x0F) << 4 | iph[1] >> 4);
}

// One's-complement update of a checksum for one 16-bit word changed.
u16 csum_replace16(u16 check, u16 from, u16 to) {
  // Takes the old word out by adding its complement, then adds the new one. With check 0x1000 and
  // 0x4500 becoming 0x45B8: 0xEFFF + 0xBAFF + 0x45B8 = 0x1F0B6, folded to 0xF0B7, complemented to
  // 0x0F48.
  u32 sum = u32(u16(~check)) + u16(~from) + to;
  sum = (sum & 0xFFFF) + (sum >> 16);
  // The first fold can carry again: 0x1FFFF becomes 0x10000, which needs this second one to fit 16
  // bits.
  sum = (sum & 0xFFFF) + (sum >> 16);
  return u16(~sum);
}

// Does nothing when the frame has no IP header (negative offset) or when the classification
// already supplied a TOS.
void ds_rewrite(const vlanparam* vlan, sk_buff* skb, int off) {
  if (off < 0 || nqos_get_tos_from_clfyresult(skb) >= 0) return;
  const u8 old = ds_of(skb->data + off);
  // The upper six bits come from the parameter, the two ECN bits stay the packet's: tos 0x2B over
  // 0x01 gives 0x29.
  const u8 neu = u8((vlan->tos & 0xFC) | (old & 0x03));
  if (neu == old) return;
  // A clone's data is shared: write only into a private copy.
  if (skb_ensure_writable(skb, off + 2)) return;
  // Taken only now, since making the data writable may have moved it.
  u8* iph = skb->data + off;
  if ((iph[0] >> 4) == 4) {
    // The checksum covers the TOS as half of this 16-bit word, so the old word must be read before
    // the byte changes.
    const u16 from = get_be16(iph);
    iph[1] = neu;
    put_be16(iph + 10, csum_replace16(get_be16(iph + 10), from, get_be16(iph)));
  } else {
    iph[0] = u8(0x60 | neu >> 4);
    // The low nibble belongs to the flow label and is kept; IPv6 has no header checksum to update.
    iph[1] = u8(neu << 4 | (iph[1] & 0x0F));
  }
}

int precedence(const sk_buff* skb, int off) { return off < 0 ? -1 : ds_of(skb->data + off) >> 5; }

void classify_if_needed(sk_buff* skb) {
  if (skb->tc_index & 0x8000) return;
  nqos_local_classify(skb);
  nqos_set_tos(skb);
}

void count(dsliface_counters* c, const sk_buff* skb) {
  c->packets++;
  c->bytes += skb->len;
}

}  // namespace

void knolt_note_voice(const sk_buff* skb) {
  const u8 kind = u8(skb->tc_index);
  if (kind == 4 || kind == 0x10 || kind == 0x12) WRITE_ONCE(knolt.lastrtptime, ctimer_elapsedsecs());
}

be16 knolt_vlan_proto(const vlanparam* vlan) {
  if (vlan->tagtype == 0) return cpu_to_be16(ETH_P_8021Q);
  if (vlan->tagtype == 1) return cpu_to_be16(ETH_P_8021AD);
  return be16(0);
}

u16 knolt_vlan_tci(const vlanparam* vlan, sk_buff* skb) {
  const u32 id = vlan->vlanid & VLAN_VID_MASK;
  int prio = 0;
  int qos = -1;
  const s32 encap = vlan->vlanencap;
  // The class and queue modes ignore a QoS VLAN priority, so it is not asked for there.
  if (encap != VLANENCAP_CLASS_PRIO && encap != VLANENCAP_QUEUENUMBER) qos = nqos_get_vlanprio_from_clfyresult(skb);
  switch (encap) {
    case VLANENCAP_FIXED_PRIO:
      prio = qos >= 0 ? qos : vlan->vlanprio;
      break;
    case VLANENCAP_CLASS_PRIO: {
      const int p = precedence(skb, knolt_frame_iphdr(skb->data, skb->len));
      prio = p >= 0 ? p : 0;
      break;
    }
    case VLANENCAP_PELK:
      if (qos >= 0) {
        prio = qos;
      } else {
        const int p = precedence(skb, knolt_frame_iphdr(skb->data, skb->len));
        prio = p >= 0 ? p : 0;
      }
      break;
    case VLANENCAP_FIXED_PRIO_TOS:
      prio = qos >= 0 ? qos : vlan->vlanprio;
      ds_rewrite(vlan, skb, knolt_frame_iphdr(skb->data, skb->len));
      break;
    case VLANENCAP_QUEUENUMBER: {
      const int q = nqos_get_queue_number(skb);
      // Lower queue numbers get higher priorities: queues 0 to 5 map to 7 down to 2, queue 6 to 0,
      // and 7 and above to 1. No queue number gives 0.
      prio = q < 0 ? 0 : q <= 5 ? 7 - q : q == 6 ? 0 : 1;
      break;
    }
    default:
      prio = qos >= 0 ? qos : 0;
      break;
  }
  return u16((prio & 7) << VLAN_PRIO_SHIFT | id);
}

int knolt_vlan_push_inside(sk_buff* skb) {
  if (skb->len < 2 * ETH_ALEN) {
    kfree_skb(skb);
    return -1;
  }
  int err = 0;
  // The MAC addresses are about to move in place, so a shared header needs a private copy even
  // when the headroom suffices.
  if (skb_headroom(skb) < VLAN_HLEN)
    err = pskb_expand_head(skb, 64, 0, GFP_ATOMIC);
  else if (skb_header_cloned(skb))
    err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
  if (err) {
    kfree_skb(skb);
    return -1;
  }
  u8* p = skb_push(skb, VLAN_HLEN);
  // Slides both MAC addresses four bytes forward, opening a gap at offset 12 for the protocol and
  // the TCI.
  memmove(p, p + VLAN_HLEN, 2 * ETH_ALEN);
  put_be16(p + 12, be16_to_cpu(skb->vlan_proto));
  put_be16(p + 14, skb_vlan_tag_get(skb));
  // The frame now starts four bytes earlier, and a recorded MAC header has to follow it.
  if (skb_mac_header_was_set(skb)) skb->mac_header = u16(skb->mac_header - VLAN_HLEN);
  skb->protocol = skb->vlan_proto;
  __vlan_hwaccel_clear_tag(skb);
  return 0;
}

int knolt_vlan_apply(const vlanparam* vlan, sk_buff* skb) {
  // A tag type the configuration path let through names no tag protocol:
  // its frames cannot be tagged as asked, so they do not leave.
  const be16 proto = knolt_vlan_proto(vlan);
  if (proto == be16(0)) {
    kfree_skb(skb);
    return -1;
  }
  const u16 tci = knolt_vlan_tci(vlan, skb);
  // A packet holds one out-of-band tag, so an earlier one must be in the frame before the new one
  // is set, or it would be overwritten.
  if (skb_vlan_tag_present(skb) && knolt_vlan_push_inside(skb)) return -1;
  __vlan_hwaccel_put_tag(skb, proto, tci);
  return 0;
}

int dsl_send_frame(dslinterface* iface, sk_buff* skb) {
  if (knolt_noforward() > 0) {
    kfree_skb(skb);
    return -1;
  }
  knolt_vcc* vcc;
  const vlanparam* vlan;
  u32 encap;
  // Pass-through has no interface to trace or count on, takes its slot and VLAN from the shared
  // state and is sent as PPPoE.
  if (!iface) {
    vcc = READ_ONCE(knolt.pppoefw_vcc);
    if (!vcc) {
      kfree_skb(skb);
      return -1;
    }
    vlan = READ_ONCE(knolt.pppoefw_vlancfg);
    encap = DSLENCAP_PPPOE;
    classify_if_needed(skb);
  } else {
    vcc = READ_ONCE(iface->vcc);
    if (!vcc) {
      iface->drops++;
      kfree_skb(skb);
      return -1;
    }
    kmod_packettrace(KMOD_PACKETTRACE_DSLIFACE(iface->number), skb, iface->trace_linktype, 1);
    kskbtrace_send(iface->trace_lo, skb);
    // The accelerator only sees packets on a registered device.
    if (!skb->pa.flag && iface->pa_dev.pid >= 0) _tez_pa_dev_snoop_transmit(&iface->pa_dev, skb);
    classify_if_needed(skb);
    vlan = READ_ONCE(iface->vlan);
    encap = iface->encap;
  }
  if (vlan && knolt_vlan_apply(vlan, skb)) {
    // The packet is already freed here; only the drop remains to be counted.
    if (iface) iface->drops++;
    return -1;
  }
  if (iface) {
    // The byte count includes a tag pushed into the frame, but not the one just set out of band.
    count(&iface->tx, skb);
    tezsgc_count_skb(iface->tx.sgc, skb);
    if (iface->llctype == LLCTYPE_ETHER && skb->len && (skb->data[0] & 1)) {
      if (skb->data[0] == 0xFF)
        iface->tx.broadcast++;
      else
        iface->tx.multicast++;
    }
  }
  // Forwarding may have been switched off since the check at the top.
  if (knolt_noforward() > 0) {
    if (iface) iface->drops++;
    kfree_skb(skb);
    return -1;
  }
  // Must precede the send, which takes the packet over.
  knolt_note_voice(skb);
  knolt_vcc_send_fn send = READ_ONCE(vcc->send);
  if (!knolt_vcc_sendable(vcc) || !send) {
    kfree_skb(skb);
    return -1;
  }
  send(vcc, encap, skb);
  return 0;
}

int dslcb_send_frame(dslinterface* iface, sk_buff* skb) { return dsl_send_frame(iface, skb); }

int dsl_autodetect_vlan_enabled(dslinterface* iface, int* startwithvlan) {
  if (startwithvlan) *startwithvlan = int(iface->vlan_startwithvlan);
  return int(iface->vlan_autodetect);
}

void dsl_activate_vlan_tagging(dslinterface* iface) {
  dslinterface_activate_vlan_tagging(iface);
  knolt_vcc* vcc = iface->vcc;
  // Pass-through follows only interface 0, only when both share the slot, and only while no
  // configuration is active, so a second switch-on changes nothing here.
  if (iface->number != 0 || !vcc || vcc != knolt.pppoefw_vcc || knolt.pppoefw_vlancfg) return;
  vlanparam* saved = knolt.pppoefw_vlancfg_saved;
  if (!saved) return;
  WRITE_ONCE(knolt.pppoefw_vlancfg, saved);
  WRITE_ONCE(knolt.pppoefw_vlancfg_saved, nullptr);
  pppoefw_set_vlancfg(saved);
  knolt_event_pppoefw_vlancfg(1, saved->vlanid, vcc->vpi & 0xFFFF, vcc->vci & 0xFFFF);
}

void dsl_deactivate_vlan_tagging(dslinterface* iface) {
  dslinterface_deactivate_vlan_tagging(iface);
  knolt_vcc* vcc = iface->vcc;
  // While pass-through is active its tag is left alone, whatever happens to the interface's own.
  if (pppoefw_nactive() != 0 || iface->number != 0 || !vcc || vcc != knolt.pppoefw_vcc) return;
  // A second switch-off must not lose the configuration kept by the first.
  if (vlanparam* active = knolt.pppoefw_vlancfg) {
    WRITE_ONCE(knolt.pppoefw_vlancfg_saved, active);
    WRITE_ONCE(knolt.pppoefw_vlancfg, nullptr);
  }
  // Runs on a repeated switch-off too, so the event with VLAN id 0 is reported again.
  pppoefw_set_vlancfg(nullptr);
  knolt_event_pppoefw_vlancfg(1, 0, vcc->vpi & 0xFFFF, vcc->vci & 0xFFFF);
}

int dsl_get_ppp_max_payload(dslinterface* iface) {
  const dslifaceconfig* cfg = iface->config;
  if (!cfg || !cfg->rfc4638_enabled) return 0;
  return cfg->mtu ? int(cfg->mtu) : 1500;
}
