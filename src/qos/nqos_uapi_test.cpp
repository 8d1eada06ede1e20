// "knqos" as the QoS daemon uses it: records in the target's layout, the
// errors of bad memory, unknown commands and refused operations, and a
// configuration loaded and started through it.
#include <gtest/gtest.h>

#include <string>

#include "platform/errno.h"
#include "platform/procfs.h"
#include "platform/testing/device_files.h"
#include "platform/testing/module_test.h"
#include "platform/uaccess.h"
#include "qos/nqos.h"
#include "qos/nqos_testing_frames.h"

namespace {

using namespace nqos_frames;

// Drives the "knqos" device as its user would: a helper lays out a record at fixed byte offsets in
// an image of user memory, the record's address goes through ioctl, and the test checks the
// answer, the log and nqosglob. Configuration commands are checked in the copy at active ^ 1,
// which packets do not use yet. After the start command 0x80044179 the last test reads the copy at
// active and sends a packet through the classifier. The device is opened for each test and closed
// before the QoS state is freed.
class Knqos : public platform::testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it must be asked for
    // here before the device is opened.
    if (HasFatalFailure()) return;
    f_ = files_.open("knqos", 0, O_RDWR | O_NONBLOCK);
  }
  void TearDown() override {
    files_.close_all();
    nqos_free_all();
    ModuleTest::TearDown();
  }
  long ioctl(u32 cmd, uptr arg) { return platform::dev_ioctl(f_, cmd, arg.addr); }
  // Signed fields are stored through u16, so an argument of -1 stands in the record as 0xFFFF.
  uptr result(u16 index, s16 tos, s16 vlan, u16 queue, s16 appl, s16 bridge, s16 fwd) {
    return img_.record(14)
        .put16(0, index)
        .put16(2, u16(tos))
        .put16(4, u16(vlan))
        .put16(6, queue)
        .put16(8, u16(appl))
        .put16(10, u16(bridge))
        .put16(12, u16(fwd))
        .addr();
  }
  // Flags take 2 bytes, the text 1024 and the result index 2, which makes 1028. The text is copied
  // last and without a terminator: 1024 characters end just before offset 1026, and one more would
  // overwrite the index.
  uptr classifier(u16 flags, const std::string& text, u16 res) {
    auto r = img_.record(1028);
    r.put16(0, flags).put16(1026, res);
    img_.bytes_at(r.addr() + 2, text.data(), u32(text.size()));
    return r.addr();
  }
  platform::UserImage img_;
  // Takes the address of img_, so img_ has to stay declared before it.
  platform::testing::DeviceFiles files_{&img_};
  platform::devfile* f_ = nullptr;
};

TEST_F(Knqos, ForwardMarksAndTheirErrors) {
  EXPECT_EQ(ioctl(0x80044176, img_.record(4).put16(0, 2).put16(2, 3).addr()), 0);
  // 35 is 0x23, the record's 2 and 3 in one hex digit each.
  EXPECT_EQ(nqosglob.fwdmarks[2], 35u);
  EXPECT_EQ(ioctl(0x80044176, img_.record(4).put16(0, 16).put16(2, 3).addr()), -EIO);
  EXPECT_EQ(ioctl(0x80044176, img_.record(4).put16(0, 1).put16(2, 0xFFFF).addr()), -EINVAL);
  expect_error_log("ADD_FORWARD: dsliface not defined");
  EXPECT_EQ(ioctl(0x800441a1, img_.record(4).put16(0, 2).addr()), 0);
  EXPECT_EQ(nqosglob.fwdmarks[2], 0u);
  EXPECT_EQ(ioctl(0x80044175, img_.record(4).addr()), -EINVAL);
  expect_error_log("nqos_ioctl: got unknown cmd=0x80044175");
  EXPECT_EQ(log_count("nqos_ioctl: got unknown cmd=0x80044175"), 1u);
}

TEST_F(Knqos, RecordsOutsideUserMemoryChangeNothing) {
  // A result record whose last bytes are not mapped.
  const uptr end = img_.base() + (64 * 1024 - 8);
  // Only 8 of the record's 14 bytes lie inside the 64 KiB; the next call has 1000 of 1028.
  EXPECT_EQ(ioctl(0x800e4177, end), -EFAULT);
  EXPECT_EQ(ioctl(0x84044178, img_.base() + (64 * 1024 - 1000)), -EFAULT);
  EXPECT_EQ(ioctl(0x80044176, uptr{0}), -EFAULT);
  EXPECT_EQ(nqosglob.copies[nqosglob.active ^ 1].results[0].used, 0);
  EXPECT_EQ(nqosglob.copies[nqosglob.active ^ 1].groups[NQOS_LAN].cfg.first, nullptr);
}

TEST_F(Knqos, WhitelistSetAndRemoved) {
  const u8 mac[6] = {2, 0, 0, 0, 0, 9};
  auto node = img_.record(12);
  img_.bytes_at(node.addr() + 4, mac, 6);
  EXPECT_EQ(ioctl(0x80044180, node.addr()), 0);
  ASSERT_NE(nqosglob.whitelist, nullptr);
  EXPECT_EQ(tez_clfy_ethersrctab_is_in(nqosglob.whitelist, mac), 1);
  // A null address is an order here, not a fault: it drops the whitelist, while 0x80044176 answers
  // -EFAULT to it.
  EXPECT_EQ(ioctl(0x80044180, uptr{0}), 0);
  EXPECT_EQ(nqosglob.whitelist, nullptr);
}

TEST_F(Knqos, TextsBeyondTheParsersLimitAreRefused) {
  // All 1024 bytes used: cut to 1023 characters, still too long to parse.
  EXPECT_EQ(ioctl(0x84044178, classifier(1, std::string(1024, 'x'), 1)), -EIO);
  // 312 characters fit the field but not the parser; the same rule without the blanks is accepted
  // below.
  EXPECT_EQ(ioctl(0x84044178, classifier(1, "ip.proto udp" + std::string(300, ' '), 1)), -EIO);
  EXPECT_EQ(ioctl(0x84044178, classifier(1, "ip.proto nonsense", 1)), -EIO);
  EXPECT_EQ(nqosglob.copies[nqosglob.active ^ 1].groups[NQOS_LAN].cfg.first, nullptr);
  EXPECT_EQ(ioctl(0x84044178, classifier(1, "ip.proto udp", 1)), 0);
  EXPECT_NE(nqosglob.copies[nqosglob.active ^ 1].groups[NQOS_LAN].cfg.first, nullptr);
}

TEST_F(Knqos, LoadedAndStartedConfigurationClassifies) {
  EXPECT_EQ(ioctl(0x80044170, img_.record(4).put32(0, 0x11).addr()), 0);
  auto appl = img_.record(12).put16(0, 0).put16(10, 7);
  img_.text_at(appl.addr() + 2, 8, "sipXXXXX");  // byte 9 is cut: "sipXXXX", unknown
  EXPECT_EQ(ioctl(0x800c4172, appl.addr()), -EIO);
  expect_error_log("nqos_set_appl: unknown appl type sipXXXX");
  img_.text_at(appl.addr() + 2, 8, "sip");
  EXPECT_EQ(ioctl(0x800c4172, appl.addr()), 0);
  EXPECT_EQ(ioctl(0x800e4177, result(1, 0xB8, -1, 2, -1, -1, -1)), 0);
  EXPECT_EQ(ioctl(0x84044178, classifier(4, "ip.proto icmp", 1)), 0);
  auto rl = img_.record(1040).put16(0, 2).put32(1028, 3).put32(1032, 10).put16(1036, 0);
  img_.text_at(rl.addr() + 2, 1024, "ip.proto icmp");
  EXPECT_EQ(ioctl(0x84104197, rl.addr()), 0);
  auto flow = img_.record(68);
  img_.text_at(flow.addr() + 2, 64, "x");
  EXPECT_EQ(ioctl(0x80444173, flow.addr()), 0);
  EXPECT_EQ(log_count("nqos_add_flow: not implemented"), 1u);
  EXPECT_EQ(ioctl(0x80044179, img_.record(4).addr()), 0);
  std::string text;
  ASSERT_EQ(platform::procfs_read("knolt/nqos/results", &text), 0);
  EXPECT_EQ(text, "results:\n  1: queue 2 tos 184\n");
  sk_buff* skb = skb_of(ip4(1, 0x01, Bytes(8, 0)));
  nqos_local_classify(skb);
  nqos_set_tos(skb);
  nqos_set_skb_prio(skb);
  EXPECT_EQ(skb->tc_index, 0x8100);
  // 0xB9 is the result's tos 0xB8 with the 0x01 given to ip4 kept, so marking must not replace the
  // whole byte.
  EXPECT_EQ(skb->data[1], 0xB9);
  // The upper half, 0x11, is the value loaded by the first command of this test.
  EXPECT_EQ(skb->priority, 0x110003u);
  kfree_skb(skb);
  ASSERT_NE(nqosglob.copies[nqosglob.active].groups[NQOS_RLWAN].cfg.first, nullptr);
  EXPECT_EQ(ioctl(0x80044171, img_.record(4).addr()), 0);
  ASSERT_EQ(platform::procfs_read("knolt/nqos/results", &text), 0);
  EXPECT_EQ(text, "");
  // Written records are refused; nothing is queued to read.
  EXPECT_LT(files_.write(f_, Bytes(20, 0)), 0);
}

}  // namespace
