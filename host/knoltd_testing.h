// Test support for the tests that serve the loaded module through knoltd:
// a bounded wait for what the server's threads do, a fresh run directory
// with a server on it, and the path of the knoltctl program.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "host/knoltd_server.h"

namespace knoltd_testing {

// Waits (bounded) for something another thread or process does.
inline bool eventually(const std::function<bool()>& cond, int seconds = 20) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A server on a new run directory below /tmp (`prefix` names it).
struct Served {
  std::string base, rundir;
  knoltd::Server* server = nullptr;

  void start(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base = tmpl;
    rundir = base + "/run";
    std::string err;
    server = knoltd::server_start(rundir, &err);
    ASSERT_NE(server, nullptr) << err;
  }
  void stop() {
    if (server) knoltd::server_stop(server);
    server = nullptr;
    if (!base.empty()) std::filesystem::remove_all(base);
    base.clear();
  }
};

// knoltctl of this build (beside the test program's directory).
inline std::string knoltctl_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  EXPECT_FALSE(ec);
  std::string prog = (self.parent_path().parent_path() / "host" / "knoltctl").string();
  EXPECT_TRUE(std::filesystem::exists(prog)) << prog;
  return prog;
}

}  // namespace knoltd_testing
