// What the in-process namespace tests share: shell commands, namespaces of
// the test (deleted whatever way the test ends) named from the test's id,
// the check that the process may make them, and polling for a condition a
// real peer brings about.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace netnstest {

// A prefix unique to the running test program, set by main.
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

// False (after the skip notice) unless the program runs as root with
// /dev/net/tun; then the id is `prefix` and the PID.
inline bool can_run(const char* prefix) {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
    printf("SKIP: needs root and /dev/net/tun\n");
    return false;
  }
  g_id = prefix + std::to_string(getpid() % 100000);
  return true;
}

// True once f() holds, false after `secs` seconds.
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
