// Stand-ins of the filter's later parts (the client packet path, the
// parsers, held packets and verdicts, the local proxy, QUIC): each records
// its call and lets the connection go on unfiltered; none holds a packet,
// and the client side takes one only when a test says so.
#include "datapipe/datapipe.h"
#include "datapipe/dpstandin_log.h"
#include "urlfilter/http_filter_int.h"
#include "urlfilter/http_parser.h"

namespace {
const datapipe* pipe_of(const http_filter* f) { return f && f->mod ? f->mod->dp : nullptr; }
}  // namespace

int http_filter_standin_takes;

namespace {
int taken(sk_buff* skb) {
  if (!http_filter_standin_takes) return 1;
  kfree_skb(skb);
  return 0;
}
}  // namespace

int http_filter_packet_from_client(int https, sk_buff* skb, const u8* iph, const u8*, u32 flags, http_filter* f) {
  const char* op = https ? (iph ? "https_filter_IPv4_packet_from_client" : "https_filter_IPv6_packet_from_client")
                         : (iph ? "http_filter_IPv4_packet_from_client" : "http_filter_IPv6_packet_from_client");
  dp_standin_log(op, pipe_of(f), "%#x", flags);
  return taken(skb);
}

int http_filter_quic_packet_from_client(http_filter* f, u32 flags, sk_buff* skb, const u8*) {
  dp_standin_log(__func__, pipe_of(f), "%#x", flags);
  return taken(skb);
}

int http_filter_hijacked(http_filter* f, sk_buff*, u8* iph, u8*, u8*) {
  dp_standin_log(iph ? "http_filter_hijacked_tcp_connection" : "http_filter_hijacked_ipv6_tcp_connection",
                 pipe_of(f), "%s", "");
  return 0;
}

void URLFilterQueryResult(u32 handle, u32 result, u32 flag) {
  big_lock();
  const bool known = url_query_find(handle) != nullptr;
  unlock_my_big_lock();
  dp_standin_log(__func__, nullptr, "%u %u %u %s", handle, result, flag, known ? "in-flight" : "unknown");
}

void Send_TCP_ACK_ToServer(http_filter* f, http_session* s) {
  dp_standin_log(__func__, pipe_of(f), "%u", s->server_next_seq);
}

int on_retry_timer(void*, void*, void*) {
  unlock_my_big_lock();
  return 1;
}

void http_filter_remove_session_work(http_filter*, const http_session*) {}
void http_filter_remove_hijack_work(http_filter*, const hijack_session*) {}
void http_filter_remove_filter_work(http_filter*) {}
// The QUIC table's counts as its view shows them.
struct quic_connections {
  u32 count;
  u32 count_max;
};
void quic_connections_destroy(http_filter* f) {
  env_free(f->quic);
  f->quic = nullptr;
}
bool quic_connections_counts(http_filter* f, u32* count, u32* count_max) {
  if (!f->quic) return false;
  *count = f->quic->count;
  *count_max = f->quic->count_max;
  return true;
}
// Blocking without the diversion yet: the queries go and the connection
// counts as blocked, so the reader stops.
void block_access(http_filter* f, http_session* s) {
  dp_standin_log(__func__, pipe_of(f), "%u", s->ref);
  if (s->query_state == HTTP_QUERY_PENDING) delete_queries(s);
  s->query_state = HTTP_QUERY_BLOCKED;
}
