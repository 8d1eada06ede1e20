// Commands of "knolt" that set state belonging to no single interface: PPPoE
// pass-through, product and box texts, the LAN IGMP proxies, masquerading
// range and global flags, the special interfaces, LISP, the hotspot pipes
// and their GRE servers, routing and shaping switches, the guest network,
// the prefix and destination tables, and the online check of an interface
// (the one command here that runs unlocked, under knolt_vcc_mutex).
#pragma once

#include "core/knolt_dev.h"
#include "platform/ioctl.h"
#include "platform/types.h"

#define KNOLT_IOC_RESERVED_9 _IOW('A', 9, 148)
#define KNOLT_IOC_PPPOEFW_CONFIG _IOW('A', 16, 88)
#define KNOLT_IOC_PPPOEFW_START _IOW('A', 17, 4)
#define KNOLT_IOC_PPPOEFW_STOP _IOW('A', 18, 4)
#define KNOLT_IOC_SET_PRODUCTINFO _IOW('A', 19, 36)
#define KNOLT_IOC_SET_BOXINFO _IOW('A', 20, 144)
#define KNOLT_IOC_PPPOEFW_NACTIVE _IOW('A', 25, 4)
#define KNOLT_IOC_SET_IGMP_PARAMS _IOW('A', 56, 12)
#define KNOLT_IOC_SET_IGMP_FEATURES _IOW('A', 62, 12)
#define KNOLT_IOC_PPPOEFW_VLAN _IOW('A', 72, 16)
#define KNOLT_IOC_SET_DEBUG _IOW('A', 73, 68)
#define KNOLT_IOC_SET_IPMASQRANGE _IOW('A', 80, 4)
#define KNOLT_IOC_SET_GLOBAL_FLAGS _IOW('A', 83, 4)
#define KNOLT_IOC_SET_SPECIAL_IFACES _IOW('A', 85, 16)
#define KNOLT_IOC_DISABLE_TCPFASTFORWARD _IOW('A', 94, 4)
#define KNOLT_IOC_SET_LISPCFG _IOW('A', 135, 4)
#define KNOLT_IOC_SET_LISP_PRIORITY _IOW('A', 136, 24)
#define KNOLT_IOC_SET_LISP_PER_PACKET _IOW('A', 137, 4)
#define KNOLT_IOC_RESERVED_138 _IOW('A', 138, 28)
#define KNOLT_IOC_RESERVED_139 _IOW('A', 139, 28)
#define KNOLT_IOC_SET_HOTSPOTS _IOW('A', 142, 76)
#define KNOLT_IOC_SET_HOTSPOT_GRE_SERVERS _IOW('A', 143, 260)
#define KNOLT_IOC_USE_FIRST_MATCHING_ROUTE _IOW('A', 144, 4)
#define KNOLT_IOC_OPENPORT_QUERY _IOW('A', 147, 4)
#define KNOLT_IOC_SET_INGRESS_SHAPING _IOW('A', 148, 4)
#define KNOLT_IOC_SET_LAN_PRIORIZATION _IOW('A', 149, 4)
#define KNOLT_IOC_SET_GUESTNET _IOW('A', 149, 32)
#define KNOLT_IOC_SET_PPPOE_AUTH_MSG _IOW('A', 150, 4)
#define KNOLT_IOC_SET_PREFIXTAB _IOW('A', 169, 8)
#define KNOLT_IOC_SET_IPDSTTAB _IOW('A', 171, 24)
#define KNOLT_IOC_ONLINECHECK _IOW('A', 173, 56)

// Longest authentication message for LAN PPPoE clients.
#define KNOLT_PPPOE_AUTH_MSG_MAX 255

extern const knolt_cmd knolt_global_cmds[];
extern const unsigned knolt_global_ncmds;

// Stops PPPoE pass-through (when running) and releases its own VLAN
// parameter, in use or parked; reports nothing. The STOP command, the
// daemon's teardown and the module's shutdown share it.
void knolt_pppoefw_stop();
