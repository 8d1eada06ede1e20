/*
 * Runs each test between init_module and delete_module, with the accelerator state reset on both
 * sides.
 */
#include "platform/testing/module_test.h"

#include "core/knolt.h"
#include "platform/errno.h"
#include "platform/module.h"
#include "platform/tez_pa.h"

namespace platform::testing {

void ModuleTest::SetUp() {
  KernelTest::SetUp();
  tez_pa::reset();
  int r = init_module();
  // A failure returns from SetUp with loaded_ still false, so TearDown skips the unload.
  ASSERT_EQ(r, 0) << "init_module failed";
  loaded_ = true;
}

void ModuleTest::unload() {
  if (!loaded_) return;
  // As the kernel unloads it: refused while a file of its devices is open.
  int r = delete_module(THIS_MODULE, cleanup_module);
  if (r == -EBUSY) {
    ADD_FAILURE() << "module still in use at unload: " << module_refcount(THIS_MODULE) << " open file(s)";
    return;
  }
  loaded_ = false;
}

void ModuleTest::TearDown() {
  alloc_fail_nth(0);
  alloc_fail_all(false);
  // Comes before the port count and the base checks, which would otherwise see what the loaded
  // module still holds.
  unload();
  size_t ports = tez_pa::registered_count();
  if (ports) ADD_FAILURE() << ports << " packet-accelerator port(s) still registered after unload";
  tez_pa::reset();
  KernelTest::TearDown();
}

}  // namespace platform::testing
