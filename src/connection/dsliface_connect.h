// What the attach, the pipes and the chain callbacks use of the connect,
// redial and reconnect logic of an interface.
#pragma once

#include "connection/dsliface.h"

extern int dsliface_redial_handle;

// 0 when the family (0 IPv4, 1 IPv6) may connect now, else the reason.
int dslinterface_connect_check(dslinterface* iface, u32 family);
// A family became connected / went down (kind 0 after being up, 1 failed
// while connecting, 2 rejected): the reports towards the core.
void dslinterface_connected_report(dslinterface* iface, u32 family);
void dslinterface_disconnected_report(dslinterface* iface, u32 kind, u32 family);
// After a family went down: whether and when to connect it again.
void reconnect_check_after_disconnect(dslinterface* iface, u32 family, u32 abort);
// The PPP user name and its prefix list, before the first connect.
void init_username(dslinterface* iface);
// The PPP library copies the local user name and password into a link as
// it comes up, inside the PPP section: they change only inside it. Each
// given text takes the place of the stored one, and the pointer receives
// the old text, which the caller frees (null: that credential stays).
void dsliface_swap_credentials(dslinterface* iface, char** user, char** pass);
// The next redial waits this many seconds (0: at once).
void redial_delay(dslinterface* iface, u32 seconds);
// Too many retries: the long lock, based on the failure class's delay.
void redial_lock(dslinterface* iface, u32 base);
// The lock ends (a count and delay stay); without a lock the count ends.
void redial_unlock(dslinterface* iface);
// The redial and reconnect timers' seconds left and the count, to the core.
void report_redial_info(dslinterface* iface);
// The next connect waits this many seconds; with abort while a reconnect
// is wanted anyway, the wait and the count end instead.
void reconnect_delay(dslinterface* iface, u32 seconds, u32 abort);

struct pppdpinterface;
struct sk_buff;
struct cprocfs_dir;

// The interface's files in its pipe's /proc directory: "dsliface",
// "pppdp" and "control".
void dsliface_register_proc(dslinterface* iface, cprocfs_dir* dir);

// Owner callbacks of a PPP interface over a datapipe (the owner data is the
// DSL interface).
int dslint_connect_allowed(pppdpinterface* pi, int family);
void dslint_connecting(pppdpinterface* pi, int family, sk_buff* skb);
void dslint_connected(pppdpinterface* pi, int family);
void dslint_disconnected(pppdpinterface* pi, int family, int kind);
void dslint_lcpechoreplyrcvd(pppdpinterface* pi, int family, int count);
void dslint_low_error(pppdpinterface* pi, int code, const char* text);
void dslint_ppp_error(pppdpinterface* pi, u16 protocol, u32 alert, const char* text);

// Before the interface is freed: both timers stopped, a running expiry
// waited for.
void dsliface_stop_timers(dslinterface* iface);
// Without masquerading the connection's address is the send address of
// every pipe that routes for the same LAN.
void dsliface_hand_over_address(dslinterface* iface);
