// Softwire arithmetic against the worked examples of the MAP (RFC 7597,
// 7599) and IPv4-embedding (RFC 6052) definitions: rule derivation and
// refusals, address information, port sets (exhaustively), peer mapping,
// and the NAT64 prefix list with its lifetimes and delayed frees.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"
#include "datapipe/dpstandin_log_testing.h"
#include "ipv6/ipv6_ops.h"
#include "ipv6/s46_rules.h"
#include "platform/slab.h"

namespace {

// Parses an IPv6 text into 16 bytes and converts to a byte pointer, so a temporary can be passed
// straight to the functions under test; it lives until the end of that full expression. A bad text
// fails the test.
struct A6 {
  u8 b[16];
  explicit A6(const char* t) { EXPECT_EQ(str2in6_addr(t, b), 0) << t; }
  operator const u8*() const { return b; }
};
be32 A4(const char* t) {
  be32 v{};
  EXPECT_EQ(str2ipaddr(t, &v), 0) << t;
  return v;
}
std::string s6(const u8* a) { return ip6addr2str(a); }
// Texts of addresses compared as addresses (the formatter compresses the
// first run of zero words, the examples not always).
::testing::AssertionResult eq6(const u8* got, const char* want) {
  // Compares the 16 bytes, and formats the address only for the failure message.
  if (memcmp(got, A6(want).b, 16) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << s6(got) << " != " << want;
}
std::string s4(be32 a) { return ipaddr2str(a); }

class S46Test : public dptest::DpTest {
 protected:
  void TearDown() override {
    dp_standin_log_clear();
    DpTest::TearDown();
  }
  static s46_mapping_rule rule(const char* v6, u8 n, const char* v4, u8 r, u8 o, u8 a, u8 fmr = 0) {
    s46_mapping_rule x{};
    EXPECT_EQ(s46_mapping_rule_calc(&x, A6(v6), n, A4(v4), r, o, a), 0);
    // Set after the calculation, which clears the whole rule.
    x.fmr = fmr;
    return x;
  }
};

TEST_F(S46Test, RuleDerivationAndRefusals) {
  // r 24 leaves p = 8 suffix bits, so 8 of the 16 EA bits are PSID, and 16 - 6 - 8 leaves m = 2.
  const s46_mapping_rule x = rule("2001:db8::", 40, "192.0.2.0", 24, 16, 6);
  EXPECT_EQ(x.p, 8);
  EXPECT_EQ(x.k, 8);
  EXPECT_EQ(x.m, 2);
  EXPECT_EQ(x.sharing_ratio, 256u);
  EXPECT_EQ(x.start_port, 1024u);
  // 65536 - 1024 = 64512 usable ports, shared by 256 users.
  EXPECT_EQ(x.ports_per_user, 252u);
  EXPECT_EQ(x.ports_per_range, 4u);
  EXPECT_EQ(x.s, 8);
  EXPECT_EQ(x.ipv4_mask, A4("255.255.255.0"));
  // Offset 0 excludes no range: all 2^(16-k) ports of the PSID.
  const s46_mapping_rule z = rule("2001:db8::", 40, "192.0.2.0", 24, 12, 0);
  // Here k is 4 and m is 12, so the single block of 65536 / 16 ports is also the user's whole
  // share.
  EXPECT_EQ(z.start_port, 0u);
  EXPECT_EQ(z.ports_per_user, 4096u);
  EXPECT_EQ(z.ports_per_range, 4096u);
  // No PSID bits: the range is every usable port.
  const s46_mapping_rule u = rule("2001:db8::", 40, "192.0.2.0", 24, 8, 6);
  EXPECT_EQ(u.k, 0);
  // Both are 64512, the ports from 1024 up; 2^m would be 1024 only.
  EXPECT_EQ(u.ports_per_range, u.ports_per_user);

  // In order: n too short and too long, r too short and too long, EA bits shorter than the 8-bit
  // suffix, 50 + 16 beyond bit 64, offset above 15, and two rows where offset and PSID bits add up
  // to 16.
  struct Bad {
    u8 n, r, o, a;
  } const bad[] = {
      {15, 24, 16, 6}, {65, 24, 0, 6},  {40, 7, 30, 6},  {40, 33, 0, 6},  {40, 24, 4, 6},
      {50, 24, 16, 6}, {40, 24, 16, 16}, {40, 24, 18, 6}, {40, 16, 24, 8},
  };
  for (const Bad& c : bad) {
    s46_mapping_rule y;
    // A fill pattern, so that a write by the refused call would show; an all-zero rule could hide
    // a cleared field.
    memset(&y, 0xa5, sizeof y);
    EXPECT_EQ(s46_mapping_rule_calc(&y, A6("2001:db8::"), c.n, A4("192.0.2.0"), c.r, c.o, c.a), -1)
        << unsigned(c.n) << " " << unsigned(c.r) << " " << unsigned(c.o) << " " << unsigned(c.a);
    EXPECT_EQ(y.n, 0xa5) << "a refused rule stays untouched";
  }
}

TEST_F(S46Test, AddressInformationFromPrefix) {
  const s46_mapping_rule x = rule("2001:db8::", 40, "192.0.2.0", 24, 16, 6);
  s46_addrinfo ai;
  // The 16 bits behind the /40 are 0x12, the last IPv4 byte 18, and 0x34, the PSID.
  ASSERT_EQ(s46_addrinfo_calc_from_wanprefix(&x, A6("2001:db8:12:3400::"), 56, &ai), 0);
  EXPECT_EQ(ai.type, u32(S46_ADDR_SHARED));
  EXPECT_EQ(s4(ai.ipv4_addr), "192.0.2.18");
  // The rule's 24 bits plus 16 EA bits: 8 more than an IPv4 address has, which are the PSID.
  EXPECT_EQ(ai.ipv4_prefix_len, 40);
  EXPECT_EQ(ai.psid, 0x34);
  EXPECT_EQ(ai.psid_offset, 6);
  EXPECT_EQ(ai.psid_len, 8);
  // The /56 comes first, then 16 zero bits, the IPv4 address as c000:212 and the PSID as the last
  // word.
  EXPECT_TRUE(eq6(ai.ipv6_addr, "2001:db8:12:3400:0:c000:212:34"));

  const s46_mapping_rule u = rule("2001:db8::", 40, "192.0.2.0", 24, 8, 6);
  // With 8 EA bits the rule ends at bit 48, so the 0x34 behind it is ignored and does not appear
  // in the built address.
  ASSERT_EQ(s46_addrinfo_calc_from_wanprefix(&u, A6("2001:db8:12:3400::"), 56, &ai), 0);
  EXPECT_EQ(ai.type, u32(S46_ADDR_UNIQ));
  EXPECT_EQ(s4(ai.ipv4_addr), "192.0.2.18");
  EXPECT_EQ(ai.psid, 0);
  EXPECT_TRUE(eq6(ai.ipv6_addr, "2001:db8:12::c000:212:0"));

  expect_error_log("s46_addrinfo_calc_from_wanprefix: 2001:db8:12::/32: 32 < 40 ");
  expect_error_log("s46_addrinfo_calc_from_wanprefix: 2001:db9:12:3400::/56: mr did not match (2001:db8::/40)");
  // The first call fails because 32 bits are too short for a /40 rule, the second because the
  // prefix differs within the first 40 bits.
  EXPECT_EQ(s46_addrinfo_calc_from_wanprefix(&x, A6("2001:db8:12::"), 32, &ai), -1);
  EXPECT_EQ(s46_addrinfo_calc_from_wanprefix(&x, A6("2001:db9:12:3400::"), 56, &ai), -1);
  EXPECT_EQ(count_lines("32 < 40 "), 1u);
  EXPECT_EQ(count_lines("mr did not match (2001:db8::/40)"), 1u);
}

TEST_F(S46Test, BasicRuleIsTheLongestMatchLastAmongEquals) {
  s46_mapping_rule a = rule("2001:db8::", 32, "192.0.2.0", 24, 16, 6);
  s46_mapping_rule b = rule("2001:db8::", 40, "198.51.100.0", 24, 16, 6);
  s46_mapping_rule c = rule("2001:db8::", 40, "203.0.113.0", 24, 16, 6);
  s46_mapping_rule d = rule("2001:db8:12:3400::", 56, "10.0.0.0", 24, 8, 6);
  a.next = &b;
  b.next = &c;
  c.next = &d;
  // All four rules match this prefix and the /56 is the longest.
  EXPECT_EQ(s46_find_basic_mapping_rule(&a, A6("2001:db8:12:3400::"), 56), &d);
  // The /56 no longer matches; b and c are equally long, and the later one is chosen.
  EXPECT_EQ(s46_find_basic_mapping_rule(&a, A6("2001:db8:12:3500::"), 56), &c);
  // Only 36 bits are known, so just the /32 rule can be proved to match.
  EXPECT_EQ(s46_find_basic_mapping_rule(&a, A6("2001:db8:12:3400::"), 36), &a);
  EXPECT_EQ(s46_find_basic_mapping_rule(&a, A6("2001:db9::"), 56), nullptr);
}

TEST_F(S46Test, PortRestrictionOfTheWorkedExample) {
  s46_port_restriction pr;
  // m is 2, so the PSID sits at bits 2 to 9 of a port: 0x34 << 2 = 0xd0, and its mask is 0xff << 2
  // = 0x3fc.
  ASSERT_EQ(s46_port_restriction_calc(&pr, 6, 8, 0x34), 0);
  EXPECT_EQ(pr.lowmask, 0x0003);
  EXPECT_EQ(pr.highmask, 0x00fc);
  EXPECT_EQ(pr.psid_asmask, 0x00d0);
  EXPECT_EQ(pr.psid_mask, 0x03fc);
  EXPECT_EQ(pr.start_port, 1024);
  EXPECT_EQ(pr.nports, 252);
  EXPECT_EQ(pr.ports_per_range, 4);
  s46_portrange r;
  // Block 1 has the value 1 in the top 6 bits: 1024 + 0xd0 = 1232, and it is four ports long.
  ASSERT_EQ(s46_get_portrange(&pr, &r, 1), 0);
  EXPECT_EQ(r.first, 1232);
  EXPECT_EQ(r.last, 1235);
  // Six offset bits give blocks 1 to 63, so 64 is the first index past the end.
  EXPECT_EQ(s46_get_portrange(&pr, &r, 64), -1);

  ASSERT_EQ(s46_port_restriction_calc(&pr, 0, 4, 5), 0);
  EXPECT_EQ(pr.start_port, 0);
  EXPECT_EQ(pr.nports, 4096);
}

// The port of compact index i as the NAT and the identification rewrite
// number them.
u32 port_of_index(const s46_port_restriction& pr, u32 i) {
  // Adding one block skips the excluded block 0. For offset 6 and PSID 0x34, index 5 becomes 9:
  // its high part 8 is shifted to 2048, low part 1 and 0xd0 are added, giving port 2257.
  u32 v = i + (pr.start_port ? pr.ports_per_range : 0);
  return ((v & pr.highmask) << pr.psid_bits) | (v & pr.lowmask) | pr.psid_asmask;
}
// The definition of the set written a second way, by testing a port instead of building it, so
// that the check does not rest on the masks it verifies.
bool in_rfc_set(u32 port, u32 a, u32 k, u32 psid) {
  const u32 m = 16 - a - k;
  // With an offset, ports whose top a bits are all zero belong to nobody: 0 to 1023 for a = 6.
  if (a && (port >> (16 - a)) == 0) return false;
  return ((port >> m) & ((1u << k) - 1)) == psid;
}

TEST_F(S46Test, CompactIndexEnumeratesExactlyThePortSet) {
  for (u32 a = 0; a <= 16; a++) {
    for (u32 k = 0; a + k <= 16; k++) {
      if (a + k == 0) continue;  // the disabled state
      const u32 m = 16 - a - k;
      // Each of the 2^a - 1 allowed blocks has 2^m ports, for example 63 * 4 = 252. Offset 0 has a
      // single block and excludes none.
      const u32 expected = (a ? (1u << a) - 1 : 1u) << m;
      for (u32 psid = 0; psid < (1u << k); psid++) {
        s46_port_restriction pr;
        ASSERT_EQ(s46_port_restriction_calc(&pr, u8(a), u8(k), u16(psid)), 0);
        ASSERT_EQ(u32(pr.nports ? pr.nports : 65536), expected) << a << " " << k;
        // Strictly rising members of the set, as many as it has: exactly
        // the set, and in the order of the ranges.
        u32 prev = 0, i = 0;
        // Index 0 is skipped when there is an offset, because it would name the excluded block.
        for (u32 idx = a ? 1 : 0; idx < (a ? 1u << a : 1u); idx++) {
          s46_portrange r;
          ASSERT_EQ(s46_get_portrange(&pr, &r, idx), 0);
          // The end is tested inside the loop because last is itself a member of the range.
          for (u32 port = r.first;; port++) {
            const u32 p = port_of_index(pr, i);
            // Three conditions at once: the index gives the same port as the range, the port is in
            // the set by definition, and it is higher than the one before, so no port can come
            // twice.
            if (!(p == port && in_rfc_set(p, a, k, psid) && (i == 0 || p > prev)))
              FAIL() << "a " << a << " k " << k << " psid " << psid << " index " << i << " port " << p;
            prev = p;
            i++;
            if (port == r.last) break;
          }
        }
        ASSERT_EQ(i, expected);
      }
    }
  }
  s46_port_restriction pr;
  // 8 + 9 bits do not fit a 16-bit port, and PSID 0x100 needs nine bits where only eight are
  // given.
  EXPECT_EQ(s46_port_restriction_calc(&pr, 8, 9, 0), -1);
  EXPECT_EQ(s46_port_restriction_calc(&pr, 6, 8, 0x100), -1);
}

TEST_F(S46Test, FragmentIdentificationsStayInsideThePortSet) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost", "ipmasq"});
  dp_set_ipmasq_masquerading(dp);
  dpmod* m = dp->ipv4chain.head;
  const be32 src = cpu_to_be32(0xC0A8B202u);
  struct C {
    u8 a, k;
    u16 psid;
  } const cases[] = {{6, 8, 0x34}, {0, 4, 5}, {0, 12, 0xfff}, {4, 0, 0}, {1, 15, 0x7fff}, {12, 4, 0xf}};
  for (const C& c : cases) {
    ASSERT_EQ(dp_port_restriction_enable(dp, c.a, c.k, c.psid), 0);
    const u32 n = dp->port_restriction->nports;
    std::vector<bool> seen(65536);
    // As many identifications are drawn as the set has ports. If all are members and all are
    // distinct, each port was used exactly once.
    for (u32 i = 0; i < n; i++) {
      const u16 id = dpmod_snd_fragid_for_rewrite(m, src, 7);
      ASSERT_TRUE(in_rfc_set(id, c.a, c.k, c.psid)) << unsigned(c.a) << " " << unsigned(c.k) << " " << id;
      seen[id] = true;
    }
    u32 distinct = 0;
    for (bool b : seen) distinct += b;
    EXPECT_EQ(distinct, n) << "every port of the set once per round";
  }
  dp_destroy(dp);
}

TEST_F(S46Test, Rfc6052EmbeddingBothWays) {
  struct C {
    const char* prefix;
    u32 len;
    const char* addr;
  } const cases[] = {
      {"2001:db8::", 32, "2001:db8:c000:221::"},
      {"2001:db8:100::", 40, "2001:db8:1c0:2:21::"},
      {"2001:db8:122::", 48, "2001:db8:122:c000:2:2100::"},
      {"2001:db8:122:300::", 56, "2001:db8:122:3c0:0:221::"},
      {"2001:db8:122:344::", 64, "2001:db8:122:344:c0:2:2100:0"},
      {"2001:db8:122:344::", 96, "2001:db8:122:344::c000:221"},
      {"64:ff9b::", 96, "64:ff9b::c000:221"},
  };
  for (const C& c : cases) {
    u8 out[16];
    s46_rfc6052_embed(A6(c.prefix), c.len, A4("192.0.2.33"), out);
    EXPECT_TRUE(eq6(out, c.addr)) << c.prefix << "/" << c.len;
    EXPECT_EQ(s4(s46_rfc6052_extract(A6(c.addr), c.len)), "192.0.2.33") << c.addr;
  }
  u8 out[16];
  s46_rfc6052_embed(A6("2001:db8:ffff::"), 64, A4("198.51.100.1"), out);
  // Length 64 starts at byte 9, so the first byte, c6, stands alone in the low half of its word.
  EXPECT_TRUE(eq6(out, "2001:db8:ffff:0:c6:3364:100:0"));

  expect_error_log("s46_rfc6052_embed: prefix mapping len 72 is illegal, assume 64");
  s46_rfc6052_embed(A6("64:ff9b::"), 72, A4("192.0.2.33"), out);
  // The address is laid out as for length 64: the call still gives a result, and logs one line
  // about it.
  EXPECT_TRUE(eq6(out, "64:ff9b:0:0:c0:2:2100:0"));
  EXPECT_EQ(count_lines("prefix mapping len 72 is illegal, assume 64"), 1u);
}

// An IPv4 header to daddr with UDP destination port (or a fragment with
// identification id).
std::vector<u8> v4pkt(const char* daddr, u16 dport, bool frag = false, u16 id = 0) {
  // 20 bytes of IPv4 header and 8 of UDP. The checksums stay zero, as the address mapping does not
  // read them.
  std::vector<u8> p(28);
  p[0] = 0x45;
  put_be16(&p[4], id);
  // The more-fragments flag with offset 0, that is, a first fragment: it has a UDP header, yet
  // must map by its identification.
  if (frag) put_be16(&p[6], 0x2000);
  p[9] = 17;
  put_be32(&p[16], be32_to_cpu(A4(daddr)));
  put_be16(&p[22], dport);
  return p;
}

TEST_F(S46Test, DestinationsByRuleMeshAndDefault) {
  s46_map_t_rules t{};
  s46_mapping_rule bmr = rule("2001:db8::", 40, "192.0.2.0", 24, 16, 6);
  s46_mapping_rule fmr = rule("2001:db8:100::", 40, "198.51.100.0", 24, 8, 6, 1);
  // Both rules are in one list, but only the second has the forwarding flag, so the basic rule can
  // be chosen only through the bmr pointer.
  bmr.next = &fmr;
  t.rules = &bmr;
  t.bmr = &bmr;
  memcpy(t.dmr_prefix, A6("2001:db8:ffff::"), 16);
  t.dmr_prefix_len = 64;
  u8 out[16];
  // A peer in the own rule: its PSID from the destination port 1232.
  std::vector<u8> p = v4pkt("192.0.2.18", 1232);
  s46_map_t_determine_ipv6_daddr(&t, p.data(), p.size(), out);
  // 1232 >> 2 = 308 = 0x134, whose low 8 bits are PSID 0x34.
  EXPECT_TRUE(eq6(out, "2001:db8:12:3400:0:c000:212:34"));
  // A fragment maps by its identification.
  p = v4pkt("192.0.2.18", 0, true, 1236);
  s46_map_t_determine_ipv6_daddr(&t, p.data(), p.size(), out);
  // Identification 1236 is one block further: 1236 >> 2 = 0x135, so PSID 0x35. The zero
  // destination port plays no part.
  EXPECT_TRUE(eq6(out, "2001:db8:12:3500:0:c000:212:35"));
  // Outside mesh mode the forwarding rule is not used.
  p = v4pkt("198.51.100.1", 80);
  s46_map_t_determine_ipv6_daddr(&t, p.data(), p.size(), out);
  // Neither rule applies, so the IPv4 address is embedded in the default /64 prefix.
  EXPECT_TRUE(eq6(out, "2001:db8:ffff:0:c6:3364:100:0"));
  t.meshmode = 1;
  s46_map_t_determine_ipv6_daddr(&t, p.data(), p.size(), out);
  // The rule has 8 EA bits: the last address byte, 1, follows the /40 and turns 100 into 101. The
  // last word is zero because there is no PSID.
  EXPECT_TRUE(eq6(out, "2001:db8:101::c633:6401:0"));

  s46_addrinfo ai;
  // The way back: the address built above must yield its IPv4 address again, first by the
  // forwarding rule and then by the default prefix.
  ASSERT_EQ(s46_map_t_determine_remote_addrinfo(&t, A6("2001:db8:101::c633:6401:0"), &ai), 1);
  EXPECT_EQ(ai.type, u32(S46_ADDR_UNIQ));
  EXPECT_EQ(s4(ai.ipv4_addr), "198.51.100.1");
  ASSERT_EQ(s46_map_t_determine_remote_addrinfo(&t, A6("2001:db8:ffff:0:c6:3364:100:0"), &ai), 1);
  EXPECT_EQ(ai.type, u32(S46_ADDR_PUBLIC));
  EXPECT_EQ(s4(ai.ipv4_addr), "198.51.100.1");
  EXPECT_EQ(s46_map_t_determine_remote_addrinfo(&t, A6("2001:db9::1"), &ai), 0);
  be32 v4;
  // A local address is looked up by the basic rule alone.
  ASSERT_EQ(s46_map_t_determine_local_ipv4_addr(&t, A6("2001:db8:12:3400:0:c000:212:34"), &v4), 1);
  EXPECT_EQ(s4(v4), "192.0.2.18");

  s46_map_e_rules e{};
  e.rules = &bmr;
  e.bmr = &bmr;
  u8 brs[1][16];
  memcpy(brs[0], A6("2001:db8:ffff::1"), 16);
  e.brs = brs;
  e.nbrs = 1;
  s46_map_e_determine_ipv6_daddr(&e, p.data(), p.size(), out);
  EXPECT_TRUE(eq6(out, "2001:db8:ffff::1"));
  ASSERT_EQ(s46_map_e_determine_remote_addrinfo(&e, brs[0], &ai), 1);
  EXPECT_EQ(ai.type, u32(S46_ADDR_PUBLIC));
  // One bit pair away from the relay and outside the forwarding rule: relays must match in full.
  EXPECT_EQ(s46_map_e_determine_remote_addrinfo(&e, A6("2001:db8:ffff::2"), &ai), 0);

  std::string text;
  s46_mapping_rule_show_brief(&bmr, platform::testing::print_to_string, &text);
  EXPECT_EQ(text, "2001:db8::/40 192.0.2.0/24 ea_bits 16\n");
}

class Pref64Test : public S46Test {
 protected:
  void SetUp() override {
    S46Test::SetUp();
    dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
  }
  void TearDown() override {
    if (dp) dp_destroy(dp);
    // Destroying the pipe may leave prefix entries waiting for their 5 s timers; 6 s of test time
    // lets these run before the base class winds up.
    platform::advance(6000);  // delayed frees
    S46Test::TearDown();
  }
  std::vector<std::string> list() {
    std::vector<std::string> out;
    for (const s46_pref64* p = dp->s46.xlat.pref64; p; p = p->next)
      out.push_back(s6(p->prefix) + "/" + std::to_string(p->length) + " " + s46_pref64_source2str(p->source) + " " +
                    std::to_string(p->lifetime));
    return out;
  }
  datapipe* dp = nullptr;
};

TEST_F(Pref64Test, OrderRefreshAndExpiry) {
  ASSERT_EQ(s46_464xlat_config_got_pref64(dp, A6("64:ff9b::"), 96, 600, S46_PREF64_RA), 0);
  ASSERT_EQ(s46_464xlat_config_got_pref64(dp, A6("2001:db8:64::"), 96, 300, S46_PREF64_DNS), 0);
  ASSERT_EQ(s46_464xlat_config_got_pref64(dp, A6("2001:db8:65::"), 96, 100, S46_PREF64_PCP), 0);
  // The same prefix, length and source as the first call: it must refresh that entry to 900 s and
  // not add a second one.
  ASSERT_EQ(s46_464xlat_config_got_pref64(dp, A6("64:ff9b::"), 96, 900, S46_PREF64_RA), 0);
  // A zero lifetime for an unknown prefix succeeds but adds nothing, hence the count of 3 below.
  EXPECT_EQ(s46_464xlat_config_got_pref64(dp, A6("2001:db8:66::"), 96, 0, S46_PREF64_RA), 0);
  EXPECT_EQ(list(), (std::vector<std::string>{"2001:db8:65::/96 PCP 100", "64:ff9b::/96 RA 900",
                                              "2001:db8:64::/96 DNS 300"}));
  EXPECT_EQ(dp->s46.xlat.count, 3u);

  u8 out[16];
  std::vector<u8> p = v4pkt("192.0.2.33", 53);
  // The PCP prefix was added last but is listed first, so it is the one used.
  ASSERT_EQ(s46_464xlat_determine_ipv6_daddr(&dp->s46.xlat, p.data(), p.size(), out), 1);
  EXPECT_TRUE(eq6(out, "2001:db8:65::c000:221"));
  s46_addrinfo ai;
  // This prefix is second in the list and is still recognised for incoming packets.
  ASSERT_EQ(s46_464xlat_determine_remote_addrinfo(&dp->s46.xlat, A6("64:ff9b::c000:221"), &ai), 1);
  EXPECT_EQ(s4(ai.ipv4_addr), "192.0.2.33");

  // The PCP prefix expires: the control is told, the record stays 5 s.
  expect_error_log("ip4to6 not attached (464xlat_prefix_gone)");
  const size_t live = live_allocations();
  platform::advance(100 * 1000);
  EXPECT_EQ(list(), (std::vector<std::string>{"64:ff9b::/96 RA 900", "2001:db8:64::/96 DNS 300"}));
  EXPECT_EQ(dp->s46.xlat.count, 2u);
  // (This pipe has no 4to6 module: the control says so.)
  EXPECT_EQ(count_lines("ip4to6 not attached (464xlat_prefix_gone)"), 1u);
  // The expired entry is off the list but not freed: its timer is reused for the delay, so the
  // number of allocations is unchanged.
  EXPECT_EQ(live_allocations(), live);
  platform::advance(5000);
  EXPECT_EQ(live_allocations(), live - 2);  // the entry and its timer

  s46_464xlat_config_free_delayed(&dp->s46.xlat);
  EXPECT_EQ(dp->s46.xlat.count, 0u);
  EXPECT_EQ(dp->s46.xlat.pref64, nullptr);
  // The two remaining entries swap their expiry timers for delay timers, so the count stays level
  // until 5 s have passed.
  EXPECT_EQ(live_allocations(), live - 2);
  platform::advance(5000);
  // Three entries with a timer each, counted from before the first expiry.
  EXPECT_EQ(live_allocations(), live - 6);
}

TEST_F(Pref64Test, DelayedFreesAndTheirFailure) {
  s46_map_t_rules* t = s46_map_t_rules_alloc();
  ASSERT_NE(t, nullptr);
  s46_mapping_rule* r = s46_mapping_rule_alloc();
  ASSERT_NE(r, nullptr);
  s46_rule_list_append(&t->rules, r);
  // The baseline already includes the set and its rule.
  const size_t live = live_allocations();
  s46_map_t_rules_free_delayed(t);
  platform::advance(4900);
  EXPECT_EQ(live_allocations(), live + 1);  // the timer
  platform::advance(200);
  // Set, rule and timer are gone: two fewer than the baseline, as the timer was not part of it.
  EXPECT_EQ(live_allocations(), live - 2);

  s46_map_e_rules* e = s46_map_e_rules_alloc();
  ASSERT_NE(e, nullptr);
  expect_error_log("s46_map_e_rules_free_delayed: memory leak");
  platform::alloc_fail_nth(1);  // the timer
  s46_map_e_rules_free_delayed(e);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(count_lines("s46_map_e_rules_free_delayed: memory leak"), 1u);
  // After the failed setup the set still belongs to the caller and is whole, so an immediate free
  // is valid.
  s46_map_e_rules_free(e);  // what the log line says was left
}

// The control rewrites the softwire and AFTR addresses while a packet path
// reads them on another processor: every read is one whole address, never
// half of the old and half of the new one (ASan, TSan).
class S46AddrTsan : public S46Test {};
TEST_F(S46AddrTsan, AddressesAreReadWhole) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
  // The two addresses differ in every byte, so a mixture split at any byte boundary equals
  // neither.
  const A6 a("2001:db8:1:2:3:4:5:6"), b("fd00:ffff:eeee:dddd:cccc:bbbb:aaaa:9999");
  // Both are set before the reader starts, so it can never meet the cleared state and treats an
  // invalid address as a failure.
  dp_softwire_set_addr(dp, a);
  dp_softwire_set_aftr(dp, b);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    u8 x[16], y[16];
    while (!stop) {
      const int valid = dp_softwire_ipv6_addr(dp, x);
      dp_softwire_read_aftr(dp, y);
      // Each address may be the old or the new one, but the two are checked apart: nothing
      // promises that both come from the same round of writes.
      const bool whole = memcmp(x, a.b, 16) == 0 || memcmp(x, b.b, 16) == 0;
      const bool whole_aftr = memcmp(y, a.b, 16) == 0 || memcmp(y, b.b, 16) == 0;
      if (!whole || !whole_aftr || !valid) {
        ADD_FAILURE() << "torn: " << s6(x) << " " << s6(y);
        return;
      }
      reads++;
    }
  });
  while (reads.load() == 0) std::this_thread::yield();
  // Starts only after the reader has finished at least one pass, so the writes really overlap with
  // reads. Every round swaps both addresses.
  for (int i = 0; i < 20000; i++) {
    dp_softwire_set_addr(dp, i & 1 ? a : b);
    dp_softwire_set_aftr(dp, i & 1 ? b : a);
  }
  stop = true;
  // The reader uses the pipe, so it must have ended before the pipe is destroyed.
  reader.join();
  EXPECT_GT(reads.load(), 0);
  dp_destroy(dp);
}

}  // namespace
