// SIP signalling opening media rules from its SDP, SIP-over-TCP connection
// rules with their timers, and the rate-limit windows, through the WAN
// classification as the core calls it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "platform/procfs.h"
#include "platform/rcu.h"
#include "platform/testing/module_test.h"
#include "platform/time.h"
#include "qos/nqos.h"
#include "qos/nqos_testing_frames.h"
#include "support/ctimer.h"
#include "support/stringlist.h"

namespace {

using namespace nqos_frames;

// The same address as in sdp()'s c= line, so offers from it count as announcing their own address
// and add_rtp4 leaves the NAT hook alone.
constexpr u32 kHost = 0xC0A80114;  // 192.168.1.20

// The scan runs over the whole payload, SIP headers included; those pass unnoticed because their
// second character is not '='. `media` must bring its own line ends, since a last line without
// '\n' is ignored.
std::string sdp(const std::string& media) {
  return "INVITE sip:bob@10.0.0.1 SIP/2.0\r\nContent-Type: application/sdp\r\n\r\n"
         "v=0\r\no=- 1 1 IN IP4 192.168.1.20\r\nc=IN IP4 192.168.1.20\r\nt=0 0\r\n" +
         media;
}

class NqosSip : public platform::testing::ModuleTest {
 protected:
  void TearDown() override {
    nqos_free_all();
    ModuleTest::TearDown();
  }
  // SIP application 0 with RTP class 7 on result 4, its rule on the WAN.
  static void load(const char* rule) {
    // Starting from nothing lets one test load again per case without seeing the previous case's
    // dynamic rules.
    nqos_free_all();
    ASSERT_EQ(nqos_set_appl(0, "sip", 7), 0);
    ASSERT_EQ(nqos_set_result(4, -1, -1, 1, 0, 0xFFFF, 0xFFFF), 0);
    ASSERT_EQ(nqos_add_classifer(2, rule, 4), 0);
    nqos_prepare_start();
    nqos_start();
  }
  // Looked up anew on each call because a start changes the active copy; a reference kept across
  // load() would name the old one.
  static nqos_setgroup& wan() { return nqosglob.copies[nqosglob.active].groups[NQOS_WAN]; }
  // `cut` bytes of the packet stay behind the data, in the buffer.
  static int in(const Bytes& ip, u16 type = 0x0800, unsigned cut = 0) {
    sk_buff* skb = skb_of(ip, type);
    // sip_view ends the payload at the lesser of IP length and skb->tail, so a cut makes the tail
    // decide while the IP header still claims the full length.
    skb_trim(skb, skb->len - cut);
    local_bh_disable();
    const int rc = nqos_wan_classify(skb, nullptr, type, 0, skb->data);
    local_bh_enable();
    // Only a packet that passed is freed here; after any other result the skb is no longer the
    // caller's.
    if (rc == 0) kfree_skb(skb);
    return rc;
  }
  // "proto:sport/class" of every wan-dyn rule, sorted.
  static std::vector<std::string> dyn() {
    // Walks the list without the group's lock, so it fits only where no other thread changes the
    // set.
    std::vector<std::string> v;
    for (tez_clfy* r = wan().dyn.first; r; r = r->next)
      v.push_back(std::to_string(r->ipproto) + ":" + (r->nsport ? std::to_string(r->sport[0].low) : "-") + "/" +
                  std::to_string(r->classvalue) + (r->saddr.family == 6 ? "v6" : ""));
    // add_dyn puts new rules at the head, so list order depends on arrival. The order here is that
    // of strings: "17:..." comes before "6:...".
    std::sort(v.begin(), v.end());
    return v;
  }
  // Advancing the clock runs the due timers, which unlink rules and leave the freeing to call_rcu;
  // the barrier waits until those callbacks are done.
  static void wait_secs(u32 s) {
    platform::advance(u64(s) * 1000);
    rcu_barrier();
  }
};

// A medium's rules are added when the next m= line or the end of the scan is reached, so an
// a=rtcp: line after it still counts. Without one the RTCP port is the next one up: 49170 gives
// 49171. The second medium falls back to 51373 because have_rtcp is cleared at its m= line.
TEST_F(NqosSip, OfferOpensRtpAndRtcpRulesPerMedium) {
  struct {
    const char* what;
    std::string media;
    std::vector<std::string> rules;
  } const cases[] = {
      {"audio", "m=audio 49170 RTP/AVP 0\r\n", {"17:49170/7", "17:49171/7"}},
      {"rtcp port", "m=audio 49170 RTP/AVP 0\r\na=rtcp:50000\r\n", {"17:49170/7", "17:50000/7"}},
      {"two media, no carry-over",
       "m=audio 49170 RTP/AVP 0\r\na=rtcp:50000\r\nm=video 51372 RTP/AVP 31\r\n",
       {"17:49170/7", "17:50000/7", "17:51372/7", "17:51373/7"}},
      {"unterminated last line", "m=audio 49170 RTP/AVP 0", {}},
      {"no port", "m=audio\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    load("ip.proto udp udp.dport 5060");
    EXPECT_EQ(in(ip4(17, 0, udp(5060, 5060, sdp(c.media)), kHost)), 0);
    EXPECT_EQ(dyn(), c.rules);
  }
  // From an IPv6 host the rules name its address.
  load("ip.proto udp udp.dport 5060");
  // The SDP still names an IPv4 address, which does not matter: for IPv6 add_media takes the
  // source from the packet's header and never asks the NAT hook.
  EXPECT_EQ(in(ip6(17, 0, udp(5060, 5060, sdp("m=audio 49170 RTP/AVP 0\r\n"))), 0x86DD), 0);
  EXPECT_EQ(dyn(), (std::vector<std::string>{"17:49170/7v6", "17:49171/7v6"}));
  // The media rule gives the stream its class.
  sk_buff* skb = skb_of(ip6(17, 0, udp(49170, 4000, "rtp")), 0x86DD);
  nqos_wan_classify(skb, nullptr, 0x86DD, 0, skb->data);
  // The 7 is the RTP class set in load(), not the result 4 of the SIP rule.
  EXPECT_EQ(skb->tc_index, 0x8700);
  kfree_skb(skb);
}

// The NAT's view of a port: the hook answers for the router's public
// address; here it maps every port 1000 up, or names another host.
be32 hook_addr;
// Returning 0 means the mapping is known, but add_rtp4 uses the port only if the address equals
// the one it asked for. A zero hook_addr therefore echoes `addr`, and 49170 becomes 50170.
int map_port(u8 proto, be32 addr, u16 port, be32* out_addr, u16* out_port) {
  if (proto != 17) return -1;
  *out_addr = hook_addr == be32{} ? addr : hook_addr;
  *out_port = u16(port + 1000);
  return 0;
}

TEST_F(NqosSip, MediaPortsOfAnotherConnectionAddressAskTheNat) {
  struct {
    const char* what;
    const char* conn;  // the SDP's connection address
    u32 answer;        // the hook's address, 0: the asked one
    std::vector<std::string> rules;
  } const cases[] = {
      {"own address: not asked", "192.168.1.20", 0, {"17:49170/7", "17:49171/7"}},
      {"other address: mapped", "198.51.100.9", 0, {"17:50170/7", "17:50171/7"}},
      {"mapping of another host: kept", "198.51.100.9", 0x0A000002, {"17:49170/7", "17:49171/7"}},
  };
  // The hook outlives the nqos_free_all in load(), so it is set once for the loop and has to be
  // put back by hand for later tests.
  nqos_saddr_port_fn was = nqosglob.saddr_port_hook;
  nqos_set_get_saddr_and_port_hook(reinterpret_cast<void*>(map_port));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hook_addr = c.answer ? cpu_to_be32(c.answer) : be32{};
    load("ip.proto udp udp.dport 5060");
    const std::string body = "INVITE sip:b@x SIP/2.0\r\n\r\nv=0\r\nc=IN IP4 " + std::string(c.conn) +
                             "\r\nm=audio 49170 RTP/AVP 0\r\n";
    in(ip4(17, 0, udp(5060, 5060, body), kHost));
    EXPECT_EQ(dyn(), c.rules);
  }
  nqos_set_get_saddr_and_port_hook(reinterpret_cast<void*>(was));
}

// The first offer would expire at second 60; the second, at 30, moves that to 90. Hence both rules
// are there at 70 and gone at 100, and still two, as same_rule finds them.
TEST_F(NqosSip, RepeatedOffersReArmAndTheSetIsCapped) {
  load("ip.proto udp udp.dport 5060");
  const Bytes offer = ip4(17, 0, udp(5060, 5060, sdp("m=audio 49170 RTP/AVP 0\r\n")), kHost);
  in(offer);
  wait_secs(30);
  in(offer);
  EXPECT_EQ(dyn(), (std::vector<std::string>{"17:49170/7", "17:49171/7"}));
  wait_secs(40);
  EXPECT_EQ(dyn().size(), 2u) << "the second offer re-armed them";
  wait_secs(30);
  EXPECT_TRUE(dyn().empty());
  // A peer announcing ever new ports fills the set up to its cap.
  for (u16 i = 0; i < 200; i++)
    in(ip4(17, 0, udp(5060, 5060, sdp("m=audio " + std::to_string(10000 + 2 * i) + " RTP/AVP 0\r\n")), kHost));
  // The 200 offers ask for 400 different ports with no time passing, so nothing expires meanwhile.
  // At the cap add_dyn frees the new rule; dyncount has to agree with the list's real length.
  EXPECT_EQ(dyn().size(), size_t(NQOS_DYN_MAX));
  EXPECT_EQ(wan().dyncount, u32(NQOS_DYN_MAX));
}

TEST_F(NqosSip, MediaRuleLivesSixtySecondsAfterItsLastPacket) {
  load("ip.proto udp udp.dport 5060");
  in(ip4(17, 0, udp(5060, 5060, sdp("m=audio 49170 RTP/AVP 0\r\n")), kHost));
  wait_secs(50);
  // Runs rtp_action on the rule for 49170 and moves its end from second 60 to 110. The RTCP rule
  // sees no packet, so at second 70 only the first is left.
  in(ip4(17, 0, udp(49170, 4000, "rtp"), kHost));
  wait_secs(20);
  EXPECT_EQ(dyn(), std::vector<std::string>{"17:49170/7"});
  wait_secs(50);
  EXPECT_TRUE(dyn().empty());
}

TEST_F(NqosSip, SipOverTcpRuleEndsTwoSecondsAfterFin) {
  // The packetmatch part is needed: sip_action adds a connection rule only for a TCP rule that
  // carries that flag.
  load("ip.proto tcp tcp.dport 5060 packetmatch INVITE*");
  in(ip4(6, 0, tcp(40000, 5060, 0x18, sdp("m=audio 49170 RTP/AVP 0\r\n")), kHost));
  // The connection rule inherits class 4 from the SIP rule, while the media rules get the RTP
  // class 7.
  EXPECT_EQ(dyn(), (std::vector<std::string>{"17:49170/7", "17:49171/7", "6:40000/4"}));
  // The connection's later offers reach the connection rule.
  in(ip4(6, 0, tcp(40000, 5060, 0x18, sdp("m=video 51372 RTP/AVP 31\r\n")), kHost));
  EXPECT_EQ(dyn().size(), 5u);
  // Flags 0x11 & 0x05 leave the FIN bit, so the connection rule is re-armed for 2 seconds. The
  // 0x18 of the offers leaves nothing and means 60.
  in(ip4(6, 0, tcp(40000, 5060, 0x11, ""), kHost));  // FIN
  wait_secs(1);
  EXPECT_EQ(dyn().size(), 5u);
  wait_secs(2);
  const std::vector<std::string> left = dyn();
  // The media rules run on their own 60-second timers and outlast the connection that announced
  // them.
  EXPECT_EQ(left.size(), 4u);
  EXPECT_EQ(std::count(left.begin(), left.end(), "6:40000/4"), 0);
}

TEST_F(NqosSip, LyingLengthsEndTheScanInsideTheData) {
  const Bytes good = ip4(17, 0, udp(5060, 5060, sdp("m=audio 49170 RTP/AVP 0\r\n")), kHost);
  auto with = [](Bytes b, size_t at, u8 v) {
    b[at] = v;
    return b;
  };
  // Bytes behind the data that a scan to the IP length would read.
  const std::string behind = "m=video 30000 RTP/AVP 31\r\n";
  // The IP length covers the m=video line, but the cut takes it out of the data. A scan past the
  // tail would yield four rules instead of two.
  Bytes longer = ip4(17, 0, udp(5060, 5060, sdp("m=audio 49170 RTP/AVP 0\r\n") + behind), kHost);
  Bytes shorter = good;
  // With a 20-byte IP header, 24 leaves 4 bytes for a UDP header that needs 8.
  put_be16(&shorter[2], 24);
  // Cut to 48 bytes below, with byte 32, the TCP data offset, set to 0xF0: 15 * 4 = 60 bytes of
  // header from byte 20 on would end at 80. Likewise IHL 0x4F claims 60 of 40 bytes, and 0x44 only
  // 16.
  const Bytes tcpgood = ip4(6, 0, tcp(40000, 5060, 0x18, sdp("m=audio 49170 RTP/AVP 0\r\n")), kHost);
  struct {
    const char* what;
    Bytes ip;
    unsigned cut;
    size_t rules;
  } const cases[] = {
      {"total length past the data", longer, unsigned(behind.size()), 2},
      {"total length inside the UDP header", shorter, 0, 0},
      {"IHL past the data", with(Bytes(good.begin(), good.begin() + 40), 0, 0x4F), 0, 0},
      {"IHL below 20", with(good, 0, 0x44), 0, 0},
      {"TCP data offset past the data", with(Bytes(tcpgood.begin(), tcpgood.begin() + 48), 32, 0xF0), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Matching on the protocol alone keeps the ports, which a false IHL would shift, out of the
    // decision.
    load(c.ip[9] == 6 ? "ip.proto tcp" : "ip.proto udp");
    in(c.ip, 0x0800, c.cut);
    EXPECT_EQ(dyn().size(), c.rules);
  }
}

// With interval 0 a window ends in the second it opens, so _check_ratelimit sees now == end. A
// non-zero packet count then opens a new window for each packet; with 0 packets only the first of
// that second passes and the next two are blocked.
TEST_F(NqosSip, RateLimitWindows) {
  struct {
    const char* what;
    u32 packets, interval;
    std::vector<int> first, after;  // answers within the window, then once it ended
    u32 blocked;
  } const cases[] = {
      {"3 per 10 s", 3, 10, {0, 0, 0, -1}, {0, 0}, 1},
      {"interval 0", 3, 0, {0, 0, 0, 0, 0}, {0}, 0},
      {"interval 0, packets 0", 0, 0, {0, -1, -1}, {0}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nqos_free_all();
    // An endtime of 0 means that no window was opened yet. With interval 0 at second 0 the window
    // would store just that, and each packet would look like the first.
    wait_secs(1);  // a window never starts at second 0
    ASSERT_EQ(nqos_add_ratelimit(2, "ip.proto icmp", c.packets, c.interval, 0), 0);
    nqos_prepare_start();
    nqos_start();
    std::vector<int> got;
    for (size_t i = 0; i < c.first.size(); i++) got.push_back(in(ip4(1, 0, Bytes(8, 0))));
    EXPECT_EQ(got, c.first);
    // One second beyond the interval makes now > end, which reopens the window even for a limit of
    // 0 packets.
    wait_secs(c.interval + 1);
    got.clear();
    for (size_t i = 0; i < c.after.size(); i++) got.push_back(in(ip4(1, 0, Bytes(8, 0))));
    EXPECT_EQ(got, c.after);
    const tez_clfy* r = nqosglob.copies[nqosglob.active].groups[NQOS_RLWAN].cfg.first;
    ASSERT_NE(r, nullptr);
    const auto* rl = static_cast<const nqos_ratelimit*>(r->actiondata);
    EXPECT_EQ(rl->blocked, c.blocked);
    // Reopening sets the count to 1 and later packets add to it; `blocked` is kept across windows.
    EXPECT_EQ(rl->count, c.after.size());
    EXPECT_EQ(in(ip4(17, 0, udp(1, 2, ""))), 0) << "other packets pass";
  }
  std::string text;
  // The last case is still loaded: 3 + 1 ICMP packets matched, 2 of them blocked. Its endtime
  // equals now because the interval is 0 and the last packet came in this same second.
  ASSERT_EQ(platform::procfs_read("knolt/nqos/ratelimitwanset", &text), 0);
  const u32 now = ctimer_elapsedsecs();
  EXPECT_EQ(text, "rlwan-cfg:\n  0: ip.proto ICMP (ratelimit) => 0 (# 4, blocked # 2) pakets 0 interval 0 seconds {now " +
                      std::to_string(now) + " endtime " + std::to_string(now) + " count 1}\n");
}

TEST_F(NqosSip, RateLimitOnBothSidesCountsApart) {
  struct {
    u16 flags, early;
    size_t early_n, lan_n, wan_n;
    int rc;
  } const cases[] = {{3, 0, 0, 1, 1, 0}, {3, 1, 1, 0, 1, 0}, {1, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 0, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags * 10 + c.early);
    nqos_free_all();
    EXPECT_EQ(nqos_add_ratelimit(c.flags, "ip.proto icmp", 3, 10, c.early), c.rc);
    // Nothing is started here, so the rules are still in the inactive copy that nqos_add_ratelimit
    // fills.
    nqos_cfgcopy& l = nqosglob.copies[nqosglob.active ^ 1];
    auto n = [](const tez_clfy_set& s) { return s.first ? (s.first->next ? 2u : 1u) : 0u; };
    EXPECT_EQ(n(l.groups[NQOS_RLEARLYLAN].cfg), c.early_n);
    EXPECT_EQ(n(l.groups[NQOS_RLLAN].cfg), c.lan_n);
    EXPECT_EQ(n(l.groups[NQOS_RLWAN].cfg), c.wan_n);
    tez_clfy* lan = l.groups[c.early ? NQOS_RLEARLYLAN : NQOS_RLLAN].cfg.first;
    tez_clfy* w = l.groups[NQOS_RLWAN].cfg.first;
    if (lan && w) {
      // For flags 3 the LAN side gets a clone with its own record; a shared one would add up both
      // directions and be freed twice by ratelimit_prefree.
      EXPECT_NE(lan->actiondata, w->actiondata) << "own counters";
    }
  }
}

}  // namespace

namespace {

class NqosTsan : public NqosSip {};

// Four processors classify SIP offers, their media and the router's own
// packets while the daemon's side loads and starts new configurations,
// swaps the whitelist and lets the dynamic rules expire.
TEST_F(NqosTsan, ClassificationMeetsLoadingStartsAndExpiry) {
  // Unlike load() it does not free the old configuration first, since it runs while the other
  // threads are classifying.
  auto configure = [] {
    ASSERT_EQ(nqos_set_appl(0, "sip", 7), 0);
    ASSERT_EQ(nqos_set_result(4, 0x20, -1, 1, 0, 0xFFFF, 0xFFFF), 0);
    ASSERT_EQ(nqos_add_classifer(2, "ip.proto udp udp.dport 5060", 4), 0);
    ASSERT_EQ(nqos_add_classifer(4, "ip.proto icmp", 4), 0);
    ASSERT_EQ(nqos_add_ratelimit(2, "ip.proto tcp", 1000, 1, 0), 0);
    spin_lock_bh(&nqos_spinlock);
    nqos_prepare_start();
    spin_unlock_bh(&nqos_spinlock);
    nqos_start();
  };
  configure();
  std::atomic<bool> done{false};
  std::atomic<u64> classified{0};
  std::vector<std::thread> cpus;
  for (unsigned t = 0; t < 4; t++)
    cpus.emplace_back([&, t] {
      for (u32 i = 0; !done.load(); i++) {
        // Even ports leave the odd one above for RTCP. Threads start 8000 ports apart and use less
        // than 4000, so they never announce the same port; the highest is 20000 + (12000 + 1999) *
        // 2 = 47998.
        const u16 port = u16(20000 + (t * 4000 + i % 2000) * 2);
        const Bytes offer =
            ip4(17, 0, udp(5060, 5060, sdp("m=audio " + std::to_string(port) + " RTP/AVP 0\r\n")), kHost);
        const Bytes media = ip4(17, 0, udp(port, 4000, "rtp"), kHost);
        const Bytes own = ip4(1, 0, Bytes(8, 0));
        const Bytes seg = ip4(6, 0, tcp(1, 2, 0x10, ""));
        for (const Bytes* b : {&offer, &media, &seg}) {
          sk_buff* skb = skb_of(*b);
          local_bh_disable();
          const int rc = nqos_wan_classify(skb, nullptr, 0x0800, 0, skb->data);
          local_bh_enable();
          // The TCP segment can exceed the limit of 1000 per second, so a result other than 0 is
          // expected here.
          if (rc == 0) kfree_skb(skb);
        }
        sk_buff* skb = skb_of(own);
        local_bh_disable();
        nqos_local_classify(skb);
        nqos_set_tos(skb);
        nqos_set_skb_prio(skb);
        local_bh_enable();
        kfree_skb(skb);
        classified.fetch_add(1);
      }
    });
  MACADDRLIST* list = nullptr;
  const u8 mac[6] = {2, 0, 0, 0, 0, 1};
  ASSERT_EQ(macaddrlist_append_macaddr(&list, mac), 0);
  for (int round = 0; round < 20; round++) {
    // Waiting for 20 more rounds of packets, counted over the four threads together, makes each
    // new configuration meet traffic before the next replaces it.
    const u64 seen = classified.load();
    while (classified.load() < seen + 20) std::this_thread::yield();
    configure();
    spin_lock_bh(&nqos_spinlock);
    // The last round, 19, sets null, so the list is no longer the whitelist when it is freed
    // below.
    nqos_set_mac_whitelist(round % 2 ? nullptr : list);
    spin_unlock_bh(&nqos_spinlock);
    nqos_whitelist_release();
    // 61 seconds exceed the 60 of a media rule, so timers unlink rules while the other threads add
    // and re-arm them.
    platform::advance(61000);
  }
  done = true;
  // The threads must have ended before the list and the configuration they classify against are
  // freed.
  for (auto& c : cpus) c.join();
  macaddrlist_free(&list);
  EXPECT_LE(wan().dyncount, u32(NQOS_DYN_MAX));
  nqos_free_all();
  // Waits for the rule frees that expired timers handed to call_rcu, so that none runs after the
  // test.
  rcu_barrier();
}

}  // namespace
