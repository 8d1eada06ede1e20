// Reading the stand-ins' call log in tests, without the datapipe fixture
// (for layers whose headers must not meet the datapipe's own).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "datapipe/dpstandin_log.h"

namespace dptest {

// Every call in the log as "op(args)", oldest first.
inline std::vector<std::string> standin_calls() {
  std::vector<std::string> out;
  dp_standin_call c{};
  for (unsigned i = 0; dp_standin_log_get(i, &c); i++) out.push_back(std::string(c.op) + "(" + c.args + ")");
  return out;
}

// The newest call in the log as "op(args)", or "".
inline std::string last_standin_call() {
  const std::vector<std::string> all = standin_calls();
  return all.empty() ? "" : all.back();
}

// A pointer as the log shows it.
inline std::string standin_ptr(const void* p) {
  char b[32];
  snprintf(b, sizeof b, "%p", p);
  return b;
}

}  // namespace dptest
