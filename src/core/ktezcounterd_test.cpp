// "ktezcounterd" through the device: each command's transaction with the
// counter component, its refusals and its faults.
#include "core/ktezcounterd.h"

#include <string>
#include <vector>

#include "config/schemas/qn4cfg.h"
#include "config/testing/cnf_image.h"
#include "core/knolt.h"
#include "datapipe/dpstandin_log.h"
#include "platform/errno.h"
#include "platform/sched.h"
#include "platform/testing/device_files.h"
#include "platform/testing/module_test.h"
#include "qos/tezcounter.h"

namespace {

std::vector<std::string> calls() {
  std::vector<std::string> out;
  dp_standin_call c;
  for (unsigned i = 0; dp_standin_log_get(i, &c); i++) {
    std::string op = c.op;
    if (op.rfind("tezcounter", 0) == 0) out.push_back(op + (c.args[0] ? " " + std::string(c.args) : ""));
  }
  return out;
}

class Ktezcounterd : public platform::testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this check the
    // device would be opened with no module behind it.
    if (HasFatalFailure()) return;
    f_ = files_.open("ktezcounterd", 0, O_RDWR);
    tezcounter_answers = {};
    dp_standin_log_clear();
  }
  void TearDown() override {
    files_.close_all();
    tezcounter_answers = {};
    ModuleTest::TearDown();
  }
  long ioctl(u32 cmd, u32 arg) { return platform::dev_ioctl(f_, cmd, arg); }

  // rules: {name, enabled}; neighbours: ids with MAC 02:00:00:00:00:id.
  uptr cfg(std::vector<std::pair<const char*, int>> rules, std::vector<u32> neighbours) {
    // Both lists are linked the same way: the first node goes into the record's head pointer, each
    // later one behind `prev`. List order is therefore vector order, which the expected call
    // sequences depend on.
    const cnf_struct_desc* C = QN4CFG_tezcountercfg_struct;
    const cnf_struct_desc* R = QN4CFG_tezcounterrule_struct;
    const cnf_struct_desc* N = QN4CFG_tezcounterneigh_struct;
    uptr c = ci_.record(C);
    uptr prev = UPTR_NULL;
    for (auto [name, enabled] : rules) {
      uptr r = ci_.record(R);
      ci_.set_text(R, r, "countername", name);
      ci_.set(R, r, "enabled", u64(enabled));
      ci_.set_ptr(R, r, "rules", ci_.stringlist({"dst-port 80"}));
      if (prev == UPTR_NULL)
        ci_.set_ptr(C, c, "rules", r);
      else
        ci_.link(R, prev, r);
      prev = r;
    }
    prev = UPTR_NULL;
    for (u32 id : neighbours) {
      uptr n = ci_.record(N);
      ci_.set(N, n, "uniqid", id);
      const u8 mac[6] = {2, 0, 0, 0, 0, u8(id)};
      ci_.set_bytes(N, n, "macaddr", mac, 6);
      if (prev == UPTR_NULL)
        ci_.set_ptr(C, c, "neighbours", n);
      else
        ci_.link(N, prev, n);
      prev = n;
    }
    return c;
  }
  // Fills four addresses, 02:00:00:00:01:00 to 02:00:00:00:01:03, whatever `count` says. The
  // record has its full length even for a count of 257, so that case fails on the count and not on
  // the copy.
  uptr maclist(u32 mode, u32 count) {
    uptr m = ci_.image().alloc(KTEZCOUNTERD_MACLIST_LEN);
    ci_.image().u32_at(m, mode);
    ci_.image().u32_at(m + 4, count);
    for (u32 i = 0; i < 4; i++) {
      const u8 mac[6] = {2, 0, 0, 0, 1, u8(i)};
      ci_.image().bytes_at(m + 8 + 6 * i, mac, 6);
    }
    return m;
  }

  cnftest::CnfImage ci_;
  // Built from the image inside ci_, so it has to be declared after ci_: members are constructed
  // in declaration order.
  platform::testing::DeviceFiles files_{&ci_.image()};
  platform::devfile* f_ = nullptr;
};

TEST_F(Ktezcounterd, RulesAndNeighbours) {
  struct Case {
    const char* what;
    bool null;
    int add_rules, commit, add_neighbour;
    long want;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"null clears the rules", true, 0, 0, 0, 0,
       {"tezcounterrules_config_begin", "tezcounterrules_config_commit"}},
      {"a disabled rule is skipped", false, 0, 0, 0, 0,
       {"tezcounterrules_config_begin", "tezcounterrules_config_add_rules \"a\" rules",
        "tezcounterrules_config_add_rules \"c\" rules", "tezcounterrules_config_commit",
        "tezcounter_neighbour_config_begin", "tezcounter_add_neighbour 7 02:00:00:00:00:07",
        "tezcounter_add_neighbour 9 02:00:00:00:00:09", "tezcounter_neighbour_config_end"}},
      {"a refused rule rolls back and leaves the neighbours", false, -22, 0, 0, -22,
       {"tezcounterrules_config_begin", "tezcounterrules_config_add_rules \"a\" rules",
        "tezcounterrules_config_rollback"}},
      {"a refused commit leaves the neighbours", false, 0, -5, 0, -5,
       {"tezcounterrules_config_begin", "tezcounterrules_config_add_rules \"a\" rules",
        "tezcounterrules_config_add_rules \"c\" rules", "tezcounterrules_config_commit"}},
      {"a refused neighbour ends the list", false, 0, 0, -12, -12,
       {"tezcounterrules_config_begin", "tezcounterrules_config_add_rules \"a\" rules",
        "tezcounterrules_config_add_rules \"c\" rules", "tezcounterrules_config_commit",
        "tezcounter_neighbour_config_begin", "tezcounter_add_neighbour 7 02:00:00:00:00:07",
        "tezcounter_neighbour_config_end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One record serves all the cases that are not null: "b" is disabled and must not show up in
    // the log, and two neighbours let a refusal of 7 prove that 9 is no longer tried.
    uptr rec = c.null ? UPTR_NULL : cfg({{"a", 1}, {"b", 0}, {"c", 1}}, {7, 9});
    tezcounter_answers.add_rules = c.add_rules;
    tezcounter_answers.commit = c.commit;
    tezcounter_answers.add_neighbour = c.add_neighbour;
    dp_standin_log_clear();
    EXPECT_EQ(ioctl(KTEZCOUNTERD_IOC_RULES, rec.addr), c.want);
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(Ktezcounterd, MacAddresses) {
  struct Case {
    u32 mode, count;
    int answer;
    long want;
    std::vector<std::string> calls;
  };
  // Modes 1 and 3 both commit with 0; only mode 2 commits with 1. The counts 256 and 257 stand on
  // either side of the limit.
  const Case cases[] = {
      {0, 0, 0, 0, {}},
      {1, 0, 0, 0, {"tezcountermacaddrs_config_begin", "tezcountermacaddrs_config_commit 0"}},
      {0, 2, 0, 0, {"tezcounter_add_macaddr 02:00:00:00:01:00", "tezcounter_add_macaddr 02:00:00:00:01:01"}},
      {2, 1, 0, 0,
       {"tezcountermacaddrs_config_begin", "tezcounter_add_macaddr 02:00:00:00:01:00",
        "tezcountermacaddrs_config_commit 1"}},
      // A refusal is the answer; the rest still goes in.
      {3, 2, -34, -34,
       {"tezcountermacaddrs_config_begin", "tezcounter_add_macaddr 02:00:00:00:01:00",
        "tezcounter_add_macaddr 02:00:00:00:01:01", "tezcountermacaddrs_config_commit 0"}},
      {1, 256, 0, 0, {}},  // more calls than the log keeps
      {1, 257, 0, -EINVAL, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.count));
    tezcounter_answers.add_macaddr = c.answer;
    dp_standin_log_clear();
    EXPECT_EQ(ioctl(KTEZCOUNTERD_IOC_MACADDRS, maclist(c.mode, c.count).addr), c.want);
    // For 256 addresses only the return value is compared, because the log would be incomplete.
    if (c.count != 256) {
      EXPECT_EQ(calls(), c.calls);
    }
  }
}

TEST_F(Ktezcounterd, FaultsUnknownNumbersAndSignals) {
  platform::UserSpace* us = ci_.space();
  // The MAC list cut short by one byte, a rule whose text lies in a hole.
  std::vector<u8> bytes(KTEZCOUNTERD_MACLIST_LEN - 1);
  // 1543 mapped bytes for a copy of 1544: the fault comes at the very end of the record.
  uptr cut = us->map_data(bytes.data(), u32(bytes.size()));
  // Mapped and unmapped again, which yields an address known to have nothing behind it.
  uptr hole = us->map_data(bytes.data(), 16);
  us->unmap(hole.addr);
  uptr rec = cfg({{"a", 1}}, {});
  // The first word of the configuration record holds the address of its first rule, which is how
  // the rule is found again to spoil its name.
  ci_.set_ptr(QN4CFG_tezcounterrule_struct, uptr{ci_.image().u32_of(rec)}, "countername", hole);
  EXPECT_EQ(ioctl(KTEZCOUNTERD_IOC_MACADDRS, cut.addr), -EFAULT);
  // The list buffer is the command's first allocation, so failing that one gives -ENOMEM before
  // the user memory is read.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(ioctl(KTEZCOUNTERD_IOC_MACADDRS, maclist(1, 1).addr), -ENOMEM);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(ioctl(KTEZCOUNTERD_IOC_RULES, rec.addr), -EFAULT);
  EXPECT_EQ(ioctl(KTEZCOUNTERD_IOC_RULES, hole.addr), -EFAULT);
  // Not even a begin was logged: every fault above came before the transaction opened.
  EXPECT_EQ(calls(), std::vector<std::string>{});
  // Unknown numbers: -ENOIOCTLCMD, which the process sees as -ENOTTY.
  for (u32 cmd : {_IOW('A', 2, 4), _IOW('A', 0, 8), _IO('A', 0), _IOW('B', 1, 4)}) {
    // _IOW('A', 0, 8) differs from the rules command in its size alone, so this also shows that
    // the whole number is compared.
    EXPECT_EQ(ktezcounterd_ioctl(platform::dev_file(f_), cmd, 0), -ENOIOCTLCMD) << std::hex << cmd;
    EXPECT_EQ(ioctl(cmd, 0), -ENOTTY) << std::hex << cmd;
  }

  for (auto [cmd, arg] : {std::pair{KTEZCOUNTERD_IOC_RULES, cfg({{"a", 1}}, {1}).addr},
                          std::pair{KTEZCOUNTERD_IOC_MACADDRS, maclist(1, 1).addr}}) {
    // Marks the allocations made from here on; the check at the end of the loop then proves that
    // the copied argument is freed when the lock is not obtained.
    u64 serial = platform::alloc_serial();
    platform::inject_signal();
    EXPECT_EQ(ioctl(cmd, arg), -EINTR);
    platform::clear_signal();
    platform::inject_signal();
    // The handler called directly shows its own -ERESTARTSYS, which the device layer turned into
    // -EINTR above. The signal is injected anew for each of the two calls.
    EXPECT_EQ(ktezcounterd_ioctl(platform::dev_file(f_), cmd, arg), -ERESTARTSYS);
    platform::clear_signal();
    EXPECT_EQ(platform::alloc_live_count_since(serial), 0u) << platform::alloc_report_since(serial);
  }
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

}  // namespace
