// The datapipe: the per-connection packet pipe with its control, IPv4 and
// IPv6 chains of module instances, the environment every pipe lives in, the
// module descriptors, the packet control block, drop reasons and events.
//
// Direction words: "snd" runs from the host end (the owner's network device)
// towards the device end (the owner's transport) along each instance's next
// link, starting at the chain's head; "rcv" runs the other way along the prev
// links, starting at the chain's tail.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "datapipe/dpsection.h"
#include "platform/procfs.h"
#include "platform/skbuff.h"
#include "platform/spinlock.h"
#include "platform/types.h"

struct cprocfs_dir;
struct kskbtrace;
struct ctimer;
struct ipaccessset;          // access rule set (rules)
struct s46_port_restriction;  // MAP/lw4o6 port set (ipv6), below
struct ipfragid;              // fragment record (fragmentation modules)
struct datapipe;
struct datapipe_flow;
struct dpmod;
struct dpmodchain;
struct dp_module_struct;

// ---------------------------------------------------------------------------
// Packet type of a pipe's device end and the link header length in front of
// the IP header.

enum : u32 {
  DP_PKTTYPE_RAWIP = 0,
  DP_PKTTYPE_ETHER = 1,
  DP_PKTTYPE_PPPOE = 2,
};
constexpr u32 dp_pkttype2encaplen(u32 pkttype) {
  return pkttype == DP_PKTTYPE_ETHER ? 14 : pkttype == DP_PKTTYPE_PPPOE ? 22 : 0;
}

// Security level of a pipe; values above 2 behave as 2.
enum : u32 {
  DP_SEC_QUIET = 0,
  DP_SEC_HOST = 1,
  DP_SEC_FIREWALL = 2,
};

// Header offsets of sk_buff: "not located yet".
#define DP_HDR_UNSET 0xFFFFu

// ---------------------------------------------------------------------------
// The datapipe's use of the socket buffer's 48-byte control area.

struct dp_packet_cb {
  u32 producer;     // 0-3: kept across a pipe entry; owned by the producer
  u8 flags;         // 4: DP_CB_* bits
  u8 l4proto;       // 5: transport protocol once the transport header is located
  u8 pad6[4];       // 6-9
  u16 kept;         // 10-11: kept on entry in snd direction, zeroed in rcv
  u16 hdrlen;       // 12-13: fragmentation: link + IP header (+ IPv6 fragment header)
  u16 fragoff;      // 14-15: fragmentation: offset in bytes
  u16 fragend;      // 16-17: fragmentation: end in bytes
  u8 pad18[6];      // 18-23
  u16 dgramlen;     // 24-25: fragmentation: payload length of the whole datagram
  u8 pad26[22];     // 26-47
};
static_assert(sizeof(dp_packet_cb) == 48);
static_assert(offsetof(dp_packet_cb, flags) == 4);
static_assert(offsetof(dp_packet_cb, l4proto) == 5);
static_assert(offsetof(dp_packet_cb, kept) == 10);
static_assert(offsetof(dp_packet_cb, hdrlen) == 12);
static_assert(offsetof(dp_packet_cb, fragoff) == 14);
static_assert(offsetof(dp_packet_cb, fragend) == 16);
static_assert(offsetof(dp_packet_cb, dgramlen) == 24);
static_assert(sizeof(dp_packet_cb) <= sizeof(((sk_buff*)nullptr)->cb));

// Flag byte bits.
enum : u8 {
  DP_CB_REWRITTEN = 0x01,       // rewritten by the framework (reset, ICMP error, replacement, reassembly)
  DP_CB_PPP_ACTIVITY = 0x04,    // came in through a PPP channel: renews the link's last-activity time
  DP_CB_INJECTED = 0x08,        // injected into a chain in snd direction
  DP_CB_GATEWAY_MARK = 0x10,    // the gateway mark: not turned around at the fragment boundaries
                                // although addressed to the pipe, resolved to the gateway's MAC
};

inline dp_packet_cb* DP_PACKET_CB(sk_buff* skb) { return reinterpret_cast<dp_packet_cb*>(skb->cb); }
inline const dp_packet_cb* DP_PACKET_CB(const sk_buff* skb) {
  return reinterpret_cast<const dp_packet_cb*>(skb->cb);
}

// The packet's 16-bit QoS class field (sk_buff::tc_index): bit 15 classified,
// bits 8-14 the classification result index, low byte the forward mark.
inline u16& dp_skb_classfield(sk_buff* skb) { return skb->tc_index; }

// ---------------------------------------------------------------------------
// Drop reasons: codes 1 to 126; a pipe counts codes 0 to 125 per direction,
// code 126 reaches the owner uncounted.

enum dropreason : u32 {
  DP_DROP_NONE = 0,
  DP_DROP_NOT_CONNECTED = 1,
  DP_DROP_CONNMOD_FLUSH = 2,
  DP_DROP_REJECT_NOT_POSSIBLE = 3,
  DP_DROP_ALLOC_FAILED = 4,
  DP_DROP_PACKET_INVALID = 5,
  DP_DROP_BY_FIREWALL = 6,
  DP_DROP_BY_NBSSPOOF = 7,
  DP_DROP_BY_NETBIOS_FILTER = 8,
  DP_DROP_ICMP_RATE_LIMIT = 9,
  DP_DROP_IGNORE_ECHO = 10,
  DP_DROP_CONNECT_REJECTED = 11,
  DP_DROP_NO_CHAIN = 12,
  DP_DROP_NOT_ACTIVE = 13,
  DP_DROP_TUNNEL_NOT_FOUND = 14,
  DP_DROP_RX_DISABLED = 15,
  DP_DROP_DISCARD_SERVICE = 16,
  DP_DROP_BADGUY_IPV4 = 17,
  DP_DROP_BADGUY_IPV6 = 18,
  DP_DROP_SADDR_IS_MINE = 19,
  DP_DROP_MASQ_NO_ENTRY = 20,
  DP_DROP_MASQ_ICMP = 21,
  DP_DROP_MASQ_RESOURCE = 22,
  DP_DROP_MASQ_NO_ENTRY_FRAG = 23,
  DP_DROP_MASQ_PORT_RESTRICTION = 24,
  DP_DROP_RATELIMIT_ECHO_REQUEST = 25,
  DP_DROP_RATELIMIT_ECHO_REPLY = 26,
  DP_DROP_IPSEC_NOT_MATCHING = 27,
  DP_DROP_IPSEC_WRONG_PROTOCOL = 28,
  DP_DROP_IPSEC_ICMP_ERROR = 29,
  DP_DROP_IPSEC_NOT_CRYPTED = 30,
  DP_DROP_IPSEC_NO_MATCHING_SA = 31,
  DP_DROP_IPSEC_BUG = 32,
  DP_DROP_IPSEC_FREECONN = 33,
  DP_DROP_IPSEC_CREATE_SA_FAILED = 34,
  DP_DROP_IPSEC_NO_SND_SA = 35,
  DP_DROP_IPSEC_FLUSH = 36,
  DP_DROP_IPSEC_BRAKE_ACTIVE = 37,
  DP_DROP_IPSEC_ICMPV6_ERROR = 38,
  DP_DROP_IPSEC_NO_OUTER_PIPE = 39,
  DP_DROP_FRAG_EXPIRED = 40,
  DP_DROP_FRAG_ATTACH = 41,
  DP_DROP_FRAG_REASM_FAILED = 42,
  DP_DROP_FRAG_FREEMEM = 43,
  DP_DROP_FRAG_RESOURCE = 44,
  DP_DROP_FRAG_DROP_ON_QUERY = 45,
  DP_DROP_FRAG_TOO_BIG = 46,
  DP_DROP_BY_DEADEND = 47,
  DP_DROP_ARP_FAILED = 48,
  DP_DROP_BY_PINGER = 49,
  DP_DROP_PROTOCOL_DISABLED = 50,
  DP_DROP_BY_ETHERARP = 51,
  DP_DROP_BY_DHCPD_NOMEM = 52,
  DP_DROP_DNS_FORMAT_ERROR = 53,
  DP_DROP_DNS_AD_FILTER = 54,
  DP_DROP_DNS_DOMAIN_FILTER = 55,
  DP_DROP_DNSSTATIC_SIZE = 56,
  DP_DROP_DHCPC_STOPPED = 57,
  DP_DROP_RIPV2_IGNORED = 58,
  DP_DROP_IGMPFLT_ALL_REMOVED = 59,
  DP_DROP_BY_IP6_PINGER = 60,
  DP_DROP_BY_IP6_NDISC = 61,
  DP_DROP_BY_IP6_NDISC_NOMEM = 62,
  DP_DROP_NDISC_FAILED = 63,
  DP_DROP_IS_MULTICAST = 64,
  DP_DROP_BY_IP6_ROUTE = 65,
  DP_DROP_ICMPV6_ERROR_NOT_FIRST_FRAG = 66,
  DP_DROP_BY_IP6_DHCPC_ALLOC = 67,
  DP_DROP_BY_IP_ROUTE = 68,
  DP_DROP_BY_IP_ROUTE_VPN = 69,
  DP_DROP_BY_IP6_ROUTE_VPN = 70,
  DP_DROP_LISP_NO_ROUTE = 71,
  DP_DROP_LISP_NO_PROXY = 72,
  DP_DROP_LISP_FROM_TX_QUEUE = 73,
  DP_DROP_LISP_ACTION_DROP = 74,
  DP_DROP_LISP_TX_ERROR = 75,
  DP_DROP_LISP_ILLEGAL_CTRL = 76,
  DP_DROP_LISP_WRONG_DEST_VERSION = 77,
  DP_DROP_LISP_NOT_FOR_US = 78,
  DP_DROP_LISP_DISABLED = 79,
  DP_DROP_CHECK_IP_TOO_SHORT = 80,
  DP_DROP_CHECK_IP_VERSION = 81,
  DP_DROP_CHECK_IP_HDR_INCOMPLETE = 82,
  DP_DROP_CHECK_IP_OPTION = 83,
  DP_DROP_CHECK_IP_CHECKSUM = 84,
  DP_DROP_CHECK_IP_SADDR_MULTICAST = 85,
  DP_DROP_CHECK_IP_SADDR_BROADCAST = 86,
  DP_DROP_CHECK_IP_SADDR_EQ_DADDR = 87,
  DP_DROP_CHECK_IP_SADDR_IS_MINE = 88,
  DP_DROP_CHECK_IPV6_TOO_SHORT = 89,
  DP_DROP_CHECK_IPV6_HDR_INCOMPLETE = 90,
  DP_DROP_CHECK_IPV6_VERSION = 91,
  DP_DROP_CHECK_IPV6_OPTHDR_INCOMPLETE = 92,
  DP_DROP_CHECK_IPV6_ROUTING_HDR = 93,
  DP_DROP_CHECK_FRAGHDR_INCOMPLETE = 94,
  DP_DROP_CHECK_ICMP_HDR_INCOMPLETE = 95,
  DP_DROP_CHECK_ICMP_CHECKSUM = 96,
  DP_DROP_CHECK_ICMPV6_HDR_INCOMPLETE = 97,
  DP_DROP_CHECK_ICMPV6_IPV6_HDR_INCOMPLETE = 98,
  DP_DROP_CHECK_ICMPV6_IPV6_OPTHDR_INCOMPLETE = 99,
  DP_DROP_CHECK_ICMPV6_FRAGHDR_INCOMPLETE = 100,
  DP_DROP_CHECK_UDP_HDR_INCOMPLETE = 101,
  DP_DROP_CHECK_UDP_HDR_TOO_SMALL = 102,
  DP_DROP_CHECK_UDP_DATA_INCOMPLETE = 103,
  DP_DROP_CHECK_UDP_CHECKSUM = 104,
  DP_DROP_CHECK_TCP_HDR_INCOMPLETE = 105,
  DP_DROP_CHECK_TCP_HDR_TOO_SMALL = 106,
  DP_DROP_CHECK_TCP_OPTION = 107,
  DP_DROP_CHECK_TCP_CHECKSUM = 108,
  DP_DROP_CHECK_DCCP_HDR_INCOMPLETE = 109,
  DP_DROP_CHECK_SCTP_HDR_INCOMPLETE = 110,
  DP_DROP_CHECK_AH_HDR_INCOMPLETE = 111,
  DP_DROP_CHECK_ESP_HDR_INCOMPLETE = 112,
  DP_DROP_CHECK_IPCOMP_HDR_INCOMPLETE = 113,
  DP_DROP_CHECK_GRE_HDR_INCOMPLETE = 114,
  DP_DROP_CHECK_IPV6_DADDR_ZERO = 115,
  DP_DROP_IPV6_SADDR_IS_MINE = 116,
  DP_DROP_CHECK_IPV6_SADDR_EQ_DADDR = 117,
  DP_DROP_IPV6_UDP_CHECKSUM_NULL = 118,
  DP_DROP_4TO6XLAT_CONVERT_PACKET = 119,
  DP_DROP_4TO6XLAT_CONVERT_FRAGMENT = 120,
  DP_DROP_4TO6XLAT_ICMP_DISCARD = 121,
  DP_DROP_4TO6XLAT_ICMP_XLAT = 122,
  DP_DROP_4TO6XLAT_TTL_EXCEEDED = 123,
  DP_DROP_4TO6_SOURCE_INVALID = 124,
  DP_DROP_BFDECHO_MISMATCH = 125,
  DP_DROP_GRE_INNER_INVALID = 126,
};
// Counter pairs per pipe: codes 0 to 125.
#define DP_DROP_COUNTERS 126
#define DP_DROP_MAX 126

// The text of a code 1 to 126; any other code: "reason %lu" in one static
// buffer shared by all callers.
const char* dropreason2str(unsigned long reason);

// ---------------------------------------------------------------------------
// Events: a code ORed with the IP-version part. Delivery matches exactly.

enum : u32 {
  DP_EVENT_IPV4 = 0x4000,  // also the control chain
  DP_EVENT_IPV6 = 0x6000,
  DP_EVENT_VERSION_MASK = 0xF000,

  DP_EVENT_CONNECTED = 0x0001,
  DP_EVENT_SUSPENDED = 0x0002,
  DP_EVENT_RESUMED = 0x0003,
  DP_EVENT_DISCONNECTED = 0x0004,
  DP_EVENT_MTU_CHANGED = 0x0005,
  DP_EVENT_ADDR_CHANGED = 0x0006,
  DP_EVENT_ADDR_DUPLICATE = 0x0007,
  DP_EVENT_READY_TO_SEND = 0x0008,
  DP_EVENT_DNSSERVER = 0x0009,
  DP_EVENT_SOFTWIRE_MTU_CHANGED = 0x000A,
  DP_EVENT_ADDRCONF_START = 0x0010,
  DP_EVENT_ADDRCONF_STOP = 0x0020,
  DP_EVENT_ADDRCONF_OK = 0x0030,
  DP_EVENT_ADDRCONF_ERROR = 0x0040,
  DP_EVENT_LLDAD_START = 0x0050,
  DP_EVENT_LLDAD_STOP = 0x0060,
  DP_EVENT_LLDAD_OK = 0x0070,
  DP_EVENT_PREFIX_CHANGED = 0x0080,
  DP_EVENT_ROUTE_CHANGED = 0x0100,

  DP_IPV4_CONNECTED = 0x4001,
  DP_IPV4_SUSPENDED = 0x4002,
  DP_IPV4_RESUMED = 0x4003,
  DP_IPV4_DISCONNECTED = 0x4004,
  DP_IPV4_MTU_CHANGED = 0x4005,
  DP_IPV4_ADDR_CHANGED = 0x4006,
  DP_IPV4_READY_TO_SEND = 0x4008,
  DP_IPV4_DNSSERVER = 0x4009,
  DP_IPV4_SOFTWIRE_MTU_CHANGED = 0x400A,
  DP_IPV4_ROUTE_CHANGED = 0x4100,
  DP_IPV6_CONNECTED = 0x6001,
  DP_IPV6_SUSPENDED = 0x6002,
  DP_IPV6_RESUMED = 0x6003,
  DP_IPV6_DISCONNECTED = 0x6004,
  DP_IPV6_MTU_CHANGED = 0x6005,
  DP_IPV6_ADDR_CHANGED = 0x6006,
  DP_IPV6_ADDR_DUPLICATE = 0x6007,
  DP_IPV6_READY_TO_SEND = 0x6008,
  DP_IPV6_DNSSERVER = 0x6009,
  DP_IPV6_ADDRCONF_START = 0x6010,
  DP_IPV6_ADDRCONF_STOP = 0x6020,
  DP_IPV6_ADDRCONF_OK = 0x6030,
  DP_IPV6_ADDRCONF_ERROR = 0x6040,
  DP_IPV6_LLDAD_START = 0x6050,
  DP_IPV6_LLDAD_STOP = 0x6060,
  DP_IPV6_LLDAD_OK = 0x6070,
  DP_IPV6_PREFIX_CHANGED = 0x6080,
};
typedef u32 dp_event;

// ---------------------------------------------------------------------------
// Fragment query answers (the record's action; 0 = undecided).

enum ipfragaction : int {
  IPFRAG_UNDECIDED = 0,
  IPFRAG_WAIT = 1,
  IPFRAG_PASS = 2,
  IPFRAG_REASM = 3,
  IPFRAG_REJECT = 4,
  IPFRAG_DROP = 5,
  IPFRAG_WAIT_COMPLETE = 6,
};

// ---------------------------------------------------------------------------
// Module descriptors and classes.

// Descriptor flags.
enum : u32 {
  DP_MODFLAG_IPV4 = 1,
  DP_MODFLAG_IPV6 = 2,
  DP_MODFLAG_FRAGBOUNDARY = 4,
  DP_MODFLAG_CTRL = 8,
};

// Shared by the variants of one module: init runs at the first registered
// module of the class, exit at the last.
struct dp_modclass {
  int (*init)();  // negative on failure; may be null
  void (*exit)();
  atomic_t refcnt;
};

typedef int (*dp_attach_fn)(dpmod* mod);  // result ignored
typedef void (*dp_detach_fn)(dpmod* mod);
typedef void (*dp_flush_fn)(dpmod* mod);
typedef void (*dp_packet_fn)(dpmod* mod, sk_buff* skb);
typedef void (*dp_frag_fn)(dpmod* mod, sk_buff* skb, ipfragid* frag);
typedef int (*dp_fragquery_fn)(dpmod* mod, sk_buff* skb, ipfragid* frag);  // ipfragaction

// One static descriptor per kind of module; only `next` changes, written by
// registration.
struct dp_module_struct {
  const char* name;
  u32 ctxsize;  // private context of each instance; 0 = none
  u32 flags;    // DP_MODFLAG_*
  dp_modclass* modclass;
  dp_attach_fn attach;
  dp_detach_fn detach;
  dp_flush_fn flush;
  dp_packet_fn snd_packet;
  dp_frag_fn snd_frag;
  dp_fragquery_fn snd_fragquery;
  dp_packet_fn rcv_packet;
  dp_frag_fn rcv_frag;
  dp_fragquery_fn rcv_fragquery;
  dp_module_struct* next;
};

// ---------------------------------------------------------------------------
// Object caches of the framework and of module classes: tables of pointers
// to these records, null-terminated.

struct kmem_cache;
struct dpenv_cache {
  const char* name;
  size_t size;
  kmem_cache* cache;  // null until created
};

// ---------------------------------------------------------------------------
// The environment.

struct dpenv_table {
  void* (*malloc)(size_t size);  // atomic; null on failure
  void (*free)(void* p);
  void (*errprint)(const char* text);
  void (*debugprint)(const char* text);
  void (*infoprint)(const char* text);
  dp_module_struct* modules;  // registry, in registration order
  datapipe* datapipes;        // all pipes, in creation order
  ipaccessset* global_input_filter;
  ipaccessset* global_output_filter;
  void (*fw_logfunction)(const char* text);
  spinlock_t lock;  // guards the list of pipes only
};
extern dpenv_table* dpenv;

#define DP_PRODUCTINFO_LEN 32
struct dp_productinfo_t {
  char serial_number[DP_PRODUCTINFO_LEN];
  char hardware_version[DP_PRODUCTINFO_LEN];
  char software_version[DP_PRODUCTINFO_LEN];
  char bootrom_version[DP_PRODUCTINFO_LEN];
  char modelnumber[DP_PRODUCTINFO_LEN];
};
extern dp_productinfo_t dp_productinfo;

// ---------------------------------------------------------------------------
// Notifier records.

struct datapipe_notifier {
  datapipe_notifier* next;
  dp_event event;
  dpmod* mod;
  void (*func)(dpmod* mod);
};
struct datapipe_enotifier {
  datapipe_enotifier* next;
  dp_event event;
  void* arg;
  void (*func)(datapipe* dp, void* arg);
};

// ---------------------------------------------------------------------------
// Flows and their accelerator sessions.

struct generic_ct;  // the platform's connection-tracking handle
struct datapipe_pa_session {
  datapipe_pa_session* next;
  u32 session;
};
struct datapipe_flow {
  u32 ipversion;  // 4 or 6
  atomic_t queued;  // packets held in connect-on-demand and fragment queues
  datapipe* dp;
  void* connentry;  // the NAT entry or IPv6 tracking entry that owns it
  generic_ct* gct;
  datapipe_pa_session* sessions[2];  // per direction
  atomic_t session_count[2];  // per session class
  u32 countergroup;
  u64 countergroup_time;  // ms of the timer wheel's clock
  s64 latency_ts;  // ns of the raw monotonic clock
  u32 wan_latency;
  u32 lan_latency;
  u32 lisp_hash_valid;
  u32 lisp_hash;
  u16 route_version;
  u8 flag;
  u16 cb_kept;  // the packets' preserved control-block value last seen in send direction
  u32 ta_state;
  void* ta_record;
};

// ---------------------------------------------------------------------------
// Module instance and chain.

enum : u32 {
  DP_CHAIN_CTRL = 0,
  DP_CHAIN_IPV4 = 4,
  DP_CHAIN_IPV6 = 6,
};

struct dpmod {
  datapipe* dp;
  dp_module_struct* desc;
  dpmodchain* chain;
  dpmod* next;  // towards the device end; null at the tail
  dpmod* prev;  // towards the host end; null at the head
  // The next instance that has the slot, in the slot's direction; null:
  // the owner is next. Kept by the chain whenever it changes, so that a hop
  // is one load and one call.
  dpmod* snd_hop;
  dpmod* rcv_hop;
  dpmod* snd_frag_hop;
  dpmod* rcv_frag_hop;
  u32 pkttype;
  u32 encaplen;
  u32 chainkind;  // DP_CHAIN_*
  u32 trace;
  u32 debug;
  // Copies of the descriptor's packet slots: the search for the next
  // handler reads only instances.
  dp_packet_fn snd_packet;
  dp_frag_fn snd_frag;
  dp_fragquery_fn snd_fragquery;
  dp_packet_fn rcv_packet;
  dp_frag_fn rcv_frag;
  dp_fragquery_fn rcv_fragquery;
  datapipe_notifier* notifiers;
  void* ctx;  // zeroed private context, or null
  spinlock_t lock;
  cprocfs_dir* procdir;
  kskbtrace* trace_high;  // host side
  kskbtrace* trace_low;   // device side
};

// Connection status of a chain.
enum : u32 {
  DP_CONN_DISCONNECTED = 0,
  DP_CONN_CONNECTING = 1,
  DP_CONN_CONNECTED = 2,
  DP_CONN_SUSPENDED = 3,
  DP_CONN_RESUMING = 4,
};

// A word that the packet paths read without a lock while state changes,
// on other processors, write it.
template <typename T>
struct dp_lockless {
  T v;
  operator T() const { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
  dp_lockless& operator=(T x) {
    __atomic_store_n(&v, x, __ATOMIC_RELAXED);
    return *this;
  }
};

struct dpmodchain {
  datapipe* dp;
  dpmod* head;  // newest instance, host end: entry in snd direction
  dpmod* tail;  // oldest instance, device end: entry in rcv direction
  dpmod* snd_first;  // from the head, the first instance with snd_packet
  dpmod* rcv_first;  // from the tail, the first instance with rcv_packet
  u32 drop_rx;
  u32 reject_tx;
  dp_lockless<u32> connstatus;  // DP_CONN_*
  void (*connect)(void* arg, sk_buff* skb);
  void* connect_arg;
  void (*disable_native)(void* arg);
  void* disable_native_arg;
  void (*resume)(void* arg, sk_buff* skb);
  void* resume_arg;
  int (*connect_allowed)(datapipe* dp, void* arg);
  void* connect_allowed_arg;
  void (*cb_connected)(datapipe* dp, void* arg);
  void (*cb_suspended)(datapipe* dp, void* arg);
  void (*cb_resumed)(datapipe* dp, void* arg);
  void (*cb_disconnected)(datapipe* dp, int was_connecting, void* arg);
  void* cb_arg;
};

// ---------------------------------------------------------------------------
// ICMP token bucket. Zero f, t, s, p stand for 6, 10, 1, 1.

struct dp_ratelimit {
  u32 burstfactor;  // f
  u32 ticks;        // t, per second
  u32 interval;     // s, seconds
  u32 packets;      // p, per interval
  u32 tokens;
  u32 lasttick;     // in 1/t second of the timer wheel's clock
  u32 capacity;     // f * t * s * p
};
#define DP_RATELIMITS 8

// ---------------------------------------------------------------------------
// Fragment state of a pipe, shared by its four boundary instances.

#define IPFRAG_HASHSIZE 256
struct ipfrag_state {
  u32 memlimit_mode;  // 1 memory levels, 0 packet levels
  s32 mem_high;
  s32 mem_low;
  s32 pkt_high;
  s32 pkt_low;
  u32 fragtime;  // seconds
  spinlock_t lock;
  atomic_t mem_current;
  atomic_t pkt_current;
  ipfragid* hash[IPFRAG_HASHSIZE];
  ipfragid* list_head;
  ipfragid* list_tail;
  ipfragid* free_head;
  ipfragid* free_tail;
  atomic_t on_list;
  atomic_t on_free;
  u32 packets_dropped;
  u32 records_handled;
  u32 records_incomplete;
  u32 search_retries;
};

// Per-direction function table of the fragment boundaries and the
// translators.
struct dp_ports {
  u16 source;
  u16 dest;
};
struct dp_dirfuncs {
  void (*packet)(dpmod* mod, sk_buff* skb);
  void (*packet_drop)(dpmod* mod, sk_buff* skb, u32 reason);
  void (*packet_reject)(dpmod* mod, sk_buff* skb);
  void (*frag)(dpmod* mod, sk_buff* skb, ipfragid* frag);
  int (*fragquery)(dpmod* mod, sk_buff* skb, ipfragid* frag);
  void (*fragtime_exceeded)(dpmod* mod, sk_buff* skb);
  void (*frag_needed)(dpmod* mod, sk_buff* skb, u32 mtu);
  void (*getports)(dpmod* mod, u8 protocol, const u8* l4hdr, dp_ports* out);
  u16 (*fragid_for_rewrite)(dpmod* mod, be32 saddr, u16 id);
};
extern const dp_dirfuncs sndfuncs;
extern const dp_dirfuncs rcvfuncs;

// ---------------------------------------------------------------------------
// Route entry of a pipe.

enum : s32 {
  DP_ROUTE_STATIC = 1,
  DP_ROUTE_DHCP = 2,
  DP_ROUTE_RIPV2 = 3,
  DP_ROUTE_HOST = 5,
};
struct dp_route {
  dp_route* next;
  s32 proto;
  be32 network;  // masked
  u32 prefixlen;
  be32 mask;
  be32 gateway;  // 0: the pipe's gateway
};

// ---------------------------------------------------------------------------
// The datapipe object. Groups marked "area" belong to the module named.

struct dp_dir_ipv4 {
  ipaccessset* fw_low;
  ipaccessset* fw_high;
  be32 ipaddr;
  u16 mtu;
  u16 wantmtu;  // 0 = none
  u16 usemtu;
  u16 mss;
};

struct dp_owner_side {
  void* ctx;
  void (*packet)(void* ctx, sk_buff* skb);
  void (*packet_drop)(void* ctx, sk_buff* skb, u32 reason);
  void (*packet_filtered)(void* ctx, sk_buff* skb);
};

// IPv4-in-IPv6 and IPv6 state (area of the IPv6 control).
struct dp_ipv6_state {
  u16 mtu;
  u16 mss;
  u16 dslite_mtu;  // 0 = none
  u8 linklocal[16];
  u8 remote_linklocal[16];
  u8 gua[16];
  u8 gua2[16];  // the address beside the global one
  u8 remote[16];
  u8 pd_prefix[16];
  u8 pd_prefixlen;
  u8 ra_dns[3][16];
  u8 dhcp_dns[3][16];
  u32 ip4mode;     // configured IPv4 mode (0..11; 4 off), IPv6 control
  u32 ip4actmode;  // active IPv4 mode
  u32 softwire_configured;  // a MAP-T, MAP-E or lw4o6 configuration is present
  // MTU candidates of the IPv6 control (0: none): link, pipe, router
  // advertisement, PPP.
  u16 l0mtu;
  u16 pipe_mtu;
  u16 ra_mtu;
  u16 ppp_mtu;
  // The address built from a router advertisement, and whether neighbour
  // discovery uses it as the pipe's global address.
  u8 ra_gua[16];
  u8 ra_gua_valid;
  u8 use_global_ra_for_ndisc;
  u8 exclude_prefix[16];
  u8 exclude_prefixlen;
  alignas(8) u8 aftr[16];  // all zero: none; read and written as two words
};

// Softwire records and addresses of the pipe (ipv6/s46_rules.h). The
// control installs and removes the records inside the IPv6 control's
// section; packet paths read the record pointers once (READ_ONCE), and an
// address only through dp_softwire_read_addrs, which retries while `seq` is
// odd or moved: a 16-byte address is never seen half written.
struct s46_pref64;
struct s46_map_t_rules;
struct s46_map_e_rules;
struct s46_lw4o6_config;
struct ip4to6_state;
struct s46_464xlat_config {
  s46_pref64* pref64;  // ordered by source; the first is the one in use
  u32 count;
  be32 clat_ipv4;
  u8 clat_ipv6[16];
};
struct dp_softwire_state {
  s46_map_t_rules* map_t;
  s46_map_e_rules* map_e;
  s46_lw4o6_config* lw4o6;
  s46_464xlat_config xlat;
  u8 xlat_ifid[8];  // drawn once, kept for the pipe's life
  u32 seq;          // odd while `addr`, `addr_valid` or the AFTR change
  u8 addr_valid;
  alignas(8) u8 addr[16];  // MAP CE, lw4o6 B4 or CLAT address; two words
  ip4to6_state* ip4to6;  // the 4to6 modules' shared state, null without them
};

// IPv6 option bits: settings of the connection layer and what router
// advertisements and duplicate address detection found. Set and cleared
// atomically (dp_set_ip6opt): packet paths and the control write them.
enum : u8 {
  DP_IP6OPT_RA_RECEIVED = 0x01,
  DP_IP6OPT_PD_SHARED = 0x02,
  DP_IP6OPT_IGNORE_RA_O = 0x04,
  DP_IP6OPT_NO_RS_LLOPT = 0x08,
  DP_IP6OPT_RA_M = 0x10,
  DP_IP6OPT_RA_O = 0x20,
  DP_IP6OPT_DAD_DONE = 0x40,
  DP_IP6OPT_LL_USABLE = 0x80,
};

// How the IPv6 control learned the pipe's global address.
enum : u32 {
  IP6CTL_LEARNED_NONE = 0,
  IP6CTL_LEARNED_RA = 1,
  IP6CTL_LEARNED_IA_NA = 2,
  IP6CTL_LEARNED_IA_PD = 3,
  IP6CTL_LEARNED_6TO4 = 4,
  IP6CTL_LEARNED_6RD = 5,
  IP6CTL_LEARNED_LISP = 6,
  IP6CTL_LEARNED_PD_EX = 7,
};

// The IPv6 control's state (area of ip6ctl; the module has no context of
// its own). The configured and active IPv4 modes are in dp_ipv6_state,
// where the per-packet tunnel predicate reads them. Changed only inside
// `section` (datapipe/dpsection.h).
struct ip6ctl_state {
  dpmod* instance;  // null while detached
  u32 ip6mode;
  u32 ip6actmode;
  u32 addr_learned;  // IP6CTL_LEARNED_*
  u32 use_tunnel;
  u32 use_6rd;
  u32 mtu_notified;
  dpmod* ra_needed_mod;
  void (*ra_needed)(dpmod* mod, u32 items);
  u32 got_no_aftr;
  u32 got_no_softwire;
  u16 dslite_mtu;
  u16 static_prefix_set;
  u16 static_wg_params_set;
  u16 static_params_set;
  u8 static_prefix[16];
  u32 static_prefixlen;  // as given; beyond 128 it counts as 128
  u32 wan_use_firstprefix;
  u8 wan_prefix[16];
  u32 wan_ifid_automatic;
  u8 wan_ifid[16];
  u8 wan_dns1[16];
  u8 wan_dns2[16];
  u32 dhcpv6_use_wanted_prefixlen;
  u32 dhcpv6_wanted_prefixlen;
  u32 dhcpv6_rapid_commit;
  u32 dhcpv6_request_aftrfqdn;
  u32 dhcpv6_request_softwire;
  u8 pcp_server6[16];
  be32 pcp_server4_dhcpv4;
  be32 pcp_server4_dhcpv6;
  u8 ifid_unnumbered[16];  // low 64 bits used
  dp_section section;
};

// An owner callback: function and its opaque argument.
template <typename F>
struct dp_cb {
  F func;
  void* arg;
};

struct dp_ipv6_callbacks {
  dp_cb<void (*)(datapipe*, void*, ...)> addrinfo, dnsserver, ntpserver, tr069info, uspinfo,
      replicat_option, dhcpoption_zerotouch, aftr, aftrfqdn, ip4_464xlat_detection_wanted,
      ip4_464xlat_prefix, noaftr, nosoftwire, ip4actmode, mtu, prefix, addr_learned, ip6actmode;
  // Called with the kind of the batch's source.
  void (*got_begin)(datapipe*, void*, u32 kind);
  void (*got_commit)(datapipe*, void*, u32 kind);
  void* got_arg;
  void (*bound)(datapipe*, void*);
  // Called with the status code and text of the lost binding.
  void (*unbound)(datapipe*, void*, u32 code, const char* text);
  void* bound_arg;
};

// NAT state (area of ipmasq).
enum : u32 {
  DP_NAT_MASQUERADING = 0,
  DP_NAT_TRANSPARENT = 1,
  DP_NAT_STATEFUL_INSPECTION = 2,
};
// A masquerading address range of the NAT: address and mask, in network
// order.
#define DP_NAT_MASQ_RANGES 8
struct dp_masq_range {
  be32 addr;
  be32 mask;
};
struct dp_nat_state {
  u32 mode;
  u32 sip_alg;
  void* ct_arg;
  void (*ct_newconn)(void* arg, ...);
  void (*ct_cb2)(void* arg, ...);
  void (*ct_cb3)(void* arg, ...);
  void* tables;  // the NAT module's own tables
  u16 portrange_low;   // configured NAT port range (ipmasq)
  u16 portrange_high;
  u32 portmng_nports;  // usable ports of the port management
  dp_masq_range masq_ranges[DP_NAT_MASQ_RANGES];  // nat/ipmasq_ranges.h
  u32 masq_nranges;
};

// ICMP rate limiting and echo handling.
enum : u32 {
  DP_ICMP_IGNORE_ECHO_V4 = 0x1,
  DP_ICMP_IGNORE_ECHO_V6 = 0x2,
};
struct dp_icmp_state {
  u32 echoflags;
  dp_ratelimit rl[DP_RATELIMITS];  // buckets 1..8 at index 0..7
};

#define DP_ATTACK_KINDS 7

// Hold queue of connmod/ip6_connmod, one per chain: packets sent while
// the connection is not up. While a packet waits, its fragment record (or
// null) is kept in its cb_ptr.
#define DP_CONNMOD_QLEN 10
struct dp_connmod_queue {
  sk_buff_head queue;
  dpmod* owner;  // null while detached
};

// Byte counters of dpstat: 64-bit counts kept as two 32-bit words, high
// word first (dp_u64_add_u32).
struct dp_bytestat {
  u32 rcv_bytes[2];
  u32 snd_bytes[2];
};

// The protocol filter of dpfilter4/dpfilter6: 0 SIP, 1 SMTP, 2 SSDP.
#define DP_FILTERS 3
enum : u32 {
  DP_FILTER_SND = 0x1,         // send direction (forwarded packets)
  DP_FILTER_RCV = 0x2,         // receive direction
  DP_FILTER_SND_LOCAL = 0x4,   // also locally generated packets in send direction
};
struct dp_filter_entry {
  u32 on;
  u32 snd_forwarded;  // refused in send direction, came in on a LAN interface
  u32 rcv;            // refused in receive direction
  u32 directions;     // DP_FILTER_*
  u32 snd_local;      // refused locally generated packets in send direction
};

// A TWAMP-Light reflector's settings and counts (twamp, ip6_twamp): set by
// the owner whether or not the module is in the pipe. The packet path reads
// the settings without a lock and counts on every processor at once.
struct twamp_state {
  dp_lockless<u8> enabled;
  dp_lockless<u16> port;
  dp_lockless<u8> maxttl;  // highest arrival TTL or hop limit reflected
  u32 npkt_valid;          // the counters: relaxed atomic additions
  u32 npkt_too_small;
  u32 npkt_resized;
  u32 npkt_ttl_too_high;
};
enum : u32 {
  DP_TWAMP_V4 = 0,
  DP_TWAMP_V6 = 1,
};

// The VPN context of a VPN interface's pipe: how the VPN layer reaches the
// Internet when it sends. The core fills both with each VPN configuration:
// the IPv4 Internet interface's number + 32, and that interface's pipe.
struct dp_vpnctx {
  u32 internet_nr;
  datapipe* internet_dp;
};

struct datapipe {
  u32 pkttype;
  u32 encaplen;
  u32 security;
  u32 debug;
  char* name;
  s32 port;
  s32 lispgroup;
  s32 ifacenr;

  // box information
  u32 add_device_vendor_options;
  char* box_oui;
  char* box_serial;
  char* box_productclass;

  u32 dropcounter[DP_DROP_COUNTERS][2];  // {snd, rcv}

  dp_owner_side snd;  // device end
  dp_owner_side rcv;  // host end

  dp_dir_ipv4 snd4;  // WAN side
  dp_dir_ipv4 rcv4;  // host side
  u16 l0mtu;
  be32 last_snd_ipaddr;
  be32 masqaddr;
  be32 internal_ipaddr;
  s46_port_restriction* port_restriction;
  u16 fragid_counter;  // identifications rewritten into the port set
  cprocfs_dir* procdir;
  dpmod* pseudomod;  // "datapipe", set by dp_create_complete
  u32 lte_hack;
  u32 is_erouter;
  u32 emta_fake_pacm;
  be32 gateway;

  dp_route* routes;
  u32 static_routes_suppressed;
  u32 suppress_static_with_dhcp;
  spinlock_t routes_lock;  // learners change the list while packet paths look up

  be32 ntp[2];
  u32 ondemand_disabled;
  atomic_t pa_sessions[2];
  be32 netmask;
  u32 prefixlen;
  be32 broadcast;
  be32 network;
  u8 macaddr[6];
  u32 rtpstate;

  datapipe* next;  // environment's list of pipes

  dpmodchain ctrlchain;
  dpmodchain ipv4chain;
  dp_ipv6_state ipv6;
  ip6ctl_state ip6ctl;
  dpmodchain ipv6chain;
  u8 ipv6_hoplimit;

  u8 ipv6_options;  // DP_IP6OPT_*
  u32 ipv6_dhcpc_mode;
  dp_ipv6_callbacks ip6cb;
  dp_cb<void (*)(datapipe*, void*, int, u32, u32, u32)> portrestriction_cb;
  u32 vpntype;
  void* vpninfo;  // the pipe's VPN associations (vpn), null = none
  dp_vpnctx* vpnctx;  // made by the VPN layer on a VPN pipe; null = none

  datapipe_enotifier* enotifiers;

  dp_cb<void (*)(datapipe*, void*)> routes_commit_cb;
  dp_cb<void (*)(datapipe*, void*, int, u32, u32, const char*)> error_cb;
  dp_cb<void (*)(datapipe*, void*, u32, u32)> attack_cb;
  u32 attack_count[DP_ATTACK_KINDS];
  ctimer* attack_timer;
  dp_cb<void (*)(datapipe*, void*)> flush_cb;
  dp_cb<void (*)(datapipe*, void*, datapipe_flow*)> flow_created_cb;
  dp_cb<void (*)(datapipe*, void*, datapipe_flow*)> flow_latency_cb;
  void (*flow_ta_destroyed_cb)(datapipe_flow* flow);
  dp_cb<int (*)(datapipe*, void*, be32)> is_badguy4;
  dp_cb<int (*)(datapipe*, void*, const u8*)> is_badguy6;
  dp_cb<void (*)(datapipe*, void*, u16)> mtu_cb;
  dp_cb<void (*)(datapipe*, void*, uintptr_t, const u8*)> gwmac_cb;

  u16 route_version;

  ipfrag_state frag;    // area of the fragment boundaries
  dp_nat_state nat;     // area of ipmasq
  dp_icmp_state icmp;   // ICMP answers
  twamp_state twamp[2];  // DP_TWAMP_V4, DP_TWAMP_V6
  struct pingresp_addr* pingresp_addrs;  // echo responder's further addresses
  struct igmpflt_ctx* igmpflt;  // the IGMP send filter's context while attached
  struct ipfw_user_ctx* ipfw_user;  // the per-user firewall's sets and URL filter while attached
  struct ipfw_user_ctx* ip6_fw_user;  // the same of the IPv6 per-user firewall

  // Other module areas, each owned by its module.
  u32 netbiosfilter;
  u32 netbiosbrowsefilter;
  u32 netbiosbrowse_state;
  dp_connmod_queue connmod_queue[2];  // connmod hold queues: 0 IPv4, 1 IPv6
  dp_bytestat dpstat;  // byte statistics (dpstat)
  dp_filter_entry dpfilter[DP_FILTERS];  // protocol drop filter (dpfilter4/6)
  struct dnsmasq_state* dnsmasq;  // DNS masquerading: server selection and tables
  struct dnspreconn_state* dnspreconn;  // pre-connection DNS: filters and static entries
  struct onlinecheck_state* onlinecheck;  // online check: both instances' one state
  struct bfdecho_state* bfdecho;          // BFD echo check: both instances' one state
  struct ripv2_ctx* ripv2;                // RIPv2: the instance's context while attached
  struct ip6_radvd_ctx* ip6_radvd;        // RA sender: the instance's context while attached
  struct ip6_dhcpd_ctx* ip6_dhcpd;        // DHCPv6 server stub: the instance's context while attached
  struct ip6_addrconf_ctx* ip6_addrconf;  // RS/RA client: the instance's context while attached
  struct ip6_ndisc_ctx* ip6_ndisc;        // neighbour discovery: the instance's context while attached
  dp_softwire_state s46;  // softwire records and addresses (ipv6)
  struct ip6_6to4_state* ip6_6to4;       // 6to4/6rd: both halves' one state while one is attached
  struct gre_context* gre;  // GRE tunnels: both instances' one context while one is attached
  struct ip6_dhcpc_context* ip6_dhcpc;   // the DHCPv6 client's context while attached
  struct ip6_ct_ctx* ip6_ct;  // IPv6 firewall: the instance's context while attached
  u32 ip6_ct_cap_logged;      // second its table-full line was last printed
  u32 ip6_ct_bug_logged[3];   // IPv6 firewall: second (+1) each of its header-chain lines was last printed
  struct ct_index* ip6_ct_index;  // IPv6 firewall: its endpoint index, under the instance lock
};

// ---------------------------------------------------------------------------
// Environment (dpenv.cpp).

int dpenv_init(dpenv_table* table);
int dpenv_exit();
int dpenv_register_module(dp_module_struct* desc);
void dpenv_set_serial_number(const char* text);
void dpenv_set_hardware_version(const char* text);
void dpenv_set_software_version(const char* text);
void dpenv_set_bootrom_version(const char* text);
void dpenv_set_modelnumber(const char* text);

void dpenv_errmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dpenv_infomsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// dpenv_errmsg through a limiter (support/cratelimit.h): the line of a
// packet's fault, which a flood of packets must not turn into a flood of
// lines.
struct cmsglimit;
void dpenv_errmsg_limited(struct cmsglimit* limit, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dpenv_notice(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dpmod_errmsg(dpmod* mod, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dpmod_debugmsg(dpmod* mod, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dpmod_trace(dpmod* mod, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dpmod_notice(dpmod* mod, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dpmod_infomsg(dpmod* mod, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void dpmod_bugmsg(dpmod* mod, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dp_debugmsg(datapipe* dp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void* dpenv_malloc(size_t size);
void* dpenv_malloc0(size_t size);
char* dpenv_strdup(const char* text);
void dpenv_free(void* p);
void* dpmod_malloc(dpmod* mod, size_t size);
void* dpmod_malloc0(dpmod* mod, size_t size);
char* dpmod_strdup(dpmod* mod, const char* text);
void dpmod_free(dpmod* mod, void* p);

int dpenv_create_caches(dpenv_cache* const* table);
void dpenv_destroy_caches(dpenv_cache* const* table);
void* dpenv_cache_alloc(dpenv_cache* cache);
void dpenv_cache_free(dpenv_cache* cache, void* obj);

void dpenv_set_global_input_filter(ipaccessset* set);
void dpenv_set_global_output_filter(ipaccessset* set);
ipaccessset* dpenv_get_global_input_filter();
ipaccessset* dpenv_get_global_output_filter();
void dpenv_set_fw_logfunction(void (*func)(const char* text));
int dpenv_walk_datapipes(int (*func)(datapipe* dp, void* a, void* b, void* c), void* a, void* b, void* c);
int dpenv_poll();

// The framework's caches, in order: "datapipe", "datapipe_mod",
// "datapipe_notifier", "datapipe_flow", "datapipe_enotifier",
// "datapipe_pa_session".
extern dpenv_cache dp_cache_datapipe, dp_cache_mod, dp_cache_notifier, dp_cache_flow,
    dp_cache_enotifier, dp_cache_pa_session;

// The 68 descriptors in registry order (the words <name>_module_desc).
#define DP_REGISTRY_SIZE 68
extern dp_module_struct* const* const dp_registry_table[DP_REGISTRY_SIZE];

// ---------------------------------------------------------------------------
// Pipe object and chains (datapipe.cpp).

datapipe* dp_create(u32 pkttype, u32 security, void* snd_ctx, void (*snd_packet)(void*, sk_buff*),
                    void (*snd_packet_drop)(void*, sk_buff*, u32), void (*snd_packet_filtered)(void*, sk_buff*),
                    void* rcv_ctx, void (*rcv_packet)(void*, sk_buff*),
                    void (*rcv_packet_drop)(void*, sk_buff*, u32), void (*rcv_packet_filtered)(void*, sk_buff*));
int dp_add_module(datapipe* dp, const char* name);
int dp_create_complete(datapipe* dp);
int dp_destroy(datapipe* dp);
void dp_disable_ondemand(datapipe* dp, u32 flag);
int dpmod_tracepoints_enable(dpmod* mod, int enable, int autoactivate);
dpmod* dpmodchain_find_module(dpmod* first, const char* name);
// The first instance of that name: control chain, IPv4 chain, IPv6 chain.
dpmod* dp_module_get(datapipe* dp, const char* name);
// Owner flush callback, then every instance's flush slot.
void dp_flush(datapipe* dp);

// Hooks into later parts of the framework that pipe creation and
// destruction call; defined where those parts live.
void dp_recalc_mtu(datapipe* dp, const char* reason);
void dp_icmp_ratelimit_init(datapipe* dp);
void dp_unregister_all_notifier(datapipe* dp);
void dpmod_unregister_all_notifier(dpmod* mod);
void dp_free_all_routes(datapipe* dp);
void dp_stop_attack_timer(datapipe* dp);
void dp_unset_box_info(datapipe* dp);
int dp_register_procfs_files(datapipe* dp);

// Files of an instance's /proc directory (dpprocfs.cpp); the show and
// control functions receive the instance. 0, or -1.
int dpmod_register_procfs(dpmod* mod, const char* name, cprocfs_show_fn show);
int dpmod_register_procfs_control(dpmod* mod, const char* name, cprocfs_show_fn help, cprocfs_write_fn control);
void dpmod_unregister_all_procfs(dpmod* mod);
// Services the pipe's views read: the texts of the IPv4 and IPv6 modes and
// the static-prefix flag (ipv6), the outer addresses of the pipe's IPsec
// (vpn).
const char* ip4ctl_mode2str(u32 mode);
const char* ip6ctl_mode2str(u32 mode);
int dp_ip6_get_static_prefix_set(datapipe* dp);
be32 ipsec_get_snd_addr(datapipe* dp);
be32 ipsec_get_rcv_addr(datapipe* dp);
void dp_call_notifier(datapipe* dp, dp_event event);

// ---------------------------------------------------------------------------
// Packet passing (dppacket.cpp).

void dp_snd_packet(datapipe* dp, sk_buff* skb);
void dp_rcv_packet(datapipe* dp, sk_buff* skb);
void dpmod_snd_packet(dpmod* mod, sk_buff* skb);
void dpmod_rcv_packet(dpmod* mod, sk_buff* skb);
void dpmod_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
void dpmod_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
int dpmod_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag);
int dpmod_rcv_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag);
void dpmod_snd_packet_drop(dpmod* mod, sk_buff* skb, u32 reason);
void dpmod_rcv_packet_drop(dpmod* mod, sk_buff* skb, u32 reason);
void dpmod_swap_hardheader(dpmod* mod, sk_buff* skb);
void dphelper_swap_hardheader(u32 pkttype, sk_buff* skb);
sk_buff* dpmod_replace_in_packet(dpmod* mod, sk_buff* skb, u8* pos, int olen, const u8* nbytes, int nlen);
sk_buff* dpmod_replace_in_packet_raw(dpmod* mod, sk_buff* skb, u8* pos, int olen, const u8* nbytes, int nlen);
// Connection key of a flow: reverse set in snd direction.
void dp_getports(u8 protocol, const u8* l4hdr, dp_ports* out, int reverse);
void dpmod_snd_getports(dpmod* mod, u8 protocol, const u8* l4hdr, dp_ports* out);
void dpmod_rcv_getports(dpmod* mod, u8 protocol, const u8* l4hdr, dp_ports* out);

// Entry, re-injection and turn-around.
void dpmod_v4_dp_snd_packet(dpmod* mod, sk_buff* skb);
void dpmod_v6_dp_snd_packet(dpmod* mod, sk_buff* skb);
void dpmod_v4_dp_rcv_packet(dpmod* mod, sk_buff* skb);
void dpmod_v6_dp_rcv_packet(dpmod* mod, sk_buff* skb);
sk_buff* dp_packet_change_direction_to_snd(datapipe* dp, sk_buff* skb);
sk_buff* dp_packet_change_direction_to_rcv(datapipe* dp, sk_buff* skb);
sk_buff* dp_packet_change_direction_to_rcv_allow_pa(datapipe* dp, sk_buff* skb);
void dp_v4_set_drop_rx_flag(datapipe* dp, u32 flag);
void dp_v6_set_drop_rx_flag(datapipe* dp, u32 flag);
void dp_v4_set_reject_tx_flag(datapipe* dp, u32 flag);

// A refused send of a chain with reject_tx (ICMP answers); defined with the
// ICMP answers.
void dpmod_snd_packet_noroute(dpmod* mod, sk_buff* skb);
// The connection-tracking reference of a packet set against its flow on
// entry; defined with the flows.
void dp_packet_reconcile_flow(sk_buff* skb);
// Releases and clears the packet's connection-tracking reference.
void dp_packet_release_ct(sk_buff* skb);

// ===========================================================================
// Events, MTU and address state (dpevent.cpp).

int dp_register_notifier(datapipe* dp, dp_event event, void* arg, void (*func)(datapipe* dp, void* arg));
int dpmod_register_notifier(dpmod* mod, dp_event event, void (*func)(dpmod* mod));
int dp_unregister_notifier(datapipe* dp, void* arg, void (*func)(datapipe* dp, void* arg));
// The event number of a chain-relative code for an instance's chain.
u32 dpmod_event(const dpmod* mod, u32 code);

// The smallest send or receive MTU the pipe takes: an IPv4 header and eight
// bytes of data must fit, or the MSS wraps and fragmenting loops.
#define DP_MTU_MIN 68
// Wanted, line and DS-Lite MTUs below this are ignored.
#define DP_MTU_WANT_MIN 576

void dp_set_l0mtu(datapipe* dp, u16 mtu);
void dp_set_mtu(datapipe* dp, u16 rcvmtu, u16 sndmtu);
void dp_set_rcv_mtu(datapipe* dp, u16 mtu);
void dp_set_snd_mtu(datapipe* dp, u16 mtu);
void dp_set_wantmtu(datapipe* dp, u16 rcvwant, u16 sndwant);
void dp_set_rcv_wantmtu(datapipe* dp, u16 want);
void dp_set_snd_wantmtu(datapipe* dp, u16 want);
void dp_set_dslite_mtu(datapipe* dp, u16 mtu);

void dp_set_ipaddr(datapipe* dp, be32 rcvaddr, be32 sndaddr);
void dp_set_rcv_ipaddr(datapipe* dp, be32 addr);
void dp_set_snd_ipaddr(datapipe* dp, be32 addr);
void dp_set_masqaddr(datapipe* dp, be32 addr);
void dp_set_ipv6_gua(datapipe* dp, const u8* addr, const u8* remote);
// A length beyond 128 counts as 128.
void dp_set_ipv6_pd_prefix(datapipe* dp, const u8* prefix, u32 prefixlen);
// The same without the event: true when the address (prefix) changed, and
// the caller raises DP_IPV6_ADDR_CHANGED (DP_IPV6_PREFIX_CHANGED) itself.
bool dp_store_ipv6_gua(datapipe* dp, const u8* addr, const u8* remote);
bool dp_store_ipv6_pd_prefix(datapipe* dp, const u8* prefix, u32 prefixlen);
void dp_set_ipv4_dnsservers(datapipe* dp, be32 first, be32 second);

int dp_port_restriction_enable(datapipe* dp, u8 offset_bits, u8 psid_len, u16 psid);

void dpmod_call_errorcb(dpmod* mod, int kind, u32 code, const char* text);
void dpmod_call_ipv4_errorcb(dpmod* mod, int kind, u32 code, const char* text);
void dpmod_call_ipv6_errorcb(dpmod* mod, int kind, u32 code, const char* text);

int dpmod_get_virtualaddress(dpmod* mod, be32* out, u8 protocol, be32 saddr, be32 daddr, u16 sport, u16 dport);
int dpmod_is_virtualaddress(dpmod* mod, be32 addr);

void dp_set_mtu_cb(datapipe* dp, void (*func)(datapipe*, void*, u16), void* arg);
void dp_set_gwmac_report_cb(datapipe* dp, void (*func)(datapipe*, void*, uintptr_t, const u8*), void* arg);
void dp_set_is_ipaddr_a_badguy_func(datapipe* dp, int (*func)(datapipe*, void*, be32), void* arg);
void dp_set_is_ip6addr_a_badguy_func(datapipe* dp, int (*func)(datapipe*, void*, const u8*), void* arg);

// Attack kinds 0 to 6; the first of a quiet period is reported at once, the
// rest are counted and reported every 30 seconds.
#define DP_ATTACK_DELAY_SECS 30
void dpmod_attack_event(dpmod* mod, u32 kind);
void dpmod_gwmac_report(dpmod* mod, uintptr_t addr, const u8* mac);

// ---------------------------------------------------------------------------
// Chain connection state (dpchain.cpp).

void dpmodchain_connected(dpmodchain* chain);
void dpmodchain_resumed(dpmodchain* chain);
void dpmodchain_suspended(dpmodchain* chain);
void dpmodchain_disconnected(dpmodchain* chain);
int dpmodchain_connecting(dpmodchain* chain);
int dpmodchain_setup_connection(dpmodchain* chain);
int dpmod_setup_connection(dpmod* mod, sk_buff* skb);
int dpmod_resume_connection(dpmod* mod, sk_buff* skb);
int dpmod_connallowed(dpmod* mod);
int dpmod_isconnected(dpmod* mod);
int dpmod_issuspended(dpmod* mod);
int dpmod_isconnecting(dpmod* mod);
u32 dpmodchain_get_connstatus(dpmodchain* chain);

void dpmodchain_set_connectfunc(dpmodchain* chain, void (*func)(void* arg, sk_buff* skb), void* arg);
void dpmodchain_set_resumefunc(dpmodchain* chain, void (*func)(void* arg, sk_buff* skb), void* arg);
void dpmodchain_set_connect_allowfunc(dpmodchain* chain, int (*func)(datapipe* dp, void* arg), void* arg);
void dpmodchain_set_disable_native_func(dpmodchain* chain, void (*func)(void* arg), void* arg);
void dpmodchain_set_connstatus_callbacks(dpmodchain* chain, void (*connected)(datapipe*, void*),
                                         void (*suspended)(datapipe*, void*), void (*resumed)(datapipe*, void*),
                                         void (*disconnected)(datapipe*, int, void*), void* arg);

// ---------------------------------------------------------------------------
// ICMP errors, rejects and TCP resets (dpicmp.cpp). Every operation that
// takes a packet consumes it.

// Buckets by number 1..8 (index 0..7 of dp_icmp_state::rl).
enum : u32 {
  DP_RL_DESTUNREACH = 0,
  DP_RL_TIMEEXCEEDED = 1,
  DP_RL_ECHOREPLY = 2,
  DP_RL_ECHOREQUEST = 3,
  DP_RL6_DESTUNREACH = 4,
  DP_RL6_TOOBIG_TIMEEXCEEDED = 5,
  DP_RL6_ECHOREPLY = 6,
  DP_RL6_ECHOREQUEST = 7,
};
u32 adjust_ratelimit(dp_ratelimit* rl);
int dpmod_ratelimit_allow(dp_ratelimit* rl);
int dpmod_icmp_ratelimit_allow(dpmod* mod, u8 type, u8 code);
int dpmod_icmp6_ratelimit_allow(dpmod* mod, u8 type);

// Locates the network and transport headers of a packet (IPv6 on the IPv6
// chain, else IPv4) and remembers the transport protocol. The transport
// header's offset from the data, or -1 when the headers are not there.
int dpmod_locate_transport(dpmod* mod, sk_buff* skb, u8* protocol);
int dpmod_is_icmp_error(dpmod* mod, sk_buff* skb);
int dpmod_is_icmpv6_error(dpmod* mod, sk_buff* skb);

sk_buff* dphelper_replace_with_icmp(u32 pkttype, be32 saddr, sk_buff* skb, u8 type, u8 code, u32 info);
sk_buff* dpmod_replace_with_icmp(dpmod* mod, be32 saddr, sk_buff* skb, u8 type, u8 code, u32 info);
// A null or all-zero source answers from the offending destination.
sk_buff* dpmod_replace_with_icmpv6(dpmod* mod, const u8* saddr, sk_buff* skb, u8 type, u8 code, u32 info);
sk_buff* replace_with_tcprst(dpmod* mod, sk_buff* skb);
sk_buff* replace_with_tcprst_ipv6(dpmod* mod, sk_buff* skb);

// Towards the host (the packet came from the host).
void dpmod_rcv_icmp(dpmod* mod, sk_buff* skb, u8 type, u8 code, u32 info);
void dpmod_rcv_icmpv6(dpmod* mod, sk_buff* skb, u8 type, u8 code, u32 info);
void dpmod_rcv_frag_needed(dpmod* mod, sk_buff* skb, u32 mtu);
void dpmod_snd_fragtime_exceeded(dpmod* mod, sk_buff* skb);
// Towards the device (the packet came from the device); rate-limited.
void dpmod_snd_icmp(dpmod* mod, sk_buff* skb, u8 type, u8 code, u32 info);
void dpmod_snd_icmpv6(dpmod* mod, sk_buff* skb, u8 type, u8 code, u32 info);
void dpmod_snd_frag_needed(dpmod* mod, sk_buff* skb, u32 mtu);
void dpmod_rcv_fragtime_exceeded(dpmod* mod, sk_buff* skb);

void dpmod_snd_packet_reject(dpmod* mod, sk_buff* skb);
void dpmod_rcv_packet_reject(dpmod* mod, sk_buff* skb);
// dpmod_snd_packet_noroute: declared with packet passing above.

// ---------------------------------------------------------------------------
// Parameter and callback operations (dpops.cpp).

int dp_setname(datapipe* dp, const char* name);
void dp_setport(datapipe* dp, s32 port);
void dp_setlispgroup(datapipe* dp, s32 group);
void dp_setifacenr(datapipe* dp, s32 nr);
void dp_setvpntype(datapipe* dp, u32 type);
int dp_set_box_info(datapipe* dp, const char* oui, const char* serial, const char* productclass);
void dp_dhcp_set_add_device_vendor_options(datapipe* dp, u32 flag);

void dp_set_security(datapipe* dp, u32 level);
void dp_set_gateway(datapipe* dp, be32 addr);
be32 dp_get_gateway(datapipe* dp);
void dp_set_netmask(datapipe* dp, be32 mask);
be32 dp_get_netmask(datapipe* dp);
void dp_set_macaddr(datapipe* dp, const u8* mac);
void dp_get_macaddr(datapipe* dp, u8* mac);
void dp_set_internal_ipaddr(datapipe* dp, be32 addr);
be32 dp_get_internal_ipaddr(datapipe* dp);
void dp_set_ntp_servers(datapipe* dp, be32 first, be32 second);
void dp_get_ntp_servers(datapipe* dp, be32* first, be32* second);
void dp_set_rtpstate(datapipe* dp, u32 value);
void dp_set_lte_hack(datapipe* dp, u32 value);
void dp_set_is_erouter(datapipe* dp, u32 value);
void dp_set_emta_fake_pacm(datapipe* dp, u32 value);
void dp_set_ipv6_dhcpc_mode(datapipe* dp, u32 mode);
void dp_set_ipv6_pd_prefix_shared(datapipe* dp, u32 flag);
// Sets or clears DP_IP6OPT_* bits atomically; reads them.
void dp_set_ip6opt(datapipe* dp, u8 bit, bool on);
bool dp_ip6opt(const datapipe* dp, u8 bit);
void dp_set_ignore_ra_o_flag(datapipe* dp, u32 flag);
void dp_set_enable_rs_linklayer_option(datapipe* dp, u32 flag);
void dp_set_ipv6_linklocal(datapipe* dp, const u8* local, const u8* remote);
void dp_get_ipv6_linklocal(datapipe* dp, u8* local, u8* remote);
void dp_get_ipv6_gua(datapipe* dp, u8* gua, u8* gua2);
u16 dp_get_snd_mtu(datapipe* dp);
u16 dp_get_snd_wantmtu(datapipe* dp);
u16 dp_get_snd_usemtu(datapipe* dp);
u16 dp_get_rcv_usemtu(datapipe* dp);
u16 dp_get_ipv6_mtu(datapipe* dp);
be32 dp_get_snd_ipaddr(datapipe* dp);
be32 dp_get_rcv_ipaddr(datapipe* dp);
be32 dp_get_masqaddr(datapipe* dp);
int dp_get_ipv4_dnsservers(datapipe* dp, be32* first, be32* second);
u32 dp_get_number_of_pa_sessions(datapipe* dp);
int dp_ip4_enabled(datapipe* dp);
int dp_ip6_enabled(datapipe* dp);
int dp_is_my_in6_addr(datapipe* dp, const u8* addr);

void dp_set_ipmasq_masquerading(datapipe* dp);
void dp_set_ipmasq_transparent(datapipe* dp);
void dp_set_ipmasq_stateful_inspection(datapipe* dp);
void dp_set_ipmasq_connection_tracking(datapipe* dp, void* arg, void (*newconn)(void*, ...), void (*cb2)(void*, ...),
                                       void (*cb3)(void*, ...));
void dp_set_ipmasq_sip_alg(datapipe* dp, u32 flag);
void dp_set_ipfw_snd_low(datapipe* dp, ipaccessset* set);
void dp_set_ipfw_snd_high(datapipe* dp, ipaccessset* set);
void dp_set_ipfw_rcv_low(datapipe* dp, ipaccessset* set);
void dp_set_ipfw_rcv_high(datapipe* dp, ipaccessset* set);
ipaccessset* dp_get_ipfw_snd_high(datapipe* dp);
void dp_set_netbiosfilter(datapipe* dp, u32 flag);
void dp_set_netbiosbrowsefilter(datapipe* dp, u32 flag);
void dp_set_ipfrag_time(datapipe* dp, u32 secs);
void dp_set_ipfrag_packetlimit(datapipe* dp, s32 low, s32 high);
void dp_set_icmp_echo_ignore(datapipe* dp);
void dp_set_icmp_echo_reply(datapipe* dp);
void dp_set_icmp_rate_destunreach(datapipe* dp, u32 interval, u32 burstfactor);
void dp_set_icmp_rate_timeexceeded(datapipe* dp, u32 interval, u32 burstfactor);
void dp_set_icmp_rate_echoreply(datapipe* dp, u32 interval, u32 burstfactor);

int dp_port_restriction_disable(datapipe* dp);
void dp_set_ipv4_portrestriction_cb(datapipe* dp, void (*func)(datapipe*, void*, int, u32, u32, u32), void* arg);
void dp_ipv4_port_restriction_notify(datapipe* dp);
u16 dpmod_snd_fragid_for_rewrite(dpmod* mod, be32 saddr, u16 id);

void dp_set_errorcb(datapipe* dp, void (*func)(datapipe*, void*, int, u32, u32, const char*), void* arg);
void dp_set_attackcb(datapipe* dp, void (*func)(datapipe*, void*, u32, u32), void* arg);
void dp_set_flushcb(datapipe* dp, void (*func)(datapipe*, void*), void* arg);
typedef void (*dp_ip6_cb)(datapipe*, void*, ...);
void dp_ip6_set_addrinfo_cb(datapipe* dp, dp_ip6_cb func, void* arg);
void dp_ip6_set_dnsserver_cb(datapipe* dp, dp_ip6_cb func, void* arg);
void dp_ip6_set_ntpserver_cb(datapipe* dp, dp_ip6_cb func, void* arg);
void dp_ip6_set_tr069info_cb(datapipe* dp, dp_ip6_cb func, void* arg);
void dp_ip6_set_uspinfo_cb(datapipe* dp, dp_ip6_cb func, void* arg);
void dp_ip6_set_replicat_option_cb(datapipe* dp, dp_ip6_cb func, void* arg);
void dp_ip6_set_dhcpoption_zerotouch_cb(datapipe* dp, dp_ip6_cb func, void* arg);
void dp_ip6_set_aftr_cb(datapipe* dp, dp_ip6_cb func, void* arg);
void dp_ip6_set_aftrfqdn_cb(datapipe* dp, dp_ip6_cb func, void* arg);
void dp_ip6_set_ip4_464xlat_detection_wanted_cb(datapipe* dp, dp_ip6_cb func, void* arg);
void dp_ip6_set_ip4_464xlat_prefix_cb(datapipe* dp, dp_ip6_cb func, void* arg);
void dp_ip6_set_noaftr_cb(datapipe* dp, dp_ip6_cb func, void* arg);
void dp_ip6_set_nosoftwire_cb(datapipe* dp, dp_ip6_cb func, void* arg);
void dp_ip6_set_ip4actmode_cb(datapipe* dp, dp_ip6_cb func, void* arg);
void dp_ip6_set_mtu_cb(datapipe* dp, dp_ip6_cb func, void* arg);
void dp_ip6_set_prefix_cb(datapipe* dp, dp_ip6_cb func, void* arg);
void dp_ip6_set_addr_learned_cb(datapipe* dp, dp_ip6_cb func, void* arg);
void dp_ip6_set_ip6actmode_cb(datapipe* dp, dp_ip6_cb func, void* arg);
void dp_ip6_set_got_cb(datapipe* dp, void (*begin)(datapipe*, void*, u32), void (*commit)(datapipe*, void*, u32),
                       void* arg);
void dp_ip6_set_bound_callbacks(datapipe* dp, void (*bound)(datapipe*, void*),
                                void (*unbound)(datapipe*, void*, u32, const char*), void* arg);

void dp_set_trace(datapipe* dp, u32 level);
void dp_set_debug(datapipe* dp, u32 level);
void dp_set_module_trace(datapipe* dp, const char* name, u32 level);
void dp_set_module_debug(datapipe* dp, const char* name, u32 level);
void dpenv_set_trace(u32 level);
void dpenv_set_debug(u32 level);
void dpenv_set_module_trace(const char* name, u32 level);
void dpenv_set_module_debug(const char* name, u32 level);
int dp_module_tracepoints_enable(datapipe* dp, const char* name, int enable);
int dp_module_tracepoints_activate(datapipe* dp, const char* name);

void dp_cprocfs_attach_dir(datapipe* dp, cprocfs_dir* dir);
cprocfs_dir* dp_cprocfs_get_dir(datapipe* dp);

// ---------------------------------------------------------------------------
// Route list (dproute.cpp).

int dp_add_route(datapipe* dp, be32 network, u32 prefixlen, be32 gateway, s32 proto);
int dp_del_route(datapipe* dp, be32 network, u32 prefixlen, s32 proto);
void dp_clear_routes(datapipe* dp, s32 proto);
int dp_find_route(datapipe* dp, be32 daddr, be32* gateway, u32* prefixlen);
// Reports the pipe's own network first with this proto.
#define DP_ROUTE_OWN_NETWORK 4
// The function runs under the list's lock: it must not change or look up
// this pipe's routes.
int dp_walk_routes(datapipe* dp, int (*func)(datapipe*, s32, be32, u32, be32, void*, void*, void*), void* a,
                   void* b, void* c);
void dp_disable_staticroutes_on_dhcproutes(datapipe* dp, u32 flag);
void dp_set_commit_routesfunc(datapipe* dp, void (*func)(datapipe*, void*), void* arg);
void dp_commit_routes(datapipe* dp);

// ---------------------------------------------------------------------------
// Services of other subsystems that the framework calls; each lives in its
// subsystem's folder (a stand-in there until the subsystem is built).

// MAP/lw4o6 port set (ipv6): m = 16 - offset_bits - psid_bits.
struct s46_port_restriction {
  u8 offset_bits;
  u8 psid_bits;
  u16 psid;
  u16 lowmask;      // 2^m - 1
  u16 highmask;     // (2^a - 1) << m
  u16 psid_asmask;  // psid << m
  u16 psid_mask;    // (2^k - 1) << m
  u16 start_port;   // 2^(16-a), 0 when a is 0
  u16 nports;       // (65536 - start_port) / 2^k
  u16 ports_per_range;  // 2^m
};
static_assert(sizeof(s46_port_restriction) == 18);
// 0, or -1 when the offset bits and PSID length exceed the 16 port bits
// (a + k > 16) or the PSID does not fit its length.
int s46_port_restriction_calc(s46_port_restriction* pr, u8 offset_bits, u8 psid_bits, u16 psid);
// IPv4 modes that send through a tunnel always (1, 3, 5), by the active
// mode (2), or while a softwire is set up or active (6 to 11).
constexpr u32 kDpIp4ModeAlwaysTunnel = 1u << 1 | 1u << 3 | 1u << 5;
constexpr u32 kDpIp4ModeSoftwire = 0x3fu << 6;
constexpr u32 kDpIp4ModeMayTunnel = kDpIp4ModeAlwaysTunnel | 1u << 2 | kDpIp4ModeSoftwire;
// False only for a pipe whose IPv4 packets are native for certain (modes 0
// and 4, and unknown modes up to 31): one bit test. True says nothing
// either way: dp_ip4_mode_is_tunnel decides.
inline bool dp_ip4_mode_may_tunnel(const datapipe* dp) { return (kDpIp4ModeMayTunnel >> (dp->ipv6.ip4mode & 31)) & 1; }
// Whether the pipe's IPv4 packets go through an IPv6 tunnel or softwire,
// from the IPv6 control's mode words. Inline: every IPv4 packet asks.
inline int dp_ip4_mode_is_tunnel(const datapipe* dp) {
  // Native IPv4 (modes 0 and 4, and any unknown mode) in two tests.
  if (likely(!dp_ip4_mode_may_tunnel(dp))) return 0;
  const u32 mode = dp->ipv6.ip4mode, act = dp->ipv6.ip4actmode;
  if (unlikely(mode > 11)) return 0;
  const u32 bit = 1u << mode;
  if (bit & kDpIp4ModeAlwaysTunnel) return 1;
  if (mode == 2) return act == 2;
  return dp->ipv6.softwire_configured || act == 11 || act == 2;
}
void dpmod_ip6ctl_errorcb(dpmod* mod, int kind, u32 code);
void ipmasq_init_portmng(dp_nat_state* nat, u32 nports);
int ipmasq_out_saddr_is_port_restricted(datapipe* dp, be32 saddr);
void dp_set_dnsmasq_dnsservers(datapipe* dp, be32 first, be32 second);
void dp_get_dnsmasq_used_dnsservers(datapipe* dp, be32* first, be32* second);
// Frees the DNS masquerading state; the pipe's destruction calls it.
void dp_dnsmasq_release(datapipe* dp);
void dp_dnspreconn_release(datapipe* dp);
void dp_pingresp_release(datapipe* dp);
void dp_onlinecheck_release(datapipe* dp);
void dp_bfdecho_release(datapipe* dp);
// The softwire records the pipe owns (ipv6), freed at once.
void dp_softwire_release(datapipe* dp);
// The pipe's VPN associations as the framework reads them (vpn).
struct ipsecassoc;
ipsecassoc* packet_vpninfo_v4_find_assoc(void* vpninfo, u8 protocol, be32 saddr, be32 daddr, u16 sport, u16 dport,
                                         be32* matched_saddr);
// The next association after `prev` (the first with null) that takes part
// in matching, in list order; null at the end.
ipsecassoc* vpninfo_v4_next_matching_assoc(void* vpninfo, ipsecassoc* prev);
u32 ipsecassoc_tunnel_kind(const ipsecassoc* assoc);  // 1 IPsec, 2 WireGuard
be32 ipsecassoc_virtual_addr(const ipsecassoc* assoc);  // 0 = none

// ---------------------------------------------------------------------------
// Generic modules: statistics and protocol filter (dpstat.cpp, dpfilter4.cpp).

// Adds to a 64-bit count kept as {high, low} 32-bit words.
void dp_u64_add_u32(u32 count[2], u32 value);
// Index 0 SIP, 1 SMTP, 2 SSDP; a larger index is ignored.
void dp_set_dpfilter(datapipe* dp, u32 index, u32 on, u32 directions);
