// Commands of "knolt" for the VCC slots, the sync groups and the bridges:
// allocate, attach, detach and free slots, showtime and sync loss of a sync
// group, the serial line's chat script, the IP bridge, the QoS bridges and
// a sync group's counters. The slot commands run unlocked under
// knolt_vcc_mutex; the others under knolt_mutex.
#pragma once

#include "core/knolt_dev.h"
#include "platform/ioctl.h"
#include "platform/types.h"

#define KNOLT_IOC_VCC_ATTACH_PPPOESOCK _IOW('A', 0, 20)
#define KNOLT_IOC_VCC_ATTACH_ETHDEV _IOW('A', 0, 44)
#define KNOLT_IOC_VCC_DETACH _IOW('A', 1, 4)
#define KNOLT_IOC_VCC_ALLOC _IOW('A', 2, 28)
#define KNOLT_IOC_VCC_FREE _IOW('A', 3, 4)
#define KNOLT_IOC_IPBRIDGE_SETUP _IOW('A', 4, 12)
#define KNOLT_IOC_IPBRIDGE_UNSETUP _IOW('A', 5, 4)
#define KNOLT_IOC_SYNC_SHOWTIME _IOW('A', 21, 4)
#define KNOLT_IOC_SYNC_LOST _IOW('A', 22, 4)
#define KNOLT_IOC_GET_ADSLTXBYTES _IOW('A', 69, 4)
#define KNOLT_IOC_SET_CHATSCRIPT _IOW('A', 100, 8)
#define KNOLT_IOC_SET_BRIDGE_LP_MODE _IOW('A', 115, 4)
#define KNOLT_IOC_ADD_QOS_BRIDGE _IOW('A', 116, 48)
#define KNOLT_IOC_GET_SYNC_COUNTERS _IOW('A', 167, 304)

// Longest chat script the daemon may hand over.
#define KNOLT_CHATSCRIPT_MAX 8192

extern const knolt_cmd knolt_vcc_cmds[];
extern const unsigned knolt_vcc_ncmds;

struct knolt_vcc;
struct vlanparam;
// A VLAN parameter as the attach records carry it (16 bytes).
vlanparam knolt_vlanparam_at(const u8* p);
// Whether an attach may take the slot: 0, -EINVAL when it is not
// allocated, -EBUSY when it has a transport. Under knolt_vcc_mutex.
int knolt_vcc_attachable(const knolt_vcc* vcc);
// The attach records' common part: the slot number in the first word, the
// two VLAN parameters at 12 and 28. Under knolt_vcc_mutex, an attachable
// slot gets the clones of the parameters present through `attach`, which
// owns them from then on (-EINVAL, -EBUSY, -ENOMEM before that).
typedef int (*knolt_vcc_attach_fn)(knolt_vcc* vcc, const u8* rec, vlanparam* inner, vlanparam* outer, void* ctx);
int knolt_vcc_attach_record(const u8* rec, knolt_vcc_attach_fn attach, void* ctx);
// A bundled QoS bridge sends over a knolt_vccbundle (core/knolt_ttyvcc.h).

// QoS bridge hooks: every slot i whose bit i is in the mask gets the
// bridge's receive function and the bridge as its context (detach: both
// cleared). Both return 16, the number of slots looked at. After a detach
// the caller waits a grace period before a bridge's context goes (a frame
// may still be in the hook it read).
int attach_bridges_cb(u32 mask, int bridge);
int detach_bridges_cb(u32 mask);
