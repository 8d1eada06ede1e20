// "knolt_user" (the per-user firewall's access sets), "knolt_misc" (whether
// a TCP connection would go into a VPN) and the hook on ATM sockets that
// attaches an open ATM VCC to a slot. Every command serialises on
// knolt_mutex with the main device.
#pragma once

#include "platform/chardev.h"
#include "platform/ioctl.h"
#include "platform/types.h"

struct socket;
struct dp_user_access_set;

#define KNOLT_USER_IOC_DELETE_ALL _IO('B', 0)
#define KNOLT_USER_IOC_ADD_SET _IOW('B', 1, 8)
#define KNOLT_MISC_IOC_VPN_ROUTE_CHECK _IOW('D', 5, 44)
#define KNOLT_ATM_IOC_ATTACH _IOW('A', 0, 52)
#define KNOLT_ATM_IOC_MPOA _IOW('A', 2, 4)

#define KNOLT_USER_ADDSET_LEN 8
#define KNOLT_MISC_ROUTECHECK_LEN 44
#define KNOLT_ATM_ATTACH_LEN 52
// The user access table grows by this many entries.
#define KNOLT_USER_TABLE_STEP 16
// The most access sets the table holds (a multiple of the step, far below
// the 65535 that a handle's low half can number): whoever may open the
// device cannot grow kernel memory beyond it.
#define KNOLT_USER_MAX_SETS 4096
static_assert(KNOLT_USER_MAX_SETS % KNOLT_USER_TABLE_STEP == 0 && KNOLT_USER_MAX_SETS < 0xFFFF);

long knolt_user_ioctl(file* f, unsigned cmd, target_ulong arg);
int knolt_user_release(inode* i, file* f);
long knolt_misc_ioctl(file* f, unsigned cmd, target_ulong arg);
// The ATM socket hook: -ENOIOCTLCMD for numbers it does not own.
int vcc_ioctl(socket* sock, unsigned cmd, unsigned long arg);

// Empties the user access table (handed to the pipes as empty first, the
// sets destroyed once no reader can hold them). Under knolt_mutex.
void delete_all_user_ipfw_access_sets();

// The table as the per-user firewall reads it, inside an RCU read section:
// capacity first, then the array (null while empty); an entry's key first,
// then its set.
u32 knolt_user_table_capacity();
const dp_user_access_set* knolt_user_table();

int knolt_userdev_init();
void knolt_userdev_exit();
int knolt_miscdev_init();
void knolt_miscdev_exit();
int knolt_atmvcchook_init();
void knolt_atmvcchook_exit();
