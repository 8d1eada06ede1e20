// Texts of the IPv4 modes of a pipe.
#include "datapipe/datapipe.h"

const char* ip4ctl_mode2str(u32 mode) {
  static const char* const names[] = {"normal", "4to6 static", "ds-lite", "ds-lite-only", "off", "lisp",
                                      "automatic", "map-t", "map-e", "lw4o6", "softwire only", "464xlat"};
  return mode < sizeof names / sizeof names[0] ? names[mode] : "undefined";
}
