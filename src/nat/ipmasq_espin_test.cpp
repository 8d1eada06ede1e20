// The ESP-in table: lookups by peer and SPI, references held across a
// delete, newest first, the failed add, and many receive paths against
// the IPsec layer's adds and deletes.
#include "nat/ipmasq_espin.h"

#include <atomic>
#include <thread>

#include "nat/ipmasq_testing.h"
#include "platform/slab.h"

namespace nattest {
namespace {

using EspIn = NatTest;

const be32 kPeer = ip(198, 18, 0, 1), kOther = ip(198, 18, 0, 2);
const be32 kLocal1 = ip(192, 168, 178, 21), kLocal2 = ip(192, 168, 178, 22);

be32 local_of(ipmasq_state* st, be32 peer, u32 spi) {
  ipmasq_espin* r = ipmasq_espin_find(st, peer, spi);
  if (!r) return be32{};
  const be32 l = r->local;
  ipmasq_espin_put(r);
  return l;
}

TEST_F(EspIn, PeerAndSpiTogetherNameTheLocalAddress) {
  ASSERT_EQ(dp_ipmasq_add_espin(dp, kPeer, 0x1000, kLocal1), 0);
  ASSERT_EQ(dp_ipmasq_add_espin(dp, kOther, 0x2000, kLocal2), 0);
  const struct {
    const char* what;
    be32 peer;
    u32 spi;
    be32 local;
  } rows[] = {
      {"recorded pair", kPeer, 0x1000, kLocal1},
      {"the other record", kOther, 0x2000, kLocal2},
      {"same SPI, another peer", kOther, 0x1000, be32{}},
      {"same peer, another SPI", kPeer, 0x2000, be32{}},
      {"SPI with its halves swapped", kPeer, 0x10000000, be32{}},
  };
  for (const auto& r : rows) EXPECT_EQ(local_of(st, r.peer, r.spi), r.local) << r.what;
  EXPECT_EQ(dp_ipmasq_del_espin(dp, kOther, 0x1000), -1);
  EXPECT_EQ(dp_ipmasq_del_espin(dp, kPeer, 0x1000), 0);
  EXPECT_EQ(dp_ipmasq_del_espin(dp, kPeer, 0x1000), -1);
  EXPECT_EQ(local_of(st, kOther, 0x2000), kLocal2);
  EXPECT_EQ(dp_ipmasq_del_espin(dp, kOther, 0x2000), 0);
  for (ipmasq_espin* head : st->espin) EXPECT_EQ(head, nullptr);
}

// The receive path may hold a record the IPsec layer deletes: it stays
// readable until the last reference goes (ASan sees any use after that).
TEST_F(EspIn, DeletedRecordStaysValidWhileHeld) {
  ASSERT_EQ(dp_ipmasq_add_espin(dp, kPeer, 7, kLocal1), 0);
  ipmasq_espin* held = ipmasq_espin_find(st, kPeer, 7);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(atomic_read(&held->use), 2);
  EXPECT_EQ(dp_ipmasq_del_espin(dp, kPeer, 7), 0);
  EXPECT_EQ(ipmasq_espin_find(st, kPeer, 7), nullptr);
  EXPECT_EQ(atomic_read(&held->use), 1);
  EXPECT_EQ(held->local, kLocal1);
  ipmasq_espin_put(held);
}

TEST_F(EspIn, TwoAddsOfOnePairFindTheNewer) {
  ASSERT_EQ(dp_ipmasq_add_espin(dp, kPeer, 9, kLocal1), 0);
  ASSERT_EQ(dp_ipmasq_add_espin(dp, kPeer, 9, kLocal2), 0);
  EXPECT_EQ(local_of(st, kPeer, 9), kLocal2);
  EXPECT_EQ(dp_ipmasq_del_espin(dp, kPeer, 9), 0);
  EXPECT_EQ(local_of(st, kPeer, 9), kLocal1);
  EXPECT_EQ(dp_ipmasq_del_espin(dp, kPeer, 9), 0);
  EXPECT_EQ(local_of(st, kPeer, 9), be32{});
}

TEST_F(EspIn, FailedAddAnswersMinusOneWithItsLine) {
  platform::alloc_fail_nth(1);
  EXPECT_EQ(dp_ipmasq_add_espin(dp, kPeer, 1, kLocal1), -1);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(count_lines("dp_ipmasq_add_espin: cache_alloc failed, no more memory ?"), 1u);
  EXPECT_EQ(local_of(st, kPeer, 1), be32{});
  EXPECT_EQ(dp_ipmasq_add_espin(nullptr, kPeer, 1, kLocal1), -1);
  EXPECT_EQ(dp_ipmasq_del_espin(nullptr, kPeer, 1), -1);
}

// Receive paths on other processors look up and let go while the IPsec
// layer adds and deletes the same record: every lookup sees a whole
// record, and nothing is left or freed twice.
class EspInSmpTsan : public NatTest {};

TEST_F(EspInSmpTsan, LookupsRaceAddsAndDeletes) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++)
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (ipmasq_espin* r = ipmasq_espin_find(st, kPeer, 42)) {
          if (r->local != kLocal1 || r->spi != 42) wrong++;
          ipmasq_espin_put(r);
        }
      }
    });
  for (int i = 0; i < 2000; i++) {
    ASSERT_EQ(dp_ipmasq_add_espin(dp, kPeer, 42, kLocal1), 0);
    ASSERT_EQ(dp_ipmasq_del_espin(dp, kPeer, 42), 0);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(local_of(st, kPeer, 42), be32{});
}

}  // namespace
}  // namespace nattest
