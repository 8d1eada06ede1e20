// The core's /proc files: "main" (slots, sync groups, timers, memory
// stack, guest networks, the global record), "ipsecbridge" (filled by the
// IPsec bridges) and "vpn" (the kill switch).
//
// Each show function copies what it prints under knolt_vcc_mutex (and a
// slot's receiver list under its read lock) and prints the copy after
// letting go, so a reader never sees a slot half written and never holds
// the writers up while its text is formatted.
#pragma once

#include "platform/procfs.h"

struct knolt_vcc;
struct vlanparam;

int knolt_procfs_files_setup();
void knolt_procfs_files_unsetup();

// " vlan %u (0x%04x)" and the tagging mode; no newline.
void print_vlanparam(const vlanparam* vlan, cprocfs_print_fn print, void* pctx);
// The slot's line, then its inner and outer parameter and interface lines;
// takes knolt_vcc_mutex for its copy (the caller must not hold it).
void show_vcc(knolt_vcc* vcc, cprocfs_print_fn print, void* pctx);

void vccs_show(void* arg, cprocfs_print_fn print, void* pctx);
void vccinfo_for_uimod_rrd_show(void* arg, cprocfs_print_fn print, void* pctx);
void sync_groups_show(void* arg, cprocfs_print_fn print, void* pctx);
void knolt_ctimer_show(void* arg, cprocfs_print_fn print, void* pctx);
void knolt_ctimer_overview(void* arg, cprocfs_print_fn print, void* pctx);
void knolt_cmemstack_show(void* arg, cprocfs_print_fn print, void* pctx);
void knolt_guestnets_show(void* arg, cprocfs_print_fn print, void* pctx);
void knolt_global_show(void* arg, cprocfs_print_fn print, void* pctx);
void knolt_vpn_killswitch_show(void* arg, cprocfs_print_fn print, void* pctx);
