// knoltctl's record builder: SPEC strings give exact bytes and errors with
// their column; every record type of every schema, built from text in the
// module's printed form, comes back through the module's copy engine and
// printer unchanged; pointers into holes make the copy fail as the engine
// answers such faults; FILE errors name line and column.
#include "host/recbuild.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_priv.h"
#include "support/xxxmsg.h"
#include "platform/testing/kernel_test.h"

namespace {

using recbuild::Bytes;

// Reads two digits at a time, so "01ff" gives the bytes 0x01 and 0xff. A last odd digit would be
// dropped without a failure, and a non-hex pair makes std::stoi throw.
Bytes hex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(u8(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// In "u8:1,u32:2" the u32 moves from offset 1 to 4, which leaves three zero bytes. "u16:0x1234
// u8:5" uses 3 bytes and grows to 4, a multiple of its largest alignment. The hex and pad cases
// hold only byte-aligned fields, so their 5 bytes get no tail.
TEST(RecBuild, SpecGivesExactBytes) {
  struct Case {
    const char* spec;
    const char* bytes;
  } cases[] = {
      {"u8:1,u8:0xff", "01ff"},
      {"u8:1,u32:2", "0100000000000002"},                       // natural alignment
      {"u16:0x1234 u8:5", "123405" "00"},                       // ends padded to 2
      {"s32:-2", "fffffffe"},
      {"ip4:192.0.2.1", "c0000201"},
      {"ip6:2001:db8::1", "20010db8000000000000000000000001"},
      {"mac:02:00:5e:00:02:01", "02005e000201"},
      {"text8:\"wan, 1\"", "77616e2c20310000"},
      {"hex:0a0b,pad:2,u8:7", "0a0b000007"},
      {"hex4:0a0b,u8:7", "0a0b000007"},
      {"u8:1,ptr:0", "0100000000000000"},
      {"ptr:0x10000", "00010000"},
  };
  for (const auto& c : cases) {
    Bytes out;
    recbuild::Error e;
    ASSERT_TRUE(recbuild::spec_bytes(c.spec, &out, &e)) << c.spec << ": " << e.text();
    EXPECT_EQ(out, hex(c.bytes)) << c.spec;
  }
}

// Columns count from 1 and point at the part at fault. In "u32:1,u16:-1" the second value starts
// at column 11, whereas the unknown type in "u32:1 f32:1" is reported at the field's own start, 7.
// An unterminated quote is also reported at its field, not at the quote.
TEST(RecBuild, SpecErrorsNameTheirColumn) {
  struct Case {
    const char* spec;
    int col;
    const char* what;
  } cases[] = {
      {"u8:256", 4, "bad u8 value '256'"},
      {"u32:1,u16:-1", 11, "bad u16 value '-1'"},
      {"u32:1 f32:1", 7, "unknown field type 'f32'"},
      {"ip4:192.0.2", 5, "bad IPv4 address"},
      {"text4:toolong", 7, "text of 7 bytes in a field of 4"},
      {"u8:1,nocolon", 6, "is not TYPE:VALUE"},
      {"text2:\"open", 1, "unterminated quote"},
      {"hex:abc", 5, "bad hex"},
      {"hex2:0a0b0c", 6, "hex of 3 bytes in a field of 2"},
  };
  for (const auto& c : cases) {
    Bytes out;
    recbuild::Error e;
    ASSERT_FALSE(recbuild::spec_bytes(c.spec, &out, &e)) << c.spec;
    EXPECT_EQ(e.line, 1) << c.spec;
    EXPECT_EQ(e.col, c.col) << c.spec << ": " << e.text();
    EXPECT_NE(e.what.find(c.what), std::string::npos) << c.spec << ": " << e.text();
  }
}

TEST(RecBuild, ArenaLinksRecordsAndRefusesWhatOneMessageCannotCarry) {
  recbuild::Arena a;
  recbuild::Error e;
  uptr outer, inner;
  // The pointer names @in before that record exists, which add_rec accepts. The address is certain
  // only after finish(), so the fields are read after it. The u32 fills bytes 0 to 3, hence the
  // pointer at outer + 4.
  ASSERT_TRUE(a.add_rec("u32:7,ptr:@in", &outer, &e)) << e.text();
  ASSERT_TRUE(a.add_rec("@in=u16:9", &inner, &e)) << e.text();
  ASSERT_TRUE(a.finish(&e)) << e.text();
  EXPECT_EQ(a.image().u32_of(outer + 4), inner.addr);
  EXPECT_EQ(a.image().u16_of(inner), 9);
  // An unknown ID is no error for add_rec either, since the record might still follow. finish()
  // refuses it, with the position of the ID after "ptr:".
  ASSERT_TRUE(a.add_rec("ptr:@nowhere", &outer, &e));
  EXPECT_FALSE(a.finish(&e));
  EXPECT_EQ(e.text(), "SPEC:1:5: no record @nowhere");

  recbuild::Arena big;
  uptr r;
  // One byte more than the limit: the arena takes the record, and only pack() refuses it.
  std::string spec = "pad:" + std::to_string(recbuild::arena_limit() + 1);
  ASSERT_TRUE(big.add_rec(spec, &r, &e)) << e.text();
  platform::UserSpace us;
  std::string err;
  EXPECT_FALSE(big.pack(&us, &err));
  EXPECT_NE(err.find("beyond the protocol's limit"), std::string::npos) << err;
}

// Text of a record with a value in every member, in the module's printed
// form: what goes into the builder and what the printer gives back.
struct Gen {
  // The two texts grow in step but differ where the printer does not repeat its input: passwords
  // come back masked, memory blocks as a size, and enumeration names with their number.
  std::string in, out;
  // Counts the members visited and feeds most of the values, so that neighbouring members differ
  // and a value landing in the wrong one shows up in the comparison.
  int n = 0;
  void line(int indent, const std::string& name, const std::string& vin, const std::string& vout) {
    std::string pad(size_t(indent), ' ');
    in += pad + name + " = " + vin + "\n";
    out += pad + name + " = " + vout + "\n";
  }
  void both(int indent, const std::string& s) {
    in += std::string(size_t(indent), ' ') + s + "\n";
    out += std::string(size_t(indent), ' ') + s + "\n";
  }
  std::string hexs(int v) {
    char b[8];
    snprintf(b, sizeof b, "%x", v);
    return b;
  }

  // Adds one member to both texts. `selector` is the value for a magic member, `depth` limits
  // nesting, and `nofree` says that an enclosing member already carried the no-free flag.
  void member(const cnf_member_desc* m, int indent, int depth, s32 selector, bool nofree) {
    u32 t = m->membertype;
    int k = ++n;
    std::string v;
    // The list link has no line of its own in the printed form; the "[N] {" blocks stand for it.
    // The counter has already moved on, which only leaves a gap in the values.
    if (t == MT_next) return;
    // What flag 8 members own is released by whoever copied them, not by
    // the generic release: leave them empty here.
    bool owns = cnf::is_record_member(t) ? (m->flags & CNF_F_OWNED) != 0
                                         : t == MT_string || t == MT_pwstring || t == MT_memblock ||
                                               cnf::is_list_type(t);
    // Inherited downwards: once a member has the flag, everything in the records below it that
    // would own memory stays empty too.
    nofree = nofree || (m->flags & CNF_F_NOFREE);
    // The input is "(null)" for every kind, but an empty list prints as "[]". Memory blocks are
    // taken out of that rule and print as "(null)".
    if (nofree && owns)
      return line(indent, m->name, "(null)", cnf::is_list_type(t) && t != MT_memblock ? "[]" : "(null)");
    if (cnf::is_record_member(t)) {
      // Ends the descent through owned records, which would not stop for a type that owns its own
      // kind. Owned records are filled in at depths 0 and 1 and are null from depth 2 on. Embedded
      // records raise the depth as well but are always written out.
      if ((m->flags & CNF_F_OWNED) && depth >= 2) {
        line(indent, m->name, "(null)", "(null)");
        return;
      }
      both(indent, std::string(m->name) + " {");
      // An owned record whose type has a link is the head of a list and is printed inside "[0] {",
      // so its members move in by four blanks, not two. An embedded record of the same type gets
      // no such block.
      bool chain = (m->flags & CNF_F_OWNED) && m->resolved->listlink;
      if (chain) both(indent + 2, "[0] {");
      record(m->resolved, chain ? indent + 4 : indent + 2, depth + 1, nofree);
      if (chain) both(indent + 2, "}");
      both(indent, "}");
      return;
    }
    switch (t) {
      // Must agree with the union variant that record() writes, as this value tells which one is
      // present. Outside a union it is 0.
      case MT_magic:
        v = std::to_string(selector);
        return line(indent, m->name, v, v);
      case MT_string:
        return line(indent, m->name, "\"s" + std::to_string(k) + "\"", "\"s" + std::to_string(k) + "\"");
      case MT_pwstring:
        return line(indent, m->name, "\"pw\"", "***");
      // The remainder keeps the last octet within 1 to 250: k = 249 gives 250, and k = 250 gives
      // 1.
      case MT_ipaddr:
        v = "192.0.2." + std::to_string(k % 250 + 1);
        return line(indent, m->name, v, v);
      case MT_macaddr:
        // Pads to two digits as the printer does, so k = 5 ends in "05" and k = 171 in "ab".
        v = "02:00:5e:00:00:" + std::string(k % 256 < 16 ? "0" : "") + hexs(k % 256);
        return line(indent, m->name, v, v);
      // Written out without "::", because the printer gives all eight groups and the texts are
      // compared as strings.
      case MT_ip6addr:
        v = "2001:db8:0:0:0:0:0:" + hexs(k);
        return line(indent, m->name, v, v);
      // Odd counts give an IPv4 address and even ones an IPv6 address, so both families pass
      // through the same member type.
      case MT_inaddr:
        v = k % 2 ? "198.51.100." + std::to_string(k % 250 + 1) : "2001:db8:0:0:0:0:1:" + hexs(k);
        return line(indent, m->name, v, v);
      case MT_ip6prefix:
        v = "2001:db8:" + hexs(k) + ":0:0:0:0:0/48";
        return line(indent, m->name, v, v);
      case MT_memblock:
        return line(indent, m->name, "hex:0102", "<2 bytes>");
      case MT_ipaddrlist:
        return line(indent, m->name, "[192.0.2.1, 192.0.2.2]", "[192.0.2.1, 192.0.2.2]");
      case MT_macaddrlist:
        return line(indent, m->name, "[02:00:5e:00:00:01]", "[02:00:5e:00:00:01]");
      case MT_ip6addrlist:
        return line(indent, m->name, "[2001:db8:0:0:0:0:0:1, 2001:db8:0:0:0:0:0:2]",
                    "[2001:db8:0:0:0:0:0:1, 2001:db8:0:0:0:0:0:2]");
      case MT_inaddrlist:
        return line(indent, m->name, "[192.0.2.9, 2001:db8:0:0:0:0:0:9]",
                    "[192.0.2.9, 2001:db8:0:0:0:0:0:9]");
      case MT_ip6prefixlist:
        return line(indent, m->name, "[2001:db8:0:0:0:0:0:0/32]", "[2001:db8:0:0:0:0:0:0/32]");
      case MT_stringlist:
        return line(indent, m->name, "[\"a\", \"b c\"]", "[\"a\", \"b c\"]");
      // The name goes in and the number with the name comes out, which tests the builder's lookup
      // by name. An enumeration without a table can only take a plain number.
      case MT_enum:
        if (m->enumtab && m->enumtab->name) {
          v = std::to_string(m->enumtab->value) + " (" + m->enumtab->name + ")";
          return line(indent, m->name, m->enumtab->name, v);
        }
        v = std::to_string(k);
        return line(indent, m->name, v, v);
      default:
        break;
    }
    u32 w = cnf::value_width(t);
    bool sgn = t == MT_timeoffset || t == MT_short || t == MT_int || t == MT_long || t == MT_longlong;
    // Values must fit the member's width: at most 99 in one byte and 29999 in two, even when
    // signed. Wider signed members turn negative at every third count: k = 6 gives -6, k = 7 gives
    // 7007.
    long long val = w == 1 ? k % 100 : w == 2 ? k % 30000 : (sgn && k % 3 == 0) ? -k : k * 1000 + 7;
    // A bool takes 1 whatever the count gave, since other values need not survive the round trip.
    if (t == MT_bool) val = 1;
    v = std::to_string(val);
    line(indent, m->name, v, v);
  }

  // A union gets its common members and one variant, the first member without the common flag; the
  // other variants are not exercised. The variant comes last, after the common members, among
  // which the magic value already names it.
  void record(const cnf_struct_desc* d, int indent, int depth, bool nofree = false) {
    bool is_union = d->structtype == ST_union;
    const cnf_member_desc* variant = nullptr;
    if (is_union)
      for (const cnf_member_desc* m = d->members; m && m->name; m++)
        if (!(m->flags & CNF_F_COMMON)) {
          variant = m;
          break;
        }
    for (const cnf_member_desc* m = d->members; m && m->name; m++) {
      if (is_union && !(m->flags & CNF_F_COMMON)) continue;
      member(m, indent, depth, variant ? variant->variant : 0, nofree);
    }
    if (variant) member(variant, indent, depth, variant->variant, nofree);
  }
};

class RecBuildSchemas : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    // The release creates this flag on first use; create it before the
    // leak accounting starts.
    debug_gethandle("conffree");
    KernelTest::SetUp();
  }
};

// Each type makes the whole round trip: generated text, arena, copy, printed text. Building alone
// would not show a wrong offset, but the copy reads the arena through the same descriptors as the
// module does.
TEST_F(RecBuildSchemas, EveryRecordBuiltFromTextCopiesBackItsValues) {
  const char* schemas[] = {"QN4CFG", "QN4CFGTYPES", "QN4STAT", "AUTODETECTCFG", "BFDECHOCFG",
                           "DHCPOPTIONS", "DHCPV6CFG", "ETHPORTCFG", "NQOSTYPES",
                           "ONLINECHECKCFG", "PPPCFG", "VPNCFG", "VPNCFGTYPES"};
  int records = 0;
  for (const char* s : schemas) {
    cnf_struct_desc* table = recbuild::schema_by_name(s);
    ASSERT_NE(table, nullptr) << s;
    for (cnf_struct_desc* d = table; d->name; d++) {
      if (!config_is_recordtype(d->structtype)) continue;
      records++;
      Gen g;
      std::string head = std::string(d->name) + " {";
      g.both(0, head);
      if (d->listlink) g.both(2, "[0] {");
      g.record(d, d->listlink ? 4 : 2, 0);
      if (d->listlink) g.both(2, "}");
      g.both(0, "}");

      recbuild::Arena a;
      recbuild::Error e;
      uptr rec;
      ASSERT_TRUE(a.add_cfg_text("", d, g.in, d->name, &rec, &e)) << e.text() << "\n" << g.in;
      void* k = nullptr;
      int r;
      {
        // The scope covers only the copy, which reads the arena's addresses. Printing and freeing
        // work on k after it has ended.
        platform::UserSpaceScope scope(a.space());
        r = config_copystruct_from_user(d, &rec, &k);
      }
      EXPECT_EQ(r, 0) << s << "." << d->name;
      std::string printed;
      config_printstruct(d, k, platform::testing::print_to_string, &printed);
      EXPECT_EQ(printed, g.out) << s << "." << d->name;
      config_freestruct(d, &k);
    }
  }
  // Guards against a schema table that ends early or types that are skipped unnoticed. Adding or
  // removing a record type in the listed schemas means changing this number.
  EXPECT_EQ(records, 187);
}

TEST_F(RecBuildSchemas, PointersIntoHolesFailTheCopy) {
  cnf_struct_desc* ppp = recbuild::schema_by_name("PPPCFG");
  const cnf_struct_desc* target = find_struct(ppp, "pppcfg_target", 0);
  ASSERT_NE(target, nullptr);
  struct Case {
    // The first text stores a bad address in a string member, so the copy of the record's contents
    // fails with -1. The second is the counterpart: a list of two records, all of it readable,
    // gives 0.
    const char* text;
    int result;
  } cases[] = {
      {"name = *0x7ff00000", -1},                 // a text in a hole
      {"[0] {\n}\n[1] {\n  name = \"b\"\n}", 0},  // the whole list readable
  };
  for (const auto& c : cases) {
    recbuild::Arena a;
    recbuild::Error e;
    uptr rec;
    ASSERT_TRUE(a.add_cfg_text("", target, c.text, "t", &rec, &e)) << e.text();
    void* k = nullptr;
    int r;
    {
      platform::UserSpaceScope scope(a.space());
      r = config_copystruct_from_user(target, &rec, &k);
    }
    EXPECT_EQ(r, c.result) << c.text;
    config_freestruct(target, &k);
  }
  // The second record of a list in a hole: the list link's read faults.
  recbuild::Arena a;
  recbuild::Error e;
  uptr rec;
  ASSERT_TRUE(a.add_cfg_text("", target, "type = 1", "t", &rec, &e)) << e.text();
  // Overwrites the link after the build, so the first record stays readable and only the step to
  // the second one faults. That gives -2, distinct from the -1 of a bad member.
  a.image().u32_at(rec + target->listlink->offset, 0x7ff00000);
  void* k = nullptr;
  int r;
  {
    platform::UserSpaceScope scope(a.space());
    r = config_copystruct_from_user(target, &rec, &k);
  }
  EXPECT_EQ(r, -2);
  // A failed copy can still hand back what it had copied by then, so the caller has to free it
  // after an error as well.
  ASSERT_NE(k, nullptr);
  config_freestruct(target, &k);
}

TEST(RecBuild, FileErrorsNameLineAndColumn) {
  cnf_struct_desc* ppp = recbuild::schema_by_name("PPPCFG");
  const cnf_struct_desc* target = find_struct(ppp, "pppcfg_target", 0);
  struct Case {
    const char* text;
    int line, col;
    const char* what;
  } cases[] = {
      {"type = 1\nnosuch = 2", 2, 1, "no member 'nosuch' in pppcfg_target"},
      {"# c\n  only_crypt_auth = yes", 2, 21, "bad number 'yes'"},
      {"local {\n  username = bare\n}", 2, 14, "expected a \"text\""},
      {"local = 1", 1, 1, "embedded record"},
      {"local {\n", 2, 1, "not closed"},
      {"}", 1, 1, "without a block"},
      {"type = nosuchname", 1, 8, "not a value of the enumeration"},
      {"just words", 1, 1, "expected 'member = value'"},
  };
  for (const auto& c : cases) {
    recbuild::Arena a;
    recbuild::Error e;
    uptr rec;
    ASSERT_FALSE(a.add_cfg_text("", target, c.text, "f.cfg", &rec, &e)) << c.text;
    EXPECT_EQ(e.where, "f.cfg");
    EXPECT_EQ(e.line, c.line) << c.text << ": " << e.text();
    EXPECT_EQ(e.col, c.col) << c.text << ": " << e.text();
    EXPECT_NE(e.what.find(c.what), std::string::npos) << c.text << ": " << e.text();
  }
}

// A record read back is shown by name with the SPEC's alignment: the u64
// after a u16 starts at 8, the ip6 after a u8 at 4; too few bytes or a bad
// layout is refused.
TEST(RecBuild, DescribeNamesTheFieldsOfARecordReadBack) {
  // By offset: iface 0, gw 4, mtu 8 (0x05d4 is 1492), bytes 16, flag 24, addr 28 and mac 44, which
  // ends at 50. The record is accepted at those 50 bytes, without the tail padding a SPEC would
  // add. The s32 case reads bytes 4 to 7, 0xc0000201, as a negative number. With n = 23 the u64 at
  // 16 lacks its last byte.
  const Bytes rec = {0,    0,    0,    3,    192, 0,    2,    1, 0x05, 0xd4, 0,    0,    0,    0,    0,    0,
                     0,    0,    0,    0,    0,   0,    1,    0, 0xff, 0,    0,    0,    0x20, 0x01, 0x0d, 0xb8,
                     0,    0,    0,    0,    0,   0,    0,    0, 0,    0,    0,    1,    2,    0x4b, 0,    0,
                     2,    2};
  struct Case {
    const char* layout;
    size_t n;
    bool ok;
    const char* text;
  } cases[] = {
      {"u32:iface ip4:gw u16:mtu u64:bytes u8:flag ip6:addr mac:mac", rec.size(), true,
       "iface=3 gw=192.0.2.1 mtu=1492 bytes=256 flag=255 addr=2001:db8::1 mac=02:4b:00:00:02:02"},
      {"pad:4 s32:x", 8, true, "x=-1073741311"},
      {"u32:iface ip4:gw u16:mtu u64:bytes", 23, false, ""},
      {"u32:iface f32:x", rec.size(), false, ""},
      {"iface", rec.size(), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    std::string text;
    EXPECT_EQ(recbuild::describe(c.layout, rec.data(), c.n, &text), c.ok);
    if (c.ok) {
      EXPECT_EQ(text, c.text);
    }
  }
}

}  // namespace
