// The serial channel's line discipline: frames written to the tty under the
// 3200-byte rule, the sender stopped and resumed, reads handed on as frames,
// the chat script kept, hang-up on the daemon's going.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/ttychannel.h"
#include "platform/errno.h"
#include "platform/slab.h"
#include "platform/testing/kernel_test.h"
#include "platform/uaccess.h"

namespace {

struct Driver {
  int suspends = 0, resumes = 0;
  std::vector<size_t> frames;
};
Driver drv;

const pppttydriver kDriver = {
    nullptr,
    [](void*, sk_buff*) { drv.suspends++; },
    [](void*) { drv.resumes++; },
    [](void*, sk_buff* skb) {
      drv.frames.push_back(skb->len);
      kfree_skb(skb);
    },
    nullptr,
};

class TtyChannel : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    drv = {};
    ASSERT_EQ(ttychannel_register_ldisc(), 0);
    ASSERT_EQ(ttychannel_engine_init(&kDriver), 0);
    tty_ = platform::mem_tty_create("ttyUSB0", 1000);
    arg_ = us_.map_anywhere(64);
    scope_ = new platform::UserSpaceScope(&us_);
  }
  void TearDown() override {
    if (tty_) platform::mem_tty_free(tty_);
    delete scope_;
    ttychannel_engine_exit();
    ttychannel_unregister_ldisc();
    KernelTest::TearDown();
  }
  int setd(int disc) {
    u8 b[4];
    put_be32(b, u32(disc));
    us_.poke(uptr{arg_}, b, 4);
    return platform::tty_ioctl(tty_, nullptr, TIOCSETD, arg_);
  }
  static sk_buff* frame(unsigned len) {
    sk_buff* skb = alloc_skb(len, GFP_ATOMIC);
    memset(skb_put(skb, len), 0x7e, len);
    return skb;
  }
  size_t drain() {
    u8 buf[4096];
    size_t total = 0;
    while (size_t n = platform::mem_tty_take_output(tty_, buf, sizeof buf)) total += n;
    return total;
  }
  tty_struct* tty_ = nullptr;
  platform::UserSpace us_;
  platform::UserSpaceScope* scope_ = nullptr;
  u32 arg_ = 0;
};

TEST_F(TtyChannel, FlowControlAtThirtyTwoHundredBytes) {
  sk_buff* early = frame(10);
  EXPECT_EQ(ttychannel_xmit(nullptr, early), -1);  // no channel: the caller keeps it
  kfree_skb(early);
  ASSERT_EQ(setd(N_TEZPPP), 0);
  EXPECT_EQ(ttychannel_xmit(nullptr, frame(1500)), 0);
  EXPECT_EQ(platform::mem_tty_output_len(tty_), 1000u);  // 500 wait in the channel
  EXPECT_EQ(ttychannel_xmit(nullptr, frame(1700)), 0);   // 500 + 1000 + 1700 = 3200: still fits
  sk_buff* big = frame(1);
  EXPECT_EQ(ttychannel_xmit(nullptr, big), 1);
  EXPECT_EQ(drv.suspends, 1);
  kfree_skb(big);
  EXPECT_EQ(drv.resumes, 0);
  // The tty drains: the rest follows, and the sender runs again once all
  // is out.
  EXPECT_EQ(drain(), 3200u);
  EXPECT_EQ(drv.resumes, 1);
  EXPECT_EQ(ttychannel_xmit(nullptr, frame(100)), 0);
  EXPECT_EQ(drain(), 100u);
  EXPECT_EQ(drv.resumes, 1);
}

TEST_F(TtyChannel, ReadsAreFramesAndTheLineIsOurs) {
  ASSERT_EQ(setd(N_TEZPPP), 0);
  const u8 a[5] = {1, 2, 3, 4, 5};
  platform::mem_tty_input(tty_, a, nullptr, 5);
  platform::mem_tty_input(tty_, a, nullptr, 2);
  EXPECT_EQ(drv.frames, (std::vector<size_t>{5, 2}));
  // One serial channel in the system.
  tty_struct* other = platform::mem_tty_create("ttyUSB1", 100);
  u8 b[4];
  put_be32(b, N_TEZPPP);
  us_.poke(uptr{arg_}, b, 4);
  EXPECT_EQ(platform::tty_ioctl(other, nullptr, TIOCSETD, arg_), -EBUSY);
  platform::mem_tty_free(other);
  // The daemon gone: the line is hung up and the channel closed.
  ttychannel_nolt_gone();
  sk_buff* skb = frame(10);
  EXPECT_EQ(ttychannel_xmit(nullptr, skb), -1);
  kfree_skb(skb);
}

TEST_F(TtyChannel, ChatScriptKept) {
  const std::string text = "ABORT BUSY \"\" ATZ OK ATD*99#";
  EXPECT_EQ(ttychannel_set_chatscript(text.data(), text.data() + text.size()), 0);
  EXPECT_EQ(std::string(ttychannel_chatscript()), text);
  EXPECT_EQ(ttychannel_set_chatscript(nullptr, nullptr), 0);
  EXPECT_EQ(ttychannel_chatscript(), nullptr);
}

}  // namespace
