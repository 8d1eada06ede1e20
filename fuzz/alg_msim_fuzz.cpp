// Hostile messenger texts through the NAT and its messenger gateway: runs
// of segments on a LAN client's control connection (see
// fuzz/alg_session.h): MSG commands with and without a length, address
// lines in the colon, line and bare forms at either parity, numbers of any
// size, lines cut at the payload's end. Nothing may crash, read past a
// payload or be left behind once the table is flushed.
#include <cstddef>
#include <cstdint>

#include "fuzz/alg_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static algfuzz::session s;
  static bool ready = (s.setup(1863), true);
  (void)ready;
  algfuzz::run(s, data, size);
  return 0;
}
