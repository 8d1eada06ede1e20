// The IPv6 PCP proxy with the provider's PCP server: MAP and PEER answered
// at the upstream grant, renewals, the server set twice or changed, the
// upstream's errors and deletions by table, an error completion ending
// its record once, the pipe's ready and disconnected events.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ipv6/pcp66_testing.h"
#include "nat/libpcp.h"
#include "nat/libpcp_testing.h"
#include "nat/pcp_nl.h"
#include "platform/testing/genl_msg.h"
#include "platform/testing/pcap_file.h"

namespace {

using namespace ip6cttest;
using namespace pcp66test;

const Addr kServer = wan(0x5351);
const Addr kUpstreamExt = wan(0xe0e0);

class Pcp66Up;
Pcp66Up* g_self;

class Pcp66Up : public Pcp66 {
 protected:
  void SetUp() override {
    Pcp66::SetUp();
    ASSERT_EQ(libpcp_internal_init(), 0);
    g_self = this;
    use_server(kServer);
  }
  void TearDown() override {
    static const u8 none[16] = {};
    dp_pcp66_set_pcpserver(dp, none);
    platform::run_pending();
    Pcp66::TearDown();
  }
  void after_pipe() override {
    libpcp_internal_exit();
    g_self = nullptr;
  }

  void use_server(const Addr& server) {
    ASSERT_EQ(dp_pcp66_set_pcpserver(dp, server.b), 0);
    ASSERT_NE(ctx->pcpc, nullptr);
    ctx->pcpc->send = capture;
    // The server's epoch known: its answers from here on keep a valid one.
    epoch_at = ctimer_elapsedsecs();
    Bytes a(24, 0);
    a[0] = 2;
    a[1] = 0x80;
    put_be32(&a[8], 1000);
    pcpc_handle_reply_gen(ctx->pcpc, a.data(), u32(a.size()));
    platform::advance(5100);
    sent.clear();
  }
  static int capture(pcpcctx* c, const u8* buf, u32 len) {
    g_self->sent.emplace_back(buf, buf + len);
    return dp_pcp66_send_request(c, buf, len);
  }
  // As the netlink layer hands it: a record of its cache, the handler's
  // once consumed; an answer in place comes back in `*r`.
  int request(pcp_item_cfg* r) {
    pcp_item_cfg* rec = pcp_item_cfg_alloc(r->portid);
    EXPECT_NE(rec, nullptr);
    net* ns = rec->ns;
    *rec = *r;
    rec->ns = ns;
    const int rc = ask(rec);
    if (rc) {
      *r = *rec;
      rec->description = nullptr;
      pcp_item_cfg_free(rec);
    }
    platform::run_pending();
    return rc;
  }
  u32 epoch() const { return 1000 + u32(ctimer_elapsedsecs() - epoch_at); }
  // The upstream's answer to the last request.
  void upstream(u8 result, u32 lifetime, const Addr& ext = kUpstreamExt, u16 port = 40000) {
    ASSERT_FALSE(sent.empty());
    Bytes a = pcptest::answer(sent.back(), result, lifetime, epoch());
    put_be16(&a[42], port);
    memcpy(&a[44], ext.b, 16);
    pcpc_handle_reply_gen(ctx->pcpc, a.data(), u32(a.size()));
    platform::run_pending();
  }
  // A record's item, under the context lock, as the library calls it.
  template <typename F>
  void with_item(pcp66* m, F f) {
    ASSERT_NE(m, nullptr);
    SpinLockBh g(pcpc_lock_of(ctx->pcpc));
    ASSERT_NE(m->item, nullptr);
    f(m->item);
  }

  std::vector<Bytes> sent;
  u32 epoch_at = 0;
};

// A MAP leaves upstream and is answered with the upstream's grant,
// reported then as new; a renewal goes upstream and its grant is reported
// as changed.
TEST_F(Pcp66Up, MapAnsweredAtTheUpstreamGrant) {
  pcp_item_cfg r = map(6, 8080, 3600);
  ASSERT_EQ(request(&r), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][1], PCP_OP_MAP);
  EXPECT_LE(get_be32(&sent[0][4]), 120u);
  EXPECT_EQ(memcmp(&sent[0][24], r.nonce, 12), 0) << "the client's nonce";
  EXPECT_TRUE(g_answers.empty());
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(cnt("new_upstream"), 1u);

  upstream(0, 100);
  ASSERT_EQ(g_answers.size(), 1u);
  EXPECT_EQ(g_answers[0].result, 0);
  EXPECT_EQ(g_answers[0].lifetime, 100u);
  EXPECT_EQ(memcmp(g_answers[0].ext_addr, kUpstreamExt.b, 16), 0);
  EXPECT_EQ(g_answers[0].ext_port, 40000);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, 0u);
  EXPECT_EQ(memcmp(notices[0].eaddr, kUpstreamExt.b, 16), 0);
  EXPECT_EQ(cnt("proxy_ok"), 1u);

  platform::advance(20000);
  pcp_item_cfg again = map(6, 8080, 3600);
  ASSERT_EQ(request(&again), 0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(cnt("renew_upstream_renew"), 1u);
  upstream(0, 100, kUpstreamExt, 40002);
  ASSERT_EQ(g_answers.size(), 2u);
  EXPECT_EQ(g_answers[1].ext_port, 40002);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].kind, 1u);
}

// The same server again keeps everything; another ends each record with
// 7 and lifetime 0, once.
TEST_F(Pcp66Up, ServerSetTwiceOrChanged) {
  pcp_item_cfg m = map(6, 80, 60);
  ASSERT_EQ(request(&m), 0);
  upstream(0, 60);
  pcp_item_cfg p = peer(17, 5060, 7, 5062, 60, 2);
  ASSERT_EQ(request(&p), 0);
  upstream(0, 60);
  ASSERT_EQ(g_answers.size(), 2u);
  g_answers.clear();
  ASSERT_EQ(dp_pcp66_set_pcpserver(dp, kServer.b), 0);
  platform::run_pending();
  EXPECT_TRUE(g_answers.empty());
  EXPECT_EQ(ctx->pcp66_count, 2u);

  use_server(wan(0x5352));
  platform::run_pending();
  ASSERT_EQ(g_answers.size(), 2u);
  for (const pcp_item_cfg& a : g_answers) {
    EXPECT_EQ(a.result, 7);
    EXPECT_EQ(a.lifetime, 0u);
  }
  EXPECT_EQ(ctx->pcp66_count, 0u);
  EXPECT_EQ(find(17, 1, 5060, 7, 5062) ? find(17, 1, 5060, 7, 5062)->pcp_peer : nullptr, nullptr);
}

// The upstream's refusals and deletions, as the client sees them.
TEST_F(Pcp66Up, UpstreamErrorsAndDeletionsByTable) {
  enum Drive { kRefuse, kUnreachable, kResources, kUnknownReason };
  const struct {
    const char* what;
    bool peer;
    u8 flags;
    bool granted_first;
    Drive drive;
    u8 result;
    u32 lifetime;
    bool ignored;
    const char* counter;
  } rows[] = {
      {"MAP refused", false, 0, false, kRefuse, 2, 0, false, "proxy_delete_long_error"},
      {"MAP refused, ignored", false, PCP_REQ_F_IGNORE_PROXY_ERRORS, false, kRefuse, 0, 60, true,
       "proxy_error_ignore"},
      {"PEER unsupported", true, 0, false, kRefuse, 4, 0, false, "proxy_delete_long_error"},
      {"PEER unsupported, ignored", true, PCP_REQ_F_IGNORE_PROXY_ERRORS, false, kRefuse, 0, 60, true,
       "proxy_error_ignore"},
      {"no answer: deleted by timeout", false, 0, false, kUnreachable, 7, 0, false, "proxy_delete_timeout"},
      {"unreachable once granted", false, 0, true, kUnreachable, 7, 0, false, "proxy_short_error"},
      {"no resources", false, 0, true, kResources, 8, 0, false, "proxy_delete_no_resources"},
      {"a reason the table lacks", true, 0, true, kUnknownReason, 8, 0, false, "proxy_delete_no_resources"},
  };
  u16 port = 7000;
  for (const auto& c : rows) {
    SCOPED_TRACE(c.what);
    g_answers.clear();
    port++;
    pcp_item_cfg r = c.peer ? peer(6, port, 3, 443, 60, u8(port)) : map(17, port, 60, u8(port));
    r.flags |= c.flags;
    ASSERT_EQ(request(&r), 0);
    if (c.granted_first) {
      upstream(0, 60);
      ASSERT_EQ(g_answers.size(), 1u);
      g_answers.clear();
    }
    const u32 counted = cnt(c.counter) + peercnt(c.counter);
    pcp66* m = nullptr;
    {
      SpinLockBh g(&ctx->pcp_lock);
      pcp66_each_nolock(ctx, [&](pcp66* x) {
        if (x->iport == port) m = x;
      });
    }
    switch (c.drive) {
      case kRefuse: upstream(c.peer ? 4 : 2, 0); break;
      case kUnreachable: pcpc_rcv_error_v6(mod, kServer.b); break;
      case kResources:
        with_item(m, [](pcpitem* it) { pcpc_item_complete(it, PCPRES_RESOURCE_PROBLEM, 8); });
        with_item(m, [](pcpitem* it) { pcpc_item_delete(it); });
        upstream(0, 0);
        break;
      case kUnknownReason: with_item(m, [](pcpitem* it) { pcp66_item_deleted(it, 77); }); break;
    }
    platform::run_pending();
    ASSERT_GE(g_answers.size(), 1u);
    const pcp_item_cfg& a = g_answers[0];
    if (c.drive != kResources) {
      EXPECT_EQ(a.result, c.result);
      EXPECT_EQ(a.lifetime, c.lifetime);
      EXPECT_EQ(bool(a.flags & PCP_REQ_F_PROXY_ERROR_IGNORED), c.ignored);
      EXPECT_EQ(cnt(c.counter) + peercnt(c.counter), counted + 1) << show("pcpmapcnt");
    }
    if (c.ignored && c.peer) {
      EXPECT_EQ(endpoint(6, lan(1), port)->state, 'P') << "the local connection stands";
    }
    pcp66_flush(mod);
    platform::run_pending();
  }
}

// An error completion ends the record at once (answer, lifetime 0,
// unlinked); the item, still with the library, may complete again and is
// deleted later: its record outlives it by the reference the item holds,
// and its client hears nothing more.
TEST_F(Pcp66Up, ErrorCompletionEndsTheRecordOnce) {
  pcp_item_cfg r = map(6, 9000, 60);
  ASSERT_EQ(request(&r), 0);
  upstream(0, 60);
  ASSERT_EQ(g_answers.size(), 1u);
  pcp66* m = record(PCP66_KIND_ENDPOINT, 6, lan(1), 9000);
  with_item(m, [](pcpitem* it) {
    it->last_result_code = 0;
    pcp66_item_complete(it, PCPRES_TIMEOUT, 0);
    pcp66_item_complete(it, PCPRES_TIMEOUT, 0);
  });
  platform::run_pending();
  ASSERT_EQ(g_answers.size(), 2u);
  EXPECT_EQ(g_answers[1].result, 7);
  EXPECT_EQ(g_answers[1].lifetime, 0u);
  EXPECT_EQ(cnt("proxy_short_error"), 1u) << "the second completion is only the item's";
  EXPECT_EQ(record(PCP66_KIND_ENDPOINT, 6, lan(1), 9000), nullptr) << "unlinked";
  EXPECT_EQ(ctx->pcp66_count, 1u) << "kept by its item";
  // The delete queued behind it leaves upstream; its answer ends the item.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(get_be32(&sent.back()[4]), 0u);
  upstream(0, 0);
  EXPECT_EQ(g_answers.size(), 2u);
  EXPECT_EQ(ctx->pcp66_count, 0u);
}

// The pipe up again: granted items renew at once and an ANNOUNCE goes to
// the clients; the pipe down: the server goes, every record ends with 7.
TEST_F(Pcp66Up, ReadyRenewsAndDisconnectEnds) {
  pcp_item_cfg r = map(6, 8080, 60);
  ASSERT_EQ(request(&r), 0);
  upstream(0, 60);
  genl_sock* listener = platform::genl_sock_create(nullptr, true);
  ASSERT_EQ(platform::genl_sock_add_membership(listener, pcp_nl_announce_group()), 0);
  platform::advance(5000);
  const size_t before = sent.size();
  dp_call_notifier(dp, DP_IPV6_READY_TO_SEND);
  platform::run_pending();
  const auto got = platform::testing::nl_drain(listener);
  platform::genl_sock_release(listener);
  ASSERT_EQ(sent.size(), before + 1) << "one renewal";
  EXPECT_EQ(sent.back()[1], PCP_OP_MAP);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cmd, PCP_NL_C_ANNOUNCE);
  upstream(0, 60);
  EXPECT_EQ(cnt("proxy_ok"), 2u);

  g_answers.clear();
  dp_call_notifier(dp, DP_IPV6_DISCONNECTED);
  platform::run_pending();
  EXPECT_EQ(ctx->pcpc, nullptr);
  ASSERT_EQ(g_answers.size(), 1u);
  EXPECT_EQ(g_answers[0].result, 7);
  EXPECT_EQ(ctx->pcp66_count, 0u);
}

// A PEER granted upstream keeps its local connection and answers with the
// upstream's external endpoint.
TEST_F(Pcp66Up, PeerGrantedUpstream) {
  pcp_item_cfg p = peer(6, 6000, 7, 7000, 90);
  ASSERT_EQ(request(&p), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][1], PCP_OP_PEER);
  EXPECT_EQ(get_be16(&sent[0][60]), 7000);
  EXPECT_EQ(peercnt("new_upstream"), 1u);
  upstream(0, 90);
  ASSERT_EQ(g_answers.size(), 1u);
  EXPECT_EQ(g_answers[0].result, 0);
  EXPECT_EQ(g_answers[0].lifetime, 90u);
  EXPECT_EQ(memcmp(g_answers[0].ext_addr, kUpstreamExt.b, 16), 0);
  ct_extern* e = find(6, 1, 6000, 7, 7000);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, 'P');
  EXPECT_TRUE(notices.empty());
}

// The proxied MAP on the wire as tshark reads it: from the pipe's address
// to the server's port 5351, the client's nonce, the lifetime capped at
// 120, the LAN host as THIRD_PARTY, PREFER_FAILURE and the filter.
TEST_F(Pcp66Up, UpstreamRequestOnTheWire) {
  pcp_item_cfg r = map(6, 8443, 3600, 0x22);
  r.flags |= PCP_REQ_F_PREFER_FAILURE;
  filter(&r, wan(0x77), 128, 443);
  snd_.packets.clear();
  ASSERT_EQ(request(&r), 0);
  ASSERT_EQ(snd_.packets.size(), 1u);
  platform::testing::PcapFile pcap(platform::testing::kPcapRawIp);
  for (const Bytes& f : snd_.packets) pcap.add(f);
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  const std::string path = platform::testing::temp_file("pcp66_upstream") + ".pcap";
  ASSERT_TRUE(pcap.write(path));
  const auto lines = platform::testing::run_lines(
      tshark + " -r " + path +
      " -o udp.check_checksum:TRUE -T fields -E separator=\"|\" -E occurrence=a -e ipv6.src -e ipv6.dst"
      " -e udp.dstport -e portcontrol.opcode -e portcontrol.lifetime_req -e portcontrol.client_ip"
      " -e portcontrol.map.nonce -e portcontrol.map.protocol -e portcontrol.map.internal_port"
      " -e portcontrol.option.code -e portcontrol.option.third_party.internal_ip"
      " -e portcontrol.option.filter.prefix_length -e portcontrol.option.filter.remote_peer_port"
      " -e portcontrol.option.filter.remote_peer_ip -e _ws.malformed -e udp.checksum.status");
  std::remove(path.c_str());
  ASSERT_EQ(lines.size(), 1u);
  const std::string gua = ip6addr2str(kGua.b), server = ip6addr2str(kServer.b), host = ip6addr2str(lan(1).b);
  const std::string peer = ip6addr2str(wan(0x77).b);
  EXPECT_EQ(lines[0], gua + "|" + server + "|5351|1|120|" + gua + "|222222222222222222222222|6|8443|1,2,3|" + host +
                          "|128|443|" + peer + "||1");
}

}  // namespace
