// Network namespaces of the hosted kernel: the initial namespace `init_net`
// and namespaces made by tests. Device names and interface indexes are
// unique per namespace. The calling task's namespace (`current_net_ns`) is
// the one a process-relative lookup uses; it is `init_net` unless the
// thread installed another (a device call made on behalf of a process in
// another namespace).
#pragma once

#include "platform/types.h"

struct net_device;

struct net {
  char name[32];
  // Platform bookkeeping (guarded by the device list lock).
  net_device* dev_head;  // devices in registration order
  int ifindex;           // last interface index handed out
  net* next;             // all namespaces, init_net first
};

extern net init_net;

inline bool net_eq(const net* a, const net* b) { return a == b; }
net* current_net_ns();

namespace platform {
// A new empty namespace (null when memory runs out).
net* net_create(const char* name);
// Frees a namespace: 0, or -EBUSY (nothing changed) while devices are
// registered in it. init_net cannot be destroyed (-EINVAL).
int net_destroy(net* ns);
// The calling thread's namespace (null: init_net again).
void set_current_net_ns(net* ns);
struct NetNsScope {
  explicit NetNsScope(net* ns) : old_(current_net_ns()) { set_current_net_ns(ns); }
  ~NetNsScope() { set_current_net_ns(old_); }
  NetNsScope(const NetNsScope&) = delete;
  NetNsScope& operator=(const NetNsScope&) = delete;
  net* old_;
};
}  // namespace platform
