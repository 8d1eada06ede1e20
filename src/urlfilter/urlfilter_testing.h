// The URL filter's test fixture: the filter started with its device, a
// pipe whose per-user firewall owns the IPv4 instance, sessions made as
// the client path makes them, and packets of one client and one server.
#pragma once

#include <gtest/gtest.h>

#include "datapipe/datapipe_testing.h"
#include "nat/ipfw_user.h"
#include "urlfilter/http_filter_int.h"

namespace urltest {

using dptest::Bytes;

constexpr u32 kClient = 0xC0A8B214, kServer = 0xCB007107;
constexpr u16 kCport = 40000, kSport = 80;

inline Bytes from_client(u8 flags, u32 seq = 1000, u32 ack = 5000) {
  return dptest::ipv4(kClient, kServer, 6, dptest::tcp(kCport, kSport, seq, ack, flags));
}
inline Bytes from_server(u8 flags, Bytes opts = {}, u32 seq = 5000, u32 ack = 1000) {
  Bytes t = dptest::tcp(kSport, kCport, seq, ack, flags);
  t[12] = u8((20 + opts.size()) / 4) << 4;
  t.insert(t.begin() + 20, opts.begin(), opts.end());
  return dptest::ipv4(kServer, kClient, 6, t);
}
// NOP, NOP, timestamps.
inline Bytes tsopt(u32 tsval) {
  Bytes o = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
  put_be32(&o[4], tsval);
  return o;
}

class UrlFilterTest : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    ASSERT_EQ(http_filter_global_init(), 0);
    dp = pipe(DP_PKTTYPE_RAWIP, DP_SEC_HOST, {"ipfw_user"});
    ASSERT_NE(dp, nullptr);
    f = ipfw_user_urlfilter(dp);
    ASSERT_NE(f, nullptr);
  }
  void TearDown() override {
    if (dp) dp_destroy(dp);
    http_filter_global_exit();
    EXPECT_EQ(env_allocs_now(), 0u);
    g_session_count_max = g_packet_count_max = g_packet_count = 0;
    g_alloc_error_count = g_limit_error_count = 0;
    DpTest::TearDown();
  }
  static http_session_key key_of(const Bytes& client_pkt) {
    sk_buff* skb = dptest::skb_of(client_pkt);
    http_session_key k;
    const u8* th;
    unsigned len;
    EXPECT_TRUE(http_filter_tcp_key(skb, skb->data, nullptr, false, &k, &th, &len));
    kfree_skb(skb);
    return k;
  }
  // A session as the client's SYN makes it.
  http_session* add_session(http_filter* in, const http_session_key& k, u32 flags = 1, bool timer = true) {
    big_lock();
    u32 index = HashTable_CalcIndex(in->sessions, &k);
    http_session* s = http_session_new(in, &k, index, flags);
    if (s && timer) {
      EXPECT_EQ(http_session_set_timer(in, s, HTTP_SESSION_SYN_SECS), 0);
    }
    unlock_my_big_lock();
    return s;
  }
  http_session* add_session() { return add_session(f, key_of(from_client(0x02))); }
  bool alive(const http_session_key& k) {
    big_lock();
    const bool r = http_session_find(f, &k, nullptr) != nullptr;
    unlock_my_big_lock();
    return r;
  }
  // A client segment the filter lets go to the server: 1 when the session
  // went.
  int client_sends(http_session* s, const Bytes& b) {
    sk_buff* skb = dptest::skb_of(b);
    big_lock();
    const int gone = send_packet_to_internet(f, s, skb, skb->data + 20);
    unlock_my_big_lock();
    return gone;
  }
  datapipe* dp = nullptr;
  http_filter* f = nullptr;
};

}  // namespace urltest
