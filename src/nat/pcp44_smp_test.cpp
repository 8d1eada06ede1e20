// The PCP44 server under concurrency: processors that grant, renew, delete
// and kick MAP and PEER objects and look up prefix forwards while the timer
// wheel expires objects and the server is flushed. Run under
// ThreadSanitizer too.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "nat/ipmasq.h"
#include "nat/ipmasq_testing.h"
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

}  // namespace
}  // namespace nattest
