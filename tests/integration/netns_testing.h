// What the in-process namespace tests share: shell commands, namespaces of
// the test (deleted whatever way the test ends) named from the test's id,
// and the check that the process may make them.
#pragma once

#include <signal.h>
#include <sys/wait.h>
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

// A peer process in its own process group, bounded by the `timeout` in
// its command and stopped by its PID.
struct Proc {
  pid_t pid = -1;
  explicit Proc(const std::string& cmd) {
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
      _exit(127);
    }
  }
  int wait() {
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid) pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  void stop() {
    if (pid > 0) {
      kill(-pid, SIGINT);
      wait();
    }
  }
  ~Proc() {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      wait();
    }
  }
};

// True once f() holds, polled for at most `seconds`.
template <typename F>
bool wait_for(F f, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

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

}  // namespace netnstest
