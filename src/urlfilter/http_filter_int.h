// The URL filter's inside: the global lock and its deferred packet queues,
// limits and counters, instances, sessions, queries and the event device.
//
// Lock order (domain 'U'): open_mutex (1), then my_big_lock (2).
// my_big_lock, taken with bottom halves off, guards every instance, table,
// session, query, the event list and the pending event data; open_mutex
// serialises the device's open, release and (un)registration. Under my_big_lock nothing is passed on along a pipe:
// a packet for either direction is queued and delivered by
// unlock_my_big_lock after the release, sends first, so that whatever a
// module answers synchronously may enter the filter again.
// Records found in a table are used only under the lock; the event device
// names a session by its reference number, looked up again under the lock.
#pragma once

#include <cstddef>

#include "platform/chardev.h"
#include "platform/procfs.h"
#include "platform/skbuff.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "support/ctimer.h"
#include "support/hashtable.h"
#include "support/list.h"
#include "urlfilter/http_filter.h"
#include "urlfilter/ip46addr.h"

#define URLFILTER_LOCK_DOMAIN 'U'

// Limits over all instances of both IP versions.
#define HTTP_FILTER_MAX_SESSIONS 12000u
#define HTTP_FILTER_MAX_PACKETS 4000u
#define HTTP_FILTER_MAX_PACKETS_PER_STORE 20u
#define HTTP_FILTER_MAX_QUIC_INITIALS 10u

// Session timer times (seconds).
#define HTTP_SESSION_SYN_SECS 120u
#define HTTP_SESSION_ACTIVE_SECS 1200u
#define HTTP_SESSION_CLOSING_SECS 60u
#define HTTP_SESSION_BLOCKED_SECS 30u
#define HTTP_RETRY_SECS 6u

#define HTTP_SESSION_BUCKETS 29u
#define HIJACK_SESSION_BUCKETS 19u
#define QUERY_BUCKETS 17u

// Close flags: both directions closed at 15.
enum : u16 {
  CLOSE_FIN_TO_SERVER = 1,
  CLOSE_ACK_TO_SERVER = 2,
  CLOSE_FIN_FROM_SERVER = 4,
  CLOSE_SERVER_ACKED = 8,
  CLOSE_ALL = 15,
};

// Query states of a session.
enum : u32 {
  HTTP_QUERY_NONE = 0,
  HTTP_QUERY_PENDING = 1,
  HTTP_QUERY_BLOCKED = 2,
  HTTP_QUERY_PASSING = 3,
};

// Session flag bits.
enum : u8 {
  HTTP_SF_FIN_IN_MAX_SEQ = 0x01,
  HTTP_SF_FIN_IN_NEXT_SEQ = 0x02,
  HTTP_SF_HTTPS = 0x04,
  HTTP_SF_HOST_ALLOWED = 0x08,
};

// Request flags of the HTTP parser.
enum : u8 {
  HTTP_REQ_PROXY = 0x01,       // absolute URL or CONNECT
  HTTP_REQ_CONN_CLOSE = 0x02,  // "Connection: close"
  HTTP_REQ_CHUNKED = 0x04,     // "Transfer-Encoding: chunked" (HTTP/1.1)
};

struct http_session_key {
  IP46Addr client;
  IP46Addr server;
  u16 client_port;  // network byte order
  u16 server_port;  // network byte order
};
static_assert(sizeof(http_session_key) == 36);
static_assert(offsetof(http_session_key, client_port) == 32);

// Segments held for a verdict, in order of arrival.
struct tcp_stream_store {
  sk_buff* head;
  sk_buff* tail;
  u32 count;
};

struct https_sni_parser_state;
struct quic_connections;
struct hijack_session;

struct http_session {
  http_session_key key;
  u32 query_state;
  u32 user_flags;
  hijack_session* hijack;
  u8 delete_with_hijack;
  u32 tcp_state;  // 0 none, 1 SYN seen, 2 established
  u16 close_flags;
  u8 flags;  // HTTP_SF_*
  u32 client_isn;
  u16 client_window;
  u8* syn_options;
  u32 syn_options_len;
  u32 next_seq;
  u32 max_seq;
  ctimer* retry_timer;
  spinlock_t* retry_timer_lock;
  https_sni_parser_state* sni_parser;
  // HTTP request parser
  u64 skip_bytes;
  s16 line_len;
  char* line;
  u32 parse_pos;
  u32 parse_state;
  u8 skip_header;
  s8 http_version;  // 10, 11, ...
  u8 request_flags;  // HTTP_REQ_*
  char* url;
  char* host;
  char* referer;
  u64 content_length;
  tcp_stream_store http_parsed;
  tcp_stream_store not_http_parsed;
  ctimer* timer;
  spinlock_t* timer_lock;
  u32 server_next_seq;
  u32 last_server_tsval;
  u8 last_server_tsval_valid;
  // The number by which the event device names the session (never 0).
  u32 ref;
};

struct hijack_session {
  http_session_key key;  // client, local proxy, client port, 8181
  http_session* session;
  u32 state;  // 0 SYN not sent, 1 SYN sent, 2 connected
  u32 proxy_isn;
  u32 seq_offset;
  u16 close_flags;
  ctimer* timer;
  spinlock_t* timer_lock;
};

struct http_filter {
  dpmod* mod;
  u32 is_ipv6;
  HashTable* sessions;
  u32 nsessions;
  u32 nsessions_max;
  HashTable* hijacks;
  u32 nhijacks;
  u32 nhijacks_max;
  quic_connections* quic;
};

// ---- global state ----
extern spinlock_t my_big_lock;
extern u32 g_session_count, g_session_count_max;
extern u32 g_packet_count, g_packet_count_max;
extern u32 g_alloc_error_count, g_limit_error_count;
extern u8 g_local_proxy_ipv6[16];
extern HashTable* Query_Hash;

// Kernel memory in atomic context; every record of the filter.
void* env_malloc(size_t n);
void* env_malloc0(size_t n);
void env_free(void* p);
// An object of the cache (counted like a block); null without the cache.
void* env_cache_alloc(kmem_cache* c);
void env_cache_free(kmem_cache* c, void* p);
char* env_strdup(const char* s);
u32 env_allocs_now();

void big_lock();
void unlock_my_big_lock();
inline void big_unlock() { unlock_my_big_lock(); }
spinlock_t* big_lock_addr();
// Under the lock: the packet travels on from `mod` once the lock is gone.
void big_queue_snd(dpmod* mod, sk_buff* skb);
void big_queue_rcv(dpmod* mod, sk_buff* skb);

int http_filter_session_limit_reached();
void http_filter_increment_session_count();
void http_filter_decrement_session_count();
int http_filter_packet_limit_reached();
void http_filter_increment_packet_count();
void http_filter_decrement_packet_count();
void http_filter_increment_limit_error_count();
void http_filter_increment_alloc_error_count();

u32 http_session_key_hash(const void* key);
int http_session_key_equal(const void* a, const void* b);

// ---- sessions (under the lock) ----
// A new session of the key in bucket `index`, counted; null at the session
// limit (counted in errors(limit)) or without memory (errors(alloc)). The
// caller arms its timer.
http_session* http_session_new(http_filter* f, const http_session_key* key, u32 index, u32 user_flags);
http_session* http_session_find(http_filter* f, const http_session_key* key, u32* index);
// The live session of a reference, or null.
http_session* http_session_by_ref(u32 ref);
void delete_http_session(http_filter* f, http_session* s);
// Deletes, or marks delete-with-hijack when a hijack session holds it.
void delete_or_mark_http_session(http_filter* f, http_session* s);
// A hijack session of `s`, counted like a session; null at the limit or
// without memory.
hijack_session* hijack_session_new(http_filter* f, http_session* s, const http_session_key* key);
// 1 when its HTTP session went too.
int delete_hijack_session(http_filter* f, hijack_session* h);
// 0, or -1 (counted in errors(alloc)).
int http_session_set_timer(http_filter* f, http_session* s, u32 secs);
int http_session_set_retry_timer(http_filter* f, http_session* s);
int hijack_session_set_timer(http_filter* f, hijack_session* h, u32 secs);
// 1 when the session was deleted or marked.
int HandleTCPCloseFromClient(http_filter* f, http_session* s, const u8* tcph);
// 1 when the session no longer exists.
int send_packet_to_internet(http_filter* f, http_session* s, sk_buff* skb, const u8* tcph);
void no_fastforward(sk_buff* skb);
// Frees every packet of the store (each uncounted from the packets).
void tcp_stream_store_free(tcp_stream_store* st);
int http_filter_packet_from_server(http_filter* f, sk_buff* skb, const u8* iph, const u8* ip6h);

// The packet's key as the server's packets carry it (destination the
// client) or as the client's do; the TCP header and its length. False when
// the headers do not walk.
bool http_filter_tcp_key(const sk_buff* skb, const u8* iph, const u8* ip6h, bool from_server,
                         http_session_key* key, const u8** tcph, unsigned* tcplen);

// ---- queries and the device (Query_Hash and the event list under the lock) ----
struct url_query {
  u32 handle;
  u32 type;  // 0 URL, 1 HTTPS server name, 2 QUIC server name
  http_filter* filter;
  http_session* session;
  u32 quic_key_len;
  u8* quic_key;
};
#define URL_EVENT_SIZE 52u
// A queued question: the record as the daemon reads it (words big-endian)
// and, for a QUIC question, its own server name.
struct url_event {
  u8 rec[URL_EVENT_SIZE];
  char* server_name;
};
int url_queries_create();
void url_queries_destroy();
url_query* make_query(http_filter* f, u32 type, u32* index);
void query_free(url_query* q);
url_query* url_query_find(u32 handle);
void delete_queries(http_session* s);
int do_an_url_query_to_usermode(http_filter* f, http_session* s);
// Removes every query of the instance (it goes away).
void url_queries_drop_filter(http_filter* f);
int url_dev_register();
int url_dev_unregister();
int url_dev_send(url_event* ev);
void url_dev_del(const http_session* s);
void url_dev_flush();
u8* MakeHostURLData(const http_session* s, u32 total);
u8* MakeQuicSNIData(const char* name, u32 len);
const file_operations* url_dev_fops();
// The next handle counter, for tests of its wrap.
void url_query_handle_counter(u32* next, u8* wrapped);
void url_query_handle_counter_set(u32 next, u8 wrapped);

// ---- what the later parts of the filter provide (stand-ins until then) ----
int http_filter_packet_from_client(int https, sk_buff* skb, const u8* iph, const u8* ip6h, u32 flags,
                                   http_filter* f);
// Tests: the client-side stand-ins take (and free) each packet while set.
extern int http_filter_standin_takes;
int http_filter_hijacked(http_filter* f, sk_buff* skb, u8* iph, u8* ip6h, u8* tcph);
void URLFilterQueryResult(u32 handle, u32 result, u32 flag);
void http_filter_remove_session_work(http_filter* f, const http_session* s);
void http_filter_remove_hijack_work(http_filter* f, const hijack_session* h);
void http_filter_remove_filter_work(http_filter* f);
void quic_connections_destroy(http_filter* f);
// The instance's QUIC connections and their high-water mark: true with a
// table.
bool quic_connections_counts(http_filter* f, u32* count, u32* count_max);
void https_sni_parser_free(https_sni_parser_state* st);
void Send_TCP_ACK_ToServer(http_filter* f, http_session* s);
int on_retry_timer(void* session, void* filter, void* unused);
