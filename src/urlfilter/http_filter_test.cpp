// The filter's frame: addresses in their one form and the IPv6 header
// walks, the server path with its close tracking and timestamps, timer
// failures with and without a hijack session, the limits, the /proc view
// of both IP versions, and the memory count when every instance is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datapipe/dpstandin_log_testing.h"
#include "platform/procfs.h"
#include "platform/slab.h"
#include "urlfilter/urlfilter_testing.h"

namespace {

using dptest::Bytes;
using namespace urltest;

// Every address is kept in one 16-byte form. IPv4 becomes ten zero bytes, ff ff and the four
// address bytes, so a plain byte comparison settles equality for both IP versions.
TEST(Ip46Addr, FormsAndTests) {
  const u8 v4[4] = {192, 0, 2, 1};
  IP46Addr a, b;
  MakeIP46AddrFromIPv4NetworkOrder(&a, v4);
  const u8 want[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  EXPECT_EQ(memcmp(a.a, want, 16), 0);
  u8 back[4];
  EXPECT_EQ(GetIPv4NetworkOrderFromIP46Addr(&a, back), 0);
  EXPECT_EQ(memcmp(back, v4, 4), 0);
  u32 n = 0;
  EXPECT_EQ(get_mappedip4(&a, &n), 0);
  EXPECT_EQ(n, 0xC0000201u);
  EXPECT_STREQ(IP46Addr2str(&a), "192.0.2.1");
  // The mapped form written as IPv6 is the same address.
  MakeIP46AddrFromIPv6(&b, want);
  EXPECT_EQ(IsIP46AddrEqual(&a, &b), 1);
  EXPECT_EQ(IsIPv6IP46Addr(&a), 0);

  const u8 v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  MakeIP46AddrFromIPv6(&b, v6);
  EXPECT_EQ(IsIPv6IP46Addr(&b), 1);
  // An address without the ff ff marker has no IPv4 form, and the -1 is the only sign of that.
  EXPECT_EQ(get_mappedip4(&b, &n), -1);
  EXPECT_EQ(IsIP46AddrEqual(&a, &b), 0);
  EXPECT_STREQ(IP46Addr2str(&b), "2001:db8::1");
  u8 out6[16];
  GetIPv6FromIP46Addr(&b, out6);
  EXPECT_EQ(memcmp(out6, v6, 16), 0);
  AssignIP46Addr(&a, &b);
  EXPECT_EQ(IsIP46AddrEqual(&a, &b), 1);

  struct {
    const char* name;
    std::vector<u8> bytes;  // mapped when 4 long
    int zero, multicast;
  } const cases[] = {
      {"all zero", std::vector<u8>(16, 0), 1, 0},
      {"0.0.0.0", {0, 0, 0, 0}, 1, 0},
      {"224.0.0.1", {224, 0, 0, 1}, 0, 1},
      {"239.255.255.255", {239, 255, 255, 255}, 0, 1},
      {"240.0.0.1", {240, 0, 0, 1}, 0, 0},
      {"ff02::1", {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 1},
      {"2001:db8::1", std::vector<u8>(v6, v6 + 16), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IP46Addr x;
    if (c.bytes.size() == 4)
      MakeIP46AddrFromIPv4NetworkOrder(&x, c.bytes.data());
    else
      MakeIP46AddrFromIPv6(&x, c.bytes.data());
    EXPECT_EQ(IsZeroIP46Addr(&x), c.zero);
    EXPECT_EQ(IsMulticastIP46Addr(&x), c.multicast);
  }
  SetZeroIP46Addr(&a);
  EXPECT_EQ(IsZeroIP46Addr(&a), 1);
  // The zero address lacks the ff ff marker of the mapped form, so it counts as IPv6 even where it
  // replaces an IPv4 address.
  EXPECT_EQ(IsIPv6IP46Addr(&a), 1);
}

// An IPv6 header with the extension headers {type, length byte, size} and
// then `last` as the final next header, with 20 bytes after it.
Bytes ipv6_chain(std::vector<std::pair<u8, u8>> hdrs, u8 last, bool ah_sizes = true) {
  Bytes p(40, 0);
  p[0] = 0x60;
  // Byte 6 of the fixed header names the first extension header, or the transport protocol when
  // there is none.
  p[6] = hdrs.empty() ? last : hdrs[0].first;
  for (size_t i = 0; i < hdrs.size(); i++) {
    const u8 type = hdrs[i].first, len = hdrs[i].second;
    // The length byte has two units. AH (51) counts 4-byte words less two, so 4 gives (4 + 2) * 4
    // = 24 bytes; the other headers count 8-byte units beyond the first, so 1 gives 16 bytes.
    const size_t size = type == 51 && ah_sizes ? (len + 2) * 4u : (len + 1) * 8u;
    Bytes h(size, 0);
    // Each header's first byte gives the type of the one behind it, so the chain is linked
    // forwards and the last header carries `last`.
    h[0] = i + 1 < hdrs.size() ? hdrs[i + 1].first : last;
    h[1] = len;
    p.insert(p.end(), h.begin(), h.end());
  }
  p.resize(p.size() + 20, 0);
  return p;
}

// Runs the same chains through the walk over a flat buffer and the walk over a packet. Both must
// agree on where the chain ends, but they report failure differently: -1 from the first, 0 from
// the second.
TEST(Ipv6Walk, TransportHeaderOffsetBothWalks) {
  struct {
    const char* name;
    Bytes pkt;
    int off;
    u8 next;
  } const cases[] = {
      {"TCP at once", ipv6_chain({}, 6), 40, 6},
      {"hop-by-hop of length 0, then TCP", ipv6_chain({{0, 0}}, 6), 48, 6},
      {"AH of length 4 advances 24", ipv6_chain({{51, 4}}, 6), 64, 6},
      {"routing and destination options", ipv6_chain({{43, 1}, {60, 0}}, 17), 40 + 16 + 8, 17},
      {"stops at a fragment header", ipv6_chain({{0, 0}, {44, 0}, {60, 0}}, 6), 48, 44},
      {"no next header", ipv6_chain({{60, 0}}, 59), 48, 59},
  };
  // Routing with length 1 and destination options with length 0 give 40 + 16 + 8 = 64. At a
  // fragment header the walk ends and reports 44 itself as the next header, so the options behind
  // it are not skipped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    u8 nh = 0;
    EXPECT_EQ(calc_ipv6_transport_header_off(c.pkt.data(), unsigned(c.pkt.size()), &nh), c.off);
    EXPECT_EQ(nh, c.next);
    // The packet form, with the IPv6 header behind two bytes of something
    // else.
    Bytes framed = {0xAA, 0xBB};
    framed.insert(framed.end(), c.pkt.begin(), c.pkt.end());
    sk_buff* skb = dptest::skb_of(framed);
    nh = 0;
    // The packet form counts from the start of the packet data and not from the IPv6 header, hence
    // the two framing bytes in the expected offset.
    EXPECT_EQ(get_ipv6_transport_header_off(skb, 2, &nh), c.off + 2);
    EXPECT_EQ(nh, c.next);
    kfree_skb(skb);
  }
  // A header cut off by the end of the data does not walk.
  Bytes cut = ipv6_chain({{0, 0}, {60, 4}}, 6);
  // Keeps the fixed header, the 8-byte hop-by-hop header and one byte of the destination options.
  // The length byte of the latter is already missing, so its size can't be known.
  cut.resize(40 + 8 + 1);
  u8 nh = 0;
  EXPECT_EQ(calc_ipv6_transport_header_off(cut.data(), unsigned(cut.size()), &nh), -1);
  sk_buff* skb = dptest::skb_of(cut);
  EXPECT_EQ(get_ipv6_transport_header_off(skb, 0, &nh), 0);
  kfree_skb(skb);
}

TEST_F(UrlFilterTest, ServerPacketWithoutSessionPassesUntouched) {
  const Bytes b = from_server(0x12, tsopt(7));
  dp_rcv_packet(dp, dptest::skb_of(b));
  ASSERT_EQ(rcv_.packets.size(), 1u);
  EXPECT_EQ(rcv_.packets[0], b);
  EXPECT_EQ(g_session_count, 0u);
  // Headers that do not walk: passed, nothing made.
  Bytes bad = b;
  // Byte 32 is 12 bytes into the TCP header, behind 20 bytes of IPv4. Its high nibble counts
  // 4-byte words, and 2 is below the minimum of 5.
  bad[32] = 0x20;  // TCP data offset 8 bytes
  sk_buff* skb = dptest::skb_of(bad);
  // Called directly to see the result: 0 leaves the packet with the caller, which is why the test
  // frees it.
  EXPECT_EQ(http_filter_IPv4_packet_from_server(f, skb, skb->data), 0);
  kfree_skb(skb);
}

// A session goes when its close flags reach 15. When the server closes first, its FIN adds 4, the
// client's ACK 2, the client's FIN 1 and the server's last ACK 8. When the client closes first,
// the server's FIN with ACK brings 4 and 8 at once, so three segments are enough. A RST from
// either side ends the session immediately.
TEST_F(UrlFilterTest, CloseTrackingDeletesTheSession) {
  enum Dir { C, S };
  struct Step {
    Dir dir;
    u8 flags;
    bool alive;
  };
  struct {
    const char* name;
    std::vector<Step> steps;
  } const cases[] = {
      {"server closes first",
       {{S, 0x11, true}, {C, 0x10, true}, {C, 0x11, true}, {S, 0x10, false}}},
      {"client closes first", {{C, 0x11, true}, {S, 0x11, true}, {C, 0x10, false}}},
      {"data does not close", {{S, 0x18, true}, {C, 0x18, true}, {S, 0x10, true}}},
      {"RST from the server", {{S, 0x10, true}, {S, 0x04, false}}},
      {"RST from the client", {{C, 0x14, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http_session_key k = key_of(from_client(0x02));
    http_session* s = add_session();
    ASSERT_NE(s, nullptr);
    snd_.packets.clear();
    rcv_.packets.clear();
    size_t to_client = 0, to_server = 0;
    for (const Step& st : c.steps) {
      if (st.dir == S) {
        dp_rcv_packet(dp, dptest::skb_of(from_server(st.flags)));
        EXPECT_EQ(rcv_.packets.size(), ++to_client) << "a passing session's server packets go on";
      } else {
        // A result of 1 means the session is gone, so `s` must not be used after it; the check
        // below looks it up by key instead.
        EXPECT_EQ(client_sends(s, from_client(st.flags)), st.alive ? 0 : 1);
        EXPECT_EQ(snd_.packets.size(), ++to_server) << "the segment is sent in every case";
      }
      EXPECT_EQ(alive(k), st.alive);
    }
    // Only the case that merely exchanges data still has its session here; it is removed so that
    // the next case can use the same key.
    if (alive(k)) {
      big_lock();
      delete_http_session(f, s);
      unlock_my_big_lock();
    }
    EXPECT_EQ(g_session_count, 0u);
  }
}

TEST_F(UrlFilterTest, NewerServerTimestampReplacesTheKeptOne) {
  http_session* s = add_session();
  ASSERT_NE(s, nullptr);
  // The steps build on each other, since the kept value carries over. Age is judged by the signed
  // 32-bit difference, kept minus new: from 0x80010000 to 5 it is 0x8000fffb, negative, so 5 is
  // newer; from 5 to 0xfffffff0 it is 21, positive, so the old value stays.
  struct {
    u32 tsval;
    u32 kept;
  } const steps[] = {
      {100, 100},                // the first is kept
      {200, 200},                // newer
      {150, 200},                // older
      {200, 200},                // the same
      {0x7fff0000, 0x7fff0000},  // newer
      {0x80010000, 0x80010000},  // newer across the sign
      {5, 5},                    // newer across the wrap
      {0xfffffff0, 5},           // kept minus new is positive: older
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.tsval);
    dp_rcv_packet(dp, dptest::skb_of(from_server(0x10, tsopt(st.tsval))));
    EXPECT_EQ(s->last_server_tsval_valid, 1);
    EXPECT_EQ(s->last_server_tsval, st.kept);
  }
  // Options that do not hold a well-formed timestamp change nothing.
  for (const Bytes& o : {Bytes{8, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, Bytes{1, 1, 2, 0}, Bytes{0, 8, 10, 0}}) {
    // The first list gives the timestamp option length 9 instead of 10. The second has an option
    // of length 0, which would never move the walk forward. The third begins with the
    // end-of-options byte, so what follows is no option.
    dp_rcv_packet(dp, dptest::skb_of(from_server(0x10, o)));
    EXPECT_EQ(s->last_server_tsval, 5u);
  }
}

// Without a timer nothing would ever expire the session, so a failed set-up deletes it at once. If
// a hijack session still points to it, it is only marked and goes later together with that one.
TEST_F(UrlFilterTest, FailedTimerSetUpDeletesOrMarksTheSession) {
  expect_error_log("malloc(");
  struct {
    const char* name;
    bool hijack;
    bool server;  // the set-up fails on a server packet (else a client one)
  } const cases[] = {
      {"server packet", false, true},
      {"client packet", false, false},
      {"server packet, hijacked", true, true},
      {"client packet, hijacked", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http_session_key k = key_of(from_client(0x02));
    // Without a timer yet, the next set-up has to make one.
    http_session* s = add_session(f, k, 1, false);
    ASSERT_NE(s, nullptr);
    hijack_session* h = nullptr;
    if (c.hijack) {
      big_lock();
      // A real hijack key names the local proxy and port 8181. The session's own key will do here,
      // because the test keeps the pointer and never looks the hijack session up.
      h = hijack_session_new(f, s, &k);
      unlock_my_big_lock();
      ASSERT_NE(h, nullptr);
    }
    const u32 errors = g_alloc_error_count;
    sk_buff* skb = dptest::skb_of(c.server ? from_server(0x10) : from_client(0x10));
    // The packet has to be built before this, as from here on its own allocation would fail too.
    platform::alloc_fail_all(true);
    if (c.server) {
      EXPECT_EQ(http_filter_IPv4_packet_from_server(f, skb, skb->data), 0);
    } else {
      big_lock();
      // The result is 1 for the hijacked session as well, although that one still exists and is
      // only marked.
      EXPECT_EQ(send_packet_to_internet(f, s, skb, skb->data + 20), 1);
      unlock_my_big_lock();
      skb = nullptr;  // sent in every case
    }
    platform::alloc_fail_all(false);
    // Only the server path leaves the packet with its caller; the client path has already given it
    // away.
    if (skb) kfree_skb(skb);
    EXPECT_EQ(g_alloc_error_count, errors + 1);
    EXPECT_EQ(alive(k), c.hijack);
    if (c.hijack) {
      EXPECT_EQ(s->delete_with_hijack, 1);
      // The HTTP session and its hijack session each count towards the one global session limit.
      EXPECT_EQ(g_session_count, 2u);
      big_lock();
      EXPECT_EQ(delete_hijack_session(f, h), 1);
      unlock_my_big_lock();
      EXPECT_FALSE(alive(k)) << "the marked session goes with its hijack session";
    }
    EXPECT_EQ(g_session_count, 0u);
  }
}

TEST_F(UrlFilterTest, SessionLimitPassesUnfilteredAndCounts) {
  const http_session_key k = key_of(from_client(0x02));
  // The counter is set by hand to reach the limit without making 12000 sessions.
  g_session_count = HTTP_FILTER_MAX_SESSIONS;
  EXPECT_EQ(add_session(f, k), nullptr);
  EXPECT_EQ(g_limit_error_count, 1u);
  g_session_count = HTTP_FILTER_MAX_SESSIONS - 1;
  http_session* s = add_session(f, k);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(g_session_count_max, HTTP_FILTER_MAX_SESSIONS);
  big_lock();
  // The session just made filled the last place, so the hijack session is refused by the same
  // limit and counted as the second limit error.
  EXPECT_EQ(hijack_session_new(f, s, &k), nullptr);
  EXPECT_EQ(g_limit_error_count, 2u);
  delete_http_session(f, s);
  unlock_my_big_lock();
  // Deleting the one real session left the faked counter at 11999; the checks below need it to
  // match the empty table.
  g_session_count = 0;
  // Every allocation of a new session can fail: the packet would go on
  // unfiltered, nothing is left behind.
  expect_error_log("malloc(");
  // Fails the first, second and third allocation in turn. If the n-th one is never reached the
  // session is made after all, and it is deleted so that the next round starts empty.
  for (u64 n = 1; n <= 3; n++) {
    SCOPED_TRACE(n);
    const u32 errors = g_alloc_error_count;
    platform::alloc_fail_nth(n);
    s = add_session(f, k, 1, false);
    platform::alloc_fail_nth(0);
    if (!s) {
      EXPECT_EQ(g_alloc_error_count, errors + 1);
      EXPECT_EQ(g_session_count, 0u);
      continue;
    }
    big_lock();
    delete_http_session(f, s);
    unlock_my_big_lock();
  }
}

TEST_F(UrlFilterTest, ABlockedConnectionsServerPacketsAreDropped) {
  const http_session_key k = key_of(from_client(0x02));
  http_session* s = add_session();
  ASSERT_NE(s, nullptr);
  // The filter has sent its own FIN towards the server.
  s->query_state = HTTP_QUERY_BLOCKED;
  s->close_flags = CLOSE_FIN_TO_SERVER;
  big_lock();
  // The retry timer is running as it would after the FIN was sent, so that the steps can show
  // which packet stops it.
  ASSERT_EQ(http_session_set_retry_timer(f, s), 0);
  unlock_my_big_lock();
  dp_standin_log_clear();
  // The flags go from 1 to 1 + 8 = 9 with the server's ACK, which also ends the retry, and to 15
  // when its FIN adds 4 and the filter's answer adds 2.
  struct {
    u8 flags;
    u16 close;
    bool retry;
  } const steps[] = {
      {0x08, CLOSE_FIN_TO_SERVER, true},                       // no ACK: dropped, nothing else
      {0x10, CLOSE_FIN_TO_SERVER | CLOSE_SERVER_ACKED, false},  // the FIN acknowledged
      {0x11, CLOSE_ALL, false},                                // the server's FIN: answered, closed
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(int(st.flags));
    sk_buff* skb = dptest::skb_of(from_server(st.flags, {}, 7000));
    EXPECT_EQ(http_filter_IPv4_packet_from_server(f, skb, skb->data), 1) << "never reaches the client";
    kfree_skb(skb);
    // The last step deletes the session, so its fields can't be read any more.
    if (st.close == CLOSE_ALL) break;
    EXPECT_EQ(s->close_flags, st.close);
    EXPECT_EQ(s->retry_timer != nullptr, st.retry);
  }
  // A FIN takes up one sequence number, so the server's segment at 7000 is acknowledged with 7001.
  EXPECT_EQ(dptest::standin_calls(), std::vector<std::string>{"Send_TCP_ACK_ToServer(7001)"});
  EXPECT_FALSE(alive(k));
  // A server FIN before the filter's own was acknowledged re-arms the retry.
  s = add_session();
  s->query_state = HTTP_QUERY_BLOCKED;
  s->close_flags = CLOSE_FIN_TO_SERVER;
  sk_buff* skb = dptest::skb_of(from_server(0x01, {}, 9000));
  EXPECT_EQ(http_filter_IPv4_packet_from_server(f, skb, skb->data), 1);
  kfree_skb(skb);
  // This FIN comes without the ACK flag, so 8 is missing and the flags stop at 1 + 4 + 2 = 7; the
  // session stays and waits for the server's acknowledgement.
  EXPECT_EQ(s->close_flags, CLOSE_FIN_TO_SERVER | CLOSE_FIN_FROM_SERVER | CLOSE_ACK_TO_SERVER);
  EXPECT_EQ(s->server_next_seq, 9001u);
  EXPECT_NE(s->retry_timer, nullptr);
}

TEST_F(UrlFilterTest, Ipv6EntryPoints) {
  // An instance without an owning module is enough, because no packet here is sent on along a
  // pipe.
  http_filter* f6 = http_filter_init(nullptr, 1);
  ASSERT_NE(f6, nullptr);
  const u8 c6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const u8 s6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  // From the server: a hop-by-hop header of 8 bytes before TCP.
  auto server6 = [&](u8 flags) {
    // Next header 6 (TCP), length byte 0 for 8 bytes in all, then a padding option with four bytes
    // of data that fills the rest.
    Bytes l4 = {6, 0, 1, 4, 0, 0, 0, 0};
    Bytes t = dptest::tcp(443, kCport, 5000, 1000, flags);
    l4.insert(l4.end(), t.begin(), t.end());
    return dptest::ipv6(s6, c6, 0, l4);
  };
  http_session_key k{};
  MakeIP46AddrFromIPv6(&k.client, c6);
  MakeIP46AddrFromIPv6(&k.server, s6);
  put_be16(&k.client_port, kCport);
  put_be16(&k.server_port, 443);
  dp_standin_log_clear();
  sk_buff* skb = dptest::skb_of(server6(0x10));
  EXPECT_EQ(http_filter_IPv6_packet_from_server(f6, skb, skb->data), 0) << "no session";
  ASSERT_NE(add_session(f6, k), nullptr);
  EXPECT_EQ(http_filter_IPv6_packet_from_server(f6, skb, skb->data), 0);
  EXPECT_EQ(g_session_count, 1u);
  kfree_skb(skb);
  skb = dptest::skb_of(server6(0x04));
  EXPECT_EQ(http_filter_IPv6_packet_from_server(f6, skb, skb->data), 0);
  EXPECT_EQ(g_session_count, 0u) << "the RST found the session through the extension header";
  // The client side and the proxy's packets reach their later parts.
  EXPECT_EQ(http_filter_IPv6_packet_from_client(f6, skb, skb->data, 0x10), 1);
  EXPECT_EQ(https_filter_IPv6_packet_from_client(f6, skb, skb->data, 0x10), 1);
  // The TCP header lies at 48, behind 40 bytes of IPv6 header and 8 of hop-by-hop header.
  EXPECT_EQ(http_filter_hijacked_ipv6_tcp_connection(f6, skb, skb->data, skb->data + 48), 0);
  EXPECT_EQ(dptest::standin_calls(),
            (std::vector<std::string>{"http_filter_IPv6_packet_from_client(0x10)",
                                      "https_filter_IPv6_packet_from_client(0x10)",
                                      "http_filter_hijacked_ipv6_tcp_connection()"}));
  kfree_skb(skb);
  // Without an instance every packet goes on.
  EXPECT_EQ(http_filter_IPv6_packet_from_client(nullptr, nullptr, nullptr, 1), 1);
  EXPECT_EQ(http_filter_IPv6_packet_from_server(nullptr, nullptr, nullptr), 0);
  http_filter_set_local_proxy_ipv6(s6);
  EXPECT_EQ(memcmp(g_local_proxy_ipv6, s6, 16), 0);
  http_filter_exit(f6);
}

TEST_F(UrlFilterTest, SessionTimerExpiryDeletes) {
  const http_session_key k = key_of(from_client(0x02));
  ASSERT_NE(add_session(), nullptr);
  // 119 seconds is just short of the 120 a new session gets; the 2 seconds below carry it past.
  platform::advance((HTTP_SESSION_SYN_SECS - 1) * 1000);
  EXPECT_TRUE(alive(k));
  platform::advance(2000);
  EXPECT_FALSE(alive(k));
  EXPECT_EQ(g_session_count, 0u);
}

TEST_F(UrlFilterTest, ProcFileOfBothVersionsShowsTheSameGlobalLine) {
  static dp_module_struct v6mod = dptest::rec_module("t_fw6", DP_MODFLAG_IPV6);
  ASSERT_EQ(dpenv_register_module(&v6mod), 0);
  datapipe* d6 = pipe(DP_PKTTYPE_RAWIP, 0, {"t_fw6"});
  ASSERT_NE(d6, nullptr);
  dpmod* m6 = dp_module_get(d6, "t_fw6");
  http_filter* f6 = http_filter_init(m6, 1);
  ASSERT_NE(f6, nullptr);
  cprocfs_dir* root = cprocfs_create_root_dir("uf");
  dp_cprocfs_attach_dir(dp, root);
  // The name becomes the directory in the path read below, uf/six/t_fw6/http_filter, and keeps
  // this pipe apart from the first one under the same root.
  ASSERT_EQ(dp_setname(d6, "six"), 0);
  dp_cprocfs_attach_dir(d6, root);

  const u8 c6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  http_session_key k6{};
  MakeIP46AddrFromIPv6(&k6.client, c6);
  ASSERT_NE(add_session(f6, k6), nullptr);
  ASSERT_NE(add_session(), nullptr);
  // Different values for the two counters, so that swapping them in the output would show.
  g_alloc_error_count = 3;
  g_limit_error_count = 4;

  char want4[128], want6[128];
  snprintf(want4, sizeof want4, "f=%p is_ipv6=0 nHTTPSession=1 (max 1)  nHijackSession=0 (max 0)\n",
           static_cast<void*>(f));
  snprintf(want6, sizeof want6, "f=%p is_ipv6=1 nHTTPSession=1 (max 1)  nHijackSession=0 (max 0)\n",
           static_cast<void*>(f6));
  // Each instance reports one session on its own line, while the shared line adds both up to 2.
  const std::string global =
      "Global (IPv4 and IPv6): sessions:2 (max 2)  packets:0 (max 0)  errors(alloc):3 errors(limit):4\n";
  std::string out4, out6;
  ASSERT_EQ(platform::procfs_read("uf/datapipe/ipfw_user/http_filter", &out4), 0);
  ASSERT_EQ(platform::procfs_read("uf/six/t_fw6/http_filter", &out6), 0);
  EXPECT_EQ(out4, want4 + global);
  EXPECT_EQ(out6, want6 + global);
  // The QUIC line only with a table.
  f->quic = static_cast<quic_connections*>(env_malloc0(8));
  ASSERT_EQ(platform::procfs_read("uf/datapipe/ipfw_user/http_filter", &out4), 0);
  EXPECT_EQ(out4, want4 + std::string("QUIC connections: 0 (max 0)\n") + global);

  // The instance goes before its pipe, as it holds a pointer to the module in there.
  http_filter_exit(f6);
  dp_destroy(d6);
  cprocfs_delete_dir(root);
  dp_destroy(dp);
  // Cleared because the pipe is already destroyed and the pointer would dangle.
  dp = nullptr;
  EXPECT_EQ(env_allocs_now(), 0u) << "every block back when the last instance is gone";
  // The query table is shared by all instances and is released with the last of them.
  EXPECT_EQ(Query_Hash, nullptr);
}

}  // namespace
