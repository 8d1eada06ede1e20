// The DSL interface layer's global record, its upcall table and the texts
// of its codes.
#include "connection/dsliface.h"

dslifaceglob dslglob;
const dslifaceenv* dslenv;

const char* dslencap2str(u32 encap) {
  static const char* const names[] = {
      nullptr,      "PPPoE",     "PPPoA/LLC", "PPPoA/RAW", "RBE",      "IP/NLPID", "IP/SNAP", nullptr,
      "IP/RAW",     "RBE+PPPoE", "Inherit",   "Auto",      "AsyncPPP", "LISP",     "GRE-Tunnel",
  };
  if (encap < sizeof names / sizeof names[0] && names[encap]) return names[encap];
  return "<illegal encap>";
}

const char* llctype2str(u32 llctype) {
  switch (llctype) {
    case LLCTYPE_ETHER: return "ether";
    case LLCTYPE_IP: return "ip";
    case LLCTYPE_PPP: return "ppp";
    case LLCTYPE_PPPOE: return "pppoe";
    default: return "unknown";
  }
}

// The core hands its table in once, before the first interface exists.
void dslifaceenv_init(const dslifaceenv* env) { dslenv = env; }
