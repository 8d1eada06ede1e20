// The DSL interface object: the table of 16, the upcall table, creation,
// lookup and destruction, the layer's start and teardown, and the texts of
// its codes.
#include "connection/dsliface.h"

#include <cstring>
#include <utility>

#include "config/schemas/pppcfg.h"
#include "config/schemas/qn4cfg.h"
#include "connection/dsliface_connect.h"
#include "connection/dsliface_pipes.h"
#include "connection/pppoe_etherdevice.h"
#include "connection/dslinterface.h"
#include "connection/netiface.h"
#include "datapipe/datapipe.h"
#include "ipv6/ipv6_ops.h"
#include "nat/ipmasq.h"
#include "platform/kskbtrace.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "ppp/pppdp.h"
#include "qos/tezsgc.h"
#include "support/kmod_procfs.h"
#include "support/stringlist.h"
#include "support/tcclass.h"
#include "support/xxxmsg.h"
#include "vpn/vpn_ops.h"

dslifaceglob dslglob;
const dslifaceenv* dslenv;
// Stays -1 until nolt_setup fetches the debug handle.
int dsliface_redial_handle = -1;

namespace {

constexpr u32 kMediaTypeLte = 5;
constexpr const char* kIpsecName = "tez-ipsec";
constexpr const char* kWireguardName = "tez-wg";
constexpr u8 kClassIpsec = 19;
constexpr u8 kClassWireguard = 22;

// The PPP configuration's IPv4 mode from the interface's.
s32 ppp_mode4(u32 ipv4mode) {
  // Several interface modes fall together: 4 and 5 both become 4, while 6 to 9 and 11 become 5.
  // Mode 10 becomes 6, so the numbers cannot be passed through unchanged.
  switch (ipv4mode) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 4:
    case 5: return 4;
    case 6: case 7: case 8: case 9: case 11: return 5;
    case 10: return 6;
    default: return 0;  // mode4_normal
  }
}

// The PPP configuration's IPv6 mode from the interface's.
s32 ppp_mode6(u32 ipv6mode) {
  // Modes 1 and 3 share the PPP mode 1; 2, 4 to 12 and 15 keep their number. What is left, such as
  // 0, 13 or 14, turns IPv6 off.
  if (ipv6mode == 1 || ipv6mode == 3) return 1;
  if (ipv6mode == 2 || (ipv6mode >= 4 && ipv6mode <= 12) || ipv6mode == 15) return s32(ipv6mode);
  return 0;  // mode6_off
}

// Indexed by the DSLIFACE_SGC_* values, so the rows must keep that order: three receive counters,
// then three transmit counters. The flag makes a counter count egress bytes.
constexpr struct {
  const char* fmt;
  bool egress;
} kCounters[DSLIFACE_NSGC] = {
    {"%s_rx", false}, {"%s_rx_multicast", false}, {"%s_rx_broadcast", false},
    {"%s_tx", true},  {"%s_tx_multicast", true},  {"%s_tx_broadcast", true},
};

// Needs iface->name to be set. The bundle buffer has room for the longest name: 9 characters of
// prefix, 31 of name and the terminator make 41 of 48 bytes.
void make_counters(dslinterface* iface) {
  char bundle[DSLIFACE_NAME_LEN + 16];
  snprintf(bundle, sizeof bundle, "dsliface_%s", iface->name);
  for (unsigned i = 0; i < DSLIFACE_NSGC; i++) {
    tezsgc* sgc = tezsgc_alloc_printf(kCounters[i].fmt, iface->name);
    if (!sgc) continue;  // the interface works without it
    tezsgc_set_count_egress_bytes(sgc, kCounters[i].egress);
    tezsgc_assign_bundle(sgc, bundle);
    iface->sgc[i] = sgc;
  }
}

// Each interface gets two classes from its number: interface 3 marks 35 and 51. Numbers stop at
// 15, so the first class lies in 32 to 47 and the second in 48 to 63, and no two interfaces share
// one of them. Configured routes and the two VPN names add to these.
void mark_classes(dslinterface* iface) {
  u8* set = iface->tcclassset_initial;
  memset(set, 0, sizeof iface->tcclassset_initial);
  set[(iface->number + 32) % 128] = 1;
  set[(iface->number + 48) % 128] = 1;
  for (const STRINGLIST* s = iface->config->tcclassroutes; s; s = s->next) {
    const int v = s->string ? tcclass_name2value(s->string) : 0;
    // Drops class 0, which also stands for an entry without a string, and values that would index
    // past the 128 entries.
    if (v >= 1 && v <= 127) set[v] = 1;
  }
  if (!strcmp(iface->name, kIpsecName)) set[kClassIpsec] = 1;
  if (!strcmp(iface->name, kWireguardName)) set[kClassWireguard] = 1;
  // The dynamic set starts out equal to the initial one.
  memcpy(iface->tcclassset_dynamic, set, sizeof iface->tcclassset_dynamic);
}

// Reads enabled, is_lisp and name, so these must be filled in first. A disabled interface keeps
// both families at the zero from its allocation.
void choose_families(dslinterface* iface, const dslifaceconfig* cfg) {
  if (!iface->enabled) return;
  const bool lte = cfg->sync_group_link && u32(cfg->sync_group_link->media_type) == kMediaTypeLte;
  if (!strcmp(iface->name, kWireguardName) || lte) {
    iface->enabled_ipv4 = 1;
  } else if (iface->is_lisp) {
    iface->enabled_ipv4 = lispglob.neid4 != 0;
    iface->enabled_ipv6 = lispglob.neid6 != 0;
  } else {
    iface->enabled_ipv4 = iface->enabled_ipv6 = 1;
  }
  // An interface without a family is switched off as a whole, for instance a LISP one when neid4
  // and neid6 are both 0.
  if (!iface->enabled_ipv4 && !iface->enabled_ipv6) iface->enabled = 0;
}

}  // namespace

const char* dslencap2str(u32 encap) {
  static const char* const names[] = {
      nullptr,      "PPPoE",     "PPPoA/LLC", "PPPoA/RAW", "RBE",      "IP/NLPID", "IP/SNAP", nullptr,
      "IP/RAW",     "RBE+PPPoE", "Inherit",   "Auto",      "AsyncPPP", "LISP",     "GRE-Tunnel",
  };
  // Codes 0 and 7 have a null entry and codes from 15 on lie past the table; both end in the
  // fallback text, so the result is never null.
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

// Checks its input, allocates, fills in the record and publishes it last. Returns null for a bad
// number, a missing configuration, a taken slot, an overlong name or failed memory. The
// configuration pointers are stored, not copied, so they have to outlive the interface.
dslinterface* dslinterface_create(u32 nr, dslifaceconfig* cfg, const u8* mac1, const u8* mac2,
                                  const ifaceconfig* ifcfg, const servercfg* srvcfg, pppcfg_target* ppptarget,
                                  u32 ipv6mode, u32 ipv4mode) {
  if (!dslenv) bugmsg("setup_dsliface: dslifaceenv_init() not called");
  if (nr >= DSLIFACE_MAX || !cfg) return nullptr;
  // A taken slot keeps its interface: overwriting it would leave the old
  // one with its timers and its VCC link and nobody to destroy it.
  if (dslglob.ifaces[nr]) {
    errmsg("dslinterface_create: interface %u already exists", nr);
    return nullptr;
  }
  const char* name = cfg->name ? cfg->name : "";
  // A name of 31 characters is the longest that fits with its terminator; the strcpy below relies
  // on this check.
  if (strlen(name) >= DSLIFACE_NAME_LEN) {
    errmsg("dslinterface_create: name \"%s\" too long", name);
    return nullptr;
  }
  // The zeroed memory is part of the setup: flags, pointers, counts and connected marks are not
  // set again below.
  auto* iface = static_cast<dslinterface*>(kzalloc(sizeof(dslinterface), GFP_KERNEL));
  if (!iface) {
    errmsg("malloc(%zu) failed", sizeof(dslinterface));
    return nullptr;
  }
  iface->magic[0] = cpu_to_be32(PPPOE_ETHERDEVICE_MAGIC0);
  iface->magic[1] = cpu_to_be32(PPPOE_ETHERDEVICE_MAGIC1);
  strcpy(iface->type, "dsliface");
  strcpy(iface->name, name);

  // A prefix match, so "internet2" counts as an Internet interface too, whereas "lisp" and the VPN
  // names must match in full.
  iface->internet = !strncmp(name, "internet", 8);
  iface->iproute_weight = cfg->weight;
  iface->is_lisp = !strcmp(name, "lisp");
  iface->sync_group = -1;
  iface->enabled = cfg->enabled ? 1 : 0;
  iface->route_control_automatic = 1;
  choose_families(iface, cfg);

  iface->ipv4mode = ipv4mode;
  iface->ipv6mode = ipv6mode;
  iface->config = cfg;
  iface->srvcfg = srvcfg;
  iface->ppptarget = ppptarget;
  iface->ifcfg = ifcfg;
  iface->number = nr;
  iface->automatic_reconnect = 1;

  const u32 code = u32(cfg->dsl_encap);
  // These two encapsulations carry bare IP, so the encapsulation and link type are fixed here and
  // the MAC addresses stay zero. For other codes encap and llctype stay 0 at this point.
  if (code == DSLENCAP_LISP || code == DSLENCAP_GRE) {
    iface->encap = code;
    iface->llctype = LLCTYPE_IP;
  } else {
    if (mac1) memcpy(iface->mac[0], mac1, 6);
    if (mac2) memcpy(iface->mac[1], mac2, 6);
  }
  // Points into the record itself, so a dslinterface cannot be copied bytewise without resetting
  // this pointer.
  iface->own_mac = iface->mac[0];
  // Writes to the caller's configuration: without stay_always_online the interface is not limited
  // to routing while connected.
  if (!cfg->stay_always_online) cfg->only_route_when_connected = 0;
  if (ppptarget) {
    ppptarget->mode4 = ppp_mode4(ipv4mode);
    ppptarget->mode6 = ppp_mode6(ipv6mode);
  }

  iface->lispgroup = -1;
  if (iface->internet) {
    iface->kindflags |= DSLIFACE_KIND_INTERNET | DSLIFACE_KIND_IPSEC_OUTER;
    // Groups are numbered in order of creation: the first Internet interface gets 0, the next 1.
    // With LISP off, or for other interfaces, the group stays -1.
    if (lispglob.enabled) iface->lispgroup = s32(dslglob.lispgroups++);
  }
  if (!strcmp(name, kIpsecName)) iface->kindflags |= DSLIFACE_KIND_IPSEC_VPN;
  if (!strcmp(name, kWireguardName)) iface->kindflags |= DSLIFACE_KIND_WG_VPN;
  if (nr == 0) iface->kindflags |= DSLIFACE_KIND_IFACE0;
  // Comes after the kind flags and the LISP group are settled, as it copies both into the PPP
  // target.
  if (ppptarget) {
    ppptarget->lispgroup = iface->lispgroup;
    ppptarget->is_internet = (iface->kindflags & DSLIFACE_KIND_INTERNET) ? 1 : 0;
    ppptarget->gre_enabled = (iface->kindflags & DSLIFACE_KIND_IFACE0) ? 1 : 0;
    ppptarget->attach_ipsec = (iface->kindflags & DSLIFACE_KIND_IPSEC_OUTER) ? 1 : 0;
  }
  if (ifcfg && ifcfg->name) snprintf(iface->netiface_name, sizeof iface->netiface_name, "%s", ifcfg->name);
  tez_pa_dev_init(&iface->pa_dev);
  make_counters(iface);
  mark_classes(iface);
  // Published once the record is complete, because dsliface_lookup reads the table without the
  // core's lock. The core's callback follows, so it finds the interface in its slot.
  rcu_assign_pointer(dslglob.ifaces[nr], iface);
  dslenv->dslcb_created(iface);
  return iface;
}

// Undoes the creation and whatever was attached since: first the sources of new work, then the
// table entry and the VCC link, then the resources, and the memory last. Null is accepted. The
// configuration records are not freed, as the interface does not own them.
void dslinterface_destroy(dslinterface* iface) {
  if (!iface) return;
  dsliface_stop_timers(iface);
  kskbtrace_free(iface->trace_lo);
  kskbtrace_free(iface->trace_hi);
  iface->trace_lo = iface->trace_hi = nullptr;
  // The core hears of it while the interface can still be found in the table.
  if (dslenv) dslenv->dslcb_freeing(iface);
  // The slot is cleared just when it holds this very interface, so another one under the same
  // number stays in place.
  if (iface->number < DSLIFACE_MAX && dslglob.ifaces[iface->number] == iface)
    rcu_assign_pointer(dslglob.ifaces[iface->number], nullptr);
  // An attach that was never finished leaves the link without the
  // "attached" mark; the receive path must not find a freed interface.
  dsliface_unlink_vcc(iface);
  kfree(iface->orig_username);
  iface->orig_username = nullptr;
  iface->cur_uprefix = nullptr;
  dsliface_delete_node(iface);
  // Taken by reference so that the slot itself is cleared. A slot is null where the allocation in
  // make_counters failed.
  for (tezsgc*& sgc : iface->sgc) {
    if (sgc) tezsgc_free(sgc);
    sgc = nullptr;
  }
  dslinterface_remove_from_route_datapipe(iface);
  // The tunnel would call back into the freed interface.
  if (iface->gretunnel && dpenv) dp_gre_del(static_cast<gre_tunnel*>(iface->gretunnel));
  iface->gretunnel = nullptr;
  // The engine goes back to the core, which gets the interface along with it, so this must happen
  // before the kfree.
  if (iface->pppengine && dslenv) dslenv->dslcb_put_pppengine(iface, iface->pppengine);
  iface->pppengine = nullptr;
  // Once the datapipe environment is gone it has destroyed every pipe.
  if (dpenv) {
    // Reported while the pipe pointer is still set and the pipe still exists.
    ipsec_outer_pipe_gone(dslinterface_get_pipe(iface));
    // One road or the other: a PPP interface is released through its PPP part, and dp_destroy is
    // for a plain pipe. Calling both would release the pipe a second time.
    if (iface->ppp) PPPDP_free_interface(iface->ppp);
    else if (iface->pipe) dp_destroy(iface->pipe);
  }
  iface->ppp = nullptr;
  rcu_assign_pointer(iface->pipe, nullptr);
  kfree(iface);
}

datapipe* dslinterface_get_pipe(const dslinterface* iface) {
  return iface ? rcu_dereference(const_cast<dslinterface*>(iface)->pipe) : nullptr;
}

// Creation does not refuse a name already in use; with duplicates the lowest interface number
// wins.
dslinterface* dslinterface_get_by_name(const char* name) {
  if (!name) return nullptr;
  for (dslinterface* i : dslglob.ifaces)
    if (i && !strcmp(i->name, name)) return i;
  return nullptr;
}

// The open-port answers come back through the pipes' callbacks; the end
// of the query follows them.
int nolt_setup() {
  dsliface_redial_handle = debug_gethandle("redial");
  // The views are optional: a directory that cannot be made is told and
  // the interfaces work without it.
  if (kmod_procfs_init("knolt") == 0) {
    for (auto [dir, name] : {std::pair{&dslglob.dsliface_dir, "dsliface"}, std::pair{&dslglob.netiface_dir, "netiface"}})
      if (!(*dir = kmod_procfs_add_module(name))) errmsg("kmod_procfs_add_module(%s) failed", name);
  }
  // Reports success even without the views; their directory pointers then stay null, which
  // nolt_unsetup checks.
  return 0;
}

// Each interface is detached from its VCC before it is destroyed. With unloading set the LISP
// context and the directories go as well; otherwise the context is just unconfigured and the
// directories stay for the next configuration.
void nolt_unsetup(int unloading) {
  for (dslinterface* i : dslglob.ifaces)
    if (i) {
      dslinterface_detach_vcc(i);
      dslinterface_destroy(i);
    }
  // No interface is left to hold a group, so numbering starts again at 0.
  dslglob.lispgroups = 0;
  knolt_create_netifaces(nullptr, nullptr);
  if (unloading) {
    lispctx_exit(&lispglob);
    if (dslglob.netiface_dir) cprocfs_delete_dir(dslglob.netiface_dir);
    if (dslglob.dsliface_dir) cprocfs_delete_dir(dslglob.dsliface_dir);
    dslglob.netiface_dir = dslglob.dsliface_dir = nullptr;
  } else {
    lispctx_unconfig(&lispglob);
  }
}

// Runs when the interfaces have been created, since both passes walk the table and look at their
// settings.
void nolt_setup_complete() {
  if (dslglob.mode & DSLIFACEGLOB_MODE_SYNC) {
    for (dslinterface* i : dslglob.ifaces)
      if (i && (i->daemonflags & 1) && i->internet && i->vlan_autodetect && i->automatic_reconnect) {
        redial_delay(i, 3);
        // One interface at most gets this redial, the first match in table order.
        break;
      }
  }
  // The value 3 sets both bits of doreconnect, IPv4 and IPv6. It is set here, not at creation, and
  // the reconnect tick does the rest.
  for (dslinterface* i : dslglob.ifaces)
    if (i && i->enabled && i->config->stay_always_online && !i->config->disable_ondemand) i->doreconnect = 3;
}

void nolt_set_boxinfo(const char* t1, const char* t2, const char* t3) {
  const char* texts[3] = {t1, t2, t3};
  // The first text is cut to 15 characters although its row has 64 bytes; the others are cut to
  // 63. A null text is stored as an empty one.
  const size_t sizes[3] = {16, 64, 64};
  for (int k = 0; k < 3; k++) snprintf(dslglob.boxinfo[k], sizes[k], "%s", texts[k] ? texts[k] : "");
}

void nolt_set_ipmasqrange(u32 value) { dslglob.ipmasqrange = value; }

// This accessor and those below up to the media type accept a null record and answer null or 0, so
// callers need not check first.
const char* dsliface_cfg_name(const dslifaceconfig* cfg) { return cfg ? cfg->name : nullptr; }
u32 dsliface_cfg_encap(const dslifaceconfig* cfg) { return cfg ? u32(cfg->dsl_encap) : 0; }
const vlanparam* dsliface_cfg_vlan(const dslifaceconfig* cfg) { return cfg ? cfg->vlancfg : nullptr; }
u32 dsliface_cfg_hide_address(const dslifaceconfig* cfg) { return cfg ? u32(cfg->hide_interface_address) : 0; }
u32 dsliface_vlan_encap(const vlanparam* vlan) { return vlan ? u32(vlan->vlanencap) : 0; }
u32 dsliface_cfg_media_type(const dslifaceconfig* cfg) {
  return cfg && cfg->sync_group_link ? u32(cfg->sync_group_link->media_type) : 0;
}
// The ifaceconfig accessors dereference their argument directly; a loop over the list has to test
// for null before each call.
const ifaceconfig* dsliface_ifcfg_next(const ifaceconfig* c) { return c->next; }
const char* dsliface_ifcfg_name(const ifaceconfig* c) { return c->name; }
be32 dsliface_ifcfg_ipaddr(const ifaceconfig* c) { return c->ipaddr; }
be32 dsliface_ifcfg_netmask(const ifaceconfig* c) { return c->netmask; }

// --- the accelerator node -------------------------------------------------------
//
// The daemon's connects and disconnects and the one-second reconnect tick
// report transitions from different contexts; the node is registered and
// deleted under one short lock so that a check and its action stay together.

namespace {
DEFINE_SPINLOCK(pa_node_lock);
// The caller holds pa_node_lock. A node with a negative pid counts as not registered, so a later
// report tries to register again.
bool node_registered_locked(const dslinterface* iface) { return iface->pa_dev.node && iface->pa_dev.pid >= 0; }
}  // namespace

// When both families connect, the second report finds the node and does nothing, so the parameters
// of the first stay in force.
void dsliface_register_node(dslinterface* iface, const tez_pa_node_param* param) {
  SpinLockBh g(&pa_node_lock);
  if (!node_registered_locked(iface)) tez_pa_dev_node_register(&iface->pa_dev, iface->name, param, 0);
}

// When two disconnect reports meet, the lock lets just one see the node, so one caller gets true
// and the other false.
bool dsliface_delete_node(dslinterface* iface) {
  SpinLockBh g(&pa_node_lock);
  if (!node_registered_locked(iface)) return false;
  tez_pa_dev_node_unregister(&iface->pa_dev);
  return true;
}
