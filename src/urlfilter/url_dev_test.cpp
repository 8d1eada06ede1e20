// The "userman_url" device as the filter daemon uses it: the event record
// and its data, withdrawn questions, the read errors, verdict writes, one
// reader, poll, the URL event's fields, handle wrap and the unregistration
// that waits for the release.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "datapipe/dpstandin_log_testing.h"
#include "platform/sched.h"
#include "platform/uaccess.h"
#include "urlfilter/urlfilter_testing.h"

namespace {

using dptest::Bytes;
using namespace urltest;

// Each test runs as the daemon that holds the device open. SetUp opens it after the filter has
// started, ask() queues a question, read() and got() fetch what the device returns, and write()
// sends a verdict back.
class UrlDev : public UrlFilterTest {
 protected:
  void SetUp() override {
    UrlFilterTest::SetUp();
    // Tests name handles by number, as in verdict(1, 3, 0), so the counter must not carry over
    // from an earlier test.
    url_query_handle_counter_set(1, 0);  // as at module start
    ASSERT_EQ(url_dev_fops()->open(nullptr, &file_), 0);
    // One user page serves both directions, so a write() overwrites what the last read() left
    // there.
    buf = us.map_anywhere(4096);
  }
  void TearDown() override {
    // Tests that release the device themselves clear open_. The release has to come before the
    // base TearDown, which shuts the filter down, because unregistering completes only once the
    // reader has let go.
    if (open_) url_dev_fops()->release(nullptr, &file_);
    UrlFilterTest::TearDown();
  }
  // Non-blocking by default, so an empty device answers -EAGAIN instead of putting the test to
  // sleep.
  long read(u32 count, unsigned flags = O_NONBLOCK) {
    file_.f_flags = flags;
    return long(url_dev_fops()->read(&file_, to_uptr(buf), count, nullptr));
  }
  // Copies n bytes whatever the last read returned; bytes beyond its count are left over from
  // earlier calls.
  Bytes got(u32 n) {
    Bytes b(n);
    us.peek(to_uptr(buf), b.data(), n);
    return b;
  }
  long write(const Bytes& b) {
    us.poke(to_uptr(buf), b.data(), u32(b.size()));
    return long(url_dev_fops()->write(&file_, to_uptr(buf), b.size(), nullptr));
  }
  static Bytes verdict(u32 handle, u32 result, u32 flag) {
    Bytes v(12);
    put_be32(&v[0], handle);
    put_be32(&v[4], result);
    put_be32(&v[8], flag);
    return v;
  }
  // A session with a parsed request, asked about.
  http_session* ask(const char* host, const char* url, const char* referer, s8 version = 11, u8 req = 0,
                    u16 cport = kCport) {
    http_session_key k = key_of(from_client(0x02));
    k.client_port = cpu_to_be16_raw(cport);
    // The flags value 0x14 comes back in the event record at offset 8.
    http_session* s = add_session(f, k, 0x14);
    EXPECT_NE(s, nullptr);
    big_lock();
    // The strings are heap copies that go with the session, since TearDown expects no env
    // allocation to remain.
    s->host = host ? env_strdup(host) : nullptr;
    s->url = url ? env_strdup(url) : nullptr;
    s->referer = referer ? env_strdup(referer) : nullptr;
    s->http_version = version;
    s->request_flags = req;
    EXPECT_EQ(do_an_url_query_to_usermode(f, s), 0);
    unlock_my_big_lock();
    return s;
  }
  // Builds the port byte by byte so that it lies in network order on every host: 40000 is 0x9C40
  // and is stored as 9C 40.
  static u16 cpu_to_be16_raw(u16 v) {
    u16 r;
    u8 b[2] = {u8(v >> 8), u8(v)};
    memcpy(&r, b, 2);
    return r;
  }
  void end(http_session* s) {
    big_lock();
    delete_http_session(f, s);
    unlock_my_big_lock();
  }
  platform::UserSpace us;
  // Declared after us, so it is destroyed first, while the space it points to still exists.
  platform::UserSpaceScope scope{&us};
  file file_{};
  bool open_ = true;
  u32 buf = 0;
};

TEST_F(UrlDev, EventRecordThenItsData) {
  http_session* s = ask("example.org", "/a", "http://ref/");
  ask("second.example", "/", nullptr);
  expect_error_log("dev_read EMSGSIZE for count=51");
  // One byte short of the 52-byte record. The refusal does not consume the event: the next read
  // still delivers handle 1.
  EXPECT_EQ(read(51), -EMSGSIZE);
  // The record and its data would fit in 100 bytes (52 + 27), yet a read stops at the end of the
  // record.
  ASSERT_EQ(read(100), 52);
  const Bytes e = got(52);
  Bytes want(52, 0);
  put_be32(&want[0], 1);  // the first handle
  put_be32(&want[4], 0);
  put_be32(&want[8], 0x14);
  // The IPv4 client in IPv4-mapped IPv6 form: ten zero bytes, ff ff, then the four bytes of
  // kClient.
  const u8 client[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 178, 20};
  memcpy(&want[12], client, 16);
  put_be16(&want[28], kCport);
  put_be16(&want[30], 1);
  // The three lengths count the closing NULs: 11 + 1 for the host, 2 + 1 for the URL and 11 + 1
  // for the Referer, 27 in all.
  put_be32(&want[32], 12);
  put_be32(&want[36], 3);
  put_be32(&want[40], 12);
  put_be32(&want[44], s->ref);
  EXPECT_EQ(e, want);
  // The data come next, with a further event queued.
  ASSERT_EQ(read(200), 27);
  const std::string d(reinterpret_cast<const char*>(got(27).data()), 27);
  EXPECT_EQ(d, std::string("example.org\0/a\0http://ref/\0", 27));
  // A smaller buffer loses the rest of the data.
  ASSERT_EQ(read(52), 52);
  // "second.example" takes 15 bytes with its NUL and "/" takes 2, so 17 bytes are due. The read of
  // 4 drops the other 13, and the device is then empty.
  EXPECT_EQ(get_be32(&got(52)[32]) + get_be32(&got(52)[36]), 15u + 2u);
  ASSERT_EQ(read(4), 4);
  EXPECT_EQ(Bytes(got(4)), (Bytes{'s', 'e', 'c', 'o'}));
  EXPECT_EQ(read(52), -EAGAIN);
}

TEST_F(UrlDev, AnEndedSessionsEventIsReadAsZeros) {
  http_session* s = ask("gone.example", "/", nullptr);
  end(s);
  ASSERT_EQ(read(52), 52);
  // The queued event still takes up one read. A zero record can be told from a question because
  // the handle counter passes over 0 when it wraps.
  EXPECT_EQ(got(52), Bytes(52, 0));
  EXPECT_EQ(read(52), -EAGAIN) << "no data follows a withdrawn question";
  EXPECT_EQ(Query_Hash->count, 0u);
}

TEST_F(UrlDev, EmptyDeviceAndSignal) {
  EXPECT_EQ(read(52), -EAGAIN);
  expect_error_log("dev_read O_NONBLOCK ERESTARTNOHAND for count=52");
  platform::inject_signal();
  EXPECT_EQ(read(52, 0), -ERESTARTNOHAND);
  EXPECT_EQ(ERESTARTNOHAND, 514);
  platform::clear_signal();
}

TEST_F(UrlDev, VerdictWrites) {
  ask("example.org", "/", nullptr);
  // Drops what ask() may have logged, so that the empty check below covers the two refused writes
  // alone.
  dp_standin_log_clear();
  EXPECT_EQ(write(Bytes(11, 0)), -EFAULT);
  EXPECT_EQ(write(Bytes(13, 0)), -EFAULT);
  EXPECT_TRUE(dptest::standin_calls().empty());
  // The writer gets its full count even for an unknown handle, so a verdict that comes too late is
  // no error to the daemon.
  EXPECT_EQ(write(verdict(77, 0, 1)), 12);
  EXPECT_EQ(dptest::last_standin_call(), "URLFilterQueryResult(77 0 1 unknown)");
  EXPECT_EQ(Query_Hash->count, 1u) << "an unknown handle changes nothing";
  EXPECT_EQ(write(verdict(1, 3, 0)), 12);
  EXPECT_EQ(dptest::last_standin_call(), "URLFilterQueryResult(1 3 0 in-flight)");
  // A buffer the caller does not have.
  EXPECT_EQ(long(url_dev_fops()->write(&file_, to_uptr(0x100), 12, nullptr)), -EFAULT);
  EXPECT_EQ(url_dev_fops()->unlocked_ioctl(&file_, 1, 0), -EINVAL);
}

TEST_F(UrlDev, OneReaderAndPoll) {
  file second{};
  EXPECT_EQ(url_dev_fops()->open(nullptr, &second), -EEXIST);
  poll_table pt;
  EXPECT_EQ(url_dev_fops()->poll(&file_, &pt), unsigned(POLLOUT));
  ask("example.org", "/", nullptr);
  EXPECT_EQ(url_dev_fops()->poll(&file_, &pt), unsigned(POLLIN | POLLRDNORM | POLLOUT));
  ASSERT_EQ(read(52), 52);
  EXPECT_EQ(url_dev_fops()->poll(&file_, &pt), unsigned(POLLIN | POLLRDNORM | POLLOUT)) << "data pending";
  // "example.org" and "/" with their NULs: 12 + 2. Reading them clears the pending data, and poll
  // falls back to POLLOUT.
  ASSERT_EQ(read(52), 14);
  EXPECT_EQ(url_dev_fops()->poll(&file_, &pt), unsigned(POLLOUT));
  // Without a reader no question can be asked.
  url_dev_fops()->release(nullptr, &file_);
  open_ = false;
  http_session* s = add_session(f, key_of(from_client(0x02)));
  big_lock();
  s->host = env_strdup("x");
  EXPECT_EQ(do_an_url_query_to_usermode(f, s), -3);
  EXPECT_EQ(s->query_state, HTTP_QUERY_PENDING);
  unlock_my_big_lock();
  EXPECT_EQ(Query_Hash->count, 1u) << "the earlier question stays in flight";
}

TEST_F(UrlDev, UrlEventFields) {
  // An absolute URL is cut to its path, if it has one, and marks the request as proxied. conn is 1
  // for HTTP/1.1 unless the request asks to close or its URL was absolute; the CONNECT row, whose
  // proxy flag is set beforehand, keeps 1.
  struct {
    const char* name;
    const char* url;
    s8 version;
    u8 req;
    const char* reported;  // null: none
    // Compared with the masked flag itself, so 1 here is the bit value of HTTP_REQ_PROXY.
    u8 proxy;
    u16 conn;
  } const cases[] = {
      {"absolute URL", "http://host/a/b", 11, 0, "/a/b", 1, 0},
      {"absolute URL, any case", "HTTP://host/x", 11, 0, "/x", 1, 0},
      {"absolute URL without a path", "http://host", 11, 0, "http://host", 1, 0},
      {"HTTP/1.1", "/p", 11, 0, "/p", 0, 1},
      {"HTTP/1.1, Connection: close", "/p", 11, HTTP_REQ_CONN_CLOSE, "/p", 0, 0},
      {"HTTP/1.0", "/p", 10, 0, "/p", 0, 0},
      {"CONNECT", "", 11, HTTP_REQ_PROXY, "", 1, 1},
  };
  // A port of its own gives each case a separate session key, 41000 to 41006.
  u16 port = 41000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_session* s = ask("h", c.url, nullptr, c.version, c.req, port++);
    // The query rewrites the URL in the session, so the session and the event data must agree.
    EXPECT_STREQ(s->url, c.reported);
    EXPECT_EQ(s->request_flags & HTTP_REQ_PROXY, c.proxy);
    ASSERT_EQ(read(52), 52);
    const Bytes e = got(52);
    EXPECT_EQ(get_be16(&e[30]), c.conn);
    EXPECT_EQ(get_be32(&e[36]), strlen(c.reported) + 1);
    const u32 len = get_be32(&e[32]) + get_be32(&e[36]);
    ASSERT_EQ(read(64), long(len));
    // The + 2 steps over the host "h" and its NUL; the string then ends at the URL's own NUL.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got(len).data()) + 2), c.reported);
  }
}

TEST_F(UrlDev, HandlesWrapAndSkipThoseInFlight) {
  http_session* s = add_session();
  big_lock();
  s->host = env_strdup("x");
  // Handles 1 and 3 are in flight when the counter wraps.
  url_query_handle_counter_set(1, 0);
  url_query* q1 = make_query(f, 0, nullptr);
  url_query_handle_counter_set(3, 0);
  url_query* q3 = make_query(f, 0, nullptr);
  // Tied to the session so that end() withdraws these two along with the four made below.
  q1->session = q3->session = s;
  url_query_handle_counter_set(0xfffffffe, 0);
  std::vector<u32> got_handles;
  for (int i = 0; i < 4; i++) {
    url_query* q = make_query(f, 1, nullptr);
    ASSERT_NE(q, nullptr);
    q->session = s;
    got_handles.push_back(q->handle);
  }
  unlock_my_big_lock();
  // After 0xffffffff the counter passes over 0 and the busy 1, gives 2, passes over the busy 3 and
  // gives 4, which leaves 5 as next.
  EXPECT_EQ(got_handles, (std::vector<u32>{0xfffffffe, 0xffffffff, 2, 4}));
  u32 next;
  u8 wrapped;
  url_query_handle_counter(&next, &wrapped);
  EXPECT_EQ(wrapped, 1);
  EXPECT_EQ(next, 5u);
  // A session that ends withdraws its questions of types 0 and 1.
  s->query_state = HTTP_QUERY_PENDING;
  end(s);
  EXPECT_EQ(Query_Hash->count, 0u);
}

TEST_F(UrlDev, UnregisteringWhileOpenCompletesAtTheRelease) {
  EXPECT_TRUE(platform::dev_exists("userman_url"));
  ask("example.org", "/", nullptr);
  // A nonzero result means not yet: the device stays until its reader releases it and the pending
  // work has run.
  EXPECT_NE(url_dev_unregister(), 0);
  EXPECT_TRUE(platform::dev_exists("userman_url"));
  url_dev_fops()->release(nullptr, &file_);
  open_ = false;
  platform::run_pending();
  EXPECT_FALSE(platform::dev_exists("userman_url"));
  // Registered again, as the next start does.
  ASSERT_EQ(url_dev_register(), 0);
  EXPECT_TRUE(platform::dev_exists("userman_url"));
}

TEST_F(UrlDev, DataHelpers) {
  http_session s{};
  char host[] = "h", url[] = "/u", ref[] = "r";
  s.host = host;
  s.url = url;
  s.referer = ref;
  // A string goes in only if it fits with its NUL, and the rest is zero. With total 6, host and
  // URL use 2 + 3 bytes, and the one left is too few for "r" and its NUL.
  struct {
    u32 total;
    Bytes want;
  } const cases[] = {
      {7, {'h', 0, '/', 'u', 0, 'r', 0}},
      {6, {'h', 0, '/', 'u', 0, 0}},  // the Referer does not fit
      {3, {'h', 0, 0}},               // nor the URL
  };
  for (const auto& c : cases) {
    u8* d = MakeHostURLData(&s, c.total);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Bytes(d, d + c.total), c.want);
    // The caller owns the returned buffer.
    env_free(d);
  }
  EXPECT_EQ(MakeHostURLData(&s, 0), nullptr);
  s.host = nullptr;
  EXPECT_EQ(MakeHostURLData(&s, 7), nullptr);
  u8* d = MakeQuicSNIData("sni", 6);
  EXPECT_EQ(Bytes(d, d + 6), (Bytes{'s', 'n', 'i', 0, 0, 0}));
  env_free(d);
  // "sni" needs 4 bytes with its NUL, so 3 gives all zeros, not an unterminated name.
  d = MakeQuicSNIData("sni", 3);
  EXPECT_EQ(Bytes(d, d + 3), Bytes(3, 0));
  env_free(d);
}

}  // namespace
