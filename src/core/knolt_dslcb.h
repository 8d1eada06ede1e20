// The core's side of the DSL interface layer's upcall table: records for
// the daemon, trace set-up, delivery of received IP packets towards the
// LAN, the connect permission and the PPP channel engines.
#pragma once

#include "connection/pppengine.h"

#include "connection/dslifaceenv.h"
#include "connection/dsliface.h"
#include "platform/skbuff.h"
#include "platform/types.h"

struct channel_engine;

// The table installed by the "global" start-up step.
extern dslifaceenv knolt_dslifaceenv;
void knolt_dslifaceenv_set_dropdebug(int value);

// Binding of a PPP channel engine to the VCC receive path: use count,
// the engine's init parameter, its operations, the receive function for
// the PPP frames of the interfaces that use it (with the context the
// transport gives it; 0 when the frame was taken, -1 when it was freed).

// Reasons of dslcb_connect_check.
enum connect_check_reason : int {
  CONNECT_ALLOWED = 0,
  CONNECT_UNLOADING = 14,
  CONNECT_NO_VCC = 15,
  CONNECT_VCC_DOWN = 16,
  CONNECT_BLOCKED = 17,
};

void dslcb_recv_ip_packet(dslinterface* iface, sk_buff* skb);
int dslcb_connect_check(dslinterface* iface);
void* dslcb_get_pppengine(dslinterface* iface, u32 encap);
void dslcb_put_pppengine(dslinterface* iface, void* engine);
// The engine record of an encapsulation (1; 2 and 3; 12), or null.
pppengine* knolt_pppengine_of(u32 encap);

// The VPN device's MTU report (class 'M').
void kvpndcmd_report_mtus(u16 mtu4, u16 mtu6);
