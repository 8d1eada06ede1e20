// Guest network filter: what the module core calls of it. The filter keeps
// the router's own interface addresses that guest networks must not reach.
#pragma once

#include "platform/netdevice.h"
#include "platform/types.h"

#define GUESTFLT_IFNAME_MAX 103

struct guestflt_hidden6 {
  guestflt_hidden6* next;
  u8 addr[16];
  u32 drops;
  char ifname[GUESTFLT_IFNAME_MAX + 1];
};

typedef int (*guestflt_pcp4_check)(u32 proto, be32 addr, u16 port);
typedef int (*guestflt_pcp6_check)(u32 w0, u32 w1, u32 w2);

int guestflt_init(guestflt_pcp4_check pcp4, guestflt_pcp6_check pcp6);
void guestflt_exit();
void guestflt_dev_changed(net_device* dev, int gone);

// One entry per interface name: setting again replaces the address.
// 0, or -1 without memory.
int guestflt_hide_ipv6_interface_address_set(const char* ifname, const u8 addr[16]);
// Removes the interface's entry (the address is not compared); -1 when none.
int guestflt_hide_ipv6_interface_address_clr(const char* ifname, const u8 addr[16]);
void guestflt_hide_ipv6_interface_address_clrall();
// 1 and counted on the entry when the address is hidden, else 0.
int hide_ipv6_address(const u8 addr[16]);
// The entries in order, for views and tests (under the lock).
void guestflt_hidden6_walk(void (*fn)(const guestflt_hidden6* e, void* arg), void* arg);
