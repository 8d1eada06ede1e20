// The filter's questions to the user-space filter daemon: query records
// with their handles, the event records and their strings, and the
// "userman_url" device through which the daemon reads questions and
// writes verdicts.
#include <cstring>

#include "platform/chardev.h"
#include "platform/sched.h"
#include "platform/time.h"
#include "platform/uaccess.h"
#include "support/xxxmsg.h"
#include "urlfilter/http_filter_int.h"

// Null before url_queries_create and after url_queries_destroy; the functions here that walk or
// search it test for that first.
HashTable* Query_Hash;

namespace {

// 0 is never given out as a handle: url_query_find takes it as no query, and dev_read writes it
// into withdrawn records.
u32 g_next_query_handle = 1;
// Set once the counter has passed 0xffffffff. From then on a handle may still belong to an old
// query, so make_query searches before using one.
u8 g_query_handle_wrapped;

// Device state; the list and the data under my_big_lock.
List event_list;
DECLARE_WAIT_QUEUE_HEAD(recvwait);
u8* g_data;
u32 g_data_len;
// How many reads are copying g_data to user space with the lock dropped. While it is not 0, the
// block belongs to the read, and others may only unlink it, not free it.
u32 g_data_in_use;
bool is_open;
// Whether the filter wants the device. It can be false while the file is still open; dev_release
// then starts the unregistration.
bool dev_needed;
cchardevice* g_dev;
// Taken before the big lock where both are held, as in my_open and dev_release; keep that order.
DEFINE_MUTEX_ORDERED(open_mutex, URLFILTER_LOCK_DOMAIN, 1);
// The unregistration that waited for the release: the file is still held
// while release runs, so it completes right after, in process context.
work_struct unregister_work;

u32 query_handle_hash_func(const void* key) { return *static_cast<const u32*>(key); }
int query_handle_equal_func(const void* a, const void* b) {
  return *static_cast<const u32*>(a) == *static_cast<const u32*>(b);
}
const HashTable_Description query_desc = {QUERY_BUCKETS, 0, query_handle_equal_func, query_handle_hash_func};

u32 query_index(u32 handle) { return HashTable_CalcIndex(Query_Hash, &handle); }

// The next counter value as a candidate, stepping over 0.
u32 next_candidate() {
  // From 0xffffffff the counter goes to 1, so the following candidate is not 0. If the counter
  // itself stands at 0, this call moves it to 1 and the second call returns 1.
  u32 c = g_next_query_handle;
  g_next_query_handle = c == 0xffffffffu ? 1 : c + 1;
  return c ? c : next_candidate();
}

void event_free(url_event* ev) {
  env_free(ev->server_name);
  env_free(ev);
}

// The length with the terminator, and 0 for null, so an absent string takes no room in the data
// block.
u32 slen(const char* s) { return s ? u32(strlen(s)) + 1 : 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Queries

int url_queries_create() {
  Query_Hash = HashTable_Create(&query_desc);
  return Query_Hash ? 0 : -1;
}

void url_queries_destroy() {
  if (!Query_Hash) return;
  u32 i;
  Listlink* n;
  for (void* it = HashTable_First(Query_Hash, &i, &n); it;) {
    // The successor is fetched before the current query is removed and freed, because the walk
    // could not go on from a freed entry.
    void* next = HashTable_Next(Query_Hash, &i, &n);
    auto* q = static_cast<url_query*>(it);
    HashTable_Delete(Query_Hash, query_index(q->handle), q);
    query_free(q);
    it = next;
  }
  HashTable_Destroy(Query_Hash);
  Query_Hash = nullptr;
}

void url_queries_drop_filter(http_filter* f) {
  if (!Query_Hash) return;
  u32 i;
  Listlink* n;
  for (void* it = HashTable_First(Query_Hash, &i, &n); it;) {
    void* next = HashTable_Next(Query_Hash, &i, &n);
    auto* q = static_cast<url_query*>(it);
    if (q->filter == f) {
      HashTable_Delete(Query_Hash, query_index(q->handle), q);
      query_free(q);
    }
    it = next;
  }
}

url_query* url_query_find(u32 handle) {
  if (!Query_Hash || !handle) return nullptr;
  return static_cast<url_query*>(HashTable_Find(Query_Hash, query_index(handle), &handle));
}

url_query* make_query(http_filter* f, u32 type, u32* index) {
  auto* q = static_cast<url_query*>(env_malloc0(sizeof(url_query)));
  if (!q || !Query_Hash) {
    env_free(q);
    http_filter_increment_alloc_error_count();
    return nullptr;
  }
  // After handle 0xffffffff the counter is 0, so the next call lands in the branch below: it takes
  // 1 and leaves 2 as the next value. If 1 is still in use, next_candidate offers 2, then 3, until
  // a free one is found.
  u32 h = g_next_query_handle++;
  if (h == 0) {
    g_query_handle_wrapped = 1;
    h = 1;
    g_next_query_handle = 2;
  }
  if (g_query_handle_wrapped)
    while (url_query_find(h)) h = next_candidate();
  q->handle = h;
  q->type = type;
  q->filter = f;
  const u32 i = query_index(h);
  if (!HashTable_Add(Query_Hash, i, q)) {
    env_free(q);
    http_filter_increment_alloc_error_count();
    return nullptr;
  }
  if (index) *index = i;
  return q;
}

void query_free(url_query* q) {
  if (!q) return;
  env_free(q->quic_key);
  env_free(q);
}

void delete_queries(http_session* s) {
  // Queued events name the session by its ref, so they are blanked here while the session still
  // exists.
  url_dev_del(s);
  if (!Query_Hash) return;
  u32 i;
  Listlink* n;
  for (void* it = HashTable_First(Query_Hash, &i, &n); it;) {
    void* next = HashTable_Next(Query_Hash, &i, &n);
    auto* q = static_cast<url_query*>(it);
    // The type is tested first, so the session field is compared just for types 0 and 1.
    if (q->type <= 1 && q->session == s) {
      HashTable_Delete(Query_Hash, query_index(q->handle), q);
      query_free(q);
    }
    it = next;
  }
}

void url_query_handle_counter(u32* next, u8* wrapped) {
  *next = g_next_query_handle;
  *wrapped = g_query_handle_wrapped;
}

void url_query_handle_counter_set(u32 next, u8 wrapped) {
  g_next_query_handle = next;
  g_query_handle_wrapped = wrapped;
}

// Queues a question about the session's request and returns 0, or -1 without an event, -2 without
// a query, -3 when the device did not take the event. It touches the event list through
// url_dev_send, so the big lock must be held. The record carries the strings' lengths; dev_read
// collects the strings themselves later from the session.
int do_an_url_query_to_usermode(http_filter* f, http_session* s) {
  auto* ev = static_cast<url_event*>(env_malloc0(sizeof(url_event)));
  if (!ev) {
    http_filter_increment_alloc_error_count();
    return -1;
  }
  u32 index;
  url_query* q = make_query(f, 0, &index);
  if (!q) {
    env_free(ev);
    return -2;
  }
  q->session = s;
  u8* r = ev->rec;
  put_be32(r + 0, q->handle);
  put_be32(r + 4, 0);
  put_be32(r + 8, s->user_flags);
  memcpy(r + 12, s->key.client.a, 16);
  memcpy(r + 28, &s->key.client_port, 2);
  put_be32(r + 32, slen(s->host));
  put_be32(r + 40, slen(s->referer));
  if (s->url && strncasecmp(s->url, "http://", 7) == 0) {
    if (const char* slash = strchr(s->url + 7, '/')) {
      if (char* path = env_strdup(slash)) {
        env_free(s->url);
        s->url = path;
      }
    }
    s->request_flags |= HTTP_REQ_PROXY;
  }
  put_be32(r + 36, slen(s->url));
  // The ref, not a pointer: dev_read looks the session up again with it, so a session that has
  // gone in the meantime is noticed.
  put_be32(r + 44, s->ref);
  const bool proxy = s->request_flags & HTTP_REQ_PROXY;
  // The flag at offset 30 is 1 for a direct request whose connection can stay open, and for a
  // proxy request with no url left.
  const bool keep_open = !proxy && !(s->request_flags & HTTP_REQ_CONN_CLOSE) && s->http_version >= 11;
  const bool connect = proxy && (!s->url || !*s->url);
  put_be16(r + 30, keep_open || connect ? 1 : 0);
  s->query_state = HTTP_QUERY_PENDING;
  if (url_dev_send(ev) < 0) {
    env_free(ev);
    HashTable_Delete(Query_Hash, index, q);
    query_free(q);
    return -3;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Event data

u8* MakeHostURLData(const http_session* s, u32 total) {
  if (!s || !s->host || !total) return nullptr;
  auto* d = static_cast<u8*>(env_malloc0(total));
  if (!d) return nullptr;
  u32 at = 0;
  for (const char* str : {s->host, s->url, s->referer}) {
    if (!str) continue;
    const u32 n = u32(strlen(str)) + 1;
    if (n > total - at) break;
    memcpy(d + at, str, n);
    at += n;
  }
  return d;
}

u8* MakeQuicSNIData(const char* name, u32 len) {
  if (!len) return nullptr;
  auto* d = static_cast<u8*>(env_malloc0(len));
  if (!d) return nullptr;
  // A name that does not fit is left out whole, not cut; the block then stays zero.
  if (name && strlen(name) + 1 <= len) memcpy(d, name, strlen(name) + 1);
  return d;
}

// ---------------------------------------------------------------------------
// The device, kernel side (list and data under the lock)

int url_dev_send(url_event* ev) {
  // With no daemon attached events are refused, so the list does not grow unread. On success the
  // list owns the event; on failure it stays with the caller, who must free it.
  if (!is_open) return -1;
  if (!ListInsert(&event_list, event_list.tail, ev)) return -1;
  wake_up_interruptible(&recvwait);
  return 0;
}

void url_dev_del(const http_session* s) {
  for (Listlink* n = event_list.head; n; n = n->next) {
    auto* ev = static_cast<url_event*>(n->item);
    const u32 type = get_be32(ev->rec + 4);
    // The record is zeroed in place and stays in the list, so the daemon still reads an event, but
    // one with no handle and no lengths. A session whose ref is 0 matches nothing, as blanked
    // records hold 0 there too.
    if (type <= 1 && get_be32(ev->rec + 44) == s->ref && s->ref) memset(ev->rec, 0, sizeof ev->rec);
  }
}

namespace {

// Drops events and pending data but leaves their queries in Query_Hash; those go through the
// url_queries_ functions or delete_queries.
void flush_locked() {
  // A read copying the block frees it itself.
  if (!g_data_in_use) env_free(g_data);
  g_data = nullptr;
  g_data_len = 0;
  while (Listlink* n = event_list.head) {
    auto* ev = static_cast<url_event*>(n->item);
    ListRemove(&event_list, n);
    event_free(ev);
  }
}

}  // namespace

void url_dev_flush() {
  big_lock();
  flush_locked();
  unlock_my_big_lock();
}

namespace {

// Read without the lock, so it is a hint: dev_read looks again under the lock after waking.
bool readable() { return READ_ONCE(event_list.head) != nullptr || READ_ONCE(g_data_len) != 0; }

// Hands the pending block to the reader: min(count, length) bytes.
ssize_t read_data(uptr buf, size_t count) {
  // Entered with the big lock held and left with it released. The lock is dropped around
  // copy_to_user, which may sleep; the in-use count keeps a flush from freeing the block
  // meanwhile.
  u8* mine = g_data;
  const size_t n = count < g_data_len ? count : g_data_len;
  g_data_in_use++;
  unlock_my_big_lock();
  const unsigned long left = copy_to_user(buf, mine, n);
  big_lock();
  g_data_in_use--;
  // The rest of the block beyond count is lost.
  if (g_data == mine) {
    g_data = nullptr;
    g_data_len = 0;
  }
  env_free(mine);
  unlock_my_big_lock();
  if (left) {
    errmsg("dev_read copy_to_user of %zu bytes failed with %d (buf=%p g_data=%p count=%zu)", n, int(left),
           reinterpret_cast<void*>(uintptr_t(buf.addr)), static_cast<void*>(mine), count);
    return -EFAULT;
  }
  return ssize_t(n);
}

ssize_t dev_read(file* f, uptr buf, size_t count, loff_t*) {
  big_lock();
  for (;;) {
    // An event takes two reads: the first returns the fixed record, the second its strings.
    // Pending strings go out before the next event, so the daemon must ask for at least the sum of
    // the record's lengths or lose the tail.
    if (g_data_len) return read_data(buf, count);
    if (event_list.head) break;
    unlock_my_big_lock();
    if (f->f_flags & O_NONBLOCK) return -EAGAIN;
    (void)wait_event_interruptible(recvwait, readable());
    big_lock();
    // The wait's own result is ignored. A pending signal ends the read even if an event has
    // arrived, and that event stays queued.
    if (signal_pending(current)) {
      errmsg("dev_read O_NONBLOCK ERESTARTNOHAND for count=%zu", count);
      unlock_my_big_lock();
      return -ERESTARTNOHAND;
    }
  }
  // Checked before the event is taken off the list, so a buffer that is too small costs no
  // question.
  if (count < URL_EVENT_SIZE) {
    errmsg("dev_read EMSGSIZE for count=%zu", count);
    unlock_my_big_lock();
    return -EMSGSIZE;
  }
  auto* ev = static_cast<url_event*>(event_list.head->item);
  // From here this call owns the event, so each way out has to free it.
  ListRemove(&event_list, event_list.head);
  u8* r = ev->rec;
  const u32 type = get_be32(r + 4);
  u8* data = nullptr;
  u32 len = 0;
  if (type <= 1) {
    http_session* s = http_session_by_ref(get_be32(r + 44));
    if (!s) {
      // Withdrawn: nothing to answer.
      put_be32(r + 0, 0);
      put_be32(r + 32, 0);
      put_be32(r + 36, 0);
      put_be32(r + 40, 0);
    } else {
      // These are the lengths noted when the question was queued, and the daemon sees the same
      // numbers in the record.
      len = get_be32(r + 32) + get_be32(r + 36) + get_be32(r + 40);
      if (len) {
        data = MakeHostURLData(s, len);
        if (!data) {
          event_free(ev);
          errmsg("dev_read MakeHostURLData failed");
          unlock_my_big_lock();
          return -EFAULT;
        }
      }
    }
  } else if (ev->server_name) {
    len = get_be32(r + 32);
    data = MakeQuicSNIData(ev->server_name, len);
    env_free(ev->server_name);
    ev->server_name = nullptr;
    if (!data) {
      event_free(ev);
      unlock_my_big_lock();
      return -EFAULT;
    }
  } else {
    memset(r, 0, URL_EVENT_SIZE);
  }
  if (data) {
    // A block left by a flushed read is that read's to free.
    if (!g_data_in_use) env_free(g_data);
    // Published before the record is copied out, so a read that follows the record finds its
    // strings.
    g_data = data;
    g_data_len = len;
  }
  unlock_my_big_lock();
  const unsigned long left = copy_to_user(buf, r, URL_EVENT_SIZE);
  event_free(ev);
  if (left) {
    errmsg("dev_read copy_to_user for event failed");
    big_lock();
    // The daemon never got the record these strings belong to, so they are withdrawn, unless
    // another read has already taken the block or is copying one.
    if (data && g_data == data && !g_data_in_use) {
      env_free(g_data);
      g_data = nullptr;
      g_data_len = 0;
    }
    unlock_my_big_lock();
    return -EFAULT;
  }
  return ssize_t(URL_EVENT_SIZE);
}

ssize_t dev_write(file*, uptr buf, size_t count, loff_t*) {
  // A verdict is one write of exactly three 32-bit words; partial or joined verdicts are refused.
  if (count != 12) return -EFAULT;
  u8 v[12];
  if (copy_from_user(v, buf, sizeof v)) return -EFAULT;
  // The daemon's words are in the target's order.
  URLFilterQueryResult(get_be32(v), get_be32(v + 4), get_be32(v + 8));
  return 12;
}

unsigned dev_poll(file* f, poll_table* pt) {
  poll_wait(f, &recvwait, pt);
  // Writing never waits for the queue, so POLLOUT is reported in both cases.
  return readable() ? (POLLIN | POLLRDNORM | POLLOUT) : POLLOUT;
}

long my_ioctl(file*, unsigned, target_ulong) { return -EINVAL; }

int my_open(inode*, file*) {
  mutex_lock(&open_mutex);
  // One opener at a time, because events and pending data are shared and two readers would take
  // each other's. is_open changes under both locks, so holding either one is enough to read it.
  if (is_open) {
    mutex_unlock(&open_mutex);
    return -EEXIST;
  }
  big_lock();
  is_open = true;
  unlock_my_big_lock();
  mutex_unlock(&open_mutex);
  return 0;
}

void really_dev_unregister() {
  mutex_lock(&open_mutex);
  // The pointer is taken and cleared under the mutex, so of two callers just one gets the device
  // to unregister.
  cchardevice* dev = g_dev;
  g_dev = nullptr;
  mutex_unlock(&open_mutex);
  if (dev) cchardevice_unregister(dev);
  url_dev_flush();
}

void unregister_work_fn(work_struct*) {
  mutex_lock(&open_mutex);
  // Asked again because the work runs later: by then the filter may want the device once more, or
  // a daemon may have opened it.
  const bool still = !dev_needed && !is_open && g_dev;
  mutex_unlock(&open_mutex);
  if (still) really_dev_unregister();
}

int dev_release(inode*, file*) {
  mutex_lock(&open_mutex);
  big_lock();
  // Cleared in the same locked stretch as the flush, so no event slips in afterwards and the next
  // opener does not meet old questions.
  is_open = false;
  flush_locked();
  unlock_my_big_lock();
  const bool unregister = !dev_needed && g_dev;
  mutex_unlock(&open_mutex);
  if (unregister) schedule_work(&unregister_work);
  return 0;
}

const file_operations dev_fops = {
    .owner = THIS_MODULE,
    .read = dev_read,
    .write = dev_write,
    .poll = dev_poll,
    .unlocked_ioctl = my_ioctl,
    .open = my_open,
    .release = dev_release,
};

}  // namespace

const file_operations* url_dev_fops() { return &dev_fops; }

int url_dev_register() {
  mutex_lock(&open_mutex);
  dev_needed = true;
  // The file is still open from before an unregistration that was put off, so the existing device
  // is kept. Going on would reset the event list under the open file and register the name twice.
  // With dev_needed true again, dev_release leaves the device in place.
  if (is_open && g_dev) {
    mutex_unlock(&open_mutex);
    return 0;
  }
  mutex_unlock(&open_mutex);
  INIT_WORK(&unregister_work, unregister_work_fn);
  ListInit(&event_list);
  g_dev = cchardevice_register("userman_url", 1, THIS_MODULE, &dev_fops);
  if (!g_dev) {
    errmsg("%s cchardevive_register(\"userman_url\", ...) failed", "url_dev_register");
    return -1;
  }
  infomsg("%s device userman_url registered", "url_dev_register");
  return 0;
}

int url_dev_unregister() {
  mutex_lock(&open_mutex);
  dev_needed = false;
  // Read in the same locked stretch that clears dev_needed. Either the file is closed and the
  // device goes now, or the later release sees dev_needed false and schedules the work. The return
  // value is 1 in that second case.
  const bool deferred = is_open;
  mutex_unlock(&open_mutex);
  if (!deferred) really_dev_unregister();
  return deferred;
}
