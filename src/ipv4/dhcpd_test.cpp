// The DHCPv4 server on an Ethernet pipe (clients at the device end): the
// probe before an OFFER, REQUEST and its NAK cases, lease times, relays,
// DECLINE and RELEASE, host names, the pool's range rules, /proc; OFFER
// and ACK are decoded by tshark as well as by the codec.
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dppkt_testing.h"
#include "ipv4/dhcp_testing.h"
#include "ipv4/dhcpd.h"
#include "ipv4/ipv4_ops.h"
#include "platform/sched.h"
#include "platform/testing/pcap_file.h"

using dppkt::Bytes;
using dptest::DpTest;

namespace {

const u32 kNet = 0xC6336400;  // 198.51.100.0/24
const u32 kOwn = kNet + 1;
const u8 kPipeMac[6] = {0x02, 0, 0, 0, 0, 0x01};
const u8 kClient[6] = {0x02, 0xC1, 0, 0, 0, 0x01};
const u8 kOtherMac[6] = {0x02, 0xEE, 0, 0, 0, 0x02};
const u8 kRelayMac[6] = {0x02, 0x7E, 0, 0, 0, 0x03};

struct Msg {
  u8 type = 1;
  u32 xid = 0x11223344;
  std::vector<std::pair<u8, Bytes>> opts;
  u32 ciaddr = 0, giaddr = 0;
  const u8* chaddr = kClient;
};

Bytes be32bytes(u32 v) { return Bytes{u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)}; }

Bytes bootp(const Msg& m) {
  Bytes b(240, 0);
  b[0] = 1;
  b[1] = 1;
  b[2] = 6;
  put_be32(&b[4], m.xid);
  put_be32(&b[12], m.ciaddr);
  put_be32(&b[24], m.giaddr);
  memcpy(&b[28], m.chaddr, 6);
  memcpy(&b[236], DHCP_COOKIE, 4);
  b.insert(b.end(), {53, 1, m.type});
  for (const auto& [code, val] : m.opts) {
    b.push_back(code);
    b.push_back(u8(val.size()));
    b.insert(b.end(), val.begin(), val.end());
  }
  b.push_back(255);
  return b;
}

Bytes frame(const Bytes& payload, const u8* src = kClient, u32 ipsrc = 0, u32 ipdst = 0xFFFFFFFF) {
  Bytes u(8, 0);
  put_be16(&u[0], 68);
  put_be16(&u[2], 67);
  put_be16(&u[4], u16(8 + payload.size()));
  u.insert(u.end(), payload.begin(), payload.end());
  return dptest::ether(dptest::ipv4(ipsrc, ipdst, 17, u), 0x0800, kPipeMac, src);
}

struct Reply {
  Bytes frame;
  Bytes msg;  // BOOTP
  dhcp_parsed_options opts{};
  ~Reply() { dhcp_free_options(&dhcptest::kEnv, &opts); }
  u32 u32opt(int c) const { return opts.opt[c].val && opts.opt[c].len == 4 ? get_be32(opts.opt[c].val) : 0; }
  int type() const { return opts.opt[53].val ? opts.opt[53].val[0] : -1; }
  u32 yiaddr() const { return get_be32(&msg[16]); }
};

class DhcpdTest : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    config_varinit(DHCPOPTIONS_struct, nullptr);
    SetUpPipe();
  }
  void SetUpPipe() {
    dp = pipe(DP_PKTTYPE_ETHER, 0, {"pinger", "dhcpd"});
    ASSERT_NE(dp, nullptr);
    dp_set_macaddr(dp, kPipeMac);
    dp_set_ipaddr(dp, be32{}, cpu_to_be32(kOwn));
    dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00));
  }
  void TearDown() override {
    if (dp) dp_destroy(dp);
    DpTest::TearDown();
  }
  void start(u32 first = kNet + 2, u32 count = 10) {
    ASSERT_EQ(dp_dhcpd_set_range(dp, cpu_to_be32(first), count), 0);
    ASSERT_EQ(dp_dhcpd_activate(dp), 0);
  }
  void in(const Bytes& f) { dp_rcv_packet(dp, packet(f)); }
  void send(const Msg& m) { in(frame(bootp(m))); }
  // Sent frames: the UDP ones are replies, the ICMP ones probes.
  std::vector<Bytes> sent(u8 proto) {
    std::vector<Bytes> out;
    for (const Bytes& f : snd_.packets)
      if (f.size() > 34 && f[23] == proto) out.push_back(f);
    return out;
  }
  std::unique_ptr<Reply> last_reply() {
    auto v = sent(17);
    if (v.empty()) return nullptr;
    auto r = std::make_unique<Reply>();
    r->frame = v.back();
    r->msg.assign(r->frame.begin() + 42, r->frame.end());
    EXPECT_EQ(dhcp_parse_options(&dhcptest::kEnv, r->msg.data(), u32(r->msg.size()), &r->opts), 0);
    return r;
  }
  // Answers the last probe with an echo reply from `mac`.
  void answer_probe(const u8* mac) {
    auto probes = sent(1);
    ASSERT_FALSE(probes.empty());
    const Bytes& q = probes.back();
    Bytes ic(q.begin() + 34, q.end());
    ic[0] = 0;
    in(dptest::ether(dptest::ipv4(get_be32(&q[30]), kOwn, 1, ic), 0x0800, kPipeMac, mac));
  }
  // DISCOVER, an unanswered probe, the OFFER.
  std::unique_ptr<Reply> offer(const Msg& m) {
    send(m);
    platform::advance(1000);
    return last_reply();
  }
  std::string proc(void (*show)(void*, cprocfs_print_fn, void*)) {
    std::string out;
    show(dp_module_get(dp, "dhcpd"), platform::testing::print_to_string, &out);
    return out;
  }
  datapipe* dp = nullptr;
};

Msg request(u32 addr, std::vector<std::pair<u8, Bytes>> more = {}) {
  Msg m{.type = 3};
  m.opts = {{50, be32bytes(addr)}, {54, be32bytes(kOwn)}};
  m.opts.insert(m.opts.end(), more.begin(), more.end());
  return m;
}

TEST_F(DhcpdTest, ProbedOfferThenAck) {
  ASSERT_EQ(dp_dhcpd_set_dnsservers(dp, cpu_to_be32(0xC6336435), cpu_to_be32(0xC6336436)), 0);
  ASSERT_EQ(dp_dhcpd_set_gateway(dp, cpu_to_be32(kOwn)), 0);
  start();
  send(Msg{});
  auto probes = sent(1);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(get_be32(&probes[0][30]), kNet + 2);
  EXPECT_EQ(sent(17).size(), 0u);
  platform::advance(1000);
  auto o = last_reply();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->type(), 2);
  EXPECT_EQ(o->yiaddr(), kNet + 2);
  EXPECT_EQ(Bytes(o->frame.begin(), o->frame.begin() + 6), Bytes(6, 0xFF));
  EXPECT_NE(proc(dhcpd_procfs_show_leases).find("198.51.100.2 20 \"\""), std::string::npos)
      << proc(dhcpd_procfs_show_leases);
  send(request(kNet + 2));
  auto a = last_reply();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type(), 5);
  EXPECT_EQ(a->u32opt(51), 86400u);
  EXPECT_EQ(a->u32opt(58), 43200u);
  EXPECT_EQ(a->u32opt(59), 75600u);
  EXPECT_EQ(proc(dhcpd_procfs_show_config),
            "Default lease time: 86400\nMax lease time    : 172800\nDNS server 1      : 198.51.100.53\n"
            "DNS server 2      : 198.51.100.54\nGateway           : 198.51.100.1\n");
  EXPECT_EQ(proc(dhcpd_procfs_show_leases), "02:C1:00:00:00:01 198.51.100.2 86400 \"\" \n");

  // tshark reads both replies the same way.
  const std::string path = dppkt::capture_file(sent(17));
  const auto lines = platform::testing::run_lines(
      "/usr/bin/tshark -n -r '" + path +
      "' -T fields -E separator=+ -e udp.srcport -e udp.dstport -e ip.dst -e dhcp.option.dhcp "
      "-e dhcp.option.dhcp_server_id -e dhcp.option.ip_address_lease_time -e dhcp.option.renewal_time_value "
      "-e dhcp.option.rebinding_time_value -e dhcp.option.subnet_mask -e dhcp.option.router "
      "-e dhcp.option.domain_name_server -e dhcp.option.broadcast_address -e dhcp.server -e dhcp.ip.your");
  unlink(path.c_str());
  const std::string rest =
      "+198.51.100.1+86400+43200+75600+255.255.255.0+198.51.100.1+198.51.100.53,198.51.100.54+198.51.100.255++"
      "198.51.100.2";
  EXPECT_EQ(lines, (std::vector<std::string>{"67+68+255.255.255.255+2" + rest, "67+68+255.255.255.255+5" + rest}));
}

// REQUESTs on a fresh pool: what each gets back.
TEST_F(DhcpdTest, RequestCases) {
  struct Case {
    const char* name;
    Msg msg;
    int type;  // -1: no reply
    u32 lease, t1, t2;
    u32 left;  // seconds "leases" shows for .2
  };
  Msg other = request(kNet + 2);
  other.opts[1].second = be32bytes(kNet + 99);
  Msg bare{.type = 3, .ciaddr = kNet + 2};
  const Case cases[] = {
      {"default", request(kNet + 2), 5, 86400, 43200, 75600, 86400},
      {"ciaddr without option 50", bare, 5, 86400, 43200, 75600, 86400},
      {"another server", other, -1, 0, 0, 0, 0},
      {"outside the pool", request(kNet + 99), 6, 0, 0, 0, 0},
      {"asks 30", request(kNet + 2, {{51, be32bytes(30)}}), 5, 30, 15, 25, 30},
      {"asks 1000000", request(kNet + 2, {{51, be32bytes(1000000)}}), 5, 172800, 86400, 151200, 172800},
      // The pool keeps what the client is told.
      {"asks 10", request(kNet + 2, {{51, be32bytes(10)}}), 5, 86400, 43200, 75600, 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dp_destroy(dp);
    snd_.packets.clear();
    SetUpPipe();
    start();
    send(c.msg);
    auto r = last_reply();
    if (c.type < 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type(), c.type);
    if (c.type == 6) {
      EXPECT_EQ(get_be16(&r->msg[10]) & 0x8000, 0x8000);
      EXPECT_EQ(r->opts.opt[51].val, nullptr);
      continue;
    }
    EXPECT_EQ(r->u32opt(51), c.lease);
    EXPECT_EQ(r->u32opt(58), c.t1);
    EXPECT_EQ(r->u32opt(59), c.t2);
    EXPECT_NE(proc(dhcpd_procfs_show_leases).find(" 198.51.100.2 " + std::to_string(c.left) + " "), std::string::npos)
        << proc(dhcpd_procfs_show_leases);
  }
}

// A relay's DISCOVER is answered from 67 to the relay's 67, to the MAC the
// request came from; a kernel host on the relay's address would take it.
TEST_F(DhcpdTest, RelayedDiscoverGoesToTheRelay) {
  start();
  Msg m{.giaddr = kNet + 77};
  in(frame(bootp(m), kRelayMac, kNet + 77, kOwn));
  platform::advance(1000);
  auto o = last_reply();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->type(), 2);
  EXPECT_EQ(Bytes(o->frame.begin(), o->frame.begin() + 6), Bytes(kRelayMac, kRelayMac + 6));
  EXPECT_EQ(get_be32(&o->frame[30]), kNet + 77);
  EXPECT_EQ(get_be16(&o->frame[34]), 67);
  EXPECT_EQ(get_be16(&o->frame[36]), 67);
  EXPECT_EQ(Bytes(o->msg.begin() + 28, o->msg.begin() + 34), Bytes(kClient, kClient + 6));
}

// The probe: a host answering from another MAC holds the address, the next
// one is probed; within 10 s only, then the DISCOVER is given up.
TEST_F(DhcpdTest, AnsweredProbeMovesOn) {
  start();
  send(Msg{});
  answer_probe(kOtherMac);
  auto probes = sent(1);
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(get_be32(&probes[1][30]), kNet + 3);
  platform::advance(1000);
  auto o = last_reply();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->yiaddr(), kNet + 3);
  // A duplicate while a probe runs is noted and dropped.
  Msg again{.xid = 7};
  send(again);
  send(again);
  EXPECT_EQ(count_lines("DHCPD: duplicate DHCPDISCOVER detected"), 1u);
  platform::advance(1000);
  // Every probe answered by another host: after 10 s the client is left
  // to retry.
  snd_.packets.clear();
  Msg late{.xid = 8, .chaddr = kOtherMac};
  send(late);
  for (int i = 0; i < 12; i++) {
    platform::advance(900);
    answer_probe(kOtherMac);
  }
  const size_t probes_sent = sent(1).size();
  EXPECT_LT(probes_sent, 13u);
  platform::advance(2000);
  EXPECT_EQ(sent(1).size(), probes_sent);
  EXPECT_FALSE(last_reply());
}

TEST_F(DhcpdTest, DeclineReleaseAndHostName) {
  start();
  // A DECLINE counts only from the client the address went to: another
  // host's would take a running lease away, or hold every address.
  Msg d{.type = 4, .chaddr = kOtherMac};
  d.opts = {{50, be32bytes(kNet + 2)}};
  send(d);
  auto o = offer(Msg{});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->yiaddr(), kNet + 2) << "declined by a host it was not offered to";
  d.chaddr = kClient;
  send(d);
  o = offer(Msg{.xid = 0x55});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->yiaddr(), kNet + 3);  // .2 declined
  send(request(kNet + 3, {{12, dhcptest::text("pc\x01one")}, {61, Bytes{1, 2, 3}}}));
  EXPECT_EQ(proc(dhcpd_procfs_show_leases), "02:C1:00:00:00:01 198.51.100.3 86400 \"pc-one\" 010203\n");
  Msg r{.type = 7, .ciaddr = kNet + 3};
  r.opts = {{61, Bytes{1, 2, 3}}};
  send(r);
  EXPECT_EQ(proc(dhcpd_procfs_show_leases), "02:C1:00:00:00:01 198.51.100.3 0 \"pc-one\" 010203\n");
}

// A pool that looks full gives back no address that is still held: one a
// client declined or another host answered for (for ten minutes), nor one
// whose probe is still out for another client. Once the hold is over the
// address is offered again.
TEST_F(DhcpdTest, HeldAddressesStayHeldWhenThePoolIsFull) {
  const u8 kHolder[6] = {0x02, 0xC1, 0, 0, 0, 0x03};
  const u8 kLate[6] = {0x02, 0xC1, 0, 0, 0, 0x04};
  enum How { declined, answered, probing };
  struct Case {
    const char* name;
    How how;
  };
  const Case cases[] = {{"declined", declined}, {"answered by another host", answered}, {"probe out", probing}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    dp_destroy(dp);
    SetUpPipe();
    start(kNet + 2, 2);
    // .3 is leased; .2 is held.
    Msg r3 = request(kNet + 3);
    r3.chaddr = kHolder;
    send(r3);
    ASSERT_EQ(last_reply()->type(), 5);
    if (k.how == declined) {
      ASSERT_TRUE(offer(Msg{}));
      Msg d{.type = 4};
      d.opts = {{50, be32bytes(kNet + 2)}};
      send(d);
    } else {
      send(Msg{});  // from kClient
      if (k.how == answered) answer_probe(kOtherMac);
    }
    snd_.packets.clear();
    prints.lines.clear();
    send(Msg{.xid = 9, .chaddr = kLate});
    EXPECT_EQ(count_lines("DHCPD: no lease found, for DHCPDISCOVER"), 1u);
    EXPECT_TRUE(sent(1).empty()) << "no probe of a held address";
    platform::advance(1000);
    if (k.how == probing) {
      // The first client's probe ends unanswered: the OFFER is its own.
      auto o = last_reply();
      ASSERT_TRUE(o);
      EXPECT_EQ(o->yiaddr(), kNet + 2);
      EXPECT_EQ(Bytes(o->msg.begin() + 28, o->msg.begin() + 34), Bytes(kClient, kClient + 6));
      continue;
    }
    EXPECT_FALSE(last_reply());
    platform::advance(598 * 1000);
    prints.lines.clear();
    send(Msg{.xid = 10, .chaddr = kLate});
    EXPECT_EQ(count_lines("DHCPD: no lease found, for DHCPDISCOVER"), 1u) << "still held";
    platform::advance(1000);
    auto o = offer(Msg{.xid = 11, .chaddr = kLate});
    ASSERT_TRUE(o) << "held ten minutes, then offered again";
    EXPECT_EQ(o->yiaddr(), kNet + 2);
  }
}

TEST_F(DhcpdTest, MalformedRequestsAreConsumed) {
  start();
  Bytes short_msg = bootp(request(kNet + 2));
  short_msg.resize(239);
  Bytes truncated = frame(bootp(request(kNet + 2)));
  put_be16(&truncated[16], u16(get_be16(&truncated[16]) + 40));  // IP total length
  Bytes udp_long = frame(bootp(request(kNet + 2)));
  put_be16(&udp_long[38], u16(get_be16(&udp_long[38]) + 40));
  for (const Bytes& f : {frame(short_msg), truncated, udp_long}) {
    rcv_.events.clear();
    in(f);
    EXPECT_TRUE(rcv_.events.empty());
    EXPECT_FALSE(last_reply());
  }
}

TEST_F(DhcpdTest, RangeRules) {
  dp_set_ipaddr(dp, be32{}, cpu_to_be32(0x0A000001));
  struct Case {
    u32 first, count;
    int rc;
    const char* msg;
  };
  const Case cases[] = {
      {0x0B000002, 5, -1, "dp_dhcpd_set_range: start of range 11.0.0.2 not in subnet 10.0.0.1/255.255.255.0"},
      {0x0A0000FF, 5, -1, "dp_dhcpd_set_range: start of range 10.0.0.255 is broadcast"},
      {0x0A000002, 0, -1, "dp_dhcpd_set_range: number of addresses is 0, skipping"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dp_dhcpd_set_range(dp, cpu_to_be32(c.first), c.count), c.rc);
    EXPECT_EQ(count_lines(c.msg), 1u) << c.msg;
  }
  ASSERT_EQ(dp_dhcpd_set_range(dp, cpu_to_be32(0x0A0000FA), 20), 0);
  ASSERT_EQ(dp_dhcpd_set_dnsservers(dp, be32{}, cpu_to_be32(0x0A000035)), 0);
  ASSERT_EQ(dp_dhcpd_activate(dp), 0);
  // .250 to .254: each gets an ACK, .255 and .249 a NAK.
  for (u32 h = 0xF9; h <= 0xFF; h++) {
    Msg m{.type = 3, .xid = h, .chaddr = kClient};
    m.opts = {{50, be32bytes(0x0A000000 + h)}};
    u8 mac[6] = {2, 0, 0, 0, 0, u8(h)};
    m.chaddr = mac;
    send(m);
    auto r = last_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type(), h >= 0xFA && h <= 0xFE ? 5 : 6) << h;
    if (r->type() == 5) {
      ASSERT_EQ(r->opts.opt[6].len, 4u);
      EXPECT_EQ(get_be32(r->opts.opt[6].val), 0x0A000035u);
    }
  }
  // An overlapping range keeps its leases with their clients.
  ASSERT_EQ(dp_dhcpd_set_range(dp, cpu_to_be32(0x0A0000FC), 2), 0);
  EXPECT_EQ(proc(dhcpd_procfs_show_leases),
            "02:00:00:00:00:FC 10.0.0.252 86400 \"\" \n02:00:00:00:00:FD 10.0.0.253 86400 \"\" \n");
}

// What the owner hears and sees: the ACK and release callbacks (with
// "noname" for a client without a host name) and the walk over held
// leases; a client moving to another address abandons its old lease.
std::vector<std::string> g_told;
std::vector<std::string> g_walked;
std::string addr_text(be32 a) {
  const u32 h = be32_to_cpu(a);
  return std::to_string(h >> 24) + "." + std::to_string((h >> 16) & 255) + "." + std::to_string((h >> 8) & 255) +
         "." + std::to_string(h & 255);
}
void on_ack(be32 a, const char* name) { g_told.push_back("ack " + addr_text(a) + " " + name); }
void on_release(be32 a, const char* name) { g_told.push_back("release " + addr_text(a) + " " + name); }
int walk_one(const u8* hw, be32 a, const u8* uid, u32 uidlen, const char* name, u32 left) {
  char line[128];
  snprintf(line, sizeof line, "%02X:%02X %s %u/%u %s %u", hw[0], hw[5], addr_text(a).c_str(), uidlen,
           uidlen ? uid[uidlen - 1] : 0, name ? name : "(none)", left);
  g_walked.push_back(line);
  return int(g_walked.size());
}
int walk_one_quiet(const u8*, be32, const u8*, u32, const char*, u32) { return 0; }
std::vector<std::string> walk(datapipe* dp, int* rc = nullptr) {
  g_walked.clear();
  const int r = dp_walk_dhcpleases(dp, walk_one);
  if (rc) *rc = r;
  return g_walked;
}

TEST_F(DhcpdTest, CallbacksAndLeaseWalk) {
  g_told.clear();
  ASSERT_EQ(dp_dhcpd_set_callbacks(dp, on_ack, on_release), 0);
  start();
  int rc = 0;
  EXPECT_TRUE(walk(dp, &rc).empty());
  EXPECT_EQ(rc, 0);
  send(request(kNet + 2, {{12, dhcptest::text("pc")}, {61, Bytes{1, 2, 3}}}));
  // A second client, offered .3 and not yet acknowledged: held for 20 s.
  Msg other{.xid = 5, .chaddr = kOtherMac};
  ASSERT_TRUE(offer(other));
  EXPECT_EQ(g_told, std::vector<std::string>{"ack 198.51.100.2 pc"});
  EXPECT_EQ(walk(dp, &rc),
            (std::vector<std::string>{"02:01 198.51.100.2 3/3 pc 86399", "02:02 198.51.100.3 0/0 (none) 20"}));
  EXPECT_EQ(rc, 2);

  // The first client takes .4: its lease of .2 is released to the owner
  // and abandoned, out of the walk.
  platform::advance(1000);
  send(request(kNet + 4, {{61, Bytes{1, 2, 3}}}));
  EXPECT_EQ(g_told, (std::vector<std::string>{"ack 198.51.100.2 pc", "release 198.51.100.2 pc",
                                              "ack 198.51.100.4 noname"}));
  EXPECT_EQ(walk(dp),
            (std::vector<std::string>{"02:02 198.51.100.3 0/0 (none) 19", "02:01 198.51.100.4 3/3 (none) 86400"}));
  Msg r{.type = 7, .ciaddr = kNet + 4};
  r.opts = {{61, Bytes{1, 2, 3}}};
  send(r);
  EXPECT_EQ(g_told.back(), "release 198.51.100.4 noname");
  EXPECT_EQ(walk(dp).back(), "02:01 198.51.100.4 3/3 (none) 0");

  // Without callbacks nothing is told.
  ASSERT_EQ(dp_dhcpd_set_callbacks(dp, nullptr, nullptr), 0);
  g_told.clear();
  send(request(kNet + 5, {{61, Bytes{9}}}));
  EXPECT_TRUE(g_told.empty());
}

// The owner's callbacks run without the server's lock: they may take
// locks of their own and call the server again (here its lease walk), and
// see the step's result. (They may run from the clean-up timer, so they
// never sleep.) The /proc printer may sleep. Each step: what the callback
// is told and the lease's line it reads from inside the callback.
datapipe* g_dp;
std::vector<std::string> g_seen;
std::string own_line(be32 a) {
  for (const std::string& l : walk(g_dp))
    if (l.find(" " + addr_text(a) + " ") != std::string::npos) return l;
  return "-";
}
void reentrant_ack(be32 a, const char* name) {
  g_seen.push_back("ack " + std::string(name) + ": " + own_line(a));
}
void reentrant_release(be32 a, const char* name) {
  g_seen.push_back("release " + std::string(name) + ": " + own_line(a));
}
int sleepy_print(void* ctx, const char* fmt, ...) {
  might_sleep();
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  *static_cast<std::string*>(ctx) += buf;
  return 0;
}

TEST_F(DhcpdTest, OwnerToldOutsideTheLock) {
  g_dp = dp;
  ASSERT_EQ(dp_dhcpd_set_callbacks(dp, reentrant_ack, reentrant_release), 0);
  start();
  Msg moved = request(kNet + 4, {{61, Bytes{1}}});
  Msg rel{.type = 7, .ciaddr = kNet + 4};
  rel.opts = {{61, Bytes{1}}};
  Msg shortlived = request(kNet + 6, {{51, be32bytes(30)}});
  shortlived.chaddr = kOtherMac;
  struct Step {
    const char* what;
    Msg m;
    u32 wait_ms;  // the clock after the message
    std::vector<std::string> seen;
  } steps[] = {
      {"ACK", request(kNet + 2, {{12, dhcptest::text("pc")}, {61, Bytes{1}}}), 0,
       {"ack pc: 02:01 198.51.100.2 1/1 pc 86400"}},
      {"client moves", moved, 0,
       {"release pc: -", "ack noname: 02:01 198.51.100.4 1/1 (none) 86400"}},
      {"RELEASE", rel, 0, {"release noname: 02:01 198.51.100.4 1/1 (none) 0"}},
      {"expiry", shortlived, 61 * 1000,
       {"ack noname: 02:02 198.51.100.6 0/0 (none) 30", "release noname: 02:02 198.51.100.6 0/0 (none) 0"}},
  };
  for (const Step& st : steps) {
    g_seen.clear();
    send(st.m);
    platform::advance(st.wait_ms);
    EXPECT_EQ(g_seen, st.seen) << st.what;
  }
  std::string out;
  dhcpd_procfs_show_leases(dp_module_get(dp, "dhcpd"), sleepy_print, &out);
  EXPECT_EQ(out, "02:C1:00:00:00:01 198.51.100.4 0 \"\" 01\n02:EE:00:00:00:02 198.51.100.6 0 \"\" \n");
  out.clear();
  dhcpd_procfs_show_config(dp_module_get(dp, "dhcpd"), sleepy_print, &out);
  EXPECT_EQ(out.substr(0, out.find('\n')), "Default lease time: 86400");
}

// The clean-up runs every 60 s without any request: an expired lease of 20
// to 600 s or of at least 86400 s is released (its client kept for it),
// one of another length keeps its client until the address is reused.
TEST_F(DhcpdTest, CleanupEveryMinute) {
  g_told.clear();
  ASSERT_EQ(dp_dhcpd_set_callbacks(dp, on_ack, on_release), 0);
  start();
  struct Case {
    u32 asks;  // 0: the default time
    bool released;
  };
  const Case cases[] = {{30, true}, {600, true}, {601, false}, {86399, false}, {0, true}};
  for (size_t i = 0; i < std::size(cases); i++) {
    u8 mac[6] = {2, 0, 0, 0, 1, u8(i)};
    Msg m = cases[i].asks ? request(kNet + 2 + u32(i), {{51, be32bytes(cases[i].asks)}}) : request(kNet + 2 + u32(i));
    m.chaddr = mac;
    send(m);
  }
  g_told.clear();
  // Expired at 30 s, found by the run at 60 s, not before.
  platform::advance(59 * 1000);
  EXPECT_TRUE(g_told.empty());
  platform::advance(2 * 1000);
  EXPECT_EQ(g_told, std::vector<std::string>{"release 198.51.100.2 noname"});
  platform::advance(600 * 1000);
  EXPECT_EQ(g_told.size(), 2u);
  EXPECT_EQ(g_told.back(), "release 198.51.100.3 noname");
  platform::advance(86400 * 1000);
  EXPECT_EQ(g_told, (std::vector<std::string>{"release 198.51.100.2 noname", "release 198.51.100.3 noname",
                                              "release 198.51.100.6 noname"}));
  // The released ones end now and keep their clients; the others expired
  // with their clients still on them.
  EXPECT_EQ(walk(dp), (std::vector<std::string>{"02:00 198.51.100.2 0/0 (none) 0", "02:01 198.51.100.3 0/0 (none) 0",
                                                "02:02 198.51.100.4 0/0 (none) 0", "02:03 198.51.100.5 0/0 (none) 0",
                                                "02:04 198.51.100.6 0/0 (none) 0"}));
}

// Operations without the module, and a server not yet active.
TEST_F(DhcpdTest, WithoutServer) {
  datapipe* bare = pipe(DP_PKTTYPE_ETHER, 0, {"pinger"});
  EXPECT_EQ(dp_dhcpd_activate(bare), -1);
  EXPECT_EQ(dp_dhcpd_set_times(bare, 1, 2), -1);
  EXPECT_EQ(dp_dhcpd_set_dnsservers(bare, be32{}, be32{}), -1);
  EXPECT_EQ(dp_dhcpd_set_gateway(bare, be32{}), -1);
  EXPECT_EQ(dp_dhcpd_set_range(bare, be32{}, 1), -1);
  EXPECT_EQ(dp_dhcpd_set_callbacks(bare, on_ack, on_release), -1);
  EXPECT_EQ(dp_walk_dhcpleases(bare, walk_one), -1);
  for (const char* op : {"dp_dhcpd_activate", "dp_dhcpd_set_times", "dp_dhcpd_set_dnsservers"})
    EXPECT_EQ(count_lines(std::string(op) + ": no dhcpd module pushed on this pipe"), 1u) << op;
  dp_destroy(bare);
  ASSERT_EQ(dp_dhcpd_set_range(dp, cpu_to_be32(kNet + 2), 4), 0);
  send(Msg{});
  EXPECT_EQ(rcv_.events, std::vector<std::string>{"rcvdrop:50"});
}

// A probe still running when its lease goes (range change, release, the
// pipe's end): the abort comes back inside the step and is handled after
// it.
TEST_F(DhcpdTest, ProbeAbortedUnderTheStep) {
  start();
  send(Msg{});
  ASSERT_EQ(dp_dhcpd_set_range(dp, cpu_to_be32(kNet + 5), 2), 0);
  platform::advance(2000);
  EXPECT_FALSE(last_reply());
  Msg m{.xid = 9};
  send(m);
  platform::advance(200);
  // Detach with the probe pending.
}

// Clients on two threads, the owner changing the pool and reading the
// leases on a third, the clock (probe timeouts, the clean-up) on a fourth:
// the server takes them one at a time. Each client ends up holding at
// most one running lease, every lease inside the pool.
class DhcpdTsan : public DhcpdTest {};

struct ServerWire {
  std::mutex m;
  size_t replies = 0;
  int last_type = 0;  // the last reply's option 53 (first option) and yiaddr
  u32 last_yiaddr = 0;
};
ServerWire* g_server_wire = nullptr;

dp_module_struct server_wire = [] {
  dp_module_struct d = dptest::rec_module("t_dhcpdwire", DP_MODFLAG_IPV4);
  d.snd_packet = [](dpmod*, sk_buff* skb) {
    {
      std::lock_guard<std::mutex> g(g_server_wire->m);
      if (skb->len > 42 + 243 && skb->data[23] == 17) {
        g_server_wire->replies++;
        const u8* m = skb->data + 42;
        g_server_wire->last_yiaddr = get_be32(m + 16);
        // The reply's options start with the served ones; find 53.
        for (u32 at = 240; at + 2 < skb->len - 42 && m[at] != 255; at += 2 + m[at + 1])
          if (m[at] == 53) g_server_wire->last_type = m[at + 2];
      }
    }
    kfree_skb(skb);
  };
  d.rcv_packet = [](dpmod* m, sk_buff* skb) { dpmod_rcv_packet(m, skb); };
  return d;
}();

std::set<std::string> g_addrs;
std::set<u32> g_clients;
int g_dups = 0;
int walk_unique(const u8* hw, be32 a, const u8*, u32, const char*, u32 left) {
  g_addrs.insert(addr_text(a));
  // A client holds one running lease: its older ones are abandoned.
  if (left && !g_clients.insert(u32(hw[1]) << 8 | hw[5]).second) g_dups++;
  return 0;
}

TEST_F(DhcpdTsan, ClientsOwnerAndClockTogether) {
  ServerWire wire;
  g_server_wire = &wire;
  ASSERT_EQ(dpenv_register_module(&server_wire), 0);
  dp_destroy(dp);
  dp = pipe(DP_PKTTYPE_ETHER, 0, {"t_dhcpdwire", "pinger", "dhcpd"});
  ASSERT_NE(dp, nullptr);
  dp_set_macaddr(dp, kPipeMac);
  dp_set_ipaddr(dp, be32{}, cpu_to_be32(kOwn));
  dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00));
  start(kNet + 2, 20);
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 2; t++)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        const u8 mac[6] = {2, u8(t), 0, 0, 0, u8(i % 50)};
        Msg d{.xid = u32(t << 16 | i), .chaddr = mac};
        in(frame(bootp(d), mac));
        Msg r = request(kNet + 2 + u32(i % 24), {{51, be32bytes(30 + u32(i % 3) * 300)}});
        r.xid = d.xid;
        r.chaddr = mac;
        in(frame(bootp(r), mac));
        if (i % 7 == 0) {
          Msg rel{.type = 7, .ciaddr = kNet + 2 + u32(i % 24), .chaddr = mac};
          in(frame(bootp(rel), mac));
        }
      }
    });
  std::thread owner([&] {
    for (int k = 0; !stop.load(); k++) {
      dp_dhcpd_set_range(dp, cpu_to_be32(kNet + 2 + u32(k % 3)), 20);
      dp_dhcpd_set_times(dp, 600 + u32(k % 2), 3600);
      dp_walk_dhcpleases(dp, walk_one_quiet);
      std::string out;
      dhcpd_procfs_show_leases(dp_module_get(dp, "dhcpd"), platform::testing::print_to_string, &out);
    }
  });
  std::thread clock([&] {
    while (!stop.load()) platform::advance(250);
  });
  for (auto& c : clients) c.join();
  stop = true;
  owner.join();
  clock.join();
  // Still serving: a new client is offered an address and gets it. A
  // hundred clients shared 20 addresses for as long as the threads ran, so
  // the pool may be full: every lease (at most 630 s) runs out first.
  platform::advance(700 * 1000);
  {
    std::lock_guard<std::mutex> g(wire.m);
    wire.last_type = 0;
  }
  const u8 last[6] = {2, 9, 0, 0, 0, 9};
  Msg d{.xid = 99, .chaddr = last};
  in(frame(bootp(d), last));
  platform::advance(1500);
  u32 offered = 0;
  {
    std::lock_guard<std::mutex> g(wire.m);
    EXPECT_EQ(wire.last_type, 2);
    offered = wire.last_yiaddr;
  }
  Msg r = request(offered);
  r.xid = 99;
  r.chaddr = last;
  in(frame(bootp(r), last));
  {
    std::lock_guard<std::mutex> g(wire.m);
    EXPECT_EQ(wire.last_type, 5);
  }
  g_addrs.clear();
  g_clients.clear();
  g_dups = 0;
  dp_walk_dhcpleases(dp, walk_unique);
  EXPECT_EQ(g_dups, 0);
  EXPECT_EQ(g_clients.count(0x909u), 1u) << proc(dhcpd_procfs_show_leases);
  for (const std::string& a : g_addrs) {
    const u32 h = u32(std::stoul(a.substr(a.rfind('.') + 1)));
    EXPECT_TRUE(h >= 2 && h <= 23) << a;
  }
  {
    std::lock_guard<std::mutex> g(wire.m);
    EXPECT_GT(wire.replies, 0u);
  }
  dp_destroy(dp);
  dp = nullptr;
  g_server_wire = nullptr;
}

}  // namespace
