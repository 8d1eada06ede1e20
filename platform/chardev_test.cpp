/*
 * Drives a character device through the calls a process would make, checking results, reference
 * counts and blocking behaviour. A small in-memory pipe acts as the driver: dev_open, dev_read and
 * the other harness calls reach its callbacks through pipe_fops, and the callbacks record what
 * they saw in a Pipe that the tests inspect. The fixture points g_pipe at its own Pipe before
 * registering "testpipe", because the callbacks find their state through that pointer. Files must
 * be closed before the fixture unregisters the device, since unregistering waits for them. The
 * threaded cases synchronise on atomics and joins, not on sleeps.
 */
#include "platform/chardev.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/sched.h"
#include "platform/spinlock.h"
#include "platform/testing/kernel_test.h"

namespace {

using platform::devfile;
using platform::UserImage;

// A small pipe device: writes append bytes, reads take them and block
// (interruptibly) while there are none.
struct Pipe {
  // Guards data and len; the counters below are atomics because opens, releases and waits can
  // happen on several threads.
  spinlock_t lock;
  wait_queue_head_t readers;
  char data[64];
  size_t len = 0;
  std::atomic<int> opens{0};
  std::atomic<int> releases{0};
  std::atomic<int> waiting{0};  // readers that went to sleep
  int release_result = 0;
  int open_result = 0;
  unsigned last_minor = 0;
  u32 last_ioctl_cmd = 0, last_ioctl_arg = 0;
};
// Set by each test's SetUp; pipe_open copies it into private_data, while ioctl, release and the
// wait condition use it directly.
Pipe* g_pipe;

// Takes the lock itself, so it must not be called with the lock held. The answer can be out of
// date on return, which is why pipe_read works out its byte count again under the lock.
bool pipe_has_data() {
  spin_lock(&g_pipe->lock);
  bool r = g_pipe->len > 0;
  spin_unlock(&g_pipe->lock);
  return r;
}

ssize_t pipe_read(file* f, uptr buf, size_t count, loff_t*) {
  Pipe* p = static_cast<Pipe*>(f->private_data);
  if (!pipe_has_data()) {
    if (f->f_flags & O_NONBLOCK) return -EAGAIN;
    // Counted before the wait begins, when dev_read already holds its reference on the file. A
    // test that sees it non-zero knows a close can no longer free the file under this read.
    p->waiting++;
    // A signal ends the wait with a restart code, which the harness turns into -EINTR for the
    // process.
    if (wait_event_interruptible(p->readers, pipe_has_data())) return -ERESTARTSYS;
  }
  // Bytes pass through tmp so that the user copy, which may sleep, runs after the spinlock is
  // dropped. len never exceeds 64, so n fits tmp whatever count is.
  char tmp[64];
  spin_lock(&p->lock);
  size_t n = count < p->len ? count : p->len;
  std::memcpy(tmp, p->data, n);
  // Moves the unread rest to the front: with 5 bytes held and 2 read, bytes 2 to 4 become 0 to 2
  // and len drops to 3.
  std::memmove(p->data, p->data + n, p->len - n);
  p->len -= n;
  spin_unlock(&p->lock);
  if (copy_to_user(buf, tmp, n)) return -EFAULT;
  return ssize_t(n);
}

ssize_t pipe_write(file* f, uptr buf, size_t count, loff_t*) {
  Pipe* p = static_cast<Pipe*>(f->private_data);
  char tmp[64];
  if (count > sizeof tmp) return -EMSGSIZE;
  // Copied before the lock is taken, so a bad user address fails with the pipe unchanged.
  if (copy_from_user(tmp, buf, count)) return -EFAULT;
  spin_lock(&p->lock);
  // Takes what fits and reports a short count: with 60 bytes held, a write of 10 stores 4 and
  // returns 4.
  size_t n = count < sizeof p->data - p->len ? count : sizeof p->data - p->len;
  std::memcpy(p->data + p->len, tmp, n);
  p->len += n;
  spin_unlock(&p->lock);
  wake_up_interruptible(&p->readers);
  return ssize_t(n);
}

unsigned pipe_poll(file* f, poll_table* pt) {
  Pipe* p = static_cast<Pipe*>(f->private_data);
  // Registers the queue that dev_poll then sleeps on. While it waits, dev_poll calls back with a
  // null table, since the queue is registered already.
  poll_wait(f, &p->readers, pt);
  return POLLOUT | (pipe_has_data() ? POLLIN | POLLRDNORM : 0);
}

long pipe_ioctl(file*, unsigned cmd, target_ulong arg) {
  g_pipe->last_ioctl_cmd = cmd;
  g_pipe->last_ioctl_arg = arg;
  // Commands 1 and 2 return kernel-internal codes to exercise their translation; other commands
  // return arg + 1, which shows the argument arrived.
  if (cmd == 1) return -ENOIOCTLCMD;
  if (cmd == 2) return -ERESTARTSYS;
  return long(arg) + 1;
}

int pipe_open(inode* i, file* f) {
  // Recorded before the forced failure below, so a refused open still updates it.
  g_pipe->last_minor = iminor(i);
  if (g_pipe->open_result) return g_pipe->open_result;
  g_pipe->opens++;
  f->private_data = g_pipe;
  return 0;
}

int pipe_release(inode*, file*) {
  g_pipe->releases++;
  // dev_close ignores this value, which ReleaseRunsEvenWhenItFails relies on.
  return g_pipe->release_result;
}

const file_operations pipe_fops = {
    .owner = THIS_MODULE,
    .read = pipe_read,
    .write = pipe_write,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = pipe_open,
    .release = pipe_release,
};

// Registers "testpipe" with minors 0 and 1 around each test. GoogleTest builds a new fixture
// object per test, so the Pipe counters and forced results start from their defaults.
class ChardevTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g_pipe = &pipe;
    dev = cchardevice_register("testpipe", 2, THIS_MODULE, &pipe_fops);
    ASSERT_NE(dev, nullptr);
  }
  void TearDown() override {
    // Blocks until no file of the device is open, so a test that leaks one hangs here. A null dev
    // is ignored, which lets a test unregister the device itself.
    cchardevice_unregister(dev);
    platform::clear_signal();
    KernelTest::TearDown();
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; on failure the
  // caller gets null.
  devfile* open_ok(unsigned minor = 0, unsigned flags = O_RDWR) {
    devfile* f = nullptr;
    EXPECT_EQ(platform::dev_open("testpipe", minor, flags, &f), 0);
    return f;
  }
  Pipe pipe;
  cchardevice* dev = nullptr;
  UserImage img{4096};
};

// Cases where threads of a process meet in a device: also run under
// ThreadSanitizer.
class ChardevTsan : public ChardevTest {};

TEST_F(ChardevTest, RegistrationAndOpenByNameAndMinor) {
  EXPECT_TRUE(platform::dev_exists("testpipe"));
  EXPECT_EQ(cchardevice_register("testpipe", 1, THIS_MODULE, &pipe_fops), nullptr);  // taken
  cchardevice* other = cchardevice_register("otherdev", 0, THIS_MODULE, &pipe_fops);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(MAJOR(cchardevice_devt(other)), MAJOR(cchardevice_devt(dev)));
  EXPECT_GT(MAJOR(cchardevice_devt(dev)), 0u);

  devfile* f = nullptr;
  EXPECT_EQ(platform::dev_open("nosuch", 0, O_RDWR, &f), -ENODEV);
  // Two minors means 0 and 1, so 2 is the first one out of range.
  EXPECT_EQ(platform::dev_open("testpipe", 2, O_RDWR, &f), -ENXIO);
  EXPECT_EQ(platform::dev_open("otherdev", 1, O_RDWR, &f), -ENXIO);  // 0 minors means 1
  f = open_ok(1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(pipe.last_minor, 1u);
  EXPECT_EQ(iminor(file_inode(platform::dev_file(f))), 1u);
  EXPECT_EQ(platform::dev_file(f)->private_data, &pipe);
  EXPECT_EQ(platform::dev_close(f), 0);

  devfile* g = nullptr;
  EXPECT_EQ(platform::dev_open_devt(cchardevice_devt(other), O_RDONLY, &g), 0);
  EXPECT_EQ(platform::dev_close(g), 0);

  // A failing open leaves nothing open and calls no release.
  pipe.open_result = -EBUSY;
  EXPECT_EQ(platform::dev_open("testpipe", 0, O_RDWR, &f), -EBUSY);
  // f still held the pointer of the file closed earlier; it is null because dev_open clears *out
  // before anything else.
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(pipe.releases, 2);  // the two closes above only
  cchardevice_unregister(other);
  EXPECT_FALSE(platform::dev_exists("otherdev"));
}

TEST_F(ChardevTest, RegisterChrdevMajors) {
  int dyn = register_chrdev(0, "dyn", &pipe_fops);
  ASSERT_GT(dyn, 0);
  // register_chrdev claims minors 0 to 255, so a second call on the same major overlaps
  // completely.
  EXPECT_EQ(register_chrdev(unsigned(dyn), "again", &pipe_fops), -EBUSY);
  EXPECT_EQ(register_chrdev(100, "fixed", &pipe_fops), 0);
  // Minors 300 to 303 lie beyond the 0 to 255 taken above, so both ranges can share major 100.
  EXPECT_EQ(__register_chrdev(100, 300, 4, "fixed2", &pipe_fops), 0);  // other minors: fine
  devfile* f = nullptr;
  EXPECT_EQ(platform::dev_open_devt(MKDEV(100, 301), O_RDWR, &f), 0);
  EXPECT_EQ(pipe.last_minor, 301u);
  platform::dev_close(f);
  EXPECT_EQ(register_chrdev(0, nullptr, &pipe_fops), -EINVAL);
  unregister_chrdev(unsigned(dyn), "dyn");
  unregister_chrdev(100, "fixed");
  // Unregistering matches major, first minor, count and name exactly, so the two ranges on major
  // 100 each need their own call.
  __unregister_chrdev(100, 300, 4, "fixed2");
  EXPECT_EQ(platform::dev_open_devt(MKDEV(100, 301), O_RDWR, &f), -ENXIO);
}

TEST_F(ChardevTest, ReadWriteIoctlAsAProcess) {
  devfile* f = open_ok();
  uptr in = img.text("hello");
  uptr out = img.alloc(16);
  EXPECT_EQ(platform::dev_write(f, in, 5), 5);
  EXPECT_EQ(platform::dev_read(f, out, 16), 5);
  char got[6] = {};
  img.space()->peek(out, got, 5);
  EXPECT_STREQ(got, "hello");
  // Faults in the caller's buffer come back as -EFAULT.
  EXPECT_EQ(platform::dev_write(f, UPTR_NULL, 4), -EFAULT);

  EXPECT_EQ(platform::dev_ioctl(f, 7, 41), 42);
  EXPECT_EQ(pipe.last_ioctl_cmd, 7u);
  EXPECT_EQ(platform::dev_ioctl(f, 1, 0), -ENOTTY);  // no such command
  EXPECT_EQ(platform::dev_ioctl(f, 2, 0), -EINTR);   // restart codes never reach the process
  platform::dev_close(f);

  devfile* ro = open_ok(0, O_RDONLY);
  // Refused by the harness from the open flags, before pipe_write is reached.
  EXPECT_EQ(platform::dev_write(ro, in, 1), -EBADF);
  platform::dev_close(ro);
}

TEST_F(ChardevTest, NonBlockingReadAndPoll) {
  devfile* f = open_ok(0, O_RDWR | O_NONBLOCK);
  uptr buf = img.alloc(16);
  EXPECT_EQ(platform::dev_read(f, buf, 16), -EAGAIN);
  EXPECT_EQ(platform::dev_poll(f, POLLIN | POLLOUT, 0), POLLOUT);
  EXPECT_EQ(platform::dev_poll(f, POLLIN, 0), 0);
  uptr x = img.text("x");
  EXPECT_EQ(platform::dev_write(f, x, 1), 1);
  // The pipe also reports POLLOUT and POLLRDNORM here, but dev_poll masks the result down to the
  // requested events.
  EXPECT_EQ(platform::dev_poll(f, POLLIN, 0), POLLIN);
  // pipe_read looks at f_flags on each call, so clearing O_NONBLOCK takes effect on a file already
  // open.
  platform::dev_set_flags(f, O_RDWR);
  EXPECT_EQ(platform::dev_read(f, buf, 16), 1);
  platform::dev_close(f);
}

TEST_F(ChardevTsan, BlockedReadIsWokenByAWriter) {
  devfile* f = open_ok();
  uptr buf = img.alloc(16);
  uptr msg = img.text("wake");
  std::atomic<long> got{-1000};
  std::thread reader([&] { got = platform::dev_read(f, buf, 16); });
  // Nothing orders the two threads. If the write comes first, the reader finds the 4 bytes and
  // never sleeps, so the result is the same.
  std::thread writer([&] {
    devfile* w = open_ok();
    EXPECT_EQ(platform::dev_write(w, msg, 4), 4);
    platform::dev_close(w);
  });
  writer.join();
  reader.join();
  EXPECT_EQ(got, 4);
  platform::dev_close(f);
}

TEST_F(ChardevTsan, BlockedPollIsWokenByAWriter) {
  devfile* f = open_ok();
  uptr msg = img.text("p");
  std::atomic<long> got{-1000};
  // A negative timeout waits without limit, so only the write below can end this poll.
  std::thread poller([&] { got = platform::dev_poll(f, POLLIN, -1); });
  EXPECT_EQ(platform::dev_write(f, msg, 1), 1);
  poller.join();
  EXPECT_EQ(got, POLLIN);
  platform::dev_close(f);
}

TEST_F(ChardevTsan, SignalInterruptsABlockedCallAsEINTR) {
  devfile* f = open_ok();
  uptr buf = img.alloc(16);
  std::atomic<task_struct*> task{nullptr};
  std::atomic<long> read_res{-1000}, poll_res{-1000};
  std::atomic<int> pending_after{-1};
  std::thread reader([&] {
    task = current;
    read_res = platform::dev_read(f, buf, 16);
    // Stored after read_res, so the main thread can check read_res once this leaves -1.
    pending_after = signal_pending(current);  // delivered on return
    poll_res = platform::dev_poll(f, POLLIN, -1);
  });
  while (!task) std::this_thread::yield();
  platform::inject_signal(task);
  while (pending_after == -1) std::this_thread::yield();
  EXPECT_EQ(read_res, -EINTR);
  EXPECT_EQ(pending_after, 0);
  // The first signal was cleared when the read returned, so the poll needs one of its own. It
  // stays pending if the poll has not started waiting yet.
  platform::inject_signal(task);
  reader.join();
  EXPECT_EQ(poll_res, -EINTR);
  EXPECT_EQ(pipe.len, 0u);
  platform::dev_close(f);
}

TEST_F(ChardevTest, ReleaseRunsEvenWhenItFails) {
  pipe.release_result = -EINTR;
  devfile* f = open_ok();
  EXPECT_EQ(platform::dev_close(f), 0);
  EXPECT_EQ(pipe.releases, 1);
}

// Another thread of the process closes the file while a read is blocked in
// it: release waits for the read to come back.
TEST_F(ChardevTsan, CloseDuringABlockedCallDefersRelease) {
  devfile* f = open_ok();
  uptr buf = img.alloc(16);
  std::atomic<task_struct*> task{nullptr};
  std::atomic<long> res{-1000};
  std::thread reader([&] {
    task = current;
    res = platform::dev_read(f, buf, 16);
  });
  while (!pipe.waiting) std::this_thread::yield();
  // The count goes from 2 (opener and blocked read) to 1, so release is left to the reader's
  // thread when its call returns.
  platform::dev_close(f);
  EXPECT_EQ(res, -1000);
  platform::inject_signal(task);
  reader.join();
  EXPECT_EQ(res, -EINTR);
  EXPECT_EQ(pipe.releases, 1);
}

// The owner frees its operations once unregistering returns: with a file
// still open, it returns only after that file's release, and the file works
// until then. No new open gets in meanwhile.
TEST_F(ChardevTsan, UnregisterWithAnOpenFileWaitsForItsRelease) {
  devfile* f = open_ok();
  std::atomic<int> releases_at_return{-1};
  std::atomic<bool> started{false};
  std::thread owner([&] {
    started = true;
    cchardevice_unregister(dev);
    releases_at_return = pipe.releases.load();
  });
  while (!started) std::this_thread::yield();
  while (platform::dev_exists("testpipe")) std::this_thread::yield();
  // The device has left the list by now, but its owner is still waiting: the region counts 2
  // users, the registration and f, and the wait ends at 1.
  devfile* g = nullptr;
  EXPECT_EQ(platform::dev_open("testpipe", 0, O_RDWR, &g), -ENODEV);
  uptr x = img.text("z");
  EXPECT_EQ(platform::dev_write(f, x, 1), 1);
  EXPECT_EQ(releases_at_return.load(), -1);
  platform::dev_close(f);
  owner.join();
  // The owner thread already freed the registration, so TearDown must not unregister it again.
  dev = nullptr;
  EXPECT_EQ(releases_at_return.load(), 1);
}

// Every open file holds a reference on the device's owner: the owner cannot
// be unloaded (its exit, which unregisters, does not run) until the last
// file is closed, and while it unloads no file of it can be opened.
TEST_F(ChardevTest, OpenFilesHoldTheOwnerModule) {
  static module mod{"testmod"};
  // Static so that the captureless exit_fn can write them.
  static int exits;
  static int open_during_exit;
  file_operations fops = pipe_fops;
  fops.owner = nullptr;  // the helper's owner argument is what counts
  cchardevice* d = cchardevice_register("modpipe", 1, &mod, &fops);
  ASSERT_NE(d, nullptr);
  devfile* f = nullptr;
  devfile* f2 = nullptr;
  ASSERT_EQ(platform::dev_open("modpipe", 0, O_RDWR, &f), 0);
  ASSERT_EQ(platform::dev_open("modpipe", 0, O_RDWR, &f2), 0);
  EXPECT_EQ(module_refcount(&mod), 2);
  exits = 0;
  auto exit_fn = [] {
    exits++;
    devfile* late = nullptr;
    // Refused because the module reference cannot be taken during unload; pipe_open is not called.
    open_during_exit = platform::dev_open("modpipe", 0, O_RDWR, &late);
  };
  EXPECT_EQ(platform::delete_module(&mod, exit_fn), -EBUSY);
  EXPECT_EQ(exits, 0);
  platform::dev_close(f);
  EXPECT_EQ(platform::delete_module(&mod, exit_fn), -EBUSY);
  platform::dev_close(f2);
  EXPECT_EQ(module_refcount(&mod), 0);
  EXPECT_EQ(platform::delete_module(&mod, exit_fn), 0);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(open_during_exit, -ENXIO);
  // A failed open gives its reference back.
  pipe.open_result = -EBUSY;
  // -EBUSY comes from pipe_open, so the module can be referenced again once delete_module has
  // returned.
  EXPECT_EQ(platform::dev_open("modpipe", 0, O_RDWR, &f), -EBUSY);
  EXPECT_EQ(module_refcount(&mod), 0);
  pipe.open_result = 0;
  // The region points at the local fops, so it has to go before this function returns.
  cchardevice_unregister(d);
}

TEST_F(ChardevTest, CallsRunInTheCallersAddressSpace) {
  platform::UserSpace caller;
  ASSERT_TRUE(caller.map(0x40000000, 256));
  uptr msg{0x40000000};
  caller.poke(msg, "arena", 5);
  devfile* f = nullptr;
  // The file keeps a pointer to caller and installs it for each call, release included, so caller
  // must outlive the file.
  ASSERT_EQ(platform::dev_open("testpipe", 0, O_RDWR, &f, &caller), 0);
  EXPECT_EQ(platform::dev_write(f, msg, 5), 5);
  // The address means nothing in the thread's own space.
  EXPECT_FALSE(platform::current_user_space()->is_mapped(msg, 1));
  // Offset 128 is clear of the message and leaves room for the 8 bytes inside the 256 mapped.
  uptr back = msg + 128;
  EXPECT_EQ(platform::dev_read(f, back, 8), 5);
  char got[6] = {};
  caller.peek(back, got, 5);
  EXPECT_STREQ(got, "arena");
  platform::dev_close(f);
}

TEST_F(ChardevTest, OpenAndRegistrationFailuresOnAllocation) {
  devfile* f = nullptr;
  {
    platform::AllocFailScope fail;
    // The failed open must also drop its hold on the region, or the unregister in TearDown would
    // wait forever.
    EXPECT_EQ(platform::dev_open("testpipe", 0, O_RDWR, &f), -ENOMEM);
    EXPECT_EQ(cchardevice_register("failing", 1, THIS_MODULE, &pipe_fops), nullptr);
  }
  // Every allocation of a registration can fail without leaving anything.
  for (u64 n = 1; n <= 3; n++) {
    // The three allocations are, in order, the helper's record, the region and its inode array.
    // When the third fails, the first two are freed again.
    platform::alloc_fail_nth(n);
    EXPECT_EQ(cchardevice_register("failing", 1, THIS_MODULE, &pipe_fops), nullptr) << n;
    platform::alloc_fail_nth(0);
    EXPECT_FALSE(platform::dev_exists("failing"));
  }
}

}  // namespace
