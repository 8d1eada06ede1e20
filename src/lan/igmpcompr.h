// The IGMP proxy: an instance learns every LAN host's membership and source
// filter per group, merges them, and either reports the merged state
// upstream as one host (compression) or tells its owner which LAN ports get
// a multicast packet (forward). The core's LAN devices, each QoS bridge and
// the range extender own instances.
//
// Locking: one bottom-half spin lock per instance guards all its state; it
// takes no other lock of this library while held (the timer wheel's own
// lock is taken beneath it). Nothing calls out to the owner with it held:
// report packets, group notifications and mcstart/mcstop wait on the
// instance until igmpcompr_unlock has released the lock. Group, member and
// source records are reached only under the lock; no pointer to them is
// kept across an unlock. The instance's timers are locked timers on this
// lock and end by calling igmpcompr_unlock themselves.
#pragma once

#include "platform/procfs.h"
#include "platform/skbuff.h"
#include "platform/spinlock.h"
#include "platform/types.h"
#include "support/ctimer.h"

// The owner's callback table, kept by pointer, never copied.
struct igmpcbs {
  void (*mcstart)(void* ctx);  // the instance got its first group
  void (*mcstop)(void* ctx);   // it lost its last one
  int with_ethhdr;             // upstream reports carry an Ethernet header
  void (*igmp_send)(void* ctx, sk_buff* skb);            // set: compression
  void (*mc_send)(void* port, sk_buff* skb, void* arg);  // set: forward
  // 0 a host joined, 1 a host left, 2 the merged state changed.
  void (*mc_group_state_changed)(be32 group, u32 state);
};

#define IGMPCOMPR_MAX_GROUPS 1024u
#define IGMPCOMPR_MAX_MEMBERS 256u
#define IGMPCOMPR_MAX_SOURCES 128u
#define MCFILTER_MAX_CAPACITY 64u  // a list's capacity stays below this
#define IGMPCOMPR_BUCKETS 256u
#define IGMPCOMPR_PORTS 8u

#define MCFILTER_EXCLUDE 0u
#define MCFILTER_INCLUDE 1u

// Group record types.
#define IGMPV3_MODE_IS_INCLUDE 1
#define IGMPV3_MODE_IS_EXCLUDE 2
#define IGMPV3_CHANGE_TO_INCLUDE 3
#define IGMPV3_CHANGE_TO_EXCLUDE 4
#define IGMPV3_ALLOW_NEW_SOURCES 5
#define IGMPV3_BLOCK_OLD_SOURCES 6

#define MCNOTIFY_JOIN 0u
#define MCNOTIFY_LEAVE 1u
#define MCNOTIFY_CHANGED 2u

struct mcfilter {
  u32 mode;  // MCFILTER_INCLUDE or MCFILTER_EXCLUDE
  u32 count;
  be32* sources;
  u32 capacity;
};

struct igmpcompr;
struct mcgroup;

struct mcgroupmember {
  mcgroupmember* next;
  mcgroup* group;
  be32 host;
  mcfilter filter;
  ctimer* timer;  // expiry
  spinlock_t* lock;
  u32 port;  // index into the port table
};

struct mcgroupsource {
  mcgroupsource* next;
  be32 addr;
  u32 nexclude;
  u32 ninclude;
};

struct mcgroup {
  mcgroup* next;
  igmpcompr* inst;
  be32 group;
  u8 mac[6];
  u32 nmembers;
  mcgroupmember* members;
  mcfilter cur;  // the merged state
  mcfilter reported;
  u32 nsources;
  mcgroupsource* sources;  // ascending by address
  u32 repcnt;
  ctimer* timer;  // answer to a group query
  spinlock_t* lock;
  u8 tos;
};

struct mcnotify {
  mcnotify* next;
  u32 state;
  be32 group;
};

struct igmpcompr_stats {
  u32 group_alloc, group_free, group_failed;
  u32 groupmember_alloc, groupmember_free, groupmember_failed;
  u32 groupsource_alloc, groupsource_free, groupsource_failed;
  u32 notify_alloc, notify_free, notify_failed;
};

struct igmpcompr {
  u32 compression;
  u32 forward;
  u32 use_filterflags;
  u32 filterflags;
  const igmpcbs* cbs;
  void* ctx;
  int version;
  u32 robustness;
  u32 query_interval;  // s
  u32 group_interval;  // s
  spinlock_t lock;
  mcgroup* groups[IGMPCOMPR_BUCKETS];
  u32 ngroups;
  void* ports[IGMPCOMPR_PORTS];  // slot 0: no port, never filled
  be32 ownaddr;
  u16 mtu;
  u32 use_tos_from_lan;
  u32 addr_is_local;
  u32 changes_pending;
  ctimer* report_timer;
  u32 retrans;
  ctimer* change_timer;
  u8 pref_lan_tos;
  u8 enforce_ssm;
  u8 start_pending;
  u8 stop_pending;
  sk_buff_head deferred;
  mcnotify* notify_head;
  mcnotify* notify_tail;
  igmpcompr_stats stats;
};

igmpcompr* igmpcompr_init(const igmpcbs* cbs, be32 ownaddr, u32 mtu, void* ctx);
void igmpcompr_exit(igmpcompr* inst);
void igmpcompr_set_tos_feature(igmpcompr* inst, u32 use_from_lan, u32 tos);
int igmpcompr_enable_ssm(igmpcompr* inst, int on);
void igmpcompr_set_filterflags(igmpcompr* inst, u32 use, u32 flags);
// The previous group membership interval in seconds.
u32 igmpcompr_set_igmp_params(igmpcompr* inst, int version, int robustness, u32 query_interval);
void igmpcompr_set_ipaddr(igmpcompr* inst, be32 addr);
void igmpcompr_may_clear_ipaddr(igmpcompr* inst, be32 addr);
cprocfs_dir* igmpcompr_cprocfs_add(igmpcompr* inst, cprocfs_dir* parent);
void igmpcompr_lock(igmpcompr* inst);
// Releases the lock, then hands the owner what was made under it.
void igmpcompr_unlock(igmpcompr* inst);

// Locked (the caller holds the instance lock).
mcgroup* mcgroup_find_or_add(igmpcompr* inst, be32 group);
int igmp_remove_zombies(igmpcompr* inst);
int mcgroupmember_change(igmpcompr* inst, mcgroup* g, u32 port, be32 host, int type, u32 count,
                         const void* sources);
void mcgroupmember_free(mcgroupmember* m);
void mcgroupmember_delete_all(mcgroup* g);
void igmp_send_changes(igmpcompr* inst);

// Source lists; `sources` are addresses in network order, any alignment.
int mcfilter_init(mcfilter* f, u32 mode, u32 count, const void* sources);
int mcfilter_set(mcfilter* f, u32 mode, u32 count, const void* sources);
int mcfilter_extent(mcfilter* f, u32 capacity);
int mcfilter_src_add(mcfilter* f, be32 addr);
int mcfilter_src_add_list(mcfilter* f, u32 count, const void* addrs);
int mcfilter_src_del(mcfilter* f, be32 addr);
int mcfilter_forward_ok(const mcfilter* f, be32 source);
void mcfilter_free(mcfilter* f);

// Packets. The packets stay the caller's; `iph` points into `skb`.
void igmpcompr_snd_snoop(igmpcompr* inst, void* port, sk_buff* skb, const u8* iph);
void igmpcompr_rcv_snoop(igmpcompr* inst, sk_buff* skb, const u8* iph);
// 0: handed on (consumed); -1: nobody wants it, the packet stays the caller's.
int igmpcompr_forward(igmpcompr* inst, be32 group, be32 source, sk_buff* skb, void* arg);
int igmpcompr_forward_ok(igmpcompr* inst, be32 group, be32 source);
void igmp_trigger_all_reports(igmpcompr* inst);
void igmp_trigger_all_leave(igmpcompr* inst);
