/*
 * Keeps one table of address prefixes per slot and answers whether an address falls inside one of
 * them. An install copies the caller's record, checks it and swaps it into its slot under the spin
 * lock; lookups bisect the slot's table under the same lock and raise the hit counter inside the
 * record. The proc files print from a private copy, so the lock is not held while text is
 * produced. An installed table is freed only after it has left its slot.
 */
#include "core/knolt_prefixtab.h"

#include <cstring>

#include "core/knolt_rows.h"
#include "platform/errno.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "support/kmod_procfs.h"

namespace {

DEFINE_SPINLOCK(knolt_prefixtab_spinlock);
knolt_prefixtab* slots[KNOLT_PREFIXTAB_NSLOTS];
cprocfs_dir* prefixtab_dir;

constexpr u32 kFamilyV4 = 2;
constexpr u32 kFamilyV6 = 10;

// Entries lie asize + 1 bytes apart: IPv4 entry 2 starts at 24 + 2 * 5 = 34.
const u8* entry(const knolt_prefixtab* t, u32 i) { return t->rec + KNOLT_PREFIXTAB_HDRLEN + size_t(i) * (t->asize + 1); }

// The record length a header asks for, or 0 when it cannot be one: n is
// bounded before it is multiplied, so no product wraps to a length that
// would pass.
u32 expected_len(u32 n, u32 asize, bool counters) {
  const u32 per = asize + 1 + (counters ? 4 : 0);
  // For IPv4 without counters per is 5, so n may reach 32744 / 5 = 6548. With n = 0 the result is
  // 24, not 0, so an empty table is valid.
  if (n > (KNOLT_PREFIXTAB_MAXLEN - KNOLT_PREFIXTAB_HDRLEN) / per) return 0;
  return KNOLT_PREFIXTAB_HDRLEN + n * per;
}

// Address against an entry: <0, 0 (the address is inside the prefix), >0.
int compare(const u8* addr, const u8* e) {
  const u32 p = e[0];
  const u8* net = e + 1;
  const u32 whole = p / 8;
  // At most 16 bytes: a loop beats the call of memcmp here.
  for (u32 i = 0; i < whole; i++)
    if (addr[i] != net[i]) return int(addr[i]) - int(net[i]);
  // With a full-length prefix the next byte would already lie past the address, so this return
  // must come before the masked compare.
  if (p % 8 == 0) return 0;
  const u8 mask = u8(0xFF00u >> (p % 8));
  return int(addr[whole] & mask) - int(net[whole] & mask);
}

}  // namespace

int knolt_prefixtab_is_in(knolt_prefixtab* tab, const u8* addr) {
  if (!tab) return 0;
  // Signed bounds: with n = 0, or after mid 0, hi goes below lo instead
  // of wrapping round to the top.
  long lo = 0, hi = long(tab->n) - 1;
  while (lo <= hi) {
    // Halving the range relies on the entries being in ascending address order.
    const long mid = lo + (hi - lo) / 2;
    const int d = compare(addr, entry(tab, u32(mid)));
    if (d == 0) {
      if (tab->counters) {
        u8* c = tab->counters + 4 * size_t(mid);
        const u32 v = get_be32(c);
        // A full counter stays at its maximum instead of wrapping to 0.
        if (v != 0xFFFFFFFFu) put_be32(c, v + 1);
      }
      return 1;
    }
    if (d < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return 0;
}

int knolt_prefixtab_eq(const knolt_prefixtab* a, const knolt_prefixtab* b) {
  if (!a || !b) return 0;
  // Equal n and asize make both entry areas the same length, so the memcmp below stays inside
  // each. Two empty tables compare as equal.
  if (a->n != b->n || a->asize != b->asize) return 0;
  return memcmp(entry(a, 0), entry(b, 0), size_t(a->n) * (a->asize + 1)) == 0;
}

int knolt_prefixtab_set_from_user(u32 maker, uptr from) {
  u8 hdr[KNOLT_PREFIXTAB_HDRLEN];
  // The header is read alone first, because its length word decides how much to allocate.
  if (copy_from_user(hdr, from, sizeof hdr)) return -EFAULT;
  const u32 len = get_be32(hdr), family = get_be32(hdr + 4), n = get_be32(hdr + 8), asize = get_be32(hdr + 12);
  const bool counters = get_be32(hdr + 20) != 0;
  if (family != kFamilyV4 && family != kFamilyV6) return -EINVAL;
  if (asize != (family == kFamilyV4 ? 4u : 16u)) return -EINVAL;
  const u32 want = expected_len(n, asize, counters);
  if (!want || len != want) return -EINVAL;
  auto* t = static_cast<knolt_prefixtab*>(kmalloc(sizeof(knolt_prefixtab) + len, GFP_KERNEL));
  if (!t) return -ENOMEM;
  if (copy_from_user(t->rec, from, len)) {
    kfree(t);
    return -EFAULT;
  }
  // The header is taken from the whole copy's own bytes, checked again:
  // user memory may have changed between the two reads.
  if (memcmp(t->rec, hdr, 16) || (get_be32(t->rec + 20) != 0) != counters) {
    kfree(t);
    return -EINVAL;
  }
  t->len = len;
  t->family = family;
  t->n = n;
  t->asize = asize;
  // Counters follow the last entry directly, so they may be unaligned: with one IPv4 entry they
  // start at offset 29.
  t->counters = counters ? t->rec + KNOLT_PREFIXTAB_HDRLEN + size_t(n) * (asize + 1) : nullptr;
  for (u32 i = 0; i < n; i++)
    if (entry(t, i)[0] > 8 * asize) {
      kfree(t);
      return -EINVAL;
    }
  // A user's IPv6 table goes to slot 2 + 1 = 3.
  const u32 slot = (maker ? KNOLT_PREFIXTAB_TEZ_V4 : KNOLT_PREFIXTAB_USER_V4) + (family == kFamilyV6 ? 1 : 0);
  knolt_prefixtab* gone;
  {
    SpinLockBh g(&knolt_prefixtab_spinlock);
    knolt_prefixtab* cur = slots[slot];
    // For the same entries the installed table stays, with its hit counts and set count, and the
    // new copy is the one to free.
    if (cur && knolt_prefixtab_eq(cur, t)) {
      gone = t;
    } else {
      u32 setcount = cur ? get_be32(cur->rec + 16) + 1 : 1;
      // After 0xFFFFFFFF the count goes on at 1, so an installed table does not show 0.
      if (!setcount) setcount = 1;
      put_be32(t->rec + 16, setcount);
      slots[slot] = t;
      gone = cur;
    }
  }
  // Freed after the lock is dropped; by then no lookup can reach it, because lookups fetch the
  // slot pointer under that lock.
  kfree(gone);
  return 0;
}

namespace {
// Both lookups share one hold of the lock. The user's slot of the same family is two further on,
// and it is not asked, nor its counter raised, when the maker's table matches.
int is_in_pair(u32 maker_slot, const u8* addr) {
  SpinLockBh g(&knolt_prefixtab_spinlock);
  if (knolt_prefixtab_is_in(slots[maker_slot], addr)) return 1;
  return knolt_prefixtab_is_in(slots[maker_slot + 2], addr);
}
}  // namespace

int knolt_prefixtab_is_in_v4(be32 addr) {
  u8 b[4];
  memcpy(b, &addr, 4);
  return is_in_pair(KNOLT_PREFIXTAB_TEZ_V4, b);
}

int knolt_prefixtab_is_in_v6(const u8* addr) { return is_in_pair(KNOLT_PREFIXTAB_TEZ_V6, addr); }

void knolt_prefixtab_show(const knolt_prefixtab* t, cprocfs_print_fn print, void* pctx) {
  if (!t) {
    print(pctx, "prefixtab not set.\n");
    return;
  }
  print(pctx, "%s: %zd prefixes, addrsize is %zd memsize %zd setcount %u\n", t->family == kFamilyV4 ? "IPv4" : "IPV6",
        ssize_t(t->n), ssize_t(t->asize), ssize_t(t->len), get_be32(t->rec + 16));
  for (u32 i = 0; i < t->n; i++) {
    const u8* e = entry(t, i);
    const u8* a = e + 1;
    print(pctx, "%2zd: ", ssize_t(i));
    if (t->family == kFamilyV4) {
      print(pctx, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    } else {
      // A /24 has 3 significant bytes; trailing zero bytes are then dropped and "::" stands for
      // the rest, so fd12:3400::/24 prints two groups.
      u32 sig = (u32(e[0]) + 7) / 8;
      if (sig > t->asize) sig = t->asize;
      while (sig && !a[sig - 1]) sig--;
      for (u32 k = 0; k < sig; k += 2) {
        if (k + 1 < sig)
          print(pctx, "%s%02x%02x", k ? ":" : "", a[k], a[k + 1]);
        else
          print(pctx, "%s%02x00", k ? ":" : "", a[k]);
      }
      if (sig < 16) print(pctx, "::");
    }
    print(pctx, "/%u", e[0]);
    if (t->counters) print(pctx, " hits %lu", static_cast<unsigned long>(get_be32(t->counters + 4 * size_t(i))));
    print(pctx, "\n");
  }
}

namespace {
// A private copy of a slot's table (null: none, or no memory, then *set
// stays true). Printing may sleep, so it works on the copy, taken under
// the lock whole.
knolt_prefixtab* snapshot(u32 s, bool* set) {
  *set = true;
  for (;;) {
    u32 len;
    {
      SpinLockBh g(&knolt_prefixtab_spinlock);
      if (!slots[s]) {
        *set = false;
        return nullptr;
      }
      // The allocation below may sleep, so the lock is released once the size is known and the
      // size is checked again afterwards.
      len = slots[s]->len;
    }
    auto* c = static_cast<knolt_prefixtab*>(kmalloc(sizeof(knolt_prefixtab) + len, GFP_KERNEL));
    if (!c) return nullptr;
    {
      SpinLockBh g(&knolt_prefixtab_spinlock);
      const knolt_prefixtab* t = slots[s];
      if (t && t->len == len) {
        memcpy(c, t, sizeof(knolt_prefixtab) + len);
        // The copied pointer still leads into the installed table, so it is moved to the same
        // offset in the copy.
        if (t->counters) c->counters = c->rec + (t->counters - t->rec);
        return c;
      }
      if (!t) {
        kfree(c);
        *set = false;
        return nullptr;
      }
    }
    kfree(c);  // replaced meanwhile by one of another size
  }
}
}  // namespace

void prefixtab_show(void* slot, cprocfs_print_fn print, void* pctx) {
  const u32 s = *static_cast<const u32*>(slot);
  if (s >= KNOLT_PREFIXTAB_NSLOTS) return;
  bool set;
  knolt_prefixtab* t = snapshot(s, &set);
  // An empty slot prints its "not set" line, while a failed allocation prints nothing.
  if (t || !set) knolt_prefixtab_show(t, print, pctx);
  kfree(t);
}

bool knolt_prefixtab_setcount(u32 slot, u32* out) {
  if (slot >= KNOLT_PREFIXTAB_NSLOTS) return false;
  SpinLockBh g(&knolt_prefixtab_spinlock);
  if (!slots[slot]) return false;
  *out = get_be32(slots[slot]->rec + 16);
  return true;
}

bool knolt_prefixtab_hits(u32 slot, u32 i, u32* out) {
  if (slot >= KNOLT_PREFIXTAB_NSLOTS) return false;
  SpinLockBh g(&knolt_prefixtab_spinlock);
  const knolt_prefixtab* t = slots[slot];
  if (!t || !t->counters || i >= t->n) return false;
  *out = get_be32(t->counters + 4 * size_t(i));
  return true;
}

namespace {
template <u32 S>
void show_slot(void*, cprocfs_print_fn print, void* pctx) {
  u32 s = S;
  prefixtab_show(&s, print, pctx);
}
constexpr kmod_procfs_file prefixtab_files[] = {
    {"tez_v4tab", show_slot<KNOLT_PREFIXTAB_TEZ_V4>, nullptr},
    {"tez_v6tab", show_slot<KNOLT_PREFIXTAB_TEZ_V6>, nullptr},
    {"user_v4tab", show_slot<KNOLT_PREFIXTAB_USER_V4>, nullptr},
    {"user_v6tab", show_slot<KNOLT_PREFIXTAB_USER_V6>, nullptr},
};
}  // namespace

// The tables work without their files; a directory that could not be made
// whole is named in the log.
int knolt_prefixtab_init() {
  spin_lock_init(&knolt_prefixtab_spinlock);
  kmod_procfs_add_module_files("prefixtab", prefixtab_files, &prefixtab_dir);
  return 0;
}

void knolt_prefixtab_exit() {
  knolt_prefixtab* gone[KNOLT_PREFIXTAB_NSLOTS];
  {
    // The slots are emptied first, so a file still being read finds no table; the memory goes
    // last.
    SpinLockBh g(&knolt_prefixtab_spinlock);
    for (u32 s = 0; s < KNOLT_PREFIXTAB_NSLOTS; s++) {
      gone[s] = slots[s];
      slots[s] = nullptr;
    }
  }
  if (prefixtab_dir) cprocfs_delete_dir(prefixtab_dir);
  prefixtab_dir = nullptr;
  for (knolt_prefixtab* t : gone) kfree(t);
}
