// Vendor sub-option lookups, the DHCP match texts and matching messages.
#include "ipv4/dhcpmatch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ipv4/dhcp_testing.h"
#include "platform/testing/kernel_test.h"

namespace {

using namespace dhcptest;

// Condition texts go through the two parsers, raw option values through the vendor lookups, and
// one built DHCP message through the option parser and then the matcher. Values are assembled with
// cat and ent and handed to find43, find125 or find124, which return a Looked that owns its bytes,
// so no test handles a lookup's memory itself. Lookups and matches share the environment kEnv,
// whose messages collect in g_errors. A test that makes an allocation fail arms alloc_fail_nth
// just before the call and sets it back to 0 right after.
class DhcpMatchTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // The list outlives a single test, and tests compare it whole, so an entry left by an earlier
    // one would fail them.
    g_errors.clear();
  }
};

// ---------------------------------------------------------------------------
// Texts

struct TextCase {
  bool header;
  const char* text;
  // The pattern's length on success, or the parser's negative code; on a negative code the fields
  // below are not compared.
  int rc;
  u8 option = 0, field = 0;
  u32 enterprise = 0;
  const char* rest = "";  // what follows the cursor
};

TEST_F(DhcpMatchTest, ParserResults) {
  // "xid" fails for want of a blank after the name, while "xid " succeeds with a pattern of length
  // 0. In "124/3561/7 usp" the 7 must be present but is dropped, so field stays 0; 0xde9 is 3561
  // in hexadecimal.
  const TextCase cases[] = {
      {true, "", -1},
      {true, "xid", -1},
      {true, "bogus x", -2},
      {true, "xid ", 0, 0, 4},
      {true, "Op 01", 2, 0, 0},
      {true, "  chaddr\t 00:11:22:* tab", 10, 0, 11, 0, " tab"},
      {true, "FILE boot.*", 6, 0, 13},
      {false, "", -2},
      {false, "x", -2},
      {false, "0 x", -2},
      {false, "12/5/1 x", -3},
      {false, "125/ x", -4},
      {false, "125/3561 x", -5},
      {false, "125/3561/ x", -6},
      {false, "60 eRouter* tab", 8, 60, 0, 0, " tab"},
      {false, "125/0xde9/25 * t", 1, 125, 25, 3561, " t"},
      {false, "124/3561/7 usp", 3, 124, 0, 3561},
      {false, "124 x", 1, 124, 0, 0},
      {false, "60", 0, 60},
      {false, "0x3c   ", 0, 60},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    dhcppacketmatch m;
    const char* end = nullptr;
    int rc = c.header ? parse_dhcpheadermatch(c.text, &end, &m) : parse_dhcpoptionmatch(c.text, &end, &m);
    EXPECT_EQ(rc, c.rc);
    // A failed parse leaves both end and m.pattern null, so there is no cursor or pattern to
    // check.
    if (rc < 0) continue;
    EXPECT_EQ(m.option, c.option);
    EXPECT_EQ(m.field, c.field);
    EXPECT_EQ(m.enterprise, c.enterprise);
    // The pattern points into the text without a terminator of its own; the distance to the cursor
    // is what bounds it.
    EXPECT_EQ(end - m.pattern, rc);
    EXPECT_STREQ(end, c.rest);
  }
}

// The classifier's printed forms read back to the same match.
TEST_F(DhcpMatchTest, PrintedFormsParseBack) {
  const dhcppacketmatch ms[] = {
      {125, 25, 3561, "*"}, {124, 0, 0xFFFFFFFF, "usp"}, {60, 0, 0, "eRouter*"}, {0, 11, 0, "00:11:22:*"},
      {0, 0, 0, "01"},      {12, 0, 0, "a\\*b"},
  };
  for (const dhcppacketmatch& want : ms) {
    char line[256];
    // Option 124 is printed with its field as the third number too, since the parser refuses the
    // text without a second "/" and a number after it.
    if (want.option == 124 || want.option == 125)
      snprintf(line, sizeof line, " dhcpoption %d/0x%x/%d %s %s", want.option, want.enterprise, want.field,
               want.pattern, "clients");
    else if (want.option)
      snprintf(line, sizeof line, " dhcpoption %d %s %s", want.option, want.pattern, "clients");
    else
      snprintf(line, sizeof line, " dhcpheader %s %s %s", dhcp_hfield2str(want.field), want.pattern, "clients");
    SCOPED_TRACE(line);
    // Only the keyword is skipped; the blank after it stays and the parser has to step over it.
    const char* arg = line + (want.option ? strlen(" dhcpoption") : strlen(" dhcpheader"));
    dhcppacketmatch m;
    const char* end = nullptr;
    int rc = want.option ? parse_dhcpoptionmatch(arg, &end, &m) : parse_dhcpheadermatch(arg, &end, &m);
    // This has to stop the test on a mismatch: a negative result cast to size_t below would ask
    // for a huge string.
    ASSERT_EQ(rc, int(strlen(want.pattern)));
    EXPECT_EQ(m.option, want.option);
    EXPECT_EQ(m.field, want.field);
    EXPECT_EQ(m.enterprise, want.enterprise);
    EXPECT_EQ(std::string(m.pattern, size_t(rc)), want.pattern);
    // The cursor rests on the blank before the next word, so the caller can go on reading the rule
    // from there.
    EXPECT_STREQ(end, " clients");
  }
  EXPECT_STREQ(dhcp_hfield2str(13), "file");
  EXPECT_STREQ(dhcp_hfield2str(14), "unknown");
  EXPECT_STREQ(dhcp_hfield2str(-1), "unknown");
}

// ---------------------------------------------------------------------------
// Lookups

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// The number goes out high byte first, then one length byte, then the data: ent(3561, {0}) gives
// 00 00 0D E9 01 00. The length is cut to a byte, so data may hold at most 255 bytes.
Bytes ent(u32 e, const Bytes& data) {
  return cat({{u8(e >> 24), u8(e >> 16), u8(e >> 8), u8(e), u8(data.size())}, data});
}

// Values are looked up in a block of exactly their size, so that a read
// past them is an ASan fault.
struct Looked {
  u32 len;
  Bytes got;
};
// The lookups that hand over a fresh copy: its bytes, with the NUL after.
template <typename Find>
Looked take(const Bytes& v, Find find) {
  Bytes heap = v;
  u8* p = heap.data();
  u32 n = find(&p, u32(heap.size()));
  Looked r{n, {}};
  // On 0 the lookup has left p pointing into the vector, which must not be freed here; only a
  // nonzero result means that p was replaced by a fresh block.
  if (n) {
    r.got.assign(p, p + n);
    EXPECT_EQ(p[n], 0);
    kEnv.free(p);
  }
  return r;
}
Looked find43(const Bytes& v, u8 sub) {
  return take(v, [&](u8** p, u32 n) { return dhcp_find_43_option(&kEnv, p, n, sub); });
}
Looked find125(const Bytes& v, u32 e, u8 sub) {
  return take(v, [&](u8** p, u32 n) { return dhcp_find_125_option(&kEnv, p, n, e, sub); });
}
Looked find124(const Bytes& v, u32 e) {
  // An empty value still gets one byte, because malloc(0) may return null and the length test
  // would then go unexercised.
  u8* heap = static_cast<u8*>(malloc(v.size() ? v.size() : 1));
  if (!v.empty()) memcpy(heap, v.data(), v.size());
  // A successful lookup moves p six bytes on, past the block header and the class length, so the
  // start is kept in heap for the free.
  u8* p = heap;
  u32 n = dhcp_find_124_option(&p, u32(v.size()), e);
  Looked r{n, {}};
  // The result lies inside the value rather than in a copy, so its bytes must be taken before the
  // value is freed.
  if (n) r.got.assign(p, p + n);
  free(heap);
  return r;
}

TEST_F(DhcpMatchTest, VendorLookups) {
  // Option 1 holds "ab", the 0 is a pad byte without a length byte, and option 2 holds "c";
  // reading the pad as an option would lose option 2.
  const Bytes v43 = {1, 2, 'a', 'b', 0, 2, 1, 'c'};
  EXPECT_EQ(find43(v43, 2).got, text("c"));
  EXPECT_EQ(find43(v43, 3).len, 0u);
  EXPECT_EQ(find43({}, 1).len, 0u);
  EXPECT_EQ(find43({1, 0}, 1).len, 0u);  // present but empty: nothing to hand over
  EXPECT_EQ(find43({1, 1, 'a', 2, 5, 'b'}, 1).got, text("a"));  // what stood before a truncated one
  // The single entry also shows that the absent and empty lookups above reported nothing; 5 is the
  // length option 2 claimed, with one byte left.
  EXPECT_EQ(g_errors, std::vector<std::string>{"tst: packet to small for option 2 (length=5)"});

  const Bytes v125 = cat({ent(4491, {1, 1, 'a'}), ent(3561, {25, 1, 'x', 2, 3, 'C', 'P', 'E'})});
  EXPECT_EQ(find125(v125, 3561, 25).got, text("x"));
  EXPECT_EQ(find125(v125, 3561, 2).got, text("CPE"));
  // Sub-option 25 exists in this value, but only under 3561, so the enterprise must be compared as
  // well as the code.
  EXPECT_EQ(find125(v125, 4491, 25).len, 0u);
  EXPECT_EQ(find125(v125, 9, 1).len, 0u);
  EXPECT_EQ(find125(cat({ent(1, {1, 1, 'a'}), ent(1, {2, 1, 'b'})}), 1, 2).got, text("b"));  // in a later block
  // Each claim exceeds what is left: 5 + 9 bytes against 8 in the first row, 5 + 3 against 7 in
  // the last. Both hold a readable sub-option 25 that must still not be returned.
  const struct {
    const char* name;
    Bytes v;
  } short125[] = {
      {"first block claims more than the option holds", {0, 0, 0x0D, 0xE9, 9, 25, 1, 'x'}},
      {"a block header cut short", {0, 0, 0x0D}},
      {"a second block cut short", cat({ent(1, {}), {0, 0, 0x0D, 0xE9, 3, 25, 1}})},
  };
  for (const auto& c : short125) EXPECT_EQ(find125(c.v, 3561, 25).len, 0u) << c.name;

  // The first block's data is 6 bytes with two class entries, "usp" and "x"; only the first entry
  // is returned.
  const Bytes v124 = cat({ent(3561, {3, 'u', 's', 'p', 1, 'x'}), ent(4491, {1, 'y'})});
  EXPECT_EQ(find124(v124, 3561).got, text("usp"));
  EXPECT_EQ(find124(v124, 4491).len, 0u);  // only the first block counts
  // In the second row the ten filler bytes make the value long enough for the claimed class data,
  // so only the block's own length of 3 can refuse it. With the header alone, the zero data length
  // has to be tested before the class length byte, which would lie past the end.
  const struct {
    const char* name;
    Bytes v;
  } bad124[] = {
      {"block header only", {0, 0, 0x0D, 0xE9, 0}},
      {"class data longer than its block", cat({ent(3561, {10, 'u', 's'}), Bytes(10, 'z')})},
      {"block longer than the value", {0, 0, 0x0D, 0xE9, 4, 3, 'u'}},
      {"empty class data", ent(3561, {0})},
      {"under 5 bytes", {0, 0, 0x0D, 0xE9}},
  };
  for (const auto& c : bad124) EXPECT_EQ(find124(c.v, 3561).len, 0u) << c.name;
}

TEST_F(DhcpMatchTest, Extract125String) {
  const Bytes v = ent(3561, {2, 3, 'C', 'P', 'E', 3, 0});
  // The entry borrows the vector's bytes; this works because the extraction only reads them, and
  // the entry must not be passed to dhcp_free_options.
  dhcp_parsed_option e{u32(v.size()), const_cast<u8*>(v.data())};
  char* s = dhcp_extract_125_string(&kEnv, &e, 3561, 2);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "CPE");
  kEnv.free(s);
  // Unlike the find functions, which free an empty value and report 0, this one returns a block
  // holding just the NUL, and the caller still has to free it.
  s = dhcp_extract_125_string(&kEnv, &e, 3561, 3);  // present and empty
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  kEnv.free(s);
  EXPECT_EQ(dhcp_extract_125_string(&kEnv, &e, 3561, 4), nullptr);
  dhcp_parsed_option none{};
  EXPECT_EQ(dhcp_extract_125_string(&kEnv, &none, 3561, 2), nullptr);
  // The first allocation is the table the block is parsed into, so the failure comes before the
  // sub-option is looked for.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(dhcp_extract_125_string(&kEnv, &e, 3561, 2), nullptr);
  platform::alloc_fail_nth(0);
  // Only the failed allocation is reported; the absent sub-option and the entry without a value
  // gave null silently.
  EXPECT_EQ(g_errors, std::vector<std::string>{"tst: malloc for option 125 enterprise 3561 suboption 2 failed"});
}

// ---------------------------------------------------------------------------
// Matching

Bytes match_message() {
  // The option lengths are written by hand and must follow the data: 125 holds 8 + 13 = 21 bytes,
  // 124 holds 5 + 6 = 11. A wrong one would shift every option after it.
  Bytes opts = cat({{53, 1, 1},
                    {60, 10},
                    text("eRouter1.0"),
                    {54, 4, 192, 168, 1, 1},
                    {61, 7, 1, 0x00, 0x1A, 0x2B, 0x33, 0x44, 0x55},
                    {12, 4},
                    text("Host"),
                    {16, 3, 'a', 'b', 'c'},
                    {125, 21},
                    ent(4491, {1, 1, 'a'}),
                    ent(3561, {25, 1, 'x', 2, 3, 'C', 'P', 'E'}),
                    {124, 11},
                    ent(3561, {3, 'u', 's', 'p', 1, 'x'}),
                    {255}});
  Bytes m = message(opts, text("boot.bin"), text("srv"));
  const u8 mac[6] = {0x00, 0x1A, 0x2B, 0x33, 0x44, 0x55};
  // Offset 28 is chaddr and 12 is ciaddr, as in dhcp_hdr_desc.
  memcpy(&m[28], mac, 6);
  const u8 ciaddr[4] = {192, 168, 1, 100};
  memcpy(&m[12], ciaddr, 4);
  return m;
}

TEST_F(DhcpMatchTest, PacketMatches) {
  const Bytes msg = match_message();
  // It can stay uninitialised because dhcp_parse_options clears the table before anything else.
  dhcp_parsed_options t;
  ASSERT_EQ(dhcp_parse_options(&kEnv, msg.data(), u32(msg.size()), &t), 0);
  // Header fields compare without regard to case, option text with it: "file BOOT.*" matches and
  // "12 host" does not. Hexadecimal fields need both digits of a byte, so "htype 1" fails against
  // two-character text, and an empty pattern matches neither chaddr nor xid.
  const struct {
    bool header;
    const char* text;
    int want;
  } rows[] = {
      {true, "chaddr 00:1a:2b:*", 1},
      {true, "chaddr 00:1A:2B:33:44:55", 1},
      {true, "chaddr 00:AA:*", 0},
      {true, "chaddr ", 0},
      {true, "xid ", 0},
      {true, "xid 12345678", 1},
      {true, "xid 1234*", 1},
      {true, "Op 01", 1},
      {true, "op 02", 0},
      {true, "flags 8000", 1},
      {true, "htype 1", 0},
      {true, "ciaddr 192.168.*", 1},
      {true, "giaddr 0.0.0.0", 1},
      {true, "sname srv", 1},
      {true, "file BOOT.*", 1},
      {true, "file boot", 0},
      {false, "60 eRouter*", 1},
      {false, "60 erouter*", 0},
      {false, "125/3561/25 *", 1},
      {false, "125/3561/2 CPE", 1},
      {false, "125/4491/25 *", 0},
      {false, "125/9/1 *", 0},
      {false, "124/3561/0 usp", 1},
      {false, "124/4491/0 *", 0},
      {false, "54 192.168.*", 1},
      {false, "54 192.168.1.1?", 0},
      {false, "61 00:1a:2b:*", 1},
      {false, "12 Host", 1},
      {false, "12 host", 0},
      {false, "16 abc", 1},  // an address option too short for dotted form is text
      {false, "99 *", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    dhcppacketmatch m;
    const char* end;
    int rc = r.header ? parse_dhcpheadermatch(r.text, &end, &m) : parse_dhcpoptionmatch(r.text, &end, &m);
    ASSERT_GE(rc, 0);
    // The matcher needs a terminated pattern, so the counted bytes are copied; the string must
    // live until the match below has run.
    std::string pattern(m.pattern, size_t(rc));
    m.pattern = pattern.c_str();
    EXPECT_EQ(dhcp_packet_matches(&kEnv, msg.data(), u32(msg.size()), &t, &m), r.want);
  }
  // Under 236 bytes no header field is there to match.
  const dhcppacketmatch op{0, 0, 0, "01"};
  EXPECT_EQ(dhcp_packet_matches(&kEnv, msg.data(), DHCP_HEADER_LEN, &t, &op), 1);
  EXPECT_EQ(dhcp_packet_matches(&kEnv, msg.data(), DHCP_HEADER_LEN - 1, &t, &op), 0);
  // "*" would match any text, so the 0 can only come from the index check, 13 being the last
  // field.
  const dhcppacketmatch bad_field{0, 14, 0, "*"};
  EXPECT_EQ(dhcp_packet_matches(&kEnv, msg.data(), u32(msg.size()), &t, &bad_field), 0);
  // No text buffer: no match.
  const dhcppacketmatch host{12, 0, 0, "Host"};
  platform::alloc_fail_nth(1);
  // The same condition matches in the table above, so the 0 here comes from the failed text
  // buffer.
  EXPECT_EQ(dhcp_packet_matches(&kEnv, msg.data(), u32(msg.size()), &t, &host), 0);
  platform::alloc_fail_nth(0);
  dhcp_free_options(&kEnv, &t);
}

// A client identifier that is not of hardware type 1 with six bytes never
// matches; the match reads only the bytes the value holds.
TEST_F(DhcpMatchTest, ClientIdentifierShapes) {
  // Type byte and address need 7 bytes. An eighth is ignored, since only the six after the type
  // are printed, while six bytes in all or a type of 0 give no match.
  const struct {
    Bytes v;
    int want;
  } rows[] = {
      {{1, 0, 0x1A, 0x2B, 0x33, 0x44, 0x55}, 1},
      {{1, 0, 0x1A, 0x2B, 0x33, 0x44, 0x55, 0x66}, 1},
      {{1, 0, 0x1A, 0x2B, 0x33, 0x44}, 0},
      {{0, 0, 0x1A, 0x2B, 0x33, 0x44, 0x55}, 0},
  };
  const dhcppacketmatch m{61, 0, 0, "00:1A:2B:*"};
  for (const auto& r : rows) {
    // It must start zeroed, because dhcp_set_option first frees whatever value the entry holds.
    dhcp_parsed_options t{};
    ASSERT_EQ(dhcp_set_option(&kEnv, &t, 61, u32(r.v.size()), r.v.data()), 0);
    // An option condition is answered from the table alone, so a null message of length 0 will do.
    EXPECT_EQ(dhcp_packet_matches(&kEnv, nullptr, 0, &t, &m), r.want);
    dhcp_free_options(&kEnv, &t);
  }
}

}  // namespace
