// The stand-ins' call log: every setter, registration and query that an
// operation of a subsystem not built yet takes, as operation, pipe and
// arguments as text. Apart from the per-pipe store (dpstandin.h), so that
// layers whose headers must not meet the datapipe's own can log too.
//
// The log is a fixed ring in static memory: it never allocates and keeps the
// latest DP_STANDIN_LOG_SIZE calls, so a long-running module stays bounded.
// Tests read it and clear it.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct datapipe;

#define DP_STANDIN_LOG_SIZE 256
#define DP_STANDIN_ARGS_LEN 224

struct dp_standin_call {
  const char* op;      // the operation's name (static text)
  const datapipe* dp;  // the pipe, or null for operations without one
  char args[DP_STANDIN_ARGS_LEN];  // arguments by value, texts quoted, tables in hex
};

void dp_standin_log(const char* op, const datapipe* dp, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Calls in the log, oldest first; at most DP_STANDIN_LOG_SIZE.
unsigned dp_standin_log_count();
// A copy of call i (0 = oldest kept); false past the end.
bool dp_standin_log_get(unsigned i, dp_standin_call* out);
void dp_standin_log_clear();

// Renderings for the log, each in a buffer that lives until the end of the
// full expression: a quoted text or "null"; an IPv4 address in dotted form;
// an IPv6 address (16 bytes) as eight hex groups or "null"; bytes in hex
// (at most 64 shown, then "..").  A secret (password, key, token) is never
// shown: "***" when given, else "null".
struct dp_standin_buf {
  char s[136];
};
dp_standin_buf dp_standin_text(const char* text);
dp_standin_buf dp_standin_ip4(be32 addr);
dp_standin_buf dp_standin_ip6(const u8* addr);
dp_standin_buf dp_standin_hex(const void* bytes, size_t len);
dp_standin_buf dp_standin_secret(const char* secret);
#define DP_STANDIN_TXT(t) dp_standin_text(t).s
#define DP_STANDIN_IP4(a) dp_standin_ip4(a).s
#define DP_STANDIN_IP6(a) dp_standin_ip6(a).s
#define DP_STANDIN_HEX(b, n) dp_standin_hex((b), (n)).s
#define DP_STANDIN_SECRET(t) dp_standin_secret(t).s
