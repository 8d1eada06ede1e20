// What the in-process namespace scenarios share: the run's name prefix,
// shell commands, a namespace of the test that goes whatever way the test
// ends, and polling for a condition a real peer brings about.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace netns_testing {

// Set by main: keeps the names of parallel runs apart.
inline std::string g_id;

inline bool sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

struct Ns {
  std::string name;
  explicit Ns(const std::string& tag) : name(g_id + tag) {
    sh("ip netns add " + name + " && ip -n " + name + " link set lo up");
  }
  ~Ns() { sh("ip netns del " + name + " 2>/dev/null"); }
  std::string exec(const std::string& cmd) const { return "ip netns exec " + name + " " + cmd; }
};

// True once f() holds, false after 20 seconds.
template <typename F>
bool wait_for(F f) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace netns_testing
