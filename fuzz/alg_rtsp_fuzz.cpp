// Hostile RTSP texts through the NAT and its RTSP gateway: runs of
// segments in both directions on a LAN client's control connection (see
// fuzz/alg_session.h): SETUPs that open media entries, replies that turn
// them back or let them go, TEARDOWNs, lines cut anywhere and segments
// whose last line has no end. Nothing may crash, read past a payload or be
// left behind once the table is flushed.
#include <cstddef>
#include <cstdint>

#include "fuzz/alg_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static algfuzz::session s;
  static bool ready = (s.setup(554), true);
  (void)ready;
  algfuzz::run(s, data, size);
  return 0;
}
