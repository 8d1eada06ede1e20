// The guest bridge's MSS clamp: which frames are candidates, the option
// walk, and a checksum that stays what it was in every other respect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lan/guestflt.h"
#include "lan/guestflt_testing.h"
#include "lan/l2tp_mss.h"
#include "platform/bridge.h"
#include "platform/procfs.h"
#include "platform/testing/kernel_test.h"
#include "support/kmod_procfs.h"
#include "support/xxxmsg.h"

namespace {

using namespace guestflt_testing;

// The TCP checksum over pseudo header and segment, computed the plain way.
u16 tcp_sum(const Bytes& ip) {
  const size_t ihl = size_t(ip[0] & 15) * 4;
  // The length comes from the IPv4 total length, not from the vector, so the header must be filled
  // in before this is called.
  const size_t tlen = size_t(get_be16(&ip[2])) - ihl;
  u32 s = 0;
  // Bytes 12 to 19 are the source and destination addresses; protocol 6 and the TCP length
  // complete the pseudo header.
  for (int i = 12; i < 20; i += 2) s += get_be16(&ip[i]);
  s += 6 + u32(tlen);
  // An odd last byte counts as the high half of a word whose low half is zero: a segment ending in
  // 0x21 adds 0x2100.
  for (size_t i = 0; i < tlen; i += 2) s += u32(ip[ihl + i]) << 8 | (i + 1 < tlen ? ip[ihl + i + 1] : 0);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return u16(s);
}
// The stored checksum is the complement of the sum of everything else, so an intact segment adds
// up to all ones.
bool tcp_valid(const Bytes& ip) { return tcp_sum(ip) == 0xFFFF; }
void tcp_fill(Bytes* ip) {
  const size_t ihl = size_t((*ip)[0] & 15) * 4;
  // The field must be zero while the sum is taken, or the old checksum would be counted into the
  // new one.
  put_be16(&(*ip)[ihl + 16], 0);
  put_be16(&(*ip)[ihl + 16], u16(~tcp_sum(*ip)));
}

// A TCP segment with these flags and options (padded by the caller to a
// multiple of four) and a few payload bytes.
Bytes syn(u8 flags, const Bytes& opts, u16 frag = 0, const Bytes& payload = {'h', 'i', '!'}) {
  Bytes t(20, 0);
  put_be16(&t[0], 40000);
  put_be16(&t[2], 80);
  put_be32(&t[4], 0x01020304);
  // The data offset counts 32-bit words in the high nibble: four option bytes give 24 / 4 = 6,
  // stored as 0x60.
  t[12] = u8((20 + opts.size()) / 4 << 4);
  t[13] = flags;
  put_be16(&t[14], 65535);
  t.insert(t.end(), opts.begin(), opts.end());
  t.insert(t.end(), payload.begin(), payload.end());
  Bytes ip = ip4(quad(192, 168, 179, 20), quad(93, 184, 216, 34), 6, t, frag);
  // Filled last, because the sum covers the addresses of the finished IPv4 header.
  tcp_fill(&ip);
  return ip;
}

// Kind 2, length 4, then the value in network order: 1460 becomes 2, 4, 0x05, 0xB4.
Bytes mss_opt(u16 mss) { return {2, 4, u8(mss >> 8), u8(mss)}; }

// Two bridges with one port each, so the same frame can be shown clamped on the guest bridge and
// left alone on the other. The clamp is started and stopped by the filter's own init and exit.
class L2tpMss : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(kmod_procfs_init("knolt"), 0);
    ASSERT_EQ(guestflt_init(nullptr, nullptr), 0);
    // l2tp_mss_exit() leaves this one counter standing, so without the reset it would carry over
    // from an earlier test.
    l2tp_mss.mismatch = 0;
    guest_ = bridge("guest");
    lan_ = bridge("lan");
    gport_ = port(guest_, "guest1");
    lport_ = port(lan_, "eth1");
  }
  void TearDown() override {
    for (net_device* b : {guest_, lan_}) {
      // The filter is told while the device still exists; the removal follows.
      guestflt_dev_changed(b, 1);
      br_del_bridge(b);
    }
    for (net_device* d : devs_) {
      guestflt_dev_changed(d, 1);
      unregister_netdev(d);
    }
    guestflt_exit();
    kmod_procfs_exit();
    debug_free_handles();
    KernelTest::TearDown();
  }
  net_device* bridge(const char* name) {
    net_device* b = nullptr;
    EXPECT_EQ(br_add_bridge(&init_net, name, &b), 0);
    guestflt_dev_changed(b, 0);
    return b;
  }
  net_device* port(net_device* br, const char* name) {
    net_device* d = make_dev(name);
    guestflt_dev_changed(d, 0);
    devs_.push_back(d);
    EXPECT_EQ(br_add_if(br, d), 0);
    return d;
  }
  // The frame through the bridge PRE_ROUTING hooks; what leaves.
  static Bytes enter(net_device* in, const Bytes& pkt, u16 ethertype = ETH_P_IP) {
    sk_buff* skb = skb_of(pkt, ethertype);
    // The clamp accepts on every path, whether it rewrites the frame, leaves it or finds it
    // malformed, so any other verdict is an error.
    EXPECT_EQ(nf_hook_verdict(NFPROTO_BRIDGE, NF_BR_PRE_ROUTING, &init_net, skb, in, nullptr), NF_ACCEPT);
    Bytes out(skb->data, skb->data + skb->len);
    kfree_skb(skb);
    return out;
  }
  struct Counts {
    u32 mismatch, patched, no_patch, no_mss;
    bool operator==(const Counts&) const = default;
  };
  static Counts counts() {
    return {l2tp_mss.mismatch, l2tp_mss.patched, l2tp_mss.no_patch_needed, l2tp_mss.no_mss_found};
  }
  // Skips 20 bytes of IPv4 header, 20 of TCP header and the option's kind and length; `at` counts
  // from the first option byte.
  static u16 mss_of(const Bytes& ip, size_t at) { return get_be16(&ip[20 + 20 + at + 2]); }
  net_device *guest_ = nullptr, *lan_ = nullptr, *gport_ = nullptr, *lport_ = nullptr;
  std::vector<net_device*> devs_;
};

TEST_F(L2tpMss, CandidatesOptionsAndCounters) {
  // The TCP part of an IPv4 SYN behind an IPv6 header.
  Bytes tcp6 = syn(0x02, mss_opt(1460));
  tcp6.erase(tcp6.begin(), tcp6.begin() + 20);
  const Bytes v6 = ip6(addr6({0x20, 1}, 1), addr6({0x20, 2}, 2), 6, tcp6);
  Bytes lying_total = syn(0x02, mss_opt(1460));
  // The packet holds 20 + 20 + 4 + 3 = 47 bytes but now claims 200.
  put_be16(&lying_total[2], 200);
  Bytes lying_doff = syn(0x02, mss_opt(1460), 0, {});
  // Byte 32 is the TCP data offset; 0xF0 claims a 60-byte header, and 20 + 60 lies past the 44
  // bytes of this packet.
  lying_doff[32] = 0xF0;
  Bytes short_tcp = ip4(1, 2, 6, Bytes(10, 0));
  // `uncounted` stands for options that break the walk, such as a length below 2 or past the
  // header: the frame passes and no counter moves.
  enum What { mismatch, patched, no_patch, no_mss, uncounted };
  struct Case {
    const char* what;
    Bytes pkt;
    u16 ethertype;
    What counted;
    int mss_at;  // option offset of the MSS whose value is checked, -1 none
    u16 mss;     // what it must hold afterwards
  } cases[] = {
      {"SYN 1460", syn(0x02, mss_opt(1460)), ETH_P_IP, patched, 0, 1416},
      {"SYN 1416", syn(0x02, mss_opt(1416)), ETH_P_IP, no_patch, 0, 1416},
      {"SYN 1400", syn(0x02, mss_opt(1400)), ETH_P_IP, no_patch, 0, 1400},
      {"SYN-ACK 1460", syn(0x12, mss_opt(1460)), ETH_P_IP, patched, 0, 1416},
      {"SYN after NOP (odd offset)", syn(0x02, {1, 2, 4, 0x05, 0xB4, 1, 1, 1}), ETH_P_IP, patched, 1, 1416},
      {"SYN after window scale", syn(0x02, {3, 3, 7, 2, 4, 0x23, 0x28, 0}), ETH_P_IP, patched, 3, 1416},
      {"SYN with FIN", syn(0x03, mss_opt(1460)), ETH_P_IP, mismatch, 0, 1460},
      {"SYN with RST", syn(0x06, mss_opt(1460)), ETH_P_IP, mismatch, 0, 1460},
      {"plain ACK", syn(0x10, mss_opt(1460)), ETH_P_IP, mismatch, 0, 1460},
      {"first fragment", syn(0x02, mss_opt(1460), 0x2000), ETH_P_IP, mismatch, 0, 1460},
      {"IPv6 SYN", v6, ETH_P_IPV6, mismatch, -1, 0},
      {"UDP", ip4(1, 2, 17, ports(1, 2)), ETH_P_IP, mismatch, -1, 0},
      {"total length past the data", lying_total, ETH_P_IP, mismatch, 0, 1460},
      {"data offset past the data", lying_doff, ETH_P_IP, mismatch, 0, 1460},
      {"TCP header cut", short_tcp, ETH_P_IP, mismatch, -1, 0},
      {"IPv4 header cut", Bytes{0x45, 0, 0, 40, 0, 0}, ETH_P_IP, mismatch, -1, 0},
      {"no options", syn(0x02, {}), ETH_P_IP, no_mss, -1, 0},
      {"NOP NOP EOL", syn(0x02, {1, 1, 0, 0}), ETH_P_IP, no_mss, -1, 0},
      {"NOPs to the end", syn(0x02, {1, 1, 1, 1}), ETH_P_IP, no_mss, -1, 0},
      {"SACK-permitted only", syn(0x02, {4, 2, 1, 1}), ETH_P_IP, no_mss, -1, 0},
      {"MSS of length 3", syn(0x02, {2, 3, 0x05, 0xB4}), ETH_P_IP, uncounted, 0, 1460},
      {"option past the header", syn(0x02, {1, 1, 8, 10}), ETH_P_IP, uncounted, -1, 0},
      {"option length 1", syn(0x02, {5, 1, 2, 4}), ETH_P_IP, uncounted, -1, 0},
      {"one byte left for a kind", syn(0x02, {1, 1, 1, 2}), ETH_P_IP, uncounted, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the frame enters and raised by the one expected step, so the comparison also
    // proves that the other counters stood still.
    Counts want = counts();
    switch (c.counted) {
      case mismatch: want.mismatch++; break;
      case patched: want.patched++; break;
      case no_patch: want.no_patch++; break;
      case no_mss: want.no_mss++; break;
      case uncounted: break;
    }
    const Bytes out = enter(gport_, c.pkt, c.ethertype);
    EXPECT_EQ(counts(), want);
    ASSERT_EQ(out.size(), c.pkt.size());
    if (c.counted == patched) {
      EXPECT_TRUE(tcp_valid(out));
      // The only change: the MSS and the checksum.
      Bytes full = c.pkt;
      // The expected segment gets a checksum computed from scratch, which the incremental update
      // must equal. With the option at offset 1 the value sits in bytes 43 and 44 and straddles
      // two checksum words, the case in which the clamp has to swap the bytes.
      put_be16(&full[40 + c.mss_at + 2], 1416);
      tcp_fill(&full);
      EXPECT_EQ(out, full);
    } else {
      EXPECT_EQ(out, c.pkt);
    }
    if (c.mss_at >= 0) {
      EXPECT_EQ(mss_of(out, size_t(c.mss_at)), c.mss);
    }
  }
  // Another bridge, or no bridge at all: untouched, uncounted.
  const Counts before = counts();
  const Bytes s = syn(0x02, mss_opt(1460));
  EXPECT_EQ(enter(lport_, s), s);
  EXPECT_EQ(enter(guest_, s), s);
  EXPECT_EQ(counts(), before);

  char text[256];
  snprintf(text, sizeof text,
           "l2tp mss stats\n  mss: 1416\n  mismatch: %u\n  patched: %u\n  no patch needed: %u\n"
           "  no mss option found: %u\n",
           before.mismatch, before.patched, before.no_patch, before.no_mss);
  std::string shown;
  ASSERT_EQ(platform::procfs_read("knolt/guestflt/l2tpmss", &shown), 0);
  EXPECT_EQ(shown, text);
  // A restart keeps only the mismatch count.
  guestflt_exit();
  // Zeroed by the clamp's exit, which the filter's exit runs; the start below sets the default
  // again.
  EXPECT_EQ(l2tp_mss.mss, 0u);
  ASSERT_EQ(guestflt_init(nullptr, nullptr), 0);
  EXPECT_EQ(counts(), (Counts{before.mismatch, 0, 0, 0}));
}

TEST_F(L2tpMss, DamagedSegmentStaysDamagedAndClonesStayUnchanged) {
  // One payload bit flipped on the way: the clamp must not make it valid.
  Bytes damaged = syn(0x02, mss_opt(1460));
  // Turns the last payload byte '!' from 0x21 into 0x31 and leaves the checksum as it was.
  damaged.back() ^= 0x10;
  ASSERT_FALSE(tcp_valid(damaged));
  const Bytes out = enter(gport_, damaged);
  EXPECT_EQ(mss_of(out, 0), 1416);
  EXPECT_FALSE(tcp_valid(out));
  // The payload's own error is all that is left: undone, the sum holds.
  Bytes undone = out;
  // The update accounts for the two MSS bytes alone, so flipping the bit back makes the sum right
  // again. A checksum recomputed over the damaged payload would fail both this check and the one
  // above.
  undone.back() ^= 0x10;
  EXPECT_TRUE(tcp_valid(undone));

  // A buffer shared with a clone is rewritten in a private copy.
  const Bytes s = syn(0x02, mss_opt(1460));
  sk_buff* skb = skb_of(s, ETH_P_IP);
  // The clone shares the data bytes with the original, so a write in place would show up in both.
  sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(nf_hook_verdict(NFPROTO_BRIDGE, NF_BR_PRE_ROUTING, &init_net, skb, gport_, nullptr), NF_ACCEPT);
  // Read through skb->data again, since making the buffer private may have moved it; 42 is 20 + 20
  // + 2, the MSS value.
  EXPECT_EQ(get_be16(skb->data + 42), 1416);
  EXPECT_EQ(Bytes(clone->data, clone->data + clone->len), s);
  kfree_skb(clone);
  kfree_skb(skb);
}

}  // namespace
