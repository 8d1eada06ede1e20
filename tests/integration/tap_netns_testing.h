// Scenarios whose pipe runs in the test process with its device end on a
// TAP: the far end sits in a namespace of the test, the peers' files in a
// directory of the test's own (kept when `keep_env` is set).
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/schemas/dhcpoptions.h"
#include "datapipe/skbsupport.h"
#include "datapipe/dpenv_standalone.h"
#include "host/wires.h"
#include "platform/testing/pcap_file.h"
#include "support/ctimer.h"
#include "tests/integration/netns_testing.h"

namespace netnstest {

inline std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The frames waiting on the TAP `dev`, each in a new packet buffer handed
// to rcv(skb); runt frames and failed allocations are left out.
template <typename F>
void rcv_frames(const std::string& dev, F rcv) {
  std::vector<knoltwires::Bytes> frames;
  knoltwires::netdev_recv(dev, &frames);
  for (const knoltwires::Bytes& f : frames) {
    if (f.size() < 14) continue;
    sk_buff* s = skb_alloc(unsigned(f.size()));
    if (!s) continue;
    memcpy(s->data, f.data(), f.size());
    rcv(s);
  }
}

class TapNetnsTest : public ::testing::Test {
 protected:
  TapNetnsTest(const char* dirtag, const u8* mac, const char* keep_env) : dirtag_(dirtag), keep_env_(keep_env) {
    memcpy(mac_, mac, 6);
  }
  void SetUp() override {
    dir = platform::testing::temp_file(dirtag_);
    ASSERT_TRUE(sh("mkdir -p " + dir));
    eth = g_id + "e";
  }
  void TearDown() override {
    knoltwires::wires_stop();
    ns.reset();
    if (!getenv(keep_env_)) sh("rm -rf " + dir);
  }
  // A namespace of the test with the TAP in it, up, holding `addr` (a
  // prefix for `ip addr add`) unless empty; null when it could not be made.
  const Ns* wire(const char* tag, const std::string& addr = "") {
    ns = std::make_unique<Ns>(tag);
    const Ns& w = *ns;
    knoltwires::Spec spec{knoltwires::Kind::eth, eth, w.name};
    spec.has_mac = true;
    memcpy(spec.mac, mac_, 6);
    std::string err;
    if (!knoltwires::wires_start({spec}, "", &err)) {
      ADD_FAILURE() << err;
      return nullptr;
    }
    const bool up = wait_for([&] { return sh("ip -n " + w.name + " link show " + eth + " >/dev/null 2>&1"); }, 10) &&
                    (addr.empty() || sh("ip -n " + w.name + " addr add " + addr + " dev " + eth)) &&
                    sh("ip -n " + w.name + " link set " + eth + " up");
    return up ? ns.get() : nullptr;
  }
  std::string dir, eth;
  std::unique_ptr<Ns> ns;

 private:
  const char* dirtag_;
  const char* keep_env_;
  u8 mac_[6];
};

// The scenarios' main: skips (77) without root or /dev/net/tun; the
// datapipe environment and the DHCP option schema in place, the real-time
// driver moving the clock.
inline int run_pipe_main(int argc, char** argv, const char* prefix) {
  if (!can_run(prefix)) return 77;
  ::testing::InitGoogleTest(&argc, argv);
  if (ctimer_kernel_init() < 0) return 1;
  dpstandalone::start(dpstandalone::line, dpstandalone::quiet);
  config_varinit(DHCPOPTIONS_struct, nullptr);
  platform::realtime_start();
  const int r = RUN_ALL_TESTS();
  platform::realtime_stop();
  return r;
}

}  // namespace netnstest
