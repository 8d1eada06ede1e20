/*
 * Stores a pipe's address ranges as a whole list and answers membership by scanning it up to the
 * stored count.
 */
#include "nat/ipmasq_ranges.h"

namespace {

// Bitwise operations are order-independent: done on the raw words.
inline u32 raw(be32 v) { return static_cast<u32>(v); }

}  // namespace

int ipmasq_set_masq_ranges(datapipe* dp, const dp_masq_range* ranges, u32 n) {
  if (n > DP_NAT_MASQ_RANGES) return -1;
  for (u32 i = 0; i < n; i++)
    dp->nat.masq_ranges[i] = {be32(raw(ranges[i].addr) & raw(ranges[i].mask)), ranges[i].mask};
  // Slots past the count keep old values but are not read; 0 empties the list.
  dp->nat.masq_nranges = n;
  return 0;
}

int ipmasq_is_masq_range_addr(const datapipe* dp, be32 addr) {
  for (u32 i = 0; i < dp->nat.masq_nranges; i++) {
    const dp_masq_range& r = dp->nat.masq_ranges[i];
    if (((raw(addr) ^ raw(r.addr)) & raw(r.mask)) == 0) return 1;
  }
  return 0;
}
