// The HTTP request reader. A line lives in the session's one line buffer,
// allocated at its first line and kept until the session goes, so a
// request costs no allocation per line. Every string read from a line ends
// at the line's NUL (or an earlier one inside it): nothing past the bytes
// stored is read.
#include "urlfilter/http_parser.h"

#include <cstring>

#include "support/xxxmsg.h"

namespace {

// The kernel's space class: space, \t, \n, \v, \f, \r.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// The token at the parse position, NUL-terminated in the line, with the
// white space after it skipped; null at white space or the line's end.
char* get_token(http_session* s) {
  char* p = s->line + s->parse_pos;
  if (!*p || is_space(*p)) return nullptr;
  char* tok = p;
  while (*p && !is_space(*p)) p++;
  if (*p) {
    *p++ = 0;
    while (*p && is_space(*p)) p++;
  }
  s->parse_pos = u32(p - s->line);
  return tok;
}

// Leading digits of base 10 or 16. A number that does not fit in 64 bits
// is taken as all ones: a wrapped length would put the reader out of step
// with the body, and all ones passes over the rest of the connection.
u64 leading_number(const char* p, unsigned base) {
  u64 v = 0;
  for (;; p++) {
    const int d = base == 10 ? (is_digit(*p) ? *p - '0' : -1) : hex_value(*p);
    if (d < 0) return v;
    if (v > (HTTP_SKIP_ALL - u64(d)) / base) return HTTP_SKIP_ALL;
    v = v * base + u64(d);
  }
}

void withdraw_queries(http_session* s) {
  if (s->query_state == HTTP_QUERY_PENDING) delete_queries(s);
}

void drop_strings(http_session* s) {
  env_free(s->host);
  env_free(s->referer);
  env_free(s->url);
  s->host = s->referer = s->url = nullptr;
}

void decide(http_filter* f, http_session* s) {
  if (s->skip_header) {
    s->query_state = HTTP_QUERY_PASSING;
    s->request_flags |= HTTP_REQ_CONN_CLOSE;
    s->skip_header = 0;
    return;
  }
  if (do_an_url_query_to_usermode(f, s) < 0) {
    withdraw_queries(s);
    s->query_state = HTTP_QUERY_PASSING;
    s->request_flags |= HTTP_REQ_CONN_CLOSE;
    s->skip_header = 0;
  }
}

// "HTTP/" digits '.' one digit; anything else is 0. In 8 bits, as kept.
s8 parse_version(const char* v) {
  if (strlen(v) < 8 || strncmp(v, "HTTP/", 5) != 0) return 0;
  u8 version = 0;
  int dots = 0, after_dot = 0;
  for (const char* p = v + 5; *p; p++) {
    if (is_digit(*p)) {
      version = u8(version * 10 + (*p - '0'));
      if (dots) after_dot++;
    } else if (*p == '.' && !dots) {
      dots = 1;
    } else {
      return 0;
    }
  }
  return dots && after_dot == 1 ? s8(version) : 0;
}

void request_line(http_session* s) {
  withdraw_queries(s);
  s->query_state = HTTP_QUERY_NONE;
  drop_strings(s);
  s->request_flags &= u8(~(HTTP_REQ_CHUNKED | HTTP_REQ_CONN_CLOSE));
  s->content_length = 0;
  s->http_version = 0;
  s->parse_pos = 0;
  static const char* const methods[] = {"GET", "POST", "PUT", "HEAD", "DELETE", "OPTIONS"};
  if (const char* m = get_token(s)) {
    if (strcmp(m, "CONNECT") == 0) {
      s->request_flags |= HTTP_REQ_PROXY;
      get_token(s);
      s->url = env_strdup("");
    } else {
      for (const char* known : methods) {
        if (strcmp(m, known) == 0) {
          if (const char* url = get_token(s)) s->url = env_strdup(url);
          break;
        }
      }
    }
  }
  if (s->url) {
    if (const char* v = get_token(s)) s->http_version = parse_version(v);
  }
  if (s->http_version < 10 || !s->url) {
    // Not a request we can read: the connection goes on unfiltered.
    s->parse_state = HTTP_PS_REQUEST;
    s->skip_bytes = HTTP_SKIP_ALL;
    withdraw_queries(s);
    s->query_state = HTTP_QUERY_PASSING;
    s->request_flags |= HTTP_REQ_CONN_CLOSE;
    return;
  }
  s->parse_state = HTTP_PS_HEADER;
}

void end_of_header(http_filter* f, http_session* s) {
  if (s->query_state != HTTP_QUERY_NONE) {
    if (s->http_version < 11 || (s->request_flags & HTTP_REQ_CONN_CLOSE)) {
      s->parse_state = HTTP_PS_REQUEST;
      s->skip_bytes = HTTP_SKIP_ALL;
    } else if (s->request_flags & HTTP_REQ_CHUNKED) {
      s->parse_state = HTTP_PS_CHUNK_SIZE;
    } else {
      s->skip_bytes = s->content_length;
      s->parse_state = HTTP_PS_REQUEST;
    }
    return;
  }
  if (!s->host)
    block_access(f, s);
  else
    decide(f, s);
}

// The host of a Host value: the port cut at the last ':' outside square
// brackets, in lower case. False when nothing is left.
bool cut_host(char* h) {
  char* colon = nullptr;
  int depth = 0;
  for (char* p = h; *p; p++) {
    if (*p == '[') depth++;
    else if (*p == ']' && depth) depth--;
    else if (*p == ':' && !depth) colon = p;
  }
  if (colon) *colon = 0;
  if (!*h) return false;
  for (char* p = h; *p; p++) *p = lower(*p);
  return true;
}

void header_line(http_filter* f, http_session* s) {
  char* l = s->line;
  if (l[0] == '\r' || l[0] == '\n') {
    end_of_header(f, s);
    return;
  }
  if (l[0] && l[0] != ':') {
    const char* name = l;
    if (char* colon = strchr(l, ':')) {
      *colon = 0;
      char* p = colon + 1;
      while (*p && is_space(*p)) p++;
      s->parse_pos = u32(p - l);
    } else {
      s->parse_pos = u32(strlen(l));
    }
    if (strcasecmp(name, "Content-Length") == 0) {
      const char* v = get_token(s);
      s->content_length = v && is_digit(v[0]) ? leading_number(v, 10) : 0;
    } else if (strcasecmp(name, "Referer") == 0) {
      if (const char* v = get_token(s)) {
        env_free(s->referer);
        s->referer = env_strdup(v);
      }
    } else if (strcasecmp(name, "Host") == 0) {
      const char* v = get_token(s);
      char* h = v ? env_strdup(v) : nullptr;
      if (h && cut_host(h)) {
        env_free(s->host);
        s->host = h;
      } else {
        env_free(h);
      }
    } else if (s->http_version >= 11) {
      if (strcasecmp(name, "Connection") == 0) {
        const char* v = get_token(s);
        if (v && strcasecmp(v, "close") == 0) s->request_flags |= HTTP_REQ_CONN_CLOSE;
      } else if (strcasecmp(name, "Proxy-Connection") == 0) {
        s->request_flags |= HTTP_REQ_PROXY;
      } else if (strcasecmp(name, "Transfer-Encoding") == 0) {
        const char* v = get_token(s);
        if (v && strcasecmp(v, "chunked") == 0) s->request_flags |= HTTP_REQ_CHUNKED;
      }
    }
  }
  if (s->query_state == HTTP_QUERY_NONE && s->host && (!(s->user_flags & HTTP_UF_WAIT_REFERER) || s->referer))
    decide(f, s);
}

void chunk_size_line(http_session* s) {
  const u64 size = leading_number(s->line, 16);
  if (size == 0) {
    s->parse_state = HTTP_PS_CHUNK_TRAILER;
    return;
  }
  // The chunk and its line end; a size at the top that would wrap skips all.
  s->skip_bytes = size > HTTP_SKIP_ALL - 2 ? HTTP_SKIP_ALL : size + 2;
}

}  // namespace

void http_parser_complete_line(http_filter* f, http_session* s) {
  switch (s->parse_state) {
    case HTTP_PS_REQUEST:
      request_line(s);
      break;
    case HTTP_PS_HEADER:
      header_line(f, s);
      break;
    case HTTP_PS_CHUNK_SIZE:
      chunk_size_line(s);
      break;
    case HTTP_PS_CHUNK_TRAILER:
      if (s->line[0] == '\r' || s->line[0] == '\n') s->parse_state = HTTP_PS_REQUEST;
      break;
    default:
      break;
  }
}

void HTTP_Parser(http_filter* f, http_session* s, const u8* data, u32 len) {
  for (u32 i = 0; i < len;) {
    if (s->query_state == HTTP_QUERY_BLOCKED) return;
    if (s->skip_bytes) {
      const u64 left = len - i;
      if (s->skip_bytes < left) {
        i += u32(s->skip_bytes);
        s->skip_bytes = 0;
        continue;
      }
      if (s->skip_bytes != HTTP_SKIP_ALL) s->skip_bytes -= left;
      return;
    }
    const bool first_of_call = i == 0;
    const u8 c = data[i++];
    if (s->line_len >= HTTP_LINE_MAX) {
      errmsg("too long HTTP header line, not supported -> skip header!");
      s->skip_header = 1;
      s->line[s->line_len] = 0;
      http_parser_complete_line(f, s);
      s->line_len = 0;
      continue;
    }
    if (!s->line) {
      s->line = static_cast<char*>(env_malloc(HTTP_LINE_BUF));
      if (!s->line) continue;
    }
    s->line[s->line_len++] = char(c);
    if (c == '\n') {
      s->line[s->line_len] = 0;
      http_parser_complete_line(f, s);
      s->line_len = 0;
      continue;
    }
    if (s->parse_state == HTTP_PS_REQUEST && s->line_len == 1 && !first_of_call) {
      // A request line inside a segment (pipelined requests): not read.
      s->skip_header = 1;
      errmsg("http header does not start at beginning of packet, not supported -> skip header!");
    }
  }
}
