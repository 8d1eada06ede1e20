// Hotspot pipes: a hotspot is a LAN segment on a device of its own whose
// Ethernet frames are carried whole through a GRE tunnel on the Internet
// connection's pipe to a hotspot server. Each hotspot gets a pipe
// "hspot-<name>" between its LAN device (host end) and its tunnel (device
// end); IPv4 and IPv6 cross the pipe's checking, fragment and NetBIOS
// modules, every other frame goes straight between device and tunnel.
//
// The hotspot list has a lock of its own: the device notifier walks it, and
// the daemon's teardown unregisters devices while it holds knolt_mutex.
#pragma once

#include "datapipe/datapipe.h"
#include "platform/netdevice.h"
#include "platform/skbuff.h"
#include "platform/types.h"
#include "support/stringlist.h"

struct hotspotdevice;
struct gre_tunnel;
struct cprocfs_dir;

struct hspot {
  hspot* next;
  cprocfs_dir* procdir;
  char* name;
  hotspotdevice* cfg;  // owned
  gre_tunnel* tunnel;  // cleared by the GRE service's destroy notice
  net_device* dev;     // no reference held; the fast-receive hook is set while it is
  datapipe* dp;
  // Send road (LAN to tunnel).
  u32 tx_pkt, tx_drop, tx_filtered, tx_error, tx_nopipe, tx_notun;
  // Receive road (tunnel to LAN).
  u32 rx_pkt, rx_drop, rx_filtered, rx_error, rx_nopipe;
};

// Builds one hotspot per enabled, complete record of the list on the
// carrier pipe (interface 0's) and takes the list over: the number built.
int khotspot_set_datapipe(datapipe* carrier, hotspotdevice* list);
// Replaces the GRE server addresses of `server` with the list's: 0.
int khotspot_set_gre_server_addresses(datapipe* carrier, const char* server, const INADDRLIST* list);
// gone 0: the device came up; 1: it went down or was unregistered.
void khotspot_dev_changed(net_device* dev, int gone);
void khotspot_deleteall();
// khotspot_deleteall, then the "hotspot" /proc directory goes.
void khotspot_exit();

// The first hotspot in list order, for views and tests (the list changes
// only under the core's commands).
const hspot* khotspot_first();

// The roads and the GRE callbacks (the fast-receive hook owns the frame).
int hspot_dev_recv_hook(void* ctx, sk_buff* skb);
void hspot_gre_recv_packet(void* ctx, sk_buff* skb);
void hspot_tunnel_destroyed(void* ctx);
void hspot_show_hotspots(void* arg, cprocfs_print_fn print, void* pctx);

// Liveness of a hotspot's GRE server, for the daemon (only while the core
// is net-attached).
void knolt_hotspot_dead(const char* name);
void knolt_hotspot_alive(const char* name);
