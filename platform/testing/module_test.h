// Fixture that loads the module for each test: init_module in SetUp (the
// test fails at once when loading fails), cleanup_module in TearDown (as
// the kernel unloads: refused, and the test failed, while a file of the
// module's devices is still open), then
// the checks of KernelTest (no allocation left, no unannounced error-level
// line) and that no packet-accelerator port stays registered.
//
// The log is kept from before the load, so a test sees the start-up lines;
// call platform::log_clear() to look only at what follows.
#pragma once

#include "platform/testing/kernel_test.h"

namespace platform::testing {

class ModuleTest : public KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Unloads now (to look at the shutdown); TearDown then skips it.
  void unload();
  bool loaded() const { return loaded_; }

 private:
  bool loaded_ = false;
};

}  // namespace platform::testing
