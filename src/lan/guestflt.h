// Guest network filter: device types by name, the accept map between them,
// eight netfilter hooks, the home networks of the guests-on-homenet-bridge
// mode and the router's own interface addresses that guest networks must
// not reach.
//
// Lock order: glob_spinlock (hidden addresses, home networks) and the
// device table's lock are leaves; neither is held while the other is
// taken. The device table is read without a lock in read sections (every
// hook runs in one); an entry is unlinked under the table's lock and freed
// after a grace period. The forward queries take their own locks and are
// called with neither lock held.
#pragma once

#include "platform/netdevice.h"
#include "platform/netfilter.h"
#include "platform/spinlock.h"
#include "platform/types.h"

#define GUESTFLT_IFNAME_MAX 103

// Device types.
enum : u32 {
  FLTDEV_NORMAL = 0,
  FLTDEV_SERVER_TUNNEL = 1,
  FLTDEV_CLIENT_TUNNEL = 2,
  FLTDEV_GUEST = 3,
  FLTDEV_WAN = 4,
  FLTDEV_IPSEC_BRIDGE = 5,
  FLTDEV_GUEST_BRIDGE = 6,
  FLTDEV_PUBLIC_BRIDGE = 7,
  FLTDEV_HOTSPOT = 8,
  FLTDEV_HOTSPOT_BRIDGE = 9,
  FLTDEV_TYPES = 10,
};

struct guestflt_hidden6 {
  guestflt_hidden6* next;
  u8 addr[16];
  u32 drops;
  char ifname[GUESTFLT_IFNAME_MAX + 1];
};

struct guestflt_net4 {
  guestflt_net4* next;
  u8 used;
  be32 addr;
  be32 mask;
  be32 bcast;
};

struct guestflt_net6 {
  guestflt_net6* next;
  u8 used;
  u8 prefix[16];
  u32 len;
};

// The forward queries of the WAN connection: nonzero when it forwards to
// that internal endpoint (port as carried in the header, 0 without ports).
typedef int (*guestflt_pcp4_check)(u32 proto, be32 addr, u16 port);
typedef int (*guestflt_pcp6_check)(u32 nexthdr, const u8* addr, u16 port);

struct guestflt_counters {
  u32 fw_drop;
  u32 in_drop;
  u32 out_drop;
  u32 ill_drop;
  u32 transnet_drop;
};

struct guestflt_state {
  guestflt_counters cnt;
  guestflt_pcp4_check pcp4;
  guestflt_pcp6_check pcp6;
  u8 guests_on_homenet_bridge_mode;
  guestflt_net4* nets4;  // glob_spinlock
  guestflt_net6* nets6;  // glob_spinlock
};
extern guestflt_state guestflt;
extern spinlock_t glob_spinlock;

// ---- start and stop, device changes (the module core) ----
int guestflt_init(guestflt_pcp4_check pcp4, guestflt_pcp6_check pcp6);
void guestflt_exit();
// gone 0: the device is (re)typed by its current name, an existing entry
// keeping its place; gone 1: its entry goes.
void guestflt_dev_changed(net_device* dev, int gone);
// Frees what remains of the device table (module end).
void guestflt_devtable_free();

// ---- lookups ----
u32 fltdev_devtype(const net_device* dev);
u32 fltdev_ifindextype(int ifindex);
u32 fltdev_type_of_name(const char* name);
net_device* guestflt_get_bridge(const net_device* dev);
const char* fltdev_type2str(u32 type);
// Every device entry in bucket and chain order (read section held inside).
void guestflt_devtable_walk(void (*fn)(u32 bucket, int ifindex, const net_device* dev, u32 type, void* arg),
                            void* arg);

// ---- packet decisions ----
int check_packet(int direction, int version, u8 protocol, const u8* transport);
int guestflt_forward_check(u8 value, u32* flags);
void guestflt_handle_drop(unsigned int hook);
extern const u8 forward_acceptmap[FLTDEV_TYPES][FLTDEV_TYPES];
int guestflt_prefix_match(const u8* a, const u8* prefix, u32 len);
int allowed_guest_to_homenet_packet_in_guests_on_homenet_bridge_mode(const sk_buff* skb);
int allowed_homenet_to_guest_packet_in_guests_on_homenet_bridge_mode(const sk_buff* skb);

unsigned int guestflt_bridge_forward_wrapper(void* priv, sk_buff* skb, const nf_hook_state* state);
unsigned int guestflt_bridge_local_in_wrapper(void* priv, sk_buff* skb, const nf_hook_state* state);
unsigned int guestflt_ipv4_forward_wrapper(void* priv, sk_buff* skb, const nf_hook_state* state);
unsigned int guestflt_ipv6_forward_wrapper(void* priv, sk_buff* skb, const nf_hook_state* state);
unsigned int guestflt_ipv4_inout_wrapper(void* priv, sk_buff* skb, const nf_hook_state* state);
unsigned int guestflt_ipv6_inout_wrapper(void* priv, sk_buff* skb, const nf_hook_state* state);
#define GUESTFLT_NFOPS 8
extern const nf_hook_ops guestflt_nfops[GUESTFLT_NFOPS];

// ---- home networks (glob_spinlock inside) ----
void guestflt_guests_on_homenet_bridge_clear_nets();

// ---- hidden IPv6 interface addresses ----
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

// ---- control (the "guestflt" device) ----
#define GUESTFLT_IOC_MODE 0x80014101u
#define GUESTFLT_IOC_MARK 0x20004102u
#define GUESTFLT_IOC_NET4 0x80084103u
#define GUESTFLT_IOC_NET6 0x80144104u
#define GUESTFLT_IOC_SWEEP 0x20004105u
struct file;
long guestflt_ioctl(file* f, unsigned cmd, target_ulong arg);
