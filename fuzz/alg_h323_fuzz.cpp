// Hostile call-signalling payloads through the NAT and its H.323 gateway:
// runs of segments in both directions on a LAN caller's or a LAN callee's
// connection to port 1720 (see fuzz/alg_session.h): SETUPs, CONNECTs that
// prepare H.245 connections bound to the H.245 gateway, TPKT and element
// lengths past the payload. Nothing may crash, read past a payload or be
// left behind once the table is flushed.
#include <cstddef>
#include <cstdint>

#include "fuzz/alg_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static algfuzz::session s;
  static bool ready = (s.setup(1720), true);
  (void)ready;
  algfuzz::run(s, data, size);
  return 0;
}
