// What the tests of the pipe's own services (online check, BFD echo) share:
// a control-file line handed to its write function as the procfs helper
// would, and the WAN addresses of a test pipe.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "datapipe/datapipe.h"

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

}  // namespace octest
