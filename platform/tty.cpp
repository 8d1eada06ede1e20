/*
 * Routes bytes and control calls between a tty's driver, its current line discipline and user
 * space. Disciplines sit in one table, with a reference count per entry so that unregistering can
 * be refused while a tty uses it. User calls enter through the ioctl, read, write and poll
 * functions; received data and write wake-ups come up from the driver. Where locks nest, the order
 * is ldisc_mutex, then ldisc_sem, then ldiscs_lock. The in-memory tty at the end is a driver on
 * these same paths, with a plain buffer for its output.
 */
#include "platform/tty.h"

#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "platform/errno.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/time.h"

namespace {

std::mutex ldiscs_lock;
// Every callback stays null: on a live tty in N_TTY, tty_read and tty_write give -EIO, tty_receive
// takes 0 bytes and opening cannot fail.
tty_ldisc_ops n_tty_ops = {TTY_LDISC_MAGIC, "n_tty", N_TTY};
// Slot 0 is never null, since registering refuses a null pointer and unregistering puts n_tty_ops
// back; get_ldops(N_TTY) is used unchecked because of that.
tty_ldisc_ops* ldiscs[NR_LDISCS] = {&n_tty_ops};

// The caller checks the range of disc. The count rises under the lock that tty_unregister_ldisc
// holds for its test, so an entry cannot go away between lookup and use. A null result takes no
// reference.
tty_ldisc_ops* get_ldops(int disc) {
  std::lock_guard<std::mutex> g(ldiscs_lock);
  tty_ldisc_ops* ops = ldiscs[disc];
  if (ops) ops->refcount++;
  return ops;
}

void put_ldops(tty_ldisc_ops* ops) {
  std::lock_guard<std::mutex> g(ldiscs_lock);
  ops->refcount--;
}

// The discipline changes only with the receivers out of it: they hold
// ldisc_sem shared for as long as they are inside.
using LdiscChange = std::unique_lock<std::shared_mutex>;
using LdiscRef = std::shared_lock<std::shared_mutex>;

// The caller already holds a reference on ops. The ldisc pointer is set before the callback so
// that open can reach it. After a failure only the open bit is undone and ldisc still points at
// the failed discipline, so the caller has to install another.
int ldisc_open(tty_struct* tty, tty_ldisc_ops* ops) {
  tty->ldisc_store.ops = ops;
  tty->ldisc_store.tty = tty;
  tty->ldisc = &tty->ldisc_store;
  set_bit(TTY_LDISC_OPEN, &tty->flags);
  int ret = ops->open ? ops->open(tty) : 0;
  if (ret) clear_bit(TTY_LDISC_OPEN, &tty->flags);
  return ret;
}

// Needs a non-null ldisc and ldisc_sem held exclusively. The pointer is cleared only after the
// close callback, which may still use it, and ldisc_close gives up the tty's reference.
void ldisc_close(tty_struct* tty) {
  tty_ldisc_ops* ops = tty->ldisc->ops;
  if (ops->close) ops->close(tty);
  clear_bit(TTY_LDISC_OPEN, &tty->flags);
  put_ldops(ops);
  tty->ldisc = nullptr;
}

int tty_set_ldisc(tty_struct* tty, int disc) {
  if (disc < N_TTY || disc >= NR_LDISCS) return -EINVAL;
  MutexGuard g(&tty->ldisc_mutex);
  if (test_bit(TTY_HUPPED, &tty->flags) || !tty->ldisc) return -EIO;
  tty_ldisc_ops* old = tty->ldisc->ops;
  // Choosing the current discipline again succeeds without a close and open, so its state
  // survives.
  if (old->num == disc) return 0;
  // Looked up before the old discipline is closed: an empty slot gives -EINVAL and leaves the tty
  // as it was.
  tty_ldisc_ops* ops = get_ldops(disc);
  if (!ops) return -EINVAL;
  LdiscChange change(tty->ldisc_sem);
  // The old discipline's refcount moves to the restored one on failure.
  if (old->close) old->close(tty);
  clear_bit(TTY_LDISC_OPEN, &tty->flags);
  int ret = ldisc_open(tty, ops);
  if (ret) {
    put_ldops(ops);
    // The old discipline's reference was never dropped, so it is reopened without get_ldops. Going
    // from 0 to 8 with an open that returns -EBUSY, slot 8 loses its new reference, N_TTY is
    // installed again and the caller still gets -EBUSY.
    if (ldisc_open(tty, old) != 0) {
      // The old one will not come back: the tty falls back to N_TTY.
      put_ldops(old);
      ldisc_open(tty, get_ldops(N_TTY));
    }
    return ret;
  }
  put_ldops(old);
  tty->termios.c_line = u8(disc);
  return 0;
}

void do_hangup(tty_struct* tty) {
  MutexGuard g(&tty->ldisc_mutex);
  // A second hang-up, queued or direct, stops here, so the discipline's hangup and close do not
  // run twice.
  if (test_bit(TTY_HUPPED, &tty->flags)) return;
  set_bit(TTY_HUPPING, &tty->flags);
  if (tty->ldisc) {
    tty_ldisc_ops* ops = tty->ldisc->ops;
    // These callbacks run before ldisc_sem is taken exclusively. A tty_wakeup made from them can
    // therefore still take it shared, which would deadlock inside the close callback.
    if (ops->flush_buffer) ops->flush_buffer(tty);
    tty_driver_flush_buffer(tty);
    if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ops->write_wakeup) ops->write_wakeup(tty);
    if (ops->hangup) ops->hangup(tty);
  }
  wake_up_interruptible(&tty->write_wait);
  wake_up_interruptible(&tty->read_wait);
  if (tty->ldisc) {
    // Waits for tty_receive and tty_wakeup calls already inside the discipline; later ones find
    // ldisc null and leave it alone.
    LdiscChange change(tty->ldisc_sem);
    ldisc_close(tty);
  }
  if (tty->ops && tty->ops->hangup) tty->ops->hangup(tty);
  set_bit(TTY_HUPPED, &tty->flags);
  clear_bit(TTY_HUPPING, &tty->flags);
}

// Pending asynchronous hang-ups (tty_hangup): one work item per tty.
struct HangupWork {
  work_struct work;
  tty_struct* tty;
};

void hangup_work_fn(work_struct* w) {
  auto* hw = container_of(w, HangupWork, work);
  do_hangup(hw->tty);
  // Each tty_hangup call allocates its own item, and the work function is its last user.
  kfree(hw);
}

// Termios as the target lays it out: four 32-bit flag words, the line
// discipline byte and 23 control characters (struct termios, TCGETS), or
// four 16-bit words, the line and 8 characters (struct termio, TCGETA).
int copy_termios_out(const ktermios& t, uptr arg, bool termio) {
  // 16 bytes of flags, the line byte and 23 control characters make 40 bytes, the larger of the
  // two layouts.
  u8 b[4 * 4 + 1 + NCCS];
  size_t n;
  if (termio) {
    // The short layout keeps the low half of each flag word: 0x00012345 goes out as the bytes 23
    // 45. Its size is 8 + 1 + 8 = 17.
    put_be16(b, u16(t.c_iflag));
    put_be16(b + 2, u16(t.c_oflag));
    put_be16(b + 4, u16(t.c_cflag));
    put_be16(b + 6, u16(t.c_lflag));
    b[8] = t.c_line;
    memcpy(b + 9, t.c_cc, 8);
    n = 17;
  } else {
    put_be32(b, t.c_iflag);
    put_be32(b + 4, t.c_oflag);
    put_be32(b + 8, t.c_cflag);
    put_be32(b + 12, t.c_lflag);
    b[16] = t.c_line;
    memcpy(b + 17, t.c_cc, NCCS);
    n = sizeof b;
  }
  return copy_to_user(arg, b, n) ? -EFAULT : 0;
}

}  // namespace

int tty_register_ldisc(int disc, tty_ldisc_ops* new_ldisc) {
  if (disc < N_TTY || disc >= NR_LDISCS || !new_ldisc) return -EINVAL;
  std::lock_guard<std::mutex> g(ldiscs_lock);
  ldiscs[disc] = new_ldisc;
  new_ldisc->num = disc;
  new_ldisc->refcount = 0;
  return 0;
}

int tty_unregister_ldisc(int disc) {
  if (disc < N_TTY || disc >= NR_LDISCS) return -EINVAL;
  std::lock_guard<std::mutex> g(ldiscs_lock);
  if (ldiscs[disc] && ldiscs[disc]->refcount) return -EBUSY;
  ldiscs[disc] = disc == N_TTY ? &n_tty_ops : nullptr;
  return 0;
}

// The wakeup bit is left set here; clearing it is up to the discipline. Sleepers on write_wait are
// woken whether or not a discipline is there. Not to be called from a discipline's open or close
// during a switch, where ldisc_sem is held exclusively.
void tty_wakeup(tty_struct* tty) {
  if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
    LdiscRef ref(tty->ldisc_sem);
    tty_ldisc* ld = tty->ldisc;
    if (ld && ld->ops->write_wakeup) ld->ops->write_wakeup(tty);
  }
  wake_up_interruptible(&tty->write_wait);
}

void tty_hangup(tty_struct* tty) {
  auto* hw = static_cast<HangupWork*>(kzalloc(sizeof(HangupWork), GFP_ATOMIC));
  if (!hw) {
    printk(KERN_ERR "tty_hangup: %s: no memory, hung up later by its close\n", tty->name);
    return;
  }
  new (hw) HangupWork();
  hw->tty = tty;
  INIT_WORK(&hw->work, hangup_work_fn);
  schedule_work(&hw->work);
}

void tty_vhangup(tty_struct* tty) { do_hangup(tty); }

int tty_hung_up_p(const tty_struct* tty) { return test_bit(TTY_HUPPED, &tty->flags); }

void tty_unthrottle(tty_struct* tty) {
  // Testing and clearing in one step gives the driver one unthrottle per throttled period, even if
  // two callers race.
  if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops && tty->ops->unthrottle)
    tty->ops->unthrottle(tty);
}

int tty_write_room(tty_struct* tty) { return tty->ops && tty->ops->write_room ? tty->ops->write_room(tty) : 2048; }

void tty_driver_flush_buffer(tty_struct* tty) {
  if (tty->ops && tty->ops->flush_buffer) tty->ops->flush_buffer(tty);
}

int n_tty_ioctl_helper(tty_struct* tty, file*, unsigned int cmd, unsigned long arg) {
  switch (cmd) {
    case TCFLSH:
      switch (arg) {
        case TCIFLUSH:
          if (tty->ldisc && tty->ldisc->ops->flush_buffer) tty->ldisc->ops->flush_buffer(tty);
          return 0;
        case TCIOFLUSH:
          if (tty->ldisc && tty->ldisc->ops->flush_buffer) tty->ldisc->ops->flush_buffer(tty);
          tty_driver_flush_buffer(tty);
          return 0;
        case TCOFLUSH:
          tty_driver_flush_buffer(tty);
          return 0;
        default:
          return -EINVAL;
      }
    case TCGETS:
      return copy_termios_out(tty->termios, to_uptr(u32(arg)), false);
    case TCGETA:
      return copy_termios_out(tty->termios, to_uptr(u32(arg)), true);
    default:
      return -ENOIOCTLCMD;
  }
}

namespace platform {

int tty_ioctl(tty_struct* tty, file* f, unsigned int cmd, unsigned long arg) {
  if (tty_hung_up_p(tty)) return -EIO;
  if (cmd == TIOCSETD) {
    int disc = 0;
    if (get_user(disc, to_uptr(u32(arg)))) return -EFAULT;
    // Called without ldisc_mutex, which tty_set_ldisc takes itself.
    return tty_set_ldisc(tty, disc);
  }
  if (cmd == TIOCGETD) {
    int disc = tty->ldisc ? tty->ldisc->ops->num : N_TTY;
    return put_user(disc, to_uptr(u32(arg)));
  }
  int ret = -ENOIOCTLCMD;
  {
    MutexGuard g(&tty->ldisc_mutex);
    if (tty->ldisc && tty->ldisc->ops->ioctl) ret = tty->ldisc->ops->ioctl(tty, f, cmd, arg);
  }
  // N_TTY has no ioctl callback, so ret is still -ENOIOCTLCMD and the terminal helper answers.
  // Other disciplines call the helper themselves if they want it.
  if (ret == -ENOIOCTLCMD && tty->ldisc && tty->ldisc->ops->num == N_TTY)
    ret = n_tty_ioctl_helper(tty, f, cmd, arg);
  return ret == -ENOIOCTLCMD ? -ENOTTY : ret;
}

ssize_t tty_read(tty_struct* tty, file* f, uptr buf, size_t nr) {
  // A hung-up line reads as end of file, while tty_write reports -EIO.
  if (tty_hung_up_p(tty)) return 0;
  tty_ldisc* ld = tty->ldisc;
  if (!ld || !ld->ops->read) return -EIO;
  return ld->ops->read(tty, f, buf, nr);
}

ssize_t tty_write(tty_struct* tty, file* f, const unsigned char* buf, size_t nr) {
  if (tty_hung_up_p(tty)) return -EIO;
  tty_ldisc* ld = tty->ldisc;
  if (!ld || !ld->ops->write) return -EIO;
  return ld->ops->write(tty, f, buf, nr);
}

unsigned tty_poll(tty_struct* tty, file* f, poll_table* wait) {
  // Reports everything ready so that a poller returns and meets the hang-up in its next read or
  // write.
  if (tty_hung_up_p(tty)) return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
  tty_ldisc* ld = tty->ldisc;
  return ld && ld->ops->poll ? ld->ops->poll(tty, f, wait) : 0;
}

namespace {
void tty_init(tty_struct* tty, const char* name, tty_driver* driver) {
  tty->magic = TTY_MAGIC;
  tty->driver = driver;
  tty->ops = driver->ops;
  // Set before the discipline opens, since an open callback may choose its own receive_room.
  tty->receive_room = 4096;
  snprintf(tty->name, sizeof tty->name, "%s", name);
  mutex_init(&tty->ldisc_mutex);
  ldisc_open(tty, get_ldops(N_TTY));
}
// Both guards are released on return, before the callers destroy the tty that contains the locks.
void tty_fini(tty_struct* tty) {
  MutexGuard g(&tty->ldisc_mutex);
  LdiscChange change(tty->ldisc_sem);
  if (tty->ldisc) ldisc_close(tty);
}
}  // namespace

tty_struct* tty_create(const char* name, tty_driver* driver, void* driver_data) {
  auto* tty = static_cast<tty_struct*>(kzalloc(sizeof(tty_struct), GFP_KERNEL));
  if (!tty) return nullptr;
  // Runs before any field is set: it zeroes the struct and constructs ldisc_sem, which zeroed
  // memory alone does not do.
  new (tty) tty_struct();
  tty->driver_data = driver_data;
  tty_init(tty, name, driver);
  return tty;
}

void tty_free(tty_struct* tty) {
  if (!tty) return;
  tty_fini(tty);
  tty->~tty_struct();
  kfree(tty);
}

// Delivers in pieces no larger than receive_room, read anew each turn because receive_buf may
// change it. Without flags a piece is also limited to the 256 zeros of normal: 600 bytes with room
// 4096 go as 256, 256 and 88. The result may be less than count, and the rest stays with the
// caller. The shared lock spans the whole loop, so a switch waits until it ends.
int tty_receive(tty_struct* tty, const u8* data, const char* flags, int count) {
  if (count <= 0) return 0;
  static const char normal[256] = {};
  int done = 0;
  LdiscRef ref(tty->ldisc_sem);
  while (done < count) {
    tty_ldisc* ld = tty->ldisc;
    if (!ld || !ld->ops->receive_buf || tty->receive_room == 0) break;
    int n = count - done;
    if (unsigned(n) > tty->receive_room) n = int(tty->receive_room);
    if (!flags && n > int(sizeof normal)) n = sizeof normal;
    ld->ops->receive_buf(tty, data + done, flags ? flags + done : normal, n);
    done += n;
  }
  return done;
}

void tty_last_close(tty_struct* tty) {
  if (!tty_hung_up_p(tty)) {
    tty_set_ldisc(tty, N_TTY);
    return;
  }
  // Every file of the hung-up line is closed: its next open finds a live
  // line in N_TTY again, as a modem port after its carrier dropped (a
  // serial dial after a disconnect opens it anew).
  MutexGuard g(&tty->ldisc_mutex);
  if (!tty->ldisc) {
    LdiscChange change(tty->ldisc_sem);
    ldisc_open(tty, get_ldops(N_TTY));
  }
  clear_bit(TTY_HUPPED, &tty->flags);
}

namespace {

struct MemTty {
  tty_struct tty;  // first
  tty_driver driver;
  unsigned room;
  u8* out;
  size_t out_len;
  int unthrottled;
};

// Valid only for ttys from mem_tty_create, and only while tty is the first member of MemTty.
MemTty* mem_of(tty_struct* tty) { return reinterpret_cast<MemTty*>(tty); }

int mem_write(tty_struct* tty, const unsigned char* buf, int count) {
  MemTty* m = mem_of(tty);
  if (count < 0) return -EINVAL;
  // mem_tty_set_room can lower room below out_len; the comparison keeps the unsigned subtraction
  // from wrapping. With room 8 and nothing stored, a write of 10 takes 8.
  size_t space = m->room > m->out_len ? m->room - m->out_len : 0;
  size_t n = size_t(count) < space ? size_t(count) : space;
  memcpy(m->out + m->out_len, buf, n);
  m->out_len += n;
  return int(n);
}

int mem_write_room(tty_struct* tty) {
  MemTty* m = mem_of(tty);
  return m->room > m->out_len ? int(m->room - m->out_len) : 0;
}

int mem_chars_in_buffer(tty_struct* tty) { return int(mem_of(tty)->out_len); }
void mem_flush_buffer(tty_struct* tty) { mem_of(tty)->out_len = 0; }
void mem_unthrottle(tty_struct* tty) { mem_of(tty)->unthrottled++; }

const tty_operations mem_tty_ops = {mem_write,        mem_write_room, mem_chars_in_buffer,
                                    mem_flush_buffer, nullptr,        mem_unthrottle,
                                    nullptr};

// The buffer has this size whatever room is asked for, so mem_tty_set_room can raise the room
// without reallocating.
constexpr unsigned kMaxRoom = 1u << 16;

}  // namespace

tty_struct* mem_tty_create(const char* name, unsigned room) {
  auto* m = static_cast<MemTty*>(kzalloc(sizeof(MemTty), GFP_KERNEL));
  if (!m) return nullptr;
  u8* out = static_cast<u8*>(kmalloc(kMaxRoom, GFP_KERNEL));
  if (!out) {
    kfree(m);
    return nullptr;
  }
  new (m) MemTty();
  m->out = out;
  m->room = room < kMaxRoom ? room : kMaxRoom;
  m->driver.driver_name = "memtty";
  m->driver.name = "ttyM";
  m->driver.ops = &mem_tty_ops;
  tty_init(&m->tty, name ? name : "ttyM0", &m->driver);
  return &m->tty;
}

void mem_tty_free(tty_struct* tty) {
  if (!tty) return;
  // The discipline closes first, as its close callback may still write to or flush the output
  // buffer.
  tty_fini(tty);
  MemTty* m = mem_of(tty);
  kfree(m->out);
  m->~MemTty();
  kfree(m);
}

size_t mem_tty_take_output(tty_struct* tty, u8* out, size_t max) {
  MemTty* m = mem_of(tty);
  size_t n = m->out_len < max ? m->out_len : max;
  if (out) memcpy(out, m->out, n);
  // The remaining bytes move to the front, and the ranges may overlap. out_len drops before the
  // wake-up so that a write from the discipline's write_wakeup finds the room. A null out discards
  // the bytes.
  memmove(m->out, m->out + n, m->out_len - n);
  m->out_len -= n;
  if (n) tty_wakeup(tty);
  return n;
}

size_t mem_tty_output_len(tty_struct* tty) { return mem_of(tty)->out_len; }

int mem_tty_input(tty_struct* tty, const u8* data, const char* flags, int count) {
  return tty_receive(tty, data, flags, count);
}

void mem_tty_set_room(tty_struct* tty, unsigned room) {
  MemTty* m = mem_of(tty);
  unsigned old = m->room;
  m->room = room < kMaxRoom ? room : kMaxRoom;
  if (m->room > old) tty_wakeup(tty);
}

int mem_tty_unthrottled(tty_struct* tty) { return mem_of(tty)->unthrottled; }

}  // namespace platform
