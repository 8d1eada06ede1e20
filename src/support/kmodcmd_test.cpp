/*
 * Exercises the command-queue devices through a simulated kernel: files are opened, read, written,
 * polled and closed the way a process would, while the tests play the kernel-side sender and the
 * owner. The fixture registers two devices for each test and tears everything down in reverse, and
 * the owner callbacks share globals through which a test sets their answers and sees what reached
 * them. The last two tests run senders and readers on separate threads.
 */
#include "support/kmodcmd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/chardev.h"
#include "platform/errno.h"
#include "platform/procfs.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/testing/kernel_test.h"
#include "platform/uaccess.h"
#include "support/kmod_procfs.h"

namespace {

using platform::devfile;
using Bytes = std::vector<u8>;

// Two owners: "tcmd" (2 minors, takes written records, answers ioctls) and
// "tnocmd" (1 minor, no command or ioctl callback).
kmodcmddev* g_cmd;
// Registered with 0 minors, which the device turns into 1.
kmodcmddev* g_nocmd;
Bytes g_last_command;       // the whole 1024-byte buffer the callback saw
unsigned g_last_minor;
// What cmd_command answers; nonzero makes the write fail with -EINVAL.
int g_command_result;
int g_release_result;
int g_release_calls;

int cmd_open(inode*, file* f) { return kmodcmddev_open(g_cmd, f); }
int nocmd_open(inode*, file* f) { return kmodcmddev_open(g_nocmd, f); }
int cmd_command(kmodcmddev*, unsigned minor, kmodcmd_record* rec) {
  const u8* p = reinterpret_cast<const u8*>(rec);
  // Copying all 1024 bytes, not just those written, is what lets a test inspect the area beyond
  // the record.
  g_last_command.assign(p, p + KMODCMD_WRITEBUF);
  g_last_minor = minor;
  return g_command_result;
}
int cmd_ioctl(kmodcmddev*, unsigned minor, unsigned cmd, target_ulong arg) {
  // The answer mixes argument and minor, so a single value shows that both arrived: 41 on minor 1
  // gives 42.
  if (cmd == 1) return int(arg + minor);
  return -ENOTTY;
}
int cmd_release(kmodcmddev*, unsigned, inode*, file*) {
  g_release_calls++;
  return g_release_result;
}

const kmodcmddev_funcs cmd_funcs = {cmd_open, cmd_ioctl, cmd_command, cmd_release};
const kmodcmddev_funcs nocmd_funcs = {nocmd_open, nullptr, nullptr, nullptr};

// A record as a sender builds it: header plus payload.
Bytes record(u8 code, u8 dev, const Bytes& payload, u32 word = 0) {
  Bytes r(KMODCMD_HDRLEN + payload.size(), 0);
  r[KMODCMD_OFF_CODE] = code;
  r[KMODCMD_OFF_DEV] = dev;
  put_be32(&r[KMODCMD_OFF_LENGTH], u32(payload.size()));
  put_be32(&r[KMODCMD_OFF_WORD], word);
  std::copy(payload.begin(), payload.end(), r.begin() + KMODCMD_HDRLEN);
  return r;
}
const kmodcmd_record* rec(const Bytes& b) { return reinterpret_cast<const kmodcmd_record*>(b.data()); }

class KmodcmdTest : public platform::testing::KernelTest {
 protected:
  // The /proc root has to exist before kmodcmddev_init, which would otherwise succeed without
  // creating any files.
  void SetUp() override {
    KernelTest::SetUp();
    g_last_command.clear();
    g_command_result = 0;
    g_release_result = 0;
    g_release_calls = 0;
    ASSERT_EQ(kmod_procfs_init("knolt"), 0);
    ASSERT_EQ(kmodcmddev_init(), 0);
    g_cmd = kmodcmddev_register("tcmd", 2, &cmd_funcs);
    g_nocmd = kmodcmddev_register("tnocmd", 0, &nocmd_funcs);
    ASSERT_TRUE(g_cmd && g_nocmd);
  }
  // Files are closed before their devices are unregistered, and the kmodcmddev directory is
  // deleted while its root still exists. A test that unregisters a device itself sets the pointer
  // to null, which unregister ignores.
  void TearDown() override {
    for (devfile* f : open_) platform::dev_close(f);
    kmodcmddev_unregister(g_nocmd);
    kmodcmddev_unregister(g_cmd);
    kmodcmddev_exit();
    kmod_procfs_exit();
    KernelTest::TearDown();
  }

  // Non-blocking by default, so that reading an empty queue gives -EAGAIN instead of hanging the
  // test.
  devfile* open(const char* name, unsigned minor, unsigned flags = O_RDWR | O_NONBLOCK) {
    devfile* f = nullptr;
    EXPECT_EQ(platform::dev_open(name, minor, flags, &f), 0);
    if (f) open_.push_back(f);
    return f;
  }
  // Forgets the file first, or TearDown would close it a second time.
  void close(devfile* f) {
    std::erase(open_, f);
    platform::dev_close(f);
  }
  std::pair<long, Bytes> read(devfile* f, u32 count) {
    uptr buf = img_.alloc(count ? count : 1);
    long r = platform::dev_read(f, buf, count);
    Bytes out;
    // Negative results are error codes; there are bytes to fetch from the simulated user memory
    // only when the read returned a positive count.
    if (r > 0) {
      out.resize(size_t(r));
      img_.space()->peek(buf, out.data(), u32(r));
    }
    return {r, out};
  }
  long write(devfile* f, const Bytes& b) {
    uptr p = img_.bytes(b.data(), u32(b.size()), 4);
    return platform::dev_write(f, p, u32(b.size()));
  }
  static std::string proc(const char* path) {
    std::string s;
    EXPECT_EQ(platform::procfs_read(path, &s), 0) << path;
    return s;
  }

  platform::UserImage img_{256 * 1024};
  std::vector<devfile*> open_;
};

// Two records go in and come out one per read, although the 4096-byte buffer had room for both.
TEST_F(KmodcmdTest, RecordsReadBackWholeOnePerReadWithLinksZero) {
  devfile* f = open("tcmd", 0);
  Bytes empty = record('G', 0, {}, 0x01020304);
  empty[0] = 0xAA;  // whatever a sender leaves in the link bytes never shows
  empty[7] = 0x55;
  Bytes full = record('D', 3, {0xDE, 0xAD, 0xBE, 0xEF, 0x01});
  ASSERT_EQ(kmodcmd_send(g_cmd, 0, rec(empty)), 0);
  ASSERT_EQ(kmodcmd_send(g_cmd, 0, rec(full)), 0);

  auto [r1, b1] = read(f, 4096);
  ASSERT_EQ(r1, 20);
  EXPECT_EQ(b1, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 'G', 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
  auto [r2, b2] = read(f, 4096);
  // 20 header bytes and 5 of payload.
  ASSERT_EQ(r2, 25);
  EXPECT_EQ(b2, full);
  EXPECT_EQ(read(f, 4096).first, -EAGAIN);
  EXPECT_EQ(-EAGAIN, -11);
}

TEST_F(KmodcmdTest, CmdbufBecomesTheRecordTail) {
  devfile* f = open("tcmd", 1);
  // Length 3, word 0xCAFEBABE, then the payload 7, 8, 9. The record puts 12 bytes in front of
  // these 11, hence the 23 read back.
  Bytes cb = {0, 0, 0, 3, 0xCA, 0xFE, 0xBA, 0xBE, 7, 8, 9};
  ASSERT_EQ(kmodcmd_send_cmdbuf(g_cmd, 1, 'X', reinterpret_cast<const kmodcmd_cmdbuf*>(cb.data())),
            0);
  auto [r, b] = read(f, 100);
  ASSERT_EQ(r, 23);
  EXPECT_EQ(b, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 'X', 0, 0, 0, 0, 0, 0, 3, 0xCA, 0xFE, 0xBA, 0xBE, 7,
                      8, 9}));
}

TEST_F(KmodcmdTest, ShortOrFaultingReadKeepsTheRecord) {
  devfile* f = open("tcmd", 0);
  Bytes r0 = record('A', 0, {});
  Bytes r1 = record('B', 0, {1});
  kmodcmd_send(g_cmd, 0, rec(r0));
  kmodcmd_send(g_cmd, 0, rec(r1));
  // One byte less than an empty record needs.
  EXPECT_EQ(read(f, 19).first, -EMSGSIZE);
  EXPECT_EQ(-EMSGSIZE, -97);
  EXPECT_EQ(platform::dev_read(f, uptr{0x10}, 100), -EFAULT);
  // Still 'A' after two failed reads: each put the record back at the front, ahead of 'B'.
  auto [n, b] = read(f, 20);
  ASSERT_EQ(n, 20);
  EXPECT_EQ(b[KMODCMD_OFF_CODE], 'A');
  EXPECT_EQ(read(f, 20).first, -EMSGSIZE);  // 21 bytes needed
  EXPECT_EQ(read(f, 21).second, r1);
}

// The operation is first called directly to see the kernel's own restart code; through dev_read
// the same interruption shows up as the -EINTR a process gets.
TEST_F(KmodcmdTest, InterruptedBlockingReadRestarts) {
  devfile* f = open("tcmd", 0, O_RDWR);
  file* kf = platform::dev_file(f);
  uptr buf = img_.alloc(64);
  platform::inject_signal();
  {
    platform::UserSpaceScope us(img_.space());
    EXPECT_EQ(kf->f_op->read(kf, buf, 64, &kf->f_pos), -ERESTARTNOHAND);
  }
  EXPECT_EQ(-ERESTARTNOHAND, -514);
  // The process sees EINTR (and the signal is delivered).
  EXPECT_EQ(platform::dev_read(f, buf, 64), -EINTR);
  platform::inject_signal();
  EXPECT_EQ(platform::dev_read(f, buf, 64), -EINTR);
  // The interrupted read has used up the signal, so none is left to disturb what follows.
  EXPECT_FALSE(signal_pending(current));
}

TEST_F(KmodcmdTest, WriteChecksCountLinksAndLength) {
  devfile* f = open("tcmd", 1);
  // Builds a write of `count` bytes that claims `length` bytes of payload, whether or not they are
  // there. The length field ends at byte 16, so shorter writes go without it.
  auto hdr = [](u32 length, u32 count, u8 link = 0) {
    Bytes b(count, 0);
    b[0] = link;
    if (count >= 16) put_be32(&b[KMODCMD_OFF_LENGTH], length);
    return b;
  };
  // The cases sit on both sides of each limit: 19 and 1025 bytes are refused, 20 and 1024
  // accepted; length 993 is refused, 992 accepted. In 32 bits 0xffffffec + 20 gives 0, so a check
  // on the sum would let that length through; the code compares the length itself.
  struct Case {
    const char* what;
    Bytes bytes;
    long want;
    bool reaches_owner;
  } cases[] = {
      {"19 bytes", hdr(0, 19), -EMSGSIZE, false},
      {"1025 bytes", hdr(0, 1025), -EMSGSIZE, false},
      {"length 993", hdr(993, 20), -EMSGSIZE, false},
      {"length 0xffffffec (would wrap)", hdr(0xffffffecu, 20), -EMSGSIZE, false},
      {"link word 1", hdr(0, 20, 1), -EINVAL, false},
      {"length 992 in 20 bytes", hdr(992, 20), 20, true},
      {"1024 bytes", hdr(4, 1024), 1024, true},
  };
  unsigned long calls = 0, failures = 0;
  for (const Case& c : cases) {
    g_last_command.clear();
    EXPECT_EQ(write(f, c.bytes), c.want) << c.what;
    // A refused record must not even be shown to the owner, so the callback's copy has to stay
    // empty.
    EXPECT_EQ(!g_last_command.empty(), c.reaches_owner) << c.what;
    if (c.reaches_owner) calls++;
    if (c.want < 0) failures++;
  }
  EXPECT_EQ(-EINVAL, -22);
  // A write faulting in the middle and an owner's refusal fail too.
  uptr end = img_.base() + (256 * 1024 - 10);
  // Starts 10 bytes before the end of the 256 KiB image, so the second half of the 20 bytes cannot
  // be read.
  EXPECT_EQ(platform::dev_write(f, end, 20), -EFAULT);
  failures++;
  // Any nonzero answer counts as a refusal, a positive one too; the writer sees -EINVAL, not the
  // 5.
  g_command_result = 5;
  EXPECT_EQ(write(f, hdr(0, 20)), -EINVAL);
  calls++;
  failures++;
  EXPECT_EQ(g_last_minor, 1u);
  // Three calls, from two accepted cases and the refused one, against seven failures: five from
  // the table, the fault and the refusal. The refusal is in both counters.
  EXPECT_EQ(g_cmd->minors[1].command_count, calls);
  EXPECT_EQ(g_cmd->minors[1].command_failed, failures);
}

TEST_F(KmodcmdTest, OwnerNeverSeesStaleBytesBeyondTheWrite) {
  devfile* f = open("tcmd", 0);
  // Leave a used 1024-byte block behind for the allocator to hand out again.
  void* junk = kmalloc(KMODCMD_WRITEBUF, GFP_KERNEL);
  // A pattern that would show up in the callback's copy if the write buffer were not zeroed.
  memset(junk, 0xEE, KMODCMD_WRITEBUF);
  kfree(junk);
  Bytes b = record('C', 0, {1, 2, 3, 4});
  b.resize(24);
  put_be32(&b[KMODCMD_OFF_LENGTH], 992);  // claims far more than written
  ASSERT_EQ(write(f, b), 24);
  ASSERT_EQ(g_last_command.size(), size_t(KMODCMD_WRITEBUF));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), g_last_command.begin()));
  // The length field claims 992 bytes but only 24 were written in total; everything after those
  // must read as zero.
  for (size_t i = 24; i < KMODCMD_WRITEBUF; i++) ASSERT_EQ(g_last_command[i], 0) << i;
}

TEST_F(KmodcmdTest, DeviceWithoutCallbacksRefusesWritesAndIoctls) {
  devfile* f = open("tnocmd", 0);
  EXPECT_EQ(write(f, record('Z', 0, {})), -EINVAL);
  EXPECT_EQ(platform::dev_ioctl(f, 1, 0), -EINVAL);
  // An ioctl is counted before the missing callback is noticed, so it shows as one call and one
  // failure. The write never reached an owner, so only its failure is counted.
  EXPECT_EQ(proc("knolt/kmodcmddev/stats"),
            "tcmd:\n"
            "  0: # ioctl 0\n"
            "  0: # command 0\n"
            "  0: # notify 0\n"
            "  1: # ioctl 0\n"
            "  1: # command 0\n"
            "  1: # notify 0\n"
            "tnocmd:\n"
            "  0: # ioctl 1 (1 failed)\n"
            "  0: # command 0 (1 failed)\n"
            "  0: # notify 0\n");
}

TEST_F(KmodcmdTest, IoctlGoesToTheOwnerAndFailuresAreCounted) {
  devfile* f = open("tcmd", 1);
  EXPECT_EQ(platform::dev_ioctl(f, 1, 41), 42);
  EXPECT_EQ(platform::dev_ioctl(f, 2, 0), -ENOTTY);
  // The failed ioctl counts as a call as well, hence 2 calls with 1 failure.
  EXPECT_EQ(g_cmd->minors[1].ioctl_count, 2ul);
  EXPECT_EQ(g_cmd->minors[1].ioctl_failed, 1ul);
}

TEST_F(KmodcmdTest, OneOpenerPerMinorAndNoMinorBeyondTheCount) {
  devfile* a = open("tcmd", 0);
  devfile* b = nullptr;
  EXPECT_EQ(platform::dev_open("tcmd", 0, O_RDWR, &b), -EEXIST);
  EXPECT_EQ(-EEXIST, -17);
  open("tcmd", 1);  // the other minor is its own
  // The helper knows only two minors; the device itself refuses any other.
  EXPECT_EQ(platform::dev_open("tcmd", 2, O_RDWR, &b), -ENXIO);
  // An inode for minor 2 made by hand, since dev_open turns that minor away with -ENXIO before the
  // owner's callback could be asked.
  inode ino{MKDEV(MAJOR(cchardevice_devt(g_cmd->chardev)), 2)};
  file fl{};
  fl.f_inode = &ino;
  EXPECT_EQ(kmodcmddev_open(g_cmd, &fl), -ENODEV);
  EXPECT_EQ(-ENODEV, -19);
  // A refused open must leave the file unbound, or later operations would act on a minor it does
  // not hold.
  EXPECT_EQ(fl.private_data, nullptr);
  close(a);
  // Succeeds only because closing `a` made the minor free again.
  open("tcmd", 0);
}

TEST_F(KmodcmdTest, ReleaseFreesQueuedRecordsAndClosedMinorsDropThem) {
  Bytes r = record('E', 0, Bytes(100, 7));
  // Taken before any send, so the comparisons below show both that dropped records leave no memory
  // behind and that release frees the queued ones.
  size_t live = live_allocations();
  EXPECT_EQ(kmodcmd_send(g_cmd, 0, rec(r)), 0);  // nobody reads: dropped
  EXPECT_EQ(kmodcmd_send(g_cmd, 5, rec(r)), 0);  // no such minor
  EXPECT_EQ(kmodcmd_send(nullptr, 0, rec(r)), 0);
  EXPECT_EQ(live_allocations(), live);
  devfile* f = open("tcmd", 0);
  for (int i = 0; i < 3; i++) kmodcmd_send(g_cmd, 0, rec(r));
  EXPECT_EQ(g_cmd->minors[0].queue.len, 3u);
  close(f);
  EXPECT_EQ(g_release_calls, 1);
  EXPECT_EQ(g_cmd->minors[0].queue.len, 0u);
  EXPECT_EQ(live_allocations(), live);
  EXPECT_EQ(g_cmd->minors[0].notify_count, 3ul);  // only sends to an open minor count
  // Reopened, the queue starts empty.
  f = open("tcmd", 0);
  EXPECT_EQ(read(f, 200).first, -EAGAIN);
}

// Whatever the owner answers, the minor must end up closed, empty and open to the next process;
// only the returned code differs, with -EINTR turned into -ERESTARTSYS.
TEST_F(KmodcmdTest, ReleaseFinishesEvenWhenTheOwnerIsInterrupted) {
  struct {
    int owner;
    int want;
  } cases[] = {{-EINTR, -ERESTARTSYS}, {-ERESTARTSYS, -ERESTARTSYS}, {-EIO, -EIO}, {0, 0}};
  for (auto c : cases) {
    g_release_result = c.owner;
    devfile* f = open("tcmd", 1);
    Bytes r = record('R', 1, {9});
    kmodcmd_send(g_cmd, 1, rec(r));
    file* kf = platform::dev_file(f);
    // Called directly to see the return value, which closing through the harness does not give.
    EXPECT_EQ(kf->f_op->release(kf->f_inode, kf), c.want) << c.owner;
    EXPECT_EQ(g_cmd->minors[1].isopen, 0) << c.owner;
    EXPECT_EQ(g_cmd->minors[1].queue.len, 0u) << c.owner;
    EXPECT_EQ(kf->private_data, nullptr);
    // The release has run; the harness's close runs it once more on an
    // unbound file, which must be harmless.
    close(f);
    devfile* again = nullptr;
    // The second release found no bound minor and left isopen alone; a fresh open shows that the
    // minor is usable.
    ASSERT_EQ(platform::dev_open("tcmd", 1, O_RDWR, &again), 0) << c.owner;
    platform::dev_close(again);
  }
}

TEST_F(KmodcmdTest, PollIsReadableOnlyWithARecord) {
  devfile* f = open("tcmd", 0);
  // Writing is reported as possible even on an empty queue, since written records never wait in
  // it.
  EXPECT_EQ(platform::dev_poll(f, POLLIN | POLLOUT | POLLRDNORM, 0), POLLOUT);
  Bytes r = record('P', 0, {});
  kmodcmd_send(g_cmd, 0, rec(r));
  EXPECT_EQ(platform::dev_poll(f, POLLIN | POLLOUT | POLLRDNORM, 0), POLLIN | POLLRDNORM | POLLOUT);
}

TEST_F(KmodcmdTest, ProcListsDevicesWithQueueLengths) {
  open("tcmd", 1);
  Bytes r = record('Q', 0, {});
  kmodcmd_send(g_cmd, 1, rec(r));
  kmodcmd_send(g_cmd, 1, rec(r));
  // Nobody has minor 0 open, so this record is dropped and both its figures stay 0 in the listing.
  kmodcmd_send(g_cmd, 0, rec(r));
  EXPECT_EQ(proc("knolt/kmodcmddev/devices"),
            "tcmd:\n"
            " 0: isopen 0, qlen 0 maxlen 0\n"
            " 1: isopen 1, qlen 2 maxlen 2\n"
            "tnocmd:\n"
            " 0: isopen 0, qlen 0 maxlen 0\n");
  // Removes the last device of the list; the first must still be listed with its queue untouched.
  kmodcmddev_unregister(g_nocmd);
  g_nocmd = nullptr;
  EXPECT_EQ(proc("knolt/kmodcmddev/devices"),
            "tcmd:\n"
            " 0: isopen 0, qlen 0 maxlen 0\n"
            " 1: isopen 1, qlen 2 maxlen 2\n");
}

TEST_F(KmodcmdTest, AllocationFailuresAreReported) {
  devfile* f = open("tcmd", 0);
  expect_error_log("kmodcmd_send: no memory");
  Bytes r = record('M', 0, {1, 2});
  // Makes the next allocation fail, here the single block that holds both entry and record.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(kmodcmd_send(g_cmd, 0, rec(r)), -1);
  platform::alloc_fail_nth(1);
  Bytes cb = {0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(kmodcmd_send_cmdbuf(g_cmd, 0, 'M', reinterpret_cast<const kmodcmd_cmdbuf*>(cb.data())),
            -1);
  EXPECT_EQ(log_count("kmodcmd_send: no memory"), 2u);
  // A length no allocation can satisfy fails the same way, without reading
  // past what the sender has.
  Bytes huge = record('H', 0, {});
  put_be32(&huge[KMODCMD_OFF_LENGTH], 0xFFFFFFFFu);
  // Refused on the length alone, before anything is copied from the 20-byte buffer.
  EXPECT_EQ(kmodcmd_send(g_cmd, 0, rec(huge)), -1);
  platform::alloc_fail_nth(1);
  EXPECT_EQ(write(f, record('W', 0, {})), -ENOMEM);
  // None of the failed sends may have left a record in the queue.
  EXPECT_EQ(read(f, 100).first, -EAGAIN);
}

// The largest record the header's length allows is queued and read back
// whole; one byte more is refused. Either half of its allocation failing
// leaves nothing behind.
TEST_F(KmodcmdTest, TheLargestRecordIsQueued) {
  devfile* f = open("tcmd", 0);
  expect_error_log("kmodcmd_send: no memory");
  // Exactly 4 MiB, header included, which forces the record into a block of its own.
  Bytes big(KMODCMD_HDRLEN + size_t(KMODCMD_MAX_LENGTH));
  big[KMODCMD_OFF_CODE] = 'L';
  put_be32(&big[KMODCMD_OFF_LENGTH], KMODCMD_MAX_LENGTH);
  // Scattered marks through the payload, plus one on the last byte, so that a truncated or shifted
  // copy would not compare equal.
  for (size_t i = KMODCMD_HDRLEN; i < big.size(); i += 4093) big[i] = u8(i);
  big.back() = 0x5A;
  // The first round fails the entry's block, the second the record's block after the entry was
  // already allocated.
  for (u64 n : {1, 2}) {
    platform::alloc_fail_nth(n);
    EXPECT_EQ(kmodcmd_send(g_cmd, 0, rec(big)), -1) << n;
    platform::alloc_fail_nth(0);
  }
  ASSERT_EQ(kmodcmd_send(g_cmd, 0, rec(big)), 0);
  // The fixture's image has only 256 KiB, so this read needs a user space with room for 4 MiB.
  platform::UserSpace us;
  const u32 at = us.map_anywhere(u32(big.size()));
  ASSERT_NE(at, 0u);
  {
    platform::UserSpaceScope scope(&us);
    ASSERT_EQ(platform::dev_read(f, uptr{at}, big.size()), long(big.size()));
  }
  Bytes back(big.size());
  ASSERT_TRUE(us.peek(uptr{at}, back.data(), u32(back.size())));
  EXPECT_TRUE(back == big);
  put_be32(&big[KMODCMD_OFF_LENGTH], KMODCMD_MAX_LENGTH + 1);
  // Keeps the buffer as long as its length field claims, so the refusal is due to the limit alone.
  big.push_back(0);
  EXPECT_EQ(kmodcmd_send(g_cmd, 0, rec(big)), -1);
  // Two failed allocations and one length beyond the limit; all three log the same line.
  EXPECT_EQ(log_count("kmodcmd_send: no memory"), 3u);
}

TEST_F(KmodcmdTest, RegistrationFailures) {
  expect_error_log("kmodcmddev_register: cchardevice_register failed");
  expect_error_log("kmodcmddev_register: kzalloc(");
  // The name is already taken by the fixture's device, so registering the character device fails
  // after the memory was allocated.
  EXPECT_EQ(kmodcmddev_register("tcmd", 1, &cmd_funcs), nullptr);
  platform::alloc_fail_nth(1);
  EXPECT_EQ(kmodcmddev_register("tother", 1, &cmd_funcs), nullptr);
  EXPECT_EQ(log_count("kmodcmddev_register: kzalloc("), 1u);
  // A failed registration must not leave a device node behind.
  EXPECT_FALSE(platform::dev_exists("tother"));
}

// Threaded cases, also run under ThreadSanitizer (suite name ends in Tsan).
class KmodcmdTsan : public KmodcmdTest {};

TEST_F(KmodcmdTsan, SenderQueuesWhileAReaderReads) {
  devfile* f = open("tcmd", 0, O_RDWR);  // blocking reads
  constexpr u32 kRecords = 500;
  std::atomic<bool> go{false};
  std::thread sender([&] {
    while (!go.load()) std::this_thread::yield();
    for (u32 i = 0; i < kRecords; i++) {
      // The word carries the sequence number, which the reader compares to prove that nothing is
      // lost, doubled or reordered. Two payload bytes make each record 22 bytes long.
      Bytes r = record('S', 0, {u8(i), u8(i >> 8)}, i);
      ASSERT_EQ(kmodcmd_send(g_cmd, 0, rec(r)), 0);
    }
  });
  std::thread watcher([&] {
    // /proc and polls run beside both.
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 50; i++) {
      std::string s;
      platform::procfs_read("knolt/kmodcmddev/devices", &s);
      platform::procfs_read("knolt/kmodcmddev/stats", &s);
    }
  });
  go = true;
  for (u32 i = 0; i < kRecords; i++) {
    auto [n, b] = read(f, 64);
    ASSERT_EQ(n, 22) << i;
    ASSERT_EQ(get_be32(&b[KMODCMD_OFF_WORD]), i);
  }
  sender.join();
  watcher.join();
  EXPECT_EQ(g_cmd->minors[0].queue.len, 0u);
  // Only a lower bound is certain: how far the queue grows depends on how the threads are
  // scheduled.
  EXPECT_GE(g_cmd->minors[0].queue.maxlen, 1u);
}

TEST_F(KmodcmdTsan, PollWaitsForASender) {
  devfile* f = open("tcmd", 0, O_RDWR);
  std::thread sender([] {
    Bytes r = record('T', 0, {});
    kmodcmd_send(g_cmd, 0, rec(r));
  });
  // Waits without a time limit, so the test passes whether the record is sent before or after the
  // poll begins.
  long m = platform::dev_poll(f, POLLIN, -1);
  sender.join();
  // Only the requested event comes back, although the device also reports POLLRDNORM and POLLOUT.
  EXPECT_EQ(m, POLLIN);
}

}  // namespace
