// DNS masquerading: queries redirected to the selected servers, answers and
// ICMP errors rewritten back, and the server selection's rules. Packets are
// small fixtures; rewritten ones are checked for good checksums by our own
// sum and by tshark.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dppkt_testing.h"
#include "ipv4/dnsmasq.h"
#include "ipv4/dnsmasq_testing.h"
#include "platform/testing/pcap_file.h"
#include "platform/time.h"

using dptest::DpTest;
using namespace dppkt;

namespace {

using namespace dnsmasq_testing;
constexpr u8 kOther[4] = {198, 51, 100, 9};

be32 A(const u8* a) { return addr(a); }
be32 A(u8 a, u8 b, u8 c, u8 d) {
  const u8 x[4] = {a, b, c, d};
  return A(x);
}

// "probe.test" A IN.
Bytes question() {
  return {5, 'p', 'r', 'o', 'b', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
}
Bytes dns_msg(u16 id, u16 flags, u16 qd, const Bytes& body) {
  Bytes m = {u8(id >> 8), u8(id), u8(flags >> 8), u8(flags), u8(qd >> 8), u8(qd), 0, 0, 0, 0, 0, 0};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}
Bytes udp_with(u16 sport, u16 dport, const Bytes& payload) {
  Bytes u = udp(sport, dport, 0);
  u.insert(u.end(), payload.begin(), payload.end());
  put_be16(&u[4], u16(u.size()));
  return u;
}
Bytes v4udp(const u8* src, const u8* dst, u16 sport, u16 dport, const Bytes& dns, bool sum = true) {
  V4 v{.proto = 17, .payload = udp_with(sport, dport, dns), .l4sum = sum};
  memcpy(v.src, src, 4);
  memcpy(v.dst, dst, 4);
  return ipv4(v);
}
Bytes query(const u8* dst = kMasq, u16 id = 0x1234, bool sum = true) {
  return v4udp(kHost, dst, 40000, 53, dns_msg(id, 0x0100, 1, question()), sum);
}
Bytes answer(const u8* src, u16 id = 0x1234) {
  Bytes body = question();
  const Bytes rr = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 80};
  body.insert(body.end(), rr.begin(), rr.end());
  Bytes m = dns_msg(id, 0x8180, 1, body);
  m[7] = 1;
  return v4udp(src, kHost, 53, 40000, m);
}

bool sums_good(const Bytes& p) {
  const u32 H = u32(p[0] & 0x0F) * 4;
  const u32 tot = get_be16(&p[2]);
  if (fold_sum(p.data(), H) != 0xFFFF) return false;
  if (p[9] == 1) return fold_sum(&p[H], tot - H) == 0xFFFF;
  if (get_be16(&p[H + 6]) == 0) return true;
  return fold_sum(&p[H], tot - H, fold_sum(&p[12], 8) + 17 + (tot - H)) == 0xFFFF;
}

class DnsmasqTest : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dnsmasq"});
    ASSERT_NE(dp, nullptr);
  }
  void TearDown() override {
    if (dp) dp_destroy(dp);
    DpTest::TearDown();
  }
  void configure(u32 flags = 0) {
    ASSERT_EQ(dp_set_dnsmasq_masquerading(dp, A(kMasq), be32{}, be32{}, be32{}, flags), 0);
    dp_set_ipv4_dnsservers(dp, A(kServer), be32{});
  }
  const dnsmasq_state* st() const { return dp->dnsmasq; }
  Bytes send(const Bytes& p) {
    snd_.packets.clear();
    snd_.events.clear();
    dp_snd_packet(dp, packet(p));
    return snd_.packets.empty() ? Bytes{} : snd_.packets.back();
  }
  Bytes recv(const Bytes& p) {
    rcv_.packets.clear();
    rcv_.events.clear();
    dp_rcv_packet(dp, packet(p));
    return rcv_.packets.empty() ? Bytes{} : rcv_.packets.back();
  }
  datapipe* dp = nullptr;
};

be32 dst_of(const Bytes& p) { return A(&p[16]); }
be32 src_of(const Bytes& p) { return A(&p[12]); }

struct SendCase {
  const char* name;
  Bytes in;
  u32 flags;         // masquerading mode
  bool servers;      // connection's server known
  const char* event; // what the device end saw
  be32 dst;          // destination after (0: unchanged)
  u32 entries;
};

TEST_F(DnsmasqTest, SendPathTable) {
  Bytes withopts = query();
  {
    V4 v{.proto = 17, .options = {1, 1, 1, 0}, .payload = udp_with(40000, 53, dns_msg(1, 0x0100, 1, question()))};
    memcpy(v.src, kHost, 4);
    memcpy(v.dst, kMasq, 4);
    withopts = ipv4(v);
  }
  Bytes firstfrag = query();
  firstfrag[6] = 0x20;  // more fragments
  dppkt::fix_ip(firstfrag, 0);
  Bytes label64 = {64};
  label64.resize(65, 'a');
  label64.insert(label64.end(), {0, 0, 1, 0, 1});
  Bytes longname;
  for (int i = 0; i < 5; i++) {
    longname.push_back(63);
    longname.resize(longname.size() + 63, 'b');
  }
  longname.insert(longname.end(), {0, 0, 1, 0, 1});
  const Bytes header11 = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0};
  const std::vector<SendCase> cases = {
      {"redirected", query(), 0, true, "snd", A(kServer), 1},
      {"other address, only from", query(kOther), 0, true, "snd", be32{}, 0},
      {"other address, all", query(kOther), DNSMASQ_MODE_ALL, true, "snd", A(kServer), 1},
      {"checksum 0 stays 0", query(kMasq, 7, false), 0, true, "snd", A(kServer), 1},
      {"response passes", v4udp(kHost, kMasq, 40000, 53, dns_msg(1, 0x8180, 1, question())), 0, true, "snd",
       be32{}, 0},
      {"no servers: transparent", query(), 0, false, "snd", be32{}, 0},
      {"empty question", v4udp(kHost, kMasq, 40000, 53, dns_msg(1, 0x0100, 0, {})), 0, true, "snddrop:53", be32{},
       0},
      {"empty question, transparent", v4udp(kHost, kMasq, 40000, 53, dns_msg(1, 0x0100, 0, {})), 0, false,
       "snddrop:53", be32{}, 0},
      {"11-byte header", v4udp(kHost, kMasq, 40000, 53, header11), 0, true, "snddrop:53", be32{}, 0},
      {"no type and class", v4udp(kHost, kMasq, 40000, 53, dns_msg(1, 0x0100, 1, {3, 'a', 'b', 'c', 0, 0, 1})), 0,
       true, "snddrop:53", be32{}, 0},
      {"label of 64", v4udp(kHost, kMasq, 40000, 53, dns_msg(1, 0x0100, 1, label64)), 0, true, "snddrop:53", be32{},
       0},
      // The skip checks labels and pointers, not the 255-byte total.
      {"name over 255: redirected", v4udp(kHost, kMasq, 40000, 53, dns_msg(1, 0x0100, 1, longname)), 0, true, "snd",
       A(kServer), 1},
      {"name past the packet", v4udp(kHost, kMasq, 40000, 53, dns_msg(1, 0x0100, 1, {9, 'a', 'b'})), 0, true,
       "snddrop:53", be32{}, 0},
      {"first fragment: not redirected", firstfrag, 0, true, "snd", be32{}, 0},
      {"IP options: not redirected", withopts, 0, true, "snd", be32{}, 0},
      {"not port 53", v4udp(kHost, kMasq, 40000, 54, dns_msg(1, 0x0100, 1, question())), 0, true, "snd", be32{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dp_destroy(dp);
    dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dnsmasq"});
    ASSERT_EQ(dp_set_dnsmasq_masquerading(dp, A(kMasq), be32{}, be32{}, be32{}, c.flags), 0);
    if (c.servers) dp_set_ipv4_dnsservers(dp, A(kServer), be32{});
    const Bytes out = send(c.in);
    ASSERT_EQ(snd_.events, std::vector<std::string>{c.event});
    EXPECT_EQ(st()->count, c.entries);
    if (out.empty()) continue;
    if (c.dst == be32{}) {
      EXPECT_EQ(out, c.in);
      continue;
    }
    EXPECT_EQ(dst_of(out), c.dst);
    EXPECT_TRUE(sums_good(out));
    EXPECT_EQ(get_be16(&out[26]) == 0, get_be16(&c.in[26]) == 0);
    // Only the destination address and the checksums changed.
    Bytes a = out, b = c.in;
    for (Bytes* x : {&a, &b}) {
      memset(&(*x)[10], 0, 2);
      memset(&(*x)[16], 0, 4);
      memset(&(*x)[26], 0, 2);
    }
    EXPECT_EQ(a, b);
  }
}

TEST_F(DnsmasqTest, AnswerIsRewrittenOnlyFromTheQueriedServer) {
  configure();
  send(query());
  ASSERT_EQ(st()->count, 1u);
  // Right port and ID from someone else: passed as it came, entry kept.
  const Bytes spoof = answer(kOther);
  EXPECT_EQ(recv(spoof), spoof);
  EXPECT_EQ(st()->count, 1u);
  // Another ID from the server: no entry.
  const Bytes wrongid = answer(kServer, 0x4321);
  EXPECT_EQ(recv(wrongid), wrongid);
  // The server's answer comes from the asked address, with the host's ID.
  const Bytes out = recv(answer(kServer));
  EXPECT_EQ(src_of(out), A(kMasq));
  EXPECT_EQ(get_be16(&out[28]), 0x1234);
  EXPECT_TRUE(sums_good(out));
  EXPECT_EQ(st()->count, 0u);
  // Only the first answer is rewritten.
  const Bytes again = answer(kServer);
  EXPECT_EQ(recv(again), again);
}

TEST_F(DnsmasqTest, AnswerEdgeCases) {
  configure();
  // Already from the asked address: unchanged, but the entry ends.
  send(query());
  const Bytes same = answer(kMasq);
  EXPECT_EQ(recv(same), same);
  EXPECT_EQ(st()->count, 0u);
  // Records whose length runs past the message: nothing is read of them.
  send(query());
  Bytes bad = answer(kServer);
  put_be16(&bad[bad.size() - 6], 0xffff);
  fix_l4(bad, 0);
  const Bytes out = recv(bad);
  EXPECT_EQ(src_of(out), A(kMasq));
  EXPECT_TRUE(sums_good(out));
  // After a server change, the older query's answer is still rewritten.
  send(query());
  dp_set_ipv4_dnsservers(dp, A(192, 0, 2, 54), be32{});
  EXPECT_EQ(dst_of(send(query(kMasq, 0x9999))), A(192, 0, 2, 54));
  EXPECT_EQ(src_of(recv(answer(kServer))), A(kMasq));
  EXPECT_EQ(st()->count, 1u);
  // Too short to hold a DNS header: passes unchanged.
  Bytes shortans = v4udp(kServer, kHost, 53, 40000, {0x99, 0x99, 0x81});
  EXPECT_EQ(recv(shortans), shortans);
}

// The ICMP error a router sends about the redirected query.
Bytes icmp_error(const Bytes& sent, u8 type, size_t quote) {
  Bytes q(sent.begin(), sent.begin() + long(std::min(quote, sent.size())));
  q[8] = 1;  // the router's TTL
  Bytes body = {type, 3, 0, 0, 0, 0, 0, 0};
  body.insert(body.end(), q.begin(), q.end());
  V4 v{.proto = 1, .payload = body};
  memcpy(v.src, kServer, 4);
  memcpy(v.dst, kHost, 4);
  return ipv4(v);
}

TEST_F(DnsmasqTest, IcmpErrorQuotesTheQueriedAddress) {
  configure();
  const Bytes sent = send(query());
  // Too short a quotation passes unchanged and keeps the entry.
  const Bytes cut = icmp_error(sent, 3, 24);
  EXPECT_EQ(recv(cut), cut);
  EXPECT_EQ(st()->count, 1u);
  const Bytes err = icmp_error(sent, 3, sent.size());
  const Bytes out = recv(err);
  EXPECT_EQ(A(&out[20 + 8 + 16]), A(kMasq));
  EXPECT_TRUE(sums_good(out));
  const Bytes quoted(out.begin() + 28, out.end());
  EXPECT_EQ(fold_sum(quoted.data(), 20), 0xFFFF);
  EXPECT_EQ(st()->count, 0u);
  // An echo reply or an unknown quotation passes.
  const Bytes again = icmp_error(sent, 11, sent.size());
  EXPECT_EQ(recv(again), again);

  platform::testing::PcapFile f(101);  // raw IPv4
  f.add(sent);
  f.add(out);
  const std::string path = platform::testing::temp_file("dnsmasq_icmp");
  ASSERT_TRUE(f.write(path));
  REQUIRE_TOOL(access("/usr/bin/tshark", X_OK) == 0, "tshark");
  const auto lines = platform::testing::run_lines(
      "/usr/bin/tshark -n -r '" + path +
      "' -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields -e ip.dst "
      "-e ip.checksum.status -e udp.checksum.status -e icmp.checksum.status -e dns.id -e dns.qry.name");
  ASSERT_EQ(lines.size(), 2u) << path;
  unlink(path.c_str());
  // Status 1: checksum good; the quotation names the asked address.
  EXPECT_EQ(lines[0], "192.0.2.53\t1\t1\t\t0x1234\tprobe.test");
  EXPECT_EQ(lines[1], "10.0.0.2,203.0.113.53\t1,1\t1\t1\t0x1234\tprobe.test");
}

TEST_F(DnsmasqTest, SelectionRules) {
  // (A, 0) becomes (A, A).
  ASSERT_EQ(dp_set_dnsmasq_masquerading(dp, A(kMasq), be32{}, be32{}, be32{}, 0), 0);
  EXPECT_EQ(st()->from[0], A(kMasq));
  EXPECT_EQ(st()->from[1], A(kMasq));
  EXPECT_EQ(st()->transparent, 1u);
  const be32 n1 = A(192, 0, 2, 1), n2 = A(192, 0, 2, 2), s1 = A(192, 0, 2, 11), o2 = A(192, 0, 2, 22);
  dp_set_dnsmasq_dnsservers(dp, n1, n2);
  EXPECT_EQ(st()->transparent, 0u);
  struct Seen {
    std::vector<std::pair<be32, be32>> calls;
  } seen;
  dp_set_dnsmasq_dnsservers_notifyfunc(
      dp, [](void* a, be32 d1, be32 d2) { static_cast<Seen*>(a)->calls.push_back({d1, d2}); }, &seen);
  // The stack's top wins element by element, the overwrite over all.
  int id1 = 0, id2 = 0;
  EXPECT_EQ(dp_push_dnsservers(dp, &id1, s1, be32{}), 0);
  EXPECT_EQ(dp_push_dnsservers(dp, &id2, be32{}, be32{}), 0);
  dp_set_dnsmasq_overwrite_dnsservers(dp, be32{}, o2);
  be32 d1, d2;
  dp_get_dnsmasq_used_dnsservers(dp, &d1, &d2);
  EXPECT_EQ(d1, n1);  // top set (id2) is all zero: normal pair
  EXPECT_EQ(d2, o2);
  EXPECT_EQ(dp_pop_dnsservers(dp, &id2), 0);
  dp_get_ipv4_dnsservers(dp, &d1, &d2);
  EXPECT_EQ(d1, s1);
  EXPECT_EQ(dp_pop_dnsservers(dp, &id2), -1);
  EXPECT_EQ(dp_push_dnsservers(dp, &id1, n2, n2), 0);  // replaces its own set
  EXPECT_EQ(dp_pop_dnsservers(dp, &id1), 0);
  EXPECT_EQ(dp_pop_dnsservers(dp, &id1), -1);
  dp_set_dnsmasq_overwrite_dnsservers(dp, be32{}, be32{});
  dp_get_dnsmasq_dnsservers(dp, &d1, &d2);
  EXPECT_EQ(d1, n1);
  // Every selection notifies, changed or not (the failed pops too).
  const std::vector<std::pair<be32, be32>> want = {
      {s1, n2}, {n1, n2}, {n1, o2}, {s1, o2}, {s1, o2}, {n2, o2}, {n1, o2}, {n1, o2}, {n1, n2},
  };
  EXPECT_EQ(seen.calls, want);
  // Only the masquerading pair changing leaves the flag alone; both servers
  // gone makes the module transparent.
  dp_set_dnsmasq_transparent(dp);
  EXPECT_EQ(st()->transparent, 1u);
  dp_set_dnsmasq_dnsservers(dp, n1, n1);
  EXPECT_EQ(seen.calls.back(), (std::pair<be32, be32>{n1, be32{}}));  // d2 0 when equal to d1
  EXPECT_EQ(st()->transparent, 1u);  // neither masquerading pair nor "all"
  dp_set_dnsmasq_dnsservers(dp, be32{}, be32{});
  EXPECT_EQ(st()->transparent, 1u);
  dp_set_dnsmasq_dnsservers_notifyfunc(dp, nullptr, nullptr);
}

TEST_F(DnsmasqTest, ModeAllLearnsTwoAddresses) {
  configure(DNSMASQ_MODE_ALL);
  ASSERT_EQ(dp_set_dnsmasq_masquerading(dp, be32{}, be32{}, be32{}, be32{}, DNSMASQ_MODE_ALL), 0);
  dp_set_dnsmasq_dnsservers(dp, A(kServer), A(192, 0, 2, 54));
  EXPECT_EQ(st()->transparent, 0u);
  EXPECT_EQ(dst_of(send(query(kOther))), A(kServer));
  EXPECT_EQ(st()->from[0], A(kOther));
  EXPECT_EQ(dst_of(send(query(kMasq))), A(192, 0, 2, 54));
  EXPECT_EQ(st()->from[1], A(kMasq));
  const u8 third[4] = {198, 51, 100, 77};
  EXPECT_EQ(dst_of(send(query(third))), A(kServer));
  EXPECT_EQ(st()->from[0], A(kOther));
  EXPECT_EQ(st()->from[1], A(kMasq));
}

TEST_F(DnsmasqTest, ProcFilesAndExpiry) {
  cprocfs_dir* root = cprocfs_create_root_dir("dnsm");
  ASSERT_NE(root, nullptr);
  dp_destroy(dp);
  dp = dp_create(DP_PKTTYPE_RAWIP, 0, &snd_, dptest::Owner::snd, dptest::Owner::snddrop, dptest::Owner::filt, &rcv_,
                 dptest::Owner::rcv, dptest::Owner::rcvdrop, dptest::Owner::filt);
  ASSERT_EQ(dp_setname(dp, "wan"), 0);
  dp_cprocfs_attach_dir(dp, root);
  ASSERT_EQ(dp_add_module(dp, "dnsmasq"), 0);
  ASSERT_EQ(dp_create_complete(dp), 0);
  configure();
  send(query());
  std::vector<std::string> names;
  platform::procfs_list("dnsm/wan", &names);
  std::string ctx, entries;
  ASSERT_EQ(platform::procfs_read("dnsm/wan/dnsmasq/ctx", &ctx), 0) << ::testing::PrintToString(names);
  EXPECT_EQ(ctx,
            "masqmode     : only from\n"
            "from dns     : 203.0.113.53 203.0.113.53\n"
            "to dns       : 192.0.2.53 192.0.2.53\n"
            "normal to dns: 192.0.2.53 0.0.0.0\n"
            "# entries    : 1\n"
            "# requests   : 1\n");
  platform::advance(20000);
  ASSERT_EQ(platform::procfs_read("dnsm/wan/dnsmasq/entries", &entries), 0);
  const u32 bucket = (0x0a000002u ^ 40000u ^ 0x1234u) & 0xff;
  EXPECT_EQ(entries, "Hash " + std::to_string(bucket) +
                         ":\n   10.0.0.2:40000 (192.0.2.53) => 203.0.113.53, dnsoid 4660, expire in 40 secs, flags H>\n");
  platform::advance(40001);
  EXPECT_EQ(st()->count, 0u);
  ASSERT_EQ(platform::procfs_read("dnsm/wan/dnsmasq/entries", &entries), 0);
  EXPECT_EQ(entries, "");
  dp_destroy(dp);
  dp = nullptr;
  cprocfs_delete_dir(root);
}

TEST_F(DnsmasqTest, FlushAndDisconnectFreeEveryEntry) {
  configure();
  for (u16 i = 0; i < 300; i++) send(query(kMasq, i));
  EXPECT_EQ(st()->count, 300u);
  EXPECT_EQ(dp_dnsmasq_active_entries(dp), 300u);
  dp_flush(dp);
  EXPECT_EQ(st()->count, 0u);
  for (u16 i = 0; i < 10; i++) send(query(kMasq, i));
  // Pipe destruction detaches with live entries and timers: the leak check
  // and the clock run afterwards prove nothing is left behind.
}

// Whatever the LAN sends, the table holds at most 1024 entries: a query
// beyond them replaces the oldest, whose late answer then passes as it
// came; every newer one is still rewritten, and an entry answered in the
// middle of the order leaves no gap in it.
TEST_F(DnsmasqTest, EntriesAreCappedOldestReplaced) {
  configure();
  for (u32 i = 0; i < DNSMASQ_MAX_ENTRIES; i++) send(query(kMasq, u16(i)));
  ASSERT_EQ(st()->count, DNSMASQ_MAX_ENTRIES);
  EXPECT_EQ(src_of(recv(answer(kServer, 5))), A(kMasq)) << "an answer from the middle";
  send(query(kMasq, 5));
  for (u32 i = DNSMASQ_MAX_ENTRIES; i < DNSMASQ_MAX_ENTRIES + 3; i++) {
    send(query(kMasq, u16(i)));
    EXPECT_EQ(dst_of(snd_.packets.back()), A(kServer)) << "still redirected";
  }
  EXPECT_EQ(st()->count, DNSMASQ_MAX_ENTRIES);
  EXPECT_EQ(st()->replaced, 3u);
  // 0, 1 and 2 went, 3 is the oldest left; 5 was answered and asked again.
  for (u16 id : {u16(0), u16(1), u16(2)}) {
    const Bytes late = answer(kServer, id);
    EXPECT_EQ(recv(late), late) << id;
  }
  for (u16 id : {u16(3), u16(5), u16(DNSMASQ_MAX_ENTRIES + 2)}) EXPECT_EQ(src_of(recv(answer(kServer, id))), A(kMasq)) << id;
  EXPECT_EQ(st()->count, DNSMASQ_MAX_ENTRIES - 3);
  // The replaced entries' timers went with them: the rest expire, nothing
  // fires twice.
  platform::advance(60001);
  EXPECT_EQ(st()->count, 0u);
}

TEST_F(DnsmasqTest, NoEntryMemoryLeavesTheQueryAsItCame) {
  configure();
  const Bytes q = query();
  sk_buff* skb = packet(q);
  platform::alloc_fail_nth(1);  // the entry
  dp_snd_packet(dp, skb);
  platform::alloc_fail_nth(0);
  ASSERT_EQ(snd_.packets.size(), 1u);
  EXPECT_EQ(snd_.packets[0], q);
  EXPECT_EQ(st()->count, 0u);
  EXPECT_EQ(count_lines("dnsmasq_new: no more memory ?"), 1u);
}

class DnsmasqSmpTsan : public DnsmasqTest {};

// Entries about to expire, flushed while the wheel fires their timers.
TEST_F(DnsmasqSmpTsan, FlushRacesExpiryOf1000Entries) {
  configure();
  for (int round = 0; round < 3; round++) {
    for (u16 i = 0; i < 1000; i++) send(query(kMasq, u16(round * 1000 + i)));
    ASSERT_EQ(st()->count, 1000u);
    platform::advance(59990);
    std::atomic<bool> go{false};
    std::thread flusher([&] {
      while (!go.load()) {
      }
      dp_flush(dp);
    });
    go = true;
    platform::advance(40);
    flusher.join();
    EXPECT_EQ(st()->count, 0u);
  }
}

// Servers changing while queries and answers pass: every query goes to one
// of the servers set, whole, and every answer is matched or passed whole.
TEST_F(DnsmasqSmpTsan, SettersRaceBothPaths) {
  configure();
  snd_.keep = rcv_.keep = false;
  const be32 s1 = A(kServer), s2 = A(192, 0, 2, 54);
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; !stop.load(); i++) {
      dp_set_ipv4_dnsservers(dp, i % 2 ? s1 : s2, i % 2 ? s2 : s1);
      dp_set_dnsmasq_masquerading(dp, A(kMasq), be32{}, be32{}, be32{}, 0);
    }
  });
  std::vector<Bytes> seen;
  std::thread answers([&] {
    for (int i = 0; i < 2000; i++) {
      sk_buff* skb = packet(answer(i % 2 ? kServer : (const u8*)"\xc0\x00\x02\x36", u16(i)));
      dp_rcv_packet(dp, skb);
    }
  });
  for (u16 i = 0; i < 2000; i++) dp_snd_packet(dp, packet(query(kMasq, i)));
  answers.join();
  stop = true;
  setter.join();
  for (const Bytes& p : snd_.packets) {
    const be32 d = dst_of(p);
    EXPECT_TRUE(d == s1 || d == s2);
    EXPECT_TRUE(sums_good(p));
  }
  for (const Bytes& p : rcv_.packets) EXPECT_TRUE(sums_good(p));
}

}  // namespace
