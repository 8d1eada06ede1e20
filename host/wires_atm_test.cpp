// The --atm wire: a VCC opened through DIR/dev/atmpvc sends onto
// DIR/atm/LINE with its vpi and vci; what the line's peer sends reaches
// the VCC's push (the socket's own, then an owner's that took the VCC
// over through the ATM ioctl hooks); short line packets and unknown
// channels are dropped and counted; the client's close closes the VCC.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/hostsock.h"
#include "host/knoltd_proto.h"
#include "host/wires.h"
#include "platform/atm.h"
#include "platform/testing/kernel_test.h"

namespace {

using knoltproto::Msg;
using Bytes = std::vector<u8>;

std::mutex g_mu;
std::vector<std::string> g_pushed;
bool g_closed;
constexpr u32 kTakeOver = 0x800461f0;

void owner_push(atm_vcc* vcc, sk_buff* skb) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!skb) {
    g_closed = true;
    return;
  }
  atm_return(vcc, int(skb->truesize));
  g_pushed.emplace_back(reinterpret_cast<char*>(skb->data), skb->len);
  kfree_skb(skb);
}
int hook(socket* sock, unsigned cmd, unsigned long) {
  if (cmd != kTakeOver) return -ENOIOCTLCMD;
  ATM_SD(sock)->push = owner_push;
  return 0;
}
atm_ioctl test_hook = {nullptr, hook, nullptr};

template <typename F>
bool wait_for(F f) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Bytes call(int fd, const Msg& m) {
  EXPECT_EQ(hostsock::send_msg(fd, m.b.data(), m.b.size()), hostsock::Status::ok);
  Bytes b(70000);
  size_t len = 0;
  EXPECT_EQ(hostsock::recv_msg(fd, b.data(), b.size(), &len, 5000), hostsock::Status::ok);
  b.resize(len);
  return b;
}
s32 result(const Bytes& b) { return b.size() >= 8 ? s32(get_be32(&b[4])) : -9999; }

Msg line_pkt(u32 vpi, u32 vci, const std::string& sdu) {
  Msg m;
  m.u32(vpi).u32(vci).text(sdu);
  return m;
}

class WiresAtm : public platform::testing::KernelTest {};

TEST_F(WiresAtm, VccOverTheLineBothWaysAndClosedByTheClient) {
  std::string dir = std::filesystem::temp_directory_path() / ("watm" + std::to_string(::getpid()));
  knoltwires::Spec spec{knoltwires::Kind::atm, "dsl0"};
  std::string err;
  ASSERT_TRUE(knoltwires::wires_start({spec}, dir, &err)) << err;
  register_atm_ioctl(&test_hook);
  int peer = hostsock::connect_to(dir + "/atm/dsl0");
  int pvc = hostsock::connect_to(dir + "/dev/atmpvc");
  ASSERT_GE(peer, 0);
  ASSERT_GE(pvc, 0);

  Msg open;
  open.u32(knoltproto::kOpen).u32(8).u32(35).u32(1500);
  EXPECT_EQ(result(call(pvc, open)), 0);
  int pvc2 = hostsock::connect_to(dir + "/dev/atmpvc");
  EXPECT_EQ(result(call(pvc2, open)), -EADDRINUSE);
  hostsock::close_fd(pvc2);

  // Sent on the VCC: on the line with its vpi and vci.
  Msg w;
  w.u32(knoltproto::kWrite).text("hello");
  EXPECT_EQ(result(call(pvc, w)), 5);
  Bytes got(64);
  size_t len = 0;
  ASSERT_EQ(hostsock::recv_msg(peer, got.data(), got.size(), &len, 5000), hostsock::Status::ok);
  got.resize(len);
  EXPECT_EQ(got, line_pkt(8, 35, "hello").b);

  // From the line: the socket's own push keeps it for the client's read.
  Msg in = line_pkt(8, 35, "first");
  hostsock::send_msg(peer, in.b.data(), in.b.size());
  Msg rd;
  rd.u32(knoltproto::kRead).u32(2048).u32(1);
  Bytes r;
  ASSERT_TRUE(wait_for([&] { return result(r = call(pvc, rd)) != -EAGAIN; }));
  EXPECT_EQ(std::string(r.begin() + 8, r.end()), "first");

  // An owner takes the VCC over through the ioctl hooks; then the line's
  // packets reach its push. Short packets and unknown channels are dropped.
  Msg io;
  io.u32(knoltproto::kIoctl).u32(kTakeOver).u32(0).u32(0);
  EXPECT_EQ(result(call(pvc, io)), 0);
  Msg unknown;
  unknown.u32(knoltproto::kIoctl).u32(0x800461f1).u32(0).u32(0);
  EXPECT_EQ(result(call(pvc, unknown)), -ENOIOCTLCMD);
  u8 runt[7] = {0, 0, 0, 8, 0, 0, 0};
  hostsock::send_msg(peer, runt, sizeof runt);
  Msg other = line_pkt(8, 36, "nobody");
  hostsock::send_msg(peer, other.b.data(), other.b.size());
  Msg second = line_pkt(8, 35, "second");
  hostsock::send_msg(peer, second.b.data(), second.b.size());
  EXPECT_TRUE(wait_for([] {
    std::lock_guard<std::mutex> g(g_mu);
    return !g_pushed.empty();
  }));
  EXPECT_EQ(g_pushed, std::vector<std::string>{"second"});
  knoltwires::AtmLineStats st = knoltwires::atm_line_stats();
  EXPECT_EQ(st.rx_short, 1u);
  EXPECT_EQ(st.rx_unknown, 1u);

  // The client's close closes the VCC.
  hostsock::close_fd(pvc);
  EXPECT_TRUE(wait_for([] {
    std::lock_guard<std::mutex> g(g_mu);
    return g_closed;
  }));
  hostsock::close_fd(peer);
  deregister_atm_ioctl(&test_hook);
  knoltwires::wires_stop();
  EXPECT_FALSE(std::filesystem::exists(dir + "/atm"));
  std::filesystem::remove_all(dir);
}

}  // namespace
