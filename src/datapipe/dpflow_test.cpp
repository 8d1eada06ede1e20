// Flows: sessions reported by the accelerator, their /proc text, the
// callbacks, a late report after the flow is gone, the packet's reference.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dpflow.h"
#include "ipv6/ip6_ct_table.h"
#include "nat/ipmasq_entry.h"
#include "platform/generic_ct.h"

using namespace dptest;

namespace {

// Printer given to datapipe_flow_show: `ctx` is the std::string that collects the text. One call
// adds at most 255 characters, while the returned n is vsnprintf's untruncated length.
int append(void* ctx, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  *static_cast<std::string*>(ctx) += buf;
  return n;
}

std::string show(const datapipe_flow* f) {
  std::string s;
  datapipe_flow_show(f, append, &s);
  return s;
}

// The callbacks' log, in call order. It outlives a single test, so SetUp clears it.
std::vector<std::string> g_calls;
void on_created(datapipe*, void* arg, datapipe_flow*) {
  g_calls.push_back(std::string("created:") + static_cast<const char*>(arg));
}
void on_latency(datapipe*, void*, datapipe_flow*) { g_calls.push_back("latency"); }
void on_ta_destroyed(datapipe_flow*) { g_calls.push_back("ta_destroyed"); }

// Gives a test a pipe, the head module of its IPv4 chain and one NAT entry, and checks at the end
// that the test leaked no connection-tracking handle.
class DpFlowTest : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    g_calls.clear();
    // Taken before the test creates a flow, so TearDown compares with this baseline and not with
    // zero.
    ct_base = platform::generic_ct_stats::live();
    dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dpstat"});
    m4 = dp->ipv4chain.head;
    entry = ipmasqentry_alloc();
    ASSERT_NE(entry, nullptr);
  }
  void TearDown() override {
    // The pipe goes first, then the test's own reference to the entry. The handles are counted
    // after both, so one still held by either shows up. The entry is null here when its allocation
    // failed in SetUp, since TearDown runs even then.
    EXPECT_EQ(dp_destroy(dp), 0);
    if (entry) ipmasq_put(entry);
    EXPECT_EQ(platform::generic_ct_stats::live(), ct_base) << "every handle reached 0 references";
    DpTest::TearDown();
  }
  datapipe* dp = nullptr;
  dpmod* m4 = nullptr;
  ipmasqentry* entry = nullptr;
  u64 ct_base = 0;
};

TEST_F(DpFlowTest, SessionsAndCountsShowNewestFirst) {
  static char tag[] = "owner";
  dp_set_flow_create_callback(dp, on_created, tag);
  datapipe_flow* f = dpmod_flow_create(m4, 3, entry);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ipversion, 4u);
  EXPECT_EQ(f->flag, 3);
  EXPECT_EQ(g_calls, std::vector<std::string>{"created:owner"});
  EXPECT_EQ(show(f), "");
  generic_ct_report_session_add(f->gct, 0, 12);
  generic_ct_report_session_add(f->gct, 0, 13);
  generic_ct_report_session_add(f->gct, 1, 14);
  // Session 13 was reported after 12 and so prints before it. The 3 in brackets counts both
  // directions, as does the pipe's counter below.
  EXPECT_EQ(show(f), ", PA(3): > 13,12 < 14");
  EXPECT_EQ(atomic_read(&dp->pa_sessions[0]), 3);
  f->countergroup = 7;
  atomic_set(&f->queued, 2);
  // The text shows a thousandth of the stored value, rounded down: 12345 gives 12 and 999 gives 0.
  f->wan_latency = 12345;
  f->lan_latency = 999;
  EXPECT_EQ(show(f), ", countergroup 7, PA(3): > 13,12 < 14 (2 pkts queued) (latency wan: 12 usec) (latency lan: 0 usec)");
  atomic_set(&f->queued, 0);
  // With this largest timestamp the flow's destruction must not call the latency callback, so the
  // log keeps just its "created" record. The next test leaves the field alone and does get the
  // call.
  f->latency_ts = 0x7FFFFFFFFFFFFFFFLL;
  dp_set_flow_latency_callback(dp, on_latency, nullptr);
  dpmod_flow_destroy(m4, f);
  EXPECT_EQ(atomic_read(&dp->pa_sessions[0]), 0);
  EXPECT_EQ(g_calls.size(), 1u) << "nothing left to report: no latency call";
}

TEST_F(DpFlowTest, RemovalsWarningsAndTheAnalyserCallback) {
  dp_set_trafficanalyze_flowdestroyed_callback(dp, on_ta_destroyed);
  datapipe_flow* f = dpmod_flow_create(m4, 0, entry);
  ASSERT_NE(f, nullptr);
  generic_ct_report_session_add(f->gct, 0, 5);
  // Removing a session that was not added must change neither the list nor the count, and must not
  // call the analyser callback. That call is expected once the last session, 5, goes.
  generic_ct_report_session_del(f->gct, 0, 6);  // not held
  EXPECT_EQ(show(f), ", PA(1): > 5");
  EXPECT_TRUE(g_calls.empty());
  expect_error_log("flow_sessionid_add(0,2,9): direction 2 is out of range");
  expect_error_log("flow_sessionid_delete(0,2,5): direction 2 is out of range");
  // Directions are 0 and 1. With 2, neither the add nor the delete may touch the count of
  // direction 0, which stays 1 through both.
  generic_ct_report_session_add(f->gct, 2, 9);
  EXPECT_EQ(atomic_read(&f->session_count[0]), 1);
  generic_ct_report_session_del(f->gct, 2, 5);
  EXPECT_EQ(atomic_read(&f->session_count[0]), 1);
  generic_ct_report_session_del(f->gct, 0, 5);
  EXPECT_EQ(g_calls, std::vector<std::string>{"ta_destroyed"});
  EXPECT_EQ(show(f), "");
  dp_set_flow_latency_callback(dp, on_latency, nullptr);
  dpmod_flow_destroy(m4, f);
  EXPECT_EQ(g_calls.back(), "latency");
}

TEST_F(DpFlowTest, LateReportAfterDestroyIsIgnored) {
  datapipe_flow* f = dpmod_flow_create(m4, 0, entry);
  ASSERT_NE(f, nullptr);
  generic_ct* ct = f->gct;
  // References from here on: the flow's own and this one make 2, the packet's makes 3 and its
  // clone's 4. Freeing the clone, destroying the flow and sending the packet take one each, which
  // leaves 1 for the last put.
  generic_ct_get(ct);  // the accelerator still holds the handle
  // A packet of the flow carries a reference too.
  sk_buff* skb = skb_of(ipv4(0x0A000002, 0x0A000001, 17, udp(1, 2, 4)));
  generic_ct_get(ct);
  // The packet takes over the reference gained just above, so the test does not put that one
  // itself.
  skb_set_generic_ct(skb, ct);
  EXPECT_EQ(dp_packet_flow(skb), f);
  sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
  EXPECT_EQ(atomic_read(&ct->refcnt), 4);
  kfree_skb(clone);
  EXPECT_EQ(atomic_read(&ct->refcnt), 3);
  dpmod_flow_destroy(m4, f);
  EXPECT_EQ(atomic_read(&ct->refcnt), 2);
  // The handle is still readable because two references remain, but it has no flow any more, so
  // the pipe's session counter must stay at 0.
  generic_ct_report_session_add(ct, 0, 77);  // late: ignored
  generic_ct_report_session_del(ct, 0, 77);
  EXPECT_EQ(atomic_read(&dp->pa_sessions[0]), 0);
  // The packet enters the pipe: its reference belongs to no flow any more.
  dp_snd_packet(dp, skb);
  ASSERT_EQ(snd_.packets.size(), 1u);
  EXPECT_EQ(atomic_read(&ct->refcnt), 1);
  generic_ct_put(ct);
}

TEST_F(DpFlowTest, LatencyDataAndPeerAddress) {
  entry->internal_addr = cpu_to_be32(0xC0A8B20Au);
  entry->remote_addr = cpu_to_be32(0x08080808u);
  entry->remote_port = 443;
  entry->flags = IPMASQENTRY_FLAG_LATENCY_HOST;
  datapipe_flow* f = dpmod_flow_create(m4, 0, entry);
  ASSERT_NE(f, nullptr);
  f->lan_latency = 10;
  f->wan_latency = 20;
  u32 lan, wan, flag;
  dp_flow_hostaddr host;
  dp_get_flow_latency_data(f, &lan, &wan, &host, &flag);
  EXPECT_EQ(lan, 10u);
  EXPECT_EQ(wan, 20u);
  EXPECT_EQ(host.family, 2u);
  // The latency host is the entry's LAN address; the peer address below comes from its remote
  // side.
  EXPECT_EQ(get_be32(host.addr), 0xC0A8B20Au);
  EXPECT_EQ(flag, 1u);
  u8 sa[128];
  // The fill pattern makes the check of byte 127 meaningful: it is zero only if the call cleared
  // the storage to its end.
  memset(sa, 0xAA, sizeof sa);
  ASSERT_EQ(dp_flow_get_peeraddr(f, sa), 0);
  u16 fam;
  memcpy(&fam, sa, 2);
  EXPECT_EQ(fam, 2);
  // Family in host order at 0, port in network order at 2, IPv4 address at 4. For IPv6 the address
  // starts at 8, behind the flow information, so its last byte is at 23.
  EXPECT_EQ(get_be16(sa + 2), 443);
  EXPECT_EQ(get_be32(sa + 4), 0x08080808u);
  EXPECT_EQ(sa[127], 0);
  f->latency_ts = 0x7FFFFFFFFFFFFFFFLL;
  dpmod_flow_destroy(m4, f);

  datapipe* dp6 = pipe(DP_PKTTYPE_RAWIP, 0, {"ip6_checkinput"});
  ct_extern e6{};
  e6.internal_addr[0] = 0xfd;
  e6.remote_addr[15] = 9;
  e6.remote_port = 53;
  datapipe_flow* f6 = dpmod_flow_create(dp6->ipv6chain.head, 0, &e6);
  ASSERT_NE(f6, nullptr);
  EXPECT_EQ(f6->ipversion, 6u);
  dp_get_flow_latency_data(f6, &lan, &wan, &host, &flag);
  EXPECT_EQ(host.family, 10u);
  EXPECT_EQ(host.addr[0], 0xfd);
  EXPECT_EQ(flag, 0u);
  ASSERT_EQ(dp_flow_get_peeraddr(f6, sa), 0);
  memcpy(&fam, sa, 2);
  EXPECT_EQ(fam, 10);
  EXPECT_EQ(get_be16(sa + 2), 53);
  EXPECT_EQ(sa[8 + 15], 9);
  f6->latency_ts = 0x7FFFFFFFFFFFFFFFLL;
  dpmod_flow_destroy(dp6->ipv6chain.head, f6);
  EXPECT_EQ(dp_destroy(dp6), 0);
}

TEST_F(DpFlowTest, CreationFailsCleanly) {
  // Fails the first allocation, then the second. Each time creation must return null, and
  // TearDown's handle count shows that the half-built flow kept no handle.
  for (u64 n = 1; n <= 2; n++) {
    platform::alloc_fail_nth(n);
    EXPECT_EQ(dpmod_flow_create(m4, 0, entry), nullptr);
    platform::alloc_fail_nth(0);
  }
  EXPECT_GE(count_lines("dpmod_flow_create: failed"), 1u);
}

}  // namespace
