// The --tty wire: the hosted tty, switched to a discipline by TIOCSETD
// through its character device, writes to the pty whose slave is
// DIR/tty/NAME, and what the peer writes there reaches the discipline's
// receive_buf; the last close gives the tty back to N_TTY.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "host/hostnet.h"
#include "host/wires.h"
#include "platform/chardev.h"
#include "platform/testing/kernel_test.h"
#include "platform/tty.h"

namespace {

constexpr int kDisc = 27;
std::mutex g_mu;
std::string g_rx;
int g_opens, g_closes;

int ld_open(tty_struct*) {
  g_opens++;
  return 0;
}
void ld_close(tty_struct*) { g_closes++; }
ssize_t ld_write(tty_struct* tty, file*, const unsigned char* buf, size_t nr) {
  return tty->ops->write(tty, buf, int(nr));
}
// Runs on the wire's reader thread while the test thread polls received(), hence g_mu. The bytes
// may come in several pieces, so each call appends: "OK" followed by "\r\n" still ends as the full
// reply.
void ld_receive(tty_struct*, const unsigned char* cp, const char*, int count) {
  std::lock_guard<std::mutex> g(g_mu);
  g_rx.append(reinterpret_cast<const char*>(cp), size_t(count));
}
tty_ldisc_ops test_ldisc = {TTY_LDISC_MAGIC, "wiretest", kDisc, 0, ld_open, ld_close, nullptr,
                            nullptr, ld_write, nullptr, nullptr, nullptr, ld_receive};

std::string received() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_rx;
}

class WiresTty : public platform::testing::KernelTest {};

TEST_F(WiresTty, PtyCarriesBothWaysAndLastCloseRestoresNTty) {
  std::string dir = std::filesystem::temp_directory_path() / ("wtty" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The discipline has to be registered before TIOCSETD can select it by number.
  ASSERT_EQ(tty_register_ldisc(kDisc, &test_ldisc), 0);
  knoltwires::Spec spec{knoltwires::Kind::tty, "ttyKt"};
  std::string err;
  ASSERT_TRUE(knoltwires::wires_start({spec}, dir, &err)) << err;
  ASSERT_TRUE(std::filesystem::is_symlink(dir + "/tty/ttyKt"));
  int peer = hostnet::open_peer(dir + "/tty/ttyKt");
  ASSERT_GE(peer, 0);

  platform::UserSpace us;
  u8 disc_be[4];
  // The ioctl reads its argument from user memory as a big-endian word, so 27 is stored as the
  // bytes 00 00 00 1b.
  put_be32(disc_be, kDisc);
  uptr arg = us.map_data(disc_be, 4);
  const char cmd[] = "ATZ\r";
  // cmd has five bytes with its terminating NUL; only the four characters are mapped and written.
  uptr out = us.map_data(cmd, 4);
  platform::devfile* f = nullptr;
  ASSERT_EQ(platform::dev_open("ttyKt", 0, O_RDWR, &f, &us), 0);
  EXPECT_EQ(platform::dev_ioctl(f, TIOCSETD, arg.addr), 0);
  EXPECT_EQ(g_opens, 1);
  EXPECT_EQ(platform::dev_write(f, out, 4), 4);
  char got[16] = {};
  ASSERT_TRUE(hostnet::wait_readable_for(peer, 5000));
  EXPECT_EQ(hostnet::read_frame(peer, got, sizeof got), 4);
  EXPECT_EQ(std::string(got, 4), "ATZ\r");

  EXPECT_TRUE(hostnet::write_frame(peer, "OK\r\n", 4));
  // Delivery happens on another thread, so poll for up to five seconds. A timeout just ends the
  // loop, and the check after it then reports what did arrive.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (received() != "OK\r\n" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(received(), "OK\r\n");

  // This was the only open file, so the wire's open count falls from 1 to 0 and the release runs
  // the tty's last close, which calls ld_close.
  platform::dev_close(f);
  EXPECT_EQ(g_closes, 1);
  hostnet::close_fd(peer);
  knoltwires::wires_stop();
  EXPECT_FALSE(std::filesystem::exists(dir + "/tty"));
  // Done after wires_stop, when the tty that used test_ldisc is gone.
  EXPECT_EQ(tty_unregister_ldisc(kDisc), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
