// Test fixture of the stand-ins: each operation of a table is called once
// on a pipe that holds its owner's module and once on a pipe that does not;
// the call log must show the operation with the pipe and its arguments both
// times, and the pipe without the module must answer as the module's owner
// says, with exactly its error text.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dpstandin.h"
#include "datapipe/dpstandin_log_testing.h"

namespace dptest {

struct StandinCase {
  const char* module;  // the owner's module
  std::function<int(datapipe*)> op;
  std::string logged;   // "op(args)"
  std::string missing;  // the error line without the module ("%op": the operation), or ""
  int without = -1;     // the answer without the module
  int with = 0;         // the answer with it
};

class StandinTest : public DpTest {
 protected:
  void TearDown() override {
    if (target_) dp_destroy(target_);
    dp_standin_log_clear();
    DpTest::TearDown();
  }

  // A pipe "internet" that routing operations name as their target.
  datapipe* target() {
    if (!target_) {
      target_ = pipe(DP_PKTTYPE_RAWIP, 0, {"dpstat"});
      dp_setname(target_, "internet");
    }
    return target_;
  }
  static bool has(datapipe* d, const char* module) { return dp_module_get(d, module) != nullptr; }

  // Both pipes are named "with", so that an error text naming the pipe reads
  // the same in every case.
  void run(const std::vector<StandinCase>& cases) {
    for (const StandinCase& c : cases) {
      SCOPED_TRACE(c.logged);
      datapipe* with = pipe(DP_PKTTYPE_RAWIP, 0, {c.module});
      datapipe* without = pipe(DP_PKTTYPE_RAWIP, 0, {"dpstat"});
      ASSERT_EQ(dp_setname(with, "with"), 0);
      ASSERT_EQ(dp_setname(without, "with"), 0);
      dp_standin_log_clear();
      prints.clear();
      EXPECT_EQ(c.op(with), c.with);
      EXPECT_EQ(last_standin_call(), c.logged);
      EXPECT_EQ(last_pipe(), with);
      EXPECT_EQ(prints.err, std::vector<std::string>{});
      prints.clear();
      EXPECT_EQ(c.op(without), c.without);
      EXPECT_EQ(last_standin_call(), c.logged);
      EXPECT_EQ(last_pipe(), without);
      std::vector<std::string> want;
      if (!c.missing.empty()) {
        std::string line = c.missing;
        const std::string op = c.logged.substr(0, c.logged.find('('));
        if (const size_t at = line.find("%op"); at != std::string::npos) line.replace(at, 3, op);
        want.push_back(line);
      }
      EXPECT_EQ(prints.err, want);
      dp_destroy(with);
      dp_destroy(without);
    }
  }

 private:
  static const datapipe* last_pipe() {
    dp_standin_call c{};
    const unsigned n = dp_standin_log_count();
    return n && dp_standin_log_get(n - 1, &c) ? c.dp : nullptr;
  }
  datapipe* target_ = nullptr;
};

}  // namespace dptest
