// Functions that the start-up table and the core's debug hook call in other
// components. Each component declares them again in its own header when it
// is built; the declarations here only have to stay compatible.
#pragma once

#include "core/knolt_pppdpenv.h"
#include "core/knolt_vcc.h"

// "procfs" and "kmod_debugctl": the /proc root and the debug control file.
typedef int (*kmod_debugctl_hook)(const char* name, int value);
int kmod_procfs_init(const char* rootname);
void kmod_procfs_exit();
int kmod_debugctl_init();
void kmod_debugctl_exit();
void kmod_debugctl_set_hook(kmod_debugctl_hook hook);

// "ptype"
int knolt_ptype_init();
void knolt_ptype_exit();
// "ctimer": the timer wheel's kernel side.
int ctimer_kernel_init();
void ctimer_kernel_exit();
// "prefixtab"
int knolt_prefixtab_init();
void knolt_prefixtab_exit();
// "tezsgc"
int tezsgc_init();
void tezsgc_exit();
// "tezcounter": tezcounter_init, then the tracking's MAC lookups.
int knolt_tezcounter_init();
void tezcounter_exit();
// "nolt_setup": exit clears the guest filter's hidden addresses, then
// nolt_unsetup(1).
int nolt_setup();
void knolt_nolt_setup_exit();
// "pppdp"
int PPPDP_init(int ifaces, void* unused, const pppdp_env* env);
void PPPDP_exit();
// "kmodcmddev"
int kmodcmddev_init();
void kmodcmddev_exit();
// "knoltdev": the main device "knolt" (core/knolt_dev.cpp).
int knolt_knoltdev_init();
void knolt_knoltdev_exit();
// "ktezcounterddev", "kvpnd", "klatd", "ktrafficanalyzed"
int ktezcounterddev_init();
void ktezcounterddev_exit();
int kvpnd_init();
void kvpnd_exit();
int klatd_init();
void klatd_exit();
int ktrafficanalyzed_init();
void ktrafficanalyzed_exit();
// "knoltuserdev", "knoltmiscdev"
int knolt_userdev_init();
void knolt_userdev_exit();
int knolt_miscdev_init();
void knolt_miscdev_exit();
// "packettrace": 33 trace points and their change marks.
int knolt_packettrace_init();
void kmod_packettrace_exit();
// "nqos": knolt_nqos_init (core/knolt_services.h), exit nqos_exit.
void nqos_exit();
// "http_filter"
int http_filter_global_init();
void http_filter_global_exit();
// "atmvcchook"
int knolt_atmvcchook_init();
void knolt_atmvcchook_exit();
// "timer": the core's one-second timer.
int knolt_timer_init();
void knolt_timer_exit();
// "ttychannel_ldisc"
int ttychannel_register_ldisc();
void ttychannel_unregister_ldisc();
// "guestflt": knolt_guestflt_init (core/knolt_services.h).
void guestflt_exit();
// "kplovd"
int kplovd_init();
void kplovd_exit();
// "knoltprocfs"
int knolt_procfs_files_setup();
void knolt_procfs_files_unsetup();
// "pppoesocket"
int pppoesocket_init();
void pppoesocket_exit();
// "global": the configuration schemas (config_varinit of QN4CFG and VPNCFG),
// dslifaceenv and QoS's DNS-notify switch; the exit frees the kept
// pass-through configuration record.
int knolt_global_config_init();
void knolt_global_config_exit();

// Shutdown steps before the table runs backward.
void knolt_net_exit();  // core/knolt_net.h
void khotspot_exit();

// Teardown of the daemon's state when it closes "knolt".
void khotspot_deleteall();

// Callees of knolt_set_debug.
int tez_clfy_set_debugflag(int value);
void PPPLIB_set_lcpdebug(int level);
void PPPLIB_set_ncpdebug(int level);
void PPPLIB_set_chandebug(int level);
void knolt_ipsecbridge_set_debug(int value);
void pppoefw_set_dropdebug(int value);
void nolt_update_debugflags();

// Callees of the network-device notifier (gone: 0 appeared/up, 1 gone/down).
struct net_device;
void khotspot_dev_changed(net_device* dev, int gone);
void nqos_dev_changed(net_device* dev, int gone);
void tezcounterule_dev_changed(net_device* dev, int gone);
void guestflt_dev_changed(net_device* dev, int gone);
void guestflt_devtable_free();
void pppoefw_device_gone(net_device* dev);
// UNREGISTER: the IP bridge goes when its device goes.
void knolt_ipbridge_dev_gone(net_device* dev);
// The IP bridge goes down with its slot (-3: the slot serves none).
int ipbridgeing_unsetup(knolt_vcc* vcc);

// The frame roads' calls into the core's services and event records.
// The use count of the PPP channel engine record of an encapsulation (1
// PPPoE, 2 and 3 PPPoA, 12 tty); 0: not in use.
u32 knolt_pppengine_usecount(u32 encap);
// The user manager's byte-count hook (its table's slot 1) for a sent packet,
// when registered.
void knolt_userman_count_sent(const sk_buff* skb, u32 bytes);
// The pass-through configuration event (class 'P' code 1).
void knolt_event_pppoefw_vlancfg(u32 on, u32 vlanid, u32 vpi, u32 vci);

// The QoS-bridge sends over slots (the tty VCC component builds them):
// context a slot, or a knolt_vccbundle; consume the packet.
int bridge_vcc_send(void* vcc, sk_buff* skb);
void bridge_vcc_flush(void* vcc);
int bridge_vccbundle_send(void* bundle, sk_buff* skb);
