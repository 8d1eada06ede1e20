// Texts of the IPv6 modes, IPv4-in-IPv6 tunnel types and NAT64 prefix
// sources.
#include "ipv6/ipv6_ops.h"

// Turns numeric codes into names by using the code as index into a constant table, so the order of
// the entries is the mapping. Each bound is computed from its table, and a code past the end gets
// a fixed fallback.
const char* ip6ctl_mode2str(u32 mode) {
  static const char* const names[] = {"off",       "tunnel", "native", "undefined",      "dorvan", "cable",
                                      "automatic", "6rd",    "6to4static", "pelk",       "cableautomatic",
                                      "static",    "nativehost", "undefined", "lisp", "lte", "ipclient",
                                      "static wireguard"};
  return mode < sizeof names / sizeof names[0] ? names[mode] : "undefined";
}

// Code 8 is the last entry, 464xlat; 9 gets the fallback.
const char* ip4_tunnel_type2str(u32 type) {
  static const char* const names[] = {"off",   "static-aftraddr", "static-aftrfqdn", "ds-lite", "ds-lite-only",
                                      "map-t", "map-e",           "lw4o6",           "464xlat"};
  return type < sizeof names / sizeof names[0] ? names[type] : "unknown tunnel type";
}

const char* s46_pref64_source2str(u32 source) {
  static const char* const names[] = {"PCP", "RA", "DNS"};
  return source < sizeof names / sizeof names[0] ? names[source] : "?pref64_source";
}
