// The PCP44 server: LAN clients' MAP and PEER requests (netlink records)
// become inbound port forwards or kept-alive outbound flows of the pipe's
// NAT, with lifetimes of at most 120 s, counters and open-port notices.
//
// Locks: the PCP lock of the NAT state guards the objects, their links and
// timers; the NAT instance lock is taken inside it, never the reverse.
#pragma once

#include <atomic>

#include "platform/procfs.h"
#include "platform/types.h"

struct datapipe;
struct dpmod;
struct ipmasq_state;
struct ipmasqentry;
struct ipmasqmapping;
struct openport_notice;
struct pcp_item_cfg;
struct ctimer;
struct pcpcctx;
struct pcpitem;
struct spinlock_t;

// A remote peer a MAP object admits: address under mask, port 0 = any.
struct pcp44_filter {
  be32 addr;
  be32 mask;
  u16 port;
};
#define PCP44_FILTERS 4
#define PCP44_HASH_SIZE 64
#define PCP44_MAX_LIFETIME 120
#define PCP44_COUNTERS 42

enum pcp44_kind : u32 { PCP44_KIND_PREFIX = 0, PCP44_KIND_ALLPORTS = 1, PCP44_KIND_PORT = 2 };

enum : u8 {
  PCP44_CF_MAP = 0x01,
  PCP44_CF_PREFER_FAILURE = 0x02,
  PCP44_CF_ONLY_LOCAL = 0x04,
  PCP44_CF_IGNORE_PROXY_ERRORS = 0x08,
  PCP44_CF_PARITY = 0x10,
  PCP44_CF_LINKED = 0x20,
  PCP44_CF_REPORTED = 0x40,
  PCP44_CF_PARITY_GRANTED = 0x80,
};
enum : u8 {
  PCP44_SF_PROXY_ERROR_IGNORED = 0x01,  // an upstream error handled locally
  PCP44_SF_EXPOSED = 0x02,
  PCP44_SF_TOLD = 0x04,  // ended, its client told: the item's end says nothing more
};
// What the object knows of its upstream item, kept under the PCP lock by
// the item's callbacks (the item itself changes under the context lock).
enum : u8 {
  PCP44_US_ITEM = 0x01,     // an item exists or its creation is queued
  PCP44_US_ACTIVE = 0x02,   // the upstream granted it
  PCP44_US_PENDING = 0x04,  // a request of the item awaits its answer
};

// Fields in the order the object is documented in; what the server keeps
// beyond that follows the upstream item.
struct pcp44 {
  dpmod* mod;
  ipmasq_state* st;
  pcp44* link;       // object hash bucket or prefix list
  pcp44* kick_link;  // kick-out or kick-in list
  ipmasqmapping* mapping;
  ipmasqentry* entry;  // PEER
  u32 portid;
  u32 uniqid;
  be32 client_addr;
  u8 protocol;
  u8 flags;      // PCP44_CF_*
  u8 stflags;    // PCP44_SF_*
  u8 item_type;
  u8 prefixlen;  // as carried: 96 + IPv4 length, 0 none
  be32 netmask;
  u32 refcnt;  // under the PCP lock
  u32 kind;
  u8 nonce[12];
  char* description;
  u32 desc_len;
  be32 internal_addr;
  be32 sugg_addr;
  be32 remote_addr;
  be32 ext_addr;
  u16 internal_port, sugg_port, remote_port, ext_port;
  u32 filter_version;
  u32 nfilters;  // 0: every remote peer
  pcp44_filter filter[PCP44_FILTERS];
  u16 ports_asked;
  u16 ports_granted, first_granted;  // port set: count and first external port
  u32 req_lifetime;
  u32 lifetime;
  u32 end_second;  // ctimer_elapsedsecs() second at which the object ends
  ctimer* timer;
  spinlock_t* lock;  // the PCP lock of the NAT state
  pcpitem* item;     // upstream item, null without

  u8 ext_prefixlen;   // IPv4 prefix length of a prefix object (1..31), else 0
  u8 ustate;          // PCP44_US_*
  u16 ifnr;           // the pipe's interface number, for later answers
  pcpcctx* item_ctx;  // the context the item was made in
  u32 upstream_ok;    // second of the item's last success
  be32 up_addr;       // the upstream's external endpoint
  u16 up_port;
};

// Seconds left of the object's lifetime, 0 when it has ended.
u32 pcp44_lifetime_left(const pcp44* rec);
// The description of a MAP object, or null.
const char* pcp44_description(const pcp44* rec);

// 1 when the open mapping of the internal endpoint belongs to a PCP44
// object, or no mapping exists and a prefix or all-port object of the
// protocol (or of protocol 0) covers the address.
int pcp44_forward_for_internal_exists(datapipe* dp, u8 protocol, be32 iaddr, u16 iport);
// Tests of the NAT's entry choice answer for the server when set.
extern int (*pcp44_forward_hook)(datapipe* dp, u8 protocol, be32 iaddr, u16 iport);

// A client-library call deferred past the PCP lock. The context stays
// until its own destroy call, queued behind every earlier call, has run.
// The item calls hold a reference to their object.
enum pcp44_call_op : u8 {
  PCP44_CALL_UPDATE_CLIENT_ADDR,
  PCP44_CALL_DESTROY_CTX,
  PCP44_CALL_ITEM_NEW,         // create and activate the object's item
  PCP44_CALL_ITEM_DELETE,      // arg 1: answer the client when no item is left
  PCP44_CALL_ITEM_RENEW,       // arg: the lifetime
  PCP44_CALL_ITEM_RETRANSMIT,  // the pending request again, unchanged
  PCP44_CALL_ITEM_NETERR,
  PCP44_CALL_ITEM_SET_INTERNAL,  // the object's external endpoint after an address change
};
struct pcp44_call {
  pcp44_call* next;
  pcp44_call_op op;
  pcpcctx* ctx;
  pcp44* obj;
  u32 arg;
};
// Queued under the PCP lock; a call that finds no memory is logged and
// lost, except a destroy, which brings its own record (`rec`).
void pcp44_queue_call_nolock(ipmasq_state* st, pcp44_call_op op, pcpcctx* ctx, pcp44_call* rec = nullptr);
// Runs the queued calls in order with neither the PCP nor the instance
// lock held; one processor at a time, the others leave theirs to it.
void pcp44_run_calls(ipmasq_state* st);
// The queue's tasklet (calls queued from the library's callbacks, which run
// under the context lock, wait for it).
void pcp44_calls_tasklet(unsigned long st);
// The NAT's address-change notifier: objects follow the new addresses, the
// client context learns its new client address.
void pcp44_addresses_changed(ipmasq_state* st);

// The pipe is ready to send (its IPv4 chain up or resumed): the client
// context learns the pipe's address again and every granted upstream item
// is renewed at once; then an IPv4 ANNOUNCE goes to the LAN's listeners.
void pcp44_ready_to_send(ipmasq_state* st);

// The NAT instance's calls.
void pcp44_flush(ipmasq_state* st);
void pcp44_ipaddrs_changed(ipmasq_state* st, u32 now);
// Detach, under the PCP lock: every object ended and released, no client
// told (the netlink family may be gone).
void pcp44_release_all(ipmasq_state* st);
// 0, or -1 without the NAT module or when no new context can be had (the
// old one stays, its objects already ended).
int dp_pcp44_set_pcpserver(datapipe* dp, be32 server);

// A prefix or all-port object that covers `daddr` and admits the source,
// held, or null; released by pcp44_put.
pcp44* pcp44_find_forward(ipmasq_state* st, u8 protocol, be32 daddr, be32 saddr, u16 sport);
// 1 when the MAP object's filters admit the remote endpoint (every one
// without filters). The NAT instance lock held: the filters change under it.
bool pcp44_admits_nolock(const pcp44* rec, be32 saddr, u16 sport);
void pcp44_hold(pcp44* rec);
void pcp44_put(pcp44* rec);
// (Re)arms (secs > 0) or stops the expiry timer.
void pcp44_set_lifetime(pcp44* rec, u32 secs);

// 1: answered in the record at once; 0: the record is consumed (freed),
// the answer comes later as a new record.
int dp_pcp44_request(datapipe* dp, pcp_item_cfg* req);
// Tests take the later answers here (and own them) when set.
extern void (*pcp44_answer_hook)(pcp_item_cfg* rec);

// The upstream item's callbacks (the object is the item's user data).
void pcp44item_complete(pcpitem* item, u32 result, int changed);
void pcp44item_deleted(pcpitem* item, u32 result);

// Counter names, "???" beyond the table.
const char* pcpcnt_name(u32 nr);
u32 pcp44_counter(const ipmasq_state* st, bool map, u32 nr);

// The server's /proc views (argument: the NAT module instance).
void pcp44_show_mapcnt(void* arg, cprocfs_print_fn print, void* pctx);
void pcp44_show_peercnt(void* arg, cprocfs_print_fn print, void* pctx);
void pcp44_show_pcpinfo(void* arg, cprocfs_print_fn print, void* pctx);
void pcp44_show_pcpserver(void* arg, cprocfs_print_fn print, void* pctx);
void pcp44_show_openports(void* arg, cprocfs_print_fn print, void* pctx);
void pcp44_show_objects(void* arg, cprocfs_print_fn print, void* pctx);
void pcp44_show_items(void* arg, cprocfs_print_fn print, void* pctx);
