/*
 * Turns the 52-byte question into an Event, cuts the data behind it into strings, shows both as
 * text and builds the 12-byte answer. An Event has to come from a successful parse first, because
 * its three lengths decide how strings() divides the data and which strings text() prints.
 */
#include "host/urlevent.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace urlevent {

bool parse(const u8* r, size_t n, Event* e) {
  // Bytes 48 to 51 count towards the size but are not read.
  if (n != kEventSize) return false;
  e->handle = get_be32(r);
  e->type = get_be32(r + 4);
  e->flags = get_be32(r + 8);
  memcpy(e->client, r + 12, 16);
  e->port = get_be16(r + 28);
  e->conn = get_be16(r + 30);
  e->host_len = get_be32(r + 32);
  e->url_len = get_be32(r + 36);
  e->referer_len = get_be32(r + 40);
  e->ref = get_be32(r + 44);
  return true;
}

std::string text(const Event& e) {
  static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char addr[INET6_ADDRSTRLEN] = "";
  // An IPv4 client arrives as ::ffff:a.b.c.d; its last four bytes are shown in dotted form.
  if (memcmp(e.client, mapped, 12) == 0)
    inet_ntop(AF_INET, e.client + 12, addr, sizeof addr);
  else
    inet_ntop(AF_INET6, e.client, addr, sizeof addr);
  char line[256];
  snprintf(line, sizeof line, "handle=%u type=%u flags=%#x client=%s port=%u conn=%u host=%u url=%u referer=%u ref=%u",
           e.handle, e.type, e.flags, addr, e.port, e.conn, e.host_len, e.url_len, e.referer_len, e.ref);
  return line;
}

namespace {

// The string of `len` bytes at *at (its NUL included), within the data.
std::string take(const u8* d, size_t n, size_t* at, u32 len) {
  // A length beyond the data is clipped to what is left. The string ends at its first NUL, yet *at
  // moves by the whole clipped length, so the next string starts in its place.
  if (!len || *at >= n) return "";
  const size_t avail = n - *at;
  const size_t take = len < avail ? len : avail;
  std::string s(reinterpret_cast<const char*>(d + *at), strnlen(reinterpret_cast<const char*>(d + *at), take));
  *at += take;
  return s;
}

}  // namespace

Strings strings(const Event& e, const u8* d, size_t n) {
  Strings s;
  size_t at = 0;
  s.host = take(d, n, &at, e.host_len);
  s.url = take(d, n, &at, e.url_len);
  s.referer = take(d, n, &at, e.referer_len);
  return s;
}

std::string text(const Event& e, const Strings& s) {
  std::string t = "host=\"" + s.host + "\"";
  if (e.url_len) t += " url=\"" + s.url + "\"";
  if (e.referer_len) t += " referer=\"" + s.referer + "\"";
  return t;
}

knoltclient::Bytes verdict(u32 handle, u32 result, u32 flag) {
  knoltclient::Bytes v(kVerdictSize);
  put_be32(&v[0], handle);
  put_be32(&v[4], result);
  put_be32(&v[8], flag);
  return v;
}

}  // namespace urlevent
