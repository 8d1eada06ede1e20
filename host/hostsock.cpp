/*
 * Carries whole messages between processes over Unix sequenced-packet sockets and looks after the
 * files around them: socket paths, directories and a lock file. Failures are recorded per thread,
 * mostly through fail, as a text and two flags that last_error, no_such_socket and no_permission
 * read back. Descriptors returned here belong to the caller, who ends them with close_fd, or with
 * unlock_file for the lock. Both connect_to and accept_from enlarge the socket buffers before they
 * hand a connection over.
 */
#include "host/hostsock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace hostsock {

namespace {

// A success does not reset these, so they mean something only right after a failed call on the
// same thread.
thread_local std::string last_err;
thread_local bool last_missing = false;
thread_local bool last_denied = false;

// Reads errno, so callers run it before they close anything. A refused connection counts as
// missing because a socket file can outlive its server: the path is there, but nobody listens.
void fail(const char* what) {
  last_missing = (errno == ENOENT || errno == ECONNREFUSED);
  last_denied = (errno == EACCES || errno == EPERM);
  last_err = std::string(what) + ": " + std::strerror(errno);
}

// Large enough buffers for the biggest message the protocol allows.
void size_buffers(int fd) {
  int size = 1 << 20;
  // The FORCE option may exceed the system's limit but needs privilege; without it the plain
  // option takes as much of the 1 MiB as the limit allows.
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

bool fill_addr(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  // The path and its terminator must fit in sun_path, so a path of exactly that size is refused
  // too. No system call has failed here, so the text and flags are set by hand instead of through
  // fail.
  if (path.size() >= sizeof a->sun_path) {
    last_err = "socket path too long: " + path;
    last_missing = false;
    last_denied = false;
    return false;
  }
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string last_error() { return last_err; }
bool no_such_socket() { return last_missing; }
bool no_permission() { return last_denied; }

std::string default_rundir() {
  const char* env = getenv("KNOLT_RUNDIR");
  // A variable that is set but empty counts as unset, here and for XDG_RUNTIME_DIR.
  if (env && *env) return env;
  if (geteuid() == 0) return "/run/knolt";
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) return std::string(xdg) + "/knolt";
  return "";
}

int listen_at(const std::string& path) {
  sockaddr_un a;
  if (!fill_addr(path, &a)) return -1;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail("socket");
    return -1;
  }
  // bind refuses a path that exists, even one left by a process long gone, so the old file goes
  // first.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    fail("bind");
    close(fd);
    return -1;
  }
  return fd;
}

int connect_to(const std::string& path) {
  sockaddr_un a;
  if (!fill_addr(path, &a)) return -1;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail("socket");
    return -1;
  }
  size_buffers(fd);
  int r;
  do {
    r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    fail(path.c_str());
    close(fd);
    return -1;
  }
  return fd;
}

int accept_from(int listen_fd) {
  int fd;
  do {
    // accept4 sets close-on-exec in the same step, so a fork and exec on another thread cannot
    // inherit the descriptor in between.
    fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    fail("accept");
    return -1;
  }
  size_buffers(fd);
  return fd;
}

Status send_msg(int fd, const void* data, size_t len) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a vanished peer into EPIPE, which becomes closed below. The
    // socket type sends a message whole or not at all, so the count needs no check.
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n >= 0) return Status::ok;
    if (errno == EINTR) continue;
    fail("send");
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return Status::closed;
    if (errno == EMSGSIZE) return Status::too_long;
    return Status::error;
  }
}

Status send_msg_nowait(int fd, const void* data, size_t len) {
  for (;;) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return Status::ok;
    if (errno == EINTR) continue;
    // Returned before fail, so a full queue leaves the last error as it was.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::timeout;
    fail("send");
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return Status::closed;
    if (errno == EMSGSIZE) return Status::too_long;
    return Status::error;
  }
}

int peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials when the connection was set up; a later change of user
  // in the peer does not show.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    fail("getsockopt");
    return -1;
  }
  return int(cred.uid);
}

Status recv_msg(int fd, void* buf, size_t cap, size_t* len, int timeout_ms) {
  *len = 0;
  // A negative timeout skips the poll and lets recv do the blocking.
  if (timeout_ms >= 0) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      fail("poll");
      return Status::error;
    }
    if (r == 0) return Status::timeout;
  }
  for (;;) {
    // MSG_TRUNC makes recv return the message's real length: 300 bytes into a 256-byte buffer give
    // n = 300, so too_long with *len = 256. The rest of that message is gone.
    ssize_t n = recv(fd, buf, cap, MSG_TRUNC);
    if (n > 0) {
      if (size_t(n) > cap) {
        *len = cap;
        return Status::too_long;
      }
      *len = size_t(n);
      return Status::ok;
    }
    // A sequenced-packet socket never delivers an empty message: 0 is the
    // peer's end.
    if (n == 0) return Status::closed;
    if (errno == EINTR) continue;
    fail("recv");
    if (errno == ECONNRESET || errno == ENOTCONN) return Status::closed;
    return Status::error;
  }
}

bool wait_any(const int* fds, const bool* watch_in, int n, int timeout_ms, bool* readable,
              bool* hangup) {
  std::vector<pollfd> p(static_cast<size_t>(n));
  // poll reports hang-ups and errors even when no events are asked for, which is what watching
  // with 0 relies on.
  for (int i = 0; i < n; i++) p[size_t(i)] = pollfd{fds[i], short(watch_in[i] ? POLLIN : 0), 0};
  int r;
  do {
    r = poll(p.data(), nfds_t(n), timeout_ms);
  } while (r < 0 && errno == EINTR);
  // On failure neither output array is written; on a timeout both are filled with false and the
  // result is true.
  if (r < 0) {
    fail("poll");
    return false;
  }
  for (int i = 0; i < n; i++) {
    readable[i] = (p[size_t(i)].revents & POLLIN) != 0;
    hangup[i] = (p[size_t(i)].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
  return true;
}

// Unlike close, this keeps the descriptor number taken, so it cannot be reused while another
// thread still receives on it. close_fd is still needed afterwards.
void shut(int fd) { shutdown(fd, SHUT_RDWR); }
void close_fd(int fd) {
  if (fd >= 0) close(fd);
}

bool make_dirs(const std::string& path) {
  std::string cur;
  // Runs one step past the end so that the last part is made without a trailing slash. For
  // "/run/knolt" the empty prefix is skipped, then "/run" and "/run/knolt" are made; those that
  // exist are accepted.
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
        fail(cur.c_str());
        return false;
      }
    }
    if (i < path.size()) cur += path[i];
  }
  return true;
}

void remove_file(const std::string& path) { unlink(path.c_str()); }
void remove_dir(const std::string& path) { rmdir(path.c_str()); }
bool exists(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return true;
  // Tells a path that may not be looked at apart from one that is absent; the error text is not
  // updated.
  last_denied = errno == EACCES;
  return false;
}

void remove_sockets_in(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    // lstat does not follow links, so a symlink to a socket stays.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  }
  closedir(d);
}

int lock_file(const std::string& path, bool* held, std::string* holder) {
  *held = false;
  holder->clear();
  // The holder removes the file before it lets the lock go: a lock won on
  // a file no longer at the path is worth nothing, so try the new one.
  for (int tries = 0; tries < 100; tries++) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      fail(path.c_str());
      return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        fail(path.c_str());
        close(fd);
        return -1;
      }
      *held = true;
      char buf[64];
      ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
      close(fd);
      // The holder may have the lock but not yet have written its id; holder then stays empty
      // while *held is true.
      if (n > 0) holder->assign(buf, size_t(n));
      while (!holder->empty() && (holder->back() == '\n' || holder->back() == ' '))
        holder->pop_back();
      last_err = path + ": locked by another process";
      last_missing = false;
      last_denied = false;
      return -1;
    }
    struct stat mine, there;
    // Device and inode together identify a file. If they differ, the old holder unlinked this file
    // between the open and the lock, and another process could lock a new one at the same path.
    if (fstat(fd, &mine) == 0 && stat(path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
        mine.st_ino == there.st_ino) {
      char pid[32];
      int len = snprintf(pid, sizeof pid, "%ld\n", long(getpid()));
      // Truncated first so that a shorter id leaves no tail: "4321\n" written over "123456\n"
      // would otherwise be followed by "6\n".
      if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, size_t(len), 0) != len) {
        fail(path.c_str());
        close(fd);
        return -1;
      }
      // The lock lasts as long as this descriptor, so it is returned open.
      return fd;
    }
    close(fd);
  }
  last_err = path + ": the lock file keeps vanishing";
  last_missing = false;
  last_denied = false;
  return -1;
}

void unlock_file(int fd, const std::string& path) {
  // A negative fd means the lock was never taken, so the file may be another process's and must
  // stay.
  if (fd < 0) return;
  unlink(path.c_str());
  close(fd);
}

}  // namespace hostsock
