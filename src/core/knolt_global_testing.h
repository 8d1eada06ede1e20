// Test support of the global commands and the hotspot pipes: the module
// loaded with the daemon's device open, and interface records that carry
// only a pipe of chosen modules (what these commands look at of an
// interface).
#pragma once

#include <cstring>
#include <initializer_list>
#include <vector>

#include "connection/dslinterface.h"
#include "core/knolt_dev_testing.h"
#include "datapipe/datapipe.h"

namespace knolt_testing {

class GlobalCmdTest : public KnoltDevTest {
 protected:
  void TearDown() override {
    forget_ifaces();
    files_.close_all();
    for (datapipe* dp : pipes_) dp_destroy(dp);
    KnoltDevTest::TearDown();
  }
  // Interface n with a pipe of the given modules.
  datapipe* iface_with_pipe(unsigned n, std::initializer_list<const char*> modules) {
    datapipe* dp = dp_create(1, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(dp, nullptr);
    for (const char* m : modules) EXPECT_EQ(dp_add_module(dp, m), 0) << m;
    dp_create_complete(dp);
    pipes_.push_back(dp);
    dslinterface* i = &ifaces_[n];
    memset(static_cast<void*>(i), 0, sizeof *i);
    i->number = n;
    i->pipe = dp;
    dslglob.ifaces[n] = i;
    return dp;
  }
  void drop_iface(unsigned n) { dslglob.ifaces[n] = nullptr; }
  // The test's interface records are not the interface layer's to free.
  void forget_ifaces() {
    for (dslinterface*& i : dslglob.ifaces)
      if (i >= ifaces_ && i < ifaces_ + kIfaces) i = nullptr;
  }

  static constexpr unsigned kIfaces = 2;
  dslinterface ifaces_[kIfaces];
  std::vector<datapipe*> pipes_;
};

}  // namespace knolt_testing
