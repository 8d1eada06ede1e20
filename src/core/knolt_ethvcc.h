// VCC slots on Ethernet-type WAN devices: Ethernet (PPPoE, RBE and their
// variants), raw IP (encap 8, e.g. a mobile modem) and the PPPoE-socket
// kind that shares its device with the PPPoE socket layer. Their attach,
// send and receive functions, the WAN Ethernet frame dispatch (also used by
// the ATM poll for bridged frames) and the hand-off to a DSL interface.
#pragma once

#include "core/knolt_vcc.h"
#include "core/knolt_walk.h"
#include "platform/net_namespace.h"
#include "platform/skbuff.h"
#include "platform/types.h"
#include "support/kmod_packettrace.h"

struct dslinterface;
struct vlanparam;

// The slot side of the Ethernet/raw-IP attach. The parameters (null: none)
// are the slot's from now on, or released: 0; -19 when no device in `ns`
// has the index; -22 for an encapsulation other than 1, 2, 3, 4, 8, 9, 11.
int knolt_ethervcc_attach(knolt_vcc* vcc, net* ns, int ifindex, u32 encap, vlanparam* vlan, vlanparam* outer);
// The slot side of the PPPoE-socket attach: 0; -19 when no device has the
// name or its PPPoE socket cannot take a client.
int knolt_pppoesocketvcc_attach(knolt_vcc* vcc, net* ns, const char* devname);

// Send functions of the kinds; consume the packet (0 sent on, -1 dropped).
int ethervcc_send_frame(knolt_vcc* vcc, u32 encap, sk_buff* skb);
int iprawvcc_send_frame(knolt_vcc* vcc, u32 encap, sk_buff* skb);
// Fast-receive hooks on the device (context: the slot); consume the packet.
int ethervcc_fastrcv(void* vcc, sk_buff* skb);
// The same receive without the one-pass road for the common frame: what
// that road must agree with on every frame.
int ethervcc_fastrcv_general(void* vcc, sk_buff* skb);
int iprawvcc_fastrcv(void* vcc, sk_buff* skb);
// The PPPoE client socket's receive function (context: the slot).
void pppoesocketvcc_rcv(void* vcc, sk_buff* skb);

// Where a received Ethernet frame of the slot goes (data at the Ethernet
// header); consumes it.
void knolt_vcc_ether_dispatch(knolt_vcc* vcc, sk_buff* skb);

// ippacket_is_multicast_udp (inline, core/knolt_walk.h): 1 for an IPv4 UDP
// packet to 224.0.0.0/4 or an IPv6 packet whose next header is UDP to
// ff00::/8, within `len` bytes; else 0.

// The slot's accelerator bridge node "vcc%dbridge"; 0 or the accelerator's
// error.
int vcc_create_bridge_pa_node(knolt_vcc* vcc);
