// The IPv6 PCP proxy of the firewall `ip6_ct`: LAN clients' MAP requests
// (netlink records of the PCP family) become pinholes of the firewall - an
// endpoint or a run of up to 256 ports, every port of a host, or a whole
// internal prefix - kept as reference-counted records with lifetimes of at
// most 120 s, reported to the pipe's owner as open ports.
//
// Locks: the context's PCP lock (rank 1 of the "ip6_ct" order) guards the
// three indexes, every record field and the records' timers; the module
// instance lock (rank 2) guards the endpoints and is taken inside the PCP
// lock, never the reverse. A record's filters change under both, so the
// receive path may read them under either.
#pragma once

#include "platform/procfs.h"
#include "platform/types.h"

struct datapipe;
struct dpmod;
struct ctimer;
struct ct_intern;
struct ct_extern;
struct ip6_ct_ctx;
struct pcp_item_cfg;
struct pcpitem;
struct pcpcctx;
struct spinlock_t;

#define PCP66_FILTERS 4
#define PCP66_MAX_LIFETIME 120
#define PCP66_MAX_PORTSET 256
#define PCP66_DESC_MAX 1016
// Records one instance keeps at most, whoever asks; beyond, a new request
// is answered NO_RESOURCES.
#define PCP66_MAX_RECORDS 1024

enum pcp66_kind : u32 { PCP66_KIND_PREFIX = 0, PCP66_KIND_EXPOSED = 1, PCP66_KIND_ENDPOINT = 2 };

enum : u8 {
  PCP66_CF_MAP = 0x80,
  PCP66_CF_PREFER_FAILURE = 0x40,
  PCP66_CF_ONLY_LOCAL = 0x20,
  PCP66_CF_IGNORE_PROXY_ERRORS = 0x10,
  PCP66_CF_PARITY = 0x08,
  PCP66_CF_IFACEADDR = 0x04,
  PCP66_CF_LINKED = 0x02,
  PCP66_CF_REPORTED = 0x01,
};
enum : u8 {
  PCP66_SF_PARITY_GRANTED = 0x80,
  PCP66_SF_PROXY_ERROR_IGNORED = 0x40,
  // The record is proxied: its item exists or its making is queued.
  PCP66_SF_UPSTREAM = 0x20,
  // Ended by an error of its item, which may still call: the item's
  // callbacks only give back the item's reference.
  PCP66_SF_ENDED = 0x10,
  // The upstream granted the item (its external endpoint is the record's).
  PCP66_SF_GRANTED = 0x08,
};

struct pcp66_filter {
  u8 addr[16];
  u8 prefixlen;
  u16 port;
};

struct pcp66 {
  dpmod* instance;
  ip6_ct_ctx* ctx;
  pcp66* next;
  ct_intern* intern;
  ct_extern* extern_;
  u32 pid;
  u32 uniqid;
  u8 caddr[16];
  u8 protocol;
  u8 cfgflags;  // PCP66_CF_*
  u8 stflags;   // PCP66_SF_*
  u8 origin;
  u8 prefixlen;
  u32 use;  // atomic
  u32 kind;
  u8 nonce[12];
  char* desc;
  u32 desc_len;
  u8 iaddr[16];
  u8 wanted_eaddr[16];
  u8 raddr[16];
  u8 eaddr[16];
  u16 iport, wanted_eport, rport, eport;
  u32 filter_version;
  u32 filter_count;
  pcp66_filter filters[PCP66_FILTERS];
  u16 portset_wanted;
  u16 portset_count;
  u16 portset_first;
  u32 wanted_lifetime;
  u32 lifetime;
  u32 expiry;  // second of ctimer_elapsedsecs
  ctimer* timer;
  spinlock_t* lock;
  pcpitem* item;

  u16 ifnr;  // the pipe's interface number, for later answers
  pcpcctx* item_ctx;  // the client context the item belongs to
};
extern struct dpenv_cache ip6_ct_cache_pcp66;

// The record handed to the open-port callback (valid during the call only).
struct openport6_notice {
  u32 kind;  // 0 new, 1 changed, 2 gone, 3 listed on query
  u8 protocol;
  u32 origin;
  u32 uniqid;
  u8 iaddr[16];
  u16 iport, iport_end;
  u8 eaddr[16];
  u16 eport, eport_end;
  const char* description;
  u32 filter_version;
  u32 filter_count;
  pcp66_filter filters[PCP66_FILTERS];
  u8 prefixlen;
};
// The notice as the daemon reads it: the target's layout (32-bit words and
// pointer, big-endian, aligned), the description pointer's word 0.
#define OPENPORT6_NOTICE_LEN 152
void openport6_notice_to_target(const openport6_notice* n, u8 out[OPENPORT6_NOTICE_LEN]);

// Records. `pcp66_alloc_nolock` runs under the PCP lock: the new record is
// linked into its index, held once for the caller; null without memory or
// beyond PCP66_MAX_RECORDS.
pcp66* pcp66_alloc_nolock(dpmod* mod, const pcp_item_cfg* req, const u8* iaddr, u32 kind);
int pcp66_set_desc(pcp66* rec, const char* text, u32 len);
void pcp66_hold(pcp66* rec);
void pcp66_put(pcp66* rec);
void pcp66_put_nolock(pcp66* rec);
void pcp66_set_lifetime(pcp66* rec, u32 secs);
void pcp66_set_lifetime_nolock(pcp66* rec, u32 secs);
// Seconds left of the record's lifetime (PCP lock held), 0 when ended.
u32 pcp66_time_left(const pcp66* rec);
void pcp66_notify_change(pcp66* rec, u32 lifetime, u8 result);
// The record leaves its index (PCP lock held); its holders keep it.
void pcp66_unlink_nolock(pcp66* rec);
// The record ends told (lifetime 0, answer, port gone, unlinked); an item
// it has is deleted behind it and only gives back its reference.
void pcp66_end_nolock(pcp66* rec, u8 result);
// Tests take the unsolicited answers here (and own them) when set.
extern void (*pcp66_answer_hook)(pcp_item_cfg* rec);

// The endpoints of a MAP's run (from its first) go back to the firewall,
// every member: idle ones are freed, the others live on by their
// connections. Instance lock held.
void pcp66_release_run_nolock(ct_intern* first);

// Record lookups under the PCP lock.
u32 pcp66_endpoint_bucket(u8 protocol, const u8* addr, u16 port);
u32 pcp66_exposed_bucket(const u8* addr);
pcp66* pcp66_find_map_nolock(ip6_ct_ctx* ctx, u32 kind, u8 protocol, const u8* iaddr, u16 iport, u8 prefixlen);
// Every record of the indexes, prefix list first, then the exposed and
// the endpoint chains (PCP lock held; f may not unlink).
template <typename F>
void pcp66_each_nolock(ip6_ct_ctx* ctx, F f);

// The instance's calls: every record ended with its client told (flush,
// address and prefix changes), or released untold (detach).
void pcp66_flush(dpmod* mod);
void pcp66_ipaddrs_changed(dpmod* mod);
void pcp66_prefix_changed(dpmod* mod);
void pcp66_release_all(dpmod* mod);

// MAP requests (after the entry checks of dp_pcp66_request): 1 answered in
// the record, 0 consumed (dp_pcp66_request then frees the record).
int pcp66_map_request(datapipe* dp, pcp_item_cfg* req);
int pcp66_handle_filter(pcp66* rec, const pcp_item_cfg* req);

// PEER requests (after the entry checks): 1 answered, 0 consumed.
int pcp66_peer_request(datapipe* dp, pcp_item_cfg* req);
// The connection a PEER record keeps goes back to the firewall's own
// timeouts (instance lock held).
void pcp66_peer_release_nolock(pcp66* rec);
// Seconds left of a PEER record's lifetime, read without the PCP lock
// (by the firewall's expiry under the instance lock).
u32 pcp66_peer_time_left(const pcp66* rec);
// The PEER record's connection follows the record's lifetime (PCP lock
// held).
void pcp66_peer_follow_nolock(pcp66* rec);

// The upstream proxy. Library calls need the client context's lock, which
// comes before the PCP lock: under the PCP lock they are queued and run by
// pcp66_run_calls after it (or by the context's tasklet).
enum pcp66_call_op : u32 {
  PCP66_CALL_ITEM_NEW = 0,     // arg: internal prefix length
  PCP66_CALL_ITEM_RENEW,       // arg: lifetime (0: the item's own)
  PCP66_CALL_ITEM_CLIENT,      // a client's renewal: retransmit, renew or early answer
  PCP66_CALL_ITEM_DELETE,
  PCP66_CALL_ITEM_NETERR,
  PCP66_CALL_UPDATE_CLIENT_ADDR,
  PCP66_CALL_DESTROY_CTX,
};
struct pcp66_call {
  pcp66_call* next;
  u32 op;
  pcpcctx* pcpc;
  pcp66* rec;  // held by the call
  u32 arg;
};
// 0, or -1 without memory or without a client context.
int pcp66_queue_item_nolock(pcp66* rec, u32 op, u32 arg = 0);
// `c`: a call made beforehand, or null.
void pcp66_queue_ctx_nolock(ip6_ct_ctx* ctx, u32 op, pcpcctx* pcpc, pcp66_call* c = nullptr);
void pcp66_run_calls(ip6_ct_ctx* ctx);
inline bool pcp66_has_item(const pcp66* rec) { return rec->stflags & PCP66_SF_UPSTREAM; }
// Its upstream item is made for a new record (flags set, lifetime armed):
// 0, or -1 (answered 8 by the caller).
int pcp66_start_item_nolock(pcp66* rec, u8 prefixlen);
int pcp66_upstream_init(ip6_ct_ctx* ctx);
void pcp66_upstream_exit(ip6_ct_ctx* ctx);
void pcp66_ready_to_send(dpmod* mod);
void pcp66_item_complete(pcpitem* item, u32 error, int changed);
void pcp66_item_deleted(pcpitem* item, u32 reason);

// Open-port notices (kind as in openport6_notice).
void pcp66_openport_notify(ip6_ct_ctx* ctx, u32 kind, pcp66* rec);

// Counters in the order of pcpcnt_name.
void pcp66_count(ip6_ct_ctx* ctx, bool map, u32 nr);
u32 pcp66_counter(const ip6_ct_ctx* ctx, bool map, u32 nr);

// The proxy's /proc views (argument: the module instance).
void pcp66_show_pcpserver(void* arg, cprocfs_print_fn print, void* pctx);
void pcp66_show_pcpinfo(void* arg, cprocfs_print_fn print, void* pctx);
void pcp66_show_pcpitems(void* arg, cprocfs_print_fn print, void* pctx);
void pcp66_show_records(void* arg, cprocfs_print_fn print, void* pctx);
void pcp66_show_mapcnt(void* arg, cprocfs_print_fn print, void* pctx);
void pcp66_show_peercnt(void* arg, cprocfs_print_fn print, void* pctx);
void pcp66_show_openports(void* arg, cprocfs_print_fn print, void* pctx);

// Counter slots the proxy counts.
enum pcp66_cnt : u32 {
  PCP66C_NONCE_NEQ_NETWORK_FAILURE = 0,
  PCP66C_NONCE_NEQ_NO_EXTERNAL = 1,
  PCP66C_NONCE_NEQ_OK = 2,
  PCP66C_RENEW_NO_EXTERNAL = 3,
  PCP66C_RENEW_FILTER_FAIL = 4,
  PCP66C_RENEW_PREFIX_CHANGED = 5,
  PCP66C_RENEW_UPSTREAM_DELETE = 6,
  PCP66C_RENEW_UPSTREAM_RETRANSMIT = 7,
  PCP66C_RENEW_UPSTREAM_RENEW = 8,
  PCP66C_RENEW_UPSTREAM_EARLY = 9,
  PCP66C_RENEW_UPSTREAM_RECOVER = 10,
  PCP66C_RENEW_NETWORK_FAILURE = 11,
  PCP66C_RENEW_OK = 12,
  PCP66C_DELETE_OK = 13,
  PCP66C_NEW_DELETE = 14,
  PCP66C_NEW_NETWORK_FAILURE = 15,
  PCP66C_NEW_WRONG_PREFIX = 16,
  PCP66C_NEW_ILLEGAL_PREFIX = 17,
  PCP66C_NEW_GLOBAL_UPNP = 18,
  PCP66C_NEW_OTHER_NETWORK_FAILURE = 19,
  PCP66C_NEW_OTHER_NO_EXTERNAL = 20,
  PCP66C_NEW_OTHER_OK = 21,
  PCP66C_NEW_EXISTS_NO_EXTERNAL = 22,
  PCP66C_NEW_NO_EXTERNAL = 24,
  PCP66C_NEW_NO_RESOURCES = 25,
  PCP66C_NEW_FILTER_FAIL = 27,
  PCP66C_NEW_UPSTREAM = 28,
  PCP66C_NEW_LOCAL = 29,
  PCP66C_PROXY_OK = 34,
  PCP66C_PROXY_ERROR_IGNORE = 35,
  PCP66C_PROXY_SHORT_ERROR = 36,
  PCP66C_PROXY_DELETE_TIMEOUT = 38,
  PCP66C_PROXY_DELETE_LONG_ERROR = 39,
  PCP66C_PROXY_DELETE_NO_RESOURCES = 40,
  PCP66C_PROXY_DELETE_OK = 41,
};

// PCP result codes (RFC 6887).
enum : u8 {
  PCP66_RES_SUCCESS = 0,
  PCP66_RES_NOT_AUTHORIZED = 2,
  PCP66_RES_MALFORMED = 3,
  PCP66_RES_UNSUPP_OPCODE = 4,
  PCP66_RES_NETWORK_FAILURE = 7,
  PCP66_RES_NO_RESOURCES = 8,
  PCP66_RES_UNSUPP_PROTOCOL = 9,
  PCP66_RES_CANNOT_PROVIDE_EXTERNAL = 11,
  PCP66_RES_EXCESSIVE_REMOTE_PEERS = 13,
};

#include "ipv6/ip6_ct_table.h"

template <typename F>
void pcp66_each_nolock(ip6_ct_ctx* ctx, F f) {
  for (pcp66* r = ctx->pcp.prefix_list; r;) {
    pcp66* n = r->next;
    f(r);
    r = n;
  }
  for (pcp66* head : ctx->pcp.exposed_hash)
    for (pcp66* r = head; r;) {
      pcp66* n = r->next;
      f(r);
      r = n;
    }
  for (pcp66* head : ctx->pcp.endpoint_hash)
    for (pcp66* r = head; r;) {
      pcp66* n = r->next;
      f(r);
      r = n;
    }
}
