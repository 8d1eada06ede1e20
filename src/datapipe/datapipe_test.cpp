/*
 * Drives pipes through creation, module addition, completion and destroy, and checks the chain
 * links, lookups, error prints, /proc directories and trace points that come with them. The
 * fixture starts the environment, registers small test modules and makes one Ethernet pipe in dp,
 * which its teardown destroys unless a test has already done so and set dp to null. The recording
 * modules append to g_seen, so the order of attach, flush and detach is compared as a list of
 * strings. The failure tests make the nth allocation fail and raise n until a run gets through.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/datapipe_testing.h"
#include "platform/kskbtrace.h"
#include "platform/procfs.h"

using dptest::DpTest;
using dptest::g_seen;
using dptest::Owner;

namespace {

// Goes from head to tail, so expected lists read host end first; an empty chain gives an empty
// vector.
std::vector<std::string> chain_names(const dpmodchain& c) {
  std::vector<std::string> v;
  for (dpmod* m = c.head; m; m = m->next) v.emplace_back(m->desc->name);
  return v;
}

// The same walk backwards from the tail must see the same instances.
bool links_agree(const dpmodchain& c) {
  // Inserting at the front turns the backward walk into head-to-tail order, so the two vectors can
  // be compared directly.
  std::vector<dpmod*> fwd, back;
  for (dpmod* m = c.head; m; m = m->next) fwd.push_back(m);
  for (dpmod* m = c.tail; m; m = m->prev) back.insert(back.begin(), m);
  // Comparing pointers tells two instances of one descriptor apart. The tail is dereferenced only
  // when head is set and the walks agree, which means tail is set too.
  return fwd == back && (!c.head || (!c.head->prev && !c.tail->next));
}

// Instances point at these descriptors rather than at copies (a test compares desc with &mod_a),
// so they live at namespace scope and outlast every pipe.
dp_module_struct mod_a = dptest::rec_module("t_a", DP_MODFLAG_IPV4);
dp_module_struct mod_b = dptest::rec_module("t_b", DP_MODFLAG_IPV4);
dp_module_struct mod_c = dptest::rec_module("t_c", DP_MODFLAG_IPV4);
// Its flag selects no chain: it can be registered, but adding it to a pipe is refused.
dp_module_struct mod_none = dptest::rec_module("t_none", DP_MODFLAG_FRAGBOUNDARY);

// Attach of a module added later sees the earlier ones already in place.
std::vector<std::string> g_attach_view;
// Walks from the new instance towards the tail, so it records itself first and then the modules
// added before it. This works only because an instance is linked into its chain before its attach
// runs.
int view_attach(dpmod* m) {
  g_attach_view.clear();
  for (dpmod* x = m; x; x = x->next) g_attach_view.emplace_back(x->desc->name);
  return -5;  // ignored
}
// The nonzero ctxsize makes an instance allocate a context, which the zeroing test inspects; the
// recording modules use size 0 and get none.
dp_module_struct mod_view = {.name = "t_view", .ctxsize = 24, .flags = DP_MODFLAG_IPV4, .attach = view_attach};

// Gives each test a fresh environment with the test modules registered and one empty Ethernet
// pipe.
class DpChainTest : public DpTest {
 protected:
  void SetUp() override {
    // The base setup runs dpenv_init, which has to come before modules are registered or pipes
    // made.
    DpTest::SetUp();
    // If a registration fails, the assertion leaves SetUp with dp still null, and TearDown then
    // skips the destroy.
    for (dp_module_struct* d : {&mod_a, &mod_b, &mod_c, &mod_none, &mod_view})
      ASSERT_EQ(dpenv_register_module(d), 0);
    dp = dptest::make_pipe(DP_PKTTYPE_ETHER, &owner);
    ASSERT_NE(dp, nullptr);
  }
  void TearDown() override {
    // The pipe has to go before the base teardown, which ends the environment it is listed in.
    if (dp) {
      EXPECT_EQ(dp_destroy(dp), 0);
    }
    DpTest::TearDown();
  }
  // Serves as callback argument for both ends of the pipe, so it must stay alive as long as dp
  // does.
  Owner owner;
  // A test that destroys this pipe itself must set it to null, or TearDown destroys it a second
  // time.
  datapipe* dp = nullptr;
};

TEST_F(DpChainTest, NewPipeStartsWithItsDefaults) {
  EXPECT_STREQ(dp->name, "datapipe");
  EXPECT_EQ(dp->pkttype, DP_PKTTYPE_ETHER);
  EXPECT_EQ(dp->encaplen, 14u);
  EXPECT_EQ(dp->port, -1);
  EXPECT_EQ(dp->lispgroup, -1);
  EXPECT_EQ(dp->ifacenr, -1);
  EXPECT_EQ(dp->ipv6_hoplimit, 255);
  EXPECT_EQ(dp->ipv6.mtu, 1500);
  // 1500 less the 40-byte IPv6 header and the 20-byte TCP header gives 1440.
  EXPECT_EQ(dp->ipv6.mss, 1440);
  EXPECT_EQ(dp->snd4.mtu, 1500);
  EXPECT_EQ(dp->rcv4.mtu, 1500);
  EXPECT_EQ(dp->frag.memlimit_mode, 1u);
  EXPECT_EQ(dp->frag.mem_high, 384000);
  EXPECT_EQ(dp->frag.mem_low, 300000);
  EXPECT_EQ(dp->frag.fragtime, 30u);
  for (dpmodchain* c : {&dp->ctrlchain, &dp->ipv4chain, &dp->ipv6chain}) {
    EXPECT_EQ(c->dp, dp);
    EXPECT_EQ(c->head, nullptr);
    EXPECT_EQ(c->connstatus, DP_CONN_DISCONNECTED);
  }
  EXPECT_EQ(dpenv->datapipes, dp);
}

TEST_F(DpChainTest, PacketTypeSetsLinkHeaderAndIpv6Mtu) {
  // PPPoE takes 8 bytes out of the Ethernet payload: the link header grows from 14 to 22, the MTU
  // drops to 1500 - 8 = 1492 and the MSS to 1492 - 60 = 1432. The unknown type 7 still yields a
  // pipe, with all three values 0.
  struct Case {
    u32 pkttype, encaplen;
    u16 mtu6, mss6;
  } cases[] = {{DP_PKTTYPE_RAWIP, 0, 1500, 1440}, {DP_PKTTYPE_ETHER, 14, 1500, 1440},
               {DP_PKTTYPE_PPPOE, 22, 1492, 1432}, {7, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pkttype);
    Owner o;
    datapipe* p = dptest::make_pipe(c.pkttype, &o);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->encaplen, c.encaplen);
    EXPECT_EQ(p->ipv6.mtu, c.mtu6);
    EXPECT_EQ(p->ipv6.mss, c.mss6);
    EXPECT_EQ(dp_destroy(p), 0);
  }
}

// Pipes join the environment's list at its end and leave it on destroy.
TEST_F(DpChainTest, PipesListInCreationOrder) {
  datapipe* p2 = dptest::make_pipe(DP_PKTTYPE_RAWIP, &owner);
  datapipe* p3 = dptest::make_pipe(DP_PKTTYPE_RAWIP, &owner);
  EXPECT_EQ(dpenv->datapipes, dp);
  EXPECT_EQ(dp->next, p2);
  EXPECT_EQ(p2->next, p3);
  // Removing the middle pipe shows that its predecessor is linked on to its successor.
  EXPECT_EQ(dp_destroy(p2), 0);
  EXPECT_EQ(dp->next, p3);
  EXPECT_EQ(dp_destroy(p3), 0);
  EXPECT_EQ(dp->next, nullptr);
}

// The first module added sits at the device end (tail), the last at the
// host end (head); destroy takes them from the head, detaching the last
// one added first.
TEST_F(DpChainTest, ModulesSitInReverseOrderOfAdditionAndLeaveFromTheHead) {
  for (const char* n : {"t_a", "t_b", "t_c"}) ASSERT_EQ(dp_add_module(dp, n), 0);
  EXPECT_EQ(chain_names(dp->ipv4chain), (std::vector<std::string>{"t_c", "t_b", "t_a"}));
  EXPECT_EQ(dp->ipv4chain.tail->desc, &mod_a);
  EXPECT_TRUE(links_agree(dp->ipv4chain));
  // The middle field is the instance's chainkind, which is 4 on the IPv4 chain.
  EXPECT_EQ(g_seen, (std::vector<std::string>{"t_a:4:attach", "t_b:4:attach", "t_c:4:attach"}));
  // Drops the attach records so that the next comparison sees only what destroy causes.
  g_seen.clear();
  EXPECT_EQ(dp_destroy(dp), 0);
  dp = nullptr;
  // The pipe is flushed (every instance) before its modules leave.
  EXPECT_EQ(g_seen, (std::vector<std::string>{"t_c:4:flush", "t_b:4:flush", "t_a:4:flush", "t_c:4:detach",
                                              "t_b:4:detach", "t_a:4:detach"}));
}

TEST_F(DpChainTest, FlagsChooseTheChains) {
  ASSERT_EQ(dp_add_module(dp, "ipfraginput"), 0);  // 5: IPv4 only
  ASSERT_EQ(dp_add_module(dp, "ip6ctl"), 0);       // 8: control only
  ASSERT_EQ(dp_add_module(dp, "ip6_fraginput"), 0);  // 6: IPv6 only
  EXPECT_EQ(chain_names(dp->ctrlchain), (std::vector<std::string>{"ip6ctl"}));
  EXPECT_EQ(chain_names(dp->ipv4chain), (std::vector<std::string>{"ipfraginput"}));
  EXPECT_EQ(chain_names(dp->ipv6chain), (std::vector<std::string>{"ip6_fraginput"}));
  EXPECT_EQ(dp->ctrlchain.head->chainkind, DP_CHAIN_CTRL);
  EXPECT_EQ(dp->ipv4chain.head->chainkind, DP_CHAIN_IPV4);
  EXPECT_EQ(dp->ipv6chain.head->chainkind, DP_CHAIN_IPV6);
  // Each instance carries its own copy of the pipe's packet type and link header length, besides
  // pointers to its chain and pipe.
  for (dpmodchain* c : {&dp->ctrlchain, &dp->ipv4chain, &dp->ipv6chain}) {
    EXPECT_EQ(c->head->chain, c);
    EXPECT_EQ(c->head->dp, dp);
    EXPECT_EQ(c->head->pkttype, DP_PKTTYPE_ETHER);
    EXPECT_EQ(c->head->encaplen, 14u);
  }
  // The lookup by pipe covers all its chains. With one module per chain, head and tail are the
  // same instance.
  EXPECT_EQ(dp_module_get(dp, "ip6_fraginput"), dp->ipv6chain.tail);
  EXPECT_EQ(dp_module_get(dp, "ip6ctl"), dp->ctrlchain.head);
  EXPECT_EQ(dp_module_get(dp, "nothere"), nullptr);
  EXPECT_EQ(dpmodchain_find_module(dp->ipv4chain.head, "ipfraginput"), dp->ipv4chain.tail);
  // ip6ctl is on this pipe, but on the control chain; a search that starts from an instance stays
  // in that instance's chain.
  EXPECT_EQ(dpmodchain_find_module(dp->ipv4chain.tail, "ip6ctl"), nullptr);
}

TEST_F(DpChainTest, UnknownOrChainlessModulesAreRefused) {
  EXPECT_EQ(dp_add_module(dp, "nosuchmodule"), -1);
  EXPECT_EQ(dp_add_module(dp, "ipfrag"), -1);  // names match exactly
  EXPECT_EQ(prints.err, (std::vector<std::string>{"ERROR: dp_add_module: module \"nosuchmodule\" not found",
                                                  "ERROR: dp_add_module: module \"ipfrag\" not found"}));
  // The name is found this time, so the refusal comes from the flags; all three chains must stay
  // empty.
  EXPECT_EQ(dp_add_module(dp, "t_none"), -1);  // no chain flag
  EXPECT_EQ(dp->ctrlchain.head, nullptr);
  EXPECT_EQ(dp->ipv4chain.head, nullptr);
  EXPECT_EQ(dp->ipv6chain.head, nullptr);
}

TEST_F(DpChainTest, AttachSeesTheEarlierModulesAndGetsAZeroedContext) {
  ASSERT_EQ(dp_add_module(dp, "t_a"), 0);
  ASSERT_EQ(dp_add_module(dp, "t_view"), 0);
  EXPECT_EQ(g_attach_view, (std::vector<std::string>{"t_view", "t_a"}));
  dpmod* v = dp->ipv4chain.head;
  ASSERT_NE(v->ctx, nullptr);
  // 24 is the ctxsize of t_view.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(static_cast<u8*>(v->ctx)[i], 0);
  EXPECT_EQ(dp->ipv4chain.tail->ctx, nullptr);
}

// Every allocation of an instance can fail: -1 with its message, the
// chain unchanged, nothing leaked.
TEST_F(DpChainTest, FailedInstanceAllocationsLeaveTheChain) {
  ASSERT_EQ(dp_add_module(dp, "t_a"), 0);
  // Each round fails a later allocation. If an addition made two, rounds 1 and 2 would fail and
  // round 3 would succeed and end the loop.
  for (u64 nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    prints.clear();
    const u64 before = platform::alloc_failed_count();
    platform::alloc_fail_nth(nth);
    const int rc = dp_add_module(dp, "t_view");
    // The counter moves only if the armed failure was reached, which separates a refused
    // allocation from a run that needed fewer than nth.
    const bool failed = platform::alloc_failed_count() > before;
    // Disarmed before the checks, whose own work must not run into the injected failure.
    platform::alloc_fail_nth(0);
    if (!failed) {
      EXPECT_EQ(rc, 0);
      break;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(chain_names(dp->ipv4chain), std::vector<std::string>{"t_a"});
    ASSERT_FALSE(prints.err.empty());
    EXPECT_NE(prints.err.back().find("dp_add_module: alloc"), std::string::npos);
  }
}

TEST_F(DpChainTest, FailedCreationUndoesItself) {
  int failures = 0;
  for (u64 nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    prints.clear();
    const u64 before = platform::alloc_failed_count();
    platform::alloc_fail_nth(nth);
    // The fixture's pipe is already listed, so a half-made pipe left in the list would show up as
    // dp->next.
    datapipe* p = dptest::make_pipe(DP_PKTTYPE_RAWIP, &owner);
    const bool failed = platform::alloc_failed_count() > before;
    platform::alloc_fail_nth(0);
    if (!failed) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(dp_destroy(p), 0);
      break;
    }
    ++failures;
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(dp->next, nullptr);
    ASSERT_FALSE(prints.err.empty());
    EXPECT_NE(prints.err.back().find("dp_create: "), std::string::npos);
  }
  // Without this the loop would also pass if no failure ever struck; creation must have at least
  // three points where an allocation can fail.
  EXPECT_GE(failures, 3);
}

TEST_F(DpChainTest, DestroyOfAnUnknownPipeTouchesNothing) {
  Owner o;
  datapipe* other = dptest::make_pipe(DP_PKTTYPE_RAWIP, &o);
  ASSERT_EQ(dp_destroy(other), 0);
  // Lives on the stack and was never listed, so destroy has to search the list before it changes
  // or frees anything.
  datapipe fake{};
  fake.name = const_cast<char*>("fake");
  EXPECT_EQ(dp_destroy(&fake), -1);
  EXPECT_EQ(prints.err, std::vector<std::string>{"ERROR: dp_destory: datapipe not found"});
  EXPECT_EQ(dpenv->datapipes, dp);
  EXPECT_EQ(dp->next, nullptr);
}

TEST_F(DpChainTest, CompletionAddsThePseudoModule) {
  ASSERT_EQ(dp_add_module(dp, "ip6ctl"), 0);
  EXPECT_EQ(dp->pseudomod, nullptr);
  ASSERT_EQ(dp_create_complete(dp), 0);
  ASSERT_NE(dp->pseudomod, nullptr);
  // Completion adds the pseudo module after the owner's modules, so it lands at the head, in front
  // of ip6ctl.
  EXPECT_EQ(dp->ctrlchain.head, dp->pseudomod);
  EXPECT_STREQ(dp->pseudomod->desc->name, "datapipe");
  EXPECT_EQ(dp->pseudomod->desc->flags, u32(DP_MODFLAG_CTRL));
  EXPECT_EQ(dp->pseudomod->snd_packet, nullptr);
  EXPECT_EQ(dp->pseudomod->rcv_packet, nullptr);
  // Not in the registry: owners cannot add it by name.
  EXPECT_EQ(dp_add_module(dp, "datapipe"), -1);
  prints.clear();
}

// The pipe's directory is made detached; the owner hangs it where it
// belongs, and the instances' directories sit inside it.
TEST_F(DpChainTest, ProcDirectoriesFollowThePipe) {
  ASSERT_EQ(dp_add_module(dp, "ipfraginput"), 0);
  cprocfs_dir* root = cprocfs_create_root_dir("dptest");
  ASSERT_NE(root, nullptr);
  // The module was added before this point, so its directory was made inside a still detached one
  // and becomes visible together with it.
  ASSERT_EQ(cprocfs_attach_dir(root, dp->procdir), 0);
  EXPECT_TRUE(platform::procfs_is_dir("dptest/datapipe"));
  EXPECT_TRUE(platform::procfs_is_dir("dptest/datapipe/ipfraginput"));
  EXPECT_EQ(dp_destroy(dp), 0);
  dp = nullptr;
  // Destroy removes the pipe's directory from the foreign root but leaves the root, which the test
  // deletes itself.
  EXPECT_FALSE(platform::procfs_exists("dptest/datapipe"));
  cprocfs_delete_dir(root);
}

TEST_F(DpChainTest, TracePointsAreNamedAfterPipeModuleAndSide) {
  ASSERT_EQ(dp_add_module(dp, "t_a"), 0);
  dpmod* m = dp->ipv4chain.head;
  // The first number creates or frees the two points, the second sets whether they are active: 1,
  // 0 makes them idle, 1, 1 switches them on and 0, 0 removes them.
  ASSERT_EQ(dpmod_tracepoints_enable(m, 1, 0), 0);
  ASSERT_NE(m->trace_high, nullptr);
  ASSERT_NE(m->trace_low, nullptr);
  EXPECT_STREQ(m->trace_high->name, "datapipe.datapipe.t_a.high");
  EXPECT_STREQ(m->trace_low->name, "datapipe.datapipe.t_a.low");
  EXPECT_STREQ(m->trace_high->type, "dpmod");
  EXPECT_EQ(m->trace_high->pcapencap, 1);
  EXPECT_FALSE(kskbtrace_is_active(m->trace_high));
  // Enabling again keeps the points; activation switches both on.
  kskbtrace* high = m->trace_high;
  ASSERT_EQ(dpmod_tracepoints_enable(m, 1, 1), 0);
  // The same pointer shows the point was reused, not freed and made anew.
  EXPECT_EQ(m->trace_high, high);
  EXPECT_TRUE(kskbtrace_is_active(m->trace_high));
  EXPECT_TRUE(kskbtrace_is_active(m->trace_low));
  ASSERT_EQ(dpmod_tracepoints_enable(m, 0, 0), 0);
  EXPECT_EQ(m->trace_high, nullptr);
  EXPECT_EQ(m->trace_low, nullptr);
  // Raw-IP pipes trace as link type 14; destroy frees points left enabled.
  Owner o;
  datapipe* raw = dptest::make_pipe(DP_PKTTYPE_RAWIP, &o);
  ASSERT_EQ(dp_add_module(raw, "t_b"), 0);
  ASSERT_EQ(dpmod_tracepoints_enable(raw->ipv4chain.head, 1, 0), 0);
  EXPECT_EQ(raw->ipv4chain.head->trace_low->pcapencap, 14);
  EXPECT_EQ(dp_destroy(raw), 0);
}

TEST_F(DpChainTest, OnDemandFlagIsStored) {
  dp_disable_ondemand(dp, 1);
  EXPECT_EQ(dp->ondemand_disabled, 1u);
  dp_disable_ondemand(dp, 0);
  EXPECT_EQ(dp->ondemand_disabled, 0u);
}

}  // namespace
