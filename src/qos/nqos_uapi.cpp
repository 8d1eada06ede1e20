// The QoS daemon's device "knqos": one minor, every command an ioctl with
// a fixed big-endian record. Loading commands write only the inactive
// copy and run unlocked (the daemon is the one opener); the immediate
// settings take nqos_spinlock; the start optimises under it and empties
// the old copy outside it, where it may wait for a grace period.
#include <cstring>

#include "platform/errno.h"
#include "platform/ioctl.h"
#include "platform/slab.h"
#include "platform/uaccess.h"
#include "qos/nqos.h"
#include "support/kmodcmd.h"
#include "support/stringlist.h"
#include "support/xxxmsg.h"

// Turns the daemon's ioctls into calls of the QoS configuration functions. A command reaches
// nqos_ioctl_cmd through the function table; there its record is copied in, text fields are
// terminated, numbers are decoded from big-endian, and the outcome is mapped to an errno.
// nqos_uapi_init has to run before any command, since it prepares the lock and registers the
// device.
DEFINE_SPINLOCK(nqos_spinlock);

namespace {

kmodcmddev* nqos_dev;

// The record size is part of each command number: 12 bytes for 'A', 0x72 gives 0x800c4172.
// Changing a size therefore changes the number the daemon must send.
enum : unsigned {
  NQOS_SET_QUEUE_MAJOR = _IOW('A', 0x70, 4),
  NQOS_FREE_ALL = _IOW('A', 0x71, 4),
  NQOS_SET_APPL = _IOW('A', 0x72, 12),
  NQOS_ADD_FLOW = _IOW('A', 0x73, 68),
  NQOS_ADD_FORWARD = _IOW('A', 0x76, 4),
  NQOS_SET_RESULT = _IOW('A', 0x77, 14),
  NQOS_ADD_CLASSIFIER = _IOW('A', 0x78, 1028),
  NQOS_START = _IOW('A', 0x79, 4),
  NQOS_SET_MAC_WHITELIST = _IOW('A', 0x80, 4),
  NQOS_ADD_RATELIMIT = _IOW('A', 0x97, 1040),
  NQOS_DEL_FORWARD = _IOW('A', 0xa1, 4),
};
// Breaks the build if the platform's _IOW packs direction or size differently from what the daemon
// uses.
static_assert(NQOS_SET_QUEUE_MAJOR == 0x80044170u && NQOS_SET_APPL == 0x800c4172u &&
              NQOS_ADD_FLOW == 0x80444173u && NQOS_SET_RESULT == 0x800e4177u &&
              NQOS_ADD_CLASSIFIER == 0x84044178u && NQOS_ADD_RATELIMIT == 0x84104197u &&
              NQOS_DEL_FORWARD == 0x800441a1u);

void nqos_lock() { spin_lock_bh(&nqos_spinlock); }
void nqos_unlock() { spin_unlock_bh(&nqos_spinlock); }

// The whole record or -EFAULT.
int fetch(void* to, target_ulong arg, u32 size) {
  const uptr p{u32(arg)};
  // copy_from_user returns the number of bytes it could not copy, so a partial copy counts as a
  // failure as well.
  if (!access_ok(p, size) || copy_from_user(to, p, size) != 0) return -EFAULT;
  return 0;
}

u16 be16_at(const u8* p) { return get_be16(p); }
// Keeps the sign, so 0xFFFF arrives as -1.
s16 s16_at(const u8* p) { return s16(get_be16(p)); }

// The large records come in through an allocation.
struct BigRecord {
  u8* b = nullptr;
  u32 size = 0;
  // Runs on each return from the ioctl case, so no path there needs its own kfree.
  ~BigRecord() {
    if (!b) return;
    memset(b, 0, size);
    kfree(b);
  }
};

int big_fetch(BigRecord* r, target_ulong arg, u32 size) {
  r->b = static_cast<u8*>(kmalloc(size, GFP_KERNEL));
  if (!r->b) return -ENOMEM;
  // Set before the copy so that the destructor also wipes a record that arrived only in part.
  r->size = size;
  return fetch(r->b, arg, size);
}

// Folds each failure code into -EIO.
int refused(int rc) { return rc ? -EIO : 0; }

int nqos_open(inode*, file* f) { return kmodcmddev_open(nqos_dev, f); }
int nqos_release(kmodcmddev*, unsigned, inode*, file*) { return 0; }
int nqos_command(kmodcmddev*, unsigned, kmodcmd_record*) { return -EINVAL; }
int nqos_ioctl(kmodcmddev*, unsigned, unsigned cmd, target_ulong arg) { return nqos_ioctl_cmd(cmd, arg); }

const kmodcmddev_funcs nqos_funcs = {
    .open = nqos_open,
    .ioctl = nqos_ioctl,
    .command = nqos_command,
    .release = nqos_release,
};

}  // namespace

int nqos_ioctl_cmd(unsigned cmd, target_ulong arg) {
  switch (cmd) {
    case NQOS_SET_QUEUE_MAJOR: {
      u8 r[4];
      if (int err = fetch(r, arg, sizeof r)) return err;
      nqos_lock();
      nqos_set_queue_major(get_be32(r));
      nqos_unlock();
      return 0;
    }
    case NQOS_FREE_ALL:
      // Emptying waits for packets to leave the copies: outside the lock,
      // which guards nothing it touches.
      nqos_free_all();
      return 0;
    case NQOS_SET_APPL: {
      u8 r[12];
      if (int err = fetch(r, arg, sizeof r)) return err;
      r[9] = 0;  // seven characters of the type count
      return refused(nqos_set_appl(be16_at(r), reinterpret_cast<const char*>(r + 2), be16_at(r + 10)));
    }
    case NQOS_ADD_FLOW: {
      u8 r[68];
      if (int err = fetch(r, arg, sizeof r)) return err;
      // The text field spans bytes 2 to 65, which leaves 63 characters and the terminator ahead of
      // the number at 66.
      r[65] = 0;
      nqos_lock();
      const int rc = nqos_add_flow(be16_at(r), reinterpret_cast<const char*>(r + 2), be16_at(r + 66));
      nqos_unlock();
      return refused(rc);
    }
    case NQOS_ADD_FORWARD: {
      u8 r[4];
      if (int err = fetch(r, arg, sizeof r)) return err;
      const s16 conn = s16_at(r + 2);
      // Checked before 32 is added, because -1 would otherwise turn into the valid-looking mark
      // 31.
      if (conn < 0) {
        errmsg("ADD_FORWARD: dsliface not defined");
        return -EINVAL;
      }
      nqos_lock();
      // Marks of interfaces start at 32: interface 3 gets mark 35.
      const int rc = nqos_set_forward_with_mark(be16_at(r), u32(conn) + 32);
      nqos_unlock();
      return refused(rc);
    }
    case NQOS_DEL_FORWARD: {
      // Only the forward number is needed, so two bytes are read although the command number
      // declares four.
      u8 r[2];
      if (int err = fetch(r, arg, sizeof r)) return err;
      nqos_lock();
      // Mark 0 takes the forward's mark away.
      const int rc = nqos_set_forward_with_mark(be16_at(r), 0);
      nqos_unlock();
      return refused(rc);
    }
    case NQOS_SET_RESULT: {
      u8 r[14];
      if (int err = fetch(r, arg, sizeof r)) return err;
      return refused(nqos_set_result(be16_at(r), s16_at(r + 2), s16_at(r + 4), be16_at(r + 6), s16_at(r + 8),
                                     be16_at(r + 10), be16_at(r + 12)));
    }
    case NQOS_ADD_CLASSIFIER: {
      BigRecord r;
      if (int err = big_fetch(&r, arg, 1028)) return err;
      // The last byte of the 1024-byte text field at offset 2; the result number follows at 1026.
      r.b[1025] = 0;
      return refused(nqos_add_classifer(be16_at(r.b), reinterpret_cast<const char*>(r.b + 2), be16_at(r.b + 1026)));
    }
    case NQOS_ADD_RATELIMIT: {
      BigRecord r;
      if (int err = big_fetch(&r, arg, 1040)) return err;
      r.b[1025] = 0;
      // The 32-bit numbers sit at multiples of four, so bytes 1026 and 1027 are skipped, as are
      // the last two of the record.
      return refused(nqos_add_ratelimit(be16_at(r.b), reinterpret_cast<const char*>(r.b + 2), get_be32(r.b + 1028),
                                        get_be32(r.b + 1032), be16_at(r.b + 1036)));
    }
    case NQOS_START:
      nqos_lock();
      nqos_prepare_start();
      nqos_unlock();
      nqos_start();
      // The daemon gets 0 even if the new configuration could not be built; that shows only in the
      // log and in the old rules staying active.
      return 0;
    case NQOS_SET_MAC_WHITELIST: {
      MACADDRLIST* list = nullptr;
      if (arg) {
        // Copied in before the lock is taken, as reading user memory may sleep. A zero argument
        // passes a null list on instead.
        list = macaddrlist_copy_from_user(uptr{u32(arg)});
        if (!list) return -EFAULT;
      }
      nqos_lock();
      const int rc = nqos_set_mac_whitelist(list);
      nqos_unlock();
      nqos_whitelist_release();
      // Freed on success and failure alike, so the list belongs to this case throughout.
      macaddrlist_free(&list);
      return rc ? -ENOMEM : 0;
    }
    default:
      errmsg("%s: got unknown cmd=0x%x", "nqos_ioctl", cmd);
      return -EINVAL;
  }
}

int nqos_uapi_init() {
  // The lock comes first because the device can be opened as soon as it is registered.
  spin_lock_init(&nqos_spinlock);
  nqos_dev = kmodcmddev_register("knqos", 1, &nqos_funcs);
  return nqos_dev ? 0 : -1;
}

void nqos_uapi_exit() {
  if (nqos_dev) kmodcmddev_unregister(nqos_dev);
  // Cleared so that a repeated exit does not unregister the device twice.
  nqos_dev = nullptr;
}
