// The datapipes of the interfaces that do not run PPP, and what every kind
// of pipe shares.
#pragma once

#include "connection/dsliface.h"

enum class dsliface_pipekind { ether, ip, ipsec, wireguard, gre, lisp };

// The kind of pipe an IP, GRE or LISP interface gets.
dsliface_pipekind dsliface_pipekind_of(const dslinterface* iface);
// The module names the kind's pipe gets, in the order they are added; the
// count, or -1 when more than max.
int dsliface_chain(const dslinterface* iface, dsliface_pipekind kind, const char** names, int max);
// The IPv6 mode handed to the pipe from the interface's.
u32 dsliface_pipe_ip6mode(u32 ipv6mode);

datapipe* setup_ipatm_pipe(u32 nr, dslinterface* iface);
datapipe* setup_gre_pipe(u32 nr, dslinterface* iface);
datapipe* setup_lisp_pipe(u32 nr, dslinterface* iface);
// The PPP interface over a datapipe of a PPP encapsulation: its pipe, or
// null without PPP configuration, engine or interface.
datapipe* dsliface_setup_ppp(dslinterface* iface);

// Debug and trace of a new pipe by the debug flags "datapipe" and
// "datapipetrace".
void dsliface_pipe_debug(datapipe* dp);
// The wiring every newly built pipe gets, whatever its kind.
void dsliface_wire_pipe(dslinterface* iface, datapipe* dp);
// Online check and BFD echo of a pipe, reporting to the core.
void dsliface_setup_onlinecheck(dslinterface* iface, datapipe* dp);
void dsliface_setup_bfdecho(dslinterface* iface, datapipe* dp);
// Routing through the interface for one family, as applied by the routing pipe.
int dslinterface_set_ipv4_routing(dslinterface* iface, u32 on);
int dslinterface_set_ipv6_routing(dslinterface* iface, u32 on);
int _dslinterface_set_routing(dslinterface* iface, u32 on, u32 flush);
// The Ethernet header of an RBE frame in front of an IP packet: 0, or -1
// when the buffer cannot grow.
int dsliface_push_ether_header(datapipe* dp, sk_buff* skb);
// Takes the interface out of its VCC's receiver list (nothing when none).
void dsliface_unlink_vcc(dslinterface* iface);
