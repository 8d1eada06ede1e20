// Module entry and exit, the start-up table and the core's global record.
//
// Lock order of the core, outermost first: a lock is taken only while
// holding locks above it, never one below it. The ranks are the core's
// order domain of the platform's lock-rank check (platform/spinlock.h),
// which reports a lock taken against this order.
//   1 knolt_mutex          every daemon command of the core's devices
//                          (sleeping, interruptible; never a packet path)
//   2 knolt_vcc_mutex      the slot fields and the interfaces bound to them
//                          (sleeping, short; never across an msleep)
//   2 knolt_debug_lock     one update of the debug flags and the settings
//                          that follow them (sleeping; from the daemon's
//                          command and from knolt/debug/control alike)
//   3 khotspot_lock        the hotspot list and devices (sleeping)
//   3 ipbridge_mutex       the IP bridge's globals (sleeping)
//   4 receivers_lock       a slot's receiver list (read-write, bottom
//                          halves off; the receive walk takes no lock)
//   5 ppp_lock             the PPP binding's critical section (bottom halves)
//   6 knolt_vcc_atm_lock   an ATM slot's binding to its VCC (bottom halves)
// The spin locks of the command queues, the timer wheel and the other
// subsystems lie below all of these.
#pragma once

#include "config/schemas/qn4cfgtypes.h"
#include "core/knolt_vcc.h"
#include "platform/spinlock.h"
#include "platform/types.h"
#include "support/cinitexit.h"

#define KNOLT_MAX_IFACE 16

// The core's order domain and ranks (the order above).
#define KNOLT_LOCK_DOMAIN 'K'
#define KNOLT_RANK_MUTEX 1
#define KNOLT_RANK_VCC_MUTEX 2
#define KNOLT_RANK_DEBUG 2
#define KNOLT_RANK_HOTSPOT 3
#define KNOLT_RANK_IPBRIDGE 3
#define KNOLT_RANK_RECEIVERS 4
#define KNOLT_RANK_PPP 5
#define KNOLT_RANK_ATM_BIND 6
#define KNOLT_INITEXIT_COUNT 37

struct ctimer;
struct kmodcmddev;
struct net_device;
struct pppoefwconfig;
struct ipbridgeconfig;
struct pppcfg_target;
struct dslifaceconfig;
struct servercfg;
struct proc_dir_entry;
struct cprocfs_dir;

struct knolt_global {
  // > 0: every packet road of the core drops and frees what it would
  // forward. Read without a lock: use knolt_noforward().
  int noforward;
  ctimer* secondtimer;
  int secondcount;  // 0..59
  u32 cursecs;
  int work;
  int registered;
  kmodcmddev* knoltdev;
  void* ktezcounterddev;  // character-device helper handle
  kmodcmddev* kvpnddev;
  int knolt_user_major;
  int knolt_misc_major;
  pppoefwconfig* pppoefwcfg;  // owned pass-through configuration record
  knolt_vcc* pppoefw_vcc;      // null: pass-through is off
  // The pass-through's VLAN parameter in use and the one put aside while
  // tagging is off (null: none; the frame roads read them with READ_ONCE).
  vlanparam* pppoefw_vlancfg;
  vlanparam* pppoefw_vlancfg_saved;
  ipbridgeconfig* ipbridgecfg;  // owned
  net_device* ipbridge_dev;
  knolt_vcc* ipbridge_vcc;
  knolt_vcc* ipbridge_igmp_vcc;
  void* ipbridge_list;  // always empty
  u32 ipbridge_packets;
  // The bridge's own copy of its VLAN parameter, or null (see
  // core/knolt_ipbridge.h).
  vlanparam* ipbridge_vlancfg;
  knolt_vcc* cpmacwan_vcc;
  knolt_vcc* tty_vcc;
  int net_attached;
  knolt_syncgroup syncgroups[KNOLT_MAX_SYNCGROUP];
  knolt_vcc vccs[KNOLT_MAX_VCC];
  // Kept per interface number (owned): PPP, interface and server
  // configuration.
  pppcfg_target* pppcfg[KNOLT_MAX_IFACE];
  dslifaceconfig* dslifacecfg[KNOLT_MAX_IFACE];
  servercfg* srvcfg[KNOLT_MAX_IFACE];
  u32 vpnd_state[3];
  int connect_block[KNOLT_MAX_IFACE];
  int with_ingress_shaping;
  int with_lan_priorization;
  net_device* ingress_dev;
  // Guest network: IPv4 address and mask (network order), IPv6 prefix.
  be32 guest_ipaddr;
  be32 guest_netmask;
  u8 guest_ip6prefix[16];
  u32 guest_ip6prefixlen;
  net_device* ppptty_dev;
  net_device* adsl_dev;
  u32 adsltxcnt;
  u32 adsltxbytes;
  int igmp_upstream_version;
  int igmp_upstream_robustness;
  int igmp_upstream_query_interval;
  int disable_tcpfastforward;
  int rtprunning;
  u32 lastrtptime;
  u32 bridge_recv_mc_packets;
  u32 bridge_recv_mc_bytes;
  u8 local_proxy_ipv6[16];
  int openport_query_requested;
  cprocfs_dir* procdir_main;
  cprocfs_dir* procdir_ipsecbridge;
  cprocfs_dir* procdir_vpn;
};

extern knolt_global knolt;
// Serialises every daemon command of the core's devices (taken
// interruptibly by the commands, never by packet paths or timers).
extern struct mutex knolt_mutex;
// Short lock of the VCC slots and the interfaces bound to them: the
// unlocked commands take it, and so does every locked command while it
// writes slot fields or frees interfaces. The slot operations
// (attach, detach, free) expect it held. Never held across a sleep of
// the command (an msleep), never taken by packet paths.
extern struct mutex knolt_vcc_mutex;

inline int knolt_noforward() { return READ_ONCE(knolt.noforward); }
inline void knolt_set_noforward(int v) { WRITE_ONCE(knolt.noforward, v); }

extern const cinitexit_entry knolt_initexit[KNOLT_INITEXIT_COUNT];

// 0, or -EIO when a start-up step failed (nothing then stays set up).
int init_module();
void cleanup_module();
// The same over a given table: init_module and cleanup_module run
// knolt_initexit; tests run copies with a row made to fail.
int knolt_load(const cinitexit_entry* table, int count);
void knolt_unload(const cinitexit_entry* table, int count);

// The debug-flag control file's hook: sees every "set"/"unset"; always 1.
int knolt_set_debug(const char* name, int value);

// Handles of the core's own debug flags (-1 until the "debughandles" step).
extern int knolt_dh_main;
extern int knolt_dh_datapipe;
extern int knolt_dh_datapipetrace;
extern int knolt_dh_lltrace;
extern int knolt_dh_qos_bridgetrace;
extern int knolt_dh_ioctl;
extern int knolt_dh_lispctrl;
extern int knolt_dh_lispdata;
extern int knolt_dh_hotspot;
extern int knolt_dh_ipsecbridge;

// Rows of the start-up table that the core itself provides.
int knolt_debughandles_init();
void knolt_debughandles_exit();
int knolt_global_init();
void knolt_global_exit();
int knolt_procfs_init();
int knolt_debugctl_init();
int knolt_pppdp_init();
int knolt_netdev_notifier_init();
void knolt_netdev_notifier_exit();

struct notifier_block;
int knolt_netdev_notifier_event(notifier_block* nb, unsigned long event, void* ptr);
