// "ktezcounterd": the character device (ioctl only) through which the
// counter daemon loads the traffic counters' rules, named neighbours and
// known MAC addresses into the counter component.
#pragma once

#include "platform/chardev.h"
#include "platform/ioctl.h"
#include "platform/types.h"

// 0: rules and neighbours, the argument a user pointer to a tezcountercfg
// record or null (null clears the rules).
#define KTEZCOUNTERD_IOC_RULES _IOW('A', 0, 4)
// 1: MAC addresses, the argument a user pointer to the MAC list record.
#define KTEZCOUNTERD_IOC_MACADDRS _IOW('A', 1, 4)

// The MAC list record: mode (0 add only, else replace the set; 2 asks for
// clean-up at once), count (0..256), then 256 addresses of 6 bytes.
#define KTEZCOUNTERD_MACLIST_LEN 1544
#define KTEZCOUNTERD_MAX_MACS 256
#define KTEZCOUNTERD_MACLIST_OFF_MODE 0
#define KTEZCOUNTERD_MACLIST_OFF_COUNT 4
#define KTEZCOUNTERD_MACLIST_OFF_MACS 8

int ktezcounterddev_init();
void ktezcounterddev_exit();
long ktezcounterd_ioctl(file* f, unsigned cmd, target_ulong arg);
