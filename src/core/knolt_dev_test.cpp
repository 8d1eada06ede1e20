/*
 * Checks the command table and the open, ioctl and release paths of the device with a few probe
 * rows of its own. The rows go into the table before the base fixture starts and come out after it
 * ends, so none changes while an ioctl can run. Most tests issue ioctls as the daemon and compare
 * the handler's result, while others call the dispatcher or the checks directly. The release test
 * fills the core's state, closes the device and looks at what is left. A second fixture covers
 * unloading the module with pass-through still set.
 */
#include "core/knolt_dev.h"

#include <string>
#include <vector>

#include "config/config.h"
#include "config/schemas/pppcfg.h"
#include "config/schemas/qn4cfg.h"
#include "core/knolt_dev_testing.h"
#include "core/knolt_event.h"
#include "datapipe/dpstandin_log.h"
#include "platform/ioctl.h"

namespace {

using knolt_testing::Bytes;
using knolt_testing::KnoltDevTest;

// Rows of the test: the three sizes of nr 32, an unlocked row and a row
// whose record is written back.
int last_value;
// Written by the unlocked row while it runs, so a test can see afterwards whether the dispatcher
// held knolt_mutex around it.
int saw_mutex_held;

// The probes for nr 32 return distinct results (4, 8 and 7 with the test's records), so the result
// alone tells which row ran.
int probe_value(target_ulong arg, u8*) {
  last_value = int(arg);
  return 4;
}
int probe_record8(target_ulong, u8* rec) { return int(get_be32(rec + 4)); }
// A record whose word at offset 4 points at a pass-through configuration,
// kept by the core like the real configuration commands keep theirs.
int probe_record44(target_ulong, u8* rec) {
  // The word is a 32-bit user address, stored big-endian in the record.
  uptr cfg = to_uptr(get_be32(rec + 4));
  pppoefwconfig* copy = nullptr;
  if (config_copysinglestruct_from_user(QN4CFG_pppoefwconfig_struct, &cfg, &copy) != 0) {
    // A failed copy may have left something in the pointer, so it is released before the error is
    // returned.
    config_freestruct(QN4CFG_pppoefwconfig_struct, &copy);
    return -EFAULT;
  }
  // The old configuration goes only once the new copy is complete, so a bad pointer leaves the
  // kept one in place.
  knolt_free_pppoefwcfg();
  knolt.pppoefwcfg = copy;
  return int(get_be32(rec));
}
int unlocked_row(target_ulong arg, u8*) {
  saw_mutex_held = mutex_is_locked(&knolt_mutex);
  return 100 + int(arg);
}
int config_row(target_ulong arg, u8*) {
  uptr cfg = to_uptr(u32(arg));
  pppoefwconfig* copy = nullptr;
  int r = config_copystruct_from_user(QN4CFG_pppoefwconfig_struct, &cfg, &copy);
  // Nothing is kept by this row: the copy is released on success and on failure alike, and only
  // then is the result mapped.
  config_freestruct(QN4CFG_pppoefwconfig_struct, &copy);
  return r ? -EFAULT : 0;
}
int bump_first_word(target_ulong, u8* rec) {
  put_be32(rec, get_be32(rec) + 1);
  return 0;
}

// The COPYBACK row has 44 as the size in its number but a reclen of 12: the number only selects
// the row, and reclen decides how many bytes are copied. PROBE_REC44 declares its pointer word at
// offset 4, which row_ok accepts because 4 + 4 is within 44.
const knolt_cmd test_rows[] = {
    {_IOW('A', 32, 4), "PROBE_VALUE", KNOLT_CMD_LOCKED, KNOLT_ARG_VALUE, 0, 0, 0, {}, probe_value},
    {_IOW('A', 32, 8), "PROBE_REC8", KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, 8, 0, 0, {}, probe_record8},
    {_IOW('A', 32, 44), "PROBE_REC44", KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, 44, 0, 1, {4}, probe_record44},
    {_IOW('A', 2, 4), "UNLOCKED", KNOLT_CMD_UNLOCKED, KNOLT_ARG_VALUE, 0, 0, 0, {}, unlocked_row},
    {_IOW('A', 60, 4), "CONFIG", KNOLT_CMD_LOCKED, KNOLT_ARG_CONFIG, 0, 0, 0, {}, config_row},
    {_IOWR('A', 53, 44), "COPYBACK", KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, 12, KNOLT_CMD_COPYBACK, 0, {},
     bump_first_word},
};
constexpr unsigned n_test_rows = sizeof test_rows / sizeof test_rows[0];

class KnoltDevCmdTest : public KnoltDevTest {
 protected:
  void SetUp() override {
    // Registration comes before the base SetUp, and removal after the base TearDown, because the
    // table may change only while no ioctl can run.
    ASSERT_EQ(knolt_cmd_register(test_rows, n_test_rows), 0);
    KnoltDevTest::SetUp();
  }
  void TearDown() override {
    KnoltDevTest::TearDown();
    knolt_cmd_unregister(test_rows, n_test_rows);
  }
  // A record of 44 bytes: a value, then a pointer to a zeroed pass-through
  // configuration.
  void good44(uptr at) {
    // The 7 comes back as the result of probe_record44, which also needs the pointer after it to
    // be readable.
    img_.u32_at(at, 7);
    img_.ptr_at(at + 4, img_.alloc(4096));
  }
};

// Size, direction and type are all part of the number: with nr 32 kept, size 12, _IOR instead of
// _IOW, or type 'B' each miss the table.
TEST_F(KnoltDevCmdTest, FullNumberSelectsTheCommand) {
  uptr rec8 = img_.record(8).put32(4, 8).addr();
  uptr rec44 = img_.alloc(44);
  good44(rec44);
  struct {
    u32 cmd;
    u32 arg;
    long want;
  } cases[] = {
      {_IOW('A', 32, 4), 9, 4},
      {_IOW('A', 32, 8), rec8.addr, 8},
      {_IOW('A', 32, 44), rec44.addr, 7},
      {_IOW('A', 32, 12), rec44.addr, -ENOTTY},  // the process sees -515 as ENOTTY
      {_IOR('A', 32, 4), 9, -ENOTTY},
      {_IOW('B', 32, 4), 9, -ENOTTY},
      {_IOW('A', 2, 4), 5, 105},
      {_IOW('A', 60, 4), img_.alloc(4096).addr, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ioctl(c.cmd, c.arg), c.want) << std::hex << c.cmd;
  EXPECT_EQ(last_value, 9);
  // The unlocked row did run, as its result 105 (100 + 5) shows, and it ran without the mutex.
  EXPECT_EQ(saw_mutex_held, 0);
  // Called directly, the device callback returns the raw code that a process would see as ENOTTY.
  EXPECT_EQ(knolt_ioctl(knolt.knoltdev, 0, _IOW('A', 32, 12), 0), -ENOIOCTLCMD);
  // Each stage runs only its own rows.
  EXPECT_EQ(knolt_nolt_ioctl_unlocked(_IOW('A', 32, 4), 1), -ENOIOCTLCMD);
  // Both numbers are in the table; the lookup succeeds and the stage comparison refuses them.
  EXPECT_EQ(knolt_nolt_ioctl_locked(_IOW('A', 2, 4), 1), -ENOIOCTLCMD);
}

TEST_F(KnoltDevCmdTest, BadRecordsChangeNothing) {
  for (unsigned i = 0; i < n_test_rows; i++) {
    const knolt_cmd* row = &test_rows[i];
    // This row follows a pointer inside its record, so the check needs a filler that makes a valid
    // one; the other rows do without.
    if (row->cmd == _IOW('A', 32, 44))
      check_bad_records(row, [&](uptr at) { good44(at); });
    else
      check_bad_records(row);
  }
}

TEST_F(KnoltDevCmdTest, RecordIsWrittenBackWhenTheRowSaysSo) {
  // The handler changes only the first word (41 to 42). The 5 in the last of the 12 bytes shows
  // that the rest comes back unchanged.
  uptr rec = img_.record(12).put32(0, 41).put32(8, 5).addr();
  EXPECT_EQ(ioctl(_IOWR('A', 53, 44), rec), 0);
  EXPECT_EQ(img_.u32_of(rec), 42u);
  EXPECT_EQ(img_.u32_of(rec + 8), 5u);
  // A record that can be read but not written back fails as a whole.
  uptr ro = img_.space()->map_data(Bytes(12).data(), 12, false);
  // The handler has already run and returned 0 here; the failed write-back replaces its result.
  EXPECT_EQ(ioctl(_IOWR('A', 53, 44), ro), -EFAULT);
}

TEST_F(KnoltDevCmdTest, RowsLargerThanTheStackAreAllocated) {
  // 1000 bytes exceed KNOLT_CMD_STACKREC (256), so run_row allocates the buffer. The handler
  // returns the last byte, which shows that the record was copied to its end. The array is static
  // because the table keeps pointers to rows, not copies.
  static const knolt_cmd big[] = {
      {_IOW('A', 200, 1000), "BIG", KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, 1000, 0, 0, {},
       [](target_ulong, u8* rec) { return int(rec[999]); }},
  };
  ASSERT_EQ(knolt_cmd_register(big, 1), 0);
  uptr rec = img_.alloc(1000);
  img_.u8_at(rec + 999, 77);
  EXPECT_EQ(ioctl(_IOW('A', 200, 1000), rec), 77);
  {
    // With allocation failing, run_row returns before it copies the record or calls the handler.
    platform::AllocFailScope fail;
    EXPECT_EQ(ioctl(_IOW('A', 200, 1000), rec), -ENOMEM);
  }
  knolt_cmd_unregister(big, 1);
}

TEST_F(KnoltDevCmdTest, RegistrationRefusesClashesAndMalformedRows) {
  unsigned before = knolt_cmd_count();
  auto fn = [](target_ulong, u8*) { return 0; };
  // The valid row stands before the clashing one, so finding no number 90 afterwards proves that
  // all rows are checked before any is inserted.
  const knolt_cmd clash[] = {
      {_IOW('A', 90, 4), "NEW", KNOLT_CMD_LOCKED, KNOLT_ARG_VALUE, 0, 0, 0, {}, fn},
      {_IOW('A', 32, 4), "CLASH", KNOLT_CMD_LOCKED, KNOLT_ARG_VALUE, 0, 0, 0, {}, fn},
  };
  const knolt_cmd twice[] = {
      {_IOW('A', 91, 4), "ONE", KNOLT_CMD_LOCKED, KNOLT_ARG_VALUE, 0, 0, 0, {}, fn},
      {_IOW('A', 91, 4), "TWO", KNOLT_CMD_LOCKED, KNOLT_ARG_VALUE, 0, 0, 0, {}, fn},
  };
  // Each row breaks one rule of row_ok. PTRPAST, for example, has a 4-byte pointer word at offset
  // 6 of an 8-byte record, and 6 + 4 is past the end.
  const knolt_cmd malformed[] = {
      {_IOW('A', 92, 4), "NOFN", KNOLT_CMD_LOCKED, KNOLT_ARG_VALUE, 0, 0, 0, {}, nullptr},
      {_IOW('A', 93, 4), "NOLEN", KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, 0, 0, 0, {}, fn},
      {_IOW('A', 94, 8), "PTRPAST", KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, 8, 0, 1, {6}, fn},
      {_IOW('A', 95, 4), "VALBACK", KNOLT_CMD_LOCKED, KNOLT_ARG_VALUE, 0, KNOLT_CMD_COPYBACK, 0, {}, fn},
  };
  EXPECT_EQ(knolt_cmd_register(clash, 2), -EEXIST);
  EXPECT_EQ(knolt_cmd_register(twice, 2), -EEXIST);
  for (const knolt_cmd& m : malformed) EXPECT_EQ(knolt_cmd_register(&m, 1), -EINVAL) << m.name;
  EXPECT_EQ(knolt_cmd_count(), before);
  EXPECT_EQ(knolt_cmd_find(_IOW('A', 90, 4)), nullptr);
  // Strictly rising numbers are what the bisecting lookup relies on.
  for (unsigned i = 1; i < knolt_cmd_count(); i++)
    EXPECT_LT(knolt_cmd_at(i - 1)->cmd, knolt_cmd_at(i)->cmd);
}

TEST_F(KnoltDevCmdTest, WritesAreRefused) {
  Bytes rec(KMODCMD_HDRLEN);
  rec[KMODCMD_OFF_CODE] = 'D';
  EXPECT_EQ(files_.write(daemon_, rec), -EINVAL);
}

TEST_F(KnoltDevCmdTest, OpenRules) {
  platform::devfile* second = nullptr;
  EXPECT_EQ(platform::dev_open("knolt", 0, O_RDWR, &second), -EEXIST);
  files_.close(daemon_);
  // Set after the close, since knolt_release clears the flag when it finishes. While it is above
  // 0, knolt_open answers -EBUSY.
  knolt_set_noforward(1);
  EXPECT_EQ(platform::dev_open("knolt", 0, O_RDWR, &second), -EBUSY);
  knolt_set_noforward(0);
  daemon_ = files_.open("knolt", 0, O_RDWR | O_NONBLOCK);
  EXPECT_TRUE(events().empty());
  // A serial VCC present at open is reported to the new daemon at once
  // (the release before frees every slot, which forgets the tty slot).
  files_.close(daemon_);
  knolt.tty_vcc = &knolt.vccs[5];
  daemon_ = files_.open("knolt", 0, O_RDWR | O_NONBLOCK);
  // Cleared again once the open has reported it, as the slot was never really attached.
  knolt.tty_vcc = nullptr;
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 'V', 5, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

std::vector<std::string> standin_ops() {
  std::vector<std::string> out;
  dp_standin_call c;
  // Reads entries by index until the log has no more. An entry without arguments gives a bare pair
  // of brackets, as in "lispctx_unconfig()".
  for (unsigned i = 0; dp_standin_log_get(i, &c); i++) out.push_back(std::string(c.op) + "(" + c.args + ")");
  return out;
}

TEST_F(KnoltDevCmdTest, ReleaseTearsDownInOrderEvenWhenSignalled) {
  // What a daemon left behind: a running pass-through with its kept
  // configuration, sync groups in use, guest network, kept records.
  uptr rec44 = img_.alloc(44);
  good44(rec44);
  // Leaves a copied configuration in knolt.pppoefwcfg, which the teardown has to release.
  ASSERT_EQ(ioctl(_IOW('A', 32, 44), rec44), 7);
  knolt.pppoefw_vcc = &knolt.vccs[1];
  for (int g : {0, 3}) knolt.syncgroups[g] = {g, 1, 1, 1};
  for (u32 g : {0u, 3u}) {
    // Slots are changed under knolt_vcc_mutex. The scope drops it before the close below, whose
    // teardown takes the same mutex.
    KnoltVccLock vl;
    ASSERT_GE(knolt_vcc_alloc("wan", DSLENCAP_RBE, g, 1), 0);
  }
  {
    KnoltVccLock vl;
    knolt.vccs[1].kind = KNOLT_VCC_KIND_TTY;
    knolt_vcc_attached(&knolt.vccs[1]);
  }
  knolt.guest_ipaddr = cpu_to_be32(0xC0A8B201);
  knolt.guest_netmask = cpu_to_be32(0xFFFFFF00);
  knolt.guest_ip6prefix[0] = 0x20;
  knolt.guest_ip6prefixlen = 64;
  knolt.pppcfg[2] = PPPCFG_pppcfg_target_alloc();
  knolt.dslifacecfg[2] = QN4CFG_dslifaceconfig_alloc();
  knolt.srvcfg[2] = QN4CFG_servercfg_alloc();
  knolt.srvcfg[15] = QN4CFG_servercfg_alloc();
  ASSERT_TRUE(knolt.pppcfg[2] && knolt.dslifacecfg[2] && knolt.srvcfg[2] && knolt.srvcfg[15]);

  // Drops what the setup logged, so that only calls made by the close are compared.
  dp_standin_log_clear();
  // A signal is pending during the close. An interruptible lock would give up here and leave the
  // old state to the next daemon; knolt_release takes the mutex without interruption.
  platform::inject_signal();
  files_.close(daemon_);
  platform::clear_signal();

  // The LAN devices go (their exit clears QoS's IGMP snoop hook), then
  // every slot is freed, then pass-through (no stand-in any more: its stop
  // shows as the cleared pass-through VCC below). The hotspot pipes go
  // first; the hotspot tests show it.
  const std::vector<std::string> want{"lispctx_unconfig()", "nqos_set_igmp_snoop_hook(null)"};
  EXPECT_EQ(standin_ops(), want);
  for (const knolt_vcc& v : knolt.vccs) {  // detached and freed
    EXPECT_EQ(v.flags, 0u) << v.number;
    EXPECT_EQ(v.kind, u32(KNOLT_VCC_KIND_FREE)) << v.number;
  }
  // The teardown raises this flag while it runs; left at 1, it would make the next open fail with
  // -EBUSY.
  EXPECT_EQ(knolt_noforward(), 0);
  EXPECT_EQ(knolt.pppoefw_vcc, nullptr);
  EXPECT_EQ(knolt.pppoefwcfg, nullptr);
  for (const knolt_syncgroup& g : knolt.syncgroups) {
    EXPECT_EQ(g.number, -1);
    EXPECT_EQ(g.insync, 0);
  }
  EXPECT_EQ(knolt.guest_ipaddr, be32{});
  EXPECT_EQ(knolt.guest_netmask, be32{});
  EXPECT_EQ(knolt.guest_ip6prefix[0], 0);
  EXPECT_EQ(knolt.guest_ip6prefixlen, 0u);
  for (int i = 0; i < KNOLT_MAX_IFACE; i++) {
    EXPECT_EQ(knolt.pppcfg[i], nullptr);
    EXPECT_EQ(knolt.dslifacecfg[i], nullptr);
    EXPECT_EQ(knolt.srvcfg[i], nullptr);
  }
  // The device is free for the next daemon.
  daemon_ = files_.open("knolt", 0, O_RDWR | O_NONBLOCK);
}

// The missing mutex is only logged: WARN does not stop the function, so the whole teardown still
// runs.
TEST_F(KnoltDevCmdTest, TeardownWithoutTheMutexWarns) {
  platform::log_clear();
  knolt_unsetup_locked();
  EXPECT_EQ(log_count("knolt_unsetup_locked: knolt_mutex not held"), 1u);
}

TEST_F(KnoltDevCmdTest, Checks) {
  dslinterface* i = nullptr;
  dslinterface fake{};
  // Only the address of this object matters to the checks. It lives on the stack, so the entry is
  // cleared again before the test ends and no teardown can meet it.
  dslglob.ifaces[4] = &fake;
  struct {
    s64 n;
    int want;
  } ifaces[] = {{4, 0}, {3, -ESRCH}, {16, -ESRCH}, {-1, -ESRCH}};
  for (const auto& c : ifaces) {
    // A negative number goes to the signed check alone, which refuses it before any conversion to
    // unsigned.
    if (c.n >= 0) {
      EXPECT_EQ(knolt_check_iface(u32(c.n), &i), c.want) << c.n;
    }
    EXPECT_EQ(knolt_check_iface_signed(s32(c.n), &i), c.want) << c.n;
  }
  EXPECT_EQ(knolt_check_iface(4, &i), 0);
  EXPECT_EQ(i, &fake);
  dslglob.ifaces[4] = nullptr;
  knolt_vcc* v = nullptr;
  // 15 is the last valid slot and 16 the first refused. The error is -EINVAL, unlike the -ESRCH
  // for interfaces.
  EXPECT_EQ(knolt_check_vcc(15, &v), 0);
  EXPECT_EQ(v, &knolt.vccs[15]);
  EXPECT_EQ(knolt_check_vcc(16, &v), -EINVAL);
}

}  // namespace

namespace {

// No daemon opens the device here, so the stop has to come from the module's unload and not from
// knolt_release.
class KnoltShutdownTest : public platform::testing::ModuleTest {};

TEST_F(KnoltShutdownTest, RunningPassThroughIsStoppedFirst) {
  knolt.pppoefw_vcc = &knolt.vccs[4];
  dp_standin_log_clear();
  unload();
  std::vector<std::string> ops = standin_ops();
  // Guards the access to the first entry below.
  ASSERT_FALSE(ops.empty());
  // The LAN devices go first (their exit clears QoS's IGMP snoop hook),
  // then pass-through, before any step's exit.
  EXPECT_EQ(ops[0], "nqos_set_igmp_snoop_hook(null)");
  EXPECT_EQ(knolt.pppoefw_vcc, nullptr);
  EXPECT_EQ(knolt_noforward(), 0);
}

}  // namespace
