/*
 * Drives one in-memory VCC, opened afresh for each test, through sending, receiving, closing,
 * ioctls and the MPOA hook. Tests put their own pop or push on the VCC, as a module taking it over
 * would, and check that the socket's memory counters come back to 0. Those functions and the ioctl
 * hooks report through file-level counters, so a test resets the ones it reads before it starts.
 */
#include "platform/atm.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/errno.h"
#include "platform/testing/kernel_test.h"

namespace {

using platform::testing::KernelTest;

class AtmTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    line_ = platform::atm_line_open(1, 32, 1600);
    ASSERT_NE(line_, nullptr);
    vcc_ = platform::atm_line_vcc(line_);
  }
  void TearDown() override {
    platform::atm_line_free(line_);
    KernelTest::TearDown();
  }
  sk_buff* sdu(unsigned len) {
    sk_buff* skb = alloc_skb(len, GFP_ATOMIC);
    memset(skb_put(skb, len), 0x5A, len);
    return skb;
  }
  platform::AtmLine* line_ = nullptr;
  atm_vcc* vcc_ = nullptr;
};

// A module's own functions on a VCC it took over.
int pops = 0;
atm_vcc* popped_vcc = nullptr;
// Takes off the amount recorded in the packet's control data, which must be read before the free.
// A null packet carries no charge and is only counted.
void my_pop(atm_vcc* vcc, sk_buff* skb) {
  pops++;
  popped_vcc = vcc;
  if (skb) {
    atomic_sub(int(ATM_SKB(skb)->acct_truesize), &vcc->sk.sk_wmem_alloc);
    dev_kfree_skb_any(skb);
  }
}
void (*saved_push)(atm_vcc*, sk_buff*) = nullptr;
int my_pushes = 0;
void my_push(atm_vcc* vcc, sk_buff* skb) {
  my_pushes++;
  if (!skb) {
    saved_push(vcc, nullptr);  // the close goes on to the owner
    return;
  }
  // The charge made before the push is given back first, because truesize is read from the buffer
  // that is freed next.
  atm_return(vcc, int(skb->truesize));
  kfree_skb(skb);
}

TEST_F(AtmTest, SendAndPopKeepTheAccountsBalanced) {
  pops = 0;
  vcc_->pop = my_pop;
  sk_buff* skb = sdu(100);
  unsigned truesize = skb->truesize;
  atm_account_tx(vcc_, skb);
  EXPECT_EQ(ATM_SKB(skb)->vcc, vcc_);
  EXPECT_EQ(atomic_read(&vcc_->sk.sk_wmem_alloc), int(truesize));
  EXPECT_EQ(vcc_->send(vcc_, skb), 0);
  EXPECT_EQ(skb_queue_len(platform::atm_line_in_flight(line_)), 1u);
  // Asks for 4 with one SDU in flight: the result is the number completed, not the number
  // requested.
  EXPECT_EQ(platform::atm_line_transmit_done(line_, 4), 1u);
  EXPECT_EQ(pops, 1);
  EXPECT_EQ(popped_vcc, vcc_);
  EXPECT_EQ(atomic_read(&vcc_->sk.sk_wmem_alloc), 0);
  EXPECT_EQ(atomic_read(&vcc_->stats->tx), 1);
  EXPECT_EQ(platform::atm_line_sent_count(line_), 1u);
  // Too long for the channel: refused, counted, popped.
  sk_buff* big = sdu(1601);
  atm_account_tx(vcc_, big);
  EXPECT_EQ(vcc_->send(vcc_, big), -EINVAL);
  EXPECT_EQ(atomic_read(&vcc_->stats->tx_err), 1);
  // A refused packet still goes through pop, which removes its charge, so the caller must not free
  // it after the error.
  EXPECT_EQ(pops, 2);
  EXPECT_EQ(atomic_read(&vcc_->sk.sk_wmem_alloc), 0);
}

TEST_F(AtmTest, ReceiveIsChargedUntilReturnedAndCloseReachesTheOwner) {
  my_pushes = 0;
  // Saved before the replacement; the other way round my_push would call itself on close.
  saved_push = vcc_->push;
  vcc_->push = my_push;
  const u8 data[] = {0xAA, 0xAA, 0x03, 0x00, 0x80, 0xC2, 0x00, 0x07, 0x00, 0x00, 0x01};
  EXPECT_EQ(platform::atm_line_inject(line_, data, sizeof data), 0);
  EXPECT_EQ(my_pushes, 1);
  EXPECT_EQ(atomic_read(&vcc_->sk.sk_rmem_alloc), 0);  // returned by the receiver
  platform::atm_line_close(line_);
  EXPECT_EQ(my_pushes, 2);
  EXPECT_TRUE(platform::atm_line_owner_closed(line_));
  EXPECT_TRUE(test_bit(ATM_VF_RELEASED, &vcc_->flags));
  EXPECT_FALSE(test_bit(ATM_VF_READY, &vcc_->flags));
  EXPECT_EQ(platform::atm_line_inject(line_, data, sizeof data), -EBADFD);
}

int first_calls = 0, second_calls = 0;
int first_hook(socket*, unsigned cmd, unsigned long) {
  first_calls++;
  return cmd == 1 ? 7 : -ENOIOCTLCMD;
}
int second_hook(socket* sock, unsigned cmd, unsigned long arg) {
  second_calls++;
  // For command 2 with arg 40 the answer is 40 + 1 = 41, which shows that both the socket and the
  // argument reached the hook.
  return cmd == 2 ? int(arg) + (ATM_SD(sock) != nullptr) : -ENOIOCTLCMD;
}

TEST_F(AtmTest, IoctlHooksPassUnknownCommandsOn) {
  first_calls = second_calls = 0;
  atm_ioctl a = {nullptr, first_hook, nullptr};
  atm_ioctl b = {nullptr, second_hook, nullptr};
  register_atm_ioctl(&a);
  register_atm_ioctl(&b);
  socket* sock = platform::atm_line_socket(line_);
  EXPECT_EQ(ATM_SD(sock), vcc_);
  // Command 1 stops at the first hook; command 3 is taken by neither, so -ENOIOCTLCMD (-515) comes
  // back.
  struct Case {
    unsigned cmd;
    int result, first, second;
  } cases[] = {{1, 7, 1, 0}, {2, 41, 1, 1}, {3, -515, 1, 1}};
  for (const Case& c : cases) {
    first_calls = second_calls = 0;
    EXPECT_EQ(platform::atm_socket_ioctl(sock, c.cmd, 40), c.result) << c.cmd;
    EXPECT_EQ(first_calls, c.first) << c.cmd;
    EXPECT_EQ(second_calls, c.second) << c.cmd;
  }
  // The hooks are chained by pointer and live on this stack frame, so they must be off the chain
  // before the test returns.
  deregister_atm_ioctl(&a);
  deregister_atm_ioctl(&b);
  EXPECT_EQ(platform::atm_ioctl_hook_count(), 0u);
}

TEST_F(AtmTest, MpoaStandInRecordsItsCalls) {
  platform::atm_mpoa_clear();
  ASSERT_NE(atm_hook_mpoa_setup, nullptr);
  atm_hook_mpoa_setup(vcc_, 2, 1, nullptr);
  platform::MpoaCall calls[4];
  ASSERT_EQ(platform::atm_mpoa_calls(calls, 4), 1u);
  EXPECT_EQ(calls[0].vcc, vcc_);
  EXPECT_EQ(calls[0].protocol, 2);
  EXPECT_EQ(calls[0].llc, 1);
  platform::atm_mpoa_clear();
}

}  // namespace
