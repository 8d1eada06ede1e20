// The IPv6 PCP proxy against miniupnpd as the provider's PCP server: the
// server runs in the namespace W at [2001:db8:53::1]:5351 behind a TUN
// whose other end is the pipe with the IPv6 firewall. A LAN host's MAP
// (a netlink record) leaves as the pipe's request with the host as
// THIRD_PARTY, tshark reads it, and the host is answered with miniupnpd's
// grant; miniupnpd refuses PEER (4), which the host hears, or, with
// ignore_proxy_errors, hears as success with flag 0x01.
#include <chrono>
#include <string>
#include <thread>

#include "ipv6/pcp66.h"
#include "nat/libpcp.h"
#include "nat/pcp_nl.h"
#include "platform/testing/pcap_file.h"
#include "tun_pipe_testing.h"

namespace {

using dptest::Bytes;
using namespace tunpipe;

std::vector<pcp_item_cfg>* g_answers;
void on_answer(pcp_item_cfg* r) {
  g_answers->push_back(*r);
  g_answers->back().description = nullptr;
  pcp_item_cfg_free(r);
}

const u8 kHost[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20};

class Pcp66Netns : public TunPipeTest {
 public:
  void SetUp() override {
    DpTest::SetUp();
    ASSERT_EQ(libpcp_internal_init(), 0);
    ASSERT_EQ(pcp_nl_init(), 0);
    g_answers = &answers;
    pcp66_answer_hook = on_answer;
    start({"ip6_ct"});
    if (!dp) return;
    mod = dp_module_get(dp, "ip6_ct");
    mod->chain->connstatus = DP_CONN_CONNECTED;
    memcpy(dp->ipv6.pd_prefix, kHost, 6);
    dp->ipv6.pd_prefixlen = 48;
  }
  void TearDown() override {
    if (dp) {
      static const u8 none[16] = {};
      dp_pcp66_set_pcpserver(dp, none);
      platform::run_pending();
    }
    stop_server();
    pcp66_answer_hook = nullptr;
    // The caches go before the test's count of what is left.
    pcp_nl_cleanup();
    libpcp_internal_exit();
    TunPipeTest::TearDown();
  }
  bool tools() { return have("miniupnpd") && have("nft") && have("tshark"); }
  void start_server() {
    logfile = dir + "/miniupnpd.log";
    write_file("miniupnpd.conf", "ext_ifname=ext0\n"
                                 "ext_ifname6=ext0\n"
                                 "listening_ip=" + dev + "\n"
                                 "enable_natpmp=yes\n"
                                 "enable_upnp=no\n"
                                 "secure_mode=no\n"
                                 "min_lifetime=10\n"
                                 "max_lifetime=3600\n"
                                 "lease_file=" + dir + "/leases\n"
                                 "uuid=3ca4ac5b-6ab0-4ff6-9a64-cd11a8d3e9e4\n"
                                 "allow 1024-65535 0.0.0.0/0 1024-65535\n");
    ASSERT_TRUE(miniupnpd_ground("2001:db8:99::1/64")) << "miniupnpd's veth and nft chains";
    // The LAN's delegated prefix is routed to the pipe.
    ASSERT_TRUE(sh("ip -n " + ns + " -6 route add 2001:db8:77::/48 via 2001:db8:53::2 dev " + dev));
    peer = new Peer(ns, {"timeout", "170", "miniupnpd", "-d", "-f", dir + "/miniupnpd.conf", "-P", logfile + ".pid"},
                    logfile);
    if (!udp_listening(5351)) ADD_FAILURE() << "miniupnpd did not start: " << log();
  }
  void stop_server() {
    if (!peer) return;
    peer->stop();
    delete peer;
    peer = nullptr;
  }
  std::string log() {
    std::ifstream f(logfile);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // What W sends within `ms` real milliseconds goes into the pipe, until
  // cond() holds.
  template <typename C>
  bool pump(C cond, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{wire.fd, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      u8 buf[2048];
      const ssize_t n = read(wire.fd, buf, sizeof buf);
      if (n > 0) dp_rcv_packet(dp, dptest::skb_of(Bytes(buf, buf + n)));
      platform::run_pending();
    }
    return true;
  }
  pcp_item_cfg* request(u8 opcode, u16 port, u8 flags) {
    pcp_item_cfg* r = pcp_item_cfg_alloc(7);
    r->opcode = opcode;
    r->protocol = 6;
    r->internal_port = port;
    r->ext_port = port;
    r->lifetime = 3600;
    r->flags = flags;
    memset(r->nonce, port & 0xff, 12);
    memcpy(r->client_addr, kHost, 16);
    if (opcode == PCP_OPCODE_PEER) {
      memcpy(r->remote_addr, kServer6, 16);
      r->remote_addr[15] = 0x99;
      r->remote_port = 443;
    }
    return r;
  }
  // The answer, once it came.
  const pcp_item_cfg* ask(pcp_item_cfg* r) {
    answers.clear();
    if (dp_pcp66_request(dp, r) == 1) {
      answers.push_back(*r);
      answers.back().description = nullptr;
      pcp_item_cfg_free(r);
      return &answers.back();
    }
    platform::run_pending();
    for (int i = 0; i < 8 && answers.empty(); i++) {
      if (pump([&] { return !answers.empty(); }, 1500)) break;
      platform::advance(1000);
    }
    return answers.empty() ? nullptr : &answers.back();
  }

  std::vector<pcp_item_cfg> answers;
  std::string logfile;
  dpmod* mod = nullptr;
};

// What miniupnpd 2.3.1 does with the proxied requests (measured here):
// the router's own MAP (no THIRD_PARTY) is granted with a pinhole in its
// chain; a LAN host's MAP carries the host as THIRD_PARTY, which it
// refuses as an unsupported option (5), relayed to the host with lifetime
// 0, or, with ignore_proxy_errors, turned into success with flag 0x01 and
// the local pinhole; the router's own PEER gets 4.
TEST_F(Pcp66Netns, ProxiesRequestsToMiniupnpd) {
  if (!tools()) GTEST_SKIP() << skipped;
  start_server();
  ASSERT_EQ(dp_pcp66_set_pcpserver(dp, kServer6), 0);
  platform::run_pending();

  const pcp_item_cfg* a = ask(request(PCP_OPCODE_MAP, 8080, PCP_REQ_F_ROUTER));
  ASSERT_NE(a, nullptr) << log();
  EXPECT_EQ(a->result, 0) << log();
  EXPECT_GE(a->lifetime, 100u);
  EXPECT_LE(a->lifetime, 120u);
  EXPECT_EQ(a->ext_port, 8080);
  EXPECT_STRNE(ip6addr2str(a->ext_addr), "::") << "miniupnpd's external address";
  const auto rules = platform::testing::run_lines("ip netns exec " + ns + " nft list chain inet filter miniupnpd");
  std::string all;
  for (const auto& l : rules) all += l + "\n";
  EXPECT_NE(all.find("8080"), std::string::npos) << all;

  a = ask(request(PCP_OPCODE_MAP, 8081, PCP_REQ_F_PREFER_FAILURE));
  ASSERT_NE(a, nullptr) << log();
  EXPECT_EQ(a->result, 5);
  EXPECT_EQ(a->lifetime, 0u);
  a = ask(request(PCP_OPCODE_MAP, 8082, PCP_REQ_F_IGNORE_PROXY_ERRORS));
  ASSERT_NE(a, nullptr) << log();
  EXPECT_EQ(a->result, 0);
  EXPECT_EQ(a->lifetime, 120u);
  EXPECT_TRUE(a->flags & PCP_REQ_F_PROXY_ERROR_IGNORED);
  EXPECT_EQ(memcmp(a->ext_addr, kHost, 16), 0) << "the local pinhole";

  a = ask(request(PCP_OPCODE_PEER, 5060, PCP_REQ_F_ROUTER));
  ASSERT_NE(a, nullptr) << log();
  EXPECT_EQ(a->result, 4);
  EXPECT_EQ(a->lifetime, 0u);

  // The requests as tshark reads them: lifetime, nonce, options (1
  // THIRD_PARTY with the host, 2 PREFER_FAILURE).
  platform::testing::PcapFile pcap(platform::testing::kPcapRawIp);
  for (const auto& s : wire.sent) pcap.add(s.second);
  const std::string path = dir + "/up.pcap";
  ASSERT_TRUE(pcap.write(path));
  const auto lines = platform::testing::run_lines(
      platform::testing::find_tool("tshark") + " -r " + path +
      " -Y 'portcontrol.opcode != 0' -T fields -E separator='|' -E occurrence=a -e portcontrol.opcode"
      " -e portcontrol.lifetime_req -e portcontrol.client_ip -e portcontrol.map.nonce -e portcontrol.peer.nonce"
      " -e portcontrol.option.code -e portcontrol.option.third_party.internal_ip -e _ws.malformed");
  const std::string own = ip6addr2str(kOwn6), host = ip6addr2str(kHost);
  const std::vector<std::string> want = {
      "1|120|" + own + "|909090909090909090909090||||",
      "1|120|" + own + "|919191919191919191919191||1,2|" + host + "|",
      "1|120|" + own + "|929292929292929292929292||1|" + host + "|",
      "2|120|" + own + "||c4c4c4c4c4c4c4c4c4c4c4c4|||",
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
