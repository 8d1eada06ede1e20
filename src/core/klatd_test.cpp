// "klatd": credits, samples and the 'F' records of the one-second tick, the
// ioctl commands, and the timer's life.
#include "core/klatd.h"

#include <memory>
#include <string>
#include <vector>

#include "connection/dsliface.h"
#include "core/knolt.h"
#include "datapipe/datapipe.h"
#include "ipv6/ip6_ct_table.h"
#include "nat/ipmasq_entry.h"
#include "platform/errno.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/testing/device_files.h"
#include "platform/testing/module_test.h"
#include "platform/time.h"
#include "support/kmodcmd.h"

namespace {

using Bytes = std::vector<u8>;

// One record as samples: each sample's elements as "tag:value" words.
struct Parsed {
  u32 length;
  std::vector<std::string> samples;
};

// Splits the payload by tags alone, since a sample carries no length of its own: the second
// element of tag 8 closes it.
Parsed parse(const Bytes& r) {
  Parsed p{get_be32(&r[KMODCMD_OFF_LENGTH]), {}};
  EXPECT_EQ(r[KMODCMD_OFF_CODE], 'F');
  EXPECT_EQ(r[KMODCMD_OFF_DEV], 0);
  EXPECT_EQ(r.size(), KMODCMD_HDRLEN + p.length);
  std::string cur;
  int u8s = 0;
  for (size_t i = KMODCMD_HDRLEN; i < r.size();) {
    u8 tag = r[i++];
    char buf[64];
    if (tag == 0) {
      snprintf(buf, sizeof buf, "0:%u ", get_be32(&r[i]));
      i += 4;
    } else if (tag == 3) {
      snprintf(buf, sizeof buf, "3:%u.%u.%u.%u ", r[i], r[i + 1], r[i + 2], r[i + 3]);
      i += 4;
    } else if (tag == 6) {
      snprintf(buf, sizeof buf, "6:%02x..%02x ", r[i], r[i + 15]);
      i += 16;
    } else if (tag == 8) {
      snprintf(buf, sizeof buf, "8:%u ", r[i]);
      i += 1;
    } else {
      ADD_FAILURE() << "tag " << int(tag);
      break;
    }
    cur += buf;
    if (tag == 8 && ++u8s == 2) {  // a sample ends with its flag
      cur.pop_back();
      p.samples.push_back(cur);
      cur.clear();
      u8s = 0;
    }
  }
  EXPECT_EQ(cur, "") << "a sample cut short";
  return p;
}

class Klatd : public platform::testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // A fatal failure in the base returns only from the base, so it has to be asked for here.
    if (HasFatalFailure()) return;
    dp_ = std::make_unique<datapipe>();
    dp_->ifacenr = 5;
    entry_ = ipmasqentry_alloc();
    ASSERT_NE(entry_, nullptr);
    entry_->internal_addr = cpu_to_be32(0xC0A8B214);
    // Makes the IPv4 sample's last element 8:1; the IPv6 and hostless flows give 8:2.
    entry_->flags = IPMASQENTRY_FLAG_LATENCY_HOST;
    e6_.internal_addr[0] = 0xfd;
    e6_.internal_addr[15] = 0x42;
  }
  void TearDown() override {
    files_.close_all();
    // The table is global, so a pointer to the fixture's member iface_ must not stay in it.
    for (auto*& i : dslglob.ifaces)
      if (i == &iface_) i = nullptr;
    ipmasq_put(entry_);
    ModuleTest::TearDown();
  }
  // A finished flow of family 4, 6 or none (0), latencies in ns.
  void flow(int family, u32 lan_ns = 2048, u32 wan_ns = 10240) {
    datapipe_flow f{};
    f.ipversion = family == 6 ? 6 : 4;
    // Without a connection entry the flow yields family 0, although its version says 4.
    f.connentry = family == 4 ? static_cast<void*>(entry_) : family == 6 ? static_cast<void*>(&e6_) : nullptr;
    f.lan_latency = lan_ns;
    f.wan_latency = wan_ns;
    klatd_flowlatency_cb(dp_.get(), nullptr, &f);
  }
  // 1000 ms is one period of the timer.
  void tick() { platform::advance(1000); }
  // Drains the queue: the reader is non-blocking, so -EAGAIN marks its end, and any other result
  // of 0 or less fails the test and leaves the loop instead of spinning.
  std::vector<Parsed> records() {
    std::vector<Parsed> out;
    for (;;) {
      auto [n, b] = files_.read(reader_, KLATD_RECORD_LEN);
      if (n == -EAGAIN) break;
      EXPECT_GT(n, 0);
      if (n <= 0) break;
      out.push_back(parse(b));
    }
    return out;
  }
  static std::vector<size_t> counts(const std::vector<Parsed>& rs) {
    std::vector<size_t> c;
    for (const Parsed& p : rs) c.push_back(p.samples.size());
    return c;
  }
  void open_reader() { reader_ = files_.open("klatd", 0, O_RDONLY | O_NONBLOCK); }
  long ioctl(u32 cmd, u32 arg) { return platform::dev_ioctl(ctl_, cmd, arg); }

  platform::UserImage img_{64 * 1024};
  // img_ is declared first, so it outlives files_, which is given its address.
  platform::testing::DeviceFiles files_{&img_};
  platform::devfile* reader_ = nullptr;
  platform::devfile* ctl_ = nullptr;
  std::unique_ptr<datapipe> dp_;
  ipmasqentry* entry_ = nullptr;
  ct_extern e6_{};
  dslinterface iface_{};
};

TEST_F(Klatd, OneRecordOfEachFamilyNewestFirst) {
  open_reader();
  // 1023 >> 10 is 0 and 1024 >> 10 is 1, the edge of one unit.
  flow(0, 1023, 1024);
  flow(6);
  // The largest u32 shifted right by 10 is 4194303; this flow comes last and so stands first in
  // the record.
  flow(4, 0xFFFFFFFF, 0);
  tick();
  auto rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].length, 19u + 31 + 14);
  EXPECT_EQ(rs[0].samples, (std::vector<std::string>{"0:4194303 0:0 3:192.168.178.20 8:5 8:1",
                                                     "0:2 0:10 6:fd..42 8:5 8:2", "0:0 0:1 8:5 8:2"}));
  EXPECT_EQ(klatd.credits, KLATD_CREDITS);
}

TEST_F(Klatd, CreditsBoundTheSamplesOfOneSecond) {
  open_reader();
  // One flow more than there are credits; the last finds the count at 0 and allocates nothing.
  for (int i = 0; i < 129; i++) flow(4);
  EXPECT_EQ(klatd.credits, 0);
  tick();
  auto rs = records();
  size_t total = 0;
  for (size_t n : counts(rs)) total += n;
  EXPECT_EQ(total, 128u);  // the 129th flow was not measured
  EXPECT_EQ(counts(rs), (std::vector<size_t>{52, 52, 24}));  // 52 * 19 = 988 of 1004 bytes
  EXPECT_EQ(klatd.credits, KLATD_CREDITS);
  // A sample that cannot be allocated gives its credit back.
  platform::alloc_fail_nth(1);
  // The callback takes a credit, gets null from kmalloc and returns the credit before it leaves.
  flow(4);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(klatd.credits, KLATD_CREDITS);
}

TEST_F(Klatd, RecordsFillUpToTheirRoom) {
  open_reader();
  // 32 samples of 31 bytes fill 992 of 1004; the 12 bytes left are too few, so 8 samples go to a
  // second record.
  for (int i = 0; i < 40; i++) flow(6);
  tick();
  auto rs = records();
  ASSERT_EQ(counts(rs), (std::vector<size_t>{32, 8}));
  EXPECT_EQ(rs[0].length, 992u);
  // 24 IPv6 and 13 IPv4 samples leave 13 bytes: the sample without a host
  // address needs 14 and starts the next record whole.
  flow(0);
  // The list is newest first, so packing runs in reverse: the hostless flow, pushed first, is
  // packed last, after 24 * 31 + 13 * 19 = 991 bytes.
  for (int i = 0; i < 13; i++) flow(4);
  for (int i = 0; i < 24; i++) flow(6);
  tick();
  rs = records();
  ASSERT_EQ(counts(rs), (std::vector<size_t>{37, 1}));
  EXPECT_EQ(rs[0].length, 991u);
  EXPECT_EQ(rs[1].length, 14u);
}

TEST_F(Klatd, MinorOneArmsNothingAndTheTimerStopsOnceCreditsAreBack) {
  ctl_ = files_.open("klatd", 1, O_RDWR);
  EXPECT_EQ(klatd.credits, 0);
  EXPECT_EQ(klatd.timer, nullptr);
  flow(4);  // no reader: not measured
  EXPECT_EQ(klatd.samples, nullptr);

  open_reader();
  EXPECT_EQ(klatd.credits, KLATD_CREDITS);
  EXPECT_NE(klatd.timer, nullptr);
  flow(4);
  flow(4);
  files_.close(reader_);
  // 128 added, 2 taken, 128 subtracted by the release.
  EXPECT_EQ(klatd.credits, -2);  // two still out
  tick();                        // sent (and dropped: nobody reads)
  EXPECT_EQ(klatd.credits, 0);
  // A tick that sends samples does not test the credits, so stopping takes one more tick.
  EXPECT_NE(klatd.timer, nullptr);
  tick();  // empty, no credits out: the timer stops
  EXPECT_EQ(klatd.timer, nullptr);
  // Reopening arms it again.
  open_reader();
  EXPECT_NE(klatd.timer, nullptr);
  files_.close(reader_);
  tick();
  EXPECT_EQ(klatd.timer, nullptr);
}

TEST_F(Klatd, EnableAndDisableByInterfaceNumber) {
  ctl_ = files_.open("klatd", 1, O_RDWR);
  iface_.number = 5;
  // Fills the slot that the ioctl looks up; slot 4 stays empty for the refusals.
  dslglob.ifaces[5] = &iface_;
  // The last two commands differ from KLATD_IOC_ENABLE only in number or in encoded size, which
  // shows that the whole command word is compared.
  struct Case {
    u32 cmd, arg;
    long want;
  } refusals[] = {
      {KLATD_IOC_ENABLE, 16, -ESRCH},          {KLATD_IOC_ENABLE, 4, -ESRCH},
      {KLATD_IOC_DISABLE, 0xFFFFFFFF, -ESRCH}, {KLATD_IOC_ENABLE, 5, -EINVAL},  // no datapipe
      {_IOW('A', 3, 4), 5, -EINVAL},           {_IOW('A', 1, 8), 5, -EINVAL},
  };
  for (const Case& c : refusals) EXPECT_EQ(ioctl(c.cmd, c.arg), c.want) << std::hex << c.cmd << " " << c.arg;
  iface_.pipe = dp_.get();
  EXPECT_EQ(ioctl(KLATD_IOC_ENABLE, 5), 0);
  EXPECT_EQ(dp_->flow_latency_cb.func, klatd_flowlatency_cb);
  EXPECT_EQ(ioctl(KLATD_IOC_DISABLE, 5), 0);
  EXPECT_EQ(dp_->flow_latency_cb.func, nullptr);

  // An interrupted wait installs nothing.
  platform::inject_signal();
  // The system call path reports -EINTR, while the handler itself, called directly below, returns
  // -ERESTARTSYS.
  EXPECT_EQ(ioctl(KLATD_IOC_ENABLE, 5), -EINTR);
  platform::clear_signal();
  EXPECT_EQ(dp_->flow_latency_cb.func, nullptr);
  platform::inject_signal();
  EXPECT_EQ(platform::dev_file(ctl_)->f_op->unlocked_ioctl(platform::dev_file(ctl_), KLATD_IOC_ENABLE, 5),
            -ERESTARTSYS);
  platform::clear_signal();
}

}  // namespace
