/*
 * Exercises the procfs helper from both sides: directories and files are made through handles,
 * then read, written and listed by path. The fixture gives every test an empty directory ptest and
 * removes it afterwards with whatever is still attached below it. The callbacks get their state
 * through the argument given at registration, so a test steers them, or sees what they received,
 * through its own local variables. Beyond plain reads and writes the tests cover error codes,
 * moves and renames in the tree, stale handles, deletion during a read and failed allocations.
 */
#include "platform/procfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/errno.h"
#include "platform/slab.h"
#include "platform/testing/kernel_test.h"

namespace {

using platform::procfs_list;
using platform::procfs_read;
using platform::procfs_write;

// Reads the count through the pointer on every call, so a test changes the file's text by changing
// its variable, without registering again.
void show_counter(void* arg, cprocfs_print_fn print, void* pctx) {
  int n = *static_cast<int*>(arg);
  print(pctx, "# %d entries\n", n);
  for (int i = 0; i < n; i++) print(pctx, "%-6s %3d\n", i % 2 ? "odd" : "even", i);
}

// Record behind take_words: one entry in lines per call, and result is what the next calls return.
struct Received {
  std::vector<std::vector<std::string>> lines;
  int result = 0;
};

// Copies the words into strings, so the record does not depend on how long argv lives. The line is
// recorded even when result is an error.
int take_words(void* arg, int argc, char** argv) {
  auto* r = static_cast<Received*>(arg);
  std::vector<std::string> words;
  for (int i = 0; i < argc; i++) words.push_back(argv[i]);
  EXPECT_EQ(argv[argc], nullptr);
  r->lines.push_back(words);
  return r->result;
}

void show_help(void*, cprocfs_print_fn print, void* pctx) { print(pctx, "commands: a b\n"); }

class ProcfsTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    root = cprocfs_create_root_dir("ptest");
    ASSERT_NE(root, nullptr);
  }
  // Reverse order of SetUp. It also runs after a failed SetUp, where root may still be null, which
  // cprocfs_destroy accepts. Files left below root still hold pointers to locals of the finished
  // test body, so nothing may read them by now.
  void TearDown() override {
    cprocfs_destroy(root);
    KernelTest::TearDown();
  }
  cprocfs_dir* root = nullptr;
};

TEST_F(ProcfsTest, AFileReadsBackItsExactText) {
  int n = 3;
  ASSERT_EQ(cprocfs_register_file(root, "table", show_counter, &n), 0);
  std::string text;
  ASSERT_EQ(procfs_read("ptest/table", &text), 0);
  EXPECT_EQ(text, "# 3 entries\neven     0\nodd      1\neven     2\n");
  // Path forms the /proc server passes.
  std::string again;
  EXPECT_EQ(procfs_read("/proc/ptest/table", &again), 0);
  EXPECT_EQ(again, text);
  // Texts far beyond one buffer come back whole.
  n = 5000;
  // The same registration now gives 59015 bytes: a 15-byte heading, 1000 lines of 11 bytes and
  // 4000 of 12, because %3d widens for four digits. That is still below kProcfsMaxText, so nothing
  // is cut.
  ASSERT_EQ(procfs_read("ptest/table", &text), 0);
  std::string want = "# 5000 entries\n";
  char line[32];
  for (int i = 0; i < n; i++) {
    snprintf(line, sizeof line, "%-6s %3d\n", i % 2 ? "odd" : "even", i);
    want += line;
  }
  EXPECT_EQ(text, want);
}

TEST_F(ProcfsTest, WrittenLinesArriveAsWords) {
  Received got;
  ASSERT_EQ(cprocfs_register_control(root, "control", show_help, take_words, &got), 0);
  std::string help;
  EXPECT_EQ(procfs_read("ptest/control", &help), 0);
  EXPECT_EQ(help, "commands: a b\n");

  EXPECT_EQ(procfs_write("ptest/control", "set  flag_a\n"), 12);
  // 22 bytes but only two calls: tabs, blanks and the carriage return all separate words, the
  // empty and the blank line reach no callback, and the last line counts without a newline. The
  // result covers the skipped bytes too.
  EXPECT_EQ(procfs_write("ptest/control", "\tunset\tb c \r\n\n   \nlast"), 22);
  ASSERT_EQ(got.lines.size(), 3u);
  EXPECT_EQ(got.lines[0], (std::vector<std::string>{"set", "flag_a"}));
  EXPECT_EQ(got.lines[1], (std::vector<std::string>{"unset", "b", "c"}));
  EXPECT_EQ(got.lines[2], (std::vector<std::string>{"last"}));

  // The write function's error is the write's result.
  got.result = -51;
  EXPECT_EQ(procfs_write("ptest/control", "bogus\n"), -51);
  got.result = 0;

  struct Case {
    const char* what;
    std::string data;
    long result;
  } cases[] = {
      {"too long", std::string(platform::kProcfsMaxWrite + 1, 'x'), -EINVAL},
      {"too many words", [] {
         std::string s;
         for (int i = 0; i <= platform::kProcfsMaxWords; i++) s += "w ";
         return s;
       }(), -E2BIG},
      {"only blanks", " \n\t\n", 4},
  };
  // Taken after the bogus line, which was recorded although it failed. None of the cases may add
  // to it: the refused writes must fail before the callback runs, and blanks succeed without a
  // call.
  size_t before = got.lines.size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(procfs_write("ptest/control", c.data), c.result);
  }
  EXPECT_EQ(got.lines.size(), before);
}

TEST_F(ProcfsTest, AccessErrors) {
  int n = 1;
  ASSERT_EQ(cprocfs_register_file(root, "ro", show_counter, &n), 0);
  ASSERT_NE(cprocfs_add_dir(root, "sub"), nullptr);
  std::string s;
  EXPECT_EQ(procfs_read("ptest/missing", &s), -ENOENT);
  EXPECT_EQ(procfs_read("ptest/sub", &s), -EISDIR);
  EXPECT_EQ(procfs_read("", &s), -EISDIR);
  // A path that goes on through a file is reported as missing, not as a wrong type.
  EXPECT_EQ(procfs_read("ptest/ro/x", &s), -ENOENT);
  EXPECT_EQ(procfs_write("ptest/ro", "x\n"), -EACCES);
  EXPECT_FALSE(platform::procfs_is_writable("ptest/ro"));
  EXPECT_EQ(cprocfs_register_file(nullptr, "x", show_counter, &n), -1);
  EXPECT_EQ(cprocfs_register_file(root, "ro", show_counter, &n), -1);  // taken
  EXPECT_EQ(cprocfs_add_dir(nullptr, "x"), nullptr);
  EXPECT_EQ(cprocfs_add_dir(root, "sub"), nullptr);  // taken
  // A slash separates path parts, so it is refused inside a name.
  EXPECT_EQ(cprocfs_add_dir(root, "a/b"), nullptr);
  EXPECT_EQ(cprocfs_create_root_dir("ptest"), nullptr);
  cprocfs_delete_dir(nullptr);
}

TEST_F(ProcfsTest, TreeOperations) {
  cprocfs_dir* sub = cprocfs_add_dir(root, "sub");
  int n = 0;
  ASSERT_EQ(cprocfs_register_file(sub, "f", show_counter, &n), 0);
  cprocfs_dir* pipe = cprocfs_create_detached_dir("pipe0");
  ASSERT_NE(pipe, nullptr);
  ASSERT_EQ(cprocfs_register_file(pipe, "global", show_counter, &n), 0);
  EXPECT_FALSE(platform::procfs_exists("ptest/pipe0/global"));
  EXPECT_EQ(cprocfs_rename_dir(pipe, "wan0"), 0);
  EXPECT_EQ(cprocfs_attach_dir(root, pipe), 0);
  EXPECT_EQ(cprocfs_attach_dir(sub, pipe), -1);  // already attached
  EXPECT_TRUE(platform::procfs_exists("ptest/wan0/global"));

  std::vector<std::string> names;
  EXPECT_EQ(procfs_list("ptest", &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"sub/", "wan0/"}));
  EXPECT_EQ(procfs_list("ptest/sub/f", &names), -ENOTDIR);
  EXPECT_EQ(procfs_list("nope", &names), -ENOENT);

  // The refused rename leaves the directory under its old name, and the handle stays usable for
  // the next one.
  EXPECT_EQ(cprocfs_rename_dir(pipe, "sub"), -1);  // a sibling has it
  EXPECT_EQ(cprocfs_rename_dir(pipe, "wan1"), 0);
  EXPECT_TRUE(platform::procfs_is_dir("ptest/wan1"));
  EXPECT_FALSE(platform::procfs_exists("ptest/wan0"));

  // A directory cannot be hung below itself.
  cprocfs_dir* lone = cprocfs_create_detached_dir("lone");
  EXPECT_EQ(cprocfs_attach_dir(lone, lone), -1);
  // The failed attach left it detached, so the fixture's removal of root would not reach it.
  cprocfs_delete_dir(lone);

  cprocfs_delete_dir(sub);
  EXPECT_FALSE(platform::procfs_exists("ptest/sub/f"));
  // A successful listing replaces what the vector held from the earlier one.
  EXPECT_EQ(procfs_list("ptest", &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"wan1/"}));
}

// A component's directory can go with its ancestor (the module's root);
// the component's later delete of its stale handle must not touch freed
// memory, nor may files be registered through it.
TEST_F(ProcfsTest, HandlesThatWentWithTheirAncestorAreIgnored) {
  cprocfs_dir* top = cprocfs_add_dir(root, "top");
  cprocfs_dir* below = cprocfs_add_dir(top, "below");
  ASSERT_NE(below, nullptr);
  // Takes below along with top, so from here on below is a stale handle.
  cprocfs_delete_dir(top);
  int n = 1;
  EXPECT_EQ(cprocfs_register_file(below, "f", show_counter, &n), -1);
  EXPECT_EQ(cprocfs_add_dir(below, "x"), nullptr);
  EXPECT_EQ(cprocfs_rename_dir(below, "y"), -1);
  EXPECT_EQ(cprocfs_attach_dir(root, below), -1);
  cprocfs_delete_dir(below);
  cprocfs_destroy(below);
  EXPECT_FALSE(platform::procfs_exists("ptest/top"));
}

// Handshake between a test and show_slow: the callback sets entered once it is running, then spins
// until the test sets open.
struct Gate {
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
};

void show_slow(void* arg, cprocfs_print_fn print, void* pctx) {
  auto* g = static_cast<Gate*>(arg);
  g->entered = true;
  while (!g->open) std::this_thread::yield();
  print(pctx, "done\n");
}

// Same fixture under its own suite name, so a test filter can select the threaded test separately.
class ProcfsTsan : public ProcfsTest {};

TEST_F(ProcfsTsan, DeleteWaitsForAReadInProgress) {
  cprocfs_dir* d = cprocfs_add_dir(root, "busy");
  Gate gate;
  ASSERT_EQ(cprocfs_register_file(d, "slow", show_slow, &gate), 0);
  std::string text;
  std::thread reader([&] { EXPECT_EQ(procfs_read("ptest/busy/slow", &text), 0); });
  while (!gate.entered) std::this_thread::yield();
  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    cprocfs_delete_dir(d);
    deleted = true;
  });
  // The directory is gone for new readers at once, but its memory stays
  // until the reader is done.
  while (platform::procfs_exists("ptest/busy")) std::this_thread::yield();
  // Cannot fail by timing: the reader stays inside show_slow until open is set below, so a delete
  // that waits for it cannot have returned yet.
  EXPECT_FALSE(deleted);
  gate.open = true;
  // Both joins come before text is compared and before the locals the threads use go away.
  reader.join();
  deleter.join();
  EXPECT_EQ(text, "done\n");
}

TEST_F(ProcfsTest, AllocationFailures) {
  int n = 2;
  ASSERT_EQ(cprocfs_register_file(root, "t", show_counter, &n), 0);
  std::string text;
  {
    platform::AllocFailScope fail;
    EXPECT_EQ(procfs_read("ptest/t", &text), -ENOMEM);
    EXPECT_EQ(cprocfs_add_dir(root, "x"), nullptr);
    EXPECT_EQ(cprocfs_register_file(root, "y", show_counter, &n), -1);
    EXPECT_EQ(cprocfs_create_detached_dir("z"), nullptr);
  }
  Received got;
  ASSERT_EQ(cprocfs_register_control(root, "c", show_help, take_words, &got), 0);
  platform::alloc_fail_nth(1);
  EXPECT_EQ(procfs_write("ptest/c", "a\n"), -ENOMEM);
  platform::alloc_fail_nth(0);
  // The failed write must not have reached take_words, not even with part of its data.
  EXPECT_TRUE(got.lines.empty());
}

}  // namespace
