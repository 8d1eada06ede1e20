// The PCP client against miniupnpd: the server runs in the namespace W at
// the far end of the TUN (tun_pipe_testing.h), listening towards the pipe,
// its external interface a second veth in W whose address it never uses:
// `ext_ip` is only the label it answers with (a non-reserved one: with a
// reserved one it refuses with code 8). Its nftables chains are made by the
// test, its configuration, lease file and log are in the test's directory.
// A MAP for TCP 8080 is granted with the label and shows in the server's
// ruleset; a short grant renews at its computed point and the mapping
// stays; a delete removes it; a PEER completes as the server answers; a
// restarted server's new epoch renews the other items within 0.1 to 5 s;
// a stopped server's port unreachable completes the items with code 7.
//
// In-process, without knoltd: no daemon command sets an IPv4 PCP server
// yet, so the test puts the context into the pipe's NAT state itself.
//
// The PCP44 server proxies to the same miniupnpd: a LAN client's MAP
// (a netlink record) is answered only after miniupnpd's grant, with its
// label, and the ruleset holds the mapping; a renewal within 10 s is
// answered locally; a PEER is answered after miniupnpd's answer, its
// delete with miniupnpd's code; a delete removes the MAP upstream; tshark
// reads miniupnpd's answers as the clients were told them; with miniupnpd
// stopped a new MAP is answered 7 with lifetime 0.
#include <chrono>
#include <string>
#include <thread>

#include "nat/ipmasq_entry.h"
#include "nat/libpcp.h"
#include "nat/pcp44.h"
#include "nat/pcp_nl.h"
#include "tun_pipe_testing.h"

namespace {

using dptest::Bytes;
using namespace tunpipe;

constexpr u32 kLabel = 0x0B16212C;  // 11.22.33.44, never on any wire

std::vector<std::string>* g_events;
void on_complete(pcpitem*, u32 result, int changed) {
  g_events->push_back(std::string("complete:") + pcpresult2str(result) + ":" + std::to_string(changed));
}
void on_deleted(pcpitem*, u32 result) { g_events->push_back(std::string("deleted:") + pcpresult2str(result)); }

std::vector<pcp_item_cfg>* g_answers;
void on_answer(pcp_item_cfg* r) {
  g_answers->push_back(*r);
  g_answers->back().description = nullptr;
  pcp_item_cfg_free(r);
}

class PcpNetns : public TunPipeTest {
 public:
  void SetUp() override {
    DpTest::SetUp();
    g_events = &events;
    ASSERT_EQ(libpcp_internal_init(), 0);
    start({"ipmasq"});
    if (!dp) return;
    mod = dp_module_get(dp, "ipmasq");
    answer_wait_ms = 300;
  }
  void TearDown() override {
    if (proxying) {
      dp_pcp44_set_pcpserver(dp, be32{});
      platform::run_pending();
      pcp44_answer_hook = nullptr;
      pcp_nl_cleanup();
    }
    if (ctx) {
      dp_pcp44_test_set_client(dp, nullptr);
      pcpc_destroy(ctx);
    }
    stop_server();
    libpcp_internal_exit();
    TunPipeTest::TearDown();
  }
  bool tools() { return have("miniupnpd") && have("nft"); }
  void start_server(const char* logname = "miniupnpd.log") {
    logfile = dir + "/" + logname;
    write_file("miniupnpd.conf", "ext_ifname=ext0\n"
                                 "ext_ip=11.22.33.44\n"
                                 "listening_ip=" + dev + "\n"
                                 "enable_natpmp=yes\n"
                                 "enable_upnp=no\n"
                                 "secure_mode=no\n"
                                 "min_lifetime=10\n"
                                 "max_lifetime=3600\n"
                                 "lease_file=" + dir + "/leases\n"
                                 "uuid=3ca4ac5b-6ab0-4ff6-9a64-cd11a8d3e9e3\n"
                                 "allow 1024-65535 192.0.2.0/24 1024-65535\n"
                                 "deny 0-65535 0.0.0.0/0 0-65535\n");
    peer = new Peer(ns, {"timeout", "170", "miniupnpd", "-d", "-f", dir + "/miniupnpd.conf", "-P", logfile + ".pid"},
                    logfile);
    // Listening once its socket is bound.
    if (!udp_listening(5351)) ADD_FAILURE() << "miniupnpd did not start: " << log();
  }
  void stop_server() {
    if (!peer) return;
    peer->stop();
    delete peer;
    peer = nullptr;
    // Gone once its socket is: on a loaded machine its clean-up (its
    // firewall rules) may take a while after the signal.
    for (int i = 0; i < 600; i++) {
      if (!sh("ip netns exec " + ns + " ss -lun 2>/dev/null | grep -q ':5351 '")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "miniupnpd did not stop";
  }
  std::string log() {
    std::ifstream f(logfile);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string ruleset() {
    std::string out;
    for (const auto& l : platform::testing::run_lines("ip netns exec " + ns + " nft list ruleset")) out += l + "\n";
    return out;
  }
  void prepare(bool own_context = true) {
    ASSERT_TRUE(miniupnpd_ground()) << "miniupnpd's veth and nft chains";
    start_server();
    if (!own_context) return;
    ctx = pcpc_create_ipv4(mod, cpu_to_be32(kServer), 0);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(dp_pcp44_test_set_client(dp, ctx), nullptr);
    step();
  }
  template <typename F>
  void locked(F f) {
    SpinLockBh g(pcpc_lock_of(ctx));
    f();
  }
  pcpitem* map(u16 port, u32 lifetime) {
    pcpitem* it =
        pcpc_map44_alloc(ctx, 6, cpu_to_be32(kOwn), port, be32{}, port, lifetime, 0, on_complete, on_deleted);
    EXPECT_NE(it, nullptr);
    return it;
  }
  // What W sends within `ms` real milliseconds goes into the pipe; returns
  // early once cond() holds.
  template <typename C>
  void pump(C cond, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{wire.fd, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      u8 buf[2048];
      const ssize_t n = read(wire.fd, buf, sizeof buf);
      if (n > 0) {
        wire.back.emplace_back(buf, buf + n);
        dp_rcv_packet(dp, dptest::skb_of(Bytes(buf, buf + n)));
      }
    }
  }
  // Virtual seconds, each after up to 1.5 s of real time for the server's
  // answers, until cond() holds; at most `secs` of them.
  template <typename C>
  bool step_until(C cond, int secs = 12) {
    for (int i = 0; i < secs; i++) {
      pump(cond, 1500);
      if (cond()) return true;
      step();
    }
    pump(cond, 1500);
    return cond();
  }
  u32 sent_at(u16 port, size_t from) {
    for (size_t i = from; i < wire.sent.size(); i++) {
      const Bytes& p = wire.sent[i].second;
      if (p.size() >= 28 + 60 && get_be16(&p[28 + 40]) == port) return wire.sent[i].first;
    }
    return 0;
  }

  std::vector<std::string> events;
  std::vector<pcp_item_cfg> answer_store;
  bool proxying = false;
  std::string logfile;
  dpmod* mod = nullptr;
  pcpcctx* ctx = nullptr;
};

TEST_F(PcpNetns, AgainstMiniupnpd) {
  if (!tools()) GTEST_SKIP() << skipped;
  prepare();
  ASSERT_NE(ctx, nullptr);

  // A MAP for TCP 8080: granted with the label and the granted lifetime,
  // held in the server's ruleset.
  pcpitem* web = map(8080, PCP_LIFETIME_UNLIMITED);
  locked([&] { pcpc_item_activate(web); });
  ASSERT_TRUE(step_until([&] { return web->state == PCPITEM_ACTIVE; })) << log();
  u8 code = 0xff;
  u32 lifetime = 0;
  be32 ext{};
  u16 eport = 0;
  EXPECT_EQ(pcpc_item_get_info_kernel(web, &code, &lifetime, nullptr, nullptr), 0);
  EXPECT_EQ(pcpc_item_get_external_v4(web, &ext, &eport), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(be32_to_cpu(ext), kLabel);
  EXPECT_EQ(eport, 8080);
  EXPECT_EQ(lifetime, 600u);  // the context's longest request, within the server's
  EXPECT_NE(ruleset().find("8080"), std::string::npos) << ruleset();

  // A short grant renews at its computed point (half of it, plus up to an
  // eighth) and the mapping stays.
  ctx->max_lifetime = 16;
  pcpitem* ssh = map(2222, PCP_LIFETIME_UNLIMITED);
  locked([&] { pcpc_item_activate(ssh); });
  ASSERT_TRUE(step_until([&] { return ssh->state == PCPITEM_ACTIVE; })) << log();
  EXPECT_EQ(ssh->granted_lifetime, 16u);
  const u32 base = ssh->renewal_base;
  const size_t from = wire.sent.size();
  ASSERT_TRUE(step_until([&] { return ssh->renewal_base != base && ssh->state == PCPITEM_ACTIVE; }, 14)) << log();
  const u32 renewed = sent_at(2222, from);
  EXPECT_GE(renewed - base, 8u);
  EXPECT_LE(renewed - base, 10u);
  EXPECT_NE(ruleset().find("2222"), std::string::npos);
  ctx->max_lifetime = 600;

  // A PEER: completed as the table says for the server's answer.
  pcpitem* flow = pcpc_peer44_alloc(ctx, 6, cpu_to_be32(kOwn), 5000, be32{}, 5000, cpu_to_be32(0x0B160001), 443,
                                    600, 0, on_complete, on_deleted);
  ASSERT_NE(flow, nullptr);
  events.clear();
  locked([&] { pcpc_item_activate(flow); });
  step_until([&] { return !events.empty(); });
  ASSERT_FALSE(events.empty()) << log();
  if (events[0] == "complete:ok:0") {
    EXPECT_EQ(flow->state, u32(PCPITEM_ACTIVE));
  } else {
    // Refused: long-term codes end it, short-term ones check again.
    EXPECT_TRUE(events[0] == "deleted:error" || events[0] == "complete:error:0") << events[0];
    if (events[0] == "deleted:error") flow = nullptr;
  }
  if (flow) {
    events.clear();
    locked([&] { pcpc_item_delete(flow); });
    step_until([&] { return !events.empty(); });
  }

  // A delete removes the mapping.
  events.clear();
  locked([&] { pcpc_item_delete(web); });
  ASSERT_TRUE(step_until([&] { return !events.empty(); })) << log();
  EXPECT_EQ(events, std::vector<std::string>{"deleted:ok"});
  EXPECT_EQ(ruleset().find("8080"), std::string::npos) << ruleset();

  // A restarted server starts a new epoch: the next answer shows it and the
  // other items renew 0.1 to 5 s later.
  pcpitem* mail = map(2525, PCP_LIFETIME_UNLIMITED);
  locked([&] { pcpc_item_activate(mail); });
  ASSERT_TRUE(step_until([&] { return mail->state == PCPITEM_ACTIVE; })) << log();
  for (int i = 0; i < 4; i++) step();  // mail may be renewed from here on
  stop_server();
  sh("ip netns exec " + ns + " nft flush chain inet filter prerouting_miniupnpd");
  const size_t before = wire.sent.size();
  const u32 restarted = ctimer_elapsedsecs();
  start_server("miniupnpd2.log");
  // The server's ANNOUNCE at its start, or else the answer to this
  // renewal, shows the new epoch.
  int r = -1;
  locked([&] { r = pcpc_item_renew(mail, 0); });
  ASSERT_EQ(r, 0);
  ASSERT_TRUE(step_until([&] { return sent_at(2222, before) != 0; }, 7)) << log();
  EXPECT_LE(sent_at(2222, before) - restarted, 6u);
  ASSERT_TRUE(step_until([&] { return ssh->state == PCPITEM_ACTIVE && mail->state == PCPITEM_ACTIVE; }))
      << pcpitemstate2str(ssh->state) << " " << int(ssh->last_result_code) << " " << pcpitemstate2str(mail->state)
      << " " << int(mail->last_result_code) << "\n"
      << log();
  EXPECT_NE(ruleset().find("2222"), std::string::npos) << ruleset();

  // The server gone: its host's port unreachable completes the items as
  // a network failure (code 7): a new one and an active one go to error
  // check, a renewing one waits for its next renewal point.
  stop_server();
  pcpitem* late = map(3389, PCP_LIFETIME_UNLIMITED);
  locked([&] {
    pcpc_item_activate(late);
    pcpc_item_renew(ssh, 0);
  });
  ASSERT_EQ(ssh->state, u32(PCPITEM_RENEWING));
  ASSERT_TRUE(step_until([&] { return late->state == PCPITEM_ERRORCHECK; }, 4)) << dp->dropcounter[21][1];
  EXPECT_EQ(late->last_result_code, 7);
  EXPECT_EQ(mail->state, u32(PCPITEM_ERRORCHECK));
  EXPECT_EQ(mail->last_result, u32(PCPRES_TIMEOUT));
  EXPECT_EQ(ssh->state, u32(PCPITEM_RENEWING));
  EXPECT_EQ(ssh->last_result, u32(PCPRES_TIMEOUT));
  EXPECT_GT(dp->dropcounter[21][1], 0u);
}

TEST_F(PcpNetns, ProxiesLanRequestsToMiniupnpd) {
  if (!tools()) GTEST_SKIP() << skipped;
  ASSERT_EQ(pcp_nl_init(), 0);
  proxying = true;
  std::vector<pcp_item_cfg>& answers = answer_store;
  g_answers = &answers;
  pcp44_answer_hook = on_answer;
  prepare(false);
  // The pipe masquerades the LAN behind its own address.
  dp->masqaddr = cpu_to_be32(kOwn);
  dp_set_ipmasq_masquerading(dp);
  mod->chain->connstatus = DP_CONN_CONNECTED;
  ASSERT_EQ(dp_pcp44_set_pcpserver(dp, cpu_to_be32(kServer)), 0);
  auto map = [&](u16 port, u32 lifetime) {
    pcp_item_cfg* r = pcp_item_cfg_alloc(7);
    r->opcode = PCP_OPCODE_MAP;
    r->protocol = 6;
    r->internal_port = port;
    r->ext_port = port;
    r->lifetime = lifetime;
    memset(r->nonce, port & 0xff, 12);
    r->client_addr[10] = r->client_addr[11] = 0xff;
    put_be32(r->client_addr + 12, 0xC0A8B214);  // 192.168.178.20 on the LAN
    r->ext_addr[10] = r->ext_addr[11] = 0xff;
    r->remote_addr[10] = r->remote_addr[11] = 0xff;
    return r;
  };
  pcp_item_cfg* r = map(8080, 120);
  ASSERT_EQ(dp_pcp44_request(dp, r), 0);
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(step_until([&] { return !answers.empty(); }, 4)) << log();
  EXPECT_EQ(answers[0].result, 0);
  EXPECT_EQ(get_be32(answers[0].ext_addr + 12), kLabel);
  EXPECT_EQ(answers[0].ext_port, 8080);
  EXPECT_GE(answers[0].lifetime, 118u);
  EXPECT_LE(answers[0].lifetime, 120u);
  EXPECT_NE(ruleset().find("8080"), std::string::npos) << ruleset();

  // Within 10 s of the grant: answered here, nothing sent.
  const size_t sent = wire.sent.size();
  r = map(8080, 120);
  ASSERT_EQ(dp_pcp44_request(dp, r), 1);
  EXPECT_EQ(r->result, 0);
  EXPECT_EQ(get_be32(r->ext_addr + 12), kLabel);
  pcp_item_cfg_free(r);
  EXPECT_EQ(wire.sent.size(), sent);

  // A PEER of a LAN flow: answered after miniupnpd's answer, with its code.
  r = map(5060, 120);
  r->opcode = PCP_OPCODE_PEER;
  r->protocol = 17;
  r->ext_port = 0;
  r->remote_port = 5061;
  put_be32(r->remote_addr + 12, 0xCB007107);  // 203.0.113.7
  ASSERT_EQ(dp_pcp44_request(dp, r), 0);
  ASSERT_TRUE(step_until([&] { return answers.size() == 2; }, 4)) << log();
  const pcp_item_cfg peer = answers.back();
  answers.pop_back();
  // Its delete: miniupnpd refuses PEER deletes (code 8); the client is told
  // the upstream's code, with lifetime 0.
  r = map(5060, 0);
  r->opcode = PCP_OPCODE_PEER;
  r->protocol = 17;
  r->ext_port = 0;
  r->remote_port = 5061;
  put_be32(r->remote_addr + 12, 0xCB007107);
  ASSERT_EQ(dp_pcp44_request(dp, r), 0);
  ASSERT_TRUE(step_until([&] { return answers.size() == 2; }, 4)) << log();
  const pcp_item_cfg peer_delete = answers.back();
  EXPECT_EQ(peer_delete.lifetime, 0u);
  answers.pop_back();

  // A delete goes upstream; its answer is the client's.
  r = map(8080, 0);
  ASSERT_EQ(dp_pcp44_request(dp, r), 0);
  ASSERT_TRUE(step_until([&] { return answers.size() == 2; }, 4)) << log();
  EXPECT_EQ(answers[1].result, 0);
  EXPECT_EQ(answers[1].lifetime, 0u);

  // miniupnpd's answers as tshark reads them (its ANNOUNCEs aside): the
  // MAP's grant, the PEER's answer and its delete's, the MAP's delete; each
  // what its LAN client was told.
  {
    platform::testing::PcapFile pcap(platform::testing::kPcapRawIp);
    for (const Bytes& f : wire.back) pcap.add(f);
    const std::string tshark = platform::testing::find_tool("tshark");
    REQUIRE_TOOL(!tshark.empty(), "tshark");
    const std::string path = dir + "/answers.pcap";
    ASSERT_TRUE(pcap.write(path));
    const auto lines = platform::testing::run_lines(
        tshark + " -r " + path + " -Y 'portcontrol.response && portcontrol.opcode != 0 && !icmp' -T fields -E separator='|'" +
        " -e portcontrol.opcode -e portcontrol.result_code -e portcontrol.lifetime_rsp" +
        " -e portcontrol.map.rsp_assigned_ext_ip -e portcontrol.map.rsp_assigned_external_port" +
        " -e portcontrol.peer.rsp_assigned_ext_ip -e portcontrol.peer.rsp_assigned_external_port" +
        " -e portcontrol.peer.remote_peer_ip -e portcontrol.peer.remote_peer_port -e _ws.malformed");
    char peerline[128];
    snprintf(peerline, sizeof peerline, "2|%u|%u|||::ffff:11.22.33.44|%u|::ffff:203.0.113.7|5061|", peer.result,
             peer.lifetime ? 120u : 0u, peer.ext_port);
    const std::vector<std::string> want = {"1|0|120|::ffff:11.22.33.44|8080|||||", peerline,
                                           "2|" + std::to_string(peer_delete.result) +
                                               "|30|||::ffff:11.22.33.44|0|::ffff:203.0.113.7|5061|",
                                           "1|0|0|::ffff:11.22.33.44|0|||||"};
    EXPECT_EQ(lines, want) << log();
  }
  EXPECT_EQ(ruleset().find("8080"), std::string::npos) << ruleset();
  EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 6, cpu_to_be32(0xC0A8B214), 8080), 0);

  // The server gone: its host's port unreachable fails the request.
  stop_server();
  r = map(9090, 120);
  ASSERT_EQ(dp_pcp44_request(dp, r), 0);
  ASSERT_TRUE(step_until([&] { return answers.size() == 3; }, 4));
  EXPECT_EQ(answers[2].result, 7);
  EXPECT_EQ(answers[2].lifetime, 0u);
  EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 6, cpu_to_be32(0xC0A8B214), 9090), 0);
}

}  // namespace
