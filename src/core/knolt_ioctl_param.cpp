#include "core/knolt_ioctl_param.h"

#include "connection/dslinterface.h"
#include "connection/dslinterface_ops.h"
#include "platform/errno.h"

namespace {

// An IPv4 address as the records carry it (network order).
be32 ip_at(const u8* p) { return cpu_to_be32(get_be32(p)); }

int set_mac(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = knolt_check_iface_signed(s32(get_be32(rec)), &iface)) return e;
  dslinterface_set_mac(iface, rec + 4, rec + 10);
  return 0;
}

int set_manual_addresses(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = knolt_check_iface(get_be16(rec), &iface)) return e;
  if (dsliface_set_manual_addresses(iface, ip_at(rec + 4), ip_at(rec + 8), ip_at(rec + 12), ip_at(rec + 16),
                                    ip_at(rec + 20)))
    return -ESRCH;
  return 0;
}

#define ROW(c, len, fn) {c, #c, KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, len, 0, 0, {}, fn}

}  // namespace

const knolt_cmd knolt_param_cmds[] = {
    ROW(KNOLT_IOC_SET_MAC, 16, set_mac),
    ROW(KNOLT_IOC_SET_MANUAL_ADDRESSES, 24, set_manual_addresses),
};
const unsigned knolt_param_ncmds = sizeof knolt_param_cmds / sizeof knolt_param_cmds[0];
