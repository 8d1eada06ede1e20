// The URL filter daemon's records on "userman_url", as a client reads and
// writes them: the 52-byte question, its strings and the 12-byte verdict,
// every word big-endian as on the target.
#pragma once

#include <string>

#include "host/knoltclient.h"
#include "platform/types.h"

namespace urlevent {

constexpr size_t kEventSize = 52;
constexpr size_t kVerdictSize = 12;

struct Event {
  u32 handle, type, flags;
  u8 client[16];
  u16 port, conn;
  u32 host_len, url_len, referer_len;
  u32 ref;
};
// False unless `n` is exactly one record.
bool parse(const u8* rec, size_t n, Event* e);
// Bytes of data that follow the record.
inline u32 data_len(const Event& e) { return e.host_len + e.url_len + e.referer_len; }
// "handle=1 type=0 flags=0x14 client=192.168.178.20 port=40000 conn=1
// host=12 url=3 referer=0 ref=7".
std::string text(const Event& e);
// The strings of the data by the record's lengths: host, URL, Referer (a
// QUIC question: its server name as host). Missing ones are empty.
struct Strings {
  std::string host, url, referer;
};
Strings strings(const Event& e, const u8* data, size_t n);
// host="..." url="..." referer="..." (only those the record has).
std::string text(const Event& e, const Strings& s);
knoltclient::Bytes verdict(u32 handle, u32 result, u32 flag);

}  // namespace urlevent
