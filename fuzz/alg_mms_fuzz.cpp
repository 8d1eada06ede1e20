// Hostile media-server messages through the NAT and its media-server
// gateway: runs of segments on a LAN player's control connection (see
// fuzz/alg_session.h): connects whose UTF-16 transport text names the
// player's TCP or UDP data port, its control connection or nothing that
// parses, texts cut at the payload's end, lengths and padding in every
// relation. Nothing may crash, read past a payload or be left behind once
// the table is flushed.
#include <cstddef>
#include <cstdint>

#include "fuzz/alg_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static algfuzz::session s;
  static bool ready = (s.setup(1755), true);
  (void)ready;
  algfuzz::run(s, data, size);
  return 0;
}
