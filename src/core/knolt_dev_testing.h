// Test support for the commands of "knolt": a fixture that loads the module
// and opens the device as the daemon does, and the bad-record checks every
// command row goes through.
//
// check_bad_records(row, good) runs, for a record row:
//   - the argument an unmapped address,
//   - the record's last byte in a hole,
//   - each configuration pointer of the row into a hole,
// each of which must give -EFAULT with no state changed and nothing
// leaked; then the record inside a larger mapped buffer whose bytes past
// the row's length fault on access: the command must not read them. A
// configuration row gets the unmapped argument.
// For a locked row, a signal pending while it waits for knolt_mutex gives
// -EINTR to the process (-512 in the kernel) and changes nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/ioctl.h"
#include "connection/dsliface.h"
#include "core/knolt.h"
#include "core/knolt_dev.h"
#include "platform/chardev.h"
#include "platform/errno.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/testing/device_files.h"
#include "platform/testing/module_test.h"
#include "platform/uaccess.h"
#include "support/kmodcmd.h"

namespace knolt_testing {

using Bytes = std::vector<u8>;

// The state a bad record must leave alone: the core's global record and the
// interface layer's table, byte for byte, plus what the test adds.
inline Bytes core_state() {
  Bytes b(sizeof knolt + sizeof dslglob);
  memcpy(b.data(), &knolt, sizeof knolt);
  memcpy(b.data() + sizeof knolt, &dslglob, sizeof dslglob);
  return b;
}

class KnoltDevTest : public platform::testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    if (HasFatalFailure()) return;
    daemon_ = files_.open("knolt", 0, O_RDWR | O_NONBLOCK);
  }
  void TearDown() override {
    files_.close_all();
    ModuleTest::TearDown();
  }

  long ioctl(u32 cmd, u32 arg) { return platform::dev_ioctl(daemon_, cmd, arg); }
  long ioctl(u32 cmd, uptr arg) { return ioctl(cmd, arg.addr); }
  // Closes the daemon's file (the teardown runs) and opens it again.
  void reopen() {
    files_.close(daemon_);
    daemon_ = files_.open("knolt", 0, O_RDWR | O_NONBLOCK);
  }
  // Every record queued for the daemon so far, one per element.
  std::vector<Bytes> events() {
    std::vector<Bytes> out;
    for (;;) {
      auto [r, b] = files_.read(daemon_, KNOLT_EV_READ);
      if (r == -EAGAIN) break;
      EXPECT_GT(r, 0) << "read of knolt:0";
      if (r <= 0) break;
      out.push_back(b);
    }
    return out;
  }

  // A user address that nothing is mapped at.
  uptr hole() {
    u32 base = img_.space()->map_anywhere(16);
    img_.space()->unmap(base);
    return uptr{base};
  }

  // The bad-record checks of `row`. `good` writes a valid record of the
  // row's length at the address it is given (may be null for rows whose
  // bytes do not matter); `extra` adds state the row changes beyond the
  // core's global record and interface table.
  void check_bad_records(const knolt_cmd* row, const std::function<void(uptr)>& good = {},
                         const std::function<Bytes()>& extra = {}) {
    ASSERT_NE(row, nullptr);
    SCOPED_TRACE(row->name ? row->name : "row");
    auto state = [&] {
      Bytes s = core_state();
      if (extra) {
        Bytes e = extra();
        s.insert(s.end(), e.begin(), e.end());
      }
      return s;
    };
    auto expect_unchanged = [&](const char* what, long want, u32 arg) {
      SCOPED_TRACE(what);
      Bytes before = state();
      // Twice: what a first call creates once for good (a debug handle
      // of the copy engine) is not a leak; what every call leaves is.
      for (int pass = 0; pass < 2; pass++) {
        u64 serial = platform::alloc_serial();
        EXPECT_EQ(ioctl(row->cmd, arg), want);
        if (pass) {
          EXPECT_EQ(platform::alloc_live_count_since(serial), 0u) << platform::alloc_report_since(serial);
        }
        EXPECT_TRUE(state() == before) << "state changed";
      }
    };
    platform::UserSpace* us = img_.space();
    if (row->form == KNOLT_ARG_RECORD) {
      const u32 n = row->reclen;
      Bytes rec(n);
      auto record_bytes = [&](uptr at) {
        if (good) good(at);
        us->peek(at, rec.data(), n);
      };
      uptr scratch = img_.alloc(n);
      record_bytes(scratch);
      expect_unchanged("argument unmapped", -EFAULT, hole().addr);
      if (n > 1) {
        uptr shortrec = us->map_data(rec.data(), n - 1);
        expect_unchanged("last byte in a hole", -EFAULT, shortrec.addr);
        us->unmap(shortrec.addr);
      }
      for (unsigned i = 0; i < row->ncfgptr; i++) {
        Bytes bad = rec;
        put_be32(&bad[row->cfgptr[i]], hole().addr);
        uptr at = us->map_data(bad.data(), n);
        expect_unchanged("configuration pointer into a hole", -EFAULT, at.addr);
        us->unmap(at.addr);
      }
      if (row->stage == KNOLT_CMD_LOCKED) check_interrupted(row, scratch.addr, state);
      // Past the row's length the buffer faults on access: reading it
      // would turn the result into -EFAULT.
      constexpr u32 slack = 64;
      u32 base = us->map_anywhere(n + slack);
      us->poke(uptr{base}, rec.data(), n);
      for (u32 i = 0; i < slack; i++) us->fault_at(uptr{base + n + i});
      EXPECT_NE(ioctl(row->cmd, base), -EFAULT) << "read past the row's length";
      us->clear_faults();
      us->unmap(base);
    } else {
      // A configuration row copies from its argument: unmapped, it faults.
      if (row->form == KNOLT_ARG_CONFIG) expect_unchanged("configuration unmapped", -EFAULT, hole().addr);
      if (row->stage == KNOLT_CMD_LOCKED) check_interrupted(row, 0, state);
    }
  }

  platform::UserImage img_{256 * 1024};
  platform::testing::DeviceFiles files_{&img_};
  platform::devfile* daemon_ = nullptr;

 private:
  static constexpr u32 KNOLT_EV_READ = 2048;

  template <typename S>
  void check_interrupted(const knolt_cmd* row, u32 arg, const S& state) {
    SCOPED_TRACE("signal while waiting for knolt_mutex");
    Bytes before = state();
    u64 serial = platform::alloc_serial();
    platform::inject_signal();
    EXPECT_EQ(ioctl(row->cmd, arg), -EINTR);
    platform::clear_signal();
    platform::inject_signal();
    EXPECT_EQ(knolt_ioctl(knolt.knoltdev, 0, row->cmd, arg), -ERESTARTSYS);
    platform::clear_signal();
    EXPECT_EQ(platform::alloc_live_count_since(serial), 0u) << platform::alloc_report_since(serial);
    EXPECT_TRUE(state() == before) << "state changed";
  }
};

}  // namespace knolt_testing

// Command numbers here are the target's: a host system header pulled in
// after platform/ioctl.h (on MIPS the socket headers bring asm/ioctl.h)
// would renumber every _IOW whose size is not 4.
static_assert(_IOW('A', 1, 8) == 0x80084101u, "_IOW is the host system's, not the target's");
