// The tty VCC: the slot of the serial PPP line that the line discipline
// opens, and the driver table through which the serial channel sends,
// receives and flow-controls its frames through the serial PPP device
// "ppptty". Also the send, bundle-send and flush functions that QoS bridges
// use to send out of a slot.
#pragma once

#include "connection/ttychannel.h"
#include "core/knolt_vcc.h"
#include "platform/skbuff.h"
#include "platform/types.h"

struct dslinterface;

// The channel's view of the tty VCC (handed to the serial channel engine).
extern const struct pppttydriver pppttydriver;

// The channel's calls, through the table above.
int ttyvcc_xmit_frame(dslinterface* iface, sk_buff* skb);
void ttyvcc_xmit_suspend();
void ttyvcc_xmit_resume();
void ttyvcc_receive_frame(void* channel, sk_buff* skb);
int ttyvcc_disconnect(dslinterface* iface);

// The tty slot's send function, the accelerator's transmit on it (context:
// the slot) and the serial device's transmit: 0, or 16 (device busy) when
// the channel cannot take the frame now and the caller keeps it.
int ttyvcc_send_frame(knolt_vcc* vcc, u32 encap, sk_buff* skb);
int pa_ttyvcc_transmit(void* vcc, sk_buff* skb);
int ttyvcc_net_xmit(sk_buff* skb);

// A QoS bridge's unicast slot and optional multicast slot.
struct knolt_vccbundle {
  knolt_vcc* unicast;
  knolt_vcc* multicast;  // null: none
};
// The functions registered with a QoS bridge (context: the slot or the
// bundle); the sends consume the packet (0 sent on, -1 dropped).
int bridge_vcc_send(void* vcc, sk_buff* skb);
int bridge_vccbundle_send(void* bundle, sk_buff* skb);
void bridge_vcc_flush(void* vcc);
