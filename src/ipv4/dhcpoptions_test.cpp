// The DHCPv4 option codec: parsing received messages, building option
// areas from records, and the environments of client and server.
#include "ipv4/dhcpoptions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "ipv4/dhcp_testing.h"
#include "platform/testing/kernel_test.h"
#include "support/xxxmsg.h"

namespace {

using namespace dhcptest;

// Each test gets its own fixture with one option table, t. Parsing adds to whatever t already
// holds, so a test that parses several messages must empty it with dhcp_free_options between them.
class DhcpOptionsTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    debug_gethandle("conffree");  // made by the first release of a record list
    KernelTest::SetUp();
    g_errors.clear();
    g_allocs = 0;
  }
  void TearDown() override {
    // Some tests, such as ParseAllocations, end with values still in t. They go back before the
    // base TearDown runs, so that they do not count as leaks.
    dhcp_free_options(&kEnv, &t);
    KernelTest::TearDown();
  }
  // Presence is judged by the value pointer and not by the length, so an option received with
  // length 0 shows up as an empty Bytes, while an absent one has no key. The row with a 52 of
  // length 0 depends on this difference.
  std::map<int, Bytes> entries() const {
    std::map<int, Bytes> m;
    for (int c = 0; c < 256; c++)
      if (t.opt[c].val) m[c] = Bytes(t.opt[c].val, t.opt[c].val + t.opt[c].len);
    return m;
  }
  // Every value is followed by a NUL that its length does not count.
  void expect_terminated() const {
    // This reads the byte at index len, so every stored value needs a block of at least len + 1
    // bytes, a zero-length one included.
    for (int c = 0; c < 256; c++) {
      if (t.opt[c].val) {
        EXPECT_EQ(t.opt[c].val[t.opt[c].len], 0) << "option " << c;
      }
    }
  }
  dhcp_parsed_options t{};
};

// n must be at least b.size(), or the unsigned subtraction wraps. pad_to({12}, 128) gives 127
// zeros and then 12: the parser skips the zeros as pad options and meets the code with no length
// byte behind it.
Bytes pad_to(Bytes b, size_t n) {
  b.insert(b.begin(), n - b.size(), 0);  // pads in front: the last bytes stand at the field's end
  return b;
}

struct ParseCase {
  const char* name;
  Bytes options, file, sname;
  int rc;
  // What t must hold after the call, also when rc is -1: options parsed before the bad one stay in
  // the table until the caller frees them.
  std::map<int, Bytes> want;
  // When this is null the parse must print nothing, even if it fails. A wrong cookie and a message
  // shorter than 240 bytes are refused silently.
  const char* error = nullptr;  // the one message expected
  size_t cut = 0;               // message length; 0 for all of it
  bool bad_cookie = false;
};

TEST_F(DhcpOptionsTest, ParseTable) {
  // The value of option 52 selects the further areas: 1 is file, 2 is sname, 3 is both. In the
  // first row, options gives 55 the bytes 1, 3 and 6, file adds 15 and sname adds 28, hence 1, 3,
  // 6, 15, 28. Only a 52 in the options area counts: one inside file is stored by concatenation,
  // giving {1, 2}, but opens no other area.
  const ParseCase cases[] = {
      {"repeats concatenate: options, then file, then sname",
       {55, 2, 1, 3, 52, 1, 3, 55, 1, 6},
       {55, 1, 15, 255},
       {55, 1, 28, 255},
       0,
       {{55, {1, 3, 6, 15, 28}}, {52, {3}}}},
      {"overload 2 parses only sname", {52, 1, 2}, {12, 1, 'f', 255}, {12, 1, 's'}, 0, {{52, {2}}, {12, {'s'}}}},
      {"no overload never reads file or sname", {53, 1, 1}, {12, 1, 'f'}, {12, 1, 's'}, 0, {{53, {1}}}},
      {"pads anywhere", {0, 0, 53, 1, 1, 0, 0, 0, 54, 4, 10, 0, 0, 1, 0}, {}, {}, 0,
       {{53, {1}}, {54, {10, 0, 0, 1}}}},
      {"an end mid-area ends only that area",
       {52, 1, 3, 255, 12, 1, 'x'},
       {15, 1, 'd', 255, 12, 1, 'y'},
       {255, 14, 1, 'z'},
       0,
       {{52, {3}}, {15, {'d'}}}},
      {"empty options area", {}, {}, {}, 0, {}},
      {"length past the area", {53, 1, 1, 12, 10, 'a', 'b'}, {}, {}, -1, {{53, {1}}},
       "tst: packet to small for option 12 (length=10)"},
      {"a code as the last byte of the message", {53, 1, 1, 12}, {}, {}, -1, {{53, {1}}},
       "tst: packet to small for option 12 (length=0)"},
      {"a code as the last byte of file", {52, 1, 1}, pad_to({12}, DHCP_FILE_LEN), {}, -1, {{52, {1}}},
       "tst: packet to small for option 12 (length=0)"},
      {"file options past its 128 bytes never read into sname", {52, 1, 3}, pad_to({12, 10, 'a'}, DHCP_FILE_LEN),
       {15, 1, 's'}, -1, {{52, {3}}}, "tst: packet to small for option 12 (length=10)"},
      {"a 52 inside file starts no further pass", {52, 1, 1}, {52, 1, 2, 255}, {12, 1, 's'}, 0, {{52, {1, 2}}}},
      {"a 52 of length 0 overloads nothing", {52, 0}, {12, 1, 'f'}, {12, 1, 's'}, 0, {{52, {}}}},
      {"cookie mismatch", {53, 1, 1}, {}, {}, -1, {}, nullptr, 0, true},
      {"239 bytes", {}, {}, {}, -1, {}, nullptr, 239},
      {"header and cookie only", {}, {}, {}, 0, {}, nullptr, 240},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_errors.clear();
    Bytes m = message(c.options, c.file, c.sname);
    // The cookie is 99, 130, 83, 99, so 98 spoils only its last byte. A check that compared fewer
    // than all four bytes would let this row through.
    if (c.bad_cookie) m[DHCP_COOKIE_OFFSET + 3] = 98;
    if (c.cut) m.resize(c.cut);  // exact size: a read past it is an ASan fault
    EXPECT_EQ(dhcp_parse_options(&kEnv, m.data(), u32(m.size()), &t), c.rc);
    EXPECT_EQ(entries(), c.want);
    expect_terminated();
    if (c.error)
      EXPECT_EQ(g_errors, std::vector<std::string>{c.error});
    else
      EXPECT_TRUE(g_errors.empty());
    // Needed after failed rows too, since they may leave values behind. The check that follows
    // proves that the entries are reset as well as freed; a stale pointer would make the next row
    // append to freed memory.
    dhcp_free_options(&kEnv, &t);
    EXPECT_TRUE(entries().empty());
  }
}

// One allocation per distinct code, in the code's final size; a failed
// one leaves what was parsed for dhcp_free_options (the fixture's leak
// check proves it freed). An area parsed onto an entry that is already
// there concatenates, and a failure then keeps the old value whole.
TEST_F(DhcpOptionsTest, ParseAllocations) {
  // Four options but three codes: 55 comes twice, with 1 and 2 bytes, and gets a single block for
  // all 3. That is why three allocations are expected below.
  const Bytes m = message({53, 1, 1, 55, 1, 1, 54, 4, 1, 2, 3, 4, 55, 2, 3, 6});
  g_allocs = 0;
  ASSERT_EQ(dhcp_parse_options(&kEnv, m.data(), u32(m.size()), &t), 0);
  EXPECT_EQ(g_allocs, 3u);
  EXPECT_EQ(entries(), (std::map<int, Bytes>{{53, {1}}, {54, {1, 2, 3, 4}}, {55, {1, 3, 6}}}));
  dhcp_free_options(&kEnv, &t);

  // Blocks are requested in the order in which the codes first appear: 53, 55, 54. In the third
  // row 55 holds only {1}, because its second part stands after the 54 that failed; its length
  // counts the bytes copied so far, not the room reserved.
  const struct {
    u64 nth;
    const char* error;
    std::map<int, Bytes> left;
  } rows[] = {
      {1, "tst alloc memory for option 53 failed", {}},
      {2, "tst alloc memory for option 55 failed", {{53, {1}}}},
      {3, "tst alloc memory for option 54 failed", {{53, {1}}, {55, {1}}}},
  };
  for (const auto& r : rows) {
    g_errors.clear();
    platform::alloc_fail_nth(r.nth);
    EXPECT_EQ(dhcp_parse_options(&kEnv, m.data(), u32(m.size()), &t), -1);
    // Failure injection is switched off before the results are examined, so that it cannot hit an
    // allocation made outside the parse.
    platform::alloc_fail_nth(0);
    EXPECT_EQ(g_errors, std::vector<std::string>{r.error});
    EXPECT_EQ(entries(), r.left);
    expect_terminated();
    dhcp_free_options(&kEnv, &t);
  }

  // The second buffer extends 55 from two bytes to three, which takes a new block. When that
  // allocation fails, parsing stops there, so 12 is not stored either.
  const Bytes first = {55, 2, 1, 3}, more = {55, 1, 6, 12, 1, 'h'};
  ASSERT_EQ(dhcp_parse_option_buffer(&kEnv, first.data(), u32(first.size()), &t), 0);
  g_errors.clear();
  platform::alloc_fail_nth(1);
  EXPECT_EQ(dhcp_parse_option_buffer(&kEnv, more.data(), u32(more.size()), &t), -1);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(g_errors, std::vector<std::string>{"tst: alloc memory for option 55 failed"});
  EXPECT_EQ(entries(), (std::map<int, Bytes>{{55, {1, 3}}}));
  // Parsing the same buffer again must give {1, 3, 6}. Had the failed attempt already appended its
  // byte, the 6 would appear twice.
  ASSERT_EQ(dhcp_parse_option_buffer(&kEnv, more.data(), u32(more.size()), &t), 0);
  EXPECT_EQ(entries(), (std::map<int, Bytes>{{55, {1, 3, 6}}, {12, {'h'}}}));
  expect_terminated();
}

TEST_F(DhcpOptionsTest, SetAndFreeOneOption) {
  const u8 a[3] = {1, 2, 3}, b[1] = {9};
  // Codes 1 to 255 are accepted. 0 is the pad option and 256 lies outside the table, while 255 can
  // be stored here even though it ends an area on the wire.
  EXPECT_EQ(dhcp_set_option(&kEnv, &t, 0, 1, a), -1);
  EXPECT_EQ(dhcp_set_option(&kEnv, &t, 256, 1, a), -1);
  EXPECT_EQ(dhcp_free_option(&kEnv, &t, 0), -1);
  EXPECT_EQ(dhcp_set_option(&kEnv, &t, 255, 3, a), 0);
  EXPECT_EQ(dhcp_set_option(&kEnv, &t, 255, 1, b), 0);  // the old value is freed
  EXPECT_EQ(entries(), (std::map<int, Bytes>{{255, {9}}}));
  expect_terminated();
  // The old value is released before the new block is requested, so a failed set leaves the option
  // absent and does not bring {9} back. This differs from concatenation while parsing, which keeps
  // the old value on failure.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(dhcp_set_option(&kEnv, &t, 255, 3, a), -1);
  platform::alloc_fail_nth(0);
  EXPECT_TRUE(entries().empty());
  g_errors.clear();
  EXPECT_EQ(dhcp_set_option(&kEnv, &t, 7, 3, a), 0);
  EXPECT_EQ(dhcp_free_option(&kEnv, &t, 7), 0);
  EXPECT_TRUE(entries().empty());
}

// ---------------------------------------------------------------------------
// Building

struct Built {
  // The whole buffer is kept, not just the first len bytes, so that tests can look for writes
  // beyond the end. opts stays empty when building failed and len is 0.
  Bytes msg;
  u32 len = 0;
  std::vector<std::pair<u8, Bytes>> opts;
};

Built build(const OptList& l, int terminate = 0) {
  Built b;
  // The filler makes untouched bytes recognisable: any position that no longer holds 0xEE was
  // written by the builder.
  b.msg.assign(DHCP_CONS_MAX_LEN, 0xEE);
  // The returned length counts from the start of the header, not from the options, and is 0 when
  // nothing could be built.
  b.len = dhcp_cons_options(&kEnv, b.msg.data(), l.head(), terminate);
  if (b.len) b.opts = pieces(b.msg.data(), b.len);
  return b;
}

using Opts = std::vector<std::pair<u8, Bytes>>;

TEST_F(DhcpOptionsTest, BuildEveryMemberType) {
  const u8 prefix[16] = {0x20, 0x01, 0x0d, 0xb8};
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture anything; the 6rd prefix reaches
    // them as the second argument instead.
    void (*fill)(OptList&, const u8*);
    // Numbers are expected in network byte order: -3600 is 0xFFFFF1F0 and enterprise 3561 is
    // 0x00000DE9. The length after an enterprise number covers the element headers too: "usp" and
    // "x" in a vendor class take 1 + 3 + 1 + 1 = 6 bytes.
    Opts want;
  } rows[] = {
      {"IPADDR", [](OptList& l, const u8*) { l.addr(54, ip(192, 168, 1, 1)); }, {{54, {192, 168, 1, 1}}}},
      {"TIMEOFFSET", [](OptList& l, const u8*) { l.num32(2, -3600); }, {{2, {0xFF, 0xFF, 0xF1, 0xF0}}}},
      {"IPADDRLIST", [](OptList& l, const u8*) { l.addrs(6, {ip(1, 2, 3, 4), ip(5, 6, 7, 8)}); },
       {{6, {1, 2, 3, 4, 5, 6, 7, 8}}}},
      {"STRING", [](OptList& l, const u8*) { l.str(60, "eRouter1.0"); }, {{60, text("eRouter1.0")}}},
      {"USHORT", [](OptList& l, const u8*) { l.u16v(57, 1500); }, {{57, {0x05, 0xDC}}}},
      {"BYTE", [](OptList& l, const u8*) { l.byte(53, 3); }, {{53, {3}}}},
      {"BOOL", [](OptList& l, const u8*) { l.flag(19, 42); }, {{19, {1}}}},
      {"BOOL false", [](OptList& l, const u8*) { l.flag(19, 0); }, {{19, {0}}}},
      {"ipnet list", [](OptList& l, const u8*) { l.nets(21, {{ip(10, 0, 0, 0), ip(255, 0, 0, 0)}}); },
       {{21, {10, 0, 0, 0, 255, 0, 0, 0}}}},
      {"w_tab list", [](OptList& l, const u8*) { l.words(25, {68, 1500}); }, {{25, {0, 68, 0x05, 0xDC}}}},
      {"b_tab list", [](OptList& l, const u8*) { l.bytes(55, {1, 3, 6}); }, {{55, {1, 3, 6}}}},
      {"generic_option list, an element without data left out",
       [](OptList& l, const u8*) { l.subs(43, {{1, text("ab")}, {2, {}, true}, {3, {7}}}); },
       {{43, {1, 2, 'a', 'b', 3, 1, 7}}}},
      {"relay agent information",
       [](OptList& l, const u8*) { l.subs(82, {{1, text("eth0")}}); }, {{82, {1, 4, 'e', 't', 'h', '0'}}}},
      {"vendor class", [](OptList& l, const u8*) { l.vclass(124, {{3561, {text("usp"), text("x")}}}); },
       {{124, {0, 0, 0x0D, 0xE9, 6, 3, 'u', 's', 'p', 1, 'x'}}}},
      {"vendor specific",
       [](OptList& l, const u8*) { l.vspec(125, {{3561, {{1, text("ab")}, {2, {}}}}}); },
       {{125, {0, 0, 0x0D, 0xE9, 6, 1, 2, 'a', 'b', 2, 0}}}},
      {"pcp servers, an element without addresses as one length byte 0",
       [](OptList& l, const u8*) { l.pcp(158, {{ip(1, 1, 1, 1), ip(2, 2, 2, 2)}, {}}); },
       {{158, {8, 1, 1, 1, 1, 2, 2, 2, 2, 0}}}},
      {"6rd",
       [](OptList& l, const u8* p) { l.sixrd(212, 8, 32, p, {ip(192, 0, 2, 1)}); },
       {{212, {8, 32, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1}}}},
      {"a code without variant is skipped", [](OptList& l, const u8*) { l.add(62); }, {}},
      {"empty list and empty text skipped",
       [](OptList& l, const u8*) {
         l.addrs(3, {});
         l.str(15, "");
       },
       {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    OptList l;
    r.fill(l, prefix);
    g_allocs = 0;
    Built b = build(l);
    EXPECT_EQ(b.opts, r.want);
    EXPECT_EQ(g_allocs, 2u);  // the working buffer and the priority list
    size_t area = 0;
    // Each piece costs a code byte and a length byte besides its value, and the end option adds
    // the final 1. For the skipped rows the area is 0, yet a message holding just cookie and end
    // option is still built, with a length other than 0.
    for (auto& [c, v] : b.opts) area += 2 + v.size();
    EXPECT_EQ(b.len, DHCP_OPTIONS_OFFSET + area + 1);
    EXPECT_EQ(b.msg[b.len - 1], DHCP_OPTION_END);
    EXPECT_EQ(Bytes(b.msg.begin() + DHCP_COOKIE_OFFSET, b.msg.begin() + DHCP_OPTIONS_OFFSET),
              Bytes(DHCP_COOKIE, DHCP_COOKIE + 4));
    // Reading at b.len is valid because these rows are short. A message that fills the budget has
    // b.len equal to the buffer size, so this check cannot be moved there.
    EXPECT_EQ(b.msg[b.len], 0xEE);  // nothing written past the end option
    EXPECT_EQ(b.msg[0], 0xEE);      // nor into the header
  }
}

TEST_F(DhcpOptionsTest, BuildPriorityOrderAndFirstRecord) {
  // Records are added in nearly the reverse of the order expected, which shows that the priority
  // list decides and not the list position. Of the two records for 12, the one added first wins.
  OptList l;
  l.subs(82, {{1, {1}}});
  l.str(12, "first");
  l.str(12, "second");
  l.bytes(61, {1, 2});
  l.num32(51, 3600);
  l.byte(53, 1);
  Built b = build(l);
  EXPECT_EQ(b.opts, (Opts{{53, {1}}, {51, {0, 0, 0x0E, 0x10}}, {61, {1, 2}}, {12, text("first")}, {82, {1, 1, 1}}}));
}

TEST_F(DhcpOptionsTest, BuildLongValuesAndTheBudget) {
  const std::string name(300, 'h');
  {
    SCOPED_TRACE("a 300-character host name in pieces of 255 and 45");
    OptList l;
    l.str(12, name.c_str());
    Built b = build(l);
    ASSERT_EQ(b.opts.size(), 2u);
    EXPECT_EQ(b.opts[0], (std::pair<u8, Bytes>{12, text(name.substr(0, 255))}));
    EXPECT_EQ(b.opts[1], (std::pair<u8, Bytes>{12, text(name.substr(255))}));
    // 304 is the 300 characters plus a code and a length byte for each of the two pieces; the last
    // 1 is the end option.
    EXPECT_EQ(b.len, DHCP_OPTIONS_OFFSET + 304 + 1);
  }
  {
    SCOPED_TRACE("no room: the host name left out whole, a later small option still taken");
    OptList l;
    l.str(15, "lan");
    l.str(12, name.c_str());
    // Option 60 ranks before 12 and takes 102 of the 305 bytes, leaving 203. The host name needs
    // 304 and is dropped rather than cut, then "lan" still fits with 5.
    l.str(60, std::string(100, 'v').c_str());
    Built b = build(l);
    EXPECT_EQ(b.opts, (Opts{{60, text(std::string(100, 'v'))}, {15, text("lan")}}));
  }
  {
    SCOPED_TRACE("exactly the budget");
    OptList l;
    l.str(60, std::string(255, 'a').c_str());
    l.str(15, std::string(46, 'b').c_str());  // 257 + 48 = 305
    l.str(40, "c");
    Built b = build(l);
    EXPECT_EQ(b.opts, (Opts{{60, text(std::string(255, 'a'))}, {15, text(std::string(46, 'b'))}}));
    // The end option is not charged to the 305 bytes: its byte is reserved, so the full area plus
    // terminator exactly reaches the buffer size. Option 40 would need 3 more bytes and is left
    // out.
    EXPECT_EQ(b.len, DHCP_CONS_MAX_LEN);
  }
}

TEST_F(DhcpOptionsTest, BuildTerminatesTexts) {
  OptList l;
  l.str(12, "host");
  // A null text counts as empty. With termination it becomes a single NUL of length 1; without it,
  // nothing is left to send and the option is skipped.
  l.str(15, nullptr);
  l.str(66, "tftp");  // a text record of an opaque format gets no NUL
  Built with = build(l, 1);
  EXPECT_EQ(with.opts, (Opts{{12, {'h', 'o', 's', 't', 0}}, {15, {0}}, {66, text("tftp")}}));
  Built without = build(l, 0);
  EXPECT_EQ(without.opts, (Opts{{12, text("host")}, {66, text("tftp")}}));
}

TEST_F(DhcpOptionsTest, BuildClasslessRoutes) {
  // RFC 3442's destination descriptors, row by row, then host bits masked,
  // and the gateway after each.
  const struct {
    be32 dst;
    u8 len;
    Bytes want;
  } rows[] = {
      {ip(0, 0, 0, 0), 0, {0}},
      {ip(10, 0, 0, 0), 8, {8, 10}},
      {ip(10, 0, 0, 0), 24, {24, 10, 0, 0}},
      {ip(10, 17, 0, 0), 16, {16, 10, 17}},
      {ip(10, 27, 129, 0), 24, {24, 10, 27, 129}},
      {ip(10, 229, 0, 128), 25, {25, 10, 229, 0, 128}},
      {ip(10, 198, 122, 47), 32, {32, 10, 198, 122, 47}},
      {ip(10, 1, 2, 3), 8, {8, 10}},
      {ip(172, 16, 255, 255), 12, {12, 172, 16}},
  };
  for (const auto& r : rows) {
    // Both codes must carry the same encoding, so each row runs for 121 and 249 alike.
    for (int code : {121, 249}) {
      OptList l;
      l.routes(code, {{r.dst, r.len, ip(192, 168, 1, 1)}});
      Bytes want = r.want;
      want.insert(want.end(), {192, 168, 1, 1});
      EXPECT_EQ(build(l).opts, (Opts{{u8(code), want}})) << int(r.len);
    }
  }
}

// An enterprise whose data needs more than one length byte holds is left
// out; the others are built, and with none left the option is skipped.
TEST_F(DhcpOptionsTest, BuildLeavesOutOversizedEnterprises) {
  // 300 bytes cannot be expressed in a one-byte length. Unlike a long host name, an element with
  // its own inner length cannot be split into pieces.
  const Bytes big(300, 'x');
  OptList l;
  l.vclass(124, {{1, {big}}, {3561, {text("usp")}}});
  l.vspec(125, {{3561, {{1, big}}}, {4491, {{2, text("ab")}}}});
  l.vclass(124, {});  // a second 124 is never used
  Built b = build(l);
  EXPECT_EQ(b.opts, (Opts{{124, {0, 0, 0x0D, 0xE9, 4, 3, 'u', 's', 'p'}},  // 3561
                          {125, {0, 0, 0x11, 0x8B, 4, 2, 2, 'a', 'b'}}}));  // 4491

  OptList only;
  only.vclass(124, {{1, {big}}});
  // Each element fits a length byte alone, but together they need 202 + 62 = 264 bytes, more than
  // the enterprise's single length byte can hold.
  only.vspec(125, {{1, {{1, Bytes(200, 'y')}, {2, Bytes(60, 'z')}}}});
  only.subs(43, {{1, big}});
  EXPECT_TRUE(build(only).opts.empty());
}

TEST_F(DhcpOptionsTest, BuildWithoutWorkingMemory) {
  OptList l;
  l.byte(53, 1);
  // These are the two allocations that BuildEveryMemberType counts. Whichever fails, the result is
  // 0 and the buffer stays untouched, cookie included.
  for (u64 nth : {1, 2}) {
    Bytes msg(DHCP_CONS_MAX_LEN, 0xEE);
    platform::alloc_fail_nth(nth);
    EXPECT_EQ(dhcp_cons_options(&kEnv, msg.data(), l.head(), 0), 0u);
    platform::alloc_fail_nth(0);
    EXPECT_EQ(msg, Bytes(DHCP_CONS_MAX_LEN, 0xEE));
  }
}

TEST_F(DhcpOptionsTest, ConstantTables) {
  EXPECT_EQ(dhcp_option_default_priority_list[0], 50);
  EXPECT_EQ(dhcp_option_default_priority_list[13], 12);
  EXPECT_EQ(dhcp_option_default_priority_list[14], 7);
  EXPECT_EQ(dhcp_option_default_priority_list[57], 55);
  EXPECT_EQ(dhcp_option_default_priority_list[65], 62);
  EXPECT_EQ(dhcp_option_default_priority_list[249], 254);
  // The table is indexed directly by option code, so an inserted or missing row would shift every
  // later lookup.
  for (int c = 0; c < 256; c++) EXPECT_EQ(dhcp_options[c].code, c);
  const std::map<std::string, std::vector<int>> formats = {
      {"", {0}},       {"I", {1, 16, 28, 32, 50, 54}}, {"l", {2}},       {"IA", {3, 11, 41, 42, 44, 45, 48, 49, 85}},
      {"t", {12, 14, 15, 17, 18, 40, 47, 56, 60, 77}}, {"S", {13, 22, 26, 57}},
      {"f", {19, 20, 27, 29, 30, 31, 34, 36, 39}},
      {"IIA", {21, 33}}, {"B", {23, 37, 46, 52, 53}}, {"L", {24, 35, 38, 51, 58, 59}}, {"SA", {25}},
      {"BA", {55}},    {"X", {43, 61, 76, 78, 84, 86, 254}}, {"e", {255}}};
  for (auto& [f, codes] : formats)
    for (int c : codes) EXPECT_STREQ(dhcp_options[c].format, f.c_str()) << c;
  const char* names[] = {"op", "htype", "hlen", "hops", "xid", "secs", "flags", "ciaddr", "yiaddr", "siaddr", "giaddr",
                         "chaddr", "sname", "file"};
  for (int i = 0; i < DHCP_HDR_NFIELDS; i++) {
    EXPECT_STREQ(dhcp_hdr_desc[i].name, names[i]);
    // No described field may reach past the fixed header, or code walking this table would read
    // into the cookie.
    EXPECT_LE(dhcp_hdr_desc[i].offset + dhcp_hdr_desc[i].size, int(DHCP_HEADER_LEN));
  }
}

// The client's and the server's environments go through the datapipe
// environment: its allocator and its error print.
class DhcpEnvTest : public dptest::DpTest {};

TEST_F(DhcpEnvTest, ClientAndServerUseTheDatapipeEnvironment) {
  EXPECT_STREQ(dhcpc_dhcp_env.name, "dhcpc");
  EXPECT_STREQ(dhcpd_dhcp_env.name, "dhcpd");
  for (const dhcp_env* env : {&dhcpc_dhcp_env, &dhcpd_dhcp_env}) {
    dhcp_parsed_options t;
    // The message breaks off after code 12, so 53 is stored before the parse fails. That exercises
    // both the allocator and the error print of the environment.
    const Bytes m = message({53, 1, 1, 12});
    EXPECT_EQ(dhcp_parse_options(env, m.data(), u32(m.size()), &t), -1);
    ASSERT_NE(t.opt[53].val, nullptr);
    dhcp_free_options(env, &t);
    EXPECT_EQ(count_lines(std::string("ERROR: ") + env->name + ": packet to small for option 12 (length=0)"), 1u);
  }
}

// A flood of malformed messages prints ten lines, then nothing until the
// rate allows again, when one line tells how many were left out.
TEST_F(DhcpEnvTest, MalformedMessagesPrintAtALimitedRate) {
  const Bytes m = message({53, 1, 1, 12});
  const std::string line = "ERROR: dhcpc: packet to small for option 12 (length=0)";
  auto parse = [&](int n) {
    for (int i = 0; i < n; i++) {
      dhcp_parsed_options t;
      EXPECT_EQ(dhcp_parse_options(&dhcpc_dhcp_env, m.data(), u32(m.size()), &t), -1);
      dhcp_free_options(&dhcpc_dhcp_env, &t);
    }
  };
  // A full bucket, whatever the tests before left in it.
  platform::advance(60000);
  // This one parse also flushes any suppression notice left pending by earlier tests. It uses one
  // of the ten lines, which is why the 30 that follow print only 9.
  parse(1);
  lines().clear();
  parse(30);
  EXPECT_EQ(count_lines(line), 9u);
  // The notice comes with the next message that may be printed, not at the moment suppression
  // starts.
  EXPECT_EQ(count_lines("suppressed"), 0u);
  platform::advance(5000);
  lines().clear();
  parse(1);
  // 30 parses less the 9 printed leave 21. The notice does not replace the message that triggers
  // it: that one is printed as well.
  EXPECT_EQ(count_lines("ERROR: 21 similar messages suppressed"), 1u);
  EXPECT_EQ(count_lines(line), 1u);
  // The server's side has its own limit.
  const Bytes d = message({53, 1, 1, 12});
  dhcp_parsed_options t;
  EXPECT_EQ(dhcp_parse_options(&dhcpd_dhcp_env, d.data(), u32(d.size()), &t), -1);
  dhcp_free_options(&dhcpd_dhcp_env, &t);
  EXPECT_EQ(count_lines("ERROR: dhcpd: packet to small"), 1u);
}

}  // namespace
