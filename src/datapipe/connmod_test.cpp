// Connect on demand: the hold queue's limit, the connect decisions, release
// order, flushes, held fragments and the flows' queued counts.
#include <gtest/gtest.h>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dpflow.h"
#include "datapipe/ipfrag.h"
#include "nat/ipmasq_entry.h"
#include "platform/generic_ct.h"

using namespace dptest;

namespace {

struct Calls {
  int connect = 0;
  int resume = 0;
};
void on_connect(void* arg, sk_buff*) { static_cast<Calls*>(arg)->connect++; }
void on_resume(void* arg, sk_buff*) { static_cast<Calls*>(arg)->resume++; }

// A module at the device end that records the fragment records it is
// handed, and reads them (a freed one shows under ASan).
std::vector<ipfragid*> g_frags;
std::vector<u32> g_frag_ids;
void rec_snd_frag(dpmod* m, sk_buff* s, ipfragid* f) {
  g_frags.push_back(f);
  g_frag_ids.push_back(f->id);
  dpmod_snd_packet(m, s);
}
dp_module_struct rec_frag_module = {.name = "t_fragrec", .ctxsize = 0, .flags = DP_MODFLAG_IPV4,
                                    .snd_frag = rec_snd_frag};

class ConnmodTest : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    g_frags.clear();
    g_frag_ids.clear();
    ASSERT_EQ(dpenv_register_module(&rec_frag_module), 0);
  }
  void make(std::initializer_list<const char*> mods, bool with_connect = true) {
    dp = pipe(DP_PKTTYPE_RAWIP, DP_SEC_FIREWALL, mods);
    ASSERT_NE(dp, nullptr);
    if (with_connect) {
      dpmodchain_set_connectfunc(&dp->ipv4chain, on_connect, &v4);
      dpmodchain_set_resumefunc(&dp->ipv4chain, on_resume, &v4);
      dpmodchain_set_connectfunc(&dp->ipv6chain, on_connect, &v6);
    }
  }
  void TearDown() override {
    if (dp) {
      EXPECT_EQ(dp_destroy(dp), 0);
    }
    DpTest::TearDown();
  }
  static Bytes packet_no(u16 n) { return ipv4(0x0A000002, 0xC6336407, 17, udp(1000, 53, 4), 0, n); }
  std::vector<u16> sent_ids() const {
    std::vector<u16> v;
    for (const Bytes& p : snd_.packets) v.push_back(get_be16(&p[4]));
    return v;
  }
  dp_connmod_queue& q4() { return dp->connmod_queue[0]; }

  datapipe* dp = nullptr;
  Calls v4, v6;
};

TEST_F(ConnmodTest, TwelvePacketsWhileDisconnectedKeepTheNewestTen) {
  make({"connmod"});
  for (u16 i = 1; i <= 12; i++) dp_snd_packet(dp, skb_of(packet_no(i)));
  EXPECT_EQ(v4.connect, 1) << "one request; the chain is connecting after it";
  EXPECT_EQ(skb_queue_len(&q4().queue), 10u);
  EXPECT_EQ(snd_.drops, (std::vector<u32>{1, 1}));
  EXPECT_EQ(dp->dropcounter[DP_DROP_NOT_CONNECTED][0], 2u);
  EXPECT_TRUE(snd_.packets.empty());
  dpmodchain_connected(&dp->ipv4chain);
  EXPECT_EQ(sent_ids(), (std::vector<u16>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(skb_queue_len(&q4().queue), 0u);
  // Connected: straight through.
  dp_snd_packet(dp, skb_of(packet_no(13)));
  EXPECT_EQ(sent_ids().back(), 13);
}

TEST_F(ConnmodTest, OnDemandDisabledOnlyQueues) {
  make({"connmod"});
  dp_disable_ondemand(dp, 1);
  for (u16 i = 1; i <= 3; i++) dp_snd_packet(dp, skb_of(packet_no(i)));
  EXPECT_EQ(v4.connect, 0);
  EXPECT_EQ(skb_queue_len(&q4().queue), 3u);
  dpmodchain_connected(&dp->ipv4chain);
  EXPECT_EQ(sent_ids(), (std::vector<u16>{1, 2, 3}));
}

TEST_F(ConnmodTest, ConnectingAndSuspendedChains) {
  make({"connmod"});
  dpmodchain_connecting(&dp->ipv4chain);
  dp_snd_packet(dp, skb_of(packet_no(1)));
  EXPECT_EQ(v4.connect, 0) << "already connecting: no new request";
  dpmodchain_connected(&dp->ipv4chain);
  dpmodchain_suspended(&dp->ipv4chain);
  dp_snd_packet(dp, skb_of(packet_no(2)));
  EXPECT_EQ(v4.resume, 1);
  EXPECT_EQ(v4.connect, 0);
  EXPECT_EQ(sent_ids(), (std::vector<u16>{1}));
  dpmodchain_connected(&dp->ipv4chain);
  EXPECT_EQ(sent_ids(), (std::vector<u16>{1, 2}));
}

TEST_F(ConnmodTest, TunnelledIpv4AsksForTheIpv6Connection) {
  make({"connmod"});
  dp->ipv6.ip4mode = 1;  // DS-Lite
  dp_disable_ondemand(dp, 1);  // not consulted in this case
  dp_snd_packet(dp, skb_of(packet_no(1)));
  EXPECT_EQ(v4.connect, 0);
  EXPECT_EQ(v6.connect, 1);
  EXPECT_EQ(dp->ipv6chain.connstatus, u32(DP_CONN_CONNECTING));
  EXPECT_EQ(skb_queue_len(&q4().queue), 1u);
}

TEST_F(ConnmodTest, RejectTxAnswersUnreachable) {
  make({"connmod"});
  dp_v4_set_reject_tx_flag(dp, 1);
  dp_snd_packet(dp, skb_of(packet_no(1)));
  EXPECT_EQ(skb_queue_len(&q4().queue), 0u);
  ASSERT_EQ(rcv_.packets.size(), 1u);
  EXPECT_EQ(rcv_.packets[0][9], 1);
  EXPECT_EQ(rcv_.packets[0][20], 3) << "destination unreachable";
  EXPECT_EQ(rcv_.packets[0][21], 0) << "network unreachable";
}

TEST_F(ConnmodTest, NoConnectFunctionSendsBeforeTheSendReturns) {
  make({"connmod"}, false);
  dp_snd_packet(dp, skb_of(packet_no(7)));
  EXPECT_EQ(dp->ipv4chain.connstatus, u32(DP_CONN_CONNECTED));
  EXPECT_EQ(sent_ids(), (std::vector<u16>{7}));
  EXPECT_EQ(skb_queue_len(&q4().queue), 0u);
}

// Fragments of one datagram, `size` payload bytes each (multiple of 8).
std::vector<Bytes> cut(const Bytes& dgram, size_t size) {
  std::vector<Bytes> out;
  for (size_t off = 0; off + 20 < dgram.size(); off += size) {
    const size_t n = std::min(size, dgram.size() - 20 - off);
    Bytes f(dgram.begin(), dgram.begin() + 20);
    f.insert(f.end(), dgram.begin() + long(20 + off), dgram.begin() + long(20 + off + n));
    put_be16(&f[2], u16(20 + n));
    put_be16(&f[6], u16((off + n < dgram.size() - 20 ? 0x2000 : 0) | (off / 8)));
    put_be16(&f[10], 0);
    put_be16(&f[10], csum16(f.data(), 20));
    out.push_back(f);
  }
  return out;
}

// The fragment module passes a datagram's pieces on with their record and
// then has no more use for it; connmod holds the pieces past that, and past
// the record's expiry, so it keeps a reference of its own until each piece
// is sent or dropped.
TEST_F(ConnmodTest, HeldFragmentKeepsItsRecord) {
  make({"t_fragrec", "connmod", "ipfragoutput"});
  ASSERT_STREQ(dp->ipv4chain.head->desc->name, "ipfragoutput");
  const auto pieces = cut(ipv4(0x0A000002, 0xC6336407, 17, udp(1000, 53, 1500), 0, 77), 800);
  ASSERT_EQ(pieces.size(), 2u);
  for (const Bytes& f : pieces) dp_snd_packet(dp, skb_of(f));
  EXPECT_EQ(skb_queue_len(&q4().queue), 2u);
  // The set has been passed on: its timer is stopped, not left counting
  // down while the held piece keeps the record alive.
  cprocfs_dir* root = cprocfs_create_root_dir("cmt");
  ASSERT_NE(root, nullptr);
  dp_cprocfs_attach_dir(dp, root);
  std::string line;
  EXPECT_EQ(platform::procfs_read("cmt/datapipe/ipfragoutput/ipfrags", &line), 0);
  EXPECT_EQ(line, "UDP 77 10.0.0.2:1000 198.51.100.7:53 drop,inuse 1,first,last,want 1508,have 0,onlist,onhash,now\n");
  cprocfs_delete_dir(root);
  platform::advance(31000);  // the record's time runs out while its piece waits
  EXPECT_EQ(atomic_read(&dp->frag.on_list), 1) << "held by the queued piece";
  dpmodchain_connected(&dp->ipv4chain);
  ASSERT_EQ(g_frags.size(), 1u) << "the first piece went on as a packet";
  EXPECT_EQ(g_frag_ids, std::vector<u32>{77});
  EXPECT_EQ(sent_ids(), (std::vector<u16>{77, 77}));
  EXPECT_EQ(atomic_read(&dp->frag.on_list), 0) << "released once sent";
}

// Dropped instead of sent (flush, the queue's limit): the reference goes
// too, and the record with it.
TEST_F(ConnmodTest, DroppedHeldFragmentReleasesItsRecord) {
  make({"t_fragrec", "connmod", "ipfragoutput"});
  for (u16 id = 1; id <= DP_CONNMOD_QLEN; id++)
    for (const Bytes& f : cut(ipv4(0x0A000002, 0xC6336407, 17, udp(1000, 53, 1500), 0, id), 800))
      dp_snd_packet(dp, skb_of(f));
  EXPECT_EQ(skb_queue_len(&q4().queue), u32(DP_CONNMOD_QLEN));
  EXPECT_EQ(atomic_read(&dp->frag.on_list), DP_CONNMOD_QLEN / 2) << "the older half trimmed with their records";
  platform::advance(31000);
  dp_flush(dp);
  EXPECT_EQ(skb_queue_len(&q4().queue), 0u);
  EXPECT_EQ(atomic_read(&dp->frag.on_list), 0);
  EXPECT_TRUE(g_frags.empty());
}

TEST_F(ConnmodTest, FlushDropsWithReasonTwoAndFlowsCountHeldPackets) {
  make({"connmod", "ip6_connmod"});
  ipmasqentry* entry = ipmasqentry_alloc();
  datapipe_flow* flow = dpmod_flow_create(dp->ipv4chain.head, 0, entry);
  ASSERT_NE(flow, nullptr);
  for (u16 i = 1; i <= 3; i++) {
    sk_buff* skb = skb_of(packet_no(i));
    generic_ct_get(flow->gct);
    skb_set_generic_ct(skb, flow->gct);
    dp_snd_packet(dp, skb);
  }
  EXPECT_EQ(atomic_read(&flow->queued), 3);
  dp_flush(dp);
  EXPECT_EQ(atomic_read(&flow->queued), 0);
  EXPECT_EQ(snd_.drops, (std::vector<u32>{2, 2, 2}));
  EXPECT_EQ(dp->dropcounter[DP_DROP_CONNMOD_FLUSH][0], 3u);

  // A NAT entry invalidated while its packet waited: the packet goes on
  // without its reference.
  sk_buff* skb = skb_of(packet_no(9));
  generic_ct_get(flow->gct);
  skb_set_generic_ct(skb, flow->gct);
  dp_snd_packet(dp, skb);
  EXPECT_EQ(atomic_read(&flow->queued), 1);
  entry->marks &= u8(~IPMASQENTRY_VALID);
  EXPECT_EQ(atomic_read(&flow->gct->refcnt), 2);
  dpmodchain_connected(&dp->ipv4chain);
  EXPECT_EQ(atomic_read(&flow->queued), 0);
  EXPECT_EQ(atomic_read(&flow->gct->refcnt), 1) << "the packet's reference was released";
  EXPECT_EQ(sent_ids(), (std::vector<u16>{9}));
  flow->latency_ts = 0x7FFFFFFFFFFFFFFFLL;
  dpmod_flow_destroy(dp->ipv4chain.head, flow);
  ipmasq_put(entry);

  // The IPv6 queue is its own.
  const u8 a[16] = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  dp_snd_packet(dp, skb_of(ipv6(a, a, 17, udp(1, 2, 4))));
  EXPECT_EQ(skb_queue_len(&dp->connmod_queue[1].queue), 1u);
  EXPECT_EQ(v6.connect, 1);
  EXPECT_EQ(dp_destroy(dp), 0) << "destruction flushes what is held";
  dp = nullptr;
}

}  // namespace
