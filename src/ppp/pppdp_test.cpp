#include "ppp/pppdp.h"

#include <gtest/gtest.h>

#include "datapipe/datapipe.h"
#include "platform/testing/kernel_test.h"
#include "platform/testing/module_test.h"
#include "ppp/ppplib.h"
#include "support/ctimer_testing.h"

namespace {

class PppdpTest : public ctimer_testing::WheelTest {};

// The binding hands the host's services to the datapipe environment and
// starts it; its exit stops it again.
TEST_F(PppdpTest, StartsAndStopsTheDatapipeEnvironment) {
  ASSERT_EQ(PPPDP_init(16, nullptr, &pppdpenv), 0);
  ASSERT_EQ(dpenv, &datapipeenv);
  EXPECT_EQ(datapipeenv.malloc, pppdpenv.malloc);
  EXPECT_EQ(datapipeenv.errprint, pppdpenv.errprint);
  EXPECT_EQ(datapipeenv.infoprint, pppdpenv.infoprint);
  int n = 0;
  for (dp_module_struct* d = datapipeenv.modules; d; d = d->next) ++n;
  EXPECT_EQ(n, DP_REGISTRY_SIZE);
  // Messages of the datapipe code reach the kernel log through the host.
  dpenv_errmsg("probe %d", 5);
  EXPECT_EQ(log_count("ERROR: probe 5"), 1u);
  expect_error_log("ERROR: probe 5");
  // The PPP library runs with three channels per interface.
  EXPECT_EQ(ppplib_env.nchannels, 48u);
  EXPECT_EQ(ppplib_env.ninterfaces, 16u);
  PPPDP_exit();
  EXPECT_EQ(dpenv, nullptr);
  EXPECT_EQ(ppplib_env.channels, nullptr);
}

TEST_F(PppdpTest, FailedEnvironmentFailsTheStart) {
  platform::alloc_fail_nth(1);
  EXPECT_EQ(PPPDP_init(16, nullptr, &pppdpenv), -1);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(log_count("PPPDP_init: dpenv_init() failed"), 1u);
  expect_error_log("PPPDP_init: dpenv_init() failed");
  EXPECT_EQ(dpenv, nullptr);
  EXPECT_EQ(PPPDP_init(16, nullptr, nullptr), -1);
}

class PppdpModuleTest : public platform::testing::ModuleTest {};

// A loaded module has the environment up with the full registry, and
// pipes can be built from registry names.
TEST_F(PppdpModuleTest, LoadedModuleCanBuildPipes) {
  ASSERT_EQ(dpenv, &datapipeenv);
  datapipe* dp = dp_create(DP_PKTTYPE_PPPOE, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr);
  ASSERT_NE(dp, nullptr);
  for (const char* m : {"ipfraginput", "ipcheckinput", "ipmasq", "connmod", "dphost", "ipfragoutput",
                        "ip6_fraginput", "ip6_ct", "ip6_fragoutput", "ip6ctl"})
    EXPECT_EQ(dp_add_module(dp, m), 0) << m;
  EXPECT_EQ(dp_create_complete(dp), 0);
  EXPECT_EQ(dp_destroy(dp), 0);
  // Pipes left at unload are destroyed with the environment.
  ASSERT_NE(dp_create(DP_PKTTYPE_ETHER, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
}

}  // namespace
