/*
 * Drives the trace points from both ends: frames go in through kmod_packettrace, wait in the queue
 * of their point, and come out through reads of the matching device minor into simulated user
 * memory. The bytes are compared with the stream format and the counters with
 * kmod_packettrace_get_info. A point must be open before it is traced, and the first successful
 * read of an opening yields only the 24-byte file header, which is why most tests read 24 bytes
 * before they look at records. Allocation failures, user memory faults and a settable clock
 * provide the error cases, and the threaded tests run tracing, reading and configuration at once.
 */
#include "support/kmod_packettrace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/chardev.h"
#include "platform/errno.h"
#include "platform/procfs.h"
#include "platform/testing/device_files.h"
#include "platform/testing/kernel_test.h"
#include "platform/time.h"
#include "platform/uaccess.h"
#include "support/kmod_procfs.h"

namespace {

using platform::devfile;
using Bytes = std::vector<u8>;

constexpr s64 kTime2026 = KMOD_PACKETTRACE_TSTAMP_MIN_NS;

class PacketTraceTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Taken before anything is set up, so TearDown can tell packets left behind by the test from
    // those that were there already.
    live_skbs_ = platform::skb_live_count();
    // The /proc root must exist first; without it the trace points come up without their "stats"
    // and "config" files.
    ASSERT_EQ(kmod_procfs_init("knolt"), 0);
    ASSERT_EQ(knolt_packettrace_init(), 0);
  }
  void TearDown() override {
    files_.close_all();
    kmod_packettrace_exit();
    kmod_procfs_exit();
    // Checked only after the exit, because closing a point leaves its packets queued and it is the
    // exit that frees them. A difference means a test or the module leaked or freed a packet too
    // often.
    EXPECT_EQ(platform::skb_live_count(), live_skbs_);
    KernelTest::TearDown();
  }

  // Non-blocking by default, so a read from an empty queue gives -EAGAIN instead of hanging the
  // test.
  devfile* open(unsigned minor, unsigned flags = O_RDONLY | O_NONBLOCK) {
    return files_.open(KMOD_PACKETTRACE_DEVNAME, minor, flags);
  }
  void close(devfile* f) { files_.close(f); }
  // One read of `count` bytes: the result, and the bytes when it succeeded.
  std::pair<long, Bytes> read(devfile* f, u32 count) { return files_.read(f, count); }

  // An Ethernet frame of `len` bytes stamped at `tstamp`.
  static sk_buff* frame(unsigned len = 60, s64 tstamp = kTime2026 + 1'500'000'123) {
    sk_buff* skb = dev_alloc_skb(len);
    u8* p = skb_put(skb, len);
    // Byte i holds i modulo 256, so a test can tell from a value which offset it came from. Bytes
    // 12 and 13 are then overwritten with the EtherType.
    for (unsigned i = 0; i < len; i++) p[i] = u8(i);
    put_be16(p + 12, ETH_P_IP);
    skb_reset_mac_header(skb);
    skb->tstamp = tstamp;
    return skb;
  }
  // Traces a frame and frees it again (the point keeps its own).
  static void trace(unsigned point, unsigned len = 60, u16 linktype = 1, int sent = 0,
                    s64 tstamp = kTime2026 + 1'500'000'123) {
    // The default stamp lies 1.500000123 s after the limit, late enough to be kept as it is.
    sk_buff* skb = frame(len, tstamp);
    kmod_packettrace(point, skb, linktype, sent);
    kfree_skb(skb);
  }
  static kmod_packettrace_info info(unsigned point) {
    kmod_packettrace_info i{};
    EXPECT_EQ(kmod_packettrace_get_info(point, &i), 0);
    return i;
  }

  platform::UserImage img_{256 * 1024};
  platform::testing::DeviceFiles files_{&img_};

 private:
  size_t live_skbs_ = 0;
};

Bytes file_header(u32 linktype) {
  // Magic, version 2.4, two zero words and the snap length 0x0800 = 2048, spelled out as bytes so
  // that a wrong constant or byte order in the module shows up. The link type follows, high byte
  // first, which makes 24 bytes.
  Bytes h = {0xA1, 0xB2, 0xCD, 0x34, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00};
  for (int i = 3; i >= 0; i--) h.push_back(u8(linktype >> (8 * i)));
  return h;
}

TEST_F(PacketTraceTest, ClosedPointsTakeNothing) {
  trace(0);
  // The first index beyond the points and the largest possible one: both must stop at the bounds
  // check.
  trace(KMOD_PACKETTRACE_NPOINTS);
  trace(~0u);
  for (unsigned i = 0; i < KMOD_PACKETTRACE_NPOINTS; i++) EXPECT_EQ(info(i).qlen, 0u);
  kmod_packettrace_info i;
  EXPECT_EQ(kmod_packettrace_get_info(KMOD_PACKETTRACE_NPOINTS, &i), -1);
}

TEST_F(PacketTraceTest, StartupMarksChangeFlags) {
  // Both ends of each range: 0 is the router point, 1 and 16 are the first and last VCC points, 17
  // and 32 the first and last interface points.
  struct Case {
    unsigned point;
    bool in, out;
  } cases[] = {{0, true, true}, {1, true, false}, {16, true, false}, {17, true, true}, {32, true, true}};
  for (auto c : cases) {
    EXPECT_EQ(info(c.point).changed_on_input, c.in) << c.point;
    EXPECT_EQ(info(c.point).changed_on_output, c.out) << c.point;
  }
  EXPECT_EQ(kmod_packettrace_count(), 33u);
}

TEST_F(PacketTraceTest, FileHeaderNeeds24BytesAndKeepsThePacket) {
  devfile* f = open(5);
  // With no link type configured, the file header cannot be written until a packet supplies one,
  // so even the header has to wait.
  EXPECT_EQ(read(f, 24).first, -EAGAIN) << "nothing queued yet";
  trace(5, 60, 1);
  // A buffer one byte too small must not use up the header; the next read still gets it whole.
  EXPECT_EQ(read(f, 23).first, -EMSGSIZE);
  auto [r, bytes] = read(f, 24);
  ASSERT_EQ(r, 24);
  EXPECT_EQ(bytes, file_header(1)) << "link type 0 takes the first packet's";
  EXPECT_EQ(info(5).qlen, 1u) << "the deciding packet is still queued";
  auto [r2, rec] = read(f, 1000);
  ASSERT_EQ(r2, 24 + 60);
  EXPECT_EQ(info(5).qlen, 0u);
  EXPECT_EQ(info(5).npackets, 1u);
}

TEST_F(PacketTraceTest, ConfiguredLinkTypeWinsOverThePackets) {
  // The configured 14 must appear in the header although the packet traced below says 1.
  kmod_packettrace_set_pcapencap(17, KMOD_PCAP_LINKTYPE_RAW);
  devfile* f = open(17);
  trace(17, 40, 1);
  EXPECT_EQ(read(f, 24).second, file_header(14));
}

TEST_F(PacketTraceTest, ReadReturnsOnlyWholeRecords) {
  devfile* f = open(3);
  for (int i = 0; i < 3; i++) trace(3, 100);
  ASSERT_EQ(read(f, 24).first, 24);
  EXPECT_EQ(read(f, 123).first, -EMSGSIZE) << "one byte short of a record";
  // A record is 24 + 100 = 124 bytes. The buffer of 310 holds two and leaves 62 over, half a
  // record, which must stay unused while the third packet remains queued.
  auto [r, bytes] = read(f, 2 * 124 + 62);
  EXPECT_EQ(r, 2 * 124);
  EXPECT_EQ(info(3).qlen, 1u);
  EXPECT_EQ(read(f, 124).first, 124);
}

TEST_F(PacketTraceTest, RecordHeaderFields) {
  devfile* f = open(18);
  // 7'999'999'999 ns splits into 7 s and 999'999'999 ns, which is 999'999 microseconds; rounding
  // up would carry into the seconds.
  trace(18, 60, 1, /*sent=*/1, kTime2026 + 7'999'999'999);
  // A link type that no other packet uses shows that each record carries the type of its own
  // packet.
  trace(18, 61, 0x1234, /*sent=*/0, kTime2026 + 5);
  ASSERT_EQ(read(f, 24).first, 24);
  auto [r, b] = read(f, 4096);
  ASSERT_EQ(r, 24 + 60 + 24 + 61);
  EXPECT_EQ(get_be32(&b[0]), u32(kTime2026 / NSEC_PER_SEC) + 7);
  EXPECT_EQ(get_be32(&b[4]), 999'999u) << "ns / 1000, rounded down";
  EXPECT_EQ(get_be32(&b[8]), 60u);
  EXPECT_EQ(get_be32(&b[12]), 60u);
  EXPECT_EQ(get_be32(&b[16]), 0u) << "interface index";
  EXPECT_EQ(get_be16(&b[20]), 1) << "link type of the packet";
  EXPECT_EQ(b[22], 4) << "sent";
  EXPECT_EQ(b[23], 0);
  EXPECT_EQ(b[24 + 59], 59) << "packet bytes follow";
  // The second record starts after the first one's 24 + 60 bytes.
  const u8* s = &b[84];
  EXPECT_EQ(get_be32(s + 4), 0u);
  EXPECT_EQ(get_be32(s + 8), 61u);
  EXPECT_EQ(get_be16(s + 20), 0x1234);
  EXPECT_EQ(s[22], 0) << "received";
}

TEST_F(PacketTraceTest, OldTimestampsAreReplacedByTheTimeOfDay) {
  const u64 now = u64(kTime2026) + 3600ull * NSEC_PER_SEC + 250'000'000;
  // Set before tracing, so whichever step replaces a stamp finds this time.
  platform::set_wall_clock_ns(now);
  devfile* f = open(1);
  // One nanosecond before the limit, no stamp at all, and exactly the limit: the first two take
  // the clock's time, the third keeps its own.
  trace(1, 60, 1, 0, kTime2026 - 1);
  trace(1, 60, 1, 0, 0);
  trace(1, 60, 1, 0, kTime2026);
  ASSERT_EQ(read(f, 24).first, 24);
  auto [r, b] = read(f, 4096);
  ASSERT_EQ(r, 3 * 84);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(get_be32(&b[size_t(84 * i)]), u32(now / NSEC_PER_SEC)) << i;
    EXPECT_EQ(get_be32(&b[size_t(84 * i + 4)]), 250'000u) << i;
  }
  // The third record starts at 2 * 84 = 168, its microseconds at 172.
  EXPECT_EQ(get_be32(&b[168]), u32(kTime2026 / NSEC_PER_SEC)) << "exactly 2026 is kept";
  EXPECT_EQ(get_be32(&b[172]), 0u);
}

TEST_F(PacketTraceTest, OutOfBandVlanTagAppearsInTheFrame) {
  devfile* f = open(20);
  sk_buff* skb = frame(60);
  // 0x6007 is priority 3 with VLAN 7. Checking the whole value shows that the priority bits
  // survive as well as the number.
  __vlan_hwaccel_put_tag(skb, cpu_to_be16(ETH_P_8021Q), 0x6007);
  kmod_packettrace(20, skb, 1, 1);
  EXPECT_TRUE(skb_vlan_tag_present(skb)) << "the caller's packet is untouched";
  EXPECT_EQ(skb->len, 60u);
  EXPECT_EQ(get_be16(skb->data + 12), ETH_P_IP);
  kfree_skb(skb);
  ASSERT_EQ(read(f, 24).first, 24);
  auto [r, b] = read(f, 4096);
  ASSERT_EQ(r, 24 + 64);
  EXPECT_EQ(get_be32(&b[8]), 64u);
  EXPECT_EQ(b[22], 4);
  // The 4 tag bytes go between the addresses and the EtherType: bytes 0 to 11 stay, the tag takes
  // 12 to 15, the old EtherType moves from 12 to 16, and byte 14 lands at 18.
  const u8* fr = &b[24];
  EXPECT_EQ(fr[11], 11) << "addresses first";
  EXPECT_EQ(get_be16(fr + 12), ETH_P_8021Q);
  EXPECT_EQ(get_be16(fr + 14), 0x6007);
  EXPECT_EQ(get_be16(fr + 16), ETH_P_IP);
  EXPECT_EQ(fr[18], 14);
}

TEST_F(PacketTraceTest, ClonesUnlessThePathChangesThePacket) {
  open(1);  // VCC point: changed on input only
  // A sent packet is not marked as changed later, so a clone sharing its data is enough. A
  // received one is marked, so the queue needs a private copy or the capture would show the later
  // changes.
  struct Case {
    int sent;
    bool shared;
  } cases[] = {{1, true}, {0, false}};
  for (auto c : cases) {
    sk_buff* skb = frame();
    kmod_packettrace(1, skb, 1, c.sent);
    // This works only while the traced packet is still queued: once a clone is freed, the data no
    // longer counts as shared.
    EXPECT_EQ(bool(skb_cloned(skb)), c.shared) << c.sent;
    kfree_skb(skb);
  }
  EXPECT_EQ(info(1).qlen, 2u);
}

TEST_F(PacketTraceTest, QueueLimitDropsThePacketAfterIt) {
  devfile* f = open(2);
  for (int i = 0; i < KMOD_PACKETTRACE_QLEN; i++) trace(2);
  EXPECT_EQ(info(2).dropped, 0u);
  // The queue now holds its 21 packets, so this one is counted as dropped and the length stays at
  // 21.
  trace(2);
  EXPECT_EQ(info(2).qlen, unsigned(KMOD_PACKETTRACE_QLEN));
  EXPECT_EQ(info(2).maxqlen, unsigned(KMOD_PACKETTRACE_QLEN));
  EXPECT_EQ(info(2).dropped, 1u);
  close(f);
  // Closing the last opening reports the drops in the log.
  EXPECT_EQ(log_count("kmodpackettrace(2): 1 packets dropped"), 1u);
  EXPECT_EQ(info(2).qlen, unsigned(KMOD_PACKETTRACE_QLEN)) << "queued packets wait for the next reader";
  trace(2);
  EXPECT_EQ(info(2).dropped, 1u) << "closed: not even counted";
}

TEST_F(PacketTraceTest, FailedCopiesLoseOnlyThatPacket) {
  devfile* f = open(1);
  // Received takes the copying path and sent the cloning path; in both the first allocation fails.
  for (int sent : {0, 1}) {
    sk_buff* skb = frame();
    platform::alloc_fail_nth(1);
    kmod_packettrace(1, skb, 1, sent);
    platform::alloc_fail_nth(0);
    EXPECT_EQ(info(1).qlen, 0u);
    kfree_skb(skb);
  }
  // Headroom for the tag: the copy succeeds, the room for the tag fails.
  sk_buff* skb = frame();
  __vlan_hwaccel_put_tag(skb, cpu_to_be16(ETH_P_8021Q), 1);
  // The copy has no headroom, and the 4-byte tag needs some, so inserting it forces one more
  // allocation, the one made to fail.
  sk_buff* tight = skb_copy_expand(skb, 0, 0, GFP_ATOMIC);
  platform::alloc_fail_nth(3);  // head, data of the copy; then the new headroom
  kmod_packettrace(1, tight, 1, 1);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(info(1).qlen, 0u);
  kfree_skb(tight);
  kfree_skb(skb);
  EXPECT_EQ(info(1).dropped, 0u) << "memory failures are not drops";
  // No packet got through, so there is still no link type to build a file header from.
  EXPECT_EQ(read(f, 24).first, -EAGAIN);
}

// Each opening gets exactly one file header at its start, however many
// readers come and go on the same point.
TEST_F(PacketTraceTest, EveryOpeningSeesOneWellFormedStream) {
  devfile* a = open(4);
  trace(4);
  ASSERT_EQ(read(a, 24).first, 24);
  ASSERT_EQ(read(a, 4096).first, 84);

  devfile* b = open(4);
  trace(4);
  // Both openings draw from the one queue of the point. This read takes the packet, so b will need
  // another one to get started.
  auto [ra, rec] = read(a, 4096);
  EXPECT_EQ(ra, 84) << "a is mid-stream: a record, not a second file header";
  EXPECT_NE(get_be32(&rec[0]), KMOD_PCAP_MAGIC);

  trace(4);
  // The buffer has room for header and record, yet the header comes alone; the record follows with
  // the next read.
  EXPECT_EQ(read(b, 4096).first, 24) << "b's own stream starts with its header";
  EXPECT_EQ(read(b, 4096).first, 84);

  close(a);
  EXPECT_TRUE(info(4).open) << "b still reads";
  trace(4);
  EXPECT_EQ(read(b, 4096).first, 84);
  close(b);
  EXPECT_FALSE(info(4).open);
  // Counts openings over time, so closing does not lower it.
  EXPECT_EQ(info(4).nopen, 2u);
}

// The packet roads skip their trace calls while no point is open anywhere:
// the word they test follows every opening and closing, of any point.
TEST_F(PacketTraceTest, AnyOpenFollowsEveryOpening) {
  EXPECT_FALSE(kmod_packettrace_any_open());
  // Two openings of one point and one of another: the word must count openings, since a flag
  // cleared by the first close would hide b.
  devfile* a = open(4);
  devfile* b = open(4);
  devfile* c = open(20);
  EXPECT_TRUE(kmod_packettrace_any_open());
  close(a);
  close(c);
  EXPECT_TRUE(kmod_packettrace_any_open()) << "b still reads";
  close(b);
  EXPECT_FALSE(kmod_packettrace_any_open());
}

TEST_F(PacketTraceTest, OpenErrors) {
  devfile* f = nullptr;
  EXPECT_EQ(platform::dev_open(KMOD_PACKETTRACE_DEVNAME, 33, O_RDONLY, &f), -ENXIO);
  devfile* g = open(0);
  file* kf = platform::dev_file(g);
  // Runs the driver's open a second time on a file that is already open. It must refuse and leave
  // the opening count alone, or the point would never count as closed again.
  EXPECT_EQ(kf->f_op->open(kf->f_inode, kf), -EEXIST);
  EXPECT_EQ(info(0).nopen, 1u);
  EXPECT_EQ(platform::dev_ioctl(g, 0x1234, 0), -EINVAL);
}

TEST_F(PacketTraceTest, FaultsLoseNothing) {
  devfile* f = open(6);
  trace(6);
  // Nothing is mapped at 0x10, so the copy to the user fails. The header must count as sent only
  // after a successful copy.
  EXPECT_EQ(platform::dev_read(f, uptr{0x10}, 100), -EFAULT);
  EXPECT_EQ(read(f, 24).first, 24) << "the header was not sent";
  EXPECT_EQ(platform::dev_read(f, uptr{0x10}, 100), -EFAULT);
  EXPECT_EQ(info(6).qlen, 1u);
  EXPECT_EQ(read(f, 100).first, 84);

  // A fault in the second record: the first was delivered and is counted,
  // the second stays queued.
  trace(6);
  trace(6);
  uptr buf = img_.alloc(200);
  // Offset 84 is where the second record begins, and 30 bytes on is past its 24-byte header, so
  // the fault strikes in the packet bytes. The read then reports the 84 bytes already delivered
  // instead of an error.
  img_.space()->fault_at(buf + 84 + 30);
  EXPECT_EQ(platform::dev_read(f, buf, 200), 84);
  img_.space()->clear_faults();
  EXPECT_EQ(info(6).qlen, 1u);
  // One packet from the read before and one from the partial read; the faulted record is not
  // counted.
  EXPECT_EQ(info(6).npackets, 2u);
  EXPECT_EQ(read(f, 200).first, 84);
}

// Threads: in the ThreadSanitizer leg too.
class PacketTraceTsan : public PacketTraceTest {};

TEST_F(PacketTraceTsan, PollAndBlockingReads) {
  // Opened without O_NONBLOCK, so reads on this opening wait for a packet.
  devfile* f = open(7, O_RDONLY);
  // The device is never writable: POLLOUT is asked for here and below and must not come back.
  EXPECT_EQ(platform::dev_poll(f, POLLIN | POLLOUT, 0), 0);
  trace(7);
  EXPECT_EQ(platform::dev_poll(f, POLLIN | POLLRDNORM | POLLOUT, 0), POLLIN | POLLRDNORM);
  ASSERT_EQ(read(f, 24).first, 24);
  ASSERT_EQ(read(f, 100).first, 84);

  // A blocked reader wakes for a packet traced on another processor...
  std::atomic<long> got{0};
  uptr buf = img_.alloc(100);
  // Either thread may run first. If the packet is queued before the read starts, the read returns
  // it at once, so the result is the same 84 bytes.
  std::thread reader([&] { got = platform::dev_read(f, buf, 100); });
  std::thread tracer([] { trace(7); });
  tracer.join();
  reader.join();
  EXPECT_EQ(got.load(), 84);

  // ...and gives up on a signal.
  std::atomic<task_struct*> task{nullptr};
  std::thread waiter([&] {
    // Published before the read so the main thread knows whom to signal. The queue is empty and
    // nobody traces, so only the signal can end the read.
    task = current;
    got = platform::dev_read(f, buf, 100);
  });
  while (!task.load()) std::this_thread::yield();
  // The reader cannot finish without it, so its task is still there.
  platform::inject_signal(task.load());
  waiter.join();
  EXPECT_EQ(got.load(), -EINTR);
}

// The owner reconfigures a point while packets run through it and readers
// look at its configuration: every change arrives whole. A reset clears
// type, link type and change marks at once, so no reader sees a point
// without type that still has a link type or a mark; a name is never a mix
// of two.
TEST_F(PacketTraceTsan, ConfigurationChangesArriveWholeWhileTracing) {
  constexpr unsigned kPoint = 8;
  // A long and a one-character name, so that a half-copied mix would match neither.
  const char* const names[] = {"vcc-1/32-aaaaaaaaaaaaaaaaaaaaaa", "b"};
  auto name_ok = [&](const char* n) {
    return n[0] == 0 || strcmp(n, names[0]) == 0 || strcmp(n, names[1]) == 0;
  };
  kmod_packettrace_reset_config(kPoint);  // start-up marks it without a type
  devfile* f = open(kPoint);
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    // The type is set first and cleared by the reset that ends the round. Seen from outside, a
    // point with type 0 must therefore also have link type 0 and no marks, which the loop below
    // checks.
    for (int i = 0; i < 3000; i++) {
      kmod_packettrace_set_type(kPoint, kmod_packettrace_type_vcc);
      kmod_packettrace_set_name(kPoint, names[i & 1]);
      kmod_packettrace_set_pcapencap(kPoint, KMOD_PCAP_LINKTYPE_PPP);
      kmod_packettrace_changed_on_output(kPoint, i & 1);
      kmod_packettrace_changed_on_input(kPoint, 1);
      kmod_packettrace_reset_config(kPoint);
    }
    stop = true;
  });
  std::thread tracer([&] {
    // Alternates received and sent packets, so both change marks are read while the owner alters
    // them.
    for (int i = 0; !stop; i++) trace(kPoint, 60, 1, i & 1);
  });
  std::thread stream([&] {
    uptr buf = img_.alloc(4096);
    // Reads until the file header arrives. Its link type is 9 if the owner's setting was in place
    // at that moment and otherwise the packet's 1; any other value would be a torn read.
    long first = 0;
    while (!stop && first <= 0) first = platform::dev_read(f, buf, 4096);
    if (first > 0) {
      EXPECT_EQ(first, 24);
      u8 h[24];
      img_.space()->peek(buf, h, sizeof h);
      u32 linktype = get_be32(h + 20);
      EXPECT_TRUE(linktype == 1 || linktype == KMOD_PCAP_LINKTYPE_PPP) << linktype;
    }
    while (!stop) platform::dev_read(f, buf, 4096);
  });
  do {
    kmod_packettrace_info i = info(kPoint);
    if (i.type == kmod_packettrace_type_none) {
      EXPECT_EQ(i.pcaplinktype, 0u);
      EXPECT_EQ(i.changed_on_output, 0);
      EXPECT_EQ(i.changed_on_input, 0);
    }
    EXPECT_TRUE(name_ok(i.name)) << i.name;
    std::string config;
    ASSERT_EQ(platform::procfs_read("knolt/packettrace/config", &config), 0);
    // The file lists only points that have a type, so it is empty when read between a reset and
    // the next set_type.
    if (!config.empty()) {
      // The name is empty only before the first set_name, as a reset keeps it. The link type is 0
      // until set in the round, then 9.
      EXPECT_TRUE(config == "8:vcc::0\n" || config == "8:vcc::9\n" ||
                  config.rfind(std::string("8:vcc:") + names[0] + ":", 0) == 0 ||
                  config.rfind(std::string("8:vcc:") + names[1] + ":", 0) == 0)
          << config;
    }
  } while (!stop);
  owner.join();
  tracer.join();
  stream.join();
  // The owner's last act was a reset, so the type must end at 0.
  EXPECT_EQ(info(kPoint).type, 0u);
}

TEST_F(PacketTraceTest, ConfigurationCalls) {
  kmod_packettrace_set_type(9, kmod_packettrace_type_vcc);
  kmod_packettrace_set_name(9, "vcc-1/32-and-a-name-longer-than-31-characters");
  kmod_packettrace_set_pcapencap(9, 1);
  // Any nonzero flag is stored as 1.
  kmod_packettrace_changed_on_output(9, 5);
  EXPECT_STREQ(info(9).name, "vcc-1/32-and-a-name-longer-than");
  EXPECT_EQ(strlen(info(9).name), 31u);
  EXPECT_EQ(info(9).type, 2u);
  EXPECT_EQ(info(9).changed_on_output, 1);
  kmod_packettrace_reset_config(9);
  EXPECT_EQ(info(9).type, 0u);
  EXPECT_EQ(info(9).changed_on_output, 0);
  EXPECT_EQ(info(9).changed_on_input, 0);
  EXPECT_EQ(info(9).pcaplinktype, 0u);
  EXPECT_STREQ(info(9).name, "vcc-1/32-and-a-name-longer-than") << "the name stays";
  kmod_packettrace_set_name(9, nullptr);
  EXPECT_STREQ(info(9).name, "");
  // Beyond the points: ignored.
  kmod_packettrace_set_type(33, 1);
  // Nothing to check afterwards: the calls must simply not touch memory beyond the array.
  kmod_packettrace_set_name(1000, "x");
  kmod_packettrace_reset_config(33);
}

TEST_F(PacketTraceTest, ProcStatsAndConfig) {
  kmod_packettrace_set_type(0, kmod_packettrace_type_router);
  kmod_packettrace_set_name(0, "dsl");
  kmod_packettrace_set_pcapencap(0, 14);
  kmod_packettrace_set_type(2, kmod_packettrace_type_vcc);
  kmod_packettrace_set_name(2, "vcc-1/32");
  kmod_packettrace_set_pcapencap(2, 1);
  kmod_packettrace_set_type(20, kmod_packettrace_type_dsliface);
  kmod_packettrace_set_name(20, "internet");
  kmod_packettrace_set_type(21, 7);
  devfile* f = open(2);
  // 23 frames: 21 fill the queue and 2 are dropped. After two records are read, 19 remain, which
  // gives the 2, 19, 21, 1 and 2 in the line for point 2 below.
  for (int i = 0; i < KMOD_PACKETTRACE_QLEN + 2; i++) trace(2);
  ASSERT_EQ(read(f, 24).first, 24);
  ASSERT_EQ(read(f, 2 * 84).first, 2 * 84);

  std::string stats;
  ASSERT_EQ(platform::procfs_read("knolt/packettrace/stats", &stats), 0);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = stats.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(stats.substr(at, nl - at + 1));
  // One heading and one line for each of the 33 points.
  ASSERT_EQ(lines.size(), 34u);
  EXPECT_EQ(lines[0], "    state  chg    dropped qlen maxqlen  nopen   npackets\n");
  EXPECT_EQ(lines[1], " 0: closed  IO          0    0       0      0          0\n");
  EXPECT_EQ(lines[2], " 1: closed  I           0    0       0      0          0\n");
  EXPECT_EQ(lines[3], " 2: open    I           2   19      21      1          2\n");
  EXPECT_EQ(lines[33], "32: closed  IO          0    0       0      0          0\n");

  std::string config;
  ASSERT_EQ(platform::procfs_read("knolt/packettrace/config", &config), 0);
  EXPECT_EQ(config, "0:router:dsl:14\n2:vcc:vcc-1/32:1\n20:dsliface:internet:0\n21:???::0\n");

  close(f);
  // Called early to see the /proc directory go; the init after it gives TearDown a module to take
  // down again.
  kmod_packettrace_exit();
  EXPECT_FALSE(platform::procfs_exists("knolt/packettrace"));
  ASSERT_EQ(knolt_packettrace_init(), 0);
}

using PacketTraceInitTest = platform::testing::KernelTest;

TEST_F(PacketTraceInitTest, InitFailsCleanly) {
  expect_error_log("malloc(");
  // The first allocation fails, and the failed init must leave no device and a point count of 0.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(kmod_packettrace_init(33), -1);
  platform::alloc_fail_nth(0);
  EXPECT_FALSE(platform::dev_exists(KMOD_PACKETTRACE_DEVNAME));
  EXPECT_EQ(kmod_packettrace_count(), 0u);
  EXPECT_FALSE(platform::procfs_exists("knolt/packettrace")) << "no /proc root: no files";
  sk_buff* skb = dev_alloc_skb(10);
  // With a count of 0 every index is out of range, so a data path may trace even when init has
  // failed.
  kmod_packettrace(0, skb, 1, 0);
  kfree_skb(skb);
  ASSERT_EQ(kmod_packettrace_init(2), 0);
  EXPECT_TRUE(platform::dev_exists(KMOD_PACKETTRACE_DEVNAME));
  // This fixture does not tear the module down, so the test has to.
  kmod_packettrace_exit();
  EXPECT_FALSE(platform::dev_exists(KMOD_PACKETTRACE_DEVNAME));
}

}  // namespace
