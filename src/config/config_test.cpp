/*
 * Tests an engine that copies configuration records, described by tables of struct and member
 * descriptors, from a 32-bit big-endian user image into native structs. A typical test lays out
 * records with CnfImage, passes their user address to a copy function, checks the native record or
 * the error code, then releases it. Further tests cover name resolution, filling of defaults,
 * release, comparison and printing. The descriptor tables are shared by all tests and must be
 * resolved before records are copied. Faults, hooks and allocation failures are injected to pin
 * down what a copy leaves behind when it stops halfway.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/testing/cnf_image.h"
#include "config/testing/tst_schema.h"
#include "platform/slab.h"
#include "platform/testing/kernel_test.h"
#include "platform/uaccess.h"

using namespace tst;
using cnftest::CnfImage;
using cnftest::member_of;

namespace {

// Fixture that resolves the shared schema and then starts the base class's accounting. Since that
// accounting looks for leaks, a test must also release the partial record that a failed copy
// leaves in its output pointer.
class ConfigTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    // The release creates this flag on first use; create it before the
    // leak accounting starts.
    debug_gethandle("conffree");
    // Resolution fills the resolved pointers inside the descriptor tables, which the tests read
    // through member_of. It is repeated for each test and may be, because a second run writes the
    // same pointers.
    resolve();
    KernelTest::SetUp();
  }
  void TearDown() override {
    // Faults and hooks belong to the user space and not to one test, so any left armed would
    // strike during a later copy. They go before the base class finishes its own checks.
    platform::default_user_space()->clear_faults();
    platform::default_user_space()->clear_hooks();
    KernelTest::TearDown();
  }

  // The flag-8 members are the holder's to release.
  static void release_config(tst_config** c) {
    // The order matters: private_ and secret can be reached only through the record, and
    // config_freestruct frees that record without touching them. A null record skips this block,
    // and the last call accepts it too, so the helper also suits a copy that failed before making
    // anything.
    if (*c) {
      config_freestruct(TST_tst_inner_struct, &(*c)->private_);
      kfree((*c)->secret);
      (*c)->secret = nullptr;
    }
    config_freestruct(TST_tst_config_struct, c);
  }
};

// Reads byte i as it lies in memory, with no conversion, so it shows network order on any host: a
// be32 that holds 0x01020304 gives 1 for index 0 and 4 for index 3.
u8 ip4(const be32& a, int i) { return reinterpret_cast<const u8*>(&a)[i]; }

// --- resolution ---

TEST_F(ConfigTest, ResolutionFollowsIncludesAndPrefersOwnTypes) {
  // Comparing addresses of rows, not names, shows which table supplied the type: inner and items
  // come from the included TSTTYPES table, addrs from TST itself.
  EXPECT_EQ(member_of(TST_tst_config_struct, "inner")->resolved, &TSTTYPES_struct[0]);
  EXPECT_EQ(member_of(TST_tst_config_struct, "items")->resolved, &TSTTYPES_struct[1]);
  EXPECT_EQ(member_of(TST_tst_config_struct, "addrs")->resolved, &TST_struct[TST_ADDR]);
  // TST's own tst_shadow hides the included one; TSTTYPES resolves its own.
  EXPECT_EQ(member_of(TST_tst_config_struct, "shadow")->resolved, &TST_struct[TST_SHADOW]);
  EXPECT_EQ(TSTTYPES_tst_holder_member[0].resolved, &TSTTYPES_struct[2]);
  // Scalars and enumerations are left alone.
  EXPECT_EQ(member_of(TST_tst_config_struct, "mode")->resolved, nullptr);
  // An enumeration reaches its value names through enumtab, so it has no need of a resolved row.
  EXPECT_EQ(member_of(TST_tst_config_struct, "mode")->enumtab, TST_mode_enumdef);
  // Running it again writes the same pointers.
  resolve();
  // Resolving the included table on its own must not disturb TST, whose shadow member has to keep
  // pointing at TST's own row.
  config_varinit(TSTTYPES_struct, nullptr);
  EXPECT_EQ(member_of(TST_tst_config_struct, "shadow")->resolved, &TST_struct[TST_SHADOW]);
  for (cnf_struct_desc* d = TST_struct; d->name; d++) EXPECT_EQ(config_checkstruct(d), nullptr);
}

TEST_F(ConfigTest, OnTheTargetNativeAndUserLayoutsCoincide) {
  // The two layouts can agree only where pointers are 4 bytes wide and the byte order is
  // big-endian. On a 64-bit host a pointer takes 4 bytes in the user image and 8 in the native
  // struct, so the offsets after it drift apart.
  if (sizeof(void*) != 4 || !KNOLT_BIG_ENDIAN) GTEST_SKIP() << "host layout differs by design";
  for (cnf_struct_desc* table : {TST_struct, TSTTYPES_struct})
    for (cnf_struct_desc* d = table; d->name; d++) {
      // Rows without members have no field layout to compare.
      if (!d->members) continue;
      EXPECT_EQ(d->size, d->nsize) << d->name;
      for (cnf_member_desc* m = d->members; m->name; m++) {
        EXPECT_EQ(m->offset, m->noffset) << d->name << "." << m->name;
        EXPECT_EQ(m->size, m->nsize) << d->name << "." << m->name;
      }
    }
}

// One name, a UNION in the first include and a STRUCT in the second; and
// a table whose own row of that name is a UNION.
cnf_struct_desc dup_as_union[] = {
    TST_PLAIN_ROW("dup", ST_union, nullptr, 4, 4),
    TST_END_ROW,
};
cnf_struct_desc dup_as_struct[] = {
    TST_PLAIN_ROW("dup", ST_struct, nullptr, 4, 4),
    TST_END_ROW,
};
// The search for a STRUCT finds the UNION in the first include, gives up on that include alone and
// goes on to the second one.
cnf_struct_desc dup_in_two_includes[] = {
    TST_INCLUDE_ROW(dup_as_union),
    TST_INCLUDE_ROW(dup_as_struct),
    TST_END_ROW,
};
// Here the UNION is the table's own row, so a STRUCT lookup ends with null although the include
// holds a match.
cnf_struct_desc dup_own_then_include[] = {
    TST_PLAIN_ROW("dup", ST_union, nullptr, 4, 4),
    TST_INCLUDE_ROW(dup_as_struct),
    TST_END_ROW,
};

TEST_F(ConfigTest, FindStructByKind) {
  struct {
    cnf_struct_desc* table;
    const char* name;
    // 0 asks for a STRUCT and 1 for a UNION. A null in want means that the lookup must find
    // nothing.
    int kind;
    const cnf_struct_desc* want;
  } const cases[] = {
      // A STRUCT lookup takes a TOPSECTION of that name.
      {TST_struct, "tst_config", 0, &TST_struct[TST_CONFIG]},
      {TST_struct, "tst_addr", 1, &TST_struct[TST_ADDR]},
      // A row of the wrong kind ends the search of its table with nothing.
      {TST_struct, "tst_addr", 0, nullptr},
      {TST_struct, "tst_inner", 1, nullptr},
      {TST_struct, "tst_mode", 0, nullptr},
      {dup_own_then_include, "dup", 0, nullptr},
      // Inside an include it ends only that include: the next one is searched.
      {dup_in_two_includes, "dup", 0, &dup_as_struct[0]},
      {dup_in_two_includes, "dup", 1, &dup_as_union[0]},
      {TST_struct, "tst_item", 0, &TSTTYPES_struct[1]},
      {TST_struct, "Tst_item", 0, nullptr},
      {TST_struct, "nosuch", 0, nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_struct(c.table, c.name, c.kind), c.want) << c.name << " kind " << c.kind;
}

TEST_F(ConfigTest, TypeTableRows) {
  // The expected type number of each row, in table order; the 0 at the end is the closing row.
  // Inserting or moving a row in typemap shows up here.
  const u32 order[] = {2, 7, 8, 9, 10, 11, 12, 36, 13, 14, 15, 16, 37, 19, 28, 30, 21,
                       22, 23, 34, 32, 38, 25, 40, 41, 42, 43, 44, 45, 46, 47, 0};
  for (size_t i = 0; i < ARRAY_SIZE(order); i++) EXPECT_EQ(typemap[i].type, order[i]) << i;
  EXPECT_EQ(find_type(MT_magic), &typemap[0]);
  // Several types share one copier: INT and ZSTATE use the same function as the MAGIC row at the
  // head of the table.
  EXPECT_EQ(find_type(MT_int)->copy_from_user, typemap[0].copy_from_user);
  EXPECT_EQ(find_type(MT_zstate)->copy_from_user, typemap[0].copy_from_user);
  EXPECT_EQ(find_type(MT_string)->freevalue, strfreevalue);
  EXPECT_EQ(find_type(MT_pointer)->copy_from_user, nullptr);
  // These types have no row. ENUM and IPADDRLIST members can still be copied, as the member tests
  // below show, so a null from find_type does not by itself mean that a member cannot be copied.
  for (u32 t : {u32{MT_null}, u32{MT_time}, u32{MT_enum}, u32{MT_float}, u32{MT_ipaddrlist},
                u32{MT_symbol}, 99u})
    EXPECT_EQ(find_type(t), nullptr) << t;
  EXPECT_STREQ(config_membertype2str(MT_ip6prefixlist), "IP6PREFIXLIST");
  EXPECT_STREQ(config_structtype2str(ST_registery), "REGISTERY");
}

// Names a type that neither the table nor its include has, so the lookup runs through both and
// comes back empty.
cnf_member_desc broken_struct_member[] = {
    {"x", MT_struct, "nosuch", 0, 4, 3, 0, nullptr, nullptr, nullptr, 0, sizeof(void*)},
    TST_MEND,
};
// The name exists in the include, but as a STRUCT, so a UNION member must not be bound to it.
cnf_member_desc broken_union_member[] = {
    {"x", MT_union, "tst_inner", 0, 4, 3, 0, nullptr, nullptr, nullptr, 0, sizeof(void*)},
    TST_MEND,
};
// The user value is 4 bytes wide and the native field only 2. A copy of the full width would
// overwrite the 2 bytes after the field.
cnf_member_desc broken_size_member[] = {
    {"x", MT_uint, nullptr, 0, 4, 2, 0, nullptr, nullptr, nullptr, 0, 2},
    TST_MEND,
};
cnf_struct_desc broken_struct[] = {
    TST_PLAIN_ROW("b", ST_struct, broken_struct_member, 4, 8),
    TST_INCLUDE_ROW(TSTTYPES_struct),
    TST_END_ROW,
};
cnf_struct_desc broken_union[] = {
    TST_PLAIN_ROW("b", ST_struct, broken_union_member, 4, 8),
    TST_INCLUDE_ROW(TSTTYPES_struct),
    TST_END_ROW,
};
cnf_struct_desc broken_size[] = {
    TST_PLAIN_ROW("b", ST_struct, broken_size_member, 4, 4),
    TST_END_ROW,
};

TEST_F(ConfigTest, UnresolvedNamesStopTheSystem) {
  // EXPECT_DEATH runs its block in a child process, so a table left half resolved there does not
  // reach the other tests. It matches the message against stderr, which is why the log is sent
  // there first.
  EXPECT_DEATH(
      {
        platform::log_to_stderr(true);
        config_varinit(broken_struct, nullptr);
      },
      "struct nosuch not found, see genconf");
  // tst_inner exists, but as a STRUCT.
  EXPECT_DEATH(
      {
        platform::log_to_stderr(true);
        config_varinit(broken_union, nullptr);
      },
      "union tst_inner not found, see genconf");
  // A native field narrower than its type would be written out of bounds.
  EXPECT_DEATH(
      {
        platform::log_to_stderr(true);
        config_varinit(broken_size, nullptr);
      },
      "member b.x does not fit its type, see genconf");
}

// --- copy: the plain cases ---

TEST_F(ConfigTest, HandLaidRecordCopiesEveryMemberType) {
  CnfImage ci;
  auto& im = ci.image();
  // The record is laid out by literal offsets instead of member names. An image built from the
  // descriptors would share a wrong offset with the copy, and the mistake would cancel out.
  auto r = im.record(U_CONFIG, 8);
  const u8 mac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
  u8 v6[16];
  for (int i = 0; i < 16; i++) v6[i] = static_cast<u8>(0x20 + i);
  // The values are picked to expose errors of sign and width: 0xFFFFFFF6 must arrive as -10, the
  // 16-bit 0xFFF0 as -16, and 0x80000000 as INT32_MIN. The 64-bit total has eight different bytes,
  // so swapped halves would show. The pointers of macs, items and addrs are left unset and must
  // come out null.
  r.put32(0, 3)
      .put32(4, 0xFFFFFFF6)
      .put32(8, 0x100)
      .put16(12, 0xFFF0)
      .put16(14, 8080)
      .put32(16, 0x80000000)
      .put8(20, 0xAB)
      .put8(21, 0xCD)
      .put32(24, 0xDEADBEEF)
      .put32(28, 7)
      .put32(32, 0xFFFFFFFF)
      .put32(36, 0xC0A80102)
      .bytes(40, mac, 6)
      .bytes(48, v6, 16)
      .put32(64, 2)
      .bytes(68, v6, 16)
      .bytes(84, v6, 16)
      .put32(100, 56)
      .ptr(104, im.text("hello"))
      .ptr(108, im.text("pw"))
      .ptr(112, ci.ipaddrlist({0x0A000001, 0x0A000002}))
      .ptr(116, ci.stringlist({"x", "yz"}))
      .ptr(124, ci.memblock({9, 8, 7}))
      .ptr(140, im.text("in"))
      .put32(144, 42)
      .put32(148, 0x01020304)
      .put32(168, 5)
      .put32(172, 6)
      .put64(176, 0x0102030405060708ull)
      .put32(184, 1)
      .put32(188, 77);
  uptr u = r.addr();
  tst_config* c = nullptr;
  ASSERT_EQ(config_copystruct_from_user(TST_tst_config_struct, &u, &c), 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->mode, 3);
  EXPECT_EQ(c->timeout, -10);
  EXPECT_EQ(c->enabled, 0x100);  // any value, not normalised
  EXPECT_EQ(c->mtu, -16);
  EXPECT_EQ(c->port, 8080);
  EXPECT_EQ(c->count, INT32_MIN);
  EXPECT_EQ(c->level, 0xAB);
  EXPECT_EQ(c->tiny, 0xCD);
  EXPECT_EQ(c->flags, 0xDEADBEEFu);
  EXPECT_EQ(c->ul, 7u);
  EXPECT_EQ(c->lg, -1);
  // Network order stays network order.
  EXPECT_EQ(be32_to_cpu(c->ip), 0xC0A80102u);
  EXPECT_EQ(ip4(c->ip, 0), 0xC0);
  EXPECT_EQ(memcmp(c->mac, mac, 6), 0);
  EXPECT_EQ(memcmp(c->ip6, v6, 16), 0);
  EXPECT_EQ(c->in.family, 2u);
  EXPECT_EQ(memcmp(c->in.addr, v6, 16), 0);
  // A prefix is 16 address bytes followed by a length word: the address was written at 84 and the
  // length 56 at 100.
  EXPECT_EQ(memcmp(c->pfx.addr, v6, 16), 0);
  EXPECT_EQ(c->pfx.prefixlen, 56u);
  EXPECT_STREQ(c->name, "hello");
  EXPECT_STREQ(c->password, "pw");
  ASSERT_NE(c->ips, nullptr);
  EXPECT_EQ(be32_to_cpu(c->ips->ipaddr), 0x0A000001u);
  ASSERT_NE(c->ips->next, nullptr);
  EXPECT_EQ(c->ips->next->next, nullptr);
  ASSERT_NE(c->strs, nullptr);
  EXPECT_STREQ(c->strs->next->string, "yz");
  ASSERT_NE(c->blob, nullptr);
  EXPECT_EQ(c->blob->len, 3u);
  EXPECT_EQ(c->blob->data[2], 7);
  EXPECT_EQ(c->macs, nullptr);
  EXPECT_STREQ(c->inner.name, "in");
  EXPECT_EQ(c->inner.value, 42u);
  EXPECT_EQ(be32_to_cpu(c->inner.addr), 0x01020304u);
  EXPECT_EQ(c->shadow.a, 5u);
  EXPECT_EQ(c->shadow.b, 6u);
  EXPECT_EQ(c->total, 0x0102030405060708ull);
  // Selector 1, written at offset 184, makes the word at 188 be read as the number variant.
  EXPECT_EQ(c->choice.kind, 1);
  EXPECT_EQ(c->choice.u.num, 77u);
  EXPECT_EQ(c->items, nullptr);
  EXPECT_EQ(c->addrs, nullptr);
  release_config(&c);
  EXPECT_EQ(c, nullptr);
}

// One member at a time: what each kind of member gives, and the result of
// a fault at its first byte (-2 for pointer words and enumerations, -1 for
// everything else) or of an allocation failure.
TEST_F(ConfigTest, CopyMemberFromUserDirectly) {
  const cnf_struct_desc* d = TST_tst_config_struct;
  // A missing descriptor or a missing destination is refused with -1.
  EXPECT_EQ(copy_member_from_user(nullptr, UPTR_NULL, nullptr), -1);
  tst_config dummy{};
  EXPECT_EQ(copy_member_from_user(nullptr, UPTR_NULL, &dummy), -1);
  EXPECT_EQ(copy_member_from_user(member_of(d, "flags"), UPTR_NULL, nullptr), -1);

  // What is made to go wrong: nothing, a fault at the first user byte of the member, or failure of
  // the first allocation that the member's copy makes.
  enum Fail { kNone, kFault, kNoMemory };
  const u8 mac[6] = {0, 1, 2, 3, 4, 5};
  using Check = std::function<void(const tst_config*)>;
  const Check none = [](const tst_config*) {};
  struct {
    const char* member;
    Fail fail;
    int want;
    Check check;
  } const cases[] = {
      {"flags", kNone, 0, [](const tst_config* k) { EXPECT_EQ(k->flags, 0x01020304u); }},
      {"flags", kFault, -1, none},
      // Outside its table: copied as it is.
      {"mode", kNone, 0, [](const tst_config* k) { EXPECT_EQ(k->mode, 7); }},
      {"mode", kFault, -2, none},
      {"total", kNone, 0, [](const tst_config* k) { EXPECT_EQ(k->total, 0x0102030405060708ull); }},
      {"mac", kNone, 0, [&](const tst_config* k) { EXPECT_EQ(memcmp(k->mac, mac, 6), 0); }},
      {"name", kNone, 0, [](const tst_config* k) { EXPECT_STREQ(k->name, "wan0"); }},
      {"name", kFault, -1, none},
      {"name", kNoMemory, -1, none},
      {"ips", kNone, 0,
       [](const tst_config* k) {
         ASSERT_NE(k->ips, nullptr);
         ASSERT_NE(k->ips->next, nullptr);
         EXPECT_EQ(be32_to_cpu(k->ips->next->ipaddr), 0x0A000001u);
       }},
      {"ips", kFault, -2, none},
      {"ips", kNoMemory, -1, none},
      {"strs", kNone, 0,
       [](const tst_config* k) {
         ASSERT_NE(k->strs, nullptr);
         ASSERT_NE(k->strs->next, nullptr);
         EXPECT_STREQ(k->strs->next->string, "");
       }},
      {"blob", kNone, 0,
       [](const tst_config* k) {
         ASSERT_NE(k->blob, nullptr);
         EXPECT_EQ(k->blob->len, 2u);
         EXPECT_EQ(k->blob->data[1], 8);
       }},
      {"blob", kFault, -2, none},
      {"items", kNone, 0,
       [](const tst_config* k) {
         ASSERT_NE(k->items, nullptr);
         EXPECT_EQ(k->items->id, 42);
       }},
      {"items", kFault, -2, none},
      {"items", kNoMemory, -1, none},
      // The embedded record's first member is a text.
      {"inner", kNone, 0, [](const tst_config* k) { EXPECT_STREQ(k->inner.name, "in"); }},
      {"inner", kFault, -1, none},
  };
  expect_error_log("malloc(");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " fail " + std::to_string(c.fail));
    CnfImage ci;
    uptr u = ci.record(d);
    ci.set(d, u, "flags", 0x01020304);
    ci.set(d, u, "mode", 7);
    ci.set(d, u, "total", 0x0102030405060708ull);
    ci.set_bytes(d, u, "mac", mac, 6);
    ci.set_text(d, u, "name", "wan0");
    ci.set_ptr(d, u, "ips", ci.ipaddrlist({0xC0A80001, 0x0A000001}));
    ci.set_ptr(d, u, "strs", ci.stringlist({"a", ""}));
    // A block in the user image is a big-endian length word followed by its data: 0, 0, 0, 2 gives
    // the length 2, and the data bytes are 9 and 8.
    const u8 blob[] = {0, 0, 0, 2, 9, 8};
    ci.set_ptr(d, u, "blob", ci.image().bytes(blob, sizeof blob, 4));
    uptr item = ci.record(TST_tst_item_struct);
    ci.set(TST_tst_item_struct, item, "id", 42);
    ci.set_ptr(d, u, "items", item);
    ci.set_text(d, u, "inner", "in");
    const cnf_member_desc* m = member_of(d, c.member);
    // For the embedded record this is the first byte of its own first member, so the result is
    // that of the text pointer there, -1.
    if (c.fail == kFault) ci.space()->fault_at(u + m->offset);
    // The record starts without defaults because a default list would already occupy members such
    // as ips, and the copy refuses a list member that is set.
    auto* k = static_cast<tst_config*>(config_allocstruct_no_defaults(d));
    ASSERT_NE(k, nullptr);
    // Armed only after the record itself exists, so that allocation 1 is the first one made by the
    // member's copy. It is switched off again before the checks and the release.
    if (c.fail == kNoMemory) platform::alloc_fail_nth(1);
    EXPECT_EQ(copy_member_from_user(m, u + m->offset, reinterpret_cast<u8*>(k) + m->noffset), c.want);
    platform::alloc_fail_nth(0);
    ci.space()->clear_faults();
    if (c.want == 0) c.check(k);
    // A failed member copy may leave something attached, so the record is released whatever the
    // result was.
    release_config(&k);
  }

  // A list member that is already set is refused; NEXT copies nothing;
  // a type without copy operation fails.
  CnfImage ci;
  uptr u = ci.record(d);
  ci.set_ptr(d, u, "ips", ci.ipaddrlist({1}));
  auto* k = static_cast<tst_config*>(config_allocstruct_no_defaults(d));
  // One node put there beforehand makes the member occupied. The copy must fail and leave that
  // node alone, with nothing linked behind it.
  ASSERT_EQ(ipaddrlist_append_ipaddr(&k->ips, cpu_to_be32(5)), 0);
  const cnf_member_desc* ips = member_of(d, "ips");
  EXPECT_EQ(copy_member_from_user(ips, u + ips->offset, &k->ips), -1);
  EXPECT_EQ(k->ips->next, nullptr) << "not merged";
  release_config(&k);
  tst_item it{};
  // The null user address shows that a NEXT member succeeds without reading: following the list is
  // the work of the record walk, not of the member copy.
  EXPECT_EQ(copy_member_from_user(&TSTTYPES_tst_item_member[0], UPTR_NULL, &it.next), 0);
  tst_timed t{};
  EXPECT_EQ(copy_member_from_user(&TST_tst_timed_member[0], ci.record(TST_tst_timed_struct), &t.when), -1);
}

// Texts, nodes and records of one copy all spend one budget: a large text
// fits once, but not again in a list of the same record.
TEST_F(ConfigTest, OneByteBudgetForTheWholeCopy) {
  const cnf_struct_desc* d = TST_tst_config_struct;
  constexpr u32 kBig = KMALLOC_MAX_SIZE;  // with its NUL
  // The case with both texts proves something only if two of them, together with the small
  // records, exceed the budget. If the constants change so that they fit, the build stops here.
  static_assert(USERCOPY_BUDGET < 2 * kBig + 64);
  CnfImage ci(kBig + 64 * 1024);
  std::vector<u8> bytes(kBig, 'x');
  bytes.back() = 0;
  uptr big = ci.image().bytes(bytes.data(), kBig);
  struct {
    const char* what;
    bool in_name, in_list;
    int want;
  } const cases[] = {
      {"in the name", true, false, 0},
      {"in the text list", false, true, 0},
      {"in both", true, true, -1},
  };
  expect_error_log("malloc(");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uptr u = ci.record(d);
    if (c.in_name) ci.set_ptr(d, u, "name", big);
    if (c.in_list) {
      // The node is built by hand, with its text pointer at offset 4, so that it can point at the
      // same user text as the name. Sharing in user memory saves nothing: the text is charged once
      // for each copy made.
      uptr node = ci.image().alloc(USER_STRINGLIST_SIZE);
      ci.image().ptr_at(node + 4, big);
      ci.set_ptr(d, u, "strs", node);
    }
    tst_config* k = nullptr;
    size_t lines = log_count("malloc(");
    EXPECT_EQ(config_copystruct_from_user(d, &u, &k), c.want);
    // Running out of budget is reported like a failed allocation, with one line; a copy that fits
    // adds none.
    EXPECT_EQ(log_count("malloc("), lines + (c.want ? 1 : 0));
    if (c.want == 0) {
      EXPECT_EQ(c.in_name ? strlen(k->name) : strlen(k->strs->string), kBig - 1);
    }
    release_config(&k);
  }
}

// The record walk itself, below the checks of the two entry points.
TEST_F(ConfigTest, CopyCnfStructFromUserDirectly) {
  const cnf_struct_desc* d = TST_tst_item_struct;
  CnfImage ci;
  auto recs = ci.chain(d, 3);
  for (int i = 0; i < 3; i++) ci.set(d, recs[size_t(i)], "id", u64(10 + i));
  uptr u = recs[0];
  tst_item* k = nullptr;
  // Each missing argument is refused with -1: the descriptor, the place of the user address, or
  // the place of the result.
  EXPECT_EQ(copy_cnf_struct_from_user(nullptr, &u, reinterpret_cast<void**>(&k), 0), -1);
  EXPECT_EQ(copy_cnf_struct_from_user(d, nullptr, reinterpret_cast<void**>(&k), 0), -1);
  EXPECT_EQ(copy_cnf_struct_from_user(d, &u, nullptr, 0), -1);

  // single 1: the first record only; single 0: the whole list.
  ASSERT_EQ(copy_cnf_struct_from_user(d, &u, reinterpret_cast<void**>(&k), 1), 0);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->id, 10);
  EXPECT_EQ(k->next, nullptr);
  // The output still holds the record of the call before. It is used again and the list is
  // extended to three, so it need not be released in between.
  ASSERT_EQ(copy_cnf_struct_from_user(d, &u, reinterpret_cast<void**>(&k), 0), 0);
  ASSERT_NE(k->next, nullptr);
  ASSERT_NE(k->next->next, nullptr);
  EXPECT_EQ(k->next->next->id, 12);
  EXPECT_EQ(k->next->next->next, nullptr);

  // A null user address empties the kernel list.
  uptr none = UPTR_NULL;
  // The three records held so far are freed and the result is 0: an empty user list counts as a
  // valid copy, not as an error.
  EXPECT_EQ(copy_cnf_struct_from_user(d, &none, reinterpret_cast<void**>(&k), 0), 0);
  EXPECT_EQ(k, nullptr);

  // A fault on the second record's list link: -2, the records so far kept.
  ci.space()->fault_at(recs[1] + d->listlink->offset);
  EXPECT_EQ(copy_cnf_struct_from_user(d, &u, reinterpret_cast<void**>(&k), 0), -2);
  ci.space()->clear_faults();
  ASSERT_NE(k, nullptr);
  ASSERT_NE(k->next, nullptr);
  EXPECT_EQ(k->next->id, 11);
  config_freestruct(d, &k);

  // No memory for the second record: -1, the first one attached.
  expect_error_log("malloc(");
  // These items have no label, so each record costs one allocation, and the second allocation is
  // the second record.
  platform::alloc_fail_nth(2);
  EXPECT_EQ(copy_cnf_struct_from_user(d, &u, reinterpret_cast<void**>(&k), 0), -1);
  platform::alloc_fail_nth(0);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->id, 10);
  EXPECT_EQ(k->next, nullptr);
  // The log names the size from the schema, not the native nsize, and the two differ on a host
  // with wider pointers.
  EXPECT_EQ(log_count("malloc(" + std::to_string(d->size) + ") failed"), 1u);
  config_freestruct(d, &k);
}

TEST_F(ConfigTest, NullUserPointerGivesNullRecord) {
  uptr u = UPTR_NULL;
  tst_config* c = nullptr;
  EXPECT_EQ(config_copystruct_from_user(TST_tst_config_struct, &u, &c), 0);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(config_copysinglestruct_from_user(TST_tst_config_struct, &u, &c), 0);
  EXPECT_EQ(c, nullptr);
}

TEST_F(ConfigTest, ListCopiesWholeChainOrOnlyTheFirst) {
  CnfImage ci;
  const cnf_struct_desc* d = TST_tst_item_struct;
  auto recs = ci.chain(d, 3);
  for (int i = 0; i < 3; i++) {
    ci.set(d, recs[i], "id", 10 + i);
    ci.set_text(d, recs[i], "label", "item" + std::to_string(i));
    ci.set(d, recs[i], "port", 1000 + i);
  }
  uptr u = recs[0];
  tst_item* k = nullptr;
  ASSERT_EQ(config_copystruct_from_user(d, &u, &k), 0);
  int n = 0;
  // Walking to the null at the end and counting checks both the order of the records and that the
  // chain closes after three.
  for (tst_item* p = k; p; p = p->next, n++) {
    EXPECT_EQ(p->id, 10 + n);
    EXPECT_EQ(p->label, "item" + std::to_string(n));
    EXPECT_EQ(p->port, 1000 + n);
  }
  EXPECT_EQ(n, 3);
  config_freestruct(d, &k);
  EXPECT_EQ(k, nullptr);

  ASSERT_EQ(config_copysinglestruct_from_user(d, &u, &k), 0);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->id, 10);
  EXPECT_EQ(k->next, nullptr);
  config_freestruct(d, &k);
}

TEST_F(ConfigTest, CopyIntoExistingListReusesRecordsAndDropsTheSurplus) {
  CnfImage ci;
  const cnf_struct_desc* d = TST_tst_item_struct;
  auto three = ci.chain(d, 3);
  for (int i = 0; i < 3; i++) ci.set_text(d, three[i], "label", "old");
  uptr u = three[0];
  tst_item* k = nullptr;
  ASSERT_EQ(config_copystruct_from_user(d, &u, &k), 0);
  // Remembered to prove that the second copy writes into the same first record. Its old label must
  // be freed when the new one replaces it, and the two records beyond the new, shorter list must
  // go as well.
  tst_item* first = k;
  uptr one = ci.record(d);
  ci.set_text(d, one, "label", "new");
  ci.set(d, one, "id", 5);
  ASSERT_EQ(config_copystruct_from_user(d, &one, &k), 0);
  EXPECT_EQ(k, first);
  EXPECT_EQ(k->id, 5);
  EXPECT_STREQ(k->label, "new");
  EXPECT_EQ(k->next, nullptr);
  config_freestruct(d, &k);
}

TEST_F(ConfigTest, CopyIntoExistingUnionChangesItsVariantCleanly) {
  CnfImage ci;
  // The variants share the same native bytes, so what the old selector owns has to be released
  // before a new selector takes effect. Otherwise the text pointer of kind 3 would be taken for a
  // list of items under kind 5, or be lost.
  const cnf_struct_desc* d = TST_tst_addr_struct;
  uptr a = ci.record(d);
  ci.set(d, a, "kind", 3);
  ci.set_text(d, a, "name", "text");
  uptr u = a;
  tst_addr* k = nullptr;
  ASSERT_EQ(config_copystruct_from_user(d, &u, &k), 0);
  // The same record now holds an owned list where the text pointer was.
  ci.set(d, a, "kind", 5);
  ci.set_ptr(d, a, "items", ci.chain(TST_tst_item_struct, 2)[0]);
  ASSERT_EQ(config_copystruct_from_user(d, &u, &k), 0);
  ASSERT_NE(k->u.items, nullptr);
  EXPECT_NE(k->u.items->next, nullptr);
  // And back to a plain address: the list goes.
  ci.set(d, a, "kind", 1);
  ci.set(d, a, "v4", 0x01020304);
  ASSERT_EQ(config_copystruct_from_user(d, &u, &k), 0);
  EXPECT_EQ(be32_to_cpu(k->u.v4), 0x01020304u);
  config_freestruct(d, &k);
}

TEST_F(ConfigTest, TextsNullEmptyAndChanging) {
  CnfImage ci;
  const cnf_struct_desc* d = TST_tst_item_struct;
  uptr a = ci.record(d);
  uptr u = a;
  tst_item* k = nullptr;
  ASSERT_EQ(config_copystruct_from_user(d, &u, &k), 0);
  EXPECT_EQ(k->label, nullptr);
  config_freestruct(d, &k);

  ci.set_text(d, a, "label", "");
  ASSERT_EQ(config_copystruct_from_user(d, &u, &k), 0);
  ASSERT_NE(k->label, nullptr);
  EXPECT_EQ(k->label[0], '\0');
  // An empty text is not the same as no text: it gets an allocation of one byte for its NUL, while
  // a null user pointer gives a null label.
  EXPECT_EQ(ksize(k->label), 1u);
  config_freestruct(d, &k);

  // The text grows after it was measured: the copy stays terminated.
  uptr t = ci.set_text(d, a, "label", "abc");
  struct Grow {
    static void fn(platform::UserSpace* us, void* arg) {
      uptr* p = static_cast<uptr*>(arg);
      // Overwrites the NUL behind the three letters, so that from then on the user text runs on
      // past the length already measured.
      us->poke(*p + 3, "d", 1);
    }
  };
  static uptr target;
  target = t;
  // Calls: id, the text pointer, the measure, then the copy.
  ci.space()->before_call(4, Grow::fn, &target);
  ASSERT_EQ(config_copystruct_from_user(d, &u, &k), 0);
  EXPECT_STREQ(k->label, "abc");
  config_freestruct(d, &k);
}

// --- copy: failures ---

TEST_F(ConfigTest, UnreadableSecondRecordLeavesPartialResult) {
  struct Case {
    const cnf_struct_desc* d;
    const char* text;
    int expect;  // by the first member the copy reads
  };
  const Case cases[] = {
      {TST_tst_item_struct, "label", -1},  // INT
      {TST_tst_rule_struct, "name", -2},   // ENUM
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d->name);
    CnfImage ci;
    uptr a = ci.record(c.d);
    ci.set_text(c.d, a, c.text, "one");
    ci.link(c.d, a, to_uptr(0x7FF00000));  // nothing mapped there
    uptr u = a;
    void* k = nullptr;
    // The second record is allocated, cleared and linked before its first member is read. The
    // fault therefore leaves two records behind, and the code returned is that of the member that
    // could not be read.
    EXPECT_EQ(config_copystruct_from_user(c.d, &u, &k), c.expect);
    ASSERT_NE(k, nullptr);
    void* second;
    // The record type varies from case to case, so the link is found through the descriptor's
    // native offset and taken out as bytes.
    memcpy(&second, static_cast<u8*>(k) + c.d->listlink->noffset, sizeof second);
    ASSERT_NE(second, nullptr);
    std::vector<u8> zero(c.d->nsize, 0);
    // All zero means that every pointer in the unread record is null, so the normal release can
    // walk over it.
    EXPECT_EQ(memcmp(second, zero.data(), zero.size()), 0);
    config_freestruct(c.d, &k);
    EXPECT_EQ(k, nullptr);
  }
}

TEST_F(ConfigTest, RefusedDescriptorsReadNoUserMemory) {
  CnfImage ci;
  uptr u = ci.record(TST_tst_config_struct);
  void* k = nullptr;
  unsigned long calls = ci.space()->calls();
  EXPECT_EQ(config_copystruct_from_user(&TST_struct[TST_ENUM], &u, &k), -1);
  // A private copy of the row, so that the changed structtype does not reach the shared schema.
  cnf_struct_desc other = *TST_tst_config_struct;
  for (u32 st : {6u, 7u, 9u, 10u, 11u, 12u}) {
    other.structtype = st;
    EXPECT_EQ(config_copystruct_from_user(&other, &u, &k), -1) << st;
    EXPECT_EQ(config_copysinglestruct_from_user(&other, &u, &k), -1) << st;
  }
  EXPECT_EQ(config_copystruct_from_user(nullptr, &u, &k), -1);
  EXPECT_EQ(config_copystruct_from_user(TST_tst_config_struct, nullptr, &k), -1);
  // The count of user accesses has not moved, so the refusals come before the first read.
  EXPECT_EQ(ci.space()->calls(), calls);
  EXPECT_EQ(k, nullptr);
  // A TIME member has no copy operation.
  uptr t = ci.record(TST_tst_timed_struct);
  // Here the failure comes from a member, not from the descriptor's kind, so a record may already
  // have been made and is released below.
  EXPECT_EQ(config_copystruct_from_user(TST_tst_timed_struct, &t, &k), -1);
  config_freestruct(TST_tst_timed_struct, &k);
}

TEST_F(ConfigTest, ListMemberAlreadySetIsRefused) {
  CnfImage ci;
  const cnf_struct_desc* d = TST_tst_rule_struct;
  uptr a = ci.record(d);
  ci.set_ptr(d, a, "ips", ci.ipaddrlist({1}));
  uptr u = a;
  tst_rule* k = nullptr;
  ASSERT_EQ(config_copystruct_from_user(d, &u, &k), 0);
  // Copying again into the same record works for texts, owned records and unions, but not for a
  // list such as ips, which is neither replaced nor extended. A caller has to free the list first.
  EXPECT_EQ(config_copystruct_from_user(d, &u, &k), -1);
  config_freestruct(d, &k);
}

TEST_F(ConfigTest, UnionCopiesSelectorThenOnlyItsVariant) {
  CnfImage ci;
  const cnf_struct_desc* d = TST_tst_addr_struct;
  auto recs = ci.chain(d, 4);
  ci.set(d, recs[0], "kind", 3);
  ci.set_text(d, recs[0], "name", "host");
  ci.set(d, recs[1], "kind", 5);
  uptr items = ci.chain(TST_tst_item_struct, 2)[0];
  ci.set_ptr(d, recs[1], "items", items);
  ci.set(d, recs[2], "kind", 4);
  ci.set(TST_tst_inner_struct, ci.at(d, recs[2], "net"), "value", 9);
  // Selector 99 matches no variant. The bytes of its union are set to all ones, so any copying of
  // them would show as a nonzero v4 below.
  ci.set(d, recs[3], "kind", 99);  // no variant
  ci.image().u32_at(recs[3] + 8, 0xFFFFFFFF);
  // Bytes of the variants not chosen are not read.
  auto& us = *ci.space();
  // The name variant is one pointer word at offset 8. Offset 12 belongs only to larger variants,
  // so a fault there must go unnoticed.
  us.fault_at(recs[0] + 12);
  us.fault_at(recs[3] + 8);
  // A selector changed once it has been read does not change the choice.
  struct Flip {
    static void fn(platform::UserSpace* s, void* arg) {
      u8 one[4] = {0, 0, 0, 1};
      s->poke(*static_cast<uptr*>(arg), one, 4);
    }
  };
  static uptr sel;
  sel = recs[0] + 4;
  // Reading the name pointer at offset 8 triggers the hook, which sets the user's selector at
  // offset 4 to 1. The copy has already stored 3 and has to go by that stored value, or the text
  // would be released later as a plain address.
  us.on_access(recs[0] + 8, Flip::fn, &sel);
  uptr u = recs[0];
  tst_addr* k = nullptr;
  ASSERT_EQ(config_copystruct_from_user(d, &u, &k), 0);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->kind, 3);
  EXPECT_STREQ(k->u.name, "host");
  tst_addr* b = k->next;
  EXPECT_EQ(b->kind, 5);
  ASSERT_NE(b->u.items, nullptr);
  EXPECT_NE(b->u.items->next, nullptr);
  tst_addr* c = b->next;
  EXPECT_EQ(c->kind, 4);
  EXPECT_EQ(c->u.net.value, 9u);
  tst_addr* e = c->next;
  EXPECT_EQ(e->kind, 99);
  EXPECT_EQ(e->u.v4, be32{});
  // The lookup goes by the selector in the native record: 99 gives no member, 4 gives the
  // descriptor of net.
  EXPECT_EQ(config_memberbymagic(d, e), nullptr);
  EXPECT_EQ(config_memberbymagic(d, c), member_of(d, "net"));
  config_freestruct(d, &k);
}

TEST_F(ConfigTest, FaultAtEveryByteGivesItsResultAndReleasesCleanly) {
  CnfImage ci;
  // A full record: every member set so every kind of read is present.
  const cnf_struct_desc* d = TST_tst_config_struct;
  uptr u = ci.record(d);
  ci.set(d, u, "mode", 1);
  ci.set_text(d, u, "name", "n");
  ci.set_text(d, u, "password", "");
  ci.set_ptr(d, u, "ips", ci.ipaddrlist({1, 2}));
  ci.set_ptr(d, u, "strs", ci.stringlist({"s1", "s2"}));
  ci.set_ptr(d, u, "macs", ci.macaddrlist({{1, 2, 3, 4, 5, 6}}));
  ci.set_ptr(d, u, "blob", ci.memblock({1, 2}));
  ci.set_ptr(d, u, "ip6s", ci.ip6addrlist({std::vector<u8>(16, 1)}));
  INADDR in{2, {1, 2, 3, 4}};
  ci.set_ptr(d, u, "ins", ci.inaddrlist({in}));
  IP6PREFIX px{{0x20, 1}, 48};
  ci.set_ptr(d, u, "pfxs", ci.ip6prefixlist({px}));
  ci.set_text(TST_tst_inner_struct, ci.at(d, u, "inner"), "name", "inner");
  auto items = ci.chain(TST_tst_item_struct, 2);
  ci.set_text(TST_tst_item_struct, items[1], "label", "l");
  ci.set_ptr(d, u, "items", items[0]);
  auto addrs = ci.chain(TST_tst_addr_struct, 3);
  ci.set(TST_tst_addr_struct, addrs[0], "kind", 6);  // ENUM variant
  ci.set(TST_tst_addr_struct, addrs[1], "kind", 5);
  ci.set_ptr(TST_tst_addr_struct, addrs[1], "items", ci.record(TST_tst_item_struct));
  ci.set(TST_tst_addr_struct, addrs[2], "kind", 3);
  ci.set_text(TST_tst_addr_struct, addrs[2], "name", "nm");
  ci.set_ptr(d, u, "addrs", addrs[0]);
  uptr priv = ci.record(TST_tst_inner_struct);
  ci.set_text(TST_tst_inner_struct, priv, "name", "p");
  ci.set_ptr(d, u, "private", priv);
  ci.set_text(d, u, "secret", "sec");
  ci.set(d, u, "choice", 2);
  // The variant starts 4 bytes into the embedded union, right after its selector, and selector 2
  // makes it a text pointer.
  ci.image().ptr_at(ci.at(d, u, "choice") + 4, ci.image().text("c"));  // the text variant
  auto rules = ci.chain(TST_tst_rule_struct, 2);
  ci.set_ptr(TST_tst_rule_struct, rules[1], "ips", ci.ipaddrlist({3}));
  ci.set_ptr(d, u, "rules", rules[0]);

  // The map gives, for each user byte that the copy reads, the result expected when that byte
  // faults.
  auto map = ci.fault_map(d, u, false);
  // Everything in the segment: read bytes fail with their code, the others
  // are not read at all.
  const platform::UserSpace::Segment* seg = nullptr;
  // Finds the mapped segment that holds the record, so that the loop can start at its base and
  // also cover bytes laid out before the record.
  for (auto& s : ci.space()->segments())
    if (s.base <= u.addr && u.addr < s.base + s.bytes.size()) seg = &s;
  ASSERT_NE(seg, nullptr);
  size_t reads = 0;
  for (u32 a = seg->base; a < u.addr + 4096 && a < seg->base + seg->bytes.size(); a++) {
    auto it = map.find(a);
    // A byte missing from the map is one that the copy does not read, such as padding or an unused
    // variant, so a fault there must still give 0.
    int expect = it == map.end() ? 0 : it->second;
    if (it != map.end()) reads++;
    ci.space()->clear_faults();
    ci.space()->fault_at(to_uptr(a));
    tst_config* c = nullptr;
    int r = config_copystruct_from_user(d, &u, &c);
    EXPECT_EQ(r, expect) << "byte " << std::hex << a << " (+" << (a - u.addr) << ")";
    release_config(&c);
    // One wrong byte is enough; going on would repeat much the same failure for many addresses.
    if (::testing::Test::HasFailure()) break;
  }
  // Guards the test itself: with a nearly empty map, almost every byte would be expected to
  // succeed.
  EXPECT_GT(reads, 300u);
  ci.space()->clear_faults();
}

TEST_F(ConfigTest, AllocationFailureAtEveryStepGivesMinusOne) {
  CnfImage ci;
  cnftest::RandomRecords rr(&ci, 11);
  tst_config* ref = nullptr;
  uptr u = UPTR_NULL;
  // A seed whose record has a good number of allocations.
  u64 before = platform::alloc_total_count();
  // Builds the user records and a matching native list in ref, against which the copy is compared
  // at the end.
  u = rr.list(TST_tst_config_struct, reinterpret_cast<void**>(&ref));
  u64 allocs = platform::alloc_total_count() - before;
  ASSERT_GT(allocs, 10u);
  expect_error_log("malloc(");
  // Fails allocation 1, then 2, and so on. Once n exceeds the number of allocations the copy
  // makes, nothing fails and the copy returns 0, which ends the loop; the limit of 10000 stops a
  // copy that fails every time.
  for (u64 n = 1;; n++) {
    tst_config* c = nullptr;
    platform::alloc_fail_nth(n);
    int r = config_copystruct_from_user(TST_tst_config_struct, &u, &c);
    // Switched off before the comparison and the release, so that a count not yet used up does not
    // strike a later allocation.
    platform::alloc_fail_nth(0);
    if (r == 0) {
      EXPECT_EQ(config_cmpstruct(TST_tst_config_struct, ref, c), 0);
      release_config(&c);
      EXPECT_GT(n, 10u);
      break;
    }
    EXPECT_EQ(r, -1) << "allocation " << n;
    release_config(&c);
    ASSERT_LT(n, 10000u);
  }
  release_config(&ref);
}

TEST_F(ConfigTest, LoopingUserPointersAreBounded) {
  expect_error_log("malloc(");
  CnfImage ci;
  {
    const cnf_struct_desc* d = TST_tst_item_struct;
    uptr a = ci.record(d);
    ci.link(d, a, a);
    uptr u = a;
    tst_item* k = nullptr;
    EXPECT_EQ(config_copystruct_from_user(d, &u, &k), -1);
    // The records made before the loop was refused stay attached for the caller to free.
    EXPECT_NE(k, nullptr);
    config_freestruct(d, &k);
    EXPECT_EQ(k, nullptr);
  }
  {
    // Every record of a long list names the same long address list: the
    // copy gives up long before memory runs out.
    const cnf_struct_desc* d = TST_tst_rule_struct;
    uptr ips = ci.ipaddrlist({1});
    uptr last = ips;
    // This gives a list of 2001 nodes. With 201 records all naming it, an unlimited copy would
    // make 201 * 2001 = 402201 nodes from a small user image.
    for (int i = 0; i < 2000; i++) {
      uptr n = ci.image().alloc(USER_IPADDRLIST_SIZE);
      ci.image().ptr_at(last, n);
      last = n;
    }
    uptr a = ci.record(d);
    ci.set_ptr(d, a, "ips", ips);
    uptr prev = a;
    for (int i = 0; i < 200; i++) {
      uptr r = ci.record(d);
      ci.set_ptr(d, r, "ips", ips);
      ci.link(d, prev, r);
      prev = r;
    }
    uptr u = a;
    tst_rule* k = nullptr;
    u64 before = platform::alloc_total_count();
    EXPECT_EQ(config_copystruct_from_user(d, &u, &k), -1);
    u64 made = platform::alloc_total_count() - before;
    // Node by node the copy spends its budget, and not a node more.
    EXPECT_GT(made, USERCOPY_BUDGET / usercopy_cost(sizeof(IPADDRLIST)) - 2100);
    EXPECT_LE(made, USERCOPY_BUDGET / usercopy_cost(sizeof(IPADDRLIST)));
    config_freestruct(d, &k);
  }
}

// A record list whose next words come back to a record it passed is
// refused as soon as that shows, however far back the loop goes: not after
// the copy budget's worth of records.
TEST_F(ConfigTest, LoopingRecordListIsRefusedAtTheLoop) {
  const cnf_struct_desc* d = TST_tst_item_struct;
  for (int len : {1, 2, 3, 7, 100}) {
    CnfImage ci;
    std::vector<uptr> recs = ci.chain(d, unsigned(len));
    // Back to the first record, or to the middle one.
    for (uptr back : {recs[0], recs[len / 2]}) {
      // With 7 records the last one points back either to record 0, so that the whole list is the
      // loop, or to record 3, so that three records lead into it. Comparing with the first record
      // alone would miss the second form.
      ci.link(d, recs[len - 1], back);
      uptr u = recs[0];
      tst_item* k = nullptr;
      u64 before = platform::alloc_total_count();
      EXPECT_EQ(config_copystruct_from_user(d, &u, &k), -1) << len;
      // The limit grows with the length of the list: 4 * 7 + 4 = 32 allocations for 7 records and
      // 404 for 100.
      EXPECT_LE(platform::alloc_total_count() - before, u64(4 * len + 4)) << len;
      config_freestruct(d, &k);
      EXPECT_EQ(k, nullptr);
    }
  }
}

// --- allocation with defaults, release ---

TEST_F(ConfigTest, AllocWithDefaults) {
  auto* c = static_cast<tst_config*>(config_allocstruct(TST_tst_config_struct));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->mode, 3);
  EXPECT_EQ(c->mtu, 1492);
  EXPECT_EQ(be32_to_cpu(c->ip), 0xC0A80001u);
  EXPECT_EQ(c->mac[5], 1);
  EXPECT_STREQ(c->name, "wan");
  // The default has to be duplicated, because release frees the record's text and would otherwise
  // free the static one. The same holds for the list nodes and their strings.
  EXPECT_NE(c->name, def_name);
  ASSERT_NE(c->ips, nullptr);
  EXPECT_NE(c->ips, &def_ip1);
  EXPECT_EQ(be32_to_cpu(c->ips->next->ipaddr), 0x0A000001u);
  EXPECT_EQ(c->ips->next->next, nullptr);
  ASSERT_NE(c->strs, nullptr);
  EXPECT_STREQ(c->strs->string, "a");
  EXPECT_NE(c->strs->string, def_s_a);
  EXPECT_STREQ(c->strs->next->string, "b");
  ASSERT_NE(c->blob, nullptr);
  EXPECT_EQ(c->blob->len, 3u);
  EXPECT_EQ(c->inner.value, 7u);  // embedded record's default
  EXPECT_EQ(c->items, nullptr);   // owned sub-records are not created
  EXPECT_EQ(c->private_, nullptr);
  EXPECT_EQ(c->secret, nullptr);  // flag 8: not filled
  EXPECT_EQ(c->choice.kind, 2);   // the selector first, then its variant
  EXPECT_STREQ(c->choice.u.text, "choice");
  EXPECT_EQ(c->port, 0);
  // Without overwrite, held values stay; with it, they are replaced.
  kfree(c->name);
  c->name = kstrdup("mine", GFP_KERNEL);
  c->mtu = 1;
  // The third argument is the overwrite switch. With 0, the held name and mtu stay, and the
  // address list keeps its two nodes instead of growing to four.
  fillstruct(TST_tst_config_struct, c, 0, 1);
  EXPECT_STREQ(c->name, "mine");
  EXPECT_EQ(c->mtu, 1);
  EXPECT_EQ(c->ips->next->next, nullptr);
  // With overwrite on, the old name and lists have to be freed before they are replaced, and the
  // address list is again two nodes long.
  fillstruct(TST_tst_config_struct, c, 1, 1);
  EXPECT_STREQ(c->name, "wan");
  EXPECT_EQ(c->mtu, 1492);
  EXPECT_EQ(c->ips->next->next, nullptr);
  release_config(&c);

  auto* z = static_cast<tst_config*>(config_allocstruct_no_defaults(TST_tst_config_struct));
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->mtu, 0);
  EXPECT_EQ(z->name, nullptr);
  release_config(&z);
}

TEST_F(ConfigTest, DefaultsFillOwnedSubRecordsAndWholeLists) {
  auto* c = static_cast<tst_config*>(config_allocstruct_no_defaults(TST_tst_config_struct));
  ASSERT_NE(c, nullptr);
  // Attached by hand, since allocation with defaults leaves owned records null. Filling then has
  // to go into this member and along its next link, so both items get the id 99.
  c->items = static_cast<tst_item*>(config_allocstruct_no_defaults(TST_tst_item_struct));
  c->items->next = static_cast<tst_item*>(config_allocstruct_no_defaults(TST_tst_item_struct));
  fillstruct(TST_tst_config_struct, c, 1, 1);
  EXPECT_EQ(c->items->id, 99);
  EXPECT_EQ(c->items->next->id, 99);
  release_config(&c);
}

// Whichever allocation fails (the record, a text, a list node, the block),
// it is reported by exactly one line; the record by its schema size.
TEST_F(ConfigTest, DefaultFillingUnderAllocationFailure) {
  u64 before = platform::alloc_total_count();
  auto* whole = static_cast<tst_config*>(config_allocstruct(TST_tst_config_struct));
  // A first run without failures counts the allocations, so the loop below can fail each of them
  // exactly once.
  u64 allocs = platform::alloc_total_count() - before;
  release_config(&whole);
  ASSERT_GT(allocs, 5u);
  expect_error_log("malloc(");
  for (u64 n = 1; n <= allocs; n++) {
    size_t lines = log_count("malloc(");
    platform::alloc_fail_nth(n);
    auto* c = static_cast<tst_config*>(config_allocstruct(TST_tst_config_struct));
    platform::alloc_fail_nth(0);
    EXPECT_EQ(log_count("malloc("), lines + 1) << "allocation " << n;
    // The first allocation is the record itself, and without it there is nothing to return.
    if (n == 1) {
      EXPECT_EQ(c, nullptr);
      EXPECT_EQ(log_count("malloc(" + std::to_string(TST_tst_config_struct->size) + ") failed"), 1u);
    }
    release_config(&c);
  }
}

TEST_F(ConfigTest, ReleaseLeavesFlag8MembersToTheHolder) {
  auto* c = static_cast<tst_config*>(config_allocstruct_no_defaults(TST_tst_config_struct));
  auto* priv = static_cast<tst_inner*>(config_allocstruct_no_defaults(TST_tst_inner_struct));
  priv->name = kstrdup("p", GFP_KERNEL);
  c->private_ = priv;
  c->secret = kstrdup("s", GFP_KERNEL);
  char* secret = c->secret;
  c->inner.name = kstrdup("embedded", GFP_KERNEL);
  // Five allocations are live from this setup: the record, priv, its name, the secret and the
  // embedded name. Release takes the record and the embedded name and leaves three to be freed
  // here.
  size_t live = live_allocations();
  config_freestruct(TST_tst_config_struct, &c);
  EXPECT_EQ(c, nullptr);
  // The record and the embedded record's text went; the flag-8 ones stay.
  EXPECT_EQ(live_allocations(), live - 2);
  config_freestruct(TST_tst_inner_struct, &priv);
  kfree(secret);
}

TEST_F(ConfigTest, UnionWithoutVariantReleasesOnlyCommonMembers) {
  auto* a = static_cast<tst_addr*>(config_allocstruct_no_defaults(TST_tst_addr_struct));
  a->kind = 3;
  a->u.name = kstrdup("n", GFP_KERNEL);
  // Kept because release goes by the selector: with 42 no variant matches, so the text is left
  // alone and the test frees it. If release freed it as well, the kfree below would free it twice.
  char* name = a->u.name;
  a->kind = 42;  // the text is no longer the active variant
  config_freestruct(TST_tst_addr_struct, &a);
  EXPECT_EQ(a, nullptr);
  kfree(name);
}

TEST_F(ConfigTest, ReleaseIgnoresNullAndNonRecordTypes) {
  void* p = nullptr;
  config_freestruct(TST_tst_config_struct, &p);
  config_freestruct(TST_tst_config_struct, static_cast<void**>(nullptr));
  config_freestruct(static_cast<const cnf_struct_desc*>(nullptr), &p);
  auto* c = static_cast<tst_config*>(config_allocstruct_no_defaults(TST_tst_config_struct));
  void* keep = c;
  config_freestruct(&TST_struct[TST_ENUM], &keep);
  // A descriptor that is not a record type leaves both the memory and the caller's pointer as they
  // were, so the record can still be released in the normal way.
  EXPECT_EQ(keep, c);
  release_config(&c);
}

// --- compare, print, property ---

TEST_F(ConfigTest, RandomImagesCopyCompareAndRelease) {
  // The seed selects the generated record, and SCOPED_TRACE prints it with a failure, so one bad
  // case can be run again alone.
  for (u32 seed = 1; seed <= 60; seed++) {
    SCOPED_TRACE(seed);
    CnfImage ci;
    cnftest::RandomRecords rr(&ci, seed);
    tst_config* ref = nullptr;
    uptr u = rr.list(TST_tst_config_struct, reinterpret_cast<void**>(&ref));
    tst_config* c = nullptr;
    ASSERT_EQ(config_copystruct_from_user(TST_tst_config_struct, &u, &c), 0);
    EXPECT_EQ(config_cmpstruct(TST_tst_config_struct, ref, c), 0);
    // One changed value is seen.
    c->port ^= 1;
    EXPECT_NE(config_cmpstruct(TST_tst_config_struct, ref, c), 0);
    c->port ^= 1;
    if (c->addrs) {
      c->addrs->kind ^= 0x100;
      EXPECT_NE(config_cmpstruct(TST_tst_config_struct, ref, c), 0);
      // The selector has to be put back before the release, which uses it to find the variant.
      // With a changed selector, what the variant owns would not be freed.
      c->addrs->kind ^= 0x100;
    }
    release_config(&c);
    release_config(&ref);
  }
}


TEST_F(ConfigTest, PrintShowsMembersAndNesting) {
  auto* a = static_cast<tst_addr*>(config_allocstruct_no_defaults(TST_tst_addr_struct));
  a->kind = 4;
  a->u.net.name = kstrdup("lan", GFP_KERNEL);
  a->u.net.value = 3;
  a->u.net.addr = cpu_to_be32(0xC0A80101);
  a->next = static_cast<tst_addr*>(config_allocstruct_no_defaults(TST_tst_addr_struct));
  a->next->kind = 6;
  a->next->u.mode = 3;
  std::string out;
  // The printer hands its text to a callback, which here collects it in out, so the whole layout
  // can be compared at once. List records are numbered, only the chosen variant is shown, and an
  // enumeration prints its number with its name.
  config_printstruct(TST_tst_addr_struct, a, platform::testing::print_to_string, &out);
  EXPECT_EQ(out,
            "tst_addr {\n"
            "  [0] {\n"
            "    kind = 4\n"
            "    net {\n"
            "      name = \"lan\"\n"
            "      value = 3\n"
            "      addr = 192.168.1.1\n"
            "    }\n"
            "  }\n"
            "  [1] {\n"
            "    kind = 6\n"
            "    mode = 3 (auto)\n"
            "  }\n"
            "}\n");
  config_freestruct(TST_tst_addr_struct, &a);

  auto* c = static_cast<tst_config*>(config_allocstruct(TST_tst_config_struct));
  c->password = kstrdup("topsecret", GFP_KERNEL);
  // The callback adds to the string, so the text of the first print has to go before the second.
  out.clear();
  config_printstruct(TST_tst_config_struct, c, platform::testing::print_to_string, &out);
  // A password member is masked, and the next check makes sure that its text appears nowhere else
  // in the output.
  EXPECT_NE(out.find("  password = ***\n"), std::string::npos);
  EXPECT_EQ(out.find("topsecret"), std::string::npos);
  EXPECT_NE(out.find("  ips = [192.168.0.1, 10.0.0.1]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  strs = [\"a\", \"b\"]\n"), std::string::npos);
  EXPECT_NE(out.find("  mtu = 1492\n"), std::string::npos);
  EXPECT_NE(out.find("  items = (null)\n"), std::string::npos);
  release_config(&c);
}

}  // namespace
