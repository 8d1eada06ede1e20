// IPv6 neighbour discovery of Ethernet pipes: the module's context, its
// neighbour cache, router and prefix lists and the operations the three
// parts (module frame, neighbour cache, router discovery) share.
//
// Locking. One bottom-half spin lock guards every table of an instance: the
// module instance's lock (`dpmod::lock`), also the owner lock of the locked
// timers (neighbour state, router and prefix lifetimes, destination GC).
// Lock order: instance lock, then the timer wheel's lock; nothing else is
// taken under the instance lock. Chains, lists, links, states, MACs and
// timers change only under it. The solicitation, DAD and reachable-time
// timers are unlocked timers and never take it: flush stops them before it
// takes the lock, so a stop never waits for a callback that waits for us.
//
// Lock-free sending. The send path to a known destination whose next hop
// has its MAC takes no lock: it walks the destination chain under RCU
// (chains are linked with release stores), reads the destination's
// `neighbour` once and that neighbour's `fast` word, which every change of
// its state or MAC rewrites under the lock. Destinations and neighbours
// whose count reaches 0 go to the context's graves and are freed a grace
// period later. A lock-free use sets the destination's `touched` mark; the
// collector and the bound move a marked entry to the most recently used
// end before they take the oldest. Each processor keeps a copy of the last
// destination it so reached, good while the context's generation has not
// moved since: every change of a `fast` word, of a destination's
// neighbour and every unhashing moves it (under the lock).
//
// References. Neighbours, routers and destinations are reference counted
// (atomic): the table or list holds one, an armed timer one, every router
// or destination that points to a neighbour one, and every find or add
// returns the entry with one more that the caller puts back. A pointer
// kept across an unlock is such a reference. An entry is freed when its
// count reaches 0, under the lock. Prefix entries have no count: they are
// only used under the lock.
//
// Nothing is sent or handed to the pipe while the lock is held: packets
// are built under it and sent after unlocking (a locked timer that sends
// returns 1: it released the lock itself). The /proc views are gathered
// under the lock into memory of their own and printed after it.
#pragma once

#include <atomic>

#include "datapipe/datapipe.h"
#include "datapipe/dpgrave.h"
#include "platform/skbuff.h"
#include "platform/smp.h"
#include "platform/spinlock.h"
#include "support/cratelimit.h"
#include "support/ctimer.h"

#define IP6_NDISC_NEIGH_HASHSIZE 64
#define IP6_NDISC_DEST_HASHSIZE 128
// Garbage-collection constants of the destination cache.
#define IP6_NDISC_GOOD_DESTINATIONS 597
#define IP6_NDISC_BAD_DESTINATIONS 682
#define IP6_NDISC_MAXDEL_DESTINATIONS 85
// What on-link hosts and routers can make the module keep is bounded: the
// whole neighbour cache, the part of it learned from received solicitations
// and redirects, the routers and the on-link prefixes.
#define IP6_NDISC_MAX_NEIGHBOURS 1024
#define IP6_NDISC_MAX_LEARNED 768
#define IP6_NDISC_MAX_ROUTERS 16
#define IP6_NDISC_MAX_PREFIXES 64
// Beyond this a new destination first takes off the least recently used
// unheld one, so the cache is bounded between collections too.
#define IP6_NDISC_MAX_DESTINATIONS 2048
// Option table slots: types 0 to 38.
#define IP6_NDISC_OPT_SLOTS 39

// Neighbour states.
enum : u32 {
  NUD_FREE = 0,
  NUD_INCOMPLETE = 1,
  NUD_REACHABLE = 2,
  NUD_STALE = 3,
  NUD_DELAY = 4,
  NUD_PROBE = 5,
  NUD_DELETED = 6,
};

// Advertisement items (bits of items seen and needed).
enum : u32 {
  IP6_NDISC_ITEM_ROUTER = 1,
  IP6_NDISC_ITEM_ADDR = 2,
  IP6_NDISC_ITEM_MTU = 4,
  IP6_NDISC_ITEM_DNS = 8,
};

// Who makes a neighbour entry: learned entries (received solicitations and
// redirects) count against their own bound.
enum : u32 {
  NEIGH_ADD_OWN = 0,
  NEIGH_ADD_LEARNED = 1,
};

struct ip6_router;
struct ip6_ndisc_ctx;

struct ip6_neighbour {
  ip6_neighbour* next;
  dpmod* instance;
  u32 state;
  u8 addr[16];
  u8 mac[6];
  std::atomic<u32> refcnt;
  ip6_router* router;
  sk_buff_head waiting;
  u16 nsent;
  u16 nlimit;
  ctimer* timer;
  spinlock_t* lock;
  u32 learned;  // counts against IP6_NDISC_MAX_LEARNED while hashed
  u32 hashed;
  // The lock-free view: kNeighbourFastValid and the MAC (low 48 bits,
  // first byte highest) while the MAC may be used without the lock
  // (reachable, delay, probe), else 0.
  std::atomic<u64> fast;
  ip6_neighbour* grave_next;
};

struct ip6_router {
  ip6_router* next;
  dpmod* instance;
  u8 addr[16];
  ip6_neighbour* neighbour;
  s16 pref;
  std::atomic<u32> refcnt;
  ctimer* timer;
  spinlock_t* lock;
  u32 listed;
};

struct ip6_prefix {
  ip6_prefix* next;
  u8 prefix[16];
  u32 prefixlen;
  u32 onlink;
  ctimer* timer;
  spinlock_t* lock;
};

// Destination cache entry, made by the send path.
struct ip6_destination {
  ip6_destination* next;
  ip6_destination* lru_prev;
  ip6_destination* lru_next;
  dpmod* instance;
  u8 addr[16];
  ip6_neighbour* neighbour;  // stored with release under the lock
  std::atomic<u32> refcnt;
  u32 on_lru;
  std::atomic<u32> touched;  // used by the lock-free path since placed
  ip6_destination* grave_next;
};

constexpr u64 kNeighbourFastValid = u64(1) << 63;
// Frees a record of a grave (a grace period after its count reached 0).
void neighbour_free_rcu(ip6_neighbour* n);

void destination_free_rcu(ip6_destination* d);

// A processor's last destination reached without the lock: its address,
// the `fast` word then read and the entry (to mark it used), good only
// while the context's `gen` equals `gen`. Only the processor's holder, in
// an RCU read section, reads or writes it; one cache line each.
struct ip6_ndisc_hit {
  u64 gen;
  u64 fast;
  u8 addr[16];
  ip6_destination* dest;
  u8 pad[64 - 40];
};
// Never a generation of the context: the mark of a copy not taken.
constexpr u64 IP6_NDISC_NO_GEN = ~u64(0);

struct ip6_ndisc_ctx {
  dpmod* instance;
  u32 BaseReachableTime;
  u32 DadInitRetransTimer;
  u32 RetransTimer;
  u32 ReachableTime;
  ctimer* reachable_timer;
  u32 stale_time;
  u32 DelayTime;
  u32 DupAddrDetectTransmits;
  ip6_destination* dest_hash[IP6_NDISC_DEST_HASHSIZE];
  ip6_destination* lru_head;
  ip6_destination* lru_tail;
  std::atomic<u32> dest_count;
  ctimer* gc_timer;
  spinlock_t* lock;
  ip6_neighbour* neigh_hash[IP6_NDISC_NEIGH_HASHSIZE];
  ip6_router* routers;
  ip6_prefix* prefixes;
  ctimer* rs_timer;
  u32 rs_sent;       // relaxed atomic: the timer, start and flush write it
  u32 items_seen;    // relaxed atomic
  u32 items_needed;  // relaxed atomic
  ctimer* dad_timer;
  u32 dad_sent;
  // Under the lock: entries of the cache, routers and prefixes listed.
  u32 neigh_count;
  u32 neigh_learned;
  u32 router_count;  // also read by the solicitation timer: stored atomically
  u32 prefix_count;
  // Under the lock: messages a remote host can trigger per packet, and
  // the table-full messages (once per second).
  struct cratelimit msgrate;
  struct cratelimit fullrate;
  // Moved under the lock by every change the lock-free path depends on.
  std::atomic<u64> gen;
  // By the held processor's number plus one (slot 0: none held).
  ip6_ndisc_hit hit[NR_CPUS + 1];
  dp_grave<ip6_neighbour, &ip6_neighbour::grave_next, neighbour_free_rcu> neigh_grave;
  dp_grave<ip6_destination, &ip6_destination::grave_next, destination_free_rcu> dest_grave;
};

// Under the lock: every processor's copy of a lock-free hit is void.
inline void ip6_ndisc_move_gen(ip6_ndisc_ctx* c) {
  c->gen.store(c->gen.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// The pipe's context, or null (inert instance, or none).
ip6_ndisc_ctx* ip6_ndisc_ctx_of(datapipe* dp);
const char* ip6_ndisc_state2str(u32 state);
extern dp_modclass ip6_ndisc_modclass;

// --- frame (ip6_ndisc.cpp) ---------------------------------------------------

// Cleared table of the last option of each used type; 0, or -1 on a zero
// length or an option past the area.
int parse_options(const u8* table[IP6_NDISC_OPT_SLOTS], const u8* start, u32 length);
void ip6_ndisc_recalc_reachable_time(ip6_ndisc_ctx* c);
int setup_recalc_reachable_time_timer(ip6_ndisc_ctx* c);
void ip6_ndisc_flush_ndisc(dpmod* mod);
// Whether the message may be printed now (takes the lock unless held).
bool ip6_ndisc_msg_allowed(ip6_ndisc_ctx* c, bool locked);
bool ip6_ndisc_full_msg_allowed(ip6_ndisc_ctx* c, bool locked);
// A packet of the link header plus `len` bytes whose IPv6 header (behind the
// link header) starts on a 4-byte boundary; its Ethernet header is filled
// with `dst`, the pipe's MAC and 0x86DD. Null when memory ran out.
sk_buff* ip6_ndisc_alloc_packet(dpmod* mod, u32 len, const u8* dst);
// Fills an IPv6 header, the ICMPv6 checksum and the packet's header marks.
void ip6_ndisc_finish_icmpv6(dpmod* mod, sk_buff* skb, u32 icmplen, const u8* src, const u8* dst);

// --- neighbour cache (ip6_neighbour.cpp) -------------------------------------

u32 neighbour_hash(const u8* addr);
ip6_neighbour* neighbour_find(ip6_ndisc_ctx* c, const u8* addr);
ip6_neighbour* neighbour_find_nolock(ip6_ndisc_ctx* c, const u8* addr);
// The entry of the address, made (incomplete) when there is none, in one
// lock section; `created` says which. Null when the cache is full or its
// allocation failed.
ip6_neighbour* neighbour_add(ip6_ndisc_ctx* c, const u8* addr, u32 kind, bool* created);
ip6_neighbour* neighbour_add_nolock(ip6_ndisc_ctx* c, const u8* addr, u32 kind, bool* created);
void neighbour_put(ip6_neighbour* n);
void _neighbour_put_nolock(ip6_neighbour* n);
void _neighbour_hold(ip6_neighbour* n);
void neighbour_set_state(ip6_neighbour* n, u32 state);
void neigbour_set_timer_for_state(ip6_neighbour* n);
int neighbour_timer_locked(void* arg1, void* arg2, void* arg3);
void neighbour_delete_nolock(ip6_neighbour* n);
void neighbour_unref(ip6_ndisc_ctx* c, ip6_neighbour* n);
void neighbour_get_waiting_packets(ip6_neighbour* n, sk_buff_head* q);
void neighbour_free_waiting_packets(dpmod* mod, sk_buff_head* q);
// Queues a packet on the entry (under the lock), counted by its flow.
void neighbour_queue_packet(ip6_neighbour* n, sk_buff* skb);
// Under the lock: the solicitation for the entry, counted, or null (link-
// local address not usable, no memory). Sent by the caller after unlocking.
sk_buff* neighbour_build_ns_nolock(ip6_neighbour* n);
void neighbour_send_ns(ip6_neighbour* n);
void neighbour_send_ip_packet(ip6_neighbour* n, sk_buff* skb);
// Flush step: every entry off the cache, its queue freed silently.
void neighbour_flush_nolock(ip6_ndisc_ctx* c);
void destination_put_nolock(ip6_destination* d);

// --- router discovery (ip6_ndisc_router.cpp) ---------------------------------

void ip6_neigh_send_rs(dpmod* mod, u32* counter);
int ip6_neigh_setup_rstimer(ip6_ndisc_ctx* c, u32 msecs);
void ip6_neigh_rs_timeout(void* arg1, void* arg2, void* arg3);
void ndisc_recv_ra(dpmod* mod, sk_buff* skb);
ip6_router* router_find(ip6_ndisc_ctx* c, const u8* addr);
ip6_router* router_find_nolock(ip6_ndisc_ctx* c, const u8* addr);
ip6_router* router_add(ip6_ndisc_ctx* c, const u8* addr, ip6_neighbour* n, s16 pref);
void router_set_neighbour(ip6_router* r, ip6_neighbour* n);
ip6_neighbour* router_get_neighbour(ip6_router* r);
void router_set_timer(ip6_ndisc_ctx* c, ip6_router* r, u32 secs);
int router_timer_locked(void* arg1, void* arg2, void* arg3);
void router_delete(ip6_ndisc_ctx* c, ip6_router* r);
void router_delete_nolock(ip6_ndisc_ctx* c, ip6_router* r);
void router_unref_nolock(ip6_ndisc_ctx* c, ip6_router* r);
void router_unset_timer_nolock(ip6_router* r);
void router_hold(ip6_router* r);
void router_put(ip6_router* r);
void router_put_nolock(ip6_router* r);
ip6_router* router_select_default_router(ip6_ndisc_ctx* c);
int prefix_timeout_locked(void* arg1, void* arg2, void* arg3);
// Flush steps: the prefix list; the routers.
void prefix_flush_nolock(ip6_ndisc_ctx* c);
void router_flush_nolock(ip6_ndisc_ctx* c);

// --- destination cache and send slot (ip6_destination.cpp) -------------------

u32 destination_hash(const u8* addr);
void destination_hold(ip6_destination* d);
void destination_put(ip6_destination* d);
// With a reference, moved to the most recently used end; or null.
ip6_destination* destination_find(ip6_ndisc_ctx* c, const u8* addr);
ip6_destination* destination_find_nolock(ip6_ndisc_ctx* c, const u8* addr);
// Under the lock.
void destination_set_neighbour(ip6_destination* d, ip6_neighbour* n);
ip6_neighbour* destination_get_neighbour(ip6_destination* d);
void dest_lru_insert(ip6_ndisc_ctx* c, ip6_destination* d);
void dest_lru_delete(ip6_ndisc_ctx* c, ip6_destination* d);
int ndisc_gc_locked(void* arg1, void* arg2, void* arg3);
void ip6_ndisc_snd_packet(dpmod* mod, sk_buff* skb);

// --- solicitations, advertisements, redirects, DAD (ip6_ndisc_nsna.cpp) ----

// Each consumes the packet (checksum and length already checked).
void ndisc_recv_ns(dpmod* mod, sk_buff* skb);
void ndisc_recv_na(dpmod* mod, sk_buff* skb);
void ndisc_recv_redirect(dpmod* mod, sk_buff* skb);
// To the neighbour (S set), or to all nodes (null, S clear).
void neighbour_send_na(dpmod* mod, ip6_neighbour* n, const u8* target, int override);
void ip6_ndisc_lldad_start(dpmod* mod);
void ip6_ndisc_lldad_stop(dpmod* mod);
int ip6_neigh_send_dad(dpmod* mod, u32* counter, const u8* addr);
int ip6_neigh_setup_dadtimer(ip6_ndisc_ctx* c, u32 msecs);
void ip6_neigh_dad_timeout(void* arg1, void* arg2, void* arg3);
// `opt` is the link-layer option that came with the claim, or null.
void ndisc_linklocal_is_duplicate(dpmod* mod, const u8* opt);
