// The HTTP request reader: the client's in-order bytes cut into lines, the
// request line and the headers that the filter asks about (URL, Host,
// Referer) and the framing that finds the next request on the connection.
// Everything runs under my_big_lock on the session's own fields.
#pragma once

#include "urlfilter/http_filter_int.h"

// Everything from here on is passed over.
#define HTTP_SKIP_ALL (~u64(0))
// A line holds at most this many bytes before it is cut (plus its NUL).
#define HTTP_LINE_MAX 4094
#define HTTP_LINE_BUF 4096

// Parser states of a session.
enum : u32 {
  HTTP_PS_REQUEST = 0,
  HTTP_PS_HEADER = 1,
  HTTP_PS_CHUNK_SIZE = 2,
  HTTP_PS_CHUNK_TRAILER = 3,
};

// Bit of the user flags that makes the query wait for the Referer.
#define HTTP_UF_WAIT_REFERER 4u

// Feeds `len` new bytes of the client's stream.
void HTTP_Parser(http_filter* f, http_session* s, const u8* data, u32 len);
// Processes the session's completed line (NUL-terminated at line_len).
void http_parser_complete_line(http_filter* f, http_session* s);
// Blocks the connection and starts its diversion to the local proxy.
void block_access(http_filter* f, http_session* s);
