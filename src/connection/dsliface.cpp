// The DSL interface layer's global record, its upcall table and the texts
// of its codes.
#include "connection/dsliface.h"

#include "config/schemas/qn4cfg.h"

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

const char* dsliface_cfg_name(const dslifaceconfig* cfg) { return cfg ? cfg->name : nullptr; }
u32 dsliface_cfg_encap(const dslifaceconfig* cfg) { return cfg ? u32(cfg->dsl_encap) : 0; }
const vlanparam* dsliface_cfg_vlan(const dslifaceconfig* cfg) { return cfg ? cfg->vlancfg : nullptr; }
u32 dsliface_cfg_hide_address(const dslifaceconfig* cfg) { return cfg ? u32(cfg->hide_interface_address) : 0; }
u32 dsliface_vlan_encap(const vlanparam* vlan) { return vlan ? u32(vlan->vlanencap) : 0; }
u32 dsliface_cfg_media_type(const dslifaceconfig* cfg) {
  return cfg && cfg->sync_group_link ? u32(cfg->sync_group_link->media_type) : 0;
}
const ifaceconfig* dsliface_ifcfg_next(const ifaceconfig* c) { return c->next; }
const char* dsliface_ifcfg_name(const ifaceconfig* c) { return c->name; }
be32 dsliface_ifcfg_ipaddr(const ifaceconfig* c) { return c->ipaddr; }
be32 dsliface_ifcfg_netmask(const ifaceconfig* c) { return c->netmask; }
