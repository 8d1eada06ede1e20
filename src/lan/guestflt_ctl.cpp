// Start and stop of the guest filter, its "guestflt" device (the mode and
// the home networks) and its /proc directory.
#include <cstring>

#include "datapipe/dphelper.h"
#include "lan/guestflt.h"
#include "lan/l2tp_mss.h"
#include "platform/chardev.h"
#include "platform/errno.h"
#include "platform/module.h"
#include "platform/net_namespace.h"
#include "platform/slab.h"
#include "platform/uaccess.h"
#include "support/cinitexit.h"
#include "support/kmod_procfs.h"
#include "support/xxxmsg.h"

namespace {

int guestflt_debug = -1;
// The procfs row fills this before the l2tp_mss row passes it to l2tp_mss_init, so those two rows
// must keep their order.
cprocfs_dir* procdir;
cchardevice* chardev;

const file_operations guestflt_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = guestflt_ioctl,
};

// The counters are read one by one without a lock, so under traffic the lines may stem from
// slightly different moments. One line per hidden address follows, taken from the list itself.
void show_stats(void*, cprocfs_print_fn print, void* ctx) {
  const guestflt_counters& c = guestflt.cnt;
  print(ctx, "%-16s: %8lu\n", "fw_drop", static_cast<unsigned long>(READ_ONCE(c.fw_drop)));
  print(ctx, "%-16s: %8lu\n", "in_drop", static_cast<unsigned long>(READ_ONCE(c.in_drop)));
  print(ctx, "%-16s: %8lu\n", "out_drop", static_cast<unsigned long>(READ_ONCE(c.out_drop)));
  print(ctx, "%-16s: %8lu\n", "ill_drop", static_cast<unsigned long>(READ_ONCE(c.ill_drop)));
  print(ctx, "%-16s: %8lu\n", "transnet_drop", static_cast<unsigned long>(READ_ONCE(c.transnet_drop)));
  struct out {
    cprocfs_print_fn print;
    void* ctx;
  } o = {print, ctx};
  // The walk takes a plain function pointer, so the lambda cannot capture; printer and context
  // travel through the void pointer. It runs with glob_spinlock held, so it must neither sleep nor
  // call anything that takes that lock, such as hide_ipv6_address.
  guestflt_hidden6_walk(
      [](const guestflt_hidden6* e, void* arg) {
        auto* o = static_cast<out*>(arg);
        char buf[DP_ADDRSTR_LEN];
        o->print(o->ctx, "%-10s: %8lu (%s)\n", e->ifname, static_cast<unsigned long>(e->drops),
                 ip6addr2str_buf(e->addr, buf));
      },
      &o);
}

void show_devices(void*, cprocfs_print_fn print, void* ctx) {
  struct out {
    cprocfs_print_fn print;
    void* ctx;
  } o = {print, ctx};
  guestflt_devtable_walk(
      [](u32 bucket, int ifindex, const net_device* dev, u32 type, void* arg) {
        auto* o = static_cast<out*>(arg);
        o->print(o->ctx, "%d: %d %s %s\n", int(bucket), ifindex, dev->name, fltdev_type2str(type));
      },
      &o);
}

void show_hidden(void*, cprocfs_print_fn print, void* ctx) {
  struct out {
    cprocfs_print_fn print;
    void* ctx;
  } o = {print, ctx};
  guestflt_hidden6_walk(
      [](const guestflt_hidden6* e, void* arg) {
        auto* o = static_cast<out*>(arg);
        char buf[DP_ADDRSTR_LEN];
        o->print(o->ctx, "%-32s: %s drop %lu\n", e->ifname, ip6addr2str_buf(e->addr, buf),
                 static_cast<unsigned long>(e->drops));
      },
      &o);
}

void show_mode(void*, cprocfs_print_fn print, void* ctx) {
  print(ctx, "guests_on_homenet_bridge_mode: %d\n", int(READ_ONCE(guestflt.guests_on_homenet_bridge_mode)));
}

// Dotted quad into the caller's buffer: the shared text ring is not for
// a walk under a spin lock that other processors' messages may share.
const char* quad(be32 a, char* buf) {
  const u32 v = be32_to_cpu(a);
  snprintf(buf, 16, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  return buf;
}

void show_homenets(void*, cprocfs_print_fn print, void* ctx) {
  SpinLockBh g(&glob_spinlock);
  for (const guestflt_net4* n = guestflt.nets4; n; n = n->next) {
    // Three buffers, because all three texts must exist at once when print reads its arguments.
    char a[16], m[16], b[16];
    print(ctx, "%s/%s broadcast %s\n", quad(n->addr, a), quad(n->mask, m), quad(n->bcast, b));
  }
  for (const guestflt_net6* n = guestflt.nets6; n; n = n->next) {
    char buf[DP_ADDRSTR_LEN];
    print(ctx, "%s/%u\n", ip6addr2str_buf(n->prefix, buf), n->len);
  }
}

int debug_init() {
  debug_gethandle_kept("guestflt", &guestflt_debug);
  return 0;
}

constexpr kmod_procfs_file guestflt_files[] = {
    {"stats", show_stats, nullptr},
    {"devices", show_devices, nullptr},
    {"hidden_ipv6_interface_addresses", show_hidden, nullptr},
    {"mode", show_mode, nullptr},
    {"homenet_nets", show_homenets, nullptr},
};

// The directory with all five files, or the row fails.
int procfs_init() {
  if (!kmod_procfs_root()) return -1;
  if (kmod_procfs_add_module_files("guestflt", guestflt_files, &procdir) < 0) return -1;
  return procdir ? 0 : -1;
}

// Clearing the pointer lets a second call, or one after a failed procfs_init, do nothing.
void procfs_exit() {
  if (procdir) cprocfs_delete_dir(procdir);
  procdir = nullptr;
}

int nfhooks_init() { return nf_register_net_hooks(&init_net, guestflt_nfops, GUESTFLT_NFOPS); }
void nfhooks_exit() { nf_unregister_net_hooks(&init_net, guestflt_nfops, GUESTFLT_NFOPS); }

int l2tp_mss_setup() { return l2tp_mss_init(procdir); }

int chardev_init() {
  chardev = cchardevice_register("guestflt", 1, THIS_MODULE, &guestflt_fops);
  return chardev ? 0 : -1;
}

void chardev_exit() {
  if (chardev) cchardevice_unregister(chardev);
  chardev = nullptr;
}

// The order matters: l2tp_mss needs the directory made by procfs, and the device comes last so
// that no ioctl arrives before the other rows are up. The hide_interface_address row has no start
// step; it is there to empty the list at the stop.
const cinitexit_entry guestflt_initexit[] = {
    {"debug", debug_init, nullptr},
    {"procfs", procfs_init, procfs_exit},
    {"hide_interface_address", nullptr, guestflt_hide_ipv6_interface_address_clrall},
    {"nfhooks", nfhooks_init, nfhooks_exit},
    {"l2tp_mss", l2tp_mss_setup, l2tp_mss_exit},
    {"chardev", chardev_init, chardev_exit},
};
constexpr int kRows = int(sizeof guestflt_initexit / sizeof guestflt_initexit[0]);

// Any nonzero argument means on, so 2 is stored as 1. Setting the mode it already has returns
// early and leaves the listed networks alone.
long set_mode(target_ulong arg) {
  const u8 on = arg ? 1 : 0;
  if (on == READ_ONCE(guestflt.guests_on_homenet_bridge_mode)) return 0;
  // The flag changes before the lists are emptied, so an add that starts afterwards finds the mode
  // off and lists nothing.
  WRITE_ONCE(guestflt.guests_on_homenet_bridge_mode, on);
  if (!on) guestflt_guests_on_homenet_bridge_clear_nets();
  return 0;
}

long mark_all() {
  SpinLockBh g(&glob_spinlock);
  for (guestflt_net4* n = guestflt.nets4; n; n = n->next) n->used = 0;
  for (guestflt_net6* n = guestflt.nets6; n; n = n->next) n->used = 0;
  return 0;
}

long add_net4(target_ulong arg) {
  u8 rec[8];
  // The copy may sleep, so it comes before the lock. It also precedes the mode check, so a bad
  // pointer gives -EFAULT even while the mode is off.
  if (!arg || copy_from_user(rec, to_uptr(u32(arg)), sizeof rec)) return -EFAULT;
  if (!READ_ONCE(guestflt.guests_on_homenet_bridge_mode)) return 0;
  be32 addr, mask;
  memcpy(&addr, rec, 4);
  memcpy(&mask, rec + 4, 4);
  SpinLockBh g(&glob_spinlock);
  for (guestflt_net4* n = guestflt.nets4; n; n = n->next)
    if (n->addr == addr && n->mask == mask) {
      n->used = 1;
      return 0;
    }
  // GFP_ATOMIC because the spin lock is held here and the allocation must not sleep.
  auto* n = static_cast<guestflt_net4*>(kmalloc(sizeof(guestflt_net4), GFP_ATOMIC));
  if (!n) return 0;
  n->used = 1;
  n->addr = addr;
  n->mask = mask;
  n->bcast = cpu_to_be32(be32_to_cpu(addr) | ~be32_to_cpu(mask));
  n->next = guestflt.nets4;
  // The entry is complete before it becomes the head. New networks go in front, so the /proc file
  // shows the latest first.
  WRITE_ONCE(guestflt.nets4, n);
  return 0;
}

// Works as add_net4 does, on a record of 16 prefix bytes followed by the four-byte length.
long add_net6(target_ulong arg) {
  u8 rec[20];
  if (!arg || copy_from_user(rec, to_uptr(u32(arg)), sizeof rec)) return -EFAULT;
  if (!READ_ONCE(guestflt.guests_on_homenet_bridge_mode)) return 0;
  // The length is a word of the target, which is big-endian.
  const u32 len = get_be32(rec + 16);
  SpinLockBh g(&glob_spinlock);
  // The prefix is compared over all 16 bytes, whatever the length: 2001:db8:: and 2001:db8::1,
  // both with length 64, would be two entries.
  for (guestflt_net6* n = guestflt.nets6; n; n = n->next)
    if (!memcmp(n->prefix, rec, 16) && n->len == len) {
      n->used = 1;
      return 0;
    }
  auto* n = static_cast<guestflt_net6*>(kmalloc(sizeof(guestflt_net6), GFP_ATOMIC));
  if (!n) return 0;
  n->used = 1;
  memcpy(n->prefix, rec, 16);
  n->len = len;
  n->next = guestflt.nets6;
  WRITE_ONCE(guestflt.nets6, n);
  return 0;
}

long sweep() {
  if (!READ_ONCE(guestflt.guests_on_homenet_bridge_mode)) return 0;
  SpinLockBh g(&glob_spinlock);
  // link is the pointer that leads to the current entry, so the head needs no special case. After
  // a removal it stays where it is, since it already leads to the next entry.
  for (guestflt_net4** link = &guestflt.nets4; *link;) {
    guestflt_net4* n = *link;
    if (n->used) {
      link = &n->next;
      continue;
    }
    WRITE_ONCE(*link, n->next);
    kfree(n);
  }
  for (guestflt_net6** link = &guestflt.nets6; *link;) {
    guestflt_net6* n = *link;
    if (n->used) {
      link = &n->next;
      continue;
    }
    WRITE_ONCE(*link, n->next);
    kfree(n);
  }
  return 0;
}

}  // namespace

// Takes glob_spinlock itself, so the caller must not hold it.
void guestflt_guests_on_homenet_bridge_clear_nets() {
  SpinLockBh g(&glob_spinlock);
  while (guestflt_net4* n = guestflt.nets4) {
    WRITE_ONCE(guestflt.nets4, n->next);
    kfree(n);
  }
  while (guestflt_net6* n = guestflt.nets6) {
    WRITE_ONCE(guestflt.nets6, n->next);
    kfree(n);
  }
}

// For the mode the argument is the value itself, for the two network commands a user address; mark
// and sweep ignore it.
long guestflt_ioctl(file*, unsigned cmd, target_ulong arg) {
  switch (cmd) {
    case GUESTFLT_IOC_MODE:
      return set_mode(arg);
    case GUESTFLT_IOC_MARK:
      return mark_all();
    case GUESTFLT_IOC_NET4:
      return add_net4(arg);
    case GUESTFLT_IOC_NET6:
      return add_net6(arg);
    case GUESTFLT_IOC_SWEEP:
      return sweep();
    default:
      // The command word includes the record size, so a known number with another size ends up
      // here too.
      return -ENOIOCTLCMD;
  }
}

int guestflt_init(guestflt_pcp4_check pcp4, guestflt_pcp6_check pcp6) {
  if (cinitexit_init(guestflt_initexit, kRows, 0) < 0) return -1;
  WRITE_ONCE(guestflt.pcp4, pcp4);
  WRITE_ONCE(guestflt.pcp6, pcp6);
  WRITE_ONCE(guestflt.guests_on_homenet_bridge_mode, u8(0));
  guestflt.nets4 = nullptr;
  guestflt.nets6 = nullptr;
  return 0;
}

void guestflt_exit() {
  cinitexit_exit(guestflt_initexit, kRows);
  // The hooks are gone and a grace period has passed: nothing calls the
  // queries any more.
  WRITE_ONCE(guestflt.pcp4, nullptr);
  WRITE_ONCE(guestflt.pcp6, nullptr);
  // Networks are added only while the mode is on and set_mode empties the lists when it goes off,
  // so there is something to free only if it was on.
  const u8 was = guestflt.guests_on_homenet_bridge_mode;
  WRITE_ONCE(guestflt.guests_on_homenet_bridge_mode, u8(0));
  if (was) guestflt_guests_on_homenet_bridge_clear_nets();
}
