/*
 * Turns numeric codes into fixed texts by indexing a static table with the code; the bound follows
 * from the table's own size, and a code past its end gets a fallback text instead of a null.
 */
#include "vpn/vpnproto.h"

const char* datapipe_vpnproto2str(u32 proto) {
  static const char* const names[] = {"undefined", "ipsec", "wireguard"};
  return proto < sizeof names / sizeof names[0] ? names[proto] : "vpnproto-invalid";
}

const char* datapipe_vpntunneltype2str(u32 type) {
  static const char* const names[] = {"splittunnel", "fulltunnel-client-only", "fulltunnel-client-only-killswitch",
                                      "fulltunnel", "fulltunnel-killswitch"};
  return type < sizeof names / sizeof names[0] ? names[type] : "vpntunneltype-invalid";
}

const char* datapipe_excludeprotocol2str(u32 proto) {
  static const char* const names[] = {"Not set", "VoIP"};
  return proto < sizeof names / sizeof names[0] ? names[proto] : "Error";
}
