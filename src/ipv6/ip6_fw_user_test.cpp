// The IPv6 per-user firewall with a fake user manager registered as the
// real one registers: tagged, tag-19 and blocked clients and their
// redirects, the profile's set and its results, a stale index, the VPN's
// unique local destinations, the URL filter's entry points by filter flags,
// fragments and their queries, server answers, the hijack and local-proxy
// operations and the "access_sets" view byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/knolt_services.h"
#include "datapipe/dpstandin_log.h"
#include "datapipe/dpstandin_testing.h"
#include "ipv6/ipv6_ops.h"
#include "nat/ipfilter_testing.h"
#include "nat/ipfw_user.h"
#include "nat/ipfw_user_testing.h"
#include "platform/procfs.h"
#include "urlfilter/http_filter_int.h"

namespace {

using dptest::Bytes;
using filtertest::make_set;

const u8 kClient[16] = {0x20, 0x01, 0x0d, 0xb8, 0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x14};
const u8 kServer[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};
const u8 kUla[16] = {0xfd, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

using fwusertest::FakeUserman;
using fwusertest::g_um;
using fwusertest::register_slots;
using fwusertest::um_lookup;

Bytes tcp_to(u16 port, const u8* dst = kServer) {
  return dptest::ipv6(kClient, dst, 6, dptest::tcp(40000, port, 1, 0, 0x02));
}
Bytes udp_to(u16 port, const u8* dst = kServer) { return dptest::ipv6(kClient, dst, 17, dptest::udp(40000, port, 20)); }
Bytes echo(const u8* dst = kServer) { return dptest::ipv6(kClient, dst, 58, dptest::icmp(128, 0)); }

class Ip6FwUser : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    g_um = &um;
    dp = pipe(DP_PKTTYPE_RAWIP, DP_SEC_HOST, {"ip6_fw_user"});
    ASSERT_NE(dp, nullptr);
    dp_setname(dp, "internet");
    mod = dp_module_get(dp, "ip6_fw_user");
    // The rejects answer from an address of the router.
    static const u8 kLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    dp_set_ipv6_linklocal(dp, kLinkLocal, nullptr);
    dp_standin_log_clear();
  }
  // The user manager is unregistered first, then the pipe goes, and only then the sets: the module
  // works with the owner's sets, not copies, so they have to last as long as the pipe.
  void TearDown() override {
    http_filter_standin_takes = 0;
    knolt_userman_register(nullptr);
    dp_destroy(dp);
    for (ipaccessset* s : sets) ipaccess_destroy_set(s);
    g_um = nullptr;
    dp_standin_log_clear();
    DpTest::TearDown();
  }
  // What leaves the pipe for one packet of the client with `tag`, and the
  // next header of what came back to the host ("rcv/58").
  std::string send(const Bytes& b, u16 tag) {
    snd_.events.clear();
    rcv_.events.clear();
    rcv_.packets.clear();
    sk_buff* skb = dptest::skb_of(b);
    skb->mark = tag;
    dp_snd_packet(dp, skb);
    std::string e;
    for (const auto& x : snd_.events) e += x;
    for (const auto& x : rcv_.events) e += x;
    // Byte 6 of an IPv6 header is the next header: a TCP reset gives "rcv/6", an ICMPv6 refusal
    // "rcv/58". A packet taken on the way leaves the text empty.
    if (!rcv_.packets.empty() && rcv_.packets[0].size() > 6) e += "/" + std::to_string(rcv_.packets[0][6]);
    return e;
  }
  FakeUserman um;
  datapipe* dp = nullptr;
  dpmod* mod = nullptr;
  std::vector<ipaccessset*> sets;
};

// One row: the slots registered and the fake's fields, the packet with its tag, and what must come
// of it. In answer, 0 lets an asked slot reply and -1 makes it decline. answered_by lists the
// slots that were asked, so a slot that declines is in it too.
struct Case {
  const char* name;
  std::vector<int> slots;
  u32 profile, second;
  int answer;
  u16 tag;
  Bytes pkt;
  const char* result;
  std::vector<int> answered_by;
};

TEST_F(Ip6FwUser, TaggedRestrictedBlockedAndSetClients) {
  ipaccessset* deny_all = make_set({}, IPACCESS_DENY, "kids");
  // The rules go in order with deny as the default: UDP 5010 meets the reject and brings back an
  // ICMPv6 message, TCP 80 is permitted, and UDP 9 matches nothing and is dropped.
  ipaccessset* web = make_set({"reject udp any any eq 5010", "permit tcp any any eq 80", "permit udp any any eq 53",
                               "permit tcp any any eq 53", "permit icmp any any"},
                              IPACCESS_DENY, "web");
  sets = {deny_all, web};
  // The low half of an index is the entry's place counted from one, and the whole index has to
  // match the entry's. With two entries, 0x10003 is past the end, and 0x30002 finds the second
  // entry but differs from its 0x20002, so neither has a set.
  const dp_user_access_set table[] = {{0x10001, deny_all}, {0x20002, web}};
  ASSERT_EQ(dp_set_ip6_fw_user_access_sets(dp, 2, table), 0);
  // Rows with profile 1 are blocked clients: a web port goes to slot 7, or to slot 6 when second
  // is set, but slot 7 alone is not asked; 443 gets a reset with no slot asked, and UDP an ICMPv6
  // refusal. Under tag 19 DNS still has to get past the client's set.
  const Case cases[] = {
      {"tagged: port 80 answered by slot 9", {5, 9}, 0, 0, 0, 7, tcp_to(80), "rcv/6", {9}},
      {"tagged: slot 9 declines", {5, 9}, 0, 0, -1, 7, tcp_to(80), "snd", {9}},
      {"tagged: slot 9 needs slot 5", {9}, 0, 0, 0, 7, tcp_to(80), "snd", {}},
      {"tag 0: no redirect", {5, 9}, 0, 0, 0, 0, tcp_to(80), "snd", {}},
      {"tagged: only port 80", {5, 9}, 0, 0, 0, 7, tcp_to(8080), "snd", {}},
      {"tag 19: port 80 answered by slot 11, never slot 9", {5, 9, 11}, 0, 0, 0, 19, tcp_to(80), "rcv/6", {11}},
      {"tag 19: port 80 unanswered", {11}, 0, 0, -1, 19, tcp_to(80), "snddrop:6", {11}},
      {"tag 19: DNS over UDP", {}, 0, 0, 0, 19, udp_to(53), "snd", {}},
      {"tag 19: DNS over TCP", {}, 0, 0, 0, 19, tcp_to(53), "snd", {}},
      {"tag 19: ICMPv6", {}, 0, 0, 0, 19, echo(), "snd", {}},
      {"tag 19: other UDP", {}, 0, 0, 0, 19, udp_to(5000), "snddrop:6", {}},
      {"tag 19: DNS subject to its set", {}, 0x10001, 0, 0, 19, udp_to(53), "snddrop:6", {}},
      {"tag 19: DNS its set permits", {}, 0x20002, 0, 0, 19, tcp_to(53), "snd", {}},
      {"blocked: 8080 answered by slot 7", {6, 7}, 1, 0, 0, 7, tcp_to(8080), "rcv/6", {7}},
      {"blocked, second flag: slot 6", {6, 7}, 1, 1, 0, 7, tcp_to(3128), "rcv/6", {6}},
      {"blocked, only slot 7: reset unanswered", {7}, 1, 0, 0, 7, tcp_to(80), "rcv/6", {}},
      {"blocked: 443 reset", {6, 7}, 1, 0, 0, 7, tcp_to(443), "rcv/6", {}},
      {"blocked: UDP refused", {6, 7}, 1, 0, 0, 7, udp_to(53), "rcv/58", {}},
      {"set denies", {}, 0x10001, 0, 0, 7, tcp_to(80), "snddrop:6", {}},
      {"set permits", {}, 0x20002, 0, 0, 7, tcp_to(80), "snd", {}},
      {"set rejects", {}, 0x20002, 0, 0, 7, udp_to(5010), "rcv/58", {}},
      {"set's default denies", {}, 0x20002, 0, 0, 7, udp_to(9), "snddrop:6", {}},
      {"a profile beyond the count: no set", {}, 0x10003, 0, 0, 7, udp_to(9), "snd", {}},
      {"a stale index: no set", {}, 0x30002, 0, 0, 7, udp_to(9), "snd", {}},
      {"no profile", {}, 0, 0, 0, 7, udp_to(9), "snd", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    register_slots(c.slots);
    um.profile = c.profile;
    um.second = c.second;
    um.answer = c.answer;
    um.answered_by.clear();
    EXPECT_EQ(send(c.pkt, c.tag), c.result);
    EXPECT_EQ(um.answered_by, c.answered_by);
  }
  // An answered request went back to the client turned around.
  register_slots({5, 9});
  um.profile = 0;
  um.answer = 0;
  send(tcp_to(80), 7);
  ASSERT_EQ(rcv_.packets.size(), 1u);
  // Offset 24 is the destination address of the IPv6 header.
  EXPECT_EQ(memcmp(&rcv_.packets[0][24], kClient, 16), 0);
}

// On a VPN pipe a unique local destination has no set and no diversion;
// the redirect and tag-19 rules still hold.
TEST_F(Ip6FwUser, VpnPipesKeepTheirUniqueLocalNetworks) {
  register_slots({5, 9});
  ipaccessset* deny_all = make_set({}, IPACCESS_DENY, "kids");
  sets = {deny_all};
  const dp_user_access_set table[] = {{0x10001, deny_all}};
  ASSERT_EQ(dp_set_ip6_fw_user_access_sets(dp, 1, table), 0);
  um.profile = 0x10001;
  // 0x11 turns on both the HTTP and the HTTPS diversion. Without it the empty log would prove
  // nothing for the port 443 row, which would go to the filter if its destination were not unique
  // local.
  um.flags = 0x11;
  struct {
    const char* name;
    u32 vpntype;
    u16 tag;
    Bytes pkt;
    // How often the user manager was asked; 0 for the unique local rows on a VPN shows that the
    // profile is not even looked up there.
    int lookups;
    const char* result;
  } const cases[] = {
      {"WireGuard, ULA", 2, 7, tcp_to(443, kUla), 0, "snd"},
      {"IPsec, ULA", 1, 7, udp_to(9, kUla), 0, "snd"},
      {"WireGuard, global", 2, 7, udp_to(9), 1, "snddrop:6"},
      {"no VPN, ULA", 0, 7, udp_to(9, kUla), 1, "snddrop:6"},
      {"WireGuard, ULA, tag 19", 2, 19, udp_to(9, kUla), 0, "snddrop:6"},
      {"WireGuard, ULA, redirect", 2, 7, tcp_to(80, kUla), 0, "rcv/6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dp_setvpntype(dp, c.vpntype);
    um.lookups = 0;
    dp_standin_log_clear();
    EXPECT_EQ(send(c.pkt, c.tag), c.result);
    EXPECT_EQ(um.lookups, c.lookups);
    EXPECT_EQ(dptest::standin_calls(), std::vector<std::string>{});  // never the URL filter
  }
}

// Bit 0x1 turns on the filter for the HTTP ports, 0x10 for HTTPS and QUIC on port 443. Tag 0 keeps
// a client out of the HTTP filter only. With no slots registered, no redirect can take port 80
// first.
TEST_F(Ip6FwUser, UrlFilterByFlags) {
  register_slots({});
  struct {
    const char* name;
    u32 flags;
    u16 tag;
    Bytes pkt;
    std::vector<std::string> calls;
  } const cases[] = {
      {"no flags", 0, 7, tcp_to(80), {}},
      {"HTTP", 1, 7, tcp_to(8080), {"http_filter_IPv6_packet_from_client(0x1)"}},
      {"HTTP 3128", 1, 7, tcp_to(3128), {"http_filter_IPv6_packet_from_client(0x1)"}},
      {"tag 0: never HTTP", 0x11, 0, tcp_to(80), {}},
      {"tag 0: HTTPS", 0x11, 0, tcp_to(443), {"https_filter_IPv6_packet_from_client(0x11)"}},
      {"tag 0: QUIC", 0x11, 0, udp_to(443), {"http_filter_quic_packet_from_client(0x11)"}},
      {"HTTPS needs 0x10", 1, 7, tcp_to(443), {}},
      {"DNS", 0x11, 7, udp_to(53), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    um.flags = c.flags;
    dp_standin_log_clear();
    EXPECT_EQ(send(c.pkt, c.tag), "snd");  // the stand-in takes nothing
    EXPECT_EQ(dptest::standin_calls(), c.calls);
  }
  // A packet the filter takes goes no further.
  http_filter_standin_takes = 1;
  um.flags = 0x10;
  EXPECT_EQ(send(tcp_to(443), 7), "");
  EXPECT_EQ(send(udp_to(443), 7), "");
  http_filter_standin_takes = 0;
  // Web servers' answers on 80, 3128 and 8080 meet the filter, which has no
  // session for them; 443 passes by.
  for (u16 port : {80, 3128, 8080, 443}) {
    rcv_.events.clear();
    dp_rcv_packet(dp, dptest::skb_of(dptest::ipv6(kServer, kClient, 6, dptest::tcp(port, 40000, 1, 1, 0x12))));
    EXPECT_EQ(rcv_.events, std::vector<std::string>{"rcv"}) << port;
  }
  Bytes proxy = dptest::ipv6(kServer, kClient, 6, dptest::tcp(8181, 40000, 1, 1, 0x12));
  sk_buff* skb = dptest::skb_of(proxy);
  dp_standin_log_clear();
  // The TCP header starts 40 bytes in, right after the fixed IPv6 header. A return of 0 leaves the
  // buffer with the caller, which is why the test frees it.
  EXPECT_EQ(dp_ip6_fw_user_hijacked_tcp_connection(dp, skb, skb->data, skb->data + 40), 0);
  EXPECT_EQ(dptest::last_standin_call(), "http_filter_hijacked_ipv6_tcp_connection()");
  kfree_skb(skb);
  // The local proxy's address is the URL filter's, whichever pipe passes it.
  dp_ip6_fw_user_set_local_proxy_ipv6(nullptr, kUla);
  EXPECT_EQ(memcmp(g_local_proxy_ipv6, kUla, 16), 0);
  // The address is a global of the URL filter and would otherwise stay set for later tests.
  memset(g_local_proxy_ipv6, 0, 16);
}

// Injected packets pass unasked; fragments of a client with a set drop,
// a blocked client's are refused, while every fragment query passes.
TEST_F(Ip6FwUser, InjectedPacketsAndFragments) {
  register_slots({});
  // Permits everything by default, yet the fragment below is dropped: having a set is enough, even
  // one that permits.
  ipaccessset* s = make_set({}, IPACCESS_PERMIT, "s");
  sets = {s};
  const dp_user_access_set table[] = {{0x10001, s}};
  ASSERT_EQ(dp_set_ip6_fw_user_access_sets(dp, 1, table), 0);
  um.profile = 0x10001;
  sk_buff* skb = dptest::skb_of(udp_to(9));
  skb->mark = 7;
  // The flag goes into the control block and the packet straight to the module's slot. It has a
  // tag and a client with a set, so only the flag explains why no lookup is made.
  DP_PACKET_CB(skb)->flags |= DP_CB_INJECTED;
  snd_.events.clear();
  mod->snd_packet(mod, skb);
  EXPECT_EQ(snd_.events, std::vector<std::string>{"snd"});
  EXPECT_EQ(um.lookups, 0);

  // A fragment header: next header 17, then 0x0001 for offset 0 with more fragments to come, then
  // identification 9. The UDP header therefore sits in this first fragment.
  Bytes fh{17, 0, 0, 1, 0, 0, 0, 9};
  const Bytes u = dptest::udp(40000, 9, 8);
  fh.insert(fh.end(), u.begin(), u.end());
  const Bytes frag = dptest::ipv6(kClient, kServer, 44, fh);
  ipfragid f{};
  struct {
    const char* name;
    u32 profile;
    const char* result;
  } const cases[] = {
      {"a set: dropped", 0x10001, "snddrop:6"},
      {"blocked: refused", 1, "rcv"},
      {"no set: passed", 0, "snd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    um.profile = c.profile;
    // The query passes even for a blocked client; the refusal comes when the fragment itself is
    // sent.
    EXPECT_EQ(filtertest::fragquery(mod, true, frag, &f), IPFRAG_PASS);
    snd_.events.clear();
    rcv_.events.clear();
    sk_buff* fs = dptest::skb_of(frag);
    fs->mark = 7;
    mod->snd_frag(mod, fs, &f);
    std::string e;
    for (const auto& x : snd_.events) e += x;
    for (const auto& x : rcv_.events) e += x;
    EXPECT_EQ(e, c.result);
  }
}

TEST_F(Ip6FwUser, AccessSetsViewAndOperationsWithoutTheModule) {
  cprocfs_dir* root = cprocfs_create_root_dir("fwu6");
  ASSERT_NE(root, nullptr);
  dp_cprocfs_attach_dir(dp, root);
  std::string out;
  ASSERT_EQ(platform::procfs_read("fwu6/internet/ip6_fw_user/access_sets", &out), 0);
  EXPECT_EQ(out, "space for 0 sets (NOT configured)\n");
  ipaccessset* a = make_set({"deny udp any any eq 5010"}, IPACCESS_PERMIT, "kids");
  ipaccessset* b = make_set({}, IPACCESS_DENY, "guests");
  sets = {a, b};
  const dp_user_access_set table[] = {{0x10001, a}, {0, nullptr}, {0x30003, b}};
  ASSERT_EQ(dp_set_ip6_fw_user_access_sets(dp, 3, table), 0);
  ASSERT_EQ(platform::procfs_read("fwu6/internet/ip6_fw_user/access_sets", &out), 0);
  // A rule from any to any holds for both families and is printed once for each.
  EXPECT_EQ(out,
            "space for 3 sets (configured)\n"
            "0: set kids permit\n  IPv4 deny udp any any eq 5010\n  IPv6 deny udp any any eq 5010\n"
            "2: set guests deny\n"
            "2 sets configured\n");
  u32 n = 0;
  const dp_user_access_set* got = nullptr;
  EXPECT_EQ(ip6_fw_user_installed(dp, &n, &got), 1);
  // The very same pointer comes back: the array is kept, not copied.
  EXPECT_EQ(got, table);
  EXPECT_EQ(n, 3u);
  // Without the module there is nothing to install and no filter.
  datapipe* plain = pipe(DP_PKTTYPE_RAWIP, 0, {"dpstat"});
  EXPECT_EQ(dp_set_ip6_fw_user_access_sets(plain, 1, table), -1);
  EXPECT_EQ(ip6_fw_user_installed(plain, &n, &got), -1);
  EXPECT_EQ(dp_ip6_fw_user_hijacked_tcp_connection(plain, nullptr, nullptr, nullptr), 0);
  dp_destroy(plain);
  cprocfs_delete_dir(root);
}

}  // namespace
