// What the tests of the pipe's own services (online check, BFD echo) share:
// a control-file line handed to its write function as the procfs helper
// would, the WAN addresses of a test pipe, and the fixture that holds it.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/datapipe_testing.h"
#include "datapipe/dpstandin_log.h"

namespace octest {

// One written line, split into words, into a control function.
inline int control_line(cprocfs_write_fn fn, void* arg, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  std::vector<char*> argv;
  for (auto& s : w) argv.push_back(s.data());
  argv.push_back(nullptr);
  return fn(arg, int(w.size()), argv.data());
}

// The pipe named "wan" with debug output on, its MAC and its own addresses.
inline void wan_pipe(datapipe* dp, u32 own4, const u8* own6) {
  dp_setname(dp, "wan");
  dp_set_debug(dp, 1);
  const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  dp_set_macaddr(dp, mac);
  dp_set_ipaddr(dp, cpu_to_be32(own4), cpu_to_be32(own4));
  dp_set_ipv6_gua(dp, own6, nullptr);
}

// A fixture whose pipe holds the service's two instances, remade at will
// (what the device end saw is forgotten then) and destroyed after the test.
class ServicePipeTest : public dptest::DpTest {
 protected:
  void TearDown() override {
    if (dp) dp_destroy(dp);
    dp = nullptr;
    dp_standin_log_clear();
    DpTest::TearDown();
  }
  void remake(u32 pkttype, std::initializer_list<const char*> modules, u32 own4, const u8* own6) {
    if (dp) dp_destroy(dp);
    snd_.packets.clear();
    snd_.events.clear();
    rcv_.events.clear();
    dp = pipe(pkttype, 0, modules);
    ASSERT_NE(dp, nullptr);
    wan_pipe(dp, own4, own6);
  }
  datapipe* dp = nullptr;
};

}  // namespace octest
