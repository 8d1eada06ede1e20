// What the in-process namespace tests share: a shell command, a namespace
// of the test deleted whatever way the test ends, and a bounded wait.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace netnstest {

// The prefix of every name a test program makes (namespaces, devices):
// its main sets it from the PID.
inline std::string g_id;

inline bool sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

struct Ns {
  std::string name;
  explicit Ns(const std::string& tag) : name(g_id + tag) {
    sh("ip netns add " + name + " && ip -n " + name + " link set lo up");
  }
  ~Ns() { sh("ip netns del " + name + " 2>/dev/null"); }
  Ns(const Ns&) = delete;
  Ns& operator=(const Ns&) = delete;
  std::string exec(const std::string& cmd) const { return "ip netns exec " + name + " " + cmd; }
};

// Polls f until it holds, at most `secs` seconds.
template <typename F>
bool wait_for(F f, int secs = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace netnstest
