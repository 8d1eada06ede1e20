// Hostile call-signalling payloads through the NAT and its H.323 gateway:
// runs of segments in both directions on a LAN caller's or a LAN callee's
// connection to port 1720 (see fuzz/alg_session.h): SETUPs, CONNECTs that
// prepare H.245 connections bound to the H.245 gateway, TPKT and element
// lengths past the payload. With bit 4 of the first byte the run goes on
// an H.245 connection instead, bound to the H.245 gateway as the
// call-signalling gateway binds it: channel announcements, addresses at
// the payload's end. Nothing may crash, read past a payload or be left
// behind once the table is flushed.
#include <cstddef>
#include <cstdint>

#include "fuzz/alg_session.h"
#include "nat/masqapp_h323.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static algfuzz::session s, h245;
  static bool ready = (s.setup(1720), h245.setup(41720), h245.bind = &masqapp_h245_struct, true);
  (void)ready;
  algfuzz::run(size && (data[0] & 0x10) ? h245 : s, data, size);
  return 0;
}
