// The URL filter's frame: the global lock with its deferred packet queues,
// the limits and counters, the instances with their session tables, the
// server-to-client path with its close tracking, and the /proc view.
#include <cstring>

#include "datapipe/datapipe.h"
#include "platform/procfs.h"
#include "platform/slab.h"
#include "platform/tez_pa.h"
#include "support/xxxmsg.h"
#include "urlfilter/http_filter_int.h"
#include "urlfilter/https_sni.h"

// Guards the sessions, hijacks, counters and both packet queues of all instances. Release it
// through unlock_my_big_lock(), since a bare unlock would leave queued packets waiting for the
// next holder.
DEFINE_SPINLOCK_ORDERED(my_big_lock, URLFILTER_LOCK_DOMAIN, 2);
u32 g_session_count, g_session_count_max;
u32 g_packet_count, g_packet_count_max;
u32 g_alloc_error_count, g_limit_error_count;
u8 g_local_proxy_ipv6[16];

namespace {

// Packets waiting for the lock's release: towards the device first, then
// towards the host.
// Empty from the start: an instance may come before the filter's start.
sk_buff_head g_snd_packets{skb_queue_end(&g_snd_packets), skb_queue_end(&g_snd_packets), 0, {}};
// An empty list head points at itself in both directions; one filled with zeros would not be a
// valid list.
sk_buff_head g_rcv_packets{skb_queue_end(&g_rcv_packets), skb_queue_end(&g_rcv_packets), 0, {}};
// Changed under the lock. The shared tables are created while this is 0 and destroyed when it
// returns to 0.
u32 g_instances;
// Atomic because memory is also taken outside the lock, as in http_filter_init().
atomic_t env_allocs = ATOMIC_INIT(0);

// Sessions of every instance by reference number, and the next number.
HashTable* Session_Ref_Hash;
u32 g_next_session_ref = 1;

// The module instance a queued packet travels on from, kept in the part of
// the control block that no module reads before the packet moves on.
constexpr unsigned kQueuedModOff = 40;
// With 8-byte pointers the slot takes bytes 40 to 47 of the control block.
static_assert(kQueuedModOff + sizeof(dpmod*) <= sizeof(((sk_buff*)nullptr)->cb));

// The control block is a plain byte array, so the pointer is copied bytewise rather than stored
// through a cast.
void set_queued_mod(sk_buff* skb, dpmod* mod) { memcpy(skb->cb + kQueuedModOff, &mod, sizeof mod); }
// Clears the slot as it reads it, so that the modules further on don't find a stale pointer in
// their control block.
dpmod* take_queued_mod(sk_buff* skb) {
  dpmod* mod;
  memcpy(&mod, skb->cb + kQueuedModOff, sizeof mod);
  memset(skb->cb + kQueuedModOff, 0, sizeof mod);
  return mod;
}

u32 last_word(const IP46Addr& a) { return get_be32(a.a + 12); }

u32 ref_hash(const void* key) { return *static_cast<const u32*>(key); }
int ref_equal(const void* a, const void* b) { return *static_cast<const u32*>(a) == *static_cast<const u32*>(b); }

// The second field is the offset of the key within an entry. It is 0 here and for the hijacks, so
// key must stay the first member of both structures.
const HashTable_Description session_desc = {HTTP_SESSION_BUCKETS, 0, http_session_key_equal, http_session_key_hash};
const HashTable_Description hijack_desc = {HIJACK_SESSION_BUCKETS, 0, http_session_key_equal, http_session_key_hash};
const HashTable_Description ref_desc = {HTTP_SESSION_BUCKETS, offsetof(http_session, ref), ref_equal, ref_hash};

void max_u32(u32* m, u32 v) {
  if (v > *m) *m = v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Memory

void* env_malloc(size_t n) {
  // Callers may hold the spinlock with bottom halves off, where an allocation must not sleep.
  void* p = kmalloc(n, GFP_ATOMIC);
  if (!p) {
    errmsg("malloc(%zu) failed", n);
    return nullptr;
  }
  // Only successes are counted, and env_free() skips null, so the count stays equal to the blocks
  // in use.
  atomic_inc(&env_allocs);
  return p;
}

void* env_malloc0(size_t n) {
  void* p = env_malloc(n);
  if (p) memset(p, 0, n);
  return p;
}

void env_free(void* p) {
  if (!p) return;
  kfree(p);
  atomic_dec(&env_allocs);
}

// A missing cache is treated like a failed allocation: it is logged as "(none)" and gives null.
void* env_cache_alloc(kmem_cache* c) {
  void* p = c ? kmem_cache_alloc(c, GFP_ATOMIC) : nullptr;
  if (!p) {
    errmsg("cache alloc from %s failed", c ? kmem_cache_name(c) : "(none)");
    return nullptr;
  }
  atomic_inc(&env_allocs);
  return p;
}

void env_cache_free(kmem_cache* c, void* p) {
  if (!p) return;
  kmem_cache_free(c, p);
  atomic_dec(&env_allocs);
}

char* env_strdup(const char* s) {
  // The terminator is counted, so "abc" takes 4 bytes. The copy belongs to the caller and goes
  // back through env_free().
  const size_t n = strlen(s) + 1;
  char* d = static_cast<char*>(env_malloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

u32 env_allocs_now() { return u32(atomic_read(&env_allocs)); }

// ---------------------------------------------------------------------------
// The lock

void big_lock() { spin_lock_bh(&my_big_lock); }

spinlock_t* big_lock_addr() { return &my_big_lock; }

// The double-underscore queue call takes no lock of its own, so the caller must hold the big lock.
// The packet leaves when that lock is released.
void big_queue_snd(dpmod* mod, sk_buff* skb) {
  set_queued_mod(skb, mod);
  __skb_queue_tail(&g_snd_packets, skb);
}

void big_queue_rcv(dpmod* mod, sk_buff* skb) {
  set_queued_mod(skb, mod);
  __skb_queue_tail(&g_rcv_packets, skb);
}

// Releases the lock and then sends what was queued under it. Sending may lead back into the
// filter, which takes the same lock, so it can't happen while the lock is held.
void unlock_my_big_lock() {
  sk_buff_head snd, rcv;
  __skb_queue_head_init(&snd);
  __skb_queue_head_init(&rcv);
  // Moves the packets to lists on the stack and leaves the shared queues empty, so that another
  // processor taking the lock next can neither see nor send them a second time.
  skb_queue_splice_tail_init(&g_snd_packets, &snd);
  skb_queue_splice_tail_init(&g_rcv_packets, &rcv);
  spin_unlock_bh(&my_big_lock);
  if (skb_queue_empty(&snd) && skb_queue_empty(&rcv)) return;
  // The pipe's paths run with bottom halves off, wherever the lock was
  // released (a verdict write, a timer).
  local_bh_disable();
  while (sk_buff* skb = __skb_dequeue(&snd)) dpmod_snd_packet(take_queued_mod(skb), skb);
  while (sk_buff* skb = __skb_dequeue(&rcv)) dpmod_rcv_packet(take_queued_mod(skb), skb);
  local_bh_enable();
}

// ---------------------------------------------------------------------------
// Counters (under the lock)

int http_filter_session_limit_reached() { return g_session_count >= HTTP_FILTER_MAX_SESSIONS; }
// Hijack sessions count here as well, so both kinds draw on one limit across all instances. Each
// increment needs its decrement when the entry is deleted.
void http_filter_increment_session_count() { max_u32(&g_session_count_max, ++g_session_count); }
void http_filter_decrement_session_count() { g_session_count--; }
int http_filter_packet_limit_reached() { return g_packet_count >= HTTP_FILTER_MAX_PACKETS; }
void http_filter_increment_packet_count() { max_u32(&g_packet_count_max, ++g_packet_count); }
void http_filter_decrement_packet_count() { g_packet_count--; }
void http_filter_increment_limit_error_count() { g_limit_error_count++; }
void http_filter_increment_alloc_error_count() { g_alloc_error_count++; }

// The key names client and server, not source and destination, so packets of both directions hash
// alike.
u32 http_session_key_hash(const void* key) {
  const auto* k = static_cast<const http_session_key*>(key);
  return last_word(k->client) ^ last_word(k->server) ^ k->client_port ^ k->server_port;
}

// Compares raw bytes, padding included, so a key must be zeroed before its fields are filled in,
// as http_filter_tcp_key() does.
int http_session_key_equal(const void* a, const void* b) { return memcmp(a, b, sizeof(http_session_key)) == 0; }

// ---------------------------------------------------------------------------
// Packets

bool http_filter_tcp_key(const sk_buff* skb, const u8* iph, const u8* ip6h, bool from_server,
                         http_session_key* key, const u8** tcph, unsigned* tcplen) {
  const u8* ip = iph ? iph : ip6h;
  const u8* start = skb->data;
  const unsigned headlen = skb_headlen(skb);
  // The headers are read straight from the linear part of the packet; an IP header that starts
  // outside it is refused.
  if (!ip || ip < start || ip > start + headlen) return false;
  // Bytes readable from the IP header on. The length checks below are made against this.
  const unsigned avail = unsigned(start + headlen - ip);
  unsigned off;
  const u8 *src, *dst;
  // Happens before the checks, so a false return may leave the key cleared, while tcph and tcplen
  // are set only on success.
  memset(key, 0, sizeof *key);
  IP46Addr s, d;
  if (iph) {
    if (avail < 20 || (ip[0] >> 4) != 4 || ip[9] != 6) return false;
    // A later fragment carries no TCP header.
    if (get_be16(ip + 6) & 0x1FFF) return false;
    // The low four bits give the header length in 32-bit words: 0x45 gives 5 * 4 = 20 bytes, the
    // smallest valid header.
    off = unsigned(ip[0] & 0xF) * 4;
    if (off < 20) return false;
    MakeIP46AddrFromIPv4NetworkOrder(&s, ip + 12);
    MakeIP46AddrFromIPv4NetworkOrder(&d, ip + 16);
  } else {
    u8 nh;
    if (avail < 40 || (ip[0] >> 4) != 6) return false;
    // Extension headers may lie between the IPv6 header and TCP, so the offset is not simply 40; a
    // negative result means that none was found.
    const int o = calc_ipv6_transport_header_off(ip, avail, &nh);
    if (o < 0 || nh != 6) return false;
    off = unsigned(o);
    MakeIP46AddrFromIPv6(&s, ip + 8);
    MakeIP46AddrFromIPv6(&d, ip + 24);
  }
  // The fixed 20 bytes must be readable before the length field inside them can be used.
  if (off + 20 > avail) return false;
  const u8* th = ip + off;
  // The upper four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes, of which 12 are options.
  const unsigned thlen = unsigned(th[12] >> 4) * 4;
  if (thlen < 20 || off + thlen > avail) return false;
  src = th;
  dst = th + 2;
  // From the server, the packet's destination is the client. Swapping here makes both directions
  // find the same session. The ports stay in network order.
  if (from_server) {
    key->client = d;
    key->server = s;
    memcpy(&key->client_port, dst, 2);
    memcpy(&key->server_port, src, 2);
  } else {
    key->client = s;
    key->server = d;
    memcpy(&key->client_port, src, 2);
    memcpy(&key->server_port, dst, 2);
  }
  *tcph = th;
  *tcplen = thlen;
  return true;
}

// Takes the packet off the accelerated path and drops its socket and route. The wipe spares the
// first 6 bytes of the control block but covers the slot of the queued module, so this must run
// before big_queue_snd() or big_queue_rcv(), not after.
void no_fastforward(sk_buff* skb) {
  tez_pa_do_not_accelerate(skb);
  skb_orphan(skb);
  skb_dst_drop(skb);
  memset(skb->cb + 6, 0, sizeof skb->cb - 6);
}

// Needs the lock, because each packet freed also lowers the global packet count. The store is left
// empty and can be used again.
void tcp_stream_store_free(tcp_stream_store* st) {
  while (sk_buff* skb = st->head) {
    st->head = skb->next;
    skb->next = nullptr;
    kfree_skb(skb);
    http_filter_decrement_packet_count();
  }
  st->tail = nullptr;
  st->count = 0;
}

namespace {

enum : u8 { TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_ACK = 0x10 };

// The TSval of a timestamps option, walking NOPs; false without one.
bool tcp_tsval(const u8* tcph, unsigned tcplen, u32* tsval) {
  // Options begin after the fixed 20 bytes.
  unsigned i = 20;
  while (i < tcplen) {
    const u8 kind = tcph[i];
    if (kind == 0) return false;
    if (kind == 1) {
      i++;
      continue;
    }
    // The length byte itself may lie past the end of the header.
    if (i + 1 >= tcplen) return false;
    const u8 len = tcph[i + 1];
    // A length below 2 can't cover its own kind and length bytes, and a length of 0 would keep the
    // loop on the same spot.
    if (len < 2 || i + len > tcplen) return false;
    // With the usual layout of two NOPs first, the option starts at 22 and its value is read from
    // bytes 24 to 27.
    if (kind == 8 && len >= 10) {
      *tsval = get_be32(tcph + i + 2);
      return true;
    }
    i += len;
  }
  return false;
}

// Entered with the big lock held by the timer code and releases it itself, through the call that
// also sends queued packets. The session is gone afterwards.
int on_http_session_timeout(void* a1, void* a2, void*) {
  auto* s = static_cast<http_session*>(a1);
  auto* f = static_cast<http_filter*>(a2);
  if (!s || !f)
    errmsg("%s() ILLEGAL VALUES f=%p h=%p", __func__, a2, a1);
  else
    delete_http_session(f, s);
  unlock_my_big_lock();
  return 1;
}

int on_hijack_session_timeout(void* a1, void* a2, void*) {
  auto* h = static_cast<hijack_session*>(a1);
  auto* f = static_cast<http_filter*>(a2);
  if (!h || !f)
    errmsg("%s() ILLEGAL VALUES f=%p s=%p", __func__, a2, a1);
  else
    delete_hijack_session(f, h);
  unlock_my_big_lock();
  return 1;
}

void free_http_session_strings(http_session* s) {
  env_free(s->url);
  env_free(s->host);
  env_free(s->referer);
  env_free(s->line);
  env_free(s->syn_options);
  // Cleared so that a second call frees nothing.
  s->url = s->host = s->referer = s->line = nullptr;
  s->syn_options = nullptr;
}

}  // namespace

// Starts or restarts the session's lifetime. On -1 the callers here delete the session or mark it
// for deletion, rather than keep one whose timer could not be set.
int http_session_set_timer(http_filter* f, http_session* s, u32 secs) {
  s->timer_lock = &my_big_lock;
  if (ctimer_setup_lockedtimer(&s->timer, 0, secs, 1, on_http_session_timeout, s, f, nullptr, &my_big_lock) < 0) {
    http_filter_increment_alloc_error_count();
    return -1;
  }
  return 0;
}

int http_session_set_retry_timer(http_filter* f, http_session* s) {
  s->retry_timer_lock = &my_big_lock;
  if (ctimer_setup_lockedtimer(&s->retry_timer, 0, HTTP_RETRY_SECS, 1, on_retry_timer, s, f, nullptr,
                               &my_big_lock) < 0) {
    http_filter_increment_alloc_error_count();
    return -1;
  }
  return 0;
}

int hijack_session_set_timer(http_filter* f, hijack_session* h, u32 secs) {
  h->timer_lock = &my_big_lock;
  if (ctimer_setup_lockedtimer(&h->timer, 0, secs, 1, on_hijack_session_timeout, h, f, nullptr, &my_big_lock) <
      0) {
    http_filter_increment_alloc_error_count();
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Sessions

http_session* http_session_find(http_filter* f, const http_session_key* key, u32* index) {
  // The bucket number is handed back even when nothing is found, so that http_session_new() can
  // use it without hashing the key again.
  const u32 i = HashTable_CalcIndex(f->sessions, key);
  if (index) *index = i;
  return static_cast<http_session*>(HashTable_Find(f->sessions, i, key));
}

http_session* http_session_by_ref(u32 ref) {
  // Reference 0 stands for no session, and the table exists only while there is an instance.
  if (!ref || !Session_Ref_Hash) return nullptr;
  return static_cast<http_session*>(HashTable_Find(Session_Ref_Hash, HashTable_CalcIndex(Session_Ref_Hash, &ref), &ref));
}

// Enters the session in two tables, by reference and by address, and undoes the first entry if the
// second fails. No timer is started here; until the caller sets one, nothing ends the session by
// itself.
http_session* http_session_new(http_filter* f, const http_session_key* key, u32 index, u32 user_flags) {
  if (http_filter_session_limit_reached()) {
    http_filter_increment_limit_error_count();
    return nullptr;
  }
  auto* s = static_cast<http_session*>(env_malloc0(sizeof(http_session)));
  if (!s) {
    http_filter_increment_alloc_error_count();
    return nullptr;
  }
  s->key = *key;
  s->user_flags = user_flags;
  // A number no live session has (0 stands for none).
  do {
    // After 0xFFFFFFFF the counter wraps to 0, which is skipped, and from then on may meet numbers
    // still in use.
    s->ref = g_next_session_ref++;
  } while (s->ref == 0 || http_session_by_ref(s->ref));
  if (!HashTable_Add(Session_Ref_Hash, HashTable_CalcIndex(Session_Ref_Hash, &s->ref), s)) {
    env_free(s);
    http_filter_increment_alloc_error_count();
    return nullptr;
  }
  if (!HashTable_Add(f->sessions, index, s)) {
    HashTable_Delete(Session_Ref_Hash, HashTable_CalcIndex(Session_Ref_Hash, &s->ref), s);
    env_free(s);
    http_filter_increment_alloc_error_count();
    return nullptr;
  }
  max_u32(&f->nsessions_max, ++f->nsessions);
  http_filter_increment_session_count();
  return s;
}

// Removes everything that refers to the session before its memory goes. The key and the reference
// must still be intact for the two table removals. The caller holds the lock and must not touch
// the session afterwards.
void delete_http_session(http_filter* f, http_session* s) {
  http_filter_remove_session_work(f, s);
  HashTable_Delete(f->sessions, HashTable_CalcIndex(f->sessions, &s->key), s);
  HashTable_Delete(Session_Ref_Hash, HashTable_CalcIndex(Session_Ref_Hash, &s->ref), s);
  tcp_stream_store_free(&s->http_parsed);
  tcp_stream_store_free(&s->not_http_parsed);
  if (s->query_state == HTTP_QUERY_PENDING) delete_queries(s);
  ctimer_free_internal(&s->retry_timer, CTIMER_KIND_LOCKED);
  // The hijack may live on, and must not keep a pointer to freed memory.
  if (s->hijack) s->hijack->session = nullptr;
  free_http_session_strings(s);
  https_sni_parser_free(s->sni_parser);
  ctimer_free_internal(&s->timer, CTIMER_KIND_LOCKED);
  env_free(s);
  f->nsessions--;
  http_filter_decrement_session_count();
}

// While a hijack is attached the session is only marked, and delete_hijack_session() completes the
// deletion. Until then it can still be found in the tables.
void delete_or_mark_http_session(http_filter* f, http_session* s) {
  if (s->hijack)
    s->delete_with_hijack = 1;
  else
    delete_http_session(f, s);
}

// The session may be null. Otherwise the two point at each other, and whichever is deleted first
// clears the other's pointer.
hijack_session* hijack_session_new(http_filter* f, http_session* s, const http_session_key* key) {
  if (http_filter_session_limit_reached()) {
    http_filter_increment_limit_error_count();
    return nullptr;
  }
  auto* h = static_cast<hijack_session*>(env_malloc0(sizeof(hijack_session)));
  if (!h) {
    http_filter_increment_alloc_error_count();
    return nullptr;
  }
  h->key = *key;
  if (!HashTable_Add(f->hijacks, HashTable_CalcIndex(f->hijacks, key), h)) {
    env_free(h);
    http_filter_increment_alloc_error_count();
    return nullptr;
  }
  h->session = s;
  if (s) s->hijack = h;
  max_u32(&f->nhijacks_max, ++f->nhijacks);
  http_filter_increment_session_count();
  return h;
}

// Returns 1 when a session marked for deletion went along with the hijack; the caller must then
// drop its pointer to that session.
int delete_hijack_session(http_filter* f, hijack_session* h) {
  int gone = 0;
  http_filter_remove_hijack_work(f, h);
  HashTable_Delete(f->hijacks, HashTable_CalcIndex(f->hijacks, &h->key), h);
  if (http_session* s = h->session) {
    s->hijack = nullptr;
    if (s->delete_with_hijack) {
      delete_http_session(f, s);
      gone = 1;
    }
  }
  ctimer_free_internal(&h->timer, CTIMER_KIND_LOCKED);
  env_free(h);
  f->nhijacks--;
  http_filter_decrement_session_count();
  return gone;
}

// Returns 1 when the session has been deleted or marked. In a plain close the client's FIN sets
// the first flag, the server's FIN with ACK adds two more, and the client's last ACK adds
// CLOSE_ACK_TO_SERVER.
int HandleTCPCloseFromClient(http_filter* f, http_session* s, const u8* tcph) {
  const u8 fl = tcph[13];
  bool failed = false;
  if (fl & TCP_FIN) {
    s->close_flags |= CLOSE_FIN_TO_SERVER;
    failed |= http_session_set_timer(f, s, HTTP_SESSION_CLOSING_SECS) < 0;
  }
  // Nearly every TCP segment carries an ACK, so it says something about closing only once the
  // server's FIN has been seen.
  if ((fl & TCP_ACK) && (s->close_flags & CLOSE_FIN_FROM_SERVER)) {
    s->close_flags |= CLOSE_ACK_TO_SERVER;
    failed |= http_session_set_timer(f, s, HTTP_SESSION_CLOSING_SECS) < 0;
  }
  if (failed || s->close_flags == CLOSE_ALL || (fl & TCP_RST)) {
    delete_or_mark_http_session(f, s);
    return 1;
  }
  return 0;
}

int send_packet_to_internet(http_filter* f, http_session* s, sk_buff* skb, const u8* tcph) {
  int gone;
  // The active time is set first, so that a FIN handled below can replace it with the closing
  // time.
  if (http_session_set_timer(f, s, HTTP_SESSION_ACTIVE_SECS) < 0) {
    delete_or_mark_http_session(f, s);
    gone = 1;
  } else {
    gone = HandleTCPCloseFromClient(f, s, tcph);
  }
  // Must come before queueing, because it wipes the slot in which the queue stores the module.
  no_fastforward(skb);
  // A module below may answer at once towards the host, through the filter.
  big_queue_snd(f->mod, skb);
  return gone;
}

// Returns 0 to let the packet go on and 1 to keep it from the client. Packets that aren't readable
// TCP, or belong to no session, pass unchanged.
int http_filter_packet_from_server(http_filter* f, sk_buff* skb, const u8* iph, const u8* ip6h) {
  http_session_key key;
  const u8* th;
  unsigned thlen;
  // Only the packet is read here, so the lock isn't needed yet.
  if (!f || !http_filter_tcp_key(skb, iph, ip6h, true, &key, &th, &thlen)) return 0;
  const u32 index = HashTable_CalcIndex(f->sessions, &key);
  big_lock();
  auto* s = static_cast<http_session*>(HashTable_Find(f->sessions, index, &key));
  if (!s) {
    unlock_my_big_lock();
    return 0;
  }
  const u8 fl = th[13];
  if (s->query_state != HTTP_QUERY_BLOCKED) {
    if (http_session_set_timer(f, s, HTTP_SESSION_ACTIVE_SECS) < 0) {
      delete_or_mark_http_session(f, s);
      no_fastforward(skb);
      unlock_my_big_lock();
      return 0;
    }
    u32 tsval;
    // Keeps the newest timestamp, and the signed difference survives a wrap: with 0xFFFFFFF0
    // stored and 0x10 arriving it is -32, so the new value is taken.
    if (tcp_tsval(th, thlen, &tsval) && !(s->last_server_tsval_valid && s32(s->last_server_tsval - tsval) >= 0)) {
      s->last_server_tsval = tsval;
      s->last_server_tsval_valid = 1;
    }
    bool failed = false;
    if (fl & TCP_FIN) {
      s->close_flags |= CLOSE_FIN_FROM_SERVER;
      failed |= http_session_set_timer(f, s, HTTP_SESSION_CLOSING_SECS) < 0;
    }
    if ((fl & TCP_ACK) && (s->close_flags & CLOSE_FIN_TO_SERVER)) {
      s->close_flags |= CLOSE_SERVER_ACKED;
      failed |= http_session_set_timer(f, s, HTTP_SESSION_CLOSING_SECS) < 0;
    }
    if (failed || s->close_flags == CLOSE_ALL || (fl & TCP_RST)) delete_or_mark_http_session(f, s);
    // The session may already be freed at this point; only the packet is used from here on.
    no_fastforward(skb);
    unlock_my_big_lock();
    return 0;
  }
  // Blocked: the filter has closed towards the server in the client's
  // place; nothing of the server reaches the client.
  if (fl & TCP_FIN) {
    s->close_flags |= CLOSE_FIN_FROM_SERVER;
    if ((fl & TCP_ACK) && (s->close_flags & CLOSE_FIN_TO_SERVER)) s->close_flags |= CLOSE_SERVER_ACKED;
    // The filter acknowledges the FIN itself, so the flag for the client's ACK is set here, not by
    // a packet from the client.
    s->close_flags |= CLOSE_ACK_TO_SERVER;
    s->server_next_seq = get_be32(th + 4) + 1;
    Send_TCP_ACK_ToServer(f, s);
    if (http_session_set_retry_timer(f, s) < 0) {
      delete_or_mark_http_session(f, s);
      unlock_my_big_lock();
      return 0;
    }
  } else if ((fl & TCP_ACK) && (s->close_flags & CLOSE_FIN_TO_SERVER)) {
    s->close_flags |= CLOSE_SERVER_ACKED;
    // The server has answered the filter's FIN, so there is nothing left to repeat.
    ctimer_unsetup_internal(&s->retry_timer, CTIMER_KIND_LOCKED);
  }
  if (s->close_flags == CLOSE_ALL) delete_or_mark_http_session(f, s);
  unlock_my_big_lock();
  return 1;
}

// ---------------------------------------------------------------------------
// Instances

namespace {

// Printing may sleep: the numbers are taken under the lock, printed after.
void httpfilter_show(void* arg, cprocfs_print_fn print, void* pctx) {
  auto* f = static_cast<http_filter*>(arg);
  big_lock();
  // A copy of the whole structure gives numbers from one moment; afterwards f is printed only as
  // an address.
  const http_filter inst = *f;
  u32 quic = 0, quic_max = 0;
  const bool has_quic = f->quic && quic_connections_counts(f, &quic, &quic_max);
  // The order must match g[0] to g[5] in the last print.
  const u32 g[] = {g_session_count, g_session_count_max, g_packet_count, g_packet_count_max, g_alloc_error_count,
                   g_limit_error_count};
  unlock_my_big_lock();
  print(pctx, "f=%p is_ipv6=%d nHTTPSession=%u (max %u)  nHijackSession=%u (max %u)\n", static_cast<void*>(f),
        int(inst.is_ipv6), inst.nsessions, inst.nsessions_max, inst.nhijacks, inst.nhijacks_max);
  if (has_quic) print(pctx, "QUIC connections: %u (max %u)\n", quic, quic_max);
  print(pctx, "Global (IPv4 and IPv6): sessions:%u (max %u)  packets:%u (max %u)  errors(alloc):%u errors(limit):%u\n",
        g[0], g[1], g[2], g[3], g[4], g[5]);
}

// Accepts an instance that was only partly set up, where one or both tables are null.
void destroy_tables(http_filter* f) {
  if (f->hijacks) HashTable_Destroy(f->hijacks);
  if (f->sessions) HashTable_Destroy(f->sessions);
}

// The shared tables come with the first instance and go with the last.
int shared_tables_create() {
  // Called under the lock, before g_instances is raised, so only the first instance gets past this
  // line.
  if (g_instances) return 0;
  Session_Ref_Hash = HashTable_Create(&ref_desc);
  if (!Session_Ref_Hash) return -1;
  if (url_queries_create() < 0) {
    HashTable_Destroy(Session_Ref_Hash);
    Session_Ref_Hash = nullptr;
    return -1;
  }
  return 0;
}

void shared_tables_destroy() {
  url_queries_destroy();
  if (Session_Ref_Hash) HashTable_Destroy(Session_Ref_Hash);
  Session_Ref_Hash = nullptr;
}

}  // namespace

// Builds the instance's own tables first, then joins the shared ones under the lock. If any step
// fails, everything is taken back and null is returned.
http_filter* http_filter_init(dpmod* owner, int ipv6) {
  auto* f = static_cast<http_filter*>(env_malloc0(sizeof(http_filter)));
  if (!f) {
    // The error counter belongs to the lock, even though there is no instance yet.
    big_lock();
    http_filter_increment_alloc_error_count();
    unlock_my_big_lock();
    return nullptr;
  }
  f->mod = owner;
  f->is_ipv6 = ipv6 ? 1 : 0;
  f->sessions = HashTable_Create(&session_desc);
  // Stays null when the sessions table failed, so the single test of hijacks below covers both
  // tables.
  f->hijacks = f->sessions ? HashTable_Create(&hijack_desc) : nullptr;
  big_lock();
  const bool ok = f->hijacks && shared_tables_create() == 0;
  if (ok) g_instances++;
  unlock_my_big_lock();
  if (!ok) {
    destroy_tables(f);
    env_free(f);
    return nullptr;
  }
  // Failing to register the view is only logged; the filter works without it.
  if (owner && owner->procdir && cprocfs_register_file(owner->procdir, "http_filter", httpfilter_show, f) < 0)
    errmsg("Failed to create http_filter proc file");
  return f;
}

void http_filter_exit(http_filter* f) {
  if (!f) return;
  // The view went with the module's directory before its detach.
  big_lock();
  u32 i;
  Listlink* n;
  // The next entry is fetched before the current one is freed. Sessions go first and clear their
  // hijacks' pointers, so the second loop finds no session left to delete.
  for (void* it = HashTable_First(f->sessions, &i, &n); it;) {
    void* next = HashTable_Next(f->sessions, &i, &n);
    delete_http_session(f, static_cast<http_session*>(it));
    it = next;
  }
  for (void* it = HashTable_First(f->hijacks, &i, &n); it;) {
    void* next = HashTable_Next(f->hijacks, &i, &n);
    delete_hijack_session(f, static_cast<hijack_session*>(it));
    it = next;
  }
  destroy_tables(f);
  http_filter_remove_filter_work(f);
  quic_connections_destroy(f);
  url_queries_drop_filter(f);
  env_free(f);
  // Comes after url_queries_drop_filter(), since the last instance takes the shared query table
  // with it.
  if (--g_instances == 0) shared_tables_destroy();
  // Packets still queued carry their module, not the filter, so they can be sent although f is
  // already freed.
  unlock_my_big_lock();
}

void http_filter_set_local_proxy_ipv6(const u8* addr) { memcpy(g_local_proxy_ipv6, addr, sizeof g_local_proxy_ipv6); }

// ---------------------------------------------------------------------------
// Entry points of the per-user firewalls

int http_filter_IPv4_packet_from_client(http_filter* f, sk_buff* skb, const u8* iph, u32 flags) {
  // The first argument is 0 for HTTP and 1 for HTTPS. Without a filter the client entries answer
  // 1, while the server and hijack entries answer 0.
  return f ? http_filter_packet_from_client(0, skb, iph, nullptr, flags, f) : 1;
}
int http_filter_IPv6_packet_from_client(http_filter* f, sk_buff* skb, const u8* ip6h, u32 flags) {
  return f ? http_filter_packet_from_client(0, skb, nullptr, ip6h, flags, f) : 1;
}
int https_filter_IPv4_packet_from_client(http_filter* f, sk_buff* skb, const u8* iph, u32 flags) {
  return f ? http_filter_packet_from_client(1, skb, iph, nullptr, flags, f) : 1;
}
int https_filter_IPv6_packet_from_client(http_filter* f, sk_buff* skb, const u8* ip6h, u32 flags) {
  return f ? http_filter_packet_from_client(1, skb, nullptr, ip6h, flags, f) : 1;
}
int http_filter_IPv4_packet_from_server(http_filter* f, sk_buff* skb, const u8* iph) {
  // Null needs no test here, because http_filter_packet_from_server() checks it.
  return http_filter_packet_from_server(f, skb, iph, nullptr);
}
int http_filter_IPv6_packet_from_server(http_filter* f, sk_buff* skb, const u8* ip6h) {
  return http_filter_packet_from_server(f, skb, nullptr, ip6h);
}
int http_filter_hijacked_tcp_connection(http_filter* f, sk_buff* skb, u8* iph, u8* tcph) {
  return f ? http_filter_hijacked(f, skb, iph, nullptr, tcph) : 0;
}
int http_filter_hijacked_ipv6_tcp_connection(http_filter* f, sk_buff* skb, u8* ip6h, u8* tcph) {
  return f ? http_filter_hijacked(f, skb, nullptr, ip6h, tcph) : 0;
}

// ---------------------------------------------------------------------------
// Start and stop

int http_filter_global_init() {
  int r = https_sni_names_create();
  if (r < 0) return r;
  r = url_dev_register();
  // The names were created first, so they are taken back if the device can't be registered, and a
  // failed start leaves nothing behind.
  if (r < 0) https_sni_names_destroy();
  return r;
}

void http_filter_global_exit() {
  // Undoes the start in reverse: the device goes first, then the names.
  url_dev_unregister();
  https_sni_names_destroy();
}
