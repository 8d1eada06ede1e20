// The daemon's main control device "knolt": open, the two-stage ioctl
// entry, release with the teardown of everything the daemon configured, and
// the command table the command files register their rows in.
//
// A command is selected by its full 32-bit ioctl number (the same nr with
// another size is another command). A row names its stage (unlocked: runs
// without knolt_mutex; locked: one at a time under it) and its argument
// form. For a record row the dispatcher copies exactly `reclen` bytes from
// the argument address before the handler runs (a fault: -EFAULT, the
// handler is not called) and, when the row says so, writes them back
// afterwards; the handler sees only the kernel copy.
#pragma once

#include "core/knolt.h"
#include "platform/types.h"

struct inode;
struct file;
struct dslinterface;

enum knolt_cmd_stage : u8 {
  KNOLT_CMD_LOCKED = 0,
  KNOLT_CMD_UNLOCKED = 1,
};

enum knolt_cmd_form : u8 {
  // The ioctl argument is the value used; nothing is read.
  KNOLT_ARG_VALUE = 0,
  // The argument is the address of a record of `reclen` bytes.
  KNOLT_ARG_RECORD = 1,
  // The argument is the address of a configuration struct, which the
  // handler deep-copies itself (config_copystruct_from_user).
  KNOLT_ARG_CONFIG = 2,
};

// Row flags.
#define KNOLT_CMD_COPYBACK 0x1u  // the record is written back after the handler
#define KNOLT_CMD_KMALLOC 0x2u   // the record's buffer comes from the allocator (-ENOMEM)

#define KNOLT_CMD_MAXCFGPTR 4
// Records up to this size are held on the stack; larger ones are allocated.
#define KNOLT_CMD_STACKREC 256
// The longest record is the IPv6 forward rule record (4180 bytes).
#define KNOLT_CMD_MAXREC 8192

struct knolt_cmd {
  u32 cmd;           // full ioctl number
  const char* name;  // KNOLT_IOC_...
  knolt_cmd_stage stage;
  knolt_cmd_form form;
  u16 reclen;  // record rows: bytes copied in (may differ from the number's size)
  u32 flags;
  // Offsets of the configuration pointer words inside the record (the
  // bad-record tests point each into a hole).
  u8 ncfgptr;
  u16 cfgptr[KNOLT_CMD_MAXCFGPTR];
  // The handler: `arg` the ioctl argument, `rec` the kernel copy of the
  // record (null for value and configuration rows). Its result is the
  // command's.
  int (*fn)(target_ulong arg, u8* rec);
};

// Adds rows to the table: 0, -EEXIST when a number is there already (or
// twice in the rows), -ENOSPC when the table is full, -EINVAL for a
// malformed row; on failure nothing is added. Rows must outlive their
// registration. Registration happens while no ioctl can run (start-up, or
// a test before it opens the device).
int knolt_cmd_register(const knolt_cmd* rows, unsigned n);
// Removes the rows (those registered).
void knolt_cmd_unregister(const knolt_cmd* rows, unsigned n);
// The row of a number, or null.
const knolt_cmd* knolt_cmd_find(u32 cmd);
// Rows registered, in number order (for the fuzz target).
unsigned knolt_cmd_count();
const knolt_cmd* knolt_cmd_at(unsigned i);

// A group of rows that a command file contributes: listed in
// knolt_cmds.cpp and registered by the "knoltdev" step.
struct knolt_cmd_group {
  const knolt_cmd* rows;
  unsigned n;
};
extern const knolt_cmd_group knolt_cmd_groups[];
extern const unsigned knolt_cmd_ngroups;

// The device callbacks.
int knolt_open(inode* i, file* f);
int knolt_ioctl(kmodcmddev* dev, unsigned minor, unsigned cmd, target_ulong arg);
int knolt_release(kmodcmddev* dev, unsigned minor, inode* i, file* f);
// -515 for a number whose row is not of the stage.
int knolt_nolt_ioctl_unlocked(unsigned cmd, target_ulong arg);
int knolt_nolt_ioctl_locked(unsigned cmd, target_ulong arg);
// Tears the daemon's state down; called with knolt_mutex held.
void knolt_unsetup_locked();

// Releases the kept PPPoE pass-through configuration (null afterwards).
void knolt_free_pppoefwcfg();

// Common checks of the handlers.
// The interface of number n: 0 and *out, or -ESRCH (out of range, empty).
int knolt_check_iface(u32 n, dslinterface** out);
// A signed field must also not be negative.
int knolt_check_iface_signed(s32 n, dslinterface** out);
// The VCC slot n: 0 and *out, or -EINVAL.
int knolt_check_vcc(u32 n, knolt_vcc** out);

// knolt_mutex as every daemon command of the core's devices takes it:
// interruptibly; 0, -ERESTARTSYS when a signal came first, or the lock's
// own error.
int knolt_lock_core();

// RAII for knolt_vcc_mutex.
class KnoltVccLock {
 public:
  KnoltVccLock();
  ~KnoltVccLock();
  KnoltVccLock(const KnoltVccLock&) = delete;
  KnoltVccLock& operator=(const KnoltVccLock&) = delete;
};
