// PEER requests of the IPv6 PCP proxy without an upstream server: kept
// and made connections, the states of their endpoints, renewals and
// deletes, refusals, and a renewal of protocol 0 finding its record.
#include <gtest/gtest.h>

#include <cstring>

#include "ipv6/pcp66_testing.h"
#include "nat/pcp_nl.h"

namespace {

using namespace ip6cttest;
using namespace pcp66test;

// An outbound TCP connection the host opened is kept: 'P', expiring with
// the PEER's lifetime instead of the SYN timeout; when the record ends it
// ages under the firewall's timeouts again.
TEST_F(Pcp66, PeerKeepsAnOpenConnection) {
  from_lan(v6(lan(1), wan(9), 6, tcp(5000, 443, 0x02)));
  ASSERT_NE(find(6, 1, 5000, 9, 443), nullptr);
  pcp_item_cfg r = peer(6, 5000, 9, 443, 60);
  ASSERT_EQ(ask(&r), 1);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.lifetime, 60u);
  EXPECT_EQ(memcmp(r.ext_addr, lan(1).b, 16), 0);
  EXPECT_EQ(r.ext_port, 5000);
  EXPECT_EQ(peercnt("new_local"), 1u);
  ct_extern* e = find(6, 1, 5000, 9, 443);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, 'P');
  EXPECT_EQ(e->pcp_peer != nullptr, true);
  EXPECT_EQ(endpoint(6, lan(1), 5000)->state, 'P');

  platform::advance(50000);  // far past the SYN timeout
  ASSERT_NE(find(6, 1, 5000, 9, 443), nullptr);
  platform::advance(11000);  // the record ends
  EXPECT_EQ(ctx->pcp66_count, 0u);
  e = find(6, 1, 5000, 9, 443);
  ASSERT_NE(e, nullptr) << "back under the firewall's timeouts";
  EXPECT_EQ(e->pcp_peer, nullptr);
  EXPECT_EQ(endpoint(6, lan(1), 5000)->pcp_peers, 0u);
  platform::advance(10000);
  EXPECT_EQ(find(6, 1, 5000, 9, 443), nullptr);
  EXPECT_TRUE(notices.empty()) << "PEER records are no open ports";
}

// A PEER for a connection not made yet makes endpoint and connection; the
// remote's answer then passes, another remote's does not.
TEST_F(Pcp66, PeerMakesTheConnectionBeforehand) {
  pcp_item_cfg r = peer(6, 6000, 7, 7000, 120, 1, 2);
  ASSERT_EQ(ask(&r), 1);
  EXPECT_EQ(r.result, 0);
  ct_intern* ci = endpoint(6, lan(2), 6000);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->state, 'P');
  EXPECT_EQ(ci->pcp_peers, 1u);
  from_wan(v6(wan(8), lan(2), 6, tcp(7000, 6000, 0x02)));
  EXPECT_EQ(to_host(), 0u);
  from_wan(v6(wan(7), lan(2), 6, tcp(7000, 6000, 0x02)));
  EXPECT_EQ(to_host(), 1u);
}

// On an endpoint with a MAP the state stays 'M'; on one a forward rule
// opens it becomes 'S'.
TEST_F(Pcp66, PeerEndpointStates) {
  pcp_item_cfg m = map(6, 8080, 120);
  ASSERT_EQ(ask(&m), 1);
  pcp_item_cfg p = peer(6, 8080, 3, 99, 120, 2);
  ASSERT_EQ(ask(&p), 1);
  EXPECT_EQ(p.result, 0);
  ct_intern* ci = endpoint(6, lan(1), 8080);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->state, 'M');
  EXPECT_EQ(ci->pcp_peers, 1u);

  ASSERT_EQ(set_rules(lan(1), forward_set(false, false, {}, {{6, 80, 80}})), 0);
  pcp_item_cfg f = peer(6, 80, 3, 99, 120, 3);
  ASSERT_EQ(ask(&f), 1);
  EXPECT_EQ(f.result, 0);
  ASSERT_NE(endpoint(6, lan(1), 80), nullptr);
  EXPECT_EQ(endpoint(6, lan(1), 80)->state, 'S');
}

// Renewal, a local delete (0/0, renew_ok), another nonce (2R + 1 below
// 10 s), and protocol 0, whose renewal finds its record instead of making
// a second one.
TEST_F(Pcp66, PeerRenewalDeleteAndProtocolZero) {
  for (u8 proto : {u8(17), u8(0)}) {
    SCOPED_TRACE(int(proto));
    const u16 port = proto ? 4000 : 0;
    pcp_item_cfg r = peer(proto, port, 5, proto ? 53 : 0, 120);
    ASSERT_EQ(ask(&r), 1);
    ASSERT_EQ(r.result, 0);
    platform::advance(116000);
    pcp_item_cfg other = peer(proto, port, 5, proto ? 53 : 0, 120, 9);
    ASSERT_EQ(ask(&other), 1);
    EXPECT_EQ(other.result, 0);
    EXPECT_EQ(other.lifetime, 9u);
    pcp_item_cfg again = peer(proto, port, 5, proto ? 53 : 0, 100);
    ASSERT_EQ(ask(&again), 1);
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(again.lifetime, 100u);
    EXPECT_EQ(ctx->pcp66_count, 1u);
    pcp_item_cfg del = peer(proto, port, 5, proto ? 53 : 0, 0);
    ASSERT_EQ(ask(&del), 1);
    EXPECT_EQ(del.result, 0);
    EXPECT_EQ(del.lifetime, 0u);
    EXPECT_EQ(ctx->pcp66_count, 0u);
  }
  EXPECT_EQ(peercnt("renew_ok"), 4u) << "two renewals, two deletes";
  EXPECT_EQ(peercnt("nonce_neq_ok"), 2u);
  EXPECT_EQ(peercnt("new_local"), 2u);
  EXPECT_EQ(cnt("renew_ok"), 0u) << "PEER counts its own";
}

// What is refused makes nothing.
TEST_F(Pcp66, PeerRefusals) {
  const struct {
    const char* what;
    u32 lifetime;
    bool connected;
    bool prefer_other;
    u8 result;
    const char* counter;
  } rows[] = {
      {"delete of nothing", 0, true, false, 0, "new_delete"},
      {"not connected", 60, false, false, 7, "new_network_failure"},
      {"another external without upstream", 60, true, true, 11, "new_no_external"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.what);
    mod->chain->connstatus = c.connected ? DP_CONN_CONNECTED : DP_CONN_DISCONNECTED;
    pcp_item_cfg r = peer(6, 7100, 4, 80, c.lifetime);
    if (c.prefer_other) {
      r.flags |= PCP_REQ_F_PREFER_FAILURE;
      memcpy(r.ext_addr, lan(9).b, 16);
    }
    ASSERT_EQ(ask(&r), 1);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.lifetime, 0u);
    EXPECT_EQ(peercnt(c.counter), 1u);
    EXPECT_EQ(ctx->pcp66_count, 0u);
    EXPECT_EQ(endpoint(6, lan(1), 7100), nullptr);
  }
  mod->chain->connstatus = DP_CONN_CONNECTED;
}

}  // namespace
