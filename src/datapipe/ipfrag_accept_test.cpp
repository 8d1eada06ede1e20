// A record that stays busy must not hold a fragment in an endless lookup:
// after a bounded number of tries the fragment is dropped as a resource
// failure and the record is left to its holder, which completes it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "datapipe/datapipe_testing.h"
#include "datapipe/ipfrag.h"
#include "platform/spinlock.h"

using namespace dptest;

namespace {

constexpr u32 kSrc = 0xC6336401;  // 198.51.100.1
constexpr u32 kDst = 0xC0000202;  // 192.0.2.2

// Payload bytes [off, off + len) of a datagram as one IPv4 fragment.
Bytes frag4(const Bytes& dgram, unsigned off, unsigned len, bool mf) {
  Bytes f(dgram.begin(), dgram.begin() + 20);
  f.insert(f.end(), dgram.begin() + 20 + off, dgram.begin() + 20 + off + len);
  put_be16(&f[2], u16(20 + len));
  put_be16(&f[6], u16((mf ? 0x2000 : 0) | (off / 8)));
  put_be16(&f[10], 0);
  put_be16(&f[10], csum16(f.data(), 20));
  return f;
}

const u8 kSrc6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kDst6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

Bytes frag6(const Bytes& dgram, unsigned off, unsigned len, bool mf) {
  Bytes f(dgram.begin(), dgram.begin() + 40);
  f[6] = 44;
  put_be16(&f[4], u16(8 + len));
  Bytes fh(8);
  fh[0] = dgram[6];
  put_be16(&fh[2], u16(off | (mf ? 1 : 0)));
  put_be32(&fh[4], 0x0A0B0C0D);
  f.insert(f.end(), fh.begin(), fh.end());
  f.insert(f.end(), dgram.begin() + 40 + off, dgram.begin() + 40 + off + len);
  return f;
}

class IpfragBusyRecordTest : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    dp = pipe(DP_PKTTYPE_RAWIP, 0, {"ipfraginput", "ip6_fraginput", "ipfragoutput", "ip6_fragoutput"});
    ASSERT_NE(dp, nullptr);
    dp->rcv4.usemtu = 65535;
  }
  void TearDown() override {
    if (dp) dp_destroy(dp);
    DpTest::TearDown();
  }
  void rcv6(const Bytes& b) {
    sk_buff* s = skb_of(b);
    dpmod* in = dp_module_get(dp, "ip6_fraginput");
    memset(s->cb, 0, sizeof s->cb);
    DP_PACKET_CB(s)->l4proto = b[6];
    skb_set_network_header(s, 0);
    in->rcv_packet(in, s);
  }
  // The one record being collected.
  ipfragid* only_record() {
    ipfragid* r = dp->frag.list_head;
    EXPECT_NE(r, nullptr);
    if (r) {
      EXPECT_EQ(r->list_next, nullptr);
    }
    return r;
  }

  datapipe* dp = nullptr;
};

TEST_F(IpfragBusyRecordTest, LookupOfABusyRecordGivesUpAndDrops) {
  struct Case {
    const char* name;
    bool v6;
  };
  for (const Case& c : {Case{"ipv4", false}, Case{"ipv6", true}}) {
    SCOPED_TRACE(c.name);
    rcv_.drops.clear();
    rcv_.packets.clear();
    snd_.drops.clear();
    const u32 retries_before = dp->frag.search_retries;
    Bytes d = c.v6 ? ipv6(kSrc6, kDst6, 17, udp(4000, 53, 2000)) : ipv4(kSrc, kDst, 17, udp(4000, 53, 2000), 0, 0x1234);
    auto piece = [&](unsigned off, unsigned len, bool mf) {
      return c.v6 ? frag6(d, off, len, mf) : frag4(d, off, len, mf);
    };
    auto send = [&](const Bytes& f) {
      if (c.v6)
        rcv6(f);
      else
        dp_rcv_packet(dp, skb_of(f));
    };
    const unsigned L = unsigned(d.size()) - (c.v6 ? 40 : 20);
    // A middle piece opens the record and waits.
    send(piece(800, 800, true));
    ASSERT_TRUE(rcv_.packets.empty());
    ipfragid* r = only_record();
    ASSERT_NE(r, nullptr);

    // Another processor holds the record: the next piece must not spin.
    std::atomic<int> phase{0};
    std::thread holder([&] {
      spin_lock(&r->lock);
      phase = 1;
      while (phase.load() != 2) std::this_thread::yield();
      spin_unlock(&r->lock);
    });
    while (phase.load() != 1) std::this_thread::yield();
    send(piece(0, 800, true));
    phase = 2;
    holder.join();
    EXPECT_EQ(rcv_.drops, std::vector<u32>{DP_DROP_FRAG_RESOURCE});
    EXPECT_EQ(dp->frag.search_retries - retries_before, u32(IPFRAG_MAX_RETRIES));
    EXPECT_GE(count_lines("retry to get lock"), 1u);

    // Once released, the record takes the rest and completes.
    send(piece(0, 800, true));
    send(piece(1600, L - 1600, false));
    EXPECT_EQ(rcv_.drops, std::vector<u32>{DP_DROP_FRAG_RESOURCE});
    // No module asks for reassembly: the pieces pass in offset order.
    ASSERT_EQ(rcv_.packets.size(), 3u);
    std::vector<unsigned> offsets;
    for (const Bytes& p : rcv_.packets)
      offsets.push_back(c.v6 ? get_be16(&p[42]) & 0xFFF8u : (get_be16(&p[6]) & 0x1FFFu) * 8);
    EXPECT_EQ(offsets, (std::vector<unsigned>{0, 800, 1600}));
    EXPECT_EQ(atomic_read(&dp->frag.on_list), 0);
  }
}

}  // namespace
