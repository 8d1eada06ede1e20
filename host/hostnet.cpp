/*
 * Makes TAP and TUN devices and raw ptys on the host and moves bytes through their descriptors
 * without blocking. The setup calls hand the caller descriptors to own, or a failure text built
 * from errno. The read and write helpers retry after a signal and turn a would-block into an
 * ordinary return value, so a loop can alternate them with the poll waits. Those waits also watch
 * the read end of a Waker pipe, through which another thread can end or restart them.
 */
#include "host/hostnet.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace hostnet {

namespace {

// Reads errno when called, so it must run before a close or another call that may overwrite it.
std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Runs in a thread of its own: setns changes the calling thread's
// namespace only, and a thread that ends takes the change with it, so no
// other thread of the process ever runs in the peer's namespace.
int make_in_ns(Kind kind, const std::string& name, const std::string& netns, std::string* err) {
  // With an empty name the thread stays in the namespace it inherited from its creator.
  if (!netns.empty()) {
    std::string path = "/run/netns/" + netns;
    int nsfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) {
      *err = errno == ENOENT ? "no network namespace '" + netns + "'" : sys_error(path);
      return -1;
    }
    int r = setns(nsfd, CLONE_NEWNET);
    // close may change errno, so the setns result is saved and put back for sys_error.
    int saved = errno;
    close(nsfd);
    if (r != 0) {
      errno = saved;
      *err = sys_error("setns " + netns);
      return -1;
    }
  }
  // Opened after setns because a tun descriptor belongs to the namespace its opener is in; opened
  // earlier, the interface would appear in the wrong one.
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = sys_error("/dev/net/tun");
    return -1;
  }
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  // IFF_NO_PI leaves out the packet information header, and IFF_TUN_EXCL makes TUNSETIFF fail on
  // an existing name instead of attaching to it.
  ifr.ifr_flags = short((kind == Kind::tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI | IFF_TUN_EXCL);
  // Copies no terminator: the memset supplies it, since open_tuntap lets at most IFNAMSIZ - 1
  // bytes through.
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    *err = errno == EBUSY || errno == EINVAL || errno == EEXIST
               ? "interface '" + name + "' exists" + (netns.empty() ? "" : " in " + netns)
               : sys_error("TUNSETIFF " + name);
    close(fd);
    return -1;
  }
  // The interface ioctls need some socket, and they look the name up in that socket's namespace,
  // so it is made in this thread too.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool up = false;
  if (s >= 0) {
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    // The current flags are read first so that setting IFF_UP keeps the others.
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
      up = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!up) *err = sys_error("bringing up " + name);
    close(s);
  } else {
    *err = sys_error("socket");
  }
  if (!up) {
    // The interface is not persistent, so closing its descriptor also removes it.
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int open_tuntap(Kind kind, const std::string& name, const std::string& netns, std::string* err) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    *err = "bad interface name '" + name + "'";
    return -1;
  }
  int fd = -1;
  std::string e;
  // The lambda writes fd and e by reference; the join before they are read makes that work without
  // a lock.
  std::thread t([&] { fd = make_in_ns(kind, name, netns, &e); });
  t.join();
  if (fd < 0) *err = e;
  return fd;
}

bool netns_exists(const std::string& netns) {
  return access(("/run/netns/" + netns).c_str(), F_OK) == 0;
}

long read_frame(int fd, void* buf, size_t cap) {
  for (;;) {
    ssize_t n = read(fd, buf, cap);
    if (n >= 0) return long(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

bool write_frame(int fd, const void* data, size_t len) {
  for (;;) {
    ssize_t n = write(fd, data, len);
    // A frame goes out whole or not at all, so a short count is a failure. A full queue also gives
    // false, without a retry.
    if (n >= 0) return size_t(n) == len;
    if (errno != EINTR) return false;
  }
}

long write_some(int fd, const void* data, size_t len) {
  for (;;) {
    ssize_t n = write(fd, data, len);
    // A partial count is a success here, unlike in write_frame; the caller keeps the rest for
    // later.
    if (n >= 0) return long(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

bool open_pty(int* master, int* slave_hold, std::string* slave_path, std::string* err) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m < 0) {
    *err = sys_error("posix_openpt");
    return false;
  }
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    *err = sys_error("pty");
    close(m);
    return false;
  }
  // The slave can be opened only once unlockpt has released it.
  int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t;
  if (s < 0 || tcgetattr(s, &t) != 0) {
    *err = sys_error(name);
    if (s >= 0) close(s);
    close(m);
    return false;
  }
  // Bytes pass as they are: no echo, no line editing, no translation.
  cfmakeraw(&t);
  // The settings belong to the terminal, not to this descriptor, so a client that opens the path
  // later finds it raw too.
  tcsetattr(s, TCSANOW, &t);
  *master = m;
  *slave_hold = s;
  *slave_path = name;
  return true;
}

bool publish_link(const std::string& target, const std::string& link, std::string* err) {
  size_t slash = link.rfind('/');
  // Makes the last directory level only. Its result is ignored, as the directory may exist; if it
  // is really missing, symlink reports that.
  if (slash != std::string::npos) mkdir(link.substr(0, slash).c_str(), 0755);
  unlink(link.c_str());
  if (symlink(target.c_str(), link.c_str()) != 0) {
    *err = sys_error(link);
    return false;
  }
  return true;
}

void remove_path(const std::string& path) {
  // A directory goes only when empty.
  if (unlink(path.c_str()) != 0) rmdir(path.c_str());
}

bool waker_open(Waker* w) {
  int p[2];
  // Non-blocking at both ends: a wake never stalls on a full pipe, and the drain loop in wait_io
  // ends when the pipe is empty.
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  w->rd = p[0];
  w->wr = p[1];
  return true;
}

void waker_wake(const Waker& w) {
  char c = 1;
  if (write(w.wr, &c, 1) < 0) {
    // A full pipe is awake already.
  }
}

void waker_close(Waker* w) {
  if (w->rd >= 0) close(w->rd);
  if (w->wr >= 0) close(w->wr);
  // The -1 values make a second close do nothing.
  w->rd = w->wr = -1;
}

bool wait_readable(int fd, const Waker& w) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {w.rd, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // Checked before fd, so a wake wins when both are ready. The byte is not read, so later waits
    // on this waker also return false at once.
    if (p[1].revents) return false;
    if (p[0].revents & (POLLERR | POLLNVAL)) return false;
    if (p[0].revents) return true;
  }
}

int wait_io(int fd, const Waker& stop, const Waker& kick, bool want_out, int timeout_ms) {
  for (;;) {
    pollfd p[3] = {{fd, short(POLLIN | (want_out ? POLLOUT : 0)), 0}, {stop.rd, POLLIN, 0}, {kick.rd, POLLIN, 0}};
    int r = poll(p, 3, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return 0;
    if (r < 0 || p[1].revents) return -1;
    if (p[0].revents & (POLLERR | POLLNVAL)) return -1;
    // Draining merges several kicks into one return. Input on fd that arrived together with a kick
    // is not lost, as the next poll reports it again.
    if (p[2].revents) {
      char buf[64];
      while (read(kick.rd, buf, sizeof buf) > 0) {
      }
      return 0;
    }
    // A hang-up counts as readable so that the caller's read discovers it. Input together with
    // room to write gives 1 | 2 = 3.
    int ev = (p[0].revents & (POLLIN | POLLHUP) ? kReadable : 0) | (p[0].revents & POLLOUT ? kWritable : 0);
    if (ev) return ev;
  }
}

int open_peer(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

bool wait_readable_for(int fd, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN);
}

void close_fd(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace hostnet
