#include "core/knolt_ttyvcc.h"
#include "core/knolt_ttyvcc_testing.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/knolt_frames_testing.h"
#include "core/knolt_net.h"
#include "platform/testing/device_files.h"
#include "platform/time.h"
#include "platform/tty.h"
#include "platform/uaccess.h"
#include "ppp/pppchannel.h"
#include "ppp/ppplib.h"

namespace {

using namespace knolt_frames;
using namespace knolt_ttyvcc_testing;


// The fixture's slot as the tty slot on an in-memory modem line behind an
// open "ppptty", with the daemon's device open.
class TtyRoads : public FrameRoads {
 protected:
  void SetUp() override {
    FrameRoads::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(knolt.ppptty_dev, nullptr);
    rtnl_lock();
    dev_open(knolt.ppptty_dev);
    rtnl_unlock();
    daemon_ = files_.open("knolt", 0, O_RDWR | O_NONBLOCK);
    ASSERT_NE(daemon_, nullptr);
    tty_ = platform::mem_tty_create("ttyUSB0", 1 << 16);
    arg_ = uptr{us_.map_anywhere(64)};
  }
  void TearDown() override {
    if (tty_) platform::mem_tty_free(tty_);
    platform::run_pending();
    // The daemon's close tears down the interface table: the fixture's own
    // interfaces are out of it meanwhile.
    dslinterface* kept[DSLIFACE_MAX];
    memcpy(kept, dslglob.ifaces, sizeof kept);
    memset(dslglob.ifaces, 0, sizeof dslglob.ifaces);
    files_.close_all();
    memcpy(dslglob.ifaces, kept, sizeof kept);
    FrameRoads::TearDown();
  }
  int setd(int disc) {
    u8 b[4];
    put_be32(b, u32(disc));
    us_.poke(arg_, b, 4);
    platform::UserSpaceScope scope(&us_);
    return platform::tty_ioctl(tty_, nullptr, TIOCSETD, arg_.addr);
  }
  // Interface n bound to the tty slot as the serial PPP kind, holding the
  // tty engine.
  dslinterface* bind_serial(unsigned n) {
    dslinterface* i = bind(n, DSLENCAP_RBE, kMacA);
    i->encap = DSLENCAP_ASYNCPPP;
    i->llctype = LLCTYPE_PPP;
    engines_[n] = dslcb_get_pppengine(i, DSLENCAP_ASYNCPPP);
    return i;
  }
  void designate() {
    MutexGuard g(&knolt_vcc_mutex);
    knolt.tty_vcc = vcc_;
  }
  // The 'V' records the daemon reads: "V<slot> <code>".
  std::vector<std::string> v_events() {
    std::vector<std::string> out;
    for (;;) {
      auto [r, b] = files_.read(daemon_, 2048);
      if (r <= 0) {
        break;
      }
      if (b.size() > 20 && b[8] == 'V') out.push_back("V" + std::to_string(b[9]) + " " + std::to_string(b.back()));
    }
    return out;
  }
  static sk_buff* ppp_frame(unsigned len) {
    sk_buff* skb = alloc_skb(len + 64, GFP_ATOMIC);
    skb_reserve(skb, 32);
    u8* p = skb_put(skb, len);
    memset(p, 0x55, len);
    p[0] = 0xFF;
    p[1] = 0x03;
    p[2] = 0x00;
    p[3] = 0x21;
    memset(skb->cb, 0, sizeof skb->cb);
    PPP_CB(skb)->protocol = PPP_IP;
    return skb;
  }

  platform::UserImage img_{64 * 1024};
  platform::testing::DeviceFiles files_{&img_};
  platform::devfile* daemon_ = nullptr;
  tty_struct* tty_ = nullptr;
  uptr arg_;
  platform::UserSpace us_;
};

TEST_F(TtyRoads, OpenAndCloseWithTheDiscipline) {
  EXPECT_EQ(knolt_ttyvcc_open(), -16);  // no tty slot yet
  expect_error_log("ldisc_open failed");
  EXPECT_EQ(setd(N_TEZPPP), -16);
  designate();
  ASSERT_EQ(setd(N_TEZPPP), 0);
  EXPECT_EQ(vcc_->kind, u32(KNOLT_VCC_KIND_TTY));
  EXPECT_EQ(vcc_->encap, u32(DSLENCAP_ASYNCPPP));
  EXPECT_TRUE(knolt_vcc_is_attached(vcc_));
  auto port = platform::tez_pa::find_port("umts");
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(port->type, 2);
  EXPECT_EQ(port->mtu, 1500);
  EXPECT_EQ(knolt_ttyvcc_open(), -16);  // already attached
  ASSERT_EQ(setd(N_TTY), 0);
  EXPECT_FALSE(knolt_vcc_is_attached(vcc_));
  EXPECT_EQ(vcc_->kind, u32(KNOLT_VCC_KIND_ALLOC));
  EXPECT_EQ(knolt.tty_vcc, vcc_);
  EXPECT_EQ(v_events(), (std::vector<std::string>{"V0 0", "V0 1"}));
}

// The slot goes with every hang-up and comes back with the next open of
// the line, while the interface stays bound to it: the frames of the next
// dial reach the interface again.
TEST_F(TtyRoads, InterfaceReceivesAgainAfterTheLineIsOpenedAnew) {
  designate();
  ASSERT_EQ(setd(N_TEZPPP), 0);
  bind_serial(0);
  for (int open = 0; open < 2; open++) {
    if (open) {
      ASSERT_EQ(setd(N_TTY), 0);
      ASSERT_EQ(setd(N_TEZPPP), 0);
    }
    g_got.clear();
    local_bh_disable();
    ttyvcc_receive_frame(nullptr, ppp_frame(100));
    local_bh_enable();
    platform::run_pending();
    ASSERT_EQ(g_got.size(), 1u) << "open " << open;
    EXPECT_EQ(g_got[0].iface, 0u);
  }
  ASSERT_EQ(setd(N_TTY), 0);
}

// The line takes nothing: the channel queues three frames, answers busy for
// the fourth (which the device keeps, with the fifth behind it), and once
// the reader drains the line both leave without another packet; each frame
// counts once.
TEST_F(TtyRoads, BusyFrameLeavesWhenTheLineDrains) {
  designate();
  ASSERT_EQ(setd(N_TEZPPP), 0);
  dslinterface* i = bind_serial(0);
  dial(i);
  platform::run_pending();
  const char modem[] = "\r\nCONNECT\r\n";
  platform::mem_tty_input(tty_, reinterpret_cast<const u8*>(modem), nullptr, int(sizeof modem - 1));
  platform::run_pending();
  // Up once the channel has its number: LCP starts talking.
  channel_up();
  platform::run_pending();
  const auto sent0 = knolt_ppptty.stats.tx_packets;
  u8 out[1 << 16];
  platform::mem_tty_take_output(tty_, out, sizeof out);
  platform::mem_tty_set_room(tty_, 0);

  netdev_queue* q = netdev_get_tx_queue(knolt.ppptty_dev, 0);
  for (int n = 0; n < 5; n++) {
    local_bh_disable();
    ttyvcc_xmit_frame(i, ppp_frame(1000));
    local_bh_enable();
    platform::run_pending();
  }
  EXPECT_EQ(knolt_ppptty.stats.tx_packets - sent0, 3u);
  EXPECT_TRUE(netif_tx_queue_stopped(q));
  EXPECT_EQ(skb_queue_len(&q->qdisc->q), 2u);

  platform::mem_tty_set_room(tty_, 1 << 16);
  platform::run_pending();
  EXPECT_EQ(knolt_ppptty.stats.tx_packets - sent0, 5u);
  EXPECT_EQ(knolt_ppptty.stats.tx_dropped, 0u);
  EXPECT_EQ(skb_queue_len(&q->qdisc->q), 0u);
  EXPECT_GT(platform::mem_tty_take_output(tty_, out, sizeof out), 5000u);
  // The channel's tasklet may still run once after the close.
  expect_error_log("serialchan: tasklet triggered while disconnected");
  ASSERT_EQ(setd(N_TTY), 0);
}

}  // namespace
