// Commands of "knolt" for the LAN-facing devices and the DSL interfaces:
// the set-up of the LAN devices, the reset, creation, binding to a VCC slot,
// the end of set-up and destruction of an interface, and the steering of
// its connection (connect, disconnect, routing, dial on demand, enable,
// showtime and sync loss of one interface, DHCP inform). All run under
// knolt_mutex; those that change the interface table or an interface's
// slot also take knolt_vcc_mutex while they do.
#pragma once

#include "core/knolt_dev.h"
#include "platform/ioctl.h"
#include "platform/types.h"

#define KNOLT_IOC_SETUP _IOW('A', 23, 8)
#define KNOLT_IOC_RESET _IOW('A', 24, 4)
#define KNOLT_IOC_IFACE_CREATE _IOW('A', 32, 44)
#define KNOLT_IOC_IFACE_ATTACH_VCC _IOW('A', 32, 8)
#define KNOLT_IOC_IFACE_DETACH_VCC _IOW('A', 32, 4)
#define KNOLT_IOC_IFACE_DESTROY _IOW('A', 33, 4)
#define KNOLT_IOC_CONNECT _IOW('A', 34, 4)
#define KNOLT_IOC_DISCONNECT _IOW('A', 35, 4)
#define KNOLT_IOC_IS_CONNECTED _IOW('A', 36, 4)
#define KNOLT_IOC_IS_DISCONNECTED _IOW('A', 37, 4)
#define KNOLT_IOC_CONNECT_IPVERSION _IOW('A', 39, 12)
#define KNOLT_IOC_SET_CONNECT_BLOCK _IOW('A', 40, 8)
#define KNOLT_IOC_GET_INACTIVITY _IOW('A', 43, 4)
#define KNOLT_IOC_ROUTING_ON _IOW('A', 45, 4)
#define KNOLT_IOC_ROUTING_OFF _IOW('A', 46, 4)
#define KNOLT_IOC_ROUTING_OFF_NOFLUSH _IOW('A', 47, 4)
#define KNOLT_IOC_ROUTE_CONTROL_AUTO_ON _IOW('A', 50, 4)
#define KNOLT_IOC_ROUTE_CONTROL_AUTO_OFF _IOW('A', 51, 4)
#define KNOLT_IOC_FINISH_SETUP _IOW('A', 52, 4)
#define KNOLT_IOC_DELETE_PA_NODES _IOW('A', 55, 4)
#define KNOLT_IOC_ONDEMAND_OFF _IOW('A', 57, 4)
#define KNOLT_IOC_ONDEMAND_ON _IOW('A', 58, 4)
#define KNOLT_IOC_DHCP_INFORM _IOW('A', 70, 4)
#define KNOLT_IOC_DHCP_INFORM_ABORT _IOW('A', 71, 4)
#define KNOLT_IOC_SET_ENABLE _IOW('A', 101, 8)
#define KNOLT_IOC_DISABLE _IOW('A', 102, 4)
#define KNOLT_IOC_IFACE_SHOWTIME _IOW('A', 134, 12)
#define KNOLT_IOC_FLUSH_SESSIONS _IOW('A', 165, 4)
#define KNOLT_IOC_ENABLE_DHCP _IOW('A', 170, 4)

// What the set-up gives every LAN-facing device.
#define KNOLT_LAN_IGMP_MTU 1400
#define KNOLT_LAN_EXTRA_ROOM 96
// How long the accelerator gets to let go of its nodes.
#define KNOLT_PA_NODES_SLEEP_MS 1000

extern const knolt_cmd knolt_iface_cmds[];
extern const unsigned knolt_iface_ncmds;

// Releases the PPP, interface and server configuration kept for an
// interface number (each null afterwards).
void knolt_release_kept_cfgs(u32 nr);
// Destroys every DSL interface as the destroy command does one: all are
// unlinked from the table and their slots first, and freed only after a
// grace period (lookups of the table and the slots may still hold them).
// Takes knolt_vcc_mutex itself; the caller holds neither it nor a section.
void knolt_destroy_all_ifaces();
