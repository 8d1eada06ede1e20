// The hidden IPv6 interface addresses. The packet path looks addresses up
// under the same lock, so set, clear and lookup never see a half-made list.
#include <cstring>

#include "lan/guestflt.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "support/xxxmsg.h"

// One lock covers the list of hidden addresses and the home networks in guestflt. The functions
// here take it themselves, so callers must not hold it.
DEFINE_SPINLOCK(glob_spinlock);

namespace {

guestflt_hidden6* hidden6;

// n is at most 103, so ifname[n] stays inside the array. The zero test refuses longer names: "wan"
// matches the start of "wan0", but ifname[3] is '0'.
bool name_matches(const guestflt_hidden6* e, const char* ifname, size_t n) {
  return !strncmp(e->ifname, ifname, n) && e->ifname[n] == 0;
}

}  // namespace

int guestflt_hide_ipv6_interface_address_set(const char* ifname, const u8 addr[16]) {
  const size_t n = strnlen(ifname, GUESTFLT_IFNAME_MAX);
  SpinLockBh guard(&glob_spinlock);
  guestflt_hidden6** link = &hidden6;
  for (; *link; link = &(*link)->next)
    if (name_matches(*link, ifname, n)) {
      memcpy((*link)->addr, addr, 16);
      return 0;
    }
  // The zeroed memory ends the name, starts the count at 0 and ends the list; link points at the
  // last next pointer, so the entry is appended.
  auto* e = static_cast<guestflt_hidden6*>(kzalloc(sizeof(guestflt_hidden6), GFP_ATOMIC));
  if (!e) {
    errmsg("malloc(%zu) failed", sizeof(guestflt_hidden6));
    return -1;
  }
  memcpy(e->addr, addr, 16);
  memcpy(e->ifname, ifname, n);
  *link = e;
  return 0;
}

int guestflt_hide_ipv6_interface_address_clr(const char* ifname, const u8*) {
  const size_t n = strnlen(ifname, GUESTFLT_IFNAME_MAX);
  guestflt_hidden6* gone = nullptr;
  {
    SpinLockBh guard(&glob_spinlock);
    for (guestflt_hidden6** link = &hidden6; *link; link = &(*link)->next)
      if (name_matches(*link, ifname, n)) {
        gone = *link;
        *link = gone->next;
        break;
      }
  }
  if (!gone) return -1;
  // Already unlinked under the lock, so no lookup can reach it and it can be freed outside.
  kfree(gone);
  return 0;
}

void guestflt_hide_ipv6_interface_address_clrall() {
  SpinLockBh guard(&glob_spinlock);
  while (guestflt_hidden6* e = hidden6) {
    hidden6 = e->next;
    kfree(e);
  }
}

int hide_ipv6_address(const u8 addr[16]) {
  SpinLockBh guard(&glob_spinlock);
  // Stops at the first match: if two interfaces share an address, only the earlier entry counts.
  for (guestflt_hidden6* e = hidden6; e; e = e->next)
    if (!memcmp(e->addr, addr, 16)) {
      e->drops++;
      return 1;
    }
  return 0;
}

void guestflt_hidden6_walk(void (*fn)(const guestflt_hidden6* e, void* arg), void* arg) {
  SpinLockBh guard(&glob_spinlock);
  for (const guestflt_hidden6* e = hidden6; e; e = e->next) fn(e, arg);
}
