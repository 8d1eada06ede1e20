// The owners' releases of configuration records whose schemas flag members
// the generic release leaves: over every record type of every schema, a
// type with such members has its release, and a full copy from user memory
// goes with it, nothing left allocated.
#include "core/knolt_cfgrelease.h"

#include <string>

#include "config/config_priv.h"
#include "config/schemas/all.h"
#include "config/testing/cnf_image.h"
#include "core/knolt_rows.h"
#include "platform/testing/kernel_test.h"
#include "support/xxxmsg.h"

namespace {

bool owns_memory(const cnf_member_desc* m, int depth = 0) {
  switch (m->membertype) {
    case MT_string:
    case MT_pwstring:
      return true;
    case MT_struct:
    case MT_union:
      if (m->flags & CNF_F_OWNED) return true;
      if (!m->resolved || depth > 8) return false;
      for (const cnf_member_desc* x = m->resolved->members; x->name; x++)
        if (owns_memory(x, depth + 1)) return true;
      return false;
    default:
      return cnf::is_list_type(m->membertype);
  }
}

bool has_kept_members(const cnf_struct_desc* d) {
  for (const cnf_member_desc* m = d->members; m->name; m++)
    if ((m->flags & CNF_F_NOFREE) && owns_memory(m)) return true;
  return false;
}

class CfgReleaseTest : public platform::testing::KernelTest {
 protected:
  // The schemas' names resolved, as the module's start leaves them.
  void SetUp() override {
    debug_gethandle("conffree");  // made once, on the first release
    KernelTest::SetUp();
    ASSERT_EQ(knolt_global_config_init(), 0);
  }
  void check(const cnf_struct_desc* d, const char* name) {
    if (!has_kept_members(d)) return;
    kept_types++;
    unsigned n = 0;
    const knolt_cfg_release* table = knolt_cfg_releases(&n);
    void (*release)(void**) = nullptr;
    for (unsigned i = 0; i < n; i++)
      if (table[i].desc == d) release = table[i].release;
    ASSERT_NE(release, nullptr) << name << " has members the generic release leaves, and no owner's release";
    for (u32 seed = 1; seed <= 24; seed++) {
      cnftest::CnfImage img;
      cnftest::RandomRecords rr(&img, seed);
      void* native = nullptr;
      uptr u = rr.list(d, &native);
      void* copy = nullptr;
      EXPECT_EQ(config_copystruct_from_user(d, &u, &copy), 0) << name << " seed " << seed;
      release(&copy);
      release(&native);
      EXPECT_EQ(copy, nullptr);
      ASSERT_EQ(live_allocations(), 0u) << name << " seed " << seed << ": " << live_report();
    }
  }
  int kept_types = 0;
};

TEST_F(CfgReleaseTest, EveryRecordWithKeptMembersIsReleasedWhole) {
#define CNF_ACCESSOR(schema, record) check(schema##_##record##_struct, #schema "_" #record);
#include "config/schemas/accessors.inc"
#undef CNF_ACCESSOR
  EXPECT_GT(kept_types, 0);
}

}  // namespace
