#include "core/knolt_dev.h"

#include <cstring>

#include "config/schemas/pppcfg.h"
#include "config/schemas/qn4cfg.h"
#include "connection/dslinterface.h"
#include "connection/pppoefw.h"
#include "connection/ttychannel.h"
#include "core/knolt_cfgrelease.h"
#include "core/knolt_event.h"
#include "core/knolt_ioctl_global.h"
#include "core/knolt_ioctl_iface.h"
#include "core/knolt_ipbridge.h"
#include "core/knolt_rows.h"
#include "lan/guestflt.h"
#include "platform/errno.h"
#include "platform/printk.h"
#include "platform/rcu.h"
#include "platform/slab.h"
#include "platform/uaccess.h"
#include "qos/nqos_standin.h"
#include "support/kmodcmd.h"
#include "support/xxxmsg.h"
#include "vpn/ipsecassoc.h"

namespace {

// Every row of the device, sorted by number: lookups bisect. 113 commands
// today; room for growth without an allocation.
constexpr unsigned KNOLT_CMD_CAPACITY = 256;
const knolt_cmd* cmd_index[KNOLT_CMD_CAPACITY];
unsigned cmd_count;

unsigned lower_bound(u32 cmd) {
  unsigned lo = 0, hi = cmd_count;
  while (lo < hi) {
    unsigned mid = (lo + hi) / 2;
    if (cmd_index[mid]->cmd < cmd)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

bool row_ok(const knolt_cmd& r) {
  if (!r.fn || r.stage > KNOLT_CMD_UNLOCKED || r.form > KNOLT_ARG_CONFIG) return false;
  if (r.form == KNOLT_ARG_RECORD) {
    if (r.reclen == 0 || r.reclen > KNOLT_CMD_MAXREC || r.ncfgptr > KNOLT_CMD_MAXCFGPTR) return false;
    for (unsigned i = 0; i < r.ncfgptr; i++)
      if (u32(r.cfgptr[i]) + 4 > r.reclen) return false;
  } else if (r.reclen || r.ncfgptr || (r.flags & KNOLT_CMD_COPYBACK)) {
    return false;
  }
  return true;
}

// Runs a row: the record is copied in whole before the handler sees any
// of it, and only `reclen` bytes are ever read whatever the caller mapped.
int run_row(const knolt_cmd* row, target_ulong arg) {
  if (row->form != KNOLT_ARG_RECORD) return row->fn(arg, nullptr);
  alignas(8) u8 stackbuf[KNOLT_CMD_STACKREC];
  u8* rec = stackbuf;
  bool heap = row->reclen > KNOLT_CMD_STACKREC || (row->flags & KNOLT_CMD_KMALLOC);
  if (heap) {
    rec = static_cast<u8*>(kmalloc(row->reclen, GFP_KERNEL));
    if (!rec) return -ENOMEM;
  }
  int res;
  uptr from = to_uptr(u32(arg));
  if (copy_from_user(rec, from, row->reclen) != 0) {
    res = -EFAULT;
  } else {
    res = row->fn(arg, rec);
    if ((row->flags & KNOLT_CMD_COPYBACK) && copy_to_user(from, rec, row->reclen) != 0) res = -EFAULT;
  }
  if (heap) kfree(rec);
  return res;
}

int dispatch(knolt_cmd_stage stage, unsigned cmd, target_ulong arg) {
  const knolt_cmd* row = knolt_cmd_find(cmd);
  if (!row || row->stage != stage) return -ENOIOCTLCMD;
  return run_row(row, arg);
}

template <typename T, typename F>
void release_each(T* (&records)[KNOLT_MAX_IFACE], F free_fn) {
  for (T*& r : records)
    if (r) free_fn(&r);
}

}  // namespace

int knolt_cmd_register(const knolt_cmd* rows, unsigned n) {
  if (n > KNOLT_CMD_CAPACITY - cmd_count) return -ENOSPC;
  for (unsigned i = 0; i < n; i++) {
    if (!row_ok(rows[i])) return -EINVAL;
    if (knolt_cmd_find(rows[i].cmd)) return -EEXIST;
    for (unsigned j = 0; j < i; j++)
      if (rows[j].cmd == rows[i].cmd) return -EEXIST;
  }
  for (unsigned i = 0; i < n; i++) {
    unsigned at = lower_bound(rows[i].cmd);
    memmove(&cmd_index[at + 1], &cmd_index[at], (cmd_count - at) * sizeof cmd_index[0]);
    cmd_index[at] = &rows[i];
    cmd_count++;
  }
  return 0;
}

void knolt_cmd_unregister(const knolt_cmd* rows, unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    unsigned at = lower_bound(rows[i].cmd);
    if (at == cmd_count || cmd_index[at] != &rows[i]) continue;
    memmove(&cmd_index[at], &cmd_index[at + 1], (cmd_count - at - 1) * sizeof cmd_index[0]);
    cmd_count--;
  }
}

const knolt_cmd* knolt_cmd_find(u32 cmd) {
  unsigned at = lower_bound(cmd);
  return at < cmd_count && cmd_index[at]->cmd == cmd ? cmd_index[at] : nullptr;
}

unsigned knolt_cmd_count() { return cmd_count; }

const knolt_cmd* knolt_cmd_at(unsigned i) { return i < cmd_count ? cmd_index[i] : nullptr; }

int knolt_lock_core() {
  int err = mutex_lock_interruptible(&knolt_mutex);
  if (err == -EINTR) return -ERESTARTSYS;
  return err;
}

KnoltVccLock::KnoltVccLock() { mutex_lock(&knolt_vcc_mutex); }
KnoltVccLock::~KnoltVccLock() { mutex_unlock(&knolt_vcc_mutex); }

int knolt_check_iface(u32 n, dslinterface** out) {
  dslinterface* iface = n < KNOLT_MAX_IFACE ? dsliface_lookup(n) : nullptr;
  if (!iface) return -ESRCH;
  *out = iface;
  return 0;
}

int knolt_check_iface_signed(s32 n, dslinterface** out) {
  if (n < 0) return -ESRCH;
  return knolt_check_iface(u32(n), out);
}

int knolt_check_vcc(u32 n, knolt_vcc** out) {
  if (n >= KNOLT_MAX_VCC) return -EINVAL;
  *out = &knolt.vccs[n];
  return 0;
}

int knolt_open(inode*, file* f) {
  if (knolt_noforward() > 0) return -EBUSY;
  if (int r = kmodcmddev_open(knolt.knoltdev, f)) return r;
  if (knolt_vcc* tty = READ_ONCE(knolt.tty_vcc)) report_ttyvcc_state(1, tty->number);
  return 0;
}

int knolt_nolt_ioctl_unlocked(unsigned cmd, target_ulong arg) {
  return dispatch(KNOLT_CMD_UNLOCKED, cmd, arg);
}

int knolt_nolt_ioctl_locked(unsigned cmd, target_ulong arg) {
  return dispatch(KNOLT_CMD_LOCKED, cmd, arg);
}

int knolt_ioctl(kmodcmddev*, unsigned, unsigned cmd, target_ulong arg) {
  int r = knolt_nolt_ioctl_unlocked(cmd, arg);
  if (r != -ENOIOCTLCMD) return r;
  if (int e = knolt_lock_core()) return e;
  r = knolt_nolt_ioctl_locked(cmd, arg);
  mutex_unlock(&knolt_mutex);
  return r;
}

// The mutex is taken without interruption: a signal to the closing daemon
// must not skip the teardown, or the next daemon would find the old
// interfaces and slots.
int knolt_release(kmodcmddev*, unsigned, inode*, file*) {
  knolt_set_noforward(1);
  ttychannel_nolt_gone();
  mutex_lock(&knolt_mutex);
  knolt_unsetup_locked();
  // The QoS bridges the daemon added, with their VLAN parameters and slot
  // bundles: the next daemon adds its own.
  nqos_del_bridges();
  mutex_unlock(&knolt_mutex);
  knolt_set_noforward(0);
  return 0;
}

void knolt_unsetup_locked() {
  WARN(!mutex_is_locked(&knolt_mutex), "knolt_unsetup_locked: knolt_mutex not held\n");
  // Every caller has set the no-forward flag: packet roads that passed it
  // before end here, before the pipes and interfaces they use go.
  synchronize_net();
  khotspot_deleteall();
  guestflt_hide_ipv6_interface_address_clrall();
  // The associations are bound to the VPN pipes' modules, which go with
  // the interfaces; the VPN daemon may still hold its device.
  ipsecassoc_deleteall(0, 1);
  knolt_destroy_all_ifaces();
  {
    KnoltVccLock vl;
    nolt_unsetup(0);
  }
  knolt_net_exit();
  {
    KnoltVccLock vl;
    for (knolt_vcc& v : knolt.vccs) knolt_vcc_free(&v);
  }
  // The slots took the bridge down; its kept configuration goes too.
  knolt_ipbridge_teardown();
  knolt_pppoefw_stop();
  knolt.guest_ipaddr = be32{};
  knolt.guest_netmask = be32{};
  memset(knolt.guest_ip6prefix, 0, sizeof knolt.guest_ip6prefix);
  knolt.guest_ip6prefixlen = 0;
  for (knolt_syncgroup& g : knolt.syncgroups) {
    g.number = -1;
    g.insync = 0;
  }
  knolt_free_pppoefwcfg();
  release_each(knolt.pppcfg, PPPCFG_pppcfg_target_free);
  release_each(knolt.dslifacecfg, knolt_dslifacecfg_free);
  // The server configuration is released too: nothing reads it after the
  // daemon is gone, and keeping it leaked one record per interface per
  // daemon run.
  release_each(knolt.srvcfg, QN4CFG_servercfg_free);
}

void knolt_free_pppoefwcfg() {
  if (knolt.pppoefwcfg) QN4CFG_pppoefwconfig_free(&knolt.pppoefwcfg);
}

// Row "knoltdev".
namespace {
const kmodcmddev_funcs knolt_kmodcmddev_funcs = {knolt_open, knolt_ioctl, nullptr, knolt_release};
}

int knolt_knoltdev_init() {
  for (unsigned g = 0; g < knolt_cmd_ngroups; g++) {
    if (int e = knolt_cmd_register(knolt_cmd_groups[g].rows, knolt_cmd_groups[g].n)) {
      errmsg("knoltdev: command group %u not registered (%d)", g, e);
      while (g-- > 0) knolt_cmd_unregister(knolt_cmd_groups[g].rows, knolt_cmd_groups[g].n);
      return -1;
    }
  }
  knolt.knoltdev = kmodcmddev_register("knolt", 1, &knolt_kmodcmddev_funcs);
  if (!knolt.knoltdev) {
    for (unsigned g = 0; g < knolt_cmd_ngroups; g++)
      knolt_cmd_unregister(knolt_cmd_groups[g].rows, knolt_cmd_groups[g].n);
    return -1;
  }
  return 0;
}

void knolt_knoltdev_exit() {
  if (knolt.knoltdev) kmodcmddev_unregister(knolt.knoltdev);
  knolt.knoltdev = nullptr;
  for (unsigned g = 0; g < knolt_cmd_ngroups; g++)
    knolt_cmd_unregister(knolt_cmd_groups[g].rows, knolt_cmd_groups[g].n);
}
