// The RS/RA client of point-to-point pipes: solicitations on the virtual
// clock, what an advertisement's options become (servers, MTU, one address,
// flags, NAT64 prefixes), the items that make addrconf ok, and the
// advertisements it refuses.
#include "ipv6/ip6_addrconf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "ipv6/ip6ctl_testing.h"
#include "ipv6/ipv6_ops.h"
#include "ipv6/s46_rules.h"
#include "platform/slab.h"
#include "platform/time.h"

namespace {

using dptest::Bytes;
using Lines = std::vector<std::string>;

// Parses an address literal into its 16 bytes in network order; text that does not parse fails the
// test and is printed. The conversion hands out a pointer into the object, so a pointer that is
// kept, as in Ra::src, needs a named A6 that lives long enough.
struct A6 {
  u8 b[16];
  explicit A6(const char* t) { EXPECT_EQ(str2in6_addr(t, b), 0) << t; }
  operator const u8*() const { return b; }
};

// The low eight bytes of kOwnLL are the interface identifier: with the prefix 2001:db8:aa::/64 the
// tests expect the address 2001:db8:aa::1234:5678:9abc:def0.
const A6 kRouter("fe80::1"), kOwnLL("fe80::1234:5678:9abc:def0"), kAllNodes("ff02::1");

// --- advertisement builders ---------------------------------------------------

Bytes prefix_opt(const char* prefix, u8 len, u8 flags = 0xC0, u32 valid = 7200, u32 preferred = 3600) {
  Bytes o(32, 0);
  o[0] = 3;
  // Option lengths count units of 8 bytes, so 4 stands for the 32 bytes of this option.
  o[1] = 4;
  o[2] = len;
  // The default 0xC0 sets on-link (0x80) and autonomous (0x40); a test passes 0x80 alone to get a
  // prefix that must not form an address.
  o[3] = flags;
  put_be32(&o[4], valid);
  put_be32(&o[8], preferred);
  memcpy(&o[16], A6(prefix).b, 16);
  return o;
}
Bytes mtu_opt(u32 field) {
  Bytes o = {5, 1, 0, 0, 0, 0, 0, 0};
  put_be32(&o[4], field);
  return o;
}
// An RDNSS option of `n` servers 2001:db8:d::<base+i>, or of the given
// length byte with that many whole servers behind the head.
Bytes rdnss_opt(u32 n, u32 lifetime = 300, int base = 1, int lenbyte = -1) {
  // The size follows n even when lenbyte overrides the length byte, so a test can make the two
  // disagree. The largest n is 127: 8 + 16 * 127 = 2040 bytes, which is 255 units and just fits
  // the byte.
  Bytes o(8 + 16 * n, 0);
  o[0] = 25;
  o[1] = u8(lenbyte >= 0 ? lenbyte : 1 + 2 * n);
  put_be32(&o[4], lifetime);
  for (u32 i = 0; i < n; i++) {
    memcpy(&o[8 + 16 * i], A6("2001:db8:d::").b, 16);
    o[8 + 16 * i + 15] = u8(base + i);
  }
  return o;
}
Bytes pref64_opt(u16 scaled, u8 plc, const char* prefix = "64:ff9b::") {
  Bytes o(16, 0);
  o[0] = 38;
  o[1] = 2;
  // The lifetime is held in units of 8 seconds above the 3-bit prefix length code: scaled 225 with
  // code 1 gives 225 << 3 | 1 = 0x0709, read back as 1800 seconds and /64.
  put_be16(&o[2], u16(scaled << 3 | plc));
  // The option has room for the top 96 bits of the prefix, so the last four bytes of the address
  // are left out.
  memcpy(&o[4], A6(prefix).b, 12);
  return o;
}
// Keeps the order of the parts, which matters here: several tests depend on which option comes
// first or last.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The defaults describe an advertisement the client accepts, so a test names just the fields it
// varies. src is a borrowed pointer and must still be valid when ra_packet() runs.
struct Ra {
  Bytes opts;
  u8 flags = 0;
  u8 curhop = 64;
  u8 code = 0;
  const u8* src = kRouter;
  u8 hoplimit = 255;
};
Bytes ra_packet(const Ra& r) {
  // The 16 fixed bytes: type 134, code, checksum, hop limit, flags, a router lifetime of 0x0708 =
  // 1800 seconds, then the reachable and retransmit times, both 0. Options begin right behind
  // them.
  Bytes m = {134, r.code, 0, 0, r.curhop, r.flags, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0};
  m.insert(m.end(), r.opts.begin(), r.opts.end());
  Bytes p = dptest::ipv6(r.src, kAllNodes, 58, m);
  // Set after the packet is built; the ICMPv6 checksum does not cover the hop limit, so it stays
  // correct.
  p[7] = r.hoplimit;
  return p;
}

// Global because rec_pref64() ignores its context argument; the test clears it before each walk.
std::vector<std::string> g_pref64;

class Ip6AddrconfTest : public dptest::DpTest {
 protected:
  void TearDown() override {
    // The pipe goes before the base fixture that made it is torn down.
    if (dp) dp_destroy(dp);
    DpTest::TearDown();
  }
  // A pipe "wan" in IPv6 mode native with the client, its control and the
  // recording owner; started with the items needed when `needed` >= 0.
  void make(int needed = 1, u32 pkttype = DP_PKTTYPE_RAWIP) {
    // Table tests call make() once per case, so the pipe of the previous case goes first and each
    // case starts from fresh state and counters.
    if (dp) dp_destroy(dp);
    dp = pipe(pkttype, 0, {"ip6_addrconf", "ip6ctl"});
    dp_setname(dp, "wan");
    // Set before the start below, because the solicitations use this address as their source.
    dp_set_ipv6_linklocal(dp, kOwnLL, kRouter);
    static const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x09};
    dp_set_macaddr(dp, mac);
    rec.attach(dp);
    rec.on<DP_IPV6_DNSSERVER, DP_IPV6_ADDRCONF_OK, DP_IPV6_ADDRCONF_ERROR, DP_IPV6_LLDAD_OK>(dp);
    dp_set_attackcb(dp, [](datapipe*, void* a, u32 kind, u32) { static_cast<Ip6AddrconfTest*>(a)->attacks.push_back(kind); },
                    this);
    dp_ip6_set_mode(dp, 2);
    // A negative value leaves the client stopped, for tests that look at the first solicitation
    // themselves.
    if (needed >= 0) start(u32(needed));
    // Everything recorded so far is dropped, including the solicitation sent at the start. Counts
    // in a test therefore begin at zero: three seconds without an answer show three packets, not
    // four.
    rec.take();
    prints.clear();
    snd_.packets.clear();
    rcv_.events.clear();
  }
  // Goes through the hook that the client left in the control, as the control itself would. items
  // is a bit mask; in these tests an address completes 2 and an MTU completes 4.
  void need(u32 items) { dp->ip6ctl.ra_needed(dp->ip6ctl.ra_needed_mod, items); }
  void start(u32 needed) {
    need(needed);
    dp_call_notifier(dp, DP_IPV6_ADDRCONF_START);
  }
  void rcv(const Bytes& b) { dp_rcv_packet(dp, packet(b)); }
  // The recorded lines that begin with one of the words; "ev" stands for
  // the events this module raises.
  Lines seen(std::initializer_list<const char*> words = {"dns", "addr", "ev", "begin", "commit"}) {
    // A bare word gets a space appended so that it matches as a whole word at the start of a line;
    // a word that already holds a space, such as "ev 6009", is used as it is.
    std::vector<std::string> want;
    for (const char* w : words) {
      if (std::string(w) == "ev")
        want.insert(want.end(), {"ev 6009", "ev 6030", "ev 6040", "ev 6070"});
      else
        want.push_back(std::string(w) + (strchr(w, ' ') ? "" : " "));
    }
    Lines out;
    // take() empties the recorder, so lines that were not asked for are lost too and the next call
    // sees just what came after this one.
    for (const std::string& l : rec.take())
      for (const std::string& w : want)
        if (l.rfind(w, 0) == 0) {
          out.push_back(l);
          // A line that matches two of the words is still listed once.
          break;
        }
    return out;
  }
  // Errors, but the IPv6 firewall's PCP server setter's: these pipes have
  // no firewall, and the control hands it the server at IPv6 ready.
  Lines errors() {
    // Reading also clears the prints, which keeps the errors of one table case out of the next.
    Lines out;
    for (const std::string& e : prints.err)
      if (e != "ERROR: dp_pcp66_set_pcpserver: module not attached") out.push_back(e);
    prints.clear();
    return out;
  }

  ip6test::Recorder rec;
  datapipe* dp = nullptr;
  std::vector<u32> attacks;
};

// --- solicitations --------------------------------------------------------------

TEST_F(Ip6AddrconfTest, SolicitsEverySecondThenReportsErrorAtFour) {
  make(-1);
  start(2);
  // The first entry is taken before the clock moves: one solicitation goes out at the start
  // itself. Seconds 1 to 3 add one each, and second 4 raises event 6040 instead of sending a
  // fifth.
  std::vector<size_t> sent = {snd_.packets.size()};
  for (int s = 1; s <= 5; s++) {
    EXPECT_EQ(seen({"ev"}), Lines{}) << s;
    platform::advance(1000);
    sent.push_back(snd_.packets.size());
    if (s == 4) {
      EXPECT_EQ(seen({"ev"}), Lines{"ev 6040"});
    }
  }
  EXPECT_EQ(sent, (std::vector<size_t>{1, 2, 3, 4, 4, 4}));

  // The solicitation: from our link-local address to all routers, hop
  // limit 255, type 133 with a correct checksum and nothing behind it.
  const Bytes& rs = snd_.packets[0];
  ASSERT_EQ(rs.size(), 48u);
  // Version 6 with traffic class and flow label both 0.
  EXPECT_EQ(get_be32(&rs[0]), 0x60000000u);
  EXPECT_EQ(get_be16(&rs[4]), 8);
  EXPECT_EQ(rs[6], 58);
  EXPECT_EQ(rs[7], 255);
  EXPECT_EQ(0, memcmp(&rs[8], kOwnLL.b, 16));
  EXPECT_EQ(0, memcmp(&rs[24], A6("ff02::2").b, 16));
  EXPECT_EQ(Bytes(rs.begin() + 40, rs.begin() + 48)[0], 133);
  EXPECT_TRUE(dp_csum_ipv6_ok(rs.data(), &rs[40], 8, 58));
  // The four reserved bytes are zero, and the total of 48 = 40 + 8 leaves no room for a source
  // link-layer option.
  EXPECT_EQ(get_be32(&rs[44]), 0u);
}

TEST_F(Ip6AddrconfTest, EthernetSolicitationCarriesItsLinkHeaderAndAlignsTheIpv6Header) {
  make(-1, DP_PKTTYPE_ETHER);
  // Keeps the sent buffers themselves, since the alignment check needs the real data pointer and
  // not a copy of the bytes. The test then has to free them.
  snd_.keep = true;
  start(2);
  ASSERT_EQ(snd_.kept.size(), 1u);
  const sk_buff* s = snd_.kept[0];
  ASSERT_EQ(s->len, 14u + 48u);
  // The destination is the Ethernet group for ff02::2, 33:33 followed by the last four address
  // bytes; the source is the MAC set in make().
  EXPECT_EQ(Bytes(s->data, s->data + 14), (Bytes{0x33, 0x33, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 0x09, 0x86, 0xDD}));
  // With a 14-byte link header the frame has to start 2 bytes past a 4-byte boundary for this to
  // hold.
  EXPECT_EQ(uintptr_t(s->data + 14) % 4, 0u);
  EXPECT_TRUE(dp_csum_ipv6_ok(s->data + 14, s->data + 54, 8, 58));
  for (sk_buff* k : snd_.kept) kfree_skb(k);
  snd_.kept.clear();
}

TEST_F(Ip6AddrconfTest, NoBufferForASolicitationRetriesAfterFourSeconds) {
  make(-1);
  // The items are set before the failure is armed, so that the allocation that fails is the one
  // made by the start event.
  need(2);
  platform::alloc_fail_nth(1);  // the first solicitation's buffer
  dp_call_notifier(dp, DP_IPV6_ADDRCONF_START);
  platform::alloc_fail_nth(0);
  std::vector<size_t> sent;
  for (int s = 1; s <= 5; s++) {
    platform::advance(1000);
    sent.push_back(snd_.packets.size());
  }
  // Nothing is sent at the start or in seconds 1 to 3. The retry comes at second 4, and the next
  // one a second later shows that the usual pace is back.
  EXPECT_EQ(sent, (std::vector<size_t>{0, 0, 0, 1, 2}));
}

TEST_F(Ip6AddrconfTest, NeededItemsStopTheSolicitations) {
  make(2);
  // The prefix gives an address, which is the one item needed, so event 6030 follows at once and
  // the five seconds after it stay silent.
  rcv(ra_packet({.opts = prefix_opt("2001:db8:aa::", 64)}));
  EXPECT_EQ(seen({"ev"}), (Lines{"ev 6009", "ev 6030"}));
  for (int s = 0; s < 5; s++) platform::advance(1000);
  EXPECT_EQ(snd_.packets.size(), 0u);
  EXPECT_EQ(seen({"ev"}), Lines{});
}

TEST_F(Ip6AddrconfTest, AddressWantedButNoUsablePrefixRaisesNothingUntilTheError) {
  make(2);
  // An MTU was not asked for and a unique-local prefix forms no address, so item 2 stays open. The
  // client goes on soliciting as if unanswered and reports the error at second 4.
  rcv(ra_packet({.opts = cat({mtu_opt(1480), prefix_opt("fd00:1::", 64)})}));
  EXPECT_EQ(seen({"ev"}), Lines{"ev 6009"});
  for (int s = 0; s < 3; s++) platform::advance(1000);
  EXPECT_EQ(snd_.packets.size(), 3u);
  EXPECT_EQ(seen({"ev"}), Lines{});
  platform::advance(1000);
  EXPECT_EQ(seen({"ev"}), Lines{"ev 6040"});
}

// Three phases: a stopped client lets advertisements pass up the pipe, a restart without items is
// complete with an empty advertisement, and items set between stop and start survive that start.
TEST_F(Ip6AddrconfTest, StopForgetsTheNeededItems) {
  make(2);
  dp_call_notifier(dp, DP_IPV6_ADDRCONF_STOP);
  // Not started: advertisements pass untaken.
  rcv(ra_packet({}));
  EXPECT_EQ(rcv_.events, Lines{"rcv"});
  EXPECT_EQ(seen({"ev"}), Lines{});
  // Started again without items: the first advertisement completes the set.
  dp_call_notifier(dp, DP_IPV6_ADDRCONF_START);
  rcv(ra_packet({}));
  EXPECT_EQ(seen({"ev"}), (Lines{"ev 6009", "ev 6030"}));
  // Items set first: they must be seen again.
  dp_call_notifier(dp, DP_IPV6_ADDRCONF_STOP);
  start(2);
  rcv(ra_packet({}));
  EXPECT_EQ(seen({"ev"}), Lines{"ev 6009"});
}

TEST_F(Ip6AddrconfTest, LinkLocalIsUsableAtOnce) {
  make();
  dp_call_notifier(dp, DP_IPV6_LLDAD_START);
  // The clock is not advanced: the event comes from within the start call, with no wait for
  // duplicate detection.
  EXPECT_EQ(seen({"ev"}), Lines{"ev 6070"});
  EXPECT_TRUE(dp_ip6opt(dp, DP_IP6OPT_LL_USABLE));
}

// --- what an advertisement carries ------------------------------------------------

TEST_F(Ip6AddrconfTest, AdvertisementReportsServersMtuAddressAndFlags) {
  make(2 | 4 | 8);
  // The two server options differ in address and lifetime to show that the last one wins: ::7 and
  // ::8 with 600 seconds are replaced by ::1 with 300, and nothing of the first is reported.
  rcv(ra_packet({.opts = cat({rdnss_opt(2, 600, 7), mtu_opt(1480), prefix_opt("2001:db8:aa::", 64), rdnss_opt(1, 300, 1)}),
                 .flags = 0x80,
                 .curhop = 42}));
  // The order is part of the contract: servers lie between begin and commit together with event
  // 6009, then comes the address, and event 6030 is last, when all the needed items are there.
  EXPECT_EQ(seen(), (Lines{"begin 1", "dns 1 2001:db8:d::1 300", "ev 6009", "commit 1",
                           "addr 2001:db8:aa::1234:5678:9abc:def0 64 7200 3600 0", "ev 6030"}));
  EXPECT_EQ(rcv_.events, Lines{});  // consumed
  EXPECT_EQ(dp->ipv6.ra_mtu, 1480);
  EXPECT_EQ(dp->ipv6_hoplimit, 42);
  EXPECT_TRUE(dp_ip6opt(dp, DP_IP6OPT_RA_M));
  EXPECT_FALSE(dp_ip6opt(dp, DP_IP6OPT_RA_O));
  EXPECT_TRUE(dp_ip6opt(dp, DP_IP6OPT_RA_RECEIVED));
  EXPECT_EQ(0, memcmp(dp->ipv6.ra_dns[0], A6("2001:db8:d::1").b, 16));
  // The first option had two servers, so a zero second slot proves that the table was emptied
  // before the last option filled it.
  EXPECT_EQ(0, memcmp(dp->ipv6.ra_dns[1], A6("::").b, 16));
  EXPECT_EQ(errors(), Lines{});
}

TEST_F(Ip6AddrconfTest, ServerTableTakesThreeAndEveryAdvertisementRefillsIt) {
  struct Case {
    const char* name;
    Bytes rdnss;
    Lines dns;
    u32 stored;
  };
  const Case cases[] = {
      {"five addresses store three", rdnss_opt(5), {"dns 1 2001:db8:d::1 300", "dns 1 2001:db8:d::2 300", "dns 1 2001:db8:d::3 300"}, 3},
      {"length 1 has none", rdnss_opt(0), {}, 0},
      {"no option", {}, {}, 0},
      // A length byte of 4 is 32 bytes: one server and 8 bytes that are no
      // server, though they look like an MTU option; the walk steps over them.
      {"length 4", cat({rdnss_opt(1, 300, 1, 4), mtu_opt(1500)}), {"dns 1 2001:db8:d::1 300"}, 1},
      {"length 255", rdnss_opt(127, 300, 1), {"dns 1 2001:db8:d::1 300", "dns 1 2001:db8:d::2 300", "dns 1 2001:db8:d::3 300"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(1);
    // Fills the table with bytes that are not zero, so a slot the advertisement fails to clear
    // shows up below.
    memset(dp->ipv6.ra_dns, 0x11, sizeof dp->ipv6.ra_dns);
    rcv(ra_packet({.opts = c.rdnss}));
    Lines want = c.dns;
    // Event 6009 is expected after the servers even when there are none.
    want.push_back("ev 6009");
    EXPECT_EQ(seen({"dns", "ev 6009"}), want);
    for (u32 i = 0; i < 3; i++) {
      u8 zero[16] = {};
      EXPECT_EQ(memcmp(dp->ipv6.ra_dns[i], zero, 16) != 0, i < c.stored) << i;
    }
    // In the "length 4" case the option covers 8 + 16 + 8 bytes and so swallows the MTU lookalike;
    // a walk that stopped after the server would store 1500 here.
    EXPECT_EQ(dp->ipv6.ra_mtu, 0);
    EXPECT_EQ(errors(), Lines{});
  }
}

TEST_F(Ip6AddrconfTest, MtuTakesTheLowSixteenBitsInRange) {
  struct Case {
    u32 field;
    u16 mtu;
    Lines err;
  };
  // 0x000105DC exceeds 16 bits, and its low half 0x05DC is 1500. The other rows test both sides of
  // the accepted range, 1280 to 9000 inclusive.
  const Case cases[] = {
      {0x000105DC, 1500, {}},
      {1280, 1280, {}},
      {9000, 9000, {}},
      {1279, 0, {"ERROR: wan: ip6_addrconf: mtu 1279 out of range, ignored"}},
      {9001, 0, {"ERROR: wan: ip6_addrconf: mtu 9001 out of range, ignored"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // An MTU is the one item needed, so event 6030 shows whether the value was accepted: a refused
    // one is logged and leaves the item open.
    make(4);
    rcv(ra_packet({.opts = mtu_opt(c.field)}));
    EXPECT_EQ(dp->ipv6.ra_mtu, c.mtu);
    EXPECT_EQ(errors(), c.err);
    EXPECT_EQ(seen({"ev 6030"}), c.mtu ? Lines{"ev 6030"} : Lines{});
  }
}

TEST_F(Ip6AddrconfTest, OneAddressFromTheFirstUsableSlashSixtyFour) {
  struct Case {
    const char* name;
    Bytes opts;
    Lines addr;
    Lines err;
  };
  const Bytes usable = prefix_opt("2001:db8:2::", 64);
  const Lines from_usable = {"addr 2001:db8:2::1234:5678:9abc:def0 64 7200 3600 0"};
  // A prefix option of length byte 1, and behind it 24 bytes that read as
  // its preferred lifetime and prefix if it were taken as 32 bytes.
  Bytes short_prefix = {3, 1, 64, 0xC0, 0, 0, 0x1C, 0x20};
  const A6 bad("2001:db8:bad::");
  // Type 200 with length 3 is a well-formed option of 24 bytes that the walk steps over. Read as
  // the rest of short_prefix, its first four bytes would be a preferred lifetime above zero and
  // the address would land at offset 16.
  Bytes lure = cat({{200, 3, 0, 1, 0, 0, 0, 0}, Bytes(bad.b, bad.b + 16)});
  Bytes long_prefix = cat({prefix_opt("2001:db8:3::", 64), Bytes(8, 0)});
  // Length 5 matches the 40 bytes really there, so the option is skipped for its size and the walk
  // still finds the usable prefix behind it.
  long_prefix[1] = 5;
  const Case cases[] = {
      {"unique local first", cat({prefix_opt("fd12:3456::", 64), usable}), from_usable, {}},
      {"preferred 0 first", cat({prefix_opt("2001:db8:1::", 64, 0xC0, 7200, 0), usable}), from_usable, {}},
      {"valid 0 first", cat({prefix_opt("2001:db8:1::", 64, 0xC0, 0, 0), usable}), from_usable, {}},
      {"not autonomous first", cat({prefix_opt("2001:db8:1::", 64, 0x80), usable}), from_usable, {}},
      {"link local first", cat({prefix_opt("fe80::", 64), usable}), from_usable, {}},
      {"a /48 first", cat({prefix_opt("2001:db8::", 48), usable}), from_usable,
       {"ERROR: wan: ip6_addrconf: ndisc_recv_ra: prefix with long length 48"}},
      {"only the first usable", cat({usable, prefix_opt("2001:db8:4::", 64)}), from_usable, {}},
      {"length byte 1 is skipped", cat({short_prefix, lure}), {}, {}},
      {"length byte 5 is skipped", cat({long_prefix, usable}), from_usable, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(2);
    rcv(ra_packet({.opts = c.opts}));
    // At most one address comes from an advertisement. Unusable prefixes are passed over in
    // silence, except for the /48, which also logs an error.
    EXPECT_EQ(seen({"addr"}), c.addr);
    EXPECT_EQ(errors(), c.err);
  }
}

TEST_F(Ip6AddrconfTest, Pref64OptionsReachTheControl) {
  make(1);
  // Code 1 is a /64 and code 0 a /96; code 7 stands for no prefix length and is left out.
  rcv(ra_packet({.opts = cat({pref64_opt(225, 1), pref64_opt(225, 7), pref64_opt(10, 0)})}));
  // Two of the three options are valid: the 464XLAT configuration keeps
  // both prefixes (/64 and /96), from the source "RA".
  EXPECT_EQ(errors(), Lines{});
  ASSERT_EQ(dp->s46.xlat.count, 2u);
  for (const s46_pref64* p = dp->s46.xlat.pref64; p; p = p->next) {
    EXPECT_EQ(p->source, u32(S46_PREF64_RA));
    EXPECT_TRUE(p->length == 64 || p->length == 96) << int(p->length);
  }
}

void rec_pref64(void*, const u8* p, u32 len, u32 life) {
  g_pref64.push_back(ip6test::Recorder::a6(p) + "/" + std::to_string(len) + " " + std::to_string(life));
}

TEST(Ip6Pref64Walk, ReportsValidOptionsInOrder) {
  struct Case {
    const char* name;
    Bytes opts;
    int rc;
    Lines reports;
  };
  Bytes three = pref64_opt(1, 1);
  three[1] = 3;
  // Grown to 24 bytes to match length 3, so that the option is refused for its length and not for
  // running past the end.
  three.resize(24);
  const Case cases[] = {
      {"PLC 1, scaled 225", pref64_opt(225, 1, "2001:db8:64:1:2:3::"), 0, {"2001:db8:64:1:2:3::/64 1800"}},
      {"every PLC", cat({pref64_opt(1, 0), pref64_opt(1, 2), pref64_opt(1, 3), pref64_opt(1, 4), pref64_opt(1, 5)}), 0,
       {"64:ff9b::/96 8", "64:ff9b::/56 8", "64:ff9b::/48 8", "64:ff9b::/40 8", "64:ff9b::/32 8"}},
      {"PLC 6 and 7 ignored", cat({pref64_opt(1, 6), pref64_opt(1, 7)}), 0, {}},
      {"other length ignored", three, 0, {}},
      {"type 0 ends the walk", cat({Bytes{0, 1, 0, 0, 0, 0, 0, 0}, pref64_opt(1, 1)}), 0, {}},
      {"zero length", cat({pref64_opt(1, 1), Bytes{38, 0, 0, 0}}), -1, {"64:ff9b::/64 8"}},
      {"past the end", cat({pref64_opt(1, 1), Bytes{38, 2, 0, 0}}), -1, {"64:ff9b::/64 8"}},
      {"two bytes left", cat({pref64_opt(1, 1), Bytes{38, 0}}), 0, {"64:ff9b::/64 8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_pref64.clear();
    // Reports are made while walking, so a broken option returns -1 after the valid ones before it
    // were already delivered. A tail of four bytes with length 0 is an error, but a tail of two
    // bytes ends the walk with 0.
    EXPECT_EQ(ip6_pref64_walk(c.opts.data(), u32(c.opts.size()), rec_pref64, nullptr), c.rc);
    EXPECT_EQ(g_pref64, c.reports);
  }
}

// --- refused and untouched packets ------------------------------------------------

TEST_F(Ip6AddrconfTest, MalformedAdvertisementsAreDroppedBeforeUse) {
  struct Case {
    const char* name;
    Bytes pkt;
    Lines err;
    bool attack;
  };
  // A good advertisement whose hop limit and MTU differ from the pipe's state, so any use made of
  // it before the refusal would be visible.
  const Ra base{.opts = cat({mtu_opt(1480), prefix_opt("2001:db8:aa::", 64)}), .curhop = 9};
  Bytes badsum = ra_packet(base);
  // Byte 42 is the first checksum byte: 40 bytes of IPv6 header plus 2.
  badsum[42] ^= 0x01;
  // Twelve bytes of message, four short of the fixed part.
  Bytes shortra = dptest::ipv6(kRouter, kAllNodes, 58, Bytes{134, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0});
  shortra[7] = 255;
  Bytes cut = ra_packet(base);
  // The IPv6 payload length still counts the eight bytes that were removed.
  cut.resize(cut.size() - 8);
  Ra zero = base;
  // The valid MTU option comes first on purpose: options must not take effect until the whole list
  // has parsed.
  zero.opts = cat({mtu_opt(1480), Bytes{25, 0, 0, 0, 0, 0, 0, 0}});
  Ra past = base;
  // Length 3 claims 24 bytes where 8 are left.
  past.opts = cat({mtu_opt(1480), Bytes{25, 3, 0, 0, 0, 0, 0, 0}});
  Ra offlink = base;
  const A6 global("2001:db8::1");
  offlink.src = global;
  Ra hop = base;
  hop.hoplimit = 64;
  Ra code = base;
  code.code = 1;
  const Case cases[] = {
      {"checksum", badsum, {}, false},
      {"shorter than the fixed part", shortra, {}, false},
      {"cut short of its payload length", cut, {}, false},
      {"zero-length option", ra_packet(zero), {"ERROR: wan: ip6_addrconf: ndisc_recv_ra: parse_options failed"}, true},
      {"option past the end", ra_packet(past), {"ERROR: wan: ip6_addrconf: ndisc_recv_ra: parse_options failed"}, true},
      {"source not link local", ra_packet(offlink),
       {"ERROR: wan: ip6_addrconf: ndisc_recv_ra: src-addr (2001:db8::1): not link local"}, false},
      {"hop limit", ra_packet(hop), {"ERROR: wan: ip6_addrconf: ndisc_recv_ra: hop limit != 255"}, false},
      {"code", ra_packet(code), {"ERROR: wan: ip6_addrconf: ndisc_recv_ra: code != 0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(1);
    // make() does not clear this list, so each case does it here.
    attacks.clear();
    const u8 hop0 = dp->ipv6_hoplimit;
    rcv(c.pkt);
    EXPECT_EQ(rcv_.events, Lines{"rcvdrop:61"});
    EXPECT_EQ(dp->dropcounter[61][1], 1u);
    EXPECT_EQ(seen(), Lines{});
    EXPECT_EQ(dp->ipv6.ra_mtu, 0);
    EXPECT_EQ(dp->ipv6_hoplimit, hop0);
    EXPECT_FALSE(dp_ip6opt(dp, DP_IP6OPT_RA_RECEIVED));
    EXPECT_EQ(errors(), c.err);
    // Kind 6 is reported for the two broken option lists; the other refusals only drop the packet.
    EXPECT_EQ(attacks, c.attack ? std::vector<u32>{6} : std::vector<u32>{});
  }
}

TEST_F(Ip6AddrconfTest, OtherPacketsPassUntouched) {
  make(1);
  Bytes echo = dptest::ipv6(kRouter, kOwnLL, 58, Bytes{128, 0, 0, 0, 0, 1, 0, 1});
  echo[7] = 255;
  // An advertisement behind a hop-by-hop header.
  Bytes hbh = ra_packet({.opts = mtu_opt(1480)});
  // Eight bytes: next header 58, extension length 0, and a PadN option that fills the rest.
  const Bytes ext = {58, 0, 1, 4, 0, 0, 0, 0};
  hbh[6] = 0;
  hbh.insert(hbh.begin() + 40, ext.begin(), ext.end());
  // The payload length has to grow by the eight inserted bytes, or the packet would be refused for
  // its length and the test would prove nothing.
  put_be16(&hbh[4], u16(hbh.size() - 40));
  // Next header 58 without a single payload byte: there is no type to read.
  Bytes tiny = dptest::ipv6(kRouter, kOwnLL, 58, Bytes{});
  for (const Bytes& p : {echo, hbh, tiny}) {
    rcv(p);
    // An assertion that stops the test, because back() on an empty list below would be undefined.
    ASSERT_EQ(rcv_.events, Lines{"rcv"});
    EXPECT_EQ(rcv_.packets.back(), p);
    rcv_.events.clear();
  }
  EXPECT_EQ(seen(), Lines{});
  EXPECT_EQ(dp->ipv6.ra_mtu, 0);
}

// The drop reason 15 tells this refusal apart from 61, with which the client drops advertisements
// it rejects itself.
TEST_F(Ip6AddrconfTest, TunnelModeTakesNoAdvertisement) {
  make(1);
  dp_ip6_use_tunnel(dp, 1);
  rcv(ra_packet({.opts = mtu_opt(1480)}));
  // The chain refuses native IPv6 before the module sees it.
  EXPECT_EQ(rcv_.events, Lines{"rcvdrop:15"});
  EXPECT_EQ(dp->ipv6.ra_mtu, 0);
}

}  // namespace
