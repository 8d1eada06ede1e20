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
    // Value rows that read their record themselves: the chat script's
    // head followed by its text (the record padded to 4), the TWAMP
    // record.
    if (row->form == KNOLT_ARG_VALUE)
      EXPECT_EQ(arena.used() - before, vars.count("script") ? 12u : 8u);
    else
      EXPECT_EQ(arena.used() - before, row->reclen);
  }
  EXPECT_EQ(n, knolt_cmd_count()) << "a knoltctl row for every command";
}

// The side devices' record rows build exactly the bytes their command
// copies in.
TEST(KnoltCmdsSideDevices, RecordRowsHaveTheCommandsLengths) {
  struct Want {
    const knoltcmds::Command* table;
    const char* name;
    u32 len;
  } wants[] = {
      {knoltcmds::knolt_user_commands, "add_set", 8},     {knoltcmds::knolt_misc_commands, "vpn_route_check", 44},
      {knoltcmds::kvpnd_commands, "config", 12},          {knoltcmds::kvpnd_commands, "dns4", 8},
      {knoltcmds::kvpnd_commands, "endpoint", 1052},      {knoltcmds::kvpnd_commands, "get_mtus", 4},
      {knoltcmds::kvpnd_commands, "killswitch", 12},
      {knoltcmds::knqos_commands, "queue_major", 4},      {knoltcmds::knqos_commands, "appl", 12},
      {knoltcmds::knqos_commands, "flow", 68},            {knoltcmds::knqos_commands, "forward", 4},
      {knoltcmds::knqos_commands, "result", 14},          {knoltcmds::knqos_commands, "classifier", 1028},
      {knoltcmds::knqos_commands, "ratelimit", 1040},     {knoltcmds::knqos_commands, "del_forward", 4},
  };
  unsigned records = 0;
  for (const char* dev : {"knolt_user", "knolt_misc", "kvpnd", "knqos"})
    for (const knoltcmds::Command* c = knoltcmds::find_device(dev)->commands; c->name; c++)
      records += c->form == knoltcmds::Form::record;
  EXPECT_EQ(records, sizeof wants / sizeof wants[0]);
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    const knoltcmds::Command* c = knoltcmds::find(w.table, w.name);
    ASSERT_NE(c, nullptr);
    auto vars = knoltcmds::fields(*c);
    recbuild::Arena arena;
    recbuild::Error e;
    uptr at;
    const u32 before = arena.used();
    ASSERT_TRUE(arena.add_rec(c->spec, &at, &e, &vars)) << e.text();
    EXPECT_EQ(arena.used() - before, w.len);
  }
}

}  // namespace
