// The HTTP request reader over a session: what it asks and when, what it
// lets pass, the framing it follows, and requests cut at any byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datapipe/dpstandin_log_testing.h"
#include "urlfilter/http_parser.h"
#include "urlfilter/urlfilter_testing.h"

namespace {

using namespace urltest;

// What the session held when its question went out, and after which
// segment.
struct Asked {
  int segment = -1;
  std::string host, url, referer;
  u8 request_flags = 0;
};

class HttpParser : public UrlFilterTest {
 protected:
  void SetUp() override {
    UrlFilterTest::SetUp();
    url_query_handle_counter_set(1, 0);
    ASSERT_EQ(url_dev_fops()->open(nullptr, &file_), 0);
    dp_standin_log_clear();
  }
  void TearDown() override {
    url_dev_fops()->release(nullptr, &file_);
    UrlFilterTest::TearDown();
  }
  http_session* session(u32 user_flags = 1) {
    http_session* s = add_session(f, key_of(from_client(0x02)), user_flags);
    EXPECT_NE(s, nullptr);
    return s;
  }
  // Feeds the segments in order; notes the first moment a question is out.
  Asked feed(http_session* s, const std::vector<std::string>& segments) {
    Asked a;
    big_lock();
    for (size_t i = 0; i < segments.size(); i++) {
      HTTP_Parser(f, s, reinterpret_cast<const u8*>(segments[i].data()), u32(segments[i].size()));
      if (a.segment < 0 && s->query_state == HTTP_QUERY_PENDING) {
        a.segment = int(i);
        a.host = s->host ? s->host : "(null)";
        a.url = s->url ? s->url : "(null)";
        a.referer = s->referer ? s->referer : "(null)";
        a.request_flags = s->request_flags;
      }
    }
    unlock_my_big_lock();
    return a;
  }
  Asked feed_whole(http_session* s, const std::string& whole) { return feed(s, std::vector<std::string>{whole}); }
  // Each line its own segment: the question's segment is its line.
  Asked feed_lines(http_session* s, const std::string& req) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < req.size();) {
      size_t nl = req.find('\n', at);
      nl = nl == std::string::npos ? req.size() : nl + 1;
      lines.push_back(req.substr(at, nl - at));
      at = nl;
    }
    return feed(s, lines);
  }
  void end(http_session* s) {
    big_lock();
    delete_http_session(f, s);
    unlock_my_big_lock();
  }
  file file_{};
};

TEST_F(HttpParser, AsksAtTheHostLine) {
  http_session* s = session();
  const Asked a = feed(s, {"GET /a HTTP/1.1\r\n", "Host: Example.COM:8080\r\n", "Accept: */*\r\n\r\n"});
  EXPECT_EQ(a.segment, 1);
  EXPECT_EQ(a.host, "example.com");
  EXPECT_EQ(a.url, "/a");
  EXPECT_EQ(s->http_version, 11);
  EXPECT_EQ(s->parse_state, u32(HTTP_PS_REQUEST));  // the header ended: next request
  end(s);
}

// Each request alone on a fresh session: what it ends in.
TEST_F(HttpParser, RequestsByTable) {
  struct Case {
    const char* name;
    std::string req;
    u32 user_flags;
    u32 query_state;  // after the whole request
    int asked_at;     // line of the question, -1 none
    const char* host;
    const char* url;
    u8 flags;  // request flags wanted set
  } const cases[] = {
      {"lower-case method", "get /a HTTP/1.1\r\nHost: h\r\n\r\n", 1, HTTP_QUERY_PASSING, -1, "", "", HTTP_REQ_CONN_CLOSE},
      {"HTTP/0.9", "GET /a HTTP/0.9\r\nHost: h\r\n\r\n", 1, HTTP_QUERY_PASSING, -1, "", "", HTTP_REQ_CONN_CLOSE},
      {"HTTP/1", "GET /a HTTP/1\r\nHost: h\r\n\r\n", 1, HTTP_QUERY_PASSING, -1, "", "", HTTP_REQ_CONN_CLOSE},
      {"no version", "GET /a\r\nHost: h\r\n\r\n", 1, HTTP_QUERY_PASSING, -1, "", "", HTTP_REQ_CONN_CLOSE},
      {"two minor digits", "GET /a HTTP/1.10\r\nHost: h\r\n\r\n", 1, HTTP_QUERY_PASSING, -1, "", "", 0},
      {"other method", "PATCH /a HTTP/1.1\r\nHost: h\r\n\r\n", 1, HTTP_QUERY_PASSING, -1, "", "", 0},
      {"leading empty line", "\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n", 1, HTTP_QUERY_PASSING, -1, "", "", 0},
      {"no Host", "GET /a HTTP/1.1\r\nAccept: */*\r\n\r\n", 1, HTTP_QUERY_BLOCKED, -1, "", "", 0},
      {"CONNECT", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 1, HTTP_QUERY_PENDING, 1,
       "example.com", "", HTTP_REQ_PROXY},
      {"IPv6 literal", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n", 1, HTTP_QUERY_PENDING, 1,
       "[2001:db8::1]", "/", 0},
      {"IPv6 literal, no port", "GET / HTTP/1.1\r\nHost: [2001:DB8::1]\r\n\r\n", 1, HTTP_QUERY_PENDING, 1,
       "[2001:db8::1]", "/", 0},
      {"Host only a port", "GET / HTTP/1.1\r\nHost: :80\r\n\r\n", 1, HTTP_QUERY_BLOCKED, -1, "", "", 0},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: first\r\nHost: second\r\n\r\n", 1, HTTP_QUERY_PENDING, 1,
       "first", "/", 0},
      {"bit 2, no Referer", "GET / HTTP/1.1\r\nHost: h\r\nAccept: x\r\n\r\n", 4, HTTP_QUERY_PENDING, 3, "h", "/",
       0},
      {"bit 2, Referer", "GET / HTTP/1.1\r\nHost: h\r\nReferer: http://r/\r\nAccept: x\r\n\r\n", 4,
       HTTP_QUERY_PENDING, 2, "h", "/", 0},
      {"Proxy-Connection", "GET http://h/p HTTP/1.1\r\nProxy-Connection: keep-alive\r\nHost: h\r\n\r\n", 1,
       HTTP_QUERY_PENDING, 2, "h", "/p", HTTP_REQ_PROXY},
      {"bare LF, tab", "GET /a\tHTTP/1.0\nHost:\tb.example\n\n", 1, HTTP_QUERY_PENDING, 1, "b.example", "/a", 0},
      {"lone CR in value", "GET /a HTTP/1.1\r\nHost: c.example\rjunk\r\n\r\n", 1, HTTP_QUERY_PENDING, 1,
       "c.example", "/a", 0},
      {"NUL in value", std::string("GET /a HTTP/1.1\r\nHost: d.ex\0ample\r\n\r\n", 38), 1, HTTP_QUERY_PENDING, 1,
       "d.ex", "/a", 0},
  };
  // The leading empty line makes the next one start inside the segment.
  expect_error_log("http header does not start at beginning of packet, not supported -> skip header!");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_session* s = session(c.user_flags);
    const Asked a = feed_lines(s, c.req);
    EXPECT_EQ(s->query_state, c.query_state);
    EXPECT_EQ(a.segment, c.asked_at);
    if (c.asked_at >= 0) {
      EXPECT_EQ(a.host, c.host);
      EXPECT_EQ(a.url, c.url);
    }
    EXPECT_EQ(s->request_flags & c.flags, c.flags);
    if (c.query_state == HTTP_QUERY_PASSING) {
      EXPECT_EQ(s->skip_bytes, HTTP_SKIP_ALL);
    }
    end(s);
  }
}

TEST_F(HttpParser, BlockedWithoutHostAtTheEmptyLine) {
  http_session* s = session();
  feed(s, {"GET /a HTTP/1.1\r\nAccept: */*\r\n"});
  EXPECT_EQ(s->query_state, u32(HTTP_QUERY_NONE));
  feed(s, {"\r\n", "GET /b HTTP/1.1\r\n"});
  EXPECT_EQ(s->query_state, u32(HTTP_QUERY_BLOCKED));
  u32 blocks = 0;
  for (const std::string& c : dptest::standin_calls()) blocks += c.rfind("block_access(", 0) == 0;
  EXPECT_EQ(blocks, 1u);
  EXPECT_EQ(s->url, std::string("/a"));  // nothing read once blocked
  end(s);
}

TEST_F(HttpParser, WithBitTwoTheQuestionWaitsForTheEndOrTheReferer) {
  http_session* s = session(4);
  const Asked a = feed(s, {"GET / HTTP/1.1\r\nHost: h\r\n", "Accept: x\r\n", "\r\n"});
  EXPECT_EQ(a.segment, 2);
  end(s);
  s = session(4);
  const Asked b = feed(s, {"GET / HTTP/1.1\r\nHost: h\r\n", "Referer: http://r/\r\n", "\r\n"});
  EXPECT_EQ(b.segment, 1);
  EXPECT_EQ(b.referer, "http://r/");
  end(s);
}

// The skip-header cases pass without a question, at the header's end.
TEST_F(HttpParser, UntrustedHeadersPassWithoutAQuestion) {
  // 4094 bytes, then more: the byte at the cut is dropped, the rest is a
  // line of its own.
  const std::string long_line = "X-Long: " + std::string(4094 - 8, 'a') + "tail";
  expect_error_log("too long HTTP header line, not supported -> skip header!");
  expect_error_log("http header does not start at beginning of packet, not supported -> skip header!");
  struct Case {
    const char* name;
    std::vector<std::string> segs;
  } const cases[] = {
      {"4094-byte line", {"GET / HTTP/1.1\r\n" + long_line + "\r\nHost: h\r\n\r\n"}},
      {"request line inside a segment", {"x", "\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_session* s = session();
    const Asked a = feed(s, c.segs);
    EXPECT_EQ(a.segment, -1);
    EXPECT_EQ(s->query_state, u32(HTTP_QUERY_PASSING));
    EXPECT_EQ(s->skip_header, 0);
    EXPECT_TRUE(s->request_flags & HTTP_REQ_CONN_CLOSE);
    end(s);
  }
}

// A second request behind the first one's body in the same segment: it
// starts inside the segment's new data, so it passes unasked.
TEST_F(HttpParser, PipelinedRequestPasses) {
  expect_error_log("http header does not start at beginning of packet, not supported -> skip header!");
  http_session* s = session();
  feed(s, {"POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n"});
  ASSERT_EQ(s->query_state, u32(HTTP_QUERY_PENDING));
  EXPECT_EQ(s->skip_bytes, 3u);
  feed(s, {"abcGET /b HTTP/1.1\r\nHost: h2\r\n\r\n"});
  EXPECT_EQ(s->query_state, u32(HTTP_QUERY_PASSING));
  EXPECT_EQ(s->host, std::string("h2"));
  end(s);
}

// Framing after an answered request: where the next request is looked for.
TEST_F(HttpParser, FramingFindsTheNextRequest) {
  struct Case {
    const char* name;
    std::string header;  // after "GET / HTTP/1.x\r\nHost: h\r\n"
    const char* version;
    u64 skip;
    u32 parse_state;
  } const cases[] = {
      {"Content-Length", "Content-Length: 17\r\n\r\n", "1.1", 17, HTTP_PS_REQUEST},
      {"no length", "\r\n", "1.1", 0, HTTP_PS_REQUEST},
      {"not a number", "Content-Length: x1\r\n\r\n", "1.1", 0, HTTP_PS_REQUEST},
      {"chunked in 1.1", "Transfer-Encoding: Chunked\r\n\r\n", "1.1", 0, HTTP_PS_CHUNK_SIZE},
      {"chunked in 1.0", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", "1.0", HTTP_SKIP_ALL,
       HTTP_PS_REQUEST},
      {"close", "Connection: CLOSE\r\nContent-Length: 5\r\n\r\n", "1.1", HTTP_SKIP_ALL, HTTP_PS_REQUEST},
      {"close in 1.0 ignored", "Connection: keep-alive\r\n\r\n", "1.0", HTTP_SKIP_ALL, HTTP_PS_REQUEST},
      // A length that does not fit or wraps must not put the reader out of
      // step with the body.
      {"2^64", "Content-Length: 18446744073709551616\r\n\r\n", "1.1", HTTP_SKIP_ALL, HTTP_PS_REQUEST},
      {"30 digits", "Content-Length: 123456789012345678901234567890\r\n\r\n", "1.1", HTTP_SKIP_ALL,
       HTTP_PS_REQUEST},
      {"2^64-1", "Content-Length: 18446744073709551615\r\n\r\n", "1.1", HTTP_SKIP_ALL, HTTP_PS_REQUEST},
      {"2^64-2", "Content-Length: 18446744073709551614\r\n\r\n", "1.1", HTTP_SKIP_ALL - 1, HTTP_PS_REQUEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_session* s = session();
    feed(s, {std::string("GET / HTTP/") + c.version + "\r\nHost: h\r\n" + c.header});
    EXPECT_EQ(s->query_state, u32(HTTP_QUERY_PENDING));
    EXPECT_EQ(s->skip_bytes, c.skip);
    EXPECT_EQ(s->parse_state, c.parse_state);
    end(s);
  }
}

TEST_F(HttpParser, ChunkSizesSkipTheChunkAndItsLineEnd) {
  struct Case {
    const char* line;
    u64 skip;
    u32 parse_state;
  } const cases[] = {
      {"1a\r\n", 28, HTTP_PS_CHUNK_SIZE},
      {"1A;ext=1\r\n", 28, HTTP_PS_CHUNK_SIZE},
      {"0\r\n", 0, HTTP_PS_CHUNK_TRAILER},
      {"fffffffffffffffd\r\n", HTTP_SKIP_ALL, HTTP_PS_CHUNK_SIZE},
      {"fffffffffffffffc\r\n", HTTP_SKIP_ALL - 1, HTTP_PS_CHUNK_SIZE},
      {"ffffffffffffffff\r\n", HTTP_SKIP_ALL, HTTP_PS_CHUNK_SIZE},
      {"10000000000000000\r\n", HTTP_SKIP_ALL, HTTP_PS_CHUNK_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    http_session* s = session();
    feed(s, {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", c.line});
    EXPECT_EQ(s->skip_bytes, c.skip);
    EXPECT_EQ(s->parse_state, c.parse_state);
    end(s);
  }
  // A whole chunked body, then the trailer's end and the next request line.
  http_session* s = session();
  feed(s, {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
           "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"});
  EXPECT_EQ(s->parse_state, u32(HTTP_PS_REQUEST));
  EXPECT_EQ(s->skip_bytes, 0u);
  // The next request at the start of the next segment is asked about anew.
  const Asked a = feed(s, {"GET /n HTTP/1.1\r\nHost: next\r\n\r\n"});
  EXPECT_EQ(a.host, "next");
  end(s);
}

// One request cut into two segments at every byte, and fed one byte per
// call, asks the same as whole.
TEST_F(HttpParser, SplitAtEveryByteAsksTheSame) {
  const std::string req =
      "GET /path?q=1 HTTP/1.1\r\nUser-Agent: t\r\nReferer: http://ref.example/\r\nHost: WWW.Example.org:81\r\n"
      "Connection: keep-alive\r\n\r\n";
  http_session* s = session();
  const Asked whole = feed_whole(s, req);
  end(s);
  ASSERT_EQ(whole.host, "www.example.org");
  for (size_t cut = 1; cut < req.size(); cut++) {
    SCOPED_TRACE(cut);
    s = session();
    const Asked a = feed(s, {req.substr(0, cut), req.substr(cut)});
    EXPECT_EQ(a.host, whole.host);
    EXPECT_EQ(a.url, whole.url);
    EXPECT_EQ(a.referer, whole.referer);
    EXPECT_EQ(s->parse_state, u32(HTTP_PS_REQUEST));
    end(s);
  }
  std::vector<std::string> bytes;
  for (char c : req) bytes.emplace_back(1, c);
  s = session();
  const Asked a = feed(s, bytes);
  EXPECT_EQ(a.host, whole.host);
  EXPECT_EQ(a.url, whole.url);
  end(s);
}

// The line buffer is made once and kept for the session's life.
TEST_F(HttpParser, OneLineBufferPerSession) {
  http_session* s = session();
  feed(s, {"GET / HTTP/1.1\r\n"});
  const u32 allocs = env_allocs_now();
  char* line = s->line;
  ASSERT_NE(line, nullptr);
  feed(s, {"A: 1\r\nB: 2\r\nC: 3\r\n"});
  EXPECT_EQ(env_allocs_now(), allocs);
  EXPECT_EQ(s->line, line);
  end(s);
}

// A new request line withdraws the question of the one before.
TEST_F(HttpParser, NextRequestWithdrawsTheQuestion) {
  http_session* s = session();
  feed(s, {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n"});
  ASSERT_EQ(s->query_state, u32(HTTP_QUERY_PENDING));
  big_lock();
  const bool asked = url_query_find(1) != nullptr;
  unlock_my_big_lock();
  EXPECT_TRUE(asked);
  const Asked a = feed(s, {"GET /b HTTP/1.1\r\nHost: h2\r\n\r\n"});
  EXPECT_EQ(a.host, "h2");
  big_lock();
  const bool first = url_query_find(1) != nullptr, second = url_query_find(2) != nullptr;
  unlock_my_big_lock();
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
  end(s);
}

}  // namespace
