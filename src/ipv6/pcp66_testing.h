// The IPv6 PCP proxy's test fixture: a connected pipe with the firewall,
// the LAN fd00::/56 delegated, answers and notices collected.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ipv6/ip6_ct_paths.h"
#include "ipv6/ip6_ct_paths_testing.h"
#include "ipv6/pcp66.h"
#include "nat/pcp44.h"
#include "nat/pcp_nl.h"

namespace pcp66test {

using namespace ip6cttest;

// Shared by the whole binary because the answer hook is a plain function with no argument;
// TearDown empties it between tests.
inline std::vector<pcp_item_cfg> g_answers;

// Takes ownership of r: the copy is kept with its description pointer cleared, since it would
// otherwise outlive the freed item.
inline void on_answer(pcp_item_cfg* r) {
  g_answers.push_back(*r);
  g_answers.back().description = nullptr;
  pcp_item_cfg_free(r);
}

// Linear search by name; an unknown name fails the test, yet returns 0, so the caller goes on to
// read counter 0.
inline u32 counter_nr(const char* name) {
  for (u32 i = 0; i < IP6CT_PCP_COUNTERS; i++)
    if (!strcmp(pcpcnt_name(i), name)) return i;
  ADD_FAILURE() << name;
  return 0;
}

class Pcp66 : public Ip6CtPathTest {
 protected:
  void SetUp() override {
    Ip6CtPathTest::SetUp();
    ASSERT_EQ(pcp_nl_init(), 0);
    pcp66_answer_hook = on_answer;
    mod->chain->connstatus = DP_CONN_CONNECTED;
    // The LAN fd00::/56 is the delegated prefix.
    memset(dp->ipv6.pd_prefix, 0, 16);
    dp->ipv6.pd_prefix[0] = 0xfd;
    dp->ipv6.pd_prefixlen = 56;
    dp_set_openport_v6_notifycb(dp, on_notice, this);
  }
  void TearDown() override {
    // Runs while the hook is still set, so answers given during the flush are collected and freed;
    // the two checks below then expect nothing left.
    dp_flush(dp);  // the records, then the connections
    EXPECT_EQ(ctx->pcp66_count, 0u);
    EXPECT_EQ(interns(), 0);
    g_answers.clear();
    pcp66_answer_hook = nullptr;
    if (root) cprocfs_delete_dir(root);
    root = nullptr;
    dp_destroy(dp);
    dp = nullptr;
    after_pipe();
    pcp_nl_cleanup();
    dptest::DpTest::TearDown();
  }
  // Runs once the pipe is destroyed but before pcp_nl_cleanup; the upstream tests shut down the
  // client library here.
  virtual void after_pipe() {}
  static void on_notice(const void* n, void* arg) {
    static_cast<Pcp66*>(arg)->notices.push_back(*static_cast<const openport6_notice*>(n));
  }

  // The nonce byte is repeated 12 times, so equal `nonce` arguments make a later request a
  // renewal, or a delete with lifetime 0. QueryAndViews expects portid 77 and uniqid 5 in its
  // text.
  pcp_item_cfg map(u8 protocol, u16 iport, u32 lifetime, u8 nonce = 1, u32 host = 1) {
    pcp_item_cfg r{};
    r.opcode = PCP_OPCODE_MAP;
    r.protocol = protocol;
    r.internal_port = iport;
    r.lifetime = lifetime;
    r.portid = 77;
    r.uniqid = 5;
    r.item_type = 1;
    memset(r.nonce, nonce, 12);
    memcpy(r.client_addr, lan(host).b, 16);
    return r;
  }
  // A PEER of LAN host `host` from iport to wan(rhost):rport.
  pcp_item_cfg peer(u8 protocol, u16 iport, u32 rhost, u16 rport, u32 lifetime, u8 nonce = 1, u32 host = 1) {
    pcp_item_cfg r = map(protocol, iport, lifetime, nonce, host);
    r.opcode = PCP_OPCODE_PEER;
    memcpy(r.remote_addr, wan(rhost).b, 16);
    r.remote_port = rport;
    return r;
  }
  // On 1 the answer is in *r, which stays the caller's; 0 means the request was consumed.
  int ask(pcp_item_cfg* r) { return dp_pcp66_request(dp, r); }
  u32 cnt(const char* name) { return pcp66_counter(ctx, true, counter_nr(name)); }
  u32 peercnt(const char* name) { return pcp66_counter(ctx, false, counter_nr(name)); }
  // The lock covers only the lookup, so use the pointer only while nothing can end the record.
  pcp66* record(u32 kind, u8 proto, const Addr& a, u16 port, u8 plen = 0) {
    SpinLockBh g(&ctx->pcp_lock);
    return pcp66_find_map_nolock(ctx, kind, proto, a.b, port, plen);
  }
  ct_intern* endpoint(u8 proto, const Addr& a, u16 port) {
    SpinLockBh g(&mod->lock);
    return ct_intern_get(dp, proto, a.b, port, 0);
  }
  static void filter(pcp_item_cfg* r, const Addr& a, u8 plen, u16 port) {
    pcp_item_cfg_filter& f = r->filters[r->nfilters++];
    memcpy(f.remote_addr, a.b, 16);
    f.prefixlen = plen;
    f.remote_port = port;
  }

  std::vector<openport6_notice> notices;
};

}  // namespace pcp66test
