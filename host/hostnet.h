// Host network interfaces for the wires: TAP and TUN devices made in a
// named network namespace (as `ip netns` names them) and brought up there,
// and the frame I/O on their descriptors. Like hostsock, this file and its
// source include no header of the hosted kernel and report failures as
// text, never as a host errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hostnet {

enum class Kind { tap, tun };

// Makes the interface `name` (TAP: frames without packet information; TUN:
// raw IP) in the namespace `netns` ("" the process's own), brings it up
// and returns its descriptor (non-blocking, close-on-exec). An interface
// of that name already there is refused, not joined. -1 with *err set.
int open_tuntap(Kind kind, const std::string& name, const std::string& netns, std::string* err);

// Whether the namespace exists (its /run/netns entry).
bool netns_exists(const std::string& netns);

// One frame or packet: the length read, 0 when none is waiting, -1 when
// the descriptor failed.
long read_frame(int fd, void* buf, size_t cap);
// Writes one frame; false when the interface did not take it (down, full).
bool write_frame(int fd, const void* data, size_t len);

// Writes what the descriptor takes now: the count, 0 when it is full, -1
// when it failed.
long write_some(int fd, const void* data, size_t len);

// A pty in raw mode: the master (non-blocking) and a descriptor of the
// slave held open, so that the master does not hang up while no client has
// the slave open. The slave's path in *slave_path. False with *err.
bool open_pty(int* master, int* slave_hold, std::string* slave_path, std::string* err);
// A symlink at `link` to `target`, replacing what was there; false with *err.
bool publish_link(const std::string& target, const std::string& link, std::string* err);
// Removes a file, or a directory when it is empty.
void remove_path(const std::string& path);

// A pipe to wake a thread waiting in wait_readable.
struct Waker {
  int rd = -1;
  int wr = -1;
};
bool waker_open(Waker* w);
void waker_wake(const Waker& w);
void waker_close(Waker* w);
// Waits until fd is readable (true) or the waker fires (false).
bool wait_readable(int fd, const Waker& w);
// Waits on fd for input, and for room to write when want_out, until the
// stop waker fires (-1) or the kick waker asks for a new wait (0, the kick
// drained). Otherwise the events: kReadable, kWritable or both.
constexpr int kReadable = 1;
constexpr int kWritable = 2;
// A timeout (ms, -1 none) that passes returns 0 as a kick does.
int wait_io(int fd, const Waker& stop, const Waker& kick, bool want_out, int timeout_ms = -1);

// The peer's side, for clients and tests: a tty or socket path opened for
// reading and writing without blocking (-1 on failure), and a bounded wait.
int open_peer(const std::string& path);
bool wait_readable_for(int fd, int timeout_ms);

void close_fd(int fd);

}  // namespace hostnet
