// RIP version 2 on the WAN side of a pipe: the announced routes, the routes
// learned from the access network's routers, and the packets both share.
#pragma once

#include "datapipe/datapipe.h"
#include "ipv4/ipv4_ops.h"

struct ctimer;
struct ripv2_ctx;

#define RIPV2_PORT 520
#define RIPV2_GROUP 0xE0000009u  // 224.0.0.9
#define RIPV2_ENTRY_LEN 20u
#define RIPV2_HDR_LEN 4u
#define RIPV2_INFINITY 16u
#define RIPV2_GC_SECS 120u
#define RIPV2_AGE_SECS 300u

enum : u32 { RIPV2_AUTH_NONE = 0, RIPV2_AUTH_PASSWD = 1, RIPV2_AUTH_MD5 = 2 };
enum : u32 { RIPV2_SND_CHANGED = 0x1 };

struct ripv2sndroute {
  ripv2sndroute* next;
  u32 flags;
  ctimer* gctimer;
  u8 prefixlen;
  u8 entry[RIPV2_ENTRY_LEN];
  ripv2_ctx* ctx;
};

struct ripv2rcvroute {
  ripv2rcvroute* next;
  ctimer* timer;
  u8 prefixlen;
  u8 entry[RIPV2_ENTRY_LEN];
  be32 gateway;  // in the pipe: the next hop, or the sender when that is unusable
  ripv2_ctx* ctx;
};

// `mod->lock` guards both route lists, the flags, the count, the pending
// commits and the last accepted sequence. The route, collection and commit
// timers are locked timers on it, so an expiry never runs beside a flush or
// a detach that frees its route.
struct ripv2_ctx {
  dpmod* mod;
  u32 receiver_enabled;
  u32 commit_pending;
  ctimer* commit_timer;
  ripv2rcvroute* rcvroutes;
  u32 rcv_sequence;
  u32 auth;
  u8 keyid;
  u32 snd_sequence;
  u8 key[16];
  u32 snd_routes_count;
  ripv2sndroute* sndroutes;
  u32 update_interval;
  u32 startup_delay;
  ctimer* periodic_timer;
  ctimer* triggered_timer;
  ctimer* startup_timer;
  u32 attach_time;
  u32 stopping;  // detach under way: no timer is armed again
};

// Route entries a packet holds in the mode.
u32 ripv2_max_entries(u32 auth);

void ripv2_procfs_show_config(void* arg, cprocfs_print_fn print, void* pctx);
void ripv2_procfs_show_rcvroutes(void* arg, cprocfs_print_fn print, void* pctx);
// The sender's whole table, or its changed routes, to `dst`:`dport`.
void ripv2_send_routes(ripv2_ctx* ctx, be32 dst, u16 dport, bool triggered);
// Public operations beyond those ipv4_ops.h declares.
int dp_ripv2_sender_remove_all_routes(datapipe* dp);
