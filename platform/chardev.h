// Character devices of the hosted kernel: open files, file operations,
// registration by major number, the platform's character-device helper,
// and a harness that calls a device as a process would.
#pragma once

#include <cstddef>

#include <string>
#include <vector>

#include "platform/errno.h"
#include "platform/module.h"
#include "platform/types.h"
#include "platform/uaccess.h"
#include "platform/wait.h"

typedef ptrdiff_t ssize_t;  // as the C library has it, without its headers
typedef s64 loff_t;

// Open flags as the target (MIPS) numbers them; the host's differ, and no
// host header that defines them is included here.
#undef O_ACCMODE
#define O_ACCMODE 0x0003
#undef O_RDONLY
#define O_RDONLY 0x0000
#undef O_WRONLY
#define O_WRONLY 0x0001
#undef O_RDWR
#define O_RDWR 0x0002
#undef O_APPEND
#define O_APPEND 0x0008
#undef O_DSYNC
#define O_DSYNC 0x0010
#undef O_NONBLOCK
#define O_NONBLOCK 0x0080
#undef O_NDELAY
#define O_NDELAY O_NONBLOCK
#undef O_CREAT
#define O_CREAT 0x0100
#undef O_TRUNC
#define O_TRUNC 0x0200
#undef O_EXCL
#define O_EXCL 0x0400
#undef O_NOCTTY
#define O_NOCTTY 0x0800
#undef FASYNC
#define FASYNC 0x1000
#undef O_LARGEFILE
#define O_LARGEFILE 0x2000
#undef O_SYNC
#define O_SYNC 0x4010
#undef O_DIRECT
#define O_DIRECT 0x8000
#undef O_DIRECTORY
#define O_DIRECTORY 0x10000
#undef O_NOFOLLOW
#define O_NOFOLLOW 0x20000
#undef O_NOATIME
#define O_NOATIME 0x40000
#undef O_CLOEXEC
#define O_CLOEXEC 0x80000
#undef O_PATH
#define O_PATH 0x200000

// Device numbers as in the kernel: 12-bit major, 20-bit minor.
typedef u32 kdev_t;
#define MINORBITS 20
#define MINORMASK ((1u << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned)((dev)&MINORMASK))
#define MKDEV(ma, mi) (((kdev_t)(ma) << MINORBITS) | (kdev_t)(mi))

struct inode {
  kdev_t i_rdev;
};

struct file_operations;

struct file {
  const file_operations* f_op;
  inode* f_inode;
  unsigned f_flags;  // O_* of the target; O_NONBLOCK selects non-blocking calls
  unsigned f_mode;
  loff_t f_pos;
  void* private_data;
};

inline unsigned iminor(const inode* i) { return MINOR(i->i_rdev); }
inline unsigned imajor(const inode* i) { return MAJOR(i->i_rdev); }
inline inode* file_inode(const file* f) { return f->f_inode; }

// User buffers and ioctl arguments are target values: 32-bit addresses and
// words. An ioctl whose argument is a pointer takes it as to_uptr(arg).
struct file_operations {
  module* owner;
  ssize_t (*read)(file* f, uptr buf, size_t count, loff_t* pos);
  ssize_t (*write)(file* f, uptr buf, size_t count, loff_t* pos);
  unsigned (*poll)(file* f, poll_table* pt);
  long (*unlocked_ioctl)(file* f, unsigned cmd, target_ulong arg);
  int (*open)(inode* i, file* f);
  int (*release)(inode* i, file* f);
};

// Registers `count` minors from `baseminor` of `major` (0: a free dynamic
// major is chosen). Returns the major (dynamic case) or 0, or -EBUSY when the
// numbers are taken, -EINVAL for a bad request.
int __register_chrdev(unsigned major, unsigned baseminor, unsigned count, const char* name,
                      const file_operations* fops);
void __unregister_chrdev(unsigned major, unsigned baseminor, unsigned count, const char* name);
inline int register_chrdev(unsigned major, const char* name, const file_operations* fops) {
  return __register_chrdev(major, 0, 256, name, fops);
}
inline void unregister_chrdev(unsigned major, const char* name) {
  __unregister_chrdev(major, 0, 256, name);
}

// The platform's character-device helper: a named device with `minors`
// minors (0 counts as 1) on a dynamic major, opened by name and minor.
// Null when the name is taken or no major is free.
struct cchardevice;
cchardevice* cchardevice_register(const char* name, unsigned minors, module* owner,
                                  const file_operations* fops);
void cchardevice_unregister(cchardevice* dev);
// The device number of minor 0 (for the /proc listings of the owner).
kdev_t cchardevice_devt(const cchardevice* dev);

namespace platform {

// ---- the harness: device calls as a process makes them ----
//
// Results are what the process sees: a count or 0, or a negative errno;
// a kernel restart code (ERESTARTSYS & co) arrives as -EINTR, and a signal
// pending at the end of a call is delivered (cleared), as on return to user
// space. Each open file may carry the caller's address space; null means
// the calling thread's current one.
struct devfile;

// Opens minor `minor` of the device registered under `name`: 0 and *out,
// or -ENODEV (no such device), -ENXIO (no such minor), -ENOMEM, or the
// open callback's error.
int dev_open(const char* name, unsigned minor, unsigned flags, devfile** out,
             UserSpace* mm = nullptr);
// The same by device number.
int dev_open_devt(kdev_t devt, unsigned flags, devfile** out, UserSpace* mm = nullptr);
long dev_read(devfile* f, uptr buf, u32 count);
long dev_write(devfile* f, uptr buf, u32 count);
long dev_ioctl(devfile* f, u32 cmd, u32 arg);
// Polls for `events` (POLLIN, ...): returns the ready mask (0 when none
// came in time). timeout_j: 0 polls once, a negative value waits without
// limit; waits in jiffies of the virtual clock and ends early (-EINTR) on
// a signal.
long dev_poll(devfile* f, unsigned events, long timeout_j);
// Closes the file; release runs and its result is ignored (always 0).
int dev_close(devfile* f);
// The kernel's view of the open file (for checks in tests).
file* dev_file(devfile* f);
void dev_set_flags(devfile* f, unsigned flags);

// Whether a device of this name is registered.
bool dev_exists(const char* name);

// The registered devices with their minor counts, in registration order
// (for the device server, which serves each of them).
struct dev_entry {
  std::string name;
  unsigned minors;
};
std::vector<dev_entry> dev_list();

}  // namespace platform
