// The NAT table of a pipe: mappings of internal to masquerading endpoints,
// one entry per connection under a mapping, destinations of symmetric NAT,
// address records, the eight port managers, and the lifecycle of entries
// (references, expiry, release, invalidation, control hierarchy).
//
// Every record is guarded by the spin lock of the pipe's `ipmasq` module
// instance (the instance lock). Lookups and constructors hand back an entry
// with one reference taken for the caller.
#pragma once

#include <atomic>

#include "datapipe/dpgrave.h"
#include "nat/masqapp.h"
#include "platform/rcu.h"
#include "platform/skbuff.h"
#include "platform/spinlock.h"
#include "platform/time.h"
#include "platform/types.h"
#include "support/xxxmsg.h"

struct ctimer;
struct datapipe;
struct datapipe_flow;
struct dpmod;
struct dpenv_cache;
struct generic_ct;
struct ipaccessset;
struct ipmasq_state;
struct ipmasqmapping;
struct ipmasqdestination;
struct ipmasqaddrinfo;
struct ipmasqappldata;
struct ipmasqentry;
struct masqapp;
struct pcp44;

// IP protocols the table treats apart.
enum : u8 {
  IPM_PROTO_ICMP = 1,
  IPM_PROTO_TCP = 6,
  IPM_PROTO_UDP = 17,
  IPM_PROTO_DCCP = 33,
  IPM_PROTO_GRE = 47,
  IPM_PROTO_SCTP = 132,
  IPM_PROTO_UDPLITE = 136,
};

// Flag word of entries and mappings (the low 12 bits are decided when the
// mapping is made).
enum : u32 {
  IPMASQ_F_FIXED_MASQPORT = 0x1,
  IPMASQ_F_PORT_PAIR = 0x2,
  IPMASQ_F_MANAGED_PORT = 0x4,
  IPMASQ_F_INTPORT_OPEN = 0x8,
  IPMASQ_F_MASQPORT_FOLLOWS = 0x10,
  IPMASQ_F_GRE_CALLPORT = 0x20,
  IPMASQ_F_VPN = 0x40,
  IPMASQ_F_KEEPADDR = 0x80,
  IPMASQ_F_SAME_PARITY = 0x100,
  IPMASQ_F_PORTSET_ALLOC = 0x200,
  IPMASQ_F_PORT_RESTRICTED = 0x400,
  IPMASQ_F_SYMMETRIC = 0x800,
  IPMASQ_F_INBOUND = 0x1000,
  IPMASQ_F_HAS_CHILDREN = 0x2000,
  IPMASQ_F_LISTEN = 0x4000,
  IPMASQ_F_FOLLOWS_PARENT = 0x8000,
  IPMASQ_F_KEPT_WHILE_PARENTED = 0x10000,
  IPMASQ_F_RPORT_OPEN = 0x20000,
  IPMASQ_F_RADDR_OPEN = 0x40000,
  IPMASQ_F_ICMP_ERROR = 0x80000,
  IPMASQ_F_ESTABLISHED = 0x100000,
  IPMASQ_F_SYN = 0x200000,
  IPMASQ_F_RST = 0x400000,
  IPMASQ_F_FIN_IN = 0x800000,
  IPMASQ_F_FIN_OUT = 0x1000000,
  IPMASQ_F_SYNACK = 0x2000000,
  IPMASQ_F_SEQ_OUT = 0x4000000,
  IPMASQ_F_SEQ_IN = 0x8000000,
};
#define IPMASQ_MAPPING_FLAGS 0xfffu

// Names the rule engine and the flows already use.
#define IPMASQENTRY_FLAG_INBOUND 0x1000u
#define IPMASQENTRY_FLAG_LATENCY_HOST 0x1000u

// Entry marks.
enum : u8 {
  IPMASQ_EM_IN_TREE = 0x80,
  IPMASQ_EM_IN_LIST = 0x40,
  IPMASQ_EM_FRESH = 0x10,  // in the state's age list (UDP, UDP-Lite, ICMP)
};
#define IPMASQENTRY_VALID IPMASQ_EM_IN_TREE

// Mapping hash marks.
enum : u8 {
  IPMASQ_MM_SRCHASH = 0x80,
  IPMASQ_MM_MASQHASH = 0x40,
  IPMASQ_MM_CLOSED = 0x20,
  IPMASQ_MM_SYMMETRIC = 0x10,
};

struct ipmasqentry {
  dpmod* instance;
  datapipe_flow* flow;
  ipmasq_state* state;
  ipmasqmapping* mapping;
  pcp44* pcp;
  ipmasqentry* tree_left;
  ipmasqentry* tree_right;
  u32 tree_balance;  // 0 left higher, 1 balanced, 2 right higher
  ipmasqentry* hash_next;  // chain of the state's entry hash (while in the tree)
  ipmasqentry* use_next;
  ipmasqentry* use_prev;
  ipmasqdestination* destination;
  ipmasqentry* outer_left;
  ipmasqentry* outer_right;
  u32 outer_balance;
  ipmasqentry* symport_next;  // in the state's symport hash while in a destination
  ctimer* timer;
  spinlock_t* timer_lock;
  s32 timeout;  // seconds; 0 expiry off, -1 expire now, -2 invalidated
  u32 expiry_second;
  char state_letter;  // 'I', 'P', 'S'
  u8 marks;           // IPMASQ_EM_*, changed under the instance lock
  u8 h323_data;       // set by the H.323 gateway: the "h323_data" timeout
  u8 protocol;
  be32 internal_addr;
  be32 remote_addr;  // 0 = any
  be32 masq_addr;
  u16 internal_port;
  u16 remote_port;  // 0 = any
  u16 wire_masq_port;
  u16 mapping_masq_port;
  u16 children;
  u8 sip_mark;  // set by the SIP gateway once it rewrote a message: replies are turned back
  atomic_t use;
  ipmasqappldata* appldata;
  ipmasqentry* parent;
  std::atomic<u32> flags;
  ipmasqentry* grave_next;  // released, waiting for its memory to go
  // In the state's list of UDP and ICMP entries by age, while the mark
  // IPMASQ_EM_FRESH is set (under the instance lock).
  ipmasqentry* fresh_next;
  ipmasqentry* fresh_prev;
};

// The entry's gateway record: bound once, after the entry became visible to
// other processors (outside the instance lock), so the packet roads read it
// with acquire order.
inline ipmasqappldata* ipmasq_appldata(const ipmasqentry* e) {
  return __atomic_load_n(&e->appldata, __ATOMIC_ACQUIRE);
}

// Frees a released entry and its flow once no reader can hold it.
void ipmasq_entry_free_after_grace(ipmasqentry* e);

struct ipmasqmapping {
  // What a hash-chain walk reads of every mapping it passes, first and
  // together (32 bytes): a walk of a chain costs a miss per mapping, not two.
  ipmasqmapping* masq_next;
  ipmasqmapping* src_next;
  be32 internal_addr;
  be32 masq_addr;
  u16 internal_port;
  u16 masq_port;  // 0 for symmetric mappings
  u8 hashmarks;   // IPMASQ_MM_*
  u8 protocol;
  u16 open_raddr;  // remote address open, remote port given
  u32 flags;
  u16 open_rport;  // remote port open, remote address given
  u16 open_both;
  dpmod* instance;
  ipmasq_state* state;
  ipmasqaddrinfo* addrinfo;
  char state_letter;  // '0' new, 'I', 'M', 'P', 'S'
  pcp44* pcp_map;
  u32 pcp_peers;
  atomic_t entries;
  u16 portset_size;
  u16 portset_index;
  ipmasqmapping* portset_next;
  ipmasqentry* tree_root;
  ipmasqentry* use_head;  // oldest
  ipmasqentry* use_tail;  // most recently used
};

struct ipmasqdestination {
  ipmasqdestination* next;
  ipmasq_state* state;
  u8 protocol;
  u8 overflow_logged;
  u16 remote_port;
  be32 remote_addr;
  be32 masq_addr;
  atomic_t entries;
  ipmasqentry* tree_root;  // by mapping masquerading port
};

struct ipmasqaddrinfo {
  ipmasqaddrinfo* next;
  be32 addr;
  u32 use;
  dpmod* instance;
  u8 inbound;
  u32 ports[8];  // manager slots its mappings hold, by manager index
};


// Handed to the connection-tracking callbacks, built per call.
struct conninfo {
  ipmasqentry* entry;
  u32 reserved;
  u8 inbound;
  u8 protocol;
  u16 internal_port;
  u16 remote_port;
  u16 masq_port;
  be32 internal_addr;
  be32 remote_addr;
  be32 masq_addr;
  u32 timeout;
  u8 valid;
  u8 parent_app;
  char appname[15];
  u8 pad[3];
};

// Timeout set (seconds), 18 slots.
enum {
  IPMASQ_TO_TCP_SYN, IPMASQ_TO_TCP, IPMASQ_TO_TCP_FIN, IPMASQ_TO_TCP_RST, IPMASQ_TO_UDP, IPMASQ_TO_UDP_EARLY,
  IPMASQ_TO_UDP_DNS, IPMASQ_TO_UDP_NTP_IN, IPMASQ_TO_UDP_NTP_OUT, IPMASQ_TO_ICMP, IPMASQ_TO_ICMP_ERROR,
  IPMASQ_TO_ANY, IPMASQ_TO_TCP_CONNECT, IPMASQ_TO_TCP_LISTEN, IPMASQ_TO_H323_DATA, IPMASQ_TO_SSH,
  IPMASQ_TO_INVALIDATE, IPMASQ_TO_SIP, IPMASQ_TIMEOUTS
};
struct ipmasq_timeouts {
  u32 slot[IPMASQ_TIMEOUTS];
};

// What any host can make one table hold: entries beyond this push out the
// oldest UDP or ICMP entry that never saw a reply, or are refused. A build
// constant; a test may lower the state's copy.
#ifndef IPMASQ_MAX_ENTRIES
#define IPMASQ_MAX_ENTRIES 65536
#endif
#define IPMASQ_HASH_SIZE 4096
#define IPMASQ_TABLES 9  // slot tables of a state: 4 filter words, 5 chains
#define IPMASQ_ADDRHASH_SIZE 256
#define IPMASQ_PORTMNG 8
#define IPMASQ_PORTS_DEFAULT 8196
#define IPMASQ_PORTS_MAX 16384

struct ipmasq_portmng {
  u16 lastoffset;  // 0xffff = none yet
  u32 freeports;
};

// A no-masquerade network. The packet paths walk the list without the
// lock while the owner changes it: records are linked in fully built and
// freed only after a grace period.
enum : u32 { IPMASQ_NOMASQ_STALE = 0x1 };
struct ipmasq_nomasq_net {
  ipmasq_nomasq_net* next;
  ipmasq_nomasq_net* gone_next;  // the commit's list of records to free
  u32 flags;
  be32 network;  // address AND mask
  be32 mask;
};

#define IPMASQ_MCHASH_SIZE 64
#define IPMASQ_ESPIN_HASH_SIZE 64
// What any LAN host may make the multicast table hold: every group and
// source costs memory and time in the per-datagram forwarding test.
#define IPMASQ_MC_MAX_GROUPS 256
#define IPMASQ_MC_MAX_SOURCES 64
// Filter modes of a multicast group (IGMPv3's, inverted: 0 refuses the
// listed sources, 1 accepts only them).
enum : u32 { IPMASQ_MC_EXCLUDE = 0, IPMASQ_MC_INCLUDE = 1 };
// Multicast receiver groups and ESP-in records (ipmasq_mc.h,
// ipmasq_espin.h).
struct ipmasq_mcsource {
  ipmasq_mcsource* next;
  be32 source;
};
struct ipmasq_mcgroup {
  ipmasq_mcgroup* next;
  be32 group;
  ctimer* timer;  // expiry, armed by queries
  u32 filtermode;
  ipmasq_mcsource* sources;
};
struct ipmasq_espin {
  ipmasq_espin* next;
  be32 peer;
  u32 spi;
  be32 local;
  atomic_t use;  // the table's reference and one per lookup in progress
};
struct pcpcctx;

// A table's slots: indexed like an array, walked with a range for.
template <typename T>
struct ipmasq_slots {
  T* slot = nullptr;
  u32 count = 0;
  T& operator[](u32 i) { return slot[i]; }
  const T& operator[](u32 i) const { return slot[i]; }
  T* begin() { return slot; }
  T* end() { return slot + count; }
  const T* begin() const { return slot; }
  const T* end() const { return slot + count; }
  u32 size() const { return count; }
};

// The NAT part of a pipe, reached through dp->nat.tables.
struct ipmasq_state {
  dpmod* instance;
  datapipe* dp;
  ipmasq_timeouts timeouts;
  ipmasq_portmng portmng[IPMASQ_PORTMNG];
  u16 portcount;
  u16 portrange_start;
  u16 portrange_end;
  // The tables below: each of the IPMASQ_HASH_SIZE buckets (the index the
  // views print) is split into `hash_ways` slots, so that a state sized
  // for its maximum entries keeps its chains short: slot = bucket +
  // IPMASQ_HASH_SIZE * way (ipmasq_slot).
  u32 hash_ways;
  u32 hash_slots;
  void* hash_memory[IPMASQ_TABLES];
  ipmasq_slots<ipmasqmapping*> masqhash;
  ipmasq_slots<ipmasqmapping*> srchash;
  // Beside each bucket a bit per endpoint its chain holds
  // (ipmasq_chain_bit): a look for an endpoint that no mapping there has
  // (every new flow's source, every port the allocator tries) ends without
  // walking the chain, whose every mapping would be a cache miss.
  ipmasq_slots<u64> masqfilter;
  ipmasq_slots<u64> srcfilter;
  // Symmetric entries by their masquerading endpoint (bucket and filter
  // word as masqhash). Their mappings are in no masquerading-endpoint
  // hash, yet their ports are as taken as a mapping's: without this the
  // allocator could hand one of them to another source.
  ipmasq_slots<ipmasqentry*> symporthash;
  ipmasq_slots<u64> symportfilter;
  ipmasq_slots<ipmasqdestination*> dsthash;
  // Every entry of a mapping's tree by (mapping, remote address, remote
  // port): the tree's lookups in one slot walk instead of a walk down the
  // tree, whose every level would be a cache miss in a large table.
  ipmasq_slots<ipmasqentry*> entryhash;
  ipmasq_slots<u64> entryfilter;  // a bit per remote endpoint of the chain
  ipmasqaddrinfo* addrhash[IPMASQ_ADDRHASH_SIZE];
  atomic_t mappings;
  atomic_t entries;
  u32 max_entries;  // IPMASQ_MAX_ENTRIES
  // UDP, UDP-Lite and ICMP entries, oldest first (IPMASQ_EM_FRESH): when
  // the table is full the oldest that never saw a reply makes room.
  ipmasqentry* fresh_head;
  ipmasqentry* fresh_tail;
  // Counted under the instance lock, shown in "global" once not 0.
  u32 entries_pushed_out;  // unreplied entries dropped to make room
  u32 entries_refused;     // new entries refused on a full table
  u32 share_refused;       // ports refused to a host holding half a manager

  atomic_t symmetric_mappings;
  atomic_t extern_entries;
  u32 spread_expire;
  u32 spread_invalidate;
  ipmasq_nomasq_net* nomasq;  // read with acquire loads (ipmasq_nomasq_first)
  void (*srcaddr_report)(be32 addr, u32 count, u8 inbound, void* arg);
  void* srcaddr_report_arg;
  be32 prev_snd_addr;  // the send-side address the last address event saw
  // PCP44 records and the PCP client context: their own lock, taken before
  // the instance lock, never inside it.
  spinlock_t pcp_lock;
  pcpcctx* pcpc;
  be32 pcp_server;
  pcp44* pcp_hash[64];  // port objects and PEER objects
  pcp44* pcp_prefix;    // prefix and all-port objects, by prefix length, protocol
  std::atomic<u32> pcp_cnt[2][42];  // [0] MAP, [1] PEER
  // Client-library calls asked for under the PCP or instance lock, run in
  // order once the PCP lock is free (the library's callbacks take the PCP
  // lock inside the context lock). Guarded by the PCP lock.
  struct pcp44_call* pcp_calls;
  struct pcp44_call** pcp_calls_tail;
  bool pcp_calls_running;
  tasklet_struct pcp_calls_tasklet;
  ipmasq_mcgroup* mcgroups[IPMASQ_MCHASH_SIZE];
  u32 mcgroup_count;
  ipmasq_espin* espin[IPMASQ_ESPIN_HASH_SIZE];
  void (*mc_query)(be32 addr, void* arg);
  void (*mc_added)(be32 addr, void* arg);
  void (*mc_removed)(be32 addr, void* arg);
  void* mc_arg;
  void (*openport_cb)(const struct openport_notice* notice, void* arg);
  void* openport_arg;
  // Released entries keep their memory and their flow's until a grace
  // period has passed: the send path finds an entry through a packet's
  // flow without the lock (ipmasq_entry_of_flow).
  dp_grave<ipmasqentry, &ipmasqentry::grave_next, ipmasq_entry_free_after_grace> grave;
};

inline ipmasq_nomasq_net* ipmasq_nomasq_first(const ipmasq_state* st) {
  return __atomic_load_n(&st->nomasq, __ATOMIC_ACQUIRE);
}
inline ipmasq_nomasq_net* ipmasq_nomasq_next(const ipmasq_nomasq_net* n) {
  return __atomic_load_n(&n->next, __ATOMIC_ACQUIRE);
}
// 1 when the address lies in one of the pipe's no-masquerade networks.
int ipmasq_in_nomasq_net(const ipmasq_state* st, be32 addr);

// Sets up the tables of an attached instance / tears them down (every
// record released first by the caller); the class code calls these.
ipmasq_state* ipmasq_state_create(dpmod* mod);
// Waits for the released entries' grace periods and frees them (control
// path: it sleeps).
void ipmasq_grave_drain(ipmasq_state* st);
void ipmasq_state_destroy(ipmasq_state* st);
ipmasq_state* ipmasq_state_of(datapipe* dp);

// Buckets (exact as the /proc views print them).
u32 ipmasq_hash(be32 addr, u16 port, u8 protocol);
// The way of a key inside its bucket: bits of the key the bucket index and
// the filter bit do not use.
inline u32 ipmasq_way(const ipmasq_state* st, u32 a, u32 b) {
  u32 h = a * 0x27D4EB2Fu + b;
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return u32((u64(h) * st->hash_ways) >> 32);
}
// The slot of an (address, port, protocol) key in the endpoint tables.
inline u32 ipmasq_slot(const ipmasq_state* st, be32 addr, u16 port, u8 protocol) {
  return ipmasq_hash(addr, port, protocol) +
         IPMASQ_HASH_SIZE * ipmasq_way(st, be32_to_cpu(addr), (u32(port) << 8) | protocol);
}
// Sizes the tables for `max_entries` (and sets it): only while the state
// holds no mapping and no destination (-EBUSY); -ENOMEM keeps the old ones.
int ipmasq_tables_size(ipmasq_state* st, u32 max_entries);
// The endpoint's bit in its bucket's filter word: other bits of the
// endpoint than the bucket's.
inline u64 ipmasq_chain_bit(be32 addr, u16 port, u8 protocol) {
  const u32 x = ((be32_to_cpu(addr) * 0x9E3779B1u) ^ (u32(port) * 0x85EBCA6Bu) ^ protocol) * 0xC2B2AE35u;
  return u64(1) << (x >> 26);
}
// A bucket's filter word made again from its chain, after a mapping left it.
void ipmasq_srcfilter_redo_nolock(ipmasq_state* st, u32 bucket);
void ipmasq_masqfilter_redo_nolock(ipmasq_state* st, u32 bucket);
// True when a symmetric entry holds the masquerading endpoint (lock held).
bool ipmasq_symport_taken_nolock(const ipmasq_state* st, u8 protocol, be32 maddr, u16 mport);
u32 ipmasq_addrhash(be32 addr);
u32 ipmasq_dsthash(be32 raddr, u16 rport, u8 protocol, be32 masqaddr);
inline u32 ipmasq_dstslot(const ipmasq_state* st, be32 raddr, u16 rport, u8 protocol, be32 masqaddr) {
  return ipmasq_dsthash(raddr, rport, protocol, masqaddr) +
         IPMASQ_HASH_SIZE * ipmasq_way(st, be32_to_cpu(raddr) ^ (be32_to_cpu(masqaddr) * 0x9E3779B1u),
                                       (u32(rport) << 8) | protocol);
}

// References and expiry.
void ipmasq_hold(ipmasqentry* e);
void ipmasq_put(ipmasqentry* e);
void ipmasq_put_nolock(ipmasqentry* e);
int ipmasq_touch(ipmasqentry* e);
int ipmasq_set_expire(ipmasqentry* e, s32 secs);
int ipmasq_set_expire_nolock(ipmasqentry* e, s32 secs);
void ipmasq_unset_expire_nolock(ipmasqentry* e);
void ipmasq_free_expire_nolock(ipmasqentry* e);
int masq_expire_lockedtimer(void* entry, void* unused1, void* unused2);
s32 masq_check_expire(ipmasqentry* e);
void masq_invalidate_nolock(ipmasqentry* e);
int ipmasq_invalidate_masqentries(ipmasqmapping* m, u32* counter);
int dp_ipmasq_invalidate_masqentries(datapipe* dp);
int dp_ipmasq_invalidate_masqentries_by_virtualip(datapipe* dp, be32 vip);
int dp_ipmasq_invalidate_masqentries_by_set(datapipe* dp, const ipaccessset* set);
void ipmasq_set_control_nolock(ipmasqentry* child, ipmasqentry* parent);
// The updated connection-tracking report; called without the lock.
void notify_update_connection(ipmasqentry* e);
void ep2conntrack(const ipmasqentry* e, conninfo* ci);

// Remote endpoint learning.
void ipmasq_set_dst(ipmasqentry* e, be32 raddr, u16 rport);
void ipmasq_set_dstaddr(ipmasqentry* e, be32 raddr);
void ipmasq_set_dstport(ipmasqentry* e, u16 rport);

// Constructors.
ipmasqentry* ipmasq_new_simple(dpmod* mod, u8 protocol, be32 iaddr, u16 iport, be32 raddr, u16 rport,
                               sk_buff* skb);
ipmasqentry* ipmasq_new(dpmod* mod, u8 protocol, be32 iaddr, u16 iport, be32 raddr, u16 rport, be32 maddr,
                        u16 mport, u32 flags, sk_buff* skb);
ipmasqentry* dp_ipmasq_new(datapipe* dp, u8 protocol, be32 iaddr, u16 iport, be32 raddr, u16 rport, be32 maddr,
                           u16 mport, u32 flags, sk_buff* skb);
ipmasqentry* ipmasq_new_with_mapping(dpmod* mod, ipmasqmapping* m, be32 raddr, u16 rport, u32 flags,
                                     sk_buff* skb);
// An inbound connection's entry under a pinned mapping that a PCP MAP
// object owns, its owner and the owner's filters checked in the lock hold
// that makes the entry: 0 the mapping has no owner (any more), -1 the
// owner's filters refuse the remote endpoint, 1 tried (*out the entry, or
// null when none could be made).
int ipmasq_new_under_forward(dpmod* mod, ipmasqmapping* m, be32 raddr, u16 rport, u32 flags, sk_buff* skb,
                             ipmasqentry** out);

// Lookups.
// With `mapping`: the source endpoint's mapping is reported too; when no
// entry is returned that mapping is pinned, and the caller unpins it.
ipmasqentry* masq_out_get(dpmod* mod, u8 protocol, be32 iaddr, u16 iport, be32 raddr, u16 rport, be32 maddr,
                          u32 reqflags, ipmasqmapping** mapping);
void ipmasq_mapping_unpin(ipmasqmapping* m);
// Out of both mapping hash tables (mapping_hash_nolock puts it back).
void ipmasq_mapping_unhash_nolock(ipmasqmapping* m);
ipmasqentry* ipmasq_out_get(dpmod* mod, u8 protocol, be32 iaddr, u16 iport, be32 raddr, u16 rport);
ipmasqentry* dp_ipmasq_out_get(datapipe* dp, u8 protocol, be32 iaddr, u16 iport, be32 raddr, u16 rport);
// With `mapping`: the open mapping of the masquerading endpoint is reported
// too, pinned as by masq_out_get when no entry is returned.
ipmasqentry* masq_in_get(ipmasq_state* st, u8 protocol, be32 raddr, u16 rport, be32 maddr, u16 mport,
                         ipmasqmapping** mapping);
ipmasqentry* ipmasq_in_get(dpmod* mod, u8 protocol, be32 raddr, u16 rport, be32 maddr, u16 mport);
ipmasqmapping* mapping_getopenbymasq(dpmod* mod, u8 protocol, be32 maddr, u16 mport);
ipmasqmapping* mapping_getopenbymasq_nolock(ipmasq_state* st, u8 protocol, be32 maddr, u16 mport);
ipmasqmapping* mapping_getopenbysrc_nolock(ipmasq_state* st, u8 protocol, be32 iaddr, u16 iport, be32 maddr,
                                           u32 reqflags);
ipmasqentry* masq_find(ipmasqmapping* m, be32 raddr, u16 rport);
be32 masq_out_get_masqaddr_for_saddr(datapipe* dp, be32 saddr, u32* flags);
be32 masq_out_get_masqaddr_for_packet(dpmod* mod, sk_buff* skb, u32* flags);
void mapping_hash_nolock(ipmasqmapping* m);
void masq_used_nolock(ipmasqentry* e);
void masq_insert_nolock(ipmasqentry* e);
void masq_delete_nolock(ipmasqentry* e);
void masq_leave_destination_nolock(ipmasqentry* e);
// Out of the state's age list of UDP and ICMP entries (at release).
void ipmasq_fresh_unlink_nolock(ipmasqentry* e);
// Releases a mapping left without entries (not in state '0', no PCP MAP
// record, no port set); lock held.
void ipmasq_mapping_release_nolock(ipmasqmapping* m);
void ipmasq_mapping_free_nolock(ipmasqmapping* m);

// Address records.
int addrinfo_link_nolock(ipmasqmapping* m, u8 inbound);
void addrinfo_unlink_nolock(ipmasqmapping* m);

// Ports.
struct ipmasq_portsearch {
  u32 count;
  u32 ascending;
  u32 low;
  u32 high;
};
u32 nextportoffset(const ipmasq_portsearch* r, u32 offset);
int ipmasq_portmng_index(u8 protocol);
const char* ipmasq_portmng_name(int index);
u16 ipmasq_offset2port(const ipmasq_state* st, const struct s46_port_restriction* pr, u32 offset);
int ipmasq_port_in_set(const struct s46_port_restriction* pr, u16 port);
ipmasqmapping* ipmasq_mapping_add(dpmod* mod, u8 protocol, be32 iaddr, u16 iport, be32 maddr, u16 mport, u32 flags,
                                  u16* nports);
// ipmasq_mapping_add in its three steps, for a caller that does more under
// the same lock hold: what is decided and allocated before the lock
// (-1: nothing to do, out of ports reported or no memory), the port search
// and linking under it (the answer, or null), and the reports after it (a
// prepared mapping left unused is freed there).
struct ipmasq_mapping_req {
  ipmasqmapping* m = nullptr;
  const struct s46_port_restriction* pr = nullptr;
  u16* nports = nullptr;
  u32 flags = 0, mflags = 0, need = 0;
  int idx = 0;
  be32 iaddr{}, maddr{};
  u16 iport = 0, mport = 0;
  u8 protocol = 0;
  bool managed = false, preserve = false;
  u32 reported = 0;
  bool report = false, out_of_ports = false;
};
int ipmasq_mapping_prepare(dpmod* mod, u8 protocol, be32 iaddr, u16 iport, be32 maddr, u16 mport, u32 flags,
                           u16* nports, ipmasq_mapping_req* q);
ipmasqmapping* ipmasq_mapping_add_nolock(dpmod* mod, ipmasq_mapping_req* q);
void ipmasq_mapping_add_done(dpmod* mod, ipmasq_mapping_req* q);
void out_of_ports(dpmod* mod, const char* caller, u8 protocol);
void ipmasq_portmng_release_nolock(ipmasqmapping* m);
void ipmasq_portmng_reset(ipmasq_state* st, u32 nports);
int dp_ipmasq_set_portrange(datapipe* dp, u32 count);
void dp_ipmasq_get_portrange(datapipe* dp, u16* start, u16* end);
// Texts of the /proc views "port_ranges", "port_restriction" and the
// "FreePorts" lines of "global".
void ipmasq_show_port_ranges(datapipe* dp, kmod_printfunc print, void* pctx);
void ipmasq_show_port_restriction(datapipe* dp, kmod_printfunc print, void* pctx);
void ipmasq_show_freeports(ipmasq_state* st, kmod_printfunc print, void* pctx);
// The shared out-of-ports throttle, by manager index.
struct ipmasq_outofctl {
  std::atomic<u32> count;
  std::atomic<u32> lastreport;
};
extern ipmasq_outofctl outofctl[IPMASQ_PORTMNG];

// Read by the flows and the rule engine.
// An entry outside every table, for code that builds flows without a NAT
// (lower layers' tests): valid, one reference, freed by its last put.
ipmasqentry* ipmasqentry_alloc();
int ipmasqentry_is_incoming(const ipmasqentry* e);
const ipmasqentry* ipmasqentry_parent(const ipmasqentry* e);
generic_ct* ipmasqentry_ct(const ipmasqentry* e);
ipmasqentry* ipmasq_entry_of_packet(const sk_buff* skb, datapipe** dp);
// The entry of this instance that the packet's flow names, held, found
// without the lock; null when the packet has no such flow or its entry is
// being released. Called inside a section the kernel would not preempt.
ipmasqentry* ipmasq_entry_of_flow(dpmod* mod, const sk_buff* skb);
