/*
 * Drives the PPPoA engine through its channel_engine table, with a stub driver that counts and
 * frees frames and stub owner callbacks that log to a shared event list. Setup starts the PPP
 * layer before the engine, and teardown undoes them in reverse. The stub owner hands out whatever
 * next_channel holds at that moment, so a test sets it before connecting.
 */
#include "ppp/pppoa.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "platform/slab.h"
#include "ppp/pppdp.h"
#include "ppp/pppdp_testing.h"
#include "support/ctimer_testing.h"

namespace {

std::vector<std::string> events;
// With -1 the owner refuses a PPP channel, which leaves the slot claimed but unable to receive.
int next_channel;

int t_connected(void*, void*) { return next_channel; }
void t_failed(void*, void*, int, const char*) { events.push_back("failed"); }
void t_closed(void*, int channel) { events.push_back("closed " + std::to_string(channel)); }

int sent;
int t_send(uintptr_t, sk_buff* skb) {
  ++sent;
  kfree_skb(skb);
  return 0;
}
const atmdsl_driver driver = {t_send};

class PppoaTest : public ctimer_testing::WheelTest {
 protected:
  const channel_engine& e = pppoachannel_engine;
  void SetUp() override {
    WheelTest::SetUp();
    events.clear();
    sent = 0;
    next_channel = -1;
    ASSERT_EQ(PPPDP_init(16, nullptr, &pppdpenv), 0);
    ASSERT_EQ(e.init(const_cast<atmdsl_driver*>(&driver)), 0);
  }
  void TearDown() override {
    e.exit();
    PPPDP_exit();
    WheelTest::TearDown();
  }
  void* connect(uintptr_t transport) { return e.connect("", "", transport, nullptr, t_connected, t_failed, t_closed); }
  static sk_buff* frame() {
    sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
    // The start of an LCP frame: protocol 0xc021, code 1, identifier 1.
    memcpy(skb_put(skb, 4), "\xc0\x21\x01\x01", 4);
    return skb;
  }
};

TEST_F(PppoaTest, EngineSlots) {
  EXPECT_STREQ(e.name, "pppoa");
  EXPECT_EQ(e.pppoa, 1u);
  EXPECT_EQ(e.pppoe, 0u);
  EXPECT_EQ(e.async, 0u);
  EXPECT_EQ(e.mtu(nullptr, 0), 1514u);
  EXPECT_EQ(e.speed(nullptr, 0, nullptr), 64000u);
  EXPECT_EQ(e.prio(nullptr, 0), 0u);
}

// Sixteen channels, then none; a channel whose owner gave no PPP channel
// closes without telling the owner.
TEST_F(PppoaTest, SixteenChannelsThenNoneAndCloseWithoutPppChannel) {
  void* ch[PPPOA_NCHANNELS];
  for (int i = 0; i < PPPOA_NCHANNELS; ++i) ASSERT_NE(ch[i] = connect(u32(100 + i)), nullptr);
  EXPECT_EQ(connect(200), nullptr);
  for (void* c : ch) e.close(c, -1);
  EXPECT_TRUE(events.empty());
  // A closed slot can be claimed again, although no owner was told of the close.
  EXPECT_NE(connect(200), nullptr);
}

TEST_F(PppoaTest, CloseWithPppChannelTellsTheOwner) {
  next_channel = 7;
  void* c = connect(5);
  ASSERT_NE(c, nullptr);
  // This engine uses one function for lostsync and close, so either of them ends the channel and
  // reports it.
  e.lostsync(c, 7);
  EXPECT_EQ(events, std::vector<std::string>{"closed 7"});
  e.close(c, 7);  // already free: nothing more
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(PppoaTest, ReceiveWithoutPppChannelFreesTheFrame) {
  ASSERT_NE(connect(5), nullptr);
  EXPECT_EQ(pppoachannel_receive(5, frame()), -1);
  EXPECT_EQ(pppoachannel_receive(6, frame()), -1);
}

TEST_F(PppoaTest, SendGoesToTheDriverOrIsFreed) {
  next_channel = 3;
  void* c = connect(5);
  EXPECT_EQ(e.send(c, 3, frame()), 0);
  EXPECT_EQ(sent, 1);
  e.exit();
  // Exit dropped the driver, so the engine frees this frame itself and the count stays at 1.
  e.send(c, 3, frame());
  EXPECT_EQ(sent, 1);
}

TEST_F(PppoaTest, ShowLines) {
  next_channel = 3;
  connect(5);
  next_channel = -1;
  connect(6);
  std::string text;
  e.show(nullptr, pppdptest::text_print, &text);
  // Channel -1 is printed as an unsigned number, hence 4294967295.
  EXPECT_EQ(text, "0: Cid 3 outgoing\n1: Cid 4294967295 outgoing\n");
}

}  // namespace
