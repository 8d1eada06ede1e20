#include "platform/chardev.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <new>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/sched.h"
#include "platform/slab.h"

namespace {

// One registered range of device numbers. Open files hold it, so a range
// unregistered while files are open stays until the last one closes (as
// the module reference keeps the operations of an open device alive).
struct chrdev_region {
  unsigned major;
  unsigned baseminor;
  unsigned count;
  char name[64];
  const file_operations* fops;
  module* owner;  // referenced by every open file
  inode* inodes;  // one per minor, shared by all opens of it
  int users;
  bool dead;
};

struct cchardevice_rec {
  chrdev_region* region;
};

std::mutex reg_mutex;
// Signalled whenever an open file lets go of its region.
std::condition_variable reg_cv;
std::vector<chrdev_region*>& regions() {
  static auto* r = new std::vector<chrdev_region*>();  // lives as long as the process
  return *r;
}

constexpr unsigned kMaxMajor = (1u << (32 - MINORBITS)) - 1;
constexpr unsigned kDynMajorHigh = 254;
constexpr unsigned kDynMajorLow = 1;

bool overlaps(const chrdev_region* r, unsigned major, unsigned base, unsigned count) {
  return r->major == major && u64(base) < u64(r->baseminor) + r->count &&
         u64(base) + count > r->baseminor;
}

bool major_used(unsigned major) {
  for (auto* r : regions())
    if (r->major == major) return true;
  return false;
}

void free_region(chrdev_region* r) {
  kfree(r->inodes);
  kfree(r);
}

// Drops one hold on a region; frees it when it is unregistered and unused.
void region_put_locked(chrdev_region* r) {
  if (--r->users == 0 && r->dead) free_region(r);
  reg_cv.notify_all();
}

long to_process(long r) {
  switch (r) {
    case -ERESTARTSYS:
    case -ERESTARTNOINTR:
    case -ERESTARTNOHAND:
    case -ERESTART_RESTARTBLOCK:
      return -EINTR;
    case -ENOIOCTLCMD:
      return -ENOTTY;
    default:
      return r;
  }
}

// Delivers a signal that is pending at the end of a call.
void return_to_user() {
  if (signal_pending(current)) platform::clear_signal(current);
}

}  // namespace

int __register_chrdev(unsigned major, unsigned baseminor, unsigned count, const char* name,
                      const file_operations* fops) {
  if (!name || !fops || count == 0 || major > kMaxMajor || u64(baseminor) + count > MINORMASK + 1ull)
    return -EINVAL;
  std::lock_guard<std::mutex> g(reg_mutex);
  unsigned chosen = major;
  if (major == 0) {
    for (unsigned m = kDynMajorHigh; m >= kDynMajorLow && !chosen; m--)
      if (!major_used(m)) chosen = m;
    if (!chosen) return -EBUSY;
  }
  for (auto* r : regions())
    if (!r->dead && overlaps(r, chosen, baseminor, count)) return -EBUSY;
  auto* r = static_cast<chrdev_region*>(kzalloc(sizeof(chrdev_region), GFP_KERNEL));
  if (!r) return -ENOMEM;
  r->inodes = static_cast<inode*>(kcalloc(count, sizeof(inode), GFP_KERNEL));
  if (!r->inodes) {
    kfree(r);
    return -ENOMEM;
  }
  r->major = chosen;
  r->baseminor = baseminor;
  r->count = count;
  std::strncpy(r->name, name, sizeof r->name - 1);
  r->fops = fops;
  r->owner = fops->owner;
  for (unsigned i = 0; i < count; i++) r->inodes[i].i_rdev = MKDEV(chosen, baseminor + i);
  r->users = 1;  // the registration itself
  regions().push_back(r);
  return major == 0 ? int(chosen) : 0;
}

void __unregister_chrdev(unsigned major, unsigned baseminor, unsigned count, const char* name) {
  std::lock_guard<std::mutex> g(reg_mutex);
  auto& rs = regions();
  for (size_t i = 0; i < rs.size(); i++) {
    chrdev_region* r = rs[i];
    if (r->dead || r->major != major || r->baseminor != baseminor || r->count != count) continue;
    if (name && std::strcmp(r->name, name) != 0) continue;
    r->dead = true;
    rs.erase(rs.begin() + long(i));
    region_put_locked(r);
    return;
  }
}

cchardevice* cchardevice_register(const char* name, unsigned minors, module* owner,
                                  const file_operations* fops) {
  if (!name || !*name || !fops) return nullptr;
  if (minors == 0) minors = 1;
  {
    std::lock_guard<std::mutex> g(reg_mutex);
    for (auto* r : regions())
      if (!r->dead && std::strcmp(r->name, name) == 0) return nullptr;
  }
  auto* rec = static_cast<cchardevice_rec*>(kzalloc(sizeof(cchardevice_rec), GFP_KERNEL));
  if (!rec) return nullptr;
  int major = __register_chrdev(0, 0, minors, name, fops);
  if (major <= 0) {
    kfree(rec);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(reg_mutex);
  for (auto* r : regions()) {
    if (!r->dead && r->major == unsigned(major)) {
      rec->region = r;
      if (owner) r->owner = owner;
    }
  }
  return reinterpret_cast<cchardevice*>(rec);
}

void cchardevice_unregister(cchardevice* dev) {
  if (!dev) return;
  might_sleep();
  auto* rec = reinterpret_cast<cchardevice_rec*>(dev);
  chrdev_region* r = rec->region;
  {
    // No new opens from here on; the files still open keep calling the
    // owner's operations, which the owner frees once this returns: wait
    // for them. (The owner's module reference held by each open file keeps
    // its exit, the usual caller, from getting here while one is open.)
    std::unique_lock<std::mutex> g(reg_mutex);
    auto& rs = regions();
    for (size_t i = 0; i < rs.size(); i++) {
      if (rs[i] == r) {
        rs.erase(rs.begin() + long(i));
        break;
      }
    }
    r->dead = true;
    reg_cv.wait(g, [r] { return r->users == 1; });
    region_put_locked(r);
  }
  kfree(rec);
}

kdev_t cchardevice_devt(const cchardevice* dev) {
  auto* rec = reinterpret_cast<const cchardevice_rec*>(dev);
  return MKDEV(rec->region->major, rec->region->baseminor);
}

namespace platform {

struct devfile {
  file f;
  chrdev_region* region;
  UserSpace* mm;
  // The opener's hold plus one per call in progress: a close while another
  // thread of the process is still inside a call (a blocked read) defers
  // release until that call returns, as the kernel's file references do.
  std::atomic<int> refs;
};

namespace {

// Installs the caller's address space for one call, when the file has one.
struct CallScope {
  explicit CallScope(devfile* df) {
    if (df->mm) scope.emplace(df->mm);
  }
  std::optional<UserSpaceScope> scope;
};

int open_region(chrdev_region* r, unsigned minor, unsigned flags, devfile** out, UserSpace* mm) {
  // The region is held by the caller (users incremented under the lock).
  void* mem = kzalloc(sizeof(devfile), GFP_KERNEL);
  auto* df = mem ? new (mem) devfile{} : nullptr;
  if (!df) {
    std::lock_guard<std::mutex> g(reg_mutex);
    region_put_locked(r);
    return -ENOMEM;
  }
  if (!try_module_get(r->owner)) {
    // The owner is being unloaded.
    df->~devfile();
    kfree(df);
    std::lock_guard<std::mutex> g(reg_mutex);
    region_put_locked(r);
    return -ENXIO;
  }
  df->region = r;
  df->mm = mm;
  df->refs = 1;
  df->f.f_op = r->fops;
  df->f.f_inode = &r->inodes[minor - r->baseminor];
  df->f.f_flags = flags;
  df->f.f_mode = 0;
  int res = 0;
  if (r->fops->open) {
    CallScope cs(df);
    res = int(to_process(r->fops->open(df->f.f_inode, &df->f)));
  }
  return_to_user();
  if (res != 0) {
    df->~devfile();
    kfree(df);
    module_put(r->owner);
    std::lock_guard<std::mutex> g(reg_mutex);
    region_put_locked(r);
    return res;
  }
  *out = df;
  return 0;
}

void final_put(devfile* f) {
  if (f->f.f_op->release) {
    CallScope cs(f);
    (void)f->f.f_op->release(f->f.f_inode, &f->f);
  }
  chrdev_region* r = f->region;
  f->~devfile();
  kfree(f);
  module_put(r->owner);
  std::lock_guard<std::mutex> g(reg_mutex);
  region_put_locked(r);
}

// Holds the file for the duration of one call.
struct FileRef {
  explicit FileRef(devfile* df) : f(df) { f->refs.fetch_add(1); }
  ~FileRef() {
    if (f->refs.fetch_sub(1) == 1) final_put(f);
  }
  devfile* f;
};

bool can_read(const devfile* f) { return (f->f.f_flags & O_ACCMODE) != O_WRONLY; }
bool can_write(const devfile* f) { return (f->f.f_flags & O_ACCMODE) != O_RDONLY; }

// One file operation for the process: the file is held and the caller's
// address space installed for the call, and the result is what the
// process sees.
template <typename Op>
long call_file_op(devfile* f, Op op) {
  FileRef ref(f);
  long r;
  {
    CallScope cs(f);
    r = to_process(long(op(&f->f)));
  }
  return_to_user();
  return r;
}

}  // namespace

int dev_open(const char* name, unsigned minor, unsigned flags, devfile** out, UserSpace* mm) {
  *out = nullptr;
  chrdev_region* found = nullptr;
  {
    std::lock_guard<std::mutex> g(reg_mutex);
    for (auto* r : regions()) {
      if (!r->dead && std::strcmp(r->name, name) == 0) {
        found = r;
        break;
      }
    }
    if (!found) return -ENODEV;
    if (minor < found->baseminor || minor - found->baseminor >= found->count) return -ENXIO;
    found->users++;
  }
  return open_region(found, minor, flags, out, mm);
}

int dev_open_devt(kdev_t devt, unsigned flags, devfile** out, UserSpace* mm) {
  *out = nullptr;
  chrdev_region* found = nullptr;
  {
    std::lock_guard<std::mutex> g(reg_mutex);
    for (auto* r : regions())
      if (!r->dead && overlaps(r, MAJOR(devt), MINOR(devt), 1)) found = r;
    if (!found) return -ENXIO;
    found->users++;
  }
  return open_region(found, MINOR(devt), flags, out, mm);
}

long dev_read(devfile* f, uptr buf, u32 count) {
  if (!can_read(f)) return -EBADF;
  if (!f->f.f_op->read) return -EINVAL;
  return call_file_op(f, [&](file* kf) { return kf->f_op->read(kf, buf, count, &kf->f_pos); });
}

long dev_write(devfile* f, uptr buf, u32 count) {
  if (!can_write(f)) return -EBADF;
  if (!f->f.f_op->write) return -EINVAL;
  return call_file_op(f, [&](file* kf) { return kf->f_op->write(kf, buf, count, &kf->f_pos); });
}

long dev_ioctl(devfile* f, u32 cmd, u32 arg) {
  if (!f->f.f_op->unlocked_ioctl) return -ENOTTY;
  return call_file_op(f, [&](file* kf) { return kf->f_op->unlocked_ioctl(kf, cmd, arg); });
}

long dev_poll(devfile* f, unsigned events, long timeout_j) {
  const unsigned always = POLLERR | POLLHUP | POLLNVAL;
  auto* poll = f->f.f_op->poll;
  if (!poll) return long((POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM) & (events | always));
  FileRef ref(f);
  CallScope cs(f);
  poll_table pt;
  unsigned mask = poll(&f->f, &pt) & (events | always);
  if (mask || timeout_j == 0 || pt.count == 0) {
    return_to_user();
    return long(mask);
  }
  // The wait re-polls whenever the first registered queue is woken (and
  // regularly besides), so devices that register several queues work too.
  int r = wait_until_fn(pt.queues[0], true, timeout_j > 0 ? u32(timeout_j) : 0, [&]() -> bool {
    mask = poll(&f->f, nullptr) & (events | always);
    return mask != 0;
  });
  return_to_user();
  if (r == -ERESTARTSYS) return -EINTR;
  if (r != 0) return 0;
  return long(mask);
}

int dev_close(devfile* f) {
  if (!f) return 0;
  if (f->refs.fetch_sub(1) == 1) final_put(f);
  return_to_user();
  return 0;
}

file* dev_file(devfile* f) { return &f->f; }
void dev_set_flags(devfile* f, unsigned flags) { f->f.f_flags = flags; }

bool dev_exists(const char* name) {
  std::lock_guard<std::mutex> g(reg_mutex);
  for (auto* r : regions())
    if (!r->dead && std::strcmp(r->name, name) == 0) return true;
  return false;
}

std::vector<dev_entry> dev_list() {
  std::vector<dev_entry> out;
  std::lock_guard<std::mutex> g(reg_mutex);
  for (auto* r : regions())
    if (!r->dead) out.push_back(dev_entry{r->name, r->count});
  return out;
}

}  // namespace platform
