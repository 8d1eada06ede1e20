// The fragment boundary modules (ipfraginput, ipfragoutput, ip6_fraginput,
// ip6_fragoutput) share one class: its init creates the fragment record
// cache, its exit destroys it. Reassembly happens where a packet enters a
// chain, cutting to the MTU where it leaves.
#pragma once

#include "datapipe/datapipe.h"
#include "datapipe/ipcheck.h"
#include "platform/sched.h"
#include "platform/spinlock.h"

struct ctimer;

extern dp_modclass ipfrag_modclass;

// Record flag bits.
enum : u8 {
  IPFRAGID_ONLIST = 0x80,
  IPFRAGID_ONHASH = 0x40,
};
// The queue index: bins of payload offsets, made once a datagram has this
// many fragments queued.
#define IPFRAG_QBIN_SHIFT 7
#define IPFRAG_QBIN_BYTES (1u << IPFRAG_QBIN_SHIFT)
#define IPFRAG_QBINS (65536u >> IPFRAG_QBIN_SHIFT)
#define IPFRAG_QINDEX_AT 16

// Seen flags.
enum : u32 {
  IPFRAG_SEEN_FIRST = 0x1,
  IPFRAG_SEEN_LAST = 0x2,
};

// One datagram being collected.
struct ipfragid {
  dpmod* owner;  // null once it is being released
  ipfrag_state* state;
  ipfragid* hash_next;
  ipfragid* list_next;
  ipfragid* list_prev;
  u8 flags;  // IPFRAGID_*
  const dp_dirfuncs* funcs;
  ctimer* timer;
  u8 family;  // 0 IPv4, 1 IPv6
  u8 protocol;
  u16 sport;
  u16 dport;
  atomic_t refcnt;
  u8 saddr[16];
  u8 daddr[16];
  u32 id;
  u16 rewritten_id;
  int action;
  u32 seen;
  s32 want;
  u32 have;
  sk_buff* queue;  // sorted by offset, linked through next
  sk_buff* qtail;  // its last fragment: in-order arrival appends without a walk
  // Where a fragment was linked in last: the next one often follows it
  // (a first and a last piece, then the rest in order).
  sk_buff* qhint;
  // Once the queue is long, the first queued fragment of each range of
  // IPFRAG_QBIN_BYTES of payload, so that no arrival order makes placing
  // a fragment walk the whole queue. Null while the queue is short, or
  // when it could not be allocated (placing then walks).
  sk_buff** qbins;
  atomic_t pkt_count;
  atomic_t byte_count;
  spinlock_t lock;
  // The pending timer holds a reference while this is set; guarded by the
  // state lock. Whoever clears it drops that reference.
  u8 timer_ref;
  // The timer was stopped before its time (the set is done): it shows as
  // stopped, not as absent, while the record lives on.
  u8 timer_stopped;
  // The task holding `lock` (null while free): written under it, read by
  // lookups under the state lock (READ_ONCE).
  task_struct* holder;
};

// A reference on a record for a module that keeps one of its fragments
// beyond the call that handed it over (connmod's hold queue): the record
// is not freed, by expiry, eviction or a flush, before the matching
// release. Hold only a record passed in by a snd_frag/rcv_frag call, while
// that call runs; release without the record's lock or the state lock.
void ipfrag_hold(ipfragid* r);
void ipfrag_release(ipfragid* r);

// The defragmenters (they consume the packet).
void defragment_packet_ipv4(dpmod* mod, sk_buff* skb, const dp_dirfuncs* funcs);
void defragment_packet_ipv6(dpmod* mod, sk_buff* skb, const dp_dirfuncs* funcs);

// Cutting to an MTU (the packet is always consumed).
void ipfrag_fragment_packet(dpmod* mod, sk_buff* skb, u32 mtu, const dp_dirfuncs* funcs);
void fragment_packet_ipv6(dpmod* mod, sk_buff* skb, u32 mtu, void (*packet)(dpmod*, sk_buff*),
                          void (*packet_drop)(dpmod*, sk_buff*, u32));

// Slots of the four modules.
int ipfrag_attach(dpmod* mod);
int ip6_frag_attach(dpmod* mod);
void ipfrag_flush(dpmod* mod);
void ipfrag_defragment_snd_packet(dpmod* mod, sk_buff* skb);
void ipfrag_defragment_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
void ipfrag_defragment_rcv_packet(dpmod* mod, sk_buff* skb);
void ipfrag_defragment_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
void ipfrag_fragment_snd_packet(dpmod* mod, sk_buff* skb);
void ipfrag_fragment_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
void ipfrag_fragment_rcv_packet(dpmod* mod, sk_buff* skb);
void ipfrag_fragment_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
void ip6_frag_defragment_snd_packet(dpmod* mod, sk_buff* skb);
void ip6_frag_defragment_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
void ip6_frag_defragment_rcv_packet(dpmod* mod, sk_buff* skb);
void ip6_frag_defragment_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
void ip6_frag_fragment_snd_packet(dpmod* mod, sk_buff* skb);
void ip6_frag_fragment_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
void ip6_frag_fragment_rcv_packet(dpmod* mod, sk_buff* skb);
void ip6_frag_fragment_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);

void ipfrag_ipaddrs_changed(dpmod* mod);
void ip6_frag_ipaddrs_changed(dpmod* mod);

// Shared by both families (ipfraginput.cpp).
namespace ipfrag_internal {

// Memory pressure check and eviction before a new fragment.
void check_pressure(dpmod* mod, ipfrag_state* st);
// A new record, locked and referenced by the caller and by its timer;
// null (nothing left behind) when the cache is empty.
ipfragid* new_record(dpmod* mod, ipfrag_state* st, const dp_dirfuncs* funcs, unsigned bucket);
// Looks a record up with the state lock held and tries its lock. 1 found
// and locked (referenced, moved to the list tail), 0 not found, -1 busy.
int try_take(ipfrag_state* st, ipfragid* r);
// A lookup met `r` busy (state lock held): whether to try again. Not when
// the caller's own call path holds it, as a set being passed on that comes
// back to its own record: that lock comes free only after the lookup
// returns. Any other holder is another processor in the middle of one
// fragment, which never waits for a record of this lookup's direction, so
// the lookup waits for it however long it takes: giving up there would
// lose a fragment and leave its datagram to expire.
bool busy_worth_retrying(const ipfragid* r);
// Unlocks, drops the caller's reference, releases records that died.
void put_record(ipfragid* r);
// Stops the timer and clears its reference (the set is done); record
// locked, state lock not held.
void stop_timer(ipfragid* r);
// Unlinks a fragment from the record's counts (it left the queue).
void unaccount(ipfragid* r, sk_buff* skb);
void account(ipfragid* r, sk_buff* skb);
// Drops every queued fragment with a reason.
void drop_queue(ipfragid* r, dpmod* mod, u32 reason);
// The set is complete: first and last seen, no hole.
bool complete(const ipfragid* r);
// Where a fragment starting at `off` goes in the queue: between *prev
// (null: at the head) and *next (null: at the tail).
void find_place(ipfragid* r, u32 off, sk_buff** prev, sk_buff** next);
// Frees a queued fragment that a new one covers whole; its successor.
sk_buff* drop_covered(ipfragid* r, sk_buff* prev, sk_buff* skb);
// A queued fragment's offset is about to change (its front is cut):
// before, it leaves the index; after, it is placed there again.
void index_leave(ipfragid* r, sk_buff* skb);
void index_enter(ipfragid* r, sk_buff* skb);
// Links a fragment of payload [off, end) in between prev and next.
void link_in(ipfragid* r, sk_buff* prev, sk_buff* skb, sk_buff* next, u32 off, u32 end);
// Takes the first queued fragment off the queue and its counts.
sk_buff* take_first(ipfragid* r);
// The action on a fragment once its record holds it.
void act(ipfragid* r, dpmod* mod, sk_buff* skb, bool first, int (*queue)(ipfragid*, dpmod*, sk_buff*),
         void (*pass)(ipfragid*, dpmod*), void (*reasm)(ipfragid*, dpmod*));
// What identifies a datagram's record: family (0 IPv4, 1 IPv6), protocol,
// identification, and the addresses of `alen` bytes each.
struct fragkey {
  u8 family;
  u8 protocol;
  u8 alen;
  u32 id;
  const void* saddr;
  const void* daddr;
};
// The record of a fragment in bucket `bucket`, found or created, locked and
// referenced; null when the fragment was dropped. `fn` names the caller in
// the busy-record messages; *created (when given) tells a new record.
ipfragid* get_or_add(dpmod* mod, sk_buff* skb, const dp_dirfuncs* T, const char* fn, unsigned bucket,
                     const fragkey& k, bool* created = nullptr);
// The busy-record messages.
void log_retry(dpmod* mod, const char* fn, ipfragid* r, unsigned retries, bool got);
// Releases the records on the free list.
void free_prepared(ipfrag_state* st);
// Buckets.
unsigned hash_v4(be32 s, be32 d, u16 id, u8 proto);
unsigned hash_v6(const u8* s, const u8* d, u32 id, u8 proto);

}  // namespace ipfrag_internal

// Softwire state (IPv6 transition): 1 while the pipe's active softwire is
// MAP-T; 1 and the softwire IPv6 address (the own tunnel source of MAP-E
// and lw4o6) copied whole into out, or 0 when none is set.
int dpmod_map_t_active(dpmod* mod);
int dp_softwire_ipv6_addr(datapipe* dp, u8* out);
