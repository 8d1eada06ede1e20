// IPsec bridges: up to four LAN devices, each joined to one VPN association
// through a pipe of its own. The VPN device fills the entries; an entry
// comes to life when its association is added and its device exists.
//
// The entries change from the VPN device's commands and from the network
// device notifier, which does not run under knolt_mutex: they have a lock
// of their own (ipsecbridge_lock).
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
// The association layer deleted every association: no entry may send into
// one any more.
void knolt_ipsecbridge_assocs_deleted();
