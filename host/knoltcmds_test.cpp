// knoltctl's rows of the main device against the module's own table: each
// names a registered command, and a record row builds exactly the bytes
// the command copies in.
#include "host/knoltcmds.h"

#include <gtest/gtest.h>

#include "core/knolt_dev.h"
#include "host/recbuild.h"
#include "platform/testing/module_test.h"

namespace {

class KnoltCmdsTable : public platform::testing::ModuleTest {};

TEST_F(KnoltCmdsTable, RowsMatchTheModule) {
  unsigned n = 0;
  for (const knoltcmds::Command* c = knoltcmds::commands; c->name; c++, n++) {
    SCOPED_TRACE(c->name);
    const knolt_cmd* row = knolt_cmd_find(c->cmd);
    ASSERT_NE(row, nullptr);
    if (c->form == knoltcmds::Form::value) {
      // A configuration row takes the address as its value.
      EXPECT_NE(row->form, KNOLT_ARG_RECORD);
      continue;
    }
    auto vars = knoltcmds::fields(*c);
    if (vars.count("script")) vars["script"] = "00";
    recbuild::Arena arena;
    recbuild::Error e;
    uptr at;
    const u32 before = arena.used();
    ASSERT_TRUE(arena.add_rec(c->spec, &at, &e, &vars)) << e.text();
    // The chat script's head is followed by its text (the record padded
    // to 4): a value row that reads the record itself.
    if (row->form == KNOLT_ARG_VALUE)
      EXPECT_EQ(arena.used() - before, 12u);
    else
      EXPECT_EQ(arena.used() - before, row->reclen);
  }
  EXPECT_EQ(n, knolt_cmd_count()) << "a row for every command of the module";
}

}  // namespace
