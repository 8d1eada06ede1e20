/*
 * Drives the debug directory through procfs reads and writes, then checks the flag table, the
 * return codes and the log. DebugctlTest builds a root, the directory and three flags for each
 * test, and can install its own hook. DebugctlModuleTest runs against the loaded module, where
 * another hook is in place. Flags, hook and directories are global, so the fixture resets them on
 * both sides of a test.
 */
#include "support/kmod_debugctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/errno.h"
#include "platform/procfs.h"
#include "platform/slab.h"
#include "platform/testing/kernel_test.h"
#include "platform/testing/module_test.h"
#include "support/kmod_procfs.h"
#include "support/xxxmsg.h"

namespace {

using platform::procfs_read;
using platform::procfs_write;

std::string read_file(const char* path) {
  std::string s;
  EXPECT_EQ(procfs_read(path, &s), 0) << path;
  return s;
}

// Returns -1 for an absent flag. The existence check comes first because debug_gethandle would
// create the name and so spoil tests that expect it to be missing.
int flag(const char* name) {
  if (!debug_flag_exists(name)) return -1;
  return debug_handle_value(debug_gethandle(name));
}

class DebugctlTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    // The show file lists the whole table: start from an empty one, whatever
    // flags earlier tests or components left.
    debug_free_handles();
    KernelTest::SetUp();
    kmod_debugctl_set_hook(nullptr);
    // The root has to exist before the debug directory; without it kmod_debugctl_init still
    // returns 0 but makes nothing.
    ASSERT_EQ(kmod_procfs_init("knolt"), 0);
    ASSERT_EQ(kmod_debugctl_init(), 0);
    // Asking for a handle registers the flag, switched off.
    debug_gethandle("alpha");
    debug_gethandle("alpine");
    debug_gethandle("beta");
  }
  void TearDown() override {
    kmod_debugctl_exit();
    kmod_procfs_exit();
    kmod_debugctl_set_hook(nullptr);
    debug_free_handles();
    KernelTest::TearDown();
  }
};

TEST_F(DebugctlTest, ShowAndHelpTexts) {
  debug_set("beta", 1);
  EXPECT_EQ(read_file("knolt/debug/show"),
            "# 3 debughandles\n"
            "alpha                off\n"
            "alpine               off\n"
            "beta                 on\n");
  EXPECT_EQ(read_file("knolt/debug/control"),
            "possible commands:\n  set <debugflag>\n  unset <debugflag>\n");
  // The show entry has no control handler, so the file is read-only and a write gets -EACCES.
  EXPECT_FALSE(platform::procfs_is_writable("knolt/debug/show"));
  EXPECT_EQ(procfs_write("knolt/debug/show", "set alpha\n"), -EACCES);
}

// The cases run in order on the same flags, and those for alpha alternate between on and off, so
// each one has to change the value the previous one left. They cover shortened command words,
// mixed case, extra spaces and a missing newline.
TEST_F(DebugctlTest, CommandsSwitchFlags) {
  struct Case {
    const char* line;
    const char* name;
    int want;
  } cases[] = {
      {"set alpha\n", "alpha", 1},  {"unset alpha\n", "alpha", 0}, {"SE alpha", "alpha", 1},
      {"u alpha", "alpha", 0},      {"s alpha", "alpha", 1},       {"Uns alpha", "alpha", 0},
      {"sEt  beta \n", "beta", 1},  {"set gamma", "gamma", 1},  // a new name is created
  };
  for (const auto& c : cases) {
    // A successful write reports the whole line as consumed, newline included: "set alpha\n" gives
    // 10.
    EXPECT_EQ(procfs_write("knolt/debug/control", c.line), long(std::strlen(c.line))) << c.line;
    EXPECT_EQ(flag(c.name), c.want) << c.line;
  }
  // A pattern switches every match and creates nothing.
  EXPECT_EQ(procfs_write("knolt/debug/control", "set alp*"), 8);
  // Both flags were off before the pattern, since the last alpha case was an unset.
  EXPECT_EQ(flag("alpha"), 1);
  EXPECT_EQ(flag("alpine"), 1);
  // The question mark stands for one character, so alpine matches and alpha stays on.
  EXPECT_EQ(procfs_write("knolt/debug/control", "unset ?lpine"), 12);
  EXPECT_EQ(flag("alpine"), 0);
  EXPECT_EQ(flag("alpha"), 1);
  EXPECT_EQ(procfs_write("knolt/debug/control", "set zz*"), 7);
  // Unlike the plain name gamma, a pattern without a match is not stored as a flag.
  EXPECT_EQ(debug_flag_exists("zz*"), 0);
}

TEST_F(DebugctlTest, MalformedCommands) {
  expect_error_log("debugctl_control:");
  struct Case {
    const char* line;
    long result;
    const char* log;
  } cases[] = {
      {"settings alpha", -51, "debugctl_control: unknown command 'settings'"},
      {"setx alpha", -51, "debugctl_control: unknown command 'setx'"},
      {"list", -51, "debugctl_control: unknown command 'list'"},
      {"set", -EINVAL, "debugctl_control: set needs argument <debugflag>"},
      {"set alpha beta", -EINVAL, "debugctl_control: set needs argument <debugflag>"},
      {"UNSET", -EINVAL, "debugctl_control: unset needs argument <debugflag>"},
  };
  // -51 is how -EBADR from an unknown command arrives here. "set" alone gives one word and "set
  // alpha beta" three, and both fail the check for exactly two. The log names the matched command
  // rather than the typed text, so "UNSET" is reported as "unset".
  for (const auto& c : cases) {
    // Clearing the log makes the count of one belong to this case alone.
    platform::log_clear();
    EXPECT_EQ(procfs_write("knolt/debug/control", c.line), c.result) << c.line;
    EXPECT_EQ(log_count(c.log), 1u) << c.line;
  }
  // Alpha stays off although "set alpha beta" names it, because the word count is checked before
  // any flag is touched.
  EXPECT_EQ(flag("alpha"), 0);
  EXPECT_EQ(flag("beta"), 0);
}

// Records the hook's last call. The initial -1 is a value no command sends, and an answer of 1
// claims the command as handled.
struct HookLog {
  std::string name;
  int value = -1;
  int answer = 1;
} hook_log;

int test_hook(const char* name, int value) {
  hook_log.name = name;
  hook_log.value = value;
  return hook_log.answer;
}

TEST_F(DebugctlTest, TheHookComesFirst) {
  hook_log = HookLog{};
  kmod_debugctl_set_hook(test_hook);
  EXPECT_EQ(procfs_write("knolt/debug/control", "set nosuch"), 10);
  EXPECT_EQ(hook_log.name, "nosuch");
  EXPECT_EQ(hook_log.value, 1);
  EXPECT_EQ(debug_flag_exists("nosuch"), 0);  // handled: nothing created
  // A hook that declines leaves the command to the flag table.
  hook_log.answer = 0;
  EXPECT_EQ(procfs_write("knolt/debug/control", "set nosuch"), 10);
  EXPECT_EQ(flag("nosuch"), 1);
  EXPECT_EQ(procfs_write("knolt/debug/control", "u nosuch"), 8);
  // The declining hook still saw the unset, with value 0, before the table acted on it.
  EXPECT_EQ(hook_log.value, 0);
  EXPECT_EQ(flag("nosuch"), 0);
}

// Takes the root through a repeated init, removal ahead of its child, a failed init and a fresh
// start.
TEST_F(DebugctlTest, RootLifecycle) {
  cprocfs_dir* root = kmod_procfs_root();
  EXPECT_EQ(kmod_procfs_init("other"), 0);  // keeps the first root
  EXPECT_EQ(kmod_procfs_root(), root);
  EXPECT_FALSE(platform::procfs_exists("other"));
  cprocfs_dir* mine = kmod_procfs_add_module("mine");
  ASSERT_NE(mine, nullptr);
  EXPECT_TRUE(platform::procfs_is_dir("knolt/mine"));

  // The root may go first (the connection layer's exit does that); the
  // debug directory's own exit then has nothing left to do.
  kmod_procfs_exit();
  EXPECT_FALSE(platform::procfs_exists("knolt"));
  EXPECT_EQ(kmod_procfs_add_module("late"), nullptr);
  // Must find its directory pointer already cleared; otherwise it would destroy a directory that
  // went with the root.
  kmod_debugctl_exit();
  kmod_procfs_exit();
  cprocfs_delete_dir(mine);  // a component's stale handle

  // Without a root there is no debug directory, and that is no failure.
  EXPECT_EQ(kmod_debugctl_init(), 0);
  EXPECT_FALSE(platform::procfs_exists("knolt/debug"));
  {
    // Allocations fail only inside this block, so the init after it can succeed and shows that the
    // failed attempt left nothing in the way.
    platform::AllocFailScope fail;
    EXPECT_EQ(kmod_procfs_init("knolt"), -1);
  }
  EXPECT_EQ(kmod_procfs_init("knolt"), 0);
}

TEST_F(DebugctlTest, DirectoryIsWholeOrAbsentAndSaysSo) {
  // SetUp already made the directory, and init returns at once while it exists, so no allocation
  // would be reached.
  kmod_debugctl_exit();
  expect_error_log("kmod_procfs_add_module(debug) failed");
  // Directory, then each file: two blocks apiece (entry and name).
  for (u64 n = 1; n <= 6; n++) {
    platform::log_clear();
    // Fails the nth allocation. With n = 3 the directory exists and the first file fails, so the
    // directory has to be removed again for the check below to hold.
    platform::alloc_fail_nth(n);
    EXPECT_EQ(kmod_debugctl_init(), 0) << n;  // optional: the module goes on
    platform::alloc_fail_nth(0);
    EXPECT_FALSE(platform::procfs_exists("knolt/debug")) << n;
    EXPECT_EQ(log_count("kmod_procfs_add_module(debug) failed\n"), 1u) << n;
    kmod_debugctl_exit();
  }
  platform::log_clear();
  // With allocation working again, the same call succeeds, which also shows that the failures left
  // no stale directory pointer. The log must stay empty.
  ASSERT_EQ(kmod_debugctl_init(), 0);
  EXPECT_TRUE(platform::procfs_is_writable("knolt/debug/control"));
  EXPECT_FALSE(platform::procfs_is_writable("knolt/debug/show"));
  EXPECT_TRUE(log_texts().empty());
}

// With the module loaded, the core's hook takes every command.
class DebugctlModuleTest : public platform::testing::ModuleTest {};

TEST_F(DebugctlModuleTest, CoreHookTakesPrecedence) {
  ASSERT_TRUE(platform::procfs_exists("knolt/debug/control"));
  // The write counts as accepted, all 14 characters, yet no flag appears: the core's hook handled
  // the command, so debug_set never ran to create one.
  EXPECT_EQ(procfs_write("knolt/debug/control", "set nosuchflag"), 14);
  EXPECT_EQ(debug_flag_exists("nosuchflag"), 0);
  // Registered beforehand, because through this hook a set command switches an existing flag but
  // does not add a new one.
  debug_gethandle("probe");
  EXPECT_EQ(procfs_write("knolt/debug/control", "set probe"), 9);
  EXPECT_EQ(flag("probe"), 1);
  std::string show = read_file("knolt/debug/show");
  EXPECT_NE(show.find("probe                on\n"), std::string::npos);
  // Unloading has to remove the whole root, the debug directory included.
  unload();
  EXPECT_FALSE(platform::procfs_exists("knolt"));
}

}  // namespace
