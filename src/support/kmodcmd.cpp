/*
 * Carries records from kernel senders to the one process that holds a minor open, and hands
 * written records and ioctls back to the device's owner. A send copies the record into a new
 * entry, appends it to the minor's queue and wakes the reader; a read takes one entry off, copies
 * it out and frees it, or puts it back at the front when it cannot be handed over. Writes and
 * ioctls bypass the queue and call the owner directly. The queue has its own spinlock, while two
 * mutexes cover opening and the device list that /proc walks.
 */
#include "support/kmodcmd.h"

#include <cstddef>
#include <cstring>

#include "platform/errno.h"
#include "platform/module.h"
#include "platform/procfs.h"
#include "platform/slab.h"
#include "platform/uaccess.h"
#include "support/kmod_procfs.h"
#include "support/xxxmsg.h"

namespace {

// Open and release of every device serialise here.
DEFINE_MUTEX(kmodcmd_open_mutex);
// Guards the list of devices (the /proc files walk it).
DEFINE_MUTEX(kmodcmd_list_mutex);
kmodcmddev* kmodcmd_devices;
cprocfs_dir* proc_dir;

// Counters are bumped from any context and read by /proc at any time.
void bump(unsigned long* c) { __atomic_add_fetch(c, 1, __ATOMIC_RELAXED); }
unsigned long counter(const unsigned long* c) { return __atomic_load_n(c, __ATOMIC_RELAXED); }

kmodcmd_record* rec_of(kmodcmd_qent* e) { return reinterpret_cast<kmodcmd_record*>(e->rec); }

// Steps back from the embedded fops to the device around it, so release finds its device even when
// private_data is already null.
kmodcmddev* dev_of_file(const file* f) {
  // The file operations live inside the device.
  const char* p = reinterpret_cast<const char*>(f->f_op);
  return reinterpret_cast<kmodcmddev*>(const_cast<char*>(p) - offsetof(kmodcmddev, fops));
}

unsigned minor_index(const kmodcmdminor* m) { return unsigned(m - m->dev->minors); }

// Appends under the queue lock, unless the minor was closed meanwhile: a
// record that arrives after release has emptied the queue would otherwise
// stay behind for a later opener, or never be freed.
void free_entry(kmodcmd_qent* e) {
  if (e->rec != e->inline_rec) kfree(e->rec);
  kfree(e);
}

bool enqueue_tail(kmodcmdminor* m, kmodcmd_qent* e) {
  kmodcmdqueue* q = &m->queue;
  SpinLockIrqSave g(&q->lock);
  if (!READ_ONCE(m->isopen)) return false;
  e->next = nullptr;
  e->prev = q->last;
  if (q->last)
    q->last->next = e;
  else
    q->first = e;
  q->last = e;
  // Changed under the lock but read without it by poll, the read wait and /proc, hence WRITE_ONCE
  // here and READ_ONCE there.
  WRITE_ONCE(q->len, q->len + 1);
  if (q->len > q->maxlen) WRITE_ONCE(q->maxlen, q->len);
  return true;
}

// Puts back a record that a read took but could not hand over; at the front it is again the next
// one read, so the order holds.
void enqueue_head(kmodcmdminor* m, kmodcmd_qent* e) {
  kmodcmdqueue* q = &m->queue;
  SpinLockIrqSave g(&q->lock);
  e->prev = nullptr;
  e->next = q->first;
  if (q->first)
    q->first->prev = e;
  else
    q->last = e;
  q->first = e;
  WRITE_ONCE(q->len, q->len + 1);
}

// Unlinks the oldest entry, or returns null when the queue is empty. The caller owns the entry
// from then on and must free it or put it back.
kmodcmd_qent* dequeue(kmodcmdminor* m) {
  kmodcmdqueue* q = &m->queue;
  SpinLockIrqSave g(&q->lock);
  kmodcmd_qent* e = q->first;
  if (!e) return nullptr;
  q->first = e->next;
  if (q->first)
    q->first->prev = nullptr;
  else
    q->last = nullptr;
  e->prev = e->next = nullptr;
  WRITE_ONCE(q->len, q->len - 1);
  return e;
}

// Takes the lock anew for each entry, so the freeing happens outside it.
void purge(kmodcmdminor* m) {
  while (kmodcmd_qent* e = dequeue(m)) free_entry(e);
}

// Queues `e` (its record filled in) and wakes the reader; frees it when
// the minor is not open.
int deliver(kmodcmdminor* m, kmodcmd_qent* e) {
  // Counted before the queue decides: a record dropped because the minor closed in the meantime
  // still counts as a notify.
  bump(&m->notify_count);
  if (!enqueue_tail(m, e)) {
    free_entry(e);
    return 0;
  }
  // The wake-up must follow the queueing, or a woken reader could find the length still 0 and
  // sleep on. From the queueing on, the reader may free the entry at any moment, so `e` is not
  // touched here.
  wake_up_interruptible(&m->recvwait);
  return 0;
}

// A check without a lock that spares senders the allocation when nobody listens; enqueue_tail
// repeats it under the queue lock, which is what decides.
kmodcmdminor* open_minor(kmodcmddev* dev, unsigned minor) {
  if (!dev || minor >= dev->nminors) return nullptr;
  kmodcmdminor* m = &dev->minors[minor];
  return READ_ONCE(m->isopen) ? m : nullptr;
}

kmodcmd_qent* alloc_entry(u32 length) {
  if (length > KMODCMD_MAX_LENGTH) return nullptr;
  const size_t rec = KMODCMD_HDRLEN + size_t(length);
  // Links and record share one block if they fit together. At the maximum length the record alone
  // takes 4 MiB - 20 + 20 = 4 MiB, which leaves no room for the links, so it gets a second block.
  if (rec <= KMALLOC_MAX_SIZE - sizeof(kmodcmd_qent)) {
    auto* e = static_cast<kmodcmd_qent*>(kmalloc(sizeof(kmodcmd_qent) + rec, GFP_ATOMIC));
    if (e) e->rec = e->inline_rec;
    return e;
  }
  auto* e = static_cast<kmodcmd_qent*>(kmalloc(sizeof(kmodcmd_qent), GFP_ATOMIC));
  if (!e) return nullptr;
  e->rec = static_cast<u8*>(kmalloc(rec, GFP_ATOMIC));
  if (!e->rec) {
    kfree(e);
    return nullptr;
  }
  return e;
}

// ---------------------------------------------------------------------------
// /proc files.

void show_devices(void*, cprocfs_print_fn print, void* ctx) {
  // Unregister unlinks under the same mutex before it frees, so a device cannot vanish during the
  // walk. Queue locks are not taken: the figures of a busy minor may be from slightly different
  // moments.
  MutexGuard g(&kmodcmd_list_mutex);
  for (kmodcmddev* d = kmodcmd_devices; d; d = d->next) {
    print(ctx, "%s:\n", d->name);
    for (unsigned i = 0; i < d->nminors; i++) {
      const kmodcmdminor* m = &d->minors[i];
      print(ctx, "%2u: isopen %d, qlen %u maxlen %u\n", i, READ_ONCE(m->isopen),
            unsigned(READ_ONCE(m->queue.len)), unsigned(READ_ONCE(m->queue.maxlen)));
    }
  }
}

void show_counter(cprocfs_print_fn print, void* ctx, unsigned minor, const char* what,
                  unsigned long n, unsigned long failed) {
  print(ctx, " %2u: # %s %lu", minor, what, n);
  if (failed) print(ctx, " (%lu failed)", failed);
  print(ctx, "\n");
}

void show_stats(void*, cprocfs_print_fn print, void* ctx) {
  MutexGuard g(&kmodcmd_list_mutex);
  for (kmodcmddev* d = kmodcmd_devices; d; d = d->next) {
    print(ctx, "%s:\n", d->name);
    for (unsigned i = 0; i < d->nminors; i++) {
      const kmodcmdminor* m = &d->minors[i];
      show_counter(print, ctx, i, "ioctl", counter(&m->ioctl_count), counter(&m->ioctl_failed));
      show_counter(print, ctx, i, "command", counter(&m->command_count),
                   counter(&m->command_failed));
      print(ctx, " %2u: # notify %lu\n", i, counter(&m->notify_count));
    }
  }
}

// The minors lie in the device's own block, so one kfree releases both; their wait queues need
// explicit destructor calls because no delete ever runs for them.
void free_device(kmodcmddev* dev) {
  for (unsigned i = 0; i < dev->nminors; i++) dev->minors[i].recvwait.~wait_queue_head_t();
  kfree(dev);
}

}  // namespace

// ---------------------------------------------------------------------------

kmodcmddev* kmodcmddev_register(const char* name, unsigned minors, const kmodcmddev_funcs* funcs) {
  if (minors == 0) minors = 1;
  size_t size = sizeof(kmodcmddev);
  if (minors > (MINORMASK + 1u) || !name || !funcs) {
    errmsg("%s: kzalloc(%zd) failed", "kmodcmddev_register", ssize_t(size));
    return nullptr;
  }
  size_t msize = size_t(minors) * sizeof(kmodcmdminor);
  auto* dev = static_cast<kmodcmddev*>(kzalloc(size + msize, GFP_KERNEL));
  if (!dev) {
    errmsg("%s: kzalloc(%zd) failed", "kmodcmddev_register", ssize_t(size + msize));
    return nullptr;
  }
  dev->name = name;
  dev->funcs = *funcs;
  dev->fops.owner = THIS_MODULE;
  dev->fops.read = kmodcmd_read;
  dev->fops.write = kmodcmd_write;
  dev->fops.poll = kmodcmd_poll;
  dev->fops.unlocked_ioctl = kmodcmd_ioctl;
  // Opening goes straight to the owner, whose callback is expected to call kmodcmddev_open;
  // without that, private_data stays unset and the other operations have no minor to work on.
  dev->fops.open = funcs->open;
  dev->fops.release = kmodcmd_release;
  dev->nminors = minors;
  // The minor array starts directly behind the device structure, in the zeroed block allocated
  // above; closed minors, empty queues and zero counters need no further setup.
  dev->minors = reinterpret_cast<kmodcmdminor*>(reinterpret_cast<u8*>(dev) + size);
  for (unsigned i = 0; i < minors; i++) {
    kmodcmdminor* m = &dev->minors[i];
    m->dev = dev;
    init_waitqueue_head(&m->recvwait);
    spin_lock_init(&m->queue.lock);
  }
  // Comes after the minors are set up, since the device can be opened as soon as it is registered.
  dev->chardev = cchardevice_register(name, minors, THIS_MODULE, &dev->fops);
  if (!dev->chardev) {
    errmsg("%s: cchardevice_register failed", "kmodcmddev_register");
    free_device(dev);
    return nullptr;
  }
  MutexGuard g(&kmodcmd_list_mutex);
  // Walks to the end so that /proc lists devices in the order they were registered. A null prev
  // marks the first one, which unregister relies on to move the list head.
  kmodcmddev** pp = &kmodcmd_devices;
  kmodcmddev* prev = nullptr;
  while (*pp) {
    prev = *pp;
    pp = &(*pp)->next;
  }
  dev->prev = prev;
  *pp = dev;
  return dev;
}

void kmodcmddev_unregister(kmodcmddev* dev) {
  if (!dev) return;
  // The character device goes first so that no new open can arrive while the rest is taken apart.
  cchardevice_unregister(dev->chardev);
  {
    MutexGuard g(&kmodcmd_list_mutex);
    if (dev->prev)
      dev->prev->next = dev->next;
    else
      kmodcmd_devices = dev->next;
    if (dev->next) dev->next->prev = dev->prev;
  }
  // Release has emptied every minor that was open; whatever a sender slipped
  // in regardless must not outlive the device.
  for (unsigned i = 0; i < dev->nminors; i++) purge(&dev->minors[i]);
  free_device(dev);
}

int kmodcmddev_open(kmodcmddev* dev, file* f) {
  unsigned minor = iminor(file_inode(f));
  if (!dev || minor >= dev->nminors) return -ENODEV;
  kmodcmdminor* m = &dev->minors[minor];
  // Testing and setting isopen under one mutex lets just one of two simultaneous openers win; the
  // other gets -EEXIST.
  MutexGuard g(&kmodcmd_open_mutex);
  if (m->isopen) return -EEXIST;
  WRITE_ONCE(m->isopen, 1);
  f->private_data = m;
  return 0;
}

int kmodcmd_send(kmodcmddev* dev, unsigned minor, const kmodcmd_record* rec) {
  kmodcmdminor* m = open_minor(dev, minor);
  if (!m || !rec) return 0;
  u32 length = kmodcmd_length(rec);
  kmodcmd_qent* e = alloc_entry(length);
  if (!e) {
    errmsg("kmodcmd_send: no memory");
    return -1;
  }
  // The length comes from the record itself, so the sender's buffer must really hold 20 + length
  // bytes.
  std::memcpy(e->rec, rec, KMODCMD_HDRLEN + size_t(length));
  std::memset(e->rec, 0, sizeof rec->links);
  return deliver(m, e);
}

int kmodcmd_send_cmdbuf(kmodcmddev* dev, unsigned minor, u8 code, const kmodcmd_cmdbuf* buf) {
  kmodcmdminor* m = open_minor(dev, minor);
  if (!m || !buf) return 0;
  u32 length = get_be32(buf->length);
  kmodcmd_qent* e = alloc_entry(length);
  if (!e) {
    errmsg("kmodcmd_send: no memory");
    return -1;
  }
  // Clears bytes 0 to 11, the links, code and device bytes, before the code is set. The buffer
  // then supplies the rest from byte 12: with length 3 it copies 8 + 3 = 11 bytes, making a record
  // of 23.
  std::memset(e->rec, 0, KMODCMD_OFF_LENGTH);
  e->rec[KMODCMD_OFF_CODE] = code;
  std::memcpy(e->rec + KMODCMD_OFF_LENGTH, buf, sizeof(kmodcmd_cmdbuf) + size_t(length));
  return deliver(m, e);
}

ssize_t kmodcmd_read(file* f, uptr buf, size_t count, loff_t*) {
  auto* m = static_cast<kmodcmdminor*>(f->private_data);
  if (!m) return -EBADF;
  kmodcmd_qent* e = dequeue(m);
  while (!e) {
    if (f->f_flags & O_NONBLOCK) return -EAGAIN;
    if (wait_event_interruptible(m->recvwait, READ_ONCE(m->queue.len) != 0) != 0)
      return -ERESTARTNOHAND;
    // Another thread of the reader may have been quicker: wait again.
    e = dequeue(m);
  }
  size_t size = KMODCMD_HDRLEN + size_t(kmodcmd_length(rec_of(e)));
  // A record is never cut short: a reader with 20 bytes of room for a 21-byte record gets
  // -EMSGSIZE and can retry with a larger buffer.
  if (count < size) {
    enqueue_head(m, e);
    return -EMSGSIZE;
  }
  if (copy_to_user(buf, e->rec, size) != 0) {
    enqueue_head(m, e);
    return -EFAULT;
  }
  free_entry(e);
  return ssize_t(size);
}

ssize_t kmodcmd_write(file* f, uptr buf, size_t count, loff_t*) {
  auto* m = static_cast<kmodcmdminor*>(f->private_data);
  if (!m) return -EBADF;
  if (count < KMODCMD_HDRLEN || count > KMODCMD_WRITEBUF) {
    bump(&m->command_failed);
    return -EMSGSIZE;
  }
  // Zeroed: the owner may look past the bytes written (the length field is
  // not held against the count), and must never see stale memory there.
  auto* rec = static_cast<kmodcmd_record*>(kzalloc(KMODCMD_WRITEBUF, GFP_ATOMIC));
  if (!rec) {
    bump(&m->command_failed);
    return -ENOMEM;
  }
  // The checks run in order and the first failure sets the result. A length of at most 992 plus
  // the 20-byte header makes 1012, so the payload an owner is told about stays inside the
  // 1024-byte buffer.
  long res = ssize_t(count);
  kmodcmddev* dev = m->dev;
  if (copy_from_user(rec, buf, count) != 0) {
    res = -EFAULT;
  } else if (get_be32(rec->links) != 0 || get_be32(rec->links + 4) != 0) {
    res = -EINVAL;
  } else if (!(kmodcmd_length(rec) <= KMODCMD_MAX_WRITE_LENGTH)) {
    res = -EMSGSIZE;
  } else if (!dev->funcs.command) {
    res = -EINVAL;
  } else {
    // Counts only records that reach the owner, whereas command_failed also counts those refused
    // earlier; failures can therefore exceed commands.
    bump(&m->command_count);
    if (dev->funcs.command(dev, minor_index(m), rec) != 0) res = -EINVAL;
  }
  if (res < 0) bump(&m->command_failed);
  // The buffer is gone once the callback has returned, so an owner that wants to keep the record
  // must copy it.
  kfree(rec);
  return res;
}

unsigned kmodcmd_poll(file* f, poll_table* pt) {
  auto* m = static_cast<kmodcmdminor*>(f->private_data);
  if (!m) return POLLERR;
  // Registers on the wait queue before looking at the length, so a record arriving in between
  // still wakes the poller.
  poll_wait(f, &m->recvwait, pt);
  if (READ_ONCE(m->queue.len) != 0) return POLLIN | POLLRDNORM | POLLOUT;
  return POLLOUT;
}

long kmodcmd_ioctl(file* f, unsigned cmd, target_ulong arg) {
  auto* m = static_cast<kmodcmdminor*>(f->private_data);
  if (!m) return -EBADF;
  kmodcmddev* dev = m->dev;
  bump(&m->ioctl_count);
  if (!dev->funcs.ioctl) {
    bump(&m->ioctl_failed);
    return -EINVAL;
  }
  int r = dev->funcs.ioctl(dev, minor_index(m), cmd, arg);
  if (r < 0) bump(&m->ioctl_failed);
  return r;
}

int kmodcmd_release(inode* i, file* f) {
  kmodcmddev* dev = dev_of_file(f);
  auto* m = static_cast<kmodcmdminor*>(f->private_data);
  unsigned minor = m ? minor_index(m) : iminor(i);
  // The owner's callback runs while the minor is still held, so nobody else can open it until the
  // callback is done.
  int r = dev->funcs.release ? dev->funcs.release(dev, minor, i, f) : 0;
  // The kernel closes the file whatever release answers: the minor must
  // become free again even when the owner was interrupted.
  if (m) {
    {
      MutexGuard g(&kmodcmd_open_mutex);
      f->private_data = nullptr;
      // Cleared before the purge: a sender that takes the queue lock later sees the closed minor
      // and drops its record, and one that got in earlier has its record purged.
      WRITE_ONCE(m->isopen, 0);
    }
    purge(m);
  }
  if (r == -EINTR) return -ERESTARTSYS;
  return r;
}

int kmodcmddev_init() {
  static constexpr kmod_procfs_file files[] = {
      {"devices", show_devices, nullptr},
      {"stats", show_stats, nullptr},
  };
  return kmod_procfs_add_module_files("kmodcmddev", files, &proc_dir);
}

void kmodcmddev_exit() {
  // Has to run before kmod_procfs_exit, which destroys the root with everything below it and would
  // leave proc_dir dangling.
  if (proc_dir) {
    cprocfs_delete_dir(proc_dir);
    proc_dir = nullptr;
  }
}
