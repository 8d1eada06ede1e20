/*
 * Tests the core's load and unload as a whole: the order of the start-up rows, their log lines,
 * the state they set up and what remains afterwards. Some tests use the module as the fixture
 * loads it; others load it themselves, through a copied table with a row made to fail or with one
 * chosen allocation failing. After an unload or a failed load, they check that no allocation,
 * debug flag or notifier is left as far as each case concerns it. Rules of the debug switches and
 * the environment given to the PPP code are covered too.
 */
#include "core/knolt.h"

#include <array>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/knolt_pppdpenv.h"
#include "core/knolt_rows.h"
#include "platform/errno.h"
#include "platform/notifier.h"
#include "platform/random.h"
#include "platform/skbuff.h"
#include "platform/testing/module_test.h"
#include "rules/tez_clfy.h"
#include "support/xxxmsg.h"

namespace {

using platform::testing::KernelTest;
using platform::testing::ModuleTest;

// In start-up order. The tests index it by row number, so a row added to or moved in
// knolt_initexit needs the same change here.
const char* const step_names[KNOLT_INITEXIT_COUNT] = {
    "debughandles", "cmemstack", "global", "procfs", "ptype", "kmod_debugctl", "cenv", "ctimer",
    "prefixtab", "tezsgc", "tezcounter", "nolt_setup", "adsl_net", "ppptty_net", "ingress_shaping",
    "pppdp", "kmodcmddev", "knoltdev", "ktezcounterddev", "kvpnd", "klatd", "ktrafficanalyzed",
    "knoltuserdev", "knoltmiscdev", "packettrace", "nqos", "http_filter", "atmvcchook", "timer",
    "netdevice_notifier", "ttychannel_ldisc", "guestflt", "kplovd", "knoltprocfs", "pcp",
    "pppoesocket", "etherdriver"};

// The last line at error level or worse ("" when none).
std::string last_error_line(const std::vector<std::string>& lines) {
  // A log text starts with its level as in "<3>", so the character at index 1 is the level digit.
  // Digits up to 3 are errors or worse, and the last such line wins.
  std::string last;
  for (const std::string& l : lines)
    if (l.size() > 1 && l[1] <= '3') last = l;
  return last;
}

std::string start_line() {
  return "<6>knolt: init start (sizeof(struct sk_buff) = " + std::to_string(sizeof(sk_buff)) +
         ")\n";
}

class KnoltLoadTest : public ModuleTest {};

// Builds the complete expected log and compares it whole, so an extra, missing or reordered line
// fails. What a step logs itself must stand between its "..." and its "[OK]" line, including the
// nine nested rows of kplovd.
TEST_F(KnoltLoadTest, StartUpLogsEveryStepInOrder) {
  std::vector<std::string> want{start_line()};
  for (const char* n : step_names) {
    want.push_back(std::string("<6>knolt[0]: Initialisation of ") + n + " ...\n");
    if (!strcmp(n, "ttychannel_ldisc")) want.push_back("<6>knolt[0]: ttychannel: ldisc 8 registered\n");
    if (!strcmp(n, "http_filter")) want.push_back("<6>knolt[0]: url_dev_register device userman_url registered\n");
    if (!strcmp(n, "kplovd")) {
      for (const char* r : {"debughandles", "global", "memcache", "igmpcompr", "kplovdev", "kplovdev_wland",
                            "netdevice_notifier", "kplovdprocfs", "kplovdtimer"}) {
        want.push_back(std::string("<6>knolt[0]: Initialisation of kplovd:") + r + " ...\n");
        want.push_back(std::string("<6>knolt[0]: Initialisation of kplovd:") + r + " [OK]\n");
      }
    }
    want.push_back(std::string("<6>knolt[0]: Initialisation of ") + n + " [OK]\n");
  }
  want.push_back("<6>knolt[0]: Initialisation [OK]\n");
  EXPECT_EQ(log_texts(), want);
  for (int i = 0; i < KNOLT_INITEXIT_COUNT; i++) EXPECT_STREQ(knolt_initexit[i].name, step_names[i]);
}

TEST_F(KnoltLoadTest, ShutdownLogsAndLeavesNothing) {
  // Shared classifier tables, as the address-table and MAC-table commands make them.
  ASSERT_EQ(tez_clfy_ipdsttab_add4("dsttab", cpu_to_be32(0x0A000001)), 0);
  // Nothing in the test releases these two tables; the unload has to, or the allocation count
  // below is not 0.
  ASSERT_NE(tez_clfy_ethersrctab_find_or_create("srctab"), nullptr);
  platform::log_clear();
  unload();
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"<6>knolt: Deinitialisation ...\n",
                                                   "<6>knolt[0]: kplovd: Deinitialisation ...\n",
                                                   "<6>knolt[0]: kplovd: Deinitialisation [OK]\n",
                                                   "<6>knolt[0]: ttychannel: ldisc 8 unregistered\n",
                                                   "<6>knolt: Deinitialisation [OK]\n"}));
  EXPECT_EQ(knolt_noforward(), 0);
  EXPECT_EQ(live_allocations(), 0u);
  EXPECT_EQ(debug_flag_exists("*"), 0);
  EXPECT_EQ(platform::netdevice_notifier_count(), 0);
}

TEST_F(KnoltLoadTest, GlobalRecordAndCoreFlags) {
  EXPECT_EQ(knolt_noforward(), 0);
  // A number of -1 marks a free sync group. Zero would not do, as it could be taken for a real
  // number.
  for (int i = 0; i < KNOLT_MAX_SYNCGROUP; i++) EXPECT_EQ(knolt.syncgroups[i].number, -1);
  for (int i = 0; i < KNOLT_MAX_VCC; i++) {
    EXPECT_EQ(knolt.vccs[i].number, u32(i));
    EXPECT_EQ(knolt.vccs[i].flags, 0u);
    EXPECT_EQ(knolt.vccs[i].pa_dev.pid, -1);
  }
  EXPECT_EQ(mutex_is_locked(&knolt_mutex), 0);
  for (const char* f : {"main", "datapipe", "datapipetrace", "lltrace", "qos_bridgetrace", "ioctl",
                        "lispctrl", "lispdata", "hotspot", "ipsecbridge", "clfy", "lcp", "ncp",
                        "chan", "ppp", "drop"})
    EXPECT_EQ(debug_flag_exists(f), 1) << f;
  // The core keeps its handles in variables; they must be the ones a lookup by name gives.
  EXPECT_EQ(knolt_dh_main, debug_gethandle("main"));
  EXPECT_EQ(knolt_dh_ipsecbridge, debug_gethandle("ipsecbridge"));
  // The core's and the range extender's.
  EXPECT_EQ(platform::netdevice_notifier_count(), 2);
}

TEST_F(KnoltLoadTest, ReloadCreatesTheFlagsAgain) {
  debug_set("main", 1);
  unload();
  // The unload resets the handle to -1, so a stale one cannot be mistaken for a flag of the next
  // load.
  EXPECT_EQ(knolt_dh_main, -1);
  ASSERT_EQ(init_module(), 0);
  EXPECT_EQ(debug_flag_exists("main"), 1);
  // The flag was set to 1 before the unload; a value of 0 shows it was created anew and not
  // carried over.
  EXPECT_EQ(debug_handle_value(knolt_dh_main), 0);
  // This second load was made by the test and not by the fixture, so the test takes it down
  // itself.
  cleanup_module();
}

bool flag_on(const char* name) { return debug_handle_value(debug_gethandle(name)) != 0; }

// Two writers of the debug flags at once (the daemon's command and
// knolt/debug/control): each update and what follows it is whole, and the
// last one written is what the flags and their followers show.
class KnoltDebugTsan : public ModuleTest {};

TEST_F(KnoltDebugTsan, ConcurrentUpdatesDoNotInterleave) {
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; w++)
    writers.emplace_back([w] {
      // Each writer flips its own flag, so they meet only in the shared update path. The pattern
      // set after both have joined must then show on both flags.
      for (int i = 0; i < 200; i++) knolt_set_debug(w ? "lispdata" : "lispctrl", i & 1);
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(knolt_set_debug("lisp*", 1), 1);
  EXPECT_TRUE(flag_on("lispctrl"));
  EXPECT_TRUE(flag_on("lispdata"));
}

// Nearly every call here returns 1, even for a name or pattern that matches nothing, so the return
// value says little and the flags themselves are checked.
TEST_F(KnoltLoadTest, DebugHookRules) {
  // "ppp" switches the three PPP flags, not itself.
  EXPECT_EQ(knolt_set_debug("ppp", 1), 1);
  EXPECT_TRUE(flag_on("lcp"));
  EXPECT_TRUE(flag_on("ncp"));
  EXPECT_TRUE(flag_on("chan"));
  EXPECT_FALSE(flag_on("ppp"));
  // Clearing one PPP level clears "ppp" but leaves its own flag alone.
  debug_set("ppp", 1);
  // Switching lcp off through the hook clears "ppp", which debug_set had just set directly, while
  // lcp keeps its value from the first call.
  EXPECT_EQ(knolt_set_debug("lcp", 0), 1);
  EXPECT_FALSE(flag_on("ppp"));
  EXPECT_TRUE(flag_on("lcp"));
  // Module-scoped datapipe switches set no flag.
  EXPECT_EQ(knolt_set_debug("datapipe:ipmasq", 1), 1);
  EXPECT_EQ(knolt_set_debug("datapipetrace:ipmasq", 1), 1);
  // The part after the colon selects a module inside the datapipe. It must neither create a flag
  // of that name nor switch the plain "datapipe" flag.
  EXPECT_EQ(debug_flag_exists("datapipe:*"), 0);
  EXPECT_FALSE(flag_on("datapipe"));
  EXPECT_EQ(knolt_set_debug("datapipe", 1), 1);
  EXPECT_TRUE(flag_on("datapipe"));
  EXPECT_FALSE(flag_on("datapipetrace"));
  for (const char* f : {"clfy", "drop", "ipsecbridge", "datapipetrace"}) {
    EXPECT_EQ(knolt_set_debug(f, 1), 1);
    EXPECT_TRUE(flag_on(f)) << f;
  }
  // "clfy" reaches the classifier's own switch, which answers the old value.
  EXPECT_EQ(tez_clfy_set_debugflag(0), 1);
  EXPECT_EQ(tez_clfy_set_debugflag(0), 0);
  // Unknown names change nothing and create nothing; patterns reach
  // existing flags only.
  EXPECT_EQ(knolt_set_debug("nosuchflag", 1), 1);
  EXPECT_EQ(debug_flag_exists("nosuchflag"), 0);
  EXPECT_EQ(knolt_set_debug("lisp*", 1), 1);
  EXPECT_TRUE(flag_on("lispctrl"));
  EXPECT_TRUE(flag_on("lispdata"));
  EXPECT_EQ(knolt_set_debug("zz*", 1), 1);
  EXPECT_EQ(knolt_set_debug("main", 1), 1);
  EXPECT_TRUE(flag_on("main"));
  EXPECT_EQ(knolt_set_debug("ppptrace", 1), 1);
  EXPECT_TRUE(flag_on("ppptrace"));
}

// Copies of the start-up table whose row `fail` fails and whose exits are
// recorded.
std::vector<int> exits_run;
// Row whose init is made to fail; -1 matches no row, so every init runs.
int failing_row = -1;
cinitexit_entry test_table[KNOLT_INITEXIT_COUNT];

// Table entries are plain function pointers without arguments, so a function cannot be told its
// row at run time. One instance per row carries the number as a template argument. A row without
// an init counts as successful.
template <int I>
int wrapped_init() {
  if (I == failing_row) return -1;
  return knolt_initexit[I].init ? knolt_initexit[I].init() : 0;
}
// Recorded before the real exit runs, and also for rows that have none, so the order covers every
// row.
template <int I>
void wrapped_exit() {
  exits_run.push_back(I);
  if (knolt_initexit[I].exit) knolt_initexit[I].exit();
}
// Expands to one assignment per row, giving each its own pair of wrappers and the real row's name.
template <size_t... I>
void build_table(std::index_sequence<I...>) {
  ((test_table[I] = {knolt_initexit[I].name, wrapped_init<int(I)>, wrapped_exit<int(I)>}), ...);
}

class KnoltFailTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Uses KernelTest and not ModuleTest, so no module is loaded yet and each test runs the load
    // itself.
    build_table(std::make_index_sequence<KNOLT_INITEXIT_COUNT>());
    exits_run.clear();
  }
};

TEST_F(KnoltFailTest, FailingStepUnwindsAndLoadFails) {
  expect_error_log("[FAIL]");
  for (int fail : {0, 19, KNOLT_INITEXIT_COUNT - 1}) {
    platform::log_clear();
    exits_run.clear();
    failing_row = fail;
    EXPECT_EQ(knolt_load(test_table, KNOLT_INITEXIT_COUNT), -EIO);
    std::vector<int> want;
    // Only rows that had started are undone, in reverse, and the failed one is not among them.
    // Failing row 0 runs no exit; failing row 19, kvpnd, runs 18 down to 0.
    for (int j = fail - 1; j >= 0; j--) want.push_back(j);
    EXPECT_EQ(exits_run, want) << fail;
    EXPECT_EQ(last_error_line(log_texts()), std::string("<3>knolt[0]: Initialisation of ") + step_names[fail] + " [FAIL]\n");
    EXPECT_EQ(log_count("Initialisation [OK]"), 0u);
    EXPECT_EQ(live_allocations(), 0u) << fail;
    EXPECT_EQ(debug_flag_exists("*"), 0);
    EXPECT_EQ(platform::netdevice_notifier_count(), 0);
  }
  // The wrappers read this global, so it is reset for whatever test uses the table next.
  failing_row = -1;
}

TEST_F(KnoltFailTest, ShutdownRunsEveryExitInReverse) {
  failing_row = -1;
  ASSERT_EQ(knolt_load(test_table, KNOLT_INITEXIT_COUNT), 0);
  knolt_unload(test_table, KNOLT_INITEXIT_COUNT);
  ASSERT_EQ(exits_run.size(), size_t(KNOLT_INITEXIT_COUNT));
  for (int i = 0; i < KNOLT_INITEXIT_COUNT; i++) EXPECT_EQ(exits_run[i], KNOLT_INITEXIT_COUNT - 1 - i);
}

TEST_F(KnoltFailTest, EveryAllocationFailureLoadsOrFailsCleanly) {
  // A load that goes on without something names what it lacks: a debug
  // flag whose name could not be kept, or an optional directory of views.
  const std::regex lacks(
      R"((<3>knolt\[0\]: (malloc\(\d+\) failed( for debug flag "\w+")?|kmod_procfs_add_module\((debug|knold_ptype|pppoesocket|dsliface|netiface|prefixtab|nqos|kplovd)\) failed)|)"
      R"(<2>knoltmod: kmod_procfs_add_module\((main|ipsecbridge|vpn|knold_ptype)\) failed)\n)");
  expect_error_log("");
  std::string last_fail;
  // Fails the first allocation, then the second and so on, with a fresh load each time. It ends
  // with the first load that needs fewer than n allocations, where nothing failed.
  for (u64 n = 1;; n++) {
    platform::log_clear();
    u64 failed_before = platform::alloc_failed_count();
    platform::alloc_fail_nth(n);
    int r = init_module();
    // Disarmed right after the load, so that the unload and the test's own strings do not meet the
    // failure.
    platform::alloc_fail_nth(0);
    bool injected = platform::alloc_failed_count() != failed_before;
    ASSERT_TRUE(r == 0 || r == -EIO) << n;
    if (r == -EIO) {
      // The guest filter's and the range extender's rows run start-up
      // tables of their own: their failing row says so first.
      const size_t fails = log_count(" [FAIL]\n");
      // Two failing rows are accepted only when one of them is guestflt or kplovd, whose nested
      // failure also fails the outer row.
      EXPECT_TRUE(fails == 1u || (fails == 2u && (log_count("Initialisation of guestflt [FAIL]\n") == 1u ||
                                                  log_count("Initialisation of kplovd [FAIL]\n") == 1u)))
          << n << ": " << fails;
    } else {
      size_t said = 0;
      for (const std::string& l : log_texts()) {
        // Lines milder than error level say nothing about a lack and are passed over.
        if (l[1] > '3') continue;
        EXPECT_TRUE(std::regex_match(l, lacks)) << n << ": " << l;
        said++;
      }
      // Works both ways: a load that succeeds despite a failed allocation must have logged an
      // error, and one without a failure must have logged none.
      EXPECT_EQ(said > 0, injected) << n << ": a failed allocation left no word";
      cleanup_module();
    }
    // Checked before the loop can end, so the final undisturbed load is tested for leaks as well.
    EXPECT_EQ(live_allocations(), 0u) << n << "\n" << live_report();
    if (!injected) break;
    // Overwritten by each failing load, so after the loop it names the step of the last allocation
    // that the load depends on.
    if (r == -EIO) last_fail = last_error_line(log_texts());
  }
  // The last allocation a load cannot do without is the PCP client's item
  // cache: without it the load fails at that step.
  EXPECT_EQ(last_fail, "<3>knolt[0]: Initialisation of pcp [FAIL]\n");
}

class PppdpEnvTest : public KernelTest {};

TEST_F(PppdpEnvTest, Services) {
  void* p = pppdpenv.malloc(40);
  ASSERT_NE(p, nullptr);
  pppdpenv.free(p);
  {
    // Allocations fail only inside this block; the environment must pass the null on and log the
    // size it was asked for.
    platform::AllocFailScope fail;
    EXPECT_EQ(pppdpenv.malloc(40), nullptr);
  }
  expect_error_log("malloc(40) failed");
  expect_error_log("knolt[0]: boom\n");
  pppdpenv.errprint("boom");
  pppdpenv.debugprint("dbg");
  pppdpenv.infoprint("inf");
  auto t = log_texts();
  ASSERT_EQ(t.size(), 4u);
  // The messages were handed over without a newline or prefix; the environment adds both. Debug
  // and info texts share level 6.
  EXPECT_EQ(t[0], "<3>knolt[0]: malloc(40) failed\n");
  EXPECT_EQ(t[1], "<3>knolt[0]: boom\n");
  EXPECT_EQ(t[2], "<6>knolt[0]: dbg\n");
  EXPECT_EQ(t[3], "<6>knolt[0]: inf\n");
  platform::random_script([](void* buf, size_t n) { memset(buf, 0xFF, n); });
  // The random source is scripted to give only one bits, so the missing top bit shows that results
  // are limited to 31 bits.
  EXPECT_EQ(pppdpenv.random(), 0x7FFFFFFFu);
  platform::random_unscript();
  // Entering holds ppp_lock until leave_critical is called, so the two must be paired.
  EXPECT_EQ(pppdpenv.enter_critical(), 0);
  EXPECT_TRUE(spin_is_locked(&ppp_lock));
  pppdpenv.leave_critical();
  EXPECT_FALSE(spin_is_locked(&ppp_lock));
  EXPECT_EQ(pppdpenv.spare, nullptr);
}

}  // namespace
