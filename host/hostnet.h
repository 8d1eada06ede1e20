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

void close_fd(int fd);

}  // namespace hostnet
