// Hostile PPTP control payloads through the NAT and its PPTP gateway: runs
// of segments in both directions on a LAN client's or a LAN server's
// control connection (see fuzz/alg_session.h), each segment one or more
// messages or fragments of them, the GRE child made, replaced and let go
// as the calls come and go. Nothing may crash, read past a payload or be
// left behind once the table is flushed.
#include <cstddef>
#include <cstdint>

#include "fuzz/alg_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static algfuzz::session s;
  static bool ready = (s.setup(1723), true);
  (void)ready;
  algfuzz::run(s, data, size);
  return 0;
}
