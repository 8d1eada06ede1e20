#include "core/knolt_userdev.h"

#include <cstring>

#include "connection/dsliface_rules.h"
#include "connection/dslinterface.h"
#include "core/knolt.h"
#include "core/knolt_atmvcc.h"
#include "core/knolt_dev.h"
#include "core/knolt_ioctl_vcc.h"
#include "core/knolt_services.h"
#include "core/knolt_vcc.h"
#include "nat/ipfw_user.h"
#include "platform/atm.h"
#include "platform/errno.h"
#include "platform/module.h"
#include "platform/spinlock.h"
#include "platform/printk.h"
#include "platform/rcu.h"
#include "platform/slab.h"
#include "platform/uaccess.h"
#include "platform/wait.h"
#include "rules/ipaccess.h"
#include "support/stringlist.h"

namespace {

// The user access table: the per-user firewall of every Internet pipe
// reads `table` in the packet path; it is replaced only when complete and
// handed over, and freed only after synchronize_net.
u32 capacity;
dp_user_access_set* table;

long refuse_rw(file*, uptr, size_t, loff_t*) { return -EINVAL; }
ssize_t no_read(file* f, uptr b, size_t n, loff_t* p) { return refuse_rw(f, b, n, p); }
ssize_t no_write(file* f, uptr b, size_t n, loff_t* p) { return refuse_rw(f, b, n, p); }
unsigned writable(file*, poll_table*) { return POLLOUT; }
int open_ok(inode*, file*) { return 0; }
int release_ok(inode*, file*) { return 0; }

// The first free entry, or capacity when all are used.
u32 first_free() {
  u32 i = 0;
  while (i < capacity && (table[i].id & 0xFFFF) != 0) i++;
  return i;
}

long add_set(target_ulong arg) {
  u8 rec[KNOLT_USER_ADDSET_LEN];
  if (copy_from_user(rec, to_uptr(u32(arg)), sizeof rec)) return -EFAULT;
  // Full at its cap: nothing is copied or made. Below it every entry's
  // index + 1 fits the handle's low half without reaching 0 ("free").
  if (first_free() == capacity && capacity >= KNOLT_USER_MAX_SETS) return -ENOSPC;
  const u32 listptr = get_be32(rec + 4);
  STRINGLIST* rules = nullptr;
  if (listptr) {
    rules = stringlist_copy_from_user(to_uptr(listptr));
    if (!rules) return -EFAULT;
  }
  ipaccessset* set = ipaccess_create_set("user_ipfw", get_be32(rec) ? 1 : 3, 0, 2);
  if (!set) {
    stringlist_free(&rules);
    return -EFAULT;
  }
  u32 i = first_free();
  dp_user_access_set* grown = nullptr;
  u32 cap = capacity;
  if (i == capacity) {
    cap = capacity + KNOLT_USER_TABLE_STEP;
    const size_t bytes = size_t(cap) * sizeof(dp_user_access_set);
    grown = static_cast<dp_user_access_set*>(kzalloc(bytes, GFP_KERNEL));
    if (!grown) {
      printk(KERN_ERR "malloc(%zu) failed\n", bytes);
      ipaccess_destroy_set(set);
      stringlist_free(&rules);
      return -EFAULT;
    }
    if (capacity) memcpy(grown, table, size_t(capacity) * sizeof(dp_user_access_set));
  }
  dp_user_access_set* e = grown ? &grown[i] : &table[i];
  for (const STRINGLIST* r = rules; r; r = r->next) parse_and_add_accessrule(set, r->string);
  ipaccess_optim_set(set);
  const u32 key = (((e->id >> 16) + 1) << 16) | (i + 1);
  // A reader that sees the key must find the set: set first, key last.
  __atomic_store_n(&e->set, set, __ATOMIC_RELAXED);
  __atomic_store_n(&e->id, key, __ATOMIC_RELEASE);
  if (grown) {
    dp_user_access_set* old = table;
    // A reader that sees the larger capacity finds the larger array.
    __atomic_store_n(&table, grown, __ATOMIC_RELEASE);
    __atomic_store_n(&capacity, cap, __ATOMIC_RELEASE);
    set_user_ipfw_access_for_all_internet(cap, grown);
    synchronize_net();
    kfree(old);
  }
  stringlist_free(&rules);
  return long(key);
}

long user_locked(unsigned cmd, target_ulong arg) {
  switch (cmd) {
    case KNOLT_USER_IOC_DELETE_ALL:
      delete_all_user_ipfw_access_sets();
      return 0;
    case KNOLT_USER_IOC_ADD_SET:
      return add_set(arg);
    default:
      return -ENOIOCTLCMD;
  }
}

long route_check(target_ulong arg) {
  u8 rec[KNOLT_MISC_ROUTECHECK_LEN];
  if (copy_from_user(rec, to_uptr(u32(arg)), sizeof rec)) return -EFAULT;
  knolt_vpn_route_check c{};
  c.sfamily = get_be32(rec);
  memcpy(c.saddr, rec + 4, 16);
  c.dfamily = get_be32(rec + 20);
  memcpy(c.daddr, rec + 24, 16);
  c.sport = get_be16(rec + 40);
  c.dport = get_be16(rec + 42);
  // No such interface or no pipe answers 2: then the WireGuard one, whose
  // 2 means "not routed".
  auto ask = [&c](const char* name) {
    dslinterface* i = dslinterface_get_by_name(name);
    return i ? knolt_vpn_tcpconn_route_check(i, &c) : 2;
  };
  const int r = ask("tez-ipsec");
  if (r != 2) return r;
  const int wg = ask("tez-wg");
  return wg == 2 ? 0 : wg;
}

long atm_attach(atm_vcc* atm, target_ulong arg) {
  u8 rec[KNOLT_ATM_ATTACH_LEN];
  if (copy_from_user(rec, to_uptr(u32(arg)), sizeof rec)) return -EFAULT;
  // An attached slot keeps its transport: overwriting its VCC binding
  // would leave the first VCC's functions pointing at the slot.
  return knolt_vcc_attach_record(
      rec,
      [](knolt_vcc* vcc, const u8* r, vlanparam* inner, vlanparam* outer, void* ctx) {
        // A refusal has released both clones.
        auto* a = static_cast<atm_vcc*>(ctx);
        if (int e = knolt_atmvcc_attach(vcc, a, get_be32(r + 4), get_be32(r + 8), inner, outer)) return e;
        knolt_vcc_attached(vcc);
        return 0;
      },
      atm);
}

const file_operations knolt_user_fops = {
    .owner = THIS_MODULE,
    .read = no_read,
    .write = no_write,
    .poll = writable,
    .unlocked_ioctl = knolt_user_ioctl,
    .open = open_ok,
    .release = knolt_user_release,
};

const file_operations knolt_misc_fops = {
    .owner = THIS_MODULE,
    .read = no_read,
    .write = no_write,
    .poll = writable,
    .unlocked_ioctl = knolt_misc_ioctl,
    .open = open_ok,
    .release = release_ok,
};

atm_ioctl knoltvcc_ioctl_ops = {THIS_MODULE, vcc_ioctl, nullptr};

// Dynamic major, 256 minors.
int register_dev(const char* name, const file_operations* fops, int* major) {
  const int m = register_chrdev(0, name, fops);
  if (m < 0) return m;
  *major = m;
  return 0;
}

void unregister_dev(const char* name, int* major) {
  if (*major > 0) unregister_chrdev(unsigned(*major), name);
  *major = 0;
}

}  // namespace

void delete_all_user_ipfw_access_sets() {
  const u32 cap = capacity;
  dp_user_access_set* old = table;
  __atomic_store_n(&capacity, 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&table, static_cast<dp_user_access_set*>(nullptr), __ATOMIC_RELEASE);
  set_user_ipfw_access_for_all_internet(0, nullptr);
  // A packet that took a set from the old table may still be filtering.
  synchronize_net();
  for (u32 i = 0; i < cap; i++)
    if ((old[i].id & 0xFFFF) != 0) ipaccess_destroy_set(old[i].set);
  kfree(old);
}

u32 knolt_user_table_capacity() { return __atomic_load_n(&capacity, __ATOMIC_ACQUIRE); }
const dp_user_access_set* knolt_user_table() { return __atomic_load_n(&table, __ATOMIC_ACQUIRE); }

long knolt_user_ioctl(file*, unsigned cmd, target_ulong arg) {
  if (cmd != KNOLT_USER_IOC_DELETE_ALL && cmd != KNOLT_USER_IOC_ADD_SET) return -ENOIOCTLCMD;
  if (int err = knolt_lock_core()) return err;
  const long r = user_locked(cmd, arg);
  mutex_unlock(&knolt_mutex);
  return r;
}

// Not interruptible: the file is gone either way, and a signal must not
// leave the sets behind.
int knolt_user_release(inode*, file*) {
  mutex_lock(&knolt_mutex);
  delete_all_user_ipfw_access_sets();
  mutex_unlock(&knolt_mutex);
  return 0;
}

long knolt_misc_ioctl(file*, unsigned cmd, target_ulong arg) {
  if (cmd != KNOLT_MISC_IOC_VPN_ROUTE_CHECK) return -ENOIOCTLCMD;
  if (int err = knolt_lock_core()) return err;
  const long r = route_check(arg);
  mutex_unlock(&knolt_mutex);
  return r;
}

int vcc_ioctl(socket* sock, unsigned cmd, unsigned long arg) {
  if (cmd != KNOLT_ATM_IOC_ATTACH && cmd != KNOLT_ATM_IOC_MPOA) return -ENOIOCTLCMD;
  if (!sock || !sock->sk) return -EINVAL;
  atm_vcc* atm = ATM_SD(sock);
  if (int err = knolt_lock_core()) return err;
  long r = 0;
  if (cmd == KNOLT_ATM_IOC_ATTACH)
    r = atm_attach(atm, target_ulong(arg));
  else
    setup_mpoa_for_vcc(u32(arg), atm);
  mutex_unlock(&knolt_mutex);
  return int(r);
}

int knolt_userdev_init() { return register_dev("knolt_user", &knolt_user_fops, &knolt.knolt_user_major); }
void knolt_userdev_exit() { unregister_dev("knolt_user", &knolt.knolt_user_major); }
int knolt_miscdev_init() { return register_dev("knolt_misc", &knolt_misc_fops, &knolt.knolt_misc_major); }
void knolt_miscdev_exit() { unregister_dev("knolt_misc", &knolt.knolt_misc_major); }

int knolt_atmvcchook_init() {
  KnoltVccLock l;
  register_atm_ioctl(&knoltvcc_ioctl_ops);
  return 0;
}

void knolt_atmvcchook_exit() {
  KnoltVccLock l;
  deregister_atm_ioctl(&knoltvcc_ioctl_ops);
}
