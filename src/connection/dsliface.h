// The DSL interface layer's records as the module core sees them: one
// `dslinterface` per connection, bound to at most one VCC slot, the
// LAN-side routing records (`netiface`) and the layer's global record
// `dslifaceglob`. The core reads and writes these fields directly.
#pragma once

#include "connection/dslifaceenv.h"
#include "platform/netdevice.h"
#include "platform/rcu.h"
#include "platform/skbuff.h"
#include "platform/smp.h"
#include "platform/tez_pa.h"
#include "platform/types.h"

struct datapipe;
struct dslifaceconfig;
struct ifaceconfig;
struct servercfg;
struct pppcfg_target;
struct vlanparam;
struct knolt_vcc;
struct kskbtrace;
struct tezsgc;
struct ipaccessset;
struct dp_user_access_set;
struct cprocfs_dir;
struct igmpcompr;
struct pppdpinterface;
struct pppoe_client;
struct pppoesocket;
struct ctimer;

#define DSLIFACE_MAX 16
#define NETIFACE_MAX 4
#define DSLIFACE_NAME_LEN 32
#define NETIFACE_NAME_LEN 16

// dslencap codes
#define DSLENCAP_PPPOE 1
#define DSLENCAP_PPPOA_LLC 2
#define DSLENCAP_PPPOA_VCMUX 3
#define DSLENCAP_RBE 4
#define DSLENCAP_IP_NLPID 5
#define DSLENCAP_IP_SNAP 6
#define DSLENCAP_IP_RAW 8
#define DSLENCAP_RBE_PPPOE 9
#define DSLENCAP_INHERIT 10
#define DSLENCAP_AUTO 11
#define DSLENCAP_ASYNCPPP 12
#define DSLENCAP_LISP 13
#define DSLENCAP_GRE 14

// llctype: what a DSL interface takes from its VCC
#define LLCTYPE_UNKNOWN 0
#define LLCTYPE_ETHER 1
#define LLCTYPE_IP 2
#define LLCTYPE_PPP 3
#define LLCTYPE_PPPOE 4

// Packet counts of one direction.
struct dsliface_counters {
  u64 packets;
  u64 bytes;
  u64 multicast;
  u64 broadcast;
  tezsgc* sgc;  // service-group counter or null
};

// Receive counts of an interface. The receive roads of several
// processors count one interface at once: each in its own processor's row
// (row 1 + processor number, plain adds), a caller outside every
// non-preemptible section in row 0 (atomic adds); readers add the rows.
struct dsliface_rxrow {
  u64 packets;
  u64 bytes;
  u64 multicast;
  u64 broadcast;
};
#define DSLIFACE_RXROWS (NR_CPUS + 1)

// dslinterface.flags bits, changed atomically (packet paths and timers read them)
#define DSLIFACE_F_ATTACHED 0x2u
#define DSLIFACE_F_SHOWTIME 0x4u

// dslinterface.kindflags bits
#define DSLIFACE_KIND_INTERNET 0x1u
#define DSLIFACE_KIND_IFACE0 0x2u  // interface 0: the GRE modules are wanted
#define DSLIFACE_KIND_IPSEC_OUTER 0x10u
#define DSLIFACE_KIND_IPSEC_VPN 0x100u
#define DSLIFACE_KIND_WG_VPN 0x200u

// The six service-group counters of an interface.
enum {
  DSLIFACE_SGC_RX,
  DSLIFACE_SGC_RX_MULTICAST,
  DSLIFACE_SGC_RX_BROADCAST,
  DSLIFACE_SGC_TX,
  DSLIFACE_SGC_TX_MULTICAST,
  DSLIFACE_SGC_TX_BROADCAST,
  DSLIFACE_NSGC
};

struct dslinterface {
  // The PPPoE client takes an interface as its ether device by these.
  be32 magic[2];
  char type[24];
  dslinterface* next_on_vcc;  // the slot's receiver list
  char name[DSLIFACE_NAME_LEN];
  u32 flags;  // DSLIFACE_F_*
  u32 enabled;
  u32 enabled_ipv4;
  u32 enabled_ipv6;
  u32 internet;  // the name begins with "internet"
  u8 iproute_weight;
  u32 is_lisp;
  s32 sync_group;
  u32 is_vdsl_sync;
  knolt_vcc* vcc;  // bound slot or null
  char netiface_name[NETIFACE_NAME_LEN];
  struct netiface* netiface;  // LAN-facing routing record, linked at the first attach
  u32 number;     // 0..15, the index in the interface table
  u32 hlen;       // Ethernet header in front of IP on the wire side
  u32 linkhdrlen;  // all header bytes in front of the IP or PPP payload (+4 while tagged)
  dslifaceconfig* config;  // not owned
  const servercfg* srvcfg;
  pppcfg_target* ppptarget;
  u32 encap;  // dslencap
  u32 llctype;
  u32 pcapencap;
  u16 trace_linktype;  // pcap link type of trace index 17 + number
  // VLAN tagging: the active parameter (null: untagged; may be the slot's
  // own record) and the one put aside while tagging is switched off.
  const vlanparam* vlan;
  const vlanparam* vlan_saved;
  u32 vlan_restore;
  u32 vlan_autodetect;
  u32 vlan_startwithvlan;
  u32 is_mcupstream;
  u32 dhcp;  // the IPv4 side runs the DHCP client
  s32 lispgroup;
  u32 ipv4mode;
  u32 ipv6mode;
  u32 active_vlan_on_disconnect;
  void (*recv_hook)(void* ctx, sk_buff* skb);
  void* recv_ctx;
  datapipe* pipe;
  u32 kindflags;  // DSLIFACE_KIND_*
  void* pppengine;
  pppdpinterface* ppp;    // null: not a PPP interface
  pppoe_client* pppoe;  // its own PPPoE socket handle is in the client
  u32 connected_ipv4;
  u32 connected_ipv6;
  u32 route_control_automatic;
  u32 route_enabled_ipv4;
  u32 route_enabled_ipv6;
  u32 routes_added;  // bit 0 IPv4, bit 1 IPv6: registered on the routing pipe
  u8 tcclassset_initial[128];
  u8 tcclassset_dynamic[128];
  u32 snd_filtered, snd_dropped, rcv_filtered, rcv_dropped;
  tezsgc* sgc[DSLIFACE_NSGC];
  // The own MAC in use: mac[0] untagged, mac[1] while tagging is active.
  u8 mac[2][6];
  const u8* own_mac;
  u8 dst_mac[6];
  ctimer* redial_timer;     // milliseconds
  ctimer* reconnect_timer;  // seconds
  u32 redial_lock_activated;
  u32 redial_delay;
  u32 redial_nretry;
  char* orig_username;
  const void* cur_uprefix;
  u32 doreconnect;  // bit 0 IPv4, bit 1 IPv6
  u32 automatic_reconnect;
  pppoesocket* pppoe_sock;  // the client's PPPoE socket, null when none
  tez_pa_dev pa_dev;
  u8 pa_pidchange_off;  // this interface has its VCC's VLAN PID-change handling off
  u32 daemonflags;  // given with the creation
  void* gretunnel;
  kskbtrace* trace_lo;
  kskbtrace* trace_hi;
  u64 drops;
  // Receive: only rx.sgc; the counts are in rx_cpu (dsliface_rx_total).
  dsliface_counters rx;
  dsliface_counters tx;
  dsliface_rxrow rx_cpu[DSLIFACE_RXROWS];
  // Kept by the parameter operations.
  const ifaceconfig* ifcfg;
  u32 weight;
  u32 inactivity;
  u32 firewall;
};

// The interface's receive counts: the sum of its rows.
inline dsliface_rxrow dsliface_rx_total(const dslinterface* iface) {
  dsliface_rxrow t{};
  for (const dsliface_rxrow& r : iface->rx_cpu) {
    t.packets += __atomic_load_n(&r.packets, __ATOMIC_RELAXED);
    t.bytes += __atomic_load_n(&r.bytes, __ATOMIC_RELAXED);
    t.multicast += __atomic_load_n(&r.multicast, __ATOMIC_RELAXED);
    t.broadcast += __atomic_load_n(&r.broadcast, __ATOMIC_RELAXED);
  }
  return t;
}

inline bool dsliface_test_flag(const dslinterface* i, u32 bit) {
  return __atomic_load_n(&i->flags, __ATOMIC_ACQUIRE) & bit;
}
// A family's connected mark (0 IPv4, 1 IPv6): set by the chains' reports in
// whatever context they run, read by the daemon's calls and the tick.
inline u32 dsliface_connected(const dslinterface* i, u32 family) {
  return __atomic_load_n(family ? &i->connected_ipv6 : &i->connected_ipv4, __ATOMIC_ACQUIRE);
}
inline void dsliface_set_connected(dslinterface* i, u32 family, u32 on) {
  __atomic_store_n(family ? &i->connected_ipv6 : &i->connected_ipv4, on, __ATOMIC_RELEASE);
}
inline void dsliface_set_flag(dslinterface* i, u32 bit) { __atomic_fetch_or(&i->flags, bit, __ATOMIC_ACQ_REL); }
// Clears the bit; true when it was set.
inline bool dsliface_test_and_clear_flag(dslinterface* i, u32 bit) {
  return __atomic_fetch_and(&i->flags, ~bit, __ATOMIC_ACQ_REL) & bit;
}

struct netiface_stats {
  u64 rx_packets;
  u64 tx_packets;
  u64 rx_bytes;
  u64 tx_bytes;
  u64 rx_errors;
  u64 tx_errors;
  u64 rx_dropped;
  u64 tx_dropped;
};

struct netiface {
  char name[NETIFACE_NAME_LEN];  // empty: unused
  be32 ipaddr;
  datapipe* pipe;  // the routing datapipe "datapipe-<name>"
  u16 linkhdrlen;
  net_device* dev;
  netiface_stats stats;
  igmpcompr* igmp;
  cprocfs_dir* procdir;
  kskbtrace* trace;
  u8 rx_napi;
  u8 tx_napi;
  // Per processor, owned by the core.
  sk_buff_head* rxq;
  sk_buff_head* txq;
  napi_struct* napi;
};

// dslifaceglob.mode bits
#define DSLIFACEGLOB_MODE_PELK 0x1u  // DHCP client provider-special mode for new IP pipes
#define DSLIFACEGLOB_MODE_SYNC 0x2u  // autodetection mode
#define DSLIFACEGLOB_MODE_LOCALONLY 0x8u

// Special interface numbers (16 or more: none).
enum {
  DSLIFACE_SPECIAL_IPV4 = 0,
  DSLIFACE_SPECIAL_IPV6 = 1,
  DSLIFACE_SPECIAL_IPSEC = 2,
  DSLIFACE_SPECIAL_WG = 3,
  DSLIFACE_SPECIALS = 4,
};

struct dslifaceglob {
  dslinterface* ifaces[DSLIFACE_MAX];
  u32 nnetifaces;
  netiface netifaces[NETIFACE_MAX];
  u32 ipmasqrange;  // 0: none
  u32 mode;         // daemon flags: DSLIFACEGLOB_MODE_*
  u32 special[DSLIFACE_SPECIALS];
  // The per-user access sets of the Internet pipes, both families; the
  // table stays its owner's (the core's user device).
  u32 nuseraccess;
  const dp_user_access_set* useraccess;
  u32 lispgroups;  // numbers the LISP groups of Internet interfaces
  cprocfs_dir* dsliface_dir;
  cprocfs_dir* netiface_dir;
  char boxinfo[3][64];  // bounded to 16, 64 and 64
};

extern dslifaceglob dslglob;
extern const dslifaceenv* dslenv;

// The table's slot as published: command readers and the tick look it up
// without the core's lock, and find the interface whole or not at all.
inline dslinterface* dsliface_lookup(u32 nr) {
  return nr < DSLIFACE_MAX ? rcu_dereference(dslglob.ifaces[nr]) : nullptr;
}

const char* dslencap2str(u32 encap);
const char* llctype2str(u32 llctype);
void dslifaceenv_init(const dslifaceenv* env);

// The interface's accelerator node: registered once while connected,
// deleted when the last family goes (each a no-op when already so).
void dsliface_register_node(dslinterface* iface, const tez_pa_node_param* param);
// The accelerator's VLAN PID-change handling of the VCC's device: off
// while a connection over it is up (off: true), back on once no interface
// of the VCC holds it off.
void dsliface_pa_pidchange(dslinterface* iface, bool off);
// True when a node was registered and is unregistered now.
bool dsliface_delete_node(dslinterface* iface);

// What the layer reads of the configuration records, for its files that
// work with datapipes (whose definitions do not meet the schemas').
const char* dsliface_cfg_name(const dslifaceconfig* cfg);
u32 dsliface_cfg_encap(const dslifaceconfig* cfg);
const vlanparam* dsliface_cfg_vlan(const dslifaceconfig* cfg);
u32 dsliface_cfg_hide_address(const dslifaceconfig* cfg);
u32 dsliface_vlan_encap(const vlanparam* vlan);
// The media type of the configuration's sync group (0 without one).
u32 dsliface_cfg_media_type(const dslifaceconfig* cfg);
const ifaceconfig* dsliface_ifcfg_next(const ifaceconfig* c);
const char* dsliface_ifcfg_name(const ifaceconfig* c);
be32 dsliface_ifcfg_ipaddr(const ifaceconfig* c);
be32 dsliface_ifcfg_netmask(const ifaceconfig* c);
