// The PCP44 server under concurrency: processors that grant, renew, delete
// and kick MAP and PEER objects and look up prefix forwards while the timer
// wheel expires objects and the server is flushed. Run under
// ThreadSanitizer too.
#include <atomic>
#include <mutex>
#include <cstring>
#include <thread>
#include <vector>

#include "nat/ipmasq.h"
#include "nat/ipmasq_testing.h"
#include "nat/libpcp.h"
#include "nat/libpcp_testing.h"
#include "nat/pcp44.h"
#include "nat/pcp_nl.h"

namespace nattest {
namespace {

class Pcp44SmpTsan : public NatTest {};

TEST_F(Pcp44SmpTsan, RequestsExpiriesKicksAndFlushes) {
  constexpr int kWorkers = 4, kRounds = 2000;
  mod->chain->connstatus = DP_CONN_CONNECTED;
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_begin(dp), 0);
  ASSERT_EQ(dp_ipmasq_nomasq_network_add(dp, ip(10, 0, 0, 0), ip(255, 0, 0, 0)), 0);
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_commit(dp), 0);
  std::atomic<int> running{kWorkers};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; w++)
    threads.emplace_back([&, w] {
      u32 seed = 91u + u32(w);
      auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
      for (int i = 0; i < kRounds; i++) {
        pcp_item_cfg r{};
        const u32 pick = next() % 8;
        r.opcode = pick == 7 ? PCP_OPCODE_PEER : PCP_OPCODE_MAP;
        r.protocol = next() % 2 ? 6 : 17;
        r.internal_port = u16(4000 + next() % 6);
        r.ext_port = next() % 2 ? u16(4000 + next() % 6) : 0;
        r.lifetime = next() % 5 == 0 ? 0 : 1 + next() % 3;
        r.item_type = u8(next() % 4);
        memset(r.nonce, int(next() % 2), 12);
        r.client_addr[10] = r.client_addr[11] = 0xff;
        put_be32(r.client_addr + 12, 0xC0A8B214u + next() % 3);
        r.ext_addr[10] = r.ext_addr[11] = 0xff;
        r.remote_addr[10] = r.remote_addr[11] = 0xff;
        if (r.opcode == PCP_OPCODE_PEER) {
          put_be32(r.remote_addr + 12, 0xCB007107u);
          r.remote_port = 53;
        }
        if (pick == 6) {
          // A prefix object inside the no-masquerade network.
          r.protocol = 0;
          r.internal_port = r.ext_port = 0;
          r.prefixlen = 96 + 24;
          put_be32(r.client_addr + 12, 0x0A010200u + next() % 2);
        }
        EXPECT_EQ(dp_pcp44_request(dp, &r), 1);
        if (pcp44* o = pcp44_find_forward(st, 17, cpu_to_be32(0x0A010209u), kRemote, 53)) pcp44_put(o);
        pcp44_forward_for_internal_exists(dp, 6, kHost, u16(4000 + next() % 6));
        if (next() % 400 == 0) pcp44_flush(st);
        if (next() % 300 == 0) dp_openport_v4_query(dp);
      }
      running--;
    });
  while (running.load() > 0) platform::advance(4);
  for (auto& t : threads) t.join();
  pcp44_flush(st);
  platform::advance(4000);
}

// With an upstream server: requests (kept and answered later), the
// upstream's answers and network errors, expiries, kick lists and flushes
// on four processors, the queue's calls and the library's callbacks in
// between; the pipe's detach at the end.
std::mutex g_sent_lock;
std::vector<dptest::Bytes>* g_sent;
std::atomic<u32> g_answers;

int record(pcpcctx*, const u8* buf, u32 len) {
  std::lock_guard<std::mutex> g(g_sent_lock);
  if (g_sent->size() < 64) g_sent->emplace_back(buf, buf + len);
  return 0;
}
void on_answer(pcp_item_cfg* r) {
  g_answers++;
  pcp_item_cfg_free(r);
}

class Pcp44ProxySmpTsan : public NatTest {
 protected:
  void SetUp() override {
    NatTest::SetUp();
    ASSERT_EQ(pcp_nl_init(), 0);
    ASSERT_EQ(libpcp_internal_init(), 0);
    pcp44_answer_hook = on_answer;
    g_sent = &sent;
  }
  void after_pipe() override {
    pcp44_answer_hook = nullptr;
    libpcp_internal_exit();
    pcp_nl_cleanup();
    g_sent = nullptr;
  }
  std::vector<dptest::Bytes> sent;
};

TEST_F(Pcp44ProxySmpTsan, RequestsAnswersExpiriesKicksFlushesAndDetach) {
  constexpr int kWorkers = 3, kRounds = 1500;
  mod->chain->connstatus = DP_CONN_CONNECTED;
  dp->snd4.ipaddr = kMasq;
  ASSERT_EQ(dp_pcp44_set_pcpserver(dp, ip(192, 0, 2, 1)), 0);
  pcpcctx* ctx = st->pcpc;
  ctx->send = record;
  std::atomic<int> running{kWorkers};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; w++)
    threads.emplace_back([&, w] {
      u32 seed = 7u + u32(w);
      auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
      for (int i = 0; i < kRounds; i++) {
        pcp_item_cfg* r = pcp_item_cfg_alloc(1);
        ASSERT_NE(r, nullptr);
        r->opcode = next() % 6 == 0 ? PCP_OPCODE_PEER : PCP_OPCODE_MAP;
        r->protocol = 17;
        r->internal_port = u16(4000 + next() % 6);
        r->ext_port = next() % 2 ? u16(4000 + next() % 6) : 0;
        r->lifetime = next() % 5 == 0 ? 0 : 1 + next() % 20;
        r->item_type = u8(next() % 4);
        r->flags = next() % 4 == 0 ? PCP_REQ_F_IGNORE_PROXY_ERRORS : 0;
        memset(r->nonce, int(next() % 2), 12);
        r->client_addr[10] = r->client_addr[11] = 0xff;
        put_be32(r->client_addr + 12, 0xC0A8B214u + next() % 3);
        r->ext_addr[10] = r->ext_addr[11] = 0xff;
        r->remote_addr[10] = r->remote_addr[11] = 0xff;
        if (r->opcode == PCP_OPCODE_PEER) {
          put_be32(r->remote_addr + 12, 0xCB007107u);
          r->remote_port = 53;
        }
        if (dp_pcp44_request(dp, r)) pcp_item_cfg_free(r);
        if (next() % 500 == 0) pcp44_flush(st);
        if (next() % 200 == 0) dp_openport_v4_query(dp);
      }
      running--;
    });
  // The upstream: answers what was sent, now and then not at all.
  threads.emplace_back([&] {
    u32 seed = 3;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    while (running.load() > 0) {
      dptest::Bytes q;
      {
        std::lock_guard<std::mutex> g(g_sent_lock);
        if (!sent.empty()) {
          q = sent.front();
          sent.erase(sent.begin());
        }
      }
      if (q.size() < 60) {
        std::this_thread::yield();
        continue;
      }
      const u32 pick = next() % 10;
      if (pick == 0) {
        pcpc_rcv_error_v4(mod, ip(192, 0, 2, 1));
      } else {
        dptest::Bytes a = pcptest::answer(q, pick == 1 ? 2 : 0, get_be32(&q[4]), 1000);
        pcpc_handle_reply_gen(ctx, a.data(), u32(a.size()));
      }
    }
  });
  while (running.load() > 0) platform::advance(4);
  for (auto& t : threads) t.join();
  pcp44_flush(st);
  platform::advance(4000);
  EXPECT_GT(g_answers.load(), 0u);
}

}  // namespace
}  // namespace nattest

namespace nattest {
namespace {

// Inbound datagrams to a MAP's external port on three processors while a
// fourth grants and deletes that MAP: a datagram that found the mapping
// opens its entry under it or is turned away, never touching a mapping or
// an object the delete freed (the sanitizers see that). The table is kept
// small, so that new entries push out unreplied ones meanwhile. A push-out
// needs a datagram's entry and a delete at the same moment: on a loaded
// machine the threads run side by side less often, so the senders go on
// past their rounds until one has happened, for as long as the MAP churns.
class Pcp44RcvSmpTsan : public NatTest {};

std::atomic<int> g_seen_rcv, g_seen_other;
void seen_rcv(void*, sk_buff* skb) {
  g_seen_rcv++;
  kfree_skb(skb);
}
void seen_other(void*, sk_buff* skb) {
  g_seen_other++;
  kfree_skb(skb);
}
void seen_drop(void*, sk_buff* skb, u32) {
  g_seen_other++;
  kfree_skb(skb);
}
void seen_filtered(void*, sk_buff*) {}

TEST_F(Pcp44RcvSmpTsan, InboundDatagramsWhileTheMapComesAndGoes) {
  constexpr int kSenders = 3, kRounds = 3000, kMaps = 1500;
  constexpr u16 kPort = 40000;
  mod->chain->connstatus = DP_CONN_CONNECTED;
  dp->snd4.ipaddr = kMasq;
  st->max_entries = 6;
  g_seen_rcv = g_seen_other = 0;
  dp->rcv.packet = seen_rcv;
  dp->rcv.packet_drop = seen_drop;
  dp->rcv.packet_filtered = seen_filtered;
  dp->snd.packet = seen_other;
  dp->snd.packet_drop = seen_drop;
  dp->snd.packet_filtered = seen_filtered;
  std::vector<dptest::Bytes> pkts;
  for (u32 r = 0; r < 8; r++)
    pkts.push_back(dptest::ipv4(0xCB007100u + r, be32_to_cpu(kMasq), 17,
                                dptest::udp(u16(3000 + r), kPort, 16)));
  std::atomic<bool> mapping{true};
  std::atomic<int> running{kSenders};
  std::atomic<int> sent{0};
  auto pushed_out = [&] {
    SpinLockBh g(&mod->lock);
    return st->entries_pushed_out > 0;
  };
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; s++)
    threads.emplace_back([&, s] {
      for (int i = 0; i < kRounds || (mapping.load() && (i % 64 || !pushed_out())); i++) {
        dp_rcv_packet(dp, dptest::skb_of(pkts[size_t(i + s) % pkts.size()]));
        sent++;
      }
      running--;
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 10 * kMaps && running.load() > 0; i++) {
      pcp_item_cfg r{};
      r.opcode = PCP_OPCODE_MAP;
      r.protocol = 17;
      r.internal_port = 5000;
      r.ext_port = kPort;
      r.lifetime = 60;
      memset(r.nonce, 1, 12);
      r.client_addr[10] = r.client_addr[11] = 0xff;
      put_be32(r.client_addr + 12, be32_to_cpu(kHost));
      r.ext_addr[10] = r.ext_addr[11] = 0xff;
      r.remote_addr[10] = r.remote_addr[11] = 0xff;
      EXPECT_EQ(dp_pcp44_request(dp, &r), 1);
      r.lifetime = 0;
      EXPECT_EQ(dp_pcp44_request(dp, &r), 1);
    }
    mapping = false;
  });
  while (running.load() > 0 || mapping.load()) platform::advance(4);
  for (auto& t : threads) t.join();
  EXPECT_GE(sent.load(), kSenders * kRounds);
  EXPECT_EQ(g_seen_rcv + g_seen_other, sent.load());
  EXPECT_GT(st->entries_pushed_out, 0u);
  pcp44_flush(st);
  // Entries a datagram opened just before the delete closed its mapping
  // live out their own timeout, invisible to lookups.
  platform::advance(1000u * (st->timeouts.slot[IPMASQ_TO_UDP] + 2));
  EXPECT_EQ(ct.created.load(), ct.deleted.load());
  EXPECT_EQ(atomic_read(&st->entries), 0);
}

}  // namespace
}  // namespace nattest
