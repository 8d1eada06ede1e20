/*
 * Decodes big-endian argument records of fixed layout, passes their fields to the interface layer
 * and turns the answers into errno results. The table at the end ties each command number to a
 * handler and a record length: a record handler finds the bytes already in rec, while a value
 * handler works from arg alone. Handlers resolve the interface number first and return that error
 * before any setter runs. Some setters' answers become the command's result, others are dropped in
 * favour of 0. The two commands that read data copy it to user memory themselves.
 */
#include "core/knolt_ioctl_param.h"

#include <cstring>

#include "config/config.h"
#include "config/schemas/qn4cfg.h"
#include "connection/dslinterface.h"
#include "connection/dslinterface_ops.h"
#include "datapipe/datapipe.h"
#include "platform/errno.h"
#include "platform/slab.h"
#include "platform/uaccess.h"
#include "qos/tezsgc.h"
#include "support/xxxmsg.h"

namespace {

// An IPv4 address as the records carry it (network order).
be32 ip_at(const u8* p) { return cpu_to_be32(get_be32(p)); }

// The interface of a record's leading u32 or s32 number (negative: none).
int iface_u32(const u8* rec, dslinterface** i) { return knolt_check_iface(get_be32(rec), i); }
int iface_s32(const u8* rec, dslinterface** i) { return knolt_check_iface_signed(s32(get_be32(rec)), i); }

// An interface number (u32, or s32 when is_signed) and a u32 value for a
// setter whose answer does not count.
template <auto set, bool is_signed = false>
int value_row(target_ulong, u8* rec) {
  dslinterface* iface;
  // is_signed is a template argument, so each instance uses one fixed check; a nonzero answer ends
  // the command before iface is used.
  if (int e = is_signed ? iface_s32(rec, &iface) : iface_u32(rec, &iface)) return e;
  set(iface, get_be32(rec + 4));
  return 0;
}

// Offset 4 holds the receive side's MTU and offset 6 the send side's. The setter's answer is the
// result, so an interface without a datapipe gives -ESRCH.
int set_wantmtu(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_s32(rec, &iface)) return e;
  return dslinterface_set_wantmtu(iface, get_be16(rec + 4), get_be16(rec + 6));
}

// Here the interface number is a single byte, followed by the IP version and a 16-bit MTU. The
// setter judges the version: 4 and 6 pass, 5 gives -EINVAL.
int set_mtu(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = knolt_check_iface(rec[0], &iface)) return e;
  return dslinterface_set_mtu(iface, rec[1], get_be16(rec + 2));
}

// Bytes 6 and 7 of the record are ignored.
int set_l0mtu(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_s32(rec, &iface)) return e;
  return dslinterface_set_l0mtu(iface, get_be16(rec + 4));
}

// The weight is byte 4 alone, so it ranges from 0 to 255 and bytes 5 to 7 do not matter.
int set_weight(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_s32(rec, &iface)) return e;
  dslinterface_set_weight(iface, rec[4]);
  return 0;
}

constexpr u32 kIpinfoLen = 44;

// The setter fills what the pipe knows and leaves the rest as the daemon
// sent it: every field starts from the record.
int get_ipinfo(target_ulong arg, u8* rec) {
  dslinterface* iface;
  if (int e = iface_u32(rec, &iface)) return e;
  be32 v[8];
  // The step from 16 to 24 leaves room for the 16-bit MTU at 20 and two bytes that go back as they
  // came.
  static constexpr u32 kAt[8] = {4, 8, 12, 16, 24, 28, 32, 36};
  for (unsigned k = 0; k < 8; k++) v[k] = ip_at(rec + kAt[k]);
  u16 mtu = get_be16(rec + 20);
  u32 dhcp = get_be32(rec + 40);
  dslinterface_get_ipinfo(iface, &v[0], &v[1], &v[2], &v[3], &mtu, &v[4], &v[5], &v[6], &v[7], &dhcp);
  for (unsigned k = 0; k < 8; k++) put_be32(rec + kAt[k], be32_to_cpu(v[k]));
  put_be16(rec + 20, mtu);
  put_be32(rec + 40, dhcp);
  // For a record command arg is still the record's user address, so the answer overwrites the
  // record the caller sent.
  return copy_to_user(to_uptr(u32(arg)), rec, kIpinfoLen) ? -EFAULT : 0;
}

// The interface's own block: the software paths' counts, then the
// drop counts; the accelerator's share is added from the session-group
// counters.
void own_counters(const dslinterface* i, u8* b) {
  // Bytes 8 to 19 of each direction and 88 to 111 of the block are not set below. They must be
  // zero because get_counters adds to some of them and copies the whole block out.
  memset(b, 0, KNOLT_COUNTERBLOCK_LEN);
  // Receive counts are summed over the per-processor rows; transmit has one set of counters.
  const dsliface_rxrow rx = dsliface_rx_total(i);
  const dsliface_rxrow tx = {READ_ONCE(i->tx.packets), READ_ONCE(i->tx.bytes), READ_ONCE(i->tx.multicast),
                             READ_ONCE(i->tx.broadcast)};
  const dsliface_rxrow* dir[2] = {&rx, &tx};
  for (unsigned d = 0; d < 2; d++) {
    // Each direction takes 32 bytes: receive from 0, transmit from 32.
    u8* p = b + 32 * d;
    put_be64(p, dir[d]->bytes);
    put_be32(p + 20, u32(dir[d]->packets));
    put_be32(p + 24, u32(dir[d]->multicast));
    put_be32(p + 28, u32(dir[d]->broadcast));
  }
  put_be32(b + 64, READ_ONCE(i->snd_filtered));
  put_be32(b + 68, READ_ONCE(i->snd_dropped));
  put_be32(b + 72, READ_ONCE(i->rcv_filtered));
  put_be32(b + 76, READ_ONCE(i->rcv_dropped));
  put_be64(b + 80, READ_ONCE(i->drops));
}

// Both add in place to a big-endian field. add32 keeps the low 32 bits, so 0xFFFFFFFF plus 1
// becomes 0.
void add64(u8* p, u64 v) { put_be64(p, get_be64(p) + v); }
void add32(u8* p, u64 v) { put_be32(p, u32(get_be32(p) + v)); }

// The answer goes to the buffer whose 32-bit user address is the record's second word, not back
// into the record.
int get_counters(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_u32(rec, &iface)) return e;
  u8 block[KNOLT_COUNTERBLOCK_LEN];
  own_counters(iface, block);
  // Without the array the accelerator's share cannot be read: a block
  // without it would pass for the whole traffic.
  auto* g = static_cast<tezsgc_value*>(kzalloc(sizeof(tezsgc_value) * DSLIFACE_NSGC, GFP_KERNEL));
  if (!g) return -ENOMEM;
  tezsgc_add_values(iface->sgc, g, DSLIFACE_NSGC);
  for (unsigned d = 0; d < 2; d++) {
    // Receive uses g[0] to g[2] and transmit g[3] to g[5], so DSLIFACE_NSGC must be at least 6.
    const tezsgc_value* v = g + 3 * d;  // all, multicast, broadcast
    u8* p = block + 32 * d;
    add64(p, v[0].bytes);
    add64(p + 8, v[1].bytes);
    // Broadcast bytes have only a 32-bit place, unlike the two byte counts before them.
    add32(p + 16, v[2].bytes);
    add32(p + 20, v[0].packets);
    add32(p + 24, v[1].packets);
    add32(p + 28, v[2].packets);
  }
  // Freed before the copy, so a failing copy_to_user has nothing left to release.
  kfree(g);
  return copy_to_user(to_uptr(get_be32(rec + 4)), block, sizeof block) ? -EFAULT : 0;
}

int set_mac(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_s32(rec, &iface)) return e;
  dslinterface_set_mac(iface, rec + 4, rec + 10);
  return 0;
}

// The 16 bytes from offset 8 are passed as a raw pointer into the record, still in the record's
// byte order.
int set_encap_vlan(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_s32(rec, &iface)) return e;
  dsliface_update_encap_and_vlancfg(iface, get_be32(rec + 4), rec + 8);
  return 0;
}

int netbios_filter(target_ulong arg, u32 on) {
  dslinterface* iface;
  if (int e = knolt_check_iface(u32(arg), &iface)) return e;
  dslinterface_toggle_firewall(iface, on);
  return 0;
}
int netbiosfilter_on(target_ulong arg, u8*) { return netbios_filter(arg, 1); }
int netbiosfilter_off(target_ulong arg, u8*) { return netbios_filter(arg, 0); }

int set_static_routes(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = knolt_check_iface(get_be16(rec), &iface)) return e;
  uptr from = to_uptr(get_be32(rec + 4));
  dslifaceroute* routes = nullptr;
  // A failed copy may leave part of the list behind, so it is freed on this path too.
  if (config_copystruct_from_user(QN4CFG_dslifaceroute_struct, &from, &routes)) {
    config_freestruct(QN4CFG_dslifaceroute_struct, &routes);
    return -EFAULT;
  }
  const int r = dslinterface_set_static_routes(iface, routes);
  // The copied list is released here whatever the setter answered; what the interface needs later
  // must be its own copy.
  config_freestruct(QN4CFG_dslifaceroute_struct, &routes);
  return r;
}

int route_report(target_ulong arg, u8*) {
  dslinterface* iface;
  if (int e = knolt_check_iface(u32(arg), &iface)) return e;
  dslinterface_trigger_route_report(iface);
  return 0;
}

int set_manual_addresses(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = knolt_check_iface(get_be16(rec), &iface)) return e;
  // Every nonzero answer becomes -ESRCH, whatever code the setter gave.
  if (dsliface_set_manual_addresses(iface, ip_at(rec + 4), ip_at(rec + 8), ip_at(rec + 12), ip_at(rec + 16),
                                    ip_at(rec + 20)))
    return -ESRCH;
  return 0;
}

// A value row: a fault has its own line, so the record is copied here.
int set_twamp(target_ulong arg, u8*) {
  u8 rec[8];
  if (copy_from_user(rec, to_uptr(u32(arg)), sizeof rec)) {
    infomsg("TWAMPReflector: copy_from_user failed, could not initialize twamp datapipe module.");
    return -EFAULT;
  }
  dslinterface* iface;
  // The record has no interface number; its first word is already a value for the setter.
  if (knolt_check_iface(0, &iface)) {
    infomsg("TWAMPReflector: no dslinterface, could not initialize twamp datapipe module.");
    return -ESRCH;
  }
  dslinterface_set_twamp_config(iface, get_be32(rec), get_be16(rec + 4), rec[6]);
  return 0;
}

// The 128 class bytes fill offsets 4 to 131, and the word at 132 completes the 136-byte record.
int switch_tcclass(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_u32(rec, &iface)) return e;
  dslinterface_switch_tcclass(iface, rec + 4, get_be32(rec + 132));
  return 0;
}

int set_redial_params(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_u32(rec, &iface)) return e;
  int v[8];
  // The cast keeps the sign: 0xFFFFFFFF becomes -1, which the setter takes as leave unchanged.
  for (unsigned k = 0; k < 8; k++) v[k] = int(get_be32(rec + 4 + 4 * k));
  dslinterface_set_redial_params(iface, v);
  return 0;
}

constexpr auto set_modem_flags = value_row<dslinterface_set_modem_flags, true>;

// An empty slot is no error here: the daemon sends it for every mobile
// connection, made or not.
int set_lte(target_ulong, u8* rec) {
  const s32 n = s32(get_be32(rec));
  // The range is checked by hand because knolt_check_iface would also refuse an empty slot.
  if (n < 0 || n >= KNOLT_MAX_IFACE) return -ESRCH;
  if (datapipe* dp = dslinterface_get_pipe(dsliface_lookup(n))) dp_set_lte_hack(dp, rec[4]);
  return 0;
}

// The length must cover the highest offset the handler reads from rec, since that is all it is
// given.
#define ROW(c, len, fn) {c, #c, KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, len, 0, 0, {}, fn}
#define VALUE_ROW(c, fn) {c, #c, KNOLT_CMD_LOCKED, KNOLT_ARG_VALUE, 0, 0, 0, {}, fn}

}  // namespace

const knolt_cmd knolt_param_cmds[] = {
    ROW(KNOLT_IOC_SET_WANTMTU, 8, set_wantmtu),
    ROW(KNOLT_IOC_SET_MTU, 4, set_mtu),
    ROW(KNOLT_IOC_SET_L0MTU, 8, set_l0mtu),
    ROW(KNOLT_IOC_SET_IDLE_TIMEOUT, 8, value_row<dslinterface_set_inactivity_timeout>),
    ROW(KNOLT_IOC_SET_AUTO_RECONNECT, 8, value_row<dslinterface_set_automatic_reconnect>),
    ROW(KNOLT_IOC_SET_WEIGHT, 8, set_weight),
    ROW(KNOLT_IOC_GET_IPINFO, kIpinfoLen, get_ipinfo),
    ROW(KNOLT_IOC_GET_COUNTERS, 8, get_counters),
    ROW(KNOLT_IOC_SET_MAC, 16, set_mac),
    ROW(KNOLT_IOC_SET_ENCAP_VLAN, 24, set_encap_vlan),
    ROW(KNOLT_IOC_SET_FORCEHANDLING, 8, value_row<dsliface_set_forcehandling>),
    VALUE_ROW(KNOLT_IOC_NETBIOSFILTER_ON, netbiosfilter_on),
    VALUE_ROW(KNOLT_IOC_NETBIOSFILTER_OFF, netbiosfilter_off),
    {KNOLT_IOC_SET_STATIC_ROUTES, "KNOLT_IOC_SET_STATIC_ROUTES", KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, 8, 0, 1, {4},
     set_static_routes},
    VALUE_ROW(KNOLT_IOC_ROUTE_REPORT, route_report),
    ROW(KNOLT_IOC_SET_MANUAL_ADDRESSES, 24, set_manual_addresses),
    ROW(KNOLT_IOC_SET_DEFAULT_ROUTE, 8, value_row<dsliface_enable_default_route>),
    VALUE_ROW(KNOLT_IOC_SET_TWAMP, set_twamp),
    ROW(KNOLT_IOC_SWITCH_TCCLASS, 136, switch_tcclass),
    ROW(KNOLT_IOC_SET_REDIAL_PARAMS, 36, set_redial_params),
    ROW(KNOLT_IOC_SET_MODEM_FLAGS, 8, set_modem_flags),
    // The record has 8 bytes although the number says 4.
    ROW(KNOLT_IOC_SET_LTE, 8, set_lte),
};
const unsigned knolt_param_ncmds = sizeof knolt_param_cmds / sizeof knolt_param_cmds[0];
