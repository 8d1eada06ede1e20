// knoltctl, the program, against the server of a loaded module: records it
// reads are printed with their header fields and payload in hex, records it
// writes reach the owner, value ioctls return the owner's answer, a
// follower killed mid-read leaves its minor free again, a record larger
// than the usual buffer does not block the queue, and help, usage errors
// and the module's errors say what a user needs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datapipe/dpstandin_log.h"
#include "host/knoltd_server.h"
#include "host/knoltd_testing.h"
#include "nat/pcp_nl.h"
#include "platform/errno.h"
#include "platform/procfs.h"
#include "platform/target_abi.h"
#include "platform/testing/pcap_file.h"
#include "platform/testing/module_test.h"
#include "platform/skbuff.h"
#include "support/kmod_packettrace.h"
#include "support/kmodcmd.h"

namespace {

using Bytes = std::vector<u8>;

kmodcmddev* g_dev;
// Written by the server's thread, read by the test's: the knoltctl process
// in between orders the two for us but not for ThreadSanitizer.
std::mutex g_command_mu;
Bytes g_command;

Bytes last_command() {
  std::lock_guard<std::mutex> g(g_command_mu);
  return g_command;
}

std::atomic<int> g_opens, g_releases;
int ctl_open(inode*, file* f) {
  int r = kmodcmddev_open(g_dev, f);
  if (r == 0) g_opens++;
  return r;
}
int ctl_release(kmodcmddev*, unsigned, inode*, file*) {
  g_releases++;
  return 0;
}
int ctl_command(kmodcmddev*, unsigned, kmodcmd_record* rec) {
  const u8* p = reinterpret_cast<const u8*>(rec);
  std::lock_guard<std::mutex> g(g_command_mu);
  g_command.assign(p, p + KMODCMD_HDRLEN + std::min<u32>(kmodcmd_length(rec), 992));
  return 0;
}
// 0x11: a value answered unchanged; 0x12: {u32 a; u32 b; u32 result
// pointer}: stores a + b at the pointer.
int ctl_ioctl(kmodcmddev*, unsigned, unsigned cmd, target_ulong arg) {
  if (cmd == 0x11) return int(arg);
  if (cmd != 0x12) return -ENOTTY;
  u32 a, b, out;
  uptr p = to_uptr(arg);
  if (get_user(a, p) || get_user(b, p + 4) || get_user(out, p + 8)) return -EFAULT;
  return put_user(a + b, to_uptr(out));
}
const kmodcmddev_funcs ctl_funcs = {ctl_open, ctl_ioctl, ctl_command, ctl_release};

using knoltd_testing::eventually;

// A knoltctl process with its stdout and stderr on one pipe.
struct Ctl {
  pid_t pid = -1;
  int out = -1;
  std::string text;

  bool start(const std::string& prog, const std::vector<std::string>& args) {
    int p[2];
    if (pipe(p) != 0) return false;
    std::vector<std::string> all{prog};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      dup2(p[1], 2);
      close(p[0]);
      close(p[1]);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
    close(p[1]);
    out = p[0];
    return pid > 0;
  }
  // Reads what is there, waiting at most `ms` for the first bytes.
  void drain(int ms = 0) {
    char buf[4096];
    for (;;) {
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(out, &rd);
      timeval tv{0, ms * 1000};
      if (select(out + 1, &rd, nullptr, nullptr, &tv) <= 0) break;
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, size_t(n));
      ms = 0;
    }
  }
  int wait() {
    int status = 0;
    for (;;) {
      drain(10);
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
    }
    drain();
    close(out);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~Ctl() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      wait();
    }
  }
};

class KnoltctlTest : public platform::testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
#if KNOLT_TARGET_ABI
    GTEST_SKIP() << "the emulated target build cannot start the target's knoltctl from a test";
#endif
    prog_ = knoltd_testing::knoltctl_path();
    if (HasFailure()) return;
    {
      std::lock_guard<std::mutex> g(g_command_mu);
      g_command.clear();
    }
    g_dev = kmodcmddev_register("tctl", 2, &ctl_funcs);
    ASSERT_NE(g_dev, nullptr);
    served_.start("knoltctl-test");
  }
  void TearDown() override {
    served_.stop();
    if (g_dev) kmodcmddev_unregister(g_dev);
    g_dev = nullptr;
    ModuleTest::TearDown();
  }

  // Runs a program to its end; its exit code, and its output in *text.
  static int run_prog(const std::string& prog, const std::vector<std::string>& args,
                      std::string* text) {
    Ctl c;
    if (!c.start(prog, args)) return -1;
    int rc = c.wait();
    *text = c.text;
    return rc;
  }
  // knoltctl on the test's run directory.
  int run(const std::vector<std::string>& args, std::string* text) {
    std::vector<std::string> all{"-r", rundir_};
    all.insert(all.end(), args.begin(), args.end());
    return run_prog(prog_, all, text);
  }

  bool minor_open(unsigned m) { return READ_ONCE(g_dev->minors[m].isopen) != 0; }

  std::string prog_;
  knoltd_testing::Served served_;
  std::string& base_ = served_.base;
  std::string& rundir_ = served_.rundir;
};

Bytes record(u8 code, u8 dev, u32 word, const Bytes& payload) {
  Bytes r(KMODCMD_HDRLEN + payload.size(), 0);
  r[KMODCMD_OFF_CODE] = code;
  r[KMODCMD_OFF_DEV] = dev;
  put_be32(&r[KMODCMD_OFF_LENGTH], u32(payload.size()));
  put_be32(&r[KMODCMD_OFF_WORD], word);
  std::copy(payload.begin(), payload.end(), r.begin() + KMODCMD_HDRLEN);
  return r;
}

TEST_F(KnoltctlTest, FollowPrintsEachRecordAndAKilledFollowerFreesItsMinor) {
  Ctl c;
  ASSERT_TRUE(c.start(prog_, {"-r", rundir_, "dev", "read", "tctl:1", "--follow"}));
  ASSERT_TRUE(eventually([&] { return minor_open(1); }));
  Bytes a = record('D', 7, 0xABCD, {0x01, 0x02, 0xFF});
  Bytes b = record('G', 0, 0, {});
  ASSERT_EQ(kmodcmd_send(g_dev, 1, reinterpret_cast<const kmodcmd_record*>(a.data())), 0);
  ASSERT_EQ(kmodcmd_send(g_dev, 1, reinterpret_cast<const kmodcmd_record*>(b.data())), 0);
  const std::string want =
      "code 'D' (0x44) dev 07 00 00 length 3 word 0x0000abcd payload 01 02 ff\n"
      "code 'G' (0x47) dev 00 00 00 length 0 word 0x00000000\n";
  ASSERT_TRUE(eventually([&] {
    c.drain();
    return c.text.size() >= want.size();
  })) << c.text;
  EXPECT_EQ(c.text, want);
  kill(c.pid, SIGKILL);
  c.wait();
  EXPECT_TRUE(eventually([&] { return !minor_open(1); })) << "the vanished reader's minor";
  std::string text;
  EXPECT_EQ(run({"dev", "read", "tctl:1"}, &text), 0) << text;
  EXPECT_EQ(text, "");  // opened again; nothing queued
}

TEST_F(KnoltctlTest, WriteBuildsTheRecordAndIoctlPassesAValue) {
  std::string text;
  ASSERT_EQ(run({"dev", "write", "tctl:0", "--record", "W", "--dev", "5", "--word", "0x1234",
                 "aa:bb", "cc"},
                &text),
            0)
      << text;
  EXPECT_EQ(text, "23\n");
  EXPECT_EQ(last_command(), record('W', 5, 0x1234, {0xAA, 0xBB, 0xCC}));

  EXPECT_EQ(run({"dev", "ioctl", "tctl", "0x11", "42"}, &text), 0) << text;
  EXPECT_EQ(text, "42\n");
  EXPECT_EQ(run({"dev", "ioctl", "tctl", "0x13"}, &text), 1);
  EXPECT_EQ(text, "knoltctl: ioctl: error -25 (ENOTTY)\n");  // the target's number
  // A record argument built in the arena; what the module wrote comes back.
  EXPECT_EQ(run({"dev", "ioctl", "tctl", "0x12", "--rec", "u32:40 u32:2 ptr:@r", "--rec", "@r=u32:0"},
                &text),
            0);
  EXPECT_EQ(text, "0\n@r 00 00 00 2a\n");
  EXPECT_EQ(run({"dev", "ioctl", "tctl", "0x12", "0x10"}, &text), 1);
  EXPECT_EQ(text, "knoltctl: ioctl: error -14 (EFAULT)\n");
  // A write the device refuses reports the target's error number.
  EXPECT_EQ(run({"dev", "write", "tctl:0", "00"}, &text), 1);
  EXPECT_EQ(text, "knoltctl: write: error -97 (EMSGSIZE)\n");
  // Minor 2 of two does not exist.
  EXPECT_EQ(run({"dev", "read", "tctl:2"}, &text), 1);
  EXPECT_EQ(text, "knoltctl: open tctl:2: error -6 (ENXIO)\n");
  // A poll's mask comes with the names of its bits.
  EXPECT_EQ(run({"dev", "poll", "tctl"}, &text), 0);
  EXPECT_EQ(text, "0x4 (POLLOUT)\n");
  EXPECT_FALSE(minor_open(0));
  EXPECT_FALSE(minor_open(1));
}

std::vector<std::string> counter_calls() {
  std::vector<std::string> out;
  dp_standin_call c;
  for (unsigned i = 0; dp_standin_log_get(i, &c); i++)
    if (std::string(c.op).rfind("tezcounter", 0) == 0) out.push_back(std::string(c.op) + " " + c.args);
  return out;
}

std::vector<std::string> lines_of(const std::string& t) {
  std::vector<std::string> out;
  for (size_t at = 0, nl; at < t.size(); at = nl + 1) {
    nl = t.find('\n', at);
    if (nl == std::string::npos) nl = t.size();
    out.push_back(t.substr(at, nl - at));
  }
  return out;
}

TEST_F(KnoltctlTest, CoreFilesAndTheRowsOfTheCounterAndLatencyDevices) {
  std::string text, want;
  ASSERT_EQ(platform::procfs_read("knolt/main/global", &want), 0);
  ASSERT_EQ(run({"proc", "cat", "knolt/main/global"}, &text), 0) << text;
  EXPECT_EQ(text, want);
  EXPECT_NE(text.find("   ipbridge_dev                     0 pakets\n"), std::string::npos) << text;

  // A knoltd of its own, freshly loaded, prints the same rows; only what
  // its running clock moves may differ, and then only in value.
  const std::string knoltd = (std::filesystem::path(prog_).parent_path() / "knoltd").string();
  const std::string own = base_ + "/own";
  Ctl d;
  ASSERT_TRUE(d.start(knoltd, {"-r", own}));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(own + "/control"); }));
  ASSERT_EQ(run_prog(prog_, {"-r", own, "proc", "cat", "knolt/main/global"}, &text), 0) << text;
  kill(d.pid, SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.text;
  std::vector<std::string> got = lines_of(text), rows = lines_of(want);
  ASSERT_EQ(got.size(), rows.size()) << text;
  for (size_t i = 0; i < rows.size(); i++) {
    size_t value_at = rows[i].rfind("   ", 0) == 0 ? 36 : 33;
    std::string label = rows[i].substr(0, value_at);
    if (label.rfind("second", 0) == 0 || label.rfind("cursecs", 0) == 0)
      EXPECT_EQ(got[i].substr(0, value_at), label);
    else
      EXPECT_EQ(got[i], rows[i]);
  }

  dp_standin_log_clear();
  ASSERT_EQ(run({"ktezcounterd", "macaddrs", "mode=2", "count=2", "mac1=02:00:00:00:00:01",
                 "mac2=02:00:00:00:00:02", "mac3=02:00:00:00:00:03"},
                &text),
            0)
      << text;
  EXPECT_EQ(text.substr(0, text.find('\n')), "0");
  EXPECT_EQ(counter_calls(), (std::vector<std::string>{"tezcountermacaddrs_config_begin ",
                                                       "tezcounter_add_macaddr 02:00:00:00:00:01",
                                                       "tezcounter_add_macaddr 02:00:00:00:00:02",
                                                       "tezcountermacaddrs_config_commit 1"}));
  dp_standin_log_clear();
  ASSERT_EQ(run({"ktezcounterd", "rules"}, &text), 0) << text;
  EXPECT_EQ(counter_calls(),
            (std::vector<std::string>{"tezcounterrules_config_begin ", "tezcounterrules_config_commit "}));
  EXPECT_EQ(run({"ktezcounterd", "macaddrs", "count=257"}, &text), 1);
  EXPECT_EQ(text, "knoltctl: ioctl: error -22 (EINVAL)\n");
  // klatd's commands go to minor 1 and arm nothing.
  EXPECT_EQ(run({"klatd", "enable", "value=16"}, &text), 1);
  EXPECT_EQ(text, "knoltctl: ioctl: error -3 (ESRCH)\n");
  EXPECT_EQ(run({"klatd", "frob"}, &text), 2);
  EXPECT_EQ(text.substr(0, text.find('\n')), "knoltctl: unknown klatd command 'frob' (knoltctl klatd help lists them)");
}

TEST_F(KnoltctlTest, ARecordLargerThanTheUsualBufferIsReadAndSoIsTheOneBehindIt) {
  const std::string path = base_ + "/records";
  Ctl c;
  ASSERT_TRUE(c.start(prog_, {"-r", rundir_, "dev", "read", "tctl:1", "--follow", "--out", path}));
  ASSERT_TRUE(eventually([&] { return minor_open(1); }));
  // One byte more than the server's largest read used to be.
  Bytes big = record('L', 1, 2, Bytes(131073 - KMODCMD_HDRLEN, 0x5A));
  big.back() = 0xA5;
  Bytes small = record('S', 0, 0, {0x01});
  ASSERT_EQ(kmodcmd_send(g_dev, 1, reinterpret_cast<const kmodcmd_record*>(big.data())), 0);
  ASSERT_EQ(kmodcmd_send(g_dev, 1, reinterpret_cast<const kmodcmd_record*>(small.data())), 0);
  auto file_size = [&] {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : size_t(n);
  };
  ASSERT_TRUE(eventually([&] { return file_size() >= big.size() + small.size(); })) << file_size();
  kill(c.pid, SIGTERM);
  c.wait();
  std::ifstream in(path, std::ios::binary);
  Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes want = big;
  want.insert(want.end(), small.begin(), small.end());
  EXPECT_TRUE(got == want) << got.size() << " bytes";
  // A count the user gives is the buffer: too small is an error, not a retry.
  ASSERT_TRUE(eventually([&] { return !minor_open(1); }));
  Ctl counted;
  ASSERT_TRUE(
      counted.start(prog_, {"-r", rundir_, "dev", "read", "tctl:1", "--follow", "--count", "100"}));
  ASSERT_TRUE(eventually([&] { return minor_open(1); }));
  ASSERT_EQ(kmodcmd_send(g_dev, 1, reinterpret_cast<const kmodcmd_record*>(big.data())), 0);
  EXPECT_EQ(counted.wait(), 1);
  EXPECT_EQ(counted.text, "knoltctl: read: error -97 (EMSGSIZE)\n");
}

TEST_F(KnoltctlTest, HelpUsageErrorsAndErrorNamesSayWhatAUserNeeds) {
  const std::string knoltd =
      (std::filesystem::path(prog_).parent_path() / "knoltd").string();
  std::string text;
  // Help needs no run directory.
  for (const char* flag : {"--help", "-h"}) {
    ASSERT_EQ(run_prog(prog_, {flag}, &text), 0) << text;
    for (const char* want : {"usage: knoltctl [-r DIR] status [--json]", "proc cat PATH", "dev read NAME[:MINOR]",
                             "-r, --rundir DIR", "$KNOLT_RUNDIR"})
      EXPECT_NE(text.find(want), std::string::npos) << flag << " lacks " << want << "\n" << text;
    ASSERT_EQ(run_prog(knoltd, {flag}, &text), 0) << text;
    for (const char* want : {"usage: knoltd [-r DIR | --rundir DIR]", "DIR/control",
                             "DIR/dev/NAME", "$KNOLT_RUNDIR", "SIGTERM"})
      EXPECT_NE(text.find(want), std::string::npos) << flag << " lacks " << want << "\n" << text;
  }
  // A usage error names what was wrong, then shows the usage.
  struct Case {
    std::vector<std::string> args;
    const char* first_line;
  } cases[] = {
      {{"frob"},
       "knoltctl: unknown command 'frob' (status, proc, dev, netdev, genl, atm, knolt, ktezcounterd, klatd, urlverdict or run)"},
      {{"status", "--brief"}, "knoltctl: status takes only --json"},
      {{"atm", "open", "8"}, "knoltctl: atm: bad VCC '8' (VPI.VCI)"},
      {{"atm", "open", "8.35", "0"}, "knoltctl: atm open: bad MAX_SDU '0'"},
      {{"atm", "close", "8.35"}, "knoltctl: atm takes open or ioctl and VPI.VCI"},
      {{"dev", "ioctl", "tctl", "0x12", "--rec", "u32:1,u8:300"},
       "knoltctl: SPEC:1:10: bad u8 value '300'"},
      {{"dev", "ioctl", "tctl", "0x12", "--rec", "ptr:@nothing"},
       "knoltctl: SPEC:1:5: no record @nothing"},
      {{"knolt", "frob"}, "knoltctl: unknown knolt command 'frob' (knoltctl knolt help lists them)"},
      {{"knolt", "help", "frob"}, "knoltctl: unknown knolt command 'frob' (knoltctl knolt help lists them)"},
      {{"dev", "frob", "tctl"},
       "knoltctl: unknown dev command 'frob' (read, write, ioctl or poll)"},
      {{"proc", "rm", "x"}, "knoltctl: unknown proc command 'rm' (cat, write or ls)"},
      {{"dev", "read", "tctl", "--fast"}, "knoltctl: dev read: unknown option '--fast'"},
      {{"dev", "read", "tctl", "--once", "--follow"}, "knoltctl: dev read: --follow or --once, not both"},
      {{"dev", "ioctl", "tctl", "0x1z"}, "knoltctl: dev ioctl: bad CMD '0x1z'"},
      {{"dev", "write", "tctl", "--dev", "300"}, "knoltctl: dev: bad number '300' for --dev"},
      {{"dev", "read", "tctl:x"}, "knoltctl: bad device 'tctl:x' (NAME or NAME:MINOR)"},
      {{"--verbose", "proc", "ls"}, "knoltctl: unknown option '--verbose'"},
      // A bad value names the field the user wrote, not the layout's SPEC.
      {{"knolt", "vcc_alloc", "name=wan", "encap=zz"}, "knoltctl: knolt vcc_alloc: encap: bad number 'zz'"},
      {{"knolt", "set_mtu", "iface=300"}, "knoltctl: knolt set_mtu: iface: number out of range for u8 '300'"},
      {{"knolt", "set_mac", "mac1=02:4b"}, "knoltctl: knolt set_mac: mac1: bad MAC address '02:4b'"},
      {{"knolt", "vcc_alloc", "name=a-name-of-17-byte"},
       "knoltctl: knolt vcc_alloc: name: text of 17 bytes in a field of 16"},
      {{"klatd", "enable", "value=z"}, "knoltctl: klatd enable: value: bad number 'z'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args, &text), 2) << c.first_line;
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
    EXPECT_NE(text.find("usage: knoltctl"), std::string::npos) << text;
  }
  // A device's commands explain themselves: each with its line, and one
  // with its fields, their types and defaults, and the records behind its
  // pointers. Help needs no knoltd.
  struct HelpCase {
    std::vector<std::string> args;
    std::vector<const char*> lines;
  } helps[] = {
      {{"knolt", "help"},
       {"knolt commands (knoltctl knolt help NAME shows a command's fields):",
        "  vcc_alloc                  claim a free slot (the answer is its number, 0..15)",
        "  get_ipinfo                 read the interface's IPv4 parameters (address, gateway, MTU, DNS, NTP)"}},
      {{"knolt", "help", "vcc_alloc"},
       {"knolt vcc_alloc: claim a free slot (the answer is its number, 0..15)",
        "  ioctl 0x801c4102 with a record of 28 bytes", "  name             text16   0",
        "  encap            u32      0"}},
      {{"knolt", "help", "iface_create"},
       {"  mac1             mac      00:00:00:00:00:00", "  cfg              ptr      0",
        "                             @ID of a QN4CFG.dslifaceconfig record: --cfg "
        "@ID=QN4CFG.dslifaceconfig:FILE, members:",
        "                             @ID of a PPPCFG.pppcfg_target record: --cfg "
        "@ID=PPPCFG.pppcfg_target:FILE, members:"}},
      {{"knolt", "help", "get_counters"}, {"                             @ID of 112 bytes, --rec @b=pad:112"}},
      {{"klatd", "help", "enable"},
       {"klatd enable: measure the latency of interface value", "  ioctl 0x80044101 with a value argument",
        "  value            u32      0"}},
      {{"kvpnd", "help"}, {"  config                     configure the VPN"}},
  };
  for (const auto& h : helps) {
    ASSERT_EQ(run_prog(prog_, h.args, &text), 0) << text;
    for (const char* want : h.lines) EXPECT_NE(text.find(std::string(want) + "\n"), std::string::npos) << want << "\n" << text;
  }
  // Before the daemon has made an interface the status view says so; in
  // JSON it is an empty list.
  ASSERT_EQ(run({"status"}, &text), 0) << text;
  EXPECT_EQ(text, "no interface (the daemon has created none)\n");
  ASSERT_EQ(run({"status", "--json"}, &text), 0) << text;
  EXPECT_EQ(text, "[]\n");
  // A configuration FILE's error names the file, line and column.
  const std::string cfg = base_ + "/ppp.cfg";
  std::ofstream(cfg) << "pppcfg_target {\n  name = \"wan\"\n  mtu_ = 1\n}\n";
  EXPECT_EQ(run({"dev", "ioctl", "tctl", "0x12", "--cfg", "@p=PPPCFG.pppcfg_target:" + cfg}, &text), 2);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "knoltctl: " + cfg + ":3:3: no member 'mtu_' in pppcfg_target");
  EXPECT_EQ(run({"dev", "ioctl", "tctl", "0x12", "--cfg", "@p=PPPCFG.nothing:" + cfg}, &text), 2);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "knoltctl: --cfg:1:11: no record type 'nothing' in PPPCFG");
  EXPECT_EQ(run_prog(knoltd, {"--frob"}, &text), 2);
  EXPECT_EQ(text.substr(0, text.find('\n')), "knoltd: unknown argument '--frob'");
  // The hosted kernel's options, malformed: exit 1 naming the option.
  const struct {
    const char* opt;
    const char* arg;
    const char* why;
  } bad_kernel[] = {{"--xfrm", "xfrm", "expected NAME:IF_ID"},
                    {"--xfrm", "xfrm:0", "bad interface id"},
                    {"--xfrm", "xfrm:4294967296", "bad interface id"},
                    {"--addr", "192.0.2.2,dev=wan0", "expected ADDRESS/LENGTH"},
                    {"--addr", "192.0.2.2/24", "expected ',dev=NAME'"},
                    {"--route", "10.1.0.0/8,dev=wan0", "host bits set behind the prefix length"},
                    {"--route", "default", "expected ',dev=NAME'"}};
  for (const auto& b : bad_kernel) {
    EXPECT_EQ(run_prog(knoltd, {"-r", "", b.opt, b.arg}, &text), 1) << b.opt << " " << b.arg;
    EXPECT_EQ(text.substr(0, text.find('\n')), std::string("knoltd: ") + b.opt + " " + b.arg + ": " + b.why);
  }
  // A directory nobody serves is said to be one.
  const std::string none = base_ + "/none";
  EXPECT_EQ(run_prog(prog_, {"-r", none, "proc", "ls"}, &text), 1);
  EXPECT_EQ(text, "knoltctl: no knoltd serves " + none + " (no " + none + "/control)\n");
  // A user the run directory's permissions keep out is told so, not EIO.
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0) {
    EXPECT_EQ(run_prog("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", prog_, "-r",
                                            rundir_, "proc", "ls"},
                       &text),
              1);
    EXPECT_EQ(text, "knoltctl: connect to knoltd in " + rundir_ + ": error -13 (EACCES)\n");
  }
  // The debug control's refusals: the module's errors, and a flag it does
  // not have, which the module takes without a word.
  expect_error_log("debugctl_control: unknown command 'frob'");
  expect_error_log("debugctl_control: set needs argument <debugflag>");
  EXPECT_EQ(run({"proc", "write", "knolt/debug/control", "frob", "main"}, &text), 1);
  EXPECT_EQ(text, "knoltctl: knolt/debug/control: error -51 (EBADR)\n");
  EXPECT_EQ(run({"proc", "write", "knolt/debug/control", "set"}, &text), 1);
  EXPECT_EQ(text, "knoltctl: knolt/debug/control: error -22 (EINVAL)\n");
  EXPECT_EQ(run({"proc", "write", "knolt/debug/control", "set", "nosuchflag"}, &text), 1);
  EXPECT_EQ(text, "knoltctl: no debug flag 'nosuchflag' (knolt/debug/show lists them)\n");
  EXPECT_EQ(run({"proc", "write", "knolt/debug/control", "unset", "main"}, &text), 0) << text;
  // A module error carries the target's number and its name.
  EXPECT_EQ(run({"proc", "cat", "knolt/nothing"}, &text), 1);
  EXPECT_EQ(text, "knoltctl: knolt/nothing: error -2 (ENOENT)\n");
}

TEST_F(KnoltctlTest, RunHoldKeepsItsDeviceOpenAcrossLinesAndPrintsItsRecords) {
  g_opens = 0;
  g_releases = 0;
  const std::string script = base_ + "/script";
  {
    std::ofstream f(script);
    f << "# one open file for every line\n"
         "dev ioctl tctl 0x11 5\n"
         "\n"
         "dev ioctl tctl:0 0x12 --rec 'u32:3, u32:4, ptr:@sum' --rec \"@sum=u32:0\"\n"
         "dev ioctl tctl 0x13\n";
  }
  Ctl c;
  ASSERT_TRUE(c.start(prog_, {"-r", rundir_, "run", script, "--hold"}));
  ASSERT_TRUE(eventually([&] {
    c.drain();
    return c.text.find("error -25 (ENOTTY)") != std::string::npos;
  })) << c.text;
  EXPECT_EQ(c.text,
            "5\n0\n@sum 00 00 00 07\nknoltctl: " + script + ":5: ioctl: error -25 (ENOTTY)\n");
  EXPECT_EQ(g_opens, 1);
  EXPECT_EQ(g_releases, 0);
  // Another process's open of the held device is told why it is refused.
  std::string busy;
  EXPECT_EQ(run({"dev", "ioctl", "tctl", "0x11", "5"}, &busy), 1);
  EXPECT_EQ(busy, "knoltctl: open tctl: error -17 (EEXIST): another process holds it (one opener at a time)\n");
  // Held: what the device queues now is printed, decoded.
  Bytes rec = record('D', 3, 0, {0xab});
  ASSERT_EQ(kmodcmd_send(g_dev, 0, reinterpret_cast<kmodcmd_record*>(rec.data())), 0);
  EXPECT_TRUE(eventually([&] {
    c.drain();
    return c.text.find("tctl:0: code 'D' (0x44) dev 03 00 00 length 1 word 0x00000000 payload ab\n") !=
           std::string::npos;
  })) << c.text;
  // An event record's elements are decoded after its bytes.
  Bytes ev = record('D', 2, 0,
                    {0, 0, 0, 0, 6, 1, 0, 4, 'w', 'a', 'n', 0, 3, 192, 0, 2, 1, 4, 2, 0, 0x5e, 0, 2,
                     1, 8, 7, 9, 1, 0, 2, 0, 1, 0xee, 6, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0,
                     0, 0, 0, 1});
  ASSERT_EQ(kmodcmd_send(g_dev, 0, reinterpret_cast<kmodcmd_record*>(ev.data())), 0);
  EXPECT_TRUE(eventually([&] {
    c.drain();
    return c.text.find(" | u32 6, text \"wan\", ip4 192.0.2.1, mac 02:00:5e:00:02:01, u8 7, "
                       "u16 256, bytes ee, ip6 2001:db8:0:0:0:0:0:1\n") != std::string::npos;
  })) << c.text;
  // Stopped, it closes its device and ends once the close has run: the
  // next session finds the device free.
  kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(), 1);  // the script's ENOTTY
  EXPECT_EQ(g_releases, 1);
  EXPECT_EQ(g_opens, 1);

  // Without --hold the script's end releases; standard input works too.
  std::string text;
  Ctl d;
  ASSERT_TRUE(d.start("/bin/sh", {"-c", prog_ + " -r " + rundir_ + " run - <" + script}));
  EXPECT_EQ(d.wait(), 1);
  EXPECT_EQ(g_opens, 2);
  EXPECT_TRUE(eventually([] { return g_releases == 2; }));
}

// A named command's pointer fields take the records --cfg reads: one
// session creates an interface from three of them and finds it.
TEST_F(KnoltctlTest, NamedCommandTakesConfigurationRecords) {
  const std::string dsl = base_ + "/wan.cfg", lan = base_ + "/lan.cfg", srv = base_ + "/srv.cfg";
  std::ofstream(dsl) << "name = \"voip\"\nenabled = 1\ndsl_encap = 4\n";
  std::ofstream(lan) << "name = \"lan0\"\n";
  std::ofstream(srv) << "";
  const std::string script = base_ + "/create";
  std::ofstream(script) << "knolt iface_create iface=3 cfg=@w lan=@l srv=@s --cfg @w=QN4CFG.dslifaceconfig:" << dsl
                        << " --cfg @l=QN4CFG.ifaceconfig:" << lan << " --cfg @s=QN4CFG.servercfg:" << srv
                        << "\nknolt get_ipinfo iface=3\nknolt get_counters iface=3"
                        << "\nknolt is_disconnected value=3\nknolt is_disconnected value=4\n";
  std::string text;
  EXPECT_EQ(run({"run", script}, &text), 1) << text;
  EXPECT_EQ(text.substr(0, 2), "0\n") << text;
  EXPECT_NE(text.find("\n1\nknoltctl: " + script + ":5: ioctl: error -3 (ESRCH)\n"), std::string::npos) << text;
  // Records read back come by name after their bytes; a buffer the
  // command writes into is lent when none is named.
  EXPECT_NE(text.find("\nget_ipinfo: iface=3 address=0.0.0.0 netmask=0.0.0.0 masquerading=0.0.0.0 gateway=0.0.0.0 "
                      "mtu=0 dns1=0.0.0.0 dns2=0.0.0.0 ntp1=0.0.0.0 ntp2=0.0.0.0 dhcp=0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n@buffer 00 00"), std::string::npos) << text;
  EXPECT_NE(text.find("\nget_counters: rx_bytes=0 rx_accel_bytes=0 "), std::string::npos) << text;
  EXPECT_NE(text.find(" rcv_dropped=0 drops=0\n"), std::string::npos) << text;
  // A bad value in a script names its line and its field, and the lines
  // after it still run.
  std::ofstream(script) << "knolt vcc_alloc name=wan encap=zz\ndev ioctl tctl 0x11 5\n";
  EXPECT_EQ(run({"run", script}, &text), 2) << text;
  EXPECT_EQ(text, "knoltctl: " + script + ":1: knolt vcc_alloc: encap: bad number 'zz'\n5\n");
  EXPECT_EQ(run({"knolt", "iface_create", "cfg=@w", "--cfg"}, &text), 2);
  EXPECT_EQ(text.substr(0, text.find('\n')), "knoltctl: knolt iface_create: --cfg needs @ID=SCHEMA.record:FILE");
  EXPECT_EQ(run({"knolt", "iface_create", "cfg=@w"}, &text), 2);
  EXPECT_NE(text.find("@w"), std::string::npos) << text;
}

bool trace_open(unsigned point) {
  kmod_packettrace_info info;
  return kmod_packettrace_get_info(point, &info) == 0 && info.open;
}

TEST_F(KnoltctlTest, ATraceStreamFollowedIntoAFileIsAWholeCapture) {
  const std::string path = base_ + "/trace.pcap";
  const unsigned point = KMOD_PACKETTRACE_VCC(4);
  Ctl c;
  ASSERT_TRUE(c.start(prog_, {"-r", rundir_, "dev", "read", "knoltptrace:" + std::to_string(point),
                              "--follow", "--out", path}));
  ASSERT_TRUE(eventually([&] { return trace_open(point); }));
  const Bytes frame = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x88, 0xB5, 'k', 'n', 'o', 'l', 't'};
  for (int i = 0; i < 2; i++) {
    sk_buff* skb = dev_alloc_skb(unsigned(frame.size()));
    memcpy(skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
    skb_reset_mac_header(skb);
    kmod_packettrace(point, skb, KMOD_PCAP_LINKTYPE_ETHERNET, i);
    kfree_skb(skb);
  }
  const size_t want = KMOD_PCAP_FILEHDR_LEN + 2 * (KMOD_PCAP_PKTHDR_LEN + frame.size());
  auto file_size = [&] {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : size_t(n);
  };
  ASSERT_TRUE(eventually([&] { return file_size() >= want; })) << file_size();
  kill(c.pid, SIGTERM);
  c.wait();
  EXPECT_TRUE(eventually([&] { return !trace_open(point); })) << "the killed reader's point";

  std::ifstream in(path, std::ios::binary);
  Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), want);
  EXPECT_EQ(get_be32(&got[0]), KMOD_PCAP_MAGIC);
  EXPECT_EQ(get_be32(&got[20]), u32(KMOD_PCAP_LINKTYPE_ETHERNET));
  const u8* second = &got[KMOD_PCAP_FILEHDR_LEN + KMOD_PCAP_PKTHDR_LEN + frame.size()];
  EXPECT_EQ(get_be32(second + 8), u32(frame.size()));
  EXPECT_EQ(second[22], 4) << "sent";
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), second + KMOD_PCAP_PKTHDR_LEN));
}

// The module's tasklets and timers run while a program talks to the
// served module, as knoltd's real-time driver runs them.
struct LoopPump {
  std::atomic<bool> stop{false};
  std::thread th{[this] {
    while (!stop) {
      platform::run_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }};
  ~LoopPump() {
    stop = true;
    th.join();
  }
};

// Runs a peer program to its end; once it says "listening", the module
// queues its two ANNOUNCE events, as the daemon's set-up commands do.
int run_listener(const std::string& prog, const std::vector<std::string>& args, std::string* text) {
  Ctl c;
  if (!c.start(prog, args)) return -1;
  LoopPump pump;
  bool announced = false;
  int status = 0;
  for (;;) {
    c.drain(5);
    if (!announced && c.text.find("listening") != std::string::npos) {
      EXPECT_EQ(pcp_nl_generate_announce(), 0);
      announced = true;
    }
    if (waitpid(c.pid, &status, WNOHANG) == c.pid) break;
  }
  c.drain();
  close(c.out);
  c.pid = -1;
  *text = c.text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A peer that must be there in CI; elsewhere a missing one skips.
bool have_peer(bool present, const std::string& what) {
  if (present) return true;
  const char* ci = getenv("CI");
  if (ci && std::string(ci) == "true") ADD_FAILURE() << what << " is missing (scripts/bootstrap installs it)";
  return false;
}

TEST_F(KnoltctlTest, GenlCommandsOfANewUserPrintTheirAnswers) {
  LoopPump pump;
  std::string out;
  ASSERT_EQ(run({"genl", "family", "pcp"}, &out), 0) << out;
  EXPECT_NE(out.find("family pcp id "), std::string::npos) << out;
  EXPECT_NE(out.find(" version 1 hdrsize 0 maxattr 24\nop 0 flags 0xa\nop 1 flags 0xb admin\nop 2 flags 0xb admin\n"
                     "op 3 flags 0xb admin\ngroup pcpannounce id "),
            std::string::npos)
      << out;
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string want;
  } const cases[] = {
      {{"noop"}, 0, "pcp noop\n"},
      {{"announce", "lifetime=0", "client=192.168.178.20"}, 0,
       "pcp announce result=0 epoch=0 lifetime=0 client=192.168.178.20\n"},
      // No connection 0 is set up: network failure, with the request's data.
      {{"map", "lifetime=3600", "client=192.168.178.20", "nonce=0102030405060708090a0b0c", "protocol=6",
        "internal-port=8080", "external-port=8080", "external=0.0.0.0", "ifnr=0", "filter=0", "portset=2/8080"},
       0,
       "pcp map result=7 epoch=0 lifetime=3600 client=192.168.178.20 nonce=0102030405060708090a0b0c protocol=6 "
       "internal-port=8080 external-port=8080 external=0.0.0.0 ifnr=0 portset=2/8080\n"},
      {{"map", "lifetime=3600"}, 1, "error -22 (EINVAL)\n"},
      {{"peer", "nonce=01"}, 2, "knoltctl: genl pcp: bad value in 'nonce=01'\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"genl", "pcp"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(args, &out), c.rc) << out;
    EXPECT_EQ(out.substr(0, c.want.size()), c.want) << c.args[0];
  }
  expect_error_log("pcp_nl_cmd_map: pcp_nl_parse_hdr_data failed");
}

TEST_F(KnoltctlTest, GenlListenPrintsTheAnnounceEvents) {
  std::string out;
  ASSERT_EQ(run_listener(prog_, {"-r", rundir_, "genl", "listen", "pcpannounce", "--count", "2"}, &out), 0) << out;
  const std::string tail =
      ")\npcp announce result=0 epoch=0 lifetime=0 client=0.0.0.0\n"
      "pcp announce result=0 epoch=0 lifetime=0 client=::\n";
  EXPECT_EQ(out.rfind("listening to pcp/pcpannounce (group ", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - std::min(out.size(), tail.size())), tail) << out;
}

// Two independent netlink libraries build and read the family's messages.
TEST_F(KnoltctlTest, LibnlAndPyroute2SpeakTheFamily) {
  const std::string libnl = (std::filesystem::path(prog_).parent_path() / "pcp_libnl_peer").string();
  const std::string script = platform::testing::beside_source(__FILE__, "pcp_pyroute2_peer.py");
  std::string out;
  expect_error_log("pcp_nl_cmd_map: pcp_nl_parse_filter failed");
  if (have_peer(std::filesystem::exists(libnl), "the libnl peer (libnl-genl-3-dev)")) {
    EXPECT_EQ(run_listener(libnl, {rundir_}, &out), 0) << out;
    EXPECT_EQ(out, "listening\nok\n");
  }
  const bool pyroute2 = run_prog("/usr/bin/python3", {"-c", "import pyroute2"}, &out) == 0;
  if (have_peer(pyroute2, "python3-pyroute2")) {
    EXPECT_EQ(run_listener("/usr/bin/python3", {script, rundir_}, &out), 0) << out;
    EXPECT_EQ(out, "listening\nok\n");
  }
}

}  // namespace
