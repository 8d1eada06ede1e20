// ARP next-hop resolution of Ethernet WAN pipes: the module's cache and its
// two packet paths.
#pragma once

#include <atomic>

#include "datapipe/datapipe.h"
#include "datapipe/dpgrave.h"
#include "platform/procfs.h"
#include "platform/rcu.h"
#include "platform/skbuff.h"
#include "platform/smp.h"

#define ETHERARP_HASHSIZE 23
#define ETHERARP_QUEUE_MAX 10
// An on-link host must not be able to grow the table without bound: entries
// learned from requests and the whole table are capped.
#define ETHERARP_MAX_LEARNED 256
#define ETHERARP_MAX_ENTRIES 4096

enum : u32 {
  ETHERARP_FREE = 0,
  ETHERARP_INCOMPLETE = 1,
  ETHERARP_REACHABLE = 2,
  ETHERARP_STALE = 3,
  ETHERARP_DELAY = 4,
  ETHERARP_PROBE = 5,
};

enum : u32 {
  ETHERARP_F_ROUTER = 0x1,
  ETHERARP_F_GATEWAY = 0x2,
  // Internal: the entry was learned from a request (counts against the cap).
  ETHERARP_F_LEARNED = 0x80000000u,
};

struct etherarp_ctx;

struct etherarpentry {
  etherarpentry* next;
  u32 state;
  u32 addr;  // host order
  u8 mac[6];
  dpmod* mod;
  sk_buff_head waiting;
  ctimer* timer;
  spinlock_t* lock;
  u32 probes;
  u32 flags;
  // What the send path needs of a reachable next hop, read without the
  // lock: bit 63 while the entry is reachable with its timer running, its
  // router and gateway flags in bits 48-49, the MAC in bits 0-47; else 0.
  // Written under the lock whenever state, timer, flags or MAC change.
  std::atomic<u64> fast;
  // A deleted entry keeps `next` for readers still walking through it and
  // waits on the instance's grave list for a grace period.
  etherarpentry* grave_next;
};

// Frees a deleted entry once no lock-free reader can hold it.
void etherarp_entry_free(etherarpentry* e);

// A processor's last next hop reached without the lock: its address, a
// copy of its entry's `fast` word and its MAC in wire order, good only
// while the instance's `gen` has not moved since the copy (every change of
// a `fast` word moves it). A copy is taken only of a usable word. Only the
// processor's holder reads or writes it; one cache line each.
struct etherarp_hit {
  u64 gen;
  u64 fast;
  be32 addr;
  u8 pad0[4];
  u8 mac[8];  // the last two bytes only fill a store
  u8 pad[64 - 32];
};
// Never a generation of the table: the mark of a copy not taken.
constexpr u64 ETHERARP_NO_GEN = ~u64(0);

struct etherarp_ctx {
  dpmod* mod;
  u32 reachable_time;
  u32 retrans_time;
  u32 delay_time;
  u32 stale_time;
  u32 max_probes;
  sk_buff_head sendq;
  etherarpentry* hash[ETHERARP_HASHSIZE];
  // Where a packet from the host holds its IPv4 destination address, the
  // last field of the header (the pipe's encapsulation is fixed).
  u32 dst_off;
  u32 reply_for_any_net;
  u32 count;
  u32 learned;
  // Moved (under the lock) after each change of an entry's `fast` word.
  std::atomic<u64> gen;
  // By the held processor's number plus one: slot 0 stands for no
  // processor held and is never taken, so the send path indexes without a
  // test.
  etherarp_hit hit[NR_CPUS + 1];
  // Deleted entries, freed a grace period after they left the chains.
  dp_grave<etherarpentry, &etherarpentry::grave_next, etherarp_entry_free> grave;
};

const char* etherarpentrystate2str(u32 state);

// Cache operations; the instance lock is held.
etherarpentry* etherarpentry_find(etherarp_ctx* ctx, u32 addr);
// The same without the lock, inside an RCU read section.
etherarpentry* etherarpentry_find_rcu(etherarp_ctx* ctx, u32 addr);
etherarpentry* etherarpentry_alloc(etherarp_ctx* ctx, u32 addr, u32 flags);
void etherarpentry_delete(etherarpentry* e);

// The module's context on a pipe, or null without the module.
etherarp_ctx* etherarp_ctx_of(datapipe* dp);

void dp_walk_arptable(datapipe* dp, void (*func)(be32 addr, const u8* mac, u32 state));

// The /proc file "neighbour" of an instance (`arg`).
void etherarp_procfs_show_neighbour(void* arg, cprocfs_print_fn print, void* pctx);
