// What the in-process namespace tests share: shell commands, namespaces of
// the test (deleted whatever way the test ends) named from the test's id,
// the check that the process may make them, and polling for a condition a
// real peer brings about.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/time.h"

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

// How many times longer every bound of a wait is: KNOLT_TEST_SLOW, a
// whole number (1 when unset). A wait ends as soon as what it waits for
// holds; its bound only ends a test that hangs, and a machine loaded far
// beyond its cores (make test-load) takes longer to get there.
inline int slow_factor() {
  const char* s = getenv("KNOLT_TEST_SLOW");
  const int f = s ? atoi(s) : 1;
  return f >= 1 ? f : 1;
}

// True once f() holds, false after `secs` seconds (times slow_factor()).
template <typename F>
bool wait_for(F f, int secs = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs * slow_factor());
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// True once the capture file at `pcap`, read while tshark still writes
// it, holds at least `n` frames that the display filter takes; false after
// `secs` seconds. tshark writes its file frame by frame, but what its
// capture socket still holds when it is stopped can be lost: a capture is
// stopped only once its file holds the last frame a check counts on.
inline bool wait_captured(const std::string& pcap, const std::string& filter, int n = 1, int secs = 20) {
  const std::string cmd = "tshark -n -r '" + pcap + "' -Y '" + filter + "' 2>/dev/null | wc -l";
  return wait_for(
      [&] {
        int count = 0;
        if (FILE* p = popen(cmd.c_str(), "r")) {
          if (fscanf(p, "%d", &count) != 1) count = 0;
          pclose(p);
        }
        return count >= n;
      },
      secs);
}

// One line of a peer's output without its newline; "" at the end.
inline std::string read_line(FILE* p) {
  char buf[256];
  if (!p || !fgets(buf, sizeof buf, p)) return "";
  std::string s(buf);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A UDP socket in the namespace that prints "ready", then the payload of
// each of `count` datagrams, one per line.
struct UdpListener {
  FILE* p = nullptr;
  UdpListener(const Ns& ns, const char* addr, int port, int count = 1) {
    std::string py = "import socket\n"
                     "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                     "s.bind(('" + std::string(addr) + "'," + std::to_string(port) + "))\n"
                     "s.settimeout(10)\n"
                     "print('ready',flush=True)\n"
                     "for i in range(" + std::to_string(count) + "):\n"
                     "  print(s.recv(2048).decode(),flush=True)\n";
    p = popen(ns.exec("timeout " + std::to_string(15 + 5 * count) + " /usr/bin/python3 -c \"" + py + "\"").c_str(),
              "r");
  }
  std::string line() { return read_line(p); }
  ~UdpListener() {
    if (p) pclose(p);
  }
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;
};

// The scenarios' main: skips (77) without root or /dev/net/tun, names the
// run by `prefix` and the process, and runs the tests with the real-time
// driver moving the clock.
inline int run_main(int argc, char** argv, const char* prefix) {
  if (!can_run(prefix)) return 77;
  ::testing::InitGoogleTest(&argc, argv);
  platform::realtime_start();
  int r = RUN_ALL_TESTS();
  platform::realtime_stop();
  return r;
}

}  // namespace netnstest
