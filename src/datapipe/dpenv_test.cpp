/*
 * Checks the environment from start to shutdown: the module registry, the counting of shared
 * classes, the cleanup after a failed start, and the texts that messages and failed allocations
 * produce. Tests on DpTest find an environment already running, while DpClassTest fills its own
 * table and calls dpenv_init itself, so that hooks can go into the classes first. Printed lines
 * are collected in a Prints object and compared as whole lists, which also shows lines sent to the
 * wrong print function. Memory failures are produced with alloc_fail_nth, which is set back to 0
 * once a test is done with them.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "datapipe/datapipe.h"
#include "datapipe/datapipe_testing.h"
#include "platform/printk.h"

using dptest::DpTest;
using dptest::slots_of;
using dptest::words;

// kRows compares the addresses of these classes, and the class tests also read their counts and
// replace their init and exit functions.
extern dp_modclass dnsmasq_modclass;
extern dp_modclass dnspreconn_modclass;
extern dp_modclass etherarp_modclass;
extern dp_modclass ip6_ct_modclass;
extern dp_modclass ip6_ndisc_modclass;
extern dp_modclass ip6_pinger_modclass;
extern dp_modclass ip6_route_modclass;
extern dp_modclass ipfrag_modclass;
extern dp_modclass ipfw_user_modclass;
extern dp_modclass ipmasq_modclass;
extern dp_modclass iproute_modclass;
extern dp_modclass ipsec_modclass;
extern dp_modclass lisp_modclass;
extern dp_modclass pinger_modclass;

// What the registry should hold for one module. The row's position in kRows counts as well,
// because the test walks table and registry side by side.
struct Row {
  const char* name;
  // Compared as a whole number. The four fragment rows have 4 added to their 1 or 2, which gives 5
  // and 6.
  u32 flags;
  dp_modclass* modclass;
  // Short slot names separated by blanks. They are an upper limit: a module may lack some of them
  // but may not have others.
  const char* slots;
  // False demands a context size of 0; true permits a context without requiring one.
  bool ctx;
};

// The fixed size guards the table: one row too many does not compile, and a missing row leaves a
// null name at the end that cannot match a registered module.
const Row kRows[DP_REGISTRY_SIZE] = {
    {"ipfraginput", 5, &ipfrag_modclass, "a f sp sf rp rf", false},
    {"ipfragoutput", 5, &ipfrag_modclass, "a f sp sf rp rf", false},
    {"ipfwlow", 1, nullptr, "a d sp sf sq rp rf rq", false},
    {"ipfwhighinput", 1, nullptr, "a d rp rf rq", false},
    {"ipfwhighoutput", 1, nullptr, "a d sp sf sq", false},
    {"ipfwhigh", 1, nullptr, "a d sp sf sq rp rf rq", false},
    {"ipmasq", 1, &ipmasq_modclass, "a d f sp sf sq rp rf rq", false},
    {"ipcheckinput", 1, nullptr, "rp", false},
    {"ipcheckoutput", 1, nullptr, "sp", false},
    {"rp_filter", 1, nullptr, "rp rf rq", false},
    {"ipsecpremasq", 1, nullptr, "a d f sp sf sq rp rf", false},
    {"ipxfrm_inner", 1, &ipsec_modclass, "a d f sp sf rp rf rq", false},
    {"ipxfrm_outer", 1, nullptr, "a d f sp rp rf rq", false},
    {"ip6_xfrm_outer", 2, nullptr, "a d sp rp rf rq", false},
    {"wireguard", 1, &ipsec_modclass, "a d f sp sf rp rf rq", false},
    {"ip6_wireguard", 2, &ipsec_modclass, "a d f sp sf rp rf rq", false},
    {"connmod", 1, nullptr, "a d f sp sf", false},
    {"dnsmasq", 1, &dnsmasq_modclass, "a d f sp rp rq", false},
    {"dnspreconn", 1, &dnspreconn_modclass, "a d sp", false},
    {"nbtflt", 1, nullptr, "a sp sf sq", false},
    {"twamp", 1, nullptr, "a rp", false},
    {"pingresp", 1, nullptr, "d sp sf sq", false},
    {"pinger", 1, &pinger_modclass, "a d f rp", true},
    {"iproute", 1, &iproute_modclass, "a d sp sf sq", true},
    {"etherarp", 1, &etherarp_modclass, "a d f sp rp", true},
    {"dhcpd", 1, nullptr, "a d rp", true},
    {"dhcpc", 1, nullptr, "a d rp", true},
    {"dpstat", 1, nullptr, "sp rp", false},
    {"ipfw_user", 1, &ipfw_user_modclass, "a d sp sf sq rp", false},
    {"ripv2", 1, nullptr, "a d f rp", true},
    {"igmpflt", 1, nullptr, "a d sp", true},
    {"dphost", 1, nullptr, "sp sf sq rp rf rq", false},
    {"ip6_addrconf", 2, nullptr, "a d rp", true},
    {"ip6_ndisc", 2, &ip6_ndisc_modclass, "a d f sp rp", false},
    {"ip6_dhcpc", 2, nullptr, "a d rp", true},
    {"ip6_checkinput", 2, nullptr, "rp", false},
    {"ip6_checkoutput", 2, nullptr, "sp", false},
    {"ip6_fraginput", 6, &ipfrag_modclass, "a f sp sf rp rf", false},
    {"ip6_fragoutput", 6, &ipfrag_modclass, "a f sp sf rp rf", false},
    {"ip6_rp_filter", 2, nullptr, "rp rf rq", false},
    {"ip6_twamp", 2, nullptr, "a rp", false},
    {"ip6_prefw", 2, nullptr, "rp", false},
    {"ip6_ct", 2, &ip6_ct_modclass, "a d f sp sf sq rp rf rq", true},
    {"ip6_connmod", 2, nullptr, "a d f sp sf", false},
    {"ip6_6to4", 2, nullptr, "a d sp sf sq", false},
    {"ip_6to4", 1, nullptr, "a d rp rq", false},
    {"ip6_addrflt", 2, nullptr, "sp sf sq", false},
    {"ip6_pinger", 2, &ip6_pinger_modclass, "a d f rp", true},
    {"ip6ctl", 8, nullptr, "a d", false},
    {"ip4to6", 1, nullptr, "a d sp sf sq", false},
    {"ip6_4to6", 2, nullptr, "a d rp rf rq", false},
    {"ip6_route", 2, &ip6_route_modclass, "a d sp", true},
    {"ip6_dnspreconn", 2, &dnspreconn_modclass, "a d sp", false},
    {"ip6_fw_user", 2, nullptr, "a d sp sf sq rp", false},
    {"ip6_radvd", 2, nullptr, "a d rp", true},
    {"ip6_dhcpd", 2, nullptr, "a d rp", true},
    {"lispdiv4", 1, nullptr, "a d sp rp rq", false},
    {"lispdiv6", 2, nullptr, "a d sp rp rq", false},
    {"lisp4", 1, &lisp_modclass, "a d sp rp", false},
    {"lisp6", 2, &lisp_modclass, "a d sp rp", false},
    {"gre4", 1, nullptr, "a d sp rp rq", false},
    {"gre6", 2, nullptr, "a d sp rp rq", false},
    {"dpfilter4", 1, nullptr, "a d sp sf sq rp rf rq", false},
    {"dpfilter6", 2, nullptr, "a sp sf sq rp rf rq", false},
    {"onlinecheck4", 1, nullptr, "a d sp rp", false},
    {"onlinecheck6", 2, nullptr, "a d sp rp", false},
    {"bfdecho4", 1, nullptr, "a d rp", false},
    {"bfdecho6", 2, nullptr, "a d rp", false},
};

namespace {

// Every row in registry order with its name, flags and class; a module's
// slots are those of its row (modules whose subsystem is not built yet have
// none of them), and only modules with a private context may ask for one.
TEST_F(DpTest, RegistryHoldsTheSixtyEightRowsInOrder) {
  const dp_module_struct* d = dpenv->modules;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Has to be an ASSERT, since the following lines read through d when the registry is shorter
    // than the table.
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, row.name);
    EXPECT_EQ(d->flags, row.flags);
    EXPECT_EQ(d->modclass, row.modclass);
    const auto have = slots_of(d);
    const auto allowed = words(row.slots);
    // Checked in one direction only: a slot outside the row fails, a missing one passes.
    for (const auto& s : have) EXPECT_TRUE(allowed.count(s)) << "slot " << s;
    if (!row.ctx) {
      EXPECT_EQ(d->ctxsize, 0u);
    }
    d = d->next;
  }
  // After the last row the list must end too, so a surplus module is noticed.
  EXPECT_EQ(d, nullptr);
}

TEST_F(DpTest, ARegisteredDescriptorIsNotAddedTwice) {
  dp_module_struct* first = dpenv->modules;
  // Static because the registry links the descriptor itself, and the environment walks that list
  // once more when it exits, after this function has returned.
  static dp_module_struct extra = dptest::rec_module("extra", DP_MODFLAG_IPV4);
  EXPECT_EQ(dpenv_register_module(&extra), 0);
  EXPECT_EQ(dpenv_register_module(&extra), 0);
  // Tries a duplicate at the head of the list, where the one before was at its end.
  EXPECT_EQ(dpenv_register_module(first), 0);
  int n = 0, extras = 0;
  for (dp_module_struct* d = dpenv->modules; d; d = d->next) {
    ++n;
    extras += d == &extra;
  }
  // 68 rows and the one extra make 69, although four registrations were asked for in total here
  // and at start for these two descriptors.
  EXPECT_EQ(n, DP_REGISTRY_SIZE + 1);
  EXPECT_EQ(extras, 1);
  EXPECT_EQ(dpenv->modules, first);
}

// ---------------------------------------------------------------------------
// Classes: start-up and shutdown, with hooks put into the real classes for
// the time of a test.

int g_inits, g_exits, g_failinits, g_masqexits;
// The comma operator counts the call and then yields 0, which dpenv_init takes as success;
// fail_init yields -1 in the same way.
int count_init() { return ++g_inits, 0; }
void count_exit() { ++g_exits; }
int fail_init() { return ++g_failinits, -1; }
void masq_exit() { ++g_masqexits; }

// Built on KernelTest and not on DpTest, so no environment is running when a test begins and the
// classes can be changed before dpenv_init.
class DpClassTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g_inits = g_exits = g_failinits = g_masqexits = 0;
    // Set before any test calls dpenv_init, which may already print an error.
    dptest::g_prints = &prints;
    dptest::fill_table(&table);
    // The classes are globals shared with the other tests, so their real functions are kept here
    // and put back in TearDown.
    saved_frag = {ipfrag_modclass.init, ipfrag_modclass.exit};
    saved_masq = {ipmasq_modclass.init, ipmasq_modclass.exit};
  }
  void TearDown() override {
    // Runs while the test's hooks are still in place, so a class that was started by a hook is not
    // stopped by its real exit function. After a failed start dpenv is null and there is nothing
    // to end.
    if (dpenv) dpenv_exit();
    ipfrag_modclass.init = saved_frag.first;
    ipfrag_modclass.exit = saved_frag.second;
    ipmasq_modclass.init = saved_masq.first;
    ipmasq_modclass.exit = saved_masq.second;
    dptest::g_prints = nullptr;
    KernelTest::TearDown();
  }
  dptest::Prints prints;
  dpenv_table table{};
  // In each pair the init function comes first and the exit function second.
  std::pair<int (*)(), void (*)()> saved_frag, saved_masq;
};

// The four fragment modules share one class: one init at the first of them
// in registry order, one exit at the last, and a count of four meanwhile.
TEST_F(DpClassTest, SharedClassStartsOnceAndStopsOnce) {
  ipfrag_modclass.init = count_init;
  // Both functions are replaced together: the real init does not run, so the real exit must not
  // run either.
  ipfrag_modclass.exit = count_exit;
  ASSERT_EQ(dpenv_init(&table), 0);
  EXPECT_EQ(g_inits, 1);
  EXPECT_EQ(atomic_read(&ipfrag_modclass.refcnt), 4);
  // Three rows of kRows name this class (ipxfrm_inner, wireguard and ip6_wireguard), and two name
  // the lisp class.
  EXPECT_EQ(atomic_read(&ipsec_modclass.refcnt), 3);
  EXPECT_EQ(atomic_read(&lisp_modclass.refcnt), 2);
  EXPECT_EQ(g_exits, 0);
  EXPECT_EQ(dpenv_exit(), 0);
  EXPECT_EQ(g_exits, 1);
  EXPECT_EQ(atomic_read(&ipfrag_modclass.refcnt), 0);
  EXPECT_EQ(dpenv, nullptr);
}

// A class that cannot start fails the start with its message. Nothing that
// did start stays behind: the fragment class (earlier in the registry)
// stops again and the caches go, since a failed start gets no exit.
TEST_F(DpClassTest, FailingClassInitIsReportedAndUndone) {
  ipfrag_modclass.init = count_init;
  ipfrag_modclass.exit = count_exit;
  ipmasq_modclass.init = fail_init;
  ipmasq_modclass.exit = masq_exit;
  // The two IPv4 fragment modules raise their class to 2, then ipmasq fails and the loop stops
  // before the IPv6 ones. The cleanup drops those two references, and the exit runs once.
  EXPECT_EQ(dpenv_init(&table), -1);
  EXPECT_EQ(g_failinits, 1);
  ASSERT_EQ(prints.err.size(), 1u);
  EXPECT_EQ(prints.err[0], "ERROR: dpenv_init: init_class for \"ipmasq\" failed");
  EXPECT_EQ(g_inits, 1);
  EXPECT_EQ(g_exits, 1);
  // A class whose init failed was never up, so its exit must not be called.
  EXPECT_EQ(g_masqexits, 0);
  EXPECT_EQ(atomic_read(&ipfrag_modclass.refcnt), 0);
  // The reference taken before the failing init was given back, otherwise a later start would
  // count 2 and skip init.
  EXPECT_EQ(atomic_read(&ipmasq_modclass.refcnt), 0);
  EXPECT_EQ(dpenv, nullptr);
  // A second start works normally.
  ipmasq_modclass.init = nullptr;
  // Uses the same table again, which works because dpenv_init empties its lists. TearDown ends
  // this second start.
  ASSERT_EQ(dpenv_init(&table), 0);
  // One from the failed start and one from this one; the counter is not reset in between.
  EXPECT_EQ(g_inits, 2);
}

// Each of the six cache creations can fail: -1, nothing registered, no
// cache left.
TEST_F(DpClassTest, FailedCacheCreationRegistersNothing) {
  // One round for each entry in the environment's cache list. The caches after the failing one are
  // still created, so the cleanup has to remove caches on both sides of the gap.
  for (u64 nth = 1; nth <= 6; ++nth) {
    SCOPED_TRACE(nth);
    table.modules = nullptr;
    platform::alloc_fail_nth(nth);
    EXPECT_EQ(dpenv_init(&table), -1);
    // Switches the failure off again before the checks and the next round.
    platform::alloc_fail_nth(0);
    EXPECT_EQ(table.modules, nullptr);
    // The first and the last cache of the list stand for all six.
    EXPECT_EQ(dp_cache_datapipe.cache, nullptr);
    EXPECT_EQ(dp_cache_pa_session.cache, nullptr);
  }
}

// ---------------------------------------------------------------------------
// Product texts.

TEST_F(DpTest, ProductTextsKeepThirtyOneCharacters) {
  // Longer than a field, which has room for 31 characters and the terminator.
  const std::string forty(40, 'x');
  void (*setters[])(const char*) = {dpenv_set_serial_number, dpenv_set_hardware_version,
                                    dpenv_set_software_version, dpenv_set_bootrom_version,
                                    dpenv_set_modelnumber};
  char* fields[] = {dp_productinfo.serial_number, dp_productinfo.hardware_version,
                    dp_productinfo.software_version, dp_productinfo.bootrom_version,
                    dp_productinfo.modelnumber};
  for (int i = 0; i < 5; ++i) {
    setters[i](forty.c_str());
    EXPECT_EQ(std::string(fields[i]), std::string(31, 'x'));
    EXPECT_EQ(fields[i][31], 0);
    // A short text after a long one shows that nothing of the 31 earlier characters remains
    // visible.
    setters[i]("7.29");
    EXPECT_STREQ(fields[i], "7.29");
  }
}

// ---------------------------------------------------------------------------
// Messages.

class DpMsgTest : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    dp = dptest::make_pipe(DP_PKTTYPE_ETHER, &owner);
    ASSERT_NE(dp, nullptr);
    dp->name[0] = 'p';  // "patapipe": the pipe's name shows in the prefix
    ASSERT_EQ(dp_add_module(dp, "ipfraginput"), 0);
    // The pipe was given a single module, so it is the head of its chain.
    mod = dp->ipv4chain.head;
  }
  void TearDown() override {
    // Must come before the base class, which ends the environment the pipe's memory belongs to.
    dp_destroy(dp);
    DpTest::TearDown();
  }
  dptest::Owner owner;
  datapipe* dp = nullptr;
  dpmod* mod = nullptr;
};

TEST_F(DpMsgTest, PrefixesNameThePipeAndTheModule) {
  dpmod_errmsg(mod, "x=%d", 1);
  // Without a module the names are left out and only the tag remains.
  dpmod_errmsg(nullptr, "x=%d", 2);
  dpenv_errmsg("x=%d", 3);
  dpmod_notice(mod, "n");
  dpmod_infomsg(nullptr, "i");
  dpenv_infomsg("e");
  dpenv_notice("f");
  EXPECT_EQ(prints.err, (std::vector<std::string>{"ERROR: patapipe: ipfraginput: x=1", "ERROR: x=2",
                                                  "ERROR: x=3"}));
  EXPECT_EQ(prints.info, (std::vector<std::string>{"patapipe: ipfraginput: n", "i", "e", "f"}));
  EXPECT_TRUE(prints.dbg.empty());
}

TEST_F(DpMsgTest, DebugAndTraceFollowTheirLevels) {
  // Neither the module nor the pipe has a level set yet, and a null module has none, so all five
  // calls must stay silent.
  dpmod_debugmsg(mod, "d0");
  dpmod_trace(mod, "t0");
  dpmod_debugmsg(nullptr, "dn");
  dpmod_trace(nullptr, "tn");
  dp_debugmsg(dp, "p0");
  EXPECT_TRUE(prints.dbg.empty());
  mod->debug = 1;
  dpmod_debugmsg(mod, "d1");
  // Not printed: debug is on by now, but trace is still 0, so "t1" is missing from the expected
  // list.
  dpmod_trace(mod, "t1");
  mod->trace = 2;
  dpmod_trace(mod, "t2");
  // The pipe has its own level; the module's debug setting did not turn it on.
  dp->debug = 1;
  dp_debugmsg(dp, "p1");
  EXPECT_EQ(prints.dbg, (std::vector<std::string>{"DEBUG: patapipe: ipfraginput: d1",
                                                  "TRACE: patapipe: ipfraginput: t2", "DEBUG: patapipe: p1"}));
}

// A line is cut at 511 characters, the prefix included; without a buffer
// the message is dropped.
TEST_F(DpMsgTest, LinesAreCutAt512BytesAndDroppedWithoutMemory) {
  const std::string long_text(600, 'y');
  dpmod_errmsg(mod, "%s", long_text.c_str());
  dpenv_infomsg("%s", long_text.c_str());
  ASSERT_EQ(prints.err.size(), 1u);
  EXPECT_EQ(prints.err[0].size(), 511u);
  // The prefix is 30 characters long (7 for the tag, 10 for the pipe, 13 for the module), so
  // character 31 is the first of the text and 481 of the 600 fit.
  EXPECT_EQ(prints.err[0].substr(0, 31), "ERROR: patapipe: ipfraginput: y");
  ASSERT_EQ(prints.info.size(), 1u);
  EXPECT_EQ(prints.info[0], std::string(511, 'y'));
  // The first allocation after this is the message's own buffer, so "lost" appears nowhere and the
  // count below stays at 1.
  platform::alloc_fail_nth(1);
  dpenv_errmsg("lost");
  platform::alloc_fail_nth(0);
  EXPECT_EQ(prints.err.size(), 1u);
}

TEST_F(DpMsgTest, FailedAllocationsAreReported) {
  // Only the one allocation fails. The error message needs a buffer too and gets it, which is why
  // the lines below can be expected; each case therefore arms the failure anew.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(dpmod_malloc(mod, 77), nullptr);
  platform::alloc_fail_nth(1);
  EXPECT_EQ(dpmod_strdup(mod, "abc"), nullptr);
  platform::alloc_fail_nth(1);
  EXPECT_EQ(dpenv_cache_alloc(&dp_cache_notifier), nullptr);
  platform::alloc_fail_nth(1);
  // Fails silently: the functions without a module leave reporting to the caller, so the list
  // below has three lines for four failures.
  EXPECT_EQ(dpenv_malloc0(8), nullptr);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(prints.err, (std::vector<std::string>{
                            "ERROR: patapipe: ipfraginput: malloc(77) failed",
                            "ERROR: patapipe: ipfraginput: strdup(abc) failed",
                            "ERROR: dpenv_cache_alloc(datapipe_notifier," +
                                std::to_string(sizeof(datapipe_notifier)) + ") failed",
                        }));
  u8* z = static_cast<u8*>(dpmod_malloc0(mod, 16));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(z[i], 0);
  dpmod_free(mod, z);
  char* s = dpenv_strdup("copy");
  EXPECT_STREQ(s, "copy");
  dpenv_free(s);
}

TEST_F(DpMsgTest, BugMessageStopsTheSystem) {
  // EXPECT_DEATH runs the call in a child process and searches its error output, so the test
  // itself goes on to the second case.
  EXPECT_DEATH(dpmod_bugmsg(mod, "broken %d", 7), "BUG: patapipe: ipfraginput: broken 7");
  EXPECT_DEATH(dpmod_bugmsg(nullptr, "broken"), "BUG: broken");
}

// ---------------------------------------------------------------------------
// Walks.

int count_until(datapipe* dp, void* a, void* b, void*) {
  // Here a is the list of visited pipes and b the number of visits after which to stop; the 42 is
  // an arbitrary value that the walk has to hand back unchanged.
  auto* seen = static_cast<std::vector<datapipe*>*>(a);
  seen->push_back(dp);
  return seen->size() == *static_cast<size_t*>(b) ? 42 : 0;
}

TEST_F(DpTest, WalkVisitsPipesInOrderUntilOneAnswers) {
  dptest::Owner o;
  datapipe* p[3];
  for (auto*& x : p) x = dptest::make_pipe(DP_PKTTYPE_RAWIP, &o);
  std::vector<datapipe*> seen;
  // More than the three pipes, so the callback keeps answering 0 and the walk runs to the end.
  size_t stop = 99;
  EXPECT_EQ(dpenv_walk_datapipes(count_until, &seen, &stop, nullptr), 0);
  // The pipes come in the order they were made, the oldest first.
  EXPECT_EQ(seen, (std::vector<datapipe*>{p[0], p[1], p[2]}));
  seen.clear();
  stop = 2;
  EXPECT_EQ(dpenv_walk_datapipes(count_until, &seen, &stop, nullptr), 42);
  // The third pipe was not visited after the second had answered.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(dpenv_poll(), 0);
  // The environment's exit destroys the pipes that are left.
}

}  // namespace
