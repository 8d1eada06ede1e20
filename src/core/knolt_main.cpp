/*
 * Brings the module up and down through one table of init and exit pairs, and sets debug flags at
 * run time. init_module hands the table to knolt_load; cleanup_module closes the packet roads and
 * takes the network side down first, while the services in the table still stand, then runs the
 * table's exits. knolt_set_debug is hooked into the debug control by a table entry and passes a
 * level on to the layer that keeps its own copy. The global entry rebuilds the shared record and
 * both mutexes, so it has to come before the entries that use them.
 */
#include <cstring>
#include <new>

#include "core/knolt.h"
#include "core/knolt_timer.h"
#include "core/knolt_dev.h"
#include "core/knolt_event.h"
#include "core/knolt_ioctl_global.h"
#include "core/knolt_rows.h"
#include "core/knolt_dslcb.h"
#include "core/knolt_net.h"
#include "core/knolt_services.h"
#include "connection/dsliface.h"
#include "connection/pppoefw.h"
#include "datapipe/datapipe.h"
#include "platform/errno.h"
#include "platform/printk.h"
#include "platform/skbuff.h"
#include "platform/spinlock.h"
#include "support/xxxmsg.h"

knolt_global knolt;
struct mutex knolt_mutex;
struct mutex knolt_vcc_mutex;

// Below 0 means that no flag has been created for the handle yet; knolt_debughandles_init asks for
// a handle only in that state.
int knolt_dh_main = -1;
int knolt_dh_datapipe = -1;
int knolt_dh_datapipetrace = -1;
int knolt_dh_lltrace = -1;
int knolt_dh_qos_bridgetrace = -1;
int knolt_dh_ioctl = -1;
int knolt_dh_lispctrl = -1;
int knolt_dh_lispdata = -1;
int knolt_dh_hotspot = -1;
int knolt_dh_ipsecbridge = -1;

namespace {

struct core_flag {
  const char* name;
  int* handle;  // null: the flag only has to exist for the control file
};

constexpr core_flag core_flags[] = {
    {"main", &knolt_dh_main},
    {"datapipe", &knolt_dh_datapipe},
    {"datapipetrace", &knolt_dh_datapipetrace},
    {"lltrace", &knolt_dh_lltrace},
    {"qos_bridgetrace", &knolt_dh_qos_bridgetrace},
    {"ioctl", &knolt_dh_ioctl},
    {"lispctrl", &knolt_dh_lispctrl},
    {"lispdata", &knolt_dh_lispdata},
    {"hotspot", &knolt_dh_hotspot},
    {"ipsecbridge", &knolt_dh_ipsecbridge},
    {"clfy", nullptr},
    {"lcp", nullptr},
    {"ncp", nullptr},
    {"chan", nullptr},
    {"ppp", nullptr},
    {"drop", nullptr},
};

}  // namespace

int knolt_debughandles_init() {
  for (const auto& f : core_flags) {
    if (!f.handle) {
      // The result is dropped: the flag just has to be known by name.
      debug_gethandle(f.name);
    } else if (*f.handle < 0) {
      // The address is passed, not the value, so the table can reset the variable when it is
      // freed. A handle of 0 or more is skipped, so a repeated call keeps it.
      debug_gethandle_kept(f.name, f.handle);
    }
  }
  return 0;
}

void knolt_debughandles_exit() {
  // The kept handles go back to -1 with the table: a later load creates
  // the flags again.
  debug_free_handles();
}

int knolt_global_init() {
  // Rebuilt in place: a repeated init starts from the record's initial values while its address
  // stays the same for the code that refers to it.
  knolt.~knolt_global();
  ::new (&knolt) knolt_global();
  knolt_vcc_table_init();
  // Has to follow the rebuild, which would overwrite the -1.
  for (auto& g : knolt.syncgroups) g.number = -1;
  mutex_init(&knolt_mutex);
  mutex_set_order(&knolt_mutex, {KNOLT_LOCK_DOMAIN, KNOLT_RANK_MUTEX});
  mutex_init(&knolt_vcc_mutex);
  mutex_set_order(&knolt_vcc_mutex, {KNOLT_LOCK_DOMAIN, KNOLT_RANK_VCC_MUTEX});
  knolt_services_global_init();
  dslifaceenv_init(&knolt_dslifaceenv);
  // The one step here whose failure is passed on to the table.
  return knolt_global_config_init();
}

void knolt_global_exit() {
  knolt_free_pppoefwcfg();
  knolt_global_config_exit();
  knolt_vcc_table_exit();
}

int knolt_procfs_init() { return kmod_procfs_init("knolt"); }

int knolt_debugctl_init() {
  // The hook is set before the control is created, so a write that comes at once already finds it.
  kmod_debugctl_set_hook(knolt_set_debug);
  return kmod_debugctl_init();
}

int knolt_pppdp_init() { return PPPDP_init(KNOLT_MAX_IFACE, nullptr, &pppdpenv); }

// Rows run as a sequence, so a row may rely on those above it. The array has a fixed size: surplus
// rows do not compile, but missing ones would leave null entries at the end.
const cinitexit_entry knolt_initexit[KNOLT_INITEXIT_COUNT] = {
    {"debughandles", knolt_debughandles_init, knolt_debughandles_exit},
    {"cmemstack", cmemstack_init, cmemstack_exit},
    {"global", knolt_global_init, knolt_global_exit},
    {"procfs", knolt_procfs_init, kmod_procfs_exit},
    {"ptype", knolt_ptype_init, knolt_ptype_exit},
    {"kmod_debugctl", knolt_debugctl_init, kmod_debugctl_exit},
    {"cenv", cenv_init, cenv_exit},
    {"ctimer", ctimer_kernel_init, ctimer_kernel_exit},
    {"prefixtab", knolt_prefixtab_init, knolt_prefixtab_exit},
    {"tezsgc", tezsgc_init, tezsgc_exit},
    {"tezcounter", knolt_tezcounter_init, tezcounter_exit},
    {"nolt_setup", nolt_setup, knolt_nolt_setup_exit},
    {"adsl_net", adsl_net_setup, adsl_net_exit},
    {"ppptty_net", ppptty_net_setup, ppptty_net_exit},
    {"ingress_shaping", knolt_ingress_init, knolt_ingress_exit},
    {"pppdp", knolt_pppdp_init, PPPDP_exit},
    {"kmodcmddev", kmodcmddev_init, kmodcmddev_exit},
    {"knoltdev", knolt_knoltdev_init, knolt_knoltdev_exit},
    {"ktezcounterddev", ktezcounterddev_init, ktezcounterddev_exit},
    {"kvpnd", kvpnd_init, kvpnd_exit},
    {"klatd", klatd_init, klatd_exit},
    {"ktrafficanalyzed", ktrafficanalyzed_init, ktrafficanalyzed_exit},
    {"knoltuserdev", knolt_userdev_init, knolt_userdev_exit},
    {"knoltmiscdev", knolt_miscdev_init, knolt_miscdev_exit},
    {"packettrace", knolt_packettrace_init, kmod_packettrace_exit},
    {"nqos", knolt_nqos_init, nqos_exit},
    {"http_filter", http_filter_global_init, http_filter_global_exit},
    {"atmvcchook", knolt_atmvcchook_init, knolt_atmvcchook_exit},
    {"timer", knolt_timer_init, knolt_timer_exit},
    {"netdevice_notifier", knolt_netdev_notifier_init, knolt_netdev_notifier_exit},
    {"ttychannel_ldisc", ttychannel_register_ldisc, ttychannel_unregister_ldisc},
    {"guestflt", knolt_guestflt_init, guestflt_exit},
    {"kplovd", kplovd_init, kplovd_exit},
    {"knoltprocfs", knolt_procfs_files_setup, knolt_procfs_files_unsetup},
    {"pcp", knolt_pcp_init, knolt_pcp_exit},
    {"pppoesocket", pppoesocket_init, pppoesocket_exit},
    {"etherdriver", knolt_etherdriver_init, knolt_etherdriver_exit},
};

int knolt_load(const cinitexit_entry* table, int count) {
  setpgmname("knolt");
  printk(KERN_INFO "knolt: init start (sizeof(struct sk_buff) = %zu)\n", sizeof(struct sk_buff));
  // A negative result becomes -EIO, so the code of the entry that failed does not reach the module
  // loader.
  if (cinitexit_init(table, count, 1) < 0) return -EIO;
  return 0;
}

void knolt_unload(const cinitexit_entry* table, int count) {
  printk(KERN_INFO "knolt: Deinitialisation ...\n");
  // A value above 0 makes the network devices drop packets instead of passing them on while their
  // pipes go away.
  knolt_set_noforward(1);
  // No reconnect round may run beside the teardown of what it dials.
  WRITE_ONCE(knolt.net_attached, 0);
  knolt_reconnect_tick_stop();
  // Before the table's exits, because it still calls into the QoS layer, which the nqos entry
  // ends.
  knolt_net_exit();
  khotspot_exit();
  if (knolt.pppoefw_vcc) {
    knolt_pppoefw_stop();
    pppoefw_config_changed(0, 0, 0, 0);
  }
  cinitexit_exit(table, count);
  printk(KERN_INFO "knolt: Deinitialisation [OK]\n");
  // net_attached is still 0 here, so lifting this flag does not reopen the roads.
  knolt_set_noforward(0);
}

int init_module() { return knolt_load(knolt_initexit, KNOLT_INITEXIT_COUNT); }

void cleanup_module() { knolt_unload(knolt_initexit, KNOLT_INITEXIT_COUNT); }

namespace {

// On a match *rest points behind the prefix: "datapipe:dhcpd" with "datapipe:" skips 9 characters
// and gives "dhcpd". Without a match *rest is left untouched.
bool starts_with(const char* s, const char* prefix, const char** rest) {
  size_t n = strlen(prefix);
  if (strncmp(s, prefix, n) != 0) return false;
  *rest = s + n;
  return true;
}

void set_ppp_level(const char* which, int value) {
  debug_set(which, value);
  if (which[0] == 'l')
    PPPLIB_set_lcpdebug(value);
  else if (which[0] == 'n')
    PPPLIB_set_ncpdebug(value);
  else
    PPPLIB_set_chandebug(value);
}

}  // namespace

namespace {
DEFINE_MUTEX_ORDERED(knolt_debug_lock, KNOLT_LOCK_DOMAIN, KNOLT_RANK_DEBUG);
}  // namespace

// Returns 1 for unknown names too, so the answer does not tell whether a flag was found.
int knolt_set_debug(const char* name, int value) {
  // Two writers at once would interleave a flag and what follows it.
  MutexGuard g(&knolt_debug_lock);
  const char* rest;
  if (strcmp(name, "clfy") == 0) {
    tez_clfy_set_debugflag(value);
    debug_set(name, value);
  } else if (strcmp(name, "datapipe") == 0) {
    dpenv_set_debug(u32(value));
    debug_set(name, value);
  } else if (strcmp(name, "datapipetrace") == 0) {
    dpenv_set_trace(u32(value));
    debug_set(name, value);
  } else if (starts_with(name, "datapipe:", &rest)) {
    // A module's level goes to the datapipe layer alone; no flag is stored under the longer name.
    dpenv_set_module_debug(rest, u32(value));
  } else if (starts_with(name, "datapipetrace:", &rest)) {
    dpenv_set_module_trace(rest, u32(value));
  } else if (strcmp(name, "lcp") == 0 || strcmp(name, "ncp") == 0 || strcmp(name, "chan") == 0) {
    if (name[0] == 'l')
      PPPLIB_set_lcpdebug(value);
    else if (name[0] == 'n')
      PPPLIB_set_ncpdebug(value);
    else
      PPPLIB_set_chandebug(value);
    if (value == 0) debug_set("ppp", 0);
  } else if (strcmp(name, "ppp") == 0) {
    // One value fans out to three levels: 2 is stored under lcp, ncp and chan and handed to PPPLIB
    // for each.
    set_ppp_level("lcp", value);
    set_ppp_level("ncp", value);
    set_ppp_level("chan", value);
  } else if (strcmp(name, "ppptrace") == 0) {
    debug_set(name, value);
  } else if (strcmp(name, "ipsecbridge") == 0) {
    debug_set(name, value);
    knolt_ipsecbridge_set_debug(value);
  } else if (strcmp(name, "drop") == 0) {
    debug_set(name, value);
    knolt_dslifaceenv_set_dropdebug(value);
    pppoefw_set_dropdebug(value);
  } else if (debug_flag_exists(name)) {
    // Other names are set only when the flag exists, so a mistyped name creates nothing.
    debug_set(name, value);
  }
  // Comes last, so that it runs after the new values are stored.
  nolt_update_debugflags();
  return 1;
}
