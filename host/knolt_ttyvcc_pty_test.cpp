// The tty slot on the --tty wire, in-process: the serial channel dials
// over the pty with a chat script, then PPP frames sent on the tty slot
// leave through "ppptty" and appear on the pty in async HDLC framing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/knolt_frames_testing.h"
#include "core/knolt_net.h"
#include "core/knolt_ttyvcc.h"
#include "core/knolt_ttyvcc_testing.h"
#include "host/hostnet.h"
#include "host/wires.h"
#include "platform/chardev.h"
#include "platform/time.h"
#include "platform/tty.h"
#include "platform/uaccess.h"
#include "ppp/pppchannel.h"
#include "ppp/ppplib.h"

namespace {

using namespace knolt_frames;
using namespace knolt_ttyvcc_testing;


// Runs the kernel loop until f() holds or five seconds pass.
template <typename F>
bool run_until(F f) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    platform::run_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// What the peer reads from the pty until `want` bytes or a second without.
std::string read_peer(int fd, size_t want) {
  std::string s;
  char buf[4096];
  while (s.size() < want && run_until([&] { return hostnet::wait_readable_for(fd, 1); })) {
    const long n = hostnet::read_frame(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, size_t(n));
  }
  return s;
}

// The frames between flags, control escapes undone.
std::vector<Bytes> hdlc_frames(const std::string& s) {
  std::vector<Bytes> out;
  Bytes cur;
  bool esc = false;
  for (unsigned char c : s) {
    if (c == 0x7E) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else if (c == 0x7D) {
      esc = true;
    } else {
      cur.push_back(esc ? u8(c ^ 0x20) : u8(c));
      esc = false;
    }
  }
  return out;
}

// The tty slot on a --tty wire, the serial channel dialled and LCP
// started: the peer side of the pty in `peer`.
class TtyVccPty : public FrameRoads {
 protected:
  void dial_over_pty(const char* name) {
    dir_ = std::filesystem::temp_directory_path() / ("kttyvcc" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string err;
    ASSERT_TRUE(knoltwires::wires_start({{knoltwires::Kind::tty, name}}, dir_, &err)) << err;
    peer = hostnet::open_peer(dir_ + "/tty/" + name);
    ASSERT_GE(peer, 0);
    // The serial line brought its device up.
    ASSERT_TRUE(knolt.ppptty_dev->flags & IFF_UP);
    {
      MutexGuard g(&knolt_vcc_mutex);
      knolt.tty_vcc = vcc_;
    }
    u8 disc[4];
    put_be32(disc, N_TEZPPP);
    const uptr arg = us_.map_data(disc, 4);
    ASSERT_EQ(platform::dev_open(name, 0, O_RDWR, &f_, &us_), 0);
    ASSERT_EQ(platform::dev_ioctl(f_, TIOCSETD, arg.addr), 0);
    EXPECT_TRUE(knolt_vcc_is_attached(vcc_));

    iface = bind(0, DSLENCAP_RBE, kMacA);
    iface->encap = DSLENCAP_ASYNCPPP;
    iface->llctype = LLCTYPE_PPP;
    engines_[0] = dslcb_get_pppengine(iface, DSLENCAP_ASYNCPPP);
    dial(iface);
    EXPECT_EQ(read_peer(peer, 5), "ATD\r\n");
    ASSERT_TRUE(hostnet::write_frame(peer, "\r\nCONNECT\r\n", 11));
    ASSERT_TRUE(run_until([] { return g_channel >= 0; }));
    // LCP starts: its first request appears on the pty as well.
    channel_up();
    platform::run_pending();
    const std::vector<Bytes> lcp = hdlc_frames(read_peer(peer, 8));
    ASSERT_EQ(lcp.size(), 1u);
    EXPECT_EQ(Bytes(lcp[0].begin(), lcp[0].begin() + 4), (Bytes{0xFF, 0x03, 0xC0, 0x21}));
  }

  // A PPP frame on the tty slot: through the sender, "ppptty" and the
  // channel.
  void send(const Bytes& ppp) {
    sk_buff* skb = alloc_skb(unsigned(ppp.size()) + 64, GFP_ATOMIC);
    skb_reserve(skb, 32);
    memcpy(skb_put(skb, unsigned(ppp.size())), ppp.data(), ppp.size());
    PPP_CB(skb)->protocol = PPP_IP;
    local_bh_disable();
    ttyvcc_xmit_frame(iface, skb);
    local_bh_enable();
  }

  void TearDown() override {
    if (f_) {
      platform::dev_close(f_);
      EXPECT_FALSE(knolt_vcc_is_attached(vcc_));
    }
    hostnet::close_fd(peer);
    knoltwires::wires_stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    FrameRoads::TearDown();
  }

  int peer = -1;
  dslinterface* iface = nullptr;

 private:
  std::string dir_;
  platform::UserSpace us_;
  platform::devfile* f_ = nullptr;
};

TEST_F(TtyVccPty, FramesOfTheSlotAppearOnThePty) {
  ASSERT_NO_FATAL_FAILURE(dial_over_pty("ttyKv"));
  const auto sent0 = knolt_ppptty.stats.tx_packets;
  const Bytes ppp = {0xFF, 0x03, 0x00, 0x21, 0x45, 0x00, 0x7E, 0x7D, 0x11, 0x22};
  send(ppp);
  platform::run_pending();
  const std::vector<Bytes> frames = hdlc_frames(read_peer(peer, ppp.size() + 4));
  ASSERT_EQ(frames.size(), 1u);
  // The frame and its two FCS bytes.
  ASSERT_EQ(frames[0].size(), ppp.size() + 2);
  EXPECT_EQ(Bytes(frames[0].begin(), frames[0].end() - 2), ppp);
  EXPECT_EQ(knolt_ppptty.stats.tx_packets - sent0, 1u);
}

// A peer that stops reading fills the pty: the channel holds its frames
// and suspends the device; once the peer reads again the pty's room wakes
// the tty and every frame arrives, in order, none lost.
TEST_F(TtyVccPty, AFullPtyHoldsFramesUntilThePeerDrainsIt) {
  ASSERT_NO_FATAL_FAILURE(dial_over_pty("ttyKd"));
  const auto sent0 = knolt_ppptty.stats.tx_packets;
  Qdisc* q = netdev_get_tx_queue(knolt.ppptty_dev, 0)->qdisc;
  const auto drops0 = q->qstats.drops;
  constexpr size_t kLen = 1000;
  // Printable bytes only: nothing is escaped, each frame is 1000 bytes
  // plus address, control, protocol, FCS and flags on the line.
  auto frame = [](int n) {
    Bytes ppp(kLen, u8('A' + n % 26));
    ppp[0] = 0xFF, ppp[1] = 0x03, ppp[2] = 0x00, ppp[3] = 0x21;
    return ppp;
  };
  // Until the pty nobody reads is full and the device stopped, then a
  // few more that wait in the device's queue.
  int sent = 0, after = -1;
  while (sent < 1000 && after < 8) {
    send(frame(sent++));
    platform::run_pending();
    if (after >= 0 || netif_tx_queue_stopped(netdev_get_tx_queue(knolt.ppptty_dev, 0))) after++;
  }
  ASSERT_EQ(after, 8) << "the device never stopped";
  EXPECT_LT(knolt_ppptty.stats.tx_packets - sent0, unsigned(sent));

  const std::vector<Bytes> frames = hdlc_frames(read_peer(peer, size_t(sent) * (kLen + 3)));
  ASSERT_EQ(frames.size(), size_t(sent));
  for (int n = 0; n < sent; n++) {
    ASSERT_EQ(frames[size_t(n)].size(), kLen + 2) << n;
    EXPECT_EQ(frames[size_t(n)][4], u8('A' + n % 26)) << n;
  }
  EXPECT_EQ(q->qstats.drops, drops0);
  EXPECT_EQ(knolt_ppptty.stats.tx_packets - sent0, unsigned(sent));
}

}  // namespace
