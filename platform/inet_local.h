// The hosted kernel's own addresses and output routes: what its XFRM needs
// to take ESP addressed to it and to send what it encrypted. Per namespace,
// a short table of {address/length, device} and of {prefix/length, device}
// routes (length 0: the default). Devices are named, not held: a route may
// name a device that comes later, and is resolved at each use.
#pragma once

#include "platform/net_namespace.h"
#include "platform/types.h"

struct net_device;

namespace platform {

constexpr unsigned kInetLocalMax = 64;  // addresses, and routes, per namespace

// 0; -EINVAL (family, length, name), -EEXIST (the same address, or the same
// prefix and length), -ENOSPC.
int inet_addr_add(net* n, u16 family, const u8* addr, u8 plen, const char* dev);
int inet_route_add(net* n, u16 family, const u8* prefix, u8 plen, const char* dev);
// Whether the address is one of the namespace's own (4 or 16 bytes).
bool inet_addr_is_local(net* n, u16 family, const u8* addr);
// The device of the longest matching route, held (dev_put it), or null.
net_device* inet_route_output(net* n, u16 family, const u8* daddr);
// Forgets a namespace's addresses and routes.
void inet_local_flush(net* n);

// Parses "ADDR/LEN,dev=NAME" (--addr) and "PREFIX/LEN,dev=NAME" or
// "default,dev=NAME" (--route, the default for both families). False with
// *err naming what is wrong.
struct InetSpec {
  u16 family = 0;  // 2 or 10; 0 with `both` for a default route
  bool both = false;
  u8 addr[16] = {};
  u8 plen = 0;
  char dev[16] = {};
};
bool inet_parse_addr(const char* arg, InetSpec* out, const char** err);
bool inet_parse_route(const char* arg, InetSpec* out, const char** err);

}  // namespace platform

// The device holding an IPv4 address of the namespace (held when devref),
// or null.
net_device* __ip_dev_find(net* n, be32 addr, bool devref);
