// knoltctl's rows of the main device against the module's own table: each
// names a registered command, and a record row builds exactly the bytes
// the command copies in.
#include "host/knoltcmds.h"

#include <gtest/gtest.h>

#include "core/knolt_dev.h"
#include "host/recbuild.h"
#include <string>
#include <vector>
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

// Each line of the help table belongs to a row of its device, and each
// record it names for a field is a field of that row and a record type of
// its schema.
TEST(KnoltCmdsHelp, LinesNameRowsFieldsAndRecordsThatExist) {
  unsigned lines = 0;
  for (const knoltcmds::Help* h = knoltcmds::help; h->device; h++, lines++) {
    SCOPED_TRACE(std::string(h->device) + " " + h->name);
    const knoltcmds::Device* d = knoltcmds::find_device(h->device);
    ASSERT_NE(d, nullptr);
    const knoltcmds::Command* c = knoltcmds::find(d->commands, h->name);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(*h->meaning, 0);
    for (const auto& f : knoltcmds::field_list(*c)) {
      const std::string rec = knoltcmds::record_of(h, f.name);
      if (rec.empty() || rec[0] == ':') continue;
      std::vector<std::string> members;
      EXPECT_TRUE(recbuild::record_members(rec, &members)) << f.name << "=" << rec;
      EXPECT_FALSE(members.empty()) << rec;
    }
    if (!h->records) continue;
    // Every field the records name is one of the row's.
    std::string r = h->records;
    for (size_t at = 0; at < r.size();) {
      const size_t eq = r.find('=', at);
      ASSERT_NE(eq, std::string::npos) << r;
      EXPECT_NE(knoltcmds::record_of(h, r.substr(at, eq - at)), "") << r.substr(at, eq - at);
      bool known = false;
      for (const auto& f : knoltcmds::field_list(*c)) known |= f.name == r.substr(at, eq - at);
      EXPECT_TRUE(known) << "no field " << r.substr(at, eq - at);
      if (r[eq + 1] == ':') break;
      const size_t sp = r.find(' ', eq);
      at = sp == std::string::npos ? r.size() : sp + 1;
    }
  }
  // The main device's table is whole: every command has its line.
  for (const knoltcmds::Command* c = knoltcmds::commands; c->name; c++)
    EXPECT_NE(knoltcmds::find_help("knolt", c->name), nullptr) << c->name;
  EXPECT_GT(lines, 0u);
}

// A row's fields come in record order with their SPEC types and defaults.
TEST(KnoltCmdsHelp, FieldListKeepsTheRecordOrder) {
  const knoltcmds::Command* c = knoltcmds::find(knoltcmds::commands, "set_manual_addresses");
  ASSERT_NE(c, nullptr);
  std::string got;
  for (const auto& f : knoltcmds::field_list(*c)) got += f.name + ":" + f.type + "=" + f.value + " ";
  EXPECT_EQ(got, "iface:u16=0 addr:ip4=0.0.0.0 netmask:ip4=0.0.0.0 gateway:ip4=0.0.0.0 dns1:ip4=0.0.0.0 "
                 "dns2:ip4=0.0.0.0 ");
  const knoltcmds::Command* v = knoltcmds::find(knoltcmds::commands, "connect");
  ASSERT_EQ(knoltcmds::field_list(*v).size(), 1u);
  EXPECT_EQ(knoltcmds::field_list(*v)[0].name, "value");
}

}  // namespace
