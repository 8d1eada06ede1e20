// Packets the filter sends towards the server while it holds its lock,
// into a module below that answers each segment at once with a TCP RST
// towards the host: the RST comes back through the per-user firewall into
// the filter, which must be able to take its lock again. On one processor
// and on several at once. Run under ThreadSanitizer too.
#include <atomic>
#include <thread>
#include <vector>

#include "platform/procfs.h"
#include "urlfilter/urlfilter_testing.h"

namespace {

using dptest::Bytes;
using namespace urltest;

// Rejects everything it is given to send: a TCP segment is answered with a
// RST towards the host, from this module on.
void reject_snd(dpmod* m, sk_buff* skb) { dpmod_snd_packet_reject(m, skb); }
dp_module_struct rst_module() {
  dp_module_struct d = dptest::rec_module("t_rst", DP_MODFLAG_IPV4);
  d.snd_packet = reject_snd;
  d.attach = nullptr;
  d.detach = nullptr;
  d.flush = nullptr;
  d.rcv_packet = nullptr;
  d.snd_frag = nullptr;
  d.rcv_frag = nullptr;
  return d;
}
dp_module_struct g_rst = rst_module();

std::atomic<int> g_to_host_rst, g_to_host, g_to_device;
void count_rcv(void*, sk_buff* skb) {
  g_to_host++;
  if (skb->len >= 40 && (skb->data[33] & 0x04)) g_to_host_rst++;
  kfree_skb(skb);
}
void count_snd(void*, sk_buff* skb) {
  g_to_device++;
  kfree_skb(skb);
}
void count_drop(void*, sk_buff* skb, u32) { kfree_skb(skb); }

class UrlFilterLockTsan : public UrlFilterTest {
 protected:
  void SetUp() override {
    UrlFilterTest::SetUp();
    ASSERT_EQ(dpenv_register_module(&g_rst), 0);
    rdp = dp_create(DP_PKTTYPE_RAWIP, DP_SEC_HOST, nullptr, count_snd, count_drop, nullptr, nullptr, count_rcv,
                    count_drop, nullptr);
    ASSERT_NE(rdp, nullptr);
    ASSERT_EQ(dp_add_module(rdp, "t_rst"), 0);
    ASSERT_EQ(dp_add_module(rdp, "ipfw_user"), 0);
    ASSERT_EQ(dp_create_complete(rdp), 0);
    rf = ipfw_user_urlfilter(rdp);
    ASSERT_NE(rf, nullptr);
    g_to_host_rst = g_to_host = g_to_device = 0;
  }
  void TearDown() override {
    dp_destroy(rdp);
    UrlFilterTest::TearDown();
  }
  // One client connection's segment sent under the lock: true when the
  // answer took the session away.
  bool round(u16 cport) {
    Bytes seg = dptest::ipv4(kClient, kServer, 6, dptest::tcp(cport, kSport, 1000, 5000, 0x18, 10));
    http_session_key k = key_of(seg);
    http_session* s = add_session(rf, k);
    if (!s) return false;
    sk_buff* skb = dptest::skb_of(seg);
    big_lock();
    EXPECT_EQ(send_packet_to_internet(rf, s, skb, skb->data + 20), 0);
    const bool before = http_session_find(rf, &k, nullptr) != nullptr;
    unlock_my_big_lock();
    big_lock();
    const bool after = http_session_find(rf, &k, nullptr) != nullptr;
    unlock_my_big_lock();
    return before && !after;
  }
  datapipe* rdp = nullptr;
  http_filter* rf = nullptr;
};

TEST_F(UrlFilterLockTsan, TheServerRstToASegmentSentUnderTheLockDeletesTheSession) {
  EXPECT_TRUE(round(kCport));
  EXPECT_EQ(g_to_host_rst.load(), 1) << "the RST went on to the client";
  EXPECT_EQ(g_to_device.load(), 0);
  EXPECT_EQ(g_session_count, 0u);
}

TEST_F(UrlFilterLockTsan, SeveralProcessorsAtOnce) {
  constexpr int kThreads = 4, kRounds = 200;
  std::atomic<int> ok{0};
  std::vector<std::thread> t;
  for (int i = 0; i < kThreads; i++)
    t.emplace_back([&, i] {
      for (int r = 0; r < kRounds; r++) ok += round(u16(20000 + i * kRounds + r));
    });
  // Meanwhile the view, and server packets of a connection without
  // session.
  cprocfs_dir* root = cprocfs_create_root_dir("ufl");
  dp_cprocfs_attach_dir(rdp, root);
  for (int r = 0; r < kRounds; r++) {
    std::string out;
    ASSERT_EQ(platform::procfs_read("ufl/datapipe/ipfw_user/http_filter", &out), 0);
    EXPECT_NE(out.find("Global (IPv4 and IPv6): sessions:"), std::string::npos);
    dp_rcv_packet(rdp, dptest::skb_of(from_server(0x10)));
  }
  for (auto& th : t) th.join();
  cprocfs_delete_dir(root);
  EXPECT_EQ(ok.load(), kThreads * kRounds);
  EXPECT_EQ(g_to_host_rst.load(), kThreads * kRounds);
  EXPECT_EQ(g_session_count, 0u);
}

}  // namespace
