// The generated schemas against records laid out by hand, byte for byte, as
// the daemons build them: every offset below is typed from the record
// layouts, never taken from the generated tables.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/schemas/all.h"
#include "core/knolt_rows.h"
#include "platform/slab.h"
#include "platform/target_abi.h"
#include "platform/testing/kernel_test.h"
#include "platform/uaccess.h"

namespace {

using platform::UserImage;

// Shared ground for the tests below. A test lays out user-side records with the builders here,
// passes the resulting address to a config copy function, and checks the kernel-side copy field by
// field. The builders return user addresses, not host pointers, so their results can be stored
// straight into a parent record.
class SchemasTest : public platform::testing::KernelTest {
 protected:
  // The names must be resolved before a test runs, since the copies look up sub-records through
  // the resolved rows. The ASSERT stops the test body if that step fails.
  void SetUp() override {
    debug_gethandle("conffree");
    KernelTest::SetUp();
    // The start-up step of row "global"; any name that does not resolve
    // stops the system with a bug message, which the fixture would see.
    ASSERT_EQ(knolt_global_config_init(), 0);
  }

  // All user records, texts and lists of one test are carved out of this one area. It has to be
  // large enough for the DSL and the VPN image side by side, because the out-of-memory test builds
  // both at once.
  UserImage img{128 * 1024};

  // A DSL interface with owned records and lists, embedded records, texts,
  // text lists, a 64-bit number and address lists.
  uptr dsl_image() {
    // Four neighbouring one-byte fields with four different values; the golden test reads the
    // first and the last, so a shift by one byte shows up.
    uptr lisp = img.record(4).put8(0, 1).put8(1, 2).put8(2, 3).put8(3, 4).addr();
    // Children are built before their parents, because a parent stores the child's address. For a
    // list this means tail first: the "line2" record exists before "line1" puts its address into
    // the link at offset 0.
    uptr sg2 = img.record(56).ptr(4, text("line2")).put32(16, 4).addr();
    uptr sg1 = img.record(56).ptr(0, sg2).ptr(4, text("line1")).put32(8, 7).put32(16, 1)
                   .put32(24, 5).ptr(52, text("Provider")).addr();
    // The 16-byte record mixes widths: three 32-bit words at 0, 4 and 8, then two 16-bit values at
    // 12 and 14. A member copied with the wrong width would disturb its neighbour.
    uptr vlan = img.record(16).put32(0, 1).put32(4, 1).put32(8, 7).put16(12, 5).put16(14, 0x10).addr();
    uptr ifroute = img.record(20).put32(4, 1).put32(8, 0x0A000000).put32(12, 0xFF000000)
                       .put32(16, 0xC0A80101).addr();
    uptr rip = img.record(28).put32(20, 3).ptr(24, text("eth0")).addr();
    // The 99 sits at offset 24, the last word of the 28-byte record, behind the embedded rate
    // records. A wrong size for one of those would move it, and the golden test would read
    // something else as the echo reply timeout.
    uptr icmp = img.record(28).put32(0, 1).put32(4, 10).put32(8, 20).put32(24, 99).addr();
    uptr ipfw = img.record(8).ptr(0, text("reject")).ptr(4, strings({"permit any"})).addr();
    uptr dpcfg = img.record(56).ptr(0, icmp).put32(8, 2).put32(32, 1).ptr(36, ipfw)
                     .ptr(52, strings({"tcp 80"})).addr();
    // The eight bytes of the volume all differ, so a copy that swapped its two halves would give
    // 0x0506070801020304 and fail the comparison.
    uptr budget = img.record(32, 8).put32(0, 1).put64(16, 0x0102030405060708ull).put32(28, 1).addr();
    uptr net2 = img.record(28).put32(8, 0x0A010000).addr();
    uptr net1 = img.record(28).ptr(0, net2).put32(4, 1).put32(8, 0x0A000000).put32(12, 0xFFFF0000)
                    .put32(24, 1).addr();
    uptr inaddrs = img.record(24).put32(4, 2).put32(8, 0x08080808).addr();

    // Offsets not written here must read as zero. Offset 32, for instance, is skipped between the
    // two neighbours 28 and 36, and the golden test expects lispv6 to be null there. Embedded
    // records have no pointer of their own: their fields lie at consecutive offsets of this
    // record, such as 100 to 124 for gre_server_cfg, with the separate gre_server text following
    // at 128.
    UserImage::Record r = img.record(460);
    r.put32(4, 1)
        .put32(8, 1)
        .ptr(16, text("internet"))
        .put32(20, -3)
        .put8(24, 200)
        .ptr(28, lisp)
        .ptr(36, sg1)
        .put32(40, 4)
        .ptr(44, text("dsl0"))
        .put32(64, 1)
        .ptr(80, vlan)
        .ptr(84, text("isp"))
        .put32(92, 0xC0A80001)
        .put32(96, 1492)
        .ptr(100, text("gre.example"))
        .put32(104, 3)
        .put32(108, 30)
        .put32(116, 4)
        .put32(120, 60)
        .put32(124, 1)
        .ptr(128, text("kept.example"))
        .put32(132, 2)
        .put32(136, 1)
        .put32(144, 0x0A000002)
        .put32(164, 1500)
        .ptr(168, text("cls"))
        .put32(204, 9)
        .ptr(220, strings({"a@", "b@"}))
        .ptr(244, strings({"r1", "r2", "r3"}))
        .ptr(260, ifroute)
        .ptr(284, text("secret"))
        .ptr(288, rip)
        .ptr(308, dpcfg)
        .ptr(312, budget)
        .ptr(352, net1)
        .put32(380, 1)
        .put32(412, 3)
        .ptr(416, inaddrs)
        .put8(420, 6)
        .put8(421, 4)
        .put16(422, 0x1234)
        .put32(428, 2)
        .put32(440, 1)
        .put32(444, 1)
        .put8(448, 4)
        .put8(449, 3)
        .put32(452, 50)
        .ptr(456, text("filter.example"));
    return r.addr();
  }
  // A VPN connection whose four identities take selectors 2, 4, 99 and 0.
  uptr vpn_image() {
    uptr xauth = img.record(16).put32(4, 1).ptr(8, text("xuser")).ptr(12, text("xpw")).addr();
    // Two access rules that differ in address family: the first has family 2 and prefix length 8,
    // the one linked behind it family 10 and prefix length 64. The second is built first so that
    // its address can go into the link.
    uptr rule2 = img.record(36).put32(12, 10).put32(32, 64).addr();
    uptr rule1 = img.record(36).ptr(0, rule2).put32(4, 0xC0A80000).put32(12, 2).put32(16, 0x0A000000)
                     .put32(32, 8).addr();
    // This list hangs off an embedded record: wg_error starts at 472 with its id, has the reason
    // at 476 and this pointer at 480. Releasing it therefore means reaching into an embedded
    // record.
    uptr werr = strings({"param1", "param2"});
    // An identity takes 36 bytes: a 4-byte selector and 32 bytes shared by its variants. So
    // localid is at 140 and remoteid at 140 + 36 = 176, and the phase 2 pair is at 248 and 284.
    // The words at 252 and 256 lie in the variant area behind selector 99 and must not reach the
    // copy.
    UserImage::Record r = img.record(484);
    r.put32(4, 1)
        .put32(16, 4)
        .put32(20, 3)
        .ptr(24, text("office"))
        .put32(44, 2)
        .put32(48, 0x01020304)
        .put32(64, 10)
        .put32(68, 0x20010db8)
        .put32(140, 2)
        .ptr(144, text("host.example"))
        .put32(176, 4)
        .put32(180, 0xC0A80000)
        .put32(184, 0xFFFFFF00)
        .put32(212, 4)
        .ptr(224, text("psk"))
        .ptr(240, xauth)
        .put32(248, 99)
        .put32(252, 0x00001000)  // a pointer-like word that no variant owns
        .put32(256, 0xFFFFFFFF)
        .put32(284, 0)
        .ptr(336, rule1)
        .ptr(380, text("10.0.0.53"))
        .ptr(384, text("10.0.0.2/24"))
        .put16(400, 51820)
        .put32(452, 4)
        .put16(456, 1420)
        .put32(472, 17)
        .put32(476, 3)
        .ptr(480, werr);
    return r.addr();
  }

  uptr text(const char* s) { return img.text(s); }
  // User STRINGLIST nodes {next, text}.
  uptr strings(std::initializer_list<const char*> texts) {
    // Builds the list front to back so that it keeps the order of the arguments. For {"a@", "b@"}
    // the first node becomes the head, and the second node's address is then written into the
    // first node's link at offset 0. The text pointer is at offset 4. No arguments give the null
    // address, and the last link is left unwritten, so it relies on fresh image memory being zero.
    uptr head{0}, prev{0};
    for (const char* t : texts) {
      uptr n = img.alloc(8);
      img.ptr_at(n + 4, img.text(t));
      // Address 0 in prev marks the first round: there is no earlier node to link from, so the
      // node becomes the head.
      if (prev.addr)
        img.ptr_at(prev, n);
      else
        head = n;
      prev = n;
    }
    return head;
  }
  // A user MEMBLOCK {length, bytes}.
  uptr block(std::initializer_list<u8> bytes) {
    // The length word counts the data bytes without itself: {1, 2, 3} takes 7 bytes, the number 3
    // in the first four and the data from offset 4 on.
    uptr b = img.alloc(4 + static_cast<u32>(bytes.size()));
    img.u32_at(b, static_cast<u32>(bytes.size()));
    u32 i = 0;
    for (u8 v : bytes) img.u8_at(b + 4 + i++, v);
    return b;
  }
};

// Building a std::string from a null pointer is undefined, so a missing text is turned into a
// visible marker. A failed comparison then prints it instead of crashing the test.
std::string str(const char* s) { return s ? s : "(null)"; }
// Joins the texts with commas, so one comparison checks content, order and length of a list:
// "r1,r2,r3" fails if a node is lost or two are swapped. A null list gives an empty result, which
// is why tests that care about a null list compare the pointer itself.
std::string strlist(const STRINGLIST* l) {
  std::string r;
  for (; l; l = l->next) r += str(l->string) + (l->next ? "," : "");
  return r;
}

// --- the tables ---

int members_of(const cnf_struct_desc* d) {
  // A member table ends with a row whose name is null. The first condition also accepts a record
  // without any table, which counts as zero members.
  int n = 0;
  for (const cnf_member_desc* m = d->members; m && m->name; m++) n++;
  return n;
}

TEST_F(SchemasTest, TablesHoldTheRecordTypesInOrderWithIncludesLast) {
  struct Expect {
    cnf_struct_desc* table;
    int records, sections;
    std::initializer_list<cnf_struct_desc*> includes;
  };
  // Per schema: the number of record rows, how many of them are sections of either kind, and the
  // included schemas in row order. Adding a record or an include to a schema means changing its
  // line here and the total below.
  const Expect schemas[] = {
      {QN4CFG_struct, 123, 47,
       {PPPCFG_struct, DHCPOPTIONS_struct, ETHPORTCFG_struct, ONLINECHECKCFG_struct,
        BFDECHOCFG_struct, QN4CFGTYPES_struct, LANDEVICECFG_struct, NQOSTYPES_struct}},
      {QN4CFGTYPES_struct, 4, 0, {}},
      {QN4STAT_struct, 5, 2, {}},
      {AUTODETECTCFG_struct, 9, 2, {QN4CFGTYPES_struct}},
      {BFDECHOCFG_struct, 1, 0, {}},
      {DHCPOPTIONS_struct, 11, 0, {}},
      {DHCPV6CFG_struct, 4, 1, {}},
      {ETHPORTCFG_struct, 1, 0, {}},
      {NQOSTYPES_struct, 13, 0, {QN4CFGTYPES_struct, ETHPORTCFG_struct}},
      {ONLINECHECKCFG_struct, 1, 0, {}},
      {PPPCFG_struct, 4, 0, {}},
      {VPNCFG_struct, 3, 1, {VPNCFGTYPES_struct}},
      {VPNCFGTYPES_struct, 8, 0, {}},
      {LANDEVICECFG_struct, 0, 0, {}},
  };
  int total = 0;
  for (const Expect& e : schemas) {
    int records = 0, sections = 0;
    const cnf_struct_desc* d = e.table;
    // Counts rows up to the first include row or the end row. An include row placed among the
    // records would end the count too early, so the check on the number of records also guards the
    // order.
    for (; d->name && d->structtype != ST_external; d++) {
      records++;
      if (d->structtype == ST_topsection || d->structtype == ST_oldsection) sections++;
    }
    // Include rows have a name that is not null, so a table walk that stops at a null name passes
    // over them as well. The ASSERT comes first because it keeps d from being advanced beyond the
    // end row when an include is absent.
    for (cnf_struct_desc* inc : e.includes) {
      ASSERT_NE(d->name, nullptr);
      EXPECT_STREQ(d->name, "");
      EXPECT_EQ(d->structtype, ST_external);
      EXPECT_EQ(d->include, inc);
      d++;
    }
    // After the last expected include only the end row may follow. An additional include would
    // show here as a name that is not null.
    EXPECT_EQ(d->name, nullptr);
    EXPECT_EQ(d->structtype, ST_null);
    EXPECT_EQ(records, e.records);
    EXPECT_EQ(sections, e.sections);
    total += records;
  }
  // The sum of the record column above. The accessor test expects the same 187, which ties the
  // number of generated accessors to the number of table rows.
  EXPECT_EQ(total, 187);

  // The descriptor variables name their rows; rows at fixed places.
  EXPECT_EQ(QN4CFG_DPCFG_ratelimit_struct, &QN4CFG_struct[0]);
  EXPECT_EQ(QN4CFG_dslifaceconfig_struct, &QN4CFG_struct[26]);
  // The last record row: 123 records have the indexes 0 to 122, and the include rows start behind
  // it. Together with index 0 and index 26 this catches a row inserted or dropped in between.
  EXPECT_EQ(QN4CFG_terms_of_use_struct, &QN4CFG_struct[122]);
  EXPECT_EQ(VPNCFGTYPES_client_access_rule_struct, &VPNCFGTYPES_struct[7]);
  EXPECT_STREQ(QN4CFG_tezcountercfg_struct->name, "tezcountercfg");
  EXPECT_EQ(QN4CFG_tezcountercfg_struct->structtype, ST_topsection);
  EXPECT_EQ(QN4STAT_InternetStat_struct->structtype, ST_oldsection);
  EXPECT_EQ(DHCPOPTIONS_dhcpoptions_struct->structtype, ST_union);
  EXPECT_EQ(VPNCFGTYPES_connipid_struct->structtype, ST_union);

  // Row fields of a listed record: list link, key, selector, sizes.
  const cnf_struct_desc* d = QN4CFG_dslifaceconfig_struct;
  EXPECT_EQ(d->size, 460u);
  EXPECT_EQ(members_of(d), 86);
  EXPECT_STREQ(d->listlink->name, "next");
  EXPECT_STREQ(d->key->name, "name");
  EXPECT_EQ(d->magic, nullptr);
  EXPECT_STREQ(VPNCFGTYPES_connxauthcfg_struct->listlink->name, "dummy");
  EXPECT_STREQ(QN4CFG_ipsecbridgeconfig_struct->key->name, "netinterface");
  EXPECT_STREQ(VPNCFGTYPES_connipid_struct->magic->name, "type");
  // The identity union is an embedded member and has a selector but no list link. The DHCP option
  // union further down is selected in the same way, yet its records also form a list.
  EXPECT_EQ(VPNCFGTYPES_connipid_struct->listlink, nullptr);
  EXPECT_STREQ(DHCPOPTIONS_dhcpoptions_struct->magic->name, "optionnr");
  EXPECT_EQ(members_of(DHCPOPTIONS_dhcpoptions_struct), 2 + 81);

  // Enumerations: the member carries its table.
  const cnf_member_desc* encap = &QN4CFG_dslifaceconfig_member[10];
  EXPECT_STREQ(encap->name, "dsl_encap");
  EXPECT_EQ(encap->enumtab, QN4CFG_dslencap_enumdef);
  EXPECT_STREQ(PPPCFG_pppcfg_datacomp_enumdef[1].name, "pppcfg_datacomp_v42bis");
  // The enumeration has a negative value, so the tables must keep values signed. The PPP target
  // test sends the same -1 through a copy.
  EXPECT_EQ(PPPCFG_pppcfg_datacomp_enumdef[1].value, -1);
  EXPECT_EQ(dslencap_gre, 14);
  EXPECT_EQ(QN4CFG_gre_server_cfg_member[1].enumtab, QN4CFG_protoprefer_enumdef);
  // A plain number must not carry an enumeration table; this is the counterpart to dsl_encap
  // above, whose member points at one.
  EXPECT_STREQ(QN4CFG_dslifaceconfig_member[55].name, "ripv2md5_keyid");
  EXPECT_EQ(QN4CFG_dslifaceconfig_member[55].enumtab, nullptr);
}

// A record type known by name only: a row, an empty member table, no size.
TEST_F(SchemasTest, NameOnlyRecordsHaveARowAndNoMembers) {
  // The rows come from four schemas, including one that the start-up step leaves unresolved. That
  // is fine here, because the checks read static table fields only.
  for (const cnf_struct_desc* d : {QN4CFG_qn4cfg_struct, QN4CFG_led_struct, QN4STAT_InetStat_struct,
                                   ETHPORTCFG_eth_port_struct, VPNCFG_vpncfg_struct}) {
    EXPECT_EQ(members_of(d), 0) << d->name;
    EXPECT_EQ(d->size, 0u) << d->name;
    EXPECT_EQ(d->listlink, nullptr) << d->name;
  }
  // The schema size is 0, yet the allocation has to give a pointer that is not null, and the free
  // must accept it and null the variable. Code that treats a size of 0 as failure would break
  // this.
  void* r = QN4CFG_led_alloc();
  ASSERT_NE(r, nullptr);
  QN4CFG_led_free(&r);
  EXPECT_EQ(r, nullptr);
}

TEST_F(SchemasTest, ResolutionReachesEveryIncludedSchema) {
  // Counts the sub-record members looked at, so that the test can't pass merely because the loops
  // found nothing to check.
  int checked = 0;
  for (cnf_struct_desc* table :
       {QN4CFG_struct, PPPCFG_struct, DHCPOPTIONS_struct, ONLINECHECKCFG_struct, BFDECHOCFG_struct,
        QN4CFGTYPES_struct, VPNCFG_struct, VPNCFGTYPES_struct})
    for (cnf_struct_desc* d = table; d->name; d++) {
      // Include rows describe another schema rather than a record and have no members to walk. The
      // included schemas stand in the list above as tables of their own.
      if (d->structtype == ST_external) continue;
      // A null result means that the row has no complaint. A row that is still unresolved, or one
      // with a broken member, is expected to give something else.
      EXPECT_EQ(config_checkstruct(d), nullptr);
      for (cnf_member_desc* m = d->members; m->name; m++)
        if (m->membertype == MT_struct || m->membertype == MT_union) {
          // ASSERT rather than EXPECT, because the next line reads through the pointer. Comparing
          // names as well shows that the link leads to the record the member asks for, not just to
          // some row.
          ASSERT_NE(m->resolved, nullptr) << d->name << "." << m->name;
          EXPECT_STREQ(m->resolved->name, m->type_name);
          checked++;
        }
    }
  EXPECT_GT(checked, 50);
  EXPECT_STREQ(QN4CFG_dslifaceconfig_member[20].name, "vlancfg");
  // Both links checked by address here cross a schema border: vlancfg is a member in QN4CFG whose
  // record row is in QN4CFGTYPES, and localid leads from VPNCFG to VPNCFGTYPES. They resolve only
  // if the include rows are followed.
  EXPECT_EQ(QN4CFG_dslifaceconfig_member[20].resolved, QN4CFGTYPES_vlanparam_struct);
  EXPECT_STREQ(VPNCFG_vpnconnection_member[21].name, "localid");
  EXPECT_EQ(VPNCFG_vpnconnection_member[21].resolved, VPNCFGTYPES_connipid_struct);
}

// Each row describes two layouts: offset and size belong to the record as it lies in user memory,
// noffset and nsize to the native struct. User pointers take four bytes, so a host with wider
// pointers must differ, and the comparison makes sense on the target alone.
TEST_F(SchemasTest, OnTheTargetNativeAndUserLayoutsCoincide) {
  if (!KNOLT_TARGET_ABI) GTEST_SKIP() << "host layout differs by design";
  for (cnf_struct_desc* table :
       {QN4CFG_struct, QN4CFGTYPES_struct, QN4STAT_struct, AUTODETECTCFG_struct, BFDECHOCFG_struct,
        DHCPOPTIONS_struct, DHCPV6CFG_struct, ETHPORTCFG_struct, NQOSTYPES_struct,
        ONLINECHECKCFG_struct, PPPCFG_struct, VPNCFG_struct, VPNCFGTYPES_struct})
    for (cnf_struct_desc* d = table; d->name; d++) {
      // Skips rows without members, which covers the include rows and the records known by name
      // only; there is no layout to compare in them.
      if (!d->members || !d->members->name) continue;
      EXPECT_EQ(d->size, d->nsize) << d->name;
      for (cnf_member_desc* m = d->members; m->name; m++) {
        EXPECT_EQ(m->offset, m->noffset) << d->name << "." << m->name;
        EXPECT_EQ(m->size, m->nsize) << d->name << "." << m->name;
      }
    }
}

TEST_F(SchemasTest, EveryAccessorAllocatesAndFrees) {
  int n = 0;
// The included list holds one CNF_ACCESSOR entry per record, and this definition turns an entry
// into an allocate and free round. The auto pointer is needed because the accessors return
// different types. The macro must be undefined afterwards, since the same list is included again
// below with another meaning.
#define CNF_ACCESSOR(schema, record)                        \
  {                                                         \
    auto* r = schema##_##record##_alloc();                  \
    EXPECT_NE(r, nullptr) << #schema "_" #record;           \
    schema##_##record##_free(&r);                           \
    EXPECT_EQ(r, nullptr) << #schema "_" #record;           \
    n++;                                                    \
  }
#include "config/schemas/accessors.inc"
#undef CNF_ACCESSOR
  EXPECT_EQ(n, 187);
  // Checked once after all the rounds: a default allocation may own more than the record itself,
  // and the matching free must return all of it.
  EXPECT_EQ(live_allocations(), 0u) << live_report();

  // Without memory each gives null and leaves nothing behind.
  expect_error_log("malloc(");
  {
    // Allocations fail until this block ends. The inner braces are there to limit that to the
    // second pass through the list.
    platform::AllocFailScope fail;
#define CNF_ACCESSOR(schema, record) EXPECT_EQ(schema##_##record##_alloc(), nullptr);
#include "config/schemas/accessors.inc"
#undef CNF_ACCESSOR
  }
}

// A record that cannot be allocated is reported once, by the size the
// schema gives it (not the native struct's), whether it is allocated with
// defaults or for a copy from user memory.
TEST_F(SchemasTest, FailedRecordAllocationNamesTheSchemaSize) {
  expect_error_log("malloc(");
  uptr u = dsl_image();
  // Two ways to the same allocation. Both lambdas return the record pointer, so that the loop can
  // check for null in the same manner.
  struct {
    const char* what;
    std::function<void*()> alloc;
  } const cases[] = {
      {"with defaults", [] { return static_cast<void*>(QN4CFG_dslifaceconfig_alloc()); }},
      {"for a copy", [&u]() -> void* {
         // The record itself is the first allocation of the copy. When that one fails there is
         // nothing to attach, so k stays null, unlike a failure at a later text or sub-record,
         // which leaves a partial record behind.
         dslifaceconfig* k = nullptr;
         EXPECT_EQ(config_copystruct_from_user(QN4CFG_dslifaceconfig_struct, &u, &k), -1);
         return k;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log keeps the lines of earlier rounds, so the counts are taken before the attempt and
    // compared as differences.
    size_t lines = log_count("malloc(");
    size_t exact = log_count("malloc(460) failed\n");
    // Makes the next allocation fail; 0 switches this off again. The reset comes before the log
    // checks, so the injected failure can't reach past the attempt.
    platform::alloc_fail_nth(1);
    EXPECT_EQ(c.alloc(), nullptr);
    platform::alloc_fail_nth(0);
    // Both counts must rise by exactly one. Together they say that there was a single report and
    // that it gave 460; a second report with another size would raise the first count by two.
    EXPECT_EQ(log_count("malloc("), lines + 1);
    EXPECT_EQ(log_count("malloc(460) failed\n"), exact + 1);
  }
}

// --- golden images ---

// A DSL interface with every kind of sub-record: owned records and lists,
// embedded records, texts, text lists, a 64-bit number, address lists.
TEST_F(SchemasTest, DslInterfaceWithItsSubRecords) {
  uptr u = dsl_image();
  dslifaceconfig* k = nullptr;
  ASSERT_EQ(config_copystruct_from_user(QN4CFG_dslifaceconfig_struct, &u, &k), 0);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->next, nullptr);
  EXPECT_EQ(k->enabled, 1);
  EXPECT_EQ(k->enabled_ipv4, 1);  // flag 8: copied all the same
  EXPECT_EQ(str(k->name), "internet");
  // Written into the image as a 32-bit word and read back as a signed number, while the weight of
  // 200 on the next line needs an unsigned byte, being above 127.
  EXPECT_EQ(k->nr, -3);
  EXPECT_EQ(k->weight, 200);
  ASSERT_NE(k->lispv4, nullptr);
  EXPECT_EQ(k->lispv4->priority, 1);
  EXPECT_EQ(k->lispv4->mweight, 4);
  EXPECT_EQ(k->lispv6, nullptr);
  ASSERT_NE(k->sync_group_link, nullptr);
  EXPECT_EQ(str(k->sync_group_link->name), "line1");
  EXPECT_EQ(k->sync_group_link->nr, 7);
  EXPECT_EQ(k->sync_group_link->media_type, media_type_dsl);
  EXPECT_EQ(k->sync_group_link->connect_delay_when_synced, 5);
  EXPECT_EQ(str(k->sync_group_link->providerdisplayname), "Provider");
  ASSERT_NE(k->sync_group_link->next, nullptr);
  EXPECT_EQ(str(k->sync_group_link->next->name), "line2");
  EXPECT_EQ(k->sync_group_link->next->media_type, media_type_cable);
  EXPECT_EQ(k->dsl_encap, dslencap_ether);
  EXPECT_EQ(str(k->dslinterfacename), "dsl0");
  EXPECT_EQ(k->stackmode, stackmode_dual);
  ASSERT_NE(k->vlancfg, nullptr);
  EXPECT_EQ(k->vlancfg->vlanencap, vlanencap_fixed_prio);
  EXPECT_EQ(k->vlancfg->tagtype, vlantagtype_service);
  EXPECT_EQ(k->vlancfg->vlanid, 7u);
  EXPECT_EQ(k->vlancfg->vlanprio, 5);
  EXPECT_EQ(k->vlancfg->tos, 0x10);
  EXPECT_EQ(str(k->ppptarget), "isp");
  // Image words are stored with the high byte first. An address member keeps that byte order, so
  // it is compared with cpu_to_be32, whereas a plain number like the mtu below is compared as an
  // ordinary value. Using the wrong form passes on a big-endian machine and fails on a
  // little-endian one.
  EXPECT_EQ(k->fixed_masqaddr, cpu_to_be32(0xC0A80001));
  EXPECT_EQ(k->mtu, 1492u);
  EXPECT_EQ(str(k->gre_server_cfg.server), "gre.example");
  EXPECT_EQ(k->gre_server_cfg.server_dnsprefer, protoprefer_ipv6);
  EXPECT_EQ(k->gre_server_cfg.dpd.inactivity, 30);
  EXPECT_EQ(k->gre_server_cfg.dpd.npings, 4u);
  EXPECT_EQ(k->gre_server_cfg.dpd.period, 60);
  EXPECT_EQ(k->gre_server_cfg.allow_netbios, 1);
  // Not the server text of the embedded gre_server_cfg but a second member at offset 128. The two
  // have different texts and different preferences, 3 and 2, so a mix-up is noticed.
  EXPECT_EQ(str(k->gre_server), "kept.example");
  EXPECT_EQ(k->gre_server_dnsprefer, protoprefer_ipv4);
  EXPECT_EQ(k->etherencapcfg.use_dhcp, 1);
  EXPECT_EQ(k->etherencapcfg.ipaddr, cpu_to_be32(0x0A000002));
  EXPECT_EQ(k->etherencapcfg.mtu, 1500u);
  EXPECT_EQ(str(k->etherencapcfg.class_identifier), "cls");
  EXPECT_EQ(k->redial_limit, 9u);
  EXPECT_EQ(strlist(k->username_prefix_list), "a@,b@");
  EXPECT_EQ(strlist(k->routes), "r1,r2,r3");
  EXPECT_EQ(k->tcclassroutes, nullptr);
  ASSERT_NE(k->ifaceroutes, nullptr);
  EXPECT_EQ(k->ifaceroutes->enabled, 1);
  EXPECT_EQ(k->ifaceroutes->mask, cpu_to_be32(0xFF000000));
  EXPECT_EQ(k->ifaceroutes->gateway, cpu_to_be32(0xC0A80101));
  EXPECT_EQ(str(k->ripv2passwd), "secret");
  ASSERT_NE(k->ripv2_announce_routes, nullptr);
  EXPECT_EQ(k->ripv2_announce_routes->metric, 3u);
  EXPECT_EQ(str(k->ripv2_announce_routes->dev), "eth0");
  ASSERT_NE(k->noltpconfig, nullptr);
  ASSERT_NE(k->noltpconfig->icmp, nullptr);
  EXPECT_EQ(k->noltpconfig->icmp->ignore_echo_requests, 1);
  EXPECT_EQ(k->noltpconfig->icmp->destunreach_rate.burstfactor, 10u);
  EXPECT_EQ(k->noltpconfig->icmp->destunreach_rate.timeout, 20u);
  // Read from the last word of the record; it is right only if the embedded rate records before it
  // have the right size.
  EXPECT_EQ(k->noltpconfig->icmp->echoreply_rate.timeout, 99u);
  EXPECT_EQ(k->noltpconfig->masqtimeouts, nullptr);
  EXPECT_EQ(k->noltpconfig->security, dpsec_firewall);
  EXPECT_EQ(k->noltpconfig->sip_alg, 1);
  ASSERT_NE(k->noltpconfig->lowinput, nullptr);
  EXPECT_EQ(str(k->noltpconfig->lowinput->policy), "reject");
  EXPECT_EQ(strlist(k->noltpconfig->lowinput->accesslist), "permit any");
  EXPECT_EQ(k->noltpconfig->highoutput, nullptr);
  EXPECT_EQ(strlist(k->noltpconfig->forwardrules), "tcp 80");
  ASSERT_NE(k->budget, nullptr);
  EXPECT_EQ(k->budget->Enabled, 1);
  EXPECT_EQ(k->budget->Volume, 0x0102030405060708ull);
  EXPECT_EQ(k->budget->WarnOnly, 1);
  ASSERT_NE(k->static_nets, nullptr);
  EXPECT_EQ(k->static_nets->netmask, cpu_to_be32(0xFFFF0000));
  EXPECT_EQ(k->static_nets->exposed_active, 1);
  ASSERT_NE(k->static_nets->next, nullptr);
  EXPECT_EQ(k->static_nets->next->prefix, cpu_to_be32(0x0A010000));
  EXPECT_EQ(k->onlinecheck.checkmode, onlinecheck_checkmode_dpd);
  EXPECT_EQ(k->onlinecheck.dnsserver6_mode, onlinecheck_use_provider_public_both);
  ASSERT_NE(k->onlinecheck_fallback_dnsserver, nullptr);
  EXPECT_EQ(k->onlinecheck_fallback_dnsserver->inaddr.family, INADDR_FAMILY_IPV4);
  const u8 dns[4] = {8, 8, 8, 8};
  // This address is an array of bytes, not a number, so it is compared in memory order without any
  // conversion.
  EXPECT_EQ(memcmp(k->onlinecheck_fallback_dnsserver->inaddr.addr, dns, 4), 0);
  EXPECT_EQ(k->s46_port_restriction_cfg_debug.offset_bits, 6);
  EXPECT_EQ(k->s46_port_restriction_cfg_debug.psid_bits, 4);
  EXPECT_EQ(k->s46_port_restriction_cfg_debug.psid, 0x1234);
  EXPECT_EQ(k->walled_garden_check, walled_garden_check_test_no);
  EXPECT_EQ(k->walled_garden_params.recheck_random_positiv, 1);
  EXPECT_EQ(k->bfdecho.enabled, 1);
  EXPECT_EQ(k->bfdecho.ipversion, 4);
  EXPECT_EQ(k->bfdecho.detect_mult, 3);
  EXPECT_EQ(k->bfdecho.transmission_interval, 50);
  EXPECT_EQ(str(k->dns_filter_domain), "filter.example");

  // The copier releases the flag-8 members itself, then the record.
  QN4CFG_dslifaceconfig_free_nofree(k);
  // The helper takes the record itself, not the address of the variable, and nulls the members it
  // has freed, so the record is still readable here. It has to run before the free: that one drops
  // the record, and with it the pointers to these members.
  EXPECT_EQ(k->sync_group_link, nullptr);
  EXPECT_EQ(k->gre_server, nullptr);
  QN4CFG_dslifaceconfig_free(&k);
  EXPECT_EQ(k, nullptr);
}

// Null sub-record pointers stay null; embedded records are copied in place.
TEST_F(SchemasTest, DslInterfaceWithNullSubRecords) {
  UserImage::Record r = img.record(460);
  // Apart from the name, the words set lie inside four embedded records: 104 in gre_server_cfg,
  // 380 in onlinecheck, 436 in walled_garden_params and 452 in bfdecho. The pointers are left at
  // zero.
  r.ptr(16, text("bare")).put32(104, 4).put32(380, 2).put32(436, 7).put32(452, 8);
  uptr u = r.addr();
  dslifaceconfig* k = nullptr;
  ASSERT_EQ(config_copysinglestruct_from_user(QN4CFG_dslifaceconfig_struct, &u, &k), 0);
  // The members have different pointer types, and a braced list needs a single one, hence the
  // casts.
  for (const void* p : {(const void*)k->vlancfg, (const void*)k->lispv4, (const void*)k->lispv6,
                        (const void*)k->ifaceroutes, (const void*)k->ripv2_announce_routes,
                        (const void*)k->noltpconfig, (const void*)k->budget,
                        (const void*)k->static_nets, (const void*)k->sync_group_link})
    EXPECT_EQ(p, nullptr);
  EXPECT_EQ(k->gre_server_cfg.server_dnsprefer, protoprefer_both);
  EXPECT_EQ(k->onlinecheck.checkmode, 2);
  EXPECT_EQ(k->walled_garden_params.recheck_random_range, 7);
  EXPECT_EQ(k->bfdecho.transmission_interval, 8);
  // The helper runs here on members that are null, so it must skip those without complaint.
  QN4CFG_dslifaceconfig_free_nofree(k);
  QN4CFG_dslifaceconfig_free(&k);
}

TEST_F(SchemasTest, InterfaceFlag8MembersAreCopied) {
  u8 ula[16] = {0xfd, 0x12, 0x34, 0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  uptr u = img.record(80)
               .ptr(4, text("lan"))
               .put32(12, 0xC0A8B201)
               .ptr(24, strings({"eth0", "wlan0"}))
               .put32(48, 1)
               .bytes(52, ula, 16)
               .put32(68, 1)
               .put32(76, 1)
               .addr();
  ifaceconfig* k = nullptr;
  ASSERT_EQ(config_copystruct_from_user(QN4CFG_ifaceconfig_struct, &u, &k), 0);
  EXPECT_EQ(str(k->name), "lan");
  EXPECT_EQ(k->ipaddr, cpu_to_be32(0xC0A8B201));
  EXPECT_EQ(strlist(k->interfaces), "eth0,wlan0");
  EXPECT_EQ(k->is_vpnbridge, 1);
  // Byte arrays pass through the copy unchanged; the ipaddr above is the case that needs a byte
  // order conversion for the comparison.
  EXPECT_EQ(memcmp(k->ula, ula, 16), 0);
  EXPECT_EQ(k->multicast_snooping, 1);
  EXPECT_EQ(k->dhcpserver_send_option_domainname, 1);
  QN4CFG_ifaceconfig_free(&k);
}

TEST_F(SchemasTest, TwoPppTargetsWithTheirAccounts) {
  const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  // The second target is built first, as the first one stores its address. They use different
  // fields of the same record: the first sets the IPv6 mode at 224, the second the IPv4 mode at
  // 228, so swapped neighbours can't go unnoticed.
  uptr second = img.record(264)
                    .put32(4, 2)
                    .ptr(8, text("lanlan"))
                    .ptr(24, text("user2"))
                    .ptr(28, text("pw2"))
                    .ptr(40, text("peer2"))
                    .ptr(44, text("peerpw2"))
                    .put32(228, 2)
                    .addr();
  uptr first = img.record(264)
                   .ptr(0, second)
                   .put32(4, 0)
                   .ptr(8, text("internet"))
                   .ptr(20, text("Provider"))
                   .ptr(24, text("user1"))
                   .ptr(28, text("pw1"))
                   .put32(32, 2)
                   .ptr(40, text("peer1"))
                   .ptr(44, text("peerpw1"))
                   .put32(48, 300)
                   .put32(60, 120)
                   .ptr(116, strings({"0123", "4567"}))
                   .put32(124, 1)
                   .put32(128, 4)
                   .put32(136, 1)
                   .put32(140, 60)
                   .put32(148, 1)
                   .put32(156, static_cast<u32>(-1))
                   .put32(176, 0x0A000001)
                   .put32(192, 1492)
                   .put32(224, 7)
                   .put32(232, -1)
                   .bytes(248, mac, 6)
                   .put32(260, 1)
                   .addr();
  // The copy function takes the address of a variable that holds the user address, so the start
  // address is put into one of its own.
  uptr u = first;
  pppcfg_target* k = nullptr;
  ASSERT_EQ(config_copystruct_from_user(PPPCFG_pppcfg_target_struct, &u, &k), 0);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->type, pppcfg_target_internet);
  EXPECT_EQ(str(k->name), "internet");
  EXPECT_EQ(str(k->provider), "Provider");
  EXPECT_EQ(str(k->local.username), "user1");
  EXPECT_EQ(str(k->local.passwd), "pw1");
  EXPECT_EQ(k->remoteauth, pppcfg_authtype_chap);
  EXPECT_EQ(str(k->remote.username), "peer1");
  EXPECT_EQ(str(k->remote.passwd), "peerpw1");
  EXPECT_EQ(k->inactivity_timeout, 300);
  EXPECT_EQ(k->inactivity_chargeinterval, 120);
  EXPECT_EQ(strlist(k->numbers), "0123,4567");
  EXPECT_EQ(k->multilink.extra_static_channels, 1u);
  EXPECT_EQ(k->multilink.max_channels, 4u);
  // A record embedded in an embedded record: its offsets add up to plain offsets of the target,
  // here 136 for the window and 140 for the percentage.
  EXPECT_EQ(k->multilink.automatic_param.window, 1);
  EXPECT_EQ(k->multilink.automatic_param.add_percent, 60u);
  EXPECT_EQ(k->multilink.automatic_param.sportlich, 1);
  // The enumeration value -1, stored as a word with all bits set, must come back negative.
  EXPECT_EQ(k->data_compression, pppcfg_datacomp_v42bis);
  EXPECT_EQ(k->my_ipaddr, cpu_to_be32(0x0A000001));
  EXPECT_EQ(k->mtu, 1492u);
  EXPECT_EQ(k->mode6, mode6_6rd);
  EXPECT_EQ(k->lispgroup, -1);
  EXPECT_EQ(memcmp(k->mymac, mac, 6), 0);
  EXPECT_EQ(k->use_random_ifaceid, 1);
  pppcfg_target* k2 = k->next;
  ASSERT_NE(k2, nullptr);
  // The link at offset 0 was not written in the second record, so the list must end here. The copy
  // follows links until it meets a null one.
  EXPECT_EQ(k2->next, nullptr);
  EXPECT_EQ(k2->type, pppcfg_target_lanlan);
  EXPECT_EQ(str(k2->name), "lanlan");
  EXPECT_EQ(str(k2->local.username), "user2");
  EXPECT_EQ(str(k2->local.passwd), "pw2");
  EXPECT_EQ(str(k2->remote.username), "peer2");
  EXPECT_EQ(str(k2->remote.passwd), "peerpw2");
  EXPECT_EQ(k2->mode4, mode4_ds_lite);
  // Kernel copies of the texts, not the user addresses.
  EXPECT_NE(reinterpret_cast<uintptr_t>(k->local.username), uintptr_t{0});
  PPPCFG_pppcfg_target_free(&k);
  EXPECT_EQ(k, nullptr);
}

// Identity selectors: 2 a name text at offset 144, 4 the embedded network,
// a value without a variant copies only the selector.
TEST_F(SchemasTest, VpnConnectionIdentities) {
  uptr u = vpn_image();
  vpnconnection* k = nullptr;
  ASSERT_EQ(config_copystruct_from_user(VPNCFG_vpnconnection_struct, &u, &k), 0);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->conn_type, conntype_wg);
  EXPECT_EQ(k->tunnel_type, vpn_tunnel_type_full);
  EXPECT_EQ(str(k->name), "office");
  EXPECT_EQ(k->localip.family, 2u);
  const u8 v4[4] = {1, 2, 3, 4};
  EXPECT_EQ(memcmp(k->localip.addr, v4, 4), 0);
  EXPECT_EQ(k->remoteip.family, 10u);
  EXPECT_EQ(k->remoteip.addr[0], 0x20);

  EXPECT_EQ(k->localid.type, 2);
  EXPECT_EQ(str(k->localid.fqdn), "host.example");
  // Maps the selector of a copied union to the type of the member it picks: 2 gives a text, 4 an
  // embedded record, and a value without a variant gives 0. Only the member named by the selector
  // may be read; the others share its storage.
  EXPECT_EQ(VPNCFGTYPES_connipid_memberbymagic(&k->localid), MT_pwstring);

  EXPECT_EQ(k->remoteid.type, 4);
  EXPECT_EQ(k->remoteid.ipnet.ipaddr, cpu_to_be32(0xC0A80000));
  EXPECT_EQ(k->remoteid.ipnet.mask, cpu_to_be32(0xFFFFFF00));
  EXPECT_EQ(VPNCFGTYPES_connipid_memberbymagic(&k->remoteid), MT_struct);

  EXPECT_EQ(k->phase2localid.type, 99);
  EXPECT_EQ(VPNCFGTYPES_connipid_memberbymagic(&k->phase2localid), 0u);
  const u8 zero[32] = {};
  // The range variant spans the full 32 bytes shared by the variants, so this looks at the whole
  // area at once. The words 0x1000 and 0xFFFFFFFF from the image must not appear in it: with no
  // variant known, the copy can't tell a pointer from a number.
  EXPECT_EQ(memcmp(&k->phase2localid.ip6range, zero, sizeof zero), 0);
  EXPECT_EQ(k->phase2remoteid.type, 0);
  EXPECT_EQ(VPNCFGTYPES_connipid_memberbymagic(&k->phase2remoteid), 0u);

  EXPECT_EQ(k->mode, phase1_mode_aggressive);
  EXPECT_EQ(str(k->key), "psk");
  ASSERT_NE(k->xauth, nullptr);
  EXPECT_EQ(k->xauth->valid, 1);
  EXPECT_EQ(str(k->xauth->username), "xuser");
  EXPECT_EQ(str(k->xauth->passwd), "xpw");
  ASSERT_NE(k->allowed_vpn_clients, nullptr);
  EXPECT_EQ(k->allowed_vpn_clients->ipaddr, cpu_to_be32(0xC0A80000));
  // The rule has an old address word at offset 4 and a family with its address from offset 12 on.
  // Both are copied independently; neither is derived from the other.
  EXPECT_EQ(k->allowed_vpn_clients->inaddr.family, 2u);
  EXPECT_EQ(k->allowed_vpn_clients->prefixlen, 8u);
  ASSERT_NE(k->allowed_vpn_clients->next, nullptr);
  EXPECT_EQ(k->allowed_vpn_clients->next->inaddr.family, 10u);
  EXPECT_EQ(k->allowed_vpn_clients->next->prefixlen, 64u);
  EXPECT_EQ(str(k->wg_dnsserver), "10.0.0.53");
  EXPECT_EQ(str(k->wg_address), "10.0.0.2/24");
  EXPECT_EQ(k->wg_remoteport, 51820);
  EXPECT_EQ(k->wg_config_role, wg_configrole_master);
  EXPECT_EQ(k->wg_mtu_cfgvalue, 1420);
  EXPECT_EQ(k->wg_error.id, 17u);
  EXPECT_EQ(k->wg_error.reason, 3u);
  EXPECT_EQ(strlist(k->wg_error.paramlist), "param1,param2");

  // Same order as for the DSL interface: helper first, free second. The param list shows that the
  // helper also reaches a member inside an embedded record.
  VPNCFG_vpnconnection_free_nofree(k);
  EXPECT_EQ(k->wg_dnsserver, nullptr);
  EXPECT_EQ(k->wg_address, nullptr);
  EXPECT_EQ(k->wg_error.paramlist, nullptr);
  VPNCFG_vpnconnection_free(&k);
}

// The generic release leaves the neighbour list (flag 8); the helper takes it.
TEST_F(SchemasTest, CounterSectionKeepsItsNeighboursUntilTheHelper) {
  const u8 mac1[6] = {2, 0, 0, 0, 0, 1}, mac2[6] = {2, 0, 0, 0, 0, 2};
  uptr rule = img.record(20).ptr(4, text("wan")).put32(8, 1).ptr(16, strings({"dev wan"})).addr();
  uptr n2 = img.record(16).put32(4, 22).bytes(8, mac2, 6).addr();
  uptr n1 = img.record(16).ptr(0, n2).put32(4, 11).bytes(8, mac1, 6).addr();
  uptr sec = img.record(20)
                 .ptr(0, rule)
                 .ptr(4, n1)
                 .ptr(8, text("127.0.0.1:13900"))
                 .ptr(12, text("/var/rrd"))
                 .ptr(16, text("/data/rrd"))
                 .addr();

  // The same image is copied twice, once per way of releasing it. The copy doesn't use up the user
  // records, so they need not be built again.
  for (bool helper : {false, true}) {
    SCOPED_TRACE(helper ? "with the helper" : "generic release only");
    uptr u = sec;
    tezcountercfg* k = nullptr;
    ASSERT_EQ(config_copystruct_from_user(QN4CFG_tezcountercfg_struct, &u, &k), 0);
    ASSERT_NE(k->rules, nullptr);
    EXPECT_EQ(str(k->rules->countername), "wan");
    EXPECT_EQ(strlist(k->rules->rules), "dev wan");
    EXPECT_EQ(str(k->rrdtool_address), "127.0.0.1:13900");
    EXPECT_EQ(str(k->rrdbackupdir), "/data/rrd");
    // Kept apart from k because the free nulls k. In the round without the helper this is the last
    // pointer to the neighbours.
    tezcounterneigh* n = k->neighbours;
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->uniqid, 11u);
    EXPECT_EQ(memcmp(n->macaddr, mac1, 6), 0);
    ASSERT_NE(n->next, nullptr);
    EXPECT_EQ(n->next->uniqid, 22u);
    EXPECT_EQ(memcmp(n->next->macaddr, mac2, 6), 0);
    EXPECT_EQ(n->next->next, nullptr);
    if (helper) {
      QN4CFG_tezcountercfg_free_nofree(k);
      EXPECT_EQ(k->neighbours, nullptr);
      QN4CFG_tezcountercfg_free(&k);
      EXPECT_EQ(live_allocations(), 0u) << live_report();
    } else {
      QN4CFG_tezcountercfg_free(&k);
      // Two neighbour records, 11 and 22, one allocation each; the hardware address lies inside
      // the record and adds none. The rules, by contrast, are gone with the section, together with
      // their texts.
      EXPECT_EQ(live_allocations(), 2u) << live_report();  // the two neighbours
      EXPECT_EQ(n->next->uniqid, 22u);
      // Releases the whole list from its head by way of its schema row. It also shows that the two
      // leftover records were intact and still linked after the section had gone.
      config_freestruct(QN4CFG_tezcounterneigh_struct, &n);
      EXPECT_EQ(live_allocations(), 0u) << live_report();
    }
  }
}

TEST_F(SchemasTest, HotspotWithNullBlocks) {
  // Sets one block of the second record and none of the three in the first, so both the null and
  // the filled case of circuit_id_data occur in a single copy.
  uptr second = img.record(76).ptr(8, text("hs1")).ptr(16, block({0xAA})).addr();
  uptr first = img.record(76)
                   .ptr(0, second)
                   .put32(4, 1)
                   .ptr(8, text("hs0"))
                   .ptr(12, text("circuit"))
                   .ptr(28, block({1, 2, 3}))
                   .ptr(36, text("hotspot.example"))
                   .put32(40, 1)
                   .put32(52, 5)  // gre_server_cfg.dpd.npings
                   .ptr(64, text("kept-server"))
                   .put32(68, 4)
                   .put32(72, 1)
                   .addr();
  uptr u = first;
  hotspotdevice* k = nullptr;
  ASSERT_EQ(config_copystruct_from_user(QN4CFG_hotspotdevice_struct, &u, &k), 0);
  EXPECT_EQ(k->enabled, 1);
  EXPECT_EQ(str(k->ifname), "hs0");
  EXPECT_EQ(str(k->circuit_id), "circuit");
  EXPECT_EQ(k->circuit_id_data.mac, nullptr);
  EXPECT_EQ(k->circuit_id_data.ssid, nullptr);
  EXPECT_EQ(k->circuit_id_data.ssidtype, nullptr);
  ASSERT_NE(k->circuit_id_bin, nullptr);
  // The length must be right before the third byte is read in the next line, hence the ASSERT.
  ASSERT_EQ(k->circuit_id_bin->len, 3u);
  EXPECT_EQ(k->circuit_id_bin->data[2], 3);
  EXPECT_EQ(k->vlancfg, nullptr);
  EXPECT_EQ(str(k->gre_server_cfg.server), "hotspot.example");
  EXPECT_EQ(k->gre_server_cfg.server_dnsprefer, protoprefer_ipv6only);
  // The embedded gre_server_cfg has the same layout wherever it is used. Here it starts at 36 and
  // npings is 16 bytes in, at 52; in the DSL interface it starts at 100, which puts npings at 116.
  EXPECT_EQ(k->gre_server_cfg.dpd.npings, 5u);
  EXPECT_EQ(str(k->gre_server), "kept-server");
  EXPECT_EQ(k->gre_server_dnsprefer, protoprefer_both);
  EXPECT_EQ(k->allow_netbios, 1);
  ASSERT_NE(k->next, nullptr);
  EXPECT_EQ(str(k->next->ifname), "hs1");
  ASSERT_NE(k->next->circuit_id_data.mac, nullptr);
  EXPECT_EQ(k->next->circuit_id_data.mac->data[0], 0xAA);
  EXPECT_EQ(k->next->circuit_id_data.ssid, nullptr);
  EXPECT_EQ(k->next->gre_server, nullptr);
  QN4CFG_hotspotdevice_free_nofree(k);
  EXPECT_EQ(k->gre_server, nullptr);
  QN4CFG_hotspotdevice_free(&k);
}

// Options as the DHCPv4 code keeps them: a list of option records.
TEST_F(SchemasTest, DhcpOptionRecords) {
  uptr sub = img.record(12).put8(4, 7).ptr(8, block({9, 9})).addr();
  uptr vclass_data = img.record(8).ptr(4, block({'d', 's', 'l'})).addr();
  uptr vclass = img.record(12).put32(4, 3561).ptr(8, vclass_data).addr();
  uptr vopts = img.record(12).put32(4, 4491).ptr(8, sub).addr();
  uptr border = img.record(8).put32(4, 0xC0000201).addr();  // IPADDRLIST node
  const u8 prefix[16] = {0x20, 0x01, 0x0d, 0xb8};
  // The 6rd variant in bytes: mask length at 8, prefix length at 9, then 16 prefix bytes from 10
  // to 25. The border router pointer follows at 28, the next multiple of four. The list is built
  // from its end, so this last option comes first.
  uptr o5 = img.record(32).put32(4, 212).put8(8, 8).put8(9, 32).bytes(10, prefix, 16)
                .ptr(28, border).addr();
  uptr o4 = img.record(32).ptr(0, o5).put32(4, 125).ptr(8, vopts).addr();
  uptr o3 = img.record(32).ptr(0, o4).put32(4, 124).ptr(8, vclass).addr();
  uptr o2 = img.record(32).ptr(0, o3).put32(4, 26).put16(8, 1500).addr();
  uptr dns = img.record(8).put32(4, 0x08080404).addr();
  uptr o1 = img.record(32).ptr(0, o2).put32(4, 6).ptr(8, dns).addr();
  uptr u = o1;
  dhcpoptions* k = nullptr;
  ASSERT_EQ(config_copystruct_from_user(DHCPOPTIONS_dhcpoptions_struct, &u, &k), 0);
  struct Want {
    s32 code;
    u32 type;
  };
  // Expected option codes in list order with the member type that each code selects. The set
  // covers an address list, a 16-bit number and embedded or owned records, so the variant area is
  // read in several different ways.
  const Want want[] = {{6, MT_ipaddrlist}, {26, MT_ushort}, {124, MT_struct}, {125, MT_struct},
                       {212, MT_struct}};
  const dhcpoptions* o = k;
  for (const Want& w : want) {
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->optionnr, w.code);
    EXPECT_EQ(DHCPOPTIONS_dhcpoptions_memberbymagic(o), w.type) << w.code;
    o = o->next;
  }
  // After the five expected options the list must be over; a sixth record would be caught here.
  EXPECT_EQ(o, nullptr);
  // A second walk, now for the contents. At each step it reads the one variant that belongs to the
  // code checked above, as the variants overlap in memory.
  const dhcpoptions* x = k;
  EXPECT_EQ(x->dns_servers->ipaddr, cpu_to_be32(0x08080404));
  x = x->next;
  EXPECT_EQ(x->mtu, 1500);
  x = x->next;
  EXPECT_EQ(x->vendor_class->enterprise, 3561u);
  EXPECT_EQ(x->vendor_class->classdata->data->len, 3u);
  x = x->next;
  EXPECT_EQ(x->vendor_options->enterprise, 4491u);
  EXPECT_EQ(x->vendor_options->suboptions->suboption, 7);
  EXPECT_EQ(x->vendor_options->suboptions->data->len, 2u);
  x = x->next;
  EXPECT_EQ(x->option_6rd.ipv4masklen, 8);
  EXPECT_EQ(x->option_6rd.prefixlen, 32);
  EXPECT_EQ(memcmp(x->option_6rd.prefix, prefix, 16), 0);
  EXPECT_EQ(x->option_6rd.borderrouter->ipaddr, cpu_to_be32(0xC0000201));
  // One call on the head releases the list. What an option owns depends on its selector, so
  // optionnr must not be changed between the copy and this call.
  DHCPOPTIONS_dhcpoptions_free(&k);

  // What the option builder allocates itself.
  vendor_specific* vs = DHCPOPTIONS_vendor_specific_alloc();
  ASSERT_NE(vs, nullptr);
  vs->suboptions = DHCPOPTIONS_generic_option_alloc();
  ASSERT_NE(vs->suboptions, nullptr);
  // The block is an allocation of its own, owned by the option through its data pointer, so the
  // release below has three levels to take down.
  ASSERT_EQ(memblock_set(&vs->suboptions->data, "ab", 2), 0);
  // The generic release with the schema row does the same job as a record's own free function, and
  // it nulls the variable too.
  config_freestruct(DHCPOPTIONS_vendor_specific_struct, &vs);
  EXPECT_EQ(vs, nullptr);
  vendor_specific_class* vc = DHCPOPTIONS_vendor_specific_class_alloc();
  ASSERT_NE(vc, nullptr);
  DHCPOPTIONS_vendor_specific_class_free(&vc);
  generic_option* g = DHCPOPTIONS_generic_option_alloc();
  DHCPOPTIONS_generic_option_free(&g);
  EXPECT_EQ(g, nullptr);
}

// Out of memory at every step of the copy: the partial record, flag-8
// members included, is released by the helper and the generic release.
TEST_F(SchemasTest, PartialCopiesReleaseCleanly) {
  expect_error_log("malloc(");
  // Both images are built before any failure is armed, and the rounds below reuse them, so the
  // injected failures hit the copy alone.
  uptr dsl = dsl_image(), vpn = vpn_image();
  for (int which = 0; which < 2; which++) {
    bool done = false;
    int failed = 0;
    // Round n lets n - 1 allocations succeed and fails the next. If a copy needs m allocations,
    // rounds 1 to m fail and round m + 1 goes through and ends the loop. The bound of 400 keeps a
    // copy that doesn't succeed from looping forever.
    for (u64 n = 1; !done && n < 400; n++) {
      SCOPED_TRACE(testing::Message() << (which ? "vpnconnection" : "dslifaceconfig")
                                      << ", allocation " << n);
      platform::alloc_fail_nth(n);
      int rc;
      if (which == 0) {
        uptr u = dsl;
        dslifaceconfig* k = nullptr;
        rc = config_copystruct_from_user(QN4CFG_dslifaceconfig_struct, &u, &k);
        // In round 1 the record itself could not be allocated and k is null, so the helper and the
        // free must both accept that. In later rounds they meet a record in which some members are
        // filled and the rest are null.
        QN4CFG_dslifaceconfig_free_nofree(k);
        QN4CFG_dslifaceconfig_free(&k);
      } else {
        uptr u = vpn;
        vpnconnection* k = nullptr;
        rc = config_copystruct_from_user(VPNCFG_vpnconnection_struct, &u, &k);
        VPNCFG_vpnconnection_free_nofree(k);
        VPNCFG_vpnconnection_free(&k);
      }
      // Switched off before the checks. In the last round the armed failure was not used up and
      // would otherwise hit a later allocation.
      platform::alloc_fail_nth(0);
      EXPECT_TRUE(rc == 0 || rc == -1) << rc;
      done = rc == 0;
      failed += rc != 0;
      // Checked in each round and with an ASSERT, so a leak is reported for the exact allocation
      // number that causes it and does not blur the rounds after it.
      ASSERT_EQ(live_allocations(), 0u) << live_report();
    }
    EXPECT_TRUE(done);
    // The number of failed rounds equals the number of allocations in a full copy. If a failure
    // were swallowed and the copy returned 0, the loop would end early and this count would come
    // out too low.
    EXPECT_GE(failed, 15);  // each text, list node and sub-record is one allocation
  }
}

}  // namespace
