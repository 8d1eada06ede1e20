// The IPv6 firewall's connection table of a pipe: internal endpoints
// (`ct_intern`) by hash, their connections (`ct_extern`) in a balanced tree
// by remote port and address and in a list by last use, the per-address
// records (`ip6_ct_addrinfo`) and the helper bindings.
//
// Lock order (domain "ip6_ct"): the PCP lock (rank 1) before the module
// instance's lock (rank 2). The instance lock guards every chain, tree, list,
// count and timer field below; `_nolock` operations and the expiry timer's
// callback run with it held.
//
// Lifetime:
// - a `ct_extern` handed out by a lookup or a constructor is held (one use)
//   and stays valid until the caller gives it back with `ct_extern_put`; the
//   tree and the list hold no use, an armed timer holds one;
// - a `ct_intern` is valid only under the instance lock (it goes with its
//   last connection): a pointer kept past the lock is looked up again;
// - freeing happens only with the instance lock held.
#pragma once

#include "datapipe/datapipe.h"
#include "ipv6/ipv6_ops.h"
#include "platform/spinlock.h"
#include "platform/types.h"

struct ctimer;
struct pcpcctx;
struct pcp66;
struct ct_name;
struct ct_addr;
struct ip6_ct_espin;
struct ct_extern;

// Timeout slots (seconds), in the order of the "timeouts" view.
enum : u32 {
  IP6CT_TO_TCP_SYN = 0,
  IP6CT_TO_TCP = 1,
  IP6CT_TO_TCP_FIN = 2,
  IP6CT_TO_TCP_RST = 3,
  IP6CT_TO_UDP = 4,
  IP6CT_TO_UDP_EARLY = 5,
  IP6CT_TO_UDP_DNS = 6,
  IP6CT_TO_UDP_NTP_IN = 7,
  IP6CT_TO_UDP_NTP_OUT = 8,
  IP6CT_TO_ICMP = 9,
  IP6CT_TO_ICMP_ERROR = 10,
  IP6CT_TO_ANY = 11,
  IP6CT_TO_SSH = 12,
  IP6CT_TO_ESP = 13,
  IP6CT_TIMEOUTS = 14,
};

// Flag word of connections (also the creation flags of an endpoint).
enum : u32 {
  IP6CT_F_INCOMING = 0x1000,
  IP6CT_F_WILDCARD = 0x20000,
  IP6CT_F_ICMP_ERROR = 0x80000,
  IP6CT_F_REPLY = 0x100000,
  IP6CT_F_SYN = 0x200000,
  IP6CT_F_RST = 0x400000,
  IP6CT_F_FIN_IN = 0x800000,
  IP6CT_F_FIN_OUT = 0x1000000,
  IP6CT_F_SYNACK = 0x2000000,
};

// List bits of a connection, endpoint marks.
enum : u8 {
  IP6CT_L_TREE = 0x1,
  IP6CT_L_LRU = 0x2,
};
enum : u32 {
  IP6CT_I_HASHED = 0x1,
};

// What one instance keeps at most, whoever asks: beyond, creation fails as
// when memory runs out.
constexpr int IP6CT_MAX_EXTERN = 131072;
constexpr int IP6CT_MAX_INTERN = 65536;
// Connections of one endpoint before the oldest idle ones are expired.
constexpr int IP6CT_TRIM_AT = 1001;

constexpr u32 IP6CT_INTERN_HASH = 64;
constexpr u32 IP6CT_ADDR_HASH = 128;
constexpr u32 IP6CT_NAME_HASH = 64;
constexpr u32 IP6CT_ADDRINFO_HASH = 256;
constexpr u32 IP6CT_ESPIN_HASH = 64;
constexpr u32 IP6CT_PCP_COUNTERS = 42;

// An application helper (FTP, TFTP): bound to connections by protocol and
// port when they are made.
struct ip6ctapp {
  ip6ctapp* next;
  const char* name;
  u8 protocol;
  const u16* ports;  // pairs {first, last}, ended by first 0; null = any
  int (*bind)(ip6ctapp* app, ct_extern* e);
  void (*unbind)(ip6ctapp* app, ct_extern* e);
  void (*snd_snoop)(ip6ctapp* app, ct_extern* e, sk_buff* skb);
  void (*rcv_snoop)(ip6ctapp* app, ct_extern* e, sk_buff* skb);
};

struct ip6_ct_appldata {
  ip6ctapp* app;
  u32 data;
};

struct ip6_ct_addrinfo {
  ip6_ct_addrinfo* next;
  u8 addr[16];
  atomic_t use;
  dpmod* instance;
  u32 incoming;
};

struct ct_intern {
  dpmod* instance;
  struct ip6_ct_ctx* ctx;
  ct_intern* hash_next;
  ip6_ct_addrinfo* addrinfo;
  u32 flags;
  char state;  // '0', 'I', 'S', 'M', 'P'
  pcp66* pcp_item;
  u32 pcp_peers;
  atomic_t extern_count;
  u32 marks;  // IP6CT_I_*
  u8 protocol;
  u16 wildcard_count;
  u8 address[16];
  u16 port;
  u16 portset_size;
  u16 portset_index;
  ct_intern* portset_next;
  ct_extern* tree;
  ct_extern* lru_head;  // oldest
  ct_extern* lru_tail;  // newest
};

struct ct_extern {
  dpmod* instance;
  datapipe_flow* flow;
  struct ip6_ct_ctx* ctx;
  ct_intern* intern;
  pcp66* pcp_peer;
  ct_extern* left;
  ct_extern* right;
  u32 balance;  // 0 left higher, 1 balanced, 2 right higher
  ct_extern* lru_next;  // newer
  ct_extern* lru_prev;  // older
  ctimer* timer;
  spinlock_t* timer_lock;
  char state;  // 'I', 'S', 'M', 'P'
  s32 timeout;  // 0 never armed, -1 expire now
  u32 expires;  // second of ctimer_elapsedsecs
  u8 lists;     // IP6CT_L_*
  u8 protocol;
  atomic_t use;
  u8 internal_addr[16];
  u8 remote_addr[16];
  u16 internal_port;
  u16 remote_port;  // 0: any (wildcard)
  u32 flags;
  ip6_ct_appldata* appldata;
};

// The PCP proxy's part of the context (its records and counters).
struct ip6_ct_pcp_area {
  pcp66* endpoint_hash[64];
  pcp66* exposed_hash[128];
  pcp66* prefix_list;
  u32 map_counters[IP6CT_PCP_COUNTERS];
  u32 peer_counters[IP6CT_PCP_COUNTERS];
  void* openport_fn;
  void* openport_arg;
};

// The PCP proxy's queue of client-library calls (under the PCP lock).
struct pcp66_call;
struct tasklet_struct;
struct pcp66_calls {
  pcp66_call* head;
  pcp66_call** tail;
  bool running;
  tasklet_struct* tasklet;
  pcp66_call* spare;
};

typedef void (*ip6_ct_src_report_fn)(const u8* addr, u32 count, u8 incoming, void* arg);  // dp_ip6_src_report_cb

struct ip6_ct_ctx {
  dpmod* instance;
  u32 timeouts[IP6CT_TIMEOUTS];
  atomic_t intern_count;
  atomic_t extern_count;
  ct_intern* intern_hash[IP6CT_INTERN_HASH];
  ct_addr* addr_hash[IP6CT_ADDR_HASH];
  ct_name* name_hash[IP6CT_NAME_HASH];
  ip6_ct_addrinfo* addrinfo_hash[IP6CT_ADDRINFO_HASH];
  ip6_ct_pcp_area pcp;
  ip6_ct_src_report_fn src_report_fn;
  void* src_report_arg;
  u8 pcp_server[16];
  spinlock_t pcp_lock;
  pcpcctx* pcpc;
  u32 expire_now_seq;
  ip6_ct_espin* espin_hash[IP6CT_ESPIN_HASH];
  u32 pcp66_count;  // the PCP proxy's records, under the PCP lock
  pcp66_calls pcp_calls;
};

// The target's sizes (32-bit). The hosted spin lock carries its name and
// lock rank for the lock-order check, so the context grows by what the
// hosted lock has beyond the target's one word.
static_assert(sizeof(void*) != 4 || sizeof(ct_intern) == 84);
static_assert(sizeof(void*) != 4 || sizeof(ct_extern) == 112);
static_assert(sizeof(void*) != 4 || sizeof(ip6_ct_addrinfo) == 32);
static_assert(sizeof(void*) != 4 || sizeof(ip6_ct_appldata) == 8);
static_assert(sizeof(void*) != 4 || sizeof(ip6_ct_ctx) == 3524 - 4 + sizeof(spinlock_t) + 4 + 20);

extern dpenv_cache ip6_ct_cache_intern, ip6_ct_cache_extern, ip6_ct_cache_addrinfo, ip6_ct_cache_appldata;
// The helper list (FTP, TFTP once they are linked).
extern ip6ctapp* ip6_ct_allapps;

// Endpoints.
ct_intern* ct_intern_add(dpmod* mod, u8 protocol, const u8* addr, u16 port, u32 flags);
ct_intern* ct_intern_add_nolock(dpmod* mod, u8 protocol, const u8* addr, u16 port, u32 flags);
ct_intern* ct_intern_get(datapipe* dp, u8 protocol, const u8* addr, u16 port, u32 mask);
int ct_intern_try_delete_nolock(ct_intern* ci);

// Connections.
ct_extern* ct_extern_new_simple(dpmod* mod, u8 protocol, const u8* iaddr, u16 iport, const u8* raddr, u16 rport,
                                u32 flags);
ct_extern* ip6_ct_extern_new_with_intern(dpmod* mod, ct_intern* ci, const u8* raddr, u16 rport, u32 flags);
ct_extern* ct_extern_out_get(dpmod* mod, u8 protocol, const u8* iaddr, u16 iport, const u8* raddr, u16 rport,
                             u32 mask, ct_intern** out_intern);
ct_extern* ct_extern_in_get(dpmod* mod, u8 protocol, const u8* raddr, u16 rport, const u8* iaddr, u16 iport,
                            ct_intern** out_intern);
ct_extern* ct_extern_find(ct_intern* ci, const u8* raddr, u16 rport);
void ct_extern_hold(ct_extern* e);
void ct_extern_put(ct_extern* e);
void ct_extern_put_nolock(ct_extern* e);
void ct_extern_set_expire(ct_extern* e, s32 secs);
void ct_extern_set_expire_nolock(ct_extern* e, s32 secs);
void ct_extern_unset_expire_nolock(ct_extern* e);
int ct_extern_touch(ct_extern* e);
void ct_extern_used(ct_extern* e);
void ct_extern_used_nolock(ct_extern* e);
u32 ct_extern_check_expire(ct_extern* e);
void ct_extern_insert_nolock(ct_extern* e);
void ct_extern_delete_nolock(ct_extern* e);
u32 ct_tcp_get_timeout(ct_extern* e);
ip6ctapp* ct_app_get(u8 protocol, u16 port);
void ct_app_unbind_nolock(ct_extern* e);

// What a packet path does with a packet it lets through on a connection:
// the flow's platform handle on the packet, the route-change counter, the
// last-send time and the exception on a changed control-block value, and the
// TCP handshake latency (whole packets only: `tcp` the TCP header or null).
enum : int { IP6CT_DIR_SND = 0, IP6CT_DIR_RCV = 1 };
void ip6_ct_flow_bookkeeping(ct_extern* e, int dir, sk_buff* skb, const u8* tcp, bool whole);

// Tests and views.
int ct_intern_hash(u8 protocol, const u8* addr, u16 port);
int ct_addrinfo_hash(const u8* addr);
int ct_extern_tree_check(const ct_intern* ci);
// The endpoint index beside the chains: freed with the instance; its check
// gives the number of endpoints in it, -1 when a slot is out of its probe
// sequence, -2 when it gave up growing.
void ip6_ct_index_free_nolock(datapipe* dp);
int ip6_ct_index_check(datapipe* dp);
