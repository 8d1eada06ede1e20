/*
 * Drives the tty layer through an in-memory tty and two small disciplines that record how they are
 * called. One test follows a discipline from TIOCSETD through input, output and hang-up to a fresh
 * start, another covers refused switches, and the last feeds input from a second thread during
 * switches. The callbacks have no object of their own, so they report through globals, which the
 * fixture resets for the first discipline before each test.
 */
#include "platform/tty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/errno.h"
#include "platform/testing/kernel_test.h"

namespace {

using platform::testing::KernelTest;

constexpr int kDisc = 8;

struct DiscLog {
  int opens = 0, closes = 0, hangups = 0, wakeups = 0;
  std::string received;
  std::string flags;
};
DiscLog dlog;
int open_result = 0;

// The call is counted before it can fail, so opens includes refused attempts. On success it raises
// receive_room above the default 4096.
int d_open(tty_struct* tty) {
  dlog.opens++;
  if (open_result) return open_result;
  tty->receive_room = 65536;
  return 0;
}
void d_close(tty_struct*) { dlog.closes++; }
int d_hangup(tty_struct*) {
  dlog.hangups++;
  return 0;
}
void d_receive(tty_struct*, const unsigned char* cp, const char* fp, int count) {
  dlog.received.append(reinterpret_cast<const char*>(cp), size_t(count));
  // Writes each flag as a digit, so the flags 0, 2, 0 read back as "020".
  for (int i = 0; i < count; i++) dlog.flags += char('0' + fp[i]);
}
void d_wakeup(tty_struct* tty) {
  dlog.wakeups++;
  // Makes the request one-shot; with the bit left set, each later tty_wakeup would call here
  // again.
  clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
}
// Answers one number itself and passes the rest to the helper, whose -ENOIOCTLCMD tty_ioctl turns
// into -ENOTTY.
int d_ioctl(tty_struct* tty, file* f, unsigned cmd, unsigned long arg) {
  if (cmd == 0x89f0) return 0;
  return n_tty_ioctl_helper(tty, f, cmd, arg);
}

// Registering overwrites the num given here with the slot number, 8.
tty_ldisc_ops test_ldisc = {TTY_LDISC_MAGIC, "tezppp", 0, 0, d_open, d_close, nullptr, nullptr, nullptr,
                            d_ioctl, nullptr, d_hangup, d_receive, d_wakeup};

class TtyTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    dlog = DiscLog{};
    open_result = 0;
    ASSERT_EQ(tty_register_ldisc(kDisc, &test_ldisc), 0);
    tty_ = platform::mem_tty_create("ttyUSB0", 8);
    arg_ = us_.map_anywhere(64);
    scope_ = new platform::UserSpaceScope(&us_);
  }
  void TearDown() override {
    // Freeing the tty closes its discipline and drops the reference; in the other order, a test
    // ending in kDisc would get -EBUSY from the unregister.
    platform::mem_tty_free(tty_);
    delete scope_;
    EXPECT_EQ(tty_unregister_ldisc(kDisc), 0);
    KernelTest::TearDown();
  }
  // Goes the way of a user call: the number is stored big-endian in the mapped user memory and its
  // address is the ioctl argument.
  int setd(int disc) {
    u8 b[4];
    put_be32(b, u32(disc));
    us_.poke(uptr{arg_}, b, 4);
    return platform::tty_ioctl(tty_, nullptr, TIOCSETD, arg_);
  }
  tty_struct* tty_ = nullptr;
  platform::UserSpace us_;
  platform::UserSpaceScope* scope_ = nullptr;
  u32 arg_ = 0;
};

TEST_F(TtyTest, DisciplineSetByTiocsetdSeesTheLine) {
  EXPECT_EQ(TIOCSETD, 0x7401u);
  ASSERT_EQ(setd(kDisc), 0);
  EXPECT_EQ(dlog.opens, 1);
  EXPECT_EQ(tty_unregister_ldisc(kDisc), -EBUSY);  // in use
  const u8 in[] = {'O', 'K', '\r'};
  const char fl[] = {TTY_NORMAL, TTY_FRAME, TTY_NORMAL};
  EXPECT_EQ(platform::mem_tty_input(tty_, in, fl, 3), 3);
  EXPECT_EQ(dlog.received, "OK\r");
  EXPECT_EQ(dlog.flags, "020");
  // Write room: the driver takes 8 bytes, the discipline asks for a wakeup.
  EXPECT_EQ(tty_->ops->write(tty_, reinterpret_cast<const u8*>("ATDT*99#\r\n"), 10), 8);
  // The driver took 8 of the 10 bytes offered, which fills its room of 8.
  EXPECT_EQ(tty_write_room(tty_), 0);
  set_bit(TTY_DO_WRITE_WAKEUP, &tty_->flags);
  u8 out[16];
  EXPECT_EQ(platform::mem_tty_take_output(tty_, out, sizeof out), 8u);
  EXPECT_EQ(dlog.wakeups, 1);
  // The discipline's own ioctl, the terminal helper, and unknown numbers.
  EXPECT_EQ(platform::tty_ioctl(tty_, nullptr, 0x89f0, 0), 0);
  EXPECT_EQ(platform::tty_ioctl(tty_, nullptr, TCGETS, arg_), 0);
  u8 line = 0;
  // Four 32-bit flag words come first, so the line byte is at offset 16.
  us_.peek(uptr{arg_ + 16}, &line, 1);
  EXPECT_EQ(line, kDisc);
  EXPECT_EQ(platform::tty_ioctl(tty_, nullptr, 0x1234, 0), -ENOTTY);
  // Hang-up: flush, hangup and close, then the tty is dead.
  tty_hangup(tty_);
  EXPECT_EQ(dlog.hangups, 0);  // from the work queue
  platform::run_pending();
  EXPECT_EQ(dlog.hangups, 1);
  EXPECT_EQ(dlog.closes, 1);
  // The hang-up check comes before the argument is read, so the number still stored at arg_ does
  // not matter.
  EXPECT_EQ(platform::tty_ioctl(tty_, nullptr, TIOCSETD, arg_), -EIO);
  // Its last close makes it live again: the next open dials anew.
  platform::tty_last_close(tty_);
  EXPECT_EQ(setd(kDisc), 0);
  EXPECT_EQ(dlog.opens, 2);
}

TEST_F(TtyTest, FailedOpenKeepsTheOldDiscipline) {
  // In the first case kDisc exists but its open fails, so N_TTY has to be put back. The others
  // stop earlier: 30 and -1 are out of range, and slot 9 is empty.
  struct Case {
    int disc;
    int open_result;
    int result;
  } cases[] = {{kDisc, -EBUSY, -EBUSY}, {NR_LDISCS, 0, -EINVAL}, {-1, 0, -EINVAL}, {9, 0, -EINVAL}};
  for (const Case& c : cases) {
    open_result = c.open_result;
    EXPECT_EQ(setd(c.disc), c.result) << c.disc;
  }
  ASSERT_NE(tty_->ldisc, nullptr);
  EXPECT_EQ(tty_->ldisc->ops->num, N_TTY);
  // Nothing is mapped at user address 0, so reading the number fails before any switch starts.
  EXPECT_EQ(platform::tty_ioctl(tty_, nullptr, TIOCSETD, 0), -EFAULT);
}

// Data arriving from below while TIOCSETD switches the discipline back and
// forth: every byte goes to a discipline that is open at that moment, and
// none reaches one after its close.
class TtySwitchTsan : public TtyTest {};

// Atomic because the receiving thread and the switching thread both touch them. sw_late counts
// deliveries made while the discipline was closed and has to stay 0.
std::atomic<int> sw_open{0}, sw_late{0};
std::atomic<long> sw_bytes{0};
int sw_dopen(tty_struct* tty) {
  tty->receive_room = 65536;
  sw_open.store(1);
  return 0;
}
void sw_dclose(tty_struct*) { sw_open.store(0); }
void sw_receive(tty_struct*, const unsigned char*, const char*, int count) {
  if (!sw_open.load()) sw_late++;
  sw_bytes += count;
}
tty_ldisc_ops switch_ldisc = {TTY_LDISC_MAGIC, "switch", 0, 0, sw_dopen, sw_dclose, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, sw_receive, nullptr};

TEST_F(TtySwitchTsan, ReceiveWhileTheDisciplineChanges) {
  constexpr int kDisc2 = 9, kRounds = 300;
  ASSERT_EQ(tty_register_ldisc(kDisc2, &switch_ldisc), 0);
  std::atomic<bool> stop{false};
  std::thread rx([&] {
    const u8 data[16] = {};
    while (!stop.load()) platform::tty_receive(tty_, data, nullptr, sizeof data);
  });
  // Each round ends in N_TTY, which takes no input, so the receiver meets both kinds of
  // discipline. It also leaves slot 9 without a reference, and the final unregister succeeds.
  for (int i = 0; i < kRounds; i++) {
    ASSERT_EQ(setd(kDisc2), 0);
    ASSERT_EQ(setd(N_TTY), 0);
  }
  stop.store(true);
  rx.join();
  EXPECT_EQ(sw_late.load(), 0);
  EXPECT_EQ(tty_unregister_ldisc(kDisc2), 0);
}

}  // namespace
