// The range extender: LAN hosts behind the router reach an upstream network
// through up to four upstream devices, in WDS mode (frames keep their MACs)
// or MAT mode (the upstream sees only the upstream device's MAC). This is
// its core: the global record, the upstream slots bound to devices, the
// station table and the MAC routes with the upstream choice.
//
// Locking: kplovd_globallock (bottom-half spin lock) guards the station
// table with its entries and the MAC-route table; the entry timers are
// locked timers on it. Beneath it the timer wheel's lock, the IGMP proxy's
// lock (re-announcing groups) and the upstream device's queue are taken.
// Records used after the unlock are held by reference. The slots, the
// default and multicast pointers and the counters are plain words.
#pragma once

#include "lan/igmpcompr.h"
#include "platform/kref.h"
#include "platform/netdevice.h"
#include "platform/notifier.h"
#include "platform/procfs.h"
#include "platform/skbuff.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/types.h"
#include "support/ctimer.h"
#include "support/kmodcmd.h"

#define KPLOVD_UPSTREAMS 4
#define KPLOVD_STATION_BUCKETS 256
#define KPLOVD_ROUTE_BUCKETS 64
// Idle stations without entries go after this many ticks (120 s).
#define KPLOVD_STATION_IDLE_TICKS 30000u
#define KPLOVD_INACTIVE_SECS 120

struct kplovd_station;

struct kplovd_ipaddr {
  kplovd_ipaddr* next;      // in its hash bucket
  kplovd_ipaddr* sta_next;  // in the station's list
  kplovd_station* sta;      // holds a station reference
  be32 addr;
  kref ref;
  ctimer* timer;
  spinlock_t* lock;
};

struct kplovd_ip6addr {
  kplovd_ip6addr* next;
  kplovd_ip6addr* sta_next;
  kplovd_station* sta;  // holds a station reference
  u8 addr[16];
  kref ref;
  ctimer* timer;
  spinlock_t* lock;
};

struct kplovd_xid {
  kplovd_xid* next;
  kplovd_xid* sta_next;
  kplovd_station* sta;  // no reference held: the station removes its transactions
  u32 xid;              // as sent upstream
  u32 orig_xid;         // as the station chose it
  kref ref;
  ctimer* timer;
  spinlock_t* lock;
};

struct kplovd_station {
  kplovd_station* next;
  kplovd_ipaddr* ip4;
  u32 n4;
  kplovd_ip6addr* ip6;
  u32 n6;
  kplovd_xid* xids;
  u32 nxids;
  u32 last_active;  // jiffies of its last frame (READ_ONCE/WRITE_ONCE: set outside the lock)
  u16 local;        // its last frame came from the router itself (as last_active)
  u8 mac[6];
  kref ref;  // the table, each address entry, each user outside the lock
};

struct kplovd_upstream {
  char name[IFNAMSIZ];  // empty: free slot
  u32 wds;              // 0: MAT
  u32 up;
  net_device* dev;  // null: not bound
  u8 mac[6];
};

struct kplovd_macroute {
  kplovd_macroute* next;
  kplovd_upstream* upstream;
  u8 mac[6];
};

struct kplovd_netdev_priv {
  u32 registered;
  net_device* dev;
  net_device_stats stats;
};

struct kplovd_global {
  u32 shutdown;
  ctimer* ticktimer;
  ctimer* agetimer;
  kplovd_upstream upstreams[KPLOVD_UPSTREAMS];
  kplovd_upstream* default_upstream;
  kplovd_upstream* mc_upstream;
  kplovd_netdev_priv ndpriv;
  kmodcmddev* cmddev;
  kmodcmddev* wlandev;
  // station table
  u32 nstations;  // atomic
  kplovd_station* stations[KPLOVD_STATION_BUCKETS];
  kplovd_ipaddr* ip4hash[KPLOVD_STATION_BUCKETS];
  kplovd_ip6addr* ip6hash[KPLOVD_STATION_BUCKETS];
  kplovd_xid* xidhash[KPLOVD_STATION_BUCKETS];
  u32 ip4_timeout;
  u32 ip6_timeout;
  u32 xid_timeout;
  igmpcompr* igmp;
  u32 mcbytes;
  u32 mcpackets;
  u32 nonmat_tx;
  u32 nonmat_rx;
  u32 local_looped_tx;
  u8 pppoe_mac[6];
  u8 local_mac[6];
  cprocfs_dir* procdir;
  // MAC routes
  u32 nmacroutes;  // atomic
  kplovd_macroute* routes[KPLOVD_ROUTE_BUCKETS];
  u32 n_register_ether;
  u32 n_unregister_ether;
  u32 n_macroute_add;
  u32 n_macroute_del;
  u32 n_macroute_flush;
  u32 n_macroute_set_default;
  u32 n_macroute_set_igmp;
  u32 n_sta_up;
  u32 n_sta_down;
};

extern kplovd_global kplovd;
extern spinlock_t kplovd_globallock;
extern int dh_igmp;

// ---- start, stop, slots, notifier ----

int kplovd_init();  // 0 or -5
void kplovd_exit();
void kplovd_lock();
void kplovd_unlock();
kplovd_upstream* kplovd_upstream_find(const char* name);
// 0, -16 (already bound), -19 (no such device), -5 (not Ethernet), -12 (no
// free receive hook). Takes the global lock itself.
int kplovd_upstream_register(kplovd_upstream* slot);
int kplovd_netdev_notifier_event(notifier_block* nb, unsigned long event, void* ptr);
// Queues a frame (Ethernet header at data) on an upstream device; frees it
// when the upstream is down or has no device.
void kplovd_snd_packet(u32 up, net_device* dev, sk_buff* skb);

// The upstream side's receive hook, installed per bound slot.
int recvhook(void* slot, sk_buff* skb);

// The object caches, NULL-ended.
struct kplovd_memcache {
  const char* name;
  size_t size;
  kmem_cache* cache;
};
extern kplovd_memcache kplovd_memcaches[];
extern kmem_cache*& kplovd_station_cache;
extern kmem_cache*& kplovd_ipaddr_cache;
extern kmem_cache*& kplovd_ip6addr_cache;
extern kmem_cache*& kplovd_xid_cache;
extern kmem_cache*& kplovd_macroute_cache;

void kplovd_show_age(long secs, cprocfs_print_fn print, void* pctx);
void kplovd_show_stations(void* arg, cprocfs_print_fn print, void* pctx);
void kplovd_show_upstreams(void* arg, cprocfs_print_fn print, void* pctx);
void kplovd_show_macroutes(void* arg, cprocfs_print_fn print, void* pctx);
void kplovd_show_stats(void* arg, cprocfs_print_fn print, void* pctx);
void kplovd_show_global_cfg(void* arg, cprocfs_print_fn print, void* pctx);

// ---- stations (every call takes the lock itself unless named otherwise) ----

// A referenced station, created when new; null when the allocation fails.
kplovd_station* kplovd_station_find_or_create(const u8* mac);
kplovd_station* kplovd_station_find(const u8* mac);
// Lock held; no reference taken.
kplovd_station* __kplovd_station_find(const u8* mac);
void kplovd_station_get(kplovd_station* sta);
void kplovd_station_put(kplovd_station* sta);
kplovd_ipaddr* kplovd_station_learn_ipaddr(kplovd_station* sta, be32 addr);
kplovd_ip6addr* kplovd_station_learn_ip6addr(kplovd_station* sta, const u8* addr);
// The owner entry of an address (the entry holds its station).
kplovd_ipaddr* kplovd_ipaddr_find(be32 addr);
kplovd_ip6addr* kplovd_ip6addr_find(const u8* addr);
kplovd_xid* kplovd_station_find_xid(kplovd_station* sta, u32 orig_xid);
kplovd_xid* kplovd_station_create_xid(kplovd_station* sta, u32 xid, u32 orig_xid);
kplovd_xid* kplovd_xid_find(u32 xid);
void kplovd_ipaddr_put(kplovd_ipaddr* e);
void kplovd_ip6addr_put(kplovd_ip6addr* e);
void kplovd_xid_put(kplovd_xid* e);
int station_ipaddr_del(kplovd_station* sta, be32 addr, int takelock);
int station_ip6addr_del(kplovd_station* sta, const u8* addr, int takelock);
int station_dhcpxid_del(kplovd_station* sta, u32 xid, int takelock);
int station_ipaddr_setup_timer(kplovd_ipaddr* e);
int station_ip6addr_setup_timer(kplovd_ip6addr* e);
int station_dhcpxid_setup_timer(kplovd_xid* e);
int station_ipaddr_expire(void* entry, void*, void*);
int station_ip6addr_expire(void* entry, void*, void*);
int station_dhcpxid_expire(void* entry, void*, void*);
// Lock held: unlinks the station, deletes all its entries, drops the
// table's reference.
void kplovd_station_remove(kplovd_station* sta);
// Lock held: every station, bucket by bucket.
void kplovd_stations_remove_all();
// The ageing timer's callback (every 60 s while there are stations).
void Minute(ctimer** handle, void* arg);

// ---- MAC routes and the upstream choice ----

u32 kplovd_macroute_bucket(const u8* mac);
// Lock held for all but the flush.
kplovd_upstream* kplovd_macroute_choose(const u8* mac);
int kplovd_macroute_add(const u8* mac, kplovd_upstream* slot);
int kplovd_macroute_del(const u8* mac);
void kplovd_macroute_flush(kplovd_upstream* slot);
void kplovd_macroute_set_default(kplovd_upstream* slot);
void kplovd_macroute_set_igmp(kplovd_upstream* slot);
