// Commands of "knolt" that hand one DSL interface's IPv6 configuration to
// its datapipe: the link-local address, the IPv6 firewall's forward rules
// and their named address sets, the DHCPv6 client's wishes, static IPv6
// parameters and prefixes, the identifier of unnumbered mode and the
// transitions (6rd, static 6to4, DS-Lite, 464XLAT); and the interface's
// global IPv6 address. All run under knolt_mutex.
#pragma once

#include "core/knolt_dev.h"
#include "platform/ioctl.h"

#define KNOLT_IOC_SET_LINKLOCAL _IOW('A', 49, 20)
#define KNOLT_IOC_GET_IP6INFO _IOWR('A', 54, 36)
#define KNOLT_IOC_IP6FW_RULE_SET _IOW('A', 64, 4180)
#define KNOLT_IOC_IP6FW_RULE_DEL _IOW('A', 65, 4180)
#define KNOLT_IOC_IP6_NAME _IOW('A', 66, 88)
#define KNOLT_IOC_SET_6RD _IOW('A', 105, 32)
#define KNOLT_IOC_SET_6TO4STATIC _IOW('A', 106, 60)
#define KNOLT_IOC_SET_4TO6STATIC _IOW('A', 107, 148)
#define KNOLT_IOC_SET_4TO6_GW_PCPSERVER _IOW('A', 108, 8)
#define KNOLT_IOC_SET_IP6STATIC _IOW('A', 109, 96)
#define KNOLT_IOC_SET_AFTR _IOW('A', 110, 24)
#define KNOLT_IOC_SET_DHCPV6C_PARAMS _IOW('A', 111, 16)
#define KNOLT_IOC_SET_464XLAT_PREFIX _IOW('A', 112, 28)
#define KNOLT_IOC_SET_IP6STATIC_PREFIX _IOW('A', 113, 96)
#define KNOLT_IOC_SET_IFID _IOW('A', 114, 20)
#define KNOLT_IOC_REQUEST_SOFTWIRE _IOW('A', 141, 8)
#define KNOLT_IOC_REQUEST_AFTRFQDN _IOW('A', 143, 8)

// The forward rule record: interface number, target name, target address,
// then the rule set (its size word first, the rule count at byte 44 of the
// set, the rules of 28 bytes from byte 56).
#define KNOLT_IP6FW_REC_LEN 4180
#define KNOLT_IP6FW_SET_AT 84
#define KNOLT_IP6FW_SET_MAX 4096
#define KNOLT_IP6FW_SET_HEAD 56
#define KNOLT_IP6FW_RULE_LEN 28

extern const knolt_cmd knolt_ip6_cmds[];
extern const unsigned knolt_ip6_ncmds;
