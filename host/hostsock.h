// Unix sequenced-packet sockets of the host, for the device server and its
// clients. This file and its source include no header of the hosted
// kernel: they work with the host's own error numbers (the kernel's
// errno.h replaces them with the target's). Failures come back as
// Status values and a text, never as a host errno.
#pragma once

#include <cstddef>
#include <string>

namespace hostsock {

enum class Status {
  ok,
  closed,     // the peer has gone (end of file, reset, broken pipe)
  too_long,   // the message was cut to the buffer
  timeout,
  error,
};

// The text of the last failure on this thread.
std::string last_error();

// A listening socket bound at `path` (a stale socket file there is
// replaced); -1 on failure.
int listen_at(const std::string& path);
// A connection to the socket at `path`; -1 on failure (last_error says why;
// no_such_socket() tells a missing or refused server apart).
int connect_to(const std::string& path);
bool no_such_socket();
// The last failure was a refusal for want of permission (EACCES, EPERM).
bool no_permission();

// The run directory knoltd and knoltctl agree on when none is given:
// $KNOLT_RUNDIR, else /run/knolt for root and $XDG_RUNTIME_DIR/knolt for
// others; "" when none of them is there.
std::string default_rundir();
// The next connection, or -1 (with Status::timeout when none came within
// timeout_ms).
int accept_from(int listen_fd);

// Sends one message (never raises SIGPIPE).
Status send_msg(int fd, const void* data, size_t len);
// Sends one message if the peer's queue has room now (Status::timeout when
// it has not).
Status send_msg_nowait(int fd, const void* data, size_t len);
// The user id of the peer process (-1 when it cannot be had).
int peer_uid(int fd);
// Receives one message into buf; *len is its length (cut to cap: too_long).
// timeout_ms < 0 waits without limit.
Status recv_msg(int fd, void* buf, size_t cap, size_t* len, int timeout_ms = -1);

// Waits up to timeout_ms for any of the fds: `readable[i]` tells which
// have a message or a connection waiting, `hangup[i]` which peers are
// gone. watch_in[i] false watches fd i for a hang-up only.
// False on a failure of the wait itself.
bool wait_any(const int* fds, const bool* watch_in, int n, int timeout_ms, bool* readable,
              bool* hangup);

// Wakes a thread blocked receiving on fd: its receive then reports closed.
void shut(int fd);
void close_fd(int fd);

// Directories and socket files of the run directory.
bool make_dirs(const std::string& path);
void remove_file(const std::string& path);
void remove_dir(const std::string& path);
bool exists(const std::string& path);
// Removes every socket file directly inside dir (other files stay).
void remove_sockets_in(const std::string& dir);

// An exclusive lock on the file at `path` (made when missing), held while
// the returned fd stays open; this process's id is written into it. -1
// when it cannot be taken: *held tells that another process holds it, and
// *holder is then what that process wrote there.
int lock_file(const std::string& path, bool* held, std::string* holder);
// Removes the lock file and lets the lock go (in this order, so that no
// one takes a lock on a file that is about to vanish).
void unlock_file(int fd, const std::string& path);

}  // namespace hostsock
