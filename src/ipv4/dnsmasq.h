// DNS masquerading: the per-pipe state shared by the server selection (which
// works whether or not the module sits in the pipe) and the module's packet
// paths.
#pragma once

#include "datapipe/datapipe.h"
#include "ipv4/ipv4_ops.h"
#include "platform/spinlock.h"

struct ctimer;
struct dnsmasq_state;

#define DNSMASQ_HASHSIZE 256
#define DNSMASQ_EXPIRE_SECS 60
#define DNSMASQ_COPYLEN 28
// Entries per pipe: the LAN decides how many queries are in flight.
#define DNSMASQ_MAX_ENTRIES 1024u

enum : u32 {
  DNSMASQ_F_HASHED = 0x01,   // "H"
  DNSMASQ_F_ANSWERED = 0x20, // "<"
  DNSMASQ_F_FORWARDED = 0x40, // ">"
};
enum : u32 { DNSMASQ_MODE_ALL = 0x1 };

struct dnsmasqentry {
  dpmod* mod;
  dnsmasq_state* state;
  dnsmasqentry* next_client;
  dnsmasqentry* next_header;
  ctimer* timer;
  u32 expire;  // seconds last set, 0 when stopped
  be32 client;
  u16 port;
  u16 id;
  be32 queried;
  be32 server;
  u32 flags;
  u8 hdr[DNSMASQ_COPYLEN];
  // Creation order, oldest first, while hashed: the one given up at the cap.
  dnsmasqentry* older;
  dnsmasqentry* newer;
};

struct dnsmasq_stackent {
  dnsmasq_stackent* next;
  void* id;
  be32 dns[2];
};

typedef void (*dnsmasq_notify_fn)(void* arg, be32 dns1, be32 dns2);

// Pairs are read and written under `lock`, as are the tables: a reader never
// sees half a pair, and the expiry timers (locked timers on `lock`) cannot
// run against a flush.
struct dnsmasq_state {
  dpmod* mod;
  u32 transparent;
  dnsmasqentry* client_hash[DNSMASQ_HASHSIZE];
  dnsmasqentry* header_hash[DNSMASQ_HASHSIZE];
  u32 count;
  u32 flags;
  be32 from[2];
  be32 to[2];
  dnsmasq_notify_fn notify;
  void* notify_arg;
  be32 overwrite[2];
  be32 normal[2];
  dnsmasq_stackent* stack;
  u64 requests;
  dnsmasqentry* oldest;
  dnsmasqentry* newest;
  u32 replaced;  // entries given up for new ones at the cap
  spinlock_t lock;
};

// The pipe's state, made on first use (null when memory is short).
dnsmasq_state* dnsmasq_state_get(datapipe* dp);
// Server selection; called with st->lock held. Fills the notify call to make
// once the lock is released.
struct dnsmasq_notify_call {
  dnsmasq_notify_fn fn;
  void* arg;
  be32 d1, d2;
};
void dnsmasq_select_locked(dnsmasq_state* st, dnsmasq_notify_call* call);
void dnsmasq_notify(const dnsmasq_notify_call& call);

// Public operations beyond those datapipe.h declares.
void dp_get_dnsmasq_dnsservers(datapipe* dp, be32* dns1, be32* dns2);
void dp_set_dnsmasq_overwrite_dnsservers(datapipe* dp, be32 dns1, be32 dns2);
int dp_push_dnsservers(datapipe* dp, void* id, be32 dns1, be32 dns2);
int dp_pop_dnsservers(datapipe* dp, void* id);
void dp_set_dnsmasq_dnsservers_notifyfunc(datapipe* dp, dnsmasq_notify_fn fn, void* arg);
void dp_set_dnsmasq_transparent(datapipe* dp);
u32 dp_dnsmasq_active_entries(datapipe* dp);
void dp_dnsmasq_print(datapipe* dp);
