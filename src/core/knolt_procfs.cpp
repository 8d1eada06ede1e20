/*
 * Prints the driver's state as text files. Most views copy what they need under knolt_vcc_mutex
 * into a snapshot, release the mutex and only then print, so output does not hold up the code that
 * changes the slots. The slot and sync group views share one table snapshot, and the "global" view
 * runs a table of rows twice, first to copy and then to print. Timer, memory and killswitch output
 * comes from other modules without a snapshot here. Setup registers the files and keeps the
 * directories in knolt.
 */
#include "core/knolt_procfs.h"

#include <cstdio>
#include <cstring>

#include "config/schemas/qn4cfgtypes.h"
#include "connection/dsliface.h"
#include "core/knolt.h"
#include "core/knolt_ipbridge.h"
#include "datapipe/dphelper.h"
#include "platform/netdevice.h"
#include "platform/printk.h"
#include "platform/rcu.h"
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

// Word by word: a record in use is changed in place while frames read it.
vlan_copy copy_vlan(const vlanparam* p) {
  // Zeroed first, so a null parameter comes back with present false and defined contents.
  vlan_copy c{};
  if (p) {
    c.present = true;
    // Each word is read once, but the words together may mix an old and a new setting when the
    // record changes during the copy.
    c.v.vlanencap = READ_ONCE(p->vlanencap);
    c.v.tagtype = READ_ONCE(p->tagtype);
    c.v.vlanid = READ_ONCE(p->vlanid);
    c.v.vlanprio = READ_ONCE(p->vlanprio);
    c.v.tos = READ_ONCE(p->tos);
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

// Covers every slot, free ones too; the views pick out what they show. One copy under one hold of
// the mutex keeps slots and groups consistent with each other.
struct table_snap {
  vcc_snap vccs[KNOLT_MAX_VCC];
  syncgroup_snap groups[KNOLT_MAX_SYNCGROUP];
};

// Under knolt_vcc_mutex.
void snap_vcc(knolt_vcc* v, vcc_snap* s) {
  // The zeros also mean no device, no VLAN and no interfaces, so the code below fills in only what
  // exists.
  memset(s, 0, sizeof(*s));
  s->number = int(v->number);
  memcpy(s->name, v->name, sizeof(s->name));
  // The name is copied as raw bytes, so the terminator is set by hand in case the source fills its
  // array.
  s->name[sizeof(s->name) - 1] = 0;
  // Loaded once, so the attached and up states printed later come from the same value.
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
    // The name is copied because the device pointer is not used once the mutex is released.
    snprintf(s->dev, sizeof(s->dev), "%s", v->dev->name);
  }
  s->vlan = copy_vlan(v->vlan);
  s->outer = copy_vlan(v->outer_vlan);
  // The receiver list has its own lock, taken here inside the mutex; code that needs both has to
  // keep this order.
  ReadLockBh guard(&v->receivers_lock);
  // Stops at DSLIFACE_MAX, so a longer list is cut off rather than written past the array.
  for (dslinterface* i = v->receivers; i && s->nifaces < DSLIFACE_MAX; i = i->next_on_vcc)
    snprintf(s->ifaces[s->nifaces++], DSLIFACE_NAME_LEN, "%s", i->name);
}

// The whole table (null when memory is short: the file is then empty).
table_snap* snap_table() {
  // Allocated before the mutex is taken, so waiting for memory does not block the slots' users.
  // The memory is not zeroed; the loops below write every slot and every group.
  auto* t = static_cast<table_snap*>(kmalloc(sizeof(table_snap), GFP_KERNEL));
  if (!t) return nullptr;
  // Held until the function returns, so all slots and groups are from one moment. The caller frees
  // the result.
  MutexGuard g(&knolt_vcc_mutex);
  for (int i = 0; i < KNOLT_MAX_VCC; i++) snap_vcc(&knolt.vccs[i], &t->vccs[i]);
  for (int i = 0; i < KNOLT_MAX_SYNCGROUP; i++) t->groups[i].g = knolt.syncgroups[i];
  return t;
}

const char* kind_label(u32 kind) {
  // Indexed by the slot's kind, so the order has to follow the numbering of the kinds; a kind
  // beyond the list gives an empty label.
  static const char* const labels[] = {" free  ", " alloc", " adsl  ", " ether ", " tty   ", " pppoe "};
  return kind < sizeof(labels) / sizeof(labels[0]) ? labels[kind] : "";
}

// Writes one main line and up to three more for the VLAN, the outer VLAN and the interfaces. Each
// further line repeats the slot number, so it can be matched to its slot.
void print_vcc_snap(const vcc_snap& s, cprocfs_print_fn print, void* pctx) {
  print(pctx, "%3d: %-12s:", s.number, s.name);
  print(pctx, "%s", kind_label(s.kind));
  if (s.flags & KNOLT_VCC_ATTACHED) print(pctx, " attached");
  // vpi and vci are shown for ATM slots only.
  if (s.kind == KNOLT_VCC_KIND_ATM) print(pctx, " vcc %u,%u", s.vpi, s.vci);
  print(pctx, " %s", dslencap2str(s.encap));
  if (s.mcupstream) print(pctx, " mcupstream");
  if (s.ipbridge) print(pctx, " ipbridge");
  // Printed as signed, so a group number with all bits set reads as -1.
  print(pctx, " sg %d", int(s.sync_group));
  if (s.has_dev) print(pctx, " dev %s", s.dev);
  print(pctx, " %ssync", s.insync ? "" : "no");
  // Up or down is shown only with sync; without it the line ends in "nosync".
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

// One row's value as copied under the mutex.
struct row_value {
  long n;
  bool set;
  char text[64];
  vlan_copy vlan;
};

// Selects the output format in print_row, and with it the members of row_value that the row's get
// function has to fill.
enum class row_kind {
  d,        // "%d"
  lu,       // "%lu"
  heading,  // no value
  isset,    // "%sset"
  slot,     // "%d %s" of a slot, or "not set"
  vlan,     // print_vlanparam, or " not set"
  text,     // "%s"
  pakets,   // "%d pakets"
  timer,    // the one-second timer, briefly
};

// Separates copying from printing: get runs under the mutex and fills one row_value, and print_row
// later turns that into text without touching the live data, except for the timer row.
struct global_row {
  const char* label;
  int indent;
  row_kind kind;
  void (*get)(row_value* v);  // under knolt_vcc_mutex; null: nothing to copy
};

// A null slot leaves set false, which prints as "not set"; otherwise number and name are copied
// for later.
void slot_value(row_value* v, const knolt_vcc* slot) {
  v->set = slot != nullptr;
  if (slot) {
    v->n = long(slot->number);
    snprintf(v->text, sizeof(v->text), "%s", slot->name);
  }
}

// The order here is the order in the file. Row i belongs to element i of the value array, and a
// new row needs a kind that fits what its function fills in.
constexpr global_row global_rows[] = {
    {"no forward", 0, row_kind::d, [](row_value* v) { v->n = knolt_noforward(); }},
    {"secondtimer", 0, row_kind::timer, nullptr},
    {"secondcount", 0, row_kind::d, [](row_value* v) { v->n = READ_ONCE(knolt.secondcount); }},
    {"cursecs", 0, row_kind::lu, [](row_value* v) { v->n = long(READ_ONCE(knolt.cursecs)); }},
    {"work", 0, row_kind::d, [](row_value* v) { v->n = knolt.work; }},
    {"registered", 0, row_kind::d, [](row_value* v) { v->n = knolt.registered; }},
    {"net_attached", 0, row_kind::d, [](row_value* v) { v->n = READ_ONCE(knolt.net_attached); }},
    {"Major numbers", 0, row_kind::heading, nullptr},
    {"knolt_user_major", 3, row_kind::d, [](row_value* v) { v->n = knolt.knolt_user_major; }},
    {"knolt_misc_major", 3, row_kind::d, [](row_value* v) { v->n = knolt.knolt_misc_major; }},
    {"PPPoE Forwarding", 0, row_kind::heading, nullptr},
    {"pppoefwcfg", 3, row_kind::isset, [](row_value* v) { v->set = knolt.pppoefwcfg != nullptr; }},
    {"pppoefw_vcc", 3, row_kind::slot, [](row_value* v) { slot_value(v, knolt.pppoefw_vcc); }},
    // Pass-through frees both only after clearing them under the slot lock.
    {"pppoefw_vlancfg", 3, row_kind::vlan,
     [](row_value* v) { v->vlan = copy_vlan(READ_ONCE(knolt.pppoefw_vlancfg)); }},
    {"pppoefw_saved_vlancfg", 3, row_kind::vlan,
     [](row_value* v) { v->vlan = copy_vlan(READ_ONCE(knolt.pppoefw_vlancfg_saved)); }},
    {"IPBridge", 0, row_kind::heading, nullptr},
    {"ipbridgecfg", 3, row_kind::isset, [](row_value* v) { v->set = knolt.ipbridgecfg != nullptr; }},
    {"ipbridge_dev", 3, row_kind::text,
     [](row_value* v) {
       // The bridge's device name is fetched as text; when it comes back empty, the row says "not
       // set" instead.
       knolt_ipbridge_devname(v->text, sizeof(v->text));
       if (!v->text[0]) snprintf(v->text, sizeof(v->text), "not set");
     }},
    // The device-gone path clears these under the bridge's lock only; the
    // slots themselves never go.
    {"ipbridge_vcc", 3, row_kind::slot, [](row_value* v) { slot_value(v, READ_ONCE(knolt.ipbridge_vcc)); }},
    {"ipbridge_igmp_vcc", 3, row_kind::slot,
     [](row_value* v) { slot_value(v, READ_ONCE(knolt.ipbridge_igmp_vcc)); }},
    {"ipbridge_dev", 3, row_kind::pakets, [](row_value* v) { v->n = long(READ_ONCE(knolt.ipbridge_packets)); }},
    {"ipbridge_vlancfg", 3, row_kind::vlan, [](row_value* v) {
       // The bridge's VLAN record may be used only inside this read section, so the words are
       // copied before it ends.
       rcu_read_lock_bh();
       v->vlan = copy_vlan(knolt_ipbridge_vlan());
       rcu_read_unlock_bh();
     }},
    {"Special VCCs", 0, row_kind::heading, nullptr},
    {"cpmacwan_vcc", 3, row_kind::slot, [](row_value* v) { slot_value(v, knolt.cpmacwan_vcc); }},
    {"tty_vcc", 3, row_kind::slot, [](row_value* v) { slot_value(v, knolt.tty_vcc); }},
    {"ADSL VCCs", 0, row_kind::heading, nullptr},
    {"adsltxcnt", 3, row_kind::d, [](row_value* v) { v->n = int(READ_ONCE(knolt.adsltxcnt)); }},
    {"adsltxbytes", 3, row_kind::d, [](row_value* v) { v->n = int(READ_ONCE(knolt.adsltxbytes)); }},
    {"IGMP", 0, row_kind::heading, nullptr},
    {"igmp_upstream_version", 3, row_kind::d, [](row_value* v) { v->n = knolt.igmp_upstream_version; }},
    {"igmp_upstream_robustness", 3, row_kind::d, [](row_value* v) { v->n = knolt.igmp_upstream_robustness; }},
    {"igmp_upstream_query_interval", 3, row_kind::lu,
     [](row_value* v) { v->n = long(u32(knolt.igmp_upstream_query_interval)); }},
    {"disable_tcpfastforward", 0, row_kind::d, [](row_value* v) { v->n = knolt.disable_tcpfastforward; }},
    {"rtprunning", 0, row_kind::d, [](row_value* v) { v->n = READ_ONCE(knolt.rtprunning); }},
    {"lastrtptime", 0, row_kind::lu, [](row_value* v) { v->n = long(READ_ONCE(knolt.lastrtptime)); }},
    {"bridge_recv_mc_packets", 0, row_kind::lu,
     [](row_value* v) { v->n = long(READ_ONCE(knolt.bridge_recv_mc_packets)); }},
    {"bridge_recv_mc_bytes", 0, row_kind::lu, [](row_value* v) { v->n = long(READ_ONCE(knolt.bridge_recv_mc_bytes)); }},
    {"local_proxy_ipv6", 0, row_kind::text,
     [](row_value* v) { snprintf(v->text, sizeof(v->text), "%s", ip6addr2str(knolt.local_proxy_ipv6)); }},
    {"openport_query_requested", 0, row_kind::d, [](row_value* v) { v->n = knolt.openport_query_requested; }},
    {"with_ingress_shaping", 0, row_kind::d, [](row_value* v) { v->n = knolt.with_ingress_shaping; }},
    {"with_lan_priorization", 0, row_kind::d, [](row_value* v) { v->n = knolt.with_lan_priorization; }},
};
// Sizes the value array and bounds both loops in knolt_global_show, so these stay in step when
// rows are added.
constexpr size_t n_global_rows = sizeof(global_rows) / sizeof(global_rows[0]);

void print_row(const global_row& r, const row_value& v, cprocfs_print_fn print, void* pctx) {
  // Pads an empty string to the indent: 3 gives three spaces and 0 gives none. The label then
  // fills a column of 32 characters.
  print(pctx, "%*.*s%-32s", r.indent, r.indent, "", r.label);
  switch (r.kind) {
    case row_kind::d:
      print(pctx, " %d\n", int(v.n));
      break;
    case row_kind::lu:
      print(pctx, " %lu\n", (unsigned long)v.n);
      break;
    case row_kind::heading:
      print(pctx, " \n");
      break;
    case row_kind::isset:
      print(pctx, " %sset\n", v.set ? "" : "not ");
      break;
    case row_kind::slot:
      if (v.set)
        print(pctx, " %d %s\n", int(v.n), v.text);
      else
        print(pctx, " not set\n");
      break;
    case row_kind::vlan:
      // print_vlanparam writes its own leading space but no line end, so the newline follows for
      // both cases.
      if (v.vlan.present)
        print_vlanparam(&v.vlan.v, print, pctx);
      else
        print(pctx, " not set");
      print(pctx, "\n");
      break;
    case row_kind::text:
      print(pctx, " %s\n", v.text);
      break;
    case row_kind::pakets:
      print(pctx, " %d pakets\n", int(v.n));
      break;
    case row_kind::timer:
      print(pctx, " ");
      // This row has no copied value; the timer is read while printing, after the mutex has been
      // released.
      ctimer_show_timer_brief(&knolt.secondtimer, print, pctx);
      break;
  }
}

}  // namespace

void print_vlanparam(const vlanparam* vlan, cprocfs_print_fn print, void* pctx) {
  // Tag type 0 is the ordinary VLAN tag and 1 the service tag; other values print as 0x0000.
  unsigned proto = vlan->tagtype == 0 ? 0x8100 : vlan->tagtype == 1 ? 0x88A8 : 0;
  // Only the low 12 bits are the VLAN number, so 0x1064 prints as 100.
  print(pctx, " vlan %u (0x%04x)", vlan->vlanid & 0xFFFu, proto);
  // Decides which fields mean something: the priority is printed for 1 and 4, and tos for 4 only.
  // An unlisted value adds nothing after the VLAN number.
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
  // On the heap rather than the stack, as the snapshot holds a whole list of interface names.
  // Without memory nothing is printed.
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
  // Works on the snapshot, so a slot freed in the meantime still prints as it was when copied.
  for (const vcc_snap& s : t->vccs)
    if (s.kind != KNOLT_VCC_KIND_FREE) print_vcc_snap(s, print, pctx);
  kfree(t);
}

void vccinfo_for_uimod_rrd_show(void*, cprocfs_print_fn print, void* pctx) {
  table_snap* t = snap_table();
  if (!t) return;
  // Lists names only, one line for each slot in use whose onlinemonitor is set, such as
  // "onlinemonitor_" followed by the slot name.
  for (const vcc_snap& s : t->vccs)
    if (s.kind != KNOLT_VCC_KIND_FREE && s.onlinemonitor) print(pctx, "onlinemonitor_%s\n", s.name);
  kfree(t);
}

void sync_groups_show(void*, cprocfs_print_fn print, void* pctx) {
  table_snap* t = snap_table();
  if (!t) return;
  for (int i = 0; i < KNOLT_MAX_SYNCGROUP; i++) {
    const knolt_syncgroup& g = t->groups[i].g;
    // An entry counts only when its number equals its own index; others are skipped.
    if (g.number != i) continue;
    print(pctx, "%d: with_pppoefw=%d %ssync\n", i, g.with_pppoefw, g.insync ? "" : "no");
    for (const vcc_snap& s : t->vccs) {
      // Attached slots are listed under their group. Both come from the same snapshot, so a slot
      // cannot show up under two groups because it moved during printing.
      if (!(s.flags & KNOLT_VCC_ATTACHED) || s.sync_group != u32(i)) continue;
      print(pctx, "   ");
      print_vcc_snap(s, print, pctx);
    }
  }
  kfree(t);
}

void knolt_ctimer_show(void*, cprocfs_print_fn print, void* pctx) {
  // No slot mutex here; the timer module prints its own context.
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
    // All four values are copied in one hold, so an address is not printed with the mask or prefix
    // length of a later setting.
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
  // Zeroed because rows without a get function are not written, and because a null slot or VLAN
  // leaves the other members as they are.
  auto* vals = static_cast<row_value*>(kzalloc(sizeof(row_value) * n_global_rows, GFP_KERNEL));
  if (!vals) return;
  {
    MutexGuard g(&knolt_vcc_mutex);
    // All rows are copied in one pass under the mutex, and printing starts only when it has been
    // released.
    for (size_t i = 0; i < n_global_rows; i++)
      if (global_rows[i].get) global_rows[i].get(&vals[i]);
  }
  for (size_t i = 0; i < n_global_rows; i++) print_row(global_rows[i], vals[i], print, pctx);
  kfree(vals);
}

void knolt_vpn_killswitch_show(void*, cprocfs_print_fn print, void* pctx) {
  // The protocol and tunnel type are asked for and printed only while the killswitch is active.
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

// The names are the file names in the "main" directory; each one is tied to the function that
// writes its text.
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
  // Testing dir in the condition covers both failures: no directory at the start, and one deleted
  // after a file could not be registered. With n = 0 the file list is not touched and may be null.
  for (size_t i = 0; dir && i < n; i++) {
    if (cprocfs_register_control(dir, files[i].name, files[i].show, nullptr, nullptr) != 0) {
      // Takes away the files registered so far together with the directory.
      cprocfs_delete_dir(dir);
      dir = nullptr;
    }
  }
  if (!dir) printk(KERN_CRIT "knoltmod: kmod_procfs_add_module(%s) failed\n", name);
  return dir;
}

}  // namespace

// Returns 0 even if a directory fails, so the driver starts without these views. A failed
// directory leaves a null pointer in knolt and a line in the log.
int knolt_procfs_files_setup() {
  knolt.procdir_main = add_dir("main", main_files, sizeof(main_files) / sizeof(main_files[0]));
  // Created without files of its own: the null list goes with a count of 0.
  knolt.procdir_ipsecbridge = add_dir("ipsecbridge", nullptr, 0);
  knolt.procdir_vpn = add_dir("vpn", vpn_files, sizeof(vpn_files) / sizeof(vpn_files[0]));
  return 0;
}

void knolt_procfs_files_unsetup() {
  cprocfs_delete_dir(knolt.procdir_main);
  knolt.procdir_main = nullptr;
}
