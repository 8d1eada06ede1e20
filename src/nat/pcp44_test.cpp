// The PCP44 server: request checks and the MAP and PEER algorithms by
// result code and counter, lifetimes on the virtual clock, open-port
// notices and the counter view.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "nat/ipmasq.h"
#include "nat/ipmasq_testing.h"
#include "nat/pcp44.h"
#include "nat/pcp44_testing.h"
#include "nat/pcp_nl.h"

namespace {

using namespace nattest;

using namespace pcp44test;

class Pcp44 : public NatTest {
 protected:
  void SetUp() override {
    NatTest::SetUp();
    mod->chain->connstatus = DP_CONN_CONNECTED;
    dp_set_openport_v4_notifycb(dp, on_notice, this);
  }
  void after_pipe() override {}
  void TearDown() override {
    pcp44_flush(st);
    NatTest::TearDown();
  }

  static void on_notice(const openport_notice* n, void* arg) {
    static_cast<Pcp44*>(arg)->notices.push_back(*n);
  }

  pcp_item_cfg req(u8 opcode, u8 protocol, u16 iport, u32 lifetime, u8 nonce = 1) {
    pcp_item_cfg r{};
    r.opcode = opcode;
    r.protocol = protocol;
    r.internal_port = iport;
    r.lifetime = lifetime;
    r.portid = 77;
    memset(r.nonce, nonce, 12);
    mapped(r.client_addr, kHost);
    mapped(r.ext_addr, be32{});
    mapped(r.remote_addr, be32{});
    return r;
  }
  u32 cnt(const char* name, bool map = true) { return pcp44_counter(st, map, counter_nr(name)); }

  std::vector<openport_notice> notices;
};

// Every check refuses at once with its code; a granted request counts.
TEST_F(Pcp44, RequestChecksByTable) {
  struct Case {
    const char* what;
    u8 opcode, protocol;
    u16 iport, ext_port, count;
    u8 prefixlen;
    u32 nfilters, lifetime;
    u8 result;
  } const cases[] = {
      {"ICMP", 1, 1, 0, 0, 0, 0, 0, 60, 9},
      {"TCP port 0 no set", 1, 6, 0, 0, 0, 0, 0, 60, 3},
      {"run past 65535", 1, 17, 65000, 0, 600, 0, 0, 60, 3},
      {"protocol 0 with port", 1, 0, 80, 0, 0, 0, 0, 60, 3},
      {"GRE with ports", 1, 47, 0, 5, 0, 0, 0, 60, 3},
      {"opcode 3", 3, 6, 80, 0, 0, 0, 0, 60, 4},
      {"delete with filters", 1, 6, 80, 0, 0, 0, 1, 0, 3},
      {"prefix 96", 1, 0, 0, 0, 0, 96, 0, 60, 3},
      {"prefix 128", 1, 0, 0, 0, 0, 128, 0, 60, 3},
      {"prefix 120 with ports", 1, 6, 80, 0, 0, 120, 0, 60, 3},
      {"PEER with filters", 2, 6, 80, 0, 0, 0, 1, 60, 3},
      {"delete of nothing", 1, 6, 80, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    pcp_item_cfg r = req(c.opcode, c.protocol, c.iport, c.lifetime);
    r.ext_port = c.ext_port;
    r.portset_count = c.count;
    r.prefixlen = c.prefixlen;
    r.nfilters = c.nfilters;
    if (c.nfilters) r.filters[0].prefixlen = 128;
    r.result = 0xff;
    EXPECT_EQ(dp_pcp44_request(dp, &r), 1) << c.what;
    EXPECT_EQ(r.result, c.result) << c.what;
  }
  EXPECT_EQ(cnt("new_delete"), 1u);
  EXPECT_EQ(atomic_read(&st->mappings), 0);
}

// A port MAP becomes an owned mapping; lifetimes are capped at 120 s; an
// all-port TCP request is an object of its own kind.
TEST_F(Pcp44, MapGrantsAndCapsTheLifetime) {
  pcp_item_cfg r = req(1, 6, 8080, 3600);
  r.ext_port = 8080;
  ASSERT_EQ(dp_pcp44_request(dp, &r), 1);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.lifetime, 120u);
  EXPECT_EQ(v4(r.ext_addr), kMasq);
  EXPECT_EQ(r.ext_port, 8080);
  EXPECT_EQ(cnt("new_local"), 1u);
  EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 6, kHost, 8080), 1);
  EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 6, kHost, 8081), 0);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, 0u);
  EXPECT_EQ(notices[0].ext_firstport, 8080);

  pcp_item_cfg all = req(1, 6, 0, 60);
  all.portset_count = 65535;
  ASSERT_EQ(dp_pcp44_request(dp, &all), 1);
  EXPECT_EQ(all.result, 0);
  EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 6, kHost, 9999), 1);
  pcp44* o = pcp44_find_forward(st, 6, kMasq, kRemote, 1234);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->kind, u32(PCP44_KIND_ALLPORTS));
  pcp44_put(o);
}

// Another nonce gets the held mapping without changing it; a short time
// left is answered doubled plus one; prefer failure with another
// suggestion is refused.
TEST_F(Pcp44, OtherNonceAnswersTheExistingMapping) {
  pcp_item_cfg r = req(1, 17, 5000, 10);
  r.ext_port = 5000;
  ASSERT_EQ(dp_pcp44_request(dp, &r), 1);
  platform::advance(7000);
  pcp_item_cfg other = req(1, 17, 5000, 120, 2);
  ASSERT_EQ(dp_pcp44_request(dp, &other), 1);
  EXPECT_EQ(other.result, 0);
  EXPECT_EQ(other.ext_port, 5000);
  EXPECT_EQ(other.lifetime, 7u) << "3 s left answered as 7 s";
  EXPECT_EQ(cnt("nonce_neq_ok"), 1u);

  pcp_item_cfg pf = req(1, 17, 6000, 60);
  pf.flags = PCP_REQ_F_PREFER_FAILURE;
  ASSERT_EQ(dp_pcp44_request(dp, &pf), 1);
  ASSERT_EQ(pf.result, 0);
  pcp_item_cfg again = req(1, 17, 6000, 60, 3);
  again.ext_port = 6001;
  ASSERT_EQ(dp_pcp44_request(dp, &again), 1);
  EXPECT_EQ(again.result, 11);
  EXPECT_EQ(cnt("nonce_neq_no_external"), 1u);
}

// Filters merge up to four; a fifth is refused; a prefix outside every
// no-masquerade network gets 11 and lifetime 0; a pipe not connected 7.
TEST_F(Pcp44, FiltersPrefixesAndConnection) {
  pcp_item_cfg r = req(1, 6, 22, 60);
  r.nfilters = 4;
  for (u32 i = 0; i < 4; i++) {
    mapped(r.filters[i].remote_addr, ip(203, 0, 113, i + 1));
    r.filters[i].prefixlen = 128;
  }
  ASSERT_EQ(dp_pcp44_request(dp, &r), 1);
  ASSERT_EQ(r.result, 0);
  pcp_item_cfg fifth = req(1, 6, 22, 60);
  fifth.nfilters = 1;
  mapped(fifth.filters[0].remote_addr, ip(203, 0, 113, 9));
  fifth.filters[0].prefixlen = 128;
  ASSERT_EQ(dp_pcp44_request(dp, &fifth), 1);
  EXPECT_EQ(fifth.result, 13);
  EXPECT_EQ(cnt("renew_filter_fail"), 1u);

  pcp_item_cfg pfx = req(1, 0, 0, 60);
  pfx.prefixlen = 96 + 24;
  pfx.lifetime = 60;
  mapped(pfx.client_addr, ip(10, 1, 2, 3));
  ASSERT_EQ(dp_pcp44_request(dp, &pfx), 1);
  EXPECT_EQ(pfx.result, 11);
  EXPECT_EQ(pfx.lifetime, 0u);
  EXPECT_EQ(cnt("new_illegal_prefix"), 1u);

  ASSERT_EQ(dp_ipmasq_nomasq_network_change_begin(dp), 0);
  ASSERT_EQ(dp_ipmasq_nomasq_network_add(dp, ip(10, 1, 0, 0), ip(255, 255, 0, 0)), 0);
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_commit(dp), 0);
  pfx.lifetime = 60;  // the refusal wrote 0 into the record
  pfx.nfilters = 1;
  mapped(pfx.filters[0].remote_addr, ip(198, 18, 0, 0));
  pfx.filters[0].prefixlen = 96 + 16;
  ASSERT_EQ(dp_pcp44_request(dp, &pfx), 1);
  EXPECT_EQ(pfx.result, 0);
  // Only remote peers the filter admits find the prefix object.
  EXPECT_EQ(pcp44_find_forward(st, 17, ip(10, 1, 2, 9), ip(203, 0, 113, 1), 53), nullptr);
  pcp44* o = pcp44_find_forward(st, 17, ip(10, 1, 2, 9), ip(198, 18, 4, 4), 53);
  ASSERT_NE(o, nullptr);
  pcp44_put(o);
  EXPECT_EQ(pcp44_find_forward(st, 17, ip(10, 1, 3, 9), ip(198, 18, 4, 4), 53), nullptr);
  // The router's own address inside the prefix is no forward's.
  dp->rcv4.ipaddr = ip(10, 1, 2, 1);
  EXPECT_EQ(pcp44_find_forward(st, 17, ip(10, 1, 2, 1), ip(198, 18, 4, 4), 53), nullptr);
  dp->rcv4.ipaddr = be32{};

  mod->chain->connstatus = DP_CONN_DISCONNECTED;
  pcp_item_cfg off = req(1, 6, 443, 60);
  ASSERT_EQ(dp_pcp44_request(dp, &off), 1);
  EXPECT_EQ(off.result, 7);
  EXPECT_EQ(cnt("new_network_failure"), 1u);
}

// Not renewed, an object is gone 120 s after its last request, its open
// port reported gone; a renewal restarts the time; a delete ends it at once.
TEST_F(Pcp44, LifetimesOnTheVirtualClock) {
  pcp_item_cfg r = req(1, 6, 8080, 120);
  ASSERT_EQ(dp_pcp44_request(dp, &r), 1);
  platform::advance(100000);
  pcp_item_cfg renew = req(1, 6, 8080, 120);
  ASSERT_EQ(dp_pcp44_request(dp, &renew), 1);
  EXPECT_EQ(renew.result, 0);
  EXPECT_EQ(renew.lifetime, 120u);
  EXPECT_EQ(cnt("renew_ok"), 1u);
  platform::advance(119000);
  EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 6, kHost, 8080), 1);
  platform::advance(2000);
  EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 6, kHost, 8080), 0);
  EXPECT_EQ(atomic_read(&st->mappings), 0);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].kind, 2u);

  pcp_item_cfg again = req(1, 6, 8080, 60);
  ASSERT_EQ(dp_pcp44_request(dp, &again), 1);
  pcp_item_cfg del = req(1, 6, 8080, 0);
  ASSERT_EQ(dp_pcp44_request(dp, &del), 1);
  EXPECT_EQ(del.result, 0);
  EXPECT_EQ(del.lifetime, 0u);
  EXPECT_EQ(cnt("delete_ok"), 1u);
  EXPECT_EQ(atomic_read(&st->mappings), 0);
}

// A MAP whose expiry cannot be armed never stands: answered lifetime 0 as a
// delete, never announced, its mapping handed back; the next try is granted.
TEST_F(Pcp44, UnarmedExpiryIsNeitherAnnouncedNorKept) {
  bool failed = false;
  for (u64 n = 1; n < 16 && !failed; n++) {
    pcp_item_cfg r = req(1, 6, 8080, 120);
    platform::alloc_fail_nth(n);
    const int rc = dp_pcp44_request(dp, &r);
    platform::alloc_fail_nth(0);
    failed = count_lines("pcp44: setup timer failed, 120 secs") > 0;
    if (!failed) {
      pcp44_flush(st);
      notices.clear();
      continue;
    }
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.lifetime, 0u);
    EXPECT_TRUE(notices.empty()) << "kind " << notices[0].kind;
    EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 6, kHost, 8080), 0);
    EXPECT_EQ(atomic_read(&st->mappings), 0);
  }
  ASSERT_TRUE(failed) << "no allocation of a MAP request is its timer";
  pcp_item_cfg again = req(1, 6, 8080, 120);
  ASSERT_EQ(dp_pcp44_request(dp, &again), 1);
  EXPECT_EQ(again.lifetime, 120u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, 0u);
}

// A suggested port held by a lower item-type priority is taken, its holder
// ended; an equal or higher one keeps it and the request gets another port.
TEST_F(Pcp44, KickOutByItemTypePriority) {
  const be32 other = ip(192, 168, 178, 30);
  struct Case {
    const char* what;
    u8 holder_type, asker_type;
    bool taken;
  } const cases[] = {
      {"UPNP holder, PCP asks", 1, 0, true},
      {"PCP holder, UPNP asks", 0, 1, false},
      {"PCP holder, PCP asks", 0, 0, false},
  };
  u32 kicked = 0;
  for (const Case& c : cases) {
    pcp_item_cfg h = req(1, 6, 7000, 60);
    h.ext_port = 7000;
    h.item_type = c.holder_type;
    ASSERT_EQ(dp_pcp44_request(dp, &h), 1) << c.what;
    ASSERT_EQ(h.ext_port, 7000) << c.what;
    pcp_item_cfg a = req(1, 6, 7000, 60, 2);
    mapped(a.client_addr, other);
    a.ext_port = 7000;
    a.item_type = c.asker_type;
    ASSERT_EQ(dp_pcp44_request(dp, &a), 1) << c.what;
    EXPECT_EQ(a.result, 0) << c.what;
    EXPECT_EQ(a.ext_port == 7000, c.taken) << c.what;
    if (c.taken) kicked++;
    EXPECT_EQ(cnt("kickout_local"), kicked) << c.what;
    EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 6, kHost, 7000), c.taken ? 0 : 1) << c.what;
    pcp44_flush(st);
  }
}

// A port that carries a live flow of another host is never taken: not an
// ownerless connection mapping, nor one of a lower-priority object with an
// inbound connection under it. The asker gets another port, or 11 with
// prefer failure; the other host's flow goes on.
TEST_F(Pcp44, LiveFlowOfAnotherHostIsNeverKickedOut) {
  const be32 other = ip(192, 168, 178, 40);
  struct Case {
    const char* what;
    bool holder_is_upnp_map;  // else an ownerless flow of the other host
    u8 asker_type;
    bool prefer_failure;
    u8 result;
  } const cases[] = {
      {"flow, PCP asks", false, 0, false, 0},
      {"flow, UPNP asks", false, 1, false, 0},
      {"flow, PCP asks, prefer failure", false, 0, true, 11},
      {"UPNP MAP with a connection, PCP asks", true, 0, false, 0},
  };
  for (const Case& c : cases) {
    ipmasqentry* flow = nullptr;
    u16 port = 0;
    if (c.holder_is_upnp_map) {
      pcp_item_cfg h = req(1, 17, 40000, 60);
      mapped(h.client_addr, other);
      h.ext_port = 40000;
      h.item_type = 1;
      ASSERT_EQ(dp_pcp44_request(dp, &h), 1) << c.what;
      port = h.ext_port;
      ipmasqmapping* m = mapping_getopenbymasq(mod, 17, kMasq, port);
      ASSERT_NE(m, nullptr) << c.what;
      // An inbound datagram's connection under the forward.
      ASSERT_EQ(ipmasq_new_under_forward(mod, m, kRemote, 5000, IPMASQ_F_INBOUND, nullptr, &flow), 1) << c.what;
    } else {
      flow = ipmasq_new(mod, 17, other, 40000, kRemote, 5000, kMasq, 0, 0, nullptr);
      ASSERT_NE(flow, nullptr) << c.what;
      port = flow->wire_masq_port;
    }
    ASSERT_NE(flow, nullptr) << c.what;
    ASSERT_EQ(ipmasq_set_expire(flow, 300), 0);
    pcp_item_cfg a = req(1, 17, 40000, 60, 2);
    a.ext_port = port;
    a.item_type = c.asker_type;
    if (c.prefer_failure) a.flags |= PCP_REQ_F_PREFER_FAILURE;
    ASSERT_EQ(dp_pcp44_request(dp, &a), 1) << c.what;
    EXPECT_EQ(a.result, c.result) << c.what;
    if (c.result == 0) {
      EXPECT_NE(a.ext_port, port) << c.what;
    }
    EXPECT_EQ(cnt("kickout_local"), 0u) << c.what;
    ipmasqentry* in = ipmasq_in_get(mod, 17, kRemote, 5000, kMasq, port);
    EXPECT_EQ(in, flow) << c.what << ": the other host's flow still answers";
    if (in) ipmasq_put(in);
    EXPECT_EQ(flow->marks & IPMASQ_EM_IN_TREE, IPMASQ_EM_IN_TREE) << c.what;
    ipmasq_put(flow);
    pcp44_flush(st);
    flush();
  }
}

// THIRD_PARTY naming another host than the sender is not the sender's to
// ask for: refused with 2 and nothing made; naming the sender is taken. No
// request but the router's own maps to the router's addresses.
TEST_F(Pcp44, ThirdPartyAndTheRoutersOwnAddresses) {
  const be32 lan = ip(192, 168, 178, 1), wan = ip(198, 51, 100, 9);
  dp->rcv4.ipaddr = lan;
  dp->snd4.ipaddr = wan;
  struct Case {
    const char* what;
    u8 opcode;
    be32 client;
    bool third_party;
    be32 third;
    bool router_flag;
    u8 result;
  } const cases[] = {
      {"MAP for another host", 1, kHost, true, ip(192, 168, 178, 40), false, 2},
      {"PEER for another host", 2, kHost, true, ip(192, 168, 178, 40), false, 2},
      {"MAP naming the sender", 1, kHost, true, kHost, false, 0},
      {"MAP for the router's LAN address", 1, kHost, true, lan, false, 2},
      {"client claims the router's LAN address", 1, lan, false, {}, false, 2},
      {"client claims the WAN address", 1, wan, false, {}, false, 2},
      {"client claims the masquerading address", 1, kMasq, false, {}, false, 2},
      {"the router's own request", 1, lan, false, {}, true, 0},
  };
  for (const Case& c : cases) {
    pcp_item_cfg r = req(c.opcode, 6, 22, 60);
    mapped(r.client_addr, c.client);
    r.ext_port = 22;
    if (c.opcode == 2) {
      mapped(r.remote_addr, kRemote);
      r.remote_port = 443;
    }
    if (c.third_party) {
      r.flags |= PCP_REQ_F_THIRD_PARTY;
      mapped(r.third_party_addr, c.third);
    }
    if (c.router_flag) r.flags |= PCP_REQ_F_ROUTER;
    r.result = 0xff;
    ASSERT_EQ(dp_pcp44_request(dp, &r), 1) << c.what;
    EXPECT_EQ(r.result, c.result) << c.what;
    EXPECT_EQ(atomic_read(&st->mappings), c.result == 0 ? 1 : 0) << c.what;
    pcp44_flush(st);
    flush();
  }
}

// When the object on port 5000 ends, the one that asked for 5000 and got
// 5001 is ended too so that its client asks again.
TEST_F(Pcp44, ExpiryKicksInTheObjectThatWantedThePort) {
  pcp_item_cfg h = req(1, 17, 5000, 30);
  h.ext_port = 5000;
  ASSERT_EQ(dp_pcp44_request(dp, &h), 1);
  pcp_item_cfg w = req(1, 17, 5000, 120, 2);
  mapped(w.client_addr, ip(192, 168, 178, 31));
  w.ext_port = 5000;
  ASSERT_EQ(dp_pcp44_request(dp, &w), 1);
  ASSERT_EQ(w.result, 0);
  ASSERT_NE(w.ext_port, 5000);
  pcp_item_cfg bystander = req(1, 17, 6000, 120);
  ASSERT_EQ(dp_pcp44_request(dp, &bystander), 1);
  platform::advance(31000);
  EXPECT_EQ(cnt("kickin_local"), 1u);
  EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 17, ip(192, 168, 178, 31), 5000), 0);
  EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 17, kHost, 6000), 1);
  EXPECT_EQ(atomic_read(&st->mappings), 1);
}

// A mapping that only connections use gives way to a MAP of its internal
// endpoint: closed, its connections invalidated, the MAP on a mapping of
// its own.
TEST_F(Pcp44, ConnectionMappingGivesWayToTheForward) {
  ipmasqentry* e = ipmasq_new(mod, 6, kHost, 3000, kRemote, 80, kMasq, 0, 0, nullptr);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(ipmasq_set_expire(e, 300), 0);
  ipmasqmapping* old = e->mapping;
  ASSERT_EQ(old->state_letter, 'I');
  pcp_item_cfg r = req(1, 6, 3000, 60);
  ASSERT_EQ(dp_pcp44_request(dp, &r), 1);
  EXPECT_EQ(r.result, 0);
  EXPECT_TRUE(old->hashmarks & IPMASQ_MM_CLOSED);
  EXPECT_EQ(old->pcp_map, nullptr);
  EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 6, kHost, 3000), 1);
  ipmasq_put(e);
  platform::advance(20000);
  EXPECT_EQ(atomic_read(&st->entries), 0);
  EXPECT_EQ(atomic_read(&st->mappings), 1);
}

// An upstream server change ends every object (gone reported) and keeps
// one client context, shown in "pcpserver" and "pcpinfo"; 0 clears it.
TEST_F(Pcp44, UpstreamServerChangeEndsEveryObject) {
  pcp_item_cfg r = req(1, 6, 8080, 60);
  ASSERT_EQ(dp_pcp44_request(dp, &r), 1);
  auto view = [&](void (*fn)(void*, cprocfs_print_fn, void*)) {
    std::string t;
    fn(mod, reader_print, &t);
    return t;
  };
  EXPECT_EQ(view(pcp44_show_pcpserver), "");
  ASSERT_EQ(dp_pcp44_set_pcpserver(dp, ip(203, 0, 113, 1)), 0);
  EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 6, kHost, 8080), 0);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].kind, 2u);
  EXPECT_EQ(view(pcp44_show_pcpserver), "203.0.113.1\n");
  EXPECT_EQ(view(pcp44_show_pcpinfo).rfind("PCP Server  : [203.0.113.1]\n", 0), 0u);
  ASSERT_EQ(dp_pcp44_set_pcpserver(dp, ip(203, 0, 113, 1)), 0);
  ASSERT_EQ(dp_pcp44_set_pcpserver(dp, ip(203, 0, 113, 2)), 0);
  EXPECT_EQ(view(pcp44_show_pcpserver), "203.0.113.2\n");
  ASSERT_EQ(dp_pcp44_set_pcpserver(dp, be32{}), 0);
  EXPECT_EQ(view(pcp44_show_pcpserver), "");
  EXPECT_EQ(st->pcpc, nullptr);
}

// A PEER keeps its flow's entry by its own lifetime.
TEST_F(Pcp44, PeerKeepsTheFlow) {
  pcp_item_cfg r = req(2, 17, 4000, 60);
  mapped(r.remote_addr, kRemote);
  r.remote_port = 53;
  ASSERT_EQ(dp_pcp44_request(dp, &r), 1);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.lifetime, 60u);
  EXPECT_EQ(cnt("new_local", false), 1u);
  EXPECT_EQ(atomic_read(&st->entries), 1);
  platform::advance(61000);
  EXPECT_EQ(atomic_read(&st->entries), 0);
}

// An open-port query reports every MAP object as kind 3 and leaves the
// reported marks; the counter view prints non-zero counters in order.
TEST_F(Pcp44, QueryAndCounterView) {
  pcp_item_cfg a = req(1, 6, 80, 60), b = req(1, 17, 53, 60);
  ASSERT_EQ(dp_pcp44_request(dp, &a), 1);
  ASSERT_EQ(dp_pcp44_request(dp, &b), 1);
  pcp_item_cfg z = req(1, 6, 81, 0);
  ASSERT_EQ(dp_pcp44_request(dp, &z), 1);
  notices.clear();
  dp_openport_v4_query(dp);
  ASSERT_EQ(notices.size(), 2u);
  for (const auto& n : notices) EXPECT_EQ(n.kind, 3u);
  pcp_item_cfg renew = req(1, 6, 80, 60);
  ASSERT_EQ(dp_pcp44_request(dp, &renew), 1);
  std::string text;
  pcp44_show_mapcnt(mod, reader_print, &text);
  EXPECT_EQ(text, "renew_ok                      : 1\nnew_delete                    : 1\n"
                  "new_local                     : 2\n");
}

}  // namespace

// The object's fields lie in their documented order, what the server keeps
// beyond them after the upstream item.
TEST(Pcp44Layout, FieldsInTheirDocumentedOrder) {
#define AT(f) {#f, offsetof(pcp44, f)}
  struct Field {
    const char* name;
    size_t at;
  } const order[] = {
      AT(mod),           AT(st),          AT(link),          AT(kick_link),     AT(mapping),
      AT(entry),         AT(portid),      AT(uniqid),        AT(client_addr),   AT(protocol),
      AT(flags),         AT(stflags),     AT(item_type),     AT(prefixlen),     AT(netmask),
      AT(refcnt),        AT(kind),        AT(nonce),         AT(description),   AT(desc_len),
      AT(internal_addr), AT(sugg_addr),   AT(remote_addr),   AT(ext_addr),      AT(internal_port),
      AT(sugg_port),     AT(remote_port), AT(ext_port),      AT(filter_version), AT(nfilters),
      AT(filter),        AT(ports_asked), AT(ports_granted), AT(first_granted), AT(req_lifetime),
      AT(lifetime),      AT(end_second),  AT(timer),         AT(lock),          AT(item),
      AT(ext_prefixlen),
  };
#undef AT
  EXPECT_EQ(order[0].at, 0u);
  for (size_t i = 1; i < sizeof order / sizeof order[0]; i++)
    EXPECT_LT(order[i - 1].at, order[i].at) << order[i - 1].name << " before " << order[i].name;
}
