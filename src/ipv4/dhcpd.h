// The DHCPv4 server's /proc views ("config", "leases"), shown for the
// module instance `arg`; its operations are in ipv4_ops.h.
#pragma once

#include "platform/procfs.h"

void dhcpd_procfs_show_config(void* arg, cprocfs_print_fn print, void* pctx);
void dhcpd_procfs_show_leases(void* arg, cprocfs_print_fn print, void* pctx);
