// The online check on the virtual clock: the probe's bytes (judged by
// tshark), the check schedule with its back-off, the offline decision and
// its disconnect choices, dead-peer detection, reply matching against
// spoofed answers, the traffic that counts, the server lists, the /proc
// files, and the paths running together on several processors.
#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

#include "datapipe/datapipe_testing.h"
#include "ipv4/onlinecheck.h"
#include "ipv4/onlinecheck_testing.h"
#include "ipv6/ipv6_ops.h"
#include "platform/random.h"
#include "platform/testing/pcap_file.h"

using dptest::Bytes;
using dptest::DpTest;

namespace {

// These constants are in host byte order. The packet builders and the get_be32() comparisons take
// them as they stand; calls into the pipe that want be32 get them through B().
constexpr u32 kOwn = 0xC6336401;     // 198.51.100.1, the pipe's WAN address
constexpr u32 kDns1 = 0xC0000235;    // 192.0.2.53
constexpr u32 kDns2 = 0xC0000236;    // 192.0.2.54
constexpr u32 kPublic = 0xCB007109;  // 203.0.113.9
const u8 kOwn6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kDns6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
// The question section as sent: length byte 9, the nine letters of "localhost", the zero that ends
// the name, type 1 (A) and class 1 (IN), so 1 + 9 + 1 + 2 + 2 = 15 bytes. With the 12-byte DNS
// header in front, a query is 27 bytes long.
const u8 kQuestion[15] = {9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 0, 1, 0, 1};

be32 B(u32 a) { return cpu_to_be32(a); }

// What a probe carried, read back from the bytes the device end got.
struct Probe {
  // Selects which destination is valid: parse() fills dst6 when this is set and dst4 otherwise,
  // and leaves the other one zero.
  bool v6;
  u32 dst4;
  u8 dst6[16];
  u16 sport, id;
};

// Modes come in as plain numbers so that case tables can hold them: offline mode 0 is never, 1
// always, 2 auto; check mode 0 is interval, 1 dpd. The defaults give a first wait of 60 seconds
// and then 10, 20, 40 and 80, which are base << 1 up to base << 4.
onlinecheckcfg config(u32 offlinemode, u32 checkmode, u32 interval = 60, u32 base = 5, u32 nretry = 4) {
  onlinecheckcfg c{};
  c.offlinemode = onlinecheck_offlinemode(offlinemode);
  c.checkmode = onlinecheck_checkmode(checkmode);
  c.check_delay = 5;
  c.check_interval = int(interval);
  c.timeoutbase = int(base);
  c.nretry = nretry;
  c.fallback_lifetime = 3600;
  c.dnsserver4_mode = onlinecheck_use_provider_dnsserver;
  c.dnsserver6_mode = onlinecheck_use_provider_dnsserver;
  return c;
}

// A DNS answer to a probe, from `src`, with the fields a test may spoil.
struct Answer {
  u32 src = kDns1;
  u32 dst = kOwn;
  u16 sport = 53;
  u16 dport = 0;  // 0: the probe's
  int id = -1;    // -1: the probe's
  // A response with recursion desired and available and result code 0; the low four bits are the
  // result code, so 0x8183 is NXDOMAIN.
  u16 flags = 0x8180;
  u16 qdcount = 1;
  u8 qname_last = 't';
  size_t cut = 0;  // bytes taken off the DNS message's end
};

// Builds only the UDP part, so the result can be put into IPv4 or IPv6; a.src and a.dst are left
// to the caller. Uncut, the message is 12 bytes of header, 15 of question and 16 of answer record,
// 43 in all.
Bytes dns_answer(const Probe& p, const Answer& a) {
  Bytes m = {0, 0, u8(a.flags >> 8), u8(a.flags), u8(a.qdcount >> 8), u8(a.qdcount), 0, 1, 0, 0, 0, 0};
  put_be16(&m[0], a.id < 0 ? p.id : u16(a.id));
  m.insert(m.end(), kQuestion, kQuestion + 15);
  // Offset 12 holds the label's length byte and 13 to 21 the letters, so 12 + 9 is the final 't'.
  // Replacing it changes the name while every length stays right.
  m[12 + 9] = a.qname_last;
  // One A record: a compression pointer to the name at offset 12, type and class 1, a lifetime of
  // 60 seconds, four bytes of data, 127.0.0.1.
  const Bytes rr = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
  m.insert(m.end(), rr.begin(), rr.end());
  // The cut is counted from the 27 bytes of header and question, not from the full 43, so any cut
  // also drops the whole answer record. A cut of 1 leaves 26 bytes, one short of a complete
  // question.
  m.resize(a.cut ? 27 - a.cut : m.size());
  Bytes u = dptest::udp(a.sport, a.dport ? a.dport : p.sport, 0);
  u.insert(u.end(), m.begin(), m.end());
  // The UDP header was built for an empty payload, so its length field has to be rewritten once
  // the message is attached: 8 + 43 = 51 for an uncut answer.
  put_be16(&u[4], u16(u.size()));
  return u;
}

// Drives a real pipe from both ends. snd_ records what reaches the device end, where probes show
// up, and rcv_ what reaches the host; reports collects the status texts from the callback and
// prints the log lines. Nothing happens by itself: timers fire when the clock is moved with
// platform::advance(). The usual order is connect4(), then run() or a trigger followed by an
// advance, then answer() built from the ports and id of a probe that was really sent.
class OnlineCheck : public octest::ServicePipeTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    make(DP_PKTTYPE_RAWIP);
  }
  // Replaces the pipe by a fresh one. The debug level and the status callback are set on the pipe,
  // so both must be set again for each new one; without the debug level the tests that look for
  // debug lines would find none. The reports list is not emptied here, so a test that calls this
  // in a loop and compares reports clears it first.
  void make(u32 pkttype) {
    remake(pkttype, {"onlinecheck4", "onlinecheck6"}, kOwn, kOwn6);
    dp_set_module_debug(dp, "onlinecheck4", 1);
    dp_onlinecheck_set_status_cb(dp, status_cb, this);
  }
  // The new status arrives as the first variable argument and is read as u32. `arg` is the fixture
  // given at registration, as a static function has no `this`.
  static void status_cb(datapipe*, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    static_cast<OnlineCheck*>(arg)->reports.push_back(onlinecheck_status2str(va_arg(ap, u32)));
    va_end(ap);
  }
  onlinecheck_state* st() { return dp->onlinecheck; }
  // Keeps a copy in the fixture so that a temporary configuration can be passed by pointer. There
  // is a single slot: the next call overwrites what an earlier pointer shows.
  const onlinecheckcfg* ptr(const onlinecheckcfg& c) {
    cfg_ = c;
    return &cfg_;
  }
  dpmod* mod4() { return dp_module_get(dp, "onlinecheck4"); }
  // IPv4 connected with these provider servers.
  void connect4(const onlinecheckcfg& c, u32 dns1 = kDns1, u32 dns2 = 0) {
    ASSERT_EQ(dp_onlinecheck_set_config(dp, &c), 0);
    reports.clear();  // switched on with no chain up: "disconnected"
    dp_set_ipv4_dnsservers(dp, B(dns1), B(dns2));
    dpmodchain_connected(&dp->ipv4chain);
  }
  u32 now() { return ctimer_elapsedsecs(); }
  // Advances whole seconds, one at a time; the probes seen, by second.
  std::vector<std::pair<u32, Probe>> run(u32 secs) {
    std::vector<std::pair<u32, Probe>> out;
    const u32 t0 = now();
    for (u32 i = 0; i < secs; i++) {
      const size_t before = snd_.packets.size();
      platform::advance(1000);
      for (size_t k = before; k < snd_.packets.size(); k++) out.push_back({now() - t0, parse(snd_.packets[k])});
    }
    return out;
  }
  // Assumes an IPv4 header without options (20 bytes) or an IPv6 header without extension headers
  // (40 bytes), directly after the pipe's encapsulation. The DNS id is the first field after the
  // 8-byte UDP header.
  Probe parse(const Bytes& f) {
    const size_t E = dp->encaplen;
    Probe p{};
    const u8* ip = &f[E];
    p.v6 = (ip[0] >> 4) == 6;
    const u8* udp = ip + (p.v6 ? 40 : 20);
    if (p.v6)
      memcpy(p.dst6, ip + 24, 16);
    else
      p.dst4 = get_be32(ip + 16);
    p.sport = get_be16(udp);
    p.id = get_be16(udp + 8);
    return p;
  }
  // The last probe the device end got (LAN packets go there too).
  Probe last() {
    // Walks backwards; testing before decrementing keeps the unsigned index from wrapping when the
    // list is empty. A probe is told from a LAN packet by its destination port 53, and packets too
    // short to hold the ports are passed over.
    for (size_t i = snd_.packets.size(); i-- > 0;) {
      const Bytes& f = snd_.packets[i];
      const size_t E = dp->encaplen;
      const size_t off = E + ((f[E] >> 4) == 6 ? 40 : 20);
      if (f.size() >= off + 4 && get_be16(&f[off + 2]) == 53) return parse(f);
    }
    // Marks the test as failed but returns a zeroed probe, so the caller carries on and may report
    // further failures that follow from this one.
    ADD_FAILURE() << "no probe";
    return {};
  }
  // Counts by destination port 53, unlike snd_.packets.size(), so LAN packets sent in the
  // dead-peer tests do not disturb the number.
  size_t probes() {
    size_t n = 0;
    for (const Bytes& f : snd_.packets) {
      const size_t off = dp->encaplen + ((f[dp->encaplen] >> 4) == 6 ? 40 : 20);
      if (f.size() >= off + 4 && get_be16(&f[off + 2]) == 53) n++;
    }
    return n;
  }
  // Hands a packet to the pipe from the WAN; true when it reached the host.
  bool receive(const Bytes& ip) {
    // The packet's fate is read from the host end: if the count has not grown, the pipe kept the
    // packet. For a DNS answer, false therefore means that the check took it as its own.
    const size_t before = rcv_.packets.size();
    dp_rcv_packet(dp, packet(ip));
    return rcv_.packets.size() > before;
  }
  // Returns false when the answer was matched and consumed, true when it passed on to the host.
  // IPv4 only; the IPv6 test wraps dns_answer() itself.
  bool answer(const Probe& p, const Answer& a = {}) {
    return receive(dptest::ipv4(a.src, a.dst, 17, dns_answer(p, a)));
  }
  // A UDP packet from a LAN host, 192.168.178.2. The default port 443 is one that counts as
  // traffic and is not mistaken for a probe by last() and probes().
  void lan_send(u16 dport = 443) {
    snd_.events.clear();
    dp_snd_packet(dp, packet(dptest::ipv4(0xC0A8B202, 0x08080808, 17, dptest::udp(40000, dport, 8))));
  }
  std::string status() {
    std::string out;
    onlinecheck_procfs_show_status(mod4(), platform::testing::print_to_string, &out);
    return out;
  }
  int control(const std::string& line) { return octest::control_line(onlinecheck_procfs_control, mod4(), line); }

  std::vector<std::string> dbg_with(const char* needle) {
    std::vector<std::string> out;
    for (const auto& l : prints.dbg)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  // Stops at the end of the list and gives null for an index past it, so comparing entry(n) with
  // null also checks the list's length. Servers stand in the order in which they were added.
  onlinecheck_dnsserver* entry(size_t i) {
    onlinecheck_dnsserver* e = st()->servers;
    while (e && i--) e = e->next;
    return e;
  }

  std::vector<std::string> reports;
  onlinecheckcfg cfg_{};
};

// ---------------------------------------------------------------------------
// The probe.

TEST_F(OnlineCheck, ProbeBytesFromTheRandomSource) {
  connect4(config(1, 0));
  // One probe takes three draws in this order: source port, DNS id, IPv4 identification. The port
  // is 50000 + (0x12345678 & 0x1fff) = 50000 + 5752 = 55752; the other two use the low 16 bits,
  // 0xdef0 and 0xcafe. Changing the order or number of draws breaks the byte comparisons below.
  const u32 draws[3] = {0x12345678u, 0x9abcdef0u, 0x0badcafeu};
  platform::random_push(draws, sizeof draws);
  ASSERT_EQ(dp_onlinecheck_trigger(dp), 0);
  platform::advance(1000);
  ASSERT_EQ(snd_.packets.size(), 1u);
  const Bytes& f = snd_.packets[0];
  // 20 bytes of IPv4, 8 of UDP and 27 of DNS.
  ASSERT_EQ(f.size(), 55u);
  // 20 bytes of IPv4 with the third draw as identification, UDP, then the
  // 27-byte query: id, RD, one question "localhost" A IN.
  const Bytes want_ip = {0x45, 0, 0, 55, 0xca, 0xfe, 0, 0, 64, 17};
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 10), want_ip);
  EXPECT_EQ(get_be32(&f[12]), kOwn);
  EXPECT_EQ(get_be32(&f[16]), kDns1);
  // Summing a header together with its own checksum field gives 0 when the checksum is right, so
  // no expected value has to be worked out.
  EXPECT_EQ(dptest::csum16(f.data(), 20), 0);
  EXPECT_EQ(get_be16(&f[20]), 50000 + (0x12345678u & 0x1fff));
  EXPECT_EQ(get_be16(&f[22]), 53);
  EXPECT_EQ(get_be16(&f[24]), 35);
  // The UDP checksum also covers a pseudo header: both addresses, protocol 17 and the UDP length
  // 35, added as the starting sum for the 35 bytes that follow.
  const u32 pseudo = dp_csum_partial(&f[12], 8, 0) + 17 + 35;
  EXPECT_EQ(dptest::csum16(&f[20], 35, pseudo), 0);
  const Bytes want_dns = {0xde, 0xf0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(f.begin() + 28, f.begin() + 40), want_dns);
  EXPECT_EQ(Bytes(f.begin() + 40, f.end()), Bytes(kQuestion, kQuestion + 15));
  // The entry remembers the port and id of its latest query; a reply is matched against these two,
  // so they must agree with what went out.
  EXPECT_EQ(entry(0)->port, get_be16(&f[20]));
  EXPECT_EQ(entry(0)->id, 0xdef0);
  EXPECT_EQ(dbg_with("send dns query to 192.0.2.53").size(), 1u);

  // The seeded source, never a counter: each probe draws anew.
  std::vector<std::pair<u16, u16>> seen;
  for (int i = 0; i < 6; i++) {
    dp_onlinecheck_trigger(dp);
    platform::advance(1000);
    seen.push_back({last().sport, last().id});
    EXPECT_GE(seen.back().first, 50000);
    EXPECT_LE(seen.back().first, 50000 + 0x1fff);
  }
  for (size_t i = 1; i < seen.size(); i++) {
    EXPECT_NE(seen[i].first, seen[i - 1].first);
    EXPECT_NE(seen[i].second, seen[i - 1].second);
    // Rules out an id that merely counts up, which the plain inequality above would let through.
    EXPECT_NE(seen[i].second, u16(seen[i - 1].second + 1));
  }
}

TEST_F(OnlineCheck, ProbesOnEthernetAndIpv6DecodeInTshark) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  make(DP_PKTTYPE_ETHER);
  // Written straight into the pipe without raising a server event, so the calls that follow have
  // to pick it up.
  memcpy(dp->ipv6.ra_dns[0], kDns6, 16);
  // An unusual value shows that the probe takes its hop limit from the pipe; a fresh pipe has 255,
  // as the IPv6 matching test sees.
  dp->ipv6_hoplimit = 77;
  connect4(config(1, 0));
  dpmodchain_connected(&dp->ipv6chain);
  dp_onlinecheck_trigger(dp);
  platform::advance(1000);
  ASSERT_EQ(snd_.packets.size(), 2u);
  for (const Bytes& f : snd_.packets) {
    // Destination MAC left for address resolution; the source is the pipe's.
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(6, 0));
    EXPECT_EQ(f[6], 0x02);
    // The Ethernet type must agree with the version nibble of the first IP byte, which follows the
    // 14-byte header.
    EXPECT_EQ((f[14] >> 4) == 6 ? 0x86dd : 0x0800, get_be16(&f[12]));
  }
  platform::testing::PcapFile pcap(platform::testing::kPcapEthernet);
  for (const Bytes& f : snd_.packets) pcap.add(f);
  const std::string path = platform::testing::temp_file("onlinecheck.pcap");
  ASSERT_TRUE(pcap.write(path));
  // Checksum validation has to be switched on explicitly, or the two checksum status columns would
  // not say "good". A field that a packet lacks is printed empty, which is why the IPv4 line has
  // no IPv6 destination and the IPv6 line no IP checksum status.
  const auto lines = platform::testing::run_lines(
      tshark + " -r " + path +
      " -o udp.check_checksum:TRUE -o ip.check_checksum:TRUE -T fields -E separator=, -e ip.dst -e ipv6.dst "
      "-e ipv6.hlim -e udp.srcport -e udp.dstport -e udp.checksum.status -e ip.checksum.status -e dns.flags.response "
      "-e dns.flags.recdesired -e dns.flags.opcode -e dns.count.queries -e dns.qry.name -e dns.qry.type "
      "-e dns.qry.class -e dns.id");
  // Removed before the first assertion on the output, so a failing test leaves no file behind.
  remove(path.c_str());
  ASSERT_EQ(lines.size(), 2u);
  const Probe p4 = parse(snd_.packets[0]), p6 = parse(snd_.packets[1]);
  for (size_t i = 0; i < 2; i++) {
    std::vector<std::string> f;
    std::stringstream ss(lines[i]);
    // Empty fields at the start or in the middle are kept, but getline() would lose an empty one
    // at the very end. The DNS id stands last and is present in each query, so 15 fields come out.
    for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
    ASSERT_EQ(f.size(), 15u) << lines[i];
    const Probe& p = i == 0 ? p4 : p6;
    EXPECT_EQ(f[0], i == 0 ? "192.0.2.53" : "");
    EXPECT_EQ(f[1], i == 0 ? "" : "2001:db8:53::53");
    EXPECT_EQ(f[2], i == 0 ? "" : "77");
    EXPECT_EQ(f[3], std::to_string(p.sport));
    EXPECT_EQ(f[4], "53");
    EXPECT_EQ(f[5], "1");  // good
    EXPECT_EQ(f[6], i == 0 ? "1" : "");
    EXPECT_EQ(f[7], "0");
    EXPECT_EQ(f[8], "1");
    EXPECT_EQ(f[9], "0");
    EXPECT_EQ(f[10], "1");
    EXPECT_EQ(f[11], "localhost");
    EXPECT_EQ(f[12], "1");
    EXPECT_EQ(f[13], "0x0001");
    char id[8];
    snprintf(id, sizeof id, "0x%04x", p.id);
    EXPECT_EQ(f[14], id);
    EXPECT_GE(p.sport, 50000);
    EXPECT_LE(p.sport, 58191);
  }
}

// ---------------------------------------------------------------------------
// The schedule and the decision.

TEST_F(OnlineCheck, DefaultScheduleThenOfflineAt210) {
  connect4(config(1, 0), kDns1, kDns2);
  EXPECT_EQ(reports, std::vector<std::string>{"connected"});
  // The first sweep comes one interval, 60 s, after the connect. The waits then are 60, 10, 20, 40
  // and 80 s, 210 in all, so the offline decision falls at 270 and the run of 275 s just covers
  // it.
  auto probes = run(60 + 215);
  // Sweeps at 0, 60, 70, 90, 130 s after the first; from the fourth sweep on
  // every server is asked twice.
  std::vector<std::pair<u32, u32>> by_time;
  // Folds the probes into one pair per second with their number; two servers give 2, and 4 once
  // each is asked twice.
  for (auto& [t, p] : probes) {
    if (by_time.empty() || by_time.back().first != t) by_time.push_back({t, 0});
    by_time.back().second++;
  }
  const std::vector<std::pair<u32, u32>> want = {{60, 2}, {120, 2}, {130, 2}, {150, 4}, {190, 4}};
  EXPECT_EQ(by_time, want);
  EXPECT_EQ(reports, (std::vector<std::string>{"connected", "offline"}));
  // One first sweep plus nretry = 4 repeats. The sent count goes back to 0 with the decision,
  // ready for the next check.
  EXPECT_EQ(u32(st()->sweeps), 5u);
  EXPECT_EQ(u32(st()->sentcount), 0u);
  EXPECT_NE(status().find("status           : offline\n"), std::string::npos);
  // Offline is not the end: the next check runs an interval later.
  EXPECT_EQ(ctimer_leftsecs_internal(&st()->check_timer, CTIMER_KIND_DPTIMER) > 0, true);
}

TEST_F(OnlineCheck, OfflineAtTheRightSecondAndDisconnectChoices) {
  // The walk-through's figures: interval 5, base 1, 2 retries: sweeps at 0,
  // 5 and 7 s, offline at 11 s.
  struct Case {
    const char* name;
    u32 mode;
    bool answered_before;
    bool disconnect_flag;
    bool disconnect_fn;
    std::vector<std::string> reports;
    u32 chain_after;
  };
  // Going offline and disconnecting are separate steps. In auto mode an unanswered check is no
  // decision until some answer has been seen, so the disconnect flag has no effect there. A
  // disconnect function replaces the disconnect of the chain: it is called once and the chain
  // stays connected, with no "disconnected" report.
  const Case cases[] = {
      {"always", 1, false, false, false, {"connected", "offline"}, DP_CONN_CONNECTED},
      {"auto, never answered: starts over", 2, false, true, false, {"connected"}, DP_CONN_CONNECTED},
      {"auto after an answer", 2, true, false, false, {"connected", "online", "offline"}, DP_CONN_CONNECTED},
      {"disconnect through the chain", 1, false, true, false, {"connected", "offline", "disconnected"},
       DP_CONN_DISCONNECTED},
      {"disconnect function", 1, false, true, true, {"connected", "offline"}, DP_CONN_CONNECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(DP_PKTTYPE_RAWIP);
    reports.clear();
    prints.clear();
    int called = 0;
    if (c.disconnect_fn)
      dp_onlinecheck_set_disconnect_function(
          dp, [](datapipe*, void* arg) { ++*static_cast<int*>(arg); }, &called);
    onlinecheckcfg cfg = config(c.mode, 0, 5, 1, 2);
    cfg.disconnect_when_offline = c.disconnect_flag;
    connect4(cfg);
    // One answered check makes auto mode believe later silence. The answer also restarts the
    // interval, so the sweeps measured below fall at the same seconds as in the other cases.
    if (c.answered_before) {
      dp_onlinecheck_trigger(dp);
      platform::advance(1000);
      ASSERT_FALSE(answer(last()));
    }
    snd_.packets.clear();
    // Five seconds until the first sweep, then 12 to get past the decision, which is due 5 + 2 + 4
    // = 11 seconds after it.
    auto probes = run(5 + 12);
    std::vector<u32> times;
    for (auto& [t, p] : probes) times.push_back(t - 5);
    EXPECT_EQ(times, (std::vector<u32>{0, 5, 7}));
    EXPECT_EQ(reports, c.reports);
    EXPECT_EQ(dp->ipv4chain.connstatus, c.chain_after);
    EXPECT_EQ(called, c.disconnect_fn ? 1 : 0);
    if (!c.answered_before && c.mode == 2) {
      EXPECT_EQ(dbg_with("no answer from any dns server").size(), 1u);
    }
  }
}

TEST_F(OnlineCheck, RetryWaitGrowsThenSaturates) {
  // The wait is the base shifted left by the sent count, 5 << 1 = 10, held at 0x7fffffff as soon
  // as the true product no longer fits a signed 32-bit number. 5 << 28 is 1342177280 and still
  // fits; one more shift gives 2684354560 and does not.
  EXPECT_EQ(onlinecheck_retry_wait(5, 1), 10u);
  EXPECT_EQ(onlinecheck_retry_wait(5, 4), 80u);
  EXPECT_EQ(onlinecheck_retry_wait(5, 28), 5u << 28);
  EXPECT_EQ(onlinecheck_retry_wait(5, 29), 0x7fffffffu);  // 5 << 29 passes 2^31
  EXPECT_EQ(onlinecheck_retry_wait(1, 30), 1u << 30);
  EXPECT_EQ(onlinecheck_retry_wait(1, 31), 0x7fffffffu);
  EXPECT_EQ(onlinecheck_retry_wait(5, 32), 0x7fffffffu);  // the shift that was undefined
  EXPECT_EQ(onlinecheck_retry_wait(0xffffffffu, 39), 0x7fffffffu);
  // Over all these counts the wait must not drop, so neither the 31-bit limit nor a shift wider
  // than the word may let it fall back to a small value.
  u32 prev = 0;
  for (u32 sc = 0; sc < 64; sc++) {
    EXPECT_GE(onlinecheck_retry_wait(5, sc), prev) << sc;
    prev = onlinecheck_retry_wait(5, sc);
  }

  // nretry 40 with base 5 on the clock: the waits between sweeps grow...
  connect4(config(1, 0, 60, 5, 40));
  dp_onlinecheck_trigger(dp);
  platform::advance(1000);
  std::vector<s32> ends;
  // Each round notes when the timer ends and advances just past that point, so exactly one sweep
  // fires. The triggered sweep was the first; rounds 0 and 1 are the second and third with one
  // query, and from round 2, the fourth sweep, there are two.
  for (int i = 0; i < 9; i++) {
    ends.push_back(ctimer_endsecs_internal(&st()->check_timer, CTIMER_KIND_DPTIMER));
    const s32 left = ctimer_leftsecs_internal(&st()->check_timer, CTIMER_KIND_DPTIMER);
    const size_t before = snd_.packets.size();
    platform::advance(u64(left) * 1000 + 1000);
    ASSERT_EQ(snd_.packets.size(), before + (i < 2 ? 1 : 2)) << i;
  }
  std::vector<s64> waits;
  // The difference of two timer ends is the wait set by the sweep between them, whatever the extra
  // second in each advance. The 60 s interval lies before the first end and so does not show up.
  for (size_t i = 1; i < ends.size(); i++) waits.push_back(s64(ends[i]) - ends[i - 1]);
  EXPECT_EQ(waits, (std::vector<s64>{10, 20, 40, 80, 160, 320, 640, 1280}));
  // ...and from a sent count where the shift passes 31 bits (and then the
  // word) the wait stays at the longest the wheel takes, up to the decision.
  // The clock cannot run those years here: each sweep is fired at once.
  for (u32 sc = 28; sc <= 40; sc++) {
    SCOPED_TRACE(sc);
    // Set by hand to jump to a late stage of the retries. The sweep then goes out at once and arms
    // the next wait for this count.
    st()->sentcount = sc;
    const size_t before = snd_.packets.size();
    onlinecheck_set_timer(dp, 0);
    platform::advance(100);
    EXPECT_EQ(snd_.packets.size(), before + 2);
    EXPECT_EQ(u32(st()->sentcount), sc + 1);
    EXPECT_GE(ctimer_leftsecs_internal(&st()->check_timer, CTIMER_KIND_DPTIMER), s32(CTIMER_MAX_INTERVAL_SECS) - 1);
  }
  EXPECT_EQ(reports, std::vector<std::string>{"connected"});
  // The last round left the sent count at 41, nretry + 1, so this firing is no longer a sweep but
  // the decision.
  onlinecheck_set_timer(dp, 0);
  platform::advance(100);
  EXPECT_EQ(reports, (std::vector<std::string>{"connected", "offline"}));
}

TEST_F(OnlineCheck, NoServersRearmsWithTheBaseAndDecidesNothing) {
  // With a server listed, nretry 1 would give sweeps at 60 and 120 s and the decision at 130, well
  // inside the 160 seconds run here. The empty list has to prevent both.
  connect4(config(1, 0, 60, 5, 1), 0);
  run(60 + 100);
  EXPECT_TRUE(snd_.packets.empty());
  EXPECT_EQ(reports, std::vector<std::string>{"connected"});
  EXPECT_EQ(u32(st()->sweeps), 0u);
  // The timer keeps coming back after the base of 5 seconds instead of the interval, so a server
  // added later is asked soon.
  EXPECT_EQ(ctimer_leftsecs_internal(&st()->check_timer, CTIMER_KIND_DPTIMER) <= 5, true);
}

TEST_F(OnlineCheck, SecondQueryOfADoubleSweepIsTheOneThatMatches) {
  connect4(config(1, 0, 60, 5, 6));
  dp_onlinecheck_trigger(dp);
  auto sent = run(60 + 10 + 20 + 2);  // sweeps at 0, 60, 70, 90
  ASSERT_EQ(sent.size(), 5u);         // 1 + 1 + 1 + 2
  EXPECT_EQ(sent[3].first, sent[4].first);
  // Both queries went to the same server, whose entry holds one port and id. The second query
  // overwrote those of the first, so an answer to the first can no longer match.
  const Probe first = sent[3].second, second = sent[4].second;
  EXPECT_TRUE(answer(first));  // the first of the pair passes on
  EXPECT_EQ(reports.back(), "connected");
  EXPECT_FALSE(answer(second));
  EXPECT_EQ(reports.back(), "online");
  EXPECT_EQ(entry(0)->requests, 5u);
  EXPECT_EQ(entry(0)->replies, 1u);
  EXPECT_EQ(u32(st()->sentcount), 0u);
}

TEST_F(OnlineCheck, AlwaysToAutoTakesEffectAtTheNextDecisionWithoutStatusChange) {
  connect4(config(1, 0, 5, 1, 2));
  // Changes the mode in the middle of a check. The status stays as it is, and since no answer has
  // been seen yet, the decision at 5 + 11 seconds starts over instead of reporting offline.
  control("auto");
  EXPECT_EQ(u32(st()->offlinemode), 2u);
  run(5 + 12);
  EXPECT_EQ(reports, std::vector<std::string>{"connected"});
  EXPECT_EQ(dbg_with("no answer from any dns server").size(), 1u);
  // Switching off stops the timer as well as changing the status. Switching on again reports
  // "connected" directly, because the chain has stayed up all along.
  control("never");
  EXPECT_EQ(reports.back(), "disabled");
  EXPECT_EQ(ctimer_pending_internal(&st()->check_timer), 0);
  control("always");
  EXPECT_EQ(reports.back(), "connected");
}

// ---------------------------------------------------------------------------
// The fallback best server.

TEST_F(OnlineCheck, FallbackBestServerAloneForItsLifetime) {
  onlinecheckcfg c = config(1, 0, 60, 5, 4);
  // Checks are about 61 seconds apart in the loop below. Nine of them take 9 * 61 = 549 seconds
  // and fit in 570; the tenth comes after 600, when the lifetime is over.
  c.fallback_lifetime = 570;
  ASSERT_EQ(dp_onlinecheck_set_config(dp, &c), 0);
  // The steps for replacing servers: mark the present ones old, add the wanted ones, which clears
  // their mark, then commit to remove the rest. Here the list is still empty, so the server added
  // becomes entry 0, ahead of the provider's.
  dp_onlinecheck_dnsservers_mark_old(dp, 4, 1);
  dp_onlinecheck_dnservers_add_v4(dp, B(kPublic), 1);
  dp_onlinecheck_dnservers_commit(dp);
  connect4(c);
  // A first sweep skips the fallback server; the retry asks everyone.
  dp_onlinecheck_trigger(dp);
  auto p = run(1);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].second.dst4, kDns1);
  p = run(60);
  ASSERT_EQ(p.size(), 2u);
  // Picks the fallback server's probe by address, so the order within the sweep does not matter.
  const Probe pub = p[0].second.dst4 == kPublic ? p[0].second : p[1].second;
  EXPECT_EQ(pub.dst4, kPublic);
  EXPECT_FALSE(answer(pub, {.src = kPublic}));
  EXPECT_EQ(st()->best, entry(0));
  EXPECT_NE(status().find("dnsserver        : 203.0.113.9 1 requests, 1 replies, fallback, best\n"),
            std::string::npos);
  // Each check now starts with the best server alone, which keeps answering,
  // until its lifetime from the first answer runs out; then the provider
  // servers are asked again.
  const u32 end = u32(ctimer_endsecs_internal(&st()->best_timer, CTIMER_KIND_DPTIMER));
  // One second of slack for the clock tick between setting the timer and reading it.
  EXPECT_GE(end - now(), 569u);
  int checks = 0;
  // Ends when the provider server is asked again. Answers from the best server do not extend its
  // lifetime: the end time noted above still holds on the last round. The limit of 20 keeps a
  // broken lifetime from looping for ever.
  for (;;) {
    p = run(61);
    ASSERT_EQ(p.size(), 1u) << checks;
    if (p[0].second.dst4 == kDns1) break;
    EXPECT_EQ(p[0].second.dst4, kPublic);
    EXPECT_LT(now(), end + 1) << checks;
    EXPECT_FALSE(answer(p[0].second, {.src = kPublic}));
    ASSERT_LT(++checks, 20);
  }
  EXPECT_GE(now(), end);
  EXPECT_EQ(checks, 9);
  EXPECT_EQ(st()->best, nullptr);
}

TEST_F(OnlineCheck, CommitRemovingTheBestServerStopsItsTimer) {
  connect4(config(1, 0));
  dp_onlinecheck_dnservers_add_v4(dp, B(kPublic), 1);
  dp_onlinecheck_trigger(dp);
  run(1);
  ASSERT_FALSE(answer(last()));
  dp_onlinecheck_dnsservers_mark_old(dp, 4, 1);
  dp_onlinecheck_dnservers_commit(dp);
  // kDns1 (provider) answered first and stays best, no timer.
  EXPECT_EQ(st()->best, entry(0));
  EXPECT_EQ(st()->best_timer, nullptr);

  dp_onlinecheck_dnservers_add_v4(dp, B(kPublic), 1);
  // Cleared by hand, as otherwise the provider server would stay best and the fallback server
  // could not take its place.
  st()->best = nullptr;
  {
    // A fallback best server with its timer, then committed away.
    dp_onlinecheck_trigger(dp);
    run(1);
    run(60);  // retry sweep asks both
    // The list order is kDns1, then kPublic, so the last probe of the retry sweep is the fallback
    // server's.
    ASSERT_FALSE(answer(last(), {.src = kPublic}));
    ASSERT_EQ(st()->best, entry(1));
    ASSERT_NE(st()->best_timer, nullptr);
  }
  EXPECT_EQ(dp_onlinecheck_dnsservers_mark_old(dp, 4, 1), 1);
  EXPECT_EQ(dp_onlinecheck_dnservers_commit(dp), 1);
  // `best` points into the list, so a commit that removes that entry has to clear the pointer and
  // end its timer too. Otherwise the next sweep would start from an entry that is gone.
  EXPECT_EQ(st()->best, nullptr);
  EXPECT_EQ(st()->best_timer, nullptr);
  dp_onlinecheck_trigger(dp);
  auto p = run(1);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].second.dst4, kDns1);
}

// ---------------------------------------------------------------------------
// Dead-peer detection.

TEST_F(OnlineCheck, DeadPeerTriggersAndTexts) {
  connect4(config(1, 1, 60, 5, 4));
  // In dpd mode nothing is armed on connect; it takes LAN traffic to start a check.
  EXPECT_FALSE(ctimer_pending_internal(&st()->check_timer));
  struct Step {
    u32 at;        // seconds from the start
    bool lan;      // the LAN side sends
    bool wan;      // a counted packet arrives from the WAN
    bool answer;   // the last probe is answered
    const char* text;  // debug text of this step ("" none)
    size_t probes;     // probes out after the step
  };
  // The watch starts with a LAN packet after a quiet time and ends when something counted comes
  // from the WAN. From second 40 on: the gap since 22 is longer than the delay of 5, so the watch
  // starts; at 41 it is too early; at 45 five seconds have gone by without a WAN packet and the
  // second probe goes out. At 61 a WAN packet arrives in time, so 62 ends the watch without a
  // probe.
  const Step steps[] = {
      {0, true, false, false, "we didn't send a longer time", 0},
      {1, true, false, false, "", 1},  // the very first check goes at once
      {2, true, false, false, "waiting for dns reply", 1},
      {3, false, false, true, "", 1},
      {4, true, false, false, "", 1},  // answers reset the watch
      {20, true, false, false, "we didn't send a longer time", 1},
      {21, false, true, false, "", 1},
      {22, true, false, false, "we got answer ", 1},
      {40, true, false, false, "we didn't send a longer time", 1},
      {41, true, false, false, "", 1},
      {45, true, false, false, "request for dns query (0)", 2},
      {46, true, false, false, "waiting for dns reply", 2},
      {52, true, false, false, "still waiting for dns reply", 2},
      {53, false, false, true, "", 2},
      {60, true, false, false, "we didn't send a longer time", 2},
      {61, false, true, false, "", 2},
      {62, true, false, false, "we got answer ", 2},
  };
  const u32 t0 = now();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    while (now() - t0 < s.at) platform::advance(1000);
    // Marks where this step's log begins, so text from earlier steps is not taken for its own.
    const size_t before = prints.dbg.size();
    if (s.lan) lan_send();
    if (s.wan) {
      ASSERT_TRUE(receive(dptest::ipv4(0x08080808, kOwn, 6, dptest::tcp(443, 40000, 1, 1, 0x10))));
    }
    if (s.answer) {
      ASSERT_FALSE(answer(last()));
    }
    // Lets a check that was armed to run at once send its probe before the step is judged.
    platform::advance(100);
    std::string text;
    // Keeps the last message of the step and skips the status changes, which contain "=>". 13 is
    // the length of "onlinecheck: ".
    for (size_t i = before; i < prints.dbg.size(); i++)
      if (prints.dbg[i].find("onlinecheck: ") != std::string::npos && prints.dbg[i].find("=>") == std::string::npos)
        text = prints.dbg[i].substr(prints.dbg[i].find("onlinecheck: ") + 13);
    EXPECT_EQ(text, s.text);
    EXPECT_EQ(probes(), s.probes);
  }
  EXPECT_EQ(reports, (std::vector<std::string>{"connected", "online"}));
}

TEST_F(OnlineCheck, DeadPeerNoCheckWhileAnswersKeepArriving) {
  connect4(config(1, 1, 60, 5, 4));
  // The first check after the LAN side starts is answered.
  lan_send();
  platform::advance(1000);
  lan_send();
  platform::advance(1000);
  ASSERT_EQ(probes(), 1u);
  ASSERT_FALSE(answer(last()));
  // Then quiet spells longer than the delay, each ended by the LAN side
  // and answered from the WAN: watched, never checked.
  for (int i = 0; i < 300; i++) {
    // Each round has a LAN packet and a WAN packet in the same second. Every seventh round is
    // followed by 6 seconds of quiet, longer than the delay of 5, so the next LAN packet starts a
    // watch and the one after it finds the answer. In 300 rounds that happens about 43 times,
    // hence the lower limit of 40 below.
    lan_send();
    ASSERT_TRUE(receive(dptest::ipv4(0x08080808, kOwn, 17, dptest::udp(443, 40000, 8))));
    platform::advance(i % 7 == 0 ? 6000 : 1000);
  }
  EXPECT_EQ(probes(), 1u);
  EXPECT_EQ(dbg_with("request for dns query").size(), 0u);
  EXPECT_GE(dbg_with("we got answer").size(), 40u);
}

// ---------------------------------------------------------------------------
// Matching.

TEST_F(OnlineCheck, AnswersThatDoNotMatchPassOnAndChangeNothing) {
  struct Case {
    const char* name;
    Answer a;
    bool counts;
  };
  // A reply must fit on every point at once: address, ports, id, flags and question. The other
  // address, kDns2, is itself on the list but was asked with a port and id of its own, so the
  // match has to be made per server. The result code plays no part: NXDOMAIN also proves that the
  // server was reached. 0x8900 is a response with operation code 1.
  const Case cases[] = {
      {"the answer", {}, true},
      {"NXDOMAIN from the listed server", {.flags = 0x8183}, true},
      {"right port and id, another address", {.src = kDns2}, false},
      {"wrong id", {.id = 0}, false},
      {"wrong port", {.dport = 40000}, false},
      {"QR clear", {.flags = 0x0100}, false},
      {"not a standard query", {.flags = 0x8900}, false},
      {"two questions", {.qdcount = 2}, false},
      {"another question", {.qname_last = 'u'}, false},
      {"26 bytes of DNS", {.cut = 1}, false},
      {"not from port 53", {.sport = 5353}, false},
      {"to another address", {.dst = 0xC6336402}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(DP_PKTTYPE_RAWIP);
    reports.clear();
    connect4(config(1, 0), kDns1, kDns2);
    dp_onlinecheck_trigger(dp);
    run(1);
    ASSERT_EQ(snd_.packets.size(), 2u);
    const Probe p = parse(snd_.packets[0]);
    ASSERT_EQ(p.dst4, kDns1);
    Answer a = c.a;
    // The table cannot know the probe's random id, so an id of 0 in it is replaced by the probe's
    // id plus one.
    if (a.id == 0) a.id = u16(p.id + 1);
    EXPECT_EQ(answer(p, a), !c.counts);
    EXPECT_EQ(reports.back(), c.counts ? "online" : "connected");
    EXPECT_EQ(entry(0)->replies, c.counts ? 1u : 0u);
    EXPECT_EQ(entry(1)->replies, 0u);
    // A match ends the check and clears the count; any other packet leaves the running check with
    // its one sweep.
    EXPECT_EQ(u32(st()->sentcount), c.counts ? 0u : 1u);
  }
}

// Within one second the packet paths skip what cannot change anything: an
// answer after other traffic of that second still counts, and a watched LAN
// side is still watched packet by packet.
TEST_F(OnlineCheck, SameSecondStillMatchesAndWatches) {
  connect4(config(1, 0));
  dp_onlinecheck_trigger(dp);
  platform::advance(100);
  ASSERT_TRUE(receive(dptest::ipv4(0x08080808, kOwn, 17, dptest::udp(443, 40000, 8))));
  // Makes sure the receive time already holds the current second. A shortcut that leaves early in
  // that situation must still look for an answer first.
  ASSERT_EQ(u32(st()->last_rcv), now());
  EXPECT_FALSE(answer(last()));
  EXPECT_EQ(reports.back(), "online");

  make(DP_PKTTYPE_RAWIP);
  connect4(config(1, 1));
  lan_send();  // quiet before: watched from now on
  ASSERT_EQ(u32(st()->dpd_checking), 1u);
  lan_send();  // the same second: the first check starts at once
  platform::advance(100);
  EXPECT_EQ(probes(), 1u);
}

TEST_F(OnlineCheck, Ipv6AnswerMatchesOnTheIpv6Chain) {
  memcpy(dp->ipv6.dhcp_dns[1], kDns6, 16);
  // Only the IPv6 chain comes up in this test, so connect4() is not used and a single probe is
  // expected.
  ASSERT_EQ(dp_onlinecheck_set_config(dp, ptr(config(1, 0))), 0);
  reports.clear();
  dpmodchain_connected(&dp->ipv6chain);
  EXPECT_EQ(reports, std::vector<std::string>{"connected"});
  dp_onlinecheck_trigger(dp);
  run(1);
  ASSERT_EQ(snd_.packets.size(), 1u);
  const Bytes& f = snd_.packets[0];
  EXPECT_EQ(get_be32(&f[0]), 0x60000000u);
  EXPECT_EQ(get_be16(&f[4]), 35);
  EXPECT_EQ(f[7], 255);  // the pipe's hop limit from its creation
  EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 24), Bytes(kOwn6, kOwn6 + 16));
  const Probe p = parse(f);
  Answer a;
  const Bytes udp = dns_answer(p, a);
  // From another address: passes on; from the server: taken.
  u8 other[16];
  memcpy(other, kDns6, 16);
  // The address differs from the server's in a single bit of its last byte, so comparing only a
  // prefix would wrongly match.
  other[15] ^= 1;
  EXPECT_TRUE(receive(dptest::ipv6(other, kOwn6, 17, udp)));
  EXPECT_FALSE(receive(dptest::ipv6(kDns6, kOwn6, 17, udp)));
  EXPECT_EQ(reports.back(), "online");
}

// ---------------------------------------------------------------------------
// Traffic observation.

TEST_F(OnlineCheck, WhatCountsAsTraffic) {
  ASSERT_EQ(dp_onlinecheck_set_config(dp, ptr(config(1, 0))), 0);
  const u8 ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const u8 mc[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const u8 peer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const u32 peer = 0x08080808;
  struct Case {
    const char* name;
    bool snd;  // LAN to WAN; else WAN to LAN
    Bytes ip;
    bool counted;
    int tunnel = 0;  // 4: IPv4 runs over a softwire, 6: IPv6 over a tunnel
  };
  using dptest::icmp;
  using dptest::ipv4;
  using dptest::ipv6;
  using dptest::udp;
  const Bytes ip6in4 = ipv6(peer6, kOwn6, 17, udp(1, 2, 4));
  const Bytes ip4in6 = ipv4(peer, kOwn, 17, udp(1, 2, 4));
  // ICMP errors, IPv4 group addresses, IPv6 link-local and multicast addresses and UDP port 5351
  // do not count, while echo messages do. Port 5350 depends on the direction: it counts when
  // received and not when sent. The 6in4 and 4in6 packets count or not by the pipe's tunnel
  // setting alone, with the same bytes.
  const Case cases[] = {
      {"rcv echo reply", false, ipv4(peer, kOwn, 1, icmp(0, 0)), true},
      {"rcv echo request", false, ipv4(peer, kOwn, 1, icmp(8, 0)), true},
      {"rcv unreachable", false, ipv4(peer, kOwn, 1, icmp(3, 1)), false},
      {"rcv time exceeded", false, ipv4(peer, kOwn, 1, icmp(11, 0)), false},
      {"rcv IGMP", false, ipv4(peer, kOwn, 2, Bytes(8, 0)), false},
      {"rcv to a group", false, ipv4(peer, 0xE00000FB, 17, udp(5353, 5353, 4)), false},
      {"rcv UDP 5351", false, ipv4(peer, kOwn, 17, udp(5351, 5351, 4)), false},
      {"rcv UDP 5350", false, ipv4(peer, kOwn, 17, udp(5350, 5350, 4)), true},
      {"rcv UDP", false, ipv4(peer, kOwn, 17, udp(443, 40000, 4)), true},
      {"rcv TCP", false, ipv4(peer, kOwn, 6, dptest::tcp(443, 40000, 1, 1, 0x10)), true},
      {"rcv 6in4", false, ipv4(peer, kOwn, 41, ip6in4), true},
      {"rcv 6in4 while IPv6 runs over a tunnel", false, ipv4(peer, kOwn, 41, ip6in4), false, 6},
      {"rcv truncated IPv4", false, Bytes(12, 0x45), false},
      {"rcv ICMPv6 echo reply", false, ipv6(peer6, kOwn6, 58, icmp(129, 0)), true},
      {"rcv ICMPv6 packet too big", false, ipv6(peer6, kOwn6, 58, icmp(2, 0)), false},
      {"rcv ICMPv6 unreachable", false, ipv6(peer6, kOwn6, 58, icmp(1, 4)), false},
      {"rcv from link-local", false, ipv6(ll, kOwn6, 17, udp(1, 2, 4)), false},
      {"rcv to link-local", false, ipv6(peer6, ll, 17, udp(1, 2, 4)), false},
      {"rcv to multicast", false, ipv6(peer6, mc, 17, udp(1, 2, 4)), false},
      {"rcv v6 UDP 5351", false, ipv6(peer6, kOwn6, 17, udp(1, 5351, 4)), false},
      {"rcv v6 TCP", false, ipv6(peer6, kOwn6, 6, dptest::tcp(443, 40000, 1, 1, 0x10)), true},
      {"rcv 4in6", false, ipv6(peer6, kOwn6, 4, ip4in6), true},
      {"rcv 4in6 over a softwire", false, ipv6(peer6, kOwn6, 4, ip4in6), false, 4},
      {"snd UDP", true, ipv4(0xC0A8B202, peer, 17, udp(40000, 443, 4)), true},
      {"snd echo request", true, ipv4(0xC0A8B202, peer, 1, icmp(8, 0)), true},
      {"snd unreachable", true, ipv4(0xC0A8B202, peer, 1, icmp(3, 3)), false},
      {"snd UDP 5350", true, ipv4(0xC0A8B202, peer, 17, udp(40000, 5350, 4)), false},
      {"snd UDP 5351", true, ipv4(0xC0A8B202, peer, 17, udp(40000, 5351, 4)), false},
      {"snd v6 UDP", true, ipv6(kOwn6, peer6, 17, udp(40000, 443, 4)), true},
      {"snd v6 from link-local", true, ipv6(ll, peer6, 17, udp(40000, 443, 4)), false},
      {"snd v6 to multicast", true, ipv6(kOwn6, mc, 17, udp(40000, 443, 4)), false},
      {"snd v6 UDP 5351", true, ipv6(kOwn6, peer6, 17, udp(40000, 5351, 4)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings are written for every case, so one that needs a tunnel does not affect the
    // next.
    dp_ip6_use_tunnel(dp, c.tunnel == 6);
    dp->ipv6.ip4mode = c.tunnel == 4 ? 1 : 4;
    // 1 is the mark for "not touched"; a packet that counts replaces it by the current second.
    st()->last_snd = 1;
    st()->last_rcv = 1;
    sk_buff* skb = packet(c.ip);
    if (c.snd)
      dp_snd_packet(dp, skb);
    else
      dp_rcv_packet(dp, skb);
    EXPECT_EQ(u32(c.snd ? st()->last_snd : st()->last_rcv), c.counted ? now() : 1u);
    // A packet may move the time of its own direction only. Dead-peer detection compares the two,
    // so mixing them would hide a dead line.
    EXPECT_EQ(u32(c.snd ? st()->last_rcv : st()->last_snd), 1u);
  }
  dp->ipv6.ip4mode = 4;
  // With the check off nothing is looked at.
  control("never");
  st()->last_rcv = 1;
  dp_rcv_packet(dp, packet(ipv4(peer, kOwn, 17, udp(443, 40000, 4))));
  EXPECT_EQ(u32(st()->last_rcv), 1u);
}

// ---------------------------------------------------------------------------
// Server lists, configuration and control.

TEST_F(OnlineCheck, ServerListOperations) {
  // Re-adding a fallback server as provider leaves it a fallback server.
  EXPECT_EQ(dp_onlinecheck_dnservers_add_v4(dp, B(kPublic), 1), 0);
  EXPECT_EQ(dp_onlinecheck_dnsservers_mark_old(dp, 4, 1), 1);
  EXPECT_EQ(dp_onlinecheck_dnservers_add_v4(dp, B(kPublic), 0), 0);
  EXPECT_EQ(entry(0)->fallback, 1);
  EXPECT_EQ(entry(0)->old, 0);
  // Versions 0, 4 and 6 mark by kind; any other marks nothing.
  EXPECT_EQ(dp_onlinecheck_dnservers_add_v6(dp, kDns6, 1), 0);
  EXPECT_EQ(dp_onlinecheck_dnservers_add_v4(dp, B(kDns1), 0), 0);
  EXPECT_EQ(dp_onlinecheck_dnsservers_mark_old(dp, 5, 1), 0);
  EXPECT_EQ(dp_onlinecheck_dnsservers_mark_old(dp, 6, 0), 0);
  EXPECT_EQ(dp_onlinecheck_dnsservers_mark_old(dp, 6, 1), 1);
  // Two, although the IPv6 server was already old from the call before: entries that are marked
  // again count as well.
  EXPECT_EQ(dp_onlinecheck_dnsservers_mark_old(dp, 0, 1), 2);
  EXPECT_EQ(dp_onlinecheck_dnsservers_mark_old(dp, 0, 0), 1);
  // Counters survive a re-add; commit removes what stayed old.
  entry(0)->requests = 7;
  entry(0)->replies = 3;
  EXPECT_EQ(dp_onlinecheck_dnservers_add_v4(dp, B(kPublic), 1), 0);
  prints.clear();
  EXPECT_EQ(dp_onlinecheck_dnservers_commit(dp), 2);
  ASSERT_NE(entry(0), nullptr);
  EXPECT_EQ(entry(0)->requests, 7u);
  EXPECT_EQ(entry(0)->replies, 3u);
  EXPECT_EQ(entry(1), nullptr);
  // The commit log names every entry in the IPv6 text form, where an
  // IPv4-mapped address is its dotted tail; "status" dotted.
  const std::vector<std::string> want = {
      "DEBUG: wan: dp_onlinecheck_dnservers_commit: 203.0.113.9 kept",
      "DEBUG: wan: dp_onlinecheck_dnservers_commit: 2001:db8:53::53 removed",
      "DEBUG: wan: dp_onlinecheck_dnservers_commit: 192.0.2.53 removed",
  };
  EXPECT_EQ(prints.dbg, want);
  EXPECT_NE(status().find("dnsserver        : 203.0.113.9 7 requests, 3 replies, fallback\n"), std::string::npos);
  // Wrapping counters skip 0.
  entry(0)->requests = 0xffffffffu;
  dp_onlinecheck_set_config(dp, ptr(config(1, 0)));
  dpmodchain_connected(&dp->ipv4chain);
  dp_onlinecheck_trigger(dp);
  run(1);
  EXPECT_EQ(entry(0)->requests, 1u);
}

TEST_F(OnlineCheck, ProviderTakeOverByMode) {
  struct Case {
    u32 mode4, mode6;
    std::vector<std::string> lines;  // "status" lines of the servers
  };
  // Mode 1 is provider and 3 both, and these take the provider's servers; 0 is disabled and 2
  // public, and these do not. The two address families are chosen independently of each other.
  const Case cases[] = {
      {1, 1, {"192.0.2.53", "192.0.2.54", "2001:db8:53::53", "2001:db8::1", "2001:db8::2"}},
      {3, 0, {"192.0.2.53", "192.0.2.54"}},
      {2, 3, {"2001:db8:53::53", "2001:db8::1", "2001:db8::2"}},
      {0, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode4 * 10 + c.mode6);
    make(DP_PKTTYPE_RAWIP);
    onlinecheckcfg cfg = config(1, 0);
    cfg.dnsserver4_mode = onlinecheck_dnsserver_mode(c.mode4);
    cfg.dnsserver6_mode = onlinecheck_dnsserver_mode(c.mode6);
    ASSERT_EQ(dp_onlinecheck_set_config(dp, &cfg), 0);
    // RA 1, DHCPv6 1, RA 2, DHCPv6 2, RA 3, DHCPv6 3; zeros skipped.
    memcpy(dp->ipv6.ra_dns[0], kDns6, 16);
    memcpy(dp->ipv6.dhcp_dns[0], kOwn6, 16);
    // Turns the copy of 2001:db8:1::1 into 2001:db8::1. The third RA slot then becomes
    // 2001:db8::2, with the slots between left zero to show that gaps are passed over.
    dp->ipv6.dhcp_dns[0][5] = 0;
    dp->ipv6.dhcp_dns[0][15] = 1;
    memcpy(dp->ipv6.ra_dns[2], dp->ipv6.dhcp_dns[0], 16);
    dp->ipv6.ra_dns[2][15] = 2;
    dp_set_ipv4_dnsservers(dp, B(kDns1), B(kDns2));  // event 9
    // The IPv6 servers were written directly into the pipe, so the event has to be raised by hand.
    dp_call_notifier(dp, DP_IPV6_DNSSERVER);
    std::vector<std::string> got;
    std::istringstream in(status());
    for (std::string l; std::getline(in, l);)
      if (l.rfind("dnsserver        : ", 0) == 0) got.push_back(l.substr(19, l.find(' ', 19) - 19));
    EXPECT_EQ(got, c.lines);
  }
  // The same provider server twice is listed once.
  make(DP_PKTTYPE_RAWIP);
  connect4(config(1, 0), kDns1, kDns1);
  EXPECT_NE(entry(0), nullptr);
  EXPECT_EQ(entry(1), nullptr);
}

TEST_F(OnlineCheck, StatusFileByteForByte) {
  onlinecheckcfg c = config(2, 1, 30, 3, 2);
  c.disconnect_when_offline = 1;
  connect4(c);
  dp_onlinecheck_dnservers_add_v6(dp, kDns6, 1);
  // Set by hand to get the text for requests without any reply; the other server, still at 0,
  // shows "no requests sent".
  entry(1)->requests = 2;
  dp_onlinecheck_dnsservers_mark_old(dp, 6, 1);
  platform::advance(2000);
  lan_send();
  const std::string want =
      "offlinemode      : auto\n"
      "checkmode        : dpd\n"
      "retry            : timebase 3 secs, nretry 2\n"
      "check interval   : 30 secs (for checkmode interval)\n"
      "check delay      : 5 secs (for checkmode dpd)\n"
      "disconnect_when_offline: yes\n"
      "fallback lifetime: 3600 secs\n"
      "best timer       : off\n"
      "dnsserver        : 192.0.2.53 no requests sent\n"
      "dnsserver        : 2001:db8:53::53 2 requests, never got a reply, fallback, old\n"
      "dnsserver4_mode  : provider\n"
      "dnsserver6_mode  : provider\n"
      "module4          : attached\n"
      "module6          : attached\n"
      "dpd checking     : yes\n"
      "sendcount        : check not running\n"
      "last snd time    : now\n"
      "last rcv time    : 1 secs ago\n"
      "timer            : off\n"
      "# checks         : 0\n"
      "status           : connected\n";
  EXPECT_EQ(status(), want);
  lan_send();  // the first check is armed at once
  platform::advance(100);
  const std::string s = status();
  EXPECT_NE(s.find("start check time : now\nsentcount        : 1\n"), std::string::npos) << s;
  // After its first sweep a check in dpd mode also waits for the check interval, here 30 seconds,
  // before it asks again.
  EXPECT_NE(s.find("timer            : in 30 secs\n# checks         : 1\n"), std::string::npos) << s;
  // With the check off: the times are not kept.
  control("never");
  const std::string off = status();
  EXPECT_NE(off.find("last snd time    : NA\nlast rcv time    : NA\n"), std::string::npos) << off;
  EXPECT_NE(off.find("status           : disabled\n"), std::string::npos);
  // Unknown values have their texts.
  st()->checkmode = 7;
  st()->dnsserver4_mode = 9;
  st()->offlinemode = 5;
  const std::string unk = status();
  EXPECT_NE(unk.find("offlinemode      : unknown offlinemode\ncheckmode        : unknown checkmode\n"),
            std::string::npos);
  EXPECT_NE(unk.find("dnsserver4_mode  : unknown\n"), std::string::npos);
  // Puts a known mode back before the pipe is taken down.
  st()->offlinemode = 0;
}

TEST_F(OnlineCheck, HelpTextByteForByte) {
  std::string out;
  onlinecheck_procfs_controlhelp(mod4(), platform::testing::print_to_string, &out);
  // The spelling of dnnsserver4_mode and dnnsserver6_mode is the one the control command takes, so
  // help text and command must change together.
  EXPECT_EQ(out,
            "you can abbreviate the commands:\n"
            "   never|disable                 - disable module\n"
            "   auto|enable                   - enable module, offline only when got answer\n"
            "   always                        - enable module\n"
            "   disconnect_when_offline (0|1) - disconnect when offline\n"
            "   interval [seconds]            - switch to interval mode, set/reset check interval\n"
            "   dpd [seconds]                 - switch to dpd mode, set/reset check delay\n"
            "   debugdpd (0|1)                - debug dpd (don't set lastrcvtime)\n"
            "   retry [seconds [nretry]]      - set/reset retry parameter\n"
            "   markold (0|4|6)               - mark dnsservers as old\n"
            "   add <address> ...             - add dnsserver(s)\n"
            "   commit                        - remove old dnsservers\n"
            "   dnnsserver4_mode (disabled|provider|public|both)) - set using dns4 server\n"
            "   dnnsserver6_mode (disabled|provider|public|both)) - set using dns6 server\n"
            "   reset                         - reset timer\n"
            "   trigger                       - trigger check in one second\n"
            "   fallbacklifetime [seconds]    - lifetime for fallback dns server\n");
}

TEST_F(OnlineCheck, ControlCommandsByPrefix) {
  // The cases share one pipe and run in order, so later ones rely on what earlier ones set: "m"
  // and "c" work on the servers that "add" left behind.
  struct Case {
    const char* line;
    int rc;
    std::function<bool(onlinecheck_state*)> check;
  };
  // A short form that fits several commands goes to a fixed one: "a" is auto and not always or
  // add, "d" is disable and not dpd, "dn" the IPv4 mode. A number may be hex or octal, so "010" is
  // 8; 0 or no number restores the default. An unknown server mode is ignored with result 0. "add"
  // keeps the valid addresses even when a later one makes it fail, and unknown commands give -51.
  const Case cases[] = {
      {"al", 0, [](onlinecheck_state* s) { return s->offlinemode == 1u; }},
      {"d", 0, [](onlinecheck_state* s) { return s->offlinemode == 0u; }},
      {"ENABLE", 0, [](onlinecheck_state* s) { return s->offlinemode == 2u; }},
      {"nev", 0, [](onlinecheck_state* s) { return s->offlinemode == 0u; }},
      {"a", 0, [](onlinecheck_state* s) { return s->offlinemode == 2u; }},
      {"disc 1", 0, [](onlinecheck_state* s) { return s->disconnect_when_offline == 1u; }},
      {"disc", 0, [](onlinecheck_state* s) { return s->disconnect_when_offline == 0u; }},
      {"dp 0x10", 0, [](onlinecheck_state* s) { return s->checkmode == 1u && s->check_delay == 16u; }},
      {"dpd 0", 0, [](onlinecheck_state* s) { return s->check_delay == 5u; }},
      {"i 010", 0, [](onlinecheck_state* s) { return s->checkmode == 0u && s->check_interval == 8u; }},
      {"interval 0", 0, [](onlinecheck_state* s) { return s->check_interval == 60u; }},
      {"re 7 9", 0, [](onlinecheck_state* s) { return s->timeoutbase == 7u && s->nretry == 9u; }},
      {"retry", 0, [](onlinecheck_state* s) { return s->timeoutbase == 5u && s->nretry == 4u; }},
      {"dn pu", 0, [](onlinecheck_state* s) { return s->dnsserver4_mode == 2u; }},
      {"dnnsserver4_mode b", 0, [](onlinecheck_state* s) { return s->dnsserver4_mode == 3u; }},
      {"dnnsserver4_mode x", 0, [](onlinecheck_state* s) { return s->dnsserver4_mode == 3u; }},
      {"dnnsserver4_mode", 0, [](onlinecheck_state* s) { return s->dnsserver4_mode == 3u; }},
      {"dnnsserver6 d", 0, [](onlinecheck_state* s) { return s->dnsserver6_mode == 0u; }},
      {"dnnsserver6_mode p", 0, [](onlinecheck_state* s) { return s->dnsserver6_mode == 1u; }},
      {"f 0x20", 0, [](onlinecheck_state* s) { return s->fallback_lifetime == 32u; }},
      {"fallbacklifetime", 0, [](onlinecheck_state* s) { return s->fallback_lifetime == 3600u; }},
      {"add 192.0.2.9 2001:db8::9 x", -22, [](onlinecheck_state* s) {
         return s->servers && s->servers->fallback && s->servers->next && s->servers->next->fallback &&
                !s->servers->next->next;
       }},
      {"m 6", 0, [](onlinecheck_state* s) { return !s->servers->old && s->servers->next->old; }},
      {"m", 0, [](onlinecheck_state* s) { return s->servers->old && s->servers->next->old; }},
      {"c", 0, [](onlinecheck_state* s) { return s->servers == nullptr; }},
      {"debugdpd 1", -51, [](onlinecheck_state*) { return true; }},
      {"x", -51, [](onlinecheck_state*) { return true; }},
      {"enablex", -51, [](onlinecheck_state* s) { return s->offlinemode == 2u; }},
      {"res", 0, [](onlinecheck_state* s) { return s->sentcount == 0u && !s->dpd_checking; }},
      {"t", 0, [](onlinecheck_state* s) { return s->check_timer != nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(control(c.line), c.rc);
    EXPECT_TRUE(c.check(st()));
  }
  EXPECT_EQ(dbg_with("onlinecheck_procfs_control: add: 'x' is no ip or ip6 address").size(), 1u);
  EXPECT_EQ(dbg_with("onlinecheck_procfs_control: unsupported command 'debugdpd'").size(), 1u);
  // An empty word is no abbreviation, and a word longer than the command does not match either;
  // case is ignored.
  EXPECT_FALSE(command_matches("", "never"));
  EXPECT_TRUE(command_matches("NeV", "never"));
  EXPECT_FALSE(command_matches("nevers", "never"));
  EXPECT_EQ(command_number("0x1F"), 31u);
  EXPECT_EQ(command_number("017"), 15u);
  // The leading 0 selects octal, where 8 is no digit, so reading stops with 0. Values too large
  // for 32 bits are held at the maximum.
  EXPECT_EQ(command_number("08"), 0u);
  EXPECT_EQ(command_number("99999999999"), 0xffffffffu);
  control("never");
}

TEST_F(OnlineCheck, ConfigurationDefaultsAndOrder) {
  // Zeros take the defaults; the check mode changes before the offline mode.
  onlinecheckcfg c{};
  c.offlinemode = onlinecheck_offlinemode_always;
  c.checkmode = onlinecheck_checkmode_dpd;
  // Any value other than 0 is stored as 1.
  c.disconnect_when_offline = 7;
  ASSERT_EQ(dp_onlinecheck_set_config(dp, &c), 0);
  EXPECT_EQ(u32(st()->timeoutbase), 5u);
  EXPECT_EQ(u32(st()->nretry), 4u);
  EXPECT_EQ(u32(st()->check_interval), 60u);
  EXPECT_EQ(u32(st()->check_delay), 5u);
  EXPECT_EQ(u32(st()->fallback_lifetime), 3600u);
  EXPECT_EQ(u32(st()->disconnect_when_offline), 1u);
  // Exactly one report, as the chain is down when the check is switched on.
  EXPECT_EQ(reports, std::vector<std::string>{"disconnected"});
  EXPECT_EQ(dp_onlinecheck_set_config(dp, nullptr), -1);
  // The state is the pipe's: a pipe without the modules takes the settings.
  datapipe* bare = dp_create(DP_PKTTYPE_RAWIP, 0, &snd_, dptest::Owner::snd, dptest::Owner::snddrop,
                             dptest::Owner::filt, &rcv_, dptest::Owner::rcv, dptest::Owner::rcvdrop,
                             dptest::Owner::filt);
  ASSERT_EQ(dp_create_complete(bare), 0);
  EXPECT_EQ(dp_onlinecheck_set_config(bare, &c), 0);
  EXPECT_EQ(dp_onlinecheck_dnservers_add_v4(bare, B(kDns1), 1), 0);
  EXPECT_EQ(dp_onlinecheck_reset(bare), 0);
  EXPECT_EQ(dp_onlinecheck_trigger(bare), 0);
  dp_destroy(bare);
  // The pipe's end frees the list and stops the timers.
  dp_onlinecheck_dnservers_add_v4(dp, B(kDns1), 1);
  // Leaves a listed server and an armed timer behind, so that the destroy has both to clean up.
  dp_onlinecheck_trigger(dp);
  dp_destroy(dp);
  // The pipe is gone; the null keeps the fixture from using it again.
  dp = nullptr;
}

TEST_F(OnlineCheck, OtherChainKeepsTheStatus) {
  connect4(config(1, 0));
  dpmodchain_connected(&dp->ipv6chain);
  // The status belongs to the pipe, not to one chain: it stays "connected" until the last chain is
  // down, and only then is the timer stopped.
  dpmodchain_disconnected(&dp->ipv4chain);
  EXPECT_EQ(reports, std::vector<std::string>{"connected"});
  dpmodchain_disconnected(&dp->ipv6chain);
  EXPECT_EQ(reports, (std::vector<std::string>{"connected", "disconnected"}));
  EXPECT_EQ(ctimer_pending_internal(&st()->check_timer), 0);
  EXPECT_EQ(count_lines("I:wan: onlinecheck: connected => disconnected"), 1u);
}

TEST_F(OnlineCheck, ProbeWithoutMemoryIsAskedAgainInTheSameSweep) {
  connect4(config(1, 0, 60, 5, 4));
  dp_onlinecheck_trigger(dp);
  // The first query's buffer fails: nothing went out in the first walk,
  // so the sweep walks the list again.
  const u64 failed = platform::alloc_failed_count();
  // Fails the next allocation only; setting 0 after the advance switches the failing off again.
  platform::alloc_fail_nth(1);
  platform::advance(1000);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(platform::alloc_failed_count(), failed + 1);
  EXPECT_EQ(snd_.packets.size(), 1u);
  // The attempt that failed is counted as a request too, while the sent count goes up once for the
  // whole sweep.
  EXPECT_EQ(entry(0)->requests, 2u);
  EXPECT_EQ(u32(st()->sentcount), 1u);
  // The answer matches the query that went out.
  EXPECT_FALSE(answer(last()));
  EXPECT_EQ(reports.back(), "online");
}

// ---------------------------------------------------------------------------
// Several processors.

class OnlineCheckTsan : public OnlineCheck {};

// Whoever receives a packet owns it, so these ends must free it.
void drop_all(void*, sk_buff* s) { kfree_skb(s); }
void drop_all3(void*, sk_buff* s, u32) { kfree_skb(s); }
void filtered(void*, sk_buff*) {}

TEST_F(OnlineCheckTsan, CommitAndMarkOldBesideSweepsRepliesAndStatus) {
  // A pipe whose ends free what reaches them, from any processor.
  dp_destroy(dp);
  // make() is not used because it would attach the recording ends and the status callback, whose
  // plain vectors would be changed by several threads at once.
  dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, drop_all, drop_all3, filtered, nullptr, drop_all, drop_all3,
                 filtered);
  ASSERT_NE(dp, nullptr);
  ASSERT_EQ(dp_add_module(dp, "onlinecheck4"), 0);
  ASSERT_EQ(dp_add_module(dp, "onlinecheck6"), 0);
  ASSERT_EQ(dp_create_complete(dp), 0);
  dp_set_ipaddr(dp, B(kOwn), B(kOwn));
  // The one-second interval keeps sweeps coming while the lists change, and 1000 retries keep the
  // offline decision out of reach.
  connect4(config(1, 0, 1, 1, 1000), kDns1, kDns2);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // The owner replaces the fallback servers again and again.
  threads.emplace_back([&] {
    // The address cycles through three values, so every commit removes the server added in the
    // round before while sweeps, replies and the status output may be walking the list.
    for (u32 i = 0; i < 2000; i++) {
      dp_onlinecheck_dnsservers_mark_old(dp, 4, 1);
      dp_onlinecheck_dnservers_add_v4(dp, B(kPublic + i % 3), 1);
      dp_onlinecheck_dnservers_commit(dp);
    }
  });
  // Answers (most of them no match) and LAN traffic.
  threads.emplace_back([&] {
    for (u32 i = 0; i < 3000; i++) {
      Probe p{};
      p.sport = u16(50000 + i % 8192);
      p.id = u16(i);
      // Ports and ids only run through the possible ranges, so a match is rare. The result is
      // ignored: this pipe frees its packets, and nothing is recorded in rcv_.
      answer(p, {.src = i % 2 ? kPublic : kDns1});
      lan_send();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; i++) {
      EXPECT_FALSE(status().empty());
      control(i % 2 ? "trigger" : "reset");
    }
  });
  // Time has to move on a thread of its own for the timers to run beside the others. It is stopped
  // after the workers have been joined, and the flag must be set before the join or that join
  // would not return.
  std::thread clock([&] {
    while (!stop.load()) platform::advance(250);
  });
  for (auto& t : threads) t.join();
  stop = true;
  clock.join();
  // Stops the check timer once all threads are gone, before the pipe is taken down.
  control("never");
}

}  // namespace
