// The DHCPv6 client's reply processing: which messages are taken, status
// codes, the IA choice with its lifetimes and renew times, the excluded
// prefix, the reports of bound and stateless_end, and RECONFIGURE with its
// Reconfigure Key; server messages built here byte by byte and fed to the
// receive slot, the sinks recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>

#include "ipv6/ip4to6.h"
#include "ipv6/ip6_dhcpc_testing.h"
#include "vpn/tezhmac.h"

namespace dhcpc6test {
namespace {

using Lines = std::vector<std::string>;

// Source address of each packet that deliver() builds, fe80::1, so the client sees one server
// throughout.
constexpr u8 kServerLL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Joins the parts in the order given. The wire layouts below depend on that order, since nothing
// is inserted between the parts.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
Bytes be16(u32 v) { return {u8(v >> 8), u8(v)}; }
Bytes be32(u32 v) { return {u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)}; }
// Code and length in network order, then the data; suboptions have the same form, so calls can be
// nested. The length is taken from `data`, so an option with a false length has to be written out
// as raw bytes.
Bytes opt(u16 code, const Bytes& data) { return cat({be16(code), be16(u32(data.size())), data}); }
// The head fills the front of 16 zero bytes and must not be longer than that. `last` is written
// only when it is not zero: addr({0x20, 0x01, 0x0d, 0xb8}, 0x53) is 2001:db8::53.
Bytes addr(std::initializer_list<u8> head, u8 last = 0) {
  Bytes a(16, 0);
  std::copy(head.begin(), head.end(), a.begin());
  if (last) a[15] = last;
  return a;
}
// 2001:db8:7900:1200::/56. Seven bytes are given, so byte 7, the first one after the /56, is zero;
// the excluded prefix rows rely on this.
const Bytes kPrefix56 = addr({0x20, 0x01, 0x0d, 0xb8, 0x79, 0x00, 0x12});
const Bytes kDns1 = addr({0x20, 0x01, 0x0d, 0xb8}, 0x53);

// A DUID of type 3 (link-layer address) with hardware type 1 and a six-byte address. ADVERTISE,
// REPLY and RECONFIGURE must name the same server, so they all take it from here.
Bytes server_id() { return opt(D6O_SERVERID, {0, 3, 0, 1, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}); }
Bytes status(u16 code, const std::string& text) {
  return opt(D6O_STATUS_CODE, cat({be16(code), Bytes(text.begin(), text.end())}));
}
// The prefix goes in with all 16 bytes whatever `len` says, and `sub` follows it, which is where
// the excluded prefix option belongs.
Bytes iaprefix(u32 preferred, u32 valid, u8 len, const Bytes& prefix, const Bytes& sub = {}) {
  return opt(D6O_IAPREFIX, cat({be32(preferred), be32(valid), {len}, prefix, sub}));
}
// Here the address comes before the lifetimes, the reverse of iaprefix(), where the lifetimes come
// first.
Bytes iaaddr(const Bytes& a, u32 preferred, u32 valid) {
  return opt(D6O_IAADDR, cat({a, be32(preferred), be32(valid)}));
}
// Each IA built here carries the same IAID, 0x22334455, followed by T1, T2 and the suboptions;
// IA_NA and IA_PD share this layout.
Bytes ia(u16 code, u32 t1, u32 t2, const Bytes& sub) {
  return opt(code, cat({{0x22, 0x33, 0x44, 0x55}, be32(t1), be32(t2), sub}));
}
// The usual offer. T1 and T2 of 0 leave the renew times to the client, which derives 1800 and 2880
// from the default preferred lifetime of 3600.
Bytes pd(u32 t1, u32 t2, u32 preferred = 3600, u32 valid = 7200, const Bytes& sub = {}) {
  return ia(D6O_IA_PD, t1, t2, iaprefix(preferred, valid, 56, kPrefix56, sub));
}
// Authentication option for the Reconfigure Key protocol: protocol 3, algorithm 1, replay method
// 0, the counter as eight bytes with the highest first, then the type and a 16-byte value. Type 1
// hands over the key, type 2 carries a digest. The value must stay last, because reconfigure()
// overwrites the final 16 bytes.
Bytes auth(u8 type, u64 replay, const u8* value) {
  Bytes d = {3, 1, 0};
  for (int i = 7; i >= 0; i--) d.push_back(u8(replay >> (8 * i)));
  d.push_back(type);
  d.insert(d.end(), value, value + 16);
  return opt(11, d);
}

class Dhcpc6Rcv : public Dhcpc6Test {
 public:
  void SetUp() override {
    Dhcpc6Test::SetUp();
    callbacks();
  }
  // A new pipe with the recorded callbacks.
  void fresh() {
    // make() replaces the pipe, so settings made on the old `dp` do not carry over. Modes and
    // requests have to be set after fresh() and before the exchange starts.
    make(DP_PKTTYPE_ETHER);
    callbacks();
  }
  // `rec` travels as the callback argument and the static callbacks get it back with Recorder::of,
  // so all reports land in one list in the order they happen.
  void callbacks() {
    dp_ip6_set_ntpserver_cb(dp, ntp, &rec);
    dp_ip6_set_noaftr_cb(dp, noaftr, &rec);
    rec.on<DP_IPV6_DNSSERVER>(dp);
  }
  // The arguments are variadic, so the leading u32 has to be read, though it is not recorded,
  // before the string can be reached.
  static void ntp(datapipe*, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    (void)va_arg(ap, u32);
    const char* s = va_arg(ap, const char*);
    va_end(ap);
    ip6test::Recorder::of(arg)->add(std::string("ntp ") + s);
  }
  static void noaftr(datapipe*, void* arg, ...) { ip6test::Recorder::of(arg)->add("noaftr"); }

  // c->clientid already holds a whole option, header included: the length is read at offset 2 and
  // four header bytes are added. It must therefore not be wrapped in opt() again.
  Bytes client_id() const { return Bytes(c->clientid, c->clientid + 4 + get_be16(c->clientid + 2)); }
  // Read from the client at each call, so an answer has to be built after the message it answers
  // has been sent; one built earlier would carry the id of another exchange.
  u32 xid() const { return c->xid; }
  // A message of this type with our client identifier (unless given) and
  // the server's, then the options.
  Bytes msg(u8 type, const Bytes& opts) const {
    // The header is the type and the low 24 bits of the transaction id, highest byte first. Both
    // identifiers come before `opts`, so the client's DUID starts at byte 8.
    return cat({{type, u8(xid() >> 16), u8(xid() >> 8), u8(xid())}, client_id(), server_id(), opts});
  }
  // Neither identifier nor the current transaction id is added; RECONFIGURE needs this because it
  // is sent with id 0.
  Bytes raw(u8 type, u32 id, const Bytes& opts) const {
    return cat({{type, u8(id >> 16), u8(id >> 8), u8(id)}, opts});
  }
  // Delivered from the server's link-local address to `dst`, port 546.
  void deliver(const Bytes& dhcp, const u8* dst = kLinkLocal) {
    // UDP header from server port 547 to client port 546. Its length covers the eight header bytes
    // as well as the message.
    Bytes u = cat({be16(547), be16(546), be16(u32(8 + dhcp.size())), be16(0), dhcp});
    const Bytes f = dptest::ether(dptest::ipv6(kServerLL, dst, 17, u), 0x86DD);
    // The receive slot is called directly, so the packet has been handled on return, and collect()
    // runs before the test looks at the result.
    c->instance->desc->rcv_packet(c->instance, dptest::skb_of(f));
    collect();
  }
  // `adv_ia` must satisfy what the client asked for, otherwise the ADVERTISE is passed over and
  // the assertion fails. An ASSERT in a helper leaves only the helper, so callers check the state
  // again where it matters.
  void to_requesting(const Bytes& adv_ia) {
    select();
    deliver(msg(DHCPV6_ADVERTISE, adv_ia));
    ASSERT_EQ(state(), u32(D6C_REQUESTING));
  }
  // Bound by a REPLY with these options; the records of it.
  Lines bind_with(const Bytes& reply_opts) {
    // The ADVERTISE offers the plain prefix whatever the REPLY will hold, and its records are
    // thrown away so that the result belongs to the REPLY alone. Whether the client really got
    // bound is left to the caller to check.
    to_requesting(pd(0, 0));
    rec.take();
    deliver(msg(DHCPV6_REPLY, reply_opts));
    return rec.take();
  }
  bool has(const Lines& l, const std::string& s) { return std::find(l.begin(), l.end(), s) != l.end(); }
};

// Two outcomes are told apart by the count of packets handed on: a reply to a destination other
// than our link-local address goes to the next module, while one that reaches us but does not fit
// is swallowed. Neither may move the state.
TEST_F(Dhcpc6Rcv, OnlyOurMessageToOurLinkLocalAddressIsTaken) {
  const u8 kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const u8 kGlobal[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  to_requesting(pd(0, 0));
  Bytes other_client = msg(DHCPV6_REPLY, pd(0, 0));
  // Four bytes of message header, four of option header, then index 9 of the ten-byte DUID: byte
  // 17 of the message.
  other_client[4 + 4 + 9] ^= 1;  // the last byte of our DUID-LL
  Bytes other_xid = msg(DHCPV6_REPLY, pd(0, 0));
  // Byte 3 is the lowest byte of the transaction id.
  other_xid[3] ^= 1;
  // The replies are built once, before the loop. They stay comparable because no row starts a new
  // exchange, so the transaction id is the same for all of them. The last row's option 23 claims
  // 40 bytes and has one.
  const struct {
    const char* what;
    Bytes m;
    const u8* dst;
    size_t passed;
  } rows[] = {
      {"to all nodes", msg(DHCPV6_REPLY, pd(0, 0)), kAllNodes, 1},
      {"to a global address", msg(DHCPV6_REPLY, pd(0, 0)), kGlobal, 1},
      {"another client", other_client, kLinkLocal, 0},
      {"another transaction", other_xid, kLinkLocal, 0},
      {"three bytes", Bytes{7, 0, 0}, kLinkLocal, 0},
      {"an option past the end", cat({msg(DHCPV6_REPLY, {}), {0, 23, 0, 40, 1}}), kLinkLocal, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t before = rcv_.packets.size();
    deliver(r.m, r.dst);
    EXPECT_EQ(rcv_.packets.size() - before, r.passed);
    EXPECT_EQ(state(), u32(D6C_REQUESTING));
  }
  // A packet too short for its headers goes on untouched.
  const size_t before = rcv_.packets.size();
  // 30 bytes after the Ethernet header are fewer than the 40 of an IPv6 header.
  c->instance->desc->rcv_packet(c->instance, dptest::skb_of(dptest::ether(Bytes(30, 0), 0x86DD)));
  EXPECT_EQ(rcv_.packets.size() - before, 1u);
  // A proper reply still binds, so the refused ones left the exchange intact.
  deliver(msg(DHCPV6_REPLY, pd(0, 0)));
  EXPECT_EQ(state(), u32(D6C_BOUND));
}

TEST_F(Dhcpc6Rcv, AMessageWithoutMemoryForItsRecordIsDroppedWith67) {
  to_requesting(pd(0, 0));
  const Bytes dhcp = msg(DHCPV6_REPLY, pd(0, 0));
  Bytes u = cat({be16(547), be16(546), be16(u32(8 + dhcp.size())), be16(0), dhcp});
  // The packet is built by hand instead of with deliver(), because its own allocations must be
  // finished before the failure is armed. That way the first allocation to fail is one made by the
  // receive path.
  sk_buff* skb = dptest::skb_of(dptest::ether(dptest::ipv6(kServerLL, kLinkLocal, 17, u), 0x86DD));
  platform::alloc_fail_nth(1);
  c->instance->desc->rcv_packet(c->instance, skb);
  // Disarmed at once, so that the checks and the second delivery have memory.
  platform::alloc_fail_nth(0);
  EXPECT_EQ(rcv_.drops, std::vector<u32>{DP_DROP_BY_IP6_DHCPC_ALLOC});
  EXPECT_EQ(count_lines("alloc problem, packet dropped"), 1u);
  EXPECT_EQ(state(), u32(D6C_REQUESTING));
  // The same bytes are accepted now: the drop used up neither the transaction nor the state.
  deliver(dhcp);
  EXPECT_EQ(state(), u32(D6C_BOUND));
}

// Three replies, of which only the last binds: without the option, again without it after the
// client's own flag is set, and then with both the flag and the option. The flag alone is not
// enough.
TEST_F(Dhcpc6Rcv, AReplyInSelectingNeedsRapidCommit) {
  select();
  deliver(msg(DHCPV6_REPLY, pd(0, 0)));
  EXPECT_EQ(state(), u32(D6C_SELECTING));
  // The client's field is changed between enter and leave, not while the client may be working on
  // it.
  ip6_dhcpc_enter(c);
  c->rapid_commit = 1;
  ip6_dhcpc_leave(c);
  deliver(msg(DHCPV6_REPLY, pd(0, 0)));
  EXPECT_EQ(state(), u32(D6C_SELECTING));
  deliver(msg(DHCPV6_REPLY, cat({opt(D6O_RAPID_COMMIT, {}), pd(0, 0)})));
  EXPECT_EQ(state(), u32(D6C_BOUND));
}

// The address is only requested, not needed. The client therefore first holds out for an offer
// with both, then drops IA_NA from its next SOLICIT, after which the very same kind of ADVERTISE
// is good enough.
TEST_F(Dhcpc6Rcv, AnAdvertiseWithoutTheOptionalAddressIsPassedOverAndTheNextSolicitAsksForThePrefixAlone) {
  ASSERT_EQ(dp_ip6_dhcpc_request_ia_na(dp, 1), 0);
  ASSERT_EQ(dp_ip6_dhcpc_request_ia_pd(dp, 1), 0);
  select();
  ASSERT_TRUE(out.back().option(D6O_IA_NA));
  deliver(msg(DHCPV6_ADVERTISE, pd(0, 0)));
  EXPECT_EQ(state(), u32(D6C_SELECTING));
  // Long enough for one retransmission, which the count of two SOLICITs confirms.
  run_ms(1200);
  const std::vector<Sent> sol = of_type(DHCPV6_SOLICIT);
  ASSERT_EQ(sol.size(), 2u);
  EXPECT_FALSE(sol[1].option(D6O_IA_NA));
  EXPECT_TRUE(sol[1].option(D6O_IA_PD));
  deliver(msg(DHCPV6_ADVERTISE, pd(0, 0)));
  EXPECT_EQ(state(), u32(D6C_REQUESTING));
}

// Without usable times T1 is half the preferred lifetime and T2 four fifths of it: 3600 gives 1800
// and 2880. As an eRouter T2 is seven eighths, 3150. Infinite lifetimes are cut to 16777215, from
// which 8388607 and 13421772 follow. Times of 100 and 200 are kept, while 8000 and 9000, past both
// lifetimes, are replaced by the derived ones. A T2 of 16777216 is replaced too.
TEST_F(Dhcpc6Rcv, LifetimesAndRenewTimesFromTheIaPrefix) {
  const u32 kAll = 0xFFFFFFFFu;
  const struct {
    u32 t1, t2, preferred, valid, erouter;
    u32 want_t1, want_t2, want_preferred, want_valid;
  } rows[] = {
      {0, 0, 3600, 7200, 0, 1800, 2880, 3600, 7200},
      {0, 16777216, 3600, 7200, 0, 1800, 2880, 3600, 7200},
      {0, 0, 3600, 7200, 1, 1800, 3150, 3600, 7200},
      {kAll, kAll, kAll, kAll, 0, 8388607, 13421772, 16777215, 16777215},
      {100, 200, 3600, 7200, 0, 100, 200, 3600, 7200},
      {8000, 9000, 3600, 7200, 0, 1800, 2880, 3600, 7200},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.t1 << " " << r.t2 << " " << r.erouter);
    fresh();
    dp_set_is_erouter(dp, r.erouter);
    to_requesting(pd(0, 0));
    deliver(msg(DHCPV6_REPLY, pd(r.t1, r.t2, r.preferred, r.valid)));
    ASSERT_EQ(state(), u32(D6C_BOUND));
    EXPECT_EQ(c->t1, r.want_t1);
    EXPECT_EQ(c->t2, r.want_t2);
    EXPECT_EQ(c->prefix_preferred, r.want_preferred);
    EXPECT_EQ(c->prefix_valid, r.want_valid);
    EXPECT_EQ(c->shortest_valid, r.want_valid);
  }
}

// A refused prefix is reported once as unbound but does not end the exchange: the client stays in
// requesting and sends its REQUEST again. For a refusal by the server's own status inside the IA,
// the report carries that code and text, here 6 and "none left", instead of the general 4001.
TEST_F(Dhcpc6Rcv, APrefixTheServerMayNotGiveLeavesTheExchangeRunning) {
  const struct {
    const char* what;
    Bytes ia;
    std::string unbound;
  } rows[] = {
      {"T2 below T1", pd(1000, 900), "unbound 4001 server failure: requested IA_PD not provided"},
      {"preferred above valid", pd(0, 0, 7200, 3600), "unbound 4001 server failure: requested IA_PD not provided"},
      {"a /72", ia(D6O_IA_PD, 0, 0, iaprefix(3600, 7200, 72, kPrefix56)),
       "unbound 4001 server failure: requested IA_PD not provided"},
      {"NoPrefixAvail", ia(D6O_IA_PD, 0, 0, status(D6STATUS_NOPREFIXAVAIL, "none left")), "unbound 6 none left"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fresh();
    to_requesting(pd(0, 0));
    rec.take();
    deliver(msg(DHCPV6_REPLY, r.ia));
    EXPECT_EQ(state(), u32(D6C_REQUESTING));
    EXPECT_EQ(rec.take(), Lines{r.unbound});
    // The second REQUEST falls within this time, which shows that the retransmission timer was
    // left running.
    run_ms(1200);
    EXPECT_EQ(of_type(DHCPV6_REQUEST).size(), 2u);
  }
}

// Covers the difference between request_ia_na, where the address is welcome, and need_ia_na, where
// a REPLY without it must not bind even though the prefix in it is good.
TEST_F(Dhcpc6Rcv, AnAddressIsTakenBesideThePrefixAndARequiredOneMustCome) {
  const Bytes a = addr({0x20, 0x01, 0x0d, 0xb8, 0, 1}, 0x77);
  const Bytes na = ia(D6O_IA_NA, 0, 0, iaaddr(a, 1800, 3600));
  ASSERT_EQ(dp_ip6_dhcpc_request_ia_na(dp, 1), 0);
  ASSERT_EQ(dp_ip6_dhcpc_request_ia_pd(dp, 1), 0);
  to_requesting(cat({pd(0, 0), na}));
  rec.take();
  deliver(msg(DHCPV6_REPLY, cat({pd(0, 0), na})));
  ASSERT_EQ(state(), u32(D6C_BOUND));
  EXPECT_EQ(Bytes(c->address, c->address + 16), a);
  // The shortest renew time of both IAs: the address's 900 before the prefix's 1800.
  EXPECT_EQ(c->t1, 900u);
  // The smaller of the address's 3600 and the prefix's 7200.
  EXPECT_EQ(c->shortest_valid, 3600u);
  EXPECT_TRUE(has(rec.take(), "bound"));
  // A required address that does not come: unbound 4002, still requesting.
  fresh();
  ASSERT_EQ(dp_ip6_dhcpc_need_ia_na(dp, 1), 0);
  ASSERT_EQ(dp_ip6_dhcpc_request_ia_pd(dp, 1), 0);
  // The ADVERTISE does offer the address, since the client has to get as far as the REQUEST; only
  // the REPLY leaves it out.
  to_requesting(cat({pd(0, 0), na}));
  rec.take();
  deliver(msg(DHCPV6_REPLY, pd(0, 0)));
  EXPECT_EQ(state(), u32(D6C_REQUESTING));
  EXPECT_EQ(rec.take(), Lines{"unbound 4002 server failure: requested IA_NA not provided"});
}

// The pipe starts out with a prefix set. A preferred lifetime of 0 makes it deprecated though
// still valid for 7200 seconds, and then the other prefix wins.
TEST_F(Dhcpc6Rcv, TheDeprecatedCurrentPrefixGivesWayToANewOne) {
  const Bytes cur = addr({0x20, 0x01, 0x0d, 0xb8, 0, 1});
  const Bytes newer = addr({0x20, 0x01, 0x0d, 0xb8, 0, 2});
  dp_set_ipv6_pd_prefix(dp, cur.data(), 64);
  to_requesting(pd(0, 0));
  deliver(msg(DHCPV6_REPLY,
              ia(D6O_IA_PD, 0, 0, cat({iaprefix(0, 7200, 64, cur), iaprefix(3600, 7200, 64, newer)}))));
  ASSERT_EQ(state(), u32(D6C_BOUND));
  EXPECT_EQ(Bytes(c->prefix, c->prefix + 16), newer);
  // With the current one still preferred, it is kept.
  fresh();
  dp_set_ipv6_pd_prefix(dp, cur.data(), 64);
  to_requesting(pd(0, 0));
  // The new prefix is listed first here, so keeping the current one cannot be a matter of order in
  // the IA.
  deliver(msg(DHCPV6_REPLY,
              ia(D6O_IA_PD, 0, 0, cat({iaprefix(3600, 7200, 64, newer), iaprefix(3600, 7200, 64, cur)}))));
  EXPECT_EQ(Bytes(c->prefix, c->prefix + 16), cur);
}

// The option holds a prefix length and then the subnet ID, starting at the first bit after the
// delegated prefix. With /56 and 64 the ID is the one byte 0x01, giving 2001:db8:7900:1201::/64.
// Refused are 72, then 48, which is shorter than the delegated prefix, and 64 with no subnet ID at
// all. A refused option does not stop the prefix itself from binding.
TEST_F(Dhcpc6Rcv, TheExcludedPrefixIsTheSubnetIdOredIntoTheDelegatedOne) {
  const struct {
    Bytes exclude;
    bool learned;
    u32 len;
    u8 byte7;
  } rows[] = {
      // The /56 ends with byte 6; byte 7 is the delegated one's (0) ORed with the subnet ID.
      {opt(D6O_PD_EXCLUDE, {64, 0x01}), true, 64, u8(kPrefix56[7] | 0x01)},
      {opt(D6O_PD_EXCLUDE, {72, 0x01, 0x80}), false, 0, 0},
      {opt(D6O_PD_EXCLUDE, {48, 0x01}), false, 0, 0},
      {opt(D6O_PD_EXCLUDE, {64}), false, 0, 0},
  };
  for (const auto& r : rows) {
    // Index 4 is the first byte after the option header, the excluded length, which names the row.
    SCOPED_TRACE(int(r.exclude[4]));
    fresh();
    ASSERT_EQ(dp_ip6_dhcpc_request_pd_exclude(dp, 1), 0);
    const Lines l = bind_with(pd(0, 0, 3600, 7200, r.exclude));
    ASSERT_EQ(state(), u32(D6C_BOUND));
    EXPECT_EQ(c->exclude_learned != 0, r.learned);
    if (r.learned) {
      Bytes want = kPrefix56;
      want[7] = r.byte7;
      EXPECT_EQ(Bytes(c->exclude, c->exclude + 16), want);
      EXPECT_EQ(c->exclude_len, r.len);
      // The result has to reach the pipe as well as the client's own record; after a refused
      // option the pipe's length stays 0.
      EXPECT_EQ(dp->ipv6.exclude_prefixlen, 64);
      EXPECT_EQ(dp->ipv6.exclude_prefix[7], r.byte7);
    } else {
      EXPECT_EQ(dp->ipv6.exclude_prefixlen, 0);
    }
  }
}

// Five DNS servers are sent and the first three reported. The SNTP list has four bytes too many,
// which are ignored, as is NTP suboption 9. Both time options carry 2001:db8::53, so it appears
// twice with the name ntp.org between. The DNS lifetime of 7200 is the prefix's valid lifetime.
TEST_F(Dhcpc6Rcv, InformationOfAReply) {
  Bytes five;
  for (u8 i = 1; i <= 5; i++) five = cat({five, addr({0x20, 0x01, 0x0d, 0xb8}, i)});
  const Bytes ntp = opt(D6O_NTP_SERVER, cat({opt(1, kDns1), opt(3, {3, 'n', 't', 'p', 3, 'o', 'r', 'g', 0}),
                                             opt(9, {1, 2})}));
  const Lines l = bind_with(cat({opt(D6O_DNS_SERVERS, five), opt(D6O_SNTP_SERVERS, cat({kDns1, Bytes(4, 0)})), ntp,
                                 pd(0, 0)}));
  ASSERT_EQ(state(), u32(D6C_BOUND));
  const Lines want = {"dns 2 2001:db8::1 7200", "dns 2 2001:db8::2 7200", "dns 2 2001:db8::3 7200",
                      "ntp 2001:db8::53",       "ntp ntp.org",           "ntp 2001:db8::53"};
  Lines seen;
  // Other reports of the binding stand in the same list; only the server lines are compared, with
  // their order kept.
  for (const std::string& s : l)
    if (s.rfind("dns", 0) == 0 || s.rfind("ntp", 0) == 0) seen.push_back(s);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(Bytes(dp->ipv6.dhcp_dns[2], dp->ipv6.dhcp_dns[2] + 16), addr({0x20, 0x01, 0x0d, 0xb8}, 3));
  EXPECT_TRUE(has(l, "ev 6009"));
  EXPECT_TRUE(has(l, "bound"));
  // What the REPLY kept is gone once it is reported.
  for (const u8* p : c->saved) EXPECT_EQ(p, nullptr);
}

// 20 bytes are one whole address and a rest of four, which is not made into a second server.
TEST_F(Dhcpc6Rcv, ADnsOptionOfTwentyBytesGivesOneServer) {
  const Lines l = bind_with(cat({opt(D6O_DNS_SERVERS, cat({kDns1, Bytes(4, 0xff)})), pd(0, 0)}));
  Lines dns;
  for (const std::string& s : l)
    if (s.rfind("dns", 0) == 0) dns.push_back(s);
  EXPECT_EQ(dns, Lines{"dns 2 2001:db8::53 7200"});
}

// The name is in DNS label form, aftr.net. The first REPLY has no DNS server to resolve it with,
// which is error 6; the renewal brings the same name and still no server, and must not report it a
// second time.
TEST_F(Dhcpc6Rcv, TheAftrNameReportsItsErrorsOnce) {
  dp_ip4_set_mode(dp, 2);
  ASSERT_EQ(dp_set_ipv6_dhcpc_params(dp, 0, 0, 0, 1, 0), 0);
  const Bytes aftr = opt(D6O_AFTR_NAME, {4, 'a', 'f', 't', 'r', 3, 'n', 'e', 't', 0});
  bind_with(cat({aftr, pd(100, 200)}));
  ASSERT_EQ(state(), u32(D6C_BOUND));
  EXPECT_EQ(errors, (std::vector<Error>{{2, 6, "no dns server for aftr fqdn"}}));
  // 101 seconds pass T1 of 100 but not T2 of 200, so the client is renewing and not yet rebinding.
  run_ms(101000, 1000);
  ASSERT_EQ(state(), u32(D6C_RENEWING));
  const std::vector<Sent> renew = of_type(DHCPV6_RENEW);
  ASSERT_EQ(renew.size(), 1u);
  deliver(msg(DHCPV6_REPLY, cat({aftr, pd(100, 200)})));
  ASSERT_EQ(state(), u32(D6C_BOUND));
  EXPECT_EQ(errors.size(), 1u);
  // A name that is no DNS name is error 5, once.
  const Bytes bad = opt(D6O_AFTR_NAME, {9, 'a', 0});
  fresh();
  dp_ip4_set_mode(dp, 2);
  ASSERT_EQ(dp_set_ipv6_dhcpc_params(dp, 0, 0, 0, 1, 0), 0);
  errors.clear();
  // A DNS server is included this time, so that the missing server of error 6 cannot hide the
  // coding error.
  bind_with(cat({bad, opt(D6O_DNS_SERVERS, kDns1), pd(100, 200)}));
  EXPECT_EQ(errors, (std::vector<Error>{{2, 5, "wrong coding of aftr fqdn"}}));
}

// The softwire choice of a REPLY, on a pipe whose control and 4to6
// modules take it up (IPv4 automatic, the softwire wish set), the prefix
// kPrefix56 delegated.
struct SoftwireRow {
  const char* what;
  // Each row also holds a plain IA_PD, because every row, with a softwire or not, is expected to
  // end bound.
  Bytes opts;
  const char* installed;  // "map-e", "map-t", "lw4o6" or null (no softwire)
  const char* line;       // an error line that must be there
  const char* absent;     // text no error line may hold
};

TEST_F(Dhcpc6Rcv, TheSoftwireChoiceOfAReply) {
  const auto rule = [](u8 p6len, const Bytes& prefix) {
    return opt(89, cat({{0, 16, 24, 192, 0, 2, 0, p6len}, prefix}));
  };
  const Bytes r40 = rule(40, {0x20, 0x01, 0x0d, 0xb8, 0x79});
  const Bytes br = opt(90, addr({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0xff, 0xff}, 1));
  const Bytes dmr = opt(91, {64, 0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0, 0});
  // The containers differ in what stands beside the rule: MAP-E needs a border relay address (90),
  // MAP-T a default mapping rule (91).
  const Bytes mape = opt(94, cat({r40, br})), mapt = opt(95, cat({r40, dmr}));
  const Bytes lw = opt(96, cat({opt(92, {192, 0, 2, 5, 48, 0x20, 0x01, 0x0d, 0xb8, 0x79, 0x00,
                                         0, 93, 0, 4, 0, 8, 0x34, 0}),
                                br}));
  // The codes stand in order of preference, the first being the most wanted.
  const auto prio = [](std::initializer_list<u16> codes) {
    Bytes d;
    for (u16 c : codes) d.insert(d.end(), {u8(c >> 8), u8(c)});
    return opt(111, d);
  };
  // Without a priority option MAP-T wins even when it is listed after MAP-E, and if its rule fails
  // the next kind is tried. With a priority option only the listed codes count: 88 alone installs
  // nothing although a good MAP-E is there, and the unknown 7 is skipped so that 94 can be used.
  const SoftwireRow rows[] = {
      {"map-e without a border relay", cat({opt(94, r40), pd(0, 0)}), nullptr, "s46_parse_map_e: missing S46_BR",
       nullptr},
      {"map-t first without priority", cat({mape, mapt, lw, pd(0, 0)}), "map-t", nullptr, nullptr},
      {"a map-t rule the arithmetic refuses drops map-t", cat({opt(95, cat({rule(12, {0x20, 0x00}), dmr})), mape, pd(0, 0)}),
       "map-e", "s46_rule_to_s46_mapping_rule: calc failed", nullptr},
      {"priority 96, 95 takes lw4o6 and never looks at map-t", cat({prio({96, 95}), mapt, lw, pd(0, 0)}), "lw4o6",
       nullptr, "dhcpc_handle_map_t"},
      {"priority 88 only", cat({prio({88}), mape, pd(0, 0)}), nullptr,
       "dhcpc_handle_softwire: S64_PRIORITY: DHCPv4 over DHCPv6 not supported", nullptr},
      {"priority with an unknown code, then map-e", cat({prio({7, 94}), mape, pd(0, 0)}), "map-e",
       "dhcpc_handle_softwire: S64_PRIORITY: option 7 not known", nullptr},
  };
  for (const SoftwireRow& r : rows) {
    SCOPED_TRACE(r.what);
    // Built here instead of with fresh(), since the control and translation modules have to be in
    // the pipe too.
    make(DP_PKTTYPE_ETHER, {"ip6ctl", "ip4to6", "ip6_4to6"});
    callbacks();
    dp_ip6_set_mode(dp, 2);
    dp_ip4_set_mode(dp, 6);
    ASSERT_EQ(dp_ip6_dhcpv6c_request_softwire(dp, 1), 0);
    ASSERT_EQ(dp_set_ipv6_dhcpc_params(dp, 0, 0, 0, 0, 1), 0);
    // Only error lines of this row's exchange may be searched, or a line from an earlier row could
    // satisfy or spoil the check.
    prints.clear();
    bind_with(r.opts);
    ASSERT_EQ(state(), u32(D6C_BOUND));
    const std::string got = dp->s46.map_e ? "map-e" : dp->s46.map_t ? "map-t" : dp->s46.lw4o6 ? "lw4o6" : "";
    EXPECT_EQ(got, r.installed ? r.installed : "");
    EXPECT_EQ(dp_ip6_has_no_softwire(dp), r.installed ? 0 : 1);
    const auto holds = [&](const char* t) {
      return std::any_of(prints.err.begin(), prints.err.end(),
                         [&](const std::string& l) { return l.find(t) != std::string::npos; });
    };
    if (r.line) {
      EXPECT_TRUE(holds(r.line)) << ::testing::PrintToString(prints.err);
    }
    if (r.absent) {
      EXPECT_FALSE(holds(r.absent)) << ::testing::PrintToString(prints.err);
    }
  }
}

// Without the option the refresh time is 86400 seconds; 7200 is taken as sent, the infinite value
// is cut to 16777215 and 30 is raised to 600. With no prefix to give a lifetime, the DNS server is
// reported with the refresh time.
TEST_F(Dhcpc6Rcv, TheInformationRefreshTimeHasAFloor) {
  const struct {
    Bytes opts;
    u32 refresh;
  } rows[] = {{{}, 86400},
              {opt(D6O_INFORMATION_REFRESH_TIME, be32(7200)), 7200},
              {opt(D6O_INFORMATION_REFRESH_TIME, be32(0xFFFFFFFF)), 16777215},
              {opt(D6O_INFORMATION_REFRESH_TIME, be32(30)), 600}};
  for (const auto& r : rows) {
    fresh();
    dp_set_ipv6_dhcpc_mode(dp, 1);
    ASSERT_EQ(dp_ip6_dhcpc_connect(dp), 0);
    ASSERT_EQ(state(), u32(D6C_INFOREQUEST_SENT));
    rec.take();
    deliver(msg(DHCPV6_REPLY, cat({opt(D6O_DNS_SERVERS, kDns1), r.opts})));
    ASSERT_EQ(state(), u32(D6C_STATELESS_END));
    EXPECT_EQ(c->info_refresh, r.refresh);
    EXPECT_TRUE(has(rec.take(), "dns 2 2001:db8::53 " + std::to_string(r.refresh)));
  }
  // The refresh time ends stateless_end with a new exchange.
  run_ms(600000 - 1000, 1000);
  EXPECT_EQ(state(), u32(D6C_STATELESS_END));
  run_ms(2000, 1000);
  EXPECT_EQ(state(), u32(D6C_INFOREQUEST_SENT));
}

TEST_F(Dhcpc6Rcv, StatusCodesSteerTheExchange) {
  // NoBinding to a RENEW: a REQUEST exchange, and a REPLY binds again.
  bind_with(pd(100, 200));
  run_ms(101000, 1000);
  ASSERT_EQ(state(), u32(D6C_RENEWING));
  // The status stands at the top level of the message, not inside an IA as in the NoPrefixAvail
  // case, so it speaks for the whole exchange.
  deliver(msg(DHCPV6_REPLY, status(D6STATUS_NOBINDING, "gone")));
  EXPECT_EQ(state(), u32(D6C_REQUESTING));
  ASSERT_EQ(out.back().type(), DHCPV6_REQUEST);
  deliver(msg(DHCPV6_REPLY, pd(100, 200)));
  EXPECT_EQ(state(), u32(D6C_BOUND));
  // NotOnLink: unbound 4003 and a new SOLICIT.
  fresh();
  to_requesting(pd(0, 0));
  rec.take();
  deliver(msg(DHCPV6_REPLY, status(D6STATUS_NOTONLINK, "elsewhere")));
  EXPECT_EQ(state(), u32(D6C_SELECTING));
  EXPECT_EQ(out.back().type(), DHCPV6_SOLICIT);
  EXPECT_TRUE(has(rec.take(), "unbound 4003 not on link"));
  // Any other failure is a negative reply.
  fresh();
  errors.clear();
  to_requesting(pd(0, 0));
  // Unlike the two statuses above, this one leads to no further exchange: the client stops and the
  // error is reported with an empty text.
  deliver(msg(DHCPV6_REPLY, status(D6STATUS_UNSPECFAIL, "no")));
  EXPECT_EQ(state(), u32(D6C_STOPPED));
  EXPECT_EQ(errors.back(), (Error{2, 3, ""}));
}

// The vendor options: TR-069 and USP of the Broadband Forum, CableLabs'
// option replication, the vendor's own zero-touch data; texts of 256 bytes
// or more are refused with their message.
struct Vendor {
  static void tr069(datapipe*, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    const char* url = va_arg(ap, const char*);
    // Null when the server sent no provisioning code, which is recorded as the word "null" to tell
    // it from an empty string.
    const char* pc = va_arg(ap, const char*);
    va_end(ap);
    ip6test::Recorder::of(arg)->add(std::string("tr069 ") + url + " " + (pc ? pc : "null"));
  }
  static void usp(datapipe*, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    std::string s = "usp";
    // All five are strings and none may be null here; a missing value arrives as an empty string
    // and shows as [].
    for (int i = 0; i < 5; i++) s += std::string(" [") + va_arg(ap, const char*) + "]";
    va_end(ap);
    ip6test::Recorder::of(arg)->add(s);
  }
  static void zerotouch(datapipe*, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    const char* t = va_arg(ap, const char*);
    va_end(ap);
    ip6test::Recorder::of(arg)->add(std::string("zerotouch ") + t);
  }
  static int replicat(datapipe*, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    const u32 code = va_arg(ap, u32);
    const u8* v = va_arg(ap, const u8*);
    const u32 len = va_arg(ap, u32);
    va_end(ap);
    // The value is bytes with a length and need not end in a zero, so the string is built from
    // both; a null pointer is replaced because the header report has no value.
    ip6test::Recorder::of(arg)->add("replicat " + std::to_string(code) + " " +
                                    std::string(reinterpret_cast<const char*>(v ? v : reinterpret_cast<const u8*>("")), len));
    return 0;
  }
};

TEST_F(Dhcpc6Rcv, VendorOptionsAreReportedWithinTheirLengths) {
  // The shortest text that is refused.
  const std::string long_text(256, 'x');
  const auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
  const auto vendor = [](u32 enterprise, const Bytes& subs) { return opt(D6O_VENDOR_OPTS, cat({be32(enterprise), subs})); };
  // A text that is too long has different effects. For TR-069 either one, URL or provisioning
  // code, suppresses the whole report; for USP the value is left empty and the report still goes
  // out. In the replication row the second entry claims nine bytes where one is left, so only the
  // first is reported.
  const struct {
    const char* what;
    Bytes opts;
    Lines reports;
    const char* message;
  } rows[] = {
      {"ACS URL and provisioning code",
       vendor(IP6_DHCPC_BBF_ENTERPRISE, cat({opt(129, text("http://acs")), opt(130, text("pc1"))})),
       {"tr069 http://acs pc1"}, nullptr},
      {"ACS URL alone", vendor(IP6_DHCPC_BBF_ENTERPRISE, opt(129, text("http://acs"))), {"tr069 http://acs null"},
       nullptr},
      {"ACS URL too long", vendor(IP6_DHCPC_BBF_ENTERPRISE, opt(129, text(long_text))), {}, "rcv: acsurl too long"},
      {"provisioning code too long",
       vendor(IP6_DHCPC_BBF_ENTERPRISE, cat({opt(129, text("http://acs")), opt(130, text(long_text))})), {},
       "rcv: provcode too long"},
      {"USP", vendor(IP6_DHCPC_BBF_ENTERPRISE, cat({opt(25, text("usp://c")), opt(27, text("5")), opt(29, text("ep"))})),
       {"usp [usp://c] [] [5] [] [ep]"}, nullptr},
      {"USP multiplier too long",
       vendor(IP6_DHCPC_BBF_ENTERPRISE, cat({opt(25, text("usp://c")), opt(28, text(long_text))})),
       {"usp [usp://c] [] [] [] []"}, "rcv: USP retry interval multiplier too long"},
      {"replication, the last entry cut",
       vendor(IP6_DHCPC_CABLELABS_ENTERPRISE, opt(1027, cat({be16(100), be16(2), text("ab"), be16(7), be16(9), text("c")}))),
       {"replicat 0 ", "replicat 100 ab"}, nullptr},
      {"zero-touch", vendor(IP6_DHCPC_VENDOR_ENTERPRISE, opt(1, text("ztp"))), {"zerotouch ztp"}, nullptr},
      {"zero-touch too long", vendor(IP6_DHCPC_VENDOR_ENTERPRISE, opt(1, text(long_text))), {}, "rcv: authdata too long"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fresh();
    dp_ip6_set_tr069info_cb(dp, Vendor::tr069, &rec);
    dp_ip6_set_uspinfo_cb(dp, Vendor::usp, &rec);
    dp_ip6_set_dhcpoption_zerotouch_cb(dp, Vendor::zerotouch, &rec);
    dp_ip6_set_replicat_option_cb(dp, reinterpret_cast<dp_ip6_cb>(reinterpret_cast<void (*)()>(Vendor::replicat)), &rec);
    // The log is not emptied between rows, so the message is counted from here and must appear
    // exactly once more.
    const size_t before = r.message ? count_lines(r.message) : 0;
    const Lines l = bind_with(cat({r.opts, pd(0, 0)}));
    Lines vendor_lines;
    for (const std::string& s : l)
      for (const char* k : {"tr069", "usp", "zerotouch", "replicat"})
        if (s.rfind(k, 0) == 0) vendor_lines.push_back(s);
    Lines want = r.reports;
    // An empty "replicat 0" report is expected from every REPLY, with or without vendor data of
    // that kind. Rows that do not list it get it put in front here.
    if (std::find_if(want.begin(), want.end(), [](const std::string& s) { return s.rfind("replicat 0", 0) == 0; }) ==
        want.end())
      want.insert(want.begin(), "replicat 0 ");
    EXPECT_EQ(vendor_lines, want);
    if (r.message) {
      EXPECT_EQ(count_lines(r.message), before + 1);
    }
  }
}

class Dhcpc6Reconfigure : public Dhcpc6Rcv {
 public:
  // A RECONFIGURE for `want` with a digest under `key` and that counter.
  Bytes reconfigure(u8 want, u64 replay, const u8* key) {
    // The digest is taken over the whole message with its own field zeroed, and then written over
    // those zeros. This works only while the authentication option is the last one and its value
    // ends the message.
    const u8 zero[16] = {};
    Bytes m = cat({raw(DHCPV6_RECONFIGURE, 0, cat({client_id(), server_id(), opt(D6O_RECONF_MSG, {want})})),
                   auth(2, replay, zero)});
    u8 d[16];
    tezhmac_HMAC(MD5_Environ(), key, 16, m.data(), int(m.size()), d, nullptr);
    std::copy(d, d + 16, m.end() - 16);
    return m;
  }
  // Hands the client kKey with counter 5, so a later RECONFIGURE has to carry 6 or more.
  const Bytes key_opt = auth(1, 5, kKey);
};

// Each refused message has one thing wrong: no authentication, a digest under another key, counter
// 5 again, or a request for INFORMATION-REQUEST, which does not suit a bound client. The last one
// has a good digest and a fresh counter.
TEST_F(Dhcpc6Reconfigure, OnlyAnAuthenticatedFreshReconfigureIsTaken) {
  const u8 kWrong[16] = {9};
  bind_with(cat({key_opt, pd(1000, 2000)}));
  ASSERT_EQ(state(), u32(D6C_BOUND));
  const struct {
    const char* what;
    Bytes m;
  } refused[] = {
      {"unauthenticated", raw(DHCPV6_RECONFIGURE, 0, cat({client_id(), server_id(), opt(D6O_RECONF_MSG, {5})}))},
      {"another key", reconfigure(DHCPV6_RENEW, 6, kWrong)},
      {"an old counter", reconfigure(DHCPV6_RENEW, 5, kKey)},
      {"for INFORMATION-REQUEST", reconfigure(DHCPV6_INFORMATION_REQUEST, 6, kKey)},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    deliver(r.m);
    EXPECT_EQ(state(), u32(D6C_BOUND));
  }
  // Counter 7 and not 6, because 6 was already used in an authentic message above; the result then
  // does not depend on whether that one was counted.
  deliver(reconfigure(DHCPV6_RENEW, 7, kKey));
  EXPECT_EQ(state(), u32(D6C_RENEWING));
  EXPECT_EQ(out.back().type(), DHCPV6_RENEW);
  // The same one again is a replay.
  deliver(msg(DHCPV6_REPLY, pd(1000, 2000)));
  ASSERT_EQ(state(), u32(D6C_BOUND));
  deliver(reconfigure(DHCPV6_RENEW, 7, kKey));
  EXPECT_EQ(state(), u32(D6C_BOUND));
}

// The mirror of the bound case: RENEW is refused although its digest and counter are good, as
// there is no lease to renew. The key comes from the REPLY to the INFORMATION-REQUEST.
TEST_F(Dhcpc6Reconfigure, InStatelessEndOnlyAnInformationRequestIsAskedFor) {
  dp_set_ipv6_dhcpc_mode(dp, 1);
  ASSERT_EQ(dp_ip6_dhcpc_connect(dp), 0);
  deliver(msg(DHCPV6_REPLY, cat({key_opt, opt(D6O_DNS_SERVERS, kDns1)})));
  ASSERT_EQ(state(), u32(D6C_STATELESS_END));
  deliver(reconfigure(DHCPV6_RENEW, 6, kKey));
  EXPECT_EQ(state(), u32(D6C_STATELESS_END));
  // The first exchange has already sent such requests, so only the increase is checked.
  const size_t sent = of_type(DHCPV6_INFORMATION_REQUEST).size();
  deliver(reconfigure(DHCPV6_INFORMATION_REQUEST, 7, kKey));
  EXPECT_EQ(state(), u32(D6C_INFOREQUEST_SENT));
  EXPECT_EQ(of_type(DHCPV6_INFORMATION_REQUEST).size(), sent + 1);
}

// The REPLY brought no key. The digest is correctly made with kKey, but the client has nothing to
// check it against and must stay bound.
TEST_F(Dhcpc6Reconfigure, WithoutAKeptKeyEveryReconfigureIsDiscarded) {
  bind_with(pd(1000, 2000));
  deliver(reconfigure(DHCPV6_RENEW, 6, kKey));
  EXPECT_EQ(state(), u32(D6C_BOUND));
}

}  // namespace
}  // namespace dhcpc6test
