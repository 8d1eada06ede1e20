// RIPv2 against BIRD: bird2 runs in the namespace W at the far end of the TUN
// (tun_pipe_testing.h), its control socket, pid file and log in the test's
// directory. In each authentication mode our route, added after the chain
// connected, reaches bird by its triggered update (not the start-up delay)
// and is withdrawn there at metric 16; we learn bird's static route as a
// RIP route whose next hop is bird, not the pipe's gateway; a wrong
// password, key or key id makes bird's packets ignored with their message.
//
// This runs the module without knoltd: the core's commands and WAN wires
// that start it in knoltd are not part of it.
#include <chrono>
#include <thread>

#include "ipv4/ripv2.h"
#include "tun_pipe_testing.h"

namespace {

using dptest::Bytes;
using namespace tunpipe;

constexpr u32 kGateway = 0xC00002FE;  // 192.0.2.254: the pipe's gateway, not bird

class RipNetns : public TunPipeTest {
 public:
  void SetUp() override {
    DpTest::SetUp();
    start({"ripv2"});
    if (!dp) return;
    dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00));
    dp_set_gateway(dp, cpu_to_be32(kGateway));
    answer_wait_ms = 0;
  }
  std::string birdc(const std::string& cmd) {
    std::string out;
    for (const auto& l : platform::testing::run_lines("ip netns exec " + ns + " birdc -s " + dir + "/bird.ctl " + cmd))
      out += l + "\n";
    return out;
  }
  void start_bird(const std::string& auth) {
    write_file("bird.conf",
               "router id 192.0.2.1;\n"
               "log \"" + dir + "/bird.log\" all;\n"
               "protocol device { scan time 1; }\n"
               "protocol static { ipv4; route 198.18.7.0/24 via \"" + dev + "\"; }\n"
               "protocol rip rip1 {\n  ipv4 { import all; export all; };\n"
               "  interface \"" + dev + "\" { version only; update time 2; " + auth + " };\n}\n");
    peer = new Peer(ns, {"bird", "-f", "-c", dir + "/bird.conf", "-s", dir + "/bird.ctl", "-P", dir + "/bird.pid"},
                    dir + "/bird.out");
    for (int i = 0; i < 100 && access((dir + "/bird.ctl").c_str(), F_OK) != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(access((dir + "/bird.ctl").c_str(), F_OK), 0) << "bird did not start";
    ASSERT_TRUE(sh("ip -n " + ns + " link set " + dev + " multicast on"));
  }
  // Virtual seconds stepped while bird's packets are read for `real_ms`.
  void pump(int real_ms, u32 virtual_secs = 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
    u32 stepped = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (stepped < virtual_secs) {
        platform::advance(1000);
        stepped++;
      }
      pollfd p{wire.fd, POLLIN, 0};
      poll(&p, 1, 20);
      u8 buf[2048];
      for (ssize_t n; (n = read(wire.fd, buf, sizeof buf)) > 0;) {
        wire.back.emplace_back(buf, buf + n);
        dp_rcv_packet(dp, dptest::skb_of(Bytes(buf, buf + n)));
      }
    }
    while (stepped++ < virtual_secs) platform::advance(1000);
  }
  // bird's view of our route, polled for a few seconds: the text, or "".
  std::string bird_route(bool want) {
    std::string r;
    for (int i = 0; i < 40; i++) {
      r = birdc("show route 203.0.113.0/24 all");
      const bool has = r.find("rip1") != std::string::npos;
      if (has == want) return has ? r : "";
      pump(250, 1);
    }
    return want ? "" : r;
  }
  std::string rcvroutes() {
    std::string out;
    ripv2_procfs_show_rcvroutes(dp_module_get(dp, "ripv2"), platform::testing::print_to_string, &out);
    return out;
  }

  // One authentication mode end to end; `wrong` then sets what bird's
  // packets fail with `message`.
  void bird_case(const std::string& bird_auth, void (*ours)(datapipe*), void (*wrong)(datapipe*),
                 const char* message) {
    start_bird(bird_auth);
    if (HasFatalFailure()) return;
    dp_ripv2_receiver_enable(dp);
    ours(dp);
    dpmodchain_connected(&dp->ipv4chain);
    EXPECT_EQ(count_lines("ripv2_startup_delay: start"), 1u);
    // Our route after the connect: its triggered update, within 5 s.
    ASSERT_EQ(dp_ripv2_sender_add_route(dp, cpu_to_be32(0xCB007100), 24, be32{}, 0, 2), 0);
    pump(300, 5);
    const std::string r = bird_route(true);
    EXPECT_NE(r.find("(120/3)"), std::string::npos) << r << birdc("show protocols all rip1");
    EXPECT_NE(r.find("via 192.0.2.2"), std::string::npos) << r;
    // bird's route, learned as kind 3; traffic to it goes to bird, not to
    // the pipe's gateway.
    for (int i = 0; i < 40 && rcvroutes().find("198.18.7.0") == std::string::npos; i++) pump(250);
    EXPECT_NE(rcvroutes().find("family 2 198.18.7.0 255.255.255.0 via"), std::string::npos) << rcvroutes();
    be32 gw{};
    u32 pl = 0;
    EXPECT_EQ(dp_find_route(dp, cpu_to_be32(0xC6120701), &gw, &pl), 0);
    EXPECT_EQ(gw, cpu_to_be32(kServer));
    // Withdrawn at 16: the next periodic update (30 s) carries it.
    ASSERT_EQ(dp_ripv2_sender_add_route(dp, cpu_to_be32(0xCB007100), 24, be32{}, 0, 16), 0);
    pump(500, 31);
    EXPECT_EQ(bird_route(false), "");
    if (wrong) {
      prints.clear();
      wrong(dp);
      for (int i = 0; i < 40 && count_lines(message) == 0; i++) pump(250);
      EXPECT_GE(count_lines(message), 1u);
    }
  }
};

TEST_F(RipNetns, BirdWithoutAuthentication) {
  if (!dp) return;
  if (!have("bird") || !have("birdc")) GTEST_SKIP() << skipped;
  bird_case("authentication none;", [](datapipe* d) { dp_ripv2_sender_auth_none(d); }, nullptr, nullptr);
}

TEST_F(RipNetns, BirdPlaintext) {
  if (!dp) return;
  if (!have("bird") || !have("birdc")) GTEST_SKIP() << skipped;
  bird_case("authentication plaintext; password \"knolt-pw\";",
            [](datapipe* d) { dp_ripv2_sender_auth_passwd(d, "knolt-pw"); },
            [](datapipe* d) { dp_ripv2_sender_auth_passwd(d, "other"); }, "192.0.2.1: passwd mismatch");
}

TEST_F(RipNetns, BirdKeyedMd5) {
  if (!dp) return;
  if (!have("bird") || !have("birdc")) GTEST_SKIP() << skipped;
  bird_case("authentication cryptographic; password \"knolt-md5\" { id 5; algorithm keyed md5; };",
            [](datapipe* d) { dp_ripv2_sender_auth_md5(d, 5, "knolt-md5"); },
            [](datapipe* d) { dp_ripv2_sender_auth_md5(d, 6, "knolt-md5"); }, "192.0.2.1: have no key for keyid 5");
}

// A replayed keyed-MD5 packet from bird is ignored with its message.
TEST_F(RipNetns, BirdMd5Replay) {
  if (!dp) return;
  if (!have("bird") || !have("birdc")) GTEST_SKIP() << skipped;
  start_bird("authentication cryptographic; password \"knolt-md5\" { id 5; algorithm keyed md5; };");
  if (HasFatalFailure()) return;
  dp_ripv2_receiver_enable(dp);
  dp_ripv2_sender_auth_md5(dp, 5, "knolt-md5");
  for (int i = 0; i < 40 && rcvroutes().empty(); i++) pump(250);
  ASSERT_FALSE(rcvroutes().empty());
  const Bytes* last = nullptr;
  for (const Bytes& b : wire.back)
    if (b.size() > 28 && b[9] == 17 && get_be16(&b[22]) == 520 && b[28] == 2) last = &b;
  ASSERT_NE(last, nullptr);
  prints.clear();
  dp_rcv_packet(dp, dptest::skb_of(*last));
  EXPECT_EQ(count_lines("192.0.2.1: wrong sequence"), 1u);
}

}  // namespace
