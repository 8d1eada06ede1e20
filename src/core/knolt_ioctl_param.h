// Commands of "knolt" that set and read the IPv4-side and link parameters
// of one DSL interface: MTUs, idle timeout and reconnect, default-route
// weight and default route, MAC addresses, encapsulation and VLAN, static
// addresses and routes, NetBIOS filters, traffic classes, redial timing,
// modem flags, the mobile special case and the TWAMP reflector, plus the
// interface's IPv4 parameters and counters. All run under knolt_mutex;
// each hands its values to one setter of the interface layer.
#pragma once

#include "core/knolt_dev.h"
#include "platform/ioctl.h"

#define KNOLT_IOC_SET_WANTMTU _IOW('A', 38, 8)
#define KNOLT_IOC_SET_MTU _IOW('A', 39, 4)
#define KNOLT_IOC_SET_L0MTU _IOW('A', 39, 8)
#define KNOLT_IOC_SET_IDLE_TIMEOUT _IOW('A', 41, 8)
#define KNOLT_IOC_SET_AUTO_RECONNECT _IOW('A', 44, 8)
#define KNOLT_IOC_SET_WEIGHT _IOW('A', 48, 8)
#define KNOLT_IOC_GET_IPINFO _IOWR('A', 53, 44)
#define KNOLT_IOC_GET_COUNTERS _IOW('A', 59, 8)
#define KNOLT_IOC_SET_MAC _IOW('A', 60, 16)
#define KNOLT_IOC_SET_ENCAP_VLAN _IOW('A', 61, 24)
#define KNOLT_IOC_SET_FORCEHANDLING _IOW('A', 104, 8)
#define KNOLT_IOC_NETBIOSFILTER_ON _IOW('A', 129, 4)
#define KNOLT_IOC_NETBIOSFILTER_OFF _IOW('A', 130, 4)
#define KNOLT_IOC_SET_STATIC_ROUTES _IOW('A', 131, 8)
#define KNOLT_IOC_ROUTE_REPORT _IOW('A', 132, 4)
#define KNOLT_IOC_SET_MANUAL_ADDRESSES _IOW('A', 134, 24)
#define KNOLT_IOC_SET_DEFAULT_ROUTE _IOW('A', 153, 8)
#define KNOLT_IOC_SET_TWAMP _IOW('A', 162, 8)
#define KNOLT_IOC_SWITCH_TCCLASS _IOW('A', 163, 136)
#define KNOLT_IOC_SET_REDIAL_PARAMS _IOW('A', 164, 36)
#define KNOLT_IOC_SET_MODEM_FLAGS _IOW('A', 166, 8)
#define KNOLT_IOC_SET_LTE _IOW('A', 172, 4)

// The counter block GET_COUNTERS writes to the caller's buffer.
#define KNOLT_COUNTERBLOCK_LEN 112

extern const knolt_cmd knolt_param_cmds[];
extern const unsigned knolt_param_ncmds;
