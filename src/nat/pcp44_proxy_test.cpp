// The PCP44 server with an upstream PCP server: answers after the
// upstream's, renewals early and late, deletes, upstream errors by table,
// a server change; port sets; the "pcp44" and "openports" views; the
// open-port notice in the daemon's layout. Requests leaving upstream are
// read back by tshark.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nat/ipmasq.h"
#include "nat/ipmasq_testing.h"
#include "nat/libpcp.h"
#include "nat/libpcp_testing.h"
#include "nat/pcp44.h"
#include "nat/pcp44_testing.h"
#include "nat/pcp_nl.h"
#include "platform/testing/genl_msg.h"
#include "platform/testing/pcap_file.h"

namespace {

using namespace nattest;
using dptest::Bytes;

const be32 kServer = ip(192, 0, 2, 1);
const be32 kUpstreamExt = ip(203, 0, 113, 50);

using namespace pcp44test;

class Pcp44Proxy;
Pcp44Proxy* g_self;

class Pcp44Proxy : public NatTest {
 protected:
  void SetUp() override {
    NatTest::SetUp();
    ASSERT_EQ(pcp_nl_init(), 0);
    ASSERT_EQ(libpcp_internal_init(), 0);
    g_self = this;
    pcp44_answer_hook = on_answer;
    mod->chain->connstatus = DP_CONN_CONNECTED;
    dp->snd4.ipaddr = kMasq;
    dp_set_openport_v4_notifycb(dp, on_notice, this);
    use_server(kServer);
  }
  void after_pipe() override {
    pcp44_answer_hook = nullptr;
    libpcp_internal_exit();
    pcp_nl_cleanup();
    g_self = nullptr;
  }
  void TearDown() override {
    pcp44_flush(st);
    dp_pcp44_set_pcpserver(dp, be32{});
    platform::run_pending();
    NatTest::TearDown();
  }

  void use_server(be32 server) {
    ASSERT_EQ(dp_pcp44_set_pcpserver(dp, server), 0);
    st->pcpc->send = record;
    // The server's epoch known: answers from here on keep a valid one.
    epoch_at = ctimer_elapsedsecs();
    Bytes a(24, 0);
    a[0] = 2;
    a[1] = 0x80;
    put_be32(&a[8], 1000);
    pcpc_handle_reply_gen(st->pcpc, a.data(), u32(a.size()));
    platform::advance(5100);
    sent.clear();
  }

  static void on_answer(pcp_item_cfg* r) {
    g_self->answers.push_back(*r);
    g_self->answers.back().description = nullptr;
    pcp_item_cfg_free(r);
  }
  static void on_notice(const openport_notice* n, void* arg) {
    static_cast<Pcp44Proxy*>(arg)->notices.push_back(*n);
  }
  static int record(pcpcctx* ctx, const u8* buf, u32 len) {
    g_self->sent.emplace_back(buf, buf + len);
    return dp_pcp44_send_request(ctx, buf, len);
  }

  pcp_item_cfg req(u8 protocol, u16 iport, u32 lifetime, u8 nonce = 1, u8 flags = 0) {
    pcp_item_cfg r{};
    r.opcode = PCP_OPCODE_MAP;
    r.protocol = protocol;
    r.internal_port = iport;
    r.lifetime = lifetime;
    r.portid = 77;
    r.flags = flags;
    memset(r.nonce, nonce, 12);
    mapped(r.client_addr, kHost);
    mapped(r.ext_addr, be32{});
    mapped(r.remote_addr, be32{});
    return r;
  }
  // The handler's way with records: 1 answered in `*out`, 0 kept.
  int ask(const pcp_item_cfg& t, pcp_item_cfg* out = nullptr) {
    pcp_item_cfg* r = pcp_item_cfg_alloc(t.portid);
    EXPECT_NE(r, nullptr);
    net* ns = r->ns;
    *r = t;
    r->ns = ns;
    const int rc = dp_pcp44_request(dp, r);
    if (rc) {
      if (out) *out = *r;
      pcp_item_cfg_free(r);
    }
    platform::run_pending();
    return rc;
  }
  u32 epoch() const { return 1000 + u32(ctimer_elapsedsecs() - epoch_at); }
  // The upstream's answer to the last request.
  void upstream(u8 result, u32 lifetime, be32 ext = kUpstreamExt, u16 port = 40000) {
    Bytes a = pcptest::answer(sent.back(), result, lifetime, epoch());
    put_be16(&a[42], port);
    mapped(&a[44], ext);
    pcpc_handle_reply_gen(st->pcpc, a.data(), u32(a.size()));
    platform::run_pending();
  }
  u32 cnt(const char* name) { return pcp44_counter(st, true, counter_nr(name)); }
  std::string view(void (*fn)(void*, cprocfs_print_fn, void*)) {
    std::string t;
    fn(mod, reader_print, &t);
    return t;
  }

  std::vector<Bytes> sent;
  std::vector<pcp_item_cfg> answers;
  std::vector<openport_notice> notices;
  u32 epoch_at = 0;
};

// A MAP is answered only after the upstream's grant, with its external
// endpoint; a renewal within 10 s of that grant is answered at once, a
// later one goes upstream; a delete ends the mapping here and upstream.
TEST_F(Pcp44Proxy, AnsweredAfterTheUpstream) {
  ASSERT_EQ(ask(req(6, 8080, 60)), 0);
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(cnt("new_upstream"), 1u);
  EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 6, kHost, 8080), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][1], PCP_OP_MAP);
  EXPECT_EQ(get_be32(&sent[0][4]), 60u);
  EXPECT_EQ(get_be32(&sent[0][20]), be32_to_cpu(kMasq)) << "the pipe is the upstream's client";
  EXPECT_EQ(get_be16(&sent[0][40]), 8080) << "the pipe's port of the mapping";

  upstream(0, 60);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].result, 0);
  EXPECT_EQ(answers[0].lifetime, 60u);
  EXPECT_EQ(v4(answers[0].ext_addr), kUpstreamExt);
  EXPECT_EQ(answers[0].ext_port, 40000);
  EXPECT_EQ(answers[0].portid, 77u);
  EXPECT_EQ(cnt("proxy_ok"), 1u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, 0u);
  EXPECT_EQ(notices[0].ext_addr, kUpstreamExt);
  EXPECT_EQ(notices[0].ext_firstport, 40000);
  EXPECT_EQ(view(pcp44_show_openports), "PCP TCP 192.168.178.20 8080 203.0.113.50 40000 \"\"\n");
  // The item's own text, its internal end the pipe's.
  const std::string items = view(pcp44_show_items);
  EXPECT_EQ(items.rfind("MAP  TCP [198.51.100.1]:8080 => [203.0.113.50]:40000, lifetime 60 secs, expire in ", 0), 0u)
      << items;

  platform::advance(3000);
  pcp_item_cfg early{};
  ASSERT_EQ(ask(req(6, 8080, 60), &early), 1);
  EXPECT_EQ(early.result, 0);
  EXPECT_EQ(early.lifetime, 57u);
  EXPECT_EQ(v4(early.ext_addr), kUpstreamExt);
  EXPECT_EQ(cnt("renew_upstream_early"), 1u);
  EXPECT_EQ(sent.size(), 1u);

  platform::advance(8000);
  ASSERT_EQ(ask(req(6, 8080, 60)), 0);
  EXPECT_EQ(cnt("renew_upstream_renew"), 1u);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(get_be32(&sent[1][4]), 60u);
  upstream(0, 60);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].lifetime, 60u);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].kind, 1u);

  ASSERT_EQ(ask(req(6, 8080, 0)), 0);
  EXPECT_EQ(cnt("renew_upstream_delete"), 1u);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(get_be32(&sent[2][4]), 0u);
  upstream(0, 0);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2].result, 0);
  EXPECT_EQ(answers[2].lifetime, 0u);
  EXPECT_EQ(cnt("proxy_delete_ok"), 1u);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[2].kind, 2u);
  EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 6, kHost, 8080), 0);
  EXPECT_EQ(atomic_read(&st->mappings), 0);
  EXPECT_EQ(view(pcp44_show_objects), "");
}

// The pipe ready to send again (its chain resumed): the granted item is
// renewed upstream at once for what is left of its lifetime, one that
// waits for its grant is not asked twice, and an IPv4 ANNOUNCE reaches the
// listeners.
TEST_F(Pcp44Proxy, ReadyToSendRenewsGrantedItemsAndAnnounces) {
  ASSERT_EQ(ask(req(6, 8080, 60)), 0);
  upstream(0, 60);
  ASSERT_EQ(ask(req(17, 5000, 90, 2)), 0);  // waits for its grant
  ASSERT_EQ(sent.size(), 2u);
  genl_sock* listener = platform::genl_sock_create(nullptr, true);
  ASSERT_EQ(platform::genl_sock_add_membership(listener, pcp_nl_announce_group()), 0);
  platform::advance(5000);
  const size_t before = sent.size();  // the waiting item's retransmissions
  mod->chain->connstatus = DP_CONN_SUSPENDED;
  dpmodchain_connected(mod->chain);
  platform::run_pending();
  const auto got = platform::testing::nl_drain(listener);
  platform::genl_sock_release(listener);
  ASSERT_EQ(sent.size(), before + 1) << "one renewal, none for the waiting item";
  EXPECT_EQ(sent.back()[1], PCP_OP_MAP);
  EXPECT_EQ(get_be16(&sent.back()[40]), 8080);
  EXPECT_EQ(get_be32(&sent.back()[4]), 55u) << "what is left of the item's own lifetime";
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cmd, PCP_NL_C_ANNOUNCE);
  EXPECT_EQ(got[0].find(2)->data,
            (platform::testing::NlBytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}));
  upstream(0, 60);
  EXPECT_EQ(cnt("proxy_ok"), 2u);
  EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 6, kHost, 8080), 1);
}

// What the upstream does to the client's answer and the mapping.
TEST_F(Pcp44Proxy, UpstreamErrorsByTable) {
  struct Case {
    const char* what;
    u8 flags;
    bool granted_first;
    int upstream_result;  // -1: the upstream is unreachable
    u8 result;
    u32 lifetime;
    const char* counter;
    bool stays;
  } const cases[] = {
      {"long error", 0, false, 2, 2, 0, "proxy_delete_long_error", false},
      {"long error ignored", PCP_REQ_F_IGNORE_PROXY_ERRORS, false, 2, 0, 60, "proxy_delete_error_ignore", true},
      {"no answer", 0, false, -1, 7, 0, "proxy_delete_timeout", false},
      {"unreachable once granted", 0, true, -1, 7, 0, "proxy_short_error", false},
      {"unreachable once granted, ignored", PCP_REQ_F_IGNORE_PROXY_ERRORS, true, -1, 0, 60, "proxy_error_ignore",
       true},
  };
  u16 port = 7000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answers.clear();
    port++;
    ASSERT_EQ(ask(req(17, port, 60, u8(port), c.flags)), 0);
    if (c.granted_first) {
      upstream(0, 60);
      ASSERT_EQ(answers.size(), 1u);
      answers.clear();
    }
    if (c.upstream_result >= 0)
      upstream(u8(c.upstream_result), 0);
    else
      pcpc_rcv_error_v4(mod, kServer);
    platform::run_pending();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, c.result);
    EXPECT_EQ(answers[0].lifetime, c.lifetime);
    EXPECT_EQ(cnt(c.counter), 1u);
    EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 17, kHost, port), c.stays ? 1 : 0);
    if (c.stays) {
      EXPECT_EQ(v4(answers[0].ext_addr), kMasq) << "the local mapping";
      EXPECT_TRUE(answers[0].flags & PCP_REQ_F_PROXY_ERROR_IGNORED);
    }
    // Nothing more for an ended object's client, whatever its item still
    // does; one kept locally is ended by the flush.
    if (!c.stays) pcpc_rcv_error_v4(mod, kServer);
    pcp44_flush(st);
    platform::run_pending();
    EXPECT_EQ(answers.size(), c.stays ? 2u : 1u);
  }
}

// A new upstream server ends every mapping: each client told 7 and 0, each
// item deleted upstream before the old context goes; no answer after.
TEST_F(Pcp44Proxy, ServerChangeTellsEveryClientOnce) {
  ASSERT_EQ(ask(req(6, 80, 60, 1)), 0);
  upstream(0, 60);
  ASSERT_EQ(ask(req(6, 443, 60, 2)), 0);
  upstream(0, 60, kUpstreamExt, 40001);
  ASSERT_EQ(answers.size(), 2u);
  answers.clear();
  sent.clear();
  ASSERT_EQ(dp_pcp44_set_pcpserver(dp, ip(192, 0, 2, 9)), 0);
  platform::run_pending();
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) {
    EXPECT_EQ(a.result, 7);
    EXPECT_EQ(a.lifetime, 0u);
  }
  ASSERT_EQ(sent.size(), 2u);
  for (const Bytes& b : sent) EXPECT_EQ(get_be32(&b[4]), 0u);
  EXPECT_EQ(view(pcp44_show_pcpserver), "192.0.2.9\n");
  EXPECT_EQ(atomic_read(&st->mappings), 0);
  st->pcpc->send = record;
  platform::advance(10000);
  EXPECT_EQ(answers.size(), 2u);
}

// An upstream object not renewed ends with its item's lifetime, its client
// not told; a holder of lower priority is kicked out by its item's delete
// and the asker proxied in its place.
TEST_F(Pcp44Proxy, ExpiryAndKickOutGoThroughTheUpstream) {
  ASSERT_EQ(ask(req(17, 9000, 30)), 0);
  upstream(0, 30);
  ASSERT_EQ(answers.size(), 1u);
  platform::advance(31000);
  EXPECT_EQ(answers.size(), 1u) << "its client is not told";
  EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 17, kHost, 9000), 0);
  EXPECT_EQ(view(pcp44_show_objects), "");
  EXPECT_EQ(atomic_read(&st->mappings), 0);

  pcp_item_cfg holder = req(17, 9100, 60, 3);
  holder.ext_port = 9100;
  holder.item_type = 1;  // UPNP
  ASSERT_EQ(ask(holder), 0);
  upstream(0, 60, kUpstreamExt, 9100);
  answers.clear();
  sent.clear();
  pcp_item_cfg asker = req(17, 9100, 60, 4);
  mapped(asker.client_addr, ip(192, 168, 178, 31));
  asker.ext_port = 9100;
  ASSERT_EQ(ask(asker), 0);
  EXPECT_EQ(cnt("kickout_upstream"), 1u);
  EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 17, kHost, 9100), 0);
  EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 17, ip(192, 168, 178, 31), 9100), 1);
  ASSERT_EQ(sent.size(), 2u);
  // The holder's delete and the asker's MAP, in the order they were asked.
  EXPECT_EQ(get_be32(&sent[0][4]), 0u);
  EXPECT_EQ(get_be32(&sent[1][4]), 60u);
  EXPECT_EQ(get_be16(&sent[1][42]), 9100);
  upstream(0, 60, kUpstreamExt, 9100);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].ext_port, 9100);
}

// Port sets: a run of consecutive external ports for the run of internal
// ports, at most 256, the parity kept when asked; "pcp44" shows the object.
TEST_F(Pcp44Proxy, PortSetsByTable) {
  struct Case {
    const char* what;
    u16 count;
    u8 parity;
    u16 granted;
  } const cases[] = {
      {"four", 4, 0, 4},
      {"four with parity", 4, PCP_REQ_F_PARITY, 4},
      {"300 taken as 256", 300, 0, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pcp_item_cfg r = req(17, 6001, 60, 1, u8(PCP_REQ_F_ONLY_LOCAL | c.parity));
    r.portset_count = c.count;
    pcp_item_cfg a{};
    ASSERT_EQ(ask(r, &a), 1);
    ASSERT_EQ(a.result, 0);
    EXPECT_EQ(a.portset_count, c.granted);
    EXPECT_EQ(a.portset_first, a.ext_port);
    if (c.parity) {
      EXPECT_EQ(a.ext_port & 1, 1);
    }
    EXPECT_EQ(atomic_read(&st->mappings), c.granted);
    EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 17, kHost, u16(6001 + c.granted - 1)), 1);
    EXPECT_EQ(pcp44_forward_for_internal_exists(dp, 17, kHost, u16(6001 + c.granted)), 0);
    EXPECT_EQ(cnt("new_local"), 1u);
    pcp_item_cfg d = req(17, 6001, 0, 1, PCP_REQ_F_ONLY_LOCAL);
    ASSERT_EQ(ask(d, &a), 1);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(atomic_read(&st->mappings), 0);
    for (u32 i = 0; i < PCP44_COUNTERS; i++) st->pcp_cnt[0][i] = 0;
  }
  pcp_item_cfg r = req(6, 5000, 60, 0xab, PCP_REQ_F_ONLY_LOCAL);
  r.portset_count = 2;
  r.ext_port = 5000;
  ASSERT_EQ(ask(r), 1);
  EXPECT_EQ(view(pcp44_show_objects),
            "MAP  TCP [192.168.178.20]:5000 use 2 => [198.51.100.1]:5000, lifetime 60 secs, expire in 60 secs\n"
            "     wanted [0.0.0.0]:5000\n"
            "     uniqid 0, cfgflags only_local\n"
            "     nonce abababababababababababab\n"
            "     wanted_lifetime 60 lifetime 60\n"
            "     pid 77 caddr [192.168.178.20]\n"
            "     filter version 0\n"
            "     port set: 2\n");
  EXPECT_EQ(view(pcp44_show_openports), "PCP TCP 192.168.178.20 5000-5001 198.51.100.1 5000-5001 \"\"\n");
}

// The daemon reads the notice in the target's layout: 32-bit words,
// big-endian, the description's pointer word 0, 96 bytes.
TEST(OpenportNotice, TargetLayout) {
  openport_notice n{};
  n.kind = 1;
  n.protocol = 6;
  n.itemtype = 1;
  n.uid = 0x01020304;
  n.int_addr = ip(192, 168, 178, 20);
  n.int_firstport = 8080;
  n.int_lastport = 8081;
  n.ext_addr = ip(198, 51, 100, 1);
  n.ext_firstport = 5000;
  n.ext_lastport = 5001;
  n.description = "web";
  n.filter_version = 2;
  n.filter_count = 1;
  n.filter[0] = {ip(203, 0, 113, 0), ip(255, 255, 255, 0), 443};
  n.int_prefixlen = 120;
  u8 out[OPENPORT_NOTICE_LEN];
  memset(out, 0xee, sizeof out);
  openport_notice_to_target(&n, out);
  const std::string want =
      "00000001000000060000000101020304c0a8b2141f901f91c63364011388138900000000"
      "0000000200000001cb007100ffffff0001bb0000" +
      std::string(72, '0') + "78000000";
  std::string got;
  for (u8 b : out) {
    char t[3];
    snprintf(t, sizeof t, "%02x", b);
    got += t;
  }
  EXPECT_EQ(got, want);
}

// The proxied requests on the wire as tshark reads them: a MAP for the
// pipe's end of the mapping with the client's nonce, its renewal, and the
// delete.
TEST_F(Pcp44Proxy, UpstreamRequestsOnTheWire) {
  pcp_item_cfg r = req(17, 5060, 100, 0x11);
  r.ext_port = 5060;
  r.description = const_cast<char*>("sip");
  r.desc_len = 3;
  pcp_item_cfg* rec = pcp_item_cfg_alloc(77);
  ASSERT_NE(rec, nullptr);
  net* ns = rec->ns;
  *rec = r;
  rec->ns = ns;
  rec->description = static_cast<char*>(kmalloc(4, GFP_KERNEL));
  memcpy(rec->description, "sip", 4);
  snd_.packets.clear();
  ASSERT_EQ(dp_pcp44_request(dp, rec), 0);
  platform::run_pending();
  upstream(0, 100, kUpstreamExt, 5060);
  platform::advance(10000);
  ASSERT_EQ(ask(req(17, 5060, 100, 0x11)), 0);
  upstream(0, 100, kUpstreamExt, 5060);
  ASSERT_EQ(ask(req(17, 5060, 0, 0x11)), 0);
  ASSERT_EQ(snd_.packets.size(), 3u);
  platform::testing::PcapFile pcap(platform::testing::kPcapRawIp);
  for (const Bytes& f : snd_.packets) pcap.add(f);
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  const std::string path = platform::testing::temp_file("pcp44_upstream") + ".pcap";
  ASSERT_TRUE(pcap.write(path));
  const auto lines = platform::testing::run_lines(
      tshark + " -r " + path +
      " -o udp.check_checksum:TRUE -T fields -E separator=\"|\" -e ip.src -e ip.dst -e udp.dstport"
      " -e portcontrol.opcode -e portcontrol.lifetime_req -e portcontrol.client_ip -e portcontrol.map.nonce"
      " -e portcontrol.map.protocol -e portcontrol.map.internal_port -e portcontrol.map.req_sug_external_port"
      " -e portcontrol.option.description -e _ws.malformed -e udp.checksum.status");
  std::remove(path.c_str());
  const std::string common = "198.51.100.1|192.0.2.1|5351|1|";
  // The pipe is the upstream's client and the internal host: no
  // THIRD_PARTY; a delete suggests no port.
  const std::string map = "|::ffff:198.51.100.1|111111111111111111111111|17|5060|";
  const std::vector<std::string> want = {common + "100" + map + "5060|sip||1", common + "100" + map + "5060|sip||1",
                                         common + "0" + map + "0|sip||1"};
  EXPECT_EQ(lines, want);
}

}  // namespace
