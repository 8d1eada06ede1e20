// The BFD echo check on the virtual clock: the choice of the IP version, the
// state machine against returned and missing echoes, the echo's bytes
// (judged by tshark as BFD), returned packets by table, the /proc files, and
// notifiers, ticks and receives on several processors.
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <sstream>
#include <thread>

#include "datapipe/datapipe_testing.h"
#include "ipv4/bfdecho.h"
#include "ipv4/onlinecheck_testing.h"
#include "ipv6/ipv6_ops.h"
#include "platform/testing/pcap_file.h"

using dptest::Bytes;
using dptest::DpTest;

namespace {

// Plays the router for the echo check. make builds a fresh pipe with both modules, enable
// configures it, and advancing the clock fires the timer, so that echoes land in snd_.packets.
// returned turns such an echo into the router's copy, receive feeds it back, and run repeats this
// second by second while noting the state. Fresh pipes matter, because the event counters and the
// chosen version outlive a disable. Reports from the status callback collect as text. The last
// test builds a pipe of its own and works on it from several threads.
constexpr u32 kOwn = 0xC6336401;  // 198.51.100.1
const u8 kOwn6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// Differs from the own address in the last byte alone, so a comparison of fewer than 16 bytes
// would take it for the pipe's own.
const u8 kOther6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

class BfdEcho : public octest::ServicePipeTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    make(DP_PKTTYPE_RAWIP);
  }
  // The callback belongs to the state of one pipe, so each new pipe needs it registered again.
  void make(u32 pkttype) {
    remake(pkttype, {"bfdecho4", "bfdecho6"}, kOwn, kOwn6);
    dp_bfdecho_set_status_cb(dp, status_cb, this);
    reports.clear();
  }
  // Reads the two variadic values in the order and type bfdecho_set_state passes them. IPv4
  // entering init becomes "4:init".
  static void status_cb(datapipe*, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    const u32 ver = va_arg(ap, u32);
    const u32 state = va_arg(ap, u32);
    va_end(ap);
    static_cast<BfdEcho*>(arg)->reports.push_back(std::to_string(ver) + ":" + bfd_ctrl_state2str(state));
  }
  bfdecho_state* st() { return dp->bfdecho; }
  // The defaults equal those of the module: either version, multiplier 4, one second.
  void enable(u8 version = 0, u8 mult = 4, s32 interval = 1) {
    const bfdechocfg c{1, version, mult, interval};
    ASSERT_EQ(dp_bfdecho_set_config(dp, &c), 0);
  }
  // The echo as the router returns it: TTL (hop limit) lowered by one.
  Bytes returned(const Bytes& sent, int ttl_drop = 1) {
    Bytes b = sent;
    // Skips the link header, so the same helper serves raw IP and Ethernet pipes.
    const size_t E = dp->encaplen;
    if ((b[E] >> 4) == 4) {
      b[E + 8] = u8(b[E + 8] - ttl_drop);
      // The checksum field has to be zero while the sum is taken. IPv6 has no header checksum, so
      // its branch changes just the hop limit.
      put_be16(&b[E + 10], 0);
      put_be16(&b[E + 10], dptest::csum16(&b[E], 20));
    } else {
      b[E + 7] = u8(b[E + 7] - ttl_drop);
    }
    return b;
  }
  // True when the packet was passed on. Dropped packets and consumed echoes both give false;
  // rcv_.events tells them apart.
  bool receive(const Bytes& b) {
    const size_t before = rcv_.packets.size();
    dp_rcv_packet(dp, packet(b));
    return rcv_.packets.size() > before;
  }
  std::string status() {
    std::string out;
    bfdecho_procfs_show_status(dp_module_get(dp, "bfdecho4"), platform::testing::print_to_string, &out);
    return out;
  }
  int control(const std::string& line) { return octest::control_line(bfdecho_procfs_control, dp_module_get(dp, "bfdecho4"), line); }

  // The state after each of `n` seconds, the echoes returned when `answer`.
  std::string run(u32 n, bool answer) {
    std::string out;
    for (u32 i = 0; i < n; i++) {
      // Marks where this second's packets begin, so echoes from earlier seconds are not answered
      // again.
      const size_t before = snd_.packets.size();
      platform::advance(1000);
      if (answer)
        for (size_t k = before; k < snd_.packets.size(); k++) receive(returned(snd_.packets[k]));
      // The first letter is enough, as the names start differently: i for init, u for up, d for
      // down, a for admin down.
      out += bfd_ctrl_state2str(st()->state)[0];
    }
    return out;
  }

  std::vector<std::string> reports;
};

TEST_F(BfdEcho, VersionChoice) {
  struct Case {
    u8 cfg;
    bool up4, tun4, up6, tun6;
    u8 state, active;
  };
  const Case cases[] = {
      {0, true, false, true, false, BFDECHO_INIT, 4},    // both native: IPv4
      {0, true, true, true, false, BFDECHO_INIT, 6},     // IPv4 over a softwire: IPv6
      {6, true, false, true, false, BFDECHO_INIT, 6},
      {6, true, false, false, false, BFDECHO_INIT, 4},
      {4, false, false, true, false, BFDECHO_INIT, 6},
      {4, true, false, true, true, BFDECHO_INIT, 4},
      {0, false, false, false, false, BFDECHO_ADMIN_DOWN, 0},
      {6, true, true, true, true, BFDECHO_ADMIN_DOWN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(&c - cases));
    // A fresh pipe per case starts with `active` at 0, which the two cases without a usable chain
    // expect to find unchanged.
    make(DP_PKTTYPE_RAWIP);
    // In this fixture 1 puts IPv4 in a tunnel and 4 makes it native.
    dp->ipv6.ip4mode = c.tun4 ? 1 : 4;
    dp_ip6_use_tunnel(dp, c.tun6);
    // Writes the status directly, without a ready event, so enable makes the choice and not the
    // notifier.
    dp->ipv4chain.connstatus = c.up4 ? DP_CONN_CONNECTED : DP_CONN_DISCONNECTED;
    dp->ipv6chain.connstatus = c.up6 ? DP_CONN_CONNECTED : DP_CONN_DISCONNECTED;
    enable(c.cfg);
    EXPECT_EQ(u32(st()->state), u32(c.state));
    EXPECT_EQ(u32(st()->active), u32(c.active));
    dp->ipv6.ip4mode = 4;
  }
  // Enabled while nothing is up: the first native chain that becomes ready
  // is the active one, whatever the preference.
  make(DP_PKTTYPE_RAWIP);
  enable(4);
  // Version 0 shows that none has been chosen yet.
  EXPECT_EQ(reports, std::vector<std::string>{"0:admin down"});
  dpmodchain_connected(&dp->ipv6chain);
  EXPECT_EQ(reports.back(), "6:init");
  // The notifier sends this echo itself; the clock has not moved.
  EXPECT_EQ(snd_.packets.size(), 1u);  // one echo at once
  // Changing the preference restarts the choice.
  dpmodchain_connected(&dp->ipv4chain);
  control("4");
  EXPECT_EQ(u32(st()->active), 6u);  // same configured version: no change
  control("0");
  // The run began with preference 4, so 0 counts as a change. Both chains are native now and IPv4
  // is tried first.
  EXPECT_EQ(u32(st()->active), 4u);
  EXPECT_EQ(reports.back(), "4:init");
  dpmodchain_disconnected(&dp->ipv4chain);
  EXPECT_EQ(reports.back(), "4:admin down");
  control("disable");
  // The version is still 4, since disabling does not clear `active`.
  EXPECT_EQ(reports.back(), "4:not configured");
}

TEST_F(BfdEcho, EchoBytesDecodeAsBfd) {
  make(DP_PKTTYPE_ETHER);
  // The chain connects before the check is enabled, so the ready event does nothing. The one
  // packet expected below comes from the first tick.
  dpmodchain_connected(&dp->ipv4chain);
  const u32 disc = st()->my_discriminator;
  EXPECT_EQ(disc & 0x80000000u, 0u);
  enable(0, 4, 1);
  platform::advance(1000);
  ASSERT_EQ(snd_.packets.size(), 1u);
  const Bytes& f = snd_.packets[0];
  // 14 bytes of Ethernet, then 20 of IP, 8 of UDP and 24 of BFD.
  ASSERT_EQ(f.size(), 14u + 52u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(6, 0));
  EXPECT_EQ(get_be16(&f[12]), 0x0800);
  const u8* ip = &f[14];
  EXPECT_EQ(ip[8], 255);
  EXPECT_EQ(get_be32(ip + 12), kOwn);
  EXPECT_EQ(get_be32(ip + 16), kOwn);
  const Bytes bfd(ip + 28, ip + 52);
  // 0x20 is version 1 shifted by five bits and 0x80 is init, 2, shifted by six. The discriminator
  // follows at offset 4 in network order, and the two ones stand at offsets 12 and 16. The other
  // words must be zero, although bfdecho_send does not write them.
  const Bytes want = {0x20, 0x80, 4, 24, u8(disc >> 24), u8(disc >> 16), u8(disc >> 8), u8(disc), 0, 0, 0, 0,
                      0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(bfd, want);  // version 1, state init, multiplier 4, length 24

  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  platform::testing::PcapFile pcap(platform::testing::kPcapEthernet);
  pcap.add(f);
  const std::string path = platform::testing::temp_file("bfdecho.pcap");
  ASSERT_TRUE(pcap.write(path));
  // The -d option makes tshark apply its BFD dissector to port 3785, and the checksum option has
  // it verify the UDP checksum, so the third column proves dp_udp_checksum covered the final
  // bytes.
  const auto lines = platform::testing::run_lines(
      tshark + " -r " + path + " -d udp.port==3785,bfd -o udp.check_checksum:TRUE -T fields -E separator=, "
               "-e udp.srcport -e udp.dstport -e udp.checksum.status -e bfd.version -e bfd.sta -e bfd.detect_time_multiplier "
               "-e bfd.message_length -e bfd.my_discriminator -e bfd.your_discriminator");
  remove(path.c_str());
  ASSERT_EQ(lines.size(), 1u);
  // "0x", eight digits and the terminator need 11 bytes.
  char id[16];
  snprintf(id, sizeof id, "0x%08x", disc);
  EXPECT_EQ(lines[0], "3785,3785,1,1,0x02,4,24," + std::string(id) + ",0x00000000");
}

TEST_F(BfdEcho, UpDownAndBackOnTheClock) {
  dpmodchain_connected(&dp->ipv4chain);
  enable(0, 4, 1);
  // Every second an echo; the returned one brings the check up.
  EXPECT_EQ(run(3, true), "uuu");
  // Three echoes came back but up is reported once, as the later ones found the check already up.
  EXPECT_EQ(reports, (std::vector<std::string>{"4:init", "4:up"}));
  // Echoes lost: down after multiplier + 1 ticks; the no-answer count keeps
  // growing there, an echo a second.
  EXPECT_EQ(run(7, false), "uuuuddd");
  // After the last answer the ticks find 0, 1, 2 and 3 unanswered echoes and stay up. The fifth
  // finds 4, which reaches the multiplier.
  EXPECT_EQ(reports.back(), "4:down");
  // Going down does not clear the count, so it equals the seven unanswered ticks.
  EXPECT_EQ(st()->noanswer, 7u);
  EXPECT_NE(status().find("   no answer       : 7\n"), std::string::npos);
  EXPECT_EQ(run(1, true), "u");
  EXPECT_EQ(st()->noanswer, 0u);
  // The check went from down straight to up, and the counter keeps the first entry as well.
  EXPECT_EQ(st()->events[BFDECHO_UP], 2u);
  // A check that never came up stays in init and keeps sending.
  make(DP_PKTTYPE_RAWIP);
  dpmodchain_connected(&dp->ipv4chain);
  enable(0, 2, 1);
  // From the third tick on, the count reaches the multiplier of 2. The check still does not go
  // down, because this fresh pipe has never entered up.
  EXPECT_EQ(run(10, false), "iiiiiiiiii");
  EXPECT_EQ(snd_.packets.size(), 10u);
  // Up with interval 3: an echo every 3 s.
  make(DP_PKTTYPE_RAWIP);
  dpmodchain_connected(&dp->ipv4chain);
  enable(0, 1, 3);
  // Init ticks after one second despite the interval of 3. The answer brings the check up, which
  // sets the timer to three seconds, so the next ten seconds hold ticks at 3, 6 and 9.
  run(1, true);
  const size_t before = snd_.packets.size();
  run(10, true);
  EXPECT_EQ(snd_.packets.size() - before, 3u);
}

TEST_F(BfdEcho, ReturnedPacketsByTable) {
  struct Case {
    const char* name;
    bool v6;
    // Changes the router's copy after its TTL was lowered, so an empty function leaves a good
    // echo.
    std::function<void(Bytes&)> spoil;
    const char* outcome;  // "pass", "up", or "drop:<reason>"
    // BFDECHO_COUNTERS lies past the last index and so means that no receive counter grows.
    u32 counter;          // the counter that grew
  };
  // Keeps the IP header sum valid after a change, so the altered field decides the outcome and not
  // a broken header.
  const auto v4sum = [](Bytes& b) {
    put_be16(&b[10], 0);
    put_be16(&b[10], dptest::csum16(b.data(), 20));
  };
  // Offsets count from the IP header. In IPv4 the ports start at 20, BFD at 28, and byte 35 is the
  // last of the discriminator. Cutting to 35 bytes leaves 20 + 8 + 7, one short of the 36 needed;
  // in IPv6 a payload of 15 is one short of 16. The UDP checksum is not redone, as the classifiers
  // do not read it.
  const Case cases[] = {
      {"the echo", false, [](Bytes&) {}, "up", BFDECHO_V4_RX},
      {"TTL 255: not via the router", false, [&](Bytes& b) { b[8] = 255; v4sum(b); }, "drop:125", BFDECHO_V4_RX_MISMATCH},
      {"another discriminator", false, [](Bytes& b) { b[35] ^= 1; }, "drop:125", BFDECHO_V4_RX_MISMATCH},
      {"BFD version 0", false, [](Bytes& b) { b[28] = 0; }, "drop:125", BFDECHO_V4_RX_MISMATCH},
      {"7 bytes of BFD", false, [&](Bytes& b) { b.resize(35); put_be16(&b[2], 35); v4sum(b); }, "drop:88",
       BFDECHO_V4_RX_BAD},
      {"no UDP header", false, [&](Bytes& b) { b.resize(24); put_be16(&b[2], 24); v4sum(b); }, "drop:88",
       BFDECHO_V4_RX_BAD},
      {"a fragment", false, [&](Bytes& b) { put_be16(&b[6], 0x2000); v4sum(b); }, "drop:88", BFDECHO_V4_RX_BAD},
      {"other ports", false, [](Bytes& b) { put_be16(&b[22], 3784); }, "drop:88", BFDECHO_V4_RX_BAD},
      {"not UDP", false, [&](Bytes& b) { b[9] = 6; v4sum(b); }, "drop:88", BFDECHO_V4_RX_BAD},
      {"another host's equal addresses", false,
       [&](Bytes& b) { put_be32(&b[12], 0x08080808); put_be32(&b[16], 0x08080808); v4sum(b); }, "drop:87",
       BFDECHO_V4_RX_BAD},
      {"ordinary traffic", false, [&](Bytes& b) { put_be32(&b[12], 0x08080808); v4sum(b); }, "pass", BFDECHO_COUNTERS},
      {"the IPv6 echo", true, [](Bytes&) {}, "up", BFDECHO_V6_RX},
      {"hop limit 255", true, [](Bytes& b) { b[7] = 255; }, "drop:125", BFDECHO_V6_RX_MISMATCH},
      {"IPv6, 7 bytes of BFD", true, [](Bytes& b) { b.resize(55); put_be16(&b[4], 15); }, "drop:116",
       BFDECHO_V6_RX_BAD},
      {"IPv6, other ports", true, [](Bytes& b) { put_be16(&b[40], 53); }, "drop:116", BFDECHO_V6_RX_BAD},
      {"IPv6, another host's equal addresses", true,
       [](Bytes& b) { memcpy(&b[8], kOther6, 16); memcpy(&b[24], kOther6, 16); }, "drop:117", BFDECHO_V6_RX_BAD},
      {"IPv6 ordinary traffic", true, [](Bytes& b) { memcpy(&b[8], kOther6, 16); }, "pass", BFDECHO_COUNTERS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(DP_PKTTYPE_RAWIP);
    // Connects just the version under test, which makes it the one chosen.
    dpmodchain_connected(c.v6 ? &dp->ipv6chain : &dp->ipv4chain);
    enable(c.v6 ? 6 : 4);
    platform::advance(1000);
    ASSERT_FALSE(snd_.packets.empty());
    Bytes b = returned(snd_.packets.back());
    c.spoil(b);
    // Removes earlier events, so the last one below can come just from this packet.
    rcv_.events.clear();
    const bool passed = receive(b);
    // A packet neither passed on nor dropped was consumed, which happens to a good echo alone.
    std::string outcome = passed ? "pass" : rcv_.events.empty() ? "up" : rcv_.events.back();
    if (outcome.rfind("rcvdrop:", 0) == 0) outcome = "drop:" + outcome.substr(8);
    EXPECT_EQ(outcome, c.outcome);
    // Checks the other receive counters too, so a packet counted twice or under the wrong version
    // fails. The TX counters are left out because the tick has sent an echo.
    for (u32 i = 0; i < BFDECHO_COUNTERS; i++) {
      if (i == BFDECHO_V4_TX || i == BFDECHO_V6_TX) continue;
      EXPECT_EQ(st()->packets[i], i == c.counter ? 1u : 0u) << i;
    }
    EXPECT_EQ(u32(st()->state), u32(c.counter == BFDECHO_V4_RX || c.counter == BFDECHO_V6_RX ? BFDECHO_UP : BFDECHO_INIT));
  }
  // Admin down: even a good echo is bad.
  make(DP_PKTTYPE_RAWIP);
  dpmodchain_connected(&dp->ipv4chain);
  enable(4);
  platform::advance(1000);
  const Bytes echo = returned(snd_.packets.back());
  dpmodchain_disconnected(&dp->ipv4chain);
  // The same bytes would have counted as a good echo a moment before; the state alone makes the
  // difference.
  EXPECT_FALSE(receive(echo));
  EXPECT_EQ(rcv_.events.back(), "rcvdrop:88");
  // Disabled: everything passes.
  control("disable");
  // A disabled check hands the packet on before looking at it.
  EXPECT_TRUE(receive(echo));
}

TEST_F(BfdEcho, StatusControlAndHelp) {
  dpmodchain_connected(&dp->ipv4chain);
  EXPECT_EQ(control("e"), 0);
  EXPECT_EQ(control("m 0x105"), 0);  // 8 bits: 5
  EXPECT_EQ(u32(st()->detect_mult), 5u);
  EXPECT_EQ(control("mult 256"), 0);  // 8 bits 0: the default
  EXPECT_EQ(u32(st()->detect_mult), 4u);
  EXPECT_EQ(control("i 07"), 0);
  EXPECT_EQ(u32(st()->interval), 7u);
  // Without a number the value reads as 0 and the interval falls back to 1, ready for the
  // one-second step below.
  EXPECT_EQ(control("interval"), 0);
  EXPECT_EQ(u32(st()->interval), 1u);
  EXPECT_EQ(control("x"), -51);
  EXPECT_EQ(control("disablex"), -51);
  // "disablex" logs a line of its own with another name, so this one appears once.
  EXPECT_EQ(count_lines("bfdecho_procfs_control: unsupported command 'x'"), 1u);
  // One tick sends one echo, and its answer brings the check up. That gives the single counts
  // expected in the tail.
  platform::advance(1000);
  receive(returned(snd_.packets.back()));
  char disc[64];
  snprintf(disc, sizeof disc, "my_discriminator   : %u\n", st()->my_discriminator);
  const std::string want = std::string(
                               "enabled            : yes\n"
                               "state              : up\n"
                               "ipversion          : 0 (used 4)\n"
                               "detect_mult        : 4\n"
                               "interval           : 1\n"
                               "\n"
                               "module6            : attached\n"
                               "ipv6_connected     : no\n"
                               "module4            : attached\n"
                               "ipv4_connected     : yes\n"
                               "\n") +
                           disc;
  const std::string s = status();
  EXPECT_EQ(s.substr(0, want.size()), want);
  // The clock has not moved since the check entered up, which set the timer afresh.
  EXPECT_NE(s.find("\ntimer              : 1.000/1"), std::string::npos) << s;
  // Init stands at 1 although several commands ran, since changing the multiplier or interval does
  // not restart a run. IPv4 is active, so the IPv6 counters are left out and the text ends here.
  const std::string tail =
      "event counter      :\n"
      "   init            : 1\n"
      "   up              : 1\n"
      "   down            : 0\n"
      "   admin down      : 0\n"
      "packet counter     :\n"
      "   no answer       : 0\n"
      "   IPv4 TX         : 1\n"
      "   IPv4 RX         : 1\n"
      "   IPv4 RX MISMATCH: 0\n"
      "   IPv4 RX BAD     : 0\n";
  ASSERT_GE(s.size(), tail.size());
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
  std::string help;
  // The help ignores its first argument, so no module is needed.
  bfdecho_procfs_controlhelp(nullptr, platform::testing::print_to_string, &help);
  EXPECT_EQ(help,
            "you can abbreviate the commands:\n"
            "   disable                 - disable module\n"
            "   enable                  - enable module\n"
            "   0                       - enable IPv6 or IPv4 check\n"
            "   4                       - enable IPv4 check\n"
            "   6                       - enable IPv6 check\n"
            "   interval [seconds]      - set transmission interval\n"
            "   mult [count]            - set detect_mult\n");
  EXPECT_EQ(count_lines("I:wan: bfdecho init => up"), 1u);
}

// Adds nothing to the fixture but gives the threaded test a suite name of its own.
class BfdEchoTsan : public BfdEcho {};

// Frees the packet and records nothing, so the threads share no list on the test's side.
void drop_all(void*, sk_buff* s) { kfree_skb(s); }
void drop_all3(void*, sk_buff* s, u32) { kfree_skb(s); }

TEST_F(BfdEchoTsan, NotifiersTicksAndReceives) {
  // Replaces the fixture's pipe. The new one has no status callback, so no thread touches
  // `reports`.
  dp_destroy(dp);
  dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, drop_all, drop_all3, nullptr, nullptr, drop_all, drop_all3, nullptr);
  ASSERT_NE(dp, nullptr);
  ASSERT_EQ(dp_add_module(dp, "bfdecho4"), 0);
  ASSERT_EQ(dp_add_module(dp, "bfdecho6"), 0);
  ASSERT_EQ(dp_create_complete(dp), 0);
  dp_set_ipaddr(dp, cpu_to_be32(kOwn), cpu_to_be32(kOwn));
  dpmodchain_connected(&dp->ipv4chain);
  enable(0, 2, 1);
  // Built by hand, since the sinks keep no sent echo to copy: 20 + 8 + 24 = 52 bytes, with TTL 254
  // as after one hop. Both checksums stay 0, as the classifier does not read them.
  Bytes echo(52, 0);
  echo[0] = 0x45;
  put_be16(&echo[2], 52);
  echo[8] = 254;
  echo[9] = 17;
  put_be32(&echo[12], kOwn);
  put_be32(&echo[16], kOwn);
  put_be16(&echo[20], 3785);
  put_be16(&echo[22], 3785);
  put_be16(&echo[24], 32);
  echo[28] = 0x20;
  // Stays valid for the whole test, because a new discriminator is drawn just when a first module
  // attaches.
  put_be32(&echo[32], st()->my_discriminator);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Each round goes through admin down and back to init, stopping and starting the timer while the
  // clock thread fires it.
  threads.emplace_back([&] {
    for (int i = 0; i < 300; i++) {
      dpmodchain_disconnected(&dp->ipv4chain);
      dpmodchain_connected(&dp->ipv4chain);
    }
  });
  threads.emplace_back([&] {
    // The same echo is good or bad depending on the state the other threads have reached, so the
    // outcome is not checked.
    for (int i = 0; i < 3000; i++) dp_rcv_packet(dp, packet(echo));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; i++) {
      std::string out;
      bfdecho_procfs_show_status(dp_module_get(dp, "bfdecho4"), platform::testing::print_to_string, &out);
      control(i % 2 ? "m 3" : "i 1");
    }
  });
  // Steps of a quarter second run ticks alongside the other threads until they have finished.
  std::thread clock([&] {
    while (!stop.load()) platform::advance(250);
  });
  // The clock is stopped last, so ticks overlap with all the work of the other threads.
  for (auto& t : threads) t.join();
  stop = true;
  clock.join();
  // Stops the timer once no other thread is left.
  control("disable");
}

}  // namespace
