// The per-user firewall with a fake user manager registered as the real one
// registers: blocked and restricted clients, answered web requests turned
// back to the client, the profile's set, the VPN's private destinations,
// the URL filter's entry points by filter flags, fragments, and the
// "access_sets" view byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/knolt_services.h"
#include "datapipe/dpstandin_log.h"
#include "datapipe/dpstandin_testing.h"
#include "nat/ipfilter_testing.h"
#include "nat/ipfw_user.h"
#include "nat/ipfw_user_testing.h"
#include "nat/nat_core.h"
#include "platform/procfs.h"

namespace {

using dptest::Bytes;
using filtertest::make_set;

// Sends single packets of one client through a pipe made with the `ipfw_user` module and compares
// what leaves it, and on which side, with an expected event string. The global g_um links the fake
// user manager's plain functions to the running test's object, so it has to be set before the
// first packet. A test registers its answer slots, fills in the profile and flags, installs access
// sets where it needs them and then sends. The last test builds its pipes by hand, so that single
// allocations of the attach can fail.
const u32 kClient = 0xC0A8B214, kServer = 0xCB007107;

using fwusertest::FakeUserman;
using fwusertest::g_um;
using fwusertest::register_slots;
using fwusertest::um_lookup;

// Flag byte 0x02 is SYN alone, so each of these packets looks like the first one of a new
// connection from port 40000.
Bytes tcp_to(u16 port, u32 dst = kServer) { return dptest::ipv4(kClient, dst, 6, dptest::tcp(40000, port, 1, 0, 0x02)); }
Bytes udp_to(u16 port, u32 dst = kServer) { return dptest::ipv4(kClient, dst, 17, dptest::udp(40000, port, 20)); }
// ICMP type 8, code 0 is an echo request, a packet without ports.
Bytes echo() { return dptest::ipv4(kClient, kServer, 1, dptest::icmp(8, 0)); }

class IpFwUser : public dptest::DpTest {
 protected:
  // The pipe comes after g_um, because um_lookup dereferences that pointer without a check. The
  // log is cleared last, so that a test does not see what building the pipe wrote.
  void SetUp() override {
    DpTest::SetUp();
    g_um = &um;
    dp = pipe(DP_PKTTYPE_RAWIP, DP_SEC_HOST, {"ipfw_user"});
    ASSERT_NE(dp, nullptr);
    mod = dp_module_get(dp, "ipfw_user");
    dp_standin_log_clear();
  }
  // The order matters: first the manager's functions are unregistered, then the pipe goes, and
  // only then the sets it was given. g_um is cleared after the pipe is gone.
  void TearDown() override {
    knolt_userman_register(nullptr);
    dp_destroy(dp);
    for (ipaccessset* s : sets) ipaccess_destroy_set(s);
    g_um = nullptr;
    dp_standin_log_clear();
    DpTest::TearDown();
  }
  // What leaves the pipe for one packet of the client with `key`; the
  // protocol of what came back to the host after the event ("rcv/1").
  std::string send(const Bytes& b, u16 key) {
    snd_.events.clear();
    rcv_.events.clear();
    rcv_.packets.clear();
    sk_buff* skb = dptest::skb_of(b);
    skb->mark = key;
    dp_snd_packet(dp, skb);
    std::string e;
    // Events of both sides are joined without a separator, send side first, so a packet that left
    // twice gives a string that no case expects.
    for (const auto& x : snd_.events) e += x;
    for (const auto& x : rcv_.events) e += x;
    // Byte 9 of an IPv4 header is the protocol: a TCP packet sent back to the host gives "rcv/6",
    // an ICMP message "rcv/1".
    if (!rcv_.packets.empty()) e += "/" + std::to_string(rcv_.packets[0][9]);
    return e;
  }
  FakeUserman um;
  datapipe* dp = nullptr;
  dpmod* mod = nullptr;
  // Filled by the tests and destroyed in TearDown; a set that is made but not listed here would
  // leak.
  std::vector<ipaccessset*> sets;
};

// profile, second and answer are copied into the fake manager, key into the packet's mark.
// answered_by lists the slots expected to be called, failing ones included, since um_answer
// records its slot before it looks at the result.
struct Case {
  const char* name;
  std::vector<int> slots;
  u32 profile, second;
  int answer;
  u16 key;
  Bytes pkt;
  const char* result;
  std::vector<int> answered_by;
};

TEST_F(IpFwUser, BlockedRestrictedAndAnsweredClients) {
  ipaccessset* deny_all = make_set({}, IPACCESS_DENY, "kids");
  // This set has an outcome of each kind: UDP 5000 is rejected with a reply, TCP 80 and UDP 53
  // pass, and what matches no rule falls to the default and is dropped.
  ipaccessset* web = make_set({"reject udp any any eq 5000", "permit tcp any any eq 80", "permit udp any any eq 53"},
                              IPACCESS_DENY, "web");
  sets = {deny_all, web};
  // The low half of a profile value is a position counted from 1, and the whole value has to equal
  // the entry's. So 0x20002 finds `web`, 0x10003 points behind the two entries, and 0x30002
  // reaches the second entry but differs from it.
  const dp_user_access_set table[] = {{0x10001, deny_all}, {0x20002, web}};
  ASSERT_EQ(dp_set_ipfw_user_access_sets(dp, 2, table), 0);
  // Profile 1 is a blocked client, whose second word chooses between answer slots 3 and 2. Key 19
  // without a profile is a restricted client, served by slot 10. With an answer of -1 the slot is
  // asked and declines: the blocked client then gets a reset, the restricted one a drop, and
  // behind slot 5 the packet passes.
  const Case cases[] = {
      {"blocked: 8080 answered by slot 3", {2, 3}, 1, 0, 0, 7, tcp_to(8080), "rcv/6", {3}},
      {"blocked, second word: slot 2", {2, 3}, 1, 1, 0, 7, tcp_to(3128), "rcv/6", {2}},
      {"blocked: DNS rejected", {2, 3}, 1, 0, 0, 7, udp_to(53), "rcv/1", {}},
      {"blocked, answer fails: reset", {2, 3}, 1, 0, -1, 7, tcp_to(80), "rcv/6", {3}},
      {"blocked, only slot 3: rejected unanswered", {3}, 1, 0, 0, 7, tcp_to(80), "rcv/6", {}},
      {"restricted: DNS", {}, 0, 0, 0, 19, udp_to(53), "snd", {}},
      {"restricted: ICMP", {}, 0, 0, 0, 19, echo(), "snd", {}},
      {"restricted: HTTP answered by slot 10", {5, 10}, 0, 0, 0, 19, tcp_to(80), "rcv/6", {10}},
      {"restricted: HTTP unanswered", {10}, 0, 0, -1, 19, tcp_to(80), "snddrop:6", {10}},
      {"restricted: anything else", {5, 10}, 0, 0, 0, 19, udp_to(5000), "snddrop:6", {}},
      {"slot 5 answers port 80", {5}, 0, 0, 0, 7, tcp_to(80), "rcv/6", {5}},
      {"slot 5 not for key 18", {5}, 0, 0, 0, 18, tcp_to(80), "snd", {}},
      {"slot 5 not for key 0", {5}, 0, 0, 0, 0, tcp_to(80), "snd", {}},
      {"slot 5 declines", {5}, 0, 0, -1, 7, tcp_to(80), "snd", {5}},
      {"profile's set denies", {}, 0x10001, 0, 0, 7, tcp_to(80), "snddrop:6", {}},
      {"profile's set permits", {}, 0x20002, 0, 0, 7, tcp_to(80), "snd", {}},
      {"profile's set rejects", {}, 0x20002, 0, 0, 7, udp_to(5000), "rcv/1", {}},
      {"a profile beyond the count: no set", {}, 0x10003, 0, 0, 7, udp_to(9), "snd", {}},
      {"an entry of another value: no set", {}, 0x30002, 0, 0, 7, udp_to(9), "snd", {}},
      {"no profile", {}, 0, 0, 0, 7, udp_to(9), "snd", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case registers a fresh table in which the slots it does not name are null.
    register_slots(c.slots);
    um.profile = c.profile;
    um.second = c.second;
    um.answer = c.answer;
    um.answered_by.clear();
    EXPECT_EQ(send(c.pkt, c.key), c.result);
    EXPECT_EQ(um.answered_by, c.answered_by);
  }
  // An answered request went back to the client turned around.
  register_slots({2, 3});
  // um still holds the last row's values, where second is 0, so this request goes to slot 3 as in
  // the first row.
  um.profile = 1;
  um.answer = 0;
  send(tcp_to(8080), 7);
  ASSERT_EQ(rcv_.packets.size(), 1u);
  // Bytes 16 to 19 are the destination address. The request had the server there; um_answer
  // swapped it with the source.
  EXPECT_EQ(get_be32(&rcv_.packets[0][16]), kClient);
}

TEST_F(IpFwUser, VpnPipesKeepTheirPrivateNetworks) {
  register_slots({});
  ipaccessset* deny_all = make_set({}, IPACCESS_DENY, "kids");
  sets = {deny_all};
  const dp_user_access_set table[] = {{0x10001, deny_all}};
  ASSERT_EQ(dp_set_ipfw_user_access_sets(dp, 1, table), 0);
  // This profile's set denies everything, so a packet that comes out as "snd" must have gone round
  // the set.
  um.profile = 0x10001;
  struct {
    u32 vpntype;
    u32 dst;
    int lookups;
    const char* result;
  } const cases[] = {
      {2, 0xC0A8010A, 0, "snd"},  {1, 0x0A000001, 0, "snd"},  {2, 0xAC100001, 0, "snd"},
      {2, 0xA9FE0001, 0, "snd"},  {2, 0xAC200001, 1, "snddrop:6"}, {0, 0xC0A8010A, 1, "snddrop:6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    dp_setvpntype(dp, c.vpntype);
    um.lookups = 0;
    EXPECT_EQ(send(udp_to(9, c.dst), 7), c.result);
    EXPECT_EQ(um.lookups, c.lookups);
  }
}

TEST_F(IpFwUser, UrlFilterByFlags) {
  register_slots({});
  // The QUIC and DNS rows set both flag bits, so there the port alone decides whether the filter
  // is called.
  struct {
    const char* name;
    u32 flags;
    u16 key;
    Bytes pkt;
    std::vector<std::string> calls;
  } const cases[] = {
      {"no flags", 0, 7, tcp_to(80), {}},
      {"HTTP", 1, 7, tcp_to(8080), {"http_filter_IPv4_packet_from_client(0x1)"}},
      {"HTTP, key 0", 1, 0, tcp_to(80), {}},
      {"HTTPS needs 0x10", 1, 7, tcp_to(443), {}},
      {"HTTPS", 0x10, 7, tcp_to(443), {"https_filter_IPv4_packet_from_client(0x10)"}},
      {"QUIC", 0x11, 7, udp_to(443), {"http_filter_quic_packet_from_client(0x11)"}},
      {"DNS", 0x11, 7, udp_to(53), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    um.profile = 0;
    um.flags = c.flags;
    dp_standin_log_clear();
    EXPECT_EQ(send(c.pkt, c.key), "snd");  // the stand-in takes nothing
    EXPECT_EQ(dptest::standin_calls(), c.calls);
  }
  // Replies from web servers are shown to the filter, which has no
  // session for them and lets them pass.
  dp_standin_log_clear();
  dp_rcv_packet(dp, dptest::skb_of(dptest::ipv4(kServer, kClient, 6, dptest::tcp(80, 40000, 1, 1, 0x12))));
  dp_rcv_packet(dp, dptest::skb_of(dptest::ipv4(kServer, kClient, 6, dptest::tcp(22, 40000, 1, 1, 0x12))));
  EXPECT_EQ(rcv_.events, (std::vector<std::string>{"rcv", "rcv"}));
  Bytes proxy = dptest::ipv4(0xA9FE0101, kClient, 6, dptest::tcp(8181, 40000, 1, 1, 0x12));
  sk_buff* skb = dptest::skb_of(proxy);
  // The last two arguments are the IPv4 and the TCP header; an IPv4 header without options is 20
  // bytes long. After a return of 0 the packet is still the test's to free.
  EXPECT_EQ(dp_ipfw_user_hijacked_tcp_connection(dp, skb, skb->data, skb->data + 20), 0);
  EXPECT_EQ(dptest::last_standin_call(), "http_filter_hijacked_tcp_connection()");
  kfree_skb(skb);
}

TEST_F(IpFwUser, InjectedPacketsAndFragments) {
  register_slots({});
  ipaccessset* s = make_set({"reject udp any any eq 5000"}, IPACCESS_DENY, "s");
  sets = {s};
  const dp_user_access_set table[] = {{0x10001, s}};
  ASSERT_EQ(dp_set_ipfw_user_access_sets(dp, 1, table), 0);
  um.profile = 0x10001;
  // Injected at the chain's start by another module: not this client's.
  sk_buff* skb = dptest::skb_of(udp_to(9));
  skb->mark = 7;
  snd_.events.clear();
  // Port 9 matches no rule of the denying set, so passing with no lookup shows that the set was
  // not applied, in spite of the mark.
  dpmod_v4_dp_snd_packet(mod, skb);
  EXPECT_EQ(snd_.events, std::vector<std::string>{"snd"});
  EXPECT_EQ(um.lookups, 0);

  ipfragid f{};
  // A later fragment carries no UDP header, so its ports have to come from this record.
  filtertest::frag_record(&f, 17, 40000, 5000);
  const Bytes first = filtertest::fragment(udp_to(5000), 0, true);
  const Bytes later = filtertest::fragment(udp_to(5000), 100, false);
  EXPECT_EQ(filtertest::fragquery(mod, true, first, &f), IPFRAG_REJECT);
  EXPECT_EQ(filtertest::fragquery(mod, true, later, &f), IPFRAG_WAIT);
  // Port 9 meets the default instead of the reject rule, so the first fragment is now dropped, not
  // rejected. The record keeps this port for the later fragment sent below.
  filtertest::frag_record(&f, 17, 40000, 9);
  EXPECT_EQ(filtertest::fragquery(mod, true, filtertest::fragment(udp_to(9), 0, true), &f), IPFRAG_DROP);
  snd_.events.clear();
  mod->snd_frag(mod, dptest::skb_of(later), &f);
  EXPECT_EQ(snd_.events, std::vector<std::string>{"snddrop:6"});
  um.profile = 0;
  EXPECT_EQ(filtertest::fragquery(mod, true, later, &f), IPFRAG_PASS);
}

TEST_F(IpFwUser, AccessSetsView) {
  cprocfs_dir* root = cprocfs_create_root_dir("fwu");
  ASSERT_NE(root, nullptr);
  dp_cprocfs_attach_dir(dp, root);
  std::string out;
  ASSERT_EQ(platform::procfs_read("fwu/datapipe/ipfw_user/access_sets", &out), 0);
  EXPECT_EQ(out, "space for 0 sets (NOT configured)\n");
  ipaccessset* a = make_set({"permit tcp any any eq 80"}, IPACCESS_DENY, "kids");
  ipaccessset* b = make_set({}, IPACCESS_PERMIT, "guests");
  sets = {a, b};
  // The empty middle entry leaves a gap: the view keeps the positions 0 and 2, reports space for 3
  // sets and counts 2.
  const dp_user_access_set table[] = {{0x10001, a}, {0, nullptr}, {0x30003, b}};
  ASSERT_EQ(dp_set_ipfw_user_access_sets(dp, 3, table), 0);
  ASSERT_EQ(platform::procfs_read("fwu/datapipe/ipfw_user/access_sets", &out), 0);
  EXPECT_EQ(out,
            "space for 3 sets (configured)\n"
            "0: set kids deny\n  IPv4 permit tcp any any eq 80\n  IPv6 permit tcp any any eq 80\n"
            "2: set guests permit\n"
            "2 sets configured\n");
  // Without the module there is nothing to install.
  datapipe* plain = pipe(DP_PKTTYPE_RAWIP, 0, {"dpstat"});
  EXPECT_EQ(dp_set_ipfw_user_access_sets(plain, 1, table), -1);
  EXPECT_EQ(dp_ipfw_user_hijacked_tcp_connection(plain, nullptr, nullptr, nullptr), 0);
  dp_destroy(plain);
  cprocfs_delete_dir(root);
}

}  // namespace

namespace {

class IpFwUserAlloc : public dptest::DpTest {};

// Every allocation of the attach may fail: the pipe still carries packets
// (without the module's area it filters nothing), and nothing is left.
TEST_F(IpFwUserAlloc, FailedAttachAllocationsLeaveAWorkingPipe) {
  FakeUserman um;
  g_um = &um;
  knolt_userman_fn t[KNOLT_USERMAN_SLOTS] = {};
  t[USERMAN_LOOKUP] = reinterpret_cast<knolt_userman_fn>(um_lookup);
  knolt_userman_register(t);
  ipaccessset* deny = make_set({}, IPACCESS_DENY, "kids");
  const dp_user_access_set table[] = {{0x10001, deny}};
  um.profile = 0x10001;
  um.flags = 1;
  // The URL filter names each allocation it could not get.
  expect_error_log("malloc(");
  for (u64 n = 1; n <= 6; n++) {
    SCOPED_TRACE(n);
    datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, &snd_, dptest::Owner::snd, dptest::Owner::snddrop,
                             dptest::Owner::filt, &rcv_, dptest::Owner::rcv, dptest::Owner::rcvdrop,
                             dptest::Owner::filt);
    ASSERT_NE(dp, nullptr);
    // Armed once the bare pipe exists and disarmed right after the module is added, so the failure
    // can only hit an allocation made in between.
    platform::alloc_fail_nth(n);
    const int added = dp_add_module(dp, "ipfw_user");
    platform::alloc_fail_nth(0);
    ASSERT_EQ(dp_create_complete(dp), 0);
    // Whether the set could be installed decides which outcome is right: with it the packet is
    // dropped, without it the packet passes.
    const bool installed = dp_set_ipfw_user_access_sets(dp, 1, table) == 0;
    snd_.events.clear();
    sk_buff* skb = dptest::skb_of(tcp_to(80));
    skb->mark = 7;
    dp_snd_packet(dp, skb);
    EXPECT_EQ(snd_.events, std::vector<std::string>{installed ? "snddrop:6" : "snd"}) << added;
    dp_destroy(dp);
  }
  knolt_userman_register(nullptr);
  ipaccess_destroy_set(deny);
  g_um = nullptr;
}

}  // namespace
