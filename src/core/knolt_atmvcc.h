// VCC slots on ATM VCCs: the slot takes over the VCC's receive and
// transmit-done functions, frames get their RFC 2684 / RFC 2364 header and
// go through the DSL device "adsl" (its queueing discipline, then a small
// in-flight gate towards the ATM driver); received frames are sorted by
// their header, queued on the slot and handed on by the device's NAPI poll,
// which serves all ATM slots round robin.
#pragma once

#include "core/knolt_vcc.h"
#include "platform/netdevice.h"
#include "platform/skbuff.h"
#include "platform/types.h"

struct atm_vcc;
struct dslinterface;
struct vlanparam;

// pcap link type of LLC-encapsulated ATM frames.
#define KMOD_PCAP_LINKTYPE_ATM_RFC1483 11

// The device transmit stops the DSL device's queues when it finds this many
// frames in flight, so the frame that finds them is still sent: at most one
// more than this is with the ATM driver at once.
#define KNOLT_ADSL_TXGATE 6
// Frames a slot holds for the poll; more are dropped.
#define KNOLT_ATMVCC_RXQUEUE_MAX 1000

// The slot side of the ATM attach. `encap` must be one of 1, 2, 3, 4, 5, 6,
// 8, 9, 11 (else -22 and the parameters are released); `atmencap` picks the
// accelerator type and the MPOA set-up. The VLAN parameters (null: none)
// become the slot's. The caller runs knolt_vcc_attached afterwards.
int knolt_atmvcc_attach(knolt_vcc* vcc, atm_vcc* atm, u32 encap, u32 atmencap, vlanparam* vlan, vlanparam* outer);

// The slot's send function; consumes the packet (0 queued, -1 dropped).
int atmvcc_send_frame(knolt_vcc* vcc, u32 encap, sk_buff* skb);
// The accelerator's transmit on the slot's device (context: the slot).
int pa_atmvcc_transmit(void* vcc, sk_buff* skb);
// The DSL device's transmit; always 0 (the packet is taken).
int atmvcc_net_xmit(sk_buff* skb);
// The ATM VCC's transmit-done and receive functions (null packet: the
// driver gave up its queue, or the kernel closed the VCC).
void atmvcc_transmitted(atm_vcc* atm, sk_buff* skb);
void atmvcc_receive(atm_vcc* atm, sk_buff* skb);

// The platform's MPOA set-up for an ATM-level encapsulation.
void setup_mpoa_for_vcc(u32 atmencap, atm_vcc* atm);

// What the receive classification makes of a frame: its kind (0 none, 1
// ether, 2 ip, 3 ppp), LLC length, header and trailer bytes to remove and
// trace link type.
struct atmvcc_class {
  u32 kind;
  u32 llclen;
  u32 head;
  u32 tail;
  u16 linktype;
};
atmvcc_class atmvcc_classify(const u8* frame, u32 len);

// The first interface bound to the slot that takes frames of `llctype`.
dslinterface* knolt_vcc_first_receiver(knolt_vcc* vcc, u32 llctype);
// Hands a PPP frame of the slot to its PPP interface when a PPP engine
// that takes such frames is in use; else frees it.
void knolt_vcc_receive_ppp(knolt_vcc* vcc, sk_buff* skb);
// The upstream counters of the packet's queue (priority minor number - 1,
// at most 7) and the total.
void knolt_vcc_count_upstream(knolt_vcc* vcc, sk_buff* skb);
// The device transmit's common step: the time stamp rule, the traces and
// the user manager's byte count.
void knolt_vcc_trace_sent(knolt_vcc* vcc, sk_buff* skb, u16 linktype);
