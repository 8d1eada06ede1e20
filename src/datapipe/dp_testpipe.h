// Test fixture for datapipe tests: the environment started over the
// platform allocator with the three prints collected, pipes whose owner
// keeps what leaves each end, and packet builders.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "platform/slab.h"
#include "platform/testing/kernel_test.h"
#include "support/ctimer.h"
#include "support/xxxmsg.h"

namespace dp_testing {

using Bytes = std::vector<u8>;

// What an owner saw at one end of a pipe.
struct Owner {
  std::vector<Bytes> packets;         // passed out of the pipe
  std::vector<u32> drops;             // drop reasons
  int filtered = 0;                   // filtered notices
  static void packet(void* ctx, sk_buff* skb) {
    static_cast<Owner*>(ctx)->packets.emplace_back(skb->data, skb->data + skb->len);
    skb_free(skb);
  }
  static void drop(void* ctx, sk_buff* skb, u32 reason) {
    static_cast<Owner*>(ctx)->drops.push_back(reason);
    skb_free(skb);
  }
  static void filt(void* ctx, sk_buff*) { static_cast<Owner*>(ctx)->filtered++; }
};

class DpTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(ctimer_kernel_init(), 0);
    lines().clear();
    memset(static_cast<void*>(&table_), 0, sizeof table_);
    table_.malloc = [](size_t n) { return kmalloc(n, GFP_ATOMIC); };
    table_.free = [](void* p) { kfree(p); };
    table_.errprint = [](const char* t) { lines().push_back(std::string("E:") + t); };
    table_.debugprint = [](const char* t) { lines().push_back(std::string("D:") + t); };
    table_.infoprint = [](const char* t) { lines().push_back(std::string("I:") + t); };
    ASSERT_EQ(dpenv_init(&table_), 0);
  }
  void TearDown() override {
    dpenv_exit();
    dpenv = nullptr;
    ctimer_kernel_exit();
    debug_free_handles();
    KernelTest::TearDown();
  }

  // A pipe with the named modules added in order (the first at the device
  // end), completed.
  datapipe* pipe(u32 pkttype, u32 security, std::initializer_list<const char*> modules) {
    datapipe* dp = dp_create(pkttype, security, &snd_, Owner::packet, Owner::drop, Owner::filt, &rcv_,
                             Owner::packet, Owner::drop, Owner::filt);
    EXPECT_NE(dp, nullptr);
    if (!dp) return nullptr;
    for (const char* m : modules) EXPECT_EQ(dp_add_module(dp, m), 0) << m;
    EXPECT_EQ(dp_create_complete(dp), 0);
    return dp;
  }

  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static size_t count_lines(const std::string& needle) {
    size_t n = 0;
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) n++;
    return n;
  }

  Owner snd_;  // device end
  Owner rcv_;  // host end

 private:
  dpenv_table table_{};
};

inline sk_buff* skb_of(const Bytes& b) {
  sk_buff* skb = skb_alloc(unsigned(b.size()));
  if (skb && !b.empty()) memcpy(skb->data, b.data(), b.size());
  return skb;
}

inline u16 csum16(const u8* p, size_t n, u32 sum = 0) {
  return u16(~dp_csum_fold(dp_csum_partial(p, n, sum)));
}

inline Bytes ether(const Bytes& ip, u16 type, const u8* dst = nullptr, const u8* src = nullptr) {
  static const u8 d[6] = {0x02, 0, 0, 0, 0, 0x01}, s[6] = {0x02, 0, 0, 0, 0, 0x02};
  Bytes f(dst ? dst : d, (dst ? dst : d) + 6);
  f.insert(f.end(), src ? src : s, (src ? src : s) + 6);
  f.push_back(u8(type >> 8));
  f.push_back(u8(type));
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

// IPv4 with a transport payload `l4` (whose checksum is filled for TCP,
// UDP and ICMP).
inline Bytes ipv4(u32 src, u32 dst, u8 proto, Bytes l4, u8 tos = 0, u16 id = 0x1234) {
  Bytes ip(20);
  ip[0] = 0x45;
  ip[1] = tos;
  put_be16(&ip[2], u16(20 + l4.size()));
  put_be16(&ip[4], id);
  ip[8] = 64;
  ip[9] = proto;
  put_be32(&ip[12], src);
  put_be32(&ip[16], dst);
  put_be16(&ip[10], csum16(ip.data(), 20));
  u32 pseudo = dp_csum_partial(&ip[12], 8, 0) + proto + u32(l4.size());
  if (proto == 6 && l4.size() >= 20) put_be16(&l4[16], csum16(l4.data(), l4.size(), pseudo));
  if (proto == 17 && l4.size() >= 8) put_be16(&l4[6], csum16(l4.data(), l4.size(), pseudo));
  if (proto == 1 && l4.size() >= 4) put_be16(&l4[2], csum16(l4.data(), l4.size()));
  ip.insert(ip.end(), l4.begin(), l4.end());
  return ip;
}

inline Bytes ipv6(const u8* src, const u8* dst, u8 next, Bytes l4) {
  Bytes ip(40);
  put_be32(&ip[0], 0x60000000u);
  put_be16(&ip[4], u16(l4.size()));
  ip[6] = next;
  ip[7] = 64;
  memcpy(&ip[8], src, 16);
  memcpy(&ip[24], dst, 16);
  u32 pseudo = dp_csum_partial(src, 16, 0);
  pseudo = dp_csum_partial(dst, 16, pseudo) + next + u32(l4.size());
  if (next == 6 && l4.size() >= 20) put_be16(&l4[16], csum16(l4.data(), l4.size(), pseudo));
  if (next == 17 && l4.size() >= 8) put_be16(&l4[6], csum16(l4.data(), l4.size(), pseudo));
  if (next == 58 && l4.size() >= 4) put_be16(&l4[2], csum16(l4.data(), l4.size(), pseudo));
  ip.insert(ip.end(), l4.begin(), l4.end());
  return ip;
}

inline Bytes tcp(u16 sport, u16 dport, u32 seq, u32 ack, u8 flags, size_t payload = 0) {
  Bytes t(20 + payload, 0x61);
  put_be16(&t[0], sport);
  put_be16(&t[2], dport);
  put_be32(&t[4], seq);
  put_be32(&t[8], ack);
  t[12] = 5 << 4;
  t[13] = flags;
  put_be16(&t[14], 8192);
  put_be16(&t[16], 0);
  put_be16(&t[18], 0);
  return t;
}

inline Bytes udp(u16 sport, u16 dport, size_t payload) {
  Bytes u(8 + payload, 0x62);
  put_be16(&u[0], sport);
  put_be16(&u[2], dport);
  put_be16(&u[4], u16(8 + payload));
  put_be16(&u[6], 0);
  return u;
}

inline Bytes icmp(u8 type, u8 code, size_t payload = 8) {
  Bytes i(8 + payload, 0x63);
  i[0] = type;
  i[1] = code;
  put_be16(&i[2], 0);
  put_be32(&i[4], 0x00010002u);
  return i;
}

}  // namespace dp_testing
