/*
 * Turns two ioctl commands into transactions on the counter component: a record of rules and
 * neighbours, or a flat list of MAC addresses. Each command copies its argument from user space
 * before it takes knolt_mutex, so a bad pointer or an oversized count is refused before the
 * component is touched. The mutex is then held from begin through commit or rollback, and the copy
 * is freed after the unlock.
 */
#include "core/ktezcounterd.h"

#include "config/config.h"
#include "config/schemas/qn4cfg.h"
#include "core/knolt.h"
#include "core/knolt_cfgrelease.h"
#include "core/knolt_dev.h"
#include "platform/errno.h"
#include "platform/module.h"
#include "platform/slab.h"
#include "platform/uaccess.h"
#include "qos/tezcounter.h"

namespace {

const file_operations ktezcounterd_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = ktezcounterd_ioctl,
};

// knolt_mutex as the daemon commands take it: 0, or -ERESTARTSYS when a
// signal interrupted the wait.
void release_cfg(tezcountercfg** cfg) { knolt_tezcountercfg_free(cfg); }

long rules_and_neighbours(target_ulong arg) {
  tezcountercfg* cfg = nullptr;
  if (arg) {
    uptr u = to_uptr(u32(arg));
    if (config_copystruct_from_user(QN4CFG_tezcountercfg_struct, &u, &cfg) != 0) {
      release_cfg(&cfg);
      return -EFAULT;
    }
  }
  if (int err = knolt_lock_core()) {
    release_cfg(&cfg);
    return err;
  }
  long result = 0;
  tezcounterrules_config_begin();
  if (!cfg) {
    // Begin and commit with no add between them: the committed set is empty.
    result = tezcounterrules_config_commit();
  } else {
    bool refused = false;
    // The first refusal ends the walk and rolls back the rules already added, so either the whole
    // enabled list goes in or none of it.
    for (const tezcounterrule* r = cfg->rules; r && !refused; r = r->next) {
      if (!r->enabled) continue;
      int answer = tezcounterrules_config_add_rules(r->countername, r->rules);
      if (answer < 0) {
        tezcounterrules_config_rollback();
        result = answer;
        refused = true;
      }
    }
    if (!refused) result = tezcounterrules_config_commit();
    // Neighbours are touched only after a successful commit, so refused rules leave them as they
    // were.
    if (!refused && result >= 0) {
      tezcounter_neighbour_config_begin();
      for (const tezcounterneigh* n = cfg->neighbours; n; n = n->next) {
        result = tezcounter_add_neighbour(n->uniqid, n->macaddr);
        // Leaves only the loop: the neighbour configuration is still ended below, and the rules
        // committed above stay.
        if (result < 0) break;
      }
      tezcounter_neighbour_config_end();
    }
  }
  mutex_unlock(&knolt_mutex);
  release_cfg(&cfg);
  return result;
}

long macaddrs(target_ulong arg) {
  auto* buf = static_cast<u8*>(kmalloc(KTEZCOUNTERD_MACLIST_LEN, GFP_ATOMIC));
  if (!buf) return -ENOMEM;
  if (copy_from_user(buf, to_uptr(u32(arg)), KTEZCOUNTERD_MACLIST_LEN)) {
    kfree(buf);
    return -EFAULT;
  }
  u32 mode = get_be32(buf + KTEZCOUNTERD_MACLIST_OFF_MODE);
  u32 count = get_be32(buf + KTEZCOUNTERD_MACLIST_OFF_COUNT);
  // Keeps the loop inside the buffer: 8 + 6 * 256 = 1544, the whole record.
  if (count > KTEZCOUNTERD_MAX_MACS) {
    kfree(buf);
    return -EINVAL;
  }
  if (int err = knolt_lock_core()) {
    kfree(buf);
    return err;
  }
  long result = 0;
  // Mode 0 skips both begin and commit, so its addresses join the present set.
  if (mode) tezcountermacaddrs_config_begin();
  for (u32 i = 0; i < count; i++) {
    // The rest still goes in after a refusal; the first one is the answer.
    int answer = tezcounter_add_macaddr(buf + KTEZCOUNTERD_MACLIST_OFF_MACS + 6 * i);
    if (answer < 0 && result == 0) result = answer;
  }
  if (mode) tezcountermacaddrs_config_commit(mode == 2 ? 1 : 0);
  mutex_unlock(&knolt_mutex);
  kfree(buf);
  return result;
}

}  // namespace

long ktezcounterd_ioctl(file* f, unsigned cmd, target_ulong arg) {
  (void)f;
  switch (cmd) {
    case KTEZCOUNTERD_IOC_RULES:
      return rules_and_neighbours(arg);
    case KTEZCOUNTERD_IOC_MACADDRS:
      return macaddrs(arg);
    default:
      return -ENOIOCTLCMD;
  }
}

int ktezcounterddev_init() {
  cchardevice* dev = cchardevice_register("ktezcounterd", 1, THIS_MODULE, &ktezcounterd_fops);
  if (!dev) return -1;
  knolt.ktezcounterddev = dev;
  return 0;
}

void ktezcounterddev_exit() {
  if (knolt.ktezcounterddev) cchardevice_unregister(static_cast<cchardevice*>(knolt.ktezcounterddev));
  knolt.ktezcounterddev = nullptr;
}
