#include "core/knolt_procfs.h"

#include <cstdio>
#include <cstring>

#include "config/schemas/qn4cfgtypes.h"
#include "connection/dsliface.h"
#include "core/knolt.h"
#include "datapipe/dphelper.h"
#include "platform/netdevice.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "support/cinitexit.h"
#include "support/ctimer.h"
#include "support/kmod_procfs.h"
#include "vpn/ipsecassoc.h"
#include "vpn/vpnproto.h"

namespace {

// A VLAN parameter as it was when copied; `present` false: none.
struct vlan_copy {
  bool present;
  vlanparam v;
};

// The global record's parameters are embedded: present when vlanencap is
// nonzero.
vlan_copy copy_vlan(const vlanparam& p) {
  vlan_copy c{};
  if (p.vlanencap) {
    c.present = true;
    c.v = p;
  }
  return c;
}

vlan_copy copy_vlan(const vlanparam* p) {
  vlan_copy c{};
  if (p) {
    c.present = true;
    c.v = *p;
  }
  return c;
}

// One slot as the views print it.
struct vcc_snap {
  int number;
  char name[KNOLT_VCC_NAME_LEN];
  u32 flags;
  u32 kind;
  u32 vpi;
  u32 vci;
  u32 encap;
  u32 mcupstream;
  u32 ipbridge;
  u32 sync_group;
  bool insync;
  u8 onlinemonitor;
  bool has_dev;
  char dev[IFNAMSIZ];
  vlan_copy vlan;
  vlan_copy outer;
  int nifaces;
  char ifaces[DSLIFACE_MAX][DSLIFACE_NAME_LEN];
};

struct syncgroup_snap {
  knolt_syncgroup g;
};

struct table_snap {
  vcc_snap vccs[KNOLT_MAX_VCC];
  syncgroup_snap groups[KNOLT_MAX_SYNCGROUP];
};

// Under knolt_vcc_mutex.
void snap_vcc(knolt_vcc* v, vcc_snap* s) {
  memset(s, 0, sizeof(*s));
  s->number = int(v->number);
  memcpy(s->name, v->name, sizeof(s->name));
  s->name[sizeof(s->name) - 1] = 0;
  s->flags = __atomic_load_n(&v->flags, __ATOMIC_ACQUIRE);
  s->kind = v->kind;
  s->vpi = v->vpi;
  s->vci = v->vci;
  s->encap = v->encap;
  s->mcupstream = v->mcupstream;
  s->ipbridge = v->ipbridge;
  s->sync_group = v->sync_group;
  s->insync = knolt_vcc_insync(v);
  s->onlinemonitor = v->onlinemonitor;
  if (v->dev) {
    s->has_dev = true;
    snprintf(s->dev, sizeof(s->dev), "%s", v->dev->name);
  }
  s->vlan = copy_vlan(v->vlan);
  s->outer = copy_vlan(v->outer_vlan);
  ReadLockBh guard(&v->receivers_lock);
  for (dslinterface* i = v->receivers; i && s->nifaces < DSLIFACE_MAX; i = i->next_on_vcc)
    snprintf(s->ifaces[s->nifaces++], DSLIFACE_NAME_LEN, "%s", i->name);
}

// The whole table (null when memory is short: the file is then empty).
table_snap* snap_table() {
  auto* t = static_cast<table_snap*>(kmalloc(sizeof(table_snap), GFP_KERNEL));
  if (!t) return nullptr;
  MutexGuard g(&knolt_vcc_mutex);
  for (int i = 0; i < KNOLT_MAX_VCC; i++) snap_vcc(&knolt.vccs[i], &t->vccs[i]);
  for (int i = 0; i < KNOLT_MAX_SYNCGROUP; i++) t->groups[i].g = knolt.syncgroups[i];
  return t;
}

const char* kind_label(u32 kind) {
  static const char* const labels[] = {" free  ", " alloc", " adsl  ", " ether ", " tty   ", " pppoe "};
  return kind < sizeof(labels) / sizeof(labels[0]) ? labels[kind] : "";
}

void print_vcc_snap(const vcc_snap& s, cprocfs_print_fn print, void* pctx) {
  print(pctx, "%3d: %-12s:", s.number, s.name);
  print(pctx, "%s", kind_label(s.kind));
  if (s.flags & KNOLT_VCC_ATTACHED) print(pctx, " attached");
  if (s.kind == KNOLT_VCC_KIND_ATM) print(pctx, " vcc %u,%u", s.vpi, s.vci);
  print(pctx, " %s", dslencap2str(s.encap));
  if (s.mcupstream) print(pctx, " mcupstream");
  if (s.ipbridge) print(pctx, " ipbridge");
  print(pctx, " sg %d", int(s.sync_group));
  if (s.has_dev) print(pctx, " dev %s", s.dev);
  print(pctx, " %ssync", s.insync ? "" : "no");
  if (s.insync) print(pctx, " %s", (s.flags & KNOLT_VCC_UP) ? "up" : "down");
  print(pctx, "\n");
  if (s.vlan.present) {
    print(pctx, "%3d:", s.number);
    print_vlanparam(&s.vlan.v, print, pctx);
    print(pctx, "\n");
  }
  if (s.outer.present) {
    print(pctx, "%3d: outer", s.number);
    print_vlanparam(&s.outer.v, print, pctx);
    print(pctx, "\n");
  }
  if (s.nifaces) {
    print(pctx, "%3d: interfaces", s.number);
    for (int i = 0; i < s.nifaces; i++) print(pctx, " %s", s.ifaces[i]);
    print(pctx, "\n");
  }
}

// ---- "global" ----

// "%d %s" of a special slot, or "not set".
struct slot_ref {
  bool set;
  int number;
  char name[KNOLT_VCC_NAME_LEN];
};

slot_ref ref_of(const knolt_vcc* v) {
  slot_ref r{};
  if (v) {
    r.set = true;
    r.number = int(v->number);
    snprintf(r.name, sizeof(r.name), "%s", v->name);
  }
  return r;
}

struct global_snap {
  int noforward;
  int secondcount;
  u32 cursecs;
  int work;
  int registered;
  int net_attached;
  int knolt_user_major;
  int knolt_misc_major;
  bool pppoefwcfg;
  slot_ref pppoefw_vcc;
  vlan_copy pppoefw_vlancfg;
  vlan_copy pppoefw_saved_vlancfg;
  bool ipbridgecfg;
  bool has_ipbridge_dev;
  char ipbridge_dev[IFNAMSIZ];
  slot_ref ipbridge_vcc;
  slot_ref ipbridge_igmp_vcc;
  u32 ipbridge_packets;
  vlan_copy ipbridge_vlancfg;
  slot_ref cpmacwan_vcc;
  slot_ref tty_vcc;
  int adsltxcnt;
  int adsltxbytes;
  int igmp_upstream_version;
  int igmp_upstream_robustness;
  int igmp_upstream_query_interval;
  int disable_tcpfastforward;
  int rtprunning;
  u32 lastrtptime;
  u32 bridge_recv_mc_packets;
  u32 bridge_recv_mc_bytes;
  u8 local_proxy_ipv6[16];
  int openport_query_requested;
  int with_ingress_shaping;
  int with_lan_priorization;
};

void snap_global(global_snap* s) {
  memset(s, 0, sizeof(*s));
  MutexGuard g(&knolt_vcc_mutex);
  s->noforward = knolt_noforward();
  s->secondcount = READ_ONCE(knolt.secondcount);
  s->cursecs = READ_ONCE(knolt.cursecs);
  s->work = knolt.work;
  s->registered = knolt.registered;
  s->net_attached = READ_ONCE(knolt.net_attached);
  s->knolt_user_major = knolt.knolt_user_major;
  s->knolt_misc_major = knolt.knolt_misc_major;
  s->pppoefwcfg = knolt.pppoefwcfg != nullptr;
  s->pppoefw_vcc = ref_of(knolt.pppoefw_vcc);
  s->pppoefw_vlancfg = copy_vlan(knolt.pppoefw_vlancfg);
  s->pppoefw_saved_vlancfg = copy_vlan(knolt.pppoefw_saved_vlancfg);
  s->ipbridgecfg = knolt.ipbridgecfg != nullptr;
  if (knolt.ipbridge_dev) {
    s->has_ipbridge_dev = true;
    snprintf(s->ipbridge_dev, sizeof(s->ipbridge_dev), "%s", knolt.ipbridge_dev->name);
  }
  s->ipbridge_vcc = ref_of(knolt.ipbridge_vcc);
  s->ipbridge_igmp_vcc = ref_of(knolt.ipbridge_igmp_vcc);
  s->ipbridge_packets = READ_ONCE(knolt.ipbridge_packets);
  s->ipbridge_vlancfg = copy_vlan(knolt.ipbridge_vlancfg);
  s->cpmacwan_vcc = ref_of(knolt.cpmacwan_vcc);
  s->tty_vcc = ref_of(knolt.tty_vcc);
  s->adsltxcnt = int(READ_ONCE(knolt.adsltxcnt));
  s->adsltxbytes = int(READ_ONCE(knolt.adsltxbytes));
  s->igmp_upstream_version = knolt.igmp_upstream_version;
  s->igmp_upstream_robustness = knolt.igmp_upstream_robustness;
  s->igmp_upstream_query_interval = knolt.igmp_upstream_query_interval;
  s->disable_tcpfastforward = knolt.disable_tcpfastforward;
  s->rtprunning = READ_ONCE(knolt.rtprunning);
  s->lastrtptime = READ_ONCE(knolt.lastrtptime);
  s->bridge_recv_mc_packets = READ_ONCE(knolt.bridge_recv_mc_packets);
  s->bridge_recv_mc_bytes = READ_ONCE(knolt.bridge_recv_mc_bytes);
  memcpy(s->local_proxy_ipv6, knolt.local_proxy_ipv6, 16);
  s->openport_query_requested = knolt.openport_query_requested;
  s->with_ingress_shaping = knolt.with_ingress_shaping;
  s->with_lan_priorization = knolt.with_lan_priorization;
}

// The rows of "global": the label in 32 columns after `indent` blanks.
struct rows {
  cprocfs_print_fn print;
  void* pctx;

  void label(int indent, const char* l) { print(pctx, "%*.*s%-32s", indent, indent, "", l); }
  void d(int indent, const char* l, int v) { print(pctx, "%*.*s%-32s %d\n", indent, indent, "", l, v); }
  void lu(int indent, const char* l, unsigned long v) {
    print(pctx, "%*.*s%-32s %lu\n", indent, indent, "", l, v);
  }
  void s(int indent, const char* l, const char* v) { print(pctx, "%*.*s%-32s %s\n", indent, indent, "", l, v); }
  void heading(const char* l) { print(pctx, "%*.*s%-32s \n", 0, 0, "", l); }
  void isset(const char* l, bool set) { print(pctx, "%*.*s%-32s %sset\n", 3, 3, "", l, set ? "" : "not "); }
  void slot(const char* l, const slot_ref& r) {
    if (r.set)
      print(pctx, "%*.*s%-32s %d %s\n", 3, 3, "", l, r.number, r.name);
    else
      s(3, l, "not set");
  }
  void vlan(const char* l, const vlan_copy& v) {
    label(3, l);
    if (v.present)
      print_vlanparam(&v.v, print, pctx);
    else
      print(pctx, " not set");
    print(pctx, "\n");
  }
};

}  // namespace

void print_vlanparam(const vlanparam* vlan, cprocfs_print_fn print, void* pctx) {
  unsigned proto = vlan->tagtype == 0 ? 0x8100 : vlan->tagtype == 1 ? 0x88A8 : 0;
  print(pctx, " vlan %u (0x%04x)", vlan->vlanid & 0xFFFu, proto);
  switch (vlan->vlanencap) {
    case 0:
      print(pctx, " none");
      break;
    case 1:
      print(pctx, " prio %hu", vlan->vlanprio);
      break;
    case 2:
      print(pctx, " classprio");
      break;
    case 3:
      print(pctx, " pelk");
      break;
    case 4:
      print(pctx, " prio %hu tos %hu", vlan->vlanprio, vlan->tos);
      break;
    case 5:
      print(pctx, " queuenumber");
      break;
    default:
      break;
  }
}

void show_vcc(knolt_vcc* vcc, cprocfs_print_fn print, void* pctx) {
  auto* s = static_cast<vcc_snap*>(kmalloc(sizeof(vcc_snap), GFP_KERNEL));
  if (!s) return;
  {
    MutexGuard g(&knolt_vcc_mutex);
    snap_vcc(vcc, s);
  }
  print_vcc_snap(*s, print, pctx);
  kfree(s);
}

void vccs_show(void*, cprocfs_print_fn print, void* pctx) {
  table_snap* t = snap_table();
  if (!t) return;
  for (const vcc_snap& s : t->vccs)
    if (s.kind != KNOLT_VCC_KIND_FREE) print_vcc_snap(s, print, pctx);
  kfree(t);
}

void vccinfo_for_uimod_rrd_show(void*, cprocfs_print_fn print, void* pctx) {
  table_snap* t = snap_table();
  if (!t) return;
  for (const vcc_snap& s : t->vccs)
    if (s.kind != KNOLT_VCC_KIND_FREE && s.onlinemonitor) print(pctx, "onlinemonitor_%s\n", s.name);
  kfree(t);
}

void sync_groups_show(void*, cprocfs_print_fn print, void* pctx) {
  table_snap* t = snap_table();
  if (!t) return;
  for (int i = 0; i < KNOLT_MAX_SYNCGROUP; i++) {
    const knolt_syncgroup& g = t->groups[i].g;
    if (g.number != i) continue;
    print(pctx, "%d: with_pppoefw=%d %ssync\n", i, g.with_pppoefw, g.insync ? "" : "no");
    for (const vcc_snap& s : t->vccs) {
      if (!(s.flags & KNOLT_VCC_ATTACHED) || s.sync_group != u32(i)) continue;
      print(pctx, "   ");
      print_vcc_snap(s, print, pctx);
    }
  }
  kfree(t);
}

void knolt_ctimer_show(void*, cprocfs_print_fn print, void* pctx) {
  ctimer_internal_show(&ctimer_global_context, print, pctx);
}

void knolt_ctimer_overview(void*, cprocfs_print_fn print, void* pctx) {
  ctimer_internal_overview(&ctimer_global_context, print, pctx);
}

void knolt_cmemstack_show(void*, cprocfs_print_fn print, void* pctx) { cmemstack_show(print, pctx); }

void knolt_guestnets_show(void*, cprocfs_print_fn print, void* pctx) {
  be32 net, mask;
  u8 prefix[16];
  int len;
  {
    MutexGuard g(&knolt_vcc_mutex);
    net = knolt.guest_ipaddr;
    mask = knolt.guest_netmask;
    memcpy(prefix, knolt.guest_ip6prefix, sizeof(prefix));
    len = int(knolt.guest_ip6prefixlen);
  }
  print(pctx, "%s/%s\n", ipaddr2str(net), ipaddr2str(mask));
  print(pctx, "%s/%d\n", ip6addr2str(prefix), len);
}

void knolt_global_show(void*, cprocfs_print_fn print, void* pctx) {
  auto* s = static_cast<global_snap*>(kmalloc(sizeof(global_snap), GFP_KERNEL));
  if (!s) return;
  snap_global(s);
  rows r{print, pctx};
  r.d(0, "no forward", s->noforward);
  r.label(0, "secondtimer");
  print(pctx, " ");
  ctimer_show_timer_brief(&knolt.secondtimer, print, pctx);
  r.d(0, "secondcount", s->secondcount);
  r.lu(0, "cursecs", s->cursecs);
  r.d(0, "work", s->work);
  r.d(0, "registered", s->registered);
  r.d(0, "net_attached", s->net_attached);
  r.heading("Major numbers");
  r.d(3, "knolt_user_major", s->knolt_user_major);
  r.d(3, "knolt_misc_major", s->knolt_misc_major);
  r.heading("PPPoE Forwarding");
  r.isset("pppoefwcfg", s->pppoefwcfg);
  r.slot("pppoefw_vcc", s->pppoefw_vcc);
  r.vlan("pppoefw_vlancfg", s->pppoefw_vlancfg);
  r.vlan("pppoefw_saved_vlancfg", s->pppoefw_saved_vlancfg);
  r.heading("IPBridge");
  r.isset("ipbridgecfg", s->ipbridgecfg);
  r.s(3, "ipbridge_dev", s->has_ipbridge_dev ? s->ipbridge_dev : "not set");
  r.slot("ipbridge_vcc", s->ipbridge_vcc);
  r.slot("ipbridge_igmp_vcc", s->ipbridge_igmp_vcc);
  print(pctx, "%*.*s%-32s %d pakets\n", 3, 3, "", "ipbridge_dev", int(s->ipbridge_packets));
  r.vlan("ipbridge_vlancfg", s->ipbridge_vlancfg);
  r.heading("Special VCCs");
  r.slot("cpmacwan_vcc", s->cpmacwan_vcc);
  r.slot("tty_vcc", s->tty_vcc);
  r.heading("ADSL VCCs");
  r.d(3, "adsltxcnt", s->adsltxcnt);
  r.d(3, "adsltxbytes", s->adsltxbytes);
  r.heading("IGMP");
  r.d(3, "igmp_upstream_version", s->igmp_upstream_version);
  r.d(3, "igmp_upstream_robustness", s->igmp_upstream_robustness);
  r.lu(3, "igmp_upstream_query_interval", (unsigned long)s->igmp_upstream_query_interval);
  r.d(0, "disable_tcpfastforward", s->disable_tcpfastforward);
  r.d(0, "rtprunning", s->rtprunning);
  r.lu(0, "lastrtptime", s->lastrtptime);
  r.lu(0, "bridge_recv_mc_packets", s->bridge_recv_mc_packets);
  r.lu(0, "bridge_recv_mc_bytes", s->bridge_recv_mc_bytes);
  r.s(0, "local_proxy_ipv6", ip6addr2str(s->local_proxy_ipv6));
  r.d(0, "openport_query_requested", s->openport_query_requested);
  r.d(0, "with_ingress_shaping", s->with_ingress_shaping);
  r.d(0, "with_lan_priorization", s->with_lan_priorization);
  kfree(s);
}

void knolt_vpn_killswitch_show(void*, cprocfs_print_fn print, void* pctx) {
  if (!ipsecassoc_killswitch_is_active()) {
    print(pctx, "Killswitch active: false\n");
    return;
  }
  print(pctx, "Killswitch active:     true\n");
  print(pctx, "Killswitch vpnproto:   %s\n", datapipe_vpnproto2str(ipsecassoc_get_killswitch_vpnproto()));
  print(pctx, "Killswitch tunneltype: %s\n", datapipe_vpntunneltype2str(ipsecassoc_get_killswitch_vpntunneltype()));
}

namespace {

struct core_file {
  const char* name;
  cprocfs_show_fn show;
};

constexpr core_file main_files[] = {
    {"vccs", vccs_show},
    {"vccinfo_for_uimod_rrd", vccinfo_for_uimod_rrd_show},
    {"sync_groups", sync_groups_show},
    {"ctimer", knolt_ctimer_show},
    {"ctimer_overview", knolt_ctimer_overview},
    {"cmemstack", knolt_cmemstack_show},
    {"guestnets", knolt_guestnets_show},
    {"global", knolt_global_show},
};
constexpr core_file vpn_files[] = {
    {"killswitch", knolt_vpn_killswitch_show},
};

// A directory with all its files or none of it: half a directory would look
// like a working view to a reader.
cprocfs_dir* add_dir(const char* name, const core_file* files, size_t n) {
  cprocfs_dir* dir = kmod_procfs_add_module(name);
  for (size_t i = 0; dir && i < n; i++) {
    if (cprocfs_register_control(dir, files[i].name, files[i].show, nullptr, nullptr) != 0) {
      cprocfs_delete_dir(dir);
      dir = nullptr;
    }
  }
  if (!dir) printk(KERN_CRIT "knoltmod: kmod_procfs_add_module(%s) failed\n", name);
  return dir;
}

}  // namespace

int knolt_procfs_files_setup() {
  knolt.procdir_main = add_dir("main", main_files, sizeof(main_files) / sizeof(main_files[0]));
  knolt.procdir_ipsecbridge = add_dir("ipsecbridge", nullptr, 0);
  knolt.procdir_vpn = add_dir("vpn", vpn_files, sizeof(vpn_files) / sizeof(vpn_files[0]));
  return 0;
}

void knolt_procfs_files_unsetup() {
  cprocfs_delete_dir(knolt.procdir_main);
  knolt.procdir_main = nullptr;
}
