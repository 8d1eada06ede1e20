// The four prefix tables (maker's and user's, IPv4 and IPv6) that tell
// whether an address belongs to a listed network. The daemon installs a
// whole table at once; lookups run on packet paths under a bottom-half
// spin lock and count hits per prefix when the table carries counters.
//
// Table record, the same bytes in user memory and once installed
// (big-endian words):
//   0  u32 length  24 + n*(a+1), plus 4*n with counters
//   4  u32 family  2 or 10
//   8  u32 n       entries
//   12 u32 a       address size: 4 or 16
//   16 u32 set count (installed: how often the slot's table was replaced)
//   20 u32 counters flag (nonzero: n u32 hit counters follow the entries)
//   24 n entries: u8 prefix length, a address bytes; ascending addresses
#pragma once

#include "platform/procfs.h"
#include "platform/types.h"
#include "platform/uaccess.h"

#define KNOLT_PREFIXTAB_HDRLEN 24u
#define KNOLT_PREFIXTAB_MAXLEN 32768u

// An installed table: the record as it came, and beside it where its hit
// counters start (null without counters). The record's counters word stays
// the flag it was: a kernel address would not fit it on a 64-bit host.
struct knolt_prefixtab {
  u8* counters;
  u32 len;
  u32 family;
  u32 n;
  u32 asize;
  u8 rec[];
};

enum knolt_prefixtab_slot : u32 {
  KNOLT_PREFIXTAB_TEZ_V4 = 0,
  KNOLT_PREFIXTAB_TEZ_V6 = 1,
  KNOLT_PREFIXTAB_USER_V4 = 2,
  KNOLT_PREFIXTAB_USER_V6 = 3,
  KNOLT_PREFIXTAB_NSLOTS = 4,
};

// Start-up step "prefixtab": 0 in every case.
int knolt_prefixtab_init();
void knolt_prefixtab_exit();

// Installs the record at `from` into the maker's (flag nonzero) or the
// user's slot of its family: 0, -EFAULT, -EINVAL or -ENOMEM; on failure the
// slot keeps its table.
int knolt_prefixtab_set_from_user(u32 maker, uptr from);

// 1 when the address is in the maker's or else the user's table.
int knolt_prefixtab_is_in_v4(be32 addr);
int knolt_prefixtab_is_in_v6(const u8* addr);

// The lookup in one table, counting the hit (the caller holds the lock).
int knolt_prefixtab_is_in(knolt_prefixtab* tab, const u8* addr);
// 1 when both have the same entries (counters and words 0, 4, 16, 20 aside).
int knolt_prefixtab_eq(const knolt_prefixtab* a, const knolt_prefixtab* b);
void knolt_prefixtab_show(const knolt_prefixtab* tab, cprocfs_print_fn print, void* pctx);
// Read function of the four files; `slot` points at a knolt_prefixtab_slot.
void prefixtab_show(void* slot, cprocfs_print_fn print, void* pctx);

// The set count and the hit counter of entry i of a slot (tests, views):
// false while the slot is empty or the entry has no counter.
bool knolt_prefixtab_setcount(u32 slot, u32* out);
bool knolt_prefixtab_hits(u32 slot, u32 i, u32* out);
