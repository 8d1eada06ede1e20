// The PCP client (RFC 6887): one context per pipe and IP version that has
// an upstream PCP server, and the items (MAP and PEER mappings) asked for
// through it. Every item of a context changes state under the context lock
// (`pcpc_lock_of`); the library's own paths (responses, network errors,
// timers, destroy) take it, owners call everything else either from an
// item callback or while holding it. The context lock comes before every
// owner lock: callbacks take the owner's locks inside it.
#pragma once

#include "platform/spinlock.h"
#include "platform/types.h"
#include "support/ctransmit.h"
#include "support/xxxmsg.h"

struct dpmod;
struct datapipe;
struct sk_buff;
struct pcpitem;
struct pcpcctx;

// Lock ranks (checked by the platform): the context lock comes first, then
// the PCP44 server's lock, then the NAT instance's.
#define PCP44_RANK_CONTEXT 1
#define PCP44_RANK_PCP 2
#define PCP44_RANK_NAT 3

#define PCP_SERVER_PORT 5351
#define PCP_CLIENT_PORT 5351
#define PCP_VERSION 2
#define PCP_OP_ANNOUNCE 0
#define PCP_OP_MAP 1
#define PCP_OP_PEER 2
#define PCP_HDR_LEN 24
#define PCP_MAP_LEN 36
#define PCP_PEER_LEN 56
#define PCP_MAX_MSG 2048
#define PCP_OPT_THIRD_PARTY 1
#define PCP_OPT_PREFER_FAILURE 2
#define PCP_OPT_FILTER 3
#define PCP_OPT_PREFIXLEN 100
#define PCP_OPT_PROXY_ERROR_IGNORED 101
#define PCP_OPT_DESCRIPTION 128
#define PCP_OPT_PORT_SET 130
// Longest lifetime a server may grant; longer grants are kept as this.
#define PCP_MAX_GRANT 86400u
// Requested lifetimes from here on mean "unlimited".
#define PCP_LIFETIME_UNLIMITED 0xAFFFFFFu

// Item states.
enum : u32 {
  PCPITEM_ALLOCATED = 0,
  PCPITEM_ACTIVATING = 1,
  PCPITEM_ACTIVE = 2,
  PCPITEM_RENEWING = 3,
  PCPITEM_ERRORCHECK = 4,
  PCPITEM_DEACTIVATING = 5,
  PCPITEM_DELETING = 6,
  PCPITEM_FREEING = 7,
};

// Completion results.
enum : u32 {
  PCPRES_OK = 0,
  PCPRES_TIMEOUT = 1,
  PCPRES_LIFETIME_EXCEEDED = 2,
  PCPRES_RETRANSMIT_EXCEEDED = 3,
  PCPRES_ERROR = 4,
  PCPRES_RESOURCE_PROBLEM = 5,
  PCPRES_SHUTDOWN = 6,
};

// Allocation flags (the low three bits are kept).
#define PCPITEM_F_PREFER_FAILURE 0x1
#define PCPITEM_F_ONLY_LOCAL 0x2
#define PCPITEM_F_IGNORE_PROXY_ERRORS 0x4

typedef void (*pcpitem_complete_cb)(pcpitem* item, u32 result, int changed);
typedef void (*pcpitem_deleted_cb)(pcpitem* item, u32 result);

struct pcpfilter {
  pcpfilter* next;
  u16 port;
  u8 addr[16];
  u8 prefixlen;  // IPv4 as 96 + length
};

struct pcpitem {
  pcpitem* next;
  pcpcctx* ctx;  // null once unlinked
  u32 marked_for_renewal;
  u32 state;
  u32 proxy;
  ctransmit_runtime rt;  // "pcp_rt"
  ctransmit_runtime ec;  // "pcp_ec"
  u32 activation_time;
  u32 granted_lifetime;
  u32 renewal_base;
  u32 timer_end;
  ctimer* timer;  // locked kind under the context lock
  spinlock_t* lock;
  u32 last_reply, last_request;
  u32 last_send_failed;
  u32 nonce[3];
  u32 opcode;
  u32 last_result;
  u8 last_result_code;
  u8 protocol;
  u8 internal_addr[16];
  u8 wanted_ext_addr[16];
  u8 assigned_ext_addr[16];
  u8 peer_addr[16];
  u16 assigned_ext_port;
  u16 peer_port;
  u16 internal_port;
  u16 wanted_ext_port;
  u32 requested_lifetime;
  u32 flags;
  u32 filter_wanted, filter_installed, filter_sent;
  pcpfilter* filters;
  u16 req_portcount;
  u16 granted_portset_size, granted_portset_first;
  u8 req_parity, granted_parity;
  u8 req_prefixlen;
  u8 granted_prefixlen;
  u8 proxy_error_ignored;
  char* desc;
  u16 desclen;
  u8 clientaddr_present;
  u8 clientaddr[16];
  pcpitem_complete_cb complete_cb;
  pcpitem_deleted_cb deleted_cb;
  uintptr_t userdata;  // the owner's word: a pointer (32 bits on the target)
  u32 nsent;  // requests handed to the send function
};

// A walk over a context's items that survives the removal of any item
// (the cursor is moved on by the unlink).
struct pcpc_cursor {
  pcpc_cursor* up;
  pcpitem* next;
};

struct pcpc_server {
  pcpitem* head;
  pcpitem* tail;
  // Items unlinked by a delete without request whose 0 s timer has not
  // run yet: the context's destroy ends them too.
  pcpitem* parting;
  pcpc_cursor* cursors;
  u8 addr[16];  // IPv4-mapped for IPv4
  spinlock_t lock;
};

struct pcpcctx {
  u32 family;  // 2 or 10
  u32 max_lifetime;
  u32 client_addr[4];  // network order words; read and written word-atomically
  u16 client_port;
  u32 proxy;
  u32 epoch_known;
  u32 server_epoch;
  u32 client_time;
  void (*got_announce)(pcpcctx* ctx);
  ctimer* reaction_timer;
  u8 epoch_lost;
  u8 announce;
  pcpitem* skip;
  pcpc_server* server;
  dpmod* owner;
  int (*send)(pcpcctx* ctx, const u8* buf, u32 len);
};

// Contexts.
pcpcctx* pcpc_create_ipv4(dpmod* owner, be32 server, u32 max_lifetime);
pcpcctx* pcpc_create_ipv6(dpmod* owner, const u8* server, u32 max_lifetime);
void pcpc_destroy(pcpcctx* ctx);
void pcpc_set_proxy_mode(pcpcctx* ctx);
void pcpc_update_client_addr(dpmod* owner, pcpcctx* ctx);
int pcpc_ctx_matches_ipv4(const pcpcctx* ctx, be32 addr, u16 port);
int pcpc_ctx_matches_ipv6(const pcpcctx* ctx, const u8* addr, u16 port);
inline spinlock_t* pcpc_lock_of(pcpcctx* ctx) { return &ctx->server->lock; }
// The server's IPv4 address (0 for an IPv6 context).
be32 pcpc_server_ipv4(const pcpcctx* ctx);

// Receiving. The packet belongs to the callee.
void pcpc_rcv_packet_ipv4(dpmod* owner, sk_buff* skb);
void pcpc_rcv_packet_ipv6(dpmod* owner, sk_buff* skb);
void pcpc_rcv_error_v4(dpmod* owner, be32 server);
void pcpc_rcv_error_v6(dpmod* owner, const u8* server);
void pcpc_handle_reply_gen(pcpcctx* ctx, const u8* msg, u32 len);
// The context of an owner's IPv6 firewall state; installed by that module.
extern pcpcctx* (*pcpc_ip6_ctx_lookup)(dpmod* owner);

// Sending a request through the owner's pipe: 0, or -1 without a buffer.
int dp_pcp44_send_request(pcpcctx* ctx, const u8* buf, u32 len);
int dp_pcp66_send_request(pcpcctx* ctx, const u8* buf, u32 len);

void pcpc_got_announce(pcpcctx* ctx);
void pcpc_got_epoch(pcpcctx* ctx, pcpitem* item, u32 epoch);
// Calls fn for every item of the context; the lock must be held.
void pcpc_walk_items(pcpcctx* ctx, void (*fn)(pcpitem* item, void* arg), void* arg);

void pcpc_procfs_show_ctx(kmod_printfunc print, void* file, pcpcctx* ctx);
void pcpc_procfs_show_item(kmod_printfunc print, void* file, pcpitem* item);
const char* pcpaddr2str(const u8* addr);
const char* pcpresult_code2str(u32 code);
const char* pcpresult2str(u32 result);
const char* pcpitemstate2str(u32 state);
const char* pcpitemtype2str(u32 type);
u32 pcpitemtype2prio(u32 type);
const char* pcpitem2desc(const pcpitem* item);

// Items.
pcpitem* pcpc_map44_alloc(pcpcctx* ctx, u8 protocol, be32 iaddr, u16 iport, be32 eaddr, u16 eport, u32 lifetime,
                          u32 flags, pcpitem_complete_cb complete, pcpitem_deleted_cb deleted);
pcpitem* pcpc_map66_alloc(pcpcctx* ctx, u8 protocol, const u8* iaddr, u16 iport, const u8* eaddr, u16 eport,
                          u32 lifetime, u32 flags, pcpitem_complete_cb complete, pcpitem_deleted_cb deleted);
pcpitem* pcpc_peer44_alloc(pcpcctx* ctx, u8 protocol, be32 iaddr, u16 iport, be32 eaddr, u16 eport, be32 raddr,
                           u16 rport, u32 lifetime, u32 flags, pcpitem_complete_cb complete,
                           pcpitem_deleted_cb deleted);
pcpitem* pcpc_peer66_alloc(pcpcctx* ctx, u8 protocol, const u8* iaddr, u16 iport, const u8* eaddr, u16 eport,
                           const u8* raddr, u16 rport, u32 lifetime, u32 flags, pcpitem_complete_cb complete,
                           pcpitem_deleted_cb deleted);

int pcpc_map44_add_filter(pcpitem* item, u16 port, be32 addr, be32 netmask);
int pcpc_map66_add_filter(pcpitem* item, u16 port, const u8* addr, u8 prefixlen);
void pcpc_map_delete_all_filter(pcpitem* item);
void pcpc_item_set_filter_version(pcpitem* item, u32 version);
u32 pcpc_item_get_filter_version(const pcpitem* item);
int pcpc_map_set_portrange(pcpitem* item, u16 count, u8 parity);
int pcpc_map_set_internal_prefixlen(pcpitem* item, int length);
void pcpc_item_set_nonce(pcpitem* item, const u8* nonce);
int pcpc_item_set_desc(pcpitem* item, const char* text, u16 length);
void pcpc_item_set_clientaddr_v4(pcpitem* item, be32 addr);
void pcpc_item_set_clientaddr_v6(pcpitem* item, const u8* addr);
void pcpc_item_set_wanted_external_v4(pcpitem* item, be32 addr, u16 port);
void pcpc_item_set_wanted_external_v6(pcpitem* item, const u8* addr, u16 port);
void pcpc_item_set_internal_v4(pcpitem* item, be32 addr, u16 port);
void pcpc_item_set_userdata(pcpitem* item, uintptr_t word);
uintptr_t pcpc_item_get_userdata(const pcpitem* item);
int pcpc_item_get_info_kernel(const pcpitem* item, u8* code, u32* lifetime, u8* addr, u16* port);
int pcpc_item_get_portset_kernel(const pcpitem* item, u16* size, u16* first, u8* parity);
int pcpc_item_get_external_v4(const pcpitem* item, be32* addr, u16* port);
int pcpc_item_get_external_v6(const pcpitem* item, u8* addr, u16* port);
int pcpc_reply_pending(const pcpitem* item);
int pcpc_item_is_active(const pcpitem* item);
int pcpc_renew_ok(const pcpitem* item);
int pcpc_item_get_time_left(const pcpitem* item, u32* seconds);

int pcpc_item_activate(pcpitem* item);
int pcpc_item_renew(pcpitem* item, u32 lifetime);
void pcpc_item_delete(pcpitem* item);
void pcpc_item_network_error(pcpitem* item);

// The library's steps that owners and tests reach through the above; also
// called by the context's paths.
int pcpc_item_execute(pcpitem* item, int with_lifetime, u32 explicit_lifetime, int keep_rt);
void pcpc_item_success(pcpitem* item, u32 lifetime, int changed);
void pcpc_item_complete(pcpitem* item, u32 result, u8 code);
int pcpitem_is_short_term_error(const pcpitem* item, u32 result, u8 code);
int pcpitem_set_timer(pcpitem* item);
void pcpc_item_show(kmod_printfunc print, void* file, pcpitem* item);

extern const ctransmit_cfg pcp_rt_cfg;
extern const ctransmit_cfg pcp_ec_rt_cfg;

// Until the pipe's PCP server setter exists: puts `ctx` into the pipe's
// NAT state and answers the one it held (tests only).
pcpcctx* dp_pcp44_test_set_client(datapipe* dp, pcpcctx* ctx);

// 0, or -12 when the cache "pcpitem" cannot be made.
int libpcp_internal_init();
void libpcp_internal_exit();
