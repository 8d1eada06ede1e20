// --tty NAME: a hosted tty whose driver is the master of a host pty. The
// tty is a character device NAME like every other (open, read, write,
// poll, ioctl with TIOCSETD); the pty's slave is published as
// DIR/tty/NAME for the peer (a modem stand-in, a serial PPP peer).
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/hostnet.h"
#include "host/wires_internal.h"
#include "platform/chardev.h"
#include "platform/errno.h"
#include "platform/netdevice.h"
#include "platform/slab.h"
#include "platform/tty.h"
#include "platform/uaccess.h"

namespace knoltwires {

namespace {

constexpr size_t kWriteMax = 4096;

struct TtyWire {
  std::string name;
  std::string link;
  tty_struct* tty = nullptr;
  tty_driver driver{};
  cchardevice* cdev = nullptr;
  int master = -1;
  int slave_hold = -1;
  hostnet::Waker waker;
  // A write found the pty full: the reader waits for room too and then
  // wakes the tty, whose discipline sends what it held back.
  hostnet::Waker kick;
  std::atomic<bool> blocked{false};
  std::thread reader;
  std::mutex open_mu;
  int opens = 0;
};

std::mutex g_tty_mu;
std::vector<std::unique_ptr<TtyWire>> g_ttys;

TtyWire* wire_of(tty_struct* tty) { return static_cast<TtyWire*>(tty->driver_data); }

// ---- the driver: the pty master ----

int pty_write(tty_struct* tty, const unsigned char* buf, int count) {
  if (count <= 0) return 0;
  TtyWire* w = wire_of(tty);
  long n = hostnet::write_some(w->master, buf, size_t(count));
  if (n < 0) return -EIO;
  if (n < count && !w->blocked.exchange(true)) hostnet::waker_wake(w->kick);
  return int(n);
}
int pty_write_room(tty_struct* tty) { return wire_of(tty)->blocked.load() ? 0 : int(kWriteMax); }
int pty_chars_in_buffer(tty_struct*) { return 0; }

const tty_operations pty_ops = {pty_write, pty_write_room, pty_chars_in_buffer, nullptr,
                                nullptr,   nullptr,        nullptr};

void reader_loop(TtyWire* w) {
  u8 buf[1024];
  for (;;) {
    const int ev = hostnet::wait_io(w->master, w->waker, w->kick, w->blocked.load());
    if (ev < 0) break;
    if (ev & hostnet::kWritable) {
      w->blocked.store(false);
      tty_wakeup(w->tty);
    }
    if (!(ev & hostnet::kReadable)) continue;
    for (;;) {
      long n = hostnet::read_frame(w->master, buf, sizeof buf);
      if (n <= 0) break;
      // What the discipline has no room for is lost, as on a line
      // without flow control.
      platform::tty_receive(w->tty, buf, nullptr, int(n));
    }
  }
}

// ---- the character device ----

TtyWire* find_by_minor_file(file* f) { return static_cast<TtyWire*>(f->private_data); }

int ttyw_open(inode* i, file* f) {
  std::lock_guard<std::mutex> g(g_tty_mu);
  for (auto& w : g_ttys) {
    if (w->cdev && cchardevice_devt(w->cdev) == i->i_rdev) {
      f->private_data = w.get();
      std::lock_guard<std::mutex> o(w->open_mu);
      w->opens++;
      return 0;
    }
  }
  return -ENODEV;
}

int ttyw_release(inode*, file* f) {
  TtyWire* w = find_by_minor_file(f);
  std::lock_guard<std::mutex> o(w->open_mu);
  if (--w->opens == 0) platform::tty_last_close(w->tty);
  return 0;
}

ssize_t ttyw_read(file* f, uptr buf, size_t count, loff_t*) {
  return platform::tty_read(find_by_minor_file(f)->tty, f, buf, count);
}

ssize_t ttyw_write(file* f, uptr buf, size_t count, loff_t*) {
  if (count > kWriteMax) count = kWriteMax;
  auto* k = static_cast<unsigned char*>(kmalloc(count ? count : 1, GFP_KERNEL));
  if (!k) return -ENOMEM;
  ssize_t r = copy_from_user(k, buf, count) ? -EFAULT
                                            : platform::tty_write(find_by_minor_file(f)->tty, f, k, count);
  kfree(k);
  return r;
}

unsigned ttyw_poll(file* f, poll_table* pt) {
  return platform::tty_poll(find_by_minor_file(f)->tty, f, pt);
}

long ttyw_ioctl(file* f, unsigned cmd, target_ulong arg) {
  return platform::tty_ioctl(find_by_minor_file(f)->tty, f, cmd, arg);
}

const file_operations ttyw_fops = {THIS_MODULE, ttyw_read,  ttyw_write,   ttyw_poll,
                                   ttyw_ioctl,  ttyw_open,  ttyw_release};

void free_wire(TtyWire* w) {
  if (w->reader.joinable()) {
    hostnet::waker_wake(w->waker);
    w->reader.join();
  }
  if (w->cdev) cchardevice_unregister(w->cdev);
  if (w->tty) platform::tty_free(w->tty);
  hostnet::close_fd(w->master);
  hostnet::close_fd(w->slave_hold);
  hostnet::waker_close(&w->waker);
  hostnet::waker_close(&w->kick);
  if (!w->link.empty()) {
    hostnet::remove_path(w->link);
    hostnet::remove_path(w->link.substr(0, w->link.rfind('/')));
  }
}

// The module's serial PPP device comes up with the serial line, as the
// router's start-up brings it up with its modem port: frames of the tty
// slot are queued on it, and a device that is down drops them all.
void serial_device_up() {
  rtnl_lock();
  if (net_device* dev = __dev_get_by_name(&init_net, "ppptty"))
    if (!(dev->flags & IFF_UP)) dev_open(dev);
  rtnl_unlock();
}

}  // namespace

bool tty_wire_start(const std::string& name, const std::string& rundir, std::string* err) {
  if (rundir.empty()) {
    *err = "--tty " + name + ": needs a run directory to publish its pty in";
    return false;
  }
  if (platform::dev_exists(name.c_str())) {
    *err = "--tty " + name + ": the name is taken";
    return false;
  }
  auto w = std::make_unique<TtyWire>();
  w->name = name;
  std::string slave;
  bool ok = hostnet::waker_open(&w->waker) && hostnet::waker_open(&w->kick) &&
            hostnet::open_pty(&w->master, &w->slave_hold, &slave, err);
  if (ok) {
    w->driver.driver_name = "knoltd-pty";
    w->driver.name = "ttyK";
    w->driver.ops = &pty_ops;
    w->tty = platform::tty_create(name.c_str(), &w->driver, w.get());
    ok = w->tty != nullptr;
    if (!ok) *err = "no memory for the tty";
  }
  if (ok) {
    w->link = rundir + "/tty/" + name;
    ok = hostnet::publish_link(slave, w->link, err);
    if (!ok) w->link.clear();
  }
  if (ok) {
    std::lock_guard<std::mutex> g(g_tty_mu);
    w->cdev = cchardevice_register(w->name.c_str(), 1, THIS_MODULE, &ttyw_fops);
    if (w->cdev) {
      w->reader = std::thread(reader_loop, w.get());
      g_ttys.push_back(std::move(w));
      serial_device_up();
      return true;
    }
    *err = "the name is taken";
  }
  *err = "--tty " + name + ": " + *err;
  free_wire(w.get());
  return false;
}

bool tty_wires_stop() {
  std::vector<std::unique_ptr<TtyWire>> all;
  {
    std::lock_guard<std::mutex> g(g_tty_mu);
    all.swap(g_ttys);
  }
  for (auto& w : all) free_wire(w.get());
  return !all.empty();
}

}  // namespace knoltwires
