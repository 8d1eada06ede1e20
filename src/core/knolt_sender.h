// The frame sender: every frame a DSL interface (or PPPoE pass-through)
// sends towards the WAN passes dsl_send_frame, which traces, counts and
// classifies it, chooses its VLAN tag and hands it to the slot's transport.
// The tag rules and the header walk are shared with the Ethernet transport's
// outer tag.
#pragma once

#include "core/knolt_walk.h"
#include "platform/skbuff.h"
#include "platform/types.h"

struct dslinterface;
struct vlanparam;

// vlanparam.vlanencap
#define VLANENCAP_NONE 0
#define VLANENCAP_FIXED_PRIO 1
#define VLANENCAP_CLASS_PRIO 2
#define VLANENCAP_PELK 3
#define VLANENCAP_FIXED_PRIO_TOS 4
#define VLANENCAP_QUEUENUMBER 5

// Consumes the packet in every case: 0 when it went to the slot's send
// function, -1 when it was dropped. A null interface is PPPoE pass-through.
// A frame that QoS put into a voice class (the low byte of its class
// field 4, 0x10 or 0x12) keeps the voice-call state running: its send
// time is the last RTP time the one-second tick looks at.
void knolt_note_voice(const sk_buff* skb);

int dsl_send_frame(dslinterface* iface, sk_buff* skb);
// The interface layer's upcall for its frames.
int dslcb_send_frame(dslinterface* iface, sk_buff* skb);


// The TCI (priority, VLAN id; no present bit) of a frame by the VLAN
// parameter's rules; with vlanencap_fixed_prio_tos the DS field may be
// rewritten on the way.
u16 knolt_vlan_tci(const vlanparam* vlan, sk_buff* skb);
// Tag protocol of a parameter's tagtype (network order), 0 for a tagtype
// outside the data model.
be16 knolt_vlan_proto(const vlanparam* vlan);
// Writes an out-of-band tag into the frame after the MAC addresses. The
// packet stays the caller's when this returns 0; on -1 it was freed.
int knolt_vlan_push_inside(sk_buff* skb);
// Computes the tag of `vlan` and sets it out of band, an earlier
// out-of-band tag going into the frame first (double tagging). 0, or -1
// with the packet freed.
int knolt_vlan_apply(const vlanparam* vlan, sk_buff* skb);

// The sender's slots of the ether-driver table "dsliface" (the PPPoE
// client's view of a DSL interface).
int dsl_autodetect_vlan_enabled(dslinterface* iface, int* startwithvlan);
void dsl_activate_vlan_tagging(dslinterface* iface);
void dsl_deactivate_vlan_tagging(dslinterface* iface);
int dsl_get_ppp_max_payload(dslinterface* iface);
