// The NetBIOS filter: NetBIOS ports with the NetBIOS filter, browse frames
// with the browse filter (the mailslot name counted from the third, the
// source name at once), the VPN exception, only present bytes read, and the
// fragment answers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "config/schemas/vpncfg.h"
#include "nat/ipfilter_testing.h"
#include "vpn/ipsecassoc.h"

namespace {

using dptest::Bytes;

const u32 kHost = 0xC0A80105, kBcast = 0xC0A801FF;

// A UDP datagram of `l4len` bytes from the transport header on.
Bytes udp_of(u16 sport, u16 dport, size_t l4len) { return dptest::ipv4(kHost, kBcast, 17, dptest::udp(sport, dport, l4len - 8)); }

// A browse datagram: the mailslot name at 159 of the transport header.
Bytes browse(size_t l4len, u16 port = 138) {
  Bytes b = udp_of(port, port, l4len);
  if (l4len >= 159 + 17) memcpy(&b[20 + 159], "\\MAILSLOT\\BROWSE", 17);
  return b;
}
// A datagram whose NetBIOS source name is the browse name.
Bytes browse_name(size_t l4len) {
  Bytes b = udp_of(138, 138, l4len);
  memcpy(&b[20 + 22], "\x20" "ABACFPFPENFDECFCEPFHFDEFFPFPACAB", 34);
  return b;
}

class NbtFlt : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    dp = pipe(DP_PKTTYPE_RAWIP, 0, {"nbtflt"});
    ASSERT_NE(dp, nullptr);
    mod = dp_module_get(dp, "nbtflt");
    ipsecassoc_answers = {};
  }
  void TearDown() override {
    ipsecassoc_answers = {};
    dp_destroy(dp);
    DpTest::TearDown();
  }
  std::string send(const Bytes& b) {
    snd_.events.clear();
    dp_snd_packet(dp, dptest::skb_of(b));
    return snd_.events.size() == 1 ? snd_.events[0] : "?";
  }
  datapipe* dp = nullptr;
  dpmod* mod = nullptr;
};

struct Case {
  const char* name;
  u32 netbios, browse;
  Bytes pkt;
  const char* result;
};

TEST_F(NbtFlt, PacketsBySwitch) {
  Bytes two_port_bytes = udp_of(137, 137, 8);
  two_port_bytes.resize(22);  // the source port only
  two_port_bytes[3] = 22;
  Bytes short_name = browse_name(60);
  short_name.resize(20 + 55);
  const Case cases[] = {
      {"name service broadcast", 1, 0, udp_of(137, 137, 58), "snddrop:8"},
      {"NetBIOS as source port", 1, 0, dptest::ipv4(kHost, kBcast, 6, dptest::tcp(139, 40000, 1, 0, 0x12)),
       "snddrop:8"},
      {"endpoint mapper", 1, 0, dptest::ipv4(kHost, kBcast, 6, dptest::tcp(40000, 135, 1, 0, 0x02)), "snddrop:8"},
      {"other port", 1, 0, udp_of(40000, 53, 30), "snd"},
      {"ICMP", 1, 1, dptest::ipv4(kHost, kBcast, 1, dptest::icmp(8, 0)), "snd"},
      {"switches off", 0, 0, udp_of(137, 137, 58), "snd"},
      {"SMB with only the browse filter", 0, 1, dptest::ipv4(kHost, kBcast, 6, dptest::tcp(40000, 445, 1, 0, 0x02)),
       "snd"},
      {"without 4 port bytes no NetBIOS", 1, 1, two_port_bytes, "snd"},
      {"a 300-byte datagram is no browse frame", 0, 1, browse(300), "snd"},
      {"the browse source name at once", 0, 1, browse_name(60), "snddrop:8"},
      {"the source name needs its bytes", 0, 1, short_name, "snd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dp_set_netbiosfilter(dp, c.netbios);
    dp_set_netbiosbrowsefilter(dp, c.browse);
    EXPECT_EQ(send(c.pkt), c.result);
    EXPECT_EQ(dp->netbiosbrowse_state, 0u);
  }
  EXPECT_STREQ(dropreason2str(DP_DROP_BY_NETBIOS_FILTER), "by netbios filter");
  EXPECT_EQ(dp->dropcounter[DP_DROP_BY_NETBIOS_FILTER][0], 4u);
}

// The first two browse-mailslot datagrams after an address change pass.
TEST_F(NbtFlt, BrowseFramesCountFromTheThird) {
  dp_set_netbiosbrowsefilter(dp, 1);
  for (const size_t len : {176u, 275u}) EXPECT_EQ(send(browse(len)), "snd") << len;
  EXPECT_EQ(send(browse(200, 137)), "snddrop:8");
  EXPECT_EQ(send(browse(200)), "snddrop:8");
  EXPECT_EQ(send(browse(175)), "snd");  // too short to hold the name
  dp_call_notifier(dp, DP_IPV4_ADDR_CHANGED);
  EXPECT_EQ(dp->netbiosbrowse_state, 0u);
  EXPECT_EQ(send(browse(200)), "snd");
  EXPECT_EQ(send(browse(200)), "snd");
  EXPECT_EQ(send(browse(200)), "snddrop:8");
  // Switching the filter starts again.
  dp_set_netbiosbrowsefilter(dp, 1);
  EXPECT_EQ(send(browse(200)), "snd");
}

TEST_F(NbtFlt, VpnConnectionThatAllowsNetbios) {
  dp_set_netbiosfilter(dp, 1);
  vpnconnection conn{};
  ipsecassoc_answers.premasq_conn = &conn;
  EXPECT_EQ(send(udp_of(137, 137, 58)), "snddrop:8");
  conn.dont_filter_netbios = 1;
  EXPECT_EQ(send(udp_of(137, 137, 58)), "snd");
  // The fragment query does not ask the VPN.
  ipfragid f{};
  EXPECT_EQ(filtertest::fragquery(mod, true, filtertest::fragment(udp_of(137, 137, 58), 0, true), &f), IPFRAG_DROP);
}

TEST_F(NbtFlt, Fragments) {
  const Bytes first = filtertest::fragment(udp_of(138, 138, 200), 0, true);
  const Bytes later = filtertest::fragment(udp_of(138, 138, 200), 100, false);
  ipfragid f{};
  filtertest::frag_record(&f, 17, 138, 138);
  struct {
    const char* name;
    u32 netbios, browse;
    const Bytes& pkt;
    int answer;
  } const cases[] = {
      {"first, NetBIOS filter", 1, 0, first, IPFRAG_DROP},
      {"later waits for it", 1, 0, later, IPFRAG_WAIT},
      {"first, browse filter", 0, 1, first, IPFRAG_DROP},
      {"off: the next answer", 0, 0, later, IPFRAG_PASS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dp_set_netbiosfilter(dp, c.netbios);
    dp_set_netbiosbrowsefilter(dp, c.browse);
    EXPECT_EQ(filtertest::fragquery(mod, true, c.pkt, &f), c.answer);
  }
  // The fragments themselves: the first is NetBIOS, a later one never is;
  // the browse filter plays no part.
  dp_set_netbiosfilter(dp, 1);
  dp_set_netbiosbrowsefilter(dp, 0);
  snd_.events.clear();
  mod->snd_frag(mod, dptest::skb_of(first), &f);
  mod->snd_frag(mod, dptest::skb_of(later), &f);
  dp_set_netbiosfilter(dp, 0);
  dp_set_netbiosbrowsefilter(dp, 1);
  mod->snd_frag(mod, dptest::skb_of(first), &f);
  EXPECT_EQ(snd_.events, (std::vector<std::string>{"snddrop:8", "snd", "snd"}));
}

}  // namespace

namespace {

class NbtFltSmpTsan : public dptest::DpTest {};

std::atomic<int> g_passed, g_dropped;
void count_pass(void*, sk_buff* skb) {
  g_passed++;
  kfree_skb(skb);
}
void count_drop(void*, sk_buff* skb, u32 reason) {
  if (reason == DP_DROP_BY_NETBIOS_FILTER) g_dropped++;
  kfree_skb(skb);
}

// Browse frames counted on four processors while the address changes and
// the filter is switched: every frame passes or is dropped, none is lost.
TEST_F(NbtFltSmpTsan, BrowseCounterOnEveryProcessor) {
  constexpr int kSenders = 4, kRounds = 400;
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, count_pass, count_drop, nullptr, nullptr, count_pass,
                           count_drop, nullptr);
  ASSERT_NE(dp, nullptr);
  ASSERT_EQ(dp_add_module(dp, "nbtflt"), 0);
  ASSERT_EQ(dp_create_complete(dp), 0);
  dp_set_netbiosbrowsefilter(dp, 1);
  g_passed = g_dropped = 0;
  const Bytes frame = browse(200);
  std::atomic<int> running{kSenders};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++)
    senders.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) dp_snd_packet(dp, dptest::skb_of(frame));
      running--;
    });
  for (int tick = 0; running.load() > 0; tick++) {
    if (tick % 2)
      dp_call_notifier(dp, DP_IPV4_ADDR_CHANGED);
    else
      dp_set_netbiosbrowsefilter(dp, 1);
    std::this_thread::yield();
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(g_passed + g_dropped, kSenders * kRounds);
  EXPECT_EQ(u32(g_dropped.load()), dp->dropcounter[DP_DROP_BY_NETBIOS_FILTER][0]);
  dp_destroy(dp);
}

}  // namespace
