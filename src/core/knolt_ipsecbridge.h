// IPsec bridges: up to four LAN devices, each joined to one VPN association
// through a pipe of its own. The VPN device fills the entries; an entry
// comes to life when its association is added and its device exists.
//
// The entries change from the VPN device's commands and from the network
// device notifier, which does not run under knolt_mutex: they have a lock
// of their own (ipsecbridge_lock). The packet roads read the device, pipe
// and association of an entry without it; whatever is taken away is cleared
// first and released a grace period later.
#pragma once

#include "platform/types.h"

struct datapipe;
struct ipsecassoc;
struct net_device;
struct ipsecbridgeconfig;

#define KNOLT_IPSECBRIDGE_MAX 4
#define KNOLT_IPSECBRIDGE_DEVNAME 17
#define KNOLT_IPSECBRIDGE_ASSOCNAME 64

extern struct mutex ipsecbridge_lock;

struct ipsecbridge_entry {
  char devname[KNOLT_IPSECBRIDGE_DEVNAME];  // empty: unused
  char assocname[KNOLT_IPSECBRIDGE_ASSOCNAME];
  be32 dns[2];
  be32 network;
  be32 netmask;
  net_device* dev;  // no reference held
  ipsecassoc* assoc;
  datapipe* dp;
  datapipe* tunnel_dp;
  bool live;  // the pipe is on view and serves DHCP
};

extern ipsecbridge_entry ipsecbridge_entries[KNOLT_IPSECBRIDGE_MAX];

// Fills unused entries from the list: enabled records with a device and a
// connection name that no entry holds yet; existing entries stay.
void ipsecbridge_configure(const ipsecbridgeconfig* list);
// Tears every bridge down and clears the entries.
void ipsecbridge_unsetup();
// The entry of an association name (at most 64 characters), or null.
// Under ipsecbridge_lock.
ipsecbridge_entry* ipsecbridge_find_by_assocname(const char* name);
// An association was added to the IPsec pipe: 1 when no entry carries its
// name, else 0 (the entry takes its decrypted packets and, with its device
// present, comes to life).
int knolt_ipsecbridge_attach(ipsecassoc* assoc);
// The association is being destroyed: no entry may send into it any more.
void knolt_ipsecbridge_assoc_deleted(ipsecassoc* assoc);
// From the network-device notifier: gone 0 registered, 1 unregistered.
void ipsecbridge_dev_changed(net_device* dev, int gone);
// The bridge pipe of an entry, or null (a failed module destroys it).
datapipe* CreateIPSecBridgeDatapipe(ipsecbridge_entry* e);
