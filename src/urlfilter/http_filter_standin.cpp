// Stand-in of the URL filter until the URL filter is built (its global
// state, device, sessions and verdict paths replace this file): start and
// stop are recorded and succeed; an instance is a record of its owner, and
// its entry points never take a packet.
#include "datapipe/datapipe.h"
#include "datapipe/dpstandin_log.h"
#include "urlfilter/http_filter.h"

int http_filter_global_init() {
  dp_standin_log(__func__, nullptr, "%s", "");
  return 0;
}

void http_filter_global_exit() { dp_standin_log(__func__, nullptr, "%s", ""); }

struct http_filter {
  dpmod* owner;
  int ipv6;
};

http_filter* http_filter_init(dpmod* owner, int ipv6) {
  auto* f = static_cast<http_filter*>(dpmod_malloc0(owner, sizeof(http_filter)));
  if (!f) return nullptr;
  f->owner = owner;
  f->ipv6 = ipv6;
  return f;
}

void http_filter_exit(http_filter* filter) {
  if (filter) dpmod_free(filter->owner, filter);
}

namespace {
const datapipe* pipe_of(const http_filter* f) { return f ? f->owner->dp : nullptr; }
}  // namespace

int http_filter_IPv4_packet_from_client(http_filter* f, sk_buff*, const u8*, u32 flags) {
  dp_standin_log(__func__, pipe_of(f), "%#x", flags);
  return 1;
}
int https_filter_IPv4_packet_from_client(http_filter* f, sk_buff*, const u8*, u32 flags) {
  dp_standin_log(__func__, pipe_of(f), "%#x", flags);
  return 1;
}
int http_filter_quic_packet_from_client(http_filter* f, u32 flags, sk_buff*, const u8*) {
  dp_standin_log(__func__, pipe_of(f), "%#x", flags);
  return 1;
}
int http_filter_IPv4_packet_from_server(http_filter* f, sk_buff*, const u8*) {
  dp_standin_log(__func__, pipe_of(f), "%s", "");
  return 0;
}
int http_filter_hijacked_tcp_connection(http_filter* f, u32 w0, u32 w1, u32 w2) {
  dp_standin_log(__func__, pipe_of(f), "%u %u %u", w0, w1, w2);
  return 0;
}
