// The main device "knolt" from other processes through knoltd, and the
// event decoder that knoltctl shows its records with.
#include "host/knoltevent.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/knolt_dev_testing.h"
#include "core/knolt_event.h"
#include "datapipe/dpstandin_log.h"
#include "host/hostsock.h"
#include "host/knoltclient.h"
#include "host/knoltd_server.h"
#include "platform/ioctl.h"
#include "platform/target_abi.h"

namespace {

using knolt_testing::Bytes;

std::string decoded(const Bytes& r) {
  std::string s;
  return knoltevent::decode_event(r.data(), r.size(), &s) ? s : "(not an event)";
}

class EventDecodeTest : public knolt_testing::KnoltDevTest {};

TEST_F(EventDecodeTest, RecordsOfTheSenders) {
  const char* usp[5] = {"a", "b", "c", nullptr, "e"};
  std::string huge(1000, 'x');
  usp[3] = huge.c_str();
  u8 prefix[16] = {0x20, 0x01, 0x0d, 0xb8};
  u8 mac[6] = {2, 0, 0x5e, 0, 2, 1};
  struct {
    std::function<int()> send;
    const char* want;
  } cases[] = {
      {[] { return knolt_ev_dnsdomain(3, "example.org"); }, "D 3 dnsdomain(23): text \"example.org\""},
      {[] { return knolt_ev_other_error(1, 1, 2, 3, nullptr); },
       "D 1 other_error(15): u32 1, u32 2, u32 3, text \"\""},
      {[&] { return knolt_ev_ip4_464xlat_prefix(2, 7, 0, prefix); }, "D 2 ip4_464xlat_prefix(44): u32 7, u32 0"},
      {[&] { return knolt_ev_ip4_464xlat_prefix(2, 7, 32, prefix); },
       "D 2 ip4_464xlat_prefix(44): u32 7, u32 32, ip6 2001:db8:0:0:0:0:0:0"},
      {[&] { return knolt_ev_uspinfo(1, usp); }, "D 1 uspinfo(19): text \"a\", text \"b\", text \"c\""},
      {[] { return knolt_ev_created(0); }, "D 0 created(1)"},
      {[&] { return knolt_ev_gwmac(4, mac, 0); }, "D 4 gwmac(56): mac 02:00:5e:00:02:01, u32 0"},
      {[] { return knolt_ev_ip4_port_restriction(0, 1, 2, 3, 4); },
       "D 0 ip4_port_restriction(42): u8 1, u8 2, u8 3, u16 4"},
      {[] { return knolt_ev_mc_report_added(0, cpu_to_be32(0xe0000016)); }, "D 0 mc_report_added(21): ip4 224.0.0.22"},
      {[] { return knolt_ev_sipserver(0, "s\"\n"); }, "D 0 sipserver(24): text \"s\\\"\\x0a\""},
      {[] { return report_rtpstate(0); }, "G 0 rtpstate(0): u32 0"},
      {[] { return report_ttyvcc_state(1, 5); }, "V 5 ttyvcc_available(0)"},
      {[] { return pppoefw_config_changed(0, 0, 0, 0); }, "P 0 pppoefw_config(1): u32 0, u32 0, u32 0, u32 0"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.send(), 0) << c.want;
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u) << c.want;
    EXPECT_EQ(decoded(ev[0]), c.want);
  }
}

Bytes rec(u8 cls, u8 nr, const Bytes& payload) {
  Bytes r(KMODCMD_HDRLEN, 0);
  r[KMODCMD_OFF_CODE] = cls;
  r[KMODCMD_OFF_DEV] = nr;
  put_be32(&r[KMODCMD_OFF_LENGTH], u32(payload.size()));
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

TEST(EventDecode, MalformedRecordsAreNotEvents) {
  Bytes lying = rec('D', 0, {0, 0, 0, 0, 1});
  put_be32(&lying[KMODCMD_OFF_LENGTH], 0xFFFFFFFF);
  struct {
    const char* what;
    Bytes r;
    const char* want;
  } cases[] = {
      {"no code", rec('D', 0, {}), "(not an event)"},
      {"code not a u32", rec('D', 0, {8, 1, 0, 0, 0}), "(not an event)"},
      {"length field lies", lying, "(not an event)"},
      {"text past the end", rec('D', 0, {0, 0, 0, 0, 23, 1, 0, 9, 'a', 0}), "(not an event)"},
      {"text without its NUL", rec('D', 0, {0, 0, 0, 0, 23, 1, 0, 2, 'a', 'b'}), "(not an event)"},
      {"unknown tag", rec('D', 0, {0, 0, 0, 0, 23, 5, 1}), "(not an event)"},
      {"cut element", rec('D', 0, {0, 0, 0, 0, 1, 0, 0, 0}), "(not an event)"},
      {"unknown code", rec('D', 2, {0, 0, 0, 0, 99}), "D 2 code 99"},
      {"class G code 1 is not sent", rec('G', 0, {0, 0, 0, 0, 1}), "G 0 code 1"},
      {"unprintable class", rec(0x01, 0, {0, 0, 0, 0, 0}), "0x01 0 code 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.r), c.want) << c.what;
}

// Rows of the probe commands for the device served by knoltd.
int g_last_value;
int probe_value(target_ulong arg, u8*) {
  g_last_value = int(arg);
  return 4;
}
int probe_record(target_ulong, u8* rec) { return int(get_be32(rec + 4)); }
const knolt_cmd probe_rows[] = {
    {_IOW('A', 32, 4), "PROBE_VALUE", KNOLT_CMD_LOCKED, KNOLT_ARG_VALUE, 0, 0, 0, {}, probe_value},
    {_IOW('A', 32, 8), "PROBE_REC8", KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, 8, 0, 0, {}, probe_record},
};

bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class KnoltServedTest : public platform::testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_EQ(knolt_cmd_register(probe_rows, 2), 0);
    g_last_value = 0;
    char tmpl[] = "/tmp/knolt-dev-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    rundir_ = base_ + "/run";
    std::string err;
    server_ = knoltd::server_start(rundir_, &err);
    ASSERT_NE(server_, nullptr) << err;
  }
  void TearDown() override {
    if (server_) knoltd::server_stop(server_);
    if (!base_.empty()) std::filesystem::remove_all(base_);
    knolt_cmd_unregister(probe_rows, 2);
    ModuleTest::TearDown();
  }
  bool daemon_open() { return READ_ONCE(knolt.knoltdev->minors[0].isopen) != 0; }

  std::string base_, rundir_;
  knoltd::Server* server_ = nullptr;
};

TEST_F(KnoltServedTest, OpenRulesAndProbeNumbersFromAnotherProcess) {
  knoltclient::Device a, b;
  ASSERT_EQ(a.open(rundir_, "knolt", 0), 0);
  EXPECT_EQ(b.open(rundir_, "knolt", 0), -EEXIST);
  platform::UserSpace arena;
  uptr r8{0x10000};
  ASSERT_TRUE(arena.map(r8.addr, 8));
  u8 word[4] = {0, 0, 0, 8};
  arena.poke(r8 + 4, word, 4);
  EXPECT_EQ(a.ioctl(_IOW('A', 32, 4), 9), 4);
  EXPECT_EQ(g_last_value, 9);
  EXPECT_EQ(a.ioctl(_IOW('A', 32, 8), r8.addr, &arena), 8);
  EXPECT_EQ(a.ioctl(_IOW('A', 32, 8), 0x20000, &arena), -EFAULT);
  EXPECT_EQ(a.ioctl(_IOW('A', 32, 12), r8.addr, &arena), -ENOTTY);
  EXPECT_EQ(a.release(), 0);
  knolt_set_noforward(1);
  EXPECT_EQ(b.open(rundir_, "knolt", 0), -EBUSY);
  knolt_set_noforward(0);
  // A serial VCC present at open is reported at once.
  knolt.tty_vcc = &knolt.vccs[5];
  ASSERT_EQ(b.open(rundir_, "knolt", 0), 0);
  knolt.tty_vcc = nullptr;
  Bytes got;
  ASSERT_GT(b.read(2048, &got, true), 0);
  EXPECT_EQ(decoded(got), "V 5 ttyvcc_available(0)");
}

TEST_F(KnoltServedTest, AClientKilledWhileWaitingForTheMutexChangesNothing) {
  knolt.syncgroups[1].number = 1;
  auto* d = new knoltclient::Device;
  ASSERT_EQ(d->open(rundir_, "knolt", 0), 0);
  mutex_lock(&knolt_mutex);
  long got = 1;
  std::thread caller([&] { got = d->ioctl(_IOW('A', 32, 4), 9); });
  ASSERT_TRUE(eventually([&] { return knoltd::server_calls_in_progress(server_) == 1; }));
  hostsock::shut(d->fd());
  caller.join();
  EXPECT_EQ(got, -EIO);
  delete d;
  // The wait for the mutex ends with the hang-up (the command failed
  // without running); the release, signalled too, waits for the mutex and
  // then tears down all the same.
  ASSERT_TRUE(eventually([&] { return READ_ONCE(knolt.knoltdev->minors[0].ioctl_failed) == 1; }));
  mutex_unlock(&knolt_mutex);
  ASSERT_TRUE(eventually([&] { return !daemon_open(); }));
  ASSERT_TRUE(eventually([&] { return knoltd::server_connections(server_) == 0; }));
  EXPECT_EQ(g_last_value, 0);
  EXPECT_EQ(knolt.syncgroups[1].number, -1);
  EXPECT_EQ(knolt_noforward(), 0);
  knoltclient::Device again;
  EXPECT_EQ(again.open(rundir_, "knolt", 0), 0);
  EXPECT_EQ(again.ioctl(_IOW('A', 32, 4), 3), 4);
}

TEST_F(KnoltServedTest, KnoltctlDecodesTheDaemonsRecords) {
#if KNOLT_TARGET_ABI
  GTEST_SKIP() << "the emulated target build cannot start the target's knoltctl from a test";
#endif
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  std::string prog = (self.parent_path().parent_path() / "host" / "knoltctl").string();
  ASSERT_TRUE(std::filesystem::exists(prog)) << prog;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
    execl(prog.c_str(), prog.c_str(), "-r", rundir_.c_str(), "dev", "read", "knolt:0", "--follow", "--decode",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[1]);
  ASSERT_TRUE(eventually([&] { return daemon_open(); }));
  ASSERT_EQ(knolt_ev_dnsdomain(3, "example.org"), 0);
  ASSERT_EQ(knolt_ev_other_error(1, 1, 2, 3, nullptr), 0);
  Bytes odd(KMODCMD_HDRLEN + 1, 0);
  odd[KMODCMD_OFF_CODE] = 'D';
  odd[KMODCMD_OFF_LENGTH + 3] = 1;
  odd[KMODCMD_HDRLEN] = 0xab;
  ASSERT_EQ(kmodcmd_send(knolt.knoltdev, 0, reinterpret_cast<const kmodcmd_record*>(odd.data())), 0);
  const std::string want =
      "D 3 dnsdomain(23): text \"example.org\"\n"
      "D 1 other_error(15): u32 1, u32 2, u32 3, text \"\"\n"
      "code 'D' (0x44) dev 00 00 00 length 1 word 0x00000000 payload ab\n";
  std::string text;
  ASSERT_TRUE(eventually([&] {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(p[0], &rd);
    timeval tv{0, 1000};
    if (select(p[0] + 1, &rd, nullptr, nullptr, &tv) > 0) {
      char buf[512];
      ssize_t n = read(p[0], buf, sizeof buf);
      if (n > 0) text.append(buf, size_t(n));
    }
    return text.size() >= want.size();
  })) << text;
  EXPECT_EQ(text, want);
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  close(p[0]);
  ASSERT_TRUE(eventually([&] { return !daemon_open(); }));
}

}  // namespace
