/*
 * Holds the local addresses and routes of each namespace in fixed tables, answers lookups from
 * them, and parses the text forms of both. Adding an entry claims a table for the namespace,
 * lookups never do, and a flush gives it back. One reader-writer lock covers all tables; lookups
 * copy the device name out under it and resolve the name to a device after letting go. The parsers
 * only fill an InetSpec and do not touch the tables.
 */
#include "platform/inet_local.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "platform/errno.h"
#include "platform/netdevice.h"
#include "platform/spinlock.h"

namespace platform {
namespace {

// family is 2 for IPv4 or 10 for IPv6; an IPv4 address takes the first 4 bytes of addr and the
// rest stay zero.
struct Entry {
  u16 family;
  u8 plen;
  u8 addr[16];
  char dev[IFNAMSIZ];
};

// One table per namespace, fixed: nothing outlives a namespace that never
// used it. Readers are the packet paths (a read lock per ESP packet).
struct Table {
  // Null marks a free slot.
  net* owner;
  unsigned naddrs, nroutes;
  Entry addrs[kInetLocalMax];
  Entry routes[kInetLocalMax];
};
// With all 16 slots owned, adding for another namespace gives -ENOSPC.
constexpr int kMaxNets = 16;
Table g_tables[kMaxNets];
rwlock_t g_lock;
// Exists for its initializer, which readies the lock at program start.
bool g_lock_ready = [] {
  rwlock_init(&g_lock);
  return true;
}();

unsigned alen(u16 family) { return family == 10 ? 16 : 4; }

// The caller holds g_lock, for writing when `make` is set, because a slot may then be claimed. A
// null namespace means init_net.
Table* table(net* n, bool make) {
  if (!n) n = &init_net;
  Table* free_slot = nullptr;
  for (auto& t : g_tables) {
    if (t.owner == n) return &t;
    // The scan goes on after a free slot, since a flush can leave a gap ahead of the slot this
    // namespace already owns.
    if (!t.owner && !free_slot) free_slot = &t;
  }
  if (!make || !free_slot) return nullptr;
  free_slot->owner = n;
  free_slot->naddrs = free_slot->nroutes = 0;
  return free_slot;
}

// For 20 bits, two whole bytes are compared, then the third under mask 0xf0. Zero bits match every
// address.
bool prefix_match(const u8* a, const u8* p, unsigned bits) {
  const unsigned whole = bits / 8, rest = bits % 8;
  if (memcmp(a, p, whole)) return false;
  // Also keeps a full-length prefix from reading the byte behind the address.
  if (!rest) return true;
  const u8 mask = u8(0xff << (8 - rest));
  return (a[whole] & mask) == (p[whole] & mask);
}

int add(net* n, bool route, u16 family, const u8* addr, u8 plen, const char* dev) {
  if ((family != 2 && family != 10) || !addr || plen > alen(family) * 8 || !dev || !*dev ||
      strlen(dev) >= IFNAMSIZ)
    return -EINVAL;
  write_lock_bh(&g_lock);
  Table* t = table(n, true);
  int r = -ENOSPC;
  if (t) {
    Entry* list = route ? t->routes : t->addrs;
    unsigned& count = route ? t->nroutes : t->naddrs;
    r = 0;
    for (unsigned i = 0; i < count && !r; ++i)
      if (list[i].family == family && !memcmp(list[i].addr, addr, alen(family)) && (!route || list[i].plen == plen))
        r = -EEXIST;
    if (!r && count == kInetLocalMax) r = -ENOSPC;
    if (!r) {
      Entry& e = list[count++];
      // The slot may hold an entry from before a flush, and an IPv4 address overwrites only 4 of
      // the 16 bytes.
      memset(&e, 0, sizeof e);
      e.family = family;
      e.plen = plen;
      memcpy(e.addr, addr, alen(family));
      strcpy(e.dev, dev);
    }
  }
  write_unlock_bh(&g_lock);
  return r;
}

}  // namespace

int inet_addr_add(net* n, u16 family, const u8* addr, u8 plen, const char* dev) {
  return add(n, false, family, addr, plen, dev);
}

int inet_route_add(net* n, u16 family, const u8* prefix, u8 plen, const char* dev) {
  return add(n, true, family, prefix, plen, dev);
}

bool inet_addr_is_local(net* n, u16 family, const u8* addr) {
  bool found = false;
  read_lock_bh(&g_lock);
  if (Table* t = table(n, false))
    for (unsigned i = 0; i < t->naddrs && !found; ++i)
      found = t->addrs[i].family == family && !memcmp(t->addrs[i].addr, addr, alen(family));
  read_unlock_bh(&g_lock);
  return found;
}

net_device* inet_route_output(net* n, u16 family, const u8* daddr) {
  char dev[IFNAMSIZ] = {};
  read_lock_bh(&g_lock);
  if (Table* t = table(n, false)) {
    int best = -1;
    for (unsigned i = 0; i < t->nroutes; ++i) {
      const Entry& e = t->routes[i];
      if (e.family == family && int(e.plen) > best && prefix_match(daddr, e.addr, e.plen)) {
        best = e.plen;
        strcpy(dev, e.dev);
      }
    }
  }
  read_unlock_bh(&g_lock);
  return dev[0] ? dev_get_by_name(n ? n : &init_net, dev) : nullptr;
}

void inet_local_flush(net* n) {
  write_lock_bh(&g_lock);
  if (Table* t = table(n, false)) {
    // Clearing the owner frees the slot for any namespace; the old entries stay in memory, hidden
    // by the zero counts.
    t->owner = nullptr;
    t->naddrs = t->nroutes = 0;
  }
  write_unlock_bh(&g_lock);
}

namespace {

// "dev=NAME" behind the comma.
bool parse_dev(const char* rest, InetSpec* out, const char** err) {
  // The comma expression sets the message and then returns false, here and in the parsers below.
  if (strncmp(rest, "dev=", 4) || !rest[4]) return *err = "expected ',dev=NAME'", false;
  if (strlen(rest + 4) >= sizeof out->dev) return *err = "device name too long", false;
  if (strchr(rest + 4, ',')) return *err = "unknown option after dev=NAME", false;
  strcpy(out->dev, rest + 4);
  return true;
}

bool parse_prefix(const char* arg, InetSpec* out, const char** err) {
  const char* comma = strchr(arg, ',');
  if (!comma) return *err = "expected ',dev=NAME'", false;
  std::string a(arg, size_t(comma - arg));
  const size_t slash = a.find('/');
  if (slash == std::string::npos) return *err = "expected ADDRESS/LENGTH", false;
  const std::string addr = a.substr(0, slash), len = a.substr(slash + 1);
  if (inet_pton(AF_INET, addr.c_str(), out->addr) == 1)
    out->family = 2;
  else if (inet_pton(AF_INET6, addr.c_str(), out->addr) == 1)
    out->family = 10;
  else
    return *err = "bad address", false;
  char* end = nullptr;
  const unsigned long l = strtoul(len.c_str(), &end, 10);
  // A leftover character, as in "8x", leaves *end nonzero; 33 is too long for IPv4 but fine for
  // IPv6.
  if (len.empty() || *end || l > alen(out->family) * 8) return *err = "bad prefix length", false;
  out->plen = u8(l);
  return parse_dev(comma + 1, out, err);
}

}  // namespace

bool inet_parse_addr(const char* arg, InetSpec* out, const char** err) {
  *out = InetSpec{};
  return parse_prefix(arg, out, err);
}

bool inet_parse_route(const char* arg, InetSpec* out, const char** err) {
  *out = InetSpec{};
  if (!strncmp(arg, "default,", 8)) {
    out->both = true;
    return parse_dev(arg + 8, out, err);
  }
  if (!parse_prefix(arg, out, err)) return false;
  // A route names a network: no host bits behind its length.
  for (unsigned bit = out->plen; bit < alen(out->family) * 8; ++bit)
    if (out->addr[bit / 8] & (0x80 >> (bit % 8))) return *err = "host bits set behind the prefix length", false;
  return true;
}

}  // namespace platform

net_device* __ip_dev_find(net* n, be32 addr, bool devref) {
  char dev[IFNAMSIZ] = {};
  u8 a[4];
  // addr is in network order, so its bytes in memory compare directly with the stored ones.
  memcpy(a, &addr, 4);
  read_lock_bh(&platform::g_lock);
  if (platform::Table* t = platform::table(n, false))
    for (unsigned i = 0; i < t->naddrs && !dev[0]; ++i)
      if (t->addrs[i].family == 2 && !memcmp(t->addrs[i].addr, a, 4)) strcpy(dev, t->addrs[i].dev);
  read_unlock_bh(&platform::g_lock);
  if (!dev[0]) return nullptr;
  net_device* d = dev_get_by_name(n ? n : &init_net, dev);
  // Without devref the reference is dropped, and the caller must keep the device alive by other
  // means.
  if (d && !devref) dev_put(d);
  return d;
}
