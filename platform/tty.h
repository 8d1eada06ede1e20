// ttys and line disciplines of the hosted kernel: the tty with its driver
// operations, the discipline registry, switching a tty's discipline with
// TIOCSETD, the hang-up, and an in-memory tty for tests. Ioctl numbers are
// the target's (MIPS).
#pragma once

#include "platform/bitops.h"
#include "platform/module.h"
#include "platform/spinlock.h"
#include "platform/types.h"
#include "platform/uaccess.h"
#include "platform/wait.h"

#include <shared_mutex>

struct file;
struct tty_struct;

#define N_TTY 0
#define NR_LDISCS 30

// tty ioctls (MIPS numbering).
#define TCGETA 0x5401
#define TCSETA 0x5402
#define TCFLSH 0x5407
#define TCGETS 0x540d
#define TIOCGETD 0x7400
#define TIOCSETD 0x7401
#define FIONREAD 0x467f
#define TCIFLUSH 0
#define TCOFLUSH 1
#define TCIOFLUSH 2

// tty_struct.flags bit numbers
#define TTY_THROTTLED 0
#define TTY_IO_ERROR 1
#define TTY_OTHER_CLOSED 2
#define TTY_EXCLUSIVE 3
#define TTY_DO_WRITE_WAKEUP 5
#define TTY_LDISC_OPEN 11
#define TTY_HUPPED 18
#define TTY_HUPPING 21

// tty_driver.flags
#define TTY_DRIVER_INSTALLED 0x0001
#define TTY_DRIVER_RESET_TERMIOS 0x0002
#define TTY_DRIVER_REAL_RAW 0x0004

// Per-byte receive flags.
#define TTY_NORMAL 0
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4

#define NCCS 23
struct ktermios {
  u32 c_iflag;
  u32 c_oflag;
  u32 c_cflag;
  u32 c_lflag;
  u8 c_line;
  u8 c_cc[NCCS];
  u32 c_ispeed;
  u32 c_ospeed;
};

struct tty_operations {
  int (*write)(tty_struct* tty, const unsigned char* buf, int count);
  int (*write_room)(tty_struct* tty);
  int (*chars_in_buffer)(tty_struct* tty);
  void (*flush_buffer)(tty_struct* tty);
  void (*throttle)(tty_struct* tty);
  void (*unthrottle)(tty_struct* tty);
  void (*hangup)(tty_struct* tty);
};

struct tty_driver {
  const char* driver_name;
  const char* name;
  int flags;
  const tty_operations* ops;
};

struct tty_ldisc_ops {
  int magic;
  const char* name;
  int num;
  int flags;
  int (*open)(tty_struct* tty);
  void (*close)(tty_struct* tty);
  void (*flush_buffer)(tty_struct* tty);
  ssize_t (*read)(tty_struct* tty, file* f, uptr buf, size_t nr);
  ssize_t (*write)(tty_struct* tty, file* f, const unsigned char* buf, size_t nr);
  int (*ioctl)(tty_struct* tty, file* f, unsigned int cmd, unsigned long arg);
  unsigned int (*poll)(tty_struct* tty, file* f, poll_table* wait);
  int (*hangup)(tty_struct* tty);
  void (*receive_buf)(tty_struct* tty, const unsigned char* cp, const char* fp, int count);
  void (*write_wakeup)(tty_struct* tty);
  module* owner;
  int refcount;  // ttys using it
};
#define TTY_LDISC_MAGIC 0x5403

struct tty_ldisc {
  tty_ldisc_ops* ops;
  tty_struct* tty;
};

struct tty_struct {
  int magic;
  int index;
  tty_driver* driver;
  const tty_operations* ops;
  tty_ldisc* ldisc;
  unsigned long flags;
  unsigned int receive_room;
  void* disc_data;
  void* driver_data;
  char name[64];
  ktermios termios;
  wait_queue_head_t write_wait;
  wait_queue_head_t read_wait;
  // Platform: the discipline record ldisc points to, and the routing
  // of tty_ldisc_lock.
  tty_ldisc ldisc_store;
  struct mutex ldisc_mutex;
  // Platform: held shared by the paths that call into the discipline
  // from below (received data, write wake-ups), exclusively while the
  // discipline is closed, changed or opened (the kernel's ldisc_sem).
  std::shared_mutex ldisc_sem;
};
#define TTY_MAGIC 0x5401

// 0, or -EINVAL for a number outside 1 .. NR_LDISCS-1.
int tty_register_ldisc(int disc, tty_ldisc_ops* new_ldisc);
// 0, -EINVAL, or -EBUSY while a tty uses the discipline.
int tty_unregister_ldisc(int disc);

// Driver side: the driver has write room again; calls the discipline's
// write_wakeup when it asked for one (TTY_DO_WRITE_WAKEUP).
void tty_wakeup(tty_struct* tty);
// Hangs the tty up (from the system work queue, as in the kernel): the
// discipline sees flush, write_wakeup (when asked for), hangup and close;
// the tty then has none and refuses further ioctls with -EIO.
void tty_hangup(tty_struct* tty);
// The same, done before returning.
void tty_vhangup(tty_struct* tty);
int tty_hung_up_p(const tty_struct* tty);
void tty_unthrottle(tty_struct* tty);
int tty_write_room(tty_struct* tty);
void tty_driver_flush_buffer(tty_struct* tty);
// The line-discipline helper for terminal ioctls: TCFLSH, TCGETS and TCGETA
// (termios copied out in the target's layout); -ENOIOCTLCMD otherwise.
int n_tty_ioctl_helper(tty_struct* tty, file* f, unsigned int cmd, unsigned long arg);

namespace platform {

// The tty layer's ioctl: TIOCSETD (argument: user address of an int, the
// discipline number) and TIOCGETD, then the discipline's ioctl; an answer
// of -ENOIOCTLCMD becomes -ENOTTY as user space sees it.
int tty_ioctl(tty_struct* tty, file* f, unsigned int cmd, unsigned long arg);
ssize_t tty_read(tty_struct* tty, file* f, uptr buf, size_t nr);
ssize_t tty_write(tty_struct* tty, file* f, const unsigned char* buf, size_t nr);
unsigned tty_poll(tty_struct* tty, file* f, poll_table* wait);

// A tty of a driver outside the platform (the host's wires): made with the
// default discipline N_TTY; its input goes to the discipline's receive_buf
// (up to its receive_room), returning the bytes taken.
tty_struct* tty_create(const char* name, tty_driver* driver, void* driver_data);
// Closes the discipline and frees the tty.
void tty_free(tty_struct* tty);
int tty_receive(tty_struct* tty, const u8* data, const char* flags, int count);
// The last close of the tty's file: its discipline goes back to N_TTY; a
// hung-up tty is live again for the next open.
void tty_last_close(tty_struct* tty);

// An in-memory tty: the driver keeps written bytes as output (at most
// `room` bytes until the test takes them); input goes to the discipline's
// receive_buf (up to its receive_room). The tty starts with the default
// discipline N_TTY, which keeps nothing.
tty_struct* mem_tty_create(const char* name, unsigned room);
// Closes the discipline and frees the tty.
void mem_tty_free(tty_struct* tty);
// Takes up to `max` bytes of output (oldest first) into `out` and wakes the
// writer when room came back; returns the count.
size_t mem_tty_take_output(tty_struct* tty, u8* out, size_t max);
size_t mem_tty_output_len(tty_struct* tty);
// Delivers input with optional per-byte flags (null: all TTY_NORMAL);
// returns the bytes the discipline took.
int mem_tty_input(tty_struct* tty, const u8* data, const char* flags, int count);
// Sets the write room the driver offers (a test of flow control).
void mem_tty_set_room(tty_struct* tty, unsigned room);
int mem_tty_unthrottled(tty_struct* tty);  // unthrottle calls seen

}  // namespace platform
